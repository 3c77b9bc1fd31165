# The options of maha_dist() that make reference rows absent for a query
# row: exclude_self, strata (x_group, y_group) and the caliper max_dist. Each
# is held to its definition, the plain search on y without the absent rows
# (ref_nearest_without in the helper file), on every kernel path and thread
# count.

# maha_dist() with the options in `opts` (a list); y = NULL leaves y out of
# the call, so that it defaults to x.
nearest_with <- function(x, y, s, k, ties, opts, n_threads = 2L) {
  args <- c(list(x = x), if (!is.null(y)) list(y = y),
            list(sigma_inv = s, k = k, ties = ties, n_threads = n_threads), opts)
  do.call(maha_dist, args)
}

# The definition for the options in `opts`, on whitened x and y.
expected_nearest <- function(x, y, k, ties, opts) {
  d <- ref_distance_matrix(x, y)
  absent <- do.call(ref_absent, c(list(d), opts))
  ref_nearest_without(d, absent, k, ties)
}

test_that("each option is the plain search without the rows it makes absent", {
  fixtures <- small_fixtures(41, 10)
  for (name in names(fixtures)) {
    f <- fixtures[[name]]
    options <- list(
      list(exclude_self = TRUE),
      list(x_group = f$groups),
      list(x_group = f$groups, exclude_self = TRUE),
      list(max_dist = f$caliper),
      list(max_dist = 0),
      list(x_group = f$groups, exclude_self = TRUE, max_dist = f$caliper))
    for (opts in options) {
      for (ties in c("distinct", "all")) {
        for (k in c(1, 3, 14)) {
          info <- paste(name, "k", k, ties, deparse(names(opts)))
          expected <- ref_nearest_without(f$d, do.call(ref_absent, c(list(f$d), opts)),
                                          k, ties)
          expect_same_paths(expected, function(threads) {
            nearest_with(f$x, NULL, diag(f$p), k, ties, opts, threads)
          }, info = info)
        }
      }
    }
  }
})

test_that("the options hold with a separate y, its own groups and missing values", {
  p <- 3
  x <- tie_data(37, p, 41)
  y <- rbind(x[c(5, 9, 9), ], tie_data(34, p, 42))  # as many rows as x
  x[c(4, 30), 2] <- NA
  y[c(2, 17, 33), 1] <- NA
  x_group <- sample(c("a", "b", "c", NA), 37, replace = TRUE)
  y_group <- sample(c("a", "b", "c", NA), 37, replace = TRUE)
  d <- ref_distance_matrix(x, y)
  options <- list(
    list(exclude_self = TRUE),
    list(x_group = x_group, y_group = y_group),
    list(x_group = x_group, y_group = y_group, exclude_self = TRUE, max_dist = 3))
  for (opts in options) {
    for (ties in c("distinct", "all")) {
      for (k in c(2, 37)) {
        expected <- expected_nearest(x, y, k, ties, opts)
        expect_same_paths(expected, function(threads) {
          nearest_with(x, y, diag(p), k, ties, opts, threads)
        }, info = paste(k, ties, deparse(names(opts))))
      }
    }
  }
  # weights reach every stratum: diagonal weights whiten exactly
  w <- c(4, 0.25, 9)
  opts <- list(x_group = x_group, y_group = y_group, exclude_self = TRUE)
  expect_identical(nearest_with(x, y, diag(w), 4, "all", opts),
                   expected_nearest(x %*% diag(sqrt(w)), y %*% diag(sqrt(w)),
                                    4, "all", opts))
})

test_that("strata and self-exclusion hold across reference blocks and query groups", {
  # p = 5: blocks of 408 reference rows, after the first 640 that fill
  # the sets at once on AVX-512; the whole search crosses them, and 3000
  # query rows make many groups on every thread
  p <- 5
  x <- tie_data(3000, p, 51, values = 0:4)
  groups <- rep(c(2L, 1L, 3L), c(1900, 700, 400))[sample.int(3000)]
  d <- ref_distance_matrix(x, x)
  for (opts in list(list(exclude_self = TRUE),
                    list(x_group = groups, exclude_self = TRUE, max_dist = 2))) {
    for (ties in c("distinct", "all")) {
      expected <- ref_nearest_without(d, do.call(ref_absent, c(list(d), opts)),
                                      5, ties)
      expect_same_paths(expected, function(threads) {
        nearest_with(x, NULL, diag(p), 5, ties, opts, threads)
      }, threads = c(1L, many_threads()), info = paste(ties, deparse(names(opts))))
    }
  }
})

