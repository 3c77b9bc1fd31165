#include <algorithm>
#include <atomic>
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
    case Kernel::avx512:
      quodrel::nearest_rows_avx512(problem, rows, scratch);
      break;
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

// Rows [b, e) of both results of `problem`, zeroed before a search writes
// them.
void clear_results(const quodrel::KnnProblem& problem, std::size_t b,
                   std::size_t e) {
  clear_rows(problem.positions, problem.n_query, problem.k, b, e);
  clear_rows(problem.distances, problem.n_query, problem.k, b, e);
}

// Rows [b, e) of the positions of `problem` as doubles, into the n-row
// result `out` of k columns.
void copy_positions(const quodrel::KnnProblem& problem, std::size_t b,
                    std::size_t e, double* out) {
  const std::size_t n = problem.n_query;
  for (std::size_t r = 0; r < problem.k; ++r)
    std::copy(problem.positions + r * n + b, problem.positions + r * n + e,
              out + r * n + b);
}

// Each thread searches its own share of the query rows against all the
// reference rows; a small search wakes fewer threads, and a search for
// many neighbours wakes no more than can hold their candidate sets within
// working_bytes (search.h), each with a smaller group. When `work` is not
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
  const std::size_t sets = quodrel::sets_within(
      problem.k, quodrel::working_bytes(problem.n_query, problem.k));
  const std::size_t n_threads = std::max<std::size_t>(
      1, std::min({team, problem.n_query, sets,
                   quodrel::threads_for(search_work(problem))}));
  const std::size_t share = (problem.n_query + n_threads - 1) / n_threads;
  quodrel::KnnMemory memory(problem, n_threads,
                            std::min(share, sets / n_threads),
                            kernel != Kernel::scalar, work != nullptr);
  quodrel::parallel_rows(problem.n_query, [&](quodrel::ItemRange share_rows,
                                              std::size_t t) {
    if (positions_out != nullptr)
      clear_results(problem, share_rows.begin, share_rows.end);
    search_with_kernel(kernel, problem, share_rows, memory.scratch(t));
    if (positions_out != nullptr)
      copy_positions(problem, share_rows.begin, share_rows.end, positions_out);
  }, n_threads);
  if (work != nullptr) memory.add_work(*work);
}

// The results of a search as stretches of memory to zero before it, each
// within one 2 MiB span of addresses: the threads first touch these pages
// (the results come uninitialised, freshly mapped), and a fault takes the
// lock of the page table that maps the span of its page. Zeroed by rows,
// every thread's piece fell into every column's span at once; at 1e5 query
// rows on 15 threads, their faults waited on each other's locks longer than
// the search took.
class ResultStretches {
 public:
  ResultStretches(const quodrel::KnnProblem& problem, double* positions_out) {
    const std::size_t n = problem.n_query * problem.k;
    add(problem.positions, n);
    add(problem.distances, n);
    if (positions_out != nullptr) add(positions_out, n);
  }
  std::size_t size() const { return stretches_.size(); }
  void zero(std::size_t s) const {
    std::memset(stretches_[s].begin, 0, stretches_[s].bytes);
  }

 private:
  static const std::uintptr_t kSpan = std::uintptr_t(1) << 21;
  struct Stretch {
    char* begin;
    std::size_t bytes;
  };
  template <class T>
  void add(T* values, std::size_t n) {
    char* at = reinterpret_cast<char*>(values);
    char* const end = at + n * sizeof(T);
    while (at < end) {
      const std::uintptr_t next =
          (reinterpret_cast<std::uintptr_t>(at) / kSpan + 1) * kSpan;
      char* const stop = std::min(end, reinterpret_cast<char*>(next));
      stretches_.push_back(Stretch{at, static_cast<std::size_t>(stop - at)});
      at = stop;
    }
  }
  std::vector<Stretch> stretches_;
};

