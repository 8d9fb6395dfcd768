// Clip records and the closure test, plane clips, bounded clips with their caps, convex
// decomposition, prism cutters and the mesh subtraction.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <limits>
#include <stdexcept>

#include "clip_fixture.h"
#include "geometry/clip/bounded_clip.h"
#include "geometry/clip/clip_buffers.h"
#include "geometry/clip/convex_decomposition.h"
#include "geometry/clip/cut_caps.h"
#include "geometry/extrusion.h"
#include "geometry/clip/plane_clip.h"
#include "geometry/clip/prism_cutter.h"
#include "geometry/clip/sheets.h"
#include "geometry/clip/subtraction.h"
#include "util/stop.h"

namespace brenlow::mesh {
namespace {

using testing::box;
using testing::volume;
using testing::widened;
using Kind = BoundedClipResult::Kind;

TEST(ClipBuffers, TolerancesFollowTheLengthUnit) {
  const struct {
    float scale, tol;
  } cases[] = {{0.001f, 0.001f}, {1.0f, 0.001f}, {1000.0f, 1e-6f}, {0.0f, 0.001f}, {NAN, 0.001f}, {INFINITY, 0.001f}};
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(cut_tolerance(c.scale), c.tol) << c.scale;
    EXPECT_DOUBLE_EQ(cut_epsilon(cut_tolerance(c.scale)), double(c.tol));
  }
  EXPECT_DOUBLE_EQ(cut_epsilon(0.0f), 1e-9);
}

TEST(ClipBuffers, ClosureTest) {
  const std::vector<std::uint32_t> tet = {0, 2, 1, 0, 1, 3, 1, 2, 3, 0, 3, 2};
  EXPECT_TRUE(is_closed_oriented(tet));
  std::vector<std::uint32_t> flipped = tet;
  std::swap(flipped[1], flipped[2]);
  EXPECT_FALSE(is_closed_oriented(flipped));
  EXPECT_FALSE(is_closed_oriented({0, 1, 2, 0, 2, 1}));                 // too few indices
  EXPECT_TRUE(is_closed_oriented({0, 0, 0, 1, 1, 1, 2, 2, 2}));         // no edge counted
  EXPECT_FALSE(is_closed_oriented({0, 1, 2, 0, 2, 1, 0, 1, 2, 0, 2}));  // not a multiple of 3
  EXPECT_TRUE(is_closed_oriented(box({0, 0, 0}, {1, 1, 1}).indices));
}

// ---- plane clip ----------------------------------------------------------------------------------

TEST(PlaneClip, CutsAndCapsAUnitCube) {
  const MeshBuffers cube = box({0, 0, 0}, {1, 1, 1});
  for (Vec3f n : {Vec3f{0, 0, 1}, Vec3f{0, 0, 2}}) {
    const MeshBuffers r = clip_by_plane(cube.vertices, cube.indices, {0, 0, 0.5f}, n, 0.001f);
    EXPECT_TRUE(is_closed_oriented(r.indices));
    EXPECT_NEAR(volume(r), 0.5, 1e-6);
    const testing::Box b = testing::bbox(r.vertices);
    EXPECT_FLOAT_EQ(float(b.hi.z), 0.5f);
    // Only used vertices survive: 4 bottom corners plus the crossing points.
    for (std::uint32_t i = 0; i < r.vertices.size() / 3; ++i) {
      EXPECT_NE(std::count(r.indices.begin(), r.indices.end(), i), 0);
    }
  }
}

TEST(PlaneClip, DegenerateInputs) {
  const MeshBuffers cube = box({0, 0, 0}, {1, 1, 1});
  // Behind the plane by more than tol: unchanged.
  MeshBuffers r = clip_by_plane(cube.vertices, cube.indices, {0, 0, 5}, {0, 0, 1}, 0.001f);
  EXPECT_EQ(r.vertices, cube.vertices);
  EXPECT_EQ(r.indices, cube.indices);
  // Zero normal, two vertices: unchanged.
  r = clip_by_plane(cube.vertices, cube.indices, {0, 0, 0.5f}, {0, 0, 0}, 0.001f);
  EXPECT_EQ(r.indices, cube.indices);
  const std::vector<float> two = {0, 0, 0, 1, 1, 1};
  EXPECT_EQ(clip_by_plane(two, {}, {0, 0, 0}, {0, 0, 1}, 0.001f).vertices, two);
  // Every vertex within tol of the plane on the kept side: nothing kept.
  const MeshBuffers flat = box({0, 0, -0.0005f}, {1, 1, -0.0005f});
  EXPECT_TRUE(clip_by_plane(flat.vertices, flat.indices, {0, 0, 0}, {0, 0, 1}, 0.001f).indices.empty());
  // An open surface: the single cut segment forms no loop; every input vertex is kept, no cap.
  const std::vector<float> tri = {0, 0, -1, 1, 0, 1, 0, 1, 1};
  r = clip_by_plane(tri, {0, 1, 2}, {0, 0, 0}, {0, 0, 1}, 0.001f);
  EXPECT_EQ(r.indices.size(), 3u);
  EXPECT_EQ(r.vertices.size(), 15u);
}

TEST(PlaneClip, CrossingPointClampsToADroppedCornerWithinTolerance) {
  const std::vector<float> tri = {0, 0, -1, 1, 0, -0.0004f, 0, 1, 2};
  const MeshBuffers r = clip_by_plane(tri, {0, 1, 2}, {0, 0, 0}, {0, 0, 1}, 0.001f);
  ASSERT_EQ(r.indices.size(), 3u);
  EXPECT_EQ(r.vertices.size(), 15u);  // uncapped: every input vertex stays
  EXPECT_NEAR(r.vertices[3 * r.indices[1] + 2], -0.0004f, 1e-7);  // e1: the corner itself
  EXPECT_NEAR(r.vertices[3 * r.indices[2] + 2], 0.0f, 1e-6);    // e2: on the plane
}

TEST(PlaneClip, HollowSectionIsCappedWithAHole) {
  const Profile ring{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {{{0.25f, 0.25f}, {0.25f, 0.75f}, {0.75f, 0.75f}, {0.75f, 0.25f}}}};
  const OffsetMesh t = extrude_profile(ring, {0, 0, 1}, kIdentityF, 1.0f);
  const MeshBuffers tube{t.vertices, t.indices};
  const MeshBuffers r = clip_by_plane(tube.vertices, tube.indices, {0, 0, 0.5f}, {0, 0, 1}, 0.001f);
  EXPECT_TRUE(is_closed_oriented(r.indices));
  EXPECT_NEAR(volume(r), 0.75 * 0.5, 1e-6);  // no cap closes the hole
}

// ---- bounded clip ------------------------------------------------------------------------------

struct BoundedCase {
  const char* name;
  Vec3f lo, hi;                  // the host box
  std::vector<Vec2d> boundary;   // in (x, y), plane normal +z
  double base;                   // base plane height; the region lies above it
  Kind kind;
  double volume;
};

TEST(BoundedClip, TableOfRegions) {
  const std::vector<Vec2d> small = {{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.75}, {0.25, 0.75}};
  const std::vector<Vec2d> large = {{-1, -1}, {2, -1}, {2, 2}, {-1, 2}};
  const std::vector<Vec2d> notch = {{0.5, -1}, {2, -1}, {2, 2}, {0.5, 2}};      // covers x > 0.5
  const std::vector<Vec2d> corner = {{0.5, 0.5}, {2, 0.5}, {2, 2}, {0.5, 2}};    // one corner of the top
  const std::vector<Vec2d> tri = {{0.25, 0.25}, {0.75, 0.25}, {0.5, 0.75}};
  const BoundedCase cases[] = {
      {"beside the prism", {3, 3, 0}, {4, 4, 1}, small, -1, Kind::Unchanged, 1},
      {"behind the base plane", {0, 0, 0}, {1, 1, 1}, small, 2, Kind::Unchanged, 1},
      {"top face in the base plane", {0, 0, 0}, {1, 1, 1}, large, 1, Kind::Unchanged, 1},
      {"inside the region", {0, 0, 0}, {1, 1, 1}, large, -1, Kind::Clipped, 0},
      {"standing on the base plane", {0, 0, 0}, {1, 1, 1}, large, 0, Kind::Clipped, 0},
      {"plane clip", {0, 0, 0}, {1, 1, 1}, {}, 0.5, Kind::Clipped, 0.5},
      {"boundary around the footprint", {0, 0, 0}, {1, 1, 1}, large, 0.5, Kind::Clipped, 0.5},
      {"pocket", {0, 0, 0}, {1, 1, 1}, small, 0.5, Kind::Clipped, 1 - 0.25 * 0.5},
      {"through-hole", {0, 0, 0}, {1, 1, 1}, small, -1, Kind::Clipped, 0.75},
      {"triangular through-hole", {0, 0, 0}, {1, 1, 1}, tri, -1, Kind::Clipped, 1 - 0.125},
      {"notch", {0, 0, 0}, {1, 1, 1}, notch, 0.5, Kind::Clipped, 0.75},
      {"corner notch", {0, 0, 0}, {1, 1, 1}, corner, 0.5, Kind::Clipped, 1 - 0.125},
  };
  for (const BoundedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const MeshBuffers host = box(c.lo, c.hi);
    const std::vector<Vec3d> v = widened(host);
    const Vec3d origin{0, 0, c.base};
    double h = -INFINITY;
    for (const Vec3d& p : v) h = std::max(h, p.z - c.base);
    const BoundedClipResult r =
        clip_bounded_with_retry(v, host.indices, c.boundary, h, 0.001, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, origin);
    ASSERT_EQ(r.kind, c.kind);
    if (r.kind != Kind::Clipped) continue;
    EXPECT_NEAR(volume(r.mesh), c.volume, 1e-6);
    if (c.volume > 0) {
      EXPECT_TRUE(is_closed_oriented(r.mesh.indices));
    } else {
      EXPECT_TRUE(r.mesh.vertices.empty() && r.mesh.indices.empty());
    }
  }
}

TEST(BoundedClip, UnsharedVerticesAreWeldedAndOpenHostsRetry) {
  // A box of 24 vertices (4 per face), as exporters often write it.
  const MeshBuffers shared = box({0, 0, 0}, {1, 1, 1});
  std::vector<Vec3d> v;
  std::vector<std::uint32_t> idx;
  const std::vector<Vec3d> sv = widened(shared);
  for (std::size_t t = 0; t < shared.indices.size(); ++t) {
    v.push_back(sv[shared.indices[t]]);
    idx.push_back(static_cast<std::uint32_t>(t));
  }
  BoundedClipResult r = clip_bounded_with_retry(v, idx, {}, 1, 0.001, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0.5});
  ASSERT_EQ(r.kind, Kind::Clipped);
  EXPECT_NEAR(volume(r.mesh), 0.5, 1e-6);
  idx.resize(idx.size() - 6);  // a face missing
  r = clip_bounded_with_retry(v, idx, {}, 1, 0.001, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0.5});
  EXPECT_EQ(r.kind, Kind::Retry);
}

