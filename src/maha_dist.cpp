#include <algorithm>
#include <memory>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine.h"
#include "operations.h"
#include "reference_index.h"

#include <quodrel/search.h>

namespace {

// k is checked before anything is allocated: a negative k would otherwise
// ask for billions of columns.
void check_neighbour_count(int k) {
  if (k < 0)
    throw std::invalid_argument("k must be 0 or more, not " +
                                std::to_string(k));
}

// The registered routine keeps its refusal of more neighbours than
// reference rows.
void check_neighbours_exist(int k, std::size_t nx, std::size_t ny) {
  if (nx > 0 && static_cast<std::size_t>(k) > ny)
    throw std::invalid_argument("k = " + std::to_string(k) +
                                " is more than the " + std::to_string(ny) +
                                " reference rows of y");
}

enum class Kernel { avx2, portable, scalar };

// The vector loop for AVX2 when the processor has it, otherwise for the
// baseline instruction set. QUODREL_KERNEL=portable or =scalar forces the
// other paths (they give the same bits; the tests compare them).
Kernel choose_kernel() {
  const char* forced = std::getenv("QUODREL_KERNEL");
  if (forced != nullptr && std::strcmp(forced, "scalar") == 0)
    return Kernel::scalar;
  if (forced != nullptr && std::strcmp(forced, "portable") == 0)
    return Kernel::portable;
  return quodrel::cpu_has_avx2() ? Kernel::avx2 : Kernel::portable;
}

// Roughly the nanoseconds that `problem` takes on one thread: the
// exhaustive scan by its calibrated cost per reference row, the tree by a
// typical cost per query row, and the writing of the results.
double search_work(const quodrel::KnnProblem& problem) {
  const double p = static_cast<double>(problem.p);
  const double per_query =
      (problem.tree != nullptr
           ? 250.0 * p * p
           : static_cast<double>(problem.ny) * (0.08 + 0.08 * p)) +
      100.0 * static_cast<double>(problem.k);
  return per_query * static_cast<double>(problem.n_query);
}

// Zero entries, in rows [b, e) of each of the k columns of an n-row
// result.
template <class T>
void clear_rows(T* result, std::size_t n, std::size_t k, std::size_t b,
                std::size_t e) {
  for (std::size_t r = 0; r < k; ++r)
    std::fill(result + r * n + b, result + r * n + e, T(0));
}

// Searches `problem` on a team of up to `team` threads; when `work` is not
// null, adds to it what the tree search did. When `positions_out` is not
// null, the result matrices of `problem` come uninitialised: each thread
// first clears its own rows of them, and in the end writes its rows of the
// positions into positions_out as doubles, the form R keeps them in, so
// that no step outside the threads touches a whole result.
void nearest_rows(const quodrel::KnnProblem& problem, std::size_t team,
                  quodrel::TreeWork* work = nullptr,
                  double* positions_out = nullptr) {
  // Nothing to find, nothing to allocate.
  if (problem.n_query == 0 || problem.k == 0) return;
  // Only threads with query rows need working memory, and none needs a
  // group larger than its share; the tree search takes one row at a time.
  // A small search wakes fewer threads.
  const std::size_t n_threads = std::max<std::size_t>(
      1, std::min({team, problem.n_query, quodrel::threads_for(search_work(problem))}));
  const std::size_t share = (problem.n_query + n_threads - 1) / n_threads;
  const Kernel kernel = choose_kernel();
  quodrel::KnnMemory memory(problem, n_threads, share, kernel != Kernel::scalar,
                            work != nullptr);

  quodrel::parallel_rows(problem.n_query, [&](quodrel::ItemRange share_rows,
                                              std::size_t t) {
    const quodrel::KnnScratch scratch = memory.scratch(t);
    const std::size_t n = problem.n_query;
    const std::size_t b = share_rows.begin;
    const std::size_t e = share_rows.end;
    if (positions_out != nullptr) {
      clear_rows(problem.positions, n, problem.k, b, e);
      clear_rows(problem.distances, n, problem.k, b, e);
    }
    switch (kernel) {
#if QUODREL_HAVE_AVX2_DISPATCH
      case Kernel::avx2:
        quodrel::nearest_rows_avx2(problem, share_rows, scratch);
        break;
#endif
      case Kernel::scalar:
        quodrel::nearest_rows_portable(problem, share_rows, scratch, false);
        break;
      default:
        quodrel::nearest_rows_portable(problem, share_rows, scratch, true);
    }
    if (positions_out != nullptr)
      for (std::size_t r = 0; r < problem.k; ++r)
        std::copy(problem.positions + r * n + b, problem.positions + r * n + e,
                  positions_out + r * n + b);
  }, n_threads);
  for (const quodrel::TreeWork& w : memory.work) {
    work->rows += w.rows;
    work->nodes += w.nodes;
    work->offers += w.offers;
  }
}

Rcpp::List neighbour_list(const arma::umat& positions,
                          const arma::mat& distances) {
  Rcpp::List result;
  result.push_back(Rcpp::wrap(positions), "positions");
  result.push_back(Rcpp::wrap(distances), "distances");
  return result;
}

quodrel::TieRule tie_rule(int ties) {
  if (ties == 0) return quodrel::TieRule::distinct;
  if (ties == 1) return quodrel::TieRule::all_rows;
  throw std::invalid_argument("ties must be 0 (distinct) or 1 (all), not " +
                              std::to_string(ties));
}

// Throws unless rows first .. first + count - 1 exist among n rows.
void check_row_range(double first, double count, std::size_t n,
                     const char* what) {
  if (!(first >= 0 && count >= 0 && first + count <= static_cast<double>(n)) ||
      first != static_cast<double>(static_cast<std::size_t>(first)) ||
      count != static_cast<double>(static_cast<std::size_t>(count)))
    throw std::out_of_range(std::string("the ") + what +
                            " rows asked for do not exist");
}

// The excluded rows as the search reads them: null for none, else one entry
// per row of x, where 0 and NA (the most negative integer) mean none.
const std::int32_t* excluded_rows(const Rcpp::IntegerVector& excluded,
                                  int n_query_rows) {
  if (excluded.size() == 0) return nullptr;
  if (excluded.size() != n_query_rows)
    throw std::invalid_argument("excluded must have one entry per row of x");
  return excluded.begin();
}

}  // namespace

