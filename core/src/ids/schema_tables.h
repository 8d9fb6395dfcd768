#pragma once
// What IDS checking knows of the IFC schemas: per IfcVersion, constant sorted tables of the
// entities, type objects, IfcRoot descendants, supertypes, explicit attributes (position, kind,
// derived flag), PredefinedType / ObjectType / ElementType positions, PredefinedType items,
// value types with their unit types, and the attributes of the predefined property sets.
//
// The tables are generated from the EXPRESS schemas by tools/gen_ids_tables.py into
// ids/generated/. They are static data: nothing is built at start-up or on first use, every
// lookup is a binary search that allocates nothing, and they may be read from any thread.
//
// Names are IFC names in upper case (IFCWALL, IFCLENGTHMEASURE), except attribute names, which
// keep their schema spelling (GlobalId, PredefinedType). Lookups by name ignore ASCII letter
// case and return the table's own spelling.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ids/ir.h"

namespace brenlow::ids {

// The kind of an explicit attribute's EXPRESS type, after following defined types to their
// underlying type.
enum class AttributeKind : uint8_t {
  String = 0,       // STRING-based
  Enumeration = 1,
  Integer = 2,
  Real = 3,         // REAL or NUMBER
  Boolean = 4,
  Logical = 5,
  Entity = 6,       // a reference to an entity instance
  Aggregate = 7,    // LIST, SET, ARRAY, BAG (also through a defined type)
  Select = 8,
  Binary = 9,
};

// One explicit attribute of an entity, in the order of the entity's STEP record (inherited
// attributes first).
struct SchemaAttribute {
  std::string_view name;  // schema spelling
  uint16_t position;      // 0-based argument index in the record
  AttributeKind kind;
  bool derived;           // redeclared as derived by this entity or a supertype: written "*"
};

// A value type a property may carry, with the unit type that measures it.
struct MeasureUnit {
  std::string_view name;                    // e.g. IFCAREAMEASURE
  std::optional<std::string_view> unit_type;  // e.g. AREAUNIT; nothing for unitless types
};

// An attribute of a predefined property set entity and its declared type's name.
struct PsetAttribute {
  std::string_view name;       // e.g. LiningDepth
  std::string_view data_type;  // e.g. IFCPOSITIVELENGTHMEASURE
};

namespace detail {
// Row layouts of the generated tables. Entity-keyed rows refer to entities by their index in
// the sorted entity list and are sorted by that index.
struct IndexPair {
  uint16_t entity;
  uint16_t value;  // an entity index (supertypes) or an attribute position
};
struct AttributeRow {
  uint16_t name;  // index into the attribute name pool
  uint8_t kind;
  uint8_t derived;
};
struct EnumRow {
  uint16_t entity;
  uint16_t first;  // first row in the item pool (enumeration items or property set pairs)
  uint16_t count;
};

struct SchemaData {
  std::span<const std::string_view> entities;  // sorted by bytes
  std::span<const uint16_t> type_objects;      // entity indexes, ascending
  std::span<const uint16_t> rooted_entities;   // entity indexes, ascending
  std::span<const IndexPair> supertypes;
  std::span<const std::string_view> attribute_names;
  std::span<const AttributeRow> attributes;
  std::span<const uint16_t> attribute_start;   // entities.size() + 1 offsets into attributes
  std::span<const IndexPair> predefined_type_positions;
  std::span<const IndexPair> object_type_positions;
  std::span<const IndexPair> element_type_positions;
  std::span<const std::string_view> enum_items;
  std::span<const EnumRow> predefined_type_values;
  std::span<const MeasureUnit> measure_units;  // sorted by bytes
  std::span<const PsetAttribute> pset_pairs;
  std::span<const EnumRow> predefined_property_sets;
};
}  // namespace detail

// Orders `query` against a table key as the lookups do: query bytes a-z count as A-Z, other
// bytes compare unsigned; a proper prefix orders first. Negative, zero or positive.
int compare_folded(std::string_view query, std::string_view key);

// One sorted name list of a schema: its entities, its type objects or its IfcRoot descendants.
class NameList {
 public:
  constexpr NameList(std::span<const std::string_view> names, std::span<const uint16_t> subset,
                     bool is_subset)
      : names_(names), subset_(subset), is_subset_(is_subset) {}

  size_t size() const { return is_subset_ ? subset_.size() : names_.size(); }
  std::string_view operator[](size_t i) const { return is_subset_ ? names_[subset_[i]] : names_[i]; }
  // The list's own entry equal to `name` ignoring ASCII case, or nothing.
  std::optional<std::string_view> find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name).has_value(); }

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    iterator() = default;
    iterator(const NameList* l, size_t i) : list_(l), i_(i) {}
    std::string_view operator*() const { return (*list_)[i_]; }
    iterator& operator++() { ++i_; return *this; }
    iterator operator++(int) { iterator t = *this; ++i_; return t; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }
   private:
    const NameList* list_ = nullptr;
    size_t i_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

 private:
  std::span<const std::string_view> names_;
  std::span<const uint16_t> subset_;
  bool is_subset_;
};

