#pragma once
// Bounded half-space clipping: the piece of a closed mesh inside a convex prism standing on a base
// plane (or, with no boundary, the whole half-space beyond the plane) is removed and the cut is
// capped, in 64-bit floats. The result is closed and consistently oriented, or the clip answers
// Retry and the caller takes another road.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "geometry/clip/clip_buffers.h"
#include "geometry/geom.h"

namespace brenlow::mesh {

enum class SideFlag : std::uint8_t { On = 0, Outside = 1, Unset = 2, Inside = 255 };

struct Plane64 {
  Vec3d point;
  Vec3d normal;  // unit
};

using Tri = std::array<std::uint32_t, 3>;
using DirectedEdge = std::array<std::uint32_t, 2>;

// The host and every vertex made by splitting, with one side-flag row per vertex.
struct CutState {
  std::vector<Vec3d> vertices;
  std::vector<SideFlag> flags;  // row-major: plane_count entries per vertex
  std::size_t plane_count = 0;

  SideFlag flag(std::uint32_t v, std::size_t k) const { return flags[v * plane_count + k]; }
  SideFlag& flag(std::uint32_t v, std::size_t k) { return flags[v * plane_count + k]; }
};

// What the cap builder needs of the clip: plane 0 is the base plane (origin, -normal), plane j + 1
// stands on boundary edge j and faces away from the prism.
struct CutContext {
  std::vector<Plane64> planes;
  std::vector<Vec3d> boundary_points;
  Vec3d normal;
  Vec3d axis;  // the prism's extrusion direction (unit, axis . normal > 0)
  Vec3d origin;
  double height = 0;
  double host_volume = 0;
};

struct BoundedClipResult {
  enum class Kind { Unchanged, Clipped, Retry };
  Kind kind = Kind::Retry;
  MeshBuffers mesh;  // Clipped: the closed result, possibly empty
};

// Arguments: host positions and triangles; the boundary in the plane's (u, v) frame relative to
// `origin` (counter-clockwise, convex, possibly empty); the host's largest signed distance beyond
// the plane; the tolerance; the plane's unit axes, unit normal (pointing into the region removed)
// and a point of it; the direction the prism stands in (the normal when none is given).
BoundedClipResult clip_bounded_halfspace(const std::vector<Vec3d>& vertices, const std::vector<std::uint32_t>& indices,
                                         const std::vector<Vec2d>& boundary, double height, double eps, Vec3d u,
                                         Vec3d v, Vec3d normal, Vec3d origin,
                                         std::optional<Vec3d> axis = std::nullopt);

// The same at eps, then eps / 8, then eps * 8, until one attempt is not Retry.
BoundedClipResult clip_bounded_with_retry(const std::vector<Vec3d>& vertices,
                                          const std::vector<std::uint32_t>& indices,
                                          const std::vector<Vec2d>& boundary, double height, double eps, Vec3d u,
                                          Vec3d v, Vec3d normal, Vec3d origin,
                                         std::optional<Vec3d> axis = std::nullopt);

// Work bounds of the exact clip. Every boundary edge adds a clip plane that splits whatever it
// crosses, so the triangles grow with the number of planes and the work with its square: callers
// take their subtraction fallback for boundaries of more points, or more points squared times host
// triangles, than these. Inside, a clip whose triangles outgrow the input this much answers Retry.
inline constexpr std::size_t kMaxClipBoundaryPoints = 64;
inline constexpr std::uint64_t kMaxBoundedClipWork = std::uint64_t{1} << 24;
inline constexpr std::size_t kMaxClipGrowth = 64;

}  // namespace brenlow::mesh
