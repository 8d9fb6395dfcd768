#include "geometry/clip/facet_index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace brenlow::mesh {
namespace {

constexpr std::uint32_t kLeafSize = 4;
constexpr std::int64_t kBias = std::int64_t{1} << 20;  // cell coordinates fit 21 bits each

// Coordinates that are not numbers (an overflowing operand) count as 0 where they order or group
// entries, so that sorting stays well defined; such entries fail every test of their callers.
double finite(double x) { return std::isfinite(x) ? x : 0.0; }

Vec3d centre(const FacetIndex::Entry& e) {
  const Vec3d c = (e.lo + e.hi) * 0.5;
  return {finite(c.x), finite(c.y), finite(c.z)};
}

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
  for (std::size_t i = 0; i < n; ++i) order_[i] = keyed[i].second;
  nodes_.reserve(n / 2 + 1);
  for (std::size_t first = 0, last = 0; first < n; first = last) {
    while (last < n && keyed[last].first == keyed[first].first) ++last;
    const std::uint32_t root = build(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last), entries);
    groups_.push_back({keyed[first].first, root});
  }
  boxes_.reserve(n);
  for (std::uint32_t i : order_) boxes_.push_back(entries[i]);
}

std::uint32_t FacetIndex::build(std::uint32_t begin, std::uint32_t end, std::span<const Entry> entries) {
  const auto at = static_cast<std::uint32_t>(nodes_.size());
  nodes_.emplace_back();
  Vec3d lo = entries[order_[begin]].lo, hi = entries[order_[begin]].hi;
  Vec3d clo = centre(entries[order_[begin]]), chi = clo;
  for (std::uint32_t i = begin; i < end; ++i) {
    const Entry& e = entries[order_[i]];
    lo = {std::min(lo.x, e.lo.x), std::min(lo.y, e.lo.y), std::min(lo.z, e.lo.z)};
    hi = {std::max(hi.x, e.hi.x), std::max(hi.y, e.hi.y), std::max(hi.z, e.hi.z)};
    const Vec3d c = centre(e);
    clo = {std::min(clo.x, c.x), std::min(clo.y, c.y), std::min(clo.z, c.z)};
    chi = {std::max(chi.x, c.x), std::max(chi.y, c.y), std::max(chi.z, c.z)};
  }
  nodes_[at].lo = lo;
  nodes_[at].hi = hi;
  nodes_[at].begin = begin;
  nodes_[at].end = end;
  if (end - begin <= kLeafSize) return at;
  // Split at the median centre along the axis on which the centres spread most.
  const Vec3d spread = chi - clo;
  const int a = spread.x >= spread.y && spread.x >= spread.z ? 0 : spread.y >= spread.z ? 1 : 2;
  const std::uint32_t mid = begin + (end - begin) / 2;
  std::nth_element(order_.begin() + begin, order_.begin() + mid, order_.begin() + end,
                   [&](std::uint32_t p, std::uint32_t q) {
                     const double cp = axis(centre(entries[p]), a), cq = axis(centre(entries[q]), a);
                     return cp < cq || (cp == cq && p < q);
                   });
  build(begin, mid, entries);
  const std::uint32_t right = build(mid, end, entries);
  nodes_[at].right = right;
  return at;
}

void FacetIndex::find(Vec3d normal, Vec3d lo, Vec3d hi, std::vector<std::uint32_t>& out) const {
  out.clear();
  const Vec3d qlo = lo - Vec3d{grow_, grow_, grow_}, qhi = hi + Vec3d{grow_, grow_, grow_};
  std::array<std::int64_t, 2> range[3];
  for (int a = 0; a < 3; ++a) {
    const double v = std::clamp(finite(axis(normal, a)), -2.0, 2.0);
    range[a] = {static_cast<std::int64_t>(std::floor((v - slack_) / cell_ + 0.5)),
                static_cast<std::int64_t>(std::floor((v + slack_) / cell_ + 0.5))};
  }
  std::vector<std::uint32_t> stack;
  for (std::int64_t x = range[0][0]; x <= range[0][1]; ++x) {
    for (std::int64_t y = range[1][0]; y <= range[1][1]; ++y) {
      for (std::int64_t z = range[2][0]; z <= range[2][1]; ++z) {
        const std::uint64_t key = key_of(x, y, z);
        auto g = std::lower_bound(groups_.begin(), groups_.end(), key,
                                  [](const Group& gr, std::uint64_t k) { return gr.key < k; });
        if (g == groups_.end() || g->key != key) continue;
        stack.assign(1, g->root);
        while (!stack.empty()) {
          const Node& node = nodes_[stack.back()];
          const std::uint32_t self = stack.back();
          stack.pop_back();
          if (node.lo.x > qhi.x || qlo.x > node.hi.x || node.lo.y > qhi.y || qlo.y > node.hi.y ||
              node.lo.z > qhi.z || qlo.z > node.hi.z) {
            continue;
          }
          if (node.right == 0) {
            for (std::uint32_t k = node.begin; k < node.end; ++k) {
              const Entry& e = boxes_[k];
              if (e.lo.x <= qhi.x && qlo.x <= e.hi.x && e.lo.y <= qhi.y && qlo.y <= e.hi.y && e.lo.z <= qhi.z &&
                  qlo.z <= e.hi.z) {
                out.push_back(order_[k]);
              }
            }
          } else {
            stack.push_back(node.right);
            stack.push_back(self + 1);
          }
        }
      }
    }
  }
  std::sort(out.begin(), out.end());
}

}  // namespace brenlow::mesh