// The explicit attributes of one entity, in record order (empty for an unknown entity).
class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(std::span<const detail::AttributeRow> rows, std::span<const std::string_view> names)
      : rows_(rows), names_(names) {}

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  SchemaAttribute operator[](size_t i) const {
    const detail::AttributeRow& r = rows_[i];
    return {names_[r.name], uint16_t(i), AttributeKind(r.kind), r.derived != 0};
  }

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = SchemaAttribute;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = SchemaAttribute;
    iterator() = default;
    iterator(const AttributeList* l, size_t i) : list_(l), i_(i) {}
    SchemaAttribute operator*() const { return (*list_)[i_]; }
    iterator& operator++() { ++i_; return *this; }
    iterator operator++(int) { iterator t = *this; ++i_; return t; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }
   private:
    const AttributeList* list_ = nullptr;
    size_t i_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

 private:
  std::span<const detail::AttributeRow> rows_;
  std::span<const std::string_view> names_;
};

// The tables of one IFC schema version.
class SchemaTables {
 public:
  constexpr SchemaTables(IfcVersion version, detail::SchemaData data) : version_(version), d_(data) {}

  IfcVersion version() const { return version_; }

  // List 0: every entity, abstract ones included. List 1: IFCTYPEOBJECT and its descendants.
  // List 2: IFCROOT and its descendants.
  NameList entities() const { return {d_.entities, {}, false}; }
  NameList type_objects() const { return {d_.entities, d_.type_objects, true}; }
  NameList rooted_entities() const { return {d_.entities, d_.rooted_entities, true}; }

  // The direct supertype of an entity; nothing for a root entity or an unknown name.
  std::optional<std::string_view> supertype(std::string_view entity) const;
  // The explicit attributes of an entity (empty when the entity is unknown).
  AttributeList attributes(std::string_view entity) const;
  // Positions of the explicit attributes PredefinedType, ObjectType and ElementType of an
  // entity that has one.
  std::optional<uint16_t> predefined_type_position(std::string_view entity) const;
  std::optional<uint16_t> object_type_position(std::string_view entity) const;
  std::optional<uint16_t> element_type_position(std::string_view entity) const;
  // The items of an entity's PredefinedType enumeration, in declaration order; nothing when the
  // entity has no PredefinedType attribute.
  std::optional<std::span<const std::string_view>> predefined_type_values(std::string_view entity) const;
  // A value type that a property may carry, with its unit type; nothing when the schema does not
  // list the name.
  std::optional<MeasureUnit> measure_unit(std::string_view type_name) const;
  // Every measure row, sorted by name.
  std::span<const MeasureUnit> measure_units() const { return d_.measure_units; }
  // The attributes of a predefined property set entity (IFCPREDEFINEDPROPERTYSET and its
  // descendants; none in IFC2X3), aggregates left out; nothing for any other entity.
  std::optional<std::span<const PsetAttribute>> predefined_property_set(std::string_view entity) const;

  // Index of an entity in entities(), or nothing.
  std::optional<size_t> entity_index(std::string_view entity) const;

 private:
  std::optional<uint16_t> keyed_value(std::span<const detail::IndexPair> rows,
                                      std::string_view entity) const;
  IfcVersion version_;
  detail::SchemaData d_;
};

// The tables of one schema version.
const SchemaTables& schema_tables(IfcVersion version);

// The list's own entry equal to `name` ignoring ASCII case (IfcWall and ifcwall give IFCWALL),
// or nothing.
std::optional<std::string_view> schema_canonical_name(const NameList& list, std::string_view name);

// The explicit attributes of an entity, empty when the schema has no such entity.
AttributeList schema_lookup_list(const SchemaTables& tables, std::string_view entity);

// Whether `entity` is `ancestor` or inherits from it. An entity the schema does not have is a
// subtype of nothing, not even of itself.
bool schema_is_subtype(const SchemaTables& tables, std::string_view entity, std::string_view ancestor);

// Every attribute named exactly `name` (case-sensitive), entity by entity in the given order and
// within an entity in record order. Derived attributes are included; the caller decides.
template <class EntityNames>
std::vector<SchemaAttribute> attribute_names_matching(const SchemaTables& tables,
                                                      const EntityNames& entities,
                                                      std::string_view name) {
  std::vector<SchemaAttribute> out;
  for (const auto& entity : entities)
    for (SchemaAttribute a : tables.attributes(std::string_view(entity)))
      if (a.name == name) out.push_back(a);
  return out;
}

}  // namespace brenlow::ids
