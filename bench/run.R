# Quodrel benchmark. From the repository root:
#
#   Rscript bench/run.R            everything (10 to 15 minutes on 15 cores)
#   Rscript bench/run.R --help     the modes, what each runs and costs
#
# Installs what it needs, installs Quodrel from this working tree into a
# private library (bench/results/lib), then measures on the same data:
#
#   1. the arithmetic limit of an exact (unfused) distance kernel on this
#      processor, from the register-only loop in bench/probe.cpp;
#   2. maha_dist's exhaustive scan (method = "brute") at 1 thread and on
#      all cores, n_x = n_y = 20000 rows,
#      p = 5, 20, 64 columns, k = 10 and 100 neighbours, as pair-columns per
#      second (n_x * n_y * p / seconds) and as a fraction of that limit;
#   3. the plain search in bench/reference.cpp (scalar kernel, std::map
#      candidate set, one thread), which must give identical results;
#   4. RANN, FNN (kd-tree and brute force) and dbscan on the whitened data;
#   5. at low dimension (bench/search_methods.R): maha_dist with its
#      automatic choice of search, on one thread and on all cores, against
#      dbscan, RANN and BiocNeighbors, for p = 3 and 5, n_y = 1e5 and 1e6,
#      k = 10 and 100; "auto" against its two paths at p = 8 and 10; the
#      all-core speedups of the exhaustive scan and of the tree beside the
#      probe's; maha_radius at p = 3, 5 and 8 against dbscan::frNN;
#   6. maha_dist_b against stats::mahalanobis on row differences, 10^6 pairs
#      of a 10^5-row matrix, p = 10 and 50: seconds and peak memory, each
#      call in its own R process;
#   7. maha_dist with exclude_self, a caliper (max_dist) and 10 equal strata,
#      and maha_radius, against the plain search on the same data, and the
#      search time against data size (Rscript bench/run.R --options runs
#      only this part).
#   8. one long search in one process, on 2 and 4 multisession workers and
#      in 2 shards, and the cost of blocks against one native call
#      (bench/blocks.R; Rscript bench/run.R --blocks runs only this).
#   9. a reference set searched again and again through maha_index(), and
#      maha_matrix() against MatchIt and a plain fill of memory
#      (bench/index.R; Rscript bench/run.R --index runs only this).
#  10. greedy matching without replacement against the search and against
#      MatchIt (bench/match.R; Rscript bench/run.R --match runs only this).
#
# Results: bench/results/maha_dist.csv, probe.csv, low_dim.csv, auto.csv,
# radius.csv, all_cores.csv, pairs.csv, options.csv, search_times.csv, blocks.csv and
# throughput.png. Environment variables: QUODREL_BENCH_N (rows of x and y,
# default 20000), QUODREL_BENCH_LOW (a factor on the row counts of 5,
# default 1) and QUODREL_BENCH_PAIRS (pairs, default 1e6) make a quick run
# smaller.

# ---------------------------------------------------------------------------
# Where we are

script_path <- function() {
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(arg) == 0L) stop("run this file with Rscript bench/run.R")
  normalizePath(sub("^--file=", "", arg[1]))
}

bench_dir <- dirname(script_path())
root_dir <- dirname(bench_dir)
results_dir <- file.path(bench_dir, "results")
lib_dir <- file.path(results_dir, "lib")
dir.create(lib_dir, recursive = TRUE, showWarnings = FALSE)
.libPaths(c(lib_dir, .libPaths()))

env_number <- function(name, default) {
  value <- suppressWarnings(as.numeric(Sys.getenv(name, "")))
  if (is.na(value) || value < 1) default else value
}

# ---------------------------------------------------------------------------
# Timing

elapsed <- function(expr) unname(system.time(expr)[["elapsed"]])

# Best elapsed seconds of one call of f(). A call shorter than `min_time` is
# repeated in a loop until the loop lasts about that long and the loop's
# time per call is taken; a call longer than `long` is run only twice.
# Returns the seconds and the value of the first call.
time_best <- function(f, repeats = 3L, min_time = 0.5, long = 2) {
  first <- elapsed(value <- f())
  if (first >= min_time) {
    more <- if (first >= long) 1L else repeats - 1L
    times <- c(first, vapply(seq_len(more), function(i) elapsed(f()), 0))
    return(list(seconds = min(times), value = value))
  }
  calls <- ceiling(min_time / max(first, 1e-4))
  times <- vapply(seq_len(repeats), function(i) {
    elapsed(for (r in seq_len(calls)) f()) / calls
  }, 0)
  list(seconds = min(times), value = value)
}

# The number of query rows (at most n) for which run(rows) takes about
# `target` seconds, from one pilot run on `pilot` rows. The slow searches
# run on the first rows of x only; throughput per pair-column stays
# comparable because each query row costs the same.
rows_for <- function(run, n, target, pilot = 200L) {
  rows <- min(n, pilot)
  if (rows == n) return(n)
  t <- elapsed(run(rows))
  want <- floor(rows * target / max(t, 1e-3))
  if (want >= n) return(n)
  max(rows, 100L * (want %/% 100L))
}

# ---------------------------------------------------------------------------
# Installation

have <- function(pkg) requireNamespace(pkg, quietly = TRUE)

# Installs Debian packages `debs` (none: nothing), refreshing apt's lists
# once when the first try fails.
apt_install <- function(debs) {
  if (length(debs) == 0L) return(invisible())
  message("Installing ", paste(debs, collapse = " "))
  Sys.setenv(DEBIAN_FRONTEND = "noninteractive")
  if (system2("apt-get", c("install", "-y", "-qq", debs)) != 0L) {
    system2("apt-get", c("update", "-qq"))
    system2("apt-get", c("install", "-y", "-qq", debs))
  }
  invisible()
}

