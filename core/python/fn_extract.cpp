// extract_psets, extract_quantities, extract_materials, extract_classifications and extract_all:
// open the model, scan it into one EntityTable and GuidIndex, run the extractors with the
// interpreter lock released, and hand the row tables to Python as dicts of column lists. Large
// models are scanned, and their property graphs built, in pieces on the worker pool.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bodies.h"
#include "coded_texts.h"
#include "convert.h"
#include "entity_table.h"
#include "extractors/classifications.h"
#include "extractors/materials.h"
#include "extractors/property_graph.h"
#include "extractors/psets.h"
#include "extractors/quantities.h"
#include "extractors/scan_filter.h"
#include "extractors/text_codes.h"
#include "source.h"
#include "stats.h"
#include "units.h"
#include "util/clock.h"
#include "util/hashing.h"

namespace brenlow::py {
namespace {

// extract_all runs its four extractors side by side from this many records on, and every member
// codes the text columns of a result of this many rows side by side.
constexpr std::size_t kSideBySideRecords = 16384;

// ---- column conversion ----------------------------------------------------------------------
//
// A row table's columns are visited in key order by a sink: sink.text(key, column) for a text
// column (TextColumn or OptTextColumn), sink.value(key, make) for any other, make() giving its
// finished list. One visit gathers the text columns, which are then coded with the lock released;
// a second visit, with the lock held, writes the dict, taking the codes in the same order. Each
// distinct text of a column becomes one str, which all its cells share.

// A new list of n items, item(i) giving a new reference for position i.
template <class Item>
PyObject* make_list(std::size_t n, Item&& item) {
  ListFill list(n);
  for (std::size_t i = 0; i < n; ++i) {
    list.set(i, item(i));
  }
  return list.release();
}

PyObject* none() {
  Py_INCREF(Py_None);
  return Py_None;
}

// The list of a column of values, item(i) giving a new reference for the value at position i: a
// column whose values are all the same (same(a, b)) is the first one's repeated.
template <class T, class Same, class Item>
PyObject* column_list(const std::vector<T>& col, Same&& same, Item&& item) {
  if (!col.empty() && std::all_of(col.begin() + 1, col.end(), [&](const T& v) { return same(v, col[0]); })) {
    return repeated_list(Ref(item(0)), col.size());
  }
  return make_list(col.size(), item);
}

template <class T>
bool equal(const T& a, const T& b) {
  return a == b;
}

// The same float to the bit (0.0 and -0.0 differ), and no NaN: a list that repeats one NaN
// would hold a value equal to itself, where a float made for each cell is equal to none.
bool same_float(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b) return !a && !b;
  return std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b) && *a == *a;
}

// One text column of a result and, once coded, its codes (or what stopped the coding).
struct TextJob {
  const TextColumn* text = nullptr;
  const OptTextColumn* opt = nullptr;
  TextCodes codes;
  std::exception_ptr error;

  // A large column is coded in stretches through `parallel_for` (none: on this thread).
  void run(const ParallelFor& parallel_for) noexcept {
    try {
      codes = text ? encode_texts(*text, parallel_for) : encode_texts(*opt, parallel_for);
    } catch (...) {
      error = std::current_exception();
    }
  }
};

// The text columns of a result in visiting order, and the next one a writer takes. On a large
// result the workers code them while this thread makes the lists of those already coded, in
// whatever order they come; a writer then takes the lists in visiting order.
class CodedTexts {
 public:
  std::vector<TextJob> jobs;

  // Codes every gathered column with the lock released: handed to the workers through
  // `alongside` when it runs on the pool, a large column in stretches side by side; otherwise all of
  // them here, on this thread.
  void start(Alongside& alongside) {
    state_ = std::make_unique<std::atomic<std::uint8_t>[]>(jobs.size());
    if (alongside.on_pool()) parallel_for_ = pool_for;
    if (!alongside.on_pool()) {
      release_gil([&] {
        for (std::size_t i = 0; i < jobs.size(); ++i) code(i);
      });
      return;
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      state_[i].store(kWaiting, std::memory_order_relaxed);
      alongside.run([this, i] {
        if (claim(i)) code(i);
      });
    }
  }

