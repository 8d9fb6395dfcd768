/*
 * Turns IDS text into one canonical JSON text, so that documents differing only in the order of
 * enumeration items, schema versions or requirement kinds give the same output.
 * ids_canonical_json_text parses the bytes, canonical_json builds a JSON tree from the document,
 * and write_sorted_json prints the tree without whitespace and with sorted keys. Ordering of lists
 * is settled while the tree is built; ordering of keys is settled by the writer. Specifications
 * and applicability facets keep their document order.
 */
#include "ids/canonical_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "ids/reader.h"

namespace brenlow::ids {

using json = nlohmann::json;

namespace {

// Absent and empty text both become null, so the two cannot be told apart in the output.
json opt_text(const std::optional<std::string>& s) {
  if (s && !s->empty()) return *s;
  return nullptr;
}

// Takes its own copy to sort, leaving the document untouched. Duplicates are kept.
json sorted_strings(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());  // std::string compares bytes as unsigned
  return json(std::move(items));
}

json restriction_json(const Restriction& r) {
  json o = json::object();
  o["base"] = std::string(name_of(r.base));
  // Constraints that are not set leave their key out, unlike the optional texts elsewhere, which
  // are written as null.
  if (r.enumeration) o["enumeration"] = sorted_strings(*r.enumeration);
  if (r.pattern) o["pattern"] = sorted_strings(*r.pattern);
  if (r.min_inclusive) o["minInclusive"] = *r.min_inclusive;
  if (r.min_exclusive) o["minExclusive"] = *r.min_exclusive;
  if (r.max_inclusive) o["maxInclusive"] = *r.max_inclusive;
  if (r.max_exclusive) o["maxExclusive"] = *r.max_exclusive;
  // Lengths are written as strings, so a length of 5 appears as "5" and not as the number 5.
  if (r.length) o["length"] = fmt::format("{}", *r.length);
  if (r.min_length) o["minLength"] = fmt::format("{}", *r.min_length);
  if (r.max_length) o["maxLength"] = fmt::format("{}", *r.max_length);
  return o;
}

const IdsValue* opt(const std::optional<IdsValue>& v) { return v ? &*v : nullptr; }

// Shared by entity facets and the entity of a partOf, so both show the same two fields.
json entity_fields(const EntityFacet& e) {
  json f = json::object();
  f["name"] = value_canonical_json(&e.name);
  f["predefinedType"] = value_canonical_json(opt(e.predefined_type));
  return f;
}

json info_json(const IdsInfo& info) {
  json o = json::object();
  // An empty title gives the same output as a title that reads "Untitled".
  o["title"] = info.title.empty() ? std::string("Untitled") : info.title;
  o["copyright"] = opt_text(info.copyright);
  o["version"] = opt_text(info.version);
  o["description"] = opt_text(info.description);
  o["author"] = opt_text(info.author);
  o["date"] = opt_text(info.date);
  o["purpose"] = opt_text(info.purpose);
  o["milestone"] = opt_text(info.milestone);
  return o;
}

// Rank of a facet kind in the canonical order of requirements.
int requirement_rank(FacetKind k) {
  switch (k) {
    case FacetKind::Entity: return 0;
    case FacetKind::PartOf: return 1;
    case FacetKind::Classification: return 2;
    case FacetKind::Attribute: return 3;
    case FacetKind::Property: return 4;
    case FacetKind::Material: return 5;
  }
  // A value outside the enumerators sorts last.
  return 6;
}

json specification_json(const Specification& s) {
  json o = json::object();
  o["name"] = s.name;
  o["identifier"] = opt_text(s.identifier);
  o["description"] = opt_text(s.description);
  o["instructions"] = opt_text(s.instructions);
  std::vector<std::string> versions;
  versions.reserve(s.ifc_version.size());
  for (IfcVersion v : s.ifc_version) versions.emplace_back(name_of(v));
  o["ifcVersion"] = sorted_strings(std::move(versions));
  o["minOccurs"] = s.min_occurs;
  // Consumers must accept two types under this key: a number when a limit is set, the string
  // "unbounded" when there is none.
  if (s.max_occurs)
    o["maxOccurs"] = *s.max_occurs;
  else
    o["maxOccurs"] = "unbounded";
  o["cardinality"] = std::string(name_of(s.cardinality));

  json app = json::array();
  // Applicability facets carry no cardinality or instructions of their own, so both are passed as
  // absent and come out as null.
  for (const Facet& f : s.applicability) app.push_back(facet_canonical_json(f, std::nullopt, nullptr));
  o["applicability"] = std::move(app);

  // Sorts pointers, so the requirements are neither copied nor moved in the document. They point
  // into s.requirements, which must not change meanwhile.
  std::vector<const Requirement*> order;
  order.reserve(s.requirements.size());
  for (const Requirement& r : s.requirements) order.push_back(&r);
  // Stability keeps document order within a kind: property A, entity, property B becomes entity,
  // A, B. An index into this output may thus differ from the requirement's position in the
  // document.
  std::stable_sort(order.begin(), order.end(), [](const Requirement* a, const Requirement* b) {
    return requirement_rank(a->facet.kind()) < requirement_rank(b->facet.kind());
  });
  json reqs = json::array();
  for (const Requirement* r : order) reqs.push_back(facet_canonical_json(r->facet, r->cardinality, r));
  o["requirements"] = std::move(reqs);
  return o;
}

void write_string(std::string_view s, std::string& out) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  out += '"';
}

}  // namespace

