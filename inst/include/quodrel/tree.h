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
// to any query row and are left out altogether.
#ifndef QUODREL_TREE_H
#define QUODREL_TREE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "candidates.h"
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
// .. first + count: one pass for the least and the greatest, which a
// search of a block of query rows can afford every time.
inline bool rows_within(const std::int32_t* rows, std::size_t n,
                        std::size_t first, std::size_t count) {
  if (n == 0) return true;
  std::int32_t least = rows[0];
  std::int32_t greatest = rows[0];
  for (std::size_t i = 1; i < n; ++i) {
    least = std::min(least, rows[i]);
    greatest = std::max(greatest, rows[i]);
  }
  return least >= 1 && static_cast<std::size_t>(least) > first &&
         static_cast<std::size_t>(greatest) <= first + count;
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
    for (std::size_t c = 0; c < t.p; ++c)
      if (!(lo[c] <= hi[c]))
        return "the reference index has a box whose bounds are missing or out of order";
    for (std::size_t c = t.p; c < w; ++c)
      if (lo[c] != 0 || hi[c] != 0)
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

// Offers the rows of leaf [b, e) to set s and returns how many. `vectors`:
// four rows at a time, only the rows at or below the set's limit;
// otherwise one by one.
template <class Lanes, class Set>
QUODREL_INLINE std::size_t scan_leaf(const TreeIndex& t, const double* q,
                                     std::size_t b, std::size_t e, Set& s,
                                     bool vectors) {
  QUODREL_EXACT_SCOPE
#if QUODREL_HAVE_VECTORS
  if (vectors) {
    // whole quads: a leaf starts at a multiple of four and the values are
    // padded to one (the lanes past e are masked out)
    const RowBlock block{t.values, 4, 0, t.n_pad, t.p, t.values, t.p, 4};
    const std::size_t row_step = t.p * kQueryCopies;
    std::size_t offered = 0;
    v4d limit;
    splat(limit, any_order_limit(s));
    for (std::size_t i = b; i < e; i += 4) {
      v4d dist;
      pass_distances<1>(q, row_step, block, i, &dist);
      unsigned hits = static_cast<unsigned>(Lanes::at_most(dist, limit));
      if (e - i < 4) hits &= (1u << (e - i)) - 1;
      if (hits == 0) continue;
      double lanes[4];
      std::memcpy(lanes, &dist, sizeof lanes);
      offered += static_cast<std::size_t>(__builtin_popcount(hits));
      do {
        const int l = __builtin_ctz(hits);
        offer(s, lanes[l], static_cast<std::uint32_t>(t.rows[i + l] - 1));
        hits &= hits - 1;
      } while (hits != 0);
      splat(limit, any_order_limit(s));
    }
    return offered;
  }
#endif
  for (std::size_t i = b; i < e; ++i)
    offer(s, row_sq_distance(q, kQueryCopies,
                             t.values + tree_value_at(i, 0, t.p), 4, t.p),
          static_cast<std::uint32_t>(t.rows[i] - 1));
  return e - b;
}

// Offers to s every row of the tree that may change it: depth first, the
// nearer child first, skipping every node whose lower bound is above the
// set's limit at the time it is reached.
template <class Lanes, class Set>
QUODREL_INLINE void visit_tree(const TreeIndex& t, const double* q,
                               const double* qv, Set& s, bool vectors,
                               TreeWork& work) {
  QUODREL_EXACT_SCOPE
  if (t.n_nodes == 0) return;
  struct Pending {
    std::size_t node;
    double bound;
  };
  Pending pending[kTreeMaxDepth];
  std::size_t top = 0;
  std::size_t node = 0;
  double bound = box_lower_bound(qv, t.box(0), t.p);
  for (;;) {
    if (bound <= any_order_limit(s)) {
      bool reached = true;
      for (std::size_t r = t.right(node); r != 0; r = t.right(node)) {
        work.nodes += 1;
        std::size_t near = node + 1;
        std::size_t far = r;
        double near_bound = box_lower_bound(qv, t.box(near), t.p);
        double far_bound = box_lower_bound(qv, t.box(far), t.p);
        if (far_bound < near_bound) {
          std::swap(near, far);
          std::swap(near_bound, far_bound);
        }
        const double limit = any_order_limit(s);
        if (far_bound <= limit) pending[top++] = Pending{far, far_bound};
        if (near_bound > limit) {
          reached = false;
          break;
        }
        node = near;
      }
      if (reached) {
        work.nodes += 1;
        work.rows += static_cast<double>(t.end(node) - t.begin(node));
        work.offers += static_cast<double>(
            scan_leaf<Lanes>(t, q, t.begin(node), t.end(node), s, vectors));
      }
    }
    if (top == 0) return;
    --top;
    node = pending[top].node;
    bound = pending[top].bound;
  }
}

// The step of first_leaf from inner node `node` (right child `right`).
QUODREL_INLINE std::size_t next_on_first_path(const TreeIndex& t,
                                              const double* qv,
                                              std::size_t node,
                                              std::size_t right) {
  QUODREL_EXACT_SCOPE
  const double left_bound = box_lower_bound(qv, t.box(node + 1), t.p);
  const double right_bound = box_lower_bound(qv, t.box(right), t.p);
  return right_bound < left_bound ? right : node + 1;
}

// The leaf that the search of query qv (padded as box_lower_bound takes
// it) enters first, in a tree with nodes: at each node the child with the
// lower bound, the left one on a tie.
QUODREL_INLINE std::size_t first_leaf(const TreeIndex& t, const double* qv) {
  QUODREL_EXACT_SCOPE
  std::size_t node = 0;
  for (std::size_t r = t.right(node); r != 0; r = t.right(node))
    node = next_on_first_path(t, qv, node, r);
  return node;
}

// Whether any of the p query values (kQueryCopies apart) is NaN, and
// whether any is infinite.
struct QueryValues {
  bool nan;
  bool infinite;
};

inline QueryValues classify_query(const double* q, std::size_t p) {
  QueryValues v{false, false};
  for (std::size_t c = 0; c < p; ++c) {
    const double value = q[c * kQueryCopies];
    if (std::isnan(value)) v.nan = true;
    else if (std::isinf(value)) v.infinite = true;
  }
  return v;
}

// The neighbours of one query row q (its values replicated; qv the same
// values padded for box_lower_bound) among reference
// rows first .. first + count - 1 of y (column-major, `stride` apart): a NaN
// value gives every distance NaN, so nothing is offered; an infinite value
// gives infinite or NaN distances, which no box bound orders, so every row
// of y is measured; otherwise the tree and the rows kept out of it.
template <class Lanes, class Set>
QUODREL_INLINE void tree_query(const TreeIndex& t, const double* q,
                               const double* qv, const double* y,
                               std::size_t stride, Set& s, bool vectors,
                               TreeWork& work) {
  QUODREL_EXACT_SCOPE
  const QueryValues kind = classify_query(q, t.p);
  if (kind.nan) return;
  if (kind.infinite) {
    const RowBlock all = rows_in_place(y, stride, t.first_row, t.n_rows, t.p);
    scan_rows_scalar(q, kQueryCopies, all, 0, s);
    work.rows += static_cast<double>(t.n_rows);
    work.offers += static_cast<double>(t.n_rows);
    return;
  }
  for (std::size_t i = 0; i < t.n_outside; ++i) {
    const std::size_t row = static_cast<std::size_t>(t.outside[i] - 1);
    offer(s, row_sq_distance(q, kQueryCopies, y + (row - t.first_row), stride,
                             t.p),
          static_cast<std::uint32_t>(row));
  }
  work.rows += static_cast<double>(t.n_outside);
  work.offers += static_cast<double>(t.n_outside);
  visit_tree<Lanes>(t, q, qv, s, vectors, work);
}

QUODREL_EXACT_END

// ---------------------------------------------------------------------------
// Building the tree.
//
// The rows are copied into a work area, one record of p values per row,
// and partitioned in place: a node's rows are split at their median along
// the column in which a sample of them spreads most. The left part always
// holds a multiple of four rows, so every node starts at a multiple of
// four. The shape of the tree therefore depends only on the number of rows,
// so each subtree's node numbers are known before it is built, and
// subtrees can be built in parallel with the same outcome.

// The rows of a leaf: at most this many.
inline std::size_t tree_leaf_rows(std::size_t p) {
  return p <= 4 ? 24 : 48;
}

inline std::size_t tree_left_rows(std::size_t n) { return 4 * ((n + 7) / 8); }

// Nodes of the tree over n rows (n > 0).
inline std::size_t tree_nodes(std::size_t n, std::size_t leaf) {
  if (n <= leaf) return 1;
  const std::size_t left = tree_left_rows(n);
  return 1 + tree_nodes(left, leaf) + tree_nodes(n - left, leaf);
}

// The work area of a build: n records of p values (row-major) with their
// 0-based rows of the reference matrix, and room for the fallback sort of
// select_records.
struct TreeBuild {
  std::size_t p;
  std::size_t leaf;
  double* records;
  std::uint32_t* rows;
  std::uint32_t* order;   // n scratch positions
  // outputs
  std::int32_t* nodes;
  double* boxes;
  // subtrees of at least this many rows are built as tasks of their own
  std::size_t task_rows;
  // three-way partitions before the selection falls back to a sort
  int select_passes;
};

inline double record_key(const TreeBuild& w, std::size_t i, std::size_t c) {
  return w.records[i * w.p + c];
}

inline void swap_records(const TreeBuild& w, std::size_t i, std::size_t j) {
  double* a = w.records + i * w.p;
  double* b = w.records + j * w.p;
  for (std::size_t c = 0; c < w.p; ++c) std::swap(a[c], b[c]);
  std::swap(w.rows[i], w.rows[j]);
}

// A sample of records [b, e): about the square root of their number, at
// least 5 (all of them when fewer) and at most kTreeSample, evenly spread.
const std::size_t kTreeSample = 63;

inline std::size_t sample_size(std::size_t n) {
  std::size_t s = 5;
  while (s < kTreeSample && (s + 2) * (s + 2) <= n) s += 2;
  return std::min(n, s);
}

inline std::size_t sample_position(std::size_t b, std::size_t n,
                                   std::size_t j, std::size_t samples) {
  return b + (2 * j + 1) * n / (2 * samples);
}

// The column along which the sampled records of [b, e) spread most.
inline std::size_t split_column(const TreeBuild& w, std::size_t b,
                                std::size_t e) {
  const std::size_t n = e - b;
  const std::size_t samples = sample_size(n);
  std::size_t best = 0;
  double widest = -1.0;
  for (std::size_t c = 0; c < w.p; ++c) {
    double lo = record_key(w, sample_position(b, n, 0, samples), c);
    double hi = lo;
    for (std::size_t j = 1; j < samples; ++j) {
      const double v = record_key(w, sample_position(b, n, j, samples), c);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (hi - lo > widest) {
      widest = hi - lo;
      best = c;
    }
  }
  return best;
}

// A pivot for placing position m of records [lo, hi) in column c: the
// value at m's relative place in a sample (exact when the sample is all of
// them).
inline double sample_pivot(const TreeBuild& w, std::size_t lo, std::size_t hi,
                           std::size_t m, std::size_t c) {
  const std::size_t n = hi - lo;
  const std::size_t samples = sample_size(n);
  double values[kTreeSample];
  for (std::size_t j = 0; j < samples; ++j)
    values[j] = record_key(w, sample_position(lo, n, j, samples), c);
  const std::size_t at = std::min((m - lo) * samples / n, samples - 1);
  std::nth_element(values, values + at, values + samples);
  return values[at];
}

// Moves the records of [lo, hi) whose value in column c is `before` the
// pivot ahead of the others; returns where the others start. Blocks of
// records are first examined without branches, noting which ones are on
// the wrong side, and those are then swapped pairwise: the outcome of a
// comparison is unpredictable, and a mispredicted branch per record would
// cost more than the record.
template <class Before>
inline std::size_t partition_records(const TreeBuild& w, std::size_t lo,
                                     std::size_t hi, std::size_t c,
                                     Before before) {
  const std::size_t block = 64;
  unsigned char wrong_left[block];
  unsigned char wrong_right[block];
  std::size_t left = lo;
  std::size_t right = hi;
  std::size_t n_left = 0, n_right = 0, at_left = 0, at_right = 0;
  while (right - left > 2 * block) {
    if (n_left == 0) {
      at_left = 0;
      for (std::size_t i = 0; i < block; ++i) {
        wrong_left[n_left] = static_cast<unsigned char>(i);
        n_left += !before(record_key(w, left + i, c));
      }
    }
    if (n_right == 0) {
      at_right = 0;
      for (std::size_t i = 0; i < block; ++i) {
        wrong_right[n_right] = static_cast<unsigned char>(i);
        n_right += before(record_key(w, right - 1 - i, c));
      }
    }
    const std::size_t pairs = std::min(n_left, n_right);
    for (std::size_t j = 0; j < pairs; ++j)
      swap_records(w, left + wrong_left[at_left + j],
                   right - 1 - wrong_right[at_right + j]);
    n_left -= pairs;
    n_right -= pairs;
    at_left += pairs;
    at_right += pairs;
    if (n_left == 0) left += block;
    if (n_right == 0) right -= block;
  }
  // The rest, everything before `left` being before the pivot and
  // everything from `right` on not, one record at a time and again without
  // branches: [left, kept) holds the records before the pivot found so far,
  // [kept, i) the others, and record i is swapped with the first of those
  // whether it is before the pivot or not (two records not before it then
  // trade places).
  std::size_t kept = left;
  for (std::size_t i = left; i < right; ++i) {
    const bool is_before = before(record_key(w, i, c));
    swap_records(w, kept, i);
    kept += is_before;
  }
  return kept;
}

// Sorts records [lo, hi) by (value in column c, position).
inline void sort_records(const TreeBuild& w, std::size_t lo, std::size_t hi,
                         std::size_t c) {
  const std::size_t n = hi - lo;
  std::uint32_t* order = w.order + lo;
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order, order + n, [&](std::uint32_t a, std::uint32_t z) {
    const double va = record_key(w, lo + a, c);
    const double vz = record_key(w, lo + z, c);
    return va < vz || (va == vz && a < z);
  });
  // follow the cycles of the permutation: record order[i] goes to place i
  for (std::size_t start = 0; start < n; ++start) {
    std::size_t at = start;
    while (order[at] != start) {
      const std::size_t from = order[at];
      swap_records(w, lo + at, lo + from);
      order[at] = static_cast<std::uint32_t>(at);
      at = from;
    }
    order[at] = static_cast<std::uint32_t>(at);
  }
}

// Puts records [b, e) in order of column c around position m (b < m < e):
// every record before m has a value at most that of every record from m
// on. Quickselect with sampled pivots; after w.select_passes passes (rare),
// a sort of what is left.
inline void select_records(const TreeBuild& w, std::size_t b, std::size_t e,
                           std::size_t m, std::size_t c) {
  std::size_t lo = b;
  std::size_t hi = e;
  for (int pass = 0; pass < w.select_passes; ++pass) {
    const double pivot = sample_pivot(w, lo, hi, m, c);
    // the pivot is one of the values, so [s, hi) is never empty
    const std::size_t s = partition_records(
        w, lo, hi, c, [pivot](double v) { return v < pivot; });
    if (m == s) return;
    if (m < s) {
      hi = s;
      continue;
    }
    if (s > lo) {
      lo = s;
      continue;
    }
    // nothing below the pivot: split off the records equal to it
    const std::size_t t = partition_records(
        w, lo, hi, c, [pivot](double v) { return !(v > pivot); });
    if (m <= t) return;
    lo = t;
  }
  sort_records(w, lo, hi, c);
}

// The box of leaf records [b, e).
inline void leaf_box(const TreeBuild& w, std::size_t b, std::size_t e,
                     double* box) {
  const std::size_t width = box_width(w.p);
  double* lo = box;
  double* hi = box + width;
  for (std::size_t c = w.p; c < width; ++c) lo[c] = hi[c] = 0.0;
  for (std::size_t c = 0; c < w.p; ++c) lo[c] = hi[c] = record_key(w, b, c);
  for (std::size_t i = b + 1; i < e; ++i)
    for (std::size_t c = 0; c < w.p; ++c) {
      const double v = record_key(w, i, c);
      lo[c] = std::min(lo[c], v);
      hi[c] = std::max(hi[c], v);
    }
}

// Builds the subtree of records [b, e) as node `node` and its descendants.
inline void build_subtree(const TreeBuild& w, std::size_t node, std::size_t b,
                          std::size_t e) {
  std::int32_t* fields = w.nodes + node * kNodeFields;
  fields[0] = static_cast<std::int32_t>(b);
  fields[1] = static_cast<std::int32_t>(e);
  const std::size_t width = box_width(w.p);
  double* box = w.boxes + node * 2 * width;
  if (e - b <= w.leaf) {
    fields[2] = 0;
    leaf_box(w, b, e, box);
    return;
  }
  const std::size_t m = b + tree_left_rows(e - b);
  // without columns every split is a median: there is no value to read
  if (w.p > 0) select_records(w, b, e, m, split_column(w, b, e));
  const std::size_t left = node + 1;
  const std::size_t right = left + tree_nodes(m - b, w.leaf);
  fields[2] = static_cast<std::int32_t>(right);
  if (m - b >= w.task_rows) {
#ifdef _OPENMP
#pragma omp task
#endif
    build_subtree(w, left, b, m);
    build_subtree(w, right, m, e);
#ifdef _OPENMP
#pragma omp taskwait
#endif
  } else {
    build_subtree(w, left, b, m);
    build_subtree(w, right, m, e);
  }
  const double* l = w.boxes + left * 2 * width;
  const double* r = w.boxes + right * 2 * width;
  for (std::size_t c = 0; c < width; ++c) {
    box[c] = std::min(l[c], r[c]);
    box[width + c] = std::max(l[width + c], r[width + c]);
  }
}

}  // namespace quodrel

#endif
