/*
 * Builds one mesh from the items of a product's body representation, or reports why the product is
 * skipped. Each item is meshed, placed in the requested frame and appended to shared vertex and
 * index arrays, with a segment and an item instance recording its index range. Large offsets are
 * worked out in double and rounded once, while the vertices themselves stay in float. Warnings and
 * failure flags gather during the loop and are judged after it, since a later item can still cause
 * the whole product to be skipped.
 */
#include "geometry/product.h"

#include <cmath>

#include "body_representation.h"
#include "geometry/step_read.h"

namespace brenlow::mesh {
namespace {

// Moves global_id and entity out of the job, so the caller has to return the result without
// reading those fields again.
Skipped skipped(std::string_view reason, MeshJob& job, std::vector<std::string> warnings) {
  Skipped s;
  s.reason = reason;
  s.step_id = job.step_id;
  s.global_id = std::move(job.global_id);
  s.entity = std::move(job.entity);
  s.world_f32 = job.world_f32;
  s.translation = job.translation;
  s.translation_f32 = job.translation_f32;
  s.warnings = std::move(warnings);
  return s;
}

// Uses only the 3x3 part of `a`; the translation comes from `f`, and a[12] to a[14] are ignored.
Vec3f apply3(const Mat4f& a, Vec3f v, Vec3f f) {
  return {((v.x * a[0] + v.y * a[4]) + v.z * a[8]) + f.x, ((v.x * a[1] + v.y * a[5]) + v.z * a[9]) + f.y,
          ((v.x * a[2] + v.y * a[6]) + v.z * a[10]) + f.z};
}

// A bounded half-space carried by an item, re-expressed in the frame of the product's vertices.
BoundedHalfSpace reexpress(const BoundedHalfSpace& h, const Mat4f& a, Vec3f f) {
  BoundedHalfSpace out;
  out.boundary = h.boundary;
  out.inner_boundaries = h.inner_boundaries;
  // The same matrix that apply3 applies to the vertices, written out in full: the 3x3 part of `a`
  // with `f` as translation. The boundary rings are copied unchanged because the change of frame
  // goes into `transform`.
  Mat4f af = a;
  af[3] = 0.0f;
  af[7] = 0.0f;
  af[11] = 0.0f;
  af[12] = f.x;
  af[13] = f.y;
  af[14] = f.z;
  af[15] = 1.0f;
  out.transform = mat4_mul_f32(af, h.transform);
  const Vec3f a0 = column(a, 0), a1 = column(a, 1), a2 = column(a, 2);
  // These cross products divided by the determinant form the inverse transpose, which keeps a
  // normal perpendicular to its plane under uneven scaling. Doubling x turns the direction (1, 1,
  // 0) into (0.5, 1, 0), whereas multiplying by `a` itself would give (2, 1, 0), which is no
  // longer perpendicular.
  const Vec3f c12 = cross(a1, a2), c20 = cross(a2, a0), c01 = cross(a0, a1);
  const float det = dot(a0, c12);
  const Vec3f n = h.normal;
  const Vec3f sum = c12 * n.x + c20 * n.y + c01 * n.z;
  const Vec3f big_n{sum.x / det, sum.y / det, sum.z / det};
  const float inv = 1.0f / std::sqrt(dot(big_n, big_n));
  // A zero determinant or zero normal makes `inv` 0, infinite or NaN; each fails this test and
  // gives a zero normal.
  out.normal = (std::isfinite(inv) && inv > 0.0f) ? big_n * inv : Vec3f{0, 0, 0};
  out.point = apply3(a, h.point, f);
  return out;
}

std::array<float, 3> round3(const Vec3d& v) { return {to_f32(v.x), to_f32(v.y), to_f32(v.z)}; }

}  // namespace

std::string_view mesh_source_of(std::string_view first_tag) {
  const std::size_t bar = first_tag.rfind('|');
  const std::string_view last = bar == std::string_view::npos ? first_tag : first_tag.substr(bar + 1);
  for (std::string_view s : kMeshSourceTags) {
    // Returns the table's entry, not a view into the caller's tag.
    if (s == last) return s;
  }
  return kCompositeSource;
}

MeshOutcome mesh_product(const EntityTable& t, ItemMeshCache& cache, const StyleIndex& styles,
                         std::uint8_t frame_mode, MeshJob job) {
  if (!job.representation) return skipped(kSkipNoRepresentation, job, {});

  std::optional<StepId> body;
  if (auto sel = select_body_representation(t, *job.representation)) {
    body = sel->id;
  } else {
    // Without a selected body, the first shape representation is used.
    std::vector<StepId> reps = shape_representations(t, *job.representation);
    if (!reps.empty()) body = reps.front();
  }
  const std::vector<StepId> items = body ? representation_items(t, *body) : std::vector<StepId>{};
  if (items.empty()) return skipped(kSkipNoBodyItems, job, {});

  const Mat4d& w = job.world;
  const Mat4f& wf = job.world_f32;
  ProductMesh pm;
  std::vector<std::string> warnings;
  bool have_r = false;
  Vec3d r_origin;
  bool finite = true;  // every placed vertex and origin
  // Shared by all items, so limits reached in one item count for the whole product.
  ItemWalk walk;

  for (StepId item : items) {
    std::vector<ItemMesh> elements = mesh_item(t, item, cache, walk);
    if (walk.over_budget) break;
    for (ItemMesh& e : elements) {
      if (auto* u = std::get_if<Unhandled>(&e)) {
        warnings.push_back(std::string(u->prefix) + u->keyword);
        continue;
      }
      ItemMeshData& m = std::get<ItemMeshData>(e);
      for (std::string_view f : m.flags) {
        // A boolean kept larger (or smaller) than it is: its volume is not the product's.
        if (f == "halfspace_unclipped" || f == "boolean_fallback") pm.halfspace_unclipped = true;
      }
      const Mat4f& tm = m.transform;
      const Mat4d t64 = widen(tm);
      const Vec3d o{m.mesh.origin[0], m.mesh.origin[1], m.mesh.origin[2]};
      const Mat4f mf = mat4_mul_f32(wf, tm);
      // The item's vertices are relative to `o`, so this is where their local zero lands in the
      // world, in double.
      const Vec3d p = transform_point(mat4_mul_f64(w, t64), o);
      // The first handled element sets the origin, even if it has no triangles. If it lies at x =
      // 500000.25 and the next at 500003.5, the world-frame offsets are 0 and 3.25, small enough
      // for a float to hold finely.
      if (!have_r) {
        have_r = true;
        r_origin = p;
      }
      finite = finite && std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
      const Mat4f* a = &mf;
      Vec3d f64;
      if (frame_mode == kFrameWorld) {
        f64 = p - r_origin;
      } else if (frame_mode == kFrameAbsolute) {
        f64 = p;
      } else {
        // The local frame leaves out the product's world matrix for both the vertices and the
        // offset.
        a = &tm;
        f64 = transform_point(t64, o);
      }
      const std::array<float, 3> fr = round3(f64);
      const Vec3f f{fr[0], fr[1], fr[2]};

      // Must be read before the vertices are appended. With 8 vertices present, the item's index 2
      // becomes 10.
      const std::size_t base = pm.vertices.size() / 3;
      const std::size_t triples = m.mesh.vertices.size() / 3;
      // Appends the item's vertices placed by `a` and then moved by `by`; false when one of them
      // is not finite.
      auto place = [&](Vec3f by, std::vector<float>& out) {
        bool ok = true;
        out.reserve(out.size() + 3 * triples);
        for (std::size_t i = 0; i < triples; ++i) {
          const Vec3f v{m.mesh.vertices[3 * i], m.mesh.vertices[3 * i + 1], m.mesh.vertices[3 * i + 2]};
          const Vec3f q = apply3(*a, v, by);
          ok = ok && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z);
          out.insert(out.end(), {q.x, q.y, q.z});
        }
        return ok;
      };
      // `place` stands on the left so that it runs even after an earlier failure; otherwise the
      // indices added below would refer to vertices never appended.
      finite = place(f, pm.vertices) && finite;
      if (frame_mode == kFrameAbsolute) {
        // The bundle frame keeps the vertices as the world frame places them as well, to measure on.
        const std::array<float, 3> wr = round3(p - r_origin);
        // Appended in step with `vertices`, so the same indices serve both arrays.
        place(Vec3f{wr[0], wr[1], wr[2]}, pm.world_vertices);
      }

      const std::size_t start = pm.indices.size();
      const std::uint32_t base32 = static_cast<std::uint32_t>(base);
      pm.indices.reserve(start + m.mesh.indices.size());
      for (std::uint32_t i : m.mesh.indices) pm.indices.push_back(i + base32);

      // Comes before the empty check, so an item without triangles still passes on its half-space.
      if (m.bounded_halfspace) pm.bounded_halfspaces.push_back(reexpress(*m.bounded_halfspace, *a, f));

      const std::size_t count = m.mesh.indices.size();
      if (count == 0) continue;

      std::string tag;
      // Flags go in last to first and the source ends the tag: flags a, b with source s give
      // "b|a|s". mesh_source_of relies on that ending.
      for (auto it = m.flags.rbegin(); it != m.flags.rend(); ++it) {
        tag.append(*it);
        tag.push_back('|');
      }
      tag.append(m.source);
      pm.segments.push_back({tag, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(count)});

      ItemInstance inst;
      // The instance takes the unplaced vertices, so this has to follow the placing and index
      // copying above.
      inst.vertices = std::move(m.mesh.vertices);
      inst.indices = std::move(m.mesh.indices);
      inst.tag = std::move(tag);
      inst.item_id = m.item_id;
      inst.result_id = m.result_id;
      inst.origin = {p.x, p.y, p.z};
      inst.transform = tm;
      const Vec3f of{to_f32(o.x), to_f32(o.y), to_f32(o.z)};
      for (int r = 0; r < 3; ++r) {
        // Folds the mesh origin into the translation, since the instance's vertices are relative
        // to it. With scale 2, translation 1 and origin 3 along x, the new translation is 7, and a
        // vertex at 0.5 lands at 8, the same as 2 * 3.5 + 1.
        inst.transform[12 + r] = of.x * tm[r] + of.y * tm[4 + r] + of.z * tm[8 + r] + tm[12 + r];
      }
      if (auto it = styles.item_colours.find(m.item_id); it != styles.item_colours.end()) inst.colour = it->second;
      inst.index_start = static_cast<std::uint32_t>(start);
      inst.index_count = static_cast<std::uint32_t>(count);
      pm.item_instances.push_back(std::move(inst));
    }
  }

