#include "meshpass/point_cloud.h"

#include <pthread.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <fmt/format.h>

#include "cut/cutter_strip.h"
#include "geometry/step_read.h"
#include "util/once.h"
#include "util/stop.h"
#include "util/thread_start.h"

namespace brenlow::mesh {
namespace {

// Memory one held row costs at the peak of a call, measured at about 288 bytes: its six Python
// floats (32 bytes each with their list slots) and the two text list slots, its six 32-bit column
// values with the slack of the columns' growth, and the sampled points of its product while
// they are copied over. Some room on top, for the allocator.
constexpr std::uint64_t kBytesPerHeldPoint = 320;

// Appends the sampled points of mesh `m` to `cols` as world metres less the shift; a stop point
// every 65,536 rows.
void append_rows(PointColumns& cols, const SampledPoints& p, const ProductMesh& m, const GlobalShift& shift,
                 double unit_scale) {
  if (p.size() == 0) return;
  std::array<double, 3> d;
  for (int k = 0; k < 3; ++k) d[k] = m.origin[k] - shift.shift[k];
  const std::size_t n = p.size();
  const std::size_t at = cols.x.size();
  for (auto* c : {&cols.x, &cols.y, &cols.z}) c->resize(at + n);
  for (std::size_t i = 0; i < n; ++i) {
    stop_point_every(i);
    cols.x[at + i] = to_f32((static_cast<double>(p.x[i]) + d[0]) * unit_scale);
    cols.y[at + i] = to_f32((static_cast<double>(p.y[i]) + d[1]) * unit_scale);
    cols.z[at + i] = to_f32((static_cast<double>(p.z[i]) + d[2]) * unit_scale);
  }
  cols.nx.insert(cols.nx.end(), p.nx.begin(), p.nx.end());
  cols.ny.insert(cols.ny.end(), p.ny.begin(), p.ny.end());
  cols.nz.insert(cols.nz.end(), p.nz.begin(), p.nz.end());
  if (!cols.runs.empty() && cols.runs.back().guid == m.global_id && cols.runs.back().entity == m.entity &&
      at > 0) {
    cols.runs.back().count += n;
  } else {
    cols.runs.push_back(PointRun{m.global_id, m.entity, n});
  }
}

void settle_shift_from(GlobalShift& shift, const ProductMesh& m, double unit_scale) {
  if (!shift.set) settle_global_shift(shift, m.origin, unit_scale);
}

// ---- live workers, for interpreter exit ----

struct WorkerRegistry {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<StopFlag, std::shared_ptr<PointChannel>>> live;
  bool shutting_down = false;
};

// Never destroyed: workers may outlive static teardown.
std::atomic<WorkerRegistry*> g_registry{nullptr};

// A forked child has none of its parent's workers, and their entries (and the lock, which one of
// them may have held at the fork) are the parent's: the child starts a registry of its own (on
// first use, should it find no memory for one here).
void fresh_registry_in_child() {
  if (g_registry.load()) g_registry.store(new (std::nothrow) WorkerRegistry());
}

// Registered as the library loads: registering waits for a fork under way (see made_once).
[[maybe_unused]] const bool g_registry_fork_handler = pthread_atfork(nullptr, nullptr, fresh_registry_in_child) == 0;

WorkerRegistry& registry() { return made_once(g_registry); }

bool register_worker(const StopFlag& stop, const std::shared_ptr<PointChannel>& ch) {
  WorkerRegistry& r = registry();
  std::lock_guard lock(r.mu);
  r.live.emplace_back(stop, ch);
  return !r.shutting_down;
}

void unregister_worker(const StopFlag& stop) {
  WorkerRegistry& r = registry();
  {
    std::lock_guard lock(r.mu);
    std::erase_if(r.live, [&](const auto& e) { return e.first == stop; });
  }
  r.cv.notify_all();
}

}  // namespace

#ifdef BRENLOW_FAULT_INJECTION
std::size_t point_workers_live() {
  WorkerRegistry& r = registry();
  std::lock_guard lock(r.mu);
  return r.live.size();
}
#endif

std::uint64_t max_points_in_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  std::uint64_t bytes = (pages > 0 && page > 0) ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                                                 : (std::uint64_t{8} << 30);
  return bytes / kBytesPerHeldPoint;
}

