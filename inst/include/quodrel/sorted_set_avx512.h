// Admission to a sorted candidate set (candidates.h) in AVX-512 registers,
// for the exhaustive scan, which offers the reference rows of each query
// row in increasing row order. The scan admits about k * (1 + ln(n / k))
// rows per query row; done with a search for the place and two moves, each
// admission cost several mispredicted branches, which at k = 10 and a few
// columns was more than half of the scan's time. Here the keys and rows
// move eight at a time, with masks in place of branches.
#ifndef QUODREL_SORTED_SET_AVX512_H
#define QUODREL_SORTED_SET_AVX512_H

#include <cstddef>
#include <cstdint>

#include "candidates.h"
#include "exact_fp.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>

namespace quodrel {

QUODREL_EXACT_BEGIN

// Lanes 0 .. n - 1 of eight (n may be above eight, or zero).
__attribute__((target("avx512f"))) QUODREL_INLINE __mmask8 first_lanes(
    std::size_t n) {
  return n >= 8 ? __mmask8(0xFF) : __mmask8((1u << n) - 1);
}

// Whether key d is held, among the set's entries.
template <TieRule Rule>
__attribute__((target("avx512f"))) inline bool holds_key(
    const SortedSet<Rule>& s, const __m512d& dv) {
  __mmask8 equal = 0;
  for (std::size_t c = 0; c < s.size; c += kSetLanes)
    equal |= _mm512_mask_cmp_pd_mask(first_lanes(s.size - c),
                                     _mm512_loadu_pd(s.keys + c), dv,
                                     _CMP_EQ_OQ);
  return equal != 0;
}

// Admits row `row` at distance d (not NaN, not above the cap) when every
// row offered before it had a lower number: then an entry at the same key
// has a lower row, so under AllRows d goes after the entries at its key and
// under Distinct an entry at its key stays. The same outcome as
// offer(s, d, row).
// Eight lanes at a time from the bottom up, the same steps whatever d's
// place, so that no branch depends on it: the lanes from d's place on take
// the lane below them (for the lowest of eight, the last lane of the eight
// below), and d's place takes d. The entries past the last (up to
// set_entries(k)) are working room, read and written as any other: a full
// set's last entry moves there, and so does d when it is above every key.
template <TieRule Rule>
__attribute__((target("avx512f,avx512vl"))) inline void admit_in_row_order(
    SortedSet<Rule>& s, double d, std::uint32_t row) {
  if (row == s.absent.excluded) return;
  const __m512d dv = _mm512_set1_pd(d);
  if (Rule == TieRule::distinct && holds_key(s, dv)) return;
  const std::size_t size = s.size < s.k ? s.size + 1 : s.k;
  const __m512i from_below = _mm512_set_epi64(6, 5, 4, 3, 2, 1, 0, 15);
  const __m256i rows_from_below = _mm256_set_epi32(6, 5, 4, 3, 2, 1, 0, 15);
  const __m256i rowv = _mm256_set1_epi32(static_cast<int>(row));
  __m512d below = dv;
  __m256i rows_below = rowv;
  __mmask8 placed_below = 0;  // lane 0 once d's place lies below
  for (std::size_t c = 0; c < size; c += kSetLanes) {
    const __m512d keys = _mm512_loadu_pd(s.keys + c);
    const __m256i rows =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.rows + c));
    // entries past the last count as above d
    const __mmask8 above =
        _mm512_cmp_pd_mask(keys, dv, _CMP_GT_OQ) | ~first_lanes(s.size - c);
    const __mmask8 at = above & ~(__mmask8(above << 1) | placed_below);
    const __m512d out = _mm512_mask_mov_pd(
        keys, above, _mm512_permutex2var_pd(keys, from_below, below));
    const __m256i out_rows = _mm256_mask_mov_epi32(
        rows, above,
        _mm256_permutex2var_epi32(rows, rows_from_below, rows_below));
    _mm512_storeu_pd(s.keys + c, _mm512_mask_mov_pd(out, at, dv));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.rows + c),
                        _mm256_mask_mov_epi32(out_rows, at, rowv));
    below = keys;
    rows_below = rows;
    placed_below = above != 0 ? __mmask8(1) : __mmask8(0);
  }
  s.size = size;
}

QUODREL_EXACT_END

}  // namespace quodrel

#endif
#endif
