// The routine table and the .Call entry routines. Each routine converts its
// arguments from the last to the first, one statement each (so that, when
// several are unusable, the error reported is the one nearest the end of the
// argument list), calls its operation and wraps the result. Rcpp's entry
// guard turns every exception into an R error condition.
#include <RcppArmadillo.h>

#include <R_ext/Rdynload.h>

#include "engine.h"
#include "operations.h"

extern "C" SEXP _Quodrel_maha_dist(SEXP xSEXP, SEXP ySEXP, SEXP sigma_invSEXP,
                                   SEXP kSEXP, SEXP n_threadsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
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
  Rcpp::RNGScope rng_scope;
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
  Rcpp::RNGScope rng_scope;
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

static const R_CallMethodDef call_routines[] = {
    {"_Quodrel_maha_dist", (DL_FUNC)&_Quodrel_maha_dist, 5},
    {"_Quodrel_maha_dist_b", (DL_FUNC)&_Quodrel_maha_dist_b, 4},
    {"_Quodrel_maha_dist_c", (DL_FUNC)&_Quodrel_maha_dist_c, 5},
    {NULL, NULL, 0}};

extern "C" void R_init_Quodrel(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  quodrel::watch_for_fork();
}
