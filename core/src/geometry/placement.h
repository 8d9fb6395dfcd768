#pragma once
// Axis placements, directions and object placements as matrices.
//
// The same readers exist in 64-bit floats (object placements, boolean operand placements) and in
// 32-bit floats (representation items); the 32-bit ones narrow every number read from the file
// before any arithmetic. Nothing here fails: an absent or malformed record gives a default (the
// identity, the origin, no direction).
#include <cstdint>
#include <optional>
#include <string_view>

#include "entity_table.h"
#include "geometry/geom.h"
#include "util/hashing.h"

namespace brenlow::mesh {

// The ratios of an IFCDIRECTION as written (not normalised); absent when #id is not a direction
// or its first argument is not a list. A list without numbers gives (0, 0, 0).
std::optional<Vec3d> read_direction_f64(const EntityTable& t, StepId id);
std::optional<Vec3f> read_direction_f32(const EntityTable& t, StepId id);

// The matrix of an IFCAXIS2PLACEMENT3D or IFCAXIS2PLACEMENT2D; the identity for anything else.
Mat4d axis2_placement_f64(const EntityTable& t, StepId id);
Mat4f axis2_placement_f32(const EntityTable& t, StepId id);

// The placement an attribute refers to (`axis2_placement_f32` of a reference); absent when the
// attribute is not a reference.
std::optional<Mat4f> optional_axis2_placement(const EntityTable& t, std::string_view attribute);

// Resolves object placements (IFCLOCALPLACEMENT chains) to world matrices, each placement record
// once, for one mesh pass on one thread.
class PlacementResolver {
 public:
  explicit PlacementResolver(const EntityTable& t);

  // The world matrix of placement #id. A reference that closes a cycle counts as broken and
  // resolves to the identity; a grid or a linear placement is counted and resolves to the
  // identity.
  Mat4d resolve(StepId id);

  std::uint32_t cycles_broken() const { return cycles_broken_; }
  std::uint32_t grid_placements() const { return grid_placements_; }
  std::uint32_t linear_placements() const { return linear_placements_; }
  const HashMap<StepId, Mat4d>& cache() const { return cache_; }

 private:
  const EntityTable* table_;
  HashMap<StepId, Mat4d> cache_;
  HashSet<StepId> in_progress_;
  std::uint32_t cycles_broken_ = 0;
  std::uint32_t grid_placements_ = 0;
  std::uint32_t linear_placements_ = 0;
};

inline PlacementResolver new_placement_resolver(const EntityTable& t) { return PlacementResolver(t); }
inline Mat4d resolve_placement(PlacementResolver& r, StepId id) { return r.resolve(id); }

}  // namespace brenlow::mesh
