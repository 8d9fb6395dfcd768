// Axis placements, matrices and object placement resolution.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "geometry/placement.h"
#include "mesh_fixture.h"

namespace brenlow::mesh {
namespace {

using testing::Model;

// Points and directions shared by the rows of the axis table, where each row appends its own
// record. The unusual ones set up the edge cases: a zero vector in #2, lengths other than one in
// #3, #4 and #6, two ratios in #7, an unset coordinate in #9 and a point without z in #10.
constexpr const char* kDirections =
    "#1=IFCCARTESIANPOINT((1.,2.,3.));\n"
    "#2=IFCDIRECTION((0.,0.,0.));\n"
    "#3=IFCDIRECTION((0.,0.,2.));\n"
    "#4=IFCDIRECTION((2.,0.,0.));\n"
    "#5=IFCDIRECTION((1.,0.,0.));\n"
    "#6=IFCDIRECTION((1.,1.,0.));\n"
    "#7=IFCDIRECTION((0.,1.));\n"
    "#8=IFCDIRECTION((0.,0.,1.));\n"
    "#9=IFCCARTESIANPOINT(($,5.,6.));\n"
    "#10=IFCCARTESIANPOINT((7.,8.));\n";

struct AxisCase {
  const char* name;
  const char* record;  // written as #100
  // Expected matrix columns in storage order: the three axes, then the translation.
  Vec3d x, y, z, loc;
};

TEST(AxisPlacement, Table) {
  // The ref direction (1,1,0) has length sqrt(2), so each component becomes 1/sqrt(2) = sqrt(0.5)
  // once normalised.
  const double h = std::sqrt(0.5);
  // In each row y equals z cross x, which keeps the frame right-handed. With axis and ref both
  // (1,0,0), x has to move to (0,1,0), and y = (1,0,0) x (0,1,0) = (0,0,1). The row with an unset
  // coordinate shows that later values move up: ($,5,6) reads as (5,6,0).
  const AxisCase cases[] = {
      {"location only", "IFCAXIS2PLACEMENT3D(#1,$,$)", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 2, 3}},
      {"zero axis falls back to +z", "IFCAXIS2PLACEMENT3D(#1,#2,$)", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 2, 3}},
      {"axis not a direction", "IFCAXIS2PLACEMENT3D(#1,#1,$)", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 2, 3}},
      {"scaled axes are normalised", "IFCAXIS2PLACEMENT3D(#1,#3,#4)", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 2, 3}},
      {"ref parallel to axis", "IFCAXIS2PLACEMENT3D($,#5,#5)", {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, {0, 0, 0}},
      {"diagonal ref", "IFCAXIS2PLACEMENT3D($,#8,#6)", {h, h, 0}, {-h, h, 0}, {0, 0, 1}, {0, 0, 0}},
      {"2d quarter turn", "IFCAXIS2PLACEMENT2D(#10,#7)", {0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {7, 8, 0}},
      {"2d ref along z", "IFCAXIS2PLACEMENT2D($,#8)", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}},
      {"lower-case keyword", "ifcaxis2placement3d(#1,$,$)", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 2, 3}},
      {"not a placement", "IFCLOCALPLACEMENT($,#1)", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}},
      {"location not a point", "IFCAXIS2PLACEMENT3D(#5,$,$)", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}},
      {"non-numeric coordinate skipped", "IFCAXIS2PLACEMENT3D(#9,$,$)", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {5, 6, 0}},
  };
  for (const AxisCase& c : cases) {
    SCOPED_TRACE(c.name);
    Model m(std::string(kDirections) + "#100=" + c.record + ";");
    const Mat4d d = axis2_placement_f64(*m, 100);
    const Mat4f f = axis2_placement_f32(*m, 100);
    const Vec3d cols[4] = {c.x, c.y, c.z, c.loc};
    for (int col = 0; col < 4; ++col) {
      const double want[3] = {cols[col].x, cols[col].y, cols[col].z};
      for (int r = 0; r < 3; ++r) {
        // Matrices are stored column by column, so row r of column col is at 4 * col + r and the
        // translation is at 12 to 14. The float variant gets a wider tolerance because sqrt(0.5)
        // is rounded to single precision.
        EXPECT_NEAR(d[4 * col + r], want[r], 1e-12) << "col " << col << " row " << r;
        EXPECT_NEAR(f[4 * col + r], want[r], 1e-6) << "col " << col << " row " << r;
      }
      // The bottom row has to be 0 0 0 1, or the matrix would not be affine.
      EXPECT_EQ(d[4 * col + 3], col == 3 ? 1.0 : 0.0);
    }
  }
  Model empty("");
  EXPECT_EQ(axis2_placement_f64(*empty, 42), kIdentityD);
}

