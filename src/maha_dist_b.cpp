/*
 * Whitens the one matrix and lays it out row by row, then measures the listed pairs, with both
 * entries of a pair indexing the same buffer.
 */
#include "engine.h"
#include "operations.h"

arma::vec maha_dist_b(arma::mat x, arma::mat pairs, arma::mat sigma_inv,
                      int n_threads) {
  quodrel::set_thread_count(n_threads);
  arma::vec result(pairs.n_rows, arma::fill::zeros);
  quodrel::whiten_rows(sigma_inv, quodrel::reference_shift(x), x);
  // Must come before the distances, which read rows by these numbers.
  quodrel::check_pair_rows(pairs, x.n_rows, x.n_rows);
  const arma::mat rows = quodrel::row_major(x);
  quodrel::paired_distances(rows.memptr(), rows.memptr(), rows.n_rows,
                            pairs.memptr(), pairs.n_rows,
                            quodrel::ItemRange{0, pairs.n_rows},
                            result.memptr());
  return result;
}
