#pragma once
// The model index scan: one forward pass over a whole STEP model producing the ModelIndex, the
// summary behind index_ifc and the mesh jobs (schema, project, authoring application, unit
// scale, product rows, storeys, relationship pairs, type objects, counts, warnings, and the
// reason the scan stopped early, if it did). Every text in the index is an owned copy, so the
// index outlives the model's bytes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity_table.h"
#include "extractors/columns.h"
#include "lexer.h"
#include "schema_names.h"
#include "source.h"
#include "units.h"
#include "util/hashing.h"
#include "util/result.h"

namespace brenlow {

// One row per product (and per space), in DATA order.
// The texts are kept in one block per column: a model's products run to the hundreds of
// thousands, and a string each would take several times the bytes of its text.
struct ProductColumns {
  std::vector<StepId> step_id;
  TextColumn guid;                               // attribute 0
  TextColumn entity;                             // the keyword in schema spelling
  OptTextColumn name;                            // attribute 2
  OptTextColumn predefined_type;                 // by the schema's rules
  OptTextColumn object_type;                     // attribute 4
  OptTextColumn tag;                             // at the keyword's Tag position
  std::vector<std::optional<StepId>> representation;  // attribute 6 (not exported)
  std::vector<bool> has_body;
  OptTextColumn body_rep_type;
  std::size_t size() const { return step_id.size(); }
};

struct StoreyColumns {
  std::vector<StepId> step_id;
  std::vector<std::string> guid;
  std::vector<std::optional<std::string>> name;
  std::vector<std::optional<double>> elevation;  // as written, in native units
  // The building the storey is aggregated into (the first storey_building pair naming it).
  std::vector<std::optional<StepId>> building_step_id;
  std::size_t size() const { return step_id.size(); }
};

struct ContainedInColumns {
  std::vector<StepId> child, structure;
  std::size_t size() const { return child.size(); }
};
struct AggregatesColumns {
  std::vector<StepId> child, parent;
  std::size_t size() const { return child.size(); }
};
struct StoreyBuildingColumns {
  std::vector<StepId> storey, building;
  std::size_t size() const { return storey.size(); }
};
struct VoidsColumns {
  std::vector<StepId> opening, host;
  std::size_t size() const { return opening.size(); }
};
struct FillsColumns {
  std::vector<StepId> opening, element;
  std::size_t size() const { return opening.size(); }
};
struct NestsColumns {
  std::vector<StepId> parent, child;
  std::vector<std::uint32_t> position;  // 0-based place of the child in the relationship's list
  std::vector<std::string> parent_guid, child_guid;
  std::size_t size() const { return parent.size(); }
};
struct GroupsColumns {
  std::vector<StepId> group, member;
  std::vector<std::string> group_guid, group_entity, member_guid;
  std::size_t size() const { return group.size(); }
};
struct DefinesByTypeColumns {
  std::vector<StepId> product, type;
  std::size_t size() const { return product.size(); }
};
struct TypeObjectColumns {
  std::vector<StepId> step_id;
  std::vector<std::string> entity, guid;
  std::vector<std::optional<std::string>> name;
  std::size_t size() const { return step_id.size(); }
};

struct ModelIndex {
  std::string schema;  // empty when the HEADER names none
  std::optional<std::string> project_name;
  std::optional<std::string> authoring_app;
  std::optional<double> unit_scale;  // metres per native length unit
  // Why the geometry calls refuse the model: its length unit is refused, for a scale that is not
  // sound or a factor that does not resolve, or ignored, or else its plane-angle unit is refused
  // (resolve_geometry_units); the warnings say so too.
  std::optional<RefusedUnit> unit_refused;
  std::vector<std::string> warnings;
  std::optional<std::string> parse_error;  // set when the DATA section was not read to its end
  HashMap<std::string, std::uint32_t> type_counts;            // product rows per entity spelling
  HashMap<std::string, std::uint32_t> skipped_product_types;  // product-shaped, not indexed
  ProductColumns products;
  StoreyColumns storeys;
  ContainedInColumns contained_in;
  AggregatesColumns aggregates;
  StoreyBuildingColumns storey_building;
  VoidsColumns voids;
  FillsColumns fills;
  NestsColumns nests;
  GroupsColumns groups;
  DefinesByTypeColumns defines_by_type;
  TypeObjectColumns type_objects;
  HashMap<StepId, std::string> sites, buildings, projects, spaces;  // id -> GlobalId
};

// Scans the whole model once. Never fails: a DATA section that cannot be read to its end is
// reported in parse_error together with everything indexed before the stop.
ModelIndex build_index(std::string_view bytes);
// The same index, with a large DATA section cut into pieces that are indexed side by side through
// `parallel_for` and joined in file order (the rows, the map entries and every "last record
// wins" value are those of one walk), and the post passes run side by side where they can. Pieces that do not join where one stops exactly where the next begins are indexed again
// in one walk.
ModelIndex build_index(std::string_view bytes, const ParallelFor& parallel_for);
// The same index, with the DATA section of `bytes` as locate_data_section (lexer.h) located it,
// for a reading that has located it already.
ModelIndex build_index(std::string_view bytes, const DataSection& section, const ParallelFor& parallel_for);

// The entity table (build_entity_table with `filter`) and the index (build_index) of one reading,
// each the one those would make, from one walk of the records: each record is lexed once and
// handed to both. Where the table cannot be made from the pieces of the walk (a complex
// instance, ids too sparse, an id repeated with records both kept and left out by the filter), it
// reads the whole section again beside the rest of the index, as build_entity_table would.
struct TableAndIndex {
  EntityTable table;
  ModelIndex index;
};
TableAndIndex build_table_and_index(std::string_view bytes, const DataSection& section,
                                    const ParallelFor& parallel_for, const KeywordFilter& filter);
// The table borrows the bytes: a temporary string would leave it dangling.
TableAndIndex build_table_and_index(std::string&& bytes, const DataSection& section, const ParallelFor& parallel_for,
                                    const KeywordFilter& filter) = delete;

// Appends at most one products row for the record (and counts it in type_counts). The schema
// decides where the record keeps its PredefinedType.
void push_product_row(ModelIndex& index, StepId id, std::string_view keyword, const ArgList& args,
                      SchemaVersion schema);

// Frees an index, its columns of texts side by side through `parallel_for`: an index of a large
// model holds a few hundred thousand of them.
void release_index(ModelIndex&& index, const ParallelFor& parallel_for);

// ---- index_ifc --------------------------------------------------------------------------------

struct IndexIfcError {
  enum class Kind : std::uint8_t {
    Open,       // raised as OSError: "open {path}: {error}"
    Truncated,  // raised as BrenlowError: refusing_ifc_message (lexer.h), the path and the reason
  };
  Kind kind = Kind::Open;
  std::string message;
  int os_code = 0;  // Open: the system's error number, 0 when the refusal is ours
};

// Everything the index_ifc result needs, apart from the dict-building time (marshal_ms).
// Result keys, in order: "schema", "project_name", "authoring_app", "unit_scale", "warnings",
// "parse_error" (always None), "size_bytes", "open_ms", "index_ms", "type_counts",
// "skipped_product_types", "products", "storeys", "contained_in", "aggregates",
// "storey_building", "voids", "fills", "nests", "groups", "defines_by_type", "type_objects",
// "sites", "buildings", "projects", "spaces", "marshal_ms".
struct IndexIfcResult {
  ModelIndex index;
  std::uint64_t size_bytes = 0;  // the model's bytes (the inflated member of an ifczip)
  double open_ms = 0.0;
  double index_ms = 0.0;
  // The model's bytes, read no more: kept for the caller to let go where that costs no time
  // (unmapping a large model takes milliseconds), and let go with the result otherwise.
  SourceBytes source;
};

// Runs `work` with the interpreter lock released (the binding supplies it); the default runs it
// in place.
using RunUnlocked = std::function<void(const std::function<void()>& work)>;

// Opens the model, scans it through `run_unlocked` (side by side through `parallel_for` when one
// is given), and refuses a truncated model, whose bytes are then released before returning.
Result<IndexIfcResult, IndexIfcError> index_ifc(std::string_view path, const RunUnlocked& run_unlocked = {},
                                                const ParallelFor& parallel_for = {});

// The site, building, project and space maps as parallel lists (ids in the map's iteration
// order, each with its GlobalId).
struct IdGuidLists {
  std::vector<StepId> step_id;
  std::vector<std::string> guid;
};
IdGuidLists collect_id_guids(const HashMap<StepId, std::string>& map);

}  // namespace brenlow
