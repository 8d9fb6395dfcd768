#pragma once
// The process's worker pool: one per process, used through these calls only, so that the code
// that runs on it never depends on the threading library itself.
//
// The pool is threads of its own, one per processor, and every thread that calls a loop takes
// part in it: it takes indices itself, as the pool's threads do, so a loop never waits
// for a thread that is busy elsewhere, only for the bodies at work when no index is left. No
// other user of the threading library can hold the pool's threads. The library's own parallel
// loops, which the work calls (the mesh boolean's), run in an arena whose every slot is kept for
// threads that enter it themselves, our pool's threads and the loops' callers: the library starts
// no worker for our work. A pool thread with nothing of ours to do waits in that arena while a call
// into the library (pool_library_call) is under way, taking part in the library's loops it runs,
// and leaves it when work of ours comes; with no such call under way it sleeps. A body that waits
// for its library loop runs nothing of another's.
//
// The pool starts on first use (and in a forked child): its threads are all started at once, then
// take turns to reserve their thread's storage (util/thread_start.h), one at a time while no other
// asks for memory, so that none is started while work runs, where the system's refusal to start
// one (memory exhausted) would end the process. The start waits for the threads to say they have
// started and takes a stop meanwhile.
// A fork waits for the threads at work (in a task or a loop's body), which never wait for a fork;
// a thread at no work waits for the fork before it begins any. A thread is at work too while it
// takes a lock that lives outside the library (a TBB arena entered or left, see PoolWork and
// reserve_thread_storage_between_forks), so that no child inherits such a lock held. The
// README's table of every wait ("Every wait, and why none closes a circle") says who waits for
// what across the library.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace brenlow {

// Runs body(0) ... body(n - 1) on the calling thread and the pool's threads, which take the
// indices one at a time, and returns when all have run. Once a body throws (a stop point among
// them), the indices not begun are left out and the first exception reaches the caller when the
// bodies at work have ended; parallel work that a body started (a library's own loops) is never
// cancelled by it. Isolated: a thread that waits for the loop runs nothing else meanwhile.
void pool_for(std::size_t n, const std::function<void(std::size_t)>& body);

// Runs work on the calling thread as a loop of one index (the library loops it runs taking idle
// pool threads, see above); its exception reaches the caller.
void pool_run(const std::function<void()>& work);

// Runs work that may run the threading library's own parallel loops (the mesh library's): as it
// is where the calling thread is in the pool's arena already (a body or task of the pool's), and
// otherwise as pool_run runs it. Either way those loops run in an arena whose every slot is kept
// for threads that enter it themselves, so the library starts no worker of its own for them (it
// would start it from a thread of its own, where a refusal to start a thread ends the process).
// Every call into the mesh library that may run such loops goes through it: idle pool threads wait
// in the arena to take part in those loops only while such a call is under way.
void pool_library_call(const std::function<void()>& work);

// Hands task to the pool to run later. The task must not throw and must never wait for another
// task (it holds a pool thread while it runs).
void pool_enqueue(std::function<void()> task);

// Waits until every task handed to the pool has ended and no pool thread takes part in a loop of
// the library (at the process's exit, so that no pool thread still works while the process tears
// down what the tasks use).
void pool_wait_idle();

// A point in a long stretch of a loop's body (a loop over a model's products), or of a PoolStretch,
// at which the thread holds no lock: where a fork waits for the thread, the body (the stretch)
// leaves its work until the fork is made, so that the fork waits for the stretch before it only.
// Does nothing in a loop whose caller waits for it at work (a loop inside another's body, or inside
// a task), in a body's own loops, or in a PoolStretch begun at work: a thread at work never waits
// for a fork.
void pool_fork_point();

// Runs body on the pool's spare thread: a thread of our own, not one of the pool's workers (the body
// may wait for anything, for as long as it likes), started and given its storage
// (util/thread_start.h) as the pool started, while nothing else of ours asked for memory. A thread
// started later reserves its storage while other threads allocate, which may take the memory it
// found before the C library's loader allocates its blocks of thread-local variables (the loader
// then ends the process). The thread waits for the next body once this one returns. False, with
// body untouched, when the pool does not run, when the spare runs another body or could not be
// started, or when its stack is smaller than stack_size: the caller then starts a thread itself.
// The body must not throw.
bool pool_run_on_spare_thread(std::function<void()>& body, std::size_t stack_size);