// The leaves that the searches of query rows `rows` enter first, on the
// instruction set of `kernel`.
void first_leaves_with_kernel(Kernel kernel, const quodrel::KnnProblem& problem,
                              quodrel::ItemRange rows, double* padded,
                              std::uint32_t* leaf) {
#if QUODREL_HAVE_AVX2_DISPATCH
  if (kernel == Kernel::avx2 || kernel == Kernel::avx512) {
    quodrel::first_leaves_avx2(problem, rows, padded, leaf);
    return;
  }
#endif
  (void)kernel;
  quodrel::first_leaves(problem, rows, padded, leaf);
}

// A search problem with its query rows in another order: row j of it is
// row order[j] of `problem` (its values, its excluded row, its first leaf
// leaf[order[j]]), and its results
// go back to that row when they are returned. The search then reads its
// query rows and writes its results one after another; in place, with the
// rows scattered over x and the results, each search waited on memory for
// both. The reordered results take the room of positions_out when there is
// one (the distances, returned before the positions) and of
// problem.positions (the positions, 32-bit); otherwise their own.
class ReorderedRows {
 public:
  ReorderedRows(const quodrel::KnnProblem& problem,
                const std::uint32_t* order, const std::uint32_t* leaf,
                double* positions_out)
      : from_(problem), order_(order), leaf_(leaf),
        positions_out_(positions_out), to_(problem) {
    const std::size_t n = problem.n_query;
    // uninitialised: the threads that fill them first touch their pages
    x_.reset(new double[n * problem.p]);
    to_.x = x_.get();
    to_.x_stride = n;
    if (problem.excluded != nullptr) {
      excluded_.reset(new std::int32_t[n]);
      to_.excluded = excluded_.get();
    }
    if (positions_out == nullptr) {
      own_positions_.resize(n * problem.k);
      to_.positions = own_positions_.data();
      own_distances_.resize(n * problem.k);
      to_.distances = own_distances_.data();
    } else {
      to_.distances = positions_out;
    }
    leaves_.reset(new std::uint32_t[n]);
    to_.query_leaves = leaves_.get();
  }

  const quodrel::KnnProblem& problem() const { return to_; }

  // Rows [b, e) of the reordered problem from the original.
  void take(quodrel::ItemRange rows) {
    for (std::size_t c = 0; c < from_.p; ++c)
      reorder_into(from_.x + c * from_.x_stride, rows,
                   x_.get() + c * to_.x_stride);
    if (from_.excluded != nullptr)
      reorder_into(from_.excluded, rows, excluded_.get());
    reorder_into(leaf_, rows, leaves_.get());
  }

  // The results of rows [b, e) back to their rows: first the distances
  // (and the positions when they have room of their own), then, once
  // every row's distances are back (the reordered ones lie in
  // positions_out), the positions into positions_out.
  void give_distances(quodrel::ItemRange rows) const {
    give(to_.distances, rows, from_.distances);
    if (positions_out_ == nullptr) give(to_.positions, rows, from_.positions);
  }
  void give_positions(quodrel::ItemRange rows) const {
    if (positions_out_ != nullptr) give(to_.positions, rows, positions_out_);
  }

 private:
  template <class T>
  void reorder_into(const T* from, quodrel::ItemRange rows, T* to) const {
    for (std::size_t j = rows.begin; j < rows.end; ++j) to[j] = from[order_[j]];
  }
  template <class From, class To>
  void give(const From* from, quodrel::ItemRange rows, To* to) const {
    const std::size_t n = from_.n_query;
    for (std::size_t r = 0; r < from_.k; ++r)
      for (std::size_t j = rows.begin; j < rows.end; ++j)
        to[order_[j] + r * n] = static_cast<To>(from[j + r * n]);
  }

  const quodrel::KnnProblem& from_;
  const std::uint32_t* order_;
  const std::uint32_t* leaf_;
  double* positions_out_;
  quodrel::KnnProblem to_;
  std::unique_ptr<double[]> x_;
  std::unique_ptr<std::int32_t[]> excluded_;
  std::unique_ptr<std::uint32_t[]> leaves_;
  std::vector<std::uint32_t> own_positions_;
  std::vector<double> own_distances_;
};

