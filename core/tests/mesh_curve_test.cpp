// Circle segment counts, indexed poly-curves with three-point arcs, and 2D curves with trims.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "geometry/circle.h"
#include "geometry/curves.h"
#include "geometry/indexed_curve.h"
#include "mesh_fixture.h"

namespace brenlow::mesh {
namespace {

using testing::Model;

// Feeds small point sets and STEP records to the curve code and checks the polylines that come
// back: their point counts, which ends are exact, which way they turn and when no curve is given.
// The tests build up in layers, from the segment count of a circle, through single arcs and index
// lists, to curve records read by id from one shared text. Two ideas recur in the expected values:
// a closed polygon usually loses its repeated last point, and a polygon standing for a circle has
// corners moved outward so that it keeps the circle's area. A refused curve comes back as an empty
// optional.
float radius_of(Vec2f p, Vec2f c = {0, 0}) { return std::hypot(p.x - c.x, p.y - c.y); }
// Compares without a tolerance, which suits the ends of an arc: they must be the given points
// themselves, so that neighbouring segments of a curve meet without a gap.
bool same(Vec2f a, Vec2f b) { return a.x == b.x && a.y == b.y; }
bool same(Vec3f a, Vec3f b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// The count depends on radius times scale: 50 with scale 0.001 gives 23, as 0.05 with scale 1
// does. In this table it stays between 8 for tiny radii and 32 for large ones, a negative radius
// counts by its size, and NaN or infinity fall back to 8.
TEST(CircleSegments, ChordRule) {
  struct Case {
    float r, scale;
    std::uint32_t n;
  };
  const float nan = std::nanf("");
  const Case cases[] = {{0.001f, 1, 8},  {0.005f, 1, 8},    {0.01f, 1, 10},   {0.02f, 1, 15},
                        {0.05f, 1, 23},  {0.1f, 1, 32},     {1, 1, 32},       {50, 0.001f, 23},
                        {nan, 1, 8},     {INFINITY, 1, 8},  {1e7f, 1, 32},    {-0.05f, 1, 23}};
  for (const Case& c : cases) EXPECT_EQ(circle_segment_count(c.r, c.scale), c.n) << c.r << " x " << c.scale;
  // The factor is the square root of a / sin(a) with a = 2 pi / n. For n = 32, a is 0.19635 and
  // its sine 0.19509, so the ratio is 1.00645 and the factor 1.00322; corners at that radius
  // enclose the area of the unit circle.
  EXPECT_NEAR(area_factor_full(32), 1.00322, 1e-5);
  EXPECT_NEAR(area_factor_full(8), 1.0539, 1e-4);
  EXPECT_EQ(area_factor_arc(1, 1e-7f), 1.0f);
}

// ---- indexed poly-curves ------------------------------------------------------------------

const Polyline2 kSquare = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};

// Indices count from 1 into the point list. A last index equal to the first closes the ring and
// adds no fifth point, and a ring listed clockwise is turned round, so callers can rely on a
// positive area.
TEST(IndexedPolyCurve, LinesAndClosing) {
  auto ccw = indexed_polycurve_2d(kSquare, "IFCLINEINDEX((1,2,3,4,1))", 1.0f);
  ASSERT_TRUE(ccw);
  EXPECT_EQ(ccw->size(), 4u);
  EXPECT_GT(testing::area2(*ccw), 0.0);

  auto cw = indexed_polycurve_2d(kSquare, "IFCLINEINDEX((1,4,3,2,1))", 1.0f);
  ASSERT_TRUE(cw);
  EXPECT_EQ(cw->size(), 4u);
  EXPECT_GT(testing::area2(*cw), 0.0);  // reversed to counter-clockwise

  // Index 2 ends one segment and begins the next. The shared point is kept once, which makes three
  // points out of four indices.
  auto shared = indexed_polycurve_2d(kSquare, "IFCLINEINDEX((1,2)),IFCLINEINDEX((2,3))", 1.0f);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->size(), 3u);

  auto odd = indexed_polycurve_2d(kSquare, "IFCLINEINDEX((1,-1,2.7))", 1.0f);  // -1 skipped, 2.7 -> 2
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->size(), 2u);
  EXPECT_EQ((*odd)[1].x, 1.0f);
}

