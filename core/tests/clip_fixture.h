#pragma once
// Closed boxes and measurements for the clipping tests.
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "geometry/clip/clip_buffers.h"
#include "geometry/extrusion.h"
#include "geometry/geom.h"
#include "mesh_fixture.h"

namespace brenlow::mesh::testing {

// An axis-aligned box, 8 shared vertices, 12 outward triangles.
inline MeshBuffers box(Vec3f lo, Vec3f hi) {
  MeshBuffers b;
  for (int i = 0; i < 8; ++i) {
    b.vertices.push_back(i & 1 ? hi.x : lo.x);
    b.vertices.push_back(i & 2 ? hi.y : lo.y);
    b.vertices.push_back(i & 4 ? hi.z : lo.z);
  }
  b.indices = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4,
               2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
  return b;
}

// Two meshes as one list (indices of the second moved past the first's vertices).
inline MeshBuffers combine(const MeshBuffers& a, const MeshBuffers& b) {
  MeshBuffers out = a;
  const auto base = static_cast<std::uint32_t>(a.vertices.size() / 3);
  out.vertices.insert(out.vertices.end(), b.vertices.begin(), b.vertices.end());
  for (std::uint32_t i : b.indices) out.indices.push_back(i + base);
  return out;
}

// A closed upright cylinder about (cx, cy) from z0 to z1, its profile a polygon of `points` corners.
inline MeshBuffers cylinder(std::size_t points, float cx, float cy, float radius, float z0, float z1) {
  Profile p;
  for (std::size_t i = 0; i < points; ++i) {
    const double a = 6.283185307179586 * static_cast<double>(i) / static_cast<double>(points);
    p.outer.push_back({static_cast<float>(cx + radius * std::cos(a)), static_cast<float>(cy + radius * std::sin(a))});
  }
  Mat4f at = kIdentityF;
  at[14] = z0;
  OffsetMesh c = extrude_profile(p, Vec3f{0, 0, 1}, at, z1 - z0);
  for (std::size_t i = 0; i < c.vertices.size(); ++i) c.vertices[i] += static_cast<float>(c.origin[i % 3]);
  return {std::move(c.vertices), std::move(c.indices)};
}

inline std::vector<Vec3d> widened(const MeshBuffers& b) {
  std::vector<Vec3d> out;
  for (std::size_t i = 0; i + 2 < b.vertices.size(); i += 3) out.push_back({b.vertices[i], b.vertices[i + 1], b.vertices[i + 2]});
  return out;
}

inline double volume(const MeshBuffers& b) { return volume(b.vertices, b.indices); }

// The mesh turned about an axis through the origin by `angle` and moved by `to`, rounded to floats.
inline MeshBuffers placed(MeshBuffers m, Vec3d axis, double angle, Vec3d to) {
  axis = normalised(axis);
  const double c = std::cos(angle), s = std::sin(angle);
  for (std::size_t i = 0; i + 2 < m.vertices.size(); i += 3) {
    const Vec3d p{m.vertices[i], m.vertices[i + 1], m.vertices[i + 2]};
    const Vec3d r = p * c + cross(axis, p) * s + axis * (dot(axis, p) * (1 - c)) + to;
    m.vertices[i] = static_cast<float>(r.x);
    m.vertices[i + 1] = static_cast<float>(r.y);
    m.vertices[i + 2] = static_cast<float>(r.z);
  }
  return m;
}

}  // namespace brenlow::mesh::testing
