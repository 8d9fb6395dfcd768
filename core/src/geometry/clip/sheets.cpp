#include "geometry/clip/sheets.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace brenlow::mesh {
namespace {

// Normals of faces in one plane differ by at most a tenth of a milliradian.
constexpr double kMaxAngle = 1e-4;
constexpr double kCosParallel = 1.0 - kMaxAngle * kMaxAngle / 2.0;

// One triangle with its unit normal and its plane's offset from a reference point.
struct Facet {
  std::array<Vec3d, 3> p;
  Vec3d n;
  Vec3d lo, hi;       // bounding box
  double offset = 0;  // n . (centroid - reference)
  std::uint32_t owner = 0;
  std::uint32_t first = 0;  // index of the triangle's first index in its owner's index list
};

// The triangles of a mesh larger than a square of side `dist` (smaller ones cannot cover
// anything that counts), offsets taken from `ref`.
void add_facets(std::vector<Facet>& out, std::span<const float> v, std::span<const std::uint32_t> idx, Vec3d ref,
                double dist, std::uint32_t owner) {
  const std::size_t nv = v.size() / 3;
  for (std::size_t t = 0; t + 2 < idx.size(); t += 3) {
    Facet f;
    bool inside = true;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t i = idx[t + k];
      inside = inside && i < nv;
      if (inside) f.p[k] = {v[3 * i], v[3 * i + 1], v[3 * i + 2]};
    }
    if (!inside) continue;
    const Vec3d c = cross(f.p[1] - f.p[0], f.p[2] - f.p[0]);
    const double len = std::sqrt(dot(c, c));
    if (!(len > 2.0 * dist * dist)) continue;
    f.n = c * (1.0 / len);
    f.lo = f.hi = f.p[0];
    for (const Vec3d& q : f.p) {
      f.lo = {std::min(f.lo.x, q.x), std::min(f.lo.y, q.y), std::min(f.lo.z, q.z)};
      f.hi = {std::max(f.hi.x, q.x), std::max(f.hi.y, q.y), std::max(f.hi.z, q.z)};
    }
    f.offset = dot(f.n, (f.p[0] + f.p[1] + f.p[2]) * (1.0 / 3.0) - ref);
    f.owner = owner;
    f.first = static_cast<std::uint32_t>(t);
    out.push_back(f);
  }
}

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

// The area that two facets' projections onto the plane of `a` share.
double overlap_area(const Facet& a, const Facet& b) {
  const Vec3d n = a.n;
  const Vec3d axis = std::fabs(n.x) < 0.5 ? Vec3d{1, 0, 0} : Vec3d{0, 1, 0};
  const Vec3d u = normalised(cross(n, axis)), w = cross(n, u);
  auto flat = [&](const Facet& f) {
    Polygon2 out;
    for (const Vec3d& p : f.p) out.p[out.n++] = {dot(p - a.p[0], u), dot(p - a.p[0], w)};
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
  return poly.n < 3 ? 0.0 : area2(poly) / 2.0;
}

bool boxes_meet(const Facet& a, const Facet& b, double dist) {
  return a.lo.x <= b.hi.x + dist && b.lo.x <= a.hi.x + dist && a.lo.y <= b.hi.y + dist && b.lo.y <= a.hi.y + dist &&
         a.lo.z <= b.hi.z + dist && b.lo.z <= a.hi.z + dist;
}

bool within(const Facet& f, const Facet& plane, double dist) {
  return std::all_of(f.p.begin(), f.p.end(),
                     [&](const Vec3d& q) { return std::fabs(dot(plane.n, q - plane.p[0])) <= dist; });
}

// Facets sorted by plane offset, for finding those in one plane with a given facet.
class PlaneIndex {
 public:
  PlaneIndex(std::vector<Facet> facets, double dist, Vec3d ref) : facets_(std::move(facets)), dist_(dist) {
    std::sort(facets_.begin(), facets_.end(), [](const Facet& a, const Facet& b) { return a.offset < b.offset; });
    // Two facets in one plane have offsets that differ by their distance from each other's
    // plane plus the angle between their normals times their distance from the reference.
    double reach = 0;
    for (const Facet& f : facets_) {
      for (const Vec3d& p : f.p) reach = std::max(reach, std::sqrt(dot(p - ref, p - ref)));
    }
    window_ = 2.0 * dist + kMaxAngle * reach;
  }

  const std::vector<Facet>& facets() const { return facets_; }

  // Calls visit(b) for every facet b in one plane with `a` and overlapping it, `a` and b facing
  // the same way (sense 1) or opposite ways (sense -1); stops when visit returns true.
  template <class Visit>
  bool find(const Facet& a, int sense, Visit&& visit) const {
    const double target = sense * a.offset;
    auto it = std::lower_bound(facets_.begin(), facets_.end(), target - window_,
                               [](const Facet& f, double x) { return f.offset < x; });
    for (; it != facets_.end() && it->offset <= target + window_; ++it) {
      const Facet& b = *it;
      if (sense * dot(a.n, b.n) < kCosParallel || !boxes_meet(a, b, dist_) || !within(b, a, dist_) ||
          !within(a, b, dist_)) {
        continue;
      }
      if (overlap_area(a, b) > 4.0 * dist_ * dist_ && visit(b)) return true;
    }
    return false;
  }

 private:
  std::vector<Facet> facets_;
  double dist_;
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

}  // namespace

double flush_distance(std::span<const float> v) {
  double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0}, reach = 0;
  for (std::size_t i = 0; i + 2 < v.size(); i += 3) {
    for (int k = 0; k < 3; ++k) {
      const double x = v[i + k];
      lo[k] = i == 0 ? x : std::min(lo[k], x);
      hi[k] = i == 0 ? x : std::max(hi[k], x);
      reach = std::max(reach, std::fabs(x));
    }
  }
  const double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  return std::max(1e-5 * extent, 32.0 * std::numeric_limits<float>::epsilon() * reach);
}

