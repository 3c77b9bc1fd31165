# Nearest-neighbour search: the row selection with its tie and missing-value
# rules, result shapes, the checks on k, the three kernel paths (AVX2,
# portable vectors, plain scalar) and the thread counts, all held to the slow
# plain reference of the helper file, and the R-level maha_dist().

# A result computed on y[keep, ] with its row numbers turned into row numbers
# of the full y (0, an empty slot, stays 0).
map_to_full_rows <- function(nn, keep) {
  full <- c(0, which(keep))
  nn$positions[] <- full[nn$positions + 1]
  nn
}

# The expected result matrix when each of `n` identical query rows gets the
# result row `values`.
repeated_rows <- function(values, n) matrix(rep(values, each = n), n)

# One-column cases with x = (0) and sigma_inv = (1) unless given, so that
# distances are plain squares; `why` says what the case shows.
worked_examples <- list(
  list(y = c(2, 1, 3), k = 2, positions = c(2, 1), distances = c(1, 4),
       why = "row 3, at distance 9, is not admitted"),
  list(y = c(1, 2, -2), k = 2, positions = c(1, 2), distances = c(1, 4),
       why = "row 3 ties with the largest key and is not admitted"),
  list(y = c(1, -1, 2), k = 2, positions = c(1, 3), distances = c(1, 4),
       why = "row 2 ties with row 1 and is left out; row 3 is the second distance"),
  list(y = c(3, 1, 1), k = 2, positions = c(2, 1), distances = c(1, 9),
       why = "row 3 ties with row 2 and changes nothing: 9 stays"),
  list(y = c(5, 5, 1, 2), k = 2, positions = c(3, 4), distances = c(1, 4),
       why = "a tie among the first rows leaves no slot empty"),
  list(y = c(5, 4, 3, 2, 1), k = 3, positions = c(5, 4, 3), distances = c(1, 4, 9),
       why = "every later row replaces the largest key"),
  list(y = c(2, 1, 3), k = 3, positions = c(2, 1, 3), distances = c(1, 4, 9),
       why = "k = nrow(y): filling only, sorted"),
  list(y = c(1, 1, 5), k = 2, positions = c(1, 3), distances = c(1, 25),
       why = "the second copy of a row is never listed"),
  list(y = c(3, 1, 1, 2, 0.5, 0.5, 3, 0), k = 2, positions = c(8, 5),
       distances = c(0, 0.25),
       why = "neighbours found across two vectors of rows"),
  list(y = c(1, 1, -1, 1), k = 3, positions = c(1, 0, 0), distances = c(1, 0, 0),
       why = "fewer distinct distances than k leave empty slots"),
  list(y = c(2, 1, 3), k = 0, positions = numeric(0), distances = numeric(0),
       why = "k = 0 selects nothing"),
  list(y = numeric(0), k = 0, positions = numeric(0), distances = numeric(0),
       why = "no reference rows and k = 0"),
  list(x = c(0, 0), y = rbind(c(1, 0), c(0, 1)), sigma_inv = diag(c(4, 1)), k = 2,
       positions = c(2, 1), distances = c(1, 4),
       why = "sigma_inv weighs the first column four times"),
  list(x = c(0, 0), y = rbind(c(1, 0), c(0, 1)), sigma_inv = diag(2), k = 2,
       positions = c(1, 0), distances = c(1, 0),
       why = "the same rows tie under the identity"),
  list(x = numeric(0), y = matrix(0, 4, 0), sigma_inv = matrix(0, 0, 0), k = 3,
       positions = c(1, 0, 0), distances = c(0, 0, 0),
       why = "no columns: every distance is 0, so only row 1 is listed"),
  # Missing values: a row whose distance is NaN counts as absent.
  list(y = c(NA, 3, 1, 2), k = 1, positions = 3, distances = 1,
       why = "an NA in row 1: the nearest of the other rows is found"),
  list(y = c(NA, 2, 1), k = 2, positions = c(3, 2), distances = c(1, 4),
       why = "filling takes the first k rows that have a distance"),
  list(y = c(1, NaN, 2, 3), k = 2, positions = c(1, 3), distances = c(1, 4),
       why = "a NaN inside the filling rows is skipped"),
  list(y = c(NA, NA, 1), k = 2, positions = c(3, 0), distances = c(1, 0),
       why = "fewer rows with a distance than k leave empty slots"),
  list(y = c(NA, NA, NA), k = 2, positions = c(0, 0), distances = c(0, 0),
       why = "no row has a distance"),
  list(y = c(3, NA, NA, NA, NA, 1), k = 1, positions = 6, distances = 1,
       why = "a whole vector of rows without a distance"),
  list(x = NA, y = c(2, 1, 3), k = 2, positions = c(0, 0), distances = c(0, 0),
       why = "a query row with an NA has no neighbour"),
  list(x = Inf, y = c(Inf, 1, -Inf, 2), k = 2, positions = c(2, 0),
       distances = c(Inf, 0),
       why = "Inf - Inf has no distance; the other rows tie at Inf")
)

