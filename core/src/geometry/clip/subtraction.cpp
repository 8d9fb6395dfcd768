#include "geometry/clip/subtraction.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <thread>

#include <unistd.h>

#include "geometry/clip/box_tree.h"
#include "geometry/clip/clean_triangles.h"
#include "geometry/clip/convex_cut.h"
#include "geometry/clip/cut_check.h"
#include "geometry/clip/cut_timing.h"
#include "geometry/clip/cutter_simplify.h"
#include "geometry/clip/sheets.h"
#include "geometry/clip/shell_orientation.h"
#include "geometry/clip/surface_index.h"
#include "geometry/step_read.h"
#include "util/pool.h"
#include "util/stop.h"
#include "util/thread_start.h"
#include <manifold/manifold.h>

namespace brenlow::mesh {
namespace {

// For each vertex, the first vertex at the same point (in the order of their coordinates).
std::vector<std::uint32_t> same_points(std::span<const float> v) {
  const std::size_t n = v.size() / 3;
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  auto at = [&](std::uint32_t i) { return std::array<float, 3>{v[3 * i], v[3 * i + 1], v[3 * i + 2]}; };
  std::sort(order.begin(), order.end(), [&](std::uint32_t i, std::uint32_t j) {
    const std::array<float, 3> a = at(i), b = at(j);
    return a != b ? a < b : i < j;
  });
  std::vector<std::uint32_t> rep(n);
  for (std::size_t k = 0; k < n; ++k) rep[order[k]] = k > 0 && at(order[k]) == at(order[k - 1]) ? rep[order[k - 1]] : order[k];
  return rep;
}

// The mesh with its corners at one point taken as one and the triangles that then have two
// corners alike (a profile that repeats a point makes them) left out, where it is still closed
// and consistently oriented (each triangle so left out runs its one edge both ways); none where it
// would not be, or where no two corners were at one point. Every index must name a vertex.
std::optional<MeshBuffers> joined_at_same_points(MeshView m) {
  const std::vector<std::uint32_t> rep = same_points(m.vertices);
  bool any = false;
  for (std::size_t i = 0; i < rep.size() && !any; ++i) any = rep[i] != i;
  if (!any) return std::nullopt;
  std::vector<std::uint32_t> kept;
  kept.reserve(m.indices.size());
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    const std::uint32_t a = rep[m.indices[t]], b = rep[m.indices[t + 1]], c = rep[m.indices[t + 2]];
    if (a != b && b != c && a != c) kept.insert(kept.end(), {a, b, c});
  }
  if (!is_closed_oriented(kept)) return std::nullopt;
  return compact_mesh(std::vector<float>(m.vertices.begin(), m.vertices.end()), kept);
}

#ifdef BRENLOW_FAULT_INJECTION
std::atomic<std::uint64_t> g_corners_simplified{0};
#endif

// The mesh as the library takes it: corners at one point joined where the mesh stays closed so
// (see joined_at_same_points), in `joined` when that changed it; a view of `joined` or of `m`.
MeshView joined_view(MeshView m, std::optional<MeshBuffers>& joined) {
  joined = joined_at_same_points(m);
  return joined ? MeshView{joined->vertices, joined->indices, m.origin} : m;
}

// `reach` (when larger than its farthest coordinate) sets the tolerance of the simplification of
// a budgeted solid in place of it.
std::expected<manifold::Manifold, MeshCutError> solid_of(MeshView m, std::size_t max_vertices, double reach = 0.0) {
  if (m.vertices.empty() || m.vertices.size() % 3 != 0) {
    return std::unexpected(MeshCutError{MeshCutError::Kind::BadVertexBuffer, 0});
  }
  if (m.indices.empty() || m.indices.size() % 3 != 0) {
    return std::unexpected(MeshCutError{MeshCutError::Kind::BadIndexBuffer, 0});
  }
  const std::size_t nv = m.vertices.size() / 3;
  for (std::uint32_t i : m.indices) {
    if (i >= nv) return std::unexpected(MeshCutError{MeshCutError::Kind::IndexOutOfRange, 0});
  }
  // A budgeted solid (a cutter) of more than a few vertices has its corners at one point made one
  // first (a profile that repeats a point), where the mesh stays closed so.
  const bool budgeted = max_vertices != SIZE_MAX;
  std::optional<MeshBuffers> joined;
  MeshView given = m;
  if (budgeted && nv > kFewToSimplify) {
    stop_point();
    given = joined_view(m, joined);
  }
  // Then, where its flat stretches (corners inside a face of coplanar triangles, and along a
  // straight edge between two faces) may be made fewer, it is simplified; one that stays past the
  // budget whatever the simplification removes fails before the library's work.
  const std::size_t count = given.vertices.size() / 3;
  std::size_t kept = count;
  if (budgeted && count > kFewToSimplify) {
    stop_point();
    kept = kept_by_simplifying(given, simplify_tolerance(m, reach), max_vertices);
    if (kept > max_vertices) {
      return std::unexpected(MeshCutError{MeshCutError::Kind::OverBudget, 0});
    }
  }
  // What the library will simplify has its fans' centres taken out first, then its corners in
  // flat stretches and along straight edges moved as the library would, in steps that take Ctrl-C:
  // the library is left little to do in its one operation.
  const bool simplifying = count > max_vertices || kFewRemoved * (count - kept) >= count;
  if (budgeted && simplifying) {
    stop_point();
    const double tol = simplify_tolerance(m, reach);
    if (auto flattened = without_fan_centres(given, tol)) joined = std::move(flattened);
    // (Its flat stretches are told by the spacing of floats at its own coordinates, not at
    // `reach`: rounding there wobbles its faces by no more, and a round face stays as round as the
    // library leaves it.)
    const MeshView now = joined ? MeshView{joined->vertices, joined->indices, m.origin} : given;
    if (auto collapsed = with_flat_corners_collapsed(now, simplify_tolerance(m))) joined = std::move(collapsed);
  }
  manifold::MeshGL mesh;
  mesh.numProp = 3;
  if (joined) {
    mesh.vertProperties = std::move(joined->vertices);
    mesh.triVerts = std::move(joined->indices);
  } else {
    mesh.vertProperties.assign(m.vertices.begin(), m.vertices.end());
    mesh.triVerts.assign(m.indices.begin(), m.indices.end());
  }
  manifold::Manifold solid(mesh);
  auto status = solid.Status();
  if (status != manifold::Manifold::Error::NoError) {
    return std::unexpected(MeshCutError{MeshCutError::Kind::Status, static_cast<std::uint32_t>(status)});
  }
  // Within the budget, only a cutter that loses a good share of its vertices so is simplified: the
  // simplification costs more than it saves on a few.
  if (!simplifying) return solid;
  // The solid with its flat stretches made as few triangles as they can be, no corner moved by
  // more than the spacing of floats at its coordinates (what rounding its corners to floats
  // already moved them), which keeps it closed and bounds the same solid. A grid-meshed box of
  // any size comes down to a box, a profile of collinear runs to its corners; what is still over
  // the budget fails.
  stop_point();
#ifdef BRENLOW_FAULT_INJECTION
  g_corners_simplified += solid.NumVert();
#endif
  solid = solid.Simplify(simplify_tolerance(m, reach));
  status = solid.Status();
  if (status != manifold::Manifold::Error::NoError) {
    return std::unexpected(MeshCutError{MeshCutError::Kind::Status, static_cast<std::uint32_t>(status)});
  }
  if (solid.NumVert() > max_vertices) return std::unexpected(MeshCutError{MeshCutError::Kind::OverBudget, 0});
  return solid;
}

// The distance from p to the triangle (a, b, c).
double distance_to_triangle(Vec3d p, Vec3d a, Vec3d b, Vec3d c) {
  const Vec3d ab = b - a, ac = c - a, ap = p - a;
  const double d1 = dot(ab, ap), d2 = dot(ac, ap);
  auto length = [](Vec3d v) { return std::sqrt(dot(v, v)); };
  if (d1 <= 0 && d2 <= 0) return length(ap);
  const Vec3d bp = p - b;
  const double d3 = dot(ab, bp), d4 = dot(ac, bp);
  if (d3 >= 0 && d4 <= d3) return length(bp);
  const double vc = d1 * d4 - d3 * d2;
  if (vc <= 0 && d1 >= 0 && d3 <= 0) return length(p - (a + ab * (d1 / (d1 - d3))));
  const Vec3d cp = p - c;
  const double d5 = dot(ab, cp), d6 = dot(ac, cp);
  if (d6 >= 0 && d5 <= d6) return length(cp);
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return length(p - (a + ac * (d2 / (d2 - d6))));
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0) return length(p - (b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)))));
  const double sum = va + vb + vc;
  if (!(sum > 0)) return std::min({length(ap), length(bp), length(cp)});  // no area
  return length(p - (a + ab * (vb / sum) + ac * (vc / sum)));
}

