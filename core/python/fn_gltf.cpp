// write_gltf: open the model, refuse a truncated one, run the mesh pass with the interpreter
// lock released, write the GLB under its temporary name (also with the lock released: it touches
// no Python object), build the result dict of statistics, and then publish the GLB.
#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

#include "bodies.h"
#include "columns.h"
#include "convert.h"
#include "geometry/step_read.h"
#include "gltf/gltf.h"
#include "gltf/gltf_pass.h"
#include "source.h"
#include "util/clock.h"

namespace brenlow::py {
namespace {

RunResult truncated(std::string_view path, const std::string& why) {
  return RunResult::msg(refusing_ifc_message(path, why));
}

// The Create, Write and Flush kinds become file errors that carry the output path and the system's
// error code. TooLarge leaves the switch and ends as a plain refusal message, with no code.
RunResult glb_error(const std::string& out_path, const mesh::GlbWriteError& e) {
  using K = mesh::GlbWriteError::Kind;
  switch (e.kind) {
    case K::Create: return RunResult::raise(file_error(fmt::format("create {}: {}", out_path, e.text), out_path, e.os_code));
    case K::Write: return RunResult::raise(file_error(fmt::format("write {}: {}", out_path, e.text), out_path, e.os_code));
    case K::Flush: return RunResult::raise(file_error(fmt::format("flush {}: {}", out_path, e.text), out_path, e.os_code));
    case K::TooLarge: break;
  }
  return RunResult::msg(fmt::format("brenlow: refusing to write {}: {}", out_path, e.text));
}

RunResult run_write_gltf(const std::string& path, bool cut_openings, bool per_product_materials,
                         const std::string& out_path) {
  const MonoTime t0 = mono_now();
  auto opened = release_gil([&] { return open_source(path); });
  if (!opened) return RunResult::raise(file_error(opened.error()));
  // A view into the bytes that `opened` owns, so `opened` has to stay alive until the scan and the
  // mesh pass are done with it.
  const std::string_view bytes = opened->source.bytes();

  mesh::GltfPassState s;
  s.cut_openings = cut_openings;
  // Without a scale both the double and the float form are 1; otherwise the float is converted
  // from the same double, so the two agree.
  auto set_scale = [&](const std::optional<double>& scale) {
    s.unit_scale = scale.value_or(1.0);
    s.unit_scale_f32 = scale ? mesh::to_f32(*scale) : 1.0f;
  };
  mesh::MeshPassStats stats;
  double mesh_ms = 0.0;
  // One scan gives the pass's entity table, the unit scale, the truncation check and (cutting
  // openings) the voids relation: the model is read once.
  mesh::PassScan scan = release_gil([&] { return mesh::scan_for_mesh_pass(bytes); });
  // Both refusals return before the writer is called, so a refused model leaves no output behind.
  if (scan.truncation) return truncated(path, *scan.truncation);
  if (scan.unit_refused) return refused_unit(path, *scan.unit_refused);
  set_scale(scan.unit_scale);
  const MonoTime t_mesh = mono_now();
  release_gil([&] {
    // The voids are read from `scan` here because the pass below takes it by move; after that call
    // it can no longer be used.
    if (cut_openings) {
      const mesh::VoidsPairs voids = mesh::voids_for_mesh_pass(scan);
      s.cross_cut = mesh::job_cross_cut(voids.opening, voids.host);
    }
    mesh::run_gltf_pass(std::move(scan), s, stats);
    mesh::finish_gltf_cut(s);
    mesh::finish_gltf_rows(s);
  });
  // Covers the voids, the pass and both finishing steps. Opening and scanning came earlier and
  // show up in total_ms alone.
  mesh_ms = ms_since(t_mesh);

  const std::array<double, 3> shift_m = mesh::gltf_shift_m(s);
  // Counted now, since the writer is handed a callback that releases the meshes and the release
  // after it takes what is left.
  const std::size_t products_emitted = s.meshes.size();
  const std::size_t size_bytes = bytes.size();
  const MonoTime t_write = mono_now();
  auto written = release_gil([&] {
    // Instancing is the opposite of cutting: `!cut_openings` is passed here and reported again
    // under "instancing".
    return mesh::write_glb_file(out_path, s.meshes, !cut_openings, per_product_materials, s.unit_scale,
                                s.unit_scale_f32, shift_m, [&] { mesh::release_gltf_meshes(s); });
  });
  // Runs before the error check so that a failed write releases the memory too. `bytes` must not
  // be read from here on, which is why its size was copied earlier. The time spent here counts in
  // write_ms.
  let_go_unlocked(s.meshes, s.cross_cut, *opened);  // several times the model (the meshes: when the file failed)
  if (!written) return glb_error(out_path, written.error());
  const double write_ms = ms_since(t_write);

  Ref d(checked(PyDict_New()));
  auto put = [&](const char* key, PyObject* value) { return dict_set(d.get(), key, value); };
  // Each step runs only while `r` holds success, so after a failure no further value is created
  // and the first error is the one raised.
  PyResult<void> r = put("products_emitted", new_uint(products_emitted));
  if (r) r = set_products_meshed(d.get(), stats.products_meshed);
  if (r) r = mesh_stats_dict(d.get(), mesh_pass_counts(stats));
  if (r) r = put("triangles", new_uint(stats.triangles));
  if (r) r = put("mesh_ms", new_float(mesh_ms));
  if (r) r = put("write_ms", new_float(write_ms));
  // Taken before the file is published, so that last step is not part of the total.
  if (r) r = put("total_ms", new_float(ms_since(t0)));
  if (r) r = put("size_bytes", new_uint(size_bytes));
  if (r) r = put("out_size_bytes", new_uint(written->file_bytes));
  if (r) r = put("cut_openings", PyBool_FromLong(cut_openings));
  if (r) r = cut_openings_stats_dict(d.get(), s.cut_stats.counters);
  if (r) r = put("instancing", PyBool_FromLong(!cut_openings));
  if (r) r = put("global_shift", list_from_f64s(shift_m.data(), 3));
  if (!r) return RunResult::raise(std::move(r.error()));
  // The closure takes ownership of the written file, and is mutable for that reason. Any failure
  // while filling the dict has returned above, so the GLB is not published without a complete
  // result.
  return RunResult::ok(std::move(d)).then_publish(
      [out_path, file = std::move(written->file)]() mutable -> std::optional<PendingError> {
        if (auto p = file.publish(); !p) {
          return file_error(fmt::format("flush {}: {}", out_path, p.error().render()), out_path, p.error().system_code());
        }
        return std::nullopt;
      });
}

}  // namespace

RunResult write_gltf_body(Call& c) {
  BRENLOW_TRY_ARG(path, to_path(c.slot(0), "path"));
  BRENLOW_TRY_ARG(out_path, to_path(c.slot(1), "out_path"));
  // These defaults hold when the caller leaves the flags out: openings stay uncut and materials
  // are per product.
  bool cut = false, per_product = true;
  if (c.given(2)) {
    BRENLOW_TRY_ARG(f, to_flag(c.slot(2), "cut_openings"));
    cut = f;
  }
  if (c.given(3)) {
    BRENLOW_TRY_ARG(f, to_flag(c.slot(3), "per_product_materials"));
    per_product = f;
  }
  return fault_guard([&] { return run_write_gltf(path, cut, per_product, out_path); });
}

}  // namespace brenlow::py
