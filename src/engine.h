// The distance engine shared by the three operations: thread-count control,
// whitening, the one parallel loop with its static division of work, and
// the checks that must pass before that loop starts (nothing can be raised
// inside it). The row kernels themselves live in <quodrel/kernel.h> and
// <quodrel/search.h>, which know nothing of R.
#ifndef QUODREL_ENGINE_H
#define QUODREL_ENGINE_H

#include <RcppArmadillo.h>

#include <cstddef>

#ifdef _OPENMP
#include <omp.h>
#endif

#include <quodrel/kernel.h>

namespace quodrel {

// Called once when the library is loaded: from then on every process forked
// from this one computes on one thread (see set_thread_count).
void watch_for_fork();

// Sets the OpenMP thread count for this and later calls from this thread.
// Values of 0 or less mean 1; values above the processors available, or above
// the runtime's thread limit, mean that number (the runtime would otherwise
// end the process when it cannot create the threads). In a process forked
// after the library was loaded the count is always 1.
void set_thread_count(int n_threads);

// The largest team that the next parallel loop can have.
std::size_t max_team_size();

// The shift of the rows before whitening, from the reference rows (n × p,
// column-major): for column j the midpoint (min_j + max_j) / 2 of its
// smallest and largest finite values, rounded once; 0 when the midpoint is
// within the column's spread (|c_j| <= max_j - min_j) or the column has no
// finite value. Rows whitened where they lie would carry a common offset
// into the whitened values, where it cancels in the differences only
// after rounding (POSIX seconds lose up to 2e-7 of a distance); shifted
// rows lose nothing, and no distance changes in exact arithmetic. Data
// whose columns straddle their spread are not shifted at all. Min and max
// are exact, so the shift does not depend on the thread count.
arma::rowvec reference_shift(const double* y, std::size_t n, std::size_t p);
arma::rowvec reference_shift(const arma::mat& y);

// Throws std::invalid_argument unless `shift` holds one value per column
// of a matrix of p columns.
void check_shift(const arma::rowvec& shift, std::size_t p);

// Factorises sigma_inv once (upper Cholesky factor U, U'U = sigma_inv) and
// replaces each data matrix M, in the order given, by (M - shift) * U',
// the shift subtracted from every row (one rounding per value).
void whiten_rows(const arma::mat& sigma_inv, const arma::rowvec& shift,
                 arma::mat& x);
void whiten_rows(const arma::mat& sigma_inv, const arma::rowvec& shift,
                 arma::mat& x, arma::mat& y);

// Rows of a block of whiten_in_blocks: small enough for a block of x and of
// the result to stay in the core's cache while the BLAS runs over it.
const std::size_t kWhitenRows = 1024;

// Whether an n × p matrix is whitened by whiten_in_blocks: only when it has
// more than one block and more than one column (Armadillo takes other
// BLAS routines, or its own code, for single rows and columns and for tiny
// square matrices).
bool whitens_in_blocks(std::size_t n, std::size_t p);

// x (n × p, column-major, read where it lies) shifted and whitened into
// `out`, bit for bit as whiten_rows whitens it, on the threads of one
// parallel loop: fixed blocks of kWhitenRows rows (the last one takes the
// rest), each one call of the BLAS that Armadillo calls for the whole
// matrix (with a nonzero shift, one call per piece of the block that each
// thread's buffer of shifted rows holds). The reference BLAS computes
// every element of a product from the same operations in the same order
// whatever the number of rows it is given, and with fixed blocks the
// outcome cannot depend on the number of threads in any case. The caller
// checks whitens_in_blocks, the shift, and that p is the order of
// sigma_inv.
void whiten_in_blocks(const arma::mat& sigma_inv, const arma::rowvec& shift,
                      const double* x, std::size_t n, double* out);

// Rows first .. first + count - 1 (doubles, as R passes them) of n rows;
// throws std::out_of_range unless they are whole numbers of rows that
// exist. `what` names the rows in the message.
ItemRange check_row_range(double first, double count, std::size_t n,
                          const char* what);

// Throws std::out_of_range unless every pair row in `rows` of the m × n_cols
// column-major pair-index matrix `pairs` names a valid row: its first entry
// one of the n_first rows, its second one of n_second.
void check_pair_rows(const double* pairs, std::size_t m, std::size_t n_cols,
                     ItemRange rows, std::size_t n_first,
                     std::size_t n_second);

// The same for every pair row of `pairs`.
void check_pair_rows(const arma::mat& pairs, std::size_t n_first,
                     std::size_t n_second);

// Whitened rows laid out one after another (the transpose, p × n), with `m`
// released: pairs usually jump all over a matrix, and a row read from one
// contiguous run costs one or two cache lines instead of p.
arma::mat row_major(arma::mat& m);

// out[r - rows.begin] = squared distance of pair row r (r in `rows`) of the
// m-row pair-index matrix `pairs`, between row pairs(r, 0) of `a_rows` and
// row pairs(r, 1) of `b_rows` (both row-major, p values a row, as row_major
// makes them). The pair rows must have passed check_pair_rows.
void paired_distances(const double* a_rows, const double* b_rows,
                      std::size_t p, const double* pairs, std::size_t m,
                      ItemRange rows, double* out);

// Threads of a team of at most `most` (0: as many as the thread count
// allows).
inline int team_threads(std::size_t most) {
  const std::size_t allowed = max_team_size();
  return static_cast<int>(most == 0 || most > allowed ? allowed : most);
}

// Runs body(range, thread) once on every thread of one OpenMP team, where
// `range` is that thread's contiguous share of the items 0 .. n - 1 and
// `thread` its number in the team. The team has at most `most` threads
// (0: as many as the thread count allows). The body must not throw and
// must not touch R.
template <class Body>
void parallel_rows(std::size_t n, Body body, std::size_t most = 0) {
#ifdef _OPENMP
#pragma omp parallel num_threads(team_threads(most))
  {
    const std::size_t team = static_cast<std::size_t>(omp_get_num_threads());
    const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
    const ItemRange range = thread_share(n, team, t);
    if (range.begin < range.end) body(range, t);
  }
#else
  (void)most;
  if (n > 0) body(ItemRange{0, n}, 0);
#endif
}

// Runs body(item, thread) for every item 0 .. n - 1 on one OpenMP team of at
// most `most` threads (0: as many as the thread count allows), handing the
// items out one at a time as threads come free; `thread` is the number in
// the team of the thread that runs the item. For work whose result does not
// depend on which thread does what. The body must not throw and must not
// touch R.
template <class Body>
void parallel_items(std::size_t n, Body body, std::size_t most = 0) {
#ifdef _OPENMP
#pragma omp parallel num_threads(team_threads(most))
  {
    const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
#pragma omp for schedule(dynamic, 1)
    for (std::size_t item = 0; item < n; ++item) body(item, t);
  }
#else
  (void)most;
  for (std::size_t item = 0; item < n; ++item) body(item, 0);
#endif
}

// The threads worth waking for `work` nanoseconds of work on one thread:
// each should have at least kThreadWork of it, for a team costs tens of
// microseconds to start even on an idle machine, and far more when other
// processes hold the processors. At least 1, at most the thread count. The
// environment variable QUODREL_THREAD_WORK sets another amount (0: every
// thread, as the tests want it).
const double kThreadWork = 2e5;

std::size_t threads_for(double work);

}  // namespace quodrel

#endif
