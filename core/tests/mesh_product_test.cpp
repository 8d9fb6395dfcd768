// Item dispatch, mapped items and the item cache; product tessellation and frames; styles.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "geometry/item_mesh.h"
#include "geometry/product.h"
#include "geometry/step_read.h"
#include "geometry/styles.h"
#include "mesh_fixture.h"

namespace brenlow::mesh {
namespace {

using testing::Model;

// A 1 x 1 x 2 box (#10) centred on the z axis, and items around it.
constexpr const char* kItems =
    "#1=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);\n"
    "#2=IFCDIRECTION((0.,0.,1.));\n"
    "#10=IFCEXTRUDEDAREASOLID(#1,$,#2,2.);\n"
    "#11=ifcextrudedareasolid(#1,$,#2,3.);\n"
    "#12=ifcfoobar(1.);\n"
    "#13=IFCEXTRUDEDAREASOLID(#99,$,#2,2.);\n"
    // mapped items: origin at (5,0,0); target operators
    "#20=IFCCARTESIANPOINT((5.,0.,0.));#21=IFCAXIS2PLACEMENT3D(#20,$,$);\n"
    "#22=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#10));\n"
    "#23=IFCREPRESENTATIONMAP(#21,#22);\n"
    "#24=IFCMAPPEDITEM(#23,$);\n"
    "#25=IFCDIRECTION((0.,0.,2.));\n"
    "#26=IFCCARTESIANTRANSFORMATIONOPERATOR3D(#25,$,$,$,$);\n"
    "#27=IFCCARTESIANPOINT((0.,100.,0.));\n"
    "#28=IFCCARTESIANTRANSFORMATIONOPERATOR3DNONUNIFORM($,$,#27,2.,$,$,$);\n"
    "#29=IFCMAPPEDITEM(#23,#28);\n"
    "#30=IFCMAPPEDITEM(#22,$);\n"
    "#31=IFCDIRECTION(());\n"
    "#32=IFCCARTESIANTRANSFORMATIONOPERATOR3D(#31,$,$,$,$);\n"
    // a map of a representation that holds a mapped item: nesting composes
    "#33=IFCSHAPEREPRESENTATION($,'Body','MappedRepresentation',(#24));\n"
    "#34=IFCREPRESENTATIONMAP($,#33);\n"
    "#35=IFCMAPPEDITEM(#34,#28);\n";

TEST(ItemDispatch, CacheAndUnhandledItems) {
  Model m(kItems);
  ItemMeshCache cache;
  // An id with no record gives an empty list, not an Unhandled entry, and leaves nothing in the
  // cache.
  EXPECT_TRUE(mesh_item(*m, 999, cache).empty());
  EXPECT_FALSE(cache.contains(999));

  // An item reached once is not kept (most items belong to one product); the second time it is.
  auto first = mesh_item(*m, 10, cache);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(cache.contains(10));
  auto second = mesh_item(*m, 10, cache);
  EXPECT_TRUE(cache.contains(10));
  auto again = mesh_item(*m, 10, cache);  // from the cache: the same as meshed
  ASSERT_EQ(second.size(), 1u);
  ASSERT_EQ(again.size(), 1u);
  // The first and second calls both run before a cached copy can be served, so this checks that
  // meshing the item twice gives the same vertices. The comparison with again then covers the copy
  // read back from the cache.
  EXPECT_EQ(std::get<ItemMeshData>(second[0]).mesh.vertices, std::get<ItemMeshData>(first[0]).mesh.vertices);
  const auto& a = std::get<ItemMeshData>(first[0]);
  const auto& b = std::get<ItemMeshData>(again[0]);
  EXPECT_EQ(a.mesh.vertices, b.mesh.vertices);
  EXPECT_EQ(a.mesh.indices, b.mesh.indices);
  EXPECT_EQ(b.source, "extrusion");
  EXPECT_EQ(b.transform, kIdentityF);
  EXPECT_TRUE(b.flags.empty());
  EXPECT_EQ(b.item_id, 10u);

  auto lower = mesh_item(*m, 11, cache);  // keyword in lower case
  ASSERT_EQ(lower.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ItemMeshData>(lower[0]));

  for (StepId id : {12, 13}) {  // an unknown class, and an extrusion whose profile is missing
    // Two reaches would be enough to cache an item that meshes. Doing the same here shows that
    // failures stay out of the cache however often they are met.
    for (int reach = 0; reach < 2; ++reach) {
      auto u = mesh_item(*m, id, cache);
      ASSERT_EQ(u.size(), 1u);
      ASSERT_TRUE(std::holds_alternative<Unhandled>(u[0]));
    }
    EXPECT_FALSE(cache.contains(id));
  }
  // The record is written in lower case, but the keyword is reported in upper case, so warnings
  // built from it do not depend on the spelling in the data.
  EXPECT_EQ(std::get<Unhandled>(mesh_item(*m, 12, cache)[0]).keyword, "IFCFOOBAR");
  EXPECT_EQ(uppercase_type_name("ifcwall"), "IFCWALL");
  // A name with non-ASCII characters keeps its case, and the byte FF, which cannot occur in UTF-8,
  // is replaced by U+FFFD (EF BF BD). The result is therefore valid UTF-8.
  EXPECT_EQ(uppercase_type_name("ifc\xC3\x9C\xff" "wall"), "ifc\xC3\x9C\xEF\xBF\xBDwall");  // lenient, as written
}

TEST(ItemDispatch, MappedItems) {
  Model m(kItems);
  ItemMeshCache cache;
  // The walk goes from #24 through map #23 and representation #22 to box #10. The result carries
  // the id of the box, not of the mapped item, and the x = 5 of the mapping origin appears in its
  // transform.
  auto plain = mesh_item(*m, 24, cache);  // no target: the origin placement only
  ASSERT_EQ(plain.size(), 1u);
  const auto& p = std::get<ItemMeshData>(plain[0]);
  EXPECT_EQ(p.source, "mapped");
  EXPECT_EQ(p.item_id, 10u);
  EXPECT_EQ(p.transform[12], 5.0f);
  EXPECT_FALSE(cache.contains(24));
  // One reach through a map is enough to keep the box, while a directly reached item needs two.
  // The mapped item itself is not stored.
  EXPECT_TRUE(cache.contains(10));

  // Scale 2 on every axis (Scale2 and Scale3 unset), local origin (0, 100, 0), after the origin.
  auto scaled = mesh_item(*m, 29, cache);
  ASSERT_EQ(scaled.size(), 1u);
  const Mat4f& t = std::get<ItemMeshData>(scaled[0]).transform;
  EXPECT_EQ(t[0], 2.0f);
  EXPECT_EQ(t[5], 2.0f);
  EXPECT_EQ(t[10], 2.0f);
  // The operator is applied after the origin placement, so the origin is scaled as well: x = 2 * 5
  // = 10, and y = 2 * 0 + 100 = 100.
  EXPECT_EQ(t[12], 10.0f);
  EXPECT_EQ(t[13], 100.0f);

  // Nested: the inner mapping applies first, the outer one is leftmost.
  auto nested = mesh_item(*m, 35, cache);
  ASSERT_EQ(nested.size(), 1u);
  const Mat4f& n = std::get<ItemMeshData>(nested[0]).transform;
  // The inner item moves the box by 5 and the outer operator doubles that to 10. Composed the
  // other way round, x would stay 5, so this value checks the order.
  EXPECT_EQ(n[12], 10.0f);
  EXPECT_EQ(n[13], 100.0f);

  EXPECT_TRUE(mesh_item(*m, 30, cache).empty());  // MappingSource is not a representation map
}

TEST(ItemDispatch, CartesianTransformationOperators) {
  Model m(kItems);
  const Mat4f a = cartesian_transformation_operator(*m, 26);
  // Axis1 (0,0,2) normalises to X = (0,0,1) and the unset Axis2 gives Y = (0,1,0). Their cross
  // product is (-1,0,0), which is the third column here.
  const Mat4f want = {0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(a, want);  // Z is X x Y of the unorthogonalised axes
  const Mat4f zero = cartesian_transformation_operator(*m, 32);
  // An empty Axis1 list is read as a zero vector and kept, so the X column collapses to zero
  // instead of falling back to +x as an axis placement does.
  EXPECT_EQ(zero[0], 0.0f);
  EXPECT_EQ(zero[1], 0.0f);
  EXPECT_EQ(zero[2], 0.0f);
  // A record that is not a transformation operator gives the identity, even though #21 has a
  // location of (5,0,0).
  EXPECT_EQ(cartesian_transformation_operator(*m, 21), kIdentityF);
}

TEST(ItemDispatch, MappedItemCyclesAndFanOutStayBounded) {
  // A map whose representation holds the mapped item itself, beside a box.
  Model cyc(std::string(kItems) +
            "#40=IFCSHAPEREPRESENTATION($,'Body','MappedRepresentation',(#10,#42));\n"
            "#41=IFCREPRESENTATIONMAP($,#40);#42=IFCMAPPEDITEM(#41,$);");
  ItemMeshCache cache;
  ItemWalk walk;
  auto out = mesh_item(*cyc, 42, cache, walk);
  EXPECT_TRUE(walk.depth_exceeded);
  EXPECT_FALSE(walk.over_budget);
  // Each turn of the cycle adds one box before it descends again, so the count equals the depth
  // limit. What was gathered before the limit is kept, and only the flag tells the caller that the
  // walk was cut.
  EXPECT_EQ(out.size(), std::size_t(kMaxReferenceDepth));

  // Each level maps the next one twice: 2^60 boxes if multiplied out.
  std::string data = std::string(kItems) + "#100=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#10));\n";
  // Representations take ids 100 to 160, maps 201 to 260 and mapped items 301 to 360, so the three
  // series cannot collide with each other or with kItems.
  for (int i = 1; i <= 60; ++i) {
    data += fmt::format("#{}=IFCREPRESENTATIONMAP($,#{});#{}=IFCMAPPEDITEM(#{},$);", 200 + i, 100 + i - 1, 300 + i,
                        200 + i);
    data += fmt::format("#{}=IFCSHAPEREPRESENTATION($,'Body','MappedRepresentation',(#{},#{}));\n", 100 + i,
                        300 + i, 300 + i);
  }
  Model fan(data);
  ItemWalk w2;
  mesh_item(*fan, 360, cache, w2);
  // No item here refers back to itself, so a check for cycles alone would not stop this walk. A
  // limit on the total work has to, and the flag reports that it did.
  EXPECT_TRUE(w2.over_budget);
}

// ---- products -------------------------------------------------------------------------------

constexpr const char* kProducts =
    "#1=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);\n"
    "#2=IFCDIRECTION((0.,0.,1.));\n"
    "#3=IFCCARTESIANPOINT((0.,0.,10.));#4=IFCAXIS2PLACEMENT3D(#3,$,$);\n"
    "#10=IFCEXTRUDEDAREASOLID(#1,$,#2,2.);\n"
    "#11=IFCEXTRUDEDAREASOLID(#1,#4,#2,1.);\n"
    "#12=IFCFOOBAR();\n#13=IFCBARBAZ();\n"
    "#20=IFCSHAPEREPRESENTATION($,'Axis','Curve2D',(#12));\n"
    "#21=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#12,$,7.,#10,#11));\n"
    "#22=IFCPRODUCTDEFINITIONSHAPE($,$,(#20,#21));\n"
    "#23=IFCSHAPEREPRESENTATION($,'Box','BoundingBox',(#10));\n"
    "#24=IFCPRODUCTDEFINITIONSHAPE($,$,(#23));\n"
    "#25=IFCPRODUCTDEFINITIONSHAPE($,$,(#4));\n"
    "#26=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#12,#13));\n"
    "#27=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#12,#13,#10));\n"
    "#28=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#29));\n";

// Builds a job whose world matrix is changed only in its translation column. The double matrix,
// its float copy and the separate translation have to describe the same position, so they are
// filled from the same three numbers.
MeshJob job_at(std::optional<StepId> rep, double tx, double ty, double tz) {
  MeshJob j;
  j.representation = rep;
  j.world[12] = tx;
  j.world[13] = ty;
  j.world[14] = tz;
  for (int i = 0; i < 16; ++i) j.world_f32[i] = static_cast<float>(j.world[i]);
  j.translation = {tx, ty, tz};
  j.global_id = "0123456789012345678901";
  j.entity = "IfcWall";
  // The style test below keys its product colour by this same id, so the two have to change
  // together.
  j.step_id = 500;
  return j;
}

TEST(MeshProduct, SkipReasonsAndWarnings) {
  Model m(kProducts);
  ItemMeshCache cache;
  StyleIndex styles;
  struct Case {
    std::optional<StepId> rep;
    std::string_view reason;  // empty: meshed
    std::vector<std::string> warnings;
  };
  // An unhandled item costs the product its mesh only when nothing else can be meshed. #26 holds
  // two unknown items and is skipped, while #27 holds the same two and a box, so it is meshed and
  // still reports both warnings, in item order.
  const Case cases[] = {
      {std::nullopt, kSkipNoRepresentation, {}},
      {24, "", {}},                      // no body ranks: the first representation is meshed
      {25, kSkipNoBodyItems, {}},        // the first representation is not a shape representation
      {26, kSkipItemUnhandled, {"unhandled:IFCFOOBAR", "unhandled:IFCBARBAZ"}},
      {27, "", {"unhandled:IFCFOOBAR", "unhandled:IFCBARBAZ"}},
      {999, kSkipNoBodyItems, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rep ? *c.rep : 0);
    MeshOutcome o = mesh_product(*m, cache, styles, kFrameWorld, job_at(c.rep, 0, 0, 0));
    if (c.reason.empty()) {
      ASSERT_TRUE(std::holds_alternative<Meshed>(o));
      EXPECT_EQ(std::get<Meshed>(o).warnings, c.warnings);
    } else {
      ASSERT_TRUE(std::holds_alternative<Skipped>(o));
      const Skipped& s = std::get<Skipped>(o);
      EXPECT_EQ(s.reason, c.reason);
      EXPECT_EQ(s.warnings, c.warnings);
      // A skipped product keeps the ids from its job, so the reason can be traced back to the
      // element.
      EXPECT_EQ(s.step_id, 500u);
      EXPECT_EQ(s.global_id, "0123456789012345678901");
    }
  }
}

TEST(MeshProduct, SegmentsInstancesAndSource) {
  Model m(kProducts);
  ItemMeshCache cache;
  StyleIndex styles;
  // One colour is set for the second box only and another for the whole product, to show that the
  // two are kept apart in the result.
  styles.item_colours[11] = Rgba{0, 0, 1, 1};
  styles.product_colours[500] = Rgba{1, 0, 0, 0.5f};
  // Definition #22 lists an 'Axis' representation before the 'Body' one. Both boxes come from the
  // second, so the choice goes by identifier and not by position.
  MeshOutcome o = mesh_product(*m, cache, styles, kFrameWorld, job_at(22, 0, 0, 0));
  ASSERT_TRUE(std::holds_alternative<Meshed>(o));
  const Meshed& me = std::get<Meshed>(o);
  EXPECT_EQ(me.mesh.colour, (Rgba{1, 0, 0, 0.5f}));
  // An item without a colour of its own is left unset and is not given the product colour, so a
  // consumer can still tell inherited from explicit colours.
  EXPECT_FALSE(me.mesh.item_instances[0].colour);
  EXPECT_EQ(me.mesh.item_instances[1].colour, (Rgba{0, 0, 1, 1}));
  EXPECT_EQ(me.warnings, std::vector<std::string>{"unhandled:IFCFOOBAR"});  // "$" and 7. skipped
  ASSERT_EQ(me.mesh.segments.size(), 2u);
  EXPECT_EQ(me.source_tags, (std::vector<std::string>{"extrusion", "extrusion"}));
  // Equal tags collapse into one name, although source_tags keeps one entry for each item.
  EXPECT_EQ(me.mesh.mesh_source, "extrusion");
  EXPECT_EQ(me.triangle_count, 24u);
  // A box has 12 triangles, so the first one fills indices 0 to 35 and the second starts at 36.
  // Together they make the 24 triangles counted above.
  EXPECT_EQ(me.mesh.segments[1].index_start, 36u);
  // The second item's indices address its own vertices, which follow the first item's 8.
  const auto second = std::vector<std::uint32_t>(me.mesh.indices.begin() + 36, me.mesh.indices.end());
  EXPECT_EQ(*std::min_element(second.begin(), second.end()), 8u);
  EXPECT_EQ(*std::max_element(second.begin(), second.end()), 15u);
  ASSERT_EQ(me.mesh.item_instances.size(), 2u);
  EXPECT_EQ(me.mesh.item_instances[1].item_id, 11u);
  // Eight vertices of three floats each. The instance holds a separate copy for its item, not the
  // joined vertex list of the product.
  EXPECT_EQ(me.mesh.item_instances[1].vertices.size(), 24u);  // the item's own vertices

  // Tags are joined with "|". The two boolean tags give way to the shape tag beside them, an
  // unrecognised mixture becomes "composite", and a lone tag is returned as it is.
  EXPECT_EQ(mesh_source_of("csg_branch|boolean_first_operand|revolved"), "revolved");
  EXPECT_EQ(mesh_source_of("extrusion|whatever"), "composite");
  EXPECT_EQ(mesh_source_of("csg_branch"), "csg_branch");
}

TEST(MeshProduct, FramesKeepFarAwayModelsPrecise) {
  Model m(kProducts);
  ItemMeshCache cache;
  // The fraction .125 is a power of two, so the offset is exact in a double. In a float,
  // neighbouring values at this size are 0.125 apart, which is the tolerance allowed for absolute
  // coordinates below.
  const double far = 1234567.125;
  // The three modes share one cache, so a cached item must not hold anything that depends on the
  // frame. std::get throws if the product was skipped, which fails the test.
  auto run = [&](std::uint8_t mode) {
    return std::get<Meshed>(mesh_product(*m, cache, StyleIndex{}, mode, job_at(22, far, -far, 3.0)));
  };
  const Meshed world = run(kFrameWorld), absolute = run(kFrameAbsolute), local = run(kFrameLocal);
  for (const Meshed* me : {&world, &absolute, &local}) {
    // The origin is reported in every mode, including local, where the vertices do not include the
    // world matrix and a consumer needs it to place them.
    EXPECT_EQ(me->mesh.origin, (std::array<double, 3>{far, -far, 3.0}));
  }
  // World: origin + vertex is the world position, to float precision of the offset.
  const auto wb = testing::bbox(world.mesh.vertices, world.mesh.origin);
  EXPECT_DOUBLE_EQ(wb.lo.x, far - 0.5);
  EXPECT_DOUBLE_EQ(wb.hi.y, -far + 0.5);
  // The upper box starts at z = 10 and is 1 high, so the local top is 11, and the product offset
  // of 3 lifts it to 14.
  EXPECT_DOUBLE_EQ(wb.hi.z, 3.0 + 11.0);
  // Absolute: the world position itself, in floats.
  const auto ab = testing::bbox(absolute.mesh.vertices);
  EXPECT_NEAR(ab.lo.x, far - 0.5, 0.125);
  // Local: the world matrix is not applied.
  const auto lb = testing::bbox(local.mesh.vertices);
  EXPECT_EQ(lb.lo.x, -0.5);
  EXPECT_EQ(lb.hi.z, 11.0);
}

TEST(MeshProduct, MappedBombIsSkippedWithAWarning) {
  std::string data = std::string(kProducts) + "#100=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#10));\n";
  // Each level maps the one below three times, so the 40 levels would multiply out to 3^40 boxes.
  for (int i = 1; i <= 40; ++i) {
    data += fmt::format("#{}=IFCREPRESENTATIONMAP($,#{});#{}=IFCMAPPEDITEM(#{},$);", 200 + i, 100 + i - 1, 300 + i,
                        200 + i);
    data += fmt::format("#{}=IFCSHAPEREPRESENTATION($,'Body','MappedRepresentation',(#{},#{},#{}));\n", 100 + i,
                        300 + i, 300 + i, 300 + i);
  }
  Model m(data);
  ItemMeshCache cache;
  MeshOutcome o = mesh_product(*m, cache, StyleIndex{}, kFrameWorld, job_at(140, 0, 0, 0));
  ASSERT_TRUE(std::holds_alternative<Skipped>(o));
  // Going over the budget drops the whole product instead of returning the part meshed so far, and
  // gives a single warning rather than one for each item.
  EXPECT_EQ(std::get<Skipped>(o).reason, kSkipItemUnhandled);
  EXPECT_EQ(std::get<Skipped>(o).warnings, std::vector<std::string>{std::string(kWarnItemBudget)});
}

// ---- styles ---------------------------------------------------------------------------------

Rgba rgba_of(const std::optional<Rgba>& c) { return c.value_or(Rgba{-1, -1, -1, -1}); }

TEST(Styles, ColoursAndTransparency) {
  Model m(
      "#1=IFCCOLOURRGB($,255.,128.,0.);#2=IFCCOLOURRGB($,1.,1.5,0.2);#3=IFCCOLOURRGB($,0.2,300.,0.5);\n"
      "#4=IFCCOLOURRGB($,1.,0.);#5=IFCCOLOURRGB($,$,0.,0.);#6=IFCCOLOURRGB('blue',0.,0.,1.);\n"
      "#10=IFCSURFACESTYLERENDERING(#6,0.25,$,$,$,$,$,$,.FLAT.);\n"
      "#11=IFCSURFACESTYLERENDERING(#6,1.5,$,$,$,$,$,$,.FLAT.);\n"
      "#12=IFCSURFACESTYLERENDERING(#6,-1.,$,$,$,$,$,$,.FLAT.);\n"
      "#13=IFCSURFACESTYLESHADING(#1);#14=IFCSURFACESTYLESHADING(#2,$);\n"
      "#15=IFCSURFACESTYLERENDERING($,0.,$,$,$,$,$,$,.FLAT.);\n"
      "#20=IFCSURFACESTYLE($,.BOTH.,(#10));#21=IFCSURFACESTYLE($,.BOTH.,(#11));\n"
      "#22=IFCSURFACESTYLE($,.BOTH.,(#12));#23=IFCSURFACESTYLE($,.BOTH.,(#13,#10));\n"
      "#24=IFCSURFACESTYLE($,.BOTH.,(#13,#14));#25=IFCSURFACESTYLE($,.BOTH.,(#15,#14));\n"
      "#26=IFCSURFACESTYLE($,.BOTH.,(#15));\n");
  // Components written on a 0 to 255 scale are divided by 255, so 128 becomes 0.50196.
  const Vec3f a = *colour_rgb(*m, 1);
  EXPECT_EQ(a.x, 1.0f);
  EXPECT_NEAR(a.y, 0.5019608f, 1e-7);
  EXPECT_EQ(a.z, 0.0f);
  const Vec3f b = *colour_rgb(*m, 2);
  // 1.5 is too small to switch the colour to the 255 scale: it is clamped to 1, and the 0.2 beside
  // it stays 0.2.
  EXPECT_EQ(b.y, 1.0f);
  EXPECT_NEAR(b.z, 0.2f, 1e-7);
  const Vec3f c = *colour_rgb(*m, 3);
  // The 300 puts the whole colour on the 255 scale, so even 0.2 is divided, while 300 / 255 is
  // clamped to 1.
  EXPECT_NEAR(c.x, 0.2f / 255, 1e-9);
  EXPECT_EQ(c.y, 1.0f);
  // Three set components are required. Two values (#4) or an unset one (#5) give no colour instead
  // of being filled with zeros.
  EXPECT_FALSE(colour_rgb(*m, 4));
  EXPECT_FALSE(colour_rgb(*m, 5));

  // Alpha is one minus the transparency, so 0.25 gives 0.75. The next two lines check the
  // clamping: 1.5 ends at 0 and -1 ends at 1.
  EXPECT_NEAR(rgba_of(surface_style_colour(*m, 20)).a, 0.75f, 1e-7);
  EXPECT_EQ(rgba_of(surface_style_colour(*m, 21)).a, 0.0f);
  EXPECT_EQ(rgba_of(surface_style_colour(*m, 22)).a, 1.0f);
  EXPECT_EQ(rgba_of(surface_style_colour(*m, 23)).b, 1.0f);  // a rendering wins over a shading
  EXPECT_EQ(rgba_of(surface_style_colour(*m, 24)).r, 1.0f);  // the first shading
  // Both shadings have red at 1, so green is what tells them apart: 0.50196 in the first and 1 in
  // the second.
  EXPECT_NEAR(rgba_of(surface_style_colour(*m, 24)).g, 0.5019608f, 1e-7);
  EXPECT_NEAR(rgba_of(surface_style_colour(*m, 25)).b, 0.2f, 1e-7);  // rendering without colour
  // A rendering without a colour gives no result when there is no shading to fall back on, even
  // though its transparency is set.
  EXPECT_FALSE(surface_style_colour(*m, 26));
}

constexpr const char* kStyled =
    "#1=IFCCOLOURRGB($,1.,0.,0.);#2=IFCCOLOURRGB($,0.,1.,0.);#3=IFCCOLOURRGB($,0.,0.,1.);\n"
    "#4=IFCSURFACESTYLESHADING(#1);#5=IFCSURFACESTYLESHADING(#2);#6=IFCSURFACESTYLESHADING(#3);\n"
    "#7=IFCSURFACESTYLE($,.BOTH.,(#4));#8=IFCSURFACESTYLE($,.BOTH.,(#5));#9=IFCSURFACESTYLE($,.BOTH.,(#6));\n"
    "#10=IFCPRESENTATIONSTYLEASSIGNMENT((#8));\n"
    "#11=IFCPRESENTATIONSTYLEASSIGNMENT((#11,#12));#12=IFCPRESENTATIONSTYLEASSIGNMENT((#11));\n"
    // items: #20 plain, #21 mapped (into #22 which maps itself and holds #23)
    "#20=IFCFOO();#23=IFCBAR();\n"
    "#22=IFCSHAPEREPRESENTATION($,'Body','MappedRepresentation',(#23,#21));\n"
    "#24=IFCREPRESENTATIONMAP($,#22);#21=IFCMAPPEDITEM(#24,$);\n"
    "#30=IFCSTYLEDITEM(#20,(#7),$);#31=IFCSTYLEDITEM(#20,(#8),$);\n"
    "#32=IFCSTYLEDITEM(#21,(#10),$);\n"
    "#33=IFCSTYLEDITEM(#25,(#11),$);#25=IFCBAZ();\n"
    // materials
    "#40=IFCMATERIAL('red',$,$);#41=IFCMATERIAL('blue',$,$);\n"
    "#42=IFCSTYLEDITEM($,(#7),$);#43=IFCSTYLEDREPRESENTATION($,'Style','Material',(#42));\n"
    "#44=IFCMATERIALDEFINITIONREPRESENTATION($,$,(#43),#40);\n"
    "#45=IFCSTYLEDITEM($,(#10),$);#46=IFCSTYLEDREPRESENTATION($,'Style','Material',(#45));\n"
    "#47=IFCMATERIALDEFINITIONREPRESENTATION($,$,(#46),#41);\n"
    "#48=IFCMATERIALLAYER(#40,0.1,$);#49=IFCMATERIALLAYERSET((#48),$);\n"
    "#50=IFCMATERIALLAYERSETUSAGE(#49,.AXIS2.,.POSITIVE.,0.);\n"
    "#60=IFCWALL('a',$,$,$,$,$,$,$);#61=IFCWALL('b',$,$,$,$,$,$,$);\n"
    "#62=IFCRELASSOCIATESMATERIAL('r1',$,$,$,(#60),#40);\n"
    "#63=IFCRELASSOCIATESMATERIAL('r2',$,$,$,(#60),#41);\n"
    "#64=IFCRELASSOCIATESMATERIAL('r3',$,$,$,(#61),#50);\n";

TEST(Styles, StyleIndex) {
  Model m(kStyled);
  const StyleIndex s = build_style_index(*m);
  // #20 is styled red by #30 and green by #31, so a red of 1 shows that the later one did not
  // overwrite it.
  EXPECT_EQ(s.item_colours.at(20).r, 1.0f);  // the first styled item in file order wins
  // The style sits on mapped item #21 and is handed down to #23, the item that is really meshed.
  // #21 also occurs inside its own representation, so the descent has to end by itself.
  EXPECT_EQ(s.item_colours.at(23).g, 1.0f);  // through the mapped item and its self-mapping map
  EXPECT_FALSE(s.item_colours.contains(21));
  EXPECT_FALSE(s.item_colours.contains(25));  // an assignment cycle gives nothing, and ends
  // The material named 'blue' is in fact styled green through #10 and #8. Green at 1 therefore
  // shows that #63 replaced the red set by #62.
  EXPECT_EQ(s.product_colours.at(60).g, 1.0f);  // the later association; blue via assignment
  EXPECT_FALSE(s.product_colours.contains(61));  // a layer set usage is not looked through

  // The styled item points straight at a shading, with no surface style between them, and such a
  // link gives no colour.
  Model bare(
      "#1=IFCCOLOURRGB($,1.,0.,0.);#4=IFCSURFACESTYLESHADING(#1);#20=IFCFOO();"
      "#30=IFCSTYLEDITEM(#20,(#4),$);");
  const StyleIndex none = build_style_index(*bare);
  EXPECT_TRUE(none.item_colours.empty() && none.product_colours.empty());
}

TEST(Styles, ColoursReachAsManyNestedMappedItemsAsAreMeshed) {
  // #1000 inside 65 mapped items, #2000 + i the i-th from the outside; the styled item colours
  // the outermost, and each representation holds the next mapped item and a box of its own.
  std::string data =
      "#1=IFCCOLOURRGB($,1.,0.,0.);#4=IFCSURFACESTYLESHADING(#1);#7=IFCSURFACESTYLE($,.BOTH.,(#4));\n"
      "#1000=IFCFOO();#9=IFCSTYLEDITEM(#2001,(#7),$);\n";
  for (int i = 1; i <= 65; ++i) {
    // The last level holds the plain item #1000, and the others hold the next mapped item. Box
    // 4000 + i therefore lies inside exactly i mapped items, which lets the checks below probe the
    // depth limit from both sides.
    const int inner = i == 65 ? 1000 : 2000 + i + 1;
    data += fmt::format("#{}=IFCSHAPEREPRESENTATION($,'Body','MappedRepresentation',(#{},#{}));", 3000 + i, inner,
                        4000 + i);
    data += fmt::format("#{}=IFCREPRESENTATIONMAP($,#{});#{}=IFCMAPPEDITEM(#{},$);#{}=IFCFOO();\n", 5000 + i, 3000 + i,
                        2000 + i, 5000 + i, 4000 + i);
  }
  Model m(data);
  const StyleIndex s = build_style_index(*m);
  EXPECT_TRUE(s.item_colours.contains(4001));
  EXPECT_TRUE(s.item_colours.contains(4064));  // inside 64 mapped items, which are meshed
  EXPECT_FALSE(s.item_colours.contains(4065));  // inside 65, which are not
  EXPECT_FALSE(s.item_colours.contains(1000));
}

TEST(Styles, BooleanResultsInheritTheirFirstOperandsColour) {
  std::string data =
      "#1=IFCCOLOURRGB($,1.,0.,0.);#4=IFCSURFACESTYLESHADING(#1);#7=IFCSURFACESTYLE($,.BOTH.,(#4));\n"
      "#2=IFCCOLOURRGB($,0.,0.,1.);#5=IFCSURFACESTYLESHADING(#2);#8=IFCSURFACESTYLE($,.BOTH.,(#5));\n"
      "#10=IFCFOO();#11=IFCSTYLEDITEM(#10,(#7),$);\n";
  // #1000 is coloured directly; #1001 .. #1065 each take the previous as FirstOperand.
  data += "#1000=IFCFOO();#12=IFCSTYLEDITEM(#1000,(#7),$);\n";
  // Boolean 1000 + i is i first-operand links away from the directly coloured #1000, so the id
  // shows the distance.
  for (int i = 1; i <= 65; ++i) data += fmt::format("#{}=IFCBOOLEANRESULT(.DIFFERENCE.,#{},#10);\n", 1000 + i, 1000 + i - 1);
  // #1010 would hand down red, so the blue set on #2000 itself shows that a direct style comes
  // before an inherited one.
  data += "#2000=IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#1010,#10);#13=IFCSTYLEDITEM(#2000,(#8),$);\n";
  Model m(data);
  const StyleIndex s = build_style_index(*m);
  EXPECT_TRUE(s.item_colours.contains(1001));
  EXPECT_TRUE(s.item_colours.contains(1064));  // 64 links down
  // #1064 does have an inherited colour, but it does not restart the count: the distance is
  // measured from the directly styled item.
  EXPECT_FALSE(s.item_colours.contains(1065));  // 65 links down
  EXPECT_EQ(s.item_colours.at(2000).b, 1.0f);  // its own styled item
}

}  // namespace
}  // namespace brenlow::mesh
