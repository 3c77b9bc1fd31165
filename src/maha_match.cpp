// Greedy matching without replacement: the walk of <quodrel/matching.h>
// held for R between the searches that feed it candidates.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "operations.h"

#include <quodrel/matching.h>

namespace {

quodrel::GreedyMatching& walk_of(SEXP walk) {
  Rcpp::XPtr<quodrel::GreedyMatching> ptr(walk);
  if (ptr.get() == nullptr)
    throw std::invalid_argument("the matching has ended or was not started");
  return *ptr;
}

// Row i of the n-row nearest-neighbour result (positions counted from 1,
// 0 for an empty slot, as rows of the searched controls; `controls` maps
// them to rows of all controls, counted from 1) as a candidate list.
std::vector<quodrel::Neighbour> candidate_list(
    const Rcpp::NumericMatrix& positions, const Rcpp::NumericMatrix& distances,
    const Rcpp::IntegerVector& controls, std::size_t i, std::size_t n_controls) {
  const std::size_t n = positions.nrow();
  const std::size_t k = positions.ncol();
  std::vector<quodrel::Neighbour> list;
  for (std::size_t s = 0; s < k; ++s) {
    const double at = positions[s * n + i];
    if (!(at >= 1)) break;
    const std::size_t searched = static_cast<std::size_t>(at) - 1;
    if (searched >= static_cast<std::size_t>(controls.size()))
      throw std::out_of_range("a candidate names no searched control");
    const std::size_t row = static_cast<std::size_t>(controls[searched]) - 1;
    if (controls[searched] < 1 || row >= n_controls)
      throw std::out_of_range("a candidate names no control");
    list.push_back(quodrel::Neighbour{distances[s * n + i],
                                      static_cast<std::uint32_t>(row)});
  }
  return list;
}

Rcpp::List request(const quodrel::GreedyMatching& walk) {
  Rcpp::IntegerVector rows(walk.wanted().begin(), walk.wanted().end());
  rows = rows + 1;
  std::vector<int> free;
  for (std::size_t c = 0; c < walk.n_controls(); ++c)
    if (!walk.taken(c)) free.push_back(static_cast<int>(c) + 1);
  const std::vector<std::size_t>& k = walk.wanted_k();
  return Rcpp::List::create(
      Rcpp::Named("rows") = rows,
      Rcpp::Named("k") = Rcpp::NumericVector(k.begin(), k.end()),
      Rcpp::Named("free") = Rcpp::wrap(free));
}

Rcpp::List match_table(const quodrel::GreedyMatching& walk) {
  const std::vector<quodrel::MatchRecord>& m = walk.matches();
  const R_xlen_t n = static_cast<R_xlen_t>(m.size());
  Rcpp::IntegerVector treated(n), control(n), round(n);
  Rcpp::NumericVector distance(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    treated[i] = static_cast<int>(m[i].treated) + 1;
    control[i] = static_cast<int>(m[i].control) + 1;
    distance[i] = m[i].distance;
    round[i] = static_cast<int>(m[i].round);
  }
  return Rcpp::List::create(Rcpp::Named("treated") = treated,
                            Rcpp::Named("control") = control,
                            Rcpp::Named("distance") = distance,
                            Rcpp::Named("round") = round);
}

}  // namespace

SEXP match_start(int n_treated, int n_controls, int ratio,
                 const Rcpp::IntegerVector& turns, bool closest) {
  if (n_treated < 0 || n_controls < 0 || ratio < 1)
    throw std::invalid_argument("bad sizes of a matching");
  std::vector<std::uint32_t> order;
  if (!closest) {
    if (turns.size() != n_treated)
      throw std::invalid_argument("turns must name every treated row once");
    std::vector<bool> seen(n_treated, false);
    for (int t : turns) {
      if (t < 1 || t > n_treated || seen[t - 1])
        throw std::invalid_argument("turns must name every treated row once");
      seen[t - 1] = true;
      order.push_back(static_cast<std::uint32_t>(t - 1));
    }
  }
  return Rcpp::XPtr<quodrel::GreedyMatching>(new quodrel::GreedyMatching(
      n_treated, n_controls, ratio, std::move(order), closest));
}

Rcpp::List match_step(SEXP walk_ptr, const Rcpp::IntegerVector& rows,
                      const Rcpp::NumericMatrix& positions,
                      const Rcpp::NumericMatrix& distances,
                      const Rcpp::IntegerVector& controls, int k,
                      bool go_on) {
  quodrel::GreedyMatching& walk = walk_of(walk_ptr);
  if (positions.nrow() != rows.size() || distances.nrow() != rows.size() ||
      positions.ncol() != distances.ncol())
    throw std::invalid_argument("one candidate list is needed for each row");
  const std::size_t searched = controls.size();
  for (R_xlen_t i = 0; i < rows.size(); ++i) {
    if (rows[i] < 1 || static_cast<std::size_t>(rows[i]) > walk.n_treated())
      throw std::out_of_range("rows must be rows of the treated");
    const std::vector<quodrel::Neighbour> list = candidate_list(
        positions, distances, controls, i, walk.n_controls());
    // fewer found than asked for, or every searched control listed: no
    // other control is available to the row
    const bool complete = list.size() < static_cast<std::size_t>(k) ||
                          static_cast<std::size_t>(k) >= searched;
    walk.set_candidates(static_cast<std::size_t>(rows[i]) - 1, list.data(),
                        list.size(), complete, k);
  }
  if (!go_on) return Rcpp::List();
  if (walk.run()) return request(walk);
  return match_table(walk);
}
