#include "gltf/gltf_pass.h"

#include <algorithm>
#include <utility>

#include "cut/cutter_strip.h"
#include "geometry/step_read.h"
#include "meshpass/extract.h"
#include "util/pool.h"

namespace brenlow::mesh {

void consume_gltf_mesh(MeshOutcome&& outcome, GltfPassState& s, MeshPassStats& /*stats*/) {
  note_incomplete_opening(outcome, s.cross_cut);
  auto* meshed = std::get_if<Meshed>(&outcome);
  if (!meshed) return;
  ProductMesh& m = meshed->mesh;
  if (s.cut_openings) {
    if (!cut_step(*meshed, s.cross_cut, s.unit_scale_f32, s.cut_stats)) return;  // held until the finish
  }
  write_gltf_sink(s, std::move(m));
}

void write_gltf_sink(GltfPassState& s, ProductMesh&& m) {
  if (!has_mesh(m)) return;
  if (!s.shift.set) settle_global_shift(s.shift, m.origin, s.unit_scale);
  m.vertices.resize(m.vertices.size() - m.vertices.size() % 3);
  s.meshes.push_back(std::move(m));
}

void finish_gltf_rows(GltfPassState& s) {
  // Each coordinate c becomes f32((double(c) + (origin - shift)) * unit_scale), the difference
  // taken first, in double precision. The shift is fixed by the first mesh kept, so the meshes
  // are rewritten once the pass is over, side by side.
  constexpr std::size_t kMeshesPerPiece = 64;
  const std::size_t n = s.meshes.size();
  pool_for((n + kMeshesPerPiece - 1) / kMeshesPerPiece, [&](std::size_t piece) {
    const std::size_t end = std::min(n, (piece + 1) * kMeshesPerPiece);
    for (std::size_t i = piece * kMeshesPerPiece; i < end; ++i) {
      ProductMesh& m = s.meshes[i];
      std::array<double, 3> d;
      for (int k = 0; k < 3; ++k) d[k] = m.origin[k] - s.shift.shift[k];
      for (std::size_t j = 0; j + 3 <= m.vertices.size(); j += 3) {
        for (int k = 0; k < 3; ++k) {
          m.vertices[j + k] = to_f32((static_cast<double>(m.vertices[j + k]) + d[k]) * s.unit_scale);
        }
      }
    }
  });
}

void finish_gltf_cut(GltfPassState& s) {
  if (!s.cross_cut) return;
  std::vector<CutHost> hosts = finish_cross_product_cut_parallel(*s.cross_cut, s.unit_scale_f32);
  s.cross_cut.reset();
  for (CutHost& h : hosts) {
    tally_cut_host(h, s.cut_stats);
    write_gltf_sink(s, std::move(h.mesh));
  }
}

void release_gltf_meshes(GltfPassState& s) {
  std::vector<ProductMesh> meshes = std::exchange(s.meshes, {});
  constexpr std::size_t kMeshesBetweenForks = 256;
  for (std::size_t i = 0; i < meshes.size(); ++i) {
    if (i % kMeshesBetweenForks == 0) pool_fork_point();
    meshes[i] = ProductMesh{};
  }
}

std::array<double, 3> gltf_shift_m(const GltfPassState& s) {
  std::array<double, 3> m{0.0, 0.0, 0.0};
  if (s.shift.set) {
    for (int k = 0; k < 3; ++k) m[k] = s.shift.shift[k] * s.unit_scale;
  }
  return m;
}

void run_gltf_pass(PassScan&& scan, GltfPassState& s, MeshPassStats& stats) {
  // Without the cut, the workers remove the cutter segments of the meshes they make, where those
  // are still in their caches, and the thread that keeps the meshes in order only moves them.
  const WorkerStep step = s.cut_openings ? cut_worker_step(s.cross_cut, s.unit_scale_f32) : [](MeshOutcome& o) {
    if (auto* m = std::get_if<Meshed>(&o)) strip_cutter_segments(m->mesh);
  };
  run_mesh_pass(std::move(scan), kFrameWorld, &s.shift, consume_gltf_mesh, s, stats, nullptr, nullptr, &step);
}

}  // namespace brenlow::mesh
