#pragma once
// The in-memory model of one IDS document (buildingSMART Information Delivery Specification,
// IDS 1.0). `parse_ids` builds it once; afterwards it is immutable and may be read from several
// threads at once.
//
// Every text is an owned UTF-8 copy of the decoded document, with character and entity
// references resolved and nothing trimmed unless stated. Lists keep document order.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brenlow::ids {

// ---------------------------------------------------------------------------------------------
// Byte enumerations. The numeric values are part of the model (they index tables elsewhere);
// the names are read and written exactly as listed, case-sensitive.

enum class Cardinality : uint8_t { Required = 0, Optional = 1, Prohibited = 2 };
inline constexpr std::array<std::string_view, 3> kCardinalityNames = {"required", "optional",
                                                                      "prohibited"};

// Also indexes the per-schema tables and names the model's schema in reports.
enum class IfcVersion : uint8_t { Ifc2x3 = 0, Ifc4 = 1, Ifc4x3Add2 = 2 };
inline constexpr std::array<std::string_view, 3> kIfcVersionNames = {"IFC2X3", "IFC4",
                                                                     "IFC4X3_ADD2"};

// The XML Schema base of a restriction (written "xs:" + name in messages).
enum class XsBase : uint8_t {
  String = 0,
  Boolean = 1,
  Integer = 2,
  Double = 3,
  Date = 4,
  DateTime = 5,
  Time = 6,
  Duration = 7,
};
inline constexpr std::array<std::string_view, 8> kXsBaseNames = {
    "string", "boolean", "integer", "double", "date", "dateTime", "time", "duration"};
// Codes outside the eight bases, produced only by the dataType lookup: a dataType without an
// XML Schema base (IFCBINARY), and a name that is no IDS dataType at all.
inline constexpr uint8_t kXsBaseNone = 255;
inline constexpr uint8_t kXsBaseUnknown = 254;

inline constexpr bool is_temporal(XsBase b) {
  return b == XsBase::Date || b == XsBase::DateTime || b == XsBase::Time ||
         b == XsBase::Duration;
}

// The fifth member joins two relationship entity names with one space, as IDS spells it.
enum class PartOfRelation : uint8_t {
  Aggregates = 0,
  AssignsToGroup = 1,
  ContainedInSpatialStructure = 2,
  Nests = 3,
  VoidsOrFillsElement = 4,
};
inline constexpr std::array<std::string_view, 5> kPartOfRelationNames = {
    "IFCRELAGGREGATES", "IFCRELASSIGNSTOGROUP", "IFCRELCONTAINEDINSPATIALSTRUCTURE",
    "IFCRELNESTS", "IFCRELVOIDSELEMENT IFCRELFILLSELEMENT"};

inline std::string_view name_of(Cardinality v) { return kCardinalityNames[uint8_t(v)]; }
inline std::string_view name_of(IfcVersion v) { return kIfcVersionNames[uint8_t(v)]; }
inline std::string_view name_of(XsBase v) { return kXsBaseNames[uint8_t(v)]; }
inline std::string_view name_of(PartOfRelation v) { return kPartOfRelationNames[uint8_t(v)]; }

// Text to value by exact comparison (case-sensitive, untrimmed); nothing when no name matches.
template <class E, std::size_t N>
std::optional<E> enum_from_name(const std::array<std::string_view, N>& names,
                                std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return E(i);
  return std::nullopt;
}
inline std::optional<Cardinality> cardinality_from_name(std::string_view t) {
  return enum_from_name<Cardinality>(kCardinalityNames, t);
}
inline std::optional<IfcVersion> ifc_version_from_name(std::string_view t) {
  return enum_from_name<IfcVersion>(kIfcVersionNames, t);
}
inline std::optional<XsBase> xs_base_from_name(std::string_view t) {
  return enum_from_name<XsBase>(kXsBaseNames, t);
}
inline std::optional<PartOfRelation> partof_relation_from_name(std::string_view t) {
  return enum_from_name<PartOfRelation>(kPartOfRelationNames, t);
}

// ---------------------------------------------------------------------------------------------
// Values

// One xs:restriction element. Every facet field is optional (absent = not given); a restriction
// produced by the reader has at least one of them. Bound texts are kept as written; the
// restriction compiler parses them.
struct Restriction {
  XsBase base = XsBase::String;                        // "string" when the attribute is absent
  std::optional<std::vector<std::string>> enumeration;  // never an empty list when present
  std::optional<std::vector<std::string>> pattern;      // never an empty list when present
  std::optional<std::string> min_inclusive;
  std::optional<std::string> min_exclusive;
  std::optional<std::string> max_inclusive;
  std::optional<std::string> max_exclusive;
  std::optional<uint32_t> length;
  std::optional<uint32_t> min_length;
  std::optional<uint32_t> max_length;

