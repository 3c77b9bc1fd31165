# Long calls in blocks. After whitening, the work of a call is cut into
# blocks of query rows (pair rows for the paired distances), each one native
# call on the whitened rows where they lie. Between blocks R's main thread
# takes a pending interrupt (the block routines check for one first) and
# reports progress. With a future plan other than sequential the search runs
# as futures, each a unit of a few blocks of query rows against reference
# rows; reference shards are searched alone and merged exactly. Blocks and
# units are sized by the pace of the search (block_sizer), since a model of
# the work can be far off on some data.

# Work is counted in pair-columns: one query row against one reference row
# in one column. One core does about 1.6e10 a second on the AVX2 loop
# (p = 20, k = 10), more on the AVX-512 one (scan_speedup); a block is about
# half a second of it, so that Ctrl-C and progress come within one block
# even on one thread, while on many threads a block is still long enough
# that its parts of the query rows make whole passes over the reference
# rows.
core_speed <- function() 1.6e10 * scan_speedup()
block_work <- function() core_speed() / 2

# Work of one query row against `ny` reference rows of p columns (the
# candidate test costs about two columns more), of one pair row and of one
# merged row of n_parts lists of k neighbours.
search_row_work <- function(ny, p) as.double(ny) * (p + 2)
pair_row_work <- function(p) p + 32
merge_row_work <- function(k, n_parts) 100 * as.double(k) * n_parts

# Rows per block for rows of `work` each: by work, never by the thread
# count, and no fewer than `least` as long as a block stays within a second
# on one core (a search reads each reference row from memory once per
# block, so too few query rows would wait on memory). The option
# Quodrel.block_rows sets it instead (results do not depend on it).
block_size <- function(work, least = 128) {
  forced <- forced_block_rows()
  if (!is.null(forced)) return(forced)
  rows <- block_work() / max(work, 1)
  as.integer(min(max(1, floor(rows), min(least, floor(4 * rows))),
                 .Machine$integer.max))
}

forced_block_rows <- function() {
  forced <- getOption("Quodrel.block_rows")
  if (is.null(forced)) return(NULL)
  whole_number(forced, "options(Quodrel.block_rows)", lowest = 1,
               highest = .Machine$integer.max)
}

# Seconds a block of a search aims to take, as long as the model's block on
# one core: short enough that Ctrl-C and progress come within a second,
# long enough that a block's native call and team of threads cost next to
# nothing (blocks of a quarter of a second ran up to a third slower on a
# busy machine with four threads).
block_seconds <- function() 0.5

# Work of `ns` nanoseconds of one core, in the units of search_row_work.
ns_work <- function(ns) ns * core_speed() / 1e9

# Rows of `work` each that one core gets through in `seconds`.
rows_in_seconds <- function(work, seconds) {
  min(max(1, floor(core_speed() * seconds / max(work, 1))), .Machine$integer.max)
}

# Blocks sized by the pace of the search, for work whose cost a model can
# only guess (a tree search of data full of ties measures far more rows than
# a typical one): a sizer (see paced_sizer) whose first block has rows of
# `worst` work each, the most a row can cost, so that no data make it long,
# and whose blocks never exceed block_size(typical, least), the size by the
# model. The option Quodrel.block_rows fixes the size instead.
block_sizer <- function(typical, worst = typical, least = 128) {
  most <- block_size(typical, least)
  if (!is.null(forced_block_rows())) return(function(rows = 0, seconds = 0) most)
  paced_sizer(min(most, rows_in_seconds(worst, block_seconds())), most,
              block_seconds())
}

# A function that gives the rows of the next block (or unit) from the rows
# and seconds of the last one, and `first` when called with none: as many
# as take `seconds` at the pace of the last, but at most four times as many
# (a block too short to time well says little about the pace) and at most
# `most`.
paced_sizer <- function(first, most, seconds) {
  force(first)
  force(most)
  function(rows = 0, elapsed = 0) {
    if (rows == 0) return(as.integer(first))
    paced <- if (elapsed > 0) floor(rows * seconds / elapsed) else Inf
    as.integer(max(1, min(most, 4 * rows, paced)))
  }
}

