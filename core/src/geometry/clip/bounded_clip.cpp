/*
 * Removes from a closed triangle mesh the part inside a convex prism, or beyond a single plane
 * when there is no boundary, and has the opening capped. The host is checked and welded if need
 * be, then split by each prism plane in turn, so that afterwards no triangle straddles a plane.
 * Triangles are then sorted into removed and kept, and each rim edge left on the kept side is
 * given to the plane its cap lies in. All steps share one CutState, whose side flags, once set,
 * are what later decisions read instead of measuring again. Any doubtful situation ends in Retry,
 * which the outer function answers with another tolerance.
 */
#include "geometry/clip/bounded_clip.h"

#include "geometry/clip/cut_timing.h"
#include <array>
#include <bit>
#include <cmath>
#include <utility>

#include "geometry/clip/cut_caps.h"
#include "util/hashing.h"

namespace brenlow::mesh {
namespace {

using Kind = BoundedClipResult::Kind;

BoundedClipResult retry() { return {Kind::Retry, {}}; }

// Order-free edge key: (7, 3) and (3, 7) both put 3 in the high half and 7 in the low half, so two
// triangles sharing an edge find the same entry.
std::uint64_t undirected(std::uint32_t a, std::uint32_t b) {
  return (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b);
}
// Order matters here: in a consistently oriented mesh the neighbour across edge a to b runs it
// from b to a, so looking up the swapped key finds that neighbour.
std::uint64_t directed(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

// Signed, positive on the side the normal points to; it is a length only because the plane's
// normal is unit.
double distance(const Plane64& p, Vec3d x) { return dot(x - p.point, p.normal); }

// A distance of exactly eps or -eps still counts as On.
SideFlag side_of(double d, double eps) {
  if (d < -eps) return SideFlag::Inside;
  if (d > eps) return SideFlag::Outside;
  return SideFlag::On;  // NaN never reaches here: inputs are checked finite
}

// Vertices whose coordinates are bitwise equal become one; triangles that collapse are dropped.
void weld(std::vector<Vec3d>& verts, std::vector<Tri>& tris) {
  using Key = std::array<std::uint64_t, 3>;
  // Keys are the coordinates' bits, so there is no tolerance: even 0.0 and -0.0 stay two vertices.
  // The first of equal vertices keeps its place in the order.
  HashMap<Key, std::uint32_t> seen;
  std::vector<std::uint32_t> remap(verts.size());
  std::vector<Vec3d> out;
  for (std::size_t i = 0; i < verts.size(); ++i) {
    const Key k{std::bit_cast<std::uint64_t>(verts[i].x), std::bit_cast<std::uint64_t>(verts[i].y),
                std::bit_cast<std::uint64_t>(verts[i].z)};
    auto [it, fresh] = seen.try_emplace(k, static_cast<std::uint32_t>(out.size()));
    if (fresh) out.push_back(verts[i]);
    remap[i] = it->second;
  }
  std::vector<Tri> kept;
  for (const Tri& t : tris) {
    const Tri r{remap[t[0]], remap[t[1]], remap[t[2]]};
    if (r[0] != r[1] && r[1] != r[2] && r[0] != r[2]) kept.push_back(r);
  }
  verts = std::move(out);
  tris = std::move(kept);
}

std::vector<std::uint32_t> flatten(const std::vector<Tri>& tris) {
  std::vector<std::uint32_t> out;
  out.reserve(3 * tris.size());
  for (const Tri& t : tris) out.insert(out.end(), t.begin(), t.end());
  return out;
}

// Makes the cut vertices for one plane's pass. It extends the vertices, their flag rows and the
// distances together, so an index stays valid in all three.
struct Splitter {
  CutState& st;
  std::vector<double>& dist;
  std::size_t plane;
  HashMap<std::uint64_t, std::uint32_t> cache;

  // Returns the vertex where edge a-b crosses the plane, making it on the first request. The
  // second triangle on the edge gets the same index, which keeps the mesh free of cracks.
  std::uint32_t split(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t key = undirected(a, b);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    // Distances -1 and 3 give t = -1 / -4 = 0.25, a quarter of the way from a to b. Callers pass
    // one Inside and one Outside end, so the divisor is not zero. The negated test below also
    // turns NaN into 0.
    double t = dist[a] / (dist[a] - dist[b]);
    if (!(t >= 0.0)) t = 0.0;
    if (t > 1.0) t = 1.0;
    // Copied by value, since the push_back below may reallocate the vertices.
    const Vec3d pa = st.vertices[a], pb = st.vertices[b];
    const std::uint32_t idx = static_cast<std::uint32_t>(st.vertices.size());
    st.vertices.push_back(pa + (pb - pa) * t);
    dist.push_back(0.0);
    // The new vertex's row is inherited, not measured. Edges no longer straddle planes already
    // handled, so Inside with On gives Inside, and only two On ends give On. Planes still to come
    // stay Unset until their own pass measures them.
    for (std::size_t j = 0; j < st.plane_count; ++j) {
      const SideFlag fa = st.flag(a, j), fb = st.flag(b, j);
      SideFlag f;
      if (j == plane) {
        f = SideFlag::On;
      } else if (fa == SideFlag::Unset || fb == SideFlag::Unset) {
        f = SideFlag::Unset;
      } else if (fa == SideFlag::Inside || fb == SideFlag::Inside) {
        f = SideFlag::Inside;
      } else if (fa == SideFlag::Outside || fb == SideFlag::Outside) {
        f = SideFlag::Outside;
      } else {
        f = SideFlag::On;
      }
      st.flags.push_back(f);
    }
    cache.emplace(key, idx);
    return idx;
  }
};

}  // namespace

BoundedClipResult clip_bounded_halfspace(const std::vector<Vec3d>& V, const std::vector<std::uint32_t>& I,
                                         const std::vector<Vec2d>& boundary, double height, double eps, Vec3d u,
                                         Vec3d v, Vec3d n, Vec3d origin, std::optional<Vec3d> axis) {
  ScopedCutTimer timer(&CutTimings::bounded_clip_ms);
  // 1. The host, welded when it is not closed as given.
  for (std::uint32_t i : I) {
    // Checked before anything reads a vertex through these indices.
    if (i >= V.size()) return retry();
  }
  for (const Vec3d& p : V) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return retry();
  }
  std::vector<Vec3d> verts = V;
  std::vector<Tri> tris;
  tris.reserve(I.size() / 3);
  for (std::size_t t = 0; t + 2 < I.size(); t += 3) tris.push_back({I[t], I[t + 1], I[t + 2]});
  // Welding is done only when needed, because it could also join separate parts that merely touch.
  // The closedness test is repeated on the welded triangles, as welding alone does not close real
  // gaps.
  if (!is_closed_oriented(I)) {
    weld(verts, tris);
    if (!is_closed_oriented(flatten(tris))) return retry();
  }

