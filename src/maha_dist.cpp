#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine.h"
#include "operations.h"

#include <quodrel/select.h>

namespace {

// k is checked before anything is allocated: a negative k would otherwise
// ask for billions of columns, and one above the reference rows would make
// the fill step read rows that do not exist.
void check_neighbour_count(int k, std::size_t nx, std::size_t ny) {
  if (k < 0)
    throw std::invalid_argument("k must be 0 or more, not " +
                                std::to_string(k));
  if (nx > 0 && static_cast<std::size_t>(k) > ny)
    throw std::invalid_argument("k = " + std::to_string(k) +
                                " is more than the " + std::to_string(ny) +
                                " reference rows of y");
}

enum class Kernel { avx2, portable, scalar };

// The vector loop for AVX2 when the processor has it, otherwise for the
// baseline instruction set. QUODREL_KERNEL=portable or =scalar forces the
// other paths (they give the same bits; the tests compare them).
Kernel choose_kernel() {
  const char* forced = std::getenv("QUODREL_KERNEL");
  if (forced != nullptr && std::strcmp(forced, "scalar") == 0)
    return Kernel::scalar;
  if (forced != nullptr && std::strcmp(forced, "portable") == 0)
    return Kernel::portable;
  return quodrel::cpu_has_avx2() ? Kernel::avx2 : Kernel::portable;
}

// Thread t's part of a buffer of equal parts, or null when the buffer is
// not used.
template <class T>
T* part_of(std::vector<T>& buffer, std::size_t part, std::size_t t) {
  return buffer.empty() ? nullptr : buffer.data() + t * part;
}

void nearest_rows(const quodrel::KnnProblem& problem, std::size_t team) {
  // Only threads with query rows need working memory, and none needs a
  // group larger than its share.
  const std::size_t n_threads =
      std::max<std::size_t>(1, std::min(team, problem.nx));
  const std::size_t share = (problem.nx + n_threads - 1) / n_threads;
  const std::size_t group = std::max<std::size_t>(
      1, std::min(quodrel::knn_group_size(problem.k, problem.p), share));
  const std::size_t query_values = group * problem.p * quodrel::kQueryCopies;
  const std::size_t entries = group * problem.k;
  const bool sorted = quodrel::knn_keeps_sorted(problem.k);
  const Kernel kernel = choose_kernel();
  const bool copy_blocks =
      kernel != Kernel::scalar && quodrel::knn_copies_blocks(group, problem.p);
  const std::size_t block_values =
      quodrel::knn_block_rows(problem.p) * problem.p;

  std::vector<double> queries(n_threads * query_values);
  std::vector<double> keys(sorted ? n_threads * entries : 0);
  std::vector<std::uint32_t> rows(sorted ? n_threads * entries : 0);
  std::vector<quodrel::Neighbour> heaps(sorted ? 0 : n_threads * entries);
  std::vector<double> blocks(copy_blocks ? n_threads * block_values : 0);

  quodrel::parallel_rows(problem.nx, [&](quodrel::ItemRange share_rows,
                                         std::size_t t) {
    const quodrel::KnnScratch scratch{
        part_of(queries, query_values, t), part_of(keys, entries, t),
        part_of(rows, entries, t),         part_of(heaps, entries, t),
        part_of(blocks, block_values, t),  group};
    switch (kernel) {
#if QUODREL_HAVE_AVX2_DISPATCH
      case Kernel::avx2:
        quodrel::nearest_rows_avx2(problem, share_rows, scratch);
        break;
#endif
      case Kernel::scalar:
        quodrel::nearest_rows_portable(problem, share_rows, scratch, false);
        break;
      default:
        quodrel::nearest_rows_portable(problem, share_rows, scratch, true);
    }
  });
}

}  // namespace

Rcpp::List maha_dist(arma::mat x, arma::mat y, arma::mat sigma_inv, int k,
                     int n_threads) {
  quodrel::set_thread_count(n_threads);
  const std::size_t nx = x.n_rows;
  const std::size_t ny = y.n_rows;
  check_neighbour_count(k, nx, ny);
  arma::umat positions(nx, k, arma::fill::zeros);
  arma::mat distances(nx, k, arma::fill::zeros);
  Rcpp::List result;
  quodrel::whiten_rows(sigma_inv, x, y);

  const quodrel::KnnProblem problem{x.memptr(), nx, y.memptr(), ny, x.n_cols,
                                    static_cast<std::size_t>(k),
                                    positions.memptr(), distances.memptr()};
  nearest_rows(problem, quodrel::max_team_size());

  result.push_back(Rcpp::wrap(positions), "positions");
  result.push_back(Rcpp::wrap(distances), "distances");
  return result;
}
