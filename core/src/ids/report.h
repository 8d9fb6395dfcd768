#pragma once
// The IDS validation report as three column tables (specifications, applicable elements,
// failed requirements), the vocabulary of its statuses, reason codes, facet types and value
// sources, and the texts with which candidate values are shown.
//
// Rows are only ever appended; every column of a table has one cell per complete row. The one
// exception is a specification found unsupported while it was evaluated: its element and
// failure rows are cut off again (truncate_rows).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity_table.h"
#include "ids/restriction.h"
#include "lexer.h"

namespace brenlow::ids {

// ---- vocabulary ----------------------------------------------------------------------------

namespace status {
inline constexpr std::string_view kPass = "pass";
inline constexpr std::string_view kFail = "fail";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kSkippedIfcVersion = "skipped_ifc_version";
}  // namespace status

namespace reason {
// Specification level.
inline constexpr std::string_view kSpecNoApplicable = "SPEC_NO_APPLICABLE";
inline constexpr std::string_view kSpecProhibitedApplicable = "SPEC_PROHIBITED_APPLICABLE";
// Failure level.
inline constexpr std::string_view kEntityMismatch = "ENTITY_MISMATCH";
inline constexpr std::string_view kPredefinedMismatch = "PREDEFINED_MISMATCH";
inline constexpr std::string_view kAttrMissing = "ATTR_MISSING";
inline constexpr std::string_view kAttrValueMismatch = "ATTR_VALUE_MISMATCH";
inline constexpr std::string_view kPsetMissing = "PSET_MISSING";
inline constexpr std::string_view kPropMissing = "PROP_MISSING";
inline constexpr std::string_view kPropNull = "PROP_NULL";
inline constexpr std::string_view kPropDatatypeMismatch = "PROP_DATATYPE_MISMATCH";
inline constexpr std::string_view kPropValueMismatch = "PROP_VALUE_MISMATCH";
inline constexpr std::string_view kPropUnsupported = "PROP_UNSUPPORTED";
inline constexpr std::string_view kClassMissing = "CLASS_MISSING";
inline constexpr std::string_view kClassValueMismatch = "CLASS_VALUE_MISMATCH";
inline constexpr std::string_view kClassSystemMismatch = "CLASS_SYSTEM_MISMATCH";
inline constexpr std::string_view kMaterialMissing = "MATERIAL_MISSING";
inline constexpr std::string_view kMaterialValueMismatch = "MATERIAL_VALUE_MISMATCH";
inline constexpr std::string_view kPartOfMissing = "PARTOF_MISSING";
inline constexpr std::string_view kPartOfEntityMismatch = "PARTOF_ENTITY_MISMATCH";
inline constexpr std::string_view kProhibitedPresent = "PROHIBITED_PRESENT";
// Qualifiers that choose a failure sentence.
inline constexpr std::string_view kDetailPredefinedType = "PREDEFINEDTYPE";
inline constexpr std::string_view kDetailValues = "VALUES";
}  // namespace reason

namespace source {
inline constexpr std::string_view kInstance = "instance";
inline constexpr std::string_view kType = "type";
}  // namespace source

// Indexed by FacetKind.
inline constexpr std::string_view kFacetTypeNames[6] = {
    "entity", "attribute", "property", "classification", "material", "part_of"};

// ---- tables --------------------------------------------------------------------------------

struct SpecsTable {
  std::vector<int32_t> ids_index;
  std::vector<int32_t> spec_index;
  std::vector<std::string> name;
  std::vector<std::optional<std::string>> identifier;
  std::vector<std::optional<std::string>> description;
  std::vector<std::optional<std::string>> instructions;
  std::vector<std::string> ifc_versions;
  std::vector<std::string_view> cardinality;
  std::vector<std::string_view> status;
  std::vector<std::optional<std::string_view>> reason_code;
  std::vector<std::optional<std::string>> unsupported_feature;
  std::vector<int64_t> applicable;
  std::vector<int64_t> passed;
  std::vector<int64_t> failed;
  std::vector<std::string> applicability_label;
  std::vector<std::vector<std::string>> requirement_labels;

  size_t size() const { return status.size(); }
};

struct ElementsTable {
  std::vector<int32_t> spec_index;
  std::vector<int64_t> step_id;
  std::vector<std::optional<std::string>> guid;
  std::vector<std::string_view> entity;  // a schema table's own spelling (static)
  std::vector<std::optional<std::string>> predefined_type;
  std::vector<std::optional<std::string>> name;
  std::vector<std::optional<std::string>> description;
  std::vector<std::optional<std::string>> tag;
  std::vector<std::optional<int64_t>> type_step_id;
  std::vector<std::string_view> status;
  std::vector<int16_t> n_failed;

  size_t size() const { return step_id.size(); }
  void truncate(size_t rows);
};

struct FailuresTable {
  std::vector<int32_t> spec_index;
  std::vector<int64_t> step_id;
  std::vector<std::optional<std::string>> guid;
  std::vector<uint16_t> requirement_index;
  std::vector<std::string_view> facet_type;
  std::vector<std::string_view> facet_cardinality;
  std::vector<std::string_view> reason_code;
  std::vector<std::string> expected;
  std::vector<std::optional<std::string>> actual;
  std::vector<std::optional<std::string_view>> value_source;
  // The IfcTester sentence of the failure; shown only by the IfcTester-shaped JSON.
  std::vector<std::string> reason;

  size_t size() const { return step_id.size(); }
  void truncate(size_t rows);
};

struct IdsReport {
  SpecsTable specs;
  ElementsTable elements;
  FailuresTable failures;
};

// Appends the rows of every part, in order, to the tables of `out`, moving them out of the
// parts. With a parallel loop the columns, and stretches of each, are moved side by side.
void join_reports(IdsReport& out, std::vector<SpecsTable>& specs,
                  std::vector<ElementsTable>& elements, std::vector<FailuresTable>& failures,
                  const ParallelFor* parallel_for);
void join_tables(ElementsTable& out, std::vector<ElementsTable>& parts);
void join_tables(FailuresTable& out, std::vector<FailuresTable>& parts);

// Closes a specification row whose first ten cells are written.
void push_spec_outcome(SpecsTable& specs, std::string_view status,
                       std::optional<std::string_view> reason_code,
                       std::optional<std::string> unsupported_feature, int64_t applicable,
                       int64_t passed, int64_t failed);

// The text of a value: strings unquoted, reals as Python prints them, "True"/"False", lists in
// brackets with their strings quoted.
std::string candidate_value_text(const CandidateValue& value);
// "None" for an absent value.
std::string optional_value_text(const std::optional<CandidateValue>& value);

}  // namespace brenlow::ids
