// Exhaustive k-nearest-neighbour row selection on whitened matrices. Plain
// C++ on raw column-major arrays, like kernel.h.
//
// The selection rules, per query row, over the reference rows j = 0, 1, ...
// in increasing order, with d(j) the row_sq_distance of the query row and
// reference row j:
//   - a row whose distance is NaN counts as absent and is skipped;
//   - fill: the first k rows that have a distance are inserted, unless the
//     set already holds the same key (then the earlier row stays);
//   - scan: every later row is admitted only if d(j) is strictly below the
//     largest key; an admitted row is inserted unless its key is present,
//     and in either case the entry with the largest key is removed;
//   - the result lists the set in ascending key order; empty slots read row 0
//     and distance 0.0.
//
// Two containers give exactly the outcome of those rules. For k up to
// kSortedSetLargestK the set is kept as it is defined, its distinct keys in
// ascending order (SortedSet): finding a place is a count of smaller keys
// that vector instructions do without a branch, and the result needs no
// sorting. Beyond that, moving half the keys at every admission costs more
// than a heap (HeapSet): a max-heap that may hold extra copies of a key,
// whose distinct keys are exactly the keys of the ordered set, whose top is
// the largest key, and where removing the largest key removes all of its
// copies. A copy stands for a refused insertion; it is removed with its key
// or dropped when the set is written, where each key keeps the lowest row
// number, that of the entry inserted first.
#ifndef QUODREL_SELECT_H
#define QUODREL_SELECT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

QUODREL_EXACT_BEGIN

// The largest k for which candidate sets are kept sorted.
const std::size_t kSortedSetLargestK = 128;

inline bool knn_keeps_sorted(std::size_t k) { return k <= kSortedSetLargestK; }

struct SortedSet {
  double* keys;          // capacity k, ascending and distinct
  std::uint32_t* rows;   // rows[e]: the 0-based reference row of keys[e]
  std::size_t size;      // keys held
  std::size_t seen;      // rows with a distance offered so far
  std::size_t k;
};

