#pragma once
// The solid operation of a boolean result whose operands are solids: the difference, union or
// intersection of two item meshes through the mesh boolean, or, when the operands' boxes lie
// apart, the answer that needs no boolean (the first operand, both side by side, nothing).
#include <optional>

#include "geometry/records.h"

namespace brenlow::mesh {

enum class BooleanOperator { Difference, Union, Intersection };

// `first` op `second`, in the frame of `first` (its origin; the second is moved into it). The
// result has no triangle when nothing is left. None when the operands cannot be evaluated (an
// operand that is not a closed, consistently oriented solid, or that the library refuses).
std::optional<OffsetMesh> evaluate_solid_boolean(BooleanOperator op, const OffsetMesh& first,
                                                 const OffsetMesh& second);

}  // namespace brenlow::mesh
