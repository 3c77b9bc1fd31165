// The result of a long call, put together from the results of its blocks
// (R/blocks.R) on all threads: R's own zero-filled allocation and row
// assignment are one pass each on one thread, and on a tree search with
// large k, where a block's rows take little time, those passes took a
// quarter of a call on 15 threads.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine.h"
#include "operations.h"

namespace {

// Entries per piece of a column that one thread copies or clears at a time.
const std::size_t kPieceRows = std::size_t(1) << 16;

// Runs body(column, begin, end) for every piece [begin, end) of rows of
// each of `columns` columns of n rows, on the threads that `entries` are
// worth (a nanosecond an entry, as a pass over memory takes).
template <class Body>
void by_pieces(std::size_t n, std::size_t columns, Body body) {
  const std::size_t pieces = (n + kPieceRows - 1) / kPieceRows;
  const double entries = static_cast<double>(n) * static_cast<double>(columns);
  quodrel::parallel_items(pieces * columns, [&](std::size_t item, std::size_t) {
    const std::size_t begin = (item % pieces) * kPieceRows;
    const std::size_t end = std::min(n, begin + kPieceRows);
    body(item / pieces, begin, end);
  }, quodrel::threads_for(entries));
}

}  // namespace

Rcpp::NumericMatrix zero_matrix(int n_rows, int n_cols, int n_threads) {
  quodrel::set_thread_count(n_threads);
  if (n_rows < 0 || n_cols < 0)
    throw std::invalid_argument("a matrix cannot have a negative size");
  Rcpp::NumericMatrix out(Rcpp::no_init(n_rows, n_cols));
  double* values = out.begin();
  const std::size_t n = static_cast<std::size_t>(n_rows);
  by_pieces(n, static_cast<std::size_t>(n_cols),
            [&](std::size_t c, std::size_t begin, std::size_t end) {
              std::fill(values + c * n + begin, values + c * n + end, 0.0);
            });
  return out;
}

void put_rows(Rcpp::NumericMatrix& out, const Rcpp::NumericMatrix& part,
              double first, int n_threads) {
  quodrel::set_thread_count(n_threads);
  const std::size_t m = static_cast<std::size_t>(part.nrow());
  const std::size_t n = static_cast<std::size_t>(out.nrow());
  if (part.ncol() != out.ncol())
    throw std::invalid_argument("a block's result has " +
                                std::to_string(part.ncol()) +
                                " columns, not " + std::to_string(out.ncol()));
  const quodrel::ItemRange rows =
      quodrel::check_row_range(first, static_cast<double>(m), n, "result");
  const double* from = part.begin();
  double* to = out.begin() + rows.begin;
  by_pieces(m, static_cast<std::size_t>(out.ncol()),
            [&](std::size_t c, std::size_t begin, std::size_t end) {
              std::memcpy(to + c * n + begin, from + c * m + begin,
                          (end - begin) * sizeof(double));
            });
}
