#' Default number of threads
#'
#' The number of threads that Quodrel's functions use when `n_threads` is not
#' given: the option `Quodrel.threads` if it is set, otherwise the number of
#' cores; never more than the environment variable `OMP_THREAD_LIMIT` allows,
#' and at most 2 while `R CMD check` runs. The native code also never starts
#' more threads than there are processors, so any value is safe.
#'
#' Results never depend on the number of threads.
#'
#' A process forked after Quodrel was loaded, as `parallel::mclapply()` and
#' future's `multicore` plan make them, computes on one thread whatever
#' `n_threads` asks for: the threads of GNU OpenMP do not survive `fork()`,
#' and a forked process that started a team of several would wait for them
#' for ever. The results are the same; there the forked workers themselves
#' are what spreads the work over the cores.
#'
#' Under a `future::plan()` the workers of [maha_dist()] share the threads
#' of the machine they run on; its Long calls section says how many each
#' takes and how to set them.
#'
#' @return A single positive integer.
#' @examples
#' quodrel_threads()
#' old <- options(Quodrel.threads = 1)
#' quodrel_threads()
#' options(old)
#' @export
quodrel_threads <- function() {
  n <- getOption("Quodrel.threads")
  if (is.null(n)) n <- parallel::detectCores()
  n <- suppressWarnings(as.integer(n)[1])
  if (is.na(n) || n < 1L) n <- 1L
  limit <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT")))
  if (!is.na(limit) && limit >= 1L) n <- min(n, limit)
  if (running_check()) n <- min(n, 2L)
  n
}

running_check <- function() {
  limit_cores <- tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_"))
  nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) ||
    (nzchar(limit_cores) && limit_cores != "false")
}
