#include "meshpass/extract.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "cut/cutter_strip.h"
#include "geometry/step_read.h"

namespace brenlow::mesh {
namespace {

// Keeps a moved buffer's memory close to its size: rows wait in the state until the call ends.
template <class T>
void trim_to(std::vector<T>& v, std::size_t n) {
  v.resize(n);
  if (v.capacity() - n > n / 2) v.shrink_to_fit();
}

std::uint32_t saturate_u32(std::size_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(v);
}

// What trim_to gives back of a buffer's room at the sink, given back on the pool worker that made
// the mesh: the driver then neither copies the buffer nor frees the old one, which another
// thread's heap would take its lock for.
template <class T>
void give_back_room(std::vector<T>& v) {
  if (v.capacity() - v.size() > v.size() / 2) v.shrink_to_fit();
}

// The worker's code on a mesh whose positions it made in frame "world".
constexpr std::uint8_t kWorldMade = 1;

// Each coordinate c of a row's positions becomes f32((double(c) + offset) * unit_scale), the
// offset its origin less the shift (world_offset), taken first in double precision.
void make_world_positions(std::vector<float>& v, const std::array<double, 3>& d, double unit_scale) {
  for (std::size_t j = 0; j + 3 <= v.size(); j += 3) {
    for (int a = 0; a < 3; ++a) v[j + a] = world_coordinate(v[j + a], d[a], unit_scale);
  }
}

// The job's step on every outcome: the cut's own step when cutting, else the cutter segments
// removed unless they are kept; then the buffers trimmed. Without the cut, in frame "world" and
// once the shift is fixed, the worker also makes the mesh's positions: the thread that takes the
// rows in order then only copies them.
WorkerStep extract_worker_step(ExtractPassState& s) {
  WorkerStep cut;
  if (s.cut_openings) cut = cut_worker_step(s.cross_cut, s.unit_scale_f32);
  const bool world_on_worker = s.world && !s.cut_openings;
  const bool strip_on_worker = !s.cut_openings && !s.keep_cutters;
  return [cut = std::move(cut), world_on_worker, strip_on_worker, &s](MeshOutcome& o) {
    if (cut) cut(o);
    if (auto* m = std::get_if<Meshed>(&o)) {
      // Only a mesh that has one, counted even where nothing is left (the consumer then finds no
      // mesh, and no row comes of it).
      if (strip_on_worker && has_mesh(m->mesh)) {
        if (const std::uint32_t n = strip_cutter_segments(m->mesh)) {
          s.cutters_stripped.fetch_add(n, std::memory_order_relaxed);
        }
      }
      give_back_room(m->mesh.vertices);
      give_back_room(m->mesh.indices);
      // Only to a mesh the consumer keeps: a worker's code tells it the product had one (had_mesh).
      if (world_on_worker && has_mesh(m->mesh) && s.shift_known.load(std::memory_order_acquire)) {
        make_world_positions(m->mesh.vertices, world_offset(m->mesh.origin, s.shift), s.unit_scale);
        m->worker_code = kWorldMade;
      }
    }
  };
}

// GlobalIds are 22 characters.
constexpr std::size_t kGuidBytes = 22;

void reserve_rows(ExtractPassState& s, std::size_t rows) {
  s.guid.reserve(rows, rows * kGuidBytes);
  s.entity.reserve(rows);
  s.vertex_count.reserve(rows);
  s.triangle_count.reserve(rows);
  s.vertices.reserve(rows);
  s.indices.reserve(rows);
  s.placement.reserve(rows);
  if (s.world) {
    s.origin.reserve(rows);
    s.world_made.reserve(rows);
  }
}

}  // namespace

void consume_extract_mesh(MeshOutcome&& outcome, ExtractPassState& s, MeshPassStats& stats) {
  // Room for a row of every product of the pass, made once: the columns never grow (copying
  // themselves into new memory) while the rows come in on the pass's one serial thread.
  if (s.vertex_count.capacity() < stats.products_seen) reserve_rows(s, stats.products_seen);
  note_incomplete_opening(outcome, s.cross_cut);
  auto* meshed = std::get_if<Meshed>(&outcome);
  if (!meshed) return;
  ProductMesh& m = meshed->mesh;
  // Without the cut, a mesh the worker left empty (its cutter segments were all it had) stops here.
  if (!had_mesh(*meshed)) return;
  if (s.cut_openings) {
    // The cut consumes the cutter segments itself: no stripping follows, whatever keep_cutters says.
    if (!cut_step(*meshed, s.cross_cut, s.unit_scale_f32, s.cut_stats)) return;  // held until the finish
    if (!has_mesh(m)) return;
  }
  extract_meshes_sink(s, std::move(m), !s.cut_openings && meshed->worker_code == kWorldMade);
}

void extract_meshes_sink(ExtractPassState& s, ProductMesh&& m, bool world_made) {
  const std::size_t nv = m.vertices.size() / 3;
  const std::size_t nt = m.indices.size() / 3;
  if (s.world) {
    if (!s.shift.set) settle_global_shift(s.shift, m.origin, s.unit_scale);
    if (!s.shift_known.load(std::memory_order_relaxed)) s.shift_known.store(true, std::memory_order_release);
    s.origin.push_back(m.origin);
    s.world_made.push_back(world_made ? 1 : 0);
  }
  trim_to(m.vertices, 3 * nv);
  trim_to(m.indices, 3 * nt);
  s.vertices.push_back(std::move(m.vertices));
  s.indices.push_back(std::move(m.indices));

  std::array<double, 16> p{};
  const Mat4f& w = m.world_f32;
  for (int r = 0; r < 3; ++r) {
    p[4 * r] = w[r];
    p[4 * r + 1] = w[4 + r];
    p[4 * r + 2] = w[8 + r];
    p[4 * r + 3] = m.translation[r];
  }
  p[12] = w[3];
  p[13] = w[7];
  p[14] = w[11];
  p[15] = w[15];
  s.placement.push_back(p);
  s.vertex_count.push_back(saturate_u32(nv));
  s.triangle_count.push_back(saturate_u32(nt));
  s.guid.push_back(m.global_id);
  s.entity.push_back(std::move(m.entity));
  if (s.row_added) s.row_added(s);
}

void finish_extract_rows(ExtractPassState& s) {
  if (!s.world) return;
  // Each coordinate c becomes f32((double(c) + (origin - shift)) * unit_scale), the difference
  // taken first, in double precision. Rows are independent: pieces of them run side by side.
  constexpr std::size_t kRowsPerPiece = 64;
  const std::size_t first = std::min(s.taken, s.vertices.size());
  const std::size_t rows = s.vertices.size() - first;
  pool_for((rows + kRowsPerPiece - 1) / kRowsPerPiece, [&](std::size_t k) {
    const std::size_t end = first + std::min(rows, (k + 1) * kRowsPerPiece);
    for (std::size_t i = first + k * kRowsPerPiece; i < end; ++i) {
      if (!s.world_made[i]) make_world_positions(s.vertices[i], world_offset(s, i), s.unit_scale);
    }
  });
  std::vector<std::array<double, 3>>().swap(s.origin);
  std::vector<std::uint8_t>().swap(s.world_made);
}

void finish_extract_cut(ExtractPassState& s) {
  if (!s.cross_cut) return;
  std::vector<CutHost> hosts = finish_cross_product_cut_parallel(*s.cross_cut, s.unit_scale_f32);
  s.cross_cut.reset();
  for (CutHost& h : hosts) {
    tally_cut_host(h, s.cut_stats);
    if (has_mesh(h.mesh)) extract_meshes_sink(s, std::move(h.mesh));
  }
}

void run_extract_pass(PassScan&& scan, ExtractPassState& s, MeshPassStats& stats) {
  const WorkerStep step = extract_worker_step(s);
  const StreamLimits busy = busy_driver_limits(pool_threads());
  run_mesh_pass(std::move(scan), s.world ? kFrameWorld : kFrameLocal, s.world ? &s.shift : nullptr, consume_extract_mesh, s,
                stats, nullptr, s.row_added ? &busy : nullptr, &step, boolean_mode(s.cut_openings, s.keep_cutters));
}

void run_extract_pass(std::string_view bytes, ExtractPassState& s, MeshPassStats& stats) {
  const WorkerStep step = extract_worker_step(s);
  const StreamLimits busy = busy_driver_limits(pool_threads());
  run_mesh_pass(bytes, s.world ? kFrameWorld : kFrameLocal, s.world ? &s.shift : nullptr, consume_extract_mesh, s,
                stats, nullptr, s.row_added ? &busy : nullptr, &step, boolean_mode(s.cut_openings, s.keep_cutters));
}

}  // namespace brenlow::mesh
