/*
 * Scatters points over a triangle mesh in proportion to area. The SurfaceSampler constructor
 * builds a running sum of triangle areas and fixes the number of draws; sample then searches that
 * sum for a triangle and places a point inside it. The generator state and the draw count carry
 * over between calls, so splitting the draws into batches changes neither the points nor their
 * order.
 */
#include "meshpass/sample.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry/geom.h"
#include "util/stop.h"

namespace brenlow::mesh {
namespace {

// Reserving more than this up front is left to growth: the callers bound the totals they accept.
constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 24;

// The upper bound is 2^64: converting a float that large to 64 bits would be undefined, so it is
// capped first.
std::uint64_t saturating_count(float v) {
  if (!(v > 0.0f)) return 0;  // negative, zero or NaN
  if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

Vec3f corner(std::span<const float> v, std::uint32_t i) {
  const std::size_t k = 3 * static_cast<std::size_t>(i);
  return {v[k], v[k + 1], v[k + 2]};
}

}  // namespace

void SampledPoints::reserve(std::size_t n) {
  for (auto* c : {&x, &y, &z, &nx, &ny, &nz}) c->reserve(n);
}

// With both inputs 0 the result is 0, which Xorshift64 replaces by 1.
std::uint64_t product_seed(std::uint64_t step_id, std::uint64_t seed) {
  std::uint64_t x = (step_id * 0x9E3779B97F4A7C15ull) ^ seed;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

SurfaceSampler::SurfaceSampler(std::span<const float> vertices, std::span<const std::uint32_t> indices,
                               std::uint64_t seed, float area_scale, float per_m2)
    : v_(vertices), idx_(indices), rng_(seed) {
  if (vertices.size() < 9 || indices.size() < 3 || !(per_m2 > 0.0f)) return;
  const std::size_t tris = indices.size() / 3;
  cumulative_.resize(tris);
  valid_.resize(tris);
  float total = 0.0f;
  for (std::size_t t = 0; t < tris; ++t) {
    const std::uint32_t i0 = indices[3 * t], i1 = indices[3 * t + 1], i2 = indices[3 * t + 2];
    // Widened before multiplying, so a large 32-bit index cannot wrap around and pass the test.
    const bool ok = 3 * static_cast<std::size_t>(i0) + 2 < vertices.size() &&
                    3 * static_cast<std::size_t>(i1) + 2 < vertices.size() &&
                    3 * static_cast<std::size_t>(i2) + 2 < vertices.size();
    float area = 0.0f;
    if (ok) {
      const Vec3f a = corner(vertices, i0), b = corner(vertices, i1), c = corner(vertices, i2);
      const Vec3f n = cross(b - a, c - a);
      area = 0.5f * std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    }
    valid_[t] = ok;
    // A bad triangle adds zero area but keeps its entry, so positions still match the index array
    // and the sums never decrease, as the binary search needs.
    total += area;
    cumulative_[t] = total;
  }
  // Also catches a NaN total; the draw count stays 0, so sample returns before it reads the
  // emptied arrays.
  if (!(total > 0.0f)) {
    cumulative_.clear();
    valid_.clear();
    return;
  }
  total_ = total;
  // Rounded up: 0.03 m² at 10 per m² gives 0.3, hence one draw.
  n_ = saturating_count(std::ceil(per_m2 * (area_scale * total)));
}

void SurfaceSampler::sample(SampledPoints& out, std::uint64_t max_draws) {
  const std::uint64_t draws = std::min(max_draws, remaining());
  if (draws == 0) return;
  out.reserve(out.size() + static_cast<std::size_t>(std::min(draws, kMaxReserve)));
  const std::size_t tris = cumulative_.size();
  for (std::uint64_t d = 0; d < draws; ++d) {
    // One product may ask for millions of points.
    stop_point_every(static_cast<std::size_t>(d));
    // Areas 1 and 3 give sums 1 and 4: a draw of 0.5 becomes 2 and picks the second triangle,
    // three times as likely as the first.
    const float u = rng_.next() * total_;
    std::size_t k = static_cast<std::size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) -
                                              cumulative_.begin());
    k = std::min(k, tris - 1);
    // Reached when u is 0 and the first triangle is bad; the draw is spent without a point.
    if (!valid_[k]) continue;
    const float r1 = rng_.next();
    const float r2 = rng_.next();
    const Vec3f a = corner(v_, idx_[3 * k]), b = corner(v_, idx_[3 * k + 1]), c = corner(v_, idx_[3 * k + 2]);
    // The square root keeps points from crowding at corner a. With r1 = 0.25 and r2 = 0.5 the
    // weights are 0.5, 0.25 and 0.25.
    const float s = std::sqrt(r1);
    const float wa = 1.0f - s, wb = (1.0f - r2) * s, wc = r2 * s;
    out.x.push_back((wa * a.x + wb * b.x) + wc * c.x);
    out.y.push_back((wa * a.y + wb * b.y) + wc * c.y);
    out.z.push_back((wa * a.z + wb * b.z) + wc * c.z);
    const Vec3f n = cross(b - a, c - a);
    const float len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    if (len > 1e-12f) {
      const float inv = 1.0f / len;
      out.nx.push_back(n.x * inv);
      out.ny.push_back(n.y * inv);
      out.nz.push_back(n.z * inv);
    } else {
      out.nx.push_back(0.0f);
      out.ny.push_back(0.0f);
      out.nz.push_back(0.0f);
    }
  }
  // Counts draws, not points, so skipped ones still bring remaining() to zero.
  j_ += draws;
}

SampledPoints sample_surface_points(std::span<const float> vertices, std::span<const std::uint32_t> indices,
                                    std::uint64_t seed, float area_scale, float per_m2) {
  SurfaceSampler s(vertices, indices, seed, area_scale, per_m2);
  SampledPoints out;
  s.sample(out, s.requested());
  return out;
}

}  // namespace brenlow::mesh
