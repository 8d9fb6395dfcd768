// Clash detection on bundles in memory: the broad phase, the origin, the filters, categories,
// the collision queries and the mesh-build residuals; and the bundle reader on damaged files.
#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "clash/collision_shape.h"
#include "clash/detect.h"
#include "clash/narrow_phase.h"
#include "clash/substrate.h"
#include "scratch_files.h"
#include "util/numfmt.h"

namespace {

using brenlow::test::slurp;
using brenlow::test::spit;

using namespace brenlow::clash;
using Pair = std::pair<std::uint32_t, std::uint32_t>;
// Planted in corners, vertices and transforms below to check how products with no usable position
// are handled. NaN makes every ordered comparison false, while an infinity still compares.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Indices into the corner order of box_xyz: 0-3 run round the low z face, 4-7 round the high z
// face above them. Two triangles cover each of the six sides, wound so that their normals point
// outwards, e.g. 0, 2, 1 faces down. Reordering the corners without these indices would give a
// mesh that is no longer a box.
const std::vector<std::uint32_t> kBoxTris = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                                             1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7};

// Gives 8 corners as 24 floats in a flat x, y, z run. Nothing sorts lo and hi, so inverted, NaN or
// infinite corners pass straight into the mesh.
std::vector<float> box_xyz(std::array<float, 3> lo, std::array<float, 3> hi) {
  return {lo[0], lo[1], lo[2], hi[0], lo[1], lo[2], hi[0], hi[1], lo[2], lo[0], hi[1], lo[2],
          lo[0], lo[1], hi[2], hi[0], lo[1], hi[2], hi[0], hi[1], hi[2], lo[0], hi[1], hi[2]};
}

// The box is stored as given and never checked against the mesh or the transform, so a test can
// make the three disagree on purpose.
ClashInstance instance(std::uint64_t id, std::string cls, std::optional<std::uint64_t> rep,
                       std::array<float, 3> lo, std::array<float, 3> hi) {
  ClashInstance in;
  in.ifc_id = id;
  in.guid = "g" + std::to_string(id);
  in.class_name = std::move(cls);
  in.rep_id = rep;
  // Identity. Elements 12 to 14 hold the translation, which is why tests move a product along x by
  // writing transform[12].
  in.transform = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  in.bbox_min = lo;
  in.bbox_max = hi;
  return in;
}

// Adds a world-coordinate box product with its own representation.
void add_box(ClashSubstrate& s, std::string cls, std::array<float, 3> lo, std::array<float, 3> hi) {
  // Numbering starts at 1 and follows the map size, so ids stay unique only while ids put in by
  // hand, such as 99 below, lie well above the boxes added. Instance ids start at 0 and match the
  // index, so the guid of the first box is g0.
  const std::uint64_t rep = s.representations.size() + 1;
  s.representations[rep] = ClashRepresentation{"composite", box_xyz(lo, hi), kBoxTris};
  s.instances.push_back(instance(s.instances.size(), std::move(cls), rep, lo, hi));
}

// Reference answer for broad_phase: it tests each pair i < j on its own, which yields the pairs in
// ascending order of i and then j. Instances without a representation take no part.
std::vector<Pair> brute_force(const std::vector<ClashInstance>& in, const std::array<double, 3>& o,
                              float t) {
  std::vector<Pair> out;
  // The origin is taken off in double and only the difference is rounded to float; growth by
  // tolerance and slack follows in float. Results are compared exactly, so another order of these
  // steps could round a borderline box differently and change the pairs.
  auto lo = [&](const ClashInstance& x, int k) {
    return static_cast<float>(static_cast<double>(x.bbox_min[k]) - o[k]) - t - box_slack(x);
  };
  auto hi = [&](const ClashInstance& x, int k) {
    return static_cast<float>(static_cast<double>(x.bbox_max[k]) - o[k]) + t + box_slack(x);
  };
  for (std::uint32_t i = 0; i < in.size(); ++i) {
    for (std::uint32_t j = i + 1; j < in.size(); ++j) {
      if (!in[i].rep_id || !in[j].rep_id) continue;
      bool overlap = true;
      for (int k = 0; k < 3; ++k) {
        // Touching counts as overlap because the comparisons are >=. A NaN bound makes its
        // comparison false, so such a box pairs with nothing on account of that axis.
        overlap = overlap && hi(in[j], k) >= lo(in[i], k) && hi(in[i], k) >= lo(in[j], k);
      }
      if (overlap) out.emplace_back(i, j);
    }
  }
  return out;
}

