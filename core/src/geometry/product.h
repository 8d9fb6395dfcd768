#pragma once
// Product tessellation: one MeshJob to its MeshOutcome, the body representation's items meshed,
// placed in the requested frame and gathered into one ProductMesh.
#include <cstdint>

#include "entity_table.h"
#include "geometry/item_mesh.h"
#include "geometry/records.h"
#include "geometry/styles.h"

namespace brenlow::mesh {

// Frame modes: vertices as world positions (the bundle pass, which also gets them in the "world"
// frame as world_vertices), as world positions minus the product's origin ("world"), or in the
// product's own placement frame ("local").
inline constexpr std::uint8_t kFrameAbsolute = 0;
inline constexpr std::uint8_t kFrameWorld = 1;
inline constexpr std::uint8_t kFrameLocal = 2;

MeshOutcome mesh_product(const EntityTable& t, ItemMeshCache& cache, const StyleIndex& styles,
                         std::uint8_t frame_mode, MeshJob job);

// The mesh source of a product whose first segment carries `tag`.
std::string_view mesh_source_of(std::string_view first_tag);

}  // namespace brenlow::mesh