TEST(BoundedClip, FacesOfBothOrientationsInTheBasePlaneRetry) {
  const MeshBuffers two = testing::combine(box({0, 0, 0}, {1, 1, 1}), box({0, 0, 1}, {1, 1, 2}));
  const std::vector<Vec2d> large = {{-1, -1}, {2, -1}, {2, 2}, {-1, 2}};
  const BoundedClipResult r = clip_bounded_halfspace(widened(two), two.indices, large, 1, 0.001, {1, 0, 0},
                                                     {0, 1, 0}, {0, 0, 1}, {0, 0, 1});
  EXPECT_EQ(r.kind, Kind::Retry);
}

TEST(CutCaps, LoopsAndVolumes) {
  CapFace face;
  face.u = {1, 0, 0};
  face.v = {0, 1, 0};
  face.o = {0, 0, 0};
  const std::vector<Vec3d> pos = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}, {0.3, 0.3, 0},
                                  {0.3, 0.6, 0}, {0.6, 0.6, 0}, {0.6, 0.3, 0}};
  // A square with a clockwise hole: a ring of 8 triangles.
  auto r = assemble_cut_loops(face, pos, {{0, 1, 2, 3}, {5, 6, 7, 8}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 8u);
  // Collinear points form a sliver, fanned without the triangulator; two points add nothing.
  r = assemble_cut_loops(face, pos, {{0, 1, 4}, {0, 1}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  EXPECT_FALSE(assemble_cut_loops(face, pos, {{0}}));           // a loop of one vertex
  EXPECT_FALSE(assemble_cut_loops(face, pos, {{5, 6, 7, 8}}));  // a hole without an outer loop
  const MeshBuffers cube = box({0, 0, 0}, {2, 1, 1});
  std::vector<Tri> tris;
  for (std::size_t i = 0; i < cube.indices.size(); i += 3) tris.push_back({cube.indices[i], cube.indices[i + 1], cube.indices[i + 2]});
  EXPECT_NEAR(signed_volume(widened(cube), tris), 2.0, 1e-12);
}

// ---- decomposition and footprint ------------------------------------------------------------------

double area(const std::vector<Vec2d>& r) {
  double a = 0;
  for (std::size_t i = 0; i < r.size(); ++i) a += r[i].x * r[(i + 1) % r.size()].y - r[(i + 1) % r.size()].x * r[i].y;
  return a / 2;
}

TEST(ConvexDecomposition, Pieces) {
  const std::vector<Vec2d> square = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  std::vector<Vec2d> cw(square.rbegin(), square.rend());
  for (const auto& b : {square, cw}) {
    auto p = convex_decompose_boundary(b);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 1u);
    EXPECT_EQ((*p)[0].size(), 4u);
    EXPECT_NEAR(area((*p)[0]), 1.0, 1e-12);
  }
  const std::vector<Vec2d> l = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
  auto p = convex_decompose_boundary(l);
  ASSERT_TRUE(p);
  EXPECT_GE(p->size(), 2u);
  double total = 0;
  for (const auto& piece : *p) {
    EXPECT_GT(area(piece), 0);
    total += area(piece);
  }
  EXPECT_NEAR(total, 3.0, 1e-12);
  // Too many points for the cubic merge: no pieces, the caller subtracts instead.
  std::vector<Vec2d> many;
  for (std::size_t i = 0; i <= kMaxDecomposedPoints; ++i) {
    const double a = 2 * M_PI * double(i) / double(kMaxDecomposedPoints + 1);
    many.push_back({std::cos(a), std::sin(a)});
  }
  EXPECT_FALSE(convex_decompose_boundary(many));
}

TEST(ConvexDecomposition, FootprintTest) {
  const std::vector<Vec2d> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  auto host = [](double x0, double x1) {
    return std::vector<Vec3d>{{x0, 2, 1}, {x1, 8, 1}};
  };
  const std::vector<double> beyond = {1, 1}, behind = {-1, -1};
  const Vec3d p{0, 0, 0}, e1{1, 0, 0}, e2{0, 1, 0};
  EXPECT_TRUE(boundary_clear_of_footprint(square, host(2, 8), beyond, 0.001, p, e1, e2));
  EXPECT_FALSE(boundary_clear_of_footprint(square, host(-1, 8), beyond, 0.001, p, e1, e2));
  EXPECT_FALSE(boundary_clear_of_footprint(square, host(2, 9.999), beyond, 0.001, p, e1, e2));  // touches
  EXPECT_TRUE(boundary_clear_of_footprint(square, host(-1, 8), behind, 0.001, p, e1, e2));
}

// ---- prism cutters -----------------------------------------------------------------------------

TEST(PrismCutter, SpansTheHostWithAMargin) {
  const Profile square{{{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}}, {}};
  const Profile clockwise{{{-0.5f, -0.5f}, {-0.5f, 0.5f}, {0.5f, 0.5f}, {0.5f, -0.5f}}, {}};
  const std::vector<float> host = {0, 0, 0, 1, 0, 2, 0, 1, 1};
  for (const Profile& p : {square, clockwise}) {
    for (Vec3f n : {Vec3f{0, 0, 1}, Vec3f{0, 0, 5}}) {
      auto prism = bounded_prism_cutter(host, p, kIdentityF, {0, 0, 0}, n, 0.001f);
      ASSERT_TRUE(prism);
      const testing::Box b = testing::bbox(prism->vertices);
      EXPECT_NEAR(b.lo.z, -0.001, 1e-6);
      EXPECT_NEAR(b.hi.z, 2.001, 1e-6);
      EXPECT_TRUE(is_closed_oriented(prism->indices));
      EXPECT_NEAR(volume(*prism), 2.002, 1e-5);  // outward
    }
  }
  EXPECT_FALSE(bounded_prism_cutter({0, 0, 0, 1, 0, 0.0009f, 0, 1, 0}, square, kIdentityF, {0, 0, 0}, {0, 0, 1}, 0.001f));
  EXPECT_FALSE(bounded_prism_cutter({0, 0, 0, 1, 0, 0.00005f, 0, 1, 0}, square, kIdentityF, {0, 0, 0}, {0, 0, 1}, 1e-5f));
  EXPECT_FALSE(bounded_prism_cutter({0, 0, 0, 1, 0, 2}, square, kIdentityF, {0, 0, 0}, {0, 0, 1}, 0.001f));
  EXPECT_FALSE(bounded_prism_cutter(host, Profile{{{0, 0}, {1, 0}}, {}}, kIdentityF, {0, 0, 0}, {0, 0, 1}, 0.001f));
  // The boundary's frame has its z axis along x here.
  const Mat4f along_x = {0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1};
  auto b = project_boundary_to_plane(square, along_x, {0, 0, 0}, {1, 0, 0});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->axis_u.z, 1.0f);
  EXPECT_EQ(b->axis_v.y, -1.0f);
  // A boundary whose extrusion axis lies in the plane stands nowhere.
  EXPECT_FALSE(project_boundary_to_plane(square, kIdentityF, {0, 0, 0}, {1, 0, 0}));
}

