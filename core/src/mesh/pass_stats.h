#pragma once
// The counters every mesh job keeps while its pass runs: how the products fared (MeshPassStats)
// and, for the jobs that cut openings, how each cut ended (CutOpeningsStats).
#include <array>
#include <cstdint>
#include <string>

#include "mesh/records.h"
#include "util/hashing.h"

namespace brenlow::mesh {

struct MeshPassStats {
  HashMap<std::string, std::uint64_t> by_source;  // segment tags, skip reasons, warnings
  std::uint64_t products_seen = 0;
  std::uint64_t products_meshed = 0;
  std::uint64_t products_deferred = 0;
  std::uint64_t triangles = 0;  // as meshed, before any cut or stripping
  std::uint64_t halfspace_clip_unapplied = 0;
  std::uint64_t halfspace_clip_manifold = 0;
  double mesh_emission_ms = 0.0;
  double entity_table_ms = 0.0;
};

// Outcome codes of an opening cut: 0..13 the unsupported reasons, then cut, passthrough and
// fallback.
inline constexpr std::uint8_t kCutOutcomeCut = 14;
inline constexpr std::uint8_t kCutOutcomePassthrough = 15;
inline constexpr std::uint8_t kCutOutcomeFallback = 16;

// The 17 cut counters in report order: cut, passthrough, fallback, then the 14 unsupported
// reasons in outcome-code order.
using CutOpeningsStats = std::array<std::uint64_t, 17>;

void tally_mesh_outcome(const MeshOutcome& outcome, MeshPassStats& stats);
void tally_cut_outcome(std::uint8_t outcome, CutOpeningsStats& stats);

}  // namespace brenlow::mesh