  CutContext ctx;
  ctx.normal = n;
  ctx.axis = axis ? *axis : n;
  // The prism must rise on the normal's side of the base plane. Written negated so that a NaN is
  // refused too.
  if (!(dot(ctx.axis, n) > 1e-4)) return retry();
  ctx.origin = origin;
  ctx.height = height;
  ctx.host_volume = signed_volume(verts, tris);

  // 3. Planes: the base plane, then one per boundary edge.
  const std::size_t k = boundary.size();
  for (const Vec2d& p : boundary) ctx.boundary_points.push_back(origin + u * p.x + v * p.y);
  // The base normal is reversed so that negative distance means the prism's side for this plane as
  // for the side planes.
  ctx.planes.push_back({origin, n * -1.0});
  for (std::size_t j = 0; j < k; ++j) {
    const Vec3d a = ctx.boundary_points[j], b = ctx.boundary_points[(j + 1) % k];
    const Vec3d e = normalised(b - a);
    // The side plane contains both the edge and the axis. With u, v, n as x, y, z and the axis
    // along n, a counter-clockwise edge along +x gives x cross z = -y, away from the interior at
    // +y.
    const Vec3d m = normalised(cross(e, ctx.axis));
    if (dot(m, m) < 0.5) return retry();
    ctx.planes.push_back({a, m});
  }
  const std::size_t np = ctx.planes.size();

