// The worker pool's loop: every index once, a body's exception reaches the caller, and a loop
// inside a loop's body finishes. ThreadSanitizer builds run it on their own plain threads, so
// this runs against both paths.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "util/pool.h"
#include "util/pool_loop.h"

namespace {

TEST(Pool, EveryIndexRunsOnceWhateverTheCount) {
  for (std::size_t n : {0u, 1u, 2u, 7u, 1000u}) {
    std::vector<std::atomic<int>> hits(n);
    brenlow::pool_for(n, [&](std::size_t i) { hits[i].fetch_add(1); });
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << "n=" << n << " i=" << i;

    std::vector<std::atomic<int>> ranged(n);
    brenlow::parallel_range_for(n, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) ranged[i].fetch_add(1);
    });
    std::vector<std::atomic<int>> indexed(n);
    brenlow::parallel_index_for(n, [&](std::size_t i) { indexed[i].fetch_add(1); });
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(ranged[i].load(), 1) << "n=" << n << " i=" << i;
      EXPECT_EQ(indexed[i].load(), 1) << "n=" << n << " i=" << i;
    }
  }
}

TEST(Pool, AThrowingBodyReachesTheCallerAndThePoolGoesOn) {
  EXPECT_THROW(brenlow::pool_for(100,
                                 [](std::size_t i) {
                                   if (i == 37) throw std::runtime_error("body 37");
                                 }),
               std::runtime_error);
  std::atomic<int> ran{0};
  brenlow::pool_for(50, [&](std::size_t) { ran.fetch_add(1); });
  EXPECT_EQ(ran.load(), 50);
}

TEST(Pool, LoopsInsideBodiesFinish) {
  // More outer bodies than threads, each waiting on a loop of its own.
  const std::size_t outer = 4 * brenlow::pool_threads() + 3;
  std::vector<std::atomic<int>> sums(outer);
  brenlow::pool_for(outer, [&](std::size_t k) {
    brenlow::pool_for(20, [&](std::size_t i) { sums[k].fetch_add(static_cast<int>(i)); });
  });
  for (std::size_t k = 0; k < outer; ++k) EXPECT_EQ(sums[k].load(), 190) << k;
}

}  // namespace
