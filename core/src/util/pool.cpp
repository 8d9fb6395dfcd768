#include "util/pool.h"

#include "util/pool_loop.h"
#include "util/stop.h"
#include "util/thread_start.h"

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
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>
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
      ++in_flight_;
    }
    cv_.notify_one();
  }
  void wait_idle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return in_flight_ == 0; });
  }

 private:
  explicit PlainPool(unsigned n) : threads_(n) {
    for (unsigned i = 0; i < n; ++i) std::thread([this] { run(); }).detach();
  }
  void run() {
    (void)reserve_thread_storage();  // test builds only: a thread without it may end the process
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
      std::lock_guard lock(mu_);
      if (--in_flight_ == 0) idle_.notify_all();
    }
  }
  std::size_t threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::size_t in_flight_ = 0;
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
      stop_point();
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

void pool_enqueue(std::function<void()> task) { PlainPool::get().enqueue(std::move(task)); }

void pool_run(const std::function<void()>& work) { work(); }

void pool_wait_idle() { PlainPool::get().wait_idle(); }

bool pool_inline() { return false; }

void pool_for(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n == 0) return;
  auto s = std::make_shared<Loop>();
  const std::size_t helpers = std::min(n, PlainPool::get().threads()) - 1;
  for (std::size_t k = 0; k < helpers; ++k) {
    // The helper holds the state; body and the caller's stop request are only touched while an
    // index is left, which the caller outlives.
    pool_enqueue([s, n, &body, request = current_stop_request()] {
      const StopScope scope(request, false);
      take_indices(*s, n, body);
    });
  }
  take_indices(*s, n, body);
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->running == 0 && (s->next >= n || s->error); });
  if (s->error) std::rethrow_exception(s->error);
}

std::size_t pool_threads() { return PlainPool::get().threads(); }

bool pool_take_start_failure() { return false; }

#else

