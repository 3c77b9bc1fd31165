// The nearest-neighbour search of a range of query rows: the exhaustive
// scan of the reference rows in blocks (scan.h), group by group of query
// rows, or the search through the tree (tree_search.h), with the candidate
// set that holds the tie rule (candidates.h); and its builds for each
// instruction set. Plain C++ on raw column-major arrays, like kernel.h.
#ifndef QUODREL_SEARCH_H
#define QUODREL_SEARCH_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "candidates.h"
#include "exact_fp.h"
#include "kernel.h"
#include "scan.h"
#include "scan_seed.h"
#include "search_problem.h"
#include "tree.h"
#include "tree_search.h"

namespace quodrel {

QUODREL_EXACT_BEGIN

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

// The vector pass of g query rows (gathered by gather_queries, each value
// kCopies times, query row r's from queries + r * row_step on) over
// block b, a vector of reference rows at a time, read where they lie or,
// when `block_copy` is not null, copied there first; in chunks when
// `chunked` (scan_in_chunks), with the loop over the columns unrolled at
// up to kMostUnrolledColumns.
template <class Lanes>
struct BlockPass {
  typedef typename ScanWidth<Lanes>::Wide Wide;
  typedef typename Wide::Vector Vector;
  static const std::size_t kCopies = Wide::kCopies;
  template <class Set>
  static QUODREL_INLINE void scan(const double* queries, std::size_t row_step,
                                  std::size_t g, RowBlock b, Set* sets,
                                  double* block_copy, bool chunked) {
    if (block_copy != nullptr) b = copy_block(b, block_copy, Wide::kWidth);
    if (!chunked) {
      std::size_t r = 0;
      for (; r + kPassQueries <= g; r += kPassQueries)
        scan_rows_lanes<kPassQueries, Wide>(queries + r * row_step, b,
                                            sets + r);
      for (; r < g; ++r)
        scan_rows_lanes<1, Wide>(queries + r * row_step, b, sets + r);
      return;
    }
    const ChunkRun<kPassQueries, Vector> run = chunk_run<kPassQueries>(b.p);
    const ChunkRun<1, Vector> run_one = chunk_run<1>(b.p);
    std::size_t r = 0;
    for (; r + kPassQueries <= g; r += kPassQueries)
      scan_rows_chunked<kPassQueries, Wide>(queries + r * row_step, b,
                                            sets + r, run);
    for (; r < g; ++r)
      scan_rows_chunked<1, Wide>(queries + r * row_step, b, sets + r, run_one);
  }
  // The chunks of Q query rows at p columns: the loop over the columns
  // unrolled up to kMostUnrolledColumns.
  template <int Q>
  static QUODREL_INLINE ChunkRun<Q, Vector> chunk_run(std::size_t p) {
    switch (p) {
      case 2: return &Wide::template chunk<Q, 2>;
      case 3: return &Wide::template chunk<Q, 3>;
      case 4: return &Wide::template chunk<Q, 4>;
      case 5: return &Wide::template chunk<Q, 5>;
      case 6: return &Wide::template chunk<Q, 6>;
      case 7: return &Wide::template chunk<Q, 7>;
      case 8: return &Wide::template chunk<Q, 8>;
      default: return &Wide::template chunk<Q, 0>;
    }
  }
};
#else
template <class Lanes>
struct BlockPass {
  static const std::size_t kCopies = kQueryCopies;
};
#endif

// Seeds the sets of the g query rows from the first reference rows where
// the lanes and the sets can (scan_seed.h: AVX-512, candidate sets), and
// returns the number of rows that took: none here.
template <class Lanes>
struct Seeding {
  template <class Set>
  static std::size_t seed(const KnnProblem&, const double*, std::size_t,
                          Set*, double*) {
    return 0;
  }
};

#if QUODREL_HAVE_AVX2_DISPATCH
template <>
struct Seeding<Avx512Lanes> {
  template <class Set>
  static std::size_t seed(const KnnProblem&, const double*, std::size_t,
                          Set*, double*) {
    return 0;
  }
  template <TieRule Rule>
  static QUODREL_INLINE std::size_t seed(const KnnProblem& pr,
                                         const double* queries, std::size_t g,
                                         SortedSet<Rule>* sets, double* room) {
    return seed_candidates(pr, queries, g, sets, room);
  }
  template <TieRule Rule>
  static QUODREL_INLINE std::size_t seed(const KnnProblem& pr,
                                         const double* queries, std::size_t g,
                                         LargeSet<Rule>* sets, double* room) {
    return seed_candidates(pr, queries, g, sets, room);
  }
  template <class Set>
  static QUODREL_INLINE std::size_t seed_candidates(const KnnProblem& pr,
                                                    const double* queries,
                                                    std::size_t g, Set* sets,
                                                    double* room) {
    const std::size_t m = seed_rows(pr.k, pr.p, pr.ny);
    if (m == 0 || room == nullptr) return 0;
    const std::size_t row_step = pr.p * EightRows::kCopies;
    const RowBlock b = rows_in_place(pr.y, pr.y_stride, pr.first_row, m, pr.p);
    std::size_t r = 0;
    for (; r + kPassQueries <= g; r += kPassQueries)
      seed_sets<kPassQueries>(queries + r * row_step, b, sets + r, room);
    for (; r < g; ++r)
      seed_sets<1>(queries + r * row_step, b, sets + r, room);
    return m;
  }
};
#endif

// Offers every reference row of the problem, block by block, to the sets
// of the g query rows gathered in `queries` (by gather_queries, each value
// BlockPass<Lanes>::kCopies times), after seeding them where it pays.
// `scratch.block`, when not null, is room for one copied block. `vectors`
// chooses the vector loop over the scalar one; both give identical results.
template <class Lanes, class Set>
QUODREL_INLINE void scan_reference_rows(const KnnProblem& pr,
                                        const double* queries, std::size_t g,
                                        Set* sets, const KnnScratch& scratch,
                                        bool vectors) {
  QUODREL_EXACT_SCOPE
  const std::size_t p = pr.p;
  const std::size_t block = knn_block_rows(p);
  const std::size_t copies = BlockPass<Lanes>::kCopies;
  const std::size_t row_step = p * copies;
  double* const block_copy = scratch.block;
  const std::size_t seeded =
      vectors ? Seeding<Lanes>::seed(pr, queries, g, sets, scratch.seed) : 0;
  const bool chunked = scan_in_chunks(p, pr.k);
  for (std::size_t j0 = seeded; j0 < pr.ny; j0 += block) {
    const std::size_t rows_here = std::min(pr.ny - j0, block);
    RowBlock b = rows_in_place(pr.y + j0, pr.y_stride, pr.first_row + j0,
                               rows_here, p);
#if QUODREL_HAVE_VECTORS
    if (vectors) {
      BlockPass<Lanes>::scan(queries, row_step, g, b, sets, block_copy,
                             chunked);
      continue;
    }
#endif
    for (std::size_t r = 0; r < g; ++r) {
      const GatheredRow row = gathered_row(r, g, p, copies);
      scan_rows_scalar(queries + row.start, row.step, b, 0, sets[r]);
    }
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
    scan_reference_rows<Lanes>(pr, scratch.queries, g, sets, scratch,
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

// The tree search on the instruction set of `Lanes`: with vector
// instructions a function of its own, so that the scan's code, in the
// function that calls it, is compiled as it would be without the tree (a
// change in the tree once made the scan's admissions at k = 100 13-20%
// slower, by the registers and the layout GCC then chose).
template <class Lanes>
struct TreeRows {
  template <class Visit>
  static QUODREL_INLINE void run(const KnnProblem& pr, ItemRange rows,
                                 const KnnScratch& scratch, bool vectors,
                                 const Visit& visit) {
    tree_query_rows<Lanes>(pr, rows, scratch, vectors, visit);
  }
};

#if QUODREL_HAVE_AVX2_DISPATCH
template <>
struct TreeRows<Avx2Lanes> {
  template <class Visit>
  __attribute__((target("avx2,fma"), noinline)) static void run(
      const KnnProblem& pr, ItemRange rows, const KnnScratch& scratch,
      bool vectors, const Visit& visit) {
    tree_query_rows<Avx2Lanes>(pr, rows, scratch, vectors, visit);
  }
};

template <>
struct TreeRows<Avx512Lanes> {
  template <class Visit>
  __attribute__((target("avx512f,avx512vl"), noinline)) static void run(
      const KnnProblem& pr, ItemRange rows, const KnnScratch& scratch,
      bool vectors, const Visit& visit) {
    tree_query_rows<Avx512Lanes>(pr, rows, scratch, vectors, visit);
  }
};
#endif

// A search through the tree when the problem has one, else the exhaustive
// scan.
template <class Lanes, class Visit>
QUODREL_INLINE void search_query_rows(const KnnProblem& pr, ItemRange rows,
                                      const KnnScratch& scratch, bool vectors,
                                      const Visit& visit) {
  if (pr.tree != nullptr)
    TreeRows<Lanes>::run(pr, rows, scratch, vectors, visit);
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

// And for AVX-512 (with its instructions on four- and eight-lane vectors):
// eight reference rows a vector in the scan.
__attribute__((target("avx512f,avx512vl"))) inline void nearest_rows_avx512(
    const KnnProblem& pr, ItemRange rows, const KnnScratch& scratch) {
  nearest_rows_impl<Avx512Lanes>(pr, rows, scratch, true);
}

inline bool cpu_has_avx2() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
// (The tree's groups of query rows use a byte test of AVX-512BW, which
// every processor with AVX-512VL has.)
inline bool cpu_has_avx512() {
  return __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512bw");
}
#else
inline bool cpu_has_avx2() { return false; }
inline bool cpu_has_avx512() { return false; }
#endif

QUODREL_EXACT_END

}  // namespace quodrel

#endif
