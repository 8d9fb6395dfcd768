/*
 * Measures how far each product's geometry lies from its placement and grades the distance.
 * run_drift_pass sends each mesh through consume_drift_mesh to drift_sink, which measures it with
 * drift_record and appends one row to the product columns, converted to metres. Only when all rows
 * are there does grade_drift look at the share of errors and, if it is high enough, relabel the
 * findings as info. The product columns run in parallel, so a row number means the same product in
 * each of them.
 */
#include "qto/drift.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "cut/cutter_strip.h"
#include "qto/qto.h"

namespace brenlow::mesh {

DriftRecord drift_record(const ProductMesh& m, float unit_scale) {
  DriftRecord r;
  // Subtracts in double before narrowing to float, so large coordinates keep their small
  // differences: 1000010.25 - 1000000 gives 10.25. The result is in the same frame as the
  // vertices, which are relative to origin.
  for (int k = 0; k < 3; ++k) r.placement_offset[k] = static_cast<float>(m.translation[k] - m.origin[k]);

  const std::size_t nv = m.vertices.size() / 3;
  if (nv > 0) {
    std::array<float, 3> lo{}, hi{};
    lo.fill(std::numeric_limits<float>::infinity());
    hi.fill(-std::numeric_limits<float>::infinity());
    for (std::size_t i = 0; i < nv; ++i) {
      for (int k = 0; k < 3; ++k) {
        const float c = m.vertices[3 * i + k];
        // A NaN coordinate fails both comparisons and leaves the bounds alone.
        if (c < lo[k]) lo[k] = c;
        if (c > hi[k]) hi[k] = c;
      }
    }
    // If no vertex gave a usable x, lo[0] is still infinite and the record keeps its default box.
    if (std::isfinite(lo[0])) {
      r.bbox_min = lo;
      r.bbox_max = hi;
    }
  }
  std::array<float, 3> e;
  for (int k = 0; k < 3; ++k) e[k] = r.bbox_max[k] - r.bbox_min[k];

  r.triangle_count = static_cast<std::uint32_t>(std::min<std::size_t>(m.indices.size() / 3, UINT32_MAX));
  if (m.indices.size() >= 3) {
    // Measuring from the box corner keeps the products below small, which limits rounding errors;
    // for a closed mesh the choice of point does not change the volume.
    const std::array<double, 3> b{r.bbox_min[0], r.bbox_min[1], r.bbox_min[2]};
    double area = 0.0, volume = 0.0;
    for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
      const std::size_t i0 = m.indices[t], i1 = m.indices[t + 1], i2 = m.indices[t + 2];
      if (std::max({i0, i1, i2}) >= nv) continue;  // never in a ProductMesh; kept out all the same
      auto q = [&](std::size_t i) {
        return std::array<double, 3>{static_cast<double>(m.vertices[3 * i]) - b[0],
                                     static_cast<double>(m.vertices[3 * i + 1]) - b[1],
                                     static_cast<double>(m.vertices[3 * i + 2]) - b[2]};
      };
      const auto q0 = q(i0), q1 = q(i1), q2 = q(i2);
      const double ux = q1[0] - q0[0], uy = q1[1] - q0[1], uz = q1[2] - q0[2];
      const double wx = q2[0] - q0[0], wy = q2[1] - q0[1], wz = q2[2] - q0[2];
      const double cx = uy * wz - uz * wy, cy = uz * wx - ux * wz, cz = ux * wy - uy * wx;
      area += 0.5 * std::sqrt(cx * cx + cy * cy + cz * cz);
      // Adds six times the signed volume of the tetrahedron between the corner and the triangle.
      // Points (1,0,0), (0,1,0) and (0,0,1) add 1, which the later division turns into 1/6. The
      // sign follows the winding, so drift_sink stores the absolute value.
      volume += q0[0] * (q1[1] * q2[2] - q1[2] * q2[1]) + q0[1] * (q1[2] * q2[0] - q1[0] * q2[2]) +
                q0[2] * (q1[0] * q2[1] - q1[1] * q2[0]);
    }
    r.surface_area = static_cast<float>(area);
    r.volume = static_cast<float>(volume / 6.0);
  }
  r.aabb_volume = (e[1] * e[0]) * e[2];
  r.mesh_quality = classify_shell(m.vertices, m.indices, unit_scale, r.volume, r.aabb_volume);

  float d2 = 0.0f;
  for (int k = 0; k < 3; ++k) {
    const float c = (r.bbox_min[k] + r.bbox_max[k]) * 0.5f;
    const float d = c - r.placement_offset[k];
    d2 += d * d;
  }
  r.drift = std::sqrt(d2);
  // The small floor keeps the ratio's divisor above zero for an empty or point-like mesh.
  r.max_extent = 1e-6f;
  for (float x : e) {
    if (x > r.max_extent) r.max_extent = x;  // NaN never wins
  }
  r.drift_ratio = r.drift / r.max_extent;
  return r;
}

