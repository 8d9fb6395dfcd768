/*
 * Places the needed instances' meshes in the clash frame, tests candidate pairs on them and labels
 * each hit with a category drawn from the two class names. build_world_meshes has to run first:
 * narrow_phase_pairs reads its results through a table of pointers indexed by instance, so those
 * meshes must outlive the tests. A mesh that cannot be built is no error here; it carries its
 * failure text and turns its pairs into residuals. Both stages share parallel_blocks, where tasks
 * write only to their own preallocated slot, so results keep input order whatever the thread
 * timing.
 */
#include "clash/narrow_phase.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "util/pool.h"

namespace brenlow::clash {

// Names are matched whole and case-sensitively by non_physical. The array size has to follow the
// list: a size larger than the number of names leaves empty entries, which would match an empty
// class name.
const std::array<std::string_view, 45> kNonPhysicalClasses = {
    "Grid",
    "Annotation",
    "Space",
    "OpeningElement",
    "VirtualElement",
    "SpatialZone",
    "ExternalSpatialElement",
    "OpeningStandardCase",
    "VoidingFeature",
    "DistributionPort",
    "StructuralCurveMember",
    "StructuralCurveMemberVarying",
    "StructuralSurfaceMember",
    "StructuralSurfaceMemberVarying",
    "StructuralPointConnection",
    "StructuralCurveConnection",
    "StructuralSurfaceConnection",
    "StructuralPointAction",
    "StructuralCurveAction",
    "StructuralLinearAction",
    "StructuralLinearActionVarying",
    "StructuralSurfaceAction",
    "StructuralPlanarAction",
    "StructuralPlanarActionVarying",
    "StructuralPointReaction",
    "StructuralCurveReaction",
    "StructuralSurfaceReaction",
    "Alignment",
    "AlignmentSegment",
    "AlignmentHorizontal",
    "AlignmentVertical",
    "AlignmentCant",
    "Referent",
    "LinearPositioningElement",
    "LinearElement",
    "Facility",
    "FacilityPartCommon",
    "Bridge",
    "BridgePart",
    "Road",
    "RoadPart",
    "Railway",
    "RailwayPart",
    "MarineFacility",
    "MarinePart",
};

const char* kind_text(ClashKind k) { return k == ClashKind::Hard ? "hard" : "clearance"; }

const char* category_text(ClashCategory c) {
  switch (c) {
    case ClashCategory::Clash: return "clash";
    case ClashCategory::Insulation: return "insulation";
    case ClashCategory::Connection: return "connection";
    case ClashCategory::NonPhysical: return "non_physical";
  }
  // Reached only by a value outside the enumeration. Without a default label, compilers can warn
  // when a new category has no case.
  return "clash";
}

const char* side_text(ResidualSide s) {
  switch (s) {
    case ResidualSide::A: return "a";
    case ResidualSide::B: return "b";
    case ResidualSide::Both: return "both";
  }
  return "both";
}

std::string NarrowPhaseError::message() const {
  return "FCL does not support collision queries between this pair of shapes";
}

namespace {

bool non_physical(std::string_view c) {
  constexpr std::string_view kSuffix = "StandardCase";
  for (std::string_view e : kNonPhysicalClasses) {
    if (e == c) return true;
    // An entry with the suffix also covers its bare stem: "OpeningStandardCase" matches "Opening"
    // too. The reverse does not hold, so "SpaceStandardCase" is not matched by "Space".
    if (e.ends_with(kSuffix) && e.substr(0, e.size() - kSuffix.size()) == c) return true;
  }
  return false;
}

// "<stem>Fitting" with "<stem>Segment", the stem not empty.
bool fitting_meets_segment(std::string_view fitting, std::string_view segment) {
  constexpr std::string_view kF = "Fitting", kS = "Segment";
  // The size test uses <= so that a bare "Fitting" has no stem and fails. "PipeFitting" with
  // "PipeSegment" passes, with "DuctSegment" it does not.
  if (fitting.size() <= kF.size() || !fitting.ends_with(kF)) return false;
  if (segment.size() <= kS.size() || !segment.ends_with(kS)) return false;
  return fitting.substr(0, fitting.size() - kF.size()) == segment.substr(0, segment.size() - kS.size());
}

// x, y, z of a placed vertex in the clash frame: 64-bit sums from 32-bit inputs, rounded once.
float placed(const std::array<float, 16>& m, int row, double x, double y, double z, double origin) {
  // The matrix is stored by columns, with the translation in elements 12 to 14. The origin is
  // subtracted before the rounding: near 100 km 32-bit floats are about 8 mm apart, so rounding
  // the sum first would lose that detail for good.
  return static_cast<float>(static_cast<double>(m[row]) * x + static_cast<double>(m[4 + row]) * y +
                            static_cast<double>(m[8 + row]) * z + static_cast<double>(m[12 + row]) -
                            origin);
}

WorldMesh world_mesh(const ClashInstance& in, const ClashSubstrate& substrate,
                     const std::array<double, 3>& origin) {
  const std::uint64_t rep_id = in.rep_id.value_or(0);
  auto found = substrate.representations.find(rep_id);
  // An absent id reads as 0 above, so it is tested by itself; otherwise such an instance would
  // take the mesh of a representation numbered 0.
  if (!in.rep_id || found == substrate.representations.end()) {
    return WorldMesh{nullptr, fmt::format("rep #{} missing from representations.parquet", rep_id)};
  }
  const ClashRepresentation& rep = found->second;
  const std::size_t nv = rep.vertices.size() / 3;
  std::vector<float> xyz(3 * nv);
  // Vertices of a composite are only shifted by the origin and the instance's transform is left
  // out; other kinds go through the full transform.
  const bool composite = rep.source_kind == "composite";
  for (std::size_t v = 0; v < nv; ++v) {
    const double x = rep.vertices[3 * v], y = rep.vertices[3 * v + 1], z = rep.vertices[3 * v + 2];
    if (composite) {
      xyz[3 * v] = static_cast<float>(x - origin[0]);
      xyz[3 * v + 1] = static_cast<float>(y - origin[1]);
      xyz[3 * v + 2] = static_cast<float>(z - origin[2]);
    } else {
      for (int k = 0; k < 3; ++k) xyz[3 * v + k] = placed(in.transform, k, x, y, z, origin[k]);
    }
  }
  auto failed = [&](std::string_view why) {
    return WorldMesh{nullptr, fmt::format("mesh build (rep #{}, {} verts, {} tris): {}", rep_id, nv,
                                          rep.indices.size() / 3, why)};
  };
  if (nv == 0) return failed("vertex buffer length not a multiple of 3");
  if (rep.indices.empty() || rep.indices.size() % 3 != 0) {
    return failed("index buffer empty or not a multiple of 3");
  }
  // build_collision_shape expects whole triples within the vertex count and leaves that to its
  // caller, so this check and the one above must stay ahead of it.
  for (std::uint32_t i : rep.indices) {
    if (i >= nv) return failed("triangle index references out-of-range vertex");
  }
  auto shape = build_collision_shape(xyz, rep.indices);
  if (!shape) return failed(shape.error());
  return WorldMesh{std::move(*shape), {}};
}

// Runs body(i) for i in [0, n) on the pool, a block of consecutive indices a task, in rounds of
// kBlocksPerRound blocks with `between_rounds` after each but the last.
constexpr std::size_t kBlocksPerRound = 1024;
template <class F>
void parallel_blocks(std::size_t n, std::size_t block, const BetweenRounds& between_rounds, F&& body) {
  // Rounded up, so a short last block still counts, and n = 0 runs nothing. With 5000 items in
  // blocks of 4 there are 1250 blocks: a round of 1024, one call of between_rounds, then a round
  // of 226. The body runs on several threads at once and must not write to shared state.
  const std::size_t blocks = (n + block - 1) / block;
  for (std::size_t first = 0; first < blocks; first += kBlocksPerRound) {
    if (first > 0 && between_rounds) between_rounds();
    pool_for(std::min(kBlocksPerRound, blocks - first), [&](std::size_t k) {
      const std::size_t b = first + k;
      const std::size_t end = std::min(n, (b + 1) * block);
      for (std::size_t i = b * block; i < end; ++i) body(i);
    });
  }
}

PairOutcome test_pair(std::uint32_t ia, std::uint32_t ib, const ClashInstance& a, const ClashInstance& b,
                      const WorldMesh& ma, const WorldMesh& mb, float t) {
  if (!ma.shape || !mb.shape) {
    const ResidualSide side = !ma.shape && !mb.shape ? ResidualSide::Both
                              : !ma.shape            ? ResidualSide::A
                                                     : ResidualSide::B;
    return NarrowPhaseResidual{ia, ib, side};
  }
  // Touching is decided by one rule at every tolerance; a positive tolerance only adds the
  // clearances of pairs that do not touch.
  ClashKind kind = ClashKind::Hard;
  float distance = 0.0f;
  if (t > 0.0f) {
    // The first search is wider than t so that rounding in it cannot drop a pair right at the
    // tolerance. It stops at the first triangle pair within the margin, which spares distant pairs
    // the costlier distance query; the exact limit is applied to the distance below.
    const float margin = t + std::max(t * kSearchMarginFraction, kSearchMarginMinM);
    if (!shapes_within(*ma.shape, *mb.shape, margin)) return NoClash{};
    if (!shapes_touch(*ma.shape, *mb.shape)) {
      auto d = shapes_min_distance(*ma.shape, *mb.shape);
      // One such outcome makes detect fail the whole call, unlike a residual, which is merely
      // reported.
      if (!d) return NarrowPhaseError{};
      // Apart by more than the touching distance, so above 0 (a 0 here could only come from
      // the distance query's own rounding, and is no clearance).
      if (!(*d > 0.0f && *d <= t)) return NoClash{};
      kind = ClashKind::Clearance;
      distance = *d;
    }
  } else if (!shapes_touch(*ma.shape, *mb.shape)) {
    return NoClash{};
  }
  // A hard clash keeps distance 0, whatever the tolerance; only a clearance carries a measured
  // gap. With t = 0.05, a gap of 0.03 gives a clearance of 0.03.
  return ClashRow{ia, ib, distance, kind, clash_category(a.class_name, b.class_name)};
}

}  // namespace

ClashCategory clash_category(std::string_view a, std::string_view b) {
  // The order decides when several rules fit: a "Covering" against a "Space" is non-physical, not
  // insulation. The fitting rule takes its arguments in a fixed order, so it is tried both ways to
  // keep the category independent of which instance comes first.
  if (non_physical(a) || non_physical(b)) return ClashCategory::NonPhysical;
  if (a == "Covering" || b == "Covering") return ClashCategory::Insulation;
  if (fitting_meets_segment(a, b) || fitting_meets_segment(b, a)) return ClashCategory::Connection;
  return ClashCategory::Clash;
}

std::vector<std::pair<std::uint32_t, WorldMesh>> build_world_meshes(
    const std::vector<std::uint32_t>& needed, const ClashSubstrate& substrate,
    const std::array<double, 3>& origin, const BetweenRounds& between_rounds) {
  std::vector<std::pair<std::uint32_t, WorldMesh>> out(needed.size());
  // Small blocks of 4, against 16 for the pair tests, so one round builds at most 4096 meshes.
  parallel_blocks(needed.size(), 4, between_rounds, [&](std::size_t i) {
    out[i] = {needed[i], world_mesh(substrate.instances[needed[i]], substrate, origin)};
  });
  return out;
}

std::vector<PairOutcome> narrow_phase_pairs(
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
    const std::vector<const WorldMesh*>& meshes, const std::vector<ClashInstance>& instances,
    float tolerance_m, const BetweenRounds& between_rounds) {
  std::vector<PairOutcome> out(pairs.size());
  parallel_blocks(pairs.size(), 16, between_rounds, [&](std::size_t i) {
    const auto [a, b] = pairs[i];
    // Both pointers are dereferenced unchecked: any instance named by a pair needs an entry in
    // `meshes`, even if its build failed. detect ensures this by collecting the needed indices
    // from these same pairs.
    out[i] = test_pair(a, b, instances[a], instances[b], *meshes[a], *meshes[b], tolerance_m);
  });
  return out;
}

}  // namespace brenlow::clash
