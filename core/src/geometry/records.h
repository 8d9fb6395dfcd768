#pragma once
// The records through which meshes travel from the tessellation kernels to the consumers: a
// kernel's OffsetMesh, the ItemMesh elements of one representation item, and a product's
// ProductMesh with its segments and item instances, wrapped in a MeshOutcome.
//
// All coordinates are in the model's native length unit. Item geometry is 32-bit; origins,
// placements and translations are 64-bit so that far-away models keep their precision.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "geometry/geom.h"
#include "lexer.h"

namespace brenlow::mesh {

// The triangle soup of one item. A vertex stands for `origin` + vertex; a line segment is stored
// as the degenerate triangle (a, b, b). Every index is below vertices.size() / 3.
struct OffsetMesh {
  std::vector<float> vertices;
  std::vector<std::uint32_t> indices;
  std::array<double, 3> origin{0.0, 0.0, 0.0};
};

// One element of a memoised item result.
struct CachedItemMesh {
  OffsetMesh mesh;
  std::string_view source;  // a text of kMeshSourceTags
};

// The cutter of one polygonally bounded half-space.
struct BoundedHalfSpace {
  std::vector<Vec2f> boundary;
  std::vector<std::vector<Vec2f>> inner_boundaries;  // always empty
  Mat4f transform = kIdentityF;                        // maps the boundary's plane (z = 0)
  Vec3f normal;                                        // into the material; zero when unknown
  Vec3f point;                                         // on the base plane
};

// One meshed representation item (reached directly or through mapped items).
struct ItemMeshData {
  StepId item_id = 0;
  // The boolean result this mesh is the result of (the outermost one evaluated), else 0: what the
  // mesh is made of where item_id names only the boolean's first operand.
  StepId result_id = 0;
  OffsetMesh mesh;
  std::vector<std::string_view> flags;  // innermost construct's flag first
  Mat4f transform = kIdentityF;         // product of the mapping matrices, outermost on the left
  std::string_view source;              // a text of kMeshSourceTags
  std::optional<BoundedHalfSpace> bounded_halfspace;
};

inline constexpr std::string_view kUnhandledPrefix = "unhandled:";
// An item that IFC itself forbids (a revolved profile crossing its axis).
inline constexpr std::string_view kInvalidPrefix = "invalid:";

// An item that no kernel handled: the upper-cased keyword of what could not be meshed (the item,
// or the profile it sweeps), counted under `prefix` followed by the keyword.
struct Unhandled {
  std::string keyword;
  std::string_view prefix = kUnhandledPrefix;
};

using ItemMesh = std::variant<ItemMeshData, Unhandled>;

// Surface colour, components in 0..1; alpha is 1 minus the transparency.
struct Rgba {
  float r = 0, g = 0, b = 0, a = 1;
  bool operator==(const Rgba&) const = default;
};

// The run of a product's index list that one item contributed.
struct MeshSegment {
  std::string tag;
  std::uint32_t index_start = 0;
  std::uint32_t index_count = 0;
};

// One placed item of a product, for consumers that instance identical item geometry.
struct ItemInstance {
  std::vector<float> vertices;  // the item's own, relative to its origin
  std::vector<std::uint32_t> indices;
  std::string tag;
  StepId item_id = 0;
  StepId result_id = 0;  // as ItemMeshData's
  std::array<double, 3> origin{};  // W * T * (o, 1)
  Mat4f transform = kIdentityF;    // T * Translate(o)
  std::optional<Rgba> colour;
  std::uint32_t index_start = 0;
  std::uint32_t index_count = 0;
};

struct ProductMesh {
  std::string global_id;
  std::string entity;
  std::vector<float> vertices;
  // In the bundle frame: the same vertices placed in the world frame (world position minus the
  // product's origin), where the product's quantities are measured: single precision holds a
  // product's size there wherever the model lies. Empty in the other frames.
  std::vector<float> world_vertices;
  std::vector<std::uint32_t> indices;
  std::vector<MeshSegment> segments;
  std::vector<ItemInstance> item_instances;  // parallel to segments
  std::vector<BoundedHalfSpace> bounded_halfspaces;
  std::string_view mesh_source;
  StepId step_id = 0;
  Mat4f world_f32 = kIdentityF;
  std::array<double, 3> translation{};
  std::array<double, 3> origin{};
  std::optional<Rgba> colour;
  std::array<float, 3> translation_f32{};
  // A half-space clip or a boolean of the product, or the cut of the openings that void it, was
  // not applied (the mesh keeps an operand, or the material of an opening, in its place): its
  // measured volume is not reliable.
  bool halfspace_unclipped = false;
};

// True when the mesh holds at least one vertex and one index: the jobs keep only such meshes.
inline bool has_mesh(const ProductMesh& m) { return m.vertices.size() >= 3 && !m.indices.empty(); }

// What a job's step on the worker made of the mesh for its consumer, besides the code (a
// measurement of it): it travels with the outcome and goes with it, freed on the thread that made
// it, as the outcome's buffers are.
struct StepMade {
  virtual ~StepMade() = default;
};

struct Meshed {
  ProductMesh mesh;
  std::vector<std::string> source_tags;
  std::vector<std::string> warnings;
  std::uint64_t triangle_count = 0;
  // What the job's step on the worker made of the mesh, for its consumer: 0 when no step ran,
  // else a code of the step's own (the cut jobs: 1 + the outcome of the product's own cut).
  std::uint8_t worker_code = 0;
  std::unique_ptr<StepMade> step_made;
};

struct Skipped {
  std::string_view reason;  // one of the kSkip* texts
  StepId step_id = 0;
  std::string global_id;
  std::string entity;
  Mat4f world_f32 = kIdentityF;
  std::array<double, 3> translation{};
  std::array<float, 3> translation_f32{};
  std::vector<std::string> warnings;
};

using MeshOutcome = std::variant<Meshed, Skipped>;

inline constexpr std::string_view kSkipNoRepresentation = "no_representation";
inline constexpr std::string_view kSkipNoBodyItems = "no_body_items";
inline constexpr std::string_view kSkipItemUnhandled = "item_unhandled";
// The placed mesh holds a coordinate that is infinite or not a number.
inline constexpr std::string_view kSkipNonFinite = "non_finite_geometry";

// The source tags and flags that segment tags are made of, and that mesh_source takes its value
// from ("composite" when the first segment's last token is none of them).
inline constexpr std::array<std::string_view, 24> kMeshSourceTags = {
    "extrusion",
    "mapped",
    "polygonal_faceset",
    "triangulated_faceset",
    "brep",
    "advanced_brep_approx",
    "faceset_fbsm",
    "faceset_sbsm",
    "boolean_first_operand",
    "boolean_second_operand",
    "boolean_union_operand",
    "boolean_intersection_operand",
    "csg_branch",
    "halfspace_bounded:agree",
    "halfspace_bounded:disagree",
    "halfspace_plane:agree",
    "halfspace_plane:disagree",
    "curve_set",
    "csg_block",
    "csg_cylinder",
    "csg_cone",
    "csg_sphere",
    "csg_pyramid",
    "revolved",
};
inline constexpr std::string_view kCompositeSource = "composite";

// One product ready to mesh.
struct MeshJob {
  std::optional<StepId> representation;
  Mat4d world = kIdentityD;
  Mat4f world_f32 = kIdentityF;
  std::string global_id;
  std::string entity;
  StepId step_id = 0;
  std::array<double, 3> translation{};
  std::array<float, 3> translation_f32{};
};

}  // namespace brenlow::mesh
