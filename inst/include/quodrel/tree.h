// The reference index of the nearest-neighbour search at low dimension: a
// kd-tree over the whitened reference rows. Plain C++ on raw arrays, like
// kernel.h; it knows nothing of R, and the index it describes is plain
// data (arrays of doubles and 32-bit integers) that can be kept, copied
// and sent elsewhere, and is read in place.
//
// Exactness. The tree changes which reference rows are measured, never how:
// every candidate's distance comes from the same kernel as in the exhaustive
// scan (the same subtractions, rounded squares and even and odd sums, on
// identical copies of the values), and candidates are offered to the same
// sets (candidates.h), whose outcome depends only on the set of (distance,
// row) pairs offered, not on their order. A node is skipped only when no
// row in it can change the set: when the node's lower bound exceeds
// any_order_limit. The bound can only under-estimate the kernel's distance
// of any row in the node's box (see box_lower_bound), so skipping never
// drops a row that the exhaustive scan would keep, and the result is the
// exhaustive result, bit for bit.
//
// Layout. The n_tree reference rows with finite values are stored again,
// in tree order, in `values`: n_pad rows (n_pad the next multiple of four;
// the rows past n_tree repeat the last one and are never offered) in
// quads of four consecutive rows, each quad's p columns of four values
// together (tree_value_at), with `rows` giving each one's 1-based row of
// the whole reference matrix. A leaf's rows are thus one stretch of
// memory; column-major they would be p stretches on as many memory pages,
// and beyond the caches a search at p = 8 to 10 takes a quarter longer.
// Nodes are numbered in pre-order: the left child of an inner node i is
// node i + 1, and `nodes` holds, per node, the first and
// one-past-the-last position of its rows and its right child (0 for a
// leaf). `boxes` holds, per node, the lowest then the highest value of each
// column over its rows, each list padded with zeros to box_width(p)
// values. Rows with an infinite value (and no NaN) are kept
// out of the tree and listed in `outside`; rows with a NaN have no distance
// to any query row and are left out altogether. The tree is built by
// tree_build.h and searched by tree_walk.h (one query row) and
// tree_groups.h (eight at once).
#ifndef QUODREL_TREE_H
#define QUODREL_TREE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "exact_fp.h"
#include "kernel.h"
#include "scan.h"

namespace quodrel {

// Deeper trees are refused: the search keeps its pending nodes in an array
// of this size. A balanced tree of 2^32 rows is about 30 deep.
const std::size_t kTreeMaxDepth = 64;

// Entries per node in TreeIndex::nodes.
const std::size_t kNodeFields = 3;

// Values per side of a box: p rounded up to a multiple of four, so that a
// bound takes four columns at a time.
inline std::size_t box_width(std::size_t p) { return (p + 3) / 4 * 4; }

// Where value (i, c) of the rows in tree order lies in TreeIndex::values:
// column c of row i, in the quad of rows i - i % 4 .. i - i % 4 + 3.
inline std::size_t tree_value_at(std::size_t i, std::size_t c,
                                 std::size_t p) {
  return (i - i % 4) * p + c * 4 + i % 4;
}

struct TreeIndex {
  std::size_t p;
  std::size_t first_row;  // the rows indexed: first_row .. first_row +
  std::size_t n_rows;     // n_rows - 1 of the reference matrix (0-based)
  std::size_t n_tree;
  std::size_t n_pad;
  const double* values;       // n_pad × p, in quads (tree_value_at)
  const std::int32_t* rows;   // n_tree
  std::size_t n_nodes;
  const std::int32_t* nodes;  // kNodeFields × n_nodes
  const double* boxes;        // 2 box_width(p) × n_nodes
  std::size_t n_outside;
  const std::int32_t* outside;

