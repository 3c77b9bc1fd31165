#' Mahalanobis distances of row pairs within one matrix
#'
#' The squared Mahalanobis distance between the two rows of each listed pair
#' of rows of `x`, under the weight matrix `sigma_inv`.
#'
#' Distances are squared: \eqn{d(a, b) = (a - b) \Sigma^{-1} (a - b)^T}; no
#' square root is taken. A row with an `NA` gives `NA` for every pair it is
#' in, as [stats::mahalanobis()] does (a `NaN` in a row gives `NaN`; a pair
#' with both may give either, and `is.na()` is `TRUE` for all of them).
#' Before whitening, each column of every row is shifted by the midpoint
#' of that column's finite values in `x` (or not at all when the midpoint
#' lies within their spread), which keeps the digits of data far from the
#' origin: see Details of [maha_dist()].
#'
#' @param x A numeric matrix, a data frame of numeric columns or a numeric
#'   vector (one column); one observation per row.
#' @param pairs A matrix or data frame with one row per pair: the first two
#'   columns hold the row numbers (counted from 1) of the two rows; further
#'   columns are ignored. An entry `v` above 0 and below `nrow(x) + 1` names
#'   row `trunc(v - 1) + 1`: a whole number its own row, 2.7 row 2, and any
#'   entry below 2 (0.5 too) row 1. Other entries, `NA` included, are an
#'   error.
#' @param sigma_inv The weight matrix, symmetric positive definite, one row
#'   and column per column of `x`. Defaults to `maha_sigma_inv(x)`, that is
#'   `solve(cov(x))`. Only its upper triangle is used; one
#'   that is not symmetric up to rounding gives a warning.
#' @param n_threads Number of threads; results do not depend on it. A process
#'   forked after Quodrel was loaded (`parallel::mclapply()`, future's
#'   `multicore` plan) always uses one thread: see [quodrel_threads()].
#' @section Long calls:
#' The data are whitened and laid out row by row once; the pair rows then
#' run in blocks of about half a second of work on one core, each on
#' all `n_threads` threads. The result is the same, bit for bit, whatever
#' the size of the blocks. Between blocks an interrupt (Ctrl-C) ends the
#' call, and long calls report progress through \pkg{progressr}, as
#' [maha_dist()] describes (options `Quodrel.progress_seconds` and
#' `Quodrel.block_rows` there). The distances are computed on the calling
#' process also under a `future::plan()`: sending the rows and the pairs to
#' a worker would cost more than measuring them. A call whose result and
#' whitened data cannot fit in the memory available stops with an error
#' saying how much it needs.
#'
#' @return A double matrix with one column and one row per pair.
#' @seealso [maha_dist_c()] for pairs across two matrices, [maha_dist()] for
#'   nearest neighbours.
#' @examples
#' x <- as.matrix(iris[, 1:4])
#' pairs <- cbind(1:5, 51:55)
#' maha_dist_b(x, pairs)
#' # the same as stats::mahalanobis() on the differences of the rows
#' mahalanobis(x[1:5, ] - x[51:55, ], 0, cov(x))
#' @export
maha_dist_b <- function(x, pairs, sigma_inv = NULL,
                        n_threads = quodrel_threads()) {
  x <- data_matrix(x, "x")
  sigma_inv <- weights_for(sigma_inv, x, "x")
  pairs <- pair_matrix(pairs)
  n_threads <- thread_count(n_threads)
  check_pairs_memory("maha_dist_b", nrow(pairs), nrow(x), ncol(x))
  call_with_pairs(paired_distances(x, x, pairs, sigma_inv, n_threads, TRUE),
                  pairs, nrow(x), nrow(x))
}