  bool has_bounds() const {
    return min_inclusive || min_exclusive || max_inclusive || max_exclusive;
  }
  bool has_lengths() const { return length || min_length || max_length; }
};

// The content of an IDS value element (`name`, `value`, `system`, `propertySet`, `baseName`,
// `predefinedType`): either the text of its `simpleValue` child exactly as written (possibly
// empty), or its `xs:restriction` child.
struct IdsValue {
  std::variant<std::string, Restriction> form;

  bool is_simple() const { return form.index() == 0; }
  // The simple text, or nullptr for a restriction.
  const std::string* simple() const { return std::get_if<std::string>(&form); }
  // The restriction, or nullptr for a simple value.
  const Restriction* restriction() const { return std::get_if<Restriction>(&form); }

  static IdsValue make_simple(std::string text) { return IdsValue{std::move(text)}; }
  static IdsValue make_restriction(Restriction r) { return IdsValue{std::move(r)}; }
};

// ---------------------------------------------------------------------------------------------
// Facets

// The body of an entity facet; also the entity inside a partOf facet.
struct EntityFacet {
  IdsValue name;
  std::optional<IdsValue> predefined_type;
};

struct AttributeFacet {
  IdsValue name;
  std::optional<IdsValue> value;
};

struct PropertyFacet {
  std::optional<std::string> data_type;  // the dataType attribute, as written (letters A-Z only)
  std::optional<std::string> uri;        // only ever set in requirements
  IdsValue property_set;
  IdsValue base_name;
  std::optional<IdsValue> value;
};

struct ClassificationFacet {
  std::optional<std::string> uri;  // only ever set in requirements
  IdsValue system;
  std::optional<IdsValue> value;
};

struct MaterialFacet {
  std::optional<std::string> uri;  // only ever set in requirements
  std::optional<IdsValue> value;
};

struct PartOfFacet {
  EntityFacet entity;
  std::optional<PartOfRelation> relation;
};

// The facet kinds; the numeric value equals the index of the alternative in Facet::kind.
enum class FacetKind : uint8_t {
  Entity = 0,
  Attribute = 1,
  Property = 2,
  Classification = 3,
  Material = 4,
  PartOf = 5,
};
// The element name of each kind (also the name the canonical JSON writes).
inline constexpr std::array<std::string_view, 6> kFacetElementNames = {
    "entity", "attribute", "property", "classification", "material", "partOf"};
inline std::string_view name_of(FacetKind k) { return kFacetElementNames[uint8_t(k)]; }

struct Facet {
  std::variant<EntityFacet, AttributeFacet, PropertyFacet, ClassificationFacet, MaterialFacet,
               PartOfFacet>
      body;

  FacetKind kind() const { return FacetKind(body.index()); }
  template <class T>
  const T* as() const { return std::get_if<T>(&body); }
};

// One facet of a `requirements` element. The cardinality is `Required` when the attribute is
// absent, and always for an entity facet.
struct Requirement {
  Facet facet;
  Cardinality cardinality = Cardinality::Required;
  std::optional<std::string> instructions;
};

// ---------------------------------------------------------------------------------------------
// Document

struct IdsInfo {
  std::string title;  // required by the reader; may be empty
  std::optional<std::string> copyright;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::optional<std::string> author;  // an e-mail address (checked by the reader)
  std::optional<std::string> date;    // an xs:date literal (checked by the reader)
  std::optional<std::string> purpose;
  std::optional<std::string> milestone;
};

struct Specification {
  std::string name;
  std::vector<IfcVersion> ifc_version;  // in attribute order, repeats kept; never empty
  std::optional<std::string> identifier;
  std::optional<std::string> description;
  std::optional<std::string> instructions;
  // From the applicability element's minOccurs / maxOccurs (both default to 1). max_occurs
  // absent means "unbounded". Only the pairs 1/1, 1/unbounded, 0/1, 0/unbounded and 0/0 pass
  // the reader.
  uint32_t min_occurs = 1;
  std::optional<uint32_t> max_occurs = 1;
  Cardinality cardinality = Cardinality::Required;
  // Grouped in the order entity, partOf, classification, attribute, property, material (which
  // is also the document order the reader requires).
  std::vector<Facet> applicability;
  std::optional<std::string> requirements_description;  // absent without a requirements element
  std::vector<Requirement> requirements;                 // document order
  uint32_t index = 0;                                    // 0-based position in the document
};

struct IdsDocument {
  IdsInfo info;
  std::vector<Specification> specifications;  // document order; at least one
};

// XML namespace URIs the reader recognises.
inline constexpr std::string_view kIdsNamespace = "http://standards.buildingsmart.org/IDS";
inline constexpr std::string_view kXsNamespace = "http://www.w3.org/2001/XMLSchema";
inline constexpr std::string_view kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";

}  // namespace brenlow::ids
