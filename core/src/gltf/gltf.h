#pragma once
// The GLB writer of write_gltf: the model's kept product meshes (shifted world metres) grouped
// into instanced templates and baked meshes, quantised into one binary buffer, described by a
// hand-written JSON document (byte-identical for one model) and written as a binary glTF 2.0
// container through a temporary sibling that is renamed over the output name.
//
// What every glTF 2.0 consumer needs and the writer therefore guarantees:
// - vertex attribute elements start on 4-byte boundaries: a quantised position (three u16) is
//   padded to 8 bytes and its bufferView declares byteStride 8;
// - 16-bit indices only while the mesh has at most 65,535 vertices, so no index holds the
//   primitive-restart value 65535;
// - no empty array where the schema asks for one element at least: a model without any mesh
//   gives a document with the root node alone and no binary chunk;
// - a file that the container's 32-bit length fields cannot describe (4 GiB or more) is refused.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geometry/records.h"
#include "gltf/gltf_material.h"
#include "platform/atomic_file.h"
#include "util/result.h"

namespace brenlow::mesh {

inline constexpr std::uint32_t kTargetVertices = 34962;
inline constexpr std::uint32_t kTargetIndices = 34963;
inline constexpr std::uint32_t kComponentU16 = 5123;
inline constexpr std::uint32_t kComponentU32 = 5125;
inline constexpr std::uint32_t kPositionStride = 8;  // three u16 and two bytes of padding
// Meshes with more vertices than this store 32-bit indices (65535 would restart the strip).
inline constexpr std::size_t kMaxU16IndexedVertices = 65535;

// Products drawn through one template of a shared representation item.
struct InstanceGroup {
  std::vector<std::uint32_t> members;  // indices into the mesh list, ascending
  StepId item_id = 0;
};

struct BufferViewRange {
  std::uint32_t byte_offset = 0;
  std::uint32_t byte_length = 0;  // without the padding that follows
  std::uint32_t target = 0;       // 0: none
};

// Per-axis quantisation of a vertex list: p = min + q * step, q in 0..65535 (0 on a flat axis,
// whose step is 1).
struct Quantisation {
  std::array<float, 3> min{0, 0, 0};
  std::array<float, 3> step{0, 0, 0};
  std::array<float, 3> extent{0, 0, 0};
};

struct GltfMeshEntry {
  BufferViewRange positions, indices;
  std::uint32_t vertex_count = 0;
  std::uint32_t index_component_type = kComponentU16;
  std::array<float, 3> translation{0, 0, 0};  // the quantisation minimum
  std::array<float, 3> scale{0, 0, 0};        // the quantisation step
  std::array<std::uint32_t, 3> quantised_min{0, 0, 0};
  std::array<std::uint32_t, 3> quantised_max{0, 0, 0};
};

struct InstancedMeshEntry {
  BufferViewRange positions, indices, translations, rotations, scales;
  std::uint32_t vertex_count = 0;
  std::uint32_t index_count = 0;
  std::uint32_t instance_count = 0;
  std::uint32_t index_component_type = kComponentU16;
  std::array<std::uint32_t, 3> quantised_min{0, 0, 0};
  std::array<std::uint32_t, 3> quantised_max{0, 0, 0};
};

// ---- quantisation and instance transforms (gltf_buffer.cpp)

// Bounds over the finite coordinates of each axis (an axis without any gives 0..0).
Quantisation quantisation_of(const float* xyz, std::size_t vertex_count);
// round((p - min) / extent * 65535), halves away from zero, clamped to 0..65535; NaN and a flat
// axis give 0.
std::uint16_t quantise(float p, float min, float extent);

struct InstanceTransform {
  std::array<float, 3> translation{0, 0, 0};
  std::array<float, 4> rotation{0, 0, 0, 1};  // x, y, z, w
  std::array<float, 3> scale{1, 1, 1};
};

// The linear part of `m` (column-major) split into a rotation and per-axis scales, m = R * S, the
// x scale negative for a mirroring matrix; none when m is not such a product (it shears, or an
// axis is degenerate or not finite).
std::optional<std::pair<std::array<float, 4>, std::array<float, 3>>> rotation_and_scale(const Mat4f& m);

// The node transform that places a template quantised with `q` (item-local, native units) where
// the member's own mesh lies: unit_scale * (origin + M * (min + step * q_int)) - shift_m, with M the
// member's world matrix times the item's transform. None when M has no rotation-and-scale form.
std::optional<InstanceTransform> instance_transform(const Mat4f& world, const ItemInstance& inst, const Quantisation& q,
                                                    double unit_scale, float unit_scale_f32,
                                                    const std::array<double, 3>& shift_m);

// ---- grouping and the binary buffer (gltf_buffer.cpp)

struct GltfLayout {
  std::vector<std::uint32_t> baked;  // ascending
  std::vector<InstanceGroup> groups;  // sorted by first member
};

// With instancing, meshes made of one instance of one representation item (a real id, never 0)
// that at least one other mesh shares, with the same item geometry, colour, and a transform of
// rotation-and-scale form, are grouped; every other mesh is baked.
GltfLayout group_gltf_meshes(const std::vector<ProductMesh>& meshes, bool instancing);

struct GltfBinary {
  std::string bytes;  // little-endian, each view padded to 4 bytes
  std::vector<GltfMeshEntry> baked;
  std::vector<InstancedMeshEntry> instanced;
};

// Bytes the binary buffer of `layout` takes, computed before it is built.
std::uint64_t gltf_binary_size(const std::vector<ProductMesh>& meshes, const GltfLayout& layout);
GltfBinary build_gltf_binary(const std::vector<ProductMesh>& meshes, const GltfLayout& layout, double unit_scale,
                             float unit_scale_f32, const std::array<double, 3>& shift_m);

// ---- the document (gltf_json.cpp)

void push_json_string(std::string& out, std::string_view s);
// Shortest round-trip positional text of a float / double; "-0" for negative zero; 0 when not
// finite.
void push_json_f32(std::string& out, float v);
void push_json_f64(std::string& out, double v);

// The document as texts to be written one after another (the long runs in pieces made side by
// side); write_gltf_json joins them.
std::vector<std::string> write_gltf_json_parts(const std::vector<ProductMesh>& meshes, const GltfLayout& layout,
                                               const GltfBinary& bin, const std::array<double, 3>& shift_m,
                                               bool per_product_materials);
std::string write_gltf_json(const std::vector<ProductMesh>& meshes, const GltfLayout& layout, const GltfBinary& bin,
                            const std::array<double, 3>& shift_m, bool per_product_materials);

// ---- the container and the file (gltf.cpp)

// Largest GLB file the 32-bit total-length field describes.
inline constexpr std::uint64_t kMaxGlbBytes = 0xFFFFFFFFull;
// The size of the GLB holding a JSON text and a binary buffer of these lengths (each padded to
// 4 bytes; no binary chunk for an empty buffer); an error text when it is 4 GiB or more.
Result<std::uint64_t> glb_file_size(std::uint64_t json_len, std::uint64_t bin_len);
// The 12-byte header and the JSON chunk header, the padded JSON text, and the binary chunk header.
std::string glb_head(std::string_view json, std::uint64_t bin_len);

// Why a GLB was not written: the output could not be created, written or committed, or the model
// is too large for the format.
struct GlbWriteError {
  enum class Kind : std::uint8_t { Create, Write, Flush, TooLarge };
  Kind kind = Kind::Write;
  std::string text;
  int os_code = 0;  // Create, Write, Flush: the system's error number, 0 when the failure is ours
};

// A GLB written and finished under its temporary name (platform::AtomicFile), to be renamed over
// the final name with file.publish(); dropped, it removes the temporary.
struct GlbFile {
  platform::AtomicFile file;
  std::uint64_t file_bytes = 0;
};

// Groups, quantises and writes the GLB of `meshes` for out_path through a temporary sibling; a
// failure leaves no file behind (and the previous file, if any, untouched). `meshes_read`, when
// given, runs once the meshes are read no more (the file's contents are made), as a body of the
// loop that writes the file, before its flush: the caller lets go of them there. It is not run
// when the file fails before.
Result<GlbFile, GlbWriteError> write_glb_file(std::string_view out_path, const std::vector<ProductMesh>& meshes,
                                                    bool instancing, bool per_product_materials, double unit_scale,
                                                    float unit_scale_f32, const std::array<double, 3>& shift_m,
                                                    const std::function<void()>& meshes_read = {});

}  // namespace brenlow::mesh
