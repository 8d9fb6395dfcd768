// The IDS functions: _ids_canonical_json, and validate_ids's argument checks.
#include <fmt/format.h>

#include "bodies.h"
#include "convert.h"
#include "fn_validate.h"
#include "ids/canonical_json.h"

namespace brenlow::py {

// Both calls convert their Python arguments first and enter fault_guard only for the work itself,
// so a failed conversion ends the call before any IDS work starts. One returns the canonical JSON
// text as a str; the other fills a ValidateIdsArgs and leaves the validation to run_validate_ids.
RunResult ids_canonical_json_body(Call& c) {
  BRENLOW_TRY_ARG(ids, to_byte_buffer(c.slot(0), "ids"));
  return fault_guard([&] {
    auto text = ids::ids_canonical_json_text(ids);
    if (!text) return RunResult::raise(ids_error_to_py(text.error()));
    return RunResult::ok(new_str(*text));
  });
}

RunResult validate_ids_body(Call& c) {
  ValidateIdsArgs args;
  BRENLOW_TRY_ARG(docs, to_byte_buffer_list(c.slot(1), "ids_list"));
  args.ids_documents = std::move(docs);
  args.on_unsupported = "raise";
  if (c.given(2)) {
    BRENLOW_TRY_ARG(t, to_text(c.slot(2), "on_unsupported"));
    args.on_unsupported = std::move(t);
  }
  if (c.given(3)) {
    BRENLOW_TRY_ARG(f, to_flag(c.slot(3), "filter_ifc_version"));
    args.filter_ifc_version = f;
  }
  if (c.given(4)) {
    BRENLOW_TRY_ARG(f, to_flag(c.slot(4), "ifctester_json"));
    args.ifctester_json = f;
  }
  if (c.given(5)) {
    BRENLOW_TRY_ARG(t, to_text(c.slot(5), "json_date"));
    args.json_date = std::move(t);
  }
  BRENLOW_TRY_ARG(json_filepath, to_opt_path_text(c.slot(6), "json_filepath"));
  args.json_filepath = std::move(json_filepath);
  // The ifc argument goes on as the Python object the caller gave, the one slot that is not
  // converted here.
  args.ifc = c.slot(0);
  return fault_guard([&] { return run_validate_ids(args); });
}

}  // namespace brenlow::py