test_that("worked examples give their stated neighbours on every path", {
  for (case in worked_examples) {
    x <- if (is.null(case$x)) 0 else case$x
    s <- if (is.null(case$sigma_inv)) matrix(1) else case$sigma_inv
    y <- as.matrix(case$y)
    for (nx in c(1, 5)) {  # alone, and in a vector of four query rows plus one
      expected <- list(positions = repeated_rows(case$positions, nx),
                       distances = repeated_rows(case$distances, nx))
      dim(expected$positions) <- dim(expected$distances) <- c(nx, case$k)
      xs <- matrix(rep(x, each = nx), nx, length(x))
      expect_same_everywhere(expected, xs, y, s, case$k, info = case$why)
    }
  }
})

test_that("results are named lists of two plain double matrices", {
  x <- matrix(c(0, 1, 2, 3), 2, dimnames = list(c("a", "b"), c("u", "v")))
  y <- matrix(c(1, 0, 3, 2, 2, 1), 3, dimnames = list(NULL, c("u", "v")))
  for (shape in list(list(x = x, k = 2L), list(x = x, k = 0L),
                     list(x = x[0, , drop = FALSE], k = 2L))) {
    nn <- call_maha_dist(shape$x, y, diag(2), shape$k)
    expect_identical(attributes(nn), list(names = c("positions", "distances")))
    for (m in nn) {
      expect_type(m, "double")
      expect_identical(attributes(m), list(dim = c(nrow(shape$x), shape$k)))
    }
  }
  nn <- maha_dist(x, y, diag(2), k = 3)
  expect_false(is.integer(nn$positions))
  expect_identical(nn$positions, rbind(c(2, 1, 3), c(1, 2, 3)))
  expect_identical(nn$distances, rbind(c(0, 1, 10), c(1, 2, 8)))
})

test_that("empty query sets and empty shapes still factorise sigma_inv", {
  y <- matrix(c(2, 1, 3))
  none <- matrix(0, 0, 1)
  # k above nrow(y) is harmless here, and no working memory is taken for it
  for (k in c(0L, 2L, 3L, 4L, 1000000L, .Machine$integer.max)) {
    expect_identical(call_maha_dist(none, y, matrix(1), k),
                     list(positions = matrix(0, 0, k), distances = matrix(0, 0, k)),
                     info = k)
  }
  expect_error(call_maha_dist(none, y, matrix(-1), 2L),
               "chol(): decomposition failed", fixed = TRUE,
               class = "std::runtime_error")
  expect_error(call_maha_dist(none, y, diag(2), 2L),
               "incompatible matrix dimensions: 0x1 and 2x2", fixed = TRUE)
  expect_error(call_maha_dist(matrix(0, 2, 1), y[0, , drop = FALSE], matrix(0), 0L),
               "chol(): decomposition failed", fixed = TRUE)
  # no reference rows, no neighbours wanted
  expect_identical(call_maha_dist(matrix(0, 4, 1), y[0, , drop = FALSE], matrix(1), 0L),
                   list(positions = matrix(0, 4, 0), distances = matrix(0, 4, 0)))
  # zero columns with a 0 x 0 sigma_inv, and zero columns with a 1 x 1 one
  expect_identical(call_maha_dist(matrix(0, 0, 0), matrix(0, 2, 0), matrix(0, 0, 0), 2L),
                   list(positions = matrix(0, 0, 2), distances = matrix(0, 0, 2)))
  expect_error(call_maha_dist(matrix(0, 3, 0), matrix(0, 2, 0), matrix(1), 1L),
               "incompatible matrix dimensions: 3x0 and 1x1", fixed = TRUE)
})

