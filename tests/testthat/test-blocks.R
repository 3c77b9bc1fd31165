# Long calls: blocks of query and pair rows, tiles of the reference rows,
# reference shards and their exact merge, progress, interrupts and the
# memory check. Futures are tested in test-futures.R.

block_sizes <- c(1, 7, 64, 1e6)

# Tie-heavy and random data sets: small integers with copied rows (so exact
# ties and duplicate rows across blocks and shards) and tie-free values with
# a random weight matrix; the first rows of x are copies of rows of y near
# the ends of its shards.
search_data <- function(nx, ny, p, seed) {
  ties <- list(x = tie_data(nx, p, seed), y = tie_data(ny, p, seed + 1),
               s = diag(p))
  random <- list(x = random_data(nx, p, seed + 2),
                 y = random_data(ny, p, seed + 3),
                 s = random_weights(p, seed + 4))
  lapply(list(ties = ties, random = random), function(d) {
    copies <- unique(pmin(ny, c(1, 2, ny %/% 3, ny %/% 3 + 1, ny - 1, ny)))
    d$x[seq_along(copies), ] <- d$y[copies, ]
    d
  })
}

# The result of the search of all of y at once: the registered routine
# for "distinct", one call in one block for "all".
whole_search <- function(d, k, ties) {
  if (ties == "distinct") return(call_maha_dist(d$x, d$y, d$s, k))
  with_options(list(Quodrel.block_rows = NULL),
               maha_dist(d$x, d$y, d$s, k = k, ties = "all", n_threads = 1L))
}

test_that("blocks of any size give the registered routine's result", {
  for (p in c(1, 3, 8)) {
    data <- search_data(83, 157, p, 10 * p)
    for (name in names(data)) {
      d <- data[[name]]
      pairs <- cbind(sample(83, 301, TRUE), sample(83, 301, TRUE))
      cross <- cbind(pairs[, 1], sample(157, 301, TRUE))
      expected <- list(knn = call_maha_dist(d$x, d$y, d$s, 6L),
                       all = whole_search(d, 6, "all"),
                       b = call_maha_dist_b(d$x, pairs, d$s),
                       c = call_maha_dist_c(d$x, d$y, cross, d$s))
      if (name == "ties") {  # under the identity the data are their whitened form
        expect_identical(expected$all, ref_maha_dist(d$x, d$y, 6, "all"))
      }
      for (size in block_sizes) {
        for (threads in c(1L, many_threads())) {
          got <- with_options(list(Quodrel.block_rows = size), list(
            knn = maha_dist(d$x, d$y, d$s, k = 6, n_threads = threads),
            all = maha_dist(d$x, d$y, d$s, k = 6, ties = "all",
                            n_threads = threads),
            b = maha_dist_b(d$x, pairs, d$s, n_threads = threads),
            c = maha_dist_c(d$x, d$y, cross, d$s, n_threads = threads)))
          expect_identical(got, expected,
                           info = paste(name, "p", p, "block", size, "threads", threads))
        }
      }
    }
  }
})

test_that("few query rows for many threads are searched in tiles of y exactly", {
  # A block of fewer query rows than a group per thread shares out the
  # reference rows (at least one block of them, 2048 values, per tile).
  for (p in c(2, 8, 31)) {
    data <- search_data(40, max(2600, 16 * 2048 %/% p), p, 100 + p)
    for (name in names(data)) {
      d <- data[[name]]
      for (k in c(1, 5, 129)) {
        expected <- call_maha_dist(d$x, d$y, d$s, k, 1L)
        for (size in c(1, 3, 40)) {
          for (threads in c(2L, 3L, many_threads())) {
            got <- with_options(list(Quodrel.block_rows = size),
                                maha_dist(d$x, d$y, d$s, k = k, n_threads = threads))
            expect_identical(got, expected, info = paste(name, "p", p, "k", k,
                                                         "block", size, "threads", threads))
          }
        }
        all <- whole_search(d, k, "all")
        got <- with_options(list(Quodrel.block_rows = 3),
                            maha_dist(d$x, d$y, d$s, k = k, ties = "all",
                                      n_threads = many_threads()))
        expect_identical(got, all, info = paste(name, "all p", p, "k", k))
      }
    }
  }
})

