// Profile definitions, the polygon triangulator and profile extrusion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>

#include "geometry/circle.h"
#include "geometry/extrusion.h"
#include "geometry/item_mesh.h"
#include "geometry/profile.h"
#include "geometry/sweep_triangulate.h"
#include "geometry/triangulate.h"
#include "mesh_fixture.h"

namespace brenlow::mesh {
namespace {

using testing::Model;

// Follows a solid from its profile record to its closed mesh and checks each stage: records become
// rings, rings become cap triangles, and caps joined by walls become a prism. Rings share one
// convention throughout, outer rings counter-clockwise and holes clockwise, so signed areas add up
// to the net area and the caps fit the walls. Expected values come from plain geometry, such as
// areas, volumes, bounding boxes and the rule that neighbouring triangles use a shared edge once
// in each direction. Input that cannot be used is either refused with an empty result or falls
// back to a stated default, and the tests fix which of the two applies.
struct Extent {
  float minx = 1e30f, maxx = -1e30f, miny = 1e30f, maxy = -1e30f;
};
// Starts from a box turned inside out, so the first point sets all four sides. An empty ring
// leaves it inside out, with a negative width.
Extent extent(const std::vector<Vec2f>& r) {
  Extent e;
  for (Vec2f p : r) {
    e.minx = std::min(e.minx, p.x);
    e.maxx = std::max(e.maxx, p.x);
    e.miny = std::min(e.miny, p.y);
    e.maxy = std::max(e.maxy, p.y);
  }
  return e;
}

// Two placements at (5, 7): #4 has its x axis along (0, 1), a quarter turn, and #5 has a direction
// of length zero.
constexpr const char* kPlacements =
    "#1=IFCCARTESIANPOINT((5.,7.));#2=IFCDIRECTION((0.,1.));#3=IFCDIRECTION((0.,0.));\n"
    "#4=IFCAXIS2PLACEMENT2D(#1,#2);#5=IFCAXIS2PLACEMENT2D(#1,#3);\n";

struct SectionCase {
  const char* name;
  const char* record;  // written as #100
  std::size_t points;
  double area;  // of the outer ring
  float w, h;   // bounding box, centred on the origin
};

// The origin lies in the middle of the bounding box and not at the centroid, which matters for
// sections such as L, T and U, where the two differ.
TEST(Profiles, ParameterisedSectionsAreCentredOnTheirBoundingBox) {
  const SectionCase cases[] = {
      {"rectangle", "IFCRECTANGLEPROFILEDEF(.AREA.,$,$,2.,1.)", 4, 2.0, 2, 1},
      {"rectangle, schema spelling", "IfcRectangleProfileDef(.AREA.,$,$,2.,1.)", 4, 2.0, 2, 1},
      {"rounded rectangle", "IFCROUNDEDRECTANGLEPROFILEDEF(.AREA.,$,$,2.,1.,0.1)", 4, 2.0, 2, 1},
      {"I", "IFCISHAPEPROFILEDEF(.AREA.,$,$,0.2,0.4,0.02,0.03,$,$,$)", 12, 2 * 0.2 * 0.03 + 0.34 * 0.02, 0.2f, 0.4f},
      {"L", "IFCLSHAPEPROFILEDEF(.AREA.,$,$,0.3,0.2,0.02,$,$,$)", 6, 0.3 * 0.02 + 0.18 * 0.02, 0.2f, 0.3f},
      {"L, equal legs", "IFCLSHAPEPROFILEDEF(.AREA.,$,$,0.3,$,0.02,$,$,$)", 6, 0.3 * 0.02 + 0.28 * 0.02, 0.3f, 0.3f},
      {"T", "IFCTSHAPEPROFILEDEF(.AREA.,$,$,0.3,0.2,0.02,0.03,$,$,$,$,$)", 8, 0.2 * 0.03 + 0.27 * 0.02, 0.2f, 0.3f},
      {"U", "IFCUSHAPEPROFILEDEF(.AREA.,$,$,0.3,0.1,0.02,0.03,$,$,$)", 8, 2 * 0.1 * 0.03 + 0.24 * 0.02, 0.1f, 0.3f},
      {"Z", "IFCZSHAPEPROFILEDEF(.AREA.,$,$,0.3,0.1,0.02,0.03,$,$)", 8, 2 * 0.1 * 0.03 + 0.3 * 0.02, 0.22f, 0.3f},
  };
  for (const SectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Model m(std::string("#100=") + c.record + ";");
    auto p = profile_from_def(*m, 100);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->outer.size(), c.points);
    EXPECT_TRUE(p->holes.empty());
    // The signed area checks two things at once, the size of the section and its counter-clockwise
    // order; a clockwise ring would come out negative.
    EXPECT_NEAR(testing::area2(p->outer) / 2, c.area, 1e-6);
    const Extent e = extent(p->outer);
    EXPECT_NEAR(e.maxx - e.minx, c.w, 1e-6);
    EXPECT_NEAR(e.maxy - e.miny, c.h, 1e-6);
    // The two extremes sum to zero only when the box is centred on that axis.
    EXPECT_NEAR(e.maxx + e.minx, 0.0f, 1e-6);
    EXPECT_NEAR(e.maxy + e.miny, 0.0f, 1e-6);
  }
}

// The order of the corners is fixed too, not just their set: the ring starts at the lower left.
// With the dimension -2 the half width is -1, so the corners start at (1, -0.5) and run clockwise;
// reversing that list puts (1, 0.5) first.
TEST(Profiles, RectangleCornersAndWinding) {
  Model m("#1=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,2.,1.);#2=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,-2.,1.);");
  const std::vector<Vec2f> want = {{-1, -0.5f}, {1, -0.5f}, {1, 0.5f}, {-1, 0.5f}};
  auto p = profile_from_def(*m, 1);
  ASSERT_TRUE(p);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(p->outer[i].x, want[i].x);
    EXPECT_EQ(p->outer[i].y, want[i].y);
  }
  // Built clockwise from a negative dimension, then reversed.
  auto q = profile_from_def(*m, 2);
  ASSERT_TRUE(q);
  const std::vector<Vec2f> rev = {{1, 0.5f}, {-1, 0.5f}, {-1, -0.5f}, {1, -0.5f}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(q->outer[i].x, rev[i].x);
    EXPECT_EQ(q->outer[i].y, rev[i].y);
  }
}

