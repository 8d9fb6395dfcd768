#pragma once
// Writers of the statistics that several functions report in their result dicts, so that every
// function reports them with the same keys, order and types.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "frame.h"

namespace brenlow::py {

// The counters of a streaming mesh pass that result dicts report.
struct MeshPassCounts {
  std::vector<std::pair<std::string, uint64_t>> by_source;  // any order; written sorted by key
  uint64_t products_seen = 0;
  uint64_t products_deferred = 0;
  uint64_t halfspace_clip_unapplied = 0;
  uint64_t halfspace_clip_manifold = 0;
  uint64_t boolean_fallback = 0;
};

// The 17 opening-cut outcome counters, in key order.
using CutOpeningsCounts = std::array<uint64_t, 17>;

PyResult<void> mesh_stats_dict(PyObject* dict, const MeshPassCounts& stats);
PyResult<void> cut_openings_stats_dict(PyObject* dict, const CutOpeningsCounts& counts);
PyResult<void> set_index_warnings(PyObject* dict, const std::vector<std::string>& warnings);
PyResult<void> set_extract_warnings(PyObject* dict, const std::vector<std::string>& warnings);
PyResult<void> set_tolerance_m(PyObject* dict, float tolerance_m);
PyResult<void> set_products_meshed(PyObject* dict, uint64_t n);

}  // namespace brenlow::py
