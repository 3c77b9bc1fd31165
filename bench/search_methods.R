# Benchmarks of the search methods, sourced by bench/run.R (which defines
# time_best, knn_data, same_sets, env_number and have):
#
#   bench_low_dim(cores):  p = 3 and 5, n_y = 1e5 (n_x = 1e4 and 1e5) and
#     1e6 (n_x = 1e4), k = 10 and 100: maha_dist (method "auto") on one
#     thread and on all cores, its exhaustive scan on all cores, and
#     dbscan::kNN, RANN::nn2 and BiocNeighbors::queryKNN (KMKNN and VP tree)
#     on the same data whitened beforehand, all on one thread; nanoflann
#     (bench/nanoflann.cpp) on one thread and on all cores, its time with
#     its build (column nanoflann_build_s) but not whitening, where
#     Quodrel's includes whitening, build and conversion of the results;
#     maha_dist and nanoflann are timed in alternated rounds (kPeerRounds),
#     the best of each kept, so that both see the same moments of the host;
#   bench_auto(cores):     p = 8 and 10, n_x = 2e4, n_y = 2e5, k = 10 and
#     100: "auto" against the two paths it chooses between;
#   bench_large_scan(...): the exhaustive scan at n_x = n_y = 6e4, p = 20,
#     with the per-thread times of its parallel loop (bench/threads.cpp);
#   all_core_table(...):   the all-core speedup of the probe beside those of
#     the exhaustive scan and of the tree;
#   bench_radius(cores):   maha_radius at p = 3, 5 (1e5 x 1e5) and 8
#     (2e4 x 2e5), a radius of about ten rows: "auto" on one thread and on
#     all cores, the exhaustive scan on all cores, and dbscan::frNN on one
#     thread, on the same data whitened beforehand.
#
# QUODREL_BENCH_LOW (default 1) scales the row counts, for a quick run;
# Rscript bench/run.R --methods runs only these (and the probe).

low_dim_scale <- function() {
  value <- suppressWarnings(as.numeric(Sys.getenv("QUODREL_BENCH_LOW", "")))
  if (is.na(value) || value <= 0) 1 else value
}

# same_sets on the first 2000 query rows: sorting every row of a large
# result takes longer than the searches.
sampled_same_sets <- function(index, positions) {
  rows <- seq_len(min(nrow(index), 2000L))
  same_sets(index[rows, , drop = FALSE], positions[rows, , drop = FALSE])
}

# The method "auto" settles on for whitened data d (without timing it).
auto_choice <- function(d, k, n_threads) {
  index <- Quodrel:::reference_index(d$yw, k, "auto", d$xw, 0L, Inf, n_threads)
  if (is.null(index)) "brute" else "tree"
}

low_dim_peers <- function(n_y) {
  peers <- list(
    "dbscan kNN (kd-tree)" = function(d, k) dbscan::kNN(d$yw, k, query = d$xw)$id,
    "RANN nn2 (kd-tree)" = function(d, k) RANN::nn2(data = d$yw, query = d$xw, k = k)$nn.idx)
  if (have("BiocNeighbors")) {
    bioc <- function(param) function(d, k) {
      BiocNeighbors::queryKNN(d$yw, d$xw, k, BNPARAM = param)$index
    }
    # KMKNN's k-means takes tens of seconds at a million rows, where the
    # VP tree is several times faster: it runs at 1e5 rows only.
    if (n_y <= 1e5) peers[["BiocNeighbors KMKNN"]] <- bioc(BiocNeighbors::KmknnParam())
    peers[["BiocNeighbors VP tree"]] <- bioc(BiocNeighbors::VptreeParam())
  }
  peers
}

# knn_data with n_x query rows and n_y reference rows.
low_dim_data <- function(p, n_x, n_y) {
  d <- knn_data(p, max(n_x, n_y))
  within(d, {
    x <- x[seq_len(n_x), , drop = FALSE]; xw <- xw[seq_len(n_x), , drop = FALSE]
    y <- y[seq_len(n_y), , drop = FALSE]; yw <- yw[seq_len(n_y), , drop = FALSE]
  })
}

# bench/nanoflann.cpp compiled, or NULL without nanoflann's header (Debian:
# libnanoflann-dev).
compile_nanoflann <- function() {
  ok <- tryCatch({
    env <- new.env()
    cache <- file.path(results_dir, "cpp-nanoflann")
    dir.create(cache, showWarnings = FALSE)
    Rcpp::sourceCpp(file.path(bench_dir, "nanoflann.cpp"), env = env, cacheDir = cache)
    env
  }, error = function(e) NULL)
  if (is.null(ok)) message("nanoflann (Debian: libnanoflann-dev) did not compile: its rows are left out")
  ok
}

