// The reference index (a kd-tree, <quodrel/tree.h>) as R data: built here
// from whitened reference rows into plain vectors, and read back in place
// by the search, after checks that make every read safe.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine.h"
#include "reference_index.h"

#include <quodrel/tree_build.h>

namespace {

// Rows at least this many form a subtree built as a task of its own: with
// 2^14 a tree of 1e5 rows had no more than 8 tasks for 15 threads (its
// build took 4.6 ms there, 3.5 ms with these).
const std::size_t kTaskRows = std::size_t(1) << 12;

// Three-way partitions before the selection of a median sorts instead.
const int kSelectPasses = 32;

// Rows of a piece of the copy of the rows into the index and of their
// rearrangement into quads (a multiple of four, so that no quad of
// `values` is split).
const std::size_t kCopyRows = 4096;

// The values are an R matrix of the rows padded to a multiple of four.
const std::size_t kMostTreeRows = 2147483644;

// How a reference row enters the index.
enum RowKind : unsigned char { kFinite, kInfinite, kMissing };

RowKind row_kind(const double* y, std::size_t stride, std::size_t p) {
  RowKind kind = kFinite;
  for (std::size_t c = 0; c < p; ++c) {
    const double v = y[c * stride];
    if (std::isnan(v)) return kMissing;
    if (std::isinf(v)) kind = kInfinite;
  }
  return kind;
}

SEXP element(const Rcpp::List& index, const char* name, int type) {
  if (!index.containsElementNamed(name))
    throw std::invalid_argument(std::string("the reference index has no ") +
                                name);
  SEXP value = index[name];
  if (TYPEOF(value) != type)
    throw std::invalid_argument(std::string("the reference index's ") + name +
                                " have the wrong type");
  return value;
}

std::size_t length_of(SEXP v) { return static_cast<std::size_t>(XLENGTH(v)); }

std::size_t padded_rows(std::size_t n) { return (n + 3) / 4 * 4; }

// The rows (0-based) whose values are all finite, in order; the rows with
// an infinite value (and no NaN) are listed in `outside`, counted from 1 in
// the whole matrix.
std::vector<std::uint32_t> finite_rows(const double* y, std::size_t stride,
                                       std::size_t p, std::size_t n,
                                       std::size_t first_row,
                                       std::vector<std::int32_t>& outside) {
  std::vector<std::uint32_t> rows;
  for (std::size_t i = 0; i < n; ++i) {
    const RowKind kind = row_kind(y + i, stride, p);
    if (kind == kInfinite)
      outside.push_back(static_cast<std::int32_t>(first_row + i + 1));
    if (kind == kFinite) rows.push_back(static_cast<std::uint32_t>(i));
  }
  return rows;
}

// Copies rows `from`[b .. e - 1] (b .. e - 1 when `from` is null) of y
// into records b .. e - 1 of p values, and their numbers into tree_rows;
// returns whether every value was finite. Column by column, so that the
// reads go through y in order, and with no branch on a value.
bool copy_records(const double* y, std::size_t stride, std::size_t p,
                  const std::uint32_t* from, std::size_t b, std::size_t e,
                  double* records, std::uint32_t* tree_rows) {
  for (std::size_t i = b; i < e; ++i)
    tree_rows[i] = from == nullptr ? static_cast<std::uint32_t>(i) : from[i];
  bool finite = true;
  for (std::size_t c = 0; c < p; ++c)
    for (std::size_t i = b; i < e; ++i) {
      const double v = y[tree_rows[i] + c * stride];
      records[i * p + c] = v;
      finite &= std::fabs(v) <= std::numeric_limits<double>::max();
    }
  return finite;
}

// Rearranges records b .. e - 1 of p values (b and e multiples of four)
// into quads (quodrel::tree_value_at), where they lie: the four records of
// a quad take the same 4 p places either way. `quad` has room for 4 p.
void records_to_quads(double* records, std::size_t p, std::size_t b,
                      std::size_t e, double* quad) {
  for (std::size_t q = b; q < e; q += 4) {
    double* at = records + q * p;
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t c = 0; c < p; ++c)
        quad[quodrel::tree_value_at(i, c, p)] = at[i * p + c];
    std::copy(quad, quad + 4 * p, at);
  }
}

