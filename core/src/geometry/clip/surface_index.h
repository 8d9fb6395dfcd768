#pragma once
// The index through which the check of a closed cutter walks its edges against its triangles
// (see crosses_itself in subtraction.cpp): trees of triangles whose nodes pass by the edges that
// cannot meet them, near-linear in the triangles for fans, combs, grids and slivers alike.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "geometry/clip/box_tree.h"
#include "geometry/geom.h"

namespace brenlow::mesh {

// The triangles of a surface in a tree (split at the median of their centres along the axis on
// which those spread most), each node holding, besides its box, a box turned to its triangles: an
// axis along the normal of its largest triangle and one along its longest edge, so that a wedge of
// a fan of long thin triangles is bounded by little more than the wedge, however it lies to the
// axes. A node whose triangles lie in one plane within `flat` (a grid-meshed face, the fan of a
// cap) is passed by every edge that does not cross that slab from one side to the other; a node
// whose triangles all have one corner in common (a fan) by every edge that ends there, which can
// pass through none of them. Triangles by their corners, three each; the tree holds those of
// `ids`.
class FlatTree {
 public:
  FlatTree(const std::vector<Vec3d>& p, const std::vector<std::uint32_t>& tris, std::vector<std::uint32_t> ids,
           double flat)
      : p_(p), tris_(tris), order_(std::move(ids)), flat_(flat) {
    centres_.resize(order_.size());
    for (std::size_t k = 0; k < order_.size(); ++k) {
      const std::uint32_t t = order_[k];
      centres_[k] = (corner(t, 0) + corner(t, 1) + corner(t, 2)) * (1.0 / 3.0);
    }
    // The centres follow the triangles as they are ordered: sorted through positions.
    std::vector<std::uint32_t> at(order_.size());
    for (std::size_t k = 0; k < at.size(); ++k) at[k] = static_cast<std::uint32_t>(k);
    if (!order_.empty()) build(at, 0, static_cast<std::uint32_t>(at.size()));
    std::vector<std::uint32_t> ordered(at.size());
    for (std::size_t k = 0; k < at.size(); ++k) ordered[k] = order_[at[k]];
    order_ = std::move(ordered);
    centres_ = {};
  }

  const Box3d& box() const { return nodes_.front().box; }

  // f(t) for each triangle t that the edge a-b (from s to e) may pass through: whose box meets
  // the edge's, except those of nodes it passes by (see above); f returns false to end the walk,
  // and so does query.
  template <class F>
  bool query(Vec3d s, Vec3d e, std::uint32_t a, std::uint32_t b, F&& f) const {
    if (nodes_.empty()) return true;
    Box3d sb;
    sb.add(s);
    sb.add(e);
    std::vector<std::uint32_t>& stack = stack_;
    stack.clear();
    stack.push_back(0);
    while (!stack.empty()) {
      const Node& n = nodes_[stack.back()];
      stack.pop_back();
      if (!n.box.meets(sb, 0) || n.common == a || n.common == b) continue;
      if (n.flat) {
        const double ds = dot(n.axes[0], s) - n.offset, de = dot(n.axes[0], e) - n.offset;
        if (!((ds > flat_ && de < -flat_) || (ds < -flat_ && de > flat_))) continue;
      }
      if (!meets_turned_box(n, s, e)) continue;
      if (n.leaf) {
        for (std::uint32_t k = n.first; k < n.first + n.count; ++k) {
          if (!f(order_[k])) return false;
        }
        continue;
      }
      stack.push_back(n.first);
      stack.push_back(n.count);
    }
    return true;
  }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  struct Node {
    Box3d box;
    std::array<Vec3d, 3> axes{};  // unit, square to each other; the first the normal of the largest triangle
    std::array<double, 3> lo{}, hi{};  // the corners' extent along each
    double offset = 0;  // of the largest triangle's plane along the first axis
    std::uint32_t common = kNone;  // a corner of every triangle
    std::uint32_t first = 0, count = 0;  // a leaf's entries in order_, else its two children
    bool leaf = true, flat = false, turned = false;
  };

