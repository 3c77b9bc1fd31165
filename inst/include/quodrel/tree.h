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
// tree_build.h.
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
#include "set_fill.h"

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

#if QUODREL_HAVE_VECTORS
// The rows of leaf [b, e) as a block of quads, read whole: a leaf starts at
// a multiple of four and the values are padded to one.
inline RowBlock leaf_quads(const TreeIndex& t) {
  return RowBlock{t.values, 4, 0, t.n_pad, t.p, t.values, t.p, 4};
}
#endif

// Fills the empty set s with the rows of leaf [b, e) at once, where the
// lanes and the set can (set_fill.h: AVX-512, sorted sets), and says
// whether it did, with the number of rows placed in `offered`.
template <class Lanes, class Set>
struct LeafFill {
  static bool fill(const TreeIndex&, const double*, std::size_t, std::size_t,
                   Set&, std::size_t&) {
    return false;
  }
};

#if QUODREL_HAVE_AVX2_DISPATCH
// The most rows of a leaf that fill a set at once, and the most for each
// place in the set: ranking n rows costs about n * n / 8 vector steps,
// offering them about k * (1 + ln(n / k)) admissions. Ranked at up to
// 2k + 8 rows, the search at k = 10 took 10% less time at p = 3 (leaves of
// 12 to 24 rows) and as long at p = 5 (24 to 48), and 5% less at k = 30;
// ranking every leaf of up to 64 rows (eight entries at a time) took 12%
// longer at p = 5, k = 10, and 9% longer at k = 1.
const std::size_t kMostFillingLeafRows = 64;
const std::size_t kFillingLeafRowsPerK = 2;

// Whether the empty set s is filled at once from a leaf of n_rows rows.
template <TieRule Rule>
inline bool fills_from_leaf(const SortedSet<Rule>& s, std::size_t n_rows) {
  return s.size == 0 && n_rows <= kMostFillingLeafRows &&
         n_rows <= kFillingLeafRowsPerK * s.k + kSetLanes;
}

// Fills the empty set s with the rows of leaf [b, e), of distances
// dist[0 .. e - b), those not absent for the set compressed first; returns
// how many it placed.
template <TieRule Rule>
__attribute__((target("avx512f,avx512vl,popcnt"))) inline std::size_t
fill_from_leaf(const TreeIndex& t, const double* dist, std::size_t b,
               std::size_t e, SortedSet<Rule>& s) {
  QUODREL_EXACT_SCOPE
  const std::size_t n_rows = e - b;
  double keys[kMostFillingLeafRows + kSetLanes];
  std::uint32_t rows[kMostFillingLeafRows + kSetLanes];
  __mmask8 flags[kMostFillingLeafRows / kSetLanes + 1];
  const __m512d cap = _mm512_set1_pd(s.absent.cap);
  const __m256i excluded =
      _mm256_set1_epi32(static_cast<int>(s.absent.excluded));
  std::size_t n = 0;
  for (std::size_t i = 0; i < n_rows; i += kSetLanes) {
    const __mmask8 here = first_lanes(n_rows - i);
    const __m512d d = _mm512_maskz_loadu_pd(here, dist + i);
    const __m256i row = _mm256_sub_epi32(
        _mm256_maskz_loadu_epi32(here, t.rows + b + i), _mm256_set1_epi32(1));
    const __mmask8 kept = _mm512_mask_cmp_pd_mask(here, d, cap, _CMP_LE_OQ) &
                          _mm256_cmp_epu32_mask(row, excluded, _MM_CMPINT_NE);
    _mm512_storeu_pd(keys + n, _mm512_maskz_compress_pd(kept, d));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows + n),
                        _mm256_maskz_compress_epi32(kept, row));
    n += static_cast<std::size_t>(__builtin_popcount(kept));
  }
  fill_ranked(s, keys, rows, n, flags);
  return n;
}

