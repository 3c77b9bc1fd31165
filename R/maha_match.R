#' Greedy nearest-neighbour matching under the Mahalanobis distance
#'
#' Matches each row of `treated` to `ratio` rows of `controls` by greedy
#' nearest-neighbour matching on the squared Mahalanobis distance, without
#' replacement (each control is used once) or with it.
#'
#' The rule:
#' * Matching runs in rounds \eqn{r = 1, \dots,} `ratio`. In each round every
#'   treated row still active takes at most one control.
#' * A control is available to treated row \eqn{i} if all hold: it has not
#'   been taken, by anyone, when `replace = FALSE`; with `replace = TRUE`, it
#'   has not been taken by row \eqn{i} itself; it is in the same stratum as
#'   row \eqn{i} (`treated_group`, `control_group`, which compare as `x_group`
#'   and `y_group` do in [maha_dist()]); its distance to row \eqn{i} is at
#'   most `max_dist`.
#' * A treated row takes the available control that comes first by
#'   (distance, control row). Distances are the package's own computed ones
#'   (those of [maha_dist()]). A row that finds no available control in a
#'   round takes part in no later round.
#' * `order` decides the order in which treated rows take their turns within
#'   a round: `"data"`: rows 1, 2, ... of `treated`. `"random"`: the order
#'   `sample.int(nrow(treated))`, drawn from R's random number generator at
#'   the start of the call (`set.seed()` reproduces it; no other random
#'   numbers are drawn). A numeric vector of one priority per treated row:
#'   ascending priority, ties by row (`order = -propensity` takes the highest
#'   propensity first). `"closest"`: repeatedly, among the active rows that
#'   have not yet matched in this round, the (treated row, available control)
#'   pair that comes first by (distance, treated row, control row) is
#'   matched, until no active row can match.
#' * With `replace = TRUE` the result equals the `k = ratio` nearest rows of
#'   [maha_dist()] under `ties = "all"`, with the same strata and caliper.
#'
#' A row of `treated` or `controls` with a missing value takes part in no
#' match.
#'
#' With `order = "data"`, `replace = FALSE`, no caliper and the default
#' `sigma_inv`, the matches are those of MatchIt's nearest-neighbour
#' Mahalanobis matching (`method = "nearest", distance = "mahalanobis"`,
#' with `exact =` for strata), except where computed distances tie exactly:
#' MatchIt computes its distances in another way, so two controls at the
#' same distance here may differ in the last bits there, and the other way
#' round.
#'
#' How it runs: one parallel search (the road of [maha_dist()], with its
#' blocks, progress, interrupts and future plans) finds each treated row's
#' few nearest controls; a sequential walk in native code then takes the
#' turns, each row taking its first candidate not yet taken. A row whose
#' candidates have all been taken before its turn finds its next control,
#' up to 8 columns, in a kd-tree of the controls that counts the free rows
#' of each node, so that taken ones cost nothing; with more columns such
#' rows are searched again, in parallel batches, against the controls still
#' free, for twice as many candidates. The result is exactly that of the
#' plain greedy walk over all the distances, for every thread count and
#' block size.
#'
#' @param treated Treated rows: a numeric matrix, a data frame of numeric
#'   columns or a numeric vector (one column).
#' @param controls Control rows, with the same columns as `treated`, or a
#'   [maha_index()] of them (which then fixes `sigma_inv`).
#' @param sigma_inv The weight matrix of the quadratic form (see
#'   [maha_dist()]). Defaults to the inverse of the pooled within-group
#'   covariance of the two sets, `maha_sigma_inv(rbind(treated, controls),
#'   group, "pooled")` with `group` telling treated rows from controls (on
#'   the rows without missing values), as MatchIt and optmatch use.
#' @param ratio Controls per treated row: the number of rounds, a positive
#'   whole number.
#' @param replace `FALSE` to use each control once, `TRUE` to let every
#'   treated row take its nearest controls whoever else takes them.
#' @param order The order of the turns: `"data"`, `"random"`, `"closest"` or
#'   a numeric vector of priorities, one per row of `treated` (see Details).
#' @param max_dist A caliper on the squared distance (`Inf`, the default,
#'   for none); a control at exactly `max_dist` may be taken.
#' @param treated_group,control_group Exact strata: for each row of `treated`
#'   and of `controls` its group, as in [maha_dist()]'s `x_group` and
#'   `y_group`; give both or neither. A missing group matches nothing.
#' @param n_threads Number of threads; the result does not depend on it.
#' @return A data frame with one row per match, ordered by treated row and
#'   then round: `treated` (row of `treated`, integer), `control` (row of
#'   `controls`, integer), `distance` (the squared distance, double) and
#'   `round` (1 to `ratio`, integer). Treated rows that got no match do not
#'   appear; with no match at all it has no rows and these four columns.
#' @seealso [maha_dist()], [maha_sigma_inv()].
#' @examples
#' # a small observational study: older, poorer units are treated more often
#' set.seed(1)
#' n <- 400
#' units <- data.frame(age = round(rnorm(n, 40, 10)),
#'                     income = round(rlnorm(n, 10, 0.5), -2),
#'                     school = sample(8:16, n, replace = TRUE))
#' treat <- runif(n) < plogis(-3 + 0.05 * units$age - 0.00003 * units$income)
#' treated <- units[treat, ]
#' controls <- units[!treat, ]
#'
#' # each treated unit's nearest control, each control used once
#' m <- maha_match(treated, controls)
#' head(m)
#' # balance: the treated, all controls and the matched controls
#' rbind(treated = colMeans(treated), controls = colMeans(controls),
#'       matched = colMeans(controls[m$control, ]))
#'
#' # two controls each, closest pairs first, within a caliper and within
#' # strata of schooling
#' m2 <- maha_match(treated, controls, ratio = 2, order = "closest",
#'                  max_dist = 1, treated_group = treated$school > 12,
#'                  control_group = controls$school > 12)
#' table(m2$round)
#'
#' # with replacement it is the nearest-neighbour search
#' r <- maha_match(treated, controls, ratio = 2, replace = TRUE)
#' @export
maha_match <- function(treated, controls, sigma_inv = NULL, ratio = 1,
                       replace = FALSE, order = "data", max_dist = Inf,
                       treated_group = NULL, control_group = NULL,
                       n_threads = quodrel_threads()) {
  threads_given <- !missing(n_threads) || !is.null(getOption("Quodrel.threads"))
  n_threads <- thread_count(n_threads)
  white <- match_controls(treated, controls, sigma_inv, n_threads)
  ratio <- whole_number(ratio, "ratio", lowest = 1,
                        highest = .Machine$integer.max)
  if (!isTRUE(replace) && !isFALSE(replace)) {
    stop_arg("`replace` must be TRUE or FALSE")
  }
  max_dist <- distance_bound(max_dist, "max_dist")
  codes <- match_strata(treated_group, control_group, nrow(white$x),
                        nrow(white$y))
  turns <- match_turns(order, nrow(white$x))
  search <- function(controls, wanted, k) {
    candidate_search(white, codes, controls, wanted, k, max_dist, n_threads,
                     threads_given)
  }
  all_rows <- seq_len(nrow(white$x))
  matches <- if (replace) {
    k <- min(ratio, nrow(white$y))
    nearest_as_matches(search(seq_len(nrow(white$y)), all_rows, k)(all_rows, k))
  } else {
    greedy_matches(white, codes, max_dist, ratio, turns, search)
  }
  structure(matches, class = "data.frame",
            row.names = .set_row_names(length(matches$treated)))
}