// True while a fork waits for the threads at work: a task that runs many pieces of work ends
// early then, handing the rest to a successor, so that the fork waits for one piece only. Always
// false where everything runs on the calling thread.
bool pool_fork_waiting();

// The process's generation of the pool: a forked child begins a new one. Work begun in an earlier
// generation is a call that a fork carried into the child (a signal handler forked and returned in
// the child, the call under way going on there): the threads it waits for, and those that hold
// what it waits for, are the parent's. Such a call waits for none of them; the caller asks it to
// stop at its next stop point (the binding does).
std::uint64_t pool_generation();

// The number of threads the pool runs on.
std::size_t pool_threads();

// True when the pool runs everything on the calling thread: once memory ran out, or the system
// refused a thread, while the pool started its threads. Starts the pool when it does not run.
bool pool_inline();

// Why the pool could not start its workers.
struct PoolStartFailure {
  // The system's error number where it refused to start a thread while memory for one was there
  // (a limit on threads: see ThreadStartRefused in util/thread_start.h); 0 where memory ran out.
  int refused = 0;
};

// Given once after the pool could not start its workers, from which on the process runs
// everything on the calling thread: the caller says so, and why.
std::optional<PoolStartFailure> pool_take_start_failure();

// Marks the calling thread as at work of the pool's while it lives, for work that runs outside the
// pool's own tasks and loops (a task a waiter runs itself): a fork waits for it, and made while a
// fork is under way it waits for the fork first (which waits only for work that ends without it).
// Also for a stretch in which the thread takes a lock that lives outside the library and that a
// child forked meanwhile would inherit held, for ever: a thread start (the new thread's storage
// reserved under the loader's lock), Arrow's writers (Arrow's and the C++ runtime's own locks).
// A thread that worked for the pool is at work as it ends, while the threading library gives back
// its per-thread data to that library's allocator: it is joined at no work. Nothing in it waits for a fork: a thread it waits for must not wait for
// one either. The thread must have its storage (util/thread_start.h).
class PoolWork {
 public:
  PoolWork();
  ~PoolWork();
  PoolWork(const PoolWork&) = delete;
  PoolWork& operator=(const PoolWork&) = delete;
};

// A PoolWork for a long stretch of calls into a library whose locks a forked child must not inherit
// held (Arrow's writers), on a thread that nothing at work waits for: between two of those calls,
// where the thread holds none of the library's locks, pool_fork_point() lets a fork waiting for the
// stretch be made, and the stretch takes up its work after it. Begun at work (inside a body or a
// task) it is a plain PoolWork, and its fork points do nothing.
class PoolStretch {
 public:
  PoolStretch();
  ~PoolStretch();
  PoolStretch(const PoolStretch&) = delete;
  PoolStretch& operator=(const PoolStretch&) = delete;

 private:
  int pause_depth_;
};

// Reserves the calling thread's storage (util/thread_start.h) where it has none yet, so that no
// fork is made meanwhile: the reservation walks the loader's list of modules under the loader's
// lock, which the C library does not reset in a forked child. A fork waits for it, and it waits for
// a fork under way first. For a thread at no work of the pool's that has touched no thread-local
// variable of ours: a call's own thread as the call begins, a thread of ours as it starts (unless
// the thread that started it waits for it at work).
[[nodiscard]] bool reserve_thread_storage_between_forks();

// Makes the pool's state and registers its handlers for a fork (threads start on first use).
// Called as the module loads, after the libraries the work calls have made their own handlers.
void pool_prepare_for_forks();

