#include "entity_table.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>

#include "units.h"

namespace brenlow {

namespace {

constexpr std::size_t kBytesPerRecordEstimate = 110;
constexpr std::size_t kMinReserve = 1024;
constexpr std::size_t kMaxListedDuplicates = 16;
constexpr std::size_t kGuidIndexReserve = 114688;
constexpr std::size_t kGlobalIdBytes = 22;

// The first top-level argument of an argument text, exactly as split_args would give it, without
// splitting the rest.
std::string_view first_arg(std::string_view text) {
  const char* s = text.data();
  const std::size_t n = text.size();
  long depth = 0;
  std::size_t i = 0;
  while (i < n) {
    char c = s[i];
    if (c == '\'') {
      // Skip the quoted string; an unclosed one makes the rest of the text the argument.
      std::size_t k = i + 1;
      bool closed = false;
      while (k < n) {
        if (s[k] == '\'') {
          if (k + 1 < n && s[k + 1] == '\'') {
            k += 2;
            continue;
          }
          closed = true;
          break;
        }
        ++k;
      }
      if (!closed) break;
      i = k + 1;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      return trim_blanks(text.substr(0, i));
    }
    ++i;
  }
  return trim_blanks(text);
}

}  // namespace

struct EntityTable::Lazy {
  std::once_flag scale_once;
  std::optional<float> scale;
  std::once_flag assignment_once;
  std::optional<StepId> assignment;
};

EntityTable::EntityTable() : lazy_(std::make_unique<Lazy>()) {}
EntityTable::EntityTable(EntityTable&&) noexcept = default;
EntityTable& EntityTable::operator=(EntityTable&&) noexcept = default;
EntityTable::~EntityTable() = default;

std::optional<float> EntityTable::unit_scale() const {
  std::call_once(lazy_->scale_once, [this] { lazy_->scale = init_unit_scale(*this); });
  return lazy_->scale;
}

std::optional<StepId> EntityTable::unit_assignment() const {
  std::call_once(lazy_->assignment_once, [this] { lazy_->assignment = find_unit_assignment(*this); });
  return lazy_->assignment;
}

EntityTable build_entity_table(std::string_view bytes) {
  EntityTable t;
  t.bytes = bytes;
  const DataStart start = locate_data_section(bytes);
  if (!start.has_marker) t.truncation = missing_data_marker_message();

  const std::size_t section = bytes.size() >= start.offset ? bytes.size() - start.offset : 0;
  const std::size_t cap = std::max(section / kBytesPerRecordEstimate, kMinReserve);

  // Pass 1: every parsed record's span, in file order (repeats included).
  std::vector<RecordSpan> all;
  all.reserve(cap);
  StepId max_id = 0;
  const char* base = bytes.data();
  DataWalkEnd end = walk_data_records(bytes, start.offset, [&](const RawRecord& rec) {
    RecordSpan& span = all.emplace_back();
    span.id = rec.id;
    span.type_offset = static_cast<std::uint64_t>(rec.type_name.data() - base);
    span.args_offset = static_cast<std::uint64_t>(rec.args.data() - base);
    span.type_len = static_cast<std::uint32_t>(rec.type_name.size());
    span.args_len = static_cast<std::uint32_t>(rec.args.size());
    if (rec.id > max_id) max_id = rec.id;
  });
  if (end.kind != DataWalkEnd::Kind::Complete) t.truncation = data_walk_end_message(end);

  // Pass 2: one span per distinct id, in the order of first occurrence; for a repeated id the
  // last record's span replaces the first one's in place. Compacts `all` in place.
  const std::size_t n = all.size();
  t.dense_ = n < 0xFFFFFFFFu && max_id <= 8 * static_cast<std::uint64_t>(n) + 65536;
  if (t.dense_)
    t.slots_.assign(static_cast<std::size_t>(max_id) + 1, 0);
  else
    t.sparse_.reserve(n);
  t.ids.reserve(std::max(n, kMinReserve));
  std::vector<StepId> duplicates;
  std::size_t w = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const RecordSpan s = all[r];
    std::size_t at;
    bool seen;
    if (t.dense_) {
      std::uint32_t& slot = t.slots_[s.id];
      seen = slot != 0;
      if (!seen) slot = static_cast<std::uint32_t>(w + 1);
      at = seen ? slot - 1 : w;
    } else {
      auto [it, inserted] = t.sparse_.try_emplace(s.id, w);
      seen = !inserted;
      at = it->second;
    }
    all[at] = s;
    if (!seen) {
      t.ids.push_back(s.id);
      ++w;
    } else if (duplicates.size() < kMaxListedDuplicates) {
      duplicates.push_back(s.id);
    }
  }
  all.resize(w);
  if (all.capacity() > w + w / 4 + 1024) all.shrink_to_fit();
  t.spans_ = std::move(all);

  if (!duplicates.empty()) {
    t.warnings.push_back(fmt::format(
        "[brenlow] WARNING: duplicate STEP ids in the DATA section (first {}: [{}]). The LAST "
        "record wins for each id; the earlier one(s) are not readable. Duplicate ids are illegal "
        "per ISO-10303-21.",
        duplicates.size(), fmt::join(duplicates, ", ")));
  }
  return t;
}

std::optional<RecordText> get_record(const EntityTable& table, StepId id) {
  const RecordSpan* found = table.find(id);
  if (!found) return std::nullopt;
  const RecordSpan& s = *found;
  const std::uint64_t n = table.bytes.size();
  if (s.type_offset > n || s.type_len > n - s.type_offset || s.args_offset > n ||
      s.args_len > n - s.args_offset)
    throw InternalFault{fmt::format("record #{} lies outside the model bytes", id)};
  return RecordText{table.bytes.substr(s.type_offset, s.type_len),
                    table.bytes.substr(s.args_offset, s.args_len)};
}

std::optional<RawRecord> get_raw_record(const EntityTable& table, StepId id) {
  auto r = get_record(table, id);
  if (!r) return std::nullopt;
  return RawRecord{r->keyword, id, r->args};
}

GuidIndex build_guid_index(const EntityTable& table) {
  GuidIndex index;
  index.reserve(kGuidIndexReserve);
  for (StepId id : table.ids) {
    auto r = get_record(table, id);
    if (!r) continue;
    if (r->keyword.size() < 3 || r->keyword.substr(0, 3) != "IFC") continue;
    std::string_view first = first_arg(r->args);
    if (first.empty() || first.front() != '\'') continue;
    StepValue v = parse_value(first);
    if (v.is_text() && v.text().size() == kGlobalIdBytes) index[id] = std::move(v.text());
  }
  return index;
}

}  // namespace brenlow
