#pragma once
// Hash maps keyed by values read from a model (record ids above all) use absl's hash, which is
// seeded per process, so a crafted file cannot make a scan quadratic. Never key such a map on
// std::hash<uint64_t>: it is the identity in libstdc++.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace brenlow {

template <class K, class V>
using HashMap = absl::flat_hash_map<K, V>;

template <class K>
using HashSet = absl::flat_hash_set<K>;

}  // namespace brenlow
