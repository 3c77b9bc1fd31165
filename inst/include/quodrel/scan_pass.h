// The vector pass of the exhaustive scan: the distances of a few query
// rows to a vector of consecutive reference rows, lane by lane exactly the
// scalar kernel's (kernel.h), for each vector width and instruction set,
// and the passes of a chunk run with no branch on their outcome. Plain C++
// on raw column-major arrays, like kernel.h.
#ifndef QUODREL_SCAN_PASS_H
#define QUODREL_SCAN_PASS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "candidates.h"
#include "candidates_x86.h"
#include "exact_fp.h"
#include "kernel.h"

#if defined(__GNUC__)
#define QUODREL_HAVE_VECTORS 1
#endif
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QUODREL_HAVE_AVX2_DISPATCH 1
#include <immintrin.h>
#endif

namespace quodrel {

QUODREL_EXACT_BEGIN

// Query values are stored four times over, so that the four-row vector loop
// reads each as a whole vector, with no broadcast. The eight-row loop
// broadcasts them from one copy (EightRows::kCopies).
const std::size_t kQueryCopies = 4;

// Query rows per vector pass.
const int kPassQueries = 4;

// A block of consecutive reference rows, numbered first .. first + count - 1
// in the full reference matrix. Value (i, c), row i of the block in column
// c, is y[i + c * stride]: the rows where they lie in `y`. The vector loop
// reads the rows four at a time through `quads`: for i a multiple of four,
// the values of rows i .. i + 3 in column c start at quads +
// i * quad_row_step + c * quad_col_step. Read in place that is `y` itself,
// with steps 1 and stride; a block copied out keeps the p columns of each
// four rows together (steps p and 4). Rows past the last multiple of four
// are read from `y`.
struct RowBlock {
  const double* y;
  std::size_t stride;
  std::size_t first;
  std::size_t count;
  std::size_t p;
  const double* quads;
  std::size_t quad_row_step;
  std::size_t quad_col_step;
};

inline RowBlock rows_in_place(const double* y, std::size_t stride,
                              std::size_t first, std::size_t count,
                              std::size_t p) {
  return RowBlock{y, stride, first, count, p, y, 1, stride};
}

// Copies the rows of block b that the vector loop reads `width` (four or
// eight) at a time into `to`, the p columns of each `width` rows together,
// and returns the view of the block that reads them there.
inline RowBlock copy_block(const RowBlock& b, double* to, std::size_t width) {
  // column by column, so that the reads go through `y` in order
  for (std::size_t c = 0; c < b.p; ++c)
    for (std::size_t i = 0; i + width <= b.count; i += width)
      std::memcpy(to + i * b.p + c * width, b.y + i + c * b.stride,
                  width * sizeof(double));
  RowBlock copy = b;
  copy.quads = to;
  copy.quad_row_step = b.p;
  copy.quad_col_step = width;
  return copy;
}

#if QUODREL_HAVE_VECTORS
// Four consecutive reference rows per vector. Each lane runs exactly the
// scalar kernel's sequence of operations for its own row: the same
// subtractions, the same rounded squares, the same even and odd sums in
// column order, so a lane's distance is bit for bit row_sq_distance.
typedef double v4d __attribute__((vector_size(32)));

// Vectors travel by reference: passing them by value from code compiled for
// two instruction sets would mean two calling conventions.
QUODREL_INLINE void load4(v4d& v, const double* from) {
  std::memcpy(&v, from, sizeof v);
}

typedef decltype(v4d{} < v4d{}) v4mask;

// Where the vector passes read their query values: a pass takes Q query
// rows at once (kPassQueries, or one), and value c of its query row r, each
// value `copies` times, starts at q + pass_value_at<Q>(r, c, copies). The
// rows' values are interleaved, so that a pass reads each at a fixed offset
// from one pointer that moves with c.
template <int Q>
QUODREL_INLINE std::size_t pass_value_at(std::size_t r, std::size_t c,
                                         std::size_t copies) {
  return (c * Q + r) * copies;
}

// Columns c and c + 1 of a pass of pass_distances_lanes: their squares
// added to the even and the odd sums.
template <int Q, class Wide>
QUODREL_INLINE void add_column_pair(const double* q, const double* col,
                                    std::size_t step, std::size_t c,
                                    typename Wide::Vector* even,
                                    typename Wide::Vector* odd) {
  QUODREL_EXACT_SCOPE
  typedef typename Wide::Vector Vector;
  Vector y0, y1;
  Wide::load(y0, col + c * step);
  Wide::load(y1, col + (c + 1) * step);
  QUODREL_UNROLL
  for (int r = 0; r < Q; ++r) {
    Vector d, e;
    Wide::difference(d, y0, q + pass_value_at<Q>(r, c, Wide::kCopies));
    even[r] = even[r] + d * d;
    Wide::difference(e, y1, q + pass_value_at<Q>(r, c + 1, Wide::kCopies));
    Wide::add_square(odd[r], e * e);
  }
}

// Distances of Q query rows (their values as pass_value_at lays them out,
// each Wide::kCopies times) to the Wide::kWidth rows of block b from its
// row i on: lane l of dist[r] is the distance of query r to row i + l. Wide
// says where the rows' columns lie (rows, column_step), how a vector of them
// is read (load), how a query value is taken from one (difference) and how
// the odd sums add their squares (add_square).
//
// P, when not 0, is the number of columns, known when compiled: at a few
// columns the loop over them is then unrolled whole.
template <int Q, class Wide, int P = 0>
QUODREL_INLINE void pass_distances_lanes(const double* q, const RowBlock& b,
                                         std::size_t i,
                                         typename Wide::Vector* dist) {
  QUODREL_EXACT_SCOPE
  typedef typename Wide::Vector Vector;
  const std::size_t p = P > 0 ? static_cast<std::size_t>(P) : b.p;
  const std::size_t step = Wide::column_step(b);
  const double* col = Wide::rows(b, i);
  Vector even[Q];
  Vector odd[Q];
  // The sums start from their first squares rather than from 0 + square:
  // a square is never -0, so adding it to +0 changes no bit, and at a few
  // columns the two additions saved are a tenth of the arithmetic.
  std::size_t c = 0;
  if (p >= 2) {
    Vector y0, y1;
    Wide::load(y0, col);
    Wide::load(y1, col + step);
    QUODREL_UNROLL
    for (int r = 0; r < Q; ++r) {
      Vector d, e;
      Wide::difference(d, y0, q + pass_value_at<Q>(r, 0, Wide::kCopies));
      even[r] = d * d;
      Wide::difference(e, y1, q + pass_value_at<Q>(r, 1, Wide::kCopies));
      odd[r] = e * e;
    }
    c = 2;
  } else {
    QUODREL_UNROLL
    for (int r = 0; r < Q; ++r) even[r] = odd[r] = Vector{};
  }
  // two loops: the unrolling pragma on one of unknown count would unroll
  // it eightfold
  if (P > 0) {
    QUODREL_UNROLL
    for (; c + 1 < p; c += 2)
      add_column_pair<Q, Wide>(q, col, step, c, even, odd);
  } else {
    for (; c + 1 < p; c += 2)
      add_column_pair<Q, Wide>(q, col, step, c, even, odd);
  }
  if (c < p) {
    Vector y0;
    Wide::load(y0, col + c * step);
    QUODREL_UNROLL
    for (int r = 0; r < Q; ++r) {
      Vector d;
      Wide::difference(d, y0, q + pass_value_at<Q>(r, c, Wide::kCopies));
      even[r] = even[r] + d * d;
    }
  }
  QUODREL_UNROLL
  for (int r = 0; r < Q; ++r) dist[r] = even[r] + odd[r];
}

// The passes of scan_rows_chunked (scan.h) run kChunkPasses at a time.
const int kChunkPasses = 64;

// A chunk of passes of Q query rows (their values as pass_value_at lays
// them out, from q on) over block b: passes j = 0 .. n - 1, pass j at its
// row i0 + j * Wide::kWidth, against the limits `limit`. Their distances
// go to dist[j] and the lanes at or below the limits to hits[j] (bit
// width * r + l: lane l of query row r).
template <int Q, class Vector>
struct PassChunk {
  const double* q;
  const RowBlock* b;
  std::size_t i0;
  int n;
  const Vector* limit;
  Vector (*dist)[Q];
  unsigned* hits;
};

// A function that runs a chunk of passes (one instance of chunk_passes).
template <int Q, class Vector>
using ChunkRun = std::uint64_t (*)(const PassChunk<Q, Vector>&);

// Runs the passes of chunk c with no branch on their outcome; bit j of the
// result is set when pass j has lanes at or below the limits.
template <int Q, class Wide, int P>
QUODREL_INLINE std::uint64_t chunk_passes(
    const PassChunk<Q, typename Wide::Vector>& c) {
  QUODREL_EXACT_SCOPE
  typedef typename Wide::Vector Vector;
  const int width = Wide::kWidth;
  // all in locals: the stores below could alias c
  const RowBlock b = *c.b;
  const double* const q = c.q;
  const std::size_t i0 = c.i0;
  const int n = c.n;
  Vector (*const dist)[Q] = c.dist;
  unsigned* const hits = c.hits;
  Vector limit[Q];
  QUODREL_UNROLL
  for (int r = 0; r < Q; ++r) limit[r] = c.limit[r];
  std::uint64_t with_hits = 0;
  for (int j = 0; j < n; ++j) {
    Vector d[Q];
    pass_distances_lanes<Q, Wide, P>(q, b, i0 + j * width, d);
    unsigned h = 0;
    QUODREL_UNROLL
    for (int r = 0; r < Q; ++r) {
      h |= Wide::at_most(d[r], limit[r]) << (width * r);
      dist[j][r] = d[r];
    }
    hits[j] = h;
    with_hits |= static_cast<std::uint64_t>(h != 0) << j;
  }
  return with_hits;
}

// What the passes need of an instruction set. at_most: bit l of the result
// is set when lane l of d is at or below lane l of `limit` (never for NaN),
// with one instruction where the processor has AVX2, else lane by lane.
struct BaselineLanes {
  // chunk_passes for this instruction set
  template <int Q, int P, class Wide>
  static QUODREL_INLINE std::uint64_t chunk(
      const PassChunk<Q, typename Wide::Vector>& c) {
    return chunk_passes<Q, Wide, P>(c);
  }
  // A row at or below its set's limit, offered in the given order.
  template <OfferOrder Order, class Set>
  static QUODREL_INLINE void admit(Set& s, double d, std::uint32_t row) {
    offer(s, d, row);
  }
  static QUODREL_INLINE int at_most(const v4d& d, const v4d& limit) {
    const v4mask m = d <= limit;
    return static_cast<int>((m[0] & 1) | (m[1] & 2) | (m[2] & 4) | (m[3] & 8));
  }
  static QUODREL_INLINE void add_square(v4d& sum, const v4d& square) {
    sum = sum + square;
  }
};

#if QUODREL_HAVE_AVX2_DISPATCH
struct Avx2Lanes {
  // chunk_passes for AVX2, a function of its own: its registers hold the
  // passes' values alone, none of the admissions'.
  template <int Q, int P, class Wide>
  __attribute__((target("avx2,fma"), noinline)) static std::uint64_t chunk(
      const PassChunk<Q, typename Wide::Vector>& c) {
    return chunk_passes<Q, Wide, P>(c);
  }
  // A row at or below its set's limit, offered in the given order: in
  // vector registers where candidates_x86.h can.
  template <OfferOrder Order, class Set>
  static QUODREL_INLINE void admit(Set& s, double d, std::uint32_t row) {
    offer(s, d, row);
  }
  template <OfferOrder Order, TieRule Rule>
  static QUODREL_INLINE void admit(SortedSet<Rule>& s, double d,
                                   std::uint32_t row) {
    admit_sorted4<Order>(s, d, row);
  }
  __attribute__((target("avx2"))) static inline int at_most(
      const v4d& d, const v4d& limit) {
    return _mm256_movemask_pd(_mm256_cmp_pd(static_cast<__m256d>(d),
                                            static_cast<__m256d>(limit),
                                            _CMP_LE_OQ));
  }
  // sum + square, correctly rounded once, computed as square * 1 + sum:
  // the product by one is exact, so the multiply-add rounds exactly as the
  // addition does, bit for bit. It runs on the multiply pipes, which many
  // processors (AMD's among them) keep apart from the add pipes; the pass
  // does two additions (the subtraction and the sum) for each product, so
  // moving half of the sums there balances the two kinds of pipe.
  __attribute__((target("avx2,fma"))) static inline void add_square(
      v4d& sum, const v4d& square) {
    sum = static_cast<v4d>(_mm256_fmadd_pd(static_cast<__m256d>(square),
                                           _mm256_set1_pd(1.0),
                                           static_cast<__m256d>(sum)));
  }
};
#endif

QUODREL_INLINE void splat(v4d& to, double v) { to = v4d{v, v, v, v}; }

// Four reference rows a vector, read through the block's quads, with the
// lane test of `Lanes`: what pass_distances_lanes and scan_rows_lanes need
// of a vector width.
template <class Lanes>
struct FourRows {
  typedef v4d Vector;
  static const int kWidth = 4;
  static const std::size_t kCopies = kQueryCopies;
  static QUODREL_INLINE const double* rows(const RowBlock& b, std::size_t i) {
    return b.quads + i * b.quad_row_step;
  }
  static QUODREL_INLINE std::size_t column_step(const RowBlock& b) {
    return b.quad_col_step;
  }
  static QUODREL_INLINE void load(v4d& v, const double* from) { load4(v, from); }
  // the query value's four copies, read as a whole vector
  static QUODREL_INLINE void difference(v4d& d, const v4d& y,
                                        const double* q) {
    v4d qv;
    load4(qv, q);
    d = y - qv;
  }
  static QUODREL_INLINE void add_square(v4d& sum, const v4d& square) {
    Lanes::add_square(sum, square);
  }
  static QUODREL_INLINE unsigned at_most(const v4d& d, const v4d& limit) {
    return static_cast<unsigned>(Lanes::at_most(d, limit));
  }
  static QUODREL_INLINE void fill(v4d& to, double v) { splat(to, v); }
  // a row at or below its set's scan limit, rows in increasing order
  template <class Set>
  static QUODREL_INLINE void admit(Set& s, double d, std::uint32_t row) {
    Lanes::template admit<OfferOrder::in_row_order>(s, d, row);
  }
  template <int Q, int P>
  static QUODREL_INLINE std::uint64_t chunk(const PassChunk<Q, v4d>& c) {
    return Lanes::template chunk<Q, P, FourRows>(c);
  }
};

// The four-row pass on its own (the tree's leaves use it).
template <int Q>
QUODREL_INLINE void pass_distances(const double* q, const RowBlock& b,
                                   std::size_t i, v4d* dist) {
  pass_distances_lanes<Q, FourRows<BaselineLanes> >(q, b, i, dist);
}

#if QUODREL_HAVE_AVX2_DISPATCH
// Eight consecutive reference rows per vector where the processor has
// AVX-512, read where they lie in `y` (the eight values of a column are
// contiguous there) or from a copied block. Each lane again runs exactly the scalar kernel's
// sequence of operations for its own row, so its distance is bit for bit
// row_sq_distance; a query value is broadcast from its one stored copy (a
// vector minus a scalar).
typedef double v8d __attribute__((vector_size(64)));

struct Avx512Lanes : Avx2Lanes {
  using Avx2Lanes::admit;
  template <OfferOrder Order, TieRule Rule>
  static QUODREL_INLINE void admit(SortedSet<Rule>& s, double d,
                                   std::uint32_t row) {
    admit_sorted<Order>(s, d, row);
  }
  // the scan's large sets: with the AVX-512 selection
  template <OfferOrder Order, TieRule Rule>
  static QUODREL_INLINE void admit(LargeSet<Rule>& s, double d,
                                   std::uint32_t row) {
    if (Order == OfferOrder::in_row_order)
      admit_large(s, d, row);
    else
      offer(s, d, row);
  }
  __attribute__((target("avx512f"))) static inline unsigned at_most8(
      const v8d& d, const v8d& limit) {
    return _mm512_cmp_pd_mask(static_cast<__m512d>(d),
                              static_cast<__m512d>(limit), _CMP_LE_OQ);
  }
  // the same as Avx2Lanes::add_square, eight lanes wide
  __attribute__((target("avx512f"))) static inline void add_square8(
      v8d& sum, const v8d& square) {
    sum = static_cast<v8d>(_mm512_fmadd_pd(static_cast<__m512d>(square),
                                           _mm512_set1_pd(1.0),
                                           static_cast<__m512d>(sum)));
  }
};

// (v8d{v, v, ...} would be built lane by lane.)
QUODREL_INLINE void splat8(v8d& to, double v) { to = v8d{} + v; }

// Eight reference rows a vector, read through the block's quads, for
// pass_distances_lanes and scan_rows_lanes.
struct EightRows {
  typedef v8d Vector;
  static const int kWidth = 8;
  static const std::size_t kCopies = 1;
  static QUODREL_INLINE const double* rows(const RowBlock& b, std::size_t i) {
    return b.quads + i * b.quad_row_step;
  }
  static QUODREL_INLINE std::size_t column_step(const RowBlock& b) {
    return b.quad_col_step;
  }
  static QUODREL_INLINE void load(v8d& v, const double* from) {
    std::memcpy(&v, from, sizeof v);
  }
  // a vector minus a scalar: one broadcast operand
  static QUODREL_INLINE void difference(v8d& d, const v8d& y,
                                        const double* q) {
    d = y - *q;
  }
  static QUODREL_INLINE void add_square(v8d& sum, const v8d& square) {
    Avx512Lanes::add_square8(sum, square);
  }
  static QUODREL_INLINE unsigned at_most(const v8d& d, const v8d& limit) {
    return Avx512Lanes::at_most8(d, limit);
  }
  static QUODREL_INLINE void fill(v8d& to, double v) { splat8(to, v); }
  template <class Set>
  static QUODREL_INLINE void admit(Set& s, double d, std::uint32_t row) {
    Avx512Lanes::admit<OfferOrder::in_row_order>(s, d, row);
  }
  // chunk_passes, a function of its own, as Avx2Lanes::chunk
  template <int Q, int P>
  __attribute__((target("avx512f,avx512vl"), noinline)) static std::uint64_t
  chunk(const PassChunk<Q, v8d>& c) {
    return chunk_passes<Q, EightRows, P>(c);
  }
};
#endif
#else
struct BaselineLanes {};
#endif

QUODREL_EXACT_END

}  // namespace quodrel

#endif