  CutState st;
  st.vertices = std::move(verts);
  st.plane_count = np;
  st.flags.assign(st.vertices.size() * np, SideFlag::Unset);
  std::vector<char> coplanar_outward(np, 0);

  // 4. Each plane in turn: the coplanar test, the distances, the split.
  for (std::size_t pk = 0; pk < np; ++pk) {
    const Plane64& plane = ctx.planes[pk];
    // Sums, as twice the area, the host faces lying in this plane: pos for those facing along its
    // normal, neg for those facing against it. Faces wholly beyond another plane are outside the
    // prism and do not count.
    double pos = 0, neg = 0;
    for (const Tri& t : tris) {
      const Vec3d a = st.vertices[t[0]], b = st.vertices[t[1]], c = st.vertices[t[2]];
      if (!(std::fabs(distance(plane, a)) <= eps && std::fabs(distance(plane, b)) <= eps &&
            std::fabs(distance(plane, c)) <= eps)) {
        continue;
      }
      bool beyond_other = false;
      for (std::size_t j = 0; j < np && !beyond_other; ++j) {
        if (j == pk) continue;
        beyond_other = distance(ctx.planes[j], a) >= eps && distance(ctx.planes[j], b) >= eps &&
                       distance(ctx.planes[j], c) >= eps;
      }
      if (beyond_other) continue;
      const double s = dot(cross(b - a, c - a), plane.normal);
      if (s > 0) {
        pos += s;
      } else {
        neg += -s;
      }
    }
    if (pos < 2 * eps * eps) pos = 0;
    if (neg < 2 * eps * eps) neg = 0;
    const double hi = std::max(pos, neg), lo = std::min(pos, neg);
    // One flag per plane cannot describe faces of both directions, so a mix is refused unless the
    // smaller sum is at most a millionth of the larger.
    if (hi > 0 && lo > 1e-6 * hi) return retry();
    // True when the host's material lies on the prism's side of the face, so the face must go with
    // it. With the region above z = 0 removed, a box standing on z = 0 loses its bottom face,
    // while a box below keeps its top.
    coplanar_outward[pk] = pos > neg;

    std::vector<double> dist(st.vertices.size());
    for (std::size_t i = 0; i < st.vertices.size(); ++i) {
      dist[i] = distance(plane, st.vertices[i]);
      SideFlag& f = st.flag(static_cast<std::uint32_t>(i), pk);
      if (f == SideFlag::Unset) f = side_of(dist[i], eps);
    }

    Splitter sp{st, dist, pk, {}};
    std::vector<Tri> next;
    next.reserve(tris.size() + tris.size() / 4);
    for (const Tri& t : tris) {
      int ins = 0, outs = 0;
      for (int i = 0; i < 3; ++i) {
        const SideFlag f = st.flag(t[i], pk);
        ins += f == SideFlag::Inside;
        outs += f == SideFlag::Outside;
      }
      // Nothing to split: the triangle lies on one side, perhaps touching the plane.
      if (ins == 0 || outs == 0) {
        next.push_back(t);
        continue;
      }
      auto at = [&](int i) { return t[i % 3]; };
      auto find = [&](SideFlag want) {
        for (int i = 0; i < 3; ++i) {
          if (st.flag(t[i], pk) == want) return i;
        }
        return 0;
      };
      // The plane passes through the On corner, so one new vertex on the opposite edge gives two
      // triangles. This and the cases below keep the original winding.
      if (ins == 1 && outs == 1) {
        const int a = find(SideFlag::On);
        const std::uint32_t ta = at(a), p = at(a + 1), q = at(a + 2);
        const std::uint32_t m = sp.split(p, q);
        next.push_back({ta, p, m});
        next.push_back({ta, m, q});
      } else if (ins == 1) {
        const int a = find(SideFlag::Inside);
        const std::uint32_t L = at(a), N = at(a + 1), P = at(a + 2);
        const std::uint32_t m1 = sp.split(L, N);
        const std::uint32_t m2 = sp.split(L, P);
        next.push_back({L, m1, m2});
        next.push_back({m1, N, P});
        next.push_back({m1, P, m2});
      } else {
        // Two corners Inside: the same cut with the lone corner Outside, the quad being divided
        // along N-m2.
        const int a = find(SideFlag::Outside);
        const std::uint32_t L = at(a), N = at(a + 1), P = at(a + 2);
        const std::uint32_t m1 = sp.split(N, L);
        const std::uint32_t m2 = sp.split(P, L);
        next.push_back({N, P, m2});
        next.push_back({N, m2, m1});
        next.push_back({m2, L, m1});
      }
    }
    tris = std::move(next);
    // For a host of 12 triangles the limit is 64 * 12 + 4096 = 4864.
    if (tris.size() > kMaxClipGrowth * (I.size() / 3) + 4096) return retry();
  }

