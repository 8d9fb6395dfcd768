// The sweep runs from the top down (larger y first, then smaller x). It keeps, ordered by their
// x on the sweep line, the edges that have the polygon's interior on their right, each with its
// helper (the lowest vertex seen so far between it and the next edge to the right), and adds a
// diagonal wherever a vertex would otherwise break y-monotonicity (split and merge vertices).
// The rings and the diagonals are then walked as faces, and each face, now y-monotone, is
// triangulated with the usual stack over its two chains. A check of the triangle count, the
// orientation and the total area refuses anything an invalid input may have produced.
#include "geometry/sweep_triangulate.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

namespace brenlow::mesh {
namespace {

constexpr std::uint32_t kNone = UINT32_MAX;

struct Vert {
  double x, y;
  std::uint32_t index;       // the caller's point number
  std::uint32_t prev, next;  // neighbours on the ring (kept vertices)
  std::uint32_t dup_begin, dup_end;  // repeats of this point that follow it on the ring
};

// Turn at b on the way a -> b -> c: positive for a left turn.
double turn(const Vert& a, const Vert& b, const Vert& c) {
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

enum class Kind : std::uint8_t { Start, End, Split, Merge, Down, Up };

struct Sweep {
  const std::vector<Vert>& v;
  double sx = 0.0, sy = 0.0;

  // The x of edge e (from vertex e to its next, downwards in sweep order) on the sweep line.
  double x_at(std::uint32_t e) const {
    const Vert& a = v[e];
    const Vert& b = v[a.next];
    if (a.y == b.y) return std::clamp(sx, std::min(a.x, b.x), std::max(a.x, b.x));
    if (sy == a.y) return a.x;
    if (sy == b.y) return b.x;
    return a.x + (sy - a.y) * (b.x - a.x) / (b.y - a.y);
  }
  // How far right the edge moves per unit of descent (a horizontal edge runs rightwards).
  double slope(std::uint32_t e) const {
    const Vert& a = v[e];
    const Vert& b = v[a.next];
    if (a.y == b.y) return INFINITY;
    return (b.x - a.x) / (a.y - b.y);
  }
};

struct EdgeLess {
  const Sweep* s;
  using is_transparent = void;
  bool operator()(std::uint32_t a, std::uint32_t b) const {
    if (a == b) return false;
    const double xa = s->x_at(a), xb = s->x_at(b);
    if (xa != xb) return xa < xb;
    const double ma = s->slope(a), mb = s->slope(b);
    if (ma != mb) return ma < mb;
    return a < b;
  }
  bool operator()(std::uint32_t a, double x) const { return s->x_at(a) < x; }
  bool operator()(double x, std::uint32_t a) const { return x < s->x_at(a); }
};

class Triangulator {
 public:
  explicit Triangulator(const std::vector<std::vector<RingPoint>>& rings) : rings_(rings) {}

  std::optional<std::vector<std::uint32_t>> run() {
    if (!build_rings()) return std::nullopt;
    if (!sweep()) return std::nullopt;
    if (!walk_faces()) return std::nullopt;
    if (!check()) return std::nullopt;
    return emit();
  }

 private:
  bool above(std::uint32_t a, std::uint32_t b) const {
    const Vert &p = v_[a], &q = v_[b];
    if (p.y != q.y) return p.y > q.y;
    if (p.x != q.x) return p.x < q.x;
    return a < b;
  }

  // Kept vertices with their ring links; a point equal to the one before it is folded into it
  // and put back as a corner at the end.
  bool build_rings() {
    std::size_t total = 0;
    for (const auto& r : rings_) total += r.size();
    v_.reserve(total);
    for (const auto& r : rings_) {
      const std::size_t len = r.size();
      auto same = [&](std::size_t i, std::size_t j) { return r[i].x == r[j].x && r[i].y == r[j].y; };
      std::size_t start = len;
      for (std::size_t i = 0; i < len; ++i) {
        if (!same(i, (i + len - 1) % len)) {
          start = i;
          break;
        }
      }
      if (start == len) return false;  // every point the same
      const auto first = static_cast<std::uint32_t>(v_.size());
      for (std::size_t k = 0; k < len; ++k) {
        const std::size_t i = (start + k) % len;
        if (k > 0 && r[i].x == v_.back().x && r[i].y == v_.back().y) {
          dups_.push_back(r[i].index);
          v_.back().dup_end = static_cast<std::uint32_t>(dups_.size());
          continue;
        }
        const auto id = static_cast<std::uint32_t>(v_.size());
        const auto d = static_cast<std::uint32_t>(dups_.size());
        v_.push_back({r[i].x, r[i].y, r[i].index, id == first ? kNone : id - 1, kNone, d, d});
        if (id != first) v_[id - 1].next = id;
      }
      const auto last = static_cast<std::uint32_t>(v_.size() - 1);
      if (last - first + 1 < 3) return false;
      v_[first].prev = last;
      v_[last].next = first;
    }
    return true;
  }

  bool sweep() {
    const std::size_t n = v_.size();
    kind_.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const bool p_below = above(i, v_[i].prev), q_below = above(i, v_[i].next);
      const double t = turn(v_[v_[i].prev], v_[i], v_[v_[i].next]);
      if (p_below == q_below) {
        if (t == 0.0) return false;  // a spike of zero width
        kind_[i] = p_below ? (t > 0 ? Kind::Start : Kind::Split) : (t > 0 ? Kind::End : Kind::Merge);
      } else {
        kind_[i] = p_below ? Kind::Up : Kind::Down;
      }
    }
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return above(a, b); });

