// The check of a subtraction against what its cutters overlap of the host: a face of a cutter is
// measured as one polygon where its triangles tile one, and triangle by triangle where they do not
// (a corner of one triangle on the edge of another), with the same verdicts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "clip_fixture.h"
#include "geometry/clip/cut_check.h"
#include "geometry/clip/subtraction.h"

namespace brenlow::mesh {
namespace {

using testing::box;
using testing::cylinder;
using testing::placed;
using testing::volume;

MeshView view(const MeshBuffers& b) { return {b.vertices, b.indices, {}}; }

// A box whose bottom face has a corner of one triangle on the diagonal of the other.
MeshBuffers box_with_t_junction(Vec3f lo, Vec3f hi) {
  MeshBuffers b = box(lo, hi);
  // The bottom face is 0 2 3 and 0 3 1; 0 2 3 is split at the middle of 0-3.
  for (int k = 0; k < 3; ++k) b.vertices.push_back((b.vertices[k] + b.vertices[3 * 3 + k]) / 2.0f);
  for (std::size_t t = 0; t + 2 < b.indices.size(); t += 3) {
    if (b.indices[t] == 0 && b.indices[t + 1] == 2 && b.indices[t + 2] == 3) {
      b.indices[t + 2] = 8;
      b.indices.insert(b.indices.end(), {8, 2, 3});
      break;
    }
  }
  return b;
}

struct Case {
  std::string name;
  MeshBuffers cutter;
  double overlap;  // of the cutter and the host
  bool subtract;   // also cut by the subtraction itself
};

TEST(CutCheck, CutterFacesAsPolygonsOrTrianglesGiveTheSameVerdicts) {
  const MeshBuffers host = box({0, 0, 0}, {10, 10, 1});
  const double gon = 48 * std::sin(2 * 3.141592653589793 / 48) / 2;  // a 48-gon of radius 1
  std::vector<Case> cases;
  cases.push_back({"box", box({2, 2, 0.5f}, {4, 4, 2}), 2.0, true});
  cases.push_back({"48-gon prism", cylinder(48, 7, 7, 1, 0.5f, 2), gon * 0.5, true});
  cases.push_back({"box with a T-junction", box_with_t_junction({2, 2, 0.5f}, {4, 4, 2}), 2.0, false});
  const MeshCutResult plain_cut = subtract_meshes(view(host), {view(cases[0].cutter)});
  ASSERT_TRUE(plain_cut.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing removed: each cutter reaches half a unit into the host.
    EXPECT_FALSE(cut_removes_its_share(view(host), {view(c.cutter)}, host.vertices, host.indices, 1e-6));
    const MeshBuffers* result = &*plain_cut;
    MeshCutResult own;
    if (c.subtract) {
      own = subtract_meshes(view(host), {view(c.cutter)});
      ASSERT_TRUE(own.has_value());
      result = &*own;
    }
    EXPECT_NEAR(volume(host) - volume(*result), c.overlap, 1e-4);
    EXPECT_TRUE(cut_removes_its_share(view(host), {view(c.cutter)}, result->vertices,
                                      result->indices, 1e-6));
  }
}

// A thin turned plate with a thinner slab cut out of its middle, along it: the cut's faces on the
// slab's (square metres of them, tens of micrometres apart) have corners rounded to floats, which
// moves them by up to a unit in the last place. That cut stands; one that leaves the slab does not.
TEST(CutCheck, ASlabCutAlongAThinPlateStands) {
  // Turned in plan, every face of each stays in one plane.
  const Vec3d axis{0, 0, 1}, shift{0.7, 0.4, 1.1};
  const MeshBuffers host = placed(box({0, 0, 0}, {2, 4e-5f, 2}), axis, 0.7, shift);
  const MeshBuffers slab = placed(box({-1, 1e-5f, 0.5f}, {3, 3e-5f, 1.5f}), axis, 0.7, shift);
  const MeshCutResult cut = subtract_meshes(view(host), {view(slab)});
  ASSERT_TRUE(cut.has_value());
  EXPECT_NEAR(volume(host) - volume(*cut), 2 * 1 * 2e-5, 1e-7);
  EXPECT_FALSE(cut_removes_its_share(view(host), {view(slab)}, host.vertices, host.indices, 1e-6));
}

// A block that reaches a few micrometres into the host's top over a wide face removes a thin slab:
// a host left whole is no cut of it, however little the slab holds, and however much of the
// block's sides stands clear of the host; a result that lost the slab is.
TEST(CutCheck, ABlockReachingInByMicrometresIsNoTouch) {
  const MeshBuffers host = box({0, 0, 0}, {10, 10, 1});
  for (const float depth_in : {3e-6f, 1e-5f}) {
    SCOPED_TRACE(depth_in);
    const MeshBuffers block = box({2, 2, 1 - depth_in}, {4, 4, 12});
    EXPECT_FALSE(cut_removes_its_share(view(host), {view(block)}, host.vertices, host.indices, 1e-6));
    const MeshBuffers slab_less = box({0, 0, 0}, {10, 10, 1 - depth_in});  // more than the slab gone
    EXPECT_FALSE(cut_removes_its_share(view(host), {view(block)}, slab_less.vertices, slab_less.indices, 1e-6));
  }
}

}  // namespace
}  // namespace brenlow::mesh