// The seed is fixed, so a failing round comes back on the next run. Each round has 120 boxes in a
// 10 m cube, dense enough for many overlaps, and mixes in the cases a sweep can trip over:
// inverted boxes, non-finite bounds, equal bounds and instances without geometry.
TEST(clash_broad_phase, SweepGivesThePairsAndOrderOfComparingEveryPair) {
  std::mt19937 rng(16);
  std::uniform_real_distribution<float> pos(-5.0f, 5.0f), size(-0.5f, 3.0f);  // some inverted
  std::uniform_int_distribution<int> pick(0, 19);
  const float odd[] = {kNaN, kInf, -kInf, 0.0f};
  for (int round = 0; round < 50; ++round) {
    std::vector<ClashInstance> in;
    for (int i = 0; i < 120; ++i) {
      std::array<float, 3> lo{pos(rng), pos(rng), pos(rng)}, hi{};
      for (int k = 0; k < 3; ++k) hi[k] = lo[k] + size(rng);
      // About one box in twenty gets a NaN, an infinity or a zero on a random axis of its minimum,
      // and separately of its maximum on the next line.
      if (pick(rng) == 0) lo[pick(rng) % 3] = odd[pick(rng) % 4];
      if (pick(rng) == 0) hi[pick(rng) % 3] = odd[pick(rng) % 4];
      // Repeating the box before it gives exact ties in the sort keys, where the order of the
      // pairs is easiest to get wrong. The copy also replaces any odd value just planted, but
      // takes over those of the previous box.
      if (pick(rng) == 1 && !in.empty()) lo = in.back().bbox_min, hi = in.back().bbox_max;
      in.push_back(instance(i, "Wall", pick(rng) == 2 ? std::nullopt : std::optional<std::uint64_t>(1), lo, hi));
    }
    const auto origin = detection_origin(in);
    for (float t : {0.0f, 0.25f}) {
      // Compares whole vectors, so a missing pair, a repeated one and a wrong order each fail.
      ASSERT_EQ(broad_phase(in, origin, t), brute_force(in, origin, t)) << "round " << round;
    }
  }
}

TEST(clash_broad_phase, TouchingBoxesAndToleranceGrowth) {
  std::vector<ClashInstance> in = {instance(0, "Wall", 1, {0, 0, 0}, {1, 1, 1}),
                                   instance(1, "Wall", 1, {1, 0, 0}, {2, 1, 1}),   // touches 0
                                   instance(2, "Wall", 1, {2.15f, 0, 0}, {3, 1, 1})};  // 0.15 from 1
  const auto o = detection_origin(in);
  // Boxes 0 and 1 share the plane x = 1, which is enough for a pair with no tolerance.
  EXPECT_EQ(broad_phase(in, o, 0.0f), (std::vector<Pair>{{0, 1}}));
  // Each box grows by the tolerance on both sides, so two boxes can pair up to 2 x 0.1 = 0.2 m
  // apart, and 0.15 m is within that. The broad phase may therefore pass on pairs beyond the
  // tolerance, which the narrow phase has to drop.
  EXPECT_EQ(broad_phase(in, o, 0.1f), (std::vector<Pair>{{0, 1}, {1, 2}}));  // 1.5 t apart
}

TEST(clash_broad_phase, OriginIsTheSmallestFiniteMinimumOfInstancesWithGeometry) {
  std::vector<ClashInstance> in = {
      instance(0, "Wall", 1, {2000000.0f, kNaN, kInf}, {2000001.0f, 1, 1}),
      instance(1, "Wall", 1, {2000003.0f, kInf, kNaN}, {2000004.0f, 1, 1}),
      instance(2, "Wall", std::nullopt, {-5, -5, -5}, {1, 1, 1}),  // no geometry: no part
  };
  // Each axis is settled separately: x takes 2000000, the smaller of two finite minima, while y
  // and z have no finite minimum among the instances with geometry and fall back to 0.
  EXPECT_EQ(detection_origin(in), (std::array<double, 3>{2000000.0, 0.0, 0.0}));
}

TEST(clash_broad_phase, AProductPlacedAbsurdlyFarDoesNotDecideTheOrigin) {
  // Taken as the origin, -1e20 would collapse the two walls 5 m apart onto one point.
  std::vector<ClashInstance> in = {
      instance(0, "Wall", 1, {-1e20f, 0, 0}, {-1e20f, 1, 1}),
      instance(1, "Wall", 1, {0, 0, 0}, {1, 1, 1}),
      instance(2, "Wall", 1, {5, 0, 0}, {6, 1, 1}),
  };
  // Floats near 1e20 lie about 8.8e12 m apart, so an offset of 5 m would vanish in the rounding.
  const auto o = detection_origin(in);
  EXPECT_EQ(o, (std::array<double, 3>{0.0, 0.0, 0.0}));
  EXPECT_EQ(broad_phase(in, o, 0.0f), (std::vector<Pair>{}));
}

TEST(clash_filters, IncludeExcludeSelfAndReferenceOnly) {
  // The boxes are left at zero because filter_pairs is handed its pairs directly and the cases
  // turn only on class and source model. The slab gets no source model.
  std::vector<ClashInstance> in = {instance(0, "Wall", 1, {}, {}), instance(1, "Duct", 1, {}, {}),
                                   instance(2, "Slab", 1, {}, {}), instance(3, "Wall", 1, {}, {})};
  in[0].source_model = in[3].source_model = "ref";
  in[1].source_model = "mep";
  const std::vector<Pair> all = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  struct Case {
    ClashOptions o;
    std::vector<Pair> kept;
  };
  // In order, the cases show: an included class keeps a pair when either side has it; the second
  // list drops a pair only when both sides are Walls; the reference list drops a pair when both
  // sides come from listed models, even from different ones. So in the fourth case Duct leaves
  // {0,1}, {1,2} and {1,3}, and ref with mep then removes the two with a Wall.
  const Case cases[] = {
      {{{"Wall"}, {}, {}, 0, {}}, {{0, 1}, {0, 2}, {0, 3}, {1, 3}, {2, 3}}},
      {{{}, {"Wall"}, {}, 0, {}}, {{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}}},
      {{{}, {}, {"ref"}, 0, {}}, {{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}}},
      {{{"Duct"}, {}, {"ref", "mep"}, 0, {}}, {{1, 2}}},
      {{{}, {}, {}, 0, {}}, all},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_pairs(all, in, c.o), c.kept);
}

