#include "geometry/clip/shell_orientation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "geometry/clip/box_tree.h"
#include "geometry/clip/cut_check.h"

namespace brenlow::mesh {
namespace {

// The most shells whose boxes hold one shell's box that are looked at for it: past that (a deep
// nest of shells, or many about one box) whether it nests is not told, so that the looks stay
// linear in the shells.
constexpr std::size_t kMostContainers = 16;
// The points of a shell a look may start from (from each, a ray along each axis in turn).
constexpr std::size_t kLookPoints = 4;

double along(const Vec3d& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

// The shells of a closed, consistently oriented mesh: for each triangle the shell it belongs to
// (triangles joined through shared edges), numbered in order of their first triangle. None when
// the mesh is not closed and consistently oriented (each edge, by its indices, run once each way
// by two triangles), as is_closed_oriented judges it.
std::optional<std::vector<std::uint32_t>> shells_of(std::span<const std::uint32_t> idx) {
  const std::size_t nt = idx.size() / 3;
  struct Edge {
    std::uint32_t lo, hi, tri;
    bool forward;
  };
  std::vector<Edge> edges;
  edges.reserve(idx.size());
  for (std::size_t t = 0; t < nt; ++t) {
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = idx[3 * t + k], b = idx[3 * t + (k + 1) % 3];
      if (a == b) continue;
      edges.push_back({std::min(a, b), std::max(a, b), static_cast<std::uint32_t>(t), a < b});
    }
  }
  std::sort(edges.begin(), edges.end(), [](const Edge& x, const Edge& y) {
    return x.lo != y.lo ? x.lo < y.lo : x.hi != y.hi ? x.hi < y.hi : x.tri < y.tri;
  });
  std::vector<std::uint32_t> parent(nt);
  for (std::size_t t = 0; t < nt; ++t) parent[t] = static_cast<std::uint32_t>(t);
  auto root = [&](std::uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  for (std::size_t e = 0; e < edges.size(); e += 2) {
    if (e + 1 >= edges.size()) return std::nullopt;
    const Edge& a = edges[e];
    const Edge& b = edges[e + 1];
    if (a.lo != b.lo || a.hi != b.hi || a.forward == b.forward) return std::nullopt;
    if (e + 2 < edges.size() && edges[e + 2].lo == a.lo && edges[e + 2].hi == a.hi) return std::nullopt;
    const std::uint32_t ra = root(a.tri), rb = root(b.tri);
    if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
  }
  std::vector<std::uint32_t> shell(nt);
  std::vector<std::uint32_t> number(nt, UINT32_MAX);
  std::uint32_t count = 0;
  for (std::size_t t = 0; t < nt; ++t) {
    const std::uint32_t r = root(static_cast<std::uint32_t>(t));
    if (number[r] == UINT32_MAX) number[r] = count++;
    shell[t] = number[r];
  }
  return shell;
}

enum class Side { Inside, Outside, Unknown };

// The shells of one mesh, and the looks that tell whether one lies inside another.
class Shells {
 public:
  Shells(MeshView m, std::vector<std::uint32_t> shell_of) : m_(m), shell_of_(std::move(shell_of)) {
    const std::size_t nt = shell_of_.size();
    std::uint32_t count = 0;
    for (std::uint32_t s : shell_of_) count = std::max(count, s + 1);
    six_volume_.assign(count, 0.0);
    boxes_.assign(count, Box3d{});
    first_.assign(count + 1, 0);
    for (std::uint32_t s : shell_of_) ++first_[s + 1];
    for (std::size_t s = 0; s < count; ++s) first_[s + 1] += first_[s];
    triangles_.resize(nt);
    std::vector<std::uint32_t> at(first_.begin(), first_.end() - 1);
    std::vector<Vec3d> anchor(count);
    std::vector<char> anchored(count, 0);
    double reach = 0;
    for (std::size_t t = 0; t < nt; ++t) {
      const std::uint32_t s = shell_of_[t];
      triangles_[at[s]++] = static_cast<std::uint32_t>(t);
      if (!anchored[s]) {
        anchor[s] = corner(t, 0);
        anchored[s] = 1;
      }
      const Vec3d a = corner(t, 0) - anchor[s], b = corner(t, 1) - anchor[s], c = corner(t, 2) - anchor[s];
      six_volume_[s] += dot(a, cross(b, c));
      for (int k = 0; k < 3; ++k) {
        const Vec3d q = corner(t, k);
        boxes_[s].add(q);
        reach = std::max({reach, std::fabs(q.x), std::fabs(q.y), std::fabs(q.z)});
      }
    }
    // Where a look's point lies closer than this to a face or an edge it meets, it tells nothing:
    // a few units in the last place of the coordinates.
    eps_ = 16.0 * std::numeric_limits<float>::epsilon() * std::max(reach, double{std::numeric_limits<float>::min()});
  }

  std::size_t count() const { return six_volume_.size(); }
  double six_volume(std::size_t s) const { return six_volume_[s]; }
  const Box3d& box(std::size_t s) const { return boxes_[s]; }
  std::span<const std::uint32_t> triangles(std::size_t s) const {
    return std::span<const std::uint32_t>(triangles_).subspan(first_[s], first_[s + 1] - first_[s]);
  }
  std::uint32_t shell_of(std::size_t t) const { return shell_of_[t]; }

  // Whether shell `i` lies inside shell `j` (the two not crossing): one ray from a point of i
  // along an axis, and the parity of the triangles of j it crosses. A ray that passes within a
  // few units in the last place of an edge of j, or whose point lies on j, tells nothing: another
  // point or axis is tried.
  Side side_of(std::size_t i, std::size_t j) {
    if (!tree_) {
      // One tree per shell: a ray meets only the triangles of the shell it is cast against.
      std::vector<Box3d> boxes(triangles_.size());
      for (std::size_t n = 0; n < boxes.size(); ++n) {
        for (int k = 0; k < 3; ++k) boxes[n].add(corner(triangles_[n], k));
      }
      tree_.emplace(std::move(boxes), std::span<const std::uint32_t>(first_).subspan(1));
    }
    const std::span<const std::uint32_t> own = triangles(i);
    const std::size_t tries = std::min(kLookPoints, own.size());
    for (std::size_t n = 0; n < tries; ++n) {
      const std::size_t t = own[n * own.size() / tries];
      const Vec3d p = (corner(t, 0) + corner(t, 1) + corner(t, 2)) * (1.0 / 3.0);
      for (int axis = 0; axis < 3; ++axis) {
        if (const std::optional<bool> odd = crossings_odd(p, axis, j)) return *odd ? Side::Inside : Side::Outside;
      }
    }
    return Side::Unknown;
  }

 private:
  Vec3d corner(std::size_t t, int k) const {
    const std::uint32_t v = m_.indices[3 * t + k];
    return {m_.vertices[3 * std::size_t{v}], m_.vertices[3 * std::size_t{v} + 1], m_.vertices[3 * std::size_t{v} + 2]};
  }

  // Whether the ray from p along `axis` (upwards) crosses an odd number of shell j's triangles;
  // none where it passes too near an edge of one, or starts on one.
  std::optional<bool> crossings_odd(Vec3d p, int axis, std::size_t j) const {
    Box3d ray;
    ray.add(p);
    Vec3d end = p;
    (axis == 0 ? end.x : axis == 1 ? end.y : end.z) = std::max(along(boxes_[j].hi, axis), along(p, axis));
    ray.add(end);
    const int u = (axis + 1) % 3, v = (axis + 2) % 3;
    bool sure = true;
    std::size_t crossed = 0;
    tree_->query(ray, [&](std::uint32_t entry) {
      if (!sure) return;
      const std::uint32_t t = triangles_[entry];
      const std::array<Vec3d, 3> q{corner(t, 0) - p, corner(t, 1) - p, corner(t, 2) - p};
      // The signed distances of the ray's line from the lines of the triangle's sides, seen along
      // the axis, positive inside when the triangle runs counter-clockwise there.
      double area2 = 0;
      std::array<double, 3> side{};
      std::array<bool, 3> has_length{};
      for (int k = 0; k < 3; ++k) {
        const Vec3d& a = q[k];
        const Vec3d& b = q[(k + 1) % 3];
        const double cross2 = along(a, u) * along(b, v) - along(a, v) * along(b, u);
        area2 += cross2;
        const double du = along(b, u) - along(a, u), dv = along(b, v) - along(a, v);
        const double length = std::sqrt(du * du + dv * dv);
        has_length[k] = length > 0;
        side[k] = has_length[k] ? cross2 / length : 0.0;
      }
      const double sense = area2 < 0 ? -1.0 : 1.0;
      bool near = false;
      for (int k = 0; k < 3; ++k) {
        if (!has_length[k]) continue;
        const double d = sense * side[k];
        if (d < -eps_) return;  // clear of the triangle
        near = near || d <= eps_;
      }
      const Vec3d n = cross(q[1] - q[0], q[2] - q[0]);
      const double n_axis = along(n, axis);
      if (near || n_axis == 0.0) {
        sure = false;
        return;
      }
      // Where the ray meets the triangle's plane.
      const double at = dot(n, q[0]) / n_axis;
      if (at < -eps_) return;
      if (at <= eps_) {
        sure = false;
        return;
      }
      ++crossed;
    }, j);
    if (!sure) return std::nullopt;
    return crossed % 2 == 1;
  }

  MeshView m_;
  std::vector<std::uint32_t> shell_of_;
  std::vector<double> six_volume_;
  std::vector<Box3d> boxes_;
  std::vector<std::uint32_t> first_, triangles_;  // each shell's triangles, in order, from first_[s]
  double eps_ = 0;
  std::optional<BoxTree> tree_;
};

bool holds(const Box3d& outer, const Box3d& inner) {
  return outer.lo.x <= inner.lo.x && outer.lo.y <= inner.lo.y && outer.lo.z <= inner.lo.z &&
         outer.hi.x >= inner.hi.x && outer.hi.y >= inner.hi.y && outer.hi.z >= inner.hi.z;
}

// The triangles with the shells marked turned reversed and those marked dropped left out; none
// where no shell is either.
std::optional<std::vector<std::uint32_t>> rewritten(MeshView m, const Shells& shells, const std::vector<char>& turn,
                                                    const std::vector<char>& drop) {
  if (std::none_of(turn.begin(), turn.end(), [](char c) { return c != 0; }) &&
      std::none_of(drop.begin(), drop.end(), [](char c) { return c != 0; })) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> out;
  out.reserve(m.indices.size());
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    const std::uint32_t s = shells.shell_of(t / 3);
    if (drop[s]) continue;
    if (turn[s]) {
      out.insert(out.end(), {m.indices[t], m.indices[t + 2], m.indices[t + 1]});
    } else {
      out.insert(out.end(), {m.indices[t], m.indices[t + 1], m.indices[t + 2]});
    }
  }
  return out;
}

}  // namespace

FacedShells faced_outwards(MeshView m) {
  FacedShells out;
  if (m.vertices.size() < 3 || m.indices.size() < 9 || !valid(m)) return out;
  // Triangles all joined through shared corners make one shell (shells that share a corner are
  // taken as one): turned whole by the sign of its volume.
  const std::vector<std::uint32_t> part = vertex_parts(m.indices, m.vertices.size() / 3);
  if (std::all_of(m.indices.begin(), m.indices.end(), [&](std::uint32_t v) { return part[v] == part[m.indices[0]]; })) {
    // Six times its volume, measured from the first vertex.
    const Vec3d o{m.vertices[0], m.vertices[1], m.vertices[2]};
    auto at = [&](std::uint32_t i) {
      return Vec3d{m.vertices[3 * std::size_t{i}], m.vertices[3 * std::size_t{i} + 1], m.vertices[3 * std::size_t{i} + 2]} - o;
    };
    double volume6 = 0;
    for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
      volume6 += dot(at(m.indices[t]), cross(at(m.indices[t + 1]), at(m.indices[t + 2])));
    }
    if (!(volume6 < 0.0)) return out;
    std::vector<std::uint32_t> idx(m.indices.begin(), m.indices.end());
    if (!is_closed_oriented(idx)) return out;
    for (std::size_t t = 0; t + 2 < idx.size(); t += 3) std::swap(idx[t + 1], idx[t + 2]);
    out.indices = std::move(idx);
    return out;
  }
  std::optional<std::vector<std::uint32_t>> shell_of = shells_of(m.indices);
  if (!shell_of) return out;
  Shells shells(m, std::move(*shell_of));
  const std::size_t n = shells.count();
  std::vector<char> turn(n, 0), drop(n, 0);
  // Each shell on its own: turned where it faces inwards. A flat shell (no volume) faces no way,
  // and is left as it is, out of every nest.
  bool facing_out = false, facing_in = false;
  for (std::size_t s = 0; s < n; ++s) {
    turn[s] = shells.six_volume(s) < 0.0;
    facing_out = facing_out || shells.six_volume(s) > 0.0;
    facing_in = facing_in || shells.six_volume(s) < 0.0;
  }
  if (n == 1) {
    out.indices = rewritten(m, shells, turn, drop);
    return out;
  }
  // The shells whose boxes hold each shell's box: only those can hold it.
  std::vector<std::vector<std::uint32_t>> around(n);
  bool nests = false, told = true;
  {
    std::vector<Box3d> boxes(n);
    for (std::size_t s = 0; s < n; ++s) boxes[s] = shells.box(s);
    const BoxTree tree(std::move(boxes));
    for (std::size_t i = 0; i < n && told; ++i) {
      if (shells.six_volume(i) == 0.0) continue;
      tree.query(shells.box(i), [&](std::uint32_t j) {
        if (j == i || shells.six_volume(j) == 0.0 || !holds(shells.box(j), shells.box(i))) return;
        around[i].push_back(j);
      });
      if (around[i].size() > kMostContainers) told = false;
      nests = nests || !around[i].empty();
    }
  }
  // Shells that lie apart (by their boxes, without a look) are each a solid of their own.
  if (told && !nests) {
    out.indices = rewritten(m, shells, turn, drop);
    return out;
  }
  // The shells that hold each shell, by a look from it; their surfaces must not cross, or what
  // one look tells says nothing of the rest of the shell.
  std::vector<std::vector<std::uint32_t>> inside(n);
  bool any_inside = false;
  for (std::size_t i = 0; i < n && told; ++i) {
    std::sort(around[i].begin(), around[i].end());
    for (std::uint32_t j : around[i]) {
      const Side side = shells.side_of(i, j);
      if (side == Side::Unknown) {
        told = false;
        break;
      }
      if (side == Side::Inside) inside[i].push_back(j);
    }
    any_inside = any_inside || !inside[i].empty();
  }
  if (told && any_inside && surface_crosses_itself(m)) told = false;
  // The shells that hold a shell hold one another in turn: a chain, the nearest holding the most.
  std::vector<std::size_t> depth(n, 0);
  for (std::size_t i = 0; i < n; ++i) depth[i] = inside[i].size();
  std::vector<std::uint32_t> parent(n, UINT32_MAX);
  for (std::size_t i = 0; i < n && told; ++i) {
    for (std::uint32_t j : inside[i]) {
      if (depth[j] >= depth[i]) told = false;  // two shells each inside the other: one lies on the other
      if (depth[j] + 1 == depth[i]) parent[i] = j;
    }
    if (!inside[i].empty() && parent[i] == UINT32_MAX) told = false;
  }
  if (!told) {
    // Shells that all face one way are each turned on their own; shells that face different ways
    // in a nest not known bound a solid not known.
    if (facing_in && facing_out) {
      out.undecided = true;
      return out;
    }
    out.indices = rewritten(m, shells, turn, drop);
    return out;
  }
  // A nest is turned whole where its outermost shell faces inwards. Inside each shell the winding
  // of the faces (turned so) counts how many times the shells around a point bound it: a shell
  // is a face of the solid where it parts a point bound from one that is not (the solid is where
  // the count is positive); one that parts two points bound alike bounds nothing more.
  std::vector<std::uint32_t> order(n);
  for (std::size_t s = 0; s < n; ++s) order[s] = static_cast<std::uint32_t>(s);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return depth[a] < depth[b]; });
  std::vector<std::uint32_t> outermost(n);
  std::vector<long> winding(n, 0);
  for (std::uint32_t s : order) {
    if (shells.six_volume(s) == 0.0) continue;
    const bool top = parent[s] == UINT32_MAX;
    outermost[s] = top ? s : outermost[parent[s]];
    const bool nest_turned = shells.six_volume(outermost[s]) < 0.0;
    const long sense = (shells.six_volume(s) > 0.0) != nest_turned ? 1 : -1;
    const long outside = top ? 0 : winding[parent[s]];
    winding[s] = outside + sense;
    turn[s] = nest_turned;
    drop[s] = (outside > 0) == (winding[s] > 0);
  }
  out.indices = rewritten(m, shells, turn, drop);
  return out;
}

