# Every operation on the shapes where memory faults hide: no rows, one row,
# no columns, widths around the vector loops' steps, k of 0, 1 and every row,
# missing values, each kernel path, one and two threads, and the error paths.
# tools/test.sh runs it under valgrind and on the sanitizer build; it is
# short on purpose. Besides the memory checks it stops at the first result
# that differs between kernel paths, thread counts or operations.
#   Rscript odd-shapes.R LIBRARY
.libPaths(c(commandArgs(trailingOnly = TRUE)[1], .libPaths()))
library(Quodrel)

# The registered routines, called directly.
routine <- function(name) getFromNamespace(paste0("_Quodrel_", name), "Quodrel")
knn <- function(...) .Call(routine("maha_dist"), ...)
within_pairs <- function(...) .Call(routine("maha_dist_b"), ...)
across_pairs <- function(...) .Call(routine("maha_dist_c"), ...)
calls <- 0L

# Small integers (many exact ties, duplicate rows), a missing value in the
# second row once there are three rows.
shape_data <- function(n, p, seed) {
  set.seed(seed)
  m <- matrix(as.double(sample(0:3, n * p, replace = TRUE)), n, p)
  if (n >= 4) m[seq(2, n, by = 3), ] <- m[seq(1, n - 1, by = 3), ]
  if (n >= 3 && p >= 1) m[2, p] <- NA
  m
}

weights <- function(p) {
  a <- matrix(seq_len(p * p) %% 7 - 3, p, p)
  crossprod(a) + diag(p)
}

# The value of `run()` on every kernel path and thread count; all must agree.
on_every_path <- function(run, what) {
  results <- list()
  for (path in c("best", "avx2", "portable", "scalar")) {
    if (path == "best") Sys.unsetenv("QUODREL_KERNEL")
    else Sys.setenv(QUODREL_KERNEL = path)
    for (threads in 1:2) {
      results[[length(results) + 1L]] <- run(threads)
      calls <<- calls + 1L
    }
  }
  Sys.unsetenv("QUODREL_KERNEL")
  for (r in results[-1]) {
    if (!identical(r, results[[1]])) stop("paths or threads differ: ", what)
  }
  results[[1]]
}

# Calls that must fail with an R error (and must not crash or leak).
expect_failure <- function(expr, what) {
  failed <- tryCatch({ force(expr); FALSE }, error = function(e) TRUE)
  calls <<- calls + 1L
  if (!failed) stop("no error: ", what)
}

pair_rows <- function(n_first, n_second, m) {
  if (n_first == 0L || n_second == 0L) return(matrix(0, 0, 2))
  cbind(rep_len(seq_len(n_first), m), rev(rep_len(seq_len(n_second), m)) - 0.5)
}

check_shapes <- function(p) {
  s <- weights(p)
  for (nx in c(0L, 1L, 2L, 37L)) for (ny in c(0L, 1L, 37L, 140L)) {
    x <- shape_data(nx, p, nx + p)
    y <- shape_data(ny, p, ny + 2 * p)
    what <- sprintf("p = %d, nrow(x) = %d, nrow(y) = %d", p, nx, ny)
    ks <- if (nx == 0L) c(0L, 1L, 5L) else unique(c(0L, min(1L, ny), ny))
    if (ny == 140L && nx > 0L) ks <- c(ks, 130L)  # beyond the sorted sets
    for (k in ks) {
      on_every_path(function(t) knn(x, y, s, k, t), paste(what, "k =", k))
    }
    pairs <- pair_rows(nx, ny, 50L)
    across <- on_every_path(function(t) across_pairs(x, y, pairs, s, t), what)
    if (ny == nx) {
      within <- on_every_path(function(t) within_pairs(x, pairs, s, t), what)
      if (!identical(within, across_pairs(x, x, pairs, s, 2L)))
        stop("maha_dist_b and _c differ: ", what)
    }
    if (nx > 0L) {
      expect_failure(knn(x, y, s, ny + 1L, 2L), paste(what, "k too large"))
      expect_failure(across_pairs(x, y, cbind(nx + 1, 1), s, 2L),
                     paste(what, "pair out of range"))
      expect_failure(within_pairs(x, cbind(1, NaN), s, 2L), paste(what, "NaN pair"))
    }
  }
}

