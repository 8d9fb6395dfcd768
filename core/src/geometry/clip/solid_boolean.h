#pragma once
// The solid operation of a boolean result whose operands are solids: the difference, union or
// intersection of two item meshes through the mesh boolean or, when the operands' boxes lie apart,
// the answer that needs none (the first operand, both side by side, nothing).
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>

#include "geometry/clip/clip_buffers.h"
#include "geometry/records.h"
#include "util/hashing.h"

namespace brenlow::mesh {

enum class BooleanOperator { Difference, Union, Intersection };

// A boolean's mesh, and whether it may be off from the exact result by more than the cut's
// distance allows (a cutter that rounding may have flattened was left out).
struct SolidResult {
  MeshBuffers mesh;
  bool doubtful = false;
};

// The mesh booleans of one mesh pass, remembered by a 128-bit print of their inputs (the operator
// and both operands' vertices and triangles, byte for byte, in the first operand's frame):
// products whose booleans have the same operands (members of one design, a representation used
// twice) cost one evaluation. The mesh boolean is deterministic, so a remembered result is the one
// it would give again. Safe for concurrent use; past a memory budget nothing more is remembered.
class SolidBooleanMemo {
 public:
  using Print = std::array<std::uint64_t, 2>;
  // The remembered result of `print` (itself none when the boolean failed); none when unknown.
  std::optional<std::optional<SolidResult>> find(const Print& print) const;
  void remember(const Print& print, const std::optional<SolidResult>& result);

 private:
  static constexpr std::size_t kShards = 64;
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;
  struct Shard {
    mutable std::shared_mutex mu;
    HashMap<Print, std::optional<SolidResult>> map;
  };
  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> bytes_{0};
};

// `first` op `second`, in the frame of `first` (its origin; the second is moved into it), through
// `memo` when one is given. The result has no triangle when nothing is left. None when the
// operands cannot be evaluated (an operand that is not a closed, consistently oriented solid, or
// that the library refuses).
// `doubtful` (when given) tells whether the result may be off by more than the cut's distance.
std::optional<OffsetMesh> evaluate_solid_boolean(BooleanOperator op, const OffsetMesh& first, const OffsetMesh& second,
                                                 SolidBooleanMemo* memo = nullptr, bool* doubtful = nullptr);

// `first` less every cutter, in the frame of `first`, through `memo` when one is given: in one
// batch, or else one at a time. `unusable` (one flag per cutter) tells which could not be
// subtracted: an operand that is not a closed solid (found before the batch, which then gives
// what it gives without them), or that the library refuses; each such cutter is left out and the
// others still cut (the first operand as evaluated so far is what a
// difference that falls back keeps). None when no cutter that reaches the first operand could be
// subtracted (the first operand itself may be what cannot be evaluated). `doubtful` as for
// evaluate_solid_boolean.
std::optional<OffsetMesh> evaluate_solid_difference(const OffsetMesh& first, const std::vector<const OffsetMesh*>& cutters,
                                                    std::vector<bool>& unusable, SolidBooleanMemo* memo = nullptr,
                                                    bool* doubtful = nullptr);

}  // namespace brenlow::mesh
