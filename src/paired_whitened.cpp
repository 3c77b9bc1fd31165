// The paired distances in blocks: the data are whitened and laid out
// row-major once (in R), then each block of pair rows is one call that
// reads them where they lie.
#include <stdexcept>

#include "engine.h"
#include "operations.h"

arma::vec paired_whitened(const Rcpp::NumericMatrix& a_rows,
                          const Rcpp::NumericMatrix& b_rows,
                          const Rcpp::NumericMatrix& pairs, double first,
                          double count, int n_threads) {
  quodrel::set_thread_count(n_threads);
  if (a_rows.nrow() != b_rows.nrow())
    throw std::invalid_argument("a_rows and b_rows must have the same columns");
  const std::size_t m = pairs.nrow();
  const quodrel::ItemRange rows =
      quodrel::check_row_range(first, count, m, "pair");
  quodrel::check_pair_rows(pairs.begin(), m, pairs.ncol(), rows,
                           a_rows.ncol(), b_rows.ncol());
  arma::vec result(rows.end - rows.begin, arma::fill::zeros);
  quodrel::paired_distances(a_rows.begin(), b_rows.begin(), a_rows.nrow(),
                            pairs.begin(), m, rows, result.memptr());
  return result;
}
