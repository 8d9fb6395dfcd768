#pragma once
// extract_meshes: every product's mesh as little-endian byte buffers, one row per product with a
// non-empty mesh, in product order. "world" positions are metres less the global shift; "local"
// positions are the product's own representation frame in native units.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "mesh/mesh_pass.h"

namespace brenlow::mesh {

struct ExtractPassState {
  GlobalShift shift;
  std::vector<std::string> guid;
  std::vector<std::string> entity;
  std::vector<std::uint32_t> vertex_count;
  std::vector<std::uint32_t> triangle_count;
  std::vector<std::string> vertices;  // 12 bytes per vertex: x, y, z as f32 LE
  std::vector<std::string> indices;   // 12 bytes per triangle: u32 LE
  std::vector<std::array<double, 16>> placement;  // row by row
  double unit_scale = 1.0;
  std::uint64_t cutters_stripped = 0;
  CutOpeningsStats cut_stats{};
  float unit_scale_f32 = 1.0f;
  bool cut_openings = false;
  bool world = true;  // frame "world"; false: "local"
  bool keep_cutters = false;
};

void consume_extract_mesh(MeshOutcome&& outcome, ExtractPassState& s, MeshPassStats& stats);
// Appends one row for a mesh with at least one vertex and one index.
void extract_meshes_sink(ExtractPassState& s, ProductMesh&& m);

// Runs the whole pass for extract_meshes over the scanned model (frame mode 1 for world, 2 for
// local).
void run_extract_pass(PassScan&& scan, ExtractPassState& s, MeshPassStats& stats);

}  // namespace brenlow::mesh
