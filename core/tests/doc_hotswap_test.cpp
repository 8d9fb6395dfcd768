// Body replacement: the new geometry records, the repointed representation, and the clean-up of
// what only the old body used.
#include <gtest/gtest.h>

#include <cmath>

#include "doc/body_rep_doc.h"
#include "doc/hotswap.h"
#include "doc_test_util.h"

namespace brenlow::doc {
namespace {

using testing::step_file;

// Wall w's body is an extrusion whose profile position shares a point with the axis polyline and
// whose position shares the origin with the placements; it is styled and on two layers. Wall m
// has a mapped body whose representation map a wall type also lists. Products a, b and c share
// one product definition shape.
const char* kModel =
    "#1=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#2,$);\n"
    "#2=IFCAXIS2PLACEMENT3D(#3,$,$);\n"
    "#3=IFCCARTESIANPOINT((0.,0.,0.));\n"
    "#10=IFCWALL('w',$,'W',$,$,#11,#20,$);\n"
    "#11=IFCLOCALPLACEMENT($,#2);\n"
    "#20=IFCPRODUCTDEFINITIONSHAPE($,$,(#21,#22));\n"
    "#21=IFCSHAPEREPRESENTATION(#1,'Axis','Curve2D',(#30));\n"
    "#22=IFCSHAPEREPRESENTATION(#1,'Body','SweptSolid',(#40)); /* body */\n"
    "#30=IFCPOLYLINE((#31,#32));\n"
    "#31=IFCCARTESIANPOINT((0.,0.));\n"
    "#32=IFCCARTESIANPOINT((1.,0.));\n"
    "#40=IFCEXTRUDEDAREASOLID(#41,#43,#44,3.);\n"
    "#41=IFCRECTANGLEPROFILEDEF(.AREA.,$,#42,1.,0.2);\n"
    "#42=IFCAXIS2PLACEMENT2D(#31,$);\n"
    "#43=IFCAXIS2PLACEMENT3D(#3,$,$);\n"
    "#44=IFCDIRECTION((0.,0.,1.));\n"
    "#50=IFCSTYLEDITEM(#40,(#51),$);\n"
    "#51=IFCSURFACESTYLE('s',.BOTH.,(#52));\n"
    "#52=IFCSURFACESTYLESHADING(#53);\n"
    "#53=IFCCOLOURRGB($,1.,0.,0.);\n"
    "#54=IFCSTYLEDITEM(#30,(#51),$);\n"
    "#60=IFCPRESENTATIONLAYERASSIGNMENT('L1',$,(#40,#21,#44),$);\n"
    "#61=IFCPRESENTATIONLAYERASSIGNMENT('L2',$,(#40),$);\n"
    "#70=IFCWALLTYPE('wt',$,'WT',$,$,$,(#71),$,$,.STANDARD.);\n"
    "#71=IFCREPRESENTATIONMAP(#72,#73);\n"
    "#72=IFCAXIS2PLACEMENT3D(#3,$,$);\n"
    "#73=IFCSHAPEREPRESENTATION(#1,'Body','SweptSolid',(#74));\n"
    "#74=IFCEXTRUDEDAREASOLID(#75,#72,#76,2.);\n"
    "#75=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,0.2);\n"
    "#76=IFCDIRECTION((0.,0.,1.));\n"
    "#80=IFCWALL('m',$,'M',$,$,#11,#81,$);\n"
    "#81=IFCPRODUCTDEFINITIONSHAPE($,$,(#82));\n"
    "#82=IFCSHAPEREPRESENTATION(#1,$,'MappedRepresentation',(#83,#83));\n"
    "#83=IFCMAPPEDITEM(#71,#84);\n"
    "#84=IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#3,$,$);\n"
    "#90=IFCSLAB('a',$,'A',$,$,#11,#93,$);\n"
    "#91=IFCSLAB('b',$,'B',$,$,#11,#93,$);\n"
    "#92=IFCSLAB('c',$,'C',$,$,#11,#93,$);\n"
    "#93=IFCPRODUCTDEFINITIONSHAPE($,$,(#94));\n"
    "#94=IFCSHAPEREPRESENTATION(#1,'Body','Tessellation',(#95));\n"
    "#95=IFCTRIANGULATEDFACESET(#96,$,$,((1,2,3)),$);\n"
    "#96=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(0.,1.,0.)));\n"
    "#97=IFCSLAB('nobody',$,'N',$,$,#11,$,$);\n"
    "#98=IFCSLAB('axisonly',$,'X',$,$,#11,#99,$);\n"
    "#99=IFCPRODUCTDEFINITIONSHAPE($,$,(#21));\n"
    "#100=IFCSLAB('short',$,'S',$,$,#11,#101,$);\n"
    "#101=IFCSHAPEREPRESENTATION(#1,'Body');\n";

// The third vertex mixes 0, 0.5 and 1e-5 because number formatting is under test too: a STEP real
// needs a decimal point, so these must come out as 0.0, 0.5 and 1.0e-5. The expected output
// strings below are spelled from these three points.
const std::vector<Vertex> kTri{{0, 0, 0}, {1, 0, 0}, {0, 0.5, 1e-5}};
const std::vector<Triangle> kOne{{0, 1, 2}};

// Statistics and rendered text of one successful replacement. swap renders the text into an owned
// string while the EditableDoc it came from is still alive, so a test can keep the result after
// that document is gone.
struct Swapped {
  HotswapStats stats;
  std::string text;
};

// Indexes the model afresh on each call, so a replacement made in one test cannot show up in
// another. The schema decides which kind of geometry is written; the defaults give one triangle in
// IFC2X3. An error is passed on unchanged for the caller to inspect.
Result<Swapped, HotswapError> swap(const std::string& guid, const char* schema = "IFC2X3",
                                   const std::vector<Vertex>& v = kTri,
                                   const std::vector<Triangle>& t = kOne) {
  EditableDoc d = index_document(step_file(kModel, schema));
  auto r = run_hotswap(d, guid, v, t);
  if (!r) return std::unexpected(r.error());
  return Swapped{r->stats, r->to_string()};
}

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

TEST(Hotswap, FaceBasedGeometryAndCleanUp) {
  auto r = swap("w");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const HotswapStats& s = r->stats;
  EXPECT_EQ(s.product, 10u);
  EXPECT_EQ(s.shape_rep, 22u);
  // One record for each of the 3 points, then loop, bound, face, shell and surface model: 3 + 5 =
  // 8. The model's highest id is 101, so they take #102 to #109, and the last of them is the new
  // body item.
  EXPECT_EQ(s.new_records, 8u);
  EXPECT_EQ(s.new_geometry, 109u);
  EXPECT_EQ(s.old_items, 1u);
  EXPECT_EQ(s.body_reps, 1u);
  EXPECT_EQ(s.pds_shared_with, 0u);
  // The extrusion, its profile, the profile's own position, its position and direction are
  // used by nothing else; the styled item and the layer that only listed it go with them.
  EXPECT_EQ(s.records_gc, 7u);
  const std::string out = r->text;
  for (const char* gone : {"#40=", "#41=", "#42=", "#43=", "#44=", "#50=", "#61="}) EXPECT_FALSE(has(out, gone)) << gone;
  // The old body led to #3, #31 and #51 as well, but they have other users: #3 serves the
  // placements, #31 the axis polyline, and #51 the styled item #54 of that polyline.
  for (const char* kept : {"#3=", "#31=", "#51=", "#54="}) EXPECT_TRUE(has(out, kept)) << kept;
  // Layer L1 listed the removed #40 and #44 beside the axis representation #21, so its list
  // shrinks while the record stays. A reference left in it would point at a record that no longer
  // exists.
  EXPECT_TRUE(has(out, "#60=IFCPRESENTATIONLAYERASSIGNMENT('L1',$,(#21),$);\n"));
  // #22 keeps its id, context and identifier; its type and items change. The search text runs on
  // into the next record to show that the trailing comment and the line break survive.
  EXPECT_TRUE(has(out, "#22=IFCSHAPEREPRESENTATION(#1,'Body','SurfaceModel',(#109)); /* body */\n#30="));
  // The new records stand between the last source record and ENDSEC, and a record comes after the
  // ones it refers to.
  EXPECT_TRUE(has(out,
                  "#101=IFCSHAPEREPRESENTATION(#1,'Body');\n"
                  "#102=IFCCARTESIANPOINT((0.0,0.0,0.0));\n"
                  "#103=IFCCARTESIANPOINT((1.0,0.0,0.0));\n"
                  "#104=IFCCARTESIANPOINT((0.0,0.5,1.0e-5));\n"
                  "#105=IFCPOLYLOOP((#102,#103,#104));\n"
                  "#106=IFCFACEOUTERBOUND(#105,.T.);\n"
                  "#107=IFCFACE((#106));\n"
                  "#108=IFCOPENSHELL((#107));\n"
                  "#109=IFCSHELLBASEDSURFACEMODEL((#108));\n"
                  "ENDSEC;"));
  // The model holds 47 records; 7 go and 8 come, which leaves 48.
  EXPECT_EQ(s.records_out, 47u - 7u + 8u);
  EXPECT_EQ(s.bytes_out, out.size());
}

TEST(Hotswap, TessellatedGeometryForIfc4Schemas) {
  auto r4 = swap("w", "IFC4");
  ASSERT_TRUE(r4.has_value());
  // One list record holds the three points and one face set holds the triangle, so #102 and #103
  // are enough. Face set indices count from 1 in STEP: the input {0, 1, 2} is written as (1,2,3).
  EXPECT_EQ(r4->stats.new_records, 2u);
  EXPECT_EQ(r4->stats.new_geometry, 103u);
  EXPECT_TRUE(has(r4->text,
                  "#102=IFCCARTESIANPOINTLIST3D(((0.0,0.0,0.0),(1.0,0.0,0.0),(0.0,0.5,1.0e-5)));\n"
                  "#103=IFCTRIANGULATEDFACESET(#102,$,$,((1,2,3)),$);\nENDSEC;"));
  EXPECT_TRUE(has(r4->text, "#22=IFCSHAPEREPRESENTATION(#1,'Body','Tessellation',(#103));"));

  // IFC4X3 declares a TagList after the coordinates.
  auto r43 = swap("w", "IFC4X3_ADD2");
  ASSERT_TRUE(r43.has_value());
  EXPECT_TRUE(has(r43->text, "#102=IFCCARTESIANPOINTLIST3D(((0.0,0.0,0.0),(1.0,0.0,0.0),(0.0,0.5,1.0e-5)),$);\n"));
}

TEST(Hotswap, MappedBodyKeepsTheSharedRepresentationMap) {
  auto r = swap("m");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // #82 has no identifier, yet it is taken as the body of wall m. The missing identifier stays $
  // in the output checked below.
  EXPECT_EQ(r->stats.shape_rep, 82u);
  EXPECT_EQ(r->stats.old_items, 2u);    // the same item listed twice ...
  EXPECT_EQ(r->stats.records_gc, 2u);   // ... is removed once, with its operator
  // Wall type #70 still lists the map #71, and #71 leads to the other five, so the clean-up must
  // stop at the mapped item. Going further would take away the type's own shape.
  for (const char* kept : {"#71=", "#72=", "#73=", "#74=", "#75=", "#76="}) EXPECT_TRUE(has(r->text, kept)) << kept;
  EXPECT_FALSE(has(r->text, "#83="));
  EXPECT_FALSE(has(r->text, "#84="));
  EXPECT_TRUE(has(r->text, "#82=IFCSHAPEREPRESENTATION(#1,$,'SurfaceModel',(#109));"));
}

TEST(Hotswap, SharedShapeIsRewrittenOnceForEveryUser) {
  auto r = swap("b", "IFC4");
  ASSERT_TRUE(r.has_value());
  // Slabs a, b and c refer to the same #93, so replacing the body of b changes a and c as well;
  // the count gives those 2 others.
  EXPECT_EQ(r->stats.pds_shared_with, 2u);
  EXPECT_EQ(r->stats.records_gc, 2u);  // the old face set and its point list
  EXPECT_TRUE(has(r->text, "#94=IFCSHAPEREPRESENTATION(#1,'Body','Tessellation',(#103));"));
}

TEST(Hotswap, Failures) {
  const double nan = std::nan("");
  struct Case {
    std::string guid;
    std::vector<Vertex> v;
    std::vector<Triangle> t;
    const char* message;
  };
  // The third case pairs an unknown GlobalId with a bad vertex and expects the mesh message, so
  // the mesh is checked before the product is looked up. Positions in the messages count from 0:
  // with 3 vertices the valid indices are 0 to 2, and the 3 in the second triangle fails. In the
  // last case the product refers straight to #101, which ends after its second field.
  const Case cases[] = {
      {"w", {}, kOne, "bad mesh: no vertices"},
      {"w", kTri, {}, "bad mesh: no triangles"},
      {"nope", {{0, 0, 0}, {1, nan, 0}, {0, 0, 1}}, kOne, "bad mesh: vertex 1 has a non-finite coordinate (1.0,NaN,0.0)"},
      {"w", kTri, {{0, 1, 2}, {2, 3, 0}}, "bad mesh: triangle 1 indexes vertex 3 of 3"},
      {"nope", kTri, kOne, "unknown GlobalId: nope"},
      {"nobody", kTri, kOne, "product has no Representation"},
      {"axisonly", kTri, kOne, "product has no body shape representation"},
      {"short", kTri, kOne, "malformed record: #101 has no Items field"},
  };
  for (const Case& c : cases) {
    auto r = swap(c.guid, "IFC2X3", c.v, c.t);
    // Reading error() needs a result without a value, so an unexpected success has to end the test
    // here.
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().display(), c.message);
  }
}

TEST(Hotswap, SchemaDialect) {
  struct Case {
    const char* schema;
    bool ifc4;
  };
  // Case does not matter and a suffix after IFC4 is accepted, while a bare IFC or a later major
  // number does not count as IFC4.
  const Case cases[] = {{"IFC4", true},    {"IFC4X3_ADD2", true}, {"ifc4x1", true},
                        {"IFC2X3", false}, {"IFC", false},        {"IFC5", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(schema_is_ifc4(index_document(step_file("#1=A();\n", c.schema))), c.ifc4) << c.schema;
  }
  // With no header there is no schema name to read, and the answer is false instead of a failure.
  EXPECT_FALSE(schema_is_ifc4(index_document("DATA;\n#1=A();\nENDSEC;\n")));
}

TEST(BodySelectionDoc, LastCopyOfARepeatedIdCounts) {
  // As every reader reads it: #1 is a body by its last copy, and #3 by its first.
  EditableDoc d = index_document(step_file(
      "#1=IFCSHAPEREPRESENTATION($,'Axis','Curve2D',());\n#1=IFCSHAPEREPRESENTATION($,'Body','Brep',());\n"
      "#2=IFCPRODUCTDEFINITIONSHAPE($,$,(#1,#3));\n#3=IFCSHAPEREPRESENTATION($,'body','Brep',());\n"
      "#4=IFCPRODUCTDEFINITIONSHAPE($,$,(#3,#5));\n#3=IFCSHAPEREPRESENTATION($,'Axis','Curve2D',());\n"
      "#5=IFCSHAPEREPRESENTATION($,'Body','Brep',());\n"));
  // Going by first copies, #1 would be an axis and #3 a body, and the answer would be 3. Going by
  // last copies, #3 is an axis and #1 is the one body in the list of #2.
  auto s = select_body_representation_doc(d, 2);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->id, 1u);
  EXPECT_EQ(s->priority, 1);
  // #3 comes first in the list of #4, but its last copy, which stands after #4 in the file, is an
  // axis, so the choice falls on #5. What a reference means is therefore not settled until the
  // whole file has been read.
  s = select_body_representation_doc(d, 4);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->id, 5u);
}

}  // namespace
}  // namespace brenlow::doc
