/*
 * Finds a data type's base code by binary search in a generated table, which must be sorted by
 * name in byte order; an unlisted name gives kXsBaseUnknown.
 */
#include "ids/datatypes.h"

#include <algorithm>

#include "ids/generated/ids_datatypes.inc"

namespace brenlow::ids {

std::span<const detail::DataTypeRow> ids_datatypes() { return generated::kIdsDataTypes; }

uint8_t datatype_base(std::string_view name) {
  const auto rows = ids_datatypes();
  const auto it = std::lower_bound(rows.begin(), rows.end(), name,
                                   [](const detail::DataTypeRow& r, std::string_view n) { return r.name < n; });
  if (it == rows.end() || it->name != name) return kXsBaseUnknown;
  return it->base;
}

}  // namespace brenlow::ids
