// The exhaustive scan of the nearest-neighbour search: the distances of a
// few query rows to every row of a block of reference rows (scan_pass.h),
// offered to the query rows' candidate sets (candidates.h). Plain C++ on
// raw column-major arrays, like kernel.h.
//
// The scan visits the reference rows of every query row in increasing row
// order, so a row needs to be offered only when its distance is at or below
// the set's scan_limit, and the vector loop settles that for a vector of
// rows and several query rows with one test.
#ifndef QUODREL_SCAN_H
#define QUODREL_SCAN_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "candidates.h"
#include "exact_fp.h"
#include "kernel.h"
#include "scan_pass.h"

namespace quodrel {

QUODREL_EXACT_BEGIN

// Scalar pass: query q (p values, `q_step` apart) against the rows of
// block b from its row `from` on.
template <class Set>
inline void scan_rows_scalar(const double* q, std::size_t q_step,
                             const RowBlock& b, std::size_t from, Set& s) {
  for (std::size_t i = from; i < b.count; ++i) {
    offer(s, row_sq_distance(q, q_step, b.y + i, b.stride, b.p),
          static_cast<std::uint32_t>(b.first + i));
  }
}

// Whether the block passes of a scan at p columns, for sets of k rows, run
// in chunks (scan_rows_chunked): at few columns a hit's mispredicted branch
// costs much against a pass, and many rows change sets of many. Elsewhere
// the passes as scan_rows_lanes runs them were a few per cent faster.
const std::size_t kMostUnrolledColumns = 8;
const std::size_t kChunkedFromK = 32;
inline bool scan_in_chunks(std::size_t p, std::size_t k) {
  return p <= kMostUnrolledColumns || k >= kChunkedFromK;
}

#if QUODREL_HAVE_VECTORS
// The rows of block b from its row i on, past the last whole vector, for
// each of Q query rows of a pass.
template <int Q, class Wide, class Set>
QUODREL_INLINE void scan_rest_scalar(const double* q, const RowBlock& b,
                                     std::size_t i, Set* sets) {
  for (int r = 0; r < Q; ++r)
    scan_rows_scalar(q + pass_value_at<Q>(r, 0, Wide::kCopies),
                     Q * Wide::kCopies, b, i, sets[r]);
}

// Offers the rows of one pass that were at or below their sets' limits as
// its chunk began (hits: bit width * r + l for lane l of query row r), each
// only if it is still at or below its set's limit: query rows in order,
// each one's rows in order.
template <int Q, class Wide, class Set>
QUODREL_INLINE void offer_pass_hits(const typename Wide::Vector* dist,
                                    unsigned hits, std::size_t first_row,
                                    Set* sets) {
  const int width = Wide::kWidth;
  double lanes[Q][width];
  std::memcpy(lanes, dist, sizeof lanes);
  for (; hits != 0; hits &= hits - 1) {
    const int bit = __builtin_ctz(hits);
    const int r = bit / width;
    const int l = bit % width;
    if (lanes[r][l] <= scan_limit(sets[r]))
      Wide::admit(sets[r], lanes[r][l],
                  static_cast<std::uint32_t>(first_row + l));
  }
}

// Q query rows (their values as pass_value_at lays them out, each
// Wide::kCopies times) against the rows of block b, Wide::kWidth rows at a
// time, the remainder one by one. A row is offered only when it is at or
// below its set's scan limit, which is rare once the sets have filled: one
// test settles it for all Q sets, and only then are the distances stored,
// so that in the common case they never leave the registers.
template <int Q, class Wide, class Set>
QUODREL_INLINE void scan_rows_lanes(const double* q, const RowBlock& b,
                                    Set* sets) {
  QUODREL_EXACT_SCOPE
  typedef typename Wide::Vector Vector;
  const int width = Wide::kWidth;
  Vector limit[Q];
  QUODREL_UNROLL
  for (int r = 0; r < Q; ++r) Wide::fill(limit[r], scan_limit(sets[r]));
  std::size_t i = 0;
  for (; i + width <= b.count; i += width) {
    Vector dist[Q];
    pass_distances_lanes<Q, Wide>(q, b, i, dist);
    // bit width * r + l: lane l of query row r may change its set
    unsigned hits = 0;
    QUODREL_UNROLL
    for (int r = 0; r < Q; ++r)
      hits |= Wide::at_most(dist[r], limit[r]) << (width * r);
    if (hits == 0) continue;
    double lanes[Q][width];
    QUODREL_UNROLL
    for (int r = 0; r < Q; ++r) std::memcpy(lanes[r], &dist[r], sizeof lanes[r]);
    // lowest bit first: query rows in order, each one's rows in order
    do {
      const int bit = __builtin_ctz(hits);
      const int r = bit / width;
      const int l = bit % width;
      Wide::admit(sets[r], lanes[r][l],
                  static_cast<std::uint32_t>(b.first + i + l));
      Wide::fill(limit[r], scan_limit(sets[r]));
      hits &= hits - 1;
    } while (hits != 0);
  }
  scan_rest_scalar<Q, Wide>(q, b, i, sets);
}

// scan_rows_lanes with the passes run a chunk at a time (chunk_passes)
// against the limits as the chunk began, their distances stored and no
// branch taken on the outcome; then the chunk's hits are offered against
// the renewed limits. The limits only fall, so the sets take the same rows
// in the same order. `run` runs a chunk (Wide::chunk, chosen for the number
// of columns); only it depends on that number, the offers do not.
template <int Q, class Wide, class Set>
QUODREL_INLINE void scan_rows_chunked(
    const double* q, const RowBlock& b, Set* sets,
    ChunkRun<Q, typename Wide::Vector> run) {
  QUODREL_EXACT_SCOPE
  typedef typename Wide::Vector Vector;
  const int width = Wide::kWidth;
  const std::size_t passes = b.count / width;
  Vector dist[kChunkPasses][Q];
  unsigned hits[kChunkPasses];
  for (std::size_t p0 = 0; p0 < passes; p0 += kChunkPasses) {
    const int n = static_cast<int>(
        std::min<std::size_t>(kChunkPasses, passes - p0));
    Vector limit[Q];
    QUODREL_UNROLL
    for (int r = 0; r < Q; ++r) Wide::fill(limit[r], scan_limit(sets[r]));
    const PassChunk<Q, Vector> chunk{q, &b, p0 * width, n, limit, dist, hits};
    std::uint64_t with_hits = run(chunk);
    while (with_hits != 0) {
      const int j = __builtin_ctzll(with_hits);
      offer_pass_hits<Q, Wide>(dist[j], hits[j], b.first + (p0 + j) * width,
                               sets);
      with_hits &= with_hits - 1;
    }
  }
  scan_rest_scalar<Q, Wide>(q, b, passes * width, sets);
}

#endif

QUODREL_EXACT_END

}  // namespace quodrel

#endif
