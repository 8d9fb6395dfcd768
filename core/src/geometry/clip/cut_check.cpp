#include "geometry/clip/cut_check.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "geometry/clip/box_tree.h"
#include "geometry/clip/sheets.h"
#include "util/hashing.h"

namespace brenlow::mesh {
namespace {

// Pairs of host and cutter triangles a check may visit before it is given up (it then passes).
constexpr std::size_t kBudget = std::size_t{1} << 24;
// Up to this many cutters, the doubt about a cut measures what two of them share, not only their
// boxes.
constexpr std::size_t kFewCutters = 16;
// Cutters of more triangles are only bounded by their volume.
constexpr std::size_t kMaxConvexTriangles = 512;

using Poly = std::vector<Vec3d>;

Vec3d vertex(MeshView m, std::uint32_t i, Vec3d shift) {
  return Vec3d{m.vertices[3 * std::size_t{i}], m.vertices[3 * std::size_t{i} + 1], m.vertices[3 * std::size_t{i} + 2]} -
         shift;
}

// The boxes of a mesh's triangles.
std::vector<Box3d> triangle_boxes(MeshView m) {
  std::vector<Box3d> out(m.indices.size() / 3);
  for (std::size_t t = 0; t < out.size(); ++t) {
    for (int k = 0; k < 3; ++k) out[t].add(vertex(m, m.indices[3 * t + k], Vec3d{0, 0, 0}));
  }
  return out;
}

// What of `in` lies where n . x - d is below 0 (`strict`) or at most 0, into `out`; false (and
// `out` left as it was) when all of `in` lies there, so that the caller keeps `in` as it is. Each
// corner's side of the plane is measured once, into `sides`.
bool clip(const Poly& in, Vec3d n, double d, bool strict, Poly& out, std::vector<double>& sides) {
  const std::size_t k = in.size();
  sides.resize(k);
  bool all_in = true;
  for (std::size_t i = 0; i < k; ++i) {
    sides[i] = dot(n, in[i]) - d;
    all_in = all_in && (strict ? sides[i] < 0 : sides[i] <= 0);
  }
  if (all_in && k > 0) return false;
  out.clear();
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t j = i + 1 == k ? 0 : i + 1;
    const double sp = sides[i], sq = sides[j];
    const bool ip = strict ? sp < 0 : sp <= 0, iq = strict ? sq < 0 : sq <= 0;
    if (ip) out.push_back(in[i]);
    if (ip != iq) out.push_back(in[i] + (in[j] - in[i]) * (sp / (sp - sq)));
  }
  return true;
}

// Twice the vector area of a polygon.
Vec3d area2_of(const Poly& p) {
  Vec3d s{0, 0, 0};
  for (std::size_t i = 1; i + 1 < p.size(); ++i) s = s + cross(p[i] - p[0], p[i + 1] - p[0]);
  return s;
}

struct Triangle {
  Vec3d a, b, c;  // counter-clockwise about the face's normal
};
// A face of a convex cutter: the triangles that lie in one plane (that of the largest of them).
struct Face {
  Vec3d n;  // unit, out of the cutter
  double d = 0;
  std::vector<Triangle> tris;
  double area = 0;  // of its triangles
  double off = 0;   // the farthest a corner of its triangles lies from its plane
  // The planes through its outline's edges, facing out of it, when its triangles make one convex
  // polygon (every corner within `slack` inside each of them); empty otherwise.
  std::vector<std::pair<Vec3d, double>> sides;
};

// The outline of a face whose triangles tile one convex polygon: the edges that no other triangle
// of the face runs back along, each with the plane through it that faces out of the polygon.
// Empty when an edge meets no partner though it lies inside (a corner of another triangle on it)
// or the polygon is not convex: each corner must lie within `slack` inside every side.
using EdgeKey = std::array<double, 6>;
// Buffers that the outlines of one cutter's faces share.
struct OutlineScratch {
  std::vector<EdgeKey> edges, outline;
};

// The plane through the edge from p to q of a face facing `n`, facing out of it; none for an edge
// of no length.
std::optional<std::pair<Vec3d, double>> side_of_edge(Vec3d p, Vec3d q, Vec3d n) {
  const Vec3d s = cross(q - p, n);
  const double len = std::sqrt(dot(s, s));
  if (!(len > 0)) return std::nullopt;
  const Vec3d u = s * (1.0 / len);
  return std::pair<Vec3d, double>{u, dot(u, p)};
}

bool same_point(const Vec3d& p, const Vec3d& q) { return p.x == q.x && p.y == q.y && p.z == q.z; }

// The outline of a face of two triangles that run back along one edge of each and along no other,
// with four distinct corners: the loop round the four, walked from the corner that comes first
// by its coordinates (the order in which the general search below walks it). False when the
// triangles are not such a pair (the general search then decides).
bool quad_outline(const Face& f, double slack, std::vector<std::pair<Vec3d, double>>& sides) {
  const Triangle& s = f.tris[0];
  const Triangle& t = f.tris[1];
  const Vec3d p[3] = {s.a, s.b, s.c}, q[3] = {t.a, t.b, t.c};
  for (const Vec3d& x : {s.a, s.b, s.c, t.a, t.b, t.c}) {
    if (!std::isfinite(x.x) || !std::isfinite(x.y) || !std::isfinite(x.z)) return false;
  }
  int shared = 0, i0 = 0, j0 = 0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (same_point(p[i], q[(j + 1) % 3]) && same_point(p[(i + 1) % 3], q[j])) {
        ++shared;
        i0 = i;
        j0 = j;
      }
    }
  }
  if (shared != 1) return false;
  const Vec3d c[4] = {p[(i0 + 1) % 3], p[(i0 + 2) % 3], p[i0], q[(j0 + 2) % 3]};
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) {
      if (same_point(c[i], c[j])) return false;
    }
  }
  auto first = [](const Vec3d& x, const Vec3d& y) {
    return x.x != y.x ? x.x < y.x : x.y != y.y ? x.y < y.y : x.z < y.z;
  };
  int m = 0;
  for (int i = 1; i < 4; ++i) {
    if (first(c[i], c[m])) m = i;
  }
  sides.clear();
  for (int step = 0; step < 4; ++step) {
    const Vec3d& from = c[(m + step) % 4];
    const Vec3d& to = c[(m + step + 1) % 4];
    const auto side = side_of_edge(from, to, f.n);
    if (!side || dot(side->first, c[(m + step + 2) % 4]) - side->second > slack) {
      sides.clear();
      return true;
    }
    sides.push_back(*side);
  }
  return true;
}