test_that("an unusable k is refused before anything is allocated or factorised", {
  y <- matrix(c(2, 1, 3))
  for (nx in c(0, 1, 2, 7)) {
    x <- matrix(0, nx, 1)
    for (s in list(matrix(1), matrix(-1))) {  # the k error comes first
      expect_error(call_maha_dist(x, y, s, -1L), "k must be 0 or more, not -1",
                   fixed = TRUE, class = "std::invalid_argument", info = nx)
    }
    expect_error(call_maha_dist(x, y, matrix(1), NA_integer_),
                 "k must be 0 or more, not -2147483648", fixed = TRUE, info = nx)
    expect_error(maha_dist(x, y, matrix(1), k = -1), "`k`", info = nx)
  }
  for (nx in c(1, 2, 7)) {
    x <- matrix(0, nx, 1)
    for (s in list(matrix(1), matrix(-1))) {
      expect_error(call_maha_dist(x, y, s, 4L),
                   "k = 4 is more than the 3 reference rows of y", fixed = TRUE,
                   class = "std::invalid_argument", info = nx)
    }
    # a k whose result could not even be allocated gets the same clear error
    expect_error(call_maha_dist(x, y, matrix(1), .Machine$integer.max),
                 "k = 2147483647 is more than the 3 reference rows of y",
                 fixed = TRUE, info = nx)
    expect_error(call_maha_dist(x, y[0, , drop = FALSE], matrix(1), 1L),
                 "k = 1 is more than the 0 reference rows of y", fixed = TRUE)
    expect_error(maha_dist(x, y, matrix(1), k = 4),
                 "`k` must be a single whole number between 0 and 3", fixed = TRUE)
  }
  expect_identical(maha_dist(matrix(0, 0, 1), y, matrix(1), k = 10),
                   list(positions = matrix(0, 0, 10), distances = matrix(0, 0, 10)))
})

test_that("every path matches the plain reference bit for bit on small data", {
  # Tie-heavy small integers (with copied rows) and tie-free random values,
  # under the identity, which leaves the data as they are; nrow(y) below the
  # vector width of four, just above it, and several vectors long; 11 query
  # rows, so two vectors of four query rows and three single ones.
  for (p in c(1, 2, 3, 4, 5, 7, 8, 16, 31)) {
    for (ny in c(3, 7, 60)) {
      ties <- tie_data(ny, p, 200 + p)
      data <- list(
        ties = list(x = rbind(tie_data(9, p, 100 + p), ties[1:2, , drop = FALSE]),
                    y = ties),
        random = list(x = random_data(11, p, 300 + p), y = random_data(ny, p, 400 + p)))
      for (name in names(data)) {
        x <- data[[name]]$x
        y <- data[[name]]$y
        for (k in unique(pmin(c(0, 1, 2, 5, 50), ny))) {
          expect_same_everywhere(ref_maha_dist(x, y, k, shift = ref_shift(y)),
                                 x, y, diag(p), k,
                                 info = paste(name, "p", p, "ny", ny, "k", k),
                                 many = FALSE)
        }
      }
    }
  }
})

test_that("small and large k keep their candidates alike on tie-heavy data", {
  # Up to 128 neighbours the candidates are kept in order, above that in a
  # heap; duplicate keys arise while the set fills and later, so sets
  # shrink below k. Few distinct values give many equal distances.
  for (p in c(1, 3, 8)) {
    x <- tie_data(11, p, 700 + p, values = 0:2)
    y <- tie_data(403, p, 800 + p, values = 0:2)
    random <- random_data(403, p, 900 + p)
    for (k in c(127, 128, 129, 200, 403)) {
      info <- paste("p", p, "k", k)
      expect_same_everywhere(ref_maha_dist(x, y, k, shift = ref_shift(y)),
                             x, y, diag(p), k, info = paste("ties", info), many = FALSE)
      expect_same_everywhere(ref_maha_dist(random[1:9, , drop = FALSE], random, k,
                                           shift = ref_shift(random)),
                             random[1:9, , drop = FALSE], random, diag(p), k,
                             info = paste("random", info), many = FALSE)
    }
  }
})

