#include "bundle/product_rows.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <absl/hash/hash.h>

#include "bundle/parquet_files.h"
#include "cut/cutter_strip.h"
#include "geometry/geom.h"
#include "geometry/step_read.h"
#include "meshpass/mesh_pass.h"
#include "qto/qto.h"

namespace brenlow::bundle {
namespace {

std::uint32_t saturate_u32(std::size_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(v);
}

// `v` cut to its first `n` values and taken over, or copied where it is still needed.
template <class T>
std::vector<T> taken(std::vector<T>& v, std::size_t n, bool still_needed) {
  if (still_needed) return std::vector<T>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
  v.resize(n);
  return std::move(v);
}

// Component-wise bounds over whole vertices; a NaN never replaces a bound; zeros without vertices.
VertexBox box_of(const std::vector<float>& v) {
  VertexBox b;
  const std::size_t nv = v.size() / 3;
  if (nv == 0) return b;
  constexpr float inf = std::numeric_limits<float>::infinity();
  b.min = {inf, inf, inf};
  b.max = {-inf, -inf, -inf};
  b.empty = false;
  for (std::size_t i = 0; i < nv; ++i) {
    for (int k = 0; k < 3; ++k) {
      const float x = v[3 * i + k];
      if (x < b.min[k]) b.min[k] = x;
      if (x > b.max[k]) b.max[k] = x;
    }
  }
  return b;
}

// The class written when the context has none: the entity without a leading "Ifc" or "IFC".
std::string fallback_class(std::string_view entity) {
  if (entity.size() >= 3 && (entity.starts_with("Ifc") || entity.starts_with("IFC"))) entity.remove_prefix(3);
  return std::string(entity);
}

mesh::ProductMesh mesh_of_skipped(mesh::Skipped&& s) {
  mesh::ProductMesh m;
  m.global_id = std::move(s.global_id);
  m.entity = std::move(s.entity);
  m.step_id = s.step_id;
  m.world_f32 = s.world_f32;
  m.translation = s.translation;
  m.translation_f32 = s.translation_f32;
  m.origin = s.translation;
  return m;
}

// The vertices a product's quantities are taken from: the world-frame copy that the bundle frame
// carries (so a row measures what mesh_qto measures, wherever the model lies), else the mesh's own.
std::vector<float>& measured_vertices(mesh::ProductMesh& m) {
  return m.world_vertices.size() == m.vertices.size() ? m.world_vertices : m.vertices;
}

// The quantities of a row's mesh.
mesh::MeshQuantities row_quantities(const std::vector<float>& vertices, const std::vector<std::uint32_t>& indices,
                                    bool halfspace_unclipped, float unit_scale) {
  mesh::MeshQuantities q = mesh::mesh_quantities(vertices, indices, unit_scale);
  if (halfspace_unclipped) q = mesh::mark_unclipped(std::move(q));
  q.volume_mesh_m3 = std::fabs(q.volume_mesh_m3);
  return q;
}

// Measures one row's mesh into its quantities and frees the mesh.
void measure_row(InstanceRow& r, float unit_scale) {
  r.quantities = row_quantities(r.pending->vertices, r.pending->indices, r.pending->halfspace_unclipped, unit_scale);
  r.pending.reset();
}

// Two hashes of an item mesh's bytes (positions, then whole triangles), seeded per process: equal
// meshes give equal prints, and different ones differ in both unless by a 128-bit accident.
std::array<std::uint64_t, 2> item_mesh_print(const mesh::ItemInstance& inst) {
  const std::size_t ni = inst.indices.size() - inst.indices.size() % 3;
  const std::string_view v(reinterpret_cast<const char*>(inst.vertices.data()),
                           (inst.vertices.size() - inst.vertices.size() % 3) * sizeof(float));
  const std::string_view i(reinterpret_cast<const char*>(inst.indices.data()), ni * sizeof(std::uint32_t));
  return {static_cast<std::uint64_t>(absl::HashOf(v, i)), static_cast<std::uint64_t>(absl::HashOf(i, v, v.size()))};
}

// A product stored as its one item's row, if the item's mesh allows (see shared_row_key).
bool made_of_one_item(const mesh::ProductMesh& m) {
  return !m.indices.empty() && m.item_instances.size() == 1 && m.item_instances[0].item_id != 0;
}

// The shared row that a product made of the one item `inst`, whose mesh prints as `print`, is
// stored as, none when it must be a composite. The same item gives other triangles where a
// boolean cut it: the item's own id keys the row of the first bytes it gives; a boolean result of
// it with other bytes is keyed by that boolean result's id, and every later product with the same
// bytes shares that row (beams whose chains start from one extrusion and are cut alike). Nothing
// else can take the item's row.
std::optional<std::uint64_t> shared_row_key(SubstrateSink& sink, const mesh::ItemInstance& inst,
                                            const std::array<std::uint64_t, 2>& print) {
  const std::uint64_t item = inst.item_id;
  if (const auto [at, fresh] = sink.shared_item_prints.try_emplace(item, print); fresh || at->second == print) {
    return item;
  }
  if (inst.result_id == 0) return std::nullopt;
  const std::array<std::uint64_t, 3> made_of{item, print[0], print[1]};
  if (auto it = sink.boolean_result_rows.find(made_of); it != sink.boolean_result_rows.end()) return it->second;
  const std::uint64_t result = inst.result_id;
  if (const auto [at, fresh] = sink.shared_item_prints.try_emplace(result, print); !fresh && at->second != print) {
    return std::nullopt;
  }
  sink.boolean_result_rows.emplace(made_of, result);
  return result;
}

// Buffered meshes beyond this many bytes are measured where they are, before their batch is full.
constexpr std::size_t kUnmeasuredBytes = std::size_t{64} << 20;

}  // namespace

float quantity_scale(const BundleContext& context) {
  return context.unit_scale ? mesh::to_f32(*context.unit_scale) : 1.0f;
}

void measure_instance_rows(std::vector<InstanceRow>& rows, float unit_scale) {
  std::vector<InstanceRow*> todo;
  for (InstanceRow& r : rows) {
    if (r.pending) todo.push_back(&r);
  }
  if (todo.empty()) return;
  mesh::pool_for(todo.size(), [&](std::size_t i) { measure_row(*todo[i], unit_scale); });
}

namespace {

// Buffers an outcome's rows; with `prepared_on_worker`, the outcome went through
// prepare_on_worker at `unit_scale`.
void consume_outcome(mesh::MeshOutcome&& outcome, SubstrateSink& sink, bool prepared_on_worker, float unit_scale) {
  if (auto* meshed = std::get_if<mesh::Meshed>(&outcome)) {
    WorkerPrepared prepared;
    if (prepared_on_worker && meshed->worker_code == kWorkerPrepared) {
      // The worker's code says what it made.
      auto* made = static_cast<RowsPrepared*>(meshed->step_made.get());
      prepared.made = made;
      if (sink.context && unit_scale == quantity_scale(*sink.context)) prepared.quantities = std::move(made->quantities);
    }
    push_product_rows(sink, std::move(meshed->mesh), std::move(prepared));
  } else {
    push_product_rows(sink, mesh_of_skipped(std::move(std::get<mesh::Skipped>(outcome))));
  }
}

}  // namespace

void consume_bundle_mesh(mesh::MeshOutcome&& outcome, SubstrateSink& sink, mesh::MeshPassStats& /*stats*/) {
  consume_outcome(std::move(outcome), sink, false, 1.0f);
}

void consume_prepared_mesh(mesh::MeshOutcome&& outcome, SubstrateSink& sink, mesh::MeshPassStats& /*stats*/,
                           float unit_scale) {
  consume_outcome(std::move(outcome), sink, true, unit_scale);
}

void prepare_on_worker(mesh::MeshOutcome& outcome, float unit_scale,
                       const std::atomic<const BundleContext*>* context) {
  auto* meshed = std::get_if<mesh::Meshed>(&outcome);
  if (!meshed) return;
  mesh::ProductMesh& m = meshed->mesh;
  mesh::strip_cutter_segments(m);
  auto made = std::make_unique<RowsPrepared>();
  made->quantities = row_quantities(measured_vertices(m), m.indices, m.halfspace_unclipped, unit_scale);
  made->box = box_of(m.vertices);
  if (made_of_one_item(m)) {
    made->item_print = item_mesh_print(m.item_instances[0]);
    made->item_box = box_of(m.item_instances[0].vertices);
  }
  if (const BundleContext* ctx = context ? context->load(std::memory_order_acquire) : nullptr) {
    made->looked_up = true;
    made->record = ctx->find(m.global_id);
  }
  meshed->step_made = std::move(made);
  meshed->worker_code = kWorkerPrepared;
}

void push_product_rows(SubstrateSink& sink, mesh::ProductMesh&& m, WorkerPrepared prepared) {
  if (sink.first_error) return;
  if (!prepared.made) mesh::strip_cutter_segments(m);

  const BundleContext& ctx = *sink.context;
  const RowsPrepared* made = prepared.made;
  const GuidRecord* record = made && made->looked_up ? made->record : ctx.find(m.global_id);
  const ProductAttributes* attrs = record ? record->product() : nullptr;

  enum class Kind { None, Shared, Composite } kind = Kind::None;
  std::uint64_t rep_id = 0;
  if (!m.item_instances.empty() && !m.indices.empty()) {
    if (made_of_one_item(m)) {
      const auto print = made ? made->item_print : item_mesh_print(m.item_instances[0]);
      if (auto key = shared_row_key(sink, m.item_instances[0], print)) {
        kind = Kind::Shared;
        rep_id = *key;
      } else {
        kind = Kind::Composite;
        rep_id = m.step_id;
      }
    } else {
      kind = Kind::Composite;
      rep_id = m.step_id;
    }
  }

  const VertexBox box = made ? made->box : box_of(m.vertices);

  InstanceRow row;
  row.ifc_id = attrs ? attrs->ifc_id : m.step_id;
  row.cls = attrs && !attrs->cls().empty() ? std::string(attrs->cls()) : fallback_class(m.entity);
  row.source_class = attrs && !attrs->source_class().empty() ? std::string(attrs->source_class()) : m.entity;
  row.record = record;
  row.transform = mesh::kIdentityF;
  if (kind != Kind::None) row.rep_id = rep_id;
  if (kind == Kind::Shared) row.transform = mesh::mat4_mul_f32(m.world_f32, m.item_instances[0].transform);
  row.bbox_min_xyz = box.min;
  row.bbox_max_xyz = box.max;
  row.placement_xyz = m.translation_f32;
  if (box.empty) {
    row.centroid_xyz = m.translation_f32;
  } else {
    for (int k = 0; k < 3; ++k) row.centroid_xyz[k] = (box.min[k] + box.max[k]) * 0.5f;
  }
  row.vertex_count = saturate_u32(m.vertices.size() / 3);
  row.triangle_count = saturate_u32(m.indices.size() / 3);

  if (kind != Kind::None && sink.seen_rep_ids.insert(rep_id).second) {
    RepresentationRow rep;
    rep.rep_id = rep_id;
    rep.mesh_source = std::string(m.mesh_source);
    if (kind == Kind::Shared) {
      mesh::ItemInstance& inst = m.item_instances[0];
      const std::size_t nv = inst.vertices.size() / 3;
      const std::size_t ni = inst.indices.size() - inst.indices.size() % 3;
      rep.source_kind = kKindSharedOrDirect;
      rep.vertex_count = saturate_u32(nv);
      rep.triangle_count = saturate_u32(ni / 3);
      const VertexBox local = made ? made->item_box : box_of(inst.vertices);
      rep.local_bbox_min_xyz = local.min;
      rep.local_bbox_max_xyz = local.max;
      // The item's buffers serve this row only.
      rep.vertices = taken(inst.vertices, 3 * nv, false);
      rep.indices = taken(inst.indices, ni, false);
      rep.segments.push_back(SegmentEntry{std::move(inst.tag), 0, rep.triangle_count});
    } else {
      const std::size_t nv = m.vertices.size() / 3;
      const std::size_t ni = m.indices.size() - m.indices.size() % 3;
      rep.source_kind = kKindComposite;
      rep.vertex_count = saturate_u32(nv);
      rep.triangle_count = saturate_u32(ni / 3);
      // The product's buffers, unless its mesh is still to be measured below.
      const bool measured_later = !prepared.quantities;
      rep.vertices = taken(m.vertices, 3 * nv, measured_later);
      rep.indices = taken(m.indices, ni, measured_later);
      rep.segments.reserve(m.segments.size());
      for (mesh::MeshSegment& s : m.segments) {
        rep.segments.push_back(SegmentEntry{std::move(s.tag), s.index_start, s.index_count / 3});
      }
      rep.local_bbox_min_xyz = box.min;
      rep.local_bbox_max_xyz = box.max;
    }
    sink.representation_rows.push_back(std::move(rep));
    ++sink.unique_reps_written;
    if (sink.representation_rows.size() >= sink.rows_per_flush) {
      if (auto r = flush_representation_rows(sink); !r) {
        sink.first_error = r.error().wrapped("rep row-group flush failed: ");
        return;
      }
    }
  }

  row.guid = std::move(m.global_id);
  if (prepared.quantities) {
    row.quantities = std::move(*prepared.quantities);
  } else if (m.indices.empty()) {
    // Nothing to wait for: a mesh without triangles measures at once.
    row.quantities = row_quantities(measured_vertices(m), m.indices, m.halfspace_unclipped, quantity_scale(ctx));
  } else {
    std::vector<float>& vertices = measured_vertices(m);
    sink.unmeasured_bytes += vertices.size() * sizeof(float) + m.indices.size() * sizeof(std::uint32_t);
    row.pending = InstanceRow::Pending{std::move(vertices), std::move(m.indices), m.halfspace_unclipped};
  }
  sink.instance_rows.push_back(std::move(row));
  if (sink.unmeasured_bytes > kUnmeasuredBytes) {
    measure_instance_rows(sink.instance_rows, quantity_scale(ctx));
    sink.unmeasured_bytes = 0;
  }
  ++sink.instances_written;
  if (sink.instance_rows.size() >= sink.rows_per_flush) {
    if (auto r = flush_instance_rows(sink); !r) {
      sink.first_error = r.error().wrapped("instance row-group flush failed: ");
    }
  }
}

}  // namespace brenlow::bundle