std::vector<std::pair<Vec3d, double>> outline_of(const Face& f, double slack, OutlineScratch& scratch) {
  if (f.tris.size() == 2) {
    std::vector<std::pair<Vec3d, double>> sides;
    sides.reserve(4);
    if (quad_outline(f, slack, sides)) return sides;
  }
  using Key = EdgeKey;
  auto key = [](const Vec3d& p, const Vec3d& q) { return Key{p.x, p.y, p.z, q.x, q.y, q.z}; };
  auto reversed = [](const Key& e) { return Key{e[3], e[4], e[5], e[0], e[1], e[2]}; };
  std::vector<Key>& edges = scratch.edges;
  std::vector<Key>& outline = scratch.outline;
  edges.clear();
  outline.clear();
  for (const Triangle& t : f.tris) {
    edges.push_back(key(t.a, t.b));
    edges.push_back(key(t.b, t.c));
    edges.push_back(key(t.c, t.a));
  }
  // Two triangles that run back along one edge of each, and along no other (a quad): the other
  // four edges, found without sorting all six.
  bool quad = false;
  if (edges.size() == 6) {
    int shared = 0, i0 = 0, i1 = 0;
    for (int i = 0; i < 3; ++i) {
      for (int j = 3; j < 6; ++j) {
        if (edges[i] == reversed(edges[j])) {
          ++shared;
          i0 = i;
          i1 = j;
        }
      }
    }
    const bool apart = std::all_of(edges.begin(), edges.end(), [](const Key& e) {
      return e[0] != e[3] || e[1] != e[4] || e[2] != e[5];
    });
    if (shared == 1 && apart) {
      quad = true;
      for (int i = 0; i < 6; ++i) {
        if (i != i0 && i != i1) outline.push_back(edges[i]);
      }
      std::sort(outline.begin(), outline.end());
    }
  }
  if (!quad) {
    // Sorted by where they start: an edge that another runs back along is inside the polygon.
    std::sort(edges.begin(), edges.end());
    for (const Key& e : edges) {
      if (!std::binary_search(edges.begin(), edges.end(), reversed(e))) outline.push_back(e);
    }
  }
  if (outline.size() < 3) return {};
  // The outline must be one loop that turns one way only: from each edge, the one that starts
  // where it ends, its far corner within `slack` inside the side of the one before.
  auto point = [](const Key& e, int at) { return Vec3d{e[at], e[at + 1], e[at + 2]}; };
  auto side_of = [&](const Key& e) { return side_of_edge(point(e, 0), point(e, 3), f.n); };
  std::vector<std::pair<Vec3d, double>> sides;
  sides.reserve(outline.size());
  std::size_t at = 0;
  for (std::size_t step = 0; step < outline.size(); ++step) {
    const Key& e = outline[at];
    const auto side = side_of(e);
    if (!side) return {};
    sides.push_back(*side);
    const Key from{e[3], e[4], e[5], -std::numeric_limits<double>::infinity(), 0.0, 0.0};
    const auto next = std::lower_bound(outline.begin(), outline.end(), from);
    if (next == outline.end() || (*next)[0] != e[3] || (*next)[1] != e[4] || (*next)[2] != e[5]) return {};
    if (std::next(next) != outline.end() && (*std::next(next))[0] == e[3] && (*std::next(next))[1] == e[4] &&
        (*std::next(next))[2] == e[5]) {
      return {};  // two edges leave one corner
    }
    if (dot(side->first, point(*next, 3)) - side->second > slack) return {};
    at = static_cast<std::size_t>(next - outline.begin());
    if ((at == 0) != (step + 1 == outline.size())) return {};  // back at the start too soon, or never
  }
  return sides;
}

// A host triangle's corners, measured from a cutter's origin, and its normal (not of unit length).
struct HostTriangle {
  std::array<Vec3d, 3> corners;
  Vec3d normal;
};

// What overlap() keeps from one call to the next: the host's triangles measured from the current
// cutter's origin (each made when first needed) and the polygons being clipped.
class OverlapScratch {
 public:
  void start(MeshView host, Vec3d at) {
    host_ = host;
    at_ = at;
    if (made_.size() != host.indices.size() / 3) {
      made_.assign(host.indices.size() / 3, 0);
      tris_.resize(host.indices.size() / 3);
      round_ = 0;
    }
    if (++round_ == 0) {  // the stamps wrapped round: none is current
      std::fill(made_.begin(), made_.end(), 0);
      round_ = 1;
    }
  }
  const HostTriangle& host(std::uint32_t t) {
    HostTriangle& h = tris_[t];
    if (made_[t] != round_) {
      for (int k = 0; k < 3; ++k) h.corners[k] = vertex(host_, host_.indices[3 * std::size_t{t} + k], at_);
      h.normal = cross(h.corners[1] - h.corners[0], h.corners[2] - h.corners[0]);
      made_[t] = round_;
    }
    return h;
  }
  Poly a, b;
  std::vector<double> sides;

 private:
  MeshView host_;
  Vec3d at_{0, 0, 0};
  std::vector<HostTriangle> tris_;
  std::vector<std::uint32_t> made_;
  std::uint32_t round_ = 0;
};

struct Overlap {
  double volume = 0;     // of host and cutter in common
  double host_area = 0;  // of the host's faces within the cutter
  double cutter_area = 0;  // of the cutter's faces within the host (at most)
  double slack = 0;        // what the faces left out of the volume may add to it, either way
  // Where host and cutter meet: the lesser of the two (a sliver's side faces are no part of it).
  double contact() const { return std::min(host_area, cutter_area); }
};

// The cutter's faces, when it is convex: every corner on the inner side of every face's plane,
// within `slack`. Triangles whose normals lie within the flush angle and whose corners lie within
// `slack` of a face's plane belong to that face, so that the solid the faces' planes bound is the
// one the triangles close.
std::optional<std::vector<Face>> convex_faces(MeshView c, Vec3d at, double slack) {
  if (c.indices.size() / 3 > kMaxConvexTriangles) return std::nullopt;
  struct Tri {
    Triangle t;
    Vec3d n;
    double area2;
  };
  std::vector<Tri> tris;
  for (std::size_t t = 0; t + 2 < c.indices.size(); t += 3) {
    const Vec3d a = vertex(c, c.indices[t], at), b = vertex(c, c.indices[t + 1], at), e = vertex(c, c.indices[t + 2], at);
    const Vec3d n = cross(b - a, e - a);
    const double len = std::sqrt(dot(n, n));
    if (!(len > 0)) continue;
    tris.push_back({{a, b, e}, n * (1.0 / len), len});
  }
  // Largest first, ties in triangle order: the same faces for the same mesh.
  std::stable_sort(tris.begin(), tris.end(), [](const Tri& x, const Tri& y) { return x.area2 > y.area2; });
  std::vector<Face> out;
  for (const Tri& t : tris) {
    Face* home = nullptr;
    for (Face& f : out) {
      if (dot(f.n, t.n) < kFlushCosParallel) continue;
      if (std::fabs(dot(f.n, t.t.a) - f.d) > slack || std::fabs(dot(f.n, t.t.b) - f.d) > slack ||
          std::fabs(dot(f.n, t.t.c) - f.d) > slack) {
        continue;
      }
      home = &f;
      break;
    }
    if (!home) home = &out.emplace_back(Face{t.n, dot(t.n, t.t.a), {}, 0.0, 0.0, {}});
    home->tris.push_back(t.t);
    home->area += t.area2 / 2.0;
    for (const Vec3d& q : {t.t.a, t.t.b, t.t.c}) home->off = std::max(home->off, std::fabs(dot(home->n, q) - home->d));
  }
  if (out.size() < 4) return std::nullopt;
  const std::size_t nv = c.vertices.size() / 3;
  for (const Face& f : out) {
    for (std::size_t i = 0; i < nv; ++i) {
      if (dot(f.n, vertex(c, static_cast<std::uint32_t>(i), at)) - f.d > slack) return std::nullopt;
    }
  }
  // A face of many triangles (the cap of a round cutter) is searched once as one polygon.
  OutlineScratch scratch;
  for (Face& f : out) {
    if (f.tris.size() > 1) f.sides = outline_of(f, slack, scratch);
  }
  return out;
}

