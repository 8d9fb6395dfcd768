#include "geometry/clip/sheets.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "util/hashing.h"

namespace brenlow::mesh {
namespace {

// The most triangle visits the re-cut spends on splitting cutter faces that touch each other and
// finding what they cover.
constexpr std::size_t kSplitBudget = std::size_t{1} << 24;


// A convex polygon in the plane: a triangle cut by up to three lines has at most six corners.
struct Polygon2 {
  std::array<Vec2d, 9> p;
  std::size_t n = 0;
};

// Twice the signed area of a polygon in the plane.
double area2(const Polygon2& poly) {
  double a = 0;
  for (std::size_t i = 0; i < poly.n; ++i) {
    const Vec2d p = poly.p[i], q = poly.p[(i + 1) % poly.n];
    a += p.x * q.y - q.x * p.y;
  }
  return a;
}

// The region two facets share, seen in the plane of `a`: a convex polygon in the frame (origin
// `a`'s first corner, axes u and w, u x w = `a`'s normal).
struct Overlap {
  Polygon2 poly;
  Vec3d origin, u, w;

  Vec3d at(Vec2d q) const { return origin + u * q.x + w * q.y; }
  double area() const { return poly.n < 3 ? 0.0 : area2(poly) / 2.0; }
  // Half the length of the region's boundary.
  double half_perimeter() const {
    double l = 0;
    for (std::size_t i = 0; i < poly.n; ++i) {
      const Vec2d p = poly.p[i], q = poly.p[(i + 1) % poly.n];
      l += std::hypot(q.x - p.x, q.y - p.y);
    }
    return l / 2.0;
  }
};

Overlap overlap_of(const Facet& a, const Facet& b) {
  Overlap o;
  const Vec3d n = a.n;
  const Vec3d axis = std::fabs(n.x) < 0.5 ? Vec3d{1, 0, 0} : Vec3d{0, 1, 0};
  o.origin = a.p[0];
  o.u = normalised(cross(n, axis));
  o.w = cross(n, o.u);
  auto flat = [&](const Facet& f) {
    Polygon2 out;
    for (const Vec3d& p : f.p) out.p[out.n++] = {dot(p - o.origin, o.u), dot(p - o.origin, o.w)};
    if (area2(out) < 0) std::swap(out.p[1], out.p[2]);
    return out;
  };
  const Polygon2 clip = flat(a);
  Polygon2 poly = flat(b);
  // Sutherland-Hodgman: keep what lies left of each counter-clockwise edge of `clip`.
  for (std::size_t e = 0; e < 3 && poly.n > 0; ++e) {
    const Vec2d p = clip.p[e], q = clip.p[(e + 1) % 3];
    auto side = [&](Vec2d r) { return (q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x); };
    Polygon2 kept;
    for (std::size_t i = 0; i < poly.n; ++i) {
      const Vec2d r = poly.p[i], s = poly.p[(i + 1) % poly.n];
      const double sr = side(r), ss = side(s);
      if (sr >= 0) kept.p[kept.n++] = r;
      if ((sr >= 0) != (ss >= 0)) {
        const double t = sr / (sr - ss);
        kept.p[kept.n++] = {r.x + t * (s.x - r.x), r.y + t * (s.y - r.y)};
      }
    }
    poly = kept;
  }
  o.poly = poly;
  return o;
}

// How far the plane of `b` lies beyond the point `p` of `a`'s plane, along `a`'s normal.
double gap_at(const Facet& a, const Facet& b, Vec3d p) { return dot(b.n, b.p[0] - p) / dot(b.n, a.n); }

// Facets sorted by plane offset, for finding those in one plane with a given facet: only facets
// near in normal and box are looked at, in the order of their offsets.
class PlaneIndex {
 public:
  PlaneIndex(std::vector<Facet> facets, double dist, Vec3d ref)
      : facets_(sorted(std::move(facets))), dist_(dist), index_(facet_entries(facets_), kFlushNormalSlack, dist) {
    // Two facets in one plane have offsets that differ by their distance from each other's
    // plane plus the angle between their normals times their distance from the reference.
    double reach = 0;
    for (const Facet& f : facets_) {
      for (const Vec3d& p : f.p) reach = std::max(reach, std::sqrt(dot(p - ref, p - ref)));
    }
    window_ = 2.0 * dist + kFlushMaxAngle * reach;
  }

