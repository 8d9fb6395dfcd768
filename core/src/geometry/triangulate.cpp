// The ear clipping itself is manifold's (robust against repeated and collinear points, and it
// keeps every ring point as a corner, which keeps extruded caps joined to their walls). This file
// adapts the flat point-list form the kernel uses, makes the winding of the input irrelevant and
// refuses input the library must never see (non-finite coordinates, malformed ring layout).
// Its cost grows quadratically on long, nearly straight chains (a finely tessellated circle of
// 50,000 points takes seconds), so large polygons go to the plane sweep instead, which is
// O(n log n); the ear clipper remains the fallback, within a size it handles in bounded time,
// when the sweep refuses an invalid polygon.
#include "geometry/triangulate.h"

#include <algorithm>
#include <cmath>
#include <new>

#include <manifold/polygon.h>

#include "geometry/sweep_triangulate.h"
#include "util/pool.h"

namespace brenlow::mesh {
namespace {

// Polygons of at least this many points are swept; smaller ones are ear-clipped.
constexpr std::size_t kSweepFrom = 2048;
// The most points the ear clipper is given when the sweep refused a polygon.
constexpr std::size_t kEarClipAtMost = 16384;

std::optional<std::vector<std::uint32_t>> swept(const manifold::PolygonsIdx& polys) {
  std::vector<std::vector<RingPoint>> rings;
  rings.reserve(polys.size());
  for (const auto& ring : polys) {
    auto& r = rings.emplace_back();
    r.reserve(ring.size());
    for (const auto& p : ring) r.push_back({p.pos.x, p.pos.y, static_cast<std::uint32_t>(p.idx)});
  }
  return sweep_triangulate(rings);
}

double signed_area2(const manifold::SimplePolygonIdx& ring) {
  double a = 0.0;
  const std::size_t n = ring.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = ring[i].pos;
    const auto& q = ring[(i + 1) % n].pos;
    a += p.x * q.y - q.x * p.y;
  }
  return a;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> triangulate_polygon(const std::vector<double>& coords,
                                                              const std::vector<std::uint32_t>& hole_starts) {
  if (coords.size() < 2) return std::nullopt;
  const std::size_t n = coords.size() / 2;
  if (n > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  for (double c : coords) {
    if (!std::isfinite(c)) return std::nullopt;
  }
  std::vector<std::size_t> bounds;  // ring k spans [bounds[k], bounds[k + 1])
  bounds.push_back(0);
  for (std::uint32_t s : hole_starts) {
    if (s < bounds.back() || s > n) return std::nullopt;
    bounds.push_back(s);
  }
  bounds.push_back(n);
  if (bounds[1] == 0) return std::nullopt;  // empty outer ring
  if (bounds[1] < 3) return std::vector<std::uint32_t>{};

  manifold::PolygonsIdx polys;
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    const std::size_t b = bounds[k], e = bounds[k + 1];
    if (e - b < 3) continue;  // a hole of fewer than three points cuts nothing out of the cap
    manifold::SimplePolygonIdx ring;
    ring.reserve(e - b);
    for (std::size_t i = b; i < e; ++i) {
      ring.push_back({manifold::vec2(coords[2 * i], coords[2 * i + 1]), static_cast<int>(i)});
    }
    const double a = signed_area2(ring);
    if (k == 0 ? a < 0.0 : a > 0.0) std::reverse(ring.begin(), ring.end());
    polys.push_back(std::move(ring));
  }

  std::size_t points = 0;
  for (const auto& ring : polys) points += ring.size();
  if (points >= kSweepFrom) {
    if (auto t = swept(polys)) return t;
    if (points > kEarClipAtMost) return std::nullopt;
  }

  std::vector<manifold::ivec3> tris;
  try {
    // The library runs parallel loops for polygons of many thousand points (not for 5,000; for
    // 10,000 it does): those the sweep refused go through pool_library_call, so that they run in
    // the pool's arena; the many small ones run here as they are, at no cost of the pool's.
    if (points >= kSweepFrom) {
      pool_library_call([&] { tris = manifold::TriangulateIdx(polys); });
    } else {
      tris = manifold::TriangulateIdx(polys);
    }
  } catch (const std::bad_alloc&) {
    throw;  // the call fails with MemoryError, not with another triangulation
  } catch (...) {
    return std::nullopt;
  }

  std::vector<std::uint32_t> out;
  out.reserve(tris.size() * 3);
  for (const auto& t : tris) {
    if (t.x < 0 || t.y < 0 || t.z < 0 || static_cast<std::size_t>(t.x) >= n ||
        static_cast<std::size_t>(t.y) >= n || static_cast<std::size_t>(t.z) >= n) {
      return std::nullopt;
    }
    std::uint32_t a = static_cast<std::uint32_t>(t.x), b = static_cast<std::uint32_t>(t.y),
                  c = static_cast<std::uint32_t>(t.z);
    const double ax = coords[2 * a], ay = coords[2 * a + 1];
    const double cross = (coords[2 * b] - ax) * (coords[2 * c + 1] - ay) -
                         (coords[2 * b + 1] - ay) * (coords[2 * c] - ax);
    if (cross < 0.0) std::swap(b, c);
    out.insert(out.end(), {a, b, c});
  }
  return out;
}

}  // namespace brenlow::mesh
