// An empty sorted set (candidates.h) filled at once, on AVX-512, from
// entries in any order: each entry's place is the number of entries before
// it in (key, row) order, counted eight entries at a time in vector lanes,
// and the entries with a place below k are scattered into the set. Offered
// one by one, the same entries would cost an admission each, a vector
// insertion behind a branch that the processor rarely predicts; ranked,
// they cost their square over eight, with no branch that depends on a key.
// The set ends as if every entry had been offered (both rules), bit for
// bit. The exhaustive scan seeds its sets this way (scan_seed.h), and the
// tree the set of a query row from the first leaf it reaches (tree.h).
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

// Which entries j must compare rows with the entries being ranked, those
// of vectors from entry i0 on (up to `end`): entries [tied_from, tied_to).
// In row order only those among them (an entry before them has a lower
// row, one after a higher); in any order all. Below tied_from an entry
// comes first at an equal key, from tied_to on it does not.
struct RowsCompared {
  std::size_t tied_from;
  std::size_t tied_to;
};

template <OfferOrder Order>
inline RowsCompared rows_compared(std::size_t i0, std::size_t end,
                                  std::size_t n) {
  if (Order == OfferOrder::any_order) return RowsCompared{0, n};
  return RowsCompared{i0, end};
}

// For each of the entries in the V vectors `these`, how many of the n
// entries come before it in (key, row) order, into `counts` (with keys
// all distinct, no entry need compare rows: `tied` empty). The loops are
// over entries and the counts in lanes, so that no branch depends on the
// keys.
template <int V>
__attribute__((target("avx512f,avx512vl"))) inline void entries_before(
    const double* keys, const std::uint32_t* rows, std::size_t n,
    const EightEntries* these, RowsCompared tied, __m512i* counts) {
  const __m512i one = _mm512_set1_epi64(1);
  __m512i count[V];
  QUODREL_UNROLL
  for (int v = 0; v < V; ++v) count[v] = _mm512_setzero_si512();
  std::size_t j = 0;
  for (; j < tied.tied_from; ++j) {
    const __m512d key_j = _mm512_set1_pd(keys[j]);
    QUODREL_UNROLL
    for (int v = 0; v < V; ++v)
      count[v] = _mm512_mask_add_epi64(
          count[v], _mm512_cmp_pd_mask(key_j, these[v].keys, _CMP_LE_OQ),
          count[v], one);
  }
  for (; j < tied.tied_to; ++j) {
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
  for (; j < n; ++j) {
    const __m512d key_j = _mm512_set1_pd(keys[j]);
    QUODREL_UNROLL
    for (int v = 0; v < V; ++v)
      count[v] = _mm512_mask_add_epi64(
          count[v], _mm512_cmp_pd_mask(key_j, these[v].keys, _CMP_LT_OQ),
          count[v], one);
  }
  QUODREL_UNROLL
  for (int v = 0; v < V; ++v) counts[v] = count[v];
}

// Whether each of the entries in the V vectors `these` has an entry of the
// same key and a lower row among the n, into `repeated` (entries from
// tied_to on have higher rows).
template <int V>
__attribute__((target("avx512f,avx512vl"))) inline void repeats_before(
    const double* keys, const std::uint32_t* rows, const EightEntries* these,
    RowsCompared tied, __mmask8* repeated) {
  __mmask8 found[V];
  QUODREL_UNROLL
  for (int v = 0; v < V; ++v) found[v] = 0;
  std::size_t j = 0;
  for (; j < tied.tied_from; ++j) {
    const __m512d key_j = _mm512_set1_pd(keys[j]);
    QUODREL_UNROLL
    for (int v = 0; v < V; ++v)
      found[v] |= _mm512_cmp_pd_mask(key_j, these[v].keys, _CMP_EQ_OQ);
  }
  for (; j < tied.tied_to; ++j) {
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
    step(vectors, i0, std::min(n, i0 + width), these);
  }
}

// The step of drop_repeated_keys: which entries have a repeated key.
template <OfferOrder Order>
struct FindRepeats {
  const double* keys;
  const std::uint32_t* rows;
  std::size_t n;
  __mmask8* flags;
  __attribute__((target("avx512f,avx512vl"))) void operator()(
      int vectors, std::size_t i0, std::size_t end,
      const EightEntries* these) const {
    const RowsCompared tied = rows_compared<Order>(i0, end, n);
    __mmask8* const out = flags + i0 / kSetLanes;
    switch (vectors) {
      case 1: return repeats_before<1>(keys, rows, these, tied, out);
      case 2: return repeats_before<2>(keys, rows, these, tied, out);
      case 3: return repeats_before<3>(keys, rows, these, tied, out);
      default: return repeats_before<4>(keys, rows, these, tied, out);
    }
  }
};

// Keeps of the n entries the one with the lowest row at each key, in their
// order; returns how many are left. `flags`: room for n / kSetLanes + 1
// masks.
template <OfferOrder Order>
__attribute__((target("avx512f,avx512vl,popcnt"))) inline std::size_t
drop_repeated_keys(double* keys, std::uint32_t* rows, std::size_t n,
                   __mmask8* flags) {
  in_ranked_vectors(keys, rows, n, FindRepeats<Order>{keys, rows, n, flags});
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

// The step of place_ranked: each entry's place, and those below k
// scattered into the set. Under Distinct the keys are distinct by then,
// and no rows are compared.
template <OfferOrder Order, TieRule Rule>
struct PlaceEntries {
  const double* keys;
  const std::uint32_t* rows;
  std::size_t n;
  SortedSet<Rule>& s;
  __attribute__((target("avx512f,avx512vl"))) void operator()(
      int vectors, std::size_t i0, std::size_t end,
      const EightEntries* these) const {
    const RowsCompared tied = Rule == TieRule::distinct
                                  ? RowsCompared{0, 0}
                                  : rows_compared<Order>(i0, end, n);
    __m512i place[kRankedVectors];
    switch (vectors) {
      case 1: entries_before<1>(keys, rows, n, these, tied, place); break;
      case 2: entries_before<2>(keys, rows, n, these, tied, place); break;
      case 3: entries_before<3>(keys, rows, n, these, tied, place); break;
      default: entries_before<4>(keys, rows, n, these, tied, place); break;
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
template <OfferOrder Order, TieRule Rule>
__attribute__((target("avx512f,avx512vl"))) inline void place_ranked(
    SortedSet<Rule>& s, const double* keys, const std::uint32_t* rows,
    std::size_t n) {
  in_ranked_vectors(keys, rows, n,
                    PlaceEntries<Order, Rule>{keys, rows, n, s});
  s.size = std::min(n, s.k);
}

// Fills the empty set s with the n entries (none absent for it, in
// increasing row order when Order says so), which it may reorder, as
// offering each of them would. `flags`: as drop_repeated_keys's.
template <OfferOrder Order, TieRule Rule>
__attribute__((target("avx512f,avx512vl,popcnt"))) inline void fill_ranked(
    SortedSet<Rule>& s, double* keys, std::uint32_t* rows, std::size_t n,
    __mmask8* flags) {
  if (Rule == TieRule::distinct)
    n = drop_repeated_keys<Order>(keys, rows, n, flags);
  place_ranked<Order>(s, keys, rows, n);
}

QUODREL_EXACT_END

}  // namespace quodrel

#endif
#endif