# nanoflann's kd-tree on the whitened rows, on 1 thread and on all cores,
# queries in data order and in leaf order: one row each, with its own
# (build and search) time, the best of `repeats`, and the build's share of it
# (nanoflann builds on one thread); same_sets against `positions`.
nanoflann_rows <- function(nano, d, k, cores, positions, repeats = 3L) {
  rows <- list()
  for (threads in unique(c(1L, cores))) {
    for (leaf in c(FALSE, TRUE)) {
      runs <- lapply(seq_len(repeats), function(i) {
        nano$nanoflann_knn(d$yw, d$xw, k, threads, leaf)
      })
      best <- runs[[which.min(vapply(runs, `[[`, 0, "seconds"))]]
      rows[[length(rows) + 1L]] <- data.frame(
        method = if (leaf) "nanoflann, queries in leaf order" else "nanoflann (kd-tree)",
        threads = threads, seconds = best$seconds, build_s = best$build_seconds,
        same_sets = sampled_same_sets(best$index, positions),
        stringsAsFactors = FALSE)
    }
  }
  do.call(rbind, rows)
}

# Rounds of the alternated timings of Quodrel and nanoflann.
kPeerRounds <- 3L

# The faster of two results of time_best (NULL: none yet).
faster <- function(a, b) if (is.null(a) || b$seconds < a$seconds) b else a

# Rows of nanoflann_rows, each the faster of two rounds (NULL: none yet).
faster_rows <- function(a, b) {
  if (is.null(a)) return(b)
  better <- b$seconds < a$seconds
  a[better, ] <- b[better, ]
  a
}

# `ks`: the numbers of neighbours; `peers`: whether dbscan, RANN and
# BiocNeighbors run too (nanoflann always does).
bench_low_dim <- function(cores, ks = c(10L, 100L), peers = TRUE) {
  scale <- low_dim_scale()
  nano <- compile_nanoflann()
  rows <- list()
  add <- function(..., nanoflann_build_s = NA_real_) {
    rows[[length(rows) + 1L]] <<- data.frame(..., nanoflann_build_s = nanoflann_build_s,
                                             stringsAsFactors = FALSE)
  }
  for (p in c(3L, 5L)) {
    for (sizes in list(c(1e4, 1e5), c(1e5, 1e5), c(1e4, 1e6))) {
      n_x <- as.integer(sizes[1] * scale)
      n_y <- as.integer(sizes[2] * scale)
      d <- low_dim_data(p, n_x, n_y)
      for (k in ks) {
        message(sprintf("low dimension: p = %d, n_x = %d, n_y = %d, k = %d", p, n_x, n_y, k))
        quodrel <- function(threads, method = "auto", repeats = 3L) {
          time_best(function() maha_dist(d$x, d$y, d$sigma_inv, k, n_threads = threads,
                                         method = method), repeats = repeats, long = 1)
        }
        # Quodrel and nanoflann in alternation, a timing of each per round,
        # so that both see the same moments of a noisy host; the best of
        # each is kept
        one <- all <- nano_rows <- NULL
        for (round in seq_len(kPeerRounds)) {
          one <- faster(one, quodrel(1L, repeats = 1L))
          all <- faster(all, quodrel(cores, repeats = 1L))
          if (!is.null(nano))
            nano_rows <- faster_rows(nano_rows, nanoflann_rows(nano, d, k, cores,
                                                               one$value$positions, 1L))
        }
        scan <- quodrel(cores, "brute")
        chosen <- auto_choice(d, k, cores)
        peer_times <- list()
        for (name in if (peers) names(low_dim_peers(n_y))) {
          res <- time_best(function() low_dim_peers(n_y)[[name]](d, k), long = 1)
          peer_times[[name]] <- res$seconds
          add(p = p, n_x = n_x, n_y = n_y, k = k, method = name, threads = 1L,
              seconds = res$seconds, chosen = NA, identical = NA,
              same_sets = sampled_same_sets(res$value, one$value$positions))
        }
        for (r in seq_len(NROW(nano_rows))) {
          add(p = p, n_x = n_x, n_y = n_y, k = k, method = nano_rows$method[r],
              threads = nano_rows$threads[r], seconds = nano_rows$seconds[r],
              chosen = NA, identical = NA, same_sets = nano_rows$same_sets[r],
              nanoflann_build_s = nano_rows$build_s[r])
        }
        dbscan <- if (peers) peer_times[["dbscan kNN (kd-tree)"]] else NA
        bioc <- unlist(peer_times[grep("^BiocNeighbors", names(peer_times))])
        same <- identical(one$value, all$value) && identical(one$value, scan$value)
        add(p = p, n_x = n_x, n_y = n_y, k = k, method = "Quodrel maha_dist", threads = 1L,
            seconds = one$seconds, chosen = chosen, identical = same, same_sets = NA)
        add(p = p, n_x = n_x, n_y = n_y, k = k, method = "Quodrel maha_dist", threads = cores,
            seconds = all$seconds, chosen = chosen, identical = same, same_sets = NA)
        add(p = p, n_x = n_x, n_y = n_y, k = k, method = "Quodrel, method = \"brute\"",
            threads = cores, seconds = scan$seconds, chosen = "brute", identical = same,
            same_sets = NA)
        n <- length(rows)
        for (r in seq(n - 2L - length(peer_times) - NROW(nano_rows), n)) {
          rows[[r]]$dbscan_over <- dbscan / rows[[r]]$seconds
          rows[[r]]$best_bioc_over <- if (length(bioc)) min(bioc) / rows[[r]]$seconds else NA
          nano_same <- nano_rows[nano_rows$method == "nanoflann (kd-tree)" &
                                   nano_rows$threads == rows[[r]]$threads, ]
          rows[[r]]$nanoflann_over <- if (NROW(nano_same)) nano_same$seconds / rows[[r]]$seconds else NA
        }
      }
      rm(d)
      invisible(gc())
    }
  }
  do.call(rbind, rows)
}

