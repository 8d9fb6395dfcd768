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

// The tolerance of the simplification of a cutter: the spacing of floats at its farthest
// coordinate (or at `at_least`, where that is farther), what rounding its corners to floats
// already moved them.
double simplify_tolerance(MeshView m, double at_least = 0.0);

// How many vertices of a closed mesh the simplification surely keeps, at most `stop_over` + 1
// (see the definition).
std::size_t kept_by_simplifying(MeshView m, double tol, std::size_t stop_over);

// The mesh with the centres of its flat convex fans taken out (see the definition); none where
// none was.
std::optional<MeshBuffers> without_fan_centres(MeshView m, double tol);

// The mesh with its corners inside flat stretches and along the straight edges between two moved
// onto a neighbour, one by one, the surface kept within twice `tol` of where it was, in a walk that
// takes Ctrl-C (see the definition); none where no corner moved.
std::optional<MeshBuffers> with_flat_corners_collapsed(MeshView m, double tol);

}  // namespace brenlow::mesh
