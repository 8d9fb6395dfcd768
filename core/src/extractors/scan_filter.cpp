/*
 * Keeps all records of a keyword that at least one of four readers claims; any other keyword falls
 * back to KeepRecords::WithGlobalId, never to nothing.
 */
#include "extractors/scan_filter.h"

#include "extractors/classifications.h"
#include "extractors/materials.h"
#include "extractors/property_graph.h"
#include "units.h"

namespace brenlow {

KeepRecords extraction_keeps(std::string_view keyword) {
  if (PropertyGraph::reads_keyword(keyword) || materials::reads_keyword(keyword) ||
      classifications::reads_keyword(keyword) || is_unit_entity(keyword)) {
    return KeepRecords::All;
  }
  return KeepRecords::WithGlobalId;
}

}  // namespace brenlow
