// extract_psets, extract_quantities, extract_materials, extract_classifications and extract_all:
// open the model, scan it into one EntityTable and GuidIndex, run the extractors with the
// interpreter lock released, and hand the row tables to Python as dicts of column lists. Large
// models are scanned, and their property graphs built, in pieces on the worker pool.
#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "bodies.h"
#include "convert.h"
#include "entity_table.h"
#include "extractors/classifications.h"
#include "extractors/materials.h"
#include "extractors/property_graph.h"
#include "extractors/psets.h"
#include "extractors/quantities.h"
#include "source.h"
#include "stats.h"
#include "units.h"
#include "util/clock.h"
#include "util/hashing.h"

namespace brenlow::py {
namespace {

// ---- column conversion (lock held) ----------------------------------------------------------

// A new list of n items, item(i) giving a new reference for position i.
template <class Item>
PyObject* make_list(std::size_t n, Item&& item) {
  Ref list(checked(PyList_New(static_cast<Py_ssize_t>(n))));
  for (std::size_t i = 0; i < n; ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item(i));
  }
  return list.release();
}

PyObject* none() {
  Py_INCREF(Py_None);
  return Py_None;
}

// Cells of one column that repeat share one str object: a row table repeats its GlobalIds,
// set names, property names, value types and sources many times, and making each cell once
// halves the objects a large result needs. Texts seen are remembered up to a cap, so a column of
// mostly distinct texts costs no more than a bounded map.
class StrCache {
 public:
  static constexpr std::size_t kMaxEntries = 1u << 16;

  // A new reference to a str holding `s`.
  PyObject* get(std::string_view s) {
    if (s.size() == last_text_.size() && last_ && s == last_text_) return incref(last_);
    PyObject* obj = nullptr;
    if (auto it = seen_.find(s); it != seen_.end()) {
      obj = incref(it->second);
    } else {
      obj = new_str(s);
      // The list the object goes into keeps it alive for as long as this cache exists.
      if (seen_.size() < kMaxEntries) seen_.emplace(s, obj);
    }
    last_ = obj;
    last_text_ = s;
    return obj;
  }

