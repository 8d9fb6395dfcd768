#pragma once
// Boolean results and CSG solids. A boolean result is evaluated as it is meshed: a difference
// from (or an intersection with) a half-space by clipping every first-operand item, a chain of
// differences with solids by one subtraction of all of them, any other operation of two solids
// through the mesh boolean. Where an operation cannot be evaluated, what is kept is never more than
// the result: the first operand alone (both operands of a union of solids), flagged as a fallback;
// no cutter and no half-space's stand-in is material. In the raw boolean mode the operands' items
// are kept as they are, flagged by role (host, cutter, union or intersection operand); a
// half-space difference is applied in every mode.
#include <vector>

#include "entity_table.h"
#include "geometry/clip/halfspace_difference.h"
#include "geometry/item_mesh.h"

namespace brenlow::mesh {

// Pushed onto the items a boolean that could not be evaluated keeps (before their role flags):
// the product's mesh is not the shape the boolean defines.
inline constexpr std::string_view kFlagBooleanFallback = "boolean_fallback";

std::vector<ItemMesh> mesh_boolean_result(const EntityTable& t, StepId id, ItemMeshCache& cache, ItemWalk& walk);
std::vector<ItemMesh> mesh_csg_solid(const EntityTable& t, StepId id, ItemMeshCache& cache, ItemWalk& walk);

enum class HalfSpaceClass { Plane, Bounded };
// The second operand of a half-space difference, #id of the given class.
HalfSpaceOperand read_halfspace_operand(const EntityTable& t, StepId id, HalfSpaceClass kind, float unit_scale);

}  // namespace brenlow::mesh