# The missing peers that only Debian packages: nanoflann's header (the C++
# peer at low dimension) and BiocNeighbors; rows of a peer that cannot be
# had are left out with a message.
debian_only_peers <- function() {
  c(if (!file.exists("/usr/include/nanoflann.hpp")) "libnanoflann-dev",
    if (!have("BiocNeighbors")) "r-bioc-biocneighbors")
}

install_peers <- function() {
  needed <- c("Rcpp", "RcppArmadillo", "RANN", "FNN", "dbscan", "MatchIt")
  missing <- needed[!vapply(needed, have, logical(1))]
  is_root <- identical(unname(Sys.info()[["effective_user"]]), "root")
  if (is_root && nzchar(Sys.which("apt-get"))) {
    apt_install(debian_only_peers())
    apt_install(if (length(missing) > 0L) paste0("r-cran-", tolower(missing)))
    missing <- missing[!vapply(missing, have, logical(1))]
  }
  if (!have("BiocNeighbors")) message("BiocNeighbors (Debian: r-bioc-biocneighbors) is not installed: its rows are left out")
  if (length(missing) > 0L) {
    if ("@CRAN@" %in% getOption("repos")) chooseCRANmirror(ind = 1L)
    install.packages(missing, lib = lib_dir)
  }
  missing <- needed[!vapply(needed, have, logical(1))]
  if (length(missing) > 0L) {
    stop("could not install ", paste(missing, collapse = ", "))
  }
}

# The files a build of the package reads, and a fingerprint of them, so
# that an unchanged tree is not installed twice.
package_files <- function(dir) {
  top <- file.path(dir, c("DESCRIPTION", "NAMESPACE"))
  sub <- unlist(lapply(c("R", "src", "inst", "man"), function(d) {
    list.files(file.path(dir, d), recursive = TRUE, full.names = TRUE)
  }))
  files <- c(top[file.exists(top)], sub)
  files[!grepl("\\.(o|so|dll)$", files)]
}

install_quodrel <- function() {
  stamp <- file.path(lib_dir, "Quodrel.sources.md5")
  files <- package_files(root_dir)
  hash <- unname(tools::md5sum(files))
  fingerprint <- c(R.version.string,
                   paste(sub(root_dir, "", files, fixed = TRUE), hash))
  installed <- file.exists(file.path(lib_dir, "Quodrel", "DESCRIPTION"))
  if (installed && file.exists(stamp) &&
      identical(readLines(stamp), fingerprint)) {
    message("Quodrel: the private library is up to date with the working tree")
    return(invisible())
  }
  # Build from a copy, so that no object files are left in src/.
  work <- tempfile("quodrel-build-")
  copy <- file.path(work, "Quodrel")
  dir.create(copy, recursive = TRUE)
  entries <- list.files(root_dir, all.files = TRUE, no.. = TRUE)
  entries <- setdiff(entries, c(".git", "bench"))
  file.copy(file.path(root_dir, entries), copy, recursive = TRUE)
  unlink(list.files(file.path(copy, "src"), pattern = "\\.(o|so|dll)$",
                    full.names = TRUE))
  log <- file.path(work, "install.log")
  message("Quodrel: installing the working tree into ", lib_dir)
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", paste0("--library=", shQuote(lib_dir)),
                      shQuote(copy)), stdout = log, stderr = log)
  if (status != 0L) {
    writeLines(readLines(log))
    stop("R CMD INSTALL failed")
  }
  writeLines(fingerprint, stamp)
  unlink(work, recursive = TRUE)
}

load_quodrel <- function() {
  suppressPackageStartupMessages(library(Quodrel, lib.loc = lib_dir))
}

# ---------------------------------------------------------------------------
# Data

# n rows of p correlated columns.
correlated_rows <- function(n, p, mixing) matrix(rnorm(n * p), n, p) %*% mixing

mixing_matrix <- function(p) matrix(rnorm(p * p), p, p) / sqrt(p) + diag(p)

knn_data <- function(p, n) {
  set.seed(1000 + p)
  a <- mixing_matrix(p)
  x <- correlated_rows(n, p, a)
  y <- correlated_rows(n, p, a)
  sigma_inv <- solve(cov(y))
  u <- chol(sigma_inv)
  list(x = x, y = y, sigma_inv = sigma_inv,
       xw = x %*% t(u), yw = y %*% t(u))
}

pairs_data <- function(p, n, m) {
  set.seed(2000 + p)
  x <- correlated_rows(n, p, mixing_matrix(p))
  pairs <- cbind(as.double(sample.int(n, m, replace = TRUE)),
                 as.double(sample.int(n, m, replace = TRUE)))
  list(x = x, pairs = pairs, sigma_inv = solve(cov(x)))
}

# ---------------------------------------------------------------------------
# Pairs: each measurement runs in a child R process, so that its peak
# resident memory is that call's alone.

status_kb <- function(field) {
  lines <- readLines("/proc/self/status")
  line <- grep(paste0("^", field, ":"), lines, value = TRUE)
  if (length(line) == 0L) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line))
}

# In the child: build the data, reset the peak-RSS mark (Linux: writing 5 to
# clear_refs), run the call once for memory, then time it on its own, and
# save what was seen.
pairs_child <- function(args) {
  p <- as.integer(args[1]); method <- args[2]; threads <- as.integer(args[3])
  n <- as.integer(args[4]); m <- as.integer(args[5]); out <- args[6]
  if (method != "mahalanobis") load_quodrel()
  d <- pairs_data(p, n, m)
  run <- if (method == "mahalanobis") {
    function() stats::mahalanobis(d$x[d$pairs[, 1], ] - d$x[d$pairs[, 2], ],
                                  0, d$sigma_inv, inverted = TRUE)
  } else {
    function() maha_dist_b(d$x, d$pairs, d$sigma_inv, n_threads = threads)
  }
  invisible(gc())
  reset <- tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  rss_before <- status_kb("VmRSS")
  value <- run()
  peak <- status_kb("VmHWM")
  best <- time_best(run)
  saveRDS(list(seconds = best$seconds, peak_kb = peak,
               before_kb = rss_before, reset = reset,
               value = as.vector(value)), out)
}

