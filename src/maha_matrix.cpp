// Full matrices of squared distances: every row of whitened a against
// every row of whitened b, or every pair of rows of a, written straight
// into the R result on all threads.
#include <stdexcept>
#include <vector>

#include "engine.h"
#include "operations.h"

#include <quodrel/distance_matrix.h>

namespace {

// Entries of one column computed as one item of work: enough to pay for
// handing it out, few enough that the items of a small matrix still feed
// every thread.
const std::size_t kTileRows = 4096;

// Rows begin .. end - 1 of `a` against row `column` of `b`, written from
// `out` on.
struct Tile {
  std::size_t column;
  std::size_t begin;
  std::size_t end;
  double* out;
};

// Column j holds rows first(j) .. n_a - 1 of `a` and starts at offset(j)
// of the result.
template <class First, class Offset>
std::vector<Tile> tiles_of(std::size_t n_a, std::size_t n_columns,
                           double* result, First first, Offset offset) {
  std::vector<Tile> tiles;
  for (std::size_t j = 0; j < n_columns; ++j) {
    double* column = result + offset(j);
    for (std::size_t b = first(j); b < n_a; b += kTileRows) {
      const std::size_t e = std::min(n_a, b + kTileRows);
      tiles.push_back(Tile{j, b, e, column + (b - first(j))});
    }
  }
  return tiles;
}

void fill_tiles(const std::vector<Tile>& tiles, const quodrel::Rows& a,
                const quodrel::Rows& b, double entries) {
  const double work = entries * (0.5 + 0.3 * static_cast<double>(a.p));
  quodrel::parallel_items(tiles.size(), [&](std::size_t item, std::size_t) {
    const Tile& t = tiles[item];
    quodrel::distance_column(a, b, t.column, t.begin, t.end, NA_REAL, t.out);
  }, quodrel::threads_for(work));
}

quodrel::Rows rows_of(const Rcpp::NumericMatrix& m) {
  return quodrel::Rows{m.begin(), static_cast<std::size_t>(m.nrow()),
                       static_cast<std::size_t>(m.ncol())};
}

}  // namespace

SEXP distance_matrix(const Rcpp::NumericMatrix& a, SEXP b_sexp,
                     int n_threads) {
  quodrel::set_thread_count(n_threads);
  const quodrel::Rows ra = rows_of(a);
  if (b_sexp == R_NilValue) {
    const std::size_t n = ra.n;
    const R_xlen_t length =
        static_cast<R_xlen_t>(n < 2 ? 0 : n * (n - 1) / 2);
    Rcpp::NumericVector out(Rcpp::no_init(length));
    const std::vector<Tile> tiles = tiles_of(
        n, n < 2 ? 0 : n - 1, out.begin(),
        [](std::size_t j) { return j + 1; },
        [n](std::size_t j) { return quodrel::triangle_offset(n, j); });
    fill_tiles(tiles, ra, ra, static_cast<double>(length));
    return out;
  }
  const Rcpp::NumericMatrix b(b_sexp);
  const quodrel::Rows rb = rows_of(b);
  if (rb.p != ra.p)
    throw std::invalid_argument("a and b must have the same columns");
  Rcpp::NumericVector out(
      Rcpp::no_init(static_cast<R_xlen_t>(ra.n * rb.n)));
  const std::size_t n_a = ra.n;
  const std::vector<Tile> tiles = tiles_of(
      n_a, rb.n, out.begin(), [](std::size_t) { return std::size_t(0); },
      [n_a](std::size_t j) { return j * n_a; });
  fill_tiles(tiles, ra, rb, static_cast<double>(ra.n * rb.n));
  out.attr("dim") = Rcpp::IntegerVector::create(a.nrow(), b.nrow());
  return out;
}
