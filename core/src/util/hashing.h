#pragma once
// Hash maps keyed by values read from a model (record ids above all) use absl's hash, which is
// seeded per process, so a crafted file cannot make a scan quadratic. Never key such a map on
// std::hash<uint64_t>: it is the identity in libstdc++.
//
// absl's tables are not safe against an allocation that fails: a table that cannot grow (or
// whose new element cannot be copied in) is left with a size and storage that disagree, and
// using or destroying it afterwards corrupts the heap. Running out of memory must only fail the
// call (MemoryError), so the tables here go through SafeTable: every operation that may allocate
// is guarded, and on std::bad_alloc the broken table is swapped out for an empty one and left to
// leak before the exception goes on. The container is then empty, and sound.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>
#include <absl/container/node_hash_set.h>

#include <cstddef>
#include <initializer_list>
#include <new>
#include <string_view>
#include <utility>

namespace brenlow {

template <class Table>
class SafeTable : public Table {
 public:
  using typename Table::value_type;

  SafeTable() = default;
  explicit SafeTable(std::size_t bucket_count) : Table(bucket_count) {}  // a failure leaves no table
  SafeTable(std::initializer_list<value_type> values) { insert(values); }
  template <class It>
  SafeTable(It first, It last) {
    insert(first, last);
  }
  SafeTable(const SafeTable& other) : Table() { copy_from(other); }
  SafeTable(SafeTable&&) noexcept = default;
  SafeTable& operator=(const SafeTable& other) {
    if (this != &other) {
      SafeTable copy(other);
      Table::swap(copy);
    }
    return *this;
  }
  SafeTable& operator=(SafeTable&&) noexcept = default;
  ~SafeTable() = default;

  std::pair<typename Table::iterator, bool> insert(const value_type& v) {
    return guarded([&] { return Table::insert(v); });
  }
  std::pair<typename Table::iterator, bool> insert(value_type&& v) {
    return guarded([&] { return Table::insert(std::move(v)); });
  }
  void insert(std::initializer_list<value_type> values) {
    guarded([&] { Table::insert(values); });
  }
  template <class... A>
  decltype(auto) insert(A&&... args) {
    return guarded([&]() -> decltype(auto) { return Table::insert(std::forward<A>(args)...); });
  }
  template <class... A>
  decltype(auto) emplace(A&&... args) {
    return guarded([&]() -> decltype(auto) { return Table::emplace(std::forward<A>(args)...); });
  }
  template <class... A>
  decltype(auto) try_emplace(A&&... args) {
    return guarded([&]() -> decltype(auto) { return Table::try_emplace(std::forward<A>(args)...); });
  }
  template <class... A>
  decltype(auto) insert_or_assign(A&&... args) {
    return guarded([&]() -> decltype(auto) { return Table::insert_or_assign(std::forward<A>(args)...); });
  }
  decltype(auto) operator[](const typename Table::key_type& key) {
    return guarded([&]() -> decltype(auto) { return Table::operator[](key); });
  }
  decltype(auto) operator[](typename Table::key_type&& key) {
    return guarded([&]() -> decltype(auto) { return Table::operator[](std::move(key)); });
  }
  void reserve(std::size_t n) {
    guarded([&] { Table::reserve(n); });
  }
  void rehash(std::size_t n) {
    guarded([&] { Table::rehash(n); });
  }

 private:
  template <class F>
  decltype(auto) guarded(F&& op) {
    try {
      return op();
    } catch (const std::bad_alloc&) {
      abandon_table();
      throw;
    }
  }
  // Swaps this table's storage with a new empty table's, which is then never destroyed.
  void abandon_table() noexcept {
    alignas(Table) unsigned char storage[sizeof(Table)];
    Table::swap(*::new (storage) Table());
  }
  void copy_from(const SafeTable& other) {
    reserve(other.size());
    for (const value_type& v : other) insert(v);
  }
};

template <class K, class V>
using HashMap = SafeTable<absl::flat_hash_map<K, V>>;

// A text with its hash (absl's, seeded per process), computed once, so that a table keyed on it
// reads no text unless two hashes are equal.
struct HashedText {
  std::size_t hash;
  std::string_view text;
};
struct HashedTextHash {
  std::size_t operator()(const HashedText& t) const { return t.hash; }
};
struct HashedTextEq {
  bool operator()(const HashedText& a, const HashedText& b) const { return a.hash == b.hash && a.text == b.text; }
};
template <class V>
using HashedTextMap = SafeTable<absl::flat_hash_map<HashedText, V, HashedTextHash, HashedTextEq>>;

template <class K>
using HashSet = SafeTable<absl::flat_hash_set<K>>;

// Node-based: an element stays where it is while the table grows.
template <class K, class V>
using NodeHashMap = SafeTable<absl::node_hash_map<K, V>>;

template <class K>
using NodeHashSet = SafeTable<absl::node_hash_set<K>>;

}  // namespace brenlow
