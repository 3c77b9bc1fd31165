# The tie rules of the nearest-neighbour search: "distinct" lists the k
# smallest distinct distances, each with its lowest row; "all" lists the k
# nearest rows by (distance, row). Neither may lose a neighbour, and neither
# may depend on the order in which rows are visited.

# One column, query 0, sigma_inv 1: distances are plain squares.
tie_cases <- list(
  list(y = c(5, 5, 1, 2), k = 2, distinct = c(3, 4), all = c(3, 4),
       why = "a tie among the first rows costs no neighbour"),
  list(y = c(1, 1, 5), k = 2, distinct = c(1, 3), all = c(1, 2),
       why = "a duplicate is listed only under \"all\""),
  list(y = c(3, 1, 1), k = 2, distinct = c(2, 1), all = c(2, 3),
       why = "a later copy below the largest key evicts nothing"),
  list(y = c(1, 1, -1, 1), k = 3, distinct = c(1, 0, 0), all = c(1, 2, 3),
       why = "one distinct distance fills one slot; every row fills a slot"),
  list(y = c(2, NA, -2, 2, 1), k = 4, distinct = c(5, 1, 0, 0), all = c(5, 1, 3, 4),
       why = "rows without a distance are absent under both rules"),
  list(y = c(2, 1), k = 2, distinct = c(2, 1), all = c(2, 1),
       why = "no ties: both rules agree")
)

test_that("worked cases give their neighbours under both rules on every path", {
  for (case in tie_cases) {
    y <- as.matrix(case$y)
    for (ties in c("distinct", "all")) {
      pos <- case[[ties]]
      expected <- list(positions = matrix(pos, 1),
                       distances = matrix(ifelse(pos > 0, y[pmax(pos, 1)]^2, 0), 1))
      expect_same_paths(expected, function(n) call_nearest(matrix(0), y, case$k, ties, n),
                        threads = c(1L, 2L), info = paste(ties, case$why))
      expect_identical(maha_dist(0, y, 1, k = case$k, ties = ties), expected,
                       info = paste(ties, case$why))
    }
    expect_identical(call_maha_dist(matrix(0), y, matrix(1), case$k)$positions,
                     matrix(case$distinct, 1), info = case$why)
  }
})

# Query rows and reference rows that tie often: small integers with
# duplicated rows, values rounded to 0.1, and tie-free random values.
tie_fixtures <- function(p, ny, seed) {
  rounded <- function(n) round(random_data(n, p, seed + n), 1)
  list(
    integers = list(x = tie_data(13, p, seed), y = tie_data(ny, p, seed + 1)),
    rounded = list(x = rounded(13), y = rounded(ny)),
    random = list(x = random_data(13, p, seed + 2), y = random_data(ny, p, seed + 3)))
}

test_that("both rules match the plain reference on tie-heavy and random data", {
  # k up to 128 keeps a sorted set, above that the larger one; nrow(y) below
  # a vector of four rows, across several, and across reference blocks.
  for (p in c(1, 2, 3, 5, 8)) {
    for (ny in c(3, 61, 1100)) {
      for (name in c("integers", "rounded", "random")) {
        data <- tie_fixtures(p, ny, 10 * p + ny)[[name]]
        data$x[1:2, ] <- data$y[c(1, ny), ]
        for (k in unique(pmin(c(1, 5, 50, 129, 300), ny))) {
          for (ties in c("distinct", "all")) {
            expect_same_paths(ref_maha_dist(data$x, data$y, k, ties),
                              function(n) call_nearest(data$x, data$y, k, ties, n),
                              threads = c(1L, 3L), many = FALSE,
                              info = paste(name, ties, "p", p, "ny", ny, "k", k))
          }
        }
      }
    }
  }
})

test_that("distinct keeps k distances wherever k distinct distances exist", {
  # The fault this rule mends: a tie met early left a slot empty although
  # further distinct distances existed.
  set.seed(5)
  y <- round(matrix(rnorm(1500 * 3), ncol = 3), 1)
  x <- y[1:200, ]
  nn <- call_nearest(x, y, 10)
  d <- t(apply(x, 1, function(q) colSums((t(y) - q)^2)))
  n_distinct <- apply(d, 1, function(r) length(unique(r)))
  expect_true(all(n_distinct >= 10))
  expect_true(all(nn$positions > 0))
  expect_true(all(nn$distances[, -1] > nn$distances[, -10]))
})

test_that("results do not depend on the order of the reference rows", {
  # Permuting y and mapping the positions back gives the same distances and
  # empty slots; every listed row is at its listed distance; under
  # "distinct" a distance held by one row only comes with that row, under
  # "all" the rows nearer than the last listed distance are the same rows.
  k <- 20
  for (p in c(1, 3)) {
    data <- tie_fixtures(p, 700, 40 + p)
    for (name in names(data)) {
      x <- data[[name]]$x
      y <- data[[name]]$y
      set.seed(p)
      for (order in list(rev(seq_len(nrow(y))), sample(nrow(y)))) {
        for (ties in c("distinct", "all")) {
          info <- paste(name, ties, "p", p)
          plain <- call_nearest(x, y, k, ties)
          moved <- call_nearest(x, y[order, , drop = FALSE], k, ties)
          expect_identical(moved$distances, plain$distances, info = info)
          rows <- matrix(c(0, order)[moved$positions + 1], nrow(x))
          expect_identical(rows > 0, plain$positions > 0, info = info)
          for (i in seq_len(nrow(x))) {
            d <- ref_row_distances(x[i, ], y)
            filled <- rows[i, ] > 0
            expect_identical(d[rows[i, filled]], plain$distances[i, filled], info = info)
            if (ties == "distinct") {
              alone <- filled & vapply(plain$distances[i, ], function(v) sum(d == v) == 1,
                                       logical(1))
              expect_identical(rows[i, alone], plain$positions[i, alone], info = info)
            } else {
              nearer <- filled & plain$distances[i, ] < max(plain$distances[i, filled])
              expect_setequal(rows[i, nearer], plain$positions[i, nearer])
            }
          }
        }
      }
    }
  }
})

