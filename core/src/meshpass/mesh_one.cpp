/*
 * Extracts a single product's mesh in steps meant to run in order: a GlobalId gives a record id,
 * mesh_one_ids adds the openings a cut needs, mesh_listed_products meshes that list,
 * select_mesh_one strips or cuts and picks out the target, and mesh_buffers_f64 writes the bytes.
 * mesh_one_ids and select_mesh_one need the same voids columns and cut flag, or the cut lacks its
 * openings.
 */
#include "meshpass/mesh_one.h"

#include <algorithm>
#include <bit>
#include <type_traits>
#include <cstring>

#include "cut/cutter_strip.h"
#include "geometry/item_mesh.h"
#include "geometry/placement.h"
#include "geometry/product.h"
#include "geometry/step_read.h"
#include "geometry/styles.h"
#include "schema_names.h"

namespace brenlow::mesh {
namespace {

template <class T>
void append_le(std::string& out, T v) {
  static_assert(std::is_trivially_copyable_v<T>);
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  // Reversed on a big-endian machine, so the bytes come out the same on either kind.
  if constexpr (std::endian::native == std::endian::big) std::reverse(b, b + sizeof(T));
  out.append(b, sizeof(T));
}

}  // namespace

std::optional<StepId> find_product(const ModelIndex& index, std::string_view guid) {
  const ProductColumns& p = index.products;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p.guid[i] == guid) return p.step_id[i];
  }
  return std::nullopt;
}

std::optional<MeshJob> product_job(const EntityTable& t, StepId id, PlacementResolver& placements) {
  auto r = get_record(t, id);
  if (!r || !is_product_type(r->keyword)) return std::nullopt;
  ArgList a = new_arg_list(12);
  split_args_into(r->args, a);
  MeshJob job;
  StepValue gid = arg_value(a, 0);
  if (gid.is_text()) job.global_id = std::move(gid.text());
  job.entity = canonical_spelling(r->keyword);
  job.step_id = id;
  if (a.size() >= 7) job.representation = arg_ref(a, 6);
  // A record with fewer than six arguments, or with no reference in the sixth, gets the identity
  // matrix.
  std::optional<StepId> placement = a.size() >= 6 ? arg_ref(a, 5) : std::nullopt;
  job.world = placement ? placements.resolve(*placement) : kIdentityD;
  for (int i = 0; i < 16; ++i) job.world_f32[i] = to_f32(job.world[i]);
  const Vec3d tr = transform_point(job.world, Vec3d{0, 0, 0});
  // Taken from the rounded matrix, so it agrees with world_f32 and may differ from the rounded
  // double translation.
  const Vec3f trf = transform_point(job.world_f32, Vec3f{0, 0, 0});
  job.translation = {tr.x, tr.y, tr.z};
  job.translation_f32 = {trf.x, trf.y, trf.z};
  return job;
}

std::vector<ProductMesh> mesh_listed_products(const EntityTable& t, const std::vector<StepId>& ids,
                                              std::uint8_t frame_mode, BooleanMode booleans) {
  std::vector<ProductMesh> kept;
  if (t.ids.empty()) return kept;
  const StyleIndex styles = build_style_index(t);
  PlacementResolver placements(t);
  ItemMeshCache cache(booleans);
  for (StepId id : ids) {
    std::optional<MeshJob> job = product_job(t, id, placements);
    if (!job) continue;
    MeshOutcome o = mesh_product(t, cache, styles, frame_mode, std::move(*job));
    // Other outcomes leave no entry, so the result can be shorter than ids: match its meshes by
    // step_id, not by position.
    if (auto* m = std::get_if<Meshed>(&o)) kept.push_back(std::move(m->mesh));
  }
  return kept;
}

std::vector<StepId> mesh_one_ids(const VoidsColumns& voids, StepId target, bool cut) {
  std::vector<StepId> ids{target};
  if (!cut) return ids;
  if (std::find(voids.opening.begin(), voids.opening.end(), target) != voids.opening.end()) return {};
  const std::size_t n = std::min(voids.opening.size(), voids.host.size());
  // Openings {7, 8, 7} with hosts {3, 4, 3} and target 3 give {3, 7, 7}.
  for (std::size_t k = 0; k < n; ++k) {
    if (voids.host[k] == target && voids.opening[k] != target) ids.push_back(voids.opening[k]);
  }
  return ids;
}

std::optional<ProductMesh> select_mesh_one(std::vector<ProductMesh> kept, StepId target, bool cut, bool keep_cutters,
                                           const VoidsColumns& voids, float scale, CutOpeningsStats& stats) {
  std::optional<ProductMesh> result;
  if (!cut) {
    for (ProductMesh& m : kept) {
      if (m.step_id != target) continue;
      if (!keep_cutters) strip_cutter_segments(m);
      return std::move(m);
    }
    return std::nullopt;
  }
  CrossProductCut cross = new_cross_product_cut(voids.opening, voids.host);
  for (ProductMesh& m : kept) {
    // No value means the cross cut took the mesh; held hosts come back from
    // finish_cross_product_cut below.
    std::optional<ProductMesh> now = route_product_for_cut(cross, std::move(m));
    if (!now) continue;
    tally_cut_outcome(cut_product_mesh(*now, scale), stats);
    // The loop must go on past the target: its openings follow it in the list and have to be
    // routed before the finish.
    if (now->step_id == target) result = std::move(*now);
  }
  for (CutHost& h : finish_cross_product_cut(cross, scale)) {
    tally_cut_host(h, stats);
    if (h.mesh.step_id == target) result = std::move(h.mesh);
  }
  return result;
}

MeshBuffers64 mesh_buffers_f64(const ProductMesh& m, bool world, double scale) {
  MeshBuffers64 out;
  const std::size_t n = m.vertices.size() / 3;
  out.vertices.reserve(n * 24);
  for (std::size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) {
      const double v = static_cast<double>(m.vertices[3 * i + k]);
      // Widened to double before the origin is added, which keeps digits a float sum would lose:
      // 1.5 with origin 1000 and scale 0.001 gives 1.0015.
      append_le(out.vertices, world ? (v + m.origin[k]) * scale : v);
    }
  }
  out.indices.reserve(m.indices.size() * 4);
  for (std::uint32_t i : m.indices) append_le(out.indices, i);
  // world_f32 is stored column by column and placement row by row, so row 1 takes w[1], w[5], w[9]
  // and then translation[1], the double value.
  const Mat4f& w = m.world_f32;
  for (int r = 0; r < 3; ++r) {
    out.placement[4 * r] = w[r];
    out.placement[4 * r + 1] = w[4 + r];
    out.placement[4 * r + 2] = w[8 + r];
    out.placement[4 * r + 3] = m.translation[r];
  }
  out.placement[12] = w[3];
  out.placement[13] = w[7];
  out.placement[14] = w[11];
  out.placement[15] = w[15];
  return out;
}

}  // namespace brenlow::mesh
