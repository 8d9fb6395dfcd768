/*
 * Turns a point list plus text describing straight and arc segments into one polyline. Both curve
 * functions hand walk_segments a callback that bends three points into a run; the 3D one first
 * projects them into the arc's own plane and then uses the same 2D tessellation. Each segment's
 * text is parsed, its indices are checked against the point list, and its run is joined to the
 * line without doubling the shared point. One unreadable segment drops the whole curve, whereas an
 * arc with no usable circle becomes a straight piece.
 */
#include "geometry/indexed_curve.h"

#include <algorithm>
#include <cmath>

#include "geometry/circle.h"
#include "lexer.h"

namespace brenlow::mesh {
namespace {

// Largest absolute coordinate, NaN ignored.
float max_abs(std::initializer_list<float> cs) {
  float m = 0.0f;
  for (float c : cs) {
    const float a = std::fabs(c);
    if (a > m) m = a;  // false for NaN
  }
  return m;
}

// Compares squared values, so no square root is needed. The tolerance grows with the largest
// coordinate m but never falls below 1e-6: at m = 5000 it is 0.005, so points up to 5 mm apart
// count as one if the unit is a metre.
bool repeats(float dist2, float m) {
  const float tol = 1e-6f * std::max(1.0f, m);
  return dist2 <= tol * tol;  // a NaN distance never repeats
}

bool repeats(Vec2f a, Vec2f b) {
  const float dx = a.x - b.x, dy = a.y - b.y;
  return repeats(dx * dx + dy * dy, max_abs({a.x, a.y, b.x, b.y}));
}

bool repeats(Vec3f a, Vec3f b) {
  const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return repeats(dx * dx + dy * dy + dz * dz, max_abs({a.x, a.y, a.z, b.x, b.y, b.z}));
}

// Remainder of truncated division, brought into [0, 2pi).
float wrap_two_pi(float a) {
  float r = std::fmod(a, kTwoPiF);
  // fmod keeps the sign of its dividend, so a negative angle needs one turn added: -pi/2 becomes
  // 3pi/2.
  if (r < 0.0f) r += kTwoPiF;
  return r;
}

struct Segment {
  bool arc = false;
  std::vector<std::uint64_t> idx;  // 1-based, checked against the point count
};

// One element of the Segments list, KEYWORD((i, j, ...)) with blanks and comments allowed
// between any two tokens; absent makes the whole curve absent.
std::optional<Segment> read_segment(std::string_view el, std::size_t n_points) {
  const std::optional<TypedParam> typed = split_typed_param(el);
  if (!typed || typed->keyword.empty()) return std::nullopt;
  const std::string_view keyword = typed->keyword;
  auto idx = parse_index_list(typed->value);
  if (!idx) return std::nullopt;
  Segment s;
  if (ascii_iequals(keyword, "IFCARCINDEX")) {
    // walk_segments reads idx[0] to idx[2] of an arc without looking at the size, so exactly three
    // indices are required here.
    if (idx->size() != 3) return std::nullopt;
    s.arc = true;
  } else if (ascii_iequals(keyword, "IFCLINEINDEX")) {
    if (idx->size() < 2) return std::nullopt;
  } else {
    return std::nullopt;
  }
  for (std::uint64_t i : *idx) {
    // Zero must be rejected as well as too large a value: the caller subtracts 1 from these
    // unsigned indices, and 0 would wrap round to a huge one.
    if (i == 0 || i > n_points) return std::nullopt;
  }
  s.idx = std::move(*idx);
  return s;
}

template <class P>
void append_run(std::vector<P>& line, const std::vector<P>& run) {
  std::size_t from = 0;
  // Only the joint is compared, so repeats inside a run stay. A line A B C followed by the run C D
  // gives A B C D.
  if (!line.empty() && !run.empty() && repeats(line.back(), run.front())) from = 1;
  line.insert(line.end(), run.begin() + static_cast<std::ptrdiff_t>(from), run.end());
}

// Joins the segments in list order. The callback must return a run that starts at its first point
// and ends at its third, otherwise append_run would not recognise the joint with the neighbouring
// segments.
template <class P, class ArcFn>
std::optional<std::vector<P>> walk_segments(const std::vector<P>& points, std::string_view segments,
                                            ArcFn&& arc) {
  ArgList elements = split_args(segments);
  if (elements.empty()) return std::nullopt;
  std::vector<P> line;
  std::vector<P> run;
  for (std::string_view el : elements) {
    auto seg = read_segment(el, points.size());
    if (!seg) return std::nullopt;
    run.clear();
    if (seg->arc) {
      run = arc(points[seg->idx[0] - 1], points[seg->idx[1] - 1], points[seg->idx[2] - 1]);
    } else {
      for (std::uint64_t i : seg->idx) run.push_back(points[i - 1]);
    }
    append_run(line, run);
  }
  // A closed curve is returned without its repeated closing point: indices 1,2,3,4,1 leave four
  // points. The size test keeps a line of two nearly equal points from shrinking to one.
  if (line.size() > 2 && repeats(line.front(), line.back())) line.pop_back();
  return line;
}

}  // namespace

double arc_interior_area_factor(std::uint32_t segments, double sweep) {
  const double n = static_cast<double>(segments);
  const double t = std::fabs(sweep) / n;
  // With fewer than two steps there is no interior point to move. The negated comparison also
  // catches a NaN step, which would pass a plain t <= 1e-6 test.
  if (segments < 2 || !(t > 1e-6) || !std::isfinite(t)) return 1.0;
  const double s = std::sin(t);
  if (!(s > 0.0)) return 1.0;
  // Fan area from the centre, in units of r^2 / 2: two end triangles r * rk * sin t, and n - 2
  // middle ones (rk)^2 sin t, equal to the sector's n t.
  double k = t / s;
  if (segments > 2) {
    const double a = (n - 2.0) * s;
    // The positive root of a k^2 + 2 s k - n t = 0, which is the area equation for three or more
    // steps.
    k = (-s + std::sqrt(s * s + a * n * t)) / a;
  }
  return std::isfinite(k) && k > 0.0 ? k : 1.0;
}

std::optional<std::vector<std::uint64_t>> parse_index_list(std::string_view text) {
  StepValue v = parse_value(text);
  if (!v.is_list()) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (std::string_view it : split_args(v.slice())) {
    StepValue e = parse_value(it);
    if (!e.is_real()) continue;
    const double x = e.real();
    if (std::isnan(x) || x < 0.0) continue;
    // Converting a double of 2^64 or more to uint64_t is undefined, so such a value is clamped.
    // read_segment then rejects it as out of range.
    if (x >= 18446744073709551616.0) {
      out.push_back(UINT64_MAX);
    } else {
      out.push_back(static_cast<std::uint64_t>(x));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Polyline2> tessellate_three_point_arc(bool area_preserving, Vec2f p1, Vec2f p2, Vec2f p3,
                                                    float unit_scale) {
  const float x1 = p1.x, y1 = p1.y, x2 = p2.x, y2 = p2.y, x3 = p3.x, y3 = p3.y;
  // Four times the signed area of the triangle p1 p2 p3, and the divisor of both centre formulas
  // below. It is zero when the points are collinear or two of them coincide, and the negated test
  // turns away NaN too.
  const float det = 2.0f * (x1 * (y2 - y3) + x2 * (y3 - y1) + x3 * (y1 - y2));
  if (!(std::fabs(det) >= 1e-12f)) return std::nullopt;
  // A middle point that lies off the chord by no more than the coordinates' own rounding
  // carries no curvature: the circle through such points is noise (its centre can land
  // kilometres away), so the arc is treated as straight.
  {
    const float ax = x2 - x1, ay = y2 - y1, bx = x3 - x1, by = y3 - y1;
    const float chord = std::sqrt(bx * bx + by * by);
    // Cross product over chord length is the distance of p2 from the line through p1 and p3. With
    // coordinates near 1000 the limit is about 0.00095.
    const float off = std::fabs(ax * by - ay * bx) / chord;
    if (!(off > max_abs({x1, y1, x2, y2, x3, y3}) * 0x1p-20f)) return std::nullopt;
  }
  const float s1 = x1 * x1 + y1 * y1, s2 = x2 * x2 + y2 * y2, s3 = x3 * x3 + y3 * y3;
  const float cx = (s1 * (y2 - y3) + s2 * (y3 - y1) + s3 * (y1 - y2)) / det;
  const float cy = (s1 * (x3 - x2) + s2 * (x1 - x3) + s3 * (x2 - x1)) / det;
  const float dx = x1 - cx, dy = y1 - cy;
  const float r = std::sqrt(dx * dx + dy * dy);
  if (!std::isfinite(r) || r * r == 0.0f) return std::nullopt;

  const float a1 = std::atan2(y1 - cy, x1 - cx);
  const float a2 = std::atan2(y2 - cy, x2 - cx);
  const float a3 = std::atan2(y3 - cy, x3 - cx);
  // h and g are the counter-clockwise angles from p1 to p2 and from p1 to p3. If p2 is met first
  // the arc runs counter-clockwise. With p1 at 0, p2 at 270 and p3 at 180 degrees, h exceeds g, so
  // the arc is clockwise with a sweep of 180.
  const float h = wrap_two_pi(a2 - a1);
  const float g = wrap_two_pi(a3 - a1);
  bool ccw = true;
  float sweep = g;
  if (!(h <= g + 1e-5f)) {
    ccw = false;
    sweep = wrap_two_pi(a1 - a3);
  }
  if (!(sweep > 0.0f)) return Polyline2{p1, p3};

  const std::uint32_t s = circle_segment_count(r, unit_scale);
  // Takes the share of a full circle's s steps that the sweep covers. The small subtraction stops
  // a rounding excess from adding a step: 9.00001 stays 9. The count is then held between 2, which
  // keeps at least one interior point, and 64.
  float nf = std::ceil(sweep / (kTwoPiF / static_cast<float>(s)) - 1e-4f);
  if (!std::isfinite(nf) || nf < 2.0f) nf = 2.0f;
  const std::uint32_t n = static_cast<std::uint32_t>(std::min(nf, 64.0f));

  // The end points are the given points, so that the arc meets its neighbours exactly; only the
  // interior points move out to keep the sector's area.
  float r_used = r;
  if (area_preserving) r_used = r * static_cast<float>(arc_interior_area_factor(n, sweep));
  const float signed_sweep = ccw ? sweep : -sweep;
  Polyline2 out;
  out.reserve(n + 1);
  out.push_back(p1);
  for (std::uint32_t j = 1; j < n; ++j) {
    const float phi = a1 + (static_cast<float>(j) / static_cast<float>(n)) * signed_sweep;
    out.push_back({cx + r_used * std::cos(phi), cy + r_used * std::sin(phi)});
  }
  out.push_back(p3);
  return out;
}

std::optional<Polyline2> indexed_polycurve_2d(const Polyline2& points, std::string_view segments,
                                              float unit_scale) {
  auto line = walk_segments(points, segments, [&](Vec2f a, Vec2f b, Vec2f c) {
    auto arc = tessellate_three_point_arc(true, a, b, c, unit_scale);
    // An arc without a usable circle is replaced by its chord; the middle point is dropped.
    return arc ? std::move(*arc) : Polyline2{a, c};
  });
  if (!line) return std::nullopt;
  if (line->size() > 2) {
    // Sum of cross products round the closed outline, twice its signed area. A negative sum means
    // clockwise, so the order is reversed. Doubles limit the cancellation between large float
    // products.
    double area2 = 0.0;
    const std::size_t n = line->size();
    for (std::size_t i = 0; i < n; ++i) {
      const Vec2f p = (*line)[i], q = (*line)[(i + 1) % n];
      area2 += static_cast<double>(p.x) * q.y - static_cast<double>(q.x) * p.y;
    }
    if (area2 < 0.0) std::reverse(line->begin(), line->end());
  }
  return line;
}

std::optional<Polyline3> indexed_polycurve_3d(const Polyline3& points, std::string_view segments,
                                              float unit_scale) {
  return walk_segments(points, segments, [&](Vec3f p1, Vec3f p2, Vec3f p3) -> Polyline3 {
    // Builds a plane frame with p1 as origin, u towards p2 and v at right angles to it on p3's
    // side. In that frame p2 is (|a|, 0) and p3 has a positive second coordinate.
    const Vec3f a = p2 - p1, b = p3 - p1, n = cross(a, b);
    const float n2 = dot(n, n);
    const float ia = 1.0f / std::sqrt(dot(a, a));
    const float in = 1.0f / std::sqrt(n2);
    // Repeated or collinear points make n2 vanish. The reciprocals above may then be infinite, but
    // they are not used before this test.
    if (n2 < 1e-20f || !(std::isfinite(ia) && ia > 0.0f) || !(std::isfinite(in) && in > 0.0f)) {
      return {p1, p3};
    }
    const Vec3f u = a * ia;
    const Vec3f nh = n * in;
    const Vec3f v = cross(nh, u);
    auto arc = tessellate_three_point_arc(false, {0.0f, 0.0f}, {dot(a, u), dot(a, v)},
                                          {dot(b, u), dot(b, v)}, unit_scale);
    if (!arc) return {p1, p3};
    Polyline3 out;
    out.reserve(arc->size());
    for (Vec2f q : *arc) out.push_back(p1 + u * q.x + v * q.y);
    // The trip into the plane and back rounds the coordinates, so the given end points are put
    // back to meet the neighbouring segments exactly.
    out.front() = p1;
    out.back() = p3;
    return out;
  });
}

void extend_dropping_repeated_point(Polyline3& line, const Polyline3& run) { append_run(line, run); }

}  // namespace brenlow::mesh