test_that("ties is checked and matching gets every duplicate", {
  x <- tie_data(30, 2, 1)
  expect_identical(maha_dist(x, k = 3), maha_dist(x, k = 3, ties = "distinct"))
  expect_identical(maha_dist(x, k = 3), call_maha_dist(x, x, solve(cov(x)), 3L))
  for (bad in list("any", NA, 1, c("all", "distinct"), NULL)) {
    expect_error(maha_dist(x, k = 2, ties = bad),
                 "`ties` must be \"distinct\" or \"all\"", fixed = TRUE,
                 info = deparse(bad))
  }
  # a row and its copy both find both, at distance 0, under "all"; under
  # "distinct" the copy is never listed
  units <- random_data(30, 2, 2)
  copies <- seq(2, 30, by = 3)
  units[copies, ] <- units[copies - 1, ]
  pair <- unname(cbind(copies - 1, copies)) + 0
  nn <- maha_dist(units, k = 2, ties = "all")
  for (rows in list(copies - 1, copies)) {
    expect_identical(nn$distances[rows, ], matrix(0, length(copies), 2))
    expect_identical(nn$positions[rows, ], pair)
  }
  nn <- maha_dist(units, k = 2)
  expect_identical(nn$positions[copies, 1], copies - 1)
  expect_false(any(nn$positions %in% copies))
})

test_that("a large set's AVX-512 selection keeps what std::nth_element keeps", {
  # The scan trims a full reservoir with its own selection; its outcome must
  # be the plain one's for reservoirs in any order, ties at the k-th key
  # among them (which then go by row).
  source_with_headers('
    #include <Rcpp.h>
    #include <quodrel/search.h>
    #include <vector>
    // The entries kept by both selections, sorted, and both thresholds;
    // NULL where the processor lacks AVX-512.
    // [[Rcpp::export]]
    SEXP both_selections(Rcpp::NumericVector keys, Rcpp::IntegerVector rows,
                         int k) {
      using namespace quodrel;
      if (!cpu_has_avx512()) return R_NilValue;
      const std::size_t n = keys.size(), kk = k;
      std::vector<Neighbour> plain(n), fast(n);
      for (std::size_t i = 0; i < n; ++i)
        plain[i] = fast[i] = Neighbour{keys[i], std::uint32_t(rows[i])};
      std::vector<std::int32_t> slots_a(set_slots(kk)), slots_b(set_slots(kk));
      std::vector<double> room(select_room_values(kk));
      LargeSet<TieRule::all_rows> a{plain.data(), slots_a.data(), n, kk,
                                    false, Neighbour{0, 0}, nothing_absent(),
                                    nullptr};
      LargeSet<TieRule::all_rows> b{fast.data(), slots_b.data(), n, kk,
                                    false, Neighbour{0, 0}, nothing_absent(),
                                    room.data()};
      select_best(a);
      select_best_avx512(b);
      std::sort(plain.begin(), plain.begin() + a.size, ByKeyThenRow());
      std::sort(fast.begin(), fast.begin() + b.size, ByKeyThenRow());
      Rcpp::NumericMatrix out(kk, 4);
      for (std::size_t i = 0; i < kk; ++i) {
        out(i, 0) = plain[i].key;
        out(i, 1) = plain[i].row;
        out(i, 2) = fast[i].key;
        out(i, 3) = fast[i].row;
      }
      return Rcpp::List::create(
          Rcpp::Named("kept") = out,
          Rcpp::Named("thresholds") = Rcpp::NumericVector::create(
              a.threshold.key, a.threshold.row, b.threshold.key,
              b.threshold.row));
    }', environment())
  set.seed(11)
  for (k in c(10, 129, 300, 1000)) {
    n <- 2 * k
    fixtures <- list(
      integers = as.double(sample(0:6, n, replace = TRUE)),
      rounded = round(runif(n), 1),
      random = rexp(n),
      # sorted and reversed, which a poor pivot splits badly
      ascending = sort(rexp(n)), descending = sort(rexp(n), decreasing = TRUE),
      equal = rep(2.5, n))
    for (name in names(fixtures)) {
      got <- both_selections(fixtures[[name]], sample(n) - 1L, k)
      if (is.null(got)) skip("the processor has no AVX-512")
      info <- paste(name, "k", k)
      expect_identical(got$kept[, 3:4], got$kept[, 1:2], info = info)
      expect_identical(got$thresholds[3:4], got$thresholds[1:2], info = info)
    }
  }
})
