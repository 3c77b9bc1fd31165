# The options that make reference rows absent for a query row, shared by
# maha_dist() and maha_radius(): the query's own row (exclude_self), the
# rows of other strata (x_group, y_group) and, through the searches' own
# bound, rows too far away. A search within strata runs once per stratum,
# on that stratum's query rows against that stratum's reference rows only,
# so that it costs what the strata cost; row numbers are mapped back.

# exclude_self and the strata, checked before any work is done. `y_given`:
# whether the caller gave y (otherwise y_group defaults to x_group).
absent_rows <- function(data, exclude_self, x_group, y_group, y_given) {
  if (!isTRUE(exclude_self) && !isFALSE(exclude_self)) {
    stop_arg("`exclude_self` must be TRUE or FALSE")
  }
  if (exclude_self && nrow(data$x) != nrow(data$y)) {
    stop_arg("`exclude_self = TRUE` needs as many rows in `x` as in `y` (%d and %d)",
             nrow(data$x), nrow(data$y))
  }
  if (!y_given && is.null(y_group)) y_group <- x_group
  list(exclude_self = exclude_self,
       strata = strata_of(x_group, y_group, nrow(data$x), nrow(data$y)))
}

# A bound on squared distances: a single number of at least 0, Inf for none.
distance_bound <- function(value, arg) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) || value < 0) {
    stop_arg("`%s` must be a single number of at least 0 (Inf for no bound)", arg)
  }
  as.double(value)
}

# For each group with both query and reference rows, its query rows `x` and
# reference rows `y` (row numbers, in order); NULL without groups.
strata_of <- function(x_group, y_group, nx, ny) {
  if (is.null(x_group) && is.null(y_group)) return(NULL)
  if (is.null(y_group)) stop_arg("`y_group` must be given with `x_group` when `y` is given")
  if (is.null(x_group)) stop_arg("`x_group` must be given with `y_group`")
  codes <- stratum_codes(x_group, y_group, nx, ny)
  strata_of_codes(codes$x, codes$y)
}

# The groups of the query and reference rows as integer codes that are
# equal where the groups compare equal (NA for a missing group); `args`
# names the groups and the data in messages.
stratum_codes <- function(x_group, y_group, nx, ny,
                          args = c("x_group", "y_group", "x", "y")) {
  values <- c(group_values(x_group, nx, args[1], args[3]),
              group_values(y_group, ny, args[2], args[4]))
  codes <- match(values, unique(values))
  codes[is.na(values)] <- NA  # a missing group matches nothing
  list(x = codes[seq_len(nx)], y = codes[nx + seq_len(ny)])
}

# strata_of() from the codes of stratum_codes().
strata_of_codes <- function(x_codes, y_codes) {
  x_rows <- split(seq_along(x_codes), x_codes)
  y_rows <- split(seq_along(y_codes), y_codes)
  common <- intersect(names(x_rows), names(y_rows))
  unname(Map(function(x, y) list(x = x, y = y), x_rows[common], y_rows[common]))
}

# The groups as values that compare as the user sees them: factors by
# their labels.
group_values <- function(group, n, arg, data_arg) {
  usable <- is.factor(group) ||
    (is.atomic(group) && is.null(dim(group)) &&
       typeof(group) %in% c("logical", "integer", "double", "character"))
  if (!usable || length(group) != n) {
    stop_arg("`%s` must be a vector (factor, character, integer or logical) with one group per row of `%s` (%d), not %s",
             arg, data_arg, n, describe_group(group, usable))
  }
  if (is.factor(group)) as.character(group) else as.vector(group)
}

describe_group <- function(group, usable) {
  if (usable) sprintf("%d entries", length(group))
  else sprintf("an object of class %s", class(group)[1])
}

# Runs search(x, y, excluded, n_threads) on whitened rows, once for all
# rows or once per stratum, with `excluded` as search_nearest() takes it
# (each query row's own row among the stratum's reference rows, under
# exclude_self). Returns the runs as list(x = query rows, y = reference
# rows, result), where x and y are NULL for a run on all rows.
search_strata <- function(white, absent, n_threads, search) {
  if (is.null(absent$strata)) {
    excluded <- if (absent$exclude_self) seq_len(nrow(white$x)) else integer(0)
    return(list(list(x = NULL, y = NULL,
                     result = search(white$x, white$y, excluded, n_threads))))
  }
  lapply(absent$strata, function(s) {
    excluded <- if (absent$exclude_self) match(s$x, s$y, nomatch = 0L) else integer(0)
    x <- white$x[s$x, , drop = FALSE]
    y <- white$y[s$y, , drop = FALSE]
    list(x = s$x, y = s$y,
         result = search(x, y, excluded, team_for(x, y, n_threads)))
  })
}

# Threads worth starting for one stratum's search: one for every 4e6
# pair-columns (nrow(x) * nrow(y) * p, a fraction of a millisecond on one
# thread), at most n_threads. Waking a team costs more than a small stratum
# takes, and with many strata it is paid once per stratum; results never
# depend on the count.
team_for <- function(x, y, n_threads) {
  work <- as.double(nrow(x)) * nrow(y) * max(ncol(x), 1L)
  as.integer(max(1, min(n_threads, work %/% 4e6)))
}

# Nearest-neighbour results of the runs as one result for all rows of x:
# each stratum's rows scattered into place, positions mapped to rows of the
# full y (an empty slot stays 0); query rows in no stratum stay empty.
nearest_of_strata <- function(runs, nx, k) {
  if (length(runs) == 1L && is.null(runs[[1L]]$x)) return(runs[[1L]]$result)
  positions <- matrix(0, nx, k)
  distances <- matrix(0, nx, k)
  for (run in runs) {
    positions[run$x, ] <- c(0, run$y)[run$result$positions + 1]
    distances[run$x, ] <- run$result$distances
  }
  list(positions = positions, distances = distances)
}
