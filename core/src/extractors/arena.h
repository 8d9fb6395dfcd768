#pragma once
// Stable storage for many small runs of values (the names, value lists and child lists of a
// property graph's nodes): runs are carved out of large blocks, never move once made, and are
// all released together with the arena. Moving the arena keeps every run where it is.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace brenlow {

template <class T>
class Arena {
 public:
  static constexpr std::size_t kBlock = 4096;

  // A run of n default-initialised values.
  std::span<T> alloc(std::size_t n) {
    if (n == 0) return {};
    if (n > kBlock / 4) {
      // A long run gets a block of its own, so the current block's tail is not wasted.
      blocks_.push_back(std::make_unique_for_overwrite<T[]>(n));
      return {blocks_.back().get(), n};
    }
    if (cap_ - used_ < n) {
      blocks_.push_back(std::make_unique_for_overwrite<T[]>(kBlock));
      current_ = blocks_.back().get();
      used_ = 0;
      cap_ = kBlock;
    }
    std::span<T> run(current_ + used_, n);
    used_ += n;
    return run;
  }

  // Takes over the other arena's runs, which stay where they are.
  void absorb(Arena&& other) {
    for (auto& block : other.blocks_) blocks_.push_back(std::move(block));
    other.blocks_.clear();
    other.current_ = nullptr;
    other.used_ = other.cap_ = 0;
  }

  template <class Range>
  std::span<const T> copy(const Range& values) {
    std::span<T> run = alloc(std::size(values));
    std::copy(std::begin(values), std::end(values), run.begin());
    return run;
  }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  T* current_ = nullptr;
  std::size_t used_ = 0;
  std::size_t cap_ = 0;
};

// Text kept in an arena of bytes.
inline std::string_view store_text(Arena<char>& arena, std::string_view s) {
  std::span<const char> run = arena.copy(s);
  return std::string_view(run.data(), run.size());
}

}  // namespace brenlow
