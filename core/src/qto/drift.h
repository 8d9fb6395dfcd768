#pragma once
// analyse_drift: for every meshed product, how far the centre of its geometry's box lies from
// its placement's translation, relative to its size, graded "ok", "warn" or "error"; a model with
// many products far off their placements has its world coordinates baked into the geometry, and
// its warnings become "info".
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "meshpass/mesh_pass.h"

namespace brenlow::mesh {

inline constexpr double kDriftOkDistanceM = 0.01;
inline constexpr float kDriftWarnRatio = 2.0f;
inline constexpr float kDriftErrorRatio = 10.0f;
inline constexpr std::size_t kBakedMinProducts = 20;
inline constexpr float kBakedErrorShare = 0.25f;

inline constexpr std::string_view kDriftOk = "ok";
inline constexpr std::string_view kDriftWarn = "warn";
inline constexpr std::string_view kDriftError = "error";
inline constexpr std::string_view kDriftInfo = "info";

// The measurements of one product mesh, lengths in native units.
struct DriftRecord {
  std::string_view mesh_quality;
  std::uint32_t triangle_count = 0;
  std::array<float, 3> bbox_min{};
  std::array<float, 3> bbox_max{};
  float surface_area = 0.0f;
  float volume = 0.0f;  // signed
  float aabb_volume = 0.0f;
  std::array<float, 3> placement_offset{};  // placement translation minus mesh origin
  float drift = 0.0f;
  float max_extent = 0.0f;
  float drift_ratio = 0.0f;
};

// Measures a mesh whose cutter segments are already removed; unit_scale only sizes the weld
// grid of the shell census.
DriftRecord drift_record(const ProductMesh& m, float unit_scale);

// "ok", "warn" or "error" for a drift (native units) at scale s (metres per unit) and its ratio.
std::string_view drift_grade(float drift, float ratio, double s);
// True when at least 20 rows and at least a quarter of them graded "error".
bool world_coordinate_baked(std::size_t rows, std::size_t errors);

struct DriftSegment {
  std::string tag;
  std::uint32_t index_start = 0;
  std::uint32_t triangle_count = 0;
};

// The result columns, lengths in metres (absolute world coordinates, no shift).
struct DriftColumns {
  std::vector<std::string> guid;
  std::vector<std::string> entity;
  std::vector<std::string_view> source;
  std::vector<std::uint32_t> triangle_count;
  std::vector<double> surface_area_m2;
  std::vector<double> volume_abs_m3;
  std::array<std::vector<double>, 3> placement_m;
  std::array<std::vector<double>, 3> centroid_m;
  std::vector<double> drift_distance_m;
  std::vector<double> max_extent_m;
  std::vector<double> drift_ratio;
  std::vector<std::string_view> severity;
  std::vector<double> aabb_volume_m3;
  std::vector<std::string_view> mesh_quality;
  // Per segment, after the cutter segments are removed.
  std::vector<std::uint32_t> seg_product;
  std::vector<std::uint32_t> seg_index;
  std::vector<DriftSegment> segments;

  std::array<std::uint64_t, 4> counts{};  // ok, warn, error, info
  bool baked = false;

  double unit_scale = 1.0;      // s
  float unit_scale_f32 = 1.0f;  // s rounded to 32 bits
};

// Consumer of the pass: one row per meshed product (skipped products get none).
void consume_drift_mesh(MeshOutcome&& outcome, DriftColumns& c, MeshPassStats& stats);
// Appends the row and the segments of one mesh (its cutter segments are removed first).
void drift_sink(DriftColumns& c, ProductMesh&& m);
// Grades every row, decides the baked verdict and counts the final grades.
void grade_drift(DriftColumns& c);

// The pass in world orientation without a shift, then the grading.
void run_drift_pass(PassScan&& scan, DriftColumns& c, MeshPassStats& stats);

}  // namespace brenlow::mesh
