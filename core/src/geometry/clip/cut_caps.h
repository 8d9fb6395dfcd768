#pragma once
// Cut caps: the rims that the bounded clip leaves in its clip planes are joined into loops (along
// the outline of the region's face where a rim leaves it), triangulated, and the whole result is
// accepted only when it is closed, consistently oriented and no larger than the host.
#include <cstdint>
#include <optional>
#include <vector>

#include "geometry/clip/bounded_clip.h"

namespace brenlow::mesh {

struct FaceCorner {
  std::optional<std::size_t> boundary_index;  // none for a free corner
  Vec3d position;
};

// The region of one clip plane that bounds the removed region, with a 2D frame whose
// counter-clockwise direction faces out of the kept solid.
struct CapFace {
  std::vector<FaceCorner> corners;
  std::vector<std::optional<std::size_t>> edge_planes;  // face edge i: corner i to corner i + 1
  Vec3d u, v, o;
  std::size_t plane = 0;
};

struct EdgeParam {
  std::size_t edge = 0;
  double t = 0;
};

// The closed mesh, rounded to 32-bit floats and compacted; none when the caps cannot be made.
std::optional<MeshBuffers> clip_split_and_cap(CutState& state, const std::vector<Tri>& kept,
                                              const std::vector<std::vector<DirectedEdge>>& plane_edges,
                                              const CutContext& ctx);

// Cap triangles of the loops lying in one face; none when they cannot be made.
std::optional<std::vector<Tri>> assemble_cut_loops(const CapFace& face, const std::vector<Vec3d>& positions,
                                                   const std::vector<std::vector<std::uint32_t>>& loops);

// The face edge that vertex x lies on (it is On for that edge's neighbouring plane) and where.
std::optional<EdgeParam> boundary_edge_param(const CapFace& face, const CutState& state, std::uint32_t x);

// Volume enclosed by the triangles, positive for outward-facing closed meshes.
double signed_volume(const std::vector<Vec3d>& positions, const std::vector<Tri>& triangles);

}  // namespace brenlow::mesh
