#include "engine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <csignal>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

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

bool is_shift(const arma::rowvec& shift) {
  return std::any_of(shift.begin(), shift.end(),
                     [](double c) { return c != 0; });
}

// A shift of the wrong length is left out: the product then refuses m with
// the message it has always given. A matrix without rows has nothing to
// shift (and Armadillo's row-wise subtraction would bind a null reference).
void whiten(const arma::mat& u, const arma::rowvec& shift, arma::mat& m) {
  if (m.n_rows > 0 && shift.n_elem == m.n_cols && is_shift(shift))
    m.each_row() -= shift;
  m = m * arma::trans(u);
}

// Smallest and largest finite values of the columns of y (n × p) over
// `rows`, folded into lo[j] and hi[j].
void fold_finite_range(const double* y, std::size_t n, std::size_t p,
                       ItemRange rows, double* lo, double* hi) {
  for (std::size_t j = 0; j < p; ++j) {
    const double* column = y + j * n;
    double smallest = lo[j];
    double largest = hi[j];
    for (std::size_t i = rows.begin; i < rows.end; ++i) {
      const double v = column[i];
      if (!std::isfinite(v)) continue;
      if (v < smallest) smallest = v;
      if (v > largest) largest = v;
    }
    lo[j] = smallest;
    hi[j] = largest;
  }
}

// The shift of a column whose finite values run from lo to hi (lo > hi:
// none). Whether a zero is +0 or -0 never matters: a column whose range
// ends at a zero has its midpoint within its spread.
double column_shift(double lo, double hi) {
  if (!(lo <= hi)) return 0;
  const double sum = lo + hi;
  // halving is exact, so only an overflowing sum needs the halves first
  const double middle = std::isfinite(sum) ? sum / 2 : lo / 2 + hi / 2;
  return std::fabs(middle) <= hi - lo ? 0 : middle;
}

}  // namespace

arma::rowvec reference_shift(const double* y, std::size_t n, std::size_t p) {
  // about a nanosecond a value
  const std::size_t team =
      team_threads(threads_for(static_cast<double>(n) * static_cast<double>(p)));
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> lo(team * p, inf);
  std::vector<double> hi(team * p, -inf);
  parallel_rows(n, [&](ItemRange rows, std::size_t t) {
    fold_finite_range(y, n, p, rows, lo.data() + t * p, hi.data() + t * p);
  }, team);
  arma::rowvec shift(p);
  for (std::size_t j = 0; j < p; ++j) {
    double smallest = inf;
    double largest = -inf;
    for (std::size_t t = 0; t < team; ++t) {
      smallest = std::min(smallest, lo[t * p + j]);
      largest = std::max(largest, hi[t * p + j]);
    }
    shift[j] = column_shift(smallest, largest);
  }
  return shift;
}

arma::rowvec reference_shift(const arma::mat& y) {
  return reference_shift(y.memptr(), y.n_rows, y.n_cols);
}

void check_shift(const arma::rowvec& shift, std::size_t p) {
  if (shift.n_elem != p)
    throw std::invalid_argument("shift must hold " + std::to_string(p) +
                                " numbers, one per column, not " +
                                std::to_string(shift.n_elem));
}

void whiten_rows(const arma::mat& sigma_inv, const arma::rowvec& shift,
                 arma::mat& x) {
  const arma::mat u = cholesky_upper(sigma_inv);
  whiten(u, shift, x);
}

void whiten_rows(const arma::mat& sigma_inv, const arma::rowvec& shift,
                 arma::mat& x, arma::mat& y) {
  const arma::mat u = cholesky_upper(sigma_inv);
  whiten(u, shift, x);
  whiten(u, shift, y);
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

namespace {

// Doubles of shifted rows that each thread of whiten_in_blocks holds.
const std::size_t kShiftedValues = std::size_t(1) << 17;

// out = a * u' for `rows` rows: the call of the BLAS that Armadillo makes
// for a whole matrix, through Armadillo's own binding, on some of its rows
// (lda and ldc the leading dimensions of a and out).
void multiply_rows(const double* a, std::size_t lda, std::size_t rows,
                   const arma::mat& u, double* out, std::size_t ldc) {
  const arma::blas_int m = static_cast<arma::blas_int>(rows);
  const arma::blas_int p = static_cast<arma::blas_int>(u.n_rows);
  const arma::blas_int a_rows = static_cast<arma::blas_int>(lda);
  const arma::blas_int out_rows = static_cast<arma::blas_int>(ldc);
  const double one = 1.0;
  const double zero = 0.0;
  arma::blas::gemm<double>("N", "T", &m, &p, &p, &one, a, &a_rows,
                           u.memptr(), &p, &zero, out, &out_rows);
}

// Rows [first, last) of x (n × p) less the shift, `piece` rows at a time
// through `buffer`, whitened into the same rows of out.
void whiten_shifted_rows(const double* x, std::size_t n, std::size_t first,
                         std::size_t last, const arma::rowvec& shift,
                         const arma::mat& u, std::size_t piece,
                         double* buffer, double* out) {
  const std::size_t p = u.n_rows;
  for (std::size_t start = first; start < last; start += piece) {
    const std::size_t rows = std::min(piece, last - start);
    for (std::size_t j = 0; j < p; ++j) {
      const double* from = x + j * n + start;
      double* to = buffer + j * rows;
      for (std::size_t i = 0; i < rows; ++i) to[i] = from[i] - shift[j];
    }
    multiply_rows(buffer, rows, rows, u, out + start, n);
  }
}

}  // namespace

void whiten_in_blocks(const arma::mat& sigma_inv, const arma::rowvec& shift,
                      const double* x, std::size_t n, double* out) {
  const arma::mat u = cholesky_upper(sigma_inv);
  const std::size_t p = u.n_rows;
  const std::size_t blocks = n / kWhitenRows;
  // the reference BLAS takes about a nanosecond per multiply-add here
  const double work = static_cast<double>(n) * static_cast<double>(p * p);
  const std::size_t team = team_threads(threads_for(work));
  const bool shifted = is_shift(shift);
  const std::size_t piece =
      std::max<std::size_t>(1, std::min(kWhitenRows, kShiftedValues / p));
  std::vector<double> buffers(shifted ? team * piece * p : 0);
  parallel_rows(blocks, [&](ItemRange range, std::size_t t) {
    for (std::size_t b = range.begin; b < range.end; ++b) {
      const std::size_t first = b * kWhitenRows;
      const std::size_t last = b + 1 == blocks ? n : first + kWhitenRows;
      if (shifted)
        whiten_shifted_rows(x, n, first, last, shift, u, piece,
                            buffers.data() + t * piece * p, out);
      else
        multiply_rows(x + first, n, last - first, u, out + first, n);
    }
  }, team);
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
