# maha_radius(): every reference row within a squared distance, held to a
# brute-force reference (ref_radius in the helper file) on tie-heavy and
# random data, with the options that make rows absent, on every kernel path
# and thread count; the counts within the radius; blocks, progress and
# interrupts; the size limit; the result's form; bad arguments.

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
  y <- tie_data(3500, p, 92, values = 0:4)  # blocks of 408 rows
  x[1:40, ] <- y[seq(1, 3500, length.out = 40), ]
  x[c(7, 300), 2] <- NA
  y[c(1, 408, 409, 1636, 1637, 3500), 4] <- NA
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

test_that("counts are the rows the listing holds, by every method and thread count", {
  fixtures <- small_fixtures(45, 70)
  tenths <- round(random_data(45, 3, 75), 1)
  fixtures[["tenths p 3"]] <- list(x = tenths, d = ref_distance_matrix(tenths, tenths),
                                   p = 3, groups = fixtures[[1]]$groups, caliper = 0.5)
  for (name in names(fixtures)) {
    f <- fixtures[[name]]
    options <- list(list(), list(exclude_self = TRUE),
                    list(x_group = f$groups, exclude_self = TRUE))
    for (radius in c(0, f$caliper, median(f$d), Inf)) {
      for (opts in options) {
        expected <- ref_radius_counts(f$d, do.call(ref_absent, c(list(f$d), opts)), radius)
        listing <- radius_with(f$x, NULL, diag(f$p), radius, opts)
        expect_identical(tabulate(listing$query, nrow(f$x)), expected)
        for (method in c("brute", "tree", "auto")) {
          for (threads in 1:2) {
            info <- paste(name, "radius", radius, deparse(names(opts)), method, threads)
            expect_identical(radius_with(f$x, NULL, diag(f$p), radius,
                                         c(opts, method = method, counts = TRUE), threads),
                             expected, info = info)
          }
        }
      }
    }
  }
})

test_that("counts on larger data with missing values and strata, on every kernel path", {
  p <- 3
  x <- tie_data(300, p, 81, values = 0:4)
  y <- rbind(x, tie_data(2700, p, 82, values = 0:4))
  x[c(5, 200), 2] <- NA
  y[c(1, 1500, 3000), 3] <- NA
  x_group <- rep(c("a", "b", NA), 100)
  y_group <- sample(c("a", "b", "c"), 3000, replace = TRUE)
  d <- ref_distance_matrix(x, y)
  for (opts in list(list(), list(x_group = x_group, y_group = y_group))) {
    expected <- ref_radius_counts(d, do.call(ref_absent, c(list(d), opts)), 2)
    # a query row with an NA, or in no group that y has, counts 0 rows
    expect_identical(expected[c(5, 200)], c(0L, 0L))
    for (method in c("brute", "tree")) {
      expect_same_paths(expected, function(threads) {
        radius_with(x, y, diag(p), 2, c(opts, method = method, counts = TRUE), threads)
      }, threads = 1:2, info = paste(method, deparse(names(opts))))
    }
  }
})

test_that("the search in blocks gives the single call's result for every block size", {
  x <- tie_data(300, 2, 83)
  y <- rbind(x, round(random_data(500, 2, 84), 1))
  x_group <- rep(1:3, 100)
  y_group <- rep(c(1:3, NA), 200)
  cases <- list(list(), list(exclude_self = TRUE, y = x),
                list(x_group = x_group, y_group = y_group), list(counts = TRUE))
  for (case in cases) {
    ref <- if (is.null(case[["y"]])) y else case[["y"]]
    opts <- case[names(case) != "y"]
    single <- with_options(list(Quodrel.block_rows = 1e6),
                           radius_with(x, ref, diag(2), 1, c(opts, method = "brute"), 1L))
    for (rows in c(1, 7, 64, 299)) {
      for (method in c("brute", "tree")) {
        for (threads in 1:2) {
          expect_identical(with_options(list(Quodrel.block_rows = rows),
                                        radius_with(x, ref, diag(2), 1,
                                                    c(opts, method = method), threads)),
                           single, info = paste(deparse(names(case)), rows, method, threads))
        }
      }
    }
  }
})

test_that("Ctrl-C ends a long radius search within a block and the session goes on", {
  skip_on_cran()
  skip_on_os("windows")
  # a search of about 15 s on two threads, interrupted a second after it
  # started; then another search in the same session
  got <- interrupt_child(
    setup = c("set.seed(1)", "x <- matrix(rnorm(9e5), ncol = 3)",
              "before <- serialize(x, NULL)"),
    call = paste("maha_radius(x, radius = 0.02, sigma_inv = diag(3), method = 'brute',",
                 "n_threads = 2, max_results = Inf)"),
    then = paste("keep(list(same = identical(maha_radius(x[1:50, ], radius = 1, sigma_inv = diag(3)),",
                 "maha_radius(x[1:50, ], radius = 1, sigma_inv = diag(3), n_threads = 1)),",
                 "unchanged = identical(serialize(x, NULL), before)))"))
  expect_identical(got$outcome, "interrupted")
  expect_lt(got$seconds, interrupt_slack())
  expect_identical(got$kept, list(same = TRUE, unchanged = TRUE))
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
  expect_identical(maha_radius(x, radius = Inf, sigma_inv = diag(2), counts = TRUE),
                   c(4L, 0L, 4L, 4L, 4L))
  expect_identical(maha_radius(x[0, ], x, radius = 1, sigma_inv = diag(2), counts = TRUE),
                   integer(0))
})