TEST(PrismCutter, StandsAlongTheBoundarysAxisOnASlopedPlane) {
  // A roof plane sloped 30 degrees over a boundary drawn in plan: the prism stands vertically
  // on the boundary (as a gable wall's clipping needs), not square to the slope.
  const Profile square{{{0, -1}, {1, -1}, {1, 1}, {0, 1}}, {}};
  const Vec3f n{-0.5f, 0, 0.8660254f};
  const std::vector<float> host = {-1, 0, 0, 2, 0, 0, 0, 0, 5};
  auto prism = bounded_prism_cutter(host, square, kIdentityF, {0, 0, 0}, n, 0.001f);
  ASSERT_TRUE(prism);
  const testing::Box b = testing::bbox(prism->vertices);
  EXPECT_NEAR(b.lo.x, 0.0, 1e-5);
  EXPECT_NEAR(b.hi.x, 1.0, 1e-5);
  EXPECT_TRUE(is_closed_oriented(prism->indices));
  EXPECT_GT(volume(*prism), 0);
}

TEST(PrismCutter, StraightCornersLeaveNoSliverBetweenTwoCuts) {
  // A wall under one roof plane, clipped by two bounded half-spaces side by side whose boundaries
  // lie flush with the wall's front face, cut one after the other by the prism and the mesh
  // boolean (the half-space difference's fallback). The first boundary has an extra point on its
  // flush edge, as exporters write them; its frame is turned, so the point lands off the line by
  // a rounding error. The result must not depend on that point.
  const MeshBuffers wall = box({0, 0, 0}, {10, 0.3f, 3});
  const Vec3f point{-0.6801330446f, 0, 1.4268892665f};
  const Vec3f normal = normalised(Vec3f{-0.0844511500f, -0.0733381832f, 1});
  const double turn = 3.3901377953;
  const float c = static_cast<float>(std::cos(turn)), s = static_cast<float>(std::sin(turn));
  const Mat4f frame = {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // Plan points in the turned frame of the boundaries.
  auto boundary = [&](std::vector<Vec2d> plan) {
    Profile p;
    for (Vec2d q : plan) {
      p.outer.push_back({static_cast<float>(c * q.x + s * q.y), static_cast<float>(-s * q.x + c * q.y)});
    }
    return p;
  };
  const Profile second = boundary({{4.7218491203, 0}, {9.4212952328, 0}, {9.4212952328, 0.7819173705}, {4.7218491203, 0.7819173705}});
  // The wall's volume below the roof plane outside the two boundaries' spans.
  const double expected = 5.871605;
  for (bool extra_point : {false, true}) {
    SCOPED_TRACE(extra_point ? "extra point on the flush edge" : "four corners");
    std::vector<Vec2d> plan = {{-0.6801330446, 0}, {4.7218491203, 0}, {4.7218491203, 0.7819173705}, {-0.6801330446, 0.7819173705}};
    if (extra_point) plan.insert(plan.begin() + 1, Vec2d{3.2101181505, 0});
    const Profile first = boundary(plan);
    MeshBuffers host = wall;
    for (const Profile* b : {&first, &second}) {
      auto prism = bounded_prism_cutter(host.vertices, *b, frame, point, normal, 0.001f);
      ASSERT_TRUE(prism);
      MeshCutResult r = subtract_meshes({host.vertices, host.indices}, {{prism->vertices, prism->indices}});
      ASSERT_TRUE(r);
      host = std::move(*r);
    }
    // Each prism reaches 1 mm below the plane: 2.8 litres more than the exact difference.
    EXPECT_NEAR(volume(host), expected - 0.0028, 5e-4);
    EXPECT_TRUE(is_closed_oriented(host.indices));
  }
}

// ---- subtraction -----------------------------------------------------------------------------------

TEST(Subtraction, CavitiesMissesAndSwallows) {
  const MeshBuffers host = box({0, 0, 0}, {2, 2, 2});
  const MeshBuffers inner = box({0.5f, 0.5f, 0.5f}, {1.5f, 1.5f, 1.5f});
  const MeshBuffers far = box({5, 5, 5}, {6, 6, 6});
  const MeshBuffers all = box({-1, -1, -1}, {3, 3, 3});
  const MeshBuffers through = box({0.5f, 0.5f, -1}, {1.5f, 1.5f, 3});
  const struct {
    const char* name;
    std::vector<MeshBuffers> cutters;
    double volume;
  } cases[] = {
      {"cavity", {inner}, 7},
      {"miss", {far}, 8},
      {"swallowed", {all}, 0},
      {"two cutters in one batch", {inner, through}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MeshView> views;
    for (const MeshBuffers& m : c.cutters) views.push_back({m.vertices, m.indices});
    MeshCutResult r = subtract_meshes({host.vertices, host.indices}, views);
    ASSERT_TRUE(r);
    EXPECT_NEAR(volume(*r), c.volume, 1e-5);
    if (c.volume > 0) {
      EXPECT_TRUE(is_closed_oriented(r->indices));
    }
  }
}

// The same mesh with every triangle turned.
MeshBuffers inside_out(MeshBuffers m) {
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) std::swap(m.indices[t + 1], m.indices[t + 2]);
  return m;
}

TEST(Subtraction, ClosedCuttersThatCrossThemselvesAreToldApartAndInsideOutOnesCut) {
  using testing::combine;
  const MeshBuffers a = box({0, 0, 0}, {1, 1, 1});
  const struct {
    const char* name;
    MeshBuffers cutter;
    bool subtractable;
  } cases[] = {
      {"a box", a, true},
      {"a box inside out", inside_out(a), true},
      {"two boxes apart", combine(a, box({2, 0, 0}, {3, 1, 1})), true},
      {"two boxes face to face", combine(a, box({1, 0, 0}, {2, 1, 1})), true},
      {"two boxes flush in part", combine(a, box({1, 0.5f, 0}, {2, 1.5f, 1})), true},
      {"a box with a cavity", combine(box({-1, -1, -1}, {2, 2, 2}), inside_out(a)), true},
      {"two boxes that overlap", combine(a, box({0.5f, 0.25f, 0}, {1.5f, 1.25f, 1})), false},
      {"a bar through a box", combine(a, box({-1, 0.25f, 0.25f}, {2, 0.75f, 0.75f})), false},
      {"an open box", MeshBuffers{a.vertices, std::vector<std::uint32_t>(a.indices.begin() + 3, a.indices.end())}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subtractable({c.cutter.vertices, c.cutter.indices}), c.subtractable);
  }

  // An inside-out cutter cuts as the same cutter facing out, to the byte, alone and among others.
  const MeshBuffers host = box({0, 0, 0}, {4, 4, 1});
  const MeshBuffers hole = box({0.5f, 0.5f, -1}, {1.5f, 1.5f, 2});
  const MeshBuffers other = box({2.5f, 2.5f, -1}, {3.5f, 3.5f, 2});
  const MeshBuffers turned = inside_out(hole);
  for (bool alone : {true, false}) {
    SCOPED_TRACE(alone ? "alone" : "among others");
    std::vector<MeshView> out{{hole.vertices, hole.indices}}, in{{turned.vertices, turned.indices}};
    if (!alone) {
      out.push_back({other.vertices, other.indices});
      in.push_back({other.vertices, other.indices});
    }
    MeshCutResult want = subtract_meshes({host.vertices, host.indices}, out);
    MeshCutResult got = subtract_meshes({host.vertices, host.indices}, in);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(got->vertices, want->vertices);
    EXPECT_EQ(got->indices, want->indices);
    EXPECT_NEAR(volume(*got), alone ? 15.0 : 14.0, 1e-5);
  }
}

// A closed box from lo to hi whose six faces are n x n grids of coplanar triangles, facing out.
MeshBuffers grid_box(Vec3f lo, Vec3f hi, int n) {
  MeshBuffers m;
  std::map<std::array<int, 3>, std::uint32_t> at;
  auto vertex = [&](std::array<int, 3> c) {
    auto [it, added] = at.try_emplace(c, static_cast<std::uint32_t>(m.vertices.size() / 3));
    if (added) {
      const float l[3] = {lo.x, lo.y, lo.z}, h[3] = {hi.x, hi.y, hi.z};
      for (int a = 0; a < 3; ++a) m.vertices.push_back(l[a] + (h[a] - l[a]) * static_cast<float>(c[a]) / static_cast<float>(n));
    }
    return it->second;
  };
  for (int axis = 0; axis < 3; ++axis) {
    for (int side : {0, n}) {
      const int u = side == 0 ? (axis + 2) % 3 : (axis + 1) % 3, v = side == 0 ? (axis + 1) % 3 : (axis + 2) % 3;
      for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) {
          auto corner = [&](int da, int db) {
            std::array<int, 3> c{};
            c[axis] = side;
            c[u] = a + da;
            c[v] = b + db;
            return vertex(c);
          };
          const std::uint32_t p = corner(0, 0), q = corner(1, 0), r = corner(1, 1), w = corner(0, 1);
          m.indices.insert(m.indices.end(), {p, q, r, p, r, w});
        }
      }
    }
  }
  return m;
}

