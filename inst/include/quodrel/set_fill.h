// An empty sorted set (candidates.h) filled at once, on AVX-512, from
// entries in any order: each entry's place is the number of entries before
// it in (key, row) order, counted eight entries at a time in vector lanes,
// and the entries with a place below k are scattered into the set. Offered
// one by one, the same entries would cost an admission each, a vector
// insertion behind a branch that the processor rarely predicts; ranked,
// they cost their square over eight, with no branch that depends on a key.
// The set ends as if every entry had been offered (both rules), bit for
// bit. The tree fills the set of a query row this way from the first leaf
// it reaches (tree.h). The exhaustive scan's seeding (scan_seed.h) ranks
// its entries in row order, where an entry's place in the list settles
// ties and no rows are compared: the same loops with rows compared made
// the scan 2-7% slower at k = 100.
#ifndef QUODREL_SET_FILL_H
#define QUODREL_SET_FILL_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "candidates.h"
#include "candidates_x86.h"
#include "exact_fp.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>

namespace quodrel {

QUODREL_EXACT_BEGIN

// Entries keys[e], rows[e] for e < n, with room for kSetLanes more in both
// (read, never used). Rows are distinct.

// The eight entries from entry i0 on, as lanes.
struct EightEntries {
  __m512d keys;
  __m256i rows;
};

__attribute__((target("avx512f,avx512vl"))) inline EightEntries
entries_from(const double* keys, const std::uint32_t* rows, std::size_t i0) {
  return EightEntries{
      _mm512_loadu_pd(keys + i0),
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + i0))};
}

// Lanes where entry j has the same key as the lane's entry and a lower row.
__attribute__((target("avx512f,avx512vl"))) inline __mmask8 same_key_lower_row(
    const __m512d& key_j, const __m256i& row_j, const EightEntries& these) {
  return _mm512_cmp_pd_mask(key_j, these.keys, _CMP_EQ_OQ) &
         _mm256_cmp_epu32_mask(row_j, these.rows, _MM_CMPINT_LT);
}

// Entries ranked together: V vectors of eight (V up to this), so that the
// loop over the entries loads and broadcasts each once for all of them.
const int kRankedVectors = 4;

// For each of the entries in the V vectors `these`, how many of the n
// entries come before it in (key, row) order, into `counts`. With
// `distinct_keys`, an entry comes before another only at a lower key, and
// no rows are compared. The loops are over entries and the counts in
// lanes, so that no branch depends on the keys.
template <int V>
__attribute__((target("avx512f,avx512vl"))) inline void entries_before_any(
    const double* keys, const std::uint32_t* rows, std::size_t n,
    const EightEntries* these, bool distinct_keys, __m512i* counts) {
  const __m512i one = _mm512_set1_epi64(1);
  __m512i count[V];
  QUODREL_UNROLL
  for (int v = 0; v < V; ++v) count[v] = _mm512_setzero_si512();
  if (distinct_keys) {
    for (std::size_t j = 0; j < n; ++j) {
      const __m512d key_j = _mm512_set1_pd(keys[j]);
      QUODREL_UNROLL
      for (int v = 0; v < V; ++v)
        count[v] = _mm512_mask_add_epi64(
            count[v], _mm512_cmp_pd_mask(key_j, these[v].keys, _CMP_LT_OQ),
            count[v], one);
    }
  } else {
    for (std::size_t j = 0; j < n; ++j) {
      const __m512d key_j = _mm512_set1_pd(keys[j]);
      const __m256i row_j = _mm256_set1_epi32(static_cast<int>(rows[j]));
      QUODREL_UNROLL
      for (int v = 0; v < V; ++v) {
        const __mmask8 before =
            _mm512_cmp_pd_mask(key_j, these[v].keys, _CMP_LT_OQ) |
            same_key_lower_row(key_j, row_j, these[v]);
        count[v] = _mm512_mask_add_epi64(count[v], before, count[v], one);
      }
    }
  }
  QUODREL_UNROLL
  for (int v = 0; v < V; ++v) counts[v] = count[v];
}

// Whether each of the entries in the V vectors `these` has an entry of the
// same key and a lower row among the n, into `repeated`.
template <int V>
__attribute__((target("avx512f,avx512vl"))) inline void repeats_before_any(
    const double* keys, const std::uint32_t* rows, std::size_t n,
    const EightEntries* these, __mmask8* repeated) {
  __mmask8 found[V];
  QUODREL_UNROLL
  for (int v = 0; v < V; ++v) found[v] = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const __m512d key_j = _mm512_set1_pd(keys[j]);
    const __m256i row_j = _mm256_set1_epi32(static_cast<int>(rows[j]));
    QUODREL_UNROLL
    for (int v = 0; v < V; ++v)
      found[v] |= same_key_lower_row(key_j, row_j, these[v]);
  }
  QUODREL_UNROLL
  for (int v = 0; v < V; ++v) repeated[v] = found[v];
}

