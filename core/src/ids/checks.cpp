// The entity, attribute, classification and material checks, and the dispatch over facet kinds.
#include "ids/checks.h"

#include <algorithm>
#include <array>

#include "ids/labels.h"
#include "ids/report.h"

namespace brenlow::ids {

namespace {

using Outcome = RequirementOutcome;

// Checks return this as an IdsError, not as a failed outcome: without the layer the requirement
// cannot be judged at all. prepare_plan notes which layers each facet kind needs, so a facet kind
// that reads a layer must be noted there too.
IdsError missing_layer(std::string_view layer) { return IdsIfcInvalid{missing_layer_message(layer)}; }

// The prohibited inversion shared by the attribute, classification and material checks: a pass
// becomes PROHIBITED_PRESENT (keeping its actual text and source), a failure becomes a pass.
Outcome apply_cardinality(Outcome computed, Cardinality cardinality) {
  // Optional comes back unchanged, just like Required, so a check that tolerates an absent value
  // must return a pass itself before it gets here.
  if (cardinality != Cardinality::Prohibited) return computed;
  if (!computed.passed) return Outcome::pass();
  // The outcome is built afresh, so display_actual and reason_detail of the computed outcome are
  // dropped.
  return Outcome::failure(reason::kProhibitedPresent, std::move(computed.actual),
                          computed.value_source);
}

// ---- entity ---------------------------------------------------------------------------------

// The single name an Exact or WithTypeCompanion facet holds.
std::optional<std::string_view> single_name(const EntityNames& names) {
  // An AnyOfEntities facet gives nothing, which also switches off the type-object fallback of
  // check_entity.
  if (const auto* e = std::get_if<ExactEntity>(&names)) return e->name;
  if (const auto* c = std::get_if<EntityWithTypeCompanion>(&names)) return c->as_written;
  return std::nullopt;
}

// Whether the entity is user-defined: its type object's predefined type says so, or (when the
// type object says nothing) its own PredefinedType or ObjectType does.
Result<bool, IdsError> is_user_defined(const EvalContext& ctx, const SplitRecord& record) {
  // The type object is asked first and can settle the answer either way; the occurrence's own
  // attributes count only when there is no type object, or when its predefined type is NOTDEFINED
  // or empty with no other text to go by.
  auto type = type_object_of(ctx, record);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type) {
    auto p = predefined_type_attribute(ctx, **type);
    if (!p) return std::unexpected(std::move(p.error()));
    if (*p && !(*p)->empty()) {
      if (**p == "USERDEFINED") return true;
      // NOTDEFINED leaves the question open and falls through to the occurrence, while another
      // concrete value answers no, whatever the occurrence itself says.
      if (**p != "NOTDEFINED") return false;
    } else {
      auto u = type_object_predefined_type(ctx, **type);
      if (!u) return std::unexpected(std::move(u.error()));
      // The type object's own predefined type is absent or empty here, so a non-empty text from
      // this second lookup is taken as a user-defined type.
      if (*u && !(*u)->empty()) return true;
    }
  }
  auto q = predefined_type_attribute(ctx, record);
  if (!q) return std::unexpected(std::move(q.error()));
  if (*q && **q == "USERDEFINED") return true;
  // ObjectType is consulted only when PredefinedType is absent or empty. An occurrence with
  // NOTDEFINED and an ObjectType of "X" is therefore not user-defined.
  if (!*q || (*q)->empty()) {
    auto object_type = named_attribute(ctx, record, "ObjectType");
    if (!object_type) return std::unexpected(std::move(object_type.error()));
    return *object_type && !(*object_type)->empty();
  }
  return false;
}

// Tests the class first and the predefined type second, so a class mismatch is reported even when
// both are wrong. It takes no cardinality: check_requirement drops it for entity facets, and no
// inversion happens here.
CheckResult check_entity(const EvalContext& ctx, const ResolvedEntityFacet& facet,
                         const SplitRecord& record) {
  if (!enum_contains(facet.names, record.type_name)) {
    bool matched = false;
    const auto single = single_name(facet.names);
    // The fallback needs one wanted name to compare with the type object's class. A facet that
    // itself names a TYPE class is left out, since an occurrence should not count as its own type.
    if (ctx.ifc_version == IfcVersion::Ifc2x3 && single && !single->ends_with("TYPE")) {
      // IFC2X3 knows many classes only as types: an occurrence counts as the class that its
      // type object names.
      auto type = type_object_of(ctx, record);
      if (!type) return std::unexpected(std::move(type.error()));
      if (*type) {
        const std::string_view t = (*type)->type_name;
        // The length test rules out text between the name and the suffix. For IFCAIRTERMINAL (14
        // characters), IFCAIRTERMINALTYPE has 18 and matches; IFCAIRTERMINALBOXTYPE also starts
        // and ends correctly but has 21, so it fails.
        if (t.size() == single->size() + 4 && t.starts_with(*single) && t.ends_with("TYPE")) {
          matched = true;
        } else {
          // The failure names the class that the type object stands for, without its suffix, and
          // gives the type as its source: IFCAIRTERMINALBOXTYPE is reported as IFCAIRTERMINALBOX.
          const std::string_view shown = t.ends_with("TYPE") ? t.substr(0, t.size() - 4) : t;
          return Outcome::failure(reason::kEntityMismatch, std::string(shown), source::kType);
        }
      }
    }
    // Reached unmatched when the fallback does not apply or the entity has no type object, so the
    // record's own class is the one reported.
    if (!matched)
      return Outcome::failure(reason::kEntityMismatch, std::string(record.type_name),
                              source::kInstance);
  }
  if (!facet.predefined_type) return Outcome::pass();
  if (facet.accepts_userdefined) {
    // A facet that accepts USERDEFINED asks whether the entity is user-defined; the value
    // itself is read only to report a failure.
    auto ud = is_user_defined(ctx, record);
    if (!ud) return std::unexpected(std::move(ud.error()));
    if (*ud) return Outcome::pass();
  }
  auto resolved = resolve_predefined_type(ctx, record);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // A facet that accepts USERDEFINED gets here only after is_user_defined answered no, so it must
  // go on to the failure even if the resolved value would satisfy the matcher. An entity without a
  // predefined type fails as well.
  if (!facet.accepts_userdefined && resolved->value &&
      accepts_string(*facet.predefined_type, *resolved->value))
    return Outcome::pass();
  return Outcome::failure(reason::kPredefinedMismatch, std::move(resolved->value), resolved->source);
}

// ---- attribute ------------------------------------------------------------------------------

bool is_present(const AttrValue& v) {
  // Presence is about content, not only about the kind: an empty string or empty list counts as
  // absent, whereas numbers and other kinds are present whatever their value.
  switch (v.kind) {
    case AttrValue::Kind::Null:
    case AttrValue::Kind::Derived:
    case AttrValue::Kind::Unknown:
      return false;
    case AttrValue::Kind::String:
      return !v.text.empty();
    case AttrValue::Kind::List:
      return !v.items.empty();
    default:
      return true;
  }
}

// The facet name may be a pattern, so several attributes can match. One present value is enough
// for existence, but each present value must then satisfy the facet's value. The result is
// computed as if required and inverted for Prohibited at the end; Optional returns early where
// absence is acceptable.
CheckResult check_attribute(const EvalContext& ctx, const PlanAttributeFacet& facet,
                            Cardinality cardinality, const SplitRecord& record) {
  std::vector<AttrValue> values;
  for (SchemaAttribute a : ctx.class_info(record.type_name).attributes) {
    const std::string* simple = facet.name.simple();
    // A simple name is compared byte for byte without building a candidate; only other names go
    // through the matcher.
    const bool matches = simple ? a.name == *simple : accepts_string(facet.name, a.name);
    if (!matches) continue;
    auto v = record_attribute(record, a.position, a.kind);
    if (!v) return std::unexpected(std::move(v.error()));
    values.push_back(std::move(*v));
  }
  Outcome computed;
  if (values.empty()) {
    if (cardinality == Cardinality::Optional) return Outcome::pass();
    // No actual text is given here, and failure_sentence relies on that: without it the sentence
    // says the attribute did not exist, with it that the value is empty.
    computed = Outcome::failure(reason::kAttrMissing, std::nullopt, std::nullopt);
    return apply_cardinality(std::move(computed), cardinality);
  }
  const auto first_present = std::find_if(values.begin(), values.end(), is_present);
  if (first_present == values.end()) {
    // Optional forgives only values that are really unset. A Null attribute passes, but an empty
    // string, an empty list or an Unknown value was supplied in some form and still fails as
    // missing.
    const bool all_unset = std::all_of(values.begin(), values.end(), [](const AttrValue& v) {
      return v.kind == AttrValue::Kind::Null || v.kind == AttrValue::Kind::Derived;
    });
    if (cardinality == Cardinality::Optional && all_unset) return Outcome::pass();
    std::string actual;
    if (values.size() == 1) {
      actual = attr_value_repr(values.front());
    } else {
      // With several matching attributes the report shows them all as one list. The values are
      // moved out, so neither they nor first_present may be used after this.
      AttrValue all = AttrValue::of(AttrValue::Kind::List);
      all.items = std::move(values);
      actual = attr_value_repr(all);
    }
    computed = Outcome::failure(reason::kAttrMissing, std::move(actual), source::kInstance);
    return apply_cardinality(std::move(computed), cardinality);
  }
  computed = Outcome::pass();
  // The text and source are set on the pass too, because apply_cardinality carries them into the
  // failure when the attribute is prohibited.
  computed.actual = attr_value_repr(*first_present);
  computed.value_source = source::kInstance;
  if (facet.value) {
    // Absent values are skipped, so a pattern that matches one Null and one acceptable attribute
    // passes. The first present value that has no candidate or does not match decides the failure
    // and is the one reported.
    for (const AttrValue& v : values) {
      if (!is_present(v)) continue;
      auto candidate = attribute_candidate(v);
      if (!candidate || !restriction_matches(*facet.value, *candidate).matched()) {
        computed = Outcome::failure(reason::kAttrValueMismatch, attr_value_repr(v),
                                    source::kInstance);
        break;
      }
    }
  }
  return apply_cardinality(std::move(computed), cardinality);
}

// ---- classification -------------------------------------------------------------------------

bool in_association_maps(const ClassificationLayer& layer, StepId id) {
  // Association lists may name ids that the graph does not know as a reference or a system; these
  // are filtered out here, so they cannot make an entity look classified.
  return layer.graph.references.contains(id) || layer.graph.systems.contains(id);
}

// The ids of an association list that are references or classifications, in list order.
std::vector<StepId> find_associated_id(const ClassificationLayer& layer,
                                       const HashMap<StepId, std::vector<StepId>>& map, StepId key) {
  std::vector<StepId> out;
  auto it = map.find(key);
  if (it == map.end()) return out;
  for (StepId id : it->second)
    if (in_association_maps(layer, id)) out.push_back(id);
  return out;
}

// A starting point of the walk, with whether it came from the entity itself (true) or from its
// type object (false).
struct Candidate {
  StepId id;
  bool instance;
};

// A distinct reference or system after the walks are merged; `instance` is true if at least one
// candidate of the entity itself reached it.
struct Node {
  StepId id;
  bool instance;
};

// Works in stages: gather the associated ids, expand them to all references on their chains, then
// test existence, value and system in that order. The first stage that fails decides the reason
// code, and each result passes through apply_cardinality, so under Prohibited a mismatch in any
// stage is a pass.
CheckResult check_classification(const EvalContext& ctx, const PlanClassificationFacet& facet,
                                 Cardinality cardinality, const SplitRecord& record) {
  if (!ctx.classification) return std::unexpected(missing_layer("classification"));
  const ClassificationLayer& layer = *ctx.classification;
  const auto& references = layer.graph.references;
  const auto& systems = layer.graph.systems;

  // 1. Candidate ids: the entity's own, with its type object's in systems the entity does not
  //    use already; resources look at their external references.
  std::vector<Candidate> candidates;
  if (ctx.is_rooted(record.type_name)) {
    const std::vector<StepId> own =
        find_associated_id(layer, layer.object_classifications, record.id);
    if (!ctx.is_type_object(record.type_name)) {
      if (auto t = ctx.element_type.find(record.id); t != ctx.element_type.end()) {
        std::vector<std::optional<StepId>> own_roots;
        own_roots.reserve(own.size());
        // Roots are compared as optionals, so a chain without a root is equal to another without
        // one: a type's rootless reference is left out when the entity has a rootless one of its
        // own.
        for (StepId id : own) own_roots.push_back(walk_to_root(layer, id));
        for (StepId id : find_associated_id(layer, layer.object_classifications, t->second)) {
          const std::optional<StepId> root = walk_to_root(layer, id);
          if (std::find(own_roots.begin(), own_roots.end(), root) == own_roots.end())
            candidates.push_back({id, false});
        }
      }
    }
    for (StepId id : own) candidates.push_back({id, true});
  } else {
    for (StepId id : find_associated_id(layer, layer.resource_classifications, record.id))
      candidates.push_back({id, true});
  }

  // 2. Nodes: every reference met on the way from a candidate to its system, and directly
  //    associated systems.
  HashMap<StepId, bool> node_source;  // id -> instance-sourced
  for (const Candidate& c : candidates) {
    StepId current = c.id;
    // The bound also ends a circular chain. The walk does not stop at an id seen before, because
    // an instance candidate must still upgrade the rest of a chain first reached through the type.
    for (int inserted = 0; inserted < kMaxClassificationChain; ++inserted) {
      const auto ref = references.find(current);
      if (ref == references.end() && !systems.contains(current)) break;
      auto [it, fresh] = node_source.try_emplace(current, c.instance);
      // Type candidates are listed first, so an entry made by one may later be claimed by the
      // entity itself. The flag only ever goes from false to true.
      if (!fresh && c.instance) it->second = true;
      if (ref == references.end() || !ref->second.referenced_source) break;
      const StepId next = *ref->second.referenced_source;
      // A system reached through a reference does not become a node. For reference 7 pointing to 5
      // and 5 to system 2, the nodes are 5 and 7; system 2 is a node only when associated
      // directly.
      if (systems.contains(next)) break;
      current = next;
    }
  }
  std::vector<Node> nodes;
  nodes.reserve(node_source.size());
  for (const auto& [id, instance] : node_source) nodes.push_back({id, instance});
  // The hash map has no useful order, and the nodes' order shows in the reported lists, so sorting
  // by id keeps the report stable.
  std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.id < b.id; });

  // 4.
  if (nodes.empty()) {
    if (cardinality == Cardinality::Optional) return Outcome::pass();
    return apply_cardinality(Outcome::failure(reason::kClassMissing, std::nullopt, std::nullopt),
                             cardinality);
  }
  // 5.
  const bool any_instance =
      std::any_of(nodes.begin(), nodes.end(), [](const Node& n) { return n.instance; });
  // One instance-sourced node is enough for the whole outcome to be attributed to the entity, even
  // if the node that matches came from the type.
  const std::string_view from = any_instance ? source::kInstance : source::kType;

  Outcome computed = Outcome::pass();
  computed.value_source = from;
  // 6.
  if (facet.value) {
    std::vector<std::optional<std::string>> identifications;
    bool found = false;
    // One match suffices, and it may be on a parent: an entity classified "21.1" under "21" meets
    // a facet value of "21". The loop goes on after a match only to fill the list; a directly
    // associated system adds an empty entry, as it has no identification here.
    for (const Node& n : nodes) {
      std::optional<std::string> ident;
      if (auto r = references.find(n.id); r != references.end()) ident = r->second.identification;
      if (!found && ident && accepts_string(*facet.value, *ident)) found = true;
      identifications.push_back(std::move(ident));
    }
    if (!found)
      return apply_cardinality(Outcome::failure(reason::kClassValueMismatch,
                                                optional_strings_repr(identifications), from),
                               cardinality);
  }
  // 7.
  if (facet.system) {
    std::vector<std::optional<std::string>> names;
    bool found = false;
    // This test is independent of the value test, so one node may satisfy the value and another
    // the system. Nodes whose chain reaches no system are left out of the reported names, and
    // systems without a name stay in as empty entries.
    for (const Node& n : nodes) {
      const std::optional<StepId> root = walk_to_root(layer, n.id);
      if (!root) continue;
      std::optional<std::string> name;
      if (auto s = systems.find(*root); s != systems.end()) name = s->second.name;
      if (!found && name && accepts_string(*facet.system, *name)) found = true;
      names.push_back(std::move(name));
    }
    if (!found)
      return apply_cardinality(
          Outcome::failure(reason::kClassSystemMismatch, optional_strings_repr(names), from),
          cardinality);
  }
  return apply_cardinality(std::move(computed), cardinality);
}