  const std::vector<Facet>& facets() const { return facets_; }

  // Calls visit(b, overlap) for every facet b in one plane with `a` and overlapping it, `a` and b
  // facing the same way (sense 1) or opposite ways (sense -1), in ascending order of offset;
  // stops when visit returns true.
  template <class Visit>
  bool find(const Facet& a, int sense, Visit&& visit) const {
    const double target = sense * a.offset;
    std::vector<std::uint32_t> near;
    index_.find(a.n * static_cast<double>(sense), a.lo, a.hi, near);
    for (std::uint32_t i : near) {
      const Facet& b = facets_[i];
      if (std::fabs(b.offset - target) > window_) continue;
      if (sense * dot(a.n, b.n) < kFlushCosParallel || !boxes_meet(a, b, dist_)) continue;
      // Only the shared region counts: far corners of a long face may stray from the other's plane
      // by the slope that rounding gives a short one.
      // The shared region must be wider than `dist` (its area more than `dist` times half its
      // boundary, as for a square of side 2 `dist`): a needle that rounding has turned over, or a
      // strip along an edge narrower than rounding, is no sheet.
      const Overlap o = overlap_of(a, b);
      if (!(o.area() > dist_ * o.half_perimeter())) continue;
      bool flush = true;
      for (std::size_t k = 0; k < o.poly.n && flush; ++k) flush = std::fabs(gap_at(a, b, o.at(o.poly.p[k]))) <= dist_;
      if (flush && visit(b, o)) return true;
    }
    return false;
  }

 private:
  static std::vector<Facet> sorted(std::vector<Facet> f) {
    std::sort(f.begin(), f.end(), [](const Facet& a, const Facet& b) { return a.offset < b.offset; });
    return f;
  }

  std::vector<Facet> facets_;
  double dist_;
  FacetIndex index_;
  double window_ = 0;
};

Vec3d box_centre(std::span<const float> v) {
  Vec3d lo{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
  Vec3d hi = lo * -1.0;
  for (std::size_t i = 0; i + 2 < v.size(); i += 3) {
    lo = {std::min<double>(lo.x, v[i]), std::min<double>(lo.y, v[i + 1]), std::min<double>(lo.z, v[i + 2])};
    hi = {std::max<double>(hi.x, v[i]), std::max<double>(hi.y, v[i + 1]), std::max<double>(hi.z, v[i + 2])};
  }
  return v.size() < 3 ? Vec3d{} : (lo + hi) * 0.5;
}

// The connected parts of a mesh, each with its own vertices in order of first use. Every index
// must name a vertex.
void split_parts(MeshView m, std::vector<MeshBuffers>& out) {
  const std::size_t nv = m.vertices.size() / 3;
  const std::vector<std::uint32_t> part = vertex_parts(m.indices, nv);
  std::vector<std::uint32_t> slot(nv, UINT32_MAX), renumber(nv, UINT32_MAX);
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    std::uint32_t& s = slot[part[m.indices[t]]];
    if (s == UINT32_MAX) {
      s = static_cast<std::uint32_t>(out.size());
      out.emplace_back();
    }
    MeshBuffers& b = out[s];
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t i = m.indices[t + k];
      if (renumber[i] == UINT32_MAX) {
        renumber[i] = static_cast<std::uint32_t>(b.vertices.size() / 3);
        b.vertices.insert(b.vertices.end(), {m.vertices[3 * i], m.vertices[3 * i + 1], m.vertices[3 * i + 2]});
      }
      b.indices.push_back(renumber[i]);
    }
  }
}

// A corner of a cutter face to move out of a plane: `side` points away from the plane through
// `point`.
struct Lift {
  std::uint32_t cutter, vertex;
  Vec3d point, side;
};

// Per vertex of a mesh, the unit normals of the triangles around it larger than a square of side
// `dist`.
std::vector<std::vector<Vec3d>> corner_normals(const MeshBuffers& m, double dist) {
  std::vector<std::vector<Vec3d>> out(m.vertices.size() / 3);
  auto at = [&](std::uint32_t i) { return Vec3d{m.vertices[3 * i], m.vertices[3 * i + 1], m.vertices[3 * i + 2]}; };
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    const std::uint32_t* tri = &m.indices[t];
    const Vec3d c = cross(at(tri[1]) - at(tri[0]), at(tri[2]) - at(tri[0]));
    const double len = std::sqrt(dot(c, c));
    if (!(len > 2.0 * dist * dist)) continue;
    for (int k = 0; k < 3; ++k) out[tri[k]].push_back(c * (1.0 / len));
  }
  return out;
}

