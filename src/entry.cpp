// The routine table and the .Call entry routines. Each routine converts its
// arguments from the last to the first, one statement each (so that, when
// several are unusable, the error reported is the one nearest the end of the
// argument list), calls its operation and wraps the result. Rcpp's entry
// guard turns every exception into an R error condition.
#include <RcppArmadillo.h>

#include <R_ext/Rdynload.h>

#include <stdexcept>
#include <string>

#include "engine.h"
#include "operations.h"
#include "reference_index.h"

extern "C" SEXP _Quodrel_maha_dist(SEXP xSEXP, SEXP ySEXP, SEXP sigma_invSEXP,
                                   SEXP kSEXP, SEXP n_threadsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const int n_threads = Rcpp::as<int>(n_threadsSEXP);
  const int k = Rcpp::as<int>(kSEXP);
  arma::mat sigma_inv = Rcpp::as<arma::mat>(sigma_invSEXP);
  arma::mat y = Rcpp::as<arma::mat>(ySEXP);
  arma::mat x = Rcpp::as<arma::mat>(xSEXP);
  result = maha_dist(std::move(x), std::move(y), std::move(sigma_inv), k,
                     n_threads);
  return result;
  END_RCPP
}

extern "C" SEXP _Quodrel_maha_dist_b(SEXP xSEXP, SEXP pairsSEXP,
                                     SEXP sigma_invSEXP, SEXP n_threadsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const int n_threads = Rcpp::as<int>(n_threadsSEXP);
  arma::mat sigma_inv = Rcpp::as<arma::mat>(sigma_invSEXP);
  arma::mat pairs = Rcpp::as<arma::mat>(pairsSEXP);
  arma::mat x = Rcpp::as<arma::mat>(xSEXP);
  result = Rcpp::wrap(maha_dist_b(std::move(x), std::move(pairs),
                                  std::move(sigma_inv), n_threads));
  return result;
  END_RCPP
}

extern "C" SEXP _Quodrel_maha_dist_c(SEXP xSEXP, SEXP ySEXP, SEXP pairsSEXP,
                                     SEXP sigma_invSEXP, SEXP n_threadsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const int n_threads = Rcpp::as<int>(n_threadsSEXP);
  arma::mat sigma_inv = Rcpp::as<arma::mat>(sigma_invSEXP);
  arma::mat pairs = Rcpp::as<arma::mat>(pairsSEXP);
  arma::mat y = Rcpp::as<arma::mat>(ySEXP);
  arma::mat x = Rcpp::as<arma::mat>(xSEXP);
  result = Rcpp::wrap(maha_dist_c(std::move(x), std::move(y), std::move(pairs),
                                  std::move(sigma_inv), n_threads));
  return result;
  END_RCPP
}

// Internal routines of the R functions, which whiten once and then search
// in blocks.
extern "C" SEXP _Quodrel_whitened(SEXP xSEXP, SEXP sigma_invSEXP,
                                  SEXP shiftSEXP, SEXP n_threadsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const int n_threads = Rcpp::as<int>(n_threadsSEXP);
  const arma::rowvec shift = Rcpp::as<arma::rowvec>(shiftSEXP);
  const arma::mat sigma_inv = Rcpp::as<arma::mat>(sigma_invSEXP);
  const Rcpp::NumericMatrix x(xSEXP);
  result = whitened(x, sigma_inv, shift, n_threads);
  return result;
  END_RCPP
}

// The shift that every matrix of a search with reference rows y is
// whitened with.
extern "C" SEXP _Quodrel_reference_shift(SEXP ySEXP, SEXP n_threadsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const int n_threads = Rcpp::as<int>(n_threadsSEXP);
  const Rcpp::NumericMatrix y(ySEXP);
  result = reference_shift(y, n_threads);
  return result;
  END_RCPP
}

// A range of rows of a routine that works in blocks: the first row (counted
// from 0) and the number of rows.
static void check_range_length(const Rcpp::NumericVector& range,
                               R_xlen_t length) {
  if (range.size() != length)
    throw std::invalid_argument("range must hold " + std::to_string(length) +
                                " numbers");
}


// c(first query row, query rows, first reference row, reference rows), the
// firsts counted from 0.
static WhitenedRange whitened_range(SEXP rangeSEXP) {
  const Rcpp::NumericVector range(rangeSEXP);
  check_range_length(range, 4);
  return WhitenedRange{range[0], range[1], range[2], range[3]};
}