TEST(Profiles, RoundShapes) {
  struct Case {
    std::string units;
    const char* record;
    std::size_t points;
  };
  // The length unit enters the count: 50 in millimetres is 0.05 m and gives 23 points, as 0.05 in
  // metres does. Without units the number is taken as it stands. For the ellipse the larger
  // semi-axis decides, since 0.01 alone would give 10 points.
  const Case cases[] = {
      {testing::kMetreUnits, "IFCCIRCLEPROFILEDEF(.AREA.,$,$,0.05)", 23},
      {testing::kMetreUnits, "IFCCIRCLEPROFILEDEF(.AREA.,$,$,0.1)", 32},
      {testing::kMetreUnits, "IFCCIRCLEPROFILEDEF(.AREA.,$,$,0.001)", 8},
      {testing::kMillimetreUnits, "IFCCIRCLEPROFILEDEF(.AREA.,$,$,50.)", 23},
      {"", "IFCCIRCLEPROFILEDEF(.AREA.,$,$,1.)", 32},
      {testing::kMetreUnits, "IFCELLIPSEPROFILEDEF(.AREA.,$,$,0.01,1.)", 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    Model m(c.units + "#100=" + c.record + ";");
    auto p = profile_from_def(*m, 100);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->outer.size(), c.points);
  }
  // The polygon keeps the circle's area; its first point lies outside the circle.
  Model one("#1=IFCCIRCLEPROFILEDEF(.AREA.,$,$,1.);");
  auto p = profile_from_def(*one, 1);
  EXPECT_NEAR(p->outer[0].x, 1.00322f, 1e-5);
  EXPECT_NEAR(testing::area2(p->outer) / 2, M_PI, 1e-5);

  // A wall of 0.25 leaves an inner radius of 0.75, and 0.75 squared is the 0.5625 taken from the
  // disc. The hole turns clockwise, so adding the two signed areas subtracts it.
  Model hollow(std::string(kPlacements) +
               "#10=IFCCIRCLEHOLLOWPROFILEDEF(.AREA.,$,#4,1.,0.25);"
               "#11=IFCCIRCLEHOLLOWPROFILEDEF(.AREA.,$,#4,1.,2.);");
  auto h = profile_from_def(*hollow, 10);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->holes.size(), 1u);
  EXPECT_EQ(h->holes[0].size(), 32u);
  EXPECT_LT(testing::area2(h->holes[0]), 0.0);
  EXPECT_NEAR((testing::area2(h->outer) + testing::area2(h->holes[0])) / 2, M_PI * (1 - 0.5625), 1e-4);
  // Here the inner radius would be 1 - 2 = -1. The profile is still given, but with every point of
  // the hole on the centre (5, 7), so the hole removes no area.
  auto solid = profile_from_def(*hollow, 11);  // wall thicker than the radius: hole at the centre
  ASSERT_TRUE(solid);
  for (Vec2f q : solid->holes[0]) {
    EXPECT_EQ(q.x, 5.0f);
    EXPECT_EQ(q.y, 7.0f);
  }
}

