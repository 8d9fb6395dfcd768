/*
 * Meshes one representation item by choosing a kernel from its record's keyword. mesh_item checks
 * the walk's budget, then the cache, and only then reads the record and runs a kernel; mapped
 * items call it again for each item they refer to. An ItemWalk is passed by reference through that
 * recursion, so its depth, visit and size counts cover the whole walk. The cache may be shared
 * between threads through its shard locks, but the walk has no lock and must stay with one thread.
 * A result is counted first and then offered to the cache, which keeps it only if admit agrees.
 */
#include "geometry/item_mesh.h"

#include <absl/hash/hash.h>

#include <mutex>

#include "geometry/clip/boolean.h"
#include "geometry/brep.h"
#include "geometry/csg_primitives.h"
#include "geometry/curve_set.h"
#include "geometry/extrusion.h"
#include "geometry/faceset.h"
#include "geometry/clip/halfspace.h"
#include "geometry/placement.h"
#include "geometry/revolved.h"
#include "geometry/step_read.h"

namespace brenlow::mesh {

// ---- cache ----------------------------------------------------------------------------------

const ItemMeshCache::Shard& ItemMeshCache::shard(StepId id) const {
  // The non-const overload must use the same hash and modulus, or lookup would search a different
  // shard from the one insert wrote to.
  return shards_[absl::Hash<StepId>{}(id) % kShards];
}
ItemMeshCache::Shard& ItemMeshCache::shard(StepId id) { return shards_[absl::Hash<StepId>{}(id) % kShards]; }

std::optional<std::vector<ItemMesh>> ItemMeshCache::lookup(StepId id) const {
  const Shard& s = shard(id);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(id);
  if (it == s.map.end()) return std::nullopt;
  std::vector<ItemMesh> out;
  out.reserve(it->second.size());
  for (const CachedItemMesh& c : it->second) {
    ItemMeshData m;
    // The cached entry holds only mesh and source, so the id is set again here and the remaining
    // fields keep their defaults. Results that need more than that must not be cached.
    m.item_id = id;
    m.mesh = c.mesh;
    m.source = c.source;
    out.emplace_back(std::move(m));
  }
  return out;
}

void ItemMeshCache::insert(StepId id, std::vector<CachedItemMesh> result) {
  Shard& s = shard(id);
  std::unique_lock lock(s.mu);
  // Two threads can miss the same id and both mesh it, since no lock is held in between. The later
  // insert then simply replaces the earlier one.
  s.map.insert_or_assign(id, std::move(result));
}

bool ItemMeshCache::admit(StepId id, bool shared) {
  Shard& s = shard(id);
  std::unique_lock lock(s.mu);
  if (shared) {
    s.met_once.erase(id);
    return true;
  }
  // For an item that is not shared, the first call notes the id and returns false; the second
  // finds and removes the note and returns true. Testing and changing the set under one exclusive
  // lock keeps two threads from both being told they were first.
  if (s.met_once.erase(id) != 0) return true;
  s.met_once.insert(id);
  return false;
}

bool ItemMeshCache::contains(StepId id) const {
  const Shard& s = shard(id);
  std::shared_lock lock(s.mu);
  return s.map.contains(id);
}

// ---- helpers --------------------------------------------------------------------------------

namespace {

// Appends the UTF-8 encoding of U+FFFD.
void append_replacement(std::string& out) { out.append("\xEF\xBF\xBD"); }

// Decodes `s` as UTF-8, replacing each maximal invalid subsequence by U+FFFD.
std::string decode_lenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    // The second byte's range is narrowed after four lead bytes: E0 and F0 exclude overlong forms,
    // ED excludes surrogates, and F4 excludes values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A continuation byte or a byte that can never lead a sequence is replaced on its own.
    if (len == 0) {
      append_replacement(out);
      ++i;
      continue;
    }
    std::size_t k = 1;
    while (k < len && i + k < n) {
      const unsigned char b = p[i + k];
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == len) {
      out.append(s.substr(i, len));
    } else {
      append_replacement(out);
    }
    // k counts the bytes accepted so far and is at least 1, so the loop advances. A byte that
    // broke the sequence is not consumed: E2 82 41 gives one U+FFFD and then the letter A.
    i += k;
  }
  return out;
}

