#' Nearest neighbours under the Mahalanobis distance
#'
#' For every row of `x`, the `k` rows of `y` nearest to it under the squared
#' Mahalanobis distance given by `sigma_inv`, in ascending order of distance,
#' found exactly: by exhaustive search or, with few columns, through a
#' kd-tree of the rows of `y`, which gives the same result bit for bit.
#'
#' Distances are squared: \eqn{d(a, b) = (a - b) \Sigma^{-1} (a - b)^T} with
#' \eqn{\Sigma^{-1}} = `sigma_inv`; take `sqrt()` for the distance itself.
#'
#' Ties: `ties` says what happens to rows of `y` at exactly the same
#' distance from a query row.
#' * `"distinct"` (the default) lists the `k` smallest *distinct* distances,
#'   each with the lowest-numbered row at that distance: of several identical
#'   rows only the first is listed. A row of the result has empty slots
#'   (position 0, distance 0) only when fewer than `k` distinct distances
#'   exist. This is the rule for screening and for kNN methods that treat
#'   duplicate rows as one point.
#' * `"all"` lists the `k` nearest rows in order of distance, then row number,
#'   so identical rows are all listed; slots are empty only when `y` has fewer
#'   than `k` rows with a distance. This is the rule for matching, where each
#'   row of `y` is a unit (two controls with identical covariates are two
#'   valid matches).
#'
#' Either way the result depends only on the distances, never on the order
#' in which rows are visited, and it is the same for every thread count.
#'
#' Search methods: `method = "brute"` measures every row of `y` against
#' every query row; `method = "tree"` builds a kd-tree of the whitened rows
#' of `y` once per call and visits only the parts of it that may hold a
#' neighbour. The tree measures each candidate exactly as the exhaustive
#' search does and leaves out a part only when no row in it can be among
#' the neighbours (its bound is computed so that rounding can only lower
#' it), so the two give identical results, ties and missing values
#' included. The tree pays at low dimension (up to about 8 to 10 columns
#' for Gaussian data) and with many reference rows; the exhaustive search
#' wins with many columns, with few query rows, and on data where most
#' rows lie at the same distances (a few distinct values per column under
#' `ties = "distinct"`).
#'
#' `"auto"` (the default) chooses by a cost model calibrated on an AMD EPYC
#' processor: it builds no tree when the build would cost a quarter of the
#' exhaustive search or more (about \eqn{n_y (60 + 10 p)} ns against
#' \eqn{n_x n_y (0.08 + 0.079 p)} ns), and otherwise builds it, runs a trial
#' search of a sample of the query rows (1/64 of them, 16 to 64) and keeps
#' the tree only when the work counted there (rows measured, nodes entered,
#' rows offered to the candidate set), priced by the model, comes below the
#' exhaustive search's. The formula and its calibration are described in
#' the sources, `R/tree.R` and `bench/calibrate.R` in the repository. The
#' choice never changes the result, only the time.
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
#'   inverse of a covariance matrix. Defaults to `maha_sigma_inv(y)`, that is
#'   `solve(cov(y))`. Only its upper triangle is used; one
#'   that is not symmetric up to rounding gives a warning.
#' @param k Number of neighbours per query row, from 0 to `nrow(y)`.
#' @param n_threads Number of threads (at most: a small search wakes fewer);
#'   results do not depend on it. A process
#'   forked after Quodrel was loaded (`parallel::mclapply()`, future's
#'   `multicore` plan) always uses one thread: see [quodrel_threads()].
#' @param ties `"distinct"` or `"all"`: how rows at exactly the same distance
#'   are listed (see Details).
#' @param method `"auto"`, `"brute"` or `"tree"`: how the rows of `y` are
#'   visited (see Details); the result is the same.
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
#'
#' # duplicate rows: "distinct" lists a distance once, "all" lists every row
#' y <- c(1, 1, 2, 3)
#' maha_dist(0, y, sigma_inv = 1, k = 3)$positions                 # 1 3 4
#' maha_dist(0, y, sigma_inv = 1, k = 3, ties = "all")$positions  # 1 2 3
#'
#' # the tree and the exhaustive search agree bit for bit
#' z <- matrix(rnorm(3000), ncol = 3)
#' identical(maha_dist(z, k = 5, method = "tree"),
#'           maha_dist(z, k = 5, method = "brute"))
#' @export
maha_dist <- function(x, y = x, sigma_inv = NULL, k = 1L,
                      n_threads = quodrel_threads(),
                      ties = c("distinct", "all"),
                      method = c("auto", "brute", "tree")) {
  data <- query_and_reference(x, y, sigma_inv)
  highest <- if (nrow(data$x) > 0L) nrow(data$y) else .Machine$integer.max
  k <- whole_number(k, "k", lowest = 0, highest = highest)
  n_threads <- thread_count(n_threads)
  ties <- tie_rule(ties)
  method <- search_method(method)
  white <- whiten_data(data, n_threads)
  search_nearest(white$x, white$y, k, ties, n_threads, method = method)
}
