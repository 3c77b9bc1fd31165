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
  const std::size_t share = (nx + threads - 1) / threads;
  quodrel::KnnMemory memory(problem, threads, share, true, false);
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
    const quodrel::KnnScratch scratch = memory.scratch(t);
    if (range.begin < range.end) {
#if QUODREL_HAVE_AVX2_DISPATCH
      if (quodrel::cpu_has_avx2())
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