// The move that puts corner `p` `clear` beyond every plane it is lifted out of while it stays in
// the planes of its other faces, so that they keep their slope (a gable cutter whose end leaves
// the wall's end face keeps its roof line): the shortest such move. Where those planes allow none
// (more than three, or nearly dependent), the corner moves along each lift's side in turn, twice,
// since leaving one plane at an acute angle to another may undo the other's lift.
Vec3d corner_move(std::span<const Vec3d> around, Vec3d p, std::span<const Lift> lifts, double clear) {
  // Rows of the constraints: unit normals, the distance to move along each.
  std::vector<Vec3d> rows;
  std::vector<double> need;
  bool solvable = true;
  auto parallel = [](Vec3d a, Vec3d b) { return std::fabs(dot(a, b)) >= kFlushCosParallel; };
  for (const Lift& l : lifts) {
    const double b = std::max(0.0, clear - dot(l.side, p - l.point));
    auto same = std::find_if(rows.begin(), rows.end(), [&](Vec3d r) { return parallel(r, l.side); });
    if (same == rows.end()) {
      rows.push_back(l.side);
      need.push_back(b);
    } else if (dot(*same, l.side) > 0) {
      need[same - rows.begin()] = std::max(need[same - rows.begin()], b);
    } else {
      solvable = false;  // out of two opposite planes
    }
  }
  for (const Vec3d& n : around) {
    if (std::none_of(rows.begin(), rows.end(), [&](Vec3d r) { return parallel(r, n); })) {
      rows.push_back(n);
      need.push_back(0.0);
    }
  }
  Vec3d move{};
  if (solvable && rows.size() <= 3) {
    // The shortest move: move = sum y_i rows_i with (rows rows^T) y = need, by Cramer's rule on
    // the Gram matrix padded to 3 x 3 with the identity.
    double g[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double b[3] = {0, 0, 0};
    for (std::size_t i = 0; i < rows.size(); ++i) {
      b[i] = need[i];
      for (std::size_t j = 0; j < rows.size(); ++j) g[i][j] = dot(rows[i], rows[j]);
    }
    auto det = [](const double (&a)[3][3]) {
      return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
             a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double d = det(g);
    if (d > 1e-6) {
      for (std::size_t i = 0; i < rows.size(); ++i) {
        double gi[3][3];
        for (int r = 0; r < 3; ++r) {
          for (int k = 0; k < 3; ++k) gi[r][k] = k == static_cast<int>(i) ? b[r] : g[r][k];
        }
        move = move + rows[i] * (det(gi) / d);
      }
      // A move far longer than the lift would carry the corner across other faces.
      if (dot(move, move) <= 256.0 * clear * clear) return move;
    }
  }
  move = {};
  for (int pass = 0; pass < 2; ++pass) {
    for (const Lift& l : lifts) {
      const double beyond = dot(l.side, p + move - l.point);
      if (beyond < clear) move = move + l.side * (clear - beyond);
    }
  }
  return move;
}

Vec3d corner(const MeshBuffers& m, std::uint32_t i) {
  return {m.vertices[3 * std::size_t{i}], m.vertices[3 * std::size_t{i} + 1], m.vertices[3 * std::size_t{i} + 2]};
}

// True when the triangle whose first index is `t` in `m` lies in the plane of `f` (every corner
// within `dist` of it), facing the same way. Its own normal is not compared: that of a sliver, as
// splitting leaves them, is off by far more than rounding puts between two faces.
bool in_plane_of(const MeshBuffers& m, std::size_t t, const Facet& f, double dist) {
  const Vec3d p0 = corner(m, m.indices[t]), p1 = corner(m, m.indices[t + 1]), p2 = corner(m, m.indices[t + 2]);
  if (!(dot(cross(p1 - p0, p2 - p0), f.n) > 0)) return false;
  return std::fabs(dot(f.n, p0 - f.p[0])) <= dist && std::fabs(dot(f.n, p1 - f.p[0])) <= dist &&
         std::fabs(dot(f.n, p2 - f.p[0])) <= dist;
}

// The edges of facet `f` of mesh `m` that bound the flat face it belongs to: those whose other
// triangle leaves its plane.
std::vector<std::array<Vec3d, 2>> face_edges(const MeshBuffers& m, const Facet& f, double dist) {
  std::vector<std::array<Vec3d, 2>> out;
  for (int k = 0; k < 3; ++k) {
    const std::uint32_t u = m.indices[f.first + k], v = m.indices[f.first + (k + 1) % 3];
    bool inner = false;
    for (std::size_t t = 0; t + 2 < m.indices.size() && !inner; t += 3) {
      for (int j = 0; j < 3 && !inner; ++j) {
        inner = m.indices[t + j] == v && m.indices[t + (j + 1) % 3] == u && in_plane_of(m, t, f, dist);
      }
    }
    if (!inner) out.push_back({f.p[k], f.p[(k + 1) % 3]});
  }
  return out;
}

// Splits edge (u, v) of a closed mesh at `p`: each of the two triangles along it becomes two.
void split_edge(MeshBuffers& m, std::uint32_t u, std::uint32_t v, Vec3d p) {
  const auto w = static_cast<std::uint32_t>(m.vertices.size() / 3);
  m.vertices.insert(m.vertices.end(), {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)});
  const std::size_t n = m.indices.size();
  for (std::size_t t = 0; t < n; t += 3) {
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = m.indices[t + k], b = m.indices[t + (k + 1) % 3], c = m.indices[t + (k + 2) % 3];
      if ((a == u && b == v) || (a == v && b == u)) {
        m.indices[t] = a;
        m.indices[t + 1] = w;
        m.indices[t + 2] = c;
        m.indices.insert(m.indices.end(), {w, b, c});
        break;
      }
    }
  }
}