test_that("shards of y merge into exactly the single search", {
  y <- tie_data(40, 2, 61, values = 0:2)
  y[c(7, 20), 1] <- NA         # rows without a distance, here and there
  y[13:18, 2] <- NA            # the whole third of seven shards of 40 rows
  x <- rbind(tie_data(30, 2, 62, values = 0:2), y[c(1, 21, 40), ], NA)
  cases <- list(list(d = list(x = x, y = y, s = diag(2)), why = "tie-heavy"))
  for (d in search_data(57, 45, 3, 70)) cases[[length(cases) + 1L]] <- list(d = d, why = "data")
  for (case in cases) {
    d <- case$d
    for (ties in c("distinct", "all")) {
      for (k in c(1, 5, 9)) {  # 9 is more than a shard of 40 rows in 7 holds
        expected <- whole_search(d, k, ties)
        for (shards in c(1, 2, 3, 7)) {
          for (size in c(4, 1e6)) {
            got <- with_options(list(Quodrel.block_rows = size, Quodrel.shard_rows = 1),
                                maha_dist(d$x, d$y, d$s, k = k, ties = ties,
                                          shards = shards, n_threads = 2L))
            expect_identical(got, expected, info = paste(case$why, ties, "k", k,
                                                         "shards", shards, "block", size))
          }
        }
      }
    }
  }
  # y defaults to x; as many shards as rows
  x <- tie_data(12, 2, 63)
  expect_identical(with_options(list(Quodrel.shard_rows = 1),
                                maha_dist(x, sigma_inv = diag(2), k = 3, shards = 12)),
                   call_maha_dist(x, x, diag(2), 3L))
})

test_that("shards keep excluded rows and the distance cap of the whole y", {
  d <- search_data(60, 50, 2, 80)$ties
  white <- Quodrel:::whiten_data(list(x = d$x, y = d$y, sigma_inv = d$s), 2L)
  set.seed(81)
  excluded <- sample(c(0L, NA, 1:50), 60, replace = TRUE)
  for (ties in 0:1) {
    for (max_dist in c(Inf, 3)) {
      one <- Quodrel:::search_nearest(white$x, white$y, 4L, ties, 2L, excluded,
                                      max_dist)
      for (shards in c(2L, 7L)) {
        got <- with_options(list(Quodrel.block_rows = 9),
                            Quodrel:::search_nearest(white$x, white$y, 4L, ties, 2L,
                                                     excluded, max_dist, shards = shards))
        expect_identical(got, one, info = paste(ties, max_dist, shards))
      }
    }
  }
  # the exclusion and the cap really take effect
  plain <- Quodrel:::search_nearest(white$x, white$y, 4L, 0L, 2L)
  fenced <- Quodrel:::search_nearest(white$x, white$y, 4L, 0L, 2L, excluded, 3)
  expect_false(identical(fenced, plain))
  expect_false(any(fenced$positions == excluded & excluded > 0, na.rm = TRUE))
  expect_true(all(fenced$distances <= 3))
})

test_that("the merge keeps the lowest row per distance or every row", {
  merge <- function(parts, offsets, k, ties) {
    .Call(routine("merge_nearest"), parts, offsets, c(0, nrow(parts[[1]]$positions)),
          k, ties, 2L)
  }
  # query row 1: part a has rows 3 and 5 at 1 and 2, part b (rows 11 and 12
  # of the whole y) rows 1 and 2 at 1 and 4; query row 2 has empty slots.
  a <- list(positions = rbind(c(3, 5), c(2, 0)), distances = rbind(c(1, 2), c(7, 0)))
  b <- list(positions = rbind(c(1, 2), c(0, 0)), distances = rbind(c(1, 4), c(0, 0)))
  expect_identical(merge(list(a, b), c(0, 10), 3L, 0L),
                   list(positions = rbind(c(3, 5, 12), c(2, 0, 0)),
                        distances = rbind(c(1, 2, 4), c(7, 0, 0))))
  expect_identical(merge(list(a, b), c(0, 10), 3L, 1L),
                   list(positions = rbind(c(3, 11, 5), c(2, 0, 0)),
                        distances = rbind(c(1, 1, 2), c(7, 0, 0))))
  # the order of the parts does not matter; a lower row from a later part wins
  expect_identical(merge(list(b, a), c(10, 0), 3L, 0L), merge(list(a, b), c(0, 10), 3L, 0L))
  expect_identical(merge(list(b, a), c(10, 0), 2L, 0L)$positions, rbind(c(3, 5), c(2, 0)))
  expect_identical(merge(list(b, a), c(0, 10), 2L, 0L)$positions, rbind(c(1, 15), c(12, 0)))
  # one part is shifted; a larger k (the large candidate set) gives the same
  expect_identical(merge(list(a), 5, 2L, 0L)$positions, rbind(c(8, 10), c(7, 0)))
  wide <- function(m) cbind(m, matrix(0, 2, 198))
  a_wide <- lapply(a, wide)
  expect_identical(lapply(merge(list(a_wide, b), c(0, 10), 200L, 1L), function(m) m[, 1:4]),
                   list(positions = rbind(c(3, 11, 5, 12), c(2, 0, 0, 0)),
                        distances = rbind(c(1, 1, 2, 4), c(7, 0, 0, 0))))
  expect_error(merge(list(a, list(positions = a$positions[1, , drop = FALSE],
                                  distances = a$distances[1, , drop = FALSE])),
                     c(0, 1), 2L, 0L), "same query rows")
})