elapsed_seconds <- function() proc.time()[["elapsed"]]

# The results of block(rows) for consecutive blocks of the rows 1..n, each
# a list of double matrices with a row per row of the block, bound in order
# on n_threads threads; done(count) runs after each block. `size` is the
# rows of every block, or a sizer (block_sizer) that sizes each block from
# the time the last one took. A single block is returned as it comes.
in_blocks <- function(n, size, block, n_threads, done = function(count) NULL) {
  sizer <- as_sizer(size)
  if (n <= sizer()) {
    part <- block(seq_len(n))
    done(n)
    return(part)
  }
  out <- NULL
  each_block(n, sizer, function(rows) {
    part <- block(rows)
    if (is.null(out)) {
      out <<- lapply(part, function(m) {
        .Call(`_Quodrel_zero_matrix`, n, ncol(m), n_threads)
      })
    }
    # in place: the matrices of `out` are this loop's own
    for (e in seq_along(part)) {
      .Call(`_Quodrel_put_rows`, out[[e]], part[[e]], rows[1L] - 1, n_threads)
    }
  }, done)
  out
}

# Calls visit(rows) for consecutive blocks of the rows 1..n (one empty block
# when n is 0) in order, and done(count) after each; stops after a block
# for which visit returns FALSE. `size` is the rows of every block, or a
# sizer (block_sizer) that sizes each block from the time the last took.
each_block <- function(n, size, visit, done = function(count) NULL) {
  next_size <- as_sizer(size)
  size <- next_size()
  first <- 1
  repeat {
    rows <- if (n > 0) first:min(n, first + size - 1) else integer(0)
    started <- elapsed_seconds()
    go_on <- visit(rows)
    size <- next_size(length(rows), elapsed_seconds() - started)
    done(length(rows))
    first <- first + length(rows)
    if (isFALSE(go_on) || first > n) break
  }
}

as_sizer <- function(size) {
  if (is.function(size)) return(size)
  force(size)
  function(rows = 0, elapsed = 0) size
}

# ---------------------------------------------------------------------------
# Progress

# A function to call with the amount of work done, which reports progress
# through progressr once the call is seen to be long: a quarter of
# long_call() gone, and long_call() or more in all at the pace so far.
# Short calls stay silent. The progress bar ends when `envir` (the caller's
# frame) does.
progress_of <- function(total, envir = parent.frame()) {
  force(envir)
  started <- proc.time()[["elapsed"]]
  long <- long_call()
  done <- 0
  report <- NULL
  function(amount) {
    done <<- done + amount
    if (!is.null(report)) return(report(amount = amount))
    elapsed <- proc.time()[["elapsed"]] - started
    if (elapsed < long / 4 || done >= total || elapsed * total / done < long) {
      return(invisible())
    }
    report <<- progressor_of(total, envir)
    report(amount = done)
  }
}

# The progress of n rows in blocks of `size` (rows or a sizer), reported
# for the caller's frame; nothing to follow in a single block.
progress_in_blocks <- function(n, size, envir = parent.frame()) {
  if (n <= as_sizer(size)()) return(function(count) NULL)
  progress_of(n, envir)
}

# Seconds from which a call reports progress: the option
# Quodrel.progress_seconds, 1 by default.
long_call <- function() {
  seconds <- getOption("Quodrel.progress_seconds", 1)
  if (!is.numeric(seconds) || length(seconds) != 1L || is.na(seconds) ||
      seconds < 0) {
    stop_arg("`options(Quodrel.progress_seconds)` must be a number of seconds, 0 or more")
  }
  seconds
}

# A progressr progressor of `total` steps, or a function that does nothing
# when progressr is not installed.
progressor_of <- function(total, envir) {
  if (!requireNamespace("progressr", quietly = TRUE)) return(function(...) NULL)
  progressr::progressor(steps = total, envir = envir)
}

# ---------------------------------------------------------------------------
# Futures