namespace {

int processors() {
  static const int n = std::max(1, tbb::info::default_concurrency());
  return n;
}

// The pool's one arena, with a worker for every processor: nothing else runs in it, since callers
// only hand work over. Never destroyed, so a detached point-cloud worker that is still finishing
// at exit never meets a dead arena; brought to rest (terminated) before a fork and initialised
// again on the next use.
tbb::task_arena& arena() {
  static tbb::task_arena* a = new tbb::task_arena(processors(), 0);
  return *a;
}

// The start of the pool's workers, shared with the asks for them (see start_workers). It lives
// with the pool's state, which is never freed: an ask that no worker takes (the library capped
// below the workers asked for, or its workers held by another user) may stay queued for as long as
// the process lives, so an ask holds nothing but this record's address and the number of its start.
struct WorkerStart {
  // The latest start and its stage, (start << 2) | kGather, kReserve or kOver: the asks of an
  // earlier start are withdrawn.
  std::atomic<std::uint64_t> stage{0};
  std::mutex mu;                 // orders the arrivals with the changes of stage
  int arrived = 0;               // workers that took an ask of the start
  int expected = -1;             // ... that the start waits for; -1 while it still asks
  std::atomic_flag reserving;    // held by the worker that reserves
  std::atomic<int> tried{0};     // workers that reserved their storage or found it could not be
  std::atomic<bool> reserved{true};  // by every worker that tried
};
constexpr std::uint64_t kGather = 1;   // the asks are handed over and taken
constexpr std::uint64_t kReserve = 2;  // the workers that took one reserve, one at a time
constexpr std::uint64_t kOver = 3;     // the workers are let go; the asks not taken are withdrawn

// Opens the reservations once every worker waited for has come. Called under the start's lock.
void reserve_when_all_came(WorkerStart& w, std::uint64_t start) {
  if (w.expected >= 0 && w.arrived >= w.expected && w.stage.load() == (start << 2 | kGather)) {
    w.stage.store(start << 2 | kReserve);
    w.stage.notify_all();
  }
}

// What callers share with the pool. Tasks are handed to the arena by one thread of the pool's
// own (the gateway), so that no caller's thread ever enters the pool's library: the library keeps
// state for every thread that does, for as long as that thread lives, and while any does, its
// workers cannot be ended.
struct PoolState {
  std::mutex mu;
  // A fork ended, the last task ended, the gateway started its workers, or it stopped.
  std::condition_variable changed;
  std::condition_variable work;  // the gateway's queue
  std::deque<std::function<void()>> queue;
  std::size_t in_flight = 0;  // tasks handed over and not yet ended
  bool forking = false;
  bool gateway = false;   // the gateway thread runs
  bool starting = false;  // ... and is still starting the workers
  bool stop = false;      // ... and is asked to bring the pool to rest
  bool at_rest = true;    // the pool's workers were all ended when the gateway last stopped
  bool start_failed = false;  // memory ran out while the gateway started the workers
  std::thread gateway_thread;
  WorkerStart workers;
  std::atomic<bool> start_failure_untold{false};  // see pool_take_start_failure()
  std::atomic<bool> resting{false};  // the gateway brings the pool to rest
  std::atomic<bool> running{false};      // the gateway runs, its workers started
  std::atomic<bool> inline_only{false};  // see pool_inline()
};

std::atomic<PoolState*> g_state{nullptr};

void before_fork();
void after_fork_parent();
void after_fork_child();

PoolState& state() {
  static PoolState* first = [] {
    auto* s = new PoolState;
    g_state.store(s);
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    return s;
  }();
  (void)first;
  return *g_state.load();
}

bool on_pool_thread() { return tbb::this_task_arena::current_thread_index() >= 0; }

// The threads of this process, or -1 when the system does not say.
int process_threads() {
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // The count is the 18th field after the command's name, which ends with the last ')'.
  const char* p = nullptr;
  for (const char* c = buf; *c; ++c) {
    if (*c == ')') p = c;
  }
  if (!p) return -1;
  for (int field = 0; field < 18; ++field) {
    p = std::strchr(p + 1, ' ');
    if (!p) return -1;
  }
  return std::atoi(p + 1);
}

// An ask for a worker, run by the worker that takes it: it waits until every worker waited for
// has come, reserves its storage when no other does, and holds the worker until the start ends.
// An ask taken after its start ended returns at once.
void take_ask(WorkerStart& w, std::uint64_t start) {
  const std::uint64_t gather = start << 2 | kGather;
  const std::uint64_t reserve = start << 2 | kReserve;
  {
    std::lock_guard lock(w.mu);
    const std::uint64_t now = w.stage.load();
    if (now != gather && now != reserve) return;
    ++w.arrived;
    reserve_when_all_came(w, start);
  }
  w.stage.wait(gather);
  if (w.stage.load() != reserve) return;
  // One at a time; the others spin meanwhile, asking for no memory. Once one could not reserve,
  // the others would want the memory that it lacked.
  while (w.reserving.test_and_set()) std::this_thread::yield();
  if (w.reserved.load()) w.reserved.store(reserve_thread_storage());
  w.reserving.clear();
  w.tried.fetch_add(1);
  w.tried.notify_all();
  w.stage.wait(reserve);
}

// Starts the library's workers from this thread, before the pool takes any task. The library
// would start them as work arrives, many from its own workers, and a worker that the system
// refuses to start there (memory exhausted) ends the process. Each worker here is asked for by an
// arena of one worker holding one task: handing the task over starts a thread, when no idle one
// is left, within the call, where a refusal is an exception caught here. The task holds the
// worker until the start ends, so that each ask starts a thread of its own instead of waking one
// asked for before.
//
// The threads are started together, and reserve their storage (see util/thread_start.h) once all
// of them have taken their ask, one after another; the start waits for all of them once. A new
// thread sets up its memory (its stack, the C library's allocation arena of tens of MiB) before it
// takes its task: had another reserved meanwhile, the memory that its probe found could be gone
// when it takes it, and a thread-local block that cannot be allocated ends the process. Once all
// have come, nothing of ours asks for memory while one reserves (the pool's caller and this
// thread wait, the other workers spin), and once one could not reserve, the others do not try:
// the pool then does not start.
//
// When another user of the library holds its workers (or the library is capped below the workers
// asked for), an ask starts no thread and is taken only once a worker is let go: nothing waits for
// it, and the pool runs on the workers the library gives it meanwhile (a worker that came so takes
// no task before it has reserved, see StorageObserver). The asks not taken when the start ends are
// withdrawn: a worker that takes one later returns at once. Beside such a user the library may
// still start a worker later, from a thread of its own, when the users together ask for more
// workers than it has started.
// False when a worker could not be started or could not reserve its storage.
bool start_workers(WorkerStart& w) {
  std::uint64_t start = 0;
  {
    std::lock_guard lock(w.mu);
    start = (w.stage.load() >> 2) + 1;
    w.arrived = 0;
    w.expected = -1;
    w.tried.store(0);
    w.reserved.store(true);
    w.stage.store(start << 2 | kGather);
  }
  int threads = process_threads();
  const bool counting = threads >= 0;
  int asked = 0;
  int started = 0;  // threads seen starting in an ask
  bool ok = true;
  try {
    // As many as the library may have: a limit set elsewhere in the process may be lower.
    const std::size_t limit =
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) - 1;
    const int wanted = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(processors()), limit));
    for (; asked < wanted; ++asked) {
      // The arena may go at once: the library keeps it until its task has run.
      tbb::task_arena ask(1, 0);
      ask.enqueue([&w, start] { take_ask(w, start); });
      const int now = process_threads();
      if (threads >= 0 && now > threads) ++started;
      threads = now;
    }
  } catch (...) {
    ok = false;
  }
  std::unique_lock lock(w.mu);
  if (ok) {
    // Where the threads cannot be counted, the first worker is waited for.
    w.expected = counting ? started : std::min(asked, 1);
    reserve_when_all_came(w, start);
    // Ended under the lock once every worker that came has tried: one that comes later finds the
    // start over.
    for (;;) {
      const int tried = w.tried.load();
      if (w.stage.load() == (start << 2 | kReserve) && tried >= w.arrived) break;
      lock.unlock();
      w.tried.wait(tried);
      lock.lock();
    }
    ok = w.reserved.load();
  }
  w.stage.store(start << 2 | kOver);
  w.stage.notify_all();
  return ok;
}

