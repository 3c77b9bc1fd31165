// What the searches of whitened rows share around their one parallel loop:
// the problem built from the R arguments (with its checks, all made before
// the loop), the choice of kernel path and each thread's working memory.
#ifndef QUODREL_SEARCH_SETUP_H
#define QUODREL_SEARCH_SETUP_H

#include <RcppArmadillo.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <quodrel/search.h>

#include "engine.h"

#include "operations.h"

enum class Kernel { avx512, avx2, portable, scalar };

// The vector loop for AVX-512 or AVX2 when the processor has it, otherwise
// for the baseline instruction set. QUODREL_KERNEL=avx2, =portable or
// =scalar forces a path (they give the same bits; the tests compare them).
// Only the exhaustive nearest-neighbour scan has an AVX-512 loop; the
// other searches take their AVX2 loop on that path.
Kernel choose_kernel();

// The search of query rows `range` of whitened x against reference rows
// `range` of whitened y, read where they lie; rows farther than max_dist
// and each query row's excluded row are absent. Throws, naming what is
// wrong, unless the rows exist, x and y have the same columns, `excluded`
// is empty or has one entry per row of x, and max_dist is 0 or more. The
// caller sets k, the rule and the outputs.
quodrel::KnnProblem whitened_problem(const Rcpp::NumericMatrix& x,
                                     const Rcpp::NumericMatrix& y,
                                     const WhitenedRange& range,
                                     const Rcpp::IntegerVector& excluded,
                                     double max_dist);

// What a tree search did, as R gets it: c(rows =, nodes =, offers =).
Rcpp::NumericVector work_vector(const quodrel::TreeWork& work);

// Runs a search of the query rows of `problem` on one team of threads,
// each thread on its share of the rows with its own working memory:
// avx2(rows, scratch) on the AVX2 path, portable(rows, scratch, vectors)
// otherwise, vectors false on the scalar path. What a tree search did is
// added to `work` when it is not null.
template <class Avx2, class Portable>
void search_in_parallel(const quodrel::KnnProblem& problem, std::size_t team,
                        const Avx2& avx2, const Portable& portable,
                        quodrel::TreeWork* work = nullptr) {
  if (problem.n_query == 0) return;
  const Kernel kernel = choose_kernel();
  // Only threads with query rows need working memory, and none needs a
  // group larger than its share.
  const std::size_t n_threads =
      std::max<std::size_t>(1, std::min(team, problem.n_query));
  const std::size_t share = (problem.n_query + n_threads - 1) / n_threads;
  quodrel::KnnMemory memory(problem, n_threads, share,
                            kernel != Kernel::scalar, work != nullptr);
  quodrel::parallel_rows(problem.n_query, [&](quodrel::ItemRange rows,
                                              std::size_t t) {
    const quodrel::KnnScratch scratch = memory.scratch(t);
    switch (kernel) {
#if QUODREL_HAVE_AVX2_DISPATCH
      case Kernel::avx512:
      case Kernel::avx2:
        avx2(rows, scratch);
        break;
#endif
      case Kernel::scalar:
        portable(rows, scratch, false);
        break;
      default:
        portable(rows, scratch, true);
    }
  });
  if (work != nullptr) memory.add_work(*work);
  (void)avx2;
}

#endif
