/*
 * Turns face-set records into triangle meshes. Both mesh builders read the point list, make all
 * its points into vertices, release the double-precision points, and only then read the index
 * lists. Indices are therefore checked against the point count, and an unusable face is skipped
 * while the others are kept. The polygonal builder also maps its loops through PnIndex, chooses
 * between two triangulators, and adds the size of its loops to a work tally that can end the whole
 * mesh.
 */
#include "geometry/faceset.h"

#include <cmath>
#include <limits>

#include "geometry/step_read.h"

namespace brenlow::mesh {
namespace {

using Points = std::vector<std::array<double, 3>>;

// The range is tested before the cast because converting an out-of-range double or NaN to an
// integer is undefined behaviour. NaN fails every comparison, hence the negated test.
std::uint32_t to_u32(double v) {
  if (!(v > 0.0)) return 0;  // negative numbers and NaN
  if (v >= 4294967295.0) return UINT32_MAX;
  return static_cast<std::uint32_t>(v);
}

// Leaving 0 alone avoids a wrap to 4294967295; 0 and 1 both select the first entry.
std::uint32_t zero_based(std::uint32_t i) { return i == 0 ? 0 : i - 1; }

// Every point as a vertex relative to the minimum corner of the points. Coordinates that are not
// finite numbers take no part in the corner (an infinite one would make every vertex infinite).
OffsetMesh points_mesh(const Points& pts) {
  OffsetMesh m;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::array<double, 3> lo{kInf, kInf, kInf};
  for (const auto& p : pts) {
    for (int k = 0; k < 3; ++k) {
      if (std::isfinite(p[k]) && p[k] < lo[k]) lo[k] = p[k];
    }
  }
  // An axis without a single finite coordinate still has its starting infinity here and takes
  // origin 0.
  for (int k = 0; k < 3; ++k) m.origin[k] = std::isfinite(lo[k]) ? lo[k] : 0.0;
  m.vertices.resize(3 * pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) {
    // The subtraction is done in double and only the small difference is narrowed. Near 500000 a
    // float moves in steps of 0.03125, so 500000.123 would lose its last digits, while 0.123 from
    // an origin of 500000 keeps them.
    for (int k = 0; k < 3; ++k) m.vertices[3 * i + k] = to_f32(pts[i][k] - m.origin[k]);
  }
  return m;
}

}  // namespace

std::optional<Points> cartesian_point_list_3d(const EntityTable& t, StepId id) {
  auto r = fetch_as(t, id, "IFCCARTESIANPOINTLIST3D");
  if (!r) return std::nullopt;
  ArgList a = split_args(r->args);
  auto coords = arg_list(a, 0);
  if (!coords) return std::nullopt;
  ArgList items = split_args(*coords);
  ArgList nums = new_arg_list(4);
  Points out;
  out.reserve(items.size());
  for (std::string_view item : items) {
    auto inner = parse_value(item).as_list();
    if (!inner) continue;
    split_args_into(*inner, nums);
    std::array<double, 3> p{};
    int got = 0;
    for (std::string_view s : nums) {
      const StepValue v = parse_value(s);
      // Items that are not numbers are passed over without using up a coordinate, and numbers
      // after the third are ignored.
      if (!v.is_real()) continue;
      p[got++] = v.real();
      if (got == 3) break;
    }
    if (got == 3) out.push_back(p);
  }
  return out;
}

std::vector<std::uint32_t> integer_items_u32(std::string_view items) {
  std::vector<std::uint32_t> out;
  ArgList a = split_args(items);
  out.reserve(a.size());
  for (std::string_view s : a) {
    const StepValue v = parse_value(s);
    if (v.is_real()) out.push_back(to_u32(v.real()));
  }
  return out;
}

std::optional<std::vector<std::uint32_t>> integer_list_u32(std::string_view attribute) {
  auto inner = parse_value(attribute).as_list();
  if (!inner) return std::nullopt;
  return integer_items_u32(*inner);
}

// With PnIndex both steps are 1-based: for PnIndex (5, 6, 7), index 2 becomes position 1, which
// holds 6, giving point 5. Dropped indices make the loop shorter, so callers must check its length
// again, and the results are not yet checked against the point count.
std::vector<std::uint32_t> face_index_list(const std::vector<std::uint32_t>* pn_index,
                                           const std::vector<std::uint32_t>& indices) {
  std::vector<std::uint32_t> out;
  out.reserve(indices.size());
  for (std::uint32_t i : indices) {
    const std::uint32_t j = zero_based(i);
    if (!pn_index) {
      out.push_back(j);
    } else if (j < pn_index->size()) {
      out.push_back(zero_based((*pn_index)[j]));
    }
  }
  return out;
}

std::optional<OffsetMesh> mesh_triangulated_face_set(const EntityTable& t, StepId id) {
  auto r = fetch_as(t, id, "IFCTRIANGULATEDFACESET");
  if (!r) return std::nullopt;
  ArgList a = split_args(r->args);
  auto coords_id = arg_ref(a, 0);
  if (!coords_id) return std::nullopt;
  auto pts = cartesian_point_list_3d(t, *coords_id);
  if (!pts || pts->empty() || a.size() < 4) return std::nullopt;
  // Normals, Closed and PnIndex are not read: CoordIndex indexes the point list directly.
  auto coord_index = arg_list(a, 3);
  if (!coord_index) return std::nullopt;

  OffsetMesh m = points_mesh(*pts);
  const std::size_t n = pts->size();
  // The vertices are already built and n holds the count, so the double-precision points can be
  // freed before the indices are parsed.
  pts = std::nullopt;
  ArgList items = split_args(*coord_index);
  ArgList nums = new_arg_list(4);
  m.indices.reserve(3 * items.size());
  for (std::string_view item : items) {
    auto inner = parse_value(item).as_list();
    if (!inner) continue;
    split_args_into(*inner, nums);
    std::uint32_t tri[3];
    int got = 0;
    for (std::string_view s : nums) {
      const StepValue v = parse_value(s);
      if (!v.is_real()) continue;
      tri[got++] = zero_based(to_u32(v.real()));
      if (got == 3) break;
    }
    // The got test must come first: with fewer than three numbers the rest of tri is
    // uninitialised, and the short circuit keeps it from being read.
    if (got < 3 || tri[0] >= n || tri[1] >= n || tri[2] >= n) continue;
    m.indices.insert(m.indices.end(), {tri[0], tri[1], tri[2]});
  }
  if (m.indices.empty()) return std::nullopt;
  return m;
}

std::optional<OffsetMesh> mesh_polygonal_face_set(const EntityTable& t, StepId id, FaceWork& work) {
  auto r = fetch_as(t, id, "IFCPOLYGONALFACESET");
  if (!r) return std::nullopt;
  ArgList a = split_args(r->args);
  auto coords_id = arg_ref(a, 0);
  if (!coords_id) return std::nullopt;
  auto pts = cartesian_point_list_3d(t, *coords_id);
  if (!pts || pts->empty() || a.size() < 3) return std::nullopt;
  std::optional<std::vector<std::uint32_t>> pn_index;
  // An attribute that is not a list leaves pn_index unset, so indices address the points directly.
  // A list without numbers still counts as present, and then every index is dropped.
  if (a.size() >= 4) pn_index = integer_list_u32(a[3]);
  auto faces = arg_list(a, 2);
  if (!faces) return std::nullopt;

  OffsetMesh m = points_mesh(*pts);
  const std::size_t n = pts->size();
  pts = std::nullopt;
  const std::vector<std::uint32_t>* pn = pn_index ? &*pn_index : nullptr;
  auto in_range = [n](const std::vector<std::uint32_t>& loop) {
    for (std::uint32_t i : loop) {
      if (i >= n) return false;
    }
    return true;
  };

  ArgList face_args = new_arg_list(4), void_items = new_arg_list(4);
  HashSet<StepId> seen;  // the faces are a set: a face listed again adds nothing
  std::vector<std::vector<std::uint32_t>> voids;
  for (std::string_view fe : split_args(*faces)) {
    // Checked before each face and once more after the last. Going over gives no mesh at all, not
    // one with some of its faces.
    if (work.over(m)) return std::nullopt;
    auto fid = parse_value(fe).as_ref();
    if (!fid) continue;
    auto f = get_record(t, *fid);
    if (!f) continue;
    const bool with_voids = ascii_iequals(f->keyword, "IFCINDEXEDPOLYGONALFACEWITHVOIDS");
    if (!with_voids && !ascii_iequals(f->keyword, "IFCINDEXEDPOLYGONALFACE")) continue;
    if (!seen.insert(*fid).second) continue;
    split_args_into(f->args, face_args);
    auto outer_items = arg_list(face_args, 0);
    if (!outer_items) continue;
    const std::vector<std::uint32_t> outer_raw = integer_items_u32(*outer_items);
    // Loops are counted as read, before any mapping or dropping, so faces that are later skipped
    // still add to the tally.
    work.units += outer_raw.size();

    voids.clear();
    if (with_voids && face_args.size() >= 2) {
      if (auto inner = arg_list(face_args, 1)) {
        split_args_into(*inner, void_items);
        for (std::string_view v : void_items) {
          auto items = parse_value(v).as_list();
          if (!items) continue;
          std::vector<std::uint32_t> loop = integer_items_u32(*items);
          work.units += loop.size();
          if (loop.size() >= 3) voids.push_back(std::move(loop));
        }
      }
    }

    const std::vector<std::uint32_t> outer = face_index_list(pn, outer_raw);
    // Tested after the mapping, since an outer loop of three or more raw indices can fall below
    // three when PnIndex lacks some of them.
    if (outer.size() < 3) continue;
    std::vector<std::vector<std::uint32_t>> holes;
    for (const auto& v : voids) {
      std::vector<std::uint32_t> h = face_index_list(pn, v);
      if (h.size() >= 3) holes.push_back(std::move(h));
    }
    if (!in_range(outer)) continue;
    if (holes.empty()) {
      triangulate_planar_polygon(m, outer);
      continue;
    }
    bool holes_ok = true;
    for (const auto& h : holes) holes_ok = holes_ok && in_range(h);
    // One hole with an index out of range, or a failed ear cut, makes the face fall back to its
    // outer loop, filled without any holes. The short circuit keeps out-of-range holes from
    // reaching the ear cutter.
    if (!holes_ok || !earcut_polygon_with_holes(m, outer, holes)) triangulate_planar_polygon(m, outer);
  }
  if (work.over(m)) return std::nullopt;
  if (m.indices.empty()) return std::nullopt;
  return m;
}

// Starts a fresh tally for this one face set; a caller that passes its own FaceWork carries the
// count on from call to call.
std::optional<OffsetMesh> mesh_polygonal_face_set(const EntityTable& t, StepId id) {
  FaceWork work;
  return mesh_polygonal_face_set(t, id, work);
}

}  // namespace brenlow::mesh