  // Makes the list of every column, each as soon as it is coded. When none is, this thread codes
  // one that no worker has begun, or sleeps until a worker has coded another; the lock is released
  // meanwhile. Lock held.
  void make_lists() {
    lists_.resize(jobs.size());
    std::vector<bool> made(jobs.size(), false);
    auto coded = [&]() -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < jobs.size(); ++i)
        if (!made[i] && state_[i].load(std::memory_order_acquire) == kCoded) return i;
      return std::nullopt;
    };
    for (std::size_t done = 0; done < jobs.size(); ++done) {
      std::optional<std::size_t> i = coded();
      if (!i) {
        release_gil([&] {
          for (std::size_t k = 0; k < jobs.size(); ++k) {
            if (!made[k] && claim(k)) {
              code(k);
              i = k;
              return;
            }
          }
          for (;;) {
            const std::uint32_t seen = coded_count_.load(std::memory_order_acquire);
            if ((i = coded())) return;
            coded_count_.wait(seen, std::memory_order_acquire);
          }
        });
      }
      made[*i] = true;
      if (jobs[*i].error) std::rethrow_exception(jobs[*i].error);
      lists_[*i] = Ref(coded_list(jobs[*i].codes));
    }
  }

  // The list of the next column in visiting order (a new reference).
  PyObject* take_list() { return lists_[next_++].release(); }

 private:
  static constexpr std::uint8_t kWaiting = 0, kCoding = 1, kCoded = 2;

  bool claim(std::size_t i) {
    std::uint8_t waiting = kWaiting;
    return state_[i].compare_exchange_strong(waiting, kCoding, std::memory_order_acq_rel);
  }
  void code(std::size_t i) {
    jobs[i].run(parallel_for_);
    state_[i].store(kCoded, std::memory_order_release);
    coded_count_.fetch_add(1, std::memory_order_release);
    coded_count_.notify_all();
  }

  std::unique_ptr<std::atomic<std::uint8_t>[]> state_;
  std::atomic<std::uint32_t> coded_count_{0};  // columns coded so far, for make_lists() to wait on
  ParallelFor parallel_for_;
  std::vector<Ref> lists_;
  std::size_t next_ = 0;
};

// The sink that makes the lists of the columns that are not texts, in visiting order, while the
// workers code the text columns; a writer then takes them in the same order.
class MadeValues {
 public:
  void text(const char*, const TextColumn&) {}
  void text(const char*, const OptTextColumn&) {}
  template <class Make>
  void value(const char*, Make&& make) {
    lists_.emplace_back(make());
  }

  // The list of the next such column in visiting order (a new reference).
  PyObject* take() { return lists_[next_++].release(); }

 private:
  std::vector<Ref> lists_;
  std::size_t next_ = 0;
};

// The sink that gathers the text columns.
struct GatherTexts {
  CodedTexts& out;
  void text(const char*, const TextColumn& c) { out.jobs.push_back(TextJob{&c, nullptr, {}, {}}); }
  void text(const char*, const OptTextColumn& c) { out.jobs.push_back(TextJob{nullptr, &c, {}, {}}); }
  template <class Make>
  void value(const char*, Make&&) {}
};

// A column of a few fixed texts (sources, roles): one str per distinct value.
template <class T, class Text>
PyObject* fixed_text_list(const std::vector<T>& col, Text&& text) {
  std::vector<std::pair<T, Ref>> made;
  return column_list(col, equal<T>, [&](std::size_t i) {
    auto it =
        std::find_if(made.begin(), made.end(), [&](const auto& m) { return m.first == col[i]; });
    if (it == made.end()) it = made.insert(made.end(), {col[i], Ref(new_str(text(col[i])))});
    PyObject* o = it->second.get();
    Py_INCREF(o);
    return o;
  });
}

PyObject* source_list(const std::vector<RowSource>& col) {
  return fixed_text_list(col, row_source_text);
}

// A column of optional record ids, of which a model has few distinct ones (the quantities'
// units): one int per distinct id, which all its cells share.
PyObject* id_list(const std::vector<std::optional<StepId>>& col) {
  constexpr std::size_t kMaxShared = 4096;
  HashMap<StepId, Ref> made;
  return column_list(col, equal<std::optional<StepId>>, [&](std::size_t i) {
    if (!col[i]) return none();
    auto it = made.find(*col[i]);
    if (it == made.end()) {
      if (made.size() >= kMaxShared) return new_uint(*col[i]);
      it = made.emplace(*col[i], Ref(new_uint(*col[i]))).first;
    }
    PyObject* o = it->second.get();
    Py_INCREF(o);
    return o;
  });
}

PyObject* opt_float_list(const std::vector<std::optional<double>>& col) {
  SharedFloats floats;
  return column_list(col, same_float, [&](std::size_t i) { return col[i] ? floats.get(*col[i]) : none(); });
}

