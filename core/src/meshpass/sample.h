#pragma once
// Seeded random points on the surface of a triangle mesh, uniformly by area, each with the unit
// normal of its triangle. Works on flat vertex and index arrays and returns points in the frame
// and unit of its input vertices.
//
// The SurfaceSampler hands the points of one mesh out in batches, so that a caller can bound the
// memory of a very dense request; sample_surface_points takes them all at once. Both give the
// same points in the same order for the same inputs.
#include <cstdint>
#include <span>
#include <vector>

namespace brenlow::mesh {

struct SampledPoints {
  std::vector<float> x, y, z, nx, ny, nz;
  std::size_t size() const { return x.size(); }
  void reserve(std::size_t n);
};

// Marsaglia's xorshift64; a zero seed is replaced by 1.
class Xorshift64 {
 public:
  explicit Xorshift64(std::uint64_t seed) : s_(seed == 0 ? 1 : seed) {}
  // The next draw in [0, 1): the top 24 bits of the state times 2^-24.
  float next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return static_cast<float>(s_ >> 40) * 0x1p-24f;
  }

 private:
  std::uint64_t s_;
};

// The seed of one product's points: the caller's seed mixed with the product's STEP id.
std::uint64_t product_seed(std::uint64_t step_id, std::uint64_t seed);

class SurfaceSampler {
 public:
  // The spans must outlive the sampler. `area_scale` turns squared input units into m².
  SurfaceSampler(std::span<const float> vertices, std::span<const std::uint32_t> indices, std::uint64_t seed,
                 float area_scale, float per_m2);

  // Points requested for this mesh: ceil(per_m2 * area in m²), saturated; 0 for unusable input.
  std::uint64_t requested() const { return n_; }
  // Draws not yet made (each gives at most one point).
  std::uint64_t remaining() const { return n_ - j_; }
  // Makes up to `max_draws` further draws, appending their points to `out`. A stop point of the
  // call (util/stop.h) every 65,536 draws.
  void sample(SampledPoints& out, std::uint64_t max_draws);

 private:
  std::span<const float> v_;
  std::span<const std::uint32_t> idx_;
  std::vector<float> cumulative_;
  std::vector<unsigned char> valid_;
  float total_ = 0.0f;
  std::uint64_t n_ = 0;
  std::uint64_t j_ = 0;
  Xorshift64 rng_;
};

// Every point of the mesh at once.
SampledPoints sample_surface_points(std::span<const float> vertices, std::span<const std::uint32_t> indices,
                                    std::uint64_t seed, float area_scale, float per_m2);

}  // namespace brenlow::mesh