// A null pointer and an empty simple text both give null, in line with how facet resolution treats
// an empty optional value. Otherwise the object has a single key, which tells a simple value from
// a restriction.
json value_canonical_json(const IdsValue* value) {
  if (!value) return nullptr;
  if (const std::string* s = value->simple()) {
    if (s->empty()) return nullptr;
    json o = json::object();
    o["simpleValue"] = *s;
    return o;
  }
  json o = json::object();
  o["restriction"] = restriction_json(*value->restriction());
  return o;
}

json facet_canonical_json(const Facet& facet, std::optional<Cardinality> cardinality,
                          const Requirement* requirement) {
  json o = json::object();
  const FacetKind kind = facet.kind();
  o["facet"] = std::string(name_of(kind));
  if (!cardinality)
    o["cardinality"] = nullptr;
  else if (kind == FacetKind::Entity)
    o["cardinality"] = "required";
  else
    o["cardinality"] = std::string(name_of(*cardinality));
  o["instructions"] = requirement ? opt_text(requirement->instructions) : json(nullptr);

  json f = json::object();
  if (const auto* e = facet.as<EntityFacet>()) {
    f = entity_fields(*e);
  } else if (const auto* a = facet.as<AttributeFacet>()) {
    f["name"] = value_canonical_json(&a->name);
    f["value"] = value_canonical_json(opt(a->value));
  } else if (const auto* p = facet.as<PropertyFacet>()) {
    f["propertySet"] = value_canonical_json(&p->property_set);
    f["baseName"] = value_canonical_json(&p->base_name);
    f["value"] = value_canonical_json(opt(p->value));
    f["dataType"] = opt_text(p->data_type);
    f["uri"] = opt_text(p->uri);
  } else if (const auto* c = facet.as<ClassificationFacet>()) {
    f["value"] = value_canonical_json(opt(c->value));
    f["system"] = value_canonical_json(&c->system);
    f["uri"] = opt_text(c->uri);
  } else if (const auto* m = facet.as<MaterialFacet>()) {
    f["value"] = value_canonical_json(opt(m->value));
    f["uri"] = opt_text(m->uri);
  } else if (const auto* po = facet.as<PartOfFacet>()) {
    // Assigning replaces the whole object, so relation must be added after this line.
    f = entity_fields(po->entity);
    // Both branches are wrapped in json because the conditional operator needs one common type.
    f["relation"] = po->relation ? json(std::string(name_of(*po->relation))) : json(nullptr);
  }
  o["fields"] = std::move(f);
  return o;
}

json canonical_json(const IdsDocument& doc) {
  json o = json::object();
  o["schema"] = std::string(kCanonicalSchema);
  o["info"] = info_json(doc.info);
  json specs = json::array();
  for (const Specification& s : doc.specifications) specs.push_back(specification_json(s));
  o["specifications"] = std::move(specs);
  return o;
}

// Appends to out and calls itself for nested values, so one string collects the whole text. Array
// items keep their order; sorting here would destroy the order chosen by the builders.
void write_sorted_json(const json& value, std::string& out) {
  switch (value.type()) {
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& item : value) {
        if (!first) out += ',';
        first = false;
        write_sorted_json(item, out);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      // Pointers avoid copying the keys and stay valid because value is not changed here. Sorting
      // them makes the output independent of how the object stores its members.
      std::vector<const std::string*> keys;
      keys.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
      std::sort(keys.begin(), keys.end(),
                [](const std::string* a, const std::string* b) { return *a < *b; });
      out += '{';
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ',';
        write_string(*keys[i], out);
        out += ':';
        write_sorted_json(value.at(*keys[i]), out);
      }
      out += '}';
      return;
    }
    case json::value_t::string:
      write_string(value.get_ref<const std::string&>(), out);
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      out += fmt::format("{}", value.get<int64_t>());
      return;
    // Kept apart from the signed case because values above the int64_t maximum would not survive a
    // read as int64_t.
    case json::value_t::number_unsigned:
      out += fmt::format("{}", value.get<uint64_t>());
      return;
    case json::value_t::number_float:
      out += fmt::format("{}", value.get<double>());
      return;
    default:  // null, discarded, binary: none is built by this module
      out += "null";
      return;
  }
}

std::string write_sorted_json(const json& value) {
  std::string out;
  write_sorted_json(value, out);
  return out;
}

// A parse error is handed to the caller unchanged, and no JSON is produced in that case.
Result<std::string, IdsError> ids_canonical_json_text(std::string_view bytes) {
  auto doc = parse_ids(bytes);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return write_sorted_json(canonical_json(*doc));
}

}  // namespace brenlow::ids
