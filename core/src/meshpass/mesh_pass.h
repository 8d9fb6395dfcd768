#pragma once
// The streaming mesh pass that every whole-model mesh job runs: the model's products gathered,
// their placements resolved, one MeshJob per product, an optional global shift for far-away
// models, the jobs meshed in parallel on the worker pool, and every product's outcome handed to
// the job's consumer on the calling (driver) thread, one at a time, in product order.
//
// The pass is a template over the job's consumer and its state, so each job gets its own copy;
// the preparation before meshing and the parallel stream are shared, non-template code.
//
// Workers never block: runner tasks on the pool claim the jobs in a sliding window past the
// next outcome due, and the driver waits for their outcomes itself. A pool worker therefore never
// waits for the driver, so a driver that stops draining (the point-cloud worker, when Python
// stops pulling chunks) holds no pool thread once the window is full, and other calls that use
// the pool keep running.
//
// The window is wide (StreamLimits): product costs are very uneven (most products mesh in
// microseconds, a few take tens of milliseconds), and the workers must be able to run far ahead
// of a slow product while the driver waits for it. What bounds memory is the byte budget: no
// job but the one due next is claimed while the finished outcomes not yet consumed hold more
// than it.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entity_table.h"
#include "geometry/item_mesh.h"
#include "geometry/product.h"
#include "geometry/records.h"
#include "geometry/styles.h"
#include "meshpass/pass_stats.h"
#include "meshpass/reorder_buffer.h"
#include "util/clock.h"
#include "util/hashing.h"
#include "util/outlier_fence.h"
#include "util/result.h"
#include "util/stop.h"
#include "units.h"

namespace brenlow::mesh {

// A coordinate whose magnitude in metres is strictly greater than this makes a model far away.
inline constexpr double kGlobalShiftThresholdM = 10000.0;

// A whole-number shift (native units) subtracted from world positions of far-away models. Set
// at most once per call.
struct GlobalShift {
  bool set = false;
  std::array<double, 3> shift{0.0, 0.0, 0.0};
  // The fence of the call's jobs, which the shift settled from a mesh origin is held to as well.
  OutlierFence fence;
};

// Threads of the process-wide worker pool.
std::size_t pool_threads();
// max(64, 16 x threads): the least number of jobs the stream keeps submitted past the next
// outcome due.
std::size_t mesh_channel_capacity(std::size_t threads);

// How far the stream may run ahead: at most `in_flight` jobs claimed and not yet received, at
// most `ahead` jobs claimed past the next outcome due, and no new job but the one due next while
// the finished outcomes not yet consumed hold more than `bytes`.
struct StreamLimits {
  std::size_t in_flight = 0;
  std::size_t ahead = 0;
  std::size_t bytes = 0;
};
// max(mesh_channel_capacity, 64 x threads) in flight, max(mesh_channel_capacity, 1024 x threads)
// ahead, 64 MiB;
// the budget counts the outcomes that wait to be received as well as those received and waiting
// for their turn.
StreamLimits stream_limits(std::size_t threads);
// The limits of a pass whose driver has work of its own between outcomes (it makes the result's
// objects as the rows come): stream_limits with as many jobs in flight as ahead, so the runners
// go on while the driver is busy; the byte budget bounds what they hold meanwhile.
StreamLimits busy_driver_limits(std::size_t threads);
// body(0) .. body(n - 1) on the worker pool, isolated; returns when all have run.
void pool_for(std::size_t n, const std::function<void(std::size_t)>& body);

// A job as the pass's list keeps it until the job runs: the product's STEP id, its record's row in
// the entity table and its world matrix. The product's texts and representation are read from its
// record, and what follows from the matrix (its single-precision copy and the translations) made,
// when the job runs (MeshJobs::take), so the list holds fewer bytes a product and no text.
struct ListedJob {
  Mat4d world = kIdentityD;
  std::size_t row = 0;
  StepId step_id = 0;
};

// The single-precision world matrix of a job and the translations of its world matrix, in double
// and single precision.
struct JobFrame {
  Mat4f world_f32 = kIdentityF;
  std::array<double, 3> translation{};
  std::array<float, 3> translation_f32{};
};
JobFrame job_frame(const Mat4d& world);

// The jobs of a pass, in slices of kSlice jobs: once the stream has handed out every outcome of a
// slice, the slice is freed (release_before), so the list shrinks as the pass goes instead of
// staying whole until its end.
class MeshJobs {
 public:
  static constexpr std::size_t kSlice = 4096;

