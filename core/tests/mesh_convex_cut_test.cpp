// Convex cutters subtracted without the mesh boolean: the result is checked against the solids
// themselves (which points of space it holds) and against the library's volumes, over random
// hosts, cutters, turns and distances; and the cases it must leave to the library.
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <cmath>
#include <random>

#include "clip_fixture.h"
#include "geometry/clip/convex_cut.h"
#include "geometry/clip/sheets.h"
#include "geometry/clip/subtraction.h"
#include "geometry/extrusion.h"

namespace brenlow::mesh {
namespace {

using testing::box;
using testing::placed;
using testing::volume;

MeshBuffers prism(const std::vector<Vec2f>& outline, float depth) {
  Profile p;
  p.outer = outline;
  OffsetMesh m = extrude_profile(p, Vec3f{0, 0, 1}, kIdentityF, depth);
  for (std::size_t i = 0; i < m.vertices.size(); ++i) m.vertices[i] += static_cast<float>(m.origin[i % 3]);
  return {std::move(m.vertices), std::move(m.indices)};
}

std::vector<Vec2f> circle(std::size_t n, float r) {
  std::vector<Vec2f> out;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = 6.283185307179586 * static_cast<double>(i) / static_cast<double>(n);
    out.push_back({static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a))});
  }
  return out;
}

// An I-section (flange width b, depth h, web tw, flanges tf), centred.
std::vector<Vec2f> i_section(float b, float h, float tw, float tf) {
  const float x = b / 2, y = h / 2, w = tw / 2, f = y - tf;
  return {{-x, -y}, {x, -y}, {x, -f}, {w, -f}, {w, f}, {x, f}, {x, y}, {-x, y}, {-x, f}, {-w, f}, {-w, -f}, {-x, -f}};
}

double winding(const MeshBuffers& m, Vec3d x) {
  double total = 0;
  auto at = [&](std::uint32_t i) { return Vec3d{m.vertices[3 * i], m.vertices[3 * i + 1], m.vertices[3 * i + 2]} - x; };
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    const Vec3d a = at(m.indices[t]), b = at(m.indices[t + 1]), c = at(m.indices[t + 2]);
    const double la = std::sqrt(dot(a, a)), lb = std::sqrt(dot(b, b)), lc = std::sqrt(dot(c, c));
    total += 2.0 * std::atan2(dot(a, cross(b, c)), la * lb * lc + dot(a, b) * lc + dot(b, c) * la + dot(c, a) * lb);
  }
  return total / (4.0 * 3.141592653589793);
}

// The host less the cutters through this path; none when some cutter was not taken.
std::optional<MeshBuffers> fast_cut(const MeshBuffers& host, const std::vector<MeshBuffers>& cutters) {
  std::vector<MeshView> views;
  for (const MeshBuffers& c : cutters) views.push_back({c.vertices, c.indices});
  std::vector<bool> taken;
  std::optional<MeshBuffers> r =
      subtract_convex_cutters({host.vertices, host.indices}, views, taken, flush_distance(host.vertices), flush_distance(host.vertices));
  if (!r || std::count(taken.begin(), taken.end(), true) != static_cast<long>(cutters.size())) return std::nullopt;
  return r;
}

