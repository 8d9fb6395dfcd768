#pragma once
// Profile definitions as 2D areas: an outer ring and hole rings, open (the closing edge is
// implied), in native length units, in the frame of the solid that sweeps them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "entity_table.h"
#include "geometry/geom.h"
#include "geometry/records.h"
#include "lexer.h"

namespace brenlow::mesh {

struct Profile {
  std::vector<Vec2f> outer;
  std::vector<std::vector<Vec2f>> holes;
};

// The profile of a profile-definition record with its own Position applied, the outer ring
// counter-clockwise and every hole clockwise. Absent for unsupported classes and unreadable
// records; when the record is a profile definition of a class that is not built here and
// `unbuilt_class` is given, it is set to the record's keyword as written.
std::optional<Profile> profile_from_def(const EntityTable& t, StepId id, std::string_view* unbuilt_class = nullptr);

// `profile_from_def` for the swept area of a solid: when the profile is of a class not built
// here and `why` is given, `why` names that class (upper-cased), to be counted in place of the
// solid.
std::optional<Profile> swept_profile(const EntityTable& t, StepId id, Unhandled* why);

// The per-class outlines before the Position; each takes the record's arguments.
std::optional<Profile> rectangle_outline(const ArgList& a);
std::optional<Profile> i_shape_outline(const ArgList& a);
std::optional<Profile> l_shape_outline(const ArgList& a);
std::optional<Profile> t_shape_outline(const ArgList& a);
std::optional<Profile> u_shape_outline(const ArgList& a);
std::optional<Profile> z_shape_outline(const ArgList& a);

// The number of points of a profile, outer ring and holes.
std::size_t point_count(const Profile& p);

// Cap triangles of a profile (point indices over the outer ring then the holes, three per
// triangle); empty when the triangulator refuses the profile.
std::vector<std::uint32_t> triangulate_profile(const Profile& profile);

// Twice the signed area of a ring, summed in 64-bit floats.
double ring_area2(const std::vector<Vec2f>& ring);

}  // namespace brenlow::mesh