# Whether the user has set a future plan other than sequential. The package
# never sets one; without the future package loaded there is none.
uses_futures <- function() {
  isNamespaceLoaded("future") && !inherits(future::plan("next"), "sequential")
}

# Threads of a unit run by a worker: `given` (n_threads given or the option
# Quodrel.threads set on the calling machine) always; otherwise workers on
# the calling machine share its threads, and a worker elsewhere takes what
# parallelly::availableCores() grants it there (which follows a scheduler's
# allocation, such as Slurm's).
worker_threads <- function(n_threads, given) {
  list(given = if (given) n_threads else NA_integer_,
       host = Sys.info()[["nodename"]],
       share = max(1L, n_threads %/% workers_of_plan()))
}

unit_threads <- function(threads) {
  if (!is.na(threads$given)) return(threads$given)
  if (identical(Sys.info()[["nodename"]], threads$host)) return(threads$share)
  cores <- if (requireNamespace("parallelly", quietly = TRUE)) {
    parallelly::availableCores()
  } else {
    quodrel_threads()
  }
  max(1L, min(quodrel_threads(), as.integer(cores)))
}

workers_of_plan <- function() {
  n <- future::nbrOfWorkers()
  if (is.finite(n)) max(1L, as.integer(n)) else .Machine$integer.max
}

# Evaluates run(unit_of(range)) as futures for the ranges that
# units$next_range() hands out (NULL when there are no more), no more at a
# time than the plan has workers (a unit's data are made as it is sent),
# tells units$took(range, seconds) how long each took (the seconds of its
# run on the worker, when its value carries them as the attribute
# "seconds", else from its start to its value), and hands each value to collect(range, value) here as it arrives.
# Waiting is done in short sleeps, so Ctrl-C ends the call at once; workers
# finish the unit they are running, which is why units are short. Talking
# to a worker is not interrupted: a message cut in half would leave the
# plan's connection out of step for every later call.
as_futures <- function(units, unit_of, run, collect) {
  workers <- workers_of_plan()
  running <- list()
  more <- TRUE
  while (more || length(running) > 0L) {
    while (more && length(running) < workers) {
      range <- units$next_range()
      more <- !is.null(range)
      if (!more) break
      sent <- suspendInterrupts(future::future(
        quote(run(data)), substitute = FALSE,
        globals = list(run = run, data = unit_of(range)), packages = "Quodrel",
        seed = NULL))
      running[[length(running) + 1L]] <- list(range = range, future = sent,
                                              started = elapsed_seconds())
    }
    ready <- suspendInterrupts(
      vapply(running, function(r) future::resolved(r$future), logical(1)))
    for (r in running[ready]) {
      value <- suspendInterrupts(future::value(r$future))
      seconds <- attr(value, "seconds")
      units$took(r$range, if (is.null(seconds)) elapsed_seconds() - r$started
                          else seconds)
      collect(r$range, value)
    }
    running <- running[!ready]
    if (!any(ready)) Sys.sleep(0.02)
  }
}

# ---------------------------------------------------------------------------
# The search in units

# Query rows of whitened x against whitened y, in blocks: the search of one
# unit on this process or on a worker. Positions count rows of this y.
# done(count) after each block; by default the progress of this search
# when it has several blocks. `index`: the tree of y, or NULL to scan it.
search_blocks <- function(x, y, k, ties, n_threads, excluded, max_dist,
                          method, done = NULL,
                          index = reference_index(y, k, method, x, ties,
                                                  max_dist, n_threads)) {
  size <- search_sizer(nrow(y), ncol(y), k, index, n_threads)
  if (is.null(done)) done <- progress_in_blocks(nrow(x), size)
  in_blocks(nrow(x), size, function(rows) {
    nearest_rows(x, y, k, ties, n_threads, rows, excluded, max_dist, index)
  }, n_threads, done)
}

