#pragma once
// The evaluation context of one validate_ids call: the EntityTable, the model's schema tables,
// the element/type-object maps, and the data layers ("property", "classification",
// "material", "relation") that the checks read. Each layer is built at most once per call, and
// only when some plan needs it; afterwards the context is read-only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity_table.h"
#include "extractors/classifications.h"
#include "extractors/materials.h"
#include "extractors/property_graph.h"
#include "ids/ir.h"
#include "ids/plan.h"
#include "ids/schema_tables.h"
#include "units.h"
#include "util/hashing.h"

#include <absl/strings/string_view.h>

namespace brenlow::ids {

struct PropertyLayer {
  PropertyGraph graph;  // properties, quantities and material properties
  UnitTable units;
  // Owner (element, type object, material, profile) to its property set and quantity set ids,
  // each once, in first-seen order.
  HashMap<StepId, std::vector<StepId>> definitions;
};

struct ClassificationLayer {
  ClassificationGraph graph;
  // Object to its classifications or references (IfcRelAssociatesClassification), repeats kept.
  HashMap<StepId, std::vector<StepId>> object_classifications;
  // Resource to its references (IfcExternalReferenceRelationship), repeats kept.
  HashMap<StepId, std::vector<StepId>> resource_classifications;
};

struct MaterialLayer {
  MaterialGraph graph;
  // Object to its material definition (IfcRelAssociatesMaterial); the first association wins.
  HashMap<StepId, StepId> material_of;
};

// Child to parent for one kind of relationship. The children are spread over shards by a mix of
// their ids, each child in one shard only, so that the shards can be filled side by side.
struct ParentMap {
  static constexpr size_t kShards = 16;
  static size_t shard_of(StepId child) {
    return size_t((uint64_t(child) * 0x9E3779B97F4A7C15ull) >> 60);
  }
  std::optional<StepId> find(StepId child) const {
    const HashMap<StepId, StepId>& shard = shards[shard_of(child)];
    auto it = shard.find(child);
    if (it == shard.end()) return std::nullopt;
    return it->second;
  }
  // Keeps the first parent given for a child.
  void try_emplace(StepId child, StepId parent) { shards[shard_of(child)].try_emplace(child, parent); }
  std::array<HashMap<StepId, StepId>, kShards> shards;
};

// Child to parent, one map per relationship kind; the first relationship in file order wins.
struct RelationLayer {
  ParentMap aggregated_by;
  ParentMap nested_by;
  ParentMap contained_by;
  ParentMap grouped_by;
  ParentMap fills_opening;
  ParentMap voids_element;
};

// Element to type object, and type object to the elements it types (IfcRelDefinesByType).
struct TypeMaps {
  HashMap<StepId, StepId> element_type;  // first relationship wins
  HashMap<StepId, std::vector<StepId>> type_elements;  // repeats kept
};

// Positions in an EntityTable's id list. Made without first being zeroed: every position is
// written right after.
using PositionList = std::vector<uint32_t, UninitAllocator<uint32_t>>;

struct EvalContext {
  EvalContext(const EntityTable& t, IfcVersion v)
      : table(t), schema(schema_tables(v)), ifc_version(v) {}
  EvalContext(const EvalContext&) = delete;
  EvalContext& operator=(const EvalContext&) = delete;

  std::optional<PropertyLayer> property;
  std::optional<ClassificationLayer> classification;
  std::optional<MaterialLayer> material;
  std::optional<RelationLayer> relation;
  const EntityTable& table;
  const SchemaTables& schema;
  HashMap<StepId, StepId> element_type;
  HashMap<StepId, std::vector<StepId>> type_elements;
  IfcVersion ifc_version;

