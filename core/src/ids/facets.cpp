// The IDS reader inside applicability and requirements: facets, value elements and
// xs:restriction elements.
#include <fmt/format.h>

#include <array>
#include <span>

#include "ids/audit.h"
#include "ids/reader.h"
#include "ids/restriction.h"

namespace brenlow::ids {

namespace {

using Names = std::span<const std::string_view>;

// Each row holds a child name with its least and greatest count; std::nullopt sets no upper limit.
// Row order matters: next_child_in_order gives back one group per row, and parse_applicability
// uses the same index to find a group's name for its path. The tables below are read by fixed
// index in parse_facet and parse_entity_fields, so moving a row means changing those indexes too.
constexpr std::array<ChildSpec, 6> kApplicabilityChildren = {{{"entity", 0, 1},
                                                              {"partOf", 0, std::nullopt},
                                                              {"classification", 0, std::nullopt},
                                                              {"attribute", 0, std::nullopt},
                                                              {"property", 0, std::nullopt},
                                                              {"material", 0, std::nullopt}}};
constexpr std::array<ChildSpec, 2> kEntityChildren = {{{"name", 1, 1}, {"predefinedType", 0, 1}}};
constexpr std::array<ChildSpec, 1> kPartOfChildren = {{{"entity", 1, 1}}};
constexpr std::array<ChildSpec, 2> kAttributeChildren = {{{"name", 1, 1}, {"value", 0, 1}}};
// parse_facet takes group 0 as propertySet, 1 as baseName and 2 as value. The first two have a
// minimum of 1, which is what lets it read their first element without an emptiness test; lowering
// that minimum would make those reads run past an empty list.
constexpr std::array<ChildSpec, 3> kPropertyChildren = {
    {{"propertySet", 1, 1}, {"baseName", 1, 1}, {"value", 0, 1}}};
// The optional value stands before the required system, so the system is in group 1 even when no
// value is given.
constexpr std::array<ChildSpec, 2> kClassificationChildren = {{{"value", 0, 1}, {"system", 1, 1}}};
constexpr std::array<ChildSpec, 1> kMaterialChildren = {{{"value", 0, 1}}};

// Attribute whitelists, in applicability and in requirements.
constexpr std::array<std::string_view, 1> kInstructions = {"instructions"};
// The applicability lists leave out cardinality, instructions and uri, which are accepted only on
// requirements. Facets with no list of their own for applicability pass an empty one.
constexpr std::array<std::string_view, 1> kRelation = {"relation"};
constexpr std::array<std::string_view, 3> kPartOfReq = {"relation", "cardinality",
                                                        "instructions"};
constexpr std::array<std::string_view, 3> kClassificationReq = {"uri", "cardinality",
                                                                "instructions"};
constexpr std::array<std::string_view, 2> kAttributeReq = {"cardinality", "instructions"};
constexpr std::array<std::string_view, 1> kDataType = {"dataType"};
constexpr std::array<std::string_view, 4> kPropertyReq = {"dataType", "uri", "cardinality",
                                                          "instructions"};
constexpr std::array<std::string_view, 3> kMaterialReq = {"uri", "cardinality", "instructions"};
constexpr std::array<std::string_view, 1> kBase = {"base"};
constexpr std::array<std::string_view, 1> kValue = {"value"};

// parse_requirements uses the index in this array as the facet kind for its path counters, and the
// array size as the mark for no match. Its error message spells the same six names out by hand, so
// a new name has to be added there as well.
constexpr std::array<std::string_view, 6> kFacetNames = {
    "entity", "partOf", "classification", "attribute", "property", "material"};

// Classes of the restriction facets the reader knows.
enum class RClass { Pattern, Enumeration, Length, Bound, Annotation, Unsupported, Unknown };

// Looks at the local name alone, case-sensitively; parse_restriction has checked the XML Schema
// namespace before it calls this. Unsupported and Unknown are kept apart because they end in
// different errors: IdsUnsupported for a name listed here, an invalid-document error for any
// other.
RClass restriction_class(std::string_view local) {
  if (local == "pattern") return RClass::Pattern;
  if (local == "enumeration") return RClass::Enumeration;
  if (local == "length" || local == "minLength" || local == "maxLength") return RClass::Length;
  if (local == "minInclusive" || local == "minExclusive" || local == "maxInclusive" ||
      local == "maxExclusive")
    return RClass::Bound;
  if (local == "annotation") return RClass::Annotation;
  if (local == "assertion" || local == "whiteSpace" || local == "simpleType" ||
      local == "totalDigits" || local == "fractionDigits" || local == "explicitTimezone")
    return RClass::Unsupported;
  return RClass::Unknown;
}

// Lengths go with strings only, bounds with everything but strings and booleans, and enumerations
// with everything but booleans. For example, minLength on xs:double is refused, and so is
// maxInclusive on xs:string. The default branch is not a permission: parse_restriction has dealt
// with annotations, unsupported and unknown names before it asks.
bool allowed_on_base(RClass c, XsBase base) {
  switch (c) {
    case RClass::Pattern:
      return true;
    case RClass::Enumeration:
      return base != XsBase::Boolean;
    case RClass::Length:
      return base == XsBase::String;
    case RClass::Bound:
      return base != XsBase::String && base != XsBase::Boolean;
    default:
      return true;
  }
}

std::string child_path(std::string_view parent, std::string_view name) {
  return fmt::format("{}/{}", parent, name);
}

// Turns an optional child's group into the pointer parse_value_child expects, where null means the
// element was absent.
const XmlElement* first_or_null(const ElementList& group) {
  return group.empty() ? nullptr : group.front();
}

}  // namespace

// Gives nullopt for a text that names no relation; parse_facet turns that into invalid_relation.
std::optional<PartOfRelation> parse_partof_relation(std::string_view text) {
  return partof_relation_from_name(text);
}

// Replaces each tab, line feed and carriage return by one space, so the length stays the same;
// runs are not collapsed and the ends are not trimmed.
std::string xsd_whitespace_replace(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out;
}

// An empty text passes, so a caller that needs at least one letter must test for that itself, as
// the dataType check does. Digits, spaces and the bytes of non-ASCII characters all fail.
bool is_ascii_upper(std::string_view text) {
  for (char c : text)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

IdsError restriction_facet_repeated(const XmlDocument& doc, const XmlElement& facet,
                                    std::string_view path, std::string_view local) {
  return invalid_at_node(doc, facet, path,
                         fmt::format("<xs:{}> may appear at most once per restriction", local));
}

IdsError restriction_facet_missing_value(const XmlDocument& doc, const XmlElement& facet,
                                         std::string_view path, std::string_view local) {
  return invalid_at_node(doc, facet, path,
                         fmt::format("<xs:{}> is missing required attribute 'value'", local));
}

// The last relation in the message is quoted because it is one value made of two names with a
// space between them.
IdsError invalid_relation(const XmlDocument& doc, const XmlElement& part_of,
                          std::string_view path, std::string_view text) {
  return invalid_at_node(
      doc, part_of, path,
      fmt::format("relation '{}' is not one of IFCRELAGGREGATES, IFCRELASSIGNSTOGROUP, "
                  "IFCRELCONTAINEDINSPATIALSTRUCTURE, IFCRELNESTS, 'IFCRELVOIDSELEMENT "
                  "IFCRELFILLSELEMENT'",
                  text));
}

// Facets are returned group by group in table order. Only the facet part of each parsed
// Requirement is kept, since cardinality and instructions have no place in applicability. The
// first error ends the reading and no partial list is returned.
Result<std::vector<Facet>, IdsError> parse_applicability(const XmlDocument& doc,
                                                         const XmlElement& applicability,
                                                         std::string_view path) {
  auto kids = reject_stray_text(doc, applicability, path);
  if (!kids) return std::unexpected(kids.error());
  auto groups = next_child_in_order(doc, applicability, path, *kids, kApplicabilityChildren);
  if (!groups) return std::unexpected(groups.error());
  std::vector<Facet> out;
  out.reserve(kids->size());
  for (size_t g = 0; g < groups->size(); ++g) {
    const ElementList& group = (*groups)[g];
    for (size_t k = 0; k < group.size(); ++k) {
      // Positions count from 1 within one element name, so the second property gets the path
      // ending in property[2] whatever other facets stand before it.
      std::string p = fmt::format("{}/{}[{}]", path, kApplicabilityChildren[g].name, k + 1);
      auto facet = parse_facet(doc, *group[k], p, false);
      if (!facet) return std::unexpected(std::move(facet.error()));
      out.push_back(std::move(facet->facet));
    }
  }
  return out;
}

// Unlike applicability, the children may come in any order and number, so next_child_in_order is
// not used and the result keeps document order.
Result<std::vector<Requirement>, IdsError> parse_requirements(const XmlDocument& doc,
                                                              const XmlElement& requirements,
                                                              std::string_view path) {
  auto kids = reject_stray_text(doc, requirements, path);
  if (!kids) return std::unexpected(kids.error());
  // One counter per facet name, for the position in the path. The children property, attribute,
  // property get property[1], attribute[1] and property[2].
  std::array<uint32_t, kFacetNames.size()> counters{};
  std::vector<Requirement> out;
  out.reserve(kids->size());
  for (const XmlElement* child : *kids) {
    // The array size means that nothing matched. An element outside the IDS namespace keeps that
    // mark even if its local name fits. The return below must come before counters[kind], which
    // would otherwise be indexed past its end.
    size_t kind = kFacetNames.size();
    if (in_ids_namespace(*child))
      for (size_t i = 0; i < kFacetNames.size(); ++i)
        if (child->local == kFacetNames[i]) kind = i;
    if (kind == kFacetNames.size())
      return std::unexpected(invalid_at_node(
          doc, *child, path,
          fmt::format("unexpected element {} in <requirements> (allowed: entity, partOf, "
                      "classification, attribute, property, material)",
                      element_display_name(*child))));
    std::string p = fmt::format("{}/{}[{}]", path, child->local, ++counters[kind]);
    auto req = parse_facet(doc, *child, p, true);
    if (!req) return std::unexpected(std::move(req.error()));
    out.push_back(std::move(*req));
  }
  return out;
}

// Reads one facet of either section; in_requirements selects the attribute list and whether uri,
// instructions and cardinality are read. Each branch checks the attributes first, then sorts the
// children into groups, then parses them, so the error reported is the first in that order. The
// caller has already matched the element's name, and the branches here go by local name only.
Result<Requirement, IdsError> parse_facet(const XmlDocument& doc, const XmlElement& facet,
                                          std::string_view p, bool in_requirements) {
  auto kids_r = reject_stray_text(doc, facet, p);
  if (!kids_r) return std::unexpected(kids_r.error());
  const ElementList& kids = *kids_r;

  Requirement out;
  if (in_requirements)
    if (const std::string* v = doc.attribute(facet, "instructions")) out.instructions = *v;

  // In applicability the uri is not even looked up: no attribute list for that section contains
  // it.
  auto uri = [&]() -> std::optional<std::string> {
    if (!in_requirements) return std::nullopt;
    if (const std::string* v = doc.attribute(facet, "uri")) return *v;
    return std::nullopt;
  };
  auto checked = [&](Names app, Names req) {
    return check_attributes(doc, facet, p, in_requirements ? req : app);
  };
  auto ordered = [&](std::span<const ChildSpec> table) {
    return next_child_in_order(doc, facet, p, kids, table);
  };

  const std::string_view local = facet.local;
  // The name and predefinedType children sit directly in the facet here, so the child list fetched
  // above is passed straight on; a partOf facet has them one level deeper, in its own entity
  // element.
  if (local == "entity") {
    if (auto r = checked({}, kInstructions); !r) return std::unexpected(r.error());
    auto e = parse_entity_fields(doc, facet, p, kids);
    if (!e) return std::unexpected(std::move(e.error()));
    out.facet.body = std::move(*e);
  } else if (local == "partOf") {
    if (auto r = checked(kRelation, kPartOfReq); !r) return std::unexpected(r.error());
    auto groups = ordered(kPartOfChildren);
    if (!groups) return std::unexpected(groups.error());
    // The table demands exactly one entity, so the first element of group 0 exists once the
    // grouping has succeeded.
    const XmlElement& ent = *(*groups)[0][0];
    const std::string ep = child_path(p, "entity");
    // The inner entity may carry no attributes at all. Its attributes and stray text have to be
    // checked here because parse_entity_fields looks only at the children it is handed.
    if (auto r = check_attributes(doc, ent, ep, {}); !r) return std::unexpected(r.error());
    auto ent_kids = reject_stray_text(doc, ent, ep);
    if (!ent_kids) return std::unexpected(ent_kids.error());
    auto e = parse_entity_fields(doc, ent, ep, *ent_kids);
    if (!e) return std::unexpected(std::move(e.error()));
    // The relation stays empty when the attribute is absent, which is accepted. A relation that is
    // present but not recognised is an error and is not treated as absent.
    PartOfFacet po{std::move(*e), std::nullopt};
    if (const std::string* rel = doc.attribute(facet, "relation")) {
      po.relation = parse_partof_relation(*rel);
      if (!po.relation)
        return std::unexpected(invalid_relation(doc, facet, child_path(p, "@relation"), *rel));
    }
    out.facet.body = std::move(po);
  } else if (local == "attribute") {
    if (auto r = checked({}, kAttributeReq); !r) return std::unexpected(r.error());
    auto groups = ordered(kAttributeChildren);
    if (!groups) return std::unexpected(groups.error());
    auto name = parse_ids_value(doc, *(*groups)[0][0], child_path(p, "name"));
    if (!name) return std::unexpected(std::move(name.error()));
    auto value = parse_value_child(doc, first_or_null((*groups)[1]), child_path(p, "value"));
    if (!value) return std::unexpected(std::move(value.error()));
    out.facet.body = AttributeFacet{std::move(*name), std::move(*value)};
  } else if (local == "property") {
    if (auto r = checked(kDataType, kPropertyReq); !r) return std::unexpected(r.error());
    auto groups = ordered(kPropertyChildren);
    if (!groups) return std::unexpected(groups.error());
    // The two empty IdsValue entries are placeholders. Both are overwritten below before the facet
    // is stored, and a failure in between returns without it.
    PropertyFacet pf{std::nullopt, std::nullopt, IdsValue{}, IdsValue{}, std::nullopt};
    if (const std::string* dt = doc.attribute(facet, "dataType")) {
      std::string replaced = xsd_whitespace_replace(*dt);
      // IFCLABEL passes, while IfcLabel, an empty text or a name with a digit or a space is
      // refused. Since a tab or line break becomes a space and fails too, a text that passes is
      // unchanged by the replacement, and the original can be stored.
      if (replaced.empty() || !is_ascii_upper(replaced))
        return std::unexpected(invalid_at_node(
            doc, facet, child_path(p, "@dataType"),
            fmt::format("dataType '{}' must be an uppercase IFC type name (XSD pattern [A-Z]+)",
                        *dt)));
      pf.data_type = *dt;
    }
    auto pset = parse_ids_value(doc, *(*groups)[0][0], child_path(p, "propertySet"));
    if (!pset) return std::unexpected(std::move(pset.error()));
    auto base = parse_ids_value(doc, *(*groups)[1][0], child_path(p, "baseName"));
    if (!base) return std::unexpected(std::move(base.error()));
    auto value = parse_value_child(doc, first_or_null((*groups)[2]), child_path(p, "value"));
    if (!value) return std::unexpected(std::move(value.error()));
    pf.property_set = std::move(*pset);
    pf.base_name = std::move(*base);
    pf.value = std::move(*value);
    pf.uri = uri();
    out.facet.body = std::move(pf);
  } else if (local == "classification") {
    if (auto r = checked({}, kClassificationReq); !r) return std::unexpected(r.error());
    auto groups = ordered(kClassificationChildren);
    if (!groups) return std::unexpected(groups.error());
    // Value is parsed before system to follow the element order, so when both are faulty the error
    // concerns the one that comes first in the document.
    auto value = parse_value_child(doc, first_or_null((*groups)[0]), child_path(p, "value"));
    if (!value) return std::unexpected(std::move(value.error()));
    auto system = parse_ids_value(doc, *(*groups)[1][0], child_path(p, "system"));
    if (!system) return std::unexpected(std::move(system.error()));
    out.facet.body = ClassificationFacet{uri(), std::move(*system), std::move(*value)};
  } else if (local == "material") {
    if (auto r = checked({}, kMaterialReq); !r) return std::unexpected(r.error());
    auto groups = ordered(kMaterialChildren);
    if (!groups) return std::unexpected(groups.error());
    auto value = parse_value_child(doc, first_or_null((*groups)[0]), child_path(p, "value"));
    if (!value) return std::unexpected(std::move(value.error()));
    out.facet.body = MaterialFacet{uri(), std::move(*value)};
  } else {
    return std::unexpected(
        invalid_at_node(doc, facet, p, fmt::format("unknown facet <{}>", local)));
  }

  // Runs for every facet kind once the body is complete, and before the cardinality is read, so a
  // message from the audit takes precedence over a bad cardinality.
  if (auto msg = audit_property_value(out.facet))
    return std::unexpected(invalid_at_node(doc, facet, p, std::move(*msg)));

  // The kind comes from the body, so this has to follow the branches that set it. Entity is left
  // out because its attribute list does not admit cardinality. When the attribute is absent, the
  // default of Requirement stands.
  const FacetKind kind = out.facet.kind();
  if (in_requirements && kind != FacetKind::Entity) {
    if (const std::string* c = doc.attribute(facet, "cardinality")) {
      auto card = cardinality_from_name(*c);
      bool part_of = kind == FacetKind::PartOf;
      // partOf accepts required and prohibited only, so optional is refused there although the
      // name itself is known; the other kinds take all three. The allowed list in the message
      // follows the same distinction.
      if (!card || (part_of && *card == Cardinality::Optional))
        return std::unexpected(invalid_at_node(
            doc, facet, child_path(p, "@cardinality"),
            fmt::format("cardinality '{}' is not allowed on <{}> (allowed: {})", *c, local,
                        part_of ? "required, prohibited" : "required, optional, prohibited")));
      out.cardinality = *card;
    }
  }
  return out;
}

// Shared by the entity facet and the entity inside partOf. The caller must have checked the
// element's attributes and stray text, and passes the children it got from that.
Result<EntityFacet, IdsError> parse_entity_fields(const XmlDocument& doc,
                                                  const XmlElement& entity,
                                                  std::string_view p,
                                                  const ElementList& children) {
  auto groups = next_child_in_order(doc, entity, p, children, kEntityChildren);
  if (!groups) return std::unexpected(groups.error());
  auto name = parse_ids_value(doc, *(*groups)[0][0], child_path(p, "name"));
  if (!name) return std::unexpected(std::move(name.error()));
  auto ptype =
      parse_value_child(doc, first_or_null((*groups)[1]), child_path(p, "predefinedType"));
  if (!ptype) return std::unexpected(std::move(ptype.error()));
  return EntityFacet{std::move(*name), std::move(*ptype)};
}

Result<std::optional<IdsValue>, IdsError> parse_value_child(const XmlDocument& doc,
                                                            const XmlElement* value,
                                                            std::string_view path) {
  // Starts as a success holding an empty optional, which is the answer for an absent element. The
  // outer result tells failure from success, the inner optional tells absent from present. The
  // emplace below goes through the arrow and so fills the optional, not the result.
  Result<std::optional<IdsValue>, IdsError> out(std::in_place);
  if (value) {
    auto v = parse_ids_value(doc, *value, path);
    if (!v) return std::unexpected(std::move(v.error()));
    out->emplace(std::move(*v));
  }
  return out;
}

// Reads a value element, which must hold one child: a simpleValue in the IDS namespace or a
// restriction in the XML Schema namespace. Namespace and local name must both fit, so a
// restriction element in another namespace ends in the error at the bottom.
Result<IdsValue, IdsError> parse_ids_value(const XmlDocument& doc, const XmlElement& value,
                                           std::string_view v) {
  if (auto r = check_attributes(doc, value, v, {}); !r) return std::unexpected(r.error());
  auto kids = reject_stray_text(doc, value, v);
  if (!kids) return std::unexpected(kids.error());
  if (kids->size() != 1)
    return std::unexpected(invalid_at_node(
        doc, value, v,
        fmt::format("{} must contain exactly one <simpleValue> or <xs:restriction>, found {}",
                    element_display_name(value), kids->size())));
  const XmlElement& child = *kids->front();
  if (in_xs_namespace(child) && child.local == "restriction") {
    const std::string r = child_path(v, "xs:restriction");
    auto parsed = parse_restriction(doc, child, r);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    IdsValue out = IdsValue::make_restriction(std::move(*parsed));
    // Compiled once here only to refuse what cannot be compiled; the result is dropped.
    if (auto c = compile_restriction(out); !c) {
      // IdsUnsupported is passed on as it is. Other errors come from compile_restriction, which is
      // given only the value and not the document, so the path and line are added here.
      if (std::holds_alternative<IdsUnsupported>(c.error())) return std::unexpected(c.error());
      return std::unexpected(with_error_location(std::move(c.error()), r, doc.line_of(child)));
    }
    return out;
  }
  if (in_ids_namespace(child) && child.local == "simpleValue") {
    const std::string sv = child_path(v, "simpleValue");
    if (auto r = check_attributes(doc, child, sv, {}); !r) return std::unexpected(r.error());
    auto text = element_text(doc, child, sv);
    if (!text) return std::unexpected(text.error());
    return IdsValue::make_simple(std::move(*text));
  }
  return std::unexpected(invalid_at_node(
      doc, child, v,
      fmt::format("unexpected element {} (expected <simpleValue> or <xs:restriction>)",
                  element_display_name(child))));
}

Result<uint32_t, IdsError> parse_length_facet(const XmlDocument& doc, const XmlElement& facet,
                                              std::string_view path, std::string_view local,
                                              std::string_view value) {
  auto n = parse_xsd_unsigned(value);
  // The limit is tested before the cast, which would otherwise wrap: 4294967295 is accepted, while
  // 4294967296 is refused rather than becoming 0.
  if (n && *n <= UINT32_MAX) return uint32_t(*n);
  return std::unexpected(invalid_at_node(
      doc, facet, path,
      fmt::format("<xs:{}> value '{}' is not a non-negative integer", local, value)));
}

// The base is settled first because the checks on each facet depend on it, both for which facets
// are allowed and for what counts as a valid literal. Facets are then read in document order, and
// the first failure ends the reading.
Result<Restriction, IdsError> parse_restriction(const XmlDocument& doc,
                                                const XmlElement& restriction,
                                                std::string_view r) {
  if (auto c = check_attributes(doc, restriction, r, kBase); !c)
    return std::unexpected(c.error());

  Restriction out;
  if (const std::string* base_attr = doc.attribute(restriction, "base")) {
    const std::string base_path = child_path(r, "@base");
    std::string_view text = trim_unicode_whitespace(*base_attr);
    // The prefix is resolved through the namespaces in scope at this element, so any prefix bound
    // to XML Schema will do. The text xs:double gives prefix xs and local name double; a text
    // without a colon keeps an empty prefix, which asks for the default namespace.
    std::string_view prefix, local = text;
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
      prefix = text.substr(0, colon);
      local = text.substr(colon + 1);
    }
    auto uri = doc.lookup_namespace(restriction, prefix);
    if (!uri || *uri != kXsNamespace)
      return std::unexpected(invalid_at_node(
          doc, restriction, base_path,
          fmt::format("base '{}' is not a type in the XML Schema namespace {}", text,
                      kXsNamespace)));
    auto base = xs_base_from_name(local);
    if (!base)
      return std::unexpected(invalid_at_node(
          doc, restriction, base_path,
          fmt::format("base xs:{} is not an IDS 1.0 restriction base (allowed: xs:string, "
                      "xs:boolean, xs:integer, xs:double, xs:date, xs:dateTime, xs:time, "
                      "xs:duration)",
                      local)));
    // Reached only when the attribute is present; without it the default base of Restriction
    // remains in force for the checks below.
    out.base = *base;
  }

  auto kids = reject_stray_text(doc, restriction, r);
  if (!kids) return std::unexpected(kids.error());
  size_t facets = 0;
  for (const XmlElement* child : *kids) {
    if (!in_xs_namespace(*child))
      return std::unexpected(invalid_at_node(
          doc, *child, r,
          fmt::format("unexpected element {} inside <xs:restriction>",
                      element_display_name(*child))));
    const std::string_view local = child->local;
    const std::string f = fmt::format("{}/xs:{}", r, local);
    const RClass cls = restriction_class(local);
    // Skipped before the counter at the end of the loop, so a restriction holding nothing but
    // annotations is still refused as having no facets. The annotation's own attributes and
    // content are not examined.
    if (cls == RClass::Annotation) continue;
    // Comes before the base and attribute checks, so an unsupported facet is reported as such even
    // if it is also malformed.
    if (cls == RClass::Unsupported)
      return std::unexpected(
          IdsUnsupported{fmt::format("xsd-restriction:{}", local), std::nullopt});
    if (cls == RClass::Unknown)
      return std::unexpected(invalid_at_node(
          doc, *child, f, fmt::format("<xs:{}> is not an xs:restriction facet", local)));
    if (!allowed_on_base(cls, out.base))
      return std::unexpected(invalid_at_node(
          doc, *child, f,
          fmt::format("<xs:{}> is not allowed on base xs:{} (IDS DataTypes.md: string \u2192 "
                      "pattern, enumeration, lengths; boolean \u2192 pattern; "
                      "numeric/temporal \u2192 pattern, enumeration, bounds)",
                      local, name_of(out.base))));
    if (auto c = check_attributes(doc, *child, f, kValue); !c) return std::unexpected(c.error());
    auto grand = reject_stray_text(doc, *child, f);
    if (!grand) return std::unexpected(grand.error());
    // An annotation is the one child a facet may have; it is accepted and its content ignored.
    for (const XmlElement* g : *grand)
      if (!(in_xs_namespace(*g) && g->local == "annotation"))
        return std::unexpected(invalid_at_node(
            doc, *g, f,
            fmt::format("unexpected element {} inside <xs:{}>", element_display_name(*g),
                        local)));
    const std::string* value = doc.attribute(*child, "value");
    if (!value) return std::unexpected(restriction_facet_missing_value(doc, *child, f, local));

    switch (cls) {
      case RClass::Pattern:
        // Patterns and enumerations may repeat and are collected in document order; the optional
        // list is created at the first one, so an empty optional means that none was given.
        // Pattern text is not checked here: parse_ids_value compiles the finished restriction and
        // refuses what fails.
        if (!out.pattern) out.pattern.emplace();
        out.pattern->push_back(*value);
        break;
      case RClass::Enumeration:
        if (!is_valid_literal(out.base, *value))
          return std::unexpected(invalid_at_node(
              doc, *child, f,
              fmt::format("enumeration value '{}' is not a valid xs:{} literal", *value,
                          name_of(out.base))));
        if (!out.enumeration) out.enumeration.emplace();
        out.enumeration->push_back(*value);
        break;
      case RClass::Bound: {
        if (!is_valid_literal(out.base, *value))
          return std::unexpected(invalid_at_node(
              doc, *child, f,
              fmt::format("<xs:{}> value '{}' is not a valid xs:{} literal", local, *value,
                          name_of(out.base))));
        // The last branch takes whatever is not one of the three names before it, which is right
        // only while restriction_class maps exactly four names to Bound. A fifth would land in
        // max_exclusive.
        std::optional<std::string>& slot = local == "minInclusive"   ? out.min_inclusive
                                           : local == "minExclusive" ? out.min_exclusive
                                           : local == "maxInclusive" ? out.max_inclusive
                                                                     : out.max_exclusive;
        // A second facet of the same name is refused even if its value is equal, because a slot
        // holds one value and would otherwise be silently overwritten.
        if (slot) return std::unexpected(restriction_facet_repeated(doc, *child, f, local));
        slot = *value;
        break;
      }
      case RClass::Length: {
        auto n = parse_length_facet(doc, *child, f, local, *value);
        if (!n) return std::unexpected(n.error());
        // As with the bounds, the final branch stands for maxLength and relies on
        // restriction_class giving Length to three names only.
        std::optional<uint32_t>& slot = local == "length"      ? out.length
                                        : local == "minLength" ? out.min_length
                                                               : out.max_length;
        if (slot) return std::unexpected(restriction_facet_repeated(doc, *child, f, local));
        slot = *n;
        break;
      }
      default:
        break;
    }
    ++facets;
  }
  if (facets == 0)
    return std::unexpected(invalid_at_node_str(
        doc, restriction, r,
        "<xs:restriction> has no facets (it would match every value); add enumeration, "
        "pattern, bounds or lengths"));
  return out;
}

}  // namespace brenlow::ids
