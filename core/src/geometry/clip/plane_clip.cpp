/*
 * Cuts an indexed mesh by a plane and closes the opening. clip_by_plane marks each vertex as kept
 * or dropped by signed distance, copies the wholly kept triangles and splits the crossing ones
 * with split_edge_at_plane, whose cache lets neighbouring triangles share cut vertices. The edges
 * made by the cut are chained into loops, which are projected into the plane, sorted into outlines
 * and holes, and triangulated as caps. New vertices are appended behind the input ones, so input
 * indices stay valid until the final compaction.
 */
#include "geometry/clip/plane_clip.h"

#include "geometry/clip/cut_timing.h"
#include <cmath>
#include <optional>
#include <utility>

#include "geometry/clip/edge_set.h"
#include "geometry/triangulate.h"

namespace brenlow::mesh {
namespace {

Vec3f vertex(const std::vector<float>& v, std::uint32_t i) { return {v[3 * i], v[3 * i + 1], v[3 * i + 2]}; }

// The cut segments chained into loops; a walk follows the successor map until it closes, finds
// no successor or has made more moves than there are segments.
std::vector<std::vector<std::uint32_t>> chain_loops(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& segs) {
  HashMap<std::uint32_t, std::uint32_t> next;
  next.reserve(segs.size());
  // When two segments start at the same vertex the later one wins, so a walk has at most one way
  // on from each vertex.
  for (const auto& [s, e] : segs) next.insert_or_assign(s, e);
  HashSet<std::uint32_t> visited;
  std::vector<std::vector<std::uint32_t>> loops;
  for (const auto& [s, e] : segs) {
    if (visited.contains(s)) continue;
    std::vector<std::uint32_t> loop;
    std::uint32_t cur = s;
    std::size_t moves = 0;
    for (;;) {
      visited.insert(cur);
      loop.push_back(cur);
      auto it = next.find(cur);
      // The move count ends a walk that runs into a cycle without s in it, such as 1, 2, 3, 2, 3,
      // which would otherwise go on for ever.
      if (it == next.end() || it->second == s || moves > segs.size()) break;
      ++moves;
      cur = it->second;
    }
    if (loop.size() >= 3) loops.push_back(std::move(loop));
  }
  return loops;
}

// Crossing-number test of a point against a ring.
bool inside(Vec2d q, const std::vector<Vec2d>& r) {
  bool in = false;
  for (std::size_t i = 0, j = r.size() - 1; i < r.size(); j = i++) {
    if ((r[i].y > q.y) != (r[j].y > q.y) && q.x < (q.y - r[i].y) * (r[j].x - r[i].x) / (r[j].y - r[i].y) + r[i].x) {
      in = !in;
    }
  }
  return in;
}

}  // namespace

std::uint32_t split_edge_at_plane(std::uint32_t a, std::uint32_t b, const std::vector<float>& in,
                                  const std::vector<float>& dist, std::vector<float>& out, EdgeCache& cache) {
  const std::uint64_t key = edge_key(a, b);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  const float da = dist[a], db = dist[b];
  const float delta = da - db;
  // With da = -3 and db = 1, t is -3 / -4 = 0.75. Ends at almost the same distance use the
  // midpoint instead of dividing by a tiny number. A dropped vertex can still lie slightly behind
  // the plane, within tol: da = -1 and db = -0.0001 give about 1.0001, which the clamp below
  // brings back to that vertex.
  float t = std::fabs(delta) < 0x1p-23f ? 0.5f : da / delta;
  if (t < 0.0f) t = 0.0f;
  if (t > 1.0f) t = 1.0f;
  const Vec3f pa = vertex(in, a), pb = vertex(in, b);
  const std::uint32_t idx = static_cast<std::uint32_t>(out.size() / 3);
  out.push_back((pb.x - pa.x) * t + pa.x);
  out.push_back((pb.y - pa.y) * t + pa.y);
  out.push_back((pb.z - pa.z) * t + pa.z);
  cache.emplace(key, idx);
  return idx;
}

MeshBuffers clip_by_plane(const std::vector<float>& V, const std::vector<std::uint32_t>& I, Vec3f p0, Vec3f n,
                          float tol) {
  ScopedCutTimer timer(&CutTimings::plane_clip_ms);
  if (V.size() < 9) return {V, I};
  const Vec3f nh = normalised(n);
  if (dot(nh, nh) < 0.5f) return {V, I};
  const std::size_t nv = V.size() / 3;

  std::vector<float> dist(nv);
  std::vector<char> kept(nv);
  std::size_t n_kept = 0;
  for (std::size_t i = 0; i < nv; ++i) {
    const Vec3f q = vertex(V, static_cast<std::uint32_t>(i)) - p0;
    const float d = (q.x * nh.x + q.y * nh.y) + q.z * nh.z;
    dist[i] = d;
    // Vertices within tol of the plane count as dropped, so a triangle that only touches it there
    // is still split.
    kept[i] = d < -tol;  // false for NaN
    n_kept += kept[i];
  }
  if (n_kept == 0) return {};
  if (n_kept == nv) return {V, I};

  std::vector<float> O = V;
  std::vector<std::uint32_t> J;
  J.reserve(I.size());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> S;
  EdgeCache cache;
  for (std::size_t t = 0; t + 2 < I.size(); t += 3) {
    const std::uint32_t tri[3] = {I[t], I[t + 1], I[t + 2]};
    const int k = kept[tri[0]] + kept[tri[1]] + kept[tri[2]];
    if (k == 0) continue;
    if (k == 3) {
      J.insert(J.end(), {tri[0], tri[1], tri[2]});
      continue;
    }
    if (k == 1) {
      int r = kept[tri[0]] ? 0 : kept[tri[1]] ? 1 : 2;
      // Rotating the corners so that the kept one comes first preserves the winding. The segment
      // is stored as e2 to e1, against the direction in the new triangle, so that a cap built on
      // it runs opposite to its neighbour along the shared edge.
      const std::uint32_t kk = tri[r], x = tri[(r + 1) % 3], y = tri[(r + 2) % 3];
      const std::uint32_t e1 = split_edge_at_plane(kk, x, V, dist, O, cache);
      const std::uint32_t e2 = split_edge_at_plane(kk, y, V, dist, O, cache);
      J.insert(J.end(), {kk, e1, e2});
      S.emplace_back(e2, e1);
    } else {
      int r = !kept[tri[0]] ? 0 : !kept[tri[1]] ? 1 : 2;
      const std::uint32_t x = tri[r], k1 = tri[(r + 1) % 3], k2 = tri[(r + 2) % 3];
      const std::uint32_t e1 = split_edge_at_plane(k1, x, V, dist, O, cache);
      const std::uint32_t e2 = split_edge_at_plane(k2, x, V, dist, O, cache);
      // The remaining quad k1, k2, e2, e1 is split along k1 to e2. Its cut edge runs from e2 to
      // e1, hence the reversed segment below.
      J.insert(J.end(), {k1, k2, e2, k1, e2, e1});
      S.emplace_back(e1, e2);
    }
  }
  if (S.empty()) return {std::move(O), std::move(J)};
  const std::vector<std::vector<std::uint32_t>> loops = chain_loops(S);
  if (loops.empty()) return {std::move(O), std::move(J)};

  const Vec3f a = std::fabs(nh.x) < 0.9f ? Vec3f{1, 0, 0} : Vec3f{0, 1, 0};
  const Vec3f u = normalised(cross(nh, a));
  const Vec3f v = normalised(cross(nh, u));
  // Loops wound clockwise in (u, v) are the inner outlines of a hollow section: each is cut as a
  // hole into the cap of the smallest outer loop that contains it, so that the caps do not overlap.
  std::vector<std::vector<Vec2d>> rings(loops.size());
  std::vector<double> areas(loops.size(), 0.0);
  for (std::size_t l = 0; l < loops.size(); ++l) {
    for (std::uint32_t w : loops[l]) {
      const Vec3f q = vertex(O, w) - p0;
      rings[l].push_back({static_cast<double>(dot(q, u)), static_cast<double>(dot(q, v))});
    }
    for (std::size_t i = 0; i < rings[l].size(); ++i) {
      const Vec2d a = rings[l][i], b = rings[l][(i + 1) % rings[l].size()];
      // This sums to twice the signed area, 2 for a counter-clockwise unit square; only signs and
      // comparisons are used, so it is not halved.
      areas[l] += a.x * b.y - b.x * a.y;
    }
  }
  std::vector<std::vector<std::size_t>> holes_of(loops.size());
  std::vector<char> is_hole(loops.size(), 0);
  for (std::size_t h = 0; h < loops.size(); ++h) {
    if (!(areas[h] < 0)) continue;
    std::optional<std::size_t> best;
    for (std::size_t o = 0; o < loops.size(); ++o) {
      // One point of the loop stands for all of it, which relies on loops not crossing each other.
      // Where outlines are nested, say with areas 200 and 32 around the same hole, the hole goes
      // to the one with 32.
      if (!(areas[o] > 0) || !inside(rings[h][0], rings[o])) continue;
      if (!best || areas[o] < areas[*best]) best = o;
    }
    if (best) {
      holes_of[*best].push_back(h);
      is_hole[h] = 1;
    }
  }
  for (std::size_t l = 0; l < loops.size(); ++l) {
    // A clockwise loop that no outer loop contains was not marked as a hole, so it gets a cap of
    // its own.
    if (is_hole[l]) continue;
    std::vector<double> coords;
    std::vector<std::uint32_t> verts = loops[l], starts;
    for (Vec2d p : rings[l]) coords.insert(coords.end(), {p.x, p.y});
    for (std::size_t h : holes_of[l]) {
      // verts and coords grow in step, which lets a triangulation index be looked up in verts
      // directly. With an outer loop of 4 points and two holes of 4, starts is 4 and 8.
      starts.push_back(static_cast<std::uint32_t>(verts.size()));
      verts.insert(verts.end(), loops[h].begin(), loops[h].end());
      for (Vec2d p : rings[h]) coords.insert(coords.end(), {p.x, p.y});
    }
    auto tris = triangulate_polygon(coords, starts);
    // A failed triangulation leaves this one loop open; the others are still capped.
    if (!tris) continue;
    for (std::size_t i = 0; i + 2 < tris->size(); i += 3) {
      J.insert(J.end(), {verts[(*tris)[i]], verts[(*tris)[i + 1]], verts[(*tris)[i + 2]]});
    }
  }
  if (J.empty()) return {};

  return compact_mesh(O, J);
}

}  // namespace brenlow::mesh