  // 5. Classify.
  std::vector<Tri> kept;
  HashSet<std::uint64_t> kept_edges;
  HashMap<std::uint64_t, std::size_t> removed_by_edge;
  std::vector<Tri> removed;
  for (const Tri& t : tris) {
    // A triangle goes only if every plane agrees. One Inside corner is enough for a plane because
    // after the split the others can only be Inside or On; a triangle lying in the plane goes by
    // the facing found earlier.
    bool gone = true;
    for (std::size_t pk = 0; pk < np && gone; ++pk) {
      bool inside = false, all_on = true;
      for (int i = 0; i < 3; ++i) {
        const SideFlag f = st.flag(t[i], pk);
        inside |= f == SideFlag::Inside;
        all_on &= f == SideFlag::On;
      }
      gone = inside || (all_on && coplanar_outward[pk]);
    }
    if (gone) {
      for (int i = 0; i < 3; ++i) removed_by_edge.insert_or_assign(directed(t[i], t[(i + 1) % 3]), removed.size());
      removed.push_back(t);
    } else {
      for (int i = 0; i < 3; ++i) kept_edges.insert(directed(t[i], t[(i + 1) % 3]));
      kept.push_back(t);
    }
  }
  // The mesh is left empty here, so the caller must go on using its own host. With Clipped just
  // below, an empty mesh means the whole host was removed.
  if (removed.empty()) return {Kind::Unchanged, {}};
  if (kept.empty()) return {Kind::Clipped, {}};

