#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine.h"
#include "operations.h"
#include "reference_index.h"
#include "search_setup.h"

#include <quodrel/merge.h>
#include <quodrel/search.h>

namespace {

// k is checked before anything is allocated: a negative k would otherwise
// ask for billions of columns.
void check_neighbour_count(int k) {
  if (k < 0)
    throw std::invalid_argument("k must be 0 or more, not " +
                                std::to_string(k));
}

// The registered routine keeps its refusal of more neighbours than
// reference rows.
void check_neighbours_exist(int k, std::size_t nx, std::size_t ny) {
  if (nx > 0 && static_cast<std::size_t>(k) > ny)
    throw std::invalid_argument("k = " + std::to_string(k) +
                                " is more than the " + std::to_string(ny) +
                                " reference rows of y");
}

// Roughly the nanoseconds that `problem` takes on one thread: the
// exhaustive scan by its calibrated cost per reference row, the tree by a
// typical cost per query row, and the writing of the results.
double search_work(const quodrel::KnnProblem& problem) {
  const double p = static_cast<double>(problem.p);
  const double per_query =
      (problem.tree != nullptr
           ? 250.0 * p * p
           : static_cast<double>(problem.ny) * (0.08 + 0.08 * p)) +
      100.0 * static_cast<double>(problem.k);
  return per_query * static_cast<double>(problem.n_query);
}

void search_with_kernel(Kernel kernel, const quodrel::KnnProblem& problem,
                        quodrel::ItemRange rows,
                        const quodrel::KnnScratch& scratch) {
  switch (kernel) {
#if QUODREL_HAVE_AVX2_DISPATCH
    case Kernel::avx2:
      quodrel::nearest_rows_avx2(problem, rows, scratch);
      break;
#endif
    case Kernel::scalar:
      quodrel::nearest_rows_portable(problem, rows, scratch, false);
      break;
    default:
      quodrel::nearest_rows_portable(problem, rows, scratch, true);
  }
}

// Zero entries, in rows [b, e) of each of the k columns of an n-row
// result.
template <class T>
void clear_rows(T* result, std::size_t n, std::size_t k, std::size_t b,
                std::size_t e) {
  for (std::size_t r = 0; r < k; ++r)
    std::fill(result + r * n + b, result + r * n + e, T(0));
}

// Rows [b, e) of the positions of an n-row result of k columns as doubles.
void copy_positions(const std::uint32_t* positions, std::size_t n,
                    std::size_t k, std::size_t b, std::size_t e,
                    double* out) {
  for (std::size_t r = 0; r < k; ++r)
    std::copy(positions + r * n + b, positions + r * n + e, out + r * n + b);
}

// Each thread searches its own share of the query rows against all the
// reference rows; a small search wakes fewer threads. When `work` is not
// null, what the tree search did is added to it. When `positions_out` is
// not null, the result matrices of `problem` come uninitialised: each
// thread first clears its own rows of them and in the end writes its rows
// of the positions into positions_out as doubles, the form R keeps them
// in, so that no step outside the threads touches a whole result.
void nearest_rows_by_query(const quodrel::KnnProblem& problem,
                           std::size_t team, Kernel kernel,
                           quodrel::TreeWork* work, double* positions_out) {
  // Only threads with query rows need working memory, and none needs a
  // group larger than its share.
  const std::size_t n_threads = std::max<std::size_t>(
      1, std::min({team, problem.n_query,
                   quodrel::threads_for(search_work(problem))}));
  const std::size_t share = (problem.n_query + n_threads - 1) / n_threads;
  TeamScratch scratch(problem, n_threads, share, kernel);
  const std::size_t n = problem.n_query;
  const std::size_t k = problem.k;
  quodrel::parallel_rows(n, [&](quodrel::ItemRange share_rows, std::size_t t) {
    const std::size_t b = share_rows.begin;
    const std::size_t e = share_rows.end;
    if (positions_out != nullptr) {
      clear_rows(problem.positions, n, k, b, e);
      clear_rows(problem.distances, n, k, b, e);
    }
    search_with_kernel(kernel, problem, share_rows, scratch.of_thread(t));
    if (positions_out != nullptr)
      copy_positions(problem.positions, n, k, b, e, positions_out);
  }, n_threads);
  if (work != nullptr) {
    const quodrel::TreeWork done = scratch.tree_work();
    work->rows += done.rows;
    work->nodes += done.nodes;
    work->offers += done.offers;
  }
}

// Few query rows for many threads: a thread's share would be too small a
// group to make a pass over the reference rows pay (each block of them is
// read from memory once per group). The threads then form `teams` teams,
// each taking a share of the query rows in proportion to its threads, and
// each thread of a team scans all of the team's query rows against its own
// share of the reference rows (a tile); the tiles' nearest rows are merged
// exactly afterwards (merge.h).
class Tiling {
 public:
  Tiling(const quodrel::KnnProblem& problem, std::size_t threads,
         std::size_t teams)
      : threads_(threads), teams_(teams) {
    std::size_t partial = 0;
    for (std::size_t team = 0; team < teams; ++team) {
      const quodrel::ItemRange members = team_threads(team);
      const quodrel::ItemRange queries = team_queries(problem, team);
      for (std::size_t t = members.begin; t < members.end; ++t) {
        const quodrel::ItemRange refs = quodrel::thread_share(
            problem.ny, members.end - members.begin, t - members.begin);
        tiles_.push_back(Tile{queries, refs, partial});
        partial += (queries.end - queries.begin) * problem.k;
      }
    }
    positions_.resize(partial);
    distances_.resize(partial);
  }