  // The schema's own upper-case name of a record keyword as written (nothing when the schema
  // has no such entity). Remembered per keyword spelling: a model repeats few spellings.
  std::optional<std::string_view> schema_entity(std::string_view keyword) const;
  // The first assigned project unit of a unit type that converts values (resolve_usable_unit),
  // as (scale, offset); remembered per unit type. Needs the property layer. The length unit is
  // the one the geometry reads (table_length_factor), refused as it refuses it; so is the
  // plane-angle unit where the geometry reads or refuses one (table_plane_angle_factor).
  std::optional<ResolvedUnit> project_unit(std::string_view unit_type) const;
  // Why the model's unit of that type is refused, when project_unit finds none because of it:
  // the first assigned unit of the type that does not resolve or whose scale is unsound.
  std::optional<std::string> project_unit_refusal(std::string_view unit_type) const;
  // What the checks ask of a class again and again, looked up once per class name.
  struct ClassInfo {
    AttributeList attributes;  // explicit attributes in record order
    bool type_object = false;  // IFCTYPEOBJECT or a subtype
    bool rooted = false;       // IFCROOT or a subtype (has a GlobalId)
  };
  const ClassInfo& class_info(std::string_view entity) const;
  bool is_type_object(std::string_view entity) const { return class_info(entity).type_object; }
  bool is_rooted(std::string_view entity) const { return class_info(entity).rooted; }

  // For every entity of the schema (by its position in the entity list), the positions in
  // table.ids of the records of that class, in file order. Records whose keyword is no entity
  // of the schema are in no list. Built on first use, or by share().
  const std::vector<PositionList>& records_by_class() const;

  // Makes the context safe to read from several threads at once: everything the lookups above
  // remember is worked out now (the class lists, every keyword spelling of the table, every
  // class of the schema, every unit type of the measures), and from then on nothing is stored:
  // a lookup the caches cannot answer is worked out afresh each time. With a parallel loop the
  // class lists are gathered in pieces side by side.
  void share(const ParallelFor* parallel_for = nullptr);
  bool shared() const { return shared_; }
  // What share() does that reads only the table and the schema (the class lists, the keyword
  // spellings and the classes), so that it can run beside the building of the layers; share()
  // then does only what is left.
  void prepare_lookups(const ParallelFor* parallel_for = nullptr);

  // Gives back everything the layers and lookups hold, side by side with a parallel loop (a
  // large model's layers are millions of small allocations). The context is empty afterwards.
  void release(const ParallelFor* parallel_for = nullptr);

 private:
  bool shared_ = false;
  bool lookups_prepared_ = false;
  mutable std::optional<std::vector<PositionList>> by_class_;
  mutable HashMap<absl::string_view, ClassInfo> class_info_;
  mutable HashMap<absl::string_view, std::optional<std::string_view>> entity_names_;
  struct ProjectUnit {
    std::optional<ResolvedUnit> unit;
    std::optional<std::string> refused;  // when there is no unit and one of the type is refused
  };
  ProjectUnit lookup_project_unit(std::string_view unit_type) const;
  mutable HashMap<std::string, ProjectUnit> project_units_;
};

// The data layers and maps; each cannot fail (unreadable records contribute nothing).
PropertyLayer build_property_layer(const EntityTable& table, const ParallelFor* parallel_for = nullptr);
ClassificationLayer build_classification_layer(const EntityTable& table);
// With a parallel loop the material records are read in stretches side by side.
MaterialLayer build_material_layer(const EntityTable& table, const ParallelFor* parallel_for = nullptr);
// With a parallel loop the records are read in pieces side by side and the maps' shards filled
// side by side, each in the order of one pass.
RelationLayer build_relation_layer(const EntityTable& table, IfcVersion version,
                                   const ParallelFor* parallel_for = nullptr);
TypeMaps build_type_maps(const EntityTable& table);

// Fills the context with what `needs` asks for; with a parallel loop the layers are built side
// by side, and the property graph in pieces.
void build_layers(EvalContext& ctx, const LayerNeeds& needs, const ParallelFor* parallel_for = nullptr);

// "internal: the {} data layer was not built for a plan that uses it"
std::string missing_layer_message(std::string_view layer);

}  // namespace brenlow::ids
