#include "meshpass/mesh_pass.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

#include "geometry/placement.h"
#include "geometry/step_read.h"
#include "indexer.h"
#include "schema_names.h"
#include "units.h"
#include "util/pool.h"
#include "util/thread_local.h"

namespace brenlow::mesh {
namespace {

// Records per piece of the parallel product scan and job build.
constexpr std::size_t kPieceSize = 2048;
// Jobs a piece places between two of its fork points.
constexpr std::size_t kJobsBetweenForkPoints = 256;

// Splits [0, n) into pieces, runs `piece(begin, end, out)` for each on the pool, and joins the
// pieces' outputs in piece order. Each piece is freed as soon as it is joined: the output's pages
// are only touched as it fills, so the join holds the elements about once, not twice.
template <class T, class Piece>
std::vector<T> ordered_map(std::size_t n, Piece&& piece) {
  const std::size_t pieces = (n + kPieceSize - 1) / kPieceSize;
  std::vector<std::vector<T>> parts(pieces);
  pool_for(pieces, [&](std::size_t k) {
    const std::size_t b = k * kPieceSize;
    piece(b, std::min(n, b + kPieceSize), parts[k]);
  });
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  std::vector<T> out;
  out.reserve(total);
  for (auto& p : parts) {
    for (T& v : p) out.push_back(std::move(v));
    std::vector<T>().swap(p);
  }
  return out;
}

double max_abs_scaled(double x, double y, double z, double s) {
  double m = 0.0;
  for (double v : {x, y, z}) {
    const double a = std::fabs(s * v);
    if (!std::isnan(a) && a > m) m = a;
  }
  return m;
}

// `p` (native units) rounded per component, when it lies far away and the sinks can subtract it:
// every component, in metres, a finite single-precision number (so never NaN, infinite or beyond
// the float range, which would make every other product's positions infinite or NaN).
std::optional<std::array<double, 3>> far_shift(const std::array<double, 3>& p, double s) {
  if (!(max_abs_scaled(p[0], p[1], p[2], s) > kGlobalShiftThresholdM)) return std::nullopt;
  std::array<double, 3> r{};
  for (int k = 0; k < 3; ++k) {
    r[k] = round_half_away(p[k]);
    if (!std::isfinite(to_f32(r[k] * s))) return std::nullopt;
  }
  return r;
}

}  // namespace

// One thread per processor meshes; the driver of a stream only waits and consumes.
std::size_t pool_threads() { return brenlow::pool_threads(); }

std::size_t mesh_channel_capacity(std::size_t threads) { return std::max<std::size_t>(64, 16 * threads); }

StreamLimits stream_limits(std::size_t threads) {
  // Outcomes not yet received are few (the driver takes them all at each wake-up), but a driver
  // held up elsewhere (the bundle waits for its context) must not let them pile up to the budget.
  const std::size_t channel = mesh_channel_capacity(threads);
  return StreamLimits{std::max<std::size_t>(channel, 64 * threads), std::max<std::size_t>(channel, 1024 * threads),
                      std::size_t{64} << 20};
}

StreamLimits busy_driver_limits(std::size_t threads) {
  StreamLimits l = stream_limits(threads);
  l.in_flight = std::max(l.in_flight, l.ahead);
  return l;
}

std::size_t outcome_bytes(const MeshOutcome& o) {
  auto texts = [](const std::vector<std::string>& v) {
    std::size_t n = v.capacity() * sizeof(std::string);
    for (const std::string& s : v) n += s.capacity();
    return n;
  };
  std::size_t n = sizeof(MeshOutcome);
  if (const auto* m = std::get_if<Meshed>(&o)) {
    const ProductMesh& p = m->mesh;
    n += (p.vertices.capacity() + p.world_vertices.capacity()) * sizeof(float) +
         p.indices.capacity() * sizeof(std::uint32_t) +
         p.global_id.capacity() + p.entity.capacity() + p.segments.capacity() * sizeof(MeshSegment) +
         p.bounded_halfspaces.capacity() * sizeof(BoundedHalfSpace) + texts(m->source_tags) + texts(m->warnings);
    for (const MeshSegment& seg : p.segments) n += seg.tag.capacity();
    for (const ItemInstance& it : p.item_instances) {
      n += sizeof(ItemInstance) + it.vertices.capacity() * sizeof(float) +
           it.indices.capacity() * sizeof(std::uint32_t) + it.tag.capacity();
    }
  } else {
    const Skipped& k = std::get<Skipped>(o);
    n += k.global_id.capacity() + k.entity.capacity() + texts(k.warnings);
  }
  return n;
}
void pool_for(std::size_t n, const std::function<void(std::size_t)>& body) { brenlow::pool_for(n, body); }

MeshJobs gather_product_jobs(const EntityTable& t, std::vector<std::optional<StepId>>& placement_ids,
                             const std::function<void()>& after_part) {
  // Whether a keyword names a product is decided once per distinct keyword.
  std::vector<char> product;
  product.reserve(t.keywords().size());
  for (std::string_view k : t.keywords()) product.push_back(is_product_type(k) ? 1 : 0);
  const std::size_t n = t.size();
  const std::size_t pieces = (n + kPieceSize - 1) / kPieceSize;
  // The products of each piece are counted first, so every job is written straight to its place in
  // the list: the list is never held twice, once in pieces and once joined.
  std::vector<std::size_t> first(pieces + 1, 0);
  pool_for(pieces, [&](std::size_t k) {
    const std::size_t b = k * kPieceSize;
    const std::size_t e = std::min(n, b + kPieceSize);
    std::size_t count = 0;
    for (std::size_t i = b; i < e; ++i) count += product[t.keyword_index(i)] != 0;
    first[k + 1] = count;
  });
  for (std::size_t k = 0; k < pieces; ++k) first[k + 1] += first[k];
  MeshJobs out;
  out.resize(first[pieces], t);
  placement_ids.assign(first[pieces], std::nullopt);
  pool_for(pieces, [&](std::size_t k) {
    const std::size_t b = k * kPieceSize;
    const std::size_t e = std::min(n, b + kPieceSize);
    std::size_t at = first[k];
    ArgList a = new_arg_list(12);
    for (std::size_t i = b; i < e; ++i) {
      if (!product[t.keyword_index(i)]) continue;
      const RecordText r = t.record_at(i);
      split_args_into(r.args, a);
      ListedJob& job = out[at];
      job.row = i;
      job.step_id = t.ids[i];
      if (a.size() >= 6) placement_ids[at] = arg_ref(a, 5);
      ++at;
    }
    if (after_part) after_part();
  });
  return out;
}

void place_product_jobs(const EntityTable& t, MeshJobs& jobs,
                        const std::vector<std::optional<StepId>>& placement_ids, MeshPassStats& stats,
                        const std::function<void()>& after_part) {
  // Pieces of the product list resolved side by side, each with a resolver of its own, each job's
  // matrix written straight into it. Without cycles, grid or linear placements a placement's
  // matrix depends on its chain alone, so it is the same whichever piece resolves it. A cut cycle
  // depends on where its walk entered the loop, and a grid or linear placement reached by two
  // pieces would be counted twice: a model with any of them is resolved again in one sequential
  // walk in product order, and every job takes the matrix that walk kept for its placement.
  const std::size_t n = jobs.size();
  const std::size_t pieces = (n + kPieceSize - 1) / kPieceSize;
  std::atomic<bool> irregular{false};
  pool_for(pieces, [&](std::size_t k) {
    PlacementResolver r(t);
    const std::size_t b = k * kPieceSize;
    const std::size_t e = std::min(n, b + kPieceSize);
    for (std::size_t i = b; i < e && !irregular.load(std::memory_order_relaxed); ++i) {
      // A piece resolves thousands of chains, whose records lie all over the model: a fork waits
      // for a few hundred of them at most, and the caller hears of the records read as often.
      if ((i - b) % kJobsBetweenForkPoints == 0) {
        pool_fork_point();
        if (i != b && after_part) after_part();
      }
      if (const auto& id = placement_ids[i]) jobs[i].world = r.resolve(*id);
    }
    if (r.cycles_broken() != 0 || r.grid_placements() != 0 || r.linear_placements() != 0) {
      irregular.store(true, std::memory_order_relaxed);
    }
    if (after_part) after_part();
  });
  if (irregular.load()) {
    PlacementResolver r(t);
    for (const auto& id : placement_ids) {
      if (id) r.resolve(*id);
    }
    if (r.cycles_broken() != 0) stats.by_source["placement_cycle_broken"] += r.cycles_broken();
    if (r.grid_placements() != 0) stats.by_source["unhandled:IFCGRIDPLACEMENT"] += r.grid_placements();
    if (r.linear_placements() != 0) stats.by_source["unhandled:IFCLINEARPLACEMENT"] += r.linear_placements();
    const HashMap<StepId, Mat4d>& kept = r.cache();
    for (std::size_t i = 0; i < n; ++i) {
      jobs[i].world = kIdentityD;
      if (const auto& id = placement_ids[i]) {
        if (auto it = kept.find(*id); it != kept.end()) jobs[i].world = it->second;
      }
    }
  }
}

JobFrame job_frame(const Mat4d& world) {
  JobFrame f;
  for (int c = 0; c < 16; ++c) f.world_f32[c] = to_f32(world[c]);
  const Vec3d tr = transform_point(world, Vec3d{0, 0, 0});
  const Vec3f trf = transform_point(f.world_f32, Vec3f{0, 0, 0});
  f.translation = {tr.x, tr.y, tr.z};
  f.translation_f32 = {trf.x, trf.y, trf.z};
  return f;
}

MeshJob MeshJobs::take(std::size_t i) const {
  const ListedJob& listed = (*this)[i];
  MeshJob job;
  const RecordText r = table_->record_at(listed.row);
  ArgList a = new_arg_list(12);
  split_args_into(r.args, a);
  if (!a.empty()) {
    StepValue g = parse_value(a[0]);
    if (g.is_text()) job.global_id = std::move(g.text());
  }
  job.entity = canonical_spelling(r.keyword);
  if (a.size() >= 7) job.representation = arg_ref(a, 6);
  job.world = listed.world;
  const JobFrame f = job_frame(listed.world);
  job.world_f32 = f.world_f32;
  job.step_id = listed.step_id;
  job.translation = f.translation;
  job.translation_f32 = f.translation_f32;
  return job;
}

double round_half_away(double v) { return std::trunc(v + std::copysign(0.49999999999999994, v)); }

namespace {

// The translations of a job, and its STEP id.
struct Placed {
  std::array<double, 3> translation;
  std::array<float, 3> translation_f32;
  StepId step_id;
};

// The point, in metres, that a job's translation adds to the fence, if any.
std::optional<std::array<double, 3>> fence_point(const Placed& j, double s) {
  const auto& f = j.translation_f32;
  if (!(std::isfinite(f[0]) && std::isfinite(f[1]) && std::isfinite(f[2]))) return std::nullopt;
  const std::array<double, 3> m{j.translation[0] * s, j.translation[1] * s, j.translation[2] * s};
  if (!(std::isfinite(m[0]) && std::isfinite(m[1]) && std::isfinite(m[2]))) return std::nullopt;
  return m;
}

bool outside_fence_scaled(const OutlierFence& fence, const std::array<double, 3>& p, double s) {
  return outside_fence(fence, {p[0] * s, p[1] * s, p[2] * s});
}

// The shift a job's translation asks for, if it may decide the pass's shift.
std::optional<std::array<double, 3>> shift_candidate(const Placed& j, double s, const OutlierFence& fence) {
  // A placement that does not fit single precision leaves its product unmeshed (its vertices
  // cannot be finite), so it never decides the shift.
  const auto& f = j.translation_f32;
  if (!(std::isfinite(f[0]) && std::isfinite(f[1]) && std::isfinite(f[2]))) return std::nullopt;
  const std::optional<std::array<double, 3>> r = far_shift(j.translation, s);
  if (!r || ((*r)[0] == 0.0 && (*r)[1] == 0.0 && (*r)[2] == 0.0)) return std::nullopt;
  if (outside_fence_scaled(fence, j.translation, s)) return std::nullopt;
  return r;
}

// Jobs per piece of the fence and shift worked out side by side.
constexpr std::size_t kPlacedPerPiece = 8192;

std::size_t placed_pieces(const std::vector<Placed>& placed) {
  return (placed.size() + kPlacedPerPiece - 1) / kPlacedPerPiece;
}

// The outlier fence of the jobs' translations in metres (those fence_point takes), its points
// gathered in job order a piece of jobs at a time side by side.
OutlierFence placed_fence(const std::vector<Placed>& placed, double s) {
  const std::size_t pieces = placed_pieces(placed);
  std::vector<std::size_t> at(pieces + 1, 0);  // each piece's first point, once counted
  pool_for(pieces, [&](std::size_t p) {
    const std::size_t end = std::min(placed.size(), (p + 1) * kPlacedPerPiece);
    std::size_t n = 0;
    for (std::size_t i = p * kPlacedPerPiece; i < end; ++i) n += fence_point(placed[i], s) ? 1 : 0;
    at[p + 1] = n;
  });
  for (std::size_t p = 0; p < pieces; ++p) at[p + 1] += at[p];
  std::array<std::vector<double>, 3> axes;
  for (auto& a : axes) a.resize(at[pieces]);
  pool_for(pieces, [&](std::size_t p) {
    const std::size_t end = std::min(placed.size(), (p + 1) * kPlacedPerPiece);
    std::size_t w = at[p];
    for (std::size_t i = p * kPlacedPerPiece; i < end; ++i) {
      if (const auto m = fence_point(placed[i], s)) {
        for (int k = 0; k < 3; ++k) axes[k][w] = (*m)[k];
        ++w;
      }
    }
  });
  return outlier_fence(axes, ParallelFor(pool_for));
}

// The shift of the job with the lowest STEP id among those whose translation may decide it
// (shift_candidate), the earlier job's on a tie: each piece's choice side by side, then the lowest
// of them, the earlier piece's on a tie.
std::optional<std::array<double, 3>> placed_shift(const std::vector<Placed>& placed, double s,
                                                  const OutlierFence& fence) {
  struct Choice {
    std::optional<std::array<double, 3>> shift;
    StepId id = 0;
  };
  std::vector<Choice> choices(placed_pieces(placed));
  pool_for(choices.size(), [&](std::size_t p) {
    const std::size_t end = std::min(placed.size(), (p + 1) * kPlacedPerPiece);
    Choice& c = choices[p];
    for (std::size_t i = p * kPlacedPerPiece; i < end; ++i) {
      const std::optional<std::array<double, 3>> r = shift_candidate(placed[i], s, fence);
      if (r && (!c.shift || placed[i].step_id < c.id)) {
        c.shift = r;
        c.id = placed[i].step_id;
      }
    }
  });
  Choice best;
  for (const Choice& c : choices) {
    if (c.shift && (!best.shift || c.id < best.id)) best = c;
  }
  return best.shift;
}

// Made jobs' translations and STEP ids, in job order.
std::vector<Placed> placed_jobs(const std::vector<MeshJob>& jobs) {
  std::vector<Placed> placed;
  placed.reserve(jobs.size());
  for (const MeshJob& j : jobs) placed.push_back({j.translation, j.translation_f32, j.step_id});
  return placed;
}

// A listed job's translations, from its world matrix, and its STEP id.
Placed placed_listed(const ListedJob& j) {
  const JobFrame f = job_frame(j.world);
  return {f.translation, f.translation_f32, j.step_id};
}

// Every listed job's placed_listed, in job order, made a slice of jobs at a time side by side: on a
// large model the frames of all the jobs are a serial stretch before the pass's stream otherwise.
std::vector<Placed> placed_listed_jobs(const MeshJobs& jobs) {
  constexpr std::size_t kJobsPerPiece = 4096;
  std::vector<Placed> placed(jobs.size());
  pool_for((jobs.size() + kJobsPerPiece - 1) / kJobsPerPiece, [&](std::size_t k) {
    const std::size_t end = std::min(jobs.size(), (k + 1) * kJobsPerPiece);
    for (std::size_t i = k * kJobsPerPiece; i < end; ++i) placed[i] = placed_listed(jobs[i]);
  });
  return placed;
}

}  // namespace

OutlierFence translation_fence(const std::vector<MeshJob>& jobs, double s) {
  return placed_fence(placed_jobs(jobs), s);
}
OutlierFence translation_fence(const MeshJobs& jobs, double s) { return placed_fence(placed_listed_jobs(jobs), s); }

std::optional<std::array<double, 3>> choose_global_shift(const std::vector<MeshJob>& jobs, double s) {
  return choose_global_shift(jobs, s, translation_fence(jobs, s));
}

std::optional<std::array<double, 3>> choose_global_shift(const std::vector<MeshJob>& jobs, double s,
                                                         const OutlierFence& fence) {
  return placed_shift(placed_jobs(jobs), s, fence);
}

std::optional<std::array<double, 3>> choose_global_shift(const MeshJobs& jobs, double s, const OutlierFence& fence) {
  return placed_shift(placed_listed_jobs(jobs), s, fence);
}

void settle_global_shift(GlobalShift& shift, const std::array<double, 3>& o, double s) {
  std::optional<std::array<double, 3>> r = far_shift(o, s);
  if (r && outside_fence_scaled(shift.fence, o, s)) r.reset();
  shift.shift = r.value_or(std::array<double, 3>{0.0, 0.0, 0.0});
  shift.set = true;
}

namespace {

// The opening and the host that an IFCRELVOIDSELEMENT record's arguments name, where both are
// references; `a` is scratch for the split arguments.
std::optional<std::pair<StepId, StepId>> voids_pair(std::string_view args, ArgList& a) {
  split_args_into(args, a);
  if (a.size() < 6) return std::nullopt;
  const std::optional<StepId> host = arg_ref(a, 4), opening = arg_ref(a, 5);
  if (!host || !opening) return std::nullopt;
  return std::pair{*opening, *host};
}

}  // namespace

PassScan scan_for_mesh_pass(std::string_view bytes) {
  PassScan scan;
  const MonoTime t0 = mono_now();
  const DataSection section = locate_data_section(bytes);
  scan.table = build_entity_table(bytes, section, pool_for, KeywordFilter());
  scan.entity_table_ms = ms_since(t0);
  // The table's only warning is the one about repeated ids. The table holds the records the
  // index reads, each repeated id at the place of its first record: the index's units and
  // openings come from them visited in the file order of the records read, as the index meets them.
  if (!scan.table.truncation && !scan.table.warnings.empty()) {
    const EntityTable& t = scan.table;
    std::vector<std::optional<IndexKind>> kinds;
    kinds.reserve(t.keywords().size());
    for (std::string_view k : t.keywords()) {
      const std::optional<IndexKind> kind = index_kind(k);
      kinds.push_back(kind == IndexKind::Unit || kind == IndexKind::Voids ? kind : std::nullopt);
    }
    std::vector<std::pair<std::size_t, std::size_t>> read;  // (offset, position)
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (kinds[t.keyword_index(i)]) read.emplace_back(t.record_at(i).args.data() - bytes.data(), i);
    }
    std::sort(read.begin(), read.end());
    UnitTable units;
    std::pair<std::vector<StepId>, std::vector<StepId>> voids;
    ArgList args = new_arg_list(8);
    for (const auto& [offset, i] : read) {
      const RecordText r = t.record_at(i);
      if (kinds[t.keyword_index(i)] == IndexKind::Unit) {
        split_args_into(r.args, args);
        visit_unit_record(units, t.ids[i], r.keyword, args);
      } else if (const auto pair = voids_pair(r.args, args)) {
        voids.first.push_back(pair->first);
        voids.second.push_back(pair->second);
      }
    }
    std::vector<std::string> discarded;
    scan.unit_scale = resolve_geometry_units(units, discarded, &scan.unit_refused);
    scan.index_voids.emplace(std::move(voids));
  } else if (scan.table.truncation) {
    ModelIndex index = build_index(bytes, section, pool_for);
    scan.unit_scale = index.unit_scale;
    scan.unit_refused = std::move(index.unit_refused);
    scan.truncation = std::move(index.parse_error);
    scan.index_voids.emplace(std::move(index.voids.opening), std::move(index.voids.host));
  } else {
    // The table keeps the units made here: the pass's own requests for the scale read no record again.
    std::vector<std::string> discarded;
    const UnitTable units = build_unit_table(scan.table, ParallelFor(pool_for));
    scan.unit_scale = resolve_geometry_units(units, discarded, &scan.unit_refused);
    settle_table_units(scan.table, units);
  }
  return scan;
}

