// The property facet check: a property set matching `propertySet` must hold a property or
// quantity matching `baseName`, optionally of a data type and with a value that fits.
//
// The record's own property sets are merged over its type object's (by set and property name,
// the record's values winning); predefined property sets such as IfcDoorLiningProperties are
// read attribute by attribute; measures are converted to SI units before they are compared.
#include <fmt/format.h>

#include <algorithm>

#include "extractors/type_names.h"
#include "ids/checks.h"
#include "ids/labels.h"
#include "ids/report.h"

namespace brenlow::ids {

namespace {

using Outcome = RequirementOutcome;

// One property as the check sees it: a node of the property graph, or an attribute of a
// predefined property set record.
struct CollectedProp {
  // Key of the merge within a set. It is a view, so the text behind it has to outlive every set
  // that holds the property.
  std::string_view name;
  // True when the property comes from a set of the record itself, false when it comes from its
  // type object. source_of turns it into the source named in the outcome.
  bool instance = true;
  const PropertyNode* node = nullptr;  // a graph property when set
  SchemaAttribute attribute{};         // otherwise: the predefined set's attribute ...
  StepId definition = 0;               // ... of this record ...
  std::optional<std::string_view> data_type;  // ... declared with this type
};

// One property set after merging: sets of the same name, from the type object or the record, end
// up in a single entry. ValueRecord keeps pointers into props, so nothing may be merged once
// values are being read.
struct CollectedSet {
  std::string name;
  std::vector<CollectedProp> props;
  HashMap<std::string_view, size_t> index;  // built once a set grows long (crafted files)

  static constexpr size_t kLinearLimit = 32;

