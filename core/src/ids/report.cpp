#include "ids/report.h"

#include <fmt/format.h>

#include "ids/labels.h"

namespace brenlow::ids {

namespace {

template <class... Columns>
void cut(size_t rows, Columns&... columns) {
  ((columns.size() > rows ? columns.resize(rows) : void()), ...);
}

void append_value_text(std::string& out, const CandidateValue& value, int depth) {
  switch (value.v.index()) {
    case 0:
      out += std::get<0>(value.v);
      return;
    case 1:
      append_python_float_repr(out, std::get<1>(value.v));
      return;
    case 2:
      out += fmt::format("{}", std::get<2>(value.v));
      return;
    case 3:
      out += std::get<3>(value.v) ? "True" : "False";
      return;
    default: {
      const auto& items = std::get<4>(value.v);
      out += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        if (const auto* s = std::get_if<0>(&items[i].v))
          append_python_str_repr(out, *s);
        else if (depth < kMaxCandidateNesting)
          append_value_text(out, items[i], depth + 1);
        else
          out += "[...]";
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

void ElementsTable::truncate(size_t rows) {
  cut(rows, spec_index, step_id, guid, entity, predefined_type, name, description, tag,
      type_step_id, status, n_failed);
}

void FailuresTable::truncate(size_t rows) {
  cut(rows, spec_index, step_id, guid, requirement_index, facet_type, facet_cardinality,
      reason_code, expected, actual, value_source, reason);
}

void push_spec_outcome(SpecsTable& specs, std::string_view status,
                       std::optional<std::string_view> reason_code,
                       std::optional<std::string> unsupported_feature, int64_t applicable,
                       int64_t passed, int64_t failed) {
  specs.status.push_back(status);
  specs.reason_code.push_back(reason_code);
  specs.unsupported_feature.push_back(std::move(unsupported_feature));
  specs.applicable.push_back(applicable);
  specs.passed.push_back(passed);
  specs.failed.push_back(failed);
}

std::string candidate_value_text(const CandidateValue& value) {
  std::string out;
  append_value_text(out, value, 0);
  return out;
}

std::string optional_value_text(const std::optional<CandidateValue>& value) {
  return value ? candidate_value_text(*value) : std::string("None");
}

}  // namespace brenlow::ids
