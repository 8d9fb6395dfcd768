#pragma once
// Revolved area solids: a profile swept about an axis in its plane. The profile is copied onto a
// fan of rotated rings, neighbouring rings are stitched into walls, and a partial sweep gets a
// triangulated cap at each end. A full turn has no caps: its last ring is stitched back to its
// first, so the solid is closed along the seam.
#include <cstdint>
#include <optional>
#include <vector>

#include "entity_table.h"
#include "geometry/geom.h"
#include "geometry/profile.h"
#include "geometry/records.h"

namespace brenlow::mesh {

// Rings of a full turn; a partial sweep gets proportionally fewer, never below the minimum.
inline constexpr std::uint32_t kRevolveSegmentsPerTurn = 32;
inline constexpr std::uint32_t kRevolveMinSegments = 4;

struct Axis1 {
  Vec3f location;
  Vec3f direction{0, 0, 1};  // as written, not normalised
};

// An IFCAXIS1PLACEMENT; none unless its Location is a reference. A Location that is not a
// Cartesian point reads as the origin, an unreadable Axis as (0, 0, 1).
std::optional<Axis1> read_axis1_placement(const EntityTable& t, StepId id);


// The rotation by `angle` radians about the line through `origin` along the unit `axis`.
Mat4f revolve_rotation(Vec3f origin, Vec3f axis, float angle);

// Appends every profile point (outer ring, then holes), rotated and then placed.
void push_revolved_ring(OffsetMesh& m, const Profile& profile, const Mat4f& rotation, const Mat4f& position);

// Walls of the profile ring at offset `s` of length `len` between every pair of neighbouring
// rings of `ring_starts` (a ring may appear twice: a full turn ends with its first ring again).
void stitch_rings(OffsetMesh& m, const std::vector<std::uint32_t>& ring_starts, std::uint32_t s,
                  std::uint32_t len, bool reversed);

// True when profile points lie on both sides of the axis line through `origin` along the unit
// `axis` (both in the profile's plane); points on the line, within rounding, lie on neither side.
bool profile_crosses_axis(const Profile& p, Vec3f origin, Vec3f axis);

// The mesh of an IFCREVOLVEDAREASOLID, origin (0, 0, 0), faces pointing out of the solid. None
// also for a profile that crosses its axis, which IFC forbids (the two sides would sweep the same
// space with opposite faces): `why`, when given, then counts the solid as invalid; for a profile
// of a class not built here it names that class.
std::optional<OffsetMesh> mesh_revolved_area_solid(const EntityTable& t, StepId id, Unhandled* why = nullptr);

}  // namespace brenlow::mesh
