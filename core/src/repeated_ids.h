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

#include "lexer.h"
#include "util/hashing.h"

namespace brenlow {

struct RepeatedIds {
  struct Copies {
    std::uint64_t first = 0;  // the '#' of the id's first copy
    std::uint64_t last = 0;   // the '#' of its last copy: the one read
    bool last_is_complex = false;
  };
  // Only the ids that more than one record has.
  HashMap<StepId, Copies> ids;
  // One entry per repeated occurrence, in file order, at most 16: what the warning lists.
  std::vector<StepId> listed;

  bool empty() const { return ids.empty(); }
  bool contains(StepId id) const { return ids.contains(id); }
  // Whether the record of `id` whose '#' stands at `offset` is the one read.
  bool reads(StepId id, std::uint64_t offset) const {
    if (ids.empty()) return true;
    auto it = ids.find(id);
    return it == ids.end() || it->second.last == offset;
  }
  const Copies* find(StepId id) const {
    auto it = ids.find(id);
    return it == ids.end() ? nullptr : &it->second;
  }
  // The duplicate-id warning, or none when no id repeats.
  std::optional<std::string> warning() const;
};

// Walks the DATA section from `start` as every reader walks it and settles the repeated ids.
// Meant for the few models in which a reader's own walk met a repeated id or a complex instance.
RepeatedIds settle_repeated_ids(std::string_view src, std::size_t start);

}  // namespace brenlow
