#include "repeated_ids.h"

#include <algorithm>

namespace brenlow {

std::optional<std::string> RepeatedIds::warning() const {
  if (listed.empty()) return std::nullopt;
  return duplicate_ids_warning(listed);
}

RepeatedIds settle_repeated_ids(std::string_view src, std::size_t start) {
  constexpr std::size_t kListed = 16;
  RepeatedIds out;
  // Every id's copies while the walk goes; the ids met once are let go at the end.
  HashMap<StepId, std::pair<RepeatedIds::Copies, bool>> seen;
  seen.reserve(std::max<std::size_t>(1024, (src.size() - std::min(start, src.size())) / 110));
  auto meet = [&](StepId id, std::size_t at, bool complex) {
    auto [it, added] = seen.try_emplace(id, RepeatedIds::Copies{at, at, complex}, false);
    if (added) return;
    it->second.first.last = at;
    it->second.first.last_is_complex = complex;
    it->second.second = true;
    if (out.listed.size() < kListed) out.listed.push_back(id);
  };
  walk_data_records(src, start,
                    Overloaded{[&](const RawRecord& rec, std::size_t at) { meet(rec.id, at, false); },
                               [&](const ComplexInstance& c) { meet(c.id, c.offset, true); }});
  for (const auto& [id, copies] : seen) {
    if (copies.second) out.ids.emplace(id, copies.first);
  }
  return out;
}

}  // namespace brenlow