  // Adds a property or replaces the one of the same name. A replacement takes over the old slot,
  // so document order is kept while value, definition and instance flag all switch to the
  // newcomer. That is why callers must merge the lower priority source first.
  void merge(CollectedProp prop) {
    // Up to 32 properties a scan is enough. With 32 stored, the next call falls through, builds
    // the index from all of them and uses it from then on, since a non-empty index also closes
    // this branch.
    if (props.size() < kLinearLimit && index.empty()) {
      for (CollectedProp& p : props)
        if (p.name == prop.name) {
          p = prop;
          return;
        }
      props.push_back(prop);
      return;
    }
    if (index.empty())
      for (size_t i = 0; i < props.size(); ++i) index.try_emplace(props[i].name, i);
    // One lookup does both jobs: a new name is mapped to props.size(), the slot that push_back
    // fills next, while a known name yields the slot to overwrite. The insertion must therefore
    // come before the push.
    auto [it, fresh] = index.try_emplace(prop.name, props.size());
    if (fresh)
      props.push_back(prop);
    else
      props[it->second] = prop;
  }
};

std::string_view source_of(bool instance) { return instance ? source::kInstance : source::kType; }

// Merges the property sets defined for one owner into sets. The caller runs it for the type object
// first and for the record second, so the record's values replace inherited ones. An owner without
// definitions leaves sets untouched and is no error.
Result<void, IdsError> collect_property_sets(const EvalContext& ctx, StepId owner, bool instance,
                                             std::vector<CollectedSet>& sets) {
  const PropertyLayer& layer = *ctx.property;
  auto defs = layer.definitions.find(owner);
  if (defs == layer.definitions.end()) return {};
  for (StepId def : defs->second) {
    std::string set_name;
    std::vector<CollectedProp> props;
    if (auto s = layer.graph.sets.find(def); s != layer.graph.sets.end()) {
      const PropertySetNode& set = s->second;
      set_name = set.name;
      const bool quantities = set.kind == SetKind::ElementQuantity;
      layer.graph.nodes.prefetch(set.members);
      for (StepId m : set.members) {
        const PropertyNode* node = layer.graph.nodes.find(m);
        if (!node) continue;
        // Members must fit the kind of their set: an element quantity set takes quantities only,
        // any other set takes properties only. A member of the wrong kind is skipped as if it were
        // absent.
        if (quantities ? !is_quantity_kind(node->kind) : !is_property_kind(node->kind)) continue;
        CollectedProp p;
        p.name = node->name;
        p.instance = instance;
        p.node = node;
        props.push_back(p);
      }
    } else if (auto entity = entity_type_name(ctx, def)) {
      // Definitions that are not in the property graph count only when the schema declares their
      // entity as a predefined property set; others are passed over.
      const auto declared = ctx.schema.predefined_property_set(*entity);
      if (!declared) continue;
      // Position 2, counted from zero, is the Name attribute that every IfcRoot entity inherits
      // after GlobalId and OwnerHistory.
      auto name = entity_attribute(ctx.table, def, 2, AttributeKind::String);
      if (!name) return std::unexpected(std::move(name.error()));
      if (name->kind == AttrValue::Kind::String) set_name = std::move(name->text);
      for (SchemaAttribute a : ctx.class_info(*entity).attributes) {
        // Positions 0 to 3 are the IfcRoot attributes GlobalId, OwnerHistory, Name and
        // Description, which describe the set and are not properties of it. Derived attributes and
        // entity references are left out as well.
        if (a.position <= 3 || a.derived || a.kind == AttributeKind::Entity) continue;
        CollectedProp p;
        p.name = a.name;
        p.instance = instance;
        p.attribute = a;
        p.definition = def;
        // The declared type is looked up by attribute name because a plain attribute value in the
        // file carries no type of its own. value_of uses it for the data type comparison.
        for (const PsetAttribute& pa : *declared)
          if (pa.name == a.name) {
            p.data_type = pa.data_type;
            break;
          }
        props.push_back(p);
      }
    } else {
      continue;
    }
    auto existing = std::find_if(sets.begin(), sets.end(),
                                 [&](const CollectedSet& s) { return s.name == set_name; });
    if (existing == sets.end()) {
      sets.push_back(CollectedSet{std::move(set_name), {}, {}});
      // push_back may have moved the vector's storage, so the iterator is taken afresh before the
      // properties are merged.
      existing = sets.end() - 1;
    }
    for (CollectedProp& p : props) existing->merge(p);
  }
  return {};
}

// Matches a name against the facet: a simple value needs exact, case-sensitive equality, anything
// else is left to the restriction.
bool value_matches(const CompiledRestriction& r, std::string_view text) {
  if (const std::string* s = r.simple()) return *s == text;
  return accepts_string(r, text);
}

// Parses a list of values and keeps those that yield a candidate. Entries that parse to mere text,
// which single_value reports as null, are dropped silently here, so the result can be shorter than
// the input or empty.
std::vector<TypedCandidate> property_value_candidates(std::span<const ValueText> values,
                                                      std::optional<StepId> unit) {
  std::vector<TypedCandidate> out;
  out.reserve(values.size());
  for (const ValueText& v : values) {
    ParsedPropertyValue parsed = parse_typed_value(v, unit);
    if (auto* c = std::get_if<TypedCandidate>(&parsed)) out.push_back(std::move(*c));
  }
  return out;
}

struct ValueRecord {
  enum class Shape : uint8_t { Single, Values, Table };
  // Points into the CollectedSet the property was found in, which must stay alive and unmoved
  // while the record is used.
  const CollectedProp* prop = nullptr;
  Shape shape = Shape::Single;
  std::vector<TypedCandidate> first;   // Single / Values, or a table's defining values
  std::vector<TypedCandidate> second;  // a table's defined values
};

// A matched property that has no comparable value: its text and where it was found.
struct Noted {
  std::string text;
  bool instance = true;
};

// What value_of found for one property. At most one member is set: a record to compare, a null
// value, or a kind of property that the check can't compare. The caller uses the last two only
// when no property of the set gave a record.
struct PropValue {
  std::optional<ValueRecord> record;
  std::optional<Noted> null_value;
  std::optional<Noted> unsupported;
};

// Reads the first value of the node. No value at all, or one that parses to plain text instead of
// a candidate, becomes a null value that carries the text to report.
PropValue single_value(const CollectedProp& prop, const PropertyNode& node) {
  PropValue out;
  if (node.values.empty()) {
    out.null_value = Noted{"None", prop.instance};
    return out;
  }
  ParsedPropertyValue parsed = parse_typed_value(node.values.front(), node.unit);
  if (auto* text = std::get_if<std::string>(&parsed)) {
    out.null_value = Noted{std::move(*text), prop.instance};
    return out;
  }
  ValueRecord r;
  r.prop = &prop;
  r.first.push_back(std::move(std::get<TypedCandidate>(parsed)));
  out.record = std::move(r);
  return out;
}

// Turns a collected property into comparable candidates. Predefined set attributes are read from
// the entity table, graph properties from their node. An error means that an attribute could not
// be read; null and unsupported values are ordinary results.
Result<PropValue, IdsError> value_of(const EvalContext& ctx, const CollectedProp& prop) {
  PropValue out;
  if (!prop.node) {
    // An attribute of a predefined property set.
    auto v = entity_attribute(ctx.table, prop.definition, prop.attribute.position,
                              prop.attribute.kind);
    if (!v) return std::unexpected(std::move(v.error()));
    using K = AttrValue::Kind;
    switch (v->kind) {
      case K::Null:
      case K::Derived:
      case K::Unknown:
        out.null_value = Noted{attr_value_repr(*v), prop.instance};
        return out;
      case K::String:
        if (v->text.empty()) {
          out.null_value = Noted{std::string(), prop.instance};
          return out;
        }
        break;
      case K::List:
        if (v->items.empty()) {
          out.null_value = Noted{"()", prop.instance};
          return out;
        }
        // A list with items is handled like a reference: neither can be compared, and both are
        // reported under the attribute name followed by ".list".
        [[fallthrough]];
      case K::Ref:
        out.unsupported = Noted{fmt::format("{}.list", prop.attribute.name), prop.instance};
        return out;
      default:
        break;
    }
    TypedCandidate c;
    // A typed value brings its own type name in text and the wrapped value as its first item, so
    // it takes precedence over the declared type. An untyped value falls back to the type declared
    // in the schema.
    if (v->kind == K::Typed) {
      c.value_type = v->text;
      if (!v->items.empty()) c.value = attribute_candidate(v->items.front());
    } else {
      if (prop.data_type) c.value_type = std::string(*prop.data_type);
      c.value = attribute_candidate(*v);
    }
    ValueRecord r;
    r.prop = &prop;
    r.first.push_back(std::move(c));
    out.record = std::move(r);
    return out;
  }

  const PropertyNode& node = *prop.node;
  switch (node.kind) {
    case NodeKind::SingleValue:
    case NodeKind::QuantityLength:
    case NodeKind::QuantityArea:
    case NodeKind::QuantityVolume:
    case NodeKind::QuantityCount:
    case NodeKind::QuantityWeight:
    case NodeKind::QuantityTime:
      return single_value(prop, node);
    case NodeKind::OtherQuantity:
      // Quantities of another kind are compared like a single value when the node holds one;
      // otherwise only the entity keyword can be reported.
      if (!node.values.empty()) return single_value(prop, node);
      out.unsupported = Noted{utf8_lossy(node.keyword), prop.instance};
      return out;
    case NodeKind::EnumeratedValue:
    case NodeKind::ListValue:
    case NodeKind::BoundedValue: {
      std::optional<StepId> unit = node.unit;
      if (node.kind == NodeKind::EnumeratedValue) {
        // The unit of an enumerated value is not taken from the node but from the enumeration it
        // refers to. Without such a reference the candidates have no unit of their own, and
        // comparable falls back to the project unit.
        unit.reset();
        if (node.enumeration_reference &&
            entity_type_name(ctx, *node.enumeration_reference) == "IFCPROPERTYENUMERATION") {
          // Position 2 of IfcPropertyEnumeration is Unit, after Name and EnumerationValues.
          auto u = entity_attribute(ctx.table, *node.enumeration_reference, 2, AttributeKind::Entity);
          if (!u) return std::unexpected(std::move(u.error()));
          if (u->kind == AttrValue::Kind::Ref) unit = u->ref;
        }
      }
      std::vector<ValueText> values(node.values.begin(), node.values.end());
      // Puts the lower bound first for reporting: upper 10, lower 5 and set point 7 become 5, 10,
      // 7. The order has no influence on whether the values match.
      if (node.kind == NodeKind::BoundedValue && values.size() >= 2)
        std::swap(values[0], values[1]);  // upper bound, lower bound, set point
      std::vector<TypedCandidate> candidates = property_value_candidates(values, unit);
      if (candidates.empty()) {
        out.null_value = Noted{"None", prop.instance};
        return out;
      }
      ValueRecord r;
      r.prop = &prop;
      r.shape = ValueRecord::Shape::Values;
      r.first = std::move(candidates);
      out.record = std::move(r);
      return out;
    }
    case NodeKind::TableValue: {
      ValueRecord r;
      r.prop = &prop;
      r.shape = ValueRecord::Shape::Table;
      // Each column is parsed with its own unit. One column with candidates is enough for a
      // record; only when both come out empty is the table a null value.
      r.first = property_value_candidates(node.defining_values, node.defining_unit);
      r.second = property_value_candidates(node.values, node.unit);
      if (r.first.empty() && r.second.empty()) {
        out.null_value = Noted{"None", prop.instance};
        return out;
      }
      out.record = std::move(r);
      return out;
    }
    case NodeKind::ReferenceValue:
    case NodeKind::ComplexProperty:
    case NodeKind::OtherPropertyValue:
    case NodeKind::PhysicalComplexQuantity:
      out.unsupported = Noted{utf8_lossy(node.keyword), prop.instance};
      return out;
  }
  return out;
}

std::string type_text(const TypedCandidate& c) {
  return c.value_type ? canonical_type_name(*c.value_type) : std::string("None");
}

// Type names are compared without regard to ASCII case, so IFCLABEL and IfcLabel are the same. A
// candidate without a type never matches.
bool has_type(const TypedCandidate& c, std::string_view data_type) {
  return c.value_type && ascii_iequals(*c.value_type, data_type);
}

// The value in SI units when its type is a measure with a unit type.
Result<std::optional<CandidateValue>, IdsError> comparable(const EvalContext& ctx, const CollectedProp& prop,
                                                           const TypedCandidate& c) {
  // An empty result is not an error: it stands for a value that can't be compared, which
  // check_value_record counts as not matching and prints as None.
  if (!c.value) return std::optional<CandidateValue>();
  // Alternatives 1 and 2 of the value are the numeric ones, real and integer. Anything else, a
  // number without a type, or a type without a unit type is compared as written.
  const size_t tag = c.value->v.index();
  if ((tag != 1 && tag != 2) || !c.value_type) return c.value;
  const auto measure = ctx.schema.measure_unit(*c.value_type);
  if (!measure || !measure->unit_type) return c.value;
  const std::string_view unit_type = *measure->unit_type;
  std::optional<ResolvedUnit> unit;
  std::optional<std::string> refused;
  if (c.unit) {
    // The value's own unit, when it has one, converts it: only a unit of the measure's own type,
    // and one that resolves to a finite positive scale. It is never meshed, so the geometry's
    // range of length scales is not asked of it.
    auto r = resolve_value_unit(ctx.property->units, *c.unit, unit_type);
    if (r) {
      unit = *r;
    } else if (prop.node) {
      refused = fmt::format("{}; it is the own unit of {} #{}", r.error(), utf8_lossy(prop.node->keyword),
                            prop.node->id);
    } else {
      refused = std::move(r.error());
    }
  } else {
    // The project unit is consulted only when the value names no unit. If a value's own unit is
    // refused, there is no fallback to the project unit, because that would scale the number
    // wrongly.
    unit = ctx.project_unit(unit_type);
    if (!unit) refused = ctx.project_unit_refusal(unit_type);
  }
  // A missing unit is an error and not a failed requirement, so it ends the whole facet check and
  // is never inverted for a prohibited facet.
  if (!unit) return std::unexpected(IdsError{IdsMissingUnit{std::string(unit_type), refused.value_or(std::string())}});
  // Scale first, offset second: with scale 0.001 and offset 0, 2500 becomes 2.5; with scale 1 and
  // offset 273.15, 20 becomes 293.15. An integer becomes a real here too.
  const double x = tag == 1 ? std::get<1>(c.value->v) : double(std::get<2>(c.value->v));
  return std::optional(CandidateValue::real(x * unit->scale + unit->offset));
}

// Writes the values in the style of a Python list: strings quoted, absent values as None, for
// instance ['a', None].
std::string values_text(const std::vector<std::optional<CandidateValue>>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    if (!values[i])
      out += "None";
    else if (const auto* s = std::get_if<0>(&values[i]->v))
      append_python_str_repr(out, *s);
    else
      out += candidate_value_text(*values[i]);
  }
  out += ']';
  return out;
}

// Checks one property in two steps: the data type selects the candidates or fails the record, then
// the value is tested on the candidates selected. Candidates is never empty after the first step,
// so the all_of below can't succeed on nothing.
CheckResult check_value_record(const EvalContext& ctx, const PlanPropertyFacet& facet,
                               const ValueRecord& record) {
  const std::string_view from = source_of(record.prop->instance);
  std::vector<const TypedCandidate*> candidates;
  if (record.shape != ValueRecord::Shape::Table) {
    for (const TypedCandidate& c : record.first) {
      // Outside tables one candidate of another type fails the whole record, and that candidate's
      // type is the one reported.
      if (facet.data_type && !has_type(c, *facet.data_type))
        return Outcome::failure(reason::kPropDatatypeMismatch, type_text(c), from);
      candidates.push_back(&c);
    }
  } else if (!facet.data_type) {
    for (const TypedCandidate& c : record.first) candidates.push_back(&c);
    for (const TypedCandidate& c : record.second) candidates.push_back(&c);
  } else {
    auto all_typed = [&](const std::vector<TypedCandidate>& list) {
      // The emptiness test matters, since all_of is true for an empty list and an empty column
      // would then pass as correctly typed.
      return !list.empty() && std::all_of(list.begin(), list.end(), [&](const TypedCandidate& c) {
        return has_type(c, *facet.data_type);
      });
    };
    // A column counts only as a whole. If the defining values are all IFCLENGTHMEASURE and the
    // defined ones all IFCREAL, a facet asking for IFCREAL compares just the defined values.
    for (const std::vector<TypedCandidate>* list : {&record.first, &record.second})
      if (all_typed(*list))
        for (const TypedCandidate& c : *list) candidates.push_back(&c);
    if (candidates.empty()) {
      std::string actual = !record.first.empty()    ? type_text(record.first.front())
                           : !record.second.empty() ? type_text(record.second.front())
                                                    : std::string("None");
      return Outcome::failure(reason::kPropDatatypeMismatch, std::move(actual), from);
    }
  }
  // Without a value constraint the type alone decides. Returning before the conversion also means
  // that a missing unit does no harm here.
  if (!facet.value) return Outcome::pass();

  std::vector<std::optional<CandidateValue>> values;
  values.reserve(candidates.size());
  for (const TypedCandidate* c : candidates) {
    auto v = comparable(ctx, *record.prop, *c);
    if (!v) return std::unexpected(std::move(v.error()));
    values.push_back(std::move(*v));
  }
  const auto* facets = facet.value->restriction();
  // A range must hold for all values, any other constraint for at least one. Bounds 5 and 10 fail
  // a maximum of 8 because of the 10, while an enumerated value holding A and B passes when A is
  // asked for.
  const bool every = facets && (facets->min_inclusive || facets->min_exclusive ||
                                facets->max_inclusive || facets->max_exclusive);
  bool matched;
  if (every) {
    matched = std::all_of(values.begin(), values.end(), [&](const auto& v) {
      return v && restriction_matches(*facet.value, *v).matched();
    });
  } else {
    matched = std::any_of(values.begin(), values.end(), [&](const auto& v) {
      return v && restriction_matches(*facet.value, *v).matched();
    });
  }
  if (matched) return Outcome::pass();

  if (record.shape == ValueRecord::Shape::Single) {
    const auto& v = values.front();
    return Outcome::failure(reason::kPropValueMismatch,
                            v ? candidate_value_text(*v) : std::string("None"), from);
  }
  Outcome o = Outcome::failure(reason::kPropValueMismatch, values_text(values), from);
  // A lone value in a list is displayed without brackets, while actual keeps the list form; with
  // several values the outcome is marked as a list instead.
  if (values.size() == 1)
    o.display_actual = optional_value_text(values.front());
  else
    o.reason_detail = reason::kDetailValues;
  return o;
}

// Applies the cardinality at the very end: for a prohibited facet a failure becomes a pass and a
// pass becomes a failure that names what was found. Required and optional outcomes go through
// unchanged.
Outcome invert_for(Cardinality cardinality, Outcome computed) {
  if (cardinality != Cardinality::Prohibited) return computed;
  if (!computed.passed) return Outcome::pass();
  return Outcome::failure(reason::kProhibitedPresent, std::move(computed.actual),
                          computed.value_source);
}

}  // namespace