  template <class Owner, class Job>
  struct Iterator {
    Owner* list;
    std::size_t at;
    Job& operator*() const { return (*list)[at]; }
    Iterator& operator++() {
      ++at;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return at != o.at; }
  };

  // Makes the list `n` jobs long, every job a default one, to be filled in place (from several
  // threads, each job by one): only while the list is empty. The jobs' rows are rows of `table`,
  // which outlives every take. The slices are made side by side on the pool: a large model's
  // list is tens of megabytes, whose pages one thread would take in one by one.
  void resize(std::size_t n, const EntityTable& table) {
    slices_.resize((n + kSlice - 1) / kSlice);
    pool_for(slices_.size(), [this](std::size_t k) { slices_[k] = std::make_unique<ListedJob[]>(kSlice); });
    size_ = n;
    table_ = &table;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The whole job that job `i` stands for, as it is meshed.
  MeshJob take(std::size_t i) const;
  // A job of a slice not yet released.
  ListedJob& operator[](std::size_t i) { return slices_[i / kSlice][i % kSlice]; }
  const ListedJob& operator[](std::size_t i) const { return slices_[i / kSlice][i % kSlice]; }
  // Over every job: only before any slice is released.
  Iterator<MeshJobs, ListedJob> begin() { return {this, 0}; }
  Iterator<MeshJobs, ListedJob> end() { return {this, size_}; }
  Iterator<const MeshJobs, const ListedJob> begin() const { return {this, 0}; }
  Iterator<const MeshJobs, const ListedJob> end() const { return {this, size_}; }
  // Frees the slices all of whose jobs lie before `ordinal`: the caller reads none of them again,
  // and no other thread reads them any more.
  void release_before(std::size_t ordinal) {
    for (; released_ < ordinal / kSlice && released_ < slices_.size(); ++released_) slices_[released_].reset();
  }

 private:
  std::vector<std::unique_ptr<ListedJob[]>> slices_;
  std::size_t size_ = 0;
  const EntityTable* table_ = nullptr;
  std::size_t released_ = 0;  // slices freed, from the first
};

// A job for every product of the table, in table order, at the identity placement; the
// placement each product names (argument 5) at the same position of `placement_ids`. `after_part`,
// when given, runs after each piece of records is read.
MeshJobs gather_product_jobs(const EntityTable& t, std::vector<std::optional<StepId>>& placement_ids,
                             const std::function<void()>& after_part = {});
// Sets each job's world matrix from its placement (identity for a reference that resolves to
// nothing); cut cycles, grid and linear placements are counted in `stats`. No map of the
// placements is kept: each matrix goes straight into its job. `after_part`, when given, runs after
// each piece of jobs and every few hundred jobs within one.
void place_product_jobs(const EntityTable& t, MeshJobs& jobs,
                        const std::vector<std::optional<StepId>>& placement_ids, MeshPassStats& stats,
                        const std::function<void()>& after_part = {});

// v rounded to the nearest whole number, halves away from zero.
double round_half_away(double v);
// The outlier fence (util/outlier_fence.h) of the jobs' translations in metres (scale s: metres
// per native unit), of those that fit single precision.
OutlierFence translation_fence(const std::vector<MeshJob>& jobs, double s);
OutlierFence translation_fence(const MeshJobs& jobs, double s);
// The rounded translation of the job with the smallest STEP id that lies farther than the
// threshold from the origin (scale s: metres per native unit); none when no job does. Only a
// translation that fits single precision, in native units and (rounded) in metres, counts: a
// product placed beyond the float range is never meshed, and a shift beyond it in metres cannot
// be subtracted from the other products' positions. Nor does an outlier (outside the jobs'
// translation_fence): the shift it would give collapses every other product's positions.
std::optional<std::array<double, 3>> choose_global_shift(const std::vector<MeshJob>& jobs, double s);
// The same with the fence computed already.
std::optional<std::array<double, 3>> choose_global_shift(const std::vector<MeshJob>& jobs, double s,
                                                         const OutlierFence& fence);
std::optional<std::array<double, 3>> choose_global_shift(const MeshJobs& jobs, double s, const OutlierFence& fence);
// Fixes `shift` from the first kept mesh's origin: the rounded origin when it is far away, fits
// single precision in metres and lies inside the shift's fence, else (0, 0, 0).
void settle_global_shift(GlobalShift& shift, const std::array<double, 3>& origin, double s);

// The model scan a mesh job starts with, when the job needs nothing of the model index: the
// entity table its pass then meshes from (built once, not twice), the length-unit scale and
// whether the DATA section stops early, exactly as the model index would give them.
struct PassScan {
  EntityTable table;
  double entity_table_ms = 0.0;
  std::optional<double> unit_scale;       // metres per native length unit
  std::optional<RefusedUnit> unit_refused;  // the unit the geometry refuses (ModelIndex::unit_refused)
  std::optional<std::string> truncation;  // why the DATA section stops early
  // The voids relation of the full model index, when the scan had to build one.
  std::optional<std::pair<std::vector<StepId>, std::vector<StepId>>> index_voids;
};
// Builds the table on the worker pool. The rare model whose ids repeat (where the table keeps
// only the last record of an id) or that stops early takes its unit scale and stop reason from
// the full model index instead.
PassScan scan_for_mesh_pass(std::string_view bytes);

// The voids relation as the model index gives it: for every IFCRELVOIDSELEMENT in file order
// with references in arguments 4 and 5, the opening (argument 5) and the host it voids
// (argument 4), at the same position of the two lists. Read from the scan's table, on the pool.
struct VoidsPairs {
  std::vector<StepId> opening, host;
};
VoidsPairs voids_for_mesh_pass(const PassScan& scan);

// Everything the pass builds before meshing.
struct MeshPassModel {
  EntityTable table;
  StyleIndex styles;
  MeshJobs jobs;
  MonoTime stream_start;
};

// Steps before meshing: entity table (timed), styles, products, placements (their warnings
// counted in `stats`), jobs, and the shift choice when `shift` is given.
MeshPassModel prepare_mesh_pass(std::string_view bytes, MeshPassStats& stats, GlobalShift* shift);
// The same over a table already built (its build time is the caller's to record).
MeshPassModel prepare_mesh_pass(EntityTable&& table, MeshPassStats& stats, GlobalShift* shift);
// The same steps in place, over the table already in `m`, which stays where it is: another
// reader may hold it meanwhile. `after_reading`, when given, runs after each step that reads the
// model's records (styles, products, placements); `after_part`, when given, after each piece of
// records the styles, products and placements steps have read, and within the placements' pieces
// every few hundred jobs (on the thread that read them).
void prepare_mesh_model(MeshPassModel& m, MeshPassStats& stats, GlobalShift* shift,
                        const std::function<void()>& after_reading = {}, const std::function<void()>& after_part = {});

// What an outcome holds in memory, roughly: its buffers and texts.
std::size_t outcome_bytes(const MeshOutcome& o);

// A job's own step on each outcome, run on the pool worker that meshed the product, before the
// outcome waits for its turn: the per-product work of a consumer that needs no other product
// (the cut jobs cut each product by its own cutters there, not on the driver).
using WorkerStep = std::function<void(MeshOutcome&)>;

// An outcome on its way from a worker to the driver, boxed: the driver moves, parks and hands
// back the box, and reads of the outcome only what its consumer reads. Moving the outcome itself
// (hundreds of bytes made on another processor) at each of those steps took much of the driver's
// time, and the driver is the pass's one serial thread.
using BoxedOutcome = std::unique_ptr<MeshOutcome>;

struct MeshMessage {
  std::uint64_t ordinal = 0;
  BoxedOutcome outcome;
  std::size_t bytes = 0;  // outcome_bytes(*outcome)
  std::uint32_t home = 0;  // the home (MeshStream::homes()) of the thread that meshed it
};

// Outcomes the driver hands back to free at once, at most, and their bytes as received, at most.
inline constexpr std::size_t kSpentRun = 256;
inline constexpr std::size_t kSpentBytes = std::size_t{4} << 20;

// The parallel side of the pass: up to one runner task per pool thread claims the jobs one by
// one, in ordinal order, meshes them and queues their outcomes; the driver receives the outcomes
// in completion order. A job is claimed only within the limits (StreamLimits), which the runners
// check against the counts the driver publishes, so a model's products cost one atomic claim
// each rather than a task hand-off, and a worker is woken only when the driver finds jobs that
// may be claimed and no runner left to claim them. The destructor stops the claiming and returns
// when every runner has ended, so the table, cache, styles and jobs it was given may be
// destroyed afterwards.
class MeshStream {
 public:
  MeshStream(const EntityTable& t, ItemMeshCache& cache, const StyleIndex& styles, std::uint8_t frame_mode,
             MeshJobs& jobs, StreamLimits limits, const WorkerStep* step = nullptr);
  ~MeshStream();
  MeshStream(const MeshStream&) = delete;
  MeshStream& operator=(const MeshStream&) = delete;