test_that("sets seeded from thousands of rows take the rows after them alike", {
  # At large k the first rows of y (8192 at most, fewer at many columns)
  # seed the sets at once and the rest are offered one by one: 9001 rows
  # take both at p = 2 and at p = 20, the query rows among them at both
  # sides of the seed and at the end.
  for (p in c(2, 20)) {
    data <- list(ties = tie_data(9001, p, 950 + p),
                 random = random_data(9001, p, 960 + p))
    for (name in names(data)) {
      y <- data[[name]]
      x <- y[c(1, 6500, 8200, 9001), , drop = FALSE]
      for (k in c(100, 200)) {
        for (ties in c("distinct", "all")) {
          expect_same_paths(ref_maha_dist(x, y, k, ties),
                            function(n) call_nearest(x, y, k, ties, n),
                            threads = c(1L, 3L), many = FALSE,
                            info = paste(name, ties, "p", p, "k", k))
        }
      }
    }
  }
})

test_that("vectors, reference blocks, query groups and threads give the same bits", {
  # The kernel reads y in blocks of about 16 KiB (2048 values, a multiple of
  # eight rows, 64 rows at least): take enough reference rows to cross at least two of them,
  # an odd count so a remainder is handled one row at a time. 137 query
  # rows: 34 passes of four query rows and one single row.
  nx <- 137
  probes <- c(1, 64, 65, 128, 129, 137)  # first and last rows of the groups
  # From 24 columns the vector loop copies each block before it reads it.
  for (p in c(1, 2, 3, 4, 5, 7, 8, 16, 31)) {
    block <- max(64, (2048 %/% p) %/% 8 * 8)
    ny <- max(1101, 2 * block + 7)
    # copies of reference rows on both sides of each block boundary, of the
    # first and of the last row go into the probed query rows
    copied <- c(block, block + 1, 2 * block, 2 * block + 1, 1, ny)
    data <- list(
      ties = list(x = tie_data(nx, p, p), y = tie_data(ny, p, 500 + p), s = diag(p)),
      random = list(x = random_data(nx, p, p), y = random_data(ny, p, 500 + p),
                    s = random_weights(p, 600 + p)))
    for (name in names(data)) {
      x <- data[[name]]$x
      y <- data[[name]]$y
      s <- data[[name]]$s
      x[probes, ] <- y[copied, ]
      # the nearest row of a copy is the first row equal to it
      first_equal <- vapply(copied, function(j) {
        which(colSums(t(y) == y[j, ]) == p)[1]
      }, numeric(1))
      for (k in c(0, 1, 5, 50)) {
        info <- paste(name, "p", p, "k", k)
        plain <- with_kernel("scalar", call_maha_dist(x, y, s, k, 1L))
        expect_same_everywhere(plain, x, y, s, k, info = info)
        if (k == 0) next
        expect_identical(plain$positions[probes, 1], first_equal, info = info)
        # filled slots come first, at strictly increasing distances
        filled <- plain$positions > 0
        expect_true(all(filled[, 1]), info = info)
        expect_true(all(filled[, -1] <= filled[, -k]), info = info)
        gaps <- plain$distances[, -1, drop = FALSE] - plain$distances[, -k, drop = FALSE]
        expect_true(all(gaps[filled[, -1, drop = FALSE]] > 0), info = info)
        expect_identical(plain$distances[!filled], numeric(sum(!filled)), info = info)
        if (name == "ties") {
          # unweighted copies are at distance 0
          expect_identical(plain$distances[probes, 1], numeric(6), info = info)
          # later copies of a row are never listed
          expect_false(any(plain$positions %in% seq(2, ny, by = 3)), info = info)
          # the probed rows against the plain reference
          for (i in probes) {
            sel <- ref_select(ref_row_distances(x[i, ], y), k)
            expect_identical(lapply(plain, function(m) m[i, ]), sel,
                             info = paste(info, "row", i))
          }
        }
      }
    }
  }
})

