# Paired distances across two matrices.

test_that("distances match the quadratic form on the row differences", {
  x <- random_data(30, 4, 21)
  y <- random_data(20, 4, 22)
  s <- random_weights(4, 23)
  pairs <- cbind(sample(30, 100, TRUE), sample(20, 100, TRUE))
  expected <- stats::mahalanobis(x[pairs[, 1], ] - y[pairs[, 2], ], 0, s,
                                 inverted = TRUE)
  expect_equal(call_maha_dist_c(x, y, pairs, s)[, 1], expected)
  expect_equal(maha_dist_c(x, y, pairs, s)[, 1], expected)
})

test_that("worked examples", {
  expect_identical(call_maha_dist_c(rbind(c(0, 0)), rbind(c(3, 4)), cbind(1, 1),
                                    diag(2)), matrix(25))
  expect_identical(call_maha_dist_c(matrix(1), matrix(3), cbind(1, 1), matrix(4)),
                   matrix(16))
  expect_identical(call_maha_dist_c(matrix(0, 2, 0), matrix(0, 3, 0),
                                    cbind(1:2, 3:2), matrix(0, 0, 0)),
                   matrix(0, 2, 1))
})

test_that("with y equal to x the result is that of maha_dist_b bit for bit", {
  x <- random_data(500, 7, 24)
  s <- random_weights(7, 25)
  pairs <- cbind(sample(500, 3000, TRUE), sample(500, 3000, TRUE))
  expect_identical(call_maha_dist_c(x, x, pairs, s), call_maha_dist_b(x, pairs, s))
})

test_that("each entry is judged against its own matrix", {
  x <- random_data(5, 2, 26)
  y <- random_data(2, 2, 27)
  ok <- call_maha_dist_c(x, y, rbind(c(5, 2), c(4, 1)), diag(2))
  expect_identical(ok[, 1], c(ref_sq_distance(x[5, ], y[2, ]),
                              ref_sq_distance(x[4, ], y[1, ])))
  for (pair in list(c(4, 4), c(6, 1), c(0, 1), c(1, NaN), c(1, 3))) {
    expect_error(call_maha_dist_c(x, y, rbind(pair), diag(2)),
                 "Mat::row(): index out of bounds", fixed = TRUE,
                 class = "std::out_of_range", info = toString(pair))
  }
  expect_error(call_maha_dist_c(x, y, matrix(1, 1, 1), diag(2)),
               "Mat::operator(): index out of bounds", fixed = TRUE)
  expect_error(call_maha_dist_c(x, matrix(0, 0, 2), cbind(1, 0.5), diag(2)),
               "Mat::row(): index out of bounds", fixed = TRUE)
  expect_error(maha_dist_c(x, y, cbind(1, 3), diag(2)), "names no row of `y`")
})

test_that("zero pairs give a 0 x 1 result and still raise whitening errors", {
  x <- random_data(3, 2, 28)
  y <- random_data(4, 2, 29)
  for (pairs in list(matrix(0, 0, 2), matrix(0, 0, 1), matrix(0, 0, 0))) {
    expect_identical(call_maha_dist_c(x, y, pairs, diag(2)), matrix(0, 0, 1))
  }
  expect_identical(call_maha_dist_c(matrix(0, 0, 2), y, matrix(0, 0, 2), diag(2)),
                   matrix(0, 0, 1))
  expect_identical(call_maha_dist_c(x, matrix(0, 0, 2), matrix(0, 0, 2), diag(2)),
                   matrix(0, 0, 1))
  expect_error(call_maha_dist_c(x, y, matrix(0, 0, 2), diag(c(1, -1))),
               "chol(): decomposition failed", fixed = TRUE)
  # x is whitened before y, so its dimensions are the ones reported
  expect_error(call_maha_dist_c(matrix(0, 3, 1), matrix(0, 4, 5),
                                matrix(0, 0, 2), diag(2)),
               "incompatible matrix dimensions: 3x1 and 2x2", fixed = TRUE)
  expect_error(call_maha_dist_c(x, matrix(0, 4, 5), matrix(0, 0, 2), diag(2)),
               "incompatible matrix dimensions: 4x5 and 2x2", fixed = TRUE)
})

test_that("results are identical for any thread count and in pair order", {
  x <- random_data(1000, 6, 30)
  y <- random_data(700, 6, 31)
  s <- random_weights(6, 32)
  pairs <- cbind(sample(1000, 9999, TRUE), sample(700, 9999, TRUE), 0)
  one <- call_maha_dist_c(x, y, pairs, s, 1L)
  for (n in c(2L, 5L, many_threads())) {
    expect_identical(call_maha_dist_c(x, y, pairs, s, n), one)
  }
  expect_identical(call_maha_dist_c(x, y, pairs[, 1:2], s, 3L), one)
  rows <- rev(sample(9999, 40))
  expect_identical(call_maha_dist_c(x, y, pairs[rows, ], s), one[rows, , drop = FALSE])
})

test_that("maha_dist_c() takes data frames and checks its arguments", {
  x <- data.frame(a = 1:5, b = c(2, 4, 1, 5, 3))
  y <- data.frame(a = c(0, 1, 2), b = c(1, 1, 2))
  s <- diag(2)
  expect_identical(maha_dist_c(x, y, cbind(1:3, 3:1), s),
                   call_maha_dist_c(as.matrix(x), as.matrix(y), cbind(1:3, 3:1), s))
  expect_error(maha_dist_c(x, y[, 1, drop = FALSE], cbind(1, 1), s),
               "same number of columns")
  expect_error(maha_dist_c(x, cbind(y, c = letters[1:3]), cbind(1, 1), s),
               "column 'c'")
})
