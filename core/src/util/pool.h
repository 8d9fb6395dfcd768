#pragma once
// The process's worker pool as a plain parallel loop, for callers that hand a loop to code that
// takes one (the scans in pieces) without depending on the pool's library themselves.
#include <cstddef>
#include <functional>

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
// run; an exception thrown by a body reaches the caller. Isolated: the calling thread only ever
// runs bodies of this loop while it waits, never a task of some other job.
void pool_for(std::size_t n, const std::function<void(std::size_t)>& body);

// The number of threads the pool runs on.
std::size_t pool_threads();

#if BRENLOW_TSAN
// ThreadSanitizer builds only. The pool's library is not instrumented, so the sanitizer cannot
// see its task handoffs and reports every write before a spawn and read in the task as a race.
// In these builds the parallel loops run on plain threads whose handoffs go through a mutex and
// a condition variable, which it does see; a race it reports there is one in our code.
//
// Runs task on one of those threads later; the task must not wait for another task.
void plain_pool_enqueue(std::function<void()> task);
#endif

}  // namespace brenlow