TEST(clash_category, Rules) {
  struct Case {
    const char *a, *b;
    ClashCategory c;
  };
  // A non-physical class on either side decides first, so Covering with Space is not Insulation. A
  // Connection needs a Fitting and a Segment with the same non-empty prefix: Pipe with Duct, two
  // fittings, or the bare words stay a Clash. Names are matched exactly, so the Ifc prefix and
  // lower case are not recognised.
  const Case cases[] = {
      {"Space", "Wall", ClashCategory::NonPhysical},     {"Covering", "Wall", ClashCategory::Insulation},
      {"Covering", "Space", ClashCategory::NonPhysical}, {"Wall", "Opening", ClashCategory::NonPhysical},
      {"PipeFitting", "PipeSegment", ClashCategory::Connection},
      {"DuctSegment", "DuctFitting", ClashCategory::Connection},
      {"PipeFitting", "DuctSegment", ClashCategory::Clash},
      {"PipeFitting", "PipeFitting", ClashCategory::Clash}, {"Fitting", "Segment", ClashCategory::Clash},
      {"IfcWall", "IfcSpace", ClashCategory::Clash},     {"MarinePart", "Wall", ClashCategory::NonPhysical},
      {"space", "Wall", ClashCategory::Clash},
  };
  for (const Case& c : cases) EXPECT_EQ(clash_category(c.a, c.b), c.c) << c.a << " " << c.b;
  // Pins both ends of the list, so that adding or moving a class there shows up here.
  EXPECT_EQ(kNonPhysicalClasses.front(), "Grid");
  EXPECT_EQ(kNonPhysicalClasses.back(), "MarinePart");
}

