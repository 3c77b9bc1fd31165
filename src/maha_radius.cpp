/*
 * Finds the reference rows within a squared distance of each query row by running the same search
 * twice. The first pass, radius_counts, only counts; the second, radius_list_into, turns those
 * counts into offsets and writes each query's entries into its own stretch of columns made by
 * radius_columns. Several blocks can share one set of columns, each starting at its own `at`. Both
 * passes go through radius_problem and radius_pass and differ only in the visitor, which is also
 * how radius_tree_work measures the search.
 */
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "engine.h"
#include "operations.h"
#include "reference_index.h"
#include "search_setup.h"

#include <quodrel/radius.h>

namespace {

// `visit` decides what happens to the rows found, so counting and listing share one search.
// search_in_parallel is given an AVX2 routine and a portable one. Without
// QUODREL_HAVE_AVX2_DISPATCH the first is empty and finds nothing, so such a build depends on the
// second being called.
template <class Visit>
void radius_pass(const quodrel::KnnProblem& problem, const Visit& visit,
                 quodrel::TreeWork* work = nullptr) {
  search_in_parallel(
      problem, quodrel::max_team_size(),
      [&](quodrel::ItemRange rows, const quodrel::KnnScratch& scratch) {
#if QUODREL_HAVE_AVX2_DISPATCH
        quodrel::radius_rows_avx2(problem, rows, scratch, visit);
#endif
      },
      [&](quodrel::ItemRange rows, const quodrel::KnnScratch& scratch,
          bool vectors) {
        quodrel::radius_rows_portable(problem, rows, scratch, vectors, visit);
      },
      work);
}

// The problem of a radius search, with its checks; `tree` receives the
// view of `index` when there is one, and must outlive the problem.
quodrel::KnnProblem radius_problem(const Rcpp::NumericMatrix& x,
                                   const Rcpp::NumericMatrix& y,
                                   const WhitenedRange& range, double radius,
                                   const Rcpp::IntegerVector& excluded,
                                   SEXP index, quodrel::TreeIndex& tree) {
  // Negated so that NaN is refused as well; 0 and infinity pass.
  if (!(radius >= 0)) throw std::invalid_argument("radius must be 0 or more");
  quodrel::KnnProblem problem =
      whitened_problem(x, y, range, excluded, radius);
  if (index != R_NilValue) {
    // Throws unless the index was built for exactly the reference rows of `range`. The view is
    // stored in the caller's variable because the problem keeps its address after this function
    // returns.
    tree = tree_view(index, problem.p, problem.first_row, problem.ny);
    problem.tree = &tree;
  }
  return problem;
}

// The query rows' counts as the entry offsets of their rows in a block's
// share of the result: offsets[i] .. offsets[i + 1] - 1 for query row i.
std::vector<std::size_t> radius_offsets(const Rcpp::IntegerVector& counts,
                                        std::size_t n_query) {
  if (static_cast<std::size_t>(counts.size()) != n_query)
    throw std::invalid_argument("counts must hold one count per query row");
  // Running totals with one extra entry: counts {2, 0, 3} give {0, 2, 2, 5}, so the second query
  // has an empty stretch and the last entry is the block's total.
  std::vector<std::size_t> offsets(n_query + 1, 0);
  for (std::size_t i = 0; i < n_query; ++i) {
    // Also refuses NA, which is a negative int.
    if (counts[i] < 0)
      throw std::invalid_argument("counts must be 0 or more");
    // Summed as size_t, since a total may exceed an int even when each count fits.
    offsets[i + 1] = offsets[i] + static_cast<std::size_t>(counts[i]);
  }
  return offsets;
}

}  // namespace

