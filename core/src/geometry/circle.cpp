/*
 * Derives segment counts from a chord's sagitta and radius factors from the sector-to-triangle
 * area ratio, with fixed results for degenerate input.
 */
#include "geometry/circle.h"

#include <cmath>

namespace brenlow::mesh {

std::uint32_t circle_segment_count(float radius, float unit_scale) {
  const float x = std::fabs(radius) * unit_scale;
  if (!(x > kChordTolerance) || std::isinf(x)) return 8;
  const float a = std::acos(-kChordTolerance / x + 1.0f);
  // A radius of 0.05 m gives pi / acos(0.99) = 22.2, so 23; the small subtraction keeps rounding
  // error from adding a segment.
  const float n = std::ceil(3.1415927f / a - 1e-4f);
  // A huge radius rounds a to zero, which makes n infinite.
  if (!std::isfinite(n) || n <= 0.0f) return 32;
  if (n < 8.0f) return 8;
  if (n > 32.0f) return 32;
  return static_cast<std::uint32_t>(n);
}

namespace {
// sqrt(total / (sin(step) * n)) for a positive finite step above 1e-6, else 1.
float factor(float total, float step, float n) {
  // Zero segments give an infinite or NaN step and end here.
  if (!(step > 1e-6f) || !std::isfinite(step)) return 1.0f;
  return std::sqrt(total / (std::sin(step) * n));
}
}  // namespace

float area_factor_full(std::uint32_t segments) {
  const float n = static_cast<float>(segments);
  return factor(kTwoPiF, kTwoPiF / n, n);
}

float area_factor_arc(std::uint32_t segments, float sweep) {
  const float total = std::fabs(sweep);
  const float n = static_cast<float>(segments);
  return factor(total, total / n, n);
}

}  // namespace brenlow::mesh