SampleSettings sample_settings(std::optional<double> unit_scale, float per_m2, std::uint64_t seed) {
  SampleSettings s;
  s.seed = seed;
  s.per_m2 = per_m2;
  if (unit_scale) {
    s.unit_scale = *unit_scale;
    const float f = to_f32(*unit_scale);
    s.area_scale = f * f;
  }
  return s;
}

// ---- sample_point_cloud ---------------------------------------------------------------------------

void consume_sample_mesh(MeshOutcome&& outcome, SamplePassState& s, MeshPassStats& /*stats*/) {
  auto* meshed = std::get_if<Meshed>(&outcome);
  if (!meshed || s.refused) return;
  ProductMesh& m = meshed->mesh;
  strip_cutter_segments(m);
  const SampleSettings& st = s.settings;
  SurfaceSampler sampler(m.vertices, m.indices, product_seed(m.step_id, st.seed), st.area_scale, st.per_m2);
  if (sampler.requested() > s.limit - std::min(s.limit, s.points.size())) {
    s.refused = fmt::format(
        "sample_point_cloud: per_m2={} asks for more than {} points, more than fit in memory; lower "
        "per_m2 or stream the cloud with iter_point_cloud",
        static_cast<double>(st.per_m2), s.limit);
    s.cancel.store(true, std::memory_order_relaxed);
    return;
  }
  SampledPoints pts;
  sampler.sample(pts, sampler.requested());
  if (pts.size() == 0) return;
  settle_shift_from(s.shift, m, st.unit_scale);
  append_rows(s.points, pts, m, s.shift, st.unit_scale);
}

void run_sample_pass(PassScan&& scan, SamplePassState& s, MeshPassStats& stats) {
  if (s.limit == 0) s.limit = max_points_in_memory();
  run_mesh_pass(std::move(scan), kFrameWorld, &s.shift, consume_sample_mesh, s, stats, &s.cancel);
}

// ---- the channel ----------------------------------------------------------------------------------

bool PointChannel::send(PointMessage&& m) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return q_.size() < kPointChannelCapacity || !receiver_open_ || interrupted_; });
  if (!receiver_open_ || interrupted_) return false;
  q_.push_back(std::move(m));
  lock.unlock();
  cv_.notify_all();
  return true;
}

std::optional<PointMessage> PointChannel::receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !q_.empty() || !sender_open_; });
  if (q_.empty()) {
    if (std::exchange(out_of_memory_, false)) return PointMessage{OutOfMemory{}};
    return std::nullopt;
  }
  PointMessage m = std::move(q_.front());
  q_.pop_front();
  lock.unlock();
  cv_.notify_all();
  return m;
}

bool PointChannel::ready_within(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return !q_.empty() || !sender_open_; });
}

void PointChannel::close_sender(bool out_of_memory) {
  {
    std::lock_guard lock(mu_);
    sender_open_ = false;
    out_of_memory_ = out_of_memory;
  }
  cv_.notify_all();
}

void PointChannel::close_receiver() {
  std::deque<PointMessage> dropped;
  {
    std::lock_guard lock(mu_);
    receiver_open_ = false;
    dropped.swap(q_);
  }
  cv_.notify_all();
}

