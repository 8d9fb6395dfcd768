#pragma once
// Text columns handed to Python as lists: the columns are dictionary-coded first, with the lock
// released and side by side on the worker pool, so that with the lock held only one str is made
// per distinct text and every cell is a new reference to its str.
#include <Python.h>

#include <exception>
#include <utility>

#include "extractors/text_codes.h"
#include "frame.h"
#include "util/pool.h"  // pool_for and PoolTasks: the worker pool used beside the coded columns

namespace brenlow::py {

// Work handed to the worker pool while this thread, holding the interpreter lock, builds a
// result's lists: coding text columns ahead of the lists that need them, and releasing what the
// lists no longer need. None of it touches a Python object, and none of it may throw. Everything
// handed over is waited for when the Alongside goes: declare it after what its work uses.
class Alongside {
 public:
  // Without the pool (asked for none, or a pool of one thread), run() does the work at once, on
  // this thread with the lock released: for small results, where starting the workers would
  // cost more than it saves.
  explicit Alongside(bool on_pool) : on_pool_(on_pool && pool_threads() > 1) {}
  Alongside(const Alongside&) = delete;
  Alongside& operator=(const Alongside&) = delete;
  // Not noexcept: the interpreter may end the thread as it takes the lock back after the wait
  // (see interpreter_lost). While an exception unwinds, it waits with the lock held instead.
  ~Alongside() noexcept(false) {
    if (std::uncaught_exceptions() == 0) {
      wait();
    } else if (started_) {
      group_.wait();
    }
  }

  bool on_pool() const { return on_pool_; }

  template <class F>
  void run(F&& work) {
    if (!on_pool_) {
      release_gil(work);
      return;
    }
    group_.run(std::forward<F>(work));
    started_ = true;
  }
  // Waits, lock released, for everything handed over so far.
  void wait() {
    if (!started_) return;
    started_ = false;
    release_gil([&] { group_.wait(); });
  }

 private:
  PoolTasks group_;
  bool on_pool_;
  bool started_ = false;
};

// The list of a coded text column: each distinct text made into a str once, each cell a new
// reference to its text's str, None for an absent cell. Lock held.
PyObject* coded_list(const TextCodes& c);

// A list of n cells, each a reference to `item`: made by the interpreter's own repetition, which
// costs far less per cell than setting each cell in turn (a column of one value throughout).
// Lock held.
PyObject* repeated_list(Ref item, std::size_t n);

}  // namespace brenlow::py
