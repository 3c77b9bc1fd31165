# Processes forked after a threaded call: OpenMP's worker threads do not
# survive fork(), so forked workers compute on one thread. Each scenario runs
# in a fresh R process under a time limit, so that a hang fails the test
# instead of stopping the run.

fork_data <- function() random_data(2000, 5, 61)

# The three operations as every process computes them.
fork_work <- function(x, n_threads) {
  pairs <- cbind(1:1500, 2000:501)
  list(maha_dist(x[1:500, ], x, k = 5, n_threads = n_threads),
       maha_dist_b(x, pairs, n_threads = n_threads),
       maha_dist_c(x[1:1500, ], x, pairs, n_threads = n_threads))
}

# Runs `lines` in Rscript with this Quodrel, `x` and `work` (fork_work), and
# returns what they leave in `result`; a script that fails or runs out of
# time fails the test.
in_fresh_r <- function(lines, x, seconds = 60) {
  data <- tempfile(fileext = ".rds")
  saved <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  log <- tempfile(fileext = ".log")
  on.exit(unlink(c(data, saved, script, log)))
  work <- fork_work
  environment(work) <- globalenv()
  saveRDS(list(x = x, work = work), data)
  libraries <- c(dirname(find.package("Quodrel")), .libPaths())
  quoted <- function(value) paste(deparse(value), collapse = " ")
  writeLines(c(sprintf(".libPaths(%s)", quoted(libraries)),
               "suppressPackageStartupMessages(library(Quodrel))",
               sprintf("input <- readRDS(%s)", quoted(data)),
               "x <- input$x",
               "work <- input$work",
               lines,
               sprintf("saveRDS(result, %s)", quoted(saved))),
             script)
  status <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                     c("--vanilla", shQuote(script)),
                                     stdout = log, stderr = log,
                                     timeout = seconds))
  output <- paste(readLines(log, warn = FALSE), collapse = "\n")
  if (status == 124L) output <- sprintf("no result within %d s\n%s", seconds, output)
  expect_identical(status, 0L, info = output)
  if (status != 0L) return(list())
  readRDS(saved)
}

# The parent's own team first (more than one thread), then forked workers
# that ask for two threads each.
parent_lines <- function() {
  c("cores <- if (Quodrel:::running_check()) 2L else 4L",
    "parent <- work(x, cores)")
}

# Runs `lines` after those, and compares every result they collect in
# `result` with the results of one thread here.
expect_parent_results <- function(lines) {
  result <- in_fresh_r(c(parent_lines(), lines), fork_data())
  expect_gte(length(result), 3L)
  expected <- fork_work(fork_data(), 1L)
  for (r in result) expect_identical(r, expected)
}

test_that("parallel::mclapply after a threaded call gives the parent's results", {
  skip_on_os("windows")
  expect_parent_results(c(
    "forked <- parallel::mclapply(seq_len(cores), function(i) work(x, 2L),",
    "                             mc.cores = cores)",
    "result <- c(list(parent), forked)"))
})

test_that("future's multicore plan after a threaded call gives the parent's results", {
  skip_on_os("windows")
  skip_if_not_installed("future")
  expect_parent_results(c(
    "future::plan(future::multicore, workers = cores)",
    "futures <- lapply(seq_len(cores), function(i) future::future(work(x, 2L)))",
    "result <- c(list(parent), future::value(futures))"))
})