    Sweep sw{v_};
    using Status = std::set<std::uint32_t, EdgeLess>;
    Status status(EdgeLess{&sw});
    std::vector<Status::iterator> where(n, status.end());
    std::vector<std::uint8_t> active(n, 0);
    std::vector<std::uint32_t> helper(n, kNone);
    auto insert = [&](std::uint32_t e) {
      auto [it, fresh] = status.insert(e);
      if (!fresh) return false;
      where[e] = it;
      active[e] = 1;
      helper[e] = e;
      return true;
    };
    // Closes edge e at vertex i, joining i to a merge vertex left as its helper.
    auto finish = [&](std::uint32_t e, std::uint32_t i) {
      if (!active[e]) return false;
      if (kind_[helper[e]] == Kind::Merge) diags_.push_back({i, helper[e]});
      status.erase(where[e]);
      active[e] = 0;
      return true;
    };
    auto left_edge = [&](std::uint32_t i) -> std::uint32_t {
      auto it = status.lower_bound(v_[i].x);
      return it == status.begin() ? kNone : *std::prev(it);
    };
    for (std::uint32_t i : order) {
      sw.sx = v_[i].x;
      sw.sy = v_[i].y;
      const std::uint32_t pe = v_[i].prev;  // the edge that ends at i
      switch (kind_[i]) {
        case Kind::Start:
          if (!insert(i)) return false;
          break;
        case Kind::End:
          if (!finish(pe, i)) return false;
          break;
        case Kind::Down:
          if (!finish(pe, i) || !insert(i)) return false;
          break;
        case Kind::Split: {
          const std::uint32_t l = left_edge(i);
          if (l == kNone) return false;
          diags_.push_back({i, helper[l]});
          helper[l] = i;
          if (!insert(i)) return false;
          break;
        }
        case Kind::Merge:
        case Kind::Up: {
          if (kind_[i] == Kind::Merge && !finish(pe, i)) return false;
          const std::uint32_t l = left_edge(i);
          if (l == kNone) return false;
          if (kind_[helper[l]] == Kind::Merge) diags_.push_back({i, helper[l]});
          helper[l] = i;
          break;
        }
      }
    }
    return status.empty();
  }

