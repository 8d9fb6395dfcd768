#pragma once
// The model side of validate_ids, without Python: the HEADER's schema, one EntityTable shared
// by every IDS document, the evaluation, and the IfcTester-shaped JSON when asked for.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "entity_table.h"
#include "ids/eval.h"
#include "ids/ids_error.h"
#include "ids/ir.h"
#include "ids/report.h"
#include "util/result.h"

namespace brenlow::ids {

struct ValidateOptions {
  bool mark_unsupported = false;  // on_unsupported "mark"
  bool filter_ifc_version = false;
  bool ifctester_json = false;
  std::string json_date;
  std::optional<std::string> json_filepath;
};

struct ModelValidation {
  IdsReport report;
  IfcVersion version = IfcVersion::Ifc4;
  std::vector<std::string> ifctester_json;  // one text per document when asked for
  std::vector<std::string> warnings;        // the EntityTable's
  double entity_table_ms = 0.0;
  double validate_ms = 0.0;
  // What the validation built and no longer needs (the evaluation's data layers, the entity
  // table), left for the caller to let go where that costs no time: each on its own, in any
  // order or side by side, none reading another or the model's bytes on the way. The layers are
  // let go through the parallel loop given, which must outlive them.
  std::vector<std::shared_ptr<void>> leftovers;
};

// Validates the model bytes (plain STEP text) against the IDS documents. With a parallel loop
// the entity table is scanned in pieces and the specifications are evaluated side by side.
Result<ModelValidation, IdsError> validate_model(std::string_view model,
                                                 std::span<const std::string_view> ids_documents,
                                                 const ValidateOptions& options,
                                                 const ParallelFor* parallel_for = nullptr);

}  // namespace brenlow::ids
