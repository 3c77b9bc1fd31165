#include <cstddef>
#include <stdexcept>
#include <string>

#include "engine.h"
#include "operations.h"
#include "search_setup.h"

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

void nearest_rows(const quodrel::KnnProblem& problem, std::size_t team) {
  if (problem.k == 0) return;  // nothing to find, nothing to allocate
  search_in_parallel(
      problem, team,
      [&](quodrel::ItemRange rows, const quodrel::KnnScratch& scratch) {
#if QUODREL_HAVE_AVX2_DISPATCH
        quodrel::nearest_rows_avx2(problem, rows, scratch);
#endif
      },
      [&](quodrel::ItemRange rows, const quodrel::KnnScratch& scratch,
          bool vectors) {
        quodrel::nearest_rows_portable(problem, rows, scratch, vectors);
      });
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
      R_PosInf, positions.memptr(), distances.memptr()};
  nearest_rows(problem, quodrel::max_team_size());
  return neighbour_list(positions, distances);
}

Rcpp::List nearest_whitened(const Rcpp::NumericMatrix& x,
                            const Rcpp::NumericMatrix& y,
                            const WhitenedRange& range, int k,
                            const KnnOptions& options, int n_threads) {
  quodrel::set_thread_count(n_threads);
  check_neighbour_count(k);
  quodrel::KnnProblem problem =
      whitened_problem(x, y, range, options.excluded, options.max_dist);
  problem.k = static_cast<std::size_t>(k);
  problem.rule = tie_rule(options.ties);
  if (options.index != R_NilValue)
    throw std::invalid_argument("unknown reference index");
  arma::umat positions(problem.n_query, k, arma::fill::zeros);
  arma::mat distances(problem.n_query, k, arma::fill::zeros);
  problem.positions = positions.memptr();
  problem.distances = distances.memptr();
  nearest_rows(problem, quodrel::max_team_size());
  return neighbour_list(positions, distances);
}

arma::mat whitened(arma::mat x, arma::mat sigma_inv, int n_threads) {
  quodrel::set_thread_count(n_threads);
  quodrel::whiten_rows(sigma_inv, x);
  return x;
}
