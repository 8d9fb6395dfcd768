// canonical_entity_name and product_types: the schema name tables, seen from Python.
#include "bodies.h"
#include "convert.h"
#include "schema_names.h"

namespace brenlow::py {

// A token that canonical_name does not know comes back unchanged instead of raising, so the result
// alone does not tell a caller whether the name was recognised.
RunResult canonical_entity_name_body(Call& c) {
  BRENLOW_TRY_ARG(token, to_text(c.slot(0), "token"));
  return fault_guard([&] {
    auto name = canonical_name(token);
    return RunResult::ok(new_str(name ? *name : std::string_view(token)));
  });
}

RunResult product_types_body() {
  return fault_guard([] {
    Ref list(checked(PyList_New(static_cast<Py_ssize_t>(PRODUCT_TYPES.size()))));
    // PyList_SetItem takes over the reference from new_str, so nothing is released here.
    for (size_t i = 0; i < PRODUCT_TYPES.size(); ++i) {
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                     new_str(canonical_spelling(PRODUCT_TYPES[i])));
    }
    return RunResult::ok(std::move(list));
  });
}

}  // namespace brenlow::py