TEST(clash_options, ToleranceTextsAndTheLoadComesFirst) {
  EXPECT_EQ(brenlow::fmt_float(-1.0f), "-1");
  EXPECT_EQ(brenlow::fmt_float(-0.25f), "-0.25");
  EXPECT_EQ(brenlow::fmt_float(kNaN), "NaN");
  EXPECT_EQ(brenlow::fmt_float(kInf), "inf");
  EXPECT_EQ(brenlow::fmt_float(0.1f), "0.1");
  // Negative zero compares equal to zero and is accepted; the next line takes the negative float
  // nearest to zero, which must be refused without any rounding margin.
  EXPECT_TRUE(tolerance_ok(-0.0f));
  EXPECT_FALSE(tolerance_ok(-1e-45f));

  ClashSubstrate s;
  // The substrate is empty, so the error can only come from checking the options.
  auto r = detect_in_substrate(s, ClashOptions{{}, {}, {}, -1.0f, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid options: tolerance_m must be finite and >= 0, got -1");
  // Both the path and the tolerance are bad here. The read error must win, which holds only if the
  // bundle is loaded before the options are checked.
  auto missing = detect_clashes("/no/such/bundle", ClashOptions{{}, {}, {}, -1.0f, {}});
  ASSERT_FALSE(missing);
  // rfind with position 0 is a prefix test, leaving the rest of the message free.
  EXPECT_EQ(missing.error().message().rfind("substrate read: io: No such file or directory", 0), 0u)
      << missing.error().message();
}

TEST(clash_precision, SpacingOfSinglePrecisionFloats) {
  const struct {
    double x, spacing;
  } cases[] = {
      {1.0, std::ldexp(1.0, -23)},     {100.0, std::ldexp(1.0, -17)},   // 7.6e-6 at 100 m
      {-1000.0, std::ldexp(1.0, -14)}, {1024.0, std::ldexp(1.0, -13)},  // 6.1e-5 at 1 km
      {1023.99999999, std::ldexp(1.0, -13)},                             // rounds up to 1024
      {100000.0, std::ldexp(1.0, -7)},                                   // 7.8e-3 at 100 km
      {0.0, std::ldexp(1.0, -149)},    {3.4028234663852886e38, std::ldexp(1.0, 104)},
      {1e39, kInf},
  };
  // The double is rounded to float before the spacing is taken: 1023.99999999 becomes 1024 and
  // gets 2^-13, not the 2^-14 that holds just below. The sign does not matter, zero gives the
  // smallest subnormal, and a value beyond the float range gives infinity. The results are exact
  // powers of two, so plain equality is right.
  for (const auto& c : cases) EXPECT_EQ(f32_spacing(c.x), c.spacing) << c.x;
}

TEST(clash_precision, ShortfallOfTheLargestCoordinateAgainstTheToleranceAsked) {
  // Two boxes 1 m wide at x, 2 m apart; `extra` adds one more instance.
  auto scene = [](float x, void (*extra)(ClashSubstrate&)) {
    ClashSubstrate s;
    // The far edge of the second box, x + 3, is the largest coordinate, hence 1003 for x = 1000 in
    // the table below.
    add_box(s, "Wall", {x, 0, 0}, {x + 1, 1, 1});
    add_box(s, "Wall", {x + 2, 0, 0}, {x + 3, 1, 1});
    if (extra) extra(s);
    return s;
  };
  // The null pointer is given the function pointer type so that it fits the same table field as
  // the lambdas, which the leading + converts; scene then skips the call.
  const auto nothing = static_cast<void (*)(ClashSubstrate&)>(nullptr);
  const auto far_below = +[](ClashSubstrate& s) {
    add_box(s, "Marker", {-1e5f, 0, 0}, {-1e5f + 1, 1, 1});
  };
  // An instance with no representation cannot clash, so its 1e6 must not count towards the largest
  // coordinate.
  const auto no_geometry = +[](ClashSubstrate& s) {
    s.instances.push_back(instance(9, "Marker", std::nullopt, {1e6f, 0, 0}, {1e6f, 1, 1}));
  };
  const auto not_finite = +[](ClashSubstrate& s) { add_box(s, "Marker", {kNaN, 0, 0}, {kInf, 1, 1}); };
  // Local vertices 10 km out, brought back by their translation: still rounded as stored.
  const auto far_local = +[](ClashSubstrate& s) {
    s.representations[99] =
        ClashRepresentation{"shared_or_direct", box_xyz({1e4f, 0, 0}, {1e4f + 1, 1, 1}), kBoxTris};
    ClashInstance in = instance(8, "Beam", 99, {0, 0, 0}, {1, 1, 1});
    // The translation cancels the local offset, so the placed mesh stands at 0..1 and only the
    // stored vertices are large.
    in.transform[12] = -1e4f;
    s.instances.push_back(in);
  };
  // A product beyond the outlier fence, its local vertices far out too: left out.
  const auto beyond_fence = +[](ClashSubstrate& s) {
    s.representations[99] =
        ClashRepresentation{"shared_or_direct", box_xyz({1e9f, 0, 0}, {1e9f + 1, 1, 1}), kBoxTris};
    ClashInstance in = instance(8, "Marker", 99, {-1e10f, 0, 0}, {-1e10f + 1, 1, 1});
    // Takes the local 1e9 to -1e10, so that mesh and box agree and distance alone rules the
    // product out.
    in.transform[12] = -1e10f - 1e9f;
    s.instances.push_back(in);
  };
  // A product stored 1E36 km out: infinite in metres, so that the call works with none of it.
  const auto beyond_metres = +[](ClashSubstrate& s) {
    s.instance_scale = 1000.0;
    ClashInstance in = instance(8, "Marker", std::nullopt, {kInf, 0, 0}, {kInf, 1, 1});
    // Borrows the mesh of the first wall, so that the product is left out for its position and not
    // for want of geometry.
    in.rep_id = 1;
    // 1e36 stored units x 1000 is 1e39, beyond the largest float of about 3.4e38.
    in.stored_extent = 1e36f;
    s.instances.push_back(in);
  };
  // What can be resolved is twice the spacing: 2 x 2^-14 = 2^-13, about 1.22e-4 m. A tolerance
  // equal to it passes and 1e-4 falls short. Tolerance 0 is held to contacts of 0.00002 m instead,
  // which 2 x 2^-17 at 103 m still meets.
  const float resolvable_at_1k = std::ldexp(1.0f, -13);  // twice the spacing below 1024 m
  const struct {
    float x, t;
    void (*extra)(ClashSubstrate&);
    bool warns, in_frame;
    double coordinate;
  } cases[] = {
      {100, 0, nothing, false, false, 0},  // within 128 m: contacts resolved at tolerance 0
      {1000, 0, nothing, true, false, 1003},
      {1000, resolvable_at_1k, nothing, false, false, 0},  // exactly resolved
      {1000, 1e-4f, nothing, true, false, 1003},
      {1000, 0.001f, nothing, false, false, 0},
      {0, 0, far_below, true, true, 1e5 + 3},  // the marker sets the origin: the walls lie far in it
      {0, 0, no_geometry, false, false, 0},
      {0, 0, not_finite, false, false, 0},
      {0, 0, far_local, true, false, 1e4 + 1},
      {0, 0, beyond_fence, false, false, 0},
      {0, 0, beyond_metres, false, false, 0},
  };
  for (const auto& c : cases) {
    const ClashSubstrate s = scene(c.x, c.extra);
    // The origin has to come from the same instances that detection uses, or the frame, and with
    // it the coordinate compared further down, would differ.
    const auto shortfall = precision_shortfall(s, detection_origin(s.instances), c.t);
    ASSERT_EQ(shortfall.has_value(), c.warns) << c.x << " " << c.t;
    if (!shortfall) continue;
    EXPECT_EQ(shortfall->in_clash_frame, c.in_frame);
    // Exact equality holds because the coordinates chosen are whole numbers that float and double
    // both represent. With the marker at -1e5 as origin, the far wall edge lies at 3 + 100000 =
    // 100003.
    EXPECT_EQ(shortfall->coordinate_m, c.coordinate);
    EXPECT_EQ(shortfall->spacing_m, f32_spacing(c.coordinate));
    EXPECT_EQ(shortfall->resolvable_m, 2 * shortfall->spacing_m);
    // Detection carries the same shortfall.
    auto r = detect_in_substrate(s, ClashOptions{{}, {}, {}, c.t, {}});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->precision);
    EXPECT_EQ(r->precision->message(), shortfall->message());
  }
}

TEST(clash_precision, MessageGivesHugeAndTinyNumbersInShortForm) {
  ClashSubstrate s;
  add_box(s, "Wall", {0, 0, 0}, {1, 1, 1});
  // Floats near 3.4e38 are 2^104 apart, about 2.028241E31, so every tolerance in the table falls
  // short and a message is always there to read.
  add_box(s, "Marker", {3.4e38f, 0, 0}, {3.4e38f, 1, 1});
  const struct {
    float t;
    const char* asked;
  } cases[] = {{0.0f, "tolerance_m 0 (contacts to 0.00002 m)"},
               {1e-45f, "tolerance_m 1E-45:"},
               {1.5e-7f, "tolerance_m 0.00000015:"},
               {0.25f, "tolerance_m 0.25:"}};
  for (const auto& c : cases) {
    const auto shortfall = precision_shortfall(s, detection_origin(s.instances), c.t);
    ASSERT_TRUE(shortfall);
    const std::string m = shortfall->message();
    EXPECT_NE(m.find("2.028241E31 m apart at 3.3999999521443642E38 m"), std::string::npos) << m;
    EXPECT_NE(m.find("resolve is 4.056482E31 m"), std::string::npos) << m;
    EXPECT_NE(m.find(c.asked), std::string::npos) << m;
    // Written out in full, each of the huge numbers would take more than thirty digits; the bound
    // keeps the warning readable.
    EXPECT_LT(m.size(), 400u) << m;
  }
}

TEST(clash_precision, SpacingsAreGivenAsTheThirtyTwoBitNumbersTheyAre) {
  // 2^-14 m apart at 1 km, 2^-14 ft x 0.3048 at 1.5 km stored in feet.
  const struct {
    double spacing;
    // Expected texts hold the shortest digits that identify the 32-bit value. 2^-11 x 0.3048 is
    // 0.000148828125 and appears as 0.00014882813; printing the double would give more digits.
    const char *apart, *resolved;
  } cases[] = {{std::ldexp(1.0, -14), "0.000061035156 m apart", "resolve is 0.00012207031 m"},
               {std::ldexp(1.0, -11) * 0.3048, "0.00014882813 m apart", "resolve is 0.00029765625 m"},
               {std::ldexp(1.0, -7), "0.0078125 m apart", "resolve is 0.015625 m"}};
  for (const auto& c : cases) {
    // Filled in by hand, since only the wording is under test and the spacings need not come from
    // a scene.
    PrecisionShortfall p;
    p.coordinate_m = 1000.0;
    p.spacing_m = c.spacing;
    p.resolvable_m = 2.0 * c.spacing;
    const std::string m = p.message();
    EXPECT_NE(m.find(c.apart), std::string::npos) << m;
    EXPECT_NE(m.find(c.resolved), std::string::npos) << m;
  }
}

TEST(clash_detect, ProductsWithNoFinitePositionInMetresAreNamedInAWarning) {
  ClashSubstrate s;
  add_box(s, "Wall", {0, 0, 0}, {1, 1, 1});
  add_box(s, "Slab", {0.5f, 0, 0}, {2, 1, 1});
  add_box(s, "Far", {kInf, 0, 0}, {kInf, 1, 1});          // stored beyond 32-bit metres
  add_box(s, "Far", {3e38f, 0, 0}, {kInf, 1, 1});         // reaching beyond them
  add_box(s, "Broken", {0, kNaN, 0}, {1, kNaN, 1});       // no number
  add_box(s, "Moved", {0, 0, 0}, {1, 1, 1});
  // Box and mesh stay finite here, so the product is only found if the transform is looked at too.
  s.instances.back().transform[12] = kInf;                 // its placement overflowed
  s.instances.push_back(instance(90, "Marker", std::nullopt, {kInf, 0, 0}, {kInf, 1, 1}));  // no geometry
  auto r = detect_in_substrate(s, ClashOptions{});
  ASSERT_TRUE(r);
  // These are positions in the instance list, not ids. The marker at index 6 is just as far out
  // but has no geometry, so it could never clash and is not reported.
  EXPECT_EQ(r->unplaced, (std::vector<std::uint32_t>{2, 3, 4, 5}));
  const std::vector<std::string> w = r->warnings();
  // Exactly one warning also means that the non-finite products do not set off the precision
  // warning.
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0],
            "clash: 4 products have no finite position in 32-bit metres (a coordinate beyond 3.4028235E38 m, or "
            "not a number), so no clash with them can be found: g2 (Far), g3 (Far), g4 (Broken), g5 (Moved)");
  // The sound pair is still found; the far ones pair with each other as residuals at most.
  ASSERT_FALSE(r->clashes.empty());
  EXPECT_EQ(r->clashes[0].a, 0u);
  EXPECT_EQ(r->clashes[0].b, 1u);

  // One is named as one; past five the rest are counted.
  ClashSubstrate one;
  add_box(one, "Far", {kInf, 0, 0}, {kInf, 1, 1});
  auto r1 = detect_in_substrate(one, ClashOptions{});
  ASSERT_TRUE(r1);
  ASSERT_EQ(r1->warnings().size(), 1u);
  EXPECT_NE(r1->warnings()[0].find("clash: 1 product has no finite position"), std::string::npos);
  EXPECT_NE(r1->warnings()[0].find("no clash with it can be found: g0 (Far)"), std::string::npos);
  ClashSubstrate many;
  // Eight products: the first five are named and the other three only counted.
  for (int k = 0; k < 8; ++k) add_box(many, "Far", {kInf, 0, 0}, {kInf, 1, 1});
  auto r8 = detect_in_substrate(many, ClashOptions{});
  ASSERT_TRUE(r8);
  EXPECT_NE(r8->warnings()[0].find(": g0 (Far), g1 (Far), g2 (Far), g3 (Far), g4 (Far) and 3 more"), std::string::npos)
      << r8->warnings()[0];
}

