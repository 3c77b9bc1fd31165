// The nearest free control: a kd-tree of whitened control rows that keeps,
// in each node, how many of its rows are not yet taken, so that the greedy
// walk of matching.h can ask for a row's next control once its candidate
// list has run out, at the cost of a tree search that skips taken rows.
// Plain C++ on raw arrays.
//
// Exactness: every distance is the kernel's (row_sq_distance, the bits of
// every search), and a node is skipped only when its lower bound is above
// the best distance so far. The bound runs the kernel's operations on the
// gaps between the query and the node's box (see box_lower_bound in
// tree.h), so it never exceeds the distance of a row inside; a node whose
// bound equals the best is still entered, for a lower row at that
// distance. Rows with a value that is not finite are kept out of the tree
// and measured for every query; a query with such a value measures all.
#ifndef QUODREL_FREE_TREE_H
#define QUODREL_FREE_TREE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "candidates.h"
#include "kernel.h"

namespace quodrel {

QUODREL_EXACT_BEGIN

// The kernel's sums on the gaps between q and the box [lo, hi].
QUODREL_INLINE double free_box_bound(const double* q, std::size_t q_step,
                                     const double* lo, const double* hi,
                                     std::size_t p) {
  QUODREL_EXACT_SCOPE
  double sums[2] = {0.0, 0.0};
  for (std::size_t c = 0; c < p; ++c) {
    const double v = q[c * q_step];
    const double below = lo[c] - v;
    const double above = v - hi[c];
    double gap = below > above ? below : above;
    gap = gap > 0.0 ? gap : 0.0;
    sums[c % 2] = sums[c % 2] + gap * gap;
  }
  return sums[0] + sums[1];
}

// The trees' own functions take the kernel's distances inlined, so they too
// must not contract them into multiply-adds.
class FreeTree {
 public:
  // Rows `rows` (0-based rows of y, in order) of the column-major n_y x p
  // matrix y, read where it lies.
  FreeTree(const double* y, std::size_t n_y, std::size_t p,
           std::vector<std::uint32_t> rows)
      : y_(y), n_y_(n_y), p_(p) {
    for (std::uint32_t r : rows) (finite(r) ? order_ : outside_).push_back(r);
    if (!order_.empty()) build(0, order_.size(), kNone);
    leaf_of_.assign(n_y, std::size_t(kNone));
    for (std::size_t n = 0; n < nodes_.size(); ++n)
      if (nodes_[n].left == kNone)
        for (std::size_t i = nodes_[n].begin; i < nodes_[n].end; ++i)
          leaf_of_[order_[i]] = n;
  }

  // Control `row` (one of this tree's) is taken.
  void take(std::uint32_t row) {
    for (std::size_t n = leaf_of_[row]; n != kNone; n = nodes_[n].parent)
      --nodes_[n].free;
  }

  // The free row first by (distance, row) within `cap` from query q (p
  // values, `q_step` apart); false when there is none. `taken(row)`.
  template <class Taken>
  bool nearest(const double* q, std::size_t q_step, double cap,
               const Taken& taken, Neighbour& best) const {
    best = Neighbour{cap, kNoRow};
    for (std::uint32_t r : outside_) offer(q, q_step, r, taken, best);
    bool finite_query = true;
    for (std::size_t c = 0; c < p_; ++c)
      finite_query = finite_query && std::isfinite(q[c * q_step]);
    if (!finite_query) {
      for (std::uint32_t r : order_) offer(q, q_step, r, taken, best);
    } else if (!nodes_.empty()) {
      search(q, q_step, 0, taken, best);
    }
    return best.row != kNoRow;
  }

 private:
  static const std::size_t kNone = static_cast<std::size_t>(-1);
  static const std::size_t kLeafRows = 16;

  struct Node {
    std::size_t begin, end, left, right, parent, free;
  };

  bool finite(std::uint32_t r) const {
    for (std::size_t c = 0; c < p_; ++c)
      if (!std::isfinite(y_[c * n_y_ + r])) return false;
    return true;
  }