// Splits the triangles of `m` in the plane of `f` along the segment s0-s1 (a line in that plane),
// so that the face on either side of that line is made of whole triangles. Edges that cross
// the segment's line by more than `dist` on both sides, where it runs, are cut there.
void split_along(MeshBuffers& m, const Facet& f, Vec3d s0, Vec3d s1, double dist) {
  const Vec3d dir = s1 - s0;
  const double len = std::sqrt(dot(dir, dir));
  if (!(len > 2.0 * dist)) return;
  const Vec3d side = normalised(cross(f.n, dir));
  for (bool again = true; again;) {
    again = false;
    for (std::size_t t = 0; t + 2 < m.indices.size() && !again; t += 3) {
      if (!in_plane_of(m, t, f, dist)) continue;
      for (int k = 0; k < 3 && !again; ++k) {
        const std::uint32_t u = m.indices[t + k], v = m.indices[t + (k + 1) % 3];
        const Vec3d pu = corner(m, u), pv = corner(m, v);
        const double du = dot(pu - s0, side), dv = dot(pv - s0, side);
        if (!((du > dist && dv < -dist) || (du < -dist && dv > dist))) continue;
        const Vec3d p = pu + (pv - pu) * (du / (du - dv));
        const double along = dot(p - s0, dir) / len;
        if (along < -dist || along > len + dist) continue;
        split_edge(m, u, v, p);
        again = true;
      }
    }
  }
}