  Vec3d corner(std::size_t t, int k) const { return p_[tris_[3 * t + k]]; }

  // Whether the segment s-e meets the node's turned box, grown by the flat slack.
  bool meets_turned_box(const Node& n, Vec3d s, Vec3d e) const {
    if (!n.turned) return true;
    double t0 = 0, t1 = 1;
    for (int k = 0; k < 3; ++k) {
      const double ps = dot(n.axes[k], s), pe = dot(n.axes[k], e);
      const double lo = n.lo[k] - flat_, hi = n.hi[k] + flat_;
      const double d = pe - ps;
      if (d == 0) {
        if (ps < lo || ps > hi) return false;
        continue;
      }
      double u = (lo - ps) / d, w = (hi - ps) / d;
      if (u > w) std::swap(u, w);
      t0 = std::max(t0, u);
      t1 = std::min(t1, w);
      if (!(t0 <= t1)) return false;
    }
    return true;
  }

  // The node over at[from, to) (positions in order_) and its subtree; gives its place.
  std::uint32_t build(std::vector<std::uint32_t>& at, std::uint32_t from, std::uint32_t to) {
    const auto place = static_cast<std::uint32_t>(nodes_.size());
    nodes_.emplace_back();
    Box3d box, centres;
    double largest = -1, longest = -1;
    Vec3d normal, point, along;
    std::array<std::uint32_t, 3> common{};
    std::size_t commons = 0;
    for (std::uint32_t k = from; k < to; ++k) {
      const std::uint32_t t = order_[at[k]];
      const std::uint32_t v[3] = {tris_[3 * t], tris_[3 * t + 1], tris_[3 * t + 2]};
      if (k == from) {
        common = {v[0], v[1], v[2]};
        commons = 3;
      } else {
        std::size_t kept = 0;
        for (std::size_t c = 0; c < commons; ++c) {
          if (common[c] == v[0] || common[c] == v[1] || common[c] == v[2]) common[kept++] = common[c];
        }
        commons = kept;
      }
      for (int c = 0; c < 3; ++c) {
        box.add(p_[v[c]]);
        const Vec3d edge = p_[v[(c + 1) % 3]] - p_[v[c]];
        if (dot(edge, edge) > longest) {
          longest = dot(edge, edge);
          along = edge;
        }
      }
      centres.add(centres_[at[k]]);
      const Vec3d n = cross(p_[v[1]] - p_[v[0]], p_[v[2]] - p_[v[0]]);
      if (dot(n, n) > largest) {
        largest = dot(n, n);
        normal = n;
        point = p_[v[0]];
      }
    }
    Node node;
    node.box = box;
    node.common = commons > 0 ? common[0] : kNone;
    const double len = std::sqrt(largest);
    if (len > 0) {
      const Vec3d n = normal * (1.0 / len);
      const Vec3d u = along - n * dot(n, along);
      const double ulen = std::sqrt(dot(u, u));
      node.axes[0] = n;
      node.offset = dot(n, point);
      node.flat = true;
      if (ulen > 0) {
        node.axes[1] = u * (1.0 / ulen);
        node.axes[2] = cross(node.axes[0], node.axes[1]);
        node.turned = true;
        node.lo = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::infinity()};
        node.hi = {-node.lo[0], -node.lo[0], -node.lo[0]};
      }
      for (std::uint32_t k = from; k < to; ++k) {
        for (int c = 0; c < 3; ++c) {
          const Vec3d q = corner(order_[at[k]], c);
          if (!(std::fabs(dot(n, q) - node.offset) <= flat_)) node.flat = false;
          if (node.turned) {
            for (int a = 0; a < 3; ++a) {
              node.lo[a] = std::min(node.lo[a], dot(node.axes[a], q));
              node.hi[a] = std::max(node.hi[a], dot(node.axes[a], q));
            }
          }
        }
      }
    }
    if (to - from <= 8) {
      node.first = from;
      node.count = to - from;
      nodes_[place] = node;
      return place;
    }
    const Vec3d spread = centres.hi - centres.lo;
    const int axis = spread.x >= spread.y && spread.x >= spread.z ? 0 : spread.y >= spread.z ? 1 : 2;
    auto along_axis = [axis](Vec3d v) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; };
    const std::uint32_t mid = from + (to - from) / 2;
    std::nth_element(at.begin() + from, at.begin() + mid, at.begin() + to, [&](std::uint32_t x, std::uint32_t y) {
      const double cx = along_axis(centres_[x]), cy = along_axis(centres_[y]);
      return cx < cy || (cx == cy && x < y);
    });
    node.leaf = false;
    node.first = build(at, from, mid);
    node.count = build(at, mid, to);
    nodes_[place] = node;
    return place;
  }

  const std::vector<Vec3d>& p_;
  const std::vector<std::uint32_t>& tris_;
  std::vector<std::uint32_t> order_;
  double flat_ = 0;
  std::vector<Vec3d> centres_;  // while building: of order_[k]
  std::vector<Node> nodes_;
  mutable std::vector<std::uint32_t> stack_;
};