// A face that `e` meets at no more than this cosine adds nothing the check can see to the flux
// along `e`: it is left out, and what it could add is counted in the slack.
constexpr double kAcross = 1e-9;
// Searches of one host by a scan of its triangles' boxes before a tree over them pays.
constexpr std::size_t kScansBeforeTree = 32;

// The triangles of a mesh whose boxes meet a given box, in ascending order: found by a scan of
// their boxes (most checks search a host a few times), or by a tree over them once it has been
// searched often enough to pay for one.
class TriangleFinder {
 public:
  explicit TriangleFinder(std::vector<Box3d> boxes) : boxes_(std::move(boxes)) {
    for (const Box3d& b : boxes_) box_.add(b);
  }
  void find(const Box3d& b, std::vector<std::uint32_t>& out) {
    out.clear();
    if (!tree_ && ++scans_ > kScansBeforeTree) tree_.emplace(boxes_);
    if (tree_) {
      tree_->query(b, [&](std::uint32_t t) { out.push_back(t); });
      std::sort(out.begin(), out.end());
      return;
    }
    for (std::size_t t = 0; t < boxes_.size(); ++t) {
      if (boxes_[t].meets(b, 0)) out.push_back(static_cast<std::uint32_t>(t));
    }
  }
  const std::vector<Box3d>& boxes() const { return boxes_; }
  // The box of the mesh.
  const Box3d& box() const { return box_; }

 private:
  std::vector<Box3d> boxes_;
  Box3d box_;
  std::optional<BoxTree> tree_;
  std::size_t scans_ = 0;
};

// How far beyond the plane of `f` (measured from `at`) the box `b` reaches; below 0 when every
// point of it lies on the inner side, with the rounding of the sums to spare.
double reach_beyond(const Face& f, const Box3d& b, Vec3d at) {
  const Vec3d lo = b.lo - at, hi = b.hi - at;
  const Vec3d far{f.n.x > 0 ? hi.x : lo.x, f.n.y > 0 ? hi.y : lo.y, f.n.z > 0 ? hi.z : lo.z};
  const double size = std::fabs(f.n.x * far.x) + std::fabs(f.n.y * far.y) + std::fabs(f.n.z * far.z) + std::fabs(f.d);
  return dot(f.n, far) - f.d + 8.0 * std::numeric_limits<double>::epsilon() * size;
}

// The direction of the flux that measures a cutter's overlap with a host: one of its faces'
// normals, chosen so that the faces it crosses (the only ones whose part within the host must be
// found, by rays that cross the host) sweep the least of the host's box: for an opening through a
// wall, the direction through the wall, whose faces lie outside it.
Vec3d flux_direction(const std::vector<Face>& faces, const std::vector<double>& reach) {
  Vec3d best = faces.front().n;
  double least = std::numeric_limits<double>::infinity();
  std::size_t fewest = faces.size() + 1;
  std::vector<Vec3d> tried;
  for (const Face& c : faces) {
    if (std::any_of(tried.begin(), tried.end(), [&](const Vec3d& t) { return std::fabs(dot(t, c.n)) >= 1.0 - 1e-12; })) {
      continue;
    }
    tried.push_back(c.n);
    double cost = 0;
    std::size_t crossed = 0;
    for (std::size_t f = 0; f < faces.size(); ++f) {
      if (std::fabs(dot(faces[f].n, c.n)) <= kAcross) continue;
      ++crossed;
      if (reach[f] > 0) cost += faces[f].area * reach[f];
    }
    if (cost < least || (cost == least && crossed < fewest)) {
      best = c.n;
      least = cost;
      fewest = crossed;
    }
  }
  return best;
}

// The area of the triangles of `f` (measured from `at`) within the box `b`.
double area_within(const Face& f, const Box3d& b, Vec3d at, OverlapScratch& scratch) {
  const Vec3d lo = b.lo - at, hi = b.hi - at;
  const std::array<std::pair<Vec3d, double>, 6> walls{{{{1, 0, 0}, hi.x},
                                                       {{-1, 0, 0}, -lo.x},
                                                       {{0, 1, 0}, hi.y},
                                                       {{0, -1, 0}, -lo.y},
                                                       {{0, 0, 1}, hi.z},
                                                       {{0, 0, -1}, -lo.z}}};
  double area = 0;
  for (const Triangle& t : f.tris) {
    scratch.a.assign({t.a, t.b, t.c});
    for (const auto& [n, d] : walls) {
      if (clip(scratch.a, n, d, false, scratch.b, scratch.sides)) scratch.a.swap(scratch.b);
      if (scratch.a.size() < 3) break;
    }
    if (scratch.a.size() < 3) continue;
    const Vec3d s = area2_of(scratch.a);
    area += std::sqrt(dot(s, s)) / 2.0;
  }
  return area;
}

// The flux of ((x . e) e) through a polygon measured from the origin (its volume's share, by the
// divergence theorem), fanned from its first corner: each triangle's area vector along `e` times
// its centroid's height along `e`.
double flux(const Poly& p, Vec3d e) {
  double sum = 0;
  for (std::size_t i = 1; i + 1 < p.size(); ++i) {
    const Vec3d s = cross(p[i] - p[0], p[i + 1] - p[0]);
    sum += dot(s, e) * dot(p[0] + p[i] + p[i + 1], e);
  }
  return sum / 6.0;
}

