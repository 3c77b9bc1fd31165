#' A reference set prepared once for many searches
#'
#' Every search of a reference matrix `y` first prepares it: it estimates
#' the weight matrix (by default), factorises it, whitens the rows of `y`
#' and, at low dimension, builds a kd-tree of them. `maha_index(y)` does all
#' of that once and keeps the result, so that the searches that follow pay
#' only for their query rows: pass the index as `y` to [maha_dist()],
#' [maha_radius()] and [maha_matrix()].
#'
#' An index gives the same result, bit for bit, as the same call with the
#' matrix `y` it was built from (and the same `sigma_inv`), under every
#' option: `k`, `ties`, `exclude_self` (row `i` of `y` is absent for row `i`
#' of `x`, which needs as many rows in `x` as in `y`), strata (`x_group` and
#' `y_group`, given at each call: the index keeps no groups), `max_dist`,
#' `method`, `shards`, blocks and future plans. It fixes `sigma_inv`:
#' passing another one with it is an error (build another index instead).
#' It also keeps the per-column shift of its rows (see [maha_dist()]) and
#' shifts the query rows by it before whitening them, as a search of the
#' matrix does.
#'
#' `method` says whether the index keeps a kd-tree of its rows: `"tree"`
#' always, `"brute"` never, `"auto"` when `y` has 1 to 10 columns, where a
#' tree usually pays. A search with `method = "auto"` (the default of the
#' searches) decides as it does with a matrix, except that a tree the index
#' keeps costs nothing to build: it takes the tree when a trial search of a
#' few query rows says it beats the exhaustive scan. With `method =
#' "tree"` a search uses the index's tree, or builds one as it would for a
#' matrix when the index keeps none. Searches within strata or in shards
#' search parts of `y`, for which they build their own trees as with a
#' matrix; the whitened rows are still reused.
#'
#' An index is plain R data: it can be saved with [saveRDS()], read back
#' with [readRDS()] and sent to the workers of a future plan. Each use
#' checks its structure first (lengths and types, every node of the tree,
#' every bound of its boxes, the layout version of the package that built
#' it), so an index that was altered or damaged stops with an error saying
#' what is wrong, never with a crash. Its values are not checked against
#' the `y` it came from: an index whose values were changed searches the
#' changed values.
#'
#' @param y Reference rows: a numeric matrix, a data frame of numeric
#'   columns or a numeric vector (one column).
#' @param sigma_inv The weight matrix, as for [maha_dist()]; by default
#'   `maha_sigma_inv(y)`.
#' @param method `"auto"`, `"brute"` or `"tree"`: whether the index keeps a
#'   kd-tree of its rows (see Details).
#' @param n_threads Number of threads for building the index; the index
#'   does not depend on it.
#' @return An object of class `"maha_index"`: `dim()` gives its rows and
#'   columns, `print()` describes it.
#' @seealso [maha_dist()], [maha_radius()], [maha_matrix()].
#' @examples
#' # a nearest-neighbour classifier that prepares its training rows once
#' train <- as.matrix(iris[seq(1, 150, 2), 1:4])
#' labels <- iris$Species[seq(1, 150, 2)]
#' index <- maha_index(train)
#' index
#' classify <- function(rows, k = 5) {
#'   nn <- maha_dist(rows, index, k = k)
#'   votes <- matrix(as.character(labels[nn$positions]), nrow(rows))
#'   apply(votes, 1, function(v) names(which.max(table(v))))
#' }
#' test <- as.matrix(iris[seq(2, 150, 2), 1:4])
#' table(predicted = classify(test), actual = iris$Species[seq(2, 150, 2)])
#' # the same bits as with the matrix
#' identical(maha_dist(test, index, k = 5), maha_dist(test, train, k = 5))
#' @export
maha_index <- function(y, sigma_inv = NULL, method = c("auto", "brute", "tree"),
                       n_threads = quodrel_threads()) {
  y <- data_matrix(y, "y")
  sigma_inv <- weights_for(sigma_inv, y, "y")
  method <- search_method(method)
  n_threads <- thread_count(n_threads)
  check_memory("maha_index", 16 * as.double(nrow(y)) * max(ncol(y), 1L),
               sprintf("the whitened %s rows of `y` and their tree",
                       count_text(nrow(y))))
  shift <- reference_shift(y, n_threads)
  rows <- index_whitened(y, sigma_inv, shift, n_threads)
  if (keeps_tree(method, ncol(y), nrow(y))) {
    attr(rows, "quodrel_tree") <- build_index(rows, n_threads)
  }
  structure(list(layout = index_layout, rows = rows, sigma_inv = sigma_inv,
                 shift = shift, method = method, labels = rownames(y)),
            class = "maha_index")
}

