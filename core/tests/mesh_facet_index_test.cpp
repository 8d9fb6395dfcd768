// The index of triangles by normal and box: it gives every triangle near in normal and place, and
// on a grid-meshed face or a polygon's fan only the few near the query.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "geometry/clip/facet_index.h"

namespace brenlow::mesh {
namespace {

using Entry = FacetIndex::Entry;

Entry triangle(Vec3d a, Vec3d b, Vec3d c) {
  const Vec3d n = normalised(cross(b - a, c - a));
  return {n, {std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y}), std::min({a.z, b.z, c.z})},
          {std::max({a.x, b.x, c.x}), std::max({a.y, b.y, c.y}), std::max({a.z, b.z, c.z})}};
}

bool near(const Entry& e, Vec3d normal, const Entry& q, double slack, double grow) {
  return std::fabs(e.n.x - normal.x) <= slack && std::fabs(e.n.y - normal.y) <= slack &&
         std::fabs(e.n.z - normal.z) <= slack && e.lo.x <= q.hi.x + grow && q.lo.x <= e.hi.x + grow &&
         e.lo.y <= q.hi.y + grow && q.lo.y <= e.hi.y + grow && e.lo.z <= q.hi.z + grow && q.lo.z <= e.hi.z + grow;
}

// A grid face of n x n squares in z = z0 (two triangles each, facing up or down), a fan over an
// n-gon in z = 1, and triangles of random place and normal.
std::vector<Entry> mixed(int n, std::mt19937& rng) {
  std::vector<Entry> out;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const Vec3d p{double(i), double(j), 0}, q{i + 1.0, double(j), 0}, r{i + 1.0, j + 1.0, 0}, s{double(i), j + 1.0, 0};
      out.push_back(triangle(p, q, r));
      out.push_back((i + j) % 7 == 0 ? triangle(p, r, s) : triangle(p, s, r));  // a few facing down
    }
  }
  for (int k = 1; k + 1 < n; ++k) {
    auto at = [&](int i) { return Vec3d{n / 2.0 * std::cos(6.283185307179586 * i / n), n / 2.0 * std::sin(6.283185307179586 * i / n), 1}; };
    out.push_back(triangle(at(0), at(k), at(k + 1)));
  }
  std::uniform_real_distribution<double> u(0, n);
  for (int k = 0; k < 4 * n; ++k) {
    const Vec3d a{u(rng), u(rng), u(rng) / n}, d{u(rng) / n, u(rng) / n, u(rng) / n}, e{u(rng) / n, u(rng) / n, 0.0};
    out.push_back(triangle(a, a + d, a + e));
  }
  return out;
}

TEST(FacetIndex, FindsEveryTriangleNearInNormalAndBox) {
  std::mt19937 rng(7);
  const std::vector<Entry> entries = mixed(24, rng);
  for (const double grow : {0.0, 1e-6, 0.3}) {
    const FacetIndex index(entries, 2e-4, grow);
    std::vector<std::uint32_t> found;
    for (const Entry& q : entries) {
      for (const double sense : {1.0, -1.0}) {
        const Vec3d normal = q.n * sense;
        index.find(normal, q.lo, q.hi, found);
        EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
        EXPECT_EQ(std::adjacent_find(found.begin(), found.end()), found.end());
        for (std::uint32_t i = 0; i < entries.size(); ++i) {
          if (near(entries[i], normal, q, 2e-4, grow)) {
            ASSERT_TRUE(std::binary_search(found.begin(), found.end(), i)) << i << " grow " << grow;
          }
        }
      }
    }
  }
}

TEST(FacetIndex, GridFacesAndFansGiveOnlyTheirNeighbours) {
  // 20,000 coplanar triangles of a grid face, and a fan of 198 over one spot: a query finds a few
  // neighbours of the same normal and none of the other.
  std::mt19937 rng(11);
  const std::vector<Entry> entries = mixed(100, rng);
  const FacetIndex index(entries, 2e-4, 1e-6);
  std::vector<std::uint32_t> found;
  std::size_t most = 0;
  for (const Entry& q : entries) {
    if (q.n.z > 0.5 && q.hi.z < 0.5) {  // the grid's triangles facing up
      index.find(q.n, q.lo, q.hi, found);
      most = std::max(most, found.size());
    }
    if (q.hi.z > 0.5 && q.lo.z >= 1.0) {  // the fan's triangles, asking for the opposite side
      index.find(q.n * -1.0, q.lo, q.hi, found);
      EXPECT_TRUE(found.empty());
    }
  }
  EXPECT_LE(most, 64u);
}

}  // namespace
}  // namespace brenlow::mesh