test_that("pair rows naming no row are refused with the same error in blocks", {
  x <- random_data(30, 3, 90)
  y <- random_data(20, 3, 91)
  pairs <- cbind(rep(1:30, 10), rep(1:20, 15))
  pairs[250, 2] <- 21
  for (size in c(7, 1e6)) {
    with_options(list(Quodrel.block_rows = size), {
      expect_error(maha_dist_c(x, y, pairs, diag(3)),
                   "`pairs[250, 2]` is 21, which names no row of `y` (it has 20 rows)",
                   fixed = TRUE)
      within <- pairs
      within[250, 1] <- 31
      expect_error(maha_dist_b(x, within, diag(3)),
                   "`pairs[250, 1]` is 31, which names no row of `x` (it has 30 rows)",
                   fixed = TRUE)
      expect_error(maha_dist_b(x, pairs, -diag(3)), "positive definite")
    })
  }
  expect_error(call_maha_dist_c(x, y, pairs, diag(3)), "Mat::row(): index out of bounds",
               fixed = TRUE)
})

test_that("block and shard settings are checked", {
  x <- random_data(10, 2, 92)
  expect_error(maha_dist(x, k = 2, shards = 0), "`shards` must be a single whole number between 1 and 10")
  expect_error(maha_dist(x, k = 2, shards = 11), "between 1 and 10")
  expect_error(maha_dist(x, k = 2, shards = 1.5), "`shards`")
  expect_identical(maha_dist(x[0, ], x, diag(2), k = 1, shards = 3),
                   list(positions = matrix(0, 0, 1), distances = matrix(0, 0, 1)))
  with_options(list(Quodrel.block_rows = 0),
               expect_error(maha_dist(x, k = 2), "options(Quodrel.block_rows)", fixed = TRUE))
  with_options(list(Quodrel.progress_seconds = "soon", Quodrel.block_rows = 2),
               expect_error(maha_dist(x, k = 2), "Quodrel.progress_seconds", fixed = TRUE))
})

test_that("a call too large for the memory is refused before it starts", {
  available <- Quodrel:::available_memory()
  skip_if(is.na(available), "the available memory is not known here")
  x <- matrix(0, 2e6, 1)
  y <- matrix(0, 1e5, 1)
  # the result (2980.2 GB), a block of 10,000 rows' own buffers and the data
  expect_error(with_options(list(Quodrel.block_rows = 1e4), maha_dist(x, y, diag(1), k = 1e5)),
               "maha_dist() needs about 3013.8 GB for k = 100,000 neighbours of each of the 2,000,000 rows of `x`",
               fixed = TRUE)
  expect_error(Quodrel:::check_pairs_memory("maha_dist_b", 1e13, 10, 3),
               "maha_dist_b() needs about 74505.8 GB for the distances of the 10,000,000,000,000 rows of `pairs`",
               fixed = TRUE)
  expect_silent(Quodrel:::check_search_memory(1e5, 1e5, 10, 10, 3))
})

