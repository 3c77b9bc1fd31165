// The nearest-neighbour search problem on whitened rows, and the working
// memory of the threads that search it: which reference rows each query row
// may see, and how many query rows a thread takes together. Plain C++ on
// raw column-major arrays, like kernel.h.
#ifndef QUODREL_SEARCH_PROBLEM_H
#define QUODREL_SEARCH_PROBLEM_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "candidates.h"
#include "exact_fp.h"
#include "kernel.h"
#include "scan.h"
#include "scan_seed.h"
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
//   - query_leaves: (for the tree search) null, or the leaf that the search
//     of each query row enters first (first_leaves), the rows coming in the
//     order of these leaves (leaf_order), so that the search need not put
//     them in that order itself.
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
  const std::uint32_t* query_leaves;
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
// when `block` is not null, a copy of one block of reference rows,
// knn_block_rows(p) rows of p values; and, when `seed` is not null, room
// to seed four query rows' sets from the first rows (scan_seed.h). A group
// above kMaxGroup is taken as kMaxGroup.
const std::size_t kMaxGroup = 512;

// Query rows whose first leaves are sought together: each step down the
// tree reads a box that the cache rarely holds, and the steps of one query
// row wait on each other, while those of different rows can overlap.
const std::size_t kLeafBatch = 8;

// Query rows in leaf order searched together (tree_groups.h); their values
// take the room of a batch of kLeafBatch padded rows.
const std::size_t kTreeGroup = 8;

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
  double* select_room;  // select_room_values(k)
  double* seed;  // seed_room_values(seed_rows(k, p, ny)), or null
};

// The empty candidate set of the group's query row r.
template <TieRule Rule>
inline SortedSet<Rule> empty_set(const KnnScratch& m, std::size_t r,
                                 std::size_t k, Absent absent,
                                 const SortedSet<Rule>*) {
  const std::size_t room = set_entries(k);
  return SortedSet<Rule>{m.keys + r * room, m.rows + r * room, 0, k, absent};
}

template <TieRule Rule>
inline LargeSet<Rule> empty_set(const KnnScratch& m, std::size_t r,
                                std::size_t k, Absent absent,
                                const LargeSet<Rule>*) {
  LargeSet<Rule> s{m.entries + r * set_entries(k), m.slots + r * set_slots(k),
                   0, k, false, Neighbour{0, 0}, absent, m.select_room};
  index_keys(s);
  return s;
}

// Whether the vector loop copies each block of reference rows so that the
// values of each vector's rows lie together: in place, the p columns of a
// block of `y` lie nrow(y) apart, on as many memory pages, and a pass over
// a vector's rows reads p separate stretches; with many columns the address
// translations no longer fit the processor's first-level table. The copy
// pays off from about ten columns, with a group of query rows large enough
// to reuse it many times (kMaxGroup: at 20 columns, copied blocks and 512
// query rows ran 10-15% faster than 128 query rows on blocks in place, and
// 128 query rows on copied blocks no faster); at 5 and 8 columns the copy
// made no difference.
const std::size_t kCopiedColumns = 10;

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
// A large set's share includes its thread's room for the selection, which
// is the thread's alone; counted with each set, it is within bounds however
// many sets a thread holds.
inline double set_bytes(std::size_t k) {
  const double entries = static_cast<double>(set_entries(k));
  if (knn_keeps_sorted(k))
    return entries * static_cast<double>(sizeof(double) + sizeof(std::uint32_t));
  return entries * static_cast<double>(sizeof(Neighbour)) +
         static_cast<double>(set_slots(k)) * sizeof(std::int32_t) +
         static_cast<double>(select_room_values(k)) * sizeof(double);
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
  ThreadParts<double> queries, keys, block, padded_queries, select_room, seed;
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
    group = tree ? (knn_keeps_sorted(pr.k) ? kTreeGroup : 1)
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
    select_room = ThreadParts<double>(threads, select_room_values(pr.k));
    seed = ThreadParts<double>(
        threads, tree ? 0 : seed_room_values(seed_rows(pr.k, pr.p, pr.ny)));
  }

  KnnScratch scratch(std::size_t t) const {
    return KnnScratch{queries.part(t), keys.part(t),  rows.part(t),
                      large.part(t),   hash.part(t),  block.part(t),
                      group,           work.part(t),  order.part(t),
                      order_rows,      padded_queries.part(t),
                      select_room.part(t), seed.part(t)};
  }

  // Adds what the tree searches of all threads did, when counted, to sum.
  void add_work(TreeWork& sum) const {
    for (std::size_t t = 0; work.part(0) != nullptr && t < threads; ++t)
      sum.add(*work.part(t));
  }
};

// Where query row r of g gathered by gather_queries lies: its values start
// at `start` and lie `step` apart. The rows are taken kPassQueries at a
// time, as the scan's vector passes take them, their values interleaved
// (pass_value_at); the rows past the last such group lie one after another.
// Either way the values of rows r .. r + Q - 1 of a pass start at r * p *
// copies.
struct GatheredRow {
  std::size_t start;
  std::size_t step;
};

inline GatheredRow gathered_row(std::size_t r, std::size_t g, std::size_t p,
                                std::size_t copies) {
  const std::size_t in_groups = g - g % kPassQueries;
  if (r >= in_groups) return GatheredRow{r * p * copies, copies};
  const std::size_t group = r - r % kPassQueries;
  return GatheredRow{
      group * p * copies + pass_value_at<kPassQueries>(r - group, 0, copies),
      kPassQueries * copies};
}

// Copies query rows i0 .. i0 + g - 1 into the scratch, each value `copies`
// times, where gathered_row says.
inline void gather_queries(const KnnProblem& pr, std::size_t i0, std::size_t g,
                           std::size_t copies, double* queries) {
  for (std::size_t r = 0; r < g; ++r) {
    const GatheredRow row = gathered_row(r, g, pr.p, copies);
    for (std::size_t c = 0; c < pr.p; ++c)
      for (std::size_t copy = 0; copy < copies; ++copy)
        queries[row.start + c * row.step + copy] =
            pr.x[i0 + r + c * pr.x_stride];
  }
}

QUODREL_EXACT_END

}  // namespace quodrel

#endif
