#' Every row within a Mahalanobis radius
#'
#' For every row of `x`, all rows of `y` whose squared Mahalanobis distance
#' under `sigma_inv` is at most `radius`, found exactly: rows at exactly the
#' same distance are all listed, and so is every row at exactly `radius`.
#'
#' Search methods: as for [maha_dist()], `method = "brute"` measures every
#' row of `y` against every query row and `method = "tree"` searches a
#' kd-tree of the whitened rows of `y`, which skips only parts of `y` that
#' lie wholly beyond the radius and measures the rest with the same
#' arithmetic, so the two give identical results. `"auto"` takes the tree
#' where a trial search of a few query rows says it measures few enough
#' rows: at a few columns and a radius that holds a small part of `y`.
#'
#' Distances are squared: \eqn{d(a, b) = (a - b) \Sigma^{-1} (a - b)^T}, so
#' `radius` is a bound on the squared distance (for a distance `r`, give
#' `r^2`).
#'
#' Which rows are absent for a query row follows the rules of [maha_dist()]:
#' a row whose distance is `NaN` (an `NA` in either row) is never listed;
#' with `exclude_self = TRUE` row `i` of `y` is not listed for row `i` of
#' `x`; with strata, only rows of `y` in the query row's group are
#' searched, and a missing group matches nothing.
#'
#' The size of the result is known only after the search; it is counted
#' first, and a result of more than `max_results` rows is refused with an
#' error before any of it is built. The default, \eqn{10^7} rows, is 160 MB
#' of result (4 + 4 + 8 bytes a row); raise it for more, up to `Inf`, which
#' allows as many rows as a data frame can hold (\eqn{2^{31} - 1}).
#'
#' @inheritParams maha_dist
#' @param y Reference rows, with the same columns as `x`. Defaults to `x`, in
#'   which case every row finds itself, at distance 0, unless `exclude_self`
#'   is `TRUE`. Or an index made by [maha_index()], as for [maha_dist()].
#' @param radius The largest squared distance listed: a single number of at
#'   least 0 (`Inf` lists every row that has a distance).
#' @param max_results The most rows the result may have (see Details).
#' @param method `"auto"`, `"brute"` or `"tree"`: how the rows of `y` are
#'   visited (see Details); the result is the same.
#' @return A data frame with one row per pair (query row, row of `y`) within
#'   the radius, ordered by `query`, then `distance`, then `row`: integer
#'   columns `query` (row of `x`) and `row` (row of `y`), and the double
#'   column `distance`, the squared distance.
#' @seealso [maha_dist()] for the `k` nearest rows.
#' @examples
#' x <- as.matrix(iris[, 1:4])
#' s <- solve(cov(x))
#' # every flower within squared distance 0.5 of each of the first three
#' # (each finds itself, at 0)
#' maha_radius(x[1:3, ], x, radius = 0.5, sigma_inv = s)
#' near <- maha_radius(x, radius = 0.5, sigma_inv = s, exclude_self = TRUE)
#' table(tabulate(near$query, nrow(x)))  # how many close neighbours flowers have
#'
#' # within species only
#' within <- maha_radius(x, radius = 2, sigma_inv = s, x_group = iris$Species)
#' all(iris$Species[within$query] == iris$Species[within$row])
#' @template data-columns
#' @export
maha_radius <- function(x, y = x, radius, sigma_inv = NULL,
                        n_threads = quodrel_threads(), exclude_self = FALSE,
                        x_group = NULL, y_group = NULL, max_results = 1e7,
                        method = c("auto", "brute", "tree")) {
  data <- query_and_reference(x, y, sigma_inv, takes_index = TRUE)
  if (missing(radius)) stop_arg("`radius` must be given: the largest squared distance to list")
  radius <- distance_bound(radius, "radius")
  n_threads <- thread_count(n_threads)
  max_results <- result_limit(max_results)
  method <- search_method(method)
  absent <- absent_rows(data, exclude_self, x_group, y_group, !missing(y))
  white <- whiten_data(data, n_threads)
  found <- 0
  runs <- search_strata(white, absent, n_threads, function(x, y, excluded, threads) {
    run <- search_radius(x, y, radius, threads, excluded,
                         max(max_results - found, 0), method)
    found <<- found + run$count
    run
  })
  if (found > max_results) {
    stop_arg("the result would have %s rows, more than `max_results` = %s: raise `max_results` or lower `radius`",
             big_number(found), big_number(max_results))
  }
  radius_frame(runs)
}

result_limit <- function(max_results) {
  largest <- .Machine$integer.max
  if (identical(max_results, Inf)) return(largest)
  if (!is.numeric(max_results) || length(max_results) != 1L ||
      is.na(max_results) || max_results != trunc(max_results) ||
      max_results < 0 || max_results > largest) {
    stop_arg("`max_results` must be a single whole number between 0 and %d, or Inf",
             largest)
  }
  as.double(max_results)
}

big_number <- function(n) formatC(n, format = "d", big.mark = ",")

# Every row of whitened y within `radius` of each row of whitened x: the
# list of query, row, distance and count; the three columns stay empty when
# the count is above max_results. `method` chooses how y is visited.
search_radius <- function(x, y, radius, n_threads, excluded, max_results,
                          method = "brute") {
  index <- radius_index(y, radius, method, x, n_threads)
  .Call(`_Quodrel_radius_whitened`, x, y, c(0, nrow(x), 0, nrow(y)), radius,
        excluded, max_results, index, n_threads)
}

# The runs of the strata as one data frame, rows of x and y numbered in the
# full matrices. Each run is in order of query, distance, row, and a query
# row's pairs all come from one run, so a stable order by query row is the
# order of the whole.
radius_frame <- function(runs) {
  part <- function(column, rows = NULL) {
    pieces <- lapply(runs, function(run) {
      map <- if (is.null(rows)) NULL else run[[rows]]
      if (is.null(map)) run$result[[column]] else map[run$result[[column]]]
    })
    # one run: its column as it is (unlist would copy a column of 10^6 rows
    # and more, a fifth of a whole search on all cores)
    if (length(pieces) == 1L) pieces[[1L]] else unlist(pieces)
  }
  query <- as.integer(part("query", "x"))
  row <- as.integer(part("row", "y"))
  distance <- as.double(part("distance"))
  if (length(runs) > 1L) {
    o <- order(query, method = "radix")
    query <- query[o]
    row <- row[o]
    distance <- distance[o]
  }
  structure(list(query = query, row = row, distance = distance),
            class = "data.frame", row.names = .set_row_names(length(query)))
}