// A prism from z0 to z1 over a profile, as extrusions are made.
MeshBuffers prism(const std::vector<Vec2f>& outline, float z0, float z1) {
  Profile p;
  p.outer = outline;
  Mat4f at = kIdentityF;
  at[14] = z0;
  OffsetMesh c = extrude_profile(p, Vec3f{0, 0, 1}, at, z1 - z0);
  for (std::size_t i = 0; i < c.vertices.size(); ++i) c.vertices[i] += static_cast<float>(c.origin[i % 3]);
  return {std::move(c.vertices), std::move(c.indices)};
}

// A unit box whose top face is a fan about a corner over `points` points along one of its sides
// (triangles of no area, their corners in a row) and whose front face is a fan of slivers about a
// bottom corner up to those points.
MeshBuffers fanned_box(int points) {
  MeshBuffers m = box({0, 0, 0}, {1, 1, 1});
  // Corners: 0 (0,0,0), 1 (1,0,0), 4 (0,0,1), 5 (1,0,1), 6 (0,1,1), 7 (1,1,1). The top (4 5 7 6)
  // and the front (0 1 5 4) are made again.
  std::vector<std::uint32_t> kept;
  for (std::size_t t = 0; t < m.indices.size(); t += 3) {
    const std::uint32_t* f = &m.indices[t];
    const bool top = f[0] >= 4 && f[1] >= 4 && f[2] >= 4;
    const bool front = (f[0] & 2) == 0 && (f[1] & 2) == 0 && (f[2] & 2) == 0;
    if (!top && !front) kept.insert(kept.end(), f, f + 3);
  }
  // The points along the top's front side, from corner 4 to corner 5.
  std::vector<std::uint32_t> row{4};
  for (int k = 1; k <= points; ++k) {
    row.push_back(static_cast<std::uint32_t>(m.vertices.size() / 3));
    m.vertices.insert(m.vertices.end(), {static_cast<float>(k) / static_cast<float>(points + 1), 0.0f, 1.0f});
  }
  row.push_back(5);
  for (std::size_t k = 0; k + 1 < row.size(); ++k) {
    if (k > 0) kept.insert(kept.end(), {4, row[k], row[k + 1]});  // the top's fan, no area
    kept.insert(kept.end(), {0, row[k + 1], row[k]});              // the front's slivers
  }
  kept.insert(kept.end(), {4, 5, 7, 4, 7, 6, 0, 1, 5});
  m.indices = std::move(kept);
  return m;
}

