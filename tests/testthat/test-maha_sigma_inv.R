# maha_sigma_inv(): the inverse covariance estimates, and the errors of the
# default sigma_inv when the covariance has no inverse.

iris_x <- as.matrix(iris[, 1:4])

test_that("the sample estimate is the default sigma_inv of every function, to the bit", {
  fixtures <- list(iris = iris_x, ties = tie_data(40, 3, seed = 5),
                   rounded = round(random_data(30, 5, seed = 6), 1),
                   frame = as.data.frame(tie_data(12, 2, seed = 7)),
                   vector = c(3, 1, 4, 1, 5, 9, 2, 6))
  for (name in names(fixtures)) {
    data <- fixtures[[name]]
    x <- Quodrel:::data_matrix(data, "x")
    s <- maha_sigma_inv(data)
    expect_identical(s, Quodrel:::default_weights(x, "y"), info = name)
    plain <- solve(cov(x))
    expect_identical(s[upper.tri(s, diag = TRUE)], plain[upper.tri(plain, diag = TRUE)],
                     info = name)
    expect_true(isSymmetric(unname(s), tol = 0), info = name)
    expect_identical(dimnames(s), dimnames(plain), info = name)
    pairs <- cbind(seq_len(nrow(x)), rev(seq_len(nrow(x))))
    expect_identical(maha_dist(data, k = 3), maha_dist(data, sigma_inv = s, k = 3),
                     info = name)
    expect_identical(maha_dist_b(data, pairs), maha_dist_b(data, pairs, s), info = name)
    expect_identical(maha_dist_c(data, data, pairs), maha_dist_c(data, data, pairs, s),
                     info = name)
  }
  expect_identical(dimnames(maha_sigma_inv(iris[, 1:2])),
                   list(c("Sepal.Length", "Sepal.Width"), c("Sepal.Length", "Sepal.Width")))
  expect_null(dimnames(maha_sigma_inv(random_data(10, 2, seed = 1))))
  # integer and logical data are estimated as the doubles they hold
  int <- matrix(c(1L, 4L, 2L, 0L, 3L, 5L, 2L, 2L), 4)
  expect_identical(maha_sigma_inv(int), maha_sigma_inv(int + 0))
  lgl <- cbind(c(TRUE, FALSE, TRUE, TRUE, FALSE), c(FALSE, FALSE, TRUE, TRUE, TRUE))
  expect_identical(maha_sigma_inv(lgl), maha_sigma_inv(lgl + 0))
})

test_that("data without columns have an empty inverse", {
  empty <- matrix(0, 5, 0)
  expect_identical(dim(maha_sigma_inv(empty)), c(0L, 0L))
  expect_identical(maha_dist(empty, k = 2),
                   maha_dist(empty, sigma_inv = matrix(0, 0, 0), k = 2))
})

test_that("the pooled estimate is the plain within-group covariance, inverted", {
  ties <- tie_data(30, 3, seed = 11)
  rounded <- round(random_data(25, 4, seed = 12), 1)
  cases <- list(
    species = list(x = iris_x, group = iris$Species),
    characters = list(x = ties, group = rep(c("b", "a", "c"), 10)),
    numbers_with_a_single = list(x = rounded, group = c(rep(1:4, 6), 9)),
    logical = list(x = ties, group = rep(c(TRUE, FALSE), c(12, 18))),
    one_group = list(x = rounded, group = rep(2.5, 25)))
  for (name in names(cases)) {
    x <- cases[[name]]$x
    group <- cases[[name]]$group
    pooled <- maha_sigma_inv(x, group, method = "pooled")
    expect_equal(pooled, solve(ref_pooled_covariance(x, group)), tolerance = 1e-12,
                 info = name)
    expect_true(isSymmetric(unname(pooled), tol = 0), info = name)
  }
  expect_equal(maha_sigma_inv(rounded, rep(1, 25), "pooled"), maha_sigma_inv(rounded),
               tolerance = 1e-12)
})

