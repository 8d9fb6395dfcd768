// Each closed shell of a mesh faced on its own: shells apart, nested, and nests that cannot be told.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "clip_fixture.h"
#include "geometry/clip/shell_orientation.h"

namespace brenlow::mesh {
namespace {

using testing::box;
using testing::combine;
using testing::volume;

MeshBuffers inward(MeshBuffers m) {
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) std::swap(m.indices[t + 1], m.indices[t + 2]);
  return m;
}

void append(MeshBuffers& to, const MeshBuffers& b) {
  const auto base = static_cast<std::uint32_t>(to.vertices.size() / 3);
  to.vertices.insert(to.vertices.end(), b.vertices.begin(), b.vertices.end());
  for (std::uint32_t i : b.indices) to.indices.push_back(i + base);
}

MeshBuffers all_of(std::initializer_list<MeshBuffers> parts) {
  MeshBuffers out;
  for (const MeshBuffers& p : parts) out = combine(out, p);
  return out;
}

TEST(ShellOrientation, EachShellFacesAsItsOwnVolumeAndItsNestTell) {
  const MeshBuffers big = box({0, 0, 0}, {10, 10, 10}), mid = box({2, 2, 2}, {8, 8, 8}), small = box({4, 4, 4}, {6, 6, 6});
  const MeshBuffers apart = box({20, 0, 0}, {22, 2, 2});
  struct Case {
    std::string name;
    MeshBuffers mesh;
    bool changed;        // whether any triangle is turned or left out
    double volume;       // of the result
    std::size_t shells;  // kept, of 12 triangles each
  };
  const std::vector<Case> cases = {
      {"one box facing in", inward(big), true, 1000, 1},
      {"boxes apart, one facing in", all_of({inward(big), apart}), true, 1008, 2},
      {"boxes apart, both facing out", all_of({big, apart}), false, 1008, 2},
      {"box in a box, both facing out", all_of({big, mid}), true, 1000, 1},
      {"box in a box, both facing in", all_of({inward(big), inward(mid)}), true, 1000, 1},
      {"the inner box first", all_of({mid, big}), true, 1000, 1},
      {"a cavity", all_of({big, inward(mid)}), false, 1000 - 216, 2},
      {"a cavity, inside out", all_of({inward(big), mid}), true, 1000 - 216, 2},
      {"an island in a cavity", all_of({big, inward(mid), small}), false, 1000 - 216 + 8, 3},
      {"three boxes nested facing out", all_of({big, mid, small}), true, 1000, 1},
      {"a box in a box in a cavity", all_of({big, inward(mid), small, box({4.5f, 4.5f, 4.5f}, {5.5f, 5.5f, 5.5f})}),
       true, 1000 - 216 + 8, 3},
      {"a nest beside a box facing in", all_of({inward(big), mid, inward(apart)}), true, 1000 - 216 + 8, 3},
  };
  for (const Case& c : cases) {
    const FacedShells f = faced_outwards({c.mesh.vertices, c.mesh.indices});
    EXPECT_FALSE(f.undecided) << c.name;
    EXPECT_EQ(f.indices.has_value(), c.changed) << c.name;
    const std::vector<std::uint32_t>& idx = f.indices ? *f.indices : c.mesh.indices;
    EXPECT_NEAR(volume(c.mesh.vertices, idx), c.volume, 1e-9) << c.name;
    EXPECT_EQ(idx.size(), 36 * c.shells) << c.name;
  }
}

TEST(ShellOrientation, ANestThatCannotBeToldIsUndecidedOnlyWhereShellsFaceDifferentWays) {
  const MeshBuffers b = box({0, 0, 0}, {1, 1, 1});
  // One box written twice, facing opposite ways: every look starts on the other shell.
  const MeshBuffers twice = combine(b, inward(b));
  const FacedShells f = faced_outwards({twice.vertices, twice.indices});
  EXPECT_TRUE(f.undecided);
  EXPECT_FALSE(f.indices);
  // Written twice facing one way, or inwards both: each is turned on its own.
  const MeshBuffers same = combine(b, b);
  EXPECT_FALSE(faced_outwards({same.vertices, same.indices}).undecided);
  EXPECT_FALSE(faced_outwards({same.vertices, same.indices}).indices);
  const MeshBuffers in = combine(inward(b), inward(b));
  const FacedShells g = faced_outwards({in.vertices, in.indices});
  ASSERT_TRUE(g.indices);
  EXPECT_NEAR(volume(in.vertices, *g.indices), 2.0, 1e-12);
}

TEST(ShellOrientation, ItemsBoundTheirUnionNeverACavityOfEachOther) {
  // A big box facing in and a small one inside it facing out, as two items: two solids, their
  // union the big box; as one item, a hollow solid written inside out.
  const MeshBuffers m = combine(inward(box({0, 0, 0}, {10, 10, 10})), box({2, 2, 2}, {8, 8, 8}));
  const std::vector<std::uint32_t> items{0, 36};
  const FacedShells two = faced_outwards_by_item({m.vertices, m.indices}, items);
  ASSERT_TRUE(two.indices);
  EXPECT_NEAR(volume(m.vertices, *two.indices), 1000, 1e-9);
  const FacedShells one = faced_outwards({m.vertices, m.indices});
  ASSERT_TRUE(one.indices);
  EXPECT_NEAR(volume(m.vertices, *one.indices), 1000 - 216, 1e-9);
}

TEST(ShellOrientation, ManyShellsApartOrInOneShellAreEachFacedOnTheirOwn) {
  // 2,000 boxes apart, every other one facing in; then the same inside one big box facing in
  // (cavities of a hollow solid written inside out), and facing out with the big box (counted
  // twice: the big box alone).
  MeshBuffers apart, hollow_in, twice;
  const MeshBuffers big = box({-1, -1, -1}, {151, 121, 2});
  hollow_in = inward(big);
  twice = big;
  for (int k = 0; k < 2000; ++k) {
    const float x = static_cast<float>(3 * (k % 50)), y = static_cast<float>(3 * (k / 50));
    const MeshBuffers b = box({x, y, 0}, {x + 2, y + 2, 1});
    append(apart, k % 2 ? inward(b) : b);
    append(hollow_in, b);
    append(twice, b);
  }
  const double big_volume = 152.0 * 122.0 * 3.0;
  for (const auto& [mesh, want, kept] : {std::tuple{&apart, 2000 * 4.0, 2000u}, std::tuple{&hollow_in, big_volume - 8000, 2001u},
                                         std::tuple{&twice, big_volume, 1u}}) {
    const FacedShells f = faced_outwards({mesh->vertices, mesh->indices});
    ASSERT_TRUE(f.indices);
    EXPECT_NEAR(volume(mesh->vertices, *f.indices), want, 1e-6);
    EXPECT_EQ(f.indices->size(), 36 * std::size_t{kept});
  }
}

}  // namespace
}  // namespace brenlow::mesh

