// Cutter stripping, the per-product opening cut and the cross-product cut, on product meshes
// assembled by hand from boxes.
#include <gtest/gtest.h>

#include "clip_fixture.h"
#include "cut/cutter_strip.h"
#include "cut/opening_cut.h"
#include "geometry/clip/subtraction.h"

namespace brenlow::mesh {
namespace {

using testing::box;
using O = CutOpeningsOutcome;

// A product mesh made of one segment per (tag, mesh), each with its item instance.
ProductMesh product(const std::vector<std::pair<std::string, MeshBuffers>>& parts, StepId id = 1) {
  ProductMesh m;
  m.step_id = id;
  m.mesh_source = "extrusion";
  for (const auto& [tag, b] : parts) {
    const auto base = static_cast<std::uint32_t>(m.vertices.size() / 3);
    const auto start = static_cast<std::uint32_t>(m.indices.size());
    m.vertices.insert(m.vertices.end(), b.vertices.begin(), b.vertices.end());
    for (std::uint32_t i : b.indices) m.indices.push_back(i + base);
    const auto count = static_cast<std::uint32_t>(b.indices.size());
    m.segments.push_back({tag, start, count});
    ItemInstance inst;
    inst.tag = tag;
    inst.index_start = start;
    inst.index_count = count;
    m.item_instances.push_back(inst);
  }
  return m;
}

double volume(const ProductMesh& m) { return testing::volume(m.vertices, m.indices); }

const std::string kHost = "boolean_first_operand|extrusion";
const std::string kSolid = "boolean_second_operand|extrusion";
const std::string kSlab = "boolean_second_operand|halfspace_plane:agree";
const std::string kBounded = "boolean_second_operand|halfspace_bounded:disagree";

TEST(CutterStrip, Tags) {
  // Every operand a difference subtracts is a cutter: half-space slabs and prisms, and solids.
  for (const std::string& tag : {kSlab, kBounded, kSolid, std::string("halfspace_bounded:agree|csg_branch|boolean_second_operand"),
                                 std::string("boolean_union_operand|boolean_second_operand|brep"),
                                 std::string("boolean_second_operand|boolean_first_operand|csg_block")}) {
    EXPECT_TRUE(is_cutter_tag(tag)) << tag;
  }
  for (const char* tag : {"halfspace_plane:agree", "boolean_first_operand|extrusion", "boolean_union_operand|extrusion",
                          "boolean_intersection_operand|halfspace_plane:agree", "xboolean_second_operand|extrusion"}) {
    EXPECT_FALSE(is_cutter_tag(tag)) << tag;
  }
  EXPECT_TRUE(is_halfspace_cutter_tag(kSlab));
  EXPECT_TRUE(is_halfspace_cutter_tag(kBounded));
  EXPECT_FALSE(is_halfspace_cutter_tag(kSolid));
  EXPECT_FALSE(is_halfspace_cutter_tag("halfspace_plane:agree"));
}

TEST(CutterStrip, RemovesCutterSegmentsAndTheirVertices) {
  const MeshBuffers a = box({0, 0, 0}, {1, 1, 1}), c = box({5, 5, 5}, {6, 6, 6});
  ProductMesh m = product({{"extrusion", a}, {kSlab, c}, {kSolid, c}, {"brep", a}, {kBounded, c}});
  ProductMesh halfspaces_only = m;
  EXPECT_EQ(strip_cutter_segments(m), 3u);
  ASSERT_EQ(m.segments.size(), 2u);
  EXPECT_EQ(m.segments[1].index_start, 36u);
  ASSERT_EQ(m.item_instances.size(), 2u);
  EXPECT_EQ(m.item_instances[1].index_start, 36u);
  EXPECT_EQ(m.item_instances[1].tag, "brep");
  EXPECT_EQ(m.vertices.size(), 2 * 24u);  // the cutters' box is gone
  EXPECT_EQ(m.mesh_source, "extrusion");

  // What a cut that was not made strips: the half-space cutters, not the solid one.
  EXPECT_EQ(strip_halfspace_cutter_segments(halfspaces_only), 2u);
  ASSERT_EQ(halfspaces_only.segments.size(), 3u);
  EXPECT_EQ(halfspaces_only.segments[1].tag, kSolid);
  EXPECT_EQ(halfspaces_only.item_instances[1].index_start, 36u);

  ProductMesh only = product({{kSolid, c}});
  EXPECT_EQ(strip_cutter_segments(only), 1u);
  EXPECT_TRUE(only.vertices.empty() && only.indices.empty() && only.segments.empty() && only.item_instances.empty());
  ProductMesh none = product({{"extrusion", a}});
  const ProductMesh before = none;
  EXPECT_EQ(strip_cutter_segments(none), 0u);
  EXPECT_EQ(none.vertices, before.vertices);
}

TEST(CutterStrip, TheWorldFrameCopyKeepsInStepWithTheVertices) {
  // The bundle frame's mesh carries its vertices a second time, moved into the world frame: the
  // strip keeps the same vertices of both, in the same order.
  const MeshBuffers a = box({0, 0, 0}, {1, 1, 1}), c = box({5, 5, 5}, {6, 6, 6});
  ProductMesh m = product({{kSolid, c}, {"extrusion", a}, {kSlab, c}, {"brep", box({2, 0, 0}, {3, 2, 1})}});
  for (float v : m.vertices) m.world_vertices.push_back(v - 1000.0f);
  EXPECT_EQ(strip_cutter_segments(m), 2u);
  ASSERT_EQ(m.world_vertices.size(), m.vertices.size());
  EXPECT_EQ(m.vertices.size(), 2 * 24u);
  for (std::size_t i = 0; i < m.vertices.size(); ++i) EXPECT_EQ(m.world_vertices[i], m.vertices[i] - 1000.0f) << i;
}

TEST(OpeningCut, MergeSegments) {
  const MeshBuffers a = box({0, 0, 0}, {1, 1, 1});
  ProductMesh m = product({{"extrusion", a}, {"brep", box({2, 0, 0}, {3, 1, 1})}});
  auto r = merge_segments(m.vertices, m.indices, {m.segments[1]});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->vertices.size(), 24u);
  EXPECT_EQ(r->indices.size(), 36u);
  EXPECT_FALSE(merge_segments(m.vertices, m.indices, {}));
  EXPECT_FALSE(merge_segments(m.vertices, m.indices, {{"x", 37, 36}}));  // one past the end: skipped
  m.indices[0] = 16;                                                     // one vertex past the list
  EXPECT_FALSE(merge_segments(m.vertices, m.indices, {m.segments[0]}));
}

TEST(OpeningCut, OutcomesOfOneProduct) {
  const MeshBuffers host = box({0, 0, 0}, {2, 2, 2});
  const MeshBuffers hole = box({0.5f, 0.5f, -1}, {1.5f, 1.5f, 3});
  // Slabs whose plane (through their centre, facing as their first triangle) removes what lies
  // above z = 1, above z = 5 (nothing of the host) and above z = -1 (all of it).
  auto slab_at = [](float z) {
    MeshBuffers s = box({-100, -100, z - 0.0001f}, {100, 100, z + 0.0001f});
    std::rotate(s.indices.begin(), s.indices.begin() + 6, s.indices.end());  // the top face first
    return s;
  };
  const MeshBuffers slab = slab_at(1), slab_up = slab;
  MeshBuffers open = host;
  open.indices.resize(open.indices.size() - 3);

  struct Case {
    const char* name;
    ProductMesh mesh;
    O outcome;
    double volume;  // after the call
    std::size_t segments;
  };
  Case cases[] = {
      {"no segments", ProductMesh{}, O::passthrough, 0, 0},
      {"union and intersection operands", product({{"boolean_union_operand|extrusion", host}, {"boolean_intersection_operand|brep", hole}}), O::union_with_overlap, 0, 2},
      {"only intersection operands", product({{"boolean_intersection_operand|brep", host}}), O::intersection_not_implemented, 8, 1},
      {"only cutters", product({{kSolid, hole}, {kSlab, slab}}), O::passthrough, 4, 1},
      {"solid cutter", product({{kHost, host}, {kSolid, hole}}), O::cut, 8 - 2, 1},
      {"slab", product({{kHost, host}, {kSlab, slab_up}}), O::cut, 4, 1},
      {"slab and solid", product({{kHost, host}, {kSlab, slab_up}, {kSolid, hole}}), O::cut, 4 - 1, 1},
      {"slab above the host", product({{kHost, host}, {kSlab, slab_at(5)}}), O::cut, 8, 1},
      {"slab with three vertices", product({{kHost, host}, {kSlab, MeshBuffers{{0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}}}}), O::passthrough, 8, 1},
      {"open host", product({{kHost, open}, {kSolid, hole}}), O::non_manifold_input, 0, 2},
      // A cutter past the subtraction's budget: the host is kept whole, beside its cutter.
      {"cutter too fine to subtract", product({{kHost, host}, {kSolid, testing::cylinder(kMaxCutterVertices / 2 + 1, 1, 1, 0.5f, -1, 3)}}),
       O::fallback, 8 + 3.14159265, 2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_product_mesh(c.mesh, 1.0f), c.outcome);
    ASSERT_EQ(c.mesh.segments.size(), c.segments);
    if (c.outcome != O::non_manifold_input && c.outcome != O::union_with_overlap) {
      EXPECT_NEAR(volume(c.mesh), c.volume, 1e-3);
    }
    if (c.outcome == O::cut) {
      EXPECT_EQ(c.mesh.segments[0].tag, kCutOpeningsTag);
      EXPECT_TRUE(c.mesh.item_instances.empty());
      EXPECT_TRUE(is_closed_oriented(c.mesh.indices));
    }
    for (const MeshSegment& s : c.mesh.segments) EXPECT_FALSE(is_halfspace_cutter_tag(s.tag));
  }
}

TEST(OpeningCut, HostRemovedEntirelyHasNoEmptySegment) {
  MeshBuffers slab = box({-100, -100, -1}, {100, 100, -0.9998f});
  std::rotate(slab.indices.begin(), slab.indices.begin() + 6, slab.indices.end());  // faces +z first
  ProductMesh m = product({{kHost, box({0, 0, 0}, {1, 1, 1})}, {kSlab, slab}});
  EXPECT_EQ(cut_product_mesh(m, 1.0f), O::cut);
  EXPECT_TRUE(m.vertices.empty() && m.indices.empty());
  EXPECT_TRUE(m.segments.empty());  // a segment never covers zero indices
}

TEST(OpeningCut, BoundedHalfSpacesBecomePrisms) {
  const MeshBuffers host = box({0, 0, 0}, {2, 2, 2});
  ProductMesh m = product({{kHost, host}, {kBounded, box({0, 0, 1}, {1, 1, 2})}});
  BoundedHalfSpace b;
  b.boundary = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  b.normal = {0, 0, 1};
  b.point = {0, 0, 1};
  m.bounded_halfspaces = {b};
  EXPECT_EQ(cut_product_mesh(m, 1.0f), O::cut);
  EXPECT_NEAR(volume(m), 8 - 1.001, 1e-4);  // the corner notch from the prism's margin below z = 1 up
  EXPECT_TRUE(m.bounded_halfspaces.empty());

  // Without a usable prism the cut still stands: only the host triangles stay.
  ProductMesh n = product({{kHost, host}, {kBounded, box({0, 0, 1}, {1, 1, 2})}});
  b.normal = {0, 0, 0};
  n.bounded_halfspaces = {b};
  EXPECT_EQ(cut_product_mesh(n, 1.0f), O::cut);
  EXPECT_NEAR(volume(n), 8, 1e-4);
}

TEST(OpeningCut, CountersAndKeys) {
  CutOpeningsStats s;
  tally_cut_outcome(O::cut, s);
  tally_cut_outcome(O::fallback, s);
  tally_cut_outcome(O::non_manifold_input, s);
  tally_cut_outcome(O::host_consumed, s);
  EXPECT_EQ(s.counters[0], 1u);
  EXPECT_EQ(s.counters[2], 1u);
  EXPECT_EQ(s.counters[3], 1u);
  EXPECT_EQ(s.counters[16], 1u);
  EXPECT_EQ(cut_openings_key(0), "cut_openings_cut");
  EXPECT_EQ(cut_openings_key(16), "cut_openings_unsupported_host_consumed");
}

TEST(CrossProductCut, PairsRoutingAndOrder) {
  CrossProductCut c = new_cross_product_cut({10, 11, 12}, {12, 7});
  EXPECT_EQ(c.openings_by_host.size(), 2u);
  EXPECT_FALSE(c.opening_ids.contains(12));  // the third opening has no host
  const MeshBuffers wall = box({0, 0, 0}, {4, 0.2f, 3});
  // Opening 10 voids host 12, opening 11 voids host 7; 12 is a host, 13 is neither.
  c = new_cross_product_cut({10, 11, 12, 9}, {12, 7, 12, 9});
  ProductMesh opening = product({{"extrusion", box({1, -1, 1}, {2, 1, 2})}}, 10);
  opening.origin = {0.5, 0, 0};
  EXPECT_FALSE(route_product_for_cut(c, opening));
  EXPECT_FALSE(route_product_for_cut(c, product({{"extrusion", wall}}, 12)));
  EXPECT_FALSE(route_product_for_cut(c, product({{"extrusion", wall}}, 7)));
  EXPECT_TRUE(route_product_for_cut(c, product({{"extrusion", wall}}, 13)));
  EXPECT_TRUE(route_product_for_cut(c, product({{"extrusion", wall}}, 9)));  // a pair naming one id twice
  std::vector<CutHost> done = finish_cross_product_cut(c, 1.0f);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].mesh.step_id, 7u);
  EXPECT_EQ(done[0].outcome, O::passthrough);  // its opening was never meshed
  EXPECT_EQ(done[1].mesh.step_id, 12u);
  EXPECT_EQ(done[1].outcome, O::cut);
  EXPECT_NEAR(volume(done[1].mesh), 4 * 0.2 * 3 - 0.2, 1e-4);
  // The opening moved by its origin: the hole spans x 1.5 to 2.5.
  EXPECT_TRUE(is_closed_oriented(done[1].mesh.indices));
  EXPECT_TRUE(c.parked_openings.empty() && c.parked_hosts.empty());
  EXPECT_TRUE(finish_cross_product_cut(c, 1.0f).empty());
}

