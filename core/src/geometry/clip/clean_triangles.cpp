#include "geometry/clip/clean_triangles.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "util/hashing.h"

namespace brenlow::mesh {
namespace {

using Tri = std::array<std::uint32_t, 3>;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

class Thin {
 public:
  Thin(const std::vector<float>& v, double dist) : v_(v), dist_(dist) {}

  Vec3d at(std::uint32_t i) const { return {v_[3 * i], v_[3 * i + 1], v_[3 * i + 2]}; }

  // Twice the area over the longest side; `longest` is set to the corner that starts that side.
  double height(const Tri& t, int* longest = nullptr) const {
    const Vec3d p[3] = {at(t[0]), at(t[1]), at(t[2])};
    double most = -1;
    for (int k = 0; k < 3; ++k) {
      const Vec3d e = p[(k + 1) % 3] - p[k];
      const double l = dot(e, e);
      if (l > most) {
        most = l;
        if (longest) *longest = k;
      }
    }
    const Vec3d n = cross(p[1] - p[0], p[2] - p[0]);
    return most > 0 ? std::sqrt(dot(n, n)) / std::sqrt(most) : 0.0;
  }
  bool thin(const Tri& t) const {
    const double h = height(t);
    return !(h > 0) || h < dist_;
  }
  Vec3d normal(const Tri& t) const {
    const Vec3d a = at(t[0]);
    return cross(at(t[1]) - a, at(t[2]) - a);
  }
  double length(std::uint32_t a, std::uint32_t b) const {
    const Vec3d e = at(b) - at(a);
    return std::sqrt(dot(e, e));
  }

 private:
  const std::vector<float>& v_;
  double dist_;
};

std::vector<Tri> triangles_of(const std::vector<std::uint32_t>& indices) {
  std::vector<Tri> t(indices.size() / 3);
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = {indices[3 * i], indices[3 * i + 1], indices[3 * i + 2]};
  return t;
}

std::vector<std::uint32_t> indices_of(const std::vector<Tri>& tris) {
  std::vector<std::uint32_t> out;
  out.reserve(3 * tris.size());
  for (const Tri& t : tris) out.insert(out.end(), t.begin(), t.end());
  return out;
}

// How far `p` lies from the plane of the triangle (a, b, c), in units of the triangle's doubled
// area: |det(b - a, c - a, p - a)|, to be compared with the tolerance times |(b - a) x (c - a)|.
struct Offset {
  double det, area2;
};
Offset offset(Vec3d a, Vec3d b, Vec3d c, Vec3d p) {
  const Vec3d n = cross(b - a, c - a);
  return {std::fabs(dot(n, p - a)), std::sqrt(dot(n, n))};
}

// The short edges of thin triangles collapsed: one end moved onto the other, when every triangle
// around the moved end that is left, and is not thin itself, keeps its plane (the other end lies
// within `plane_tol` of it) and its facing; at least one must. The triangles left without area
// go, with pairs of triangles that lie back to back on the same three corners. None when nothing
// collapses or the result would not be closed.
std::optional<std::vector<Tri>> collapse_needles(const std::vector<Tri>& tris, const std::vector<std::uint32_t>& thin,
                                                 const Thin& measure, double dist, double plane_tol,
                                                 std::size_t vertex_count) {
  std::vector<std::uint32_t> parent;
  std::vector<std::vector<std::uint32_t>> around;  // per vertex, the triangles that hold it (by root)
  auto root = [&](std::uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  auto start = [&] {
    parent.resize(vertex_count);
    for (std::size_t j = 0; j < vertex_count; ++j) parent[j] = static_cast<std::uint32_t>(j);
    around.resize(vertex_count);
    for (std::size_t i = 0; i < tris.size(); ++i) {
      for (std::uint32_t v : tris[i]) around[v].push_back(static_cast<std::uint32_t>(i));
    }
  };
  // Whether moving `from` onto `to` (both roots) keeps every plane around `from`.
  auto keeps_planes = [&](std::uint32_t from, std::uint32_t to) {
    const Vec3d q = measure.at(to);
    bool held = false;
    for (std::uint32_t i : around[from]) {
      Tri t = tris[i];
      for (std::uint32_t& v : t) v = root(v);
      if (t[0] == t[1] || t[1] == t[2] || t[2] == t[0]) continue;
      if (t[0] == to || t[1] == to || t[2] == to || measure.thin(t)) continue;  // goes, or has no plane to keep
      const int k = t[0] == from ? 0 : t[1] == from ? 1 : 2;
      const Vec3d a = measure.at(t[k]), b = measure.at(t[(k + 1) % 3]), c = measure.at(t[(k + 2) % 3]);
      const Offset o = offset(a, b, c, q);
      if (!(o.det <= plane_tol * o.area2)) return false;
      if (!(dot(cross(b - q, c - q), cross(b - a, c - a)) > 0)) return false;
      held = true;
    }
    return held;
  };
  bool any = false;
  for (std::uint32_t i : thin) {
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = tris[i][k], b = tris[i][(k + 1) % 3];
      if (a == b) continue;
      if (parent.empty()) start();
      const std::uint32_t ra = root(a), rb = root(b);
      if (ra == rb || !(measure.length(ra, rb) <= dist)) continue;
      std::uint32_t from = ra, to = rb;
      if (!keeps_planes(from, to)) {
        std::swap(from, to);
        if (!keeps_planes(from, to)) continue;
      }
      parent[from] = to;
      around[to].insert(around[to].end(), around[from].begin(), around[from].end());
      any = true;
    }
  }
  if (!any) return std::nullopt;
  std::vector<Tri> out;
  out.reserve(tris.size());
  for (Tri t : tris) {
    for (std::uint32_t& v : t) v = root(v);
    if (t[0] == t[1] || t[1] == t[2] || t[2] == t[0]) continue;
    out.push_back(t);
  }
  // Back-to-back pairs: the same corners, turned the opposite way.
  HashMap<Tri, std::uint32_t> seen;
  std::vector<char> dropped(out.size(), 0);
  auto canonical = [](Tri t) {
    const int low = t[0] < t[1] ? (t[0] < t[2] ? 0 : 2) : (t[1] < t[2] ? 1 : 2);
    return Tri{t[low], t[(low + 1) % 3], t[(low + 2) % 3]};
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Tri c = canonical(out[i]);
    const Tri opposite = canonical({c[0], c[2], c[1]});
    if (auto it = seen.find(opposite); it != seen.end() && !dropped[it->second]) {
      dropped[it->second] = dropped[i] = 1;
      seen.erase(it);
      continue;
    }
    seen.emplace(c, static_cast<std::uint32_t>(i));
  }
  std::vector<Tri> kept;
  kept.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!dropped[i]) kept.push_back(out[i]);
  }
  if (kept.empty() || !is_closed_oriented(indices_of(kept))) return std::nullopt;
  return kept;
}

