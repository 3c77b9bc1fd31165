// The candidate sets (candidates.h) in x86 vector registers, for the
// searches: the exhaustive scan offers the reference rows of each query row
// in increasing row order and admits about k * (1 + ln(n / k)) of them per
// query row; a tree's leaves offer theirs in any order.
//   - A sorted set's admission, its keys and rows moved four (AVX2) or eight
//     (AVX-512) at a time with masks in place of branches. Done with a
//     search for the place and two moves, each admission cost several
//     mispredicted branches, which at k = 10 and a few columns was more than
//     half of the scan's time.
//   - On AVX-512, a large set's selection of its k best, by partitions of
//     eight keys at a time. std::nth_element mispredicts about every other
//     comparison, and took about 40% of the scan's time at k = 100 in a
//     large set.
#ifndef QUODREL_CANDIDATES_X86_H
#define QUODREL_CANDIDATES_X86_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "candidates.h"
#include "exact_fp.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>

namespace quodrel {

QUODREL_EXACT_BEGIN

// Whether an admission must first see if the set holds d's key: always in
// any order, and under Distinct in row order (under AllRows in row order,
// d goes after the entries at its key like after those below it).
template <OfferOrder Order, TieRule Rule>
constexpr bool must_look_for_key() {
  return Order == OfferOrder::any_order || Rule == TieRule::distinct;
}

// d's key is held: in row order under Distinct the entry stays; otherwise
// place() settles it.
template <OfferOrder Order, TieRule Rule>
QUODREL_INLINE void held_key(SortedSet<Rule>& s, double d,
                             std::uint32_t row) {
  if (Order == OfferOrder::any_order) place(s, d, row);
}

// Lanes 0 .. n - 1 of four, as a vector mask (n may be above four).
__attribute__((target("avx2"))) QUODREL_INLINE __m256d first_lanes4(
    std::size_t n) {
  const __m256i count = _mm256_set1_epi64x(
      static_cast<long long>(n < 4 ? n : 4));
  return _mm256_castsi256_pd(
      _mm256_cmpgt_epi64(count, _mm256_set_epi64x(3, 2, 1, 0)));
}

// The four lanes of `m` one place up, lane 0 from lane 3 of `from`.
__attribute__((target("avx2"))) QUODREL_INLINE __m256d lanes_up(
    const __m256d& m, const __m256d& from) {
  return _mm256_blend_pd(_mm256_permute4x64_pd(m, _MM_SHUFFLE(2, 1, 0, 0)),
                         _mm256_permute4x64_pd(from, _MM_SHUFFLE(3, 3, 3, 3)),
                         1);
}

// A mask of four 64-bit lanes as four 32-bit lanes.
__attribute__((target("avx2"))) QUODREL_INLINE __m128i narrow_mask(
    const __m256d& m) {
  return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(
      _mm256_castpd_si256(m), _mm256_set_epi32(0, 0, 0, 0, 6, 4, 2, 0)));
}

template <TieRule Rule>
__attribute__((target("avx2"))) inline bool holds_key4(
    const SortedSet<Rule>& s, const __m256d& dv) {
  __m256d equal = _mm256_setzero_pd();
  for (std::size_t c = 0; c < s.size; c += 4)
    equal = _mm256_or_pd(
        equal, _mm256_and_pd(first_lanes4(s.size - c),
                             _mm256_cmp_pd(_mm256_loadu_pd(s.keys + c), dv,
                                           _CMP_EQ_OQ)));
  return _mm256_movemask_pd(equal) != 0;
}

// Above this k, moving every four entries costs more than offer()'s search
// and moves (at k = 50 it was 7% faster, at 100 12% slower).
const std::size_t kFourLaneAdmissionLargestK = 64;

// insert_above below, four lanes at a time on AVX2.
template <TieRule Rule>
__attribute__((target("avx2"))) inline void insert_above4(
    SortedSet<Rule>& s, const __m256d& dv, std::uint32_t row) {
  const std::size_t size = s.size < s.k ? s.size + 1 : s.k;
  const __m128i rowv = _mm_set1_epi32(static_cast<int>(row));
  __m256d below = dv;
  __m128i rows_below = rowv;
  __m256d above_below = _mm256_setzero_pd();  // the four below's mask
  for (std::size_t c = 0; c < size; c += 4) {
    const __m256d keys = _mm256_loadu_pd(s.keys + c);
    const __m128i rows =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.rows + c));
    // entries past the last count as above d
    const __m256d above =
        _mm256_or_pd(_mm256_cmp_pd(keys, dv, _CMP_GT_OQ),
                     _mm256_xor_pd(first_lanes4(s.size - c),
                                   _mm256_castsi256_pd(_mm256_set1_epi64x(-1))));
    const __m256d at = _mm256_andnot_pd(lanes_up(above, above_below), above);
    const __m256d out =
        _mm256_blendv_pd(_mm256_blendv_pd(keys, lanes_up(keys, below), above),
                         dv, at);
    const __m128i out_rows = _mm_blendv_epi8(
        _mm_blendv_epi8(rows, _mm_alignr_epi8(rows, rows_below, 12),
                        narrow_mask(above)),
        rowv, narrow_mask(at));
    _mm256_storeu_pd(s.keys + c, out);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s.rows + c), out_rows);
    below = keys;
    rows_below = rows;
    above_below = above;
  }
  s.size = size;
}

