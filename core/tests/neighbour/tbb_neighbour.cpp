// Another user of the threading library in the same process, for the Python tests: it keeps the
// library's workers busy in an arena of its own (the process's default one) until it is stopped
// or its time runs out, optionally capping the library's threads for the whole process first (as
// a host application may). Loaded with ctypes.
#include <atomic>
#include <chrono>
#include <thread>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

namespace {
std::atomic<int> g_busy{0};
std::atomic<int> g_done{0};
std::atomic<bool> g_running{false};
std::atomic<bool> g_stop{false};
std::thread g_thread;
tbb::global_control* g_cap = nullptr;  // kept for good
}  // namespace

extern "C" {

// Starts a loop of `items` items (0: one per thread the library gives it by default), each of
// which holds its thread until neighbour_stop() or for hold_ms from its start; with cap > 0 the
// library is first held to `cap` threads in all, for as long as the process lives. Returns the
// number of items that can run at once.
int neighbour_start_items(int items, int hold_ms, int cap) {
  if (cap > 0 && !g_cap) {
    g_cap = new tbb::global_control(tbb::global_control::max_allowed_parallelism, cap);
  }
  const int n = items > 0 ? items : tbb::info::default_concurrency();
  g_stop = false;
  g_running = true;
  g_thread = std::thread([n, hold_ms] {
    tbb::parallel_for(tbb::blocked_range<int>(0, n, 1),
                      [&](const tbb::blocked_range<int>&) {
                        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold_ms);
                        ++g_busy;
                        while (!g_stop && std::chrono::steady_clock::now() < until) {
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                        --g_busy;
                        ++g_done;
                      },
                      tbb::simple_partitioner());
    g_running = false;
  });
  const int threads = cap > 0 ? cap : tbb::info::default_concurrency();
  return n < threads ? n : threads;
}

// One item per thread the library gives it by default, no cap.
int neighbour_start(int hold_ms) { return neighbour_start_items(0, hold_ms, 0); }

// The items running now.
int neighbour_busy() { return g_busy.load(); }

// The items that have ended.
int neighbour_done() { return g_done.load(); }

// 1 until the loop has ended.
int neighbour_running() { return g_running.load() ? 1 : 0; }

void neighbour_stop() {
  g_stop = true;
  if (g_thread.joinable()) g_thread.join();
}
}
