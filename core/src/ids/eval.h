#pragma once
// IDS evaluation: specifications prepared into plans (validate_documents), the data layers
// built once per call and every plan evaluated against the model (evaluate_plans), and one
// specification's applicable entities, requirement checks and status (evaluate_specification).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "entity_table.h"
#include "ids/graph.h"
#include "ids/ids_error.h"
#include "ids/ir.h"
#include "ids/plan.h"
#include "ids/report.h"
#include "util/result.h"

namespace brenlow::ids {

struct ValidationOutcome {
  std::vector<IdsDocument> documents;  // one per buffer, in order
  IdsReport report;
};

// Parses every document, prepares every specification and evaluates all plans against one
// EntityTable. The first IdsError ends the call. With a parallel loop the evaluation runs on
// it (see evaluate_plans); the outcome is the same. With `leftovers`, see evaluate_plans.
Result<ValidationOutcome, IdsError> validate_documents(std::span<const std::string_view> buffers,
                                                       const EntityTable& table,
                                                       IfcVersion version, bool mark_unsupported,
                                                       bool filter_ifc_version,
                                                       const ParallelFor* parallel_for = nullptr,
                                                       std::shared_ptr<void>* leftovers = nullptr);

// One specification made into a plan (labels, and facets resolved unless skipped); `needs`
// gains the layers a resolved plan uses.
Result<SpecPlan, IdsError> prepare_plan(const Specification& spec, IfcVersion version,
                                        bool mark_unsupported, bool filter_ifc_version,
                                        LayerNeeds& needs);

// Builds the layers the documents need and evaluates every plan. With a parallel loop the
// layers are built side by side, and the plans, and the elements of each plan, are evaluated
// side by side; the report rows and the error returned are those of evaluating the plans one
// after another, in order. The layers are given back before it returns; with `leftovers`, they
// are handed to the caller instead (their release needs nothing of the table), to be let go
// where that costs no time.
Result<IdsReport, IdsError> evaluate_plans(const std::vector<DocumentPlans>& documents,
                                           const EntityTable& table, IfcVersion version,
                                           const ParallelFor* parallel_for = nullptr,
                                           std::shared_ptr<void>* leftovers = nullptr);

// Appends one specification's rows. On an error, the rows appended before the failing element
// stay. With a parallel loop the elements are evaluated in pieces side by side; the context
// must then be shared (EvalContext::share).
Result<void, IdsError> evaluate_specification(const EvalContext& ctx, uint32_t ids_index,
                                              uint32_t spec_index, const SpecPlan& plan,
                                              IdsReport& report,
                                              const ParallelFor* parallel_for = nullptr);

#ifdef BRENLOW_FAULT_INJECTION
// Test builds only: the most plans that held their evaluation state (universe, applicable
// entities, row pieces) at once since the last look, which starts the count again.
size_t take_plans_held_peak();
#endif

// The model's IfcVersion from its FILE_SCHEMA text. An empty text is told as a FILE_SCHEMA that a
// quote left open before it hides (`schema_hidden`), as one whose list does not close
// (`schema_unclosed`), or else as none declared.
Result<IfcVersion, IdsError> ifc_version_of_schema(std::string_view file_schema, bool schema_hidden = false,
                                                   bool schema_unclosed = false);

// The failure sentence of a failed requirement, in the IfcTester wording.
struct RequirementOutcome;
std::string failure_sentence(const RequirementOutcome& outcome, FacetKind kind,
                             const std::optional<std::string>& required_data_type);

}  // namespace brenlow::ids
