#include "geometry/clip/solid_boolean.h"

#include <absl/hash/hash.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <span>
#include <string_view>

#include "geometry/clip/cut_check.h"
#include "geometry/clip/shell_orientation.h"
#include "geometry/clip/subtraction.h"
#include "geometry/step_read.h"

namespace brenlow::mesh {
namespace {

struct Box {
  Vec3d lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
           std::numeric_limits<double>::infinity()};
  Vec3d hi{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
           -std::numeric_limits<double>::infinity()};
};

// The box of a mesh's vertices measured from `origin`.
Box box_of(const std::vector<float>& v, const std::array<double, 3>& origin = {}) {
  Box b;
  for (std::size_t i = 0; i + 3 <= v.size(); i += 3) {
    const Vec3d p{v[i] + origin[0], v[i + 1] + origin[1], v[i + 2] + origin[2]};
    b.lo = {std::min(b.lo.x, p.x), std::min(b.lo.y, p.y), std::min(b.lo.z, p.z)};
    b.hi = {std::max(b.hi.x, p.x), std::max(b.hi.y, p.y), std::max(b.hi.z, p.z)};
  }
  return b;
}

// Boxes that a plane square to an axis separates by more than `gap`: the solids in them share no
// point, nor would they if their faces moved by up to `gap`.
bool apart(const Box& a, const Box& b, double gap = 0.0) {
  return a.hi.x + gap < b.lo.x || b.hi.x + gap < a.lo.x || a.hi.y + gap < b.lo.y || b.hi.y + gap < a.lo.y ||
         a.hi.z + gap < b.lo.z || b.hi.z + gap < a.lo.z;
}

// Where the second operand's vertices are measured from, in the first operand's frame.
std::array<double, 3> offset_of(const OffsetMesh& first, const OffsetMesh& second) {
  return {second.origin[0] - first.origin[0], second.origin[1] - first.origin[1], second.origin[2] - first.origin[2]};
}

// The second operand's vertices in the first operand's frame, as floats.
std::vector<float> moved_into(const OffsetMesh& first, const OffsetMesh& second) {
  const std::array<double, 3> d = offset_of(first, second);
  if (d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0) return second.vertices;
  std::vector<float> out(second.vertices.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = to_f32(static_cast<double>(second.vertices[i]) + d[i % 3]);
  return out;
}

// The triangles of an operand with each closed shell facing outwards (see faced_outwards): none
// when nothing is turned, and when the shells face different ways in a nest that cannot be told
// (`undecided`, where given, then tells).
std::optional<std::vector<std::uint32_t>> turned_outwards(const std::vector<float>& v,
                                                          const std::vector<std::uint32_t>& idx,
                                                          bool* undecided = nullptr) {
  FacedShells faced = faced_outwards({v, idx});
  if (undecided) *undecided = faced.undecided;
  return std::move(faced.indices);
}

template <class T>
std::string_view bytes_of(std::span<const T> v) {
  return {reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)};
}

SolidBooleanMemo::Print print_of(BooleanOperator op, MeshView a, MeshView b) {
  const std::string_view v1 = bytes_of(a.vertices), i1 = bytes_of(a.indices);
  const std::string_view v2 = bytes_of(b.vertices), i2 = bytes_of(b.indices);
  const std::string_view o2 = bytes_of(std::span<const double>(b.origin));
  const int code = static_cast<int>(op);
  return {static_cast<std::uint64_t>(absl::HashOf(code, v1, i1, v2, i2, o2)),
          static_cast<std::uint64_t>(absl::HashOf(o2, i2, v2, i1, v1, code, v1.size()))};
}

// The print of a difference with several cutters; with one cutter, the print of that difference.
SolidBooleanMemo::Print print_of(MeshView host, const std::vector<MeshView>& cutters) {
  if (cutters.size() == 1) return print_of(BooleanOperator::Difference, host, cutters[0]);
  SolidBooleanMemo::Print p = print_of(BooleanOperator::Difference, host, cutters[0]);
  for (std::size_t k = 1; k < cutters.size(); ++k) {
    const std::string_view v = bytes_of(cutters[k].vertices), i = bytes_of(cutters[k].indices);
    const std::string_view o = bytes_of(std::span<const double>(cutters[k].origin));
    p = {static_cast<std::uint64_t>(absl::HashOf(p[0], k, v, i, o)),
         static_cast<std::uint64_t>(absl::HashOf(o, i, v, p[1], cutters.size()))};
  }
  return p;
}

// The remembered result of a subtraction, or the subtraction made (and remembered).
std::optional<SolidResult> memo_difference(MeshView host, const std::vector<MeshView>& cutters,
                                           SolidBooleanMemo* memo) {
  auto run = [&]() -> std::optional<SolidResult> {
    bool doubtful = false;
    MeshCutResult r = subtract_meshes(host, cutters, nullptr, &doubtful);
    if (!r) return std::nullopt;
    return SolidResult{std::move(*r), doubtful};
  };
  if (!memo) return run();
  const SolidBooleanMemo::Print print = print_of(host, cutters);
  if (auto known = memo->find(print)) return std::move(*known);
  std::optional<SolidResult> r = run();
  memo->remember(print, r);
  return r;
}

std::optional<SolidResult> library_boolean(BooleanOperator op, MeshView a, MeshView b) {
  bool doubtful = false;
  MeshCutResult r = op == BooleanOperator::Difference ? subtract_meshes(a, {b}, nullptr, &doubtful)
                    : combine_meshes(a, b, op == BooleanOperator::Union ? SolidCombination::Union
                                                                        : SolidCombination::Intersection);
  if (!r) return std::nullopt;
  return SolidResult{std::move(*r), doubtful};
}

}  // namespace

