/*
 * In fault-injection builds, holds made_once between building its object and publishing it, while
 * another thread can watch for the pause.
 */
#include "util/once.h"

#ifdef BRENLOW_FAULT_INJECTION
#include <chrono>
#include <thread>

namespace brenlow {

namespace {
std::atomic<double> g_pause{0};
std::atomic<bool> g_pausing{false};
}  // namespace

void made_once_test_pause() {
  // Takes and clears the request in one atomic step, so a single caller pauses per request.
  const double seconds = g_pause.exchange(0);
  if (seconds <= 0) return;
  g_pausing = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  g_pausing = false;
}

void pause_next_made_once(double seconds) { g_pause = seconds; }
bool made_once_pausing() { return g_pausing; }

}  // namespace brenlow
#endif