// The tree search, with the query rows in the order of the leaves that
// their searches enter first, over all of them (not over each thread's
// share): the threads then take consecutive pieces of that order, as they
// come free, and each piece reads only a few parts of the tree, which stay
// in that thread's caches. The query rows are copied in that order, and
// their results returned to their rows after (ReorderedRows). Each query
// row's search is the same in any order, and so are its results. `work`
// and `positions_out` as for nearest_rows_by_query; the results are
// cleared by stretches of memory before the search. Every step
// hands out pieces as threads come free: a thread that the system holds up
// (on a machine where other processes run) then delays a step by a piece
// at most, where an even division of the rows would make the step wait for
// its share.
void nearest_rows_through_tree(const quodrel::KnnProblem& problem,
                               std::size_t team, Kernel kernel,
                               quodrel::TreeWork* work, double* positions_out) {
  const std::size_t n = problem.n_query;
  // one candidate set a thread, within working_bytes (search.h)
  const std::size_t sets = quodrel::sets_within(
      problem.k, quodrel::working_bytes(n, problem.k));
  const std::size_t n_threads = std::max<std::size_t>(
      1, std::min({team, n, sets, quodrel::threads_for(search_work(problem))}));
  quodrel::KnnMemory memory(problem, n_threads, 1, kernel != Kernel::scalar,
                            work != nullptr);
  const std::size_t piece = std::max<std::size_t>(64, n / (8 * n_threads));
  const std::size_t pieces = (n + piece - 1) / piece;
  const auto piece_rows = [&](std::size_t c) {
    return quodrel::ItemRange{c * piece, std::min(n, (c + 1) * piece)};
  };
  std::vector<std::uint32_t> leaf(n), order(n);
  const ResultStretches results(problem, positions_out);
  const std::size_t zeroed = positions_out != nullptr ? results.size() : 0;
  quodrel::parallel_items(zeroed + pieces, [&](std::size_t c, std::size_t t) {
    if (c < zeroed) {
      results.zero(c);
      return;
    }
    first_leaves_with_kernel(kernel, problem, piece_rows(c - zeroed),
                             memory.scratch(t).padded, leaf.data());
  }, n_threads);
  quodrel::leaf_order(leaf.data(), n, problem.tree->n_nodes, order.data());
  ReorderedRows reordered(problem, order.data(), leaf.data(), positions_out);
  // the search of a piece reads and writes its own rows alone, so each
  // thread copies them in and returns their distances itself: one step for
  // all three (on a busy machine every step waits for the threads the
  // system holds up)
  quodrel::parallel_items(pieces, [&](std::size_t c, std::size_t t) {
    reordered.take(piece_rows(c));
    search_with_kernel(kernel, reordered.problem(), piece_rows(c),
                       memory.scratch(t));
    reordered.give_distances(piece_rows(c));
  }, n_threads);
  if (positions_out != nullptr) {
    quodrel::parallel_items(pieces, [&](std::size_t c, std::size_t) {
      reordered.give_positions(piece_rows(c));
    }, n_threads);
  }
  if (work != nullptr) memory.add_work(*work);
}

// The search of one block of a long call, as tiles of equal work: a tile
// is a part of the query rows, at most one group (so that it reads each
// reference row from memory once), against a share of the reference rows.
// There is a whole number of tiles per thread, handed out as threads come
// free, so that the threads stay busy to the end of the block and one that
// the system holds up delays it by a tile at most: a part of the query rows
// for each thread when the parts make full passes (kFullPass), else two
// tiles or more a thread. With few query rows for many threads the
// reference rows are shared out: query part q has R_q tiles, one per share
// of the reference rows, and query rows in proportion to R_q (while each
// share holds a block of reference rows); the tiles' nearest rows are then
// merged exactly (merge.h). The partial results and the candidate sets
// of the threads stay within working_bytes (search.h): with many
// neighbours a tile holds fewer query rows, and the reference rows are
// shared out only when the partial results fit too.
class Tiling {
 public:
  // Query rows from which a thread's own part of them is better than two
  // tiles against shares of the reference rows: every share fills the
  // candidate sets afresh and is merged after (about 1.7% of the search a
  // share at p = 20), while a pass of this many query rows over the
  // reference rows costs within about 2% of a whole group's.
  static const std::size_t kFullPass = 96;