// The result holds exactly the points of the host outside every cutter (sampled), is closed, and
// has the volume the library gives for the host less the cutters' intersections with it.
void expect_exact(const MeshBuffers& host, const std::vector<MeshBuffers>& cutters, const MeshBuffers& got,
                  std::mt19937& rng, const std::string& what) {
  SCOPED_TRACE(what);
  if (!got.indices.empty()) {
    EXPECT_TRUE(is_closed_oriented(got.indices));
  }
  // The host less what it shares with the cutters' union, by inclusion and exclusion.
  double expected = volume(host);
  for (unsigned set = 1; set < (1u << cutters.size()); ++set) {
    MeshBuffers common = host;
    for (std::size_t k = 0; k < cutters.size() && !common.indices.empty(); ++k) {
      if (!(set >> k & 1)) continue;
      MeshCutResult both = combine_meshes({common.vertices, common.indices}, {cutters[k].vertices, cutters[k].indices},
                                          SolidCombination::Intersection);
      ASSERT_TRUE(both.has_value());
      common = std::move(*both);
    }
    expected -= (std::popcount(set) % 2 ? 1.0 : -1.0) * volume(common);
  }
  EXPECT_NEAR(volume(got), expected, 1e-5 * volume(host) + 1e-9);
  testing::Box b = testing::bbox(host.vertices);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int wrong = 0;
  for (int i = 0; i < 60; ++i) {
    const Vec3d x{b.lo.x + (b.hi.x - b.lo.x) * u(rng), b.lo.y + (b.hi.y - b.lo.y) * u(rng),
                  b.lo.z + (b.hi.z - b.lo.z) * u(rng)};
    bool want = winding(host, x) > 0.5;
    for (const MeshBuffers& c : cutters) want = want && winding(c, x) < 0.5;
    const double w = got.indices.empty() ? 0.0 : winding(got, x);
    wrong += std::fabs(w - (want ? 1.0 : 0.0)) > 1e-6;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(ConvexCut, RandomHostsAndCuttersHoldExactlyWhatIsLeft) {
  std::mt19937 rng(20261214);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  int taken = 0, tried = 0;
  for (int round = 0; round < 300; ++round) {
    // Hosts: a box, an I-section member, an L-shaped (not convex) bar; in metres or millimetres,
    // at the origin or far from it, turned at random.
    const double unit = round % 2 ? 1000.0 : 1.0;
    MeshBuffers host;
    switch (round % 3) {
      case 0: host = box({-0.5f, -0.3f, 0.0f}, {0.5f, 0.3f, 2.0f}); break;
      case 1: host = prism(i_section(0.2f, 0.4f, 0.012f, 0.02f), 3.0f); break;
      default: host = prism({{0, 0}, {0.6f, 0}, {0.6f, 0.1f}, {0.1f, 0.1f}, {0.1f, 0.5f}, {0, 0.5f}}, 1.5f); break;
    }
    for (float& x : host.vertices) x *= static_cast<float>(unit);
    // Cutters: boxes and round holes of 6 to 32 sides, anywhere about the host.
    MeshBuffers cutter;
    const double size = (0.05 + 0.3 * (u(rng) + 1)) * unit;
    if (round % 4 < 2) {
      cutter = prism(circle(6 + rng() % 27, static_cast<float>(size / 2)), static_cast<float>(size * 4));
      cutter = placed(cutter, {0, 0, 1}, 0, {0, 0, -size * 2});
    } else {
      cutter = box({static_cast<float>(-size), static_cast<float>(-size / 2), static_cast<float>(-size * 1.5)},
                   {static_cast<float>(size), static_cast<float>(size / 2), static_cast<float>(size * 1.5)});
    }
    testing::Box hb = testing::bbox(host.vertices);
    const Vec3d at{hb.lo.x + (hb.hi.x - hb.lo.x) * (u(rng) + 1) / 2, hb.lo.y + (hb.hi.y - hb.lo.y) * (u(rng) + 1) / 2,
                   hb.lo.z + (hb.hi.z - hb.lo.z) * (u(rng) + 1) / 2};
    cutter = placed(cutter, {u(rng), u(rng), u(rng)}, 3.0 * u(rng), at);
    const Vec3d axis{u(rng), u(rng), u(rng)};
    const double turn = round % 5 == 0 ? 0.0 : 3.0 * u(rng);
    const Vec3d far = round % 3 == 0 ? Vec3d{5000.0 * unit / 1000.0, -700.0 * unit / 1000.0, 30.0} : Vec3d{};
    host = placed(host, axis, turn, far);
    cutter = placed(cutter, axis, turn, far);
    ++tried;
    std::optional<MeshBuffers> got = fast_cut(host, {cutter});
    if (!got) continue;
    ++taken;
    expect_exact(host, {cutter}, *got, rng, "round " + std::to_string(round));
    if (::testing::Test::HasFailure()) return;
  }
  // Random positions almost never put a corner on a face: the path is taken nearly always.
  EXPECT_GT(taken, tried * 9 / 10);
}

// Two cutters at random about a random host, as the mesh jobs subtract them: those apart from
// the other are taken here, the rest by the library; together they remove exactly their union.
TEST(ConvexCut, RandomPairsThroughTheWholeSubtraction) {
  std::mt19937 rng(1214);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int round = 0; round < 120; ++round) {
    MeshBuffers host = round % 2 ? prism(i_section(200, 400, 12, 20), 2500) : box({-400, -300, 0}, {400, 300, 2500});
    std::vector<MeshBuffers> cutters;
    for (int k = 0; k < 2; ++k) {
      const double size = 40 + 300 * (u(rng) + 1);
      const auto s = static_cast<float>(size);
      MeshBuffers c = k % 2 ? prism(circle(8 + rng() % 20, s / 2), 4 * s) : box({-s, -s / 3, 0}, {s, s / 3, 4 * s});
      c = placed(c, {0, 0, 1}, 0, {0, 0, -2 * size});
      const Vec3d at{250 * u(rng), 250 * u(rng), 1250 + 1250 * u(rng)};
      cutters.push_back(placed(c, {u(rng), u(rng), u(rng)}, 3 * u(rng), at));
    }
    std::vector<MeshView> views;
    for (const MeshBuffers& c : cutters) views.push_back({c.vertices, c.indices});
    MeshCutResult r = subtract_meshes({host.vertices, host.indices}, views);
    ASSERT_TRUE(r.has_value());
    expect_exact(host, cutters, *r, rng, "pair " + std::to_string(round));
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(ConvexCut, ASteelMemberLosesItsHolesAndItsCopeInOneCall) {
  std::mt19937 rng(7);
  for (const double turn : {0.0, 0.7}) {
    for (const Vec3d far : {Vec3d{}, Vec3d{41200.0, -9600.0, 5200.0}}) {
      // Millimetres: a 3 m I-section along z, two 22 mm holes across the web, a cope at the top.
      MeshBuffers host = prism(i_section(200, 400, 12, 20), 3000);
      MeshBuffers hole1 = placed(prism(circle(11, 11), 400), {0, 1, 0}, 1.5707963, {-200, 100, 120});
      MeshBuffers hole2 = placed(prism(circle(11, 11), 400), {0, 1, 0}, 1.5707963, {-200, -100, 220});
      MeshBuffers cope = box({-110, 120, 2850}, {110, 280, 3010});
      std::vector<MeshBuffers> cutters{hole1, hole2, cope};
      host = placed(host, {0.3, 0.2, 1}, turn, far);
      for (MeshBuffers& c : cutters) c = placed(c, {0.3, 0.2, 1}, turn, far);
      std::optional<MeshBuffers> got = fast_cut(host, cutters);
      ASSERT_TRUE(got.has_value());
      expect_exact(host, cutters, *got, rng, "turn " + std::to_string(turn));
      // The same through the subtraction the mesh jobs call, and the same bytes with the cutters
      // in any order.
      std::vector<MeshView> views;
      for (const MeshBuffers& c : cutters) views.push_back({c.vertices, c.indices});
      MeshCutResult r = subtract_meshes({host.vertices, host.indices}, views);
      ASSERT_TRUE(r.has_value());
      expect_exact(host, cutters, *r, rng, "subtraction, turn " + std::to_string(turn));
      std::swap(views[0], views[2]);
      MeshCutResult other = subtract_meshes({host.vertices, host.indices}, views);
      ASSERT_TRUE(other.has_value());
      EXPECT_EQ(other->vertices, r->vertices);
      EXPECT_EQ(other->indices, r->indices);
    }
  }
}

TEST(ConvexCut, CasesLeftToTheLibraryOrSettledWithoutIt) {
  const MeshBuffers host = box({0, 0, 0}, {4, 1, 3});
  const struct {
    const char* what;
    std::vector<MeshBuffers> cutters;
    int taken;        // cutters taken
    bool cut;         // whether anything was cut
    double volume;    // of the result, when all are taken
  } cases[] = {
      {"flush with a host face", {box({1, 0, 1}, {2, 1.5f, 2})}, 0, false, 0},
      {"not convex", {prism({{1, -1}, {2, -1}, {2, 0.5f}, {3, 0.5f}, {3, 2}, {1, 2}}, 3)}, 0, false, 0},
      {"boxes that meet", {box({1, -1, 1}, {2, 2, 2}), box({2, -1, 1.5f}, {2.5f, 2, 2.5f})}, 0, false, 0},
      {"a cavity", {box({1, 0.25f, 1}, {2, 0.75f, 2})}, 0, false, 0},
      {"apart from the host", {box({5, 0, 0}, {6, 1, 1})}, 1, false, 12},
      {"holding the host", {box({-1, -1, -1}, {5, 2, 4})}, 1, true, 0},
      {"one through, one flush", {box({0.5f, -1, 1}, {1.5f, 2, 2}), box({2.5f, 0, 1}, {3.5f, 1.5f, 2})}, 1, true, 0},
      {"against a host face from outside", {box({1, 1, 1}, {2, 2, 2})}, 1, false, 12},
      // The block against the face removes nothing, and the other is cut as it would be alone.
      {"against from outside, meeting one through", {box({1, 1, 1}, {2, 2, 2}), box({1.5f, -1, 1.5f}, {2.5f, 1.5f, 2.5f})},
       2, true, 11},
      {"given twice", {box({0.5f, -1, 1}, {1.5f, 2, 2}), box({0.5f, -1, 1}, {1.5f, 2, 2})}, 2, true, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<MeshView> views;
    for (const MeshBuffers& m : c.cutters) views.push_back({m.vertices, m.indices});
    std::vector<bool> taken;
    std::optional<MeshBuffers> r = subtract_convex_cutters({host.vertices, host.indices}, views, taken, 1e-6, 1e-6);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), true), c.taken);
    EXPECT_EQ(r.has_value(), c.cut);
    if (r && c.taken == static_cast<int>(c.cutters.size())) {
      EXPECT_NEAR(volume(*r), c.volume, 1e-9);
    }
    // Whatever this path leaves, the subtraction as a whole removes exactly the cutters.
    MeshCutResult all = subtract_meshes({host.vertices, host.indices}, views);
    ASSERT_TRUE(all.has_value());
    double expected = 12;
    for (std::size_t k = 0; k < c.cutters.size(); ++k) {
      const MeshBuffers& m = c.cutters[k];
      if (k > 0 && m.vertices == c.cutters[0].vertices) continue;  // a copy removes nothing more
      MeshCutResult both =
          combine_meshes({host.vertices, host.indices}, {m.vertices, m.indices}, SolidCombination::Intersection);
      ASSERT_TRUE(both.has_value());
      expected -= volume(*both);
    }
    EXPECT_NEAR(volume(*all), expected, 1e-6);
  }
}

}  // namespace
}  // namespace brenlow::mesh

