// A plain nearest-neighbour search to measure maha_dist against: the same
// arithmetic and the same selection rules, written the obvious way.
//
// - The data arrive whitened (whitening is done in R beforehand), as the
//   column-major matrices R keeps, and rows are read in place with a step of
//   the row count.
// - Each distance is the scalar even/odd sum of quodrel::row_sq_distance:
//   columns 0, 2, 4, ... into one sum and 1, 3, 5, ... into the other, every
//   square rounded before it is added, a last odd column into the even sum,
//   then even + odd.
// - The candidate set is a std::map from distance to row, with the rule of
//   maha_dist: the k smallest distinct distances, each with its lowest row.
//   Rows come in increasing order, so a key already present keeps its row;
//   whenever the map holds more than k keys the largest goes.
// - One thread.
//
// With the same whitened data it must give bit-identical results.
#pragma GCC optimize("fp-contract=off")

#include <Rcpp.h>

#include <cstddef>
#include <iterator>
#include <map>

namespace {

inline double row_distance(const double* a, std::size_t a_step,
                           const double* b, std::size_t b_step,
                           std::size_t p) {
#if defined(__clang__)
#pragma clang fp contract(off)
#endif
  double even = 0.0;
  double odd = 0.0;
  std::size_t c = 0;
  for (; c + 1 < p; c += 2) {
    const double d = a[c * a_step] - b[c * b_step];
    even = even + d * d;
    const double e = a[(c + 1) * a_step] - b[(c + 1) * b_step];
    odd = odd + e * e;
  }
  if (c < p) {
    const double d = a[c * a_step] - b[c * b_step];
    even = even + d * d;
  }
  return even + odd;
}

}  // namespace

// xw, yw: whitened query and reference rows (same columns). Returns
// list(positions, distances), nrow(xw) x k, like maha_dist.
// [[Rcpp::export]]
Rcpp::List reference_knn(Rcpp::NumericMatrix xw, Rcpp::NumericMatrix yw,
                         int k) {
  const std::size_t nx = xw.nrow();
  const std::size_t ny = yw.nrow();
  const std::size_t p = xw.ncol();
  if (static_cast<std::size_t>(yw.ncol()) != p)
    Rcpp::stop("xw and yw need the same columns");
  if (k < 0 || static_cast<std::size_t>(k) > ny)
    Rcpp::stop("k must be between 0 and nrow(yw)");
  Rcpp::NumericMatrix positions(nx, k);
  Rcpp::NumericMatrix distances(nx, k);
  const double* x = xw.begin();
  const double* y = yw.begin();
  const std::size_t kk = static_cast<std::size_t>(k);

  for (std::size_t i = 0; i < nx; ++i) {
    std::map<double, int> set;
    for (std::size_t j = 0; j < ny && kk > 0; ++j) {
      const double d = row_distance(x + i, nx, y + j, ny, p);
      if (d != d) continue;  // NaN: the row counts as absent
      set.emplace(d, static_cast<int>(j));  // keeps an existing key's row
      if (set.size() > kk) set.erase(std::prev(set.end()));
    }
    std::size_t r = 0;
    for (const auto& entry : set) {
      positions(i, r) = entry.second + 1;
      distances(i, r) = entry.first;
      ++r;
    }
    if ((i & 63) == 0) Rcpp::checkUserInterrupt();
  }
  return Rcpp::List::create(Rcpp::Named("positions") = positions,
                            Rcpp::Named("distances") = distances);
}