// True when `p` (in the plane of facet `f`) lies within the triangle of `f`, or within `dist`
// of it.
bool covers(const Facet& f, Vec3d p, double dist) {
  for (int k = 0; k < 3; ++k) {
    const Vec3d e = f.p[(k + 1) % 3] - f.p[k];
    const Vec3d inward = cross(f.n, e);
    if (dot(p - f.p[k], inward) < -dist * std::sqrt(dot(inward, inward))) return false;
  }
  return true;
}

}  // namespace

bool boxes_meet(const Facet& a, const Facet& b, double dist) {
  return a.lo.x <= b.hi.x + dist && b.lo.x <= a.hi.x + dist && a.lo.y <= b.hi.y + dist && b.lo.y <= a.hi.y + dist &&
         a.lo.z <= b.hi.z + dist && b.lo.z <= a.hi.z + dist;
}

std::vector<FacetIndex::Entry> facet_entries(const std::vector<Facet>& facets) {
  std::vector<FacetIndex::Entry> out;
  out.reserve(facets.size());
  for (const Facet& f : facets) out.push_back({f.n, f.lo, f.hi});
  return out;
}

std::optional<Facet> facet_at(std::span<const float> v, std::span<const std::uint32_t> idx, std::size_t t, Vec3d ref,
                             double dist, std::uint32_t owner) {
  const std::size_t nv = v.size() / 3;
  Facet f;
  for (int k = 0; k < 3; ++k) {
    const std::uint32_t i = idx[t + k];
    if (i >= nv) return std::nullopt;
    f.p[k] = {v[3 * i], v[3 * i + 1], v[3 * i + 2]};
  }
  const Vec3d c = cross(f.p[1] - f.p[0], f.p[2] - f.p[0]);
  const double len = std::sqrt(dot(c, c));
  if (!(len > 2.0 * dist * dist) || !std::isfinite(len)) return std::nullopt;  // overflowing: no plane to sort by
  f.n = c * (1.0 / len);
  f.lo = f.hi = f.p[0];
  for (const Vec3d& q : f.p) {
    f.lo = {std::min(f.lo.x, q.x), std::min(f.lo.y, q.y), std::min(f.lo.z, q.z)};
    f.hi = {std::max(f.hi.x, q.x), std::max(f.hi.y, q.y), std::max(f.hi.z, q.z)};
  }
  f.offset = dot(f.n, (f.p[0] + f.p[1] + f.p[2]) * (1.0 / 3.0) - ref);
  f.owner = owner;
  f.first = static_cast<std::uint32_t>(t);
  return f;
}

void add_facets(std::vector<Facet>& out, std::span<const float> v, std::span<const std::uint32_t> idx, Vec3d ref,
                double dist, std::uint32_t owner) {
  for (std::size_t t = 0; t + 2 < idx.size(); t += 3) {
    if (auto f = facet_at(v, idx, t, ref, dist, owner)) out.push_back(*f);
  }
}

double flush_distance(std::span<const float> v, double rounded_at) {
  const std::size_t n = v.size() / 3;
  if (n == 0) return 0.0;
  Vec3d mean{};
  double origin2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3d p{v[3 * i], v[3 * i + 1], v[3 * i + 2]};
    mean = mean + p * (1.0 / static_cast<double>(n));
    origin2 = std::max(origin2, dot(p, p));
  }
  double size2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3d d = Vec3d{v[3 * i], v[3 * i + 1], v[3 * i + 2]} - mean;
    size2 = std::max(size2, dot(d, d));
  }
  if (rounded_at < 0) rounded_at = std::sqrt(origin2);
  return std::max(16.0 * std::numeric_limits<float>::epsilon() * std::sqrt(size2), coordinate_resolution(rounded_at));
}

double coordinate_resolution(double rounded_at) { return 2.0 * std::numeric_limits<float>::epsilon() * rounded_at; }