# The blocks of a search of ny reference rows of p columns for k
# neighbours by the scan or the tree (`index`): at most the size by the
# model of the one or the other, each sized by the pace of the last (a tree
# search of data full of ties costs a hundred times the model's typical
# row), from a first block that the costliest rows keep short. For the tree
# those are the costliest the data allow: twice what a row of its trial
# cost (the attribute "row_ns" of reference_index), or without a trial any
# row's worst. The tree's first block holds that many rows for each of its
# n_threads threads, which share its rows out as they come free. Small
# blocks cost the tree much: each has its own native call, teams of threads
# and result to copy, and fewer query rows that enter the same leaf to
# search together. At 1e5 x 1e5 rows, p = 3, blocks sized by the worst row
# took 0.142 s on one thread (5 blocks) and 0.026 s on 15 (3 blocks),
# against 0.122 and 0.019 s in one block.
search_sizer <- function(ny, p, k, index, n_threads = 1L) {
  typical <- if (is.null(index)) search_row_work(ny, p) else tree_row_work(p, k)
  worst <- search_worst_ns(ny, p, k)
  if (!is.null(index)) {
    trial <- attr(index, "row_ns", exact = TRUE)
    if (!is.null(trial)) worst <- min(worst, 2 * trial)
    worst <- worst / max(1, n_threads)
  }
  block_sizer(typical, ns_work(worst))
}

# The search of a unit, with the seconds it took there (not counting its
# journey to and from a worker, which would make the units ever smaller).
search_unit <- function(unit) {
  done <- if (is.null(unit$progress)) function(count) NULL
          else function(count) unit$progress(amount = count)
  started <- elapsed_seconds()
  result <- search_blocks(unit$x, unit$y, unit$k, unit$ties,
                          unit_threads(unit$threads), unit$excluded,
                          unit$max_dist, unit$method, done)
  structure(result, seconds = elapsed_seconds() - started)
}

# The shards that a search of ny reference rows of p columns for k
# neighbours can use, at most `shards`: each shard holds at least 2^14 rows
# (the option Quodrel.shard_rows sets another least number, for testing),
# and at least enough that its search costs four times its merge into the
# result (search_row_work against merge_row_work). Smaller shards save no
# memory worth a search of their own: each costs a search, a merge of all
# query rows and, under a plan, a future. Results do not depend on it.
usable_shards <- function(shards, ny, p, k) {
  least <- getOption("Quodrel.shard_rows")
  least <- if (is.null(least)) {
    max(2^14, 4 * merge_row_work(k, 2) / (p + 2))
  } else {
    whole_number(least, "options(Quodrel.shard_rows)", lowest = 1,
                 highest = .Machine$integer.max)
  }
  as.integer(max(1, min(shards, floor(ny / least))))
}

# Contiguous ranges of n rows cut into `parts` nearly equal ones: the first
# row (counted from 0) and the row count of each.
row_ranges <- function(n, parts) {
  counts <- rep(n %/% parts, parts) + (seq_len(parts) <= n %% parts)
  list(first = c(0, cumsum(counts))[seq_len(parts)], count = counts)
}

# Excluded rows of the whole y as rows of its rows first + 1 .. first + n.
excluded_in <- function(excluded, first, n) {
  if (length(excluded) == 0L) return(excluded)
  e <- excluded - as.integer(first)
  e[is.na(e) | e < 1L | e > n] <- 0L
  e
}

# The ranges of y searched alone: all of y, or with shards each shard
# (`y_rows`, which are rows first_row + 1 ...).
unit_ranges <- function(ny, shards) {
  if (shards == 1L) return(list(list(first_row = 0)))
  span <- function(first, count) first + seq_len(count)
  r <- row_ranges(ny, shards)
  lapply(seq_len(shards), function(s) {
    list(y_rows = span(r$first[s], r$count[s]), first_row = r$first[s])
  })
}

