#pragma once
// The narrow phase: each instance named by a candidate pair becomes one collision shape in the
// clash frame (metres, detection origin subtracted), built once and shared by its pairs; each
// pair is then tested exactly, giving a clash with its kind and category, a residual when a mesh
// cannot be built, or nothing.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "clash/collision_shape.h"
#include "clash/substrate.h"

namespace brenlow::clash {

enum class ClashKind : std::uint8_t { Hard = 0, Clearance = 1 };
enum class ClashCategory : std::uint8_t { Clash = 0, Insulation = 1, Connection = 2, NonPhysical = 3 };

const char* kind_text(ClashKind k);
const char* category_text(ClashCategory c);

// The classes (as the bundle spells them) that stand for no physical object.
extern const std::array<std::string_view, 45> kNonPhysicalClasses;

ClashCategory clash_category(std::string_view class_a, std::string_view class_b);

// A clash, by the indices of its two instances in the bundle (a < b): 16 bytes, however many
// pairs a report holds. The identities (ids, GlobalIds, classes, source models) are looked up in
// the instances when the report is written.
struct ClashRow {
  std::uint32_t a = 0, b = 0;
  float min_distance_m = 0.0f;
  ClashKind kind = ClashKind::Hard;
  ClashCategory category = ClashCategory::Clash;
};

// Whose mesh failed in a pair that could not be tested.
enum class ResidualSide : std::uint8_t { A, B, Both };
const char* side_text(ResidualSide s);

// A pair that could not be tested, by instance index like ClashRow; its reason is made from the
// failure texts of the meshes (ClashReport::reason).
struct NarrowPhaseResidual {
  std::uint32_t a = 0, b = 0;
  ResidualSide side = ResidualSide::Both;
};

// The collision library cannot answer a query for a pair of shapes.
struct NarrowPhaseError {
  std::string message() const;
};

struct NoClash {};
using PairOutcome = std::variant<NoClash, ClashRow, NarrowPhaseResidual, NarrowPhaseError>;

// One needed instance's mesh in the clash frame: its shape, or why it has none.
struct WorldMesh {
  ShapePtr shape;       // null when the mesh failed
  std::string failure;  // set when it failed
};

// The search bound of the clearance test exceeds the tolerance by this fraction of it, and by
// at least the given length.
inline constexpr float kSearchMarginFraction = 0.05f;
inline constexpr float kSearchMarginMinM = 0.005f;

// What the caller runs between two rounds of the work on the pool, on its own thread with no work
// in hand (empty: nothing).
using BetweenRounds = std::function<void()>;

// One world mesh per needed instance, in input order (built in parallel on the pool, in rounds).
std::vector<std::pair<std::uint32_t, WorldMesh>> build_world_meshes(
    const std::vector<std::uint32_t>& needed, const ClashSubstrate& substrate,
    const std::array<double, 3>& origin, const BetweenRounds& between_rounds = {});

// One outcome per pair, in pair order (tested in parallel on the pool, in rounds). `meshes` is
// indexed by instance index; entries of instances that no pair names are never read.
std::vector<PairOutcome> narrow_phase_pairs(
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
    const std::vector<const WorldMesh*>& meshes, const std::vector<ClashInstance>& instances,
    float tolerance_m, const BetweenRounds& between_rounds = {});

}  // namespace brenlow::clash