// One bad segment refuses the whole curve, even after a good one, as the trailing comma shows.
// Both 0 and 5 lie outside the 1 to 4 range of the square, and unlike a negative index they are
// not skipped. An arc needs three indices, a line at least two.
TEST(IndexedPolyCurve, MalformedSegmentsGiveNone) {
  const char* bad[] = {"IFCARCINDEX((1,2))", "IFCLINEINDEX((1))",   "IFCLINEINDEX((0,1))",
                       "IFCLINEINDEX((1,5))", "IFCPOLYLINE((1,2))", "IFCLINEINDEX((1,2)),",
                       "",                    " ",                  "/*c*/",
                       "IFCLINEINDEX(1,2)",   "(1,2)",              "IFCLINEINDEX/*((1,2))*/"};
  for (const char* s : bad) EXPECT_FALSE(indexed_polycurve_2d(kSquare, s, 1.0f)) << s;
}

// Blanks and comments may stand between any two tokens of a segment, as everywhere else in a
// record: each spelling reads as the plain one.
TEST(IndexedPolyCurve, BlanksAndCommentsBetweenTokens) {
  const Polyline2 pts = {{0, 0}, {1, 1}, {2, 0}, {1, -3}};
  auto plain = indexed_polycurve_2d(pts, "IFCARCINDEX((1,2,3)),IFCLINEINDEX((3,4,1))", 1.0f);
  ASSERT_TRUE(plain);
  // Guards the comparison below: if the arc had been flattened to its chord, the spellings could
  // agree with the plain text without any arc having been read.
  ASSERT_GT(plain->size(), 4u);  // the arc is tessellated
  // The last spelling mixes letter case and puts a lone parenthesis inside each comment, so a
  // reader that counted parentheses without skipping comments first would lose its place.
  const char* spellings[] = {
      "IFCARCINDEX ((1,2,3)),IFCLINEINDEX\t((3,4,1))",
      "IFCARCINDEX/*arc*/((1,2,3)), IFCLINEINDEX /* run */ ( ( 3 , 4 , 1 ) )",
      "/*a*/ IFCARCINDEX((1,2,3)) /*b*/,\r\n\v\fIFCLINEINDEX((3,4,1))/*c*/",
      "IfcArcIndex\n(\n(1,2,3)/*)*/\n),ifclineindex(/*(*/(3,4,1))",
  };
  for (const char* s : spellings) {
    auto line = indexed_polycurve_2d(pts, s, 1.0f);
    ASSERT_TRUE(line) << s;
    ASSERT_EQ(line->size(), plain->size()) << s;
    // Exact equality is fair here, since the same indices lead to the same arithmetic; a
    // difference would mean that a spelling was read as other indices.
    for (std::size_t i = 0; i < line->size(); ++i) {
      EXPECT_EQ((*line)[i].x, (*plain)[i].x) << s;
      EXPECT_EQ((*line)[i].y, (*plain)[i].y) << s;
    }
  }
}