bool has_sheet(std::span<const float> vertices, std::span<const std::uint32_t> indices, double dist) {
  const Vec3d ref = box_centre(vertices);
  std::vector<Facet> facets;
  add_facets(facets, vertices, indices, ref, dist, 0);
  const PlaneIndex index(std::move(facets), dist, ref);
  for (const Facet& a : index.facets()) {
    if (index.find(a, -1, [](const Facet&, const Overlap&) { return true; })) return true;
  }
  return false;
}

std::optional<MeshBuffers> join_touching_parts(MeshView cutter, double dist) {
  // Buffers the subtraction refuses are left for it to refuse.
  const std::size_t nv = cutter.vertices.size() / 3;
  if (nv == 0 || nv > kMaxCutterVertices || cutter.vertices.size() % 3 != 0 || cutter.indices.empty() ||
      cutter.indices.size() % 3 != 0 ||
      std::any_of(cutter.indices.begin(), cutter.indices.end(), [&](std::uint32_t i) { return i >= nv; })) {
    return std::nullopt;
  }
  const std::vector<std::uint32_t> part = vertex_parts(cutter.indices, nv);
  if (std::all_of(part.begin(), part.end(), [&](std::uint32_t r) { return r == part[0]; })) return std::nullopt;

  const Vec3d ref = box_centre(cutter.vertices);
  std::vector<Facet> faces;
  add_facets(faces, cutter.vertices, cutter.indices, ref, dist, 0);
  for (Facet& f : faces) f.owner = part[cutter.indices[f.first]];
  const PlaneIndex index(std::move(faces), dist, ref);
  std::vector<bool> gone(cutter.indices.size() / 3, false);
  bool any = false;
  for (const Facet& a : index.facets()) {
    if (index.find(a, -1, [&](const Facet& b, const Overlap&) { return b.owner != a.owner; })) {
      gone[a.first / 3] = true;
      any = true;
    }
  }
  if (!any) return std::nullopt;

  // The corners of the removed faces are welded: each to the first such corner (by x) within
  // `dist` of it on every axis, found through a grid of cells of side `dist`.
  std::vector<std::uint32_t> rim;
  std::vector<bool> on_rim(nv, false);
  for (std::size_t t = 0; t < gone.size(); ++t) {
    if (!gone[t]) continue;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t i = cutter.indices[3 * t + k];
      if (!on_rim[i]) rim.push_back(i);
      on_rim[i] = true;
    }
  }
  auto at = [&](std::uint32_t i) { return Vec3d{cutter.vertices[3 * i], cutter.vertices[3 * i + 1], cutter.vertices[3 * i + 2]}; };
  std::sort(rim.begin(), rim.end(), [&](std::uint32_t a, std::uint32_t b) { return at(a).x < at(b).x; });
  std::vector<std::uint32_t> weld(nv);
  for (std::size_t i = 0; i < nv; ++i) weld[i] = static_cast<std::uint32_t>(i);
  const double cell = std::max(dist, std::numeric_limits<double>::min());
  auto cell_of = [&](double x) {
    const double f = std::floor(x / cell);
    return static_cast<std::int64_t>(f < 0x1p52 ? (f > -0x1p52 ? f : -0x1p52) : 0x1p52);  // NaN: the high end
  };
  HashMap<std::array<std::int64_t, 3>, std::vector<std::uint32_t>> cells;  // positions in `rim`
  for (std::size_t k = 0; k < rim.size(); ++k) {
    const Vec3d p = at(rim[k]);
    const std::array<std::int64_t, 3> c{cell_of(p.x), cell_of(p.y), cell_of(p.z)};
    std::size_t first = k;
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        for (std::int64_t dz = -1; dz <= 1; ++dz) {
          auto it = cells.find({c[0] + dx, c[1] + dy, c[2] + dz});
          if (it == cells.end()) continue;
          for (std::uint32_t j : it->second) {
            const Vec3d q = at(rim[j]);
            if (j < first && p.x - q.x <= dist && std::fabs(p.y - q.y) <= dist && std::fabs(p.z - q.z) <= dist) {
              first = j;
            }
          }
        }
      }
    }
    if (first != k) weld[rim[k]] = weld[rim[first]];
    cells[c].push_back(static_cast<std::uint32_t>(k));
  }

  MeshBuffers out;
  std::vector<std::uint32_t> renumber(nv, UINT32_MAX);
  for (std::size_t t = 0; t < gone.size(); ++t) {
    if (gone[t]) continue;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t i = weld[cutter.indices[3 * t + k]];
      if (renumber[i] == UINT32_MAX) {
        renumber[i] = static_cast<std::uint32_t>(out.vertices.size() / 3);
        out.vertices.insert(out.vertices.end(), {cutter.vertices[3 * i], cutter.vertices[3 * i + 1], cutter.vertices[3 * i + 2]});
      }
      out.indices.push_back(renumber[i]);
    }
  }
  if (!is_closed_oriented(out.indices)) return std::nullopt;
  return out;
}

