// The search of query rows through the kd-tree of tree.h, the rows taken in
// the order of the leaves their searches enter first, so that neighbouring
// searches read the same parts of the tree while they are in the cache:
// each query row on its own, or, on AVX-512, up to eight rows that enter
// the same leaf in one walk (tree_groups.h). Plain C++ on raw arrays, like
// kernel.h.
#ifndef QUODREL_TREE_SEARCH_H
#define QUODREL_TREE_SEARCH_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "exact_fp.h"
#include "kernel.h"
#include "search_problem.h"
#include "tree.h"
#include "tree_groups.h"
#include "tree_walk.h"

namespace quodrel {

QUODREL_EXACT_BEGIN

// Query row i as box_lower_bound takes it: p values, then zeros up to
// box_width(p).
inline void gather_padded(const KnnProblem& pr, std::size_t i, double* to) {
  for (std::size_t c = 0; c < pr.p; ++c) to[c] = pr.x[i + c * pr.x_stride];
  for (std::size_t c = pr.p; c < box_width(pr.p); ++c) to[c] = 0.0;
}

// Puts the query rows of `rows` in the order of the leaves that their
// searches enter first, as order[j] = (leaf << 32) + offset in `rows`:
// neighbouring query rows then read the same parts of the tree, which stay
// in the cache from one to the next.
QUODREL_INLINE void order_by_leaf(const KnnProblem& pr, ItemRange rows,
                          const KnnScratch& scratch) {
  const std::size_t n = rows.end - rows.begin;
  for (std::size_t j = 0; j < n; ++j) {
    gather_padded(pr, rows.begin + j, scratch.padded);
    const std::uint64_t leaf =
        pr.tree->n_nodes == 0 ? 0 : first_leaf(*pr.tree, scratch.padded);
    scratch.order[j] = (leaf << 32) | j;
  }
  std::sort(scratch.order, scratch.order + n);
}

// The leaf that the search of each query row of `rows` enters first (as
// first_leaf), into leaf[i] for row i (`padded`: room for kLeafBatch query
// rows, box_width(p) values each).
QUODREL_INLINE void first_leaves(const KnnProblem& pr, ItemRange rows,
                                 double* padded, std::uint32_t* leaf) {
  QUODREL_EXACT_SCOPE
  const TreeIndex& t = *pr.tree;
  const std::size_t width = box_width(pr.p);
  for (std::size_t i0 = rows.begin; i0 < rows.end; i0 += kLeafBatch) {
    const std::size_t g = std::min(kLeafBatch, rows.end - i0);
    std::size_t node[kLeafBatch] = {};
    for (std::size_t r = 0; r < g; ++r)
      gather_padded(pr, i0 + r, padded + r * width);
    for (bool moved = t.n_nodes > 0; moved;) {
      moved = false;
      for (std::size_t r = 0; r < g; ++r) {
        const std::size_t right = t.right(node[r]);
        if (right == 0) continue;
        node[r] = next_on_first_path(t, padded + r * width, node[r], right);
        moved = true;
      }
    }
    for (std::size_t r = 0; r < g; ++r)
      leaf[i0 + r] = static_cast<std::uint32_t>(node[r]);
  }
}

// The n query rows ordered by the leaves of first_leaves (a tree of
// n_nodes nodes), rows in increasing order within a leaf, into order: a
// counting sort, linear in n and the nodes.
inline void leaf_order(const std::uint32_t* leaf, std::size_t n,
                       std::size_t n_nodes, std::uint32_t* order) {
  std::vector<std::size_t> start(std::max<std::size_t>(n_nodes, 1) + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++start[leaf[i] + 1];
  for (std::size_t l = 1; l < start.size(); ++l) start[l] += start[l - 1];
  for (std::size_t i = 0; i < n; ++i)
    order[start[leaf[i]]++] = static_cast<std::uint32_t>(i);
}

// The search of query row i through the tree, with a set opened and closed
// by `visit` as in search_query_groups. (A function, not a lambda: a
// lambda would not be compiled for the instruction set of its caller.)
template <class Lanes, class Visit>
QUODREL_INLINE void tree_query_row(const KnnProblem& pr, std::size_t i,
                                   const KnnScratch& scratch, bool vectors,
                                   const Visit& visit, TreeWork& work) {
  QUODREL_EXACT_SCOPE
  typedef typename Visit::Set Set;
  gather_queries(pr, i, 1, kQueryCopies, scratch.queries);
  gather_padded(pr, i, scratch.padded);
  Set s = visit.open(0, i, absent_for(pr, i));
  tree_query<Lanes>(*pr.tree, scratch.queries, scratch.padded, pr.y,
                    pr.y_stride, s, vectors, work);
  visit.close(i, s);
}

// Whether the query rows of a search with sets of type Set are searched
// in groups on the instruction set of Lanes (tree_groups.h: AVX-512,
// sorted sets), and the search of one group.
template <class Lanes, class Set>
struct TreeGroups {
  static const bool kAvailable = false;
  template <class Visit>
  static void search(const KnnProblem&, std::size_t, std::size_t,
                     const KnnScratch&, const Visit&, TreeWork&) {}
};

#if QUODREL_HAVE_AVX2_DISPATCH
template <TieRule Rule>
struct TreeGroups<Avx512Lanes, SortedSet<Rule> > {
  static const bool kAvailable = true;
  template <class Visit>
  static void search(const KnnProblem& pr, std::size_t i0, std::size_t n,
                     const KnnScratch& scratch, const Visit& visit,
                     TreeWork& work) {
    tree_query_group(pr, i0, n, scratch, visit, work);
  }
};
#endif

// Fewer query rows entering one leaf are searched on their own: searched
// together, two or three rows spread over the tree (10^4 query rows in a
// tree of 10^6) took longer than alone.
const std::size_t kLeastTreeGroup = 4;

// The query rows from i0 on (before `end`, at most kTreeGroup) that enter
// the same leaf as row i0. (Splitting the rows of a leaf into groups of
// nearly equal sizes, so that none is left to be searched alone, took as
// long.)
inline std::size_t same_leaf_rows(const std::uint32_t* leaf, std::size_t i0,
                                  std::size_t end) {
  std::size_t n = 1;
  while (n < kTreeGroup && i0 + n < end && leaf[i0 + n] == leaf[i0]) ++n;
  return n;
}

// The search of the query rows in `rows` through the tree: when they come
// in leaf order, in that order, rows that enter the same leaf together
// where TreeGroups can and there are enough of them, the others each on
// its own; otherwise each on its own in the order of order_by_leaf. (A
// group's search is a function of its own, so that the search of rows on
// their own is compiled here as before.)
template <class Lanes, class Visit>
QUODREL_INLINE void tree_query_rows(const KnnProblem& pr, ItemRange rows,
                                    const KnnScratch& scratch, bool vectors,
                                    const Visit& visit) {
  typedef TreeGroups<Lanes, typename Visit::Set> Groups;
  TreeWork work{0.0, 0.0, 0.0};
  if (pr.query_leaves == nullptr) {
    const std::size_t most = std::max<std::size_t>(scratch.order_rows, 1);
    for (std::size_t b = rows.begin; b < rows.end; b += most) {
      const ItemRange part{b, std::min(rows.end, b + most)};
      order_by_leaf(pr, part, scratch);
      for (std::size_t j = 0; j < part.end - part.begin; ++j)
        tree_query_row<Lanes>(pr, b + (scratch.order[j] & 0xffffffffu),
                              scratch, vectors, visit, work);
    }
  } else {
    const bool grouped =
        Groups::kAvailable && vectors && scratch.group >= kTreeGroup;
    for (std::size_t i0 = rows.begin; i0 < rows.end;) {
      const std::size_t n =
          grouped ? same_leaf_rows(pr.query_leaves, i0, rows.end) : 1;
      if (n >= kLeastTreeGroup) {
        Groups::search(pr, i0, n, scratch, visit, work);
      } else {
        for (std::size_t i = i0; i < i0 + n; ++i)
          tree_query_row<Lanes>(pr, i, scratch, vectors, visit, work);
      }
      i0 += n;
    }
  }
  if (scratch.work != nullptr) scratch.work->add(work);
}

#if QUODREL_HAVE_AVX2_DISPATCH
// first_leaves on the same instruction set: the portable build of the
// bounds' vectors goes through memory lane by lane.
__attribute__((target("avx2,fma"))) inline void first_leaves_avx2(
    const KnnProblem& pr, ItemRange rows, double* padded, std::uint32_t* leaf) {
  first_leaves(pr, rows, padded, leaf);
}
#endif

QUODREL_EXACT_END

}  // namespace quodrel

#endif
