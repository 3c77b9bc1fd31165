# The kd-tree of the reference rows: its search gives the exhaustive
# search's result bit for bit, whatever the data, the tie rule, the options
# and the thread count; its index is plain data that is checked before use;
# maha_dist's `method` chooses between the two.

# The internal search of whitened rows, with or without an index.
search_rows <- function(x, y, k, ties = 0L, n_threads = 2L, index = NULL,
                        excluded = integer(0), max_dist = Inf,
                        rows = seq_len(nrow(x))) {
  Quodrel:::nearest_rows(x, y, k, ties, n_threads, rows, excluded, max_dist,
                         index)
}
build_index <- function(y, n_threads = 2L) Quodrel:::build_index(y, n_threads)

# Expects the tree search of x in y to give exactly the exhaustive result,
# for both tie rules and on each number of threads (the index built on as
# many); `...` goes to search_rows.
expect_tree_exact <- function(x, y, k, info = "",
                              threads = c(1L, 2L, many_threads()), ...) {
  for (ties in 0:1) {
    brute <- search_rows(x, y, k, ties, 1L, ...)
    for (n in threads) {
      index <- build_index(y, n)
      expect_identical(search_rows(x, y, k, ties, n, index, ...), brute,
                       info = paste(info, "ties", ties, "threads", n))
    }
  }
}

# Tie-heavy grids with many duplicate rows, values rounded to 0.1, and
# random values; a few query rows are copies of reference rows.
tree_data <- function(kind, n, p, seed) {
  m <- switch(kind,
              grid = tie_data(n, p, seed),
              tenths = round(random_data(n, p, seed), 1),
              random = random_data(n, p, seed))
  m
}

test_that("the tree search is the exhaustive search on tie-heavy and random data", {
  # reference rows: below one leaf, a few leaves, and well above the
  # exhaustive scan's blocks (2048 values) and the build's task size
  for (p in c(1, 2, 3, 5, 8)) {
    for (ny in c(7, 150, 3001)) {
      for (kind in c("grid", "tenths", "random")) {
        y <- tree_data(kind, ny, p, 10 * p + ny)
        x <- rbind(tree_data(kind, 40, p, 20 * p + ny), y[c(1, ny), , drop = FALSE])
        for (k in unique(pmin(c(1, 5, 50, 200), ny))) {
          threads <- if (ny > 1000) c(1L, 2L, many_threads()) else c(1L, 2L)
          expect_tree_exact(x, y, k, info = paste(kind, "p", p, "ny", ny, "k", k),
                            threads = threads)
        }
      }
    }
  }
})

test_that("large reference sets and a large k stay exact", {
  for (p in c(2, 3)) {
    y <- rbind(tree_data("random", 20000, p, 31), tree_data("grid", 20000, p, 32))
    x <- rbind(tree_data("random", 300, p, 33), tree_data("grid", 300, p, 34))
    for (k in c(1, 50, 200)) {
      expect_tree_exact(x, y, k, info = paste("p", p, "k", k))
    }
  }
})

test_that("the tree search matches the plain reference of the rules", {
  y <- tie_data(90, 3, 41, values = 0:2)
  x <- rbind(tie_data(12, 3, 42, values = 0:2), y[1:3, ])
  index <- build_index(y)
  for (k in c(1, 4, 30)) {
    for (ties in c("distinct", "all")) {
      expect_identical(search_rows(x, y, k, match(ties, c("distinct", "all")) - 1L,
                                   index = index),
                       ref_maha_dist(x, y, k, ties), info = paste(k, ties))
    }
  }
})

