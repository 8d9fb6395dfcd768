#pragma once
// Two planar operations on polygonal boundaries that are not convex, in 64-bit floats in a
// plane's (e1, e2) basis: whether a plain plane clip is still exact for a host, and a split into
// convex pieces for the bounded clip.
#include <optional>
#include <vector>

#include "geometry/geom.h"

namespace brenlow::mesh {

// True when no boundary edge meets the box (grown by tol) of the host vertices that lie beyond
// -tol of the plane, projected into the plane.
bool boundary_clear_of_footprint(const std::vector<Vec2d>& boundary, const std::vector<Vec3d>& host,
                                 const std::vector<double>& distances, double tol, Vec3d p, Vec3d e1, Vec3d e2);

// Convex pieces, each counter-clockwise, that cover the boundary exactly: its triangulation with
// neighbouring pieces merged while the union stays strictly convex. None when the boundary cannot
// be triangulated, or has more than kMaxDecomposedPoints points (the merge costs the cube of the
// triangle count).
std::optional<std::vector<std::vector<Vec2d>>> convex_decompose_boundary(const std::vector<Vec2d>& boundary);

inline constexpr std::size_t kMaxDecomposedPoints = 64;

}  // namespace brenlow::mesh
