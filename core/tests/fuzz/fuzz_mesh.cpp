// libFuzzer target over the mesh kernels: a small STEP model in, its products meshed the way the
// jobs mesh them: one product's call (every listed product meshed, then cut by its openings or
// not), and the whole-model passes of extract_meshes (cutting), write_gltf (instancing, the GLB
// built in memory) and mesh_qto (cutting). Mutations reach placements, profiles, sweeps, B-reps,
// booleans, half-space clips and openings; no crash, no sanitizer report, no hang.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "entity_table.h"
#include "geometry/product.h"
#include "geometry/step_read.h"
#include "gltf/gltf.h"
#include "gltf/gltf_pass.h"
#include "indexer.h"
#include "meshpass/extract.h"
#include "meshpass/mesh_one.h"
#include "meshpass/mesh_pass.h"
#include "qto/qto_pass.h"

using namespace brenlow;

namespace {

// Bigger models add little but time per input.
constexpr std::size_t kMaxModelBytes = 64 * 1024;
// Products meshed by the single-product path (the openings that void them come on top).
constexpr std::size_t kMaxProducts = 24;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_mesh(const mesh::ProductMesh& m) {
  check(m.vertices.size() % 3 == 0 && m.indices.size() % 3 == 0);
  const std::size_t n = m.vertices.size() / 3;
  for (std::uint32_t i : m.indices) check(i < n);
}

// The call of extract_mesh_one, over several products of the model at once: the first products
// and the openings that void them, meshed in one go, then selected without and with the cut.
void mesh_one_path(std::string_view bytes) {
  const ModelIndex index = build_index(bytes);
  if (index.parse_error) return;
  const std::size_t n = std::min(index.products.size(), kMaxProducts);
  if (n == 0) return;
  std::vector<StepId> ids;
  for (std::size_t i = 0; i < n; ++i) {
    for (StepId id : mesh::mesh_one_ids(index.voids, index.products.step_id[i], true)) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  if (ids.empty()) return;
  const StepId target = ids.front();
  const float cut_scale = index.unit_scale ? mesh::to_f32(*index.unit_scale) : 1.0f;
  const double scale = index.unit_scale.value_or(1.0);

  std::vector<mesh::ProductMesh> kept;
  {
    const EntityTable table = build_entity_table(bytes);
    kept = mesh::mesh_listed_products(table, ids, mesh::kFrameWorld);
  }
  for (const mesh::ProductMesh& m : kept) check_mesh(m);
  mesh::CutOpeningsStats stats;
  std::optional<mesh::ProductMesh> plain = mesh::select_mesh_one(kept, target, false, false, index.voids, cut_scale, stats);
  if (plain) (void)mesh::mesh_buffers_f64(*plain, true, scale);
  std::optional<mesh::ProductMesh> cut =
      mesh::select_mesh_one(std::move(kept), target, true, false, index.voids, cut_scale, stats);
  if (cut) {
    check_mesh(*cut);
    (void)mesh::mesh_buffers_f64(*cut, true, scale);
  }
}

void extract_pass(std::string_view bytes) {
  mesh::PassScan scan = mesh::scan_for_mesh_pass(bytes);
  if (scan.truncation) return;
  mesh::ExtractPassState s;
  s.cut_openings = true;
  s.unit_scale = scan.unit_scale.value_or(1.0);
  s.unit_scale_f32 = scan.unit_scale ? mesh::to_f32(*scan.unit_scale) : 1.0f;
  const mesh::VoidsPairs voids = mesh::voids_for_mesh_pass(scan);
  s.cross_cut = mesh::job_cross_cut(voids.opening, voids.host);
  mesh::MeshPassStats stats;
  mesh::run_extract_pass(std::move(scan), s, stats);
  mesh::finish_extract_cut(s);
  mesh::finish_extract_rows(s);
  check(s.vertices.size() == s.guid.size() && s.indices.size() == s.guid.size());
  for (std::size_t i = 0; i < s.guid.size(); ++i) {
    check(s.vertices[i].size() == 3 * std::size_t{s.vertex_count[i]});
    check(s.indices[i].size() == 3 * std::size_t{s.triangle_count[i]});
    for (std::uint32_t k : s.indices[i]) check(k < s.vertex_count[i]);
  }
}

void gltf_pass(std::string_view bytes) {
  mesh::PassScan scan = mesh::scan_for_mesh_pass(bytes);
  if (scan.truncation) return;
  mesh::GltfPassState s;
  s.unit_scale = scan.unit_scale.value_or(1.0);
  s.unit_scale_f32 = scan.unit_scale ? mesh::to_f32(*scan.unit_scale) : 1.0f;
  mesh::MeshPassStats stats;
  mesh::run_gltf_pass(std::move(scan), s, stats);
  mesh::finish_gltf_cut(s);
  // What write_glb_file does, in memory.
  const std::array<double, 3> shift_m = mesh::gltf_shift_m(s);
  const mesh::GltfLayout layout = mesh::group_gltf_meshes(s.meshes, true);
  if (!mesh::glb_file_size(0, mesh::gltf_binary_size(s.meshes, layout))) return;
  const mesh::GltfBinary bin = mesh::build_gltf_binary(s.meshes, layout, s.unit_scale, s.unit_scale_f32, shift_m);
  const std::string json = mesh::write_gltf_json(s.meshes, layout, bin, shift_m, false);
  if (mesh::glb_file_size(json.size(), bin.bytes.size())) (void)mesh::glb_head(json, bin.bytes.size());
}

void qto_pass(std::string_view bytes) {
  mesh::PassScan scan = mesh::scan_for_mesh_pass(bytes);
  if (scan.truncation) return;
  mesh::QtoColumns s;
  s.cut_openings = true;
  s.unit_scale = scan.unit_scale ? mesh::to_f32(*scan.unit_scale) : 1.0f;
  const mesh::VoidsPairs voids = mesh::voids_for_mesh_pass(scan);
  s.cross_cut = mesh::job_cross_cut(voids.opening, voids.host);
  mesh::MeshPassStats stats;
  mesh::run_qto_pass(std::move(scan), s, stats);
  mesh::finish_qto_cut(s);
  check(s.volume_m3.size() == s.guid.size() && s.surface_count.size() == s.guid.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Two pool threads: the passes still run in parallel, and fuzzing beside other work stays fair.
  static tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxModelBytes) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  mesh_one_path(bytes);
  extract_pass(bytes);
  gltf_pass(bytes);
  qto_pass(bytes);
  return 0;
}
