# The R-facing surface: the routine table, argument conversion, error
# conditions, result shapes and the exported functions' conveniences.

test_that("the three routines and the internal ones are registered, by name only", {
  routines <- getDLLRegisteredRoutines("Quodrel")$.Call
  expect_setequal(names(routines),
                  c("_Quodrel_maha_dist", "_Quodrel_maha_dist_b", "_Quodrel_maha_dist_c",
                    "_Quodrel_whitened", "_Quodrel_nearest_whitened",
                    "_Quodrel_radius_whitened", "_Quodrel_merge_nearest",
                    "_Quodrel_paired_whitened", "_Quodrel_reference_index",
                    "_Quodrel_tree_work", "_Quodrel_scan_kernel",
                    "_Quodrel_zero_matrix", "_Quodrel_put_rows",
                    "_Quodrel_radius_tree_work", "_Quodrel_reference_shift"))
  expect_identical(vapply(routines[c("_Quodrel_maha_dist", "_Quodrel_maha_dist_b",
                                     "_Quodrel_maha_dist_c")],
                          function(r) r$numParameters, numeric(1)),
                   c(`_Quodrel_maha_dist` = 5, `_Quodrel_maha_dist_b` = 4,
                     `_Quodrel_maha_dist_c` = 5))
  expect_error(.Call("maha_dist_b", matrix(0), cbind(1, 1), diag(1), 1L,
                     PACKAGE = "Quodrel"))
  expect_error(.Call(routine("maha_dist_b"), matrix(0), cbind(1, 1), diag(1)))
})

test_that("matrix arguments must be matrices", {
  not_matrices <- list(vector = c(1, 2), frame = data.frame(a = 1),
                       array = array(0, c(1, 1, 1)), null = NULL)
  for (name in names(not_matrices)) {
    err <- tryCatch(call_maha_dist_b(not_matrices[[name]], cbind(1, 1), diag(1)),
                    error = identity)
    expect_identical(conditionMessage(err), "Not a matrix.", info = name)
    expect_identical(class(err)[1], "Rcpp::not_a_matrix")
    expect_s3_class(err, c("C++Error", "error"))
    err <- tryCatch(call_maha_dist(matrix(0), matrix(0), not_matrices[[name]], 1L),
                    error = identity)
    expect_identical(conditionMessage(err), "Not a matrix.", info = name)
  }
  expect_error(call_maha_dist_b(matrix("a"), cbind(1, 1), diag(1)),
               "Not compatible with requested type: [type=character; target=double].",
               fixed = TRUE, class = "Rcpp::not_compatible")
})

test_that("integer, logical and double data give the same results", {
  int <- matrix(c(1L, 4L, 2L, 0L, 3L, 5L), 3)
  lgl <- matrix(c(TRUE, FALSE, TRUE, TRUE, FALSE, FALSE), 3)
  pairs <- cbind(1:3, c(2L, 3L, 1L))
  for (m in list(int, lgl)) {
    expect_identical(call_maha_dist_b(m, pairs, diag(2L)),
                     call_maha_dist_b(m + 0, pairs + 0, diag(2)))
    expect_identical(call_maha_dist(m, m, diag(2), 2L),
                     call_maha_dist(m + 0, m + 0, diag(2), 2L))
  }
})

test_that("integer arguments are single values, truncated toward zero", {
  x <- random_data(6, 2, 41)
  y <- random_data(9, 2, 42)
  expect_identical(call_maha_dist(x, y, diag(2), 2.9, 2.9),
                   call_maha_dist(x, y, diag(2), 2L, 2L))
  expect_identical(call_maha_dist(x, y, diag(2), TRUE, 1L),
                   call_maha_dist(x, y, diag(2), 1L, 1L))
  expect_error(call_maha_dist(x, y, diag(2), c(1L, 2L)),
               "Expecting a single value: [extent=2].", fixed = TRUE,
               class = "Rcpp::not_compatible")
  expect_error(call_maha_dist_b(x, cbind(1, 1), diag(2), NULL),
               "Expecting a single value: [extent=0].", fixed = TRUE)
  expect_error(call_maha_dist_c(x, y, cbind(1, 1), diag(2), "two"),
               "Not compatible with requested type: [type=character; target=integer].",
               fixed = TRUE)
})

test_that("arguments are converted from the last to the first", {
  expect_error(call_maha_dist_b(1:3, cbind(1, 1), diag(1), c(1L, 2L)),
               "extent=2", fixed = TRUE)
  expect_error(call_maha_dist(1:3, matrix(0), matrix(0), c(1L, 2L), 1L),
               "extent=2", fixed = TRUE)
  expect_error(call_maha_dist_c(1:3, 1:3, matrix("p"), diag(1), 1L), "Not compatible",
               fixed = TRUE)
  expect_error(call_maha_dist_c(matrix(0), 1:3, cbind(1, 1), list(), 1L),
               "Not a matrix.", fixed = TRUE)
})

