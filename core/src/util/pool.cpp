#include "util/pool.h"

#if BRENLOW_TSAN
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#else
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#endif

namespace brenlow {

#if BRENLOW_TSAN

namespace {

// Threads that take tasks from one queue. Created on first use and never destroyed, so a task
// still running at exit never meets a dead queue.
class PlainPool {
 public:
  static PlainPool& get() {
    static PlainPool* pool = new PlainPool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
  }
  std::size_t threads() const { return threads_; }
  void enqueue(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  explicit PlainPool(unsigned n) : threads_(n) {
    for (unsigned i = 0; i < n; ++i) std::thread([this] { run(); }).detach();
  }
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }
  std::size_t threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// One loop's shared state. Helpers that start after every index is taken leave at once, so the
// caller, which takes indices too, never waits for a helper still in the queue (nested loops on
// busy threads cannot deadlock).
struct Loop {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t next = 0;
  std::size_t running = 0;
  std::exception_ptr error;
};

void take_indices(Loop& s, std::size_t n, const std::function<void(std::size_t)>& body) {
  std::unique_lock lock(s.mu);
  while (s.next < n && !s.error) {
    const std::size_t i = s.next++;
    ++s.running;
    lock.unlock();
    std::exception_ptr error;
    try {
      body(i);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    if (error && !s.error) s.error = error;
    if (--s.running == 0) s.cv.notify_all();
  }
}

}  // namespace

void plain_pool_enqueue(std::function<void()> task) { PlainPool::get().enqueue(std::move(task)); }

void pool_for(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n == 0) return;
  auto s = std::make_shared<Loop>();
  const std::size_t helpers = std::min(n, PlainPool::get().threads()) - 1;
  for (std::size_t k = 0; k < helpers; ++k) {
    // The helper holds the state; body is only touched while an index is left, which the caller
    // outlives.
    plain_pool_enqueue([s, n, &body] { take_indices(*s, n, body); });
  }
  take_indices(*s, n, body);
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->running == 0 && (s->next >= n || s->error); });
  if (s->error) std::rethrow_exception(s->error);
}

std::size_t pool_threads() { return PlainPool::get().threads(); }

#else

void pool_for(std::size_t n, const std::function<void(std::size_t)>& body) {
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
                      },
                      tbb::simple_partitioner());
  });
}

std::size_t pool_threads() { return static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()); }

#endif

}  // namespace brenlow