test_that("query rows handled in several groups match the plain reference", {
  # A thread takes its query rows in groups of at most 128 (512 for 24
  # columns or more), fewer for many columns or a large k: 1203 rows make
  # several groups on one thread and on two, each with a remainder.
  y <- tie_data(160, 3, 61)
  x <- rbind(tie_data(1200, 3, 62), y[1:3, ])
  for (k in c(5, 129, 160)) {
    expect_same_everywhere(ref_maha_dist(x, y, k, shift = ref_shift(y)), x, y, diag(3), k,
                           threads = c(1L, 2L), info = paste("k", k))
  }
  # many columns shrink the groups
  y <- random_data(30, 200, 63)
  x <- rbind(random_data(300, 200, 64), y[30, ])
  expect_same_everywhere(ref_maha_dist(x, y, 3, shift = ref_shift(y)), x, y, diag(200), 3,
                         threads = c(1L, 2L), info = "p 200")
})

test_that("a large k shrinks the query groups and still sorts every row", {
  # tie-free distances, so the k nearest rows are simply the first k in order
  p <- 3
  x <- random_data(57, p, 31)
  y <- random_data(20003, p, 32)
  k <- 20000L
  d <- t(apply(x, 1, ref_row_distances, y = y))
  expect_false(any(apply(d, 1, anyDuplicated) > 0))
  o <- t(apply(d, 1, order))[, seq_len(k)]
  expected <- list(positions = o + 0,
                   distances = matrix(d[cbind(rep(1:57, k), c(o))], 57, k))
  expect_same_everywhere(expected, x, y, diag(p), k, threads = c(1L, 2L))
})

test_that("neighbours agree with RANN's kd-tree on whitened data", {
  skip_if_not_installed("RANN")
  for (p in c(1, 4, 7)) {
    x <- random_data(300, p, 40 + p)
    y <- random_data(700, p, 50 + p)
    s <- random_weights(p, 60 + p)
    u <- chol(s)
    xw <- x %*% t(u)
    yw <- y %*% t(u)
    nn <- call_maha_dist(x, y, s, 10L)
    tree <- RANN::nn2(yw, xw, k = 10)
    expect_identical(nn$positions, tree$nn.idx + 0, info = p)
    expect_equal(nn$distances, tree$nn.dists^2, tolerance = 1e-10, info = p)
    own <- maha_dist(x, k = 4, sigma_inv = s)
    tree <- RANN::nn2(xw, xw, k = 4)
    expect_identical(own$positions, tree$nn.idx + 0, info = p)
    expect_equal(own$distances, tree$nn.dists^2, tolerance = 1e-10, info = p)
  }
})

test_that("neighbours agree with FNN's search on whitened data", {
  skip_if_not_installed("FNN")
  for (p in c(2, 5)) {
    x <- random_data(250, p, 70 + p)
    y <- random_data(900, p, 80 + p)
    s <- random_weights(p, 90 + p)
    u <- chol(s)
    nn <- call_maha_dist(x, y, s, 8L)
    found <- FNN::get.knnx(y %*% t(u), x %*% t(u), k = 8)
    expect_identical(nn$positions, found$nn.index + 0, info = p)
    expect_equal(nn$distances, found$nn.dist^2, tolerance = 1e-10, info = p)
  }
})

test_that("results do not depend on the thread count and inputs stay as they were", {
  x <- tie_data(203, 6, 21)
  y <- tie_data(1501, 6, 22)
  x[5, 2] <- NA
  y[c(7, 800), 3] <- NA
  s <- random_weights(6, 23)
  int <- matrix(as.integer(x[1:20, ]), 20)
  frame <- as.data.frame(y)
  copies <- unserialize(serialize(list(x, y, s, int, frame), NULL))
  one <- call_maha_dist(x, y, s, 7L, 1L)
  for (n in c(0L, 2L, 3L, many_threads(), 1000L)) {
    expect_identical(call_maha_dist(x, y, s, 7L, n), one, info = n)
  }
  # fewer query rows than threads
  few <- call_maha_dist(x[1:3, ], y, s, 7L, 1L)
  expect_identical(few, lapply(one, function(m) m[1:3, ]))
  expect_identical(call_maha_dist(x[1:3, ], y, s, 7L, many_threads()), few)
  expect_identical(maha_dist(x, frame, s, k = 7, n_threads = many_threads()), one)
  call_maha_dist(int, y, s, 3L)
  call_maha_dist(int, int, diag(6), 3L)
  try(call_maha_dist(x, y, -s, 7L), silent = TRUE)
  try(call_maha_dist(x, y, s, 1502L), silent = TRUE)
  expect_identical(list(x, y, s, int, frame), copies)
})

