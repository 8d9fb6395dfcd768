#pragma once
// What a thread needs before it may run out of memory safely.
//
// The first C++ exception a thread throws needs the runtime's per-thread exception state, and a
// thread's first use of a library's thread-local variables needs that library's block of them.
// For libraries loaded after the process started (the C++ runtime and Arrow, loaded with the
// Python extension) the C library allocates both on first use, and when it cannot, it ends the
// process ("cannot allocate memory for thread-local data"). A thread whose first throw is a
// std::bad_alloc would end the process there instead of failing its call.
//
// Our own thread-local variables are none of that: they are built in the initial-exec model, which
// puts them in the block the C library sets aside for each thread as it makes the thread (and for
// the threads already there as the module loads), so their first use allocates nothing. Each has a
// type without a destructor, since the C library registers the destructor of a thread-local
// variable at its first use on a thread, and ends the process when it finds no memory for that
// ("failed to register TLS destructor"). What a thread keeps beyond them (a buffer, a memo, an
// arena) is allocated where a failure can be answered, and given back by an AtThreadEnd.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "util/pool.h"
#include "util/stop.h"

namespace brenlow {

// Allocates the calling thread's exception state and its blocks of the thread-local variables of
// every other loaded library, and marks the thread for its AtThreadEnd functions, once per thread.
// False when the memory for them is not there: the thread must then throw nothing and report
// running out of memory otherwise. Called as each thread of ours starts (the pool's, the
// point-cloud worker, ThreadResult's) and as each call begins on the calling thread. The blocks
// are allocated here, where a refusal is answered, and entered in the C library's table of the
// thread's blocks (glibc on x86-64, unsanitised builds), so that the C library allocates none of
// them: memory that other threads take meanwhile makes the reservation fail, never the process.
// Elsewhere each block the C library allocates is preceded by memory for it, found and given back
// just before it (a small block on the thread's own cache of freed blocks, which no other thread
// takes from); memory that other threads took meanwhile makes the reservation fail instead, and
// what it allocated by then stays for the next attempt. A thread that sets up its own memory at
// the same time (a new thread's stack and allocation arena) competes for it, so the pool's
// threads, all started first, reserve one at a time.
[[nodiscard]] bool reserve_thread_storage();

// True once the calling thread's storage is reserved: its AtThreadEnd functions run as it ends.
bool thread_storage_reserved();

// Has `end` run as each thread whose storage is reserved ends (as the C library gives back its
// per-thread data, in the first round of that: see pthread_key_create), or where a thread of ours
// ends its storage itself (end_thread_storage). It gives back what the thread kept in its
// thread-local variables, and must not throw. Made at namespace scope (during static
// initialisation), a few in all; they run in no particular order.
class AtThreadEnd {
 public:
  explicit AtThreadEnd(void (*end)()) noexcept;
};

// Runs the calling thread's AtThreadEnd functions now, where its storage is reserved: the last step
// of a thread of ours, so that they run before the C library gives back the per-thread data of
// the other libraries (whose functions for that may come first otherwise).
void end_thread_storage() noexcept;

#ifdef BRENLOW_FAULT_INJECTION
// Test builds only: the calling thread, as it ends, holds a lock for `seconds` in a function for its
// end that the C library calls among those of the libraries loaded before ours (false where it
// could not be asked for); whether a thread holds it now; and a wait for that lock.
bool hold_thread_end(double seconds);
bool thread_end_holding();
void take_thread_end_lock();
#endif

// True for the system's refusal to start a thread for lack of memory or threads.
bool thread_start_refused(const std::error_code& e);

// Thrown where the system refused to start a thread while the memory for one is there: a limit
// on the threads of the process, of its user (RLIMIT_NPROC) or of its control group (pids.max).
// The work can still run on a thread that runs already.
struct ThreadStartRefused : std::exception {
  explicit ThreadStartRefused(int c) : code(c) {}
  const char* what() const noexcept override { return "the system refused to start a thread"; }
  int code;  // the system's error number (EAGAIN)
};

// Sorts out a refusal to start a thread (thread_start_refused): true when memory for a thread's
// stack is there, so that what was refused is the thread itself. The C library reports a stack
// it could not map with the same error number as a limit on threads.
bool memory_for_a_thread();

// Runs `start`, which starts a thread (a std::thread constructor). A refusal for lack of memory is
// thrown as std::bad_alloc, so that the call fails with MemoryError like any other allocation
// that memory could not be found for; a refusal of the thread itself, as ThreadStartRefused.
template <class F>
auto start_thread(F&& start) -> decltype(start()) {
  try {
    return start();
  } catch (const std::system_error& e) {
    if (!thread_start_refused(e.code())) throw;
    if (e.code() == std::errc::resource_unavailable_try_again && memory_for_a_thread()) {
      throw ThreadStartRefused(e.code().value());
    }
    throw std::bad_alloc();
  }
}

// The result of work run on a thread of its own (as std::async with std::launch::async gives
// it): the thread reserves its storage before it runs the work, and when it cannot, the
// constructor throws std::bad_alloc. Where the system refuses the thread itself
// (ThreadStartRefused), the constructor runs the work on the calling thread instead, so that the
// result is ready when it returns. Destroying (or assigning to) a ThreadResult, or taking its
// result, waits for its thread.
template <class R>
class ThreadResult {
 public:
  ThreadResult() = default;
  template <class F>
  explicit ThreadResult(F work) {
    // The task stays with this object, and so with the thread that creates or destroys it: a task
    // destroyed unrun breaks its promise, which throws inside the runtime, and a thread without
    // its storage would end the process there.
    auto task = std::make_unique<std::packaged_task<R()>>(std::move(work));
    result_ = task->get_future();
    Start start;
    std::packaged_task<R()>* run = task.get();
    // A thread that could not start drops the task the same way.
    struct Untold {
      ThreadResult& self;
      bool armed = true;
      ~Untold() {
        if (armed) self.result_ = std::future<R>();
      }
    } untold{*this};
    // At work from the start until the thread has its storage, so that no fork is made while it
    // reserves it under the loader's lock (util/pool.h); the thread waits for no fork meanwhile.
    std::optional<PoolWork> starting(std::in_place);
    try {
      thread_ = start_thread([&] {
        return std::thread([&start, run] {
          const bool reserved = reserve_thread_storage();
          {
            // Notified under the lock: once it is released the constructor may return and end it.
            std::lock_guard lock(start.mu);
            start.state = reserved ? Start::kReserved : Start::kNoMemory;
            start.cv.notify_one();
          }
          if (reserved) {
            (*run)();
            end_thread_storage();
          }
        });
      });
    } catch (const ThreadStartRefused&) {
      // A limit on threads, not memory: the work runs here (its failure goes to the result).
      starting.reset();
      untold.armed = false;
      task_ = std::move(task);
      (*run)();
      return;
    }
    std::unique_lock lock(start.mu);
    start.cv.wait(lock, [&] { return start.state != Start::kWaiting; });
    starting.reset();
    if (start.state == Start::kNoMemory) {
      lock.unlock();
      thread_.join();
      // Dropped here, unrun, with no future left to tell (untold): nothing is made for its
      // broken promise.
      throw std::bad_alloc();
    }
    untold.armed = false;
    task_ = std::move(task);
  }
  ThreadResult(ThreadResult&&) noexcept = default;
  ThreadResult& operator=(ThreadResult&& other) noexcept {
    join();
    generation_ = other.generation_;
    thread_ = std::move(other.thread_);
    task_ = std::move(other.task_);
    result_ = std::move(other.result_);
    return *this;
  }
  ~ThreadResult() { join(); }