test_that("results are plain double matrices without names", {
  x <- matrix(c(1, 2, 3, 4), 2, dimnames = list(c("r1", "r2"), c("a", "b")))
  pairs <- matrix(c(1, 2), 1, dimnames = list("p", c("i", "j")))
  for (d in list(call_maha_dist_b(x, pairs, diag(2)),
                 call_maha_dist_c(x, x, pairs, diag(2)))) {
    expect_identical(attributes(d), list(dim = c(1L, 1L)))
    expect_type(d, "double")
  }
  nn <- call_maha_dist(x, x, diag(2), 2L)
  expect_identical(names(attributes(nn)), "names")
  expect_identical(names(nn), c("positions", "distances"))
  expect_identical(attributes(nn$positions), list(dim = c(2L, 2L)))
  expect_type(nn$positions, "double")
  expect_identical(call_maha_dist_b(x, pairs[0, , drop = FALSE], diag(2)),
                   matrix(0, 0, 1))
})

test_that("errors are R conditions with the exception's class", {
  err <- tryCatch(call_maha_dist_b(matrix(0, 2, 2), cbind(1, 2), -diag(2)),
                  error = identity)
  expect_identical(class(err),
                   c("std::runtime_error", "C++Error", "error", "condition"))
  expect_identical(names(unclass(err)), c("message", "call", "cppstack"))
  expect_identical(conditionMessage(err), "chol(): decomposition failed")
  # a user's own stop() does not get in the way
  assign("stop", function(...) "not an error", envir = globalenv())
  on.exit(rm("stop", envir = globalenv()))
  expect_error(call_maha_dist_b(matrix(0, 2, 2), cbind(1, 2), -diag(2)),
               "chol(): decomposition failed", fixed = TRUE)
})

test_that("the caller's objects are never changed", {
  x <- random_data(20, 3, 43)
  y <- random_data(15, 3, 44)
  s <- random_weights(3, 45)
  pairs <- cbind(1:10, 10:1)
  int <- matrix(1:60, 20)
  copies <- unserialize(serialize(list(x, y, s, pairs, int), NULL))
  call_maha_dist(x, y, s, 3L)
  call_maha_dist_b(x, pairs, s)
  call_maha_dist_c(x, y, pairs, s)
  call_maha_dist_b(int, pairs, diag(3))
  try(call_maha_dist_b(x, pairs, -s), silent = TRUE)
  try(call_maha_dist_c(x, y, pairs * 10, s), silent = TRUE)
  maha_dist(as.data.frame(x), y, s, k = 2)
  expect_identical(list(x, y, s, pairs, int), copies)
})

test_that("the exported functions accept data frames and vectors", {
  df <- iris[1:30, 1:4]
  m <- as.matrix(df)
  s <- solve(cov(m))
  expect_identical(maha_dist(df, df, s, k = 3), call_maha_dist(m, m, s, 3L))
  expect_identical(maha_dist_b(df, cbind(1:4, 4:1), s),
                   call_maha_dist_b(m, cbind(1:4, 4:1), s))
  v <- c(1, 4, 2, 8)
  expect_identical(maha_dist_b(v, cbind(1, 4), matrix(1)), matrix(49))
  expect_error(maha_dist(iris, k = 1), "column 'Species'")
  expect_error(maha_dist(m, k = 2.5), "`k` must be a single whole number")
})

test_that("the default thread count follows the option and the limits", {
  old <- options(Quodrel.threads = 3)
  on.exit(options(old))
  env <- Sys.getenv(c("_R_CHECK_LIMIT_CORES_", "_R_CHECK_PACKAGE_NAME_",
                      "OMP_THREAD_LIMIT"), unset = NA)
  on.exit(for (name in names(env)) {
    if (is.na(env[[name]])) Sys.unsetenv(name)
    else do.call(Sys.setenv, as.list(env[name]))
  }, add = TRUE)
  Sys.unsetenv(c("_R_CHECK_LIMIT_CORES_", "_R_CHECK_PACKAGE_NAME_",
                 "OMP_THREAD_LIMIT"))
  expect_identical(quodrel_threads(), 3L)
  Sys.setenv(OMP_THREAD_LIMIT = "2")
  expect_identical(quodrel_threads(), 2L)
  Sys.unsetenv("OMP_THREAD_LIMIT")
  options(Quodrel.threads = 64)
  Sys.setenv(`_R_CHECK_LIMIT_CORES_` = "TRUE")
  expect_identical(quodrel_threads(), 2L)
  Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
  options(Quodrel.threads = NULL)
  expect_identical(quodrel_threads(), max(1L, parallel::detectCores()))
})

