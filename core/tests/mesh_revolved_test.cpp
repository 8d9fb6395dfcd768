// Revolved area solids: rings, walls, caps, the welded seam of a full turn, and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "geometry/item_mesh.h"
#include "geometry/product.h"
#include "geometry/revolved.h"
#include "geometry/styles.h"
#include "mesh_fixture.h"

namespace brenlow::mesh {
namespace {

using testing::Model;

// A 2 x 2 square at x in [1, 3], y in [0, 2]; the same square with a 1 x 1 hole in its middle;
// a circle of radius 0.5 about (2, 0). Axes through the origin along -y, +y, and a zero one.
constexpr const char* kProfiles =
    "#1=IFCCARTESIANPOINT((2.,1.));#2=IFCAXIS2PLACEMENT2D(#1,$);\n"
    "#3=IFCRECTANGLEPROFILEDEF(.AREA.,$,#2,2.,2.);\n"
    "#4=IFCCARTESIANPOINT((1.,0.));#5=IFCCARTESIANPOINT((3.,0.));#6=IFCCARTESIANPOINT((3.,2.));\n"
    "#7=IFCCARTESIANPOINT((1.,2.));#8=IFCPOLYLINE((#4,#5,#6,#7,#4));\n"
    "#9=IFCCARTESIANPOINT((1.5,0.5));#10=IFCCARTESIANPOINT((2.5,0.5));#11=IFCCARTESIANPOINT((2.5,1.5));\n"
    "#12=IFCCARTESIANPOINT((1.5,1.5));#13=IFCPOLYLINE((#9,#10,#11,#12,#9));\n"
    "#14=IFCARBITRARYPROFILEDEFWITHVOIDS(.AREA.,$,#8,(#13));\n"
    "#15=IFCCARTESIANPOINT((2.,0.));#16=IFCAXIS2PLACEMENT2D(#15,$);\n"
    "#17=IFCCIRCLEPROFILEDEF(.AREA.,$,#16,0.5);\n"
    "#20=IFCCARTESIANPOINT((0.,0.,0.));\n"
    "#21=IFCDIRECTION((0.,-1.,0.));#22=IFCDIRECTION((0.,1.,0.));#23=IFCDIRECTION((0.,0.,0.));\n"
    "#24=IFCAXIS1PLACEMENT(#20,#21);#25=IFCAXIS1PLACEMENT(#20,#22);#26=IFCAXIS1PLACEMENT(#20,#23);\n"
    "#27=IFCAXIS1PLACEMENT($,#21);#28=IFCAXIS1PLACEMENT(#21,#20);\n";

constexpr const char* kDegrees =
    "#9001=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);\n"
    "#9002=IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(0.0174532925199433),#9001);\n"
    "#9003=IFCCONVERSIONBASEDUNIT($,.PLANEANGLEUNIT.,'DEGREE',#9002);\n"
    "#9000=IFCUNITASSIGNMENT((#9003));\n";

struct Case {
  const char* name;
  std::string units;
  const char* solid;  // written as #100
  std::size_t rings, ring_points;
  bool caps;
  double sweep;                  // radians; 0: no volume check
  double area, centroid_radius;  // of the profile
};

// A revolution of N steps of angle d replaces the true surface by planar trapezoids; the solid
// it encloses is exactly area * centroid radius * N * sin(d), below the true volume (Pappus:
// area * centroid radius * N * d) by the factor sin(d) / d: 0.64 % for 32 steps per turn.
double meshed_volume(const Case& c, std::size_t steps) {
  return c.area * c.centroid_radius * steps * std::sin(c.sweep / steps);
}

TEST(Revolved, RingsCapsAndVolumes) {
  const double q = M_PI / 2;
  const Case cases[] = {
      {"quarter turn", "", "IFCREVOLVEDAREASOLID(#3,$,#24,1.5707963267948966)", 9, 4, true, q, 4, 2},
      {"quarter turn about +y", "", "IFCREVOLVEDAREASOLID(#3,$,#25,1.5707963267948966)", 9, 4, true, q, 4, 2},
      {"negative angle", "", "IFCREVOLVEDAREASOLID(#3,$,#24,-1.5707963267948966)", 9, 4, true, q, 4, 2},
      {"negative angle about +y", "", "IFCREVOLVEDAREASOLID(#3,$,#25,-1.5707963267948966)", 9, 4, true, q, 4, 2},
      {"with a hole", "", "IFCREVOLVEDAREASOLID(#14,$,#24,1.5707963267948966)", 9, 8, true, q, 3, 2},
      {"degrees", kDegrees, "IFCREVOLVEDAREASOLID(#3,$,#24,90.)", 9, 4, true, q, 4, 2},
      {"90 radians: a full turn", "", "IFCREVOLVEDAREASOLID(#3,$,#24,90.)", 32, 4, false, 2 * M_PI, 4, 2},
      {"7 radians: a full turn", "", "ifcrevolvedareasolid(#3,$,#24,7.)", 32, 4, false, 2 * M_PI, 4, 2},
      {"close to a full turn", "", "IFCREVOLVEDAREASOLID(#3,$,#24,6.2822)", 32, 4, false, 0, 4, 2},
      {"0.1 radians: fewest steps", "", "IFCREVOLVEDAREASOLID(#3,$,#24,0.1)", 5, 4, true, 0.1, 4, 2},
      {"full ring of a circle", "", "IFCREVOLVEDAREASOLID(#17,$,#24,6.283185307179586)", 32, 32, false,
       2 * M_PI, M_PI * 0.25, 2},
      {"full ring with a hole", "", "IFCREVOLVEDAREASOLID(#14,$,#25,6.283185307179586)", 32, 8, false, 2 * M_PI, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m(c.units + kProfiles + "#100=" + c.solid + ";");
    auto mesh = mesh_revolved_area_solid(*m, 100);
    ASSERT_TRUE(mesh);
    EXPECT_EQ(mesh->vertices.size(), 3 * c.rings * c.ring_points);
    const std::size_t steps = c.caps ? c.rings - 1 : c.rings;
    const std::size_t walls = 2 * steps * c.ring_points;
    if (c.caps) {
      EXPECT_GT(mesh->indices.size(), 3 * walls);
    } else {
      EXPECT_EQ(mesh->indices.size(), 3 * walls);
    }
    EXPECT_TRUE(testing::is_closed(mesh->indices));
    // Closed and facing out whichever way the profile turns about its axis.
    const double v = testing::volume(*mesh);
    EXPECT_GT(v, 0.0);
    if (c.sweep > 0) {
      EXPECT_NEAR(v / meshed_volume(c, steps), 1.0, 2e-5) << v;
    }
  }
}

TEST(Revolved, FullTurnVolumeAgainstPappus) {
  // A circle of radius 0.5 at distance 2 from the axis: the torus of pi^2 / 2 * 2 * 0.25 * 2.
  Model m(std::string(kProfiles) + "#100=IFCREVOLVEDAREASOLID(#17,$,#25,6.283185307179586);");
  auto mesh = mesh_revolved_area_solid(*m, 100);
  ASSERT_TRUE(mesh);
  const double pappus = 2 * M_PI * 2 * (M_PI * 0.25);
  const double d = 2 * M_PI / 32;
  EXPECT_NEAR(testing::volume(*mesh) / pappus, std::sin(d) / d, 2e-5);
  EXPECT_NEAR(testing::volume(*mesh) / pappus, 1.0, 0.0065);
  const auto b = testing::bbox(mesh->vertices);
  EXPECT_NEAR(b.hi.x, 2 + 0.5 * 1.0032194, 1e-5);  // the profile's polygon keeps the circle's area
  EXPECT_NEAR(b.lo.z, -2 - 0.5 * 1.0032194, 1e-5);
}

TEST(Revolved, PositionPlacesTheSolid) {
  Model m(std::string(kProfiles) +
          "#30=IFCCARTESIANPOINT((0.,0.,10.));#31=IFCAXIS2PLACEMENT3D(#30,$,$);\n"
          "#100=IFCREVOLVEDAREASOLID(#3,#31,#24,1.5707963267948966);");
  auto mesh = mesh_revolved_area_solid(*m, 100);
  ASSERT_TRUE(mesh);
  const auto b = testing::bbox(mesh->vertices);
  // The quarter turn about -y carries +x towards +z: x in [0, 3], z in [10, 13].
  EXPECT_NEAR(b.lo.x, 0.0, 1e-5);
  EXPECT_NEAR(b.hi.x, 3.0, 1e-5);
  EXPECT_NEAR(b.lo.z, 10.0, 1e-5);
  EXPECT_NEAR(b.hi.z, 13.0, 1e-5);
  EXPECT_NEAR(b.hi.y, 2.0, 1e-6);
}

TEST(Revolved, UnreadableInputGivesNoMesh) {
  const char* bad[] = {
      "IFCREVOLVEDAREASOLID(#3,$,#24,5.E-7)",                       // below the smallest angle
      "IFCREVOLVEDAREASOLID(#3,$,#26,1.)",                          // zero axis direction
      "IFCREVOLVEDAREASOLID(#3,$,$,1.)",                            // no axis
      "IFCREVOLVEDAREASOLID(#3,$,#24)",                             // no angle
      "IFCREVOLVEDAREASOLID(#3,$,#24,$)",                           // no angle
      "IFCREVOLVEDAREASOLID(#3,$,#24,IFCPLANEANGLEMEASURE(1.))",    // not a plain number
      "IFCREVOLVEDAREASOLID(#3,$,#24,1.E39)",                       // infinite as a float
      "IFCREVOLVEDAREASOLID(#3,$,#24,-1.E400)",                     // infinite
      "IFCREVOLVEDAREASOLID(#3,$,#27,1.)",                          // axis without a location
      "IFCREVOLVEDAREASOLID(#3,$,#20,1.)",                          // axis is not an axis placement
      "IFCREVOLVEDAREASOLID(#99,$,#24,1.)",                         // no profile
      "IFCREVOLVEDAREASOLID(#24,$,#24,1.)",                         // not a profile
      "IFCREVOLVEDAREASOLID()",                                     // nothing
      "IFCEXTRUDEDAREASOLID(#3,$,#24,1.)",                          // another kind
  };
  for (const char* s : bad) {
    Model m(std::string(kProfiles) + "#100=" + s + ";");
    EXPECT_FALSE(mesh_revolved_area_solid(*m, 100)) << s;
  }
  // A plane-angle unit that does not resolve (its factor 0, negative or missing) gives no turn in
  // another unit; a sound unit after it in the assignment still counts.
  const std::string degree = "#9001=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);\n"
                             "#9003=IFCCONVERSIONBASEDUNIT($,.PLANEANGLEUNIT.,'DEGREE',#9002);\n";
  for (const char* factor : {"#9002=IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(0.),#9001);",
                             "#9002=IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(-0.0174532925199433),#9001);",
                             "#9002=IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(0.0174532925199433),$);"}) {
    const std::string units = degree + factor + "\n";
    Model refused(units + "#9000=IFCUNITASSIGNMENT((#9003));\n" + kProfiles +
                  "#100=IFCREVOLVEDAREASOLID(#3,$,#24,90.);");
    EXPECT_FALSE(mesh_revolved_area_solid(*refused, 100)) << factor;
    Model later(units + "#9000=IFCUNITASSIGNMENT((#9003,#9001));\n" + kProfiles +
                "#100=IFCREVOLVEDAREASOLID(#3,$,#24,1.5707963267948966);");
    auto quarter = mesh_revolved_area_solid(*later, 100);
    ASSERT_TRUE(quarter) << factor;
    EXPECT_EQ(quarter->vertices.size(), 3u * 9 * 4) << factor;
  }

  // A location that is not a point is the origin; a direction that cannot be read is +z, which
  // lies across the profile plane: the profile turns in its own plane, and the solid is flat.
  Model m(std::string(kProfiles) + "#100=IFCREVOLVEDAREASOLID(#3,$,#28,1.);");
  auto flat = mesh_revolved_area_solid(*m, 100);
  ASSERT_TRUE(flat);
  EXPECT_NEAR(testing::volume(*flat), 0.0, 1e-6);
}

TEST(Revolved, ProfileCrossingItsAxisIsInvalid) {
  // Unit squares about axes through the origin: centred on the axis, with an edge on it, and
  // with that edge on an axis at 15 degrees (where rounding moves its points off the line).
  constexpr const char* kSquares =
      "#40=IFCCARTESIANPOINT((0.,0.5));#41=IFCAXIS2PLACEMENT2D(#40,$);\n"
      "#42=IFCRECTANGLEPROFILEDEF(.AREA.,$,#41,1.,1.);\n"
      "#43=IFCCARTESIANPOINT((0.5,0.5));#44=IFCAXIS2PLACEMENT2D(#43,$);\n"
      "#45=IFCRECTANGLEPROFILEDEF(.AREA.,$,#44,1.,1.);\n"
      "#46=IFCDIRECTION((0.9659258262890683,0.25881904510252074));\n"
      "#49=IFCCARTESIANPOINT((0.3535533905932738,0.6123724356957945));\n"
      "#50=IFCAXIS2PLACEMENT2D(#49,#46);#51=IFCRECTANGLEPROFILEDEF(.AREA.,$,#50,1.,1.);\n"
      "#52=IFCDIRECTION((-0.25881904510252074,0.9659258262890683,0.));#53=IFCAXIS1PLACEMENT(#20,#52);\n"
      "#54=IFCCARTESIANPOINT((0.4,0.));#55=IFCAXIS2PLACEMENT2D(#54,$);\n"
      "#56=IFCCIRCLEPROFILEDEF(.AREA.,$,#55,0.5);\n";
  const struct {
    const char* solid;
    bool valid;
  } cases[] = {
      {"IFCREVOLVEDAREASOLID(#42,$,#25,6.283185307179586)", false},
      {"IFCREVOLVEDAREASOLID(#42,$,#24,1.)", false},
      {"IFCREVOLVEDAREASOLID(#56,$,#24,6.283185307179586)", false},  // a circle reaching over it
      {"IFCREVOLVEDAREASOLID(#45,$,#25,6.283185307179586)", true},   // a cylinder
      {"IFCREVOLVEDAREASOLID(#51,$,#53,6.283185307179586)", true},
      {"IFCREVOLVEDAREASOLID(#3,$,#24,1.)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.solid);
    Model m(std::string(kProfiles) + kSquares + "#100=" + c.solid + ";");
    Unhandled why{"IFCREVOLVEDAREASOLID"};
    auto mesh = mesh_revolved_area_solid(*m, 100, &why);
    EXPECT_EQ(mesh.has_value(), c.valid);
    EXPECT_EQ(why.prefix, c.valid ? kUnhandledPrefix : kInvalidPrefix);
    if (mesh) {
      EXPECT_GT(testing::volume(*mesh), 0.1);
    }
  }
}

MeshJob job_for(StepId rep) {
  MeshJob j;
  j.representation = rep;
  j.global_id = "0123456789012345678901";
  j.entity = "IfcBeam";
  j.step_id = 500;
  return j;
}

TEST(Revolved, ProductsCarryTheRevolvedSource) {
  Model m(std::string(kProfiles) +
          "#100=IFCREVOLVEDAREASOLID(#3,$,#24,1.5707963267948966);\n"
          "#101=IFCREVOLVEDAREASOLID(#3,$,#26,1.);\n"
          "#102=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#101,#100));\n"
          "#103=IFCREPRESENTATIONMAP($,#102);#104=IFCMAPPEDITEM(#103,$);\n"
          "#105=IFCSHAPEREPRESENTATION($,'Body','MappedRepresentation',(#104));\n");
  ItemMeshCache cache;
  StyleIndex styles;
  for (StepId rep : {102, 105}) {
    SCOPED_TRACE(rep);
    MeshOutcome o = mesh_product(*m, cache, styles, kFrameWorld, job_for(rep));
    ASSERT_TRUE(std::holds_alternative<Meshed>(o));
    const Meshed& me = std::get<Meshed>(o);
    EXPECT_EQ(me.mesh.mesh_source, "revolved");
    EXPECT_EQ(me.source_tags, std::vector<std::string>{"revolved"});
    EXPECT_EQ(me.warnings, std::vector<std::string>{"unhandled:IFCREVOLVEDAREASOLID"});
  }
}

}  // namespace
}  // namespace brenlow::mesh
