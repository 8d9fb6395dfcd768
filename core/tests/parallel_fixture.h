#pragma once
// Stand-ins for the worker pool's parallel loop in tests of code that runs in pieces side by
// side: the result must not depend on which thread ran a piece or in what order.
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace brenlow::testing {

// Runs the bodies on four threads, each taking every fourth index.
inline void threads_for(std::size_t n, const std::function<void(std::size_t)>& body) {
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < n; i += 4) body(i);
    });
  for (auto& th : threads) th.join();
}

// Runs the bodies one after another, the last first.
inline void reversed_for(std::size_t n, const std::function<void(std::size_t)>& body) {
  for (std::size_t i = n; i-- > 0;) body(i);
}

}  // namespace brenlow::testing
