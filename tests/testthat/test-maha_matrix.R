# Full distance matrices: every entry the double of maha_dist_c (or
# maha_dist_b) for the same pair, NA where a row has a missing value; the
# dist object as stats::dist makes one.

all_pairs <- function(nx, ny) as.matrix(expand.grid(seq_len(nx), seq_len(ny)))

lower_pairs <- function(n) which(lower.tri(matrix(0, n, n)), arr.ind = TRUE)

# Entries that are NA in `got` exactly where `want` is NA or NaN, and the
# same doubles elsewhere.
expect_entries <- function(got, want, info) {
  got <- as.vector(got)
  want <- as.vector(want)
  expect_identical(is.na(got), is.na(want), info = info)
  expect_true(all(is.na(got[is.na(got)]) & !is.nan(got[is.na(got)])), info = info)
  expect_identical(got[!is.na(got)], want[!is.na(want)], info = info)
}

matrix_cases <- function() {
  ties <- tie_data(103, 3, 401)
  ties[c(5, 40), 2] <- NA
  ties[60, 1] <- Inf
  list(ties = list(x = ties, y = tie_data(57, 3, 402), s = diag(3)),
       random = list(x = random_data(101, 5, 403), y = random_data(66, 5, 404),
                     s = random_weights(5, 405)),
       offset = list(x = random_data(31, 2, 408) + 1e4, y = random_data(22, 2, 409) - 50,
                     s = NULL),
       one_column = list(x = random_data(9, 1, 406), y = random_data(13, 1, 407), s = NULL))
}

test_that("every entry is the distance of maha_dist_c or maha_dist_b, on every thread count", {
  for (name in names(matrix_cases())) {
    d <- matrix_cases()[[name]]
    across <- maha_dist_c(d$x, d$y, all_pairs(nrow(d$x), nrow(d$y)), d$s)
    within <- maha_dist_b(d$x, lower_pairs(nrow(d$x)), d$s)
    for (n in c(1L, 3L, many_threads())) {
      m <- maha_matrix(d$x, d$y, d$s, n_threads = n)
      expect_identical(dim(m), c(nrow(d$x), nrow(d$y)))
      expect_entries(m, across, paste(name, n, "threads"))
      expect_entries(maha_matrix(d$x, sigma_inv = d$s, n_threads = n), within,
                     paste(name, n, "threads, within x"))
    }
  }
})

test_that("the weights default to those of y, or of x without y, as in maha_dist_c", {
  d <- matrix_cases()$random
  expect_identical(maha_matrix(d$x, d$y), maha_matrix(d$x, d$y, maha_sigma_inv(d$y)))
  expect_identical(as.vector(maha_matrix(d$x)),
                   as.vector(maha_matrix(d$x, sigma_inv = maha_sigma_inv(d$x))))
  expect_entries(maha_matrix(d$x, d$y),
                 maha_dist_c(d$x, d$y, all_pairs(nrow(d$x), nrow(d$y))), "default")
})

test_that("an index as y gives the matrix of its rows", {
  for (d in matrix_cases()[1:2]) {
    expect_identical(maha_matrix(d$x, maha_index(d$y, d$s)), maha_matrix(d$x, d$y, d$s))
  }
  expect_error(maha_matrix(d$x, maha_index(d$y), sigma_inv = d$s), "cannot be given with an index")
})

test_that("row names become dimnames or Labels", {
  x <- random_data(6, 2, 408)
  rownames(x) <- letters[1:6]
  y <- data.frame(a = 1:4, b = c(2, 5, 1, 0), row.names = c("w", "x", "y", "z"))
  m <- maha_matrix(x, y)
  expect_identical(dimnames(m), list(letters[1:6], c("w", "x", "y", "z")))
  expect_identical(dimnames(maha_matrix(unname(x), unname(x))), NULL)
  expect_identical(dimnames(maha_matrix(x, maha_index(unname(x)))), list(letters[1:6], NULL))
  expect_identical(attr(maha_matrix(x), "Labels"), letters[1:6])
})

test_that("the dist object has the attributes of stats::dist and clusters as it is", {
  x <- as.matrix(iris[, 1:4])
  d <- maha_matrix(x)
  euclid <- stats::dist(x)
  expect_identical(names(attributes(d)), names(attributes(euclid)))
  expect_identical(attributes(d)[c("Size", "Diag", "Upper", "class")],
                   attributes(euclid)[c("Size", "Diag", "Upper", "class")])
  expect_identical(attr(d, "method"), "squared mahalanobis")
  expect_identical(attr(d, "call"), quote(maha_matrix(x = x)))
  expect_identical(as.matrix(d)[lower.tri(diag(150))], as.vector(d))
  tree <- hclust(d, method = "average")
  expect_identical(tree$merge, hclust(stats::as.dist(as.matrix(d)), method = "average")$merge)
  skip_if_not_installed("cluster")
  medoids <- cluster::pam(d, 3, diss = TRUE)
  expect_identical(medoids$id.med, cluster::pam(as.matrix(d), 3, diss = TRUE)$id.med)
  expect_identical(cluster::pam(d, 3)$id.med, medoids$id.med)
})

test_that("small and empty shapes", {
  expect_identical(unclass(maha_matrix(matrix(1, 1, 2), sigma_inv = diag(2)))[seq_len(0)], numeric(0))
  expect_identical(attr(maha_matrix(matrix(1, 1, 2), sigma_inv = diag(2)), "Size"), 1L)
  expect_identical(dim(maha_matrix(matrix(0, 0, 2), matrix(1, 3, 2), diag(2))), c(0L, 3L))
  expect_identical(maha_matrix(c(0, 3), c(1, 2, 4), sigma_inv = 1), rbind(c(1, 4, 16), c(4, 1, 1)))
})

test_that("bad arguments name themselves", {
  expect_error(maha_matrix(matrix(1, 1, 2)), "`sigma_inv` must be given when `x` has fewer than two rows")
  expect_error(maha_matrix(matrix(1, 3, 2), matrix(1, 3, 3)), "same number of columns \\(2 and 3\\)")
  expect_error(maha_matrix("a"), "`x` must be a numeric matrix")
  expect_error(maha_matrix(diag(2), sigma_inv = diag(2), n_threads = 0), "`n_threads`")
})

test_that("a matrix too large for the memory is refused with its size before it is made", {
  skip_if(is.na(Quodrel:::available_memory()))
  expect_error(maha_matrix(random_data(1e6, 1, 409), sigma_inv = 1),
               "maha_matrix\\(\\) needs about [0-9.]+ GB for the 499,999,500,000 distances of the 1,000,000 rows of `x`")
  expect_error(maha_matrix(random_data(2e5, 1, 410), random_data(1e6, 1, 411), sigma_inv = 1),
               "for the 200,000,000,000 distances of a 200,000 x 1,000,000 matrix")
})