check_error_paths <- function() {
  x <- shape_data(6, 3, 1)
  s <- weights(3)
  bad_weights <- list(-diag(3), diag(c(1, 0, 1)), matrix(1, 3, 2),
                      matrix(NaN, 3, 3), diag(2), matrix(0, 0, 0))
  for (w in bad_weights) {
    # (a NaN matrix also fails the symmetry test: its warning is not wanted)
    invisible(capture.output(type = "message", {
      expect_failure(knn(x, x, w, 2L, 2L), "knn weights")
      expect_failure(within_pairs(x, cbind(1, 2), w, 2L), "within weights")
      expect_failure(across_pairs(x, x, matrix(0, 0, 2), w, 2L), "across weights")
    }))
  }
  expect_failure(knn(x, x, s, -1L, 2L), "negative k")
  expect_failure(knn(x, x, s, c(1L, 2L), 2L), "k of length 2")
  expect_failure(within_pairs(x, matrix(1, 2, 1), s, 2L), "one-column pairs")
  expect_failure(within_pairs(x, cbind(0, 1), s, NULL), "n_threads NULL")
  expect_failure(within_pairs(1:3, cbind(1, 1), s, 2L), "not a matrix")
  expect_failure(across_pairs(x, matrix("a"), cbind(1, 1), s, 2L), "character")
  # the exported functions' own checks
  expect_failure(maha_dist(x, k = 7), "k above nrow(y)")
  expect_failure(maha_dist(x[1, , drop = FALSE], k = 1), "default sigma_inv")
  expect_failure(maha_dist_b(x, cbind(1, 7), s), "pair out of range")
  expect_failure(maha_dist_c(x, x, cbind(1, 2), s, n_threads = 0), "n_threads")
  expect_failure(maha_dist_c(x, x, cbind(1, 2), -s), "not positive definite")
  # An asymmetric sigma_inv: the routines warn and use the upper triangle.
  upper <- s
  upper[lower.tri(upper)] <- 0
  invisible(capture.output(type = "message",
    routine_value <- within_pairs(x, cbind(1:6, 6:1), upper, 2L)))
  if (!identical(routine_value, within_pairs(x, cbind(1:6, 6:1), s, 2L)))
    stop("the upper triangle alone gives another result")
}

# No columns: every distance is 0 and no method builds a tree; one built
# all the same (the internal routine) reads no value and searches as the
# scan does.
check_no_columns <- function() {
  x <- matrix(numeric(0), 100, 0)
  auto <- on_every_path(function(t) maha_dist(x, k = 100, n_threads = t), "p = 0, auto")
  tree <- on_every_path(function(t) maha_dist(x, k = 100, n_threads = t, method = "tree"),
                        "p = 0, tree")
  if (!identical(auto, tree) || any(auto$distances != 0)) stop("p = 0: methods differ")
  y <- matrix(numeric(0), 30, 0)
  radius <- on_every_path(function(t) maha_radius(y, radius = 0, method = "tree", n_threads = t),
                          "p = 0, radius")
  if (nrow(radius) != 900L) stop("p = 0: the radius search misses rows")
  for (ny in c(1L, 30L, 3000L)) {
    y <- matrix(numeric(0), ny, 0)
    index <- .Call(routine("reference_index"), y, c(0, ny), 2L)
    on_every_path(function(t) {
      .Call(routine("nearest_whitened"), y, y, c(0, ny, 0, ny), 5L, 1L,
            integer(0), Inf, index, t)
    }, paste("p = 0, a tree of", ny, "rows"))
  }
}

# Shards: no query rows with the largest k, a k above a shard's rows.
check_shards <- function() {
  y <- shape_data(20, 2, 3)
  k <- .Machine$integer.max
  old <- options(Quodrel.shard_rows = 1)
  on.exit(options(old))
  for (shards in c(1L, 3L)) {
    none <- maha_dist(matrix(0, 0, 2), y, diag(2), k = k, shards = shards)
    if (!identical(dim(none$positions), c(0L, k))) stop("no query rows: wrong shape")
  }
  x <- shape_data(5, 2, 4)
  one <- maha_dist(x, y, diag(2), k = 20, ties = "all")
  if (!identical(one, maha_dist(x, y, diag(2), k = 20, ties = "all", shards = 7)))
    stop("shards with k above their rows differ")
}

for (p in c(0L, 1L, 2L, 3L, 5L, 7L, 31L)) check_shapes(p)
check_no_columns()
check_shards()
check_error_paths()
cat(sprintf("odd shapes: %d calls, all results agree\n", calls))
