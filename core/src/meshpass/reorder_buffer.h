#pragma once
// Restores job order on the receiving side of the mesh pass: outcomes arrive in completion
// order, tagged with their job ordinal, and leave in ordinal order. Outcomes that arrive ahead
// of their turn are parked until the ones before them have arrived. The pass never lets more
// than its window of jobs be claimed past the next one due, so `parked` stays below that window
// whatever the size of the model.
//
// The parked items sit in a ring of slots by their distance from the ordinal due next, so an
// item is moved once into its slot and once out of it, with no allocation per item.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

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
      if (at >= ring_.size()) grow(at + 1);
      std::optional<T>& slot = slot_at(static_cast<std::size_t>(at));
      if (!slot) {
        slot.emplace(std::move(item));
        ++parked_;
      }
      return;
    }
    release(std::move(item));
    advance();
    while (parked_ != 0 && slot_at(0)) {
      std::optional<T>& slot = slot_at(0);
      T held = std::move(*slot);
      slot.reset();
      --parked_;
      advance();
      release(std::move(held));
    }
  }

  // Hands everything still parked to `release` in ordinal order (gaps skipped) and empties the
  // buffer. Only a lost item leaves anything parked.
  template <class Release>
  void drain(Release&& release) {
    while (parked_ != 0) {
      std::optional<T>& slot = slot_at(0);
      if (slot) {
        T held = std::move(*slot);
        slot.reset();
        --parked_;
        advance();
        release(std::move(held));
      } else {
        advance();
      }
    }
  }

 private:
  // Slot k holds the item of ordinal next_ + k, once it arrived; the ring's size is a power of 2.
  std::optional<T>& slot_at(std::size_t k) { return ring_[(head_ + k) & (ring_.size() - 1)]; }
  void advance() {
    ++next_;
    if (!ring_.empty()) head_ = (head_ + 1) & (ring_.size() - 1);
  }
  void grow(std::uint64_t need) {
    std::size_t size = ring_.empty() ? 64 : ring_.size();
    while (size < need) size *= 2;
    std::vector<std::optional<T>> bigger(size);
    for (std::size_t k = 0; k < ring_.size(); ++k) {
      std::optional<T>& slot = slot_at(k);
      if (slot) bigger[k] = std::move(slot);
    }
    ring_ = std::move(bigger);
    head_ = 0;
  }

  std::uint64_t next_ = 0;
  std::size_t parked_ = 0;
  std::size_t head_ = 0;
  std::vector<std::optional<T>> ring_;
};

}  // namespace brenlow::mesh
