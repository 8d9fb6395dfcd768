#pragma once
// Clipping an indexed triangle mesh by a plane: the piece behind the plane (against its normal) is
// kept and the cut is closed with caps lying in the plane (a hollow section's inner outlines are
// holes in its cap). 32-bit throughout.
#include <cstdint>
#include <vector>

#include "geometry/clip/clip_buffers.h"
#include "geometry/geom.h"
#include "util/hashing.h"

namespace brenlow::mesh {

// A vertex is kept when its signed distance is below -tol. Every degenerate input gives a defined
// result: copies of the input (too few vertices, unusable normal, nothing dropped), an empty mesh
// (nothing kept), or an uncapped result when no cap loop can be formed or triangulated. Every
// index must be below the vertex count.
MeshBuffers clip_by_plane(const std::vector<float>& vertices, const std::vector<std::uint32_t>& indices, Vec3f point,
                          Vec3f normal, float tol);

// The vertex where edge (a, b) crosses the plane (distance 0), made once per edge.
using EdgeCache = HashMap<std::uint64_t, std::uint32_t>;
std::uint32_t split_edge_at_plane(std::uint32_t a, std::uint32_t b, const std::vector<float>& in,
                                  const std::vector<float>& dist, std::vector<float>& out, EdgeCache& cache);

}  // namespace brenlow::mesh