// Reserves the storage of each thread as it enters the pool's arena, before it takes a task: a
// worker that came through no ask (another user of the library held it while the pool started)
// has not yet, nor has one whose ask could not. One that cannot waits here until it can, taking
// no task, unless the pool is brought to rest meanwhile; the first worker started with the pool
// has its storage, and takes the work meanwhile.
class StorageObserver final : public tbb::task_scheduler_observer {
 public:
  StorageObserver(tbb::task_arena& a, PoolState& s) : tbb::task_scheduler_observer(a), s_(s) {
    observe(true);
  }
  ~StorageObserver() override { observe(false); }
  void on_scheduler_entry(bool) override {
    while (!reserve_thread_storage() && !s_.resting.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  PoolState& s_;
};

void gateway_main(PoolState* s) {
  bool started = false;
  std::unique_ptr<StorageObserver> observer;
  s->resting = false;
  if (reserve_thread_storage()) {
    try {
      static tbb::global_control* workers = [] {
        // The library's own limit is one worker short of the processors (it counts on the
        // caller taking part), and the arena needs one per processor.
        return new tbb::global_control(tbb::global_control::max_allowed_parallelism,
                                       static_cast<std::size_t>(processors()) + 1);
      }();
      (void)workers;
      arena().initialize();
      observer = std::make_unique<StorageObserver>(arena(), *s);
      started = start_workers(s->workers);
    } catch (...) {
    }
  }
  if (!started) {
    s->resting = true;
    observer.reset();
  }
  std::unique_lock lock(s->mu);
  s->starting = false;
  s->changed.notify_all();
  if (!started) {
    // The library may now count a worker that never started, and would wait for it for ever
    // when asked to end its workers: the pool is not used again (see ensure_started).
    s->start_failed = true;
    s->start_failure_untold = true;
    s->at_rest = false;
    s->gateway = false;
    return;
  }
  s->running = true;
  for (;;) {
    s->work.wait(lock, [&] { return !s->queue.empty() || s->stop; });
    if (s->queue.empty()) break;
    std::deque<std::function<void()>> batch;
    batch.swap(s->queue);
    lock.unlock();
    for (std::function<void()>& task : batch) {
      try {
        arena().enqueue(std::move(task));
      } catch (...) {
        // The arena could not take it (out of memory; the library moves the task in only once
        // its own memory for it is found): it runs here instead.
        if (task) task();
      }
    }
    lock.lock();
  }
  lock.unlock();
  // Asked to stop, with no task left: end the arena, then the library's workers. The library
  // ends them only when no thread besides this one holds state of it (see PoolState).
  s->resting = true;
  observer.reset();
  arena().terminate();
  bool ended = false;
  try {
    tbb::task_scheduler_handle handle{tbb::attach{}};
    ended = tbb::finalize(handle, std::nothrow);
  } catch (...) {
  }
  lock.lock();
  s->at_rest = ended;
  s->gateway = false;
  s->running = false;
  s->changed.notify_all();
}

void task_ended(PoolState& s) {
  std::lock_guard lock(s.mu);
  if (--s.in_flight == 0) s.changed.notify_all();
}

// Starts the pool when it does not run (on first use, and after a fork brought it to rest) and
// waits until its workers have started. A pool thread's own task is counted as running, so a
// fork waits for it: its follow-ups go on. Any other thread waits for the fork to end. False when
// everything runs on the calling thread.
bool ensure_started(PoolState& s, std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (s.start_failed && !s.inline_only) {
      // Memory ran out while the workers started: everything runs on the calling thread from
      // now on, once the library is held to no worker at all, so that it never tries to start
      // another from a thread of its own, where a refusal ends the process (the parallel loops
      // of the kernel's boolean operations use it directly, on their calling thread). Until the
      // hold is in place (it needs memory too), calls fail for want of memory.
      new tbb::global_control(tbb::global_control::max_allowed_parallelism, 1);  // kept for good
      s.inline_only = true;
    }
    if (s.inline_only) {
      if (s.gateway_thread.joinable()) s.gateway_thread.join();
      return false;
    }
    if (s.gateway && !s.starting && (!s.forking || on_pool_thread())) return true;
    if (!s.forking && !s.gateway) {
      if (s.gateway_thread.joinable()) s.gateway_thread.join();
      s.gateway_thread = start_thread([&] { return std::thread(gateway_main, &s); });
      s.gateway = true;
      s.starting = true;
    }
    s.changed.wait(lock);
  }
}

void submit(std::function<void()> task) {
  PoolState& s = state();
  std::unique_lock lock(s.mu);
  if (!ensure_started(s, lock)) {
    lock.unlock();
    task();
    return;
  }
  PoolState* sp = &s;
  s.queue.push_back([sp, task = std::move(task)] {
    task();
    task_ended(*sp);
  });
  ++s.in_flight;
  s.work.notify_one();
}

// Before a fork: wait for every task handed over, then bring the pool to rest, so that the child
// inherits no worker of it (threads do not survive a fork, and the library would wait for them
// for ever). The lock stays held until after the fork, so nothing is handed over meanwhile.
void before_fork() {
  PoolState* s = g_state.load();
  if (!s || s->inline_only) return;
  std::unique_lock lock(s->mu);
  s->forking = true;
  s->changed.wait(lock, [&] { return s->in_flight == 0; });
  if (s->gateway) {
    s->stop = true;
    s->work.notify_one();
    s->changed.wait(lock, [&] { return !s->gateway; });
    s->stop = false;
  }
  if (s->gateway_thread.joinable()) s->gateway_thread.join();
  lock.release();
}

void after_fork_parent() {
  PoolState* s = g_state.load();
  if (!s || s->inline_only) return;
  s->forking = false;
  s->mu.unlock();
  s->changed.notify_all();
}

// In the child only this thread exists: the parent's waiters on the state's lock and conditions
// are gone, so the child starts from a fresh state (the old one is left as it is). When the
// parent's pool was not at rest, the library still counts workers that do not exist here, and
// the child runs everything on the calling thread.
void after_fork_child() {
  PoolState* old = g_state.load();
  if (!old) return;
  auto* s = new PoolState;
  s->inline_only = old->inline_only || !old->at_rest;
  g_state.store(s);
}

}  // namespace

