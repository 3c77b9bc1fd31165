// Candidate sets of the nearest-neighbour search: the k best reference rows
// of one query row seen so far, under one of two rules. Plain C++ on raw
// arrays, like kernel.h.
//
// Rules, over the (distance, row) pairs offered, whatever their order:
//   - Distinct: the min(k, number of distinct distances) smallest distinct
//     distances, each with the lowest row at that distance;
//   - AllRows: the k smallest pairs in (distance, row) order, so rows at the
//     same distance are all kept.
// A pair whose distance is NaN, whose row is the query's excluded row, or
// whose distance is above the set's cap (a caliper; +Inf for none) counts
// as absent and changes nothing. Because the outcome depends only on the set
// of pairs offered, partial results (blocks of reference rows, shards, the
// leaves of a tree) combine exactly by offering one to another.
//
// Two containers hold either rule. Up to kSortedSetLargestK entries the set
// is kept in order (SortedSet): the place of a distance is a count of
// smaller keys, done without a branch, and the result needs no sort. Above
// that, moving half the keys at every admission costs too much: LargeSet
// keeps a sorted part of at most k entries and collects admitted pairs
// unsorted behind it, sorting and trimming both only when that buffer fills.
#ifndef QUODREL_CANDIDATES_H
#define QUODREL_CANDIDATES_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "exact_fp.h"

