#pragma once
// Two kinds of checks between an IDS document and its evaluation.
//
// The audit, run while the document is read: literals valid for their XML Schema base, property
// values suiting the property's dataType, upper-case entity names, and requirement entities that
// can match the applicability entity. None of it needs a model.
//
// Facet resolution, run once per specification when the model's schema is known: facets are
// checked against that schema's tables and turned into PlanFacets, with every IdsValue compiled.
// Errors made here carry no location; facet_error_path and with_applicability_location place
// them in the document.
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "ids/ids_error.h"
#include "ids/ir.h"
#include "ids/restriction.h"
#include "ids/schema_tables.h"
#include "util/result.h"

namespace brenlow::ids {

// Whether `text`, trimmed of XML whitespace (space, tab, line feed, carriage return), is a
// valid literal of the base. Temporal bases check the shape only (no range check).
bool is_valid_literal(XsBase base, std::string_view text);

// The audit message for one facet just read, or nothing when it passes: entity names (also the
// entity of a partOf) must be upper case; a property value must suit the dataType's base.
std::optional<std::string> audit_property_value(const Facet& facet);

// The upper-case rule for an entity facet's name: a simple name, or the items of an
// enumeration (patterns and other facets are not checked).
std::optional<std::string> audit_entity_name(const EntityFacet& entity);

struct RequirementAuditFailure {
  uint32_t position;  // 0-based index into the requirements
  std::string message;
};

// Checks that every entity requirement can match the first simple applicability entity name.
std::optional<RequirementAuditFailure> audit_requirement_entity(
    const std::vector<Facet>& applicability, const std::vector<Requirement>& requirements);

// Whole-text match of an XSD pattern (translated and compiled for this call); the pattern's
// translation error when it is not a valid XSD regular expression.
Result<bool, IdsError> xsd_pattern_matches_whole(std::string_view pattern, std::string_view text);

// ---------------------------------------------------------------------------------------------
// Facet resolution

// What an entity name stands for in the model's schema. Names are the tables' own upper-case
// spellings (static data).
struct ExactEntity {
  std::string_view name;
};
// IFC2X3 only: a name that is no IFC2X3 entity but whose "<name>TYPE" is a type object there.
struct EntityWithTypeCompanion {
  std::string as_written;
  std::string_view type_name;
};
// The entities a restriction accepts, in the sorted order of the entity list (possibly none).
struct AnyOfEntities {
  std::vector<std::string_view> names;
};
using EntityNames = std::variant<ExactEntity, EntityWithTypeCompanion, AnyOfEntities>;

struct ResolvedEntityFacet {
  std::optional<CompiledRestriction> predefined_type;
  bool accepts_userdefined = false;  // the predefined type matches "USERDEFINED"; read only
                                     // when a predefined type is present
  EntityNames names;
};

struct PlanAttributeFacet {
  CompiledRestriction name;  // a simple name or a restriction
  std::optional<CompiledRestriction> value;
};
struct PlanPropertyFacet {
  CompiledRestriction property_set;
  CompiledRestriction base_name;
  std::optional<CompiledRestriction> value;
  std::optional<std::string> data_type;  // ASCII upper-cased; absent when empty
};
struct PlanClassificationFacet {
  std::optional<CompiledRestriction> system;
  std::optional<CompiledRestriction> value;
};
struct PlanMaterialFacet {
  std::optional<CompiledRestriction> value;
};
struct PlanPartOfFacet {
  ResolvedEntityFacet entity;
  std::optional<PartOfRelation> relation;
};

// A facet after resolution. The alternatives are in the order entity, attribute, property,
// classification, material, partOf (the order of FacetKind).
struct PlanFacet {
  std::variant<ResolvedEntityFacet, PlanAttributeFacet, PlanPropertyFacet,
               PlanClassificationFacet, PlanMaterialFacet, PlanPartOfFacet>
      body;
};

// Resolves an entity facet (also the entity of a partOf) against the model's schema. The
// failure is a plain message; the caller places it with facet_error_path.
Result<ResolvedEntityFacet, std::string> resolve_entity_facet(const EntityFacet& facet,
                                                              IfcVersion version,
                                                              const SchemaTables& tables);

// Checks an attribute facet against the explicit attributes of `classes` (the entities the
// facet applies to; absent: every entity of the schema) and compiles it.
Result<PlanFacet, IdsError> resolve_attribute_facet(
    const IdsValue& name, const std::optional<IdsValue>& value,
    std::optional<std::span<const std::string_view>> classes, const SchemaTables& tables);

// Checks a property facet's dataType against IDS 1.0 and the model's measure list, and
// compiles a property, classification or material facet. Other kinds are IdsUnsupported.
Result<PlanFacet, IdsError> resolve_property_facet(const Facet& facet,
                                                   std::span<const MeasureUnit> measure_units);

// IdsInvalid at "/ids/specifications/specification[i+1]/<section>/*[position+1]", no line.
IdsError facet_error_path(uint32_t spec_index, std::string_view section, uint32_t position,
                          std::string message);

// with_error_location at ".../specification[i+1]/applicability/*[position+1]", no line.
IdsError with_applicability_location(IdsError error, uint32_t spec_index, uint32_t position);

}  // namespace brenlow::ids
