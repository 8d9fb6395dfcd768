#pragma once
// Python lists from the column vectors of the mesh jobs' results.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame.h"
#include "meshpass/extract.h"
#include "meshpass/pass_stats.h"
#include "meshpass/point_cloud.h"
#include "stats.h"
#include "util/hashing.h"
#include "util/pool.h"

namespace brenlow::py {

PyObject* list_from_strings(const std::vector<std::string>& v);
// A column of a few distinct texts (the products' classes, labels): one str per distinct text,
// shared by its rows.
PyObject* list_from_names(const std::vector<std::string>& v);
PyObject* list_from_names(const std::vector<std::string_view>& v);
PyObject* list_from_u32s(const std::vector<uint32_t>& v);
PyObject* list_from_f32s(const std::vector<float>& v);
PyObject* list_from_bytes(const std::vector<std::string>& v);
PyObject* list_from_f64s(const double* v, size_t n);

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

// A result column that grows by runs of rows, made while the pass that fills it goes on. Its
// objects wait in a vector, whose growth copies far less than a list's would, and the list is made
// once at the end.
class GrowingList {
 public:
  GrowingList() = default;
  ~GrowingList();
  GrowingList(const GrowingList&) = delete;
  GrowingList& operator=(const GrowingList&) = delete;
  // Appends `owned` (a new reference, taken over; null when the interpreter could not make it).
  void append(PyObject* owned);
  // The list of every object appended (a new reference); the column is empty afterwards.
  PyObject* release();

 private:
  std::vector<PyObject*> items_;  // owned references
};

// The copies of rows into the bytes objects made for them, and the rows' buffers freed after them.
// With two pool threads or more the copies are made on the pool, a run at a time, while the thread
// that holds the interpreter lock goes on making objects: copying into fresh memory (its pages
// come in as they are written) was most of that thread's time. A bytes object is reachable from
// no Python code until its copy is made: wait() comes before the objects are handed out, and the
// copies end before the object goes (declared after the columns that hold the objects). On one
// thread each copy is made as it is added, and the buffers are freed on the pool a run at a time
// (their buffers were allocated by the pass's workers).
class RowCopies {
 public:
  RowCopies();
  RowCopies(const RowCopies&) = delete;
  RowCopies& operator=(const RowCopies&) = delete;

  // Copies `vertices` into `vertices_out` and `indices` into `indices_out` (4 bytes a value,
  // little-endian); where `to_world`, each vertex moved by `offset` and scaled to metres as
  // mesh::world_coordinate does.
  void add(char* vertices_out, std::vector<float>&& vertices, char* indices_out, std::vector<uint32_t>&& indices,
           bool to_world, const std::array<double, 3>& offset, double unit_scale);
  // Hands the copies added since the last run to the pool as a run of their own.
  void flush();
  // Hands the last run to the pool, and returns once every copy added is made. Needs no
  // interpreter lock. Without it (a call that failed) the copies at work end as the object goes.
  void wait();

  struct Copy {
    char* vertices_out = nullptr;
    char* indices_out = nullptr;
    std::vector<float> vertices;
    std::vector<uint32_t> indices;
    std::array<double, 3> offset{};
    double unit_scale = 1.0;
    bool to_world = false;
  };

 private:
  bool on_pool_;
  std::vector<Copy> run_;
  size_t bytes_ = 0;
  PoolTasks tasks_;
};

// Rows a call's thread makes the objects of at a time while its pass goes on: enough that taking the
// interpreter lock back costs little beside them, few enough that the pass's runners, which go on
// meanwhile, do not run out of jobs they may claim.
inline constexpr size_t kRowsPerTake = 2048;

// The row columns of extract_meshes, made a run of rows at a time with the interpreter lock held,
// while the pass goes on (ExtractPassState::row_added) and once more for the rows left after it.
// Each row's vertices and indices become one bytes object each (the 4-byte values in little-endian
// order), its placement a list of 16 floats (SharedFloats: the 0.0 and 1.0 that fill most
// placements, and any coordinate that comes again, one object each), its entity one str per
// distinct name, shared by its rows.
class ExtractRowLists {
 public:
  // Makes the objects of rows [s.taken, rows) and hands their buffers to the pool to free. Frame
  // "world" positions are made as they are copied, unless `positions_final` (finish_extract_rows
  // has made them already). Where `lets_lock_go`, the interpreter lock is let go for a moment
  // every few milliseconds (never inside work that took it back for a moment).
  void take(mesh::ExtractPassState& s, bool positions_final, bool lets_lock_go);
  // Sets "guid", "entity", "vertex_count", "triangle_count", "vertices", "indices" and
  // "placement" of `d`, in this order, and hands the last rows' buffers to the pool.
  PyResult<void> put_into(PyObject* d);

 private:
  void take_row(mesh::ExtractPassState& s, size_t i, bool convert);

  GrowingList guid_, entity_, vertex_count_, triangle_count_, vertices_, indices_, placement_;
  HashMap<std::string, Ref> entities_;
  SharedFloats floats_;  // of the placements
  // After the columns: their bytes objects are filled before they go.
  RowCopies copies_;
};

// The guid and entity columns of point runs, one str per run shared by its rows.
PyObject* list_from_runs(const std::vector<mesh::PointRun>& runs, bool entity);
// Sets "guid", "entity", "x", "y", "z", "nx", "ny", "nz"; a stop point of the call (util/stop.h)
// every 65,536 rows of each.
PyResult<void> set_point_columns(PyObject* d, const mesh::PointColumns& c);

MeshPassCounts mesh_pass_counts(const mesh::MeshPassStats& s);

}  // namespace brenlow::py
