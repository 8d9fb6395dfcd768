#pragma once
// 2D curves as polylines: polylines, circles, trimmed lines, circles and ellipses, composite
// curves and indexed poly-curves, plus the small readers of 2D points, directions and
// placements. Everything is in native length units; the unit scale only steers point counts.
// Nothing here reports: unreadable input gives none.
#include <cstdint>
#include <optional>
#include <string_view>

#include "entity_table.h"
#include "geometry/geom.h"
#include "geometry/indexed_curve.h"

namespace brenlow::mesh {

// An origin and a unit x direction (c, s); the y axis is (-s, c).
template <class T>
struct Placement2 {
  Vec2<T> origin{0, 0};
  Vec2<T> dir{1, 0};
  Vec2<T> apply(Vec2<T> p) const {
    return {dir.x * p.x - dir.y * p.y + origin.x, dir.y * p.x + dir.x * p.y + origin.y};
  }
};
using Placement2f = Placement2<float>;
using Placement2d = Placement2<double>;

// Metres per native length unit, 1.0 when the model declares none.
float unit_scale_or_one(const EntityTable& t);

std::optional<Vec2f> read_point_2d(const EntityTable& t, StepId id);
std::optional<Vec2d> read_point_2d_f64(const EntityTable& t, StepId id);
// A unit 2D direction, (0, 0) for a zero or non-finite one; (1, 0) when the list holds no number.
std::optional<Vec2f> read_direction_2d(const EntityTable& t, StepId id);
std::optional<Vec2d> read_direction_2d_f64(const EntityTable& t, StepId id);
std::optional<Polyline2> cartesian_point_list_2d(const EntityTable& t, StepId id);
// The IFCAXIS2PLACEMENT2D a Position attribute refers to; the identity for anything else.
Placement2f read_axis2_placement_2d(const EntityTable& t, std::string_view position);
Placement2d read_axis2_placement_2d_f64(const EntityTable& t, std::string_view position);
// The inner text of an attribute that is a list.
std::optional<std::string_view> list_token_text(std::string_view attribute);

// Radians per plane-angle unit of the model's unit assignment (table_plane_angle_factor); absent
// when it declares none or the one it declares is refused.
std::optional<float> plane_angle_factor(const EntityTable& t);
// True when the model's plane-angle unit is refused (table_plane_angle_refusal): no angle is read.
bool plane_angle_refused(const EntityTable& t);

// The polyline of a 2D curve record. A closed curve comes without its repeated closing point.
std::optional<Polyline2> curve_to_polyline_2d(const EntityTable& t, StepId id);

// The parts of the trimmed-curve reader, exposed for their callers and tests.
std::optional<Polyline2> tessellate_trimmed_circle(const EntityTable& t, const ArgList& trimmed,
                                                   const ArgList& basis, double rx, double ry);
std::optional<double> trim_angle(const EntityTable& t, std::string_view trim, double cx, double cy,
                                 double dx, double dy, double rx, double ry, double factor);
std::optional<float> line_trim_parameter(const EntityTable& t, std::string_view trim, Vec2f p, Vec2f d,
                                         float m);

}  // namespace brenlow::mesh
