#pragma once
// Tessellated face sets: IFCTRIANGULATEDFACESET (index triples into a point list) and
// IFCPOLYGONALFACESET (polygons, with or without voids, as index lists). Every point of the list
// becomes a vertex, relative to the minimum corner of the points, so that large coordinates keep
// their precision in 32-bit floats.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "entity_table.h"
#include "geometry/brep.h"
#include "geometry/records.h"

namespace brenlow::mesh {

// The points of an IFCCARTESIANPOINTLIST3D; a point with fewer than three numbers is dropped.
std::optional<std::vector<std::array<double, 3>>> cartesian_point_list_3d(const EntityTable& t, StepId id);

// The numbers of a list's items as unsigned 32-bit integers (negative numbers give 0, numbers
// past the range the largest value, others truncated toward zero); other items are skipped.
std::vector<std::uint32_t> integer_items_u32(std::string_view items);
// integer_items_u32 of an attribute that is a list; none otherwise.
std::optional<std::vector<std::uint32_t>> integer_list_u32(std::string_view attribute);

// 1-based indices to 0-based point indices (0 stays 0), through PnIndex when there is one; an
// index past the end of PnIndex is dropped.
std::vector<std::uint32_t> face_index_list(const std::vector<std::uint32_t>* pn_index,
                                           const std::vector<std::uint32_t>& indices);

// None when the face set gives no triangle.
std::optional<OffsetMesh> mesh_triangulated_face_set(const EntityTable& t, StepId id);
std::optional<OffsetMesh> mesh_polygonal_face_set(const EntityTable& t, StepId id);
std::optional<OffsetMesh> mesh_polygonal_face_set(const EntityTable& t, StepId id, FaceWork& work);

}  // namespace brenlow::mesh