void PointChannel::interrupt() {
  {
    std::lock_guard lock(mu_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

// ---- the stream worker ----------------------------------------------------------------------------

void flush_point_chunk(StreamPassState& s) {
  if (!s.shift.set) throw InternalFault{"shift set before any flush"};
  PointChunk c;
  c.columns = std::move(s.pending);
  s.pending = PointColumns{};
  for (int k = 0; k < 3; ++k) c.global_shift[k] = s.shift.shift[k] * s.settings.unit_scale;
  if (!s.channel->send(PointMessage{std::move(c)})) s.stop->store(true, std::memory_order_relaxed);
}

void consume_point_stream_mesh(MeshOutcome&& outcome, StreamPassState& s, MeshPassStats& /*stats*/) {
  auto* meshed = std::get_if<Meshed>(&outcome);
  if (!meshed || s.stop->load(std::memory_order_relaxed)) return;
  ProductMesh& m = meshed->mesh;
  strip_cutter_segments(m);
  const SampleSettings& st = s.settings;
  SurfaceSampler sampler(m.vertices, m.indices, product_seed(m.step_id, st.seed), st.area_scale, st.per_m2);
  // The product's points are drawn in batches no larger than the room left in the chunk, so a
  // very dense request never holds more than one chunk's rows.
  const std::uint64_t chunk = std::min(s.chunk_points, s.limit);
  SampledPoints batch;
  while (sampler.remaining() > 0) {
    const std::uint64_t room = chunk - std::min<std::uint64_t>(chunk, s.pending.size());
    batch = SampledPoints{};
    sampler.sample(batch, std::max<std::uint64_t>(room, 1));
    if (batch.size() == 0) continue;
    settle_shift_from(s.shift, m, st.unit_scale);
    append_rows(s.pending, batch, m, s.shift, st.unit_scale);
    if (s.pending.size() >= s.chunk_points) {
      flush_point_chunk(s);
      if (s.stop->load(std::memory_order_relaxed)) return;
    } else if (s.pending.size() >= s.limit) {
      s.refused = fmt::format(
          "iter_point_cloud: a chunk of chunk_points={} rows would not fit in memory (at most {} rows); "
          "lower chunk_points",
          s.chunk_points, s.limit);
      s.stop->store(true, std::memory_order_relaxed);
      return;
    }
  }
}

std::string point_worker_fault(const std::string& text) {
  return "brenlow fault caught (point cloud worker): " + text;
}

void run_iter_point_cloud(std::shared_ptr<PointChannel> channel, std::string path, SourceBytes source, StopFlag stop,
                          std::uint64_t seed, std::uint64_t chunk_points, float per_m2) {
  // Without its storage the worker may throw nothing (see util/thread_start.h).
  if (!reserve_thread_storage_between_forks()) {
    channel->close_sender(/*out_of_memory=*/true);
    return;
  }
  bool out_of_memory = false;
  try {
    if (!register_worker(stop, channel)) stop->store(true, std::memory_order_relaxed);
    PassScan scan = scan_for_mesh_pass(source.bytes());
    // A refused model is the input's fault, not ours: it is said as every other call says it.
    if (scan.truncation) {
      channel->send(PointMessage{refusing_ifc_message(path, *scan.truncation)});
    } else if (scan.unit_refused) {
      // Nothing is meshed: every position would be scaled by a number that is not one.
      channel->send(PointMessage{refused_unit_error(path, *scan.unit_refused)});
    } else {
      StreamPassState s;
      s.channel = channel;
      s.stop = stop;
      s.settings = sample_settings(scan.unit_scale, per_m2, seed);
      s.chunk_points = chunk_points;
      s.limit = max_points_in_memory();
      MeshPassStats stats;
      run_mesh_pass(std::move(scan), kFrameWorld, &s.shift, consume_point_stream_mesh, s, stats, stop.get());
      if (source.lost_pages()) {
        // The worker reads after its call has returned, so no call watches the mapping for it.
        channel->send(PointMessage{std::string(
            "iter_point_cloud: the model file was cut short while it was being read (changed by another "
            "process?); the points already delivered are not to be trusted")});
      } else if (s.refused) {
        channel->send(PointMessage{std::move(*s.refused)});
      } else if (s.pending.size() > 0 && s.shift.set && !stop->load(std::memory_order_relaxed)) {
        flush_point_chunk(s);
      }
    }
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  } catch (...) {
    try {
      channel->send(PointMessage{point_worker_fault(current_fault_text())});
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  }
  channel->close_sender(out_of_memory);
  source = SourceBytes{};  // unmapped before the worker counts as ended
  unregister_worker(stop);
}

void stop_point_workers(std::chrono::milliseconds wait) {
  WorkerRegistry& r = registry();
  std::unique_lock lock(r.mu);
  r.shutting_down = true;
  for (auto& [stop, ch] : r.live) {
    stop->store(true, std::memory_order_relaxed);
    ch->interrupt();
  }
  r.cv.wait_for(lock, wait, [&] { return r.live.empty(); });
}

}  // namespace brenlow::mesh
