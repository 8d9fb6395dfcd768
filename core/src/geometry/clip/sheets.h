#pragma once
// Zero-thickness sheets left by a subtraction, and the cutter faces that cause them. Where a
// cutter face lies flush with a host face only up to rounding (a wall turned in plan and its
// opening, both rounded to floats), the mesh boolean may keep the host's face whole over the
// cutter and add the cutter's face, reversed, a hair's breadth beside it: a sheet that encloses
// next to nothing, closes the hole in every view and counts its area twice.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geometry/clip/facet_index.h"
#include "geometry/clip/subtraction.h"
#include "geometry/geom.h"

namespace brenlow::mesh {

// One triangle of a subtraction's operand with its unit normal and its plane's offset from a
// reference point.
struct Facet {
  std::array<Vec3d, 3> p;
  Vec3d n;
  Vec3d lo, hi;       // bounding box
  double offset = 0;  // n . (centroid - reference)
  std::uint32_t owner = 0;
  std::uint32_t first = 0;  // index of the triangle's first index in its owner's index list
};

// Faces count as lying in one plane when their normals differ by at most a tenth of a
// milliradian (and every corner of each lies within the flush distance of the other's plane).
inline constexpr double kFlushMaxAngle = 1e-4;
inline constexpr double kFlushCosParallel = 1.0 - kFlushMaxAngle * kFlushMaxAngle / 2.0;
// Unit normals within that angle differ by less than this in every coordinate.
inline constexpr double kFlushNormalSlack = 2.0 * kFlushMaxAngle;

// Appends the triangles of a mesh larger than a square of side `dist` (smaller ones cannot cover
// anything that counts) and small enough for their normals to be measured, offsets taken from
// `ref`, each with `owner`.
void add_facets(std::vector<Facet>& out, std::span<const float> v, std::span<const std::uint32_t> idx, Vec3d ref,
                double dist, std::uint32_t owner);
// The facet of the triangle whose first index is at `t` in `idx`, as add_facets makes it; none for a
// triangle it leaves out or an index that names no vertex.
std::optional<Facet> facet_at(std::span<const float> v, std::span<const std::uint32_t> idx, std::size_t t, Vec3d ref,
                              double dist, std::uint32_t owner);

// Whether the boxes of two facets meet within `dist`.
bool boxes_meet(const Facet& a, const Facet& b, double dist);
// The facets' normals and boxes, for a FacetIndex over them in their order.
std::vector<FacetIndex::Entry> facet_entries(const std::vector<Facet>& facets);

// The distance below which faces in a subtraction from this host count as lying in one plane:
// 16 times the single-precision epsilon times the host's size (its farthest vertex's distance from
// the mean of its vertices), and at least twice that epsilon times the farthest vertex's distance
// from the origin of the coordinates it was rounded in, `rounded_at` (two to four units in the
// last place there: what rounding to floats can put between two faces meant to be one). By
// default the coordinates are those of `host_vertices`. Material thicker than this is real (a thin
// skin stays); thinner is taken as rounding where faces meet, and never removed where no cutter
// covers it. Turning the frame about its origin leaves it as it is, so a solid has one flush
// distance in the frame of its item and in that of its product turned in plan: a boolean result
// and the same solids as an opening keep or lose the same skins.
double flush_distance(std::span<const float> host_vertices, double rounded_at = -1.0);

// What rounding to floats can put between two faces meant to be one, for coordinates as far as
// `rounded_at` from their origin: twice the single-precision epsilon times that distance (two to
// four units in the last place there).
double coordinate_resolution(double rounded_at);

// True when two triangles of opposite orientation lie in one plane (within `dist` of each other
// over the region they share, their normals within a tenth of a milliradian) and cover each other
// over a region wider than `dist` (its area more than `dist` times half its boundary, as for a
// square of side 2 `dist`): a sheet.
bool has_sheet(std::span<const float> vertices, std::span<const std::uint32_t> indices, double dist);

// A cutter whose parts (triangles joined through shared vertices) touch face to face, as one
// solid: the faces by which they touch (in one plane as above, of opposite orientation,
// overlapping) removed and their corners welded within `dist`. Given as one mesh, such parts
// leave the host a membrane where they meet. None when no parts touch, when what is left is not
// a closed surface (faces that touch only in part), or for buffers the subtraction refuses.
std::optional<MeshBuffers> join_touching_parts(MeshView cutter, double dist);

// The cutters split into their connected parts, with every face that lies flush (in one plane as
// above, overlapping) with a host face seen from inside moved out of the host, and every face that
// touches a face of another part moved into that part where that face covers it: the touching face
// is split along the edges of the face it touches, and each of its corners whose triangles around
// it are all covered goes to 2 `dist` beyond the other face's plane (so two openings that touch
// over part of a side lose no strip that neither covers). No face of a cutter then meets the
// host's or another cutter's edge on. None when no cutter face lies flush with anything.
std::optional<std::vector<MeshBuffers>> lift_flush_cutters(MeshView host, const std::vector<MeshView>& cutters,
                                                           double dist);

}  // namespace brenlow::mesh