Rcpp::List maha_dist(arma::mat x, arma::mat y, arma::mat sigma_inv, int k,
                     int n_threads) {
  quodrel::set_thread_count(n_threads);
  const std::size_t nx = x.n_rows;
  const std::size_t ny = y.n_rows;
  check_neighbour_count(k);
  check_neighbours_exist(k, nx, ny);
  arma::umat positions(nx, k, arma::fill::zeros);
  arma::mat distances(nx, k, arma::fill::zeros);
  quodrel::whiten_rows(sigma_inv, x, y);

  const quodrel::KnnProblem problem{
      x.memptr(), nx, nx, y.memptr(), ny, ny, 0, x.n_cols,
      static_cast<std::size_t>(k), quodrel::TieRule::distinct, nullptr,
      R_PosInf, positions.memptr(), distances.memptr(), nullptr};
  nearest_rows(problem, quodrel::max_team_size());
  return neighbour_list(positions, distances);
}

namespace {

// The search of nearest_whitened; `work`, when not null, receives what the
// tree search did.
Rcpp::List search_whitened(const Rcpp::NumericMatrix& x,
                           const Rcpp::NumericMatrix& y,
                           const WhitenedRange& range, int k,
                           const KnnOptions& options, int n_threads,
                           quodrel::TreeWork* work) {
  quodrel::set_thread_count(n_threads);
  check_neighbour_count(k);
  if (x.ncol() != y.ncol())
    throw std::invalid_argument("x and y must have the same columns");
  check_row_range(range.first_query, range.n_query, x.nrow(), "query");
  check_row_range(range.first_row, range.n_rows, y.nrow(), "reference");
  const std::size_t n_query = static_cast<std::size_t>(range.n_query);
  const std::size_t first = static_cast<std::size_t>(range.first_query);
  const std::size_t first_row = static_cast<std::size_t>(range.first_row);
  const std::size_t n_rows = static_cast<std::size_t>(range.n_rows);
  const quodrel::TieRule rule = tie_rule(options.ties);
  const std::int32_t* excluded = excluded_rows(options.excluded, x.nrow());
  if (!(options.max_dist >= 0))
    throw std::invalid_argument("max_dist must be 0 or more");
  quodrel::TreeIndex tree{};
  const bool use_tree = options.index != R_NilValue;
  if (use_tree)
    tree = tree_view(options.index, static_cast<std::size_t>(x.ncol()),
                     first_row, n_rows);
  // The results as R will hold them, uninitialised: the search's threads
  // clear and fill them.
  const std::size_t entries = n_query * static_cast<std::size_t>(k);
  std::unique_ptr<std::uint32_t[]> positions(new std::uint32_t[entries]);
  Rcpp::NumericMatrix positions_out(Rcpp::no_init(static_cast<int>(n_query), k));
  Rcpp::NumericMatrix distances(Rcpp::no_init(static_cast<int>(n_query), k));

  const quodrel::KnnProblem problem{
      x.begin() + first, static_cast<std::size_t>(x.nrow()), n_query,
      y.begin() + first_row, static_cast<std::size_t>(y.nrow()), n_rows,
      first_row, static_cast<std::size_t>(x.ncol()),
      static_cast<std::size_t>(k), rule,
      excluded == nullptr ? nullptr : excluded + first, options.max_dist,
      positions.get(), distances.begin(), use_tree ? &tree : nullptr};
  nearest_rows(problem, quodrel::max_team_size(), work, positions_out.begin());
  Rcpp::List result;
  result.push_back(positions_out, "positions");
  result.push_back(distances, "distances");
  return result;
}

}  // namespace

