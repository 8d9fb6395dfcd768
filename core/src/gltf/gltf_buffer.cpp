// Grouping, quantisation, instance transforms and the binary buffer of the GLB writer.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "geometry/step_read.h"
#include "gltf/gltf.h"
#include "meshpass/mesh_pass.h"
#include "util/hashing.h"

namespace brenlow::mesh {
namespace {

std::uint64_t pad4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

template <class T>
void put_le(std::string& out, std::size_t at, T v) {
  if constexpr (std::endian::native == std::endian::big) {
    auto raw = std::bit_cast<std::array<char, sizeof(T)>>(v);
    std::reverse(raw.begin(), raw.end());
    std::memcpy(out.data() + at, raw.data(), sizeof(T));
  } else {
    std::memcpy(out.data() + at, &v, sizeof(T));
  }
}

bool wide_indices(std::size_t vertex_count) { return vertex_count > kMaxU16IndexedVertices; }

std::size_t whole_triangles(std::size_t n) { return n - n % 3; }

// Bytes of one quantised vertex list with its index list, each padded to 4.
std::uint64_t geometry_bytes(std::size_t vertex_count, std::size_t index_count) {
  const std::uint64_t isize = wide_indices(vertex_count) ? 4 : 2;
  return std::uint64_t{vertex_count} * kPositionStride + pad4(whole_triangles(index_count) * isize);
}

// Meshes per piece of the parallel loops below.
constexpr std::size_t kPiece = 64;

// body(i) for i in [0, n), in pieces on the worker pool.
template <class Body>
void for_pieces(std::size_t n, Body&& body) {
  pool_for((n + kPiece - 1) / kPiece, [&](std::size_t k) {
    const std::size_t end = std::min(n, (k + 1) * kPiece);
    for (std::size_t i = k * kPiece; i < end; ++i) body(i);
  });
}

std::uint32_t u32_of(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); }

// Writes the positions (stride 8) and indices of one vertex list at `at`; returns the ranges and
// quantisation and advances `at` past the padded index data.
struct GeometryOut {
  BufferViewRange positions, indices;
  Quantisation q;
  std::array<std::uint32_t, 3> qmin{0, 0, 0}, qmax{0, 0, 0};
  std::uint32_t index_component_type = kComponentU16;
  std::uint32_t index_count = 0;
};

GeometryOut put_geometry(std::string& out, std::size_t& at, const std::vector<float>& vertices,
                         const std::vector<std::uint32_t>& indices) {
  GeometryOut g;
  const std::size_t nv = vertices.size() / 3;
  g.q = quantisation_of(vertices.data(), nv);
  g.positions = {u32_of(at), u32_of(std::uint64_t{nv} * kPositionStride), kTargetVertices};
  std::array<std::uint32_t, 3> lo{65535, 65535, 65535}, hi{0, 0, 0};
  for (std::size_t i = 0; i < nv; ++i) {
    for (int k = 0; k < 3; ++k) {
      const std::uint16_t v = quantise(vertices[3 * i + k], g.q.min[k], g.q.extent[k]);
      lo[k] = std::min<std::uint32_t>(lo[k], v);
      hi[k] = std::max<std::uint32_t>(hi[k], v);
      put_le<std::uint16_t>(out, at + 2 * k, v);
    }
    put_le<std::uint16_t>(out, at + 6, 0);
    at += kPositionStride;
  }
  // The accessor declares what the data holds.
  g.qmin = nv ? lo : std::array<std::uint32_t, 3>{0, 0, 0};
  g.qmax = hi;

  const std::size_t ni = whole_triangles(indices.size());
  const bool wide = wide_indices(nv);
  g.index_component_type = wide ? kComponentU32 : kComponentU16;
  g.index_count = u32_of(ni);
  const std::size_t isize = wide ? 4 : 2;
  g.indices = {u32_of(at), u32_of(ni * isize), kTargetIndices};
  for (std::size_t i = 0; i < ni; ++i) {
    if (wide) {
      put_le<std::uint32_t>(out, at + 4 * i, indices[i]);
    } else {
      put_le<std::uint16_t>(out, at + 2 * i, static_cast<std::uint16_t>(indices[i]));
    }
  }
  const std::size_t end = at + ni * isize;
  at = static_cast<std::size_t>(pad4(end));
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(end), out.begin() + static_cast<std::ptrdiff_t>(at), '\0');
  return g;
}

