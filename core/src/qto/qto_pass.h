#pragma once
// mesh_qto: every meshed product measured once (mesh_quantities, in world orientation and
// metres), giving one row of per-product columns and one row per distinct planar surface.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cut/opening_cut.h"
#include "meshpass/mesh_pass.h"
#include "qto/qto.h"

namespace brenlow::mesh {

// Quantities measured on the pool worker that meshed the product, carried to the consumer by the
// product's outcome.
struct WorkerQuantities final : StepMade {
  explicit WorkerQuantities(MeshQuantities q) : quantities(std::move(q)) {}
  MeshQuantities quantities;
};

// What the worker that meshed `meshed` measured of it, or null.
inline MeshQuantities* worker_quantities(Meshed& meshed) {
  auto* w = dynamic_cast<WorkerQuantities*>(meshed.step_made.get());
  return w ? &w->quantities : nullptr;
}

struct QtoColumns {
  // One row per measured product.
  std::vector<std::string> guid;
  std::vector<std::string> entity;
  std::vector<float> volume_m3;
  std::vector<float> volume_mesh_m3;  // absolute
  std::vector<float> volume_prism_bound_m3;
  std::vector<bool> volume_reliable;
  std::vector<std::string_view> volume_method;
  std::vector<std::string_view> mesh_quality;
  std::vector<float> aabb_volume_m3;
  std::vector<float> surface_area_m2;
  std::vector<float> area_top_m2;
  std::vector<float> area_bottom_m2;
  std::vector<float> area_side_m2;
  std::vector<float> area_inclined_m2;
  std::vector<float> largest_surface_m2;
  std::vector<float> smallest_surface_m2;
  std::vector<std::uint32_t> surface_count;
  // One row per product and surface, in the product's surface order.
  std::vector<std::uint32_t> surface_product;  // row of the product (its guid is repeated)
  std::vector<std::uint32_t> surface_index;
  std::vector<float> surface_area_m2_long;
  std::vector<float> surface_nx;
  std::vector<float> surface_ny;
  std::vector<float> surface_nz;

  // Meshes waiting to be measured: they are measured a batch at a time on the worker pool and
  // their rows appended in arrival order.
  std::vector<ProductMesh> pending;
  std::size_t pending_bytes = 0;

  CutOpeningsStats cut_stats{};
  std::optional<CrossProductCut> cross_cut;  // cut mode, when the model has voids pairs
  float unit_scale = 1.0f;
  bool cut_openings = false;
};

void consume_qto_mesh(MeshOutcome&& outcome, QtoColumns& s, MeshPassStats& stats);
// Takes a mesh to measure: its rows follow those of every mesh sunk before it.
void mesh_qto_sink(QtoColumns& s, ProductMesh&& mesh);
// Measures every pending mesh and appends its rows.
void flush_qto_rows(QtoColumns& s);
// The rows of one measured mesh.
void append_qto_rows(QtoColumns& s, ProductMesh&& mesh, const MeshQuantities& q);

// Every held host cut by its openings, counted, and measured after all other rows (ascending id).
void finish_qto_cut(QtoColumns& s);

// The pass in world orientation, over the entity table of the job's scan.
void run_qto_pass(PassScan&& scan, QtoColumns& s, MeshPassStats& stats);

}  // namespace brenlow::mesh