 private:
  static PyObject* incref(PyObject* o) {
    Py_INCREF(o);
    return o;
  }
  HashMap<std::string_view, PyObject*> seen_;
  PyObject* last_ = nullptr;
  std::string_view last_text_;
};

PyObject* text_list(const TextColumn& col) {
  StrCache cache;
  return make_list(col.size(), [&](std::size_t i) { return cache.get(col[i]); });
}

PyObject* opt_text_list(const OptTextColumn& col) {
  StrCache cache;
  return make_list(col.size(), [&](std::size_t i) {
    auto v = col[i];
    return v ? cache.get(*v) : none();
  });
}

// A column of a few fixed texts (sources, roles).
template <class T, class Text>
PyObject* fixed_text_list(const std::vector<T>& col, Text&& text) {
  StrCache cache;
  return make_list(col.size(), [&](std::size_t i) { return cache.get(text(col[i])); });
}

PyObject* source_list(const std::vector<RowSource>& col) {
  return fixed_text_list(col, row_source_text);
}

PyObject* opt_float_list(const std::vector<std::optional<double>>& col) {
  return make_list(col.size(), [&](std::size_t i) { return col[i] ? new_float(*col[i]) : none(); });
}

PyResult<void> set(PyObject* d, const char* key, PyObject* value) { return dict_set(d, key, value); }

#define BRENLOW_TRY_SET(d, key, value)        \
  do {                                        \
    auto r_ = set((d), (key), (value));       \
    if (!r_) return std::unexpected(std::move(r_.error())); \
  } while (0)

PyResult<void> pset_columns(PyObject* d, const PsetRows& r) {
  BRENLOW_TRY_SET(d, "guid", text_list(r.guid));
  BRENLOW_TRY_SET(d, "pset_name", text_list(r.pset_name));
  BRENLOW_TRY_SET(d, "prop_name", text_list(r.prop_name));
  BRENLOW_TRY_SET(d, "value", opt_text_list(r.value));
  BRENLOW_TRY_SET(d, "value_type", opt_text_list(r.value_type));
  BRENLOW_TRY_SET(d, "source", source_list(r.source));
  return {};
}

PyResult<void> quantity_columns(PyObject* d, const QuantityRows& r) {
  BRENLOW_TRY_SET(d, "guid", text_list(r.guid));
  BRENLOW_TRY_SET(d, "qto_name", text_list(r.qto_name));
  BRENLOW_TRY_SET(d, "quantity_name", text_list(r.quantity_name));
  BRENLOW_TRY_SET(d, "value", opt_text_list(r.value));
  BRENLOW_TRY_SET(d, "quantity_type", text_list(r.quantity_type));
  BRENLOW_TRY_SET(d, "unit_step_id", make_list(r.unit_step_id.size(), [&](std::size_t i) {
                    const auto& u = r.unit_step_id[i];
                    return u ? new_uint(*u) : none();
                  }));
  BRENLOW_TRY_SET(d, "source", source_list(r.source));
  return {};
}

// extract_materials puts "fraction" after "material_name"; extract_all after "category".
enum class MaterialOrder { Single, All };

PyResult<void> material_columns(PyObject* d, const MaterialRows& r, MaterialOrder order) {
  BRENLOW_TRY_SET(d, "guid", text_list(r.guid));
  BRENLOW_TRY_SET(d, "role", fixed_text_list(r.role, material_role_text));
  BRENLOW_TRY_SET(d, "layer_index", make_list(r.layer_index.size(), [&](std::size_t i) {
                    return new_int(r.layer_index[i]);
                  }));
  BRENLOW_TRY_SET(d, "material_name", opt_text_list(r.material_name));
  if (order == MaterialOrder::Single) {
    BRENLOW_TRY_SET(d, "fraction", opt_float_list(r.fraction));
    BRENLOW_TRY_SET(d, "layer_thickness_mm", opt_float_list(r.layer_thickness_mm));
    BRENLOW_TRY_SET(d, "category", opt_text_list(r.category));
  } else {
    BRENLOW_TRY_SET(d, "layer_thickness_mm", opt_float_list(r.layer_thickness_mm));
    BRENLOW_TRY_SET(d, "category", opt_text_list(r.category));
    BRENLOW_TRY_SET(d, "fraction", opt_float_list(r.fraction));
  }
  BRENLOW_TRY_SET(d, "source", source_list(r.source));
  return {};
}

PyResult<void> classification_columns(PyObject* d, const ClassificationRows& r) {
  BRENLOW_TRY_SET(d, "guid", text_list(r.guid));
  BRENLOW_TRY_SET(d, "system_name", opt_text_list(r.system_name));
  BRENLOW_TRY_SET(d, "edition", opt_text_list(r.edition));
  BRENLOW_TRY_SET(d, "identification", opt_text_list(r.identification));
  BRENLOW_TRY_SET(d, "name", opt_text_list(r.name));
  BRENLOW_TRY_SET(d, "location", opt_text_list(r.location));
  BRENLOW_TRY_SET(d, "source", opt_text_list(r.source));
  BRENLOW_TRY_SET(d, "assignment_source", source_list(r.assignment_source));
  return {};
}

// ---- the pipeline ---------------------------------------------------------------------------

// The stages every member shares: the opened source, its EntityTable and GuidIndex, and their
// timings. Built in place and never moved, since the table borrows the source's bytes.
struct Model {
  OpenedSource opened;
  EntityTable table;
  GuidIndex guids;
  double entity_table_ms = 0.0;
  double guid_index_ms = 0.0;
};

// extract_all runs its four extractors side by side from this many records on.
constexpr std::size_t kSideBySideRecords = 16384;

// The worker pool's parallel loop, for the scan and the property graphs of large models. The
// scan runs with the interpreter lock held: isolated, the calling thread only ever runs bodies of
// this loop while it waits, never a task of some other job that could wait for that lock.
void pool_for(std::size_t n, const std::function<void(std::size_t)>& body) {
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
                      },
                      tbb::simple_partitioner());
  });
}