TEST(Subtraction, TheCheckOfACutterStaysNearLinearOnDegenerateInputAndFindsCrossings) {
  // Each of these would hold an edge walk through boxes for minutes (every box holds every
  // triangle): all corners at one point, a profile that repeats a corner 20,000 times, a face of
  // 20,000 triangles of no area beside a fan of 20,000 slivers, a grid-meshed box; alone, and
  // beside a box face to face (no point sees the whole surface once, so the walk runs). A set
  // that crosses itself is still found among them.
  using testing::combine;
  MeshBuffers point = grid_box({0, 0, 0}, {1, 1, 1}, 60);
  for (std::size_t i = 0; i < point.vertices.size(); ++i) point.vertices[i] = 0.5f;
  std::vector<Vec2f> repeated(20000, Vec2f{0, 0});
  repeated.insert(repeated.end(), {Vec2f{1, 0}, Vec2f{1, 1}, Vec2f{0, 1}});
  const MeshBuffers repeats = prism(repeated, 0, 1), fan = fanned_box(20000), grid = grid_box({0, 0, 0}, {1, 1, 1}, 60);
  const MeshBuffers beside = box({-1, 0, 0}, {0, 1, 1}), through = box({0.2571f, 0.2571f, -1}, {0.7421f, 0.7421f, 2});
  const struct {
    const char* name;
    MeshBuffers cutter;
    bool subtractable;
  } cases[] = {
      {"every corner at one point", point, true},
      {"a profile repeating a corner", repeats, true},
      {"a face of no-area triangles and a fan of slivers", fan, true},
      {"a grid-meshed box", grid, true},
      {"a profile repeating a corner, beside a box", combine(repeats, beside), true},
      {"a face of no-area triangles and a fan of slivers, beside a box", combine(fan, beside), true},
      {"a grid-meshed box, beside a box", combine(grid, beside), true},
      {"a bar through a profile repeating a corner", combine(repeats, through), false},
      {"a bar through a face of no-area triangles and a fan", combine(fan, through), false},
      {"a bar through a grid-meshed box", combine(grid, through), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subtractable({c.cutter.vertices, c.cutter.indices}), c.subtractable);
  }
}

