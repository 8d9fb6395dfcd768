#pragma once
// IDS evaluation: specifications prepared into plans (validate_documents), the data layers
// built once per call and every plan evaluated against the model (evaluate_plans), and one
// specification's applicable entities, requirement checks and status (evaluate_specification).
#include <cstdint>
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
// EntityTable. The first IdsError ends the call.
Result<ValidationOutcome, IdsError> validate_documents(std::span<const std::string_view> buffers,
                                                       const EntityTable& table,
                                                       IfcVersion version, bool mark_unsupported,
                                                       bool filter_ifc_version);

// One specification made into a plan (labels, and facets resolved unless skipped); `needs`
// gains the layers a resolved plan uses.
Result<SpecPlan, IdsError> prepare_plan(const Specification& spec, IfcVersion version,
                                        bool mark_unsupported, bool filter_ifc_version,
                                        LayerNeeds& needs);

// Builds the layers the documents need and evaluates every plan in order.
Result<IdsReport, IdsError> evaluate_plans(const std::vector<DocumentPlans>& documents,
                                           const EntityTable& table, IfcVersion version);

// Appends one specification's rows. On an error, the rows already appended stay.
Result<void, IdsError> evaluate_specification(const EvalContext& ctx, uint32_t ids_index,
                                              uint32_t spec_index, const SpecPlan& plan,
                                              IdsReport& report);

// The model's IfcVersion from its FILE_SCHEMA text.
Result<IfcVersion, IdsError> ifc_version_of_schema(std::string_view file_schema);

// The failure sentence of a failed requirement, in the IfcTester wording.
struct RequirementOutcome;
std::string failure_sentence(const RequirementOutcome& outcome, FacetKind kind,
                             const std::optional<std::string>& required_data_type);

}  // namespace brenlow::ids