PyResult<void> set(PyObject* d, const char* key, PyObject* value) { return dict_set(d, key, value); }

#define BRENLOW_TRY_SET(d, key, value)        \
  do {                                        \
    auto r_ = set((d), (key), (value));       \
    if (!r_) return std::unexpected(std::move(r_.error())); \
  } while (0)

// The sink that writes the columns into a dict, the text columns from the next lists of `texts`,
// the others from the next of `values`. After a failed insertion it puts nothing more and keeps
// the error.
class DictWriter {
 public:
  DictWriter(PyObject* d, CodedTexts& texts, MadeValues& values) : d_(d), texts_(texts), values_(values) {}

  void text(const char* key, const TextColumn&) { take(key, texts_.take_list()); }
  void text(const char* key, const OptTextColumn&) { take(key, texts_.take_list()); }
  template <class Make>
  void value(const char* key, Make&&) {
    take(key, values_.take());
  }

  PyResult<void> result() && {
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

 private:
  void take(const char* key, PyObject* list) {
    if (error_) {
      Py_DECREF(list);
      return;
    }
    put(key, list);
  }
  void put(const char* key, PyObject* value) {
    if (auto r = set(d_, key, value); !r) error_ = std::move(r.error());
  }

  PyObject* d_;
  CodedTexts& texts_;
  MadeValues& values_;
  std::optional<PendingError> error_;
};

template <class Sink>
void pset_columns(Sink& s, const PsetRows& r) {
  s.text("guid", r.guid);
  s.text("pset_name", r.pset_name);
  s.text("prop_name", r.prop_name);
  s.text("value", r.value);
  s.text("value_type", r.value_type);
  s.value("source", [&] { return source_list(r.source); });
}

template <class Sink>
void quantity_columns(Sink& s, const QuantityRows& r) {
  s.text("guid", r.guid);
  s.text("qto_name", r.qto_name);
  s.text("quantity_name", r.quantity_name);
  s.text("value", r.value);
  s.text("quantity_type", r.quantity_type);
  s.value("unit_step_id", [&] { return id_list(r.unit_step_id); });
  s.value("source", [&] { return source_list(r.source); });
}

// extract_materials puts "fraction" after "material_name"; extract_all after "category".
enum class MaterialOrder { Single, All };

template <class Sink>
void material_columns(Sink& s, const MaterialRows& r, MaterialOrder order) {
  s.text("guid", r.guid);
  s.value("role", [&] { return fixed_text_list(r.role, material_role_text); });
  s.value("layer_index", [&] {
    return column_list(r.layer_index, equal<std::int32_t>, [&](std::size_t i) { return new_int(r.layer_index[i]); });
  });
  s.text("material_name", r.material_name);
  auto fraction = [&] { s.value("fraction", [&] { return opt_float_list(r.fraction); }); };
  if (order == MaterialOrder::Single) fraction();
  s.value("layer_thickness_mm", [&] { return opt_float_list(r.layer_thickness_mm); });
  s.text("category", r.category);
  if (order == MaterialOrder::All) fraction();
  s.value("source", [&] { return source_list(r.source); });
}

template <class Sink>
void classification_columns(Sink& s, const ClassificationRows& r) {
  s.text("guid", r.guid);
  s.text("system_name", r.system_name);
  s.text("edition", r.edition);
  s.text("identification", r.identification);
  s.text("name", r.name);
  s.text("location", r.location);
  s.text("source", r.source);
  s.value("assignment_source", [&] { return source_list(r.assignment_source); });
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
  // Why the length unit was refused, when a run read it (reported among the warnings).
  std::optional<std::string> unit_refused;
};

// Opens and scans the model. Opening, the scan and the GlobalId index touch no Python object, so
// all of it runs without the lock. Empty on success; otherwise the result to return.
std::optional<RunResult> load(Model& m, const std::string& path) {
  std::optional<FileError> open_error;
  release_gil([&] {
    auto opened = open_source(path);
    if (!opened) {
      open_error = std::move(opened.error());
      return;
    }
    m.opened = std::move(*opened);
    MonoTime t = mono_now();
    // Only the records the extractors read: on a large model most records are geometry, and
    // leaving them out of the table saves most of its memory and the time to fill it.
    m.table = build_entity_table(m.opened.source.bytes(), pool_for, extraction_keeps);
    if (m.table.truncation) return;
    m.entity_table_ms = ms_since(t);
    t = mono_now();
    m.guids = build_guid_index(m.table);
    m.guid_index_ms = ms_since(t);
  });
  if (open_error) return RunResult::raise(file_error(*open_error));
  if (m.table.truncation) {
    return RunResult::msg(
        refusing_ifc_message(path, *m.table.truncation));
  }
  return std::nullopt;
}

// The keys every result carries after its columns, up to the extractor timing.
PyResult<void> leading_stats(PyObject* d, const Model& m) {
  BRENLOW_TRY_SET(d, "open_ms", new_float(m.opened.open_ms));
  BRENLOW_TRY_SET(d, "entity_table_ms", new_float(m.entity_table_ms));
  std::vector<std::string> warnings = m.table.warnings;
  if (m.unit_refused) warnings.push_back(refused_length_unit_warning(*m.unit_refused));
  // The records whose rows were left out for a GlobalId that is no string.
  for (std::string& w : stray_guid_warnings(m.table, m.guids, "the result")) warnings.push_back(std::move(w));
  if (auto r = set_extract_warnings(d, warnings); !r) return r;
  BRENLOW_TRY_SET(d, "guid_index_ms", new_float(m.guid_index_ms));
  return {};
}

// One single-table member: work(model) runs with the lock released and gives the rows;
// columns(sink, rows) visits their columns.
template <class Work, class Columns>
RunResult run_single(const std::string& path, const char* timing_key, Work&& work,
                     Columns&& columns) {
  Model m;
  if (auto early = load(m, path)) return std::move(*early);

  MonoTime t = mono_now();
  auto rows = release_gil([&] { return work(m); });
  const double extract_ms = ms_since(t);

  const MonoTime marshal_start = mono_now();
  CodedTexts texts;
  GatherTexts gather{texts};
  columns(gather, rows);
  Alongside alongside(rows.size() >= kSideBySideRecords);
  texts.start(alongside);
  MadeValues values;
  columns(values, rows);
  texts.make_lists();
  Ref d(checked(PyDict_New()));
  DictWriter writer(d.get(), texts, values);
  columns(writer, rows);
  if (auto r = std::move(writer).result(); !r) return RunResult::raise(std::move(r.error()));
  if (auto r = leading_stats(d.get(), m); !r) return RunResult::raise(std::move(r.error()));
  if (auto r = set(d.get(), timing_key, new_float(extract_ms)); !r)
    return RunResult::raise(std::move(r.error()));
  if (auto r = set(d.get(), "marshal_ms", new_float(ms_since(marshal_start))); !r)
    return RunResult::raise(std::move(r.error()));
  if (auto r = set(d.get(), "size_bytes", new_uint(m.opened.source.size())); !r)
    return RunResult::raise(std::move(r.error()));
  return RunResult::ok(std::move(d));
}

// The property graph of one extractor run. The caller may keep it past the run, to release it
// where that costs no time.
PropertyGraph graph_of(const EntityTable& table, bool properties) {
  GraphScope scope;
  scope.properties = properties;
  scope.quantities = !properties;
  return PropertyGraph::build(table, scope, pool_for);
}

PsetRows pset_rows(const EntityTable& table, const GuidIndex& guids) {
  return psets::build_from_graph(graph_of(table, true), guids, pool_for);
}

double unit_scale_or_one(Model& m) { return project_length_scale(m.table, &m.unit_refused).value_or(1.0); }

// The pool for the material rows when it has more than one thread: on one, the rows are made in
// one stretch, with nothing to join.
ParallelFor material_pool() { return pool_threads() > 1 ? ParallelFor(pool_for) : ParallelFor(); }

}  // namespace

