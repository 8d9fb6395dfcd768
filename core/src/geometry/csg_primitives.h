#pragma once
// The five CSG primitives meshed directly: block, rectangular pyramid, right circular cylinder,
// right circular cone and sphere. Each kernel reads its record (Position, then its dimensions)
// and gives a closed mesh in placed coordinates (origin (0, 0, 0)), faces wound counter-clockwise
// seen from outside for positive dimensions; a negative dimension mirrors the solid and turns its
// faces inward. None when the record is of another kind or a dimension is not a plain, finite
// number.
#include <cstdint>
#include <optional>
#include <vector>

#include "entity_table.h"
#include "geometry/geom.h"
#include "geometry/records.h"

namespace brenlow::mesh {

std::optional<OffsetMesh> mesh_block(const EntityTable& t, StepId id);
// The apex stands at height Height over the centre of the base.
std::optional<OffsetMesh> mesh_rectangular_pyramid(const EntityTable& t, StepId id);
std::optional<OffsetMesh> mesh_right_circular_cylinder(const EntityTable& t, StepId id);
std::optional<OffsetMesh> mesh_right_circular_cone(const EntityTable& t, StepId id);
std::optional<OffsetMesh> mesh_sphere(const EntityTable& t, StepId id);

// Appends the placed local vertices; gives the index of the first one.
std::uint32_t push_placed_vertices(OffsetMesh& m, const std::vector<Vec3f>& local, const Mat4f& placement);
// Appends (base + a, base + b, base + c) and (base + a, base + c, base + d).
void push_quad(OffsetMesh& m, std::uint32_t base, std::uint32_t a, std::uint32_t b, std::uint32_t c,
               std::uint32_t d);

}  // namespace brenlow::mesh
