#include "geometry/clip/convex_cut.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>

#include "geometry/clip/box_tree.h"
#include "geometry/clip/cut_caps.h"
#include "geometry/clip/sheets.h"
#include "geometry/triangulate.h"
#include "util/hashing.h"
#include "util/stop.h"

namespace brenlow::mesh {
namespace {

using Segment = std::array<std::uint32_t, 2>;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Cutters of more faces are left to the mesh boolean (face sets are 64-bit masks).
constexpr std::size_t kMaxFaces = 64;
// Operands with a coordinate beyond this are left to the mesh boolean.
constexpr double kMaxCoordinate = 1e18;

struct Face {
  Vec3d n;  // unit, outwards
  double d = 0;
};

// A convex cutter: its face planes, and its edges (where two faces meet) between its corners.
struct ConvexSolid {
  std::vector<Vec3d> corners;
  std::vector<Face> faces;
  struct Edge {
    std::uint32_t a, b;  // corners
    std::uint32_t f, g;  // faces either side
  };
  std::vector<Edge> edges;
  Box3d box;
  double flush = 0;  // the flush distance of its own coordinates
};

// The cutter as a convex solid, or none when it is not one: not closed, a face whose corners do
// not lie in one plane, a corner beyond a face's plane, corners that lie on a face they do not
// bound (a solid near the edge of being convex), or too many faces.
std::optional<ConvexSolid> convex_solid(MeshView m, double eps) {
  const std::size_t nv = m.vertices.size() / 3, nt = m.indices.size() / 3;
  if (nv < 4 || nt < 4) return std::nullopt;
  std::vector<std::uint32_t> idx(m.indices.begin(), m.indices.end());
  if (!is_closed_oriented(idx)) return std::nullopt;
  std::vector<Vec3d> p(nv);
  for (std::size_t i = 0; i < nv; ++i) p[i] = {m.vertices[3 * i], m.vertices[3 * i + 1], m.vertices[3 * i + 2]};

  // Triangles grouped into faces: normals alike, corners within eps of the face's plane (a long,
  // narrow face's triangles, rounded to floats, may differ in normal by more than a milliradian).
  // Each face's plane is that of its largest triangle.
  std::vector<std::pair<double, std::uint32_t>> by_area(nt);
  std::vector<Vec3d> normal(nt);
  for (std::size_t t = 0; t < nt; ++t) {
    const Vec3d a = p[idx[3 * t]], b = p[idx[3 * t + 1]], q = p[idx[3 * t + 2]];
    const Vec3d n = cross(b - a, q - a);
    normal[t] = normalised(n);
    if (dot(normal[t], normal[t]) < 0.5) return std::nullopt;
    by_area[t] = {-dot(n, n), static_cast<std::uint32_t>(t)};
  }
  std::sort(by_area.begin(), by_area.end());
  constexpr double kCosAlike = 0.99;
  ConvexSolid c;
  std::vector<std::uint32_t> face_of(nt);
  for (const auto& [area, t] : by_area) {
    const Vec3d a = p[idx[3 * t]], b = p[idx[3 * t + 1]], q = p[idx[3 * t + 2]];
    const Vec3d n = normal[t];
    std::uint32_t f = kNone;
    for (std::size_t k = 0; k < c.faces.size() && f == kNone; ++k) {
      const Face& face = c.faces[k];
      if (dot(face.n, n) > kCosAlike && std::fabs(dot(face.n, a) - face.d) <= eps &&
          std::fabs(dot(face.n, b) - face.d) <= eps && std::fabs(dot(face.n, q) - face.d) <= eps) {
        f = static_cast<std::uint32_t>(k);
      }
    }
    if (f == kNone) {
      if (c.faces.size() == kMaxFaces) return std::nullopt;
      f = static_cast<std::uint32_t>(c.faces.size());
      c.faces.push_back({n, dot(n, (a + b + q) * (1.0 / 3.0))});
    }
    face_of[t] = f;
  }
  if (c.faces.size() < 4) return std::nullopt;

  // Every corner behind every face's plane, on exactly the faces around it.
  std::vector<std::uint64_t> around(nv, 0);
  for (std::size_t t = 0; t < nt; ++t) {
    for (int k = 0; k < 3; ++k) around[idx[3 * t + k]] |= std::uint64_t{1} << face_of[t];
  }
  for (std::size_t i = 0; i < nv; ++i) {
    if (around[i] == 0) continue;  // a vertex no triangle uses
    std::uint64_t on = 0;
    for (std::size_t f = 0; f < c.faces.size(); ++f) {
      const double s = dot(c.faces[f].n, p[i]) - c.faces[f].d;
      if (s > eps) return std::nullopt;
      if (s >= -eps) on |= std::uint64_t{1} << f;
    }
    if (on != around[i]) return std::nullopt;
  }

  // Edges: mesh edges between triangles of different faces.
  HashMap<std::uint64_t, std::uint32_t> face_left;  // directed edge -> face of its triangle
  face_left.reserve(3 * nt);
  for (std::size_t t = 0; t < nt; ++t) {
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = idx[3 * t + k], b = idx[3 * t + (k + 1) % 3];
      face_left[directed_edge(a, b)] = face_of[t];
    }
  }
  std::vector<std::uint32_t> corner_of(nv, kNone);
  auto corner = [&](std::uint32_t v) {
    if (corner_of[v] == kNone) {
      corner_of[v] = static_cast<std::uint32_t>(c.corners.size());
      c.corners.push_back(p[v]);
      c.box.add(p[v]);
    }
    return corner_of[v];
  };
  // In triangle order, so that the numbering (and with it the result's) is the same every run.
  for (std::size_t t = 0; t < nt; ++t) {
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = idx[3 * t + k], b = idx[3 * t + (k + 1) % 3];
      if (a > b) continue;
      const auto other = face_left.find(directed_edge(b, a));
      if (other == face_left.end()) return std::nullopt;
      if (other->second == face_of[t]) continue;
      c.edges.push_back({corner(a), corner(b), face_of[t], other->second});
    }
  }
  if (c.edges.size() < 6) return std::nullopt;
  c.flush = flush_distance(m.vertices);
  return c;
}

// The generalised winding number of a closed triangle mesh about a point: 1 inside, 0 outside.
// The winding number of the triangles about x, those marked in `dead` (when given) left out.
double winding_number(const std::vector<Vec3d>& v, const std::vector<Tri>& tris, Vec3d x,
                      const std::vector<char>* dead = nullptr) {
  double total = 0;
  for (std::size_t i = 0; i < tris.size(); ++i) {
    if (dead && (*dead)[i]) continue;
    const Tri& t = tris[i];
    const Vec3d a = v[t[0]] - x, b = v[t[1]] - x, c = v[t[2]] - x;
    const double la = std::sqrt(dot(a, a)), lb = std::sqrt(dot(b, b)), lc = std::sqrt(dot(c, c));
    const double num = dot(a, cross(b, c));
    const double den = la * lb * lc + dot(a, b) * lc + dot(b, c) * la + dot(c, a) * lb;
    total += 2.0 * std::atan2(num, den);
  }
  return total / (4.0 * 3.14159265358979323846);
}

double orient(Vec2d a, Vec2d b, Vec2d c) { return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x); }

// A triangle's least height: twice its area over its longest side (0 for one without area).
double least_height(Vec2d a, Vec2d b, Vec2d c) {
  auto length2 = [](Vec2d p, Vec2d q) { return (q.x - p.x) * (q.x - p.x) + (q.y - p.y) * (q.y - p.y); };
  const double longest = std::sqrt(std::max({length2(a, b), length2(b, c), length2(c, a)}));
  return longest > 0 ? std::fabs(orient(a, b, c)) / longest : 0.0;
}

