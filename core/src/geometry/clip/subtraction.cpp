#include "geometry/clip/subtraction.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "geometry/clip/box_tree.h"
#include "geometry/clip/clean_triangles.h"
#include "geometry/clip/convex_cut.h"
#include "geometry/clip/cut_timing.h"
#include "geometry/clip/sheets.h"
#include <manifold/manifold.h>

namespace brenlow::mesh {
namespace {

std::expected<manifold::Manifold, MeshCutError> solid_of(MeshView m, std::size_t max_vertices) {
  if (m.vertices.empty() || m.vertices.size() % 3 != 0) {
    return std::unexpected(MeshCutError{MeshCutError::Kind::BadVertexBuffer, 0});
  }
  if (m.indices.empty() || m.indices.size() % 3 != 0) {
    return std::unexpected(MeshCutError{MeshCutError::Kind::BadIndexBuffer, 0});
  }
  const std::size_t nv = m.vertices.size() / 3;
  if (nv > max_vertices) return std::unexpected(MeshCutError{MeshCutError::Kind::OverBudget, 0});
  for (std::uint32_t i : m.indices) {
    if (i >= nv) return std::unexpected(MeshCutError{MeshCutError::Kind::IndexOutOfRange, 0});
  }
  manifold::MeshGL mesh;
  mesh.numProp = 3;
  mesh.vertProperties.assign(m.vertices.begin(), m.vertices.end());
  mesh.triVerts.assign(m.indices.begin(), m.indices.end());
  manifold::Manifold solid(mesh);
  const auto status = solid.Status();
  if (status != manifold::Manifold::Error::NoError) {
    return std::unexpected(MeshCutError{MeshCutError::Kind::Status, static_cast<std::uint32_t>(status)});
  }
  return solid;
}

// The mesh of a boolean's result (the first three properties of each vertex are its position),
// with the parts that enclose nothing dropped; or the library's status when it failed.
MeshCutResult mesh_of_result(const manifold::Manifold& result) {
  const auto status = result.Status();
  if (status != manifold::Manifold::Error::NoError) {
    return std::unexpected(MeshCutError{MeshCutError::Kind::Status, static_cast<std::uint32_t>(status)});
  }
  const manifold::MeshGL out = result.GetMeshGL();
  MeshBuffers b;
  const std::size_t np = out.numProp < 3 ? 3 : out.numProp;
  const std::size_t n = out.vertProperties.size() / np;
  b.vertices.reserve(3 * n);
  for (std::size_t i = 0; i < n; ++i) {
    b.vertices.insert(b.vertices.end(),
                      {out.vertProperties[np * i], out.vertProperties[np * i + 1], out.vertProperties[np * i + 2]});
  }
  b.indices.assign(out.triVerts.begin(), out.triVerts.end());
  drop_flat_parts(b);
  return b;
}

}  // namespace

std::vector<std::uint32_t> vertex_parts(std::span<const std::uint32_t> indices, std::size_t vertex_count) {
  std::vector<std::uint32_t> parent(vertex_count);
  for (std::size_t i = 0; i < vertex_count; ++i) parent[i] = static_cast<std::uint32_t>(i);
  auto root = [&](std::uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
    const std::uint32_t a = root(indices[t]);
    parent[root(indices[t + 1])] = a;
    parent[root(indices[t + 2])] = a;
  }
  for (std::size_t i = 0; i < vertex_count; ++i) parent[i] = root(static_cast<std::uint32_t>(i));
  return parent;
}

std::size_t drop_flat_parts(MeshBuffers& m) {
  const std::size_t nv = m.vertices.size() / 3;
  const std::size_t nt = m.indices.size() / 3;
  if (nt == 0) return 0;
  for (std::uint32_t i : m.indices) {
    if (i >= nv) return 0;
  }
  const std::vector<std::uint32_t> part = vertex_parts(m.indices, nv);
  // Per part, measured from its first vertex: six times its signed volume, twice its area, and
  // its largest coordinate magnitude.
  struct Part {
    std::uint32_t anchor = UINT32_MAX;
    double volume6 = 0, area2 = 0, reach = 0;
  };
  std::vector<Part> parts(nv);
  auto at = [&](std::uint32_t i) { return Vec3d{m.vertices[3 * i], m.vertices[3 * i + 1], m.vertices[3 * i + 2]}; };
  for (std::size_t t = 0; t < nt; ++t) {
    const std::uint32_t* tri = &m.indices[3 * t];
    Part& p = parts[part[tri[0]]];
    if (p.anchor == UINT32_MAX) p.anchor = tri[0];
    const Vec3d o = at(p.anchor);
    const Vec3d a = at(tri[0]) - o, b = at(tri[1]) - o, c = at(tri[2]) - o;
    p.volume6 += dot(a, cross(b, c));
    const Vec3d n = cross(b - a, c - a);
    p.area2 += std::sqrt(dot(n, n));
    for (int k = 0; k < 3; ++k) {
      const Vec3d q = at(tri[k]);
      p.reach = std::max({p.reach, std::fabs(q.x), std::fabs(q.y), std::fabs(q.z)});
    }
  }
  // A part's mean thickness is about 2 V / A (a slab of area S and thickness h has V = S h and
  // A = 2 S). A part thinner than a few units in the last place of its coordinates is a sheet.
  auto flat = [](const Part& p) {
    const double resolution = 8.0 * std::numeric_limits<float>::epsilon() * std::max(p.reach, 1.0);
    return 2.0 * std::fabs(p.volume6 / 6.0) <= resolution * (p.area2 / 2.0);
  };
  std::size_t dropped = 0;
  for (const Part& p : parts) dropped += p.anchor != UINT32_MAX && flat(p);
  if (dropped == 0) return 0;

  std::vector<std::uint32_t> kept;
  kept.reserve(m.indices.size());
  for (std::size_t t = 0; t < nt; ++t) {
    const std::uint32_t* tri = &m.indices[3 * t];
    if (!flat(parts[part[tri[0]]])) kept.insert(kept.end(), tri, tri + 3);
  }
  m = compact_mesh(m.vertices, kept);
  return dropped;
}

MeshCutResult guard_library_call(const std::function<MeshCutResult()>& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return std::unexpected(MeshCutError{MeshCutError::Kind::Status, kLibraryException});
  }
}

