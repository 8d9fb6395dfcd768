// Boundary representations, surface models and the planar-polygon triangulation.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "geometry/brep.h"
#include "geometry/item_mesh.h"
#include "geometry/product.h"
#include "mesh_fixture.h"

namespace brenlow::mesh {
namespace {

using testing::Model;

// A box [x, x+2] x [0, 3] x [0, 4]: corners #1..#8, loops #20.., bounds #30.., faces #40..,
// closed shell #50 (every face once) and #52 (the first face listed twice).
std::string box(double x) {
  // Corners 1 to 4 run counter-clockwise round the bottom as seen from above, and 5 to 8 stand
  // directly over them in the same order.
  const double c[8][3] = {{0, 0, 0}, {2, 0, 0}, {2, 3, 0}, {0, 3, 0}, {0, 0, 4}, {2, 0, 4}, {2, 3, 4}, {0, 3, 4}};
  // Corner numbers count from 1, so they serve unchanged as the ids #1 to #8. Each face is wound
  // so that its normal points out of the box: 1, 4, 3, 2 goes (0,0,0), (0,3,0), (2,3,0), (2,0,0),
  // whose normal is -z. Turning one face would break the signed volume the first test expects.
  const int faces[6][4] = {{1, 4, 3, 2}, {5, 6, 7, 8}, {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 4, 8, 7}, {4, 1, 5, 8}};
  std::string s;
  for (int i = 0; i < 8; ++i) s += fmt::format("#{}=IFCCARTESIANPOINT(({},{},{}));\n", i + 1, c[i][0] + x, c[i][1], c[i][2]);
  for (int f = 0; f < 6; ++f) {
    // The three id ranges stay apart only because there are fewer than ten faces; face 3 becomes
    // loop #23, bound #33 and face #43.
    s += fmt::format("#{}=IFCPOLYLOOP((#{},#{},#{},#{}));#{}=IFCFACEOUTERBOUND(#{},.T.);#{}=IFCFACE((#{}));\n", 20 + f,
                     faces[f][0], faces[f][1], faces[f][2], faces[f][3], 30 + f, 20 + f, 40 + f, 30 + f);
  }
  s += "#50=IFCCLOSEDSHELL((#40,#41,#42,#43,#44,#45));\n#52=IFCCLOSEDSHELL((#40,#41,#42,#43,#44,#45,#40));\n";
  return s;
}

// Comparing the two areas exposes a bad triangulation. Folded triangles add to the plain area but
// cancel in the signed one, so a sound face seen from above has both equal, and a face turned over
// has them equal with opposite signs.
struct Measure {
  std::size_t triangles = 0;
  double area = 0;    // sum of triangle areas
  double area_z = 0;  // signed area seen from +z
  int facing_down = 0;  // non-degenerate triangles facing -z
};

Measure measure(const OffsetMesh& m) {
  Measure r;
  r.triangles = m.indices.size() / 3;
  // Writing the bound as t + 2 < size, not t < size - 2, matters because the size is unsigned: an
  // empty index list would wrap round and the loop would read past the end.
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    // Vertices are a flat x, y, z list, hence the factor 3. The mesh origin is left out, since
    // moving all corners together changes neither areas nor normals.
    const float* a = &m.vertices[3 * m.indices[t]];
    const float* b = &m.vertices[3 * m.indices[t + 1]];
    const float* c = &m.vertices[3 * m.indices[t + 2]];
    // Converting the first operand to double makes the whole subtraction run in double, so nearby
    // float coordinates lose no further digits.
    const Vec3d e1{double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
    const Vec3d e2{double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
    const Vec3d n = cross(e1, e2);
    r.area += std::sqrt(dot(n, n)) / 2;
    r.area_z += n.z / 2;
    // The length of n is twice the triangle's area. The small margin keeps triangles of no area,
    // whose n.z may be a rounding error below zero, out of the count.
    if (n.z < -1e-9) ++r.facing_down;
  }
  return r;
}

TEST(Brep, BoxSharesItsCornersAndIsClosed) {
  Model m(box(10) +
          "#60=IFCFACETEDBREP(#50);#61=IFCMANIFOLDSOLIDBREP(#50);#62=IFCADVANCEDBREP(#50);"
          "#63=IFCFACETEDBREP(#52);#64=ifcfacetedbrep(#50);");
  // All five items must give the identical mesh: three B-rep keywords over the same shell, the
  // shell that repeats a face, and a keyword in lower case. For #63 this means the repeated face
  // adds no triangles.
  for (StepId id : {60, 61, 62, 63, 64}) {
    SCOPED_TRACE(id);
    auto mesh = mesh_brep(*m, id);
    ASSERT_TRUE(mesh);
    // The six loops name 24 corners between them, but each point is stored once, giving 8
    // vertices; without that sharing the faces would have no common edges by index.
    EXPECT_EQ(mesh->vertices.size(), 8u * 3);
    EXPECT_EQ(mesh->indices.size(), 12u * 3);
    // The origin is the first point of the first face; the vertices are relative to it.
    EXPECT_EQ(mesh->origin, (std::array<double, 3>{10, 0, 0}));
    const testing::Box b = testing::bbox(mesh->vertices, mesh->origin);
    EXPECT_EQ(b.lo.x, 10);
    EXPECT_EQ(b.hi.x, 12);
    EXPECT_EQ(b.hi.y, 3);
    EXPECT_EQ(b.hi.z, 4);
    EXPECT_TRUE(testing::is_closed(mesh->indices));
    // The expected 24 is 2 x 3 x 4. Its positive sign also confirms that the faces are wound
    // outwards.
    EXPECT_NEAR(testing::volume(*mesh), 24.0, 1e-9);
  }
  // A convex quadrilateral is fanned from its first point.
  auto mesh = mesh_brep(*m, 60);
  // Vertices are numbered in the order the faces first use them, so the first face's points #1,
  // #4, #3, #2 become 0, 1, 2, 3 and the fan reads 0 1 2, 0 2 3.
  EXPECT_EQ(std::vector<std::uint32_t>(mesh->indices.begin(), mesh->indices.begin() + 6),
            (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
}

TEST(Brep, DispatchTagsAndItemsThatGiveNothing) {
  Model m(box(0) +
          "#60=IFCFACETEDBREP(#50);#62=IFCADVANCEDBREP(#50);"
          "#70=IFCCONNECTEDFACESET((#40,#41));#71=IFCOPENSHELL((#42));"
          "#72=IFCFACEBASEDSURFACEMODEL((#70));#73=IFCSHELLBASEDSURFACEMODEL((#71));"
          // edge loops are not read: an advanced B-rep bounded only by them gives nothing
          "#80=IFCEDGELOOP(());#81=IFCFACEOUTERBOUND(#80,.T.);#82=IFCADVANCEDFACE((#81),$,.T.);"
          "#83=IFCCLOSEDSHELL((#82));#84=IFCADVANCEDBREP(#83);"
          // every face malformed; the shell of a B-rep not a reference
          "#90=IFCFACE(());#91=IFCFACE(#30);#92=IFCFACE((#20));#93=IFCCLOSEDSHELL((#90,#91,#92,#1,#999,5.));"
          "#94=IFCFACETEDBREP(#93);#95=IFCFACETEDBREP($);#96=IFCFACETEDBREP(#60);");
  // Counts are two triangles per quadrilateral: #72 reaches two faces, hence 4, and #73 one face,
  // hence 2. #60 and #62 share one shell and differ only in the source tag.
  struct Case {
    StepId id;
    const char* source;  // nullptr: Unhandled
    std::size_t triangles;
  } cases[] = {{60, "brep", 12}, {62, "advanced_brep_approx", 12}, {72, "faceset_fbsm", 4},
               {73, "faceset_sbsm", 2}, {84, nullptr, 0}, {94, nullptr, 0}, {95, nullptr, 0}, {96, nullptr, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A fresh cache for each case keeps the result of one item from reaching the next.
    ItemMeshCache cache;
    auto out = mesh_item(*m, c.id, cache);
    // An item that yields no mesh still returns one entry, an Unhandled, rather than an empty
    // list.
    ASSERT_EQ(out.size(), 1u);
    if (!c.source) {
      ASSERT_TRUE(std::holds_alternative<Unhandled>(out[0]));
      EXPECT_EQ(std::get<Unhandled>(out[0]).keyword.substr(0, 3), "IFC");
      // Going on to the next case is required here: std::get for ItemMeshData would throw on an
      // entry that holds Unhandled.
      continue;
    }
    const auto& d = std::get<ItemMeshData>(out[0]);
    EXPECT_EQ(d.source, c.source);
    EXPECT_EQ(d.mesh.indices.size(), 3 * c.triangles);
  }
}

// One face: its bounds, each (keyword, orientation, points).
struct LoopSpec {
  const char* keyword;
  // Pasted into the model text as it stands, so a case can pass $ or .U. as well as .T. and .F.
  const char* orientation;
  std::vector<std::string> points;  // coordinate lists, "(0.,0.,0.)"
};

// Builds the model text for a face #1 inside a face set #2, which is the id the test meshes. Other
// ids count up from 100, so they cannot meet those two. A single square takes points #100 to #103,
// loop #104 and bound #105, and a second bound would start at #106.
std::string one_face(const std::vector<LoopSpec>& bounds) {
  std::string s;
  int id = 100;
  std::string bound_refs;
  for (const LoopSpec& b : bounds) {
    std::string refs;
    for (const std::string& p : b.points) {
      s += fmt::format("#{}=IFCCARTESIANPOINT({});", id, p);
      // The id moves on only here, after the point's own record was written with it, so that the
      // record and the reference agree.
      refs += fmt::format("{}#{}", refs.empty() ? "" : ",", id++);
    }
    s += fmt::format("#{}=IFCPOLYLOOP(({}));#{}={}(#{},{});\n", id, refs, id + 1, b.keyword, id, b.orientation);
    bound_refs += fmt::format("{}#{}", bound_refs.empty() ? "" : ",", id + 1);
    id += 2;
  }
  s += fmt::format("#1=IFCFACE(({}));#2=IFCCONNECTEDFACESET((#1));\n", bound_refs);
  return s;
}

std::vector<std::string> ring(std::initializer_list<std::pair<double, double>> xy) {
  std::vector<std::string> out;
  for (auto [x, y] : xy) out.push_back(fmt::format("({},{},0.)", x, y));
  return out;
}

TEST(Brep, PlanarFaces) {
  const auto square = ring({{0, 0}, {1, 0}, {1, 1}, {0, 1}});
  // An L whose first corner cannot see the whole outline: a fan from it folds over.
  const auto ell = ring({{2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}, {0, 0}});
  // The same outline as ell in reverse order, so its signed area is -3 instead of 3.
  const auto ell_cw = ring({{0, 0}, {0, 2}, {1, 2}, {1, 1}, {2, 1}, {2, 0}});
  const auto big = ring({{0, 0}, {3, 0}, {3, 3}, {0, 3}});
  // Wound clockwise, opposite to big. Cutting it out leaves 9 - 1 = 8 of area, and 8 points with
  // one hole take 8 + 2 - 2 = 8 triangles.
  const auto hole = ring({{1, 1}, {1, 2}, {2, 2}, {2, 1}});
  // The L tells the two methods apart. Both give 6 - 2 = 4 triangles, but a fan from (2,0) has
  // signed areas 0.5, -0.5, 1 and 2: plain area 4, signed area 3 and one triangle facing down. The
  // triangulator gives 3, 3 and none.
  struct Case {
    const char* name;
    std::vector<LoopSpec> bounds;
    std::size_t triangles;
    double area, area_z;
    int facing_down;
  } cases[] = {
      {"convex quadrilateral", {{"IFCFACEOUTERBOUND", ".T.", square}}, 2, 1, 1, 0},
      {"L through the triangulator", {{"IFCFACEOUTERBOUND", ".T.", ell}}, 4, 3, 3, 0},
      {"clockwise L faces its own normal", {{"IFCFACEOUTERBOUND", ".T.", ell_cw}}, 4, 3, -3, 4},
      {"orientation .F. turns the face", {{"IFCFACEOUTERBOUND", ".F.", square}}, 2, 1, -1, 2},
      {"orientation $ keeps it", {{"IFCFACEOUTERBOUND", "$", square}}, 2, 1, 1, 0},
      {"orientation .U. turns it", {{"IFCFACEOUTERBOUND", ".U.", square}}, 2, 1, -1, 2},
      {"hole cut out", {{"IFCFACEOUTERBOUND", ".T.", big}, {"IFCFACEBOUND", ".T.", hole}}, 8, 8, 8, 0},
      {"hole wound either way", {{"IFCFACEOUTERBOUND", ".T.", big}, {"IFCFACEBOUND", ".F.", hole}}, 8, 8, 8, 0},
      {"hole of two points: outer fanned, even when not convex",
       {{"IFCFACEOUTERBOUND", ".T.", ell}, {"IFCFACEBOUND", ".T.", ring({{0.5, 0.5}, {0.6, 0.6}})}}, 4, 4, 3, 1},
      {"no outer bound: the first bound alone",
       {{"IFCFACEBOUND", ".T.", big}, {"IFCFACEBOUND", ".T.", hole}}, 2, 9, 9, 0},
      {"outer bound listed after an inner one",
       {{"IFCFACEBOUND", ".T.", hole}, {"IFCFACEOUTERBOUND", ".T.", big}}, 8, 8, 8, 0},
      {"collinear points fanned", {{"IFCFACEOUTERBOUND", ".T.", ring({{0, 0}, {1, 0}, {2, 0}, {3, 0}})}}, 2, 0, 0, 0},
      {"three collinear points", {{"IFCFACEOUTERBOUND", ".T.", ring({{0, 0}, {1, 0}, {2, 0}})}}, 1, 0, 0, 0},
      {"two-dimensional points lie at z = 0", {{"IFCFACEOUTERBOUND", ".T.", {"(0.,0.)", "(1.,0.)", "(0.,1.)"}}}, 1, 0.5,
       0.5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m(one_face(c.bounds));
    auto mesh = mesh_face_set(*m, 2);
    ASSERT_TRUE(mesh);
    const Measure r = measure(*mesh);
    EXPECT_EQ(r.triangles, c.triangles);
    EXPECT_NEAR(r.area, c.area, 1e-6);
    EXPECT_NEAR(r.area_z, c.area_z, 1e-6);
    EXPECT_EQ(r.facing_down, c.facing_down);
    // Starting at 2 in steps of 3 visits only the z coordinates.
    for (std::size_t i = 2; i < mesh->vertices.size(); i += 3) EXPECT_EQ(mesh->vertices[i], 0.0f);
  }
}

TEST(Brep, LoopRepeatingItsFirstPoint) {
  // Convex: the fan keeps every loop entry, so one triangle is degenerate.
  Model m("#1=IFCCARTESIANPOINT((0.,0.,0.));#2=IFCCARTESIANPOINT((1.,0.,0.));#3=IFCCARTESIANPOINT((1.,1.,0.));"
          "#4=IFCCARTESIANPOINT((0.,1.,0.));#5=IFCPOLYLOOP((#1,#2,#3,#4,#1));#6=IFCFACEOUTERBOUND(#5,.T.);"
          "#7=IFCFACE((#6));#8=IFCOPENSHELL((#7));");
  auto mesh = mesh_face_set(*m, 8);
  ASSERT_TRUE(mesh);
  EXPECT_EQ(mesh->vertices.size(), 4u * 3);
  // Five loop entries give 5 - 2 = 3 fan triangles over four stored vertices. The last, 0 3 0, is
  // the one without area.
  EXPECT_EQ(mesh->indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3, 0, 3, 0}));
}

TEST(Brep, FacesWithTooFewPointsOrBrokenPoints) {
  // #10: two points only (skipped); #11: a loop with a missing point, a direction and a number
  // among its points; #12: points whose coordinates are not finite.
  Model m(
      "#1=IFCCARTESIANPOINT((0.,0.,0.));#2=IFCCARTESIANPOINT((1.,0.,0.));#3=IFCCARTESIANPOINT((0.,1.,0.));"
      "#4=IFCDIRECTION((1.,0.,0.));#5=IFCCARTESIANPOINT((+nan,2.,0.));#6=IFCCARTESIANPOINT((1.E999,1.,0.));"
      "#7=IFCCARTESIANPOINT((0.5,-1.,0.));#8=IFCCARTESIANPOINT((-nan,-nan,-nan));"
      "#20=IFCPOLYLOOP((#1,#2));#21=IFCFACEOUTERBOUND(#20,.T.);#22=IFCFACE((#21));#10=IFCOPENSHELL((#22));"
      "#30=IFCPOLYLOOP((#1,#999,#2,#4,7.,#3));#31=IFCFACEOUTERBOUND(#30,.T.);#32=IFCFACE((#31));"
      "#11=IFCOPENSHELL((#22,#32));"
      // convex-tested and earcut paths both meet non-finite points
      "#40=IFCPOLYLOOP((#1,#2,#5,#3));#41=IFCFACEOUTERBOUND(#40,.T.);#42=IFCFACE((#41));"
      "#43=IFCPOLYLOOP((#1,#7,#2,#6,#3));#44=IFCFACEOUTERBOUND(#43,.T.);#45=IFCFACE((#44));"
      "#46=IFCPOLYLOOP((#8,#1,#2,#3));#47=IFCFACEOUTERBOUND(#46,.T.);#48=IFCFACE((#47));"
      "#12=IFCOPENSHELL((#42,#45));#13=IFCOPENSHELL((#48));");
  EXPECT_FALSE(mesh_face_set(*m, 10));
  auto ok = mesh_face_set(*m, 11);
  ASSERT_TRUE(ok);
  // Only #1, #2 and #3 of the loop's six entries are usable points, and they form the single
  // triangle.
  EXPECT_EQ(ok->indices.size(), 3u);
  EXPECT_EQ(ok->vertices.size(), 3u * 3);  // the two-point face's points stay
  for (StepId id : {12, 13}) {
    SCOPED_TRACE(id);
    auto mesh = mesh_face_set(*m, id);
    ASSERT_TRUE(mesh);
    const std::size_t n = mesh->vertices.size() / 3;
    EXPECT_GE(mesh->indices.size(), 3u);
    // Broken coordinates may spoil a triangle's shape, but an index must still name an existing
    // vertex.
    for (std::uint32_t i : mesh->indices) EXPECT_LT(i, n);
    for (double o : mesh->origin) EXPECT_TRUE(std::isfinite(o));
  }
  // A first point that is not finite does not spoil the others.
  auto mesh = mesh_face_set(*m, 13);
  // Vertex 0 is the broken #8, so entries 3 and 6 are the x of #1 and #2. An origin taken from #8
  // would have turned both into NaN.
  EXPECT_EQ(mesh->vertices[3], 0.0f);
  EXPECT_EQ(mesh->vertices[6], 1.0f);
}

TEST(Brep, SurfaceModelPlacesLaterShellsOnTheFirstOrigin) {
  // #110 mixes valid shells with a repeat, a $ and an undefined reference; the last two are passed
  // over without failing the model.
  Model m(box(10) +
          "#101=IFCCARTESIANPOINT((20.,0.,0.));#102=IFCCARTESIANPOINT((21.,0.,0.));#103=IFCCARTESIANPOINT((20.,1.,5.));"
          "#104=IFCPOLYLOOP((#101,#102,#103));#105=IFCFACEOUTERBOUND(#104,.T.);#106=IFCFACE((#105));"
          "#107=IFCOPENSHELL((#106));#108=IFCCONNECTEDFACESET((#40));"
          "#110=IFCSHELLBASEDSURFACEMODEL((#108,#107,#108,$,#999));"
          "#111=IFCFACEBASEDSURFACEMODEL((#108));#112=IFCFACEBASEDSURFACEMODEL(#108);");
  auto mesh = mesh_shell_based_surface_model(*m, 110);
  ASSERT_TRUE(mesh);
  EXPECT_EQ(mesh->origin, (std::array<double, 3>{10, 0, 0}));
  ASSERT_EQ(mesh->vertices.size(), 7u * 3);  // 4 + 3: the shell listed twice counts once
  // The first 12 floats belong to the four corners of #40. The triangle follows relative to the
  // first shell's origin, so x = 20 is stored as 20 - 10 = 10.
  EXPECT_EQ(std::vector<float>(mesh->vertices.begin() + 12, mesh->vertices.end()),
            (std::vector<float>{10, 0, 0, 11, 0, 0, 10, 1, 5}));
  // The second shell's own corners 0, 1, 2 are shifted by the four vertices before them.
  EXPECT_EQ(std::vector<std::uint32_t>(mesh->indices.end() - 3, mesh->indices.end()),
            (std::vector<std::uint32_t>{4, 5, 6}));
  EXPECT_FALSE(mesh_shell_based_surface_model(*m, 111));  // another kind
  EXPECT_TRUE(mesh_face_based_surface_model(*m, 111));
  EXPECT_FALSE(mesh_face_based_surface_model(*m, 112));  // not a list
}

// Faces that all share one large loop: a small model that would multiply into hundreds of
// millions of triangles or point reads stops at the work bound instead.
std::string shared_loop_model(int points, int faces, bool no_points) {
  std::string s, refs;
  for (int i = 0; i < points; ++i) {
    // Points at equal steps round a unit circle form a convex loop, so n points give n - 2
    // triangles.
    const double a = 2 * M_PI * i / points;
    if (no_points) {
      refs += i ? ",$" : "$";
      continue;
    }
    s += fmt::format("#{}=IFCCARTESIANPOINT(({},{},0.));", 10 + i, std::cos(a), std::sin(a));
    refs += fmt::format("{}#{}", i ? "," : "", 10 + i);
  }
  s += fmt::format("#5=IFCPOLYLOOP(({}));#6=IFCFACEOUTERBOUND(#5,.T.);\n", refs);
  std::string list;
  for (int f = 0; f < faces; ++f) {
    // Face ids start far above the point ids, which run from 10 and reach 20009 in the largest
    // model here.
    s += fmt::format("#{}=IFCFACE((#6));", 1000000 + f);
    list += fmt::format("{}#{}", f ? "," : "", 1000000 + f);
  }
  s += fmt::format("\n#1=IFCCLOSEDSHELL(({}));#2=IFCFACETEDBREP(#1);#3=IFCSHAPEREPRESENTATION($,'Body','Brep',(#2));", list);
  return s;
}

TEST(Brep, SharedLoopsStopAtTheWorkBound) {
  Model m(shared_loop_model(100, 1000, false));
  FaceWork small;
  // One thousand faces of 100 points mean 100,000 point reads and 98,000 triangles, so a limit of
  // 50,000 is passed by either measure.
  small.limit = 50000;
  EXPECT_FALSE(mesh_brep(*m, 2, small));
  EXPECT_TRUE(small.exceeded);
  FaceWork enough;
  auto mesh = mesh_brep(*m, 2, enough);
  ASSERT_TRUE(mesh);
  EXPECT_FALSE(enough.exceeded);
  // Each face fans 100 points into 98 triangles. The full count shows that nothing was cut short
  // under the default limit.
  EXPECT_EQ(mesh->indices.size(), 3u * 98 * 1000);
}

TEST(Brep, ItemOverTheWorkBoundPutsTheProductOverBudget) {
  // No loop entry is a point: no triangle ever comes, only reads.
  Model m(shared_loop_model(20000, 3500, true));
  ItemMeshCache cache;
  MeshJob job;
  // Refers to the IFCSHAPEREPRESENTATION #3, whose only item is the B-rep #2. Its 3,500 faces
  // times 20,000 entries come to 70 million reads.
  job.representation = 3;
  MeshOutcome o = mesh_product(*m, cache, StyleIndex{}, kFrameWorld, job);
  ASSERT_TRUE(std::holds_alternative<Skipped>(o));
  // The reason is the general one for an unhandled item; the warning checked next is what marks
  // the work bound as the cause.
  EXPECT_EQ(std::get<Skipped>(o).reason, kSkipItemUnhandled);
  EXPECT_EQ(std::get<Skipped>(o).warnings, (std::vector<std::string>{std::string(kWarnItemBudget)}));
}

}  // namespace
}  // namespace brenlow::mesh