// The three points fix the circle and the direction of travel. The boolean chooses the radius of
// the interior points: outside the circle when true, on it when false. It does not choose the
// direction, as the small quarter arc at the end runs counter-clockwise with false.
TEST(IndexedPolyCurve, ThreePointArcs) {
  const Polyline2 pts = {{1, 0}, {0, 1}, {-1, 0}};
  auto ccw = tessellate_three_point_arc(true, pts[0], pts[1], pts[2], 1.0f);
  ASSERT_TRUE(ccw);
  // Radius 1 gives 32 segments a turn, so the half turn has 16 segments and 17 points, with index
  // 8 at the middle.
  ASSERT_EQ(ccw->size(), 17u);
  // The ends are the given points; the interior points sit just outside the circle, so that the
  // polygon (closed along the diameter) has the half disc's area.
  EXPECT_TRUE(same(ccw->front(), pts[0]));
  EXPECT_TRUE(same(ccw->back(), pts[2]));
  const double k = arc_interior_area_factor(16, M_PI);
  EXPECT_GT(k, 1.0);
  for (std::size_t i = 1; i + 1 < ccw->size(); ++i) EXPECT_NEAR(radius_of((*ccw)[i]), k, 1e-5);
  // The area sum closes the polyline from the last point back to the first, here along the
  // diameter, so the result is the half disc, pi / 2.
  EXPECT_NEAR(testing::area2(*ccw) / 2, M_PI / 2, 1e-6);
  EXPECT_GT((*ccw)[8].y, 1.0f);  // passes over the top: counter-clockwise
  // With two segments there is a single interior point at radius k. The two triangles from the
  // centre cover k sin(pi/8) in all and the sector covers pi/8, which gives k directly.
  EXPECT_EQ(arc_interior_area_factor(2, M_PI / 4), (M_PI / 8) / std::sin(M_PI / 8));

  auto cw = tessellate_three_point_arc(false, pts[2], pts[1], pts[0], 1.0f);
  ASSERT_TRUE(cw);
  ASSERT_EQ(cw->size(), 17u);
  // With false the middle point stays on the circle, so y is 1 to within 1e-5; the area-keeping
  // radius of about 1.0034 would fail this check.
  EXPECT_NEAR((*cw)[8].y, 1.0f, 1e-5);  // clockwise from (-1, 0) over the top
  EXPECT_NEAR(cw->front().x, -1.0f, 1e-5);

  EXPECT_FALSE(tessellate_three_point_arc(true, {0, 0}, {1, 1}, {2, 2}, 1.0f));  // collinear
  EXPECT_FALSE(tessellate_three_point_arc(true, {0, 0}, {0, 0}, {2, 0}, 1.0f));  // repeated
  EXPECT_FALSE(tessellate_three_point_arc(true, {0, 0}, {1, 1}, {0, 0}, 1.0f));  // closed
  const float nan = std::nanf("");
  EXPECT_FALSE(tessellate_three_point_arc(true, {nan, 0}, {1, 1}, {2, 0}, 1.0f));

  // A degenerate arc in a curve is the straight pair.
  auto line = indexed_polycurve_2d({{0, 0}, {1, 1}, {2, 2}}, "IFCARCINDEX((1,2,3))", 1.0f);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), 2u);

  // A middle point off the chord by less than the coordinates' rounding carries no curvature.
  EXPECT_FALSE(tessellate_three_point_arc(true, {10, 0}, {std::cos(1e-4f) * 10, std::sin(1e-4f) * 10},
                                          {std::cos(2e-4f) * 10, std::sin(2e-4f) * 10}, 1.0f));

  // Radius 2e-4 gives 8 segments per turn: a quarter arc has the minimum of 2.
  auto small = tessellate_three_point_arc(false, {2e-4f, 0}, {std::sqrt(2e-8f), std::sqrt(2e-8f)}, {0, 2e-4f}, 1.0f);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size(), 3u);
}

// The circle through the points has its centre at (1, 0, 5) and radius 1, and lies in the plane z
// = 5. Interior points stay on the circle here, with no outward shift, and the ends are the given
// points exactly.
TEST(IndexedPolyCurve, ThreeDimensionalArc) {
  const Polyline3 pts = {{0, 0, 5}, {1, 1, 5}, {2, 0, 5}};
  auto line = indexed_polycurve_3d(pts, "IFCARCINDEX((1,2,3))", 1.0f);
  ASSERT_TRUE(line);
  ASSERT_EQ(line->size(), 17u);
  for (Vec3f p : *line) {
    EXPECT_NEAR(std::hypot(p.x - 1.0f, p.y), 1.0f, 1e-5);
    EXPECT_EQ(p.z, 5.0f);
  }
  EXPECT_NEAR((*line)[8].x, 1.0f, 1e-5);
  EXPECT_NEAR((*line)[8].y, 1.0f, 1e-5);
  EXPECT_TRUE(same(line->front(), pts[0]));
  EXPECT_TRUE(same(line->back(), pts[2]));
}

// ---- curves -------------------------------------------------------------------------------

