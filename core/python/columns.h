#pragma once
// Python lists from the column vectors of the mesh jobs' results.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"
#include "meshpass/pass_stats.h"
#include "meshpass/point_cloud.h"
#include "stats.h"

namespace brenlow::py {

PyObject* list_from_strings(const std::vector<std::string>& v);
// The same list for a column that repeats a few texts (entity names): one str per distinct text.
PyObject* list_from_repeated_strings(const std::vector<std::string>& v);
// Lists of 16 floats, row by row; the 0.0 and 1.0 that fill most placements are one object each.
PyObject* list_from_matrices(const std::vector<std::array<double, 16>>& v);
PyObject* list_from_u32s(const std::vector<uint32_t>& v);
PyObject* list_from_f32s(const std::vector<float>& v);
PyObject* list_from_bytes(const std::vector<std::string>& v);
PyObject* list_from_f64s(const double* v, size_t n);
// One bytes object per row: the row's 4-byte values in little-endian order. The rows' buffers are
// handed to the worker pool to free as their bytes objects are made, 8 MiB at a time, so the
// column is never held twice.
PyObject* list_from_f32_rows(std::vector<std::vector<float>>& rows);
PyObject* list_from_u32_rows(std::vector<std::vector<uint32_t>>& rows);

// The guid and entity columns of point runs, one str per run shared by its rows.
PyObject* list_from_runs(const std::vector<mesh::PointRun>& runs, bool entity);
// Sets "guid", "entity", "x", "y", "z", "nx", "ny", "nz"; a stop point of the call (util/stop.h)
// every 65,536 rows of each.
PyResult<void> set_point_columns(PyObject* d, const mesh::PointColumns& c);

MeshPassCounts mesh_pass_counts(const mesh::MeshPassStats& s);

}  // namespace brenlow::py
