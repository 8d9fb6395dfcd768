#pragma once
// What an IFC entity keyword means to brenlow: which keywords are products, how the index scan
// classifies a record, how a keyword is spelled for display, where a product keeps its Tag, and
// where a relationship record names its two sides.
//
// Keywords are the upper-case names a STEP file writes (IFCWALL). Every lookup compares the
// keyword's bytes exactly: no case folding, no trimming. The keyed tables are built once, on
// first use, and then read without locking from any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenlow {

// The entities the index scan treats as products, sorted by byte value. Spatial structure
// (project, site, building, storey, space) is not among them.
inline constexpr std::array<std::string_view, 206> PRODUCT_TYPES = {
#include "generated/product_types.inc"
};

// True when the keyword is a product the mesh jobs gather: one of PRODUCT_TYPES, or IFCSPACE.
bool is_product_type(std::string_view keyword);

// True when the keyword names IfcRoot or one of its subtypes (the entities that have a GlobalId)
// in the schemas, ignoring ASCII case. An entity is rooted in every schema that declares it or in
// none (the table's generator checks it), so this is the answer of the model's own schema; an
// entity that the model's schema does not declare (an IFC4X3 entity under an IFC4 header, which
// index_ifc still lists as a product) is taken as the schemas that declare it say.
bool is_rooted_entity(std::string_view keyword);

// Record classes of the one-pass index scan.
enum class IndexKind : std::uint8_t {
  Product = 0,
  Storey = 1,
  Site = 2,
  Building = 3,
  Project = 4,
  Space = 5,
  Application = 6,
  SpatialContainment = 7,
  Unit = 8,
  Aggregation = 9,
  Voids = 10,
  DefinesByType = 11,
  Nests = 12,
  GroupAssignment = 13,
  Fills = 14,
  Representation = 15,
};

// The record class of a keyword, or nullopt for a keyword the scan has no use for.
std::optional<IndexKind> index_kind(std::string_view keyword);

// 0-based attribute position of a product's Tag, or nullopt when the product has no Tag.
std::optional<std::uint64_t> tag_index(std::string_view keyword);

// The schema whose attribute layout a model's records follow.
enum class SchemaVersion : std::uint8_t { Ifc2x3 = 0, Ifc4 = 1, Ifc4x3 = 2 };

// The layout a FILE_SCHEMA name stands for, ignoring ASCII case: IFC2X3, any IFC4X3 edition, and
// IFC4 for every other name (an empty or unknown one included).
SchemaVersion schema_version_of(std::string_view file_schema);

// 0-based position of the PredefinedType attribute of an entity keyword in a schema, or nullopt
// when that schema's entity has no such attribute (or the schema has no such entity).
std::optional<std::uint64_t> predefined_type_index(SchemaVersion schema, std::string_view keyword);

// The schema's spelling of an entity keyword (IFCWALL -> IfcWall), or nullopt when no schema
// declares the entity. No fallback.
std::optional<std::string_view> canonical_name(std::string_view keyword);

// The display spelling of a keyword: the schema's spelling when known; otherwise, for a keyword
// starting with "IFC", "Ifc" + the next byte raised + the rest lowered (bytes read as Latin-1,
// so the result is always valid UTF-8); otherwise the keyword itself when it is valid UTF-8 and
// an empty text when it is not.
std::string canonical_spelling(std::string_view keyword);

// Where a relationship record keeps its two sides: the participants, and the one record (a
// group, a context, an opening, a type) they hang on. Positions are 0-based attribute indexes;
// `*_is_set` tells a list of references from a single one.
struct RelDescriptor {
  std::string_view name;
  std::uint64_t participants_index;
  bool participants_is_set;
  std::uint64_t anchor_index;
  bool anchor_is_set;
};

// The two presentation-layer rows anchor on position 0, the layer's Name: a text, so their
// anchor side yields no reference.
inline constexpr std::array<RelDescriptor, 17> REL_DESCRIPTORS = {{
    {"IFCRELAGGREGATES", 5, true, 4, false},
    {"IFCRELCONTAINEDINSPATIALSTRUCTURE", 4, true, 5, false},
    {"IFCRELDEFINESBYPROPERTIES", 4, true, 5, false},
    {"IFCRELDEFINESBYTYPE", 4, true, 5, false},
    {"IFCRELASSOCIATESMATERIAL", 4, true, 5, false},
    {"IFCRELASSOCIATESCLASSIFICATION", 4, true, 5, false},
    {"IFCRELNESTS", 5, true, 4, false},
    {"IFCRELASSIGNSTOGROUP", 4, true, 6, false},
    {"IFCRELASSIGNSTOGROUPBYFACTOR", 4, true, 6, false},
    {"IFCRELDECLARES", 5, true, 4, false},
    {"IFCRELVOIDSELEMENT", 4, false, 5, false},
    {"IFCRELFILLSELEMENT", 5, false, 4, false},
    {"IFCRELCOVERSBLDGELEMENTS", 4, false, 5, true},
    {"IFCRELSERVICESBUILDINGS", 4, false, 5, true},
    {"IFCSTYLEDITEM", 0, false, 1, true},
    {"IFCPRESENTATIONLAYERASSIGNMENT", 2, true, 0, false},
    {"IFCPRESENTATIONLAYERWITHSTYLE", 2, true, 0, false},
}};

// The row of REL_DESCRIPTORS named exactly `keyword`, or nullptr. Allocates nothing.
const RelDescriptor* rel_descriptor(std::string_view keyword);

}  // namespace brenlow