// ---- material -------------------------------------------------------------------------------

void push_material_pair(const MaterialGraph& g, std::optional<StepId> material,
                        std::vector<std::optional<std::string>>& out) {
  // An unset or unknown material adds nothing, while a known one adds two entries, either of which
  // may be empty. The difference matters because check_material notes empty entries for its
  // display text.
  if (!material) return;
  auto it = g.material_defs.find(*material);
  if (it == g.material_defs.end()) return;
  out.push_back(it->second.name);
  out.push_back(it->second.category);
}

// A set's name, then each known part's name, category and material texts.
void push_set(const MaterialGraph& g, StepId set, const std::vector<StepId>& members,
              const HashMap<StepId, MaterialPart>& parts,
              std::vector<std::optional<std::string>>& out) {
  // The set's name takes a place even when absent. An unnamed set with one layer "Core" without
  // category, made of "Concrete" without category, gives five entries: none, "Core", none,
  // "Concrete", none.
  auto name = g.set_names.find(set);
  out.push_back(name == g.set_names.end() ? std::nullopt : name->second);
  for (StepId m : members) {
    auto part = parts.find(m);
    if (part == parts.end()) continue;
    out.push_back(part->second.name);
    out.push_back(part->second.category);
    push_material_pair(g, part->second.material, out);
  }
}

