// validate_ids: reads the model (path, path-like or bytes; plain STEP or ifczip) with the lock
// held, validates it against every IDS document with the lock released, and hands the report
// tables to Python as dicts of column lists.
#include "fn_validate.h"

#include <fmt/format.h>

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
  Ref list(checked(PyList_New(static_cast<Py_ssize_t>(n))));
  for (std::size_t i = 0; i < n; ++i) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item(i));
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

template <class Col>
TextCodes code_column(const Col& col) {
  return encode_text_cells(col.size(), [&](std::size_t i) { return cell_text(col[i]); });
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

// Codes the text columns with the lock released (side by side on the pool for a large report).
void code_report(const ids::IdsReport& r, ReportCodes& c) {
  const ids::ElementsTable& e = r.elements;
  const ids::FailuresTable& f = r.failures;
  const std::function<void()> jobs[] = {
      [&] { c.el_guid = code_column(e.guid); },
      [&] { c.el_entity = code_column(e.entity); },
      [&] { c.el_predefined_type = code_column(e.predefined_type); },
      [&] { c.el_name = code_column(e.name); },
      [&] { c.el_description = code_column(e.description); },
      [&] { c.el_tag = code_column(e.tag); },
      [&] { c.el_status = code_column(e.status); },
      [&] { c.fl_guid = code_column(f.guid); },
      [&] { c.fl_facet_type = code_column(f.facet_type); },
      [&] { c.fl_facet_cardinality = code_column(f.facet_cardinality); },
      [&] { c.fl_reason_code = code_column(f.reason_code); },
      [&] { c.fl_expected = code_column(f.expected); },
      [&] { c.fl_actual = code_column(f.actual); },
      [&] { c.fl_value_source = code_column(f.value_source); },
  };
  constexpr std::size_t n = sizeof(jobs) / sizeof(jobs[0]);
  release_gil([&] {
    if (e.size() + f.size() >= kSideBySideRows) {
      pool_for(n, [&](std::size_t i) { jobs[i](); });
    } else {
      for (const auto& job : jobs) job();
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