// Kind and distance of the one pair of two boxes, or "" when there is no clash.
std::pair<std::string, float> one_pair(std::array<float, 3> alo, std::array<float, 3> ahi,
                                       std::array<float, 3> blo, std::array<float, 3> bhi, float t) {
  ClashSubstrate s;
  add_box(s, "Wall", alo, ahi);
  add_box(s, "Slab", blo, bhi);
  auto r = detect_in_substrate(s, ClashOptions{{}, {}, {}, t, {}});
  // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded here
  // and the next line guards the access.
  EXPECT_TRUE(r);
  if (!r || r->clashes.empty()) return {"", 0.0f};
  return {kind_text(r->clashes[0].kind), r->clashes[0].min_distance_m};
}

TEST(clash_narrow_phase, KindsAndDistances) {
  using P = std::pair<std::string, float>;
  // Overlapping: hard, also with a tolerance.
  EXPECT_EQ(one_pair({0, 0, 0}, {1, 1, 1}, {0.5f, 0.5f, 0.5f}, {2, 2, 2}, 0.0f), P("hard", 0.0f));
  // A tolerance must not turn an overlap into a clearance or change its distance of 0.
  EXPECT_EQ(one_pair({0, 0, 0}, {1, 1, 1}, {0.5f, 0.5f, 0.5f}, {2, 2, 2}, 0.1f), P("hard", 0.0f));
  // Sharing a face: touching is hard.
  EXPECT_EQ(one_pair({0, 0, 0}, {1, 1, 1}, {1, 0, 0}, {2, 1, 1}, 0.0f), P("hard", 0.0f));
  // A distance equal to the tolerance is a clearance (0.25 is exact in both precisions).
  EXPECT_EQ(one_pair({0, 0, 0}, {1, 1, 1}, {1.25f, 0, 0}, {2, 1, 1}, 0.25f), P("clearance", 0.25f));
  // 4 mm apart: within the 8 mm search margin of a 3 mm tolerance, but beyond the tolerance.
  EXPECT_EQ(one_pair({0, 0, 0}, {1, 1, 1}, {1.004f, 0, 0}, {2, 1, 1}, 0.003f), P("", 0.0f));
  // At 9 mm the pair lies outside the search margin as well, so both sides of the margin give the
  // same empty answer.
  EXPECT_EQ(one_pair({0, 0, 0}, {1, 1, 1}, {1.009f, 0, 0}, {2, 1, 1}, 0.003f), P("", 0.0f));
  // Apart with no tolerance: nothing, although the grown boxes would pair.
  EXPECT_EQ(one_pair({0, 0, 0}, {1, 1, 1}, {1.004f, 0, 0}, {2, 1, 1}, 0.0f), P("", 0.0f));
  // Wholly inside without a face meeting: hard in both modes, whichever instance comes first.
  EXPECT_EQ(one_pair({0, 0, 0}, {4, 4, 4}, {1, 1, 1}, {2, 2, 2}, 0.0f), P("hard", 0.0f));
  // The inner box is 1 m from the nearest outer face, more than the 0.5 m tolerance, so a test of
  // surface distance alone would find nothing.
  EXPECT_EQ(one_pair({1, 1, 1}, {2, 2, 2}, {0, 0, 0}, {4, 4, 4}, 0.5f), P("hard", 0.0f));
}