VoidsPairs voids_for_mesh_pass(const PassScan& scan) {
  VoidsPairs out;
  if (scan.index_voids) {
    out.opening = scan.index_voids->first;
    out.host = scan.index_voids->second;
    return out;
  }
  const EntityTable& t = scan.table;
  std::vector<char> wanted;
  wanted.reserve(t.keywords().size());
  bool any = false;
  for (std::string_view k : t.keywords()) {
    wanted.push_back(k == "IFCRELVOIDSELEMENT" ? 1 : 0);
    any = any || wanted.back();
  }
  if (!any) return out;
  using Pair = std::pair<StepId, StepId>;  // opening, host
  const std::vector<Pair> pairs = ordered_map<Pair>(t.size(), [&](std::size_t b, std::size_t e, std::vector<Pair>& found) {
    ArgList a = new_arg_list(8);
    for (std::size_t i = b; i < e; ++i) {
      if (!wanted[t.keyword_index(i)]) continue;
      if (const auto pair = voids_pair(t.record_at(i).args, a)) found.push_back(*pair);
    }
  });
  out.opening.reserve(pairs.size());
  out.host.reserve(pairs.size());
  for (const auto& [o, h] : pairs) {
    out.opening.push_back(o);
    out.host.push_back(h);
  }
  return out;
}

