// The opening cut of single products, as extract_mesh_one does it with cut_openings, timed with the
// model read once: each listed product (every product, or those of --guids) is meshed with the
// openings that void it and cut, on the calling thread. Prints one JSON object: per product its
// cut outcome, whether the result is closed and oriented, its triangle count; and the time spent
// meshing, cutting, and inside plane clips, bounded clips, caps and mesh subtractions.
// Runs at one thread unless --threads says otherwise (manifold's own parallelism included).
//   cut_probe <path> [--guids FILE] [--repeat N] [--threads N]
#include <tbb/global_control.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "cut/opening_cut.h"
#include "entity_table.h"
#include "geometry/clip/clip_buffers.h"
#include "geometry/clip/cut_timing.h"
#include "geometry/item_mesh.h"
#include "geometry/placement.h"
#include "geometry/product.h"
#include "geometry/step_read.h"
#include "geometry/styles.h"
#include "indexer.h"
#include "meshpass/mesh_one.h"
#include "schema_names.h"
#include "source.h"
#include "util/clock.h"

using namespace brenlow;
using namespace brenlow::mesh;

namespace {

struct Row {
  std::string guid;
  std::string outcome;  // the key of the counter it was tallied under, empty when not meshed
  bool closed = false;
  std::size_t triangles = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cut_probe <path> [--guids FILE] [--repeat N] [--threads N]\n");
    return 2;
  }
  std::string guids_path;
  int repeat = 1;
  int threads = 1;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--guids" && i + 1 < argc) {
      guids_path = argv[++i];
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--threads" && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  auto opened = open_source(argv[1]);
  if (!opened) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  const ModelIndex index = build_index(opened->source.bytes());
  const EntityTable table = build_entity_table(opened->source.bytes());
  const StyleIndex styles = build_style_index(table);
  PlacementResolver placements(table);
  const float scale = index.unit_scale ? to_f32(*index.unit_scale) : 1.0f;

  std::unordered_set<std::string> wanted;
  if (!guids_path.empty()) {
    std::ifstream in(guids_path);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) wanted.insert(line);
    }
  }
  std::vector<StepId> targets;
  for (std::size_t i = 0; i < index.products.size(); ++i) {
    const std::string guid(index.products.guid[i]);
    if (wanted.empty() || wanted.contains(guid)) targets.push_back(index.products.step_id[i]);
  }
  // Jobs (placements resolved) made once, untimed.
  HashMap<StepId, MeshJob> jobs;
  for (StepId id : targets) {
    for (StepId k : mesh_one_ids(index.voids, id, true)) {
      if (jobs.contains(k)) continue;
      if (auto job = product_job(table, k, placements)) jobs.emplace(k, std::move(*job));
    }
  }

  std::vector<Row> rows;
  double best_mesh = -1, best_cut = -1;
  CutTimings best_t;
  for (int r = 0; r < repeat; ++r) {
    rows.clear();
    cut_timings() = {};
    double mesh_ms = 0, cut_ms = 0;
    for (StepId id : targets) {
      Row row;
      const std::vector<StepId> ids = mesh_one_ids(index.voids, id, true);
      MonoTime t0 = mono_now();
      ItemMeshCache cache;  // fresh per call, as extract_mesh_one has it
      std::vector<ProductMesh> kept;
      for (StepId k : ids) {
        auto it = jobs.find(k);
        if (it == jobs.end()) continue;
        MeshOutcome o = mesh_product(table, cache, styles, kFrameWorld, it->second);
        if (auto* m = std::get_if<Meshed>(&o)) kept.push_back(std::move(m->mesh));
      }
      mesh_ms += ms_since(t0);
      t0 = mono_now();
      CutOpeningsStats stats;
      std::optional<ProductMesh> result = select_mesh_one(std::move(kept), id, true, false, index.voids, scale, stats);
      cut_ms += ms_since(t0);
      for (std::size_t c = 0; c < stats.counters.size(); ++c) {
        if (stats.counters[c]) row.outcome = std::string(cut_openings_key(c));
      }
      if (result) {
        row.guid = result->global_id;
        row.closed = is_closed_oriented(result->indices);
        row.triangles = result->indices.size() / 3;
      }
      if (!row.guid.empty()) rows.push_back(std::move(row));
    }
    if (best_mesh < 0 || mesh_ms + cut_ms < best_mesh + best_cut) {
      best_mesh = mesh_ms;
      best_cut = cut_ms;
      best_t = cut_timings();
    }
  }

  std::printf("{\"targets\": %zu, \"mesh_ms\": %.3f, \"cut_ms\": %.3f, \"plane_clip_ms\": %.3f, "
              "\"bounded_clip_ms\": %.3f, \"caps_ms\": %.3f, \"subtraction_ms\": %.3f, \"products\": [",
              targets.size(), best_mesh, best_cut, best_t.plane_clip_ms, best_t.bounded_clip_ms, best_t.caps_ms,
              best_t.subtraction_ms);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::printf("%s{\"guid\": \"%s\", \"outcome\": \"%s\", \"closed\": %s, \"triangles\": %zu}", i ? ", " : "",
                rows[i].guid.c_str(), rows[i].outcome.c_str(), rows[i].closed ? "true" : "false", rows[i].triangles);
  }
  std::printf("]}\n");
  return 0;
}
