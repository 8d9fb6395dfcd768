#pragma once
// Materials of the GLB document: how each baked mesh splits into primitives, which colour each
// primitive and each instanced group gets, and the list of materials that the document holds.
// A product without any style colour falls back to a default colour of its IFC class.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "geometry/records.h"
#include "util/hashing.h"

namespace brenlow::mesh {

struct GltfMaterial {
  Rgba colour;  // unclamped
  std::string name;
};

struct GltfPrimitive {
  std::uint32_t index_byte_offset = 0;  // within the mesh's index data
  std::uint32_t index_count = 0;
  std::uint32_t material = 0;
};

// Materials shared by colour: a colour key (each clamped channel x 65535, rounded) to the index
// of the material made for the first colour with that key.
struct SharedMaterials {
  std::vector<GltfMaterial> list;
  HashMap<std::array<std::uint32_t, 4>, std::uint32_t> by_key;
};

// The default colour of an entity name (any case, with or without the "Ifc" prefix).
Rgba class_colour(std::string_view entity);
// The material of a colour, made (named "#rrggbb" or "#rrggbbaa") when the colour is new.
std::uint32_t material_for_colour(const Rgba& c, SharedMaterials& m);
// The colour of a mesh drawn whole: its first coloured item, else its own colour, else its
// class colour.
Rgba whole_mesh_colour(const ProductMesh& m);

struct MaterialPlan {
  std::vector<GltfMaterial> materials;
  std::vector<std::vector<GltfPrimitive>> primitives;  // per baked mesh, at least one each
  std::vector<std::uint32_t> group_material;           // per instanced group
};

// baked[k] indexes `meshes`; index_u32[k] tells whether baked mesh k stores 32-bit indices;
// group_first[g] is the mesh whose colour group g takes.
MaterialPlan plan_materials(const std::vector<ProductMesh>& meshes, const std::vector<std::uint32_t>& baked,
                            const std::vector<bool>& index_u32, const std::vector<std::uint32_t>& group_first,
                            bool per_product_materials);

}  // namespace brenlow::mesh
