#include "geometry/clip/cutter_simplify.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "geometry/geom.h"
#include "util/stop.h"

namespace brenlow::mesh {

// The tolerance of the simplification of a cutter: the spacing of floats at its farthest
// coordinate, what rounding its corners to floats already moved them.
double simplify_tolerance(MeshView m, double at_least) {
  double reach = at_least;
  for (float x : m.vertices) reach = std::max(reach, static_cast<double>(std::fabs(x)));
  return static_cast<double>(std::numeric_limits<float>::epsilon()) * reach;
}

// A vertex with more neighbours than this counts as one the simplification may remove where the
// triangles about it do not lie in one plane (a fan's centre is judged by that alone).
constexpr std::size_t kJudgedNeighbours = 16;

// How many vertices of a closed mesh the simplification surely keeps, at most `stop_over` (the
// count ends there): those that are neither a corner inside a flat stretch (every triangle about
// it in one plane within `tol`) nor one that moves onto a neighbour as along a straight or barely
// bent edge between two faces (every triangle about it then within `tol` of where it was). The
// library removes no more, so a mesh whose count passes the budget stays past it (a faceted round
// cutter whose edges bend by more than `tol`). Linear in the triangles, with stop points. Every
// index must name a vertex.
std::size_t kept_by_simplifying(MeshView m, double tol, std::size_t stop_over) {
  const std::size_t nv = m.vertices.size() / 3, nt = m.indices.size() / 3;
  const double near = tol;
  std::vector<std::uint32_t> start(nv + 1, 0), star(3 * nt);
  for (std::uint32_t i : m.indices) ++start[i + 1];
  for (std::size_t v = 0; v < nv; ++v) start[v + 1] += start[v];
  {
    std::vector<std::uint32_t> at(start.begin(), start.end() - 1);
    for (std::size_t t = 0; t < nt; ++t) {
      for (int k = 0; k < 3; ++k) star[at[m.indices[3 * t + k]]++] = static_cast<std::uint32_t>(t);
    }
  }
  auto point = [&](std::uint32_t i) {
    return Vec3d{m.vertices[3 * std::size_t{i}], m.vertices[3 * std::size_t{i} + 1], m.vertices[3 * std::size_t{i} + 2]};
  };
  // Whether q lies within `near` of the plane through a, b, c (false for no plane).
  auto within = [&](Vec3d q, Vec3d a, Vec3d b, Vec3d c) {
    const Vec3d n = cross(b - a, c - a);
    const double len = std::sqrt(dot(n, n));
    return len > 0 && std::fabs(dot(n, q - a)) <= near * len;
  };
  std::size_t kept = 0;
  std::vector<std::uint32_t> others;
  for (std::size_t v = 0; v < nv && kept <= stop_over; ++v) {
    if (v % 65536 == 0) stop_point();
    const std::uint32_t from = start[v], to = start[v + 1];
    if (from == to) continue;
    const Vec3d q = point(static_cast<std::uint32_t>(v));
    // The triangles about it in one plane: that of the largest of them.
    double largest = -1;
    std::uint32_t big = star[from];
    for (std::uint32_t k = from; k < to; ++k) {
      const std::uint32_t* f = &m.indices[3 * std::size_t{star[k]}];
      const Vec3d n = cross(point(f[1]) - point(f[0]), point(f[2]) - point(f[0]));
      if (dot(n, n) > largest) {
        largest = dot(n, n);
        big = star[k];
      }
    }
    const std::uint32_t* g = &m.indices[3 * std::size_t{big}];
    bool flat = largest > 0;
    for (std::uint32_t k = from; k < to && flat; ++k) {
      const std::uint32_t* f = &m.indices[3 * std::size_t{star[k]}];
      for (int c = 0; c < 3 && flat; ++c) flat = within(point(f[c]), point(g[0]), point(g[1]), point(g[2]));
    }
    if (flat || to - from > kJudgedNeighbours) continue;
    // Moved onto a neighbour w: each triangle about it without w becomes one with w in its place.
    others.clear();
    for (std::uint32_t k = from; k < to; ++k) {
      const std::uint32_t* f = &m.indices[3 * std::size_t{star[k]}];
      for (int c = 0; c < 3; ++c) {
        if (f[c] != v) others.push_back(f[c]);
      }
    }
    std::sort(others.begin(), others.end());
    others.erase(std::unique(others.begin(), others.end()), others.end());
    bool movable = false;
    for (std::uint32_t w : others) {
      bool fits = true;
      for (std::uint32_t k = from; k < to && fits; ++k) {
        const std::uint32_t* f = &m.indices[3 * std::size_t{star[k]}];
        if (f[0] == w || f[1] == w || f[2] == w) continue;
        Vec3d c[3];
        for (int j = 0; j < 3; ++j) c[j] = f[j] == v ? point(w) : point(f[j]);
        const Vec3d n = cross(c[1] - c[0], c[2] - c[0]);
        if (!(dot(n, n) > 0)) continue;
        fits = within(q, c[0], c[1], c[2]);
      }
      if (fits) {
        movable = true;
        break;
      }
    }
    if (!movable) ++kept;
  }
  return kept;
}

// Corners of at least this many triangles inside a flat stretch are taken out before the library
// simplifies a cutter: its simplification of such a corner (the centre of a fanned cap) costs time
// that grows far faster than the corner's triangles.
constexpr std::size_t kFanCentre = 32;

// The mesh with each corner of at least kFanCentre triangles taken out where every triangle about
// it lies in one plane within `tol` and the corners round it make a convex polygon in that plane
// (within `tol`):
// that polygon is made again as a strip of triangles zigzagging between its two ends (none of
// whose corners has more than four triangles of it), each facing as the plane did. No corner
// moves; the surface moves by no more than `tol`. None where no corner was taken out. Every index
// must name a vertex; the mesh closed and consistently oriented.
std::optional<MeshBuffers> without_fan_centres(MeshView m, double tol) {
  const std::size_t nv = m.vertices.size() / 3, nt = m.indices.size() / 3;
  std::vector<std::uint32_t> degree(nv, 0);
  for (std::uint32_t i : m.indices) ++degree[i];
  bool any = false;
  for (std::size_t v = 0; v < nv && !any; ++v) any = degree[v] >= kFanCentre;
  if (!any) return std::nullopt;
  std::vector<std::uint32_t> start(nv + 1, 0), star(3 * nt);
  for (std::size_t v = 0; v < nv; ++v) start[v + 1] = start[v] + degree[v];
  {
    std::vector<std::uint32_t> at(start.begin(), start.end() - 1);
    for (std::size_t t = 0; t < nt; ++t) {
      for (int k = 0; k < 3; ++k) star[at[m.indices[3 * t + k]]++] = static_cast<std::uint32_t>(t);
    }
  }
  auto point = [&](std::uint32_t i) {
    return Vec3d{m.vertices[3 * std::size_t{i}], m.vertices[3 * std::size_t{i} + 1], m.vertices[3 * std::size_t{i} + 2]};
  };
  std::vector<char> dropped(nt, 0);
  std::vector<std::uint32_t> added;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> link;  // the edge across each triangle about v
  std::vector<std::uint32_t> loop, strip;
  for (std::size_t v = 0; v < nv; ++v) {
    if (degree[v] < kFanCentre) continue;
    if (v % 1024 == 0) stop_point();
    const std::uint32_t from = start[v], to = start[v + 1];
    // Its triangles, none taken apart already, with the edge across each as it runs.
    link.clear();
    Vec3d normal{0, 0, 0};
    bool usable = true;
    for (std::uint32_t k = from; k < to && usable; ++k) {
      const std::uint32_t t = star[k];
      usable = !dropped[t];
      const std::uint32_t* f = &m.indices[3 * std::size_t{t}];
      const int c = f[0] == v ? 0 : f[1] == v ? 1 : 2;
      link.emplace_back(f[(c + 1) % 3], f[(c + 2) % 3]);
      normal = normal + cross(point(f[1]) - point(f[0]), point(f[2]) - point(f[0]));
    }
    const double len = std::sqrt(dot(normal, normal));
    if (!usable || !(len > 0)) continue;
    const Vec3d n = normal * (1.0 / len);
    const Vec3d q = point(static_cast<std::uint32_t>(v));
    // In one plane: every corner about it within `tol` of the plane through it.
    for (const auto& [a, b] : link) usable = usable && std::fabs(dot(n, point(a) - q)) <= tol;
    if (!usable) continue;
    // One loop round it: each edge across starts where another ends, once.
    std::sort(link.begin(), link.end());
    loop.clear();
    loop.push_back(link.front().first);
    for (std::size_t step = 0; step < link.size() && usable; ++step) {
      const auto next = std::lower_bound(link.begin(), link.end(), std::pair<std::uint32_t, std::uint32_t>{loop.back(), 0});
      usable = next != link.end() && next->first == loop.back() &&
               (std::next(next) == link.end() || std::next(next)->first != loop.back());
      if (usable) loop.push_back(next->second);
    }
    if (!usable || loop.back() != loop.front()) continue;
    loop.pop_back();
    {
      std::vector<std::uint32_t> seen(loop);
      std::sort(seen.begin(), seen.end());
      if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) continue;
    }
    // The strip, each of its triangles facing along n
    const std::size_t k = loop.size();
    strip.clear();
    std::size_t lo = 0, hi = k - 1;
    while (hi - lo >= 2 && usable) {
      strip.insert(strip.end(), {loop[lo], loop[lo + 1], loop[hi]});
      ++lo;
      if (hi - lo >= 2) {
        strip.insert(strip.end(), {loop[lo], loop[hi - 1], loop[hi]});
        --hi;
      }
    }
    // (those of three corners side by side, where the strip ends, within `tol` of that).
    for (std::size_t t = 0; t < strip.size() && usable; t += 3) {
      const Vec3d a = point(strip[t]), b = point(strip[t + 1]), c = point(strip[t + 2]);
      usable = dot(cross(b - a, c - a), n) > -tol * std::sqrt(std::max(dot(b - a, b - a), dot(c - a, c - a)));
    }
    // And the loop convex: no corner lies more than `tol` inside the line through the two beside it
    // (the rounding of a round cap's corners to floats bends it either way by less).
    for (std::size_t i = 0; i < k && usable; ++i) {
      const Vec3d a = point(loop[(i + k - 1) % k]), b = point(loop[i]), c = point(loop[(i + 1) % k]);
      const Vec3d chord = c - a;
      usable = dot(cross(b - a, c - b), n) > -tol * std::sqrt(dot(chord, chord));
    }
    if (!usable) continue;
    for (std::uint32_t j = from; j < to; ++j) dropped[star[j]] = 1;
    added.insert(added.end(), strip.begin(), strip.end());
  }
  if (added.empty()) return std::nullopt;
  std::vector<std::uint32_t> kept;
  kept.reserve(m.indices.size());
  for (std::size_t t = 0; t < nt; ++t) {
    if (!dropped[t]) kept.insert(kept.end(), m.indices.begin() + 3 * t, m.indices.begin() + 3 * t + 3);
  }
  kept.insert(kept.end(), added.begin(), added.end());
  return compact_mesh(std::vector<float>(m.vertices.begin(), m.vertices.end()), kept);
}

}  // namespace brenlow::mesh
