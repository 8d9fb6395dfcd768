#pragma once
// The last step of a subtraction, whichever way it was made: triangles thinner than the flush
// distance go where that moves no surface. Such a triangle has no normal worth the name (two
// corners at one point under two indices, or three corners a hair off one line): shading, and any
// normal a consumer computes from it, gives NaN, and checks for degenerate triangles fail. A short
// edge (a needle) is collapsed, one end moved onto the other, where that end stays in the plane of
// every face around it; a corner that lies on the long edge of its triangle (a cap) takes that
// edge's place by a flip with the triangle beyond it, where the four corners lie in one plane. No
// vertex leaves the planes of its faces and no volume changes: a thin triangle that cannot go so
// stays. The mesh stays closed and consistently oriented: a change that would leave it otherwise
// is not made.
#include <cstddef>

#include "geometry/clip/clip_buffers.h"

namespace brenlow::mesh {

// Removes the triangles of `mesh` thinner than `dist` (their least height, twice the area over
// the longest side), and those without area, where that can be done without opening it and
// without taking a corner farther than `plane_tol` from the plane of any face around it. The mesh
// must be closed and consistently oriented; otherwise it is left as it is. Vertices are renumbered
// in order of first use when corners are made one. Gives the number of triangles changed (0: the
// mesh is untouched).
std::size_t clean_thin_triangles(MeshBuffers& mesh, double dist, double plane_tol);

}  // namespace brenlow::mesh