// What a convex cutter (its faces, measured from `at`) has in common with a closed host, measured
// as the flux of ((x - at) . e) e out of their common solid along a direction `e` of the cutter's
// own: the host's triangles clipped by every face's plane (their share of the boundary), and the
// part within the host of each face that `e` crosses, found by the winding of the host about the
// ray from each of its points outwards (the host's triangles beyond its plane, within the prism
// over it, projected onto it). A face along `e` adds nothing to the flux: only the area within the
// host's box is known of it. `budget` is spent per pair of triangles visited; none when it runs out.
std::optional<Overlap> overlap(MeshView host, TriangleFinder& finder, const std::vector<Face>& faces,
                               const Box3d& cbox, Vec3d at, std::size_t& budget, OverlapScratch& scratch) {
  Overlap o;
  scratch.start(host, at);
  Poly& a = scratch.a;
  Poly& b = scratch.b;
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> reach(faces.size());
  for (std::size_t fi = 0; fi < faces.size(); ++fi) reach[fi] = reach_beyond(faces[fi], finder.box(), at);
  const Vec3d e = flux_direction(faces, reach);
  // The pieces of each face crossed by `e` that the host reaches beyond, searched as one: the
  // whole face where its outline is known, else each of its triangles; each with the region its
  // rays outwards sweep (its box, unbounded the way the face's normal points) and the planes
  // through its edges, facing out of it.
  struct Piece {
    Box3d ray;
    std::size_t face;
    std::ptrdiff_t tri;  // -1: the whole face
  };
  std::vector<Piece> pieces;
  auto add_piece = [&](std::size_t fi, std::span<const Triangle> tris, std::ptrdiff_t tri) {
    const Vec3d n = faces[fi].n;
    Box3d ray;
    for (const Triangle& p : tris) {
      ray.add(p.a + at);
      ray.add(p.b + at);
      ray.add(p.c + at);
    }
    const Vec3d lo = ray.lo, hi = ray.hi;
    ray.lo = {n.x < 0 ? -inf : lo.x, n.y < 0 ? -inf : lo.y, n.z < 0 ? -inf : lo.z};
    ray.hi = {n.x > 0 ? inf : hi.x, n.y > 0 ? inf : hi.y, n.z > 0 ? inf : hi.z};
    pieces.push_back({ray, fi, tri});
  };
  for (std::size_t fi = 0; fi < faces.size(); ++fi) {
    const Face& f = faces[fi];
    const double across = std::fabs(dot(f.n, e));
    if (across <= kAcross) {
      // Along `e`: its flux is within `across` of none, and its area within the host at most its
      // area within the host's box (none where the host lies wholly behind it).
      double height = 0;
      for (const Triangle& t : f.tris) height = std::max({height, std::fabs(dot(t.a, e)), std::fabs(dot(t.b, e)), std::fabs(dot(t.c, e))});
      o.slack += across * f.area * height;
      if (reach[fi] > 0) o.cutter_area += area_within(f, finder.box(), at, scratch);
      continue;
    }
    if (reach[fi] <= 0) continue;  // no triangle of the host lies beyond it: no part of it within
    if (!f.sides.empty()) {
      add_piece(fi, f.tris, -1);
      continue;
    }
    for (std::size_t k = 0; k < f.tris.size(); ++k) {
      add_piece(fi, std::span<const Triangle>(&f.tris[k], 1), static_cast<std::ptrdiff_t>(k));
    }
  }
  std::vector<std::uint32_t> inside, near;
  finder.find(cbox, inside);
  // The host's faces within the cutter.
  for (const std::uint32_t t : inside) {
    if (budget < faces.size()) return std::nullopt;
    budget -= faces.size();
    const HostTriangle& h = scratch.host(t);
    a.assign(h.corners.begin(), h.corners.end());
    for (const Face& f : faces) {
      // Clipped only by the planes that cross it; one that it lies wholly beyond leaves nothing.
      if (!clip(a, f.n, f.d, false, b, scratch.sides)) continue;
      a.swap(b);
      if (a.size() < 3) break;
    }
    if (a.size() < 3) continue;
    const Vec3d s = area2_of(a);
    o.volume += flux(a, e);
    o.host_area += std::sqrt(dot(s, s)) / 2.0;
  }
  // The cutter's faces within the host: their area, and their flux (the area projected onto the
  // face, times the height along `e` of its centroid there).
  std::vector<double> within(faces.size(), 0.0), moment(faces.size(), 0.0);
  for (const Piece& piece : pieces) {
    const Face& f = faces[piece.face];
    std::array<std::pair<Vec3d, double>, 3> own;
    std::span<const std::pair<Vec3d, double>> sides = f.sides;
    if (piece.tri >= 0) {
      const Triangle& p = f.tris[static_cast<std::size_t>(piece.tri)];
      const Vec3d ed[3] = {cross(p.b - p.a, f.n), cross(p.c - p.b, f.n), cross(p.a - p.c, f.n)};
      own = {{{ed[0], dot(ed[0], p.a)}, {ed[1], dot(ed[1], p.b)}, {ed[2], dot(ed[2], p.c)}}};
      sides = own;
    }
    finder.find(piece.ray, near);
    for (const std::uint32_t t : near) {
      const HostTriangle& h = scratch.host(t);
      const std::array<Vec3d, 3>& tri = h.corners;
      // A triangle along the rays covers nothing of the face.
      if (dot(h.normal, f.n) == 0.0) continue;
      if (budget < 4) return std::nullopt;
      budget -= 4;
      // Nothing of it beyond the plane, or all of it outside one side: it covers nothing.
      if (dot(f.n, tri[0]) <= f.d && dot(f.n, tri[1]) <= f.d && dot(f.n, tri[2]) <= f.d) continue;
      if (std::any_of(sides.begin(), sides.end(), [&](const std::pair<Vec3d, double>& ed) {
            return dot(ed.first, tri[0]) > ed.second && dot(ed.first, tri[1]) > ed.second && dot(ed.first, tri[2]) > ed.second;
          })) {
        continue;
      }
      a.assign(tri.begin(), tri.end());
      if (clip(a, f.n * -1.0, -f.d, true, b, scratch.sides)) a.swap(b);  // beyond the plane
      for (std::size_t k = 0; k < sides.size() && a.size() >= 3; ++k) {
        if (clip(a, sides[k].first, sides[k].second, false, b, scratch.sides)) a.swap(b);
      }
      if (a.size() < 3) continue;
      for (std::size_t i = 1; i + 1 < a.size(); ++i) {
        const double projected = dot(cross(a[i] - a[0], a[i + 1] - a[0]), f.n) / 2.0;
        const Vec3d c = (a[0] + a[i] + a[i + 1]) * (1.0 / 3.0);
        within[piece.face] += projected;
        moment[piece.face] += projected * dot(c - f.n * (dot(f.n, c) - f.d), e);
      }
    }
  }
  for (std::size_t fi = 0; fi < faces.size(); ++fi) {
    o.volume += dot(faces[fi].n, e) * moment[fi];
    o.cutter_area += std::fabs(within[fi]);
  }
  return o;
}

