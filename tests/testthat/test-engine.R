# The shared engine: thread-count control, whitening, the static division of
# work and the fixed order in which a squared distance is accumulated.

test_that("any requested thread count runs and gives identical results", {
  x <- random_data(300, 7, 1)
  pairs <- cbind(sample(300, 1000, TRUE), sample(300, 1000, TRUE))
  s <- random_weights(7, 2)
  one <- call_maha_dist_b(x, pairs, s, 1L)
  # 0 and less mean one thread; values above the processors or the runtime's
  # limit are capped instead of making the runtime end the process.
  for (n in c(0L, -3L, NA_integer_, 2L, 3L, many_threads(), 50000L,
              .Machine$integer.max)) {
    expect_identical(call_maha_dist_b(x, pairs, s, n), one, info = n)
  }
  nn <- call_maha_dist(x, x, s, 5L, 1L)
  expect_identical(call_maha_dist(x, x, s, 5L, 50000L), nn)
  expect_identical(call_maha_dist_c(x, x, pairs, s, 50000L), one)
})

test_that("more threads than items leaves the extra threads idle", {
  x <- random_data(5, 3, 3)
  pairs <- cbind(1:3, 3:1)
  expect_identical(call_maha_dist_b(x, pairs, diag(3), many_threads()),
                   call_maha_dist_b(x, pairs, diag(3), 1L))
})

