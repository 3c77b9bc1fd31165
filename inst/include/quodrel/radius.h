// The radius search: every reference row within a squared distance of each
// query row, found by the exhaustive scan or the tree of search.h in two
// passes, one that counts the rows of each query row and one that lists
// them in the places the counts give. The sets below take the offers of
// the search as the candidate sets do: a row at a NaN distance, above the
// radius (the cap) or excluded is absent; no set ever fills, so the scan
// offers every row at or below the radius, and the tree skips only nodes
// wholly beyond it. Plain C++ on raw arrays, like kernel.h.
#ifndef QUODREL_RADIUS_H
#define QUODREL_RADIUS_H

#include <cstddef>
#include <cstdint>

#include "candidates.h"
#include "exact_fp.h"
#include "search.h"

namespace quodrel {

// Counts the rows within the radius.
struct RadiusCount {
  std::size_t size;
  Absent absent;
};

// Lists them: the distance of each and its reference row counted from 1,
// in the order offered, at most `capacity` of them.
struct RadiusList {
  double* keys;
  std::int32_t* rows;
  std::size_t size;
  std::size_t capacity;
  Absent absent;
};

inline bool is_full(const RadiusCount&) { return false; }
inline bool is_full(const RadiusList&) { return false; }
inline double kth_key(const RadiusCount& s) { return s.absent.cap; }
inline double kth_key(const RadiusList& s) { return s.absent.cap; }

inline void place(RadiusCount& s, double, std::uint32_t) { ++s.size; }

inline void place(RadiusList& s, double d, std::uint32_t row) {
  if (s.size == s.capacity) return;  // never, when it was counted first
  s.keys[s.size] = d;
  s.rows[s.size] = static_cast<std::int32_t>(row + 1);
  ++s.size;
}

// Whether entry a comes before entry b: by distance, then by row.
inline bool comes_before(const double* keys, const std::int32_t* rows,
                         std::size_t a, std::size_t b) {
  return keys[a] < keys[b] || (keys[a] == keys[b] && rows[a] < rows[b]);
}

inline void swap_entries(double* keys, std::int32_t* rows, std::size_t a,
                         std::size_t b) {
  const double key = keys[a];
  keys[a] = keys[b];
  keys[b] = key;
  const std::int32_t row = rows[a];
  rows[a] = rows[b];
  rows[b] = row;
}

// Moves entry `at` down the heap of the first n entries, the last in the
// order at its root.
inline void sift_down(double* keys, std::int32_t* rows, std::size_t at,
                      std::size_t n) {
  for (;;) {
    std::size_t child = 2 * at + 1;
    if (child >= n) return;
    if (child + 1 < n && comes_before(keys, rows, child, child + 1)) ++child;
    if (!comes_before(keys, rows, at, child)) return;
    swap_entries(keys, rows, at, child);
    at = child;
  }
}

// Sorts n entries of two parallel arrays by distance, then row, in place:
// a heap sort, which needs no memory beyond the arrays (nothing may be
// allocated while the threads run) and no more than n log n steps.
inline void sort_by_distance_then_row(double* keys, std::int32_t* rows,
                                      std::size_t n) {
  for (std::size_t at = n / 2; at-- > 0;) sift_down(keys, rows, at, n);
  for (std::size_t end = n; end > 1; --end) {
    swap_entries(keys, rows, 0, end - 1);
    sift_down(keys, rows, 0, end - 1);
  }
}

// The first pass: counts[i] = rows within the radius of query row i.
struct RadiusCounting {
  typedef RadiusCount Set;
  std::size_t* counts;
  Set open(std::size_t, std::size_t, Absent absent) const {
    return Set{0, absent};
  }
  void close(std::size_t i, Set& s) const { counts[i] = s.size; }
};

// The second pass: the rows of query row i go to entries offsets[i] ..
// offsets[i + 1] - 1 of `keys` and `rows`, sorted, with `queries` holding
// first_query + i + 1, the query row counted from 1.
struct RadiusListing {
  typedef RadiusList Set;
  const std::size_t* offsets;
  double* keys;
  std::int32_t* rows;
  std::int32_t* queries;
  std::size_t first_query;
  Set open(std::size_t, std::size_t i, Absent absent) const {
    const std::size_t at = offsets[i];
    return Set{keys + at, rows + at, 0, offsets[i + 1] - at, absent};
  }
  void close(std::size_t i, Set& s) const {
    sort_by_distance_then_row(s.keys, s.rows, s.size);
    const std::int32_t query = static_cast<std::int32_t>(first_query + i + 1);
    for (std::size_t e = 0; e < s.size; ++e) queries[offsets[i] + e] = query;
  }
};

QUODREL_EXACT_BEGIN

// One pass over the query rows in `rows`, on the portable path.
template <class Visit>
inline void radius_rows_portable(const KnnProblem& pr, ItemRange rows,
                                 const KnnScratch& scratch, bool vectors,
                                 const Visit& visit) {
  search_query_rows<BaselineLanes>(pr, rows, scratch, vectors, visit);
}

#if QUODREL_HAVE_AVX2_DISPATCH
template <class Visit>
__attribute__((target("avx2,fma"))) inline void radius_rows_avx2(
    const KnnProblem& pr, ItemRange rows, const KnnScratch& scratch,
    const Visit& visit) {
  search_query_rows<Avx2Lanes>(pr, rows, scratch, true, visit);
}
#endif

QUODREL_EXACT_END

}  // namespace quodrel

#endif
