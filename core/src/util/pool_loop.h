#pragma once
// Parallel loops over [0, n) on the pool (pool_for): the calling thread takes part, and the loops
// run under the calling thread's stop request and stop at every index or piece (util/stop.h).
#include <algorithm>
#include <cstddef>

#include "util/pool.h"
#include "util/stop.h"

namespace brenlow {

// f(i) for every i in [0, n).
template <class F>
void parallel_index_for(std::size_t n, const F& f) {
  pool_for(n, [&](std::size_t i) { f(i); });
}

// f(begin, end) over ranges that cover [0, n) once: a few ranges per pool thread, of sizes that
// differ by one at most.
template <class F>
void parallel_range_for(std::size_t n, const F& f) {
  if (n == 0) return;
  const std::size_t pieces = std::min(n, 4 * pool_threads());
  pool_for(pieces, [&](std::size_t k) {
    f(n / pieces * k + std::min(k, n % pieces), n / pieces * (k + 1) + std::min(k + 1, n % pieces));
  });
}

}  // namespace brenlow