// Writes the texts in the form of a Python set. The caller must have sorted them and removed
// repeats, as they are written in the order given. Nothing at all gives "set()", since "{}" is a
// dict in Python; only an absent text gives "{None}".
std::string python_set_text(const std::vector<std::string>& texts, bool with_none) {
  if (texts.empty() && !with_none) return "set()";
  std::string out = "{";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    append_python_str_repr(out, texts[i]);
  }
  if (with_none) out += texts.empty() ? "None" : ", None";
  out += '}';
  return out;
}

// The entity's own material hides that of its type object completely; the two are not merged.
// Without a facet value, having a material at all is a pass; with one, a single matching name or
// category is enough.
CheckResult check_material(const EvalContext& ctx, const PlanMaterialFacet& facet,
                           Cardinality cardinality, const SplitRecord& record) {
  if (!ctx.material) return std::unexpected(missing_layer("material"));
  const MaterialLayer& layer = *ctx.material;
  std::optional<StepId> def;
  std::string_view from = source::kInstance;
  if (auto it = layer.material_of.find(record.id); it != layer.material_of.end()) {
    def = it->second;
  } else if (!ctx.is_type_object(record.type_name)) {
    if (auto t = ctx.element_type.find(record.id); t != ctx.element_type.end()) {
      if (auto m = layer.material_of.find(t->second); m != layer.material_of.end()) {
        def = m->second;
        from = source::kType;
      }
    }
  }
  if (!def) {
    if (cardinality == Cardinality::Optional) return Outcome::pass();
    return apply_cardinality(Outcome::failure(reason::kMaterialMissing, std::nullopt, std::nullopt),
                             cardinality);
  }
  // A usage stands for the set it refers to. material_pairs has no branch for usages, so the set's
  // id must replace it before the texts are read.
  if (auto usage = layer.graph.set_usages.find(*def); usage != layer.graph.set_usages.end())
    def = usage->second;

  Outcome computed = Outcome::pass();
  computed.value_source = from;
  if (facet.value) {
    const std::vector<std::optional<std::string>> pairs = material_pairs(layer, *def);
    std::vector<std::string> texts;
    bool some_absent = false;
    for (const auto& p : pairs) {
      if (p)
        texts.push_back(*p);
      else
        some_absent = true;
    }
    // Sorting and removing repeats gives the set semantics of the reported text and makes it
    // independent of the order of layers. Matching is unaffected, as any one text may satisfy the
    // facet.
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    const bool found = std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
      return accepts_string(*facet.value, t);
    });
    if (!found) {
      computed = Outcome::failure(reason::kMaterialValueMismatch, python_set_text(texts, false), from);
      // `actual` keeps only real texts, while the sentence shown to the user also says that some
      // were absent; failure_sentence prefers display_actual when it is set.
      if (some_absent) computed.display_actual = python_set_text(texts, true);
    }
  }
  if (cardinality == Cardinality::Prohibited && computed.passed)
    return Outcome::failure(reason::kProhibitedPresent, std::nullopt, from);
  // Turns a value mismatch into a pass under Prohibited. An Optional facet still fails on it,
  // because only a missing material is forgiven.
  return apply_cardinality(std::move(computed), cardinality);
}

}  // namespace

