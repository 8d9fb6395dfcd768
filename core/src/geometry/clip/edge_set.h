#pragma once
// A set of a mesh's edges that grows and shrinks as its corners are merged.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace brenlow::mesh {

// An undirected edge as one key.
inline std::uint64_t edge_key(std::uint32_t a, std::uint32_t b) {
  if (a > b) std::swap(a, b);
  return (std::uint64_t{a} << 32) | b;
}

// The edges of a mesh, as a set of keys that grows and shrinks: open addressing, linear probing,
// removed keys left as markers until the slots in use (keys and markers) pass three quarters of
// the table, which is then made again from its keys alone.
class EdgeSet {
 public:
  explicit EdgeSet(std::size_t edges) { resize(edges); }
  bool contains(std::uint64_t key) const {
    for (std::size_t i = hash(key);; i = (i + 1) & mask_) {
      if (slots_[i] == key) return true;
      if (slots_[i] == kEmpty) return false;
    }
  }
  void insert(std::uint64_t key) {
    std::size_t free = SIZE_MAX;
    for (std::size_t i = hash(key);; i = (i + 1) & mask_) {
      if (slots_[i] == key) return;
      if (slots_[i] == kRemoved && free == SIZE_MAX) free = i;
      if (slots_[i] == kEmpty) {
        if (free == SIZE_MAX) {
          free = i;
          ++used_;
        }
        slots_[free] = key;
        ++keys_;
        break;
      }
    }
    if (4 * used_ > 3 * slots_.size()) {
      std::vector<std::uint64_t> old;
      old.swap(slots_);
      resize(keys_);
      for (std::uint64_t k : old) {
        if (k != kEmpty && k != kRemoved) insert(k);
      }
    }
  }
  void erase(std::uint64_t key) {
    for (std::size_t i = hash(key);; i = (i + 1) & mask_) {
      if (slots_[i] == key) {
        slots_[i] = kRemoved;
        --keys_;
        return;
      }
      if (slots_[i] == kEmpty) return;
    }
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0}, kRemoved = ~std::uint64_t{0} - 1;
  void resize(std::size_t keys) {
    std::size_t size = 16;
    while (size < 2 * keys + 16) size *= 2;
    slots_.assign(size, kEmpty);
    mask_ = size - 1;
    used_ = 0;
    keys_ = 0;
  }
  std::size_t hash(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 17) & mask_;
  }
  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0, used_ = 0, keys_ = 0;
};

}  // namespace brenlow::mesh
