#include "geometry/clip/box_tree.h"

#include <array>

namespace brenlow::mesh {
namespace {

// Up to this many boxes share a leaf. A run of up to kRunLeaf boxes is one leaf: testing each of
// them costs less than building levels over the small sets most trees hold (a cutter's edges, the
// few cutters of one host); larger runs are split down to leaves of up to kLeafSize.
constexpr std::uint32_t kLeafSize = 16;
constexpr std::uint32_t kRunLeaf = 64;

// Coordinates that are not numbers count as 0 where they order boxes, so that sorting stays well
// defined; such boxes meet nothing they are tested against.
double finite(double x) { return std::isfinite(x) ? x : 0.0; }

// Twice a box's centre, per axis.
std::array<double, 3> centre(const Box3d& b) {
  return {finite(b.lo.x + b.hi.x), finite(b.lo.y + b.hi.y), finite(b.lo.z + b.hi.z)};
}

}  // namespace

BoxTree::BoxTree(std::vector<Box3d> boxes, std::span<const std::uint32_t> run_ends)
    : boxes_(std::move(boxes)), order_(boxes_.size()) {
  for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<std::uint32_t>(i);
  const std::uint32_t all[] = {static_cast<std::uint32_t>(order_.size())};
  if (run_ends.empty()) run_ends = all;
  nodes_.reserve(order_.size() / 2 + run_ends.size());
  // The boxes' centres, which every level of a split run sorts by: worked out once, when the
  // first run too large for one leaf comes.
  std::vector<std::array<double, 3>> centres;
  std::uint32_t from = 0;
  for (std::uint32_t to : run_ends) {
    to = std::clamp(to, from, static_cast<std::uint32_t>(order_.size()));
    if (to == from) {
      roots_.push_back(kEmpty);
      continue;
    }
    if (to - from > kRunLeaf && centres.empty()) {
      centres.resize(boxes_.size());
      for (std::size_t i = 0; i < boxes_.size(); ++i) centres[i] = centre(boxes_[i]);
    }
    roots_.push_back(static_cast<std::uint32_t>(nodes_.size()));
    nodes_.emplace_back();
    fill(roots_.back(), from, to, centres, kRunLeaf);
    from = to;
  }
}

void BoxTree::fill(std::uint32_t at, std::uint32_t from, std::uint32_t to,
                   const std::vector<std::array<double, 3>>& centres, std::uint32_t leaf) {
  Box3d around;
  for (std::uint32_t k = from; k < to; ++k) around.add(boxes_[order_[k]]);
  nodes_[at].box = around;
  if (to - from <= leaf) {
    nodes_[at].first = from;
    nodes_[at].count = to - from;
    return;
  }
  std::array<double, 3> clo = centres[order_[from]], chi = clo;
  for (std::uint32_t k = from; k < to; ++k) {
    const std::array<double, 3>& c = centres[order_[k]];
    for (int a = 0; a < 3; ++a) {
      clo[a] = std::min(clo[a], c[a]);
      chi[a] = std::max(chi[a], c[a]);
    }
  }
  const double sx = chi[0] - clo[0], sy = chi[1] - clo[1], sz = chi[2] - clo[2];
  const int axis = sx >= sy && sx >= sz ? 0 : (sy >= sz ? 1 : 2);
  const std::uint32_t mid = from + (to - from) / 2;
  std::nth_element(order_.begin() + from, order_.begin() + mid, order_.begin() + to, [&](std::uint32_t a, std::uint32_t b) {
    const double ca = centres[a][axis], cb = centres[b][axis];
    return ca < cb || (ca == cb && a < b);
  });
  // The children side by side; the second's subtree follows the first's.
  const auto left = static_cast<std::uint32_t>(nodes_.size());
  nodes_.emplace_back();
  nodes_.emplace_back();
  nodes_[at].leaf = false;
  nodes_[at].first = left;
  fill(left, from, mid, centres, kLeafSize);
  fill(left + 1, mid, to, centres, kLeafSize);
}

}  // namespace brenlow::mesh
