# Shared fixtures and a slow, plain reference of the library's arithmetic and
# row selection, written straight from the rules so that the fast native code
# can be compared with it bit for bit.

# Every search wakes all the threads it is given, however small, so that the
# division of work among threads is tested on small data too.
Sys.setenv(QUODREL_THREAD_WORK = "0")

# The registered routines, called directly (no R-level argument handling).
routine <- function(name) getFromNamespace(paste0("_Quodrel_", name), "Quodrel")
call_maha_dist <- function(x, y, sigma_inv, k, n_threads = 2L)
  .Call(routine("maha_dist"), x, y, sigma_inv, k, n_threads)
call_maha_dist_b <- function(x, pairs, sigma_inv, n_threads = 2L)
  .Call(routine("maha_dist_b"), x, pairs, sigma_inv, n_threads)
call_maha_dist_c <- function(x, y, pairs, sigma_inv, n_threads = 2L)
  .Call(routine("maha_dist_c"), x, y, pairs, sigma_inv, n_threads)

# Squared distance of two whitened rows in the library's order: even columns
# (1, 3, 5, ... counted from 1) into one sum, odd ones into another, each
# square rounded before it is added, the two sums added last. Every R
# operation rounds once, so nothing here is fused.
ref_sq_distance <- function(a, b) {
  p <- length(a)
  even <- 0
  odd <- 0
  c <- 1L
  while (c + 1L <= p) {
    d <- a[c] - b[c]
    even <- even + d * d
    e <- a[c + 1L] - b[c + 1L]
    odd <- odd + e * e
    c <- c + 2L
  }
  if (c <= p) {
    d <- a[c] - b[c]
    even <- even + d * d
  }
  even + odd
}

# Row selection from the distances `d` of one query row to every reference
# row, written straight from the rules: rows without a distance (NaN) are
# absent; "distinct" lists the k smallest distinct distances, each with the
# lowest row at that distance; "all" lists the first k rows in order of
# distance, then row. Slots beyond the rows found are empty (0, 0).
ref_select <- function(d, k, ties = "distinct") {
  rows <- which(!is.na(d))
  rows <- rows[order(d[rows], rows)]
  if (ties == "distinct") rows <- rows[!duplicated(d[rows])]
  rows <- rows[seq_len(min(k, length(rows)))]
  positions <- numeric(k)
  distances <- numeric(k)
  positions[seq_along(rows)] <- rows
  distances[seq_along(rows)] <- d[rows]
  list(positions = positions, distances = distances)
}

# Squared distances of one whitened query row `q` to every row of `y`,
# vectorised over the rows of `y` but accumulated like ref_sq_distance: even
# and odd columns in separate sums, each square rounded, the sums added last.
ref_row_distances <- function(q, y) {
  p <- ncol(y)
  even <- numeric(nrow(y))
  odd <- numeric(nrow(y))
  c <- 1L
  while (c + 1L <= p) {
    d <- y[, c] - q[c]
    even <- even + d * d
    e <- y[, c + 1L] - q[c + 1L]
    odd <- odd + e * e
    c <- c + 2L
  }
  if (c <= p) {
    d <- y[, c] - q[c]
    even <- even + d * d
  }
  even + odd
}

# The shift of every row before whitening, from the reference rows y: for
# each column the midpoint of its finite values (the sum rounded once), 0
# when that lies within their spread or there is none.
ref_shift <- function(y) {
  vapply(seq_len(ncol(y)), function(j) {
    v <- y[is.finite(y[, j]), j]
    if (length(v) == 0L) return(0)
    middle <- (min(v) + max(v)) / 2
    if (abs(middle) <= max(v) - min(v)) 0 else middle
  }, numeric(1))
}

# Reference nearest-neighbour search on already whitened data (use an
# identity sigma_inv, which leaves finite data unchanged). The operations
# shift their rows first: shift = ref_shift(y) does so here, for comparison
# with them; the routines that search whitened rows take no shift.
ref_maha_dist <- function(x, y, k, ties = "distinct", shift = 0) {
  if (any(shift != 0)) {
    x <- sweep(x, 2, shift)
    y <- sweep(y, 2, shift)
  }
  positions <- matrix(0, nrow(x), k)
  distances <- matrix(0, nrow(x), k)
  for (i in seq_len(nrow(x))) {
    d <- vapply(seq_len(nrow(y)), function(j) ref_sq_distance(x[i, ], y[j, ]),
                numeric(1))
    sel <- ref_select(d, k, ties)
    positions[i, ] <- sel$positions
    distances[i, ] <- sel$distances
  }
  list(positions = positions, distances = distances)
}

