// The three distance operations, called by the entry routines in entry.cpp.
// Each takes its matrices by value (it owns and overwrites the copies) and
// reports every failure by throwing on the calling thread.
#ifndef QUODREL_OPERATIONS_H
#define QUODREL_OPERATIONS_H

#include <RcppArmadillo.h>

// For each row of x, the k nearest rows of y: the list of "positions"
// (1-based rows of y, 0 for an empty slot) and "distances".
Rcpp::List maha_dist(arma::mat x, arma::mat y, arma::mat sigma_inv, int k,
                     int n_threads);

// Squared distance of each listed pair of rows of x.
arma::vec maha_dist_b(arma::mat x, arma::mat pairs, arma::mat sigma_inv,
                      int n_threads);

// Squared distance of each listed pair (row of x, row of y).
arma::vec maha_dist_c(arma::mat x, arma::mat y, arma::mat pairs,
                      arma::mat sigma_inv, int n_threads);

#endif