test_that("maha_dist() accepts data frames and fills in y and sigma_inv", {
  x <- random_data(40, 3, 24)
  y <- random_data(70, 3, 25)
  s <- solve(cov(y))
  expected <- call_maha_dist(x, y, s, 4L)
  expect_identical(maha_dist(x, y, s, k = 4), expected)
  expect_identical(maha_dist(as.data.frame(x), as.data.frame(y), s, k = 4), expected)
  # the default weights are the inverse covariance of y, not of x
  expect_identical(maha_dist(x, y, k = 4), expected)
  expect_false(identical(maha_dist(x, y, solve(cov(x)), k = 4)$distances,
                         expected$distances))
  # y defaults to x: each (distinct) row finds itself first, at distance 0
  own <- maha_dist(x, k = 3)
  expect_identical(own, call_maha_dist(x, x, solve(cov(x)), 3L))
  expect_identical(own$positions[, 1], as.double(1:40))
  expect_identical(own$distances[, 1], numeric(40))
  expect_true(all(own$distances[, 2] > 0))
  # one neighbour by default; a vector is one column
  expect_identical(maha_dist(x, y, s), call_maha_dist(x, y, s, 1L))
  expect_identical(maha_dist(0, c(2, 1, 3), matrix(1), k = 2),
                   list(positions = matrix(c(2, 1), 1), distances = matrix(c(1, 4), 1)))
})

test_that("maha_dist() refuses unusable arguments with clear messages", {
  x <- random_data(10, 3, 26)
  y <- random_data(12, 3, 27)
  s <- diag(3)
  for (k in list(2.5, NA, NA_integer_, "2", c(1, 2), -1, 13, Inf, NULL, TRUE)) {
    expect_error(maha_dist(x, y, s, k = k),
                 "`k` must be a single whole number between 0 and 12", fixed = TRUE,
                 info = deparse(k))
  }
  expect_identical(maha_dist(x, y, s, k = 12), call_maha_dist(x, y, s, 12L))
  expect_identical(maha_dist(x, y, s, k = 3.0), call_maha_dist(x, y, s, 3L))
  expect_error(maha_dist(x, y[, 1:2], k = 1),
               "`x` and `y` must have the same number of columns (3 and 2)", fixed = TRUE)
  expect_error(maha_dist(x, y, diag(2)),
               "`sigma_inv` must be a 3 x 3 matrix to match the 3 columns of the data, not 2 x 2",
               fixed = TRUE)
  expect_error(maha_dist(x, y, matrix(1, 3, 2)), "`sigma_inv` must be a 3 x 3 matrix")
  expect_error(maha_dist(x, y[1, , drop = FALSE]), "`sigma_inv` must be given")
  expect_error(maha_dist(x, y, -s), "chol(): decomposition failed", fixed = TRUE)
  expect_error(maha_dist(x, y, s, n_threads = 0), "`n_threads`")
})