TEST(Subtraction, ALargeValidCutterIsCutExactly) {
  // Past the cutters' vertex budget as given (a grid-meshed box of 43,200 triangles, a profile
  // that repeats a corner 20,000 times), cut exactly, alone and beside a plain hole: their flat
  // stretches come down to the few triangles they need.
  const MeshBuffers host = box({0, 0, 0}, {4, 4, 1});
  const MeshBuffers grid = grid_box({0.5f, 0.5f, -1}, {1.5f, 1.5f, 2}, 60);
  std::vector<Vec2f> repeated(20000, Vec2f{0.5f, 0.5f});
  repeated.insert(repeated.end(), {Vec2f{1.5f, 0.5f}, Vec2f{1.5f, 1.5f}, Vec2f{0.5f, 1.5f}});
  const MeshBuffers repeats = prism(repeated, -1, 2);
  const MeshBuffers other = box({2.5f, 2.5f, -1}, {3.5f, 3.5f, 2});
  ASSERT_GT(grid.vertices.size() / 3, kMaxCutterVertices);
  ASSERT_GT(repeats.vertices.size() / 3, kMaxCutterVertices);
  for (const MeshBuffers* c : {&grid, &repeats}) {
    for (bool alone : {true, false}) {
      SCOPED_TRACE(alone ? "alone" : "beside a hole");
      std::vector<MeshView> cutters{{c->vertices, c->indices}};
      if (!alone) cutters.push_back({other.vertices, other.indices});
      bool doubtful = true;
      std::size_t empty = 1;
      MeshCutResult r = subtract_meshes({host.vertices, host.indices}, cutters, &empty, &doubtful);
      ASSERT_TRUE(r);
      EXPECT_NEAR(volume(*r), alone ? 15.0 : 14.0, 1e-5);
      EXPECT_TRUE(is_closed_oriented(r->indices));
      EXPECT_FALSE(doubtful);
      EXPECT_EQ(empty, 0u);
    }
  }
}

TEST(Subtraction, ManyCuttersAreCutFromPiecesOfTheHostAndAStopComesBetweenOperations) {
  // More cutters than the library takes in one operation, in the layouts that part the host in
  // pieces along a row, across a grid, or not at all (a heap of nearly coincident ones): each
  // result is exact and closed, gives the same bytes whatever the order of the cutters, and a
  // stop asked for ends it at a stop point, never as a failed cut (which its caller would take as
  // a fallback).
  const MeshBuffers plate = box({0, 0, 0}, {6, 0.2f, 0.1f});
  const MeshBuffers square = box({0, 0, 0}, {2.2f, 2.2f, 0.1f});
  auto row = [](float pitch, float width) {
    std::vector<MeshBuffers> cutters;
    for (int k = 0; k < 1100; ++k) {
      const float x = 0.05f + pitch * static_cast<float>(k);
      cutters.push_back(box({x - width / 2, 0.05f, -0.1f}, {x + width / 2, 0.15f, 0.2f}));
    }
    return cutters;
  };
  std::vector<MeshBuffers> grid, heap;
  for (int k = 0; k < 1100; ++k) {
    const float x = 0.1f + 0.06f * static_cast<float>(k % 34), y = 0.1f + 0.06f * static_cast<float>(k / 34);
    grid.push_back(box({x - 0.02f, y - 0.02f, -0.1f}, {x + 0.02f, y + 0.02f, 0.2f}));
    const float d = 1e-5f * static_cast<float>(k % 44), e = 1e-5f * static_cast<float>(k / 44);
    heap.push_back(box({1 + d, 1 + e, -0.1f}, {1.05f + d, 1.05f + e, 0.2f}));
  }
  // What the cutters remove of a host 0.1 thick, from their floats: one box around them all (they
  // overlap and leave no gap), or each box apart.
  auto around = [](const std::vector<MeshBuffers>& c) {
    double lo[2] = {1e9, 1e9}, hi[2] = {-1e9, -1e9};
    for (const MeshBuffers& m : c) {
      for (int a = 0; a < 2; ++a) {
        lo[a] = std::min<double>(lo[a], m.vertices[a]);
        hi[a] = std::max<double>(hi[a], m.vertices[21 + a]);
      }
    }
    return (hi[0] - lo[0]) * (hi[1] - lo[1]) * 0.1f;
  };
  auto apart_each = [](const std::vector<MeshBuffers>& c) {
    double v = 0;
    for (const MeshBuffers& m : c) {
      v += (static_cast<double>(m.vertices[21]) - m.vertices[0]) * (static_cast<double>(m.vertices[22]) - m.vertices[1]) * 0.1f;
    }
    return v;
  };
  const std::vector<MeshBuffers> overlapping = row(0.005f, 0.05f), apart = row(0.005f, 0.002f);
  const struct {
    const char* name;
    const MeshBuffers& host;
    const std::vector<MeshBuffers>& cutters;
    double removed;
  } cases[] = {
      {"a row of overlapping cutters", plate, overlapping, around(overlapping)},
      {"a row of separate cutters", plate, apart, apart_each(apart)},
      {"a grid of separate cutters", square, grid, apart_each(grid)},
      {"a heap of nearly coincident cutters", square, heap, around(heap)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MeshView> views, reversed;
    for (const MeshBuffers& m : c.cutters) views.push_back({m.vertices, m.indices});
    reversed.assign(views.rbegin(), views.rend());
    const MeshView host{c.host.vertices, c.host.indices};
    MeshCutResult r = subtract_meshes(host, views);
    ASSERT_TRUE(r);
    EXPECT_NEAR(volume(*r), volume(c.host) - c.removed, 1e-6);
    EXPECT_TRUE(is_closed_oriented(r->indices));
    MeshCutResult again = subtract_meshes(host, reversed);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->vertices, r->vertices);
    EXPECT_EQ(again->indices, r->indices);
    StopRequest stop;
    stop.raise();
    const StopScope scope(&stop, false);
    EXPECT_THROW((void)subtract_meshes(host, views), Stopped);
  }
}

