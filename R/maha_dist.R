#' Nearest neighbours under the Mahalanobis distance
#'
#' For every row of `x`, the `k` rows of `y` nearest to it under the squared
#' Mahalanobis distance given by `sigma_inv`, found by exhaustive search, in
#' ascending order of distance.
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
#' Missing values: a row of `y` whose distance to a query row is `NaN` (for
#' instance because the row contains an `NA`) counts as absent from `y` for
#' that query row. The result is that of the same call on `y` without those
#' rows, with the row numbers referring to the full `y`. A query row with an
#' `NA` has no distance to any row, so all its columns are empty.
#'
#' Self-exclusion, strata and caliper follow the same rule: each makes some
#' rows of `y` absent for a query row, and the result for query row `i` is
#' that of the plain search on `y` without the rows absent for `i`, with row
#' numbers referring to the full `y`. Both tie rules and the empty slots
#' work as always, on the rows that remain.
#' * `exclude_self = TRUE`: row `i` of `y` is absent for row `i` of `x`. With
#'   `y = x` this lists each row's nearest *other* rows; a duplicate of row
#'   `i` is still found, at distance 0 (dropping the first column of a plain
#'   search would instead drop whichever copy comes first).
#' * `x_group`, `y_group`: exact strata. Only the rows of `y` in the query
#'   row's group are searched; a query row whose group is missing, or that
#'   `y` lacks, gets only empty slots, and a group with fewer rows than `k`
#'   fills the rest with empty slots. Each group's query rows are searched
#'   against that group's rows alone, so a search within strata costs what
#'   the strata cost, not what a search of all of `y` costs.
#' * `max_dist`: rows of `y` farther than `max_dist` (a squared distance)
#'   are absent; a row at exactly `max_dist` is kept.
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
#' @param n_threads Number of threads; results do not depend on it. A process
#'   forked after Quodrel was loaded (`parallel::mclapply()`, future's
#'   `multicore` plan) always uses one thread: see [quodrel_threads()].
#' @param ties `"distinct"` or `"all"`: how rows at exactly the same distance
#'   are listed (see Details).
#' @param exclude_self `TRUE` to leave row `i` of `y` out of the search for
#'   row `i` of `x`; needs as many rows in `x` as in `y`.
#' @param x_group,y_group Exact strata: for each row of `x` and of `y` its
#'   group, as a factor (compared by its labels), character, integer or
#'   logical vector (numbers compare by value); `NA` is a missing group,
#'   which matches nothing. Give both, or only `x_group` when `y` is not
#'   given (then `y_group` is `x_group`).
#' @param max_dist A caliper: the largest squared distance at which a row of
#'   `y` may be listed (`Inf`, the default, for none).
#' @return A list of two double matrices with `nrow(x)` rows and `k` columns:
#'   `positions`, the row numbers in `y` of the neighbours (column 1 the
#'   nearest; 0 marks an empty slot), and `distances`, their squared
#'   distances (0 in an empty slot).
#' @seealso [maha_radius()] for every row within a distance, [maha_dist_b()]
#'   and [maha_dist_c()] for distances of given pairs.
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
#' # each flower's two nearest other flowers of its own species, within a
#' # squared distance of 1
#' nn <- maha_dist(x, k = 2, exclude_self = TRUE, x_group = iris$Species,
#'                 max_dist = 1)
#' table(iris$Species, filled = rowSums(nn$positions > 0))
#' @export
maha_dist <- function(x, y = x, sigma_inv = NULL, k = 1L,
                      n_threads = quodrel_threads(),
                      ties = c("distinct", "all"), exclude_self = FALSE,
                      x_group = NULL, y_group = NULL, max_dist = Inf) {
  data <- query_and_reference(x, y, sigma_inv)
  highest <- if (nrow(data$x) > 0L) nrow(data$y) else .Machine$integer.max
  k <- whole_number(k, "k", lowest = 0, highest = highest)
  n_threads <- thread_count(n_threads)
  ties <- tie_rule(ties)
  absent <- absent_rows(data, exclude_self, x_group, y_group, !missing(y))
  max_dist <- distance_bound(max_dist, "max_dist")
  white <- whiten_data(data, n_threads)
  runs <- search_strata(white, absent, n_threads, function(x, y, excluded, threads) {
    search_nearest(x, y, k, ties, threads, excluded, max_dist)
  })
  nearest_of_strata(runs, nrow(data$x), k)
}
