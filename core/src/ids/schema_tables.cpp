/*
 * Answers questions about entity and type names by binary search over constant tables, one set per
 * schema version. An entity name is first turned into its index in the sorted entity list; that
 * index then keys the other tables, directly for attribute offsets and through a second search for
 * the sparse row tables. The rows found point on into shared pools of names, items or pairs. The
 * searches rely on the sort order of the generated data and do not check it.
 */
#include "ids/schema_tables.h"

#include <algorithm>
#include <array>

#include "ids/generated/schema_ifc2x3.inc"
#include "ids/generated/schema_ifc4.inc"
#include "ids/generated/schema_ifc4x3_add2.inc"

namespace brenlow::ids {

// Only the query is folded, so a key with a lower-case letter can never compare equal: query "Ab"
// becomes "AB" and orders before key "Ab". Tables searched this way need upper-case keys sorted by
// unsigned bytes.
int compare_folded(std::string_view query, std::string_view key) {
  const size_t n = std::min(query.size(), key.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char q = static_cast<unsigned char>(query[i]);
    if (q >= 'a' && q <= 'z') q = static_cast<unsigned char>(q - 'a' + 'A');
    const unsigned char k = static_cast<unsigned char>(key[i]);
    if (q != k) return q < k ? -1 : 1;
  }
  if (query.size() == key.size()) return 0;
  // All shared bytes are equal here, so length decides: "IFCWALL" against "IFCWALLTYPE" gives -1.
  return query.size() < key.size() ? -1 : 1;
}

// Searches the half-open range [lo, hi). A subset works like the full list because its ascending
// entity indexes keep the names in sorted order. The result views the table's text, not the
// caller's, so it does not depend on the lifetime of `name`.
std::optional<std::string_view> NameList::find(std::string_view name) const {
  size_t lo = 0, hi = size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = compare_folded(name, (*this)[mid]);
    if (c == 0) return (*this)[mid];
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return std::nullopt;
}

std::optional<size_t> SchemaTables::entity_index(std::string_view entity) const {
  size_t lo = 0, hi = d_.entities.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = compare_folded(entity, d_.entities[mid]);
    if (c == 0) return mid;
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return std::nullopt;
}

namespace {

// Finds a row by entity index in a table that may skip entities. The lower bound can land on a
// later entity's row, so the key is checked again: with rows for 3 and 7, asking for 5 lands on 7
// and gives null.
template <class Row>
const Row* row_of(std::span<const Row> rows, size_t entity) {
  const auto it = std::lower_bound(rows.begin(), rows.end(), entity,
                                   [](const Row& r, size_t e) { return r.entity < e; });
  return it != rows.end() && it->entity == entity ? &*it : nullptr;
}

}  // namespace

// An unknown entity and a known one without a row both come back as nothing; callers cannot tell
// them apart.
std::optional<uint16_t> SchemaTables::keyed_value(std::span<const detail::IndexPair> rows,
                                                  std::string_view entity) const {
  const auto e = entity_index(entity);
  if (!e) return std::nullopt;
  const detail::IndexPair* r = row_of(rows, *e);
  if (!r) return std::nullopt;
  return r->value;
}

std::optional<std::string_view> SchemaTables::supertype(std::string_view entity) const {
  const auto s = keyed_value(d_.supertypes, entity);
  if (!s) return std::nullopt;
  // In this table the row's value is itself an entity index, not an attribute position.
  return d_.entities[*s];
}

AttributeList SchemaTables::attributes(std::string_view entity) const {
  const auto e = entity_index(entity);
  if (!e) return {};
  const size_t first = d_.attribute_start[*e];
  // The extra last offset gives the final entity an end too. With offsets 0, 4, 9, entity 1 gets
  // the 5 rows from 4 to 8; equal neighbours give an empty list.
  const size_t last = d_.attribute_start[*e + 1];
  return AttributeList(d_.attributes.subspan(first, last - first), d_.attribute_names);
}

std::optional<uint16_t> SchemaTables::predefined_type_position(std::string_view entity) const {
  return keyed_value(d_.predefined_type_positions, entity);
}
std::optional<uint16_t> SchemaTables::object_type_position(std::string_view entity) const {
  return keyed_value(d_.object_type_positions, entity);
}
std::optional<uint16_t> SchemaTables::element_type_position(std::string_view entity) const {
  return keyed_value(d_.element_type_positions, entity);
}

std::optional<std::span<const std::string_view>> SchemaTables::predefined_type_values(
    std::string_view entity) const {
  const auto e = entity_index(entity);
  if (!e) return std::nullopt;
  const detail::EnumRow* r = row_of(d_.predefined_type_values, *e);
  if (!r) return std::nullopt;
  return d_.enum_items.subspan(r->first, r->count);
}

// Two levels of absence: an empty result means the type is not listed, while a row with an empty
// unit_type means it is listed but has no unit.
std::optional<MeasureUnit> SchemaTables::measure_unit(std::string_view type_name) const {
  size_t lo = 0, hi = d_.measure_units.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = compare_folded(type_name, d_.measure_units[mid].name);
    if (c == 0) return d_.measure_units[mid];
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return std::nullopt;
}

std::optional<std::span<const PsetAttribute>> SchemaTables::predefined_property_set(
    std::string_view entity) const {
  const auto e = entity_index(entity);
  if (!e) return std::nullopt;
  const detail::EnumRow* r = row_of(d_.predefined_property_sets, *e);
  if (!r) return std::nullopt;
  // The same row layout as the enumeration items, but `first` counts into the pair pool here.
  return d_.pset_pairs.subspan(r->first, r->count);
}

namespace {

// The initialisers are positional and must follow the field order of SchemaData. Several fields
// share a type, such as the three position tables, so swapping two of them would still compile and
// give wrong answers.
#define BRENLOW_SCHEMA_DATA(ns)                                                              \
  detail::SchemaData {                                                                       \
    generated::ns::kEntities, generated::ns::kTypeObjects, generated::ns::kRootedEntities,   \
        generated::ns::kSupertypes, generated::ns::kAttributeNames,                          \
        generated::ns::kAttributes, generated::ns::kAttributeStart,                          \
        generated::ns::kPredefinedTypePositions, generated::ns::kObjectTypePositions,        \
        generated::ns::kElementTypePositions, generated::ns::kEnumItems,                     \
        generated::ns::kPredefinedTypeValues, generated::ns::kMeasureUnits,                  \
        generated::ns::kPsetPairs, generated::ns::kPredefinedPropertySets                    \
  }

// Element order must match the numeric values of IfcVersion, which schema_tables uses as the array
// index.
constexpr std::array<SchemaTables, 3> kSchemaTables = {
    SchemaTables(IfcVersion::Ifc2x3, BRENLOW_SCHEMA_DATA(ifc2x3)),
    SchemaTables(IfcVersion::Ifc4, BRENLOW_SCHEMA_DATA(ifc4)),
    SchemaTables(IfcVersion::Ifc4x3Add2, BRENLOW_SCHEMA_DATA(ifc4x3_add2)),
};

#undef BRENLOW_SCHEMA_DATA

}  // namespace

const SchemaTables& schema_tables(IfcVersion version) { return kSchemaTables[size_t(version)]; }

std::optional<std::string_view> schema_canonical_name(const NameList& list, std::string_view name) {
  return list.find(name);
}

AttributeList schema_lookup_list(const SchemaTables& tables, std::string_view entity) {
  return tables.attributes(entity);
}

bool schema_is_subtype(const SchemaTables& tables, std::string_view entity, std::string_view ancestor) {
  const NameList all = tables.entities();
  // An unknown entity leaves this empty, so the loop never runs and the answer is false.
  std::optional<std::string_view> current = all.find(entity);
  // Every step goes one level up; the entity count bounds the walk even for a malformed table.
  for (size_t steps = 0; current && steps <= all.size(); ++steps) {
    // The entity itself is tested before any step up, so a known entity counts as its own subtype.
    // The ancestor goes in as the query because only that side is folded.
    if (compare_folded(ancestor, *current) == 0) return true;
    current = tables.supertype(*current);
  }
  return false;
}

}  // namespace brenlow::ids