Rcpp::List nearest_whitened(const Rcpp::NumericMatrix& x,
                            const Rcpp::NumericMatrix& y,
                            const WhitenedRange& range, int k,
                            const KnnOptions& options, int n_threads) {
  return search_whitened(x, y, range, k, options, n_threads, nullptr);
}

Rcpp::NumericVector tree_work(const Rcpp::NumericMatrix& x,
                              const Rcpp::NumericMatrix& y, int k,
                              const KnnOptions& options, int n_threads) {
  quodrel::TreeWork work{0.0, 0.0, 0.0};
  const WhitenedRange all{0, static_cast<double>(x.nrow()), 0,
                          static_cast<double>(y.nrow())};
  search_whitened(x, y, all, k, options, n_threads, &work);
  return Rcpp::NumericVector::create(Rcpp::Named("rows") = work.rows,
                                     Rcpp::Named("nodes") = work.nodes,
                                     Rcpp::Named("offers") = work.offers);
}

SEXP whitened(const Rcpp::NumericMatrix& x, const arma::mat& sigma_inv,
              int n_threads) {
  quodrel::set_thread_count(n_threads);
  const std::size_t n = static_cast<std::size_t>(x.nrow());
  const std::size_t p = static_cast<std::size_t>(x.ncol());
  if (quodrel::whitens_in_blocks(n, p) && p == sigma_inv.n_rows &&
      sigma_inv.is_square()) {
    Rcpp::NumericMatrix out(Rcpp::no_init(x.nrow(), x.ncol()));
    quodrel::whiten_in_blocks(sigma_inv, x.begin(), n, out.begin());
    return out;
  }
  arma::mat m = Rcpp::as<arma::mat>(x);
  quodrel::whiten_rows(sigma_inv, m);
  return Rcpp::wrap(m);
}