// The flat parts of a difference that may be dropped: those thinner than `dist` whose corners all
// lie on the cutters, within `slack` of their surfaces (the sheets the library leaves lie on a
// cutter's face). Material that no cutter covers stays, however thin.
struct FlatPartCover {
  const std::vector<MeshView>& cutters;
  double dist = 0, slack = 0;

  bool covers(Vec3d p) const {
    stop_point();  // each look goes through every cutter
    for (const MeshView& c : cutters) {
      const std::size_t nv = c.vertices.size() / 3;
      auto at = [&](std::uint32_t i) { return Vec3d{c.vertices[3 * i], c.vertices[3 * i + 1], c.vertices[3 * i + 2]}; };
      for (std::size_t t = 0; t + 2 < c.indices.size(); t += 3) {
        if (c.indices[t] >= nv || c.indices[t + 1] >= nv || c.indices[t + 2] >= nv) continue;
        if (distance_to_triangle(p, at(c.indices[t]), at(c.indices[t + 1]), at(c.indices[t + 2])) <= slack) return true;
      }
    }
    return false;
  }
};

// The mesh of a boolean's result (the first three properties of each vertex are its position),
// with the parts that enclose nothing dropped (of a difference, only those that `cover` covers);
// or the library's status when it failed.
MeshCutResult mesh_of_result(const manifold::Manifold& result, const FlatPartCover* cover) {
  const auto status = result.Status();
  if (status != manifold::Manifold::Error::NoError) {
    return std::unexpected(MeshCutError{MeshCutError::Kind::Status, static_cast<std::uint32_t>(status)});
  }
  const manifold::MeshGL out = result.GetMeshGL();
  MeshBuffers b;
  const std::size_t np = out.numProp < 3 ? 3 : out.numProp;
  const std::size_t n = out.vertProperties.size() / np;
  b.vertices.reserve(3 * n);
  for (std::size_t i = 0; i < n; ++i) {
    b.vertices.insert(b.vertices.end(),
                      {out.vertProperties[np * i], out.vertProperties[np * i + 1], out.vertProperties[np * i + 2]});
  }
  b.indices.assign(out.triVerts.begin(), out.triVerts.end());
  if (cover) {
    drop_flat_parts(b, cover->dist, [cover](Vec3d p) { return cover->covers(p); });
  } else {
    drop_flat_parts(b);
  }
  return b;
}

}  // namespace

std::vector<std::uint32_t> vertex_parts(std::span<const std::uint32_t> indices, std::size_t vertex_count) {
  std::vector<std::uint32_t> parent(vertex_count);
  for (std::size_t i = 0; i < vertex_count; ++i) parent[i] = static_cast<std::uint32_t>(i);
  auto root = [&](std::uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
    const std::uint32_t a = root(indices[t]);
    parent[root(indices[t + 1])] = a;
    parent[root(indices[t + 2])] = a;
  }
  for (std::size_t i = 0; i < vertex_count; ++i) parent[i] = root(static_cast<std::uint32_t>(i));
  return parent;
}

std::size_t drop_flat_parts(MeshBuffers& m, double thinner_than, const std::function<bool(Vec3d)>& covered) {
  const std::size_t nv = m.vertices.size() / 3;
  const std::size_t nt = m.indices.size() / 3;
  if (nt == 0) return 0;
  for (std::uint32_t i : m.indices) {
    if (i >= nv) return 0;
  }
  const std::vector<std::uint32_t> part = vertex_parts(m.indices, nv);
  // Per part, measured from its first vertex: six times its signed volume, twice its area, and
  // its largest coordinate magnitude.
  struct Part {
    std::uint32_t anchor = UINT32_MAX;
    double volume6 = 0, area2 = 0, reach = 0;
  };
  std::vector<Part> parts(nv);
  auto at = [&](std::uint32_t i) { return Vec3d{m.vertices[3 * i], m.vertices[3 * i + 1], m.vertices[3 * i + 2]}; };
  for (std::size_t t = 0; t < nt; ++t) {
    const std::uint32_t* tri = &m.indices[3 * t];
    Part& p = parts[part[tri[0]]];
    if (p.anchor == UINT32_MAX) p.anchor = tri[0];
    const Vec3d o = at(p.anchor);
    const Vec3d a = at(tri[0]) - o, b = at(tri[1]) - o, c = at(tri[2]) - o;
    p.volume6 += dot(a, cross(b, c));
    const Vec3d n = cross(b - a, c - a);
    p.area2 += std::sqrt(dot(n, n));
    for (int k = 0; k < 3; ++k) {
      const Vec3d q = at(tri[k]);
      p.reach = std::max({p.reach, std::fabs(q.x), std::fabs(q.y), std::fabs(q.z)});
    }
  }
  // A part's mean thickness is about 2 V / A (a slab of area S and thickness h has V = S h and
  // A = 2 S). A part thinner than a few units in the last place of its coordinates, or than
  // `thinner_than`, is a sheet; where `covered` is given, only if it holds every corner.
  std::vector<char> flat_part(nv, 0);
  for (std::size_t i = 0; i < nv; ++i) {
    const Part& p = parts[i];
    if (p.anchor == UINT32_MAX) continue;
    const double resolution =
        std::max(8.0 * std::numeric_limits<float>::epsilon() * std::max(p.reach, 1.0), thinner_than);
    flat_part[i] = 2.0 * std::fabs(p.volume6 / 6.0) <= resolution * (p.area2 / 2.0);
  }
  if (covered) {
    for (std::size_t v = 0; v < nv; ++v) {
      if (flat_part[part[v]] && !covered(at(static_cast<std::uint32_t>(v)))) flat_part[part[v]] = 0;
    }
  }
  auto flat = [&](const Part& p) { return flat_part[&p - parts.data()] != 0; };
  std::size_t dropped = 0;
  for (const Part& p : parts) dropped += p.anchor != UINT32_MAX && flat(p);
  if (dropped == 0) return 0;

  std::vector<std::uint32_t> kept;
  kept.reserve(m.indices.size());
  for (std::size_t t = 0; t < nt; ++t) {
    const std::uint32_t* tri = &m.indices[3 * t];
    if (!flat(parts[part[tri[0]]])) kept.insert(kept.end(), tri, tri + 3);
  }
  m = compact_mesh(m.vertices, kept);
  return dropped;
}