// An unusable position and an unusable dimension end differently: the first still yields a
// profile, the second yields none.
TEST(Profiles, PositionAndUnreadableDimensions) {
  Model m(std::string(kPlacements) +
          "#10=IFCRECTANGLEPROFILEDEF(.AREA.,$,#4,2.,1.);"
          "#11=IFCRECTANGLEPROFILEDEF(.AREA.,$,#5,2.,1.);"
          "#12=IFCISHAPEPROFILEDEF(.AREA.,$,$,IFCPOSITIVELENGTHMEASURE(0.2),0.4,0.02,0.03,$,$,$);"
          "#13=IFCUSHAPEPROFILEDEF(.AREA.,$,$,0.3,$,0.02,0.03,$,$,$);"
          "#14=IFCLSHAPEPROFILEDEF(.AREA.,$,$,0.3,0.2);"
          "#15=IFCCSHAPEPROFILEDEF(.AREA.,$,$,0.3,0.1,0.02,0.01,$);");
  auto turned = profile_from_def(*m, 10);  // a quarter turn about (5, 7)
  ASSERT_TRUE(turned);
  const Extent e = extent(turned->outer);
  EXPECT_NEAR(e.maxx - e.minx, 1.0f, 1e-6);
  EXPECT_NEAR(e.maxy - e.miny, 2.0f, 1e-6);
  // After the quarter turn the side of length 1 lies along x, so it runs from 4.5 to 5.5 around
  // the location.
  EXPECT_NEAR(e.minx, 4.5f, 1e-6);
  // The zero direction gives a placement with no axes to spread the corners along, so all of them
  // land on the location.
  auto collapsed = profile_from_def(*m, 11);
  ASSERT_TRUE(collapsed);
  for (Vec2f q : collapsed->outer) {
    EXPECT_EQ(q.x, 5.0f);
    EXPECT_EQ(q.y, 7.0f);
  }
  // In turn: a dimension wrapped in a measure type, one left out as "$", an attribute list that
  // ends too early, a class with no builder, and an id with no record.
  for (StepId id : {12, 13, 14, 15, 99}) EXPECT_FALSE(profile_from_def(*m, id)) << id;
}

// The caller passes in the name of the solid as the default reason. It is replaced, in upper case,
// only when the profile's class itself has no builder.
TEST(Profiles, ClassesNotBuiltAreNamed) {
  Model m(std::string(kPlacements) +
          "#10=ifcrectanglehollowprofiledef(.AREA.,$,$,0.4,0.2,0.01,$,$);"
          "#11=IFCCSHAPEPROFILEDEF(.AREA.,$,$,0.3,0.1,0.02,0.01,$);"
          "#12=IFCISHAPEPROFILEDEF(.AREA.,$,$,$,0.4,0.02,0.03,$,$,$);"
          "#13=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);");
  const struct {
    StepId id;
    const char* named;  // the solid's own name when the class is built or no profile at all
  } cases[] = {{10, "IFCRECTANGLEHOLLOWPROFILEDEF"}, {11, "IFCCSHAPEPROFILEDEF"}, {12, "IFCEXTRUDEDAREASOLID"},
               {4, "IFCEXTRUDEDAREASOLID"}, {99, "IFCEXTRUDEDAREASOLID"}};
  for (const auto& c : cases) {
    Unhandled why{"IFCEXTRUDEDAREASOLID"};
    EXPECT_FALSE(swept_profile(*m, c.id, &why)) << c.id;
    EXPECT_EQ(why.keyword, c.named) << c.id;
    EXPECT_EQ(why.prefix, kUnhandledPrefix);
  }
  // Success must leave the reason as it was, so a caller can reuse the same object for the next
  // attempt.
  Unhandled why{"IFCEXTRUDEDAREASOLID"};
  EXPECT_TRUE(swept_profile(*m, 13, &why));
  EXPECT_EQ(why.keyword, "IFCEXTRUDEDAREASOLID");
}

constexpr const char* kArbitrary =
    "#1=IFCCARTESIANPOINT((0.,0.));#2=IFCCARTESIANPOINT((4.,0.));#3=IFCCARTESIANPOINT((4.,4.));\n"
    "#4=IFCCARTESIANPOINT((0.,4.));#5=IFCCARTESIANPOINT((1.,1.));#6=IFCCARTESIANPOINT((2.,1.));\n"
    "#7=IFCCARTESIANPOINT((2.,2.));\n"
    "#10=IFCPOLYLINE((#1,#4,#3,#2,#1));\n"   // clockwise outer
    "#11=IFCPOLYLINE((#5,#6,#7,#5));\n"      // counter-clockwise hole
    "#12=IFCLINE(#1,$);\n"
    "#20=IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#10);\n"
    "#21=IFCARBITRARYPROFILEDEFWITHVOIDS(.AREA.,$,#10,(#11,#12));\n"
    "#22=IFCARBITRARYPROFILEDEFWITHVOIDS(.AREA.,$,#10,$);\n"
    "#23=IFCARBITRARYPROFILEDEFWITHVOIDS(.AREA.,$,#10);\n"
    "#24=IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#12);\n";

