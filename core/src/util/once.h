#pragma once
// Work done once, on first use, whose work may throw (std::bad_alloc among others).
//
// std::call_once runs its work inside the C library's pthread_once: an exception that leaves the
// work unwinds through the C library, which loads an unwinder of its own for it, and when that
// load fails (memory exhausted) the process ends. Here the work runs under a mutex of ours
// instead: an exception leaves it unrecorded, and the next caller runs it again.
#include <atomic>
#include <mutex>
#include <utility>

namespace brenlow {

class OnceFlag {
 public:
  OnceFlag() = default;
  OnceFlag(const OnceFlag&) = delete;
  OnceFlag& operator=(const OnceFlag&) = delete;

  // Runs work unless it has run to its end before; a caller that comes while another runs it
  // waits for that run. What the work throws reaches the caller, and the work counts as not run.
  template <class F>
  void run(F&& work) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    std::forward<F>(work)();
    done_.store(true, std::memory_order_release);
  }

 private:
  std::mutex mu_;
  std::atomic<bool> done_{false};
};

}  // namespace brenlow