constexpr const char* kCurves =
    "#1=IFCCARTESIANPOINT((0.,0.));\n"
    "#2=IFCDIRECTION((0.,1.));\n"
    "#3=IFCAXIS2PLACEMENT2D(#1,#2);\n"
    "#4=IFCAXIS2PLACEMENT2D(#1,$);\n"
    "#10=IFCCIRCLE(#4,1.);\n"
    "#11=IFCCIRCLE(#3,1.);\n"
    "#12=IFCCIRCLE(#4,0.);\n"
    "#13=IFCCIRCLE(#4,-1.);\n"
    "#20=IFCTRIMMEDCURVE(#10,(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(90.)),.T.,.PARAMETER.);\n"
    "#21=IFCTRIMMEDCURVE(#10,(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(90.)),.F.,.PARAMETER.);\n"
    "#22=IFCTRIMMEDCURVE(#10,(IFCPARAMETERVALUE(30.)),(IFCPARAMETERVALUE(30.)),.T.,.PARAMETER.);\n"
    "#23=IFCCARTESIANPOINT((-1.,0.));\n"
    "#24=IFCTRIMMEDCURVE(#10,(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(90.),#23),.T.,.PARAMETER.);\n"
    "#25=IFCELLIPSE(#4,2.,1.);\n"
    "#26=IFCCARTESIANPOINT((0.,1.));\n"
    "#27=IFCTRIMMEDCURVE(#25,(IFCPARAMETERVALUE(0.)),(#26),.T.,.PARAMETER.);\n"
    "#30=IFCDIRECTION((1.,0.));\n"
    "#31=IFCVECTOR(#30,2.);\n"
    "#32=IFCLINE(#1,#31);\n"
    "#33=IFCTRIMMEDCURVE(#32,(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(1.)),.T.,.PARAMETER.);\n"
    "#34=IFCTRIMMEDCURVE(#32,(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(1.)),.F.,.PARAMETER.);\n"
    "#35=IFCTRIMMEDCURVE(#32,(IFCPARAMETERVALUE(1.)),(IFCPARAMETERVALUE(1.)),.T.,.PARAMETER.);\n"
    "#36=IFCDIRECTION((0.,0.));\n#37=IFCVECTOR(#36,2.);\n#38=IFCLINE(#1,#37);\n"
    "#39=IFCTRIMMEDCURVE(#38,(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(1.)),.T.,.PARAMETER.);\n"
    "#40=IFCCARTESIANPOINT((1.,0.));#41=IFCCARTESIANPOINT((1.,1.));#42=IFCCARTESIANPOINT((0.,1.));\n"
    "#43=IFCPOLYLINE((#1,#40,#41,#1));\n"
    "#44=IFCPOLYLINE((#1,#1));\n"
    "#45=IFCPOLYLINE((#1,$,#30,#40,#41));\n"
    "#50=IFCPOLYLINE((#1,#40,#41));\n"
    "#51=IFCCARTESIANPOINT((1.,1.0000001));\n"
    "#52=IFCPOLYLINE((#51,#42,#1));\n"
    "#53=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#50);\n"
    "#54=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#52);\n"
    "#55=IFCCOMPOSITECURVE((#53,#54),.F.);\n"
    "#56=IFCCOMPOSITECURVE((#53,#32),.F.);\n"
    "#57=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,$,#52);\n"
    "#58=IFCCOMPOSITECURVE((#57),.F.);\n"
    "#59=IFCCOMPOSITECURVE((#60),.F.);\n"
    "#60=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#59);\n"
    "#61=IFCPOLYLINE((#1,#40));#67=IFCPOLYLINE((#40,#1));\n"
    "#62=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#61);#68=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#67);\n"
    "#63=IFCCOMPOSITECURVE((#62,#68),.F.);\n"
    "#64=IFCCARTESIANPOINTLIST2D(((0.,0.),(1.,0.),(1.,1.),(0.,0.)));\n"
    "#65=IFCINDEXEDPOLYCURVE(#64,$,.F.);\n"
    "#66=IFCBSPLINECURVEWITHKNOTS(2,(#1,#40,#41),.UNSPECIFIED.,.F.,.F.,(3,3),(0.,1.),.UNSPECIFIED.);\n";

// A whole circle gives 32 points with no repeat of the first. The placement of #11 points its x
// axis along (0, 1), so its first point moves a quarter turn from (1.00322, 0) to (0, 1.00322). A
// radius of zero or below is refused, and so are an untrimmed ellipse and a B-spline.
TEST(Curves, Circles) {
  Model m(kCurves);
  auto c = curve_to_polyline_2d(*m, 10);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 32u);
  EXPECT_NEAR((*c)[0].x, 1.00322f, 1e-5);
  EXPECT_EQ((*c)[0].y, 0.0f);
  EXPECT_GT(testing::area2(*c), 0.0);
  auto turned = curve_to_polyline_2d(*m, 11);
  ASSERT_TRUE(turned);
  EXPECT_NEAR((*turned)[0].x, 0.0f, 1e-6);
  EXPECT_NEAR((*turned)[0].y, 1.00322f, 1e-5);
  EXPECT_FALSE(curve_to_polyline_2d(*m, 12));
  EXPECT_FALSE(curve_to_polyline_2d(*m, 13));
  EXPECT_FALSE(curve_to_polyline_2d(*m, 25));  // a whole ellipse
  EXPECT_FALSE(curve_to_polyline_2d(*m, 66));
}