run_pairs_child <- function(p, method, threads, n, m) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(script_path()), "--pairs-child", p, method,
                      threads, n, m, shQuote(out)))
  if (status != 0L || !file.exists(out)) stop("pairs measurement failed: ", method)
  res <- readRDS(out)
  unlink(out)
  res
}

bench_pairs <- function(cores) {
  n <- 100000L
  m <- as.integer(env_number("QUODREL_BENCH_PAIRS", 1e6))
  rows <- list()
  for (p in c(10L, 50L)) {
    message(sprintf("pairs: p = %d", p))
    ref <- run_pairs_child(p, "mahalanobis", 1L, n, m)
    one <- run_pairs_child(p, "maha_dist_b", 1L, n, m)
    all <- run_pairs_child(p, "maha_dist_b", cores, n, m)
    rel_diff <- function(v) max(abs(v - ref$value) / pmax(abs(ref$value), 1e-300))
    for (r in list(list("stats::mahalanobis", 1L, ref, NA_real_, NA),
                   list("Quodrel maha_dist_b", 1L, one, rel_diff(one$value), NA),
                   list("Quodrel maha_dist_b", cores, all, rel_diff(all$value),
                        identical(all$value, one$value)))) {
      res <- r[[3]]
      rows[[length(rows) + 1L]] <- data.frame(
        p = p, rows = n, pairs = m, method = r[[1]], threads = r[[2]],
        seconds = res$seconds, Mpairs_per_s = m / res$seconds / 1e6,
        speedup = ref$seconds / res$seconds,
        peak_rss_mb = res$peak_kb / 1024,
        added_mb = (res$peak_kb - res$before_kb) / 1024,
        peak_reset = res$reset,
        max_rel_diff = r[[4]], same_as_1_thread = r[[5]],
        stringsAsFactors = FALSE)
    }
  }
  do.call(rbind, rows)
}

# ---------------------------------------------------------------------------
# The probe

compile_helpers <- function() {
  cache <- file.path(results_dir, "cpp")
  dir.create(cache, showWarnings = FALSE)
  env <- new.env()
  for (f in c("probe.cpp", "reference.cpp")) {
    Rcpp::sourceCpp(file.path(bench_dir, f), env = env, cacheDir = cache)
  }
  env
}

# bench/threads.cpp, against the headers of the Quodrel just installed:
# returns its profile_threads().
compile_threads <- function() {
  include <- system.file("include", package = "Quodrel", lib.loc = lib_dir)
  old <- Sys.getenv("PKG_CPPFLAGS")
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(include)))
  on.exit(Sys.setenv(PKG_CPPFLAGS = old))
  env <- new.env()
  cache <- file.path(results_dir, "cpp-threads")
  dir.create(cache, showWarnings = FALSE)
  Rcpp::sourceCpp(file.path(bench_dir, "threads.cpp"), env = env, cacheDir = cache,
                  rebuild = TRUE)
  env$profile_threads
}

# Rounds of probe schedule `schedule` on `threads` threads that take about
# `seconds`, 2e7 at least.
probe_rounds <- function(cpp, schedule, threads, seconds) {
  rounds <- 2e7
  t <- elapsed(cpp$probe_run(schedule, rounds, threads))
  max(rounds, round(rounds * seconds / max(t, 1e-3)))
}

# Lane triples (subtract, multiply, add) per second of probe schedule
# `schedule`, on `threads` threads together; each thread runs the same loop.
# The best of many short runs: on a shared machine a single run easily
# loses a tenth to a neighbour, and the limit should be what the processor
# can do.
bench_probe <- function(cpp, schedule, threads) {
  rounds <- probe_rounds(cpp, schedule, threads, 0.3)
  best <- time_best(function() cpp$probe_run(schedule, rounds, threads),
                    repeats = 9L, long = Inf)
  cpp$probe_triples(schedule, rounds) * threads / best$seconds
}

# ---------------------------------------------------------------------------
# Nearest neighbours

same_sets <- function(index, positions) {
  a <- t(apply(index, 1L, sort))
  b <- t(apply(positions, 1L, sort))
  mean(rowSums(a != b) == 0)
}

# The one-thread probe limit now: the best of three short runs.
probe_now <- function(cpp, schedule, rounds) {
  best <- min(vapply(1:3, function(i) elapsed(cpp$probe_run(schedule, rounds, 1L)), 0))
  cpp$probe_triples(schedule, rounds) / best
}

# f() on one thread, timed right after a measurement of the probe limit, in
# `tries` pairs: of_limit is the best pair's throughput (`work` pair-columns
# over its seconds) over its own limit. On a shared host a core's speed
# changes from minute to minute, so a limit measured once at the start of a
# run and a time measured minutes later can come from different moments.
time_against_limit <- function(f, cpp, schedule, work, tries = 5L) {
  rounds <- probe_rounds(cpp, schedule, 1L, 0.1)
  value <- f()
  pairs <- vapply(seq_len(tries), function(i) {
    limit <- probe_now(cpp, schedule, rounds)
    seconds <- elapsed(f())
    c(seconds, work / seconds / limit)
  }, c(0, 0))
  list(seconds = min(pairs[1, ]), of_limit = max(pairs[2, ]), value = value)
}

