#pragma once
// Bounded prism cutters: a polygonally bounded half-space made into a finite closed prism that
// stands on its plane and reaches just past the farthest point of a host, for the mesh boolean.
// 32-bit, in the frame of the host's vertices.
#include <optional>
#include <vector>

#include "geometry/clip/clip_buffers.h"
#include "geometry/geom.h"
#include "geometry/profile.h"

namespace brenlow::mesh {

struct PlaneBoundary {
  Vec3f axis_u;
  Vec3f axis_v;
  Vec3f normal;  // axis_u x axis_v
  Vec3f axis;    // the boundary's extrusion direction (unit, axis . normal > 0)
  std::vector<Vec2f> outer;               // counter-clockwise, relative to the plane point
  std::vector<std::vector<Vec2f>> holes;  // clockwise (rings of more than 2 points)
};

// The boundary placed by `transform`, carried onto the plane along the transform's z axis (the
// direction in which the boundary is extruded) and expressed in an orthonormal basis of the plane.
// None for fewer than 3 outer points, an unusable normal, or a z axis lying in the plane.
std::optional<PlaneBoundary> project_boundary_to_plane(const Profile& boundary, const Mat4f& transform, Vec3f point,
                                                       Vec3f normal);

// The prism over the boundary, extruded along the transform's z axis from `m` behind the plane to
// `m` beyond the host's farthest vertex (m = max(tol, 1e-4)), faces outward. None when the host does not reach past the margin, or the
// boundary cannot be projected.
std::optional<MeshBuffers> bounded_prism_cutter(const std::vector<float>& host_vertices, const Profile& boundary,
                                                const Mat4f& transform, Vec3f point, Vec3f normal, float tol);

}  // namespace brenlow::mesh
