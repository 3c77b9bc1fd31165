// Greedy matching without replacement over candidate lists: the sequential
// walk of maha_match(). Plain C++, free of R.
//
// The rule: in rounds 1 .. ratio every active treated row takes at most one
// control, the available one first by (distance, control row); a row that
// finds none takes part in no later round. Turns within a round go either
// in a given order of treated rows or, for "closest", to the pair first by
// (distance, treated row, control row) among the rows that have not matched
// in the round.
//
// The walk never sees the distance matrix. Each treated row holds a list of
// candidates, its nearest controls in (distance, row) order among those
// free when the list was searched, and whether the list is complete (it
// holds every control the row may take: the search found fewer than it was
// asked for). Controls are only ever taken, so the first candidate not yet
// taken is the row's next control by the rule, as long as one is left.
// When a row's list runs out and is not complete, the row takes the
// nearest free control that a tree of the free controls gives
// (free_tree.h), when the walk has one; otherwise the walk stops and asks
// for more candidates of that row (and of rows soon to run out, so that one
// search serves many), searched against the controls still free, and then
// goes on exactly where it stopped. The result is that of the plain greedy
// over all pairs, bit for bit.
#ifndef QUODREL_MATCHING_H
#define QUODREL_MATCHING_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "candidates.h"
#include "free_tree.h"

namespace quodrel {

struct MatchRecord {
  std::uint32_t treated;  // 0-based rows
  std::uint32_t control;
  double distance;
  std::uint32_t round;    // 1-based
};

class GreedyMatching {
 public:
  // `turns`: the treated rows (0-based) in the order of their turns, all of
  // them once; ignored when `closest`.
  GreedyMatching(std::size_t n_treated, std::size_t n_controls,
                 std::size_t ratio, std::vector<std::uint32_t> turns,
                 bool closest)
      : rows_(n_treated), taken_((n_controls + 63) / 64, 0),
        n_controls_(n_controls), ratio_(ratio), closest_(closest),
        turns_(closest ? std::vector<std::uint32_t>() : std::move(turns)) {
    if (closest_)
      for (std::uint32_t i = 0; i < n_treated; ++i) turns_.push_back(i);
  }

  // From now on a row whose candidates run out takes the nearest free
  // control that `free` finds, instead of asking for more (free outlives
  // the walk's runs and hears of every control taken).
  void use_free_controls(FreeControls* free) { free_ = free; }

  // The candidates of treated row `row`, replacing any it had: `n` entries
  // in (distance, row) order; `complete` when no other control is available
  // to it. `asked`: how many the search was asked for.
  void set_candidates(std::size_t row, const Neighbour* list, std::size_t n,
                      bool complete, std::size_t asked) {
    Row& r = rows_[row];
    r.begin = arena_.size();
    arena_.insert(arena_.end(), list, list + n);
    r.next = r.begin;
    r.end = arena_.size();
    r.complete = complete;
    r.asked = std::max<std::size_t>(r.asked, asked);
  }

  // Runs the walk until it ends (false) or needs more candidates (true):
  // then wanted() are the rows to search again, for wanted_k() candidates
  // (one count per row) among the controls not taken().
  bool run() {
    wanted_.clear();
    while (round_ <= ratio_) {
      const bool stuck = closest_ ? closest_round() : ordered_round();
      if (stuck) return true;
      turns_.swap(next_turns_);
      next_turns_.clear();
      turn_ = 0;
      heap_.clear();
      heap_built_ = false;
      ++round_;
    }
    std::sort(matches_.begin(), matches_.end(),
              [](const MatchRecord& a, const MatchRecord& b) {
                return a.treated < b.treated ||
                       (a.treated == b.treated && a.round < b.round);
              });
    return false;
  }

  const std::vector<std::uint32_t>& wanted() const { return wanted_; }
  const std::vector<std::size_t>& wanted_k() const { return wanted_k_; }
  bool taken(std::size_t control) const {
    return (taken_[control >> 6] >> (control & 63)) & 1u;
  }
  // How many times as many candidates a row asks for each time it asks
  // again: rows far from any free control come back log(k) / log(kGrowth)
  // times, and each search costs a pass over the free controls.
  static const std::size_t kGrowth = 2;

  std::size_t n_treated() const { return rows_.size(); }
  std::size_t n_controls() const { return n_controls_; }
  const std::vector<MatchRecord>& matches() const { return matches_; }

 private:
  struct Row {
    std::size_t begin = 0, next = 0, end = 0;  // in arena_
    std::size_t asked = 0;
    bool complete = true;
  };

  // What a row takes next: a candidate, nothing (its list is complete and
  // used up), or more candidates first (its list is used up, not complete).
  enum class Head { candidate, none, more };

  Head head(std::size_t row) {
    Row& r = rows_[row];
    while (r.next < r.end && taken(arena_[r.next].row)) ++r.next;
    if (r.next < r.end) return Head::candidate;
    if (!r.complete && free_ != nullptr) {
      Neighbour next;
      const bool found = free_->next(
          row, [&](std::uint32_t c) { return taken(c); }, next);
      if (found) {
        set_candidates(row, &next, 1, false, r.asked);
        return Head::candidate;
      }
      r.complete = true;
    }
    return r.complete ? Head::none : Head::more;
  }

