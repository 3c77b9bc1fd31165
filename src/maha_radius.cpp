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
  if (!(radius >= 0)) throw std::invalid_argument("radius must be 0 or more");
  quodrel::KnnProblem problem =
      whitened_problem(x, y, range, excluded, radius);
  if (index != R_NilValue) {
    tree = tree_view(index, problem.p, problem.first_row, problem.ny);
    problem.tree = &tree;
  }
  return problem;
}

Rcpp::List radius_list(const Rcpp::IntegerVector& query,
                       const Rcpp::IntegerVector& row,
                       const Rcpp::NumericVector& distance, double count) {
  Rcpp::List result;
  result.push_back(query, "query");
  result.push_back(row, "row");
  result.push_back(distance, "distance");
  result.push_back(Rcpp::NumericVector::create(count), "count");
  return result;
}

}  // namespace

Rcpp::List radius_whitened(const Rcpp::NumericMatrix& x,
                           const Rcpp::NumericMatrix& y,
                           const WhitenedRange& range, double radius,
                           const Rcpp::IntegerVector& excluded,
                           double max_results, SEXP index, int n_threads) {
  quodrel::set_thread_count(n_threads);
  if (!(max_results >= 0))
    throw std::invalid_argument("max_results must be 0 or more");
  quodrel::TreeIndex tree{};
  const quodrel::KnnProblem problem =
      radius_problem(x, y, range, radius, excluded, index, tree);
  const std::size_t n_query = problem.n_query;

  // offsets[i + 1] first counts the rows of query row i, then becomes the
  // end of its entries
  std::vector<std::size_t> offsets(n_query + 1, 0);
  radius_pass(problem, quodrel::RadiusCounting{offsets.data() + 1});
  for (std::size_t i = 0; i < n_query; ++i) offsets[i + 1] += offsets[i];
  const double count = static_cast<double>(offsets[n_query]);
  if (count > max_results)
    return radius_list(Rcpp::IntegerVector(0), Rcpp::IntegerVector(0),
                       Rcpp::NumericVector(0), count);

  // Left uninitialised: the listing pass writes every entry, as many as
  // the counting pass found.
  const R_xlen_t n = static_cast<R_xlen_t>(offsets[n_query]);
  Rcpp::IntegerVector query(Rcpp::no_init(n));
  Rcpp::IntegerVector row(Rcpp::no_init(n));
  Rcpp::NumericVector distance(Rcpp::no_init(n));
  const quodrel::RadiusListing listing{
      offsets.data(), distance.begin(), row.begin(), query.begin(),
      static_cast<std::size_t>(range.first_query)};
  radius_pass(problem, listing);
  return radius_list(query, row, distance, count);
}

Rcpp::NumericVector radius_tree_work(const Rcpp::NumericMatrix& x,
                                     const Rcpp::NumericMatrix& y,
                                     double radius, SEXP index,
                                     int n_threads) {
  quodrel::set_thread_count(n_threads);
  const WhitenedRange all{0, static_cast<double>(x.nrow()), 0,
                          static_cast<double>(y.nrow())};
  quodrel::TreeIndex tree{};
  const quodrel::KnnProblem problem = radius_problem(
      x, y, all, radius, Rcpp::IntegerVector(0), index, tree);
  std::vector<std::size_t> counts(problem.n_query, 0);
  quodrel::TreeWork work{0.0, 0.0, 0.0};
  radius_pass(problem, quodrel::RadiusCounting{counts.data()}, &work);
  return work_vector(work);
}