// A loop that turns the same way, and clearly so, at every corner is fanned from its first
// corner (most faces of a cut are: the sides of a hole, a corner cut off a triangle), when no
// triangle of the fan is thinner than `flat`; false for any other loop.
bool fan_if_convex(const std::vector<Vec2d>& r, const std::vector<std::uint32_t>& ids, std::vector<Tri>& out,
                   double flat) {
  const std::size_t n = r.size();
  double area2 = 0;
  for (std::size_t i = 0; i < n; ++i) area2 += r[i].x * r[(i + 1) % n].y - r[(i + 1) % n].x * r[i].y;
  const double sign = area2 > 0 ? 1.0 : -1.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Vec2d a = r[(i + n - 1) % n], b = r[i], c = r[(i + 1) % n];
    const double ux = b.x - a.x, uy = b.y - a.y, vx = c.x - b.x, vy = c.y - b.y;
    const double turn = (ux * vy - uy * vx) * sign;
    if (!(turn > 1e-9 * (ux * ux + uy * uy + vx * vx + vy * vy))) return false;
  }
  for (std::size_t i = 1; i + 1 < n; ++i) {
    if (!(least_height(r[0], r[i], r[i + 1]) >= flat)) return false;
  }
  for (std::size_t i = 1; i + 1 < n; ++i) {
    if (sign > 0) {
      out.push_back({ids[0], ids[i], ids[i + 1]});
    } else {
      out.push_back({ids[0], ids[i + 1], ids[i]});
    }
  }
  return true;
}

double signed_area2(const std::vector<Vec2d>& r) {
  double a = 0;
  for (std::size_t i = 0; i < r.size(); ++i) a += orient({0, 0}, r[i], r[(i + 1) % r.size()]);
  return a;
}

// Ear clipping for the small polygons of a cut (a triangle with a hole through it, a face notched
// by a hole): the outline counter-clockwise, each hole joined to it by a bridge (from its
// rightmost point to the outline point it sees first), then ears cut off one at a time. Every
// point stays a corner; no triangle is thinner than `flat` (a point on a straight stretch of the
// outline is no corner to cut off, only one to cut to). False when it cannot finish (the library's
// triangulation is then used).
constexpr std::size_t kMaxEarClipPoints = 96;

bool clip_ears(std::vector<std::vector<Vec2d>> rings, std::vector<std::vector<std::uint32_t>> ids,
               std::vector<Tri>& out, double flat) {
  std::size_t total = 0;
  for (const auto& r : rings) total += r.size();
  if (total > kMaxEarClipPoints) return false;
  // The outline counter-clockwise, holes clockwise.
  for (std::size_t k = 0; k < rings.size(); ++k) {
    const double a = signed_area2(rings[k]);
    if (a == 0) return false;
    if ((k == 0) != (a > 0)) {
      std::reverse(rings[k].begin(), rings[k].end());
      std::reverse(ids[k].begin(), ids[k].end());
    }
  }
  // The triangles must cover exactly the polygon's area: an overlap (a bridge that crossed an
  // edge) would show as more.
  double area = 0;
  for (const auto& r : rings) area += signed_area2(r);
  std::vector<Vec2d> ring = rings[0];
  std::vector<std::uint32_t> rid = ids[0];
  // Holes in order of their rightmost points, rightmost first.
  std::vector<std::pair<double, std::size_t>> order;
  std::vector<std::size_t> right(rings.size(), 0);
  for (std::size_t k = 1; k < rings.size(); ++k) {
    for (std::size_t i = 1; i < rings[k].size(); ++i) {
      if (rings[k][i].x > rings[k][right[k]].x) right[k] = i;
    }
    order.push_back({-rings[k][right[k]].x, k});
  }
  std::sort(order.begin(), order.end());
  for (const auto& [neg_x, k] : order) {
    const Vec2d h = rings[k][right[k]];
    // The nearest outline edge crossing the ray from h towards +x.
    std::size_t edge = kNone;
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const Vec2d u = ring[i], v = ring[(i + 1) % ring.size()];
      if (u.y == h.y || v.y == h.y) {
        if ((u.y == h.y && u.x >= h.x) || (v.y == h.y && v.x >= h.x)) return false;  // a point on the ray
        continue;
      }
      if ((u.y > h.y) == (v.y > h.y)) continue;
      const double x = u.x + (h.y - u.y) * (v.x - u.x) / (v.y - u.y);
      if (x > h.x && x < best) {
        best = x;
        edge = i;
      }
    }
    if (edge == kNone) return false;
    const Vec2d hit{best, h.y};
    std::size_t to = ring[edge].x > ring[(edge + 1) % ring.size()].x ? edge : (edge + 1) % ring.size();
    // A reflex outline point within (h, hit, to) blocks the view: the one nearest the ray in
    // angle is seen instead.
    const Vec2d p = ring[to];
    const double s = orient(h, hit, p) > 0 ? 1.0 : -1.0;
    double least = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < ring.size(); ++i) {
      if (i == to) continue;
      const Vec2d q = ring[i];
      const Vec2d prev = ring[(i + ring.size() - 1) % ring.size()], next = ring[(i + 1) % ring.size()];
      if (orient(prev, q, next) > 0) continue;  // convex
      if (s * orient(h, hit, q) < 0 || s * orient(hit, p, q) < 0 || s * orient(p, h, q) < 0) continue;
      const double angle = std::atan2(std::fabs(q.y - h.y), q.x - h.x);
      if (angle < least) {
        least = angle;
        to = i;
      }
    }
    // Splice: ..., to, h, around the hole back to h, to, ...
    std::vector<Vec2d> r2;
    std::vector<std::uint32_t> i2;
    for (std::size_t i = 0; i <= to; ++i) {
      r2.push_back(ring[i]);
      i2.push_back(rid[i]);
    }
    const std::size_t m = rings[k].size();
    for (std::size_t j = 0; j <= m; ++j) {
      r2.push_back(rings[k][(right[k] + j) % m]);
      i2.push_back(ids[k][(right[k] + j) % m]);
    }
    for (std::size_t i = to; i < ring.size(); ++i) {
      r2.push_back(ring[i]);
      i2.push_back(rid[i]);
    }
    ring = std::move(r2);
    rid = std::move(i2);
  }

  std::vector<std::size_t> live(ring.size());
  for (std::size_t i = 0; i < live.size(); ++i) live[i] = i;
  std::vector<Tri> made;
  double covered = 0;
  std::vector<std::pair<double, std::size_t>> candidates;
  while (live.size() > 3) {
    bool clipped = false;
    // Of the corners that turn left, the one whose cut-off diagonal is shortest goes first (long
    // slivers make poor triangles for whatever clips this mesh next).
    const std::size_t n = live.size();
    candidates.clear();
    for (std::size_t j = 0; j < n; ++j) {
      const Vec2d a = ring[live[(j + n - 1) % n]], b = ring[live[j]], c = ring[live[(j + 1) % n]];
      const double o = orient(a, b, c);
      const double scale = std::fabs(b.x - a.x) + std::fabs(b.y - a.y) + std::fabs(c.x - b.x) + std::fabs(c.y - b.y);
      if (!(o > 1e-12 * scale * scale)) continue;
      candidates.push_back({(c.x - a.x) * (c.x - a.x) + (c.y - a.y) * (c.y - a.y), j});
    }
    std::sort(candidates.begin(), candidates.end());
    // Thin ones are passed over as they come: most rounds take the first candidate.
    for (const auto& [length, j] : candidates) {
      const std::size_t ia = live[(j + n - 1) % n], ib = live[j], ic = live[(j + 1) % n];
      const Vec2d a = ring[ia], b = ring[ib], c = ring[ic];
      if (!(least_height(a, b, c) >= flat)) continue;
      bool empty = true;
      for (std::size_t q : live) {
        if (rid[q] == rid[ia] || rid[q] == rid[ib] || rid[q] == rid[ic]) continue;
        const Vec2d p = ring[q];
        if (orient(a, b, p) >= 0 && orient(b, c, p) >= 0 && orient(c, a, p) >= 0) {
          empty = false;
          break;
        }
      }
      if (!empty) continue;
      made.push_back({rid[ia], rid[ib], rid[ic]});
      covered += orient(a, b, c);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(j));
      clipped = true;
      break;
    }
    if (!clipped) return false;
  }
  const Vec2d a = ring[live[0]], b = ring[live[1]], c = ring[live[2]];
  if (!(orient(a, b, c) > 0) || !(least_height(a, b, c) >= flat)) return false;
  made.push_back({rid[live[0]], rid[live[1]], rid[live[2]]});
  covered += orient(a, b, c);
  if (!(std::fabs(covered - area) <= 1e-9 * std::fabs(area))) return false;
  out.insert(out.end(), made.begin(), made.end());
  return true;
}