  // `group`: the most query rows that a thread searches together;
  // `partial_bytes`: the room for partial results.
  Tiling(const quodrel::KnnProblem& problem, std::size_t team,
         std::size_t group, double partial_bytes) {
    const std::size_t n = problem.n_query;
    const std::size_t most_shares = std::max<std::size_t>(
        1, problem.ny / quodrel::knn_block_rows(problem.p));
    const std::size_t fewest_parts = (n + group - 1) / group;
    const std::size_t tiles = 2 * team;
    if (fewest_parts >= tiles || n >= team * kFullPass) {
      cut(problem, team * ((fewest_parts + team - 1) / team), 1);
    } else if ((tiles + fewest_parts - 1) / fewest_parts > most_shares) {
      cut(problem, std::min(n, tiles), 1);  // few reference rows: in cache
    } else {
      std::size_t parts = fewest_parts;
      while (parts < tiles && n * ((tiles + parts - 1) / parts) > group * tiles)
        ++parts;
      if (partial_entries(problem, parts, tiles) * kPartialEntryBytes <=
          partial_bytes)
        cut(problem, parts, tiles);
      else
        cut(problem, std::min(n, tiles), 1);
    }
  }

  std::size_t tiles() const { return tiles_.size(); }
  std::size_t most_queries() const { return most_queries_; }
  bool merges() const { return !positions_.empty(); }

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

  // The query part of tile t, and the number of parts.
  std::size_t part_of(std::size_t t) const { return tiles_[t].part; }
  std::size_t parts() const { return parts_.size(); }
  std::size_t tiles_of(std::size_t part) const { return parts_[part].tiles; }
  quodrel::ItemRange rows_of(std::size_t part) const {
    return parts_[part].queries;
  }

  // The rows of query part `part` merged from its tiles' partial results.
  void merge(const quodrel::KnnProblem& whole,
             const std::vector<quodrel::PartialResult<std::uint32_t> >& parts,
             std::size_t part, const quodrel::KnnScratch& scratch) {
    const Part& p = parts_[part];
    const quodrel::MergeOutput out{whole.positions, whole.distances,
                                   whole.n_query, p.queries.begin};
    quodrel::merge_rows(parts.data() + p.first_tile, p.tiles, whole.k,
                        whole.rule,
                        quodrel::ItemRange{0, p.queries.end - p.queries.begin},
                        scratch, out);
  }

 private:
  struct Tile {
    quodrel::ItemRange queries;
    quodrel::ItemRange refs;
    std::size_t partial;  // where its partial result starts
    std::size_t part;
  };
  struct Part {
    quodrel::ItemRange queries;
    std::size_t first_tile;
    std::size_t tiles;
  };

  static constexpr double kPartialEntryBytes =
      sizeof(std::uint32_t) + sizeof(double);

  // Part q of `parts` query parts in `tiles` tiles: its tiles (one per
  // share of the reference rows) and its query rows, in the same
  // proportion.
  static quodrel::ItemRange tiles_of_part(std::size_t tiles, std::size_t parts,
                                          std::size_t q) {
    return quodrel::thread_share(tiles, parts, q);
  }
  static quodrel::ItemRange queries_of_part(std::size_t n, std::size_t tiles,
                                            quodrel::ItemRange own) {
    return quodrel::ItemRange{n * own.begin / tiles, n * own.end / tiles};
  }

  // The entries of the partial results of cut(problem, parts, tiles).
  static double partial_entries(const quodrel::KnnProblem& problem,
                                std::size_t parts, std::size_t tiles) {
    if (tiles <= parts) return 0.0;
    double entries = 0.0;
    for (std::size_t q = 0; q < parts; ++q) {
      const quodrel::ItemRange own = tiles_of_part(tiles, parts, q);
      const quodrel::ItemRange queries =
          queries_of_part(problem.n_query, tiles, own);
      entries += static_cast<double>(queries.end - queries.begin) *
                 static_cast<double>(own.end - own.begin) *
                 static_cast<double>(problem.k);
    }
    return entries;
  }

