#' Quodrel: fast exact squared Mahalanobis distances between matrix rows
#'
#' Squared Mahalanobis distances between the rows of numeric matrices, all
#' under the quadratic form of an inverse covariance matrix `sigma_inv`, in
#' families of functions:
#'
#' * search: for every row of `x`, the `k` nearest rows of `y`, with rows
#'   left out for matching and screening (the row itself, other strata,
#'   rows past a caliper): [maha_dist()];
#' * radius: for every row of `x`, all rows of `y` within a squared
#'   distance: [maha_radius()];
#' * pairs: the distances of listed pairs of rows, within one matrix
#'   ([maha_dist_b()]) or across two ([maha_dist_c()]);
#' * matching, reusable reference sets and full distance matrices, built on
#'   the same search and distances;
#' * covariance: [maha_sigma_inv()] estimates `sigma_inv`, the inverse of the
#'   sample, the pooled within-group or a robust (MCD) covariance matrix;
#' * threads: [quodrel_threads()].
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
