#include "search_setup.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

Kernel choose_kernel() {
  const char* forced = std::getenv("QUODREL_KERNEL");
  if (forced != nullptr && std::strcmp(forced, "scalar") == 0)
    return Kernel::scalar;
  if (forced != nullptr && std::strcmp(forced, "portable") == 0)
    return Kernel::portable;
  return quodrel::cpu_has_avx2() ? Kernel::avx2 : Kernel::portable;
}

namespace {

// Elements of type T that a thread's part of n of them takes in a buffer
// shared by the team: a multiple of 128 bytes, with at least 64 to spare,
// so that no cache line (nor the pair of lines fetched together) holds two
// threads' data. A tree search keeps one small candidate set per thread,
// written at every admission: packed together, the sets of neighbouring
// threads would share lines and the threads would take turns at them.
template <class T>
std::size_t spaced(std::size_t n) {
  const std::size_t bytes = (n * sizeof(T) + 64 + 127) / 128 * 128;
  return bytes / sizeof(T);
}

// The excluded rows as the search reads them: null for none, else one entry
// per row of x, where 0 and NA (the most negative integer) mean none.
const std::int32_t* excluded_rows(const Rcpp::IntegerVector& excluded,
                                  int n_query_rows) {
  if (excluded.size() == 0) return nullptr;
  if (excluded.size() != n_query_rows)
    throw std::invalid_argument("excluded must have one entry per row of x");
  return excluded.begin();
}

// Thread t's part of a buffer of equal parts, or null when the buffer is
// not used.
template <class T>
T* part_of(std::vector<T>& buffer, std::size_t part, std::size_t t) {
  return buffer.empty() ? nullptr : buffer.data() + t * spaced<T>(part);
}

}  // namespace

quodrel::KnnProblem whitened_problem(const Rcpp::NumericMatrix& x,
                                     const Rcpp::NumericMatrix& y,
                                     const WhitenedRange& range,
                                     const Rcpp::IntegerVector& excluded,
                                     double max_dist) {
  if (x.ncol() != y.ncol())
    throw std::invalid_argument("x and y must have the same columns");
  quodrel::check_row_range(range.first_query, range.n_query, x.nrow(),
                           "query");
  quodrel::check_row_range(range.first_row, range.n_rows, y.nrow(),
                           "reference");
  const std::int32_t* excluded_row = excluded_rows(excluded, x.nrow());
  if (!(max_dist >= 0))
    throw std::invalid_argument("max_dist must be 0 or more");
  const std::size_t first = static_cast<std::size_t>(range.first_query);
  const std::size_t first_row = static_cast<std::size_t>(range.first_row);
  return quodrel::KnnProblem{
      x.begin() + first, static_cast<std::size_t>(x.nrow()),
      static_cast<std::size_t>(range.n_query), y.begin() + first_row,
      static_cast<std::size_t>(y.nrow()),
      static_cast<std::size_t>(range.n_rows), first_row,
      static_cast<std::size_t>(x.ncol()), 0, quodrel::TieRule::distinct,
      excluded_row == nullptr ? nullptr : excluded_row + first, max_dist,
      nullptr, nullptr};
}

TeamScratch::TeamScratch(std::size_t k, std::size_t p, std::size_t n_threads,
                         std::size_t most_queries, Kernel kernel, bool tree)
    : group_(tree ? 1
                  : std::max<std::size_t>(
                        1, std::min(quodrel::knn_group_size(k, p),
                                    most_queries))),
      query_values_(group_ * p * quodrel::kQueryCopies),
      entries_(group_ * quodrel::set_entries(k)),
      slots_(group_ * quodrel::set_slots(k)),
      block_values_(quodrel::knn_block_rows(p) * p),
      order_rows_(tree ? most_queries : 0),
      padded_values_(tree ? quodrel::box_width(p) : 0) {
  const bool sorted = quodrel::knn_keeps_sorted(k);
  const bool copy_blocks = !tree && kernel != Kernel::scalar &&
                           quodrel::knn_copies_blocks(group_, p);
  queries_.resize(n_threads * spaced<double>(query_values_));
  keys_.resize(sorted ? n_threads * spaced<double>(entries_) : 0);
  rows_.resize(sorted ? n_threads * spaced<std::uint32_t>(entries_) : 0);
  large_.resize(sorted ? 0 : n_threads * spaced<quodrel::Neighbour>(entries_));
  hash_slots_.resize(slots_ > 0 ? n_threads * spaced<std::int32_t>(slots_) : 0);
  blocks_.resize(copy_blocks ? n_threads * spaced<double>(block_values_) : 0);
  done_.assign(n_threads * spaced<quodrel::TreeWork>(1),
               quodrel::TreeWork{0.0, 0.0, 0.0});
  order_.resize(order_rows_ > 0 ? n_threads * spaced<std::uint64_t>(order_rows_)
                                : 0);
  padded_.resize(padded_values_ > 0 ? n_threads * spaced<double>(padded_values_)
                                    : 0);
}

quodrel::KnnScratch TeamScratch::of_thread(std::size_t t) {
  return quodrel::KnnScratch{
      part_of(queries_, query_values_, t), part_of(keys_, entries_, t),
      part_of(rows_, entries_, t),         part_of(large_, entries_, t),
      part_of(hash_slots_, slots_, t),     part_of(blocks_, block_values_, t),
      group_,                              part_of(done_, 1, t),
      part_of(order_, order_rows_, t),     order_rows_,
      part_of(padded_, padded_values_, t)};
}

quodrel::TreeWork TeamScratch::tree_work() const {
  quodrel::TreeWork all{0.0, 0.0, 0.0};
  for (const quodrel::TreeWork& w : done_) {
    all.rows += w.rows;
    all.nodes += w.nodes;
    all.offers += w.offers;
  }
  return all;
}