// Triangles that lie in one plane in a group at least this large are a tree of their own, so
// that a face of many triangles (a fanned cap, a grid) is one flat node however the others lie.
inline constexpr std::size_t kPlaneGroup = 32;

// The triangles of a surface in trees: one per large group of triangles in one plane (by their
// normals to a thousandth and their offsets to a thousandth of the surface's size: whether a
// group lies in one plane within `flat` each tree finds for itself), one for the rest, and a tree
// of the trees' boxes.
class SurfaceIndex {
 public:
  SurfaceIndex(const std::vector<Vec3d>& p, const std::vector<std::uint32_t>& tris, double size, double flat) {
    const std::size_t n = tris.size() / 3;
    struct Keyed {
      std::array<std::int64_t, 4> key;
      std::uint32_t t;
    };
    std::vector<Keyed> keyed(n);
    const double cell = size > 0 ? size * 1e-3 : 1.0;
    for (std::size_t t = 0; t < n; ++t) {
      const Vec3d a = p[tris[3 * t]], b = p[tris[3 * t + 1]], c = p[tris[3 * t + 2]];
      const Vec3d nn = normalised(cross(b - a, c - a));
      keyed[t] = {{std::llround(nn.x * 1e3), std::llround(nn.y * 1e3), std::llround(nn.z * 1e3),
                   std::llround(dot(nn, a) / cell)},
                  static_cast<std::uint32_t>(t)};
    }
    std::sort(keyed.begin(), keyed.end(),
              [](const Keyed& x, const Keyed& y) { return x.key != y.key ? x.key < y.key : x.t < y.t; });
    std::vector<std::uint32_t> rest;
    for (std::size_t i = 0; i < n;) {
      std::size_t j = i;
      while (j < n && keyed[j].key == keyed[i].key) ++j;
      if (j - i >= kPlaneGroup) {
        std::vector<std::uint32_t> ids(j - i);
        for (std::size_t k = i; k < j; ++k) ids[k - i] = keyed[k].t;
        trees_.emplace_back(p, tris, std::move(ids), flat);
      } else {
        for (std::size_t k = i; k < j; ++k) rest.push_back(keyed[k].t);
      }
      i = j;
    }
    if (!rest.empty()) trees_.emplace_back(p, tris, std::move(rest), flat);
    std::vector<Box3d> boxes;
    boxes.reserve(trees_.size());
    for (const FlatTree& t : trees_) boxes.push_back(t.box());
    roots_ = BoxTree(std::move(boxes));
  }

  // As FlatTree::query, over every tree whose box meets the edge's.
  template <class F>
  void query(Vec3d s, Vec3d e, std::uint32_t a, std::uint32_t b, F&& f) const {
    Box3d sb;
    sb.add(s);
    sb.add(e);
    bool going = true;
    roots_.query(sb, [&](std::uint32_t i) {
      if (going) going = trees_[i].query(s, e, a, b, f);
    });
  }

 private:
  std::vector<FlatTree> trees_;
  BoxTree roots_;
};

}  // namespace brenlow::mesh