void account(ItemWalk& walk, const OffsetMesh& m) {
  // Indices come three to a triangle and vertices as three flat coordinates, hence both divisions.
  // The flag is only ever set here, so once a walk is over budget it stays so.
  walk.triangles += m.indices.size() / 3;
  walk.vertices += m.vertices.size() / 3;
  if (walk.triangles > kMaxProductTriangles || walk.vertices > kMaxProductVertices) walk.over_budget = true;
}

// Results of these keywords carry flags, a mapping transform or a bounded half-space, which a
// cached entry does not hold, so they are never memoised.
bool never_memoised(std::string_view k) {
  return ascii_iequals(k, "IFCCSGSOLID") || ascii_iequals(k, "IFCMAPPEDITEM") ||
         ascii_iequals(k, "IFCBOOLEANRESULT") || ascii_iequals(k, "IFCBOOLEANCLIPPINGRESULT") ||
         ascii_iequals(k, "IFCPOLYGONALBOUNDEDHALFSPACE");
}

// The source tag of a face-based item kind (B-reps, surface models, tessellated face sets).
std::optional<std::string_view> face_item_source(std::string_view k) {
  // mesh_item picks the kernel by comparing the tag returned here, so the tag serves as dispatch
  // key as well as label. A new tag that it does not test for would go to mesh_brep.
  if (ascii_iequals(k, "IFCFACETEDBREP") || ascii_iequals(k, "IFCMANIFOLDSOLIDBREP")) return kMeshSourceTags[4];
  if (ascii_iequals(k, "IFCADVANCEDBREP")) return kMeshSourceTags[5];
  if (ascii_iequals(k, "IFCFACEBASEDSURFACEMODEL")) return kMeshSourceTags[6];
  if (ascii_iequals(k, "IFCSHELLBASEDSURFACEMODEL")) return kMeshSourceTags[7];
  if (ascii_iequals(k, "IFCTRIANGULATEDFACESET")) return kMeshSourceTags[3];
  if (ascii_iequals(k, "IFCPOLYGONALFACESET")) return kMeshSourceTags[2];
  return std::nullopt;
}

std::vector<ItemMesh> mesh_mapped_item(const EntityTable& t, const ArgList& a, ItemMeshCache& cache,
                                       ItemWalk& walk) {
  auto source = arg_ref(a, 0);
  if (!source) return {};
  const StepValue target = arg_value(a, 1);
  auto map = fetch_as(t, *source, "IFCREPRESENTATIONMAP");
  if (!map) return {};
  ArgList ma = split_args(map->args);
  const StepValue origin = arg_value(ma, 0);
  auto rep = arg_ref(ma, 1);
  if (!rep) return {};
  const Mat4f o = origin.is_ref() ? axis2_placement_f32(t, origin.ref()) : kIdentityF;
  const Mat4f g = target.is_ref() ? cartesian_transformation_operator(t, target.ref()) : kIdentityF;
  const Mat4f mmap = mat4_mul_f32(g, o);

  // Tested before the counters are raised, so this return leaves them balanced. Only this mapped
  // item is lost; its siblings are still meshed.
  if (walk.mapped_depth >= kMaxReferenceDepth) {
    walk.depth_exceeded = true;
    return {};
  }
  // From here mesh_item counts each item as a nested visit, and the raised mapped_depth makes it
  // treat their results as shared for the cache.
  ++walk.depth;
  ++walk.mapped_depth;
  std::vector<ItemMesh> out;
  for (StepId item : representation_items(t, *rep)) {
    std::vector<ItemMesh> inner = mesh_item(t, item, cache, walk);
    for (ItemMesh& e : inner) {
      if (auto* m = std::get_if<ItemMeshData>(&e)) {
        // Each level puts its own map on the left, so nested maps build up as outer * (inner *
        // item). The elements are this call's own copies, so neither the transform nor the changed
        // tag reaches the cached entry.
        m->transform = mat4_mul_f32(mmap, m->transform);
        if (m->source == "extrusion") m->source = kMeshSourceTags[1];
      }
      out.push_back(std::move(e));
    }
    // Leaves the loop rather than the function, so the counters below are restored and the
    // elements gathered so far are returned.
    if (walk.over_budget) break;
  }
  --walk.mapped_depth;
  --walk.depth;
  return out;
}

