#pragma once
// Making a cutter as few triangles as its shape needs before the mesh library subtracts it: how
// many vertices the library's simplification keeps at least (told without it), what it costs,
// and the centres of flat fans taken out first, which the library's simplification takes far
// longer over than over everything else.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "geometry/clip/clip_buffers.h"
#include "geometry/clip/subtraction.h"

namespace brenlow::mesh {

// Cutters of fewer vertices are taken as they are given: too few to gain from being made smaller.
inline constexpr std::size_t kFewToSimplify = 64;
// A cutter within the budget is simplified where that removes at least one vertex in this many.
inline constexpr std::size_t kFewRemoved = 8;
// The most vertices of a cutter the library simplifies (a grid-meshed box of 100,000 triangles),
// and the most work: the sum over its vertices of the square of their triangles, which its time
// follows (a profile of 2,000 collinear points a side, whose caps fan from their corners, takes
// about a fifth of a second). Its simplification is one operation that no stop ends: these bound
// how long it runs, and a cutter past them is taken as past the budget.
inline constexpr std::size_t kMostSimplified = 8 * kMaxCutterVertices;
inline constexpr std::uint64_t kMostSimplifyWork = std::uint64_t{1} << 26;

// The tolerance of the simplification of a cutter: the spacing of floats at its farthest
// coordinate (or at `at_least`, where that is farther), what rounding its corners to floats
// already moved them.
double simplify_tolerance(MeshView m, double at_least = 0.0);

// The work of simplifying a mesh (see kMostSimplifyWork).
std::uint64_t simplify_work(std::span<const std::uint32_t> indices, std::size_t vertex_count);

// How many vertices of a closed mesh the simplification surely keeps, at most `stop_over` + 1
// (see the definition).
std::size_t kept_by_simplifying(MeshView m, double tol, std::size_t stop_over);

// The mesh with the centres of its flat convex fans taken out (see the definition); none where
// none was.
std::optional<MeshBuffers> without_fan_centres(MeshView m, double tol);

}  // namespace brenlow::mesh