// The routines that run one block of a long call take a pending interrupt
// first: R's main thread runs them between blocks, so Ctrl-C ends the call
// within one block. The whitened matrices are read where they lie: no copy
// of y per block.
extern "C" SEXP _Quodrel_nearest_whitened(SEXP xSEXP, SEXP ySEXP,
                                          SEXP rangeSEXP, SEXP kSEXP,
                                          SEXP tiesSEXP, SEXP excludedSEXP,
                                          SEXP max_distSEXP, SEXP indexSEXP,
                                          SEXP n_threadsSEXP) {
  BEGIN_RCPP
  Rcpp::checkUserInterrupt();
  Rcpp::RObject result;
  const int n_threads = Rcpp::as<int>(n_threadsSEXP);
  const double max_dist = Rcpp::as<double>(max_distSEXP);
  const Rcpp::IntegerVector excluded(excludedSEXP);
  const KnnOptions options{Rcpp::as<int>(tiesSEXP), excluded, max_dist,
                           indexSEXP};
  const int k = Rcpp::as<int>(kSEXP);
  const WhitenedRange rows = whitened_range(rangeSEXP);
  const Rcpp::NumericMatrix y(ySEXP);
  const Rcpp::NumericMatrix x(xSEXP);
  result = nearest_whitened(x, y, rows, k, options, n_threads);
  return result;
  END_RCPP
}

extern "C" SEXP _Quodrel_radius_whitened(SEXP xSEXP, SEXP ySEXP,
                                         SEXP rangeSEXP, SEXP radiusSEXP,
                                         SEXP excludedSEXP,
                                         SEXP max_resultsSEXP,
                                         SEXP indexSEXP,
                                         SEXP n_threadsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const int n_threads = Rcpp::as<int>(n_threadsSEXP);
  const double max_results = Rcpp::as<double>(max_resultsSEXP);
  const Rcpp::IntegerVector excluded(excludedSEXP);
  const double radius = Rcpp::as<double>(radiusSEXP);
  const WhitenedRange rows = whitened_range(rangeSEXP);
  const Rcpp::NumericMatrix y(ySEXP);
  const Rcpp::NumericMatrix x(xSEXP);
  result = radius_whitened(x, y, rows, radius, excluded, max_results,
                           indexSEXP, n_threads);
  return result;
  END_RCPP
}

extern "C" SEXP _Quodrel_merge_nearest(SEXP partsSEXP, SEXP offsetsSEXP,
                                       SEXP rangeSEXP, SEXP kSEXP,
                                       SEXP tiesSEXP, SEXP n_threadsSEXP) {
  BEGIN_RCPP
  Rcpp::checkUserInterrupt();
  Rcpp::RObject result;
  const int n_threads = Rcpp::as<int>(n_threadsSEXP);
  const int ties = Rcpp::as<int>(tiesSEXP);
  const int k = Rcpp::as<int>(kSEXP);
  const Rcpp::NumericVector range(rangeSEXP);
  check_range_length(range, 2);
  const Rcpp::NumericVector offsets(offsetsSEXP);
  const Rcpp::List parts(partsSEXP);
  result = merge_nearest(parts, offsets, range[0], range[1], k, ties,
                         n_threads);
  return result;
  END_RCPP
}

extern "C" SEXP _Quodrel_paired_whitened(SEXP a_rowsSEXP, SEXP b_rowsSEXP,
                                         SEXP pairsSEXP, SEXP rangeSEXP,
                                         SEXP n_threadsSEXP) {
  BEGIN_RCPP
  Rcpp::checkUserInterrupt();
  Rcpp::RObject result;
  const int n_threads = Rcpp::as<int>(n_threadsSEXP);
  const Rcpp::NumericVector range(rangeSEXP);
  check_range_length(range, 2);
  const Rcpp::NumericMatrix pairs(pairsSEXP);
  const Rcpp::NumericMatrix b_rows(b_rowsSEXP);
  const Rcpp::NumericMatrix a_rows(a_rowsSEXP);
  result = Rcpp::wrap(paired_whitened(a_rows, b_rows, pairs, range[0],
                                      range[1], n_threads));
  return result;
  END_RCPP
}

// The search tree of reference rows first .. first + count - 1 of whitened
// y, as plain R data that travels to workers with the rows.
extern "C" SEXP _Quodrel_reference_index(SEXP ySEXP, SEXP rangeSEXP,
                                         SEXP n_threadsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const int n_threads = Rcpp::as<int>(n_threadsSEXP);
  const Rcpp::NumericVector range(rangeSEXP);
  check_range_length(range, 2);
  const Rcpp::NumericMatrix y(ySEXP);
  result = reference_index(y, range[0], range[1], n_threads);
  return result;
  END_RCPP
}

