#pragma once
// Which record is read for an id that more than one record of the DATA section has: the last one
// in file order, as the duplicate-id warning says. A complex instance counts as a record here
// (it carries its id): when it is the last copy, the id reads as that complex instance, which no
// reader reads, so the id has no record at all. Every reader and editor takes the copy to read
// from here, so that all of them read the same one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity_table.h"
#include "lexer.h"
#include "util/hashing.h"

namespace brenlow {

struct RepeatedIds {
  struct Copies {
    std::uint64_t first = 0;  // the '#' of the id's first copy
    std::uint64_t last = 0;   // the '#' of its last copy: the one read
    bool last_is_complex = false;
  };
  // One entry per repeated occurrence, in file order, at most kRepeatedIdsListed: what the warning lists.
  std::vector<StepId> listed;
  // Where the copies that are not read start (their '#'), in file order.
  std::vector<std::uint64_t> dropped;

  bool empty() const { return count_ == 0; }
  // The number of ids that more than one record has.
  std::size_t size() const { return count_; }
  // The copies of `id`, or nullptr when the id does not repeat.
  const Copies* find(StepId id) const {
    if (count_ == 0) return nullptr;
    if (!dense_.empty() || sparse_.empty()) {
      if (id >= dense_.size() || dense_[id].first == kNone) return nullptr;
      return &dense_[id];
    }
    auto it = sparse_.find(id);
    return it == sparse_.end() ? nullptr : &it->second;
  }
  bool contains(StepId id) const { return find(id) != nullptr; }
  // Whether the record of `id` whose '#' stands at `offset` is the one read.
  bool reads(StepId id, std::uint64_t offset) const {
    const Copies* c = find(id);
    return !c || c->last == offset;
  }
  // The duplicate-id warning, or none when no id repeats.
  std::optional<std::string> warning() const;

 private:
  friend RepeatedIds settle_repeated_ids(std::string_view src, std::size_t start, const ParallelFor& parallel_for);
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  // The copies by id when many ids repeat (a file written out twice), an entry whose first is
  // kNone for an id that does not; else a map of the few that do.
  std::vector<Copies> dense_;
  HashMap<StepId, Copies> sparse_;
  std::size_t count_ = 0;
};

// Walks the DATA section from `start` as every reader walks it and settles the repeated ids; a
// large section in pieces side by side through `parallel_for`, when one is given. Meant for the
// few models in which a reader's own walk met a repeated id or a complex instance.
RepeatedIds settle_repeated_ids(std::string_view src, std::size_t start, const ParallelFor& parallel_for = {});

}  // namespace brenlow
