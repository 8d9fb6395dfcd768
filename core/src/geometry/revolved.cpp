#include "geometry/revolved.h"

#include <algorithm>
#include <cmath>

#include "geometry/circle.h"
#include "geometry/curves.h"
#include "geometry/item_mesh.h"
#include "geometry/placement.h"
#include "geometry/step_read.h"
#include "geometry/triangulate.h"

namespace brenlow::mesh {
namespace {

// A sweep within this many radians of a whole turn is a whole turn.
constexpr float kFullTurnTolerance = 0.001f;

// The side of the axis the profile lies on: the sign of the z component of axis x (c - origin)
// for the centre c of the outer ring's points, in the profile plane. Positive when a positive
// rotation carries the profile towards +z.
float profile_side(const Profile& p, Vec3f origin, Vec3f axis) {
  if (p.outer.empty()) return 0.0f;
  double cx = 0.0, cy = 0.0;
  for (const Vec2f& q : p.outer) {
    cx += q.x;
    cy += q.y;
  }
  cx /= static_cast<double>(p.outer.size());
  cy /= static_cast<double>(p.outer.size());
  return static_cast<float>(axis.x * (cy - origin.y) - axis.y * (cx - origin.x));
}

}  // namespace

bool profile_crosses_axis(const Profile& p, Vec3f origin, Vec3f axis) {
  // The side of a point is the z component of axis x (q - origin), its signed distance from the
  // line. A point meant to lie on the line misses it by the rounding of its coordinates, so the
  // tolerance follows the size of the numbers involved.
  double lo = 0.0, hi = 0.0, magnitude = std::fabs(origin.x) + std::fabs(origin.y);
  auto visit = [&](const std::vector<Vec2f>& ring) {
    for (const Vec2f& q : ring) {
      const double side = double(axis.x) * (double(q.y) - origin.y) - double(axis.y) * (double(q.x) - origin.x);
      lo = std::min(lo, side);
      hi = std::max(hi, side);
      magnitude = std::max(magnitude, std::fabs(double(q.x)) + std::fabs(double(q.y)));
    }
  };
  visit(p.outer);
  for (const auto& hole : p.holes) visit(hole);
  const double tolerance = 1e-5 * magnitude;
  return hi > tolerance && lo < -tolerance;
}

std::optional<Axis1> read_axis1_placement(const EntityTable& t, StepId id) {
  auto r = fetch_as(t, id, "IFCAXIS1PLACEMENT");
  if (!r) return std::nullopt;
  ArgList a = split_args(r->args);
  auto loc = arg_ref(a, 0);
  if (!loc) return std::nullopt;
  Axis1 out;
  if (auto pt = read_cartesian_point_f32(t, *loc)) out.location = *pt;
  if (auto d = direction_attribute_f32(t, a, 1)) out.direction = *d;
  return out;
}

Mat4f revolve_rotation(Vec3f o, Vec3f k, float angle) {
  const float c = std::cos(angle), s = std::sin(angle), t = 1.0f - c;
  // Rows of Rodrigues' rotation c I + s K + (1 - c) k k^T.
  const float r00 = c + k.x * k.x * t, r01 = k.x * k.y * t - k.z * s, r02 = k.x * k.z * t + k.y * s;
  const float r10 = k.y * k.x * t + k.z * s, r11 = c + k.y * k.y * t, r12 = k.y * k.z * t - k.x * s;
  const float r20 = k.z * k.x * t - k.y * s, r21 = k.z * k.y * t + k.x * s, r22 = c + k.z * k.z * t;
  const Mat4f rot = {r00, r10, r20, 0, r01, r11, r21, 0, r02, r12, r22, 0, 0, 0, 0, 1};
  const Mat4f to = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, o.x, o.y, o.z, 1};
  const Mat4f from = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -o.x, -o.y, -o.z, 1};
  return mat4_mul_f32(to, mat4_mul_f32(rot, from));
}

void push_revolved_ring(OffsetMesh& m, const Profile& profile, const Mat4f& rotation, const Mat4f& position) {
  const Mat4f placed = mat4_mul_f32(position, rotation);
  auto emit = [&](const Vec2f& q) {
    const Vec3f v = transform_point(placed, Vec3f{q.x, q.y, 0.0f});
    m.vertices.insert(m.vertices.end(), {v.x, v.y, v.z});
  };
  for (const Vec2f& q : profile.outer) emit(q);
  for (const auto& hole : profile.holes) {
    for (const Vec2f& q : hole) emit(q);
  }
}

void stitch_rings(OffsetMesh& m, const std::vector<std::uint32_t>& ring_starts, std::uint32_t s,
                  std::uint32_t len, bool reversed) {
  if (len < 2 || ring_starts.size() < 2) return;
  for (std::size_t i = 0; i + 1 < ring_starts.size(); ++i) {
    const std::uint32_t bi = ring_starts[i] + s, bn = ring_starts[i + 1] + s;
    for (std::uint32_t j = 0; j < len; ++j) {
      const std::uint32_t jn = j + 1 == len ? 0 : j + 1;
      const std::uint32_t p = bi + j, pn = bi + jn, q = bn + j, qn = bn + jn;
      if (!reversed) {
        m.indices.insert(m.indices.end(), {p, pn, qn, p, qn, q});
      } else {
        m.indices.insert(m.indices.end(), {p, qn, pn, p, q, qn});
      }
    }
  }
}