// Extruded and revolved area solids. One that gives no mesh is counted under what its kernel
// names (the profile class it cannot sweep, or the solid as invalid), else under its own keyword.
std::vector<ItemMesh> swept_item_mesh(const EntityTable& t, StepId id, std::string_view k, bool extruded) {
  Unhandled why;
  std::optional<OffsetMesh> m = extruded ? mesh_extruded_area_solid(t, id, &why) : mesh_revolved_area_solid(t, id, &why);
  if (!m) {
    // A reason given by the kernel is more precise than the item's class, so the item's keyword is
    // only the fallback.
    if (why.keyword.empty()) why.keyword = uppercase_type_name(k);
    std::vector<ItemMesh> out;
    out.emplace_back(std::move(why));
    return out;
  }
  return single_item_mesh(id, k, std::move(m), extruded ? kMeshSourceTags[0] : kMeshSourceTags[23]);
}

// Primitive and line-work items: one kernel each, one source tag each.
struct SolidKernel {
  std::optional<OffsetMesh> (*mesh)(const EntityTable&, StepId);
  std::string_view source;
};

std::optional<SolidKernel> solid_kernel(std::string_view k) {
  static constexpr struct {
    std::string_view keyword;
    SolidKernel kernel;
  } kTable[] = {
      {"IFCBLOCK", {mesh_block, "csg_block"}},
      {"IFCSPHERE", {mesh_sphere, "csg_sphere"}},
      {"IFCRECTANGULARPYRAMID", {mesh_rectangular_pyramid, "csg_pyramid"}},
      {"IFCRIGHTCIRCULARCONE", {mesh_right_circular_cone, "csg_cone"}},
      {"IFCRIGHTCIRCULARCYLINDER", {mesh_right_circular_cylinder, "csg_cylinder"}},
      {"IFCGEOMETRICCURVESET", {mesh_geometric_curve_set, "curve_set"}},
      {"IFCGEOMETRICSET", {mesh_geometric_curve_set, "curve_set"}},
  };
  for (const auto& row : kTable) {
    if (ascii_iequals(k, row.keyword)) return row.kernel;
  }
  return std::nullopt;
}