bench_auto <- function(cores) {
  scale <- low_dim_scale()
  rows <- list()
  for (p in c(8L, 10L)) {
    n_x <- as.integer(2e4 * scale)
    n_y <- as.integer(2e5 * scale)
    d <- knn_data(p, n_y)
    d <- within(d, { x <- x[seq_len(n_x), , drop = FALSE]; xw <- xw[seq_len(n_x), , drop = FALSE] })
    for (k in c(10L, 100L)) {
      for (threads in unique(c(1L, cores))) {
        message(sprintf("auto: p = %d, k = %d, %d threads", p, k, threads))
        time <- function(method) {
          time_best(function() maha_dist(d$x, d$y, d$sigma_inv, k, n_threads = threads,
                                         method = method), long = 1)
        }
        brute <- time("brute")
        tree <- time("tree")
        auto <- time("auto")
        rows[[length(rows) + 1L]] <- data.frame(
          p = p, n_x = n_x, n_y = n_y, k = k, threads = threads,
          brute_s = brute$seconds, tree_s = tree$seconds, auto_s = auto$seconds,
          chosen = auto_choice(d, k, threads),
          auto_over_best = auto$seconds / min(brute$seconds, tree$seconds),
          identical = identical(brute$value, tree$value) && identical(brute$value, auto$value))
      }
    }
    rm(d)
    invisible(gc())
  }
  do.call(rbind, rows)
}

# The large exhaustive case of the all-core table: n_x = n_y = 6e4, p = 20,
# through maha_dist and, on the whitened rows, through bench/threads.cpp,
# which times each thread of the search's parallel loop (`profile`, a
# function made by compile_threads()).
bench_large_scan <- function(cores, profile) {
  n <- as.integer(6e4 * low_dim_scale())
  d <- knn_data(20L, n)
  message(sprintf("all cores: exhaustive scan, n = %d, p = 20", n))
  run <- function(threads) {
    time_best(function() maha_dist(d$x, d$y, d$sigma_inv, 10L, n_threads = threads,
                                   method = "brute"), long = 1)
  }
  one <- run(1L)
  all <- run(cores)
  loops <- lapply(c(1L, cores), function(threads) {
    runs <- lapply(seq_len(if (threads == 1L) 1L else 3L),
                   function(i) profile(d$xw, d$yw, 10L, threads))
    runs[[which.min(vapply(runs, `[[`, 0, "wall"))]]
  })
  list(scan = data.frame(case = sprintf("exhaustive, n_x = n_y = %d, p = 20, k = 10", n),
                         one_s = one$seconds, all_s = all$seconds,
                         identical = identical(one$value, all$value)),
       loop = thread_losses(one$seconds, all$seconds, loops[[1]], loops[[2]], cores))
}

# Where the all-core time of the large scan goes, from the per-thread
# times of its parallel loop: `one` and `all` the loop on 1 and on `cores`
# threads, call_1 and call_all the seconds of the whole maha_dist call.
thread_losses <- function(call_1, call_all, one, all, cores) {
  ideal <- one$wall / cores
  data.frame(
    part = c("maha_dist call, 1 thread", "maha_dist call, all threads",
             "its parallel loop, 1 thread", "its parallel loop, all threads",
             "  of which: one thread's share at full speed (loop on 1 thread / threads)",
             "  slower shares (mean share on all threads less that)",
             "  imbalance (slowest share less the mean)",
             "  waking the team (latest start)",
             "outside the loop (call less loop), 1 thread",
             "outside the loop (call less loop), all threads"),
    seconds = c(call_1, call_all, one$wall, all$wall, ideal,
                mean(all$busy) - ideal, max(all$busy) - mean(all$busy),
                max(all$start), call_1 - one$wall, call_all - all$wall),
    stringsAsFactors = FALSE)
}

