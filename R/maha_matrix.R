#' Every Mahalanobis distance between rows
#'
#' The full matrix of squared Mahalanobis distances between every row of `x`
#' and every row of `y`, or, without `y`, between every pair of rows of `x`
#' as a `"dist"` object, which [stats::hclust()], `cluster::pam()` and other
#' functions that take one use as it is.
#'
#' Distances are squared: \eqn{d(a, b) = (a - b) \Sigma^{-1} (a - b)^T}; take
#' `sqrt()` for the distance itself (for instance for `hclust(method =
#' "ward.D2")`, which expects distances that are not squared). Every entry is
#' the double that [maha_dist_c()] gives for the same pair, bit for bit (with
#' `y` the reference rows are those of `y`, without it those of `x`). An
#' entry whose distance is undefined (a row with an `NA`) is `NA`.
#'
#' The data are whitened once; the distances are then computed on all
#' `n_threads` threads and written straight into the result, which is
#' checked against the memory available before it is made (8 bytes an
#' entry: a 10^4 x 10^5 matrix takes 8 GB), with an error giving its size
#' when it cannot fit.
#'
#' @param x Rows: a numeric matrix, a data frame of numeric columns or a
#'   numeric vector (one column).
#' @param y `NULL` for the distances between the rows of `x`, or other rows
#'   with the same columns: a matrix, data frame or vector, or an index made
#'   by [maha_index()] (whose `sigma_inv` is then used).
#' @param sigma_inv The weight matrix, as for [maha_dist()]; by default
#'   `maha_sigma_inv(y)`, or `maha_sigma_inv(x)` without `y`.
#' @param n_threads Number of threads; results do not depend on it.
#' @return With `y`, a double matrix of `nrow(x)` rows and `nrow(y)`
#'   columns whose dimnames are the row names of `x` and `y`; without it, an
#'   object of class `"dist"` holding the lower triangle, with attributes
#'   `Size`, `Labels` (the row names of `x`, when it has them), `Diag =
#'   FALSE`, `Upper = FALSE`, `method` and `call`, as [stats::dist()] makes
#'   them.
#' @seealso [maha_dist_c()] for listed pairs, [maha_dist()] for the nearest
#'   rows only.
#' @examples
#' x <- as.matrix(iris[, 1:4])
#' d <- maha_matrix(x)
#' # Ward's method, which merges by squared distances
#' tree <- hclust(d, method = "ward.D")
#' table(cutree(tree, 3), iris$Species)
#' # rows against rows
#' maha_matrix(x[1:3, ], x[51:54, ], sigma_inv = solve(cov(x)))
#' @export
maha_matrix <- function(x, y = NULL, sigma_inv = NULL,
                        n_threads = quodrel_threads()) {
  call <- match.call()
  n_threads <- thread_count(n_threads)
  within <- is.null(y)
  data <- if (within) rows_and_weights(x, sigma_inv)
          else query_and_reference(x, y, sigma_inv, takes_index = TRUE)
  nx <- nrow(data$x)
  ny <- nrow(data$y)
  entries <- if (within) nx * (nx - 1) / 2 else as.double(nx) * ny
  check_memory("maha_matrix",
               8 * (entries + as.double(ncol(data$x)) * (nx + ny)),
               sprintf("the %s distances of %s", count_text(entries),
                       if (within) sprintf("the %s rows of `x`", count_text(nx))
                       else sprintf("a %s x %s matrix", count_text(nx), count_text(ny))))
  white <- whiten_data(data, n_threads)
  if (within) {
    d <- .Call(`_Quodrel_distance_matrix`, white$x, NULL, n_threads)
    return(distance_object(d, nx, rownames(data$x), call))
  }
  m <- .Call(`_Quodrel_distance_matrix`, white$x, white$y, n_threads)
  labels <- if (is.null(data$index)) rownames(data$y) else data$index$labels
  if (!is.null(rownames(data$x)) || !is.null(labels)) {
    dimnames(m) <- list(rownames(data$x), labels)
  }
  m
}

# The rows of `x` as both query and reference rows, with the weights of x
# (named so in messages).
rows_and_weights <- function(x, sigma_inv) {
  x <- data_matrix(x, "x")
  list(x = x, y = x, sigma_inv = weights_for(sigma_inv, x, "x"))
}

# The lower triangle `d` of n rows as stats::dist() makes its result.
distance_object <- function(d, n, labels, call) {
  attr(d, "Size") <- n
  if (!is.null(labels)) attr(d, "Labels") <- labels
  attr(d, "Diag") <- FALSE
  attr(d, "Upper") <- FALSE
  attr(d, "method") <- "squared mahalanobis"
  attr(d, "call") <- call
  class(d) <- "dist"
  d
}
