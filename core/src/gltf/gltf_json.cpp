// The JSON chunk of the GLB, written by hand: compact, members in a fixed order, so one model
// always gives the same bytes. The long per-mesh runs are written in pieces side by side and
// joined in order.
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include "gltf/gltf.h"
#include "meshpass/mesh_pass.h"
#include "util/numfmt.h"

namespace brenlow::mesh {
namespace {

// Writes the shortest fixed-notation digits that read back as the same F, so 0.1f gives 0.1 and
// not the longer digits of its double. JSON has no NaN or infinity, so a non-finite value is
// written as 0.
template <class F>
void push_float(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out.push_back('0');
    return;
  }
  // Fixed notation never uses an exponent, so the size follows the extremes of double: 309 integer
  // digits at the top, and about 327 characters with sign and leading zeros near the smallest
  // values.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// The largest 64-bit value has 20 digits, so the buffer holds every input.
void push_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// One flag serves one array: it starts true, and the first element clears it. A piece that
// continues an array starts with the flag false, so its text opens with the comma that joins it to
// the piece before.
void push_comma(std::string& out, bool& first) {
  if (!first) out.push_back(',');
  first = false;
}

// Each element passes through a float parameter, so elements of a wider type are rounded to single
// precision before their digits are chosen.
template <class T, std::size_t N>
void push_f32_array(std::string& out, const std::array<T, N>& v) {
  out.push_back('[');
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out.push_back(',');
    push_json_f32(out, v[i]);
  }
  out.push_back(']');
}

void push_uint_array(std::string& out, const std::array<std::uint32_t, 3>& v) {
  out.push_back('[');
  for (std::size_t i = 0; i < 3; ++i) {
    if (i) out.push_back(',');
    push_uint(out, v[i]);
  }
  out.push_back(']');
}

// Stride and target are written only when non-zero. Of the callers here, only those for positions
// pass a stride; the other views are left to glTF's default of tightly packed elements.
void push_buffer_view(std::string& out, bool& first, const BufferViewRange& r, std::uint32_t stride = 0) {
  push_comma(out, first);
  out += "{\"buffer\":0,\"byteOffset\":";
  push_uint(out, r.byte_offset);
  out += ",\"byteLength\":";
  push_uint(out, r.byte_length);
  if (stride) {
    out += ",\"byteStride\":";
    push_uint(out, stride);
  }
  if (r.target) {
    out += ",\"target\":";
    push_uint(out, r.target);
  }
  out.push_back('}');
}

// Positions are unsigned 16-bit integers (5123) without the normalized flag, so min and max are
// given as the same raw integers. glTF requires both bounds on a POSITION accessor.
void push_position_accessor(std::string& out, bool& first, std::uint64_t view, std::uint32_t count,
                            const std::array<std::uint32_t, 3>& qmin, const std::array<std::uint32_t, 3>& qmax) {
  push_comma(out, first);
  out += "{\"bufferView\":";
  push_uint(out, view);
  out += ",\"componentType\":5123,\"count\":";
  push_uint(out, count);
  out += ",\"type\":\"VEC3\",\"min\":";
  push_uint_array(out, qmin);
  out += ",\"max\":";
  push_uint_array(out, qmax);
  out.push_back('}');
}

// Several primitives of one mesh can read the same index view, each from its own byte offset. An
// offset of 0 is the glTF default and is left out.
void push_index_accessor(std::string& out, bool& first, std::uint64_t view, std::uint32_t byte_offset,
                         std::uint32_t component, std::uint32_t count) {
  push_comma(out, first);
  out += "{\"bufferView\":";
  push_uint(out, view);
  if (byte_offset) {
    out += ",\"byteOffset\":";
    push_uint(out, byte_offset);
  }
  out += ",\"componentType\":";
  push_uint(out, component);
  out += ",\"count\":";
  push_uint(out, count);
  out += ",\"type\":\"SCALAR\"}";
}

// The type goes into the text unescaped, so it must be a plain literal such as VEC3.
void push_float_accessor(std::string& out, bool& first, std::uint64_t view, std::uint32_t count, const char* type) {
  push_comma(out, first);
  out += "{\"bufferView\":";
  push_uint(out, view);
  out += ",\"componentType\":5126,\"count\":";
  push_uint(out, count);
  out += ",\"type\":\"";
  out += type;
  out += "\"}";
}

// guid, entity, source and segments of one product's own mesh.
void push_product_extras(std::string& out, const ProductMesh& m) {
  // Only the members are written, without braces: a baked node puts them straight into its extras,
  // while a group wraps each member's set in an object of its own.
  out += "\"guid\":";
  push_json_string(out, m.global_id);
  out += ",\"entity\":";
  push_json_string(out, m.entity);
  out += ",\"source\":";
  push_json_string(out, m.mesh_source);
  // Start and count are in indices, not bytes, and every segment is listed, including empty ones
  // that get no primitive in the material plan.
  out += ",\"segments\":[";
  bool first = true;
  for (const MeshSegment& s : m.segments) {
    push_comma(out, first);
    out += "{\"start\":";
    push_uint(out, s.index_start);
    out += ",\"count\":";
    push_uint(out, s.index_count);
    out += ",\"source\":";
    push_json_string(out, s.tag);
    out.push_back('}');
  }
  out.push_back(']');
}

}  // namespace