# Speedups on all cores over one thread, beside the probe's.
all_core_table <- function(probe, knn, low, large, cores) {
  large <- large$scan
  probe_speedup <- probe$Gpc_per_s[2] / probe$Gpc_per_s[1]
  rows <- list(data.frame(case = "probe (bench/probe.cpp)", one_s = NA, all_s = NA,
                          identical = NA, speedup = probe_speedup))
  large$speedup <- large$one_s / large$all_s
  rows[[2]] <- large
  scans <- if (is.null(knn)) NULL else
    knn[knn$method == "Quodrel maha_dist" & knn$p >= 20, ]
  for (key in unique(paste(scans$p, scans$k))) {
    s <- scans[paste(scans$p, scans$k) == key, ]
    rows[[length(rows) + 1L]] <- data.frame(
      case = sprintf("exhaustive, n_x = n_y = %d, p = %d, k = %d", s$n_x[1], s$p[1], s$k[1]),
      one_s = s$seconds[s$threads == 1], all_s = s$seconds[s$threads == cores],
      identical = s$identical[1], speedup = NA)
  }
  trees <- low[low$method == "Quodrel maha_dist", ]
  for (key in unique(paste(trees$p, trees$n_y, trees$k))) {
    s <- trees[paste(trees$p, trees$n_y, trees$k) == key, ]
    rows[[length(rows) + 1L]] <- data.frame(
      case = sprintf("%s, n_x = %d, n_y = %d, p = %d, k = %d", s$chosen[1], s$n_x[1],
                     s$n_y[1], s$p[1], s$k[1]),
      one_s = s$seconds[s$threads == 1], all_s = s$seconds[s$threads == cores],
      identical = s$identical[1], speedup = NA)
  }
  table <- do.call(rbind, rows)
  table$speedup <- ifelse(is.na(table$speedup), table$one_s / table$all_s, table$speedup)
  table$of_probe <- table$speedup / probe_speedup
  table
}

# The radius search at low dimension; the radius is the median squared
# distance of the 10th nearest row, over 500 query rows.
bench_radius <- function(cores) {
  scale <- low_dim_scale()
  rows <- list()
  for (case in list(c(3, 1e5, 1e5), c(5, 1e5, 1e5), c(8, 2e4, 2e5))) {
    p <- as.integer(case[1])
    n_x <- as.integer(case[2] * scale)
    n_y <- as.integer(case[3] * scale)
    d <- low_dim_data(p, n_x, n_y)
    sample <- seq_len(min(n_x, 500L))
    radius <- stats::median(maha_dist(d$x[sample, , drop = FALSE], d$y, d$sigma_inv,
                                      10L, n_threads = cores)$distances[, 10])
    message(sprintf("radius: p = %d, n_x = %d, n_y = %d", p, n_x, n_y))
    search <- function(threads, method = "auto") {
      time_best(function() maha_radius(d$x, d$y, radius, d$sigma_inv,
                                       n_threads = threads, method = method), long = 1)
    }
    one <- search(1L)
    all <- search(cores)
    brute <- search(cores, "brute")
    same <- identical(one$value, all$value) && identical(one$value, brute$value)
    chosen <- if (is.null(Quodrel:::radius_index(d$yw, radius, "auto", d$xw, 1L)))
      "brute" else "tree"
    frnn <- if (have("dbscan")) time_best(function() {
      dbscan::frNN(d$yw, eps = sqrt(radius), query = d$xw, sort = FALSE)
    }, long = 1) else NULL
    found <- nrow(one$value)
    add <- function(method, threads, res, chosen = NA_character_, identical = NA,
                    same_count = NA) {
      rows[[length(rows) + 1L]] <<- data.frame(
        p = p, n_x = n_x, n_y = n_y, rows_found = found, method = method,
        threads = threads, seconds = res$seconds, chosen = chosen,
        identical = identical, same_count = same_count,
        frnn_over = if (is.null(frnn)) NA_real_ else frnn$seconds / res$seconds,
        stringsAsFactors = FALSE)
    }
    if (!is.null(frnn)) {
      add("dbscan frNN (kd-tree)", 1L, frnn,
          same_count = sum(lengths(frnn$value$id)) == found)
    }
    add("Quodrel maha_radius", 1L, one, chosen, same)
    add("Quodrel maha_radius", cores, all, chosen, same)
    add("Quodrel, method = \"brute\"", cores, brute, "brute", same)
  }
  do.call(rbind, rows)
}