test_that("missing and infinite values are treated as by the exhaustive search", {
  for (p in c(1, 2, 5)) {
    y <- tree_data("tenths", 400, p, 50 + p)
    x <- tree_data("tenths", 60, p, 60 + p)
    y[c(3, 50, 51), 1] <- NA                       # no distance to any row
    y[c(7, 8), p] <- Inf                           # kept out of the tree
    y[9, 1] <- -Inf
    y[10, ] <- NaN
    y[11, 1] <- 1e300                              # squares overflow to Inf
    x[1, 1] <- NA                                  # no neighbour at all
    x[2, p] <- Inf                                 # Inf - Inf has no distance
    x[3, 1] <- -Inf
    x[4, ] <- y[7, ]
    x[5, 1] <- -1e300
    for (k in c(1, 3, 20)) {
      expect_tree_exact(x, y, k, info = paste("p", p, "k", k))
    }
  }
  # the only such values in a later column, past the first 4096 rows: their
  # rows stay out of the tree all the same
  y <- tree_data("tenths", 5000, 3, 59)
  y[4500, 3] <- Inf
  y[4700, 2] <- NaN
  index <- build_index(y)
  expect_identical(index$outside, 4500L)
  expect_identical(sort(index$rows), setdiff(1:5000, c(4500L, 4700L)))
  x <- y[4491:4510, ]
  x[1, 3] <- Inf
  x[2, 2] <- -Inf
  expect_tree_exact(x, y, 3)
  # a reference set without a single finite row
  y <- matrix(c(NA, Inf, -Inf, NaN), 4, 1)
  expect_tree_exact(matrix(c(0, Inf, NA), 3, 1), y, 2)
})

test_that("query rows that enter the same leaf keep their own results", {
  # every reference row is also a query row, so that dozens of query rows
  # enter each leaf first and are searched together; some have a NaN or an
  # infinite value, some exclude their own row, and a largest distance
  # leaves sets part empty
  for (p in c(1, 3, 5)) {
    for (kind in c("grid", "tenths", "random")) {
      y <- tree_data(kind, 2000, p, 120 + p)
      x <- rbind(y, y[1:300, , drop = FALSE] + 0.05)
      x[c(10, 1500), 1] <- NA
      x[c(11, 1501), p] <- Inf
      self <- c(seq_len(nrow(y)), integer(300))
      for (k in c(1, 10, 128)) {
        info <- paste(kind, "p", p, "k", k)
        expect_tree_exact(x, y, k, info = info, threads = c(1L, 2L))
        expect_tree_exact(x, y, k, excluded = self, max_dist = 0.5,
                          info = paste(info, "excluded"), threads = 2L)
      }
    }
  }
})

test_that("excluded rows and a largest distance are honoured by the tree", {
  for (p in c(2, 3, 5)) {
    y <- tree_data("grid", 500, p, 70 + p)
    x <- y[seq(1, 500, by = 5), , drop = FALSE]
    self <- seq(1, 500, by = 5)
    other <- c(0L, NA_integer_, sample.int(500, length(self) - 2L, replace = TRUE))
    for (excluded in list(self, other)) {
      for (max_dist in c(Inf, 2, 0.5, 0)) {
        for (k in c(1, 5, 60)) {
          expect_tree_exact(x, y, k, excluded = as.integer(excluded),
                            max_dist = max_dist, threads = c(1L, 2L),
                            info = paste("p", p, "max_dist", max_dist, "k", k))
        }
      }
    }
  }
})

test_that("every kernel path gives the same bits through the tree", {
  y <- tree_data("tenths", 2000, 3, 80)
  x <- tree_data("tenths", 101, 3, 81)
  index <- build_index(y)
  for (k in c(1, 7, 130)) {
    brute <- search_rows(x, y, k)
    for (path in kernel_paths) {
      expect_identical(with_kernel(path, search_rows(x, y, k, index = index)),
                       brute, info = paste(path, k))
    }
  }
})

test_that("an index serves any block of query rows and travels as plain data", {
  y <- tree_data("random", 3000, 4, 90)
  x <- tree_data("random", 500, 4, 91)
  index <- build_index(y, 1L)
  expect_identical(build_index(y, many_threads()), index)
  expect_type(index, "list")
  expect_true(all(vapply(index, function(v) is.integer(v) || is.double(v), TRUE)))
  copy <- unserialize(serialize(index, NULL))
  whole <- search_rows(x, y, 10, index = copy)
  expect_identical(whole, search_rows(x, y, 10))
  blocks <- lapply(list(1:120, 121:121, 122:500), function(rows) {
    search_rows(x, y, 10, index = index, rows = rows)
  })
  expect_identical(do.call(rbind, lapply(blocks, `[[`, "positions")), whole$positions)
  expect_identical(do.call(rbind, lapply(blocks, `[[`, "distances")), whole$distances)
})