// Opens and scans the model (lock held). Empty on success; otherwise the result to return.
std::optional<RunResult> load(Model& m, const std::string& path) {
  auto opened = open_source(path);
  if (!opened) return RunResult::raise(PendingError::of(PyExc_OSError, opened.error()));
  m.opened = std::move(*opened);
  MonoTime t = mono_now();
  m.table = build_entity_table(m.opened.source.bytes(), pool_for);
  if (m.table.truncation) {
    return RunResult::msg(
        fmt::format("brenlow: refusing a truncated IFC ({}): {}", path, *m.table.truncation));
  }
  m.entity_table_ms = ms_since(t);
  t = mono_now();
  m.guids = build_guid_index(m.table);
  m.guid_index_ms = ms_since(t);
  return std::nullopt;
}

// The keys every result carries after its columns, up to the extractor timing.
PyResult<void> leading_stats(PyObject* d, const Model& m) {
  BRENLOW_TRY_SET(d, "open_ms", new_float(m.opened.open_ms));
  BRENLOW_TRY_SET(d, "entity_table_ms", new_float(m.entity_table_ms));
  if (auto r = set_extract_warnings(d, m.table.warnings); !r) return r;
  BRENLOW_TRY_SET(d, "guid_index_ms", new_float(m.guid_index_ms));
  return {};
}

// One single-table member: work(model) runs with the lock released and gives the rows;
// columns(dict, rows) writes them.
template <class Work, class Columns>
RunResult run_single(const std::string& path, const char* timing_key, Work&& work,
                     Columns&& columns) {
  Model m;
  if (auto early = load(m, path)) return std::move(*early);

  MonoTime t = mono_now();
  auto rows = release_gil([&] { return work(m); });
  const double extract_ms = ms_since(t);

  const MonoTime marshal_start = mono_now();
  Ref d(checked(PyDict_New()));
  if (auto r = columns(d.get(), rows); !r) return RunResult::raise(std::move(r.error()));
  if (auto r = leading_stats(d.get(), m); !r) return RunResult::raise(std::move(r.error()));
  if (auto r = set(d.get(), timing_key, new_float(extract_ms)); !r)
    return RunResult::raise(std::move(r.error()));
  if (auto r = set(d.get(), "marshal_ms", new_float(ms_since(marshal_start))); !r)
    return RunResult::raise(std::move(r.error()));
  if (auto r = set(d.get(), "size_bytes", new_uint(m.opened.source.size())); !r)
    return RunResult::raise(std::move(r.error()));
  return RunResult::ok(std::move(d));
}

PsetRows pset_rows(const EntityTable& table, const GuidIndex& guids) {
  GraphScope scope;
  scope.properties = true;
  const PropertyGraph graph = PropertyGraph::build(table, scope, pool_for);
  return psets::build_from_graph(graph, guids);
}

double unit_scale_or_one(const EntityTable& table) { return project_length_scale(table).value_or(1.0); }

}  // namespace

RunResult extract_psets_body(Call& c) {
  BRENLOW_TRY_ARG(path, to_text(c.slot(0), "path"));
  return fault_guard([&] {
    return run_single(
        path, "pset_extract_ms", [](const Model& m) { return pset_rows(m.table, m.guids); },
        pset_columns);
  });
}

RunResult extract_quantities_body(Call& c) {
  BRENLOW_TRY_ARG(path, to_text(c.slot(0), "path"));
  return fault_guard([&] {
    return run_single(
        path, "qto_extract_ms",
        [](const Model& m) { return quantities::extract(m.table, m.guids, pool_for); }, quantity_columns);
  });
}

RunResult extract_materials_body(Call& c) {
  BRENLOW_TRY_ARG(path, to_text(c.slot(0), "path"));
  return fault_guard([&] {
    return run_single(
        path, "materials_extract_ms",
        [](const Model& m) {
          return materials::extract(m.table, m.guids, unit_scale_or_one(m.table));
        },
        [](PyObject* d, const MaterialRows& r) { return material_columns(d, r, MaterialOrder::Single); });
  });
}

