#include "columns.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "util/clock.h"
#include "util/hashing.h"
#include "util/pool.h"
#include "util/stop.h"

namespace brenlow::py {
namespace {

// A column of millions of rows takes seconds to build: the call looks for a stop meanwhile (a stop
// point every 65,536 items).
template <class V, class Make>
PyObject* list_of(const V& v, Make&& make) {
  ListFill list(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    stop_point_every(i);
    list.set(i, make(v[i]));
  }
  return list.release();
}

// Rows are copied (on one thread: freed) on the pool this many bytes at a time.
constexpr size_t kCopyRunBytes = size_t{4} << 20;

// A bytes object of `n` 4-byte values, left for the caller to fill.
PyObject* new_bytes_of_size(size_t n) {
  return checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(4 * n)));
}

// The n 4-byte values written at `out` in the machine's order, made little-endian.
void to_little_endian(char* out, size_t n) {
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t k = 0; k < 4 * n; k += 4) std::reverse(out + k, out + k + 4);
  }
}

template <class T>
void copy_values(char* out, const std::vector<T>& row) {
  static_assert(sizeof(T) == 4);
  if (!row.empty()) std::memcpy(out, row.data(), row.size() * sizeof(T));
  to_little_endian(out, row.size());
}

void copy_row(const RowCopies::Copy& c) {
  if (c.to_world) {
    const std::vector<float>& v = c.vertices;
    char* out = c.vertices_out;
    size_t j = 0;
    for (; j + 3 <= v.size(); j += 3) {
      for (size_t a = 0; a < 3; ++a) {
        const float w = mesh::world_coordinate(v[j + a], c.offset[a], c.unit_scale);
        std::memcpy(out + 4 * (j + a), &w, 4);
      }
    }
    if (j < v.size()) std::memcpy(out + 4 * j, v.data() + j, 4 * (v.size() - j));
    to_little_endian(out, v.size());
  } else {
    copy_values(c.vertices_out, c.vertices);
  }
  copy_values(c.indices_out, c.indices);
}

}  // namespace

RowCopies::RowCopies() : on_pool_(pool_threads() >= 2) {}

void RowCopies::add(char* vertices_out, std::vector<float>&& vertices, char* indices_out,
                    std::vector<uint32_t>&& indices, bool to_world, const std::array<double, 3>& offset,
                    double unit_scale) {
  Copy c{vertices_out, indices_out, std::move(vertices), std::move(indices), offset, unit_scale, to_world};
  if (!on_pool_) copy_row(c);
  bytes_ += c.vertices.capacity() * sizeof(float) + c.indices.capacity() * sizeof(uint32_t);
  run_.push_back(std::move(c));
  if (bytes_ >= kCopyRunBytes) flush();
}

void RowCopies::flush() {
  if (run_.empty()) return;
  auto run = std::make_shared<std::vector<Copy>>(std::move(run_));
  run_ = {};
  bytes_ = 0;
  if (!on_pool_) {
    pool_enqueue([run] { run->clear(); });
    return;
  }
  tasks_.run([run] {
    for (Copy& c : *run) {
      copy_row(c);
      c = Copy{};
    }
  });
}

void RowCopies::wait() {
  flush();
  if (on_pool_) tasks_.wait();
}

GrowingList::~GrowingList() {
  if (interpreter_lost()) return;
  for (PyObject* o : items_) Py_XDECREF(o);
}

void GrowingList::append(PyObject* owned) {
  Ref item(checked(owned));
  items_.push_back(item.get());
  item.release();
}

PyObject* GrowingList::release() {
  // Each item is the list's once set: should the thread be ended during a turn, the column lets go
  // only of the rest.
  ListFill list(items_.size());
  for (size_t i = 0; i < items_.size(); ++i) list.set(i, std::exchange(items_[i], nullptr));
  items_ = {};
  return list.release();
}

void ExtractRowLists::take(mesh::ExtractPassState& s, bool positions_final, bool lets_lock_go) {
  const size_t rows = s.guid.size();
  if (s.taken >= rows) return;
  const bool convert = s.world && !positions_final;
  // A list per row: each one made counts towards the interpreter's next collection, which would
  // run every few hundred rows and walk the rows made so far again and again. The collector is
  // paused between the stop points (where a signal handler may run Python code), which find it
  // as the caller left it.
  //
  // Rows made beside other threads' work take tens of milliseconds: where `lets_lock_go`, the
  // interpreter lock is let go now and then (LockTurns), the collector as the caller left it
  // meanwhile.
  constexpr size_t kRowsBetweenStops = size_t{1} << 16;
  constexpr size_t kRowsBetweenLooks = 256;
  LockTurns turns(lets_lock_go);
  while (s.taken < rows) {
    stop_point();
    bool lock_due = false;
    {
      const CollectorPause paused;
      const size_t stop_at = std::min(rows, s.taken + kRowsBetweenStops);
      while (s.taken < stop_at && !lock_due) {
        for (size_t end = std::min(stop_at, s.taken + kRowsBetweenLooks); s.taken < end; ++s.taken) {
          take_row(s, s.taken, convert);
        }
        lock_due = turns.due();
      }
    }
    if (lock_due && s.taken < rows) turns.let_go();
  }
}