MeshPassModel prepare_mesh_pass(std::string_view bytes, MeshPassStats& stats, GlobalShift* shift) {
  const MonoTime t0 = mono_now();
  EntityTable table = build_entity_table(bytes, pool_for);
  stats.entity_table_ms = ms_since(t0);
  return prepare_mesh_pass(std::move(table), stats, shift);
}

MeshPassModel prepare_mesh_pass(EntityTable&& table, MeshPassStats& stats, GlobalShift* shift) {
  MeshPassModel m;
  m.table = std::move(table);
  prepare_mesh_model(m, stats, shift);
  return m;
}

void prepare_mesh_model(MeshPassModel& m, MeshPassStats& stats, GlobalShift* shift,
                        const std::function<void()>& after_reading, const std::function<void()>& after_part) {
  auto read = [&after_reading] {
    if (after_reading) after_reading();
  };
  MonoTime t = mono_now();
  auto lap = [&t](double& ms) {
    const MonoTime now = mono_now();
    ms = elapsed_ms(t, now);
    t = now;
  };
  // The style records lie all over the model: the caller hears of each piece read, as below.
  ParallelFor styles_for = pool_for;
  if (after_part) {
    styles_for = [&after_part](std::size_t n, const std::function<void(std::size_t)>& body) {
      pool_for(n, [&](std::size_t i) {
        body(i);
        after_part();
      });
    };
  }
  m.styles = build_style_index(m.table, styles_for);
  lap(stats.stages.styles_ms);
  read();
  m.stream_start = t;

  std::vector<std::optional<StepId>> placement_ids;
  m.jobs = gather_product_jobs(m.table, placement_ids, after_part);
  stats.products_seen = m.jobs.size();
  lap(stats.stages.products_ms);
  read();

  place_product_jobs(m.table, m.jobs, placement_ids, stats, after_part);
  std::vector<std::optional<StepId>>().swap(placement_ids);
  lap(stats.stages.placements_ms);
  read();
  lap(stats.stages.jobs_ms);
  if (shift && !m.jobs.empty()) {
    const double s = static_cast<double>(table_unit_scale(m.table).value_or(1.0f));
    const std::vector<Placed> placed = placed_listed_jobs(m.jobs);
    shift->fence = placed_fence(placed, s);
    if (auto r = placed_shift(placed, s, shift->fence);
        r && !((*r)[0] == 0.0 && (*r)[1] == 0.0 && (*r)[2] == 0.0)) {
      shift->set = true;
      shift->shift = *r;
    }
  }
}

