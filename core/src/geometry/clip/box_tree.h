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

  // f(i) for the boxes i of run `run` that the ray from `p` along axis `axis` (towards greater
  // coordinates where `up`, else smaller) meets, touching included, the nearer nodes first: f
  // gives how far along the ray anything more is wanted (infinity: all), and no node that begins
  // beyond the least such reach is opened. The first hit of a ray costs about the depth of the tree.
  template <class F>
  void along_ray(Vec3d p, int axis, bool up, F&& f, std::size_t run = 0) const {
    if (run >= roots_.size() || roots_[run] == kEmpty) return;
    const int u = (axis + 1) % 3, v = (axis + 2) % 3;
    auto at = [](const Vec3d& q, int a) { return a == 0 ? q.x : a == 1 ? q.y : q.z; };
    // How far along the ray the box begins; negative where the ray misses it.
    auto entry = [&](const Box3d& b) {
      if (!(at(b.lo, u) <= at(p, u) && at(p, u) <= at(b.hi, u) && at(b.lo, v) <= at(p, v) && at(p, v) <= at(b.hi, v))) {
        return -1.0;
      }
      const double from = up ? at(b.lo, axis) - at(p, axis) : at(p, axis) - at(b.hi, axis);
      const double to = up ? at(b.hi, axis) - at(p, axis) : at(p, axis) - at(b.lo, axis);
      return to >= 0 ? std::max(from, 0.0) : -1.0;
    };
    double reach = std::numeric_limits<double>::infinity();
    struct Open {
      std::uint32_t node;
      double from;
    };
    Open stack[128];
    std::size_t top = 0;
    if (const double d = entry(nodes_[roots_[run]].box); d >= 0) stack[top++] = {roots_[run], d};
    while (top > 0) {
      const Open o = stack[--top];
      if (o.from > reach) continue;
      const Node& n = nodes_[o.node];
      if (n.leaf) {
        for (std::uint32_t k = n.first; k < n.first + n.count; ++k) {
          const double d = entry(boxes_[order_[k]]);
          if (d >= 0 && d <= reach) reach = std::min(reach, static_cast<double>(f(order_[k])));
        }
        continue;
      }
      const double a = entry(nodes_[n.first].box), b = entry(nodes_[n.first + 1].box);
      // The farther child waits under the nearer one.
      const bool first_near = a >= 0 && (b < 0 || a <= b);
      const Open near{first_near ? n.first : n.first + 1, first_near ? a : b};
      const Open far{first_near ? n.first + 1 : n.first, first_near ? b : a};
      if (far.from >= 0 && far.from <= reach) stack[top++] = far;
      if (near.from >= 0 && near.from <= reach) stack[top++] = near;
    }
  }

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