void push_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Bytes of multi-byte UTF-8 characters are negative where char is signed, and would pass the
    // test for control characters below without this cast. They are copied unchanged, so the input
    // has to be UTF-8 for the JSON to be valid.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

namespace {

// The document as a run of texts whose concatenation is the JSON: the long runs are written in
// pieces side by side, and each piece stays a text of its own (no thread joins hundreds of
// megabytes); the file writer puts each at its offset.
struct JsonParts {
  // Everything here comes before `out` in the document; appending to this list while `out` still
  // holds text would swap their order.
  std::vector<std::string> parts;
  std::string out;  // the text being written on the calling thread

  // Appends the text of items [0, n): piece(begin, end, text) writes items begin .. end - 1 to
  // `text`, the pieces of `per_piece` items run on the worker pool, and their texts follow in
  // item order.
  template <class Piece>
  void append_in_pieces(std::size_t n, std::size_t per_piece, Piece&& piece) {
    // Rounded up: 1025 items at 512 per piece make 3 pieces, the last with one item.
    const std::size_t pieces = (n + per_piece - 1) / per_piece;
    if (pieces <= 1) {
      // A single piece is written straight behind the pending text, with no extra part. With no
      // items the callback is not called at all.
      if (n != 0) piece(std::size_t{0}, n, out);
      return;
    }
    std::vector<std::string> texts(pieces);
    // Each piece writes only to its own string, so the workers need no lock, and the callback may
    // only read what it shares with other pieces. The end is clamped because the last piece can be
    // short.
    pool_for(pieces, [&](std::size_t k) { piece(k * per_piece, std::min(n, (k + 1) * per_piece), texts[k]); });
    // The pending text precedes these items, so it has to become a part first. The exchange leaves
    // `out` empty and usable, and references to it stay bound to the same string.
    if (!out.empty()) parts.push_back(std::exchange(out, std::string()));
    for (std::string& t : texts) {
      if (!t.empty()) parts.push_back(std::move(t));
    }
  }

  // Hands over the parts with the pending text last, and gives at least one part even when nothing
  // was written. The contents are moved out, so this is the final call on the object.
  std::vector<std::string> take() {
    if (!out.empty() || parts.empty()) parts.push_back(std::move(out));
    return std::move(parts);
  }
};

constexpr std::size_t kMeshesPerPiece = 512;

}  // namespace

void push_json_f32(std::string& out, float v) { push_float(out, v); }
void push_json_f64(std::string& out, double v) { push_float(out, v); }