// The triangles of a planar triangulation (all turned one way, corners indexing `at`) made
// free of triangles thinner than `thinnest`, when flipping sides can: a library's triangulation
// cuts ears off a finely divided arc, each a sliver. Sides are flipped until each is locally
// Delaunay (the fourth corner of its two triangles outside the circle through the other three),
// which of all triangulations of these corners gives the largest least angle. False when a thin
// triangle is left.
bool flip_thin(const std::vector<Vec2d>& at, std::vector<Tri>& tris, double thinnest) {
  auto thick = [&](const Tri& t) { return least_height(at[t[0]], at[t[1]], at[t[2]]) >= thinnest; };
  if (std::all_of(tris.begin(), tris.end(), thick)) return true;
  const double turn = orient(at[tris[0][0]], at[tris[0][1]], at[tris[0][2]]) < 0 ? -1.0 : 1.0;
  HashMap<std::uint64_t, std::uint32_t> by_edge;
  for (std::size_t i = 0; i < tris.size(); ++i) {
    for (int k = 0; k < 3; ++k) by_edge[directed_edge(tris[i][k], tris[i][(k + 1) % 3])] = static_cast<std::uint32_t>(i);
  }
  // Whether d lies within the circle through a, b, c (turned as the triangulation is).
  auto in_circle = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    const double ax = at[a].x - at[d].x, ay = at[a].y - at[d].y, bx = at[b].x - at[d].x, by = at[b].y - at[d].y;
    const double cx = at[c].x - at[d].x, cy = at[c].y - at[d].y;
    const double det = (ax * ax + ay * ay) * (bx * cy - cx * by) - (bx * bx + by * by) * (ax * cy - cx * ay) +
                       (cx * cx + cy * cy) * (ax * by - bx * ay);
    return turn * det > 0;
  };
  std::vector<std::uint64_t> todo;
  for (const auto& [e, t] : by_edge) {
    if ((e >> 32) < (e & 0xFFFFFFFFu) && by_edge.contains((e << 32) | (e >> 32))) todo.push_back(e);
  }
  std::sort(todo.begin(), todo.end());
  // Each flip leaves the triangulation nearer the Delaunay one, which a few flips per triangle
  // reach in practice; past the budget the region is given up.
  std::size_t budget = 16 * tris.size() + 1024;
  while (!todo.empty() && budget > 0) {
    const std::uint64_t e = todo.back();
    todo.pop_back();
    const auto a = static_cast<std::uint32_t>(e >> 32), b = static_cast<std::uint32_t>(e & 0xFFFFFFFFu);
    const auto left = by_edge.find(directed_edge(a, b)), right = by_edge.find(directed_edge(b, a));
    if (left == by_edge.end() || right == by_edge.end()) continue;
    const std::uint32_t i = left->second, j = right->second;
    std::uint32_t c = kNone, d = kNone;
    for (std::uint32_t v : tris[i]) {
      if (v != a && v != b) c = v;
    }
    for (std::uint32_t v : tris[j]) {
      if (v != a && v != b) d = v;
    }
    if (c == kNone || d == kNone || c == d || !in_circle(a, b, c, d)) continue;
    if (by_edge.contains(directed_edge(c, d)) || by_edge.contains(directed_edge(d, c))) continue;
    // (a, b, c) and (b, a, d) become (c, a, d) and (c, d, b): only where the four make a convex
    // quadrilateral, so both new ones turn the right way.
    if (!(turn * orient(at[c], at[a], at[d]) > 0) || !(turn * orient(at[c], at[d], at[b]) > 0)) continue;
    for (std::uint32_t n : {i, j}) {
      for (int k = 0; k < 3; ++k) by_edge.erase(directed_edge(tris[n][k], tris[n][(k + 1) % 3]));
    }
    tris[i] = {c, a, d};
    tris[j] = {c, d, b};
    for (std::uint32_t n : {i, j}) {
      for (int k = 0; k < 3; ++k) by_edge[directed_edge(tris[n][k], tris[n][(k + 1) % 3])] = n;
    }
    for (const auto& [p, q] : {std::pair{a, d}, std::pair{d, b}, std::pair{b, c}, std::pair{c, a}}) {
      todo.push_back(directed_edge(std::min(p, q), std::max(p, q)));
    }
    --budget;
  }
  return std::all_of(tris.begin(), tris.end(), thick);
}