  // The rings and the diagonals as faces, each triangulated as it is found.
  bool walk_faces() {
    const std::size_t n = v_.size();
    // Around each vertex, its neighbours by angle: next on the ring, previous, diagonal ends.
    std::vector<std::uint32_t> off(n + 1, 2);
    off[n] = 0;
    for (auto [a, b] : diags_) {
      ++off[a];
      ++off[b];
    }
    std::exclusive_scan(off.begin(), off.end(), off.begin(), 0u);
    struct Entry {
      double angle;
      std::uint32_t to;
      bool ring_prev;
      bool seen;
    };
    std::vector<Entry> adj(off[n]);
    std::vector<std::uint32_t> fill(off.begin(), off.end() - 1);
    auto add = [&](std::uint32_t from, std::uint32_t to, bool ring_prev) {
      adj[fill[from]++] = {std::atan2(v_[to].y - v_[from].y, v_[to].x - v_[from].x), to, ring_prev, false};
    };
    for (std::uint32_t i = 0; i < n; ++i) {
      add(i, v_[i].next, false);
      add(i, v_[i].prev, true);
    }
    for (auto [a, b] : diags_) {
      add(a, b, false);
      add(b, a, false);
    }
    auto by_angle = [](const Entry& a, const Entry& b) { return a.angle < b.angle || (a.angle == b.angle && a.to < b.to); };
    for (std::size_t i = 0; i < n; ++i) std::sort(adj.begin() + off[i], adj.begin() + off[i + 1], by_angle);
    auto find = [&](std::uint32_t at, std::uint32_t to) -> std::uint32_t {
      const Entry key{std::atan2(v_[to].y - v_[at].y, v_[to].x - v_[at].x), to, false, false};
      auto it = std::lower_bound(adj.begin() + off[at], adj.begin() + off[at + 1], key, by_angle);
      if (it == adj.begin() + off[at + 1] || it->to != to) return kNone;
      return static_cast<std::uint32_t>(it - adj.begin());
    };

    pos_.assign(n, 0);
    const std::size_t half_edges = n + 2 * diags_.size();
    std::vector<std::uint32_t> face;
    for (std::uint32_t u = 0; u < n; ++u) {
      for (std::uint32_t e = off[u]; e < off[u + 1]; ++e) {
        if (adj[e].ring_prev || adj[e].seen) continue;
        face.clear();
        std::uint32_t at = u, edge = e;
        do {
          if (adj[edge].seen || face.size() > half_edges) return false;
          adj[edge].seen = true;
          face.push_back(at);
          const std::uint32_t to = adj[edge].to;
          const std::uint32_t back = find(to, at);
          if (back == kNone) return false;
          // The face continues along the next edge clockwise from the one it came in by.
          const std::uint32_t next = back == off[to] ? off[to + 1] - 1 : back - 1;
          if (adj[next].ring_prev) return false;
          at = to;
          edge = next;
        } while (edge != e);
        if (!triangulate_monotone(face)) return false;
      }
    }
    return true;
  }