bench_knn <- function(cpp, cores, probe_1, n, peers_too = TRUE,
                      schedule = NULL) {
  rows <- list()
  add <- function(...) rows[[length(rows) + 1L]] <<- data.frame(..., stringsAsFactors = FALSE)
  peers <- list(
    "RANN nn2 (kd-tree)" = function(d, q, k) RANN::nn2(data = d$yw, query = d$xw[q, , drop = FALSE], k = k)$nn.idx,
    "FNN kd_tree" = function(d, q, k) FNN::get.knnx(d$yw, d$xw[q, , drop = FALSE], k, algorithm = "kd_tree")$nn.index,
    "FNN brute" = function(d, q, k) FNN::get.knnx(d$yw, d$xw[q, , drop = FALSE], k, algorithm = "brute")$nn.index,
    "dbscan kNN (kd-tree)" = function(d, q, k) dbscan::kNN(d$yw, k, query = d$xw[q, , drop = FALSE])$id)
  for (p in c(5L, 20L, 64L)) {
    d <- knn_data(p, n)
    # Without the peers, k = 1 too: a search that admits a handful of rows
    # to its candidate sets, whose throughput is the scan's own.
    for (k in if (peers_too) c(10L, 100L) else c(1L, 10L, 100L)) {
      message(sprintf("maha_dist: p = %d, k = %d", p, k))
      cols <- as.double(n) * n * p
      run_1 <- function() maha_dist(d$x, d$y, d$sigma_inv, k, n_threads = 1L,
                                    method = "brute")
      one <- if (is.null(schedule)) time_best(run_1) else
        time_against_limit(run_1, cpp, schedule, as.double(n) * n * p)
      all <- time_best(function() maha_dist(d$x, d$y, d$sigma_inv, k, n_threads = cores,
                                            method = "brute"))
      tput_1 <- cols / one$seconds
      tput_all <- cols / all$seconds
      same_threads <- identical(one$value, all$value)
      add(p = p, k = k, method = "Quodrel maha_dist", threads = 1L, n_x = n,
          seconds = one$seconds, Gpc_per_s = tput_1 / 1e9,
          of_probe = if (is.null(one$of_limit)) tput_1 / probe_1 else one$of_limit,
          q1_over = NA_real_, qall_over = NA_real_,
          identical = same_threads, same_sets = NA_real_)
      add(p = p, k = k, method = "Quodrel maha_dist", threads = cores, n_x = n,
          seconds = all$seconds, Gpc_per_s = tput_all / 1e9,
          of_probe = tput_all / (probe_1 * cores), q1_over = NA_real_,
          qall_over = NA_real_, identical = same_threads, same_sets = NA_real_)
      quodrel <- all$value
      if (!peers_too) next

      # The plain reference: the same results, bit for bit.
      ref_run <- function(q) cpp$reference_knn(d$xw[q, , drop = FALSE], d$yw, k)
      nq <- rows_for(function(r) ref_run(seq_len(r)), n, target = 3)
      ref <- time_best(function() ref_run(seq_len(nq)))
      expected <- list(positions = quodrel$positions[seq_len(nq), , drop = FALSE],
                       distances = quodrel$distances[seq_len(nq), , drop = FALSE])
      tput <- as.double(nq) * n * p / ref$seconds
      add(p = p, k = k, method = "reference (std::map)", threads = 1L, n_x = nq,
          seconds = ref$seconds, Gpc_per_s = tput / 1e9, of_probe = tput / probe_1,
          q1_over = tput_1 / tput, qall_over = tput_all / tput,
          identical = identical(ref$value, expected), same_sets = NA_real_)

      # Other packages, on the whitened rows: they see plain Euclidean data.
      for (name in names(peers)) {
        run <- function(q) peers[[name]](d, q, k)
        nq <- rows_for(function(r) run(seq_len(r)), n, target = 2)
        res <- time_best(function() run(seq_len(nq)))
        tput <- as.double(nq) * n * p / res$seconds
        add(p = p, k = k, method = name, threads = 1L, n_x = nq,
            seconds = res$seconds, Gpc_per_s = tput / 1e9,
            of_probe = tput / probe_1, q1_over = tput_1 / tput,
            qall_over = tput_all / tput, identical = NA,
            same_sets = same_sets(res$value, quodrel$positions[seq_len(nq), , drop = FALSE]))
      }
    }
    rm(d)
    invisible(gc())
  }
  do.call(rbind, rows)
}

# ---------------------------------------------------------------------------
# Searches that leave rows out: self-exclusion, caliper, strata, radius

# The searches of one data set (x and y of n rows): the plain search and
# the same search with each option, as functions of the thread count.
# The caliper is the median distance of the k-th neighbour, so that about
# half the query rows have empty slots; maha_radius uses it as its radius.
option_searches <- function(d, k, groups, caliper) {
  knn <- function(threads, ...) {
    maha_dist(d$x, d$y, d$sigma_inv, k, n_threads = threads, ...)
  }
  list(
    "plain" = function(threads) knn(threads),
    "exclude_self" = function(threads) knn(threads, exclude_self = TRUE),
    "max_dist" = function(threads) knn(threads, max_dist = caliper),
    "10 strata" = function(threads) knn(threads, x_group = groups, y_group = groups),
    "maha_radius" = function(threads) {
      maha_radius(d$x, d$y, caliper, d$sigma_inv, n_threads = threads)
    })
}

# The best of many short runs: on a shared machine other work comes and
# goes, and a search on all cores is slowed by any of it.
time_search <- function(f) time_best(f, repeats = 15L, min_time = 0.1, long = 0.5)

option_data <- function(p, n, k, cores) {
  d <- knn_data(p, n)
  set.seed(3000 + p)
  groups <- sample(rep_len(seq_len(10L), n))  # 10 strata of equal size
  caliper <- stats::median(maha_dist(d$x, d$y, d$sigma_inv, k,
                                     n_threads = cores)$distances[, k])
  list(d = d, searches = option_searches(d, k, groups, caliper))
}