std::string current_fault_text() {
  try {
    throw;
  } catch (const InternalFault& f) {
    return f.message.empty() ? std::string("<non-string panic payload>") : f.message;
  } catch (const std::exception& e) {
    std::string w = e.what();
    return w.empty() ? std::string("<non-string panic payload>") : w;
  } catch (...) {
    return "<non-string panic payload>";
  }
}

// ---- the parallel stream ----------------------------------------------------------------------

MeshStream::MeshStream(const EntityTable& t, ItemMeshCache& cache, const StyleIndex& styles, std::uint8_t frame_mode,
                       MeshJobs& jobs, StreamLimits limits, const WorkerStep* step)
    : table_(t),
      cache_(cache),
      styles_(styles),
      frame_mode_(frame_mode),
      jobs_(jobs),
      limits_(limits),
      step_(step),
      max_runners_(std::max<std::size_t>(pool_threads(), 1)),
      request_(current_stop_request()),
      generation_(pool_generation()),
      homes_(max_runners_ + 1) {
  limits_.in_flight = std::max<std::size_t>(limits_.in_flight, 1);
  limits_.ahead = std::max<std::size_t>(limits_.ahead, 1);
  batch_ = std::max<std::size_t>(std::min(limits_.in_flight, limits_.ahead) / 4, 1);
}

