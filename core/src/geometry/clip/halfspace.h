#pragma once
// Half-space solids met as representation items. They are unbounded, so each gets a finite
// stand-in that marks where it cuts: a thin square slab on the base plane for IFCHALFSPACESOLID
// and IFCBOXEDHALFSPACE, a prism over the boundary for IFCPOLYGONALBOUNDEDHALFSPACE (plus the
// BoundedHalfSpace record from which the opening cut builds its cutter). The record readers here
// also serve the half-space difference of boolean results.
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "entity_table.h"
#include "geometry/geom.h"
#include "geometry/records.h"

namespace brenlow::mesh {

// Rotation by pi about the local Y axis, as its 32-bit evaluation gives it.
inline constexpr Mat4f kHalfTurnY = {-1, 0, 8.742278e-8f, 0, 0, 1, 0, 0, -8.742278e-8f, 0, -1, 0, 0, 0, 0, 1};

// False only for the enumeration .F.
bool agreement_flag(const ArgList& args);

struct HalfspaceSlab {
  OffsetMesh mesh;
  bool agreement = true;
};
std::optional<HalfspaceSlab> mesh_halfspace_slab(const EntityTable& t, StepId id);

struct BoundedHalfspacePrism {
  OffsetMesh mesh;
  bool agreement = true;
  BoundedHalfSpace record;
};
std::optional<BoundedHalfspacePrism> mesh_bounded_halfspace_prism(const EntityTable& t, StepId id);

struct BoundedHalfSpaceRefs {
  std::optional<StepId> plane_position;
  std::optional<StepId> position;
  StepId boundary = 0;
  bool agreement = true;
};
std::optional<BoundedHalfSpaceRefs> parse_polygonal_bounded_halfspace(const EntityTable& t, StepId id);

struct PolylineBoundary {
  std::vector<Vec2d> points;
};
struct IndexedPolyCurveBoundary {
  std::vector<Vec2d> points;
  std::optional<std::string_view> segments;
};
using PolygonalBoundary = std::variant<PolylineBoundary, IndexedPolyCurveBoundary>;
std::optional<PolygonalBoundary> parse_polygonal_boundary(const EntityTable& t, StepId id);

// Polygonal boundaries of more points than this are refused: their prisms' caps would cost more
// to triangulate than any product may take (building models use tens of points).
inline constexpr std::size_t kMaxBoundaryPoints = 16384;

// The boundary relative to `origin`, in 32-bit floats; a closing point repeating the first is
// dropped from a polyline. None below 3 points or above kMaxBoundaryPoints.
std::optional<std::vector<Vec2f>> boundary_to_local_2d(const PolygonalBoundary& b, Vec2d origin, float unit_scale);

}  // namespace brenlow::mesh