TEST(AxisPlacement, DirectionReading) {
  Model m(
      "#1=IFCDIRECTION((3.,4.,5.));\n#2=IFCDIRECTION(());\n#3=IFCDIRECTION($);\n"
      "#4=IFCCARTESIANPOINT((1.,2.,3.));");
  auto d = read_direction_f64(*m, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->x, 3.0);  // ratios as written, not normalised
  EXPECT_EQ(d->z, 5.0);
  // An empty ratio list still counts as a direction, with zero components, whereas an unset list
  // (#3), a point (#4) and an absent id (#99) give no value at all.
  auto e = read_direction_f32(*m, 2);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->x, 0.0f);
  EXPECT_FALSE(read_direction_f64(*m, 3));
  EXPECT_FALSE(read_direction_f64(*m, 4));
  EXPECT_FALSE(read_direction_f64(*m, 99));
  // An unset argument gives no placement, so a caller can tell it from a reference that falls back
  // to the identity.
  EXPECT_FALSE(optional_axis2_placement(*m, "$"));
  EXPECT_EQ(*optional_axis2_placement(*m, "#4"), kIdentityF);  // a reference to a non-placement
}

TEST(AxisPlacement, ProductAppliesRightOperandFirst) {
  Mat4d tr = kIdentityD;
  tr[12] = 10;
  Mat4d rot = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // quarter turn about z
  // The rotation takes (1,0,0) to (0,1,0), then the translation gives (10,1,0). With the operands
  // swapped the point would first move to (11,0,0) and end at (0,11,0).
  const Vec3d p = transform_point(mat4_mul_f64(tr, rot), Vec3d{1, 0, 0});
  EXPECT_DOUBLE_EQ(p.x, 10.0);
  EXPECT_DOUBLE_EQ(p.y, 1.0);
}

// Site (1,0,0) <- building (0,2,0) <- storey (0,0,3) <- product (10,0,0).
constexpr const char* kChain =
    "#1=IFCCARTESIANPOINT((1.,0.,0.));#2=IFCAXIS2PLACEMENT3D(#1,$,$);#3=IFCLOCALPLACEMENT($,#2);\n"
    "#4=IFCCARTESIANPOINT((0.,2.,0.));#5=IFCAXIS2PLACEMENT3D(#4,$,$);#6=IFCLOCALPLACEMENT(#3,#5);\n"
    "#7=IFCCARTESIANPOINT((0.,0.,3.));#8=IFCAXIS2PLACEMENT3D(#7,$,$);#9=ifclocalplacement(#6,#8);\n"
    "#10=IFCCARTESIANPOINT((10.,0.,0.));#11=IFCAXIS2PLACEMENT3D(#10,$,$);#12=IFCLOCALPLACEMENT(#9,#11);\n"
    "#20=IFCLOCALPLACEMENT(#20,#11);\n"
    "#21=IFCLOCALPLACEMENT(#22,#2);#22=IFCLOCALPLACEMENT(#21,#5);\n"
    "#30=IFCGRIDPLACEMENT($,$);#31=IFCLOCALPLACEMENT(#30,#2);#32=IFCLOCALPLACEMENT(#30,#5);\n"
    "#33=IfcLinearPlacement($,$,$);#34=IFCLOCALPLACEMENT(#33,#2);#35=IFCLOCALPLACEMENT(#33,#5);\n"
    "#40=IFCLOCALPLACEMENT(#3,$);#41=IFCLOCALPLACEMENT(#3);\n";

Vec3d translation(const Mat4d& m) { return {m[12], m[13], m[14]}; }

