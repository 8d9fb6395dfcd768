// bundle: build the per-product context and run the mesh pass side by side with the interpreter
// lock released, write both Parquet tables and view.sql under temporary names, build the result
// dict of paths, counts and timings, then publish the tables and view.sql after them together
// (with the interpreter lock released: the publish may wait for another process's).
#include <sys/stat.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bodies.h"
#include "convert.h"
#include "bundle/bundle_job.h"
#include "bundle/context.h"
#include "bundle/product_rows.h"
#include "bundle/sink.h"
#include "util/pool.h"
#include "columns.h"
#include "convert.h"
#include "platform/atomic_file.h"
#include "platform/heap_release.h"
#include "source.h"
#include "stats.h"
#include "util/clock.h"

namespace brenlow::py {
namespace {

std::uint64_t file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// A failure to write the bundle's tables: "{verb} in {dir}: {why}", raised as the OSError of the
// system's error number naming the table's file when the system refused an operation on it, and
// as a plain OSError naming the bundle directory otherwise.
RunResult table_write_error(const std::string& dir, std::string_view verb, const bundle::ParquetWriteError& e) {
  const std::string message = fmt::format("{} in {}: {}", verb, dir, e.display());
  if (e.os_code != 0) return RunResult::raise(file_error(message, e.path.empty() ? dir : e.path, e.os_code));
  return RunResult::raise(file_error(message, dir, 0));
}

// Right before the renames of the publish, once the folder's lock is held or known to be missing
// (called with the interpreter lock released): takes the lock for a moment to issue the one
// RuntimeWarning of a publish without the folder's lock, and for a last look for a pending signal
// (throws Stopped). False, with the warning's exception in `withdrawn`, when warnings are errors:
// nothing is published then.
bool ready_to_rename(const std::string* unlocked_why, std::optional<PendingError>& withdrawn) {
  if (interpreter_lost()) return false;
  const LockTakenBack gil;
  if (unlocked_why) {
    const std::string text = fmt::format(
        "bundle: {}; the bundle is published without it: should another process publish into this folder at the "
        "same time, clash refuses the tables of the two calls",
        *unlocked_why);
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) {
      withdrawn = PendingError::fetch();
      return false;
    }
  }
  stop_before_publish();
  return true;
}

// Right before the first rename (lock released): a last look for a pending signal, which still
// withdraws the publish (throws Stopped).
void last_look() {
  if (interpreter_lost()) return;
  const LockTakenBack gil;
  stop_before_publish();
}

// The folders made for a bundle, removed again (each only while it is empty) unless kept: a bundle
// that publishes nothing (a refused model, an error, a stop at any moment) leaves none of them
// behind. A call carried into a forked child (see pool_generation()) leaves them to the parent.
struct MadeDirs {
  std::vector<bundle::MadeDir> dirs;  // outermost first; empty once kept
  std::uint64_t generation = pool_generation();
  MadeDirs() = default;
  MadeDirs(MadeDirs&& other) noexcept : dirs(std::exchange(other.dirs, {})), generation(other.generation) {}
  MadeDirs& operator=(MadeDirs&&) = delete;
  ~MadeDirs() {
    if (pool_generation() == generation) bundle::remove_made_dirs(dirs);
  }
  void keep() { dirs.clear(); }
};

// What the publish takes over from the run. The members go in reverse order: the temporaries
// before the folders they are in, which are then removed when empty, unless the publish kept them.
struct Unpublished {
  MadeDirs made;
  bundle::SubstrateSink sink;
  platform::AtomicFile view;
};

RunResult run_bundle(const std::string& ifc_path, const std::optional<std::string>& out_dir) {
  const std::string dir = bundle::bundle_dir_for(ifc_path, out_dir);
  MadeDirs made_dirs;
  if (auto made = bundle::make_bundle_dir(dir, made_dirs.dirs); !made) {
    return RunResult::raise(file_error(fmt::format("mkdir {}: {}", dir, made.error().render()), dir,
                                       made.error().system_code()));
  }

  auto opened = release_gil([&] { return open_source(ifc_path); });
  if (!opened) return RunResult::raise(file_error(opened.error()));
  const std::string_view bytes = opened->source.bytes();

  bundle::BundleRun run;
  release_gil([&] { bundle::run_bundle_job(bytes, dir, bundle::file_stem(ifc_path), run, &made_dirs.dirs, &opened->source); });
  if (run.truncation) {
    return RunResult::msg(fmt::format("brenlow: refusing to bundle {} ({}): {}", refused_ifc_words(*run.truncation), ifc_path, *run.truncation));
  }
  if (run.unit_refused) return refused_unit(ifc_path, *run.unit_refused);
  if (run.sink_error) return table_write_error(dir, "create sink", *run.sink_error);
  // view.sql is published after both tables: a name that cannot take it (a FIFO, a link) refuses
  // the call now, before either table replaces anything.
  const std::string view_path = bundle::join_path(dir, "view.sql");
  if (auto refused = platform::refuse_special_output(view_path)) {
    return RunResult::raise(write_error(view_path, *refused));
  }
  bundle::SubstrateSink* sink = &*run.sink;
  const bundle::BundleContext& context = *run.context;
  const mesh::MeshPassStats& stats = run.stats;
  // Closing the writers encodes the last row groups; with view.sql, every file is then on disk
  // under its temporary name. No Python object is touched, so the lock is released for it.
  auto finished = release_gil([&] { return bundle::finish_substrate_sink(*sink); });
  if (!finished) {
    return table_write_error(dir, "finish substrate write", finished.error());
  }
  auto view = release_gil([&] { return bundle::write_view_sql(view_path); });
  if (!view) return RunResult::raise(write_error(view_path, view.error()));

  Ref d(checked(PyDict_New()));
  auto put = [&](const char* key, PyObject* value) { return dict_set(d.get(), key, value); };
  PyResult<void> r = put("bundle_dir", new_str(dir));
  if (r) r = put("instances_parquet", new_str(sink->instances_path));
  if (r) r = put("representations_parquet", new_str(sink->representations_path));
  if (r) r = put("view_sql", new_str(view_path));
  if (r) r = put("products_indexed", new_uint(context.products_indexed));
  if (r) r = put("pset_rows", new_uint(context.pset_rows));
  if (r) r = put("material_rows", new_uint(context.material_rows));
  if (r) r = put("quantity_rows", new_uint(context.quantity_rows));
  if (r) r = put("classification_rows", new_uint(context.classification_rows));
  if (r) r = put("products_seen", new_uint(stats.products_seen));
  if (r) r = set_products_meshed(d.get(), stats.products_meshed);
  if (r) r = mesh_stats_dict(d.get(), mesh_pass_counts(stats));
  if (r) r = put("triangles", new_uint(stats.triangles));
  if (r) r = put("instances_written", new_uint(sink->instances_written));
  if (r) r = put("unique_reps_written", new_uint(sink->unique_reps_written));
  if (r) r = put("instances_parquet_bytes", new_uint(file_size(sink->instances_tmp_path())));
  if (r) r = put("representations_parquet_bytes", new_uint(file_size(sink->representations_tmp_path())));
  if (r) r = put("open_ms", new_float(opened->open_ms));
  if (r) r = put("bundle_ms", new_float(run.context_ms));
  if (r) r = put("entity_table_build_ms", new_float(stats.entity_table_ms));
  if (r) r = put("stream_ms", new_float(run.pass_ms));
  if (!r) return RunResult::raise(std::move(r.error()));
  // The rows are written: the context goes now, and the memory it and the pass leave free in the
  // allocator's pools goes back to the system, not kept resident for the process's next call.
  release_gil([&] {
    sink->context = nullptr;
    run.context.reset();
    bundle::release_unused_writer_memory();
    platform::give_back_free_memory();
  });

  // Only the finished files go on to the publish: the rest of the run is freed before it. The
  // folders made go with them, so that a publish dropped unrun (a stop right before it) removes
  // them as well.
  return RunResult::ok(std::move(d)).then_publish(
      [dir, u = Unpublished{std::move(made_dirs), std::move(*run.sink), std::move(*view)}]() mutable
      -> std::optional<PendingError> {
        // The publish may wait for another's into the same folder: it waits with the interpreter
        // lock released, and Ctrl-C ends the wait (Stopped), publishing nothing.
        std::optional<PendingError> withdrawn;
        auto published = release_gil([&] {
          return bundle::publish_substrate_sink(
              u.sink, &u.view,
              [&](const std::string* unlocked_why) { return ready_to_rename(unlocked_why, withdrawn); }, last_look);
        });
        if (withdrawn) return std::move(*withdrawn);
        if (!published) return table_write_error(dir, "finish substrate write", published.error()).error;
        u.made.keep();
        return std::nullopt;
      });
}

}  // namespace

RunResult bundle_body(Call& c) {
  BRENLOW_TRY_ARG(ifc_path, to_path(c.slot(0), "ifc_path"));
  BRENLOW_TRY_ARG(out_dir, to_opt_path(c.slot(1), "out_dir"));
  return fault_guard([&] { return run_bundle(ifc_path, out_dir); });
}

}  // namespace brenlow::py
