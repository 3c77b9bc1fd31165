// The search of one query row through the kd-tree of tree.h: depth first,
// the nearer child first, every node skipped whose bound is above the
// candidate set's limit (tree.h says why the result is the exhaustive
// scan's, bit for bit), the set filled at once from the first leaf where
// the processor can. Plain C++ on raw arrays, like kernel.h.
#ifndef QUODREL_TREE_WALK_H
#define QUODREL_TREE_WALK_H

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
#include "tree.h"

namespace quodrel {

QUODREL_EXACT_BEGIN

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
