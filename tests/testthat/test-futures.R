# Searches under a future plan: blocks of query rows and reference shards
# as futures on other R processes give the bits of the search in one
# process, for every backend, tie rule and thread count per worker.

# Runs `code` under future::plan(strategy, ...), back to sequential after.
with_plan <- function(strategy, ..., code) {
  future::plan(strategy, ...)
  on.exit(future::plan(future::sequential))
  force(code)
}

# Tie-heavy data with duplicate rows and random data, each searched in one
# process first: the results every plan must give.
plan_cases <- function() {
  ties <- list(x = rbind(tie_data(150, 3, 201), tie_data(3, 3, 202)),
               y = tie_data(230, 3, 202), s = diag(3))
  ties$y[100:110, 2] <- NA
  random <- list(x = random_data(120, 4, 203), y = random_data(260, 4, 204),
                 s = random_weights(4, 205))
  cases <- list(ties = ties, random = random)
  for (name in names(cases)) {
    d <- cases[[name]]
    cases[[name]]$expected <- list(
      distinct = call_maha_dist(d$x, d$y, d$s, 6L),
      all = maha_dist(d$x, d$y, d$s, k = 6, ties = "all"))
  }
  cases
}

# Every case, both rules, with and without shards, with the workers' own
# thread count and with 1 and 3 threads given; in blocks of 25 rows, so that
# a plan of two workers runs units of 100 query rows (and one unit for each
# shard and range of the rows).
expect_plan_gives_the_same <- function(cases, label, threads = list(NULL, 1L, 3L),
                                       shards = c(1, 3)) {
  old <- options(Quodrel.block_rows = 25, Quodrel.shard_rows = 1)
  on.exit(options(old))
  for (name in names(cases)) {
    d <- cases[[name]]
    for (ties in c("distinct", "all")) {
      for (s in shards) {
        for (n in threads) {
          got <- if (is.null(n)) maha_dist(d$x, d$y, d$s, k = 6, ties = ties, shards = s)
                 else maha_dist(d$x, d$y, d$s, k = 6, ties = ties, shards = s, n_threads = n)
          expect_identical(got, d$expected[[ties]],
                           info = paste(label, name, ties, "shards", s,
                                        "threads", format(n)))
        }
      }
    }
  }
}

test_that("sequential, multisession and cluster plans give the bits of one process", {
  skip_on_cran()
  skip_if_not_installed("future")
  cases <- plan_cases()
  with_plan(future::sequential, code = expect_plan_gives_the_same(cases, "sequential"))
  with_plan(future::multisession, workers = 2,
            code = expect_plan_gives_the_same(cases, "multisession"))
  # cluster workers are new R processes: they find Quodrel where we do
  with_plan(future::cluster, workers = 2, rscript_libs = .libPaths(),
            code = expect_plan_gives_the_same(cases, "cluster"))
})

test_that("batchtools jobs give the bits of one process", {
  skip_on_cran()
  skip_if_not_installed("future.batchtools")
  cases <- plan_cases()
  # each job is a new R process, with its registry in a temporary folder
  old <- options(future.cache.path = file.path(tempdir(), "future-jobs"))
  libs <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  on.exit({
    options(old)
    if (is.na(libs)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = libs)
  })
  with_plan(future.batchtools::batchtools_local,
            code = expect_plan_gives_the_same(cases["ties"], "batchtools",
                                              threads = list(1L, NULL)))
})

test_that("workers on this machine share its threads unless told otherwise", {
  skip_if_not_installed("future")
  here <- Sys.info()[["nodename"]]
  with_plan(future::multisession, workers = 3, code = {
    expect_identical(Quodrel:::worker_threads(12L, FALSE),
                     list(given = NA_integer_, host = here, share = 4L))
    expect_identical(Quodrel:::worker_threads(2L, FALSE)$share, 1L)
    expect_identical(Quodrel:::worker_threads(5L, TRUE)$given, 5L)
  })
  expect_identical(Quodrel:::unit_threads(list(given = NA_integer_, host = here,
                                               share = 4L)), 4L)
  expect_identical(Quodrel:::unit_threads(list(given = 6L, host = here, share = 4L)), 6L)
  elsewhere <- Quodrel:::unit_threads(list(given = NA_integer_, host = "elsewhere",
                                           share = 4L))
  expect_true(elsewhere >= 1L && elsewhere <= quodrel_threads())
  # and a worker reports progress back from its blocks
  skip_if_not_installed("progressr")
  d <- plan_cases()$random
  seen <- 0
  old <- options(progressr.enable = TRUE, Quodrel.progress_seconds = 0,
                 Quodrel.block_rows = 10, Quodrel.shard_rows = 1)
  on.exit(options(old))
  with_plan(future::multisession, workers = 2, code = withCallingHandlers(
    got <- maha_dist(d$x, d$y, d$s, k = 6, shards = 2),
    progression = function(p) if (p$type == "update") seen <<- seen + p$amount))
  expect_identical(got, d$expected$distinct)
  expect_equal(seen, 2 * nrow(d$x))
})
