# A reference set prepared once: every search through a maha_index gives the
# bits of the same search of the matrix it was built from, under every
# option; an index that was altered or damaged stops with an R error before
# a search reads it.

# Random rows, rows far from 0 and rows full of ties (duplicates, rows with
# NA and Inf), each with query rows of other data and as many of them as
# reference rows (for exclude_self), groups for both and a weight matrix.
index_cases <- function() {
  ties_y <- tie_data(240, 3, 301)
  ties_y[c(7, 50), 2] <- NA
  ties_y[90, 1] <- Inf
  cases <- list(
    ties = list(x = rbind(tie_data(236, 3, 302), ties_y[1:4, ]), y = ties_y,
                s = diag(3)),
    random = list(x = random_data(240, 4, 303), y = random_data(240, 4, 304),
                  s = NULL),
    # far from 0, so that the rows are shifted before they are whitened
    offset = list(x = random_data(240, 2, 312) + 1e4, y = random_data(240, 2, 313) + 1e4,
                  s = NULL))
  lapply(cases, function(d) {
    set.seed(305)
    d$x_group <- sample(c("a", "b", NA), nrow(d$x), replace = TRUE, prob = c(3, 3, 1))
    d$y_group <- sample(c("a", "b", "c"), nrow(d$y), replace = TRUE)
    d
  })
}

# The options of one call of maha_dist, as a table: one row a call.
search_options <- expand.grid(
  k = c(1, 7), ties = c("distinct", "all"), exclude_self = c(FALSE, TRUE),
  strata = c(FALSE, TRUE), max_dist = c(Inf, 2), method = c("auto", "brute", "tree"),
  shards = c(1, 3), stringsAsFactors = FALSE)

call_search <- function(d, y, o) {
  groups <- if (o$strata) list(x_group = d$x_group, y_group = d$y_group)
  do.call(maha_dist, c(list(d$x, y, sigma_inv = if (!inherits(y, "maha_index")) d$s,
                            k = o$k, ties = o$ties, exclude_self = o$exclude_self,
                            max_dist = o$max_dist, method = o$method,
                            shards = o$shards, n_threads = 2L), groups))
}

test_that("searches through an index give the bits of the matrix under every option", {
  old <- options(Quodrel.block_rows = 50)
  on.exit(options(old))
  cases <- index_cases()
  for (name in names(cases)) {
    d <- cases[[name]]
    for (built in c("auto", "brute", "tree")) {
      index <- maha_index(d$y, d$s, method = built, n_threads = 2L)
      # strata and shards search parts of y, which do not use the index's
      # tree: the way it was built matters only for the whole of y
      rows <- if (built == "auto") seq_len(nrow(search_options))
              else which(!search_options$strata & search_options$shards == 1)
      for (i in rows) {
        o <- search_options[i, ]
        expect_identical(call_search(d, index, o), call_search(d, d$y, o),
                         info = paste(name, "index", built, paste(o, collapse = " ")))
      }
    }
  }
})

test_that("radius searches through an index give the bits of the matrix", {
  cases <- index_cases()
  for (name in names(cases)) {
    d <- cases[[name]]
    for (built in c("auto", "brute", "tree")) {
      index <- maha_index(d$y, d$s, method = built, n_threads = 2L)
      for (method in c("auto", "brute", "tree")) {
        for (self in c(FALSE, TRUE)) {
          expect_identical(
            maha_radius(d$x, index, radius = 1.5, exclude_self = self, method = method,
                        x_group = d$x_group, y_group = d$y_group, n_threads = 2L),
            maha_radius(d$x, d$y, radius = 1.5, sigma_inv = d$s, exclude_self = self,
                        method = method, x_group = d$x_group, y_group = d$y_group,
                        n_threads = 2L),
            info = paste(name, built, method, self))
          expect_identical(
            maha_radius(d$x, index, radius = 0.8, method = method, exclude_self = self,
                        n_threads = 2L),
            maha_radius(d$x, d$y, radius = 0.8, sigma_inv = d$s, method = method,
                        exclude_self = self, n_threads = 2L),
            info = paste(name, built, method, self, "no strata"))
        }
      }
    }
  }
})

test_that("an index of rows that are also the query rows gives the search of y = x", {
  d <- index_cases()$random
  index <- maha_index(d$y)
  expect_identical(maha_dist(d$y, index, k = 4, exclude_self = TRUE),
                   maha_dist(d$y, k = 4, exclude_self = TRUE))
  expect_identical(maha_dist(d$y, index, k = 3, x_group = d$y_group, y_group = d$y_group),
                   maha_dist(d$y, k = 3, x_group = d$y_group))
})