MeshStream::~MeshStream() {
  stop_and_wait();
  // The runs still at home are freed with homes_.
}

void MeshStream::stop_and_wait() {
  stop_.store(true);
  // Carried into a forked child, the runners are the parent's.
  if (pool_generation() != generation_) return;
  std::unique_lock lock(mu_);
  waiting_ = true;
  awaited_ = UINT64_MAX;
  cv_.wait(lock, [&] { return runners_ == 0; });
  waiting_ = false;
}

namespace {
// Jobs a runner meshes before it hands its thread back to the pool and queues its successor, so
// other work in the arena (a parallel loop of another call) is not kept waiting behind a stream.
constexpr std::size_t kRunnerQuantum = 256;
// Outcomes a runner queues under one lock, at most.
constexpr std::size_t kQueueBatch = 8;
}  // namespace

std::uint64_t MeshStream::claimable() const {
  if (stop_.load(std::memory_order_relaxed)) return 0;
  const std::uint64_t c = claimed_.load(std::memory_order_relaxed);
  const std::uint64_t due = due_.load(std::memory_order_relaxed);
  const std::uint64_t end = std::min<std::uint64_t>(
      {jobs_.size(), due + limits_.ahead, received_.load(std::memory_order_relaxed) + limits_.in_flight});
  if (c >= end) return 0;
  // Over the budget only the job due next goes out (the bytes are then only outcomes after it),
  // so a full budget never stops the stream.
  const std::size_t bytes =
      held_bytes_.load(std::memory_order_relaxed) + queued_bytes_.load(std::memory_order_relaxed);
  if (bytes > limits_.bytes) return c <= due ? 1 : 0;
  return end - c;
}

