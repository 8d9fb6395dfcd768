#pragma once
// Random-access view of a model's DATA section: for every record id, where its keyword and its
// argument text lie in the source bytes. Built by one forward scan; copies nothing from the
// source, which must outlive the table. Read-only after the scan and shared by every thread of a
// call, except for two values computed once on first use (the length-unit scale and the
// unit-assignment record), which are safe to ask for concurrently.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lexer.h"
#include "util/hashing.h"

namespace brenlow {

// Where one record lies in the source.
struct RecordSpan {
  StepId id = 0;
  std::uint64_t type_offset = 0;  // keyword, from the start of the source
  std::uint64_t args_offset = 0;  // argument text, from the start of the source
  std::uint32_t type_len = 0;
  std::uint32_t args_len = 0;
};

// A record's keyword as written and its argument text, borrowed from the source.
struct RecordText {
  std::string_view keyword;
  std::string_view args;
};

struct EntityTable {
  // Every distinct record id, in the order of its first occurrence in the file.
  std::vector<StepId> ids;
  // Empty, or the single duplicate-id warning.
  std::vector<std::string> warnings;
  // Why the DATA section was not read to its end (or had no marker); absent when complete.
  std::optional<std::string> truncation;
  // The source bytes (borrowed).
  std::string_view bytes;

  EntityTable();
  EntityTable(EntityTable&&) noexcept;
  EntityTable& operator=(EntityTable&&) noexcept;
  ~EntityTable();

  // Number of distinct records.
  std::size_t size() const { return spans_.size(); }
  // Where record #id lies (for a repeated id, the last record of the file), or nullptr.
  const RecordSpan* find(StepId id) const {
    if (dense_) return id < slots_.size() && slots_[id] ? &spans_[slots_[id] - 1] : nullptr;
    auto it = sparse_.find(id);
    return it == sparse_.end() ? nullptr : &spans_[it->second];
  }
  bool contains(StepId id) const { return find(id) != nullptr; }

  // Metres per native length unit (nearest 32-bit float); absent when the model declares no
  // length unit or it cannot be resolved. Computed on the first request, once.
  std::optional<float> unit_scale() const;
  // The first record (file order) whose keyword is IFCUNITASSIGNMENT in any case. Computed on
  // the first request, once.
  std::optional<StepId> unit_assignment() const;

 private:
  friend EntityTable build_entity_table(std::string_view bytes);

  // One span per distinct id, in the order of `ids`. Record ids are looked up through a direct
  // table when they are dense (as writers number them), else through a hash map with a
  // per-process seed.
  std::vector<RecordSpan> spans_;
  bool dense_ = true;
  std::vector<std::uint32_t> slots_;           // id -> position in spans_ + 1; 0 when absent
  HashMap<StepId, std::uint64_t> sparse_;       // id -> position in spans_

  struct Lazy;
  std::unique_ptr<Lazy> lazy_;
};

// Scans the DATA section. Never fails: a damaged section is reported in `truncation`.
EntityTable build_entity_table(std::string_view bytes);
// The table borrows the bytes: a temporary string would leave it dangling.
EntityTable build_entity_table(std::string&& bytes) = delete;

// Record #id's keyword and argument text, or absent.
std::optional<RecordText> get_record(const EntityTable& table, StepId id);
std::optional<RawRecord> get_raw_record(const EntityTable& table, StepId id);

// Record id to its 22-byte GlobalId.
using GuidIndex = HashMap<StepId, std::string>;

// Every record whose keyword starts with upper-case "IFC" and whose first argument decodes to a
// string of exactly 22 bytes.
GuidIndex build_guid_index(const EntityTable& table);

}  // namespace brenlow
