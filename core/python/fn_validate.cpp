// validate_ids: reads the model (path, path-like or bytes; plain STEP or ifczip) with the lock
// held, validates it against every IDS document with the lock released, and hands the report
// tables to Python as dicts of column lists.
#include "fn_validate.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coded_texts.h"
#include "convert.h"
#include "ids/validate.h"
#include "source.h"
#include "util/hashing.h"

namespace brenlow::py {
namespace {

// ---- columns (lock held) --------------------------------------------------------------------

template <class Item>
PyObject* make_list(std::size_t n, Item&& item) {
  ListFill list(n);
  for (std::size_t i = 0; i < n; ++i) list.set(i, item(i));
  return list.release();
}

PyObject* none() {
  Py_INCREF(Py_None);
  return Py_None;
}

// Repeated cell texts share one str object (statuses, classes, labels, GlobalIds of entities
// with several failures). Texts are remembered up to a cap; the keys are views of the columns,
// which outlive the cache.
class StrCache {
 public:
  static constexpr std::size_t kMaxEntries = 1u << 16;
  PyObject* get(std::string_view s) {
    if (auto it = seen_.find(s); it != seen_.end()) {
      Py_INCREF(it->second);
      return it->second;
    }
    PyObject* obj = new_str(s);
    if (seen_.size() < kMaxEntries) seen_.emplace(s, obj);
    return obj;
  }