bool has_sheet(std::span<const float> vertices, std::span<const std::uint32_t> indices, double dist) {
  const Vec3d ref = box_centre(vertices);
  std::vector<Facet> facets;
  add_facets(facets, vertices, indices, ref, dist, 0);
  const PlaneIndex index(std::move(facets), dist, ref);
  for (const Facet& a : index.facets()) {
    if (index.find(a, -1, [](const Facet&) { return true; })) return true;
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
    if (index.find(a, -1, [&](const Facet& b) { return b.owner != a.owner; })) {
      gone[a.first / 3] = true;
      any = true;
    }
  }
  if (!any) return std::nullopt;

  // The corners of the removed faces are welded: each to the first such corner (by x) within
  // `dist` of it on every axis.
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
  for (std::size_t k = 0; k < rim.size(); ++k) {
    const Vec3d p = at(rim[k]);
    for (std::size_t j = k; j-- > 0 && p.x - at(rim[j]).x <= dist;) {
      const Vec3d q = at(rim[j]);
      if (std::fabs(p.y - q.y) <= dist && std::fabs(p.z - q.z) <= dist) weld[rim[k]] = weld[rim[j]];
    }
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
  std::vector<Facet> faces;
  for (std::size_t c = 0; c < out.size(); ++c) {
    add_facets(faces, out[c].vertices, out[c].indices, ref, dist, static_cast<std::uint32_t>(c));
  }
  const PlaneIndex index(std::move(faces), dist, ref);
  std::vector<Facet> host_faces;
  add_facets(host_faces, host.vertices, host.indices, ref, dist, 0);

  // Each corner of a flush cutter face, with the plane it must leave and the side it goes to: out
  // of a host face that it lies on from inside (a cutter that touches the host from outside
  // leaves no sheet), and into a cutter face that it touches (two cutters, or two parts of one,
  // that meet face to face would leave the host a membrane between them).
  struct Lift {
    std::uint32_t cutter, vertex;
    Vec3d point, side;
  };
  std::vector<Lift> lifts;
  auto lift = [&](const Facet& c, const Vec3d& point, const Vec3d& side) {
    const std::vector<std::uint32_t>& idx = out[c.owner].indices;
    for (int k = 0; k < 3; ++k) lifts.push_back({c.owner, idx[c.first + k], point, side});
    return false;
  };
  for (const Facet& h : host_faces) index.find(h, 1, [&](const Facet& c) { return lift(c, h.p[0], h.n); });
  for (const Facet& a : index.facets()) {
    index.find(a, -1, [&](const Facet& b) { return b.owner != a.owner && lift(a, b.p[0], b.n * -1.0); });
  }
  if (lifts.empty()) return std::nullopt;
  // Twice the distance that counts as flush, so that rounding cannot bring a moved face back. A
  // corner flush with two faces (on an edge of the host) leaves both; a second pass puts back
  // what leaving one face at an acute angle to the other undid.
  const double clear = 2.0 * dist;
  for (int pass = 0; pass < 2; ++pass) {
    for (const Lift& l : lifts) {
      float* q = &out[l.cutter].vertices[3 * std::size_t{l.vertex}];
      const Vec3d p{q[0], q[1], q[2]};
      const double beyond = dot(l.side, p - l.point);
      if (beyond >= clear) continue;
      const Vec3d moved = p + l.side * (clear - beyond);
      q[0] = static_cast<float>(moved.x);
      q[1] = static_cast<float>(moved.y);
      q[2] = static_cast<float>(moved.z);
    }
  }
  return out;
}

}  // namespace brenlow::mesh
