#pragma once
// extract_meshes: every product's mesh as little-endian byte buffers, one row per product with a
// non-empty mesh, in product order. "world" positions are metres less the global shift; "local"
// positions are the product's own representation frame in native units.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cut/opening_cut.h"
#include "extractors/columns.h"
#include "geometry/step_read.h"
#include "meshpass/mesh_pass.h"

namespace brenlow::mesh {

struct ExtractPassState {
  GlobalShift shift;
  // The rows' GlobalIds in one block: a row's text is kept for the whole call, and one allocation
  // each, made while the meshes' buffers come and go, would leave pages of the heap pinned.
  TextColumn guid;
  std::vector<std::string> entity;
  std::vector<std::uint32_t> vertex_count;
  std::vector<std::uint32_t> triangle_count;
  // Per row: x, y, z per vertex and three indices per triangle, as the mesh left the pass (whole
  // vertices and whole triangles only). The buffers are the mesh's own, moved, not copied; world
  // positions are made from them in place by finish_extract_rows, once the shift is known.
  std::vector<std::vector<float>> vertices;
  std::vector<std::vector<std::uint32_t>> indices;
  std::vector<std::array<double, 3>> origin;  // frame "world": the mesh's origin (native units)
  // Frame "world": per row, 1 where its positions were made on the worker that meshed it (the
  // shift known by then), so that neither the rows' taker nor finish_extract_rows makes them again.
  std::vector<std::uint8_t> world_made;
  std::vector<std::array<double, 16>> placement;  // row by row
  double unit_scale = 1.0;
  std::atomic<std::uint64_t> cutters_stripped{0};  // counted by the workers that strip them too
  CutOpeningsStats cut_stats{};
  std::optional<CrossProductCut> cross_cut;  // cut mode, when the model has voids pairs
  float unit_scale_f32 = 1.0f;
  bool cut_openings = false;
  bool world = true;  // frame "world"; false: "local"
  bool keep_cutters = false;
  // Rows [0, taken) were handed out already (their buffers moved away): finish_extract_rows
  // leaves them alone.
  std::size_t taken = 0;
  // Set (frame "world") once the shift is fixed, which the first row fixes at the latest: the
  // workers then make the positions of the meshes they make from there on.
  std::atomic<bool> shift_known{false};
  // When set, called on the consuming thread after every row appended, so the caller can hand
  // rows out while the pass goes on; the pass's runners then run as far ahead of that thread as
  // busy_driver_limits lets them.
  std::function<void(ExtractPassState&)> row_added;
};

// What frame "world" adds to a mesh's coordinates before scaling them: its origin less the shift
// (the shift must be set).
inline std::array<double, 3> world_offset(const std::array<double, 3>& origin, const GlobalShift& shift) {
  std::array<double, 3> d;
  for (int a = 0; a < 3; ++a) d[a] = origin[a] - shift.shift[a];
  return d;
}
inline std::array<double, 3> world_offset(const ExtractPassState& s, std::size_t row) {
  return world_offset(s.origin[row], s.shift);
}
// A coordinate c of frame "world": f32((double(c) + offset) * unit_scale), the offset added first.
inline float world_coordinate(float c, double offset, double unit_scale) {
  return to_f32((static_cast<double>(c) + offset) * unit_scale);
}

// Takes the outcomes of run_extract_pass's workers, whose step (extract_worker_step) removed the
// cutter segments unless they are kept (without the cut) or cut the product.
void consume_extract_mesh(MeshOutcome&& outcome, ExtractPassState& s, MeshPassStats& stats);
// Appends one row for a mesh with at least one vertex and one index; `world_made`: its positions
// are frame "world" ones already.
void extract_meshes_sink(ExtractPassState& s, ProductMesh&& m, bool world_made = false);

// After the pass (and the cut finish): world positions in metres less the shift, made in place
// on the worker pool, for the rows not taken already. The columns are then final: f32 positions and u32 indices, which the
// bindings hand out as little-endian bytes.
void finish_extract_rows(ExtractPassState& s);

// Cut finish: every held host, cut by the openings that void it, counted and (when anything is
// left) appended after the rows of the pass, in ascending STEP id.
void finish_extract_cut(ExtractPassState& s);

// Runs the whole pass for extract_meshes over the scanned model (frame mode 1 for world, 2 for
// local). The rows are final after finish_extract_cut and finish_extract_rows.
void run_extract_pass(PassScan&& scan, ExtractPassState& s, MeshPassStats& stats);
// The same pass building its own entity table from the model text.
void run_extract_pass(std::string_view bytes, ExtractPassState& s, MeshPassStats& stats);

}  // namespace brenlow::mesh
