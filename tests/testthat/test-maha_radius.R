# maha_radius(): every reference row within a squared distance, held to a
# brute-force reference (ref_radius in the helper file) on tie-heavy and
# random data, with the options that make rows absent, on every kernel path
# and thread count; the size limit; the result's form; bad arguments.

radius_with <- function(x, y, s, radius, opts = list(), n_threads = 2L) {
  args <- c(list(x = x), if (!is.null(y)) list(y = y),
            list(radius = radius, sigma_inv = s, n_threads = n_threads), opts)
  do.call(maha_radius, args)
}

test_that("every row within the radius, and only those, in order", {
  fixtures <- small_fixtures(45, 70)
  for (name in names(fixtures)) {
    f <- fixtures[[name]]
    options <- list(list(), list(exclude_self = TRUE), list(x_group = f$groups),
                    list(x_group = f$groups, exclude_self = TRUE))
    for (radius in c(0, f$caliper, median(f$d), Inf)) {
      for (opts in options) {
        info <- paste(name, "radius", radius, deparse(names(opts)))
        expected <- ref_radius(f$d, do.call(ref_absent, c(list(f$d), opts)), radius)
        expect_same_paths(expected, function(threads) {
          radius_with(f$x, NULL, diag(f$p), radius, opts, threads)
        }, info = info, threads = c(1L, many_threads()))
      }
    }
  }
})

test_that("radius 0 lists exact copies, and a row at exactly the radius is kept", {
  x <- c(1, 1, 2, 3, 3, 3)
  copies <- maha_radius(x, radius = 0, sigma_inv = 1)
  expect_identical(copies, data.frame(query = rep(1:6, c(2, 2, 1, 3, 3, 3)),
                                      row = c(1:2, 1:2, 3L, rep(4:6, 3)),
                                      distance = 0))
  others <- maha_radius(x, radius = 0, sigma_inv = 1, exclude_self = TRUE)
  expect_identical(others$row, c(2L, 1L, 5L, 6L, 4L, 6L, 4L, 5L))
  # 0 against (2, -2, 1, 3): squared distances 4, 4, 1, 9
  at <- maha_radius(0, c(2, -2, 1, 3), radius = 4, sigma_inv = 1)
  expect_identical(at, data.frame(query = 1L, row = c(3L, 1L, 2L), distance = c(1, 4, 4)))
  expect_identical(nrow(maha_radius(0, c(2, -2, 1, 3), radius = 4 - 1e-12, sigma_inv = 1)), 1L)
})

test_that("larger data: reference blocks, query groups, strata and missing values", {
  p <- 5
  x <- tie_data(400, p, 91, values = 0:4)
  y <- tie_data(3500, p, 92, values = 0:4)  # blocks of 1636 rows
  x[1:40, ] <- y[seq(1, 3500, length.out = 40), ]
  x[c(7, 300), 2] <- NA
  y[c(1, 1636, 1637, 3500), 4] <- NA
  x_group <- rep(c("a", "b", "c", "d"), 100)
  y_group <- sample(c("a", "b", "c", NA), 3500, replace = TRUE)
  d <- ref_distance_matrix(x, y)
  for (opts in list(list(), list(x_group = x_group, y_group = y_group))) {
    expected <- ref_radius(d, do.call(ref_absent, c(list(d), opts)), 3)
    expect_gt(nrow(expected), 1000)
    expect_same_paths(expected, function(threads) {
      radius_with(x, y, diag(p), 3, opts, threads)
    }, threads = c(1L, many_threads()), info = deparse(names(opts)))
  }
})

