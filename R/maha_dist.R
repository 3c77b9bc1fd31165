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
#' Whitening and its shift: the rows are whitened once, \eqn{w = (a - c)
#' U^T} with \eqn{U} the upper Cholesky factor of `sigma_inv`, and every
#' distance is the sum of squares of a difference of whitened rows. Before
#' whitening, one vector \eqn{c} is subtracted from every row of `x` and of
#' `y`: for column \eqn{j}, \eqn{c_j = (\min_j + \max_j) / 2}{c_j = (min_j +
#' max_j) / 2}, where \eqn{\min_j}{min_j} and \eqn{\max_j}{max_j} are the smallest and largest finite values
#' of column \eqn{j} of the reference rows (`y` here and in [maha_radius()]
#' and [maha_dist_c()], `x` in [maha_dist_b()]); \eqn{c_j = 0} when
#' \eqn{|c_j| \le \max_j - \min_j}{|c_j| <= max_j - min_j} (the column's offset lies within its
#' spread) or the column has no finite value. The shift changes no distance
#' in exact arithmetic, but it keeps the digits that a common offset would
#' cost: rows whitened where they lie carry the offset into the whitened
#' values, where it cancels in the difference only after rounding. Time
#' stamps in POSIX seconds within one hour lost up to 2e-7 of a distance
#' that way and projected coordinates (eastings 4.5e5 m, northings 5.3e6 m)
#' about 1e-11; shifted, the distances agree with the quadratic form of the
#' exact row differences to about 1e-14. Data whose columns straddle their
#' spread (centred or scaled data, counts from 0) are not shifted and keep
#' their bits. The shift is computed once per call on the calling process,
#' so results stay the same for every thread count, block size, shard,
#' backend and search method, and the registered routines shift exactly as
#' the R functions do. It comes from all the rows of `y`, strata, excluded
#' rows and rows with a missing value included, so where these Details say
#' that a result is that of a search on some of the rows, a shifted
#' search agrees to the last digits rather than to the bit.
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
#' Ties are ties of the *computed* distances. Rows at the same distance in
#' exact arithmetic may come out apart in their last digits (by about
#' 1e-14 relative, or more when the distance is small against the spread
#' of the data), because each row is whitened once and the distance is
#' then taken from the rounded whitened values; the row-number rule above
#' applies only to distances equal to the last bit. On the `lalonde` data of \pkg{MatchIt}
#' three controls at the same true distance from a treated unit came out as 0.013243278447381155 (two of them) and
#' 0.01324327844738136 (the third), while [stats::mahalanobis()] gives
#' 0.013243278447381187 for all three: the third is listed after the other
#' two whatever its row number. This is inherent in whitening once, not a
#' fault. Duplicate rows are whitened to the same values, so they always
#' tie.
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
#' @param x Query rows: a numeric matrix, a data frame (see Data columns) or a
#'   numeric vector (one column).
#' @param y Reference rows, with the same columns as `x`. Defaults to `x`, in
#'   which case every row finds itself first, at distance 0. Or an index of
#'   the reference rows made by [maha_index()], which gives the same result
#'   without preparing `y` again (`sigma_inv` is then the index's own).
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
#' @param exclude_self `TRUE` to leave row `i` of `y` out of the search for
#'   row `i` of `x`; needs as many rows in `x` as in `y`.
#' @param x_group,y_group Exact strata: for each row of `x` and of `y` its
#'   group, as a factor (compared by its labels), character, integer or
#'   logical vector (numbers compare by value); `NA` is a missing group,
#'   which matches nothing. Give both, or only `x_group` when `y` is not
#'   given (then `y_group` is `x_group`).
#' @param max_dist A caliper: the largest squared distance at which a row of
#'   `y` may be listed (`Inf`, the default, for none).
#' @param method `"auto"`, `"brute"` or `"tree"`: how the rows of `y` are
#'   visited (see Details); the result is the same.
#' @param shards Number of contiguous ranges of rows of `y` (shards), from 1
#'   to `nrow(y)`, each searched on its own and all merged into exactly the
#'   result of one search; for a `y` too large to send to every worker of a
#'   future plan (see Long calls). No more shards are made than the rows of
#'   `y` can use: each shard holds at least 16,384 rows, and for large `k`
#'   enough rows that searching it costs four times as much as merging it
#'   (about `800 * k / (ncol(y) + 2)` rows), so that a large `shards` on a
#'   small `y` is not hundreds of times slower than one search; the result
#'   is the same.
#' @section Long calls:
#' The data are whitened once, on the calling machine. The search then runs
#' in blocks of query rows, each on all `n_threads` threads and each reading
#' the whitened rows where they lie: `y` is neither copied nor whitened
#' again. Blocks are sized by the pace of the search, to take about half a
#' second: the first one is short even for rows that measure
#' every row of `y` (as on data full of ties, where a tree search can cost a
#' hundred times its typical row), each later one is sized from the time the
#' last one took, and none is more than about half a second of work on one
#' core by the model of the search. The result is the same object, bit for bit, whatever the
#' size of the blocks. Between two blocks, on R's main thread:
#' * an interrupt (Ctrl-C) ends the call within about one block; the
#'   session stays usable and the objects passed are unchanged;
#' * progress is reported through the \pkg{progressr} package, when it is
#'   installed and the call is long: it has run for a quarter of a second and
#'   at that pace will take a second or more (the option
#'   `Quodrel.progress_seconds`, 1 by default). How progress shows is the
#'   user's choice of progressr handler, for instance
#'   `progressr::handlers(global = TRUE)` once in a session, or
#'   `progressr::with_progress(maha_dist(...))`. Without a handler, without
#'   progressr, and in short calls nothing is shown; Quodrel never sets
#'   handlers.
#'
#' Future plans: when a `future::plan()` other than `sequential` is set, the
#' query rows are split into units of about two seconds each (four blocks,
#' sized by the pace of the units done, and no more than an even share of
#' the rows among the workers), handed to the workers as they become free,
#' and each unit (its whitened query rows and the whitened `y`) is evaluated
#' as a future on that backend: `multisession`, `multicore`, `cluster` (several machines,
#' made with `parallelly::makeClusterPSOCK()`), or a scheduler through
#' \pkg{future.batchtools} (Slurm, SGE, LSF, ...). Each worker runs its unit
#' in blocks and reports progress back. Only whitened rows travel, so a
#' worker's BLAS cannot change a bit of the result. Quodrel must be
#' installed where the workers look for packages (for a `cluster` plan from a
#' private library, give `rscript_libs = .libPaths()`). Threads per worker:
#' `n_threads` when it is given, or the option `Quodrel.threads` when it is
#' set on the calling machine; otherwise workers on the calling machine share
#' its threads (`quodrel_threads() %/% future::nbrOfWorkers()` each, at
#' least one), so that workers times threads never exceed its cores, and a
#' worker on another machine uses `parallelly::availableCores()` there, which
#' follows a scheduler's allocation (forked workers always use one thread:
#' see [quodrel_threads()]). An interrupt stops the call at once; workers
#' finish the unit they are running, within about two seconds, and are then
#' free for the next call. A Ctrl-C typed in a terminal reaches the whole
#' process group, the workers of a `multisession` or `cluster` plan on this
#' machine included; they are then left hung (this is how the future
#' package's workers behave), and the next call on the plan waits for ever.
#' Set the plan again to start new workers: `future::plan(future::sequential)`
#' and then `future::plan(future::multisession)` (or the plan in use).
#' Quodrel never sets a plan, and under the default sequential plan none of
#' this happens: no copy of `y`, no worker. With a scheduler's jobs (a plan
#' with no limit to its workers, such as those of \pkg{future.batchtools})
#' every unit is sent at once, each a block of the exhaustive scan.
#'
#' Shards: with `shards = S` the rows of `y` are cut into S contiguous
#' ranges, each searched on its own, as its own futures under a plan (which
#' receive units of the rows of `x` and only that range of `y`), and the shards' own `k`
#' nearest rows are merged into exactly the single search's result: for
#' `"distinct"` the lowest row at each distance, then the `k` smallest
#' distances; for `"all"` the `k` first by distance, then row.
#'
#' Memory: before a large call starts, the memory it needs (the result,
#' `16 * nrow(x) * k` bytes, the whitened data, a block's own result and
#' working memory, and with shards a shard of `y` and the results merged) is
#' compared with the memory available (where the system tells it, as Linux
#' does), and a call that cannot fit stops with an error saying how much it
#' needs. The working memory of the threads (their candidate sets, and the
#' partial results when the rows of `y` are shared among them) stays within
#' about the size of the result, or 64 MiB, whatever the thread count: a
#' search for very many neighbours of few rows uses fewer threads rather
#' than more memory.
#'
#' Options: `Quodrel.threads` (see [quodrel_threads()]),
#' `Quodrel.progress_seconds` (see above), `Quodrel.block_rows`, a number
#' of query rows per block that replaces the size chosen by work, and
#' `Quodrel.shard_rows`, the fewest rows of `y` in a shard, in place of the
#' least numbers above (both for testing; results do not depend on them).
#'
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
#' # two shards of y, merged: the same result
#' identical(maha_dist(x, k = 3, shards = 2), maha_dist(x, k = 3))
#' # the tree and the exhaustive search agree bit for bit
#' z <- matrix(rnorm(3000), ncol = 3)
#' identical(maha_dist(z, k = 5, method = "tree"),
#'           maha_dist(z, k = 5, method = "brute"))
#' \donttest{
#' # A progress bar, then the same search on two local workers. This search
#' # takes under a second, and calls shorter than Quodrel.progress_seconds
#' # (1 s) show no bar, so here progress starts at once, in blocks of 2000
#' # rows. Under Rscript progressr shows nothing without progressr.enable.
#' if (requireNamespace("progressr", quietly = TRUE) &&
#'     requireNamespace("future", quietly = TRUE)) {
#'   big <- matrix(rnorm(3e4 * 10), ncol = 10)
#'   old <- options(Quodrel.progress_seconds = 0, Quodrel.block_rows = 2000,
#'                  progressr.enable = TRUE)
#'   nn <- progressr::with_progress(maha_dist(big, k = 5, n_threads = 1))
#'   options(old)
#'   future::plan(future::multisession, workers = 2)
#'   identical(maha_dist(big, k = 5), nn)
#'   future::plan(future::sequential)
#' }
#' }
#' @template data-columns
#' @export
maha_dist <- function(x, y = x, sigma_inv = NULL, k = 1L,
                      n_threads = quodrel_threads(),
                      ties = c("distinct", "all"), exclude_self = FALSE,
                      x_group = NULL, y_group = NULL, max_dist = Inf,
                      method = c("auto", "brute", "tree"), shards = 1L) {
  threads_given <- !missing(n_threads) || !is.null(getOption("Quodrel.threads"))
  data <- query_and_reference(x, y, sigma_inv, takes_index = TRUE)
  highest <- if (nrow(data$x) > 0L) nrow(data$y) else .Machine$integer.max
  k <- whole_number(k, "k", lowest = 0, highest = highest)
  n_threads <- thread_count(n_threads)
  ties <- tie_rule(ties)
  shards <- whole_number(shards, "shards", lowest = 1,
                         highest = max(1, nrow(data$y)))
  method <- search_method(method)
  absent <- absent_rows(data, exclude_self, x_group, y_group, !missing(y))
  max_dist <- distance_bound(max_dist, "max_dist")
  check_search_memory(nrow(data$x), nrow(data$y), ncol(data$x), k,
                      usable_shards(shards, nrow(data$y), ncol(data$y), k),
                      strata = !is.null(absent$strata))
  white <- whiten_data(data, n_threads)
  with_memory_error(fun = "maha_dist", what = search_text(k, nrow(data$x)), {
    runs <- search_strata(white, absent, n_threads, function(x, y, excluded, threads) {
      search_nearest(x, y, k, ties, threads, excluded, max_dist, method,
                     shards = usable_shards(shards, nrow(y), ncol(y), k),
                     threads_given = threads_given)
    })
    nearest_of_strata(runs, nrow(data$x), k)
  })
}