// Curves arrive in either direction and are turned to fit their role: the clockwise outer ring
// comes back counter-clockwise, the counter-clockwise hole clockwise. An inner list given as "$"
// means no holes, while a record that ends before that attribute is refused, as is one whose outer
// curve is a bare line.
TEST(Profiles, ArbitraryProfiles) {
  Model m(kArbitrary);
  auto closed = profile_from_def(*m, 20);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->outer.size(), 4u);
  EXPECT_GT(testing::area2(closed->outer), 0.0);
  auto voids = profile_from_def(*m, 21);
  ASSERT_TRUE(voids);
  ASSERT_EQ(voids->holes.size(), 1u);  // the unreadable inner curve is skipped
  EXPECT_LT(testing::area2(voids->holes[0]), 0.0);
  auto no_inner = profile_from_def(*m, 22);
  ASSERT_TRUE(no_inner);
  EXPECT_TRUE(no_inner->holes.empty());
  EXPECT_FALSE(profile_from_def(*m, 23));
  EXPECT_FALSE(profile_from_def(*m, 24));
}

// A thread remembers the cap triangles of the profiles it met last: every profile, met again after
// hundreds of others (more than are remembered), or beside one of the same outer ring and other
// holes, or of the same points split otherwise between rings, takes its own triangles.
TEST(Profiles, RepeatedProfilesTakeTheirOwnTriangles) {
  // The fixed seed makes the shapes, and the shuffles further down, the same on each run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> radius(1.0f, 3.0f);
  // Angles rise steadily and only the radius varies, so the ring goes round the origin once and
  // does not cross itself.
  auto star = [&](std::size_t n, float scale) {
    std::vector<Vec2f> ring;
    for (std::size_t i = 0; i < n; ++i) {
      const float a = 6.2831853f * static_cast<float>(i) / static_cast<float>(n);
      const float r = scale * radius(rng);
      ring.push_back({r * std::cos(a), r * std::sin(a)});
    }
    return ring;
  };
  // Each outer ring three times: alone, and around two holes of different point counts.
  std::vector<Profile> profiles;
  // Hole radii stay below 0.2 * 3 = 0.6, while the edges of the outer star, with at least 5
  // corners and radii from 1 up, stay more than 0.8 from the centre. The holes therefore lie
  // inside. The loop makes 600 profiles.
  for (std::size_t k = 0; k < 200; ++k) {
    const std::vector<Vec2f> outer = star(5 + k % 23, 1.0f);
    profiles.push_back(Profile{outer, {}});
    for (std::size_t n : {4 + k % 5, 5 + k % 5}) {
      std::vector<Vec2f> hole = star(n, 0.2f);
      std::reverse(hole.begin(), hole.end());
      profiles.push_back(Profile{outer, {hole}});
    }
  }
  // The same points, once one ring and once an outer ring and a hole.
  Profile one;
  // Written out flat, both profiles are the same eight points in the same order. Only the ring
  // lengths, 8 against 4 and 4, tell them apart, so a lookup by coordinates alone would mix them
  // up.
  one.outer = {{-2, -2}, {2, -2}, {2, 2}, {-2, 2}, {-1, -1}, {-1, 1}, {1, 1}, {1, -1}};
  Profile two;
  two.outer.assign(one.outer.begin(), one.outer.begin() + 4);
  two.holes.push_back({one.outer.begin() + 4, one.outer.end()});
  profiles.push_back(one);
  profiles.push_back(two);
  profiles.push_back(Profile{star(300, 1.0f), {}});  // too many points to be remembered

  std::vector<std::vector<std::uint32_t>> expected;
  // The reference triangles come straight from the polygon triangulator, with the rings laid end
  // to end and each hole given by the index of its first point. The number of coordinates is
  // halved because every point takes two.
  for (const Profile& p : profiles) {
    std::vector<double> coords;
    std::vector<std::uint32_t> hole_starts;
    for (Vec2f q : p.outer) coords.insert(coords.end(), {q.x, q.y});
    for (const auto& h : p.holes) {
      hole_starts.push_back(static_cast<std::uint32_t>(coords.size() / 2));
      for (Vec2f q : h) coords.insert(coords.end(), {q.x, q.y});
    }
    expected.push_back(triangulate_polygon(coords, hole_starts).value_or(std::vector<std::uint32_t>{}));
    ASSERT_FALSE(expected.back().empty());
  }
  // Confirms that the pair is a real test. Eight points in one ring need 8 - 2 = 6 triangles, and
  // with four of them as a hole 8 + 2 - 2 = 8, so handing one the triangles of the other would
  // show.
  EXPECT_NE(expected[expected.size() - 3].size(), expected[expected.size() - 2].size());
  std::vector<std::size_t> order(profiles.size());
  for (int round = 0; round < 4; ++round) {
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Even rounds keep the order in which the profiles were made, so related ones follow each
    // other; odd rounds scatter them, so a profile returns after an unrelated number of others.
    if (round % 2) std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t i : order) {
      ASSERT_EQ(triangulate_profile(profiles[i]), expected[i]) << "profile " << i << ", round " << round;
      // At once again: met last, remembered.
      ASSERT_EQ(triangulate_profile(profiles[i]), expected[i]) << "profile " << i << ", round " << round;
    }
  }
}

// ---- triangulation ----------------------------------------------------------------------------

