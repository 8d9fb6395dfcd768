/*
 * Turns boundary-representation and surface-model records into indexed triangle meshes. The entry
 * points check a record's keyword and pass the shell or face sets it refers to on to one routine,
 * which reads each face's bounds, loads their loops as vertex indices and appends triangles.
 * Within a face set, a point map makes faces that refer to the same point record share one vertex;
 * surface models then join the finished sets under the first set's origin. Vertices are 32-bit
 * offsets from that origin, so it is fixed before the first vertex is stored. One work counter
 * runs through the whole call, and exceeding it discards the result.
 */
#include "geometry/brep.h"

#include <algorithm>
#include <cmath>

#include "geometry/item_mesh.h"
#include "geometry/step_read.h"
#include "geometry/triangulate.h"

namespace brenlow::mesh {
namespace {

// Room for the distinct points of a typical faceted solid, so the map never grows for those.
constexpr std::size_t kPointMapReserve = 7168;

// Vertices lie flat, three floats each, so i = 2 reads floats 6, 7 and 8. The result is relative
// to the mesh's origin, and `i` must name a stored vertex.
Vec3f vertex(const OffsetMesh& m, std::uint32_t i) {
  const float* p = &m.vertices[3 * static_cast<std::size_t>(i)];
  return {p[0], p[1], p[2]};
}

// Newell normal of the loop and the largest squared edge length (edges whose length is not a
// number are passed over), in 32-bit floats.
Vec3f newell_normal(const OffsetMesh& m, const std::vector<std::uint32_t>& loop, float* longest_sq) {
  // The sum is not normalised: its length is twice the loop's area, and it points to the side from
  // which the loop runs counter-clockwise. The unit square (0,0), (1,0), (1,1), (0,1) in the xy
  // plane gives (0, 0, 2).
  Vec3f n{0, 0, 0};
  float c = 0.0f;
  const std::size_t k = loop.size();
  for (std::size_t i = 0; i < k; ++i) {
    const Vec3f cur = vertex(m, loop[i]);
    const Vec3f next = vertex(m, loop[i + 1 == k ? 0 : i + 1]);
    n.x += (cur.y - next.y) * (cur.z + next.z);
    n.y += (cur.z - next.z) * (cur.x + next.x);
    n.z += (cur.x - next.x) * (cur.y + next.y);
    const Vec3f e = next - cur;
    const float len = dot(e, e);
    if (!std::isnan(len) && len > c) c = len;
  }
  if (longest_sq) *longest_sq = c;
  return n;
}

// True when every corner that turns at all turns the same way about `n` (unit length).
bool is_convex(const OffsetMesh& m, const std::vector<std::uint32_t>& loop, Vec3f n, float longest_sq) {
  const std::size_t k = loop.size();
  // Both sides are squared lengths, so 1e-6 here means a thousandth of the longest edge: with a
  // longest edge of 10, edges under 0.01 are passed over, since their direction is mostly
  // rounding.
  const float short_edge = 1e-6f * longest_sq;
  bool left = false, right = false;
  for (std::size_t j = 0; j < k; ++j) {
    const Vec3f a = vertex(m, loop[j]);
    // The corner judged is the one at `b`. The indices wrap, so the corners at the last and first
    // points are tested too.
    const Vec3f b = vertex(m, loop[(j + 1) % k]);
    const Vec3f c = vertex(m, loop[(j + 2) % k]);
    const Vec3f e1 = b - a, e2 = c - b;
    const float l1 = dot(e1, e1), l2 = dot(e2, e2);
    if (l1 < short_edge || l2 < short_edge) continue;
    const float turn = dot(cross(e1, e2), n);
    // The cross product grows with both edge lengths, and the root of the squared lengths' product
    // divides that out: a corner counts as straight while the sine of its turn is within 0.001,
    // about 0.06 degrees.
    const float tol = 0.001f * std::sqrt(l1 * l2);
    if (turn > tol) {
      if (right) return false;
      left = true;
    } else if (turn < -tol) {
      if (left) return false;
      right = true;
    }
  }
  return true;
}

// The orientation of a face bound: true unless an enumeration other than .T. says otherwise.
bool bound_orientation(const ArgList& a) {
  const StepValue v = arg_value(a, 1);
  return !v.is_enum() || v.slice() == "T";
}

// A bound as read from its record. Its points are loaded only after all bounds of the face are
// known, because the choice of the outer one depends on the whole list.
struct Bound {
  StepId loop = 0;
  bool orientation = true;
};

// Reads coordinates of IFCCARTESIANPOINT args into (x, y, z), a missing one being 0.
Vec3d point_coordinates(std::string_view inner, ArgList& scratch) {
  // Overwrites `scratch`. A point with two reals gets z = 0, and anything after the third real is
  // ignored.
  split_args_into(inner, scratch);
  double c[3] = {0.0, 0.0, 0.0};
  int got = 0;
  for (std::string_view s : scratch) {
    if (got == 3) break;
    const StepValue v = parse_value(s);
    if (v.is_real()) c[got++] = v.real();
  }
  return {c[0], c[1], c[2]};
}

// One scratch argument list per nesting level of the readers, reused record after record.
struct Scratch {
  // The lists must stay separate: face_set is still walking `faces` and `bounds` while the inner
  // levels split their own records, and a shared list would be overwritten under the loop.
  ArgList shell = new_arg_list(16), faces = new_arg_list(64), face = new_arg_list(4), bounds = new_arg_list(4),
          bound = new_arg_list(4), loop = new_arg_list(16), polygon = new_arg_list(16), point = new_arg_list(4),
          coords = new_arg_list(4);
};

std::vector<std::uint32_t> load_loop(const EntityTable& t, StepId loop_id, OffsetMesh& mesh, PointMap& points,
                                     Scratch& s, FaceWork& work) {
  // Gives an empty list when the record is no poly loop or has no point list. A point that cannot
  // be read is left out, so the result may be shorter than the record and callers must check for
  // three points.
  std::vector<std::uint32_t> out;
  auto r = fetch_as(t, loop_id, "IFCPOLYLOOP");
  if (!r) return out;
  split_args_into(r->args, s.loop);
  auto polygon = arg_list(s.loop, 0);
  if (!polygon) return out;
  split_args_into(*polygon, s.polygon);
  // Counts every listed point before any is read, including those already in the map, so a loop
  // used by many faces is charged each time.
  work.units += s.polygon.size();
  out.reserve(s.polygon.size());
  for (std::string_view e : s.polygon) {
    auto id = parse_value(e).as_ref();
    if (!id) continue;
    // Sharing goes by record id, not by position: two point records with equal coordinates become
    // two vertices.
    if (auto it = points.find(*id); it != points.end()) {
      out.push_back(it->second);
      continue;
    }
    auto pr = fetch_as(t, *id, "IFCCARTESIANPOINT");
    if (!pr) continue;
    split_args_into(pr->args, s.point);
    auto coords = arg_list(s.point, 0);
    if (!coords) continue;
    const Vec3d p = point_coordinates(*coords, s.coords);
    if (mesh.vertices.size() / 3 >= UINT32_MAX) continue;  // indices are 32-bit
    if (mesh.vertices.empty()) {
      // A coordinate that is not finite would carry over into every vertex of the mesh.
      mesh.origin = {std::isfinite(p.x) ? p.x : 0.0, std::isfinite(p.y) ? p.y : 0.0, std::isfinite(p.z) ? p.z : 0.0};
    }
    const std::uint32_t index = static_cast<std::uint32_t>(mesh.vertices.size() / 3);
    // The origin is subtracted in double precision before narrowing. Near 500000 a 32-bit float
    // moves in steps of 0.03125, so 500000.01 would lose its fraction, while its offset 0.01 from
    // an origin of 500000 survives.
    mesh.vertices.insert(mesh.vertices.end(), {to_f32(p.x - mesh.origin[0]), to_f32(p.y - mesh.origin[1]),
                                               to_f32(p.z - mesh.origin[2])});
    points.emplace(*id, index);
    out.push_back(index);
  }
  return out;
}

void append_fan(OffsetMesh& mesh, const std::vector<std::uint32_t>& loop) {
  const std::size_t k = loop.size();
  // Also keeps the unsigned k - 2 below from wrapping round.
  if (k < 3) return;
  mesh.indices.reserve(mesh.indices.size() + 3 * (k - 2));
  for (std::size_t i = 2; i < k; ++i) mesh.indices.insert(mesh.indices.end(), {loop[0], loop[i - 1], loop[i]});
}

// A face that cannot be read is skipped and the rest still count. Nothing is returned for a wrong
// keyword, a missing face list, exhausted work or a mesh without triangles.
std::optional<OffsetMesh> face_set(const EntityTable& t, StepId id, FaceWork& work) {
  auto r = get_record(t, id);
  if (!r || !(ascii_iequals(r->keyword, "IFCOPENSHELL") || ascii_iequals(r->keyword, "IFCCLOSEDSHELL") ||
              ascii_iequals(r->keyword, "IFCCONNECTEDFACESET"))) {
    return std::nullopt;
  }
  Scratch s;
  split_args_into(r->args, s.shell);
  auto faces = arg_list(s.shell, 0);
  if (!faces) return std::nullopt;
  split_args_into(*faces, s.faces);

  // The map's indices are valid for this mesh alone, so the two are made and dropped together.
  OffsetMesh mesh;
  PointMap points;
  points.reserve(kPointMapReserve);
  // The faces of a shell are a set: a face listed again adds nothing.
  HashSet<StepId> seen;
  std::vector<Bound> inner;
  std::vector<std::vector<std::uint32_t>> holes;

  for (std::string_view fe : s.faces) {
    // Tested between faces, so a single face may run past the bound before it is noticed.
    if (work.over(mesh)) return std::nullopt;
    auto fid = parse_value(fe).as_ref();
    if (!fid) continue;
    auto f = get_record(t, *fid);
    if (!f || !(ascii_iequals(f->keyword, "IFCFACE") || ascii_iequals(f->keyword, "IFCFACESURFACE") ||
                ascii_iequals(f->keyword, "IFCADVANCEDFACE"))) {
      continue;
    }
    split_args_into(f->args, s.face);
    auto bounds = arg_list(s.face, 0);
    if (!bounds) continue;
    if (!seen.insert(*fid).second) continue;
    split_args_into(*bounds, s.bounds);

    std::optional<Bound> first, outer;
    inner.clear();
    for (std::string_view be : s.bounds) {
      auto bid = parse_value(be).as_ref();
      if (!bid) continue;
      auto b = get_record(t, *bid);
      if (!b) continue;
      const bool is_outer = ascii_iequals(b->keyword, "IFCFACEOUTERBOUND");
      if (!is_outer && !ascii_iequals(b->keyword, "IFCFACEBOUND")) continue;
      split_args_into(b->args, s.bound);
      auto loop = arg_ref(s.bound, 0);
      if (!loop) continue;
      const Bound bound{*loop, bound_orientation(s.bound)};
      if (!first) first = bound;
      // Only the first outer bound becomes the outline; a second one joins the inner bounds and is
      // treated as a hole.
      if (is_outer && !outer) {
        outer = bound;
      } else {
        inner.push_back(bound);
      }
    }
    if (!first) continue;
    const bool had_outer = outer.has_value();
    if (!had_outer) {
      // The first bound stands for the outer one; the other bounds are not cut out.
      outer = first;
      // With no outer bound every bound read went into `inner`, so its front is `first` and the
      // list cannot be empty here.
      inner.erase(inner.begin());
    }

    std::vector<std::uint32_t> loop = load_loop(t, outer->loop, mesh, points, s, work);
    if (loop.size() < 3) continue;
    // Reversing the loop flips its normal and with it the winding of the triangles made from it.
    if (!outer->orientation) std::reverse(loop.begin(), loop.end());

    if (had_outer && !inner.empty()) {
      holes.clear();
      for (const Bound& b : inner) {
        std::vector<std::uint32_t> h = load_loop(t, b.loop, mesh, points, s, work);
        if (h.size() < 3) continue;
        if (!b.orientation) std::reverse(h.begin(), h.end());
        holes.push_back(std::move(h));
      }
      // When no hole has three usable points or the triangulator refuses, the outline is fanned
      // alone and the holes are filled over.
      if (holes.empty() || !earcut_polygon_with_holes(mesh, loop, holes)) fan_triangulate(mesh, loop);
    } else {
      triangulate_planar_polygon(mesh, loop);
    }
  }
  // The test at the top of the loop never sees the last face's work, so it is repeated here.
  if (work.over(mesh)) return std::nullopt;
  if (mesh.indices.empty()) return std::nullopt;
  return mesh;
}

std::optional<OffsetMesh> surface_model(const EntityTable& t, StepId id, std::string_view keyword, FaceWork& work) {
  auto r = fetch_as(t, id, keyword);
  if (!r) return std::nullopt;
  ArgList a = split_args(r->args);
  auto list = arg_list(a, 0);
  if (!list) return std::nullopt;
  OffsetMesh out;
  HashSet<StepId> seen;  // a set of face sets: one listed again adds nothing
  for (std::string_view e : split_args(*list)) {
    auto sid = parse_value(e).as_ref();
    if (!sid || !seen.insert(*sid).second) continue;
    std::optional<OffsetMesh> m = face_set(t, *sid, work);
    // face_set gives nothing both for an unusable set and for exhausted work. Only the flag tells
    // them apart: the first is skipped, the second ends the whole model.
    if (work.exceeded) return std::nullopt;
    if (!m) continue;
    if (out.vertices.empty()) out.origin = m->origin;
    // Moves the set from its own origin to the common one: origins at x = 1000.5 and 1002 give dx
    // = 1.5, which is added to each x of the later set.
    const float dx = to_f32(m->origin[0] - out.origin[0]);
    const float dy = to_f32(m->origin[1] - out.origin[1]);
    const float dz = to_f32(m->origin[2] - out.origin[2]);
    // Vertices are not merged between sets. After a first set of 8 vertices, index 0 of the next
    // becomes 8.
    const std::size_t base = out.vertices.size() / 3;
    if (base + m->vertices.size() / 3 > UINT32_MAX) break;  // indices are 32-bit
    out.vertices.reserve(out.vertices.size() + m->vertices.size());
    for (std::size_t i = 0; i + 2 < m->vertices.size(); i += 3) {
      out.vertices.insert(out.vertices.end(), {m->vertices[i] + dx, m->vertices[i + 1] + dy, m->vertices[i + 2] + dz});
    }
    const std::uint32_t base32 = static_cast<std::uint32_t>(base);
    out.indices.reserve(out.indices.size() + m->indices.size());
    for (std::uint32_t i : m->indices) out.indices.push_back(i + base32);
    // face_set measured this set's mesh alone; the joined mesh can outgrow the product limits even
    // when each set fits.
    if (work.over(out)) return std::nullopt;
  }
  if (out.indices.empty()) return std::nullopt;
  return out;
}

}  // namespace

// Once set, the flag stays set, even when a smaller mesh is passed later. The mesh's triangles are
// added for the comparison but not stored in `units`, so repeated calls do not count them twice.
bool FaceWork::over(const OffsetMesh& m) {
  if (!exceeded) {
    exceeded = units + m.indices.size() / 3 > limit || m.indices.size() / 3 > kMaxProductTriangles ||
               m.vertices.size() / 3 > kMaxProductVertices;
  }
  return exceeded;
}

std::optional<OffsetMesh> mesh_face_set(const EntityTable& t, StepId id, FaceWork& work) {
  return face_set(t, id, work);
}
// Starts a fresh work budget for this call; the overload above lets a caller spread one budget
// over several.
std::optional<OffsetMesh> mesh_face_set(const EntityTable& t, StepId id) {
  FaceWork work;
  return face_set(t, id, work);
}

// Only the shell named by the first argument is meshed; the record's other arguments are not read.
std::optional<OffsetMesh> mesh_brep(const EntityTable& t, StepId id, FaceWork& work) {
  auto r = get_record(t, id);
  if (!r || !(ascii_iequals(r->keyword, "IFCFACETEDBREP") || ascii_iequals(r->keyword, "IFCADVANCEDBREP") ||
              ascii_iequals(r->keyword, "IFCMANIFOLDSOLIDBREP"))) {
    return std::nullopt;
  }
  ArgList a = split_args(r->args);
  auto outer = arg_ref(a, 0);
  if (!outer) return std::nullopt;
  return face_set(t, *outer, work);
}
std::optional<OffsetMesh> mesh_brep(const EntityTable& t, StepId id) {
  FaceWork work;
  return mesh_brep(t, id, work);
}

std::optional<OffsetMesh> mesh_face_based_surface_model(const EntityTable& t, StepId id, FaceWork& work) {
  return surface_model(t, id, "IFCFACEBASEDSURFACEMODEL", work);
}
std::optional<OffsetMesh> mesh_face_based_surface_model(const EntityTable& t, StepId id) {
  FaceWork work;
  return surface_model(t, id, "IFCFACEBASEDSURFACEMODEL", work);
}
std::optional<OffsetMesh> mesh_shell_based_surface_model(const EntityTable& t, StepId id, FaceWork& work) {
  return surface_model(t, id, "IFCSHELLBASEDSURFACEMODEL", work);
}
std::optional<OffsetMesh> mesh_shell_based_surface_model(const EntityTable& t, StepId id) {
  FaceWork work;
  return surface_model(t, id, "IFCSHELLBASEDSURFACEMODEL", work);
}

// The work counted here is dropped and never tested. `mesh` and `points` must belong together
// across calls, and the first point loaded into an empty mesh sets its origin.
std::vector<std::uint32_t> load_poly_loop(const EntityTable& t, StepId loop, OffsetMesh& mesh, PointMap& points) {
  Scratch s;
  FaceWork work;
  return load_loop(t, loop, mesh, points, s, work);
}

void fan_triangulate(OffsetMesh& mesh, const std::vector<std::uint32_t>& loop) { append_fan(mesh, loop); }

// Nothing is cleared, so the outline and its holes can be laid end to end: entry j of `index` has
// its coordinates at 2j and 2j + 1 of `coords`.
void project_face_to_2d(const OffsetMesh& mesh, Vec3f u, Vec3f v, const std::vector<std::uint32_t>& loop,
                        std::vector<double>& coords, std::vector<std::uint32_t>& index) {
  for (std::uint32_t i : loop) {
    const Vec3f p = vertex(mesh, i);
    const float x = u.x * p.x + u.y * p.y + u.z * p.z;
    const float y = v.x * p.x + v.y * p.y + v.z * p.z;
    coords.push_back(static_cast<double>(x));
    coords.push_back(static_cast<double>(y));
    index.push_back(i);
  }
}

bool earcut_polygon_with_holes(OffsetMesh& mesh, const std::vector<std::uint32_t>& outer,
                               const std::vector<std::vector<std::uint32_t>>& holes) {
  const Vec3f n = newell_normal(mesh, outer, nullptr);
  if (!(dot(n, n) >= 1e-20f)) return false;  // NaN included: no plane to project on
  const Vec3f nh = n * (1.0f / std::sqrt(dot(n, n)));
  // The reference axis must not be nearly parallel to the normal, or `u` would shrink towards zero
  // before it is normalised. For a normal of (0, 0, 1) this gives u = (1, 0, 0) and v = (0, 1, 0).
  const Vec3f ref = std::fabs(nh.x) < 0.9f ? Vec3f{1, 0, 0} : Vec3f{0, 1, 0};
  Vec3f u = ref - nh * dot(ref, nh);
  u = u * (1.0f / std::sqrt(dot(u, u)));
  const Vec3f v = cross(nh, u);

  std::size_t total = outer.size();
  for (const auto& h : holes) total += h.size();
  if (total > static_cast<std::size_t>(INT32_MAX)) return false;
  std::vector<double> coords;
  std::vector<std::uint32_t> index;
  std::vector<std::uint32_t> hole_starts;
  coords.reserve(2 * total);
  index.reserve(total);
  hole_starts.reserve(holes.size());
  project_face_to_2d(mesh, u, v, outer, coords, index);
  for (const auto& h : holes) {
    // Taken before the hole's points are appended: an outline of 4 points with two holes of 3
    // gives starts 4 and 7.
    hole_starts.push_back(static_cast<std::uint32_t>(index.size()));
    project_face_to_2d(mesh, u, v, h, coords, index);
  }
  std::optional<std::vector<std::uint32_t>> tris = triangulate_polygon(coords, hole_starts);
  // Every refusal comes before the mesh is touched, so callers can fall back on a fan without
  // undoing anything.
  if (!tris || tris->empty()) return false;
  mesh.indices.reserve(mesh.indices.size() + tris->size());
  for (std::size_t k = 0; k + 2 < tris->size(); k += 3) {
    // The triangulator numbers the points in the order they were projected; `index` turns those
    // numbers back into mesh vertices.
    mesh.indices.insert(mesh.indices.end(), {index[(*tris)[k]], index[(*tris)[k + 1]], index[(*tris)[k + 2]]});
  }
  return true;
}

void triangulate_planar_polygon(OffsetMesh& mesh, const std::vector<std::uint32_t>& loop) {
  const std::size_t k = loop.size();
  if (k < 3) return;
  if (k == 3) {
    mesh.indices.insert(mesh.indices.end(), {loop[0], loop[1], loop[2]});
    return;
  }
  float longest_sq = 0.0f;
  const Vec3f n = newell_normal(mesh, loop, &longest_sq);
  const float nn = dot(n, n);
  // The negated comparisons let a NaN normal through. Every turn in is_convex is then NaN, neither
  // left nor right, so such a loop is fanned.
  if (!(nn < 1e-20f) && !(longest_sq <= 0.0f)) {
    if (is_convex(mesh, loop, n * (1.0f / std::sqrt(nn)), longest_sq)) {
      append_fan(mesh, loop);
      return;
    }
  }
  // Concave loops come here, since a fan could cover area outside them, as do loops with a
  // degenerate normal, which the call refuses and the fan then takes.
  if (!earcut_polygon_with_holes(mesh, loop, {})) append_fan(mesh, loop);
}

}  // namespace brenlow::mesh
