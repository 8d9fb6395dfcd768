#pragma once
// The bundle's consumer of the mesh pass: every product becomes one instance row and, the first
// time its mesh is met, one representation row.
//
// A product whose only item instance has a non-zero item id is stored as that item
// ("shared_or_direct": rep_id is the item id, item-local vertices, placed by the instance
// transform), so every product that meshes to the same item shares one representation row. A
// boolean result of the item that meshes otherwise than that row is stored by the boolean
// result's id instead, shared in the same way by every product that meshes alike. Any other
// product with geometry is stored whole in world coordinates ("composite": rep_id is its own STEP
// id, identity transform). Products without geometry get a row with a null rep_id.
//
// The quantity columns are measured as mesh_qto measures them: on the mesh in the world frame
// (the product's origin subtracted), not on its world coordinates, which single precision holds
// too coarsely on a model placed far from its origin.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "bundle/sink.h"
#include "geometry/records.h"
#include "meshpass/pass_stats.h"
#include "qto/qto.h"

namespace brenlow::bundle {

// The consumer contract of the mesh pass (which tallies the outcome itself): buffers the product's rows.
// Failures are stored in the sink's first_error.
void consume_bundle_mesh(mesh::MeshOutcome&& outcome, SubstrateSink& sink, mesh::MeshPassStats& stats);

// Component-wise bounds of a mesh's vertices; zeros, and empty, without vertices.
struct VertexBox {
  std::array<float, 3> min{0, 0, 0};
  std::array<float, 3> max{0, 0, 0};
  bool empty = true;
};

// What the worker that meshed a product read of its mesh for the product's rows, once its cutters
// were stripped: the mesh measured (as the rows measure it, at the worker's scale), its bounds,
// and, for a product made of one item (made_of_one_item), that item's print and bounds. With the
// context there by then, also the context's record of the product's GlobalId.
struct RowsPrepared final : mesh::StepMade {
  mesh::MeshQuantities quantities;
  VertexBox box;
  std::array<std::uint64_t, 2> item_print{};
  VertexBox item_box;
  bool looked_up = false;
  const GuidRecord* record = nullptr;
};

// What the pass's worker already did to a product's mesh, when `made` is set (it stays with the
// outcome, which outlives the call): its cutters stripped and the rest it read; `quantities`, its
// measurement where it was taken at the context's quantity scale.
struct WorkerPrepared {
  const RowsPrepared* made = nullptr;
  std::optional<mesh::MeshQuantities> quantities;
};

// Derives and buffers the rows of one product, flushing a buffer that reaches rows_per_flush.
// A mesh not measured yet is kept in its row and measured with its batch.
void push_product_rows(SubstrateSink& sink, mesh::ProductMesh&& mesh, WorkerPrepared prepared = {});

// The step run on the worker that meshed each product: strips the product's cutters, reads its
// mesh at `unit_scale` into the outcome (RowsPrepared), and marks the outcome as prepared (worker
// code kWorkerPrepared). Where `context` holds the bundle's context already (published once it
// stays where it is, for the rest of the pass), the worker also finds the product's record in it.
inline constexpr std::uint8_t kWorkerPrepared = 1;
void prepare_on_worker(mesh::MeshOutcome& outcome, float unit_scale,
                       const std::atomic<const BundleContext*>* context = nullptr);

// consume_bundle_mesh for outcomes that went through prepare_on_worker at `unit_scale`: the
// worker's measurement is taken when that scale is the context's quantity scale, else the mesh
// is measured with its batch as usual.
void consume_prepared_mesh(mesh::MeshOutcome&& outcome, SubstrateSink& sink, mesh::MeshPassStats& stats,
                           float unit_scale);

}  // namespace brenlow::bundle
