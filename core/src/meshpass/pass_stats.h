#pragma once
// The counters every mesh job keeps while its pass runs: how the products fared (MeshPassStats)
// and, for the jobs that cut openings, how each cut ended (CutOpeningsStats).
#include <array>
#include <cstdint>
#include <string>

#include "cut/opening_cut.h"  // CutOpeningsStats and tally_cut_outcome
#include "geometry/records.h"
#include "util/hashing.h"

namespace brenlow::mesh {

// Where a pass spent its time, in milliseconds: the steps before meshing, and on the driver
// thread during the stream, the time inside the consumer and the time waiting for outcomes.
// For profiling; no result reports them.
struct MeshPassStages {
  double styles_ms = 0.0;
  double products_ms = 0.0;
  double placements_ms = 0.0;
  double jobs_ms = 0.0;
  double consume_ms = 0.0;
  double wait_ms = 0.0;
};

struct MeshPassStats {
  HashMap<std::string, std::uint64_t> by_source;  // segment tags, skip reasons, warnings
  std::uint64_t products_seen = 0;
  std::uint64_t products_meshed = 0;
  std::uint64_t products_deferred = 0;
  std::uint64_t triangles = 0;  // as meshed, before any cut or stripping
  std::uint64_t halfspace_clip_unapplied = 0;
  std::uint64_t halfspace_clip_manifold = 0;
  std::uint64_t boolean_fallback = 0;  // products with a boolean result that was not evaluated
  double mesh_emission_ms = 0.0;
  double entity_table_ms = 0.0;
  MeshPassStages stages;
};

void tally_mesh_outcome(const MeshOutcome& outcome, MeshPassStats& stats);
// Adds the outcome counters of `from` (what tally_mesh_outcome counts) to `into`.
void add_mesh_tallies(MeshPassStats& into, const MeshPassStats& from);

}  // namespace brenlow::mesh