namespace quodrel {

struct Neighbour {
  double key;          // squared distance
  std::uint32_t row;   // 0-based row of the reference matrix
};

// Ascending key, then ascending row. Outside the exact-arithmetic region (it
// does no arithmetic), like std::sort: GCC inlines nothing across differing
// optimisation options.
struct ByKeyThenRow {
  bool operator()(const Neighbour& a, const Neighbour& b) const {
    return a.key < b.key || (a.key == b.key && a.row < b.row);
  }
};

// No excluded row.
const std::uint32_t kNoRow = std::numeric_limits<std::uint32_t>::max();

// Which reference rows count as absent for one query row, besides rows at a
// NaN distance: `excluded` (kNoRow for none) and every row farther than
// `cap` (+Inf for no caliper).
struct Absent {
  std::uint32_t excluded;
  double cap;
};

inline Absent nothing_absent() {
  return Absent{kNoRow, std::numeric_limits<double>::infinity()};
}

enum class TieRule { distinct, all_rows };

// The largest double below `bound`, so that d <= below(bound) is d < bound.
inline double just_below(double bound) {
  return std::nextafter(bound, -std::numeric_limits<double>::infinity());
}

QUODREL_EXACT_BEGIN

// The largest k for which candidate sets are kept sorted.
const std::size_t kSortedSetLargestK = 128;

inline bool knn_keeps_sorted(std::size_t k) { return k <= kSortedSetLargestK; }

// Entries a set of capacity k needs in the working memory.
inline std::size_t set_entries(std::size_t k) {
  return knn_keeps_sorted(k) ? k : 2 * k;
}

// The number of keys below d (d not NaN), which is the place of d.
inline std::size_t rank_below(const double* keys, std::size_t size, double d) {
  std::size_t e = 0;
  std::size_t n = 0;
#if defined(__GNUC__)
  typedef double keys4 __attribute__((vector_size(32)));
  typedef long long counts4 __attribute__((vector_size(32)));
  // a true comparison is -1 in its lane; two sums keep two loads in flight
  counts4 below0 = counts4{0, 0, 0, 0};
  counts4 below1 = counts4{0, 0, 0, 0};
  const keys4 dv = keys4{d, d, d, d};
  for (; e + 8 <= size; e += 8) {
    keys4 k0, k1;
    std::memcpy(&k0, keys + e, sizeof k0);
    std::memcpy(&k1, keys + e + 4, sizeof k1);
    below0 -= (counts4)(k0 < dv);
    below1 -= (counts4)(k1 < dv);
  }
  for (; e + 4 <= size; e += 4) {
    keys4 k0;
    std::memcpy(&k0, keys + e, sizeof k0);
    below0 -= (counts4)(k0 < dv);
  }
  below0 += below1;
  n = static_cast<std::size_t>(below0[0] + below0[1] + below0[2] + below0[3]);
#endif
  for (; e < size; ++e) n += keys[e] < d;
  return n;
}

// A set kept as it is defined: keys ascending (distinct under Distinct;
// with rows ascending among equal keys under AllRows).
template <TieRule Rule>
struct SortedSet {
  double* keys;          // capacity k
  std::uint32_t* rows;   // rows[e]: the 0-based reference row of keys[e]
  std::size_t size;      // entries held
  std::size_t k;         // at least 1
  Absent absent;
};

// Puts d and its row at place `at` after moving the `moving` entries from
// `at` on up by one place.
template <TieRule Rule>
inline void insert_at(SortedSet<Rule>& s, std::size_t at, std::size_t moving,
                      double d, std::uint32_t row) {
  std::memmove(s.keys + at + 1, s.keys + at, moving * sizeof(double));
  std::memmove(s.rows + at + 1, s.rows + at, moving * sizeof(std::uint32_t));
  s.keys[at] = d;
  s.rows[at] = row;
}

// Adds an entry at place `at`; a full set loses its last entry.
template <TieRule Rule>
inline void add_at(SortedSet<Rule>& s, std::size_t at, double d,
                   std::uint32_t row) {
  if (s.size < s.k) {
    insert_at(s, at, s.size - at, d, row);
    ++s.size;
  } else {
    insert_at(s, at, s.size - 1 - at, d, row);
  }
}

// d is not NaN, not above the cap, and `row` is not excluded.
inline void place(SortedSet<TieRule::distinct>& s, double d,
                  std::uint32_t row) {
  const bool full = s.size == s.k;
  if (full && d > s.keys[s.size - 1]) return;
  const std::size_t at = rank_below(s.keys, s.size, d);
  if (at < s.size && s.keys[at] == d) {  // present: keep the lower row
    if (row < s.rows[at]) s.rows[at] = row;
    return;
  }
  if (full && at == s.size) return;
  add_at(s, at, d, row);
}

inline void place(SortedSet<TieRule::all_rows>& s, double d,
                  std::uint32_t row) {
  std::size_t at = rank_below(s.keys, s.size, d);
  while (at < s.size && s.keys[at] == d && s.rows[at] < row) ++at;
  if (at < s.size && s.keys[at] == d && s.rows[at] == row) return;
  if (s.size == s.k && at == s.size) return;
  add_at(s, at, d, row);
}

// The k-th key once the set is full.
template <TieRule Rule>
inline bool is_full(const SortedSet<Rule>& s) { return s.size == s.k; }
template <TieRule Rule>
inline double kth_key(const SortedSet<Rule>& s) { return s.keys[s.k - 1]; }

template <TieRule Rule>
inline void write_neighbours(SortedSet<Rule>& s, std::size_t i,
                             std::size_t n_rows, std::uint32_t* positions,
                             double* distances) {
  for (std::size_t rank = 0; rank < s.size; ++rank) {
    positions[i + rank * n_rows] = s.rows[rank] + 1;
    distances[i + rank * n_rows] = s.keys[rank];
  }
}

// A sorted part entries[0 .. kept) that obeys the rule and holds at most k
// entries, and behind it, up to entries[2k - 1], admitted pairs not yet
// sorted in.
template <TieRule Rule>
struct LargeSet {
  Neighbour* entries;  // capacity 2k
  std::size_t kept;
  std::size_t size;    // kept plus the pairs waiting
  std::size_t k;       // at least 1
  Absent absent;
};

// Drops, among equal keys, every entry but the first (the lowest row).
inline std::size_t keep_distinct(Neighbour* e, std::size_t n,
                                 TieRule rule) {
  if (rule == TieRule::all_rows || n == 0) return n;
  std::size_t out = 1;
  for (std::size_t i = 1; i < n; ++i) {
    if (e[i].key != e[out - 1].key) e[out++] = e[i];
  }
  return out;
}

template <TieRule Rule>
inline void settle(LargeSet<Rule>& s) {
  if (s.size == s.kept) return;
  std::sort(s.entries, s.entries + s.size, ByKeyThenRow());
  s.kept = std::min(keep_distinct(s.entries, s.size, Rule), s.k);
  s.size = s.kept;
}

template <TieRule Rule>
inline bool is_full(const LargeSet<Rule>& s) { return s.kept == s.k; }
template <TieRule Rule>
inline double kth_key(const LargeSet<Rule>& s) { return s.entries[s.k - 1].key; }

template <TieRule Rule>
inline void place(LargeSet<Rule>& s, double d, std::uint32_t row) {
  if (is_full(s) && d > kth_key(s)) return;
  s.entries[s.size++] = Neighbour{d, row};
  if (s.size == 2 * s.k) settle(s);
}

template <TieRule Rule>
inline void write_neighbours(LargeSet<Rule>& s, std::size_t i,
                             std::size_t n_rows, std::uint32_t* positions,
                             double* distances) {
  settle(s);
  for (std::size_t rank = 0; rank < s.kept; ++rank) {
    positions[i + rank * n_rows] = s.entries[rank].row + 1;
    distances[i + rank * n_rows] = s.entries[rank].key;
  }
}

// Offers reference row `row` at distance d to the set, in any order.
template <class Set>
inline void offer(Set& s, double d, std::uint32_t row) {
  if (!(d <= s.absent.cap) || row == s.absent.excluded) return;
  place(s, d, row);
}

// The largest distance that can still change the set when reference rows
// are offered in increasing row order: then a row at the k-th key comes
// after the row holding it and cannot replace it, under either rule. Never
// above the cap; a NaN distance is never at or below it.
template <class Set>
inline double scan_limit(const Set& s) {
  if (!is_full(s)) return s.absent.cap;
  return std::min(s.absent.cap, just_below(kth_key(s)));
}

// The same for rows offered in any order: a row at the k-th key may still
// come before the row holding it.
template <class Set>
inline double any_order_limit(const Set& s) {
  if (!is_full(s)) return s.absent.cap;
  return std::min(s.absent.cap, kth_key(s));
}

QUODREL_EXACT_END

}  // namespace quodrel

#endif