TEST(clash_narrow_phase, BoxesThatMeetWithMeshesThatDoNot) {
  // Two triangles across the diagonal of a shared box region.
  ClashSubstrate s;
  s.representations[1] = {"composite", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}};
  // This triangle lies where x + y >= 1.9 and the first where x + y <= 1. The boxes overlap in the
  // corner from 0.9 to 1, but the meshes stay 0.9 / sqrt(2), about 0.64 m, apart.
  s.representations[2] = {"composite", {1, 1, 0, 0.9f, 1, 0, 1, 0.9f, 0}, {0, 1, 2}};
  s.instances = {instance(1, "Wall", 1, {0, 0, 0}, {1, 1, 0}), instance(2, "Wall", 2, {0.9f, 0.9f, 0}, {1, 1, 0})};
  auto r = detect_in_substrate(s, ClashOptions{});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->clashes.empty());
}

TEST(clash_narrow_phase, SharedRepresentationsArePlacedPerInstance) {
  ClashSubstrate s;
  // The mesh is stored once round the origin; each transform moves it into place, so all three
  // columns share one representation.
  s.representations[7] = {"shared_or_direct", box_xyz({0, 0, 0}, {1, 1, 1}), kBoxTris};
  s.instances = {instance(1, "Column", 7, {10, 0, 0}, {11, 1, 1}),
                 instance(2, "Column", 7, {10.5f, 0, 0}, {11.5f, 1, 1}),
                 instance(3, "Column", 7, {10, 0, 0}, {11, 1, 1})};
  s.instances[0].transform[12] = 10.0f;
  s.instances[1].transform[12] = 10.5f;
  // The box lets it through the broad phase against both others, yet the second mesh ends at 11.5.
  // A clash with it would mean that the box had been used in place of the placed mesh.
  s.instances[2].transform[12] = 12.0f;  // its box claims x 10..11, its mesh stands at 12..13
  auto r = detect_in_substrate(s, ClashOptions{});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->clashes.size(), 1u);
  // Clash sides are indices into the instance list of the result, so the id has to be looked up
  // through it.
  EXPECT_EQ(r->instances[r->clashes[0].a].ifc_id, 1u);
  EXPECT_EQ(r->instances[r->clashes[0].b].ifc_id, 2u);
}

