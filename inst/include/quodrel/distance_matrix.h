// Every squared distance between the rows of two whitened matrices, or
// between the rows of one, written as columns of a result. Plain C++ on raw
// column-major arrays, like kernel.h.
//
// A column of the result holds the distances of one row b_j of `b` to a
// stretch of consecutive rows a_i of `a`. They are computed for four rows
// a_i at once (the scan's vectors of four lanes), each lane with the operations of row_sq_distance(a_i, b_j) in
// their order (d = a - b, every square rounded, columns 0, 2, 4, ... into
// the even sum and 1, 3, 5, ... into the odd one, a last odd column to the
// even sum, then even + odd), so every entry is the kernel's double for that
// pair, bit for bit.
#ifndef QUODREL_DISTANCE_MATRIX_H
#define QUODREL_DISTANCE_MATRIX_H

#include <algorithm>
#include <cstddef>

#include "exact_fp.h"
#include "kernel.h"
#include "scan_pass.h"

namespace quodrel {

QUODREL_EXACT_BEGIN

// A column-major matrix of n rows and p columns.
struct Rows {
  const double* values;
  std::size_t n;
  std::size_t p;
};

inline double known_or(double v, double missing) {
  return v == v ? v : missing;
}

// out[i - begin] = row_sq_distance(row i of a, row j of b) for i in
// [begin, end), with `missing` in place of a NaN distance. Four rows of `a`
// at a time, each lane of a vector the kernel's operations for its row.
inline void distance_column(const Rows& a, const Rows& b, std::size_t j,
                            std::size_t begin, std::size_t end,
                            double missing, double* out) {
  QUODREL_EXACT_SCOPE
  const std::size_t p = a.p;
  std::size_t i = begin;
#if QUODREL_HAVE_VECTORS
  for (; i + 4 <= end; i += 4) {
    v4d even = {0.0, 0.0, 0.0, 0.0};
    v4d odd = even;
    std::size_t c = 0;
    for (; c + 1 < p; c += 2) {
      v4d u, w;
      load4(u, a.values + c * a.n + i);
      load4(w, a.values + (c + 1) * a.n + i);
      const v4d d = u - b.values[j + c * b.n];
      even = even + d * d;
      const v4d e = w - b.values[j + (c + 1) * b.n];
      odd = odd + e * e;
    }
    if (c < p) {
      v4d u;
      load4(u, a.values + c * a.n + i);
      const v4d d = u - b.values[j + c * b.n];
      even = even + d * d;
    }
    const v4d sum = even + odd;
    for (int l = 0; l < 4; ++l) out[i - begin + l] = known_or(sum[l], missing);
  }
#endif
  for (; i < end; ++i)
    out[i - begin] = known_or(
        row_sq_distance(a.values + i, a.n, b.values + j, b.n, p), missing);
}

// Entries before column j of the lower triangle (without the diagonal) of
// an n × n matrix stored column by column, as R's "dist" objects hold it.
inline std::size_t triangle_offset(std::size_t n, std::size_t j) {
  return j * (2 * n - j - 1) / 2;
}

QUODREL_EXACT_END

}  // namespace quodrel

#endif
