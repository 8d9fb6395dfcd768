#include "geometry/clip/shell_orientation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "geometry/clip/box_tree.h"
#include "geometry/clip/cut_check.h"
#include "util/stop.h"

namespace brenlow::mesh {
namespace {

// The triangles of a shell a look may start from (from each, a ray leaving the shell along the
// axis its face turns to most).
constexpr std::size_t kLookPoints = 12;

double along(const Vec3d& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

// The shells of a closed, consistently oriented mesh: for each triangle the shell it belongs to,
// numbered in order of their first triangle. Triangles are joined through the edges that two of
// them share; an edge that more triangles share (two shells that meet there by index, four
// triangles about one edge) joins none, so that shells that share a corner or an edge are each
// their own. Where that leaves a part that is not closed on its own (one shell that pinches
// along an edge), the triangles about the edge are one shell. None when the mesh is not closed
// and consistently oriented (each edge, by its indices, run as often each way), as
// is_closed_oriented judges it where every edge has two triangles.
std::optional<std::vector<std::uint32_t>> shells_of(std::span<const std::uint32_t> idx) {
  const std::size_t nt = idx.size() / 3;
  // The edges by their lower corner (a counting sort), then each corner's by their higher one:
  // linear in the edges but for the corners that many triangles meet.
  struct Edge {
    std::uint64_t key;  // the lower corner above, the higher below
    std::uint32_t tri;  // the triangle, shifted up one, and whether it runs the edge upwards
  };
  std::uint32_t top = 0;
  for (std::uint32_t v : idx) top = std::max(top, v);
  std::vector<std::uint32_t> start(std::size_t{top} + 2, 0);
  for (std::size_t t = 0; t < nt; ++t) {
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = idx[3 * t + k], b = idx[3 * t + (k + 1) % 3];
      if (a != b) ++start[std::size_t{std::min(a, b)} + 1];
    }
  }
  for (std::size_t v = 1; v < start.size(); ++v) start[v] += start[v - 1];
  std::vector<Edge> edges(start.back());
  {
    std::vector<std::uint32_t> at(start.begin(), start.end() - 1);
    for (std::size_t t = 0; t < nt; ++t) {
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t a = idx[3 * t + k], b = idx[3 * t + (k + 1) % 3];
        if (a == b) continue;
        edges[at[std::min(a, b)]++] = {std::uint64_t{std::min(a, b)} << 32 | std::max(a, b),
                                       static_cast<std::uint32_t>(t << 1 | (a < b ? 1u : 0u))};
      }
    }
  }
  for (std::size_t v = 0; v + 1 < start.size(); ++v) {
    if (start[v + 1] - start[v] > 1) {
      std::sort(edges.begin() + start[v], edges.begin() + start[v + 1],
                [](const Edge& x, const Edge& y) { return x.key < y.key; });
    }
  }
  std::vector<std::uint32_t> parent(nt);
  for (std::size_t t = 0; t < nt; ++t) parent[t] = static_cast<std::uint32_t>(t);
  auto root = [&](std::uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  auto join = [&](std::uint32_t a, std::uint32_t b) {
    const std::uint32_t ra = root(a), rb = root(b);
    if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
  };
  // The runs of edges shared by more than two triangles: [from, to) in edges.
  std::vector<std::pair<std::size_t, std::size_t>> shared;
  for (std::size_t e = 0; e < edges.size();) {
    std::size_t end = e;
    long balance = 0;
    while (end < edges.size() && edges[end].key == edges[e].key) balance += (edges[end++].tri & 1) ? 1 : -1;
    if (balance != 0 || end - e < 2) return std::nullopt;
    if (end - e == 2) {
      join(edges[e].tri >> 1, edges[e + 1].tri >> 1);
    } else {
      shared.emplace_back(e, end);
    }
    e = end;
  }
  // A part that runs a shared edge more often one way than the other is not closed on its own:
  // the triangles about that edge are one shell. Joined once, and where that still leaves a part
  // open, about every shared edge (the shells by their indices alone).
  std::vector<std::pair<std::uint32_t, int>> counts;
  auto open_about = [&](std::pair<std::size_t, std::size_t> run) {
    counts.clear();
    for (std::size_t e = run.first; e < run.second; ++e) {
      counts.emplace_back(root(edges[e].tri >> 1), (edges[e].tri & 1) ? 1 : -1);
    }
    std::sort(counts.begin(), counts.end());
    for (std::size_t k = 0; k < counts.size();) {
      int sum = 0;
      const std::uint32_t r = counts[k].first;
      for (; k < counts.size() && counts[k].first == r; ++k) sum += counts[k].second;
      if (sum != 0) return true;
    }
    return false;
  };
  auto join_about = [&](std::pair<std::size_t, std::size_t> run) {
    for (std::size_t e = run.first + 1; e < run.second; ++e) join(edges[run.first].tri >> 1, edges[e].tri >> 1);
  };
  for (const auto& run : shared) {
    if (open_about(run)) join_about(run);
  }
  if (std::any_of(shared.begin(), shared.end(), open_about)) {
    for (const auto& run : shared) join_about(run);
  }
  // A shell's root is its first triangle: numbered in place, before the others of it come.
  for (std::size_t t = 0; t < nt; ++t) parent[t] = root(static_cast<std::uint32_t>(t));
  std::uint32_t count = 0;
  for (std::size_t t = 0; t < nt; ++t) parent[t] = parent[t] == t ? count++ : parent[parent[t]];
  return parent;
}

// What a look from a shell finds first: the shell around it (its surface left there), a shell
// beside it (entered there: both lie in the same shell, or in none), nothing, or nothing sure.
struct Look {
  enum Kind { Around, Beside, Nothing, Unsure } kind = Unsure;
  std::uint32_t shell = 0;
};

// The shells of one mesh, and the looks that tell which shell holds each.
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
    // Where a look passes closer than this to an edge it meets, or meets a face this near its
    // start or another face, it tells nothing: a few units in the last place of the coordinates.
    eps_ = 16.0 * std::numeric_limits<float>::epsilon() * std::max(reach, double{std::numeric_limits<float>::min()});
  }