TEST(clash_narrow_phase, MeshBuildFailures) {
  ClashSubstrate s;
  s.representations[1] = {"composite", box_xyz({0, 0, 0}, {1, 1, 1}), kBoxTris};
  s.representations[2] = {"composite", {}, {}};
  // Index 8 is the first one past the eight corners 0 to 7.
  s.representations[3] = {"composite", box_xyz({0, 0, 0}, {1, 1, 1}), {0, 1, 8}};
  s.representations[4] = {"composite", {0, 0, 0, kNaN, 0, 0, 0, 1, 0}, {0, 1, 2}};
  s.instances = {instance(1, "Wall", 1, {0, 0, 0}, {1, 1, 1}), instance(2, "Wall", 2, {0, 0, 0}, {1, 1, 1}),
                 instance(3, "Wall", 3, {0, 0, 0}, {1, 1, 1}), instance(4, "Wall", 4, {0, 0, 0}, {1, 1, 1})};
  auto r = detect_in_substrate(s, ClashOptions{});
  ASSERT_TRUE(r);
  // Four instances with the same box give 6 pairs, and since only the first mesh can be built,
  // each pair has at least one broken side. A failed build must end as a residual, not as a
  // missing pair. Residuals keep the pair order: the first three have the sound wall as a, the
  // fourth has both sides broken.
  ASSERT_EQ(r->residuals.size(), 6u);
  // An empty vertex buffer is refused with the same text as one of uneven length.
  EXPECT_EQ(r->reason(r->residuals[0]),
            "b: mesh build (rep #2, 0 verts, 0 tris): vertex buffer length not a multiple of 3");
  EXPECT_EQ(r->reason(r->residuals[1]),
            "b: mesh build (rep #3, 8 verts, 1 tris): triangle index references out-of-range vertex");
  EXPECT_EQ(r->reason(r->residuals[2]),
            "b: mesh build (rep #4, 3 verts, 1 tris): FCL rejected the mesh: a vertex coordinate is not finite");
  EXPECT_STREQ(side_text(r->residuals[3].side), "both");
  EXPECT_EQ(r->reason(r->residuals[3]),
            "a: mesh build (rep #2, 0 verts, 0 tris): vertex buffer length not a multiple of 3; "
            "b: mesh build (rep #3, 8 verts, 1 tris): triangle index references out-of-range vertex");
  EXPECT_EQ(r->narrow_phase_residuals, 6u);
}

// ---- the reader on damaged files --------------------------------------------------------------

std::string tmp_dir(const std::string& name) {
  // The directory is wiped on each call, so every test needs a name of its own or it would delete
  // the files of another.
  const std::string d = std::string(BRENLOW_TEST_TMP) + "/clash_" + name;
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

// Fatal assertions here and in write_small_bundle leave only the helper, not the calling test,
// which then carries on with whatever was written.
void write_parquet(const std::string& path, const std::shared_ptr<arrow::Table>& table) {
  auto out = arrow::io::FileOutputStream::Open(path).ValueOrDie();
  // Keeps the Arrow schema in the file metadata, so that the fixed-size lists read back as such
  // and not as plain lists.
  auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 64,
                                         parquet::default_writer_properties(), arrow_props)
                  .ok());
  ASSERT_TRUE(out->Close().ok());
}

// Cuts one flat run of floats into rows of `width`, so the number of values must be a multiple of
// it: 3 per corner row, 16 per transform row.
std::shared_ptr<arrow::Array> fixed_list(int width, const std::vector<float>& values) {
  arrow::FloatBuilder b;
  EXPECT_TRUE(b.AppendValues(values).ok());
  auto child = b.Finish().ValueOrDie();
  return arrow::FixedSizeListArray::FromArrays(child, width).ValueOrDie();
}