std::optional<OffsetMesh> mesh_revolved_area_solid(const EntityTable& t, StepId id, Unhandled* why) {
  auto r = fetch_as(t, id, "IFCREVOLVEDAREASOLID");
  if (!r) return std::nullopt;
  ArgList a = split_args(r->args);
  auto area = arg_ref(a, 0);
  if (!area) return std::nullopt;
  auto profile = swept_profile(t, *area, why);
  if (!profile) return std::nullopt;
  Mat4f position = kIdentityF;
  if (auto pos = arg_ref(a, 1)) position = axis2_placement_f32(t, *pos);
  auto axis_ref = arg_ref(a, 2);
  if (!axis_ref) return std::nullopt;
  auto axis = read_axis1_placement(t, *axis_ref);
  if (!axis) return std::nullopt;
  auto angle = arg_real(a, 3);
  if (!angle) return std::nullopt;
  const float angle32 = to_f32(*angle);
  if (!std::isfinite(angle32)) return std::nullopt;

  // An angle in a plane-angle unit that does not resolve is not turned by in another one.
  if (plane_angle_refused(t)) return std::nullopt;
  float g = plane_angle_factor(t).value_or(1.0f) * angle32;
  if (!std::isfinite(g) || std::fabs(g) < 1e-6f) return std::nullopt;
  g = std::fmax(-kTwoPiF, std::fmin(kTwoPiF, g));
  const bool full_turn = !(std::fabs(std::fabs(g) - kTwoPiF) > kFullTurnTolerance);
  float steps = std::round(std::fabs(g) * static_cast<float>(kRevolveSegmentsPerTurn) / kTwoPiF);
  steps = std::fmax(static_cast<float>(kRevolveMinSegments),
                    std::fmin(static_cast<float>(kRevolveSegmentsPerTurn), steps));
  const auto n_steps = static_cast<std::uint32_t>(steps);

  const Vec3f k = normalised(axis->direction);
  if (dot(k, k) < 0.5f) return std::nullopt;
  if (profile_crosses_axis(*profile, axis->location, k)) {
    if (why) *why = Unhandled{"IFCREVOLVEDAREASOLID", kInvalidPrefix};
    return std::nullopt;
  }

  // A full turn reuses its first ring in place of the last, so its seam is welded.
  const std::size_t n = point_count(*profile);
  const std::uint32_t rings = full_turn ? n_steps : n_steps + 1;
  if (n == 0 || n * rings > kMaxProductVertices) return std::nullopt;

  const float delta = g / steps;
  OffsetMesh m;
  m.vertices.reserve(3 * n * rings);
  std::vector<std::uint32_t> starts;
  starts.reserve(rings + 1);
  for (std::uint32_t i = 0; i < rings; ++i) {
    starts.push_back(static_cast<std::uint32_t>(m.vertices.size() / 3));
    push_revolved_ring(m, *profile, revolve_rotation(axis->location, k, static_cast<float>(i) * delta), position);
  }
  if (full_turn) starts.push_back(starts.front());

  // Rings and caps wind outwards when a positive rotation carries the profile towards +z of its
  // plane; on the other side of the axis every face is turned over so that the solid still
  // faces out.
  const bool flip = profile_side(*profile, axis->location, k) < 0.0f;
  const bool reversed = (delta < 0.0f) != flip;
  std::uint32_t offset = 0;
  stitch_rings(m, starts, 0, static_cast<std::uint32_t>(profile->outer.size()), reversed);
  offset += static_cast<std::uint32_t>(profile->outer.size());
  for (const auto& hole : profile->holes) {
    stitch_rings(m, starts, offset, static_cast<std::uint32_t>(hole.size()), reversed);
    offset += static_cast<std::uint32_t>(hole.size());
  }

  if (!full_turn) {
    const std::vector<std::uint32_t> tris = triangulate_profile(*profile);
    const std::uint32_t b0 = starts.front(), bn = starts.back();
    const bool forward = !reversed;
    for (std::size_t i = 0; i + 2 < tris.size(); i += 3) {
      const std::uint32_t x = tris[i], y = tris[i + 1], z = tris[i + 2];
      if (forward) {
        m.indices.insert(m.indices.end(), {b0 + z, b0 + y, b0 + x});
      } else {
        m.indices.insert(m.indices.end(), {b0 + x, b0 + y, b0 + z});
      }
    }
    for (std::size_t i = 0; i + 2 < tris.size(); i += 3) {
      const std::uint32_t x = tris[i], y = tris[i + 1], z = tris[i + 2];
      if (forward) {
        m.indices.insert(m.indices.end(), {bn + x, bn + y, bn + z});
      } else {
        m.indices.insert(m.indices.end(), {bn + z, bn + y, bn + x});
      }
    }
  }
  if (m.indices.empty()) return std::nullopt;
  return m;
}

}  // namespace brenlow::mesh
