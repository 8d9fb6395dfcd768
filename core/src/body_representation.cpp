/*
 * Runs the shared body_rep templates over an EntityTable, each function wrapping the table in a
 * fetch operation that lives for that one call.
 */
#include "body_representation.h"

namespace brenlow {

namespace {

// Borrows the table, so it must not outlive it; results carry ids and owned strings only.
struct TableFetch {
  const EntityTable& table;
  std::optional<RecordText> operator()(StepId id) const { return get_record(table, id); }
};

}  // namespace

std::vector<StepId> shape_representations(const EntityTable& table, StepId id) {
  return body_rep::shape_representations(TableFetch{table}, id);
}
std::optional<StepId> mapped_representation(const EntityTable& table, StepId item) {
  return body_rep::mapped_representation(TableFetch{table}, item);
}
std::optional<BodyRank> classify_body_representation(const EntityTable& table, StepId id, unsigned depth) {
  return body_rep::classify(TableFetch{table}, id, depth);
}
std::optional<BodySelection> select_body_representation(const EntityTable& table, StepId id) {
  return body_rep::select(TableFetch{table}, id);
}

}  // namespace brenlow