// The region of one plane bounded by `segs` (undirected; every end shared by exactly two), as
// triangles facing `normal`: the loops the segments make, each lying in an even number of other
// loops an outline, each in an odd number a hole of the loop just around it. False when the
// segments do not make loops or the loops cannot be triangulated without a triangle thinner than
// `thinnest`. Vertices for which `skip` holds are left out of the loops (points on a straight stretch
// of them that nothing needs).
template <class Skip>
bool fill_region(const std::vector<Vec3d>& V, const std::vector<Segment>& segs, Vec3d normal,
                 std::vector<Tri>& out, const Skip& skip, double thinnest) {
  if (segs.empty()) return true;
  // Each end of each segment with the segment's other end, sorted by the end and then by the
  // segment: every end must come exactly twice, and vertex u (in ascending order) is the end of
  // entries 2u and 2u + 1, its neighbours in the order the segments are given. Sorting beats a
  // hash table on the few segments of most regions.
  struct End {
    std::uint32_t v, seg, other;
  };
  std::vector<End> ends;
  ends.reserve(2 * segs.size());
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const Segment& s = segs[i];
    if (s[0] == s[1]) return false;
    ends.push_back({s[0], static_cast<std::uint32_t>(i), s[1]});
    ends.push_back({s[1], static_cast<std::uint32_t>(i), s[0]});
  }
  std::sort(ends.begin(), ends.end(), [](const End& a, const End& b) { return a.v < b.v || (a.v == b.v && a.seg < b.seg); });
  const std::size_t count = ends.size() / 2;  // vertices
  for (std::size_t u = 0; u < count; ++u) {
    if (ends[2 * u].v != ends[2 * u + 1].v || (u > 0 && ends[2 * u - 1].v == ends[2 * u].v)) return false;
  }
  auto vertex = [&](std::uint32_t v) {  // the u of an end
    std::size_t lo = 0, hi = count;
    while (hi - lo > 1) {
      const std::size_t mid = (lo + hi) / 2;
      (ends[2 * mid].v <= v ? lo : hi) = mid;
    }
    return lo;
  };
  // Loops, walked from their smallest vertex so that the result does not depend on the order of
  // the segments.
  std::vector<char> seen(count, 0);
  std::vector<std::vector<std::uint32_t>> loops;
  for (std::size_t first = 0; first < count; ++first) {
    if (seen[first]) continue;
    const std::uint32_t s = ends[2 * first].v;
    std::vector<std::uint32_t> loop;
    std::uint32_t prev = kNone, cur = s;
    std::size_t u = first;
    while (true) {
      if (seen[u]) return false;
      seen[u] = 1;
      if (!skip(cur)) loop.push_back(cur);
      const std::uint32_t to = ends[2 * u].other != prev ? ends[2 * u].other : ends[2 * u + 1].other;
      prev = cur;
      cur = to;
      if (cur == s) break;
      u = vertex(cur);
      if (loop.size() > count) return false;
    }
    if (loop.size() < 3) return false;
    loops.push_back(std::move(loop));
  }

  // A frame of the plane whose counter-clockwise turn faces `normal`.
  Vec3d e1 = V[segs[0][1]] - V[segs[0][0]];
  e1 = normalised(e1 - normal * dot(normal, e1));
  if (dot(e1, e1) < 0.5) return false;
  const Vec3d e2 = cross(normal, e1);
  const Vec3d o = V[segs[0][0]];
  std::vector<std::vector<Vec2d>> flat(loops.size());
  for (std::size_t l = 0; l < loops.size(); ++l) {
    for (std::uint32_t v : loops[l]) {
      const Vec3d d = V[v] - o;
      flat[l].push_back({dot(d, e1), dot(d, e2)});
    }
  }
  auto contains = [&](std::size_t l, Vec2d q) {
    bool in = false;
    const auto& r = flat[l];
    for (std::size_t i = 0, j = r.size() - 1; i < r.size(); j = i++) {
      if ((r[i].y > q.y) != (r[j].y > q.y) &&
          q.x < (r[j].x - r[i].x) * (q.y - r[i].y) / (r[j].y - r[i].y) + r[i].x) {
        in = !in;
      }
    }
    return in;
  };
  std::vector<std::size_t> depth(loops.size(), 0);
  std::vector<std::size_t> around(loops.size(), kNone);
  if (loops.size() > 1) {
    for (std::size_t l = 0; l < loops.size(); ++l) {
      for (std::size_t m = 0; m < loops.size(); ++m) {
        if (m != l && contains(m, flat[l][0])) ++depth[l];
      }
    }
    for (std::size_t l = 0; l < loops.size(); ++l) {
      if (depth[l] % 2 == 0) continue;
      for (std::size_t m = 0; m < loops.size(); ++m) {
        if (m != l && depth[m] + 1 == depth[l] && contains(m, flat[l][0])) around[l] = m;
      }
      if (around[l] == kNone) return false;
    }
  }
  for (std::size_t l = 0; l < loops.size(); ++l) {
    if (depth[l] % 2 != 0) continue;
    if (std::find(around.begin(), around.end(), l) == around.end() && fan_if_convex(flat[l], loops[l], out, thinnest)) continue;
    {
      std::vector<std::vector<Vec2d>> rings{flat[l]};
      std::vector<std::vector<std::uint32_t>> ring_ids{loops[l]};
      for (std::size_t h = 0; h < loops.size(); ++h) {
        if (around[h] != l) continue;
        rings.push_back(flat[h]);
        ring_ids.push_back(loops[h]);
      }
      if (clip_ears(std::move(rings), std::move(ring_ids), out, thinnest)) continue;
    }
    std::vector<double> coords;
    std::vector<std::uint32_t> ids, hole_starts;
    auto add = [&](std::size_t r) {
      for (std::size_t i = 0; i < loops[r].size(); ++i) {
        coords.push_back(flat[r][i].x);
        coords.push_back(flat[r][i].y);
        ids.push_back(loops[r][i]);
      }
    };
    add(l);
    for (std::size_t h = 0; h < loops.size(); ++h) {
      if (around[h] != l) continue;
      hole_starts.push_back(static_cast<std::uint32_t>(ids.size()));
      add(h);
    }
    const std::optional<std::vector<std::uint32_t>> tris = triangulate_polygon(coords, hole_starts);
    if (!tris || tris->empty()) return false;
    std::vector<Vec2d> at(ids.size());
    for (std::size_t i = 0; i < at.size(); ++i) at[i] = {coords[2 * i], coords[2 * i + 1]};
    std::vector<Tri> made;
    for (std::size_t t = 0; t + 2 < tris->size(); t += 3) made.push_back({(*tris)[t], (*tris)[t + 1], (*tris)[t + 2]});
    if (!flip_thin(at, made, thinnest)) return false;
    for (const Tri& t : made) out.push_back({ids[t[0]], ids[t[1]], ids[t[2]]});
  }
  return true;
}

enum class Outcome { Cut, Unchanged, Refused };

// The host mesh between cuts, in 64-bit floats. Triangles a cut replaces stay in `t`, marked
// dead, and what replaces them is appended: the live triangles in order are the mesh.
struct Work {
  std::vector<Vec3d> v;
  std::vector<Tri> t;
  std::vector<char> dead;
  std::size_t live = 0;
  // Per vertex, where the current cut keeps its distances to the cutter's planes, and which cut
  // (by number) made that entry.
  std::vector<std::uint32_t> slot, slot_cut;

  void append(const Tri& tri) {
    t.push_back(tri);
    dead.push_back(0);
    ++live;
  }
  void kill(std::uint32_t i) {
    dead[i] = 1;
    --live;
  }
};

// One convex cutter taken from the host: the triangles of the host it reaches are replaced by
// what is left of them, and the cutter's faces within the host are added, facing into the cutter.
class ConvexCut {
 public:
  // `number` tells this cut from the others of one subtraction. run() is given the triangles
  // whose boxes may meet the cutter's, in ascending order (some may be dead).
  ConvexCut(Work& w, const ConvexSolid& c, const BoxTree& edges, double eps, double touch, std::uint32_t number)
      : w_(w), c_(c), edge_tree_(edges), eps_(eps), touch_(touch), k_(c.faces.size()), number_(number) {}

  Outcome run(const std::vector<std::uint32_t>& candidates) {
    // Triangles whose boxes meet the cutter's (one that only touches the host was settled before),
    // and among those the ones that one face's plane leaves wholly outside.
    const std::vector<std::uint32_t> near = near_triangles(candidates);
    std::vector<std::uint32_t> touched;
    for (std::uint32_t i : near) {
      const Tri& tri = w_.t[i];
      bool apart = false;
      for (std::size_t f = 0; f < k_ && !apart; ++f) {
        apart = dist(tri[0], f) > eps_ && dist(tri[1], f) > eps_ && dist(tri[2], f) > eps_;
      }
      if (apart) continue;
      for (std::uint32_t v : tri) {
        for (std::size_t f = 0; f < k_; ++f) {
          if (std::fabs(dist(v, f)) <= eps_) return Outcome::Refused;
        }
      }
      touched.push_back(i);
    }
    std::vector<std::uint32_t> replaced;
    normals_.reserve(touched.size());
    for (std::uint32_t i : touched) {
      const Outcome o = cut_triangle(i);
      if (o == Outcome::Refused) return o;
      if (o == Outcome::Cut) replaced.push_back(i);
    }
    if (refused_) return Outcome::Refused;
    if (replaced.empty()) {
      // The cutter reaches no triangle (one it holds is replaced by nothing): it lies apart from
      // the host, or within it (a cavity, left to the mesh boolean).
      if (w_.live == 0 || winding(c_.corners[0]) < 0.25) return Outcome::Unchanged;
      return Outcome::Refused;
    }
    if (!fill_host_faces() || !close_with_cutter_faces()) return Outcome::Refused;

    // The new triangles must close exactly what the replaced ones leave open.
    HashSet<std::uint64_t> old_edges;
    old_edges.reserve(3 * replaced.size());
    for (std::uint32_t i : replaced) {
      for (int k = 0; k < 3; ++k) old_edges.insert(directed_edge(w_.t[i][k], w_.t[i][(k + 1) % 3]));
    }
    HashSet<std::uint64_t> new_edges;
    new_edges.reserve(3 * added_.size());
    for (const Tri& tri : added_) {
      for (int k = 0; k < 3; ++k) {
        if (!new_edges.insert(directed_edge(tri[k], tri[(k + 1) % 3])).second) return Outcome::Refused;
      }
    }
    auto rim = [&](std::uint64_t e) { return old_edges.contains(e) && !old_edges.contains(reversed(e)); };
    for (std::uint64_t e : new_edges) {
      if (new_edges.contains(reversed(e)) == rim(e)) return Outcome::Refused;
    }
    for (std::uint64_t e : old_edges) {
      if (rim(e) && !new_edges.contains(e)) return Outcome::Refused;
    }

    for (std::uint32_t i : replaced) w_.kill(i);
    for (const Tri& tri : added_) w_.append(tri);
    return Outcome::Cut;
  }

