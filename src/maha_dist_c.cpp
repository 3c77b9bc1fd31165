/*
 * Whitens two matrices together, checks first entries of the pairs against x and second entries
 * against y, then measures the pairs from row-major copies.
 */
#include "engine.h"
#include "operations.h"

arma::vec maha_dist_c(arma::mat x, arma::mat y, arma::mat pairs,
                      arma::mat sigma_inv, int n_threads) {
  quodrel::set_thread_count(n_threads);
  arma::vec result(pairs.n_rows, arma::fill::zeros);
  // Both take the shift of y, so it cancels in differences between their rows.
  quodrel::whiten_rows(sigma_inv, quodrel::reference_shift(y), x, y);
  quodrel::check_pair_rows(pairs, x.n_rows, y.n_rows);
  const arma::mat x_rows = quodrel::row_major(x);
  const arma::mat y_rows = quodrel::row_major(y);
  quodrel::paired_distances(x_rows.memptr(), y_rows.memptr(), x_rows.n_rows,
                            pairs.memptr(), pairs.n_rows,
                            quodrel::ItemRange{0, pairs.n_rows},
                            result.memptr());
  return result;
}