test_that("weight-matrix problems are explained in terms of the arguments", {
  x <- as.matrix(iris[, 1:4])
  expect_error(maha_dist(x[1:3, ], k = 1),
               "`sigma_inv` must be given: the covariance matrix of `y` is singular, as `y` has 3 rows for 4 columns (at least 5 are needed)",
               fixed = TRUE)
  expect_error(maha_dist_c(x, x[1:3, ], cbind(1, 2)),
               "covariance matrix of `y` is singular, as `y` has 3 rows")
  for (call in list(quote(maha_dist(x, x, -diag(4))),
                    quote(maha_dist_b(x, cbind(1, 2), -diag(4))),
                    quote(maha_dist_c(x, x, cbind(1, 2), -diag(4))))) {
    expect_error(eval(call), "`sigma_inv` must be symmetric positive definite",
                 fixed = TRUE)
  }
})

test_that("an asymmetric sigma_inv gets an R warning; nothing native is printed", {
  x <- random_data(30, 3, 51)
  pairs <- cbind(1:30, 30:1)
  s <- random_weights(3, 52)
  lopsided <- s
  lopsided[1, 3] <- s[1, 3] + 1
  upper_only <- s
  upper_only[lower.tri(upper_only)] <- 0
  # Armadillo compares the corners [3, 1] and [1, 3] to within 1e4 * eps; a
  # matrix this close to symmetric would still make it print its warning
  rounded <- s
  rounded[3, 1] <- s[3, 1] * (1 + 1e-10)
  operations <- list(
    knn = function(w) maha_dist(x, x, w, k = 3),
    within = function(w) maha_dist_b(x, pairs, w),
    across = function(w) maha_dist_c(x, x, pairs, w))
  for (name in names(operations)) {
    run <- operations[[name]]
    printed <- capture.output(type = "message", {
      expect_warning(lopsided_result <- run(lopsided),
                     "`sigma_inv` is not symmetric: [3, 1] is", fixed = TRUE)
      # only the upper triangle counts, as it always did
      expect_identical(lopsided_result, suppressWarnings(run(replace(
        lopsided, lower.tri(lopsided), t(lopsided)[lower.tri(lopsided)]))), info = name)
      expect_warning(upper_result <- run(upper_only), "only its upper triangle is used",
                     fixed = TRUE)
      expect_identical(upper_result, run(s), info = name)
      expect_error(run(replace(s, 5, NaN)), "missing or infinite entries",
                   fixed = TRUE, info = name)
      expect_identical(run(rounded), run(s), info = name)
    })
    expect_identical(printed, character(0), info = name)
  }
})

test_that("the default sigma_inv is never called asymmetric", {
  # nearly collinear columns: solve(cov(x)) is symmetric only to 2e-8
  set.seed(1)
  z <- matrix(rnorm(3000), 1000)
  x <- cbind(z, z[, 1] + 1e-5 * rnorm(1000), 3 * z[, 2] + z[, 3] + 1e-5 * rnorm(1000))
  s <- solve(cov(x))
  expect_gt(max(abs(s - t(s))), sqrt(.Machine$double.eps) * max(abs(s)))
  # (the factorisation of so nearly singular a matrix may fail as well)
  expect_warning(tryCatch(maha_dist(x[1:3, ], x, s, k = 2), error = function(e) NULL),
                 "`sigma_inv` is not symmetric:", fixed = TRUE)
  expect_no_warning(tryCatch(maha_dist(x[1:3, ], x, k = 2), error = function(e) NULL))
})

test_that("bounds in messages are whole numbers", {
  x <- random_data(10, 2, 53)
  expect_error(maha_dist_b(x, cbind(1, 2), diag(2), n_threads = 0),
               "`n_threads` must be a single whole number between 1 and 2147483647",
               fixed = TRUE)
  expect_error(maha_dist(x, x, diag(2), k = 11),
               "`k` must be a single whole number between 0 and 10", fixed = TRUE)
  expect_error(maha_dist(x[0, ], x, diag(2), k = -1),
               "`k` must be a single whole number between 0 and 2147483647",
               fixed = TRUE)
})

test_that("no routine or function touches R's random-number state", {
  # Entering R's RNG scope would create .Random.seed: future_lapply() then
  # warns of an unreliable value, and fails under future.rng.onMisuse =
  # "error".
  saved <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    get(".Random.seed", envir = globalenv())
  on.exit(if (!is.null(saved)) assign(".Random.seed", saved, envir = globalenv()))
  x <- cbind(1e9 + c(1, 3, 4, 2, 6), c(2, 5, 4, 7, 1))
  pairs <- cbind(1:4, 2:5)
  s <- diag(2)
  calls <- list(
    b = function() maha_dist_b(x, pairs),
    c = function() maha_dist_c(x, x[5:1, ], pairs),
    nearest = function() maha_dist(x, k = 2),
    radius = function() maha_radius(x, radius = 1, sigma_inv = s),
    routine = function() call_maha_dist(x, x, s, 2L),
    routine_b = function() call_maha_dist_b(x, pairs, s),
    routine_c = function() call_maha_dist_c(x, x, pairs, s))
  for (name in names(calls)) {
    suppressWarnings(rm(".Random.seed", envir = globalenv()))
    calls[[name]]()
    expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE),
                 label = name)
  }
})