test_that("the options hold for sets of many neighbours among many rows", {
  # 400 rows: the first rows of y fill the sets of k = 60 (kept sorted) and
  # k = 150 (kept in a reservoir) at once, with each query row's own row,
  # its stratum and its caliper among them
  p <- 2
  for (name in c("integers", "random")) {
    x <- if (name == "integers") tie_data(400, p, 61) else random_data(400, p, 62)
    groups <- rep(1:2, c(300, 100))[sample.int(400)]
    d <- ref_distance_matrix(x, x)
    options <- list(list(exclude_self = TRUE),
                    list(x_group = groups, exclude_self = TRUE),
                    list(max_dist = stats::median(d), exclude_self = TRUE))
    for (opts in options) {
      for (ties in c("distinct", "all")) {
        for (k in c(60, 150)) {
          expected <- ref_nearest_without(d, do.call(ref_absent, c(list(d), opts)),
                                          k, ties)
          expect_same_paths(expected, function(threads) {
            nearest_with(x, NULL, diag(p), k, ties, opts, threads)
          }, threads = c(1L, 3L), many = FALSE,
          info = paste(name, k, ties, deparse(names(opts))))
        }
      }
    }
  }
})

test_that("exclude_self finds a row's duplicates, at distance 0", {
  x <- c(1, 1, 2, 4)
  nn <- maha_dist(x, sigma_inv = 1, k = 2, exclude_self = TRUE)
  expect_identical(nn$positions, rbind(c(2, 3), c(1, 3), c(1, 4), c(3, 1)))
  expect_identical(nn$distances, rbind(c(0, 1), c(0, 1), c(1, 4), c(4, 9)))
  # dropping the first column of the plain search would lose row 1 for row 2
  # (row 1 comes first and row 2 itself, a tie, is left out)
  expect_identical(maha_dist(x, sigma_inv = 1, k = 3)$positions[2, ], c(1, 3, 4))
  all <- maha_dist(c(5, 5, 5), sigma_inv = 1, k = 2, exclude_self = TRUE, ties = "all")
  expect_identical(all$positions, rbind(c(2, 3), c(1, 3), c(1, 2)))
  distinct <- maha_dist(c(5, 5, 5), sigma_inv = 1, k = 2, exclude_self = TRUE)
  expect_identical(distinct$positions, rbind(c(2, 0), c(1, 0), c(1, 0)))
  # a single row has no other row
  expect_identical(maha_dist(3, sigma_inv = 1, k = 1, exclude_self = TRUE),
                   list(positions = matrix(0), distances = matrix(0)))
})

test_that("strata: missing groups, groups of one row, small groups, groups y lacks", {
  x <- rep(0, 6)
  y <- c(1, 2, 3, 4, 5, 6)
  x_group <- c("a", NA, "b", "c", "a", "d")
  y_group <- c("a", "a", "b", "a", NA, "b")
  nn <- maha_dist(x, y, 1, k = 3, x_group = x_group, y_group = y_group)
  expect_identical(nn$positions, rbind(c(1, 2, 4), 0, c(3, 6, 0), 0, c(1, 2, 4), 0))
  expect_identical(nn$distances, rbind(c(1, 4, 16), 0, c(9, 36, 0), 0, c(1, 4, 16), 0))
  # a group of one row, searched without itself, has nothing
  alone <- replace(y_group, 5, "e")
  own <- maha_dist(y, sigma_inv = 1, k = 2, exclude_self = TRUE, x_group = alone)
  expect_identical(own$positions, rbind(c(2, 4), c(1, 4), c(6, 0), c(2, 1), 0, c(3, 0)))
  # no stratum shared at all
  none <- maha_dist(x, y, 1, k = 2, x_group = rep("z", 6), y_group = y_group)
  expect_identical(none, list(positions = matrix(0, 6, 2), distances = matrix(0, 6, 2)))
})