void pool_enqueue(std::function<void()> task) {
  submit([task = std::move(task)] {
    try {
      task();
    } catch (...) {
      // Tasks report their own failures; nothing may escape into the pool.
    }
  });
}

void pool_wait_idle() {
  PoolState* s = g_state.load();
  if (!s) return;
  std::unique_lock lock(s->mu);
  s->changed.wait(lock, [&] { return s->in_flight == 0; });
}

void pool_run(const std::function<void()>& work) {
  if (on_pool_thread() || pool_inline()) {
    work();
    return;
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
  } d;
  // The work runs under the caller's stop request (util/stop.h): the caller outlives it.
  submit([&, request = current_stop_request()] {
    try {
      const StopScope scope(request, false);
      tbb::this_task_arena::isolate([&] { work(); });
    } catch (...) {
      d.error = std::current_exception();
    }
    // Notified under the lock: once it is released the caller may return and end `d`.
    std::lock_guard lock(d.mu);
    d.done = true;
    d.cv.notify_one();
  });
  // The caller probes for a stop while it waits; once one is asked, the work stops at its next stop
  // point, and it is still waited for.
  std::unique_lock lock(d.mu);
  if (!wait_unless_stopped(d.cv, lock, [&] { return d.done; })) d.cv.wait(lock, [&] { return d.done; });
  if (d.error) std::rethrow_exception(d.error);
}

void pool_for(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n == 0) return;
  if (pool_inline()) {
    for (std::size_t i = 0; i < n; ++i) {
      stop_point();
      body(i);
    }
    return;
  }
  pool_run([&] {
    tbb::this_task_arena::isolate([&] {
      run_cancellable([&](tbb::task_group_context& ctx, LoopPieces& pieces) {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                            pieces.run([&] {
                              for (std::size_t i = r.begin(); i != r.end() && !pieces.failed(); ++i) {
                                stop_point();
                                body(i);
                              }
                            });
                          },
                          tbb::simple_partitioner(), ctx);
      });
    });
  });
}

std::size_t pool_threads() { return pool_inline() ? 1 : static_cast<std::size_t>(processors()); }

bool pool_take_start_failure() {
  PoolState* s = g_state.load();
  return s && s->start_failure_untold.exchange(false);
}

bool pool_inline() {
  PoolState& s = state();
  if (s.running.load(std::memory_order_acquire)) return false;
  std::unique_lock lock(s.mu);
  return !ensure_started(s, lock);
}

#endif

}  // namespace brenlow
