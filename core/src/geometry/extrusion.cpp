/*
 * Sweeps a flat profile into a prism, and reads an extruded-solid record into the arguments for
 * that sweep. mesh_extruded_area_solid resolves profile, direction, depth and placement, giving up
 * when the profile or depth is missing, and passes them to extrude_profile. There the
 * triangulation, the vertices and the walls must share one point numbering: outer ring first, then
 * the holes in order.
 */
#include "geometry/extrusion.h"

#include <cmath>

#include "geometry/item_mesh.h"
#include "geometry/placement.h"
#include "geometry/step_read.h"

namespace brenlow::mesh {

OffsetMesh extrude_profile(const Profile& profile, Vec3f d, const Mat4f& m, float h) {
  OffsetMesh out;
  const std::size_t total = point_count(profile);
  // A prism has two vertices per profile point: a profile whose prism would exceed a product's
  // vertex budget gives nothing, before any of the work is done (this also keeps the 32-bit
  // indices from wrapping).
  if (total == 0 || total > kMaxProductVertices / 2) return out;
  const std::uint32_t n = static_cast<std::uint32_t>(total);

  std::vector<std::uint32_t> ring_starts;  // outer first, then each hole
  ring_starts.reserve(profile.holes.size() + 2);
  ring_starts.push_back(0);
  std::uint32_t next = static_cast<std::uint32_t>(profile.outer.size());
  for (const auto& hole : profile.holes) {
    ring_starts.push_back(next);
    next += static_cast<std::uint32_t>(hole.size());
  }
  const std::vector<std::uint32_t> tris = triangulate_profile(profile);

  out.vertices.resize(6 * total);
  // The sweep is added in profile coordinates before the placement is applied, so the placement
  // turns the direction along with the profile.
  const float ex = d.x * h, ey = d.y * h, ez = d.z * h;
  std::size_t i = 0;
  auto emit = [&](const Vec2f& p) {
    const Vec3f base = transform_point(m, Vec3f{p.x, p.y, 0.0f});
    const Vec3f end = transform_point(m, Vec3f{p.x + ex, p.y + ey, ez});
    out.vertices[3 * i] = base.x;
    out.vertices[3 * i + 1] = base.y;
    out.vertices[3 * i + 2] = base.z;
    out.vertices[3 * (n + i)] = end.x;
    out.vertices[3 * (n + i) + 1] = end.y;
    out.vertices[3 * (n + i) + 2] = end.z;
    ++i;
  };
  for (const Vec2f& p : profile.outer) emit(p);
  for (const auto& hole : profile.holes) {
    for (const Vec2f& p : hole) emit(p);
  }

  // A sweep towards negative z puts the end ring below the base and would turn the faces inside
  // out, so two corners of each triangle are swapped. Depth 2 with d.z = -1 gives -2 and swaps;
  // depth -2 with d.z = -1 gives 2 and does not.
  const bool reversed = h * d.z < 0.0f;
  out.indices.reserve(2 * tris.size() + 6 * total);
  for (std::size_t k = 0; k + 2 < tris.size(); k += 3) {
    const std::uint32_t a = tris[k], b = tris[k + 1], c = tris[k + 2];
    if (!reversed) {
      out.indices.insert(out.indices.end(), {n + a, n + b, n + c, a, c, b});
    } else {
      out.indices.insert(out.indices.end(), {n + a, n + c, n + b, a, b, c});
    }
  }
  // The closing entry gives the last ring its length by the same subtraction: 4 outer points and a
  // 3-point hole give starts 0, 4, 7.
  ring_starts.push_back(n);
  for (std::size_t r = 0; r + 1 < ring_starts.size(); ++r) {
    const std::uint32_t s = ring_starts[r], len = ring_starts[r + 1] - s;
    for (std::uint32_t k = 0; k < len; ++k) {
      // The modulo closes the ring: with s = 4 and len = 3, k = 2 gives a = 6, b = 4. An empty
      // ring never gets here, so len is not zero.
      const std::uint32_t a = s + k, b = s + (k + 1) % len;
      if (!reversed) {
        out.indices.insert(out.indices.end(), {a, b, n + b, a, n + b, n + a});
      } else {
        out.indices.insert(out.indices.end(), {a, n + b, b, a, n + a, n + b});
      }
    }
  }
  return out;
}

std::optional<OffsetMesh> mesh_extruded_area_solid(const EntityTable& t, StepId id, Unhandled* why) {
  auto r = fetch_as(t, id, "IFCEXTRUDEDAREASOLID");
  if (!r) return std::nullopt;
  ArgList a = split_args(r->args);
  auto area = arg_ref(a, 0);
  if (!area) return std::nullopt;
  auto profile = swept_profile(t, *area, why);
  if (!profile) return std::nullopt;

  Vec3f dir{0, 0, 1};
  if (a.size() > 2) {
    if (auto dref = arg_ref(a, 2)) {
      if (auto rd = read_direction_f32(t, *dref)) dir = *rd;
    }
  }
  dir = normalised(dir);
  // A zero or non-finite direction comes out of normalised as the zero vector and falls back to
  // +z, as a missing one does.
  if (dot(dir, dir) < 1e-12f) dir = {0, 0, 1};

  auto depth = arg_real(a, 3);
  if (!depth) return std::nullopt;
  const Mat4f position = a.size() > 1 ? optional_axis2_placement(t, a[1]).value_or(kIdentityF) : kIdentityF;
  return extrude_profile(*profile, dir, position, to_f32(*depth));
}

}  // namespace brenlow::mesh
