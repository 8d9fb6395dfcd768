/*
 * Decides how baked meshes are cut into primitives and gives every primitive and instanced group a
 * material number. The plan is built in two stages: workers first find each mesh's primitives and
 * colours in slots of their own, then materials are numbered in mesh order, so the result does not
 * depend on thread timing. Colours are either shared through a map keyed on rounded channels or,
 * on request, repeated as one material per primitive. Groups are numbered last and always go
 * through the map.
 */
#include "gltf/gltf_material.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/pool.h"

namespace brenlow::mesh {
namespace {

struct PaletteEntry {
  std::string_view key;
  Rgba colour;
};

constexpr Rgba kDefaultColour{0.75f, 0.75f, 0.75f, 1.0f};

// Keys are lower case and lack the "ifc" prefix, because the lookup normalises the name that way
// before comparing. Entries with alpha below 1 are drawn blended.
constexpr PaletteEntry kClassPalette[] = {
    {"wall", {0.88f, 0.85f, 0.78f, 1.0f}},
    {"wallstandardcase", {0.88f, 0.85f, 0.78f, 1.0f}},
    {"slab", {0.78f, 0.78f, 0.8f, 1.0f}},
    {"beam", {0.62f, 0.66f, 0.72f, 1.0f}},
    {"member", {0.62f, 0.66f, 0.72f, 1.0f}},
    {"column", {0.62f, 0.66f, 0.72f, 1.0f}},
    {"door", {0.5f, 0.36f, 0.24f, 1.0f}},
    {"roof", {0.45f, 0.3f, 0.25f, 1.0f}},
    {"stair", {0.7f, 0.68f, 0.62f, 1.0f}},
    {"stairflight", {0.7f, 0.68f, 0.62f, 1.0f}},
    {"space", {0.62f, 0.8f, 0.78f, 0.18f}},
    {"window", {0.55f, 0.72f, 0.85f, 0.55f}},
    {"footing", {0.55f, 0.55f, 0.55f, 1.0f}},
    {"railing", {0.35f, 0.35f, 0.38f, 1.0f}},
    {"covering", {0.85f, 0.83f, 0.78f, 1.0f}},
    {"openingelement", {0.95f, 0.55f, 0.2f, 0.22f}},
    {"furnishingelement", {0.78f, 0.65f, 0.48f, 1.0f}},
};

// Clamped to 0..1; NaN stays NaN.
float clamp01(float c) { return c < 0.0f ? 0.0f : (c > 1.0f ? 1.0f : c); }

// NaN shares the key of 0. The input must already be clamped, since a negative value could not be
// cast. For example, 0.5 gives 32767.5 and so 32768.
std::uint32_t key_channel(float clamped) {
  if (std::isnan(clamped)) return 0;
  return static_cast<std::uint32_t>(std::round(clamped * 65535.0f));  // round: halves away from 0
}

// Rounds to the nearest byte: 0.75 gives 191.75, then 191, written as bf. This is coarser than the
// key, so two different materials can carry the same name.
unsigned name_byte(float clamped) {
  const float v = std::floor(std::min(255.0f, std::max(0.0f, clamped * 255.0f + 0.5f)));
  return std::isnan(v) ? 0u : static_cast<unsigned>(v);
}

// The pointer refers into the mesh and is valid only as long as its item list is unchanged.
const Rgba* first_item_colour(const ProductMesh& m) {
  for (const ItemInstance& i : m.item_instances) {
    if (i.colour) return &*i.colour;
  }
  return nullptr;
}

std::uint32_t new_material(std::vector<GltfMaterial>& list, const Rgba& c, std::string name) {
  list.push_back({c, std::move(name)});
  return static_cast<std::uint32_t>(list.size() - 1);
}

}  // namespace

Rgba class_colour(std::string_view entity) {
  if (entity.size() < 3) return kDefaultColour;
  std::string key(entity);
  // Only ASCII letters are folded, independent of locale: "IfcWall" becomes "ifcwall" and then
  // matches "wall".
  for (char& ch : key) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  std::string_view k = key;
  if (k.starts_with("ifc")) k.remove_prefix(3);
  for (const PaletteEntry& e : kClassPalette) {
    if (e.key == k) return e.colour;
  }
  return kDefaultColour;
}

std::uint32_t material_for_colour(const Rgba& c, SharedMaterials& m) {
  const float ch[4] = {clamp01(c.r), clamp01(c.g), clamp01(c.b), clamp01(c.a)};
  const std::array<std::uint32_t, 4> key{key_channel(ch[0]), key_channel(ch[1]), key_channel(ch[2]),
                                         key_channel(ch[3])};
  // The key uses clamped channels, so 1.2 and 1.0 share a material, which keeps the unclamped
  // colour of whichever came first.
  if (auto it = m.by_key.find(key); it != m.by_key.end()) return it->second;
  std::string name = fmt::format("#{:02x}{:02x}{:02x}", name_byte(ch[0]), name_byte(ch[1]), name_byte(ch[2]));
  // Alpha joins the name only when visibly below 1: the window colour is named "#8cb8d98c".
  if (c.a < 0.9995f) name += fmt::format("{:02x}", name_byte(ch[3]));
  const std::uint32_t index = new_material(m.list, c, std::move(name));
  m.by_key.emplace(key, index);
  return index;
}

Rgba whole_mesh_colour(const ProductMesh& m) {
  if (const Rgba* c = first_item_colour(m)) return *c;
  if (m.colour) return *m.colour;
  return class_colour(m.entity);
}

MaterialPlan plan_materials(const std::vector<ProductMesh>& meshes, const std::vector<std::uint32_t>& baked,
                            const std::vector<bool>& index_u32, const std::vector<std::uint32_t>& group_first,
                            bool per_product_materials) {
  SharedMaterials shared;
  MaterialPlan plan;
  const std::size_t B = baked.size();
  // Sized before the workers start, so each touches only its own element and nothing reallocates.
  plan.primitives.resize(B);
  // Each mesh's primitives and their colours are found on their own, side by side; the materials
  // are then numbered in mesh order, as one pass over the meshes would number them.
  std::vector<std::vector<Rgba>> colours(B);
  constexpr std::size_t kPerPiece = 256;
  auto in_pieces = [&](auto&& body) {
    // 600 meshes make pieces of 256, 256 and 88. The body runs on several threads and may write
    // only to slot k.
    pool_for((B + kPerPiece - 1) / kPerPiece, [&](std::size_t piece) {
      const std::size_t end = std::min(B, (piece + 1) * kPerPiece);
      for (std::size_t k = piece * kPerPiece; k < end; ++k) body(k);
    });
  };
  in_pieces([&](std::size_t k) {
    const ProductMesh& m = meshes[baked[k]];
    // Turns an index position into a byte offset: start 30 is byte 60 with 16-bit indices and byte
    // 120 with 32-bit ones.
    const unsigned shift = index_u32[k] ? 2 : 1;
    const std::size_t n_indices = m.indices.size();
    std::vector<GltfPrimitive>& prims = plan.primitives[k];
    std::vector<Rgba>& cs = colours[k];
    // One primitive per item segment; a segment whose range leaves the index list (or is not a
    // whole number of triangles) makes the mesh one primitive instead.
    bool split = !m.segments.empty() && m.segments.size() == m.item_instances.size();
    for (std::size_t j = 0; split && j < m.segments.size(); ++j) {
      const MeshSegment& s = m.segments[j];
      // Widened before adding, so that a large start and count cannot wrap round and pass the
      // test.
      if (std::size_t{s.index_start} + s.index_count > n_indices || s.index_count % 3 != 0) split = false;
    }
    if (split) {
      for (std::size_t j = 0; j < m.segments.size(); ++j) {
        const MeshSegment& s = m.segments[j];
        // Skipped segments leave no gap, so primitive j need not be segment j; colours are pushed
        // in step with primitives to keep the two aligned.
        if (s.index_count == 0) continue;
        const ItemInstance& inst = m.item_instances[j];
        cs.push_back(inst.colour ? *inst.colour : (m.colour ? *m.colour : class_colour(m.entity)));
        prims.push_back({s.index_start << shift, s.index_count, 0});
      }
    }
    if (prims.empty()) {
      cs.push_back(whole_mesh_colour(m));
      // Trailing indices that form no full triangle are dropped: 10 become 9.
      prims.push_back({0, static_cast<std::uint32_t>(n_indices - n_indices % 3), 0});
    }
  });
  if (per_product_materials) {
    // A material of its own for each primitive, named after the product ("<guid>", then
    // "<guid>#1", ...).
    std::vector<std::size_t> first(B);
    std::size_t n = 0;
    // Running sums give each mesh its own range of the list: counts 2, 1, 3 start at 0, 2, 3. The
    // list can then be filled side by side.
    for (std::size_t k = 0; k < B; ++k) {
      first[k] = n;
      n += plan.primitives[k].size();
    }
    shared.list.resize(n);
    in_pieces([&](std::size_t k) {
      const ProductMesh& m = meshes[baked[k]];
      std::vector<GltfPrimitive>& prims = plan.primitives[k];
      for (std::size_t j = 0; j < prims.size(); ++j) {
        const std::size_t at = first[k] + j;
        shared.list[at] = {colours[k][j], j == 0 ? m.global_id : fmt::format("{}#{}", m.global_id, j)};
        prims[j].material = static_cast<std::uint32_t>(at);
      }
    });
  } else {
    // On one thread, because each lookup may add to the shared list and the order of additions
    // sets the numbers.
    for (std::size_t k = 0; k < B; ++k) {
      std::vector<GltfPrimitive>& prims = plan.primitives[k];
      for (std::size_t j = 0; j < prims.size(); ++j) prims[j].material = material_for_colour(colours[k][j], shared);
    }
  }
  plan.group_material.reserve(group_first.size());
  // With per-product materials the map is still empty here, so groups share materials among
  // themselves but never with a baked mesh.
  for (std::uint32_t first : group_first) {
    plan.group_material.push_back(material_for_colour(whole_mesh_colour(meshes[first]), shared));
  }
  plan.materials = std::move(shared.list);
  return plan;
}

}  // namespace brenlow::mesh
