/*
 * Takes the subtracted operands out of a product mesh by the tokens in its segment tags. Two
 * public predicates read a tag through one tokenizer, and each is handed to a shared template that
 * does the removal. That template packs the kept index ranges first, moves item instances to the
 * new starts, then renumbers vertices from the packed indices, so each step relies on the one
 * before.
 */
#include "cut/cutter_strip.h"

#include <limits>
#include <vector>

#include "util/hashing.h"

namespace brenlow::mesh {

namespace {

struct TagTokens {
  bool second = false;
  bool halfspace = false;
};

// Tokens are separated by bars; the operand token must match whole, the half-space ones by prefix.
// So "boolean_second_operand|halfspace_plane:agree" sets both flags, and an empty tag sets
// neither.
TagTokens tag_tokens(std::string_view tag) {
  TagTokens t;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = tag.find('|', start);
    const std::string_view tok = tag.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    t.second |= tok == "boolean_second_operand";
    t.halfspace |= tok.starts_with("halfspace_plane") || tok.starts_with("halfspace_bounded");
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return t;
}

template <class IsCutter>
std::uint32_t strip_segments(ProductMesh& m, IsCutter is_cutter) {
  std::uint32_t removed = 0;
  for (const MeshSegment& s : m.segments) removed += is_cutter(s.tag);
  // Counting first lets a mesh without cutters return before anything is moved out of it.
  if (removed == 0) return 0;

  const std::size_t ni = m.indices.size();
  std::vector<std::uint32_t> indices;
  std::vector<MeshSegment> segments;
  HashMap<std::uint32_t, std::uint32_t> new_start;
  for (MeshSegment& s : m.segments) {
    if (is_cutter(s.tag)) continue;
    // A segment whose range leaves the index list keeps only the indices inside it.
    const std::size_t begin = std::min<std::size_t>(s.index_start, ni);
    // The sum is taken in std::size_t because a start plus a count can overflow 32 bits.
    const std::size_t end = std::min<std::size_t>(std::size_t{s.index_start} + s.index_count, ni);
    const std::uint32_t start = static_cast<std::uint32_t>(indices.size());
    indices.insert(indices.end(), m.indices.begin() + begin, m.indices.begin() + end);
    // Must be recorded before the start is overwritten, since instances still hold the old one.
    // With ranges 0-5 kept, 6-11 cut and 12-17 kept, old start 12 maps to 6. If kept segments
    // share a start, the first one's entry stands.
    new_start.emplace(s.index_start, start);
    s.index_start = start;
    s.index_count = static_cast<std::uint32_t>(end - begin);
    segments.push_back(std::move(s));
  }
  std::vector<ItemInstance> instances;
  for (ItemInstance& inst : m.item_instances) {
    auto it = new_start.find(inst.index_start);
    if (it == new_start.end()) continue;
    inst.index_start = it->second;
    instances.push_back(std::move(inst));
  }

  const std::size_t nv = m.vertices.size() / 3;
  // A copy of another length cannot be matched vertex by vertex, so the mesh ends up with none.
  const bool world = m.world_vertices.size() == m.vertices.size();  // the copy to measure on, if any
  constexpr std::uint32_t kUnassigned = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> remap(nv, kUnassigned);
  std::vector<float> vertices, world_vertices;
  std::vector<std::uint32_t> kept;
  kept.reserve(indices.size());
  // Vertices are numbered by first use: indices 5, 2, 5 become 0, 1, 0.
  for (std::uint32_t i : indices) {
    if (i >= nv) continue;  // an index that names no vertex is dropped
    if (remap[i] == kUnassigned) {
      remap[i] = static_cast<std::uint32_t>(vertices.size() / 3);
      vertices.insert(vertices.end(), {m.vertices[3 * i], m.vertices[3 * i + 1], m.vertices[3 * i + 2]});
      if (world) {
        const float* w = &m.world_vertices[3 * i];
        world_vertices.insert(world_vertices.end(), {w[0], w[1], w[2]});
      }
    }
    kept.push_back(remap[i]);
  }
  m.vertices = std::move(vertices);
  m.world_vertices = std::move(world_vertices);
  m.indices = std::move(kept);
  m.segments = std::move(segments);
  m.item_instances = std::move(instances);
  return removed;
}

}  // namespace

bool is_cutter_tag(std::string_view tag) { return tag_tokens(tag).second; }

bool is_halfspace_cutter_tag(std::string_view tag) {
  const TagTokens t = tag_tokens(tag);
  return t.second && t.halfspace;
}

std::uint32_t strip_cutter_segments(ProductMesh& m) { return strip_segments(m, is_cutter_tag); }

std::uint32_t strip_halfspace_cutter_segments(ProductMesh& m) { return strip_segments(m, is_halfspace_cutter_tag); }

}  // namespace brenlow::mesh
