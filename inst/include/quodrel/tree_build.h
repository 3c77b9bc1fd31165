// Building the reference index of tree.h.
//
// The rows are copied into a work area, one record of p values per row,
// and partitioned in place: a node's rows are split at their median along
// the column in which a sample of them spreads most. The left part always
// holds a multiple of four rows, so every node starts at a multiple of
// four. The shape of the tree therefore depends only on the number of rows,
// so each subtree's node numbers are known before it is built, and
// subtrees can be built in parallel with the same outcome.
#ifndef QUODREL_TREE_BUILD_H
#define QUODREL_TREE_BUILD_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tree.h"

namespace quodrel {

// The rows of a leaf: at most this many. Query rows searched together
// (tree_groups.h) share the walk through the nodes, so smaller leaves pay
// at p = 5 where they did not for rows searched alone (one thread, 10^5
// query rows, 10^5 reference rows: 48 rows 0.35 s, 32 rows 0.30 s).
inline std::size_t tree_leaf_rows(std::size_t p) {
  return p <= 4 ? 24 : 32;
}

inline std::size_t tree_left_rows(std::size_t n) { return 4 * ((n + 7) / 8); }

// Nodes of the tree over n rows (n > 0).
inline std::size_t tree_nodes(std::size_t n, std::size_t leaf) {
  if (n <= leaf) return 1;
  const std::size_t left = tree_left_rows(n);
  return 1 + tree_nodes(left, leaf) + tree_nodes(n - left, leaf);
}

// The work area of a build: n records of p values (row-major) with their
// 0-based rows of the reference matrix, and room for the fallback sort of
// select_records.
struct TreeBuild {
  std::size_t p;
  std::size_t leaf;
  double* records;
  std::uint32_t* rows;
  std::uint32_t* order;   // n scratch positions
  // outputs
  std::int32_t* nodes;
  double* boxes;
  // subtrees of at least this many rows are built as tasks of their own
  std::size_t task_rows;
  // three-way partitions before the selection falls back to a sort
  int select_passes;
};

inline double record_key(const TreeBuild& w, std::size_t i, std::size_t c) {
  return w.records[i * w.p + c];
}

inline void swap_records(const TreeBuild& w, std::size_t i, std::size_t j) {
  double* a = w.records + i * w.p;
  double* b = w.records + j * w.p;
  for (std::size_t c = 0; c < w.p; ++c) std::swap(a[c], b[c]);
  std::swap(w.rows[i], w.rows[j]);
}

// A sample of records [b, e): about the square root of their number, at
// least 5 (all of them when fewer) and at most kTreeSample, evenly spread.
const std::size_t kTreeSample = 63;

inline std::size_t sample_size(std::size_t n) {
  std::size_t s = 5;
  while (s < kTreeSample && (s + 2) * (s + 2) <= n) s += 2;
  return std::min(n, s);
}

inline std::size_t sample_position(std::size_t b, std::size_t n,
                                   std::size_t j, std::size_t samples) {
  return b + (2 * j + 1) * n / (2 * samples);
}

// The column along which the sampled records of [b, e) spread most.
inline std::size_t split_column(const TreeBuild& w, std::size_t b,
                                std::size_t e) {
  const std::size_t n = e - b;
  const std::size_t samples = sample_size(n);
  std::size_t best = 0;
  double widest = -1.0;
  for (std::size_t c = 0; c < w.p; ++c) {
    double lo = record_key(w, sample_position(b, n, 0, samples), c);
    double hi = lo;
    for (std::size_t j = 1; j < samples; ++j) {
      const double v = record_key(w, sample_position(b, n, j, samples), c);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (hi - lo > widest) {
      widest = hi - lo;
      best = c;
    }
  }
  return best;
}

// A pivot for placing position m of records [lo, hi) in column c: the
// value at m's relative place in a sample (exact when the sample is all of
// them).
inline double sample_pivot(const TreeBuild& w, std::size_t lo, std::size_t hi,
                           std::size_t m, std::size_t c) {
  const std::size_t n = hi - lo;
  const std::size_t samples = sample_size(n);
  double values[kTreeSample];
  for (std::size_t j = 0; j < samples; ++j)
    values[j] = record_key(w, sample_position(lo, n, j, samples), c);
  const std::size_t at = std::min((m - lo) * samples / n, samples - 1);
  std::nth_element(values, values + at, values + samples);
  return values[at];
}

// Moves the records of [lo, hi) whose value in column c is `before` the
// pivot ahead of the others; returns where the others start. Blocks of
// records are first examined without branches, noting which ones are on
// the wrong side, and those are then swapped pairwise: the outcome of a
// comparison is unpredictable, and a mispredicted branch per record would
// cost more than the record. The last two blocks share what is left, and
// the records still on the wrong side are then moved to the boundary, so
// that no record is moved that need not be: most nodes are small, and
// their records are all in those last blocks.
template <class Before>
inline std::size_t partition_records(const TreeBuild& w, std::size_t lo,
                                     std::size_t hi, std::size_t c,
                                     Before before) {
  const std::size_t block = 64;
  unsigned char wrong_left[block];
  unsigned char wrong_right[block];
  // records before `left` are before the pivot, those from `right` on not
  std::size_t left = lo;
  std::size_t right = hi;
  std::size_t n_left = 0, n_right = 0, at_left = 0, at_right = 0;
  for (bool last = false; !last;) {
    // the records to examine from `left` on and before `right`; a side
    // whose wrong records are not all swapped yet keeps its block, and the
    // last two blocks share what is left
    std::size_t size_left = block, size_right = block;
    last = right - left <= 2 * block;
    if (last) {
      const std::size_t unknown =
          right - left - (n_left + n_right > 0 ? block : 0);
      if (n_left > 0) {
        size_right = unknown;
      } else if (n_right > 0) {
        size_left = unknown;
      } else {
        size_left = unknown / 2;
        size_right = unknown - size_left;
      }
    }
    if (n_left == 0) {
      at_left = 0;
      for (std::size_t i = 0; i < size_left; ++i) {
        wrong_left[n_left] = static_cast<unsigned char>(i);
        n_left += !before(record_key(w, left + i, c));
      }
    }
    if (n_right == 0) {
      at_right = 0;
      for (std::size_t i = 0; i < size_right; ++i) {
        wrong_right[n_right] = static_cast<unsigned char>(i);
        n_right += before(record_key(w, right - 1 - i, c));
      }
    }
    const std::size_t pairs = std::min(n_left, n_right);
    for (std::size_t j = 0; j < pairs; ++j)
      swap_records(w, left + wrong_left[at_left + j],
                   right - 1 - wrong_right[at_right + j]);
    n_left -= pairs;
    n_right -= pairs;
    at_left += pairs;
    at_right += pairs;
    if (n_left == 0) left += size_left;
    if (n_right == 0) right -= size_right;
  }
  // Everything is examined, and one side at most holds wrong records: the
  // block [left, right) itself. They go to its far end, those nearest to
  // it first, each trading places with a record that belongs where it was.
  if (n_left > 0) {
    while (n_left > 0) {
      --n_left;
      swap_records(w, left + wrong_left[at_left + n_left], --right);
    }
    return right;
  }
  while (n_right > 0) {
    --n_right;
    swap_records(w, right - 1 - wrong_right[at_right + n_right], left++);
  }
  return left;
}

// Sorts records [lo, hi) by (value in column c, position).
inline void sort_records(const TreeBuild& w, std::size_t lo, std::size_t hi,
                         std::size_t c) {
  const std::size_t n = hi - lo;
  std::uint32_t* order = w.order + lo;
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order, order + n, [&](std::uint32_t a, std::uint32_t z) {
    const double va = record_key(w, lo + a, c);
    const double vz = record_key(w, lo + z, c);
    return va < vz || (va == vz && a < z);
  });
  // follow the cycles of the permutation: record order[i] goes to place i
  for (std::size_t start = 0; start < n; ++start) {
    std::size_t at = start;
    while (order[at] != start) {
      const std::size_t from = order[at];
      swap_records(w, lo + at, lo + from);
      order[at] = static_cast<std::uint32_t>(at);
      at = from;
    }
    order[at] = static_cast<std::uint32_t>(at);
  }
}

// Puts records [b, e) in order of column c around position m (b < m < e):
// every record before m has a value at most that of every record from m
// on. Quickselect with sampled pivots; after w.select_passes passes (rare),
// a sort of what is left.
inline void select_records(const TreeBuild& w, std::size_t b, std::size_t e,
                           std::size_t m, std::size_t c) {
  std::size_t lo = b;
  std::size_t hi = e;
  for (int pass = 0; pass < w.select_passes; ++pass) {
    const double pivot = sample_pivot(w, lo, hi, m, c);
    // the pivot is one of the values, so [s, hi) is never empty
    const std::size_t s = partition_records(
        w, lo, hi, c, [pivot](double v) { return v < pivot; });
    if (m == s) return;
    if (m < s) {
      hi = s;
      continue;
    }
    if (s > lo) {
      lo = s;
      continue;
    }
    // nothing below the pivot: split off the records equal to it
    const std::size_t t = partition_records(
        w, lo, hi, c, [pivot](double v) { return !(v > pivot); });
    if (m <= t) return;
    lo = t;
  }
  sort_records(w, lo, hi, c);
}

// The box of leaf records [b, e).
inline void leaf_box(const TreeBuild& w, std::size_t b, std::size_t e,
                     double* box) {
  const std::size_t width = box_width(w.p);
  double* lo = box;
  double* hi = box + width;
  for (std::size_t c = w.p; c < width; ++c) lo[c] = hi[c] = 0.0;
  for (std::size_t c = 0; c < w.p; ++c) lo[c] = hi[c] = record_key(w, b, c);
  for (std::size_t i = b + 1; i < e; ++i)
    for (std::size_t c = 0; c < w.p; ++c) {
      const double v = record_key(w, i, c);
      lo[c] = std::min(lo[c], v);
      hi[c] = std::max(hi[c], v);
    }
}

// Builds the subtree of records [b, e) as node `node` and its descendants.
inline void build_subtree(const TreeBuild& w, std::size_t node, std::size_t b,
                          std::size_t e) {
  std::int32_t* fields = w.nodes + node * kNodeFields;
  fields[0] = static_cast<std::int32_t>(b);
  fields[1] = static_cast<std::int32_t>(e);
  const std::size_t width = box_width(w.p);
  double* box = w.boxes + node * 2 * width;
  if (e - b <= w.leaf) {
    fields[2] = 0;
    leaf_box(w, b, e, box);
    return;
  }
  const std::size_t m = b + tree_left_rows(e - b);
  // without columns every split is a median: there is no value to read
  if (w.p > 0) select_records(w, b, e, m, split_column(w, b, e));
  const std::size_t left = node + 1;
  const std::size_t right = left + tree_nodes(m - b, w.leaf);
  fields[2] = static_cast<std::int32_t>(right);
  if (m - b >= w.task_rows) {
#ifdef _OPENMP
#pragma omp task
#endif
    build_subtree(w, left, b, m);
    build_subtree(w, right, m, e);
#ifdef _OPENMP
#pragma omp taskwait
#endif
  } else {
    build_subtree(w, left, b, m);
    build_subtree(w, right, m, e);
  }
  const double* l = w.boxes + left * 2 * width;
  const double* r = w.boxes + right * 2 * width;
  for (std::size_t c = 0; c < width; ++c) {
    box[c] = std::min(l[c], r[c]);
    box[width + c] = std::max(l[width + c], r[width + c]);
  }
}

}  // namespace quodrel

#endif
