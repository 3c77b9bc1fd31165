#include "engine.h"

#include <algorithm>
#include <cstdlib>
#include <csignal>
#include <stdexcept>
#include <string>

#if defined(_OPENMP) && !defined(_WIN32)
#include <pthread.h>
#define QUODREL_WATCH_FORK 1
#endif

namespace quodrel {

namespace {

// Set in a process made by fork() after the library was loaded. GNU
// OpenMP's worker threads do not survive fork(): a child that starts a team
// of more than one thread waits for them for ever (parallel::mclapply,
// future's multicore plan), so such a process runs everything on one thread.
volatile std::sig_atomic_t in_forked_child = 0;

extern "C" void note_forked_child() { in_forked_child = 1; }

}  // namespace

void watch_for_fork() {
#ifdef QUODREL_WATCH_FORK
  // glibc drops the handler again when the library is unloaded.
  pthread_atfork(nullptr, nullptr, note_forked_child);
#endif
}

void set_thread_count(int n_threads) {
#ifdef _OPENMP
  int n = in_forked_child ? 1 : std::max(n_threads, 1);
  n = std::min(n, std::max(omp_get_num_procs(), 1));
  n = std::min(n, std::max(omp_get_thread_limit(), 1));
  omp_set_num_threads(n);
#else
  (void)n_threads;
#endif
}

std::size_t max_team_size() {
#ifdef _OPENMP
  return static_cast<std::size_t>(std::max(omp_get_max_threads(), 1));
#else
  return 1;
#endif
}

namespace {

arma::mat cholesky_upper(const arma::mat& sigma_inv) {
  return arma::chol(sigma_inv, "upper");
}

void whiten(const arma::mat& u, arma::mat& m) { m = m * arma::trans(u); }

}  // namespace

void whiten_rows(const arma::mat& sigma_inv, arma::mat& x) {
  const arma::mat u = cholesky_upper(sigma_inv);
  whiten(u, x);
}

void whiten_rows(const arma::mat& sigma_inv, arma::mat& x, arma::mat& y) {
  const arma::mat u = cholesky_upper(sigma_inv);
  whiten(u, x);
  whiten(u, y);
}

std::size_t threads_for(double work) {
  double each = kThreadWork;
  const char* set = std::getenv("QUODREL_THREAD_WORK");
  if (set != nullptr && *set != '\0') each = std::atof(set);
  const std::size_t allowed = max_team_size();
  if (!(each > 0)) return allowed;
  const double wanted = work / each;
  if (!(wanted >= 1)) return 1;
  return wanted >= static_cast<double>(allowed)
             ? allowed
             : static_cast<std::size_t>(wanted);
}

bool whitens_in_blocks(std::size_t n, std::size_t p) {
  return n >= 2 * kWhitenRows && p >= 2;
}

void whiten_in_blocks(const arma::mat& sigma_inv, const double* x,
                      std::size_t n, double* out) {
  const arma::mat u = cholesky_upper(sigma_inv);
  const std::size_t p = u.n_rows;
  const std::size_t blocks = n / kWhitenRows;
  // out = x * u' for rows [first, last): the call of the BLAS that
  // Armadillo makes for the whole matrix, through Armadillo's own binding,
  // on a block of its rows (the leading dimensions stay those of the whole
  // matrix)
  const arma::blas_int whole = static_cast<arma::blas_int>(n);
  const arma::blas_int columns = static_cast<arma::blas_int>(p);
  const double one = 1.0;
  const double zero = 0.0;
  const double* factor = u.memptr();
  // the reference BLAS takes about a nanosecond per multiply-add here
  const double work = static_cast<double>(n) * static_cast<double>(p * p);
  parallel_rows(blocks, [&](ItemRange range, std::size_t) {
    for (std::size_t b = range.begin; b < range.end; ++b) {
      const std::size_t first = b * kWhitenRows;
      const std::size_t last = b + 1 == blocks ? n : first + kWhitenRows;
      const arma::blas_int rows = static_cast<arma::blas_int>(last - first);
      arma::blas::gemm<double>("N", "T", &rows, &columns, &columns, &one,
                               x + first, &whole, factor, &columns, &zero,
                               out + first, &whole);
    }
  }, threads_for(work));
}

ItemRange check_row_range(double first, double count, std::size_t n,
                          const char* what) {
  if (!(first >= 0 && count >= 0 && first + count <= static_cast<double>(n)) ||
      first != static_cast<double>(static_cast<std::size_t>(first)) ||
      count != static_cast<double>(static_cast<std::size_t>(count)))
    throw std::out_of_range(std::string("the ") + what +
                            " rows asked for do not exist");
  const std::size_t begin = static_cast<std::size_t>(first);
  return ItemRange{begin, begin + static_cast<std::size_t>(count)};
}

void check_pair_rows(const double* pairs, std::size_t m, std::size_t n_cols,
                     ItemRange rows, std::size_t n_first,
                     std::size_t n_second) {
  if (rows.begin >= rows.end) return;
  if (n_cols < 2)
    throw std::out_of_range("Mat::operator(): index out of bounds");
  const double* first = pairs;
  const double* second = pairs + m;
  for (std::size_t r = rows.begin; r < rows.end; ++r) {
    if (!pair_entry_valid(first[r], n_first) ||
        !pair_entry_valid(second[r], n_second))
      throw std::out_of_range("Mat::row(): index out of bounds");
  }
}

void check_pair_rows(const arma::mat& pairs, std::size_t n_first,
                     std::size_t n_second) {
  check_pair_rows(pairs.memptr(), pairs.n_rows, pairs.n_cols,
                  ItemRange{0, pairs.n_rows}, n_first, n_second);
}

arma::mat row_major(arma::mat& m) {
  // Armadillo's transpose of an n x 0 matrix binds a reference to its null
  // data (undefined behaviour); a matrix without elements needs no copying.
  if (m.is_empty()) {
    arma::mat rows(m.n_cols, m.n_rows);
    m.reset();
    return rows;
  }
  arma::mat rows = arma::trans(m);
  m.reset();
  return rows;
}

void paired_distances(const double* a_rows, const double* b_rows,
                      std::size_t p, const double* pairs, std::size_t m,
                      ItemRange rows, double* out) {
  // Seen from the block, pair row r is row rows.begin + r of `pairs`.
  const double* block = pairs + rows.begin;
  parallel_rows(rows.end - rows.begin, [=](ItemRange share, std::size_t) {
    pair_sq_distances(a_rows, b_rows, p, block, m, share, out);
  });
}

}  // namespace quodrel