# The version of the index's layout: an index of another one is refused.
index_layout <- 1L

keeps_tree <- function(method, p, n) {
  n > 0L && p > 0L && (method == "tree" || (method == "auto" && p <= 10L))
}

# The whitening of every search (R/search.R), the shift of the reference
# rows included, so that an index gives its bits.
index_whitened <- function(m, sigma_inv, shift, n_threads) {
  with_weight_check(whiten_rows(m, sigma_inv, shift, n_threads))
}

#' @export
dim.maha_index <- function(x) dim(x$rows)

#' @export
print.maha_index <- function(x, ...) {
  tree <- !is.null(attr(x$rows, "quodrel_tree"))
  cat(sprintf("<maha_index> %s reference rows, %d columns, method \"%s\" (%s)\n",
              count_text(nrow(x$rows)), ncol(x$rows), x$method,
              if (tree) "keeps a kd-tree" else "no tree"))
  invisible(x)
}

# The query rows and the index `index` (given as argument `arg`) as
# query_and_reference gives them: x checked against it, y the whitened
# rows, sigma_inv its own. Every function that takes an index in place of
# its reference rows takes it here; whiten_data() then whitens only x.
index_reference <- function(x, index, sigma_inv, arg, query = "x") {
  check_index(index, arg)
  if (!is.null(sigma_inv)) {
    stop_arg("`sigma_inv` cannot be given with an index as `%s`: the index fixes its own (build another with maha_index(y, sigma_inv))", arg)
  }
  if (ncol(x) != ncol(index$rows)) {
    stop_arg("`%s` and `%s` must have the same number of columns (%d and %d)",
             query, arg, ncol(x), ncol(index$rows))
  }
  list(x = x, y = index$rows, sigma_inv = index$sigma_inv, index = index)
}

# x whitened as the index's rows were, and the index's rows.
index_whitened_data <- function(data, n_threads) {
  index <- data$index
  list(x = index_whitened(data$x, index$sigma_inv, index$shift, n_threads),
       y = index$rows, shift = index$shift)
}

# Stops unless `index` (argument `arg`) is an index of this layout whose
# parts fit together and whose tree a search can read, before any native
# search reads it.
check_index <- function(index, arg) {
  layout <- if (is.list(index)) index$layout
  if (!identical(layout, index_layout)) {
    stop_arg("`%s` is a maha_index of another layout (%s, this version reads %d): build it again with maha_index()",
             arg, if (is.null(layout)) "none" else format(layout)[1],
             index_layout)
  }
  damaged <- function(what) {
    stop_arg("`%s` is a damaged maha_index: %s; build it again with maha_index()",
             arg, what)
  }
  rows <- index$rows
  if (!is.matrix(rows) || !is.double(rows)) damaged("its rows are not a double matrix")
  p <- ncol(rows)
  s <- index$sigma_inv
  if (!is.matrix(s) || !is.double(s) || any(dim(s) != p) || !all(is.finite(s))) {
    damaged(sprintf("its sigma_inv is not a finite %d x %d matrix", p, p))
  }
  shift <- index$shift
  if (!is.double(shift) || length(shift) != p || !all(is.finite(shift))) {
    damaged(sprintf("its shift is not %d finite numbers", p))
  }
  if (!is.character(index$method) || length(index$method) != 1L ||
      !index$method %in% c("auto", "brute", "tree")) {
    damaged("its method is not \"auto\", \"brute\" or \"tree\"")
  }
  labels <- index$labels
  if (!is.null(labels) && (!is.character(labels) || length(labels) != nrow(rows))) {
    damaged(sprintf("its labels are not %d row names", nrow(rows)))
  }
  tree <- attr(rows, "quodrel_tree")
  if (!is.null(tree)) {
    problem <- .Call(`_Quodrel_index_problem`, tree, nrow(rows), p)
    if (!is.null(problem)) damaged(problem)
  }
  invisible()
}
