// extract_meshes and sample_point_cloud: open the model, refuse a truncated one, run the mesh pass
// with the interpreter lock released, and build the result dict of columns and statistics.
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "bodies.h"
#include "columns.h"
#include "convert.h"
#include "geometry/step_read.h"
#include "indexer.h"
#include "meshpass/extract.h"
#include "meshpass/point_cloud.h"
#include "source.h"
#include "util/clock.h"
#include "util/pool.h"

namespace brenlow::py {
namespace {

PyObject* shift_list(const mesh::GlobalShift& shift, double unit_scale) {
  std::array<double, 3> m{0.0, 0.0, 0.0};
  if (shift.set) {
    for (int k = 0; k < 3; ++k) m[k] = shift.shift[k] * unit_scale;
  }
  return list_from_f64s(m.data(), 3);
}

RunResult truncated(std::string_view path, const std::string& why) {
  return RunResult::msg(refusing_ifc_message(path, why));
}

// With BRENLOW_PASS_TIMINGS set in the environment, extract_meshes writes where its time went
// to stderr as one JSON line (bench/bench_meshes.py reads it); no result key carries these.
void report_stage_times(const mesh::MeshPassStats& st, double scan_ms, double voids_ms, double finish_ms,
                        double marshal_ms) {
  static const bool on = std::getenv("BRENLOW_PASS_TIMINGS") != nullptr;
  if (!on) return;
  const mesh::MeshPassStages& g = st.stages;
  const double stream = st.mesh_emission_ms - g.products_ms - g.placements_ms - g.jobs_ms;
  std::fputs(fmt::format("brenlow-pass-timings {{\"scan_ms\": {:.2f}, \"voids_ms\": {:.2f}, \"entity_table_ms\": {:.2f}, "
                         "\"styles_ms\": {:.2f}, \"products_ms\": {:.2f}, \"placements_ms\": {:.2f}, "
                         "\"jobs_ms\": {:.2f}, \"stream_ms\": {:.2f}, \"consume_ms\": {:.2f}, "
                         "\"wait_ms\": {:.2f}, \"cut_finish_ms\": {:.2f}, \"marshal_ms\": {:.2f}}}\n",
                         scan_ms, voids_ms, st.entity_table_ms, g.styles_ms, g.products_ms, g.placements_ms, g.jobs_ms,
                         stream, g.consume_ms, g.wait_ms, finish_ms, marshal_ms)
                 .c_str(),
             stderr);
}

RunResult run_extract_meshes(const std::string& frame, bool cut_openings, const std::string& path,
                             bool keep_cutters) {
  auto fr = check_frame(frame, cut_openings);
  if (!fr) return RunResult::raise(std::move(fr.error()));
  const MonoTime start = mono_now();
  auto opened = release_gil([&] { return open_source(path); });
  if (!opened) return RunResult::raise(file_error(opened.error()));
  const std::string_view bytes = opened->source.bytes();

  // Held by pointer (it cannot be moved), to be let go of without the lock once the result is made.
  auto state = std::make_unique<mesh::ExtractPassState>();
  mesh::ExtractPassState& s = *state;
  s.cut_openings = cut_openings;
  s.keep_cutters = keep_cutters;
  s.world = *fr == MeshFrame::World;
  auto set_scale = [&](const std::optional<double>& scale) {
    s.unit_scale = scale.value_or(1.0);
    s.unit_scale_f32 = scale ? mesh::to_f32(*scale) : 1.0f;
  };
  mesh::MeshPassStats stats;
  double mesh_ms = 0.0;
  double voids_ms = 0.0;   // the voids relation of the cut job
  double finish_ms = 0.0;  // the cut finish

  // The job reads nothing of the model index but the unit scale, whether the DATA section is
  // complete and (cutting openings) the voids relation, which the scan that builds the pass's
  // entity table gives as well: the model is read once.
  const MonoTime scan_start = mono_now();
  mesh::PassScan scan = release_gil([&] { return mesh::scan_for_mesh_pass(bytes); });
  const double scan_ms = ms_since(scan_start);
  if (scan.truncation) return truncated(path, *scan.truncation);
  if (scan.unit_refused) return refused_unit(path, *scan.unit_refused);
  set_scale(scan.unit_scale);
  if (cut_openings) {
    const MonoTime voids_start = mono_now();
    release_gil([&] {
      const mesh::VoidsPairs voids = mesh::voids_for_mesh_pass(scan);
      s.cross_cut = mesh::job_cross_cut(voids.opening, voids.host);
    });
    voids_ms = ms_since(voids_start);
  }

  // With workers to mesh meanwhile, the rows' objects are made as the pass appends them,
  // kRowsPerTake at a time, on this thread with the lock taken back for each run: the building
  // overlaps the meshing instead of following it, and only the rows left at the end are made
  // after the pass. On one thread it could overlap nothing: the rows are made after the pass.
  // Nor while other calls run without the lock in this process: their threads keep the CPUs busy
  // already, and each run taking the lock back would only make the process's threads (a forking
  // one among them) queue for it far more often.
  ExtractRowLists rows;
  if (pool_threads() >= 2) {
    s.row_added = [&rows](mesh::ExtractPassState& st) {
      if (st.guid.size() - st.taken < kRowsPerTake || interpreter_lost() || other_calls_unlocked()) return;
      const PoolPause pause;
      const LockTakenBack gil;
      rows.take(st, false, false);
    };
  }
  const MonoTime mesh_start = mono_now();
  release_gil([&] {
    mesh::run_extract_pass(std::move(scan), s, stats);
    // The held hosts are cut after the last product. The finish touches no Python object, so it
    // runs with the lock released too: it is the heaviest step of a model with many openings.
    // Their rows wait for the end with the others left: nothing meshes beside them any more, and
    // their positions are made side by side by finish_extract_rows.
    s.row_added = nullptr;
    const MonoTime finish_start = mono_now();
    mesh::finish_extract_cut(s);
    mesh::finish_extract_rows(s);
    finish_ms = ms_since(finish_start);
  });
  mesh_ms = ms_since(mesh_start);

  const MonoTime marshal_start = mono_now();
  // Before any other object: the rows' lists made with the collector paused set it off once, after
  // the last of them.
  rows.take(s, true, true);
  Ref d(checked(PyDict_New()));
  auto put = [&](const char* key, PyObject* value) { return dict_set(d.get(), key, value); };
  PyResult<void> r = rows.put_into(d.get());
  if (r) r = put("frame", new_str(frame));
  if (r) r = put("global_shift", shift_list(s.shift, s.unit_scale));
  if (r) r = set_products_meshed(d.get(), stats.products_meshed);
  if (r) r = mesh_stats_dict(d.get(), mesh_pass_counts(stats));
  if (r) r = put("mesh_ms", new_float(mesh_ms));
  if (r) r = put("marshal_ms", new_float(ms_since(marshal_start)));
  if (r) r = put("total_ms", new_float(ms_since(start)));
  report_stage_times(stats, scan_ms, voids_ms, finish_ms, ms_since(marshal_start));
  if (r) r = put("size_bytes", new_uint(bytes.size()));
  if (r) r = put("cut_openings", PyBool_FromLong(cut_openings));
  if (r) r = put("keep_cutters", PyBool_FromLong(keep_cutters));
  if (r) r = put("cutters_stripped", new_uint(s.cutters_stripped));
  if (r) r = cut_openings_stats_dict(d.get(), s.cut_stats.counters);
  if (!r) return RunResult::raise(std::move(r.error()));
  let_go_unlocked(state, *opened);
  return RunResult::ok(std::move(d));
}

RunResult run_sample_point_cloud(const std::string& path, float per_m2, uint64_t seed) {
  const MonoTime start = mono_now();
  auto opened = release_gil([&] { return open_source(path); });
  if (!opened) return RunResult::raise(file_error(opened.error()));
  const std::string_view bytes = opened->source.bytes();

  const MonoTime index_start = mono_now();
  mesh::SamplePassState s;
  mesh::PassScan scan = release_gil([&] { return mesh::scan_for_mesh_pass(bytes); });
  if (scan.truncation) return truncated(path, *scan.truncation);
  if (scan.unit_refused) return refused_unit(path, *scan.unit_refused);
  s.settings = mesh::sample_settings(scan.unit_scale, per_m2, seed);
  const double indexer_ms = ms_since(index_start);

  const MonoTime mesh_start = mono_now();
  mesh::MeshPassStats stats;
  release_gil([&] { mesh::run_sample_pass(std::move(scan), s, stats); });
  const double mesh_ms = ms_since(mesh_start);
  if (s.refused) return RunResult::msg(*s.refused);

  const MonoTime marshal_start = mono_now();
  Ref d(checked(PyDict_New()));
  auto put = [&](const char* key, PyObject* value) { return dict_set(d.get(), key, value); };
  PyResult<void> r = set_point_columns(d.get(), s.points);
  if (r) r = put("unit_scale", new_float(s.settings.unit_scale));
  if (r) r = put("global_shift", shift_list(s.shift, s.settings.unit_scale));
  if (r) r = put("per_m2", new_float(static_cast<double>(per_m2)));
  if (r) r = put("seed", new_uint(seed));
  if (r) r = put("points_emitted", new_uint(s.points.size()));
  if (r) r = set_products_meshed(d.get(), stats.products_meshed);
  if (r) r = mesh_stats_dict(d.get(), mesh_pass_counts(stats));
  if (r) r = put("indexer_ms", new_float(indexer_ms));
  if (r) r = put("mesh_ms", new_float(mesh_ms));
  if (r) r = put("marshal_ms", new_float(ms_since(marshal_start)));
  if (r) r = put("total_ms", new_float(ms_since(start)));
  if (r) r = put("size_bytes", new_uint(bytes.size()));
  if (!r) return RunResult::raise(std::move(r.error()));
  let_go_unlocked(s.points, *opened);
  return RunResult::ok(std::move(d));
}

}  // namespace

RunResult extract_meshes_body(Call& c) {
  BRENLOW_TRY_ARG(path, to_path(c.slot(0), "path"));
  bool cut = false, keep = false;
  std::string frame = "world";
  if (c.given(1)) {
    BRENLOW_TRY_ARG(f, to_flag(c.slot(1), "cut_openings"));
    cut = f;
  }
  if (c.given(2)) {
    BRENLOW_TRY_ARG(f, to_flag(c.slot(2), "keep_cutters"));
    keep = f;
  }
  if (c.given(3)) {
    BRENLOW_TRY_ARG(t, to_text(c.slot(3), "frame"));
    frame = std::move(t);
  }
  return fault_guard([&] { return run_extract_meshes(frame, cut, path, keep); });
}

RunResult sample_point_cloud_body(Call& c) {
  BRENLOW_TRY_ARG(path, to_path(c.slot(0), "path"));
  BRENLOW_TRY_ARG(per_m2, to_float(c.slot(1), "per_m2"));
  BRENLOW_TRY_ARG(seed, to_count(c.slot(2), "seed"));
  const float per = narrow_to_f32(per_m2);
  return fault_guard([&] { return run_sample_point_cloud(path, per, seed); });
}

}  // namespace brenlow::py
