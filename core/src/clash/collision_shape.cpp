/*
 * Turns a triangle mesh into an FCL bounding-volume hierarchy with a box around it, and answers
 * whether two such shapes touch, lie within a bound or how far apart they are. The touch and bound
 * queries walk both hierarchies together and stop at the first pair of triangles close enough; the
 * distance comes from FCL itself. These look at surfaces alone, so a shape wholly inside the other
 * is found by a separate ray test and counts as contact. Both shapes must be given in one
 * coordinate frame, since no query moves them.
 */
#include "clash/collision_shape.h"

#include <fcl/geometry/bvh/BVH_model.h>
#include <fcl/math/bv/OBBRSS.h>
#include <fcl/narrowphase/detail/primitive_shape_algorithm/triangle_distance.h>
#include <fcl/narrowphase/distance.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace brenlow::clash {

using Model = fcl::BVHModel<fcl::OBBRSS<double>>;
using V3 = fcl::Vector3d;

class CollisionShape {
 public:
  Model model;
  std::array<double, 3> lo{}, hi{};  // box of the vertices that triangles use
};

namespace {

// Running out of memory has no text here: build_collision_shape throws for that code before it
// asks for one.
const char* bvh_code_text(int code) {
  switch (code) {
    case fcl::BVH_ERR_BUILD_OUT_OF_SEQUENCE: return "build out of sequence";
    case fcl::BVH_ERR_BUILD_EMPTY_MODEL: return "empty model";
    case fcl::BVH_ERR_BUILD_EMPTY_PREVIOUS_FRAME: return "empty previous frame";
    case fcl::BVH_ERR_UNSUPPORTED_FUNCTION: return "unsupported function";
    case fcl::BVH_ERR_UNUPDATED_MODEL: return "unupdated model";
    case fcl::BVH_ERR_INCORRECT_DATA: return "incorrect data";
    default: return "unknown error";
  }
}

std::string rejected(std::string_view why) {
  return fmt::format("FCL rejected the mesh: {}", why);
}

// Coinciding faces count as inside. A shape without triangles has an inverted infinite box that
// passes as `inner` here, so contains rules it out first.
bool box_inside(const CollisionShape& inner, const CollisionShape& outer) {
  for (int k = 0; k < 3; ++k) {
    if (inner.lo[k] < outer.lo[k] || inner.hi[k] > outer.hi[k]) return false;
  }
  return true;
}

// Ray from p along d against triangle (a, b, c): a hit at t > 0 (Moller-Trumbore).
bool ray_hits(const V3& p, const V3& d, const V3& a, const V3& b, const V3& c) {
  // For a = (0,0,0), b = (1,0,0), c = (0,1,0), p = (0.25,0.25,-1) and d = (0,0,1): det = -1, u =
  // 0.25, v = 0.25 and t = 1, a hit.
  const V3 e1 = b - a, e2 = c - a;
  const V3 h = d.cross(e2);
  const double det = e1.dot(h);
  // The ray runs parallel to the triangle, or the triangle has no area: a miss, and no division by
  // zero. The sign of det is not looked at, because the parity count needs surfaces met from
  // either side.
  if (std::abs(det) < 1e-300) return false;
  const double inv = 1.0 / det;
  const V3 s = p - a;
  const double u = inv * s.dot(h);
  if (u < 0.0 || u > 1.0) return false;
  const V3 q = s.cross(e1);
  const double v = inv * d.dot(q);
  if (v < 0.0 || u + v > 1.0) return false;
  return inv * e2.dot(q) > 0.0;
}

// Whether `inner` lies inside the closed surface of `outer`, for shapes whose triangles do not
// meet: one vertex of `inner` is tested by the parity of ray crossings. Three rays in unrelated
// directions vote, so a ray grazing an edge cannot decide alone.
bool contains(const CollisionShape& outer, const CollisionShape& inner) {
  if (inner.model.num_tris == 0 || !box_inside(inner, outer)) return false;
  // Taken through a triangle, not as vertex 0, which no triangle may use and which could then lie
  // anywhere.
  const V3 p = inner.model.vertices[inner.model.tri_indices[0][0]];
  static const V3 kRays[3] = {V3(0.5773491, 0.5773209, 0.5773804).normalized(),
                              V3(-0.3162994, 0.8944121, 0.3162481).normalized(),
                              V3(0.2672415, -0.5345093, -0.8017608).normalized()};
  int inside_votes = 0;
  for (const V3& d : kRays) {
    std::size_t crossings = 0;
    for (int t = 0; t < outer.model.num_tris; ++t) {
      const fcl::Triangle& tri = outer.model.tri_indices[t];
      crossings += ray_hits(p, d, outer.model.vertices[tri[0]], outer.model.vertices[tri[1]],
                            outer.model.vertices[tri[2]]);
    }
    // From inside a closed box a ray leaves once (odd); from outside it meets the surface not at
    // all or twice (even). A ray through an edge shared by two triangles can count both, which
    // spoils that ray's parity.
    inside_votes += crossings % 2 == 1;
  }
  return inside_votes >= 2;
}

bool either_contains(const CollisionShape& a, const CollisionShape& b) {
  return contains(a, b) || contains(b, a);
}

}  // namespace

