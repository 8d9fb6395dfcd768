#include "ids/eval.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <exception>
#include <span>
#include <utility>

#include "ids/attrs.h"
#include "ids/checks.h"
#include "ids/labels.h"
#include "ids/reader.h"
#include "util/stop.h"

namespace brenlow::ids {

namespace {

std::string join_versions(const std::vector<IfcVersion>& versions) {
  std::string out;
  for (IfcVersion v : versions) {
    if (!out.empty()) out += ' ';
    out += name_of(v);
  }
  return out;
}

// ---- universe -------------------------------------------------------------------------------

// Appends the ids of every record of the listed classes (positions in the entity list).
void append_classes(const EvalContext& ctx, const std::vector<size_t>& classes,
                    std::vector<StepId>& out) {
  const auto& by_class = ctx.records_by_class();
  size_t total = out.size();
  for (size_t c : classes) total += by_class[c].size();
  out.reserve(total);
  for (size_t c : classes)
    for (uint32_t pos : by_class[c]) out.push_back(ctx.table.ids[pos]);
}

// The classes (positions in the entity list) for which `keep` holds, among those with records.
template <class Keep>
std::vector<size_t> classes_where(const EvalContext& ctx, Keep&& keep) {
  std::vector<size_t> out;
  const auto& by_class = ctx.records_by_class();
  const NameList entities = ctx.schema.entities();
  for (size_t c = 0; c < by_class.size(); ++c)
    if (!by_class[c].empty() && keep(entities[c])) out.push_back(c);
  return out;
}

// A universe of this many ids or more is sorted in pieces side by side, which are then merged.
constexpr size_t kIdsPerSortedPiece = size_t{1} << 15;
constexpr size_t kMaxSortedPieces = 16;

// Sorts the ids and drops repeats. With a parallel loop a long list is sorted in pieces side by
// side, and the sorted pieces merged in pairs, the pairs of a round side by side.
void sort_unique(std::vector<StepId>& ids, const ParallelFor* parallel_for) {
  const size_t n = ids.size();
  const size_t pieces = parallel_for ? std::bit_floor(std::min(kMaxSortedPieces, n / kIdsPerSortedPiece)) : 0;
  if (pieces < 2) {
    std::sort(ids.begin(), ids.end());
  } else {
    auto begin_of = [&](size_t p) { return ptrdiff_t(n * p / pieces); };
    (*parallel_for)(pieces, [&](size_t p) {
      std::sort(ids.begin() + begin_of(p), ids.begin() + begin_of(p + 1));
    });
    std::vector<StepId> other(n);
    std::vector<StepId>* from = &ids;
    std::vector<StepId>* to = &other;
    for (size_t width = 1; width < pieces; width *= 2) {
      (*parallel_for)(pieces / (2 * width), [&](size_t m) {
        const ptrdiff_t a = begin_of(2 * width * m), b = begin_of(2 * width * m + width),
                        c = begin_of(2 * width * (m + 1));
        std::merge(from->begin() + a, from->begin() + b, from->begin() + b, from->begin() + c,
                   to->begin() + a);
      });
      std::swap(from, to);
    }
    if (from != &ids) ids.swap(other);
  }
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

std::vector<StepId> choose_universe(const EvalContext& ctx, const ResolvedPlan& plan,
                                    const ParallelFor* parallel_for) {
  std::vector<StepId> universe;
  if (plan.applicability.empty()) return universe;
  const PlanFacet& first = plan.applicability.front();
  if (const auto* entity = std::get_if<ResolvedEntityFacet>(&first.body)) {
    if (const auto* exact = std::get_if<ExactEntity>(&entity->names)) {
      if (auto c = ctx.schema.entity_index(exact->name)) append_classes(ctx, {*c}, universe);
    } else if (const auto* any = std::get_if<AnyOfEntities>(&entity->names)) {
      std::vector<size_t> classes;
      for (std::string_view name : any->names)
        if (auto c = ctx.schema.entity_index(name)) classes.push_back(*c);
      append_classes(ctx, classes, universe);
    } else {
      // IFC2X3: the occurrences typed by the companion type class or its subtypes.
      const auto& companion = std::get<EntityWithTypeCompanion>(entity->names);
      const auto types = classes_where(ctx, [&](std::string_view name) {
        return schema_is_subtype(ctx.schema, name, companion.type_name);
      });
      std::vector<StepId> type_ids;
      append_classes(ctx, types, type_ids);
      for (StepId t : type_ids)
        if (auto it = ctx.type_elements.find(t); it != ctx.type_elements.end())
          universe.insert(universe.end(), it->second.begin(), it->second.end());
    }
  } else if (const auto* attribute = std::get_if<PlanAttributeFacet>(&first.body)) {
    const std::string* simple = attribute->name.simple();
    const auto classes = classes_where(ctx, [&](std::string_view name) {
      for (SchemaAttribute a : ctx.schema.attributes(name)) {
        if (simple ? a.name == *simple : accepts_string(attribute->name, a.name)) return true;
      }
      return false;
    });
    append_classes(ctx, classes, universe);
  } else {
    const bool with_resources = kind_of(first) == FacetKind::Property &&
                                ctx.ifc_version != IfcVersion::Ifc2x3;
    const auto classes = classes_where(ctx, [&](std::string_view name) {
      return schema_is_subtype(ctx.schema, name, "IFCOBJECTDEFINITION") ||
             (with_resources && (schema_is_subtype(ctx.schema, name, "IFCMATERIALDEFINITION") ||
                                 schema_is_subtype(ctx.schema, name, "IFCPROFILEDEF")));
    });
    append_classes(ctx, classes, universe);
  }
  sort_unique(universe, parallel_for);
  return universe;
}

// ---- rows -----------------------------------------------------------------------------------

void append_spec_head(SpecsTable& s, uint32_t ids_index, uint32_t spec_index, const SpecPlan& plan) {
  s.ids_index.push_back(int32_t(ids_index));
  s.spec_index.push_back(int32_t(spec_index));
  s.name.push_back(plan.name);
  s.identifier.push_back(plan.identifier);
  s.description.push_back(plan.description);
  s.instructions.push_back(plan.instructions);
  s.ifc_versions.push_back(join_versions(plan.ifc_versions));
  s.cardinality.push_back(name_of(plan.cardinality));
  s.applicability_label.push_back(plan.applicability_label);
  s.requirement_labels.push_back(plan.requirement_labels);
}

IdsError located(uint32_t spec_index, std::string_view section, size_t position,
                 std::string message) {
  return facet_error_path(spec_index, section, uint32_t(position), std::move(message));
}

std::string fill_sentence(std::string_view tmpl, std::string_view value) {
  std::string out(tmpl);
  if (auto p = out.find("{}"); p != std::string::npos) out.replace(p, 2, value);
  return out;
}

}  // namespace

std::string failure_sentence(const RequirementOutcome& o, FacetKind kind,
                             const std::optional<std::string>& required_data_type) {
  const std::string_view shown = o.display_actual ? std::string_view(*o.display_actual)
                                 : o.actual       ? std::string_view(*o.actual)
                                                  : std::string_view("None");
  const std::string_view code = o.reason_code.value_or(reason::kEntityMismatch);
  using namespace reason;
  if (code == kEntityMismatch)
    return fill_sentence("The entity class \"{}\" does not meet the required IFC class", shown);
  if (code == kPredefinedMismatch)
    return fill_sentence("The predefined type \"{}\" does not meet the required type", shown);
  if (code == kAttrMissing)
    return o.actual ? fill_sentence("The attribute value \"{}\" is empty", shown)
                    : std::string("The required attribute did not exist");
  if (code == kAttrValueMismatch)
    return fill_sentence("The attribute value \"{}\" does not match the requirement", shown);
  if (code == kPsetMissing) return "The required property set does not exist";
  if (code == kPropMissing || code == kPropNull || code == kPropUnsupported)
    return "The property set does not contain the required property";
  if (code == kPropDatatypeMismatch)
    return fmt::format(
        "The property's data type \"{}\" does not match the required data type of \"{}\"", shown, required_data_type ? std::string_view(*required_data_type)
                                                 : std::string_view("None"));
  if (code == kPropValueMismatch)
    return fill_sentence(o.reason_detail == kDetailValues
                             ? "The property values \"{}\" do not match the requirements"
                             : "The property value \"{}\" does not match the requirements",
                         shown);
  if (code == kClassMissing) return "The entity has no classification";
  if (code == kClassValueMismatch)
    return fill_sentence("The references \"{}\" do not match the requirements", shown);
  if (code == kClassSystemMismatch)
    return fill_sentence("The systems \"{}\" do not match the requirements", shown);
  if (code == kMaterialMissing) return "The entity has no material";
  if (code == kMaterialValueMismatch)
    return fill_sentence(
        "The material names and categories of \"{}\" does not match the requirement", shown);
  if (code == kPartOfMissing) return "The entity has no relationship";
  if (code == kPartOfEntityMismatch)
    return fill_sentence(o.reason_detail == kDetailPredefinedType
                             ? "The entity has a relationship with incorrect predefined type: \"{}\""
                             : "The entity has a relationship with incorrect entities: \"{}\"",
                         shown);
  if (code == kProhibitedPresent) {
    switch (kind) {
      case FacetKind::Entity:
        return "The requirements were not met for some inexplicable reason. Good luck!";
      case FacetKind::Attribute:
        return "The attribute value should not have met the requirement";
      case FacetKind::Property:
        return "The property should not have met the requirement";
      case FacetKind::Classification:
        return "The classification should not have met the requirement";
      case FacetKind::Material:
        return "The material should not have met the requirement";
      case FacetKind::PartOf:
        return "The relationship should not have met the requirement";
    }
  }
  return std::string(code);
}

namespace {

// The plans of a call are evaluated this many at a time (see evaluate_plans): pieces enough
// for every thread of the pool, while the universes held at once stay those of a few dozen
// plans however many the documents have.
constexpr size_t kPlansAtOnce = 32;

// A universe is cut into pieces of at least this many ids, evaluated side by side.
constexpr size_t kIdsPerPiece = 512;
constexpr size_t kMaxPieces = 256;

size_t piece_count(size_t n, const ParallelFor* parallel_for) {
  return parallel_for && n >= 2 * kIdsPerPiece ? std::min(kMaxPieces, n / kIdsPerPiece) : 1;
}

// Runs body(0) ... body(n - 1) on parts[0] ... parts[n - 1], side by side when there is a
// parallel loop. An internal fault is kept in its part's `fault`, to be raised only when the
// parts are taken in order and that part is reached.
template <class Parts, class Body>
void run_pieces(const ParallelFor* parallel_for, Parts& parts, const Body& body) {
  auto guarded = [&](size_t i) {
    try {
      body(i);
    } catch (...) {
      parts[i].fault = std::current_exception();
    }
  };
  if (parts.size() == 1 || !parallel_for) {
    for (size_t i = 0; i < parts.size(); ++i) guarded(i);
    return;
  }
  (*parallel_for)(parts.size(), guarded);
}

// The ids of [begin, end) that pass every applicability facet, in order; stops at the first error.
struct ApplicablePiece {
  std::vector<StepId> ids;
  std::optional<IdsError> error;
  std::exception_ptr fault;
};

void filter_applicable(const EvalContext& ctx, const ResolvedPlan& resolved, size_t skip_first,
                       std::span<const StepId> universe, ApplicablePiece& out) {
  for (StepId id : universe) {
    const auto name = entity_type_name(ctx, id);
    if (!name) continue;
    if (skip_first == resolved.applicability.size()) {
      // Nothing left to check: the universe is the applicable set.
      out.ids.push_back(id);
      continue;
    }
    auto record = referenced_record(ctx.table, id, *name);
    if (!record) {
      out.error = std::move(record.error());
      return;
    }
    bool applies = true;
    for (size_t i = skip_first; i < resolved.applicability.size(); ++i) {
      auto outcome = check_requirement(ctx, resolved.applicability[i], Cardinality::Required, *record);
      if (!outcome) {
        out.error = std::move(outcome.error());
        return;
      }
      if (!outcome->passed) {
        applies = false;
        break;
      }
    }
    if (applies) out.ids.push_back(id);
  }
}

// The element and failure rows of some applicable ids, in order; stops at the first error with
// the rows made before it.
struct RowsPiece {
  ElementsTable elements;
  FailuresTable failures;
  int64_t passed = 0;
  int64_t failed = 0;
  std::optional<IdsError> error;
  std::exception_ptr fault;
};

Result<void, IdsError> element_rows(const EvalContext& ctx, uint32_t spec_index, const SpecPlan& plan,
                                    const ResolvedPlan& resolved, std::span<const StepId> ids,
                                    RowsPiece& out) {
  ElementsTable& el = out.elements;
  FailuresTable& fl = out.failures;
  const bool prohibited = plan.cardinality == Cardinality::Prohibited;
  for (StepId id : ids) {
    const auto name = entity_type_name(ctx, id);
    if (!name) continue;
    auto rec = referenced_record(ctx.table, id, *name);
    if (!rec) return std::unexpected(std::move(rec.error()));
    const SplitRecord& record = *rec;

    std::optional<std::string> guid;
    if (ctx.is_rooted(*name)) {
      auto g = record_attribute(record, 0, AttributeKind::String);
      if (!g) return std::unexpected(std::move(g.error()));
      if (g->kind == AttrValue::Kind::String || g->kind == AttrValue::Kind::Enum)
        guid = std::move(g->text);
    }

    int16_t n_failed = 0;
    bool failed = false;
    if (prohibited) {
      failed = true;
    } else {
      for (size_t j = 0; j < resolved.requirements.size(); ++j) {
        const RequirementPlan& req = resolved.requirements[j];
        auto outcome = check_requirement(ctx, req.facet, req.cardinality, record);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        if (outcome->passed) continue;
        failed = true;
        if (n_failed < INT16_MAX) ++n_failed;
        const FacetKind kind = kind_of(req.facet);
        std::optional<std::string> data_type;
        if (const auto* p = std::get_if<PlanPropertyFacet>(&req.facet.body)) data_type = p->data_type;
        fl.spec_index.push_back(int32_t(spec_index));
        fl.step_id.push_back(int64_t(id));
        fl.guid.push_back(guid);
        fl.requirement_index.push_back(uint16_t(std::min<size_t>(j, UINT16_MAX)));
        fl.facet_type.push_back(kFacetTypeNames[size_t(kind)]);
        fl.facet_cardinality.push_back(name_of(req.cardinality));
        fl.reason_code.push_back(outcome->reason_code.value_or(reason::kEntityMismatch));
        fl.expected.push_back(req.label);
        fl.reason.push_back(failure_sentence(*outcome, kind, data_type));
        fl.actual.push_back(std::move(outcome->actual));
        fl.value_source.push_back(outcome->value_source);
      }
    }
    if (failed)
      ++out.failed;
    else
      ++out.passed;

    auto predefined = resolve_predefined_type(ctx, record);
    if (!predefined) return std::unexpected(std::move(predefined.error()));
    auto name_attr = named_attribute(ctx, record, "Name");
    if (!name_attr) return std::unexpected(std::move(name_attr.error()));
    auto description = named_attribute(ctx, record, "Description");
    if (!description) return std::unexpected(std::move(description.error()));
    auto tag = named_attribute(ctx, record, "Tag");
    if (!tag) return std::unexpected(std::move(tag.error()));
    std::optional<int64_t> type_id;
    if (!ctx.is_type_object(*name))
      if (auto t = ctx.element_type.find(id); t != ctx.element_type.end())
        type_id = int64_t(t->second);

    el.spec_index.push_back(int32_t(spec_index));
    el.step_id.push_back(int64_t(id));
    el.guid.push_back(std::move(guid));
    el.entity.push_back(*name);
    el.predefined_type.push_back(std::move(predefined->value));
    el.name.push_back(std::move(*name_attr));
    el.description.push_back(std::move(*description));
    el.tag.push_back(std::move(*tag));
    el.type_step_id.push_back(type_id);
    el.status.push_back(failed ? status::kFail : status::kPass);
    el.n_failed.push_back(n_failed);
  }
  return {};
}

// One specification's element and failure rows, in pieces to be joined in order.
struct SpecRows {
  std::vector<ElementsTable> elements;
  std::vector<FailuresTable> failures;
};

#ifdef BRENLOW_FAULT_INJECTION
std::atomic<size_t> g_plans_held{0};
std::atomic<size_t> g_plans_held_peak{0};
#endif

// Whether a plan holds its evaluation state (universe, applicable entities, row pieces); test
// builds count the plans that do, and the most that did at once.
class HeldMark {
 public:
  HeldMark() = default;
  HeldMark(HeldMark&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  HeldMark& operator=(HeldMark&& o) noexcept {
    if (this != &o) {
      clear();
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }
  ~HeldMark() { clear(); }

  void set() {
    if (held_) return;
    held_ = true;
#ifdef BRENLOW_FAULT_INJECTION
    const size_t now = g_plans_held.fetch_add(1) + 1;
    size_t peak = g_plans_held_peak.load();
    while (now > peak && !g_plans_held_peak.compare_exchange_weak(peak, now)) {
    }
#endif
  }
  void clear() {
    if (!held_) return;
    held_ = false;
#ifdef BRENLOW_FAULT_INJECTION
    g_plans_held.fetch_sub(1);
#endif
  }

 private:
  bool held_ = false;
};

// One specification's evaluation in steps: begin (the specs head, and the universe cut into
// pieces), the applicability pieces, take_applicable (the pieces joined in order), the row
// pieces, and finish (the rows joined in order, and the outcome). The pieces of a step are
// independent, so the pieces of many plans can share one loop.
struct PlanRun {
  uint32_t ids_index = 0;
  uint32_t spec_index = 0;
  const SpecPlan* plan = nullptr;
  const ResolvedPlan* resolved = nullptr;  // none once the outcome is written
  std::vector<StepId> universe;
  size_t skip_first = 0;
  std::vector<ApplicablePiece> filter_parts;
  std::vector<StepId> applicable;
  std::vector<RowsPiece> row_parts;
  HeldMark held;  // set from the universe's choice until let_go gives its room back
};

// Gives a vector's memory back (`v = {}` would not: it assigns an empty list and keeps the room).
template <class T>
void give_back(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

// Lets go of what a plan's evaluation holds besides the rows it gave.
void let_go(PlanRun& run) {
  run.resolved = nullptr;
  give_back(run.universe);
  give_back(run.filter_parts);
  give_back(run.applicable);
  give_back(run.row_parts);
  // The plan holds state while any of it keeps room.
  if (run.universe.capacity() + run.filter_parts.capacity() + run.applicable.capacity() +
          run.row_parts.capacity() == 0)
    run.held.clear();
}

// Writes the specs head; a skipped or unsupported plan gets its outcome at once. Otherwise the
// universe is chosen and cut into pieces (one without a parallel loop).
void begin_plan(const EvalContext& ctx, PlanRun& run, SpecsTable& specs,
                const ParallelFor* parallel_for) {
  const SpecPlan& plan = *run.plan;
  append_spec_head(specs, run.ids_index, run.spec_index, plan);
  if (std::holds_alternative<SkippedPlan>(plan.state)) {
    push_spec_outcome(specs, status::kSkippedIfcVersion, std::nullopt, std::nullopt, 0, 0, 0);
    return;
  }
  if (const auto* u = std::get_if<UnsupportedPlan>(&plan.state)) {
    push_spec_outcome(specs, status::kUnsupported, std::nullopt, u->feature, 0, 0, 0);
    return;
  }
  const ResolvedPlan& resolved = std::get<ResolvedPlan>(plan.state);
  run.held.set();
  run.universe = choose_universe(ctx, resolved, parallel_for);
  if (!resolved.applicability.empty()) {
    if (const auto* e = std::get_if<ResolvedEntityFacet>(&resolved.applicability.front().body);
        e && !e->predefined_type)
      run.skip_first = 1;
  }
  run.filter_parts.resize(piece_count(run.universe.size(), parallel_for));
  run.resolved = &resolved;
}

void filter_piece(const EvalContext& ctx, PlanRun& run, size_t p) {
  const size_t pieces = run.filter_parts.size(), n = run.universe.size();
  const size_t begin = n * p / pieces, end = n * (p + 1) / pieces;
  filter_applicable(ctx, *run.resolved, run.skip_first,
                    std::span<const StepId>(run.universe).subspan(begin, end - begin),
                    run.filter_parts[p]);
}

// The applicable entities, the pieces taken in order, so the first error is the one a single
// pass meets; then the applicable entities are cut into pieces for the rows.
Result<void, IdsError> take_applicable(PlanRun& run, const ParallelFor* parallel_for) {
  size_t total = 0;
  for (const ApplicablePiece& part : run.filter_parts) {
    if (part.fault) std::rethrow_exception(part.fault);
    if (part.error) return std::unexpected(*part.error);
    total += part.ids.size();
  }
  run.applicable.reserve(total);
  for (const ApplicablePiece& part : run.filter_parts)
    run.applicable.insert(run.applicable.end(), part.ids.begin(), part.ids.end());
  give_back(run.filter_parts);
  give_back(run.universe);
  run.row_parts.resize(piece_count(run.applicable.size(), parallel_for));
  return {};
}

void rows_piece(const EvalContext& ctx, PlanRun& run, size_t p) {
  const size_t pieces = run.row_parts.size(), n = run.applicable.size();
  const size_t begin = n * p / pieces, end = n * (p + 1) / pieces;
  auto r = element_rows(ctx, run.spec_index, *run.plan, *run.resolved,
                        std::span<const StepId>(run.applicable).subspan(begin, end - begin),
                        run.row_parts[p]);
  if (!r) run.row_parts[p].error = std::move(r.error());
}

// One element row per applicable entity, with its failed requirements before it: the pieces
// joined in order up to the first error; then the specs outcome.
Result<void, IdsError> finish_plan(PlanRun& run, SpecsTable& specs, SpecRows& rows) {
  int64_t n_passed = 0, n_failed_entities = 0;
  size_t used = 0;
  std::optional<IdsError> error;
  for (; used < run.row_parts.size(); ++used) {
    RowsPiece& part = run.row_parts[used];
    if (part.fault) std::rethrow_exception(part.fault);
    n_passed += part.passed;
    n_failed_entities += part.failed;
    if (part.error) {
      error = std::move(part.error);
      ++used;
      break;
    }
  }
  for (size_t p = 0; p < used; ++p) {
    rows.elements.push_back(std::move(run.row_parts[p].elements));
    rows.failures.push_back(std::move(run.row_parts[p].failures));
  }
  if (error) return std::unexpected(std::move(*error));

  const Cardinality cardinality = run.plan->cardinality;
  const int64_t a = int64_t(run.applicable.size());
  if (cardinality == Cardinality::Required && a == 0) {
    push_spec_outcome(specs, status::kFail, reason::kSpecNoApplicable, std::nullopt, a, n_passed,
                      n_failed_entities);
  } else if (cardinality == Cardinality::Prohibited && a > 0) {
    push_spec_outcome(specs, status::kFail, reason::kSpecProhibitedApplicable, std::nullopt, a,
                      n_passed, n_failed_entities);
  } else {
    push_spec_outcome(specs, n_failed_entities > 0 ? status::kFail : status::kPass, std::nullopt,
                      std::nullopt, a, n_passed, n_failed_entities);
  }
  return {};
}

// evaluate_specification, with the specs row written to `specs` and the other rows to `rows`.
Result<void, IdsError> evaluate_into(const EvalContext& ctx, uint32_t ids_index, uint32_t spec_index,
                                     const SpecPlan& plan, SpecsTable& specs, SpecRows& rows,
                                     const ParallelFor* parallel_for) {
  if (!ctx.shared()) parallel_for = nullptr;  // its lookups may not be read side by side
  PlanRun run;
  run.ids_index = ids_index;
  run.spec_index = spec_index;
  run.plan = &plan;
  begin_plan(ctx, run, specs, parallel_for);
  if (!run.resolved) return {};
  run_pieces(parallel_for, run.filter_parts, [&](size_t p) { filter_piece(ctx, run, p); });
  if (auto r = take_applicable(run, parallel_for); !r) return r;
  run_pieces(parallel_for, run.row_parts, [&](size_t p) { rows_piece(ctx, run, p); });
  return finish_plan(run, specs, rows);
}

}  // namespace

Result<void, IdsError> evaluate_specification(const EvalContext& ctx, uint32_t ids_index,
                                              uint32_t spec_index, const SpecPlan& plan,
                                              IdsReport& report, const ParallelFor* parallel_for) {
  SpecRows rows;
  auto r = evaluate_into(ctx, ids_index, spec_index, plan, report.specs, rows, parallel_for);
  join_tables(report.elements, rows.elements);
  join_tables(report.failures, rows.failures);
  return r;
}

#ifdef BRENLOW_FAULT_INJECTION
size_t take_plans_held_peak() { return g_plans_held_peak.exchange(g_plans_held.load()); }
#endif

Result<IdsReport, IdsError> evaluate_plans(const std::vector<DocumentPlans>& documents,
                                           const EntityTable& table, IfcVersion version,
                                           const ParallelFor* parallel_for,
                                           std::shared_ptr<void>* leftovers) {
  LayerNeeds needs;
  for (const DocumentPlans& d : documents) needs |= d.needs;
  // On the heap, so that the caller may keep it past this call (see `leftovers`).
  struct Layers {
    Layers(const EntityTable& t, IfcVersion v, const ParallelFor* p) : ctx(t, v), parallel_for(p) {}
    // Also on the way out of a call that was stopped or failed, while its exception unwinds: the
    // release runs to its end unstopped, and when it cannot (memory exhausted), the layers go
    // with the context instead.
    ~Layers() {
      try {
        const StopScope unstopped(nullptr, false);
        ctx.release(parallel_for);
      } catch (...) {
      }
    }
    EvalContext ctx;
    const ParallelFor* parallel_for;
  };
  auto layers = std::make_shared<Layers>(table, version, parallel_for);
  EvalContext& ctx = layers->ctx;
  build_layers(ctx, needs, parallel_for);
  ctx.share(parallel_for);

  // Every plan is evaluated into rows of its own, then the rows are taken plan after plan, so
  // the report and the error that ends the call are those of one plan after another. The plans
  // are evaluated a window at a time, in order: a window's universes are let go as its
  // applicable entities are taken, the rest of its state once its rows are made, and the next
  // window is begun beside those rows. Besides the rows, a call holds the state of two windows'
  // plans at most (the universes of one), however many plans its documents have. With a
  // parallel loop each step runs side by side over the pieces of every plan of the window at
  // once (a loop per plan would leave the pieces of the largest plan to the thread that began
  // it), and a plan's step between them runs as its last piece ends, in the same loop.
  struct Evaluated {
    uint32_t document = 0;
    PlanRun run;
    SpecsTable spec;
    SpecRows rows;
    std::optional<IdsError> error;
    std::exception_ptr fault;
    bool busy() const { return run.resolved && !error && !fault; }
  };
  std::vector<Evaluated> plans;
  uint32_t s = 0;
  for (size_t d = 0; d < documents.size(); ++d) {
    for (const SpecPlan& plan : documents[d].plans) {
      Evaluated& e = plans.emplace_back();
      e.document = uint32_t(d);
      e.run.ids_index = uint32_t(d);
      e.run.spec_index = s++;
      e.run.plan = &plan;
    }
  }
  // Begins the plans of a window; a fault is kept in its plan.
  auto begin = [&](std::span<Evaluated> window, size_t i) {
    try {
      begin_plan(ctx, window[i].run, window[i].spec, parallel_for);
    } catch (...) {
      window[i].fault = std::current_exception();
    }
  };
  // One loop: body(plan, piece) for the pieces of every plan of the window still at work, and
  // then(plan) for each of them on the thread that ends its last piece; with them, the plans of
  // `next` are begun. A fault is kept in its piece (or plan), to be raised when the pieces are
  // taken in order; an error or fault of then() ends the plan's evaluation.
  auto pieces_then = [&](std::span<Evaluated> window, auto parts_of, auto body, auto then,
                         std::span<Evaluated> next) {
    std::array<std::atomic<uint32_t>, kPlansAtOnce> left;
    std::vector<std::pair<uint32_t, uint32_t>> tasks;  // (plan, piece); (kPlansAtOnce + plan of next, 0)
    for (size_t j = 0; j < next.size(); ++j) tasks.emplace_back(uint32_t(kPlansAtOnce + j), 0);
    constexpr uint32_t kNoPiece = UINT32_MAX;  // a plan without pieces: then() alone
    for (size_t i = 0; i < window.size(); ++i) {
      if (!window[i].busy()) continue;
      const size_t n = parts_of(window[i]).size();
      left[i].store(uint32_t(std::max<size_t>(n, 1)), std::memory_order_relaxed);
      for (size_t p = 0; p < n; ++p) tasks.emplace_back(uint32_t(i), uint32_t(p));
      if (n == 0) tasks.emplace_back(uint32_t(i), kNoPiece);
    }
    auto task = [&](size_t k) {
      const auto [i, p] = tasks[k];
      if (i >= kPlansAtOnce) return begin(next, i - kPlansAtOnce);
      Evaluated& e = window[i];
      if (p != kNoPiece) {
        try {
          body(e.run, p);
        } catch (...) {
          parts_of(e)[p].fault = std::current_exception();
        }
      }
      if (left[i].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      try {
        auto r = then(e);
        if (!r) e.error = std::move(r.error());
      } catch (...) {
        e.fault = std::current_exception();
      }
    };
    if (parallel_for && tasks.size() > 1) {
      (*parallel_for)(tasks.size(), task);
    } else {
      for (size_t k = 0; k < tasks.size(); ++k) task(k);
    }
  };
  auto window_at = [&](size_t first) {
    first = std::min(first, plans.size());
    return std::span<Evaluated>(plans.data() + first, std::min(kPlansAtOnce, plans.size() - first));
  };
  // Two loops a window: its applicable entities, then its rows beside the next window's begin.
  const std::span<Evaluated> head = window_at(0);
  run_pieces(parallel_for, head, [&](size_t i) { begin(head, i); });
  for (size_t first = 0; first < plans.size(); first += kPlansAtOnce) {
    const std::span<Evaluated> window = window_at(first);
    pieces_then(window, [](Evaluated& e) -> auto& { return e.run.filter_parts; },
                [&](PlanRun& run, size_t p) { filter_piece(ctx, run, p); },
                [&](Evaluated& e) { return take_applicable(e.run, parallel_for); }, {});
    pieces_then(window, [](Evaluated& e) -> auto& { return e.run.row_parts; },
                [&](PlanRun& run, size_t p) { rows_piece(ctx, run, p); },
                [&](Evaluated& e) { return finish_plan(e.run, e.spec, e.rows); },
                window_at(first + kPlansAtOnce));
    for (Evaluated& e : window) let_go(e.run);
  }

  std::vector<SpecsTable> specs;
  std::vector<ElementsTable> elements;
  std::vector<FailuresTable> failures;
  specs.reserve(plans.size());
  for (Evaluated& e : plans) {
    if (e.fault) std::rethrow_exception(e.fault);
    if (e.error) {
      const auto* unit = std::get_if<IdsMissingUnit>(&*e.error);
      if (!unit || !documents[e.document].mark_unsupported) return std::unexpected(std::move(*e.error));
      e.rows = SpecRows();
      // A declared unit that is refused is named, with why, after the unit type.
      std::string feature = fmt::format("unit:{}", unit->unit_type);
      if (!unit->refused.empty()) feature += fmt::format(": {}", unit->refused);
      push_spec_outcome(e.spec, status::kUnsupported, std::nullopt, std::move(feature), 0, 0, 0);
    }
    specs.push_back(std::move(e.spec));
    for (ElementsTable& t : e.rows.elements) elements.push_back(std::move(t));
    for (FailuresTable& t : e.rows.failures) failures.push_back(std::move(t));
  }
  if (leftovers) {
    *leftovers = std::move(layers);
  } else {
    layers.reset();
  }
  IdsReport report;
  join_reports(report, specs, elements, failures, parallel_for);
  return report;
}

Result<SpecPlan, IdsError> prepare_plan(const Specification& spec, IfcVersion version,
                                        bool mark_unsupported, bool filter_ifc_version,
                                        LayerNeeds& needs) {
  SpecPlan plan;
  plan.name = spec.name;
  plan.ifc_versions = spec.ifc_version;
  plan.identifier = spec.identifier;
  plan.description = spec.description;
  plan.instructions = spec.instructions;
  plan.index = spec.index;
  plan.cardinality = spec.cardinality;
  std::vector<std::string> labels;
  for (const Facet& f : spec.applicability)
    labels.push_back(describe_facet(f, LabelContext::Applicability, Cardinality::Required,
                                    spec.cardinality));
  plan.applicability_label = fmt::format("{}", fmt::join(labels, ", "));
  for (const Requirement& r : spec.requirements)
    plan.requirement_labels.push_back(
        describe_facet(r.facet, LabelContext::Requirement, r.cardinality, spec.cardinality));

  if (filter_ifc_version && std::find(spec.ifc_version.begin(), spec.ifc_version.end(), version) ==
                                spec.ifc_version.end()) {
    plan.state = SkippedPlan{};
    return plan;
  }

  const SchemaTables& tables = schema_tables(version);
  auto resolve = [&]() -> Result<ResolvedPlan, IdsError> {
    const size_t n = spec.applicability.size();
    std::vector<std::optional<PlanFacet>> applicability(n);
    // Entity facets first: the classes they name scope the attribute facets.
    std::optional<std::vector<std::string_view>> classes;
    for (size_t i = 0; i < n; ++i) {
      const auto* e = spec.applicability[i].as<EntityFacet>();
      if (!e) continue;
      auto r = resolve_entity_facet(*e, version, tables);
      if (!r) return std::unexpected(located(spec.index, "applicability", i, r.error()));
      if (const auto* exact = std::get_if<ExactEntity>(&r->names))
        classes = std::vector<std::string_view>{exact->name};
      else if (const auto* any = std::get_if<AnyOfEntities>(&r->names); any && !any->names.empty())
        classes = any->names;
      applicability[i] = PlanFacet{std::move(*r)};
    }
    for (size_t i = 0; i < n; ++i) {
      const Facet& f = spec.applicability[i];
      if (f.as<EntityFacet>()) continue;
      if (const auto* p = f.as<PartOfFacet>()) {
        auto r = resolve_entity_facet(p->entity, version, tables);
        if (!r) return std::unexpected(located(spec.index, "applicability", i, r.error()));
        applicability[i] = PlanFacet{PlanPartOfFacet{std::move(*r), p->relation}};
        continue;
      }
      Result<PlanFacet, IdsError> r;
      if (const auto* a = f.as<AttributeFacet>()) {
        std::optional<std::span<const std::string_view>> scope;
        if (classes) scope = std::span<const std::string_view>(*classes);
        r = resolve_attribute_facet(a->name, a->value, scope, tables);
      } else {
        r = resolve_property_facet(f, tables.measure_units());
      }
      if (!r)
        return std::unexpected(
            with_applicability_location(std::move(r.error()), spec.index, uint32_t(i)));
      applicability[i] = std::move(*r);
    }
    ResolvedPlan out;
    out.applicability.reserve(n);
    for (auto& f : applicability) out.applicability.push_back(std::move(*f));

    for (size_t k = 0; k < spec.requirements.size(); ++k) {
      const Requirement& req = spec.requirements[k];
      const Facet& f = req.facet;
      RequirementPlan rp;
      rp.label = plan.requirement_labels[k];
      rp.cardinality = req.cardinality;
      if (const auto* e = f.as<EntityFacet>()) {
        auto r = resolve_entity_facet(*e, version, tables);
        if (!r) return std::unexpected(located(spec.index, "requirements", k, r.error()));
        rp.facet = PlanFacet{std::move(*r)};
      } else if (const auto* p = f.as<PartOfFacet>()) {
        auto r = resolve_entity_facet(p->entity, version, tables);
        if (!r) return std::unexpected(located(spec.index, "requirements", k, r.error()));
        rp.facet = PlanFacet{PlanPartOfFacet{std::move(*r), p->relation}};
      } else {
        Result<PlanFacet, IdsError> r;
        if (const auto* a = f.as<AttributeFacet>()) {
          std::optional<std::span<const std::string_view>> scope;
          if (classes) scope = std::span<const std::string_view>(*classes);
          r = resolve_attribute_facet(a->name, a->value, scope, tables);
        } else {
          r = resolve_property_facet(f, tables.measure_units());
        }
        if (!r) {
          const std::string path =
              fmt::format("/ids/specifications/specification[{}]/requirements/*[{}]",
                          uint64_t(spec.index) + 1, uint64_t(k) + 1);
          return std::unexpected(with_error_location(std::move(r.error()), path, std::nullopt));
        }
        rp.facet = std::move(*r);
      }
      out.requirements.push_back(std::move(rp));
    }
    return out;
  };

  auto resolved = resolve();
  if (!resolved) {
    IdsError error = std::move(resolved.error());
    if (auto* u = std::get_if<IdsUnsupported>(&error)) {
      if (mark_unsupported) {
        plan.state = UnsupportedPlan{u->feature};
        return plan;
      }
      if (!u->spec_index) u->spec_index = spec.index;
    }
    return std::unexpected(std::move(error));
  }
  LayerNeeds plan_needs;
  plan_needs.type_maps = true;
  auto note = [&](const PlanFacet& f) {
    switch (kind_of(f)) {
      case FacetKind::Property: plan_needs.property = true; break;
      case FacetKind::Classification: plan_needs.classification = true; break;
      case FacetKind::Material: plan_needs.material = true; break;
      case FacetKind::PartOf: plan_needs.relation = true; break;
      default: break;
    }
  };
  for (const PlanFacet& f : resolved->applicability) note(f);
  for (const RequirementPlan& r : resolved->requirements) note(r.facet);
  needs |= plan_needs;
  plan.state = std::move(*resolved);
  return plan;
}

Result<ValidationOutcome, IdsError> validate_documents(std::span<const std::string_view> buffers,
                                                       const EntityTable& table,
                                                       IfcVersion version, bool mark_unsupported,
                                                       bool filter_ifc_version,
                                                       const ParallelFor* parallel_for,
                                                       std::shared_ptr<void>* leftovers) {
  if (table.truncation)
    return std::unexpected(
        IdsIfcInvalid{fmt::format("refusing {}: {}", refused_ifc_words(*table.truncation), *table.truncation)});
  ValidationOutcome outcome;
  std::vector<DocumentPlans> plans;
  for (std::string_view buffer : buffers) {
    auto doc = parse_ids(buffer);
    if (!doc) return std::unexpected(std::move(doc.error()));
    DocumentPlans d;
    d.mark_unsupported = mark_unsupported;
    for (const Specification& spec : doc->specifications) {
      auto plan = prepare_plan(spec, version, mark_unsupported, filter_ifc_version, d.needs);
      if (!plan) return std::unexpected(std::move(plan.error()));
      d.plans.push_back(std::move(*plan));
    }
    plans.push_back(std::move(d));
    outcome.documents.push_back(std::move(*doc));
  }
  auto report = evaluate_plans(plans, table, version, parallel_for, leftovers);
  if (!report) return std::unexpected(std::move(report.error()));
  outcome.report = std::move(*report);
  return outcome;
}

Result<IfcVersion, IdsError> ifc_version_of_schema(std::string_view file_schema, bool schema_hidden,
                                                   bool schema_unclosed) {
  const std::string_view trimmed = trim_unicode(file_schema);
  if (trimmed.empty() && schema_unclosed)
    return std::unexpected(IdsIfcInvalid{
        "the IFC's FILE_SCHEMA cannot be read: its list does not close (a quote or a comment left "
        "open inside it is the usual cause); the IDS engine needs the schema to resolve entity and "
        "attribute names"});
  if (trimmed.empty() && schema_hidden)
    return std::unexpected(IdsIfcInvalid{
        "the IFC's FILE_SCHEMA cannot be read: a quote left open before it in the HEADER (an odd "
        "quote in FILE_NAME or FILE_DESCRIPTION) makes it part of a string; the IDS engine needs "
        "the schema to resolve entity and attribute names"});
  if (trimmed.empty())
    return std::unexpected(IdsIfcInvalid{
        "the IFC declares no FILE_SCHEMA; the IDS engine needs the schema to resolve entity and "
        "attribute names"});
  std::string upper(trimmed);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  if (upper == "IFC4") return IfcVersion::Ifc4;
  if (upper == "IFC2X3") return IfcVersion::Ifc2x3;
  if (upper.starts_with("IFC4X3")) return IfcVersion::Ifc4x3Add2;
  return std::unexpected(IdsIfcInvalid{fmt::format(
      "FILE_SCHEMA '{}' is not supported by the IDS engine (IFC2X3, IFC4, IFC4X3 only)",
      utf8_lossy(upper))});
}

}  // namespace brenlow::ids
