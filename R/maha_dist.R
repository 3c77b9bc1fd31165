#' Nearest neighbours under the Mahalanobis distance
#'
#' For every row of `x`, the `k` rows of `y` nearest to it under the squared
#' Mahalanobis distance given by `sigma_inv`, found by exhaustive search, in
#' ascending order of distance.
#'
#' Distances are squared: \eqn{d(a, b) = (a - b) \Sigma^{-1} (a - b)^T} with
#' \eqn{\Sigma^{-1}} = `sigma_inv`; take `sqrt()` for the distance itself.
#'
#' Ties are settled by row order: among rows of `y` at exactly the same
#' distance from a query row, only the lowest-numbered one is listed; a later
#' row at that distance leaves its column empty when it would have been
#' admitted. So a row of the result may list fewer than `k` neighbours: the
#' empty columns hold position 0 and distance 0. Each row lists its
#' neighbours at strictly increasing distances.
#'
#' Missing values: a row of `y` whose distance to a query row is `NaN` (for
#' instance because the row contains an `NA`) counts as absent from `y` for
#' that query row. The result is that of the same call on `y` without those
#' rows, with the row numbers referring to the full `y`. A query row with an
#' `NA` has no distance to any row, so all its columns are empty.
#'
#' @param x Query rows: a numeric matrix, a data frame of numeric columns or a
#'   numeric vector (one column).
#' @param y Reference rows, with the same columns as `x`. Defaults to `x`, in
#'   which case every row finds itself first, at distance 0.
#' @param sigma_inv The weight matrix of the quadratic form, symmetric
#'   positive definite, with one row and column per column of `x`: usually the
#'   inverse of a covariance matrix. Defaults to `solve(cov(y))`.
#'   Symmetric up to rounding: mirror entries that differ by more than
#'   1.5e-8 times the largest entry are an error.
#' @param k Number of neighbours per query row, from 0 to `nrow(y)`.
#' @param n_threads Number of threads; results do not depend on it. A process
#'   forked after Quodrel was loaded (`parallel::mclapply()`, future's
#'   `multicore` plan) always uses one thread: see [quodrel_threads()].
#' @return A list of two double matrices with `nrow(x)` rows and `k` columns:
#'   `positions`, the row numbers in `y` of the neighbours (column 1 the
#'   nearest; 0 marks an empty slot), and `distances`, their squared
#'   distances (0 in an empty slot).
#' @seealso [maha_dist_b()] and [maha_dist_c()] for distances of given pairs.
#' @examples
#' x <- as.matrix(iris[, 1:4])
#' nn <- maha_dist(x[1:5, ], x, k = 3)
#' nn$positions
#' nn$distances
#' @export
maha_dist <- function(x, y = x, sigma_inv = NULL, k = 1L,
                      n_threads = quodrel_threads()) {
  data <- query_and_reference(x, y, sigma_inv)
  x <- data$x
  y <- data$y
  sigma_inv <- data$sigma_inv
  highest <- if (nrow(x) > 0L) nrow(y) else .Machine$integer.max
  k <- whole_number(k, "k", lowest = 0, highest = highest)
  n_threads <- thread_count(n_threads)
  with_weight_check(.Call(`_Quodrel_maha_dist`, x, y, sigma_inv, k, n_threads))
}
