#pragma once
// The work of extract_mesh_one: find one product by GlobalId, mesh it (and nothing else of the
// model), and write its mesh as 64-bit vertex and 32-bit index buffers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cut/opening_cut.h"
#include "entity_table.h"
#include "geometry/item_mesh.h"
#include "geometry/records.h"
#include "indexer.h"

namespace brenlow::mesh {

// The record id of the first product row (index order) whose GlobalId is exactly `guid`.
std::optional<StepId> find_product(const ModelIndex& index, std::string_view guid);

// The MeshJob of a product record: GlobalId, schema spelling, Representation and the world
// matrix of its ObjectPlacement. Absent when the record is missing or not of a product type.
class PlacementResolver;
std::optional<MeshJob> product_job(const EntityTable& t, StepId id, PlacementResolver& placements);

// Meshes the listed products of one model in order (a fresh style index, placement resolver and
// item cache for the call) and keeps the meshed ones. `frame_mode` as for mesh_product.
std::vector<ProductMesh> mesh_listed_products(const EntityTable& t, const std::vector<StepId>& ids,
                                              std::uint8_t frame_mode, BooleanMode booleans = BooleanMode::Evaluate);

// The products meshed for one target: the target itself, and with `cut_openings` the openings
// that void it (duplicates kept). Empty when, with `cut_openings`, the target is itself an opening.
std::vector<StepId> mesh_one_ids(const VoidsColumns& voids, StepId target, bool cut_openings);

// The target's mesh among the meshed products. Without `cut_openings` its cutter segments are
// stripped unless `keep_cutters`; with it, every product goes through the opening cut (its own
// cutters, then the openings that void a host) and each outcome is tallied into `stats`.
std::optional<ProductMesh> select_mesh_one(std::vector<ProductMesh> kept, StepId target, bool cut_openings,
                                           bool keep_cutters, const VoidsColumns& voids, float cut_scale,
                                           CutOpeningsStats& stats);

struct MeshBuffers64 {
  std::string vertices;  // little-endian f64 triples
  std::string indices;   // little-endian u32
  std::array<double, 16> placement{};  // world-from-local, row-major, native units
};

// World frame: (vertex + origin) * scale, absolute metres. Local frame: the vertices as they are.
MeshBuffers64 mesh_buffers_f64(const ProductMesh& m, bool world, double scale);

}  // namespace brenlow::mesh
