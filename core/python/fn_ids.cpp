// The IDS functions: _ids_canonical_json, and validate_ids's argument checks.
#include <fmt/format.h>

#include "bodies.h"
#include "convert.h"
#include "ids/canonical_json.h"

namespace brenlow::py {

RunResult ids_canonical_json_body(Call& c) {
  BRENLOW_TRY_ARG(ids, to_byte_buffer(c.slot(0), "ids"));
  return fault_guard([&] {
    auto text = ids::ids_canonical_json_text(ids);
    if (!text) return RunResult::raise(ids_error_to_py(text.error()));
    return RunResult::ok(new_str(*text));
  });
}

RunResult validate_ids_body(Call& c) {
  BRENLOW_TRY_ARG(docs, to_byte_buffer_list(c.slot(1), "ids_list"));
  std::string on_unsupported = "raise";
  if (c.given(2)) {
    BRENLOW_TRY_ARG(t, to_text(c.slot(2), "on_unsupported"));
    on_unsupported = std::move(t);
  }
  if (c.given(3)) {
    BRENLOW_TRY_ARG(f, to_flag(c.slot(3), "filter_ifc_version"));
    (void)f;
  }
  if (c.given(4)) {
    BRENLOW_TRY_ARG(f, to_flag(c.slot(4), "ifctester_json"));
    (void)f;
  }
  if (c.given(5)) {
    BRENLOW_TRY_ARG(t, to_text(c.slot(5), "json_date"));
    (void)t;
  }
  BRENLOW_TRY_ARG(json_filepath, to_opt_text(c.slot(6), "json_filepath"));
  PyObject* ifc = c.slot(0);
  return fault_guard([&] {
    if (on_unsupported != "raise" && on_unsupported != "mark") {
      return RunResult::raise(PendingError::of(
          PyExc_ValueError, fmt::format("on_unsupported must be 'raise' or 'mark', got {}",
                                        quote_escaped(on_unsupported))));
    }
    if (docs.empty()) {
      return RunResult::raise(
          PendingError::of(PyExc_ValueError, "validate_ids: no IDS documents given"));
    }
    if (!PyBytes_CheckExact(ifc)) {
      Ref p(PyOS_FSPath(ifc));
      if (!p || !PyUnicode_Check(p.get())) {
        PyErr_Clear();
        return RunResult::raise(PendingError::of(
            PyExc_TypeError, "validate_ids: ifc must be a path (str / os.PathLike) or bytes"));
      }
    }
    return not_implemented("validate_ids");
  });
}

}  // namespace brenlow::py
