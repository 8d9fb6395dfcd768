#pragma once
// Restores job order on the receiving side of the mesh pass: outcomes arrive in completion
// order, tagged with their job ordinal, and leave in ordinal order. Outcomes that arrive ahead
// of their turn are parked until the ones before them have arrived. The pass never lets more
// than its window of jobs be submitted past the next one due, so `parked` stays below that
// window whatever the size of the model.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "util/hashing.h"

namespace brenlow::mesh {

template <class T>
class ReorderBuffer {
 public:
  // The ordinal due next (the number of items released so far, when nothing was lost).
  std::uint64_t next() const { return next_; }
  std::size_t parked() const { return parked_.size(); }

  // Accepts the item of `ordinal`; when it is the one due, hands it and every parked item that
  // follows it without a gap to `release`, in order. An ordinal already released, or one parked
  // twice, is dropped.
  template <class Release>
  void accept(std::uint64_t ordinal, T item, Release&& release) {
    if (ordinal != next_) {
      if (ordinal > next_) parked_.try_emplace(ordinal, std::move(item));
      return;
    }
    release(std::move(item));
    ++next_;
    while (!parked_.empty()) {
      auto it = parked_.find(next_);
      if (it == parked_.end()) break;
      T held = std::move(it->second);
      parked_.erase(it);
      release(std::move(held));
      ++next_;
    }
  }

  // Hands everything still parked to `release` in ordinal order (gaps skipped) and empties the
  // buffer. Only a lost item leaves anything parked.
  template <class Release>
  void drain(Release&& release) {
    std::vector<std::pair<std::uint64_t, T>> rest;
    rest.reserve(parked_.size());
    for (auto& [k, v] : parked_) rest.emplace_back(k, std::move(v));
    parked_.clear();
    std::sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [k, v] : rest) {
      release(std::move(v));
      next_ = k + 1;
    }
  }

 private:
  std::uint64_t next_ = 0;
  HashMap<std::uint64_t, T> parked_;
};

}  // namespace brenlow::mesh