namespace brenlow::mesh {
namespace {

// A box whose six faces are n x n grids of coplanar triangles.
MeshBuffers grid_box(int n, Vec3d size) {
  MeshBuffers m;
  std::map<std::array<long, 3>, std::uint32_t> ids;
  auto point = [&](Vec3d p) {
    const std::array<long, 3> key{std::lround(p.x * 1e7), std::lround(p.y * 1e7), std::lround(p.z * 1e7)};
    const auto [it, fresh] = ids.try_emplace(key, static_cast<std::uint32_t>(m.vertices.size() / 3));
    if (fresh) m.vertices.insert(m.vertices.end(), {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)});
    return it->second;
  };
  const Vec3d x{size.x, 0, 0}, y{0, size.y, 0}, z{0, 0, size.z}, o{0, 0, 0};
  const Vec3d faces[6][3] = {{o, y, x}, {z, x, y}, {o, x, z}, {y, z, x}, {o, z, y}, {x, y, z}};
  for (const auto& f : faces) {
    auto at = [&](int i, int j) { return point(f[0] + f[1] * (double(i) / n) + f[2] * (double(j) / n)); };
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        const std::uint32_t a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
        m.indices.insert(m.indices.end(), {a, b, c, a, c, d});
      }
    }
  }
  return m;
}