// A bundle of `n` unit boxes in a row, each touching the next.
void write_small_bundle(const std::string& dir, int n) {
  arrow::UInt64Builder ids, reps, rep_ids;
  arrow::StringBuilder guids, classes, kinds;
  arrow::UInt32Builder nv, nt;
  arrow::BinaryBuilder verts, idx;
  std::vector<float> transforms, lo, hi;
  for (int i = 0; i < n; ++i) {
    // The same number serves as instance id, representation id and reference between them, and
    // starts at 0, so 0 has to work as a representation id.
    ASSERT_TRUE(ids.Append(i).ok() && reps.Append(i).ok() && rep_ids.Append(i).ok());
    ASSERT_TRUE(guids.Append("g" + std::to_string(i)).ok() && classes.Append("Wall").ok());
    ASSERT_TRUE(kinds.Append("composite").ok() && nv.Append(8).ok() && nt.Append(12).ok());
    const auto xyz = box_xyz({float(i), 0, 0}, {float(i + 1), 1, 1});
    // 8 corners x 3 floats x 4 bytes = 96, and below 36 indices x 4 bytes = 144. The bytes are
    // copied as they lie in memory.
    ASSERT_TRUE(verts.Append(reinterpret_cast<const uint8_t*>(xyz.data()), 96).ok());
    ASSERT_TRUE(idx.Append(reinterpret_cast<const uint8_t*>(kBoxTris.data()), 144).ok());
    // Elements 0, 5, 10 and 15 are the diagonal, which makes each transform the identity; the
    // vertices are already in world position.
    for (int k = 0; k < 16; ++k) transforms.push_back(k % 5 == 0 ? 1.0f : 0.0f);
    lo.insert(lo.end(), {float(i), 0, 0});
    hi.insert(hi.end(), {float(i + 1), 1, 1});
  }
  auto f3 = arrow::fixed_size_list(arrow::float32(), 3);
  // There is no source model column, so LoadsAWellFormedBundle also covers a bundle without one.
  // Fields and arrays are matched by position in Table::Make and must stay in step.
  auto inst_schema = arrow::schema(
      {arrow::field("ifc_id", arrow::uint64()), arrow::field("guid", arrow::utf8()),
       arrow::field("class", arrow::utf8()), arrow::field("rep_id", arrow::uint64()),
       arrow::field("transform", arrow::fixed_size_list(arrow::float32(), 16)),
       arrow::field("bbox_min_xyz", f3), arrow::field("bbox_max_xyz", f3)});
  write_parquet(dir + "/instances.parquet",
                arrow::Table::Make(inst_schema, {ids.Finish().ValueOrDie(), guids.Finish().ValueOrDie(),
                                                 classes.Finish().ValueOrDie(), reps.Finish().ValueOrDie(),
                                                 fixed_list(16, transforms), fixed_list(3, lo),
                                                 fixed_list(3, hi)}));
  auto rep_schema = arrow::schema(
      {arrow::field("rep_id", arrow::uint64()), arrow::field("source_kind", arrow::utf8()),
       arrow::field("vertex_count", arrow::uint32()), arrow::field("triangle_count", arrow::uint32()),
       arrow::field("vertices_le", arrow::binary()), arrow::field("indices_le", arrow::binary())});
  write_parquet(dir + "/representations.parquet",
                arrow::Table::Make(rep_schema, {rep_ids.Finish().ValueOrDie(), kinds.Finish().ValueOrDie(),
                                                nv.Finish().ValueOrDie(), nt.Finish().ValueOrDie(),
                                                verts.Finish().ValueOrDie(), idx.Finish().ValueOrDie()}));
}

TEST(clash_reader, LoadsAWellFormedBundle) {
  const std::string d = tmp_dir("good");
  write_small_bundle(d, 200);  // several row groups of 64 rows
  auto s = load_substrate(d);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->instances.size(), 200u);
  EXPECT_EQ(s->representations.size(), 200u);
  // Row 150 sits in the third group of 64 rows (128 to 191), so values from later groups must land
  // on the right instance.
  EXPECT_EQ(s->instances[150].guid, "g150");
  EXPECT_TRUE(s->instances[0].source_model.empty());
  auto r = detect_in_substrate(*s, ClashOptions{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->clashes.size(), 199u);  // each box touches the next
}

TEST(clash_reader, DamagedFilesAreErrorsNeverFaults) {
  const std::string d = tmp_dir("damaged");
  write_small_bundle(d, 100);
  const std::string names[] = {"instances.parquet", "representations.parquet"};
  const std::string good[] = {slurp(d + "/" + names[0]), slurp(d + "/" + names[1])};
  // A fixed seed makes the damage the same on each run, so a crashing trial can be repeated.
  std::mt19937 rng(8);
  int errors = 0;
  for (int trial = 0; trial < 600; ++trial) {
    const int victim = trial % 2;
    std::string bytes = good[victim];
    if (trial % 7 == 0) {
      // The remainder is always below the full size, so at least one byte is cut, and the file may
      // end up empty.
      bytes.resize(rng() % bytes.size());
    } else {
      for (int k = 1 + rng() % 6; k > 0; --k) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    }
    spit(d + "/" + names[victim], bytes);
    // Puts the other file back in order, undoing the trial before, so that only one file is
    // damaged at a time.
    spit(d + "/" + names[1 - victim], good[1 - victim]);
    auto s = load_substrate(d);
    // Damage can leave a file that still loads. Such a bundle goes on through detection, where odd
    // indices or coordinates must not bring the process down; its result is of no interest.
    if (!s) {
      ++errors;
      continue;
    }
    (void)detect_in_substrate(*s, ClashOptions{{}, {}, {}, 0.01f, {}});
  }
  // Only 86 of the 600 trials cut the file short, so passing 100 requires some of the overwritten
  // bytes to be reported too.
  EXPECT_GT(errors, 100);
}

TEST(clash_reader, UnitScaleTexts) {
  using M = std::vector<std::pair<std::string, std::string>>;
  // A missing entry and text that is not wholly a number, down to a leading space, both give 1.
  // Text that does parse is returned as it is, including negative, infinite and NaN values, so the
  // caller has to expect them.
  EXPECT_EQ(read_unit_scale({}), 1.0);
  EXPECT_EQ(read_unit_scale(M{{"brenlow.unit_scale", "0.001"}}), 0.001);
  EXPECT_EQ(read_unit_scale(M{{"brenlow.unit_scale", "abc"}}), 1.0);
  EXPECT_EQ(read_unit_scale(M{{"brenlow.unit_scale", " 2"}}), 1.0);
  EXPECT_EQ(read_unit_scale(M{{"brenlow.unit_scale", "-1"}}), -1.0);
  EXPECT_EQ(read_unit_scale(M{{"brenlow.unit_scale", "3.048e-1"}}), 0.3048);
  EXPECT_TRUE(std::isinf(read_unit_scale(M{{"brenlow.unit_scale", "-Infinity"}})));
  EXPECT_TRUE(std::isnan(read_unit_scale(M{{"brenlow.unit_scale", "NaN"}})));
}

}  // namespace
