# Paired distances within one matrix.

test_that("distances match the quadratic form on the row differences", {
  x <- as.matrix(iris[, 1:4])
  s <- solve(cov(x))
  pairs <- cbind(1:150, c(150:1))
  expected <- stats::mahalanobis(x[pairs[, 1], ] - x[pairs[, 2], ], 0, s,
                                 inverted = TRUE)
  expect_equal(call_maha_dist_b(x, pairs, s)[, 1], expected)
  expect_equal(maha_dist_b(iris[, 1:4], pairs)[, 1], expected)
})

test_that("pair entries select rows by their whole part", {
  x <- rbind(c(0, 0), c(3, 4), c(6, 8))
  pairs <- cbind(c(1, 1.5, 1.999, 0.5, 2.7, 3.5, 2, 3),
                 c(2, 2, 2, 2, 1, 1, 2, 2), 99)  # third column is ignored
  expect_identical(call_maha_dist_b(x, pairs, diag(2))[, 1],
                   c(25, 25, 25, 25, 25, 100, 0, 25))
})

test_that("the exported functions read pair entries as documented", {
  # an entry v with 0 < v < n + 1 names row trunc(v - 1) + 1
  x <- rbind(c(0, 0), c(3, 4), c(6, 8))
  entries <- c(0.5, 1, 1.999, 2, 2.7, 3.5, 3.999)
  named <- c(1, 1, 1, 2, 2, 3, 3)
  expect_identical(maha_dist_b(x, cbind(entries, 1), diag(2))[, 1],
                   maha_dist_b(x, cbind(named, 1), diag(2))[, 1])
  expect_identical(maha_dist_c(x, x[3:1, ], cbind(1, entries), diag(2))[, 1],
                   maha_dist_c(x, x[3:1, ], cbind(1, named), diag(2))[, 1])
  for (v in c(0, -0.5, 4, NA)) {
    expect_error(maha_dist_b(x, cbind(1, v), diag(2)),
                 "`pairs[1, 2]` is", fixed = TRUE, info = v)
    expect_error(maha_dist_c(x, x, cbind(v, 1), diag(2)),
                 "`pairs[1, 1]` is", fixed = TRUE, info = v)
  }
})

test_that("a pair is symmetric and a row is at distance 0 from itself", {
  x <- random_data(40, 5, 11)
  s <- random_weights(5, 12)
  pairs <- cbind(sample(40, 200, TRUE), sample(40, 200, TRUE))
  forward <- call_maha_dist_b(x, pairs, s)
  expect_identical(call_maha_dist_b(x, pairs[, 2:1], s), forward)
  expect_identical(call_maha_dist_b(x, cbind(1:40, 1:40), s), matrix(0, 40, 1))
})

test_that("zero pairs give a 0 x 1 result and still factorise sigma_inv", {
  x <- random_data(4, 2, 13)
  expect_identical(call_maha_dist_b(x, matrix(0, 0, 2), diag(2)), matrix(0, 0, 1))
  expect_identical(call_maha_dist_b(x, matrix(0, 0, 1), diag(2)), matrix(0, 0, 1))
  expect_identical(call_maha_dist_b(matrix(0, 0, 2), matrix(0, 0, 2), diag(2)),
                   matrix(0, 0, 1))
  expect_error(call_maha_dist_b(x, matrix(0, 0, 2), -diag(2)),
               "chol(): decomposition failed", fixed = TRUE)
  expect_error(call_maha_dist_b(x, matrix(0, 0, 2), diag(3)),
               "incompatible matrix dimensions: 4x2 and 3x3", fixed = TRUE)
})

test_that("pair rows naming no row are refused before any distance", {
  x <- random_data(5, 2, 14)
  bad <- c(NaN, NA, 0, -1, -0.5, Inf, -Inf, 6, 6.5, 1e300, -1e300, 2^32 + 1)
  for (v in bad) {
    for (column in 1:2) {
      pairs <- cbind(c(1, 2, 3), c(2, 3, 4))
      pairs[2, column] <- v
      expect_error(call_maha_dist_b(x, pairs, diag(2)),
                   "Mat::row(): index out of bounds", fixed = TRUE,
                   class = "std::out_of_range", info = paste(v, column))
    }
  }
  # an x without rows has no valid entry, not even one between 0 and 1
  expect_error(call_maha_dist_b(matrix(0, 0, 2), cbind(0.5, 0.5), diag(2)),
               "Mat::row(): index out of bounds", fixed = TRUE)
  # one column is not a pair
  expect_error(call_maha_dist_b(x, matrix(1, 3, 1), diag(2)),
               "Mat::operator(): index out of bounds", fixed = TRUE,
               class = "std::out_of_range")
  # the last valid entries still work
  expect_identical(call_maha_dist_b(x, cbind(5.999, 1), diag(2)),
                   call_maha_dist_b(x, cbind(5, 1), diag(2)))
})

test_that("every result row belongs to its pair row for any thread count", {
  x <- random_data(2000, 9, 15)
  s <- random_weights(9, 16)
  pairs <- cbind(sample(2000, 20001, TRUE), sample(2000, 20001, TRUE))
  one <- call_maha_dist_b(x, pairs, s, 1L)
  for (n in c(2L, 7L, many_threads())) {
    expect_identical(call_maha_dist_b(x, pairs, s, n), one)
  }
  rows <- sample(20001, 50)
  expect_identical(call_maha_dist_b(x, pairs[rows, ], s, 1L), one[rows, , drop = FALSE])
})

test_that("maha_dist_b() checks its arguments with clear messages", {
  x <- random_data(10, 3, 17)
  s <- diag(3)
  expect_error(maha_dist_b(x, cbind(1, 11), s), "names no row of `x`")
  expect_error(maha_dist_b(x, cbind(NA, 1), s), "pairs\\[1, 1\\]")
  expect_error(maha_dist_b(x, matrix(1, 2, 1), s), "two columns")
  expect_error(maha_dist_b(x, cbind(1, 2), diag(2)), "3 x 3")
  expect_error(maha_dist_b(x, cbind(1, 2), s, n_threads = 0), "n_threads")
  expect_error(maha_dist_b(letters, cbind(1, 2)), "numeric")
  expect_error(maha_dist_b(x[1, , drop = FALSE], cbind(1, 1)), "sigma_inv")
  # pairs as a data frame; default sigma_inv is the inverse covariance of x
  expect_identical(maha_dist_b(x, data.frame(a = 1:3, b = 3:1)),
                   call_maha_dist_b(x, cbind(1:3, 3:1), solve(cov(x))))
})
