// The nearest-neighbour search of a range of query rows: which reference
// rows each query row may see, the visit of the reference rows in blocks
// (scan.h) and the candidate set that holds the tie rule (candidates.h).
// Plain C++ on raw column-major arrays, like kernel.h.
#ifndef QUODREL_SEARCH_H
#define QUODREL_SEARCH_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "candidates.h"
#include "exact_fp.h"
#include "kernel.h"
#include "scan.h"
#include "thread_parts.h"
#include "tree.h"

namespace quodrel {

// The search problem, on whitened rows. Query row r (0 <= r < n_query) has
// value c at x[r + c * x_stride]; reference row j (0 <= j < ny) has value c
// at y[j + c * y_stride] and is row first_row + j of the full reference
// matrix, the number that results report (counted from 1) and that
// exclusion compares with. The outputs are n_query × k, column-major.
//   - rule: which rows are kept among equal distances;
//   - excluded: null, or for each query row r the full reference row it may
//     not see, counted from 1 (0 or less for none);
//   - max_dist: rows farther than this are absent (+Inf: none);
//   - tree: null for the exhaustive scan, or an index (tree.h) of exactly
//     the reference rows y .. y + ny - 1, numbered as above;
//   - query_order: null, or (for the tree search) the n_query query rows in
//     the order their searches run, so that a range [b, e) of rows to
//     search means rows query_order[b .. e) (see leaf_order).
struct KnnProblem {
  const double* x;
  std::size_t x_stride;
  std::size_t n_query;
  const double* y;
  std::size_t y_stride;
  std::size_t ny;
  std::size_t first_row;
  std::size_t p;
  std::size_t k;
  TieRule rule;
  const std::int32_t* excluded;
  double max_dist;
  std::uint32_t* positions;
  double* distances;
  const TreeIndex* tree;
  const std::uint32_t* query_order;
};

inline Absent absent_for(const KnnProblem& pr, std::size_t r) {
  Absent a = nothing_absent();
  a.cap = pr.max_dist;
  if (pr.excluded != nullptr && pr.excluded[r] > 0)
    a.excluded = static_cast<std::uint32_t>(pr.excluded[r] - 1);
  return a;
}

QUODREL_EXACT_BEGIN

// Per-thread working memory, allocated before the threads start: room for
// `group` query rows of p values, each stored up to kQueryCopies times; the
// entries of `group` candidate sets, set_entries(k) each (as `keys` and
// `rows` when knn_keeps_sorted(k), otherwise as `entries`; the other
// pointers may be null), and for large sets set_slots(k) hash slots each;
// and (when `block` is not null) a copy of one block
// of reference rows, knn_block_rows(p) rows of p values. A group above
// kMaxGroup is taken as kMaxGroup.
const std::size_t kMaxGroup = 512;

// Query rows whose first leaves are sought together: each step down the
// tree reads a box that the cache rarely holds, and the steps of one query
// row wait on each other, while those of different rows can overlap.
const std::size_t kLeafBatch = 8;

struct KnnScratch {
  double* queries;
  double* keys;
  std::uint32_t* rows;
  Neighbour* entries;
  std::int32_t* slots;
  double* block;
  std::size_t group;
  TreeWork* work;
  std::uint64_t* order;
  std::size_t order_rows;
  double* padded;  // kLeafBatch query rows of box_width(p) values
};

// The empty candidate set of the group's query row r.
template <TieRule Rule>
inline SortedSet<Rule> empty_set(const KnnScratch& m, std::size_t r,
                                 std::size_t k, Absent absent,
                                 const SortedSet<Rule>*) {
  return SortedSet<Rule>{m.keys + r * k, m.rows + r * k, 0, k, absent};
}

template <TieRule Rule>
inline LargeSet<Rule> empty_set(const KnnScratch& m, std::size_t r,
                                std::size_t k, Absent absent,
                                const LargeSet<Rule>*) {
  LargeSet<Rule> s{m.entries + r * set_entries(k), m.slots + r * set_slots(k),
                   0, k, false, Neighbour{0, 0}, absent};
  index_keys(s);
  return s;
}

// Whether the vector loop copies each block of reference rows so that the
// values of each vector's rows lie together: in place, the p columns of a
// block of `y` lie nrow(y) apart, on as many memory pages, and a pass over
// a vector's rows reads p separate stretches; with many columns the address
// translations no longer fit the processor's first-level table. The copy
// pays off when there are that many columns and a group of query rows large
// enough to reuse it many times.
const std::size_t kCopiedColumns = 24;

inline bool knn_copies_blocks(std::size_t group, std::size_t p) {
  return group >= 32 && p >= kCopiedColumns;
}

// Query rows handled together: each group's candidate sets live side by side
// while the reference rows pass block by block, so that a block of `y` is
// read from memory (and copied) once for the whole group. Bounded so that a
// thread's candidate sets stay within about half a megabyte and its query
// rows, four copies of each value, within one megabyte. Blocks read in place
// are shared well enough by 128 query rows, and more crowd the cache; a
// block that is copied is copied once per group, so it pays to go up to
// kMaxGroup.
inline std::size_t knn_group_size(std::size_t k, std::size_t p) {
  const std::size_t entries = std::size_t(1) << 15;
  const std::size_t values = std::size_t(1) << 15;
  const std::size_t most = p >= kCopiedColumns ? kMaxGroup : 128;
  std::size_t g = std::min(entries / (set_entries(k) + set_slots(k) / 4 + 1),
                           values / (p > 0 ? p : 1));
  if (g > most) g = most;
  if (g < 4) g = 4;
  return g;
}

// Reference rows per block: about 16 KiB of `y` (64 rows at least), which
// the passes of a group of query rows read from the first-level cache
// (48 KiB and up on current processors): 64 KiB blocks ran 5-10% slower at
// 20 and 64 columns, 32 KiB blocks as fast as these.
inline std::size_t knn_block_rows(std::size_t p) {
  std::size_t rows = (std::size_t(1) << 11) / (p > 0 ? p : 1);
  rows -= rows % 8;  // whole vectors of four or eight rows
  return rows < 64 ? 64 : rows;
}

// Bytes of working memory of one query row's candidate set of capacity k.
inline double set_bytes(std::size_t k) {
  const double entries = static_cast<double>(set_entries(k));
  if (knn_keeps_sorted(k))
    return entries * static_cast<double>(sizeof(double) + sizeof(std::uint32_t));
  return entries * static_cast<double>(sizeof(Neighbour)) +
         static_cast<double>(set_slots(k)) * sizeof(std::int32_t);
}

// The working memory that a search of n query rows for k neighbours may
// take, whatever the thread count: about the size of its result (16 bytes
// an entry), and kLeastWorkingBytes however small the result. It binds
// only when k is large: a candidate set takes three to four times the room
// of a result row, and every thread holds a group of them.
const double kLeastWorkingBytes = 64.0 * 1024 * 1024;

inline double working_bytes(std::size_t n, std::size_t k) {
  return std::max(kLeastWorkingBytes,
                  16.0 * static_cast<double>(n) * static_cast<double>(k));
}

// How many candidate sets of capacity k fit in `bytes` (at least one).
inline std::size_t sets_within(std::size_t k, double bytes) {
  const double sets = bytes / set_bytes(k);
  return sets < 1.0 ? 1 : sets > 1e9 ? std::size_t(1e9)
                                     : static_cast<std::size_t>(sets);
}

// The working memory of the threads of one search, allocated before they
// start: room for `threads` threads, each with a group of at most `group`
// query rows (`share` rows at most per thread); `copy_blocks` when the
// vector loop may copy blocks of reference rows, `count_work` when the
// tree search's work is wanted. Each buffer holds one part per thread, on
// pages of its own (thread_parts.h).
struct KnnMemory {
  std::size_t group;
  std::size_t order_rows;
  ThreadParts<double> queries, keys, block, padded_queries;
  ThreadParts<std::uint32_t> rows;
  ThreadParts<Neighbour> large;
  ThreadParts<std::int32_t> hash;
  ThreadParts<TreeWork> work;
  ThreadParts<std::uint64_t> order;
  std::size_t threads;

