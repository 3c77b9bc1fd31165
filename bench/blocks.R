# Long searches (sourced by bench/run.R): one large maha_dist search in one
# process on all threads, on 2 and 4 multisession workers, and in 2 shards
# (in one process and on 2 workers); seconds, the ratio to one process and
# whether the result is identical; and the cost of running in blocks against
# one call of the registered routine, which searches all query rows in one
# native call.

# The workers of a multisession plan started and Quodrel loaded on each, so
# that what is timed is the search (the rows sent to the workers included).
start_workers <- function(workers) {
  future::plan(future::multisession, workers = workers)
  ready <- lapply(seq_len(workers), function(i) {
    future::future(requireNamespace("Quodrel", quietly = TRUE), seed = NULL)
  })
  if (!all(vapply(ready, future::value, logical(1)))) {
    stop("Quodrel cannot be loaded on the multisession workers")
  }
}

bench_blocks <- function(cores, n) {
  p <- 20L
  k <- 10L
  set.seed(3000)
  a <- mixing_matrix(p)
  x <- correlated_rows(n, p, a)
  y <- correlated_rows(n, p, a)
  sigma_inv <- solve(cov(y))
  registered <- getFromNamespace("_Quodrel_maha_dist", "Quodrel")
  one_call <- function() .Call(registered, x, y, sigma_inv, k, cores)
  blocks <- function() maha_dist(x, y, sigma_inv, k = k, n_threads = cores)

  # The overhead of blocks: five runs each, taken in turn so that a slow
  # spell of the machine hits both alike; the best and the median of each.
  message(sprintf("long searches: %d x %d rows, p = %d, k = %d", n, n, p, k))
  runs <- matrix(NA_real_, 5L, 2L, dimnames = list(NULL, c("registered", "blocks")))
  for (run in seq_len(nrow(runs))) {
    runs[run, "registered"] <- elapsed(value_one <- one_call())
    runs[run, "blocks"] <- elapsed(value_blocks <- blocks())
  }
  best <- apply(runs, 2L, min)
  rows <- list()
  add <- function(setup, workers, shards, threads, seconds, value) {
    rows[[length(rows) + 1L]] <<- data.frame(
      setup = setup, workers = workers, shards = shards,
      threads_per_worker = threads, seconds = seconds,
      ratio_to_one_process = seconds / best[["blocks"]],
      identical = identical(value, value_blocks), stringsAsFactors = FALSE)
  }
  add("registered routine, one native call", 1L, 1L, cores,
      best[["registered"]], value_one)
  add("maha_dist, one process, in blocks", 1L, 1L, cores, best[["blocks"]],
      value_blocks)
  timed <- function(f) {
    t <- time_best(f, repeats = 2L, long = Inf)
    list(seconds = t$seconds, value = t$value)
  }
  sharded <- timed(function() maha_dist(x, y, sigma_inv, k = k, shards = 2L,
                                        n_threads = cores))
  add("maha_dist, one process, 2 shards", 1L, 2L, cores, sharded$seconds,
      sharded$value)
  if (!requireNamespace("future", quietly = TRUE)) {
    message("future is not installed: no multisession rows")
  } else {
    on.exit(future::plan(future::sequential), add = TRUE)
    for (setup in list(list(workers = 2L, shards = 1L),
                       list(workers = 4L, shards = 1L),
                       list(workers = 2L, shards = 2L))) {
      start_workers(setup$workers)
      run <- timed(function() maha_dist(x, y, sigma_inv, k = k,
                                        shards = setup$shards))
      add(sprintf("maha_dist, multisession%s", if (setup$shards > 1L)
                    sprintf(", %d shards", setup$shards) else ""),
          setup$workers, setup$shards, max(1L, cores %/% setup$workers),
          run$seconds, run$value)
    }
  }
  table <- do.call(rbind, rows)
  attr(table, "overhead") <- best[["blocks"]] / best[["registered"]] - 1
  middle <- apply(runs, 2L, stats::median)
  attr(table, "median_overhead") <- middle[["blocks"]] / middle[["registered"]] - 1
  table
}