  // Publishes `released` (the ordinal due next) and `held` (the bytes of the outcomes received
  // and not yet consumed), starts the runners the claimable jobs need, then hands the finished
  // outcomes over in `out` (completion order; what it held before is dropped), waiting first
  // when there are none. False once every
  // job that could be claimed has been received. After a failure nothing more is claimed. The
  // job due next may always be claimed, so a full budget never stops the stream.
  //
  // A sleeping driver is woken by the outcome due next, by a batch of others, or when nothing
  // is left to run: never once per outcome, which would cost a system call and a context switch
  // per product. Throws Stopped when the call is asked to stop while it sleeps (util/stop.h).
  bool receive(std::uint64_t released, std::size_t held, std::vector<std::vector<MeshMessage>>& out);
  // The first failure of a meshing job, if any.
  std::exception_ptr failure() const;
  // Outcomes are freed by the thread that meshed them where it can be: the memory allocator
  // keeps each thread's blocks apart, and a block freed by another thread takes the lock of the
  // owner's heap from under it, so the workers would wait for one another. A thread's home is
  // one of homes(), given with every outcome it queues.
  std::size_t homes() const { return homes_.size(); }
  // Frees `spent` (`bytes` as received), every outcome of which has home `home`: its own thread
  // frees it after its next job, or the worker pool as soon as possible when that home holds
  // runs of kSpentBytes already (so a home whose thread meshes no more holds no more), and the
  // stream's end frees what is left.
  void discard(std::uint32_t home, std::vector<BoxedOutcome>&& spent, std::size_t bytes);
  // Adds to `stats` what the workers tallied of the outcomes they meshed (tally_mesh_outcome).
  void add_tallies(MeshPassStats& stats);