// Numbers in the document are positions in its arrays, computed by formula and not looked up.
// Baked meshes come first, then groups, in views, accessors, meshes and nodes alike; changing the
// order or number of entries in one array means changing every formula that points into it.
std::vector<std::string> write_gltf_json_parts(const std::vector<ProductMesh>& meshes, const GltfLayout& layout,
                                               const GltfBinary& bin, const std::array<double, 3>& shift_m,
                                               bool per_product_materials) {
  const std::size_t B = layout.baked.size(), G = layout.groups.size();
  // Sizes and mesh numbers are checked up front, since the material plan and the pieces below
  // index these vectors without further checks.
  if (bin.baked.size() != B || bin.instanced.size() != G) throw InternalFault{"glTF entries do not match the layout"};
  for (std::uint32_t k : layout.baked) {
    if (k >= meshes.size()) throw InternalFault{"glTF baked mesh out of range"};
  }
  for (const InstanceGroup& g : layout.groups) {
    for (std::uint32_t k : g.members) {
      if (k >= meshes.size()) throw InternalFault{"glTF group member out of range"};
    }
  }

  std::vector<bool> wide(B);
  for (std::size_t k = 0; k < B; ++k) wide[k] = bin.baked[k].index_component_type == kComponentU32;
  std::vector<std::uint32_t> group_first;
  group_first.reserve(G);
  // The first member stands for the whole group when its colour is chosen.
  for (const InstanceGroup& g : layout.groups) group_first.push_back(g.members.front());
  // The plan has to exist before any accessor is written: its primitive counts decide how many
  // accessors each baked mesh takes.
  const MaterialPlan plan = plan_materials(meshes, layout.baked, wide, group_first, per_product_materials);

  JsonParts doc;
  std::string& out = doc.out;
  out += "{\"asset\":{\"version\":\"2.0\",\"generator\":\"brenlow-mesh\",\"extras\":{\"brenlow\":{\"global_shift\":[";
  for (int k = 0; k < 3; ++k) {
    if (k) out.push_back(',');
    push_json_f64(out, shift_m[k]);
  }
  out += "]}}}";
  const bool any = B + G > 0;
  if (any) {
    // Both extensions are also listed as required, because a reader that ignores them could
    // neither accept 16-bit positions nor place the instances. Instancing is named only when there
    // are groups.
    const char* ext = G > 0 ? "[\"KHR_mesh_quantization\",\"EXT_mesh_gpu_instancing\"]" : "[\"KHR_mesh_quantization\"]";
    out += ",\"extensionsUsed\":";
    out += ext;
    out += ",\"extensionsRequired\":";
    out += ext;
    // The schema asks for at least one element in each of these arrays and a buffer of at
    // least one byte: a model without meshes has none of them.
    out += ",\"buffers\":[{\"byteLength\":";
    push_uint(out, bin.bytes.size());
    out += "}],\"bufferViews\":[";
    doc.append_in_pieces(B, kMeshesPerPiece, [&](std::size_t b, std::size_t end, std::string& text) {
      // Only the piece that starts at item 0 opens the array; the others begin with a comma.
      bool f = b == 0;
      for (std::size_t k = b; k < end; ++k) {
        // Baked mesh k owns views 2k (positions) and 2k + 1 (indices).
        push_buffer_view(text, f, bin.baked[k].positions, kPositionStride);
        push_buffer_view(text, f, bin.baked[k].indices);
      }
    });
    // The groups continue the array begun by the baked meshes, so their first entry needs a comma
    // unless there were none.
    bool first = B == 0;
    // Five views per group, in this order, starting at 2B + 5g: with 3 baked meshes, group 1 has
    // views 11 to 15.
    for (const InstancedMeshEntry& e : bin.instanced) {
      push_buffer_view(out, first, e.positions, kPositionStride);
      push_buffer_view(out, first, e.indices);
      push_buffer_view(out, first, e.translations);
      push_buffer_view(out, first, e.rotations);
      push_buffer_view(out, first, e.scales);
    }

    out += "],\"accessors\":[";
    std::vector<std::uint64_t> a(B);  // first accessor of each baked mesh
    std::uint64_t next = 0;
    // Running sum of one position accessor plus one index accessor per primitive. Meshes with 2
    // and 1 primitives start at 0 and 3, and the groups' accessors then start at 5. Having the
    // sums first lets the pieces refer to accessors independently.
    for (std::size_t k = 0; k < B; ++k) {
      a[k] = next;
      next += 1 + plan.primitives[k].size();
    }
    const std::uint64_t aB = next;
    doc.append_in_pieces(B, kMeshesPerPiece, [&](std::size_t b, std::size_t end, std::string& text) {
      bool f = b == 0;
      for (std::size_t k = b; k < end; ++k) {
        const GltfMeshEntry& e = bin.baked[k];
        push_position_accessor(text, f, 2 * k, e.vertex_count, e.quantised_min, e.quantised_max);
        // All primitives of a mesh share its position accessor and index view; only offset and
        // count differ.
        for (const GltfPrimitive& p : plan.primitives[k]) {
          push_index_accessor(text, f, 2 * k + 1, p.index_byte_offset, e.index_component_type, p.index_count);
        }
      }
    });
    first = B == 0;
    for (std::size_t g = 0; g < G; ++g) {
      const InstancedMeshEntry& e = bin.instanced[g];
      const std::uint64_t v = 2 * B + 5 * g;
      push_position_accessor(out, first, v, e.vertex_count, e.quantised_min, e.quantised_max);
      push_index_accessor(out, first, v + 1, 0, e.index_component_type, e.index_count);
      // Translation, rotation (a quaternion, hence VEC4) and scale, with one element per instance.
      // The group nodes refer to them as accessors 2, 3 and 4 of the group.
      push_float_accessor(out, first, v + 2, e.instance_count, "VEC3");
      push_float_accessor(out, first, v + 3, e.instance_count, "VEC4");
      push_float_accessor(out, first, v + 4, e.instance_count, "VEC3");
    }

    out += "],\"materials\":[";
    doc.append_in_pieces(plan.materials.size(), kMeshesPerPiece, [&](std::size_t b, std::size_t end, std::string& text) {
      bool f = b == 0;
      for (std::size_t k = b; k < end; ++k) {
        const GltfMaterial& m = plan.materials[k];
        push_comma(text, f);
        text += "{\"name\":";
        push_json_string(text, m.name);
        text += ",\"pbrMetallicRoughness\":{\"baseColorFactor\":[";
        push_json_f32(text, m.colour.r);
        text.push_back(',');
        push_json_f32(text, m.colour.g);
        text.push_back(',');
        push_json_f32(text, m.colour.b);
        text.push_back(',');
        push_json_f32(text, m.colour.a);
        text += "],\"metallicFactor\":0,\"roughnessFactor\":0.85}";
        // Without this member the mode is OPAQUE, in which glTF ignores alpha.
        if (m.colour.a < 1.0f) text += ",\"alphaMode\":\"BLEND\"";
        text += ",\"doubleSided\":true}";
      }
    });

    out += "],\"meshes\":[";
    doc.append_in_pieces(B, kMeshesPerPiece, [&](std::size_t b, std::size_t end, std::string& text) {
      bool f = b == 0;
      for (std::size_t k = b; k < end; ++k) {
        push_comma(text, f);
        text += "{\"primitives\":[";
        bool pf = true;
        for (std::size_t j = 0; j < plan.primitives[k].size(); ++j) {
          push_comma(text, pf);
          text += "{\"attributes\":{\"POSITION\":";
          push_uint(text, a[k]);
          text += "},\"indices\":";
          // The index accessors follow the position accessor in primitive order, so primitive j
          // uses a[k] + 1 + j.
          push_uint(text, a[k] + 1 + j);
          text += ",\"material\":";
          push_uint(text, plan.primitives[k][j].material);
          text += ",\"mode\":4}";
        }
        text += "]}";
      }
    });
    first = B == 0;
    for (std::size_t g = 0; g < G; ++g) {
      push_comma(out, first);
      const std::uint64_t c = aB + 5 * g;
      out += "{\"primitives\":[{\"attributes\":{\"POSITION\":";
      push_uint(out, c);
      out += "},\"indices\":";
      push_uint(out, c + 1);
      out += ",\"material\":";
      push_uint(out, plan.group_material[g]);
      out += ",\"mode\":4}]}";
    }
    out += "]";
  }

  out += ",\"nodes\":[";
  // Node k draws mesh k. Each entry ends with a comma, which is valid because the root node always
  // follows.
  doc.append_in_pieces(B, kMeshesPerPiece, [&](std::size_t b, std::size_t end, std::string& text) {
    for (std::size_t k = b; k < end; ++k) {
      const GltfMeshEntry& e = bin.baked[k];
      const ProductMesh& m = meshes[layout.baked[k]];
      text += "{\"mesh\":";
      push_uint(text, k);
      // Translation and scale turn the quantised integers back into coordinates, so they belong to
      // this mesh's own positions.
      text += ",\"translation\":";
      push_f32_array(text, e.translation);
      text += ",\"scale\":";
      push_f32_array(text, e.scale);
      text += ",\"name\":";
      push_json_string(text, m.global_id);
      text += ",\"extras\":{";
      push_product_extras(text, m);
      text += "}},";
    }
  });
  // The same value as in the block above, counted again because that one is out of scope here.
  const std::uint64_t aB = [&] {
    std::uint64_t n = 0;
    for (const auto& p : plan.primitives) n += 1 + p.size();
    return n;
  }();
  // A group's node lists every member's extras: a few groups per piece.
  doc.append_in_pieces(G, 8, [&](std::size_t b, std::size_t end, std::string& text) {
    for (std::size_t g = b; g < end; ++g) {
      const InstanceGroup& grp = layout.groups[g];
      const std::uint64_t c = aB + 5 * g;
      text += "{\"mesh\":";
      // Group meshes and group nodes both follow the B baked ones, so group g is number B + g in
      // either array.
      push_uint(text, B + g);
      text += ",\"name\":\"brenlow_instances_";
      push_uint(text, grp.item_id);
      text += "\",\"extensions\":{\"EXT_mesh_gpu_instancing\":{\"attributes\":{\"TRANSLATION\":";
      push_uint(text, c + 2);
      text += ",\"ROTATION\":";
      push_uint(text, c + 3);
      text += ",\"SCALE\":";
      push_uint(text, c + 4);
      text += "}}},\"extras\":{\"rep_step_id\":";
      push_uint(text, grp.item_id);
      text += ",\"instances\":[";
      bool f = true;
      for (std::uint32_t i : grp.members) {
        push_comma(text, f);
        text.push_back('{');
        push_product_extras(text, meshes[i]);
        text.push_back('}');
      }
      text += "]}},";
    }
  });
  // A quaternion in x, y, z, w order: a turn of -90 degrees about X, which takes the model's Z
  // axis to glTF's upward Y. As the last node, the root has index B + G.
  out += "{\"name\":\"brenlow_root\",\"rotation\":[-0.70710677,0,0,0.70710677]";
  if (any) {
    out += ",\"children\":[";
    // Each child is only a number, so a piece takes 4096 of them. The comma depends on the overall
    // index, which makes it right at piece borders too.
    doc.append_in_pieces(B + G, 8 * kMeshesPerPiece, [&](std::size_t b, std::size_t end, std::string& text) {
      for (std::size_t i = b; i < end; ++i) {
        if (i) text.push_back(',');
        push_uint(text, i);
      }
    });
    out.push_back(']');
  }
  out += "}],\"scenes\":[{\"nodes\":[";
  push_uint(out, B + G);
  out += "]}],\"scene\":0}";
  return doc.take();
}

// Joins the parts into one string, so for a moment the text is held twice; callers that can write
// the parts one by one avoid that.
std::string write_gltf_json(const std::vector<ProductMesh>& meshes, const GltfLayout& layout, const GltfBinary& bin,
                            const std::array<double, 3>& shift_m, bool per_product_materials) {
  std::string out;
  for (const std::string& p : write_gltf_json_parts(meshes, layout, bin, shift_m, per_product_materials)) out += p;
  return out;
}

}  // namespace brenlow::mesh
