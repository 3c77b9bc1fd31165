// The start of the exhaustive scan (scan.h) on AVX-512: the candidate sets'
// first entries chosen at once from the distances of the first reference
// rows. Offered one by one in row order, the first m rows are admitted
// about k * (1 + ln(m / k)) times, each a vector insertion after a branch
// that the processor rarely predicts. Chosen at once, they cost a pass over
// the distances for a bound on the k-th smallest (from the minima of groups
// of them), a copy of the few at or below it and their ranks among each
// other, with no branch that depends on a distance. The sets end as if
// every row had been offered in order, bit for bit.
#ifndef QUODREL_SCAN_SEED_H
#define QUODREL_SCAN_SEED_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "candidates.h"
#include "candidates_x86.h"
#include "exact_fp.h"
#include "scan.h"

namespace quodrel {

// The most reference rows that seed a set, and how many rows per unit of
// its capacity. Each row seeded rather than offered saves admissions at
// large k: the scan admits about k * ln(ny / m) rows after m seeded ones,
// and at k = 100 an admission costs about as much as a pass over a few
// thousand pair-columns. 8192 rows at most (2048 before) made one thread's
// scan of 20000 reference rows 12-21% faster at k = 100 and p = 5 and 20,
// and 20% at k = 1000; at k = 10 and 32, and at 64 columns, it changed
// little.
const std::size_t kMostSeedRows = 8192;
const std::size_t kSeedRowsPerK = 128;

// The most values of seed rows: they are read once for every four query
// rows, from the second-level cache (1 MiB and up on current processors).
const std::size_t kMostSeedValues = std::size_t(1) << 17;

// Above this many rows per place at or below the bound (ties at it), the
// rows are offered rather than ranked, which costs their square.
const std::size_t kMostRankedPerK = 4;

// Rows (a whole number of vectors of eight) whose distances seed sets of
// capacity k among ny reference rows of p columns, or 0 for none: too few
// rows beyond the first k leave nothing to save. At many columns fewer are
// taken (kMostSeedValues).
inline std::size_t seed_rows(std::size_t k, std::size_t p, std::size_t ny) {
  std::size_t m = std::min(kSeedRowsPerK * k, kMostSeedRows);
  m = std::min(m, kMostSeedValues / (p > 0 ? p : 1));
  m = std::min(m, ny);
  m -= m % kSetLanes;
  return m >= 2 * k + kSetLanes ? m : 0;
}

// Doubles of working room of seeding the sets of one pass of query rows
// with m rows: their distances, and the selection's three stretches.
inline std::size_t seed_room_values(std::size_t m) {
  return m == 0 ? 0 : kPassQueries * m + 3 * (m + kSetLanes);
}

}  // namespace quodrel

#if QUODREL_HAVE_AVX2_DISPATCH

