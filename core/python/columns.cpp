#include "columns.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "util/hashing.h"
#include "util/pool.h"
#include "util/stop.h"

namespace brenlow::py {
namespace {

// A column of millions of rows takes seconds to build: the call looks for a stop meanwhile (a stop
// point every 65,536 items).
template <class V, class Make>
PyObject* list_of(const V& v, Make&& make) {
  Ref list(checked(PyList_New(static_cast<Py_ssize_t>(v.size()))));
  for (size_t i = 0; i < v.size(); ++i) {
    stop_point_every(i);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), make(v[i]));
  }
  return list.release();
}

// The interpreter's cyclic collector paused for the object's life (when it was running).
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable()) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  int was_enabled_;
};

// Rows copied, freed a run at a time on the worker pool: their buffers were allocated by the
// mesh pass's workers, and freeing them is much of the copy's time on the thread that holds the
// interpreter lock.
constexpr size_t kFreedRowBytes = size_t{8} << 20;

template <class T>
PyObject* list_from_rows(std::vector<std::vector<T>>& rows) {
  static_assert(sizeof(T) == 4);
  Ref list(checked(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
  std::vector<std::vector<T>> copied;
  size_t copied_bytes = 0;
  auto free_copied = [&] {
    auto run = std::make_shared<std::vector<std::vector<T>>>(std::move(copied));
    copied = {};
    copied_bytes = 0;
    pool_enqueue([run] { run->clear(); });
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<T>& row = rows[i];
    const size_t n = row.size() * sizeof(T);
    PyObject* b = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
    char* out = PyBytes_AsString(b);
    if (n != 0) std::memcpy(out, row.data(), n);
    if constexpr (std::endian::native == std::endian::big) {
      for (size_t k = 0; k < n; k += 4) std::reverse(out + k, out + k + 4);
    }
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), b);
    copied_bytes += row.capacity() * sizeof(T);
    copied.push_back(std::move(row));
    if (copied_bytes >= kFreedRowBytes) free_copied();
  }
  if (!copied.empty()) free_copied();
  return list.release();
}

}  // namespace

PyObject* list_from_f32_rows(std::vector<std::vector<float>>& rows) { return list_from_rows(rows); }
PyObject* list_from_u32_rows(std::vector<std::vector<uint32_t>>& rows) { return list_from_rows(rows); }

PyObject* list_from_strings(const std::vector<std::string>& v) {
  return list_of(v, [](const std::string& s) { return new_str(s); });
}
PyObject* list_from_repeated_strings(const std::vector<std::string>& v) {
  HashMap<std::string_view, Ref> made;
  return list_of(v, [&](const std::string& s) {
    auto [it, added] = made.try_emplace(s);
    if (added) it->second = Ref(new_str(s));
    Py_INCREF(it->second.get());
    return it->second.get();
  });
}

PyObject* list_from_matrices(const std::vector<std::array<double, 16>>& v) {
  const Ref zero(new_float(0.0));
  const Ref one(new_float(1.0));
  auto value = [&](double x) {
    // Only +0.0: -0.0 keeps its sign in an object of its own.
    PyObject* shared = std::bit_cast<std::uint64_t>(x) == 0 ? zero.get() : x == 1.0 ? one.get() : nullptr;
    if (!shared) return new_float(x);
    Py_INCREF(shared);
    return shared;
  };
  // A list per row: each one made counts towards the interpreter's next collection, which would
  // run every few hundred rows and walk the rows made so far again and again. The collector is
  // paused between the stop points (where a signal handler may run Python code), which find it
  // as the caller left it.
  Ref list(checked(PyList_New(static_cast<Py_ssize_t>(v.size()))));
  std::optional<CollectorPause> paused;
  for (size_t i = 0; i < v.size(); ++i) {
    if ((i & 0xFFFF) == 0) {
      paused.reset();
      stop_point();
      paused.emplace();
    }
    Ref row(checked(PyList_New(16)));
    for (Py_ssize_t k = 0; k < 16; ++k) PyList_SetItem(row.get(), k, value(v[i][static_cast<std::size_t>(k)]));
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), row.release());
  }
  return list.release();
}

PyObject* list_from_u32s(const std::vector<uint32_t>& v) {
  return list_of(v, [](uint32_t x) { return new_uint(x); });
}
PyObject* list_from_f32s(const std::vector<float>& v) {
  return list_of(v, [](float x) { return new_float(static_cast<double>(x)); });
}
PyObject* list_from_bytes(const std::vector<std::string>& v) {
  return list_of(v, [](const std::string& b) { return new_bytes(b); });
}
PyObject* list_from_f64s(const double* v, size_t n) {
  Ref list(checked(PyList_New(static_cast<Py_ssize_t>(n))));
  for (size_t i = 0; i < n; ++i) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), new_float(v[i]));
  return list.release();
}

PyObject* list_from_runs(const std::vector<mesh::PointRun>& runs, bool entity) {
  uint64_t n = 0;
  for (const auto& r : runs) n += r.count;
  Ref list(checked(PyList_New(static_cast<Py_ssize_t>(n))));
  Py_ssize_t at = 0;
  for (const auto& r : runs) {
    Ref s(new_str(entity ? r.entity : r.guid));
    for (uint64_t i = 0; i < r.count; ++i) {
      stop_point_every(static_cast<size_t>(at));
      Py_INCREF(s.get());
      PyList_SetItem(list.get(), at++, s.get());
    }
  }
  return list.release();
}

PyResult<void> set_point_columns(PyObject* d, const mesh::PointColumns& c) {
  if (auto r = dict_set(d, "guid", list_from_runs(c.runs, false)); !r) return r;
  if (auto r = dict_set(d, "entity", list_from_runs(c.runs, true)); !r) return r;
  const std::pair<const char*, const std::vector<float>*> cols[] = {
      {"x", &c.x}, {"y", &c.y}, {"z", &c.z}, {"nx", &c.nx}, {"ny", &c.ny}, {"nz", &c.nz}};
  for (const auto& [key, col] : cols) {
    if (auto r = dict_set(d, key, list_from_f32s(*col)); !r) return r;
  }
  return {};
}

MeshPassCounts mesh_pass_counts(const mesh::MeshPassStats& s) {
  MeshPassCounts c;
  c.by_source.reserve(s.by_source.size());
  for (const auto& [k, v] : s.by_source) c.by_source.emplace_back(k, v);
  c.products_seen = s.products_seen;
  c.products_deferred = s.products_deferred;
  c.halfspace_clip_unapplied = s.halfspace_clip_unapplied;
  c.halfspace_clip_manifold = s.halfspace_clip_manifold;
  c.boolean_fallback = s.boolean_fallback;
  return c;
}

}  // namespace brenlow::py
