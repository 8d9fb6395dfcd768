#pragma once
// The process's worker pool as a plain parallel loop, for callers that hand a loop to code that
// takes one (the scans in pieces) without depending on the pool's library themselves.
#include <cstddef>
#include <functional>

namespace brenlow {

// Runs body(0) ... body(n - 1) on the worker pool, one index per task, and returns when all have
// run; an exception thrown by a body reaches the caller. Isolated: the calling thread only ever
// runs bodies of this loop while it waits, never a task of some other job.
void pool_for(std::size_t n, const std::function<void(std::size_t)>& body);

// The number of threads the pool runs on.
std::size_t pool_threads();

}  // namespace brenlow