  std::size_t build(std::size_t b, std::size_t e, std::size_t parent) {
    const std::size_t n = nodes_.size();
    nodes_.push_back(Node{b, e, kNone, kNone, parent, e - b});
    boxes_.resize(boxes_.size() + 2 * p_);
    double* box = boxes_.data() + n * 2 * p_;
    std::size_t widest = 0;
    double width = -1;
    for (std::size_t c = 0; c < p_; ++c) {
      double lo = y_[c * n_y_ + order_[b]], hi = lo;
      for (std::size_t i = b; i < e; ++i) {
        const double v = y_[c * n_y_ + order_[i]];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      box[c] = lo;
      box[p_ + c] = hi;
      if (hi - lo > width) { width = hi - lo; widest = c; }
    }
    if (e - b <= kLeafRows || !(width > 0)) return n;
    const std::size_t mid = b + (e - b) / 2;
    const double* col = y_ + widest * n_y_;
    std::nth_element(order_.begin() + b, order_.begin() + mid,
                     order_.begin() + e,
                     [&](std::uint32_t a, std::uint32_t c) {
                       return col[a] < col[c] || (col[a] == col[c] && a < c);
                     });
    const std::size_t left = build(b, mid, n);
    const std::size_t right = build(mid, e, n);
    nodes_[n].left = left;
    nodes_[n].right = right;
    return n;
  }

  template <class Taken>
  void offer(const double* q, std::size_t q_step, std::uint32_t r,
             const Taken& taken, Neighbour& best) const {
    if (taken(r)) return;
    const double d = row_sq_distance(q, q_step, y_ + r, n_y_, p_);
    if (d < best.key || (d == best.key && r < best.row))
      best = Neighbour{d, r};
  }

  double bound(const double* q, std::size_t q_step, std::size_t n) const {
    const double* box = boxes_.data() + n * 2 * p_;
    return free_box_bound(q, q_step, box, box + p_, p_);
  }

  template <class Taken>
  void search(const double* q, std::size_t q_step, std::size_t n,
              const Taken& taken, Neighbour& best) const {
    const Node& node = nodes_[n];
    if (node.free == 0) return;
    if (node.left == kNone) {
      for (std::size_t i = node.begin; i < node.end; ++i)
        offer(q, q_step, order_[i], taken, best);
      return;
    }
    double near_bound = bound(q, q_step, node.left);
    double far_bound = bound(q, q_step, node.right);
    std::size_t near = node.left, far = node.right;
    if (far_bound < near_bound) {
      std::swap(near, far);
      std::swap(near_bound, far_bound);
    }
    if (near_bound <= best.key) search(q, q_step, near, taken, best);
    if (far_bound <= best.key) search(q, q_step, far, taken, best);
  }

  const double* y_;
  std::size_t n_y_, p_;
  std::vector<std::uint32_t> order_, outside_;
  std::vector<Node> nodes_;
  std::vector<double> boxes_;  // node n: its p lowest, then p highest values
  std::vector<std::size_t> leaf_of_;  // by row of y; kNone outside the tree
};

// The free controls of every stratum, each in its tree: the next control
// of a treated row whose candidates have run out. Strata are codes of 1 or
// more (anything else matches nothing); without codes, one stratum.
class FreeControls {
 public:
  // The trees are built when first needed, of the controls free then.
  FreeControls(const double* x, std::size_t n_x, const double* y,
               std::size_t n_y, std::size_t p, const int* x_codes,
               const int* y_codes, double cap)
      : x_(x), n_x_(n_x), y_(y), n_y_(n_y), p_(p), x_codes_(x_codes),
        y_codes_(y_codes), cap_(cap) {}

  void take(std::uint32_t control) {
    if (!trees_.empty() && tree_of_[control] != kNoTree)
      trees_[tree_of_[control]].take(control);
  }

  template <class Taken>
  bool next(std::size_t row, const Taken& taken, Neighbour& best) {
    if (!built_) build(taken);
    const int code = x_codes_ != nullptr ? x_codes_[row] : 1;
    if (code < 1 || static_cast<std::size_t>(code) > trees_.size()) return false;
    return trees_[code - 1].nearest(x_ + row, n_x_, cap_, taken, best);
  }

 private:
  template <class Taken>
  void build(const Taken& taken) {
    tree_of_.assign(n_y_, std::size_t(kNoTree));
    std::vector<std::vector<std::uint32_t> > rows;
    for (std::size_t r = 0; r < n_y_; ++r) {
      const int code = y_codes_ != nullptr ? y_codes_[r] : 1;
      if (code < 1 || taken(static_cast<std::uint32_t>(r))) continue;
      if (static_cast<std::size_t>(code) > rows.size()) rows.resize(code);
      rows[code - 1].push_back(static_cast<std::uint32_t>(r));
      tree_of_[r] = static_cast<std::size_t>(code - 1);
    }
    for (std::vector<std::uint32_t>& r : rows)
      trees_.emplace_back(y_, n_y_, p_, std::move(r));
    built_ = true;
  }

  static const std::size_t kNoTree = static_cast<std::size_t>(-1);
  const double* x_;
  std::size_t n_x_;
  const double* y_;
  std::size_t n_y_, p_;
  const int* x_codes_;
  const int* y_codes_;
  double cap_;
  bool built_ = false;
  std::vector<std::size_t> tree_of_;
  std::vector<FreeTree> trees_;
};

QUODREL_EXACT_END

}  // namespace quodrel

#endif