namespace {

// The library's difference of the host and the cutters, with the parts that enclose nothing
// dropped.
MeshCutResult library_difference(MeshView host, const std::vector<MeshView>& cutters) {
  std::vector<manifold::Manifold> solids;
  solids.reserve(1 + cutters.size());
  auto h = solid_of(host, SIZE_MAX);
  if (!h) return std::unexpected(h.error());
  solids.push_back(std::move(*h));
  for (const MeshView& c : cutters) {
    auto s = solid_of(c, kMaxCutterVertices);
    if (!s) return std::unexpected(s.error());
    solids.push_back(std::move(*s));
  }
  return mesh_of_result(manifold::Manifold::BatchBoolean(solids, manifold::OpType::Subtract));
}

// Whether a cutter face lies in one plane with a face of the host (either way round) or with a
// face of a cutter that faces it, the boxes of the two meeting: the only faces a sheet can come
// from that moving the cutters clear would remove. A cheap test on the operands, so that the search for sheets in the
// result, and the second cut, are left out where no face lies flush. It errs on the side of yes:
// the faces need not overlap.
bool cutter_face_lies_flush(MeshView host, const std::vector<MeshView>& cutters, double dist) {
  // Faces in one plane as the sheet search counts them (kFlushMaxAngle, every corner of each
  // within `dist` of the other's plane).
  Box3d host_box;
  for (std::size_t i = 0; i + 2 < host.vertices.size(); i += 3) {
    host_box.add(Vec3d{host.vertices[i], host.vertices[i + 1], host.vertices[i + 2]});
  }
  const Vec3d ref = host.vertices.size() < 3 ? Vec3d{} : (host_box.lo + host_box.hi) * 0.5;
  // Offsets are taken either way round: faces in one plane that face each other have them of
  // opposite signs.
  std::vector<Facet> cutter_faces;
  for (const MeshView& c : cutters) add_facets(cutter_faces, c.vertices, c.indices, ref, dist, 1);
  if (cutter_faces.empty()) return false;
  // Host faces are taken one at a time, and only where they reach the cutters' box.
  Box3d around;
  for (const Facet& f : cutter_faces) around.add(Box3d{f.lo, f.hi});
  const Vec3d near_lo = around.lo - Vec3d{dist, dist, dist}, near_hi = around.hi + Vec3d{dist, dist, dist};
  double reach = 0;
  for (const Facet& f : cutter_faces) {
    for (const Vec3d& q : f.p) reach = std::max(reach, std::sqrt(dot(q - ref, q - ref)));
  }
  for (std::size_t i = 0; i + 2 < host.vertices.size(); i += 3) {
    const Vec3d q{host.vertices[i], host.vertices[i + 1], host.vertices[i + 2]};
    reach = std::max(reach, std::sqrt(dot(q - ref, q - ref)));
  }
  // Faces in one plane have offsets that differ by their distance from each other's plane plus
  // the angle between their normals times their distance from the reference.
  const double window = 2.0 * dist + kFlushMaxAngle * reach;
  auto within = [&](const Facet& f, const Facet& plane) {
    return std::all_of(f.p.begin(), f.p.end(),
                       [&](const Vec3d& q) { return std::fabs(dot(plane.n, q - plane.p[0])) <= dist; });
  };
  // Only cutter faces are indexed, by normal and box: host faces are never compared with each
  // other, and a face is compared only with those near it.
  const FacetIndex index(facet_entries(cutter_faces), kFlushNormalSlack, dist);
  std::vector<std::uint32_t> near;
  // Whether a face of the index lies in one plane with `a`, facing the same way (sense 1) or
  // opposite ways (sense -1).
  auto flush_with = [&](const Facet& a, int sense) {
    index.find(a.n * static_cast<double>(sense), a.lo, a.hi, near);
    for (std::uint32_t i : near) {
      const Facet& b = cutter_faces[i];
      if (&b == &a || std::fabs(std::fabs(a.offset) - std::fabs(b.offset)) > window) continue;
      if (sense * dot(a.n, b.n) < kFlushCosParallel || !boxes_meet(a, b, dist)) continue;
      if (within(a, b) && within(b, a)) return true;
    }
    return false;
  };
  // A host face flush with a cutter face either way round; two cutter faces matter only facing
  // each other (where cutters meet face to face): the two triangles of one face of a cutter lie
  // in one plane too.
  const std::size_t nv = host.vertices.size() / 3;
  const std::array<double, 3> from{near_lo.x, near_lo.y, near_lo.z}, to{near_hi.x, near_hi.y, near_hi.z};
  auto apart = [&](std::size_t t) {
    for (int axis = 0; axis < 3; ++axis) {
      int below = 0, above = 0;
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t v = host.indices[t + k];
        if (v >= nv) return false;  // left for facet_at to refuse
        const double x = host.vertices[3 * std::size_t{v} + axis];
        below += x < from[axis];
        above += x > to[axis];
      }
      if (below == 3 || above == 3) return true;
    }
    return false;
  };
  for (std::size_t t = 0; t + 2 < host.indices.size(); t += 3) {
    if (apart(t)) continue;
    const std::optional<Facet> a = facet_at(host.vertices, host.indices, t, ref, dist, 0);
    if (a && (flush_with(*a, 1) || flush_with(*a, -1))) return true;
  }
  for (const Facet& a : cutter_faces) {
    if (flush_with(a, -1)) return true;
  }
  return false;
}

