#pragma once
// The plain records that the clip, cut and subtraction operations hand each other, the two
// tolerances derived from the model's length unit, and the closure test that decides whether a
// clipped or subtracted mesh can be trusted.
#include <cstdint>
#include <vector>

#include "geometry/geom.h"

namespace brenlow::mesh {

// An owned indexed triangle mesh: x, y, z per vertex; three 0-based indices per triangle.
struct MeshBuffers {
  std::vector<float> vertices;
  std::vector<std::uint32_t> indices;
};

// A plane made from a half-space slab; clipping keeps what lies behind it (against the normal).
struct ClipPlane {
  Vec3f point;
  Vec3f normal;  // unit length
};

// The cut tolerance in native units: one millimetre for metre-or-larger units, 0.001 native units
// otherwise (and for unusable scales).
float cut_tolerance(float unit_scale);
// The tolerance of the 64-bit tests: the cut tolerance, at least 1e-9.
double cut_epsilon(float tol);

// The mesh of the triangles `indices` over `vertices` (x, y, z each), with only the vertices they
// use, renumbered in order of first use. Every index must name a vertex.
MeshBuffers compact_mesh(const std::vector<float>& vertices, const std::vector<std::uint32_t>& indices);

// The key of the edge from a to b, its direction kept.
inline std::uint64_t directed_edge(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

// True when every undirected edge is used exactly twice, once in each direction (edges whose ends
// are equal are ignored). Looks at indices only.
bool is_closed_oriented(const std::vector<std::uint32_t>& indices);

}  // namespace brenlow::mesh
