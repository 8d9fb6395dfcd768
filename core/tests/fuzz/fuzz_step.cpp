// libFuzzer target over model reading: bytes in, every reader of the STEP text run over them;
// no crash, no sanitizer report, and the table's own invariants hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "entity_table.h"
#include "header.h"
#include "indexer.h"
#include "lexer.h"
#include "units.h"

using namespace brenlow;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void exercise_lexer(std::string_view text) {
  (void)decode_step_string(text);
  (void)parse_value(text);
  (void)collect_refs(text);
  (void)find_data_marker(text);
  (void)find_endsec(text, 0);
  (void)find_record_end(text, 0, text.size());
  (void)skip_blanks_and_comments(text, 0, text.size());
  (void)parse_record_header(text);
  (void)arg_span(text, 1);
  ArgList args = split_args(text);
  check(!args.empty());
  for (std::string_view a : args) {
    StepValue v = parse_value(a);
    if (v.is_text()) check(is_valid_utf8(v.text()));
    if (v.is_list()) (void)parse_ref_list(v.slice());
  }
  (void)arg_refs(args, 0, true);
  (void)parse_number_token(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view src(bytes);

  exercise_lexer(src);

  EntityTable t = build_entity_table(src);
  check(t.ids.size() == t.size());
  ArgList args = new_arg_list(12);
  for (StepId id : t.ids) {
    auto r = get_record(t, id);  // throws on a span outside the bytes
    check(r.has_value());
    split_args_into(r->args, args);
    for (std::string_view a : args) (void)parse_value(a);
  }
  // The GlobalId of every record is what the general rule gives: the first argument, parsed,
  // a string of 22 decoded bytes, under an upper-case IFC keyword.
  const GuidIndex guids = build_guid_index(t);
  std::size_t with_guid = 0;
  for (StepId id : t.ids) {
    auto r = get_record(t, id);
    std::optional<std::string> rule;
    if (r->keyword.size() >= 3 && r->keyword.substr(0, 3) == "IFC") {
      StepValue first = parse_value(split_args(r->args)[0]);
      if (first.is_text() && first.text().size() == 22) rule = first.text();
    }
    const std::optional<std::string_view> found = guids.find(id);
    check(found.has_value() == rule.has_value() && (!found || *found == *rule));
    if (rule) ++with_guid;
  }
  check(guids.size() == with_guid);
  (void)table_unit_scale(t);
  (void)table_unit_assignment(t);

  StepHeader h = parse_header(src);
  check(is_valid_utf8(h.schema));

  ModelIndex ix = build_index(src);
  check(ix.products.has_body.size() == ix.products.size());
  check(ix.storeys.building_step_id.size() == ix.storeys.size());
  return 0;
}