// The spacing of floats at a mesh's farthest coordinate: the resolution of its corners.
double resolution(std::span<const float> v) {
  float reach = 0;
  for (float x : v) reach = std::max(reach, std::fabs(x));
  return std::numeric_limits<float>::epsilon() * reach;
}

}  // namespace

MeshCutResult subtract_meshes(MeshView host, const std::vector<MeshView>& cutters) {
  ScopedCutTimer timer(&CutTimings::subtraction_ms);
  const double dist = flush_distance(host.vertices);
  MeshCutResult out = guard_library_call([&]() -> MeshCutResult {
    // A cutter made of parts that touch face to face goes in as the one solid they make.
    std::vector<MeshBuffers> joined;
    joined.reserve(cutters.size());
    std::vector<MeshView> views = cutters;
    for (MeshView& c : views) {
      if (auto j = join_touching_parts(c, dist)) {
        joined.push_back(std::move(*j));
        c = {joined.back().vertices, joined.back().indices};
      }
    }
    // Convex cutters apart from the others are taken first without the library; the library
    // subtracts the rest from what is left.
    const bool within_budget = std::all_of(views.begin(), views.end(), [](const MeshView& c) {
      return c.vertices.size() / 3 <= kMaxCutterVertices;
    });
    std::optional<MeshBuffers> pre;
    if (within_budget) {
      std::vector<bool> taken;
      pre = subtract_convex_cutters(host, views, taken, dist);
      if (pre) {
        std::vector<MeshView> rest;
        for (std::size_t k = 0; k < views.size(); ++k) {
          if (!taken[k]) rest.push_back(views[k]);
        }
        if (rest.empty()) return std::move(*pre);
        host = {pre->vertices, pre->indices};
        views = std::move(rest);
      }
    }
    MeshCutResult r = library_difference(host, views);
    if (!r || !cutter_face_lies_flush(host, views, dist) || !has_sheet(r->vertices, r->indices, dist)) return r;
    // A sheet where a cutter lay flush with the host (or with another cutter) up to rounding: the
    // cutters are moved clear of the faces they lie flush with and subtracted again. The second
    // result stands only when it has no sheet left.
    const std::optional<std::vector<MeshBuffers>> lifted = lift_flush_cutters(host, views, dist);
    if (!lifted) return r;
    std::vector<MeshView> moved;
    for (const MeshBuffers& c : *lifted) moved.push_back({c.vertices, c.indices});
    MeshCutResult again = library_difference(host, moved);
    if (again && !has_sheet(again->vertices, again->indices, dist)) return again;
    return r;
  });
  // Whichever way the cut was made, its thin triangles go where no vertex leaves the planes of
  // its faces.
  if (out) clean_thin_triangles(*out, dist, resolution(out->vertices));
  return out;
}

MeshCutResult combine_meshes(MeshView first, MeshView second, SolidCombination op) {
  return guard_library_call([&]() -> MeshCutResult {
    auto a = solid_of(first, SIZE_MAX);
    if (!a) return std::unexpected(a.error());
    auto b = solid_of(second, kMaxCutterVertices);
    if (!b) return std::unexpected(b.error());
    return mesh_of_result(op == SolidCombination::Union ? *a + *b : *a ^ *b);
  });
}

}  // namespace brenlow::mesh
