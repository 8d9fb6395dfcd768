#pragma once
// Axis-aligned boxes and a tree of fixed boxes that finds those meeting a given box without
// looking at the others: the candidate search of every pass of a cut that compares triangles or
// faces.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "geometry/geom.h"

namespace brenlow::mesh {

struct Box3d {
  Vec3d lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
           std::numeric_limits<double>::infinity()};
  Vec3d hi{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
           -std::numeric_limits<double>::infinity()};
  void add(Vec3d p) {
    lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
    hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
  }
  void add(const Box3d& b) {
    add(b.lo);
    add(b.hi);
  }
  // Touching counts; `m` widens the test on every side.
  bool meets(const Box3d& o, double m) const {
    return !(hi.x + m < o.lo.x || o.hi.x + m < lo.x || hi.y + m < o.lo.y || o.hi.y + m < lo.y || hi.z + m < o.lo.z ||
             o.hi.z + m < lo.z);
  }
  // Grown by m on every side, and by a little more, so that a box that meets this one within m
  // (as meets() rounds) surely meets the grown one.
  Box3d grown(double m) const {
    const double reach = std::max({std::fabs(lo.x), std::fabs(lo.y), std::fabs(lo.z), std::fabs(hi.x),
                                   std::fabs(hi.y), std::fabs(hi.z), 1.0});
    const double g = 2.0 * m + 1e-12 * reach;
    return {{lo.x - g, lo.y - g, lo.z - g}, {hi.x + g, hi.y + g, hi.z + g}};
  }
};

// Each node holds the box around the boxes below it, split at the median of their centres along
// the axis on which the centres spread most. The boxes may be given in runs, one tree each, so
// that groups of them (faces by the direction of their normal) are searched apart.
class BoxTree {
 public:
  BoxTree() = default;
  // One tree over all `boxes`, or one per run: `run_ends` ascending, the last one boxes.size().
  explicit BoxTree(std::vector<Box3d> boxes, std::span<const std::uint32_t> run_ends = {});

  std::size_t runs() const { return roots_.size(); }

  // f(i) for each box i (its position in the boxes given) of run `run` that meets `b`, touching
  // included, in no particular order.
  template <class F>
  void query(const Box3d& b, F&& f, std::size_t run = 0) const {
    if (run >= roots_.size() || roots_[run] == kEmpty) return;
    std::uint32_t stack[64];
    std::size_t top = 0;
    stack[top++] = roots_[run];
    while (top > 0) {
      const Node& n = nodes_[stack[--top]];
      if (!n.box.meets(b, 0)) continue;
      if (n.leaf) {
        for (std::uint32_t k = n.first; k < n.first + n.count; ++k) {
          if (boxes_[order_[k]].meets(b, 0)) f(order_[k]);
        }
        continue;
      }
      stack[top++] = n.first;
      stack[top++] = n.first + 1;
    }
  }

 private:
  struct Node {
    Box3d box;
    std::uint32_t first = 0;  // a leaf's first entry in order_, else its first child (the second follows)
    std::uint32_t count = 0;
    bool leaf = true;
  };

  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();  // the root of an empty run

  // Node `at` over order_[from, to), and the subtree below it: a leaf when it holds at most `leaf`
  // boxes. `centres` of the boxes, doubled, are read only where a node is split.
  void fill(std::uint32_t at, std::uint32_t from, std::uint32_t to, const std::vector<std::array<double, 3>>& centres,
            std::uint32_t leaf);

  std::vector<Box3d> boxes_;
  std::vector<std::uint32_t> order_;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> roots_;
};

}  // namespace brenlow::mesh