# The squared distances of every row of whitened x (rows) to every row of
# whitened y (columns).
ref_distance_matrix <- function(x, y) {
  d <- matrix(0, nrow(x), nrow(y))
  for (i in seq_len(nrow(x))) d[i, ] <- ref_row_distances(x[i, ], y)
  d
}

# The rows of y absent for each query row under the options of maha_dist()
# and maha_radius(), written from their definitions (TRUE: absent), given
# the distances `d` of ref_distance_matrix(). Groups compare as text, so
# factors compare by their labels.
ref_absent <- function(d, exclude_self = FALSE, x_group = NULL,
                       y_group = x_group, max_dist = Inf) {
  absent <- matrix(FALSE, nrow(d), ncol(d))
  if (exclude_self) diag(absent) <- TRUE
  if (!is.null(x_group)) {
    xg <- as.character(x_group)
    yg <- as.character(y_group)
    other <- outer(xg, yg, function(a, b) is.na(a) | is.na(b) | a != b)
    absent <- absent | other
  }
  absent | (!is.na(d) & d > max_dist)
}

# The search with absent rows by its definition: for each query row, the
# plain selection (ref_select) on the distances of the rows that remain,
# with row numbers mapped back to the full y.
ref_nearest_without <- function(d, absent, k, ties = "distinct") {
  positions <- matrix(0, nrow(d), k)
  distances <- matrix(0, nrow(d), k)
  for (i in seq_len(nrow(d))) {
    keep <- which(!absent[i, ])
    sel <- ref_select(d[i, keep], k, ties)
    positions[i, ] <- c(0, keep)[sel$positions + 1]
    distances[i, ] <- sel$distances
  }
  list(positions = positions, distances = distances)
}

# Every pair (query row, row of y) within `radius` that is not absent, as
# maha_radius() lists them: by query, distance, row.
ref_radius <- function(d, absent, radius) {
  within <- which(!is.na(d) & d <= radius & !absent, arr.ind = TRUE)
  query <- as.integer(within[, 1])
  row <- as.integer(within[, 2])
  distance <- d[within]
  o <- order(query, distance, row)
  data.frame(query = query[o], row = row[o], distance = distance[o])
}

# The number of rows that ref_radius() lists for each query row.
ref_radius_counts <- function(d, absent, radius) {
  as.integer(rowSums(!is.na(d) & d <= radius & !absent))
}

# Small data sets with 1, 3 and 8 columns, tie-heavy (small integers and
# duplicate rows) and random: each a list of the rows `x`, their distances
# `d` to each other (ref_distance_matrix), `groups` over a few labels with
# missing ones, and `caliper`, a distance that some pairs have exactly.
small_fixtures <- function(n, seed) {
  fixtures <- list()
  for (p in c(1, 3, 8)) {
    data <- list(ties = tie_data(n, p, seed + p), random = random_data(n, p, seed + 10 + p))
    for (name in names(data)) {
      x <- data[[name]]
      d <- ref_distance_matrix(x, x)
      set.seed(seed + 20 + p)
      groups <- sample(c("a", "b", "c", NA), n, replace = TRUE, prob = c(4, 3, 2, 1))
      fixtures[[paste(name, "p", p)]] <- list(x = x, d = d, p = p, groups = groups,
                                             caliper = sort(unique(d[d > 0]))[2])
    }
  }
  fixtures
}

# Small integers with many exact ties and some duplicated rows.
tie_data <- function(n, p, seed, values = 0:3) {
  set.seed(seed)
  m <- matrix(as.double(sample(values, n * p, replace = TRUE)), n, p)
  if (n >= 4) m[seq(2, n, by = 3), ] <- m[seq(1, n - 1, by = 3), ]
  m
}

random_data <- function(n, p, seed) {
  set.seed(seed)
  matrix(rnorm(n * p), n, p)
}

# A random symmetric positive-definite weight matrix.
random_weights <- function(p, seed) {
  set.seed(seed)
  a <- matrix(rnorm(p * p), p, p)
  crossprod(a) + diag(p)
}

# Runs `code` with the native kernel forced to `path` ("best", the default
# choice, or "avx2", "portable" or "scalar").
with_kernel <- function(path, code) {
  old <- Sys.getenv("QUODREL_KERNEL", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("QUODREL_KERNEL")
          else Sys.setenv(QUODREL_KERNEL = old))
  if (path == "best") Sys.unsetenv("QUODREL_KERNEL")
  else Sys.setenv(QUODREL_KERNEL = path)
  force(code)
}