CheckResult check_property_facet(const EvalContext& ctx, const PlanPropertyFacet& facet,
                                 Cardinality cardinality, const SplitRecord& record) {
  // collect_property_sets dereferences the layer without a test, so this has to come first.
  if (!ctx.property) return std::unexpected(IdsError{IdsIfcInvalid{missing_layer_message("property")}});
  const bool optional = cardinality == Cardinality::Optional;

  std::vector<CollectedSet> sets;
  // A type object has no type to inherit from. For other records the type's sets go in first so
  // that the record's own replace them.
  if (!ctx.is_type_object(record.type_name)) {
    if (auto t = ctx.element_type.find(record.id); t != ctx.element_type.end()) {
      auto r = collect_property_sets(ctx, t->second, false, sets);
      if (!r) return std::unexpected(std::move(r.error()));
    }
  }
  auto r = collect_property_sets(ctx, record.id, true, sets);
  if (!r) return std::unexpected(std::move(r.error()));

  const bool any_set = std::any_of(sets.begin(), sets.end(), [&](const CollectedSet& s) {
    return value_matches(facet.property_set, s.name);
  });
  if (!any_set) {
    if (optional) return Outcome::pass();
    // For a prohibited facet a missing set is the desired state, and invert_for turns this failure
    // into a pass.
    return invert_for(cardinality,
                      Outcome::failure(reason::kPsetMissing, std::nullopt, std::nullopt));
  }

  Outcome outcome = Outcome::pass();
  // Every set whose name matches is examined, and the first failure ends the loop. For an optional
  // facet a set without the property, or without a comparable value, is skipped, but a value that
  // is present still has to fit.
  for (const CollectedSet& set : sets) {
    if (!value_matches(facet.property_set, set.name)) continue;
    std::vector<const CollectedProp*> props;
    const std::string* simple_base = facet.base_name.simple();
    for (const CollectedProp& p : set.props) {
      const bool m = simple_base ? p.name == *simple_base : accepts_string(facet.base_name, p.name);
      if (m) props.push_back(&p);
    }
    if (props.empty()) {
      if (optional) continue;
      outcome = Outcome::failure(reason::kPropMissing, std::nullopt, std::nullopt);
      break;
    }
    std::vector<ValueRecord> records;
    std::optional<Noted> first_null, first_unsupported;
    for (const CollectedProp* p : props) {
      auto v = value_of(ctx, *p);
      if (!v) return std::unexpected(std::move(v.error()));
      // Null and unsupported properties matter only if no matched property has a record. Just the
      // first of each is kept for the report, and unsupported goes before null.
      if (v->record) records.push_back(std::move(*v->record));
      if (v->null_value && !first_null) first_null = std::move(v->null_value);
      if (v->unsupported && !first_unsupported) first_unsupported = std::move(v->unsupported);
    }
    if (records.empty()) {
      if (optional) continue;
      if (first_unsupported)
        outcome = Outcome::failure(reason::kPropUnsupported, std::move(first_unsupported->text),
                                   source_of(first_unsupported->instance));
      else if (first_null)
        outcome = Outcome::failure(reason::kPropNull, std::move(first_null->text),
                                   source_of(first_null->instance));
      else
        outcome = Outcome::failure(reason::kPropMissing, std::nullopt, std::nullopt);
      break;
    }
    bool failed = false;
    for (const ValueRecord& rec : records) {
      auto checked = check_value_record(ctx, facet, rec);
      if (!checked) return std::unexpected(std::move(checked.error()));
      if (!checked->passed) {
        outcome = std::move(*checked);
        failed = true;
        break;
      }
      // A pass reports the source of the first record that passed, even if later ones come from
      // elsewhere.
      if (!outcome.value_source) outcome.value_source = source_of(rec.prop->instance);
    }
    if (failed) break;
  }
  return invert_for(cardinality, std::move(outcome));
}

}  // namespace brenlow::ids