TEST(CrossProductCut, AFailedOwnCutIsNotHiddenByTheOpenings) {
  // The host's own cut fails (its bounded half-space gives a broken prism), so it still holds its
  // solid cutter; the openings must not then be subtracted from host and cutter together and the
  // result reported as cut, with the cutter's body fused into it.
  const MeshBuffers wall = box({0, 0, 0}, {4, 0.2f, 3});
  BoundedHalfSpace broken;
  broken.boundary = {{0, 0}, {NAN, 0}, {1, 1}, {0, 1}};
  broken.normal = {0, 0, 1};
  broken.point = {0, 0, 2};
  CrossProductCut c = new_cross_product_cut({10}, {12});
  route_product_for_cut(c, product({{"extrusion", box({1, -1, 1}, {2, 1, 2})}}, 10));
  ProductMesh host = product({{kHost, wall}, {kSolid, box({3, -1, 0.5f}, {3.5f, 1, 1})},
                              {kBounded, box({0, 0, 2}, {1, 1, 3})}}, 12);
  host.bounded_halfspaces = {broken};
  route_product_for_cut(c, std::move(host));
  std::vector<CutHost> done = finish_cross_product_cut(c, 1.0f);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].outcome == O::non_manifold_input || done[0].outcome == O::fallback);
  ASSERT_EQ(done[0].mesh.segments.size(), 2u);  // host and solid cutter, as they came
  EXPECT_EQ(done[0].mesh.segments[1].tag, kSolid);
}

TEST(CrossProductCut, OpeningSubtractionFailureKeepsTheFirstCut) {
  MeshBuffers slab = box({-100, -100, 2}, {100, 100, 2.0002f});
  std::rotate(slab.indices.begin(), slab.indices.begin() + 6, slab.indices.end());
  MeshBuffers bad_opening = box({1, -1, 1}, {2, 1, 2});
  bad_opening.indices.resize(bad_opening.indices.size() - 3);
  CrossProductCut c = new_cross_product_cut({10}, {12});
  route_product_for_cut(c, product({{"extrusion", bad_opening}}, 10));
  route_product_for_cut(c, product({{kHost, box({0, 0, 0}, {4, 0.2f, 3})}, {kSlab, slab}}, 12));
  std::vector<CutHost> done = finish_cross_product_cut(c, 1.0f);
  ASSERT_EQ(done.size(), 1u);
  // The host keeps its own cut, and is counted and marked for the opening it could not lose.
  EXPECT_EQ(done[0].outcome, O::non_manifold_input);
  EXPECT_TRUE(done[0].mesh.halfspace_unclipped);
  EXPECT_NEAR(volume(done[0].mesh), 4 * 0.2 * 2, 1e-3);
}

}  // namespace
}  // namespace brenlow::mesh