  std::size_t tiles() const { return threads_; }
  quodrel::ItemRange team_threads(std::size_t team) const {
    return quodrel::thread_share(threads_, teams_, team);
  }

  // Tile t: its query rows against its reference rows, into its partial
  // result.
  quodrel::KnnProblem tile_problem(const quodrel::KnnProblem& whole,
                                   std::size_t t) {
    const Tile& tile = tiles_[t];
    quodrel::KnnProblem p = whole;
    p.x = whole.x + tile.queries.begin;
    p.n_query = tile.queries.end - tile.queries.begin;
    p.y = whole.y + tile.refs.begin;
    p.ny = tile.refs.end - tile.refs.begin;
    p.first_row = whole.first_row + tile.refs.begin;
    if (whole.excluded != nullptr)
      p.excluded = whole.excluded + tile.queries.begin;
    p.positions = positions_.data() + tile.partial;
    p.distances = distances_.data() + tile.partial;
    return p;
  }

  // The partial results of the tiles, in tile order: a team's are
  // consecutive.
  std::vector<quodrel::PartialResult<std::uint32_t> > partials(
      std::size_t k) const {
    std::vector<quodrel::PartialResult<std::uint32_t> > parts;
    for (const Tile& tile : tiles_) {
      parts.push_back(quodrel::PartialResult<std::uint32_t>{
          positions_.data() + tile.partial, distances_.data() + tile.partial,
          tile.queries.end - tile.queries.begin, k, 0});
    }
    return parts;
  }

  quodrel::ItemRange team_queries(const quodrel::KnnProblem& problem,
                                  std::size_t team) const {
    const quodrel::ItemRange members = team_threads(team);
    return quodrel::ItemRange{problem.n_query * members.begin / threads_,
                              problem.n_query * members.end / threads_};
  }