using Corners = std::array<float, 9>;
Corners corners_of(MeshView m, std::size_t t) {
  Corners c;
  int first = 0;
  for (int k = 1; k < 3; ++k) {
    const std::uint32_t a = m.indices[3 * t + k], b = m.indices[3 * t + first];
    const auto pa = std::array<float, 3>{m.vertices[3 * a], m.vertices[3 * a + 1], m.vertices[3 * a + 2]};
    const auto pb = std::array<float, 3>{m.vertices[3 * b], m.vertices[3 * b + 1], m.vertices[3 * b + 2]};
    if (pa < pb) first = k;
  }
  for (int k = 0; k < 3; ++k) {
    const std::uint32_t v = m.indices[3 * t + (first + k) % 3];
    for (int j = 0; j < 3; ++j) c[3 * k + j] = m.vertices[3 * std::size_t{v} + j];
  }
  return c;
}

// What re-triangulating the host's faces that the result does not keep may change of its
// volume: a face of corners rounded to floats is not quite plane, and the corners a cut makes on
// it are rounded to floats too (by up to `ulp`), so that the triangles fanned from them to the
// face's far corners enclose other volume than the exact cut: on a long face, far more than the
// cutter's own share. Per triangle, its area times the spacing of floats plus the farthest a
// corner of a neighbour in its plane (across one of its edges, facing the same way) lies from it.
double unevenness(MeshView host, const std::vector<Box3d>& tboxes, const std::vector<Box3d>& cutter_boxes,
                  MeshView result, Vec3d at, double grow, double ulp) {
  // Only triangles that meet a cutter's box can be re-triangulated; of those, the ones the
  // result does not hold as they were were.
  Box3d around;
  for (const Box3d& c : cutter_boxes) around.add(c);
  HashSet<Corners> touched;
  std::vector<std::uint32_t> reached;
  for (std::size_t t = 0; t < tboxes.size(); ++t) {
    if (!tboxes[t].meets(around, grow)) continue;
    if (!std::any_of(cutter_boxes.begin(), cutter_boxes.end(), [&](const Box3d& c) { return c.meets(tboxes[t], grow); })) {
      continue;
    }
    reached.push_back(static_cast<std::uint32_t>(t));
    touched.insert(corners_of(host, t));
  }
  if (reached.empty()) return 0.0;
  for (std::size_t t = 0; t < result.indices.size() / 3; ++t) touched.erase(corners_of(result, t));
  // The edges of the replaced triangles, and the triangles across them.
  auto key = [](std::uint32_t a, std::uint32_t b) {
    return (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b);
  };
  std::vector<std::uint32_t> replaced;
  HashMap<std::uint64_t, std::vector<std::uint32_t>> across;
  for (std::uint32_t t : reached) {
    if (!touched.contains(corners_of(host, t))) continue;
    replaced.push_back(t);
    for (int k = 0; k < 3; ++k) across[key(host.indices[3 * t + k], host.indices[3 * t + (k + 1) % 3])];
  }
  for (std::size_t t = 0; t < host.indices.size() / 3; ++t) {
    for (int k = 0; k < 3; ++k) {
      auto it = across.find(key(host.indices[3 * t + k], host.indices[3 * t + (k + 1) % 3]));
      if (it != across.end()) it->second.push_back(static_cast<std::uint32_t>(t));
    }
  }
  auto corner = [&](std::size_t t, int k) { return vertex(host, host.indices[3 * t + k], at); };
  auto normal = [&](std::size_t t) { return cross(corner(t, 1) - corner(t, 0), corner(t, 2) - corner(t, 0)); };
  double total = 0;
  for (std::uint32_t t : replaced) {
    const Vec3d n = normal(t);
    const double len = std::sqrt(dot(n, n));
    if (!(len > 0)) continue;
    const Vec3d u = n * (1.0 / len);
    double off = 0;
    for (int k = 0; k < 3; ++k) {
      for (std::uint32_t o : across[key(host.indices[3 * t + k], host.indices[3 * t + (k + 1) % 3])]) {
        if (o == t) continue;
        const Vec3d m = normal(o);
        const double ml = std::sqrt(dot(m, m));
        if (!(ml > 0) || dot(u, m) < kFlushCosParallel * ml) continue;
        for (int j = 0; j < 3; ++j) off = std::max(off, std::fabs(dot(u, corner(o, j) - corner(t, 0))));
      }
    }
    total += (off + ulp) * len / 2.0;
  }
  return total;
}


// The faces of the solid that two convex cutters have in common, measured from `at`: the faces of
// each (measured from `at_a` and `at_b`), clipped by the planes of the other and fanned again.
// Two faces that face one way (within the flush angle) with the corners of each within `within`
// of the other's plane, or within their own unevenness (a cutter given twice, a hair apart, or a
// face of each on one plane), are one face, the first's: the second's is left out, and its plane
// clips nothing of the first, which is then no longer quite the solid in common. Clipped one by
// the other, two such faces would cross where rounding puts them, and the parts of each that
// are kept would not meet. `loose` is what taking them as one may change of the volume the
// faces bound, measured from `at` (the slab between the two planes, and the strip along the
// second's edges left open, at its distance from `at`).
std::vector<Face> common_faces(const std::vector<Face>& a, Vec3d at_a, const std::vector<Face>& b, Vec3d at_b,
                               Vec3d at, double within, double& loose) {
  loose = 0;
  // How far the corners of each face lie from the other's plane, where the two are one face.
  auto same_plane = [&](const Face& fa, const Face& fb) -> std::optional<double> {
    if (dot(fa.n, fb.n) < kFlushCosParallel) return std::nullopt;
    const double da = fa.d + dot(fa.n, at_a - at), db = fb.d + dot(fb.n, at_b - at);
    double apart = 0;
    for (const Triangle& t : fb.tris) {
      for (const Vec3d& q : {t.a, t.b, t.c}) apart = std::max(apart, std::fabs(dot(fa.n, q + (at_b - at)) - da));
    }
    for (const Triangle& t : fa.tris) {
      for (const Vec3d& q : {t.a, t.b, t.c}) apart = std::max(apart, std::fabs(dot(fb.n, q + (at_a - at)) - db));
    }
    if (!(apart <= std::max(within, 1e-12 * (std::fabs(da) + std::fabs(db)) + 4.0 * (fa.off + fb.off)))) {
      return std::nullopt;
    }
    return apart;
  };
  // Which face of the first each face of the second is (at most one).
  std::vector<std::optional<std::size_t>> merged(b.size());
  std::vector<double> apart(b.size(), 0.0);
  for (std::size_t j = 0; j < b.size(); ++j) {
    for (std::size_t i = 0; i < a.size() && !merged[j]; ++i) {
      if (const std::optional<double> d = same_plane(a[i], b[j])) {
        merged[j] = i;
        apart[j] = *d;
      }
    }
  }
  std::vector<double> grown(a.size(), 0.0);
  for (std::size_t j = 0; j < b.size(); ++j) {
    if (!merged[j]) continue;
    grown[*merged[j]] = std::max(grown[*merged[j]], apart[j]);
    double edges = 0, reach = 0;
    for (const Triangle& t : b[j].tris) {
      for (const Vec3d& q : {t.a, t.b, t.c}) {
        const Vec3d r = q + (at_b - at);
        reach = std::max(reach, std::sqrt(dot(r, r)));
      }
      edges += std::sqrt(dot(t.b - t.a, t.b - t.a)) + std::sqrt(dot(t.c - t.b, t.c - t.b)) +
               std::sqrt(dot(t.a - t.c, t.a - t.c));
    }
    loose += apart[j] * (a[*merged[j]].area + b[j].area + (edges + apart[j]) * (reach + apart[j]));
  }
  std::vector<Face> out;
  Poly poly, clipped;
  std::vector<double> sides;
  auto add = [&](const std::vector<Face>& own, Vec3d own_at, const std::vector<Face>& other, Vec3d other_at,
                 bool second) {
    const Vec3d shift = own_at - at;
    for (std::size_t i = 0; i < own.size(); ++i) {
      const Face& f = own[i];
      if (second && merged[i]) continue;
      const double d = f.d + dot(f.n, shift);
      Face g{f.n, d, {}, 0.0, second ? f.off : std::max(f.off, grown[i]), {}};
      for (const Triangle& t : f.tris) {
        poly.assign({t.a + shift, t.b + shift, t.c + shift});
        for (std::size_t j = 0; j < other.size(); ++j) {
          if (!second && merged[j]) continue;
          const Face& h = other[j];
          const double hd = h.d + dot(h.n, other_at - at);
          if (clip(poly, h.n, hd, false, clipped, sides)) poly.swap(clipped);
          if (poly.size() < 3) break;
        }
        for (std::size_t k = 1; k + 1 < poly.size(); ++k) {
          const Triangle u{poly[0], poly[k], poly[k + 1]};
          const Vec3d s = cross(u.b - u.a, u.c - u.a);
          const double area = std::sqrt(dot(s, s)) / 2.0;
          if (!(area > 0)) continue;
          g.tris.push_back(u);
          g.area += area;
        }
      }
      if (!g.tris.empty()) out.push_back(std::move(g));
    }
  };
  add(a, at_a, b, at_b, false);
  add(b, at_b, a, at_a, true);
  return out;
}