// A single-item mesh that may join an instance group: a real item id, whole geometry whose
// indices all name a vertex, and a transform of rotation-and-scale form.
bool instancing_candidate(const ProductMesh& m) {
  if (m.item_instances.size() != 1) return false;
  const ItemInstance& inst = m.item_instances.front();
  if (inst.item_id == 0) return false;  // "no id": nothing to share
  const std::size_t nv = inst.vertices.size() / 3;
  if (nv == 0 || whole_triangles(inst.indices.size()) == 0) return false;
  for (std::uint32_t i : inst.indices) {
    if (i >= nv) return false;
  }
  return rotation_and_scale(mat4_mul_f32(m.world_f32, inst.transform)).has_value();
}

bool same_geometry(const ItemInstance& a, const ItemInstance& b) {
  return a.vertices.size() == b.vertices.size() && a.indices == b.indices &&
         (a.vertices.empty() || std::memcmp(a.vertices.data(), b.vertices.data(), a.vertices.size() * sizeof(float)) == 0);
}

std::array<std::uint32_t, 4> colour_bits(const Rgba& c) {
  return {std::bit_cast<std::uint32_t>(c.r), std::bit_cast<std::uint32_t>(c.g), std::bit_cast<std::uint32_t>(c.b),
          std::bit_cast<std::uint32_t>(c.a)};
}

}  // namespace