RunResult extract_psets_body(Call& c) {
  BRENLOW_TRY_ARG(path, to_path(c.slot(0), "path"));
  return fault_guard([&] {
    return run_single(
        path, "pset_extract_ms", [](const Model& m) { return pset_rows(m.table, m.guids); },
        [](auto& sink, const PsetRows& r) { pset_columns(sink, r); });
  });
}

RunResult extract_quantities_body(Call& c) {
  BRENLOW_TRY_ARG(path, to_path(c.slot(0), "path"));
  return fault_guard([&] {
    return run_single(
        path, "qto_extract_ms",
        [](const Model& m) { return quantities::extract(m.table, m.guids, pool_for); },
        [](auto& sink, const QuantityRows& r) { quantity_columns(sink, r); });
  });
}

RunResult extract_materials_body(Call& c) {
  BRENLOW_TRY_ARG(path, to_path(c.slot(0), "path"));
  return fault_guard([&] {
    return run_single(
        path, "materials_extract_ms",
        [](Model& m) {
          return materials::extract(m.table, m.guids, unit_scale_or_one(m), material_pool());
        },
        [](auto& sink, const MaterialRows& r) { material_columns(sink, r, MaterialOrder::Single); });
  });
}

RunResult extract_classifications_body(Call& c) {
  BRENLOW_TRY_ARG(path, to_path(c.slot(0), "path"));
  return fault_guard([&] {
    return run_single(
        path, "classifications_extract_ms",
        [](const Model& m) { return classifications::extract(m.table, m.guids); },
        [](auto& sink, const ClassificationRows& r) { classification_columns(sink, r); });
  });
}