test_that("the tree lists exactly what the scan lists", {
  # below one leaf, a few leaves, and above the build's task size; radii
  # from exact copies only to every row
  for (p in c(1, 2, 3, 5)) {
    for (ny in c(7, 150, 3001)) {
      for (kind in c("grid", "tenths", "random")) {
        y <- switch(kind, grid = tie_data(ny, p, 10 * p + ny),
                    tenths = round(random_data(ny, p, 10 * p + ny), 1),
                    random = random_data(ny, p, 10 * p + ny))
        x <- rbind(y[c(1, ny), , drop = FALSE],
                   y[sample(ny, min(ny, 40)), , drop = FALSE] + 0.05)
        groups <- list(x_group = rep(1:3, length.out = nrow(x)),
                       y_group = rep(c(1:3, NA), length.out = ny))
        d <- ref_distance_matrix(x, y)
        for (radius in c(0, quantile(d, c(0.01, 0.2), names = FALSE), Inf)) {
          for (opts in list(list(), groups)) {
            info <- paste(kind, "p", p, "ny", ny, "radius", radius, length(opts))
            brute <- radius_with(x, y, diag(p), radius, c(opts, method = "brute"))
            threads <- if (ny > 1000) c(1L, 2L, many_threads()) else 1L
            for (n in threads) {
              expect_identical(radius_with(x, y, diag(p), radius,
                                           c(opts, method = "tree"), n),
                               brute, info = paste(info, "threads", n))
            }
            expect_identical(radius_with(x, y, diag(p), radius, opts), brute,
                             info = paste(info, "auto"))
          }
        }
      }
    }
  }
})

test_that("the tree keeps self-exclusion, missing and infinite values as the scan does, on every path", {
  y <- tie_data(500, 3, 71)
  y[c(3, 200), 2] <- NA
  y[c(5, 300), 1] <- c(Inf, -Inf)
  s <- diag(3)
  for (radius in c(0, 1, Inf)) {
    for (self in c(FALSE, TRUE)) {
      args <- list(x = y, radius = radius, sigma_inv = s, exclude_self = self)
      brute <- do.call(maha_radius, c(args, method = "brute"))
      expect_identical(do.call(maha_radius, c(args, method = "tree")), brute,
                       info = paste("radius", radius, "exclude_self", self))
    }
  }
  d <- ref_distance_matrix(y, y)
  expect_same_paths(ref_radius(d, ref_absent(d), 1), function(threads) {
    maha_radius(y, radius = 1, sigma_inv = s, method = "tree", n_threads = threads)
  }, threads = c(1L, 2L))
})

test_that("the result is a data frame of integer rows and double distances", {
  x <- random_data(5, 2, 93)
  found <- maha_radius(x, radius = 1, sigma_inv = diag(2))
  expect_s3_class(found, "data.frame")
  expect_identical(names(found), c("query", "row", "distance"))
  expect_identical(vapply(found, typeof, ""),
                   c(query = "integer", row = "integer", distance = "double"))
  none <- maha_radius(x, radius = 0, sigma_inv = diag(2), exclude_self = TRUE)
  expect_identical(none, data.frame(query = integer(0), row = integer(0),
                                    distance = numeric(0)))
  expect_identical(maha_radius(x[0, ], x, radius = 1, sigma_inv = diag(2)), none)
  expect_identical(maha_radius(x, x[0, ], radius = 1, sigma_inv = diag(2)), none)
  # a query row with an NA has no distance; a reference row with one is absent
  x[2, 1] <- NA
  found <- maha_radius(x, radius = Inf, sigma_inv = diag(2))
  expect_false(any(found$query == 2 | found$row == 2))
  expect_identical(nrow(found), 16L)
})

test_that("a result larger than max_results is refused before it is built", {
  x <- c(1, 1, 2, 3, 3, 3)
  # 24 pairs within radius 1 of each other
  all <- maha_radius(x, radius = 1, sigma_inv = 1)
  expect_identical(nrow(all), 24L)
  expect_identical(maha_radius(x, radius = 1, sigma_inv = 1, max_results = 24), all)
  expect_identical(maha_radius(x, radius = 1, sigma_inv = 1, max_results = Inf), all)
  expect_error(maha_radius(x, radius = 1, sigma_inv = 1, max_results = 23),
               "the result would have 24 rows, more than `max_results` = 23: raise `max_results` or lower `radius`",
               fixed = TRUE)
  # within strata the limit is on the whole result, counted in full
  groups <- c("a", "a", "b", "b", "b", "a")
  split <- maha_radius(x, radius = 1, sigma_inv = 1, x_group = groups)
  expect_identical(nrow(split), 14L)
  for (limit in c(0, 3, 13)) {
    expect_error(maha_radius(x, radius = 1, sigma_inv = 1, x_group = groups,
                             max_results = limit),
                 sprintf("the result would have 14 rows, more than `max_results` = %d", limit),
                 fixed = TRUE)
  }
  expect_identical(maha_radius(x, radius = 1, sigma_inv = 1, x_group = groups,
                               max_results = 14), split)
  # the default limit: 10^7 rows
  big <- random_data(3163, 1, 94)
  expect_error(maha_radius(big, radius = Inf, sigma_inv = 1),
               "the result would have 10,004,569 rows, more than `max_results` = 10,000,000",
               fixed = TRUE)
})

