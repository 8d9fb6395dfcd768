#include "qto/qto_pass.h"

#include <cmath>
#include <utility>

#include "cut/cutter_strip.h"

namespace brenlow::mesh {
namespace {

// A batch of meshes to measure in parallel: enough to keep the pool busy, little enough memory.
constexpr std::size_t kBatchMeshes = 512;
constexpr std::size_t kBatchBytes = std::size_t{32} << 20;

}  // namespace

void consume_qto_mesh(MeshOutcome&& outcome, QtoColumns& s, MeshPassStats& /*stats*/) {
  note_incomplete_opening(outcome, s.cross_cut);
  auto* meshed = std::get_if<Meshed>(&outcome);
  if (!meshed) return;
  ProductMesh& m = meshed->mesh;
  if (!had_mesh(*meshed)) return;
  if (s.cut_openings) {
    if (!cut_step(*meshed, s.cross_cut, s.unit_scale, s.cut_stats)) return;  // held until the finish
  } else {
    strip_cutter_segments(m);
  }
  if (!has_mesh(m)) return;
  // Measured on the worker: the measurement goes on with the outcome, to be freed there.
  if (const MeshQuantities* q = worker_quantities(*meshed)) {
    if (!s.pending.empty()) flush_qto_rows(s);  // rows stay in arrival order
    append_qto_rows(s, std::move(m), *q);
    return;
  }
  mesh_qto_sink(s, std::move(m));
}

void mesh_qto_sink(QtoColumns& s, ProductMesh&& mesh) {
  s.pending_bytes += mesh.vertices.size() * sizeof(float) + mesh.indices.size() * sizeof(std::uint32_t);
  s.pending.push_back(std::move(mesh));
  if (s.pending.size() >= kBatchMeshes || s.pending_bytes >= kBatchBytes) flush_qto_rows(s);
}

void flush_qto_rows(QtoColumns& s) {
  std::vector<MeshQuantities> q(s.pending.size());
  pool_for(q.size(), [&](std::size_t i) {
    const ProductMesh& m = s.pending[i];
    q[i] = mesh_quantities(m.vertices, m.indices, s.unit_scale);
    if (m.halfspace_unclipped) q[i] = mark_unclipped(std::move(q[i]));
  });
  for (std::size_t i = 0; i < q.size(); ++i) append_qto_rows(s, std::move(s.pending[i]), q[i]);
  s.pending.clear();
  s.pending_bytes = 0;
}

void append_qto_rows(QtoColumns& s, ProductMesh&& mesh, const MeshQuantities& q) {
  const auto row = static_cast<std::uint32_t>(s.guid.size());
  s.guid.push_back(std::move(mesh.global_id));
  s.entity.push_back(std::move(mesh.entity));
  s.volume_m3.push_back(q.volume_m3);
  s.volume_mesh_m3.push_back(std::fabs(q.volume_mesh_m3));
  s.volume_prism_bound_m3.push_back(q.volume_prism_bound_m3);
  s.volume_reliable.push_back(q.volume_reliable);
  s.volume_method.push_back(q.volume_method);
  s.mesh_quality.push_back(q.mesh_quality);
  s.aabb_volume_m3.push_back(q.aabb_volume_m3);
  s.surface_area_m2.push_back(q.surface_area_m2);
  s.area_top_m2.push_back(q.area_top_m2);
  s.area_bottom_m2.push_back(q.area_bottom_m2);
  s.area_side_m2.push_back(q.area_side_m2);
  s.area_inclined_m2.push_back(q.area_inclined_m2);
  s.largest_surface_m2.push_back(q.largest_surface_m2);
  s.smallest_surface_m2.push_back(q.smallest_surface_m2);
  s.surface_count.push_back(q.surface_count);
  std::uint32_t i = 0;
  for (const PlanarSurface& p : q.surfaces) {
    s.surface_product.push_back(row);
    s.surface_index.push_back(i++);
    s.surface_area_m2_long.push_back(p.area_m2);
    s.surface_nx.push_back(p.nx);
    s.surface_ny.push_back(p.ny);
    s.surface_nz.push_back(p.nz);
  }
}

void finish_qto_cut(QtoColumns& s) {
  if (!s.cross_cut) return;
  flush_qto_rows(s);
  std::vector<CutHost> hosts = finish_cross_product_cut_parallel(*s.cross_cut, s.unit_scale);
  s.cross_cut.reset();
  for (CutHost& h : hosts) {
    tally_cut_host(h, s.cut_stats);
    if (has_mesh(h.mesh)) mesh_qto_sink(s, std::move(h.mesh));
  }
  flush_qto_rows(s);
}

void run_qto_pass(PassScan&& scan, QtoColumns& s, MeshPassStats& stats) {
  // Every product that needs no other product is made ready and measured on the worker that
  // meshed it: its cutters stripped, or it is cut by its own cutters. The consumer then only
  // appends its rows; held hosts are measured after the cut finish.
  const CrossProductCut* cut = s.cross_cut ? &*s.cross_cut : nullptr;
  const float scale = s.unit_scale;
  const bool cutting = s.cut_openings;
  const WorkerStep step = [cut, scale, cutting](MeshOutcome& o) {
    auto* meshed = std::get_if<Meshed>(&o);
    if (!meshed) return;
    ProductMesh& m = meshed->mesh;
    if (cutting) {
      cut_on_worker(o, cut, scale);
      if (meshed->worker_code == 0) return;  // no mesh, or held for the cut finish
    } else {
      strip_cutter_segments(m);
    }
    if (!has_mesh(m)) return;
    MeshQuantities q = mesh_quantities(m.vertices, m.indices, scale);
    if (m.halfspace_unclipped) q = mark_unclipped(std::move(q));
    meshed->step_made = std::make_unique<WorkerQuantities>(std::move(q));
  };
  run_mesh_pass(std::move(scan), kFrameWorld, nullptr, consume_qto_mesh, s, stats, nullptr, nullptr, &step);
  flush_qto_rows(s);
}

}  // namespace brenlow::mesh