// These records declare no units, and the trim values are read as degrees: 90 is a quarter turn, a
// quarter of 32 segments, hence 9 points.
TEST(Curves, TrimmedArcsInDegrees) {
  Model m(kCurves);
  auto quarter = curve_to_polyline_2d(*m, 20);
  ASSERT_TRUE(quarter);
  ASSERT_EQ(quarter->size(), 9u);
  // The ends stay on the circle; the interior points move out so that the fan from the centre
  // has the quarter disc's area.
  EXPECT_TRUE(same(quarter->front(), {1, 0}));
  EXPECT_NEAR(quarter->back().x, 0.0f, 1e-7);
  EXPECT_EQ(quarter->back().y, 1.0f);
  EXPECT_GT(radius_of((*quarter)[4]), 1.001f);
  Polyline2 fan = *quarter;
  fan.push_back({0, 0});
  EXPECT_NEAR(testing::area2(fan) / 2, M_PI / 4, 1e-6);

  // From 0 clockwise to 90 is 270 degrees, or 24 segments. Each quarter takes 8 of them, so index
  // 8 stands at the bottom of the circle.
  auto rest = curve_to_polyline_2d(*m, 21);  // clockwise the long way round
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 25u);
  EXPECT_NEAR(rest->front().x, 1.0f, 0.01);
  EXPECT_NEAR((*rest)[8].y, -1.0f, 0.01);
  EXPECT_NEAR(rest->back().y, 1.0f, 0.01);

  // A whole turn made by trims keeps its last point on top of the first, 33 points in all, where
  // the untrimmed circle gives 32.
  auto full = curve_to_polyline_2d(*m, 22);  // equal trims: a whole turn
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 33u);
  EXPECT_NEAR(full->front().x, full->back().x, 1e-5);
  EXPECT_NEAR(full->front().y, full->back().y, 1e-5);

  auto by_point = curve_to_polyline_2d(*m, 24);  // the point wins over the parameter before it
  ASSERT_TRUE(by_point);
  EXPECT_EQ(by_point->size(), 17u);
  EXPECT_NEAR(by_point->back().x, -1.0f, 0.01);

  auto ellipse = curve_to_polyline_2d(*m, 27);  // point (0, 1) is the parametric angle 90 degrees
  ASSERT_TRUE(ellipse);
  EXPECT_NEAR(ellipse->back().x, 0.0f, 1e-5);
  EXPECT_NEAR(ellipse->back().y, 1.0f, 0.01);
  EXPECT_NEAR(ellipse->front().x, 2.0f, 0.02);
}

TEST(Curves, TrimmedArcsFollowThePlaneAngleUnit) {
  const std::string base = std::string(kCurves);
  // Radians: 90 is read as 90 rad, 90 - 14 * 2pi ~ 2.035 rad.
  Model rad(base + "#9001=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);#9000=IFCUNITASSIGNMENT((#9001));");
  auto arc = curve_to_polyline_2d(*rad, 20);
  ASSERT_TRUE(arc);
  const double end = std::atan2(arc->back().y, arc->back().x);
  EXPECT_NEAR(end, 90.0 - 14 * 2 * M_PI, 1e-4);

  // A conversion-based unit whose measure is 0 is skipped; the next one (degrees, typed) counts.
  Model conv(base +
             "#9002=IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(0.),#9001);"
             "#9003=IFCCONVERSIONBASEDUNIT(#9005,.PLANEANGLEUNIT.,'ZERO',#9002);"
             "#9004=IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(0.0174532925199433),#9001);"
             "#9006=IFCCONVERSIONBASEDUNIT(#9005,.PLANEANGLEUNIT.,'DEGREE',#9004);"
             "#9005=IFCDIMENSIONALEXPONENTS(0,0,0,0,0,0,0);"
             "#9001=IFCSIUNIT(*,.planeangleunit.,$,.RADIAN.);"
             "#9000=IFCUNITASSIGNMENT((#9001,#9003,#9006));");
  // The plain radian unit stands first in the assignment, yet the factor found is that of the
  // degree unit listed after it. With that factor the quarter arc has its 9 points again.
  ASSERT_TRUE(plane_angle_factor(*conv));
  EXPECT_NEAR(*plane_angle_factor(*conv), 0.0174532925f, 1e-9);
  EXPECT_EQ(curve_to_polyline_2d(*conv, 20)->size(), 9u);
  Model none("");
  EXPECT_FALSE(plane_angle_factor(*none));
}