# Under R CMD check at most two threads are polite; elsewhere use them all.
many_threads <- function() {
  if (Quodrel:::running_check()) 2L else max(4L, parallel::detectCores())
}

# Compiles `code` (C++ that includes the package's headers) with
# Rcpp::sourceCpp into `env`; skips the test where that cannot be done.
source_with_headers <- function(code, env) {
  skip_on_cran()
  skip_if_not_installed("Rcpp")
  include <- system.file("include", package = "Quodrel")
  skip_if(!nzchar(include))
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(include)))
  on.exit(Sys.unsetenv("PKG_CPPFLAGS"))
  Rcpp::sourceCpp(code = code, env = env)
}

# The kernel paths; "best" is the default choice (AVX-512 or AVX2 when the
# processor has it, otherwise the portable vector code), "avx2" the AVX2
# loop where the processor has AVX2 (else the portable one again).
kernel_paths <- c("best", "avx2", "portable", "scalar")

# Runs run(n_threads) on every kernel path with 1, 2 and many threads and
# expects exactly `expected` from each; a difference names the path and the
# thread count. `many` = FALSE leaves out the many threads on the non-default
# paths, for small data where a large team is only start-up cost.
expect_same_paths <- function(expected, run, info = "",
                              threads = c(1L, 2L, many_threads()), many = TRUE) {
  runs <- list()
  for (path in kernel_paths) {
    for (n in threads) {
      if (!many && path != "best" && n > 2L) next
      runs[[paste(path, "path,", n, "threads")]] <- with_kernel(path, run(n))
    }
  }
  expect_identical(runs, setNames(rep(list(expected), length(runs)), names(runs)),
                   info = info)
}

# The same for the registered search routine.
expect_same_everywhere <- function(expected, x, y, sigma_inv, k, info = "",
                                   threads = c(1L, 2L, many_threads()),
                                   many = TRUE) {
  expect_same_paths(expected, function(n) call_maha_dist(x, y, sigma_inv, k, n),
                    info = info, threads = threads, many = many)
}

# The search of rows taken as already whitened, through the internal
# routine: ties "distinct" or "all".
call_nearest <- function(x, y, k, ties = "distinct", n_threads = 2L,
                         excluded = integer(0), max_dist = Inf) {
  .Call(routine("nearest_whitened"), x, y, c(0, nrow(x), 0, nrow(y)),
        as.integer(k), match(ties, c("distinct", "all")) - 1L, excluded,
        max_dist, NULL, n_threads)
}

# Pooled within-group covariance written out plainly: each group's rows less
# the group's mean, their cross-products summed, divided by the rows less the
# number of groups (a group of one row counts among the groups).
ref_pooled_covariance <- function(x, group) {
  total <- matrix(0, ncol(x), ncol(x))
  groups <- unique(group)
  for (g in groups) {
    rows <- x[group == g, , drop = FALSE]
    centred <- sweep(rows, 2, colMeans(rows))
    total <- total + crossprod(centred)
  }
  total / (nrow(x) - length(groups))
}

# Greedy matching written straight from its rule, over the full matrix of
# the package's distances (a search of every control, ties "all"): in each
# round every active treated row, in its turn, takes the available control
# first by (distance, control row); "closest" matches, again and again, the
# first available pair by (distance, treated row, control row). `turns`:
# the treated rows in the order of their turns, or "closest".
ref_match <- function(treated, controls, sigma_inv, ratio = 1, replace = FALSE,
                      turns = seq_len(nrow(treated)), max_dist = Inf,
                      treated_group = NULL, control_group = NULL) {
  nt <- nrow(treated)
  nc <- nrow(controls)
  full <- maha_dist(treated, controls, sigma_inv, k = nc, ties = "all",
                    n_threads = 1L)
  d <- matrix(NA_real_, nt, nc)
  filled <- full$positions > 0
  d[cbind(row(filled)[filled], full$positions[filled])] <- full$distances[filled]
  d[d > max_dist] <- NA
  if (!is.null(treated_group)) {
    labels <- function(g) if (is.factor(g)) as.character(g) else g
    same <- outer(labels(treated_group), labels(control_group), "==")
    d[is.na(same) | !same] <- NA
  }
  ref_match_distances(d, ratio, replace, turns)
}

