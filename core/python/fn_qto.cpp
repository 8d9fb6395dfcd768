// mesh_qto and analyse_drift: open the model, refuse a truncated one, run the mesh pass with the
// interpreter lock released, and build the result dict of columns and statistics.
#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bodies.h"
#include "columns.h"
#include "convert.h"
#include "geometry/step_read.h"
#include "qto/drift.h"
#include "qto/qto_pass.h"
#include "source.h"
#include "util/clock.h"

namespace brenlow::py {
namespace {

// Both runs return this before their mesh pass starts, so a file that is cut short gives no
// partial figures.
RunResult truncated(std::string_view path, const std::string& why) {
  return RunResult::msg(refusing_ifc_message(path, why));
}

// std::vector<bool> packs its flags and has no plain array to pass on, so the list is filled one
// flag at a time.
PyObject* list_from_flags(const std::vector<bool>& v) {
  ListFill list(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    list.set(i, PyBool_FromLong(v[i]));
  }
  return list.release();
}

// The py:: is needed: unqualified, the name would find this one-argument function first and hide
// the pointer and length version it forwards to.
PyObject* list_from_f64s(const std::vector<double>& v) { return py::list_from_f64s(v.data(), v.size()); }

// The per-row texts as str objects (for columns that repeat them per surface or segment).
std::vector<Ref> str_objects(const std::vector<std::string>& v) {
  std::vector<Ref> out;
  out.reserve(v.size());
  for (const std::string& s : v) out.emplace_back(new_str(s));
  return out;
}

// Entry i of the list is objs[rows[i]]: with objects A and B, rows 0, 0, 1 give A, A, B while only
// two str objects exist. Every row must be below objs.size(), because the index is not checked
// here.
PyObject* list_from_rows(const std::vector<Ref>& objs, const std::vector<uint32_t>& rows) {
  ListFill list(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    PyObject* s = objs[rows[i]].get();
    // The pointer is borrowed from a Ref that drops its own reference later, so the list slot
    // needs one of its own. Without it the str could be freed while the list still points at it.
    Py_INCREF(s);
    list.set(i, s);
  }
  return list.release();
}

// Shares the objects instead of making new ones, so the guid column and the per-surface or
// per-segment guid columns refer to the same strs.
PyObject* list_from_objects(const std::vector<Ref>& objs) {
  ListFill list(objs.size());
  for (size_t i = 0; i < objs.size(); ++i) {
    Py_INCREF(objs[i].get());
    list.set(i, objs[i].get());
  }
  return list.release();
}

// Opens, scans, meshes and then builds the dict. The first three run with the lock released, and
// each refusal or Python object is made between or after them, with the lock held again.
RunResult run_mesh_qto(const std::string& path, bool cut_openings) {
  const MonoTime start = mono_now();
  auto opened = release_gil([&] { return open_source(path); });
  if (!opened) return RunResult::raise(file_error(opened.error()));
  // A view into opened, which therefore has to stay alive until size_bytes has been read below.
  const std::string_view bytes = opened->source.bytes();

  mesh::QtoColumns s;
  // The pass receives its settings in the same struct that it fills, so cut_openings, unit_scale
  // and cross_cut must be set before run_qto_pass is called.
  s.cut_openings = cut_openings;
  double unit_scale = 1.0;
  mesh::MeshPassStats stats;
  double indexer_ms = 0.0, mesh_ms = 0.0;

  // The job needs nothing of the model index but the unit scale, whether the DATA section is
  // complete and (cutting openings) the voids relation, which the scan that builds the pass's
  // entity table gives as well: the model is read once.
  const MonoTime index_start = mono_now();
  mesh::PassScan scan = release_gil([&] { return mesh::scan_for_mesh_pass(bytes); });
  indexer_ms = ms_since(index_start);
  // Truncation is tested before the unit, so a file with both problems is reported as truncated.
  if (scan.truncation) return truncated(path, *scan.truncation);
  if (scan.unit_refused) return refused_unit(path, *scan.unit_refused);
  // The scale is kept twice: as a double for the unit_scale entry of the result, and narrowed to
  // float in s for the pass. A scan that found no scale gives 1.0 in both.
  unit_scale = scan.unit_scale.value_or(1.0);
  s.unit_scale = scan.unit_scale ? mesh::to_f32(*scan.unit_scale) : 1.0f;

  const MonoTime mesh_start = mono_now();
  release_gil([&] {
    if (cut_openings) {
      // The voids pairs have to be taken from the scan before run_qto_pass, which is given the
      // scan by move.
      const mesh::VoidsPairs voids = mesh::voids_for_mesh_pass(scan);
      s.cross_cut = mesh::job_cross_cut(voids.opening, voids.host);
    }
    mesh::run_qto_pass(std::move(scan), s, stats);
    // The held hosts are cut after the last product; the finish touches no Python object.
    mesh::finish_qto_cut(s);
  });
  // Covers the voids pairing and the final cutting of held hosts as well as the pass itself.
  mesh_ms = ms_since(mesh_start);

  Ref d(checked(PyDict_New()));
  auto put = [&](const char* key, PyObject* value) { return dict_set(d.get(), key, value); };
  const std::vector<Ref> guids = str_objects(s.guid);
  // r carries the first failure through the chain. If the entity column fails, no later list is
  // even built, and that error is the one raised at the end.
  PyResult<void> r = put("guid", list_from_objects(guids));
  if (r) r = put("entity", list_from_names(s.entity));
  if (r) r = put("volume_m3", list_from_f32s(s.volume_m3));
  if (r) r = put("volume_mesh_m3", list_from_f32s(s.volume_mesh_m3));
  if (r) r = put("volume_prism_bound_m3", list_from_f32s(s.volume_prism_bound_m3));
  if (r) r = put("volume_reliable", list_from_flags(s.volume_reliable));
  if (r) r = put("volume_method", list_from_names(s.volume_method));
  if (r) r = put("mesh_quality", list_from_names(s.mesh_quality));
  // Holds pointers to the columns, so the table copies no data.
  const std::pair<const char*, const std::vector<float>*> areas[] = {
      {"aabb_volume_m3", &s.aabb_volume_m3},       {"surface_area_m2", &s.surface_area_m2},
      {"area_top_m2", &s.area_top_m2},             {"area_bottom_m2", &s.area_bottom_m2},
      {"area_side_m2", &s.area_side_m2},           {"area_inclined_m2", &s.area_inclined_m2},
      {"largest_surface_m2", &s.largest_surface_m2}, {"smallest_surface_m2", &s.smallest_surface_m2}};
  for (const auto& [key, col] : areas) {
    if (r) r = put(key, list_from_f32s(*col));
  }
  if (r) r = put("surface_count", list_from_u32s(s.surface_count));
  // surface_product holds, for each surface, the row of its product in the guid column.
  if (r) r = put("surface_guid", list_from_rows(guids, s.surface_product));
  if (r) r = put("surface_index", list_from_u32s(s.surface_index));
  // Needs a key of its own: surface_area_m2 is already taken by the column set in the loop above,
  // and a second put would replace it.
  if (r) r = put("surface_area_m2_long", list_from_f32s(s.surface_area_m2_long));
  if (r) r = put("surface_nx", list_from_f32s(s.surface_nx));
  if (r) r = put("surface_ny", list_from_f32s(s.surface_ny));
  if (r) r = put("surface_nz", list_from_f32s(s.surface_nz));
  if (r) r = put("unit_scale", new_float(unit_scale));
  if (r) r = put("indexer_ms", new_float(indexer_ms));
  if (r) r = put("mesh_ms", new_float(mesh_ms));
  if (r) r = put("entity_table_ms", new_float(stats.entity_table_ms));
  // Read after the columns above have been converted, so it includes the time spent building their
  // lists, unlike indexer_ms and mesh_ms.
  if (r) r = put("total_ms", new_float(ms_since(start)));
  if (r) r = set_products_meshed(d.get(), stats.products_meshed);
  if (r) r = mesh_stats_dict(d.get(), mesh_pass_counts(stats));
  if (r) r = put("size_bytes", new_uint(bytes.size()));
  if (r) r = put("cut_openings", PyBool_FromLong(cut_openings));
  if (r) r = cut_openings_stats_dict(d.get(), s.cut_stats.counters);
  if (!r) return RunResult::raise(std::move(r.error()));
  // Has to follow the last use of s and bytes. The error return above skips it and leaves both to
  // their destructors.
  let_go_unlocked(s, *opened);
  return RunResult::ok(std::move(d));
}

// Follows the same open, scan and refuse steps as run_mesh_qto, but has no opening cut, and its
// measured columns are doubles.
RunResult run_analyse_drift(const std::string& path) {
  const MonoTime start = mono_now();
  auto opened = release_gil([&] { return open_source(path); });
  if (!opened) return RunResult::raise(file_error(opened.error()));
  const std::string_view bytes = opened->source.bytes();

  // The scan gives the unit scale and the truncation verdict exactly as the model index would,
  // and its entity table serves the pass.
  mesh::PassScan scan = release_gil([&] { return mesh::scan_for_mesh_pass(bytes); });
  if (scan.truncation) return truncated(path, *scan.truncation);
  if (scan.unit_refused) return refused_unit(path, *scan.unit_refused);
  mesh::DriftColumns c;
  // Only the double is reported as unit_scale; the float beside it is set for the pass. Both fall
  // back to 1.0.
  c.unit_scale = scan.unit_scale.value_or(1.0);
  c.unit_scale_f32 = scan.unit_scale ? mesh::to_f32(*scan.unit_scale) : 1.0f;
  mesh::MeshPassStats stats;
  // The records touch no Python object: they are measured as the outcomes arrive, lock released.
  release_gil([&] { mesh::run_drift_pass(std::move(scan), c, stats); });

  Ref d(checked(PyDict_New()));
  auto put = [&](const char* key, PyObject* value) { return dict_set(d.get(), key, value); };
  const std::vector<Ref> guids = str_objects(c.guid);
  PyResult<void> r = put("guid", list_from_objects(guids));
  if (r) r = put("entity", list_from_names(c.entity));
  if (r) r = put("source", list_from_names(c.source));
  if (r) r = put("triangle_count", list_from_u32s(c.triangle_count));
  if (r) r = put("surface_area_m2", list_from_f64s(c.surface_area_m2));
  if (r) r = put("volume_abs_m3", list_from_f64s(c.volume_abs_m3));
  // Key k is paired with column k, so k = 1 stores placement_m[1] as placement_y_m. The order of
  // the names must match the axis order of the columns.
  const char* placement_keys[] = {"placement_x_m", "placement_y_m", "placement_z_m"};
  const char* centroid_keys[] = {"centroid_x_m", "centroid_y_m", "centroid_z_m"};
  for (int k = 0; k < 3; ++k) {
    if (r) r = put(placement_keys[k], list_from_f64s(c.placement_m[k]));
  }
  for (int k = 0; k < 3; ++k) {
    if (r) r = put(centroid_keys[k], list_from_f64s(c.centroid_m[k]));
  }
  if (r) r = put("drift_distance_m", list_from_f64s(c.drift_distance_m));
  if (r) r = put("max_extent_m", list_from_f64s(c.max_extent_m));
  if (r) r = put("drift_ratio", list_from_f64s(c.drift_ratio));
  if (r) r = put("drift_severity", list_from_names(c.severity));
  if (r) r = put("aabb_volume_m3", list_from_f64s(c.aabb_volume_m3));
  if (r) r = put("mesh_quality", list_from_names(c.mesh_quality));
  if (r) r = put("unit_scale", new_float(c.unit_scale));
  // The names follow the index order of c.counts: counts[2] is stored as drift_error. Reordering
  // either one alone would mislabel the totals.
  const char* count_keys[] = {"drift_ok", "drift_warn", "drift_error", "drift_info"};
  for (int k = 0; k < 4; ++k) {
    if (r) r = put(count_keys[k], new_uint(c.counts[k]));
  }
  if (r) r = put("world_coordinate_baked", PyBool_FromLong(c.baked));
  // Segments name their product by row: seg_product 0, 0, 1 repeats the first guid twice, and the
  // next entry gives the same row numbers as integers.
  if (r) r = put("seg_guid", list_from_rows(guids, c.seg_product));
  if (r) r = put("seg_product_index", list_from_u32s(c.seg_product));
  if (r) r = put("seg_index", list_from_u32s(c.seg_index));
  // The segments are stored as structs, while the list helpers take one vector per column, so they
  // are split into three vectors that keep the segment order.
  std::vector<std::string_view> tags;
  std::vector<uint32_t> seg_triangles, seg_starts;
  tags.reserve(c.segments.size());
  seg_triangles.reserve(c.segments.size());
  seg_starts.reserve(c.segments.size());
  for (const mesh::DriftSegment& g : c.segments) {
    tags.push_back(g.tag);
    seg_triangles.push_back(g.triangle_count);
    seg_starts.push_back(g.index_start);
  }
  if (r) r = put("seg_source", list_from_names(tags));
  if (r) r = put("seg_triangle_count", list_from_u32s(seg_triangles));
  if (r) r = put("seg_index_start", list_from_u32s(seg_starts));
  if (r) r = put("mesh_emission_ms", new_float(stats.mesh_emission_ms));
  if (r) r = put("entity_table_ms", new_float(stats.entity_table_ms));
  if (r) r = put("total_ms", new_float(ms_since(start)));
  if (r) r = put("size_bytes", new_uint(bytes.size()));
  if (!r) return RunResult::raise(std::move(r.error()));
  return RunResult::ok(std::move(d));
}

}  // namespace

RunResult analyse_drift_body(Call& c) {
  BRENLOW_TRY_ARG(path, to_path(c.slot(0), "path"));
  return fault_guard([&] { return run_analyse_drift(path); });
}

// An omitted cut_openings leaves cut false. The converted flag f exists only inside the inner
// block, so it is copied out for the call below.
RunResult mesh_qto_body(Call& c) {
  BRENLOW_TRY_ARG(path, to_path(c.slot(0), "path"));
  bool cut = false;
  if (c.given(1)) {
    BRENLOW_TRY_ARG(f, to_flag(c.slot(1), "cut_openings"));
    cut = f;
  }
  return fault_guard([&] { return run_mesh_qto(path, cut); });
}

}  // namespace brenlow::py