 private:
  HashMap<std::string_view, PyObject*> seen_;
};

template <class T>
PyObject* int_list(const std::vector<T>& col) {
  return make_list(col.size(), [&](std::size_t i) { return new_int(int64_t(col[i])); });
}

// Record ids, kept in signed columns, read back unsigned as they are written (#9223372036854775808
// and above included).
PyObject* id_list(const std::vector<int64_t>& col) {
  return make_list(col.size(), [&](std::size_t i) { return new_uint(static_cast<std::uint64_t>(col[i])); });
}

PyObject* opt_id_list(const std::vector<std::optional<int64_t>>& col) {
  return make_list(col.size(), [&](std::size_t i) {
    return col[i] ? new_uint(static_cast<std::uint64_t>(*col[i])) : none();
  });
}

template <class S>
PyObject* text_list(const std::vector<S>& col) {
  StrCache cache;
  return make_list(col.size(), [&](std::size_t i) { return cache.get(std::string_view(col[i])); });
}

template <class S>
PyObject* opt_text_list(const std::vector<std::optional<S>>& col) {
  StrCache cache;
  return make_list(col.size(), [&](std::size_t i) {
    return col[i] ? cache.get(std::string_view(*col[i])) : none();
  });
}

PyObject* text_lists(const std::vector<std::vector<std::string>>& col) {
  return make_list(col.size(), [&](std::size_t i) {
    return make_list(col[i].size(), [&](std::size_t k) { return new_str(col[i][k]); });
  });
}

#define BRENLOW_TRY_SET(d, key, value)                                \
  do {                                                                \
    auto r_ = dict_set((d), (key), (value));                          \
    if (!r_) return std::unexpected(std::move(r_.error()));           \
  } while (0)

PyResult<Ref> specs_dict(const ids::SpecsTable& s) {
  Ref d(checked(PyDict_New()));
  BRENLOW_TRY_SET(d.get(), "ids_index", int_list(s.ids_index));
  BRENLOW_TRY_SET(d.get(), "spec_index", int_list(s.spec_index));
  BRENLOW_TRY_SET(d.get(), "name", text_list(s.name));
  BRENLOW_TRY_SET(d.get(), "identifier", opt_text_list(s.identifier));
  BRENLOW_TRY_SET(d.get(), "description", opt_text_list(s.description));
  BRENLOW_TRY_SET(d.get(), "instructions", opt_text_list(s.instructions));
  BRENLOW_TRY_SET(d.get(), "ifc_versions", text_list(s.ifc_versions));
  BRENLOW_TRY_SET(d.get(), "cardinality", text_list(s.cardinality));
  BRENLOW_TRY_SET(d.get(), "status", text_list(s.status));
  BRENLOW_TRY_SET(d.get(), "reason_code", opt_text_list(s.reason_code));
  BRENLOW_TRY_SET(d.get(), "unsupported_feature", opt_text_list(s.unsupported_feature));
  BRENLOW_TRY_SET(d.get(), "applicable", int_list(s.applicable));
  BRENLOW_TRY_SET(d.get(), "passed", int_list(s.passed));
  BRENLOW_TRY_SET(d.get(), "failed", int_list(s.failed));
  BRENLOW_TRY_SET(d.get(), "applicability_label", text_list(s.applicability_label));
  BRENLOW_TRY_SET(d.get(), "requirement_labels", text_lists(s.requirement_labels));
  return d;
}

// ---- text columns coded with the lock released -------------------------------------------

std::optional<std::string_view> cell_text(std::string_view s) { return s; }
std::optional<std::string_view> cell_text(const std::string& s) { return std::string_view(s); }
template <class S>
std::optional<std::string_view> cell_text(const std::optional<S>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// A column of this many cells or more is coded in stretches side by side.
constexpr std::size_t kStretchedCells = std::size_t{1} << 16;
constexpr std::size_t kCellsPerStretch = std::size_t{1} << 14;
constexpr std::size_t kMaxStretches = 64;
// A long column's distinct texts are looked up across its stretches in this many shares side by
// side, or in one when there are fewer than kSharedTexts of them.
constexpr std::size_t kTextShares = 32;
constexpr std::size_t kSharedTexts = std::size_t{1} << 14;

// The share of a long column's texts that a text of this hash belongs to.
std::size_t share_of(std::uint64_t hash) { return (hash >> 40) % kTextShares; }

// One text column to code, with what coding it in stretches needs (see code_columns).
struct ColumnCoding {
  struct Stretch {
    TextCodes local;
    std::vector<std::uint64_t> hash;  // of each local text
    // The local codes of the texts of each share of kTextShares, in order: share k's are
    // by_share[share_begin[k] .. share_begin[k + 1]).
    std::vector<std::uint32_t> by_share;
    std::array<std::uint32_t, kTextShares + 1> share_begin{};
    std::vector<std::uint32_t> code;  // each local text's code in the column
  };

  template <class Col>
  ColumnCoding(TextCodes& codes, const Col& col)
      : out(&codes),
        cells(col.size()),
        code_range([&col](std::size_t begin, std::size_t end) {
          return encode_text_cells(end - begin, [&](std::size_t i) { return cell_text(col[begin + i]); });
        }) {}

  TextCodes* out;
  std::size_t cells;
  std::function<TextCodes(std::size_t, std::size_t)> code_range;  // codes of cells [begin, end)
  std::vector<Stretch> stretches;
  std::size_t shares = 1;
  std::size_t texts = 0;  // distinct texts of the stretches, summed
  // [share]: the stretch and local code of the first cell of each text of the share met, in
  // the order met (stretch after stretch, each in its local codes' order).
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> found;
  std::vector<std::vector<std::uint32_t>> met;     // [share][stretch]: texts of the share met there
  std::vector<std::vector<std::uint32_t>> firsts;  // [share][stretch]: texts that appear there first

  std::size_t begin_of(std::size_t s) const { return cells * s / stretches.size(); }
};

// Runs body(column, item) for item 0 .. count(column) - 1 of every column, side by side.
template <class Count, class Body>
void for_each_item(std::vector<ColumnCoding>& columns, const Count& count, const Body& body) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> items;
  for (std::size_t c = 0; c < columns.size(); ++c)
    for (std::size_t i = 0, n = count(columns[c]); i < n; ++i) items.emplace_back(std::uint32_t(c), std::uint32_t(i));
  pool_for(items.size(), [&](std::size_t k) { body(columns[items[k].first], items[k].second); });
}

// Gives every column the codes code_column gives it, side by side on the pool in four loops over
// all the columns at once. A short column is coded whole, a long one in stretches, each on its
// own; each long column's distinct texts are then looked up across its stretches in order, a
// share of the texts (by hash) per task, which finds the stretch and place of each text's first
// cell; the texts that appear first in a stretch, counted stretch after stretch, take their codes
// in order of first appearance, and every stretch's cells are recoded with them.
void code_columns(std::vector<ColumnCoding>& columns) {
  for (ColumnCoding& c : columns) {
    if (c.cells >= TextCodes::kAbsent) throw InternalFault{"a text column too long to code"};
    const std::size_t n = c.cells < kStretchedCells ? 1 : std::min(kMaxStretches, c.cells / kCellsPerStretch);
    c.stretches.resize(n);
  }
  auto stretched = [](const ColumnCoding& c) { return c.stretches.size() > 1 ? c.stretches.size() : 0; };
  for_each_item(columns, [](const ColumnCoding& c) { return c.stretches.size(); },
                [](ColumnCoding& c, std::size_t s) {
                  auto& part = c.stretches[s];
                  if (c.stretches.size() == 1) {
                    *c.out = c.code_range(0, c.cells);
                    return;
                  }
                  part.local = c.code_range(c.begin_of(s), c.begin_of(s + 1));
                  const std::size_t n = part.local.texts.size();
                  part.hash.reserve(n);
                  for (std::string_view t : part.local.texts) part.hash.push_back(std::hash<std::string_view>()(t));
                  for (std::uint64_t h : part.hash) ++part.share_begin[share_of(h) + 1];
                  for (std::size_t k = 0; k < kTextShares; ++k) part.share_begin[k + 1] += part.share_begin[k];
                  part.by_share.resize(n);
                  std::array<std::uint32_t, kTextShares> at;
                  std::copy_n(part.share_begin.begin(), kTextShares, at.begin());
                  for (std::size_t j = 0; j < n; ++j) part.by_share[at[share_of(part.hash[j])]++] = std::uint32_t(j);
                  part.code.resize(n);
                });
  for (ColumnCoding& c : columns) {
    if (!stretched(c)) continue;
    std::size_t texts = 0;
    for (const auto& part : c.stretches) texts += part.local.texts.size();
    c.shares = texts < kSharedTexts ? 1 : kTextShares;
    c.texts = texts;
    c.firsts.assign(c.shares, std::vector<std::uint32_t>(c.stretches.size(), 0));
    c.met.assign(c.shares, std::vector<std::uint32_t>(c.stretches.size(), 0));
    c.found.resize(c.shares);
  }
  // One task more per long column makes its codes' room.
  for_each_item(columns, [&](const ColumnCoding& c) { return stretched(c) ? c.shares + 1 : 0; },
                [](ColumnCoding& c, std::size_t k) {
                  if (k == c.shares) {
                    c.out->codes.resize(c.cells);
                    return;
                  }
                  HashMap<std::string_view, std::pair<std::uint32_t, std::uint32_t>> seen;
                  std::vector<std::uint32_t>& firsts = c.firsts[k];
                  std::vector<std::uint32_t>& met = c.met[k];
                  auto& found = c.found[k];
                  seen.reserve(c.texts / c.shares + 16);
                  found.reserve(c.texts / c.shares + c.texts / c.shares / 4 + 16);
                  for (std::size_t s = 0; s < c.stretches.size(); ++s) {
                    const auto& part = c.stretches[s];
                    const bool all = c.shares == 1;
                    const std::size_t end = all ? part.hash.size() : part.share_begin[k + 1];
                    for (std::size_t i = all ? 0 : part.share_begin[k]; i < end; ++i) {
                      const std::size_t j = all ? i : part.by_share[i];
                      const auto at = std::make_pair(std::uint32_t(s), std::uint32_t(j));
                      const auto [it, added] = seen.try_emplace(part.local.texts[j], at);
                      found.push_back(it->second);
                      ++met[s];
                      if (added) ++firsts[s];
                    }
                  }
                });
  // firsts[0][s] becomes the code of the first text that appears first in stretch s, and
  // met[k][s] where share k's texts met in stretch s begin in found[k].
  for (ColumnCoding& c : columns) {
    if (!stretched(c)) continue;
    std::uint32_t total = 0;
    for (std::size_t s = 0; s < c.stretches.size(); ++s) {
      std::uint32_t count = 0;
      for (std::size_t k = 0; k < c.shares; ++k) count += c.firsts[k][s];
      c.firsts[0][s] = total;
      total += count;
    }
    for (std::size_t k = 0; k < c.shares; ++k) {
      std::uint32_t at = 0;
      for (std::size_t s = 0; s < c.stretches.size(); ++s) at += std::exchange(c.met[k][s], at);
    }
    c.out->texts.resize(total);
  }
  for_each_item(columns, stretched, [](ColumnCoding& c, std::size_t s) {
    auto& part = c.stretches[s];
    std::uint32_t next = c.firsts[0][s];
    std::vector<std::uint32_t> at(c.shares);
    for (std::size_t k = 0; k < c.shares; ++k) at[k] = c.met[k][s];
    // Each local text's first cell, kept in the (reused) hash list as stretch << 32 | local code.
    for (std::size_t j = 0; j < part.hash.size(); ++j) {
      const std::size_t k = c.shares > 1 ? share_of(part.hash[j]) : 0;
      const auto [fs, fj] = c.found[k][at[k]++];
      part.hash[j] = std::uint64_t(fs) << 32 | fj;
      if (fs != s) continue;
      part.code[j] = next;
      c.out->texts[next++] = part.local.texts[j];
    }
  });
  for_each_item(columns, stretched, [](ColumnCoding& c, std::size_t s) {
    auto& part = c.stretches[s];
    for (std::size_t j = 0; j < part.hash.size(); ++j) {
      const std::size_t fs = part.hash[j] >> 32;
      if (fs != s) part.code[j] = c.stretches[fs].code[std::uint32_t(part.hash[j])];
    }
    const std::size_t begin = c.begin_of(s);
    const std::vector<std::uint32_t>& local = part.local.codes;
    for (std::size_t i = 0; i < local.size(); ++i)
      c.out->codes[begin + i] = local[i] == TextCodes::kAbsent ? TextCodes::kAbsent : part.code[local[i]];
  });
}

// The codes of the text columns of the elements and failures tables, the large ones.
struct ReportCodes {
  TextCodes el_guid, el_entity, el_predefined_type, el_name, el_description, el_tag, el_status;
  TextCodes fl_guid, fl_facet_type, fl_facet_cardinality, fl_reason_code, fl_expected, fl_actual,
      fl_value_source;
};

// A report of this many element and failure rows or more is coded side by side on the pool.
constexpr std::size_t kSideBySideRows = 16384;
// What a model of this many bytes or more leaves behind is released on the pool.
constexpr std::size_t kSideBySideModelBytes = std::size_t{4} << 20;

// Codes the text columns with the lock released; a large report side by side on the pool, its
// long columns in stretches when the pool has more than one thread (see code_columns).
void code_report(const ids::IdsReport& r, ReportCodes& c) {
  const ids::ElementsTable& e = r.elements;
  const ids::FailuresTable& f = r.failures;
  std::vector<ColumnCoding> columns;
  columns.reserve(14);
  columns.emplace_back(c.el_guid, e.guid);
  columns.emplace_back(c.el_entity, e.entity);
  columns.emplace_back(c.el_predefined_type, e.predefined_type);
  columns.emplace_back(c.el_name, e.name);
  columns.emplace_back(c.el_description, e.description);
  columns.emplace_back(c.el_tag, e.tag);
  columns.emplace_back(c.el_status, e.status);
  columns.emplace_back(c.fl_guid, f.guid);
  columns.emplace_back(c.fl_facet_type, f.facet_type);
  columns.emplace_back(c.fl_facet_cardinality, f.facet_cardinality);
  columns.emplace_back(c.fl_reason_code, f.reason_code);
  columns.emplace_back(c.fl_expected, f.expected);
  columns.emplace_back(c.fl_actual, f.actual);
  columns.emplace_back(c.fl_value_source, f.value_source);
  auto whole = [&](std::size_t i) { *columns[i].out = columns[i].code_range(0, columns[i].cells); };
  release_gil([&] {
    if (e.size() + f.size() < kSideBySideRows) {
      for (std::size_t i = 0; i < columns.size(); ++i) whole(i);
    } else if (pool_threads() <= 1) {
      pool_for(columns.size(), whole);
    } else {
      code_columns(columns);
    }
  });
}

PyResult<Ref> elements_dict(const ids::ElementsTable& e, const ReportCodes& c) {
  Ref d(checked(PyDict_New()));
  BRENLOW_TRY_SET(d.get(), "spec_index", int_list(e.spec_index));
  BRENLOW_TRY_SET(d.get(), "step_id", id_list(e.step_id));
  BRENLOW_TRY_SET(d.get(), "guid", coded_list(c.el_guid));
  BRENLOW_TRY_SET(d.get(), "entity", coded_list(c.el_entity));
  BRENLOW_TRY_SET(d.get(), "predefined_type", coded_list(c.el_predefined_type));
  BRENLOW_TRY_SET(d.get(), "name", coded_list(c.el_name));
  BRENLOW_TRY_SET(d.get(), "description", coded_list(c.el_description));
  BRENLOW_TRY_SET(d.get(), "tag", coded_list(c.el_tag));
  BRENLOW_TRY_SET(d.get(), "type_step_id", opt_id_list(e.type_step_id));
  BRENLOW_TRY_SET(d.get(), "status", coded_list(c.el_status));
  BRENLOW_TRY_SET(d.get(), "n_failed", int_list(e.n_failed));
  return d;
}

PyResult<Ref> failures_dict(const ids::FailuresTable& f, const ReportCodes& c) {
  Ref d(checked(PyDict_New()));
  BRENLOW_TRY_SET(d.get(), "spec_index", int_list(f.spec_index));
  BRENLOW_TRY_SET(d.get(), "step_id", id_list(f.step_id));
  BRENLOW_TRY_SET(d.get(), "guid", coded_list(c.fl_guid));
  BRENLOW_TRY_SET(d.get(), "requirement_index", int_list(f.requirement_index));
  BRENLOW_TRY_SET(d.get(), "facet_type", coded_list(c.fl_facet_type));
  BRENLOW_TRY_SET(d.get(), "facet_cardinality", coded_list(c.fl_facet_cardinality));
  BRENLOW_TRY_SET(d.get(), "reason_code", coded_list(c.fl_reason_code));
  BRENLOW_TRY_SET(d.get(), "expected", coded_list(c.fl_expected));
  BRENLOW_TRY_SET(d.get(), "actual", coded_list(c.fl_actual));
  BRENLOW_TRY_SET(d.get(), "value_source", coded_list(c.fl_value_source));
  return d;
}

PyResult<Ref> result_dict(const ids::ModelValidation& v, bool with_json) {
  Ref d(checked(PyDict_New()));
  auto specs = specs_dict(v.report.specs);
  if (!specs) return std::unexpected(std::move(specs.error()));
  BRENLOW_TRY_SET(d.get(), "specs", specs->release());
  ReportCodes codes;
  code_report(v.report, codes);
  auto elements = elements_dict(v.report.elements, codes);
  if (!elements) return std::unexpected(std::move(elements.error()));
  BRENLOW_TRY_SET(d.get(), "elements", elements->release());
  auto failures = failures_dict(v.report.failures, codes);
  if (!failures) return std::unexpected(std::move(failures.error()));
  BRENLOW_TRY_SET(d.get(), "failures", failures->release());
  BRENLOW_TRY_SET(d.get(), "schema", new_str(ids::name_of(v.version)));
  if (with_json) {
    BRENLOW_TRY_SET(d.get(), "ifctester_json", make_list(v.ifctester_json.size(), [&](std::size_t i) {
                      return new_str(v.ifctester_json[i]);
                    }));
  }
  BRENLOW_TRY_SET(d.get(), "warnings", make_list(v.warnings.size(), [&](std::size_t i) {
                    return new_str(v.warnings[i]);
                  }));
  BRENLOW_TRY_SET(d.get(), "entity_table_ms", new_float(v.entity_table_ms));
  BRENLOW_TRY_SET(d.get(), "validate_ms", new_float(v.validate_ms));
  return d;
}

bool starts_with_zip_signature(std::string_view b) {
  return b.size() >= 4 && b[0] == 'P' && b[1] == 'K' && b[2] == '\x03' && b[3] == '\x04';
}

// The model's bytes: an owned copy of a bytes object (inflated when it is an ifczip archive),
// or a mapped or inflated file. Lock held.
PyResult<SourceBytes> model_source(PyObject* ifc) {
  if (PyBytes_Check(ifc)) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(ifc, &data, &n) < 0) return std::unexpected(PendingError::fetch());
    std::string content(data, static_cast<std::size_t>(n));
    if (starts_with_zip_signature(content)) {
      auto member = read_ifczip(content, DecompressLimits{});
      if (!member)
        return std::unexpected(
            PendingError::of(PyExc_OSError, fmt::format("IFC bytes: {}", member.error().render())));
      return SourceBytes::owned(std::move(*member));
    }
    if (auto bad = check_step_trailer(content))
      return std::unexpected(
          PendingError::of(PyExc_OSError, fmt::format("IFC bytes: {}", bad->render())));
    return SourceBytes::owned(std::move(content));
  }
  Ref path(PyOS_FSPath(ifc));
  if (!path || !PyUnicode_Check(path.get())) {
    PyErr_Clear();
    return std::unexpected(PendingError::of(
        PyExc_TypeError, "validate_ids: ifc must be a path (str / os.PathLike) or bytes"));
  }
  // The file system's own bytes for the name (undecodable names survive as they were).
  Ref encoded(PyUnicode_EncodeFSDefault(path.get()));
  if (!encoded) return std::unexpected(PendingError::fetch());
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &n) < 0)
    return std::unexpected(PendingError::fetch());
  const std::string_view name(data, static_cast<std::size_t>(n));
  if (name.find('\0') != std::string_view::npos) return std::unexpected(embedded_null_error("ifc"));
  auto opened = release_gil([&] { return open_source(name); });
  if (!opened) return std::unexpected(file_error(opened.error()));
  return std::move(opened->source);
}

}  // namespace