test_that("a group of one row changes nothing; unused levels and the coding of groups neither", {
  x <- round(random_data(21, 3, seed = 13), 1)
  group <- c(rep(1:4, 5), 7)
  without <- maha_sigma_inv(x[-21, ], group[-21], "pooled")
  expect_identical(maha_sigma_inv(x, group, "pooled"), without)
  single_first <- maha_sigma_inv(x[c(21, 1:20), ], group[c(21, 1:20)], "pooled")
  expect_identical(single_first, without)
  labels <- c("w", "x", "y", "z")[group[-21]]
  expect_identical(maha_sigma_inv(x[-21, ], labels, "pooled"), without)
  expect_identical(maha_sigma_inv(x[-21, ], factor(labels, levels = c("q", "z", "w", "x", "y")),
                                  "pooled"), without)
  # the estimate does not move with the groups' locations
  shifted <- x[-21, ] + 100 * group[-21]
  expect_equal(maha_sigma_inv(shifted, group[-21], "pooled"), without, tolerance = 1e-9)
})

test_that("the mcd estimate is robustbase's deterministic MCD, inverted, and repeats exactly", {
  skip_if_not_installed("robustbase")
  set.seed(21)
  clean <- matrix(rnorm(200 * 3), 200, 3) %*% chol(matrix(c(4, 1, 0, 1, 2, .5, 0, .5, 1), 3))
  dirty <- clean
  dirty[1:20, ] <- dirty[1:20, ] + 25
  colnames(dirty) <- c("u", "v", "w")
  for (data in list(iris_x, dirty, as.data.frame(dirty), iris_x[, 2])) {
    x <- Quodrel:::data_matrix(data, "data")
    fit <- robustbase::covMcd(x, nsamp = "deterministic")
    mcd <- maha_sigma_inv(data, method = "mcd")
    expect_equal(unname(mcd), unname(solve(fit$cov)), tolerance = 1e-12)
    expect_identical(dimnames(mcd), if (!is.null(colnames(x))) dimnames(cov(x)))
    expect_identical(maha_sigma_inv(data, method = "mcd"), mcd)
    expect_true(isSymmetric(unname(mcd), tol = 0))
  }
  # the outliers inflate the sample estimate, not the robust one
  truth <- solve(matrix(c(4, 1, 0, 1, 2, .5, 0, .5, 1), 3))
  error <- function(estimate) max(abs(unname(estimate) - truth))
  expect_lt(error(maha_sigma_inv(dirty, method = "mcd")), error(maha_sigma_inv(dirty)) / 2)
  a <- rnorm(40)
  b <- rnorm(40)
  flat <- cbind(a, b, c = a + b)
  flat[1:10, 3] <- rnorm(10)
  expect_error(maha_sigma_inv(flat, method = "mcd"),
               "the MCD covariance matrix of `data` cannot be computed: robustbase::covMcd() says",
               fixed = TRUE)
  expect_error(maha_sigma_inv(cbind(a, b, c = a + b), method = "mcd"),
               "the covariance matrix of `data` is singular: column(s) 'c' are linear combinations",
               fixed = TRUE)
  expect_error(Quodrel:::need_package("Quodrel.not.a.package", "method \"mcd\""),
               "method \"mcd\" needs the package Quodrel.not.a.package: install it with install.packages(\"Quodrel.not.a.package\")",
               fixed = TRUE)
})