namespace quodrel {

QUODREL_EXACT_BEGIN

// A row at or below the set's scan limit, in row order, with the vector
// admissions of candidates_x86.h.
template <TieRule Rule>
__attribute__((target("avx512f,avx512vl"))) QUODREL_INLINE void admit_next(
    SortedSet<Rule>& s, double d, std::uint32_t row) {
  admit_sorted<OfferOrder::in_row_order>(s, d, row);
}
template <TieRule Rule>
__attribute__((target("avx512f,avx512vl,popcnt"))) QUODREL_INLINE void
admit_next(LargeSet<Rule>& s, double d, std::uint32_t row) {
  admit_large(s, d, row);
}

// offer_stored's floor for none: every distance that is not NaN is above it.
const double kNoFloor = -std::numeric_limits<double>::infinity();

// Offers the rows i of dist[0 .. m) (reference row first + i) whose
// distance is at or below `bound` and above `floor` (-Inf for none), in row
// order; the limit renews with the set's own.
template <class Set>
__attribute__((target("avx512f,avx512vl,popcnt"))) inline void offer_stored(
    Set& s, const double* dist, std::size_t m, std::size_t first,
    double bound, double floor) {
  const __m512d floor_v = _mm512_set1_pd(floor);
  __m512d limit = _mm512_set1_pd(std::min(bound, scan_limit(s)));
  for (std::size_t i = 0; i < m; i += kSetLanes) {
    const __m512d d = _mm512_loadu_pd(dist + i);
    unsigned hits = _mm512_cmp_pd_mask(d, limit, _CMP_LE_OQ) &
                    _mm512_cmp_pd_mask(d, floor_v, _CMP_GT_OQ);
    if (hits == 0) continue;
    do {
      const int l = __builtin_ctz(hits);
      admit_next(s, dist[i + l], static_cast<std::uint32_t>(first + i + l));
      hits &= hits - 1;
    } while (hits != 0);
    limit = _mm512_set1_pd(std::min(bound, scan_limit(s)));
  }
}

// Up to this many keys, kth_smallest_of_few.
const std::size_t kFewKeys = 64;

// The k-th smallest (k from 1) of the n keys (n <= kFewKeys, a whole
// number of vectors, none NaN): the smallest key with at least k keys at
// or below it. No branch depends on the keys, which quickselect's do.
__attribute__((target("avx512f,avx512vl,popcnt"))) inline double
kth_smallest_of_few(const double* keys, std::size_t n, std::size_t k) {
  __m512d kth = _mm512_set1_pd(std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < n; i += kSetLanes) {
    const __m512d these = _mm512_loadu_pd(keys + i);
    __m512i at_most = _mm512_setzero_si512();  // lane l: keys <= key l
    for (std::size_t j = 0; j < n; ++j) {
      const __mmask8 le = _mm512_cmp_pd_mask(_mm512_set1_pd(keys[j]), these,
                                             _CMP_LE_OQ);
      at_most = _mm512_mask_sub_epi64(at_most, le, at_most,
                                      _mm512_set1_epi64(-1));
    }
    const __mmask8 enough = _mm512_cmp_epi64_mask(
        at_most, _mm512_set1_epi64(static_cast<long long>(k)), _MM_CMPINT_NLT);
    kth = _mm512_mask_min_pd(kth, enough, kth, these);
  }
  return _mm512_reduce_min_pd(kth);
}

// Groups of the distances of m rows whose minima bound the k best (see
// seed_bound): about three a place of the set, in whole vectors.
// Up to kFewKeys, a power of two times eight, whose minima stay in
// registers.
inline std::size_t seed_groups(std::size_t k, std::size_t m) {
  std::size_t g = (3 * k + kSetLanes - 1) / kSetLanes * kSetLanes;
  if (g <= kFewKeys) {
    std::size_t few = kSetLanes;
    while (few < g) few *= 2;
    g = few;
  }
  return std::min(g, m);
}

// The minima of the admissible distances (at or below the cap) of the
// groups of dist[0 .. m) (row i in group i mod groups) into `minima`, +Inf
// for a group without one.
template <int V>
__attribute__((target("avx512f,avx512vl"))) inline void group_minima_in_registers(
    const double* dist, std::size_t m, double cap, double* minima) {
  const __m512d cv = _mm512_set1_pd(cap);
  __m512d low[V];
  QUODREL_UNROLL
  for (int a = 0; a < V; ++a)
    low[a] = _mm512_set1_pd(std::numeric_limits<double>::infinity());
  for (std::size_t i0 = 0; i0 < m; i0 += V * kSetLanes) {
    QUODREL_UNROLL
    for (int a = 0; a < V; ++a) {
      const std::size_t i = i0 + a * kSetLanes;
      const __mmask8 here = i < m ? __mmask8(0xFF) : __mmask8(0);
      const __m512d d = _mm512_maskz_loadu_pd(here, dist + i);
      const __mmask8 admissible =
          _mm512_mask_cmp_pd_mask(here, d, cv, _CMP_LE_OQ);
      low[a] = _mm512_mask_min_pd(low[a], admissible, low[a], d);
    }
  }
  QUODREL_UNROLL
  for (int a = 0; a < V; ++a) _mm512_storeu_pd(minima + a * kSetLanes, low[a]);
}

__attribute__((target("avx512f,avx512vl"))) inline void group_minima(
    const double* dist, std::size_t m, double cap, std::size_t groups,
    double* minima) {
  switch (groups / kSetLanes) {
    case 1: return group_minima_in_registers<1>(dist, m, cap, minima);
    case 2: return group_minima_in_registers<2>(dist, m, cap, minima);
    case 4: return group_minima_in_registers<4>(dist, m, cap, minima);
    case 8: return group_minima_in_registers<8>(dist, m, cap, minima);
  }
  const __m512d cv = _mm512_set1_pd(cap);
  for (std::size_t a = 0; a < groups; a += kSetLanes)
    _mm512_storeu_pd(minima + a, _mm512_set1_pd(
                                     std::numeric_limits<double>::infinity()));
  for (std::size_t i0 = 0; i0 < m; i0 += groups) {
    const std::size_t here = std::min(groups, m - i0);
    for (std::size_t a = 0; a < here; a += kSetLanes) {
      const __m512d d = _mm512_loadu_pd(dist + i0 + a);
      const __mmask8 admissible = _mm512_cmp_pd_mask(d, cv, _CMP_LE_OQ);
      const __m512d low = _mm512_loadu_pd(minima + a);
      _mm512_storeu_pd(minima + a,
                       _mm512_mask_min_pd(low, admissible, low, d));
    }
  }
}

// A distance at or above the k-th smallest admissible one among the m of
// `dist`, and close to it: the k-th smallest of the minima of groups of
// them (row i in group i mod seed_groups(k, m)), which are some of them.
// With three groups a place about 1.1 k distances lie at or below it. The
// cap when the minima give none below it. `room`: 3 * (m + kSetLanes)
// doubles.
template <class Set>
__attribute__((target("avx512f,avx512vl,popcnt"))) inline double seed_bound(
    const Set& s, const double* dist, std::size_t m,
    double* room) {
  const std::size_t groups = seed_groups(s.k, m);
  double* const minima = room;
  group_minima(dist, m, s.absent.cap, groups, minima);
  const std::size_t stretch = groups + kSetLanes;
  const double bound =
      groups <= kFewKeys
          ? kth_smallest_of_few(minima, groups, s.k)
          : kth_smallest_key(minima, minima + stretch, minima + 2 * stretch,
                             groups, s.k);
  return bound < s.absent.cap ? bound : s.absent.cap;
}

// Copies the distances of dist[0 .. m) at or below `bound` (none NaN) into
// `keys` and their rows (first + i) into `rows`, in row order, each with
// room for m + kSetLanes; returns how many.
__attribute__((target("avx512f,avx512vl,popcnt"))) inline std::size_t
rows_at_most(const double* dist, std::size_t m, std::size_t first,
             double bound, double* keys, std::uint32_t* rows) {
  const __m512d bv = _mm512_set1_pd(bound);
  const __m256i lanes = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  std::size_t n = 0;
  for (std::size_t i = 0; i < m; i += kSetLanes) {
    const __m512d d = _mm512_loadu_pd(dist + i);
    const __mmask8 kept = _mm512_cmp_pd_mask(d, bv, _CMP_LE_OQ);
    const __m256i row = _mm256_add_epi32(
        lanes, _mm256_set1_epi32(static_cast<int>(first + i)));
    _mm512_storeu_pd(keys + n, _mm512_maskz_compress_pd(kept, d));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows + n),
                        _mm256_maskz_compress_epi32(kept, row));
    n += static_cast<std::size_t>(__builtin_popcount(kept));
  }
  return n;
}