RunResult run_validate_ids(const ValidateIdsArgs& args) {
  ids::ValidateOptions options;
  if (args.on_unsupported == "mark") {
    options.mark_unsupported = true;
  } else if (args.on_unsupported != "raise") {
    return RunResult::raise(PendingError::of(
        PyExc_ValueError, fmt::format("on_unsupported must be 'raise' or 'mark', got {}",
                                      quote_escaped(args.on_unsupported))));
  }
  if (args.ids_documents.empty())
    return RunResult::raise(
        PendingError::of(PyExc_ValueError, "validate_ids: no IDS documents given"));
  options.filter_ifc_version = args.filter_ifc_version;
  options.ifctester_json = args.ifctester_json;
  options.json_date = args.json_date;
  options.json_filepath = args.json_filepath;

  auto source = model_source(args.ifc);
  if (!source) return RunResult::raise(std::move(source.error()));

  std::vector<std::string_view> documents(args.ids_documents.begin(), args.ids_documents.end());
  const ParallelFor parallel = pool_for;
  auto validated = release_gil(
      [&] { return ids::validate_model(source->bytes(), documents, options, &parallel); });
  if (!validated) {
    release_gil([&] { *source = SourceBytes(); });
    return RunResult::raise(ids_error_to_py(validated.error()));
  }
  // The data layers, the entity table and the model's bytes are let go before the result is
  // built, and the report after it; on a large model each side by side on the pool. Not while
  // the lists are made: giving memory back stalls every thread of the process that takes new
  // memory, and this thread would lose more than the release gains.
  ids::IdsReport& report = validated->report;
  Alongside alongside(report.elements.size() + report.failures.size() >= kSideBySideRows ||
                      source->size() >= kSideBySideModelBytes);
  for (std::shared_ptr<void>& part : validated->leftovers)
    alongside.run([&part] { part.reset(); });
  alongside.run([&] { *source = SourceBytes(); });
  alongside.wait();
  auto dict = result_dict(*validated, options.ifctester_json);
  // Each column that holds texts of its own (a string per cell) is let go by a task of its own:
  // the large tables' cells are most of what is freed. The rest of each table after them.
  auto drop = [&](auto&... columns) { (alongside.run([&columns] { std::exchange(columns, {}); }), ...); };
  ids::ElementsTable& elements = report.elements;
  ids::FailuresTable& failures = report.failures;
  drop(elements.guid, elements.predefined_type, elements.name, elements.description, elements.tag);
  drop(failures.guid, failures.expected, failures.actual, failures.reason);
  alongside.run([&] { report.specs = ids::SpecsTable(); });
  alongside.wait();
  release_gil([&] {
    elements = ids::ElementsTable();
    failures = ids::FailuresTable();
  });
  if (!dict) return RunResult::raise(std::move(dict.error()));
  return RunResult::ok(std::move(*dict));
}

}  // namespace brenlow::py