  // Appends the triangle in the face's own (counter-clockwise) order of its corners.
  void add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    const std::uint32_t pa = pos_[a], pb = pos_[b], pc = pos_[c];
    if ((pa < pb) + (pb < pc) + (pc < pa) == 2) {
      tris_.insert(tris_.end(), {a, b, c});
    } else {
      tris_.insert(tris_.end(), {a, c, b});
    }
  }

  bool triangulate_monotone(const std::vector<std::uint32_t>& f) {
    const std::size_t m = f.size();
    if (m < 3) return false;
    for (std::size_t i = 0; i < m; ++i) pos_[f[i]] = static_cast<std::uint32_t>(i);
    if (m == 3) {
      tris_.insert(tris_.end(), {f[0], f[1], f[2]});
      return true;
    }
    std::size_t top = 0, bottom = 0;
    for (std::size_t i = 1; i < m; ++i) {
      if (above(f[i], f[top])) top = i;
      if (above(f[bottom], f[i])) bottom = i;
    }
    // The left chain runs forward from the top down to the bottom, the right chain backward.
    const std::size_t nl = (bottom + m - top) % m, nr = m - 1 - nl;
    seq_.clear();
    seq_.push_back({f[top], true});
    for (std::size_t li = 0, ri = 0; li < nl || ri < nr;) {
      const std::uint32_t a = f[(top + 1 + li) % m], b = f[(top + m - 1 - ri) % m];
      if (ri == nr || (li < nl && above(a, b))) {
        seq_.push_back({a, true});
        ++li;
      } else {
        seq_.push_back({b, false});
        ++ri;
      }
    }
    stack_.assign({seq_[0], seq_[1]});
    for (std::size_t j = 2; j + 1 < m; ++j) {
      const auto [u, left] = seq_[j];
      if (left != stack_.back().second) {
        for (std::size_t k = 0; k + 1 < stack_.size(); ++k) add_triangle(u, stack_[k].first, stack_[k + 1].first);
        stack_.assign({seq_[j - 1], seq_[j]});
        continue;
      }
      auto last = stack_.back();
      stack_.pop_back();
      while (!stack_.empty()) {
        const Vert& t = v_[stack_.back().first];
        const double turn_at_last = turn(t, v_[last.first], v_[u]);
        if (!(left ? turn_at_last > 0.0 : turn_at_last < 0.0)) break;
        add_triangle(u, last.first, stack_.back().first);
        last = stack_.back();
        stack_.pop_back();
      }
      stack_.push_back(last);
      stack_.push_back(seq_[j]);
    }
    const std::uint32_t u = seq_[m - 1].first;
    for (std::size_t k = 0; k + 1 < stack_.size(); ++k) add_triangle(u, stack_[k].first, stack_[k + 1].first);
    return true;
  }

  // A valid triangulation has two triangles fewer than its corners plus two per hole, none of
  // them turned over, and exactly the polygon's area.
  bool check() const {
    const std::size_t n = v_.size();
    if (tris_.size() != 3 * (n + 2 * (rings_.size() - 1) - 2)) return false;
    double lo_x = INFINITY, hi_x = -INFINITY, lo_y = INFINITY, hi_y = -INFINITY, area = 0.0;
    for (std::uint32_t i = 0; i < n; ++i) {
      lo_x = std::min(lo_x, v_[i].x);
      hi_x = std::max(hi_x, v_[i].x);
      lo_y = std::min(lo_y, v_[i].y);
      hi_y = std::max(hi_y, v_[i].y);
      area += v_[i].x * v_[v_[i].next].y - v_[v_[i].next].x * v_[i].y;
    }
    const double size = std::max(hi_x - lo_x, hi_y - lo_y);
    const double tol = 1e-9 * size * size;
    double sum = 0.0;
    for (std::size_t t = 0; t < tris_.size(); t += 3) {
      const double a2 = turn(v_[tris_[t]], v_[tris_[t + 1]], v_[tris_[t + 2]]);
      if (a2 < -tol) return false;
      sum += a2;
    }
    return std::fabs(sum - area) <= tol + 1e-9 * std::fabs(area);
  }

  // The triangles in the caller's point numbers, with every folded repeat put back as a corner:
  // the triangle (a, b, c) on ring edge a -> b, where a is followed by repeats r1 .. rk, becomes
  // (rk, b, c) plus the flat triangles (a, r1, c), (r1, r2, c), ...
  std::optional<std::vector<std::uint32_t>> emit() const {
    std::vector<std::uint32_t> out(tris_.size());
    std::vector<std::uint32_t> on_edge;  // for a vertex with repeats: the triangle on its ring edge
    if (!dups_.empty()) on_edge.assign(v_.size(), kNone);
    for (std::size_t t = 0; t < tris_.size(); t += 3) {
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t a = tris_[t + k], b = tris_[t + (k + 1) % 3];
        out[t + k] = v_[a].index;
        if (!on_edge.empty() && v_[a].dup_begin != v_[a].dup_end && v_[a].next == b) {
          on_edge[a] = static_cast<std::uint32_t>(t);
        }
      }
    }
    if (dups_.empty()) return out;
    // The kept vertex of a caller's point number, for the vertices with repeats.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> with_dups;
    for (std::uint32_t a = 0; a < v_.size(); ++a) {
      if (v_[a].dup_begin != v_[a].dup_end) with_dups.emplace_back(v_[a].index, a);
    }
    std::sort(with_dups.begin(), with_dups.end());
    out.reserve(out.size() + 3 * dups_.size());
    for (std::uint32_t a = 0; a < v_.size(); ++a) {
      if (v_[a].dup_begin == v_[a].dup_end) continue;
      const std::uint32_t t = on_edge[a];
      if (t == kNone) return std::nullopt;
      int k = 0;
      while (k < 3 && out[t + k] != v_[a].index) ++k;
      if (k == 3) return std::nullopt;
      const std::uint32_t c = out[t + (k + 2) % 3];
      const auto first_new = static_cast<std::uint32_t>(out.size());
      std::uint32_t from = v_[a].index;
      for (std::uint32_t d = v_[a].dup_begin; d < v_[a].dup_end; ++d) {
        out.insert(out.end(), {from, dups_[d], c});
        from = dups_[d];
      }
      out[t + k] = from;
      // When c precedes a on the ring and has repeats of its own, its ring edge c -> a has moved
      // from this triangle to the first new one.
      auto it = std::lower_bound(with_dups.begin(), with_dups.end(), std::pair{c, 0u});
      if (it != with_dups.end() && it->first == c && v_[it->second].next == a && on_edge[it->second] == t) {
        on_edge[it->second] = first_new;
      }
    }
    return out;
  }

  const std::vector<std::vector<RingPoint>>& rings_;
  std::vector<Vert> v_;
  std::vector<std::uint32_t> dups_;
  std::vector<Kind> kind_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> diags_;
  std::vector<std::uint32_t> pos_;   // a vertex's place in the face being triangulated
  std::vector<std::uint32_t> tris_;  // kept vertex ids, three per triangle
  std::vector<std::pair<std::uint32_t, bool>> seq_;    // a face's corners from the top down
  std::vector<std::pair<std::uint32_t, bool>> stack_;  // corners waiting for a triangle
};

}  // namespace

std::optional<std::vector<std::uint32_t>> sweep_triangulate(const std::vector<std::vector<RingPoint>>& rings) {
  if (rings.empty()) return std::nullopt;
  return Triangulator(rings).run();
}

}  // namespace brenlow::mesh
