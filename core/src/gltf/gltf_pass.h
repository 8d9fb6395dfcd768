#pragma once
// The mesh pass of write_gltf: every non-empty product mesh kept in shifted world metres (cut by
// its openings in cut mode), in product order, with the hosts of a cross-product cut after them.
#include <optional>
#include <string_view>
#include <vector>

#include "cut/opening_cut.h"
#include "meshpass/mesh_pass.h"

namespace brenlow::mesh {

struct GltfPassState {
  GlobalShift shift;
  std::vector<ProductMesh> meshes;
  double unit_scale = 1.0;
  CutOpeningsStats cut_stats{};
  std::optional<CrossProductCut> cross_cut;  // cut mode, when the model has voids pairs
  float unit_scale_f32 = 1.0f;
  bool cut_openings = false;
};

// Takes the outcomes of run_gltf_pass's workers, whose step removed the cutter segments (without
// the cut) or cut the product.
void consume_gltf_mesh(MeshOutcome&& outcome, GltfPassState& s, MeshPassStats& stats);
// Keeps one mesh with at least one vertex and one index (fixing the global shift at the first);
// finish_gltf_rows rewrites its vertices.
void write_gltf_sink(GltfPassState& s, ProductMesh&& m);
// Rewrites the vertices of every kept mesh in place as world metres less the global shift: run
// after the pass and the cut finish, before the file is written.
void finish_gltf_rows(GltfPassState& s);

// Every held host, cut by the openings that void it, counted and kept after the pass's meshes.
void finish_gltf_cut(GltfPassState& s);

// Lets go of the kept meshes, one after another on one thread (an index of the file's write loop),
// with a fork point every few meshes: their buffers were allocated by the pass's workers, and those
// of a large model take a few hundred milliseconds to free (on several threads at once the frees
// contend for the allocator's locks of the workers that made them, and take longer in all).
void release_gltf_meshes(GltfPassState& s);

// The global shift in metres ((0, 0, 0) when none was set).
std::array<double, 3> gltf_shift_m(const GltfPassState& s);

void run_gltf_pass(PassScan&& scan, GltfPassState& s, MeshPassStats& stats);

}  // namespace brenlow::mesh