 private:
  struct Tile {
    quodrel::ItemRange queries;
    quodrel::ItemRange refs;
    std::size_t partial;  // where its partial result starts
  };
  std::size_t threads_;
  std::size_t teams_;
  std::vector<Tile> tiles_;
  std::vector<std::uint32_t> positions_;
  std::vector<double> distances_;
};

// The number of teams for a tiled search: enough that a team's query rows
// make one group at most, so that each tile reads its reference rows once.
// `team` itself (no tiles) when every thread's share of the query rows
// makes a group, or when the reference rows are too few to share out: a
// tile should hold at least a block of them.
std::size_t teams_for(const quodrel::KnnProblem& problem, std::size_t team) {
  const std::size_t group = quodrel::knn_group_size(problem.k, problem.p);
  const std::size_t most_shares = std::max<std::size_t>(
      1, problem.ny / quodrel::knn_block_rows(problem.p));
  std::size_t teams = (problem.n_query + group - 1) / group;
  teams = std::max(teams, (team + most_shares - 1) / most_shares);
  return std::min(teams, team);
}

void nearest_rows_tiled(const quodrel::KnnProblem& problem, std::size_t team,
                        std::size_t teams, Kernel kernel) {
  Tiling tiling(problem, team, teams);
  std::size_t most_queries = 0;
  for (std::size_t q = 0; q < teams; ++q) {
    const quodrel::ItemRange rows = tiling.team_queries(problem, q);
    most_queries = std::max(most_queries, rows.end - rows.begin);
  }
  TeamScratch scratch(problem, team, most_queries, kernel);
  const std::vector<quodrel::PartialResult<std::uint32_t> > parts =
      tiling.partials(problem.k);
  // The team that the runtime starts may be smaller than asked for: then a
  // thread takes several tiles.
  quodrel::parallel_rows(tiling.tiles(), [&](quodrel::ItemRange tiles,
                                             std::size_t t) {
    for (std::size_t tile = tiles.begin; tile < tiles.end; ++tile) {
      const quodrel::KnnProblem part = tiling.tile_problem(problem, tile);
      search_with_kernel(kernel, part, quodrel::ItemRange{0, part.n_query},
                         scratch.of_thread(t));
    }
  });
  const quodrel::MergeOutput out{problem.positions, problem.distances,
                                 problem.n_query, 0};
  quodrel::parallel_rows(problem.n_query, [&](quodrel::ItemRange share,
                                              std::size_t t) {
    for (std::size_t q = 0; q < teams; ++q) {
      const quodrel::ItemRange rows = tiling.team_queries(problem, q);
      const std::size_t lo = std::max(rows.begin, share.begin);
      const std::size_t hi = std::min(rows.end, share.end);
      if (lo >= hi) continue;
      const quodrel::ItemRange members = tiling.team_threads(q);
      quodrel::MergeOutput team_out = out;
      team_out.first_row = lo;
      quodrel::merge_rows(parts.data() + members.begin,
                          members.end - members.begin, problem.k, problem.rule,
                          quodrel::ItemRange{lo - rows.begin, hi - rows.begin},
                          scratch.of_thread(t), team_out);
    }
  });
}

// `tiles`: whether few query rows may be searched in tiles (the registered
// routine keeps each query row on one thread; a tree search takes one query
// row at a time and needs none). `work` and `positions_out` as for
// nearest_rows_by_query.
void nearest_rows(const quodrel::KnnProblem& problem, std::size_t team,
                  bool tiles, quodrel::TreeWork* work = nullptr,
                  double* positions_out = nullptr) {
  // Nothing to find, nothing to allocate.
  if (problem.n_query == 0 || problem.k == 0) return;
  const Kernel kernel = choose_kernel();
  const std::size_t teams =
      tiles && problem.tree == nullptr ? teams_for(problem, team) : team;
  if (teams >= team) {
    nearest_rows_by_query(problem, team, kernel, work, positions_out);
    return;
  }
  // few query rows: small results, cleared and converted here
  const std::size_t n = problem.n_query;
  if (positions_out != nullptr) {
    clear_rows(problem.positions, n, problem.k, 0, n);
    clear_rows(problem.distances, n, problem.k, 0, n);
  }
  nearest_rows_tiled(problem, team, teams, kernel);
  if (positions_out != nullptr)
    copy_positions(problem.positions, n, problem.k, 0, n, positions_out);
}

Rcpp::List neighbour_list(const arma::umat& positions,
                          const arma::mat& distances) {
  Rcpp::List result;
  result.push_back(Rcpp::wrap(positions), "positions");
  result.push_back(Rcpp::wrap(distances), "distances");
  return result;
}

quodrel::TieRule tie_rule(int ties) {
  if (ties == 0) return quodrel::TieRule::distinct;
  if (ties == 1) return quodrel::TieRule::all_rows;
  throw std::invalid_argument("ties must be 0 (distinct) or 1 (all), not " +
                              std::to_string(ties));
}

}  // namespace

