// Corners of flat stretches and straight edges moved onto their neighbours before the mesh library
// simplifies a cutter: what goes, what stays, and how far the surface may move.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "clip_fixture.h"
#include "geometry/clip/cutter_simplify.h"
#include "geometry/clip/edge_set.h"

namespace brenlow::mesh {
namespace {

using testing::placed;

// A ring of `per_side` points a side along the polygon `corners` (counter-clockwise), its first
// corner first.
std::vector<Vec2f> ring_along(const std::vector<Vec2f>& corners, int per_side) {
  std::vector<Vec2f> ring;
  for (std::size_t k = 0; k < corners.size(); ++k) {
    const Vec2f a = corners[k], b = corners[(k + 1) % corners.size()];
    for (int i = 0; i < per_side; ++i) {
      const float s = static_cast<float>(i) / static_cast<float>(per_side);
      ring.push_back({a.x + (b.x - a.x) * s, a.y + (b.y - a.y) * s});
    }
  }
  return ring;
}

MeshBuffers extruded(const Profile& p, float depth) {
  OffsetMesh m = extrude_profile(p, Vec3f{0, 0, 1}, kIdentityF, depth);
  return {std::move(m.vertices), std::move(m.indices)};
}

MeshView view(const MeshBuffers& m) { return MeshView{m.vertices, m.indices, {0, 0, 0}}; }

double distance_to_triangle(Vec3d p, Vec3d a, Vec3d b, Vec3d c) {
  const Vec3d n = cross(b - a, c - a);
  const double n2 = dot(n, n);
  if (n2 > 0) {
    // Inside the triangle's prism: the distance to its plane.
    const Vec3d q = p - n * (dot(n, p - a) / n2);
    if (dot(cross(b - a, q - a), n) >= 0 && dot(cross(c - b, q - b), n) >= 0 && dot(cross(a - c, q - c), n) >= 0) {
      return std::fabs(dot(n, p - a)) / std::sqrt(n2);
    }
  }
  auto to_segment = [&](Vec3d s, Vec3d e) {
    const Vec3d d = e - s;
    const double t = dot(d, d) > 0 ? std::clamp(dot(p - s, d) / dot(d, d), 0.0, 1.0) : 0.0;
    const Vec3d x = s + d * t - p;
    return std::sqrt(dot(x, x));
  };
  return std::min({to_segment(a, b), to_segment(b, c), to_segment(c, a)});
}

// The farthest any corner of `before` lies from the surface of `after`.
double farthest_from(const MeshBuffers& before, const MeshBuffers& after) {
  auto at = [](const MeshBuffers& m, std::uint32_t i) {
    return Vec3d{m.vertices[3 * i], m.vertices[3 * i + 1], m.vertices[3 * i + 2]};
  };
  double worst = 0;
  for (std::uint32_t v = 0; v < before.vertices.size() / 3; ++v) {
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t t = 0; t + 2 < after.indices.size(); t += 3) {
      best = std::min(best, distance_to_triangle(at(before, v), at(after, after.indices[t]), at(after, after.indices[t + 1]),
                                                 at(after, after.indices[t + 2])));
    }
    worst = std::max(worst, best);
  }
  return worst;
}

TEST(CutterSimplify, StraightRunsAndFlatStretchesComeDownToTheirCorners) {
  const std::vector<Vec2f> square{{0, 0}, {2, 0}, {2, 2}, {0, 2}};
  const std::vector<Vec2f> ell{{0, 0}, {3, 0}, {3, 1}, {1, 1}, {1, 3}, {0, 3}};
  std::vector<Vec2f> hole = ring_along({{0.5f, 0.5f}, {1.5f, 0.5f}, {1.5f, 1.5f}, {0.5f, 1.5f}}, 40);
  std::reverse(hole.begin(), hole.end());
  struct Case {
    std::string name;
    Profile profile;
    std::size_t corners;  // of the solid as it is
    double volume;
  };
  const std::vector<Case> cases = {
      {"square, 300 points a side", Profile{ring_along(square, 300), {}}, 8, 4.0},
      {"L, 50 points a side (a cap not convex)", Profile{ring_along(ell, 50), {}}, 12, 5.0},
      {"square with a square hole, 40 points a side each", Profile{ring_along(square, 40), {hole}}, 16, 3.0},
  };
  for (const Case& c : cases) {
    const MeshBuffers given = extruded(c.profile, 1.0f);
    // As given, turned and moved 30 m off, and 2 km off: every coordinate rounded to floats.
    for (const double off : {0.0, 30.0, 2000.0}) {
      const MeshBuffers m = off > 0 ? placed(given, {1, 2, 3}, 0.7, Vec3d{1, -0.75, 0.15} * off) : given;
      const double tol = simplify_tolerance(view(m));
      const auto out = with_flat_corners_collapsed(view(m), tol);
      ASSERT_TRUE(out) << c.name;
      EXPECT_TRUE(is_closed_oriented(out->indices)) << c.name;
      // Turned, rounding bends the runs by up to the tolerance: at 30 m, nearly all of them still
      // go; 2 km off, where floats are a tenth of a millimetre apart, many.
      if (off == 0) {
        EXPECT_EQ(out->vertices.size() / 3, c.corners) << c.name;
      } else if (off == 30) {
        EXPECT_LE(out->vertices.size() / 3, 3 * c.corners) << c.name;
      }
      EXPECT_LT(out->vertices.size() * 4, m.vertices.size()) << c.name << " " << off;
      // The surface moves by no more than twice the tolerance, and the volume with it.
      EXPECT_LE(farthest_from(m, *out), 2 * tol) << c.name << " " << off;
      EXPECT_NEAR(testing::volume(*out), testing::volume(m), 2 * tol * (2 * c.volume + 16)) << c.name << " " << off;
      // No corner moved: each one left is one given.
      for (std::size_t i = 0; i < out->vertices.size(); i += 3) {
        bool given_corner = false;
        for (std::size_t j = 0; j < m.vertices.size() && !given_corner; j += 3) {
          given_corner = std::equal(&out->vertices[i], &out->vertices[i] + 3, &m.vertices[j]);
        }
        ASSERT_TRUE(given_corner) << c.name;
      }
    }
  }
}

TEST(CutterSimplify, TheSetOfEdgesKeepsItsKeysThroughAnyChurn) {
  // Sized for 100 keys, then far more inserted and removed than it has slots, as a std::set does.
  std::mt19937 rng(7);
  EdgeSet edges(100);
  std::set<std::uint64_t> want;
  for (int step = 0; step < 200000; ++step) {
    const std::uint64_t key = edge_key(rng() % 300, rng() % 300);
    if (rng() % 3 == 0) {
      edges.erase(key);
      want.erase(key);
    } else {
      edges.insert(key);
      want.insert(key);
    }
    if (step % 997 == 0) {
      for (std::uint32_t a = 0; a < 300; a += 7) {
        for (std::uint32_t b = 0; b < 300; b += 3) ASSERT_EQ(edges.contains(edge_key(a, b)), want.count(edge_key(a, b)) == 1);
      }
    }
  }
}

TEST(CutterSimplify, LongRunsComeDownWhole) {
  // 32,000 corners, merged one by one into 8.
  const MeshBuffers m = extruded(Profile{ring_along({{0, 0}, {2, 0}, {2, 2}, {0, 2}}, 4000), {}}, 1.0f);
  const auto out = with_flat_corners_collapsed(view(m), simplify_tolerance(view(m)));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->vertices.size() / 3, 8u);
  EXPECT_TRUE(is_closed_oriented(out->indices));
  EXPECT_NEAR(testing::volume(*out), 4.0, 1e-6);
}