// A corner's coordinates as bits, so that corners compare as the floats they are.
using CornerBits = std::array<std::uint32_t, 3>;
CornerBits corner_bits(std::span<const float> v, std::size_t i) {
  return {std::bit_cast<std::uint32_t>(v[3 * i]), std::bit_cast<std::uint32_t>(v[3 * i + 1]),
          std::bit_cast<std::uint32_t>(v[3 * i + 2])};
}

// What rounding the corners that a cut made to floats may change of its result's volume: each
// triangle of the result holds the volume between it and the plane of its exact corners within
// its area times the mean of how far rounding moved each corner off that plane. A corner of the
// host or of a cutter is kept as given (it moved nowhere); one that the cut made moved by up to
// half the spacing of the floats at each of its coordinates, which moves it along the triangle's
// normal by up to the sum of those half steps, each weighed by the normal's share along its axis.
double corner_rounding(MeshView result, MeshView host, const std::vector<MeshView>& cutters) {
  std::vector<CornerBits> given;
  given.reserve(host.vertices.size() / 3);
  for (std::size_t i = 0; i < host.vertices.size() / 3; ++i) given.push_back(corner_bits(host.vertices, i));
  for (const MeshView& c : cutters) {
    for (std::size_t i = 0; i < c.vertices.size() / 3; ++i) given.push_back(corner_bits(c.vertices, i));
  }
  std::sort(given.begin(), given.end());
  const std::size_t nv = result.vertices.size() / 3;
  std::vector<char> made(nv, 0);
  for (std::size_t i = 0; i < nv; ++i) {
    made[i] = !std::binary_search(given.begin(), given.end(), corner_bits(result.vertices, i));
  }
  double total = 0;
  for (std::size_t t = 0; t + 2 < result.indices.size(); t += 3) {
    const std::uint32_t ids[3] = {result.indices[t], result.indices[t + 1], result.indices[t + 2]};
    if (!made[ids[0]] && !made[ids[1]] && !made[ids[2]]) continue;
    const Vec3d a = vertex(result, ids[0], {0, 0, 0}), b = vertex(result, ids[1], {0, 0, 0}),
                c = vertex(result, ids[2], {0, 0, 0});
    const Vec3d n2 = cross(b - a, c - a);
    const double area2 = std::sqrt(dot(n2, n2));
    if (!(area2 > 0)) continue;
    const Vec3d n = n2 * (1.0 / area2);
    double moved = 0;
    for (int k = 0; k < 3; ++k) {
      if (!made[ids[k]]) continue;
      const Vec3d p = k == 0 ? a : k == 1 ? b : c;
      moved += 0.5 * (std::fabs(n.x) * float_spacing(std::fabs(p.x)) + std::fabs(n.y) * float_spacing(std::fabs(p.y)) +
                      std::fabs(n.z) * float_spacing(std::fabs(p.z)));
    }
    total += area2 / 2.0 * moved / 3.0;
  }
  return total;
}
}  // namespace

bool valid(MeshView m) {
  const std::size_t nv = m.vertices.size() / 3;
  if (m.vertices.size() % 3 != 0 || m.indices.size() % 3 != 0) return false;
  return std::all_of(m.indices.begin(), m.indices.end(), [&](std::uint32_t i) { return i < nv; });
}

Box3d box_of(MeshView m) {
  Box3d b;
  for (std::size_t i = 0; i + 2 < m.vertices.size(); i += 3) b.add(Vec3d{m.vertices[i], m.vertices[i + 1], m.vertices[i + 2]});
  return b;
}

void measure(MeshView m, Vec3d at, double& volume6, double& area2) {
  volume6 = area2 = 0;
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    const Vec3d a = vertex(m, m.indices[t], at), b = vertex(m, m.indices[t + 1], at), c = vertex(m, m.indices[t + 2], at);
    volume6 += dot(a, cross(b, c));
    const Vec3d n = cross(b - a, c - a);
    area2 += std::sqrt(dot(n, n));
  }
}

double float_spacing(double reach) {
  return reach > 0 ? std::ldexp(1.0, std::ilogb(reach) - std::numeric_limits<float>::digits + 1) : 0.0;
}

double rounding_of(std::span<const float> v) {
  float reach = 0;
  for (float x : v) reach = std::max(reach, std::fabs(x));
  return float_spacing(reach);
}