template <TieRule Rule>
struct LeafFill<Avx512Lanes, SortedSet<Rule> > {
  __attribute__((target("avx512f,avx512vl,popcnt"))) static bool fill(
      const TreeIndex& t, const double* q, std::size_t b, std::size_t e,
      SortedSet<Rule>& s, std::size_t& offered) {
    QUODREL_EXACT_SCOPE
    const std::size_t n_rows = e - b;
    if (!fills_from_leaf(s, n_rows)) return false;
    double dist[kMostFillingLeafRows];
    const RowBlock block = leaf_quads(t);
    for (std::size_t i = 0; i < n_rows; i += 4) {
      v4d d;
      pass_distances<1>(q, block, b + i, &d);
      std::memcpy(dist + i, &d, sizeof d);
    }
    offered = fill_from_leaf(t, dist, b, e, s);
    return true;
  }
};
#endif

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
    std::size_t offered = 0;
    if (LeafFill<Lanes, Set>::fill(t, q, b, e, s, offered)) return offered;
    // whole quads (leaf_quads): the lanes past e are masked out
    const RowBlock block = leaf_quads(t);
    v4d limit;
    splat(limit, any_order_limit(s));
    for (std::size_t i = b; i < e; i += 4) {
      v4d dist;
      pass_distances<1>(q, block, i, &dist);
      unsigned hits = static_cast<unsigned>(Lanes::at_most(dist, limit));
      if (e - i < 4) hits &= (1u << (e - i)) - 1;
      if (hits == 0) continue;
      double lanes[4];
      std::memcpy(lanes, &dist, sizeof lanes);
      offered += static_cast<std::size_t>(__builtin_popcount(hits));
      do {
        const int l = __builtin_ctz(hits);
        Lanes::template admit<OfferOrder::any_order>(
            s, lanes[l], static_cast<std::uint32_t>(t.rows[i + l] - 1));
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

// Whether any of the p query values (`step` apart) is NaN, and whether any
// is infinite.
struct QueryValues {
  bool nan;
  bool infinite;
};

inline QueryValues classify_query(const double* q, std::size_t p,
                                  std::size_t step) {
  QueryValues v{false, false};
  for (std::size_t c = 0; c < p; ++c) {
    const double value = q[c * step];
    if (std::isnan(value)) v.nan = true;
    else if (std::isinf(value)) v.infinite = true;
  }
  return v;
}

// Offers s every reference row, for query q (values `step` apart) with an
// infinite value: its distances are infinite or NaN, which no box bound
// orders. y and stride as for tree_query.
template <class Set>
QUODREL_INLINE void offer_every_row(const TreeIndex& t, const double* q,
                                    std::size_t step, const double* y,
                                    std::size_t stride, Set& s,
                                    TreeWork& work) {
  QUODREL_EXACT_SCOPE
  const RowBlock all = rows_in_place(y, stride, t.first_row, t.n_rows, t.p);
  scan_rows_scalar(q, step, all, 0, s);
  work.rows += static_cast<double>(t.n_rows);
  work.offers += static_cast<double>(t.n_rows);
}

// Offers s the rows kept out of the tree, for query q (values `step`
// apart). y and stride as for tree_query.
template <class Set>
QUODREL_INLINE void offer_outside(const TreeIndex& t, const double* q,
                                  std::size_t step, const double* y,
                                  std::size_t stride, Set& s, TreeWork& work) {
  QUODREL_EXACT_SCOPE
  for (std::size_t i = 0; i < t.n_outside; ++i) {
    const std::size_t row = static_cast<std::size_t>(t.outside[i] - 1);
    offer(s, row_sq_distance(q, step, y + (row - t.first_row), stride, t.p),
          static_cast<std::uint32_t>(row));
  }
  work.rows += static_cast<double>(t.n_outside);
  work.offers += static_cast<double>(t.n_outside);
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
  const QueryValues kind = classify_query(q, t.p, kQueryCopies);
  if (kind.nan) return;
  if (kind.infinite) {
    offer_every_row(t, q, kQueryCopies, y, stride, s, work);
    return;
  }
  offer_outside(t, q, kQueryCopies, y, stride, s, work);
  visit_tree<Lanes>(t, q, qv, s, vectors, work);
}

QUODREL_EXACT_END

}  // namespace quodrel

#endif
