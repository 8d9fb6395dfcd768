/*
 * Turns candidate values into display text, and joins, cuts and extends the column tables of a
 * validation report. A join runs in two phases: size jobs record where each part's cells will
 * start and grow the output columns, then move jobs fill those ranges, so the second phase may
 * begin only once the first has finished. Both phases go through one runner, which works in
 * sequence or on the caller's parallel loop. The column lists here must stay in step with the
 * table structs, because a column left out would end up with a different number of cells than its
 * neighbours.
 */
#include "ids/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "ids/labels.h"

namespace brenlow::ids {

namespace {

// Only shortens: a column that already has `rows` cells or fewer is left alone, so no empty cells
// are ever added.
template <class... Columns>
void cut(size_t rows, Columns&... columns) {
  ((columns.size() > rows ? columns.resize(rows) : void()), ...);
}

// The cases follow the order of the variant: text, real, integer, boolean, list. Strings are
// quoted only inside a list, so the text a gives a, while a list of a and 1 gives ['a', 1]. The
// depth check bounds the recursion into nested lists.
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

using Jobs = std::vector<std::function<void()>>;

// Each column's parts are moved in at most this many groups of consecutive parts, side by side.
constexpr size_t kGroupsPerColumn = 8;

// The jobs that append column `col` of every part, in order, to that of `out`, moving the cells:
// one in `size` makes room for all of them, then those in `move` (one per group of consecutive
// parts) move the cells into place.
template <class Table, class Col>
void column_jobs(Table& out, std::vector<Table>& parts, Col Table::*col, Jobs& size, Jobs& move) {
  // Where each part's cells go, worked out before any of them moves.
  auto starts = std::make_shared<std::vector<size_t>>(parts.size());
  // `starts` is captured by value in both kinds of job, so the offsets live as long as any of
  // them. Counting begins at the rows `out` already holds: with 5 there and parts of 3, 0 and 2
  // rows, the starts are 5, 8 and 8 and the column grows to 10.
  size.push_back([&out, &parts, col, starts] {
    size_t rows = (out.*col).size();
    for (size_t p = 0; p < parts.size(); ++p) {
      (*starts)[p] = rows;
      rows += (parts[p].*col).size();
    }
    (out.*col).resize(rows);
  });
  // With fewer parts than groups each part gets its own group; with no parts there is no move job.
  const size_t groups = std::min(kGroupsPerColumn, parts.size());
  for (size_t g = 0; g < groups; ++g) {
    move.push_back([&out, &parts, col, starts, g, groups] {
      // The integer division covers each part exactly once: with 10 parts in 8 groups, group 0
      // takes part 0 and group 3 takes parts 3 and 4.
      for (size_t p = parts.size() * g / groups, last = parts.size() * (g + 1) / groups; p < last; ++p) {
        Col& from = parts[p].*col;
        std::move(from.begin(), from.end(), (out.*col).begin() + ptrdiff_t((*starts)[p]));
        // Drops the moved-from cells at once instead of keeping them until the parts are
        // destroyed.
        from = Col();
      }
    });
  }
}

void element_jobs(ElementsTable& out, std::vector<ElementsTable>& parts, Jobs& size, Jobs& move) {
  using T = ElementsTable;
  // A generic lambda, because the member pointers differ in type from column to column.
  auto add = [&](auto col) { column_jobs(out, parts, col, size, move); };
  add(&T::spec_index), add(&T::step_id), add(&T::guid), add(&T::entity), add(&T::predefined_type);
  add(&T::name), add(&T::description), add(&T::tag), add(&T::type_step_id), add(&T::status);
  add(&T::n_failed);
}

void failure_jobs(FailuresTable& out, std::vector<FailuresTable>& parts, Jobs& size, Jobs& move) {
  using T = FailuresTable;
  auto add = [&](auto col) { column_jobs(out, parts, col, size, move); };
  add(&T::spec_index), add(&T::step_id), add(&T::guid), add(&T::requirement_index);
  add(&T::facet_type), add(&T::facet_cardinality), add(&T::reason_code), add(&T::expected);
  add(&T::actual), add(&T::value_source), add(&T::reason);
}

void spec_jobs(SpecsTable& out, std::vector<SpecsTable>& parts, Jobs& size, Jobs& move) {
  using T = SpecsTable;
  auto add = [&](auto col) { column_jobs(out, parts, col, size, move); };
  add(&T::ids_index), add(&T::spec_index), add(&T::name), add(&T::identifier);
  add(&T::description), add(&T::instructions), add(&T::ifc_versions), add(&T::cardinality);
  add(&T::status), add(&T::reason_code), add(&T::unsupported_feature), add(&T::applicable);
  add(&T::passed), add(&T::failed), add(&T::applicability_label), add(&T::requirement_labels);
}

// Jobs may run in any order within one call, since each size job touches its own column and each
// move job its own range.
void run_jobs(const Jobs& jobs, const ParallelFor* parallel_for) {
  if (parallel_for && jobs.size() > 1) {
    (*parallel_for)(jobs.size(), [&](size_t i) { jobs[i](); });
  } else {
    for (const auto& job : jobs) job();
  }
}

}  // namespace

void join_reports(IdsReport& out, std::vector<SpecsTable>& specs,
                  std::vector<ElementsTable>& elements, std::vector<FailuresTable>& failures,
                  const ParallelFor* parallel_for) {
  Jobs size, move;
  spec_jobs(out.specs, specs, size, move);
  element_jobs(out.elements, elements, size, move);
  failure_jobs(out.failures, failures, size, move);
  // Resizing can reallocate a column, so the parallel loop must have finished all size jobs before
  // a move job takes an iterator into it.
  run_jobs(size, parallel_for);
  run_jobs(move, parallel_for);
}

void join_tables(ElementsTable& out, std::vector<ElementsTable>& parts) {
  Jobs size, move;
  element_jobs(out, parts, size, move);
  run_jobs(size, nullptr);
  run_jobs(move, nullptr);
}

void join_tables(FailuresTable& out, std::vector<FailuresTable>& parts) {
  Jobs size, move;
  failure_jobs(out, parts, size, move);
  run_jobs(size, nullptr);
  run_jobs(move, nullptr);
}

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
  // SpecsTable::size() counts this column, so the row counts from here on. Status and reason code
  // are stored as views and must point to text that outlives the table.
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