RunResult extract_all_body(Call& c) {
  BRENLOW_TRY_ARG(path, to_path(c.slot(0), "path"));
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
      // Kept past their runs, to be let go together, side by side.
      std::optional<PropertyGraph> pset_graph, quantity_graph;
    } all;
    release_gil([&] {
      const double scale = unit_scale_or_one(m);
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
          pool_invoke(runs...);
        } else {
          (runs(), ...);
        }
      };
      invoke(
          [&] {
            timed(all.psets_ms, [&] {
              all.pset_graph.emplace(graph_of(m.table, true));
              all.psets = psets::build_from_graph(*all.pset_graph, m.guids, pool_for);
            });
          },
          [&] {
            timed(all.quantities_ms, [&] {
              all.quantity_graph.emplace(graph_of(m.table, false));
              all.quantities = quantities::build_from_graph(*all.quantity_graph, m.guids, pool_for);
            });
          },
          [&] {
            timed(all.materials_ms, [&] { all.materials = materials::extract(m.table, m.guids, scale, material_pool()); });
          },
          [&] {
            timed(all.classifications_ms,
                  [&] { all.classifications = classifications::extract(m.table, m.guids); });
          });
      // The graphs are let go before the lists take their memory, their parts side by side on a
      // large model: one after another, as their runs end, they were a serial tail.
      if (m.table.size() >= kSideBySideRecords) {
        pool_for(2, [&](std::size_t i) { release_graph(*(i ? all.quantity_graph : all.pset_graph), pool_for); });
      }
      all.pset_graph.reset();
      all.quantity_graph.reset();
    });

    const MonoTime marshal_start = mono_now();
    // The four tables' columns in key order, the tables in the order of the result's keys.
    // Each with what releases the table once its lists are made.
    auto tables = [&](auto&& table) {
      table("psets", [&](auto& sink) { pset_columns(sink, all.psets); },
            [&] { all.psets = PsetRows(); });
      table("quantities", [&](auto& sink) { quantity_columns(sink, all.quantities); },
            [&] { all.quantities = QuantityRows(); });
      table("materials",
            [&](auto& sink) { material_columns(sink, all.materials, MaterialOrder::All); },
            [&] { all.materials = MaterialRows(); });
      table("classifications",
            [&](auto& sink) { classification_columns(sink, all.classifications); },
            [&] { all.classifications = ClassificationRows(); });
    };
    CodedTexts texts;
    GatherTexts gather{texts};
    tables([&](const char*, auto&& columns, auto&&) { columns(gather); });
    // On a large result the workers code the columns while this thread makes the lists of the
    // other columns, then those of the text columns as they are coded.
    Alongside alongside(all.psets.size() + all.quantities.size() + all.materials.size() +
                            all.classifications.size() >=
                        kSideBySideRecords);
    texts.start(alongside);
    MadeValues values;
    tables([&](const char*, auto&& columns, auto&&) { columns(values); });
    texts.make_lists();
    Ref d(checked(PyDict_New()));
    std::optional<PendingError> failed;
    tables([&](const char* key, auto&& columns, auto&&) {
      if (failed) return;
      Ref s(checked(PyDict_New()));
      DictWriter writer(s.get(), texts, values);
      columns(writer);
      auto r = std::move(writer).result();
      if (r) r = set(d.get(), key, s.release());
      if (!r) failed = std::move(r.error());
    });
    const MonoTime marshal_end = mono_now();
    // The tables are let go side by side on the pool, not one after another as the call ends.
    // Not while the lists are made: that would slow this thread down (giving memory back stalls
    // every thread of the process that takes new memory) by more than it gains.
    if (alongside.on_pool()) {
      tables([&](const char*, auto&&, auto&& release) { alongside.run(release); });
      alongside.run([&texts] { texts.jobs.clear(); });
    }
    auto fail = [](PendingError e) { return RunResult::raise(std::move(e)); };
    if (failed) return fail(std::move(*failed));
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
