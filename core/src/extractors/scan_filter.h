#pragma once
// The records the extractors read, for a scan that keeps no others: those of the keywords the
// property, material and classification graphs and the unit resolution read, and every record
// that may carry a GlobalId (the elements the relationships name).
#include <string_view>

#include "entity_table.h"

namespace brenlow {

KeepRecords extraction_keeps(std::string_view keyword);

}  // namespace brenlow