std::optional<std::optional<SolidResult>> SolidBooleanMemo::find(const Print& print) const {
  const Shard& shard = shards_[print[0] % kShards];
  std::shared_lock lock(shard.mu);
  auto it = shard.map.find(print);
  if (it == shard.map.end()) return std::nullopt;
  return it->second;
}

void SolidBooleanMemo::remember(const Print& print, const std::optional<SolidResult>& result) {
  const std::size_t size =
      result ? result->mesh.vertices.size() * sizeof(float) + result->mesh.indices.size() * sizeof(std::uint32_t) : 0;
  if (bytes_.fetch_add(size, std::memory_order_relaxed) + size > kMaxBytes) return;
  Shard& shard = shards_[print[0] % kShards];
  std::unique_lock lock(shard.mu);
  shard.map.try_emplace(print, result);
}

std::optional<OffsetMesh> evaluate_solid_boolean(BooleanOperator op, const OffsetMesh& first, const OffsetMesh& second,
                                                 SolidBooleanMemo* memo, bool* doubtful) {
  if (doubtful) *doubtful = false;
  // The second operand is measured from its own origin: moved into the first's frame by the
  // subtraction in 64 bits, not rounded to floats there first.
  const std::array<double, 3> d = offset_of(first, second);
  const std::optional<std::vector<std::uint32_t>> turned_first = turned_outwards(first.vertices, first.indices);
  bool second_undecided = false;
  const std::optional<std::vector<std::uint32_t>> turned_second =
      turned_outwards(second.vertices, second.indices, &second_undecided);
  const std::vector<std::uint32_t>& first_indices = turned_first ? *turned_first : first.indices;
  const std::vector<std::uint32_t>& second_indices = turned_second ? *turned_second : second.indices;
  OffsetMesh out;
  out.origin = first.origin;
  // A cutter that only rounding may have moved clear of the first operand is left to the
  // subtraction, as in evaluate_solid_difference.
  const double gap =
      op == BooleanOperator::Difference ? rounding_of(first.vertices) + rounding_of(second.vertices) : 0.0;
  if (apart(box_of(first.vertices), box_of(second.vertices, d), gap)) {
    if (op == BooleanOperator::Intersection) return out;
    out.vertices = first.vertices;
    out.indices = first_indices;
    if (op == BooleanOperator::Union) {
      const std::vector<float> other = moved_into(first, second);
      const auto base = static_cast<std::uint32_t>(out.vertices.size() / 3);
      out.vertices.insert(out.vertices.end(), other.begin(), other.end());
      for (std::uint32_t i : second_indices) out.indices.push_back(base + i);
    }
    return out;
  }
  // A second operand that reaches the first, whose shells bound no known solid, cannot be
  // evaluated.
  if (second_undecided) return std::nullopt;
  const MeshView a{first.vertices, first_indices};
  const MeshView b{second.vertices, second_indices, d};
  std::optional<SolidResult> r;
  if (memo) {
    const SolidBooleanMemo::Print print = print_of(op, a, b);
    if (auto known = memo->find(print)) {
      r = std::move(*known);
    } else {
      r = library_boolean(op, a, b);
      memo->remember(print, r);
    }
  } else {
    r = library_boolean(op, a, b);
  }
  if (!r) return std::nullopt;
  out.vertices = std::move(r->mesh.vertices);
  out.indices = std::move(r->mesh.indices);
  if (doubtful) *doubtful = r->doubtful;
  return out;
}

