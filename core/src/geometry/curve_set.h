#pragma once
// Geometric curve sets: line work (polylines, indexed poly-curves, lone points) carried through
// the triangle buffers, every straight piece as the degenerate triangle (a, b, b). Coordinates as
// they stand in the model; no placement is applied here.
#include <optional>
#include <vector>

#include "entity_table.h"
#include "geometry/geom.h"
#include "geometry/records.h"
#include "geometry/step_read.h"  // read_cartesian_point_f32

namespace brenlow::mesh {

// The mesh of an IFCGEOMETRICCURVESET or IFCGEOMETRICSET: every point of every readable element,
// in order, origin (0, 0, 0). None when the set is of another kind, its Elements are not a list
// or no element gave a point.
std::optional<OffsetMesh> mesh_geometric_curve_set(const EntityTable& t, StepId id);

// Appends the points and one degenerate triangle per segment between neighbours.
void append_polyline_segments(OffsetMesh& m, const std::vector<Vec3f>& points);

}  // namespace brenlow::mesh
