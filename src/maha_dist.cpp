#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine.h"
#include "operations.h"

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

// Working memory of every thread of a team for searches of up to
// `most_queries` query rows each, allocated before the threads start.
class TeamScratch {
 public:
  TeamScratch(const quodrel::KnnProblem& problem, std::size_t n_threads,
              std::size_t most_queries, Kernel kernel)
      : TeamScratch(problem.k, problem.p, n_threads, most_queries, kernel) {}

  TeamScratch(std::size_t k, std::size_t p, std::size_t n_threads,
              std::size_t most_queries, Kernel kernel)
      : group_(std::max<std::size_t>(
            1, std::min(quodrel::knn_group_size(k, p), most_queries))),
        query_values_(group_ * p * quodrel::kQueryCopies),
        entries_(group_ * quodrel::set_entries(k)),
        slots_(group_ * quodrel::set_slots(k)),
        block_values_(quodrel::knn_block_rows(p) * p) {
    const bool sorted = quodrel::knn_keeps_sorted(k);
    const bool copy_blocks =
        kernel != Kernel::scalar && quodrel::knn_copies_blocks(group_, p);
    queries_.resize(n_threads * query_values_);
    keys_.resize(sorted ? n_threads * entries_ : 0);
    rows_.resize(sorted ? n_threads * entries_ : 0);
    large_.resize(sorted ? 0 : n_threads * entries_);
    hash_slots_.resize(n_threads * slots_);
    blocks_.resize(copy_blocks ? n_threads * block_values_ : 0);
  }

  quodrel::KnnScratch of_thread(std::size_t t) {
    return quodrel::KnnScratch{
        part_of(queries_, query_values_, t), part_of(keys_, entries_, t),
        part_of(rows_, entries_, t),         part_of(large_, entries_, t),
        part_of(hash_slots_, slots_, t),     part_of(blocks_, block_values_, t),
        group_};
  }

 private:
  std::size_t group_;
  std::size_t query_values_;
  std::size_t entries_;
  std::size_t slots_;
  std::size_t block_values_;
  std::vector<double> queries_;
  std::vector<double> keys_;
  std::vector<std::uint32_t> rows_;
  std::vector<quodrel::Neighbour> large_;
  std::vector<std::int32_t> hash_slots_;
  std::vector<double> blocks_;
};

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

// Each thread searches its own share of the query rows against all the
// reference rows.
void nearest_rows_by_query(const quodrel::KnnProblem& problem,
                           std::size_t team, Kernel kernel) {
  // Only threads with query rows need working memory, and none needs a
  // group larger than its share.
  const std::size_t n_threads =
      std::max<std::size_t>(1, std::min(team, problem.n_query));
  const std::size_t share = (problem.n_query + n_threads - 1) / n_threads;
  TeamScratch scratch(problem, n_threads, share, kernel);
  quodrel::parallel_rows(problem.n_query, [&](quodrel::ItemRange share_rows,
                                              std::size_t t) {
    search_with_kernel(kernel, problem, share_rows, scratch.of_thread(t));
  });
}

// The search of one block of a long call, as tiles: a tile is a part of the
// query rows, at most one group (so that it reads each reference row from
// memory once), against a share of the reference rows. There are at least
// two tiles per thread, handed out as threads come free, so that a thread
// that the system holds up delays the block by one tile at most. With few
// query rows for many threads the reference rows are shared out among
// several tiles of each query part (while each share holds a block of
// them), and the tiles' nearest rows are merged exactly afterwards
// (merge.h).
class Tiling {
 public:
  Tiling(const quodrel::KnnProblem& problem, std::size_t team) {
    const std::size_t n = problem.n_query;
    const std::size_t group = quodrel::knn_group_size(problem.k, problem.p);
    const std::size_t most_shares = std::max<std::size_t>(
        1, problem.ny / quodrel::knn_block_rows(problem.p));
    const std::size_t wanted = 2 * team;
    std::size_t parts = (n + group - 1) / group;
    shares_ = parts >= wanted
                  ? 1
                  : std::min(most_shares, (wanted + parts - 1) / parts);
    if (shares_ == 1) parts = std::max(parts, std::min(n, wanted));
    std::size_t partial = 0;
    for (std::size_t q = 0; q < parts; ++q) {
      const quodrel::ItemRange queries = quodrel::thread_share(n, parts, q);
      queries_.push_back(queries);
      most_queries_ = std::max(most_queries_, queries.end - queries.begin);
      for (std::size_t r = 0; r < shares_; ++r) {
        tiles_.push_back(Tile{queries,
                              quodrel::thread_share(problem.ny, shares_, r),
                              partial});
        if (shares_ > 1) partial += (queries.end - queries.begin) * problem.k;
      }
    }
    positions_.resize(partial);
    distances_.resize(partial);
  }

  std::size_t tiles() const { return tiles_.size(); }
  std::size_t most_queries() const { return most_queries_; }
  bool merges() const { return shares_ > 1; }

  // Tile t: its query rows against its reference rows, into its partial
  // result (or, when the reference rows are not shared out, into the rows
  // of the whole result).
  void search(const quodrel::KnnProblem& whole, std::size_t t, Kernel kernel,
              const quodrel::KnnScratch& scratch) {
    const Tile& tile = tiles_[t];
    if (!merges()) {
      search_with_kernel(kernel, whole, tile.queries, scratch);
      return;
    }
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
    search_with_kernel(kernel, p, quodrel::ItemRange{0, p.n_query}, scratch);
  }

  // The partial results of the tiles, in tile order: those of a query part
  // are consecutive.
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

