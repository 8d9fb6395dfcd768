#pragma once
// Boolean results and CSG solids. A boolean result is evaluated as it is meshed: a difference
// from (or an intersection with) a plane half-space by clipping every first-operand item, any
// other operation of two solids through the mesh boolean. In the raw boolean mode, and where an
// operation cannot be evaluated, the operands' items are kept as they are, flagged by role (host,
// cutter, union or intersection operand); a half-space difference is applied in every mode.
#include <vector>

#include "entity_table.h"
#include "geometry/clip/halfspace_difference.h"
#include "geometry/item_mesh.h"

namespace brenlow::mesh {

// Pushed onto the operands' items of a boolean that could not be evaluated (before their role
// flags): the product's mesh is not the shape the boolean defines.
inline constexpr std::string_view kFlagBooleanFallback = "boolean_fallback";

std::vector<ItemMesh> mesh_boolean_result(const EntityTable& t, StepId id, ItemMeshCache& cache, ItemWalk& walk);
std::vector<ItemMesh> mesh_csg_solid(const EntityTable& t, StepId id, ItemMeshCache& cache, ItemWalk& walk);

enum class HalfSpaceClass { Plane, Bounded };
// The second operand of a half-space difference, #id of the given class.
HalfSpaceOperand read_halfspace_operand(const EntityTable& t, StepId id, HalfSpaceClass kind, float unit_scale);

}  // namespace brenlow::mesh
