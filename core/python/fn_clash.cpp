// clash: clashing and too-close product pairs of a bundle. The tolerance is checked first; the
// bundle is read and tested with the interpreter lock released, and again released while
// clashes.parquet is written under its temporary name; the result dict is built with the lock
// held, and then the report is published.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bodies.h"
#include "clash/detect.h"
#include "clash/report_file.h"
#include "convert.h"
#include "util/clock.h"
#include "util/numfmt.h"
#include "util/pool.h"

namespace brenlow::py {

namespace {

// How often, at most, a clash takes the interpreter lock back between the steps of its work.
constexpr double kLockLookMs = 50.0;

template <class Rows, class Make>
PyObject* column_of(const Rows& rows, Make&& make) {
  ListFill list(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) list.set(i, make(rows[i]));
  return list.release();
}

// One Python object per distinct value, shared by every list entry that holds it: the millions of
// pairs of a few thousand instances make a few thousand strings, not millions.
class SharedObjects {
 public:
  explicit SharedObjects(std::size_t n) : objects_(n) {}
  // A new reference to the object of slot `i`, made by `make` the first time.
  template <class Make>
  PyObject* get(std::size_t i, Make&& make) {
    if (!objects_[i].get()) objects_[i] = Ref(make());
    PyObject* o = objects_[i].get();
    Py_INCREF(o);
    return o;
  }