# Seconds from SIGINT to the end of a long maha_dist call (4e5 x 4e5 rows,
# p = 20) in a child R process on `threads` threads, interrupted a second
# after it started; the median of `tries`.
interrupt_latency <- function(threads, tries = 3L) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  path <- function(name) file.path(dir, name)
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(Quodrel)",
    "set.seed(1)",
    "x <- matrix(rnorm(4e5 * 20), ncol = 20)",
    sprintf("writeLines(as.character(Sys.getpid()), '%s')", path("started")),
    sprintf("tryCatch(maha_dist(x, x, diag(20), k = 10, n_threads = %d),", threads),
    "         interrupt = function(e) NULL)",
    sprintf("writeLines(format(as.numeric(Sys.time()), digits = 15), '%s')",
            path("stopped"))), path("child.R"))
  wait_for <- function(file, seconds) {
    deadline <- Sys.time() + seconds
    while (!file.exists(file) && Sys.time() < deadline) Sys.sleep(0.01)
    Sys.sleep(0.05)
    file.exists(file)
  }
  latencies <- vapply(seq_len(tries), function(i) {
    unlink(c(path("started"), path("stopped")))
    system2(file.path(R.home("bin"), "Rscript"), shQuote(path("child.R")),
            wait = FALSE, stdout = FALSE, stderr = FALSE)
    if (!wait_for(path("started"), 120)) return(NA_real_)
    Sys.sleep(1)
    sent <- as.numeric(Sys.time())
    tools::pskill(as.integer(readLines(path("started"))), tools::SIGINT)
    if (!wait_for(path("stopped"), 300)) return(NA_real_)
    as.numeric(readLines(path("stopped"))) - sent
  }, numeric(1))
  stats::median(latencies)
}

bench_interrupts <- function(cores) {
  threads <- unique(c(1L, 2L, cores))
  message("interrupt latency on ", paste(threads, collapse = ", "), " thread(s)")
  data.frame(threads = threads,
             seconds_to_return = vapply(threads, interrupt_latency, numeric(1)))
}

# Rows of x and of y: QUODREL_BENCH_BLOCKS_N, 2e5 by default (about 7 s a
# search on 15 cores).
blocks_rows <- function() as.integer(env_number("QUODREL_BENCH_BLOCKS_N", 2e5))

print_blocks <- function(table) {
  cat(sprintf(paste0(
    "\nLong searches: maha_dist of %s query rows against as many reference",
    " rows, p = 20, k = 10.\nratio_to_one_process: seconds over those of",
    " maha_dist in one process; identical: the same result as that.\n",
    "Multisession times include sending the whitened rows to the workers,",
    " not starting them.\n\n"), format(blocks_rows(), big.mark = ",")))
  print(rounded(table), row.names = FALSE)
  cat(sprintf(paste0("\nBlocks against one registered-routine call: %+.1f%% as the",
                     " best of five runs, %+.1f%% as the median (target: under 3%%)\n"),
              100 * attr(table, "overhead"), 100 * attr(table, "median_overhead")))
}

print_interrupts <- function(table) {
  cat("\nCtrl-C: seconds from SIGINT to the end of a long call (median of three)\n\n")
  print(rounded(table), row.names = FALSE)
}

# Rscript bench/run.R --blocks: only this table.
blocks_only <- function() {
  options(width = 200)
  install_quodrel()
  load_quodrel()
  table <- bench_blocks(parallel::detectCores(), blocks_rows())
  interrupts <- bench_interrupts(parallel::detectCores())
  write.csv(table, file.path(results_dir, "blocks.csv"), row.names = FALSE)
  write.csv(interrupts, file.path(results_dir, "interrupts.csv"), row.names = FALSE)
  print_blocks(table)
  print_interrupts(interrupts)
}
