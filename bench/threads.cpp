// Where the time of the exhaustive search goes on many threads.
//
// Runs the search of Quodrel's headers (<quodrel/search.h>, the code that
// maha_dist runs inside its parallel loop) on already whitened rows, with
// the same static division of the query rows, and times every thread of
// the team on its own: when it started working after the team was opened,
// and how long its share took. bench/run.R compiles it with
// Rcpp::sourceCpp against the installed package's headers and sets the
// figures beside the probe's: a share that takes longer on many threads
// than on one (per thread) is slowed by what the threads share (caches,
// memory, the processor's clock, the host); the slowest share against the
// mean is the imbalance of the static division; the start of the last
// thread is the cost of waking the team.
#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include <quodrel/search.h>

// [[Rcpp::plugins(openmp)]]

namespace {

double now() {
#ifdef _OPENMP
  return omp_get_wtime();
#else
  return 0.0;
#endif
}

}  // namespace

// The search of all rows of x in y (k neighbours, distinct distances) on
// `threads` threads, as maha_dist's exhaustive path runs it. Returns the
// seconds of the whole parallel loop and, per thread, the seconds from the
// opening of the loop to the start of its share and the seconds its share
// took.
// [[Rcpp::export]]
Rcpp::List profile_threads(Rcpp::NumericMatrix x, Rcpp::NumericMatrix y,
                           int k, int threads) {
  const std::size_t nx = x.nrow(), ny = y.nrow(), p = x.ncol();
  const std::size_t kk = static_cast<std::size_t>(k);
  std::vector<std::uint32_t> positions(nx * kk);
  std::vector<double> distances(nx * kk);
  const quodrel::KnnProblem problem{
      x.begin(), nx, nx, y.begin(), ny, ny, 0, p, kk,
      quodrel::TieRule::distinct, nullptr, R_PosInf,
      positions.data(), distances.data(), nullptr};
  // each thread's working memory, as the package's search sets it up
  const std::size_t share = (nx + threads - 1) / threads;
  const std::size_t group =
      std::max<std::size_t>(1, std::min(quodrel::knn_group_size(kk, p), share));
  const bool sorted = quodrel::knn_keeps_sorted(kk);
  const std::size_t sizes[] = {
      group * p * quodrel::kQueryCopies, group * quodrel::set_entries(kk),
      group * quodrel::set_slots(kk),
      quodrel::knn_copies_blocks(group, p) ? quodrel::knn_block_rows(p) * p : 0};
  std::vector<double> queries(threads * sizes[0]), block(threads * sizes[3]);
  std::vector<double> keys(sorted ? threads * sizes[1] : 0);
  std::vector<std::uint32_t> rows(sorted ? threads * sizes[1] : 0);
  std::vector<quodrel::Neighbour> large(sorted ? 0 : threads * sizes[1]);
  std::vector<std::int32_t> slots(threads * sizes[2]);
  std::vector<double> start(threads, 0.0), busy(threads, 0.0);
  const double opened = now();
#ifdef _OPENMP
#pragma omp parallel num_threads(threads)
#endif
  {
#ifdef _OPENMP
    const std::size_t team = omp_get_num_threads();
    const std::size_t t = omp_get_thread_num();
#else
    const std::size_t team = 1, t = 0;
#endif
    const double began = now();
    const quodrel::ItemRange range = quodrel::thread_share(nx, team, t);
    const quodrel::KnnScratch scratch{
        queries.data() + t * sizes[0],
        sorted ? keys.data() + t * sizes[1] : nullptr,
        sorted ? rows.data() + t * sizes[1] : nullptr,
        sorted ? nullptr : large.data() + t * sizes[1],
        slots.empty() ? nullptr : slots.data() + t * sizes[2],
        block.empty() ? nullptr : block.data() + t * sizes[3],
        group, nullptr, nullptr, 0, nullptr};
    if (range.begin < range.end) {
#if QUODREL_HAVE_AVX2_DISPATCH
      if (quodrel::cpu_has_avx512())
        quodrel::nearest_rows_avx512(problem, range, scratch);
      else if (quodrel::cpu_has_avx2())
        quodrel::nearest_rows_avx2(problem, range, scratch);
      else
#endif
        quodrel::nearest_rows_portable(problem, range, scratch, true);
    }
    start[t] = began - opened;
    busy[t] = now() - began;
  }
  const double wall = now() - opened;
  return Rcpp::List::create(Rcpp::Named("wall") = wall,
                            Rcpp::Named("start") = start,
                            Rcpp::Named("busy") = busy);
}
