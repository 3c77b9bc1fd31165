# The choice between the exhaustive scan and the kd-tree of the reference
# rows. Both give the same result, bit for bit; only the time differs.

# What the search of y visits its rows with: NULL for the exhaustive scan,
# or the kd-tree (a list of plain vectors, made once and read by every
# native search of y). `method`: "brute", "tree" or "auto" (the cheaper of
# the two by tree_pays()); x, ties and max_dist are those of the search.
reference_index <- function(y, k, method, x, ties, max_dist, n_threads) {
  if (method == "brute" || k == 0L || nrow(x) == 0L || nrow(y) == 0L)
    return(NULL)
  if (method == "auto" && !tree_may_pay(nrow(x), nrow(y), ncol(y), k))
    return(NULL)
  index <- build_index(y, n_threads)
  if (method == "auto" &&
      !tree_pays(index, x, y, k, ties, max_dist, n_threads)) return(NULL)
  index
}

build_index <- function(y, n_threads) {
  .Call(`_Quodrel_reference_index`, y, c(0, nrow(y)), n_threads)
}

tree_may_pay <- function(n_x, n_y, p, k) TRUE

tree_pays <- function(index, x, y, k, ties, max_dist, n_threads) TRUE