// For each of the eight entries from entry i0 on (the lanes of `these`,
// their keys), how many of the n entries come before it in (key, row)
// order: entries j < i at or below its key, entries j > i below it. Entries
// are in row order, so j < i is the lower row. The loop is over entries and
// the counts in lanes, so that no branch depends on the keys.
__attribute__((target("avx512f,avx512vl"))) inline __m512i entries_before(
    const double* keys, std::size_t n, std::size_t i0, const __m512d& these) {
  const __m512i one = _mm512_set1_epi64(1);
  __m512i count = _mm512_setzero_si512();
  std::size_t j = 0;
  for (; j < i0 && j < n; ++j)
    count = _mm512_mask_add_epi64(
        count,
        _mm512_cmp_pd_mask(_mm512_set1_pd(keys[j]), these, _CMP_LE_OQ),
        count, one);
  for (int l = 0; j < i0 + kSetLanes && j < n; ++j, ++l) {
    const __m512d other = _mm512_set1_pd(keys[j]);
    // lanes above l: their rows come after row j
    const __mmask8 later = static_cast<__mmask8>(0xFF << (l + 1));
    const __mmask8 before =
        _mm512_cmp_pd_mask(other, these, _CMP_LT_OQ) |
        (_mm512_cmp_pd_mask(other, these, _CMP_EQ_OQ) & later);
    count = _mm512_mask_add_epi64(count, before, count, one);
  }
  for (; j < n; ++j)
    count = _mm512_mask_add_epi64(
        count,
        _mm512_cmp_pd_mask(_mm512_set1_pd(keys[j]), these, _CMP_LT_OQ),
        count, one);
  return count;
}