  void take(std::size_t row) {
    Row& r = rows_[row];
    const Neighbour& c = arena_[r.next];
    taken_[c.row >> 6] |= std::uint64_t(1) << (c.row & 63);
    if (free_ != nullptr) free_->take(c.row);
    matches_.push_back(MatchRecord{static_cast<std::uint32_t>(row), c.row,
                                   c.key, static_cast<std::uint32_t>(round_)});
    next_turns_.push_back(static_cast<std::uint32_t>(row));
  }

  // Candidates of `row` not yet taken, counted up to `most`.
  std::size_t left(std::size_t row, std::size_t most) const {
    const Row& r = rows_[row];
    std::size_t n = 0;
    for (std::size_t e = r.next; e < r.end && n < most; ++e)
      n += !taken(arena_[e].row);
    return n;
  }

  // Asks for more candidates of `stuck` and of the rows among `ahead` that
  // are running out: those with no more candidates left than half of those
  // they were searched for (or than the matches they may still take), whose
  // neighbourhood is being taken. A stop costs a search of the free
  // controls, so it serves them all at once; each gets kGrowth times as
  // many candidates as it had, so that a row comes back only a few times.
  template <class Ahead>
  void want(std::uint32_t stuck, const Ahead& ahead) {
    std::vector<std::uint32_t> rows(1, stuck);
    const std::size_t may_take = ratio_ - round_ + 1;
    ahead([&](std::uint32_t row) {
      const Row& r = rows_[row];
      const std::size_t enough = std::max(may_take, r.asked / 2);
      if (row != stuck && !r.complete && left(row, enough + 1) <= enough)
        rows.push_back(row);
    });
    std::sort(rows.begin(), rows.end());
    wanted_ = rows;
    wanted_k_.clear();
    for (std::uint32_t row : rows)
      wanted_k_.push_back(kGrowth * std::max<std::size_t>(rows_[row].asked, 1));
  }

  // The turns of this round in the given order, from where the last run
  // stopped; true when stuck.
  bool ordered_round() {
    for (; turn_ < turns_.size(); ++turn_) {
      const std::uint32_t row = turns_[turn_];
      const Head h = head(row);
      if (h == Head::candidate) {
        take(row);
      } else if (h == Head::more) {
        want(row, [&](auto&& visit) {
          for (std::size_t t = turn_ + 1; t < turns_.size(); ++t)
            visit(turns_[t]);
        });
        return true;
      }
    }
    return false;
  }

  // A row's entry in the queue of "closest": its next candidate, or a
  // bound below every control it has not listed (its last listed one) when
  // it needs more. No row has more than one entry.
  struct Entry {
    double key;
    std::uint32_t treated;
    std::uint32_t control;
    bool more;
  };
  // std::*_heap keep the largest first: "later" puts the first pair by
  // (distance, treated row, control row) on top.
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      if (a.key != b.key) return a.key > b.key;
      if (a.treated != b.treated) return a.treated > b.treated;
      return a.control > b.control;
    }
  };

  // The row's entry as it stands, if it has one.
  bool entry_of(std::uint32_t row, Entry& e) {
    const Head h = head(row);
    if (h == Head::none) return false;
    const Row& r = rows_[row];
    const Neighbour& c = arena_[h == Head::candidate ? r.next : r.end - 1];
    e = Entry{c.key, row, c.row, h == Head::more};
    return true;
  }

  void push(const Entry& e) {
    heap_.push_back(e);
    std::push_heap(heap_.begin(), heap_.end(), Later());
  }

  // One round of "closest": the first pair of the queue is matched when it
  // is still the row's entry; an entry that is out of date (its control
  // taken, its list searched again) gives way to the row's entry as it
  // stands, which never comes earlier. True when stuck.
  bool closest_round() {
    if (!heap_built_) {
      for (std::uint32_t row : turns_) {
        Entry e;
        if (entry_of(row, e)) push(e);
      }
      heap_built_ = true;
    }
    while (!heap_.empty()) {
      const Entry top = heap_.front();
      Entry now;
      const bool has = entry_of(top.treated, now);
      if (has && now.more == top.more && now.control == top.control &&
          now.key == top.key) {
        if (top.more) {
          want(top.treated, [&](auto&& visit) {
            for (const Entry& e : heap_) visit(e.treated);
          });
          return true;
        }
        std::pop_heap(heap_.begin(), heap_.end(), Later());
        heap_.pop_back();
        take(top.treated);
        continue;
      }
      std::pop_heap(heap_.begin(), heap_.end(), Later());
      heap_.pop_back();
      if (has) push(now);
    }
    return false;
  }

  std::vector<Row> rows_;
  std::vector<Neighbour> arena_;
  std::vector<std::uint64_t> taken_;
  std::size_t n_controls_;
  std::size_t ratio_;
  bool closest_;
  std::size_t round_ = 1;
  // the rows whose turn it is this round, and those that matched in it
  std::vector<std::uint32_t> turns_, next_turns_;
  std::size_t turn_ = 0;
  std::vector<Entry> heap_;
  bool heap_built_ = false;
  std::vector<std::uint32_t> wanted_;
  std::vector<std::size_t> wanted_k_;
  std::vector<MatchRecord> matches_;
  FreeControls* free_ = nullptr;
};

}  // namespace quodrel

#endif
