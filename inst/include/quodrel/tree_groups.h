// The tree search of eight query rows at once, on AVX-512: one walk
// through the tree for the eight, each node's bound and each leaf row's
// distance computed for all of them in the lanes of one vector. Query rows
// that come in leaf order (tree_search.h) lie close together, so their
// searches enter mostly the same nodes; searched one by one, each paid the
// walk, its branches and its loads alone.
//
// Exactness. Lane l of a distance runs the scalar kernel's sequence of
// operations (row_sq_distance) for query row l, so it is that row's
// distance bit for bit, and each query row has a candidate set of its own,
// whose outcome depends only on the (distance, row) pairs offered to it
// (candidates.h). A node is skipped for a query row only when its bound
// (box_lower_bound's, lane by lane) is above that row's limit, so no row
// that could change the set is left out, as in the search of one row
// (tree.h); that the walk's order is the group's, not the row's own, only
// changes which other rows are measured on the way. So each set ends as in
// the exhaustive scan.
#ifndef QUODREL_TREE_GROUPS_H
#define QUODREL_TREE_GROUPS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "candidates.h"
#include "exact_fp.h"
#include "kernel.h"
#include "search_problem.h"
#include "tree.h"
#include "tree_walk.h"

namespace quodrel {

QUODREL_EXACT_BEGIN

#if QUODREL_HAVE_AVX2_DISPATCH

// The query rows of one group: column c of the eight in lanes
// cols[8 * c .. 8 * c + 7] (lanes of no query row zero), their sets and the
// sets' limits (any_order_limit), lane by lane.
template <class Set>
struct TreeGroup {
  const double* cols;
  std::size_t p;
  Set* sets;
  double* limits;
};

// The kernel's even and odd sums of squares over the p columns, for eight
// lanes at once; term(c) gives column c's difference. (Terms are function
// objects, not lambdas: a lambda would not be compiled for AVX-512.)
template <class Term>
__attribute__((target("avx512f"))) QUODREL_INLINE __m512d
sum_of_squares8(std::size_t p, const Term& term) {
  QUODREL_EXACT_SCOPE
  __m512d even = _mm512_setzero_pd();
  __m512d odd = _mm512_setzero_pd();
  std::size_t c = 0;
  for (; c + 1 < p; c += 2) {
    const __m512d d = term(c);
    even = _mm512_add_pd(even, _mm512_mul_pd(d, d));
    const __m512d e = term(c + 1);
    odd = _mm512_add_pd(odd, _mm512_mul_pd(e, e));
  }
  if (c < p) {
    const __m512d d = term(c);
    even = _mm512_add_pd(even, _mm512_mul_pd(d, d));
  }
  return _mm512_add_pd(even, odd);
}

// Column c's gap between the eight query rows and a box (box_lower_bound).
// (_mm512_max_pd would do, but GCC 12 warns of an uninitialized operand in
// its definition.)
struct BoxGaps {
  const double* cols;
  const double* box;
  std::size_t width;
  __attribute__((target("avx512f"))) QUODREL_INLINE __m512d
  operator()(std::size_t c) const {
    QUODREL_EXACT_SCOPE
    const __m512d q = _mm512_loadu_pd(cols + 8 * c);
    const __m512d below = _mm512_sub_pd(_mm512_set1_pd(box[c]), q);
    const __m512d above = _mm512_sub_pd(q, _mm512_set1_pd(box[width + c]));
    // as box_lower_bound: the larger of the two, if above zero
    const __m512d gap = _mm512_mask_blend_pd(
        _mm512_cmp_pd_mask(below, above, _CMP_GT_OQ), above, below);
    return _mm512_maskz_mov_pd(
        _mm512_cmp_pd_mask(gap, _mm512_setzero_pd(), _CMP_GT_OQ), gap);
  }
};

// Column c's difference between a row (its values four apart, as a quad
// holds them) and the eight query rows.
struct RowDifferences {
  const double* cols;
  const double* row;
  __attribute__((target("avx512f"))) QUODREL_INLINE __m512d
  operator()(std::size_t c) const {
    QUODREL_EXACT_SCOPE
    return _mm512_sub_pd(_mm512_set1_pd(row[4 * c]),
                         _mm512_loadu_pd(cols + 8 * c));
  }
};

// box_lower_bound of a box for the group's eight query rows.
template <class Set>
__attribute__((target("avx512f"))) QUODREL_INLINE __m512d
group_bounds(const TreeGroup<Set>& g, const double* box, std::size_t width) {
  return sum_of_squares8(g.p, BoxGaps{g.cols, box, width});
}

// The distances of row i (tree order) to the group's eight query rows.
template <class Set>
__attribute__((target("avx512f"))) QUODREL_INLINE __m512d
group_distances(const TreeGroup<Set>& g, const TreeIndex& t, std::size_t i) {
  return sum_of_squares8(
      g.p, RowDifferences{g.cols, t.values + tree_value_at(i, 0, t.p)});
}

// Fills the empty sets of the lanes in `fill` from the leaf's rows, whose
// distances dist[8 * j + l] (row j, lane l) are those of the whole leaf.
template <TieRule Rule>
__attribute__((target("avx512f,avx512vl,popcnt"))) inline void
fill_group_sets(const TreeGroup<SortedSet<Rule> >& g, const TreeIndex& t,
                const double* dist, std::size_t b, std::size_t e,
                unsigned fill, TreeWork& work) {
  double lane_dist[kMostFillingLeafRows];
  for (; fill != 0; fill &= fill - 1) {
    const int l = __builtin_ctz(fill);
    for (std::size_t j = 0; j < e - b; ++j) lane_dist[j] = dist[8 * j + l];
    work.offers += static_cast<double>(
        fill_from_leaf(t, lane_dist, b, e, g.sets[l]));
    g.limits[l] = any_order_limit(g.sets[l]);
  }
}

// Offers rows b0 .. e0 - 1 of a leaf (at most 64, at distances
// dist[8 * (i - b0) + l]) to the sets of the lanes in `lanes`. The rows at
// or below each lane's limit are marked first, for all lanes and without a
// branch (a row's outcome for eight lanes is anybody's guess), the marks
// turned into a mask of rows for each lane, and only a lane's marked rows
// then offered, each tested again against the limit as the set tightens.
template <TieRule Rule>
__attribute__((target("avx512f,avx512vl,avx512bw,popcnt"))) inline void
offer_group_rows(const TreeGroup<SortedSet<Rule> >& g, const TreeIndex& t,
                 const double* dist, std::size_t b0, std::size_t e0,
                 unsigned lanes, TreeWork& work) {
  QUODREL_EXACT_SCOPE
  const __m512d limits = _mm512_loadu_pd(g.limits);
  alignas(64) unsigned char marks[64] = {};
  unsigned any = 0;
  for (std::size_t i = b0; i < e0; ++i) {
    const unsigned m = _mm512_mask_cmp_pd_mask(
        static_cast<__mmask8>(lanes), _mm512_load_pd(dist + 8 * (i - b0)),
        limits, _CMP_LE_OQ);
    marks[i - b0] = static_cast<unsigned char>(m);
    any |= m;
  }
  const __m512i all_marks = _mm512_load_si512(marks);
  for (; any != 0; any &= any - 1) {
    const int l = __builtin_ctz(any);
    SortedSet<Rule>& s = g.sets[l];
    std::uint64_t rows = _mm512_test_epi8_mask(
        all_marks, _mm512_set1_epi8(static_cast<char>(1u << l)));
    std::size_t offered = 0;
    for (; rows != 0; rows &= rows - 1) {
      const std::size_t j = static_cast<std::size_t>(__builtin_ctzll(rows));
      const double d = dist[8 * j + l];
      if (d <= g.limits[l]) {
        admit_sorted<OfferOrder::any_order>(
            s, d, static_cast<std::uint32_t>(t.rows[b0 + j] - 1));
        g.limits[l] = any_order_limit(s);
        ++offered;
      }
    }
    work.offers += static_cast<double>(offered);
  }
}

// Offers the rows of leaf [b, e) to the sets of the lanes in `active`: the
// sets still empty that fills_from_leaf takes are filled at once, the
// others offered the rows at or below their limits, row by row.
template <TieRule Rule>
__attribute__((target("avx512f,avx512vl,avx512bw,popcnt"))) inline void
scan_group_leaf(const TreeGroup<SortedSet<Rule> >& g, const TreeIndex& t,
                std::size_t b, std::size_t e, unsigned active,
                TreeWork& work) {
  QUODREL_EXACT_SCOPE
  const std::size_t chunk = kMostFillingLeafRows;
  alignas(64) double dist[8 * kMostFillingLeafRows];
  for (std::size_t b0 = b; b0 < e; b0 += chunk) {
    const std::size_t e0 = std::min(e, b0 + chunk);
    for (std::size_t i = b0; i < e0; ++i)
      _mm512_store_pd(dist + 8 * (i - b0), group_distances(g, t, i));
    unsigned offered = active;
    if (b0 == b && e0 == e) {
      unsigned fill = 0;
      for (unsigned a = active; a != 0; a &= a - 1) {
        const int l = __builtin_ctz(a);
        if (fills_from_leaf(g.sets[l], e - b)) fill |= 1u << l;
      }
      if (fill != 0) fill_group_sets(g, t, dist, b, e, fill, work);
      offered &= ~fill;
    }
    if (offered != 0) offer_group_rows(g, t, dist, b0, e0, offered, work);
  }
}

// Offers the group's sets every row of the tree that may change them, for
// the query rows in `active`: depth first, at each node into the child that
// is nearer for most of the rows still searching it, a node skipped for
// each row whose bound is above that row's limit when the node is reached.
template <class Set>
__attribute__((target("avx512f,avx512vl,avx512bw,popcnt"))) inline void
visit_tree_group(const TreeIndex& t, const TreeGroup<Set>& g, unsigned active,
                 TreeWork& work) {
  QUODREL_EXACT_SCOPE
  if (t.n_nodes == 0 || active == 0) return;
  struct Pending {
    __m512d bounds;
    std::size_t node;
  };
  const std::size_t width = box_width(t.p);
  Pending pending[kTreeMaxDepth];
  std::size_t top = 0;
  std::size_t node = 0;
  __m512d bounds = group_bounds(g, t.box(0), width);
  for (;;) {
    unsigned here = _mm512_mask_cmp_pd_mask(static_cast<__mmask8>(active),
                                            bounds, _mm512_loadu_pd(g.limits),
                                            _CMP_LE_OQ);
    for (std::size_t r = t.right(node); here != 0 && r != 0;
         r = t.right(node)) {
      work.nodes += static_cast<double>(__builtin_popcount(here));
      std::size_t near = node + 1;
      std::size_t far = r;
      __m512d near_bounds = group_bounds(g, t.box(near), width);
      __m512d far_bounds = group_bounds(g, t.box(far), width);
      const unsigned far_nearer = _mm512_mask_cmp_pd_mask(
          static_cast<__mmask8>(here), far_bounds, near_bounds, _CMP_LT_OQ);
      if (2 * __builtin_popcount(far_nearer) > __builtin_popcount(here)) {
        std::swap(near, far);
        std::swap(near_bounds, far_bounds);
      }
      const __m512d limits = _mm512_loadu_pd(g.limits);
      if (_mm512_mask_cmp_pd_mask(static_cast<__mmask8>(here), far_bounds,
                                  limits, _CMP_LE_OQ) != 0)
        pending[top++] = Pending{far_bounds, far};
      here = _mm512_mask_cmp_pd_mask(static_cast<__mmask8>(here), near_bounds,
                                     limits, _CMP_LE_OQ);
      node = near;
    }
    if (here != 0) {
      work.nodes += static_cast<double>(__builtin_popcount(here));
      work.rows += static_cast<double>((t.end(node) - t.begin(node)) *
                                       __builtin_popcount(here));
      scan_group_leaf(g, t, t.begin(node), t.end(node), here, work);
    }
    if (top == 0) return;
    --top;
    node = pending[top].node;
    bounds = pending[top].bounds;
  }
}

// The search of query rows i0 .. i0 + n - 1 (n at most kTreeGroup)
// through the tree, together, with sets opened and closed by `visit` as in
// tree_query_row. A query row with a NaN value is offered nothing, one with
// an infinite value every row (as by tree_query); the others are offered
// the rows kept out of the tree first.
template <class Visit>
__attribute__((target("avx512f,avx512vl,avx512bw,popcnt"))) inline void
tree_query_group(const KnnProblem& pr, std::size_t i0, std::size_t n,
                 const KnnScratch& scratch, const Visit& visit,
                 TreeWork& work) {
  QUODREL_EXACT_SCOPE
  typedef typename Visit::Set Set;
  const TreeIndex& t = *pr.tree;
  Set sets[kTreeGroup];
  double limits[kTreeGroup] = {};
  unsigned active = 0;
  for (std::size_t l = 0; l < n; ++l) {
    const std::size_t i = i0 + l;
    sets[l] = visit.open(l, i, absent_for(pr, i));
    const QueryValues kind = classify_query(pr.x + i, pr.p, pr.x_stride);
    if (kind.nan) continue;
    if (kind.infinite) {
      offer_every_row(t, pr.x + i, pr.x_stride, pr.y, pr.y_stride, sets[l],
                      work);
      continue;
    }
    active |= 1u << l;
  }
  double* cols = scratch.padded;
  for (std::size_t c = 0; c < pr.p; ++c)
    for (std::size_t l = 0; l < kTreeGroup; ++l)
      cols[kTreeGroup * c + l] =
          (active >> l & 1) != 0 ? pr.x[i0 + l + c * pr.x_stride] : 0.0;
  for (unsigned a = active; a != 0; a &= a - 1) {
    const int l = __builtin_ctz(a);
    offer_outside(t, pr.x + i0 + l, pr.x_stride, pr.y, pr.y_stride, sets[l],
                  work);
    limits[l] = any_order_limit(sets[l]);
  }
  const TreeGroup<Set> group{cols, pr.p, sets, limits};
  visit_tree_group(t, group, active, work);
  for (std::size_t l = 0; l < n; ++l) visit.close(i0 + l, sets[l]);
}

#endif  // QUODREL_HAVE_AVX2_DISPATCH

QUODREL_EXACT_END

}  // namespace quodrel

#endif