  bool valid() const { return result_.valid(); }
  // Carried into a forked child (see pool_generation()), the thread is the parent's: nothing is
  // waited for, and the result is never ready (taking it throws Stopped).
  void wait() const {
    if (!carried()) result_.wait();
  }
  template <class Rep, class Period>
  std::future_status wait_for(const std::chrono::duration<Rep, Period>& d) const {
    return result_.wait_for(d);
  }
  // The thread is joined once the result is ready, so that what the work holds is released as
  // the result is taken.
  R get() {
    if (carried()) throw Stopped{};
    result_.wait();
    join();
    return result_.get();
  }

 private:
  struct Start {
    enum State { kWaiting, kReserved, kNoMemory };
    std::mutex mu;
    std::condition_variable cv;
    State state = kWaiting;
  };
  // The task has run once its thread is joined: it is then released here (with what its work
  // holds). The join waits at no work: the thread's end, which gives back the threading library's
  // per-thread data, is at work itself (util/pool.h), and waits for a fork under way first.
  void join() noexcept {
    if (thread_.joinable() && carried()) {
      // The parent's thread: neither joined nor detached here, where its handle names no thread of
      // this process (or a thread the child has since started with the same memory, which the
      // threading library would refuse, ending the process). Its handle is let go unread.
      new std::thread(std::move(thread_));  // NOLINT: kept for ever on purpose
      (void)task_.release();  // the parent's thread runs it
    }
    if (thread_.joinable()) {
      if (result_.valid()) result_.wait();
      thread_.join();
    }
    task_.reset();
  }

  bool carried() const { return thread_.joinable() && pool_generation() != generation_; }

  std::uint64_t generation_ = pool_generation();
  std::thread thread_;
  std::unique_ptr<std::packaged_task<R()>> task_;  // run by thread_, kept until it is joined
  std::future<R> result_;
};

// Runs `work` on a thread of its own (see ThreadResult).
template <class F>
auto async_thread(F work) {
  return ThreadResult<decltype(work())>(std::move(work));
}

}  // namespace brenlow