test_that("the memory check counts the working memory and every buffer of a block", {
  # 10 query rows, k = 1e6: the result (160 MB), the block's 32-bit
  # positions (40 MB) and working memory as large as the result
  expect_identical(Quodrel:::search_call_memory(10, 2e6, 1e6, 2000), 16e7 + 4e7 + 16e7)
  # in blocks: the whole result, a block's own result and its buffers;
  # the working memory is 64 MiB at least
  expect_identical(Quodrel:::search_call_memory(1e4, 1e5, 10, 100),
                   16e5 + 16e3 + 4e3 + 2^26)
  available <- Quodrel:::available_memory()
  skip_if(is.na(available), "the available memory is not known here")
  # a result of 60% of the available memory, which alone would fit, and
  # its working memory, which does not
  k <- 1e6
  nx <- ceiling(0.6 * available / Quodrel:::result_bytes(1, k))
  expect_lt(Quodrel:::result_bytes(nx, k), available)
  expect_error(with_options(list(Quodrel.block_rows = nx),
                            maha_dist(matrix(0, nx, 1), matrix(0, k, 1), diag(1), k = k)),
               sprintf("maha_dist() needs about %s for k = 1,000,000 neighbours of each of the %s rows",
                       Quodrel:::format_bytes(Quodrel:::result_bytes(nx, k) * 2.25 + 8 * (nx + k)),
                       Quodrel:::count_text(nx)), fixed = TRUE)
})

test_that("an allocation that fails all the same is a clear error", {
  out_of_memory <- structure(class = c("std::bad_alloc", "C++Error", "error", "condition"),
                             list(message = "std::bad_alloc", call = NULL))
  expect_error(Quodrel:::with_memory_error("maha_dist", "k = 5 neighbours", stop(out_of_memory)),
               "maha_dist() ran out of memory for k = 5 neighbours", fixed = TRUE)
  expect_identical(Quodrel:::with_memory_error("maha_dist", "k", 1 + 1), 2)
})

test_that("shards size their merge by the rows that exist, not by k", {
  y <- random_data(20, 2, 94)
  none <- matrix(0, 0, 2)
  k <- .Machine$integer.max
  empty <- list(positions = matrix(0, 0, k), distances = matrix(0, 0, k))
  expect_identical(maha_dist(none, y, diag(2), k = k, shards = 3), empty)
  expect_identical(with_options(list(Quodrel.shard_rows = 1),
                                maha_dist(none, y, diag(2), k = k, shards = 3)), empty)
  white <- Quodrel:::whiten_data(list(x = none, y = y, sigma_inv = diag(2)), 2L)
  expect_identical(Quodrel:::search_nearest(white$x, white$y, k, 0L, 2L, shards = 3L), empty)
  # k above the rows of a shard (20 rows in 7 shards of 2 or 3), up to all
  # rows of y, on tie-heavy data
  d <- list(x = tie_data(9, 2, 95), y = tie_data(20, 2, 96), s = diag(2))
  for (ties in c("distinct", "all")) {
    for (k in c(4, 20)) {
      got <- with_options(list(Quodrel.shard_rows = 1, Quodrel.block_rows = 4),
                          maha_dist(d$x, d$y, d$s, k = k, ties = ties, shards = 7))
      expect_identical(got, whole_search(d, k, ties), info = paste(ties, k))
    }
  }
})

test_that("shards are capped at what the rows of y can use, with the same result", {
  # 2^14 rows a shard at least, more for a large k
  expect_identical(Quodrel:::usable_shards(1000, 1e5, 5, 10), 6L)
  expect_identical(Quodrel:::usable_shards(1000, 1e7, 5, 1000), 87L)
  expect_identical(Quodrel:::usable_shards(3, 100, 2, 1), 1L)
  expect_identical(Quodrel:::usable_shards(7, 0, 2, 1), 1L)
  expect_identical(with_options(list(Quodrel.shard_rows = 10),
                                Quodrel:::usable_shards(1000, 100, 2, 1)), 10L)
  expect_identical(with_options(list(Quodrel.shard_rows = 1),
                                Quodrel:::usable_shards(1000, 100, 2, 1)), 100L)
  with_options(list(Quodrel.shard_rows = 0),
               expect_error(Quodrel:::usable_shards(2, 100, 2, 1),
                            "options(Quodrel.shard_rows)", fixed = TRUE))
  # capped (one shard), uncapped (60 shards of 5 rows) and in between
  d <- list(x = tie_data(40, 3, 97), y = tie_data(300, 3, 98), s = diag(3))
  for (ties in c("distinct", "all")) {
    capped <- maha_dist(d$x, d$y, d$s, k = 5, ties = ties, shards = 60)
    expect_identical(capped, whole_search(d, 5, ties), info = ties)
    for (least in c(1, 100)) {
      expect_identical(with_options(list(Quodrel.shard_rows = least),
                                    maha_dist(d$x, d$y, d$s, k = 5, ties = ties, shards = 60,
                                              n_threads = 1L)),
                       capped, info = paste(ties, least))
    }
  }
})

