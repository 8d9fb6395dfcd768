/*
 * Closes the hole left in a host by a prism-shaped cut. The directed cut edges lying on each prism
 * plane are chained into loops, running along the prism's own edges where a chain stops at a face
 * border. The loops are sorted into outers, holes and slivers, triangulated in the face's 2D
 * frame, and joined to the kept triangles. Prism corners are shared between faces through the cut
 * state's vertex list, so side faces are handled before the base. A step that cannot be resolved,
 * or a result that is not closed or has an implausible volume, yields no mesh.
 */
#include "geometry/clip/cut_caps.h"

#include "geometry/clip/cut_timing.h"
#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "geometry/triangulate.h"
#include "util/hashing.h"

namespace brenlow::mesh {
namespace {

struct Frame {
  Vec3d u, v;
};

// Gives axes with u x v along f, so a loop counter-clockwise about f has positive area. The helper
// h switches to y when f is nearly along x, where the cross product would vanish. For f = (0,0,1),
// u = (0,1,0) and v = (-1,0,0).
Frame face_frame(Vec3d f) {
  const Vec3d h = std::fabs(f.x) < 0.9 ? Vec3d{1, 0, 0} : Vec3d{0, 1, 0};
  const Vec3d u = normalised(cross(f, h));
  return {u, normalised(cross(f, u))};
}

// Face 0 is the base and face j + 1 the side through boundary edge j, matching the plane numbers.
// Edge i of a face runs from corner i to corner i + 1, and edge_planes[i] is the other plane
// containing it. The side length is divided by the axis's component along the normal, so a slanted
// axis reaches the same height: with height 3, 8 above the base.
std::vector<CapFace> build_faces(const CutContext& ctx) {
  const std::size_t k = ctx.boundary_points.size();
  // Side faces reach D beyond the base plane along the prism's axis.
  const Vec3d up = ctx.axis * (2.0 * (std::max(ctx.height, 0.0) + 1.0) / dot(ctx.axis, ctx.normal));
  std::vector<CapFace> faces;
  CapFace base;
  const Frame f0 = face_frame(ctx.normal);
  base.u = f0.u;
  base.v = f0.v;
  base.o = ctx.origin;
  base.plane = 0;
  for (std::size_t j = 0; j < k; ++j) {
    base.corners.push_back({j, ctx.boundary_points[j]});
    base.edge_planes.push_back(j + 1);
  }
  faces.push_back(std::move(base));
  for (std::size_t j = 0; j < k; ++j) {
    const std::size_t j1 = (j + 1) % k;
    const Vec3d pj = ctx.boundary_points[j], pj1 = ctx.boundary_points[j1];
    CapFace f;
    f.corners = {{j, pj}, {std::nullopt, pj + up}, {std::nullopt, pj1 + up}, {j1, pj1}};
    // In order: the previous side, the open top with no plane, the next side, and the base. With k
    // = 4 and j = 0 this is {4, none, 2, 0}.
    f.edge_planes = {(j + k - 1) % k + 1, std::nullopt, j1 + 1, std::size_t{0}};
    // The reversed normal makes cap loops on a side count as positive when they run
    // counter-clockwise seen from inside the prism, given a boundary counter-clockwise about the
    // base normal.
    const Frame fr = face_frame(ctx.planes[j + 1].normal * -1.0);
    f.u = fr.u;
    f.v = fr.v;
    f.o = pj;
    f.plane = j + 1;
    faces.push_back(std::move(f));
  }
  return faces;
}

Vec2d project(const CapFace& f, Vec3d p) {
  const Vec3d q = p - f.o;
  return {dot(q, f.u), dot(q, f.v)};
}

void ring_measures(const std::vector<Vec2d>& r, double& perimeter, double& area) {
  perimeter = 0;
  area = 0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const Vec2d a = r[i], b = r[(i + 1) % r.size()];
    perimeter += std::hypot(b.x - a.x, b.y - a.y);
    area += a.x * b.y - b.x * a.y;
  }
  area *= 0.5;
}

// Dividing out the squared perimeter makes the test independent of scale: a strip of length 1 is a
// sliver below a width of about 4e-6, while a square's ratio is 1/16.
bool is_sliver(double perimeter, double area) { return std::fabs(area) <= 1e-6 * perimeter * perimeter; }

// Uses every loop edge exactly once in its own direction, so neighbouring triangles still match
// even when the loop has no area.
void fan(const std::vector<std::uint32_t>& loop, std::vector<Tri>& out) {
  for (std::size_t i = 2; i < loop.size(); ++i) out.push_back({loop[0], loop[i - 1], loop[i]});
}

// Even-odd count of edges crossed by a ray towards +x. The half-open comparison counts a vertex at
// q's height once and skips horizontal edges, so the division never has a zero divisor.
bool inside_ring(Vec2d q, const std::vector<Vec2d>& r) {
  bool in = false;
  const std::size_t n = r.size();
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const Vec2d a = r[j], b = r[i];
    if ((q.y < a.y) != (q.y < b.y) && q.x < (q.y - b.y) * (a.x - b.x) / (a.y - b.y) + b.x) in = !in;
  }
  return in;
}