std::optional<OffsetMesh> evaluate_solid_difference(const OffsetMesh& first, const std::vector<const OffsetMesh*>& cutters,
                                                    std::vector<bool>& unusable, SolidBooleanMemo* memo,
                                                    bool* doubtful) {
  unusable.assign(cutters.size(), false);
  if (doubtful) *doubtful = false;
  const std::optional<std::vector<std::uint32_t>> turned_first = turned_outwards(first.vertices, first.indices);
  OffsetMesh out;
  out.origin = first.origin;
  out.vertices = first.vertices;
  out.indices = turned_first ? *turned_first : first.indices;
  // The cutters, measured from their own origins in the first operand's frame, faced outwards;
  // those whose boxes lie apart from it remove nothing and are left out.
  struct Reaching {
    std::size_t at;
    std::array<double, 3> origin;
    std::vector<std::uint32_t> indices;
  };
  std::vector<Reaching> reaching;
  const Box host_box = box_of(first.vertices);
  const double host_rounding = rounding_of(first.vertices);
  for (std::size_t k = 0; k < cutters.size(); ++k) {
    const std::array<double, 3> d = offset_of(first, *cutters[k]);
    // A cutter that only rounding may have moved clear of the host is left to the subtraction,
    // which counts it and tells whether the result is sure.
    if (apart(host_box, box_of(cutters[k]->vertices, d), rounding_of(cutters[k]->vertices) + host_rounding)) continue;
    bool undecided = false;
    std::optional<std::vector<std::uint32_t>> turned =
        turned_outwards(cutters[k]->vertices, cutters[k]->indices, &undecided);
    // One whose shells bound no known solid goes on with no triangles: no look takes it for a
    // solid, and it is left out as one that cannot be subtracted.
    if (undecided) turned.emplace();
    reaching.push_back({k, d, turned ? std::move(*turned) : cutters[k]->indices});
  }
  if (reaching.empty()) return out;
  // A cutter that cannot be subtracted from any host (an open shell, faces turned both ways, past
  // the vertex budget however simplified) is
  // found by a look at it alone and leaves out only itself: the others are cut as they would be
  // without it, whatever their number and wherever it stands among them.
  std::erase_if(reaching, [&](const Reaching& c) {
    const MeshView view{cutters[c.at]->vertices, c.indices, c.origin};
    if (subtractable(view) && within_vertex_budget(view)) return false;
    unusable[c.at] = true;
    return true;
  });
  if (reaching.empty()) return std::nullopt;

  const MeshView host{out.vertices, out.indices};
  std::vector<MeshView> all;
  all.reserve(reaching.size());
  for (const Reaching& c : reaching) all.push_back({cutters[c.at]->vertices, c.indices, c.origin});
  if (std::optional<SolidResult> r = memo_difference(host, all, memo)) {
    out.vertices = std::move(r->mesh.vertices);
    out.indices = std::move(r->mesh.indices);
    if (doubtful) *doubtful = r->doubtful;
    return out;
  }
  // The batch failed: the cutters are subtracted in halves, in turn, a half that fails split again
  // down to one cutter, and one that cannot be subtracted leaves out only itself. A difference that
  // falls back keeps its first operand as evaluated so far, and differences taken in any order give
  // one solid: the result is the first operand less every cutter that could be subtracted. With a
  // single cutter that is the batch that failed. One cutter that fails among n costs about 2 log n
  // batches, not n differences each of the whole first operand.
  if (reaching.size() == 1) {
    unusable[reaching[0].at] = true;
    return std::nullopt;
  }
  bool any = false;
  const std::function<void(std::span<const Reaching>, bool)> subtract = [&](std::span<const Reaching> part,
                                                                            bool failed) {
    if (part.empty() || out.indices.empty()) return;
    if (!failed) {
      std::vector<MeshView> views;
      views.reserve(part.size());
      for (const Reaching& c : part) views.push_back({cutters[c.at]->vertices, c.indices, c.origin});
      if (std::optional<SolidResult> r = memo_difference({out.vertices, out.indices}, views, memo)) {
        any = true;
        if (doubtful && r->doubtful) *doubtful = true;
        out.vertices = std::move(r->mesh.vertices);
        out.indices = std::move(r->mesh.indices);
        return;
      }
    }
    if (part.size() == 1) {
      unusable[part[0].at] = true;
      return;
    }
    subtract(part.first(part.size() / 2), false);
    subtract(part.subspan(part.size() / 2), false);
  };
  subtract(reaching, true);
  if (!any) return std::nullopt;
  return out;
}

}  // namespace brenlow::mesh
