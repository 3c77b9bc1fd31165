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
#' error before any of it is built. Counting stops in the block of query
#' rows (see Long calls) where the count passes `max_results`, so a search
#' far too large for it is refused after about one block of work rather
#' than after counting it all. The default, \eqn{10^7} rows, is 160 MB of
#' result (4 + 4 + 8 bytes a row); raise it for more, up to `Inf`, which
#' allows as many rows as a data frame can hold (\eqn{2^{31} - 1}). With
#' strata the limit is on the whole result.
#'
#' Counts: with `counts = TRUE` the result is, for each query row, the
#' number of rows that the listing would hold for it, under the same
#' options (`exclude_self`, strata, missing values, method), that is
#' `tabulate(maha_radius(...)$query, nrow(x))` without building the
#' listing: it takes the counting pass alone, about half the time, and no
#' memory beyond one integer per query row, so `max_results` does not apply.
#' A query row with an `NA`, or whose group is missing or absent from `y`,
#' counts 0. Screening by counts (outliers: rows with few neighbours within
#' a distance) needs no listing at all.
#'
#' @section Long calls:
#' As for [maha_dist()], the data are whitened once and the search runs in
#' blocks of query rows (about half a second of work on one core each),
#' twice: the counting pass, then the listing, which writes each block's
#' rows in place into the result. The result is the same, bit for bit,
#' whatever the size of the blocks and the thread count. Between two
#' blocks an interrupt (Ctrl-C) ends the call, and progress is reported
#' through \pkg{progressr} when the call is long (see [maha_dist()], Long
#' calls, for handlers and the options `Quodrel.progress_seconds` and
#' `Quodrel.block_rows`). The search does not use future plans: it runs on
#' this process's threads.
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
#' @param counts `TRUE` for only the number of rows within the radius of
#'   each query row (see Details), `FALSE` (the default) for the rows.
#' @return A data frame with one row per pair (query row, row of `y`) within
#'   the radius, ordered by `query`, then `distance`, then `row`: integer
#'   columns `query` (row of `x`) and `row` (row of `y`), and the double
#'   column `distance`, the squared distance. With `counts = TRUE`, an
#'   integer vector with one count per row of `x`.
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
#' # screening by counts: flowers with fewer than 3 others within squared
#' # distance 1.5 of them, without listing any pair
#' n <- maha_radius(x, radius = 1.5, sigma_inv = s, exclude_self = TRUE,
#'                  counts = TRUE)
#' which(n < 3)
#' identical(n, tabulate(maha_radius(x, radius = 1.5, sigma_inv = s,
#'                                   exclude_self = TRUE)$query, nrow(x)))
#'
#' # within species only
#' within <- maha_radius(x, radius = 2, sigma_inv = s, x_group = iris$Species)
#' all(iris$Species[within$query] == iris$Species[within$row])
#' @template data-columns
#' @export
maha_radius <- function(x, y = x, radius, sigma_inv = NULL,
                        n_threads = quodrel_threads(), exclude_self = FALSE,
                        x_group = NULL, y_group = NULL, max_results = 1e7,
                        method = c("auto", "brute", "tree"), counts = FALSE) {
  data <- query_and_reference(x, y, sigma_inv, takes_index = TRUE)
  if (missing(radius)) stop_arg("`radius` must be given: the largest squared distance to list")
  radius <- distance_bound(radius, "radius")
  n_threads <- thread_count(n_threads)
  max_results <- result_limit(max_results)
  method <- search_method(method)
  if (!isTRUE(counts) && !isFALSE(counts)) stop_arg("`counts` must be TRUE or FALSE")
  absent <- absent_rows(data, exclude_self, x_group, y_group, !missing(y))
  white <- whiten_data(data, n_threads)
  # the counting pass, then (unless only counts are asked for) the listing
  passes <- if (counts) 1 else 2
  done <- progress_of(passes * as.double(nrow(data$x)))
  limit <- if (counts) Inf else max_results
  found <- 0
  runs <- search_strata(white, absent, n_threads, function(x, y, excluded, threads) {
    if (found > limit) return(NULL)  # refused already: no more work
    search <- radius_search(x, y, radius, method, excluded, threads)
    n <- count_within(search, limit - found, done)
    found <<- found + sum(as.double(n))
    if (counts || found > limit) return(n)
    list_within(search, n, done)
  })
  if (found > limit) refuse_radius(max_results)
  if (counts) counts_of_strata(runs, nrow(data$x)) else radius_frame(runs)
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

refuse_radius <- function(max_results) {
  stop_arg("the result would have more than `max_results` = %s rows: raise `max_results` or lower `radius`",
           count_text(max_results))
}

# The radius search of whitened x against whitened y: what its blocks of
# query rows read. The reference rows and their tree (when the search
# method takes one) are obtained here, once per search.
radius_search <- function(x, y, radius, method, excluded, n_threads) {
  index <- radius_index(y, radius, method, x, n_threads)
  # by the work of the scan also for the tree, which measures fewer rows
  # but at a radius that holds most of y measures as many; the radius scan
  # has no AVX-512 loop, so its work is that of the AVX2 one
  size <- block_size(search_row_work(nrow(y), ncol(y)) * scan_speedup())
  list(x = x, y = y, radius = radius, excluded = excluded, index = index,
       n_threads = n_threads, size = size)
}

# c(first query row, query rows, first reference row, reference rows) of a
# block of query rows against all of y.
radius_range <- function(search, rows) {
  first <- if (length(rows) > 0L) rows[1L] - 1 else 0
  c(first, length(rows), 0, nrow(search$y))
}

# The number of rows within the radius of each query row, counted in
# blocks; the counting stops after the block where the sum passes `limit`
# (the counts are then those of the rows counted so far).
count_within <- function(search, limit, done) {
  parts <- list()
  total <- 0
  each_block(nrow(search$x), search$size, function(rows) {
    part <- .Call(`_Quodrel_radius_counts`, search$x, search$y,
                  radius_range(search, rows), search$radius, search$excluded,
                  search$index, search$n_threads)
    parts[[length(parts) + 1L]] <<- part
    total <<- total + sum(as.double(part))
    total <= limit
  }, done)
  if (length(parts) == 1L) parts[[1L]] else unlist(parts)
}

# The rows within the radius, `counts` of them for each query row, listed
# in blocks into the columns of the result, which are made once.
list_within <- function(search, counts, done) {
  columns <- .Call(`_Quodrel_radius_columns`, sum(as.double(counts)))
  at <- 0
  each_block(nrow(search$x), search$size, function(rows) {
    part <- counts[rows]
    .Call(`_Quodrel_radius_list_into`, search$x, search$y,
          radius_range(search, rows), search$radius, search$excluded, part,
          search$index, columns, at, search$n_threads)
    at <<- at + sum(as.double(part))
  }, done)
  columns
}

# The counts of the runs as one count per row of x: a query row in no
# stratum has no row within any radius.
counts_of_strata <- function(runs, nx) {
  if (length(runs) == 1L && is.null(runs[[1L]]$x)) return(runs[[1L]]$result)
  counts <- integer(nx)
  for (run in runs) counts[run$x] <- run$result
  counts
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