  std::size_t count() const { return six_volume_.size(); }
  double six_volume(std::size_t s) const { return six_volume_[s]; }
  const Box3d& box(std::size_t s) const { return boxes_[s]; }
  std::span<const std::uint32_t> triangles(std::size_t s) const {
    return std::span<const std::uint32_t>(triangles_).subspan(first_[s], first_[s + 1] - first_[s]);
  }
  std::uint32_t shell_of(std::size_t t) const { return shell_of_[t]; }

  // What rays leaving shell `i` meet first, of the shells that bound a volume: from a point of
  // one of its triangles, along the axis that triangle's outer side faces most. A ray that meets
  // its own shell again, passes within a few units in the last place of an edge, or meets two
  // faces (or a face at its start) that close together, tells nothing; one that enters a shell
  // beside it is told to `beside`. Either way another triangle is tried, until a ray meets the
  // shell around or nothing.
  template <class Beside>
  Look look_from(std::size_t i, Beside&& beside) {
    if (!tree_) {
      std::vector<Box3d> boxes;
      boxes.reserve(triangles_.size());
      for (std::uint32_t t : triangles_) {
        Box3d b;
        if (six_volume_[shell_of_[t]] != 0.0) {
          for (int k = 0; k < 3; ++k) b.add(corner(t, k));
        }
        boxes.push_back(b);  // a flat shell's triangles meet no ray
      }
      tree_.emplace(std::move(boxes));
    }
    const std::span<const std::uint32_t> own = triangles(i);
    const double outwards = six_volume_[i] < 0.0 ? -1.0 : 1.0;
    const std::size_t tries = std::min(kLookPoints, own.size());
    for (std::size_t n = 0; n < tries; ++n) {
      const std::uint32_t t = own[n * own.size() / tries];
      const Vec3d normal = cross(corner(t, 1) - corner(t, 0), corner(t, 2) - corner(t, 0)) * outwards;
      const double ax = std::fabs(normal.x), ay = std::fabs(normal.y), az = std::fabs(normal.z);
      const int axis = ax >= ay && ax >= az ? 0 : ay >= az ? 1 : 2;
      if (!(along(normal, axis) != 0.0)) continue;
      const Vec3d p = (corner(t, 0) + corner(t, 1) + corner(t, 2)) * (1.0 / 3.0);
      const Look look = first_met(p, axis, along(normal, axis) > 0.0, t);
      if (look.kind == Look::Unsure || (look.kind != Look::Nothing && look.shell == i)) continue;
      if (look.kind == Look::Beside) {
        beside(look.shell);
        continue;
      }
      return look;
    }
    return {};
  }

