// The three distance operations, called by the entry routines in entry.cpp.
// Each takes its matrices by value (it owns and overwrites the copies) and
// reports every failure by throwing on the calling thread.
#ifndef QUODREL_OPERATIONS_H
#define QUODREL_OPERATIONS_H

#include <RcppArmadillo.h>

#include <string>

// For each row of x, the k nearest rows of y: the list of "positions"
// (1-based rows of y, 0 for an empty slot) and "distances".
Rcpp::List maha_dist(arma::mat x, arma::mat y, arma::mat sigma_inv, int k,
                     int n_threads);

// Rows of already whitened matrices that one search covers: query rows
// first_query .. first_query + n_query - 1 of x against reference rows
// first_row .. first_row + n_rows - 1 of y (counted from 0; doubles, as R
// passes them, checked to be whole numbers of rows that exist).
struct WhitenedRange {
  double first_query;
  double n_query;
  double first_row;
  double n_rows;
};

// What a search keeps: ties 0 lists distinct distances, each with its
// lowest row, ties 1 every row in (distance, row) order; `excluded` is
// empty or holds, for each row of the whole x, the row of the whole y
// (counted from 1, 0 or NA for none) that it may not see; rows farther than
// max_dist are absent; `index` is NULL for the exhaustive scan.
struct KnnOptions {
  int ties;
  Rcpp::IntegerVector excluded;
  double max_dist;
  SEXP index;
};

// The search of `range` on whitened rows: the same list as maha_dist, with
// n_query rows, whose positions count rows of the whole y.
Rcpp::List nearest_whitened(const Rcpp::NumericMatrix& x,
                            const Rcpp::NumericMatrix& y,
                            const WhitenedRange& range, int k,
                            const KnnOptions& options, int n_threads);

// Every reference row of `range` within squared distance `radius` of each
// query row of `range` (whitened rows; `excluded` as for the search), as
// the list "query" (rows of the whole x, counted from 1), "row" (rows of
// the whole y, counted from 1), "distance", ordered by query, distance and
// row, and "count", the number of such pairs. When the count is above
// max_results the three columns are empty: nothing is built. `index`:
// R_NilValue for the exhaustive scan, or the tree of the reference rows of
// `range` (reference_index), which gives the same result.
Rcpp::List radius_whitened(const Rcpp::NumericMatrix& x,
                           const Rcpp::NumericMatrix& y,
                           const WhitenedRange& range, double radius,
                           const Rcpp::IntegerVector& excluded,
                           double max_results, SEXP index, int n_threads);

// What the tree search (`index`, all of y) for the rows of x within
// `radius` does: the reference rows it measures, the nodes it enters and
// the rows it finds, in all.
Rcpp::NumericVector radius_tree_work(const Rcpp::NumericMatrix& x,
                                     const Rcpp::NumericMatrix& y,
                                     double radius, SEXP index,
                                     int n_threads);

// What the tree search of the rows of x (options.index, all of y) does:
// the reference rows it measures and the nodes it enters, in all.
Rcpp::NumericVector tree_work(const Rcpp::NumericMatrix& x,
                              const Rcpp::NumericMatrix& y, int k,
                              const KnnOptions& options, int n_threads);

// x less `shift` (one value per column, subtracted from every row) and
// whitened with the Cholesky factor of sigma_inv, exactly as the operations
// whiten their data, as a new R matrix; large matrices are read where they
// lie and whitened on all threads.
SEXP whitened(const Rcpp::NumericMatrix& x, const arma::mat& sigma_inv,
              const arma::rowvec& shift, int n_threads);

// The shift of the rows of every matrix whitened for a search with
// reference rows y (quodrel::reference_shift), one value per column.
Rcpp::NumericVector reference_shift(const Rcpp::NumericMatrix& y,
                                    int n_threads);

// The rows of `parts` (nearest-neighbour lists of the same query rows,
// searched against different reference rows; part s numbers its rows from
// offsets[s] + 1 in the whole reference matrix) merged into one list: the
// k nearest of query rows first .. first + count - 1 (counted from 0) under
// tie rule `ties`, as if all the rows had been searched at once.
Rcpp::List merge_nearest(const Rcpp::List& parts,
                         const Rcpp::NumericVector& offsets, double first,
                         double count, int k, int ties, int n_threads);

// Squared distances of pair rows first .. first + count - 1 (counted from
// 0) of `pairs`, between rows of a_rows (first entry) and b_rows (second
// entry): whitened rows laid out one after another (p × n, as row_major
// lays them out), read where they lie.
arma::vec paired_whitened(const Rcpp::NumericMatrix& a_rows,
                          const Rcpp::NumericMatrix& b_rows,
                          const Rcpp::NumericMatrix& pairs, double first,
                          double count, int n_threads);

// A new n_rows × n_cols matrix of zeros, cleared on all threads.
Rcpp::NumericMatrix zero_matrix(int n_rows, int n_cols, int n_threads);

// Puts the rows of `part` into rows first .. first + nrow(part) - 1
// (counted from 0) of `out`, in place, on all threads: the result of one
// block into the result of a long call, which only the block loop holds.
void put_rows(Rcpp::NumericMatrix& out, const Rcpp::NumericMatrix& part,
              double first, int n_threads);

// The vector loop the exhaustive nearest-neighbour scan takes in this
// process: "avx512", "avx2", "portable" or "scalar".
std::string scan_kernel_path();

// Squared distance of each listed pair of rows of x.
arma::vec maha_dist_b(arma::mat x, arma::mat pairs, arma::mat sigma_inv,
                      int n_threads);

// Squared distance of each listed pair (row of x, row of y).
arma::vec maha_dist_c(arma::mat x, arma::mat y, arma::mat pairs,
                      arma::mat sigma_inv, int n_threads);

#endif
