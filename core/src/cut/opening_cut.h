#pragma once
// Opening cuts. Per product: the cutter segments that booleans leave in a product mesh (solid
// cutters, half-space slabs, bounded half-spaces) are removed from its other segments. Across
// products: the opening elements that void a host are held back during the mesh pass and
// subtracted from their host after it, in one mesh subtraction per host.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "geometry/clip/clip_buffers.h"
#include "geometry/clip/subtraction.h"
#include "geometry/records.h"
#include "lexer.h"
#include "util/hashing.h"

namespace brenlow::mesh {

enum class CutOpeningsOutcome : std::uint8_t {
  non_manifold_input = 0,
  self_intersecting_cutter = 1,
  coplanar_face_degeneracy = 2,
  kernel_internal_error = 3,
  curved_surface_approximated = 4,
  intersection_not_implemented = 5,
  union_with_overlap = 6,
  non_planar_base_surface = 7,
  unhandled_cutter_entity = 8,
  malformed_host = 9,
  bsp_depth_exceeded = 10,
  tight_polygonal_boundary_ignored = 11,
  degenerate_cutter = 12,
  host_consumed = 13,
  cut = 14,
  passthrough = 15,
  fallback = 16,
};

// The 17 counters in report order: cut, passthrough, fallback, then outcomes 0 to 13.
struct CutOpeningsStats {
  std::array<std::uint64_t, 17> counters{};
};
void tally_cut_outcome(CutOpeningsOutcome outcome, CutOpeningsStats& stats);
// The report key of counter i ("cut_openings_cut", ..., "cut_openings_unsupported_host_consumed").
std::string_view cut_openings_key(std::size_t counter);

inline constexpr std::string_view kCutOpeningsTag = "cut_openings";

// The triangles of the given segments copied into one compact buffer (vertices in order of first
// use). Segments that are empty or leave the index list are skipped; none when an index names no
// vertex or nothing is left.
std::optional<MeshBuffers> merge_segments(const std::vector<float>& vertices, const std::vector<std::uint32_t>& indices,
                                          const std::vector<MeshSegment>& segments);

// Cuts a product by its own cutter segments, in place. On `cut` the geometry is replaced by the
// result under one "cut_openings" segment (no segment when the cut leaves nothing); otherwise the
// half-space cutter segments are stripped and the rest is left as it was.
CutOpeningsOutcome cut_product_mesh(ProductMesh& mesh, float unit_scale);

struct ParkedOpening {
  std::vector<float> vertices;
  std::vector<std::uint32_t> indices;
  std::array<double, 3> origin{};
  // Where each item's triangles begin in `indices` (ascending, the first 0): each item is a solid
  // of its own, its shells faced on their own.
  std::vector<std::uint32_t> item_starts;
};

struct CrossProductCut {
  HashMap<StepId, std::vector<StepId>> openings_by_host;
  HashSet<StepId> opening_ids;
  HashSet<StepId> host_ids;
  HashMap<StepId, ParkedOpening> parked_openings;
  HashMap<StepId, ProductMesh> parked_hosts;
  // Openings that lost a mapped item nested past the depth limit (skipped, or meshed without it):
  // a host they void is not cut by all they hold.
  HashSet<StepId> incomplete_openings;
};

// Pairs (openings[i] voids hosts[i]) up to the shorter list; a pair naming one id twice is ignored.
CrossProductCut new_cross_product_cut(const std::vector<StepId>& openings, const std::vector<StepId>& hosts);

// Notes an opening of the cut (when there is one) whose outcome, meshed or skipped, tells that it
// lost a mapped item nested past the depth limit: the hosts it voids read unreliable.
void note_incomplete_opening(const MeshOutcome& outcome, std::optional<CrossProductCut>& cut);

// Holds an opening or a host back (none returned), or gives any other mesh back unchanged.
std::optional<ProductMesh> route_product_for_cut(CrossProductCut& cut, ProductMesh mesh);

// The half of the cut step that needs only the product itself, run on the pool worker that meshed
// it: a product with a mesh that the voids relation does not name is cut by its own cutters, in
// place, and the outcome is left in the meshed outcome for the consumer to count.
void cut_on_worker(MeshOutcome& outcome, const CrossProductCut* cut, float unit_scale);

// cut_on_worker as the step of a cut job's pass; the cut must outlive the pass.
inline std::function<void(MeshOutcome&)> cut_worker_step(const std::optional<CrossProductCut>& cut, float unit_scale) {
  const CrossProductCut* c = cut ? &*cut : nullptr;
  return [c, unit_scale](MeshOutcome& o) { cut_on_worker(o, c, unit_scale); };
}

// Whether the product had a mesh when the kernel gave it, before a cut on the worker.
inline bool had_mesh(const Meshed& m) { return m.worker_code != 0 || has_mesh(m.mesh); }

// The cut step of a cut job's consumer, on one meshed product: a product the voids relation
// names is held back by `cut` (when given) and false is returned; any other is cut by its own
// cutters (unless the worker already did), in place, and its outcome counted.
inline bool cut_step(Meshed& meshed, std::optional<CrossProductCut>& cut, float unit_scale, CutOpeningsStats& stats) {
  ProductMesh& mesh = meshed.mesh;
  if (meshed.worker_code != 0) {
    tally_cut_outcome(static_cast<CutOpeningsOutcome>(meshed.worker_code - 1), stats);
    return true;
  }
  if (cut) {
    std::optional<ProductMesh> back = route_product_for_cut(*cut, std::move(mesh));
    if (!back) return false;
    mesh = std::move(*back);
  }
  tally_cut_outcome(cut_product_mesh(mesh, unit_scale), stats);
  return true;
}

struct CutHost {
  ProductMesh mesh;
  CutOpeningsOutcome outcome;
  // Openings that enclose no volume, left out of the cut.
  std::uint32_t empty_openings = 0;
};
// Counts a held host's outcome, and each opening left out of its cut as enclosing no volume
// under degenerate_cutter.
void tally_cut_host(const CutHost& host, CutOpeningsStats& stats);
// Every held host in ascending id: cut by its own cutters, then by the openings that void it.
// Held openings are dropped.
std::vector<CutHost> finish_cross_product_cut(CrossProductCut& cut, float unit_scale);
// finish_cross_product_cut with the hosts cut in parallel on the pool: the same hosts, outcomes
// and order (ascending id); the cut is left empty.
std::vector<CutHost> finish_cross_product_cut_parallel(CrossProductCut& cut, float unit_scale);

// The cross-product cut of a cut job over the voids pairs (openings[i] voids hosts[i]): none when
// no pair names a host, and then every product is cut by its own cutters alone.
std::optional<CrossProductCut> job_cross_cut(const std::vector<StepId>& openings, const std::vector<StepId>& hosts);

// The next opening of `ids` (from `next`) that was held back, measured from its own origin in the
// host's frame (the subtraction moves it there in 64 bits).
std::optional<MeshView> next_opening_cutter(const std::vector<StepId>& ids, std::size_t& next,
                                            const HashMap<StepId, ParkedOpening>& parked,
                                            const std::array<double, 3>& host_origin);

}  // namespace brenlow::mesh