  // Whether the cutter only touches the host from outside (see touches_from_outside), given the
  // triangles whose boxes may meet its own.
  bool only_touches(const std::vector<std::uint32_t>& candidates) { return touches_from_outside(near_triangles(candidates)); }

 private:
  static std::uint64_t reversed(std::uint64_t e) { return (e << 32) | (e >> 32); }

  // The live triangles among `candidates` whose boxes meet the cutter's, their distances made.
  std::vector<std::uint32_t> near_triangles(const std::vector<std::uint32_t>& candidates) {
    std::vector<std::uint32_t> near;
    for (std::uint32_t i : candidates) {
      if (w_.dead[i]) continue;
      const Tri& tri = w_.t[i];
      Box3d b;
      for (std::uint32_t v : tri) b.add(w_.v[v]);
      if (!b.meets(c_.box, eps_)) continue;
      for (std::uint32_t v : tri) dist(v);  // every distance made before any is read
      near.push_back(i);
    }
    return near;
  }

  // Whether the cutter only touches the host from outside: every triangle near it lies on one
  // face's outer side or within `touch_` behind it, and the cutter's centre lies outside the host.
  // A point of the cutter inside the host deeper than `touch_` behind that face would then need the
  // host's surface to pass between it and the centre, within the cutter and deeper than `touch_`,
  // where no triangle near it reaches: the cutter removes nothing (an end cut flush with a member's
  // end, a block against its side), and the host is left exactly as it is. `touch_` is what
  // rounding can put between faces meant to be one: a cutter that reaches in by more is cut.
  bool touches_from_outside(const std::vector<std::uint32_t>& near) {
    for (std::size_t f = 0; f < k_; ++f) {
      bool outside = true;
      for (std::size_t n = 0; n < near.size() && outside; ++n) {
        const Tri& tri = w_.t[near[n]];
        outside = (dist(tri[0], f) >= -touch_ && dist(tri[1], f) >= -touch_ && dist(tri[2], f) >= -touch_) ||
                  outside_within_box(tri, f);
      }
      if (outside) return winding(centre()) < 0.5;
    }
    return false;
  }