// The matrix of the index's values: n rows padded to a multiple of four,
// each quad of rows a column of 4 p values.
Rcpp::NumericMatrix index_values(std::size_t n, std::size_t p) {
  return Rcpp::NumericMatrix(Rcpp::no_init(static_cast<int>(4 * p),
                                           static_cast<int>(padded_rows(n) / 4)));
}

}  // namespace

quodrel::TreeIndex tree_view(SEXP index_sexp, std::size_t p,
                             std::size_t first_row, std::size_t n_rows) {
  if (TYPEOF(index_sexp) != VECSXP)
    throw std::invalid_argument("unknown reference index");
  const Rcpp::List index(index_sexp);
  SEXP reference = element(index, "reference", REALSXP);
  SEXP values = element(index, "values", REALSXP);
  SEXP rows = element(index, "rows", INTSXP);
  SEXP nodes = element(index, "nodes", INTSXP);
  SEXP boxes = element(index, "boxes", REALSXP);
  SEXP outside = element(index, "outside", INTSXP);
  if (length_of(reference) != 2 || REAL(reference)[0] != first_row ||
      REAL(reference)[1] != n_rows)
    throw std::invalid_argument(
        "the reference index was not built for these reference rows");
  quodrel::TreeIndex t{};
  t.p = p;
  t.first_row = first_row;
  t.n_rows = n_rows;
  t.n_tree = length_of(rows);
  t.n_pad = padded_rows(t.n_tree);
  if (length_of(values) != t.n_pad * p)
    throw std::invalid_argument(
        "the reference index's values do not match its rows");
  if (length_of(nodes) % quodrel::kNodeFields != 0)
    throw std::invalid_argument("the reference index has a malformed node");
  t.n_nodes = length_of(nodes) / quodrel::kNodeFields;
  if (length_of(boxes) != 2 * quodrel::box_width(p) * t.n_nodes)
    throw std::invalid_argument(
        "the reference index's boxes do not match its nodes");
  t.values = REAL(values);
  t.rows = INTEGER(rows);
  t.nodes = INTEGER(nodes);
  t.boxes = REAL(boxes);
  t.n_outside = length_of(outside);
  t.outside = INTEGER(outside);
  if (t.n_tree + t.n_outside > n_rows)
    throw std::invalid_argument(
        "the reference index names rows it does not cover");
  const char* problem = quodrel::tree_index_problem(t);
  if (problem != nullptr) throw std::invalid_argument(problem);
  return t;
}