test_that("long calls signal progress when a handler is set, short ones never", {
  skip_if_not_installed("progressr")
  d <- search_data(400, 300, 3, 93)$ties
  pairs <- cbind(1:400, 400:1)
  updates <- function(code) {
    seen <- list()
    withCallingHandlers(code, progression = function(p) {
      seen[[length(seen) + 1L]] <<- list(type = p$type, amount = p$amount)
    })
    seen
  }
  calls <- list(
    search = function() maha_dist(d$x, d$y, d$s, k = 3),
    shards = function() maha_dist(d$x, d$y, d$s, k = 3, shards = 3),
    pairs = function() maha_dist_b(d$x, pairs, d$s))
  for (name in names(calls)) {
    # every call counts as long: progress from the first block on
    seen <- with_options(list(progressr.enable = TRUE, Quodrel.progress_seconds = 0,
                              Quodrel.block_rows = 50, Quodrel.shard_rows = 1),
                         updates(calls[[name]]()))
    types <- vapply(seen, `[[`, "", "type")
    expect_identical(types[1], "initiate", info = name)
    expect_identical(types[length(types)], "finish", info = name)
    total <- if (name == "shards") 3 * 400 else 400
    expect_equal(sum(unlist(lapply(seen[types == "update"], `[[`, "amount"))), total,
                 info = name)
    # short calls (here: under a threshold no loaded machine reaches), in
    # many blocks: nothing at all; nor a call of a single block
    expect_length(with_options(list(progressr.enable = TRUE, Quodrel.block_rows = 50,
                                    Quodrel.progress_seconds = 1e6, Quodrel.shard_rows = 1),
                               updates(calls[[name]]())), 0)
    if (name != "shards") {
      expect_length(with_options(list(progressr.enable = TRUE, Quodrel.progress_seconds = 0),
                                 updates(calls[[name]]())), 0)
    }
  }
})

test_that("Ctrl-C ends a long call within a block and the session goes on", {
  skip_on_cran()
  skip_on_os("windows")
  # Child R processes start searches of 20 s or more and are interrupted a
  # second later: the scan of random data (about 40 s on one core), and the
  # tree search of 0/1 data, whose rows each meet a sixth of the reference
  # rows at the distance of the nearest (about 50 s on one core; a block
  # sized by the typical tree search would hold every row). Each then runs
  # another call.
  cases <- list(
    scan = c("x <- matrix(rnorm(2e5 * 20), ncol = 20)",
             "y <- matrix(rnorm(1e5 * 20), ncol = 20)",
             "call <- function() maha_dist(x, y, diag(20), k = 5, n_threads = 2)"),
    tree = c("x <- matrix(sample(0:1, 1.8e6, TRUE), ncol = 3) * 1",
             "y <- x",
             "call <- function() maha_dist(x, k = 1, sigma_inv = diag(3), method = 'tree', n_threads = 2)"))
  for (name in names(cases)) {
    got <- interrupt_child(
      c("set.seed(1)", cases[[name]], "before <- serialize(list(x, y), NULL)"),
      "call()",
      c("p <- ncol(x)",
        "small <- maha_dist(x[1:50, ], y[1:500, ], diag(p), k = 3)",
        "again <- .Call(getFromNamespace('_Quodrel_maha_dist', 'Quodrel'), x[1:50, ], y[1:500, ], diag(p), 3L, 2L)",
        "keep(list(same = identical(small, again), unchanged = identical(serialize(list(x, y), NULL), before)))"))
    expect_identical(got$outcome, "interrupted", info = name)
    expect_lt(got$seconds, interrupt_slack())
    expect_identical(got$kept, list(same = TRUE, unchanged = TRUE), info = name)
  }
})

