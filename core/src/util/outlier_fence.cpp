#include "util/outlier_fence.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace brenlow {

OutlierFence outlier_fence(const std::array<std::vector<double>, 3>& axes) {
  OutlierFence fence;
  const std::size_t n = axes[0].size();
  if (n < 3) return fence;
  for (int k = 0; k < 3; ++k) {
    std::vector<double> sorted = axes[k];
    auto mid = sorted.begin() + static_cast<std::ptrdiff_t>((n - 1) / 2);
    std::nth_element(sorted.begin(), mid, sorted.end());
    fence.centre[k] = *mid;
  }
  std::vector<double> dist(n);
  for (std::size_t i = 0; i < n; ++i) {
    double d = 0.0;
    for (int k = 0; k < 3; ++k) d = std::max(d, std::fabs(axes[k][i] - fence.centre[k]));
    dist[i] = d;
  }
  auto mid = dist.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(dist.begin(), mid, dist.end());
  fence.reach = std::max(kOutlierMinReachM, kOutlierSpreadFactor * *mid);
  fence.active = true;
  return fence;
}

bool outside_fence(const OutlierFence& fence, const std::array<double, 3>& p) {
  if (!fence.active) return false;
  for (int k = 0; k < 3; ++k) {
    if (std::fabs(p[k] - fence.centre[k]) > fence.reach) return true;
  }
  return false;
}

}  // namespace brenlow