TEST(PlacementResolver, ChainsCyclesGridsAndLinearPlacements) {
  Model m(kChain);
  PlacementResolver r(*m);
  const Vec3d p = translation(r.resolve(12));
  EXPECT_EQ(p.x, 11.0);
  EXPECT_EQ(p.y, 2.0);
  EXPECT_EQ(p.z, 3.0);
  // Resolving the last link also stores its ancestors, so siblings under the same storey can reuse
  // them.
  EXPECT_TRUE(r.cache().contains(3) && r.cache().contains(6) && r.cache().contains(9));
  EXPECT_EQ(r.cycles_broken(), 0u);

  // Relative to itself: its own relative placement, one broken cycle.
  EXPECT_EQ(translation(r.resolve(20)).x, 10.0);
  EXPECT_EQ(r.cycles_broken(), 1u);

  // A <-> B: A first gives B = R(B), A = R(B) x R(A); B later comes from the cache.
  const Mat4d a = r.resolve(21);
  // The counter runs over the life of the resolver: one from #20 and one more from this pair.
  EXPECT_EQ(r.cycles_broken(), 2u);
  EXPECT_EQ(translation(a).x, 1.0);
  EXPECT_EQ(translation(a).y, 2.0);
  const Mat4d b = r.resolve(22);
  EXPECT_EQ(translation(b).y, 2.0);
  EXPECT_EQ(translation(b).x, 0.0);
  // An unchanged count shows that #22 was not walked again. Its value depends on which of the two
  // was resolved first.
  EXPECT_EQ(r.cycles_broken(), 2u);

  // A grid placement is the identity, counted once however often it is reached.
  EXPECT_EQ(translation(r.resolve(31)).x, 1.0);
  EXPECT_EQ(translation(r.resolve(32)).y, 2.0);
  EXPECT_EQ(r.grid_placements(), 1u);
  // So is a linear placement, counted apart from the grid ones.
  EXPECT_EQ(translation(r.resolve(34)).x, 1.0);
  EXPECT_EQ(translation(r.resolve(35)).y, 2.0);
  EXPECT_EQ(r.resolve(33), kIdentityD);
  EXPECT_EQ(r.linear_placements(), 1u);
  EXPECT_EQ(r.grid_placements(), 1u);

  // RelativePlacement "$" is the identity; a single argument resolves to the identity.
  EXPECT_EQ(translation(r.resolve(40)).x, 1.0);
  // #41 names #3 as its parent, yet the x = 1 of #3 is not applied, unlike in #40, where an
  // explicit "$" keeps the parent.
  EXPECT_EQ(r.resolve(41), kIdentityD);
  // Missing records and other keywords resolve to the identity and are cached.
  EXPECT_EQ(r.resolve(999), kIdentityD);
  // #2 is an axis placement, which the resolver does not accept as an object placement, even
  // though it holds a location of (1,0,0).
  EXPECT_EQ(r.resolve(2), kIdentityD);
  EXPECT_TRUE(r.cache().contains(999));

  const Mat4d again = r.resolve(12);
  // A byte comparison is stricter than ==, since it also tells 0.0 from -0.0.
  EXPECT_EQ(std::memcmp(&again, &r.cache().at(12), sizeof again), 0);
  EXPECT_EQ(r.cycles_broken(), 2u);
}

TEST(PlacementResolver, VeryLongChainDoesNotExhaustTheStack) {
  std::string data = "#1=IFCCARTESIANPOINT((1.,0.,0.));#2=IFCAXIS2PLACEMENT3D(#1,$,$);#10=IFCLOCALPLACEMENT($,#2);\n";
  // The links have ids 10 to 200009 and each adds 1 to x. The sum stays a whole number that a
  // double holds exactly, so the result can be compared without a tolerance.
  constexpr int kLinks = 200000;
  for (int i = 11; i < 10 + kLinks; ++i) {
    data += fmt::format("#{}=IFCLOCALPLACEMENT(#{},#2);\n", i, i - 1);
  }
  Model m(data);
  PlacementResolver r(*m);
  EXPECT_EQ(translation(r.resolve(10 + kLinks - 1)).x, double(kLinks));
  EXPECT_EQ(r.cycles_broken(), 0u);
}

}  // namespace
}  // namespace brenlow::mesh