bool accepts_string(const CompiledRestriction& matcher, std::string_view text) {
  return restriction_matches(matcher, CandidateValue::string(std::string(text))).matched();
}

// For a facet with a type companion only the name as written counts; the link through the type
// object is made in check_entity.
bool enum_contains(const EntityNames& names, std::string_view class_name) {
  if (const auto* e = std::get_if<ExactEntity>(&names)) return e->name == class_name;
  if (const auto* c = std::get_if<EntityWithTypeCompanion>(&names))
    return c->as_written == class_name;
  const auto& list = std::get<AnyOfEntities>(names).names;
  // Binary search needs the names in ascending byte order; an unsorted list would silently miss
  // classes.
  return std::binary_search(list.begin(), list.end(), class_name);
}

// Follows referenced_source from reference to reference until it meets a system; an id that is a
// system already is its own root.
std::optional<StepId> walk_to_root(const ClassificationLayer& layer, StepId id) {
  const auto& references = layer.graph.references;
  // The references passed so far (a chain is short, so a linear search is enough).
  std::array<StepId, kMaxClassificationChain> seen;
  size_t n_seen = 0;
  StepId current = id;
  while (true) {
    if (layer.graph.systems.contains(current)) return current;
    auto ref = references.find(current);
    if (ref == references.end() || !ref->second.referenced_source) return std::nullopt;
    // Catches circular chains: for A to B to A, `seen` holds A and B when A comes up again. Only
    // the first n_seen entries are searched, as the rest of the array is not initialized.
    if (std::find(seen.begin(), seen.begin() + n_seen, current) != seen.begin() + n_seen)
      return std::nullopt;
    // The system test at the top of the loop comes before this one, so a chain of exactly 65
    // references that ends in a system still succeeds; a 66th reference gives up.
    if (n_seen == seen.size()) return std::nullopt;
    seen[n_seen++] = current;
    current = *ref->second.referenced_source;
  }
}

