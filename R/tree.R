# The choice between the exhaustive scan and the kd-tree of the reference
# rows. Both give the same result, bit for bit; only the time differs.

# What the search of y visits its rows with: NULL for the exhaustive scan,
# or the kd-tree (a list of plain vectors, made once and read by every
# native search of y). `method`: "brute", "tree" or "auto", which builds
# the tree only when it may pay and keeps it only when a trial search of a
# sample of the query rows says it does (the rows of an index may carry a
# tree already: kept_tree); x, ties and max_dist are those of
# the search. The tree carries what a query row of the trial cost by the
# model, in ns of one thread (attribute "row_ns"), which sizes the first
# block of the search (search_sizer). "tree" runs the trial only when it is
# a small part of the search (trial_sizes_blocks).
reference_index <- function(y, k, method, x, ties, max_dist, n_threads) {
  if (method == "brute" || k == 0L || no_tree_needed(x, y)) return(NULL)
  index <- kept_tree(y)
  if (is.null(index)) {
    if (method == "auto" && !tree_may_pay(nrow(x), nrow(y), ncol(y),
                                          brute_ns(nrow(y), ncol(y), k)))
      return(NULL)
    index <- build_index(y, n_threads)
  }
  if (method == "auto" || trial_sizes_blocks(nrow(x))) {
    row_ns <- trial_row_ns(index, x, y, k, ties, max_dist, n_threads)
    if (method == "auto" &&
        !(row_ns * tree_thread_weight(n_threads) < brute_ns(nrow(y), ncol(y), k)))
      return(NULL)
    attr(index, "row_ns") <- row_ns
  }
  index
}

# No rows to search, or no columns (every distance is then 0): the scan
# takes no time, and a tree would have nothing to split on.
no_tree_needed <- function(x, y) {
  nrow(x) == 0L || nrow(y) == 0L || ncol(y) == 0L
}

# Work of one query row of a tree search, in the units of search_row_work
# (R/blocks.R: 1e10 a second on one core), from the typical cost of a tree
# search at low dimension, about 250 p^2 + 100 k ns: blocks of query rows
# sized for the exhaustive scan would be a hundred times too small, and
# each block costs a native call and a team of threads.
tree_row_work <- function(p, k) 10 * (250 * as.double(p)^2 + 100 * k)

# The tree that the whitened rows of a maha_index carry (checked when the
# index was taken), NULL for other rows: rows taken out of them (a stratum,
# a shard) lose it, as they should.
kept_tree <- function(y) attr(y, "quodrel_tree", exact = TRUE)

build_index <- function(y, n_threads) {
  .Call(`_Quodrel_reference_index`, y, c(0, nrow(y)), n_threads)
}

# The cost model, in nanoseconds of one thread, fitted by bench/calibrate.R
# to 112 pairs of timings on an AMD EPYC (Zen 5, AVX2 path): Gaussian data
# with p = 1 to 16 columns, n_y = 2e4 and 2e5 reference rows, k = 1 to 300,
# and small-integer data full of ties. Per query row:
#
#   exhaustive: n_y * (0.080 + 0.079 p) / s + admit(k) * k * (1 + log(n_y / k))
#   tree:       0.200 p * rows + (20.9 + 27.1 big) * nodes + admit(k) * offers
#
# where s is 1 on the AVX2 loop and scan_speedup() on the AVX-512 one (a fit
# on that loop gave n_y * (0.032 + 0.037 p), 1.6 to 1.9 times less at
# p = 8 to 16), and rows, nodes and offers are what a trial search of the tree does per
# query row (reference rows measured, nodes entered, rows offered to the
# candidate set), big is 1 when the rows' values take more than 2 MiB (the
# nodes then come from beyond the core's own cache), and admit(k), the cost
# of offering a row to a candidate set, is 4.17 + 0.077 k up to k = 128 and
# 24.5 above. k (1 + log(n_y / k)) is the expected number of admissions of
# a scan in random order; on data with many ties the scan admits far more,
# so the model then favours the scan, which is the safe side. Writing the
# k results (69 ns per neighbour) costs both the same and is left out. On
# the calibration data the model picks the faster search in every case
# where they differ by more than 11%; at p = 8 and 10 (2e4 query rows, 2e5
# reference rows, k = 10 and 100) it picks the faster one each time.
search_costs <- list(brute_row = 0.080, brute_col = 0.079, tree_col = 0.200,
              node = 20.9, node_far = 27.1, cached_bytes = 2^21,
              admit = 4.17, admit_k = 0.077, admit_large = 24.5,
              sorted_k = 128, build_row = 60, build_col = 10)