// Distance comes first: below the limit in metres a product is OK whatever its ratio, so small
// parts are not flagged for tiny shifts. A NaN ratio fails both ratio comparisons and is therefore
// tested by name, giving an error grade.
std::string_view drift_grade(float drift, float ratio, double s) {
  const double d_m = static_cast<double>(drift) * s;
  if (d_m < kDriftOkDistanceM || ratio <= kDriftWarnRatio) return kDriftOk;
  if (ratio > kDriftErrorRatio || std::isnan(ratio)) return kDriftError;
  return kDriftWarn;
}

bool world_coordinate_baked(std::size_t rows, std::size_t errors) {
  if (rows < kBakedMinProducts) return false;
  return static_cast<float>(errors) / static_cast<float>(rows) >= kBakedErrorShare;
}

void consume_drift_mesh(MeshOutcome&& outcome, DriftColumns& c, MeshPassStats& /*stats*/) {
  // Outcomes without a mesh add no row, so they do not count in the share of errors either.
  if (auto* meshed = std::get_if<Meshed>(&outcome)) drift_sink(c, std::move(meshed->mesh));
}

void drift_sink(DriftColumns& c, ProductMesh&& m) {
  // Comes before measuring, so the record and the segment rows describe the same stripped mesh.
  strip_cutter_segments(m);
  const DriftRecord r = drift_record(m, c.unit_scale_f32);
  const double s = c.unit_scale;
  // Areas scale with the square of the unit and volumes with its cube: at 0.001, a volume of 1e9
  // becomes 1.
  const double s2 = s * s;
  const double s3 = s * s2;
  // Taken before the first push, so it is this product's own row, to which its segments refer.
  const auto row = static_cast<std::uint32_t>(c.guid.size());
  c.guid.push_back(std::move(m.global_id));
  c.entity.push_back(std::move(m.entity));
  c.source.push_back(m.mesh_source);
  c.triangle_count.push_back(r.triangle_count);
  c.surface_area_m2.push_back(static_cast<double>(r.surface_area) * s2);
  c.volume_abs_m3.push_back(std::fabs(static_cast<double>(r.volume)) * s3);
  for (int k = 0; k < 3; ++k) {
    c.placement_m[k].push_back(m.translation[k] * s);
    const double mid = static_cast<double>(r.bbox_min[k] + r.bbox_max[k]);
    // The box is relative to origin, so origin is added back, in double, to get the world
    // position.
    c.centroid_m[k].push_back((mid * 0.5 + m.origin[k]) * s);
  }
  c.drift_distance_m.push_back(static_cast<double>(r.drift) * s);
  c.max_extent_m.push_back(static_cast<double>(r.max_extent) * s);
  c.drift_ratio.push_back(static_cast<double>(r.drift_ratio));
  c.severity.push_back(drift_grade(r.drift, r.drift_ratio, s));
  c.aabb_volume_m3.push_back(static_cast<double>(r.aabb_volume) * s3);
  c.mesh_quality.push_back(r.mesh_quality);
  std::uint32_t i = 0;
  for (MeshSegment& seg : m.segments) {
    c.seg_product.push_back(row);
    c.seg_index.push_back(i++);
    // The start stays an index position while the count becomes triangles: 36 indices give 12.
    c.segments.push_back(DriftSegment{std::move(seg.tag), seg.index_start, seg.index_count / 3});
  }
}

// Call it once, after the last row. Errors are counted before any label changes, because the
// relabelling removes the very grades that decide baked. The counts are taken afterwards, in the
// order OK, warn, error, info, so a baked model shows no warnings or errors.
void grade_drift(DriftColumns& c) {
  std::size_t errors = 0;
  for (std::string_view g : c.severity) errors += g == kDriftError;
  c.baked = world_coordinate_baked(c.severity.size(), errors);
  c.counts = {};
  for (std::string_view& g : c.severity) {
    if (c.baked && (g == kDriftWarn || g == kDriftError)) g = kDriftInfo;
    if (g == kDriftOk) ++c.counts[0];
    if (g == kDriftWarn) ++c.counts[1];
    if (g == kDriftError) ++c.counts[2];
    if (g == kDriftInfo) ++c.counts[3];
  }
}

void run_drift_pass(PassScan&& scan, DriftColumns& c, MeshPassStats& stats) {
  run_mesh_pass(std::move(scan), kFrameWorld, nullptr, consume_drift_mesh, c, stats);
  grade_drift(c);
}

}  // namespace brenlow::mesh
