#pragma once
// Boundary representations and surface models: shapes described by their faces. Every kind comes
// down to mesh_face_set, which meshes one connected face set or shell face by face; each face is
// a flat polygon of IFCPOLYLOOP points (with holes), triangulated by the planar-polygon
// triangulation below, which the polygonal face sets use as well.
#include <cstdint>
#include <optional>
#include <vector>

#include "entity_table.h"
#include "geometry/item_mesh.h"
#include "geometry/records.h"
#include "util/hashing.h"

namespace brenlow::mesh {

// Record id of an IFCCARTESIANPOINT -> index of the vertex made from it, for one face set.
using PointMap = HashMap<StepId, std::uint32_t>;

// Enough for any face set whose mesh fits a product's triangle budget: a face of k points gives
// k - 2 triangles, so three point reads per triangle at most, plus the triangle itself.
inline constexpr std::uint64_t kMaxFaceWork = 4 * kMaxProductTriangles;

// Bounds the work of one face-based kernel call, so that a model whose faces, loops or shells
// are shared many times over cannot make one item cost more than any item that fits a product's
// budget. Past the bound the kernel stops and gives nothing, with `exceeded` set.
struct FaceWork {
  std::uint64_t units = 0;  // loop points and face indices read, triangles appended
  std::uint64_t limit = kMaxFaceWork;
  bool exceeded = false;
  // True (and `exceeded` set) once the work or the mesh outgrows the bounds.
  bool over(const OffsetMesh& m);
};

// IFCFACETEDBREP, IFCMANIFOLDSOLIDBREP or IFCADVANCEDBREP (its faces read as flat polygons).
std::optional<OffsetMesh> mesh_brep(const EntityTable& t, StepId id);
std::optional<OffsetMesh> mesh_brep(const EntityTable& t, StepId id, FaceWork& work);
// IFCFACEBASEDSURFACEMODEL / IFCSHELLBASEDSURFACEMODEL: every face set of the model in one mesh.
std::optional<OffsetMesh> mesh_face_based_surface_model(const EntityTable& t, StepId id);
std::optional<OffsetMesh> mesh_face_based_surface_model(const EntityTable& t, StepId id, FaceWork& work);
std::optional<OffsetMesh> mesh_shell_based_surface_model(const EntityTable& t, StepId id);
std::optional<OffsetMesh> mesh_shell_based_surface_model(const EntityTable& t, StepId id, FaceWork& work);
// IFCCONNECTEDFACESET, IFCOPENSHELL or IFCCLOSEDSHELL. The origin is the first point loaded.
std::optional<OffsetMesh> mesh_face_set(const EntityTable& t, StepId id);
std::optional<OffsetMesh> mesh_face_set(const EntityTable& t, StepId id, FaceWork& work);

// The vertex indices of an IFCPOLYLOOP, loading into `mesh` every point not yet in `points`.
std::vector<std::uint32_t> load_poly_loop(const EntityTable& t, StepId loop, OffsetMesh& mesh, PointMap& points);

// The planar-polygon triangulation. Every index handed in must name a vertex of `mesh`; triangles
// are appended to its indices and its vertices are never changed.
//
// One flat loop: a triangle as it is, a convex loop fanned, anything else through the ear-clipping
// triangulator, and the fan again when the triangulator refuses the loop.
void triangulate_planar_polygon(OffsetMesh& mesh, const std::vector<std::uint32_t>& loop);
// A loop with holes through the ear-clipping triangulator, projected on the plane of the outer
// loop's normal. False when the normal is degenerate or the triangulator refuses.
bool earcut_polygon_with_holes(OffsetMesh& mesh, const std::vector<std::uint32_t>& outer,
                               const std::vector<std::vector<std::uint32_t>>& holes);
// (L0, L(i-1), Li) for i = 2 .. k - 1, untested.
void fan_triangulate(OffsetMesh& mesh, const std::vector<std::uint32_t>& loop);
// Appends the (u, v) coordinates of the loop's vertices to `coords` and their mesh indices to
// `index`.
void project_face_to_2d(const OffsetMesh& mesh, Vec3f u, Vec3f v, const std::vector<std::uint32_t>& loop,
                        std::vector<double>& coords, std::vector<std::uint32_t>& index);

}  // namespace brenlow::mesh