namespace {

// Whether the segment s-e passes through the triangle (a, b, c): its ends on either side of the
// triangle's plane, and the point where it crosses the plane inside the triangle, each by more
// than `eps`. Touching, grazing and lying in the plane are not passing through.
bool passes_through(Vec3d s, Vec3d e, Vec3d a, Vec3d b, Vec3d c, double eps) {
  const Vec3d n = cross(b - a, c - a);
  const double len = std::sqrt(dot(n, n));
  if (!(len > 0)) return false;
  const double ds = dot(n, s - a) / len, de = dot(n, e - a) / len;
  if (!((ds > eps && de < -eps) || (ds < -eps && de > eps))) return false;
  const Vec3d x = s + (e - s) * (ds / (ds - de));
  const std::array<Vec3d, 3> corner{a, b, c};
  for (int k = 0; k < 3; ++k) {
    const Vec3d side = corner[(k + 1) % 3] - corner[k];
    const double side_len = std::sqrt(dot(side, side));
    // The distance of x inside the side's line (the triangle's corners run counter-clockwise
    // about n).
    if (!(dot(cross(side, x - corner[k]), n) / (len * side_len) > eps)) return false;
  }
  return true;
}

#ifdef BRENLOW_FAULT_INJECTION
std::atomic<std::uint64_t> g_checks_run{0};
std::atomic<std::uint64_t> g_check_interrupt_in{0};  // checks to begin before the Ctrl-C
std::atomic<bool> g_check_held{false};
#endif

// A stop point of the cutter checks. In test builds, while a check armed to be stopped runs, each
// waits here for the stop (up to 10 s), so that a test stops the check by what it did, not by
// the time it takes.
void check_stop_point() {
#ifdef BRENLOW_FAULT_INJECTION
  for (int i = 0; i < 10000 && g_check_held.load() && !stop_requested(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
#endif
  stop_point();
}

// A point about which a closed surface is judged: its centroid as a solid (each triangle's cone
// from its first vertex weighted by its signed volume), or none where it encloses no volume.
std::optional<Vec3d> solid_centroid(const std::vector<Vec3d>& p, std::span<const std::uint32_t> idx, double& volume6) {
  const Vec3d o = p.empty() ? Vec3d{} : p[0];
  Vec3d sum{};
  volume6 = 0;
  for (std::size_t t = 0; t + 2 < idx.size(); t += 3) {
    const Vec3d a = p[idx[t]] - o, b = p[idx[t + 1]] - o, c = p[idx[t + 2]] - o;
    const double v = dot(a, cross(b, c));
    volume6 += v;
    sum = sum + (a + b + c) * v;
  }
  if (!(volume6 != 0.0) || !std::isfinite(volume6)) return std::nullopt;
  return o + sum * (0.25 / volume6);
}

// Whether every ray from the surface's centroid meets it once: each triangle of some area faces
// away from that point (towards it, for a surface facing inwards) by more than `eps`, and their
// solid angles about it add up to one sphere. The surface is then the graph of a function over
// the directions from that point, which crosses nothing of itself (a convex shell, an extrusion
// of a star-shaped profile). Triangles of no area (corners that coincide, a repeated point) turn
// no direction and are passed over. Near-linear whatever the triangles, with stop points.
bool seen_once_from_inside(const std::vector<Vec3d>& p, std::span<const std::uint32_t> idx, double eps) {
  double volume6 = 0;
  const std::optional<Vec3d> centre = solid_centroid(p, idx, volume6);
  if (!centre) return false;
  const double sense = volume6 > 0 ? 1.0 : -1.0;
  double solid_angle = 0;
  for (std::size_t t = 0; t + 2 < idx.size(); t += 3) {
    if (t % 196608 == 0) check_stop_point();
    const Vec3d a = p[idx[t]] - *centre, b = p[idx[t + 1]] - *centre, c = p[idx[t + 2]] - *centre;
    const Vec3d n = cross(b - a, c - a);
    const double len = std::sqrt(dot(n, n));
    if (!(len > 0)) continue;
    // How far the centre lies behind the triangle's plane.
    if (!(sense * dot(n, a) / len > eps)) return false;
    const double la = std::sqrt(dot(a, a)), lb = std::sqrt(dot(b, b)), lc = std::sqrt(dot(c, c));
    const double num = dot(a, cross(b, c));
    const double den = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la;
    solid_angle += 2.0 * std::atan2(num, den);
  }
  constexpr double kSphere = 4.0 * 3.14159265358979323846;
  return std::fabs(solid_angle - sense * kSphere) < 0.25 * kSphere;
}

// The most triangles an edge walk may look at per triangle of the surface (and a floor), before
// the surface is taken as one that may cross itself: it bounds the work of the walk near-linearly
// in the triangles, whatever their layout. Clean surfaces look at a few per edge; only a heap of
// thin triangles out of one plane that all meet (thousands of slivers about the apex of a cone
// that is no convex shell) passes it.
constexpr std::size_t kWalkLooksPerTriangle = 256;
constexpr std::size_t kWalkLooksFloor = std::size_t{1} << 22;

// Whether a closed surface crosses itself: an edge of it passes through one of its triangles
// that has neither of the edge's corners, by more than the rounding of its size (two solids
// written into one face set that overlap, a shell folded through itself). Such a surface bounds
// no one solid: the library takes it and gives what its winding makes of it. A surface seen once
// from its centroid (see seen_once_from_inside) does not. Otherwise its corners at one point are
// taken as one (a profile that repeats a point), triangles of no area are passed over (nothing
// passes through them), and each edge is compared once with the triangles whose boxes meet its
// own, through an index that passes over the flat stretches it does not cross (an edge in the
// plane of a face, or ending on it, within a sixteenth of that rounding, passes through none of
// its triangles). A walk that would look at more than kWalkLooksPerTriangle triangles per
// triangle is cut short, and the surface counts as crossing itself (it is left out of the cut and
// marked, never cut wrong). Near-linear in the triangles, with stop points. Every index must name
// a vertex.
bool crosses_itself(MeshView m) {
  const std::size_t nv = m.vertices.size() / 3, nt = m.indices.size() / 3;
  if (nt < 4) return false;
  std::vector<Vec3d> p(nv);
  Box3d all;
  for (std::size_t i = 0; i < nv; ++i) {
    p[i] = {m.vertices[3 * i], m.vertices[3 * i + 1], m.vertices[3 * i + 2]};
    all.add(p[i]);
  }
  const Vec3d span = all.hi - all.lo;
  const double eps = 16.0 * std::numeric_limits<float>::epsilon() * std::sqrt(dot(span, span));
  if (seen_once_from_inside(p, m.indices, eps)) return false;
  check_stop_point();
  const std::vector<std::uint32_t> rep = same_points(m.vertices);
  // The triangles with area, by their corners' representatives, and the edges of every triangle
  // between two points, each once.
  std::vector<std::uint32_t> tris;
  std::vector<std::uint64_t> edges;
  tris.reserve(m.indices.size());
  edges.reserve(m.indices.size());
  for (std::size_t t = 0; t < nt; ++t) {
    const std::uint32_t v[3] = {rep[m.indices[3 * t]], rep[m.indices[3 * t + 1]], rep[m.indices[3 * t + 2]]};
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = v[k], b = v[(k + 1) % 3];
      if (a != b) edges.push_back(std::uint64_t{std::min(a, b)} << 32 | std::max(a, b));
    }
    const Vec3d n = cross(p[v[1]] - p[v[0]], p[v[2]] - p[v[0]]);
    if (!(dot(n, n) > 0)) continue;
    tris.insert(tris.end(), v, v + 3);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  check_stop_point();
  const SurfaceIndex index(p, tris, std::sqrt(dot(span, span)), eps / 16.0);
  const std::size_t budget = kWalkLooksFloor + kWalkLooksPerTriangle * nt;
  std::size_t looks = 0;
  for (std::size_t e = 0; e < edges.size(); ++e) {
    if (e % 1024 == 0) check_stop_point();
    const auto a = static_cast<std::uint32_t>(edges[e] >> 32), b = static_cast<std::uint32_t>(edges[e]);
    bool through = false;
    index.query(p[a], p[b], a, b, [&](std::uint32_t u) {
      if (++looks % 65536 == 0) check_stop_point();
      const std::uint32_t* f = &tris[3 * std::size_t{u}];
      if (f[0] == a || f[1] == a || f[2] == a || f[0] == b || f[1] == b || f[2] == b) return true;
      through = passes_through(p[a], p[b], p[f[0]], p[f[1]], p[f[2]], eps);
      return !through && looks <= budget;
    });
    if (through || looks > budget) return true;
  }
  return false;
}

}  // namespace

bool subtractable(MeshView cutter) {
#ifdef BRENLOW_FAULT_INJECTION
  std::uint64_t in = g_check_interrupt_in.load();
  while (in > 0 && !g_check_interrupt_in.compare_exchange_weak(in, in - 1)) {
  }
  struct Held {
    bool on;
    ~Held() {
      if (on) g_check_held.store(false);
    }
  } held{in == 1};
  if (held.on) {
    g_check_held.store(true);
    ::kill(::getpid(), SIGINT);
  }
  struct Counted {
    bool ended = false;
    ~Counted() {
      if (ended) ++g_checks_run;
    }
  } counted;
#endif
  // A surface whose every edge joins two triangles that run it opposite ways, of finite corners
  // named by its triangles and none named twice by one, is what the library takes: no need to
  // build the library's solid to know. It bounds one solid unless it crosses itself, which a walk
  // of its edges through an index of its triangles tells.
  const std::size_t nv = cutter.vertices.size() / 3;
  const bool plain =
      !cutter.vertices.empty() && cutter.vertices.size() % 3 == 0 && cutter.indices.size() % 3 == 0 &&
      std::all_of(cutter.vertices.begin(), cutter.vertices.end(), [](float x) { return std::isfinite(x); }) &&
      [&] {
        for (std::size_t t = 0; t + 2 < cutter.indices.size(); t += 3) {
          const std::uint32_t a = cutter.indices[t], b = cutter.indices[t + 1], c = cutter.indices[t + 2];
          if (a >= nv || b >= nv || c >= nv || a == b || b == c || a == c) return false;
        }
        return true;
      }();
  if (plain && is_closed_oriented(std::vector<std::uint32_t>(cutter.indices.begin(), cutter.indices.end()))) {
    const bool crossing = crosses_itself(cutter);
#ifdef BRENLOW_FAULT_INJECTION
    counted.ended = true;
#endif
    return !crossing;
  }
  const MeshCutResult judged = guard_library_call([&]() -> MeshCutResult {
    auto s = solid_of(cutter, SIZE_MAX);
    if (!s) return std::unexpected(s.error());
    return MeshBuffers{};
  });
  return judged.has_value();
}

bool within_vertex_budget(MeshView cutter) {
  const std::size_t nv = cutter.vertices.size() / 3;
  if (nv <= kMaxCutterVertices) return true;
  std::optional<MeshBuffers> joined;
  const MeshView given = joined_view(cutter, joined);
  const std::size_t count = given.vertices.size() / 3;
  if (count <= kMaxCutterVertices) return true;
  // Its coordinates in the frame it is cut in lie about as far out as they do measured from its
  // origin, which the tolerance of the simplification follows: it is taken no finer than there.
  double reach = 0;
  for (std::size_t i = 0; i + 2 < cutter.vertices.size(); i += 3) {
    for (int a = 0; a < 3; ++a) reach = std::max(reach, std::fabs(cutter.origin[a] + cutter.vertices[i + a]));
  }
  if (kept_by_simplifying(given, simplify_tolerance(cutter, reach), kMaxCutterVertices) > kMaxCutterVertices) {
    return false;
  }
  // Where it comes within the budget by its flat stretches and straight edges alone (those within
  // a small share of the tolerance, which the simplification surely removes), it is within it, as
  // far as the count tells; where only edges that bend within the tolerance would bring it there,
  // the simplification tells (one operation of the library, its fans' centres taken out first: a
  // fraction of the cut's cost).
  if (kept_by_simplifying(given, simplify_tolerance(cutter, reach) / 64.0, kMaxCutterVertices) <= kMaxCutterVertices) {
    return true;
  }
  const MeshCutResult judged = guard_library_call([&]() -> MeshCutResult {
    auto s = solid_of(cutter, kMaxCutterVertices, reach);
    if (!s) return std::unexpected(s.error());
    return MeshBuffers{};
  });
  return judged || judged.error().kind != MeshCutError::Kind::OverBudget;
}

MeshCutResult guard_library_call(const std::function<MeshCutResult()>& work) {
  try {
    MeshCutResult result;
    pool_library_call([&] { result = work(); });
    return result;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const Stopped&) {
    throw;  // the call was asked to stop between two steps of the work
  } catch (...) {
    return std::unexpected(MeshCutError{MeshCutError::Kind::Status, kLibraryException});
  }
}

namespace {

// The most cutters one library operation takes. A subtraction of more parts the host in pieces
// that each meet only their own cutters (see PieceCut): the library re-triangulates each host face
// with every cutter outline on it, at a cost that grows faster than their number (far faster along
// a row), while a piece's faces hold the outlines of its own cutters only. A subtraction within
// the most is one operation of the library, as it always was.
constexpr std::size_t kSolidsPerOperation = 1024;
// The most cutters subtracted from one piece of the host in one operation: a few dozen keep each
// operation short, and cost less than more (a piece of a row of overlapping holes with a hundred
// of them costs twice the time per hole).
constexpr std::size_t kCuttersPerPiece = 64;

#ifdef BRENLOW_FAULT_INJECTION
std::atomic<std::uint64_t> g_library_operations{0};
std::atomic<std::uint64_t> g_interrupt_at{0};
std::atomic<std::uint64_t> g_interrupt_in{0};  // operations to begin before the Ctrl-C
#endif

}  // namespace

#ifdef BRENLOW_FAULT_INJECTION
std::uint64_t library_operations_run() { return g_library_operations.load(); }
void interrupt_at_library_operation(std::uint64_t at) { g_interrupt_at.store(at); }
void interrupt_as_library_operation_begins(std::uint64_t n) { g_interrupt_in.store(n); }
std::uint64_t cutter_checks_run() { return g_checks_run.load(); }
void interrupt_as_cutter_check_begins(std::uint64_t n) { g_check_interrupt_in.store(n); }
std::uint64_t corners_given_to_simplify() { return g_corners_simplified.load(); }
#endif

namespace {

void cancel_operation(void* context) noexcept {
  try {
    static_cast<manifold::ExecutionContext*>(context)->Cancel();
  } catch (...) {
    // A cancellation that could not be asked for lets the operation run to its end.
  }
}

// A library operation evaluated here, whole (the status asks the library for the result); its
// status when it failed. With a `context`, a stop of the call meanwhile cancels it (through the
// call's request on this thread, or by whoever holds the context): the library looks for that
// between the booleans of its tree and throws its work away whole, and Stopped is thrown here.
// Short operations, of a piece's few dozen cutters, go without: a stop comes between them.
std::optional<MeshCutError> evaluated(manifold::Manifold& m, manifold::ExecutionContext* context = nullptr) {
  if (context) m = m.WithContext(*context);
  manifold::Manifold::Error status;
  {
    std::optional<StopHook> hook;
    if (context) hook.emplace(&cancel_operation, context);
#ifdef BRENLOW_FAULT_INJECTION
    std::uint64_t in = g_interrupt_in.load();
    while (in > 0 && !g_interrupt_in.compare_exchange_weak(in, in - 1)) {
    }
    if (in == 1) ::kill(::getpid(), SIGINT);
#endif
    status = m.Status();
  }
  if (status == manifold::Manifold::Error::Cancelled) throw Stopped{};
#ifdef BRENLOW_FAULT_INJECTION
  const std::uint64_t done = ++g_library_operations;
  if (done == g_interrupt_at.load()) ::kill(::getpid(), SIGINT);
#endif
  if (status != manifold::Manifold::Error::NoError) {
    return MeshCutError{MeshCutError::Kind::Status, static_cast<std::uint32_t>(status)};
  }
  return std::nullopt;
}

// `evaluated`, cancellable, for an operation that may run for seconds (of more cutters than a
// piece takes: a heap that no plane parts). Only the call's own thread learns of a stop (its probe
// asks the caller), and not while it runs the library: there the operation runs on a thread of its
// own, at work as the pool's threads are (a fork waits for it), while the call's thread waits for
// it at no work, probing, and cancels it when the call is asked to stop. Where the system refuses a thread, it
// runs on the call's thread after all. Elsewhere it runs here, the call's thread probing meanwhile.
std::optional<MeshCutError> evaluated_long(manifold::Manifold& m) {
  manifold::ExecutionContext context;
  if (!on_call_thread()) return evaluated(m, &context);
  ThreadResult<std::optional<MeshCutError>> run = async_thread([&m, &context] {
    const PoolWork at_work;
    // In an arena of the pool's as every other call into the library, so that its loops start no
    // worker of the threading library's own.
    std::optional<MeshCutError> e;
    pool_library_call([&] { e = evaluated(m, &context); });
    return e;
  });
  {
    // The call's thread waits at no work: a fork waits for the operation's thread, never for this
    // one, which waits for that thread.
    const PoolPause waiting;
    while (run.wait_for(kProbeInterval) != std::future_status::ready) {
      if (stop_requested()) {
        context.Cancel();
        run.wait();
        break;
      }
    }
  }
  return run.get();
}

double along(const Vec3d& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

// A plane across one axis that parts a set of cutters in two, and the cutters on each side (one
// that crosses the plane is on both).
struct Parting {
  int axis = 0;
  double at = 0;
  std::vector<std::size_t> below, above;
};

// The plane that parts the cutters `which` (by their boxes): across the axis along which their
// centres spread farthest, halfway between two ends of their boxes next to each other along it (so
// never flush with a cutter's face, where the piece and the cutter would leave a sliver between
// them), with between a quarter and three quarters of the centres below it, where the fewest
// cutters cross it (the nearest to the middle among equals). Ends closer than a millionth of the
// cutters' spread are taken as one. None where no such plane leaves at most three quarters of the
// cutters on each side (those it crosses counted on both).
std::optional<Parting> parting_plane(const std::vector<Box3d>& boxes, std::span<const std::size_t> which) {
  const std::size_t n = which.size();
  Box3d centres;
  for (std::size_t k : which) centres.add((boxes[k].lo + boxes[k].hi) * 0.5);
  int axis = 0;
  for (int a = 1; a < 3; ++a) {
    if (along(centres.hi, a) - along(centres.lo, a) > along(centres.hi, axis) - along(centres.lo, axis)) axis = a;
  }
  if (!(along(centres.hi, axis) > along(centres.lo, axis))) return std::nullopt;  // NaN too
  std::vector<double> centre(n), lo(n), hi(n);
  for (std::size_t k = 0; k < n; ++k) {
    const Box3d& b = boxes[which[k]];
    centre[k] = (along(b.lo, axis) + along(b.hi, axis)) * 0.5;
    lo[k] = along(b.lo, axis);
    hi[k] = along(b.hi, axis);
  }
  std::sort(centre.begin(), centre.end());
  std::sort(lo.begin(), lo.end());
  std::sort(hi.begin(), hi.end());
  std::vector<double> ends(lo);
  ends.insert(ends.end(), hi.begin(), hi.end());
  std::sort(ends.begin(), ends.end());
  const double apart = (ends.back() - ends.front()) * 1e-6;
  // The cutters a plane at x crosses: those that begin before it less those that end before it.
  auto crossing = [&](double x) {
    const auto begun = std::lower_bound(lo.begin(), lo.end(), x) - lo.begin();
    const auto ended = std::lower_bound(hi.begin(), hi.end(), x) - hi.begin();
    return begun > ended ? static_cast<std::size_t>(begun - ended) : std::size_t{0};
  };
  std::optional<double> best;
  std::size_t best_crossing = 0, best_off = 0;
  for (std::size_t i = 1; i < ends.size(); ++i) {
    if (!(ends[i] - ends[i - 1] > apart)) continue;
    const double x = ends[i - 1] + (ends[i] - ends[i - 1]) * 0.5;
    const auto below = static_cast<std::size_t>(std::lower_bound(centre.begin(), centre.end(), x) - centre.begin());
    if (below < std::max<std::size_t>(1, n / 4) || below > n - n / 4 || below == n) continue;
    const std::size_t c = crossing(x), off = below > n / 2 ? below - n / 2 : n / 2 - below;
    if (!best || c < best_crossing || (c == best_crossing && off < best_off)) {
      best = x;
      best_crossing = c;
      best_off = off;
    }
  }
  if (!best) return std::nullopt;
  Parting p;
  p.axis = axis;
  p.at = *best;
  for (std::size_t k : which) {
    const bool above = along(boxes[k].hi, axis) > p.at;
    if (above) p.above.push_back(k);
    if (!above || along(boxes[k].lo, axis) < p.at) p.below.push_back(k);
  }
  if (p.below.size() > n - n / 4 || p.above.size() > n - n / 4) return std::nullopt;
  return p;
}

// A subtraction of many cutters, one library operation at a time, with a stop (Ctrl-C) looked for
// between operations, never inside one. The host is parted by a plane between the cutters (see
// parting_plane) into two pieces, each to be cut by the cutters that reach its side of the plane
// (a cutter across the plane cuts both), again and again until a piece has no more than
// kCuttersPerPiece, or until no plane parts its cutters (a heap of nearly coincident ones, which
// one operation takes best), or until the cutters taken twice would pass the number given (the
// work at most doubles). Then each piece is cut, the pieces side by side on the pool, and the cut
// pieces are joined again pairwise, the joins of one level of partings side by side. The two pieces of a parting share their face on the plane,
// which the join takes away: the result is the host less every cutter, as one operation would
// make it, though its faces are split along the planes. Every operation meets a few dozen cutters
// (or a heap), so the time grows with the cutters' number near-linearly, in any layout. The
// planes depend on the cutters alone, and every solid the library numbers (the half-spaces of
// the partings) is made on the calling thread in one order, before the pieces run side by side:
// a call gives the same bytes however it is run.
class PieceCut {
 public:
  PieceCut(const std::vector<manifold::Manifold>& cutters, const std::vector<MeshView>& meshes) : cutters_(cutters) {
    boxes_.reserve(meshes.size());
    for (const MeshView& m : meshes) boxes_.push_back(box_of(m));
  }

  std::expected<manifold::Manifold, MeshCutError> cut(manifold::Manifold host, std::vector<std::size_t> all) {
    if (auto e = part(std::move(host), std::move(all), cutters_.size())) return std::unexpected(*e);
    std::vector<std::size_t> leaves;
    for (std::size_t k = 0; k < pieces_.size(); ++k) {
      if (pieces_[k].below == kNone) leaves.push_back(k);
    }
    // One piece (cutters that no plane parts) is one operation on this thread.
    if (leaves.size() == 1) {
      stop_point();
      if (auto e = subtract(pieces_[0])) return std::unexpected(*e);
      return std::move(pieces_[0].solid);
    }
    std::vector<std::optional<MeshCutError>> failed(leaves.size());
    pool_for(leaves.size(), [&](std::size_t i) {
      stop_point();
      failed[i] = subtract(pieces_[leaves[i]]);
    });
    for (const auto& e : failed) {
      if (e) return std::unexpected(*e);
    }
    // Joined level by level from the deepest partings up, the joins of a level side by side.
    std::size_t deepest = 0;
    for (const Piece& p : pieces_) deepest = std::max(deepest, p.depth);
    for (std::size_t level = deepest + 1; level-- > 0;) {
      std::vector<std::size_t> parted;
      for (std::size_t k = 0; k < pieces_.size(); ++k) {
        if (pieces_[k].depth == level && pieces_[k].below != kNone) parted.push_back(k);
      }
      std::vector<std::optional<MeshCutError>> join_failed(parted.size());
      pool_for(parted.size(), [&](std::size_t i) {
        stop_point();
        Piece& p = pieces_[parted[i]];
        p.solid = pieces_[p.below].solid + pieces_[p.above].solid;
        pieces_[p.below].solid = manifold::Manifold();
        pieces_[p.above].solid = manifold::Manifold();
        join_failed[i] = evaluated(p.solid);
      });
      for (const auto& e : join_failed) {
        if (e) return std::unexpected(*e);
      }
    }
    return std::move(pieces_[0].solid);
  }

 private:
  static constexpr std::size_t kNone = SIZE_MAX;
  struct Piece {
    manifold::Manifold solid;
    std::vector<std::size_t> which;  // its cutters, while it is not parted
    std::size_t depth = 0;           // the partings above it
    std::size_t below = kNone, above = kNone;
  };

  // Adds the piece, parted as far as it goes (see above), `spare` more cutters allowed twice.
  std::optional<MeshCutError> part(manifold::Manifold solid, std::vector<std::size_t> which, std::size_t spare,
                                   std::size_t depth = 0) {
    const std::size_t at = pieces_.size();
    pieces_.push_back(Piece{std::move(solid), std::move(which), depth});
    if (pieces_[at].which.size() <= kCuttersPerPiece) return std::nullopt;
    std::optional<Parting> parting = parting_plane(boxes_, pieces_[at].which);
    const std::size_t twice = parting ? parting->below.size() + parting->above.size() - pieces_[at].which.size() : 0;
    if (!parting || twice > spare) return std::nullopt;
    spare -= twice;
    manifold::vec3 normal(0.0, 0.0, 0.0);
    normal[parting->axis] = 1.0;
    stop_point();
    auto [above, below] = pieces_[at].solid.SplitByPlane(normal, parting->at);
    pieces_[at].solid = manifold::Manifold();
    pieces_[at].which.clear();
    if (auto e = evaluated(above)) return e;
    if (auto e = evaluated(below)) return e;
    pieces_[at].below = pieces_.size();
    if (auto e = part(std::move(below), std::move(parting->below), spare / 2, depth + 1)) return e;
    pieces_[at].above = pieces_.size();
    return part(std::move(above), std::move(parting->above), spare - spare / 2, depth + 1);
  }

  // The piece less its cutters, in its place.
  std::optional<MeshCutError> subtract(Piece& piece) {
    if (piece.solid.IsEmpty()) return std::nullopt;
    std::vector<manifold::Manifold> solids;
    solids.reserve(1 + piece.which.size());
    solids.push_back(std::move(piece.solid));
    for (std::size_t k : piece.which) solids.push_back(cutters_[k]);
    piece.solid = manifold::Manifold::BatchBoolean(solids, manifold::OpType::Subtract);
    return piece.which.size() > kCuttersPerPiece ? evaluated_long(piece.solid) : evaluated(piece.solid);
  }

  const std::vector<manifold::Manifold>& cutters_;
  std::vector<Box3d> boxes_;
  std::vector<Piece> pieces_;  // each after the one it was parted from
};

// The library's difference of the host and the cutters, with the parts that enclose nothing
// dropped. More cutters than one operation takes are subtracted from pieces of the host (see
// PieceCut).
MeshCutResult library_difference(MeshView host, const std::vector<MeshView>& cutters, const FlatPartCover& cover) {
  std::vector<manifold::Manifold> solids;
  solids.reserve(1 + cutters.size());
  auto h = solid_of(host, SIZE_MAX);
  if (!h) return std::unexpected(h.error());
  solids.push_back(std::move(*h));
  for (const MeshView& c : cutters) {
    auto s = solid_of(c, kMaxCutterVertices);
    if (!s) return std::unexpected(s.error());
    solids.push_back(std::move(*s));
  }
  if (cutters.size() > kSolidsPerOperation) {
    manifold::Manifold whole = std::move(solids[0]);
    solids.erase(solids.begin());
    std::vector<std::size_t> all(cutters.size());
    for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
    auto cut = PieceCut(solids, cutters).cut(std::move(whole), std::move(all));
    if (!cut) return std::unexpected(cut.error());
    stop_point();
    return mesh_of_result(*cut, &cover);
  }
  manifold::Manifold cut = manifold::Manifold::BatchBoolean(solids, manifold::OpType::Subtract);
  if (auto e = cutters.size() > kCuttersPerPiece ? evaluated_long(cut) : evaluated(cut)) return std::unexpected(*e);
  return mesh_of_result(cut, &cover);
}

// Whether a cutter face lies in one plane with a face of the host (either way round) or with a
// face of a cutter that faces it, the boxes of the two meeting: the only faces a sheet can come
// from that moving the cutters clear would remove. A cheap test on the operands, so that the search for sheets in the
// result, and the second cut, are left out where no face lies flush. It errs on the side of yes:
// the faces need not overlap.
bool cutter_face_lies_flush(MeshView host, const std::vector<MeshView>& cutters, double dist) {
  // Faces in one plane as the sheet search counts them (kFlushMaxAngle, every corner of each
  // within `dist` of the other's plane).
  Box3d host_box;
  for (std::size_t i = 0; i + 2 < host.vertices.size(); i += 3) {
    host_box.add(Vec3d{host.vertices[i], host.vertices[i + 1], host.vertices[i + 2]});
  }
  const Vec3d ref = host.vertices.size() < 3 ? Vec3d{} : (host_box.lo + host_box.hi) * 0.5;
  // Offsets are taken either way round: faces in one plane that face each other have them of
  // opposite signs.
  std::vector<Facet> cutter_faces;
  for (const MeshView& c : cutters) add_facets(cutter_faces, c.vertices, c.indices, ref, dist, 1);
  if (cutter_faces.empty()) return false;
  // Host faces are taken one at a time, and only where they reach the cutters' box.
  Box3d around;
  for (const Facet& f : cutter_faces) around.add(Box3d{f.lo, f.hi});
  const Vec3d near_lo = around.lo - Vec3d{dist, dist, dist}, near_hi = around.hi + Vec3d{dist, dist, dist};
  double reach = 0;
  for (const Facet& f : cutter_faces) {
    for (const Vec3d& q : f.p) reach = std::max(reach, std::sqrt(dot(q - ref, q - ref)));
  }
  for (std::size_t i = 0; i + 2 < host.vertices.size(); i += 3) {
    const Vec3d q{host.vertices[i], host.vertices[i + 1], host.vertices[i + 2]};
    reach = std::max(reach, std::sqrt(dot(q - ref, q - ref)));
  }
  // Faces in one plane have offsets that differ by their distance from each other's plane plus
  // the angle between their normals times their distance from the reference.
  const double window = 2.0 * dist + kFlushMaxAngle * reach;
  auto within = [&](const Facet& f, const Facet& plane) {
    return std::all_of(f.p.begin(), f.p.end(),
                       [&](const Vec3d& q) { return std::fabs(dot(plane.n, q - plane.p[0])) <= dist; });
  };
  // Only cutter faces are indexed, by normal and box: host faces are never compared with each
  // other, and a face is compared only with those near it.
  const FacetIndex index(facet_entries(cutter_faces), kFlushNormalSlack, dist);
  std::vector<std::uint32_t> near;
  // Whether a face of the index lies in one plane with `a`, facing the same way (sense 1) or
  // opposite ways (sense -1).
  auto flush_with = [&](const Facet& a, int sense) {
    index.find(a.n * static_cast<double>(sense), a.lo, a.hi, near);
    for (std::uint32_t i : near) {
      const Facet& b = cutter_faces[i];
      if (&b == &a || std::fabs(std::fabs(a.offset) - std::fabs(b.offset)) > window) continue;
      if (sense * dot(a.n, b.n) < kFlushCosParallel || !boxes_meet(a, b, dist)) continue;
      if (within(a, b) && within(b, a)) return true;
    }
    return false;
  };
  // A host face flush with a cutter face either way round; two cutter faces matter only facing
  // each other (where cutters meet face to face): the two triangles of one face of a cutter lie
  // in one plane too.
  const std::size_t nv = host.vertices.size() / 3;
  const std::array<double, 3> from{near_lo.x, near_lo.y, near_lo.z}, to{near_hi.x, near_hi.y, near_hi.z};
  auto apart = [&](std::size_t t) {
    for (int axis = 0; axis < 3; ++axis) {
      int below = 0, above = 0;
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t v = host.indices[t + k];
        if (v >= nv) return false;  // left for facet_at to refuse
        const double x = host.vertices[3 * std::size_t{v} + axis];
        below += x < from[axis];
        above += x > to[axis];
      }
      if (below == 3 || above == 3) return true;
    }
    return false;
  };
  for (std::size_t t = 0; t + 2 < host.indices.size(); t += 3) {
    if (apart(t)) continue;
    const std::optional<Facet> a = facet_at(host.vertices, host.indices, t, ref, dist, 0);
    if (a && (flush_with(*a, 1) || flush_with(*a, -1))) return true;
  }
  for (const Facet& a : cutter_faces) {
    if (flush_with(a, -1)) return true;
  }
  return false;
}

// The frame a cut is made in: the coordinates moved, axis by axis, to a point of the host by a
// 64-bit shift where the host lies away from the origin by more than its own size. There the
// host's coordinates are the same floats less the shift, exactly, and their resolution is that
// of the host's size: a thin plate far from its origin is as thick to the cut as one at it.
// Cutters are moved alike. A result is moved back, and a corner that was the host's comes back as
// the very float it was.
class HostFrame {
 public:
  HostFrame(MeshView host, const std::vector<MeshView>& cutters) : host_(host), cutters_(cutters) {
    const std::span<const float> v = host.vertices;
    if (v.empty() || v.size() % 3 != 0) {
      for (MeshView& c : cutters_) c.origin = {};  // refused before any is looked at
      return;
    }
    double reach2 = 0;
    std::array<double, 3> lo{}, hi{};
    lo.fill(std::numeric_limits<double>::infinity());
    hi.fill(-std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < v.size(); i += 3) {
      double r2 = 0;
      for (int a = 0; a < 3; ++a) {
        const double x = v[i + a];
        lo[a] = std::min(lo[a], x);
        hi[a] = std::max(hi[a], x);
        r2 += x * x;
      }
      reach2 = std::max(reach2, r2);
    }
    rounded_at_ = std::sqrt(reach2);
    for (int a = 0; a < 3; ++a) {
      const double extent = hi[a] - lo[a], near = std::min(std::fabs(lo[a]), std::fabs(hi[a]));
      if (!std::isfinite(extent) || !(lo[a] * hi[a] > 0) || !(near > extent)) continue;
      // A multiple of the spacing of floats at the far end (and of a power of two near the
      // extent), so that every host coordinate less it is a float.
      const double far = std::max(std::fabs(lo[a]), std::fabs(hi[a]));
      double step = float_spacing(far);
      if (extent > step) step = std::max(step, std::ldexp(1.0, std::ilogb(extent)));
      shift_[a] = std::round((lo[a] + hi[a]) / 2.0 / step) * step;
      for (std::size_t i = a; i < v.size() && shift_[a] != 0.0; i += 3) {
        if (static_cast<double>(static_cast<float>(v[i] - shift_[a])) + shift_[a] != v[i]) shift_[a] = 0.0;
      }
    }
    moved_ = shift_[0] != 0.0 || shift_[1] != 0.0 || shift_[2] != 0.0;
    if (moved_) {
      host_vertices_ = moved(host.vertices, {});
      host_.vertices = host_vertices_;
    }
    cutter_vertices_.reserve(cutters.size());
    for (MeshView& c : cutters_) {
      if (!moved_ && c.origin == std::array<double, 3>{}) continue;
      cutter_vertices_.push_back(moved(c.vertices, c.origin));
      c.vertices = cutter_vertices_.back();
      c.origin = {};
    }
  }

  MeshView host() const { return host_; }
  const std::vector<MeshView>& cutters() const { return cutters_; }
  // The farthest host vertex's distance from the origin of the coordinates as given: where they
  // were rounded to floats.
  double rounded_at() const { return rounded_at_; }

  // The result in the coordinates as given. Corners that moving back makes one (distinct in the
  // host's frame, one float as given) are joined where that leaves the mesh closed.
  MeshCutResult restored(MeshCutResult r) const {
    if (!r || !moved_) return r;
    std::vector<float>& v = r->vertices;
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = to_f32(static_cast<double>(v[i]) + shift_[i % 3]);
    clean_thin_triangles(*r, 0.0, 0.0);
    return r;
  }

 private:
  // Vertices measured from `origin` (in the host's coordinates), in the host's frame.
  std::vector<float> moved(std::span<const float> v, const std::array<double, 3>& origin) const {
    std::vector<float> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      out[i] = to_f32(static_cast<double>(v[i]) + (origin[i % 3] - shift_[i % 3]));
    }
    return out;
  }

  std::array<double, 3> shift_{};
  bool moved_ = false;
  double rounded_at_ = 0;
  MeshView host_;
  std::vector<MeshView> cutters_;
  std::vector<float> host_vertices_;
  std::vector<std::vector<float>> cutter_vertices_;
};

// An order of cutters that does not depend on the order they are given in: by the bytes of their
// vertices, then of their triangles.
bool before(const MeshView& a, const MeshView& b) {
  auto order = [](auto x, auto y) {
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    return x.empty() ? 0 : std::memcmp(x.data(), y.data(), x.size_bytes());
  };
  const int c = order(a.vertices, b.vertices);
  return c != 0 ? c < 0 : order(a.indices, b.indices) < 0;
}

// Whether a mesh's mean thickness (twice its volume over its area) passes `dist`. Buffers the
// subtraction refuses pass, to be refused there.
bool thicker_than(MeshView m, double dist) {
  const std::size_t nv = m.vertices.size() / 3;
  if (m.vertices.size() % 3 != 0 || m.indices.size() % 3 != 0) return true;
  auto at = [&](std::uint32_t i) { return Vec3d{m.vertices[3 * i], m.vertices[3 * i + 1], m.vertices[3 * i + 2]}; };
  double volume6 = 0, area2 = 0;
  for (std::size_t t = 0; t < m.indices.size(); t += 3) {
    if (m.indices[t] >= nv || m.indices[t + 1] >= nv || m.indices[t + 2] >= nv) return true;
    const Vec3d a = at(m.indices[t]), b = at(m.indices[t + 1]), c = at(m.indices[t + 2]);
    volume6 += dot(a, cross(b, c));
    const Vec3d n = cross(b - a, c - a);
    area2 += std::sqrt(dot(n, n));
  }
  return 2.0 * std::fabs(volume6 / 6.0) > dist * (area2 / 2.0);
}

// The spacing of floats at a mesh's farthest coordinate: the resolution of its corners.
double resolution(std::span<const float> v) {
  float reach = 0;
  for (float x : v) reach = std::max(reach, std::fabs(x));
  return std::numeric_limits<float>::epsilon() * reach;
}

// Six times the volume and twice the area of a mesh, measured from its first vertex; none when
// its buffers are refused (they are refused by the cut, later).
std::optional<std::pair<double, double>> volume_and_area(MeshView m) {
  if (m.vertices.empty() || m.indices.empty() || !valid(m)) return std::nullopt;
  std::pair<double, double> va;
  measure(m, Vec3d{m.vertices[0], m.vertices[1], m.vertices[2]}, va.first, va.second);
  return va;
}

// The cutters (in the host's frame; `given`, as given) that take part in a cut, by index in
// the order given. A copy of an earlier cutter (the same floats in the host's frame) is left out.
// So is a closed cutter that encloses no volume at the resolution of its own coordinates (thinner
// on the mean than a quarter of their spacing) or of the cut (thinner than `size_flush`, the flush
// distance of the host's size, and holding no more than the float precision of the host's
// volume), counted in `empty`. Where the spacing of its coordinates as given is coarser than
// `depth` and it lies within that spacing of the host, rounding may have flattened a cutter that
// reached into the host (an opening far out): it is left out and counted all the same, since no
// float of it tells what it held, and the others cut. What it may have held is no more than a
// slab of that spacing over its faces, nor than the host's share of its box grown by that spacing;
// it is taken as the larger of the two, since rounding may have left it too little face for a
// slab to tell (a box a few steps of the floats across, collapsed to a line). Where that passes
// what the cut's distance allows the host's own faces (`depth` over them), `doubtful` is set: the
// result may be off by more.
// A cutter whose coordinates as given are coarser than `coarse` (the rounding of the host's own)
// cuts with its corners where rounding put them; where slabs of their spacings over the faces of
// all such cutters hold more than a share of what they hold together, what the cut removes may be
// off by that much, and `doubtful` is set.
// The share of what the cutters hold that the rounding of their corners may change before the cut
// reads unreliable.
constexpr double kDistortedShare = 0.05;

std::vector<std::size_t> cutters_that_cut(MeshView host, const std::vector<MeshView>& framed,
                                          const std::vector<MeshView>& given, double depth, double size_flush,
                                          double coarse, std::size_t& empty, bool& doubtful) {
  const std::size_t n = framed.size();
  std::vector<std::size_t> order(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return before(framed[a], framed[b]); });
  std::vector<char> copy(n, 0);
  for (std::size_t i = 1; i < n; ++i) {
    const std::size_t a = order[i - 1], b = order[i];
    copy[b] = !before(framed[a], framed[b]) && !before(framed[b], framed[a]);
  }
  const Box3d hbox = box_of(host);
  std::optional<std::pair<double, double>> host_measures;  // measured when first needed
  auto host_measure = [&] {
    if (!host_measures) host_measures = volume_and_area(host).value_or(std::pair<double, double>{0.0, 0.0});
    return std::pair<double, double>{std::fabs(host_measures->first), host_measures->second};
  };
  auto host_six_volume = [&] { return host_measure().first; };
  double flattened_area2 = 0;  // twice the area of the cutters rounding may have flattened, times their spacing
  // Of the cutters that cut with corners rounding may have moved far: slabs of their spacings
  // over their faces, and what they hold.
  double distorted_slabs = 0, distorted_held = 0;
  std::vector<std::size_t> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (copy[k]) continue;
    const std::optional<std::pair<double, double>> va = volume_and_area(framed[k]);
    if (!va) {
      out.push_back(k);
      continue;
    }
    const double spacing = rounding_of(given[k].vertices);
    // A solid of one step of the coordinates is a third of a step thick. One thinner on the mean
    // than the flush distance that the host's size alone sets (wherever it lies) has sides that
    // are one face to the cut; it is left out where all it holds is within the float precision of
    // the host's volume. Only a closed cutter encloses anything: an open one is left for the cut
    // to refuse.
    const double mean_thickness_times_area = std::fabs(va->first) / 3.0, half_area = va->second / 2.0;
    const bool thin = mean_thickness_times_area <= spacing / 4.0 * half_area ||
                      (mean_thickness_times_area <= size_flush * half_area &&
                       std::fabs(va->first) <= 16.0 * std::numeric_limits<float>::epsilon() * host_six_volume());
    if (!thin ||
        !is_closed_oriented(std::vector<std::uint32_t>(framed[k].indices.begin(), framed[k].indices.end()))) {
      // A cutter whose coordinates as given are far coarser than the host's (an opening far from
      // its item's origin in a face set's host, whose points are kept about a corner of their own)
      // cuts with its corners where rounding put them. Judged over the whole host, by what all
      // such cutters hold together, whatever the host's size.
      if (spacing > coarse && box_of(framed[k]).meets(hbox, spacing)) {
        distorted_slabs += spacing * half_area;
        distorted_held += std::fabs(va->first) / 6.0;
      }
      out.push_back(k);
      continue;
    }
    const Box3d cbox = box_of(framed[k]);
    if (spacing > depth && cbox.meets(hbox, spacing)) {
      const double x = std::min(cbox.hi.x + spacing, hbox.hi.x) - std::max(cbox.lo.x - spacing, hbox.lo.x);
      const double y = std::min(cbox.hi.y + spacing, hbox.hi.y) - std::max(cbox.lo.y - spacing, hbox.lo.y);
      const double z = std::min(cbox.hi.z + spacing, hbox.hi.z) - std::max(cbox.lo.z - spacing, hbox.lo.z);
      const double boxed = x > 0 && y > 0 && z > 0 ? x * y * z : 0.0;
      flattened_area2 += std::max(spacing * va->second, 2.0 * boxed);
    }
    ++empty;
  }
  const bool distorted = distorted_slabs > kDistortedShare * distorted_held;
  doubtful = distorted || flattened_area2 > depth * host_measure().second;
  return out;
}

}  // namespace