// A wall of 110,592 triangles loses 600 small openings through it, all without the library
// (each cutter reaches its few triangles through the index, not by looking at all of them).
TEST(ConvexCut, AFinelyGriddedHostLosesHundredsOfOpenings) {
  const MeshBuffers host = grid_box(96, {10, 0.3, 3});
  std::vector<MeshBuffers> cutters;
  double removed = 0;
  for (int k = 0; k < 600; ++k) {
    const double x = 0.2013 + (k % 50) * 0.19, z = 0.1017 + (k / 50) * 0.23, w = 0.0731, h = 0.1123;
    cutters.push_back(box({static_cast<float>(x), -0.2f, static_cast<float>(z)},
                          {static_cast<float>(x + w), 0.5f, static_cast<float>(z + h)}));
    removed += w * h * 0.3;
  }
  std::vector<MeshView> views;
  for (const MeshBuffers& c : cutters) views.push_back({c.vertices, c.indices});
  std::vector<bool> taken;
  std::optional<MeshBuffers> r =
      subtract_convex_cutters({host.vertices, host.indices}, views, taken, flush_distance(host.vertices), flush_distance(host.vertices));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::count(taken.begin(), taken.end(), true), 600);
  EXPECT_TRUE(is_closed_oriented(r->indices));
  EXPECT_NEAR(volume(*r), 9.0 - removed, 1e-4);
}

}  // namespace
}  // namespace brenlow::mesh