namespace brenlow::mesh {
namespace {

// Boxes of one mesh whose corners at one point are one vertex.
MeshBuffers welded(std::initializer_list<MeshBuffers> parts) {
  MeshBuffers out;
  for (const MeshBuffers& p : parts) {
    for (std::size_t k = 0; k < p.indices.size(); ++k) {
      const std::uint32_t v = p.indices[k];
      const float* q = &p.vertices[3 * std::size_t{v}];
      std::uint32_t at = 0;
      while (at < out.vertices.size() / 3 && !(out.vertices[3 * at] == q[0] && out.vertices[3 * at + 1] == q[1] &&
                                                out.vertices[3 * at + 2] == q[2])) {
        ++at;
      }
      if (at == out.vertices.size() / 3) out.vertices.insert(out.vertices.end(), q, q + 3);
      out.indices.push_back(at);
    }
  }
  return out;
}

TEST(ShellOrientation, ShellsSharingACornerOrAnEdgeByIndexAreEachTheirOwn) {
  const MeshBuffers a = box({0, 0, 0}, {2, 2, 2});
  struct Case {
    std::string name;
    MeshBuffers mesh;
    double volume;
  };
  const std::vector<Case> cases = {
      {"a corner, one inside out", welded({a, inward(box({2, 2, 2}, {4, 4, 4}))}), 16},
      {"a corner, the smaller inside out", welded({a, inward(box({2, 2, 2}, {3, 3, 3}))}), 9},
      {"an edge, one inside out", welded({a, inward(box({2, 2, 0}, {4, 4, 2}))}), 16},
      {"an edge, both inside out", welded({inward(a), inward(box({2, 0, 2}, {3, 2, 3}))}), 10},
  };
  for (const Case& c : cases) {
    const FacedShells f = faced_outwards({c.mesh.vertices, c.mesh.indices});
    EXPECT_FALSE(f.undecided) << c.name;
    ASSERT_TRUE(f.indices) << c.name;
    EXPECT_NEAR(volume(c.mesh.vertices, *f.indices), c.volume, 1e-9) << c.name;
    EXPECT_EQ(f.indices->size(), c.mesh.indices.size()) << c.name;
  }
}

TEST(ShellOrientation, ANestOfAnyDepthBoundsItsOutermostShellOrItsLayers) {
  // Boxes one inside the next, all facing out (the outermost alone bounds), or facing out and in
  // by turns (each a layer), or that nest written inside out: from 17 deep to 1,000.
  for (int n : {17, 18, 19, 1000}) {
    for (int kind = 0; kind < 3; ++kind) {
      MeshBuffers m;
      double layers = 0;
      for (int k = 0; k < n; ++k) {
        const float lo = 0.01f * static_cast<float>(k), hi = 30.0f - lo;
        const MeshBuffers b = box({lo, lo, lo}, {hi, hi, hi});
        const double v = std::pow(static_cast<double>(hi) - static_cast<double>(lo), 3);
        layers += k % 2 ? -v : v;
        append(m, (kind == 0 || k % 2 == 0) != (kind == 2) ? b : inward(b));
      }
      const FacedShells f = faced_outwards({m.vertices, m.indices});
      const std::string name = std::to_string(n) + (kind == 0 ? " outward" : kind == 1 ? " alternating" : " inside out");
      EXPECT_FALSE(f.undecided) << name;
      EXPECT_EQ(f.indices.has_value(), kind != 1) << name;  // the layers as they are face the right way
      const std::vector<std::uint32_t>& idx = f.indices ? *f.indices : m.indices;
      EXPECT_NEAR(volume(m.vertices, idx), kind == 0 ? 27000.0 : layers, 1e-6 * 27000) << name;
      EXPECT_EQ(idx.size(), kind == 0 ? 36 : m.indices.size()) << name;
    }
  }
}

}  // namespace
}  // namespace brenlow::mesh
