/*
 * Runs one complete validation of a model against a set of IDS documents. The header decides the
 * schema version, the data section becomes an entity table, the documents are checked against that
 * table, and JSON text is rendered per document if asked for. An unusable schema or a failed
 * document check returns an error at once, without a partial result.
 */
#include "ids/validate.h"

#include "entity_table.h"
#include "header.h"
#include "units.h"
#include "ids/attrs.h"
#include "ids/ifctester_json.h"
#include "util/clock.h"

#ifdef BRENLOW_FAULT_INJECTION
#include <cstdlib>

#include "ids/icu_memory.h"
#endif

namespace brenlow::ids {

Result<ModelValidation, IdsError> validate_model(std::string_view model,
                                                 std::span<const std::string_view> ids_documents,
                                                 const ValidateOptions& options,
                                                 const ParallelFor* parallel_for) {
#ifdef BRENLOW_FAULT_INJECTION
  // Test builds only: BRENLOW_INJECT_ICU_OOM=n refuses the regex engine's allocations from the
  // n-th of this call on, as a full address space refuses them.
  if (const char* f = std::getenv("BRENLOW_INJECT_ICU_OOM")) refuse_icu_allocations_from(std::strtoul(f, nullptr, 10));
#endif
  // The version is settled before the entity table is built, so a refused schema costs only the
  // header parse.
  const DataSection section = locate_data_section(model);
  const StepHeader header = parse_header(model, section);
  auto version = ifc_version_of_schema(header.schema, header.schema_hidden, header.schema_unclosed);
  if (!version) return std::unexpected(std::move(version.error()));

  ModelValidation out;
  out.version = *version;
  const MonoTime t0 = mono_now();
  // On the heap, to be handed over with the layers (ModelValidation::leftovers).
  auto owned_table = std::make_shared<const EntityTable>(
      parallel_for ? build_entity_table(model, section, *parallel_for, KeywordFilter())
                   : build_entity_table(model, section));
  const EntityTable& table = *owned_table;
  const MonoTime t1 = mono_now();
  // Covers the table build alone. validate_ms starts at the same t1 and so also includes the JSON
  // and the warnings; header parsing is in neither figure.
  out.entity_table_ms = elapsed_ms(t0, t1);

  // The schema text the JSON compares with the specifications' ifcVersion names.
  std::string schema_text;
  // Trims and upper-cases ASCII letters only: " Ifc4 " becomes "IFC4". Without JSON output the
  // text stays empty.
  if (options.ifctester_json) {
    schema_text = std::string(trim_unicode(header.schema));
    for (char& c : schema_text)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }

  std::shared_ptr<void> layers;
  auto outcome = validate_documents(ids_documents, table, out.version, options.mark_unsupported,
                                    options.filter_ifc_version, parallel_for, &layers);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  out.report = std::move(outcome->report);

  if (options.ifctester_json) {
    const RowRanges ranges = spec_row_ranges(out.report);
    std::optional<std::string_view> filepath;
    if (options.json_filepath) filepath = *options.json_filepath;
    const JsonContext ctx{out.report, table, out.version, schema_text, options.json_date, filepath};
    // Counts specifications across all documents, to locate each document's first one in the
    // shared report: documents with 2 and 3 specifications start at 0 and 2, and a third would
    // start at 5.
    size_t first_row = 0;
    for (size_t d = 0; d < outcome->documents.size(); ++d) {
      out.ifctester_json.push_back(
          ifctester_document_text(ctx, outcome->documents[d], d, first_row, ranges));
      first_row += outcome->documents[d].specifications.size();
    }
  }
  out.warnings = table.warnings;
  if (auto why = table_length_unit_refusal(table)) out.warnings.push_back(refused_length_unit_warning(*why));
  if (auto why = table_plane_angle_refusal(table))
    out.warnings.push_back(refused_unit_warning(RefusedUnit{"plane-angle", std::move(*why)}));
  // Handing both objects to the result keeps them from being destroyed on return, so that cost
  // falls on whoever releases the leftovers and not on validate_ms.
  out.leftovers.push_back(std::move(layers));
  // The const is cast away because a shared pointer to const does not convert to shared_ptr<void>.
  // `table` refers to the object itself, so moving the pointer leaves it valid.
  out.leftovers.push_back(std::const_pointer_cast<EntityTable>(std::move(owned_table)));
  out.validate_ms = ms_since(t1);
  return out;
}

}  // namespace brenlow::ids