test_that("groups compare as values: factors by their labels", {
  x <- c(0, 0, 0)
  y <- c(1, 2, 3)
  expected <- maha_dist(x, y, 1, k = 2, x_group = c("u", "v", "w"),
                        y_group = c("v", "u", "u"))
  cases <- list(
    factors = list(factor(c("u", "v", "w")), factor(c("v", "u", "u"), levels = c("v", "u"))),
    factor_and_text = list(factor(c("u", "v", "w"), levels = c("w", "v", "u")),
                           c("v", "u", "u")),
    numbers = list(c(1L, 2L, 3L), c(2, 1, 1)),
    logical = list(c(TRUE, FALSE, NA), c(FALSE, TRUE, TRUE)))
  for (name in names(cases)) {
    nn <- maha_dist(x, y, 1, k = 2, x_group = cases[[name]][[1]],
                    y_group = cases[[name]][[2]])
    expect_identical(nn, expected, info = name)
  }
  # without y, y_group is x_group; with y, even y = x, both are needed
  g <- c(1, 2, 1)
  expect_identical(maha_dist(y, sigma_inv = 1, k = 2, x_group = g),
                   maha_dist(y, y, 1, k = 2, x_group = g, y_group = g))
  expect_error(maha_dist(y, y, 1, x_group = g), "`y_group` must be given with `x_group`")
  expect_error(maha_dist(y, sigma_inv = 1, y_group = g), "`x_group` must be given with `y_group`")
})

test_that("max_dist keeps a row at exactly the caliper", {
  y <- c(2, -2, 1, 3)
  cases <- list(
    list(max_dist = 4, ties = "distinct", positions = c(3, 1, 0), distances = c(1, 4, 0)),
    list(max_dist = 4, ties = "all", positions = c(3, 1, 2), distances = c(1, 4, 4)),
    list(max_dist = 4 - 1e-12, ties = "all", positions = c(3, 0, 0), distances = c(1, 0, 0)),
    list(max_dist = 0.5, ties = "all", positions = c(0, 0, 0), distances = c(0, 0, 0)),
    list(max_dist = Inf, ties = "all", positions = c(3, 1, 2), distances = c(1, 4, 4)))
  for (case in cases) {
    nn <- maha_dist(0, y, 1, k = 3, ties = case$ties, max_dist = case$max_dist)
    expect_identical(nn, list(positions = matrix(case$positions, 1),
                              distances = matrix(case$distances, 1)),
                     info = paste(case$max_dist, case$ties))
  }
  # max_dist = 0 keeps exact copies only
  x <- c(1, 1, 2, 3, 3, 3)
  nn <- maha_dist(x, sigma_inv = 1, k = 3, ties = "all", max_dist = 0,
                  exclude_self = TRUE)
  expect_identical(nn$positions, rbind(c(2, 0, 0), c(1, 0, 0), 0, c(5, 6, 0),
                                       c(4, 6, 0), c(4, 5, 0)))
  expect_identical(nn$distances, matrix(0, 6, 3))
})

test_that("the new arguments refuse bad values, naming the argument", {
  x <- random_data(6, 2, 61)
  y <- random_data(5, 2, 62)
  s <- diag(2)
  for (value in list(NA, "yes", c(TRUE, TRUE), 1, NULL, logical(0))) {
    expect_error(maha_dist(x, sigma_inv = s, exclude_self = value),
                 "`exclude_self` must be TRUE or FALSE", fixed = TRUE,
                 info = deparse(value))
  }
  expect_error(maha_dist(x, y, s, exclude_self = TRUE),
               "`exclude_self = TRUE` needs as many rows in `x` as in `y` (6 and 5)",
               fixed = TRUE)
  for (value in list(-1, NA, NaN, NA_real_, "1", c(1, 2), NULL, numeric(0), -Inf)) {
    expect_error(maha_dist(x, y, s, max_dist = value),
                 "`max_dist` must be a single number of at least 0 (Inf for no bound)",
                 fixed = TRUE, info = deparse(value))
  }
  bad_groups <- list(short = 1:5, long = 1:7, list = as.list(1:6),
                     frame = data.frame(g = 1:6), matrix = matrix(1:6),
                     complex = complex(6), fun = mean)
  for (name in names(bad_groups)) {
    expect_error(maha_dist(x, y, s, x_group = bad_groups[[name]], y_group = 1:5),
                 "`x_group` must be a vector (factor, character, integer or logical) with one group per row of `x` (6)",
                 fixed = TRUE, info = name)
  }
  expect_error(maha_dist(x, y, s, x_group = 1:6, y_group = letters),
               "`y_group` must be a vector (factor, character, integer or logical) with one group per row of `y` (5), not 26 entries",
               fixed = TRUE)
  expect_error(maha_dist(x, y, s, x_group = 1:6, y_group = list(1)),
               "not an object of class list", fixed = TRUE)
  # the checks come before the weights are factorised
  expect_error(maha_dist(x, y, -s, max_dist = -1), "`max_dist`")
})