 private:
  Vec3d corner(std::size_t t, int k) const {
    const std::uint32_t v = m_.indices[3 * t + k];
    return {m_.vertices[3 * std::size_t{v}], m_.vertices[3 * std::size_t{v} + 1], m_.vertices[3 * std::size_t{v} + 2]};
  }

  // The face the ray from p along `axis` (upwards where `up`) meets first, triangle `from` (where
  // it starts) aside.
  Look first_met(Vec3d p, int axis, bool up, std::uint32_t from) const {
    const int u = (axis + 1) % 3, v = (axis + 2) % 3;
    const double sign = up ? 1.0 : -1.0;
    double best = std::numeric_limits<double>::infinity();
    std::uint32_t best_tri = 0;
    double unsure = std::numeric_limits<double>::infinity();  // the nearest face met that tells nothing
    double second = std::numeric_limits<double>::infinity();  // the nearest sure face but the first
    tree_->along_ray(p, axis, up, [&](std::uint32_t entry) -> double {
      const std::uint32_t t = triangles_[entry];
      const auto wanted = [&] { return std::min({best, unsure}) + 2.0 * eps_; };
      if (t == from) return wanted();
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
        if (d < -eps_) return wanted();  // clear of the triangle
        near = near || d <= eps_;
      }
      const Vec3d n = cross(q[1] - q[0], q[2] - q[0]);
      const double n_axis = along(n, axis);
      // Where the ray meets the triangle's plane, along the ray; a face seen edge on is met
      // about where its box begins.
      const double at = n_axis != 0.0 ? sign * dot(n, q[0]) / n_axis
                                      : std::min({sign * along(q[0], axis), sign * along(q[1], axis),
                                                  sign * along(q[2], axis)});
      if (at < -eps_) return wanted();
      if (near || n_axis == 0.0 || at <= eps_) {
        unsure = std::min(unsure, std::max(at, 0.0));
      } else if (at < best) {
        second = best;
        best = at;
        best_tri = t;
      } else {
        second = std::min(second, at);
      }
      return wanted();
    });
    const double none = std::numeric_limits<double>::infinity();
    if (unsure != none && (best == none || unsure <= best + eps_)) return {};
    if (best == none) return {Look::Nothing, 0};
    if (second <= best + eps_) return {};
    const std::uint32_t s = shell_of_[best_tri];
    const Vec3d n = cross(corner(best_tri, 1) - corner(best_tri, 0), corner(best_tri, 2) - corner(best_tri, 0));
    const bool leaves = along(n, axis) * sign * (six_volume_[s] < 0.0 ? -1.0 : 1.0) > 0.0;
    return {leaves ? Look::Around : Look::Beside, s};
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

// For each shell that bounds a volume, the shell right around it (UINT32_MAX: none), from one
// look from each shell: a shell whose look leaves another lies in it; one whose look enters
// another lies where that one lies. None where a shell's place is not told so (its looks tell
// nothing, or looks that disagree), but a shell whose box no other's box holds lies in none.
std::optional<std::vector<std::uint32_t>> around_each(Shells& shells) {
  const std::size_t n = shells.count();
  constexpr std::uint32_t kNone = UINT32_MAX, kUntold = UINT32_MAX - 1;
  // Shells that lie where another lies are one group; each group lies in one shell, or in none.
  std::vector<std::uint32_t> group(n);
  for (std::size_t s = 0; s < n; ++s) group[s] = static_cast<std::uint32_t>(s);
  auto root = [&](std::uint32_t x) {
    while (group[x] != x) x = group[x] = group[group[x]];
    return x;
  };
  std::vector<std::uint32_t> direct(n, kUntold);  // per shell: what its look told of its place
  for (std::size_t s = 0; s < n; ++s) {
    if (shells.six_volume(s) == 0.0) continue;
    stop_point_every(s);
    const Look look = shells.look_from(s, [&](std::uint32_t j) {
      const std::uint32_t a = root(static_cast<std::uint32_t>(s)), b = root(j);
      if (a != b) group[std::max(a, b)] = std::min(a, b);
    });
    if (look.kind == Look::Around) direct[s] = look.shell;
    if (look.kind == Look::Nothing) direct[s] = kNone;
  }
  // Each group's place: the one its looks tell, all alike.
  std::vector<std::uint32_t> place(n, kUntold);
  for (std::size_t s = 0; s < n; ++s) {
    if (shells.six_volume(s) == 0.0 || direct[s] == kUntold) continue;
    std::uint32_t& p = place[root(static_cast<std::uint32_t>(s))];
    if (p != kUntold && p != direct[s]) return std::nullopt;
    p = direct[s];
  }
  // A group no look placed lies in no shell where no other shell's box holds a box of it.
  std::optional<BoxTree> box_tree;
  for (std::size_t s = 0; s < n; ++s) {
    if (shells.six_volume(s) == 0.0 || place[root(static_cast<std::uint32_t>(s))] != kUntold) continue;
    if (!box_tree) {
      std::vector<Box3d> boxes(n);
      for (std::size_t k = 0; k < n; ++k) boxes[k] = shells.box(k);
      box_tree.emplace(std::move(boxes));
    }
    bool held = false;
    box_tree->query(shells.box(s), [&](std::uint32_t j) {
      held = held || (j != s && shells.six_volume(j) != 0.0 && holds(shells.box(j), shells.box(s)));
    });
    if (held) return std::nullopt;
  }
  for (std::size_t s = 0; s < n; ++s) {
    if (shells.six_volume(s) != 0.0 && place[root(static_cast<std::uint32_t>(s))] == kUntold) {
      place[root(static_cast<std::uint32_t>(s))] = kNone;
    }
  }
  std::vector<std::uint32_t> around(n, kNone);
  for (std::size_t s = 0; s < n; ++s) {
    if (shells.six_volume(s) == 0.0) continue;
    const std::uint32_t p = place[root(static_cast<std::uint32_t>(s))];
    if (p != kNone && root(p) == root(static_cast<std::uint32_t>(s))) return std::nullopt;  // a shell in its own group
    around[s] = p;
  }
  return around;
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
  std::optional<std::vector<std::uint32_t>> shell_of = shells_of(m.indices);
  if (!shell_of) return out;
  if (std::all_of(shell_of->begin(), shell_of->end(), [](std::uint32_t s) { return s == 0; })) {
    // One shell: turned whole by the sign of six times its volume, measured from the first vertex.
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
    for (std::size_t t = 0; t + 2 < idx.size(); t += 3) std::swap(idx[t + 1], idx[t + 2]);
    out.indices = std::move(idx);
    return out;
  }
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
  // The shell right around each, by a look from it; their surfaces must not cross, or what one
  // look tells says nothing of the rest of the shell.
  std::optional<std::vector<std::uint32_t>> around = around_each(shells);
  const bool nests = around && std::any_of(around->begin(), around->end(), [](std::uint32_t p) { return p != UINT32_MAX; });
  bool told = around.has_value() && !(nests && surface_crosses_itself(m));
  // How deep each shell lies: the shells around it, one in the next.
  std::vector<std::uint32_t> depth(n, 0);
  if (told && nests) {
    constexpr std::uint32_t kOpen = UINT32_MAX;
    std::vector<std::uint32_t> known(n, kOpen);
    std::vector<std::uint32_t> path;
    for (std::size_t s = 0; s < n && told; ++s) {
      std::uint32_t x = static_cast<std::uint32_t>(s);
      path.clear();
      while (known[x] == kOpen && (*around)[x] != UINT32_MAX) {
        if (path.size() > n) {  // shells each inside the other: one lies on the other
          told = false;
          break;
        }
        path.push_back(x);
        x = (*around)[x];
      }
      if (!told) break;
      std::uint32_t d = known[x] == kOpen ? 0 : known[x];
      known[x] = d;
      for (auto it = path.rbegin(); it != path.rend(); ++it) known[*it] = ++d;
    }
    depth = std::move(known);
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
  if (!nests) {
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
    const std::uint32_t parent = (*around)[s];
    const bool top = parent == UINT32_MAX;
    outermost[s] = top ? s : outermost[parent];
    const bool nest_turned = shells.six_volume(outermost[s]) < 0.0;
    const long sense = (shells.six_volume(s) > 0.0) != nest_turned ? 1 : -1;
    const long outside = top ? 0 : winding[parent];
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