Rcpp::List reference_index(const Rcpp::NumericMatrix& y, double first,
                           double count, int n_threads) {
  quodrel::set_thread_count(n_threads);
  const std::size_t ny = static_cast<std::size_t>(y.nrow());
  if (!(first >= 0 && count >= 0 && first + count <= static_cast<double>(ny)) ||
      first != std::floor(first) || count != std::floor(count))
    throw std::out_of_range("the reference rows asked for do not exist");
  const std::size_t first_row = static_cast<std::size_t>(first);
  const std::size_t n_rows = static_cast<std::size_t>(count);
  const std::size_t p = static_cast<std::size_t>(y.ncol());
  const double* y0 = y.begin() + first_row;

  // The build works in place in `values`, one record of p values per row,
  // and in `rows`, which hold the rows' positions (counted from 0) until
  // the end; int and unsigned int may name the same storage. Every row is
  // copied in, on all threads, as if all were finite; if some are not
  // (rare), the finite ones are copied again, into an index without the
  // others.
  Rcpp::NumericMatrix values = index_values(n_rows, p);
  Rcpp::IntegerVector rows(Rcpp::no_init(static_cast<int>(n_rows)));
  const auto copy_all = [&](std::size_t n, const std::uint32_t* from) {
    double* records = values.begin();
    std::uint32_t* tree_rows = reinterpret_cast<std::uint32_t*>(rows.begin());
    std::vector<unsigned char> finite(quodrel::max_team_size(), 1);
    quodrel::parallel_items((n + kCopyRows - 1) / kCopyRows,
                            [&](std::size_t piece, std::size_t t) {
      const std::size_t b = piece * kCopyRows;
      const std::size_t e = std::min(n, b + kCopyRows);
      if (!copy_records(y0, ny, p, from, b, e, records, tree_rows)) finite[t] = 0;
    }, quodrel::threads_for(2.0 * static_cast<double>(n * p)));
    return std::find(finite.begin(), finite.end(), 0) == finite.end();
  };
  std::vector<std::int32_t> outside_rows;
  if (!copy_all(n_rows, nullptr)) {
    const std::vector<std::uint32_t> kept =
        finite_rows(y0, ny, p, n_rows, first_row, outside_rows);
    values = index_values(kept.size(), p);
    rows = Rcpp::IntegerVector(Rcpp::no_init(static_cast<int>(kept.size())));
    copy_all(kept.size(), kept.data());
  }
  const std::size_t n_tree = static_cast<std::size_t>(rows.size());
  if (n_tree > kMostTreeRows)
    throw std::invalid_argument("too many reference rows for a tree");
  const std::size_t leaf = quodrel::tree_leaf_rows(p);
  const std::size_t n_nodes = n_tree == 0 ? 0 : quodrel::tree_nodes(n_tree, leaf);
  const std::size_t n_pad = padded_rows(n_tree);

  // The build writes every entry of these.
  Rcpp::IntegerMatrix nodes(Rcpp::no_init(
      static_cast<int>(quodrel::kNodeFields), static_cast<int>(n_nodes)));
  Rcpp::NumericMatrix boxes(Rcpp::no_init(
      static_cast<int>(2 * quodrel::box_width(p)), static_cast<int>(n_nodes)));
  Rcpp::IntegerVector outside(outside_rows.begin(), outside_rows.end());

  double* records = values.begin();
  int* out_rows = rows.begin();
  std::uint32_t* tree_rows = reinterpret_cast<std::uint32_t*>(out_rows);
  std::unique_ptr<std::uint32_t[]> order(new std::uint32_t[n_tree]);
  const quodrel::TreeBuild work{p,
                                leaf,
                                records,
                                tree_rows,
                                order.get(),
                                nodes.begin(),
                                boxes.begin(),
                                kTaskRows,
                                kSelectPasses};
  if (n_tree > 0) {
    // One team: the tree as tasks, then the records in quads.
    const int threads = static_cast<int>(quodrel::threads_for(
        static_cast<double>(n_tree) * (60.0 + 10.0 * static_cast<double>(p))));
    // each thread's room for a quad, taken before the team starts: nothing
    // in it may throw
    std::vector<double> quad_room(static_cast<std::size_t>(threads) * 4 * p);
#ifdef _OPENMP
#pragma omp parallel num_threads(threads)
#endif
    {
#ifdef _OPENMP
#pragma omp single
#endif
      {
        quodrel::build_subtree(work, 0, 0, n_tree);
        // the rows past n_tree repeat the last one
        for (std::size_t i = n_tree; i < n_pad; ++i)
          std::copy(records + (n_tree - 1) * p, records + n_tree * p,
                    records + i * p);
      }
#ifdef _OPENMP
      double* quad = quad_room.data() +
                     static_cast<std::size_t>(omp_get_thread_num()) * 4 * p;
#else
      double* quad = quad_room.data();
#endif
      // in pieces handed out as threads come free (see
      // nearest_rows_through_tree)
      const std::size_t pieces = (n_pad + kCopyRows - 1) / kCopyRows;
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1)
#endif
      for (std::size_t piece = 0; piece < pieces; ++piece) {
        const std::size_t b = piece * kCopyRows;
        const std::size_t e = std::min(n_pad, b + kCopyRows);
        records_to_quads(records, p, b, e, quad);
        for (std::size_t i = b; i < std::min(e, n_tree); ++i)
          out_rows[i] = static_cast<int>(first_row + tree_rows[i] + 1);
      }
    }
  }

  Rcpp::List index;
  index.push_back(Rcpp::NumericVector::create(first, count), "reference");
  index.push_back(values, "values");
  index.push_back(rows, "rows");
  index.push_back(nodes, "nodes");
  index.push_back(boxes, "boxes");
  index.push_back(outside, "outside");
  return index;
}

std::string reference_index_problem(SEXP index, std::size_t p,
                                    std::size_t n_rows) {
  try {
    tree_view(index, p, 0, n_rows);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return std::string();
}