 private:
  // How many jobs from the next unclaimed one on may be claimed now.
  std::uint64_t claimable() const;
  void start_runners(std::size_t n);
  // Starts the runners the claimable jobs need, with `released` due next and `held` bytes held by
  // the driver (see receive). Lock held; released while the runners are handed to the pool.
  void top_up_runners(std::unique_lock<std::mutex>& lock, std::uint64_t released, std::size_t held);
  void run_jobs();
  void run_jobs_until_done();
  // Records the first failure and stops the claiming. Lock held.
  void fail(std::exception_ptr e);
  bool claim(std::uint64_t& ordinal);
  // Meshes job `ordinal` into `pending` (from home `home`); a failure is recorded and stops the
  // claiming.
  void mesh_one(std::uint64_t ordinal, std::uint32_t home, std::vector<MeshMessage>& pending);
  // Moves `pending` to the finished outcomes and wakes the driver when it waits for them.
  void queue(std::vector<MeshMessage>& pending);
  // Frees the run that waits at this thread's home, if any.
  void free_at_home(std::uint32_t home);
  void stop_and_wait();

  // Runs of spent outcomes waiting for the thread of their home.
  struct Home {
    std::mutex mu;
    std::vector<std::vector<BoxedOutcome>> runs;
    std::size_t bytes = 0;             // of the runs, as received
    std::atomic<bool> waiting{false};  // runs is not empty
    // The outcomes meshed by the home's threads, tallied there after the job's step: read on the
    // driver, each outcome's texts are memory another processor wrote, one miss after another.
    std::mutex tally_mu;
    MeshPassStats tally;
  };

  const EntityTable& table_;
  ItemMeshCache& cache_;
  const StyleIndex& styles_;
  std::uint8_t frame_mode_;
  MeshJobs& jobs_;
  StreamLimits limits_;
  const WorkerStep* step_;
  std::size_t max_runners_;  // one per pool thread
  // The call's stop request, which the runners carry: they end with the stream, never after the
  // call, and a product's long boolean stops part way when the call is asked to stop.
  StopRequest* request_;

