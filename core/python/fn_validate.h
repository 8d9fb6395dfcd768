#pragma once
// The body of validate_ids after argument conversion.
#include <optional>
#include <string>
#include <vector>

#include "frame.h"

namespace brenlow::py {

// What validate_ids hands over, borrowed for the call.
struct ValidateIdsArgs {
  std::string on_unsupported;
  std::vector<std::string> ids_documents;
  PyObject* ifc = nullptr;  // unconverted: bytes, or anything with the path protocol
  bool filter_ifc_version = false;
  bool ifctester_json = false;
  std::string json_date;
  std::optional<std::string> json_filepath;
};

// Entered with the interpreter lock held; releases it for the model work.
RunResult run_validate_ids(const ValidateIdsArgs& args);

}  // namespace brenlow::py