Rcpp::List maha_dist(arma::mat x, arma::mat y, arma::mat sigma_inv, int k,
                     int n_threads) {
  quodrel::set_thread_count(n_threads);
  const std::size_t nx = x.n_rows;
  const std::size_t ny = y.n_rows;
  check_neighbour_count(k);
  check_neighbours_exist(k, nx, ny);
  arma::umat positions(nx, k, arma::fill::zeros);
  arma::mat distances(nx, k, arma::fill::zeros);
  quodrel::whiten_rows(sigma_inv, x, y);

  const quodrel::KnnProblem problem{
      x.memptr(), nx, nx, y.memptr(), ny, ny, 0, x.n_cols,
      static_cast<std::size_t>(k), quodrel::TieRule::distinct, nullptr,
      R_PosInf, positions.memptr(), distances.memptr()};
  nearest_rows(problem, quodrel::max_team_size(), false);
  return neighbour_list(positions, distances);
}

namespace {

// The search of nearest_whitened; `work`, when not null, receives what the
// tree search did.
Rcpp::List search_whitened(const Rcpp::NumericMatrix& x,
                           const Rcpp::NumericMatrix& y,
                           const WhitenedRange& range, int k,
                           const KnnOptions& options, int n_threads,
                           quodrel::TreeWork* work) {
  quodrel::set_thread_count(n_threads);
  check_neighbour_count(k);
  quodrel::KnnProblem problem =
      whitened_problem(x, y, range, options.excluded, options.max_dist);
  problem.k = static_cast<std::size_t>(k);
  problem.rule = tie_rule(options.ties);
  quodrel::TreeIndex tree{};
  if (options.index != R_NilValue) {
    tree = tree_view(options.index, problem.p, problem.first_row, problem.ny);
    problem.tree = &tree;
  }
  // The results as R will hold them, uninitialised: the search clears and
  // fills them.
  const std::size_t entries = problem.n_query * problem.k;
  std::unique_ptr<std::uint32_t[]> positions(new std::uint32_t[entries]);
  Rcpp::NumericMatrix positions_out(
      Rcpp::no_init(static_cast<int>(problem.n_query), k));
  Rcpp::NumericMatrix distances(
      Rcpp::no_init(static_cast<int>(problem.n_query), k));
  problem.positions = positions.get();
  problem.distances = distances.begin();
  nearest_rows(problem, quodrel::max_team_size(), true, work,
               positions_out.begin());
  Rcpp::List result;
  result.push_back(positions_out, "positions");
  result.push_back(distances, "distances");
  return result;
}

}  // namespace

Rcpp::List nearest_whitened(const Rcpp::NumericMatrix& x,
                            const Rcpp::NumericMatrix& y,
                            const WhitenedRange& range, int k,
                            const KnnOptions& options, int n_threads) {
  return search_whitened(x, y, range, k, options, n_threads, nullptr);
}

Rcpp::NumericVector tree_work(const Rcpp::NumericMatrix& x,
                              const Rcpp::NumericMatrix& y, int k,
                              const KnnOptions& options, int n_threads) {
  quodrel::TreeWork work{0.0, 0.0, 0.0};
  const WhitenedRange all{0, static_cast<double>(x.nrow()), 0,
                          static_cast<double>(y.nrow())};
  search_whitened(x, y, all, k, options, n_threads, &work);
  return Rcpp::NumericVector::create(Rcpp::Named("rows") = work.rows,
                                     Rcpp::Named("nodes") = work.nodes,
                                     Rcpp::Named("offers") = work.offers);
}