  KnnMemory(const KnnProblem& pr, std::size_t threads, std::size_t share,
            bool copy_blocks, bool count_work)
      : threads(threads) {
    const bool tree = pr.tree != nullptr;
    group = tree ? 1
                 : std::max<std::size_t>(
                       1, std::min(knn_group_size(pr.k, pr.p), share));
    const bool sorted = knn_keeps_sorted(pr.k);
    const std::size_t entries = group * set_entries(pr.k);
    const std::size_t block_values =
        !tree && copy_blocks && knn_copies_blocks(group, pr.p)
            ? knn_block_rows(pr.p) * pr.p
            : 0;
    order_rows = tree ? share : 0;
    queries = ThreadParts<double>(threads, group * pr.p * kQueryCopies);
    keys = ThreadParts<double>(threads, sorted ? entries : 0);
    rows = ThreadParts<std::uint32_t>(threads, sorted ? entries : 0);
    large = ThreadParts<Neighbour>(threads, sorted ? 0 : entries);
    hash = ThreadParts<std::int32_t>(threads, group * set_slots(pr.k));
    block = ThreadParts<double>(threads, block_values);
    work = ThreadParts<TreeWork>(threads, count_work ? 1 : 0);
    order = ThreadParts<std::uint64_t>(threads, order_rows);
    padded_queries =
        ThreadParts<double>(threads, tree ? kLeafBatch * box_width(pr.p) : 0);
  }

