/*
 * Derives cut tolerances from a unit scale, rebuilds a mesh without its unused vertices, and tests
 * closure by counting edge uses; the functions keep no state between calls.
 */
#include "geometry/clip/clip_buffers.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "util/hashing.h"

namespace brenlow::mesh {

float cut_tolerance(float s) {
  // A scale of 1000 gives 0.000001, while NaN, infinity and anything up to 1 fall through to
  // 0.001.
  if (std::isfinite(s) && s > 1.0f) return 0.001f / s;
  return 0.001f;
}

double cut_epsilon(float tol) { return std::max(static_cast<double>(tol), 1e-9); }

MeshBuffers compact_mesh(const std::vector<float>& vertices, const std::vector<std::uint32_t>& indices) {
  constexpr std::uint32_t kUnused = UINT32_MAX;
  MeshBuffers out;
  std::vector<std::uint32_t> number(vertices.size() / 3, kUnused);
  out.indices.reserve(indices.size());
  for (std::uint32_t v : indices) {
    // The table serves as both visited mark and new number, so a shared vertex is copied once.
    if (number[v] == kUnused) {
      number[v] = static_cast<std::uint32_t>(out.vertices.size() / 3);
      out.vertices.insert(out.vertices.end(), {vertices[3 * v], vertices[3 * v + 1], vertices[3 * v + 2]});
    }
    out.indices.push_back(number[v]);
  }
  return out;
}

bool is_closed_oriented(const std::vector<std::uint32_t>& idx) {
  // Two back-to-back triangles would balance every edge, yet their six indices are refused here.
  if (idx.size() < 9 || idx.size() % 3 != 0) return false;
  struct Count {
    std::int32_t n = 0;
    std::int32_t dir = 0;
  };
  HashMap<std::pair<std::uint32_t, std::uint32_t>, Count> edges;
  edges.reserve(idx.size());
  for (std::size_t t = 0; t < idx.size(); t += 3) {
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = idx[t + k], b = idx[t + (k + 1) % 3];
      if (a == b) continue;
      Count& c = edges[{std::min(a, b), std::max(a, b)}];
      c.n += 1;
      c.dir += a < b ? 1 : -1;
    }
  }
  for (const auto& [key, c] : edges) {
    // Both tests are needed: two uses in the same direction give n = 2 but dir = 2 or -2, and four
    // balanced uses give dir = 0 but n = 4.
    if (c.n != 2 || c.dir != 0) return false;
  }
  return true;
}

}  // namespace brenlow::mesh
