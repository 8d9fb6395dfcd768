#pragma once
// Classification extraction: the per-file index of classification systems, references and
// their associations (ClassificationGraph), and one row per classification that applies to an
// object with a GlobalId, either its own or, when it has none, its type's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entity_table.h"
#include "extractors/columns.h"
#include "util/hashing.h"

namespace brenlow {

// IFCCLASSIFICATION. Each text is present only when its argument is a non-empty string.
struct ClassificationSystem {
  std::optional<std::string> source;   // argument 0
  std::optional<std::string> edition;  // argument 1
  std::optional<std::string> name;     // argument 3
};

// IFCCLASSIFICATIONREFERENCE.
struct ClassificationReference {
  std::optional<StepId> referenced_source;  // argument 3 when a reference
  std::optional<std::string> location;      // argument 0
  std::optional<std::string> identification;  // argument 1
  std::optional<std::string> name;          // argument 2
};

struct ClassificationGraph {
  std::vector<std::pair<StepId, StepId>> associations;         // (object, classification)
  std::vector<std::pair<StepId, StepId>> external_references;  // (object, reference)
  HashMap<StepId, ClassificationSystem> systems;
  HashMap<StepId, ClassificationReference> references;
  HashMap<StepId, StepId> element_types;  // the later IFCRELDEFINESBYTYPE wins
  HashSet<StepId> type_objects;
};

// The classification column table; all columns have one entry per row.
struct ClassificationRows {
  TextColumn guid;
  OptTextColumn system_name;
  OptTextColumn edition;
  OptTextColumn identification;
  OptTextColumn name;
  OptTextColumn location;
  OptTextColumn source;
  std::vector<RowSource> assignment_source;

  std::size_t size() const { return guid.size(); }
};

// How many ReferencedSource links a reference chain may follow to find its system.
inline constexpr std::size_t kMaxReferenceChain = 32;

namespace classifications {

ClassificationGraph build_graph(const EntityTable& table);
// Whether build_graph reads the records of this keyword.
bool reads_keyword(std::string_view keyword);

ClassificationRows extract(const EntityTable& table, const GuidIndex& guids);

}  // namespace classifications

// Appends the row of classification `classification` for `guid`: a reference row (with the
// system its chain leads to, if any) or a system-only row. False when the id is neither.
bool push_classification_row(ClassificationRows& rows, std::string_view guid, StepId classification,
                             const HashMap<StepId, ClassificationReference>& references,
                             const HashMap<StepId, ClassificationSystem>& systems, RowSource source);

}  // namespace brenlow