std::optional<std::vector<MeshBuffers>> lift_flush_cutters(MeshView host, const std::vector<MeshView>& cutters,
                                                           double dist) {
  std::vector<MeshBuffers> out;
  for (const MeshView& c : cutters) split_parts(c, out);
  const Vec3d ref = box_centre(host.vertices);
  auto facets_of_parts = [&] {
    std::vector<Facet> faces;
    for (std::size_t c = 0; c < out.size(); ++c) {
      add_facets(faces, out[c].vertices, out[c].indices, ref, dist, static_cast<std::uint32_t>(c));
    }
    return faces;
  };

  // Faces of two parts that touch from outside: `a` of one part on `b` of another.
  struct Touch {
    Facet a, b;
  };
  std::vector<Touch> touches;
  {
    const PlaneIndex index(facets_of_parts(), dist, ref);
    for (const Facet& a : index.facets()) {
      index.find(a, -1, [&](const Facet& b, const Overlap&) {
        if (b.owner != a.owner) touches.push_back({a, b});
        return false;
      });
    }
  }
  // A part's face moves into the other part only where that part's face covers it: each touching
  // face is first split along the edges of the face it touches, and a corner moves only when every
  // triangle of the touching face around it is covered. Two openings that touch over part of a
  // side thus lose no strip that neither covers. Finding and splitting along those edges, and
  // finding what is covered, scan a part's triangles once per touching face: parts so finely made
  // that this would pass the budget move their touching faces whole, as far as they go.
  std::vector<std::pair<const Touch*, std::array<Vec3d, 2>>> cuts;
  // (touching part, touched part, touched facet) to split along
  HashSet<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> seen;
  std::size_t work = 0;
  for (const Touch& t : touches) {
    work += out[t.a.owner].indices.size() / 3;
    if (seen.insert({t.a.owner, t.b.owner, t.b.first}).second) {
      work += out[t.b.owner].indices.size() + 3 * out[t.a.owner].indices.size();
    }
  }
  std::vector<Lift> lifts;
  if (work > kSplitBudget) {
    for (const Touch& t : touches) {
      const std::vector<std::uint32_t>& idx = out[t.a.owner].indices;
      for (int k = 0; k < 3; ++k) lifts.push_back({t.a.owner, idx[t.a.first + k], t.b.p[0], t.b.n * -1.0});
    }
    touches.clear();
  }
  seen.clear();
  for (const Touch& t : touches) {
    if (!seen.insert({t.a.owner, t.b.owner, t.b.first}).second) continue;
    for (const std::array<Vec3d, 2>& e : face_edges(out[t.b.owner], t.b, dist)) cuts.push_back({&t, e});
  }
  for (const auto& [t, e] : cuts) split_along(out[t->a.owner], t->a, e[0], e[1], dist);

  {
    // Per part, per triangle: whether it lies in the plane of a touching face, and the touches that
    // cover it.
    std::vector<std::vector<char>> in_contact(out.size());
    std::vector<std::vector<std::vector<const Touch*>>> covered(out.size());
    for (std::size_t c = 0; c < out.size(); ++c) {
      in_contact[c].assign(out[c].indices.size() / 3, 0);
      covered[c].resize(out[c].indices.size() / 3);
    }
    for (const Touch& t : touches) {
      const MeshBuffers& m = out[t.a.owner];
      for (std::size_t i = 0; i + 2 < m.indices.size(); i += 3) {
        if (!in_plane_of(m, i, t.a, dist)) continue;
        in_contact[t.a.owner][i / 3] = 1;
        const Vec3d centre = (corner(m, m.indices[i]) + corner(m, m.indices[i + 1]) + corner(m, m.indices[i + 2])) * (1.0 / 3.0);
        if (covers(t.b, centre - t.b.n * dot(t.b.n, centre - t.b.p[0]), dist)) covered[t.a.owner][i / 3].push_back(&t);
      }
    }
    for (std::size_t c = 0; c < out.size(); ++c) {
      const MeshBuffers& m = out[c];
      // A corner stays when any triangle of a touching face around it is left uncovered.
      std::vector<char> stays(m.vertices.size() / 3, 0);
      for (std::size_t i = 0; i < in_contact[c].size(); ++i) {
        for (int k = 0; k < 3 && in_contact[c][i] && covered[c][i].empty(); ++k) stays[m.indices[3 * i + k]] = 1;
      }
      for (std::size_t i = 0; i < covered[c].size(); ++i) {
        for (int k = 0; k < 3; ++k) {
          const std::uint32_t v = m.indices[3 * i + k];
          if (stays[v]) continue;
          for (const Touch* t : covered[c][i]) {
            lifts.push_back({static_cast<std::uint32_t>(c), v, t->b.p[0], t->b.n * -1.0});
          }
        }
      }
    }
  }

  // Each corner of a cutter face that lies flush with a host face from inside goes out of the host
  // (a cutter that touches the host from outside leaves no sheet).
  {
    const PlaneIndex index(facets_of_parts(), dist, ref);
    std::vector<Facet> host_faces;
    add_facets(host_faces, host.vertices, host.indices, ref, dist, 0);
    for (const Facet& h : host_faces) {
      index.find(h, 1, [&](const Facet& c, const Overlap&) {
        const std::vector<std::uint32_t>& idx = out[c.owner].indices;
        for (int k = 0; k < 3; ++k) lifts.push_back({c.owner, idx[c.first + k], h.p[0], h.n});
        return false;
      });
    }
  }
  if (lifts.empty()) return std::nullopt;
  // Twice the distance that counts as flush, so that rounding cannot bring a moved face back.
  const double clear = 2.0 * dist;
  std::stable_sort(lifts.begin(), lifts.end(), [](const Lift& a, const Lift& b) {
    return std::pair(a.cutter, a.vertex) < std::pair(b.cutter, b.vertex);
  });
  std::vector<std::vector<Vec3d>> normals;  // per corner of the cutter in hand
  std::uint32_t normals_of = UINT32_MAX;
  for (std::size_t first = 0, last = 0; first < lifts.size(); first = last) {
    const Lift& l0 = lifts[first];
    while (last < lifts.size() && lifts[last].cutter == l0.cutter && lifts[last].vertex == l0.vertex) ++last;
    const MeshBuffers& c = out[l0.cutter];
    if (normals_of != l0.cutter) {
      normals = corner_normals(c, dist);
      normals_of = l0.cutter;
    }
    float* q = &out[l0.cutter].vertices[3 * std::size_t{l0.vertex}];
    const Vec3d p{q[0], q[1], q[2]};
    const Vec3d moved =
        p + corner_move(normals[l0.vertex], p, std::span<const Lift>(lifts.data() + first, last - first), clear);
    q[0] = static_cast<float>(moved.x);
    q[1] = static_cast<float>(moved.y);
    q[2] = static_cast<float>(moved.z);
  }
  return out;
}

}  // namespace brenlow::mesh
