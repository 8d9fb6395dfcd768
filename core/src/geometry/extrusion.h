#pragma once
// Profile extrusion: the one prism builder of the kernel (swept area solids and half-space
// cutters use it), and the IFCEXTRUDEDAREASOLID kernel on top of it.
#include <optional>

#include "entity_table.h"
#include "geometry/geom.h"
#include "geometry/profile.h"
#include "geometry/records.h"

namespace brenlow::mesh {

// The prism of `profile` swept by `depth` along `direction` (profile coordinates, used as given),
// placed by `placement`. Vertices: the base ring (every profile point, outer then holes), then
// the end ring in the same order; origin (0, 0, 0). Indices: cap triangles, then one wall quad
// per ring edge. Faces point out of the solid for a counter-clockwise outer ring, clockwise holes
// and a placement that does not mirror, whatever the sign of depth * direction.z.
OffsetMesh extrude_profile(const Profile& profile, Vec3f direction, const Mat4f& placement, float depth);

// The mesh of an IFCEXTRUDEDAREASOLID, or none when its profile or depth cannot be read. When
// none is given because the profile is of a class not built here and `why` is given, `why`
// names that profile class.
std::optional<OffsetMesh> mesh_extruded_area_solid(const EntityTable& t, StepId id, Unhandled* why = nullptr);

}  // namespace brenlow::mesh
