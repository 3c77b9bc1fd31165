// nanoflann's kd-tree (C++, header only; Debian libnanoflann-dev) as a peer
// of the tree search at low dimension: squared Euclidean distances on rows
// whitened beforehand, leaf size 10, OpenMP over the query rows.
//
// nanoflann_knn() builds the index of the reference rows and searches the
// query rows, and times both (in seconds, as `seconds`, of which the build
// is `build_seconds`), leaving out only the conversion of R's matrices to
// rows; the rows come whitened, so whitening is not timed either (Quodrel's
// times include its whitening, its build and the conversion of its results
// to R's matrices). The query rows go either in data order
// or, with leaf_order = TRUE, in the order of the leaves of a kd-tree built
// on the query rows themselves (that ordering is not timed): neighbouring
// queries then walk the same parts of the tree, which stay in the cache.
#include <Rcpp.h>

#include <nanoflann.hpp>

#include <chrono>
#include <cstdint>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

// [[Rcpp::plugins(openmp)]]
// [[Rcpp::plugins(cpp14)]]

namespace {

// n rows of p values, row-major (each row contiguous, as nanoflann reads
// its points).
struct Rows {
  std::vector<double> values;
  std::size_t n, p;
  std::size_t kdtree_get_point_count() const { return n; }
  double kdtree_get_pt(std::size_t i, std::size_t c) const {
    return values[i * p + c];
  }
  template <class Box>
  bool kdtree_get_bbox(Box&) const { return false; }
};

Rows row_major(const Rcpp::NumericMatrix& m) {
  Rows r{std::vector<double>(static_cast<std::size_t>(m.nrow()) * m.ncol()),
         static_cast<std::size_t>(m.nrow()), static_cast<std::size_t>(m.ncol())};
  for (std::size_t i = 0; i < r.n; ++i)
    for (std::size_t c = 0; c < r.p; ++c) r.values[i * r.p + c] = m(i, c);
  return r;
}

typedef nanoflann::KDTreeSingleIndexAdaptor<
    nanoflann::L2_Simple_Adaptor<double, Rows>, Rows, -1, std::uint32_t>
    Tree;

// The query rows in the order of the leaves of a tree over them.
std::vector<std::uint32_t> leaf_order(const Rows& q) {
  Tree t(static_cast<int>(q.p), q, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  return std::vector<std::uint32_t>(t.vAcc.begin(), t.vAcc.end());
}

}  // namespace

// The k nearest rows of y (1-based, n_x x k) for each row of x, and the
// seconds of building the index and searching on `threads` threads.
// [[Rcpp::export]]
Rcpp::List nanoflann_knn(const Rcpp::NumericMatrix& y, const Rcpp::NumericMatrix& x,
                         int k, int threads, bool leaf_order_queries = false) {
  const Rows data = row_major(y);
  const Rows queries = row_major(x);
  const std::size_t n = queries.n;
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  if (leaf_order_queries && n > 0) order = leaf_order(queries);
  std::vector<std::uint32_t> index(n * k);
  std::vector<double> dist(n * k);
  const auto start = std::chrono::steady_clock::now();
  Tree tree(static_cast<int>(data.p), data, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  const double build_seconds = std::chrono::duration<double>(
      std::chrono::steady_clock::now() - start).count();
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(static)
#endif
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t i = order[j];
    tree.knnSearch(&queries.values[i * queries.p], k, &index[i * k], &dist[i * k]);
  }
  const double seconds = std::chrono::duration<double>(
      std::chrono::steady_clock::now() - start).count();
  Rcpp::IntegerMatrix positions(static_cast<int>(n), k);
  for (std::size_t i = 0; i < n; ++i)
    for (int r = 0; r < k; ++r) positions(i, r) = index[i * k + r] + 1;
  return Rcpp::List::create(Rcpp::Named("index") = positions,
                            Rcpp::Named("seconds") = seconds,
                            Rcpp::Named("build_seconds") = build_seconds);
}
