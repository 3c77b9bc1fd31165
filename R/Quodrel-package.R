#' Quodrel: fast exact squared Mahalanobis distances between matrix rows
#'
#' Three operations on the rows of numeric matrices, all under the quadratic
#' form of an inverse covariance matrix `sigma_inv`:
#'
#' * [maha_dist()]: for every row of `x`, the `k` nearest rows of `y`;
#' * [maha_dist_b()]: distances of listed pairs of rows of one matrix;
#' * [maha_dist_c()]: distances of listed pairs (row of `x`, row of `y`).
#'
#' [maha_sigma_inv()] estimates `sigma_inv`: the inverse of the sample, the
#' pooled within-group or a robust (MCD) covariance matrix.
#'
#' Every distance is *squared*: \eqn{(a - b) \Sigma^{-1} (a - b)^T}, no square
#' root is taken. The data are whitened once with the upper Cholesky factor
#' of `sigma_inv`, after which each distance is a sum of squared differences
#' accumulated in one fixed order, so results are bit-identical for every
#' number of threads and every processor path.
#'
#' The number of threads defaults to [quodrel_threads()], which follows the
#' option `Quodrel.threads`.
#'
#' @keywords internal
#' @useDynLib Quodrel, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
