/*
 * Turns half-space records of a STEP entity table into small finite meshes, together with the data
 * needed to cut with them. The plain and boxed kinds go straight from record to slab. The
 * polygonal kind goes in steps: its references are read first, then the boundary they name, then
 * that boundary becomes a float outline, which is extruded and also kept in the record. A reader
 * that lacks something it needs returns nothing, and its caller passes that on, while a missing
 * placement falls back to the identity.
 */
#include "geometry/clip/halfspace.h"

#include <cmath>

#include "geometry/extrusion.h"
#include "geometry/indexed_curve.h"
#include "geometry/placement.h"
#include "geometry/step_read.h"
#include "units.h"

namespace brenlow::mesh {

// A record too short to hold the flag counts as agreeing, as does any value there other than .F.
bool agreement_flag(const ArgList& a) {
  if (a.size() < 2) return true;
  StepValue v = parse_value(a[1]);
  return !(v.is_enum() && v.slice() == "F");
}

std::optional<HalfspaceSlab> mesh_halfspace_slab(const EntityTable& t, StepId id) {
  auto r = get_record(t, id);
  if (!r || !(ascii_iequals(r->keyword, "IFCHALFSPACESOLID") || ascii_iequals(r->keyword, "IFCBOXEDHALFSPACE"))) {
    return std::nullopt;
  }
  ArgList a = split_args(r->args);
  if (a.empty() || a[0].empty()) return std::nullopt;
  auto surface = arg_ref(a, 0);
  if (!surface) return std::nullopt;
  const bool agreement = agreement_flag(a);
  auto plane = fetch_as(t, *surface, "IFCPLANE");
  if (!plane) return std::nullopt;
  ArgList pa = split_args(plane->args);
  Mat4f F = kIdentityF;
  if (!pa.empty()) F = optional_axis2_placement(t, pa[0]).value_or(kIdentityF);
  // The half turn negates local Z and leaves the origin in place, so with agreement the slab
  // extends from the plane against its normal, otherwise along it.
  if (agreement) F = mat4_mul_f32(F, kHalfTurnY);
  Profile square{{{-20000, -20000}, {20000, -20000}, {20000, 20000}, {-20000, 20000}}, {}};
  return HalfspaceSlab{extrude_profile(square, Vec3f{0, 0, 1}, F, 0.01f), agreement};
}

std::optional<BoundedHalfSpaceRefs> parse_polygonal_bounded_halfspace(const EntityTable& t, StepId id) {
  auto r = fetch_as(t, id, "IFCPOLYGONALBOUNDEDHALFSPACE");
  if (!r) return std::nullopt;
  ArgList a = split_args(r->args);
  if (a.size() < 4) return std::nullopt;
  BoundedHalfSpaceRefs h;
  h.agreement = agreement_flag(a);
  // An unreadable plane leaves `plane_position` unset and the record is still accepted; only a
  // missing boundary reference rejects it.
  if (auto s = arg_ref(a, 0)) {
    if (auto plane = fetch_as(t, *s, "IFCPLANE")) {
      ArgList pa = split_args(plane->args);
      if (!pa.empty()) h.plane_position = arg_ref(pa, 0);
    }
  }
  h.position = arg_ref(a, 2);
  auto b = arg_ref(a, 3);
  if (!b) return std::nullopt;
  h.boundary = *b;
  return h;
}

std::optional<PolygonalBoundary> parse_polygonal_boundary(const EntityTable& t, StepId id) {
  auto r = get_record(t, id);
  if (!r) return std::nullopt;
  ArgList a = split_args(r->args);
  if (a.empty()) return std::nullopt;
  if (ascii_iequals(r->keyword, "IFCPOLYLINE")) {
    auto list = arg_list(a, 0);
    if (!list) return std::nullopt;
    PolylineBoundary out;
    for (StepId pid : parse_ref_list(*list)) {
      auto pt = fetch_as(t, pid, "IFCCARTESIANPOINT");
      if (!pt) continue;
      ArgList pa = split_args(pt->args);
      auto coords = arg_list(pa, 0);
      if (!coords) continue;
      const std::vector<double> c = list_reals(*coords);
      // A missing coordinate counts as 0, and a third one is ignored.
      out.points.push_back({c.size() > 0 ? c[0] : 0.0, c.size() > 1 ? c[1] : 0.0});
    }
    return out;
  }
  if (ascii_iequals(r->keyword, "IFCINDEXEDPOLYCURVE")) {
    auto pl = arg_ref(a, 0);
    if (!pl) return std::nullopt;
    auto list_rec = fetch_as(t, *pl, "IFCCARTESIANPOINTLIST2D");
    if (!list_rec) return std::nullopt;
    ArgList la = split_args(list_rec->args);
    auto coords = arg_list(la, 0);
    if (!coords) return std::nullopt;
    IndexedPolyCurveBoundary out;
    for (std::string_view item : split_args(*coords)) {
      StepValue v = parse_value(item);
      if (!v.is_list()) continue;
      const std::vector<double> c = list_reals(v.slice());
      if (c.size() >= 2) out.points.push_back({c[0], c[1]});
    }
    if (out.points.empty()) return std::nullopt;
    // Kept as an unparsed view, so the text it points into must outlive the boundary.
    if (a.size() >= 2) out.segments = arg_list(a, 1);
    return out;
  }
  return std::nullopt;
}

std::optional<std::vector<Vec2f>> boundary_to_local_2d(const PolygonalBoundary& b, Vec2d o, float s) {
  auto convert = [&](const std::vector<Vec2d>& pts) {
    std::vector<Vec2f> out;
    out.reserve(pts.size());
    // Subtracting in doubles before narrowing keeps small offsets: 1000000.1 less 1000000 gives
    // about 0.1, whereas narrowing first would give 0.125.
    for (Vec2d p : pts) out.push_back({to_f32(p.x - o.x), to_f32(p.y - o.y)});
    return out;
  };
  if (const auto* pl = std::get_if<PolylineBoundary>(&b)) {
    std::vector<Vec2f> pts = convert(pl->points);
    if (pts.empty()) return std::nullopt;
    if (pts.size() >= 2) {
      const float dx = pts.back().x - pts.front().x, dy = pts.back().y - pts.front().y;
      // Squared distance, so ends closer than about 0.00003 count as one point. A square given as
      // five points becomes four; A, B, A becomes two and is refused below.
      if (dx * dx + dy * dy < 1e-9f) pts.pop_back();
    }
    if (pts.size() < 3 || pts.size() > kMaxBoundaryPoints) return std::nullopt;
    return pts;
  }
  const auto& ic = std::get<IndexedPolyCurveBoundary>(b);
  std::vector<Vec2f> pts = convert(ic.points);
  if (ic.segments) {
    // Segments that give no usable line fall back to the listed points in order, but a line over
    // the limit is refused outright.
    if (auto line = indexed_polycurve_2d(pts, *ic.segments, s); line && line->size() > 2) {
      if (line->size() > kMaxBoundaryPoints) return std::nullopt;
      return *line;
    }
  }
  if (pts.size() > 2 && pts.size() <= kMaxBoundaryPoints) return pts;
  return std::nullopt;
}

std::optional<BoundedHalfspacePrism> mesh_bounded_halfspace_prism(const EntityTable& t, StepId id) {
  auto h = parse_polygonal_bounded_halfspace(t, id);
  if (!h) return std::nullopt;
  auto b = parse_polygonal_boundary(t, h->boundary);
  if (!b) return std::nullopt;
  const float s = table_unit_scale(t).value_or(1.0f);
  auto pts = boundary_to_local_2d(*b, {0, 0}, s);
  if (!pts) return std::nullopt;
  Mat4f P = h->plane_position ? axis2_placement_f32(t, *h->plane_position) : kIdentityF;
  const Mat4f T = h->position ? axis2_placement_f32(t, *h->position) : kIdentityF;
  if (h->agreement) P = mat4_mul_f32(P, kHalfTurnY);
  BoundedHalfspacePrism out;
  // The plane's placement positions the prism; `T` only goes into the record. The profile copies
  // the points, so this must precede the move below.
  out.mesh = extrude_profile(Profile{*pts, {}}, Vec3f{0, 0, 1}, P, 1.0f);
  out.agreement = h->agreement;
  out.record.boundary = std::move(*pts);
  out.record.transform = T;
  // Taken after the half turn: with agreement, a plane facing (0, 0, 1) records about (0, 0, -1).
  out.record.normal = normalised(column(P, 2));
  out.record.point = column(P, 3);
  return out;
}

}  // namespace brenlow::mesh