// Runs step(vectors, i0, these) over the n entries, kRankedVectors vectors
// of eight at a time: `these` the vectors from entry i0 on, `vectors` of
// them. (Steps are classes whose call has the target of its caller: a
// lambda would not be compiled for the instruction set.)
template <class Step>
__attribute__((target("avx512f,avx512vl"))) inline void in_ranked_vectors(
    const double* keys, const std::uint32_t* rows, std::size_t n,
    const Step& step) {
  const std::size_t width = kRankedVectors * kSetLanes;
  for (std::size_t i0 = 0; i0 < n; i0 += width) {
    const int vectors = static_cast<int>(
        (std::min(width, n - i0) + kSetLanes - 1) / kSetLanes);
    EightEntries these[kRankedVectors];
    for (int v = 0; v < vectors; ++v)
      these[v] = entries_from(keys, rows, i0 + v * kSetLanes);
    step(vectors, i0, these);
  }
}

// The step of drop_repeated_keys_any: which entries have a repeated key.
struct FindRepeats {
  const double* keys;
  const std::uint32_t* rows;
  std::size_t n;
  __mmask8* flags;
  __attribute__((target("avx512f,avx512vl"))) void operator()(
      int vectors, std::size_t i0, const EightEntries* these) const {
    __mmask8* const out = flags + i0 / kSetLanes;
    switch (vectors) {
      case 1: return repeats_before_any<1>(keys, rows, n, these, out);
      case 2: return repeats_before_any<2>(keys, rows, n, these, out);
      case 3: return repeats_before_any<3>(keys, rows, n, these, out);
      default: return repeats_before_any<4>(keys, rows, n, these, out);
    }
  }
};

// Keeps of the n entries the one with the lowest row at each key, in their
// order; returns how many are left. `flags`: room for n / kSetLanes + 1
// masks.
__attribute__((target("avx512f,avx512vl,popcnt"))) inline std::size_t
drop_repeated_keys_any(double* keys, std::uint32_t* rows, std::size_t n,
                       __mmask8* flags) {
  in_ranked_vectors(keys, rows, n, FindRepeats{keys, rows, n, flags});
  std::size_t kept = 0;
  for (std::size_t i0 = 0; i0 < n; i0 += kSetLanes) {
    const __mmask8 keep = first_lanes(n - i0) & ~flags[i0 / kSetLanes];
    const EightEntries e = entries_from(keys, rows, i0);
    // written at or below where they were read
    _mm512_mask_compressstoreu_pd(keys + kept, keep, e.keys);
    _mm256_mask_compressstoreu_epi32(rows + kept, keep, e.rows);
    kept += static_cast<std::size_t>(__builtin_popcount(keep));
  }
  return kept;
}

// The step of place_ranked_any: each entry's place, and those below k
// scattered into the set.
template <TieRule Rule>
struct PlaceEntries {
  const double* keys;
  const std::uint32_t* rows;
  std::size_t n;
  SortedSet<Rule>& s;
  __attribute__((target("avx512f,avx512vl"))) void operator()(
      int vectors, std::size_t i0, const EightEntries* these) const {
    // under Distinct the repeated keys are gone by now
    const bool distinct = Rule == TieRule::distinct;
    __m512i place[kRankedVectors];
    switch (vectors) {
      case 1:
        entries_before_any<1>(keys, rows, n, these, distinct, place);
        break;
      case 2:
        entries_before_any<2>(keys, rows, n, these, distinct, place);
        break;
      case 3:
        entries_before_any<3>(keys, rows, n, these, distinct, place);
        break;
      default: entries_before_any<4>(keys, rows, n, these, distinct, place);
    }
    const __m512i k_v = _mm512_set1_epi64(static_cast<long long>(s.k));
    for (int v = 0; v < vectors; ++v) {
      const std::size_t first = i0 + v * kSetLanes;
      const __mmask8 kept =
          first_lanes(n - first) &
          _mm512_cmp_epi64_mask(place[v], k_v, _MM_CMPINT_LT);
      _mm512_mask_i64scatter_pd(s.keys, kept, place[v], these[v].keys, 8);
      _mm512_mask_i64scatter_epi32(s.rows, kept, place[v], these[v].rows, 4);
    }
  }
};

// Puts the n entries (keys distinct under Distinct) in the empty set in
// order, as many as it holds.
template <TieRule Rule>
__attribute__((target("avx512f,avx512vl"))) inline void place_ranked_any(
    SortedSet<Rule>& s, const double* keys, const std::uint32_t* rows,
    std::size_t n) {
  in_ranked_vectors(keys, rows, n, PlaceEntries<Rule>{keys, rows, n, s});
  s.size = std::min(n, s.k);
}

// Fills the empty set s with the n entries (none absent for it, in any
// order), which it may reorder, as offering each of them would. `flags`:
// as drop_repeated_keys_any's.
template <TieRule Rule>
__attribute__((target("avx512f,avx512vl,popcnt"))) inline void fill_ranked(
    SortedSet<Rule>& s, double* keys, std::uint32_t* rows, std::size_t n,
    __mmask8* flags) {
  if (Rule == TieRule::distinct)
    n = drop_repeated_keys_any(keys, rows, n, flags);
  place_ranked_any(s, keys, rows, n);
}

QUODREL_EXACT_END

}  // namespace quodrel

#endif
#endif