# The units of a search, handed out one by one by next_range() (NULL when
# there are no more): each of `y_ranges` with all query rows, or, when
# `sizer` is given, with consecutive ranges of the query rows (`rows`,
# counted from 1), each sized by the pace of the last unit done (took).
search_units <- function(nx, y_ranges, sizer = NULL) {
  shard <- 1L
  handed <- 0
  size <- if (is.null(sizer)) nx else sizer()
  next_range <- function() {
    if (handed >= max(nx, 1)) {
      shard <<- shard + 1L
      handed <<- 0
    }
    if (shard > length(y_ranges)) return(NULL)
    if (is.null(sizer)) {
      handed <<- Inf
      return(y_ranges[[shard]])
    }
    count <- min(size, nx - handed)
    range <- c(y_ranges[[shard]], list(rows = handed + seq_len(count)))
    handed <<- handed + max(count, 1)
    range
  }
  took <- function(range, seconds) {
    if (!is.null(sizer)) size <<- sizer(length(range$rows), seconds)
  }
  list(next_range = next_range, took = took)
}

# Seconds a unit run by a worker aims to take: a few blocks, so that a
# worker of an interrupted call is free again within seconds.
unit_seconds <- function() 4 * block_seconds()

# Query rows per unit under a plan of finite workers: first so many that
# the costliest rows (search_worst_ns against the largest shard) take
# unit_seconds() on one core, then by the pace of the units done, and never
# more than an even share of the rows among the workers. A scheduler's jobs
# (no limit to the workers) are all sent at once, with a block of the scan
# each. With the option Quodrel.block_rows: four blocks, or an even share
# when that is more.
unit_sizer <- function(nx, ny, p, k, shards) {
  n_y <- ceiling(ny / shards)
  workers <- workers_of_plan()
  share <- max(1, ceiling(nx / workers))
  forced <- forced_block_rows()
  if (!is.null(forced)) return(as_sizer(min(max(4 * forced, share), .Machine$integer.max)))
  if (workers == .Machine$integer.max) {
    return(as_sizer(block_size(search_row_work(n_y, p))))
  }
  first <- rows_in_seconds(ns_work(search_worst_ns(n_y, p, k)), unit_seconds())
  paced_sizer(min(share, first), share, unit_seconds())
}

# A unit with its data, made only when it is to run: copies of the rows it
# covers (unless it covers all of them), their excluded rows as rows of its
# y, and what all units share.
unit_data <- function(range, x, y, common) {
  excluded <- common$excluded
  if (!is.null(range$rows) && length(excluded) > 0L) excluded <- excluded[range$rows]
  if (!is.null(range$y_rows)) {
    excluded <- excluded_in(excluded, range$first_row, length(range$y_rows))
  }
  # a shard's own search fills no more columns than it has rows
  if (!is.null(range$y_rows)) common$k <- min(common$k, length(range$y_rows))
  c(common[names(common) != "excluded"],
    list(x = if (is.null(range$rows)) x else x[range$rows, , drop = FALSE],
         y = if (is.null(range$y_rows)) y else y[range$y_rows, , drop = FALSE],
         excluded = excluded))
}

# The search of whitened x against whitened y by units (see search_nearest):
# on this process one after another, or as futures.
search_in_units <- function(x, y, k, ties, n_threads, excluded, max_dist,
                            method, shards, threads_given) {
  futures <- uses_futures()
  if (!futures && shards == 1L) {  # the plain road: here, in blocks
    return(search_blocks(x, y, k, ties, n_threads, excluded, max_dist, method))
  }
  total <- as.double(nrow(x)) * shards
  common <- list(k = k, ties = ties, excluded = excluded,
                 max_dist = max_dist, method = method)
  if (futures) {
    common$threads <- worker_threads(n_threads, threads_given)
    long <- total / shards * search_row_work(nrow(y), ncol(y)) >=
            core_speed() * n_threads * long_call()
    common$progress <- if (long) progressor_of(total, environment())
  } else {
    common$threads <- list(given = n_threads)
    common$progress <- progress_of(total)
  }
  y_ranges <- unit_ranges(nrow(y), shards)
  units <- if (futures) {
    search_units(nrow(x), y_ranges,
                 unit_sizer(nrow(x), nrow(y), ncol(y), k, shards))
  } else {
    search_units(nrow(x), y_ranges)
  }
  unit_of <- function(range) unit_data(range, x, y, common)
  result <- NULL
  collect <- function(range, part) {
    result <<- combine_unit(result, part, range, nrow(x), k, ties, n_threads)
  }
  if (futures) {
    as_futures(units, unit_of, search_unit, collect)
  } else {
    while (!is.null(range <- units$next_range())) {
      collect(range, search_unit(unit_of(range)))
    }
  }
  result
}

