// Merging partial results of one nearest-neighbour search: the same query
// rows searched against different parts of the reference rows (shards,
// threads that each scan a share of the rows, the leaves of a tree). Each
// part's own k nearest, offered to one candidate set, give exactly the
// result of the whole search, because a set's outcome depends only on the
// pairs offered (candidates.h): under "distinct" a part holds, for every
// distance among the k smallest of all parts, its lowest row at that
// distance; under "all" the k smallest pairs of all parts are among the
// parts' own k smallest. Plain C++ on raw column-major arrays, like
// kernel.h.
#ifndef QUODREL_MERGE_H
#define QUODREL_MERGE_H

#include <cstddef>
#include <cstdint>

#include "candidates.h"
#include "exact_fp.h"
#include "kernel.h"
#include "search.h"

namespace quodrel {

// One partial result for n_rows query rows: rank r of query row i is
// position positions[i + r * n_rows] (counted from 1, 0 for an empty slot)
// at distance distances[i + r * n_rows], for r < k. A position counts rows
// of the part's own reference rows; `offset` turns it into a row of the
// whole reference matrix. Position is any arithmetic type (unsigned 32-bit
// inside, double from R).
template <class Position>
struct PartialResult {
  const Position* positions;
  const double* distances;
  std::size_t n_rows;
  std::size_t k;
  std::size_t offset;
};

// Where merged rows go: row `first_row` + (i - rows.begin) of n_rows × k
// column-major outputs for the merged query row i. Ranks that a merged row
// does not fill are not written, so the outputs start zero-filled.
struct MergeOutput {
  std::uint32_t* positions;
  double* distances;
  std::size_t n_rows;
  std::size_t first_row;
};

// The 0-based row of the whole reference matrix that a position names, or
// false for an empty slot (and for anything that is not a position).
template <class Position>
inline bool position_row(Position at, std::size_t offset, std::uint32_t& row) {
  if (!(at >= 1 && static_cast<double>(at) + offset < kNoRow)) return false;
  row = static_cast<std::uint32_t>(static_cast<std::size_t>(at) - 1 + offset);
  return true;
}

QUODREL_EXACT_BEGIN

// Offers every entry of query row i of `part` to the set.
template <class Set, class Position>
inline void offer_partial(Set& s, const PartialResult<Position>& part,
                          std::size_t i) {
  for (std::size_t r = 0; r < part.k; ++r) {
    const std::size_t at = i + r * part.n_rows;
    std::uint32_t row;
    if (position_row(part.positions[at], part.offset, row))
      offer(s, part.distances[at], row);
  }
}

// The set of each merged row lives in the room of the first candidate set
// of `scratch` (search.h).
template <class Set, class Position>
inline void merge_rows_with(const PartialResult<Position>* parts,
                            std::size_t n_parts, std::size_t k,
                            ItemRange rows, const KnnScratch& scratch,
                            const MergeOutput& out) {
  const Set* kind = nullptr;
  for (std::size_t i = rows.begin; i < rows.end; ++i) {
    Set s = empty_set(scratch, 0, k, nothing_absent(), kind);
    for (std::size_t part = 0; part < n_parts; ++part)
      offer_partial(s, parts[part], i);
    write_neighbours(s, out.first_row + (i - rows.begin), out.n_rows,
                     out.positions, out.distances);
  }
}

template <TieRule Rule, class Position>
inline void merge_rows_by_rule(const PartialResult<Position>* parts,
                               std::size_t n_parts, std::size_t k,
                               ItemRange rows, const KnnScratch& scratch,
                               const MergeOutput& out) {
  if (knn_keeps_sorted(k))
    merge_rows_with<SortedSet<Rule> >(parts, n_parts, k, rows, scratch, out);
  else
    merge_rows_with<LargeSet<Rule> >(parts, n_parts, k, rows, scratch, out);
}

// The k nearest of query rows `rows` (rows of every part) under `rule`,
// from the n_parts partial results, written to `out`.
template <class Position>
inline void merge_rows(const PartialResult<Position>* parts,
                       std::size_t n_parts, std::size_t k, TieRule rule,
                       ItemRange rows, const KnnScratch& scratch,
                       const MergeOutput& out) {
  if (k == 0) return;
  if (rule == TieRule::all_rows)
    merge_rows_by_rule<TieRule::all_rows>(parts, n_parts, k, rows, scratch,
                                          out);
  else
    merge_rows_by_rule<TieRule::distinct>(parts, n_parts, k, rows, scratch,
                                          out);
}

QUODREL_EXACT_END

}  // namespace quodrel

#endif