Quantisation quantisation_of(const float* xyz, std::size_t n) {
  Quantisation q;
  for (int k = 0; k < 3; ++k) {
    float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
      const float v = xyz[3 * i + k];
      if (!std::isfinite(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (!(lo <= hi)) lo = hi = 0.0f;  // no finite coordinate on this axis
    const float e = hi - lo;
    q.min[k] = lo;
    // An extent that overflows (coordinates near the float limits) cannot be quantised: flat.
    q.extent[k] = std::isfinite(e) ? e : 0.0f;
    // A flat axis stores 0 for every vertex; its step is 1, not 0, so that the node matrix stays
    // invertible (consumers derive normal matrices from it).
    q.step[k] = q.extent[k] > 0.0f ? q.extent[k] / 65535.0f : 1.0f;
  }
  return q;
}

std::uint16_t quantise(float p, float min, float extent) {
  if (!(extent > 0.0f)) return 0;
  const float v = std::round((p - min) / extent * 65535.0f);
  if (!(v >= 0.0f)) return 0;  // NaN too
  if (v >= 65535.0f) return 65535;
  return static_cast<std::uint16_t>(v);
}

std::optional<std::pair<std::array<float, 4>, std::array<float, 3>>> rotation_and_scale(const Mat4f& m) {
  Vec3d c[3];
  for (int j = 0; j < 3; ++j) c[j] = {m[4 * j], m[4 * j + 1], m[4 * j + 2]};
  const double det = dot(c[0], cross(c[1], c[2]));
  if (!std::isfinite(det) || det == 0.0) return std::nullopt;
  double s[3];
  for (int j = 0; j < 3; ++j) {
    s[j] = std::sqrt(dot(c[j], c[j]));
    if (!(s[j] > 0.0) || !std::isfinite(s[j])) return std::nullopt;
  }
  if (det < 0.0) s[0] = -s[0];
  for (int j = 0; j < 3; ++j) c[j] = c[j] * (1.0 / s[j]);
  // The axes must be orthogonal: a shear has no rotation-and-scale form.
  constexpr double kTol = 1e-4;
  if (std::abs(dot(c[0], c[1])) > kTol || std::abs(dot(c[0], c[2])) > kTol || std::abs(dot(c[1], c[2])) > kTol) {
    return std::nullopt;
  }
  // R(row, col) = c[col].row; the unit quaternion of the rotation R (glTF: x, y, z, w).
  auto r = [&](int row, int col) { return row == 0 ? c[col].x : (row == 1 ? c[col].y : c[col].z); };
  const double t = r(0, 0) + r(1, 1) + r(2, 2);
  double x, y, z, w;
  if (t > 0.0) {
    const double f = std::sqrt(t + 1.0) * 2.0;
    w = 0.25 * f, x = (r(2, 1) - r(1, 2)) / f, y = (r(0, 2) - r(2, 0)) / f, z = (r(1, 0) - r(0, 1)) / f;
  } else if (r(0, 0) > r(1, 1) && r(0, 0) > r(2, 2)) {
    const double f = std::sqrt(1.0 + r(0, 0) - r(1, 1) - r(2, 2)) * 2.0;
    w = (r(2, 1) - r(1, 2)) / f, x = 0.25 * f, y = (r(0, 1) + r(1, 0)) / f, z = (r(0, 2) + r(2, 0)) / f;
  } else if (r(1, 1) > r(2, 2)) {
    const double f = std::sqrt(1.0 + r(1, 1) - r(0, 0) - r(2, 2)) * 2.0;
    w = (r(0, 2) - r(2, 0)) / f, x = (r(0, 1) + r(1, 0)) / f, y = 0.25 * f, z = (r(1, 2) + r(2, 1)) / f;
  } else {
    const double f = std::sqrt(1.0 + r(2, 2) - r(0, 0) - r(1, 1)) * 2.0;
    w = (r(1, 0) - r(0, 1)) / f, x = (r(0, 2) + r(2, 0)) / f, y = (r(1, 2) + r(2, 1)) / f, z = 0.25 * f;
  }
  const double n = std::sqrt(x * x + y * y + z * z + w * w);
  if (!(n > 0.0) || !std::isfinite(n)) return std::nullopt;
  return std::pair{std::array<float, 4>{static_cast<float>(x / n), static_cast<float>(y / n), static_cast<float>(z / n),
                                        static_cast<float>(w / n)},
                   std::array<float, 3>{static_cast<float>(s[0]), static_cast<float>(s[1]), static_cast<float>(s[2])}};
}

std::optional<InstanceTransform> instance_transform(const Mat4f& world, const ItemInstance& inst, const Quantisation& q,
                                                    double unit_scale, float unit_scale_f32,
                                                    const std::array<double, 3>& shift_m) {
  const Mat4f m = mat4_mul_f32(world, inst.transform);
  auto rs = rotation_and_scale(m);
  if (!rs) return std::nullopt;
  InstanceTransform out;
  out.rotation = rs->first;
  // The template's minimum corner placed by M: the node's translation carries it, so the
  // quantised offsets need only rotation and scale.
  for (int r = 0; r < 3; ++r) {
    const double placed_min = static_cast<double>(m[r]) * q.min[0] + static_cast<double>(m[4 + r]) * q.min[1] +
                              static_cast<double>(m[8 + r]) * q.min[2];
    out.translation[r] = to_f32((inst.origin[r] + placed_min) * unit_scale - shift_m[r]);
    out.scale[r] = to_f32(static_cast<double>(rs->second[r]) * q.step[r] * unit_scale_f32);
  }
  return out;
}

GltfLayout group_gltf_meshes(const std::vector<ProductMesh>& meshes, bool instancing) {
  GltfLayout out;
  if (!instancing) {
    out.baked.resize(meshes.size());
    for (std::size_t i = 0; i < meshes.size(); ++i) out.baked[i] = static_cast<std::uint32_t>(i);
    return out;
  }
  // Each mesh is looked at on its own first, side by side. Candidates are keyed by item and
  // colour: members of one group share one material, so a product whose colour differs from the
  // others' gets a group (or a baked mesh) of its own.
  struct Key {
    StepId item = 0;
    std::array<std::uint32_t, 4> colour{};
    auto operator<=>(const Key&) const = default;
  };
  constexpr std::size_t kBuckets = 256;
  constexpr std::uint16_t kNone = 0xFFFF;
  std::vector<Key> key(meshes.size());
  std::vector<std::uint16_t> bucket(meshes.size(), kNone);
  for_pieces(meshes.size(), [&](std::size_t i) {
    if (!instancing_candidate(meshes[i])) return;
    Key& k = key[i];
    k.item = meshes[i].item_instances.front().item_id;
    k.colour = colour_bits(whole_mesh_colour(meshes[i]));
    const std::size_t h = absl::Hash<std::pair<StepId, std::array<std::uint32_t, 4>>>{}({k.item, k.colour});
    bucket[i] = static_cast<std::uint16_t>(h % kBuckets);
  });
  // The candidates dealt into buckets by the key's hash (in mesh order), so that one key's
  // meshes share a bucket and the buckets are sorted and split side by side.
  std::vector<std::size_t> first(kBuckets + 1, 0);
  for (std::uint16_t b : bucket) {
    if (b != kNone) ++first[b + 1];
  }
  for (std::size_t b = 0; b < kBuckets; ++b) first[b + 1] += first[b];
  std::vector<std::uint32_t> dealt(first[kBuckets]);
  {
    std::vector<std::size_t> at(first.begin(), first.end() - 1);
    for (std::size_t i = 0; i < meshes.size(); ++i) {
      if (bucket[i] != kNone) dealt[at[bucket[i]]++] = static_cast<std::uint32_t>(i);
    }
  }
  std::vector<char> grouped(meshes.size(), 0);
  std::vector<std::vector<InstanceGroup>> found(kBuckets);
  pool_for(kBuckets, [&](std::size_t b) {
    const auto begin = dealt.begin() + static_cast<std::ptrdiff_t>(first[b]);
    const auto end = dealt.begin() + static_cast<std::ptrdiff_t>(first[b + 1]);
    // Within a key the members ascend (a stable sort of meshes dealt in order).
    std::stable_sort(begin, end, [&](std::uint32_t x, std::uint32_t y) { return key[x] < key[y]; });
    for (auto run = begin; run != end;) {
      auto run_end = run + 1;
      while (run_end != end && key[*run_end] == key[*run]) ++run_end;
      if (run_end - run >= 2) {
        // The first member is the template; a member whose item geometry differs from it is baked.
        const ItemInstance& t = meshes[*run].item_instances.front();
        std::vector<std::uint32_t> same;
        for (auto it = run; it != run_end; ++it) {
          if (same_geometry(meshes[*it].item_instances.front(), t)) same.push_back(*it);
        }
        if (same.size() >= 2) {
          for (std::uint32_t i : same) grouped[i] = 1;
          found[b].push_back({std::move(same), key[*run].item});
        }
      }
      run = run_end;
    }
  });
  for (std::size_t i = 0; i < meshes.size(); ++i) {
    if (!grouped[i]) out.baked.push_back(static_cast<std::uint32_t>(i));
  }
  for (std::vector<InstanceGroup>& f : found) {
    for (InstanceGroup& g : f) out.groups.push_back(std::move(g));
  }
  std::sort(out.groups.begin(), out.groups.end(),
            [](const InstanceGroup& a, const InstanceGroup& b) { return a.members.front() < b.members.front(); });
  return out;
}

std::uint64_t gltf_binary_size(const std::vector<ProductMesh>& meshes, const GltfLayout& layout) {
  std::uint64_t n = 0;
  for (std::uint32_t k : layout.baked) n += geometry_bytes(meshes[k].vertices.size() / 3, meshes[k].indices.size());
  for (const InstanceGroup& g : layout.groups) {
    const ItemInstance& t = meshes[g.members.front()].item_instances.front();
    n += geometry_bytes(t.vertices.size() / 3, t.indices.size());
    n += std::uint64_t{g.members.size()} * (12 + 16 + 12);
  }
  return n;
}

GltfBinary build_gltf_binary(const std::vector<ProductMesh>& meshes, const GltfLayout& layout, double unit_scale,
                             float unit_scale_f32, const std::array<double, 3>& shift_m) {
  GltfBinary bin;
  const auto size = static_cast<std::size_t>(gltf_binary_size(meshes, layout));
  // Where each baked mesh and then each group starts is fixed by the sizes alone, so the pieces
  // of the buffer are written side by side. Each piece is zeroed where it is written (its padding
  // stays zero): the buffer is hundreds of megabytes, which one thread would zero and fault in
  // alone before the pieces begin.
  const std::size_t nb = layout.baked.size();
  const std::size_t ng = layout.groups.size();
  std::vector<std::size_t> start(nb + ng);
  std::size_t offset = 0;
  for (std::size_t k = 0; k < nb; ++k) {
    const ProductMesh& m = meshes[layout.baked[k]];
    start[k] = offset;
    offset += static_cast<std::size_t>(geometry_bytes(m.vertices.size() / 3, m.indices.size()));
  }
  for (std::size_t g = 0; g < ng; ++g) {
    const InstanceGroup& grp = layout.groups[g];
    const ItemInstance& t = meshes[grp.members.front()].item_instances.front();
    start[nb + g] = offset;
    offset += static_cast<std::size_t>(geometry_bytes(t.vertices.size() / 3, t.indices.size()) +
                                   std::uint64_t{grp.members.size()} * (12 + 16 + 12));
  }
  bin.bytes.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  if (offset < size) std::memset(bin.bytes.data() + offset, 0, size - offset);
  bin.baked.resize(nb);
  bin.instanced.resize(ng);
  for_pieces(nb + ng, [&](std::size_t k) {
    std::size_t at = start[k];
    const std::size_t end = k + 1 < nb + ng ? start[k + 1] : std::min(offset, size);
    if (end > at) std::memset(bin.bytes.data() + at, 0, end - at);
    if (k < nb) {
      const ProductMesh& m = meshes[layout.baked[k]];
      GeometryOut g = put_geometry(bin.bytes, at, m.vertices, m.indices);
      GltfMeshEntry& e = bin.baked[k];
      e.positions = g.positions;
      e.indices = g.indices;
      e.vertex_count = u32_of(m.vertices.size() / 3);
      e.index_component_type = g.index_component_type;
      e.translation = g.q.min;
      e.scale = g.q.step;
      e.quantised_min = g.qmin;
      e.quantised_max = g.qmax;
      return;
    }
    const InstanceGroup& grp = layout.groups[k - nb];
    const ItemInstance& t = meshes[grp.members.front()].item_instances.front();
    GeometryOut g = put_geometry(bin.bytes, at, t.vertices, t.indices);
    std::vector<InstanceTransform> xf;
    xf.reserve(grp.members.size());
    for (std::uint32_t i : grp.members) {
      const ProductMesh& m = meshes[i];
      // Grouping admitted only members whose transform has this form.
      xf.push_back(instance_transform(m.world_f32, m.item_instances.front(), g.q, unit_scale, unit_scale_f32, shift_m)
                       .value_or(InstanceTransform{}));
    }
    const std::uint32_t n = u32_of(xf.size());
    InstancedMeshEntry& e = bin.instanced[k - nb];
    e.positions = g.positions;
    e.indices = g.indices;
    e.translations = {u32_of(at), n * 12, 0};
    for (const InstanceTransform& x : xf) {
      for (float v : x.translation) put_le<float>(bin.bytes, at, v), at += 4;
    }
    e.rotations = {u32_of(at), n * 16, 0};
    for (const InstanceTransform& x : xf) {
      for (float v : x.rotation) put_le<float>(bin.bytes, at, v), at += 4;
    }
    e.scales = {u32_of(at), n * 12, 0};
    for (const InstanceTransform& x : xf) {
      for (float v : x.scale) put_le<float>(bin.bytes, at, v), at += 4;
    }
    e.vertex_count = u32_of(t.vertices.size() / 3);
    e.index_count = g.index_count;
    e.instance_count = n;
    e.index_component_type = g.index_component_type;
    e.quantised_min = g.qmin;
    e.quantised_max = g.qmax;
  });
  return bin;
}

}  // namespace brenlow::mesh
