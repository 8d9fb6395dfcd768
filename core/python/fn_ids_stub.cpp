// _ids_canonical_json until the IDS reader is bound.
#include "bodies.h"
#include "convert.h"

namespace brenlow::py {

RunResult ids_canonical_json_body(Call& c) {
  BRENLOW_TRY_ARG(ids, to_byte_buffer(c.slot(0), "ids"));
  return fault_guard([&] { return not_implemented("_ids_canonical_json"); });
}

}  // namespace brenlow::py