  // Whether what lies of a host triangle within the cutter's box (grown by the distance) lies on
  // face f's outer side or within `touch_` behind it. Only that piece could pass between a point of
  // the cutter and its centre. The corners of a triangle far larger than the cutter are measured
  // against the face's plane far from the corners it is made of, where the rounding of those
  // corners has tilted it by more than `touch_` (a block against the side of a long wall turned
  // off the axes).
  bool outside_within_box(const Tri& tri, std::size_t f) const {
    const Box3d box = c_.box.grown(eps_);
    std::vector<Vec3d> poly{w_.v[tri[0]], w_.v[tri[1]], w_.v[tri[2]]}, next;
    auto at = [](const Vec3d& p, int axis) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; };
    for (int axis = 0; axis < 3; ++axis) {
      for (const double sign : {1.0, -1.0}) {
        // Keeps the points with sign * (coordinate - bound) >= 0.
        const double bound = sign > 0 ? at(box.lo, axis) : at(box.hi, axis);
        next.clear();
        for (std::size_t i = 0; i < poly.size(); ++i) {
          const Vec3d& a = poly[i];
          const Vec3d& b = poly[(i + 1) % poly.size()];
          const double da = sign * (at(a, axis) - bound), db = sign * (at(b, axis) - bound);
          if (da >= 0) next.push_back(a);
          if ((da >= 0) != (db >= 0)) next.push_back(a + (b - a) * (da / (da - db)));
        }
        poly.swap(next);
        if (poly.empty()) return true;
      }
    }
    const Face& face = c_.faces[f];
    return std::all_of(poly.begin(), poly.end(), [&](const Vec3d& p) { return dot(face.n, p) - face.d >= -touch_; });
  }

  // The mean of the cutter's corners: within it, as it is convex.
  Vec3d centre() const {
    Vec3d sum{0, 0, 0};
    for (const Vec3d& p : c_.corners) sum = sum + p;
    return sum * (1.0 / static_cast<double>(c_.corners.size()));
  }

  // Signed distances of a host vertex to every face plane: valid until the next call. Most calls
  // find them made already; measure() makes them.
  const double* dist(std::uint32_t v) {
    if (v < w_.slot_cut.size() && w_.slot_cut[v] == number_) return &dists_[w_.slot[v]];
    return measure(v);
  }
  [[gnu::noinline]] const double* measure(std::uint32_t v) {
    if (v >= w_.slot.size()) {
      w_.slot.resize(w_.v.size(), kNone);
      w_.slot_cut.resize(w_.v.size(), kNone);
    }
    w_.slot_cut[v] = number_;
    w_.slot[v] = static_cast<std::uint32_t>(dists_.size());
    for (const Face& f : c_.faces) dists_.push_back(dot(f.n, w_.v[v]) - f.d);
    return &dists_[w_.slot[v]];
  }

  // The winding number of the live triangles about x.
  double winding(Vec3d x) const { return winding_number(w_.v, w_.t, x, &w_.dead); }

  double dist(std::uint32_t v, std::size_t f) { return dist(v)[f]; }
  bool inside(std::uint32_t v) {
    const double* s = dist(v);
    for (std::size_t f = 0; f < k_; ++f) {
      if (!(s[f] < 0)) return false;
    }
    return true;
  }

  std::uint32_t add_vertex(Vec3d p) {
    w_.v.push_back(p);
    return static_cast<std::uint32_t>(w_.v.size() - 1);
  }

  // Where host edge (a, b) crosses face f's plane, when that point lies on the cutter's surface;
  // made once per edge and face, so both triangles of the edge share it.
  std::uint32_t edge_point(std::uint32_t a, std::uint32_t b, std::uint32_t f) {
    const std::uint32_t lo = std::min(a, b), hi = std::max(a, b);
    const std::array<std::uint32_t, 3> key{lo, hi, f};
    if (auto it = edge_points_.find(key); it != edge_points_.end()) return it->second;
    const double sl = dist(lo, f), sh = dist(hi, f);
    const Vec3d pl = w_.v[lo], ph = w_.v[hi];
    const Vec3d p = pl + (ph - pl) * (sl / (sl - sh));
    std::uint32_t id = add_vertex(p);
    for (std::size_t g = 0; g < k_; ++g) {
      if (g == f) continue;
      const double s = dot(c_.faces[g].n, p) - c_.faces[g].d;
      if (std::fabs(s) <= eps_) refused_ = true;
      if (s > 0) {
        w_.v.pop_back();
        id = kNone;
        break;
      }
    }
    edge_points_.emplace(key, id);
    if (id != kNone) edge_point_edge_.emplace(id, directed_edge(lo, hi));
    return id;
  }

  std::uint32_t corner_vertex(std::uint32_t c) {
    auto [it, fresh] = corner_ids_.try_emplace(c, kNone);
    if (fresh) it->second = add_vertex(c_.corners[c]);
    return it->second;
  }

  struct QPoint {
    std::uint32_t id;
    std::uint64_t faces;  // face planes it lies on
    unsigned edges;       // triangle edges it lies on
    Vec2d at{};
    double angle = 0;
  };

  // Tri i less the cutter: Unchanged when the cutter misses it, Cut when its remains (none
  // when it lies within) are in added_ and its share of the cut is recorded.
  Outcome cut_triangle(std::uint32_t i) {
    const Tri tri = w_.t[i];
    const Vec3d P[3] = {w_.v[tri[0]], w_.v[tri[1]], w_.v[tri[2]]};
    const Vec3d n = normalised(cross(P[1] - P[0], P[2] - P[0]));
    if (dot(n, n) < 0.5) return Outcome::Refused;
    const double d = dot(n, P[0]);
    Box3d tb;
    for (const Vec3d& p : P) tb.add(p);

    std::vector<QPoint>& q = points_;
    std::vector<Piece>& region = stretches_;  // the stretches of the triangle's edges outside the cutter
    q.clear();
    region.clear();
    bool corner_in[3];
    for (int k = 0; k < 3; ++k) {
      corner_in[k] = inside(tri[k]);
      if (corner_in[k]) q.push_back({tri[k], 0, (1u << k) | (1u << ((k + 2) % 3))});
    }
    if (corner_in[0] && corner_in[1] && corner_in[2]) {
      normals_.emplace(i, n);
      return Outcome::Cut;
    }

    // The triangle's edges: where they enter and leave the cutter, and their stretches outside it.
    for (unsigned e = 0; e < 3; ++e) {
      const std::uint32_t a = tri[e], b = tri[(e + 1) % 3];
      std::array<std::pair<double, std::uint32_t>, 2> hits;
      std::size_t count = 0;
      for (std::uint32_t f = 0; f < k_; ++f) {
        if ((dist(a, f) < 0) == (dist(b, f) < 0)) continue;
        const std::uint32_t id = edge_point(a, b, f);
        if (refused_) return Outcome::Refused;
        if (id == kNone) continue;
        if (count == 2) return Outcome::Refused;
        hits[count++] = {dot(w_.v[id] - P[e], P[(e + 1) % 3] - P[e]), id};
        q.push_back({id, std::uint64_t{1} << f, 1u << e});
      }
      if (count == 2 && hits[1].first < hits[0].first) std::swap(hits[0], hits[1]);
      const bool ia = corner_in[e], ib = corner_in[(e + 1) % 3];
      if (ia && ib) {
        if (count != 0) return Outcome::Refused;
      } else if (!ia && !ib) {
        if (count == 0) {
          region.push_back({a, b, {a, b}});
        } else if (count == 2) {
          region.push_back({a, b, {a, hits[0].second}});
          region.push_back({a, b, {hits[1].second, b}});
        } else {
          return Outcome::Refused;
        }
      } else {
        if (count != 1) return Outcome::Refused;
        region.push_back({a, b, ia ? Segment{hits[0].second, b} : Segment{a, hits[0].second}});
      }
    }

    // The cutter's edges through the triangle.
    const Vec3d E[3] = {P[1] - P[0], P[2] - P[1], P[0] - P[2]};
    const double L[3] = {std::sqrt(dot(E[0], E[0])), std::sqrt(dot(E[1], E[1])), std::sqrt(dot(E[2], E[2]))};
    edge_hits_.clear();
    edge_tree_.query(tb, [&](std::uint32_t ei) { edge_hits_.push_back(ei); });
    std::sort(edge_hits_.begin(), edge_hits_.end());
    for (std::uint32_t ei : edge_hits_) {
      const ConvexSolid::Edge& ce = c_.edges[ei];
      const Vec3d a = c_.corners[ce.a], b = c_.corners[ce.b];
      Box3d eb;
      eb.add(a);
      eb.add(b);
      if (!eb.meets(tb, eps_)) continue;
      const double sa = dot(n, a) - d, sb = dot(n, b) - d;
      if ((sa > eps_ && sb > eps_) || (sa < -eps_ && sb < -eps_)) continue;
      if (std::fabs(sa) <= eps_ || std::fabs(sb) <= eps_) return Outcome::Refused;
      const Vec3d x = a + (b - a) * (sa / (sa - sb));
      double least = std::numeric_limits<double>::infinity();
      for (int k = 0; k < 3; ++k) least = std::min(least, dot(cross(E[k], x - P[k]), n) / L[k]);
      if (least < -eps_) continue;
      if (least <= eps_) return Outcome::Refused;
      const std::uint32_t id = add_vertex(x);
      crossings_.push_back({ei, dot(x - a, b - a), id, dot(n, b - a) > 0});
      q.push_back({id, (std::uint64_t{1} << ce.f) | (std::uint64_t{1} << ce.g), 0});
    }
    if (q.empty()) return Outcome::Unchanged;
    if (q.size() < 3) return Outcome::Refused;
    normals_.emplace(i, n);

    // The piece of the triangle within the cutter is convex: its corners in turn about their
    // centre. Its sides along no triangle edge lie in one face each: the cut's rim.
    const Vec3d e1 = normalised(E[0]);
    const Vec3d e2 = cross(n, e1);
    Vec2d centre{0, 0};
    for (QPoint& p : q) {
      const Vec3d r = w_.v[p.id] - P[0];
      p.at = {dot(r, e1), dot(r, e2)};
      centre.x += p.at.x / static_cast<double>(q.size());
      centre.y += p.at.y / static_cast<double>(q.size());
    }
    for (QPoint& p : q) p.angle = std::atan2(p.at.y - centre.y, p.at.x - centre.x);
    std::sort(q.begin(), q.end(), [](const QPoint& x, const QPoint& y) { return x.angle < y.angle; });
    for (std::size_t j = 0; j < q.size(); ++j) {
      const QPoint& x = q[j];
      const QPoint& y = q[(j + 1) % q.size()];
      if (x.edges & y.edges) continue;
      const std::uint64_t common = x.faces & y.faces;
      if (std::popcount(common) != 1) return Outcome::Refused;
      rims_.push_back({i, static_cast<std::uint32_t>(std::countr_zero(common)), {x.id, y.id}});
    }
    for (const Piece& p : region) pieces_.push_back({i, p});
    return Outcome::Cut;
  }

  // What is left of the replaced triangles, one region per plane: replaced triangles that share an
  // edge and lie in one plane are filled as one, so the points where the rim crossed the edges
  // between them (on straight stretches of the rim) are left out, as the edges themselves are.
  bool fill_host_faces() {
    std::vector<std::uint32_t> tris;
    tris.reserve(normals_.size());
    for (const auto& [i, n] : normals_) tris.push_back(i);
    std::sort(tris.begin(), tris.end());
    HashMap<std::uint64_t, std::uint32_t> by_edge;
    by_edge.reserve(3 * tris.size());
    for (std::uint32_t i : tris) {
      for (int k = 0; k < 3; ++k) by_edge.emplace(directed_edge(w_.t[i][k], w_.t[i][(k + 1) % 3]), i);
    }
    HashMap<std::uint32_t, std::uint32_t> parent;
    parent.reserve(tris.size());
    for (std::uint32_t i : tris) parent.emplace(i, i);
    auto root = [&](std::uint32_t x) {
      while (parent[x] != x) x = parent[x] = parent[parent[x]];
      return x;
    };
    for (std::uint32_t i : tris) {
      const Vec3d n = normals_.find(i)->second;
      const Vec3d p = w_.v[w_.t[i][0]];
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t a = w_.t[i][k], b = w_.t[i][(k + 1) % 3];
        if (a > b) continue;
        const auto it = by_edge.find(directed_edge(b, a));
        if (it == by_edge.end()) continue;
        const std::uint32_t j = it->second;
        std::uint32_t far = w_.t[j][0];
        for (std::uint32_t v : w_.t[j]) {
          if (v != a && v != b) far = v;
        }
        if (dot(normals_.find(j)->second, n) < 0.99 || std::fabs(dot(w_.v[far] - p, n)) > eps_) continue;
        inner_edges_.insert(directed_edge(a, b));
        parent[root(j)] = root(i);
      }
    }
    HashMap<std::uint32_t, std::vector<Segment>> regions;
    for (const TrianglePiece& tp : pieces_) {
      const std::uint32_t a = tp.piece.a, b = tp.piece.b;
      if (inner_edges_.contains(directed_edge(std::min(a, b), std::max(a, b)))) continue;
      regions[root(tp.tri)].push_back(tp.piece.seg);
    }
    for (const Rim& r : rims_) regions[root(r.tri)].push_back(r.seg);
    std::vector<std::uint32_t> roots;
    for (const auto& [r, segs] : regions) roots.push_back(r);
    std::sort(roots.begin(), roots.end());
    for (std::uint32_t r : roots) {
      if (!fill_region(w_.v, regions[r], normals_.find(r)->second, added_, skip_, thinnest_)) return false;
    }
    return true;
  }

  // The cutter's faces within the host: each bounded by the rims the triangles left in its plane
  // and by the stretches of its edges within the host.
  bool close_with_cutter_faces() {
    std::vector<std::vector<Segment>> per_face(k_);
    for (const Rim& r : rims_) per_face[r.face].push_back(r.seg);

    // Whether each corner lies within the host: from the crossings along its edges, then spread
    // along edges that cross nothing.
    std::vector<int> in(c_.corners.size(), -1);
    auto set = [&](std::uint32_t c, int v) {
      if (in[c] == -1) {
        in[c] = v;
        return true;
      }
      return in[c] == v;
    };
    std::vector<std::vector<std::size_t>> along(c_.edges.size());
    for (std::size_t x = 0; x < crossings_.size(); ++x) along[crossings_[x].edge].push_back(x);
    for (std::size_t ei = 0; ei < c_.edges.size(); ++ei) {
      auto& list = along[ei];
      if (list.empty()) continue;
      std::sort(list.begin(), list.end(),
                [&](std::size_t x, std::size_t y) { return crossings_[x].t < crossings_[y].t; });
      for (std::size_t j = 0; j + 1 < list.size(); ++j) {
        if (crossings_[list[j]].exits == crossings_[list[j + 1]].exits) return false;
      }
      if (!set(c_.edges[ei].a, crossings_[list.front()].exits ? 1 : 0)) return false;
      if (!set(c_.edges[ei].b, crossings_[list.back()].exits ? 0 : 1)) return false;
    }
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t ei = 0; ei < c_.edges.size(); ++ei) {
        if (!along[ei].empty()) continue;
        const auto& e = c_.edges[ei];
        if (in[e.a] == in[e.b]) continue;
        if (in[e.a] != -1 && in[e.b] != -1) return false;
        in[e.a] == -1 ? in[e.a] = in[e.b] : in[e.b] = in[e.a];
        changed = true;
      }
      if (!changed) {
        const auto unknown = std::find(in.begin(), in.end(), -1);
        if (unknown == in.end()) break;
        const double wn = winding(c_.corners[static_cast<std::size_t>(unknown - in.begin())]);
        if (std::fabs(wn) < 0.25) {
          *unknown = 0;
        } else if (std::fabs(wn - 1.0) < 0.25) {
          *unknown = 1;
        } else {
          return false;
        }
        changed = true;
      }
    }

    // The stretches of each edge within the host.
    for (std::size_t ei = 0; ei < c_.edges.size(); ++ei) {
      const auto& e = c_.edges[ei];
      bool within = in[e.a] == 1;
      std::uint32_t from = within ? corner_vertex(e.a) : kNone;
      for (std::size_t x : along[ei]) {
        const Crossing& cr = crossings_[x];
        if (cr.exits != within) return false;
        if (within) {
          per_face[e.f].push_back({from, cr.id});
          per_face[e.g].push_back({from, cr.id});
        }
        within = !within;
        from = cr.id;
      }
      if (within != (in[e.b] == 1)) return false;
      if (within) {
        const std::uint32_t to = corner_vertex(e.b);
        per_face[e.f].push_back({from, to});
        per_face[e.g].push_back({from, to});
      }
    }
    for (std::size_t f = 0; f < k_; ++f) {
      if (!fill_region(w_.v, per_face[f], c_.faces[f].n * -1.0, added_, skip_, thinnest_)) return false;
    }
    return true;
  }

  struct Crossing {
    std::uint32_t edge;
    double t;  // along the edge (unnormalised)
    std::uint32_t id;
    bool exits;  // the edge leaves the host here, going from its first corner to its second
  };

  Work& w_;
  const ConvexSolid& c_;
  const BoxTree& edge_tree_;  // over the cutter's edges, grown by eps_
  double eps_;
  double touch_;
  // No triangle made is thinner than this: the flush distance, with room for the rounding of
  // the result's corners to single precision.
  double thinnest_ = 1.25 * eps_;
  std::size_t k_;
  std::uint32_t number_;
  bool refused_ = false;
  std::vector<double> dists_;
  std::vector<std::uint32_t> edge_hits_;
  HashMap<std::array<std::uint32_t, 3>, std::uint32_t> edge_points_;
  HashMap<std::uint32_t, std::uint32_t> corner_ids_;
  std::vector<Crossing> crossings_;
  struct Piece {
    std::uint32_t a, b;  // the triangle edge it lies on, as the triangle runs
    Segment seg;
  };
  struct TrianglePiece {
    std::uint32_t tri;
    Piece piece;
  };
  struct Rim {
    std::uint32_t tri, face;
    Segment seg;
  };
  std::vector<TrianglePiece> pieces_;
  std::vector<Rim> rims_;
  // cut_triangle's working lists, kept from one triangle to the next
  std::vector<QPoint> points_;
  std::vector<Piece> stretches_;
  HashMap<std::uint32_t, Vec3d> normals_;      // of the replaced triangles
  HashMap<std::uint32_t, std::uint64_t> edge_point_edge_;  // edge point -> the undirected edge it lies on
  HashSet<std::uint64_t> inner_edges_;         // edges between replaced triangles of one plane
  std::function<bool(std::uint32_t)> skip_ = [this](std::uint32_t v) {
    const auto it = edge_point_edge_.find(v);
    return it != edge_point_edge_.end() && inner_edges_.contains(it->second);
  };
  std::vector<Tri> added_;
};

}  // namespace