test_that("a malformed index is refused before anything is read", {
  y <- tree_data("random", 300, 3, 95)
  x <- tree_data("random", 5, 3, 96)
  index <- build_index(y)
  run <- function(ix, yy = y) search_rows(x, yy, 3, index = ix)
  edit <- function(name, value) { index[[name]] <- value; index }
  node_edit <- function(at, value) { n <- index$nodes; n[at] <- value; edit("nodes", n) }
  bad <- list(
    "not a list" = list(ix = 1:3, msg = "unknown reference index"),
    "no rows" = list(ix = index[setdiff(names(index), "rows")],
                     msg = "the reference index has no rows"),
    "rows of another type" = list(ix = edit("rows", as.double(index$rows)),
                                  msg = "wrong type"),
    "other reference rows" = list(ix = index, yy = y[-1, ],
                                  msg = "not built for these reference rows"),
    "values short" = list(ix = edit("values", index$values[-1]),
                          msg = "values do not match its rows"),
    "row out of range" = list(ix = edit("rows", replace(index$rows, 2, 301L)),
                              msg = "names rows it does not cover"),
    "row zero" = list(ix = edit("rows", replace(index$rows, 2, 0L)),
                      msg = "names rows it does not cover"),
    "outside row out of range" = list(ix = edit("outside", 1000L),
                                      msg = "names rows it does not cover"),
    "boxes short" = list(ix = edit("boxes", index$boxes[, -1]),
                         msg = "boxes do not match its nodes"),
    "node fields" = list(ix = edit("nodes", index$nodes[-1]),
                         msg = "malformed node"),
    "root range" = list(ix = node_edit(2, 5L), msg = "root does not hold"),
    "negative" = list(ix = node_edit(4, -1L), msg = "malformed node"),
    "child loop" = list(ix = node_edit(3, 0L + 1L), msg = "malformed node"),
    "child far away" = list(ix = node_edit(3, 1000000L), msg = "malformed node"),
    "leaf past the rows" = list(ix = node_edit(5, 1000000L), msg = "malformed node"))
  for (name in names(bad)) {
    case <- bad[[name]]
    yy <- if (is.null(case$yy)) y else case$yy
    expect_error(run(case$ix, yy), case$msg, fixed = TRUE, info = name)
  }
  expect_identical(run(index), search_rows(x, y, 3))
})

test_that("maha_dist's method forces a path and every method gives the same result", {
  y <- tree_data("tenths", 800, 3, 100)
  x <- tree_data("tenths", 90, 3, 101)
  s <- random_weights(3, 102)
  for (ties in c("distinct", "all")) {
    brute <- maha_dist(x, y, s, k = 6, ties = ties, method = "brute")
    expect_identical(maha_dist(x, y, s, k = 6, ties = ties, method = "tree"), brute)
    expect_identical(maha_dist(x, y, s, k = 6, ties = ties), brute)
  }
  expect_identical(maha_dist(x, y, s, k = 0, method = "tree"),
                   maha_dist(x, y, s, k = 0, method = "brute"))
  expect_identical(maha_dist(x[0, ], y, s, k = 3, method = "tree"),
                   maha_dist(x[0, ], y, s, k = 3, method = "brute"))
  for (bad in list("kd", c("tree", "brute"), 1, NA_character_)) {
    expect_error(maha_dist(x, y, s, k = 1, method = bad),
                 "`method` must be \"auto\", \"brute\" or \"tree\"", fixed = TRUE)
  }
})

