#pragma once
// Boolean results and CSG solids. Operands are meshed on their own and flagged by role (host,
// cutter, union or intersection operand); only a difference whose second operand is a half-space
// is evaluated on the spot, by clipping every first-operand item.
#include <vector>

#include "entity_table.h"
#include "geometry/clip/halfspace_difference.h"
#include "geometry/item_mesh.h"

namespace brenlow::mesh {

std::vector<ItemMesh> mesh_boolean_result(const EntityTable& t, StepId id, ItemMeshCache& cache, ItemWalk& walk);
std::vector<ItemMesh> mesh_csg_solid(const EntityTable& t, StepId id, ItemMeshCache& cache, ItemWalk& walk);

enum class HalfSpaceClass { Plane, Bounded };
// The second operand of a half-space difference, #id of the given class.
HalfSpaceOperand read_halfspace_operand(const EntityTable& t, StepId id, HalfSpaceClass kind, float unit_scale);

}  // namespace brenlow::mesh