  // `parts` query parts and `tiles` tiles in all (one per part when equal),
  // as tiles_of_part and queries_of_part say.
  void cut(const quodrel::KnnProblem& problem, std::size_t parts,
           std::size_t tiles) {
    const std::size_t n = problem.n_query;
    tiles = std::max(tiles, parts);
    std::size_t partial = 0;
    for (std::size_t q = 0; q < parts; ++q) {
      const quodrel::ItemRange own = tiles_of_part(tiles, parts, q);
      const std::size_t shares = own.end - own.begin;
      const quodrel::ItemRange queries = queries_of_part(n, tiles, own);
      parts_.push_back(Part{queries, tiles_.size(), shares});
      most_queries_ = std::max(most_queries_, queries.end - queries.begin);
      for (std::size_t r = 0; r < shares; ++r) {
        tiles_.push_back(Tile{queries,
                              quodrel::thread_share(problem.ny, shares, r),
                              partial, q});
        if (tiles > parts) partial += (queries.end - queries.begin) * problem.k;
      }
    }
    positions_.resize(partial);
    distances_.resize(partial);
  }

  std::size_t most_queries_ = 0;
  std::vector<Part> parts_;
  std::vector<Tile> tiles_;
  std::vector<std::uint32_t> positions_;
  std::vector<double> distances_;
};

// A small search wakes fewer threads, as nearest_rows_by_query does; the
// candidate sets of the threads come first in working_bytes (search.h),
// and partial results may take what they leave. `positions_out` as for
// nearest_rows_by_query: the thread that writes a query part's rows of the
// result clears and converts them.
void nearest_rows_tiled(const quodrel::KnnProblem& problem, std::size_t team,
                        Kernel kernel, double* positions_out) {
  const double room = quodrel::working_bytes(problem.n_query, problem.k);
  const std::size_t sets = quodrel::sets_within(problem.k, room);
  const std::size_t n_threads = std::max<std::size_t>(
      1, std::min({team, sets, quodrel::threads_for(search_work(problem))}));
  const std::size_t group = std::max<std::size_t>(
      1, std::min(quodrel::knn_group_size(problem.k, problem.p),
                  sets / n_threads));
  const double set_room = static_cast<double>(n_threads * group) *
                          quodrel::set_bytes(problem.k);
  Tiling tiling(problem, n_threads, group, room - set_room);
  quodrel::KnnMemory memory(problem, n_threads,
                            std::min(tiling.most_queries(), group),
                            kernel != Kernel::scalar, false);
  const std::vector<quodrel::PartialResult<std::uint32_t> > parts =
      tiling.partials(problem.k);
  // The thread that finishes the last tile of a query part merges the part,
  // so that a block waits for its threads once.
  std::vector<std::atomic<std::size_t> > left(tiling.parts());
  for (std::size_t q = 0; q < tiling.parts(); ++q) left[q] = tiling.tiles_of(q);
  quodrel::parallel_items(tiling.tiles(), [&](std::size_t tile,
                                              std::size_t t) {
    const quodrel::KnnScratch scratch = memory.scratch(t);
    const std::size_t part = tiling.part_of(tile);
    const quodrel::ItemRange rows = tiling.rows_of(part);
    const bool converts = positions_out != nullptr;
    if (!tiling.merges() && converts) clear_results(problem, rows.begin, rows.end);
    tiling.search(problem, tile, kernel, scratch);
    if (tiling.merges()) {
      if (left[part].fetch_sub(1) != 1) return;
      if (converts) clear_results(problem, rows.begin, rows.end);
      tiling.merge(problem, parts, part, scratch);
    }
    if (converts) copy_positions(problem, rows.begin, rows.end, positions_out);
  }, n_threads);
}