  // Claiming: the next ordinal to claim, and what the limits are checked against.
  std::atomic<std::uint64_t> claimed_{0};
  std::atomic<std::uint64_t> due_{0};           // the ordinal due next at the driver
  std::atomic<std::uint64_t> received_{0};      // outcomes the driver has taken
  std::atomic<std::size_t> held_bytes_{0};      // received and not yet consumed (as last published)
  std::atomic<std::size_t> queued_bytes_{0};    // finished and not yet received
  std::atomic<bool> stop_{false};               // the stream ends or a job failed: claim nothing more

  const std::uint64_t generation_;  // the pool's when the stream began (see pool_generation())
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Finished outcomes in completion order, in the runs the runners queued them in.
  std::vector<std::vector<MeshMessage>> done_;
  std::size_t done_count_ = 0;  // outcomes in done_
  std::size_t runners_ = 0;       // runner tasks started and not yet ended
  bool waiting_ = false;          // the driver sleeps on cv_: only then do runners wake it
  std::uint64_t awaited_ = UINT64_MAX;  // while it sleeps: the ordinal due next (and whether
  bool head_done_ = false;              // it has finished),
  std::size_t batch_ = 1;         // and how many finished outcomes are worth waking it for
  std::exception_ptr failure_;
  std::vector<Home> homes_;  // one per pool thread, and one more
};


// How the jobs that offer keep_cutters mesh boolean results: raw when the cutters are kept and no
// cut consumes them (keep_cutters has no effect on a cut); evaluated otherwise.
inline BooleanMode boolean_mode(bool cut_openings, bool keep_cutters) {
  return keep_cutters && !cut_openings ? BooleanMode::Raw : BooleanMode::Evaluate;
}

// Text of the exception being handled (called inside a catch block).
std::string current_fault_text();

// Raises a meshing job's failure on the driver: exhausted memory as itself (the call fails with
// MemoryError), any other fault as an internal fault "a scoped thread panicked: " and its text.
[[noreturn]] void rethrow_stream_failure(const std::exception_ptr& failure);

inline bool pass_cancelled(const std::atomic<bool>* cancel) {
  return cancel && cancel->load(std::memory_order_relaxed);
}

// Asks for the cache lines of an outcome that is about to be consumed (a hint: nothing is read).
inline void prefetch_outcome(const MeshOutcome* o) {
  const char* p = reinterpret_cast<const char*>(o);
  for (std::size_t at = 0; at < sizeof(MeshOutcome); at += 64) __builtin_prefetch(p + at);
}

// Meshes the prepared model and hands every outcome to `consume`, in job order, on this thread;
// every outcome is tallied into `stats` (see run_mesh_pass).
template <class Consumer, class State>
void stream_mesh_pass(MeshPassModel& m, std::uint8_t frame_mode, Consumer&& consume, State& state,
                      MeshPassStats& stats, const std::atomic<bool>* cancel, const StreamLimits* limits,
                      const WorkerStep* step, BooleanMode booleans) {
  ItemMeshCache cache(booleans);
  const std::size_t t = pool_threads();
  if (t < 2 || m.jobs.size() < 2) {
    for (std::size_t i = 0; i < m.jobs.size(); ++i) {
      if (pass_cancelled(cancel)) break;
      stop_point();
      MeshOutcome o = mesh_product(m.table, cache, m.styles, frame_mode, m.jobs.take(i));
      if (step) (*step)(o);
      tally_mesh_outcome(o, stats);
      const MonoTime t0 = mono_now();
      consume(std::move(o), state, stats);
      stats.stages.consume_ms += ms_since(t0);
      m.jobs.release_before(i + 1);
    }
  } else {
    MeshStream stream(m.table, cache, m.styles, frame_mode, m.jobs, limits ? *limits : stream_limits(t), step);
    ReorderBuffer<MeshMessage> order;
    std::size_t held = 0;  // bytes of the outcomes received and not yet consumed
    // What the consumer leaves of the outcomes is freed on the pool, a run at a time: their
    // buffers were allocated by the workers, and freeing them here is much of the driver's time.
    // A consumer may leave an outcome whole, so a run is also cut short by the outcomes' sizes.
    // Each run holds the outcomes of one home only (see MeshStream::discard).
    struct Spent {
      std::vector<BoxedOutcome> run;
      std::size_t bytes = 0;
    };
    std::vector<Spent> spent(stream.homes());
    auto release = [&](MeshMessage&& msg) {
      held -= msg.bytes;
      // Every job up to this one has been meshed and received: the slices they fill are done.
      m.jobs.release_before(msg.ordinal + 1);
      // A batch received before the stop may hold many outcomes: none is handed out after it.
      if (!pass_cancelled(cancel)) consume(std::move(*msg.outcome), state, stats);
      Spent& s = spent[msg.home];
      s.run.push_back(std::move(msg.outcome));
      s.bytes += msg.bytes;
      if (s.run.size() >= kSpentRun || s.bytes >= kSpentBytes) {
        stream.discard(msg.home, std::move(s.run), s.bytes);
        s.run = std::vector<BoxedOutcome>();
        s.run.reserve(kSpentRun);
        s.bytes = 0;
      }
    };
    std::vector<std::vector<MeshMessage>> batch;
    while (!pass_cancelled(cancel)) {
      stop_point();
      const MonoTime t0 = mono_now();
      const bool more = stream.receive(order.next(), held, batch);
      stats.stages.wait_ms += ms_since(t0);
      if (!more) break;
      // Timed a batch at a time (with the little the reordering adds): two clock reads per
      // product were a few per cent of this thread's time.
      const MonoTime c0 = mono_now();
      for (std::vector<MeshMessage>& run : batch) {
        for (std::size_t j = 0; j < run.size(); ++j) {
          // The outcomes were made on other processors: the lines of the one after next are
          // fetched while this one is consumed.
          if (j + 2 < run.size()) prefetch_outcome(run[j + 2].outcome.get());
          MeshMessage& msg = run[j];
          held += msg.bytes;
          const std::uint64_t ordinal = msg.ordinal;
          order.accept(ordinal, std::move(msg), release);
        }
      }
      stats.stages.consume_ms += ms_since(c0);
      batch.clear();
    }
    stop_point();
    const MonoTime c0 = mono_now();
    if (!pass_cancelled(cancel)) order.drain(release);
    stats.stages.consume_ms += ms_since(c0);
    if (std::exception_ptr failure = stream.failure()) rethrow_stream_failure(failure);
    stream.add_tallies(stats);
  }
  stats.mesh_emission_ms = ms_since(m.stream_start);
}

// Runs the pass over `bytes`: `consume(MeshOutcome&&, State&, MeshPassStats&)` is called once per
// product, in product order, on this thread. `shift` is the state's GlobalShift for jobs that
// apply one, else null. When `cancel` is raised the pass stops handing out outcomes and returns
// after the jobs already submitted have finished. `limits` replaces the stream's default limits;
// `step`, when given, runs on every outcome on the worker that meshed it. `booleans` is how the
// kernel meshes boolean results. The pass tallies every outcome into `stats` itself
// (tally_mesh_outcome, after the step): the consumer does not. Once the pass is cancelled or
// fails, the tallies may count outcomes that were not handed out.
template <class Consumer, class State>
void run_mesh_pass(std::string_view bytes, std::uint8_t frame_mode, GlobalShift* shift, Consumer&& consume,
                   State& state, MeshPassStats& stats, const std::atomic<bool>* cancel = nullptr,
                   const StreamLimits* limits = nullptr, const WorkerStep* step = nullptr,
                   BooleanMode booleans = BooleanMode::Evaluate) {
  stats = MeshPassStats{};
  MeshPassModel m = prepare_mesh_pass(bytes, stats, shift);
  stream_mesh_pass(m, frame_mode, consume, state, stats, cancel, limits, step, booleans);
}

// The same pass over the table of a scan made before (its build time becomes the statistics'
// entity_table_ms).
template <class Consumer, class State>
void run_mesh_pass(PassScan&& scan, std::uint8_t frame_mode, GlobalShift* shift, Consumer&& consume, State& state,
                   MeshPassStats& stats, const std::atomic<bool>* cancel = nullptr,
                   const StreamLimits* limits = nullptr, const WorkerStep* step = nullptr,
                   BooleanMode booleans = BooleanMode::Evaluate) {
  stats = MeshPassStats{};
  stats.entity_table_ms = scan.entity_table_ms;
  MeshPassModel m = prepare_mesh_pass(std::move(scan.table), stats, shift);
  stream_mesh_pass(m, frame_mode, consume, state, stats, cancel, limits, step, booleans);
}

}  // namespace brenlow::mesh