test_that("an index keeps its rows, columns and method and prints them", {
  y <- random_data(300, 3, 306)
  expect_identical(dim(maha_index(y)), c(300L, 3L))
  expect_identical(nrow(maha_index(y, method = "brute")), 300L)
  expect_output(print(maha_index(y)), "300 reference rows, 3 columns, method \"auto\" \\(keeps a kd-tree\\)")
  expect_output(print(maha_index(y, method = "brute")), "method \"brute\" \\(no tree\\)")
  expect_output(print(maha_index(random_data(50, 12, 307))), "12 columns, method \"auto\" \\(no tree\\)")
  expect_identical(maha_index(as.data.frame(y))$rows, maha_index(y)$rows)
})

test_that("an index fixes sigma_inv and is refused where it is not taken", {
  y <- random_data(100, 3, 308)
  index <- maha_index(y)
  expect_error(maha_dist(y, index, sigma_inv = diag(3)),
               "`sigma_inv` cannot be given with an index as `y`")
  expect_error(maha_radius(y, index, radius = 1, sigma_inv = diag(3)),
               "`sigma_inv` cannot be given with an index")
  expect_error(maha_dist(y[, 1:2], index), "`x` and `y` must have the same number of columns \\(2 and 3\\)")
  expect_error(maha_dist_c(y, index, cbind(1, 1)), "`y` must be a numeric matrix here, not a maha_index")
  expect_error(maha_dist(y[1:5, ], index, exclude_self = TRUE),
               "needs as many rows in `x` as in `y` \\(5 and 100\\)")
  expect_error(maha_dist(y, index, x_group = rep(1, 100)), "`y_group` must be given")
  expect_error(maha_index(y, method = "kd"), "`method` must be")
})

test_that("an index survives saveRDS() and readRDS(); a truncated file is an R error", {
  d <- index_cases()$ties
  index <- maha_index(d$y, d$s, method = "tree")
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(index, file)
  back <- readRDS(file)
  expect_identical(maha_dist(d$x, back, k = 5), maha_dist(d$x, d$y, d$s, k = 5))
  bytes <- readBin(file, "raw", file.size(file))
  writeBin(bytes[seq_len(length(bytes) %/% 2)], file)
  expect_error(readRDS(file))
})

test_that("an index searched on the workers of a future plan gives the same bits", {
  skip_on_cran()
  skip_if_not_installed("future")
  d <- index_cases()$random
  index <- maha_index(d$y, method = "tree")
  expected <- lapply(c(1, 2), function(s) maha_dist(d$x, d$y, k = 6, shards = s))
  old <- options(Quodrel.block_rows = 40)
  future::plan(future::multisession, workers = 2)
  on.exit({ future::plan(future::sequential); options(old) })
  expect_identical(lapply(c(1, 2), function(s) maha_dist(d$x, index, k = 6, shards = s)),
                   expected)
  # and the index itself sent to a worker
  f <- future::future(Quodrel::maha_dist(d$x, index, k = 6, n_threads = 1L),
                      globals = list(d = d, index = index), seed = NULL)
  expect_identical(future::value(f), expected[[1]])
})

# ---------------------------------------------------------------------------
# Damaged indexes

altered <- function(index, name, value) {
  index[[name]] <- value
  index
}

with_tree <- function(index, change) {
  attr(index$rows, "quodrel_tree") <- change(attr(index$rows, "quodrel_tree"))
  index
}

