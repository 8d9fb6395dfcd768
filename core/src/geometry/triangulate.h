#pragma once
// Polygon triangulation by ear clipping, for profile caps and cut caps.
#include <cstdint>
#include <optional>
#include <vector>

namespace brenlow::mesh {

// `coords` holds x, y of every point: the outer ring first, then each hole ring; `hole_starts`
// holds the point index where each hole begins. Gives point indices, three per triangle, every
// triangle counter-clockwise whatever the winding of the input rings, holes left open; or none
// when the input cannot be triangulated (fewer than three outer points, an empty outer ring,
// non-finite coordinates, hole starts out of order).
std::optional<std::vector<std::uint32_t>> triangulate_polygon(const std::vector<double>& coords,
                                                              const std::vector<std::uint32_t>& hole_starts);

}  // namespace brenlow::mesh