test_that("median selection that falls back to a sort still splits every node", {
  source_with_headers('
    #include <Rcpp.h>
    #include <quodrel/tree_build.h>
    #include <vector>
    // Builds the tree of the rows of y with `passes` partitions per
    // selection; returns, per inner node, whether the largest value of the
    // left part in some column is at most the smallest of the right part,
    // and the rows in tree order.
    // [[Rcpp::export]]
    Rcpp::List split_nodes(Rcpp::NumericMatrix y, int passes) {
      const std::size_t n = y.nrow(), p = y.ncol();
      const std::size_t leaf = quodrel::tree_leaf_rows(p);
      const std::size_t nodes = quodrel::tree_nodes(n, leaf);
      std::vector<double> records(n * p);
      std::vector<std::uint32_t> rows(n), order(n);
      for (std::size_t i = 0; i < n; ++i) {
        rows[i] = i;
        for (std::size_t c = 0; c < p; ++c) records[i * p + c] = y(i, c);
      }
      std::vector<std::int32_t> fields(3 * nodes);
      std::vector<double> boxes(2 * quodrel::box_width(p) * nodes);
      const quodrel::TreeBuild w{p, leaf, records.data(), rows.data(),
                                 order.data(), fields.data(), boxes.data(),
                                 n + 1, passes};
      quodrel::build_subtree(w, 0, 0, n);
      Rcpp::LogicalVector split;
      for (std::size_t node = 0; node < nodes; ++node) {
        const std::size_t right = fields[3 * node + 2];
        if (right == 0) continue;
        const std::size_t m = fields[3 * right];
        bool ok = false;
        for (std::size_t c = 0; c < p && !ok; ++c) {
          double left_high = -INFINITY, right_low = INFINITY;
          for (std::size_t i = fields[3 * node]; i < m; ++i)
            left_high = std::max(left_high, records[i * p + c]);
          for (std::size_t i = m; i < (std::size_t)fields[3 * node + 1]; ++i)
            right_low = std::min(right_low, records[i * p + c]);
          ok = left_high <= right_low;
        }
        split.push_back(ok);
      }
      return Rcpp::List::create(Rcpp::Named("split") = split,
                                Rcpp::Named("rows") = Rcpp::wrap(rows));
    }', environment())
  for (kind in c("grid", "random")) {
    y <- tree_data(kind, 700, 3, 110)
    for (passes in c(0L, 1L, 32L)) {
      built <- split_nodes(y, passes)
      expect_true(all(built$split), info = paste(kind, passes))
      expect_setequal(built$rows, 0:699)
    }
  }
})

test_that("auto builds a tree where it clearly pays and keeps the scan elsewhere", {
  choose <- function(x, y, k, ties = 0L) {
    index <- Quodrel:::reference_index(y, k, "auto", x, ties, Inf, 2L)
    if (is.null(index)) "brute" else "tree"
  }
  low <- random_data(20000, 3, 120)
  expect_identical(choose(low[1:4000, ], low, 10), "tree")
  # too few query rows to pay for a build: no tree is built
  expect_identical(choose(low[1:20, ], low, 10), "brute")
  # many columns: the trial search shows the tree visits nearly every row
  wide <- random_data(20000, 24, 121)
  expect_identical(choose(wide[1:4000, ], wide, 10), "brute")
  # four values per column and distinct distances: almost every row ties
  # with a neighbour already found, so both searches offer nearly every row
  grid <- tie_data(20000, 2, 122)
  expect_identical(choose(grid[1:4000, ], grid, 10), "brute")
  for (method in c("brute", "tree")) {
    expect_identical(is.null(Quodrel:::reference_index(low, 10, method, low, 0L, Inf, 2L)),
                     method == "brute")
  }
  expect_null(Quodrel:::reference_index(low, 0L, "tree", low, 0L, Inf, 2L))
})

test_that("data without columns need no tree, and a tree built on them is safe", {
  # every distance is 0: "distinct" lists row 1 alone, "all" the first k rows
  x <- matrix(numeric(0), 100, 0)
  for (ties in c("distinct", "all")) {
    expected <- list(positions = matrix(0, 100, 100), distances = matrix(0, 100, 100))
    expected$positions[, if (ties == "all") 1:100 else 1] <- rep(if (ties == "all") 1:100 else 1,
                                                                   each = 100)
    for (method in c("auto", "brute", "tree")) {
      expect_identical(maha_dist(x, k = 100, ties = ties, method = method), expected,
                       info = paste(ties, method))
    }
  }
  expect_null(Quodrel:::reference_index(x, 100L, "tree", x, 0L, Inf, 2L))
  expect_null(Quodrel:::radius_index(x, 0, "tree", x, 2L))
  y <- matrix(numeric(0), 30, 0)
  expect_identical(maha_radius(y, radius = 0, method = "tree"),
                   maha_radius(y, radius = 0, method = "brute"))
  # the builder reads no value when there is none, and its index searches
  # as the scan does
  for (ny in c(30, 3000)) {
    y <- matrix(numeric(0), ny, 0)
    index <- build_index(y)
    expect_identical(lengths(index[c("values", "boxes")]), c(values = 0L, boxes = 0L))
    expect_identical(sort(index$rows), seq_len(ny))
    expect_tree_exact(y[1:5, , drop = FALSE], y, 7L, info = paste("ny", ny))
  }
})