// What a tree search of whitened x does, for the choice of method.
extern "C" SEXP _Quodrel_tree_work(SEXP xSEXP, SEXP ySEXP, SEXP kSEXP,
                                   SEXP tiesSEXP, SEXP max_distSEXP,
                                   SEXP indexSEXP, SEXP n_threadsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const int n_threads = Rcpp::as<int>(n_threadsSEXP);
  const double max_dist = Rcpp::as<double>(max_distSEXP);
  const KnnOptions options{Rcpp::as<int>(tiesSEXP), Rcpp::IntegerVector(0),
                           max_dist, indexSEXP};
  const int k = Rcpp::as<int>(kSEXP);
  const Rcpp::NumericMatrix y(ySEXP);
  const Rcpp::NumericMatrix x(xSEXP);
  result = tree_work(x, y, k, options, n_threads);
  return result;
  END_RCPP
}

// What a tree search of whitened x within a radius does, for the choice
// of method.
extern "C" SEXP _Quodrel_radius_tree_work(SEXP xSEXP, SEXP ySEXP,
                                          SEXP radiusSEXP, SEXP indexSEXP,
                                          SEXP n_threadsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const int n_threads = Rcpp::as<int>(n_threadsSEXP);
  const double radius = Rcpp::as<double>(radiusSEXP);
  const Rcpp::NumericMatrix y(ySEXP);
  const Rcpp::NumericMatrix x(xSEXP);
  result = radius_tree_work(x, y, radius, indexSEXP, n_threads);
  return result;
  END_RCPP
}

extern "C" SEXP _Quodrel_zero_matrix(SEXP n_rowsSEXP, SEXP n_colsSEXP,
                                     SEXP n_threadsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const int n_threads = Rcpp::as<int>(n_threadsSEXP);
  const int n_cols = Rcpp::as<int>(n_colsSEXP);
  const int n_rows = Rcpp::as<int>(n_rowsSEXP);
  result = zero_matrix(n_rows, n_cols, n_threads);
  return result;
  END_RCPP
}

// `out` is written in place, so it must be a double matrix already: a
// conversion would write to a copy.
extern "C" SEXP _Quodrel_put_rows(SEXP outSEXP, SEXP partSEXP,
                                  SEXP firstSEXP, SEXP n_threadsSEXP) {
  BEGIN_RCPP
  const int n_threads = Rcpp::as<int>(n_threadsSEXP);
  const double first = Rcpp::as<double>(firstSEXP);
  const Rcpp::NumericMatrix part(partSEXP);
  if (TYPEOF(outSEXP) != REALSXP || !Rf_isMatrix(outSEXP))
    throw std::invalid_argument("out must be a double matrix");
  Rcpp::NumericMatrix out(outSEXP);
  put_rows(out, part, first, n_threads);
  return R_NilValue;
  END_RCPP
}

// The vector loop of the exhaustive scan, for the sizes of blocks and the
// choice of method.
extern "C" SEXP _Quodrel_scan_kernel() {
  BEGIN_RCPP
  Rcpp::RObject result;
  result = Rcpp::wrap(scan_kernel_path());
  return result;
  END_RCPP
}

static const R_CallMethodDef call_routines[] = {
    {"_Quodrel_maha_dist", (DL_FUNC)&_Quodrel_maha_dist, 5},
    {"_Quodrel_maha_dist_b", (DL_FUNC)&_Quodrel_maha_dist_b, 4},
    {"_Quodrel_maha_dist_c", (DL_FUNC)&_Quodrel_maha_dist_c, 5},
    {"_Quodrel_whitened", (DL_FUNC)&_Quodrel_whitened, 4},
    {"_Quodrel_reference_shift", (DL_FUNC)&_Quodrel_reference_shift, 2},
    {"_Quodrel_nearest_whitened", (DL_FUNC)&_Quodrel_nearest_whitened, 9},
    {"_Quodrel_radius_whitened", (DL_FUNC)&_Quodrel_radius_whitened, 8},
    {"_Quodrel_radius_tree_work", (DL_FUNC)&_Quodrel_radius_tree_work, 5},
    {"_Quodrel_merge_nearest", (DL_FUNC)&_Quodrel_merge_nearest, 6},
    {"_Quodrel_paired_whitened", (DL_FUNC)&_Quodrel_paired_whitened, 5},
    {"_Quodrel_reference_index", (DL_FUNC)&_Quodrel_reference_index, 3},
    {"_Quodrel_tree_work", (DL_FUNC)&_Quodrel_tree_work, 7},
    {"_Quodrel_zero_matrix", (DL_FUNC)&_Quodrel_zero_matrix, 3},
    {"_Quodrel_put_rows", (DL_FUNC)&_Quodrel_put_rows, 4},
    {"_Quodrel_scan_kernel", (DL_FUNC)&_Quodrel_scan_kernel, 0},
    {NULL, NULL, 0}};

extern "C" void R_init_Quodrel(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  quodrel::watch_for_fork();
}
