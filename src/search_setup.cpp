/*
 * Chooses the instruction-set path for a search and turns R's matrices into the problem the search
 * reads. The environment and the processor decide the path, which is also reported as text.
 * Building a problem checks the arguments first and only then forms pointers into the R vectors,
 * copying no rows, so those vectors must outlive the problem. Work counts go back to R as a named
 * vector.
 */
#include "search_setup.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

Kernel choose_kernel() {
  const char* forced = std::getenv("QUODREL_KERNEL");
  if (forced != nullptr && std::strcmp(forced, "scalar") == 0)
    return Kernel::scalar;
  if (forced != nullptr && std::strcmp(forced, "portable") == 0)
    return Kernel::portable;
  // Tested before the avx2 override, so forcing avx2 on a processor without it gives portable. An
  // unrecognised value falls through to the automatic choice.
  if (!quodrel::cpu_has_avx2()) return Kernel::portable;
  if (forced != nullptr && std::strcmp(forced, "avx2") == 0)
    return Kernel::avx2;
  return quodrel::cpu_has_avx512() ? Kernel::avx512 : Kernel::avx2;
}

std::string scan_kernel_path() {
  switch (choose_kernel()) {
    case Kernel::avx512:
      return "avx512";
    case Kernel::avx2:
      return "avx2";
    case Kernel::portable:
      return "portable";
    default:
      return "scalar";
  }
}

namespace {

// The excluded rows as the search reads them: null for none, else one entry
// per row of x, where 0 and NA (the most negative integer) mean none.
const std::int32_t* excluded_rows(const Rcpp::IntegerVector& excluded,
                                  int n_query_rows) {
  if (excluded.size() == 0) return nullptr;
  // The length is compared with all of x, not just the queried range, because whitened_problem
  // later offsets this pointer by the first query row.
  if (excluded.size() != n_query_rows)
    throw std::invalid_argument("excluded must have one entry per row of x");
  return excluded.begin();
}

}  // namespace

quodrel::KnnProblem whitened_problem(const Rcpp::NumericMatrix& x,
                                     const Rcpp::NumericMatrix& y,
                                     const WhitenedRange& range,
                                     const Rcpp::IntegerVector& excluded,
                                     double max_dist) {
  if (x.ncol() != y.ncol())
    throw std::invalid_argument("x and y must have the same columns");
  quodrel::check_row_range(range.first_query, range.n_query, x.nrow(),
                           "query");
  quodrel::check_row_range(range.first_row, range.n_rows, y.nrow(),
                           "reference");
  const std::int32_t* excluded_row = excluded_rows(excluded, x.nrow());
  // Written as a negation so that NaN, which fails every comparison, is refused too; infinity
  // passes.
  if (!(max_dist >= 0))
    throw std::invalid_argument("max_dist must be 0 or more");
  const std::size_t first = static_cast<std::size_t>(range.first_query);
  const std::size_t first_row = static_cast<std::size_t>(range.first_row);
  // Matrices are stored by column, so the start moves down by the first row while the stride stays
  // the full row count: with 1000 rows and first 200, column 1 of the first query is element 1200.
  // A null exclusion pointer stays null rather than being offset.
  return quodrel::KnnProblem{
      x.begin() + first, static_cast<std::size_t>(x.nrow()),
      static_cast<std::size_t>(range.n_query), y.begin() + first_row,
      static_cast<std::size_t>(y.nrow()),
      static_cast<std::size_t>(range.n_rows), first_row,
      static_cast<std::size_t>(x.ncol()), 0, quodrel::TieRule::distinct,
      excluded_row == nullptr ? nullptr : excluded_row + first, max_dist,
      nullptr, nullptr};
}

Rcpp::NumericVector work_vector(const quodrel::TreeWork& work) {
  return Rcpp::NumericVector::create(Rcpp::Named("rows") = work.rows,
                                     Rcpp::Named("nodes") = work.nodes,
                                     Rcpp::Named("offers") = work.offers);
}
