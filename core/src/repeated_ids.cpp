#include "repeated_ids.h"

#include <algorithm>
#include <functional>

#include "data_pieces.h"

namespace brenlow {

std::optional<std::string> RepeatedIds::warning() const {
  if (listed.empty()) return std::nullopt;
  return duplicate_ids_warning(listed);
}

namespace {

// A set of ids: a bitmap while they stay dense (as writers number them), else a hash set with a
// per-process seed.
class IdMarks {
 public:
  // Marks `id`; true when it was marked already. `count` is the number of ids met so far.
  bool mark(StepId id, std::size_t count) {
    if (dense_ && id / 64 >= bits_.size()) {
      if (id <= 8 * static_cast<StepId>(count) + 65536) {
        bits_.resize(std::max<std::size_t>(static_cast<std::size_t>(id / 64) + 1, 2 * bits_.size()), 0);
      } else {
        to_sparse();
      }
    }
    if (!dense_) return !sparse_.insert(id).second;
    const std::uint64_t bit = std::uint64_t{1} << (id % 64);
    std::uint64_t& word = bits_[static_cast<std::size_t>(id / 64)];
    const bool was = word & bit;
    word |= bit;
    return was;
  }
  bool dense() const { return dense_; }
  // One past the largest id a dense set can hold.
  std::size_t span() const { return bits_.size() * 64; }

 private:
  void to_sparse() {
    dense_ = false;
    for (std::size_t w = 0; w < bits_.size(); ++w) {
      for (std::uint64_t b = bits_[w]; b; b &= b - 1) sparse_.insert(w * 64 + static_cast<StepId>(__builtin_ctzll(b)));
    }
    std::vector<std::uint64_t>().swap(bits_);
  }

  bool dense_ = true;
  std::vector<std::uint64_t> bits_;
  HashSet<StepId> sparse_;
};

// Runs body(0) .. body(n - 1) through the pool when there is one and more than one body.
void for_each_piece(const ParallelFor& parallel_for, std::size_t n, const std::function<void(std::size_t)>& body) {
  if (parallel_for && n > 1) {
    parallel_for(n, body);
  } else {
    for (std::size_t k = 0; k < n; ++k) body(k);
  }
}

// A copy of a repeated id as a piece's second walk meets it.
struct Met {
  StepId id;
  std::uint64_t at;
  bool complex;
};

}  // namespace

RepeatedIds settle_repeated_ids(std::string_view src, std::size_t start, const ParallelFor& parallel_for) {
  constexpr std::size_t kListed = kRepeatedIdsListed;
  RepeatedIds out;
  // First walk: every id in file order (a complex instance's too: it counts as a copy), piece by
  // piece; pieces that do not join are walked again in one.
  std::vector<std::size_t> starts = parallel_for ? plan_data_pieces(src, start) : std::vector<std::size_t>{start};
  std::vector<std::vector<StepId>> ids(starts.size());
  std::vector<DataWalkStop> ends(starts.size());
  auto first_walk = [&](std::size_t k) {
    std::vector<StepId>& mine = ids[k];
    ends[k] = walk_data_records_until(src, starts[k], piece_stop(starts, k),
                                      Overloaded{[&](const RawRecord& rec) { mine.push_back(rec.id); },
                                                 [&](const ComplexInstance& c) { mine.push_back(c.id); }});
  };
  for_each_piece(parallel_for, starts.size(), first_walk);
  std::optional<std::size_t> used = joined_pieces(starts, ends);
  if (!used) {
    starts = {start};
    ids.assign(1, {});
    ends.assign(1, {});
    first_walk(0);
    used = 1;
  }
  starts.resize(*used);
  // Which ids repeat.
  IdMarks seen;
  std::vector<StepId> repeated;  // each repeated id once, in the order its second copy comes
  std::size_t count = 0;
  for (std::size_t k = 0; k < *used; ++k) {
    for (StepId id : ids[k]) {
      if (!seen.mark(id, ++count)) continue;
      if (out.listed.size() < kListed) out.listed.push_back(id);
      repeated.push_back(id);
    }
    std::vector<StepId>().swap(ids[k]);
  }
  if (repeated.empty()) return out;
  std::sort(repeated.begin(), repeated.end());
  repeated.erase(std::unique(repeated.begin(), repeated.end()), repeated.end());
  out.count_ = repeated.size();
  // Many repeated ids (a file written out twice): their copies by id; else a map of the few.
  constexpr std::uint64_t kNotMet = RepeatedIds::kNone - 1;
  if (seen.dense() && repeated.size() >= seen.span() / 16) {
    out.dense_.assign(static_cast<std::size_t>(repeated.back()) + 1, RepeatedIds::Copies{RepeatedIds::kNone, 0, false});
    for (StepId id : repeated) out.dense_[id].first = kNotMet;
  } else {
    out.sparse_.reserve(repeated.size());
    for (StepId id : repeated) out.sparse_.emplace(id, RepeatedIds::Copies{kNotMet, 0, false});
  }
  // Second walk, piece by piece: the copies of the repeated ids, then in file order the first
  // and the last copy of each.
  std::vector<std::vector<Met>> met(starts.size());
  for_each_piece(parallel_for, starts.size(), [&](std::size_t k) {
    std::vector<Met>& mine = met[k];
    walk_data_records_until(src, starts[k], piece_stop(starts, k),
                            Overloaded{[&](const RawRecord& rec, std::size_t at) {
                                         if (out.find(rec.id)) mine.push_back(Met{rec.id, at, false});
                                       },
                                       [&](const ComplexInstance& c) {
                                         if (out.find(c.id)) mine.push_back(Met{c.id, c.offset, true});
                                       }});
  });
  for (const std::vector<Met>& piece : met) {
    for (const Met& m : piece) {
      RepeatedIds::Copies& c = out.dense_.empty() ? out.sparse_.find(m.id)->second : out.dense_[m.id];
      if (c.first == kNotMet) c.first = m.at;
      c.last = m.at;
      c.last_is_complex = m.complex;
    }
  }
  for (const std::vector<Met>& piece : met) {
    for (const Met& m : piece) {
      if (out.find(m.id)->last != m.at) out.dropped.push_back(m.at);
    }
  }
  return out;
}

}  // namespace brenlow