// admit_sorted below, four lanes at a time on AVX2.
template <OfferOrder Order, TieRule Rule>
__attribute__((target("avx2"))) inline void admit_sorted4(
    SortedSet<Rule>& s, double d, std::uint32_t row) {
  if (s.k > kFourLaneAdmissionLargestK) {
    offer(s, d, row);
    return;
  }
  if (row == s.absent.excluded) return;
  const __m256d dv = _mm256_set1_pd(d);
  if (must_look_for_key<Order, Rule>() && holds_key4(s, dv))
    held_key<Order>(s, d, row);
  else
    insert_above4(s, dv, row);
}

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

// Puts d and `row` in the set, the entries above d one place up, for a
// key d that the set does not hold (or, under AllRows, that only rows below
// `row` hold): the place of d is then after every key at or below it.
// Eight lanes at a time from the bottom up, the same steps whatever d's
// place, so that no branch depends on it: the lanes from d's place on take
// the lane below them (for the lowest of eight, the last lane of the eight
// below), and d's place takes d. The entries past the last (up to
// set_entries(k)) are working room, read and written as any other: a full
// set's last entry moves there, and so does d when it is above every key.
template <TieRule Rule>
__attribute__((target("avx512f,avx512vl"))) inline void insert_above(
    SortedSet<Rule>& s, const __m512d& dv, std::uint32_t row) {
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

// Admits row `row` at distance d (not NaN, not above the cap) to the set,
// with the outcome of offer(s, d, row). The scan offers rows in increasing
// row order; then an entry at the same key has a lower row, so under
// AllRows d goes after the entries at its key and under Distinct an entry
// at its key stays. In any order (the tree's leaves), a key the set holds
// already goes through place(), which compares rows.
template <OfferOrder Order, TieRule Rule>
__attribute__((target("avx512f,avx512vl"))) inline void admit_sorted(
    SortedSet<Rule>& s, double d, std::uint32_t row) {
  if (row == s.absent.excluded) return;
  const __m512d dv = _mm512_set1_pd(d);
  if (must_look_for_key<Order, Rule>() && holds_key(s, dv))
    held_key<Order>(s, d, row);
  else
    insert_above(s, dv, row);
}

// The k-th smallest (k from 1) of the n keys in `a`, none of them NaN; b
// and c are room for n + kSetLanes keys each. All three are overwritten.
// Quickselect: each step splits the keys around a pivot into those below
// (compressed into one stretch), those above (into another) and a count of
// those equal to it, and goes on in the stretch that holds the k-th.
__attribute__((target("avx512f,popcnt"))) inline double kth_smallest_key(
    double* a, double* b, double* c, std::size_t n, std::size_t k) {
  for (int step = 0;; ++step) {
    // few keys left, or pivots that split badly again and again
    if (n <= 32 || step == 64) {
      std::nth_element(a, a + (k - 1), a + n);
      return a[k - 1];
    }
    double three[3] = {a[n / 4], a[n / 2], a[n - 1 - n / 4]};
    std::sort(three, three + 3);
    const double pivot = three[1];
    const __m512d pv = _mm512_set1_pd(pivot);
    std::size_t n_below = 0, n_above = 0;
    for (std::size_t i = 0; i < n; i += kSetLanes) {
      const __mmask8 lanes = first_lanes(n - i);
      const __m512d v = _mm512_maskz_loadu_pd(lanes, a + i);
      const __mmask8 below = _mm512_mask_cmp_pd_mask(lanes, v, pv, _CMP_LT_OQ);
      const __mmask8 above = _mm512_mask_cmp_pd_mask(lanes, v, pv, _CMP_GT_OQ);
      _mm512_storeu_pd(b + n_below, _mm512_maskz_compress_pd(below, v));
      _mm512_storeu_pd(c + n_above, _mm512_maskz_compress_pd(above, v));
      n_below += static_cast<std::size_t>(__builtin_popcount(below));
      n_above += static_cast<std::size_t>(__builtin_popcount(above));
    }
    const std::size_t n_equal = n - n_below - n_above;
    double* const from = a;
    if (k <= n_below) {
      a = b;
      b = from;
      n = n_below;
    } else if (k <= n_below + n_equal) {
      return pivot;
    } else {
      k -= n_below + n_equal;
      a = c;
      c = from;
      n = n_above;
    }
  }
}

// Lanes 2e and 2e + 1 for each bit e of four: the two doubles' room of each
// of four entries.
inline __mmask8 entry_lanes(unsigned four) {
  static const unsigned char spread[16] = {
      0x00, 0x03, 0x0C, 0x0F, 0x30, 0x33, 0x3C, 0x3F,
      0xC0, 0xC3, 0xCC, 0xCF, 0xF0, 0xF3, 0xFC, 0xFF};
  return spread[four & 15];
}

// Writes those of the four entries in v whose bits are set in `four` (the
// low four bits) from entry `at` of `to` on (room for four entries from
// there); returns the new count of entries.
__attribute__((target("avx512f,popcnt"))) QUODREL_INLINE std::size_t
append_entries(double* to, std::size_t at, unsigned four, const __m512d& v) {
  _mm512_storeu_pd(to + 2 * at,
                   _mm512_maskz_compress_pd(entry_lanes(four), v));
  return at + static_cast<std::size_t>(__builtin_popcount(four & 15));
}

// The AVX-512 build of select_best (candidates.h), with the same outcome:
// the k best entries of the reservoir (in no order), the k-th of them the
// threshold. The k-th key is found among the keys alone; then the entries
// below it are moved to the front in place, and those at it, in order of
// row, fill the rest.
template <TieRule Rule>
__attribute__((target("avx512f,popcnt"))) inline void select_best_avx512(
    LargeSet<Rule>& s) {
  if (s.size <= s.k) return;
  if (s.room == nullptr) {
    select_best(s);
    return;
  }
  const std::size_t n = s.size;
  const std::size_t stretch = 2 * s.k + kSetLanes;
  double* keys = s.room;
  Neighbour* const e = s.entries;
  // an entry is a key and a row in two doubles' room
  double* const lanes = reinterpret_cast<double*>(e);
  const __m512i even = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm512_storeu_pd(keys + i, _mm512_permutex2var_pd(
                                   _mm512_loadu_pd(lanes + 2 * i), even,
                                   _mm512_loadu_pd(lanes + 2 * i + 8)));
  for (; i < n; ++i) keys[i] = e[i].key;
  const double kth =
      kth_smallest_key(keys, keys + stretch, keys + 2 * stretch, n, s.k);

  // Entries below the k-th key to the front; entries at it to `equal`
  // (room for n + 4 entries in the last two stretches).
  Neighbour* const equal = reinterpret_cast<Neighbour*>(keys + stretch);
  double* const equal_lanes = keys + stretch;
  const __m512d kv = _mm512_set1_pd(kth);
  std::size_t n_below = 0, n_equal = 0;
  i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d lo = _mm512_loadu_pd(lanes + 2 * i);
    const __m512d hi = _mm512_loadu_pd(lanes + 2 * i + 8);
    const __m512d k8 = _mm512_permutex2var_pd(lo, even, hi);
    const unsigned below = _mm512_cmp_pd_mask(k8, kv, _CMP_LT_OQ);
    const unsigned at = _mm512_cmp_pd_mask(k8, kv, _CMP_EQ_OQ);
    // the stores stay behind the loads: n_below <= i
    n_below = append_entries(lanes, n_below, below, lo);
    n_below = append_entries(lanes, n_below, below >> 4, hi);
    n_equal = append_entries(equal_lanes, n_equal, at, lo);
    n_equal = append_entries(equal_lanes, n_equal, at >> 4, hi);
  }
  for (; i < n; ++i) {
    if (e[i].key < kth)
      e[n_below++] = e[i];
    else if (e[i].key == kth)
      equal[n_equal++] = e[i];
  }
  const std::size_t wanted = s.k - n_below;
  if (n_equal > wanted) std::sort(equal, equal + n_equal, ByKeyThenRow());
  std::copy(equal, equal + wanted, e + n_below);
  s.size = s.k;
  s.full = true;
  s.threshold = e[s.k - 1];
  index_keys(s);
}

struct Avx512Select {
  template <TieRule Rule>
  void operator()(LargeSet<Rule>& s) const { select_best_avx512(s); }
};

// offer(s, d, row) with the AVX-512 selection, for d not NaN and not above
// the cap.
template <TieRule Rule>
__attribute__((target("avx512f"))) inline void admit_large(
    LargeSet<Rule>& s, double d, std::uint32_t row) {
  if (row != s.absent.excluded) place_in(s, d, row, Avx512Select());
}

QUODREL_EXACT_END

}  // namespace quodrel

#endif
#endif