using EdgeCount = std::map<std::pair<std::uint32_t, std::uint32_t>, long>;

// Triangles of one outer loop with its holes, checked against the loops' own edges; slivers that
// the triangulator dropped are mended by fans.
std::optional<std::vector<Tri>> triangulate_outer(const CapFace& face, const std::vector<Vec3d>& pos,
                                                  const std::vector<const std::vector<std::uint32_t>*>& rings) {
  std::vector<double> coords;
  std::vector<std::uint32_t> verts, hole_starts;
  std::vector<Vec2d> pts;
  for (std::size_t r = 0; r < rings.size(); ++r) {
    if (r > 0) hole_starts.push_back(static_cast<std::uint32_t>(verts.size()));
    for (std::uint32_t x : *rings[r]) {
      const Vec2d p = project(face, pos[x]);
      coords.insert(coords.end(), {p.x, p.y});
      pts.push_back(p);
      verts.push_back(x);
    }
  }
  auto tri = triangulate_polygon(coords, hole_starts);
  if (!tri) return std::nullopt;
  std::vector<Tri> out;
  if (tri->size() >= 3) {
    // Twice the summed signed area. The triangulator's winding is judged as a whole and all
    // triangles are flipped together, since a single thin triangle's sign could be rounding noise.
    double S = 0;
    for (std::size_t i = 0; i + 2 < tri->size(); i += 3) {
      const Vec2d a = pts[(*tri)[i]], b = pts[(*tri)[i + 1]], c = pts[(*tri)[i + 2]];
      S += (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
    }
    for (std::size_t i = 0; i + 2 < tri->size(); i += 3) {
      const std::uint32_t a = verts[(*tri)[i]], b = verts[(*tri)[i + 1]], c = verts[(*tri)[i + 2]];
      out.push_back(S >= 0 ? Tri{a, b, c} : Tri{a, c, b});
    }
  }

  // Rim check.
  EdgeCount tri_edges, loop_edges;
  for (const Tri& t : out) {
    for (int i = 0; i < 3; ++i) tri_edges[{t[i], t[(i + 1) % 3]}] += 1;
  }
  for (const auto* ring : rings) {
    for (std::size_t i = 0; i < ring->size(); ++i) {
      const std::uint32_t a = (*ring)[i], b = (*ring)[(i + 1) % ring->size()];
      if (a != b) loop_edges[{a, b}] += 1;
    }
  }
  // Directed edges that the opposite direction does not cancel; these should equal the loops'
  // edges.
  EdgeCount rim;
  for (const auto& [e, c] : tri_edges) {
    auto it = tri_edges.find({e.second, e.first});
    const long back = it == tri_edges.end() ? 0 : it->second;
    if (c > back) rim[e] = c - back;
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> patch;
  for (const auto& [e, c] : loop_edges) {
    auto it = rim.find(e);
    const long have = it == rim.end() ? 0 : it->second;
    for (long i = have; i < c; ++i) patch.push_back(e);
  }
  for (const auto& [e, c] : rim) {
    auto it = loop_edges.find(e);
    const long have = it == loop_edges.end() ? 0 : it->second;
    for (long i = have; i < c; ++i) patch.emplace_back(e.second, e.first);
  }
  if (patch.empty()) return out;

  std::sort(patch.begin(), patch.end());
  std::map<std::uint32_t, std::vector<std::uint32_t>> succ;
  for (const auto& [a, b] : patch) succ[a].push_back(b);
  std::vector<Tri> extra;
  for (;;) {
    auto start = std::find_if(succ.begin(), succ.end(), [](const auto& kv) { return !kv.second.empty(); });
    if (start == succ.end()) break;
    const std::uint32_t s = start->first;
    std::vector<std::uint32_t> loop{s};
    std::uint32_t cur = s;
    for (;;) {
      auto it = succ.find(cur);
      if (it == succ.end() || it->second.empty()) return std::nullopt;
      const std::uint32_t nx = it->second.back();
      it->second.pop_back();
      if (nx == s) break;
      loop.push_back(nx);
      cur = nx;
      if (loop.size() > patch.size()) return std::nullopt;
    }
    // Two opposite edges cancel each other and need no triangle.
    if (loop.size() < 3) continue;
    std::vector<Vec2d> ring;
    for (std::uint32_t x : loop) ring.push_back(project(face, pos[x]));
    double per = 0, area = 0;
    ring_measures(ring, per, area);
    // Only gaps of practically no area are mended; a larger one means the triangulation itself is
    // wrong.
    if (!is_sliver(per, area)) return std::nullopt;
    fan(loop, extra);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

}  // namespace

// Sums tetrahedra from the first vertex rather than the origin, which limits rounding for meshes
// far from it. For a closed mesh the choice of apex does not alter the volume; outward-facing
// triangles give a positive one.
double signed_volume(const std::vector<Vec3d>& positions, const std::vector<Tri>& triangles) {
  const Vec3d p0 = positions.empty() ? Vec3d{0, 0, 0} : positions[0];
  double sum = 0;
  for (const Tri& t : triangles) {
    sum += dot(positions[t[0]] - p0, cross(positions[t[1]] - p0, positions[t[2]] - p0));
  }
  return sum / 6.0;
}

// Finds the first face edge whose plane x is flagged as lying on, and how far along it x is. Edge
// plus t then orders points round the face: halfway along edge 2 is 2.5. A point on two edges
// takes the lower-numbered one, and a point only on the open top gets no result.
std::optional<EdgeParam> boundary_edge_param(const CapFace& face, const CutState& st, std::uint32_t x) {
  const std::size_t cc = face.corners.size();
  for (std::size_t i = 0; i < face.edge_planes.size() && i < cc; ++i) {
    const auto q = face.edge_planes[i];
    if (!q || st.flag(x, *q) != SideFlag::On) continue;
    const Vec3d A = face.corners[i].position, B = face.corners[(i + 1) % cc].position;
    const Vec3d d = B - A;
    const double L = dot(d, d);
    double t = L <= 0 ? 0.0 : dot(st.vertices[x] - A, d) / L;
    t = std::clamp(t, 0.0, 1.0);
    return EdgeParam{i, t};
  }
  return std::nullopt;
}

// Expects outer loops counter-clockwise in the face's frame and holes clockwise. The outers and
// holes keep pointers into `loops`, which must therefore stay unchanged throughout. No result when
// a loop has fewer than two vertices, a hole lies in no outer, or a triangulation fails.
std::optional<std::vector<Tri>> assemble_cut_loops(const CapFace& face, const std::vector<Vec3d>& pos,
                                                   const std::vector<std::vector<std::uint32_t>>& loops) {
  std::vector<Tri> slivers;
  struct Outer {
    const std::vector<std::uint32_t>* loop;
    std::vector<Vec2d> ring;
    double area;
    std::vector<const std::vector<std::uint32_t>*> holes;
  };
  std::vector<Outer> outers;
  std::vector<std::pair<const std::vector<std::uint32_t>*, Vec2d>> holes;
  for (const auto& loop : loops) {
    if (loop.size() < 2) return std::nullopt;
    // Its two edges are opposite and enclose nothing.
    if (loop.size() == 2) continue;
    std::vector<Vec2d> ring;
    ring.reserve(loop.size());
    for (std::uint32_t x : loop) ring.push_back(project(face, pos[x]));
    double per = 0, area = 0;
    ring_measures(ring, per, area);
    if (is_sliver(per, area)) {
      fan(loop, slivers);
    } else if (area > 0) {
      outers.push_back({&loop, std::move(ring), area, {}});
    } else {
      holes.emplace_back(&loop, ring[0]);
    }
  }
  for (const auto& [hole, q] : holes) {
    Outer* best = nullptr;
    for (Outer& o : outers) {
      // With nested outers the smallest one containing the hole's first point owns it, so an
      // island inside a hole keeps its own holes.
      if (inside_ring(q, o.ring) && (!best || o.area < best->area)) best = &o;
    }
    if (!best) return std::nullopt;
    best->holes.push_back(hole);
  }
  std::vector<Tri> out = std::move(slivers);
  for (const Outer& o : outers) {
    std::vector<const std::vector<std::uint32_t>*> rings{o.loop};
    rings.insert(rings.end(), o.holes.begin(), o.holes.end());
    auto tris = triangulate_outer(face, pos, rings);
    if (!tris) return std::nullopt;
    out.insert(out.end(), tris->begin(), tris->end());
  }
  return out;
}

// Expects plane_edges indexed by plane number, and each edge directed as the cap triangle will use
// it. New corner vertices are appended to `st`, and remain there even when no mesh is returned.
std::optional<MeshBuffers> clip_split_and_cap(CutState& st, const std::vector<Tri>& kept,
                                              const std::vector<std::vector<DirectedEdge>>& plane_edges,
                                              const CutContext& ctx) {
  ScopedCutTimer timer(&CutTimings::caps_ms);
  const std::size_t k = ctx.boundary_points.size();
  const std::vector<CapFace> faces = build_faces(ctx);

  // Corner vertices: rim vertices lying exactly at a boundary corner.
  std::vector<std::optional<std::uint32_t>> corner_vertex(k);
  for (const auto& edges : plane_edges) {
    for (const DirectedEdge& e : edges) {
      const std::uint32_t x = e[0];
      for (std::size_t j = 0; j < k; ++j) {
        if (corner_vertex[j]) continue;
        // Corner j is where the base meets sides j - 1 and j; for k = 4, corner 0 lies on planes
        // 0, 4 and 1. Reusing a vertex already there keeps the caps joined to the kept triangles.
        if (st.flag(x, 0) == SideFlag::On && st.flag(x, (j + k - 1) % k + 1) == SideFlag::On &&
            st.flag(x, j + 1) == SideFlag::On) {
          corner_vertex[j] = x;
        }
      }
    }
  }
  // Creates a corner at most once, so every face walking past it gets the same index; separate
  // copies would leave the mesh open. The flags grow by one entry per plane to stay in step with
  // the vertices.
  auto corner = [&](std::size_t j) {
    if (!corner_vertex[j]) {
      corner_vertex[j] = static_cast<std::uint32_t>(st.vertices.size());
      st.vertices.push_back(ctx.boundary_points[j]);
      st.flags.insert(st.flags.end(), st.plane_count, SideFlag::Unset);
    }
    return *corner_vertex[j];
  };

  std::vector<Tri> caps;
  bool corners_walked = false;
  std::vector<std::size_t> order;
  // The base goes last because, when no cut edge lies on it, only the sides can tell whether it is
  // needed: if one walked along prism corners, the whole boundary becomes the base cap.
  for (std::size_t i = 1; i < faces.size(); ++i) order.push_back(i);
  order.push_back(0);
  for (std::size_t fi : order) {
    const CapFace& face = faces[fi];
    const std::vector<DirectedEdge>& E = plane_edges[face.plane];
    std::vector<std::vector<std::uint32_t>> loops;
    if (E.empty()) {
      if (fi != 0 || !corners_walked) continue;
      std::vector<std::uint32_t> loop;
      for (std::size_t j = 0; j < k; ++j) loop.push_back(corner(j));
      loops.push_back(std::move(loop));
    } else {
      HashMap<std::uint32_t, std::uint32_t> succ;
      HashSet<std::uint32_t> seconds;
      for (const DirectedEdge& e : E) {
        // Two edges leaving one vertex make the path ambiguous, so the cut is given up.
        if (!succ.emplace(e[0], e[1]).second) return std::nullopt;
        seconds.insert(e[1]);
      }
      std::vector<std::uint32_t> heads;
      for (const DirectedEdge& e : E) {
        // A vertex that starts an edge but ends none begins an open chain; edges left over after
        // the chains are followed must form closed loops.
        if (!seconds.contains(e[0])) heads.push_back(e[0]);
      }
      std::sort(heads.begin(), heads.end());
      heads.erase(std::unique(heads.begin(), heads.end()), heads.end());
      HashSet<std::uint32_t> visited;
      std::vector<std::vector<std::uint32_t>> chains;
      for (std::uint32_t h : heads) {
        std::vector<std::uint32_t> chain{h};
        std::uint32_t cur = h;
        for (;;) {
          auto it = succ.find(cur);
          if (it == succ.end()) break;
          visited.insert(cur);
          cur = it->second;
          if (visited.contains(cur)) return std::nullopt;
          chain.push_back(cur);
          if (chain.size() > E.size() + 1) return std::nullopt;
        }
        chains.push_back(std::move(chain));
      }
      std::vector<std::uint32_t> starts;
      for (const DirectedEdge& e : E) {
        if (!visited.contains(e[0])) starts.push_back(e[0]);
      }
      std::sort(starts.begin(), starts.end());
      for (std::uint32_t s : starts) {
        if (visited.contains(s)) continue;
        std::vector<std::uint32_t> loop;
        std::uint32_t cur = s;
        for (;;) {
          visited.insert(cur);
          loop.push_back(cur);
          if (loop.size() > E.size()) return std::nullopt;
          auto it = succ.find(cur);
          if (it == succ.end()) return std::nullopt;
          cur = it->second;
          if (cur == s) break;
          if (visited.contains(cur)) return std::nullopt;
        }
        loops.push_back(std::move(loop));
      }

      if (!chains.empty()) {
        const std::size_t cc = face.corners.size();
        std::vector<EdgeParam> start_param;
        for (const auto& c : chains) {
          auto p = boundary_edge_param(face, st, c.front());
          // An open chain can only be closed along the face's border, so it has to start on a
          // border edge with a known plane.
          if (!p) return std::nullopt;
          start_param.push_back(*p);
        }
        std::vector<char> taken(chains.size(), 0);
        for (;;) {
          std::size_t c0 = 0;
          while (c0 < chains.size() && taken[c0]) ++c0;
          if (c0 == chains.size()) break;
          std::vector<std::uint32_t> loop;
          std::size_t cur = c0;
          std::size_t steps = 0;
          for (;;) {
            if (++steps > chains.size() + 1) return std::nullopt;
            taken[cur] = 1;
            for (std::uint32_t x : chains[cur]) {
              if (loop.empty() || loop.back() != x) loop.push_back(x);
            }
            const std::uint32_t last = chains[cur].back();
            std::optional<std::size_t> direct;
            for (std::size_t c = 0; c < chains.size(); ++c) {
              if (taken[c] && c != c0) continue;
              if (chains[c].front() == last) {
                direct = c;
                break;
              }
            }
            std::size_t nxt;
            if (direct) {
              nxt = *direct;
            } else {
              auto e = boundary_edge_param(face, st, last);
              if (!e) return std::nullopt;
              const double here = static_cast<double>(e->edge) + e->t;
              double best = 0;
              std::optional<std::size_t> pick;
              for (std::size_t c = 0; c < chains.size(); ++c) {
                // The loop's first chain stays a candidate although taken, so the loop can close
                // and a pick always exists.
                if (c != c0 && taken[c]) continue;
                double delta = (static_cast<double>(start_param[c].edge) + start_param[c].t) - here;
                // Distances run forward round the face and wrap at the corner count. With four
                // edges, from 3.5 a start at 0.25 is 0.75 ahead and one at 2 is 2.5 ahead, so the
                // first wins. The small tolerance keeps a start at the same spot from becoming a
                // full turn.
                if (delta < -1e-12) delta += static_cast<double>(cc);
                if (!pick || delta < best) {
                  best = delta;
                  pick = c;
                }
              }
              nxt = *pick;
              const EdgeParam s = start_param[nxt];
              if (s.edge != e->edge || s.t < e->t - 1e-12) {
                // Number of corners passed. From edge 3 to edge 0 of four it is 1, adding corner
                // 0; a start behind on the same edge gives 0, which stands for a full turn of 4.
                std::size_t w = ((cc - e->edge) + s.edge) % cc;
                if (w == 0) w = cc;
                for (std::size_t i = 0; i <= w; ++i) {
                  // The walk may not use the open top of a side face, which bounds no solid and
                  // has no shared corner vertices.
                  if (!face.edge_planes[(e->edge + i) % cc]) return std::nullopt;
                }
                for (std::size_t i = 1; i <= w; ++i) {
                  if (!face.corners[(e->edge + i) % cc].boundary_index) return std::nullopt;
                }
                for (std::size_t i = 1; i <= w; ++i) {
                  const std::uint32_t x = corner(*face.corners[(e->edge + i) % cc].boundary_index);
                  if (loop.empty() || loop.back() != x) loop.push_back(x);
                }
                corners_walked = true;
              }
            }
            if (nxt == c0) break;
            cur = nxt;
          }
          if (loop.size() > 1 && loop.front() == loop.back()) loop.pop_back();
          loops.push_back(std::move(loop));
        }
      }
    }
    auto tris = assemble_cut_loops(face, st.vertices, loops);
    if (!tris) return std::nullopt;
    caps.insert(caps.end(), tris->begin(), tris->end());
  }

  std::vector<Tri> all = kept;
  all.insert(all.end(), caps.begin(), caps.end());
  std::vector<std::uint32_t> flat;
  flat.reserve(3 * all.size());
  for (const Tri& t : all) flat.insert(flat.end(), t.begin(), t.end());
  if (!is_closed_oriented(flat)) return std::nullopt;
  const double V = signed_volume(st.vertices, all);
  // Cutting can neither add volume nor leave a negative one, so the result must lie between zero
  // and the host's volume, give or take a millionth of that volume plus 1e-9.
  const double c = std::max(std::fabs(ctx.host_volume), 1e-12) * 1e-6 + 1e-9;
  if (V < -c || V > ctx.host_volume + c) return std::nullopt;

  MeshBuffers out;
  std::vector<std::uint32_t> remap(st.vertices.size(), UINT32_MAX);
  out.indices.reserve(flat.size());
  // Keeps only the vertices the triangles use, numbered by first use, and narrows them to float
  // after the checks have run in double.
  for (std::uint32_t x : flat) {
    if (remap[x] == UINT32_MAX) {
      remap[x] = static_cast<std::uint32_t>(out.vertices.size() / 3);
      const Vec3d p = st.vertices[x];
      out.vertices.insert(out.vertices.end(), {static_cast<float>(p.x), static_cast<float>(p.y),
                                               static_cast<float>(p.z)});
    }
    out.indices.push_back(remap[x]);
  }
  return out;
}

}  // namespace brenlow::mesh