# The treated rows `x` and the control rows `y` as matrices, with the
# refusals of maha_match().
match_rows <- function(treated, controls) {
  x <- data_matrix(treated, "treated")
  y <- data_matrix(controls, "controls")
  if (ncol(x) != ncol(y)) {
    stop_arg("`controls` must have the same number of columns as `treated` (%d), not %d",
             ncol(x), ncol(y))
  }
  if (nrow(x) == 0L) stop_arg("`treated` must have at least one row")
  if (nrow(y) == 0L) stop_arg("`controls` must have at least one row")
  list(x = x, y = y)
}

# The treated rows `x` and the controls `y`, checked and whitened once
# (list(x, y) as whiten_data gives it), with sigma_inv by default the
# inverse pooled within-group covariance of the two sets, on their rows
# without missing values: everything maha_match() needs of the controls.
match_controls <- function(treated, controls, sigma_inv, n_threads) {
  if (inherits(controls, "maha_index")) {
    return(whiten_data(match_index(treated, controls, sigma_inv), n_threads))
  }
  data <- match_rows(treated, controls)
  data$sigma_inv <- if (!is.null(sigma_inv)) {
    weight_matrix(sigma_inv, ncol(data$x))
  } else {
    weight_matrix(pooled_weights(data$x, data$y), ncol(data$x), given = FALSE)
  }
  whiten_data(data, n_threads)
}