# The same walk over a given matrix `d` of distances (treated rows by
# controls; NA: not available).
ref_match_distances <- function(d, ratio = 1, replace = FALSE,
                                turns = seq_len(nrow(d))) {
  nt <- nrow(d)
  nc <- ncol(d)
  taken <- matrix(FALSE, nt, nc)  # taken[i, c]: row i took control c
  active <- rep(TRUE, nt)
  out <- list()
  best_of <- function(i) {
    free <- if (replace) !taken[i, ] else colSums(taken) == 0
    cand <- which(free & !is.na(d[i, ]))
    if (length(cand) == 0L) return(NA_integer_)
    cand[order(d[i, cand], cand)][1]
  }
  take <- function(i, c, r) {
    taken[i, c] <<- TRUE
    out[[length(out) + 1L]] <<- data.frame(treated = i, control = c,
                                           distance = d[i, c], round = r)
  }
  for (r in seq_len(ratio)) {
    if (identical(turns, "closest")) {
      waiting <- which(active)
      while (length(waiting) > 0L) {
        best <- vapply(waiting, best_of, 0L)
        active[waiting[is.na(best)]] <- FALSE
        keep <- !is.na(best)
        waiting <- waiting[keep]
        best <- best[keep]
        if (length(waiting) == 0L) break
        first <- order(d[cbind(waiting, best)], waiting, best)[1]
        take(waiting[first], best[first], r)
        waiting <- waiting[-first]
      }
    } else {
      for (i in turns[active[turns]]) {
        c <- best_of(i)
        if (is.na(c)) active[i] <- FALSE else take(i, c, r)
      }
    }
  }
  result <- do.call(rbind, c(list(data.frame(treated = integer(0), control = integer(0),
                                             distance = numeric(0), round = integer(0))),
                             out))
  result <- result[order(result$treated, result$round), ]
  result$treated <- as.integer(result$treated)
  result$control <- as.integer(result$control)
  result$round <- as.integer(result$round)
  rownames(result) <- NULL
  result
}

# Interrupts a call in a child R process, as Ctrl-C in a terminal would
# reach R alone: the child loads Quodrel from this session's library paths,
# runs the lines `setup`, starts `call` (R code as text) and is sent SIGINT
# `after` seconds later; it then runs the lines `then`, which may keep(value)
# for the caller. The result: "interrupted" or "finished", the seconds from
# the signal to the call's end, and what `then` kept.
interrupt_child <- function(setup, call, then = character(0), after = 1,
                            wait = 120) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  path <- function(name) file.path(dir, name)
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(Quodrel)",
    sprintf("keep <- function(value) saveRDS(value, '%s')", path("kept.rds")),
    setup,
    sprintf("writeLines(as.character(Sys.getpid()), '%s')", path("started")),
    sprintf("outcome <- tryCatch({%s; 'finished'}, interrupt = function(e) 'interrupted')",
            call),
    sprintf("writeLines(c(outcome, format(as.numeric(Sys.time()), digits = 15)), '%s')",
            path("stopped")),
    then,
    sprintf("writeLines('done', '%s')", path("done"))), path("child.R"))
  system2(file.path(R.home("bin"), "Rscript"), shQuote(path("child.R")),
          wait = FALSE, stdout = path("out.txt"), stderr = path("out.txt"))
  wait_for <- function(file) {
    deadline <- Sys.time() + wait
    while (!file.exists(file) && Sys.time() < deadline) Sys.sleep(0.05)
    Sys.sleep(0.1)  # let the writer finish
    if (!file.exists(file)) stop(paste(readLines(path("out.txt")), collapse = "\n"))
  }
  wait_for(path("started"))
  Sys.sleep(after)
  sent <- as.numeric(Sys.time())
  tools::pskill(as.integer(readLines(path("started"))), tools::SIGINT)
  wait_for(path("stopped"))
  stopped <- readLines(path("stopped"))
  wait_for(path("done"))
  list(outcome = stopped[1], seconds = as.numeric(stopped[2]) - sent,
       kept = if (file.exists(path("kept.rds"))) readRDS(path("kept.rds")))
}

# Seconds by which a child interrupted within a block must have stopped: a
# block is a fraction of a second, but the sanitizer build runs several
# times slower, and a loaded machine slower again (the radius search's
# first block, sized for the optimised build, took 7.0 to 7.6 s to stop on
# the sanitizer build on a quiet machine, and 11.1 s on a loaded one).
interrupt_slack <- function() if (nzchar(Sys.getenv("ASAN_OPTIONS"))) 20 else 3

# Runs `code` with the options in `values` set (NULL unsets one).
with_options <- function(values, code) {
  old <- options(values)
  on.exit(options(old))
  force(code)
}
