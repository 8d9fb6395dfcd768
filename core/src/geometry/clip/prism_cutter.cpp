#include "geometry/clip/prism_cutter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry/extrusion.h"

namespace brenlow::mesh {
namespace {

float signed_area(const std::vector<Vec2f>& r) {
  float a = 0.0f;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const Vec2f p = r[i], q = r[(i + 1) % r.size()];
    a += p.x * q.y - q.x * p.y;
  }
  return 0.5f * a;
}

// Drops the corners that lie on the straight run between their neighbours, within `tol` of it
// (the points exporters write along an edge, carried through 32-bit transforms off the line by a
// rounding error). Such a corner splits one side face of the prism into two that are not quite
// coplanar, and the mesh boolean then leaves slivers where that face meets the host. A ring keeps
// at least 3 points; a corner that turns back (a spike) is kept.
void drop_straight_corners(std::vector<Vec2f>& ring, float tol) {
  for (std::size_t i = 0; ring.size() > 3 && i < ring.size();) {
    const std::size_t n = ring.size();
    const Vec2f a = ring[(i + n - 1) % n], p = ring[i], b = ring[(i + 1) % n];
    const double dx = double(b.x) - a.x, dy = double(b.y) - a.y;
    const double len2 = dx * dx + dy * dy;
    const double t = len2 > 0 ? ((double(p.x) - a.x) * dx + (double(p.y) - a.y) * dy) / len2 : -1.0;
    const double off = len2 > 0 ? std::fabs((double(p.x) - a.x) * dy - (double(p.y) - a.y) * dx) / std::sqrt(len2) : 0.0;
    if (!(t > 0.0 && t < 1.0 && off <= tol)) {
      ++i;
      continue;
    }
    ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(i));
    i = i == 0 ? 0 : i - 1;  // only the neighbours of the removed corner can have changed
  }
}

}  // namespace

std::optional<PlaneBoundary> project_boundary_to_plane(const Profile& profile, const Mat4f& T, Vec3f p0, Vec3f n) {
  if (profile.outer.size() < 3) return std::nullopt;
  const Vec3f nh = normalised(n);
  if (dot(nh, nh) < 0.5f) return std::nullopt;
  const Vec3f a = std::fabs(nh.x) < 0.9f ? Vec3f{1, 0, 0} : Vec3f{0, 1, 0};
  const Vec3f u = normalised(cross(nh, a));
  if (dot(u, u) < 0.5f) return std::nullopt;
  const Vec3f v = normalised(cross(nh, u));
  // The boundary is extruded along the z axis of its own frame; a frame without one extrudes it
  // along the normal.
  Vec3f d = normalised(column(T, 2));
  if (dot(d, d) < 0.5f) d = nh;
  float dn = dot(d, nh);
  if (dn < 0.0f) {
    d = d * -1.0f;
    dn = -dn;
  }
  if (!(dn > 1e-4f)) return std::nullopt;
  auto project = [&](const std::vector<Vec2f>& ring) {
    std::vector<Vec2f> out;
    out.reserve(ring.size());
    for (Vec2f p : ring) {
      const Vec3f P = transform_point(T, Vec3f{p.x, p.y, 0.0f});
      const Vec3f q = P + d * (dot(p0 - P, nh) / dn) - p0;
      out.push_back({dot(q, u), dot(q, v)});
    }
    return out;
  };
  PlaneBoundary b{u, v, nh, d, project(profile.outer), {}};
  if (signed_area(b.outer) < 0.0f) std::reverse(b.outer.begin(), b.outer.end());
  for (const auto& hole : profile.holes) {
    std::vector<Vec2f> h = project(hole);
    if (h.size() > 2 && signed_area(h) > 0.0f) std::reverse(h.begin(), h.end());
    b.holes.push_back(std::move(h));
  }
  return b;
}

std::optional<MeshBuffers> bounded_prism_cutter(const std::vector<float>& H, const Profile& profile, const Mat4f& T,
                                                Vec3f p0, Vec3f n, float tol) {
  if (H.size() <= 8) return std::nullopt;
  auto B = project_boundary_to_plane(profile, T, p0, n);
  if (!B) return std::nullopt;
  float c = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i + 2 < H.size(); i += 3) {
    const float d = dot(Vec3f{H[i], H[i + 1], H[i + 2]} - p0, B->normal);
    if (d > c) c = d;  // NaN never wins
  }
  const float m = std::isnan(tol) ? 1e-4f : std::max(tol, 1e-4f);
  if (!(c > m)) return std::nullopt;
  drop_straight_corners(B->outer, m);
  for (auto& hole : B->holes) drop_straight_corners(hole, m);
  // Local frame (u, v, n) on the plane m behind p0; the prism runs along the extrusion axis until
  // it is c + m beyond the plane.
  const float dn = dot(B->axis, B->normal);
  const Vec3f base = p0 - B->axis * (m / dn);
  const Mat4f M = {B->axis_u.x, B->axis_u.y, B->axis_u.z, 0, B->axis_v.x, B->axis_v.y, B->axis_v.z, 0,
                   B->normal.x, B->normal.y, B->normal.z, 0, base.x,      base.y,      base.z,      1};
  const Vec3f dir{dot(B->axis, B->axis_u) / dn, dot(B->axis, B->axis_v) / dn, 1.0f};
  Profile prism_profile{std::move(B->outer), std::move(B->holes)};
  OffsetMesh prism = extrude_profile(prism_profile, dir, M, c + 2 * m);
  if (prism.vertices.size() <= 8 || prism.indices.empty()) return std::nullopt;
  return MeshBuffers{std::move(prism.vertices), std::move(prism.indices)};
}

}  // namespace brenlow::mesh
