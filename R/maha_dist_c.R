#' Mahalanobis distances of row pairs across two matrices
#'
#' The squared Mahalanobis distance between row `i` of `x` and row `j` of `y`
#' for each listed pair `(i, j)`, under the weight matrix `sigma_inv`.
#'
#' Distances are squared: \eqn{d(a, b) = (a - b) \Sigma^{-1} (a - b)^T}; no
#' square root is taken. A row with an `NA` gives `NA` for every pair it is
#' in, as [stats::mahalanobis()] does (a `NaN` in a row gives `NaN`; a pair
#' with both may give either, and `is.na()` is `TRUE` for all of them).
#' Before whitening, each column of every row is shifted by the midpoint
#' of that column's finite values in `y` (or not at all when the midpoint
#' lies within their spread), which keeps the digits of data far from the
#' origin: see Details of [maha_dist()]. With `y` equal to `x` the result is that of [maha_dist_b()].
#'
#' @param x,y Numeric matrices, data frames of numeric columns or numeric
#'   vectors, with the same columns; one observation per row.
#' @param pairs A matrix or data frame with one row per pair: column 1 holds a
#'   row number of `x`, column 2 a row number of `y` (counted from 1); further
#'   columns are ignored. An entry `v` of column 1 above 0 and below
#'   `nrow(x) + 1` names row `trunc(v - 1) + 1` of `x` (a whole number its own
#'   row, 2.7 row 2, any entry below 2, 0.5 too, row 1); column 2 likewise for
#'   `y`. Other entries, `NA` included, are an error.
#' @param sigma_inv The weight matrix, symmetric positive definite, one row
#'   and column per column of `x`. Defaults to `maha_sigma_inv(y)`, that is
#'   `solve(cov(y))`. Only its upper triangle is used; one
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
#' @seealso [maha_dist_b()], [maha_dist()].
#' @examples
#' setosa <- as.matrix(iris[1:50, 1:4])
#' versicolor <- as.matrix(iris[51:100, 1:4])
#' maha_dist_c(setosa, versicolor, cbind(1:3, c(10, 20, 30)),
#'             sigma_inv = solve(cov(iris[, 1:4])))
#' @export
maha_dist_c <- function(x, y, pairs, sigma_inv = NULL,
                        n_threads = quodrel_threads()) {
  data <- query_and_reference(x, y, sigma_inv)
  x <- data$x
  y <- data$y
  sigma_inv <- data$sigma_inv
  pairs <- pair_matrix(pairs, "x", "y")
  n_threads <- thread_count(n_threads)
  check_pairs_memory("maha_dist_c", nrow(pairs), nrow(x) + nrow(y), ncol(x))
  call_with_pairs(paired_distances(x, y, pairs, sigma_inv, n_threads, FALSE),
                  pairs, nrow(x), nrow(y), "x", "y")
}
