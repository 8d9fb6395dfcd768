#pragma once
// Material extraction: the per-file index of material definitions, associations and type
// relations (MaterialGraph), and the material rows of every element or type object with a
// GlobalId: one row per material reached from each of its associations, directly or through a
// list, a set or a set usage. Elements without an association of their own take their type's.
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

struct MaterialDef {
  std::optional<std::string> name;
  std::optional<std::string> category;
};

// A layer, constituent or profile.
struct MaterialPart {
  std::optional<StepId> material;
  // A layer's LayerThickness (native length unit) or a constituent's Fraction.
  std::optional<double> measure;
  std::optional<std::string> name;
  std::optional<std::string> category;
};

struct MaterialGraph {
  std::vector<std::pair<StepId, StepId>> associations;  // (object, material select)
  HashMap<StepId, MaterialDef> material_defs;
  HashMap<StepId, std::vector<StepId>> layer_sets;
  HashMap<StepId, StepId> set_usages;  // usage to the set it uses
  HashMap<StepId, MaterialPart> layers;
  HashMap<StepId, std::vector<StepId>> material_lists;
  HashMap<StepId, std::vector<StepId>> constituent_sets;
  HashMap<StepId, MaterialPart> constituents;
  HashMap<StepId, std::vector<StepId>> profile_sets;
  HashMap<StepId, MaterialPart> profiles;
  HashMap<StepId, std::optional<std::string>> set_names;
  HashMap<StepId, StepId> element_type;
  HashSet<StepId> type_ids;
};

enum class MaterialRole : std::uint8_t { Direct, List, Constituent, Profile, Layer, Unknown };

std::string_view material_role_text(MaterialRole role);

// The material column table; all columns have one entry per row.
struct MaterialRows {
  TextColumn guid;
  std::vector<MaterialRole> role;
  std::vector<std::int32_t> layer_index;
  OptTextColumn material_name;
  std::vector<std::optional<double>> layer_thickness_mm;
  OptTextColumn category;
  std::vector<std::optional<double>> fraction;
  std::vector<RowSource> source;

  std::size_t size() const { return guid.size(); }
};

namespace materials {

// A large table is read side by side through parallel_for when it is given; the graph is the same.
MaterialGraph build_graph(const EntityTable& table, const ParallelFor& parallel_for = ParallelFor());
// Whether build_graph reads the records of this keyword.
bool reads_keyword(std::string_view keyword);

// unit_scale: metres per native length unit (1.0 when the model declares none). On a large model
// the associations are read side by side through parallel_for when it is given; the rows are the
// same either way.
MaterialRows extract(const EntityTable& table, const GuidIndex& guids, double unit_scale,
                     const ParallelFor& parallel_for = ParallelFor());

}  // namespace materials

// Appends the rows that one material select gives one row owner.
void material_rows_for(const MaterialGraph& graph, MaterialRows& rows, std::string_view guid,
                       StepId select, RowSource source, double unit_scale);

void push_material_row(MaterialRows& rows, std::string_view guid, MaterialRole role,
                       std::int32_t layer_index, std::optional<std::string_view> material_name,
                       std::optional<double> layer_thickness_mm,
                       std::optional<std::string_view> category, std::optional<double> fraction,
                       RowSource source);

}  // namespace brenlow
