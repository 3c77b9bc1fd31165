# The road of every search: the data are whitened once, on this machine,
# and the search then reads the whitened rows where they lie.

# x and y (as prepared by query_and_reference) shifted by the reference
# shift of y and whitened with the Cholesky factor of sigma_inv; y is
# whitened only when it is not x itself. `shift` goes with the result: rows
# measured against these later must be whitened with it.
whiten_data <- function(data, n_threads) {
  shift <- reference_shift(data$y, n_threads)
  with_weight_check({
    x <- whiten_rows(data$x, data$sigma_inv, shift, n_threads)
    y <- if (identical(data$x, data$y)) x
         else whiten_rows(data$y, data$sigma_inv, shift, n_threads)
  })
  list(x = x, y = y, shift = shift)
}

# The rows of m less `shift` (one number per column), whitened with the
# Cholesky factor of sigma_inv, as every operation whitens its data.
whiten_rows <- function(m, sigma_inv, shift, n_threads) {
  .Call(`_Quodrel_whitened`, m, sigma_inv, as.double(shift), n_threads)
}

# What every row is shifted by before whitening when y holds the reference
# rows: for each column the midpoint of its finite values, or 0 when that is
# within their spread (see ?maha_dist, Details).
reference_shift <- function(y, n_threads = 1L) {
  .Call(`_Quodrel_reference_shift`, y, n_threads)
}

# The nearest rows of whitened y for every row of whitened x: the single
# entry of every nearest-neighbour search. `excluded`: empty, or for each
# row of x the row of y (counted from 1, 0 or NA for none) that it may not
# see; rows farther than `max_dist` are absent; `method` chooses how the
# reference rows are visited. The search runs in blocks of query rows, as
# futures under a future plan, and with `shards` > 1 searches that many
# ranges of the rows of y alone and merges them (R/blocks.R);
# `threads_given`: whether workers of a plan must use n_threads too.
search_nearest <- function(x, y, k, ties, n_threads, excluded = integer(0),
                           max_dist = Inf, method = "brute", shards = 1L,
                           threads_given = FALSE) {
  search_in_units(x, y, k, ties, n_threads, excluded, max_dist, method,
                  shards, threads_given)
}

# One native search of query rows `rows` (consecutive) of whitened x
# against all of whitened y.
nearest_rows <- function(x, y, k, ties, n_threads, rows, excluded, max_dist,
                         index) {
  first <- if (length(rows) > 0L) rows[1L] - 1 else 0
  range <- c(first, length(rows), 0, nrow(y))
  .Call(`_Quodrel_nearest_whitened`, x, y, range, k, ties, excluded,
        max_dist, index, n_threads)
}

# How much faster the exhaustive scan of this process runs than the AVX2
# loop on which the block sizes and the cost model of the search method
# were measured: its AVX-512 loop is 1.4 to 1.8 times as fast on an AMD EPYC
# (Zen 5).
scan_speedup <- function() {
  if (identical(.Call(`_Quodrel_scan_kernel`), "avx512")) 1.6 else 1
}
