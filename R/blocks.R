# Long calls in blocks. After whitening, the work of a call is cut into
# blocks of query rows (pair rows for the paired distances), each one native
# call on the whitened rows where they lie. Between blocks R's main thread
# takes a pending interrupt (the block routines check for one first) and
# reports progress. With a future plan other than sequential the search runs
# as futures, each a unit of query rows against reference rows; reference
# shards are searched alone and merged exactly.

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
  forced <- getOption("Quodrel.block_rows")
  if (!is.null(forced)) {
    return(whole_number(forced, "options(Quodrel.block_rows)", lowest = 1,
                        highest = .Machine$integer.max))
  }
  rows <- block_work() / max(work, 1)
  as.integer(min(max(1, floor(rows), min(least, floor(4 * rows))),
                 .Machine$integer.max))
}

# The results of block(rows) for consecutive blocks of `size` of the rows
# 1..n, each a list of double matrices with a row per row of the block,
# bound in order on n_threads threads; done(count) runs after each block. A
# single block is returned as it comes.
in_blocks <- function(n, size, block, n_threads, done = function(count) NULL) {
  if (n <= size) {
    part <- block(seq_len(n))
    done(n)
    return(part)
  }
  out <- NULL
  each_block(n, size, function(rows) {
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

# Calls visit(rows) for consecutive blocks of `size` of the rows 1..n (one
# empty block when n is 0) in order, and done(count) after each; stops
# after a block for which visit returns FALSE.
each_block <- function(n, size, visit, done = function(count) NULL) {
  for (first in seq(1, max(n, 1), by = size)) {
    rows <- if (n > 0) first:min(n, first + size - 1) else integer(0)
    go_on <- visit(rows)
    done(length(rows))
    if (isFALSE(go_on)) break
  }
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

# The progress of n rows in blocks of `size`, reported for the caller's
# frame; nothing to follow in a single block.
progress_in_blocks <- function(n, size, envir = parent.frame()) {
  if (n <= size) return(function(count) NULL)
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

# Evaluates run(unit(i)) for i in 1..n as futures, no more at a time than
# the plan has workers (a unit's data are made as it is sent), and hands each
# value to collect(i, value) here as it arrives. Waiting is done in short
# sleeps, so Ctrl-C ends the call at once (workers finish the unit they are
# running).
as_futures <- function(n, unit, run, collect) {
  workers <- workers_of_plan()
  running <- list()
  waiting <- seq_len(n)
  while (length(waiting) > 0L || length(running) > 0L) {
    while (length(waiting) > 0L && length(running) < workers) {
      i <- waiting[1L]
      waiting <- waiting[-1L]
      running[[as.character(i)]] <- future::future(
        quote(run(data)), substitute = FALSE,
        globals = list(run = run, data = unit(i)),
        packages = "Quodrel", seed = NULL)
    }
    ready <- vapply(running, future::resolved, logical(1))
    for (id in names(running)[ready]) {
      value <- future::value(running[[id]])
      running[[id]] <- NULL
      collect(as.integer(id), value)
    }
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
  work <- if (is.null(index)) search_row_work(nrow(y), ncol(y))
          else tree_row_work(ncol(y), k)
  size <- block_size(work)
  if (is.null(done)) done <- progress_in_blocks(nrow(x), size)
  in_blocks(nrow(x), size, function(rows) {
    nearest_rows(x, y, k, ties, n_threads, rows, excluded, max_dist, index)
  }, n_threads, done)
}

search_unit <- function(unit) {
  done <- if (is.null(unit$progress)) function(count) NULL
          else function(count) unit$progress(amount = count)
  search_blocks(unit$x, unit$y, unit$k, unit$ties, unit_threads(unit$threads),
                unit$excluded, unit$max_dist, unit$method, done)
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

# The units of a search, by the rows they cover: without shards, ranges of
# the query rows (`rows`, counted from 1), each against all of y; with
# shards, all query rows against each shard of y (`y_rows`, which are rows
# first_row + 1 ...). NULL means all rows.
unit_ranges <- function(nx, ny, shards, n_units) {
  span <- function(first, count) first + seq_len(count)
  if (shards > 1L) {
    r <- row_ranges(ny, shards)
    return(lapply(seq_len(shards), function(s) {
      list(y_rows = span(r$first[s], r$count[s]), first_row = r$first[s])
    }))
  }
  if (n_units == 1L) return(list(list(first_row = 0)))
  r <- row_ranges(nx, n_units)
  lapply(seq_len(n_units), function(i) {
    list(rows = span(r$first[i], r$count[i]), first_row = 0)
  })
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
  n_units <- if (futures && shards == 1L) {
    min(workers_of_plan(),
        ceiling(nrow(x) / block_size(search_row_work(nrow(y), ncol(y)))))
  } else 1L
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
  ranges <- unit_ranges(nrow(x), nrow(y), shards, max(1L, n_units))
  unit <- function(i) unit_data(ranges[[i]], x, y, common)
  result <- NULL
  collect <- function(i, part) {
    result <<- combine_unit(result, part, ranges[[i]], nrow(x), k, ties,
                            n_threads)
  }
  if (futures) {
    as_futures(length(ranges), unit, search_unit, collect)
  } else {
    for (i in seq_along(ranges)) collect(i, search_unit(unit(i)))
  }
  result
}

# The result so far with the result of one more unit: its query rows put in
# place, or its shard merged in.
combine_unit <- function(result, part, range, n, k, ties, n_threads) {
  if (!is.null(range$rows)) {
    if (is.null(result)) {
      result <- list(positions = matrix(0, n, k), distances = matrix(0, n, k))
    }
    result$positions[range$rows, ] <- part$positions
    result$distances[range$rows, ] <- part$distances
    return(result)
  }
  if (is.null(result) && range$first_row == 0) return(part)
  parts <- if (is.null(result)) list(part) else list(result, part)
  offsets <- if (is.null(result)) range$first_row else c(0, range$first_row)
  merge_nearest(parts, offsets, k, ties, n_threads)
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
