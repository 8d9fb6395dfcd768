#include "geometry/clip/facet_index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace brenlow::mesh {
namespace {

constexpr std::int64_t kBias = std::int64_t{1} << 20;  // cell coordinates fit 21 bits each

// Normal coordinates that are not numbers (an overflowing operand) count as 0 where they group
// entries; such entries fail every test of their callers.
double finite(double x) { return std::isfinite(x) ? x : 0.0; }

double axis(Vec3d v, int a) { return a == 0 ? v.x : a == 1 ? v.y : v.z; }

}  // namespace

std::uint64_t FacetIndex::key_of(std::int64_t x, std::int64_t y, std::int64_t z) const {
  auto part = [](std::int64_t c) { return static_cast<std::uint64_t>(std::clamp<std::int64_t>(c + kBias, 0, 2 * kBias - 1)); };
  return part(x) << 42 | part(y) << 21 | part(z);
}

FacetIndex::FacetIndex(std::span<const Entry> entries, double slack, double grow)
    : slack_(std::max(slack, 0.0)), grow_(std::max(grow, 0.0)) {
  // Cells ten times wider than the slack: a normal's neighbourhood spans at most two per axis.
  // They are centred on 0 and on whole multiples of their width, so the normals of faces square
  // to an axis (coordinates 0 and 1) lie in one cell. Normals are unit vectors, so the cell
  // coordinates stay far inside their 21 bits.
  cell_ = std::max(10.0 * slack_, 1e-6);
  const std::size_t n = entries.size();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3d v = entries[i].n;
    auto c = [&](double x) { return static_cast<std::int64_t>(std::floor(std::clamp(finite(x), -2.0, 2.0) / cell_ + 0.5)); };
    keyed[i] = {key_of(c(v.x), c(v.y), c(v.z)), static_cast<std::uint32_t>(i)};
  }
  std::sort(keyed.begin(), keyed.end());
  order_.resize(n);
  std::vector<Box3d> boxes(n);
  std::vector<std::uint32_t> ends;
  for (std::size_t i = 0; i < n; ++i) {
    order_[i] = keyed[i].second;
    boxes[i] = {entries[order_[i]].lo, entries[order_[i]].hi};
    if (i + 1 == n || keyed[i + 1].first != keyed[i].first) {
      keys_.push_back(keyed[i].first);
      ends.push_back(static_cast<std::uint32_t>(i + 1));
    }
  }
  tree_ = BoxTree(std::move(boxes), ends);
}

void FacetIndex::find(Vec3d normal, Vec3d lo, Vec3d hi, std::vector<std::uint32_t>& out) const {
  out.clear();
  const Box3d query{lo - Vec3d{grow_, grow_, grow_}, hi + Vec3d{grow_, grow_, grow_}};
  std::array<std::int64_t, 2> range[3];
  for (int a = 0; a < 3; ++a) {
    const double v = std::clamp(finite(axis(normal, a)), -2.0, 2.0);
    range[a] = {static_cast<std::int64_t>(std::floor((v - slack_) / cell_ + 0.5)),
                static_cast<std::int64_t>(std::floor((v + slack_) / cell_ + 0.5))};
  }
  for (std::int64_t x = range[0][0]; x <= range[0][1]; ++x) {
    for (std::int64_t y = range[1][0]; y <= range[1][1]; ++y) {
      for (std::int64_t z = range[2][0]; z <= range[2][1]; ++z) {
        const auto g = std::lower_bound(keys_.begin(), keys_.end(), key_of(x, y, z));
        if (g == keys_.end() || *g != key_of(x, y, z)) continue;
        tree_.query(query, [&](std::uint32_t k) { out.push_back(order_[k]); },
                    static_cast<std::size_t>(g - keys_.begin()));
      }
    }
  }
  std::sort(out.begin(), out.end());
}

}  // namespace brenlow::mesh
