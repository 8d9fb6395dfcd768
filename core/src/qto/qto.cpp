#include "qto/qto.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "util/hashing.h"
#include "util/thread_start.h"
#include "util/thread_local.h"

namespace brenlow::mesh {
namespace {

// One raster per thread, reused from call to call: an open shell is rastered up to three times,
// and a fresh 64 KiB block each time costs more than the marking of a small mesh. Made on a
// thread's first raster, where the thread's storage is reserved (its end frees it: see
// util/thread_start.h), and kept while the thread lives.
BRENLOW_THREAD_LOCAL std::vector<std::uint8_t>* t_raster = nullptr;
const AtThreadEnd g_raster_end{[] { delete std::exchange(t_raster, nullptr); }};

// The calling thread's raster; `local` where the thread has none and cannot keep one.
std::vector<std::uint8_t>& thread_raster(std::vector<std::uint8_t>& local) {
  if (!t_raster && thread_storage_reserved()) t_raster = new std::vector<std::uint8_t>();
  return t_raster ? *t_raster : local;
}

using Key3 = std::array<std::int32_t, 3>;

// round(v) half away from zero into an int32, saturating; NaN gives 0.
std::int32_t round_key(float v) {
  if (std::isnan(v)) return 0;
  const float r = std::round(v);
  if (r >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// The same into an int64, for weld keys.
std::int64_t round_key64(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

struct Box {
  std::array<float, 3> lo{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::infinity()};
  std::array<float, 3> hi{-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()};
};

// Min and max per axis over whole vertices; a NaN coordinate never replaces a bound.
Box bounding_box(std::span<const float> v) {
  Box b;
  const std::size_t n = v.size() / 3;
  for (std::size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) {
      const float c = v[3 * i + k];
      if (c < b.lo[k]) b.lo[k] = c;
      if (c > b.hi[k]) b.hi[k] = c;
    }
  }
  return b;
}

// Surface areas by quantised normal: a short list while the mesh has few orientations, an
// ordered map once it has more.
class SurfaceKeys {
 public:
  void add(const Key3& k, float a) {
    if (!map_.empty()) {
      map_[k] += a;
      return;
    }
    for (auto& [key, area] : list_) {
      if (key == k) {
        area += a;
        return;
      }
    }
    if (list_.size() < kListMax) {
      list_.emplace_back(k, a);
      return;
    }
    for (auto& [key, area] : list_) map_.emplace(key, area);
    list_.clear();
    map_.emplace(k, a);
  }

  template <class F>
  void for_each(F&& f) const {
    for (const auto& [k, a] : list_) f(k, a);
    for (const auto& [k, a] : map_) f(k, a);
  }

 private:
  static constexpr std::size_t kListMax = 64;
  std::vector<std::pair<Key3, float>> list_;
  std::map<Key3, float> map_;
};

std::uint64_t edge_key(std::uint32_t a, std::uint32_t b) {
  return (static_cast<std::uint64_t>(std::min(a, b)) << 32) | std::max(a, b);
}

// Indices with every vertex replaced by the first vertex of its weld cell.
std::vector<std::uint32_t> welded_indices(std::span<const float> v, std::span<const std::uint32_t> idx, float cell) {
  const std::size_t n = v.size() / 3;
  const double inv = 1.0 / static_cast<double>(cell);
  HashMap<std::array<std::int64_t, 3>, std::uint32_t> first;
  first.reserve(n);
  std::vector<std::uint32_t> rep(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::array<std::int64_t, 3> k;
    for (int a = 0; a < 3; ++a) k[a] = round_key64(static_cast<double>(v[3 * i + a]) * inv);
    rep[i] = first.try_emplace(k, static_cast<std::uint32_t>(i)).first->second;
  }
  std::vector<std::uint32_t> out(idx.begin(), idx.end());
  for (std::uint32_t& i : out) {
    if (i < n) i = rep[i];
  }
  return out;
}

// True when the rotation of (a, b, c) is the ascending order of its sorted values.
bool ascending_rotation(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return (a < b && b < c) || (b < c && c < a) || (c < a && a < b);
}

enum class FaceCensus { Doubled, AllCancelled, Other };

FaceCensus face_census(std::span<const std::uint32_t> idx) {
  HashMap<std::array<std::uint32_t, 3>, std::int64_t> count;
  count.reserve(idx.size() / 3);
  for (std::size_t t = 0; t + 2 < idx.size(); t += 3) {
    const std::uint32_t a = idx[t], b = idx[t + 1], c = idx[t + 2];
    if (a == b || b == c || a == c) continue;
    std::array<std::uint32_t, 3> k{a, b, c};
    std::sort(k.begin(), k.end());
    count[k] += ascending_rotation(a, b, c) ? 1 : -1;
  }
  bool all_zero = true;
  for (const auto& [k, n] : count) {
    if (n >= 2 || n <= -2) return FaceCensus::Doubled;
    if (n != 0) all_zero = false;
  }
  return all_zero ? FaceCensus::AllCancelled : FaceCensus::Other;
}

// The open-shell volume decision: the prism bound and whether the mesh volume can stand.
void settle_open_shell(MeshQuantities& q, std::span<const float> v, std::span<const std::uint32_t> idx,
                       const Box& box, float s3, float v_mesh, float b_box) {
  std::array<float, 3> e{};
  for (int k = 0; k < 3; ++k) e[k] = std::isfinite(box.lo[k]) ? std::max(box.hi[k] - box.lo[k], 0.0f) : 0.0f;
  auto spans = [&](int k) { return box.hi[k] > box.lo[k]; };
  auto prism = [&](int a, int b, int c) -> float {
    if (!(e[c] > 0.0f) || !spans(a) || !spans(b)) return 0.0f;
    return projected_area(v, idx, a, b, box.lo[a], box.hi[a], box.lo[b], box.hi[b]) * e[c];
  };
  const std::array<float, 3> prisms{prism(0, 1, 2), prism(0, 2, 1), prism(1, 2, 0)};
  float p = 0.0f;
  bool any = false;
  for (float x : prisms) {
    if (x > 0.0f && (!any || x < p)) {
      p = x;
      any = true;
    }
  }
  const float b0 = std::max(b_box, 0.0f);
  float p_m3 = 0.0f;
  float d = b0;
  if (any) {
    p_m3 = p * s3;
    if (!(p_m3 > 0.0f)) {
      d = b0;
    } else if (!(b_box > 0.0f)) {
      d = p_m3;
    } else {
      d = std::min(p_m3, b_box);
    }
  }
  q.volume_prism_bound_m3 = p_m3;
  const bool thin = p_m3 >= 0.001f && q.surface_area_m2 > 0.5f * std::pow(p_m3, 0.6666667f);
  const float av = std::fabs(v_mesh);
  const bool accept = d > 0.0f && !std::isnan(v_mesh) && v_mesh != 0.0f && av <= kMeshOpenVolumeSlack * d &&
                      (!thin || av >= 0.001f * d);
  if (accept) {
    q.volume_method = kVolumeMeshOpen;
    q.volume_m3 = av;
    q.volume_reliable = true;
  } else {
    q.volume_method = kVolumePrismFallback;
    q.volume_m3 = p_m3;
    q.volume_reliable = false;
  }
}

// The centre (ca, cb) lies inside the triangle or on its boundary: its three edge functions,
// taken around the triangle, are not of mixed strict sign (either winding).
[[gnu::always_inline]] inline bool centre_inside(const float* pa, const float* pb, float ca, float cb) {
  bool pos = false, neg = false;
  for (int k = 0; k < 3; ++k) {
    const int j = (k + 1) % 3;
    const float e = (pa[j] - pa[k]) * (cb - pb[k]) - (pb[j] - pb[k]) * (ca - pa[k]);
    if (e > 0.0f) pos = true;
    if (e < 0.0f) neg = true;
  }
  return !(pos && neg);
}

// The span [lo, hi] along a of the triangle's cross-section by the line b = cb, widened to the
// rows within `slack` of it along b (a near miss still gets its cells tested). False when the
// line passes farther away.
[[gnu::always_inline]] inline bool cross_section(const float* pa, const float* pb, double y, double& lo, double& hi, double slack) {
  bool any = false;
  auto take = [&](double x) {
    if (!any || x < lo) lo = any ? std::min(lo, x) : x;
    if (!any || x > hi) hi = any ? std::max(hi, x) : x;
    any = true;
  };
  for (int k = 0; k < 3; ++k) {
    const int j = (k + 1) % 3;
    const double ya = pb[k], yb = pb[j], xa = pa[k], xb = pa[j];
    const double ylo = std::min(ya, yb), yhi = std::max(ya, yb);
    if (y < ylo - slack || y > yhi + slack) continue;
    if (yhi - ylo <= 0.0) {
      take(xa);
      take(xb);
      continue;
    }
    const double t = std::clamp((y - ya) / (yb - ya), 0.0, 1.0);
    take(xa + t * (xb - xa));
  }
  return any;
}

}  // namespace

EdgeBalance edge_balance_check(std::span<const std::uint32_t> idx) {
  EdgeBalance r;
  if (idx.size() < 9 || idx.size() % 3 != 0) return r;
  struct Use {
    std::uint32_t uses = 0;
    std::int64_t direction = 0;
  };
  HashMap<std::uint64_t, Use> edges;
  edges.reserve(idx.size() / 2);
  for (std::size_t t = 0; t < idx.size(); t += 3) {
    const std::uint32_t c[3] = {idx[t], idx[t + 1], idx[t + 2]};
    if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = c[k], b = c[(k + 1) % 3];
      Use& u = edges[edge_key(a, b)];
      ++u.uses;
      u.direction += a < b ? 1 : -1;
    }
  }
  r.balanced = !edges.empty();
  for (const auto& [k, u] : edges) {
    if (u.direction != 0) r.balanced = false;
    if (u.uses >= 3) r.over_shared = true;
  }
  return r;
}

std::string_view classify_shell(std::span<const float> v, std::span<const std::uint32_t> idx, float unit_scale,
                                float mesh_volume, float bound_volume) {
  if (!(bound_volume > 0.0f)) return kQualityDegenerate;
  const float av = std::fabs(mesh_volume);
  if (av > kShellVolumeSlack * bound_volume) return kQualityOpenShell;

  EdgeBalance census = edge_balance_check(idx);
  std::vector<std::uint32_t> welded;
  std::span<const std::uint32_t> used = idx;
  if (!census.balanced) {
    const float cell = kWeldToleranceM / std::max(unit_scale, 1e-12f);
    if (v.size() < 3 || !(cell > 0.0f)) return kQualityOpenShell;
    welded = welded_indices(v, idx, cell);
    used = welded;
    census = edge_balance_check(used);
    if (!census.balanced) return kQualityOpenShell;
  }
  const float tiny = 1e-6f * bound_volume;
  if (av > tiny && !census.over_shared) return kQualityClosed;
  switch (face_census(used)) {
    case FaceCensus::Doubled:
      return kQualityOpenShell;
    case FaceCensus::AllCancelled:
      if (av <= tiny) return kQualityDegenerate;
      return kQualityClosed;
    case FaceCensus::Other:
      break;
  }
  return kQualityClosed;
}

float projected_area(std::span<const float> v, std::span<const std::uint32_t> idx, int a, int b, float min_a,
                     float max_a, float min_b, float max_b) {
  const float ea = std::max(max_a - min_a, 0.0f);
  const float eb = std::max(max_b - min_b, 0.0f);
  if (!(ea > 0.0f) || !(eb > 0.0f)) return 0.0f;
  const float w = std::max(ea, eb) / static_cast<float>(kProjectedAreaGrid);
  if (!(w > 0.0f)) return 0.0f;
  auto cells = [](float e, float w) {
    const float n = std::ceil(e / w);
    if (!(n >= 1.0f)) return 1;
    return n > static_cast<float>(kProjectedAreaGrid) ? kProjectedAreaGrid : static_cast<int>(n);
  };
  const int na = cells(ea, w), nb = cells(eb, w);
  const float wa = ea / static_cast<float>(na), wb = eb / static_cast<float>(nb);
  std::vector<std::uint8_t> local;
  std::vector<std::uint8_t>& raster = thread_raster(local);
  const std::size_t cells_total = static_cast<std::size_t>(na) * static_cast<std::size_t>(nb);
  if (raster.size() < cells_total) raster.resize(cells_total);
  const std::span<std::uint8_t> grid(raster.data(), cells_total);
  std::fill(grid.begin(), grid.end(), std::uint8_t{0});
  auto cell_of = [](float x, float lo, float w, int n) {
    const float f = std::floor((x - lo) / w);
    if (!(f > 0.0f)) return 0;
    return f >= static_cast<float>(n - 1) ? n - 1 : static_cast<int>(f);
  };

  const std::size_t floats = v.size();
  for (std::size_t t = 0; t + 2 < idx.size(); t += 3) {
    float pa[3], pb[3];
    bool inside = true;
    for (int k = 0; k < 3; ++k) {
      const std::size_t i = idx[t + k];
      if (!(3 * i + 2 < floats)) {
        inside = false;
        break;
      }
      pa[k] = v[3 * i + a];
      pb[k] = v[3 * i + b];
    }
    if (!inside) continue;
    const float area2 = (pa[1] - pa[0]) * (pb[2] - pb[0]) - (pa[2] - pa[0]) * (pb[1] - pb[0]);
    if (!(std::fabs(area2) >= 1e-12f)) continue;
    const int c0 = cell_of(std::min({pa[0], pa[1], pa[2]}), min_a, wa, na);
    const int c1 = cell_of(std::max({pa[0], pa[1], pa[2]}), min_a, wa, na);
    const int r0 = cell_of(std::min({pb[0], pb[1], pb[2]}), min_b, wb, nb);
    const int r1 = cell_of(std::max({pb[0], pb[1], pb[2]}), min_b, wb, nb);
    if (c0 > c1 || r0 > r1) continue;
    // Each row's centres are tested only near the triangle's cross-section at that row (found in
    // double precision, widened by a cell on each side): the cells beyond lie a whole cell from
    // the triangle, where the single-precision edge test cannot say "inside". Centres a cell or
    // more inside the cross-sections one row above and below lie well inside the triangle, where
    // the test cannot say "outside": those are marked without it.
    //
    // A cell once marked stays marked, so only the unmarked cells of the triangle's columns are
    // worth a look: a row with none left (a shadow already cast by the faces before) is passed
    // over without its cross-sections.
    for (int row = r0; row <= r1; ++row) {
      std::uint8_t* line = grid.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(na);
      const std::size_t span = static_cast<std::size_t>(c1 - c0 + 1);
      const void* first_free = std::memchr(line + c0, 0, span);
      if (!first_free) continue;
      const int free_lo = static_cast<int>(static_cast<const std::uint8_t*>(first_free) - line);
      const int free_hi = static_cast<int>(static_cast<const std::uint8_t*>(::memrchr(line + c0, 0, span)) - line);
      const float cb = min_b + (static_cast<float>(row) + 0.5f) * wb;
      double xlo = 0.0, xhi = 0.0;
      if (!cross_section(pa, pb, cb, xlo, xhi, 0.5 * static_cast<double>(wb))) continue;
      const int lo = std::max(free_lo, cell_of(static_cast<float>(xlo), min_a, wa, na) - 1);
      const int hi = std::min(free_hi, cell_of(static_cast<float>(xhi), min_a, wa, na) + 1);
      if (lo > hi) continue;
      int fill_lo = hi + 1, fill_hi = hi;  // empty unless set below
      double dlo = 0.0, dhi = 0.0, ulo = 0.0, uhi = 0.0;
      if (cross_section(pa, pb, static_cast<double>(cb) - wb, dlo, dhi, 0.0) &&
          cross_section(pa, pb, static_cast<double>(cb) + wb, ulo, uhi, 0.0)) {
        const double in_lo = std::max(dlo, ulo) + wa, in_hi = std::min(dhi, uhi) - wa;
        const double f_lo = std::ceil((in_lo - min_a) / wa - 0.5), f_hi = std::floor((in_hi - min_a) / wa - 0.5);
        if (f_lo <= f_hi) {
          fill_lo = static_cast<int>(std::clamp(f_lo, static_cast<double>(lo), static_cast<double>(hi) + 1.0));
          fill_hi = static_cast<int>(std::clamp(f_hi, static_cast<double>(lo) - 1.0, static_cast<double>(hi)));
        }
      }
      if (fill_lo <= fill_hi) std::fill(line + fill_lo, line + fill_hi + 1, std::uint8_t{1});
      for (int col = lo; col <= hi; ++col) {
        if (col == fill_lo && fill_lo <= fill_hi) col = fill_hi + 1;
        if (col > hi) break;
        if (line[col]) continue;
        const float ca = min_a + (static_cast<float>(col) + 0.5f) * wa;
        if (centre_inside(pa, pb, ca, cb)) line[col] = 1;
      }
    }
  }
  std::size_t marked = 0;
  for (std::uint8_t c : grid) marked += c;
  return static_cast<float>(marked) * wa * wb;
}

namespace {

// Areas that are no measurement read NaN: one that overflowed single precision, and every area of
// a mesh whose total area fell below the normal numbers (to fewer digits, or to zero while the
// mesh encloses room: its triangles were all too small to measure). A degenerate mesh may have no
// area at all.
void drop_unmeasured_areas(MeshQuantities& q) {
  const float total = q.surface_area_m2;
  const bool lost = total < std::numeric_limits<float>::min() && (total > 0.0f || q.mesh_quality != kQualityDegenerate);
  auto settle = [lost](float& a) {
    if (lost || std::isinf(a)) a = std::numeric_limits<float>::quiet_NaN();
  };
  for (float* a : {&q.surface_area_m2, &q.area_top_m2, &q.area_bottom_m2, &q.area_side_m2, &q.area_inclined_m2,
                   &q.largest_surface_m2, &q.smallest_surface_m2}) {
    settle(*a);
  }
  for (PlanarSurface& s : q.surfaces) settle(s.area_m2);
}

}  // namespace

MeshQuantities mesh_quantities(std::span<const float> v, std::span<const std::uint32_t> idx, float unit_scale) {
  MeshQuantities q;
  if (v.size() < 9 || idx.size() < 3) return q;

  const Box box = bounding_box(v);
  const bool finite_x = std::isfinite(box.lo[0]);
  const std::array<double, 3> r =
      finite_x ? std::array<double, 3>{box.lo[0], box.lo[1], box.lo[2]} : std::array<double, 3>{0.0, 0.0, 0.0};
  const float s2 = unit_scale * unit_scale;
  const float s3 = s2 * unit_scale;

  const double top = static_cast<double>(kQtoHorizontalNz);
  double total_area = 0.0;
  double volume_sum = 0.0;
  float sum_top = 0.0f, sum_bottom = 0.0f, sum_side = 0.0f, sum_inclined = 0.0f;
  SurfaceKeys keys;
  const std::size_t floats = v.size();
  for (std::size_t t = 0; t + 2 < idx.size(); t += 3) {
    const std::size_t i0 = idx[t], i1 = idx[t + 1], i2 = idx[t + 2];
    if (!(3 * std::max({i0, i1, i2}) + 2 < floats)) continue;
    auto corner = [&](std::size_t i) {
      return std::array<double, 3>{static_cast<double>(v[3 * i]) - r[0], static_cast<double>(v[3 * i + 1]) - r[1],
                                   static_cast<double>(v[3 * i + 2]) - r[2]};
    };
    const auto p0 = corner(i0), p1 = corner(i1), p2 = corner(i2);
    const double ux = p1[0] - p0[0], uy = p1[1] - p0[1], uz = p1[2] - p0[2];
    const double wx = p2[0] - p0[0], wy = p2[1] - p0[1], wz = p2[2] - p0[2];
    const double cx = uy * wz - uz * wy, cy = uz * wx - ux * wz, cz = ux * wy - uy * wx;
    const double len = std::sqrt(cx * cx + cy * cy + cz * cz);
    if (!(len >= 1e-12)) continue;
    const double area = len / 2.0;
    total_area += area;
    const float af = static_cast<float>(area);
    const double nx = cx / len, ny = cy / len, nz = cz / len;
    if (nz > top) {
      sum_top += af;
    } else if (nz < -top) {
      sum_bottom += af;
    } else if (static_cast<float>(std::fabs(nz)) < kQtoVerticalNz) {
      sum_side += af;
    } else {
      sum_inclined += af;
    }
    keys.add(Key3{round_key(10.0f * static_cast<float>(nx)), round_key(10.0f * static_cast<float>(ny)),
                  round_key(10.0f * static_cast<float>(nz))},
             af);
    volume_sum += p0[0] * (p1[1] * p2[2] - p1[2] * p2[1]) + p0[1] * (p1[2] * p2[0] - p1[0] * p2[2]) +
                  p0[2] * (p1[0] * p2[1] - p1[1] * p2[0]);
  }

  float box_volume = 0.0f;
  if (finite_x) {
    const float ex = std::max(box.hi[0] - box.lo[0], 0.0f);
    const float ey = std::max(box.hi[1] - box.lo[1], 0.0f);
    const float ez = box.hi[2] - box.lo[2];
    box_volume = ex * ey * std::max(ez, 0.0f);
  }

  keys.for_each([&](const Key3& k, float a) {
    q.surfaces.push_back(PlanarSurface{a * s2, static_cast<float>(k[0]) / 10.0f, static_cast<float>(k[1]) / 10.0f,
                                       static_cast<float>(k[2]) / 10.0f});
  });
  // Comparisons are false for NaN, so an incomparable pair counts as equal on that field.
  std::sort(q.surfaces.begin(), q.surfaces.end(), [](const PlanarSurface& x, const PlanarSurface& y) {
    if (x.area_m2 > y.area_m2) return true;
    if (y.area_m2 > x.area_m2) return false;
    if (x.nx < y.nx) return true;
    if (y.nx < x.nx) return false;
    if (x.ny < y.ny) return true;
    if (y.ny < x.ny) return false;
    return x.nz < y.nz;
  });
  q.surface_count = static_cast<std::uint32_t>(std::min<std::size_t>(q.surfaces.size(), UINT32_MAX));
  if (!q.surfaces.empty()) q.largest_surface_m2 = q.surfaces.front().area_m2;
  bool any_small = false;
  for (const PlanarSurface& s : q.surfaces) {
    if (s.area_m2 > 1e-6f && (!any_small || s.area_m2 < q.smallest_surface_m2)) {
      q.smallest_surface_m2 = s.area_m2;
      any_small = true;
    }
  }

  const float v_mesh = static_cast<float>((volume_sum / 6.0) * static_cast<double>(s3));
  const float b_box = box_volume * s3;
  q.volume_mesh_m3 = v_mesh;
  q.aabb_volume_m3 = b_box;
  q.surface_area_m2 = static_cast<float>(total_area * static_cast<double>(s2));
  q.area_top_m2 = sum_top * s2;
  q.area_bottom_m2 = sum_bottom * s2;
  q.area_side_m2 = sum_side * s2;
  q.area_inclined_m2 = sum_inclined * s2;

  q.mesh_quality = classify_shell(v, idx, unit_scale, v_mesh, b_box);
  if (q.mesh_quality == kQualityDegenerate) {
    q.volume_method = kVolumePrismFallback;
    q.volume_m3 = 0.0f;
    q.volume_prism_bound_m3 = 0.0f;
    q.volume_reliable = false;
  } else if (q.mesh_quality == kQualityClosed) {
    q.volume_method = kVolumeMesh;
    q.volume_m3 = std::fabs(v_mesh);
    q.volume_prism_bound_m3 = std::numeric_limits<float>::quiet_NaN();
    q.volume_reliable = true;
  } else {
    settle_open_shell(q, v, idx, box, s3, v_mesh, b_box);
  }
  // A volume that overflowed single precision, or fell below its normal numbers (to zero, or to
  // one with fewer digits), is no measurement to rely on.
  if (!(q.volume_m3 >= std::numeric_limits<float>::min() && q.volume_m3 <= std::numeric_limits<float>::max()))
    q.volume_reliable = false;
  drop_unmeasured_areas(q);
  return q;
}

MeshQuantities mark_unclipped(MeshQuantities q) {
  q.volume_reliable = false;
  if (q.volume_method == kVolumeMesh || q.volume_method == kVolumeMeshOpen) q.volume_method = kVolumeMeshUnclipped;
  return q;
}

}  // namespace brenlow::mesh