# The treated rows against a prebuilt index of the controls, which fixes
# sigma_inv.
match_index <- function(treated, index, sigma_inv) {
  x <- data_matrix(treated, "treated")
  if (nrow(x) == 0L) stop_arg("`treated` must have at least one row")
  data <- index_reference(x, index, sigma_inv, "controls", "treated")
  if (nrow(data$y) == 0L) stop_arg("`controls` must have at least one row")
  data
}

pooled_weights <- function(x, y) {
  rows <- rbind(x, y)
  group <- rep(c(TRUE, FALSE), c(nrow(x), nrow(y)))
  usable <- stats::complete.cases(rows)
  tryCatch(maha_sigma_inv(rows[usable, , drop = FALSE], group[usable], "pooled"),
           error = function(e) {
             stop_arg("`sigma_inv` must be given: the default, the pooled within-group covariance of `treated` and `controls` (rows with missing values left out), has none (%s)",
                      conditionMessage(e))
           })
}

# The strata as integer codes of the treated rows (x) and the controls (y),
# or NULL without strata.
match_strata <- function(treated_group, control_group, nx, ny) {
  if (is.null(treated_group) && is.null(control_group)) return(NULL)
  if (is.null(treated_group) || is.null(control_group)) {
    stop_arg("`treated_group` and `control_group` must be given together")
  }
  stratum_codes(treated_group, control_group, nx, ny,
                c("treated_group", "control_group", "treated", "controls"))
}

# The treated rows in the order of their turns, or NULL for "closest".
match_turns <- function(order, n) {
  orders <- c("data", "random", "closest")
  if (is.character(order) && length(order) == 1L && order %in% orders) {
    return(switch(order, data = seq_len(n), random = sample.int(n),
                  closest = NULL))
  }
  if (!is.numeric(order) || !is.null(dim(order)) || length(order) != n ||
      anyNA(order)) {
    stop_arg("`order` must be \"data\", \"random\", \"closest\" or a numeric vector of one priority per row of `treated` (%d) without missing values",
             n)
  }
  base::order(order, seq_len(n))
}

