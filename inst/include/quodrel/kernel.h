// The row-distance kernel and the small pieces of index arithmetic that the
// distance operations share. Plain C++ on raw arrays: nothing here knows R,
// Rcpp or Armadillo, so the kernel can be tested and reused on its own.
//
// Storage: a data matrix of n rows and p columns is a pointer to its first
// element of a row plus a step, the distance between consecutive elements of
// that row: n for column-major storage (as R and Armadillo keep matrices),
// 1 for row-major storage.
#ifndef QUODREL_KERNEL_H
#define QUODREL_KERNEL_H

#include <cstddef>
#include <cstdint>

#include "exact_fp.h"

namespace quodrel {

QUODREL_EXACT_BEGIN

// Squared Euclidean distance between two rows of p values, `a` and `b`, read
// with steps `a_step` and `b_step`.
//
// The order of accumulation is fixed, so that every operation and every
// thread gets the identical double for the same two rows: columns 0, 2, 4, ...
// feed the even sum and columns 1, 3, 5, ... the odd sum, each in increasing
// column order, every square rounded before it is added (no fused
// multiply-add); a last odd column goes to the even sum; the result is
// even + odd. Two independent sums halve the chain of dependent additions.
QUODREL_INLINE double row_sq_distance(const double* a, std::size_t a_step,
                                      const double* b, std::size_t b_step,
                                      std::size_t p) {
  QUODREL_EXACT_SCOPE
  double even = 0.0;
  double odd = 0.0;
  std::size_t c = 0;
  for (; c + 1 < p; c += 2) {
    const double d = a[c * a_step] - b[c * b_step];
    even = even + d * d;
    const double e = a[(c + 1) * a_step] - b[(c + 1) * b_step];
    odd = odd + e * e;
  }
  if (c < p) {
    const double d = a[c * a_step] - b[c * b_step];
    even = even + d * d;
  }
  return even + odd;
}

// The contiguous block of items [begin, end) that thread t of a team of T
// threads runs out of n items: n = b * T + r, the first r threads take b + 1
// items and the others b, in thread order. Counts are 64-bit, so no item count
// can wrap.
struct ItemRange {
  std::size_t begin;
  std::size_t end;
};

inline ItemRange thread_share(std::size_t n, std::size_t threads,
                              std::size_t t) {
  const std::size_t b = n / threads;
  const std::size_t r = n % threads;
  if (t < r) return {t * (b + 1), t * (b + 1) + b + 1};
  return {t * b + r, t * b + r + b};
}

// Pair-index entries: 1-based row numbers stored as doubles. An entry v
// selects the 0-based row trunc(v - 1) of a matrix of n rows when
// -1 < v - 1 < n; so entries above 0 and below n + 1 are valid (0.5, 1 and
// 1.5 all select row 0, 2.7 row 1), and NaN, zero, negatives, infinities and
// n + 1 or more are not.
// A matrix without rows has no valid entry at all. The test never converts an
// out-of-range double to an integer.
inline bool pair_entry_valid(double v, std::size_t n) {
  const double w = v - 1.0;
  return n > 0 && w > -1.0 && w < static_cast<double>(n);
}

// Only for entries that pair_entry_valid accepted.
inline std::size_t pair_row_index(double v) {
  return static_cast<std::size_t>(v - 1.0);
}

// Squared distances of listed pairs (row i of `a`, row j of `b`) for the pair
// rows in `items`. `a_rows` and `b_rows` hold whitened rows in row-major order
// (row r starts at r * p), so each row is read from one short contiguous run
// however far apart the pairs are. `pairs` is the column-major pair-index
// matrix of m rows: entry (r, 0) names the row of `a`, entry (r, 1) the row
// of `b`, every entry already checked with pair_entry_valid. Writes
// out[r] for each r in `items`.
inline void pair_sq_distances(const double* a_rows, const double* b_rows,
                              std::size_t p, const double* pairs,
                              std::size_t m, ItemRange items, double* out) {
  const double* first = pairs;
  const double* second = pairs + m;
  // Pairs usually point all over the matrices: fetch the rows of a pair a
  // few iterations before they are needed.
  const std::size_t ahead = 8;
  for (std::size_t r = items.begin; r < items.end; ++r) {
#if defined(__GNUC__)
    if (r + ahead < items.end) {
      __builtin_prefetch(a_rows + pair_row_index(first[r + ahead]) * p);
      __builtin_prefetch(b_rows + pair_row_index(second[r + ahead]) * p);
    }
#endif
    const double* a = a_rows + pair_row_index(first[r]) * p;
    const double* b = b_rows + pair_row_index(second[r]) * p;
    out[r] = row_sq_distance(a, 1, b, 1, p);
  }
}

QUODREL_EXACT_END

}  // namespace quodrel

#endif