# The result so far with the result of one more unit: its shard merged in,
# into its query rows when it has a range of them.
combine_unit <- function(result, part, range, n, k, ties, n_threads) {
  attr(part, "seconds") <- NULL
  if (is.null(range$rows)) {
    if (is.null(result) && range$first_row == 0) return(part)
    parts <- if (is.null(result)) list(part) else list(result, part)
    offsets <- if (is.null(result)) range$first_row else c(0, range$first_row)
    return(merge_nearest(parts, offsets, k, ties, n_threads))
  }
  if (is.null(result)) {  # empty slots, which a merge passes over
    result <- list(positions = matrix(0, n, k), distances = matrix(0, n, k))
  }
  rows <- range$rows
  if (!is.null(range$y_rows)) {
    so_far <- list(positions = result$positions[rows, , drop = FALSE],
                   distances = result$distances[rows, , drop = FALSE])
    part <- merge_nearest(list(so_far, part), c(0, range$first_row), k, ties,
                          n_threads)
  }
  result$positions[rows, ] <- part$positions
  result$distances[rows, ] <- part$distances
  result
}

# The lists `parts` (the same query rows; part s numbers reference rows from
# offsets[s] + 1) merged into the one list of the k nearest, in blocks.
merge_nearest <- function(parts, offsets, k, ties, n_threads) {
  n <- nrow(parts[[1L]]$positions)
  size <- block_size(merge_row_work(k, length(parts)))
  in_blocks(n, size, function(rows) {
    first <- if (length(rows) > 0L) rows[1L] - 1 else 0
    .Call(`_Quodrel_merge_nearest`, parts, as.double(offsets),
          c(first, length(rows)), k, ties, n_threads)
  }, n_threads)
}

# ---------------------------------------------------------------------------
# Paired distances

# The distances of the pair rows of `pairs` between rows of x (first entry)
# and rows of y (second entry; `within`: y is x). Pairs that make one block
# are one call of the registered routine; more are measured in blocks on x
# and y shifted as the registered routines shift them (by the reference
# shift of y, or of x when `within`), whitened once and laid out row by row
# (the transpose moves values without changing a bit). Pair entries are
# checked block by block, with the error of the registered routines.
paired_distances <- function(x, y, pairs, sigma_inv, n_threads, within) {
  size <- block_size(pair_row_work(ncol(x)), least = 1024)
  if (nrow(pairs) <= size) {
    if (within) return(.Call(`_Quodrel_maha_dist_b`, x, pairs, sigma_inv, n_threads))
    return(.Call(`_Quodrel_maha_dist_c`, x, y, pairs, sigma_inv, n_threads))
  }
  shift <- reference_shift(if (within) x else y, n_threads)
  x_rows <- t(whiten_rows(x, sigma_inv, shift, n_threads))
  y_rows <- if (within || identical(x, y)) x_rows
            else t(whiten_rows(y, sigma_inv, shift, n_threads))
  if (!is.double(pairs)) storage.mode(pairs) <- "double"
  in_blocks(nrow(pairs), size, function(rows) {
    list(.Call(`_Quodrel_paired_whitened`, x_rows, y_rows, pairs,
               c(rows[1L] - 1, length(rows)), n_threads))
  }, n_threads, progress_of(nrow(pairs)))[[1L]]
}

# ---------------------------------------------------------------------------
# Memory

# Stops with a clear error when a call would need more memory than the
# machine has available (Linux: MemAvailable in /proc/meminfo), before
# anything is allocated. `needed` in bytes; `what` says what for.
check_memory <- function(fun, needed, what) {
  if (needed < 2^28) return(invisible())
  available <- available_memory()
  if (is.na(available) || needed <= available) return(invisible())
  stop_arg("%s() needs about %s for %s, but only %s of memory is available",
           fun, format_bytes(needed), what, format_bytes(available))
}

