#include "geometry/clip/box_tree.h"

namespace brenlow::mesh {
namespace {

constexpr std::uint32_t kLeafSize = 4;

// Coordinates that are not numbers count as 0 where they order boxes, so that sorting stays well
// defined; such boxes meet nothing they are tested against.
double finite(double x) { return std::isfinite(x) ? x : 0.0; }

double centre(const Box3d& b, int axis) {
  return finite(axis == 0 ? b.lo.x + b.hi.x : axis == 1 ? b.lo.y + b.hi.y : b.lo.z + b.hi.z);
}

}  // namespace

BoxTree::BoxTree(std::vector<Box3d> boxes, std::span<const std::uint32_t> run_ends)
    : boxes_(std::move(boxes)), order_(boxes_.size()) {
  for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<std::uint32_t>(i);
  const std::uint32_t all[] = {static_cast<std::uint32_t>(order_.size())};
  if (run_ends.empty()) run_ends = all;
  nodes_.reserve(order_.size() / 2 + run_ends.size());
  std::uint32_t from = 0;
  for (std::uint32_t to : run_ends) {
    to = std::clamp(to, from, static_cast<std::uint32_t>(order_.size()));
    if (to == from) {
      roots_.push_back(kEmpty);
      continue;
    }
    roots_.push_back(static_cast<std::uint32_t>(nodes_.size()));
    nodes_.emplace_back();
    fill(roots_.back(), from, to);
    from = to;
  }
}

void BoxTree::fill(std::uint32_t at, std::uint32_t from, std::uint32_t to) {
  Box3d around;
  double clo[3], chi[3];
  for (int a = 0; a < 3; ++a) clo[a] = chi[a] = centre(boxes_[order_[from]], a);
  for (std::uint32_t k = from; k < to; ++k) {
    const Box3d& b = boxes_[order_[k]];
    around.add(b);
    for (int a = 0; a < 3; ++a) {
      clo[a] = std::min(clo[a], centre(b, a));
      chi[a] = std::max(chi[a], centre(b, a));
    }
  }
  nodes_[at].box = around;
  if (to - from <= kLeafSize) {
    nodes_[at].first = from;
    nodes_[at].count = to - from;
    return;
  }
  const double sx = chi[0] - clo[0], sy = chi[1] - clo[1], sz = chi[2] - clo[2];
  const int axis = sx >= sy && sx >= sz ? 0 : (sy >= sz ? 1 : 2);
  const std::uint32_t mid = from + (to - from) / 2;
  std::nth_element(order_.begin() + from, order_.begin() + mid, order_.begin() + to, [&](std::uint32_t a, std::uint32_t b) {
    const double ca = centre(boxes_[a], axis), cb = centre(boxes_[b], axis);
    return ca < cb || (ca == cb && a < b);
  });
  // The children side by side; the second's subtree follows the first's.
  const auto left = static_cast<std::uint32_t>(nodes_.size());
  nodes_.emplace_back();
  nodes_.emplace_back();
  nodes_[at].leaf = false;
  nodes_[at].first = left;
  fill(left, from, mid);
  fill(left + 1, mid, to);
}

}  // namespace brenlow::mesh
