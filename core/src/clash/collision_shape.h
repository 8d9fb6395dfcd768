#pragma once
// Triangle meshes as collision shapes, and the queries clash detection asks of them. The shapes
// are built once with their bounding-volume hierarchy and then only read, so any number of
// threads may query them at once. Both shapes of a query stand in one frame (no placement).
//
// The collision library only meets triangles against triangles: a mesh lying wholly inside a
// closed mesh, with no triangle of the two meeting, is found by our own containment test, and
// every query below counts it as touching.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "util/result.h"

namespace brenlow::clash {

class CollisionShape;
using ShapePtr = std::shared_ptr<const CollisionShape>;

// Builds a shape from x, y, z triples and index triples (already checked to be whole triples
// within the vertex count). A refusal carries the library's reason.
Result<ShapePtr, std::string> build_collision_shape(std::span<const float> xyz,
                                                    std::span<const std::uint32_t> indices);

// The library cannot answer a query for this pair of shapes.
struct UnsupportedPair {};

// Triangles this close count as touching: arithmetic on two faces that meet leaves them a few
// rounding errors apart (around 1e-15 m), while two faces that are meant to be apart differ by at
// least one step of their single-precision coordinates (about 1e-7 m at 1 m from the origin).
inline constexpr double kTouchM = 1e-9;

// Whether the shapes intersect or touch: some triangle of one within kTouchM of one of the other,
// or one inside the other. The one rule of contact, whatever the tolerance.
bool shapes_touch(const CollisionShape& a, const CollisionShape& b);

// Whether some part of `a` lies within `bound` of `b` (a distance equal to the bound counts).
// Stops at the first triangle pair found within the bound.
bool shapes_within(const CollisionShape& a, const CollisionShape& b, float bound);

// The minimum distance between the shapes, 0 when one holds the other.
Result<float, UnsupportedPair> shapes_min_distance(const CollisionShape& a, const CollisionShape& b);

}  // namespace brenlow::clash
