// Triangulated and polygonal face sets.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "geometry/faceset.h"
#include "geometry/item_mesh.h"
#include "mesh_fixture.h"

namespace brenlow::mesh {
namespace {

using testing::Model;
using Indices = std::vector<std::uint32_t>;

// Checks the three steps that turn a record's numbers into zero-based indices: reading numbers out
// of a list, reading a whole list value, and mapping one-based loop entries with or without a
// PnIndex.
TEST(FaceSets, IndexConversion) {
  // Negative numbers clamp to 0, fractions truncate (2.9 gives 2), and 1.E20 saturates at
  // UINT32_MAX, so a huge index stays out of range instead of wrapping to a valid point. The
  // string and the reference are dropped without leaving a gap.
  EXPECT_EQ(integer_items_u32("1,-3,2.9,'x',#4,1.E20,0"), (Indices{1, 0, 2, UINT32_MAX, 0}));
  EXPECT_FALSE(integer_list_u32("$"));
  EXPECT_EQ(*integer_list_u32("(3,1)"), (Indices{3, 1}));
  const Indices pn{3, 1, 2};
  // Without a PnIndex each entry just loses one, and 0 stays at 0 instead of wrapping below zero.
  EXPECT_EQ(face_index_list(nullptr, {1, 0, 3}), (Indices{0, 0, 2}));
  // With pn = (3,1,2), entry 1 reads 3 and gives 2, entry 2 reads 1 and gives 0, entry 3 reads 2
  // and gives 1. Entry 4 lies past the end of pn and is dropped; entry 0 counts as the first and
  // gives 2.
  EXPECT_EQ(face_index_list(&pn, {1, 2, 3, 4, 0}), (Indices{2, 0, 1, 2}));
}

TEST(FaceSets, PointListsAndOrigin) {
  Model m(
      "#1=IFCCARTESIANPOINTLIST3D(((500.,700.,5.),(501.,700.,5.),(500.,701.,6.)));"
      "#2=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,1.),(2.,0.,0.,9.),7.,(0.,3.,0.)));"
      "#3=IFCCARTESIANPOINTLIST2D(((0.,0.),(1.,0.)));#4=IFCCARTESIANPOINTLIST3D($);");
  auto pts = cartesian_point_list_3d(*m, 2);
  ASSERT_TRUE(pts);
  ASSERT_EQ(pts->size(), 3u);  // the 2D point and the number are dropped; later points move up
  // The point written as (2.,0.,0.,9.) keeps its first three numbers.
  EXPECT_EQ((*pts)[1], (std::array<double, 3>{2, 0, 0}));
  // A 2D list is refused as a whole, and so is a 3D list whose coordinates are $.
  EXPECT_FALSE(cartesian_point_list_3d(*m, 3));
  EXPECT_FALSE(cartesian_point_list_3d(*m, 4));

  Model f(std::string("#1=IFCCARTESIANPOINTLIST3D(((500.,700.,5.),(501.,700.,5.),(500.,701.,6.)));") +
          "#10=IFCTRIANGULATEDFACESET(#1,$,$,((1,2,3)),$);");
  auto mesh = mesh_triangulated_face_set(*f, 10);
  ASSERT_TRUE(mesh);
  // The origin is the lowest value of each axis, and vertices are offsets from it, so large
  // coordinates don't use up float precision: (501,700,5) becomes (1,0,0).
  EXPECT_EQ(mesh->origin, (std::array<double, 3>{500, 700, 5}));
  EXPECT_EQ(mesh->vertices, (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 1}));
}

TEST(FaceSets, TriangulatedIndices) {
  // List #2 has five entries, but (1.,1.) is dropped, leaving four points. Triangle (1,2,4) then
  // gives 0,1,3, while (2,3,5) needs a fifth point and is dropped.
  const std::string pts =
      "#1=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(0.,1.,0.)));"
      "#2=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,1.),(1.,0.,0.),(0.,1.,0.),(1.,1.,0.)));";
  struct Case {
    const char* name;
    const char* record;
    Indices want;  // empty: no mesh
  } cases[] = {
      {"out of range triangle dropped", "IFCTRIANGULATEDFACESET(#1,$,$,((1,2,3),(2,3,4)),$)", {0, 1, 2}},
      {"zero names the first point", "IFCTRIANGULATEDFACESET(#1,$,$,((0,1,2)),$)", {0, 0, 1}},
      {"negative and huge indices", "IFCTRIANGULATEDFACESET(#1,$,$,((-5,2,3),(1,2,99999999999)),$)", {0, 1, 2}},
      {"four numbers: the first three", "IFCTRIANGULATEDFACESET(#1,$,$,((3,2,1,1)),$)", {2, 1, 0}},
      {"PnIndex not read", "IFCTRIANGULATEDFACESET(#1,$,.T.,((1,2,3)),(3,2,1))", {0, 1, 2}},
      {"short and odd items skipped", "IFCTRIANGULATEDFACESET(#1,$,$,((1,2),5,(1,'a',2,$,3)),$)", {0, 1, 2}},
      {"a dropped 2D point moves later points up", "IFCTRIANGULATEDFACESET(#2,$,$,((1,2,4),(2,3,5)),$)", {0, 1, 3}},
      {"no triangle", "IFCTRIANGULATEDFACESET(#1,$,$,((4,5,6)),$)", {}},
      {"CoordIndex missing", "IFCTRIANGULATEDFACESET(#1,$,$)", {}},
      {"Coordinates not a point list", "IFCTRIANGULATEDFACESET(#10,$,$,((1,2,3)),$)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m(pts + "#10=" + c.record + ";");
    auto mesh = mesh_triangulated_face_set(*m, 10);
    // A set with no usable triangle gives no value at all, not an empty mesh, so there is nothing
    // to dereference below.
    if (c.want.empty()) {
      EXPECT_FALSE(mesh);
      continue;
    }
    ASSERT_TRUE(mesh);
    EXPECT_EQ(mesh->indices, c.want);
  }
}

// A cube [0, 1]^3 as a polygonal face set (#10), faces outward, with a few more faces after it.
constexpr const char* kCubePoints =
    "#1=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(1.,1.,0.),(0.,1.,0.),"
    "(0.,0.,1.),(1.,0.,1.),(1.,1.,1.),(0.,1.,1.)));"
    "#2=IFCINDEXEDPOLYGONALFACE((1,4,3,2));#3=IFCINDEXEDPOLYGONALFACE((5,6,7,8));"
    "#4=IFCINDEXEDPOLYGONALFACE((1,2,6,5));#5=IFCINDEXEDPOLYGONALFACE((2,3,7,6));"
    "#6=IFCINDEXEDPOLYGONALFACE((3,4,8,7));#7=IFCINDEXEDPOLYGONALFACE((4,1,5,8));";

TEST(FaceSets, PolygonalCubeIsClosed) {
  Model m(std::string(kCubePoints) +
          "#10=IFCPOLYGONALFACESET(#1,.T.,(#2,#3,#4,#5,#6,#7),$);"
          "#11=IFCPOLYGONALFACESET(#1,.T.,(#2,#3,#4,#5,#6,#7,#2,#3));"
          "#12=ifcpolygonalfaceset(#1,$,(#2,#3,#4,#5,#6,#7));");
  // #11 lists two faces twice, and #12 has a lower-case keyword and no closed flag; all three must
  // give the same cube.
  for (StepId id : {10, 11, 12}) {
    SCOPED_TRACE(id);
    auto mesh = mesh_polygonal_face_set(*m, id);
    ASSERT_TRUE(mesh);
    // Faces share the eight listed points. Six quads of two triangles each make the twelve
    // triangles.
    EXPECT_EQ(mesh->vertices.size(), 8u * 3);
    EXPECT_EQ(mesh->indices.size(), 12u * 3);  // faces listed again add nothing
    EXPECT_TRUE(testing::is_closed(mesh->indices));
    EXPECT_NEAR(testing::volume(*mesh), 1.0, 1e-9);
  }
}

TEST(FaceSets, PolygonalFaces) {
  // Points 1 to 4 form a 4 x 4 square and points 5 to 8 a unit square inside it, wound the other
  // way. No face uses the ninth.
  const std::string pts =
      "#1=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(4.,0.,0.),(4.,4.,0.),(0.,4.,0.),"
      "(1.,1.,0.),(1.,2.,0.),(2.,2.,0.),(2.,1.,0.),(9.,9.,9.)));";
  struct Case {
    const char* name;
    const char* records;  // the face set is #10
    // A loop of n points gives n - 2 triangles, and a void of k points adds k + 2: the square with
    // its void has 2 + 6 = 8, covering 16 - 1 = 15. One bad void makes the face drop its good void
    // too, leaving 2 triangles and 16.
    std::size_t triangles;
    double area;
  } cases[] = {
      {"void cut out",
       "#2=IFCINDEXEDPOLYGONALFACEWITHVOIDS((1,2,3,4),((5,6,7,8)));#10=IFCPOLYGONALFACESET(#1,$,(#2),$);", 8, 15},
      {"void of two indices ignored",
       "#2=IFCINDEXEDPOLYGONALFACEWITHVOIDS((1,2,3,4),((5,6)));#10=IFCPOLYGONALFACESET(#1,$,(#2),$);", 2, 16},
      {"void out of range: the outer loop alone",
       "#2=IFCINDEXEDPOLYGONALFACEWITHVOIDS((1,2,3,4),((5,6,7,8),(5,6,70)));#10=IFCPOLYGONALFACESET(#1,$,(#2),$);", 2,
       16},
      {"voids of a face without voids are not read",
       "#2=IFCINDEXEDPOLYGONALFACE((1,2,3,4),((5,6,7,8)));#10=IFCPOLYGONALFACESET(#1,$,(#2),$);", 2, 16},
      {"face out of range skipped, others kept",
       "#2=IFCINDEXEDPOLYGONALFACE((1,2,30));#3=IFCINDEXEDPOLYGONALFACE((1,2,3));"
       "#10=IFCPOLYGONALFACESET(#1,$,(#2,#3),$);",
       1, 8},
      {"PnIndex maps the loop",
       "#2=IFCINDEXEDPOLYGONALFACE((1,2,3));#10=IFCPOLYGONALFACESET(#1,$,(#2),(3,1,2));", 1, 8},
      {"a face mapped to two points through a short PnIndex",
       "#2=IFCINDEXEDPOLYGONALFACE((1,2,3));#3=IFCINDEXEDPOLYGONALFACE((1,2,5));"
       "#10=IFCPOLYGONALFACESET(#1,$,(#3,#2),(1,2,3,4));",
       1, 8},
      {"odd face entries skipped",
       "#2=IFCINDEXEDPOLYGONALFACE((1,2,3));#3=IFCCARTESIANPOINT((0.,0.));#4=IFCINDEXEDPOLYGONALFACE(1);"
       "#10=IFCPOLYGONALFACESET(#1,$,(#3,#4,#99,$,7,#2));",
       1, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m(pts + c.records);
    auto mesh = mesh_polygonal_face_set(*m, 10);
    ASSERT_TRUE(mesh);
    EXPECT_EQ(mesh->vertices.size(), 9u * 3);  // every point, used or not
    EXPECT_EQ(mesh->indices.size(), 3 * c.triangles);
    double area = 0;
    // Sums signed areas in the xy plane, where all the faces lie. A triangle turned the wrong way
    // subtracts, so the total checks winding as well as cover.
    for (std::size_t t = 0; t + 2 < mesh->indices.size(); t += 3) {
      const float* a = &mesh->vertices[3 * mesh->indices[t]];
      const float* b = &mesh->vertices[3 * mesh->indices[t + 1]];
      const float* d = &mesh->vertices[3 * mesh->indices[t + 2]];
      area += ((b[0] - a[0]) * (d[1] - a[1]) - (b[1] - a[1]) * (d[0] - a[0])) / 2.0;
    }
    EXPECT_NEAR(area, c.area, 1e-6);
  }
  // PnIndex (3, 1, 2) and the face (1, 2, 3) name the points (2, 0, 1) in that order.
  Model m(pts + "#2=IFCINDEXEDPOLYGONALFACE((1,2,3));#10=IFCPOLYGONALFACESET(#1,$,(#2),(3,1,2));");
  // The table checks only count and area, which any rotation of these corners would also satisfy,
  // so the order is compared here.
  EXPECT_EQ(mesh_polygonal_face_set(*m, 10)->indices, (Indices{2, 0, 1}));
}

TEST(FaceSets, DispatchAndFaceSetsWithoutTriangles) {
  Model m(std::string(kCubePoints) +
          "#10=IFCPOLYGONALFACESET(#1,$,(#2,#3,#4,#5,#6,#7));"
          "#11=IFCTRIANGULATEDFACESET(#1,$,$,((1,2,3)),$);"
          "#12=ifctriangulatedfaceset(#1,$,$,((10,20,30)),$);"
          "#13=IFCPOLYGONALFACESET(#1,$,(#8,#9));#8=IFCINDEXEDPOLYGONALFACE((1,2));"
          "#9=IFCINDEXEDPOLYGONALFACE((1,2,30));#14=IFCPOLYGONALFACESET(#1,$);");
  struct Case {
    StepId id;
    const char* source;  // nullptr: Unhandled
    const char* keyword;
  } cases[] = {{10, "polygonal_faceset", nullptr},
               {11, "triangulated_faceset", nullptr},
               {12, nullptr, "IFCTRIANGULATEDFACESET"},
               {13, nullptr, "IFCPOLYGONALFACESET"},
               {14, nullptr, "IFCPOLYGONALFACESET"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A fresh cache for each case, so that what it contains comes from these two calls alone.
    ItemMeshCache cache;
    auto out = mesh_item(*m, c.id, cache);
    mesh_item(*m, c.id, cache);  // a result is kept once its item is met again
    ASSERT_EQ(out.size(), 1u);
    if (c.source) {
      EXPECT_EQ(std::get<ItemMeshData>(out[0]).source, c.source);
      EXPECT_TRUE(cache.contains(c.id));
    } else {
      // The keyword is reported in upper case even for #12, which is written in lower case.
      EXPECT_EQ(std::get<Unhandled>(out[0]).keyword, c.keyword);
      // An unhandled item is not cached, even after being met twice.
      EXPECT_FALSE(cache.contains(c.id));
    }
  }
}

TEST(FaceSets, NonFiniteAndFarCoordinates) {
  Model m(
      "#1=IFCCARTESIANPOINTLIST3D(((-1.E999,0.,+nan),(2000000.25,1000000.5,3.),(2000001.25,1000000.5,3.),"
      "(2000000.25,1000001.5,3.)));"
      "#10=IFCTRIANGULATEDFACESET(#1,$,$,((2,3,4),(1,2,3)),$);"
      "#2=IFCINDEXEDPOLYGONALFACE((1,2,3,4));#11=IFCPOLYGONALFACESET(#1,$,(#2));");
  auto tri = mesh_triangulated_face_set(*m, 10);
  ASSERT_TRUE(tri);
  // The corner is taken over finite coordinates only, so the good points keep full precision.
  EXPECT_EQ(tri->origin, (std::array<double, 3>{2000000.25, 0, 3}));
  EXPECT_EQ(tri->vertices[3], 0.0f);
  EXPECT_EQ(tri->vertices[6], 1.0f);
  // The triangle that uses the non-finite point is kept; only indices decide what is dropped.
  EXPECT_EQ(tri->indices.size(), 6u);
  auto poly = mesh_polygonal_face_set(*m, 11);
  ASSERT_TRUE(poly);
  // How the quad with the bad corner is split is left open; its indices must be in range and make
  // at least two triangles.
  for (std::uint32_t i : poly->indices) EXPECT_LT(i, 4u);
  EXPECT_GE(poly->indices.size(), 6u);
}

TEST(FaceSets, SharedFacesStopAtTheWorkBound) {
  std::string s = "#1=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(1.,1.,0.)));";
  std::string list;
  // Builds 2000 separate faces over the same three points, each loop naming them four times:
  // 24,000 corners in all. Ids start at 100 to stay clear of #1 and #10.
  for (int f = 0; f < 2000; ++f) {
    s += '#';
    s += std::to_string(100 + f);
    s += "=IFCINDEXEDPOLYGONALFACE((1,2,3,1,2,3,1,2,3,1,2,3));";
    list += f ? ",#" : "#";
    list += std::to_string(100 + f);
  }
  Model m(s + "#10=IFCPOLYGONALFACESET(#1,$,(" + list + "));");
  FaceWork small;
  small.limit = 10000;
  // Passing the limit gives no mesh rather than a partial one, and the flag tells this apart from
  // a set with no triangles.
  EXPECT_FALSE(mesh_polygonal_face_set(*m, 10, small));
  EXPECT_TRUE(small.exceeded);
  // The same set is meshed when no bound is passed, so it is the small limit that stopped it
  // above.
  EXPECT_TRUE(mesh_polygonal_face_set(*m, 10));
}

}  // namespace
}  // namespace brenlow::mesh
