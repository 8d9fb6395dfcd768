// Another user of the threading library in the same process, for the Python tests: it keeps the
// library's workers busy in an arena of its own (the process's default one) until it is stopped
// or its time runs out. Loaded with ctypes.
#include <atomic>
#include <chrono>
#include <thread>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

namespace {
std::atomic<int> g_busy{0};
std::atomic<bool> g_running{false};
std::atomic<bool> g_stop{false};
std::thread g_thread;
}  // namespace

extern "C" {

// Starts a loop with one item per thread the library gives it by default; each item holds its
// thread until neighbour_stop() or until hold_ms have passed. Returns the number of items.
int neighbour_start(int hold_ms) {
  const int n = tbb::info::default_concurrency();
  g_stop = false;
  g_running = true;
  g_thread = std::thread([n, hold_ms] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold_ms);
    tbb::parallel_for(tbb::blocked_range<int>(0, n, 1),
                      [&](const tbb::blocked_range<int>&) {
                        ++g_busy;
                        while (!g_stop && std::chrono::steady_clock::now() < until) {
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                        --g_busy;
                      },
                      tbb::simple_partitioner());
    g_running = false;
  });
  return n;
}

// The items running now.
int neighbour_busy() { return g_busy.load(); }

// 1 until the loop has ended.
int neighbour_running() { return g_running.load() ? 1 : 0; }

void neighbour_stop() {
  g_stop = true;
  if (g_thread.joinable()) g_thread.join();
}
}
