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
// collects admitted pairs in a reservoir of 2k and trims it to the k best
// only when it fills.
#ifndef QUODREL_CANDIDATES_H
#define QUODREL_CANDIDATES_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "exact_fp.h"
#include "neighbours.h"

namespace quodrel {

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

// How the rows reach a set: the exhaustive scan offers each query row's
// reference rows in increasing row order, a tree's leaves in any order.
enum class OfferOrder { in_row_order, any_order };

// The largest double below `bound`, so that d <= just_below(bound) is
// d < bound. Above zero, infinity included, that is the bit pattern less
// one; it is needed at every admission, so the common case avoids a call.
inline double just_below(double bound) {
  if (!(bound > 0))
    return std::nextafter(bound, -std::numeric_limits<double>::infinity());
  std::uint64_t bits;
  std::memcpy(&bits, &bound, sizeof bits);
  bits -= 1;
  std::memcpy(&bound, &bits, sizeof bits);
  return bound;
}

QUODREL_EXACT_BEGIN

// The largest k for which candidate sets are kept sorted.
const std::size_t kSortedSetLargestK = 128;

inline bool knn_keeps_sorted(std::size_t k) { return k <= kSortedSetLargestK; }

// A sorted set's room is a whole number of these: its AVX-512 admission
// (candidates_x86.h) moves entries eight at a time.
const std::size_t kSetLanes = 8;

// Entries a set of capacity k needs in the working memory.
inline std::size_t set_entries(std::size_t k) {
  if (!knn_keeps_sorted(k)) return 2 * k;
  return (k + kSetLanes - 1) / kSetLanes * kSetLanes;
}

// The number of keys below d (d not NaN), which is the place of d.
QUODREL_INLINE std::size_t rank_below(const double* keys, std::size_t size,
                                      double d) {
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
  double* keys;          // capacity k, room for set_entries(k)
  std::uint32_t* rows;   // rows[e]: the 0-based reference row of keys[e]
  std::size_t size;      // entries held
  std::size_t k;         // at least 1
  Absent absent;
};

// Puts d and its row at place `at` after moving the `moving` entries from
// `at` on up by one place.
template <TieRule Rule>
QUODREL_INLINE void insert_at(SortedSet<Rule>& s, std::size_t at,
                              std::size_t moving, double d,
                              std::uint32_t row) {
  std::memmove(s.keys + at + 1, s.keys + at, moving * sizeof(double));
  std::memmove(s.rows + at + 1, s.rows + at, moving * sizeof(std::uint32_t));
  s.keys[at] = d;
  s.rows[at] = row;
}

// Adds an entry at place `at`; a full set loses its last entry.
template <TieRule Rule>
QUODREL_INLINE void add_at(SortedSet<Rule>& s, std::size_t at, double d,
                           std::uint32_t row) {
  if (s.size < s.k) {
    insert_at(s, at, s.size - at, d, row);
    ++s.size;
  } else {
    insert_at(s, at, s.size - 1 - at, d, row);
  }
}

// d is not NaN, not above the cap, and `row` is not excluded.
QUODREL_INLINE void place(SortedSet<TieRule::distinct>& s, double d,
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

QUODREL_INLINE void place(SortedSet<TieRule::all_rows>& s, double d,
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

// For large k: a reservoir of up to 2k entries in no particular order, and
// a threshold, the k-th best entry of the reservoir when it last filled (the
// worst of the first k before that, none before those): a pair beyond the
// threshold cannot be among the k best.
// When the reservoir fills, a selection (linear on average) keeps its k
// best and sets the threshold, so an admission costs a constant on average;
// the result is sorted once, when it is written. Under Distinct the
// reservoir never holds a key twice: a hash table of its keys finds the
// entry of a key already present, which keeps the lower row.
template <TieRule Rule>
struct LargeSet {
  Neighbour* entries;    // capacity 2k
  std::int32_t* slots;   // hash table of entries by key, set_slots(k) long
  std::size_t size;      // entries held
  std::size_t k;         // at least 1
  bool full;             // the threshold is set
  Neighbour threshold;   // the k-th best entry when the reservoir last filled
  Absent absent;
  double* room;          // the thread's room for the AVX-512 selection
                         // (select_room_values(k) doubles), or null
};

// Doubles of working room for the AVX-512 selection of a large set of
// capacity k (candidates_x86.h): three stretches of 2k keys and a vector.
inline std::size_t select_room_values(std::size_t k) {
  return knn_keeps_sorted(k) ? 0 : 3 * (2 * k + kSetLanes);
}

// Slots of the hash table of a large set: a power of two at least 4k, so
// that it is at most half full.
inline std::size_t set_slots(std::size_t k) {
  if (knn_keeps_sorted(k)) return 0;
  // every bit below the highest of 4k - 1 set, plus one: no loop, since
  // every probe under Distinct asks for it
  std::uint64_t n = 4 * static_cast<std::uint64_t>(k) - 1;
  n |= n >> 1;
  n |= n >> 2;
  n |= n >> 4;
  n |= n >> 8;
  n |= n >> 16;
  n |= n >> 32;
  return static_cast<std::size_t>(n + 1);
}

QUODREL_INLINE std::size_t key_slot(double key, std::size_t n_slots) {
  // -0 and +0 are the same key
  const std::uint64_t bits = key_bits(key + 0.0);
  return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 20) &
         (n_slots - 1);
}

// The slot that holds `key`, or the empty slot where it would go.
template <TieRule Rule>
QUODREL_INLINE std::size_t find_slot(const LargeSet<Rule>& s, double key) {
  const std::size_t n = set_slots(s.k);
  std::size_t at = key_slot(key, n);
  while (s.slots[at] >= 0 && s.entries[s.slots[at]].key != key)
    at = (at + 1) & (n - 1);
  return at;
}

// The first empty slot from that of `key`, for a key the table does not
// hold: no key needs comparing.
template <TieRule Rule>
QUODREL_INLINE std::size_t empty_slot(const LargeSet<Rule>& s, double key) {
  const std::size_t n = set_slots(s.k);
  std::size_t at = key_slot(key, n);
  while (s.slots[at] >= 0) at = (at + 1) & (n - 1);
  return at;
}

// The table of the reservoir's keys, made anew (after a selection has moved
// the entries); they are distinct.
template <TieRule Rule>
inline void index_keys(LargeSet<Rule>& s) {
  if (Rule != TieRule::distinct) return;
  std::fill(s.slots, s.slots + set_slots(s.k), -1);
  for (std::size_t e = 0; e < s.size; ++e)
    s.slots[empty_slot(s, s.entries[e].key)] = static_cast<std::int32_t>(e);
}

// Keeps the k best entries of the reservoir (in no order) and makes the
// k-th of them the threshold.
template <TieRule Rule>
inline void select_best(LargeSet<Rule>& s) {
  if (s.size <= s.k) return;
  std::nth_element(s.entries, s.entries + s.k - 1, s.entries + s.size,
                   ByKeyThenRow());
  s.size = s.k;
  s.full = true;
  s.threshold = s.entries[s.k - 1];
  index_keys(s);
}

template <TieRule Rule>
inline bool is_full(const LargeSet<Rule>& s) { return s.full; }
template <TieRule Rule>
inline double kth_key(const LargeSet<Rule>& s) { return s.threshold.key; }

// How a full reservoir is trimmed to its k best: select_best here, or its
// AVX-512 build (candidates_x86.h).
struct PlainSelect {
  template <TieRule Rule>
  void operator()(LargeSet<Rule>& s) const { select_best(s); }
};

template <TieRule Rule, class Select>
QUODREL_INLINE void place_in(LargeSet<Rule>& s, double d, std::uint32_t row,
                             const Select& select) {
  if (s.full && (d > s.threshold.key ||
                 (d == s.threshold.key && row > s.threshold.row &&
                  Rule == TieRule::all_rows)))
    return;
  if (Rule == TieRule::distinct) {
    const std::size_t at = find_slot(s, d);
    if (s.slots[at] >= 0) {  // present: keep the lower row
      Neighbour& e = s.entries[s.slots[at]];
      if (row < e.row) e.row = row;
      return;
    }
    s.slots[at] = static_cast<std::int32_t>(s.size);
  }
  s.entries[s.size++] = Neighbour{d, row};
  if (s.size == 2 * s.k) {
    select(s);
  } else if (!s.full && s.size == s.k) {  // the first k: their worst bounds
    s.full = true;
    s.threshold = *std::max_element(s.entries, s.entries + s.k, ByKeyThenRow());
  }
}

template <TieRule Rule>
QUODREL_INLINE void place(LargeSet<Rule>& s, double d, std::uint32_t row) {
  place_in(s, d, row, PlainSelect());
}

template <TieRule Rule>
inline void write_neighbours(LargeSet<Rule>& s, std::size_t i,
                             std::size_t n_rows, std::uint32_t* positions,
                             double* distances) {
  // The whole reservoir sorted, of which the first k are the set, in the
  // room of the AVX-512 selection (no selection needed first, and no table
  // of keys after it); without that room, the k best selected and sorted in
  // the room the selection leaves.
  if (s.room != nullptr) {
    sort_neighbours(s.entries, s.size, reinterpret_cast<Neighbour*>(s.room));
    s.size = std::min(s.size, s.k);
  } else {
    select_best(s);
    sort_neighbours(s.entries, s.size, s.entries + s.size);
  }
  for (std::size_t rank = 0; rank < s.size; ++rank) {
    positions[i + rank * n_rows] = s.entries[rank].row + 1;
    distances[i + rank * n_rows] = s.entries[rank].key;
  }
}

// Offers reference row `row` at distance d to the set, in any order. The
// steps of an admission are always inlined, so that they run on the
// instruction set of the search that calls them (AVX2 in the vector loop):
// a tree search at large k admits hundreds of rows per query row.
template <class Set>
QUODREL_INLINE void offer(Set& s, double d, std::uint32_t row) {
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