// Boolean results, CSG solids and half-space solids. None for every other keyword.
std::optional<std::vector<ItemMesh>> clipping_items(const EntityTable& t, StepId id, std::string_view k,
                                                    ItemMeshCache& cache, ItemWalk& walk) {
  if (ascii_iequals(k, "IFCBOOLEANRESULT") || ascii_iequals(k, "IFCBOOLEANCLIPPINGRESULT")) {
    return mesh_boolean_result(t, id, cache, walk);
  }
  if (ascii_iequals(k, "IFCCSGSOLID")) return mesh_csg_solid(t, id, cache, walk);
  if (ascii_iequals(k, "IFCHALFSPACESOLID") || ascii_iequals(k, "IFCBOXEDHALFSPACE")) {
    auto slab = mesh_halfspace_slab(t, id);
    // An empty list means that the class is handled but gave no shape, whereas nullopt at the end
    // means that the class is not handled here. mesh_item turns only the latter into an Unhandled
    // element.
    if (!slab) return std::vector<ItemMesh>{};
    return single_item_mesh(id, k, std::move(slab->mesh), slab->agreement ? kMeshSourceTags[15] : kMeshSourceTags[16]);
  }
  if (ascii_iequals(k, "IFCPOLYGONALBOUNDEDHALFSPACE")) {
    auto prism = mesh_bounded_halfspace_prism(t, id);
    if (!prism) return std::vector<ItemMesh>{};
    // Filled in by hand because single_item_mesh has no way to pass on the half-space record.
    ItemMeshData m;
    m.item_id = id;
    m.mesh = std::move(prism->mesh);
    m.source = prism->agreement ? kMeshSourceTags[13] : kMeshSourceTags[14];
    m.bounded_halfspace = std::move(prism->record);
    std::vector<ItemMesh> out;
    out.emplace_back(std::move(m));
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string uppercase_type_name(std::string_view keyword) {
  if (!is_valid_utf8(keyword)) return decode_lenient(keyword);
  std::string out(keyword);
  for (char& c : out) c = static_cast<char>(ascii_upper(static_cast<unsigned char>(c)));
  return out;
}

std::vector<ItemMesh> single_item_mesh(StepId id, std::string_view keyword, std::optional<OffsetMesh> mesh,
                                       std::string_view source) {
  std::vector<ItemMesh> out;
  if (mesh) {
    ItemMeshData m;
    m.item_id = id;
    m.mesh = std::move(*mesh);
    m.source = source;
    out.emplace_back(std::move(m));
  } else {
    out.emplace_back(Unhandled{uppercase_type_name(keyword)});
  }
  return out;
}

std::vector<StepId> representation_items(const EntityTable& t, StepId rep) {
  auto r = fetch_as(t, rep, "IFCSHAPEREPRESENTATION");
  if (!r) return {};
  ArgList a = split_args(r->args);
  auto inner = arg_list(a, 3);
  if (!inner) return {};
  return parse_ref_list(*inner);
}

std::optional<Vec3f> direction_attribute_f32(const EntityTable& t, const ArgList& args, std::size_t index) {
  auto id = arg_ref(args, index);
  if (!id) return std::nullopt;
  return read_direction_f32(t, *id);
}

Mat4f cartesian_transformation_operator(const EntityTable& t, StepId id) {
  auto r = get_record(t, id);
  if (!r) return kIdentityF;
  const bool uniform = ascii_iequals(r->keyword, "IFCCARTESIANTRANSFORMATIONOPERATOR3D");
  const bool nonuniform = ascii_iequals(r->keyword, "IFCCARTESIANTRANSFORMATIONOPERATOR3DNONUNIFORM");
  if (!uniform && !nonuniform) return kIdentityF;
  ArgList a = split_args(r->args);
  const std::size_t n = a.size();

  // A missing axis falls back to the matching coordinate axis. Normalising removes the length of
  // the given vector, so scale comes only from the factors read below.
  const Vec3f x = normalised(direction_attribute_f32(t, a, 0).value_or(Vec3f{1, 0, 0}));
  const Vec3f y = normalised(direction_attribute_f32(t, a, 1).value_or(Vec3f{0, 1, 0}));

  Vec3f l{0, 0, 0};
  if (n >= 3) {
    if (auto pid = arg_ref(a, 2)) l = read_cartesian_point_f32(t, *pid).value_or(l);
  }

  float s = 1.0f;
  if (n >= 4) {
    if (auto v = arg_real(a, 3)) s = to_f32(*v);
  }
  // Without a third axis, z is x cross y, which completes a right-handed frame: the default axes
  // give (0, 0, 1).
  const Vec3f z = normalised(direction_attribute_f32(t, a, 4).value_or(cross(x, y)));
  // The uniform factor stands in for each one not given. A non-uniform operator with scale 2,
  // second factor 3 and no third gives 2, 3, 2; for a uniform operator the extra arguments are not
  // read.
  float s2 = s, s3 = s;
  if (nonuniform) {
    if (n >= 6) {
      if (auto v = arg_real(a, 5)) s2 = to_f32(*v);
    }
    if (n >= 7) {
      if (auto v = arg_real(a, 6)) s3 = to_f32(*v);
    }
  }
  // Each group of four is one scaled axis, and the last group holds the translation, which is not
  // scaled.
  return {s * x.x, s * x.y, s * x.z, 0, s2 * y.x, s2 * y.y, s2 * y.z, 0,
          s3 * z.x, s3 * z.y, s3 * z.z, 0, l.x, l.y, l.z, 1};
}

void account_item_meshes(ItemWalk& walk, const std::vector<ItemMesh>& items) {
  for (const ItemMesh& e : items) {
    if (const auto* m = std::get_if<ItemMeshData>(&e)) account(walk, m->mesh);
  }
}

std::vector<ItemMesh> mesh_item(const EntityTable& t, StepId id, ItemMeshCache& cache, ItemWalk& walk) {
  if (walk.over_budget) return {};
  // Directly listed items have depth 0 and skip the count. The limit itself is still allowed; the
  // next visit sets over_budget, after which each further call returns at the test above.
  if (walk.depth > 0 && ++walk.nested_visits > kMaxNestedItemVisits) {
    walk.over_budget = true;
    return {};
  }
  if (auto hit = cache.lookup(id)) {
    // A hit costs no kernel run but still adds its triangles to the product, so many uses of one
    // cached mesh cannot slip past the size budget. lookup builds only ItemMeshData elements, so
    // std::get cannot throw.
    for (const ItemMesh& e : *hit) account(walk, std::get<ItemMeshData>(e).mesh);
    return std::move(*hit);
  }
  auto r = get_record(t, id);
  if (!r) return {};
  const std::string_view k = r->keyword;

  std::vector<ItemMesh> out;
  if (ascii_iequals(k, "IFCEXTRUDEDAREASOLID")) {
    out = swept_item_mesh(t, id, k, true);
  } else if (ascii_iequals(k, "IFCREVOLVEDAREASOLID")) {
    out = swept_item_mesh(t, id, k, false);
  } else if (auto faces = face_item_source(k)) {
    // Face-based items: a kernel that outgrows the work bound puts the product over its budget.
    FaceWork work;
    std::optional<OffsetMesh> m;
    if (*faces == kMeshSourceTags[3]) {
      m = mesh_triangulated_face_set(t, id);
    } else if (*faces == kMeshSourceTags[2]) {
      m = mesh_polygonal_face_set(t, id, work);
    } else if (*faces == kMeshSourceTags[6]) {
      m = mesh_face_based_surface_model(t, id, work);
    } else if (*faces == kMeshSourceTags[7]) {
      m = mesh_shell_based_surface_model(t, id, work);
    } else {
      m = mesh_brep(t, id, work);
    }
    // Returns before the result is counted or cached, so a mesh cut short by the work bound is
    // never kept for later lookups.
    if (work.exceeded) {
      walk.over_budget = true;
      return {};
    }
    out = single_item_mesh(id, k, std::move(m), *faces);
  } else if (auto kernel = solid_kernel(k)) {
    out = single_item_mesh(id, k, kernel->mesh(t, id), kernel->source);
  } else if (ascii_iequals(k, "IFCMAPPEDITEM")) {
    // Returns directly because the nested mesh_item calls have already counted each mesh. Passing
    // through account_item_meshes below would count a mapped mesh of 1000 triangles as 2000.
    return mesh_mapped_item(t, split_args(r->args), cache, walk);
  } else if (auto rows = clipping_items(t, id, k, cache, walk)) {
    out = std::move(*rows);
  } else {
    // Every other class, including those whose kernels are not part of this build yet.
    out.emplace_back(Unhandled{uppercase_type_name(k)});
  }

  account_item_meshes(walk, out);
  bool memoise = !never_memoised(k);
  for (const ItemMesh& e : out) {
    // One element that is not a mesh keeps the whole result out of the cache, which has no form
    // for it. An empty result passes this loop and can be stored, so a half-space without a slab
    // is remembered as an empty list.
    if (!std::holds_alternative<ItemMeshData>(e)) memoise = false;
  }
  // admit changes the set of noted ids, so it must come second: results that cannot be stored then
  // leave no note behind.
  if (memoise && cache.admit(id, walk.mapped_depth > 0)) {
    std::vector<CachedItemMesh> cached;
    cached.reserve(out.size());
    for (const ItemMesh& e : out) {
      const auto& m = std::get<ItemMeshData>(e);
      // The mesh is copied, not moved, because out is still returned to the caller.
      cached.push_back({m.mesh, m.source});
    }
    cache.insert(id, std::move(cached));
  }
  return out;
}

std::vector<ItemMesh> mesh_item(const EntityTable& t, StepId id, ItemMeshCache& cache) {
  // Starts with fresh counters at depth 0 and discards them on return, so a caller that needs the
  // depth or budget flags has to use the overload with its own walk.
  ItemWalk walk;
  return mesh_item(t, id, cache, walk);
}

}  // namespace brenlow::mesh
