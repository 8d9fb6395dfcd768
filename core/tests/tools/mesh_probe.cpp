// Times the geometry kernel alone: the model is read, its products gathered and their placements
// resolved once, untimed; then every product is meshed with mesh_product on the calling thread,
// with a fresh item cache, and only that is timed.
//   mesh_probe <path> [--faces-only] [--guids FILE] [--list FILE] [--repeat N]
// --faces-only keeps the products whose every meshed segment comes from a face set, a B-rep or a
// surface model (decided by an untimed first pass); --guids keeps only the products whose
// GlobalIds the file lists (one a line); --list writes the GlobalIds of the timed products that
// were meshed. Prints one JSON object on stdout, with the best of N timed passes.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "entity_table.h"
#include "geometry/item_mesh.h"
#include "geometry/placement.h"
#include "geometry/product.h"
#include "geometry/styles.h"
#include "meshpass/mesh_one.h"
#include "schema_names.h"
#include "source.h"
#include "util/clock.h"

using namespace brenlow;
using namespace brenlow::mesh;

namespace {

bool is_face_source(std::string_view tag) {
  const std::size_t bar = tag.rfind('|');
  const std::string_view s = bar == std::string_view::npos ? tag : tag.substr(bar + 1);
  return s == "brep" || s == "advanced_brep_approx" || s == "faceset_fbsm" || s == "faceset_sbsm" ||
         s == "triangulated_faceset" || s == "polygonal_faceset";
}

struct Pass {
  double ms = 0;
  std::size_t meshed = 0, triangles = 0, vertices = 0;
  std::vector<const MeshJob*> meshed_jobs;
};

Pass mesh_all(const EntityTable& t, const StyleIndex& styles, const std::vector<MeshJob>& jobs) {
  Pass p;
  ItemMeshCache cache;
  const MonoTime start = mono_now();
  for (const MeshJob& job : jobs) {
    MeshOutcome o = mesh_product(t, cache, styles, kFrameWorld, job);
    if (auto* m = std::get_if<Meshed>(&o)) {
      ++p.meshed;
      p.triangles += m->triangle_count;
      p.vertices += m->mesh.vertices.size() / 3;
      p.meshed_jobs.push_back(&job);
    }
  }
  p.ms = ms_since(start);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mesh_probe <path> [--faces-only] [--guids FILE] [--list FILE] [--repeat N]\n");
    return 2;
  }
  bool faces_only = false;
  std::string guids_path, list_path;
  int repeat = 1;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--faces-only") {
      faces_only = true;
    } else if (a == "--guids" && i + 1 < argc) {
      guids_path = argv[++i];
    } else if (a == "--list" && i + 1 < argc) {
      list_path = argv[++i];
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  auto opened = open_source(argv[1]);
  if (!opened) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  const EntityTable table = build_entity_table(opened->source.bytes());
  const StyleIndex styles = build_style_index(table);
  PlacementResolver placements(table);

  std::unordered_set<std::string> wanted;
  if (!guids_path.empty()) {
    std::ifstream in(guids_path);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) wanted.insert(line);
    }
  }
  std::vector<MeshJob> jobs;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!is_product_type(table.record_at(i).keyword)) continue;
    std::optional<MeshJob> job = product_job(table, table.ids[i], placements);
    if (!job) continue;
    if (!wanted.empty() && !wanted.contains(job->global_id)) continue;
    jobs.push_back(std::move(*job));
  }
  const std::size_t products = jobs.size();

  if (faces_only) {
    std::vector<MeshJob> kept;
    ItemMeshCache cache;
    for (const MeshJob& job : jobs) {
      MeshOutcome o = mesh_product(table, cache, styles, kFrameWorld, job);
      const auto* m = std::get_if<Meshed>(&o);
      if (!m || !m->warnings.empty()) continue;
      bool all = true;
      for (const std::string& tag : m->source_tags) all = all && is_face_source(tag);
      if (all) kept.push_back(job);
    }
    jobs = std::move(kept);
  }

  Pass best;
  best.ms = -1;
  for (int r = 0; r < repeat; ++r) {
    Pass p = mesh_all(table, styles, jobs);
    if (best.ms < 0 || p.ms < best.ms) best = std::move(p);
  }
  if (!list_path.empty()) {
    std::ofstream out(list_path);
    for (const MeshJob* j : best.meshed_jobs) out << j->global_id << "\n";
  }
  const double s = best.ms / 1000.0;
  std::printf(
      "{\"products\": %zu, \"timed\": %zu, \"meshed\": %zu, \"triangles\": %zu, \"vertices\": %zu, \"ms\": %.3f, "
      "\"us_per_product\": %.3f, \"triangles_per_s\": %.0f}\n",
      products, jobs.size(), best.meshed, best.triangles, best.vertices, best.ms,
      jobs.empty() ? 0.0 : 1000.0 * best.ms / static_cast<double>(jobs.size()),
      s > 0 ? static_cast<double>(best.triangles) / s : 0.0);
  return 0;
}
