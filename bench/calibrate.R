# Calibration of the cost model that maha_dist(method = "auto") uses to
# choose between the exhaustive scan and the kd-tree (R/tree.R). From the
# repository root, with Quodrel installed (bench/run.R installs it into
# bench/results/lib):
#
#   Rscript bench/calibrate.R
#
# On one thread, for Gaussian and tie-heavy (small integer) data over a
# grid of p, n_y and k, it times both searches of the same query rows and
# counts what the tree search does (rows measured, nodes entered, rows
# offered to the candidate sets), then fits the nanoseconds per unit of
# each by least squares:
#
#   brute, per query row: n_y * (b_row + b_col * p) + admissions * b_admit(k)
#   tree,  per query row: rows * (t_row + t_col * p) + nodes * (t_node +
#                         t_node_col * box columns) + offers * b_admit(k)
#
# where admissions = k (1 + log(n_y / k)), the expected admissions of a scan
# in random order, and b_admit(k) = a + a_k * min(k, 128) (a sorted set moves
# half its entries at an admission; a large set does not). It prints the
# coefficients and writes bench/results/calibration.csv. QUODREL_BENCH_QUICK=1
# makes a small run.

script_path <- function() {
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(sub("^--file=", "", arg[1]))
}
bench_dir <- dirname(script_path())
results_dir <- file.path(bench_dir, "results")
dir.create(results_dir, showWarnings = FALSE)
lib_dir <- file.path(results_dir, "lib")
if (dir.exists(lib_dir)) .libPaths(c(lib_dir, .libPaths()))
extra <- Sys.getenv("QUODREL_LIB"); if (nzchar(extra)) .libPaths(c(extra, .libPaths()))
suppressPackageStartupMessages(library(Quodrel))

quick <- nzchar(Sys.getenv("QUODREL_BENCH_QUICK"))
elapsed <- function(expr) unname(system.time(expr)[["elapsed"]])
best_of <- function(f, times = 3L) min(vapply(seq_len(times), function(i) elapsed(f()), 0))

search <- function(x, y, k, index) {
  Quodrel:::nearest_rows(x, y, k, 0L, 1L, seq_len(nrow(x)), integer(0), Inf, index)
}

measure <- function(kind, p, n_y, k) {
  set.seed(p * 1000 + n_y %% 997 + k)
  draw <- function(n) {
    if (kind == "ties") matrix(as.double(sample(0:3, n * p, TRUE)), n, p)
    else matrix(rnorm(n * p), n, p)
  }
  y <- draw(n_y)
  index <- Quodrel:::build_index(y, 1L)
  # about 0.15 s of the exhaustive scan, at least 200 query rows
  n_x <- max(200L, min(20000L, as.integer(0.15 / (n_y * (0.3e-9 + 0.06e-9 * p)))))
  x <- draw(n_x)
  work <- .Call(Quodrel:::`_Quodrel_tree_work`, x, y, k, 0L, Inf, index, 1L) / n_x
  brute <- best_of(function() search(x, y, k, NULL)) / n_x
  tree <- best_of(function() search(x, y, k, index)) / n_x
  data.frame(kind = kind, p = p, n_y = n_y, k = k, n_x = n_x,
             brute_ns = brute * 1e9, tree_ns = tree * 1e9,
             rows = work[["rows"]], nodes = work[["nodes"]],
             offers = work[["offers"]])
}

grid <- if (quick) {
  expand.grid(kind = "gauss", p = c(2, 5, 8), n_y = 2e4, k = c(1, 10, 100),
              stringsAsFactors = FALSE)
} else {
  rbind(expand.grid(kind = "gauss", p = c(1, 2, 3, 4, 5, 6, 8, 10, 12, 16),
                    n_y = c(2e4, 2e5), k = c(1, 10, 100, 300),
                    stringsAsFactors = FALSE),
        expand.grid(kind = "ties", p = c(2, 3, 5, 8), n_y = c(2e4, 2e5),
                    k = c(1, 10, 100), stringsAsFactors = FALSE))
}
rows <- list()
for (i in seq_len(nrow(grid))) {
  g <- grid[i, ]
  rows[[i]] <- measure(g$kind, g$p, g$n_y, g$k)
  message(sprintf("%s p %d n_y %g k %d: brute %.0f ns, tree %.0f ns per query",
                  g$kind, g$p, g$n_y, g$k, rows[[i]]$brute_ns, rows[[i]]$tree_ns))
}
cal <- do.call(rbind, rows)
write.csv(cal, file.path(results_dir, "calibration.csv"), row.names = FALSE)

kk <- pmin(cal$k, 128)
admissions <- cal$k * (1 + log(cal$n_y / cal$k))
width <- (cal$p + 3) %/% 4 * 4
# One fit for both searches, sharing the cost of an admission.
both <- data.frame(
  ns = c(cal$brute_ns, cal$tree_ns),
  b_row = c(cal$n_y, 0 * cal$n_y), b_col = c(cal$n_y * cal$p, 0 * cal$n_y),
  t_row = c(0 * cal$n_y, cal$rows), t_col = c(0 * cal$n_y, cal$rows * cal$p),
  t_node = c(0 * cal$n_y, cal$nodes), t_node_col = c(0 * cal$n_y, cal$nodes * width),
  a = c(admissions, cal$offers), a_k = c(admissions * kk, cal$offers * kk))
# relative errors matter: weigh each measurement by 1 / its time
fit <- lm(ns ~ 0 + ., data = both, weights = 1 / both$ns^2)
print(round(coef(fit), 4))
predicted <- predict(fit, both)
n <- nrow(cal)
cal$brute_fit <- predicted[seq_len(n)]
cal$tree_fit <- predicted[n + seq_len(n)]
cal$tree_over_brute <- cal$tree_ns / cal$brute_ns
cal$fit_over <- cal$tree_fit / cal$brute_fit
options(width = 200)
print(format(cal, digits = 3), row.names = FALSE)
