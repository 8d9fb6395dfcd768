#pragma once
// A check of a subtraction's result against what its cutters overlap of the host, measured
// without the mesh boolean: a cut that removed less than a cutter overlaps (a cutter settled as
// flush or touching though it reaches into the host), or more than all of them together (a host
// dropped as a sheet), is not to be trusted.
#include <span>
#include <vector>

#include "geometry/clip/box_tree.h"
#include "geometry/clip/subtraction.h"

namespace brenlow::mesh {

// The measures the check takes, which the subtraction takes of its cutters too.
// Whether the mesh's buffers hold whole triangles of vertices it has.
bool valid(MeshView m);
// The box of the mesh's vertices.
Box3d box_of(MeshView m);
// Six times the volume and twice the area of a closed mesh, measured from `at`.
void measure(MeshView m, Vec3d at, double& volume6, double& area2);
// The spacing of floats at `reach` (0 at 0).
double float_spacing(double reach);
// The spacing of floats at the farthest of the coordinates `v`: how far rounding may have moved them.
double rounding_of(std::span<const float> v);

// Whether `result` (host less cutters) removed from `host` what the cutters overlap of it, within
// `depth` (the thickness of material that the cut's own tolerances may keep or take, over the
// faces where host and cutters meet). Host, cutters and result are measured from one origin. The
// overlap of a convex cutter and the host is exact (the host clipped by the cutter's faces, and
// the cutter's faces inside the host, in 64 bits); a cutter that is not convex only bounds what
// may be removed. A check too large for its budget passes. `doubtful` (when given) tells, of a
// result that passes, whether it lies outside the same bounds taken with `sure_depth` in place of
// `depth` by more than the float precision of the host's volume: a result the cut's distance
// decided more of than the host's own resolution allows.
bool cut_removes_its_share(MeshView host, const std::vector<MeshView>& cutters, std::span<const float> result_vertices,
                           std::span<const std::uint32_t> result_indices, double depth, double sure_depth = 0.0,
                           bool* doubtful = nullptr);

}  // namespace brenlow::mesh
