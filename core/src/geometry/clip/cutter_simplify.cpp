#include "geometry/clip/cutter_simplify.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "geometry/clip/edge_set.h"
#include "geometry/geom.h"
#include "util/stop.h"

namespace brenlow::mesh {

namespace {

// Corner i of a mesh.
Vec3d corner(MeshView m, std::uint32_t i) {
  return Vec3d{m.vertices[3 * std::size_t{i}], m.vertices[3 * std::size_t{i} + 1], m.vertices[3 * std::size_t{i} + 2]};
}

}  // namespace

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
  auto point = [&](std::uint32_t i) { return corner(m, i); };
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
  auto point = [&](std::uint32_t i) { return corner(m, i); };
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

namespace {

// Walks over the corners this many times at most: each walk after the first finds only corners
// that an earlier collapse freed.
constexpr int kCollapseWalks = 4;

// The flat stretches of a closed mesh: each triangle's stretch, grown from the largest triangle
// not yet in one across edges to triangles that face its way with every corner within `tol` of a
// plane (see grow). However far a stretch grows, all its corners lie within `tol` of one plane (a
// faceted round surface makes stretches of the few facets that do).
std::vector<std::uint32_t> flat_stretches(MeshView m, double tol) {
  const std::size_t nt = m.indices.size() / 3;
  auto point = [&](std::uint32_t i) { return corner(m, i); };
  std::vector<Vec3d> normal(nt);
  std::vector<double> area2(nt);
  std::vector<std::uint32_t> order(nt);
  for (std::size_t t = 0; t < nt; ++t) {
    const std::uint32_t* f = &m.indices[3 * t];
    normal[t] = cross(point(f[1]) - point(f[0]), point(f[2]) - point(f[0]));
    area2[t] = dot(normal[t], normal[t]);
    order[t] = static_cast<std::uint32_t>(t);
  }
  stop_point();
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return area2[a] > area2[b] || (area2[a] == area2[b] && a < b); });
  // The triangle across each edge (-1 where not exactly one runs it the other way): edges by their
  // corners either way round, so that an edge's two sides sort side by side.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> edge(3 * nt);
  for (std::size_t e = 0; e < 3 * nt; ++e) {
    const std::uint32_t a = m.indices[e], b = m.indices[e - e % 3 + (e % 3 + 1) % 3];
    edge[e] = {(std::uint64_t{std::min(a, b)} << 32) | std::max(a, b), static_cast<std::uint32_t>(e)};
  }
  stop_point();
  std::sort(edge.begin(), edge.end());
  std::vector<std::int64_t> across_edge(3 * nt, -1);
  for (std::size_t i = 0; i < edge.size();) {
    std::size_t j = i + 1;
    while (j < edge.size() && edge[j].first == edge[i].first) ++j;
    if (j - i == 2) {
      const std::uint32_t e = edge[i].second, f = edge[i + 1].second;
      if (m.indices[e] != m.indices[f]) {  // run opposite ways
        across_edge[e] = f / 3;
        across_edge[f] = e / 3;
      }
    }
    i = j;
  }
  edge = {};
  constexpr std::uint32_t kNone = ~std::uint32_t{0};
  std::vector<std::uint32_t> stretch(nt, kNone), queue, members;
  // Grows stretch `id` from `seed`: with `fitted`, about the plane through the area-weighted centre
  // of its triangles so far, facing as their summed normals (which rounding's wobble of long thin
  // triangles does not tilt as it tilts each one); otherwise about the seed's plane.
  auto grow = [&](std::uint32_t seed, std::uint32_t id, bool fitted) {
    const double len = std::sqrt(area2[seed]);
    Vec3d n = normal[seed] * (1.0 / len), at = point(m.indices[3 * std::size_t{seed}]);
    Vec3d normals = normal[seed], weighted{0, 0, 0};
    double weight = 0;
    auto take = [&](std::uint32_t t) {
      stretch[t] = id;
      members.push_back(t);
      queue.push_back(t);
      if (!fitted) return;
      const std::uint32_t* f = &m.indices[3 * std::size_t{t}];
      const double w = std::sqrt(area2[t]);
      weighted = weighted + (point(f[0]) + point(f[1]) + point(f[2])) * (w / 3.0);
      weight += w;
      if (t != seed) normals = normals + normal[t];
      n = normals * (1.0 / std::sqrt(dot(normals, normals)));
      at = weighted * (1.0 / weight);
    };
    members.clear();
    queue.clear();
    take(seed);
    while (!queue.empty()) {
      const std::uint32_t t = queue.back();
      queue.pop_back();
      for (int k = 0; k < 3; ++k) {
        const std::int64_t o = across_edge[3 * std::size_t{t} + k];
        if (o < 0 || stretch[o] != kNone || !(dot(normal[o], n) > 0)) continue;
        const std::uint32_t* f = &m.indices[3 * static_cast<std::size_t>(o)];
        bool in = true;
        for (int c = 0; c < 3 && in; ++c) in = std::fabs(dot(n, point(f[c]) - at)) <= tol;
        if (in) take(static_cast<std::uint32_t>(o));
      }
    }
    // A fitted plane moves as the stretch grows: every corner must lie within `tol` of where it
    // ended, or the stretch is grown again about its seed's plane.
    if (!fitted) return true;
    for (std::uint32_t t : members) {
      for (int c = 0; c < 3; ++c) {
        if (!(std::fabs(dot(n, point(m.indices[3 * std::size_t{t} + c]) - at)) <= tol)) return false;
      }
    }
    return true;
  };
  std::uint32_t count = 0;
  // Triangles taken into fitted stretches that were grown again: past a few times the mesh's own
  // (a surface bent everywhere, as a fine round one is), stretches are grown about their seeds only.
  std::size_t regrown = 0;
  for (std::size_t i = 0; i < nt; ++i) {
    const std::uint32_t seed = order[i];
    if (stretch[seed] != kNone) continue;
    if ((count & 1023) == 0) stop_point();
    const std::uint32_t id = count++;
    if (!(area2[seed] > 0)) {
      stretch[seed] = id;  // a triangle without an area is a stretch of its own
      continue;
    }
    if (regrown > 4 * nt) {
      grow(seed, id, false);
    } else if (!grow(seed, id, true)) {
      regrown += members.size();
      for (std::uint32_t t : members) stretch[t] = kNone;
      grow(seed, id, false);
    }
  }
  return stretch;
}

}  // namespace