bool cut_removes_its_share(MeshView host, const std::vector<MeshView>& cutters, std::span<const float> rv,
                           std::span<const std::uint32_t> ri, double depth, double sure_depth, bool* doubtful) {
  if (doubtful) *doubtful = false;
  if (!valid(host) || host.indices.empty()) return true;
  const Box3d hbox = box_of(host);
  const Vec3d at = (hbox.lo + hbox.hi) * 0.5;
  double hv6 = 0, ha2 = 0;
  measure(host, at, hv6, ha2);
  const MeshView result{rv, ri};
  if (!valid(result)) return true;
  double rv6 = 0, ra2 = 0;
  measure(result, at, rv6, ra2);
  const double removed = (hv6 - rv6) / 6.0;
  sure_depth = std::min(sure_depth, depth);

  std::size_t budget = kBudget;
  TriangleFinder finder(triangle_boxes(host));
  const std::vector<Box3d>& tboxes = finder.boxes();
  std::vector<Box3d> cutter_boxes;
  // The bounds of what the cut removes: with its faces up to `depth` from the exact cut's, and up
  // to `sure_depth` (the second pair, measured only where a doubt is asked about); and the most,
  // with only the faces where host and cutters meet up to `sure_depth` out (what rounding the
  // corners the cut made may add is measured on the result, below).
  double upper = 0, upper_sure = 0, upper_near = 0;
  struct Counted {
    MeshView mesh;
    std::vector<Face> faces;
    Box3d box;
    Vec3d at;
    double need;  // what the cut must remove of the host at least
    double sure;  // the same, with the faces up to `sure_depth` from the exact cut's
  };
  std::vector<Counted> counted;
  OverlapScratch scratch;
  // The spacing of floats where the result's corners lie: a corner the cut makes on a cutter's
  // face is rounded to them, and moves that face by up to this much.
  float reach = 0;
  for (float x : host.vertices) reach = std::max(reach, std::fabs(x));
  const double ulp = float_spacing(reach);
  for (std::size_t k = 0; k < cutters.size(); ++k) {
    const MeshView c = cutters[k];
    if (!valid(c) || c.indices.empty()) continue;
    const Box3d cbox = box_of(c);
    if (!cbox.meets(hbox, depth)) continue;
    cutter_boxes.push_back(cbox);
    const Vec3d cat = (cbox.lo + cbox.hi) * 0.5;
    double cv6 = 0, ca2 = 0;
    measure(c, cat, cv6, ca2);
    const double extent = std::max({cbox.hi.x - cbox.lo.x, cbox.hi.y - cbox.lo.y, cbox.hi.z - cbox.lo.z});
    const auto planes = convex_faces(c, cat, std::max(depth, 8.0 * std::numeric_limits<float>::epsilon() * extent));
    // No cut removes more than its cutters overlap of the host (a host dropped whole as a sheet
    // would), with their faces up to `depth` out: a cutter that is not convex, no more than it
    // holds.
    if (!planes) {
      upper += std::fabs(cv6) / 6.0 + depth * ca2 / 4.0;
      upper_sure += std::fabs(cv6) / 6.0 + sure_depth * ca2 / 4.0;
      upper_near += std::fabs(cv6) / 6.0 + sure_depth * ca2 / 4.0;
      continue;
    }
    const std::optional<Overlap> o = overlap(host, finder, *planes, cbox, cat, budget, scratch);
    if (!o) return true;
    // What taking the faces' planes for the triangles may change of the volumes measured, and
    // what the faces left out of the measure may.
    double fit = o->slack;
    for (const Face& f : *planes) fit += f.off * f.area;
    upper += o->volume + depth * (o->host_area + o->cutter_area) + fit;
    upper_sure += o->volume + sure_depth * (o->host_area + o->cutter_area) + fit;
    upper_near += o->volume + sure_depth * o->contact() + fit;
    // Where host and cutter meet, each face may lie up to `depth` from where the exact cut has
    // it; the rest of the cutter's faces within the host (those of a cutter inside a thin plate,
    // along it) become faces of the result whose corners are rounded to floats. A cutter that
    // overlaps the host by no more (one that touches it) may be taken as removing nothing: it
    // leaves the least the cut must remove as it is.
    const double rounded = ulp * (o->cutter_area - o->contact()) + fit;
    const double need = o->volume - depth * o->contact() - rounded;
    const double sure = o->volume - sure_depth * o->contact() - rounded;
    if (need <= 0 && (!doubtful || sure <= 0)) continue;
    counted.push_back({c, std::move(*planes), cbox, cat, need, sure});
  }
  // The cut removes at least what each cutter that reaches in must remove, and at least what they
  // must remove together less what any two of them share (the union's measure is at least the
  // sum of its parts' less that of their pairwise overlaps). The terms that only widen the bounds
  // (the shares of pairs, the unevenness of the faces) are measured only when the bounds without
  // them do not settle the check: the answer is the same, at a fraction of the cost.
  const double least = 1e-12 * std::fabs(hv6 / 6.0);
  double lower = 0, together = 0;
  for (const Counted& c : counted) {
    if (!(c.need > 0)) continue;
    lower = std::max(lower, c.need);
    together += c.need;
  }
  std::vector<std::optional<TriangleFinder>> finders(counted.size());
  for (std::size_t i = 0; i < counted.size() && together > removed + least; ++i) {
    if (!(counted[i].need > 0)) continue;
    for (std::size_t j = 0; j < i && together > removed + least; ++j) {
      if (!(counted[j].need > 0) || !counted[i].box.meets(counted[j].box, 0.0)) continue;
      if (!finders[j]) finders[j].emplace(triangle_boxes(counted[j].mesh));
      OverlapScratch pair_scratch;
      const std::optional<Overlap> both =
          overlap(counted[j].mesh, *finders[j], counted[i].faces, counted[i].box, counted[i].at, budget, pair_scratch);
      if (!both) return true;
      together -= std::max(0.0, both->volume + both->slack);
    }
  }
  lower = std::max(lower, together);
  auto within = [&](double low, double high, double floor) { return removed >= low - floor && removed <= high + floor; };
  if (!within(lower, upper, least) &&
      !within(lower, upper, least + unevenness(host, tboxes, cutter_boxes, result, at, depth, ulp))) {
    return false;
  }
  // Trusted. Its volume is sure where the cut's faces also lie within `sure_depth` of the exact
  // cut's, up to the float precision of the host's volume: it removes no more than its cutters
  // overlap of the host with their faces that far out, and no less than they overlap with their
  // faces that far in; nor more than they overlap with only the faces where host and cutters meet
  // that far out, and what rounding the corners the cut made to floats may add, measured on the
  // whole result (each cutter's faces within a plate a few steps of its floats thick, allowed that
  // far out, would together allow a wall of the plate that the cut's distance took away with a
  // cutter, and a cutter that barely meets the plate would widen the allowance by its own faces;
  // what two cutters share is measured with their faces one only within that distance, so that
  // two slots whose sides lie a wall's thickness apart are not counted as the sum of both).
  // Otherwise the cut's distance decided more of it than the host's own resolution allows. The
  // allowance for re-triangulated uneven faces that lets a cut stand does not make it sure: on a
  // plate a few dozen steps of its floats thick it is as large as a wall that the cut's distance
  // took away with a cutter.
  // What two counted cutters share within the host, at least and at most (the solid their faces
  // bound in common, measured as each of them is, faces of the two within `apart` of one plane
  // taken as one); none where it cannot be measured.
  auto share_within = [&](std::size_t i, std::size_t j, double apart) -> std::optional<std::pair<double, double>> {
    const Box3d& a = counted[i].box;
    const Box3d& b = counted[j].box;
    const Box3d both{{std::max(a.lo.x, b.lo.x), std::max(a.lo.y, b.lo.y), std::max(a.lo.z, b.lo.z)},
                     {std::min(a.hi.x, b.hi.x), std::min(a.hi.y, b.hi.y), std::min(a.hi.z, b.hi.z)}};
    const Vec3d at_both = (both.lo + both.hi) * 0.5;
    double loose = 0;
    const std::vector<Face> faces =
        common_faces(counted[i].faces, counted[i].at, counted[j].faces, counted[j].at, at_both, apart, loose);
    if (faces.size() < 4) return std::pair<double, double>{0.0, 0.0};
    OverlapScratch pair_scratch;
    const std::optional<Overlap> o = overlap(host, finder, faces, both, at_both, budget, pair_scratch);
    if (!o) return std::nullopt;
    double fit = o->slack + loose;
    for (const Face& f : faces) fit += f.off * f.area;
    return std::pair<double, double>{std::max(0.0, o->volume - fit), std::max(0.0, o->volume + fit)};
  };
  // At least what the union of the cutters counted lacks of the sum of their overlaps with the
  // host: what pairs of them share within it, less what threes of them may share (the union is at
  // most the sum of its parts less the pairs' shares plus the threes'), each three at most the
  // least that a pair of them shares. None among many cutters, or where the boxes where pairs of
  // them meet within the host's hold no more than `gap`.
  auto shared_within = [&](double gap, double apart) {
    const std::size_t n = counted.size();
    if (n < 2 || n > kFewCutters || !(gap >= 0)) return 0.0;
    double boxes = 0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const Box3d& a = counted[i].box;
        const Box3d& b = counted[j].box;
        const Vec3d lo{std::max({a.lo.x, b.lo.x, hbox.lo.x}), std::max({a.lo.y, b.lo.y, hbox.lo.y}),
                       std::max({a.lo.z, b.lo.z, hbox.lo.z})};
        const Vec3d hi{std::min({a.hi.x, b.hi.x, hbox.hi.x}), std::min({a.hi.y, b.hi.y, hbox.hi.y}),
                       std::min({a.hi.z, b.hi.z, hbox.hi.z})};
        if (lo.x < hi.x && lo.y < hi.y && lo.z < hi.z) boxes += (hi.x - lo.x) * (hi.y - lo.y) * (hi.z - lo.z);
      }
    }
    if (boxes <= gap) return 0.0;
    std::vector<double> low(n * n, 0.0), high(n * n, 0.0);
    std::vector<char> meet(n * n, 0);
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const Box3d& a = counted[i].box;
        const Box3d& b = counted[j].box;
        if (!a.meets(b, 0.0)) continue;
        meet[i * n + j] = 1;
        // Unmeasured: none at least, without bound at most.
        const auto share = share_within(i, j, apart);
        low[i * n + j] = share ? share->first : 0.0;
        high[i * n + j] = share ? share->second : std::numeric_limits<double>::infinity();
        total += low[i * n + j];
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        if (!meet[i * n + j]) continue;
        for (std::size_t k = j + 1; k < n; ++k) {
          if (!meet[i * n + k] || !meet[j * n + k]) continue;
          total -= std::min({high[i * n + j], high[i * n + k], high[j * n + k]});
        }
      }
    }
    return std::max(0.0, total);
  };
  if (doubtful) {
    const double floor = least + 16.0 * std::numeric_limits<float>::epsilon() * std::fabs(hv6 / 6.0);
    double sure = 0;
    for (const Counted& c : counted) sure += std::max(0.0, c.sure);
    if (!within(-std::numeric_limits<double>::infinity(), upper_sure, floor)) {
      *doubtful = true;
    } else if (removed > upper_sure + floor - shared_within(upper_sure + floor - removed, depth)) {
      *doubtful = true;
    } else if (const double near = floor + corner_rounding(result, host, cutters);
               removed > upper_near + near - shared_within(upper_near + near - removed, sure_depth)) {
      *doubtful = true;
    } else if (removed < sure - floor) {
      // Cutters that share room count it twice in the sum: what any two share within the host is
      // at most the box where their boxes and the host's meet (the union is at least the sum
      // less what pairs share). Neighbours are found along x, in order.
      std::vector<std::size_t> order;
      for (std::size_t k = 0; k < counted.size(); ++k) {
        if (counted[k].sure > 0) order.push_back(k);
      }
      std::sort(order.begin(), order.end(),
                [&](std::size_t a, std::size_t b) { return counted[a].box.lo.x < counted[b].box.lo.x; });
      double shared = 0;
      for (std::size_t i = 0; i < order.size() && removed < sure - shared - floor; ++i) {
        const Box3d& a = counted[order[i]].box;
        for (std::size_t j = i + 1; j < order.size() && counted[order[j]].box.lo.x <= a.hi.x; ++j) {
          const Box3d& b = counted[order[j]].box;
          const Vec3d lo{std::max({a.lo.x, b.lo.x, hbox.lo.x}), std::max({a.lo.y, b.lo.y, hbox.lo.y}),
                         std::max({a.lo.z, b.lo.z, hbox.lo.z})};
          const Vec3d hi{std::min({a.hi.x, b.hi.x, hbox.hi.x}), std::min({a.hi.y, b.hi.y, hbox.hi.y}),
                         std::min({a.hi.z, b.hi.z, hbox.hi.z})};
          if (!(lo.x < hi.x && lo.y < hi.y && lo.z < hi.z)) continue;
          double pair = (hi.x - lo.x) * (hi.y - lo.y) * (hi.z - lo.z);
          // Few cutters: what the two share at all, or within the host, where that is less.
          if (order.size() <= kFewCutters) {
            const std::size_t u = order[i], w = order[j];
            if (!finders[u]) finders[u].emplace(triangle_boxes(counted[u].mesh));
            OverlapScratch pair_scratch;
            const std::optional<Overlap> both =
                overlap(counted[u].mesh, *finders[u], counted[w].faces, counted[w].box, counted[w].at, budget, pair_scratch);
            if (both) pair = std::min(pair, std::max(0.0, both->volume + both->slack));
            // And what they share within the host, where that is less.
            if (const auto share = share_within(u, w, depth)) pair = std::min(pair, share->second);
          }
          shared += pair;
        }
      }
      *doubtful = removed < sure - shared - floor;
    }
  }
  return true;
}

}  // namespace brenlow::mesh