void ExtractRowLists::take_row(mesh::ExtractPassState& s, size_t i, bool convert) {
  guid_.append(new_str(s.guid[i]));
  auto [it, added] = entities_.try_emplace(s.entity[i]);
  if (added) it->second = Ref(new_str(s.entity[i]));
  Py_INCREF(it->second.get());
  entity_.append(it->second.get());
  vertex_count_.append(new_uint(s.vertex_count[i]));
  triangle_count_.append(new_uint(s.triangle_count[i]));
  PyObject* vertices = new_bytes_of_size(s.vertices[i].size());
  vertices_.append(vertices);
  PyObject* indices = new_bytes_of_size(s.indices[i].size());
  indices_.append(indices);
  const bool to_world = convert && !s.world_made[i];
  copies_.add(PyBytes_AsString(vertices), std::move(s.vertices[i]), PyBytes_AsString(indices), std::move(s.indices[i]),
              to_world, to_world ? mesh::world_offset(s, i) : std::array<double, 3>{}, s.unit_scale);
  Ref row(checked(PyList_New(16)));
  for (Py_ssize_t k = 0; k < 16; ++k) PyList_SetItem(row.get(), k, floats_.get(s.placement[i][static_cast<size_t>(k)]));
  placement_.append(row.release());
}

PyResult<void> ExtractRowLists::put_into(PyObject* d) {
  // Every row is made: the last rows' copies go to the pool as the others did, and every copy is
  // made before the objects are handed out. The lock is let go meanwhile: the copies at work may
  // be a few milliseconds behind other calls' work on the pool.
  release_gil([&] { copies_.wait(); });
  const std::pair<const char*, GrowingList*> cols[] = {
      {"guid", &guid_},         {"entity", &entity_},   {"vertex_count", &vertex_count_},
      {"triangle_count", &triangle_count_}, {"vertices", &vertices_}, {"indices", &indices_},
      {"placement", &placement_}};
  for (const auto& [key, col] : cols) {
    if (auto r = dict_set(d, key, col->release()); !r) return r;
  }
  return {};
}

PyObject* list_from_strings(const std::vector<std::string>& v) {
  return list_of(v, [](const std::string& s) { return new_str(s); });
}
template <class Text>
PyObject* names_list(const std::vector<Text>& v) {
  HashMap<std::string_view, Ref> made;
  return list_of(v, [&](std::string_view s) {
    auto [it, added] = made.try_emplace(s);
    if (added) it->second = Ref(new_str(s));
    Py_INCREF(it->second.get());
    return it->second.get();
  });
}
PyObject* list_from_names(const std::vector<std::string>& v) { return names_list(v); }
PyObject* list_from_names(const std::vector<std::string_view>& v) { return names_list(v); }
PyObject* list_from_u32s(const std::vector<uint32_t>& v) {
  return list_of(v, [](uint32_t x) { return new_uint(x); });
}
// Columns this long or longer share their floats (SharedFloats).
constexpr size_t kSharedFloatsFrom = 64;

template <class V>
PyObject* float_list(const V& v) {
  if (v.size() < kSharedFloatsFrom) return list_of(v, [](double x) { return new_float(x); });
  SharedFloats floats;
  return list_of(v, [&](double x) { return floats.get(x); });
}

PyObject* list_from_f32s(const std::vector<float>& v) { return float_list(v); }
PyObject* list_from_bytes(const std::vector<std::string>& v) {
  return list_of(v, [](const std::string& b) { return new_bytes(b); });
}
PyObject* list_from_f64s(const double* v, size_t n) { return float_list(std::span<const double>(v, n)); }

PyObject* list_from_runs(const std::vector<mesh::PointRun>& runs, bool entity) {
  uint64_t n = 0;
  for (const auto& r : runs) n += r.count;
  ListFill list(n);
  size_t at = 0;
  for (const auto& r : runs) {
    Ref s(new_str(entity ? r.entity : r.guid));
    for (uint64_t i = 0; i < r.count; ++i) {
      stop_point_every(at);
      Py_INCREF(s.get());
      list.set(at++, s.get());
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
