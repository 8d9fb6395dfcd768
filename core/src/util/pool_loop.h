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
#include <new>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>
#endif

namespace brenlow {

#if !BRENLOW_TSAN
// Runs loop(ctx), a parallel loop of the pool's library under `ctx`. When memory runs out, the
// library may be unable to keep the exception that stopped the loop: the loop then ends
// cancelled, without one, and std::bad_alloc is thrown for it.
template <class Loop>
void run_cancellable(const Loop& loop) {
  tbb::task_group_context ctx;
  loop(ctx);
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
    StopRequest* request = current_stop_request();
    pool_run([&] {
      run_cancellable([&](tbb::task_group_context& ctx) {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, n),
            [&](const tbb::blocked_range<std::size_t>& r) {
              const StopScope scope(request, false);
              for (std::size_t i = r.begin(); i != r.end(); ++i) {
                stop_point();
                f(i);
              }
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
    StopRequest* request = current_stop_request();
    pool_run([&] {
      run_cancellable([&](tbb::task_group_context& ctx) {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, n),
            [&](const tbb::blocked_range<std::size_t>& r) {
              const StopScope scope(request, false);
              stop_point();
              f(r.begin(), r.end());
            },
            ctx);
      });
    });
  }
#endif
}

}  // namespace brenlow