test_that("work is divided in contiguous shares and counts never wrap", {
  source_with_headers('
    #include <Rcpp.h>
    #include <quodrel/kernel.h>
    // [[Rcpp::export]]
    Rcpp::NumericMatrix shares(double n, int threads) {
      Rcpp::NumericMatrix out(threads, 2);
      for (int t = 0; t < threads; ++t) {
        quodrel::ItemRange r = quodrel::thread_share(
            static_cast<std::size_t>(n), threads, t);
        out(t, 0) = static_cast<double>(r.begin);
        out(t, 1) = static_cast<double>(r.end);
      }
      return out;
    }', environment())
  expect_identical(shares(10, 4), cbind(c(0, 3, 6, 8), c(3, 6, 8, 10)))
  expect_identical(shares(3, 4), cbind(c(0, 1, 2, 3), c(1, 2, 3, 3)))
  expect_identical(shares(0, 3), matrix(0, 3, 2))
  # Item counts beyond 32 bits stay whole: every item belongs to one share.
  big <- 2^32 + 5
  s <- shares(big, 4)
  expect_identical(s[1, 1], 0)
  expect_identical(s[4, 2], big)
  expect_identical(s[-1, 1], s[-4, 2])
  expect_identical(s[, 2] - s[, 1], c(rep(2^30 + 2, 1), rep(2^30 + 1, 3)))
})

test_that("even and odd columns are summed separately and added last", {
  # squares 1, s, 0, s with s = 9 * 2^-56: one running sum would round
  # twice upwards (1 + 2^-51); the two sums give 1 + 2^-52.
  d <- 3 * 2^-28
  x <- rbind(c(0, 0, 0, 0), c(1, d, 0, d))
  expected <- (1 + 0) + (d * d + d * d)
  running <- ((1 + d * d) + 0) + d * d
  expect_false(identical(expected, running))
  expect_identical(call_maha_dist_b(x, cbind(1, 2), diag(4))[1, 1], expected)
  expect_identical(call_maha_dist(x[1, , drop = FALSE], x[2, , drop = FALSE],
                                  diag(4), 1L)$distances[1, 1], expected)
})

test_that("each square is rounded before it is added (no fused multiply-add)", {
  # even sum over columns 1 and 3: a^2 + b^2 with b^2 not representable;
  # a fused multiply-add would round once and give the next double up.
  a <- 1.1767578125
  b <- 1.000000506912329
  x <- rbind(c(0, 0, 0), c(a, 0, b))
  expected <- a * a + b * b
  expect_identical(expected, 2.3847599631046998)
  expect_identical(call_maha_dist_b(x, cbind(1, 2), diag(3))[1, 1], expected)
  expect_identical(call_maha_dist_c(x, x, cbind(2, 1), diag(3))[1, 1], expected)
  for (path in kernel_paths) {
    nn <- with_kernel(path, call_maha_dist(x[1, , drop = FALSE], x[c(2, 2, 2, 2, 2), ],
                                           diag(3), 1L))
    expect_identical(nn$distances[1, 1], expected, info = path)
  }
})

test_that("distances follow the reference order of accumulation for any width", {
  for (p in c(1, 2, 3, 5, 8, 13)) {
    x <- random_data(6, p, p)
    pairs <- cbind(1:6, 6:1)
    expected <- vapply(1:6, function(r) ref_sq_distance(x[r, ], x[7 - r, ]),
                       numeric(1))
    expect_identical(call_maha_dist_b(x, pairs, diag(p))[, 1], expected,
                     info = p)
  }
})

test_that("the scan's vector loop can be forced and says which it is", {
  path <- function() .Call(routine("scan_kernel"))
  expect_true(with_kernel("best", path()) %in% c("avx512", "avx2", "portable"))
  expect_identical(with_kernel("scalar", path()), "scalar")
  expect_identical(with_kernel("portable", path()), "portable")
  expect_true(with_kernel("avx2", path()) %in% c("avx2", "portable"))
  # the block sizes follow the loop's speed; the results do not
  expect_gte(with_kernel("best", Quodrel:::scan_speedup()),
             with_kernel("avx2", Quodrel:::scan_speedup()))
})

test_that("whitening applies the Cholesky factor of sigma_inv", {
  # sigma_inv = 4 gives the factor 2: rows 1 and 3 are 16 apart.
  expect_identical(call_maha_dist_b(matrix(c(1, 3)), cbind(1, 2), matrix(4)),
                   matrix(16))
  # identity: plain sums of squared differences
  expect_identical(call_maha_dist_b(rbind(c(0, 0), c(3, 4)), cbind(1, 2),
                                    diag(2)), matrix(25))
  # a general weight matrix agrees with the quadratic form
  x <- random_data(50, 4, 5)
  s <- random_weights(4, 6)
  pairs <- cbind(1:50, 50:1)
  expect_equal(call_maha_dist_b(x, pairs, s)[, 1],
               stats::mahalanobis(x[1:50, ] - x[50:1, ], 0, s, inverted = TRUE))
})

test_that("only the upper triangle of sigma_inv is used", {
  x <- random_data(20, 2, 7)
  pairs <- cbind(1:20, 20:1)
  symmetric <- call_maha_dist_b(x, pairs, matrix(c(2, 1, 1, 2), 2))
  msg <- capture.output(
    upper_only <- call_maha_dist_b(x, pairs, matrix(c(2, 0, 1, 2), 2)),
    type = "message")
  expect_identical(upper_only, symmetric)
  expect_identical(msg, c("", "warning: chol(): given matrix is not symmetric"))
  # a tiny asymmetry may pass the symmetry test silently; the result is the
  # same either way
  expect_identical(suppressMessages(
    call_maha_dist_b(x, pairs, matrix(c(2, 1 + 1e-15, 1, 2), 2))), symmetric)
})

test_that("weight matrices that cannot be factorised fail before any work", {
  x <- random_data(4, 2, 8)
  cases <- list(
    list(s = diag(c(1, 0)), msg = "chol(): decomposition failed",
         class = "std::runtime_error"),
    list(s = diag(c(1, -2)), msg = "chol(): decomposition failed",
         class = "std::runtime_error"),
    list(s = matrix(c(1, 2, 2, 1), 2), msg = "chol(): decomposition failed",
         class = "std::runtime_error"),
    list(s = matrix(NaN, 2, 2), msg = "chol(): decomposition failed",
         class = "std::runtime_error"),
    list(s = matrix(1, 2, 3), msg = "chol(): given matrix must be square sized",
         class = "std::logic_error"))
  for (case in cases) {
    printed <- capture.output(
      err <- tryCatch(call_maha_dist_b(x, cbind(1, 2), case$s),
                      error = identity), type = "message")
    expect_identical(conditionMessage(err), case$msg)
    expect_identical(class(err), c(case$class, "C++Error", "error", "condition"))
    if (case$class == "std::logic_error") expect_identical(printed, character(0))
  }
})

test_that("data whose columns do not fit sigma_inv are refused", {
  expect_error(call_maha_dist_b(matrix(0, 5, 3), cbind(1, 2), diag(4)),
               "matrix multiplication: incompatible matrix dimensions: 5x3 and 4x4",
               fixed = TRUE, class = "std::logic_error")
  expect_error(call_maha_dist_b(matrix(0, 2, 1), cbind(1, 2), matrix(0, 0, 0)),
               "incompatible matrix dimensions: 2x1 and 0x0", fixed = TRUE)
  # no columns and an empty sigma_inv: every distance is 0
  expect_identical(call_maha_dist_b(matrix(0, 3, 0), cbind(1:3, 3:1),
                                    matrix(0, 0, 0)), matrix(0, 3, 1))
})

test_that("a missing value makes every distance of its row NaN", {
  x <- rbind(c(1, NA, 3), c(0, 0, 0), c(1, 1, 1))
  d <- call_maha_dist_b(x, cbind(c(1, 2, 1), c(2, 3, 3)), diag(3))[, 1]
  expect_true(is.na(d[1]) && is.na(d[3]))
  expect_identical(d[2], 3)
})

test_that("data without columns or rows need no matrix algebra and give 0", {
  # (the sanitizer build of the test run sees any undefined behaviour here)
  none <- matrix(0, 0, 0)
  expect_identical(maha_dist_b(matrix(numeric(0), 3, 0), cbind(1, 2),
                               sigma_inv = none), matrix(0))
  expect_identical(maha_dist_c(matrix(0, 2, 0), matrix(0, 4, 0),
                               cbind(1:2, 4:3), none), matrix(0, 2, 1))
  for (path in kernel_paths) {
    nn <- with_kernel(path, maha_dist(matrix(0, 3, 0), matrix(0, 5, 0), none, k = 2))
    # every row of y is at distance 0: the first one stands for them all
    expect_identical(nn, list(positions = cbind(c(1, 1, 1), 0),
                              distances = matrix(0, 3, 2)), info = path)
  }
  s <- random_weights(3, 9)
  expect_identical(call_maha_dist_b(matrix(0, 0, 3), matrix(0, 0, 2), s),
                   matrix(0, 0, 1))
  expect_identical(call_maha_dist_c(matrix(0, 0, 3), random_data(4, 3, 10),
                                    matrix(0, 0, 2), s), matrix(0, 0, 1))
  expect_identical(call_maha_dist(matrix(0, 0, 3), random_data(4, 3, 10), s, 2L),
                   list(positions = matrix(0, 0, 2), distances = matrix(0, 0, 2)))
  expect_identical(call_maha_dist(random_data(2, 3, 11), matrix(0, 0, 3), s, 0L),
                   list(positions = matrix(0, 2, 0), distances = matrix(0, 2, 0)))
})

test_that("large matrices are whitened in blocks of rows to the same bits", {
  # The internal whitening cuts matrices of 2048 rows or more into blocks of
  # 1024 rows shared among the threads; smaller matrices go through
  # Armadillo whole, as the registered routines whiten.
  # The same holds for rows shifted before whitening (a shift with zeros in
  # it, and none at all); with 150 columns a thread shifts fewer rows than
  # a block at a time.
  whiten <- function(x, s, n_threads, shift = numeric(ncol(x)))
    .Call(routine("whitened"), x, s, shift, n_threads)
  for (p in c(1, 2, 3, 7, 20, 150)) {
    s <- random_weights(p, 130 + p)
    for (n in c(2047, 2048, 3071, 5000)) {
      x <- random_data(n, p, 140 + n)
      x[c(5, 1500, n), 1] <- c(NA, Inf, NaN)
      x[2100 %% n, ] <- -Inf
      pieces <- split(seq_len(n), ceiling(seq_len(n) / 1000))
      for (shift in list(numeric(p), 1e6 * (seq_len(p) %% 2))) {
        whole <- do.call(rbind, lapply(pieces, function(r)
          whiten(x[r, , drop = FALSE], s, 1L, shift)))
        for (threads in c(1L, 2L, many_threads())) {
          expect_identical(whiten(x, s, threads, shift), whole,
                           info = paste(p, n, threads, shift[1]))
        }
      }
    }
  }
  expect_error(whiten(random_data(3000, 3, 1), diag(2), 2L),
               "incompatible matrix dimensions: 3000x3 and 2x2", fixed = TRUE)
  expect_error(whiten(random_data(3000, 3, 1), -diag(3), 2L),
               "chol(): decomposition failed", fixed = TRUE)
  expect_error(whiten(random_data(3000, 3, 1), diag(3), 2L, c(0, 1)),
               "shift must hold 3 numbers, one per column, not 2", fixed = TRUE)
})

test_that("a small search on fewer threads than asked for gives the same result", {
  x <- random_data(300, 3, 150)
  y <- random_data(2000, 3, 151)
  all_threads <- maha_dist(x, y, diag(3), k = 4, n_threads = many_threads())
  old <- Sys.getenv("QUODREL_THREAD_WORK")
  on.exit(Sys.setenv(QUODREL_THREAD_WORK = old))
  for (work in c("", "1e9")) {  # the default, and one thread for anything here
    Sys.setenv(QUODREL_THREAD_WORK = work)
    for (method in c("brute", "tree")) {
      expect_identical(maha_dist(x, y, diag(3), k = 4, n_threads = many_threads(),
                                 method = method), all_threads, info = paste(work, method))
    }
  }
})

test_that("a block's rows go into the result of a long call, on all threads", {
  zero <- function(n, c) .Call(routine("zero_matrix"), n, c, many_threads())
  put <- function(out, part, first) {
    .Call(routine("put_rows"), out, part, first, many_threads())
  }
  # past 2^16 rows a column is copied in several pieces
  m <- 2^16 + 5
  part <- matrix(as.double(seq_len(3 * m)), m, 3)
  out <- zero(m + 7, 3L)
  expect_identical(out, matrix(0, m + 7, 3))
  put(out, part, 4)
  want <- matrix(0, m + 7, 3)
  want[4 + seq_len(m), ] <- part
  expect_identical(out, want)
  expect_identical(zero(0L, 2L), matrix(0, 0, 2))

  small <- zero(3L, 2L)
  expect_error(put(small, matrix(1, 2, 2), 2), "rows asked for do not exist")
  expect_error(put(small, matrix(1, 2, 3), 0), "3 columns, not 2")
  expect_error(put(matrix(0L, 3, 2), matrix(1, 2, 2), 0), "double matrix")
  expect_identical(small, matrix(0, 3, 2))
})
