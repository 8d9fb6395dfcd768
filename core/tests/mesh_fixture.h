#pragma once
// Small hand-written STEP models and mesh measurements shared by the geometry kernel tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "entity_table.h"
#include "geometry/geom.h"
#include "geometry/records.h"

namespace brenlow::mesh::testing {

// A model made of the given DATA records ("#1=IFCCARTESIANPOINT((0.,0.,0.));" lines). The text is
// kept alive next to the table that borrows it.
struct Model {
  std::unique_ptr<std::string> text;
  EntityTable table;

  explicit Model(const std::string& data) : text(std::make_unique<std::string>()) {
    *text = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n" + data +
            "\nENDSEC;\nEND-ISO-10303-21;\n";
    table = build_entity_table(*text);
  }
  const EntityTable& operator*() const { return table; }
};

// Unit assignments for the tests that need a length or plane-angle unit.
inline const char* kMetreUnits =
    "#9001=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
    "#9000=IFCUNITASSIGNMENT((#9001));\n";
inline const char* kMillimetreUnits =
    "#9001=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n"
    "#9000=IFCUNITASSIGNMENT((#9001));\n";

struct Box {
  Vec3d lo{1e300, 1e300, 1e300};
  Vec3d hi{-1e300, -1e300, -1e300};
};

inline Box bbox(const std::vector<float>& v, std::array<double, 3> origin = {0, 0, 0}) {
  Box b;
  for (std::size_t i = 0; i + 2 < v.size(); i += 3) {
    const double p[3] = {origin[0] + v[i], origin[1] + v[i + 1], origin[2] + v[i + 2]};
    b.lo = {std::min(b.lo.x, p[0]), std::min(b.lo.y, p[1]), std::min(b.lo.z, p[2])};
    b.hi = {std::max(b.hi.x, p[0]), std::max(b.hi.y, p[1]), std::max(b.hi.z, p[2])};
  }
  return b;
}

// Signed volume enclosed by the triangles (positive when they face outwards).
inline double volume(const std::vector<float>& v, const std::vector<std::uint32_t>& idx) {
  double sum = 0.0;
  for (std::size_t t = 0; t + 2 < idx.size(); t += 3) {
    const float* a = &v[3 * idx[t]];
    const float* b = &v[3 * idx[t + 1]];
    const float* c = &v[3 * idx[t + 2]];
    sum += double(a[0]) * (double(b[1]) * c[2] - double(b[2]) * c[1]) -
           double(a[1]) * (double(b[0]) * c[2] - double(b[2]) * c[0]) +
           double(a[2]) * (double(b[0]) * c[1] - double(b[1]) * c[0]);
  }
  return sum / 6.0;
}
inline double volume(const OffsetMesh& m) { return volume(m.vertices, m.indices); }

// Every directed edge is matched by exactly one opposite edge (a closed, consistently oriented
// triangle mesh).
inline bool is_closed(const std::vector<std::uint32_t>& idx) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> edges;
  for (std::size_t t = 0; t + 2 < idx.size(); t += 3) {
    for (int k = 0; k < 3; ++k) edges[{idx[t + k], idx[t + (k + 1) % 3]}] += 1;
  }
  for (const auto& [e, n] : edges) {
    auto it = edges.find({e.second, e.first});
    if (n != 1 || it == edges.end() || it->second != 1) return false;
  }
  return true;
}

// Twice the signed area of a 2D ring.
inline double area2(const std::vector<Vec2f>& r) {
  double a = 0.0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const Vec2f p = r[i], q = r[(i + 1) % r.size()];
    a += double(p.x) * q.y - double(q.x) * p.y;
  }
  return a;
}

}  // namespace brenlow::mesh::testing
