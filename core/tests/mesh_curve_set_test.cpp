// Geometric curve sets: polylines, lone points and indexed poly-curves (the 3D form) as line work.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "geometry/curve_set.h"
#include "geometry/indexed_curve.h"
#include "geometry/item_mesh.h"
#include "mesh_fixture.h"

namespace brenlow::mesh {
namespace {

using testing::Model;
using Tris = std::vector<std::uint32_t>;

constexpr const char* kCurves =
    "#1=IFCCARTESIANPOINT((0.,0.,0.));#2=IFCCARTESIANPOINT((1.,0.,0.));#3=IFCCARTESIANPOINT((1.,1.,0.));\n"
    "#4=IFCCARTESIANPOINT((1.,2.,3.));#5=IFCCARTESIANPOINT((4.,5.));#6=IFCDIRECTION((1.,0.,0.));\n"
    "#10=IFCPOLYLINE((#1,#2,#3));\n"
    "#11=IFCPOLYLINE((#1,#2));\n"
    "#12=IFCPOLYLINE((#1,#2,#3,#1));\n"
    "#13=IFCPOLYLINE((#1,#6,$,#3));\n"
    "#14=IFCPOLYLINE($);\n"
    "#20=IFCCARTESIANPOINTLIST2D(((0.,0.),(2.,0.),(2.,2.)));\n"
    "#21=IFCINDEXEDPOLYCURVE(#20,$,.F.);\n"
    // a half circle of radius 1 about (0, 1, 0) in the tilted plane x = z, then a straight piece
    "#22=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(0.70710678,1.,0.70710678),(0.,2.,0.),(-1.,3.,-1.)));\n"
    "#23=IFCINDEXEDPOLYCURVE(#22,(IFCARCINDEX((1,2,3)),IFCLINEINDEX((3,4))),.F.);\n"
    "#24=IFCINDEXEDPOLYCURVE(#22,(IFCLINEINDEX((1,5))),.F.);\n"
    // a closed square outline
    "#25=IFCCARTESIANPOINTLIST3D(((0.,0.,1.),(1.,0.,1.),(1.,1.,1.),(0.,1.,1.)));\n"
    "#26=IFCINDEXEDPOLYCURVE(#25,(IFCLINEINDEX((1,2,3,4,1))),.F.);\n"
    "#27=IFCINDEXEDPOLYCURVE(#25,(IFCLINEINDEX((1,2)),IFCLINEINDEX((2,3,4)),IFCLINEINDEX((4,1))),.F.);\n"
    "#28=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.),$,(3.,3.,3.,9.)));\n"
    "#29=IFCINDEXEDPOLYCURVE(#28,$,.F.);\n"
    "#30=IFCINDEXEDPOLYCURVE(#10,$,.F.);\n"
    "#31=IFCAXIS2PLACEMENT2D(#5,$);#32=IFCCIRCLE(#31,1.);\n";

struct Case {
  const char* name;
  const char* elements;
  std::size_t vertices;
  Tris indices;  // empty: not compared (only counted by the vertex figure)
};

TEST(CurveSet, ElementsBecomeSegments) {
  const Case cases[] = {
      {"one polyline", "(#10)", 3, {0, 1, 1, 1, 2, 2}},
      {"polylines are not joined", "(#11,#10)", 5, {0, 1, 1, 2, 3, 3, 3, 4, 4}},
      {"a repeated closing point stays", "(#12)", 4, {0, 1, 1, 1, 2, 2, 2, 3, 3}},
      {"a lone point first", "(#4,#11)", 3, {1, 2, 2}},
      {"entries that are not points are skipped", "(#13)", 2, {0, 1, 1}},
      {"a 2D point list without segments", "(#21)", 3, {0, 1, 1, 1, 2, 2}},
      {"an index past the end: the stored points", "(#24)", 4, {0, 1, 1, 1, 2, 2, 2, 3, 3}},
      {"a closed indexed outline keeps its closing edge", "(#26)", 5,
       {0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4}},
      {"segments sharing their end points", "(#27)", 5, {0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4}},
      {"short coordinate entries are skipped", "(#29)", 2, {0, 1, 1}},
      {"only points", "(#4,#5)", 2, {}},
      {"other curves and unreadable elements add nothing", "(#32,#14,#30,#99,$,1.,#11)", 2, {0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m(std::string(kCurves) + "#100=IFCGEOMETRICCURVESET(" + c.elements + ");");
    auto mesh = mesh_geometric_curve_set(*m, 100);
    ASSERT_TRUE(mesh);
    EXPECT_EQ(mesh->vertices.size(), 3 * c.vertices);
    EXPECT_EQ(mesh->indices, c.indices);
    EXPECT_EQ(mesh->origin, (std::array<double, 3>{0, 0, 0}));
  }
}

TEST(CurveSet, PointsKeepTheirCoordinates) {
  Model m(std::string(kCurves) + "#100=ifcgeometricset((#4,#5,#21));");
  auto mesh = mesh_geometric_curve_set(*m, 100);
  ASSERT_TRUE(mesh);
  const std::vector<float> want = {1, 2, 3, 4, 5, 0, 0, 0, 0, 2, 0, 0, 2, 2, 0};
  EXPECT_EQ(mesh->vertices, want);
  EXPECT_EQ(mesh->indices, (Tris{2, 3, 3, 3, 4, 4}));
}

TEST(CurveSet, ArcsInATiltedPlane) {
  Model m(std::string(kCurves) + "#100=IFCGEOMETRICCURVESET((#23));");
  auto mesh = mesh_geometric_curve_set(*m, 100);
  ASSERT_TRUE(mesh);
  // Radius 1: 32 segments per turn, a half circle of 16, then the straight piece to point 4.
  ASSERT_EQ(mesh->vertices.size(), 3u * 18);
  const auto& v = mesh->vertices;
  for (std::size_t i = 0; i < 17; ++i) {
    const double x = v[3 * i], y = v[3 * i + 1], z = v[3 * i + 2];
    EXPECT_NEAR(x, z, 1e-6) << i;  // in the plane x = z
    EXPECT_NEAR(std::sqrt(x * x + (y - 1) * (y - 1) + z * z), 1.0, 1e-5) << i;  // on the circle
  }
  EXPECT_NEAR(v[3 * 8], std::sqrt(0.5), 1e-5);  // through the middle point
  EXPECT_NEAR(v[3 * 8 + 1], 1.0, 1e-5);
  EXPECT_EQ(v[3 * 17], -1.0f);
  EXPECT_EQ(mesh->indices.size(), 3u * 17);
}

TEST(CurveSet, UnreadableSetsGiveNoMesh) {
  const char* bad[] = {
      "IFCGEOMETRICCURVESET($)",
      "IFCGEOMETRICCURVESET(#10)",
      "IFCGEOMETRICCURVESET(())",
      "IFCGEOMETRICCURVESET((#32))",  // circles are not line work here
      "IFCGEOMETRICCURVESET()",
      "IFCGEOMETRICSETX((#10))",
  };
  for (const char* s : bad) {
    Model m(std::string(kCurves) + "#100=" + s + ";");
    EXPECT_FALSE(mesh_geometric_curve_set(*m, 100)) << s;
  }
}

TEST(CurveSet, ASetNamingOneCurveOverAndOverStaysBounded) {
  // 2^12 points named 2^12 + 1 times is past any product's vertex budget: refused, not built.
  std::string coords, refs;
  for (int i = 0; i < 4096; ++i) coords += (i ? ",(" : "(") + std::to_string(i) + ".,0.,0.)";
  for (int i = 0; i <= 4096; ++i) refs += (i ? ",#2" : "#2");
  Model m("#1=IFCCARTESIANPOINTLIST3D((" + coords + "));#2=IFCINDEXEDPOLYCURVE(#1,$,.F.);\n"
          "#3=IFCGEOMETRICCURVESET((" + refs + "));#4=IFCGEOMETRICCURVESET((#2,#2));");
  EXPECT_FALSE(mesh_geometric_curve_set(*m, 3));
  auto two = mesh_geometric_curve_set(*m, 4);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->vertices.size(), 3u * 8192);
}

TEST(CurveSet, DispatchTagsCurveSets) {
  Model m(std::string(kCurves) + "#100=IFCGEOMETRICCURVESET((#10));#101=IFCGEOMETRICSET((#32));");
  ItemMeshCache cache;
  auto items = mesh_item(*m, 100, cache);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<ItemMeshData>(items[0]).source, "curve_set");
  auto none = mesh_item(*m, 101, cache);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(std::get<Unhandled>(none[0]).keyword, "IFCGEOMETRICSET");
}

// The 3D form of indexed poly-curves, checked directly.
TEST(IndexedPolyCurve3d, JoinsClosesAndFallsBack) {
  const Polyline3 square = {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
  auto closed = indexed_polycurve_3d(square, "IFCLINEINDEX((1,2,3,4,1))", 1.0f);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->size(), 4u);  // the repeated closing point is dropped
  auto clockwise = indexed_polycurve_3d(square, "IFCLINEINDEX((1,4,3,2))", 1.0f);
  ASSERT_TRUE(clockwise);
  EXPECT_EQ((*clockwise)[1].y, 1.0f);  // no orientation rule in 3D: kept as listed
  auto joined = indexed_polycurve_3d(square, "IFCLINEINDEX((1,2)),IFCLINEINDEX((2,3))", 1.0f);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->size(), 3u);
  // Collinear or repeated arc points: the straight pair from the first to the third.
  const Polyline3 line = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {0, 0, 0}};
  for (const char* s : {"IFCARCINDEX((1,2,3))", "IFCARCINDEX((1,1,3))", "IFCARCINDEX((1,2,4))"}) {
    auto pair = indexed_polycurve_3d(line, s, 1.0f);
    ASSERT_TRUE(pair) << s;
    EXPECT_EQ(pair->size(), 2u) << s;
  }
  const float nan = std::nanf("");
  auto with_nan = indexed_polycurve_3d({{0, 0, 0}, {nan, 1, 0}, {2, 0, 0}}, "IFCARCINDEX((1,2,3))", 1.0f);
  ASSERT_TRUE(with_nan);
  EXPECT_EQ(with_nan->size(), 2u);
  for (const char* s : {"IFCLINEINDEX((1,5))", "IFCARCINDEX((1,2))", "IFCLINEINDEX((0,1))", ""}) {
    EXPECT_FALSE(indexed_polycurve_3d(square, s, 1.0f)) << s;
  }
  // A millimetre model: radius 1000 units is one metre, 32 segments per turn.
  auto mm = indexed_polycurve_3d({{0, 0, 0}, {1000, 1000, 0}, {2000, 0, 0}}, "IFCARCINDEX((1,2,3))", 0.001f);
  ASSERT_TRUE(mm);
  EXPECT_EQ(mm->size(), 17u);
}

}  // namespace
}  // namespace brenlow::mesh
