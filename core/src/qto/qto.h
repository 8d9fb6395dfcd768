#pragma once
// Measuring one triangle mesh: its enclosed volume, surface area split by orientation, distinct
// planar surfaces (one per quantised normal) and box volume, the shell class (closed, open,
// degenerate) and a best volume estimate with the method that gave it.
//
// Input meshes are in the model's native length unit; unit_scale (metres per native unit)
// turns every result into m2 and m3. Everything here is a pure function: no state, no locks.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace brenlow::mesh {

// Orientation buckets: a unit normal with n_z above this faces up (below its negative, down).
// The float value holds (0.9399999976158142), not the decimal.
inline constexpr float kQtoHorizontalNz = 0.94f;
// |n_z| below this is a side (near-vertical) face.
inline constexpr float kQtoVerticalNz = 0.342f;
// An open shell's mesh volume is trusted up to this factor over its bound.
inline constexpr float kMeshOpenVolumeSlack = 1.05f;
// A mesh volume above this factor over the box volume cannot come from a closed shell.
inline constexpr float kShellVolumeSlack = 1.001f;
// Vertices closer than this (metres, per axis cell) are one vertex for the shell census.
inline constexpr float kWeldToleranceM = 1e-4f;
// The shadow raster of the prism bound has at most this many cells per axis.
inline constexpr int kProjectedAreaGrid = 256;

inline constexpr std::string_view kQualityClosed = "closed";
inline constexpr std::string_view kQualityOpenShell = "open_shell";
inline constexpr std::string_view kQualityDegenerate = "degenerate";

inline constexpr std::string_view kVolumeMesh = "mesh";
inline constexpr std::string_view kVolumeMeshOpen = "mesh_open";
inline constexpr std::string_view kVolumePrismFallback = "prism_fallback";
inline constexpr std::string_view kVolumeMeshUnclipped = "mesh_unclipped";

// One orientation class of a mesh: the summed area of every triangle whose normal quantises to
// (nx, ny, nz), each a multiple of 0.1 (the integer key over 10, not normalised again).
struct PlanarSurface {
  float area_m2 = 0.0f;
  float nx = 0.0f;
  float ny = 0.0f;
  float nz = 0.0f;
};

struct MeshQuantities {
  std::vector<PlanarSurface> surfaces;  // area descending, then nx, ny, nz ascending
  std::string_view mesh_quality = kQualityDegenerate;
  std::string_view volume_method = kVolumePrismFallback;
  float volume_mesh_m3 = 0.0f;  // signed: positive for outward (counter-clockwise) winding
  float aabb_volume_m3 = 0.0f;
  // The areas are NaN where they are no measurement: overflowed single precision, or all of them
  // when the total fell below its normal numbers for a mesh that encloses room.
  float surface_area_m2 = 0.0f;
  float area_top_m2 = 0.0f;
  float area_bottom_m2 = 0.0f;
  float area_side_m2 = 0.0f;
  float area_inclined_m2 = 0.0f;
  float largest_surface_m2 = 0.0f;
  float smallest_surface_m2 = 0.0f;  // least area above 1e-6 m2, 0 when none
  std::uint32_t surface_count = 0;
  float volume_m3 = 0.0f;               // best estimate, never negative
  float volume_prism_bound_m3 = 0.0f;   // NaN for a closed shell, 0 for a degenerate mesh
  bool volume_reliable = false;  // never for a volume outside the normal single-precision numbers
};

// Measures a mesh (x, y, z floats per vertex; three indices per triangle). Never fails.
MeshQuantities mesh_quantities(std::span<const float> vertices, std::span<const std::uint32_t> indices,
                               float unit_scale);

// "closed", "open_shell" or "degenerate". mesh_volume (sign ignored) and bound_volume share one
// cubic unit; unit_scale only sizes the weld grid.
std::string_view classify_shell(std::span<const float> vertices, std::span<const std::uint32_t> indices,
                                float unit_scale, float mesh_volume, float bound_volume);

// For a mesh that still lacks one of its half-space clips: its mesh volume is not to be relied on.
MeshQuantities mark_unclipped(MeshQuantities q);

struct EdgeBalance {
  bool balanced = false;     // some edge counted, and every edge run equally often both ways
  bool over_shared = false;  // some edge used by three or more triangles
};
EdgeBalance edge_balance_check(std::span<const std::uint32_t> indices);

// Area of the mesh's shadow on the plane of axes a and b (0 = x, 1 = y, 2 = z) within the
// rectangle [min_a, max_a] x [min_b, max_b], rasterised on a grid of at most 256 x 256 cells.
float projected_area(std::span<const float> vertices, std::span<const std::uint32_t> indices, int axis_a,
                     int axis_b, float min_a, float max_a, float min_b, float max_b);

}  // namespace brenlow::mesh