damaged_indexes <- function(index) {
  n <- nrow(index$rows)
  other <- attr(maha_index(random_data(n + 8, 3, 309), method = "tree")$rows, "quodrel_tree")
  list(
    "another layout" = list(altered(index, "layout", 2L), "another layout \\(2, this version reads 1\\)"),
    "no layout" = list(structure(list(rows = index$rows), class = "maha_index"), "another layout \\(none"),
    "rows of integers" = list(altered(index, "rows", `storage.mode<-`(index$rows, value = "integer")), "its rows are not a double matrix"),
    "rows not a matrix" = list(altered(index, "rows", as.vector(index$rows)), "its rows are not a double matrix"),
    "short sigma_inv" = list(altered(index, "sigma_inv", diag(2)), "its sigma_inv is not a finite 3 x 3 matrix"),
    "NaN in sigma_inv" = list(altered(index, "sigma_inv", `[<-`(index$sigma_inv, 2, 2, NaN)), "its sigma_inv is not a finite"),
    "long shift" = list(altered(index, "shift", c(index$shift, 0)), "its shift is not 3 finite numbers"),
    "unknown method" = list(altered(index, "method", "kd"), "its method is not"),
    "short labels" = list(altered(index, "labels", c("a", "b")), "its labels are not 400 row names"),
    "root beyond the rows" = list(with_tree(index, function(t) { t$nodes[2] <- n + 100L; t }),
                                  "root does not hold all its rows"),
    "leaf beyond the rows" = list(with_tree(index, function(t) {
      t$nodes[length(t$nodes) - 1L] <- n + 100L
      t
    }), "malformed node"),
    "negative node" = list(with_tree(index, function(t) { t$nodes[5] <- -3L; t }), "malformed node"),
    "right child beyond the nodes" = list(with_tree(index, function(t) { t$nodes[3] <- 1000000L; t }),
                                          "malformed node"),
    "NaN in a bound" = list(with_tree(index, function(t) { t$boxes[2] <- NaN; t }),
                            "a box whose bounds are missing or out of order"),
    "bounds out of order" = list(with_tree(index, function(t) { t$boxes[1] <- 1e9; t }),
                                 "a box whose bounds are missing or out of order"),
    "row number beyond the rows" = list(with_tree(index, function(t) { t$rows[3] <- n + 1L; t }),
                                        "names rows it does not cover"),
    "row number 0" = list(with_tree(index, function(t) { t$rows[3] <- 0L; t }),
                          "names rows it does not cover"),
    "padding of a box not zero" = list(with_tree(index, function(t) { t$boxes[4] <- 1; t }),
                                       "a box whose padding is not zero"),
    "values cut short" = list(with_tree(index, function(t) { t$values <- t$values[-1]; t }),
                              "values do not match its rows"),
    "boxes cut short" = list(with_tree(index, function(t) { t$boxes <- t$boxes[-(1:4)]; t }),
                             "boxes do not match its nodes"),
    "nodes as doubles" = list(with_tree(index, function(t) { storage.mode(t$nodes) <- "double"; t }),
                              "nodes have the wrong type"),
    "no boxes" = list(with_tree(index, function(t) { t$boxes <- NULL; t }), "has no boxes"),
    "tree not a list" = list(with_tree(index, function(t) 1:3), "unknown reference index"),
    "tree of other rows" = list(with_tree(index, function(t) other),
                                "not built for these reference rows"))
}

test_that("an altered or damaged index is an R error before any search reads it", {
  y <- random_data(400, 3, 310)
  index <- maha_index(y, method = "tree")
  x <- random_data(20, 3, 311)
  cases <- damaged_indexes(index)
  for (name in names(cases)) {
    case <- cases[[name]]
    for (run in list(function(i) maha_dist(x, i, k = 3, method = "tree", n_threads = 2L),
                     function(i) maha_radius(x, i, radius = 1, n_threads = 2L),
                     function(i) maha_matrix(x, i, n_threads = 2L))) {
      expect_error(run(case[[1]]), case[[2]], info = name)
    }
  }
  # the index itself was not changed by any of this
  expect_identical(maha_dist(x, index, k = 3), maha_dist(x, y, k = 3))
})

# Tie-heavy treated and control rows (small integers, a duplicate control)
# in two strata.
match_fixture_for_index <- function(nt = 40, nc = 70, p = 2) {
  set.seed(311)
  treated <- matrix(sample(0:3, nt * p, TRUE), ncol = p)
  controls <- matrix(sample(0:3, nc * p, TRUE), ncol = p)
  controls[2, ] <- controls[1, ]
  list(treated = treated, controls = controls,
       sigma_inv = maha_sigma_inv(rbind(treated, controls),
                                  rep(1:2, c(nt, nc)), "pooled"),
       treated_group = rep_len(1:2, nt), control_group = rep_len(2:1, nc))
}

test_that("maha_match takes an index of the controls and gives the bits of the matrix", {
  f <- match_fixture_for_index()
  for (method in c("brute", "tree")) {
    index <- maha_index(f$controls, f$sigma_inv, method = method)
    for (order in list("data", "closest")) {
      for (ratio in 1:2) {
        expect_identical(
          maha_match(f$treated, index, ratio = ratio, order = order,
                     treated_group = f$treated_group,
                     control_group = f$control_group),
          maha_match(f$treated, f$controls, f$sigma_inv, ratio = ratio,
                     order = order, treated_group = f$treated_group,
                     control_group = f$control_group))
      }
    }
  }
  index <- maha_index(f$controls, f$sigma_inv)
  expect_error(maha_match(f$treated, index, sigma_inv = f$sigma_inv),
               "`sigma_inv` cannot be given with an index as `controls`")
  expect_error(maha_match(f$treated[, 1, drop = FALSE], index),
               "`treated` and `controls` must have the same number of columns")
})
