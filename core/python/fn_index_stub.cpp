// index_ifc until the model index is bound.
#include "bodies.h"
#include "convert.h"

namespace brenlow::py {

RunResult index_ifc_body(Call& c) {
  BRENLOW_TRY_ARG(path, to_text(c.slot(0), "path"));
  return fault_guard([&] { return not_implemented("index_ifc"); });
}

}  // namespace brenlow::py
