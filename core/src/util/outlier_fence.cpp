/*
 * Finds the centre from the axes first and then the reach from distances to it, so the first
 * parallel call must return before the second begins; outside_fence tests single points against
 * the result.
 */
#include "util/outlier_fence.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace brenlow {

OutlierFence outlier_fence(const std::array<std::vector<double>, 3>& axes,
                           const std::function<void(std::size_t, const std::function<void(std::size_t)>&)>& parallel) {
  OutlierFence fence;
  const std::size_t n = axes[0].size();
  if (n < 3) return fence;
  // A median is a value, whichever order the selection leaves the others in: the three axes, and
  // the pieces of the distances, are independent of one another.
  parallel(3, [&](std::size_t k) {
    // Selection reorders its input, and the distances below still need each point's coordinates at
    // one shared index.
    std::vector<double> sorted = axes[k];
    auto mid = sorted.begin() + static_cast<std::ptrdiff_t>((n - 1) / 2);
    std::nth_element(sorted.begin(), mid, sorted.end());
    fence.centre[k] = *mid;
  });
  std::vector<double> dist(n);
  constexpr std::size_t kPointsPerPiece = std::size_t{1} << 15;
  // Rounded up so a partial piece is kept: 32,769 points make two pieces, the second holding one
  // point.
  parallel((n + kPointsPerPiece - 1) / kPointsPerPiece, [&](std::size_t p) {
    const std::size_t end = std::min(n, (p + 1) * kPointsPerPiece);
    for (std::size_t i = p * kPointsPerPiece; i < end; ++i) {
      double d = 0.0;
      for (int k = 0; k < 3; ++k) d = std::max(d, std::fabs(axes[k][i] - fence.centre[k]));
      dist[i] = d;
    }
  });
  // For x values 0, 0, 5e9, 5e9 the centre is 0 and index 2 picks 5e9, giving a reach of 5e12.
  auto mid = dist.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(dist.begin(), mid, dist.end());
  fence.reach = std::max(kOutlierMinReachM, kOutlierSpreadFactor * *mid);
  fence.active = true;
  return fence;
}

OutlierFence outlier_fence(const std::array<std::vector<double>, 3>& axes) {
  return outlier_fence(axes, [](std::size_t n, const std::function<void(std::size_t)>& body) {
    for (std::size_t i = 0; i < n; ++i) body(i);
  });
}

bool outside_fence(const OutlierFence& fence, const std::array<double, 3>& p) {
  if (!fence.active) return false;
  for (int k = 0; k < 3; ++k) {
    // A point exactly at the reach counts as inside.
    if (std::fabs(p[k] - fence.centre[k]) > fence.reach) return true;
  }
  return false;
}

}  // namespace brenlow
