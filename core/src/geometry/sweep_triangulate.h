#pragma once
// Triangulation of large polygons in O(n log n): a plane sweep splits the polygon into y-monotone
// pieces, each of which is triangulated in linear time. Used for rings too large for the ear
// clipper, whose cost grows quadratically on long, nearly straight chains such as finely
// tessellated circles.
#include <cstdint>
#include <optional>
#include <vector>

namespace brenlow::mesh {

struct RingPoint {
  double x, y;
  std::uint32_t index;  // the point's number in the caller's list
};

// `rings` holds the outer ring (first, counter-clockwise) and the holes (clockwise), each of at
// least three points; every coordinate finite. Gives point numbers, three per triangle, each
// triangle counter-clockwise, every ring point a corner (repeated points included); or none
// when the rings are not a valid polygon with holes (crossing or touching rings, zero-width
// spikes), which is detected rather than triangulated wrongly.
std::optional<std::vector<std::uint32_t>> sweep_triangulate(const std::vector<std::vector<RingPoint>>& rings);

}  // namespace brenlow::mesh
