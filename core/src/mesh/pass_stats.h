#pragma once
// The counters every mesh job keeps while its pass runs: how the products fared (MeshPassStats)
// and, for the jobs that cut openings, how each cut ended (CutOpeningsStats).
#include <array>
#include <cstdint>
#include <string>

#include "mesh/opening_cut.h"  // CutOpeningsStats and tally_cut_outcome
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

void tally_mesh_outcome(const MeshOutcome& outcome, MeshPassStats& stats);

}  // namespace brenlow::mesh
