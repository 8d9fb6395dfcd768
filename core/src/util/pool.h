#pragma once
// The process's worker pool: one per process, used through these calls only, so that the code
// that runs on it never depends on the pool's library itself.
//
// Work is handed to the pool, never run by the pool's library on the caller's thread: a thread
// that is not one of the pool's own only waits. So no other thread keeps any state of the pool's
// library, and before the process forks the pool can be brought to rest completely (its workers
// ended) and started afresh afterwards, in the parent and in the child. A fork waits for the work
// handed to the pool to finish; work handed over meanwhile waits for the fork.
//
// The pool starts on first use (and after a fork): its own thread starts all its workers, each
// of which reserves its thread's storage (util/thread_start.h) before it takes any work. So no
// worker is started while work runs, where the system's refusal to start one (memory exhausted)
// would end the process. The threads start together and, once all have started, reserve one at a
// time; the start waits for them; not for workers that another user of the same library holds:
// those join as it lets them go.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

// Set in ThreadSanitizer builds (-fsanitize=thread), whose parallel loops take the path below.
#if !defined(BRENLOW_TSAN)
#if defined(__SANITIZE_THREAD__)
#define BRENLOW_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRENLOW_TSAN 1
#endif
#endif
#endif

namespace brenlow {

// Runs body(0) ... body(n - 1) on the worker pool, one index per task, and returns when all have
// run. Once a body throws (a stop point among them), the indices not begun are left out and the
// first exception reaches the caller when the bodies at work have ended; parallel work that a
// body started (a library's own loops) is never cancelled by it (see LoopPieces in
// util/pool_loop.h). Isolated: a pool thread that waits for the loop only ever runs bodies of
// this loop meanwhile, never a task of some other job.
void pool_for(std::size_t n, const std::function<void(std::size_t)>& body);

// Runs work on the pool and returns when it has run; its exception reaches the caller. On a pool
// thread it runs at once. The work may use the pool's library directly (its parallel loops).
void pool_run(const std::function<void()>& work);

// Hands task to the pool to run later. The task must not throw and must never wait for another
// task (it holds a pool thread while it runs).
void pool_enqueue(std::function<void()> task);

// Waits until every task handed to the pool has ended (at the process's exit, so that no pool
// thread still works while the process tears down what the tasks use).
void pool_wait_idle();

// The number of threads the pool runs on.
std::size_t pool_threads();

// True when the pool runs everything on the calling thread: in a forked child whose parent's
// pool could not be brought to rest (another library kept it in use), where the pool's library
// cannot start workers again, and once memory ran out while the pool started its workers. Loops
// written for the library directly then run serially. Starts the pool when it does not run.
bool pool_inline();

// True once after the pool could not start its workers for want of memory, from which on the
// process runs everything on the calling thread: the caller says so.
bool pool_take_start_failure();

// Runs each of the functions side by side on the pool; returns when all have run.
template <class... F>
void pool_invoke(F&&... work) {
  const std::function<void()> runs[] = {std::function<void()>(std::ref(work))...};
  pool_for(sizeof...(F), [&](std::size_t i) { runs[i](); });
}

// Tasks handed to the pool and waited for together (on wait(), or when the group goes).
class PoolTasks {
 public:
  PoolTasks() = default;
  PoolTasks(const PoolTasks&) = delete;
  PoolTasks& operator=(const PoolTasks&) = delete;
  ~PoolTasks() { wait(); }

  // The task must not throw.
  void run(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      ++pending_;
    }
    try {
      pool_enqueue([this, task = std::move(task)] {
        task();
        done();
      });
    } catch (...) {
      done();
      throw;
    }
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ == 0; });
  }

 private:
  void done() {
    // Notified under the lock: once it is released the waiter may return and end the group.
    std::lock_guard lock(mu_);
    if (--pending_ == 0) cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t pending_ = 0;
};

}  // namespace brenlow