MeshCutResult subtract_meshes(MeshView host, const std::vector<MeshView>& given_cutters, std::size_t* empty_cutters,
                              bool* doubtful) {
  ScopedCutTimer timer(&CutTimings::subtraction_ms);
  if (empty_cutters) *empty_cutters = 0;
  if (doubtful) *doubtful = false;
  std::size_t left_out = 0;
  const MeshView given = host;
  // Closed shells written inside out are turned, each on its own, before anything else looks at
  // them.
  std::deque<std::vector<std::uint32_t>> turned;
  std::vector<MeshView> outward;
  for (std::size_t k = 0; k < given_cutters.size(); ++k) {
    FacedShells t = faced_outwards(given_cutters[k]);
    if (t.undecided) return std::unexpected(MeshCutError{MeshCutError::Kind::Unresolved, 0});
    if (!t.indices) continue;
    if (outward.empty()) outward = given_cutters;
    turned.push_back(std::move(*t.indices));
    outward[k].indices = turned.back();
  }
  const std::vector<MeshView>& cutters = outward.empty() ? given_cutters : outward;
  const HostFrame frame(host, cutters);
  host = frame.host();
  // The flush distance that the host's size alone sets (wherever it lies), and the cut's: no less
  // than what rounding puts between faces where the coordinates were rounded.
  const double size_flush = flush_distance(host.vertices, 0.0);
  const double dist = std::max(size_flush, coordinate_resolution(frame.rounded_at()));
  // A host no thicker than that distance, on the mean, cannot be told from the sheets a cut may
  // leave: it is not cut (a plate far from the origin of coordinates too coarse to hold it).
  if (!thicker_than(host, dist)) return std::unexpected(MeshCutError{MeshCutError::Kind::Unresolved, 0});
  // How far the cut's faces may lie from the exact cut's: the rounding of the host's coordinates
  // (a unit and a half in the last place where they were rounded; near the origin, the host's own
  // flush distance).
  const double rounded_at = frame.rounded_at();
  const double ulp = float_spacing(rounded_at);
  double origin2 = 0;  // the farthest host vertex's distance from the origin, squared, in the frame
  for (std::size_t i = 0; i + 2 < host.vertices.size(); i += 3) {
    const Vec3d p{host.vertices[i], host.vertices[i + 1], host.vertices[i + 2]};
    origin2 = std::max(origin2, dot(p, p));
  }
  // The rounding of the host's own coordinates, and the distance the cut's faces may lie off.
  const double coarse = std::max(coordinate_resolution(std::sqrt(origin2)), 1.5 * ulp);
  const double depth = std::max(size_flush, coarse);
  // The cutters that take part: a copy of another is the one cutter, and one that encloses no
  // volume removes nothing and is left out; so is one that rounding may have flattened (the
  // spacing of its coordinates as given is coarser than `depth`), and where it may have held more
  // than the cut's distance allows, the result is doubtful.
  bool flattened = false;
  const std::vector<std::size_t> used =
      cutters_that_cut(host, frame.cutters(), cutters, depth, size_flush, coarse, left_out, flattened);
  if (empty_cutters) *empty_cutters = left_out;
  if (doubtful) *doubtful = flattened;
  std::vector<MeshView> taking;
  taking.reserve(used.size());
  for (std::size_t k : used) taking.push_back(frame.cutters()[k]);
  bool changed = true;
  // Whether a distance decided anything of the cut: a cutter left out as enclosing no volume,
  // parts joined where they touch, a cutter settled as only touching the host, the library's cut
  // (with its flush covers and lifted cutters), thin triangles cleaned away. Where none did, every
  // cutter was cut, or missed the host, by the convex cut in general position (no host corner
  // within its distance of a cutter's face, no cutter corner or edge on the host's): the result is
  // the exact cut with its new corners rounded to floats, which the check below cannot fault.
  bool decided = left_out > 0;
  MeshCutResult out = guard_library_call([&]() -> MeshCutResult {
    // A cutter made of parts that touch face to face goes in as the one solid they make.
    std::vector<MeshBuffers> joined;
    joined.reserve(taking.size());
    std::vector<MeshView> views = taking;
    for (MeshView& c : views) {
      if (auto j = join_touching_parts(c, dist)) {
        decided = true;
        joined.push_back(std::move(*j));
        c = {joined.back().vertices, joined.back().indices};
      }
    }
    // The cutters are taken in an order of their own, not in the order given: the same cutters
    // in any order give the same bytes.
    std::stable_sort(views.begin(), views.end(), before);
    // Convex cutters apart from the others are taken first without the library, and so are those
    // that remove nothing (that only touch the host from outside, or copies); the library
    // subtracts the rest from what is left.
    const bool within_budget = std::all_of(views.begin(), views.end(), [](const MeshView& c) {
      return c.vertices.size() / 3 <= kMaxCutterVertices;
    });
    std::optional<MeshBuffers> pre;
    if (within_budget) {
      std::vector<bool> taken;
      bool settled = false;
      pre = subtract_convex_cutters(host, views, taken, dist, std::min(dist, coordinate_resolution(frame.rounded_at())),
                                    &settled);
      decided = decided || settled;
      std::vector<MeshView> rest;
      for (std::size_t k = 0; k < views.size(); ++k) {
        if (taken.empty() || !taken[k]) rest.push_back(views[k]);
      }
      views = std::move(rest);
      if (pre) host = {pre->vertices, pre->indices};
      if (views.empty()) {
        if (pre) return std::move(*pre);
        // Nothing was removed: the host comes back as it was given, byte for byte.
        changed = false;
        MeshBuffers same;
        same.vertices.assign(given.vertices.begin(), given.vertices.end());
        same.indices.assign(given.indices.begin(), given.indices.end());
        return same;
      }
    }
    decided = true;
    // Lifted cutters lie up to twice the distance from where they were.
    const FlatPartCover cover{views, dist, 3.0 * dist};
    MeshCutResult r = library_difference(host, views, cover);
    if (!r || !cutter_face_lies_flush(host, views, dist) || !has_sheet(r->vertices, r->indices, dist)) return r;
    // A sheet where a cutter lay flush with the host (or with another cutter) up to rounding: the
    // cutters are moved clear of the faces they lie flush with and subtracted again. The second
    // result stands only when it has no sheet left.
    const std::optional<std::vector<MeshBuffers>> lifted = lift_flush_cutters(host, views, dist);
    if (!lifted) return r;
    std::vector<MeshView> moved;
    for (const MeshBuffers& c : *lifted) moved.push_back({c.vertices, c.indices});
    MeshCutResult again = library_difference(host, moved, cover);
    if (again && !has_sheet(again->vertices, again->indices, dist)) return again;
    return r;
  });
  if (!out) return out;
  // Whichever way the cut was made, its thin triangles go where no vertex leaves the planes of
  // its faces.
  if (changed && clean_thin_triangles(*out, dist, resolution(out->vertices)) > 0) decided = true;
  // The result stands only when it removed what the cutters overlap of the host, within `depth`:
  // a cutter settled as flush or as touching from outside though it reaches in by more, or a
  // host dropped as a sheet, leaves the host uncut (Unresolved), for the caller to count and mark.
  // A result that stands is sure only within the rounding of its corners (a unit and a half in
  // the last place of the host's coordinates in its frame): where the cut's distance decided more
  // of the volume than that and the float precision of the host's volume (a cutter reaching in by
  // a few units in the last place far out, or a graze on a plate a few of them thick, taken as
  // touching), it is doubtful.
  const MeshView framed = frame.host();
  const double rounding = 1.5 * float_spacing(resolution(framed.vertices) / std::numeric_limits<float>::epsilon());
  bool distorted = false;
  const bool trusted =
      !decided || (changed ? cut_removes_its_share(framed, taking, out->vertices, out->indices, depth, rounding, &distorted)
                           : cut_removes_its_share(framed, taking, framed.vertices, framed.indices, depth, rounding,
                                                   &distorted));
  if (!trusted) return std::unexpected(MeshCutError{MeshCutError::Kind::Unresolved, 0});
  if (doubtful && distorted) *doubtful = true;
  if (!changed) return out;
  return frame.restored(std::move(out));
}

MeshCutResult combine_meshes(MeshView first, MeshView second, SolidCombination op) {
  const HostFrame frame(first, {second});
  return frame.restored(guard_library_call([&]() -> MeshCutResult {
    auto a = solid_of(frame.host(), SIZE_MAX);
    if (!a) return std::unexpected(a.error());
    auto b = solid_of(frame.cutters()[0], kMaxCutterVertices);
    if (!b) return std::unexpected(b.error());
    return mesh_of_result(op == SolidCombination::Union ? *a + *b : *a ^ *b, nullptr);
  }));
}

bool surface_crosses_itself(MeshView m) { return crosses_itself(m); }

}  // namespace brenlow::mesh