# The search for candidates of treated rows `wanted` among the controls
# `controls` (rows of all controls), `k` of them for each: a function of
# some of those rows and their k that gives their k nearest under ties
# "all", within strata and caliper, positions counting the rows of
# `controls`. The first search of all rows takes the road of every search
# (futures included); a later one, of the rows that ran out of candidates,
# reads the free controls through one tree (or none) for all its rows.
candidate_search <- function(white, codes, controls, wanted, k, max_dist,
                             n_threads, threads_given) {
  y <- if (length(controls) == nrow(white$y)) white$y
       else white$y[controls, , drop = FALSE]
  rows_of <- function(rows) {
    if (length(rows) == nrow(white$x)) white$x else white$x[rows, , drop = FALSE]
  }
  empty <- function(rows, k) {
    none <- matrix(0, length(rows), k)
    list(positions = none, distances = none)
  }
  if (nrow(y) == 0L) return(empty)
  if (!is.null(codes) || length(wanted) == nrow(white$x)) {
    return(function(rows, k) {
      strata <- if (!is.null(codes)) strata_of_codes(codes$x[rows], codes$y[controls])
      if (k == 0L || (!is.null(codes) && length(strata) == 0L)) return(empty(rows, k))
      runs <- search_strata(list(x = rows_of(rows), y = y),
                            list(exclude_self = FALSE, strata = strata), n_threads,
                            function(x, y, excluded, threads) {
        search_nearest(x, y, k, 1L, threads, excluded, max_dist, "auto",
                       threads_given = threads_given)
      })
      nearest_of_strata(runs, length(rows), k)
    })
  }
  index <- reference_index(y, as.integer(stats::median(k)), "auto",
                           rows_of(wanted), 1L, max_dist, n_threads)
  function(rows, k) {
    search_blocks(rows_of(rows), y, k, 1L, n_threads, integer(0), max_dist,
                  "auto", index = index)
  }
}

# Greedy matching without replacement: the walk of
# inst/include/quodrel/matching.h, fed by searches for candidates
# (search(controls, rows, k) as candidate_search makes them). Every
# treated row first gets a few more candidates than the rounds it may match
# in; the walk asks again for the rows it runs out of, each for its own
# number of candidates (searched together when they ask for the same).
greedy_matches <- function(white, codes, max_dist, ratio, turns, search) {
  n_treated <- nrow(white$x)
  n_controls <- nrow(white$y)
  no_codes <- integer(0)
  walk <- .Call(`_Quodrel_match_start`, white$x, white$y,
                if (is.null(codes)) no_codes else free_codes(codes$x),
                if (is.null(codes)) no_codes else free_codes(codes$y),
                max_dist, ncol(white$x) <= free_tree_columns(), ratio,
                if (is.null(turns)) integer(0) else as.integer(turns),
                is.null(turns))
  rows <- seq_len(n_treated)
  controls <- seq_len(n_controls)
  k <- rep(as.integer(min(n_controls, first_candidates(ratio))), n_treated)
  repeat {
    search_rows <- search(controls, rows, k)
    groups <- split(seq_along(rows), k)
    for (g in seq_along(groups)) {
      these <- rows[groups[[g]]]
      k_g <- k[groups[[g]][1L]]
      found <- search_rows(these, k_g)
      step <- .Call(`_Quodrel_match_step`, walk, these, found$positions,
                    found$distances, controls, k_g, g == length(groups))
    }
    if (is.null(step$rows)) return(step)
    rows <- step$rows
    controls <- step$free
    k <- as.integer(pmin(step$k, length(controls)))
  }
}

first_candidates <- function(ratio) 2 * ratio + 2

# Up to this many columns a row whose candidates have all been taken finds
# its next control in a kd-tree of the free controls, one row at a time in
# the walk; beyond it the tree prunes too little, and such rows are searched
# again in batches against the free controls.
free_tree_columns <- function() 8L

# Stratum codes as the tree takes them: 0 for a missing group.
free_codes <- function(codes) {
  codes[is.na(codes)] <- 0L
  as.integer(codes)
}

# A nearest-neighbour result as matches: slot r of row i is round r.
nearest_as_matches <- function(found) {
  by_row <- t(found$positions)  # row-major order: by treated row, then slot
  filled <- by_row > 0
  list(treated = col(filled)[filled], control = as.integer(by_row[filled]),
       distance = t(found$distances)[filled], round = row(filled)[filled])
}