std::optional<MeshBuffers> subtract_convex_cutters(MeshView host, const std::vector<MeshView>& cutters,
                                                   std::vector<bool>& taken, double eps, double touch,
                                                   bool* settled_any) {
  taken.assign(cutters.size(), false);
  if (settled_any) *settled_any = false;
  // Buffers the library would refuse, and coordinates whose differences could overflow, are left
  // to the library as they are.
  auto sound = [](MeshView m) {
    if (m.vertices.empty() || m.vertices.size() % 3 != 0 || m.indices.size() % 3 != 0) return false;
    for (float x : m.vertices) {
      if (!(std::fabs(x) <= kMaxCoordinate)) return false;
    }
    const std::size_t n = m.vertices.size() / 3;
    return std::all_of(m.indices.begin(), m.indices.end(), [n](std::uint32_t i) { return i < n; });
  };
  if (!sound(host) || !std::all_of(cutters.begin(), cutters.end(), sound)) return std::nullopt;
  const std::size_t nv = host.vertices.size() / 3;

  // A cutter given twice (the same vertices and triangles) removes what it removes once: the
  // copies are left out, and settled as their first is.
  std::vector<std::uint32_t> copy_of(cutters.size(), kNone);
  {
    auto bytes = [](const auto& span) {
      return std::string_view(reinterpret_cast<const char*>(span.data()), span.size_bytes());
    };
    HashMap<std::pair<std::string_view, std::string_view>, std::uint32_t> first;
    for (std::size_t k = 0; k < cutters.size(); ++k) {
      const auto [at, fresh] = first.try_emplace(std::pair{bytes(cutters[k].vertices), bytes(cutters[k].indices)},
                                                 static_cast<std::uint32_t>(k));
      if (!fresh) copy_of[k] = at->second;
    }
  }

  // Convex cutters as solids.
  std::vector<Box3d> boxes(cutters.size());
  for (std::size_t k = 0; k < cutters.size(); ++k) {
    for (std::size_t i = 0; i + 2 < cutters[k].vertices.size(); i += 3) {
      boxes[k].add(Vec3d{cutters[k].vertices[i], cutters[k].vertices[i + 1], cutters[k].vertices[i + 2]});
    }
  }
  std::vector<std::optional<ConvexSolid>> solids(cutters.size());
  std::vector<double> cut_eps(cutters.size(), 0);
  bool any = false;
  for (std::size_t k = 0; k < cutters.size(); ++k) {
    if (copy_of[k] != kNone) continue;
    const double e = std::max(eps, flush_distance(cutters[k].vertices));
    solids[k] = convex_solid(cutters[k], e);
    if (!solids[k]) continue;
    cut_eps[k] = std::max({eps, solids[k]->flush, 1e-12});
    any = true;
  }
  if (!any) return std::nullopt;

  Work w;
  w.v.resize(nv);
  for (std::size_t i = 0; i < nv; ++i) {
    w.v[i] = {host.vertices[3 * i], host.vertices[3 * i + 1], host.vertices[3 * i + 2]};
  }
  std::vector<std::uint32_t> idx(host.indices.begin(), host.indices.end());
  if (!is_closed_oriented(idx)) return std::nullopt;
  for (std::size_t t = 0; t < host.indices.size() / 3; ++t) {
    w.append({host.indices[3 * t], host.indices[3 * t + 1], host.indices[3 * t + 2]});
  }
  if (!(signed_volume(w.v, w.t) > 0)) return std::nullopt;

  // Each triangle, the host's and those the cuts make, is listed with the cutters still to come
  // whose boxes (grown by their distance) meet its own: the only ones that can reach it.
  std::vector<std::uint32_t> convex;
  std::vector<Box3d> reach;
  for (std::size_t k = 0; k < cutters.size(); ++k) {
    if (!solids[k]) continue;
    convex.push_back(static_cast<std::uint32_t>(k));
    reach.push_back(solids[k]->box.grown(cut_eps[k]));
  }
  const BoxTree solid_tree(std::move(reach));
  std::vector<std::vector<std::uint32_t>> candidates(cutters.size());
  auto list = [&](std::uint32_t i, std::size_t after) {
    Box3d b;
    for (std::uint32_t v : w.t[i]) b.add(w.v[v]);
    solid_tree.query(b, [&](std::uint32_t j) {
      if (convex[j] >= after) candidates[convex[j]].push_back(i);
    });
  };
  for (std::uint32_t i = 0; i < w.t.size(); ++i) list(i, 0);
  for (std::vector<std::uint32_t>& c : candidates) std::sort(c.begin(), c.end());

  // A convex cutter that only touches the host from outside removes nothing, wherever it lies: it
  // is settled first, and the others are cut as they would be without it.
  std::vector<char> settled(cutters.size(), 0);
  for (std::size_t k = 0; k < cutters.size(); ++k) {
    if (!solids[k]) continue;
    stop_point();
    const BoxTree no_edges;
    const auto number = static_cast<std::uint32_t>(cutters.size() + k);
    if (!ConvexCut(w, *solids[k], no_edges, cut_eps[k], touch, number).only_touches(candidates[k])) continue;
    settled[k] = 1;
    taken[k] = true;
    if (settled_any) *settled_any = true;
  }

  // The other convex cutters, where each lies apart from every other one left.
  std::vector<Box3d> grown(cutters.size());
  for (std::size_t k = 0; k < cutters.size(); ++k) grown[k] = boxes[k].grown(eps);
  const BoxTree cutter_tree(std::move(grown));
  for (std::size_t k = 0; k < cutters.size(); ++k) {
    if (!solids[k] || settled[k]) continue;
    bool alone = true;
    cutter_tree.query(boxes[k], [&](std::uint32_t j) {
      alone = alone && (j == k || copy_of[j] != kNone || settled[j] || !boxes[k].meets(boxes[j], eps));
    });
    if (!alone) solids[k].reset();
  }

  bool cut = false;
  for (std::size_t k = 0; k < cutters.size(); ++k) {
    if (!solids[k] || settled[k]) continue;
    stop_point();  // between cuts: a stop leaves nothing half made
    const double e = cut_eps[k];
    std::vector<Box3d> edge_boxes;
    edge_boxes.reserve(solids[k]->edges.size());
    for (const ConvexSolid::Edge& edge : solids[k]->edges) {
      Box3d b;
      b.add(solids[k]->corners[edge.a]);
      b.add(solids[k]->corners[edge.b]);
      edge_boxes.push_back(b.grown(e));
    }
    const BoxTree edge_tree(std::move(edge_boxes));
    // The candidates in ascending order: the new triangles were listed after the older ones.
    std::vector<std::uint32_t> mine = std::move(candidates[k]);
    std::sort(mine.begin(), mine.end());
    mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
    // A cut refused or not needed leaves the triangles as they were; the points it made go.
    const std::size_t points = w.v.size();
    const std::size_t triangles = w.t.size();
    const Outcome o = ConvexCut(w, *solids[k], edge_tree, e, touch, static_cast<std::uint32_t>(k)).run(mine);
    if (o != Outcome::Cut) w.v.resize(points);
    if (o == Outcome::Refused) continue;
    taken[k] = true;
    cut |= o == Outcome::Cut;
    if (k == convex.back()) continue;  // no cutter comes after it to list the new triangles for
    for (auto i = static_cast<std::uint32_t>(triangles); i < w.t.size(); ++i) list(i, k + 1);
  }
  for (std::size_t k = 0; k < cutters.size(); ++k) {
    if (copy_of[k] != kNone) taken[k] = taken[copy_of[k]];
  }
  if (!cut) return std::nullopt;

  MeshBuffers out;
  std::vector<std::uint32_t> renumber(w.v.size(), kNone);
  out.indices.resize(3 * w.live);
  std::size_t at = 0;
  for (std::size_t i = 0; i < w.t.size(); ++i) {
    if (w.dead[i]) continue;
    for (std::uint32_t v : w.t[i]) {
      if (renumber[v] == kNone) {
        renumber[v] = static_cast<std::uint32_t>(out.vertices.size() / 3);
        out.vertices.insert(out.vertices.end(), {static_cast<float>(w.v[v].x), static_cast<float>(w.v[v].y),
                                                 static_cast<float>(w.v[v].z)});
      }
      out.indices[at++] = renumber[v];
    }
  }
  return out;
}

}  // namespace brenlow::mesh