test_that("a singular covariance names the columns to blame", {
  set.seed(31)
  a <- rnorm(12)
  b <- round(rnorm(12), 1)
  d <- rnorm(12)
  small <- tie_data(15, 2, seed = 32)
  cases <- list(
    list(cbind(a = a, k = 2, b = b), "column(s) 'k' are constant"),
    list(unname(cbind(a, 2, b)), "column(s) 2 are constant"),
    list(cbind(a = a, b = b, c = a + b, d = d), "column(s) 'c' are linear combinations of the others"),
    list(unname(cbind(a, b, a + b, d)), "column(s) 3 are linear combinations of the others"),
    list(cbind(a = a, b = b, a2 = a), "column(s) 'a2' are linear combinations of the others"),
    list(unname(cbind(a, b, a)), "column(s) 3 are linear combinations of the others"),
    # solve() inverts this one, but the inverse is noise
    list(cbind(a = a, b = b, c = a + b + 1e-7 * d), "column(s) 'c' are linear combinations"),
    list(cbind(small, small[, 1] - 2 * small[, 2]), "column(s) 3 are linear combinations"),
    list(cbind(a = a, k = TRUE, b = b, s = a + b, d = d, t = a - b / 3),
         "column(s) 'k' are constant and column(s) 's', 't' are linear combinations of the others"),
    list(data.frame(a = a, b = b, k = 0.1, s = 3 * a - b),
         "column(s) 'k' are constant and column(s) 's' are linear combinations"),
    list(`colnames<-`(cbind(a, b, a + b), c("a", "", "c")), "column(s) 'c' are linear"),
    list(`colnames<-`(cbind(a, b, d, a + b), c("a", "b", "d", "")), "column(s) 4 are linear"))
  for (case in cases) {
    data <- case[[1]]
    expected <- case[[2]]
    expect_error(maha_dist(data, k = 1),
                 paste0("`sigma_inv` must be given: the covariance matrix of `y` is singular: ",
                        expected), fixed = TRUE)
    expect_error(maha_dist_b(data, cbind(1, 2)),
                 paste0("the covariance matrix of `x` is singular: ", expected), fixed = TRUE)
    expect_error(maha_dist_c(data, data, cbind(1, 2)),
                 paste0("the covariance matrix of `y` is singular: ", expected), fixed = TRUE)
    expect_error(maha_dist(data, k = 1), "; drop them or pass `sigma_inv`$")
    expect_error(maha_sigma_inv(data),
                 paste0("the covariance matrix of `data` is singular: ", expected), fixed = TRUE)
  }
  # independent columns whose scales solve() cannot bridge
  expect_error(maha_dist(cbind(a * 1e-12, d * 1e12), k = 1),
               "`sigma_inv` must be given: the covariance matrix of `y` cannot be inverted (system is computationally singular: reciprocal condition number = ",
               fixed = TRUE)
  expect_error(maha_dist(cbind(a * 1e-12, d * 1e12), k = 1),
               "): if its columns differ greatly in scale, rescale them", fixed = TRUE)
  nearly <- cbind(a = a, b = b, c = a + b + 1e-6 * d)
  expect_identical(maha_sigma_inv(nearly)[1, ], solve(cov(nearly))[1, ])
  expect_error(maha_dist(cbind(a, b)[1:2, ], k = 1),
               "the covariance matrix of `y` is singular, as `y` has 2 rows for 2 columns (at least 3 are needed)",
               fixed = TRUE)
})

test_that("a singular pooled covariance names the columns within the groups", {
  set.seed(41)
  group <- rep(1:3, each = 8)
  a <- rnorm(24)
  b <- rnorm(24)
  shifted <- a + b + 10 * group  # a + b within every group, not overall
  x <- cbind(a = a, b = b, c = shifted)
  expect_true(all(is.finite(maha_sigma_inv(x))))
  expect_error(maha_sigma_inv(x, group, "pooled"),
               "the pooled within-group covariance matrix of `data` is singular: column(s) 'c' are linear combinations of the others; drop them",
               fixed = TRUE)
  expect_error(maha_sigma_inv(cbind(a = a, level = group, b = b), group, "pooled"),
               "column(s) 'level' are constant within every group", fixed = TRUE)
  expect_error(maha_sigma_inv(x[1:5, ], c(1, 1, 2, 3, 4), "pooled"),
               "the pooled within-group covariance matrix of `data` is singular, as `data` has 5 rows in 4 groups for 3 columns (the rows less the groups must be at least 3)",
               fixed = TRUE)
  expect_error(maha_sigma_inv(a[1:4], 1:4, "pooled"),
               "has 4 rows in 4 groups for 1 columns (the rows less the groups must be at least 1)",
               fixed = TRUE)
})