# Each search at 1 thread and on all cores, n_x = n_y = n, p = 20, k = 10:
# seconds, throughput as pair-columns per second of the whole n_x * n_y
# (so that a search within strata, which measures a tenth of the pairs,
# shows its gain), and that over the plain search at the same threads.
bench_options <- function(cores, n) {
  p <- 20L
  k <- 10L
  data <- option_data(p, n, k, cores)
  rows <- list()
  for (threads in unique(c(1L, cores))) {
    plain <- NA_real_
    for (name in names(data$searches)) {
      message(sprintf("options: %s, %d thread(s)", name, threads))
      res <- time_search(function() data$searches[[name]](threads))
      if (name == "plain") plain <- res$seconds
      rows[[length(rows) + 1L]] <- data.frame(
        search = name, threads = threads, n_x = n, n_y = n, p = p, k = k,
        seconds = res$seconds, Gpc_per_s = as.double(n) * n * p / res$seconds / 1e9,
        vs_plain = plain / res$seconds, stringsAsFactors = FALSE)
    }
  }
  do.call(rbind, rows)
}

# Search time against data size (n_x = n_y = n, p = 10, k = 10) at 1 thread
# and on all cores, for the plot of the matching vignette (a copy is kept
# in inst/extdata/search-times.csv).
bench_search_times <- function(cores) {
  p <- 10L
  k <- 10L
  rows <- list()
  for (n in c(2500L, 5000L, 10000L, 20000L, 40000L)) {
    data <- option_data(p, n, k, cores)
    for (threads in unique(c(1L, cores))) {
      for (name in names(data$searches)) {
        message(sprintf("search times: n = %d, %s, %d thread(s)", n, name, threads))
        res <- time_search(function() data$searches[[name]](threads))
        rows[[length(rows) + 1L]] <- data.frame(
          search = name, n = n, p = p, k = k, threads = threads,
          seconds = res$seconds, stringsAsFactors = FALSE)
      }
    }
  }
  do.call(rbind, rows)
}

print_options <- function(options, times) {
  cat("\nSearches that leave rows out, against the plain search on the same data.",
      "\nGpc_per_s: n_x * n_y * p / seconds in 1e9 (all pairs, also for the strata);",
      "vs_plain: plain seconds / these seconds, at the same threads.",
      "\nmax_dist and maha_radius's radius: the median distance of the 10th neighbour.\n\n")
  print(rounded(options), row.names = FALSE)
  cat("\nSearch time against data size, p = 10, k = 10 (seconds)\n\n")
  wide <- stats::reshape(times[, c("search", "n", "threads", "seconds")],
                         idvar = c("n", "threads"), timevar = "search",
                         direction = "wide")
  names(wide) <- sub("^seconds\\.", "", names(wide))
  print(rounded(wide[order(wide$threads, wide$n), ]), row.names = FALSE)
}

# ---------------------------------------------------------------------------
# Plot

plot_throughput <- function(knn, probe, file) {
  probe <- probe[probe$limit, ]
  series <- unique(knn[, c("method", "threads")])
  label <- function(method, threads) {
    sprintf("%s, %d thread%s", method, threads, ifelse(threads == 1, "", "s"))
  }
  colours <- c("black", "red", "darkorange", "blue", "darkgreen", "purple",
               "brown", "deeppink")
  png(file, width = 1600, height = 650, res = 100)
  on.exit(dev.off())
  layout(matrix(1:3, 1), widths = c(1, 1, 0.5))
  par(mar = c(4.5, 4.5, 3, 1))
  ylim <- range(c(knn$Gpc_per_s, probe$Gpc_per_s)) * c(0.7, 1.4)
  for (k in sort(unique(knn$k))) {
    sub <- knn[knn$k == k, ]
    plot(NA, xlim = range(knn$p), ylim = ylim, log = "xy", xaxt = "n",
         xlab = "columns p", ylab = "pair-columns per second (1e9)",
         main = sprintf("k = %d nearest of n_y = %d rows", k, max(knn$n_x)))
    axis(1, at = sort(unique(knn$p)))
    abline(h = probe$Gpc_per_s, lty = c(2, 3), col = "grey30")
    for (s in seq_len(nrow(series))) {
      rows <- sub[sub$method == series$method[s] & sub$threads == series$threads[s], ]
      rows <- rows[order(rows$p), ]
      lines(rows$p, rows$Gpc_per_s, type = "b", pch = 19, lwd = 2,
            col = colours[(s - 1) %% length(colours) + 1])
    }
  }
  par(mar = c(4.5, 0, 3, 0))
  plot.new()
  legend("left", bty = "n", cex = 1.15,
         legend = c(label(series$method, series$threads),
                    sprintf("probe limit, %d thread%s", probe$threads,
                            ifelse(probe$threads == 1, "", "s"))),
         col = c(colours[(seq_len(nrow(series)) - 1) %% length(colours) + 1],
                 "grey30", "grey30"),
         lty = c(rep(1, nrow(series)), 2, 3), lwd = c(rep(2, nrow(series)), 1, 1),
         pch = c(rep(19, nrow(series)), NA, NA))
}

# ---------------------------------------------------------------------------
# Search methods: bench/search_methods.R

source(file.path(bench_dir, "search_methods.R"))

# ---------------------------------------------------------------------------
# Main

cpu_model <- function() {
  if (!file.exists("/proc/cpuinfo")) return(R.version$platform)
  line <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]
  sub("^model name\\s*:\\s*", "", line)
}

rounded <- function(df, digits = 3) {
  num <- vapply(df, is.double, logical(1))
  df[num] <- lapply(df[num], signif, digits = digits)
  df
}

# Peers and Quodrel installed and loaded; the number of cores.
prepare_run <- function() {
  options(width = 200)
  install_peers()
  install_quodrel()
  load_quodrel()
  parallel::detectCores()
}

