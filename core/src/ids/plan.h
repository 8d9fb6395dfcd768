#pragma once
// A specification prepared for evaluation (SpecPlan), and the plans of one IDS document with
// the data layers they need (DocumentPlans).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ids/audit.h"
#include "ids/ir.h"

namespace brenlow::ids {

inline FacetKind kind_of(const PlanFacet& facet) { return FacetKind(facet.body.index()); }

struct RequirementPlan {
  PlanFacet facet;
  std::string label;  // also the failures' "expected" text
  Cardinality cardinality = Cardinality::Required;
};

// Every facet resolved against the model's schema.
struct ResolvedPlan {
  std::vector<PlanFacet> applicability;  // document order
  std::vector<RequirementPlan> requirements;
};
// Filtered out by the model's IFC version; nothing resolved.
struct SkippedPlan {};
// Resolution met a feature outside the supported IDS subset (kept only in "mark" mode).
struct UnsupportedPlan {
  std::string feature;
};
using PlanState = std::variant<ResolvedPlan, SkippedPlan, UnsupportedPlan>;

struct SpecPlan {
  std::string name;
  std::vector<IfcVersion> ifc_versions;
  std::string applicability_label;
  std::vector<std::string> requirement_labels;
  std::optional<std::string> identifier;
  std::optional<std::string> description;
  std::optional<std::string> instructions;
  PlanState state;
  uint32_t index = 0;
  Cardinality cardinality = Cardinality::Required;
};

// Which data layers some plans of a call need.
struct LayerNeeds {
  bool type_maps = false;
  bool property = false;
  bool classification = false;
  bool material = false;
  bool relation = false;

  LayerNeeds& operator|=(const LayerNeeds& o) {
    type_maps |= o.type_maps;
    property |= o.property;
    classification |= o.classification;
    material |= o.material;
    relation |= o.relation;
    return *this;
  }
};

struct DocumentPlans {
  std::vector<SpecPlan> plans;
  LayerNeeds needs;
  bool mark_unsupported = false;
};

}  // namespace brenlow::ids
