// Boolean results, CSG solids and half-space items as the item dispatcher meshes them: operand
// flags and source tags (the raw view), the half-space difference and its unusable operands, and
// the solid operations evaluated with their fallbacks.
#include <gtest/gtest.h>

#include <string>

#include "cut/cutter_strip.h"
#include "geometry/clip/halfspace.h"
#include "geometry/item_mesh.h"
#include "mesh_fixture.h"

namespace brenlow::mesh {
namespace {

using testing::Model;

// #10 a 1 x 1 x 1 box (x, y -0.5..0.5, z 0..1), #11 a second one; planes at z = 0.5 facing +z.
constexpr const char* kBase =
    "#1=IFCCARTESIANPOINT((0.,0.,0.));#2=IFCAXIS2PLACEMENT3D(#1,$,$);#3=IFCDIRECTION((0.,0.,1.));"
    "#4=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);#10=IFCEXTRUDEDAREASOLID(#4,$,#3,1.);"
    "#11=IFCEXTRUDEDAREASOLID(#4,$,#3,2.);#5=IFCCARTESIANPOINT((0.,0.,0.5));"
    "#6=IFCAXIS2PLACEMENT3D(#5,$,$);#7=IFCPLANE(#6);#8=IFCCYLINDRICALSURFACE(#6,1.);";

std::vector<std::string> tags(const std::vector<ItemMesh>& items) {
  std::vector<std::string> out;
  for (const ItemMesh& e : items) {
    if (const auto* m = std::get_if<ItemMeshData>(&e)) {
      std::string tag;
      for (auto it = m->flags.rbegin(); it != m->flags.rend(); ++it) tag += std::string(*it) + "|";
      out.push_back(tag + std::string(m->source));
    } else {
      out.push_back("unhandled:" + std::get<Unhandled>(e).keyword);
    }
  }
  return out;
}

double item_volume(const std::vector<ItemMesh>& items) {
  double v = 0;
  for (const ItemMesh& e : items) {
    if (const auto* m = std::get_if<ItemMeshData>(&e)) v += testing::volume(m->mesh);
  }
  return v;
}

// The raw view keeps every operand as it is, flagged by role; only half-space differences are
// applied.
TEST(Booleans, OperandFlagsAndHalfSpaceDifferences) {
  const struct {
    const char* name;
    const char* records;  // #20 is the item meshed
    std::vector<std::string> tags;
    double volume;
  } cases[] = {
      {"union", "#20=IFCBOOLEANRESULT(.UNION.,#10,#11);",
       {"boolean_first_operand|extrusion", "boolean_union_operand|extrusion"}, 3},
      {"intersection", "#20=IFCBOOLEANRESULT(.INTERSECTION.,#10,#11);",
       {"boolean_first_operand|extrusion", "boolean_intersection_operand|extrusion"}, 3},
      {"difference with a solid", "#20=IFCBOOLEANRESULT(.DIFFERENCE.,#10,#11);",
       {"boolean_first_operand|extrusion", "boolean_second_operand|extrusion"}, 3},
      {"lower-case operator", "#20=IFCBOOLEANRESULT(.union.,#10,#11);",
       {"boolean_first_operand|extrusion", "boolean_second_operand|extrusion"}, 3},
      {"no first operand", "#20=IFCBOOLEANRESULT(.DIFFERENCE.,$,#11);", {"boolean_second_operand|extrusion"}, 2},
      {"half-space, agreement F", "#12=IFCHALFSPACESOLID(#7,.F.);#20=IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#10,#12);",
       {"boolean_first_operand|extrusion"}, 0.5},
      {"half-space, agreement T", "#12=IFCHALFSPACESOLID(#7,.T.);#20=IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#10,#12);",
       {"boolean_first_operand|extrusion"}, 0.5},
      {"half-space removing everything", "#12=IFCHALFSPACESOLID(#7,.F.);#13=IFCBOOLEANRESULT(.DIFFERENCE.,#10,#12);"
       "#14=IFCHALFSPACESOLID(#7,.T.);#20=IFCBOOLEANRESULT(.DIFFERENCE.,#13,#14);", {}, 0},
      {"two half-spaces", "#12=IFCHALFSPACESOLID(#7,.F.);#13=IFCBOOLEANRESULT(.DIFFERENCE.,#11,#12);"
       "#20=IFCBOOLEANRESULT(.DIFFERENCE.,#13,#12);", {"boolean_first_operand|boolean_first_operand|extrusion"}, 0.5},
      {"cylindrical base surface", "#12=IFCHALFSPACESOLID(#8,.F.);#20=IFCBOOLEANRESULT(.DIFFERENCE.,#10,#12);",
       {"boolean_first_operand|halfspace_unclipped|extrusion"}, 1},
      {"union with a half-space", "#12=IFCHALFSPACESOLID(#7,.F.);#20=IFCBOOLEANRESULT(.UNION.,#10,#12);",
       {"boolean_first_operand|extrusion", "boolean_union_operand|halfspace_plane:disagree"}, 1 + 40000.0 * 40000.0 * 0.01},
      {"CSG solid", "#12=IFCBLOCK(#2,1.,2.,3.);#20=IFCCSGSOLID(#12);", {"csg_branch|csg_block"}, 6},
      {"nested half-space cutter", "#12=IFCHALFSPACESOLID(#7,.F.);#13=IFCBOOLEANRESULT(.UNION.,#12,#11);"
       "#20=IFCBOOLEANRESULT(.DIFFERENCE.,#10,#13);",
       {"boolean_first_operand|extrusion", "boolean_second_operand|boolean_first_operand|halfspace_plane:disagree",
        "boolean_second_operand|boolean_union_operand|extrusion"}, 1 + 40000.0 * 40000.0 * 0.01 + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m(std::string(kBase) + c.records);
    ItemMeshCache cache(BooleanMode::Raw);
    const std::vector<ItemMesh> items = mesh_item(*m, 20, cache);
    EXPECT_EQ(tags(items), c.tags);
    EXPECT_NEAR(item_volume(items), c.volume, 1e-4 * std::max(1.0, c.volume));
  }
}

TEST(Booleans, SolidOperationsAreEvaluated) {
  // #15 is #10 moved by (0.5, 0, 0.5): they share a 0.5 x 1 x 0.5 block. #16 is #15 as a closed
  // triangulated face set (its vertices relative to its lowest corner) and #19 the same written
  // inside out, #17 lies 4 m away from #10, #18 is a single open triangle.
  const std::string base = std::string(kBase) +
      "#13=IFCCARTESIANPOINT((0.5,0.,0.5));#14=IFCAXIS2PLACEMENT3D(#13,$,$);"
      "#15=IFCEXTRUDEDAREASOLID(#4,#14,#3,1.);"
      "#30=IFCCARTESIANPOINTLIST3D(((0.,-0.5,0.5),(1.,-0.5,0.5),(1.,0.5,0.5),(0.,0.5,0.5),(0.,-0.5,1.5),"
      "(1.,-0.5,1.5),(1.,0.5,1.5),(0.,0.5,1.5)));"
      "#16=IFCTRIANGULATEDFACESET(#30,$,.T.,((1,3,2),(1,4,3),(5,6,7),(5,7,8),(1,2,6),(1,6,5),(3,4,8),(3,8,7),"
      "(1,5,8),(1,8,4),(2,3,7),(2,7,6)),$);"
      "#31=IFCCARTESIANPOINT((5.,0.,0.));#32=IFCAXIS2PLACEMENT3D(#31,$,$);"
      "#17=IFCEXTRUDEDAREASOLID(#4,#32,#3,1.);"
      "#33=IFCCARTESIANPOINTLIST3D(((0.,0.,0.2),(1.,0.,0.2),(0.,1.,0.2)));"
      "#18=IFCTRIANGULATEDFACESET(#33,$,.F.,((1,2,3)),$);"
      "#19=IFCTRIANGULATEDFACESET(#30,$,.T.,((1,2,3),(1,3,4),(5,7,6),(5,8,7),(1,6,2),(1,5,6),(3,8,4),(3,7,8),"
      "(1,8,5),(1,4,8),(2,7,3),(2,6,7)),$);";
  const std::string first = "boolean_first_operand|extrusion";
  const std::string fallback = "boolean_first_operand|boolean_fallback|extrusion";
  constexpr const char* kBounded =
      "#41=IFCCARTESIANPOINT((0.,-1.));#42=IFCCARTESIANPOINT((1.,-1.));#43=IFCCARTESIANPOINT((1.,1.));"
      "#44=IFCCARTESIANPOINT((0.,1.));#45=IFCPOLYLINE((#41,#42,#43,#44,#41));"
      "#12=IFCPOLYGONALBOUNDEDHALFSPACE(#7,.F.,#2,#45);";
  const struct {
    const char* name;
    std::string records;  // #20 is the item meshed
    std::vector<std::string> tags;
    double volume;
    double top;  // the highest z of the result
  } cases[] = {
      {"difference", "#20=IFCBOOLEANRESULT(.DIFFERENCE.,#10,#15);", {first}, 0.75, 1},
      {"union", "#20=IFCBOOLEANRESULT(.UNION.,#10,#15);", {first}, 1.75, 1.5},
      {"intersection", "#20=IFCBOOLEANRESULT(.INTERSECTION.,#10,#15);", {first}, 0.25, 1},
      {"cutter in another frame", "#20=IFCBOOLEANRESULT(.DIFFERENCE.,#10,#16);", {first}, 0.75, 1},
      {"cutter inside out", "#20=IFCBOOLEANRESULT(.DIFFERENCE.,#10,#19);", {first}, 0.75, 1},
      {"host inside out", "#20=IFCBOOLEANRESULT(.DIFFERENCE.,#19,#10);",
       {"boolean_first_operand|triangulated_faceset"}, 0.75, 1.5},
      {"nothing left", "#20=IFCBOOLEANRESULT(.DIFFERENCE.,#10,#11);", {}, 0, 0},
      {"nested", "#21=IFCBOOLEANRESULT(.UNION.,#10,#15);#20=IFCBOOLEANRESULT(.DIFFERENCE.,#21,#10);",
       {"boolean_first_operand|boolean_first_operand|extrusion"}, 0.75, 1.5},
      {"in a CSG solid", "#21=IFCBOOLEANRESULT(.INTERSECTION.,#10,#15);#20=IFCCSGSOLID(#21);",
       {"csg_branch|" + first}, 0.25, 1},
      {"difference, apart", "#20=IFCBOOLEANRESULT(.DIFFERENCE.,#10,#17);", {first}, 1, 1},
      {"union, apart", "#20=IFCBOOLEANRESULT(.UNION.,#10,#17);", {first}, 2, 1},
      {"intersection, apart", "#20=IFCBOOLEANRESULT(.INTERSECTION.,#10,#17);", {}, 0, 0},
      {"intersection with a missing operand", "#20=IFCBOOLEANRESULT(.INTERSECTION.,#10,#99);", {}, 0, 0},
      {"difference from a missing operand", "#20=IFCBOOLEANRESULT(.DIFFERENCE.,$,#10);", {}, 0, 0},
      {"union with a missing operand", "#20=IFCBOOLEANRESULT(.UNION.,#10,#99);", {first}, 1, 1},
      // The half-space keeps the part of #10 on the side its plane's normal points to.
      {"intersection with a half-space", "#12=IFCHALFSPACESOLID(#7,.F.);"
       "#20=IFCBOOLEANRESULT(.INTERSECTION.,#10,#12);", {first}, 0.5, 1},
      {"intersection with a half-space first", "#12=IFCHALFSPACESOLID(#7,.F.);"
       "#20=IFCBOOLEANRESULT(.INTERSECTION.,#12,#10);", {first}, 0.5, 1},
      // The bounded half-space over x 0..1 above z = 0.5.
      {"intersection with a bounded half-space", std::string(kBounded) +
       "#20=IFCBOOLEANRESULT(.INTERSECTION.,#10,#12);", {first}, 0.25, 1},
      // What cannot be evaluated keeps its first operand alone, marked: neither a cutter nor a
      // half-space's stand-in is ever material.
      {"open cutter", "#20=IFCBOOLEANRESULT(.DIFFERENCE.,#10,#18);", {fallback}, 1, 1},
      {"union with a half-space", "#12=IFCHALFSPACESOLID(#7,.F.);#20=IFCBOOLEANRESULT(.UNION.,#10,#12);",
       {fallback}, 1, 1},
      {"union with a bounded half-space", std::string(kBounded) + "#20=IFCBOOLEANRESULT(.UNION.,#10,#12);",
       {fallback}, 1, 1},
      // In a chain, an operand that cannot be subtracted leaves out only itself: the boolean that
      // falls back keeps its first operand as evaluated so far.
      {"open cutter, then a solid", "#21=IFCBOOLEANRESULT(.DIFFERENCE.,#10,#18);"
       "#20=IFCBOOLEANRESULT(.DIFFERENCE.,#21,#15);", {"boolean_first_operand|" + fallback}, 0.75, 1},
      {"a solid, then an open cutter", "#21=IFCBOOLEANRESULT(.DIFFERENCE.,#10,#15);"
       "#20=IFCBOOLEANRESULT(.DIFFERENCE.,#21,#18);", {"boolean_first_operand|" + fallback}, 0.75, 1},
      {"unhandled operand", "#19=IFCSWEPTDISKSOLID($,1.,$,$,$);#20=IFCBOOLEANRESULT(.DIFFERENCE.,#10,#19);",
       {"boolean_first_operand|boolean_fallback|extrusion", "unhandled:IFCSWEPTDISKSOLID"}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m(base + c.records);
    ItemMeshCache cache;
    const std::vector<ItemMesh> items = mesh_item(*m, 20, cache);
    EXPECT_EQ(tags(items), c.tags);
    EXPECT_NEAR(item_volume(items), c.volume, 1e-5 * std::max(1.0, c.volume));
    if (c.tags.size() != 1) continue;
    const OffsetMesh& mesh = std::get<ItemMeshData>(items[0]).mesh;
    EXPECT_TRUE(testing::is_closed(mesh.indices));
    EXPECT_NEAR(testing::bbox(mesh.vertices, mesh.origin).hi.z, c.top, 1e-6);
  }
}

TEST(Booleans, NestedBoundedHalfSpacesWithAStraightCorner) {
  // A 10 x 0.3 x 3 wall under two sloped roof planes, each removing what lies above it over a
  // boundary flush with the wall's faces (x 3.63..8.37 and x 6.55..12.06). #50 lists an extra
  // point on the first boundary's flush edge, as exporters write them; #51 does not. Both orders
  // of the two clips, and the first alone, against the volume computed exactly.
  const std::string base =
      "#1=IFCCARTESIANPOINT((0.,0.,0.));#2=IFCAXIS2PLACEMENT3D(#1,$,$);#3=IFCDIRECTION((0.,0.,1.));"
      "#4=IFCCARTESIANPOINT((5.,0.15));#5=IFCAXIS2PLACEMENT2D(#4,$);"
      "#6=IFCRECTANGLEPROFILEDEF(.AREA.,$,#5,10.,0.3);#10=IFCEXTRUDEDAREASOLID(#6,#2,#3,3.);"
      "#7=IFCDIRECTION((1.,0.,0.));#8=IFCAXIS2PLACEMENT3D(#1,#3,#7);"
      "#30=IFCCARTESIANPOINT((3.6262615091561354,0.));#31=IFCCARTESIANPOINT((5.036276263106455,0.));"
      "#32=IFCCARTESIANPOINT((8.367976132309195,0.));#33=IFCCARTESIANPOINT((8.367976132309195,0.3));"
      "#34=IFCCARTESIANPOINT((3.6262615091561354,0.3));"
      "#50=IFCPOLYLINE((#30,#31,#32,#33,#34,#30));#51=IFCPOLYLINE((#30,#32,#33,#34,#30));"
      "#52=IFCCARTESIANPOINT((3.6262615091561354,0.,1.4999204515958544));"
      "#53=IFCDIRECTION((0.10312300972988728,0.1747804843742614,0.9791922319678339));"
      "#54=IFCPLANE(#55);#55=IFCAXIS2PLACEMENT3D(#52,#53,$);"
      "#56=IFCPOLYGONALBOUNDEDHALFSPACE(#54,.F.,#8,#50);#57=IFCPOLYGONALBOUNDEDHALFSPACE(#54,.F.,#8,#51);"
      "#40=IFCCARTESIANPOINT((6.550385033450464,0.));#41=IFCCARTESIANPOINT((12.058021869975235,0.));"
      "#42=IFCCARTESIANPOINT((12.058021869975235,0.3));#43=IFCCARTESIANPOINT((6.550385033450464,0.3));"
      "#60=IFCPOLYLINE((#40,#41,#42,#43,#40));"
      "#61=IFCCARTESIANPOINT((6.550385033450464,0.,1.4437933669048768));"
      "#62=IFCDIRECTION((0.18065592616126133,-0.18305856083288125,0.9663606985223536));"
      "#63=IFCPLANE(#64);#64=IFCAXIS2PLACEMENT3D(#61,#62,$);#65=IFCPOLYGONALBOUNDEDHALFSPACE(#63,.F.,#8,#60);";
  const struct {
    const char* name;
    const char* records;  // #20 is the item meshed
    double volume;
  } cases[] = {
      {"extra point, clipped first", "#11=IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#10,#56);"
       "#20=IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#11,#65);", 5.483778},
      {"extra point, clipped second", "#11=IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#10,#65);"
       "#20=IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#11,#56);", 5.483778},
      {"four corners", "#11=IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#10,#57);"
       "#20=IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#11,#65);", 5.483778},
      {"extra point alone", "#20=IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#10,#56);", 6.472848},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m(base + c.records);
    ItemMeshCache cache;
    const std::vector<ItemMesh> items = mesh_item(*m, 20, cache);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_NEAR(item_volume(items), c.volume, 1e-5);
    EXPECT_TRUE(testing::is_closed(std::get<ItemMeshData>(items[0]).mesh.indices));
  }
}

TEST(Booleans, NestedCutterTagsAreStrippable) {
  EXPECT_TRUE(is_cutter_tag("boolean_second_operand|boolean_first_operand|halfspace_plane:disagree"));
  EXPECT_FALSE(is_cutter_tag("boolean_union_operand|halfspace_plane:disagree"));
}

TEST(HalfSpaceItems, SlabsAndBoundedPrisms) {
  Model m(std::string(kBase) +
          "#30=IFCPLANE($);#31=IFCHALFSPACESOLID(#30,.F.);#32=IFCHALFSPACESOLID(#30,.U.);"
          "#33=IFCHALFSPACESOLID(#8,.F.);"
          "#40=IFCCARTESIANPOINT((0.,0.));#41=IFCCARTESIANPOINT((1.,0.));#42=IFCCARTESIANPOINT((1.,2.));"
          "#43=IFCPOLYLINE((#40,#41,#42,#40));#44=IFCPOLYGONALBOUNDEDHALFSPACE(#8,.T.,$,#43);"
          "#45=IFCPOLYGONALBOUNDEDHALFSPACE(#8,.T.,$);");
  auto slab = mesh_halfspace_slab(*m, 31);
  ASSERT_TRUE(slab);
  EXPECT_FALSE(slab->agreement);
  testing::Box b = testing::bbox(slab->mesh.vertices);
  EXPECT_NEAR(b.lo.z, 0, 1e-6);
  EXPECT_NEAR(b.hi.z, 0.01, 1e-6);
  EXPECT_NEAR(b.hi.x, 20000, 1e-3);
  slab = mesh_halfspace_slab(*m, 32);
  ASSERT_TRUE(slab);
  EXPECT_TRUE(slab->agreement);
  b = testing::bbox(slab->mesh.vertices);
  // The 32-bit half turn tilts the 40 km square by 8.7e-8 radians: 1.7 mm at its corners.
  EXPECT_NEAR(b.lo.z, -0.01, 2e-3);
  EXPECT_NEAR(b.hi.z, 0, 2e-3);
  EXPECT_NEAR(testing::volume(slab->mesh), 40000.0 * 40000.0 * 0.01, 1e-3 * 40000.0 * 40000.0 * 0.01);
  EXPECT_FALSE(mesh_halfspace_slab(*m, 33));

  // A base surface that is not a plane still gives a prism and its record; the closing point of
  // the polyline is dropped; agreement T turns the frame half a turn about y.
  auto prism = mesh_bounded_halfspace_prism(*m, 44);
  ASSERT_TRUE(prism);
  EXPECT_TRUE(prism->agreement);
  EXPECT_EQ(prism->record.boundary.size(), 3u);
  EXPECT_FLOAT_EQ(prism->record.normal.z, -1.0f);
  EXPECT_NEAR(prism->record.normal.x, -8.742278e-8f, 1e-12);
  b = testing::bbox(prism->mesh.vertices);
  EXPECT_NEAR(b.lo.x, -1, 1e-6);  // mirrored across the y axis
  EXPECT_NEAR(b.lo.z, -1, 1e-6);
  EXPECT_FALSE(mesh_bounded_halfspace_prism(*m, 45));  // three arguments

  ItemMeshCache cache;
  EXPECT_EQ(tags(mesh_item(*m, 44, cache)), std::vector<std::string>{"halfspace_bounded:agree"});
  EXPECT_TRUE(std::get<ItemMeshData>(mesh_item(*m, 44, cache)[0]).bounded_halfspace);
  EXPECT_TRUE(mesh_item(*m, 33, cache).empty());
}

}  // namespace
}  // namespace brenlow::mesh