namespace {

// One part of a merge, with its checks: a neighbour list of n_rows rows.
quodrel::PartialResult<double> partial_result(const Rcpp::List& part,
                                              double offset,
                                              std::size_t n_rows) {
  const Rcpp::NumericMatrix positions(static_cast<SEXP>(part["positions"]));
  const Rcpp::NumericMatrix distances(static_cast<SEXP>(part["distances"]));
  if (static_cast<std::size_t>(positions.nrow()) != n_rows ||
      positions.nrow() != distances.nrow() ||
      positions.ncol() != distances.ncol())
    throw std::invalid_argument(
        "the parts must be neighbour lists of the same query rows");
  if (!(offset >= 0 && offset < quodrel::kNoRow) ||
      offset != static_cast<double>(static_cast<std::size_t>(offset)))
    throw std::invalid_argument("offsets must be whole numbers of rows");
  return quodrel::PartialResult<double>{
      positions.begin(), distances.begin(), n_rows,
      static_cast<std::size_t>(positions.ncol()),
      static_cast<std::size_t>(offset)};
}

}  // namespace

Rcpp::List merge_nearest(const Rcpp::List& parts,
                         const Rcpp::NumericVector& offsets, double first,
                         double count, int k, int ties, int n_threads) {
  quodrel::set_thread_count(n_threads);
  check_neighbour_count(k);
  const quodrel::TieRule rule = tie_rule(ties);
  if (parts.size() == 0 || offsets.size() != parts.size())
    throw std::invalid_argument("one offset is needed for each part");
  const Rcpp::List first_part(static_cast<SEXP>(parts[0]));
  const std::size_t n_rows =
      Rcpp::NumericMatrix(static_cast<SEXP>(first_part["positions"])).nrow();
  std::vector<quodrel::PartialResult<double> > partials;
  for (R_xlen_t s = 0; s < parts.size(); ++s)
    partials.push_back(partial_result(Rcpp::List(static_cast<SEXP>(parts[s])),
                                      offsets[s], n_rows));
  const quodrel::ItemRange rows =
      quodrel::check_row_range(first, count, n_rows, "query");
  const std::size_t n = rows.end - rows.begin;
  arma::umat positions(n, k, arma::fill::zeros);
  arma::mat distances(n, k, arma::fill::zeros);

  // Each thread merges its rows in the room of one candidate set.
  TeamScratch scratch(static_cast<std::size_t>(k), 0, quodrel::max_team_size(),
                      1, Kernel::scalar);
  const quodrel::MergeOutput out{positions.memptr(), distances.memptr(), n, 0};
  quodrel::parallel_rows(n, [&](quodrel::ItemRange share, std::size_t t) {
    quodrel::MergeOutput share_out = out;
    share_out.first_row = share.begin;
    quodrel::merge_rows(partials.data(), partials.size(),
                        static_cast<std::size_t>(k), rule,
                        quodrel::ItemRange{rows.begin + share.begin,
                                           rows.begin + share.end},
                        scratch.of_thread(t), share_out);
  });
  return neighbour_list(positions, distances);
}

SEXP whitened(const Rcpp::NumericMatrix& x, const arma::mat& sigma_inv,
              int n_threads) {
  quodrel::set_thread_count(n_threads);
  const std::size_t n = static_cast<std::size_t>(x.nrow());
  const std::size_t p = static_cast<std::size_t>(x.ncol());
  if (quodrel::whitens_in_blocks(n, p) && p == sigma_inv.n_rows &&
      sigma_inv.is_square()) {
    Rcpp::NumericMatrix out(Rcpp::no_init(x.nrow(), x.ncol()));
    quodrel::whiten_in_blocks(sigma_inv, x.begin(), n, out.begin());
    return out;
  }
  arma::mat m = Rcpp::as<arma::mat>(x);
  quodrel::whiten_rows(sigma_inv, m);
  return Rcpp::wrap(m);
}