RunResult extract_classifications_body(Call& c) {
  BRENLOW_TRY_ARG(path, to_text(c.slot(0), "path"));
  return fault_guard([&] {
    return run_single(
        path, "classifications_extract_ms",
        [](const Model& m) { return classifications::extract(m.table, m.guids); },
        classification_columns);
  });
}

RunResult extract_all_body(Call& c) {
  BRENLOW_TRY_ARG(path, to_text(c.slot(0), "path"));
  return fault_guard([&]() -> RunResult {
    const MonoTime total_start = mono_now();
    Model m;
    if (auto early = load(m, path)) return std::move(*early);

    struct All {
      PsetRows psets;
      QuantityRows quantities;
      MaterialRows materials;
      ClassificationRows classifications;
      double psets_ms = 0, quantities_ms = 0, materials_ms = 0, classifications_ms = 0;
    } all;
    release_gil([&] {
      const double scale = unit_scale_or_one(m.table);
      // The four runs share nothing but the read-only table and GlobalId index, so on a large
      // model they run side by side on the worker pool; each is timed by itself, and each fills
      // only its own table, so the results are those of four runs one after another. A small
      // model is done on this thread alone: starting the workers would cost more than it saves.
      auto timed = [](double& ms, auto&& work) {
        const MonoTime t = mono_now();
        work();
        ms = ms_since(t);
      };
      auto invoke = [&](auto&&... runs) {
        if (m.table.size() >= kSideBySideRecords) {
          tbb::this_task_arena::isolate([&] { tbb::parallel_invoke(runs...); });
        } else {
          (runs(), ...);
        }
      };
      invoke(
          [&] { timed(all.psets_ms, [&] { all.psets = pset_rows(m.table, m.guids); }); },
          [&] {
            timed(all.quantities_ms, [&] { all.quantities = quantities::extract(m.table, m.guids, pool_for); });
          },
          [&] {
            timed(all.materials_ms, [&] { all.materials = materials::extract(m.table, m.guids, scale); });
          },
          [&] {
            timed(all.classifications_ms,
                  [&] { all.classifications = classifications::extract(m.table, m.guids); });
          });
    });

    const MonoTime marshal_start = mono_now();
    Ref d(checked(PyDict_New()));
    auto sub = [&](const char* key, auto&& columns) -> PyResult<void> {
      Ref s(checked(PyDict_New()));
      if (auto r = columns(s.get()); !r) return r;
      return set(d.get(), key, s.release());
    };
    auto fail = [](PendingError e) { return RunResult::raise(std::move(e)); };
    if (auto r = sub("psets", [&](PyObject* s) { return pset_columns(s, all.psets); }); !r)
      return fail(std::move(r.error()));
    if (auto r = sub("quantities", [&](PyObject* s) { return quantity_columns(s, all.quantities); }); !r)
      return fail(std::move(r.error()));
    if (auto r = sub("materials",
                     [&](PyObject* s) { return material_columns(s, all.materials, MaterialOrder::All); });
        !r)
      return fail(std::move(r.error()));
    if (auto r = sub("classifications",
                     [&](PyObject* s) { return classification_columns(s, all.classifications); });
        !r)
      return fail(std::move(r.error()));
    const MonoTime marshal_end = mono_now();
    const double marshal_ms = elapsed_ms(marshal_start, marshal_end);
    const double total_ms = elapsed_ms(total_start, marshal_end);

    if (auto r = leading_stats(d.get(), m); !r) return fail(std::move(r.error()));
    const std::pair<const char*, double> timings[] = {
        {"psets_extract_ms", all.psets_ms},
        {"quantities_extract_ms", all.quantities_ms},
        {"materials_extract_ms", all.materials_ms},
        {"classifications_extract_ms", all.classifications_ms},
        {"marshal_ms", marshal_ms},
        {"total_ms", total_ms},
    };
    for (const auto& [key, ms] : timings) {
      if (auto r = set(d.get(), key, new_float(ms)); !r) return fail(std::move(r.error()));
    }
    if (auto r = set(d.get(), "size_bytes", new_uint(m.opened.source.size())); !r)
      return fail(std::move(r.error()));
    return RunResult::ok(std::move(d));
  });
}

}  // namespace brenlow::py