// Thin triangles whose third corner lies on their longest side: that side is flipped with the
// triangle beyond it, when that corner lies within `plane_tol` of the plane of the triangle beyond
// (the flip then moves no surface), and both new triangles are thick enough and face as that one
// did.
std::size_t flip_caps(std::vector<Tri>& tris, const Thin& measure, double plane_tol) {
  std::vector<std::uint32_t> thin;
  for (std::size_t i = 0; i < tris.size(); ++i) {
    if (measure.thin(tris[i])) thin.push_back(static_cast<std::uint32_t>(i));
  }
  if (thin.empty()) return 0;
  HashMap<std::uint64_t, std::uint32_t> by_edge;
  by_edge.reserve(3 * tris.size());
  for (std::size_t i = 0; i < tris.size(); ++i) {
    for (int k = 0; k < 3; ++k) by_edge[directed_edge(tris[i][k], tris[i][(k + 1) % 3])] = static_cast<std::uint32_t>(i);
  }
  std::size_t flipped = 0;
  for (std::uint32_t i : thin) {
    int k = 0;
    if (!measure.thin(tris[i])) continue;  // an earlier flip mended it
    measure.height(tris[i], &k);
    const std::uint32_t a = tris[i][k], b = tris[i][(k + 1) % 3], c = tris[i][(k + 2) % 3];
    const auto beyond = by_edge.find(directed_edge(b, a));
    if (beyond == by_edge.end()) continue;
    const std::uint32_t j = beyond->second;
    std::uint32_t d = kNone;
    for (std::uint32_t v : tris[j]) {
      if (v != a && v != b) d = v;
    }
    if (d == kNone || d == c || by_edge.contains(directed_edge(c, d)) || by_edge.contains(directed_edge(d, c))) continue;
    const Tri t1{c, a, d}, t2{c, d, b};
    const Offset o = offset(measure.at(b), measure.at(a), measure.at(d), measure.at(c));
    if (!(o.det <= plane_tol * o.area2)) continue;
    const Vec3d n = measure.normal(tris[j]);
    if (measure.thin(t1) || measure.thin(t2) || !(dot(measure.normal(t1), n) > 0) || !(dot(measure.normal(t2), n) > 0)) {
      continue;
    }
    for (const Tri& t : {tris[i], tris[j]}) {
      for (int e = 0; e < 3; ++e) by_edge.erase(directed_edge(t[e], t[(e + 1) % 3]));
    }
    tris[i] = t1;
    tris[j] = t2;
    for (std::uint32_t at : {i, j}) {
      for (int e = 0; e < 3; ++e) by_edge[directed_edge(tris[at][e], tris[at][(e + 1) % 3])] = at;
    }
    ++flipped;
  }
  return flipped;
}

}  // namespace

std::size_t clean_thin_triangles(MeshBuffers& m, double dist, double plane_tol) {
  if (!(dist >= 0) || !std::isfinite(dist) || !(plane_tol >= 0) || m.vertices.size() % 3 != 0 || m.indices.size() % 3 != 0) return 0;
  const std::size_t nv = m.vertices.size() / 3;
  for (std::uint32_t i : m.indices) {
    if (i >= nv) return 0;
  }
  const Thin measure(m.vertices, dist);
  std::vector<Tri> tris = triangles_of(m.indices);
  std::vector<std::uint32_t> thin;
  for (std::size_t i = 0; i < tris.size(); ++i) {
    if (measure.thin(tris[i])) thin.push_back(static_cast<std::uint32_t>(i));
  }
  if (thin.empty() || !is_closed_oriented(m.indices)) return 0;

  std::size_t changed = 0;
  bool renumber = false;
  if (std::optional<std::vector<Tri>> collapsed = collapse_needles(tris, thin, measure, dist, plane_tol, nv)) {
    changed += tris.size() - collapsed->size();
    tris = std::move(*collapsed);
    renumber = true;
  }
  changed += flip_caps(tris, measure, plane_tol);
  if (changed == 0) return 0;

  std::vector<std::uint32_t> indices = indices_of(tris);
  if (renumber) {
    m = compact_mesh(m.vertices, indices);
  } else {
    m.indices = std::move(indices);
  }
  return changed;
}

}  // namespace brenlow::mesh
