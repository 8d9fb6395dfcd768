/*
 * Turns counters and warning texts into Python objects and stores them in a dict that the caller
 * supplies. A Python dict keeps insertion order, so the order of the writes here is the key order
 * a reader sees. The first failed write is returned as the error, and entries written before it
 * stay in the dict.
 */
#include "stats.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "cut/opening_cut.h"

namespace brenlow::py {

namespace {

// Byte order of UTF-8 keys (unsigned bytes; a prefix first), then by count.
bool key_before(const std::pair<std::string, uint64_t>* a, const std::pair<std::string, uint64_t>* b) {
  int c = std::string_view(a->first).compare(b->first);  // char_traits<char> compares as unsigned
  if (c != 0) return c < 0;
  return a->second < b->second;
}

PyResult<void> set_warnings(PyObject* dict, const std::vector<std::string>& warnings) {
  Ref list(checked(PyList_New(static_cast<Py_ssize_t>(warnings.size()))));
  for (size_t i = 0; i < warnings.size(); ++i) {
    // PyList_SetItem takes over the new string's reference, so no Ref holds it.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), new_str(warnings[i]));
  }
  return dict_set(dict, "warnings", list.release());
}

}  // namespace

PyResult<void> mesh_stats_dict(PyObject* dict, const MeshPassCounts& s) {
  if (auto r = dict_set(dict, "products_seen", new_uint(s.products_seen)); !r) return r;
  if (auto r = dict_set(dict, "products_deferred", new_uint(s.products_deferred)); !r) return r;
  std::vector<const std::pair<std::string, uint64_t>*> entries;
  entries.reserve(s.by_source.size());
  // The pointers lead into s.by_source, which stays unchanged while they are in use.
  for (const auto& e : s.by_source) entries.push_back(&e);
  // Sorted by reference, without copying keys; stable for larger maps.
  std::stable_sort(entries.begin(), entries.end(), key_before);
  Ref by_source(checked(PyDict_New()));
  for (const auto* e : entries) {
    Ref k(new_str(e->first));
    Ref v(new_uint(e->second));
    // A key that occurs twice is written twice and the later write wins: ("a", 2) and ("a", 5)
    // sort by count and leave 5. The dict takes references of its own, so k and v drop theirs.
    if (PyDict_SetItem(by_source.get(), k.get(), v.get()) < 0) {
      return std::unexpected(PendingError::fetch());
    }
  }
  if (auto r = dict_set(dict, "by_source", by_source.release()); !r) return r;
  if (auto r = dict_set(dict, "halfspace_clip_unapplied", new_uint(s.halfspace_clip_unapplied)); !r)
    return r;
  if (auto r = dict_set(dict, "halfspace_clip_manifold", new_uint(s.halfspace_clip_manifold)); !r) return r;
  return dict_set(dict, "boolean_fallback", new_uint(s.boolean_fallback));
}

PyResult<void> cut_openings_stats_dict(PyObject* dict, const CutOpeningsCounts& counts) {
  for (size_t i = 0; i < counts.size(); ++i) {
    const std::string key(mesh::cut_openings_key(i));
    if (auto r = dict_set(dict, key.c_str(), new_uint(counts[i])); !r) return r;
  }
  return {};
}

PyResult<void> set_index_warnings(PyObject* dict, const std::vector<std::string>& warnings) {
  return set_warnings(dict, warnings);
}

PyResult<void> set_extract_warnings(PyObject* dict, const std::vector<std::string>& warnings) {
  return set_warnings(dict, warnings);
}

PyResult<void> set_tolerance_m(PyObject* dict, float tolerance_m) {
  // Widening is exact, so Python shows the float's real value: 0.1f reads as 0.10000000149011612.
  return dict_set(dict, "tolerance_m", new_float(static_cast<double>(tolerance_m)));
}

PyResult<void> set_products_meshed(PyObject* dict, uint64_t n) {
  return dict_set(dict, "products_meshed", new_uint(n));
}

}  // namespace brenlow::py
