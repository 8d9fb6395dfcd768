#pragma once
// The bundle's consumer of the mesh pass: every product becomes one instance row and, the first
// time its mesh is met, one representation row.
//
// A product whose only item instance has a non-zero item id is stored as that item
// ("shared_or_direct": rep_id is the item id, item-local vertices, placed by the instance
// transform), so every product that meshes to the same item shares one representation row. Any
// other product with geometry is stored whole in world coordinates ("composite": rep_id is its
// own STEP id, identity transform). Products without geometry get a row with a null rep_id.
#include "bundle/sink.h"
#include "geometry/records.h"
#include "meshpass/pass_stats.h"

namespace brenlow::bundle {

// The consumer contract of the mesh pass: tallies the outcome and buffers the product's rows.
// Failures are stored in the sink's first_error.
void consume_bundle_mesh(mesh::MeshOutcome&& outcome, SubstrateSink& sink, mesh::MeshPassStats& stats);

// Derives and buffers the rows of one product, flushing a buffer that reaches rows_per_flush.
void push_product_rows(SubstrateSink& sink, mesh::ProductMesh&& mesh);

}  // namespace brenlow::bundle