main <- function() {
  started <- Sys.time()
  cores <- prepare_run()
  n <- as.integer(env_number("QUODREL_BENCH_N", 20000))

  message("compiling bench/probe.cpp and bench/reference.cpp")
  cpp <- compile_helpers()
  probe <- probe_table(cpp, cores)
  probe_1 <- probe$Gpc_per_s[1] * 1e9

  knn <- bench_knn(cpp, cores, probe_1, n)
  low <- bench_low_dim(cores)
  auto <- bench_auto(cores)
  large <- bench_large_scan(cores, compile_threads())
  radius <- bench_radius(cores)
  all_core <- all_core_table(probe, knn, low, large, cores)
  pairs <- bench_pairs(cores)
  options_table <- bench_options(cores, n)
  times <- bench_search_times(cores)
  long <- bench_blocks(cores, blocks_rows())
  interrupts <- bench_interrupts(cores)

  write.csv(knn, file.path(results_dir, "maha_dist.csv"), row.names = FALSE)
  write.csv(probe, file.path(results_dir, "probe.csv"), row.names = FALSE)
  write.csv(pairs, file.path(results_dir, "pairs.csv"), row.names = FALSE)
  write_options(options_table, times)
  write.csv(long, file.path(results_dir, "blocks.csv"), row.names = FALSE)
  write.csv(interrupts, file.path(results_dir, "interrupts.csv"), row.names = FALSE)
  write_search_methods(low, auto, all_core, large, radius)

  print_probe(probe, cores)

  cat(sprintf(paste0(
    "\nmaha_dist, n_y = %d reference rows; throughput in 1e9 pair-columns per",
    " second (n_x * n_y * p / seconds).\n",
    "of_probe: fraction of the 1-thread probe limit (times the threads).",
    " q1_over, qall_over: Quodrel at 1 thread / on all cores over that row.\n",
    "identical: Quodrel at 1 and %d threads agree (Quodrel rows), the",
    " reference agrees bit for bit with maha_dist (reference rows).\n",
    "same_sets: share of query rows whose neighbour set equals maha_dist's.\n",
    "Reference and peers run on the first n_x query rows only (the whole",
    " y each time), on data whitened beforehand in R.\n\n"), n, cores))
  print(rounded(knn), row.names = FALSE)

  print_search_methods(low, auto, all_core, large, radius, cores)

  cat("\nmaha_dist_b against stats::mahalanobis(x[i, ] - x[j, ], 0, sigma_inv,",
      "inverted = TRUE).\nspeedup: mahalanobis seconds over these seconds.",
      "peak_rss_mb: peak resident set size (VmHWM) of an R process that\n",
      "runs only that call, with the peak mark reset just before it;",
      "added_mb: that peak less the resident size before the call.\n\n")
  print(rounded(pairs), row.names = FALSE)
  print_options(options_table, times)
  print_blocks(long)
  print_interrupts(interrupts)

  # The plot last, so that a failure there loses no numbers.
  tryCatch(plot_throughput(knn, probe, file.path(results_dir, "throughput.png")),
           error = function(e) message("throughput.png not drawn: ", conditionMessage(e)))

  cat("\nWritten:", file.path(results_dir, c("maha_dist.csv", "probe.csv",
                                             "low_dim.csv", "auto.csv",
                                             "radius.csv",
                                             "all_cores.csv", "pairs.csv",
                                             "options.csv", "search_times.csv",
                                             "blocks.csv", "interrupts.csv",
                                             "throughput.png")),
      sep = "\n  ")
  cat(sprintf("Whole run: %.1f minutes\n",
              as.numeric(difftime(Sys.time(), started, units = "mins"))))
}

# Every schedule of bench/probe.cpp on one thread, and those on the widest
# vectors on all cores. The limit is the fastest schedule on the widest
# vectors on one thread (column `limit`); its rows come first, so that
# Gpc_per_s[1] and Gpc_per_s[2] are the limit on one thread and on all cores.
probe_table <- function(cpp, cores) {
  schedules <- cpp$probe_schedules()
  one <- schedules
  one$threads <- 1L
  one$Gpc_per_s <- vapply(one$schedule, function(s) bench_probe(cpp, s, 1L) / 1e9, 0)
  wide <- one[one$widest, ]
  best <- wide$schedule[which.max(wide$Gpc_per_s)]
  all <- schedules[schedules$widest, ]
  all$threads <- cores
  all$Gpc_per_s <- vapply(all$schedule, function(s) bench_probe(cpp, s, cores) / 1e9, 0)
  probe <- rbind(one, all)
  probe$limit <- probe$schedule == best
  probe <- probe[order(!probe$limit, probe$threads != 1L, -probe$lanes), ]
  single <- stats::setNames(probe$Gpc_per_s[probe$threads == 1L],
                            probe$schedule[probe$threads == 1L])
  probe$per_thread <- probe$Gpc_per_s / probe$threads
  probe$of_threads_x_1 <- probe$Gpc_per_s / (probe$threads * single[probe$schedule])
  probe$of_limit <- probe$per_thread / ifelse(probe$threads == 1L, probe$Gpc_per_s[1],
                                              probe$Gpc_per_s[2] / cores)
  probe$widest <- NULL
  rownames(probe) <- NULL
  probe
}

print_probe <- function(probe, cores) {
  cat("\nQuodrel", as.character(packageVersion("Quodrel", lib.loc = lib_dir)),
      "on", cpu_model(), "-", cores, "cores,", R.version.string, "\n")
  if (nzchar(Sys.getenv("QUODREL_KERNEL")))
    cat("QUODREL_KERNEL =", Sys.getenv("QUODREL_KERNEL"), "\n")
  cat("\nExact-kernel limit (bench/probe.cpp): subtract, rounded square, add",
      "per lane, in registers, in 1e9 per second.\n",
      "fma_add / fnmadd_sub: half the additions as square * 1 + sum / half the",
      "subtractions as a - b * 1, exact multiply-adds that round as the plain",
      "operation.\nlimit: the fastest schedule on the widest vectors, which",
      "every of_probe below is a fraction of; of_limit: per thread, of it.\n")
  print(rounded(probe), row.names = FALSE)
}