// The maps are tried in turn and the first that knows the id decides the layout. An id that none
// of them knows gives an empty list, which check_material then treats as a value mismatch.
std::vector<std::optional<std::string>> material_pairs(const MaterialLayer& layer, StepId def) {
  const MaterialGraph& g = layer.graph;
  std::vector<std::optional<std::string>> out;
  if (auto m = g.material_defs.find(def); m != g.material_defs.end()) {
    out.push_back(m->second.name);
    out.push_back(m->second.category);
  } else if (auto l = g.material_lists.find(def); l != g.material_lists.end()) {
    for (StepId member : l->second) push_material_pair(g, member, out);
  } else if (auto s = g.layer_sets.find(def); s != g.layer_sets.end()) {
    push_set(g, def, s->second, g.layers, out);
  } else if (auto p = g.profile_sets.find(def); p != g.profile_sets.end()) {
    push_set(g, def, p->second, g.profiles, out);
  } else if (auto c = g.constituent_sets.find(def); c != g.constituent_sets.end()) {
    push_set(g, def, c->second, g.constituents, out);
  } else {
    // A layer, profile or constituent assigned on its own gives its name, category and material
    // texts, without the leading set name that push_set writes.
    const MaterialPart* part = nullptr;
    if (auto it = g.layers.find(def); it != g.layers.end()) part = &it->second;
    else if (auto it2 = g.profiles.find(def); it2 != g.profiles.end()) part = &it2->second;
    else if (auto it3 = g.constituents.find(def); it3 != g.constituents.end()) part = &it3->second;
    if (part) {
      out.push_back(part->name);
      out.push_back(part->category);
      push_material_pair(g, part->material, out);
    }
  }
  return out;
}

// Eval uses this both to filter applicable entities, where it passes Required, and to test
// requirements.
CheckResult check_requirement(const EvalContext& ctx, const PlanFacet& facet,
                              Cardinality cardinality, const SplitRecord& record) {
  return std::visit(
      [&](const auto& f) -> CheckResult {
        using F = std::decay_t<decltype(f)>;
        // The choice is made at compile time, and the final branch takes whatever alternative is
        // left as partOf, so a new facet kind needs a branch of its own before it.
        if constexpr (std::is_same_v<F, ResolvedEntityFacet>)
          return check_entity(ctx, f, record);
        else if constexpr (std::is_same_v<F, PlanAttributeFacet>)
          return check_attribute(ctx, f, cardinality, record);
        else if constexpr (std::is_same_v<F, PlanPropertyFacet>)
          return check_property_facet(ctx, f, cardinality, record);
        else if constexpr (std::is_same_v<F, PlanClassificationFacet>)
          return check_classification(ctx, f, cardinality, record);
        else if constexpr (std::is_same_v<F, PlanMaterialFacet>)
          return check_material(ctx, f, cardinality, record);
        else
          return check_part_of(ctx, f, cardinality, record);
      },
      facet.body);
}

}  // namespace brenlow::ids
