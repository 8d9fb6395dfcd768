#pragma once
// Element quantity rows: one row per quantity that an element carries through its own element
// quantity sets, through the sets of its type object, and, for a type object, through the sets
// the type lists itself. Physical complex quantities are flattened into dotted names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity_table.h"
#include "extractors/columns.h"
#include "extractors/property_graph.h"

namespace brenlow {

// The quantity column table; all columns have one entry per row.
struct QuantityRows {
  TextColumn guid;
  TextColumn qto_name;
  TextColumn quantity_name;
  OptTextColumn value;
  TextColumn quantity_type;
  std::vector<std::optional<StepId>> unit_step_id;
  std::vector<RowSource> source;

  std::size_t size() const { return guid.size(); }
};

namespace quantities {

// Builds its own graph with only quantities in scope, extracts the rows and releases the graph.
QuantityRows extract(const EntityTable& table, const GuidIndex& guids);
// The same, the graph built through `parallel_for` (PropertyGraph::build).
QuantityRows extract(const EntityTable& table, const GuidIndex& guids, const ParallelFor& parallel_for);

// The rows of a graph built with quantities in scope. A graph without quantities in scope is an
// internal fault.
QuantityRows build_from_graph(const PropertyGraph& graph, const GuidIndex& guids);
// The same rows, large models walked in parts side by side through `parallel_for`.
QuantityRows build_from_graph(const PropertyGraph& graph, const GuidIndex& guids,
                              const ParallelFor& parallel_for);

}  // namespace quantities

// The path names and the name joined with ".", empty names before the first non-empty part
// left out.
std::string join_quantity_path(const std::vector<std::string_view>& path, std::string_view name);

}  // namespace brenlow