test_that("strata results are ordered by query row across the strata", {
  x <- c(5, 1, 4, 2, 3)
  found <- maha_radius(x, radius = 9, sigma_inv = 1, x_group = c(1, 2, 1, 2, 1))
  expect_identical(found, data.frame(query = rep(1:5, c(3, 2, 3, 2, 3)),
                                     row = c(1L, 3L, 5L, 2L, 4L, 3L, 1L, 5L,
                                             4L, 2L, 5L, 3L, 1L),
                                     distance = c(0, 1, 4, 0, 1, 0, 1, 1,
                                                  0, 1, 0, 1, 4)))
})

test_that("the internal routine counts query rows of the whole x", {
  x <- random_data(30, 2, 95)
  y <- random_data(40, 2, 96)
  radius_rows <- function(range, max_results = 1e6) {
    .Call(routine("radius_whitened"), x, y, range, 1, integer(0), max_results,
          NULL, 2L)
  }
  whole <- radius_rows(c(0, 30, 0, 40))
  part <- radius_rows(c(10, 5, 0, 40))
  keep <- whole$query %in% 11:15
  expect_identical(part[c("query", "row", "distance")],
                   lapply(whole[c("query", "row", "distance")], function(v) v[keep]))
  expect_identical(part$count, as.double(sum(keep)))
  refused <- radius_rows(c(0, 30, 0, 40), max_results = 3)
  expect_identical(refused, list(query = integer(0), row = integer(0),
                                 distance = numeric(0), count = whole$count))
  expect_error(radius_rows(c(0, 31, 0, 40)), "the query rows asked for do not exist")
  expect_error(.Call(routine("radius_whitened"), x, y, c(0, 30, 0, 40), -1,
                     integer(0), 10, NULL, 1L), "radius must be 0 or more")
  # a tree of other reference rows is refused before anything is read
  index <- .Call(routine("reference_index"), y, c(0, 20), 1L)
  expect_error(.Call(routine("radius_whitened"), x, y, c(0, 30, 0, 40), 1,
                     integer(0), 10, index, 1L),
               "the reference index was not built for these reference rows")
})

test_that("maha_radius() refuses bad arguments, naming them", {
  x <- random_data(6, 2, 97)
  y <- random_data(5, 2, 98)
  s <- diag(2)
  expect_error(maha_radius(x, y, sigma_inv = s), "`radius` must be given", fixed = TRUE)
  for (value in list(-1, NA, "1", c(1, 2), NULL, NaN)) {
    expect_error(maha_radius(x, y, radius = value, sigma_inv = s),
                 "`radius` must be a single number of at least 0", fixed = TRUE,
                 info = deparse(value))
  }
  for (value in list(-1, 2.5, NA, "10", c(1, 2), NULL, 2^31, -Inf)) {
    expect_error(maha_radius(x, y, radius = 1, sigma_inv = s, max_results = value),
                 "`max_results` must be a single whole number between 0 and 2147483647, or Inf",
                 fixed = TRUE, info = deparse(value))
  }
  expect_error(maha_radius(x, y, radius = 1, sigma_inv = s, exclude_self = NA),
               "`exclude_self` must be TRUE or FALSE", fixed = TRUE)
  expect_error(maha_radius(x, y, radius = 1, sigma_inv = s, exclude_self = TRUE),
               "`exclude_self = TRUE` needs as many rows", fixed = TRUE)
  expect_error(maha_radius(x, y, radius = 1, sigma_inv = s, x_group = 1:6),
               "`y_group` must be given with `x_group`", fixed = TRUE)
  expect_error(maha_radius(x, y, radius = 1, sigma_inv = s, x_group = 1:5, y_group = 1:5),
               "`x_group` must be a vector", fixed = TRUE)
  expect_error(maha_radius(x, y[, 1], radius = 1), "same number of columns")
  expect_error(maha_radius(x, y, radius = 1, sigma_inv = s, n_threads = 0), "`n_threads`")
  expect_error(maha_radius(x, y, radius = 1, sigma_inv = s, method = "kd"),
               "`method` must be \"auto\", \"brute\" or \"tree\"", fixed = TRUE)
})
