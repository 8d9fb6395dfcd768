#pragma once
// The fence that tells a point placed absurdly far (a typo, a unit slip) from the points of a
// far-away model: a point outside it must not decide a frame (a shift, an origin) that the
// others' single-precision coordinates are then taken relative to.
#include <array>
#include <cstddef>
#include <functional>
#include <vector>

namespace brenlow {

// A point is outside the fence when it lies farther from the per-axis median point than the
// larger of these two reaches, along any axis, in metres: 100,000 km, beyond any place on Earth
// in any map projection, and 1,000 times the distance within which half of the points lie.
inline constexpr double kOutlierMinReachM = 1e8;
inline constexpr double kOutlierSpreadFactor = 1000.0;

struct OutlierFence {
  bool active = false;                          // false for fewer than three points
  std::array<double, 3> centre{0.0, 0.0, 0.0};  // metres: the per-axis median (the lower middle value)
  double reach = 0.0;                           // metres
};

// The fence of finite points in metres, given as their three coordinate columns of equal
// length. The reach is the larger of kOutlierMinReachM and kOutlierSpreadFactor times the median
// (the upper middle value) of the points' distances from the centre along their farthest axis, so
// that of two equal groups neither is outside.
OutlierFence outlier_fence(const std::array<std::vector<double>, 3>& axes);
// The same fence, its medians and distances worked out side by side through `parallel`, which runs
// body(0) ... body(n - 1), possibly on several threads at once, and returns when all have run.
OutlierFence outlier_fence(const std::array<std::vector<double>, 3>& axes,
                           const std::function<void(std::size_t, const std::function<void(std::size_t)>&)>& parallel);

// True when the fence is active and point `p` (metres) lies beyond its reach from its centre
// along some axis.
bool outside_fence(const OutlierFence& fence, const std::array<double, 3>& p);

}  // namespace brenlow