Rcpp::IntegerVector radius_counts(const Rcpp::NumericMatrix& x,
                                  const Rcpp::NumericMatrix& y,
                                  const WhitenedRange& range, double radius,
                                  const Rcpp::IntegerVector& excluded,
                                  SEXP index, int n_threads) {
  quodrel::set_thread_count(n_threads);
  quodrel::TreeIndex tree{};
  const quodrel::KnnProblem problem =
      radius_problem(x, y, range, radius, excluded, index, tree);
  std::vector<std::size_t> counts(problem.n_query, 0);
  radius_pass(problem, quodrel::RadiusCounting{counts.data()});
  // a count is at most the reference rows of a matrix, which fit an int
  return Rcpp::IntegerVector(counts.begin(), counts.end());
}

// `counts` must come from radius_counts with the same rows, radius and exclusions, because they
// alone fix where each query's entries go. The columns are filled in place.
void radius_list_into(const Rcpp::NumericMatrix& x,
                      const Rcpp::NumericMatrix& y, const WhitenedRange& range,
                      double radius, const Rcpp::IntegerVector& excluded,
                      const Rcpp::IntegerVector& counts, SEXP index,
                      RadiusColumns& columns, double at, int n_threads) {
  quodrel::set_thread_count(n_threads);
  quodrel::TreeIndex tree{};
  const quodrel::KnnProblem problem =
      radius_problem(x, y, range, radius, excluded, index, tree);
  const std::vector<std::size_t> offsets =
      radius_offsets(counts, problem.n_query);
  const R_xlen_t size = columns.query.size();
  if (columns.row.size() != size || columns.distance.size() != size)
    throw std::invalid_argument("the result's columns differ in length");
  // With `at` 10 and a total of 5, this block owns entries 10 .. 14 of the columns.
  const quodrel::ItemRange entries = quodrel::check_row_range(
      at, static_cast<double>(offsets[problem.n_query]),
      static_cast<std::size_t>(size), "result");
  // The offsets start from 0 in each block, so the column pointers are moved to the block's first
  // entry instead. first_query goes along because query numbers refer to the whole x.
  const quodrel::RadiusListing listing{
      offsets.data(), columns.distance.begin() + entries.begin,
      columns.row.begin() + entries.begin,
      columns.query.begin() + entries.begin,
      static_cast<std::size_t>(range.first_query)};
  radius_pass(problem, listing);
}

RadiusColumns radius_columns(double n) {
  // The size is a double because it may exceed an int. NaN fails the comparisons, 2.5 fails the
  // floor test, and the upper bound is checked before the cast.
  if (!(n >= 0 && n <= static_cast<double>(R_XLEN_T_MAX) && n == std::floor(n)))
    throw std::invalid_argument("the result's size must be a whole number, 0 or more");
  const R_xlen_t size = static_cast<R_xlen_t>(n);
  // left uninitialised: the listing writes every entry that was counted
  return RadiusColumns{Rcpp::IntegerVector(Rcpp::no_init(size)),
                       Rcpp::IntegerVector(Rcpp::no_init(size)),
                       Rcpp::NumericVector(Rcpp::no_init(size))};
}

Rcpp::NumericVector radius_tree_work(const Rcpp::NumericMatrix& x,
                                     const Rcpp::NumericMatrix& y,
                                     double radius, SEXP index,
                                     int n_threads) {
  quodrel::set_thread_count(n_threads);
  // Covers all rows of both matrices, so an index passed here must have been built on the whole of
  // y.
  const WhitenedRange all{0, static_cast<double>(x.nrow()), 0,
                          static_cast<double>(y.nrow())};
  quodrel::TreeIndex tree{};
  const quodrel::KnnProblem problem = radius_problem(
      x, y, all, radius, Rcpp::IntegerVector(0), index, tree);
  // Needed by the counting visitor but then dropped; the result is the tally in `work`.
  std::vector<std::size_t> counts(problem.n_query, 0);
  quodrel::TreeWork work{0.0, 0.0, 0.0};
  radius_pass(problem, quodrel::RadiusCounting{counts.data()}, &work);
  return work_vector(work);
}