  // The merge in pieces of a few query rows, each within one query part:
  // the part and its rows.
  struct MergePiece {
    std::size_t part;
    quodrel::ItemRange rows;
  };
  std::vector<MergePiece> merge_pieces() const {
    const std::size_t rows = 8;
    std::vector<MergePiece> pieces;
    for (std::size_t q = 0; q < queries_.size(); ++q) {
      for (std::size_t i = queries_[q].begin; i < queries_[q].end; i += rows)
        pieces.push_back(MergePiece{
            q, quodrel::ItemRange{i, std::min(i + rows, queries_[q].end)}});
    }
    return pieces;
  }

  void merge(const quodrel::KnnProblem& whole,
             const std::vector<quodrel::PartialResult<std::uint32_t> >& parts,
             const MergePiece& piece, const quodrel::KnnScratch& scratch) {
    const std::size_t first = queries_[piece.part].begin;
    const quodrel::MergeOutput out{whole.positions, whole.distances,
                                   whole.n_query, piece.rows.begin};
    quodrel::merge_rows(parts.data() + piece.part * shares_, shares_, whole.k,
                        whole.rule,
                        quodrel::ItemRange{piece.rows.begin - first,
                                           piece.rows.end - first},
                        scratch, out);
  }

 private:
  struct Tile {
    quodrel::ItemRange queries;
    quodrel::ItemRange refs;
    std::size_t partial;  // where its partial result starts
  };
  std::size_t shares_ = 1;
  std::size_t most_queries_ = 0;
  std::vector<quodrel::ItemRange> queries_;
  std::vector<Tile> tiles_;
  std::vector<std::uint32_t> positions_;
  std::vector<double> distances_;
};

void nearest_rows_tiled(const quodrel::KnnProblem& problem, std::size_t team,
                        Kernel kernel) {
  Tiling tiling(problem, team);
  TeamScratch scratch(problem, team, tiling.most_queries(), kernel);
  quodrel::parallel_items(tiling.tiles(), [&](std::size_t tile, std::size_t t) {
    tiling.search(problem, tile, kernel, scratch.of_thread(t));
  });
  if (!tiling.merges()) return;
  const std::vector<quodrel::PartialResult<std::uint32_t> > parts =
      tiling.partials(problem.k);
  const std::vector<Tiling::MergePiece> pieces = tiling.merge_pieces();
  quodrel::parallel_items(pieces.size(), [&](std::size_t piece, std::size_t t) {
    tiling.merge(problem, parts, pieces[piece], scratch.of_thread(t));
  });
}

// `tiles`: whether the search is a block of a long call, searched in tiles
// (the registered routine keeps its static division of the query rows).
void nearest_rows(const quodrel::KnnProblem& problem, std::size_t team,
                  bool tiles) {
  // Nothing to find, nothing to allocate.
  if (problem.n_query == 0 || problem.k == 0) return;
  const Kernel kernel = choose_kernel();
  if (tiles)
    nearest_rows_tiled(problem, team, kernel);
  else
    nearest_rows_by_query(problem, team, kernel);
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

// The excluded rows as the search reads them: null for none, else one entry
// per row of x, where 0 and NA (the most negative integer) mean none.
const std::int32_t* excluded_rows(const Rcpp::IntegerVector& excluded,
                                  int n_query_rows) {
  if (excluded.size() == 0) return nullptr;
  if (excluded.size() != n_query_rows)
    throw std::invalid_argument("excluded must have one entry per row of x");
  return excluded.begin();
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

Rcpp::List nearest_whitened(const Rcpp::NumericMatrix& x,
                            const Rcpp::NumericMatrix& y,
                            const WhitenedRange& range, int k,
                            const KnnOptions& options, int n_threads) {
  quodrel::set_thread_count(n_threads);
  check_neighbour_count(k);
  if (x.ncol() != y.ncol())
    throw std::invalid_argument("x and y must have the same columns");
  quodrel::check_row_range(range.first_query, range.n_query, x.nrow(), "query");
  quodrel::check_row_range(range.first_row, range.n_rows, y.nrow(), "reference");
  const std::size_t n_query = static_cast<std::size_t>(range.n_query);
  const std::size_t first = static_cast<std::size_t>(range.first_query);
  const std::size_t first_row = static_cast<std::size_t>(range.first_row);
  const quodrel::TieRule rule = tie_rule(options.ties);
  const std::int32_t* excluded = excluded_rows(options.excluded, x.nrow());
  if (!(options.max_dist >= 0))
    throw std::invalid_argument("max_dist must be 0 or more");
  if (options.index != R_NilValue)
    throw std::invalid_argument("unknown reference index");
  arma::umat positions(n_query, k, arma::fill::zeros);
  arma::mat distances(n_query, k, arma::fill::zeros);

  const quodrel::KnnProblem problem{
      x.begin() + first, static_cast<std::size_t>(x.nrow()), n_query,
      y.begin() + first_row, static_cast<std::size_t>(y.nrow()),
      static_cast<std::size_t>(range.n_rows), first_row,
      static_cast<std::size_t>(x.ncol()), static_cast<std::size_t>(k), rule,
      excluded == nullptr ? nullptr : excluded + first, options.max_dist,
      positions.memptr(),
      distances.memptr()};
  nearest_rows(problem, quodrel::max_team_size(), true);
  return neighbour_list(positions, distances);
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

arma::mat whitened(arma::mat x, arma::mat sigma_inv, int n_threads) {
  quodrel::set_thread_count(n_threads);
  quodrel::whiten_rows(sigma_inv, x);
  return x;
}