test_that("missing values in the data are blamed for the missing default sigma_inv", {
  x <- iris_x
  x[c(3, 70), 2] <- NA
  na_message <- function(arg) {
    sprintf("`%s` has missing values, so its covariance cannot be estimated: pass `sigma_inv` (for instance maha_sigma_inv(na.omit(%s)))",
            arg, arg)
  }
  expect_error(maha_dist(x, k = 2), na_message("y"), fixed = TRUE)
  expect_error(maha_dist(iris_x, x, k = 2), na_message("y"), fixed = TRUE)
  expect_error(maha_dist_b(x, cbind(1, 2)), na_message("x"), fixed = TRUE)
  expect_error(maha_dist_c(iris_x, x, cbind(1, 2)), na_message("y"), fixed = TRUE)
  # missing values in the query rows need no covariance of theirs
  expect_identical(maha_dist(x, iris_x, k = 2), maha_dist(x, iris_x, maha_sigma_inv(iris_x), k = 2))
  # the advice works, and the rows with missing values count as absent
  advised <- maha_dist(x, sigma_inv = maha_sigma_inv(na.omit(x)), k = 2)
  expect_identical(advised$positions[3, ], c(0, 0))
  expect_false(any(advised$positions == 70))
  expect_error(maha_sigma_inv(x),
               "`data` has missing values, so its covariance cannot be estimated: drop the rows that have them (for instance maha_sigma_inv(na.omit(data)))",
               fixed = TRUE)
  expect_error(maha_sigma_inv(x, iris$Species, "pooled"),
               "`data` has missing values, so its covariance cannot be estimated: drop the rows that have them, and the same entries of `group`",
               fixed = TRUE)
  x[3, 2] <- NaN
  expect_error(maha_dist(x, k = 1), na_message("y"), fixed = TRUE)
  x[c(3, 70), 2] <- c(1, Inf)
  expect_error(maha_dist(x, k = 1),
               "`y` has infinite values, so its covariance cannot be estimated: pass `sigma_inv`",
               fixed = TRUE)
  expect_error(maha_sigma_inv(x, method = "mcd"), "`data` has infinite values")
})

test_that("bad arguments are refused with their names", {
  x <- iris_x
  cases <- list(
    list(quote(maha_sigma_inv(x, method = "median")),
         "`method` must be one of \"sample\", \"pooled\" or \"mcd\", not \"median\""),
    list(quote(maha_sigma_inv(x, method = 2)), "`method` must be one of \"sample\", \"pooled\" or \"mcd\""),
    list(quote(maha_sigma_inv(x, method = c("sample", "mcd"))), "`method` must be one of"),
    list(quote(maha_sigma_inv(x, method = NA_character_)), "`method` must be one of"),
    list(quote(maha_sigma_inv(x, method = "pooled")),
         "method \"pooled\" needs `group`, the group of each row of `data`"),
    list(quote(maha_sigma_inv(x, iris$Species)), "`group` is used only by method \"pooled\""),
    list(quote(maha_sigma_inv(x, iris$Species, "mcd")), "`group` is used only by method \"pooled\""),
    list(quote(maha_sigma_inv(x, iris$Species[-1], "pooled")),
         "`group` must have one entry per row of `data` (150), not 149"),
    list(quote(maha_sigma_inv(x, replace(iris$Species, 9, NA), "pooled")),
         "`group` has missing values (the first at row 9): give every row a group or drop the rows without one"),
    list(quote(maha_sigma_inv(x, as.list(iris$Species), "pooled")),
         "`group` must be a factor, character, numeric or logical vector"),
    list(quote(maha_sigma_inv(x, cbind(iris$Species), "pooled")),
         "`group` must be a factor, character, numeric or logical vector"),
    list(quote(maha_sigma_inv(iris)), paste("`data` must have only numeric or logical columns; column 'Species' is factor:",
               "drop it, or code it as numbers first (model.matrix(~ Species - 1, data)")),
    list(quote(maha_sigma_inv(letters)), "`data` must be a numeric matrix, data frame or vector"),
    list(quote(maha_sigma_inv(x[1, , drop = FALSE])), "`data` must have at least two rows"),
    list(quote(maha_sigma_inv(x[1:4, ])),
         "the covariance matrix of `data` is singular, as `data` has 4 rows for 4 columns (at least 5 are needed)"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
  expect_identical(maha_sigma_inv(x, iris$Species, "pool"), maha_sigma_inv(x, iris$Species, "pooled"))
  expect_identical(maha_sigma_inv(x, method = "sample"), maha_sigma_inv(x))
})

test_that("the caller's objects are left as they were", {
  x <- tie_data(20, 3, seed = 51)
  group <- factor(rep(c("p", "q"), 10), levels = c("q", "p", "r"))
  kept <- list(x, group)
  maha_sigma_inv(x, group, "pooled")
  maha_sigma_inv(x)
  expect_identical(list(x, group), kept)
})