// The mesh with corners inside its flat stretches (see flat_stretches), and on the edge between two
// of them, moved onto a neighbour, one by one: a corner of at most kJudgedNeighbours triangles, all
// of one stretch (moved onto any neighbour) or of two (moved along their common edge, onto a
// neighbour on it), where every triangle about it but the two on the edge to that neighbour, with
// the neighbour in its place, has an area and faces the way it did, and no corner but the two
// opposite that edge is a neighbour of both (the mesh stays closed). A triangle stays in its
// stretch as its corners move, and every corner it ever has is one of its stretch's, so the surface
// stays within `tol` of each stretch's plane, where it was: nothing moves by more than twice `tol`,
// however many moves follow one another. The library's simplification makes such moves too, in one
// operation no stop point reaches, at a cost that grows with the square of a straight run; here a
// walk over the corners, each move costing its corner's triangles, with stop points. No corner is
// moved to a new place. None where nothing moved. Every index must name a vertex; the mesh closed
// and consistently oriented.
std::optional<MeshBuffers> with_flat_corners_collapsed(MeshView m, double tol) {
  const std::size_t nv = m.vertices.size() / 3, nt = m.indices.size() / 3;
  const std::vector<std::uint32_t> stretch = flat_stretches(m, tol);
  std::vector<std::uint32_t> tri(m.indices.begin(), m.indices.end());
  std::vector<char> alive(nt, 1);
  // The triangles about each corner; a corner that takes another's keeps them after its own, and a
  // list may name triangles no longer about it (removed, or moved off), which a look skips.
  std::vector<std::vector<std::uint32_t>> star(nv);
  {
    std::vector<std::uint32_t> degree(nv, 0);
    for (std::uint32_t i : tri) ++degree[i];
    for (std::size_t v = 0; v < nv; ++v) star[v].reserve(degree[v]);
    for (std::size_t t = 0; t < nt; ++t) {
      for (int k = 0; k < 3; ++k) star[tri[3 * t + k]].push_back(static_cast<std::uint32_t>(t));
    }
  }
  EdgeSet edges(3 * nt / 2);
  for (std::size_t t = 0; t < nt; ++t) {
    for (int k = 0; k < 3; ++k) edges.insert(edge_key(tri[3 * t + k], tri[3 * t + (k + 1) % 3]));
  }
  auto point = [&](std::uint32_t i) { return corner(m, i); };
  auto has = [&](std::uint32_t t, std::uint32_t v) {
    return tri[3 * t] == v || tri[3 * t + 1] == v || tri[3 * t + 2] == v;
  };
  std::vector<std::uint32_t> around, neighbours;
  std::vector<Vec3d> normal;
  std::size_t moved = 0;
  for (int walk = 0; walk < kCollapseWalks; ++walk) {
    const std::size_t moved_before = moved;
    for (std::size_t v = 0; v < nv; ++v) {
      if ((v & 1023) == 0) stop_point();
      auto& list = star[v];
      if (list.empty()) continue;
      // Its triangles now (the list made exact, unless far too long to be judged).
      if (list.size() > 4 * kJudgedNeighbours) {
        std::erase_if(list, [&](std::uint32_t t) { return !alive[t] || !has(t, static_cast<std::uint32_t>(v)); });
      }
      around.clear();
      for (std::uint32_t t : list) {
        if (alive[t] && has(t, static_cast<std::uint32_t>(v))) around.push_back(t);
      }
      if (around.size() > kJudgedNeighbours || around.size() < 3) continue;
      std::sort(around.begin(), around.end());
      around.erase(std::unique(around.begin(), around.end()), around.end());
      list = around;
      // Of one stretch or two.
      const std::uint32_t first = stretch[around[0]];
      std::uint32_t second = first;
      bool few = true;
      for (std::uint32_t t : around) {
        if (stretch[t] == first || stretch[t] == second) continue;
        few = second == first;
        second = stretch[t];
        if (!few) break;
      }
      if (!few) continue;
      normal.clear();
      bool areas = true;
      for (std::uint32_t t : around) {
        const std::uint32_t* f = &tri[3 * std::size_t{t}];
        const Vec3d n = cross(point(f[1]) - point(f[0]), point(f[2]) - point(f[0]));
        areas = areas && dot(n, n) > 0;
        normal.push_back(n);
      }
      if (!areas) continue;
      neighbours.clear();
      for (std::uint32_t t : around) {
        for (int k = 0; k < 3; ++k) {
          if (tri[3 * std::size_t{t} + k] != v) neighbours.push_back(tri[3 * std::size_t{t} + k]);
        }
      }
      std::sort(neighbours.begin(), neighbours.end());
      neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
      for (std::uint32_t w : neighbours) {
        // The two triangles on the edge to w (one of each stretch, where there are two), and the
        // corners opposite it.
        std::uint32_t on_edge = 0, opposite[2] = {0, 0}, of[2] = {0, 0};
        for (std::uint32_t t : around) {
          if (!has(t, w)) continue;
          if (on_edge < 2) {
            const std::uint32_t* f = &tri[3 * std::size_t{t}];
            opposite[on_edge] = f[0] != v && f[0] != w ? f[0] : f[1] != v && f[1] != w ? f[1] : f[2];
            of[on_edge] = stretch[t];
          }
          ++on_edge;
        }
        if (on_edge != 2 || opposite[0] == opposite[1] || (first != second && of[0] == of[1])) continue;
        // No other neighbour of both.
        bool closed = true;
        for (std::uint32_t u : neighbours) {
          if (u != w && u != opposite[0] && u != opposite[1] && edges.contains(edge_key(w, u))) {
            closed = false;
            break;
          }
        }
        if (!closed) continue;
        bool fits = true;
        for (std::size_t k = 0; k < around.size() && fits; ++k) {
          const std::uint32_t* f = &tri[3 * std::size_t{around[k]}];
          if (f[0] == w || f[1] == w || f[2] == w) continue;
          Vec3d c[3];
          for (int j = 0; j < 3; ++j) c[j] = f[j] == v ? point(w) : point(f[j]);
          const Vec3d n = cross(c[1] - c[0], c[2] - c[0]);
          fits = dot(n, n) > 0 && dot(n, normal[k]) > 0;
        }
        if (!fits) continue;
        // Move v onto w.
        for (std::uint32_t u : neighbours) edges.erase(edge_key(static_cast<std::uint32_t>(v), u));
        for (std::uint32_t t : around) {
          if (has(t, w)) {
            alive[t] = 0;
            continue;
          }
          for (int j = 0; j < 3; ++j) {
            if (tri[3 * std::size_t{t} + j] == v) tri[3 * std::size_t{t} + j] = w;
          }
          star[w].push_back(t);
        }
        for (std::uint32_t u : neighbours) {
          if (u != w) edges.insert(edge_key(w, u));
        }
        list.clear();
        list.shrink_to_fit();
        ++moved;
        break;
      }
    }
    if (moved == moved_before) break;
  }
  if (moved == 0) return std::nullopt;
  std::vector<std::uint32_t> kept;
  kept.reserve(tri.size());
  for (std::size_t t = 0; t < nt; ++t) {
    if (alive[t]) kept.insert(kept.end(), tri.begin() + 3 * t, tri.begin() + 3 * t + 3);
  }
  return compact_mesh(std::vector<float>(m.vertices.begin(), m.vertices.end()), kept);
}

}  // namespace brenlow::mesh
