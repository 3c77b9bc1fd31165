// A neighbour found by a search, (squared distance, reference row), the
// order in which results list them, and the sort of a list of them into
// that order. Plain C++, like kernel.h.
#ifndef QUODREL_NEIGHBOURS_H
#define QUODREL_NEIGHBOURS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

struct ByRow {
  bool operator()(const Neighbour& a, const Neighbour& b) const {
    return a.row < b.row;
  }
};

// Fewer entries than this are left to std::sort.
const std::size_t kRadixSortFrom = 64;

inline std::uint64_t key_bits(double key) {
  std::uint64_t bits;
  std::memcpy(&bits, &key, sizeof bits);
  return bits;
}

// Sorts the n entries of `e` by (key, row), none of the keys NaN, with
// `scratch` room for n entries more. Many entries (the results of a large
// k) are sorted by a radix sort of the keys' bits, a byte at a time from
// the lowest, and the entries of a key held more than once then by row:
// std::sort's comparisons, whose outcomes the processor cannot foresee,
// took half the time of a search at k = 1000. Keys from +0 to +Inf order as
// their bits do; a key with its sign bit set (never a squared distance)
// leaves the work to std::sort.
inline void sort_neighbours(Neighbour* e, std::size_t n, Neighbour* scratch) {
  if (n < kRadixSortFrom) {
    std::sort(e, e + n, ByKeyThenRow());
    return;
  }
  const int kDigits = 8;
  std::uint32_t counts[kDigits][256] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t bits = key_bits(e[i].key);
    if (bits >> 63) {
      std::sort(e, e + n, ByKeyThenRow());
      return;
    }
    for (int d = 0; d < kDigits; ++d) ++counts[d][(bits >> (8 * d)) & 255];
  }
  Neighbour* from = e;
  Neighbour* to = scratch;
  for (int d = 0; d < kDigits; ++d) {
    const int shift = 8 * d;
    // a byte that every key shares moves nothing
    if (counts[d][(key_bits(from[0].key) >> shift) & 255] == n) continue;
    std::uint32_t at[256];
    std::uint32_t sum = 0;
    for (int b = 0; b < 256; ++b) {
      at[b] = sum;
      sum += counts[d][b];
    }
    for (std::size_t i = 0; i < n; ++i)
      to[at[(key_bits(from[i].key) >> shift) & 255]++] = from[i];
    std::swap(from, to);
  }
  if (from != e) std::copy(from, from + n, e);
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && e[j].key == e[i].key) ++j;
    if (j - i > 1) std::sort(e + i, e + j, ByRow());
    i = j;
  }
}

}  // namespace quodrel

#endif