// A parameter on a line counts in lengths of its vector, so 1 lands at x = 2. Equal trims give
// nothing here, in contrast to the circle, where they mean a whole turn.
TEST(Curves, TrimmedLines) {
  Model m(kCurves);
  auto fwd = curve_to_polyline_2d(*m, 33);
  ASSERT_TRUE(fwd);
  ASSERT_EQ(fwd->size(), 2u);
  EXPECT_EQ((*fwd)[0].x, 0.0f);
  EXPECT_EQ((*fwd)[1].x, 2.0f);  // magnitude 2
  auto back = curve_to_polyline_2d(*m, 34);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].x, 2.0f);
  EXPECT_FALSE(curve_to_polyline_2d(*m, 35));  // trims meet
  EXPECT_FALSE(curve_to_polyline_2d(*m, 39));  // zero orientation
}

TEST(Curves, PolylinesAndComposites) {
  Model m(kCurves);
  EXPECT_EQ(curve_to_polyline_2d(*m, 43)->size(), 3u);  // closing point dropped
  // Dropping the closing point here would leave a single point, so the pair is kept as it is.
  EXPECT_EQ(curve_to_polyline_2d(*m, 44)->size(), 2u);  // two equal points stay
  EXPECT_EQ(curve_to_polyline_2d(*m, 45)->size(), 3u);  // non-point entries skipped

  // The segments bring three points each. The joint, 1e-7 apart, is merged and the return to the
  // origin is dropped: 6 - 1 - 1 = 4.
  auto comp = curve_to_polyline_2d(*m, 55);  // joint within tolerance kept once, closing dropped
  ASSERT_TRUE(comp);
  EXPECT_EQ(comp->size(), 4u);
  EXPECT_FALSE(curve_to_polyline_2d(*m, 56));  // a segment that is a bare line record
  auto rev = curve_to_polyline_2d(*m, 58);     // SameSense "$" reverses
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->front().x, 0.0f);
  EXPECT_EQ(rev->front().y, 0.0f);
  EXPECT_FALSE(curve_to_polyline_2d(*m, 59));  // a composite that contains itself
  // The way out and back merges to (0,0), (1,0), (0,0). Without the closing point only two would
  // be left, which is no ring, and the composite is refused.
  EXPECT_FALSE(curve_to_polyline_2d(*m, 63));  // three points closing onto the first

  EXPECT_EQ(curve_to_polyline_2d(*m, 65)->size(), 3u);  // indexed, no segments
}

// Composite #100 holds a real polyline twice, and each of #101 to #160 wraps the one before it
// twice. The lookup of #160 must give up with no curve instead of walking the paths, or the test
// would not end in useful time.
TEST(Curves, CompositeFanOutStaysBounded) {
  // Every composite lists the next one twice: 2^60 paths if followed naively.
  std::string data = "#1=IFCCARTESIANPOINT((0.,0.));#2=IFCCARTESIANPOINT((1.,0.));"
                     "#3=IFCCARTESIANPOINT((1.,1.));#4=IFCPOLYLINE((#1,#2,#3));\n"
                     "#5=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#4);#100=IFCCOMPOSITECURVE((#5,#5),.F.);\n";
  for (int i = 1; i <= 60; ++i) {
    data += fmt::format("#{}=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#{});", 200 + i, 100 + i - 1);
    data += fmt::format("#{}=IFCCOMPOSITECURVE((#{},#{}),.F.);\n", 100 + i, 200 + i, 200 + i);
  }
  Model m(data);
  EXPECT_FALSE(curve_to_polyline_2d(*m, 160));
}

}  // namespace
}  // namespace brenlow::mesh
