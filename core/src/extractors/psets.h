#pragma once
// Property-set rows: one row per property value that an element carries through its own
// property sets, through the property sets of its type object, and, for a type object, through
// the sets the type lists itself. Complex properties are flattened into dotted names.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entity_table.h"
#include "extractors/columns.h"
#include "extractors/property_graph.h"

namespace brenlow {

// The property-set column table; all columns have one entry per row.
struct PsetRows {
  TextColumn guid;
  TextColumn pset_name;
  TextColumn prop_name;
  OptTextColumn value;
  OptTextColumn value_type;
  std::vector<RowSource> source;

  std::size_t size() const { return guid.size(); }
};

// A value as display text, and its type in schema spelling.
struct RenderedText {
  std::optional<std::string> value;
  std::optional<std::string> value_type;
};

namespace psets {

// Builds the rows from a graph built with properties in scope. A graph without properties in
// scope is an internal fault.
PsetRows build_from_graph(const PropertyGraph& graph, const GuidIndex& guids);
// The same rows, large models walked in parts side by side through `parallel_for`.
PsetRows build_from_graph(const PropertyGraph& graph, const GuidIndex& guids,
                          const ParallelFor& parallel_for);

}  // namespace psets

// A property value as display text: a typed value IFCLABEL('x') gives its inner value and the
// schema name of its type; anything else its value_text and no type.
RenderedText render_property_value(std::optional<std::string_view> text);

// A STEP value as display text: strings decoded, references as "#n", numbers as their shortest
// round-trip decimal (whole numbers without a fraction), enumerations without their dots, lists
// and raw tokens as written; none for "$", "*" and empty text.
std::optional<std::string> value_text(std::string_view text);

// The names of the enclosing complex properties, each followed by ".", then the name.
std::string join_property_path(const std::vector<std::string_view>& path, std::string_view name);

}  // namespace brenlow