write_search_methods <- function(low, auto, all_core, large, radius) {
  write.csv(low, file.path(results_dir, "low_dim.csv"), row.names = FALSE)
  write.csv(radius, file.path(results_dir, "radius.csv"), row.names = FALSE)
  write.csv(auto, file.path(results_dir, "auto.csv"), row.names = FALSE)
  write.csv(all_core, file.path(results_dir, "all_cores.csv"), row.names = FALSE)
  write.csv(large$loop, file.path(results_dir, "threads.csv"), row.names = FALSE)
}

print_search_methods <- function(low, auto, all_core, large, radius, cores) {
  cat(paste0(
    "\nLow dimension: maha_dist (method \"auto\", which chose `chosen`) and",
    " its exhaustive scan against kd-trees and\nBiocNeighbors, whose searches",
    " run on one thread (nanoflann also on all) on data whitened beforehand in R (maha_dist whitens",
    " its own).\ndbscan_over, best_bioc_over: seconds of dbscan and of the",
    " faster BiocNeighbors search over this row's seconds; nanoflann_over: seconds",
    " of nanoflann's kd-tree\n(bench/nanoflann.cpp, C++, queries in data order, OpenMP)",
    " on as many threads over this row's; maha_dist and nanoflann are timed in\nthree alternated",
    " rounds, and each row is the best of its rounds.\nidentical:",
    " maha_dist on 1 and all threads and its exhaustive scan agree bit for",
    " bit. same_sets: as above, on the first 2000 query rows.\n\n"))
  print(rounded(low), row.names = FALSE)

  cat(paste0(
    "\nmethod = \"auto\" against the two paths it chooses between:",
    " auto_over_best is its time over the faster path's.\n\n"))
  print(rounded(auto), row.names = FALSE)

  cat(paste0(
    "\nAll cores: speedup on ", cores, " threads over one thread, and of_probe,",
    " that speedup over the probe's.\n\n"))
  print(rounded(all_core), row.names = FALSE)

  cat(paste0(
    "\nWhere the all-core time of the large exhaustive case goes, from the",
    " time of each thread's share of\nthe search's parallel loop",
    " (bench/threads.cpp, on the rows whitened beforehand).\n\n"))
  print(rounded(large$loop), row.names = FALSE)

  cat(paste0(
    "\nmaha_radius at low dimension (method \"auto\", which chose `chosen`)",
    " against dbscan::frNN on one thread, on data\nwhitened beforehand;",
    " the radius holds about 10 rows a query row. frnn_over: frNN's seconds",
    " over this row's.\nidentical: 1 and all threads and the exhaustive scan",
    " agree bit for bit; same_count: frNN finds as many rows.\n\n"))
  print(rounded(radius), row.names = FALSE)
}

# Only the search methods and the all-core table (with the probe, without
# the exhaustive rows of the main table): Rscript bench/run.R --methods
main_methods <- function() {
  started <- Sys.time()
  cores <- prepare_run()
  probe <- probe_table(compile_helpers(), cores)
  low <- bench_low_dim(cores)
  auto <- bench_auto(cores)
  large <- bench_large_scan(cores, compile_threads())
  radius <- bench_radius(cores)
  all_core <- all_core_table(probe, NULL, low, large, cores)
  write_search_methods(low, auto, all_core, large, radius)
  print_probe(probe, cores)
  print_search_methods(low, auto, all_core, large, radius, cores)
  cat(sprintf("\nWhole run: %.1f minutes\n",
              as.numeric(difftime(Sys.time(), started, units = "mins"))))
}

# Only the tree against nanoflann at low dimension, k = 10: Rscript
# bench/run.R --tree
main_tree <- function() {
  started <- Sys.time()
  options(width = 200)
  install_quodrel()
  load_quodrel()
  cores <- parallel::detectCores()
  low <- bench_low_dim(cores, 10L, peers = FALSE)
  write.csv(low, file.path(results_dir, "low_dim_tree.csv"), row.names = FALSE)
  cat("\nQuodrel on", cpu_model(), "-", cores, "cores\n")
  cat(paste0(
    "\nmaha_dist (method \"auto\", which chose `chosen`; its seconds include whitening,",
    " the build of the tree and the results' conversion)\nagainst nanoflann",
    " (bench/nanoflann.cpp: build and search, of which nanoflann_build_s the build;",
    " rows whitened beforehand).\nnanoflann_over: nanoflann's seconds (queries in",
    " data order) on as many threads over this row's; the two are timed in three\nalternated",
    " rounds, and each row is the best of its rounds.\n\n"))
  print(rounded(low), row.names = FALSE)
  cat(sprintf("\nWhole run: %.1f minutes\n",
              as.numeric(difftime(Sys.time(), started, units = "mins"))))
}

write_options <- function(options_table, times) {
  write.csv(options_table, file.path(results_dir, "options.csv"), row.names = FALSE)
  write.csv(times, file.path(results_dir, "search_times.csv"), row.names = FALSE)
}

# Only the searches that leave rows out: Rscript bench/run.R --options
main_options <- function() {
  options(width = 200)
  install_quodrel()
  load_quodrel()
  cores <- parallel::detectCores()
  options_table <- bench_options(cores, as.integer(env_number("QUODREL_BENCH_N", 20000)))
  times <- bench_search_times(cores)
  write_options(options_table, times)
  cat("\nQuodrel on", cpu_model(), "-", cores, "cores\n")
  print_options(options_table, times)
}
source(file.path(bench_dir, "blocks.R"))
source(file.path(bench_dir, "index.R"))

source(file.path(bench_dir, "match.R"))

# Only greedy matching: Rscript bench/run.R --match
match_only <- function() {
  install_quodrel()
  load_quodrel()
  table <- main_match()
  write.csv(table, file.path(results_dir, "match.csv"), row.names = FALSE)
}