// Whether each of the eight entries from entry i0 on has an entry of the
// same key before it (the lanes of `these`, their keys).
__attribute__((target("avx512f,avx512vl"))) inline __mmask8 repeats_before(
    const double* keys, std::size_t n, std::size_t i0, const __m512d& these) {
  __mmask8 repeated = 0;
  std::size_t j = 0;
  for (; j < i0; ++j)
    repeated |= _mm512_cmp_pd_mask(_mm512_set1_pd(keys[j]), these, _CMP_EQ_OQ);
  for (int l = 0; j < i0 + kSetLanes && j < n; ++j, ++l)
    repeated |= _mm512_cmp_pd_mask(_mm512_set1_pd(keys[j]), these,
                                   _CMP_EQ_OQ) &
                static_cast<__mmask8>(0xFF << (l + 1));
  return repeated;
}

// Keeps the first of the n entries (in row order) at each key, the one
// with the lowest row, in order; returns how many are left. `flags`: room
// for n / kSetLanes + 1 masks.
__attribute__((target("avx512f,avx512vl,popcnt"))) inline std::size_t
drop_repeated_keys(double* keys, std::uint32_t* rows, std::size_t n,
                   __mmask8* flags) {
  for (std::size_t i0 = 0; i0 < n; i0 += kSetLanes)
    flags[i0 / kSetLanes] =
        repeats_before(keys, n, i0, _mm512_loadu_pd(keys + i0));
  std::size_t kept = 0;
  for (std::size_t i0 = 0; i0 < n; i0 += kSetLanes) {
    const __mmask8 keep = first_lanes(n - i0) & ~flags[i0 / kSetLanes];
    const __m512d k8 = _mm512_loadu_pd(keys + i0);
    const __m256i r8 =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + i0));
    // written at or below where they were read
    _mm512_mask_compressstoreu_pd(keys + kept, keep, k8);
    _mm256_mask_compressstoreu_epi32(rows + kept, keep, r8);
    kept += static_cast<std::size_t>(__builtin_popcount(keep));
  }
  return kept;
}

// Puts the n entries (in row order, keys distinct under Distinct) in the
// empty set in order, as many as it holds: each entry's place is the
// number of entries before it in (key, row) order.
template <TieRule Rule>
__attribute__((target("avx512f,avx512vl"))) inline void place_ranked(
    SortedSet<Rule>& s, const double* keys, const std::uint32_t* rows,
    std::size_t n) {
  const __m512i k_v = _mm512_set1_epi64(static_cast<long long>(s.k));
  for (std::size_t i0 = 0; i0 < n; i0 += kSetLanes) {
    const __m512d these = _mm512_loadu_pd(keys + i0);
    const __m512i place = entries_before(keys, n, i0, these);
    const __mmask8 kept =
        first_lanes(n - i0) &
        _mm512_cmp_epi64_mask(place, k_v, _MM_CMPINT_LT);
    _mm512_mask_i64scatter_pd(s.keys, kept, place, these, 8);
    _mm512_mask_i64scatter_epi32(
        s.rows, kept, place,
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + i0)), 4);
  }
  s.size = std::min(n, s.k);
}

