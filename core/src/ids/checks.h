#pragma once
// Requirement checks: does one model record meet one facet of a specification?
//
// check_requirement dispatches on the facet kind: entity, attribute, classification and
// material (checks.cpp), partOf (partof.cpp) and property (property_check.cpp). A model problem
// is an outcome (pass or fail with a reason code); an IdsError is returned only when a record
// cannot be read, a unit is missing, or a data layer is absent.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ids/attrs.h"
#include "ids/audit.h"
#include "ids/graph.h"
#include "ids/ids_error.h"
#include "ids/ir.h"
#include "util/result.h"

namespace brenlow::ids {

struct RequirementOutcome {
  std::optional<std::string> actual;
  std::optional<std::string> display_actual;  // shown in the sentence instead of `actual`
  std::optional<std::string_view> reason_code;
  std::optional<std::string_view> value_source;  // "instance" or "type"
  std::optional<std::string_view> reason_detail;  // "PREDEFINEDTYPE" or "VALUES"
  bool passed = true;

  static RequirementOutcome pass() { return {}; }
  static RequirementOutcome failure(std::string_view code, std::optional<std::string> actual,
                                    std::optional<std::string_view> source) {
    RequirementOutcome o;
    o.passed = false;
    o.reason_code = code;
    o.actual = std::move(actual);
    o.value_source = source;
    return o;
  }
};

using CheckResult = Result<RequirementOutcome, IdsError>;

CheckResult check_requirement(const EvalContext& ctx, const PlanFacet& facet,
                              Cardinality cardinality, const SplitRecord& record);

// The facet kinds that live in their own files.
CheckResult check_part_of(const EvalContext& ctx, const PlanPartOfFacet& facet,
                          Cardinality cardinality, const SplitRecord& record);
CheckResult check_property_facet(const EvalContext& ctx, const PlanPropertyFacet& facet,
                                 Cardinality cardinality, const SplitRecord& record);

// Whether a class name is one of the names an entity facet stands for (exact bytes; subtypes
// do not count).
bool enum_contains(const EntityNames& names, std::string_view class_name);

// Whether `matcher` accepts the text as a string value.
bool accepts_string(const CompiledRestriction& matcher, std::string_view text);

// The ordered texts (names and categories) of a material definition.
std::vector<std::optional<std::string>> material_pairs(const MaterialLayer& layer, StepId def);

// The classification system reached from a classification or reference; nothing when the
// chain breaks, loops or runs longer than kMaxClassificationChain references.
std::optional<StepId> walk_to_root(const ClassificationLayer& layer, StepId id);
inline constexpr int kMaxClassificationChain = 65;

}  // namespace brenlow::ids