test_that("reference rows without a distance count as absent from y", {
  # Rows with an NA anywhere, at the start, across a vector of four rows and
  # at the end; query rows with an NA have no neighbour at all. The result
  # is that of y without those rows, with row numbers of the full y.
  weights <- c(4, 1, 9, 0.25, 2)
  for (p in c(1, 2, 5)) {
    y <- tie_data(61, p, 10 + p)
    x <- tie_data(13, p, 20 + p)
    gone <- c(1, 5, 6, 7, 8, 30, 61)
    y[cbind(gone, (seq_along(gone) - 1) %% p + 1)] <- rep_len(c(NA, NaN), 7)
    x[c(3, 9), p] <- NA
    keep <- !seq_len(61) %in% gone
    s <- diag(weights[seq_len(p)], p)
    for (k in c(1, 2, 5, sum(keep))) {
      expected <- map_to_full_rows(call_maha_dist(x, y[keep, , drop = FALSE], s, k), keep)
      expect_same_everywhere(expected, x, y, s, k, info = paste("p", p, "k", k))
      expect_identical(expected$positions[c(3, 9), , drop = FALSE], matrix(0, 2, k))
      expect_identical(expected$distances[c(3, 9), , drop = FALSE], matrix(0, 2, k))
      if (p == 1) {
        expect_identical(expected, ref_maha_dist(x * 2, y * 2, k))  # the factor is 2
      }
    }
  }
  # Same-signed infinities leave a pair without a distance: which rows are
  # absent then depends on the query row.
  x <- matrix(c(Inf, -Inf, 0, 2, Inf, NA, 1))
  y <- matrix(c(Inf, 1, -Inf, 3, Inf, 0, 2, -Inf, 5, 1))
  for (k in 1:5) {
    full <- call_maha_dist(x, y, matrix(1), k)
    expect_same_everywhere(full, x, y, matrix(1), k, threads = 1L)
    for (i in seq_len(nrow(x))) {
      keep <- !is.na(x[i] - y[, 1])
      part <- if (!any(keep)) list(positions = matrix(0, 1, k), distances = matrix(0, 1, k))
              else map_to_full_rows(call_maha_dist(x[i, , drop = FALSE],
                                                   y[keep, , drop = FALSE],
                                                   matrix(1), k), keep)
      expect_identical(lapply(full, function(m) m[i, , drop = FALSE]), part,
                       info = paste("k", k, "row", i))
    }
  }
  # Larger: absent rows scattered over several reference blocks and query
  # groups.
  x <- tie_data(150, 8, 28, values = 0:5)
  y <- tie_data(2301, 8, 29, values = 0:5)
  set.seed(30)
  gone <- sort(sample(2301, 230))
  y[cbind(gone, sample(8, 230, TRUE))] <- NA
  x[c(2, 64, 65, 150), 8] <- NaN
  keep <- !seq_len(2301) %in% gone
  s <- diag(c(1, 4, 1, 4, 9, 1, 0.25, 1))
  for (k in c(1, 5, 50)) {
    expected <- map_to_full_rows(call_maha_dist(x, y[keep, ], s, k), keep)
    expect_same_everywhere(expected, x, y, s, k, info = paste("large k", k))
  }
})

test_that("sets that are still empty are never read", {
  # Fewer than four reference rows in a block, and only missing distances
  # so far: the sanitizer build of the test run reads these cases too.
  cases <- list(
    list(x = matrix(c(1, 2), 1), y = matrix(c(0, 0, 1, 1), 2), k = 1,
         positions = 1, distances = 2),
    list(x = matrix(c(NA, 1), 1), y = random_data(8, 2, 1), k = 1,
         positions = 0, distances = 0),
    list(x = matrix(c(0, 0), 1), y = rbind(matrix(NA, 6, 2), c(1, 1)), k = 2,
         positions = c(7, 0), distances = c(2, 0)))
  for (case in cases) {
    expected <- list(positions = matrix(case$positions, 1),
                     distances = matrix(case$distances, 1))
    expect_same_everywhere(expected, case$x, case$y, diag(2), case$k, threads = 1:2)
  }
})

test_that("few query rows with a very large k keep their working memory and their bits", {
  # Candidate sets of this k take about 12 MB a query row, more than the
  # result: the search then holds fewer sets at a time (fewer threads, one
  # query row each) and does not share the reference rows out, whose
  # partial results would be as large again. Tie-free distances: the k
  # nearest rows are the first k in order.
  x <- random_data(3, 1, 41)
  y <- random_data(3e5, 1, 42)
  k <- 2.5e5
  d <- t(apply(x, 1, ref_row_distances, y = y))
  expect_false(any(apply(d, 1, anyDuplicated) > 0))
  o <- t(apply(d, 1, order))[, seq_len(k)]
  expected <- list(positions = o + 0, distances = matrix(d[cbind(rep(1:3, k), c(o))], 3, k))
  for (threads in c(1L, 4L)) {
    for (ties in c("distinct", "all")) {
      expect_identical(maha_dist(x, y, diag(1), k = k, ties = ties, method = "brute",
                                 n_threads = threads), expected, info = paste(threads, ties))
    }
  }
  registered <- call_maha_dist(x, y, diag(1), as.integer(k), n_threads = 4L)
  expect_identical(registered$positions + 0, expected$positions)
  expect_identical(registered$distances, expected$distances)
})
