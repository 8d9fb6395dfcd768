// The partOf check: is the entity part of an entity of a given class (and predefined type)
// through one kind of relationship? Group assignment and voids/fills look at the direct parent
// only; spatial containment at the element's own container or, for a part of an aggregate, at
// the container of its nearest whole that has one; aggregation, nesting and a facet without a
// relation walk up the ancestors until one matches.
#include <array>

#include "ids/checks.h"
#include "ids/labels.h"
#include "ids/report.h"

namespace brenlow::ids {

namespace {

// The longest chain of ancestors a walk follows. Real decompositions are a few dozen levels
// deep at most; the cap keeps a crafted chain from making every check walk the whole file.
constexpr size_t kMaxPartOfWalk = 1024;

struct ParentMatch {
  enum class Kind : uint8_t { NoParent, Match, EntityMismatch, PredefinedMismatch };
  Kind kind = Kind::NoParent;
  std::string text;
};

std::optional<StepId> lookup(const ParentMap& map, StepId id) { return map.find(id); }

// Only elements, annotations and grids (positioning elements in IFC4X3) have a spatial
// container.
bool has_spatial_container(const SchemaTables& schema, IfcVersion version, std::string_view class_name) {
  static constexpr std::array<std::string_view, 3> kRoots = {"IFCELEMENT", "IFCANNOTATION",
                                                             "IFCGRID"};
  static constexpr std::array<std::string_view, 3> kRoots4x3 = {"IFCELEMENT", "IFCANNOTATION",
                                                                "IFCPOSITIONINGELEMENT"};
  const auto& roots = version == IfcVersion::Ifc4x3Add2 ? kRoots4x3 : kRoots;
  for (std::string_view root : roots)
    if (schema_is_subtype(schema, class_name, root)) return true;
  return false;
}

// The element's own container.
std::optional<StepId> element_container(const RelationLayer& rel, const SchemaTables& schema,
                                        IfcVersion version, StepId id,
                                        std::string_view class_name) {
  if (!has_spatial_container(schema, version, class_name)) return std::nullopt;
  return lookup(rel.contained_by, id);
}

// Where an element is contained: its own container or, when it has none, the container of the
// first whole up its chain of aggregates that has one of its own (a part of an assembly, a stair
// flight, a railing part is where its whole is). The wholes themselves never count; a chain that
// loops or runs past the walk's cap gives none.
std::optional<StepId> spatial_container(const EvalContext& ctx, const RelationLayer& rel, StepId id,
                                        std::string_view class_name) {
  if (!has_spatial_container(ctx.schema, ctx.ifc_version, class_name)) return std::nullopt;
  if (auto own = lookup(rel.contained_by, id)) return own;
  HashSet<StepId> visited;
  visited.insert(id);
  StepId part = id;
  for (size_t step = 0; step < kMaxPartOfWalk; ++step) {
    const std::optional<StepId> whole = lookup(rel.aggregated_by, part);
    if (!whole || !visited.insert(*whole).second) return std::nullopt;
    if (const auto name = entity_type_name(ctx, *whole))
      if (auto c = element_container(rel, ctx.schema, ctx.ifc_version, *whole, *name)) return c;
    part = *whole;
  }
  return std::nullopt;
}

std::optional<StepId> direct_parent(const EvalContext& ctx, const RelationLayer& rel, StepId id) {
  const auto name = entity_type_name(ctx, id);
  if (!name) return std::nullopt;
  if (auto p = element_container(rel, ctx.schema, ctx.ifc_version, id, *name)) return p;
  for (const ParentMap* map :
       {&rel.aggregated_by, &rel.nested_by, &rel.fills_opening, &rel.voids_element,
        &rel.grouped_by})
    if (auto p = lookup(*map, id)) return p;
  return std::nullopt;
}

struct PredefinedTest {
  bool matched = false;
  std::optional<std::string> value;
};

// Unlike the entity check there is no user-defined rule here: USERDEFINED is compared like any
// other text.
Result<PredefinedTest, IdsError> predefined_type_matches(
    const EvalContext& ctx, const std::optional<CompiledRestriction>& predefined, StepId id) {
  if (!predefined) return PredefinedTest{true, std::nullopt};
  const auto name = entity_type_name(ctx, id);
  if (!name) return PredefinedTest{};
  auto record = referenced_record(ctx.table, id, *name);
  if (!record) return std::unexpected(std::move(record.error()));
  auto resolved = resolve_predefined_type(ctx, *record);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (!resolved->value) return PredefinedTest{};
  const bool matched = accepts_string(*predefined, *resolved->value);
  return PredefinedTest{matched, std::move(resolved->value)};
}

Result<ParentMatch, IdsError> entity_facet_matches(const EvalContext& ctx,
                                                   const ResolvedEntityFacet& facet,
                                                   std::optional<StepId> parent,
                                                   bool test_predefined_on_mismatch) {
  if (!parent) return ParentMatch{};
  std::string class_name = entity_type_upper(ctx, *parent);
  const auto name = entity_type_name(ctx, *parent);
  const bool class_matches = name && enum_contains(facet.names, *name);
  if (!class_matches && !test_predefined_on_mismatch)
    return ParentMatch{ParentMatch::Kind::EntityMismatch, std::move(class_name)};
  auto test = predefined_type_matches(ctx, facet.predefined_type, *parent);
  if (!test) return std::unexpected(std::move(test.error()));
  if (!test->matched)
    return ParentMatch{ParentMatch::Kind::PredefinedMismatch, test->value.value_or("None")};
  return ParentMatch{class_matches ? ParentMatch::Kind::Match : ParentMatch::Kind::EntityMismatch,
                     std::move(class_name)};
}

template <class Next>
Result<ParentMatch, IdsError> walk(const EvalContext& ctx, const ResolvedEntityFacet& facet,
                                   StepId start, Next&& next) {
  HashSet<StepId> visited;
  visited.insert(start);
  std::vector<std::string> chain;
  std::optional<StepId> parent = next(start);
  if (!parent) return ParentMatch{};
  auto mismatch = [&]() {
    return ParentMatch{ParentMatch::Kind::EntityMismatch, join_values_repr(chain)};
  };
  while (parent) {
    const StepId p = *parent;
    if (!visited.insert(p).second || chain.size() >= kMaxPartOfWalk) return mismatch();
    chain.push_back(entity_type_upper(ctx, p));
    const auto name = entity_type_name(ctx, p);
    if (name && enum_contains(facet.names, *name)) {
      if (!facet.predefined_type) return ParentMatch{ParentMatch::Kind::Match, chain.back()};
      std::string class_name = chain.back();
      auto test = predefined_type_matches(ctx, facet.predefined_type, p);
      if (!test) return std::unexpected(std::move(test.error()));
      chain.back() += '.';
      chain.back() += test->value.value_or("None");
      if (test->matched) return ParentMatch{ParentMatch::Kind::Match, std::move(class_name)};
      return mismatch();
    }
    parent = next(p);
  }
  return mismatch();
}

}  // namespace

CheckResult check_part_of(const EvalContext& ctx, const PlanPartOfFacet& facet,
                          Cardinality cardinality, const SplitRecord& record) {
  if (!ctx.relation) return std::unexpected(IdsError{IdsIfcInvalid{missing_layer_message("relation")}});
  const RelationLayer& rel = *ctx.relation;
  const ResolvedEntityFacet& entity = facet.entity;

  Result<ParentMatch, IdsError> found;
  if (!facet.relation) {
    found = walk(ctx, entity, record.id, [&](StepId id) { return direct_parent(ctx, rel, id); });
  } else {
    switch (*facet.relation) {
      case PartOfRelation::Aggregates:
        found = walk(ctx, entity, record.id, [&](StepId id) { return lookup(rel.aggregated_by, id); });
        break;
      case PartOfRelation::Nests:
        found = walk(ctx, entity, record.id, [&](StepId id) { return lookup(rel.nested_by, id); });
        break;
      case PartOfRelation::ContainedInSpatialStructure:
        found = entity_facet_matches(ctx, entity, spatial_container(ctx, rel, record.id, record.type_name),
                                     false);
        break;
      case PartOfRelation::AssignsToGroup:
        found = entity_facet_matches(ctx, entity, lookup(rel.grouped_by, record.id), true);
        break;
      case PartOfRelation::VoidsOrFillsElement: {
        std::optional<StepId> parent;
        if (schema_is_subtype(ctx.schema, record.type_name, "IFCOPENINGELEMENT")) {
          parent = lookup(rel.voids_element, record.id);
        } else if (auto opening = lookup(rel.fills_opening, record.id)) {
          parent = lookup(rel.voids_element, *opening);
        }
        found = entity_facet_matches(ctx, entity, parent, false);
        break;
      }
    }
  }
  if (!found) return std::unexpected(std::move(found.error()));

  ParentMatch& m = *found;
  if (cardinality == Cardinality::Prohibited) {
    if (m.kind != ParentMatch::Kind::Match) return RequirementOutcome::pass();
    return RequirementOutcome::failure(reason::kProhibitedPresent, std::move(m.text),
                                       source::kInstance);
  }
  switch (m.kind) {
    case ParentMatch::Kind::NoParent:
      return RequirementOutcome::failure(reason::kPartOfMissing, std::nullopt, std::nullopt);
    case ParentMatch::Kind::Match: {
      RequirementOutcome o = RequirementOutcome::pass();
      o.actual = std::move(m.text);
      o.value_source = source::kInstance;
      return o;
    }
    case ParentMatch::Kind::EntityMismatch:
      return RequirementOutcome::failure(reason::kPartOfEntityMismatch, std::move(m.text),
                                         source::kInstance);
    case ParentMatch::Kind::PredefinedMismatch: {
      RequirementOutcome o = RequirementOutcome::failure(reason::kPartOfEntityMismatch,
                                                         std::move(m.text), source::kInstance);
      o.reason_detail = reason::kDetailPredefinedType;
      return o;
    }
  }
  return RequirementOutcome::pass();
}

}  // namespace brenlow::ids
