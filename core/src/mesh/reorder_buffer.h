#pragma once
// Restores job order on the receiving side of the mesh pass: outcomes arrive in completion
// order, tagged with their job ordinal, and leave in ordinal order. Outcomes that arrive ahead
// of their turn are parked until the ones before them have arrived. The pass never lets more
// than its window of jobs be claimed past the next one due, so `parked` stays below that window
// whatever the size of the model.
//
// The parked items sit in a run of slots by their distance from the ordinal due next, so an
// item is moved once into its slot and once out of it, and nothing is hashed or rehashed.
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace brenlow::mesh {

template <class T>
class ReorderBuffer {
 public:
  // The ordinal due next (the number of items released so far, when nothing was lost).
  std::uint64_t next() const { return next_; }
  std::size_t parked() const { return parked_; }

  // Accepts the item of `ordinal`; when it is the one due, hands it and every parked item that
  // follows it without a gap to `release`, in order. An ordinal already released, or one parked
  // twice, is dropped.
  template <class Release>
  void accept(std::uint64_t ordinal, T item, Release&& release) {
    if (ordinal < next_) return;
    if (ordinal != next_) {
      const std::uint64_t at = ordinal - next_;
      if (at >= slots_.size()) slots_.resize(static_cast<std::size_t>(at) + 1);
      std::optional<T>& slot = slots_[static_cast<std::size_t>(at)];
      if (!slot) {
        slot.emplace(std::move(item));
        ++parked_;
      }
      return;
    }
    // Slot 0 belongs to the item due: it is empty, since that item has not been accepted before.
    if (!slots_.empty()) slots_.pop_front();
    release(std::move(item));
    ++next_;
    while (!slots_.empty() && slots_.front()) {
      T held = std::move(*slots_.front());
      slots_.pop_front();
      --parked_;
      release(std::move(held));
      ++next_;
    }
  }

  // Hands everything still parked to `release` in ordinal order (gaps skipped) and empties the
  // buffer. Only a lost item leaves anything parked.
  template <class Release>
  void drain(Release&& release) {
    std::deque<std::optional<T>> rest;
    rest.swap(slots_);
    parked_ = 0;
    const std::uint64_t first = next_;
    for (std::size_t k = 0; k < rest.size(); ++k) {
      if (!rest[k]) continue;
      next_ = first + k + 1;
      release(std::move(*rest[k]));
    }
  }

 private:
  std::uint64_t next_ = 0;
  std::size_t parked_ = 0;
  std::deque<std::optional<T>> slots_;  // slot k: the item of ordinal next_ + k, once it arrived
};

}  // namespace brenlow::mesh