  std::size_t begin(std::size_t node) const {
    return static_cast<std::size_t>(nodes[node * kNodeFields]);
  }
  std::size_t end(std::size_t node) const {
    return static_cast<std::size_t>(nodes[node * kNodeFields + 1]);
  }
  std::size_t right(std::size_t node) const {
    return static_cast<std::size_t>(nodes[node * kNodeFields + 2]);
  }
  const double* box(std::size_t node) const {
    return boxes + node * 2 * box_width(p);
  }
};

// Whether the n row numbers (counted from 1) all lie among rows first + 1
// .. first + count: one unsigned comparison a row and no branch, which a
// search of a block of query rows can afford every time.
inline bool rows_within(const std::int32_t* rows, std::size_t n,
                        std::size_t first, std::size_t count) {
  const std::int64_t lowest = static_cast<std::int64_t>(first) + 1;
  bool outside = false;
  for (std::size_t i = 0; i < n; ++i)
    outside |= static_cast<std::uint64_t>(rows[i] - lowest) >= count;
  return !outside;
}

// The first problem found in the boxes of an index, or null: each side of
// every box a number, the lowest no higher than the highest, the padding
// zero. A box that breaks this could not bound its rows, and the search
// would skip rows the exhaustive scan keeps.
inline const char* tree_bounds_problem(const TreeIndex& t) {
  const std::size_t w = box_width(t.p);
  for (std::size_t node = 0; node < t.n_nodes; ++node) {
    const double* lo = t.box(node);
    const double* hi = lo + w;
    // a node's columns without a branch each (a NaN bound compares false)
    bool out_of_order = false;
    for (std::size_t c = 0; c < t.p; ++c) out_of_order |= !(lo[c] <= hi[c]);
    bool padded = true;
    for (std::size_t c = t.p; c < w; ++c) padded &= lo[c] == 0 && hi[c] == 0;
    if (out_of_order)
      return "the reference index has a box whose bounds are missing or out of order";
    if (!padded)
      return "the reference index has a box whose padding is not zero";
  }
  return nullptr;
}

// The first problem found in an index, or null when the search can read it
// safely: every node reached once, in pre-order; the children of a node
// splitting its rows; leaves starting at a multiple of four rows, so that
// their last vector of four stays within `values`; every row number one of
// the rows indexed. It does not check that the values are those of the
// reference matrix: an index must come from the rows it is used with.
// Its boxes must pass tree_bounds_problem.
inline const char* tree_index_problem(const TreeIndex& t) {
  if (t.n_pad % 4 != 0 || t.n_pad < t.n_tree || t.n_pad - t.n_tree >= 4)
    return "the reference index's values do not match its rows";
  if ((t.n_tree == 0) != (t.n_nodes == 0))
    return "the reference index's nodes do not match its rows";
  if (!rows_within(t.rows, t.n_tree, t.first_row, t.n_rows) ||
      !rows_within(t.outside, t.n_outside, t.first_row, t.n_rows))
    return "the reference index names rows it does not cover";
  if (t.n_nodes == 0) return nullptr;
  const char* bounds = tree_bounds_problem(t);
  if (bounds != nullptr) return bounds;
  for (std::size_t i = 0; i < t.n_nodes * kNodeFields; ++i)
    if (t.nodes[i] < 0) return "the reference index has a malformed node";
  if (t.begin(0) != 0 || t.end(0) != t.n_tree)
    return "the reference index's root does not hold all its rows";
  // Walk the tree as the search does; pre-order numbering means that the
  // walk meets the nodes as 0, 1, 2, ...
  std::size_t pending[kTreeMaxDepth];
  std::size_t top = 0;
  std::size_t expected = 0;
  pending[top++] = 0;
  while (top > 0) {
    const std::size_t node = pending[--top];
    if (node != expected++) return "the reference index has a malformed node";
    const std::size_t b = t.begin(node);
    const std::size_t e = t.end(node);
    if (!(b < e && e <= t.n_tree))
      return "the reference index has a malformed node";
    const std::size_t r = t.right(node);
    if (r == 0) {
      if (b % 4 != 0) return "the reference index has a malformed node";
      continue;
    }
    const std::size_t l = node + 1;
    if (!(l < r && r < t.n_nodes) || t.begin(l) != b || t.end(r) != e ||
        t.end(l) != t.begin(r))
      return "the reference index has a malformed node";
    if (top + 2 > kTreeMaxDepth) return "the reference index is too deep";
    pending[top++] = r;
    pending[top++] = l;
  }
  if (expected != t.n_nodes) return "the reference index has a malformed node";
  return nullptr;
}

QUODREL_EXACT_BEGIN

#if QUODREL_HAVE_VECTORS
typedef double v2d __attribute__((vector_size(16)));
#endif

// A lower bound of the kernel's distance from query q to every row whose
// values lie in a box. q holds the p query values padded with zeros to
// box_width(p); the box its lowest, then its highest values, padded alike.
//
// The bound runs the kernel's own sequence of operations on the gaps
// between q and the box (0 in a column where q lies within the box, as in
// the padding): for a row value v in [lo, hi] and q < lo, the real v - q is
// at least lo - q, and rounding to nearest is monotonic, so the computed
// difference is at least the computed gap; the same holds for the square
// and, term by term, for the even and odd sums and their total, which add
// numbers of one sign in the same order (adding the padding's zeros changes
// nothing). So the bound never exceeds the distance the kernel computes for
// any row in the box. The gaps come without branches: whether a query value
// lies below, inside or above a box is anybody's guess.
QUODREL_INLINE double box_lower_bound(const double* q, const double* box,
                                      std::size_t p) {
  QUODREL_EXACT_SCOPE
  const std::size_t width = box_width(p);
  const double* lo = box;
  const double* hi = box + width;
#if QUODREL_HAVE_VECTORS
  // lane 0 the even sum, lane 1 the odd one
  v2d sums = v2d{0.0, 0.0};
  for (std::size_t c = 0; c < width; c += 4) {
    v4d qc, l, h;
    load4(qc, q + c);
    load4(l, lo + c);
    load4(h, hi + c);
    const v4d below = l - qc;
    const v4d above = qc - h;
    v4d gap = below > above ? below : above;
    gap = gap > v4d{} ? gap : v4d{};
    const v4d square = gap * gap;
    sums = sums + v2d{square[0], square[1]};
    sums = sums + v2d{square[2], square[3]};
  }
  return sums[0] + sums[1];
#else
  double sums[2] = {0.0, 0.0};
  for (std::size_t c = 0; c < width; ++c) {
    const double below = lo[c] - q[c];
    const double above = q[c] - hi[c];
    double gap = below > above ? below : above;
    gap = gap > 0.0 ? gap : 0.0;
    sums[c % 2] = sums[c % 2] + gap * gap;
  }
  return sums[0] + sums[1];
#endif
}

// What one search did: reference rows measured, nodes entered and rows
// offered to the candidate set. The choice between the tree and the
// exhaustive scan is made from these.
struct TreeWork {
  double rows;
  double nodes;
  double offers;

  void add(const TreeWork& other) {
    rows += other.rows;
    nodes += other.nodes;
    offers += other.offers;
  }
};

QUODREL_EXACT_END

}  // namespace quodrel

#endif
