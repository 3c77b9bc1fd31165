# A reference set searched again and again, and full distance matrices
# (sourced by bench/run.R; Rscript bench/run.R --index runs only this):
#
#   1. many small searches (10 query rows, k = 5) of 1e6 reference rows at
#      p = 5, through an index made once by maha_index() and with the
#      matrix, which prepares the rows again on every call; the matrix
#      calls are fewer (each takes a tenth of a second and more) and their
#      time is scaled to the same number of calls;
#   2. one large search (1e5 query rows) of the same rows, with the matrix
#      and with an index built for it (the build counted);
#   3. maha_matrix() at 4000 x 40000, p = 5, against a plain fill of a
#      matrix of the same size on all cores (the native routine that makes
#      the block loop's zero matrices), and at 1000 x 10000 against
#      MatchIt::mahalanobis_dist() on the same weights (see matchit_matrix),
#      with the peak memory of R's heap during each call beside the size of
#      the result; and the "dist" object of 4000 rows.
# Every row says whether the results agree (bit for bit for Quodrel's own
# paths).

index_data <- function(n_y, n_x, p) {
  set.seed(4000 + p)
  a <- mixing_matrix(p)
  y <- correlated_rows(n_y, p, a)
  list(x = correlated_rows(n_x, p, a), y = y, sigma_inv = solve(cov(y)))
}

# Seconds of the call, and the most memory R's heap held during it beyond
# what it held before (gc's "max used", in bytes).
time_and_peak <- function(f) {
  gc(reset = TRUE)
  before <- sum(gc()[, 2]) * 2^20
  seconds <- elapsed(value <- f())
  peak <- sum(gc()[, 6]) * 2^20
  list(seconds = seconds, peak = peak - before, value = value)
}

bench_repeated <- function(cores, calls = 1000L, matrix_calls = 30L) {
  d <- index_data(1e6, 10L * calls, 5L)
  build <- elapsed(index <- maha_index(d$y, d$sigma_inv, n_threads = cores))
  queries <- lapply(seq_len(calls), function(i) d$x[(i - 1) * 10 + 1:10, , drop = FALSE])
  with_index <- elapsed(got <- lapply(queries, function(q) {
    maha_dist(q, index, k = 5, n_threads = cores)
  }))
  with_matrix <- elapsed(want <- lapply(queries[seq_len(matrix_calls)], function(q) {
    maha_dist(q, d$y, d$sigma_inv, k = 5, n_threads = cores)
  })) * calls / matrix_calls
  default <- elapsed(lapply(queries[1:5], function(q) {
    maha_dist(q, d$y, k = 5, n_threads = cores)
  })) * calls / 5
  data.frame(case = c(sprintf("%d calls, 10 x 1e6, p = 5, k = 5", calls),
                      "  the same, sigma_inv estimated by each matrix call"),
             index_s = c(with_index, with_index), build_s = c(build, build),
             matrix_s = c(with_matrix, default),
             speedup = c(with_matrix, default) / with_index,
             identical = identical(got[seq_len(matrix_calls)], want))
}

bench_large_call <- function(cores) {
  d <- index_data(1e6, 1e5, 5L)
  with_matrix <- time_best(function() maha_dist(d$x, d$y, d$sigma_inv, k = 5, n_threads = cores),
                           repeats = 2L)
  with_index <- time_best(function() {
    maha_dist(d$x, maha_index(d$y, d$sigma_inv, n_threads = cores), k = 5,
              n_threads = cores)
  }, repeats = 2L)
  data.frame(case = "one call, 1e5 x 1e6, p = 5, k = 5 (index built in the call)",
             index_s = with_index$seconds, build_s = NA,
             matrix_s = with_matrix$seconds,
             speedup = with_matrix$seconds / with_index$seconds,
             identical = identical(with_index$value, with_matrix$value))
}

# MatchIt computes the distances of all rows of both groups (a dist object,
# then a full square matrix) and keeps the block it was asked for: at
# 4000 x 40000 that is 23 GB, so it is compared at 1000 x 10000.
matchit_matrix <- function(x, y, sigma_inv) {
  data <- data.frame(treat = rep(1:0, c(nrow(x), nrow(y))), rbind(x, y))
  formula <- stats::as.formula(paste("treat ~", paste(names(data)[-1], collapse = " + ")))
  var <- solve(sigma_inv)
  MatchIt::mahalanobis_dist(formula, data, var = (var + t(var)) / 2)
}