void MeshStream::start_runners(std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    // Enqueued, not spawned: the driver never runs meshing itself, and a runner never waits for
    // anything, so a driver that stops receiving ties up no pool thread.
    try {
      pool_enqueue([this] { run_jobs(); });
    } catch (...) {
      // The runners not handed over were counted: uncount them, so the end of the stream does
      // not wait for them.
      std::lock_guard lock(mu_);
      runners_ -= n - k;
      fail(std::current_exception());
      return;
    }
  }
}

namespace {
// The home of the calling thread among `homes`: threads are numbered as they first mesh, so the
// pool's threads have homes of their own.
std::uint32_t home_of_this_thread(std::size_t homes) {
  static std::atomic<std::uint32_t> next{0};
  BRENLOW_THREAD_LOCAL const std::uint32_t number = next.fetch_add(1, std::memory_order_relaxed);
  return static_cast<std::uint32_t>(number % homes);
}
}  // namespace

void MeshStream::discard(std::uint32_t home, std::vector<BoxedOutcome>&& spent, std::size_t bytes) {
  Home& h = homes_[home];
  {
    std::lock_guard lock(h.mu);
    if (h.runs.empty() || h.bytes + bytes <= kSpentBytes) {
      h.runs.push_back(std::move(spent));
      h.bytes += bytes;
      h.waiting.store(true, std::memory_order_release);
      return;
    }
  }
  auto run = std::make_shared<std::vector<BoxedOutcome>>(std::move(spent));
  pool_enqueue([run] { run->clear(); });
}