test_that("blocks are sized by the pace of the last, from a short first one", {
  # a block of rows that take 2 ms each: after the first, each block is
  # sized to take 20 ms, so it holds 10 rows at most, however slow the
  # machine; results bound in order
  sizer <- Quodrel:::paced_sizer(first = 40, most = 1e6, seconds = 0.02)
  sizes <- integer(0)
  out <- Quodrel:::in_blocks(100, sizer, function(rows) {
    sizes <<- c(sizes, length(rows))
    Sys.sleep(0.002 * length(rows))
    list(matrix(as.double(rows)))
  }, 2L)
  expect_identical(out, list(matrix(as.double(1:100))))
  expect_identical(sizes[1], 40L)
  expect_lte(max(sizes[-1]), 10L)
  expect_identical(sum(sizes), 100L)
  # a block timed too short to trust grows fourfold at most, never beyond
  # the most; a fixed size stays
  expect_identical(sizer(100, 0), 400L)
  expect_identical(sizer(100, 1e-4), 400L)
  expect_identical(sizer(100, 0.02), 100L)
  expect_identical(Quodrel:::paced_sizer(5, 300, 1)(100, 0.01), 300L)
  expect_identical(sizer(3, 10), 1L)
  expect_identical(Quodrel:::as_sizer(7L)(100, 50), 7L)
  with_options(list(Quodrel.block_rows = 9),
               expect_identical(Quodrel:::block_sizer(1e4, 1e9)(100, 50), 9L))
})

test_that("a tree search starts with a block sized by its trial: short on data full of ties, whole on typical data", {
  skip_if_not_installed("progressr")
  # Small integers: a query row meets a sixteenth of the reference rows at
  # the distance of its nearest. The typical tree search would take all query
  # rows in one block; the first block is sized for rows that cost twice
  # what a row of the trial search did, never more than the rows that
  # measure every reference row (that many for each thread), and each block
  # grows fourfold at most.
  set.seed(94)
  x <- matrix(sample(0:3, 2 * 8000, TRUE), ncol = 2) * 1
  y <- matrix(sample(0:3, 2 * 1e5, TRUE), ncol = 2) * 1
  sizes <- integer(0)
  got <- with_options(list(progressr.enable = TRUE, Quodrel.progress_seconds = 0),
    withCallingHandlers(
      maha_dist(x, y, diag(2), k = 3, method = "tree", n_threads = 2),
      progression = function(p) if (p$type == "update") sizes <<- c(sizes, p$amount)))
  # the rows' whitened values are their own (shift 0, sigma_inv diag(2))
  index <- Quodrel:::reference_index(y, 3L, "tree", x, 0L, Inf, 2L)
  first <- Quodrel:::search_sizer(nrow(y), 2, 3, index, n_threads = 2L)()
  expect_gt(Quodrel:::block_size(Quodrel:::tree_row_work(2, 3)), nrow(x))
  expect_lt(first, nrow(x) / 4)
  expect_equal(sizes[1], first)
  expect_true(all(sizes[-1] <= 4 * sizes[-length(sizes)]))
  expect_equal(sum(sizes), nrow(x))
  expect_identical(got, with_options(list(Quodrel.block_rows = 1e6),
                                     maha_dist(x, y, diag(2), k = 3, n_threads = 2)))
  # Random rows: the trial shows rows of a typical cost, and every query row
  # is searched in one block, where the costliest rows would have made it
  # many.
  x <- random_data(2e4, 3, 95)
  for (method in c("auto", "tree")) {
    sizes <- integer(0)
    with_options(list(progressr.enable = TRUE, Quodrel.progress_seconds = 0),
      withCallingHandlers(
        maha_dist(x, k = 10, method = method, n_threads = 1),
        progression = function(p) if (p$type == "update") sizes <<- c(sizes, p$amount)))
    expect_lte(length(sizes), 1L)  # a single block reports no progress
  }
  expect_lt(Quodrel:::search_sizer(nrow(x), 3, 10, list())(), nrow(x) / 4)
})
