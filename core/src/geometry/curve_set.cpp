#include "geometry/curve_set.h"

#include <algorithm>
#include <cmath>

#include "geometry/curves.h"
#include "geometry/indexed_curve.h"
#include "geometry/item_mesh.h"
#include "geometry/step_read.h"
#include "util/hashing.h"

namespace brenlow::mesh {
namespace {

std::vector<Vec3f> polyline_points(const EntityTable& t, const ArgList& a) {
  std::vector<Vec3f> pts;
  auto inner = arg_list(a, 0);
  if (!inner) return pts;
  for (StepId pid : parse_ref_list(*inner)) {
    if (auto p = read_cartesian_point_f32(t, pid)) pts.push_back(*p);
  }
  return pts;
}

// Whether two points are the same within the poly-curve's repeat tolerance.
bool same_point(Vec3f a, Vec3f b) {
  float m = 0.0f;
  for (float c : {a.x, a.y, a.z, b.x, b.y, b.z}) m = std::fabs(c) > m ? std::fabs(c) : m;
  const float tol = 1e-6f * std::max(1.0f, m);
  const Vec3f d = a - b;
  return dot(d, d) <= tol * tol;
}

// The point a valid Segments text starts from and the one it ends on (both 1-based indices).
std::optional<std::pair<std::uint64_t, std::uint64_t>> curve_ends(std::string_view segments) {
  ArgList els = split_args(segments);
  auto indices = [](std::string_view el) -> std::optional<std::vector<std::uint64_t>> {
    const std::size_t open = el.find('('), close = el.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return std::nullopt;
    return parse_index_list(el.substr(open + 1, close - open - 1));
  };
  auto first = indices(els.front());
  auto last = indices(els.back());
  if (!first || !last) return std::nullopt;
  return std::make_pair(first->front(), last->back());
}

std::vector<Vec3f> indexed_polycurve_points(const EntityTable& t, const ArgList& a) {
  std::vector<Vec3f> pts;
  auto list_id = arg_ref(a, 0);
  if (!list_id) return pts;
  auto list = get_record(t, *list_id);
  if (!list || !(ascii_iequals(list->keyword, "IFCCARTESIANPOINTLIST3D") ||
                 ascii_iequals(list->keyword, "IFCCARTESIANPOINTLIST2D"))) {
    return pts;
  }
  ArgList la = split_args(list->args);
  auto coords = arg_list(la, 0);
  if (!coords) return pts;
  for (std::string_view entry : split_args(*coords)) {
    StepValue v = parse_value(entry);
    if (!v.is_list()) continue;
    const std::vector<double> c = list_reals(v.slice());
    if (c.size() >= 2) pts.push_back(point_of(c));
  }
  if (pts.empty()) return pts;

  auto segments = arg_list(a, 1);
  if (!segments) return pts;
  auto line = indexed_polycurve_3d(pts, *segments, unit_scale_or_one(t));
  if (!line) return pts;
  // The poly-curve drops the repeated closing point of a closed curve, leaving the closing edge
  // implied; line work has to draw it, so a closed curve gets its first point back at the end.
  if (line->size() > 2) {
    if (auto ends = curve_ends(*segments); ends && same_point(pts[ends->first - 1], pts[ends->second - 1])) {
      line->push_back(line->front());
    }
  }
  return std::move(*line);
}

}  // namespace

void append_polyline_segments(OffsetMesh& m, const std::vector<Vec3f>& points) {
  if (points.empty()) return;
  const auto b = static_cast<std::uint32_t>(m.vertices.size() / 3);
  // No exact reserve here: a set appends many runs, and growth must stay geometric.
  for (const Vec3f& p : points) m.vertices.insert(m.vertices.end(), {p.x, p.y, p.z});
  for (std::uint32_t j = 0; j + 1 < points.size(); ++j) {
    m.indices.insert(m.indices.end(), {b + j, b + j + 1, b + j + 1});
  }
}

std::optional<OffsetMesh> mesh_geometric_curve_set(const EntityTable& t, StepId id) {
  auto r = get_record(t, id);
  if (!r || !(ascii_iequals(r->keyword, "IFCGEOMETRICCURVESET") || ascii_iequals(r->keyword, "IFCGEOMETRICSET"))) {
    return std::nullopt;
  }
  ArgList a = split_args(r->args);
  auto elements = arg_list(a, 0);
  if (!elements) return std::nullopt;
  OffsetMesh m;
  ArgList ea;
  std::vector<Vec3f> pts;
  // Where each element's points went: an element named again is copied, not read again.
  HashMap<StepId, std::pair<std::size_t, std::size_t>> placed;
  for (StepId el : parse_ref_list(*elements)) {
    if (auto it = placed.find(el); it != placed.end()) {
      const auto [first, count] = it->second;
      if (m.vertices.size() / 3 + count > kMaxProductVertices) return std::nullopt;
      pts.clear();
      for (std::size_t i = first; i < first + count; ++i) {
        pts.push_back({m.vertices[3 * i], m.vertices[3 * i + 1], m.vertices[3 * i + 2]});
      }
      append_polyline_segments(m, pts);
      continue;
    }
    auto er = get_record(t, el);
    if (!er) continue;
    pts.clear();
    if (ascii_iequals(er->keyword, "IFCPOLYLINE")) {
      split_args_into(er->args, ea);
      pts = polyline_points(t, ea);
    } else if (ascii_iequals(er->keyword, "IFCCARTESIANPOINT")) {
      if (auto p = read_cartesian_point_f32(t, el)) pts.push_back(*p);
    } else if (ascii_iequals(er->keyword, "IFCINDEXEDPOLYCURVE")) {
      split_args_into(er->args, ea);
      pts = indexed_polycurve_points(t, ea);
    }
    // Every other class contributes nothing. A set that names one large curve over and over
    // would multiply it without end: a set larger than a whole product may be is not meshed.
    if (m.vertices.size() / 3 + pts.size() > kMaxProductVertices) return std::nullopt;
    placed.emplace(el, std::make_pair(m.vertices.size() / 3, pts.size()));
    append_polyline_segments(m, pts);
  }
  if (m.vertices.empty()) return std::nullopt;
  return m;
}

}  // namespace brenlow::mesh