bench_matrix <- function(cores) {
  d <- index_data(40000, 4000, 5L)
  fill <- getFromNamespace("_Quodrel_zero_matrix", "Quodrel")
  quodrel <- time_and_peak(function() maha_matrix(d$x, d$y, d$sigma_inv, n_threads = cores))
  zeros <- time_and_peak(function() .Call(fill, 4000L, 40000L, cores))
  small <- list(x = d$x[1:1000, ], y = d$y[1:10000, ])
  quodrel_small <- time_and_peak(function() {
    maha_matrix(small$x, small$y, d$sigma_inv, n_threads = cores)
  })
  matchit <- time_and_peak(function() matchit_matrix(small$x, small$y, d$sigma_inv))
  agree <- isTRUE(all.equal(unname(matchit$value)^2, unname(quodrel_small$value),
                            tolerance = 1e-10))
  within <- time_and_peak(function() maha_matrix(d$x, sigma_inv = d$sigma_inv,
                                                 n_threads = cores))
  pairs <- which(lower.tri(matrix(0, 4000, 4000)), arr.ind = TRUE)
  exact <- identical(as.vector(quodrel_small$value),
                     as.vector(maha_dist_c(small$x, small$y,
                                           as.matrix(expand.grid(1:1000, 1:10000)),
                                           d$sigma_inv))) &&
           identical(as.vector(within$value), as.vector(maha_dist_b(d$x, pairs, d$sigma_inv)))
  mb <- function(entries) 8 * entries / 2^20
  data.frame(case = c("maha_matrix 4000 x 40000, p = 5",
                      "  plain fill of the same size, all cores",
                      "maha_matrix 1000 x 10000, p = 5",
                      "  MatchIt::mahalanobis_dist, 1000 x 10000",
                      "maha_matrix of 4000 rows (dist object)"),
             seconds = c(quodrel$seconds, zeros$seconds, quodrel_small$seconds,
                         matchit$seconds, within$seconds),
             over_quodrel = c(1, zeros$seconds / quodrel$seconds, 1,
                              matchit$seconds / quodrel_small$seconds, NA),
             peak_mb = c(quodrel$peak, zeros$peak, quodrel_small$peak, matchit$peak,
                         within$peak) / 2^20,
             result_mb = c(mb(1.6e8), mb(1.6e8), mb(1e7), mb(1e7), mb(4000 * 3999 / 2)),
             agrees = c(NA, NA, exact, agree, exact))
}

print_index_tables <- function(searches, matrices) {
  cat(paste0("\nA reference set searched again and again: seconds with an index",
             " made once by maha_index() (index_s;\nits build, build_s, not",
             " included) and with the matrix (matrix_s, scaled from fewer calls);",
             " speedup = matrix_s / index_s.\nidentical: the results agree bit",
             " for bit.\n\n"))
  print(rounded(searches), row.names = FALSE)
  cat(paste0("\nFull distance matrices: seconds, over_quodrel (a row's seconds",
             " over maha_matrix's), the peak of R's heap\nduring the call and",
             " the size of the result (MB). agrees: bit for bit with",
             " maha_dist_c / maha_dist_b for Quodrel,\nequal up to rounding",
             " (squared) for MatchIt.\n\n"))
  print(rounded(matrices), row.names = FALSE)
}

index_only <- function() {
  options(width = 200)
  if (!have("MatchIt")) stop("bench/index.R compares with MatchIt (Debian: r-cran-matchit); install it first")
  install_quodrel()
  load_quodrel()
  cores <- parallel::detectCores()
  searches <- rbind(bench_repeated(cores), bench_large_call(cores))
  matrices <- bench_matrix(cores)
  write.csv(searches, file.path(results_dir, "index.csv"), row.names = FALSE)
  write.csv(matrices, file.path(results_dir, "matrix.csv"), row.names = FALSE)
  cat("\nQuodrel on", cpu_model(), "-", cores, "cores\n")
  print_index_tables(searches, matrices)
}
