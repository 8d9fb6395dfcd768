#pragma once
// Work done once, on first use, whose work may throw (std::bad_alloc among others).
//
// std::call_once runs its work inside the C library's pthread_once: an exception that leaves the
// work unwinds through the C library, which loads an unwinder of its own for it, and when that
// load fails (memory exhausted) the process ends. Here the work runs under a mutex of ours
// instead: an exception leaves it unrecorded, and the next caller runs it again.
#include <atomic>
#include <memory>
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

// The object `slot` holds, made by the first thread that asks (and never destroyed); true in
// `made_here` for that thread. No lock or guard is held while it is made (a function's static
// would hold the C++ runtime's guard): a child that another thread forks meanwhile finds either no
// object or a whole one, never a guard or lock that no thread of the child will let go.
#ifdef BRENLOW_FAULT_INJECTION
// Test builds only: a pause while an object is made, once, when one was asked for (see once.cpp).
void made_once_test_pause();
#endif

template <class T>
T& made_once(std::atomic<T*>& slot, bool* made_here = nullptr) {
  if (made_here) *made_here = false;
  if (T* made = slot.load(std::memory_order_acquire)) return *made;
  auto fresh = std::make_unique<T>();
#ifdef BRENLOW_FAULT_INJECTION
  made_once_test_pause();
#endif
  T* first = nullptr;
  if (!slot.compare_exchange_strong(first, fresh.get(), std::memory_order_acq_rel)) return *first;
  if (made_here) *made_here = true;
  return *fresh.release();
}

#ifdef BRENLOW_FAULT_INJECTION
// Test builds only: the next object made by made_once pauses `seconds` first; whether one pauses now.
void pause_next_made_once(double seconds);
bool made_once_pausing();
#endif

}  // namespace brenlow