FacedShells faced_outwards_by_item(MeshView m, std::span<const std::uint32_t> item_starts) {
  const bool items_sound = !item_starts.empty() && item_starts.front() == 0 &&
                           std::is_sorted(item_starts.begin(), item_starts.end()) &&
                           item_starts.back() <= m.indices.size() &&
                           std::all_of(item_starts.begin(), item_starts.end(), [](std::uint32_t s) { return s % 3 == 0; });
  if (!items_sound || item_starts.size() == 1) return faced_outwards(m);
  FacedShells out;
  std::vector<std::uint32_t> joined;
  bool changed = false;
  joined.reserve(m.indices.size());
  for (std::size_t k = 0; k < item_starts.size(); ++k) {
    const std::size_t from = item_starts[k], to = k + 1 < item_starts.size() ? item_starts[k + 1] : m.indices.size();
    const std::span<const std::uint32_t> own = m.indices.subspan(from, to - from);
    if (own.empty()) continue;
    // The item's own vertices (an item's lie in one run): the look at it costs what it holds,
    // not what the whole mesh does.
    const auto [lo, hi] = std::minmax_element(own.begin(), own.end());
    const std::uint32_t base = *lo;
    if (3 * (std::size_t{*hi} + 1) > m.vertices.size()) return faced_outwards(m);  // refused there
    std::vector<std::uint32_t> local(own.begin(), own.end());
    for (std::uint32_t& i : local) i -= base;
    FacedShells item = faced_outwards(
        {m.vertices.subspan(3 * std::size_t{base}, 3 * (std::size_t{*hi} - base + 1)), local, m.origin});
    out.undecided = out.undecided || item.undecided;
    if (item.indices) {
      changed = true;
      for (std::uint32_t i : *item.indices) joined.push_back(i + base);
    } else {
      joined.insert(joined.end(), own.begin(), own.end());
    }
  }
  if (out.undecided) return out;
  // The items together: a shell of one inside a shell of another, both facing out, bounds
  // nothing more than the union.
  FacedShells whole = faced_outwards({m.vertices, joined, m.origin});
  if (whole.undecided) return whole;
  if (whole.indices) return whole;
  if (changed) out.indices = std::move(joined);
  return out;
}

}  // namespace brenlow::mesh
