# Every row is shifted by one vector before whitening: per column the
# midpoint of the reference rows' finite values, or 0 when that lies within
# their spread. Distances of data far from the origin keep their digits.

reference_shift <- function(y) Quodrel:::reference_shift(y)

# Data far from the origin whose rows lie within a factor of two of each
# other column by column, so that every difference of two rows is exact
# in floating point (Sterbenz): the quadratic form of those differences is
# the distance to about 1e-15.
offset_sets <- function(n, seed) {
  set.seed(seed)
  list(
    # POSIX seconds within one hour, and a measurement
    events = cbind(1.7e9 + sort(runif(n, 0, 3600)), rnorm(n, 50, 10)),
    # eastings and northings in metres, and an elevation
    utm = cbind(4.5e5 + runif(n, 0, 2e4), 5.3e6 + runif(n, 0, 2e4),
                rnorm(n, 300, 40)),
    # a column at -2e8 beside two that straddle 0
    minus_2e8 = cbind(rnorm(n), -2e8 - runif(n, 0, 1000), rnorm(n)))
}

exact_form <- function(a, b, s) stats::mahalanobis(a - b, 0, s, inverted = TRUE)

relative_error <- function(got, want) max(abs(got - want) / want)

test_that("the shift is the midpoint of the finite values, or 0 within their spread", {
  cases <- list(
    list(v = 1.7e9 + c(0, 1, 3600), shift = 1.7e9 + 1800),
    list(v = c(-2e8 - 5, -2e8 + 5), shift = -2e8),
    list(v = c(2, 5), shift = 3.5),
    list(v = c(1, 5), shift = 0),        # |3| <= 4: within the spread
    list(v = c(-1, 5), shift = 0),       # straddles 0
    list(v = c(0, 9), shift = 0),
    list(v = c(7, 7, 7), shift = 7),     # no spread at all
    list(v = c(NA, 10, Inf, 12, NaN, -Inf), shift = 11),
    list(v = c(NA, NaN, Inf, -Inf), shift = 0),  # no finite value
    list(v = c(1e308, 1.7e308), shift = 1.35e308))  # the sum overflows
  for (case in cases) {
    expect_identical(reference_shift(matrix(case$v)), case$shift,
                     info = paste(format(case$v, digits = 17), collapse = " "))
  }
  # one value per column; none without columns or rows
  expect_identical(reference_shift(cbind(c(2, 5), c(-1, 5), c(10, 12))),
                   c(3.5, 0, 11))
  expect_identical(reference_shift(matrix(0, 4, 0)), numeric(0))
  expect_identical(reference_shift(matrix(0, 0, 2)), c(0, 0))
  # a large matrix on all threads gives the same shift
  set.seed(30)
  y <- cbind(1e6 + runif(50000), runif(50000) - 0.5)
  expect_identical(Quodrel:::reference_shift(y, many_threads()), reference_shift(y))
})

test_that("a common offset no longer costs digits of a distance", {
  # distance 1 apart, spread 3600: off by 8e-8 relative when the rows were
  # whitened at 1.7e9
  s <- 1 / var(c(0, 1, 3600))
  d <- maha_dist_b(1.7e9 + c(0, 1, 3600), cbind(1, 2), sigma_inv = s)[1, 1]
  expect_lt(abs(d - s) / s, 1e-12)
  for (name in names(sets <- offset_sets(400, 31))) {
    x <- sets[[name]]
    s <- solve(stats::cov(x))
    set.seed(32)
    pairs <- cbind(sample(400, 300, TRUE), sample(400, 300, TRUE))
    pairs <- pairs[pairs[, 1] != pairs[, 2], ]
    expect_lt(relative_error(maha_dist_b(x, pairs, s)[, 1],
                             exact_form(x[pairs[, 1], ], x[pairs[, 2], ], s)),
              1e-12, label = paste(name, "maha_dist_b"))
    q <- x[1:150, ]
    y <- x[151:400, ]
    qy <- cbind(sample(150, 300, TRUE), sample(250, 300, TRUE))
    expect_lt(relative_error(maha_dist_c(q, y, qy, s)[, 1],
                             exact_form(q[qy[, 1], ], y[qy[, 2], ], s)),
              1e-12, label = paste(name, "maha_dist_c"))
    for (method in c("brute", "tree")) {
      nn <- maha_dist(q, y, s, k = 3, method = method)
      expect_lt(relative_error(c(nn$distances),
                               exact_form(q[rep(1:150, 3), ], y[c(nn$positions), ], s)),
                1e-12, label = paste(name, "maha_dist", method))
      found <- maha_radius(q, y, radius = 0.2, sigma_inv = s, method = method)
      expect_gt(nrow(found), 0)
      expect_lt(relative_error(found$distance,
                               exact_form(q[found$query, ], y[found$row, ], s)),
                1e-12, label = paste(name, "maha_radius", method))
    }
  }
})

