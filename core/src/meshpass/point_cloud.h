#pragma once
// The point-cloud jobs: sample_point_cloud (every point of the model in memory) and the
// iter_point_cloud worker (the same rows in chunks of at most chunk_points, through a bounded
// channel). Both sample each meshed product with its own seed as its mesh arrives, in product
// order, so the cloud depends only on the file, per_m2 and the seed.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "meshpass/mesh_pass.h"
#include "meshpass/sample.h"
#include "source.h"

namespace brenlow::mesh {

// Consecutive rows of one product share its GlobalId and entity.
struct PointRun {
  std::string guid;
  std::string entity;
  std::uint64_t count = 0;
};

// The eight point columns, the two text columns stored as runs.
struct PointColumns {
  std::vector<PointRun> runs;
  std::vector<float> x, y, z, nx, ny, nz;
  std::size_t size() const { return x.size(); }
};

// Rows the in-memory call may hold, from the machine's physical memory; a request beyond it is
// refused rather than left to exhaust memory.
std::uint64_t max_points_in_memory();

// Shared by both jobs: the per-call sampling settings and the shift.
struct SampleSettings {
  std::uint64_t seed = 0;
  double unit_scale = 1.0;  // 1.0 when the model declares no length unit
  float per_m2 = 0.0f;
  float area_scale = 1.0f;  // the 32-bit unit scale squared
};
SampleSettings sample_settings(std::optional<double> unit_scale, float per_m2, std::uint64_t seed);

struct SamplePassState {
  GlobalShift shift;
  PointColumns points;
  SampleSettings settings;
  std::uint64_t limit = 0;               // most rows accepted (max_points_in_memory by default)
  std::optional<std::string> refused;    // set when a product would pass the limit
  std::atomic<bool> cancel{false};       // raised with `refused`: the pass stops early
};

void consume_sample_mesh(MeshOutcome&& outcome, SamplePassState& s, MeshPassStats& stats);
void run_sample_pass(PassScan&& scan, SamplePassState& s, MeshPassStats& stats);

// ---- streaming ----------------------------------------------------------------------------------

struct PointChunk {
  PointColumns columns;
  std::array<double, 3> global_shift{};  // metres
};
// The worker ran out of memory.
struct OutOfMemory {};
// A chunk, the worker's failure text, or its running out of memory.
using PointMessage = std::variant<PointChunk, std::string, OutOfMemory>;

inline constexpr std::size_t kPointChannelCapacity = 2;

// Bounded first-in first-out channel between the worker (one sender) and the iterator (one
// receiver). A send waits while the channel is full and fails once the receiver is gone; a
// receive waits while it is empty and reports the end once the sender is gone.
class PointChannel {
 public:
  bool send(PointMessage&& m);
  // The next message, or none once the channel is empty and the sender gone.
  std::optional<PointMessage> receive();
  // Waits at most `d` for a receive that would not wait (a message queued, or the sender gone).
  bool ready_within(std::chrono::milliseconds d);
  // The sender goes; with `out_of_memory`, the receiver gets OutOfMemory after the messages sent
  // before (no memory is needed to tell it).
  void close_sender(bool out_of_memory = false);
  void close_receiver();
  // Wakes a sender waiting on a full channel (the process is shutting down).
  void interrupt();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PointMessage> q_;
  bool sender_open_ = true;
  bool out_of_memory_ = false;  // told once the messages before it are received
  bool receiver_open_ = true;
  bool interrupted_ = false;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct StreamPassState {
  GlobalShift shift;
  std::shared_ptr<PointChannel> channel;
  PointColumns pending;
  StopFlag stop;
  SampleSettings settings;
  std::uint64_t chunk_points = 1;
  std::uint64_t limit = 0;  // most rows held in one chunk before the worker gives up
  std::optional<std::string> refused;  // set when a chunk would pass the limit
};

void consume_point_stream_mesh(MeshOutcome&& outcome, StreamPassState& s, MeshPassStats& stats);
// Sends the pending rows as one chunk; a failed send raises the stop flag.
void flush_point_chunk(StreamPassState& s);

// The worker's body: index, pass, sampling and chunking, every failure sent as a text (running out
// of memory as OutOfMemory). A truncated model is refused in the words of every other call,
// refusing_ifc_message (lexer.h) with `path`, the model path as given.
void run_iter_point_cloud(std::shared_ptr<PointChannel> channel, std::string path, SourceBytes source, StopFlag stop,
                          std::uint64_t seed, std::uint64_t chunk_points, float per_m2);

// The text of a fault on the point-cloud worker, as the iterator raises it.
std::string point_worker_fault(const std::string& text);

// At interpreter exit: raises the stop flag of every live point-cloud worker, wakes any that
// waits on a full channel, and waits up to `wait` for them to end.
void stop_point_workers(std::chrono::milliseconds wait);
#ifdef BRENLOW_FAULT_INJECTION
// Test builds only: the point-cloud workers of this process that such an exit would wait for.
std::size_t point_workers_live();
#endif
}  // namespace brenlow::mesh