// `tiles`: whether the search is a block of a long call, searched in tiles
// (the registered routine keeps its static division of the query rows; a
// tree search takes one query row at a time and needs none). `work` and
// `positions_out` as for nearest_rows_by_query.
void nearest_rows(const quodrel::KnnProblem& problem, std::size_t team,
                  bool tiles, quodrel::TreeWork* work = nullptr,
                  double* positions_out = nullptr) {
  // Nothing to find, nothing to allocate.
  if (problem.n_query == 0 || problem.k == 0) return;
  const Kernel kernel = choose_kernel();
  if (problem.tree != nullptr)
    nearest_rows_through_tree(problem, team, kernel, work, positions_out);
  else if (tiles)
    nearest_rows_tiled(problem, team, kernel, positions_out);
  else
    nearest_rows_by_query(problem, team, kernel, work, positions_out);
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
  quodrel::whiten_rows(sigma_inv, quodrel::reference_shift(y), x, y);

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
  // No more neighbours than reference rows can exist: the search fills
  // the first columns of the results, and the others stay empty.
  problem.k = std::min(static_cast<std::size_t>(k), problem.ny);
  problem.rule = tie_rule(options.ties);
  quodrel::TreeIndex tree{};
  if (options.index != R_NilValue) {
    tree = tree_view(options.index, problem.p, problem.first_row, problem.ny);
    problem.tree = &tree;
  }
  // The results as R will hold them, uninitialised: the search clears and
  // fills its columns of them.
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
  std::fill(positions_out.begin() + entries, positions_out.end(), 0.0);
  std::fill(distances.begin() + entries, distances.end(), 0.0);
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
  return work_vector(work);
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
  // A merged row holds no more than its parts' entries, however large k
  // is; nothing to merge, nothing to allocate.
  std::size_t offered = 0;
  for (const quodrel::PartialResult<double>& part : partials) offered += part.k;
  const std::size_t capacity = std::min(static_cast<std::size_t>(k), offered);
  if (n == 0 || capacity == 0) return neighbour_list(positions, distances);

  // Each thread merges its rows in the room of one candidate set, and no
  // more threads than hold their sets within working_bytes (search.h).
  quodrel::KnnProblem sets{};
  sets.k = capacity;
  const std::size_t team = std::min(
      quodrel::max_team_size(),
      quodrel::sets_within(capacity, quodrel::working_bytes(n, capacity)));
  quodrel::KnnMemory scratch(sets, team, 1, false, false);
  const quodrel::MergeOutput out{positions.memptr(), distances.memptr(), n, 0};
  quodrel::parallel_rows(n, [&](quodrel::ItemRange share, std::size_t t) {
    quodrel::MergeOutput share_out = out;
    share_out.first_row = share.begin;
    quodrel::merge_rows(partials.data(), partials.size(), capacity, rule,
                        quodrel::ItemRange{rows.begin + share.begin,
                                           rows.begin + share.end},
                        scratch.scratch(t), share_out);
  }, team);
  return neighbour_list(positions, distances);
}

SEXP whitened(const Rcpp::NumericMatrix& x, const arma::mat& sigma_inv,
              const arma::rowvec& shift, int n_threads) {
  quodrel::set_thread_count(n_threads);
  const std::size_t n = static_cast<std::size_t>(x.nrow());
  const std::size_t p = static_cast<std::size_t>(x.ncol());
  quodrel::check_shift(shift, p);
  if (quodrel::whitens_in_blocks(n, p) && p == sigma_inv.n_rows &&
      sigma_inv.is_square()) {
    Rcpp::NumericMatrix out(Rcpp::no_init(x.nrow(), x.ncol()));
    quodrel::whiten_in_blocks(sigma_inv, shift, x.begin(), n, out.begin());
    return out;
  }
  arma::mat m = Rcpp::as<arma::mat>(x);
  quodrel::whiten_rows(sigma_inv, shift, m);
  return Rcpp::wrap(m);
}

Rcpp::NumericVector reference_shift(const Rcpp::NumericMatrix& y,
                                    int n_threads) {
  quodrel::set_thread_count(n_threads);
  const arma::rowvec shift = quodrel::reference_shift(
      y.begin(), static_cast<std::size_t>(y.nrow()),
      static_cast<std::size_t>(y.ncol()));
  return Rcpp::NumericVector(shift.begin(), shift.end());
}