test_that("data whose columns straddle their spread keep their bits", {
  # with an identity sigma_inv the whitened rows are the rows themselves, so
  # the plain sums of squares are the distances bit for bit, unless a shift
  # moved the values
  set.seed(33)
  x <- cbind(rnorm(60), runif(60, 0, 9), tie_data(60, 1, 34), 1e9 * rnorm(60))
  x[7, 2] <- NA
  expect_identical(reference_shift(x), c(0, 0, 0, 0))
  pairs <- cbind(1:60, 60:1)
  plain <- vapply(1:60, function(i) ref_sq_distance(x[i, ], x[61 - i, ]), numeric(1))
  expect_identical(maha_dist_b(x, pairs, diag(4))[, 1], plain)
  expect_identical(call_maha_dist_b(x, pairs, diag(4))[, 1], plain)
  expect_identical(maha_dist(x, x, diag(4), k = 60, ties = "all")$distances,
                   ref_maha_dist(x, x, 60, ties = "all")$distances)
  # the first three columns moved to 1e9 are shifted, and their distances
  # are those of the exact differences
  far <- x + 1e9
  far[, 4] <- x[, 4]
  expect_identical(reference_shift(far)[4], 0)
  expect_false(any(reference_shift(far)[1:3] == 0))
  kept <- -c(7, 54)
  expect_lt(relative_error(maha_dist_b(far, pairs, diag(4))[kept, 1],
                           exact_form(far[pairs[kept, 1], ], far[pairs[kept, 2], ],
                                      diag(4))), 1e-12)
})

test_that("a row with a missing value still gives NA after a shift", {
  x <- rbind(c(1e9, NA), c(1e9 + 1, 5), c(1e9 + 3, 7), c(1e9 + 2, NaN))
  pairs <- cbind(c(1, 2, 2, 3), c(2, 3, 1, 4))
  d <- maha_dist_b(x, pairs, diag(2))[, 1]
  expect_identical(d[c(1, 3)], c(NA_real_, NA_real_))
  expect_identical(d[2], 8)
  expect_true(is.nan(d[4]))
  expect_identical(call_maha_dist_c(x, x, pairs, diag(2))[, 1], d)
})

test_that("exported functions and registered routines agree bit for bit on offset data", {
  # blocks of pair and query rows, whitened in R once
  old <- options(Quodrel.block_rows = 1000)
  on.exit(options(old))
  sets <- offset_sets(2600, 35)  # enough rows for the whitening in blocks
  for (name in names(sets)) {
    x <- sets[[name]]
    s <- solve(stats::cov(x))
    q <- x[1:300, ]
    set.seed(36)
    pairs <- cbind(sample(2600, 3000, TRUE), sample(2600, 3000, TRUE))
    qy <- cbind(sample(300, 3000, TRUE), sample(2600, 3000, TRUE))
    b <- call_maha_dist_b(x, pairs, s, 1L)
    cc <- call_maha_dist_c(q, x, qy, s, 1L)
    nn <- call_maha_dist(q, x, s, 4L, 1L)
    for (threads in c(2L, 3L)) {
      info <- paste(name, threads)
      expect_identical(call_maha_dist_b(x, pairs, s, threads), b, info = info)
      expect_identical(call_maha_dist_c(q, x, qy, s, threads), cc, info = info)
      expect_identical(maha_dist_b(x, pairs, s, n_threads = threads), b, info = info)
      expect_identical(maha_dist_c(q, x, qy, s, n_threads = threads), cc, info = info)
    }
    for (path in kernel_paths) {
      info <- paste(name, path)
      expect_identical(with_kernel(path, call_maha_dist(q, x, s, 4L, 2L)), nn, info = info)
      for (method in c("brute", "tree")) {
        expect_identical(with_kernel(path, maha_dist(q, x, s, k = 4, method = method,
                                                     n_threads = 2L)),
                         nn, info = paste(info, method))
      }
    }
    # the radius search measures its pairs as maha_dist_c measures them
    found <- maha_radius(q, x, radius = 0.05, sigma_inv = s)
    expect_identical(found$distance,
                     maha_dist_c(q, x, cbind(found$query, found$row), s)[, 1])
  }
})

test_that("the internal whitening takes the shift it is given", {
  whiten <- function(x, s, shift) Quodrel:::whiten_rows(x, s, shift, 2L)
  x <- cbind(1e6 + 1:5, c(2, 4, 6, 8, 10))
  expect_identical(whiten(x, diag(2), c(1e6, 2)), cbind(1:5, c(0, 2, 4, 6, 8)))
  expect_identical(whiten(x, diag(2), c(0, 0)), x)
  expect_error(whiten(x, diag(2), 1), "shift must hold 2 numbers, one per column, not 1",
               fixed = TRUE)
  white <- Quodrel:::whiten_data(list(x = x, y = x + 10, sigma_inv = diag(2)), 2L)
  expect_identical(white$shift, c(1e6 + 13, 16))
  expect_identical(white$y, whiten(x + 10, diag(2), white$shift))
})

test_that("the plain reference shifts as the library does", {
  set.seed(37)
  y <- cbind(1e6 + runif(40), rnorm(40), c(NA, Inf, 3 + runif(38)), 7)
  expect_identical(ref_shift(y), reference_shift(y))
  expect_identical(ref_shift(matrix(0, 3, 0)), reference_shift(matrix(0, 3, 0)))
})