available_memory <- function() {
  lines <- tryCatch(suppressWarnings(readLines("/proc/meminfo")),
                    error = function(e) character(0))
  line <- grep("^MemAvailable:", lines, value = TRUE)
  if (length(line) == 0L) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}

format_bytes <- function(bytes) {
  if (bytes >= 2^30) sprintf("%.1f GB", bytes / 2^30)
  else sprintf("%.0f MB", bytes / 2^20)
}

# The memory of a nearest-neighbour search, every buffer counted: the
# whitened copies of x and y, and the peak of the search itself
# (search_call_memory), which with shards is the larger of a shard's search
# beside the result so far and the merge of a shard into it. By strata the
# runs' results are scattered into one more result. `block`: the most query
# rows of one native call.
check_search_memory <- function(nx, ny, p, k, shards, strata = FALSE,
                                block = search_block_rows(ny, p, k)) {
  whitened <- 8 * as.double(p) * (nx + ny)
  search <- if (shards > 1L) {
    shard <- ceiling(ny / shards)
    max(result_bytes(nx, k) + 8 * as.double(p) * shard +
          search_call_memory(nx, shard, k, block),
        merge_memory(nx, k, min(k, shard)))
  } else {
    search_call_memory(nx, ny, k, block)
  }
  if (strata) search <- search + 1.5 * result_bytes(nx, k)
  check_memory("maha_dist", whitened + search,
               paste(search_text(k, nx), "and the working memory"))
}

search_text <- function(k, nx) {
  sprintf("k = %s neighbours of each of the %s rows of `x`", count_text(k),
          count_text(nx))
}

result_bytes <- function(nx, k) 16 * as.double(nx) * k

# The working memory of one native search or merge of n query rows for k
# neighbours: about the size of its result, and 64 MiB however small that is
# (working_bytes in inst/include/quodrel/search.h).
working_memory <- function(n, k) max(2^26, result_bytes(n, k))

# A search of nx query rows against ny reference rows in blocks of at most
# `block` rows: the result, and one block's native call (its own result
# matrices when it is not the whole, the positions as 32-bit integers and
# the working memory; it fills min(k, ny) columns).
search_call_memory <- function(nx, ny, k, block) {
  b <- min(nx, block)
  filled <- min(k, ny)
  part <- if (nx > b) result_bytes(b, k) else 0
  result_bytes(nx, k) + part + 4 * as.double(b) * filled +
    working_memory(b, filled)
}

# The merge of a part with `filled` columns into the result so far: both,
# the merged result (in blocks: one block's native output twice, as it is
# made and as R gets it) and the working memory.
merge_memory <- function(nx, k, filled) {
  b <- min(nx, block_size(merge_row_work(k, 2)))
  whole <- if (nx > b) result_bytes(nx, k) else 0
  result_bytes(nx, k) + result_bytes(nx, filled) + whole +
    2 * result_bytes(b, k) + working_memory(b, min(k, 2 * filled))
}

# The most query rows of one block: the scan's blocks, or the tree's, which
# are larger.
search_block_rows <- function(ny, p, k) {
  max(block_size(search_row_work(ny, p)), block_size(tree_row_work(p, k)))
}

# An allocation that fails in native code all the same (std::bad_alloc: the
# system gave less than it said was available) as a clear error.
with_memory_error <- function(fun, what, expr) {
  tryCatch(expr, `std::bad_alloc` = function(e) {
    stop_arg("%s() ran out of memory for %s", fun, what)
  })
}

check_pairs_memory <- function(fun, m, n_rows, p) {
  check_memory(fun, 8 * (as.double(m) + as.double(p) * n_rows),
               sprintf("the distances of the %s rows of `pairs` and the whitened data",
                       count_text(m)))
}

count_text <- function(n) format(n, big.mark = ",", scientific = FALSE)
