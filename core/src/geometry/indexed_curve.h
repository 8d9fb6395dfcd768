#pragma once
// Indexed poly-curves: a point list plus segments that are straight runs (IFCLINEINDEX) or
// circular arcs through three points (IFCARCINDEX), turned into polylines.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "geometry/geom.h"

namespace brenlow::mesh {

using Polyline2 = std::vector<Vec2f>;
using Polyline3 = std::vector<Vec3f>;

// The non-negative numbers of a list such as "(1,2,3)", truncated to integers; absent when the
// text is not a list or holds none.
std::optional<std::vector<std::uint64_t>> parse_index_list(std::string_view text);

// The arc from p1 through p2 to p3 about their common circle. It starts exactly at p1 and ends
// exactly at p3; with `area_preserving` its interior points lie on the radius that gives the
// polygon the area of the circular sector. Absent for collinear points or a degenerate circle.
std::optional<Polyline2> tessellate_three_point_arc(bool area_preserving, Vec2f p1, Vec2f p2, Vec2f p3,
                                                    float unit_scale);

// Radius factor of the interior points of an arc of `segments` equal steps spanning |sweep|
// whose end points stay on the circle: the polygon's fan from the centre then has the sector's
// area. 1 for a step that is not above 1e-6 or not finite.
double arc_interior_area_factor(std::uint32_t segments, double sweep);

// The curve over a 2D point list; `segments` is the inner text of the Segments list. Absent when
// any segment is malformed or indexes outside the list. A result of more than two points runs
// counter-clockwise.
std::optional<Polyline2> indexed_polycurve_2d(const Polyline2& points, std::string_view segments,
                                              float unit_scale);
std::optional<Polyline3> indexed_polycurve_3d(const Polyline3& points, std::string_view segments,
                                              float unit_scale);

// Appends `run`, leaving out its first point when it repeats the polyline's last point.
void extend_dropping_repeated_point(Polyline3& line, const Polyline3& run);

}  // namespace brenlow::mesh
