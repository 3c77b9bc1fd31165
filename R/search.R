# The road of every search: the data are whitened once, on this machine,
# and the search then reads the whitened rows where they lie.

# x and y (as prepared by query_and_reference) whitened with the Cholesky
# factor of sigma_inv; y is whitened only when it is not x itself.
whiten_data <- function(data, n_threads) {
  with_weight_check({
    x <- .Call(`_Quodrel_whitened`, data$x, data$sigma_inv, n_threads)
    y <- if (identical(data$x, data$y)) x
         else .Call(`_Quodrel_whitened`, data$y, data$sigma_inv, n_threads)
  })
  list(x = x, y = y)
}

# The nearest rows of whitened y for query rows `rows` (consecutive) of
# whitened x. `excluded`: empty, or for each row of x the row of y (counted
# from 1, 0 for none) that it may not see; rows farther than `max_dist` are
# absent.
nearest_rows <- function(x, y, k, ties, n_threads, rows = seq_len(nrow(x)),
                         excluded = integer(0), max_dist = Inf) {
  range <- c(rows[1L] - 1, length(rows), 0, nrow(y))
  if (length(rows) == 0L) range[1L] <- 0
  .Call(`_Quodrel_nearest_whitened`, x, y, range, k, ties, excluded,
        max_dist, n_threads)
}