 private:
  std::vector<Ref> objects_;
};

// A column of one instance field of side a or b of every clash, each value made once per instance.
template <class Make>
PyObject* instance_column(const clash::ClashReport& report, bool side_a, Make&& make) {
  SharedObjects shared(report.instances.size());
  return column_of(report.clashes, [&](const clash::ClashRow& x) {
    const std::uint32_t i = side_a ? x.a : x.b;
    return shared.get(i, [&] { return make(report.instances[i]); });
  });
}

PyObject* residual_dict(const clash::ClashReport& report, const clash::NarrowPhaseResidual& r) {
  const clash::ClashInstance& a = report.instances[r.a];
  const clash::ClashInstance& b = report.instances[r.b];
  Ref d(checked(PyDict_New()));
  auto put = [&](const char* key, PyObject* value) {
    auto ok = dict_set(d.get(), key, value);
    if (!ok) throw InternalFault{"residual dict"};
  };
  put("ifc_id_a", new_uint(a.ifc_id));
  put("ifc_id_b", new_uint(b.ifc_id));
  put("guid_a", new_str(a.guid));
  put("guid_b", new_str(b.guid));
  put("class_a", new_str(a.class_name));
  put("class_b", new_str(b.class_name));
  put("source_model_a", new_str(a.source_model));
  put("source_model_b", new_str(b.source_model));
  put("side", new_str(clash::side_text(r.side)));
  put("reason", new_str(report.reason(r)));
  return d.release();
}

// "write {clashes.parquet}: {why}", raised as the OSError of the system's error number when the
// system refused the write.
PendingError clash_write_error(const std::string& path, const bundle::ParquetWriteError& e) {
  return file_error(fmt::format("write {}: {}", path, e.display()), path, e.os_code);
}

RunResult run_clash(const std::string& bundle_dir, float tolerance_m, bool write_parquet,
                    std::vector<std::string> include_classes, std::vector<std::string> exclude_self_class,
                    std::vector<std::string> reference_only) {
  if (!clash::tolerance_ok(tolerance_m)) {
    return RunResult::raise(PendingError::of(
        PyExc_ValueError,
        fmt::format("clash: tolerance_m must be finite and >= 0, got {}", fmt_float(tolerance_m))));
  }
  clash::ClashOptions options{std::move(include_classes), std::move(exclude_self_class),
                              std::move(reference_only), tolerance_m, {}};
  // Between the steps of the detection, now and then, the call's own thread takes the interpreter
  // lock back for a moment, at no work, as extract_meshes' driver takes it for its rows and a
  // bundle before its renames: while Python exits, a daemon thread whose call is under way is
  // ended there (see interpreter_lost), and the exit does not wait for the rest of its detection.
  MonoTime looked = mono_now();
  options.between_steps = [&looked] {
    if (interpreter_lost() || ms_since(looked) < kLockLookMs) return;
    {
      const PoolPause pause;
      const LockTakenBack gil;
    }
    looked = mono_now();
  };

  const MonoTime start = mono_now();
  auto report = release_gil([&] { return clash::detect_clashes(bundle_dir, options); });
  const double clash_ms = ms_since(start);
  if (!report) {
    std::string message = fmt::format("clash: {}", report.error().message());
    // A bundle file the system would not open (a missing bundle directory among them) is a file
    // error; every other failure is the engine's.
    if (report.error().os_code != 0) {
      return RunResult::raise(file_error(message, report.error().path, report.error().os_code));
    }
    return RunResult::raise(PendingError::of(PyExc_RuntimeError, std::move(message)));
  }
  // One warning when single precision cannot resolve the tolerance asked, one for products that
  // cannot be placed in metres; the result is the same either way. Warnings made errors end the
  // call here, before any file is written.
  for (const std::string& w : report->warnings()) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, w.c_str(), 1) < 0) return RunResult::raise(PendingError::fetch());
  }

  const std::string written = write_parquet ? clash::clash_report_path(bundle_dir) : std::string();
  std::optional<clash::PendingReport> pending;
  if (write_parquet) {
    auto w = release_gil([&] { return clash::write_clash_report(written, *report); });
    if (!w) return RunResult::raise(clash_write_error(written, w.error()));
    pending.emplace(std::move(*w));
  }

  const clash::ClashReport& rep = *report;
  const auto& rows = rep.clashes;
  Ref d(checked(PyDict_New()));
  auto put = [&](const char* key, PyObject* value) { return dict_set(d.get(), key, value); };
  using Row = clash::ClashRow;
  using Inst = clash::ClashInstance;
  auto id = [](const Inst& x) { return new_uint(x.ifc_id); };
  auto guid = [](const Inst& x) { return new_str(x.guid); };
  auto cls = [](const Inst& x) { return new_str(x.class_name); };
  auto model = [](const Inst& x) { return new_str(x.source_model); };
  PyResult<void> r = put("ifc_id_a", instance_column(rep, true, id));
  if (r) r = put("ifc_id_b", instance_column(rep, false, id));
  if (r) r = put("guid_a", instance_column(rep, true, guid));
  if (r) r = put("guid_b", instance_column(rep, false, guid));
  if (r) r = put("class_a", instance_column(rep, true, cls));
  if (r) r = put("class_b", instance_column(rep, false, cls));
  if (r) r = put("source_model_a", instance_column(rep, true, model));
  if (r) r = put("source_model_b", instance_column(rep, false, model));
  if (r) {
    SharedObjects kinds(2);
    r = put("kind", column_of(rows, [&](const Row& x) {
              return kinds.get(static_cast<std::size_t>(x.kind), [&] { return new_str(clash::kind_text(x.kind)); });
            }));
  }
  if (r) {
    SharedObjects categories(4);
    r = put("category", column_of(rows, [&](const Row& x) {
              return categories.get(static_cast<std::size_t>(x.category),
                                    [&] { return new_str(clash::category_text(x.category)); });
            }));
  }
  if (r) {
    // Hard clashes, the most, all share one 0.0.
    SharedFloats distances;
    r = put("min_distance_m", column_of(rows, [&](const Row& x) {
              return distances.get(static_cast<double>(x.min_distance_m));
            }));
  }
  if (r) r = put("geometryless_skipped", new_uint(report->geometryless_skipped));
  if (r) r = put("narrow_phase_residuals", new_uint(report->narrow_phase_residuals));
  if (r) {
    r = put("narrow_phase_residual_details",
            column_of(rep.residuals, [&](const clash::NarrowPhaseResidual& x) { return residual_dict(rep, x); }));
  }
  if (r) r = put("pair_count", new_uint(rows.size()));
  if (r) r = put("tolerance_m", new_float(static_cast<double>(tolerance_m)));
  if (r) r = put("clash_ms", new_float(clash_ms));
  if (r && write_parquet) r = put("clashes_parquet", new_str(written));
  if (!r) return RunResult::raise(std::move(r.error()));
  if (!pending) return RunResult::ok(std::move(d));
  return RunResult::ok(std::move(d)).then_publish(
      [written, pending = std::move(*pending)]() mutable -> std::optional<PendingError> {
        if (auto p = pending.publish(); !p) return clash_write_error(written, p.error());
        return std::nullopt;
      });
}

}  // namespace

RunResult clash_body(Call& c) {
  BRENLOW_TRY_ARG(bundle_dir, to_path(c.slot(0), "bundle_dir"));
  double tolerance = 0.0;
  if (c.given(1)) {
    BRENLOW_TRY_ARG(t, to_float(c.slot(1), "tolerance_m"));
    tolerance = t;
  }
  bool write_parquet = true;
  if (c.given(2)) {
    BRENLOW_TRY_ARG(f, to_flag(c.slot(2), "write_parquet"));
    write_parquet = f;
  }
  static const char* kLists[] = {"include_classes", "exclude_self_class", "reference_only"};
  std::vector<std::string> lists[3];
  for (size_t i = 0; i < 3; ++i) {
    if (c.given(3 + i)) {
      BRENLOW_TRY_ARG(l, to_text_list(c.slot(3 + i), kLists[i]));
      lists[i] = std::move(l);
    }
  }
  const float tolerance_m = narrow_to_f32(tolerance);
  return fault_guard([&] {
    return run_clash(bundle_dir, tolerance_m, write_parquet, std::move(lists[0]), std::move(lists[1]),
                     std::move(lists[2]));
  });
}

}  // namespace brenlow::py
