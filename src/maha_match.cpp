// Greedy matching without replacement: the walk of <quodrel/matching.h>
// held for R between the searches that feed it candidates.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "operations.h"

#include <quodrel/matching.h>

namespace {

// The walk with the whitened rows its tree of free controls reads in place
// (kept alive here).
struct Matching {
  // Rcpp objects share R's storage and protect it from collection, so pointers into them last as
  // long as this object.
  Rcpp::NumericMatrix x, y;
  Rcpp::IntegerVector x_codes, y_codes;
  // Declared before `walk`, which holds a plain pointer to it: members are destroyed in reverse
  // order, so the walk goes first.
  std::unique_ptr<quodrel::FreeControls> free;
  std::unique_ptr<quodrel::GreedyMatching> walk;
};

quodrel::GreedyMatching& walk_of(SEXP walk) {
  Rcpp::XPtr<Matching> ptr(walk);
  // The address is null in an external pointer restored from a saved session, so it is tested
  // before anything is read through it.
  if (ptr.get() == nullptr || !ptr->walk)
    throw std::invalid_argument("the matching has ended or was not started");
  return *ptr->walk;
}

const int* codes_of(const Rcpp::IntegerVector& codes, R_xlen_t n,
                    const char* what) {
  // An empty vector stands for no codes and becomes null, whatever n is.
  if (codes.size() == 0) return nullptr;
  if (codes.size() != n)
    throw std::invalid_argument(std::string(what) + " must have one code a row");
  return codes.begin();
}

// Row i of the n-row nearest-neighbour result (positions counted from 1,
// 0 for an empty slot, as rows of the searched controls; `controls` maps
// them to rows of all controls, counted from 1) as a candidate list, into
// `list`.
void candidate_list(const Rcpp::NumericMatrix& positions,
                    const Rcpp::NumericMatrix& distances,
                    const Rcpp::IntegerVector& controls, std::size_t i,
                    std::size_t n_controls,
                    std::vector<quodrel::Neighbour>& list) {
  const std::size_t n = positions.nrow();
  const std::size_t k = positions.ncol();
  list.clear();
  for (std::size_t s = 0; s < k; ++s) {
    // Columns are contiguous: with n = 3, slot 2 of row 1 is at 2 * 3 + 1 = 7.
    const double at = positions[s * n + i];
    // The negated test also ends the list at a NaN. Slots after the first empty one are not read.
    if (!(at >= 1)) break;
    const std::size_t searched = static_cast<std::size_t>(at) - 1;
    if (searched >= static_cast<std::size_t>(controls.size()))
      throw std::out_of_range("a candidate names no searched control");
    // With controls {4, 7}, position 2 gives searched = 1 and row = 6, the 0-based row among all
    // controls.
    const std::size_t row = static_cast<std::size_t>(controls[searched]) - 1;
    // Checked before the row is narrowed to 32 bits. An NA code is a negative int, so the first
    // test catches it.
    if (controls[searched] < 1 || row >= n_controls)
      throw std::out_of_range("a candidate names no control");
    list.push_back(quodrel::Neighbour{distances[s * n + i],
                                      static_cast<std::uint32_t>(row)});
  }
}

// Describes the next search the walk needs: the treated rows, how many neighbours each wants, and
// the controls still untaken. Row numbers leave here counted from 1.
Rcpp::List request(const quodrel::GreedyMatching& walk) {
  Rcpp::IntegerVector rows(walk.wanted().begin(), walk.wanted().end());
  rows = rows + 1;
  std::vector<int> free;
  // Ascending, and in the form match_step takes as `controls`, so positions found among just these
  // rows can be mapped back to all controls.
  for (std::size_t c = 0; c < walk.n_controls(); ++c)
    if (!walk.taken(c)) free.push_back(static_cast<int>(c) + 1);
  const std::vector<std::size_t>& k = walk.wanted_k();
  return Rcpp::List::create(
      Rcpp::Named("rows") = rows,
      Rcpp::Named("k") = Rcpp::NumericVector(k.begin(), k.end()),
      Rcpp::Named("free") = Rcpp::wrap(free));
}

// Row numbers are raised by one for R; the round is passed on as the walk recorded it.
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

// Validates the input, builds the walk and, with `free_tree`, its tree of free controls, and
// returns both behind one external pointer for match_step to advance.
SEXP match_start(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y,
                 const Rcpp::IntegerVector& x_codes,
                 const Rcpp::IntegerVector& y_codes, double max_dist,
                 bool free_tree, int ratio, const Rcpp::IntegerVector& turns,
                 bool closest) {
  const int n_treated = x.nrow();
  const int n_controls = y.nrow();
  if (ratio < 1) throw std::invalid_argument("ratio must be 1 or more");
  if (x.ncol() != y.ncol())
    throw std::invalid_argument("x and y must have the same columns");
  std::vector<std::uint32_t> order;
  // With `closest` the order stays empty and `turns` is not looked at.
  if (!closest) {
    if (turns.size() != n_treated)
      throw std::invalid_argument("turns must name every treated row once");
    std::vector<bool> seen(n_treated, false);
    for (int t : turns) {
      // The right length, the range test and no repeats together force a permutation: for three
      // rows {2, 1, 3} becomes {1, 0, 2}, while {2, 2, 3} throws at the second 2. NA is below 1
      // and throws too.
      if (t < 1 || t > n_treated || seen[t - 1])
        throw std::invalid_argument("turns must name every treated row once");
      seen[t - 1] = true;
      order.push_back(static_cast<std::uint32_t>(t - 1));
    }
  }
  // Held by a unique_ptr so that a throw further down releases everything built so far.
  std::unique_ptr<Matching> m(new Matching{x, y, x_codes, y_codes, nullptr,
                                           nullptr});
  m->walk.reset(new quodrel::GreedyMatching(n_treated, n_controls, ratio,
                                            std::move(order), closest));
  if (free_tree) {
    // Taken from the vectors stored in `m`, not from the arguments, so the code pointers live as
    // long as the tree that receives them.
    const int* xc = codes_of(m->x_codes, n_treated, "x_codes");
    const int* yc = codes_of(m->y_codes, n_controls, "y_codes");
    m->free.reset(new quodrel::FreeControls(
        m->x.begin(), n_treated, m->y.begin(), n_controls, x.ncol(), xc, yc,
        max_dist));
    m->walk->use_free_controls(m->free.get());
  }
  // Ownership passes to the external pointer, whose finalizer deletes the Matching when R collects
  // it.
  return Rcpp::XPtr<Matching>(m.release());
}

// Hands one search's candidate lists to the walk and, if told to go on, runs it. The result is a
// request when run() returns true, otherwise the finished table of matches.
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
  // One buffer serves all rows; candidate_list clears it each time.
  std::vector<quodrel::Neighbour> list;
  for (R_xlen_t i = 0; i < rows.size(); ++i) {
    if (rows[i] < 1 || static_cast<std::size_t>(rows[i]) > walk.n_treated())
      throw std::out_of_range("rows must be rows of the treated");
    candidate_list(positions, distances, controls, i, walk.n_controls(), list);
    // fewer found than asked for, or every searched control listed: no
    // other control is available to the row
    const bool complete = list.size() < static_cast<std::size_t>(k) ||
                          static_cast<std::size_t>(k) >= searched;
    // For k = 5, three found is complete, five found among five searched is complete, but five
    // found among forty is not, as a sixth control may exist.
    walk.set_candidates(static_cast<std::size_t>(rows[i]) - 1, list.data(),
                        list.size(), complete, k);
  }
  // Lets the lists for one request arrive over several calls, the walk running only at the last;
  // until then the answer is an empty list.
  if (!go_on) return Rcpp::List();
  if (walk.run()) return request(walk);
  return match_table(walk);
}
