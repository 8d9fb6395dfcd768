#pragma once
// Stopping a long call part way, when its caller asks (the user pressed Ctrl-C): the call stops
// within a fraction of a second, discards what it made and publishes nothing.
//
// A call makes one StopRequest and installs it on its own thread (StopScope). The pool's loops
// (pool_run, pool_for, the loops of pool_loop.h), which the call waits for, carry the request
// along (the pool installs it around every piece it runs), and so does a thread the call starts
// and joins itself (carry_stop), so every thread that works for the call reads the same flag, and
// no other call's. Tasks merely handed to the pool (pool_enqueue) may outlive the call: they carry
// nothing. Stop points check the flag and throw Stopped once it is raised: the pool's loops at
// every index, the mesh pass for every batch of outcomes, and the long sequential loops. The
// unwinding discards the call's temporaries.
//
// A stop ends our loops between items: the work of a library inside an item (the mesh boolean's
// own parallel loops) runs to its end, never cancelled from outside. A library operation that
// offers its own cancellation (the mesh boolean checks between the booleans of its tree and
// throws its work away whole) registers it with the call's request while it runs (StopHook): the
// request's raise cancels it, on whichever thread it runs.
// Nothing that runs while a stopped call unwinds may throw: work there that uses the pool (letting
// go of large tables side by side) runs under no request, `StopScope unstopped(nullptr, false)`,
// and a destructor that does such work catches what it could still throw.
//
// The request's probe raises the flag: it asks the caller whether to stop (in the binding layer:
// whether a signal handler raised). It runs on the call's own thread only, at stop points and
// while that thread waits for the pool, at most once every kProbeInterval.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <utility>

#include "util/clock.h"

namespace brenlow {

// Thrown at a stop point of a call that was asked to stop.
struct Stopped {};

inline constexpr std::chrono::milliseconds kProbeInterval{20};

class StopHook;

class StopRequest {
 public:
  // Asked whether the call must stop; true raises the flag for good.
  using Probe = bool (*)(void* context);

  StopRequest() = default;
  StopRequest(Probe probe, void* context) : probe_(probe), context_(context), last_probe_(mono_now()) {}
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  bool raised() const { return raised_.load(std::memory_order_relaxed); }
  // Raises the flag, and cancels the hooks registered (the first time).
  void raise();
  // Runs the probe when it is due; true once the flag is raised. Only the call's own thread.
  bool probe_when_due();
  // Runs the probe now, due or not; true once the flag is raised. Only the call's own thread.
  bool probe_now();

 private:
  friend class StopHook;
  std::atomic<bool> raised_{false};
  std::mutex hooks_mu_;  // held only to link, unlink or walk the hooks, which never wait
  StopHook* hooks_ = nullptr;
  Probe probe_ = nullptr;
  void* context_ = nullptr;
  MonoTime last_probe_{};
};

// A cancellation of a library operation, registered with this thread's request (if any) for the
// hook's life: `cancel(context)` runs when the request is raised meanwhile (at once when it is
// raised already; a raise at that instant may run it twice), on the thread that raises it, and
// must neither throw nor wait. Neither registering nor unregistering allocates.
class StopHook {
 public:
  using Cancel = void (*)(void* context) noexcept;
  StopHook(Cancel cancel, void* context);
  ~StopHook();
  StopHook(const StopHook&) = delete;
  StopHook& operator=(const StopHook&) = delete;

 private:
  friend class StopRequest;
  StopRequest* request_;
  Cancel cancel_;
  void* context_;
  StopHook* prev_ = nullptr;
  StopHook* next_ = nullptr;
};

// Makes `request` (null: none) this thread's for the scope's life. `own`: the thread is the
// call's own, where the probe may run.
class StopScope {
 public:
  StopScope(StopRequest* request, bool own);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  StopRequest* previous_;
  bool previous_own_;
};

// This thread's request (null outside a call).
StopRequest* current_stop_request();
// True on the call's own thread (a request installed with `own`).
bool on_call_thread();

// True when this thread's call was asked to stop (on its own thread, after probing when due).
bool stop_requested();
#ifdef BRENLOW_FAULT_INJECTION
// Test builds only: the stop points the calls' own threads have passed in this process (while
// their call was not yet stopping), and a Ctrl-C (SIGINT to the thread) at the n-th of them from
// now (0: never), whose probe runs at once, so that the call stops at that stop point whatever the
// clock says.
std::uint64_t own_stop_points_passed();
void interrupt_at_own_stop_point(std::uint64_t n);
#endif

// Throws Stopped when stop_requested().
inline void stop_point() {
  if (stop_requested()) throw Stopped{};
}
// A stop point for the steps of a tight loop: checks at every 65,536th step `i`.
inline void stop_point_every(std::size_t i) {
  if ((i & 0xFFFF) == 0) stop_point();
}

// Waits on `cv` (its lock held in `lock`) until done(). On the call's own thread it wakes every
// kProbeInterval to probe (the lock released meanwhile), and also returns once the call is asked
// to stop; elsewhere it is a plain wait. Returns done().
template <class Done>
bool wait_unless_stopped(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Done done) {
  if (!on_call_thread()) {
    cv.wait(lock, done);
    return true;
  }
  while (!cv.wait_for(lock, kProbeInterval, done)) {
    lock.unlock();
    const bool stop = stop_requested();
    lock.lock();
    if (stop) return done();
  }
  return true;
}

// The value of `f`, waited for as wait_unless_stopped waits; throws Stopped when the call is asked
// to stop first (the future's destructor still waits for its thread, which stops too when it
// carries the request).
template <class Future>
auto get_unless_stopped(Future& f) {
  while (f.wait_for(kProbeInterval) != std::future_status::ready) stop_point();
  return f.get();
}

// `work` wrapped to run under this thread's request, for a thread the call starts itself. Run on
// the call's own thread after all (no thread could be started for it), it probes there as before.
template <class F>
auto carry_stop(F work) {
  return [request = current_stop_request(), work = std::move(work)]() mutable {
    StopScope scope(request, on_call_thread() && current_stop_request() == request);
    return work();
  };
}

}  // namespace brenlow