// A box turned about the z axis by `angle` (computed in doubles, stored as floats).
MeshBuffers turned(MeshBuffers b, double angle) {
  for (std::size_t i = 0; i + 2 < b.vertices.size(); i += 3) {
    const double x = b.vertices[i], y = b.vertices[i + 1];
    b.vertices[i] = static_cast<float>(std::cos(angle) * x - std::sin(angle) * y);
    b.vertices[i + 1] = static_cast<float>(std::sin(angle) * x + std::cos(angle) * y);
  }
  return b;
}

TEST(Subtraction, CuttersFlushWithTheHostLeaveNoSheet) {
  // A wall turned in plan, cut by a block that runs past both ends and lies flush with its two
  // sides and its top: only the wall's lower part is left. The library also gives back a
  // double-sided sheet where the faces met, which encloses nothing and stands above the rest.
  const double angle = 0.481188663;
  const float L = 4.90361881f, T = 0.132804304f, H = 2.8954792f, z0 = 0.80526799f;
  const MeshBuffers host = turned(box({0, 0, 0}, {L, T, H}), angle);
  const MeshBuffers cutter = turned(box({-0.657520235f, 0, z0}, {5.64135933f, T, H}), angle);
  MeshCutResult r = subtract_meshes({host.vertices, host.indices}, {{cutter.vertices, cutter.indices}});
  ASSERT_TRUE(r);
  EXPECT_NEAR(volume(*r), double(L) * T * z0, 1e-5);
  const testing::Box got = testing::bbox(r->vertices), uncut = testing::bbox(host.vertices);
  EXPECT_GE(got.lo.z, uncut.lo.z);
  EXPECT_LE(got.hi.z, z0 + 1e-5);
  EXPECT_TRUE(is_closed_oriented(r->indices));
}

double area(const MeshBuffers& m) {
  const std::vector<Vec3d> p = widened(m);
  double a = 0;
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    const Vec3d n = cross(p[m.indices[t + 1]] - p[m.indices[t]], p[m.indices[t + 2]] - p[m.indices[t]]);
    a += std::sqrt(dot(n, n)) / 2;
  }
  return a;
}

TEST(Subtraction, FlushOpeningsInTurnedWallsLeaveNoSheet) {
  // A wall 4000 x 200 x 3000 turned in plan, and an opening 800 x 1000 exactly as deep, turned
  // with it: the float corners put the opening's faces a rounding error off the wall's. Also as
  // two halves that touch inside the wall, given as one mesh. The wall's faces must be holed:
  // the hole's sides replace 2 x 800 000 of them.
  const MeshBuffers wall = box({-2000, -100, 0}, {2000, 100, 3000});
  const MeshBuffers opening = box({100, -100, 1000}, {900, 100, 2000});
  const MeshBuffers halves = testing::combine(box({100, -100, 1000}, {900, 0, 2000}), box({100, 0, 1000}, {900, 100, 2000}));
  const double exact = 2.0 * (4000.0 * 3000 + 4000.0 * 200 + 200.0 * 3000) - 2 * 800000.0 + 2 * (800.0 + 1000) * 200;
  for (int degrees = 0; degrees <= 180; degrees += 10) {
    for (const MeshBuffers* cutter : {&opening, &halves}) {
      SCOPED_TRACE(::testing::Message() << degrees << " degrees, " << (cutter == &opening ? "one box" : "two halves"));
      const double angle = degrees * 3.141592653589793 / 180;
      const MeshBuffers host = turned(wall, angle), hole = turned(*cutter, angle);
      MeshCutResult r = subtract_meshes({host.vertices, host.indices}, {{hole.vertices, hole.indices}});
      ASSERT_TRUE(r);
      EXPECT_NEAR(area(*r), exact, 1e-5 * exact);
      EXPECT_NEAR(volume(*r), 4000.0 * 200 * 3000 - 800.0 * 200 * 1000, 1e-5 * 2.4e9);
      EXPECT_TRUE(is_closed_oriented(r->indices));
      EXPECT_FALSE(has_sheet(r->vertices, r->indices, flush_distance(host.vertices)));
    }
  }
}

TEST(Sheets, OppositeFacesThatCoverEachOther) {
  const MeshBuffers solid = box({0, 0, 0}, {1, 1, 1});
  const double dist = flush_distance(solid.vertices);
  // 16 units in the last place of the box's size (the distance of its corners from its centre, half
  // the square root of 3); 1 km out, twice the epsilon times the farthest corner's distance from the
  // origin (the resolution of its coordinates there). Either way the same whichever way the axes
  // are turned: a wall's flush distance is the same in the frame of its item and in that of its
  // product, turned in plan.
  constexpr double eps = std::numeric_limits<float>::epsilon();
  EXPECT_DOUBLE_EQ(dist, 16.0 * eps * std::sqrt(3.0) / 2);
  const MeshBuffers far = box({1000, 0, 0}, {1001, 1, 1});
  EXPECT_NEAR(flush_distance(far.vertices), 2.0 * eps * std::sqrt(1001.0 * 1001 + 2), 1e-15);
  for (const MeshBuffers* m : {&solid, &far}) {
    EXPECT_NEAR(flush_distance(m->vertices), flush_distance(turned(*m, 0.61).vertices), 1e-6 * flush_distance(m->vertices));
  }
  auto sheet = [&](const MeshBuffers& m) { return has_sheet(m.vertices, m.indices, dist); };
  EXPECT_FALSE(sheet(solid));
  // A pocket whose floor lies 1e-6 below the top face (the top still covers it), and one 1e-3
  // below (a thin skin, but no sheet); two boxes touching face to face.
  MeshBuffers patch;
  for (float z : {1.0f - 1e-6f, 1.0f - 1e-3f}) {
    patch.vertices = {0.2f, 0.2f, z, 0.8f, 0.2f, z, 0.8f, 0.8f, z, 0.2f, 0.8f, z};
    patch.indices = {0, 2, 1, 0, 3, 2};  // facing down
    EXPECT_EQ(sheet(testing::combine(solid, patch)), z > 0.9999f) << z;
  }
  EXPECT_TRUE(sheet(testing::combine(solid, box({0.5f, 0.5f, 1}, {1.5f, 1.5f, 2}))));
  EXPECT_FALSE(sheet(testing::combine(solid, box({0.5f, 0.5f, 1.001f}, {1.5f, 1.5f, 2}))));
}