void MeshStream::add_tallies(MeshPassStats& stats) {
  for (Home& h : homes_) {
    std::lock_guard lock(h.tally_mu);
    add_mesh_tallies(stats, h.tally);
  }
}

void MeshStream::free_at_home(std::uint32_t home) {
  Home& h = homes_[home];
  if (!h.waiting.load(std::memory_order_acquire)) return;
  std::vector<std::vector<BoxedOutcome>> runs;
  {
    std::lock_guard lock(h.mu);
    runs.swap(h.runs);
    h.bytes = 0;
    h.waiting.store(false, std::memory_order_release);
  }
}

bool MeshStream::claim(std::uint64_t& ordinal) {
  std::uint64_t c = claimed_.load(std::memory_order_relaxed);
  for (;;) {
    if (claimable() == 0) return false;
    if (claimed_.compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) {
      ordinal = c;
      return true;
    }
  }
}

void MeshStream::fail(std::exception_ptr e) {
  if (!failure_) failure_ = std::move(e);
  stop_.store(true);
  // The lost job's successors are never claimed: the driver wakes to end the stream once the
  // runners are gone.
  if (waiting_ && runners_ == 0) cv_.notify_one();
}

void MeshStream::run_jobs() {
  const StopScope scope(request_, false);
  try {
    run_jobs_until_done();
  } catch (...) {
    // Out of memory between jobs: the runner ends, and the stream with it.
    std::lock_guard lock(mu_);
    --runners_;
    fail(std::current_exception());
  }
}

void MeshStream::run_jobs_until_done() {
  // Outcomes are queued a few at a time, under one lock: one lock per product is contended by
  // every runner. The outcome due next, or one close to it, goes at once.
  std::vector<MeshMessage> pending;
  pending.reserve(kQueueBatch);
  const std::uint32_t home = home_of_this_thread(homes_.size());
  std::size_t ran = 0;
  for (;;) {
    std::uint64_t ordinal = 0;
    // A fork waiting for the runners ends this one early too: its successor waits for the fork.
    bool yield = false;
    while (!(yield = ran >= kRunnerQuantum || brenlow::pool_fork_waiting()) && claim(ordinal)) {
      mesh_one(ordinal, home, pending);
      free_at_home(home);
      ++ran;
      if (!pending.empty() && (pending.size() >= kQueueBatch ||
                               pending.front().ordinal <= due_.load(std::memory_order_relaxed) + max_runners_)) {
        queue(pending);
      }
    }
    if (!pending.empty()) queue(pending);
    std::unique_lock lock(mu_);
    if (yield) {
      // The successor keeps this runner's place in runners_.
      lock.unlock();
      start_runners(1);
      return;
    }
    // The driver publishes its counts before it takes this lock, and counts on the runners it
    // sees under it: jobs that became claimable while this runner was on its way out are taken
    // here.
    if (claimable() != 0) continue;
    --runners_;
    // Notified under the lock: once it is released the driver may end the stream.
    if (waiting_ && runners_ == 0) cv_.notify_one();
    return;
  }
}