Result<ShapePtr, std::string> build_collision_shape(std::span<const float> xyz,
                                                    std::span<const std::uint32_t> indices) {
  constexpr std::size_t kMaxCount = static_cast<std::size_t>(std::numeric_limits<int>::max());
  // FCL counts in int, so this check must come before the casts given to beginModel.
  if (xyz.size() / 3 > kMaxCount || indices.size() / 3 > kMaxCount) {
    return std::unexpected(rejected("more vertices or triangles than it can index"));
  }
  // Three values make a point; the division drops an incomplete last group, so 10 floats give 3
  // points.
  std::vector<V3> points(xyz.size() / 3);
  for (std::size_t i = 0; i < points.size(); ++i) {
    points[i] = V3(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
    if (!points[i].allFinite()) {
      // The hierarchy cannot bound such a point; its splits would be meaningless.
      return std::unexpected(rejected("a vertex coordinate is not finite"));
    }
  }
  std::vector<fcl::Triangle> tris(indices.size() / 3);
  for (std::size_t i = 0; i < tris.size(); ++i) {
    tris[i] = fcl::Triangle(indices[3 * i], indices[3 * i + 1], indices[3 * i + 2]);
  }
  auto shape = std::make_shared<CollisionShape>();
  // Starts inverted, so that the first vertex sets both bounds.
  shape->lo = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
               std::numeric_limits<double>::infinity()};
  shape->hi = {-shape->lo[0], -shape->lo[1], -shape->lo[2]};
  // Goes over the triangles and not the points: a stray unused vertex would stretch the box and
  // could make contains turn down a shape that does lie inside.
  for (const fcl::Triangle& t : tris) {
    for (int c = 0; c < 3; ++c) {
      const V3& p = points[t[c]];
      for (int k = 0; k < 3; ++k) {
        shape->lo[k] = std::min(shape->lo[k], p[k]);
        shape->hi[k] = std::max(shape->hi[k], p[k]);
      }
    }
  }
  Model& m = shape->model;
  int code = m.beginModel(static_cast<int>(tris.size()), static_cast<int>(points.size()));
  // Each step runs only after the one before succeeded, so `code` keeps the first failure.
  if (code == fcl::BVH_OK) code = m.addSubModel(points, tris);
  if (code == fcl::BVH_OK) code = m.endModel();
  if (code == fcl::BVH_ERR_MODEL_OUT_OF_MEMORY) throw std::bad_alloc();  // the call fails: MemoryError
  if (code != fcl::BVH_OK) return std::unexpected(rejected(bvh_code_text(code)));
  m.computeLocalAABB();  // done now, so that no query ever writes to the shared shape
  return ShapePtr(std::move(shape));
}

namespace {

// Whether a triangle of `a` lies within m of one of `b`.
bool triangles_within(const CollisionShape& a, const CollisionShape& b, double m) {
  const Model& ma = a.model;
  const Model& mb = b.model;
  if (ma.num_tris == 0 || mb.num_tris == 0) return false;
  // Pairs of node indices still to compare, from the two roots on.
  std::vector<std::pair<int, int>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [i, j] = stack.back();
    stack.pop_back();
    const auto& na = ma.getBV(i);
    const auto& nb = mb.getBV(j);
    // A volume encloses all triangles below it, so none of them can be closer than the volumes
    // are: with m = 0.01, two volumes 0.5 apart drop both subtrees at once.
    if (na.bv.distance(nb.bv) > m) continue;
    if (na.isLeaf() && nb.isLeaf()) {
      const fcl::Triangle& ta = ma.tri_indices[na.primitiveId()];
      const fcl::Triangle& tb = mb.tri_indices[nb.primitiveId()];
      const V3 pa[3] = {ma.vertices[ta[0]], ma.vertices[ta[1]], ma.vertices[ta[2]]};
      const V3 pb[3] = {mb.vertices[tb[0]], mb.vertices[tb[1]], mb.vertices[tb[2]]};
      V3 p, q;
      if (fcl::detail::TriangleDistance<double>::triDistance(pa, pb, p, q) <= m) return true;
      continue;
    }
    // Descend into the larger volume (or the only inner node).
    if (nb.isLeaf() || (!na.isLeaf() && na.bv.size() >= nb.bv.size())) {
      // Two leaves were dealt with above, so the node split here has children. The left child is
      // pushed last and therefore visited first.
      stack.emplace_back(na.rightChild(), j);
      stack.emplace_back(na.leftChild(), j);
    } else {
      stack.emplace_back(i, nb.rightChild());
      stack.emplace_back(i, nb.leftChild());
    }
  }
  return false;
}

}  // namespace

bool shapes_touch(const CollisionShape& a, const CollisionShape& b) {
  // The ray test comes second because it relies on surfaces that do not meet.
  return triangles_within(a, b, kTouchM) || either_contains(a, b);
}

bool shapes_within(const CollisionShape& a, const CollisionShape& b, float bound) {
  return triangles_within(a, b, static_cast<double>(bound)) || either_contains(a, b);
}

Result<float, UnsupportedPair> shapes_min_distance(const CollisionShape& a, const CollisionShape& b) {
  const fcl::Transform3d id = fcl::Transform3d::Identity();
  fcl::DistanceRequestd req;
  fcl::DistanceResultd res;
  const double d = fcl::distance(&a.model, id, &b.model, id, req, res);
  // A result still at the largest double means that FCL computed no distance for the pair; the
  // negated comparison refuses NaN as well.
  if (!(d < std::numeric_limits<double>::max())) return std::unexpected(UnsupportedPair{});
  // The surfaces of a small box in the middle of a large one may be 0.2 apart, yet the solids
  // overlap, so the answer is 0.
  if (either_contains(a, b)) return 0.0f;
  return static_cast<float>(d);
}

}  // namespace brenlow::clash
