// CSG primitives: block, rectangular pyramid, cylinder, cone and sphere, and their dispatch.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "geometry/csg_primitives.h"
#include "geometry/item_mesh.h"
#include "mesh_fixture.h"

namespace brenlow::mesh {
namespace {

using testing::Model;

using Kernel = std::optional<OffsetMesh> (*)(const EntityTable&, StepId);

struct Case {
  const char* name;
  std::string units;
  const char* record;  // written as #100
  Kernel kernel;
  std::size_t vertices, triangles;
  Vec3d lo, hi;
  double volume, volume_tol;
};

// Volumes of the round solids: the cylinder's and cone's rings keep the circle's area, so theirs
// are exact; the sphere's polyhedron has its vertices on the sphere, so it stays inside it, by
// 2.3 % with 32 x 12 segments and 23 % with 8 x 4 (the exact polyhedra's volumes).
TEST(CsgPrimitives, CountsBoxesAndVolumes) {
  const double pi = M_PI;
  const double k32 = 1.0032194, k8 = 1.0539074;  // ring radius factors of 32 and 8 segments
  const Case cases[] = {
      {"block", "", "IFCBLOCK($,1.,2.,3.)", mesh_block, 8, 12, {0, 0, 0}, {1, 2, 3}, 6, 1e-9},
      {"block, integer lengths", "", "IFCBLOCK($,1,2,3)", mesh_block, 8, 12, {0, 0, 0}, {1, 2, 3}, 6, 1e-9},
      {"pyramid", "", "IFCRECTANGULARPYRAMID($,2.,2.,1.)", mesh_rectangular_pyramid, 5, 6, {0, 0, 0}, {2, 2, 1},
       4.0 / 3, 1e-9},
      {"cylinder", "", "IFCRIGHTCIRCULARCYLINDER($,2.,1.)", mesh_right_circular_cylinder, 66, 128,
       {-k32, -k32 * std::sin(2 * pi * 8 / 32), 0}, {k32, k32, 2}, 2 * pi, 1e-5},
      {"cylinder in millimetres", testing::kMillimetreUnits, "IFCRIGHTCIRCULARCYLINDER($,2.,1.)",
       mesh_right_circular_cylinder, 18, 32, {-k8, -k8, 0}, {k8, k8, 2}, 2 * pi, 1e-5},
      {"cone", "", "IFCRIGHTCIRCULARCONE($,2.,1.)", mesh_right_circular_cone, 34, 64, {-k32, -k32, 0},
       {k32, k32, 2}, 2 * pi / 3, 1e-5},
      {"cone of radius 0", "", "IFCRIGHTCIRCULARCONE($,2.,0.)", mesh_right_circular_cone, 10, 16, {0, 0, 0},
       {0, 0, 2}, 0, 1e-9},
      {"sphere", "", "IFCSPHERE($,1.)", mesh_sphere, 354, 704, {-1, -1, -1}, {1, 1, 1}, 4 * pi / 3 * 0.976659,
       1e-5},
      {"sphere of 0.1", testing::kMetreUnits, "IFCSPHERE($,0.1)", mesh_sphere, 354, 704, {-0.1, -0.1, -0.1},
       {0.1, 0.1, 0.1}, 4 * pi / 3e3 * 0.976659, 1e-5},
      {"sphere of 8 segments", testing::kMetreUnits, "IFCSPHERE($,0.001)", mesh_sphere, 26, 48,
       {-0.001, -0.001, -0.001}, {0.001, 0.001, 0.001}, 4 * pi / 3e9 * 0.768468, 1e-5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m(c.units + "#100=" + c.record + ";");
    auto mesh = c.kernel(*m, 100);
    ASSERT_TRUE(mesh);
    EXPECT_EQ(mesh->vertices.size(), 3 * c.vertices);
    EXPECT_EQ(mesh->indices.size(), 3 * c.triangles);
    EXPECT_EQ(mesh->origin, (std::array<double, 3>{0, 0, 0}));
    EXPECT_TRUE(testing::is_closed(mesh->indices));
    const auto b = testing::bbox(mesh->vertices);
    const double tol = 1e-5 * std::max(1.0, c.hi.z - c.lo.z);
    EXPECT_NEAR(b.lo.x, c.lo.x, tol);
    EXPECT_NEAR(b.lo.y, c.lo.y, tol);
    EXPECT_NEAR(b.lo.z, c.lo.z, tol);
    EXPECT_NEAR(b.hi.x, c.hi.x, tol);
    EXPECT_NEAR(b.hi.y, c.hi.y, tol);
    EXPECT_NEAR(b.hi.z, c.hi.z, tol);
    const double v = testing::volume(*mesh);
    if (c.volume == 0) {
      EXPECT_NEAR(v, 0.0, 1e-12);
    } else {
      EXPECT_NEAR(v / c.volume, 1.0, c.volume_tol) << v;
    }
  }
}

TEST(CsgPrimitives, PyramidApexStandsOverTheCentreOfItsBase) {
  Model m("#1=IFCRECTANGULARPYRAMID($,2.,4.,3.);");
  auto p = mesh_rectangular_pyramid(*m, 1);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->vertices.size(), 15u);
  EXPECT_EQ(p->vertices[12], 1.0f);
  EXPECT_EQ(p->vertices[13], 2.0f);
  EXPECT_EQ(p->vertices[14], 3.0f);
  // Every slanted face leans inwards by the same amount from its base edge.
  EXPECT_NEAR(testing::volume(*p), 2.0 * 4.0 * 3.0 / 3, 1e-9);
}

TEST(CsgPrimitives, PositionAndOddDimensions) {
  Model m(
      "#1=IFCCARTESIANPOINT((10.,0.,5.));#2=IFCDIRECTION((1.,0.,0.));#3=IFCDIRECTION((0.,1.,0.));\n"
      "#4=IFCAXIS2PLACEMENT3D(#1,#2,#3);\n"  // z along world x, x along world y
      "#5=IFCLOCALPLACEMENT($,$);\n"
      "#10=IFCBLOCK(#4,1.,2.,3.);\n"
      "#11=ifcblock(#5,1.,2.,3.);\n"
      "#12=IFCBLOCK($,-1.,2.,3.);\n"
      "#13=IFCBLOCK($,1.,$,3.);\n"
      "#14=IFCBLOCK($,1.,IFCPOSITIVELENGTHMEASURE(2.),3.);\n"
      "#15=IFCBLOCK($,1.,2.);\n"
      "#16=IFCBLOCK();\n"
      "#17=IFCSPHERE($,'1');\n"
      "#18=IFCRIGHTCIRCULARCYLINDER($,2.);\n"
      "#19=IFCRIGHTCIRCULARCONE($,2.,1.E39);\n");
  auto placed = mesh_block(*m, 10);
  ASSERT_TRUE(placed);
  const auto b = testing::bbox(placed->vertices);
  EXPECT_NEAR(b.lo.x, 10.0, 1e-6);
  EXPECT_NEAR(b.hi.x, 13.0, 1e-6);  // Z length along world x
  EXPECT_NEAR(b.hi.y, 1.0, 1e-6);   // X length along world y
  EXPECT_NEAR(b.lo.z, 5.0, 1e-6);   // Y length along world z
  EXPECT_NEAR(b.hi.z, 7.0, 1e-6);
  EXPECT_NEAR(testing::volume(*placed), 6.0, 1e-5);

  auto lower = mesh_block(*m, 11);  // lower-case keyword; Position not an axis placement
  ASSERT_TRUE(lower);
  EXPECT_NEAR(testing::bbox(lower->vertices).hi.z, 3.0, 1e-9);

  auto mirrored = mesh_block(*m, 12);  // meshed as it comes: faces turned inward
  ASSERT_TRUE(mirrored);
  EXPECT_TRUE(testing::is_closed(mirrored->indices));
  EXPECT_NEAR(testing::volume(*mirrored), -6.0, 1e-9);

  for (StepId id : {13, 14, 15, 16, 99}) EXPECT_FALSE(mesh_block(*m, id)) << id;
  EXPECT_FALSE(mesh_block(*m, 17));  // another keyword
  EXPECT_FALSE(mesh_sphere(*m, 17));
  EXPECT_FALSE(mesh_right_circular_cylinder(*m, 18));
  // A radius beyond the float range would place every vertex at infinity or NaN.
  EXPECT_FALSE(mesh_right_circular_cone(*m, 19));
}

TEST(CsgPrimitives, DispatchTagsEachPrimitive) {
  Model m(
      "#1=IFCBLOCK($,1.,1.,1.);#2=IFCSPHERE($,1.);#3=IFCRECTANGULARPYRAMID($,1.,1.,1.);\n"
      "#4=IFCRIGHTCIRCULARCONE($,1.,1.);#5=IFCRIGHTCIRCULARCYLINDER($,1.,1.);\n"
      "#6=IFCBLOCK($,1.,$,1.);\n");
  ItemMeshCache cache;
  const std::pair<StepId, std::string_view> tags[] = {
      {1, "csg_block"}, {2, "csg_sphere"}, {3, "csg_pyramid"}, {4, "csg_cone"}, {5, "csg_cylinder"}};
  for (const auto& [id, tag] : tags) {
    auto items = mesh_item(*m, id, cache);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::get<ItemMeshData>(items[0]).source, tag);
    mesh_item(*m, id, cache);  // kept once met again
    EXPECT_TRUE(cache.contains(id));
  }
  auto bad = mesh_item(*m, 6, cache);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(std::get<Unhandled>(bad[0]).keyword, "IFCBLOCK");
  EXPECT_FALSE(cache.contains(6));
}

}  // namespace
}  // namespace brenlow::mesh