  KnnScratch scratch(std::size_t t) const {
    return KnnScratch{queries.part(t), keys.part(t),  rows.part(t),
                      large.part(t),   hash.part(t),  block.part(t),
                      group,           work.part(t),  order.part(t),
                      order_rows,      padded_queries.part(t)};
  }

  // Adds what the tree searches of all threads did, when counted, to sum.
  void add_work(TreeWork& sum) const {
    for (std::size_t t = 0; work.part(0) != nullptr && t < threads; ++t)
      sum.add(*work.part(t));
  }
};

// Copies query rows i0 .. i0 + g - 1 into the scratch, each value `copies`
// times.
inline void gather_queries(const KnnProblem& pr, std::size_t i0, std::size_t g,
                           std::size_t copies, double* queries) {
  const std::size_t row_step = pr.p * copies;
  for (std::size_t r = 0; r < g; ++r)
    for (std::size_t c = 0; c < pr.p; ++c)
      for (std::size_t copy = 0; copy < copies; ++copy)
        queries[r * row_step + c * copies + copy] =
            pr.x[i0 + r + c * pr.x_stride];
}

#if QUODREL_HAVE_VECTORS
// The vector width of the scan with the lane tests of `Lanes`: four
// reference rows a vector, or with AVX-512 eight.
template <class Lanes>
struct ScanWidth {
  typedef FourRows<Lanes> Wide;
};

#if QUODREL_HAVE_AVX2_DISPATCH
template <>
struct ScanWidth<Avx512Lanes> {
  typedef EightRows Wide;
};
#endif

// The vector pass of g query rows (each value kCopies times, `row_step`
// apart) over block b, a vector of reference rows at a time, read where
// they lie or, when `block_copy` is not null, copied there first.
template <class Lanes>
struct BlockPass {
  typedef typename ScanWidth<Lanes>::Wide Wide;
  static const std::size_t kCopies = Wide::kCopies;
  template <class Set>
  static QUODREL_INLINE void scan(const double* queries, std::size_t row_step,
                                  std::size_t g, RowBlock b, Set* sets,
                                  double* block_copy) {
    if (block_copy != nullptr) b = copy_block(b, block_copy, Wide::kWidth);
    std::size_t r = 0;
    for (; r + 4 <= g; r += 4)
      scan_rows_lanes<4, Wide>(queries + r * row_step, b, sets + r);
    for (; r < g; ++r)
      scan_rows_lanes<1, Wide>(queries + r * row_step, b, sets + r);
  }
};
#else
template <class Lanes>
struct BlockPass {
  static const std::size_t kCopies = kQueryCopies;
};
#endif

// Offers every reference row of the problem, block by block, to the sets
// of the g query rows gathered in `queries` (by gather_queries, each value
// BlockPass<Lanes>::kCopies times).
// `block_copy`, when not null, is room for one copied block. `vectors`
// chooses the vector loop over the scalar one; both give identical results.
template <class Lanes, class Set>
QUODREL_INLINE void scan_reference_rows(const KnnProblem& pr,
                                        const double* queries, std::size_t g,
                                        Set* sets, double* block_copy,
                                        bool vectors) {
  QUODREL_EXACT_SCOPE
  const std::size_t p = pr.p;
  const std::size_t block = knn_block_rows(p);
  const std::size_t copies = BlockPass<Lanes>::kCopies;
  const std::size_t row_step = p * copies;
  for (std::size_t j0 = 0; j0 < pr.ny; j0 += block) {
    const std::size_t rows_here = std::min(pr.ny - j0, block);
    RowBlock b = rows_in_place(pr.y + j0, pr.y_stride, pr.first_row + j0,
                               rows_here, p);
#if QUODREL_HAVE_VECTORS
    if (vectors) {
      BlockPass<Lanes>::scan(queries, row_step, g, b, sets, block_copy);
      continue;
    }
#endif
    for (std::size_t r = 0; r < g; ++r)
      scan_rows_scalar(queries + r * row_step, copies, b, 0, sets[r]);
  }
}

// The exhaustive search of the query rows in `rows`, group by group: gather
// a group's query rows into contiguous scratch, open a set for each
// (visit.open(r, i, absent): r its place in the group, i its query row),
// offer the sets every reference row and hand each to visit.close(i, set).
// What the sets are (candidate sets, counts of rows within a radius, ...)
// is the visitor's: Visit::Set.
template <class Lanes, class Visit>
QUODREL_INLINE void search_query_groups(const KnnProblem& pr, ItemRange rows,
                                        const KnnScratch& scratch,
                                        bool vectors, const Visit& visit) {
  typedef typename Visit::Set Set;
  const std::size_t group = std::min(std::max<std::size_t>(scratch.group, 1),
                                     kMaxGroup);
  Set sets[kMaxGroup];
  for (std::size_t i0 = rows.begin; i0 < rows.end; i0 += group) {
    const std::size_t g = std::min(group, rows.end - i0);
    gather_queries(pr, i0, g, BlockPass<Lanes>::kCopies, scratch.queries);
    for (std::size_t r = 0; r < g; ++r)
      sets[r] = visit.open(r, i0 + r, absent_for(pr, i0 + r));
    scan_reference_rows<Lanes>(pr, scratch.queries, g, sets, scratch.block,
                               vectors);
    for (std::size_t r = 0; r < g; ++r) visit.close(i0 + r, sets[r]);
  }
}

// Candidate sets in the scratch, written out as result rows.
template <class CandidateSet>
struct NearestVisit {
  typedef CandidateSet Set;
  const KnnProblem& pr;
  const KnnScratch& scratch;
  Set open(std::size_t r, std::size_t, Absent absent) const {
    return empty_set(scratch, r, pr.k, absent, static_cast<const Set*>(nullptr));
  }
  void close(std::size_t i, Set& s) const {
    write_neighbours(s, i, pr.n_query, pr.positions, pr.distances);
  }
};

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

// Asks the processor to fetch the values of query row i.
inline void prefetch_query(const KnnProblem& pr, std::size_t i) {
  for (std::size_t c = 0; c < pr.p; ++c)
    __builtin_prefetch(pr.x + i + c * pr.x_stride);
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

// The search of the query rows in `rows` through the tree, each query row
// on its own, from start to end: in the problem's query_order, or without
// one in the order of order_by_leaf.
template <class Lanes, class Visit>
QUODREL_INLINE void tree_query_rows(const KnnProblem& pr, ItemRange rows,
                                    const KnnScratch& scratch, bool vectors,
                                    const Visit& visit) {
  TreeWork work{0.0, 0.0, 0.0};
  if (pr.query_order != nullptr) {
    // rows in that order lie all over x: their values are fetched ahead
    const std::size_t ahead = 4;
    for (std::size_t j = rows.begin; j < rows.end; ++j) {
      if (j + ahead < rows.end) prefetch_query(pr, pr.query_order[j + ahead]);
      tree_query_row<Lanes>(pr, pr.query_order[j], scratch, vectors, visit,
                            work);
    }
  } else {
    const std::size_t most = std::max<std::size_t>(scratch.order_rows, 1);
    for (std::size_t b = rows.begin; b < rows.end; b += most) {
      const ItemRange part{b, std::min(rows.end, b + most)};
      order_by_leaf(pr, part, scratch);
      for (std::size_t j = 0; j < part.end - part.begin; ++j)
        tree_query_row<Lanes>(pr, b + (scratch.order[j] & 0xffffffffu),
                              scratch, vectors, visit, work);
    }
  }
  if (scratch.work != nullptr) scratch.work->add(work);
}

// A search through the tree when the problem has one, else the exhaustive
// scan.
template <class Lanes, class Visit>
QUODREL_INLINE void search_query_rows(const KnnProblem& pr, ItemRange rows,
                                      const KnnScratch& scratch, bool vectors,
                                      const Visit& visit) {
  if (pr.tree != nullptr)
    tree_query_rows<Lanes>(pr, rows, scratch, vectors, visit);
  else
    search_query_groups<Lanes>(pr, rows, scratch, vectors, visit);
}

template <class Lanes, class Set>
QUODREL_INLINE void nearest_rows_in_set(const KnnProblem& pr, ItemRange rows,
                                        const KnnScratch& scratch,
                                        bool vectors) {
  const NearestVisit<Set> visit{pr, scratch};
  search_query_rows<Lanes>(pr, rows, scratch, vectors, visit);
}

template <class Lanes, TieRule Rule>
QUODREL_INLINE void nearest_rows_by_rule(const KnnProblem& pr, ItemRange rows,
                                         const KnnScratch& scratch,
                                         bool vectors) {
  if (knn_keeps_sorted(pr.k))
    nearest_rows_in_set<Lanes, SortedSet<Rule> >(pr, rows, scratch, vectors);
  else
    nearest_rows_in_set<Lanes, LargeSet<Rule> >(pr, rows, scratch, vectors);
}

template <class Lanes>
QUODREL_INLINE void nearest_rows_impl(const KnnProblem& pr, ItemRange rows,
                                      const KnnScratch& scratch, bool vectors) {
  if (pr.k == 0) return;
  if (pr.rule == TieRule::all_rows)
    nearest_rows_by_rule<Lanes, TieRule::all_rows>(pr, rows, scratch, vectors);
  else
    nearest_rows_by_rule<Lanes, TieRule::distinct>(pr, rows, scratch, vectors);
}

// The portable path: vector code for the baseline instruction set of the
// build, or plain scalar code.
inline void nearest_rows_portable(const KnnProblem& pr, ItemRange rows,
                                  const KnnScratch& scratch, bool vectors) {
  nearest_rows_impl<BaselineLanes>(pr, rows, scratch, vectors);
}

#if QUODREL_HAVE_AVX2_DISPATCH
// The same code compiled for AVX2 (with FMA), taken when the processor has
// them.
__attribute__((target("avx2,fma"))) inline void nearest_rows_avx2(
    const KnnProblem& pr, ItemRange rows, const KnnScratch& scratch) {
  nearest_rows_impl<Avx2Lanes>(pr, rows, scratch, true);
}

// And for AVX-512: eight reference rows a vector in the scan.
__attribute__((target("avx512f"))) inline void nearest_rows_avx512(
    const KnnProblem& pr, ItemRange rows, const KnnScratch& scratch) {
  nearest_rows_impl<Avx512Lanes>(pr, rows, scratch, true);
}

// first_leaves on the same instruction set: the portable build of the
// bounds' vectors goes through memory lane by lane.
__attribute__((target("avx2,fma"))) inline void first_leaves_avx2(
    const KnnProblem& pr, ItemRange rows, double* padded, std::uint32_t* leaf) {
  first_leaves(pr, rows, padded, leaf);
}

inline bool cpu_has_avx2() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
inline bool cpu_has_avx512() { return __builtin_cpu_supports("avx512f"); }
#else
inline bool cpu_has_avx2() { return false; }
inline bool cpu_has_avx512() { return false; }
#endif

QUODREL_EXACT_END

}  // namespace quodrel

#endif
