// Mesh quantities: volumes, oriented areas, planar surfaces, the shell class and the volume
// decision on cubes, open boxes, flat and doubled surfaces; the shadow raster and the rule for
// meshes that lack a half-space clip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "qto/drift.h"
#include "qto/qto.h"
#include "qto/qto_pass.h"

namespace brenlow::mesh {
namespace {

struct Mesh {
  std::vector<float> v;
  std::vector<std::uint32_t> i;
};

// Corner k of the box [o, o + edge]^3 is (k & 1, k & 2, k & 4) scaled.
Mesh cube(float edge = 1.0f, float ox = 0.0f, float oy = 0.0f, float oz = 0.0f) {
  Mesh m;
  for (int k = 0; k < 8; ++k) {
    m.v.push_back(ox + ((k & 1) ? edge : 0.0f));
    m.v.push_back(oy + ((k & 2) ? edge : 0.0f));
    m.v.push_back(oz + ((k & 4) ? edge : 0.0f));
  }
  // Outward, counter-clockwise seen from outside: bottom, top, -y, +y, -x, +x (two each).
  m.i = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4, 2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
  return m;
}

Mesh reversed(Mesh m) {
  for (std::size_t t = 0; t + 2 < m.i.size(); t += 3) std::swap(m.i[t + 1], m.i[t + 2]);
  return m;
}

// Every triangle gets its own three vertices: nothing is shared until welded.
Mesh unshared(const Mesh& m) {
  Mesh out;
  for (std::uint32_t k : m.i) {
    for (int a = 0; a < 3; ++a) out.v.push_back(m.v[3 * k + a]);
    out.i.push_back(static_cast<std::uint32_t>(out.i.size()));
  }
  return out;
}

MeshQuantities measure(const Mesh& m, float scale = 1.0f) { return mesh_quantities(m.v, m.i, scale); }

void expect_unit_cube(const MeshQuantities& q, float tol) {
  EXPECT_EQ(q.mesh_quality, "closed");
  EXPECT_EQ(q.volume_method, "mesh");
  EXPECT_TRUE(q.volume_reliable);
  EXPECT_NEAR(q.volume_m3, 1.0f, tol);
  EXPECT_NEAR(q.aabb_volume_m3, 1.0f, tol);
  EXPECT_TRUE(std::isnan(q.volume_prism_bound_m3));
  EXPECT_NEAR(q.surface_area_m2, 6.0f, tol);
  EXPECT_NEAR(q.area_top_m2, 1.0f, tol);
  EXPECT_NEAR(q.area_bottom_m2, 1.0f, tol);
  EXPECT_NEAR(q.area_side_m2, 4.0f, tol);
  EXPECT_EQ(q.area_inclined_m2, 0.0f);
  ASSERT_EQ(q.surface_count, 6u);
  ASSERT_EQ(q.surfaces.size(), 6u);
  const float normals[6][3] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
  for (int k = 0; k < 6; ++k) {
    EXPECT_NEAR(q.surfaces[k].area_m2, 1.0f, tol) << k;
    EXPECT_EQ(q.surfaces[k].nx, normals[k][0]) << k;
    EXPECT_EQ(q.surfaces[k].ny, normals[k][1]) << k;
    EXPECT_EQ(q.surfaces[k].nz, normals[k][2]) << k;
  }
  EXPECT_NEAR(q.largest_surface_m2, 1.0f, tol);
  EXPECT_NEAR(q.smallest_surface_m2, 1.0f, tol);
}

TEST(MeshQuantities, ClosedCubeInEveryForm) {
  const struct {
    const char* name;
    Mesh mesh;
    float scale;
    float signed_volume;
    float tol;
  } cases[] = {
      {"shared corners", cube(), 1.0f, 1.0f, 0.0f},
      {"reversed winding", reversed(cube()), 1.0f, -1.0f, 0.0f},
      {"millimetres", cube(1000.0f), 0.001f, 1.0f, 1e-5f},
      {"36 unshared corners", unshared(cube()), 1.0f, 1.0f, 0.0f},
      {"far from the origin", cube(1.0f, 50000.0f, -70000.0f, 120.0f), 1.0f, 1.0f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MeshQuantities q = measure(c.mesh, c.scale);
    expect_unit_cube(q, c.tol);
    EXPECT_NEAR(q.volume_mesh_m3, c.signed_volume, c.tol);
  }
}

TEST(MeshQuantities, WeldingJoinsCornersWithinATenthOfAMillimetre) {
  // The 24-corner cube's raw census is unbalanced; the weld cell (0.1 mm) follows the unit.
  const Mesh mm = unshared(cube(1000.0f));
  EXPECT_FALSE(edge_balance_check(mm.i).balanced);
  EXPECT_EQ(classify_shell(mm.v, mm.i, 0.001f, 1e9f, 1e9f), "closed");
  // Moved by 0.3 mm (0.3 native units): beyond the cell, the corners no longer meet.
  Mesh gap = mm;
  gap.v[0] += 0.3f;
  EXPECT_EQ(classify_shell(gap.v, gap.i, 0.001f, 1e9f, 1e9f), "open_shell");
}

TEST(MeshQuantities, OpenBoxKeepsItsMeshVolume) {
  Mesh m = cube();
  m.i.erase(m.i.begin() + 6, m.i.begin() + 12);  // no top
  const MeshQuantities q = measure(m);
  EXPECT_EQ(q.mesh_quality, "open_shell");
  EXPECT_EQ(q.volume_method, "mesh_open");
  EXPECT_TRUE(q.volume_reliable);
  EXPECT_FLOAT_EQ(q.volume_prism_bound_m3, 1.0f);
  EXPECT_FLOAT_EQ(q.volume_m3, 0.6666667f);
  EXPECT_FLOAT_EQ(q.surface_area_m2, 5.0f);
  EXPECT_FLOAT_EQ(q.area_top_m2, 0.0f);
  EXPECT_EQ(q.surface_count, 5u);
}

TEST(MeshQuantities, OpenShellWithImplausibleVolumeFallsBackToThePrism) {
  // Two faces of a cube that meet at an edge, both through the box minimum: their mesh volume
  // is 0, which an open shell never keeps.
  Mesh m = cube(1.0f);
  m.i = {0, 2, 3, 0, 3, 1, 0, 4, 6, 0, 6, 2};  // bottom and -x: both through the box minimum
  const MeshQuantities q = measure(m);
  EXPECT_EQ(q.mesh_quality, "open_shell");
  EXPECT_EQ(q.volume_method, "prism_fallback");
  EXPECT_FALSE(q.volume_reliable);
  EXPECT_FLOAT_EQ(q.volume_m3, q.volume_prism_bound_m3);
  EXPECT_GT(q.volume_prism_bound_m3, 0.0f);
}

TEST(MeshQuantities, SurfacesWithoutRoomAreDegenerate) {
  Mesh flat;
  flat.v = {0, 0, 0, 2, 0, 0, 2, 3, 0, 0, 3, 0};
  flat.i = {0, 1, 2, 0, 2, 3};
  Mesh twin = cube();
  const Mesh back = reversed(cube());
  twin.i.insert(twin.i.end(), back.i.begin(), back.i.end());
  const struct {
    const char* name;
    Mesh mesh;
    float area;
  } cases[] = {{"flat rectangle", flat, 6.0f}, {"every face with its reversed twin", twin, 12.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MeshQuantities q = measure(c.mesh);
    EXPECT_EQ(q.mesh_quality, "degenerate");
    EXPECT_EQ(q.volume_method, "prism_fallback");
    EXPECT_EQ(q.volume_m3, 0.0f);
    EXPECT_EQ(q.volume_prism_bound_m3, 0.0f);
    EXPECT_FALSE(q.volume_reliable);
    EXPECT_FLOAT_EQ(q.surface_area_m2, c.area);  // areas and surfaces are still reported
    EXPECT_GT(q.surface_count, 0u);
  }
}

TEST(MeshQuantities, BrokenClosedShellsAreNeverClosed) {
  Mesh doubled = cube();
  doubled.i.insert(doubled.i.end(), {0, 2, 3});  // a bottom triangle twice, same winding
  Mesh ragged = cube();
  ragged.i.push_back(0);  // a trailing partial triple
  // The whole cube twice in one winding, in a box (an unused corner) large enough for the
  // doubled volume: the edges balance, but every face counts twice.
  Mesh doubled_only = cube();
  const std::vector<std::uint32_t> again = cube().i;
  doubled_only.i.insert(doubled_only.i.end(), again.begin(), again.end());
  doubled_only.v.insert(doubled_only.v.end(), {2, 2, 2});
  for (const Mesh* m : {&doubled, &ragged, &doubled_only}) {
    const MeshQuantities q = measure(*m);
    EXPECT_EQ(q.mesh_quality, "open_shell");
  }
  EXPECT_FLOAT_EQ(measure(doubled).volume_mesh_m3, 1.0f);  // the doubled bottom adds nothing
  EXPECT_TRUE(edge_balance_check(doubled_only.i).balanced);
  EXPECT_TRUE(edge_balance_check(doubled_only.i).over_shared);
}

TEST(MeshQuantities, TooLittleInputGivesTheEmptyRecord) {
  const std::vector<float> nine(9, 0.5f);
  const struct {
    std::vector<float> v;
    std::vector<std::uint32_t> i;
  } cases[] = {{{}, {}}, {{0, 0, 0, 1, 0, 0}, {0, 1, 1}}, {nine, {0, 1}}};
  for (const auto& c : cases) {
    const MeshQuantities q = mesh_quantities(c.v, c.i, 1.0f);
    EXPECT_EQ(q.mesh_quality, "degenerate");
    EXPECT_EQ(q.volume_method, "prism_fallback");
    EXPECT_TRUE(q.surfaces.empty());
    EXPECT_EQ(q.surface_count, 0u);
    for (float x : {q.volume_m3, q.volume_mesh_m3, q.volume_prism_bound_m3, q.aabb_volume_m3, q.surface_area_m2,
                    q.largest_surface_m2, q.smallest_surface_m2}) {
      EXPECT_EQ(x, 0.0f);
    }
    EXPECT_FALSE(q.volume_reliable);
  }
}

TEST(MeshQuantities, IndicesBeyondTheVerticesAreLeftOutOfTheSweep) {
  Mesh m = cube();
  m.i.insert(m.i.end(), {0, 1, 4000000000u});
  const MeshQuantities q = measure(m);
  EXPECT_FLOAT_EQ(q.surface_area_m2, 6.0f);
  EXPECT_FLOAT_EQ(q.volume_mesh_m3, 1.0f);
  EXPECT_EQ(q.mesh_quality, "open_shell");  // yet the census sees the dangling edges
}

TEST(MeshQuantities, UpFacingThresholdIsTheSinglePrecisionConstant) {
  // A triangle whose normal's z lies between 0.94f (0.9399999976) and the decimal's next float
  // up (0.9400000274): up-facing by the float constant.
  const double nz_target = 0.9400000125;
  const float k = static_cast<float>(std::sqrt(1.0 / (nz_target * nz_target) - 1.0));
  Mesh m;
  m.v = {0, 0, 0, 1, 0, -k, 0, 1, 0};
  m.i = {0, 1, 2};
  const double nz = 1.0 / std::sqrt(1.0 + static_cast<double>(k) * k);
  ASSERT_GT(nz, static_cast<double>(0.94f));
  ASSERT_LT(nz, 0.9400000274181365);
  const MeshQuantities q = measure(m);
  EXPECT_GT(q.area_top_m2, 0.0f);
  EXPECT_EQ(q.area_inclined_m2, 0.0f);
  EXPECT_EQ(q.surface_area_m2, q.area_top_m2);
}

TEST(MeshQuantities, OrientationBuckets) {
  // One triangle tilted about the x axis by each angle: its normal's z decides the bucket.
  const struct {
    double degrees;
    int bucket;  // 0 top, 1 bottom, 2 side, 3 inclined
  } cases[] = {{0, 0}, {19, 0}, {21, 3}, {45, 3}, {69, 3}, {71, 2}, {90, 2}, {135, 3}, {180, 1}};
  for (const auto& c : cases) {
    const double a = c.degrees * M_PI / 180.0;
    Mesh m;
    m.v = {0, 0, 0, 1, 0, 0, 0, static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
    m.i = {0, 1, 2};
    const MeshQuantities q = measure(m);
    const float got[4] = {q.area_top_m2, q.area_bottom_m2, q.area_side_m2, q.area_inclined_m2};
    for (int b = 0; b < 4; ++b) {
      if (b == c.bucket) {
        EXPECT_NEAR(got[b], 0.5f, 1e-6f) << c.degrees;
      } else {
        EXPECT_EQ(got[b], 0.0f) << c.degrees << " bucket " << b;
      }
    }
  }
}

TEST(MeshQuantities, TinySurfacesAreCountedButNeverTheSmallest) {
  Mesh m = cube();
  const std::uint32_t base = 8;
  m.v.insert(m.v.end(), {5, 5, 5, 5.001f, 5, 5, 5, 5, 5.001f});  // a 5e-7 m2 sliver facing -y
  m.i.insert(m.i.end(), {base, base + 1, base + 2});
  const MeshQuantities q = measure(m);
  EXPECT_EQ(q.surface_count, 6u);  // same orientation as the -y face: it adds into it
  Mesh lone;
  lone.v = {0, 0, 0, 0.001f, 0, 0, 0, 0, 0.001f, 0, 0, 0, 1, 0, 0, 0, 1, 0};
  lone.i = {0, 1, 2, 3, 4, 5};
  const MeshQuantities s = measure(lone);
  ASSERT_EQ(s.surface_count, 2u);
  EXPECT_LT(s.surfaces[1].area_m2, 1e-6f);
  EXPECT_FLOAT_EQ(s.smallest_surface_m2, 0.5f);
  EXPECT_FLOAT_EQ(s.largest_surface_m2, 0.5f);
}

TEST(MeshQuantities, ManyOrientationsKeepEverySurface) {
  // A faceted sphere has far more than 64 quantised normals: every key survives the move from
  // the short list to the ordered map, each once, in area-then-normal order.
  Mesh m;
  const int rings = 24, segs = 48;
  for (int r = 0; r <= rings; ++r) {
    const double th = M_PI * r / rings;
    for (int s = 0; s < segs; ++s) {
      const double ph = 2 * M_PI * s / segs;
      m.v.push_back(static_cast<float>(std::sin(th) * std::cos(ph)));
      m.v.push_back(static_cast<float>(std::sin(th) * std::sin(ph)));
      m.v.push_back(static_cast<float>(std::cos(th)));
    }
  }
  std::set<std::tuple<int, int, int>> keys;
  for (int r = 0; r < rings; ++r) {
    for (int s = 0; s < segs; ++s) {
      const auto at = [&](int rr, int ss) { return static_cast<std::uint32_t>(rr * segs + (ss % segs)); };
      m.i.insert(m.i.end(), {at(r, s), at(r + 1, s), at(r + 1, s + 1), at(r, s), at(r + 1, s + 1), at(r, s + 1)});
    }
  }
  const MeshQuantities q = measure(m);
  double sum = 0.0;
  for (std::size_t k = 0; k < q.surfaces.size(); ++k) {
    const PlanarSurface& s = q.surfaces[k];
    sum += s.area_m2;
    EXPECT_TRUE(keys.emplace(std::lround(s.nx * 10), std::lround(s.ny * 10), std::lround(s.nz * 10)).second);
    if (k > 0) {
      const PlanarSurface& p = q.surfaces[k - 1];
      EXPECT_TRUE(p.area_m2 > s.area_m2 || (p.area_m2 == s.area_m2 && std::tie(p.nx, p.ny, p.nz) < std::tie(s.nx, s.ny, s.nz)));
    }
  }
  EXPECT_GT(q.surface_count, 64u);
  EXPECT_EQ(q.surface_count, q.surfaces.size());
  EXPECT_NEAR(sum, q.surface_area_m2, 1e-3);
  EXPECT_EQ(q.mesh_quality, "closed");  // the poles' slivers are skipped; the shell still closes
}

TEST(MeshQuantities, VolumesThatOverflowOrUnderflowAreNotReliable) {
  Mesh open = cube();
  open.i.erase(open.i.begin() + 6, open.i.begin() + 12);  // no top
  const struct {
    const char* name;
    Mesh mesh;
    float scale;
  } cases[] = {
      {"closed, 1E13 m on a side", cube(1e13f), 1.0f},
      {"closed, in units of 7E12 m", cube(), 7e12f},
      {"closed, 1E-14 m on a side: no normal number", cube(), 1e-14f},
      {"closed, 1E-13 m on a side: its triangles vanish", cube(1e-13f), 1.0f},
      {"open, in units of 7E12 m", open, 7e12f},
      {"open, 1E-14 m on a side", open, 1e-14f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MeshQuantities q = measure(c.mesh, c.scale);
    EXPECT_FALSE(q.volume_reliable) << q.volume_m3 << " " << q.mesh_quality << " " << q.volume_method;
  }
  // At the ends of the range of sound length scales a cubic unit is measured, and relied on.
  for (const float scale : {2.3e-13f, 6.9e12f}) {
    const MeshQuantities q = measure(cube(), scale);
    EXPECT_TRUE(q.volume_reliable) << scale;
    EXPECT_FLOAT_EQ(q.volume_m3, scale * scale * scale);
  }
}

// The unit cube stretched to ex by ey by ez.
Mesh box(float ex, float ey, float ez) {
  Mesh m = cube();
  for (std::size_t k = 0; k < m.v.size(); k += 3) {
    m.v[k] *= ex;
    m.v[k + 1] *= ey;
    m.v[k + 2] *= ez;
  }
  return m;
}

TEST(MeshQuantities, AreasThatOverflowOrCollapseAreNoMeasurement) {
  const auto areas = [](const MeshQuantities& q) {
    std::vector<float> a{q.surface_area_m2, q.area_top_m2,        q.area_bottom_m2,     q.area_side_m2,
                         q.area_inclined_m2, q.largest_surface_m2, q.smallest_surface_m2};
    for (const PlanarSurface& s : q.surfaces) a.push_back(s.area_m2);
    return a;
  };
  // A sheet 1E20 m wide and 1 mm thick: its faces overflow, its edges and its volume do not.
  const MeshQuantities sheet = measure(box(1e20f, 1e20f, 1e-3f));
  EXPECT_TRUE(std::isnan(sheet.surface_area_m2) && std::isnan(sheet.area_top_m2) &&
              std::isnan(sheet.area_bottom_m2) && std::isnan(sheet.largest_surface_m2));
  EXPECT_FLOAT_EQ(sheet.area_side_m2, 4e17f);
  EXPECT_EQ(sheet.area_inclined_m2, 0.0f);
  EXPECT_FLOAT_EQ(sheet.smallest_surface_m2, 1e17f);
  EXPECT_EQ(std::count_if(sheet.surfaces.begin(), sheet.surfaces.end(),
                          [](const PlanarSurface& s) { return std::isnan(s.area_m2); }),
            2);
  EXPECT_TRUE(sheet.volume_reliable);
  EXPECT_FLOAT_EQ(sheet.volume_m3, 1e37f);

  // A cube whose faces overflow: every area but the inclined one, which has no triangle.
  for (const auto& [edge, scale] : {std::pair{1e20f, 1.0f}, std::pair{1e7f, 6.9e12f}}) {
    const MeshQuantities q = measure(cube(edge), scale);
    std::vector<float> a = areas(q);
    EXPECT_EQ(a[4], 0.0f);
    a.erase(a.begin() + 4);
    for (float x : a) EXPECT_TRUE(std::isnan(x)) << x << " " << edge << " " << scale;
    EXPECT_FALSE(q.volume_reliable);
  }

  // Every area of these is lost: fallen below the normal numbers, or to zero for a mesh that
  // encloses room.
  const struct {
    const char* name;
    Mesh mesh;
    float scale;
  } lost[] = {
      {"closed, 5E-7 m on a side: every triangle too small to measure", cube(5e-7f), 1.0f},
      {"closed, in units of 1E-20 m: square units below the normal numbers", cube(), 1e-20f},
      {"flat, in units of 1E-20 m", box(1.0f, 1.0f, 0.0f), 1e-20f},
  };
  for (const auto& c : lost) {
    SCOPED_TRACE(c.name);
    const MeshQuantities q = measure(c.mesh, c.scale);
    for (float a : areas(q)) EXPECT_TRUE(std::isnan(a)) << a << " " << q.mesh_quality;
    EXPECT_FALSE(q.volume_reliable);
  }

  // A flat mesh whose triangles are too small to measure has no area, and says so; at the ends of
  // the range of sound length scales every area is measured.
  const MeshQuantities speck = measure(box(5e-7f, 5e-7f, 0.0f));
  EXPECT_EQ(speck.mesh_quality, "degenerate");
  for (float a : areas(speck)) EXPECT_EQ(a, 0.0f);
  for (const float scale : {2.3e-13f, 6.9e12f}) {
    const MeshQuantities q = measure(cube(), scale);
    EXPECT_FLOAT_EQ(q.surface_area_m2, 6.0f * scale * scale) << scale;
    EXPECT_FLOAT_EQ(q.largest_surface_m2, scale * scale) << scale;
  }
}

TEST(MeshQuantities, UnclippedMeshesAreNotReliable) {
  const struct {
    std::string_view in, out;
  } cases[] = {{"mesh", "mesh_unclipped"}, {"mesh_open", "mesh_unclipped"}, {"prism_fallback", "prism_fallback"}};
  for (const auto& c : cases) {
    MeshQuantities q = measure(cube());
    q.volume_method = c.in;
    const MeshQuantities m = mark_unclipped(q);
    EXPECT_EQ(m.volume_method, c.out);
    EXPECT_FALSE(m.volume_reliable);
    EXPECT_EQ(m.volume_m3, q.volume_m3);
    EXPECT_EQ(m.surface_count, q.surface_count);
  }
}

TEST(ProjectedArea, ShadowsOnTheRaster) {
  const Mesh c = cube(2.0f);
  // Every face's shadow on x-y falls within the 2 x 2 square (side faces are edge-on).
  EXPECT_FLOAT_EQ(projected_area(c.v, c.i, 0, 1, 0, 2, 0, 2), 4.0f);
  Mesh tri;
  tri.v = {0, 0, 0, 4, 0, 0, 0, 4, 0};
  tri.i = {0, 2, 1};  // either winding counts
  EXPECT_NEAR(projected_area(tri.v, tri.i, 0, 1, 0, 4, 0, 4), 8.0f, 4.0f * 16.0f / 256.0f);
  EXPECT_EQ(projected_area(tri.v, tri.i, 0, 2, 0, 4, 0, 0), 0.0f);  // empty rectangle
  EXPECT_EQ(projected_area(tri.v, tri.i, 0, 2, 0, 4, 0, 4), 0.0f);  // edge-on
  tri.i = {0, 1, 7};
  EXPECT_EQ(projected_area(tri.v, tri.i, 0, 1, 0, 4, 0, 4), 0.0f);  // beyond the vertices
}

// Every cell centre of the rectangle tested against every triangle: what the raster must give.
float projected_area_every_cell(const Mesh& m, float lo_a, float hi_a, float lo_b, float hi_b) {
  const float w = std::max(hi_a - lo_a, hi_b - lo_b) / 256.0f;
  const int na = std::clamp(static_cast<int>(std::ceil((hi_a - lo_a) / w)), 1, 256);
  const int nb = std::clamp(static_cast<int>(std::ceil((hi_b - lo_b) / w)), 1, 256);
  const float wa = (hi_a - lo_a) / na, wb = (hi_b - lo_b) / nb;
  int marked = 0;
  for (int r = 0; r < nb; ++r) {
    for (int c = 0; c < na; ++c) {
      const float ca = lo_a + (c + 0.5f) * wa, cb = lo_b + (r + 0.5f) * wb;
      for (std::size_t t = 0; t + 2 < m.i.size(); t += 3) {
        float pa[3], pb[3];
        for (int k = 0; k < 3; ++k) {
          pa[k] = m.v[3 * m.i[t + k]];
          pb[k] = m.v[3 * m.i[t + k] + 1];
        }
        if (std::fabs((pa[1] - pa[0]) * (pb[2] - pb[0]) - (pa[2] - pa[0]) * (pb[1] - pb[0])) < 1e-12f) continue;
        bool pos = false, neg = false;
        for (int k = 0; k < 3; ++k) {
          const int j = (k + 1) % 3;
          const float e = (pa[j] - pa[k]) * (cb - pb[k]) - (pb[j] - pb[k]) * (ca - pa[k]);
          pos |= e > 0.0f;
          neg |= e < 0.0f;
        }
        if (!(pos && neg)) {
          ++marked;
          break;
        }
      }
    }
  }
  return static_cast<float>(marked) * wa * wb;
}

TEST(ProjectedArea, MarksExactlyTheCellsWhoseCentresAreCovered) {
  // Random slivers, fans and large triangles, some with corners on cell centres and beyond the
  // rectangle: the raster marks the same cells as a test of every centre.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-0.2f, 3.2f);
  for (int round = 0; round < 40; ++round) {
    Mesh m;
    // Some rounds pile many triangles on one another, so that rows fill up before their last
    // triangles come and only the cells still free are looked at.
    const int triangles = round % 5 == 1 ? 60 : 12;
    for (int t = 0; t < triangles; ++t) {
      for (int k = 0; k < 3; ++k) {
        float x = u(rng), y = u(rng);
        if (round % 4 == 0) {  // snap to the cell centres of a 3 x 2 rectangle
          x = (std::floor(x * 256.0f / 3.0f) + 0.5f) * 3.0f / 256.0f;
          y = (std::floor(y * 256.0f / 3.0f) + 0.5f) * 3.0f / 256.0f;
        }
        m.v.insert(m.v.end(), {x, round % 3 == 0 && k == 2 ? m.v[m.v.size() - 2] + 1e-4f : y, 0.0f});
        m.i.push_back(static_cast<std::uint32_t>(m.i.size()));
      }
    }
    EXPECT_EQ(projected_area(m.v, m.i, 0, 1, 0.0f, 3.0f, 0.0f, 2.0f),
              projected_area_every_cell(m, 0.0f, 3.0f, 0.0f, 2.0f))
        << round;
  }
}

TEST(QtoRows, UnclippedMeshesGiveUnreliableRows) {
  QtoColumns s;
  for (bool unclipped : {false, true}) {
    ProductMesh m;
    const Mesh c = cube();
    m.vertices = c.v;
    m.indices = c.i;
    m.halfspace_unclipped = unclipped;
    mesh_qto_sink(s, std::move(m));
  }
  flush_qto_rows(s);
  ASSERT_EQ(s.guid.size(), 2u);
  EXPECT_EQ(s.volume_method[0], "mesh");
  EXPECT_TRUE(s.volume_reliable[0]);
  EXPECT_EQ(s.volume_method[1], "mesh_unclipped");
  EXPECT_FALSE(s.volume_reliable[1]);
  EXPECT_EQ(s.volume_m3[1], 1.0f);
  EXPECT_EQ(s.surface_index.size(), 12u);
}

TEST(Drift, EmptyMeshMeasuresFromItsOrigin) {
  // No triangles left (its cutters removed): a zero box, and the drift is the distance from the
  // mesh origin to the placement.
  ProductMesh m;
  m.origin = {10.0, 0.0, 0.0};
  m.translation = {10.0, 3.0, 4.0};
  const DriftRecord r = drift_record(m, 1.0f);
  EXPECT_EQ(r.triangle_count, 0u);
  EXPECT_EQ(r.bbox_min, (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(r.surface_area, 0.0f);
  EXPECT_EQ(r.volume, 0.0f);
  EXPECT_EQ(r.max_extent, 1e-6f);
  EXPECT_FLOAT_EQ(r.drift, 5.0f);
  EXPECT_EQ(r.mesh_quality, "degenerate");
}

TEST(Drift, GradesAndTheBakedVerdict) {
  const struct {
    float drift, ratio;
    double scale;
    std::string_view grade;
  } cases[] = {{0.0f, 0.0f, 1.0, "ok"},        {3.0f, 3.0f, 1.0, "warn"},    {15.0f, 15.0f, 1.0, "error"},
               {2.0f, 2.0f, 1.0, "ok"},        {10.0f, 10.0f, 1.0, "warn"},  {0.009f, 9.0f, 1.0, "ok"},
               {9.0f, 9.0f, 0.001, "ok"},      {3000.0f, 3.0f, 0.001, "warn"}, {NAN, NAN, 1.0, "error"}};
  for (const auto& c : cases) EXPECT_EQ(drift_grade(c.drift, c.ratio, c.scale), c.grade) << c.drift;
  EXPECT_TRUE(world_coordinate_baked(20, 5));
  EXPECT_FALSE(world_coordinate_baked(20, 4));
  EXPECT_FALSE(world_coordinate_baked(19, 19));
}

}  // namespace
}  // namespace brenlow::mesh