double tri_area_sum(const std::vector<double>& c, const std::vector<std::uint32_t>& t, bool* all_ccw) {
  double sum = 0.0;
  *all_ccw = true;
  for (std::size_t i = 0; i + 2 < t.size(); i += 3) {
    const double ax = c[2 * t[i]], ay = c[2 * t[i] + 1];
    // This cross product is twice the signed area. A clockwise triangle both clears the flag and
    // lowers the sum, while a triangle of no area passes.
    const double cr = (c[2 * t[i + 1]] - ax) * (c[2 * t[i + 2] + 1] - ay) -
                      (c[2 * t[i + 1] + 1] - ay) * (c[2 * t[i + 2]] - ax);
    if (cr < 0) *all_ccw = false;
    sum += cr / 2;
  }
  return sum;
}

// Coordinates are a flat list of x and y, and each hole is given by the index of its first point.
// The output turns counter-clockwise whichever way the input rings run.
TEST(Triangulate, WindingHolesAndBadInput) {
  struct Case {
    const char* name;
    std::vector<double> coords;
    std::vector<std::uint32_t> holes;
    double area;  // < 0: triangulation refused
  };
  const double nan = std::nan("");
  // A hole that starts at 4 in a list of four points is empty and does no harm, but one that
  // starts at 0 leaves no outer ring and is refused. Coinciding points are accepted with area 0; a
  // NaN, an infinity or hole starts in falling order are not.
  const Case cases[] = {
      {"square", {0, 0, 1, 0, 1, 1, 0, 1}, {}, 1},
      {"square clockwise", {0, 0, 0, 1, 1, 1, 1, 0}, {}, 1},
      {"hole either way", {0, 0, 4, 0, 4, 4, 0, 4, 1, 1, 2, 1, 2, 2, 1, 2}, {4}, 15},
      {"repeated points", {0, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1}, {}, 1},
      {"collinear points", {0, 0, 0.5, 0, 1, 0, 1, 1, 0, 1}, {}, 1},
      {"empty hole", {0, 0, 1, 0, 1, 1, 0, 1}, {4}, 1},
      {"all points equal", {1, 1, 1, 1, 1, 1}, {}, 0},
      {"non-finite", {0, 0, 1, 0, nan, 1, 0, 1}, {}, -1},
      {"infinite", {0, 0, INFINITY, 0, 1, 1}, {}, -1},
      {"empty outer", {0, 0, 1, 0, 1, 1}, {0}, -1},
      {"nothing", {}, {}, -1},
      {"hole starts out of order", {0, 0, 1, 0, 1, 1, 0, 1, 0.2, 0.2, 0.4, 0.2, 0.3, 0.4}, {6, 4}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = triangulate_polygon(c.coords, c.holes);
    if (c.area < 0) {
      EXPECT_FALSE(t);
      continue;
    }
    ASSERT_TRUE(t);
    bool ccw = false;
    EXPECT_NEAR(tri_area_sum(c.coords, *t, &ccw), c.area, 1e-9);
    EXPECT_TRUE(ccw);
  }
}

// A cap is sound when every triangle turns counter-clockwise, every ring edge is used once in
// its own direction and every other edge once each way (so the cap joins the walls), and the
// triangles cover the polygon's area.
void expect_sound_cap(const std::vector<std::vector<RingPoint>>& rings, const std::vector<std::uint32_t>& t) {
  std::map<std::uint32_t, Vec2d> at;
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> edges;
  double area = 0.0;
  for (const auto& r : rings) {
    for (std::size_t i = 0; i < r.size(); ++i) {
      const RingPoint &p = r[i], &q = r[(i + 1) % r.size()];
      at[p.index] = {p.x, p.y};
      // Ring edges begin at -1 and each triangle edge adds 1 further down. A ring edge used once
      // in its own direction ends at 0, an inner edge at 1, and an unused ring edge stays at -1
      // and fails.
      edges[{p.index, q.index}] -= 1;  // each ring edge must be matched by one triangle edge
      area += p.x * q.y - q.x * p.y;
    }
  }
  ASSERT_EQ(t.size() % 3, 0u);
  double sum = 0.0;
  for (std::size_t i = 0; i < t.size(); i += 3) {
    const Vec2d a = at.at(t[i]), b = at.at(t[i + 1]), c = at.at(t[i + 2]);
    const double cr = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
    // Triangles of no area are allowed, with a little room for rounding. Repeated points have
    // indices of their own, so the edge of length zero between them still needs a triangle to
    // match it.
    EXPECT_GE(cr, -1e-12);
    sum += cr;
    for (int k = 0; k < 3; ++k) edges[{t[i + k], t[i + (k + 1) % 3]}] += 1;
  }
  // Both sums are twice the area. Clockwise holes have already lowered the ring sum, so no
  // separate subtraction is needed.
  EXPECT_NEAR(sum, area, 1e-9 * std::max(1.0, std::fabs(area)));
  for (const auto& [e, n] : edges) {
    if (n == 0) continue;  // a ring edge matched
    ASSERT_EQ(n, 1) << e.first << "-" << e.second;
    // An inner edge must have a partner that runs the other way exactly once; without it the cap
    // would have a gap or an overlap there.
    auto back = edges.find({e.second, e.first});
    EXPECT_TRUE(back != edges.end() && back->second == 1) << e.first << "-" << e.second;
  }
}

// Numbers the points on from `first`. In a polygon of several rings each ring must start where the
// one before it stopped, such as 0, 4 and 8, since the cap check looks points up by index.
std::vector<RingPoint> ring_of(std::initializer_list<std::pair<double, double>> pts, std::uint32_t first) {
  std::vector<RingPoint> r;
  for (auto [x, y] : pts) r.push_back({x, y, first++});
  return r;
}

TEST(SweepTriangulate, ValidPolygonsAndRefusals) {
  // A comb: its teeth make split and merge vertices on both sides, and a horizontal run.
  std::vector<RingPoint> comb;
  // The lower side runs left to right with its odd points at -0.5 and 0.5 in turn, the upper side
  // runs back with them at 4 and 2. The sides stay at least 1.5 apart, so the ring is valid
  // however uneven it looks.
  std::uint32_t next = 0;
  comb.push_back({0, 0, next++});
  for (int i = 0; i < 6; ++i) {
    comb.push_back({2.0 * i + 1, i % 2 ? 0.5 : -0.5, next++});
    comb.push_back({2.0 * i + 2, 0, next++});
  }
  comb.push_back({12, 3, next++});
  for (int i = 5; i >= 0; --i) {
    comb.push_back({2.0 * i + 1, i % 2 ? 2.0 : 4.0, next++});
    comb.push_back({2.0 * i, 3, next++});
  }
  struct Case {
    const char* name;
    std::vector<std::vector<RingPoint>> rings;
    bool valid;
  };
  // The sweep refuses rings that cross or touch themselves and holes outside the outer ring. It
  // also refuses coinciding points, which triangulate_polygon accepts. Holes are listed clockwise
  // here, as the cap check needs.
  const Case cases[] = {
      {"square", {ring_of({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 0)}, true},
      {"collinear and repeated points",
       {ring_of({{0, 0}, {0.5, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 1}, {0, 0}}, 0)}, true},
      {"every corner repeated", {ring_of({{0, 0}, {0, 0}, {1, 0}, {1, 0}, {0, 1}, {0, 1}}, 0)}, true},
      {"two holes",
       {ring_of({{0, 0}, {6, 0}, {6, 4}, {0, 4}}, 0), ring_of({{1, 1}, {1, 3}, {2, 3}, {2, 1}}, 4),
        ring_of({{3, 1}, {3, 2}, {5, 3}, {5, 1}}, 8)},
       true},
      {"comb", {comb}, true},
      {"crossing edges", {ring_of({{0, 0}, {2, 2}, {2, 0}, {0, 2}}, 0)}, false},
      {"zero-width spike", {ring_of({{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 3}, {1, 1}, {0, 1}}, 0)}, false},
      {"hole outside the outer ring",
       {ring_of({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 0), ring_of({{5, 5}, {5, 6}, {6, 6}, {6, 5}}, 4)}, false},
      {"all points equal", {ring_of({{1, 1}, {1, 1}, {1, 1}}, 0)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = sweep_triangulate(c.rings);
    // Asserting both outcomes matters: a cap returned for a crossing ring is as much a failure as
    // a valid ring refused.
    ASSERT_EQ(t.has_value(), c.valid);
    if (t) expect_sound_cap(c.rings, *t);
  }
}

TEST(SweepTriangulate, JaggedStarsWithHoles) {
  // Stars with randomly jagged radii have split and merge vertices all around; single-precision
  // coordinates, and holes that are stars too.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> jag(0.3, 1.0);
  // A negative angle step makes the ring clockwise, as holes need. Rounding to float and back
  // gives the coordinates the coarse spacing of single-precision data.
  auto star = [&](double cx, double cy, double r, int n, bool clockwise, std::uint32_t first) {
    std::vector<RingPoint> ring;
    for (int i = 0; i < n; ++i) {
      const double a = (clockwise ? -2 : 2) * M_PI * i / n, q = r * jag(rng);
      ring.push_back({double(float(cx + q * std::cos(a))), double(float(cy + q * std::sin(a))), first++});
    }
    return ring;
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::vector<RingPoint>> rings{star(0, 0, 100, 400, false, 0)};
    std::uint32_t next = 400;
    // The outer radius never falls below 100 * 0.3 = 30. The holes have radius 4 at most and
    // centres 10 apart, from -15 to 5, so they keep clear of the outer ring and of each other.
    // Rounds take 0 to 3 holes in turn.
    for (int h = 0; h < round % 4; ++h) {  // inside the outer star's smallest radius
      rings.push_back(star(-15 + 10 * h, 0, 4, 50, true, next));
      next += 50;
    }
    auto t = sweep_triangulate(rings);
    ASSERT_TRUE(t);
    expect_sound_cap(rings, *t);
  }
}

TEST(Triangulate, LargeRingsAreSwept) {
  // A 100,000-point circle in single precision (its nearly straight chains are the ear clipper's
  // worst case) and a ring with a large hole; both keep every point as a corner.
  const int n = 100000;
  std::vector<double> coords;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * M_PI * i / n;
    coords.insert(coords.end(), {double(float(10 * std::cos(a))), double(float(10 * std::sin(a)))});
  }
  // The hole runs clockwise around (5, 0) with radius 3. It reaches from x = 2 to 8, well inside
  // the outer radius of 10.
  for (int i = 0; i < n / 2; ++i) {
    const double a = -2 * M_PI * i / (n / 2);
    coords.insert(coords.end(), {double(float(5 + 3 * std::cos(a))), double(float(3 * std::sin(a)))});
  }
  for (std::vector<std::uint32_t> holes : {std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{n}}) {
    std::vector<double> c(coords.begin(), coords.begin() + 2 * (holes.empty() ? n : n + n / 2));
    auto t = triangulate_polygon(c, holes);
    ASSERT_TRUE(t);
    const std::size_t points = c.size() / 2;
    // A polygon of p points and h holes splits into p + 2h - 2 triangles when no point is dropped:
    // 99,998 for the circle alone and 150,000 with the hole. A smaller count would mean that
    // nearly straight corners had been left out, and the walls would no longer meet the cap.
    EXPECT_EQ(t->size(), 3 * (points + 2 * holes.size() - 2));
    bool ccw = false;
    double ring_area = 0.0;
    const std::size_t ends[] = {holes.empty() ? points : std::size_t(n), points};
    // In the loop step `b` takes the end of the ring just done before `r` moves on, so the two
    // assignments must stay in this order.
    for (std::size_t r = 0, b = 0; r < (holes.empty() ? 1u : 2u); b = ends[r], ++r) {
      for (std::size_t i = b; i < ends[r]; ++i) {
        const std::size_t j = i + 1 < ends[r] ? i + 1 : b;
        ring_area += (c[2 * i] * c[2 * j + 1] - c[2 * j] * c[2 * i + 1]) / 2;
      }
    }
    EXPECT_NEAR(tri_area_sum(c, *t, &ccw), ring_area, 1e-6);
    EXPECT_TRUE(ccw);
  }
}

// ---- extrusion --------------------------------------------------------------------------------

const Profile kUnitSquare{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {}};

// Depth is measured along the direction, so the height is depth times its z part: 2 * 0.7071 for
// the oblique case, which is also the volume over a base of area 1. Extruding downward must still
// give a positive volume, so the triangles have to face outward there too.
TEST(Extrusion, PrismOfASquare) {
  struct Case {
    const char* name;
    Vec3f dir;
    float depth;
    double volume;
    float zmin, zmax;
  };
  const float h = std::sqrt(0.5f);
  const Case cases[] = {
      {"up", {0, 0, 1}, 2, 2, 0, 2},
      {"negative depth", {0, 0, 1}, -2, 2, -2, 0},
      {"downward direction", {0, 0, -1}, 2, 2, -2, 0},
      {"oblique", {h, 0, h}, 2, 2 * h, 0, 2 * h},
      {"in the profile plane", {1, 0, 0}, 2, 0, 0, 0},
      {"zero depth", {0, 0, 1}, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OffsetMesh m = extrude_profile(kUnitSquare, c.dir, kIdentityF, c.depth);
    // Four base and four top points of three floats make 24. Two caps of 2 triangles and four
    // walls of 2 make 12 triangles, or 36 indices. Flat prisms keep the same counts and stay
    // closed, with volume 0.
    EXPECT_EQ(m.vertices.size(), 24u);
    EXPECT_EQ(m.indices.size(), 36u);
    EXPECT_EQ(m.origin, (std::array<double, 3>{0, 0, 0}));
    EXPECT_TRUE(testing::is_closed(m.indices));
    EXPECT_NEAR(testing::volume(m), c.volume, 1e-5);
    const auto b = testing::bbox(m.vertices);
    EXPECT_NEAR(b.lo.z, c.zmin, 1e-6);
    EXPECT_NEAR(b.hi.z, c.zmax, 1e-6);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m.vertices[3 * i + 2], 0.0f);  // the base ring comes first
  }
  // Direction (0, 0, -1) with depth 2 is depth -2 along (0, 0, 1).
  OffsetMesh a = extrude_profile(kUnitSquare, {0, 0, -1}, kIdentityF, 2);
  OffsetMesh b = extrude_profile(kUnitSquare, {0, 0, 1}, kIdentityF, -2);
  EXPECT_EQ(a.vertices, b.vertices);
  EXPECT_EQ(a.indices, b.indices);
}

TEST(Extrusion, HolesEmptyRingsAndBadPoints) {
  Profile holed{{{0, 0}, {4, 0}, {4, 4}, {0, 4}}, {{{1, 1}, {1, 2}, {2, 2}, {2, 1}}, {}}};
  // The empty second hole adds nothing: 8 points at the base and 8 at the top, and a volume of 16
  // - 1 = 15.
  OffsetMesh m = extrude_profile(holed, {0, 0, 1}, kIdentityF, 1);
  EXPECT_EQ(m.vertices.size(), 3u * 16);
  EXPECT_TRUE(testing::is_closed(m.indices));
  EXPECT_NEAR(testing::volume(m), 15.0, 1e-5);

  Profile no_outer{{}, {{{1, 1}, {1, 2}, {2, 2}}}};
  OffsetMesh walls = extrude_profile(no_outer, {0, 0, 1}, kIdentityF, 1);
  // Without an outer ring there is nothing to cap, but the hole still gets its walls: 3 quads of 6
  // indices.
  EXPECT_EQ(walls.indices.size(), 18u);  // three wall quads, no caps

  EXPECT_TRUE(extrude_profile(Profile{}, {0, 0, 1}, kIdentityF, 1).vertices.empty());
  // A profile whose prism would exceed a product's vertex budget is refused before any work.
  Profile huge{std::vector<Vec2f>(kMaxProductVertices / 2 + 1), {}};
  // Each profile point needs a vertex at the base and one at the top, so half the budget plus one
  // point is just over the limit.
  EXPECT_TRUE(extrude_profile(huge, {0, 0, 1}, kIdentityF, 1).vertices.empty());

  const float nan = std::nanf("");
  // The triangulator refuses coordinates that are not finite, so the caps are left out. All five
  // edges keep their wall, the zero-length one included: 5 * 6 = 30 indices.
  Profile bad{{{0, 0}, {nan, 0}, {1, INFINITY}, {0, 1}, {0, 1}}, {}};
  OffsetMesh w = extrude_profile(bad, {0, 0, 1}, kIdentityF, 1);
  EXPECT_EQ(w.indices.size(), 30u);  // walls only
}

// The profile is a unit square centred on the origin, and #6 shifts it by 10 along x. Records #11
// to #18 each vary an attribute or two, so a wrong result points to the attribute at fault.
constexpr const char* kSolids =
    "#1=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);\n"
    "#2=IFCDIRECTION((0.,0.,1.));#3=IFCDIRECTION((0.,0.,0.));#4=IFCDIRECTION((1.,0.,1.));\n"
    "#5=IFCCARTESIANPOINT((10.,0.,0.));#6=IFCAXIS2PLACEMENT3D(#5,$,$);\n"
    "#10=IFCEXTRUDEDAREASOLID(#1,#6,#2,2.);\n"
    "#11=IFCEXTRUDEDAREASOLID(#1,$,#3,2.);\n"
    "#12=IFCEXTRUDEDAREASOLID(#1,$,$,2.);\n"
    "#13=IFCEXTRUDEDAREASOLID(#1,$,#5,2.);\n"
    "#14=ifcextrudedareasolid(#1,$,#4,2.);\n"
    "#15=IFCEXTRUDEDAREASOLID(#1,$,#2,$);\n"
    "#16=IFCEXTRUDEDAREASOLID(#1,$,#2);\n"
    "#17=IFCEXTRUDEDAREASOLID(#99,$,#2,2.);\n"
    "#18=IFCEXTRUDEDAREASOLID(#1,#6,#2,IFCPOSITIVELENGTHMEASURE(2.));\n";

TEST(Extrusion, ExtrudedAreaSolidAttributes) {
  Model m(kSolids);
  auto placed = mesh_extruded_area_solid(*m, 10);
  ASSERT_TRUE(placed);
  const auto b = testing::bbox(placed->vertices);
  // The square reaches from -0.5 to 0.5, so the shift by 10 puts its left side at 9.5.
  EXPECT_NEAR(b.lo.x, 9.5, 1e-6);
  EXPECT_NEAR(b.hi.z, 2.0, 1e-6);
  EXPECT_NEAR(testing::volume(*placed), 2.0, 1e-5);
  // A direction that cannot be used falls back to +z. In #13 the reference leads to a point with
  // coordinates (10, 0, 0), which is not taken as a direction.
  for (StepId id : {11, 12, 13}) {  // zero, absent, or unreadable direction: along +z
    auto s = mesh_extruded_area_solid(*m, id);
    ASSERT_TRUE(s) << id;
    EXPECT_NEAR(testing::bbox(s->vertices).hi.z, 2.0, 1e-6) << id;
  }
  // (1, 0, 1) has length 1.414. Scaled to length 1, its z part is 0.7071, so a depth of 2 rises to
  // 1.414; left unscaled it would rise to 2.
  auto oblique = mesh_extruded_area_solid(*m, 14);  // normalised: depth measured along it
  ASSERT_TRUE(oblique);
  EXPECT_NEAR(testing::bbox(oblique->vertices).hi.z, std::sqrt(2.0), 1e-6);
  // Depth and profile have no fallback. The solid is refused when the depth is "$", absent or
  // wrapped in a measure type, when the profile does not exist, and when the id names another
  // class or no record.
  for (StepId id : {15, 16, 17, 18, 1, 99}) EXPECT_FALSE(mesh_extruded_area_solid(*m, id)) << id;
}

}  // namespace
}  // namespace brenlow::mesh