test_that("a result larger than max_results is refused before it is built", {
  x <- c(1, 1, 2, 3, 3, 3)
  refused <- function(limit) {
    sprintf("the result would have more than `max_results` = %s rows: raise `max_results` or lower `radius`",
            limit)
  }
  # 24 pairs within radius 1 of each other
  all <- maha_radius(x, radius = 1, sigma_inv = 1)
  expect_identical(nrow(all), 24L)
  expect_identical(maha_radius(x, radius = 1, sigma_inv = 1, max_results = 24), all)
  expect_identical(maha_radius(x, radius = 1, sigma_inv = 1, max_results = Inf), all)
  expect_error(maha_radius(x, radius = 1, sigma_inv = 1, max_results = 23),
               refused(23), fixed = TRUE)
  # within strata the limit is on the whole result
  groups <- c("a", "a", "b", "b", "b", "a")
  split <- maha_radius(x, radius = 1, sigma_inv = 1, x_group = groups)
  expect_identical(nrow(split), 14L)
  for (limit in c(0, 3, 13)) {
    expect_error(maha_radius(x, radius = 1, sigma_inv = 1, x_group = groups,
                             max_results = limit),
                 refused(limit), fixed = TRUE)
  }
  expect_identical(maha_radius(x, radius = 1, sigma_inv = 1, x_group = groups,
                               max_results = 14), split)
  # the default limit, 10^7 rows, and the largest, printed in full
  big <- random_data(3163, 1, 94)
  expect_error(maha_radius(big, radius = Inf, sigma_inv = 1), refused("10,000,000"),
               fixed = TRUE)
  expect_error(Quodrel:::refuse_radius(.Machine$integer.max), refused("2,147,483,647"),
               fixed = TRUE)
})

test_that("counting stops in the block where the result passes max_results", {
  skip_if_not_installed("progressr")
  # 400 rows all within the radius of each other, in blocks of 50 query
  # rows: the fourth block passes 60,000 rows, and nothing is listed
  x <- random_data(400, 2, 99)
  counted <- function(max_results, counts = FALSE) {
    seen <- 0
    with_options(list(progressr.enable = TRUE, Quodrel.progress_seconds = 0,
                      Quodrel.block_rows = 50), {
      withCallingHandlers(
        tryCatch(maha_radius(x, radius = Inf, sigma_inv = diag(2), n_threads = 2L,
                             max_results = max_results, counts = counts),
                 error = function(e) NULL),
        progression = function(p) {
          if (identical(p$type, "update")) seen <<- seen + p$amount
        })
    })
    seen
  }
  expect_identical(counted(60000), 200)
  expect_identical(counted(0), 50)
  # the whole search counts every block, then lists every block; counts
  # alone have no limit
  expect_identical(counted(Inf), 800)
  expect_identical(counted(0, counts = TRUE), 400)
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

test_that("the internal routines count and list query rows of the whole x", {
  x <- random_data(30, 2, 95)
  y <- random_data(40, 2, 96)
  counts <- function(range) {
    .Call(routine("radius_counts"), x, y, range, 1, integer(0), NULL, 2L)
  }
  list_into <- function(range, n, size = sum(n), at = 0) {
    columns <- .Call(routine("radius_columns"), size)
    .Call(routine("radius_list_into"), x, y, range, 1, integer(0), n, NULL,
          columns, at, 2L)
    columns
  }
  all <- c(0, 30, 0, 40)
  whole <- list_into(all, counts(all))
  expect_identical(whole, as.list(maha_radius(x, y, radius = 1, sigma_inv = diag(2),
                                              method = "brute")))
  part <- list_into(c(10, 5, 0, 40), counts(c(10, 5, 0, 40)))
  keep <- whole$query %in% 11:15
  expect_identical(part, lapply(whole, function(v) v[keep]))
  expect_identical(counts(c(10, 5, 0, 40)), tabulate(whole$query, 30)[11:15])
  # the columns must hold the rows counted, from `at` on
  n <- counts(all)
  expect_error(list_into(all, n, size = sum(n) - 1), "the result rows asked for do not exist")
  expect_error(list_into(all, n, at = 1), "the result rows asked for do not exist")
  expect_error(list_into(all, n[-1]), "counts must hold one count per query row")
  expect_error(list_into(all, replace(n, 3, -1L), size = sum(n)), "counts must be 0 or more")
  expect_error(.Call(routine("radius_list_into"), x, y, all, 1, integer(0), n, NULL,
                     list(1:3, 1:3, 1:3), 0, 1L),
               "columns must be a list of two integer and a double vector")
  expect_error(.Call(routine("radius_columns"), -1), "the result's size must be a whole number")
  expect_error(counts(c(0, 31, 0, 40)), "the query rows asked for do not exist")
  expect_error(.Call(routine("radius_counts"), x, y, all, -1, integer(0), NULL, 1L),
               "radius must be 0 or more")
  # a tree of other reference rows is refused before anything is read
  index <- .Call(routine("reference_index"), y, c(0, 20), 1L)
  expect_error(.Call(routine("radius_counts"), x, y, all, 1, integer(0), index, 1L),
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
  for (value in list(NA, 1, "TRUE", c(TRUE, FALSE))) {
    expect_error(maha_radius(x, y, radius = 1, sigma_inv = s, counts = value),
                 "`counts` must be TRUE or FALSE", fixed = TRUE, info = deparse(value))
  }
  expect_error(maha_radius(x, y, radius = 1, sigma_inv = s, method = "kd"),
               "`method` must be \"auto\", \"brute\" or \"tree\"", fixed = TRUE)
})