// The number of keys below d (d not NaN), which is the place of d.
inline std::size_t rank_below(const double* keys, std::size_t size, double d) {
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

// Puts d and its row at place `at` after moving the `moving` keys from `at`
// on up by one place.
inline void insert_at(SortedSet& s, std::size_t at, std::size_t moving,
                      double d, std::uint32_t row) {
  std::memmove(s.keys + at + 1, s.keys + at, moving * sizeof(double));
  std::memmove(s.rows + at + 1, s.rows + at, moving * sizeof(std::uint32_t));
  s.keys[at] = d;
  s.rows[at] = row;
}

// The key a distance must be strictly below to be admitted; meaningful only
// once the set has finished filling and k >= 1.
inline double admission_bound(const SortedSet& s) { return s.keys[s.size - 1]; }

// The scan step for a set that has finished filling and is not empty (so
// k >= 1), with d not NaN.
inline void admit(SortedSet& s, double d, std::uint32_t row) {
  if (!(d < s.keys[s.size - 1])) return;
  const std::size_t at = rank_below(s.keys, s.size, d);
  if (s.keys[at] == d) {  // present: only the largest key goes
    --s.size;
    return;
  }
  insert_at(s, at, s.size - 1 - at, d, row);  // the largest key drops out
}

// The fill step, with d not NaN: inserted unless its key is present.
inline void fill(SortedSet& s, double d, std::uint32_t row) {
  const std::size_t at = rank_below(s.keys, s.size, d);
  if (at < s.size && s.keys[at] == d) return;
  insert_at(s, at, s.size - at, d, row);
  ++s.size;
}

// Writes the set as result row i: column r of the column-major nx × k outputs
// gets the entry of rank r (row number counted from 1). Columns past the
// number of keys are left as they are (zero).
inline void write_neighbours(SortedSet& s, std::size_t i, std::size_t nx,
                             std::uint32_t* positions, double* distances) {
  for (std::size_t rank = 0; rank < s.size; ++rank) {
    positions[i + rank * nx] = s.rows[rank] + 1;
    distances[i + rank * nx] = s.keys[rank];
  }
}

struct HeapSet {
  Neighbour* heap;     // capacity k
  std::size_t size;    // entries in the heap, copies included
  std::size_t seen;    // rows with a distance offered so far
  std::size_t k;
};

inline void sift_down(Neighbour* heap, std::size_t size, std::size_t at) {
  const Neighbour moving = heap[at];
  for (;;) {
    std::size_t child = 2 * at + 1;
    if (child >= size) break;
    // The choice of child is a coin toss for the branch predictor: take it
    // without a branch.
    if (child + 1 < size) child += heap[child + 1].key > heap[child].key;
    if (!(heap[child].key > moving.key)) break;
    heap[at] = heap[child];
    at = child;
  }
  heap[at] = moving;
}

inline void sift_up(Neighbour* heap, std::size_t at) {
  const Neighbour moving = heap[at];
  while (at > 0) {
    const std::size_t parent = (at - 1) / 2;
    if (!(moving.key > heap[parent].key)) break;
    heap[at] = heap[parent];
    at = parent;
  }
  heap[at] = moving;
}

inline void pop_largest(HeapSet& s) {
  --s.size;
  if (s.size > 0) {
    s.heap[0] = s.heap[s.size];
    sift_down(s.heap, s.size, 0);
  }
}

// The key a distance must be strictly below to be admitted; meaningful only
// once the set has finished filling and k >= 1.
inline double admission_bound(const HeapSet& s) { return s.heap[0].key; }

// The scan step for a set that has finished filling and is not empty (so
// k >= 1), with d not NaN.
inline void admit(HeapSet& s, double d, std::uint32_t row) {
  if (!(d < s.heap[0].key)) return;
  const double largest = s.heap[0].key;
  s.heap[0] = Neighbour{d, row};
  sift_down(s.heap, s.size, 0);
  while (s.size > 0 && s.heap[0].key == largest) pop_largest(s);
}

// The fill step, with d not NaN: a key already present goes in as a copy.
inline void fill(HeapSet& s, double d, std::uint32_t row) {
  s.heap[s.size] = Neighbour{d, row};
  sift_up(s.heap, s.size);
  ++s.size;
}

// Writes the set as result row i: column r of the column-major nx × k outputs
// gets the entry of rank r (row number counted from 1). Columns past the
// number of distinct keys are left as they are (zero).
inline void write_neighbours(HeapSet& s, std::size_t i, std::size_t nx,
                             std::uint32_t* positions, double* distances) {
  std::sort(s.heap, s.heap + s.size, ByKeyThenRow());
  std::size_t rank = 0;
  for (std::size_t e = 0; e < s.size; ++e) {
    if (e > 0 && s.heap[e].key == s.heap[e - 1].key) continue;  // a copy
    positions[i + rank * nx] = s.heap[e].row + 1;
    distances[i + rank * nx] = s.heap[e].key;
    ++rank;
  }
}

// Whether either kind of set is still taking its first k rows.
template <class Set>
inline bool filling(const Set& s) { return s.seen < s.k; }

// Offers reference row `row` at distance d to the set.
template <class Set>
inline void offer(Set& s, double d, std::uint32_t row) {
  if (d != d) return;
  if (filling(s)) {
    ++s.seen;
    fill(s, d, row);
    return;
  }
  if (s.size > 0) admit(s, d, row);
}

// The search problem: whitened query rows `x` (nx × p) and reference rows
// `y` (ny × p), both column-major, and the nx × k column-major outputs.
struct KnnProblem {
  const double* x;
  std::size_t nx;
  const double* y;
  std::size_t ny;
  std::size_t p;
  std::size_t k;
  std::uint32_t* positions;
  double* distances;
};

// A block of consecutive reference rows, first .. first + count - 1. Value
// (i, c), row i of the block in column c, is y[i + c * stride], with stride
// nrow(y): the rows where they lie in `y`. The vector loop reads the rows
// four at a time through `quads`: for i a multiple of four, the values of
// rows i .. i + 3 in column c start at quads + i * quad_row_step +
// c * quad_col_step. Read in place that is `y` itself, with steps 1 and
// stride; a block copied out keeps the p columns of each four rows together
// (steps p and 4). Rows past the last multiple of four are read from `y`.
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

// Per-thread working memory, allocated before the threads start: room for
// `group` query rows of p values, each value stored four times over (so that
// the vector loop reads it as a whole vector, with no broadcast), the
// entries of `group` candidate sets of capacity k (when knn_keeps_sorted(k),
// group * k `keys` and `rows`, otherwise group * k `heaps` entries; the
// other pointers may be null), and (when `block` is not null) a copy of one
// block of reference rows, knn_block_rows(p) rows of p values. A group above
// kMaxGroup is taken as kMaxGroup.
const std::size_t kQueryCopies = 4;
const std::size_t kMaxGroup = 512;

struct KnnScratch {
  double* queries;
  double* keys;
  std::uint32_t* rows;
  Neighbour* heaps;
  double* block;
  std::size_t group;
};

// The empty candidate set of the group's query row r.
inline SortedSet empty_set(const KnnScratch& m, std::size_t r, std::size_t k,
                           const SortedSet*) {
  return SortedSet{m.keys + r * k, m.rows + r * k, 0, 0, k};
}

inline HeapSet empty_set(const KnnScratch& m, std::size_t r, std::size_t k,
                         const HeapSet*) {
  return HeapSet{m.heaps + r * k, 0, 0, k};
}

// Whether the vector loop copies each block of reference rows so that each
// four rows' values lie together: in place, the p columns of a block of `y`
// lie nrow(y) apart, on as many memory pages, and a pass over four rows
// reads p separate stretches; with many columns the address translations no
// longer fit the processor's first-level table. The copy pays off when there
// are that many columns and a group of query rows large enough to reuse it
// many times.
const std::size_t kCopiedColumns = 24;

inline bool knn_copies_blocks(std::size_t group, std::size_t p) {
  return group >= 32 && p >= kCopiedColumns;
}

// Query rows handled together: each group's candidate sets live side by side
// while the reference rows pass block by block, so that a block of `y` is
// read from memory (and copied) once for the whole group. Bounded so that a
// thread's candidate sets stay within about half a megabyte and its query
// rows, four copies of each value, within one megabyte. Blocks read in place
// are shared well enough by 128 query rows, and more crowd the cache; a
// block that is copied is copied once per group, so it pays to go up to
// kMaxGroup.
inline std::size_t knn_group_size(std::size_t k, std::size_t p) {
  const std::size_t entries = std::size_t(1) << 15;
  const std::size_t values = std::size_t(1) << 15;
  const std::size_t most = p >= kCopiedColumns ? kMaxGroup : 128;
  std::size_t g = std::min(entries / (k + 1), values / (p > 0 ? p : 1));
  if (g > most) g = most;
  if (g < 4) g = 4;
  return g;
}

// Reference rows per block: about 64 KiB of `y`.
inline std::size_t knn_block_rows(std::size_t p) {
  std::size_t rows = (std::size_t(1) << 13) / (p > 0 ? p : 1);
  rows -= rows % 4;
  return rows < 64 ? 64 : rows;
}

// Scalar pass: query q (p values, kQueryCopies apart) against the rows of
// block b from its row `from` on.
template <class Set>
inline void scan_rows_scalar(const double* q, const RowBlock& b,
                             std::size_t from, Set& s) {
  for (std::size_t i = from; i < b.count; ++i) {
    offer(s, row_sq_distance(q, kQueryCopies, b.y + i, b.stride, b.p),
          static_cast<std::uint32_t>(b.first + i));
  }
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

// Distances of Q query rows (values replicated, rows `row_step` apart in
// `q`) to the four rows of block b from its row i on: lane l of dist[r] is
// the distance of query r to row i + l.
template <int Q>
QUODREL_INLINE void pass_distances(const double* q, std::size_t row_step,
                                   const RowBlock& b, std::size_t i,
                                   v4d* dist) {
  QUODREL_EXACT_SCOPE
  const std::size_t p = b.p;
  const std::size_t step = b.quad_col_step;
  const double* col = b.quads + i * b.quad_row_step;
  v4d even[Q];
  v4d odd[Q];
  QUODREL_UNROLL
  for (int r = 0; r < Q; ++r) even[r] = odd[r] = v4d{};
  std::size_t c = 0;
  for (; c + 1 < p; c += 2) {
    v4d y0, y1;
    load4(y0, col + c * step);
    load4(y1, col + (c + 1) * step);
    QUODREL_UNROLL
    for (int r = 0; r < Q; ++r) {
      v4d q0, q1;
      load4(q0, q + r * row_step + c * kQueryCopies);
      load4(q1, q + r * row_step + (c + 1) * kQueryCopies);
      const v4d d = y0 - q0;
      even[r] = even[r] + d * d;
      const v4d e = y1 - q1;
      odd[r] = odd[r] + e * e;
    }
  }
  if (c < p) {
    v4d y0;
    load4(y0, col + c * step);
    QUODREL_UNROLL
    for (int r = 0; r < Q; ++r) {
      v4d q0;
      load4(q0, q + r * row_step + c * kQueryCopies);
      const v4d d = y0 - q0;
      even[r] = even[r] + d * d;
    }
  }
  QUODREL_UNROLL
  for (int r = 0; r < Q; ++r) dist[r] = even[r] + odd[r];
}

template <int Q, class Set>
QUODREL_INLINE bool any_filling(const Set* sets) {
  bool filling_any = false;
  QUODREL_UNROLL
  for (int r = 0; r < Q; ++r) filling_any |= filling(sets[r]);
  return filling_any;
}

// Bit l of the result is set when lane l of d is strictly below b (never
// for NaN): with one instruction where the processor has AVX2, else lane by
// lane.
struct BaselineLanes {
  static QUODREL_INLINE int below(const v4d& d, const v4d& b) {
    const v4mask m = d < b;
    return static_cast<int>((m[0] & 1) | (m[1] & 2) | (m[2] & 4) | (m[3] & 8));
  }
};

#if QUODREL_HAVE_AVX2_DISPATCH
struct Avx2Lanes {
  __attribute__((target("avx2"))) static inline int below(
      const v4d& d, const v4d& b) {
    return _mm256_movemask_pd(
        _mm256_cmp_pd(static_cast<__m256d>(d), static_cast<__m256d>(b),
                      _CMP_LT_OQ));
  }
};
#endif

// Q query rows (their values replicated, Q * p * kQueryCopies in all, in
// `q`) against the rows of block b, four rows at a time, the remainder one
// by one. Needs k >= 1.
template <int Q, class Lanes, class Set>
QUODREL_INLINE void scan_rows_vector(const double* q, const RowBlock& b,
                                     Set* sets) {
  QUODREL_EXACT_SCOPE
  const std::size_t row_step = b.p * kQueryCopies;
  std::size_t i = 0;
  // While a set fills, every row is offered.
  for (; i + 4 <= b.count && any_filling<Q>(sets); i += 4) {
    v4d dist[Q];
    pass_distances<Q>(q, row_step, b, i, dist);
    for (int r = 0; r < Q; ++r)
      for (int l = 0; l < 4; ++l)
        offer(sets[r], dist[r][l], static_cast<std::uint32_t>(b.first + i + l));
  }
  // Then a row is offered only when it is below its set's largest key, which
  // is rare: one test settles it for all Q sets, and only then are the
  // distances stored, so that in the common case they never leave the
  // registers.
  v4d bound[Q];
  for (int r = 0; r < Q; ++r) {
    const double br = admission_bound(sets[r]);
    bound[r] = v4d{br, br, br, br};
  }
  for (; i + 4 <= b.count; i += 4) {
    v4d dist[Q];
    pass_distances<Q>(q, row_step, b, i, dist);
    // bit 4 r + l: lane l of query row r is admissible
    unsigned hits = 0;
    QUODREL_UNROLL
    for (int r = 0; r < Q; ++r)
      hits |= static_cast<unsigned>(Lanes::below(dist[r], bound[r])) << (4 * r);
    if (hits == 0) continue;
    double lanes[Q][4];
    QUODREL_UNROLL
    for (int r = 0; r < Q; ++r) std::memcpy(lanes[r], &dist[r], sizeof lanes[r]);
    // lowest bit first: query rows in order, each one's rows in order
    do {
      const int bit = __builtin_ctz(hits);
      const int r = bit >> 2;
      const int l = bit & 3;
      // set bits mean below the bound, so not NaN, and the sets have filled
      admit(sets[r], lanes[r][l], static_cast<std::uint32_t>(b.first + i + l));
      const double br = admission_bound(sets[r]);
      bound[r] = v4d{br, br, br, br};
      hits &= hits - 1;
    } while (hits != 0);
  }
  for (int r = 0; r < Q; ++r) scan_rows_scalar(q + r * row_step, b, i, sets[r]);
}
#else
struct BaselineLanes {};
#endif

// Copies the rows of block b that the vector loop reads four at a time into
// `to`, the p columns of each four rows together, and returns the view of
// the block that reads them there.
inline RowBlock copy_block(const RowBlock& b, double* to) {
  // column by column, so that the reads go through `y` in order
  for (std::size_t c = 0; c < b.p; ++c)
    for (std::size_t i = 0; i + 4 <= b.count; i += 4)
      std::memcpy(to + i * b.p + c * 4, b.y + i + c * b.stride,
                  4 * sizeof(double));
  RowBlock copy = b;
  copy.quads = to;
  copy.quad_row_step = b.p;
  copy.quad_col_step = 4;
  return copy;
}

// Nearest neighbours of the query rows in `rows`: for each group of query
// rows, gather them into contiguous scratch, scan the reference rows block by
// block and write the results. `vectors` chooses the vector loop over the
// scalar one; both give identical results.
template <class Lanes, class Set>
QUODREL_INLINE void nearest_rows_with(const KnnProblem& pr, ItemRange rows,
                                      const KnnScratch& scratch, bool vectors) {
  QUODREL_EXACT_SCOPE
  const std::size_t p = pr.p;
  const std::size_t block = knn_block_rows(p);
  const std::size_t group = std::min(std::max<std::size_t>(scratch.group, 1),
                                     kMaxGroup);
  Set sets[kMaxGroup];
  for (std::size_t i0 = rows.begin; i0 < rows.end; i0 += group) {
    const std::size_t g = std::min(group, rows.end - i0);
    double* queries = scratch.queries;
    const std::size_t row_step = p * kQueryCopies;
    for (std::size_t r = 0; r < g; ++r) {
      for (std::size_t c = 0; c < p; ++c)
        for (std::size_t copy = 0; copy < kQueryCopies; ++copy)
          queries[r * row_step + c * kQueryCopies + copy] =
              pr.x[i0 + r + c * pr.nx];
      sets[r] = empty_set(scratch, r, pr.k, sets);
    }
    if (pr.k > 0) {
      for (std::size_t j0 = 0; j0 < pr.ny; j0 += block) {
        const std::size_t rows_here = std::min(pr.ny - j0, block);
        RowBlock b = rows_in_place(pr.y + j0, pr.ny, j0, rows_here, p);
#if QUODREL_HAVE_VECTORS
        if (vectors) {
          if (scratch.block != nullptr) b = copy_block(b, scratch.block);
          std::size_t r = 0;
          for (; r + 4 <= g; r += 4)
            scan_rows_vector<4, Lanes>(queries + r * row_step, b, sets + r);
          for (; r < g; ++r)
            scan_rows_vector<1, Lanes>(queries + r * row_step, b, sets + r);
          continue;
        }
#endif
        for (std::size_t r = 0; r < g; ++r)
          scan_rows_scalar(queries + r * row_step, b, 0, sets[r]);
      }
    }
    for (std::size_t r = 0; r < g; ++r)
      write_neighbours(sets[r], i0 + r, pr.nx, pr.positions, pr.distances);
  }
}

template <class Lanes>
QUODREL_INLINE void nearest_rows_impl(const KnnProblem& pr, ItemRange rows,
                                      const KnnScratch& scratch, bool vectors) {
  if (knn_keeps_sorted(pr.k))
    nearest_rows_with<Lanes, SortedSet>(pr, rows, scratch, vectors);
  else
    nearest_rows_with<Lanes, HeapSet>(pr, rows, scratch, vectors);
}

// The portable path: vector code for the baseline instruction set of the
// build, or plain scalar code.
inline void nearest_rows_portable(const KnnProblem& pr, ItemRange rows,
                                  const KnnScratch& scratch, bool vectors) {
  nearest_rows_impl<BaselineLanes>(pr, rows, scratch, vectors);
}

#if QUODREL_HAVE_AVX2_DISPATCH
// The same code compiled for AVX2, taken when the processor has it.
__attribute__((target("avx2"))) inline void nearest_rows_avx2(
    const KnnProblem& pr, ItemRange rows, const KnnScratch& scratch) {
  nearest_rows_impl<Avx2Lanes>(pr, rows, scratch, true);
}

inline bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }
#else
inline bool cpu_has_avx2() { return false; }
#endif

QUODREL_EXACT_END

}  // namespace quodrel

#endif