void MeshStream::mesh_one(std::uint64_t ordinal, std::uint32_t home, std::vector<MeshMessage>& pending) {
  MeshMessage msg{ordinal, nullptr, 0, home};
  try {
    msg.outcome = std::make_unique<MeshOutcome>(mesh_product(table_, cache_, styles_, frame_mode_, jobs_.take(ordinal)));
    if (step_) (*step_)(*msg.outcome);
    msg.bytes = outcome_bytes(*msg.outcome);
    {
      Home& h = homes_[home];
      std::lock_guard lock(h.tally_mu);
      tally_mesh_outcome(*msg.outcome, h.tally);
    }
    pending.push_back(std::move(msg));
    return;
  } catch (...) {
    std::lock_guard lock(mu_);
    fail(std::current_exception());
  }
}

void MeshStream::queue(std::vector<MeshMessage>& pending) {
  std::size_t bytes = 0;
  for (const MeshMessage& m : pending) bytes += m.bytes;
  const std::size_t n = pending.size();
  std::lock_guard lock(mu_);
  try {
    for (const MeshMessage& m : pending) {
      if (m.ordinal == awaited_) head_done_ = true;
    }
    done_.push_back(std::move(pending));
    done_count_ += n;
    queued_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  } catch (...) {
    fail(std::current_exception());
  }
  pending = std::vector<MeshMessage>();
  pending.reserve(kQueueBatch);
  // Notified under the lock: once it is released the driver may return and end the stream.
  if (waiting_ && (head_done_ || done_count_ >= batch_)) cv_.notify_one();
}

bool MeshStream::receive(std::uint64_t released, std::size_t held, std::vector<std::vector<MeshMessage>>& out) {
  out.clear();
  due_.store(released, std::memory_order_relaxed);
  held_bytes_.store(held, std::memory_order_relaxed);
  std::unique_lock lock(mu_);
  top_up_runners(lock, released, held);
  if (done_.empty()) {
    // Nothing runs and nothing may be claimed: every job that could run has been received.
    if (runners_ == 0 && claimable() == 0) return false;
    // With nothing finished, the outcome due next is still to come.
    waiting_ = true;
    awaited_ = released;
    head_done_ = false;
    const bool woken = wait_unless_stopped(
        cv_, lock, [&] { return head_done_ || done_count_ >= batch_ || (runners_ == 0 && claimable() == 0); });
    waiting_ = false;
    awaited_ = UINT64_MAX;
    if (!woken) throw Stopped{};
    if (done_.empty()) return false;
  }
  // Taken as a whole: the runners queue their outcomes under this lock. `out` comes in empty
  // (its blocks are reused by the next outcomes queued).
  out.swap(done_);
  const std::size_t n = done_count_;
  done_count_ = 0;
  lock.unlock();
  std::size_t bytes = 0;
  for (const std::vector<MeshMessage>& run : out) {
    for (const MeshMessage& m : run) bytes += m.bytes;
  }
  // The outcomes taken count as held from here on, until the driver publishes again.
  held_bytes_.store(held + bytes, std::memory_order_relaxed);
  queued_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  received_.store(received_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  // Receiving them lets as many more jobs be in flight: runners that stopped at the limit start
  // on them now, while the driver consumes these, not once it is back for more.
  lock.lock();
  top_up_runners(lock, released, held + bytes);
  return true;
}

void MeshStream::top_up_runners(std::unique_lock<std::mutex>& lock, std::uint64_t released, std::size_t held) {
  // Runners that are running see the counts and go on claiming; a new one is started per
  // claimable job, up to one per pool thread. While the budget is nearly spent, only for the job
  // due next: a runner started for the few jobs that each consumed outcome frees would wake a
  // worker per product.
  if (runners_ >= max_runners_) return;
  const bool head = claimed_.load(std::memory_order_relaxed) <= released;
  const bool room = held + queued_bytes_.load(std::memory_order_relaxed) <= limits_.bytes - limits_.bytes / 4;
  const std::uint64_t n = head || room ? std::min<std::uint64_t>(claimable(), max_runners_ - runners_) : 0;
  if (n == 0) return;
  runners_ += static_cast<std::size_t>(n);
  lock.unlock();
  start_runners(static_cast<std::size_t>(n));
  lock.lock();
}

std::exception_ptr MeshStream::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

void rethrow_stream_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const Stopped&) {
    throw;  // a job stopped part way because the call was asked to stop
  } catch (...) {
    throw InternalFault{"a scoped thread panicked: " + current_fault_text()};
  }
}

}  // namespace brenlow::mesh