admission_ns <- function(k) {
  if (k <= search_costs$sorted_k) search_costs$admit + search_costs$admit_k * k else search_costs$admit_large
}

brute_ns <- function(n_y, p, k) {
  n_y * (search_costs$brute_row + search_costs$brute_col * p) / scan_speedup() +
    admission_ns(k) * k * (1 + log(n_y / min(k, n_y)))
}

# Building the tree costs about n_y * (60 + 10 p) ns. It is not worth
# trying when that is a quarter of the exhaustive search or more (`brute`
# ns a query row): the tree could then save little, and a build that the
# trial rejects would be lost.
tree_may_pay <- function(n_x, n_y, p, brute) {
  build <- n_y * (search_costs$build_row + search_costs$build_col * p)
  build < n_x * brute / 4
}

# Query rows of the trial: evenly spread over x, 1/64 of them but at least
# 16 and at most 64 (all of them when fewer).
trial_rows <- function(n_x) {
  m <- min(n_x, max(16, min(64, ceiling(n_x / 64))))
  unique(round(seq(1, n_x, length.out = m)))
}

# What a query row of the tree search of x costs by the model, in ns of one
# thread, from a trial search of a sample of them (trial_rows).
trial_row_ns <- function(index, x, y, k, ties, max_dist, n_threads) {
  rows <- trial_rows(nrow(x))
  work <- .Call(`_Quodrel_tree_work`, x[rows, , drop = FALSE], y, k, ties,
                max_dist, index, n_threads) / length(rows)
  tree_visit_ns(work, ncol(y), nrow(y)) + admission_ns(k) * work[["offers"]]
}

# Whether a search of n_x query rows by method "tree" runs the trial, to size
# its first block: when the trial's rows are at most 1/64 of them.
trial_sizes_blocks <- function(n_x) n_x >= 64 * 16

# The model's cost of a tree search's visit, from its work per query row:
# the rows measured and the nodes entered.
tree_visit_ns <- function(work, p, n_y) {
  far <- n_y * p * 8 > search_costs$cached_bytes
  search_costs$tree_col * p * work[["rows"]] +
    (search_costs$node + search_costs$node_far * far) * work[["nodes"]]
}

# The same choice for the search of every row within `radius`: both paths
# find the same rows, so the model compares what they measure. The radius
# scan has no AVX-512 loop (scan_speedup does not apply), and both run
# their search twice, once to count and once to list.
radius_index <- function(y, radius, method, x, n_threads) {
  if (method == "brute" || no_tree_needed(x, y)) return(NULL)
  p <- ncol(y)
  brute <- nrow(y) * (search_costs$brute_row + search_costs$brute_col * p)
  index <- kept_tree(y)
  if (is.null(index)) {
    if (method == "auto" && !tree_may_pay(nrow(x), nrow(y), p, 2 * brute))
      return(NULL)
    index <- build_index(y, n_threads)
  }
  if (method == "auto") {
    rows <- trial_rows(nrow(x))
    work <- .Call(`_Quodrel_radius_tree_work`, x[rows, , drop = FALSE], y,
                  radius, index, n_threads) / length(rows)
    tree <- tree_visit_ns(work, p, nrow(y))
    if (!(tree * tree_thread_weight(n_threads) < brute)) return(NULL)
  }
  index
}

# The tree search gains a little less from more threads than the scan: on
# 15 threads of an AMD EPYC (Zen 5) its searches ran 9 to 12 times as fast
# as on one, where the scan ran 11 to 12 times (bench/run.R, the all-core
# table; the build of the tree, before the trial, is not part of this), so
# its cost is weighed up by 1% for every thread beyond the first.
tree_thread_weight <- function(n_threads) {
  1 + 0.01 * (max(1, as.double(n_threads)) - 1)
}

# The most one query row of a search can cost, in ns of one thread, whatever
# the data: every reference row measured (at the tree's cost, the higher)
# and offered to the candidate set, every node of a tree (of leaves of 24
# rows or more) entered from beyond the cache, and k results written. Data
# full of ties come near it: every row at the distance of the k-th offers
# itself. The first block of a scan is sized by it, and that of a tree
# search without a trial.
search_worst_ns <- function(n_y, p, k) {
  nodes <- 2 * as.double(n_y) / 24
  as.double(n_y) * (search_costs$tree_col * p + admission_ns(k)) +
    (search_costs$node + search_costs$node_far) * nodes + 69 * as.double(k)
}