  // 7. The rim edges and the plane each lies in.
  std::vector<std::vector<DirectedEdge>> plane_edges(np);
  struct Ambiguous {
    std::uint32_t b, a;
    std::size_t k1, k2;
  };
  std::vector<Ambiguous> ambiguous;
  for (const Tri& t : kept) {
    for (int i = 0; i < 3; ++i) {
      const std::uint32_t a = t[i], b = t[(i + 1) % 3];
      // An edge whose reverse is also kept is interior. Otherwise it is on the rim, and the cap
      // must run it from b to a to match the kept triangle.
      if (kept_edges.contains(directed(b, a))) continue;
      std::size_t found[3];
      std::size_t count = 0;
      for (std::size_t pk = 0; pk < np && count < 3; ++pk) {
        if (st.flag(a, pk) != SideFlag::On || st.flag(b, pk) != SideFlag::On) continue;
        bool inside = false, outside = false;
        for (int j = 0; j < 3; ++j) {
          inside |= st.flag(t[j], pk) == SideFlag::Inside;
          outside |= st.flag(t[j], pk) == SideFlag::Outside;
        }
        // Accepts just the planes that kept this triangle, the negation of the removal test above.
        if (inside || !(outside || !coplanar_outward[pk])) continue;
        found[count++] = pk;
      }
      if (count == 0 || count >= 3) return retry();
      if (count == 1) {
        plane_edges[found[0]].push_back({b, a});
        continue;
      }
      // The rim runs along the line where two prism planes meet, so the flags alone cannot tell
      // which face needs the cap. The removed triangle across the edge, through its third corner
      // w, decides.
      const std::size_t k1 = found[0], k2 = found[1];
      auto it = removed_by_edge.find(directed(b, a));
      std::optional<std::uint32_t> w;
      if (it != removed_by_edge.end()) {
        for (std::uint32_t x : removed[it->second]) {
          if (x != a && x != b) {
            w = x;
            break;
          }
        }
      }
      if (!w) {
        ambiguous.push_back({b, a, k1, k2});
        continue;
      }
      const Vec3d N = ctx.planes[k1].normal, M = ctx.planes[k2].normal;
      const double c = dot(N, M);
      const Vec3d d = normalised(cross(N, M));
      const Vec3d pa = st.vertices[a], pb = st.vertices[b];
      const double s = dot(d, pa - pb);
      const double sigma = (s > 0 || (s == 0 && !std::signbit(s))) ? 1.0 : -1.0;
      // Points along the removed triangle's outward normal, so host material lies against it. M -
      // N * c lies in plane k1 and leads out of the prism; if g leans that way, the prism face in
      // k1 runs into material and needs the cap. With N = (1, 0, 0), M = (0, 1, 0) and g = (-1, 2,
      // 0) the products are 2 and -1, so k1 gets the edge.
      const Vec3d g = cross(d, st.vertices[*w] - pa) * sigma;
      // Scaled by the length of g, so the test does not depend on the triangle's size.
      const double tau = 1e-9 * std::sqrt(dot(g, g));
      const bool to1 = dot(M - N * c, g) > tau;
      const bool to2 = dot(N - M * c, g) > tau;
      if (to1 && !to2) {
        plane_edges[k1].push_back({b, a});
      } else if (to2 && !to1) {
        plane_edges[k2].push_back({b, a});
      } else {
        ambiguous.push_back({b, a, k1, k2});
      }
    }
  }
  // Each undecided edge doubles the attempts below, so four allow at most 16.
  if (ambiguous.size() > 4) return retry();

  // 9. Caps, trying every assignment of the ambiguous edges.
  const std::size_t attempts = std::size_t{1} << ambiguous.size();
  for (std::size_t m = 0; m < attempts; ++m) {
    std::vector<std::vector<DirectedEdge>> edges = plane_edges;
    for (std::size_t j = 0; j < ambiguous.size(); ++j) {
      const Ambiguous& e = ambiguous[j];
      // Bit j of m picks the plane of edge j: m = 5, binary 101, sends edges 0 and 2 to their k2
      // and edge 1 to its k1.
      edges[(m >> j) & 1 ? e.k2 : e.k1].push_back({e.b, e.a});
    }
    // A fresh copy for each attempt, so that nothing a failed one may have changed carries over.
    CutState copy = st;
    if (auto mesh = clip_split_and_cap(copy, kept, edges, ctx)) return {Kind::Clipped, std::move(*mesh)};
  }
  return retry();
}

// Each attempt starts again from the caller's mesh. An eps of 0.001 is followed by 0.000125 and
// then 0.008; Unchanged counts as an answer, and the last attempt's result is returned even if it
// is Retry.
BoundedClipResult clip_bounded_with_retry(const std::vector<Vec3d>& vertices,
                                          const std::vector<std::uint32_t>& indices,
                                          const std::vector<Vec2d>& boundary, double height, double eps, Vec3d u,
                                          Vec3d v, Vec3d normal, Vec3d origin, std::optional<Vec3d> axis) {
  BoundedClipResult r = clip_bounded_halfspace(vertices, indices, boundary, height, eps, u, v, normal, origin, axis);
  if (r.kind != Kind::Retry) return r;
  r = clip_bounded_halfspace(vertices, indices, boundary, height, eps * 0.125, u, v, normal, origin, axis);
  if (r.kind != Kind::Retry) return r;
  return clip_bounded_halfspace(vertices, indices, boundary, height, eps * 8, u, v, normal, origin, axis);
}

}  // namespace brenlow::mesh
