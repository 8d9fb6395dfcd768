/*
 * Turns curve records into 2D polylines of float points, and reads the points, directions,
 * placements and trims they are made of. curve_to_polyline_2d starts a CurveWalk and calls
 * read_curve, which picks a reader by the record's keyword; read_composite calls read_curve again
 * for its parts with the same walk, so the limits hold over the whole nest. Trimmed circles and
 * ellipses share one tessellation, worked in double and rounded to float as points are stored,
 * while whole circles and lines are worked in float. An empty optional means the curve is refused,
 * which also refuses a composite curve that uses it.
 */
#include "geometry/curves.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "geometry/circle.h"
#include "geometry/step_read.h"
#include "units.h"

namespace brenlow::mesh {
namespace {

// Compared with squared lengths, so it stands for a distance of 1e-6 in the coordinates as read.
constexpr float kTinySquared = 1e-12f;
constexpr double kDegree = 0.017453292384743690;  // pi / 180 rounded to a float
constexpr double kTwoPiD = 6.283185307179586;

// Bounds on one curve read, so that composite curves that refer to each other (or share one
// curve many times over) cannot recurse without end or multiply the work.
constexpr std::uint32_t kMaxCurveReads = 1u << 18;
// 4,194,304 points, tested before a part is joined on. Composite curves that each name the one
// below twice double their points at each level, so a few records could otherwise fill the memory.
constexpr std::size_t kMaxCurvePoints = std::size_t{1} << 22;

// The state shared by all the nested reads of one curve. `open` works as a stack and shrinks again
// as composites finish, while `reads` only grows.
struct CurveWalk {
  std::vector<StepId> open;  // composite curves being read, outermost first
  std::uint32_t reads = 0;
};

// The first two numbers of the coordinate list of record #id, a `keyword` record (missing ones
// 0), and how many the list has; absent when the record or its list is not there.
template <class T>
std::optional<std::pair<Vec2<T>, std::size_t>> read_xy(const EntityTable& t, StepId id, std::string_view keyword) {
  auto r = fetch_as(t, id, keyword);
  if (!r) return std::nullopt;
  ArgList a = split_args(r->args);
  auto inner = arg_list(a, 0);
  if (!inner) return std::nullopt;
  std::vector<double> c = list_reals(*inner);
  auto get = [&](std::size_t i) -> T {
    if (i >= c.size()) return T(0);
    if constexpr (std::is_same_v<T, float>) return to_f32(c[i]);
    return c[i];
  };
  return std::pair{Vec2<T>{get(0), get(1)}, c.size()};
}

// A list of one number gives y = 0 and an empty list the origin; numbers after the second are
// ignored.
template <class T>
std::optional<Vec2<T>> read_point(const EntityTable& t, StepId id) {
  auto xy = read_xy<T>(t, id, "IFCCARTESIANPOINT");
  if (!xy) return std::nullopt;
  return xy->first;
}

// The direction at unit length: (3, 4) has w = 0.2 and gives (0.6, 0.8). An empty list means the x
// axis, but a vector whose length cannot be inverted, such as (0, 0), comes back as (0, 0) and not
// as none, so a caller that needs a real direction has to test for it, as read_trimmed_line does.
template <class T>
std::optional<Vec2<T>> read_direction(const EntityTable& t, StepId id) {
  auto xy = read_xy<T>(t, id, "IFCDIRECTION");
  if (!xy) return std::nullopt;
  if (xy->second == 0) return Vec2<T>{1, 0};
  const T x = xy->first.x, y = xy->first.y;
  const T w = T(1) / std::sqrt(x * x + y * y);
  if (std::isfinite(w) && w > T(0)) return Vec2<T>{x * w, y * w};
  return Vec2<T>{0, 0};
}

// Origin and direction are read independently, and whichever cannot be read keeps the default of
// Placement2. A bad placement thus never refuses the curve.
template <class T>
Placement2<T> read_placement(const EntityTable& t, std::string_view position) {
  Placement2<T> p;
  auto id = parse_value(position).as_ref();
  if (!id) return p;
  auto r = fetch_as(t, *id, "IFCAXIS2PLACEMENT2D");
  if (!r) return p;
  ArgList a = split_args(r->args);
  if (auto loc = arg_ref(a, 0)) {
    if (auto pt = read_point<T>(t, *loc)) p.origin = *pt;
  }
  if (auto d = arg_ref(a, 1)) {
    if (auto dir = read_direction<T>(t, *d)) p.dir = *dir;
  }
  return p;
}

// Drops the last point of a polyline of more than two points when it equals the first exactly.
void drop_exact_closing_point(Polyline2& pts) {
  if (pts.size() > 2 && pts.back().x == pts.front().x && pts.back().y == pts.front().y) pts.pop_back();
}

// Declared ahead because read_composite and read_curve call each other.
std::optional<Polyline2> read_curve(const EntityTable& t, StepId id, CurveWalk& walk);

// Items that give no point are passed over rather than refusing the curve, so the result may hold
// fewer than two points or none at all, and callers have to look at its size.
std::optional<Polyline2> read_polyline(const EntityTable& t, const ArgList& a) {
  auto inner = arg_list(a, 0);
  if (!inner) return std::nullopt;
  ArgList items = split_args(*inner);
  Polyline2 pts;
  pts.reserve(items.size());
  for (std::string_view it : items) {
    auto id = parse_value(it).as_ref();
    if (!id) continue;
    if (auto p = read_point_2d(t, *id)) pts.push_back(*p);
  }
  drop_exact_closing_point(pts);
  return pts;
}

// Gives s points with the first not repeated at the end, unlike tessellate_trimmed_circle, which
// gives both ends. The radius is tested after its conversion to float, the form in which it is
// used.
std::optional<Polyline2> read_circle(const EntityTable& t, const ArgList& a) {
  if (a.size() < 2) return std::nullopt;
  auto radius = arg_real(a, 1);
  if (!radius) return std::nullopt;
  const float r = to_f32(*radius);
  if (!(r > 0.0f) || !std::isfinite(r)) return std::nullopt;
  const Placement2f pl = read_axis2_placement_2d(t, a[0]);
  const std::uint32_t s = circle_segment_count(r, unit_scale_or_one(t));
  const float step = kTwoPiF / static_cast<float>(s);
  const float big_r = area_factor_full(s) * r;
  Polyline2 pts;
  pts.reserve(s);
  for (std::uint32_t i = 0; i < s; ++i) {
    const float th = static_cast<float>(i) * step;
    pts.push_back(pl.apply({big_r * std::cos(th), big_r * std::sin(th)}));
  }
  return pts;
}

std::optional<Polyline2> read_trimmed_line(const EntityTable& t, const ArgList& trimmed, const ArgList& line) {
  if (line.size() < 2) return std::nullopt;
  auto pnt = arg_ref(line, 0);
  if (!pnt) return std::nullopt;
  auto p = read_point_2d(t, *pnt);
  if (!p) return std::nullopt;
  auto vec_id = arg_ref(line, 1);
  if (!vec_id) return std::nullopt;
  auto vec = fetch_as(t, *vec_id, "IFCVECTOR");
  if (!vec) return std::nullopt;
  ArgList va = split_args(vec->args);
  if (va.size() < 2) return std::nullopt;
  auto orient = arg_ref(va, 0);
  if (!orient) return std::nullopt;
  auto d = read_direction_2d(t, *orient);
  if (!d) return std::nullopt;
  auto mag = arg_real(va, 1);
  if (!mag) return std::nullopt;
  const float m = to_f32(*mag);
  if (!(m > 0.0f) || !std::isfinite(m)) return std::nullopt;
  // Written as the negation of >= so that a NaN is refused along with a zero direction; the test
  // of the trimmed length below does the same.
  if (!(d->x * d->x + d->y * d->y >= kTinySquared)) return std::nullopt;

  if (trimmed.size() < 2) return std::nullopt;
  auto u1 = line_trim_parameter(t, trimmed[1], *p, *d, m);
  auto u2 = trimmed.size() > 2 ? line_trim_parameter(t, trimmed[2], *p, *d, m) : std::nullopt;
  if (!u1 || !u2) return std::nullopt;
  // Parameters count in lengths of the line's vector. From p = (1, 0) along (1, 0) with m = 2,
  // trims 0 and 3 give k = 0 and 6, hence the points (1, 0) and (7, 0).
  const float k1 = m * *u1, k2 = m * *u2;
  const Vec2f p1{p->x + k1 * d->x, p->y + k1 * d->y};
  const Vec2f p2{p->x + k2 * d->x, p->y + k2 * d->y};
  const bool sense = trimmed.size() >= 4 && arg_is_true(trimmed, 3);
  const float dx = p1.x - p2.x, dy = p1.y - p2.y;
  if (!(dx * dx + dy * dy >= kTinySquared)) return std::nullopt;
  return sense ? Polyline2{p1, p2} : Polyline2{p2, p1};
}

// The basis is handled here and not through read_curve, so a trimmed curve cannot nest and costs a
// single read of the walk. A circle goes through the ellipse's code with its radius given twice.
std::optional<Polyline2> read_trimmed_curve(const EntityTable& t, const ArgList& a) {
  auto basis_id = arg_ref(a, 0);
  if (!basis_id) return std::nullopt;
  auto basis = get_record(t, *basis_id);
  if (!basis) return std::nullopt;
  ArgList b = split_args(basis->args);
  if (ascii_iequals(basis->keyword, "IFCLINE")) return read_trimmed_line(t, a, b);
  if (ascii_iequals(basis->keyword, "IFCCIRCLE")) {
    if (b.size() < 2) return std::nullopt;
    auto r = arg_real(b, 1);
    if (!r || !(*r > 0.0) || !std::isfinite(*r)) return std::nullopt;
    return tessellate_trimmed_circle(t, a, b, *r, *r);
  }
  if (ascii_iequals(basis->keyword, "IFCELLIPSE")) {
    if (b.size() < 3) return std::nullopt;
    auto r1 = arg_real(b, 1), r2 = arg_real(b, 2);
    if (!r1 || !r2) return std::nullopt;
    if (!(*r1 > 0.0) || !std::isfinite(*r1) || !(*r2 > 0.0) || !std::isfinite(*r2)) return std::nullopt;
    return tessellate_trimmed_circle(t, a, b, *r1, *r2);
  }
  return std::nullopt;
}

// Joins the parts in order. One segment that cannot be read refuses the whole curve, since leaving
// it out would join its neighbours by a straight line that is not in the model.
std::optional<Polyline2> read_composite(const EntityTable& t, const ArgList& a, CurveWalk& walk) {
  auto inner = arg_list(a, 0);
  if (!inner) return std::nullopt;
  ArgList items = split_args(*inner);
  Polyline2 pts;
  for (std::string_view it : items) {
    auto seg_id = parse_value(it).as_ref();
    if (!seg_id) return std::nullopt;
    auto seg = get_record(t, *seg_id);
    if (!seg || !(ascii_iequals(seg->keyword, "IFCCOMPOSITECURVESEGMENT") ||
                  ascii_iequals(seg->keyword, "IFCREPARAMETRISEDCOMPOSITECURVESEGMENT"))) {
      return std::nullopt;
    }
    ArgList sa = split_args(seg->args);
    if (sa.size() < 3) return std::nullopt;
    auto parent = arg_ref(sa, 2);
    if (!parent) return std::nullopt;
    auto part = read_curve(t, *parent, walk);
    if (!part) return std::nullopt;
    if (!arg_is_true(sa, 1)) std::reverse(part->begin(), part->end());
    std::size_t from = 0;
    if (!pts.empty() && !part->empty()) {
      const float dx = pts.back().x - part->front().x, dy = pts.back().y - part->front().y;
      // Parts that meet within 1e-6 share one point: after (1, 0), a part starting at (1,
      // 0.0000005) is 2.5e-13 away squared, and its first point is left out.
      if (dx * dx + dy * dy < kTinySquared) from = 1;
    }
    if (pts.size() + part->size() > kMaxCurvePoints) return std::nullopt;
    pts.insert(pts.end(), part->begin() + static_cast<std::ptrdiff_t>(from), part->end());
  }
  if (pts.size() < 3) return std::nullopt;
  // The closing point must repeat the first exactly, with no tolerance as at the joints. The
  // points A, B, A leave two and are refused, as an open run of two points is above.
  if (pts.back().x == pts.front().x && pts.back().y == pts.front().y) {
    pts.pop_back();
    if (pts.size() == 2) return std::nullopt;
  }
  return pts;
}

std::optional<Polyline2> read_indexed_polycurve(const EntityTable& t, const ArgList& a) {
  auto pts_id = arg_ref(a, 0);
  if (!pts_id) return std::nullopt;
  auto pts = cartesian_point_list_2d(t, *pts_id);
  if (!pts) return std::nullopt;
  if (a.size() > 1) {
    if (auto segs = list_token_text(a[1])) {
      // Segments that give no line do not refuse the curve: the points are then joined in the
      // order of their list, as when there are no Segments.
      if (auto line = indexed_polycurve_2d(*pts, *segs, unit_scale_or_one(t))) return line;
    }
  }
  drop_exact_closing_point(*pts);
  return pts;
}

std::optional<Polyline2> read_curve(const EntityTable& t, StepId id, CurveWalk& walk) {
  // Counted before the record is looked up, so references that lead nowhere use up the limit too.
  if (++walk.reads > kMaxCurveReads) return std::nullopt;
  auto r = get_record(t, id);
  if (!r) return std::nullopt;
  ArgList a = new_arg_list(12);
  split_args_into(r->args, a);
  if (ascii_iequals(r->keyword, "IFCPOLYLINE")) return read_polyline(t, a);
  if (ascii_iequals(r->keyword, "IFCCIRCLE")) return read_circle(t, a);
  if (ascii_iequals(r->keyword, "IFCTRIMMEDCURVE")) return read_trimmed_curve(t, a);
  if (ascii_iequals(r->keyword, "IFCINDEXEDPOLYCURVE")) return read_indexed_polycurve(t, a);
  if (ascii_iequals(r->keyword, "IFCCOMPOSITECURVE")) {
    // A composite curve that leads back to one being read, or nests too deep, is unreadable.
    if (walk.open.size() >= static_cast<std::size_t>(kMaxReferenceDepth)) return std::nullopt;
    // If A holds B and B holds A, the second meeting with A gives none, which refuses B and then
    // A. A composite named twice side by side is no loop, because it has left `open` by the second
    // time.
    if (std::find(walk.open.begin(), walk.open.end(), id) != walk.open.end()) return std::nullopt;
    walk.open.push_back(id);
    auto out = read_composite(t, a, walk);
    walk.open.pop_back();
    return out;
  }
  return std::nullopt;
}

}  // namespace

float unit_scale_or_one(const EntityTable& t) { return table_unit_scale(t).value_or(1.0f); }

std::optional<Vec2f> read_point_2d(const EntityTable& t, StepId id) { return read_point<float>(t, id); }
std::optional<Vec2d> read_point_2d_f64(const EntityTable& t, StepId id) { return read_point<double>(t, id); }
std::optional<Vec2f> read_direction_2d(const EntityTable& t, StepId id) {
  return read_direction<float>(t, id);
}
std::optional<Vec2d> read_direction_2d_f64(const EntityTable& t, StepId id) {
  return read_direction<double>(t, id);
}

// Entries that are not lists, or have fewer than two numbers, are passed over; a list without a
// usable entry gives an empty polyline, not none.
std::optional<Polyline2> cartesian_point_list_2d(const EntityTable& t, StepId id) {
  auto r = fetch_as(t, id, "IFCCARTESIANPOINTLIST2D");
  if (!r) return std::nullopt;
  ArgList a = split_args(r->args);
  auto inner = arg_list(a, 0);
  if (!inner) return std::nullopt;
  Polyline2 pts;
  ArgList items = split_args(*inner);
  pts.reserve(items.size());
  for (std::string_view it : items) {
    StepValue v = parse_value(it);
    if (!v.is_list()) continue;
    std::vector<double> c = list_reals(v.slice());
    if (c.size() < 2) continue;
    pts.push_back({to_f32(c[0]), to_f32(c[1])});
  }
  return pts;
}

Placement2f read_axis2_placement_2d(const EntityTable& t, std::string_view position) {
  return read_placement<float>(t, position);
}
Placement2d read_axis2_placement_2d_f64(const EntityTable& t, std::string_view position) {
  return read_placement<double>(t, position);
}

std::optional<std::string_view> list_token_text(std::string_view attribute) {
  StepValue v = parse_value(attribute);
  if (!v.is_list()) return std::nullopt;
  return v.slice();
}

std::optional<float> plane_angle_factor(const EntityTable& t) {
  const std::optional<double> f = table_plane_angle_factor(t);
  if (!f) return std::nullopt;
  return to_f32(*f);
}

// Not the same as plane_angle_factor giving none: a refusal stops the tessellation, while a
// missing factor alone is read as degrees.
bool plane_angle_refused(const EntityTable& t) { return table_plane_angle_refusal(t).has_value(); }

// A readable point wins over a number wherever it stands in the trim, and of several numbers the
// first counts. The point is projected on the line: with p = (1, 0), d = (1, 0) and m = 2, the
// point (7, 3) gives 6 / 2 = 3 and its distance from the line is dropped. `d` must have unit
// length and `m` must not be zero.
std::optional<float> line_trim_parameter(const EntityTable& t, std::string_view trim, Vec2f p, Vec2f d,
                                         float m) {
  auto inner = list_token_text(trim);
  if (!inner) return std::nullopt;
  std::optional<double> number;
  for (std::string_view el : split_args(*inner)) {
    StepValue v = parse_value(el);
    if (v.is_ref()) {
      if (auto q = read_point_2d(t, v.ref())) {
        return ((q->x - p.x) * d.x + (q->y - p.y) * d.y) / m;
      }
      continue;
    }
    if (!number) number = parse_number_token(el);
  }
  if (!number) return std::nullopt;
  return to_f32(*number);
}

std::optional<double> trim_angle(const EntityTable& t, std::string_view trim, double cx, double cy,
                                 double dx, double dy, double rx, double ry, double factor) {
  auto inner = list_token_text(trim);
  if (!inner) return std::nullopt;
  std::optional<double> number;
  for (std::string_view el : split_args(*inner)) {
    StepValue v = parse_value(el);
    if (v.is_ref()) {
      if (auto q = read_point_2d_f64(t, v.ref())) {
        const double px = q->x - cx, py = q->y - cy;
        // The point is turned into the placement's frame and divided by the radii, which gives the
        // ellipse's own parameter and not the angle seen from the centre: with radii 4 and 2,
        // local (2.83, 1.41) gives pi / 4, though it is seen at about 27 degrees. The result is in
        // radians already, so `factor` applies to numbers alone.
        return std::atan2((dx * py - dy * px) / ry, (dx * px + dy * py) / rx);
      }
      continue;
    }
    if (!number) number = parse_number_token(el);
  }
  if (!number) return std::nullopt;
  return *number * factor;
}

std::optional<Polyline2> tessellate_trimmed_circle(const EntityTable& t, const ArgList& trimmed,
                                                   const ArgList& basis, double rx, double ry) {
  const Placement2d frame = read_axis2_placement_2d_f64(t, basis.empty() ? std::string_view() : basis[0]);
  const double cx = frame.origin.x, cy = frame.origin.y, dx = frame.dir.x, dy = frame.dir.y;
  // Trim parameters in a plane-angle unit that does not resolve are not read in another one.
  if (plane_angle_refused(t)) return std::nullopt;
  const auto paf = plane_angle_factor(t);
  // The factor passes through float, and kDegree is rounded the same way, so the default gives the
  // same angles as a table that states pi / 180.
  const double f = paf ? static_cast<double>(*paf) : kDegree;
  if (trimmed.size() < 3) return std::nullopt;
  auto t1 = trim_angle(t, trimmed[1], cx, cy, dx, dy, rx, ry, f);
  auto t2 = trim_angle(t, trimmed[2], cx, cy, dx, dy, rx, ry, f);
  if (!t1 || !t2) return std::nullopt;
  const bool sense = trimmed.size() >= 4 && arg_is_true(trimmed, 3);
  const double scale = static_cast<double>(unit_scale_or_one(t));
  const double arx = std::fabs(rx), ary = std::fabs(ry);
  double rmax = std::fmax(arx, ary);  // fmax yields the other side of a NaN
  if (std::isnan(rmax)) rmax = arx;
  if (!std::isfinite(*t1) || !std::isfinite(*t2)) return std::nullopt;

  // fmod keeps the sign of its first operand, so a negative rest is moved up by a turn: from 350
  // to 10 degrees with sense gives -340, then 20. Without sense it is 340, swept backwards.
  double d = sense ? std::fmod(*t2 - *t1, kTwoPiD) : std::fmod(*t1 - *t2, kTwoPiD);
  if (d < 0.0) d += kTwoPiD;
  if (!std::isfinite(d)) return std::nullopt;
  // Trims that coincide mean the whole curve, not an empty arc. The limit is an arc length of 1e-6
  // after unit scaling: at a scale of 0.001 it is 0.001 in model units.
  const bool full_turn = rmax * d <= 1e-6 / scale || d == 0.0;
  if (full_turn) d = kTwoPiD;
  const double sweep = sense ? d : -d;

  const std::uint32_t s = circle_segment_count(to_f32(rmax), static_cast<float>(scale));
  const float abs_sweep = to_f32(std::fabs(sweep));
  // The arc's share of a full circle's segments, rounded up. The small subtraction keeps rounding
  // noise from adding a piece: a quarter of 24 that comes out as 6.00005 still gives 6. At least 2
  // pieces are made, so there is an interior point to carry the area correction, and at most 32.
  float nf = std::ceil(static_cast<float>(s) * abs_sweep / kTwoPiF - 1e-4f);
  if (!std::isfinite(nf) || nf < 2.0f) nf = 2.0f;
  const std::uint32_t n = static_cast<std::uint32_t>(std::min(nf, 32.0f));
  // A whole turn has no end points to keep: every point moves out by the full circle's factor.
  // A partial arc keeps its end points on the curve, where its neighbours in a composite curve
  // meet it, and moves only its interior points out so that it keeps the sector's area.
  const double k_ends = full_turn ? static_cast<double>(area_factor_arc(n, abs_sweep)) : 1.0;
  const double k_inner = full_turn ? k_ends : arc_interior_area_factor(n, sweep);

  Polyline2 pts;
  pts.reserve(n + 1);
  // Both ends are included, n + 1 points; on a whole turn the last falls on the first to within
  // rounding.
  for (std::uint32_t i = 0; i <= n; ++i) {
    const double th = *t1 + (static_cast<double>(i) / static_cast<double>(n)) * sweep;
    const double k = i == 0 || i == n ? k_ends : k_inner;
    // The point is scaled in the curve's own frame, then turned by (dx, dy) and moved to the
    // centre in double, so that rounding to float happens once, at the end.
    const double lx = rx * k * std::cos(th), ly = ry * k * std::sin(th);
    pts.push_back({to_f32(cx + dx * lx - dy * ly), to_f32(cy + dy * lx + dx * ly)});
  }
  return pts;
}

// Each call starts a fresh walk, so the limits on reads and nesting apply to one curve and not to
// a whole model.
std::optional<Polyline2> curve_to_polyline_2d(const EntityTable& t, StepId id) {
  CurveWalk walk;
  return read_curve(t, id, walk);
}

}  // namespace brenlow::mesh
