# Greedy matching without replacement (sourced by bench/run.R; Rscript
# bench/run.R --match runs only this, or Rscript bench/match.R with Quodrel
# installed in the library path).
#
# 1. maha_match(ratio = 1) on all cores against maha_dist(k = 1, ties =
#    "all") on the same data: p = 4 with 1e5 treated and 2e5 controls, p = 20
#    with 2e4 treated and 1e5 controls (target: at most 3 times the search);
# 2. maha_match on one thread against MatchIt's nearest-neighbour
#    Mahalanobis matching at 3e4 units (1e4 treated), p = 6 (target: 50
#    times as fast), with whether the matches agree;
# 3. 1e6 units (3e5 treated, 7e5 controls) at p = 3 on all cores, against
#    MatchIt's time extrapolated by n_treated * n_controls from its runs at
#    1e4 and 3e4 units (MatchIt is not run for minutes).
# QUODREL_BENCH_MATCH (a factor on the row counts, default 1) makes a quick
# run smaller.

# Treated rows a little off the controls, as treated units are in a study.
match_data <- function(n_treated, n_controls, p, seed) {
  set.seed(seed)
  list(treated = matrix(rnorm(n_treated * p, mean = 0.3), ncol = p),
       controls = matrix(rnorm(n_controls * p), ncol = p))
}

seconds_of <- function(f, repeats = 3L) {
  times <- vapply(seq_len(repeats), function(i) {
    unname(system.time(f())[["elapsed"]])
  }, 0)
  stats::median(times)
}

match_vs_search <- function(n_treated, n_controls, p, cores) {
  d <- match_data(n_treated, n_controls, p, 4000 + p)
  s <- maha_sigma_inv(rbind(d$treated, d$controls),
                      rep(1:2, c(n_treated, n_controls)), "pooled")
  search <- seconds_of(function() {
    maha_dist(d$treated, d$controls, s, k = 1, ties = "all", n_threads = cores)
  })
  matching <- seconds_of(function() {
    maha_match(d$treated, d$controls, s, n_threads = cores)
  })
  data.frame(what = sprintf("match vs search, p = %d, %g x %g, %d threads",
                            p, n_treated, n_controls, cores),
             quodrel_s = matching, peer_s = search, ratio = matching / search,
             target = "<= 3", same = NA)
}

matchit_seconds <- function(d) {
  units <- as.data.frame(rbind(d$treated, d$controls))
  units$treat <- rep(c(1, 0), c(nrow(d$treated), nrow(d$controls)))
  fit <- NULL
  seconds <- unname(system.time(fit <- MatchIt::matchit(
    treat ~ ., data = units, method = "nearest", distance = "mahalanobis"))[["elapsed"]])
  m <- fit$match.matrix
  controls <- match(m[, 1], rownames(units)) - nrow(d$treated)
  list(seconds = seconds, control = controls)
}

match_vs_matchit <- function(n_units, p) {
  n_treated <- n_units / 3
  d <- match_data(n_treated, n_units - n_treated, p, 5000 + p)
  theirs <- matchit_seconds(d)
  mine <- NULL
  ours <- seconds_of(function() mine <<- maha_match(d$treated, d$controls, n_threads = 1))
  same <- identical(mine$control, theirs$control[!is.na(theirs$control)])
  data.frame(what = sprintf("maha_match vs MatchIt, p = %d, %g units, 1 thread", p, n_units),
             quodrel_s = ours, peer_s = theirs$seconds, ratio = theirs$seconds / ours,
             target = ">= 50", same = same)
}

match_million <- function(p, cores, scale) {
  n_treated <- 3e5 * scale
  n_controls <- 7e5 * scale
  d <- match_data(n_treated, n_controls, p, 6000)
  ours <- seconds_of(function() maha_match(d$treated, d$controls, n_threads = cores), 1L)
  # MatchIt's time grows as n_treated * n_controls: seconds a pair, from two
  # smaller runs (the larger one taken)
  small <- lapply(c(1e4, 3e4) * 1, function(n) {
    s <- matchit_seconds(match_data(n * 0.3, n * 0.7, p, 6001))$seconds
    s / (n * 0.3 * n * 0.7)
  })
  per_pair <- small[[2]]
  theirs <- per_pair * n_treated * n_controls
  data.frame(what = sprintf("1e6 units (%g x %g), p = %d, %d threads; MatchIt extrapolated",
                            n_treated, n_controls, p, cores),
             quodrel_s = ours, peer_s = theirs, ratio = theirs / ours,
             target = "seconds", same = NA)
}

bench_match <- function(cores, scale = 1) {
  rbind(match_vs_search(1e5 * scale, 2e5 * scale, 4L, cores),
        match_vs_search(2e4 * scale, 1e5 * scale, 20L, cores),
        if (requireNamespace("MatchIt", quietly = TRUE)) match_vs_matchit(3e4 * scale, 6L),
        if (requireNamespace("MatchIt", quietly = TRUE)) match_million(3L, cores, scale))
}

print_match <- function(table) {
  table$quodrel_s <- signif(table$quodrel_s, 3)
  table$peer_s <- signif(table$peer_s, 3)
  table$ratio <- signif(table$ratio, 3)
  print(table, row.names = FALSE, right = FALSE)
}

main_match <- function() {
  options(width = 200)
  cores <- parallel::detectCores()
  scale <- suppressWarnings(as.numeric(Sys.getenv("QUODREL_BENCH_MATCH", "1")))
  if (is.na(scale) || scale <= 0) scale <- 1
  table <- bench_match(cores, scale)
  cat("\nmaha_match: seconds (median of 3; the 1e6 run once); peer = maha_dist(k = 1, ties = \"all\") or MatchIt\n")
  print_match(table)
  invisible(table)
}

if (sys.nframe() == 0L) {
  library(Quodrel)
  main_match()
}
