#pragma once
// Item dispatch: one representation item to its ItemMesh elements, through the kernel of its
// class, with mapped items followed recursively and plain results memoised per mesh pass in the
// ItemMeshCache.
#include <array>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "entity_table.h"
#include "geometry/clip/solid_boolean.h"
#include "geometry/records.h"
#include "util/hashing.h"

namespace brenlow::mesh {

// How a pass meshes boolean results: evaluated to the shape their operation defines, or raw, as
// a caller that keeps the cutters sees them: each operand's items as they are, flagged by role
// (only differences by a half-space are applied, as in every mode).
enum class BooleanMode : std::uint8_t { Evaluate, Raw };

// Memoised item results of one mesh pass: a sharded map from item id to its CachedItemMesh
// list, each shard behind its own reader-writer lock. No lock is held while a kernel runs. The
// pass's boolean mode travels with it, since what a boolean item meshes to depends on it.
//
// Only results that may be asked for again are kept: those of items reached through a mapped
// item, and of any other item the second time it is meshed. Most items of a model belong to one
// product and are reached once, so the cache holds the shared geometry, not a copy of every mesh
// of the pass. A hit gives exactly what meshing the item again gives, so what is kept changes
// only the work, never a result.
class ItemMeshCache {
 public:
  explicit ItemMeshCache(BooleanMode booleans = BooleanMode::Evaluate) : booleans_(booleans) {}
  BooleanMode booleans() const { return booleans_; }
  // The pass's solid booleans, evaluated once per distinct set of operands.
  SolidBooleanMemo& solid_booleans() { return solid_booleans_; }

  // On a hit, the cached elements as fresh ItemMesh elements of `id` (copies made under the
  // shard's read lock).
  std::optional<std::vector<ItemMesh>> lookup(StepId id) const;
  // Stores (or replaces) the result of `id`.
  void insert(StepId id, std::vector<CachedItemMesh> result);
  bool contains(StepId id) const;
  // Whether the result of `id`, just meshed, is worth keeping: true when `shared` (the item was
  // reached through a mapped item) or when the item was meshed before; otherwise the id alone is
  // noted, for the next time.
  bool admit(StepId id, bool shared);

 private:
  static constexpr std::size_t kShards = 64;
  struct Shard {
    mutable std::shared_mutex mu;
    HashMap<StepId, std::vector<CachedItemMesh>> map;
    HashSet<StepId> met_once;  // meshed once and not kept
  };
  const Shard& shard(StepId id) const;
  Shard& shard(StepId id);
  std::array<Shard, kShards> shards_;
  BooleanMode booleans_;
  SolidBooleanMemo solid_booleans_;
};

// Bounds on the walk of one product's items, so that nested mapped items in a crafted or broken
// model can neither recurse without end nor multiply into an unbounded mesh. Mapped items and CSG
// solids are each nested at most kMaxReferenceDepth deep, counting only their own kind: a boolean
// tree is walked without recursion and has no depth bound through either operand (only a cycle
// through it stops the walk), and it adds no level to the mapped items or CSG solids around it.
// So the walk recurses at most through the two caps together, with a boolean tree between levels.
// Visits count only items reached through mapped items, boolean results or CSG solids: the items
// a representation lists directly are bounded by the model's own size.
inline constexpr std::uint64_t kMaxNestedItemVisits = 1u << 17;
inline constexpr std::uint64_t kMaxProductTriangles = 1u << 24;
inline constexpr std::uint64_t kMaxProductVertices = 1u << 24;
// Flags the product's boolean levels push onto its items. Each level of a chain flags every item
// below it, so a long chain whose cutters are kept as items has tags that grow with the square of
// its length.
inline constexpr std::uint64_t kMaxProductFlags = 1u << 22;

// Warnings a product gets when its walk hit one of the bounds.
inline constexpr std::string_view kWarnMappedDepth = "mapped_item_depth_exceeded";
inline constexpr std::string_view kWarnItemBudget = "item_budget_exceeded";
inline constexpr std::string_view kWarnBooleanDepth = "boolean_depth_exceeded";

struct ItemWalk {
  int depth = 0;         // mapped items, boolean results and CSG solids entered, of every kind
  int mapped_depth = 0;  // mapped items entered
  int csg_depth = 0;     // CSG solids entered
  std::uint64_t nested_visits = 0;
  std::uint64_t triangles = 0;
  std::uint64_t vertices = 0;
  std::uint64_t flags = 0;
  bool depth_exceeded = false;  // a mapped item nested past the depth cap was dropped
  bool over_budget = false;     // the product's items exceed the visit, size or flag budget
  // A boolean result reached again while it is being evaluated (a cycle), or CSG solids nested
  // in one another past the depth cap.
  bool tree_depth_exceeded = false;
  // The boolean results being evaluated: reaching one of them again closes a cycle.
  HashSet<StepId> open_booleans;
};

// Counts meshed elements against the product's size budget, as mesh_item counts its results.
void account_item_meshes(ItemWalk& walk, const std::vector<ItemMesh>& items);

// The elements of item #id. Never fails: a missing record gives the empty list, an item no kernel
// handles gives one Unhandled element.
std::vector<ItemMesh> mesh_item(const EntityTable& t, StepId id, ItemMeshCache& cache, ItemWalk& walk);
std::vector<ItemMesh> mesh_item(const EntityTable& t, StepId id, ItemMeshCache& cache);

// The one-element result of a kernel: a Mesh element tagged `source`, or Unhandled when the
// kernel gave nothing.
std::vector<ItemMesh> single_item_mesh(StepId id, std::string_view keyword, std::optional<OffsetMesh> mesh,
                                       std::string_view source);

// The item ids of an IFCSHAPEREPRESENTATION.
std::vector<StepId> representation_items(const EntityTable& t, StepId rep);

// A keyword upper-cased (valid UTF-8), or decoded leniently without upper-casing.
std::string uppercase_type_name(std::string_view keyword);

// The matrix of an IFCCARTESIANTRANSFORMATIONOPERATOR3D (uniform or non-uniform); the identity
// for anything else.
Mat4f cartesian_transformation_operator(const EntityTable& t, StepId id);

// The direction that argument `index` refers to.
std::optional<Vec3f> direction_attribute_f32(const EntityTable& t, const ArgList& args, std::size_t index);

}  // namespace brenlow::mesh