# The cost of the tie rule "distinct" at large k: one thread, p = 20, a
# fifth of the query rows against n reference rows, each k with both rules.
bench_distinct <- function(n) {
  d <- knn_data(20L, n)
  x <- d$x[seq_len(max(1L, n %/% 5L)), , drop = FALSE]
  rows <- lapply(c(200L, 1000L), function(k) {
    message(sprintf("maha_dist: p = 20, k = %d, both tie rules", k))
    run <- function(ties) {
      time_best(function() maha_dist(x, d$y, d$sigma_inv, k, ties = ties,
                                     n_threads = 1L, method = "brute"))$seconds
    }
    all <- run("all")
    distinct <- run("distinct")
    data.frame(p = 20L, k = k, n_x = nrow(x), n_y = n, all_s = all,
               distinct_s = distinct, distinct_over_all = distinct / all)
  })
  do.call(rbind, rows)
}

# Only the probe and the exhaustive scan's rows of the main table (about
# three minutes): Rscript bench/run.R --scan
main_scan <- function() {
  cores <- prepare_run()
  n <- as.integer(env_number("QUODREL_BENCH_N", 20000))
  cpp <- compile_helpers()
  probe <- probe_table(cpp, cores)
  knn <- bench_knn(cpp, cores, probe$Gpc_per_s[1] * 1e9, n, peers_too = FALSE,
                   schedule = probe$schedule[1])
  distinct <- bench_distinct(n)
  print_probe(probe, cores)
  cat("\nmaha_dist, method = \"brute\", n_x = n_y =", n, "; of_probe: fraction of",
      "the probe limit (times the threads); on one thread, of the limit measured",
      "just before the run, the best of five such pairs\n\n")
  print(rounded(knn[, c("p", "k", "threads", "seconds", "Gpc_per_s", "of_probe",
                        "identical")]), row.names = FALSE)
  cat("\nties = \"distinct\" against \"all\", one thread\n\n")
  print(rounded(distinct), row.names = FALSE)
  write.csv(knn, file.path(results_dir, "scan.csv"), row.names = FALSE)
  write.csv(distinct, file.path(results_dir, "distinct.csv"), row.names = FALSE)
}

# ---------------------------------------------------------------------------
# Modes: one entry each, the flag, what it runs and what it costs (on 15
# cores; a busy host takes longer). The first, without a flag, runs all.

modes <- list(
  list(flag = "", run = function() main(),
       runs = "everything: the probe, the exhaustive scan against RANN, FNN and dbscan, the search methods, maha_dist_b against stats::mahalanobis, the options, the long calls",
       cost = "10 to 15 minutes"),
  list(flag = "--methods", run = function() main_methods(),
       runs = "the probe and the search methods: the tree against dbscan, RANN, nanoflann and BiocNeighbors at low dimension, \"auto\" against its two paths, all-core speedups, maha_radius against dbscan::frNN",
       cost = "about 6 minutes"),
  list(flag = "--tree", run = function() main_tree(),
       runs = "the tree (method \"auto\") against nanoflann at low dimension, k = 10, without the other peers",
       cost = "about 2 minutes"),
  list(flag = "--scan", run = function() main_scan(),
       runs = "the probe and the exhaustive scan's rows of the main table, without the peers, with k = 1 beside k = 10 and 100, and the cost of ties = \"distinct\" at k = 200 and 1000",
       cost = "about 4 minutes"),
  list(flag = "--options", run = function() main_options(),
       runs = "exclude_self, a caliper, 10 strata and maha_radius against the plain search, and the search time against data size",
       cost = "about 2 minutes"),
  list(flag = "--blocks", run = function() blocks_only(),
       runs = "one long search in one process, on multisession workers and in shards; the cost of blocks; Ctrl-C latency",
       cost = "about 3 minutes"),
  list(flag = "--index", run = function() index_only(),
       runs = "1000 small searches through maha_index() against the matrix, one large call, and maha_matrix() against MatchIt::mahalanobis_dist and a plain fill of memory",
       cost = "several minutes"),
  list(flag = "--match", run = function() match_only(),
       runs = "maha_match() against maha_dist(k = ratio, ties = \"all\") at p = 4 and 20, against MatchIt at 3e4 units, and 1e6 units at p = 3",
       cost = "several minutes"))

print_help <- function() {
  cat("Quodrel benchmark, from the repository root: Rscript bench/run.R [MODE]\n\n")
  for (m in c(modes, list(list(flag = "--help", runs = "this list", cost = NULL)))) {
    text <- strwrap(paste0(m$runs, if (!is.null(m$cost)) sprintf(" (%s on 15 cores)", m$cost)),
                    width = 64)
    flag <- c(if (nzchar(m$flag)) m$flag else "(none)", rep("", length(text) - 1L))
    cat(sprintf("  %-10s %s\n", flag, text), sep = "")
  }
  cat(paste0("\nTables are printed and written to bench/results/. BiocNeighbors is",
             " measured when it is\ninstalled (Debian: apt-get install r-bioc-biocneighbors;",
             " elsewhere\nBiocManager::install(\"BiocNeighbors\")), nanoflann where its header is",
             " (libnanoflann-dev).\nQUODREL_BENCH_N,",
             " QUODREL_BENCH_LOW and QUODREL_BENCH_PAIRS make a run smaller",
             " (see bench/README.md).\n"))
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && args[1] == "--pairs-child") {
  pairs_child(args[-1])  # internal: one measurement of the pairs table
} else if (length(args) >= 1L && args[1] %in% c("--help", "-h")) {
  print_help()
} else {
  flag <- if (length(args) == 0L) "" else args[1]
  mode <- Filter(function(m) identical(m$flag, flag), modes)
  if (length(args) > 1L || length(mode) == 0L) {
    message("bench/run.R: unknown arguments: ", paste(args, collapse = " "))
    print_help()
    quit(status = 2)
  }
  mode[[1]]$run()
}
