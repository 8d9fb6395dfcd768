#pragma once
// The streaming mesh pass that every whole-model mesh job runs: the model's products gathered,
// their placements resolved, one MeshJob per product, an optional global shift for far-away
// models, the jobs meshed in parallel on the worker pool, and every product's outcome handed to
// the job's consumer on the calling (driver) thread, one at a time, in product order.
//
// The pass is a template over the job's consumer and its state, so each job gets its own copy;
// the preparation before meshing and the parallel stream are shared, non-template code.
//
// Workers never block: the driver submits jobs to the pool in a sliding window of
// mesh_channel_capacity() jobs past the next outcome due and waits for their outcomes itself.
// A pool worker therefore never waits for the driver, so a driver that stops draining (the
// point-cloud worker, when Python stops pulling chunks) holds no pool thread, and other calls
// that use the pool keep running. The window also bounds the outcomes waiting in the stream and
// in the reorder buffer, whatever the size of the model.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity_table.h"
#include "mesh/item_mesh.h"
#include "mesh/pass_stats.h"
#include "mesh/product.h"
#include "mesh/records.h"
#include "mesh/reorder_buffer.h"
#include "mesh/styles.h"
#include "util/clock.h"
#include "util/hashing.h"
#include "util/result.h"

namespace brenlow::mesh {

// A coordinate whose magnitude in metres is strictly greater than this makes a model far away.
inline constexpr double kGlobalShiftThresholdM = 10000.0;

// One product found in the entity table.
struct ProductRecord {
  std::optional<StepId> representation_id;
  std::optional<StepId> placement_id;
  std::string global_id;  // empty when argument 0 is not a text
  std::string entity;     // schema spelling
  StepId step_id = 0;
};

// A whole-number shift (native units) subtracted from world positions of far-away models. Set
// at most once per call.
struct GlobalShift {
  bool set = false;
  std::array<double, 3> shift{0.0, 0.0, 0.0};
};

// Threads of the process-wide worker pool.
std::size_t pool_threads();
// Jobs the pass keeps submitted past the next outcome due: max(64, 16 x threads).
std::size_t mesh_channel_capacity(std::size_t threads);
// body(0) .. body(n - 1) on the worker pool, isolated; returns when all have run.
void pool_for(std::size_t n, const std::function<void(std::size_t)>& body);

std::vector<ProductRecord> gather_products(const EntityTable& t);
std::vector<MeshJob> build_mesh_jobs(std::vector<ProductRecord>&& records,
                                     const HashMap<StepId, Mat4d>& placements);

// v rounded to the nearest whole number, halves away from zero.
double round_half_away(double v);
// The rounded translation of the job with the smallest STEP id that lies farther than the
// threshold from the origin (scale s: metres per native unit); none when no job does.
std::optional<std::array<double, 3>> choose_global_shift(const std::vector<MeshJob>& jobs, double s);
// Fixes `shift` from the first kept mesh's origin: the rounded origin when it is far away, else
// (0, 0, 0).
void settle_global_shift(GlobalShift& shift, const std::array<double, 3>& origin, double s);

// Everything the pass builds before meshing.
struct MeshPassModel {
  EntityTable table;
  StyleIndex styles;
  std::vector<MeshJob> jobs;
  MonoTime stream_start;
};

// Steps before meshing: entity table (timed), styles, products, placements (their warnings
// counted in `stats`), jobs, and the shift choice when `shift` is given.
MeshPassModel prepare_mesh_pass(std::string_view bytes, MeshPassStats& stats, GlobalShift* shift);

struct MeshMessage {
  std::uint64_t ordinal = 0;
  MeshOutcome outcome;
};

// The parallel side of the pass: jobs submitted to the worker pool in a sliding window, their
// outcomes received in completion order. The destructor returns only when every submitted job
// has finished, so the table, cache, styles and jobs it was given may be destroyed afterwards.
class MeshStream {
 public:
  MeshStream(const EntityTable& t, ItemMeshCache& cache, const StyleIndex& styles, std::uint8_t frame_mode,
             std::vector<MeshJob>& jobs, std::size_t window);
  ~MeshStream();
  MeshStream(const MeshStream&) = delete;
  MeshStream& operator=(const MeshStream&) = delete;

  // Submits jobs up to ordinal `released` + window, then waits for the next finished outcome.
  // Empty once every job that could be submitted has been received. After a failure nothing
  // more is submitted.
  std::optional<MeshMessage> receive(std::uint64_t released);
  // The first failure of a meshing job (its fault text), if any.
  std::optional<std::string> failure() const;

 private:
  void submit(std::uint64_t ordinal);
  void wait_all();

  const EntityTable& table_;
  ItemMeshCache& cache_;
  const StyleIndex& styles_;
  std::uint8_t frame_mode_;
  std::vector<MeshJob>& jobs_;
  std::size_t window_;
  std::uint64_t submitted_ = 0;  // the driver's own count

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<MeshMessage> done_;  // finished outcomes, completion order
  std::uint64_t finished_ = 0;  // jobs that ran to their end (queued or lost)
  std::optional<std::string> failure_;
};

// Text of the exception being handled (called inside a catch block).
std::string current_fault_text();

inline bool pass_cancelled(const std::atomic<bool>* cancel) {
  return cancel && cancel->load(std::memory_order_relaxed);
}

// Runs the pass over `bytes`: `consume(MeshOutcome&&, State&, MeshPassStats&)` is called once per
// product, in product order, on this thread. `shift` is the state's GlobalShift for jobs that
// apply one, else null. When `cancel` is raised the pass stops handing out outcomes and returns
// after the jobs already submitted have finished.
template <class Consumer, class State>
void run_mesh_pass(std::string_view bytes, std::uint8_t frame_mode, GlobalShift* shift, Consumer&& consume,
                   State& state, MeshPassStats& stats, const std::atomic<bool>* cancel = nullptr) {
  stats = MeshPassStats{};
  MeshPassModel m = prepare_mesh_pass(bytes, stats, shift);
  ItemMeshCache cache;
  auto call = [&](MeshOutcome&& o) { consume(std::move(o), state, stats); };
  const std::size_t t = pool_threads();
  if (t < 2 || m.jobs.size() < 2) {
    for (MeshJob& job : m.jobs) {
      if (pass_cancelled(cancel)) break;
      call(mesh_product(m.table, cache, m.styles, frame_mode, std::move(job)));
    }
  } else {
    MeshStream stream(m.table, cache, m.styles, frame_mode, m.jobs, mesh_channel_capacity(t));
    ReorderBuffer<MeshOutcome> order;
    while (!pass_cancelled(cancel)) {
      std::optional<MeshMessage> msg = stream.receive(order.next());
      if (!msg) break;
      order.accept(msg->ordinal, std::move(msg->outcome), call);
    }
    if (!pass_cancelled(cancel)) order.drain(call);
    if (stream.failure()) throw InternalFault{"a scoped thread panicked: " + *stream.failure()};
  }
  stats.mesh_emission_ms = ms_since(m.stream_start);
}

}  // namespace brenlow::mesh

namespace brenlow::mesh {

// Removes the synthetic cutter segments (half-spaces subtracted by a boolean) from a product
// mesh and returns how many it removed. No item kernel of this build emits cutter segments, so
// there is nothing to remove yet; this becomes the kernel's segment stripping once boolean
// half-space cutters are meshed.
inline std::uint32_t strip_cutters(ProductMesh&) { return 0; }

}  // namespace brenlow::mesh
