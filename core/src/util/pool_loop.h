#pragma once
// Parallel loops over [0, n) on the pool's library, for code that includes it anyway, run on the
// pool (pool_run). In ThreadSanitizer builds they run on pool_for instead (see pool.h), so that
// the sanitizer sees their handoffs; elsewhere they are the library's own loops. Like pool_for,
// they run under the calling thread's stop request and stop at every index (util/stop.h).
#include <cstddef>

#include "util/pool.h"
#include "util/stop.h"

#if BRENLOW_TSAN
#include <algorithm>
#else
#include <atomic>
#include <exception>
#include <new>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>
#endif

namespace brenlow {

#if !BRENLOW_TSAN
// The pieces of one of our parallel loops on the pool's library. No exception of a piece (Stopped
// from a stop point, or a fault of its body) ever reaches the library: the library would cancel
// the loop's task group, and with it every group started inside the loop, among them the
// parallel loops that a library (the mesh boolean) runs inside a piece still at work; those would
// end part way and their caller would go on over half-made arrays. Instead the first exception is
// kept and the loop ends between items: pieces not begun yet do nothing, and a piece at work ends
// after its current item (loops over indices check failed() before each). The loop's caller then
// throws the exception kept (rethrow()).
//
// Each piece also runs under a task group context of its own, bound to no other: a cancellation
// of the loop's group (a failure of the library itself, memory exhausted) never reaches the work
// inside a piece either.
class LoopPieces {
 public:
  LoopPieces() : request_(current_stop_request()) {}
  LoopPieces(const LoopPieces&) = delete;
  LoopPieces& operator=(const LoopPieces&) = delete;

  // True once a piece has failed.
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Runs piece() under the loop caller's stop request, unless a piece has failed; keeps its
  // exception.
  template <class Piece>
  void run(const Piece& piece) noexcept {
    if (failed()) return;
    auto guarded = [&]() noexcept {
      try {
        const StopScope scope(request_, false);
        piece();
      } catch (...) {
        fail();
      }
    };
    try {
      tbb::task_group_context own(tbb::task_group_context::isolated);
      tbb::task_group group(own);
      group.run_and_wait(guarded);
    } catch (...) {
      fail();
    }
  }

  // Once the loop has ended: throws the exception kept, if any.
  void rethrow() const {
    if (failed()) std::rethrow_exception(error_);
  }

 private:
  // Called inside a catch block: keeps the first exception.
  void fail() noexcept {
    if (!claimed_.exchange(true, std::memory_order_acq_rel)) {
      error_ = std::current_exception();
      failed_.store(true, std::memory_order_release);
    }
  }

  StopRequest* request_;
  std::atomic<bool> claimed_{false};
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;
};

// Runs loop(ctx, pieces): a parallel loop of the pool's library under `ctx`, whose pieces run
// through `pieces`. Throws the exception a piece failed with. When memory runs out, the library
// itself may fail to go on with the loop, without an exception it could keep: the loop then ends
// cancelled, and std::bad_alloc is thrown for it.
template <class Loop>
void run_cancellable(const Loop& loop) {
  LoopPieces pieces;
  tbb::task_group_context ctx;
  loop(ctx, pieces);
  pieces.rethrow();
  if (ctx.is_group_execution_cancelled()) throw std::bad_alloc();
}
#endif

// f(i) for every i in [0, n).
template <class F>
void parallel_index_for(std::size_t n, const F& f) {
#if BRENLOW_TSAN
  pool_for(n, [&](std::size_t i) { f(i); });
#else
  if (pool_inline()) {
    for (std::size_t i = 0; i < n; ++i) {
      stop_point();
      f(i);
    }
  } else if (n > 0) {
    pool_run([&] {
      run_cancellable([&](tbb::task_group_context& ctx, LoopPieces& pieces) {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, n),
            [&](const tbb::blocked_range<std::size_t>& r) {
              pieces.run([&] {
                for (std::size_t i = r.begin(); i != r.end() && !pieces.failed(); ++i) {
                  stop_point();
                  f(i);
                }
              });
            },
            ctx);
      });
    });
  }
#endif
}

// f(begin, end) over ranges that cover [0, n) once, the library choosing their sizes.
template <class F>
void parallel_range_for(std::size_t n, const F& f) {
#if BRENLOW_TSAN
  const std::size_t pieces = std::min(n, 4 * pool_threads());
  pool_for(pieces, [&](std::size_t k) { f(n / pieces * k + std::min(k, n % pieces), n / pieces * (k + 1) + std::min(k + 1, n % pieces)); });
#else
  if (pool_inline()) {
    stop_point();
    if (n > 0) f(std::size_t{0}, n);
  } else if (n > 0) {
    pool_run([&] {
      run_cancellable([&](tbb::task_group_context& ctx, LoopPieces& pieces) {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, n),
            [&](const tbb::blocked_range<std::size_t>& r) {
              pieces.run([&] {
                stop_point();
                f(r.begin(), r.end());
              });
            },
            ctx);
      });
    });
  }
#endif
}

}  // namespace brenlow
