/*
 * Meshes simple solids from their records as closed triangle meshes in floats. A mesher first has
 * read_primitive fetch the placement and dimensions, then lists its vertices in the solid's own
 * frame, has push_placed_vertices transform and append them, and last adds triangles by index.
 * Faces share vertices, so a solid is closed because neighbouring faces name the same indices, not
 * because coordinates happen to agree. The order of the local vertex list is therefore a contract
 * with the index arithmetic below it.
 */
#include "geometry/csg_primitives.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "geometry/circle.h"
#include "geometry/curves.h"
#include "geometry/placement.h"
#include "geometry/step_read.h"

namespace brenlow::mesh {
namespace {

constexpr float kPiF = 3.1415927f;

// A primitive's record read: its Position and `count` dimensions after it.
struct Primitive {
  Mat4f position = kIdentityF;
  float dims[3] = {0, 0, 0};
};

// A Position that is not a reference leaves the identity, so the solid is still meshed, unmoved; a
// dimension that is not a number refuses the whole record. Dimension i is attribute i + 1, and
// `count` may be at most 3, the size of `dims`.
std::optional<Primitive> read_primitive(const EntityTable& t, StepId id, std::string_view keyword,
                                        std::size_t count) {
  auto r = fetch_as(t, id, keyword);
  if (!r) return std::nullopt;
  ArgList a = split_args(r->args);
  Primitive p;
  if (auto pos = arg_ref(a, 0)) p.position = axis2_placement_f32(t, *pos);
  for (std::size_t i = 0; i < count; ++i) {
    auto v = arg_real(a, i + 1);
    if (!v) return std::nullopt;
    p.dims[i] = to_f32(*v);
    // Zero and negative lengths are meshed as they come; one beyond the float range would fill
    // the mesh with infinite and NaN coordinates.
    if (!std::isfinite(p.dims[i])) return std::nullopt;
  }
  return p;
}

// Angle j of a circle of s segments: (2 j) * pi / s, in that order.
float ring_angle(std::uint32_t j, std::uint32_t s) {
  return (2.0f * static_cast<float>(j)) * kPiF / static_cast<float>(s);
}

std::uint32_t segments_for(const EntityTable& t, float radius) {
  return circle_segment_count(radius, unit_scale_or_one(t));
}

void push_tri(OffsetMesh& m, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  m.indices.insert(m.indices.end(), {a, b, c});
}

}  // namespace

std::uint32_t push_placed_vertices(OffsetMesh& m, const std::vector<Vec3f>& local, const Mat4f& placement) {
  // Taken before anything is appended, since it is the count of vertices already there: with 24
  // floats in the mesh the first new vertex is 8.
  const auto first = static_cast<std::uint32_t>(m.vertices.size() / 3);
  m.vertices.reserve(m.vertices.size() + 3 * local.size());
  for (const Vec3f& v : local) {
    const Vec3f p = transform_point(placement, v);
    m.vertices.insert(m.vertices.end(), {p.x, p.y, p.z});
  }
  return first;
}

void push_quad(OffsetMesh& m, std::uint32_t base, std::uint32_t a, std::uint32_t b, std::uint32_t c,
               std::uint32_t d) {
  m.indices.insert(m.indices.end(), {base + a, base + b, base + c, base + a, base + c, base + d});
}

std::optional<OffsetMesh> mesh_block(const EntityTable& t, StepId id) {
  auto p = read_primitive(t, id, "IFCBLOCK", 3);
  if (!p) return std::nullopt;
  const float x = p->dims[0], y = p->dims[1], z = p->dims[2];
  OffsetMesh m;
  const std::uint32_t b = push_placed_vertices(
      m, {{0, 0, 0}, {x, 0, 0}, {x, y, 0}, {0, y, 0}, {0, 0, z}, {x, 0, z}, {x, y, z}, {0, y, z}}, p->position);
  // Vertices 0 to 3 go round the base and 4 to 7 stand above them in the same order. The base is
  // listed backwards (0, 3, 2, 1) so that it faces down while the top faces up.
  push_quad(m, b, 0, 3, 2, 1);
  push_quad(m, b, 4, 5, 6, 7);
  push_quad(m, b, 0, 1, 5, 4);
  push_quad(m, b, 1, 2, 6, 5);
  push_quad(m, b, 2, 3, 7, 6);
  push_quad(m, b, 3, 0, 4, 7);
  return m;
}

std::optional<OffsetMesh> mesh_rectangular_pyramid(const EntityTable& t, StepId id) {
  auto p = read_primitive(t, id, "IFCRECTANGULARPYRAMID", 3);
  if (!p) return std::nullopt;
  const float x = p->dims[0], y = p->dims[1], h = p->dims[2];
  OffsetMesh m;
  const std::uint32_t b = push_placed_vertices(
      m, {{0, 0, 0}, {x, 0, 0}, {x, y, 0}, {0, y, 0}, {x * 0.5f, y * 0.5f, h}}, p->position);
  const std::uint32_t faces[6][3] = {{0, 3, 2}, {0, 2, 1}, {0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}};
  for (const auto& f : faces) push_tri(m, b + f[0], b + f[1], b + f[2]);
  return m;
}

std::optional<OffsetMesh> mesh_right_circular_cylinder(const EntityTable& t, StepId id) {
  auto p = read_primitive(t, id, "IFCRIGHTCIRCULARCYLINDER", 2);
  if (!p) return std::nullopt;
  const float h = p->dims[0], r = p->dims[1];
  const std::uint32_t s = segments_for(t, r);
  const float rr = r * area_factor_full(s);
  // Places in the list: the lower ring at 0 to s - 1, the upper ring at s to 2s - 1, then the
  // lower centre at 2s and the upper centre at 2s + 1. With s = 12 the centres are 24 and 25.
  std::vector<Vec3f> local(2 * s + 2);
  for (std::uint32_t k = 0; k < s; ++k) {
    const float th = ring_angle(k, s);
    local[k] = {rr * std::cos(th), rr * std::sin(th), 0.0f};
    local[s + k] = {local[k].x, local[k].y, h};
  }
  local[2 * s] = {0, 0, 0};
  local[2 * s + 1] = {0, 0, h};
  OffsetMesh m;
  const std::uint32_t b = push_placed_vertices(m, local, p->position);
  m.indices.reserve(12 * s);
  for (std::uint32_t k = 0; k < s; ++k) {
    // The last segment goes back to vertex 0 instead of to a second copy of it, which closes the
    // seam.
    const std::uint32_t n = k + 1 == s ? 0 : k + 1;
    push_quad(m, b, k, n, s + n, s + k);
    // The two caps run round their centres in opposite senses, so that one faces down and the
    // other up.
    push_tri(m, b + 2 * s, b + n, b + k);
    push_tri(m, b + 2 * s + 1, b + s + k, b + s + n);
  }
  return m;
}

std::optional<OffsetMesh> mesh_right_circular_cone(const EntityTable& t, StepId id) {
  auto p = read_primitive(t, id, "IFCRIGHTCIRCULARCONE", 2);
  if (!p) return std::nullopt;
  const float h = p->dims[0], r = p->dims[1];
  const std::uint32_t s = segments_for(t, r);
  const float rr = r * area_factor_full(s);
  // The base ring comes first, then the centre of the base at s and the apex at s + 1.
  std::vector<Vec3f> local(s + 2);
  for (std::uint32_t k = 0; k < s; ++k) {
    const float th = ring_angle(k, s);
    local[k] = {rr * std::cos(th), rr * std::sin(th), 0.0f};
  }
  local[s] = {0, 0, 0};
  local[s + 1] = {0, 0, h};
  OffsetMesh m;
  const std::uint32_t b = push_placed_vertices(m, local, p->position);
  m.indices.reserve(6 * s);
  for (std::uint32_t k = 0; k < s; ++k) {
    const std::uint32_t n = k + 1 == s ? 0 : k + 1;
    push_tri(m, b + s + 1, b + k, b + n);
    push_tri(m, b + s, b + n, b + k);
  }
  return m;
}

std::optional<OffsetMesh> mesh_sphere(const EntityTable& t, StepId id) {
  auto p = read_primitive(t, id, "IFCSPHERE", 1);
  if (!p) return std::nullopt;
  const float r = p->dims[0];
  const std::uint32_t s = segments_for(t, std::fabs(r));
  // Bands from pole to pole, at most 12: s = 16 gives 8 bands and 7 rings, s = 36 gives 12 and 11.
  // This needs s to be at least 4, so that there is at least one ring for the poles to join.
  const std::uint32_t bands = std::min<std::uint32_t>(s / 2, 12);
  const std::uint32_t rings = bands - 1;
  std::vector<Vec3f> local;
  local.reserve(s * rings + 2);
  for (std::uint32_t e = 1; e <= rings; ++e) {
    const float phi = static_cast<float>(e) * kPiF / static_cast<float>(bands);
    const float z = r * std::cos(phi), rho = r * std::sin(phi);
    for (std::uint32_t j = 0; j < s; ++j) {
      const float th = ring_angle(j, s);
      local.push_back({rho * std::cos(th), rho * std::sin(th), z});
    }
  }
  local.push_back({0, 0, r});
  local.push_back({0, 0, -r});
  OffsetMesh m;
  const std::uint32_t b = push_placed_vertices(m, local, p->position);
  const std::uint32_t north = b + rings * s, south = north + 1;
  // Rings count from 1 at the north end, because the poles are not rings: with s = 16, at(2, 3) is
  // b + 19.
  auto at = [&](std::uint32_t e, std::uint32_t j) { return b + (e - 1) * s + j; };
  // The two polar caps take 3s indices each and the rings - 1 bands between them 6s each, 6 * s *
  // rings together.
  m.indices.reserve(6 * s * rings);
  for (std::uint32_t j = 0; j < s; ++j) push_tri(m, north, at(1, j), at(1, j + 1 == s ? 0 : j + 1));
  for (std::uint32_t e = 1; e < rings; ++e) {
    for (std::uint32_t j = 0; j < s; ++j) {
      const std::uint32_t jn = j + 1 == s ? 0 : j + 1;
      const std::uint32_t a = at(e, j), bb = at(e, jn), c = at(e + 1, jn), d = at(e + 1, j);
      push_tri(m, a, c, bb);
      push_tri(m, a, d, c);
    }
  }
  for (std::uint32_t j = 0; j < s; ++j) {
    const std::uint32_t jn = j + 1 == s ? 0 : j + 1;
    push_tri(m, south, at(rings, jn), at(rings, j));
  }
  return m;
}

}  // namespace brenlow::mesh
