#pragma once
// The difference of one item mesh and a half-space: a plane clip when it gives the exact answer,
// the exact bounded clip when the boundary matters, piece by piece for boundaries that are not
// convex, and a subtraction through the mesh boolean when all of these fail. The outcome is
// recorded in the item's flags only.
#include <optional>
#include <variant>
#include <vector>

#include "geometry/geom.h"
#include "geometry/records.h"

namespace brenlow::mesh {

struct PlaneOperand {
  Vec3d point;
  Vec3d normal;  // unit, into the material (the side removed)
};
struct BoundedOperand {
  std::vector<Vec2f> boundary;
  std::vector<std::vector<Vec2f>> inner_boundaries;  // always empty
  Vec3d point;
  Vec3d normal;
  Mat4d transform = kIdentityD;  // boundary point (x, y, 0) into the boolean's coordinates
  bool far_from_origin = false;
};
struct UnusableOperand {};
using HalfSpaceOperand = std::variant<PlaneOperand, BoundedOperand, UnusableOperand>;

// Coordinates beyond this many metres from the origin are handled in far mode.
inline constexpr double kFarCoordinateM = 10000.0;

inline constexpr std::string_view kFlagFirstOperand = "boolean_first_operand";
inline constexpr std::string_view kFlagSecondOperand = "boolean_second_operand";
inline constexpr std::string_view kFlagUnclipped = "halfspace_unclipped";
inline constexpr std::string_view kFlagClipManifold = "halfspace_clip_manifold";

// The operands in an order of their own (by what they are, not by where a chain lists them): a
// chain that clips by them in this order gives the same bytes for the same half-spaces in any
// order.
void order_halfspaces(std::vector<HalfSpaceOperand>& operands);

// The element cut by the operand, or none when nothing of it is left.
std::optional<ItemMeshData> difference_item(ItemMeshData item, const HalfSpaceOperand& op, float tol, double eps,
                                            float unit_scale);

// The element intersected with a bounded half-space: none when that cannot be evaluated (the item
// is left to the caller), an empty element when nothing of it is left.
std::optional<std::optional<ItemMeshData>> intersection_item(ItemMeshData item, const BoundedOperand& op, float tol,
                                                             double eps, float unit_scale);

struct ClipPlaneF {
  Vec3f point;
  Vec3f normal;
};
// A plane carried into other coordinates (normals by N, points by P), its reference point moved
// to the foot of the perpendicular from `anchor` when one is given.
ClipPlaneF transform_clip_plane(Vec3d point, Vec3d normal, const std::array<double, 9>& N, const Mat4d& P,
                                std::optional<Vec3d> anchor);

// The inverse of a 4 x 4 matrix; none when it is singular.
std::optional<Mat4d> mat4_inverse(const Mat4d& m);
double mat4_determinant(const Mat4d& m);

}  // namespace brenlow::mesh