  if (walk.depth_exceeded) {
    warnings.emplace_back(kWarnMappedDepth);
    // What the dropped mapped item held (a part, or a cutter of a difference) is missing from
    // the mesh: its measured volume is not the product's.
    pm.halfspace_unclipped = true;
  }
  // Running over budget discards even the items already meshed, unlike the depth case above, which
  // keeps them.
  if (walk.over_budget) {
    warnings.emplace_back(walk.tree_depth_exceeded ? kWarnBooleanDepth : kWarnItemBudget);
    return skipped(kSkipItemUnhandled, job, std::move(warnings));
  }
  if (pm.indices.empty()) return skipped(kSkipItemUnhandled, job, std::move(warnings));
  // Overflowing or undefined numbers in the model: no consumer can place, measure or draw such a
  // mesh, so the product is skipped rather than handed on with NaN or infinite positions.
  if (!finite) return skipped(kSkipNonFinite, job, std::move(warnings));

  // The first segment names the source of the whole product, even if later segments differ.
  pm.mesh_source = pm.segments.empty() ? kCompositeSource : mesh_source_of(pm.segments.front().tag);
  if (auto it = styles.product_colours.find(job.step_id); it != styles.product_colours.end()) pm.colour = it->second;
  pm.global_id = std::move(job.global_id);
  pm.entity = std::move(job.entity);
  pm.step_id = job.step_id;
  pm.world_f32 = job.world_f32;
  pm.translation = job.translation;
  pm.translation_f32 = job.translation_f32;
  // Filled in every frame mode; adding it to world-frame vertices gives world positions.
  pm.origin = {r_origin.x, r_origin.y, r_origin.z};

  Meshed out;
  out.source_tags.reserve(pm.segments.size());
  // The tags and the triangle count have to be taken before `pm` is moved into the result.
  for (const MeshSegment& s : pm.segments) out.source_tags.push_back(s.tag);
  out.triangle_count = pm.indices.size() / 3;
  out.mesh = std::move(pm);
  out.warnings = std::move(warnings);
  return out;
}

}  // namespace brenlow::mesh