TEST(CutterSimplify, WhatBendsMoreThanTheToleranceStays) {
  // A faceted cylinder: each facet bends from the next by far more than the tolerance.
  const MeshBuffers round = testing::cylinder(64, 0, 0, 1, 0, 1);
  EXPECT_FALSE(with_flat_corners_collapsed(view(round), simplify_tolerance(view(round))));
  // A run with one point pushed out of line by a millimetre: that point stays (its wall is no
  // longer flat), and the surface keeps it.
  std::vector<Vec2f> ring = ring_along({{0, 0}, {2, 0}, {2, 2}, {0, 2}}, 100);
  ring[50].y = -0.001f;
  const MeshBuffers bent = extruded(Profile{ring, {}}, 1.0f);
  const double tol = simplify_tolerance(view(bent));
  const auto out = with_flat_corners_collapsed(view(bent), tol);
  ASSERT_TRUE(out);
  EXPECT_TRUE(is_closed_oriented(out->indices));
  EXPECT_LE(farthest_from(bent, *out), 2 * tol);
  EXPECT_LT(out->vertices.size() / 3, 40u);
}


TEST(CutterSimplify, SeededShapesStayClosedAndWithinTheToleranceAndSoupsDoNotBreakIt) {
  std::mt19937 rng(20261218);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int round = 0; round < 60; ++round) {
    // A star-shaped polygon of 3-12 corners, each side split into 1-200 collinear points (some
    // sides not at all), extruded, turned and moved up to 1 km off.
    const int corners = 3 + static_cast<int>(unit(rng) * 10);
    std::vector<Vec2f> ring;
    std::vector<Vec2f> corner;
    for (int k = 0; k < corners; ++k) {
      const double a = 6.283185307179586 * (k + 0.3 * unit(rng)) / corners, r = 0.2 + unit(rng);
      corner.push_back({static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a))});
    }
    for (int k = 0; k < corners; ++k) {
      const Vec2f a = corner[k], b = corner[(k + 1) % corners];
      const int split = unit(rng) < 0.3 ? 1 : 1 + static_cast<int>(unit(rng) * 200);
      for (int i = 0; i < split; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(split);
        ring.push_back({a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t});
      }
    }
    const double off = round % 3 == 0 ? 0.0 : round % 3 == 1 ? 20.0 : 1000.0;
    const MeshBuffers m = placed(extruded(Profile{ring, {}}, static_cast<float>(0.01 + unit(rng))),
                                 {unit(rng) - 0.5, unit(rng) - 0.5, unit(rng)}, 6.0 * unit(rng),
                                 Vec3d{unit(rng), unit(rng), unit(rng)} * off);
    const double tol = simplify_tolerance(view(m));
    const auto out = with_flat_corners_collapsed(view(m), tol);
    if (!out) continue;
    EXPECT_TRUE(is_closed_oriented(out->indices)) << round;
    EXPECT_LE(farthest_from(m, *out), 2 * tol) << round;
  }
  // Triangle soups over a few corners (repeated corners, open and doubled edges, triangles named
  // twice): whatever comes out names only corners it has.
  for (int round = 0; round < 300; ++round) {
    MeshBuffers soup;
    const int nv = 4 + static_cast<int>(unit(rng) * 12), nt = 1 + static_cast<int>(unit(rng) * 40);
    for (int i = 0; i < 3 * nv; ++i) soup.vertices.push_back(static_cast<float>(std::floor(unit(rng) * 3)));
    for (int i = 0; i < 3 * nt; ++i) soup.indices.push_back(static_cast<std::uint32_t>(unit(rng) * nv));
    const auto out = with_flat_corners_collapsed(view(soup), 1e-6);
    if (!out) continue;
    for (std::uint32_t i : out->indices) ASSERT_LT(i, out->vertices.size() / 3) << round;
  }
}

}  // namespace
}  // namespace brenlow::mesh
