// Thin triangles after a cut: needles collapsed, caps flipped away, the mesh closed and its
// volume kept; a mesh that is not closed is left as it is.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "clip_fixture.h"
#include "geometry/clip/clean_triangles.h"
#include "geometry/clip/sheets.h"

namespace brenlow::mesh {
namespace {

using testing::box;
using testing::volume;

// The spacing of floats at the unit box's farthest coordinate.
constexpr double kResolution = std::numeric_limits<float>::epsilon();

std::uint32_t add_vertex(MeshBuffers& m, float x, float y, float z) {
  m.vertices.insert(m.vertices.end(), {x, y, z});
  return static_cast<std::uint32_t>(m.vertices.size() / 3 - 1);
}

// Replaces triangle t (its three corners) by the given ones.
void replace(MeshBuffers& m, std::size_t t, std::initializer_list<std::uint32_t> by) {
  std::vector<std::uint32_t> rest(m.indices.begin(), m.indices.begin() + 3 * t);
  rest.insert(rest.end(), m.indices.begin() + 3 * t + 3, m.indices.end());
  rest.insert(rest.end(), by);
  m.indices = std::move(rest);
}

std::size_t find(const MeshBuffers& m, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  for (std::size_t t = 0; t < m.indices.size() / 3; ++t) {
    if (m.indices[3 * t] == a && m.indices[3 * t + 1] == b && m.indices[3 * t + 2] == c) return t;
  }
  ADD_FAILURE() << "no triangle " << a << " " << b << " " << c;
  return 0;
}

double least_height(const MeshBuffers& m) {
  double least = 1e300;
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    Vec3d p[3];
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t v = m.indices[t + k];
      p[k] = {m.vertices[3 * v], m.vertices[3 * v + 1], m.vertices[3 * v + 2]};
    }
    double longest = 0;
    for (int k = 0; k < 3; ++k) longest = std::max(longest, std::sqrt(dot(p[(k + 1) % 3] - p[k], p[(k + 1) % 3] - p[k])));
    const Vec3d n = cross(p[1] - p[0], p[2] - p[0]);
    least = std::min(least, std::sqrt(dot(n, n)) / longest);
  }
  return least;
}

// The unit box with the edge from corner 0 to corner 1 split a hair from corner 0: the two
// triangles at the split are needles.
MeshBuffers needles() {
  MeshBuffers m = box({0, 0, 0}, {1, 1, 1});
  const std::uint32_t r = add_vertex(m, 1e-7f, 0, 0);
  replace(m, find(m, 0, 3, 1), {0, 3, r, r, 3, 1});
  replace(m, find(m, 0, 1, 5), {0, r, 5, r, 1, 5});
  return m;
}

// The unit box whose top face holds a corner a hair off its diagonal: a cap along the diagonal.
MeshBuffers cap() {
  MeshBuffers m = box({0, 0, 0}, {1, 1, 1});
  const std::uint32_t c = add_vertex(m, 0.5f + 6e-8f, 0.5f - 6e-8f, 1);
  replace(m, find(m, 4, 5, 7), {4, 5, c, c, 5, 7, 4, c, 7});
  return m;
}

TEST(CleanTriangles, NeedlesAndCapsGoAndTheSolidStays) {
  const struct {
    const char* what;
    MeshBuffers mesh;
    std::size_t triangles;  // left
  } cases[] = {
      {"needles", needles(), 12},
      {"cap", cap(), 14},
      {"nothing thin", box({0, 0, 0}, {1, 1, 1}), 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MeshBuffers m = c.mesh;
    const double dist = flush_distance(m.vertices);
    ASSERT_TRUE(is_closed_oriented(m.indices));
    const std::size_t changed = clean_thin_triangles(m, dist, kResolution);
    EXPECT_EQ(changed == 0, c.mesh.indices.size() == m.indices.size() && least_height(c.mesh) >= dist);
    EXPECT_EQ(m.indices.size() / 3, c.triangles);
    EXPECT_TRUE(is_closed_oriented(m.indices));
    EXPECT_GE(least_height(m), dist);
    EXPECT_NEAR(volume(m), 1.0, 1e-6);
  }
}

TEST(CleanTriangles, ANeedleGoesWithoutTakingACornerOffItsFaces) {
  // A member 6.8 long whose edge under the top face's corner 4 is split 6e-6 below that corner:
  // two needles along the edge. Merging the corner onto the split point would tilt the long top
  // face (and lose volume); the split point goes onto the corner, along the edge it lies on,
  // whichever of the two is numbered first.
  for (const bool corner_first : {true, false}) {
    SCOPED_TRACE(corner_first ? "corner numbered first" : "split point numbered first");
    const MeshBuffers solid = box({0, 0, 0}, {6.8f, 0.2f, 0.3f});
    MeshBuffers m = solid;
    const std::uint32_t r = add_vertex(m, 0, 0, 0.3f - 6e-6f);
    replace(m, find(m, 0, 5, 4), {0, 5, r, r, 5, 4});
    replace(m, find(m, 0, 4, 6), {0, r, 6, r, 4, 6});
    if (!corner_first) {  // the split point takes number 4, the corner the last one
      for (std::uint32_t& i : m.indices) i = i == 4 ? r : i == r ? 4 : i;
      for (int k = 0; k < 3; ++k) std::swap(m.vertices[3 * 4 + k], m.vertices[3 * r + k]);
    }
    ASSERT_TRUE(is_closed_oriented(m.indices));
    const double dist = flush_distance(m.vertices);
    ASSERT_GT(dist, 6e-6);
    EXPECT_GT(clean_thin_triangles(m, dist, kResolution * 6.8), 0u);
    EXPECT_EQ(m.indices.size(), solid.indices.size());
    EXPECT_TRUE(is_closed_oriented(m.indices));
    EXPECT_NEAR(volume(m), volume(solid), 1e-12);
    for (std::size_t i = 0; i < m.vertices.size(); i += 3) {
      EXPECT_TRUE(m.vertices[i + 2] == 0 || m.vertices[i + 2] == 0.3f) << m.vertices[i + 2];
    }
  }
}

TEST(CleanTriangles, AMeshThatIsNotClosedIsLeftAsItIs) {
  MeshBuffers m = needles();
  m.indices.resize(m.indices.size() - 3);
  const MeshBuffers before = m;
  EXPECT_EQ(clean_thin_triangles(m, flush_distance(m.vertices), kResolution), 0u);
  EXPECT_EQ(m.indices, before.indices);
  EXPECT_EQ(m.vertices, before.vertices);
}

}  // namespace
}  // namespace brenlow::mesh