TEST(Sheets, TouchingPartsAreJoined) {
  // Two boxes that share a face become one closed box; parts apart, or touching by only part of
  // a face (the join would not be closed), are left to the subtraction as they are.
  const MeshBuffers a = box({0, 0, 0}, {1, 1, 1});
  const double dist = 1e-5;
  const MeshBuffers two = testing::combine(a, box({0, 0, 1}, {1, 1, 2}));
  auto joined = join_touching_parts({two.vertices, two.indices}, dist);
  ASSERT_TRUE(joined);
  EXPECT_TRUE(is_closed_oriented(joined->indices));
  EXPECT_EQ(joined->indices.size(), 2 * a.indices.size() - 12);  // two triangles of each touching face
  EXPECT_NEAR(volume(*joined), 2, 1e-6);
  for (const MeshBuffers& other : {box({0, 0, 2}, {1, 1, 3}), box({0.5f, 0, 1}, {1.5f, 1, 2})}) {
    const MeshBuffers m = testing::combine(a, other);
    EXPECT_FALSE(join_touching_parts({m.vertices, m.indices}, dist));
  }
  EXPECT_FALSE(join_touching_parts({a.vertices, a.indices}, dist));
}

TEST(Subtraction, FlatPartsAreDropped) {
  // A box and, apart from it, a double-sided quad (two triangles each way): the quad encloses
  // nothing and goes; the box keeps its triangles, its vertices renumbered in order of use.
  const MeshBuffers solid = box({0, 0, 0}, {1, 1, 1});
  MeshBuffers sheet;
  sheet.vertices = {0, 0, 3, 4, 0, 3, 4, 0, 7, 0, 0, 7};
  sheet.indices = {0, 1, 2, 0, 2, 3, 0, 2, 1, 0, 3, 2};
  MeshBuffers m = testing::combine(sheet, solid);
  EXPECT_EQ(drop_flat_parts(m), 1u);
  EXPECT_EQ(m.vertices.size(), solid.vertices.size());
  EXPECT_EQ(m.indices.size(), solid.indices.size());
  EXPECT_TRUE(is_closed_oriented(m.indices));
  EXPECT_NEAR(volume(m), 1, 1e-6);
  EXPECT_LE(testing::bbox(m.vertices).hi.z, 1);

  // Solids are kept as they are, thin ones and far-away ones included; a mesh of sheets only
  // leaves nothing.
  for (const MeshBuffers& keep : {solid, box({0, 0, 0}, {10, 10, 0.001f}), box({1e5f, 0, 0}, {1e5f + 1, 1, 1})}) {
    MeshBuffers k = keep;
    EXPECT_EQ(drop_flat_parts(k), 0u);
    EXPECT_EQ(k.vertices, keep.vertices);
    EXPECT_EQ(k.indices, keep.indices);
  }
  EXPECT_EQ(drop_flat_parts(sheet), 1u);
  EXPECT_TRUE(sheet.vertices.empty() && sheet.indices.empty());
}

TEST(Subtraction, CuttersPastTheBudgetFail) {
  // A cylinder inside a block, its profile just within and just past the budget: past it the
  // subtraction is refused (no corner of its rims can go). The cylinders cross no face of the
  // block, so the one within the budget is cut quickly even in sanitizer builds.
  const MeshBuffers host = box({-2, -2, 0}, {2, 2, 1});
  const MeshBuffers within = testing::cylinder(kMaxCutterVertices / 2, 0, 0, 1, 0.2f, 0.8f);
  const MeshBuffers past = testing::cylinder(kMaxCutterVertices / 2 + 1, 0, 0, 1, 0.2f, 0.8f);
  MeshCutResult r = subtract_meshes({host.vertices, host.indices}, {{within.vertices, within.indices}});
  ASSERT_TRUE(r);
  EXPECT_NEAR(volume(*r), 16.0 - 0.6 * 3.14159265, 1e-3);
  r = subtract_meshes({host.vertices, host.indices}, {{past.vertices, past.indices}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MeshCutError::Kind::OverBudget);
  // The host itself is not limited.
  const MeshBuffers core_box = box({-0.2f, -0.2f, 0.4f}, {0.2f, 0.2f, 0.6f});
  r = subtract_meshes({past.vertices, past.indices}, {{core_box.vertices, core_box.indices}});
  ASSERT_TRUE(r);
  EXPECT_NEAR(volume(*r), 0.6 * 3.14159265 - 0.032, 1e-3);
}

TEST(Subtraction, BadBuffersAndLibraryFaultsAreFailedStatuses) {
  const MeshBuffers host = box({0, 0, 0}, {1, 1, 1});
  const MeshBuffers cutter = box({0.5f, 0.5f, 0.5f}, {2, 2, 2});
  const MeshView good{host.vertices, host.indices};
  std::vector<float> eight(8, 0.0f);
  using K = MeshCutError::Kind;
  auto kind_of = [](const MeshCutResult& r) { return r ? K::Status : r.error().kind; };
  MeshCutResult r = subtract_meshes({eight, host.indices}, {good});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::BadVertexBuffer);
  std::vector<std::uint32_t> bad = host.indices;
  bad[4] = 8;
  r = subtract_meshes({host.vertices, bad}, {good});
  ASSERT_FALSE(r);
  EXPECT_EQ(kind_of(r), K::IndexOutOfRange);
  r = subtract_meshes(good, {{cutter.vertices, cutter.indices}, {cutter.vertices, {}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(kind_of(r), K::BadIndexBuffer);
  // An open host is refused by the library with a status of its own.
  std::vector<std::uint32_t> open(host.indices.begin(), host.indices.end() - 3);
  r = subtract_meshes({host.vertices, open}, {{cutter.vertices, cutter.indices}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::Status);
  EXPECT_NE(r.error().status, 0u);
  // The library's exceptions become a failed status; running out of memory goes on.
  r = guard_library_call([]() -> MeshCutResult { throw std::runtime_error("check"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, kLibraryException);
  EXPECT_THROW(guard_library_call([]() -> MeshCutResult { throw std::bad_alloc(); }), std::bad_alloc);
}

}  // namespace
}  // namespace brenlow::mesh