// The rows at or below the bound into a sorted set: placed by their ranks
// among each other, or, with many rows at the bound (ties), offered in row
// order. `room`: as seed_set's.
template <TieRule Rule>
__attribute__((target("avx512f,avx512vl,popcnt"))) inline void
take_at_most(SortedSet<Rule>& s, const double* dist, std::size_t m,
             std::size_t first, double bound, double* room) {
  double* const keys = room;
  std::uint32_t* const rows =
      reinterpret_cast<std::uint32_t*>(room + m + kSetLanes);
  std::size_t n = rows_at_most(dist, m, first, bound, keys, rows);
  if (n > kMostRankedPerK * s.k) {
    offer_stored(s, dist, m, first, bound, kNoFloor);
    return;
  }
  if (Rule == TieRule::distinct)
    n = drop_repeated_keys(keys, rows, n,
                           reinterpret_cast<__mmask8*>(rows + m + kSetLanes));
  place_ranked(s, keys, rows, n);
}

// The same into a large set, whose reservoir takes them as they come.
template <TieRule Rule>
__attribute__((target("avx512f,avx512vl,popcnt"))) inline void
take_at_most(LargeSet<Rule>& s, const double* dist, std::size_t m,
             std::size_t first, double bound, double*) {
  offer_stored(s, dist, m, first, bound, kNoFloor);
}

// Seeds the empty set s (a SortedSet or a LargeSet) with the m distances of
// dist (rows first .. first + m - 1), which it overwrites, as offering them
// in row order would; `room`: 3 * (m + kSetLanes) doubles. The k best lie
// at or below the bound of seed_bound, except under Distinct when repeated
// distances leave fewer than k keys there: then the rows above the bound
// follow, offered in row order (a distance is either at or below the bound
// or above it, so among equal distances the order of rows holds).
template <template <TieRule> class SetOf, TieRule Rule>
__attribute__((target("avx512f,avx512vl,popcnt"))) inline void seed_set(
    SetOf<Rule>& s, double* dist, std::size_t m, std::size_t first,
    double* room) {
  // the excluded row is never admitted: its distance, as NaN, is not
  // counted either
  if (s.absent.excluded >= first && s.absent.excluded - first < m)
    dist[s.absent.excluded - first] = std::numeric_limits<double>::quiet_NaN();
  const double bound = seed_bound(s, dist, m, room);
  take_at_most(s, dist, m, first, bound, room);
  if (Rule == TieRule::distinct && !is_full(s))
    offer_stored(s, dist, m, first, s.absent.cap, bound);
}

// Seeds the sets of Q query rows (each value once, laid out as
// pass_value_at says) with the rows of block b (m of them, the first of the
// scan); `room`: seed_room_values(m).
template <int Q, class Set>
__attribute__((target("avx512f,avx512vl,popcnt"))) inline void seed_sets(
    const double* q, const RowBlock& b, Set* sets, double* room) {
  QUODREL_EXACT_SCOPE
  const std::size_t m = b.count;
  double* const dist = room;
  double* const select_room = room + kPassQueries * m;
  for (std::size_t i = 0; i < b.count; i += EightRows::kWidth) {
    v8d d[Q];
    pass_distances_lanes<Q, EightRows>(q, b, i, d);
    QUODREL_UNROLL
    for (int r = 0; r < Q; ++r)
      std::memcpy(dist + r * m + i, &d[r], sizeof d[r]);
  }
  for (int r = 0; r < Q; ++r)
    seed_set(sets[r], dist + r * m, m, b.first, select_room);
}

QUODREL_EXACT_END

}  // namespace quodrel

#endif
#endif