// Leaves the calling thread's work of the pool's for the object's life, for a wait on something a
// forking thread may hold (the interpreter lock, which Python holds across fork()): a fork does
// not wait for the thread meanwhile, and once the wait is over the thread takes up its work again
// after a fork under way. The thread holds no lock of ours meanwhile (a stop point's probe).
class PoolPause {
 public:
  PoolPause();
  ~PoolPause();
  PoolPause(const PoolPause&) = delete;
  PoolPause& operator=(const PoolPause&) = delete;

 private:
  int depth_;
};

// A stretch of a loop's body (or of a PoolStretch) that only waits for the system on the thread's
// behalf and holds no lock meanwhile (a write into a file of the call's own, which may wait for the
// disk for a long while): where pool_fork_point() would give way to a fork, a fork is made during
// the stretch without waiting for it, and the thread takes up its work after a fork under way as
// the stretch ends. Elsewhere (a loop inside another's body, inside a task) the stretch stays
// work that a fork waits for, as any.
class PoolSystemWait {
 public:
  PoolSystemWait();
  ~PoolSystemWait();
  PoolSystemWait(const PoolSystemWait&) = delete;
  PoolSystemWait& operator=(const PoolSystemWait&) = delete;

 private:
  std::optional<PoolPause> pause_;
};

// For the loops a body starts at a point where pool_fork_point() would give way to a fork (a long
// body's own loops over a model's products, started where it holds no lock): within its scope, on
// the thread that makes it, such a loop gives way to a fork between its indices as a loop begun at
// no work does. Its helpers leave its indices to its caller, which leaves its work for the fork
// after the index it is in, so that a fork waits for an index of the loop, not for the whole loop.
// Elsewhere (a loop inside a task, or deeper inside a body) it changes nothing.
class PoolLoopsGiveWay {
 public:
  PoolLoopsGiveWay();
  ~PoolLoopsGiveWay();
  PoolLoopsGiveWay(const PoolLoopsGiveWay&) = delete;
  PoolLoopsGiveWay& operator=(const PoolLoopsGiveWay&) = delete;

 private:
  bool before_;
};

// Runs each of the functions side by side on the pool; returns when all have run.
template <class... F>
void pool_invoke(F&&... work) {
  const std::function<void()> runs[] = {std::function<void()>(std::ref(work))...};
  pool_for(sizeof...(F), [&](std::size_t i) { runs[i](); });
}

// Tasks handed to the pool and waited for together (on wait(), or when the group goes). The
// waiter runs itself each task that no thread of the pool has begun, so it waits only for the
// tasks at work.
class PoolTasks {
 public:
  PoolTasks() : generation_(pool_generation()) {}
  PoolTasks(const PoolTasks&) = delete;
  PoolTasks& operator=(const PoolTasks&) = delete;
  ~PoolTasks() { wait(); }

  // The task must not throw.
  void run(std::function<void()> task) {
    auto entry = std::make_shared<Entry>(std::move(task));
    tasks_.push_back(entry);
    {
      std::lock_guard lock(mu_);
      ++pending_;
    }
    try {
      // Taken by whichever comes first; a pool thread that comes after the waiter touches
      // nothing of the group's.
      pool_enqueue([this, entry] {
        if (entry->taken.exchange(true)) return;
        entry->task();
        done();
      });
    } catch (...) {
      if (!entry->taken.exchange(true)) done();
      throw;
    }
  }
  void wait() {
    for (const std::shared_ptr<Entry>& entry : tasks_) {
      if (entry->taken.exchange(true)) continue;
      {
        const PoolWork at_work;
        entry->task();
      }
      done();
    }
    tasks_.clear();
    // Carried into a forked child, the tasks at work are the parent's.
    if (pool_generation() != generation_) return;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ == 0; });
  }

 private:
  struct Entry {
    explicit Entry(std::function<void()> t) : task(std::move(t)) {}
    std::function<void()> task;
    std::atomic<bool> taken{false};
  };
  void done() {
    // Notified under the lock: once it is released the waiter may return and end the group.
    std::lock_guard lock(mu_);
    if (--pending_ == 0) cv_.notify_all();
  }

  std::uint64_t generation_;
  std::vector<std::shared_ptr<Entry>> tasks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t pending_ = 0;
};

}  // namespace brenlow
