/*
 * Projects 3D host points into a plane's basis, boxes them, and tests each boundary edge against
 * the box with a segment clip. Separately, it triangulates a boundary, winds the triangles alike,
 * and greedily joins pieces across shared edges while the union keeps turning left. Neither
 * operation keeps state between calls.
 */
#include "geometry/clip/convex_decomposition.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "geometry/triangulate.h"

namespace brenlow::mesh {
namespace {

double cross2(Vec2d a, Vec2d b) { return a.x * b.y - a.y * b.x; }
Vec2d sub(Vec2d a, Vec2d b) { return {a.x - b.x, a.y - b.y}; }

// Liang-Barsky: does segment a-b meet the box? Touching counts.
bool meets_box(Vec2d a, Vec2d b, double xlo, double xhi, double ylo, double yhi) {
  double tin = 0, tout = 1;
  // Narrows [tin, tout], the parameter range shared by both axes, to the part of the segment
  // between lo and hi. From 0 to 4 against 1..2 it leaves 0.25..0.5. A segment parallel to the
  // slab would divide by zero, so its position alone decides.
  auto slab = [&](double p, double d, double lo, double hi) {
    if (d == 0) return !(p < lo || p > hi);
    double t1 = (lo - p) / d, t2 = (hi - p) / d;
    if (d < 0) std::swap(t1, t2);
    tin = std::max(tin, t1);
    tout = std::min(tout, t2);
    return !(tin > tout);
  };
  return slab(a.x, b.x - a.x, xlo, xhi) && slab(a.y, b.y - a.y, ylo, yhi);
}

bool strictly_convex(const std::vector<std::size_t>& c, const std::vector<Vec2d>& pts) {
  const std::size_t n = c.size();
  for (std::size_t t = 0; t < n; ++t) {
    const Vec2d a = pts[c[t]], b = pts[c[(t + 1) % n]], d = pts[c[(t + 2) % n]];
    // A straight corner fails as well, so pieces whose union has collinear points stay apart.
    if (!(cross2(sub(b, a), sub(d, b)) > 0)) return false;
  }
  return true;
}

}  // namespace

bool boundary_clear_of_footprint(const std::vector<Vec2d>& boundary, const std::vector<Vec3d>& host,
                                 const std::vector<double>& distances, double tol, Vec3d p, Vec3d e1, Vec3d e2) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  double xmin = inf, xmax = -inf, ymin = inf, ymax = -inf;
  const std::size_t m = std::min(host.size(), distances.size());
  for (std::size_t i = 0; i < m; ++i) {
    // The negated test also drops NaN distances. If no vertex passes, the box stays inverted (inf
    // to -inf), no finite edge meets it, and the result is true.
    if (!(distances[i] > -tol)) continue;
    const Vec3d q = host[i] - p;
    const double x = dot(q, e1), y = dot(q, e2);
    if (!std::isnan(x)) {
      xmin = std::min(xmin, x);
      xmax = std::max(xmax, x);
    }
    if (!std::isnan(y)) {
      ymin = std::min(ymin, y);
      ymax = std::max(ymax, y);
    }
  }
  const double xlo = xmin - tol, xhi = xmax + tol, ylo = ymin - tol, yhi = ymax + tol;
  const std::size_t n = boundary.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (meets_box(boundary[i], boundary[(i + 1) % n], xlo, xhi, ylo, yhi)) return false;
  }
  return true;
}

std::optional<std::vector<std::vector<Vec2d>>> convex_decompose_boundary(const std::vector<Vec2d>& pts) {
  if (pts.size() > kMaxDecomposedPoints) return std::nullopt;
  std::vector<double> coords;
  for (Vec2d p : pts) coords.insert(coords.end(), {p.x, p.y});
  auto tri = triangulate_polygon(coords, {});
  if (!tri || tri->empty()) return std::nullopt;
  std::vector<std::vector<Vec2d>> out;
  if (tri->size() < 3) return out;

  std::vector<std::vector<std::size_t>> pieces;
  for (std::size_t i = 0; i + 2 < tri->size(); i += 3) {
    std::size_t a = (*tri)[i], b = (*tri)[i + 1], c = (*tri)[i + 2];
    const Vec2d pa = pts[a], pb = pts[b], pc = pts[c];
    const double area = (pa.x * pb.y - pb.x * pa.y) + (pb.x * pc.y - pc.x * pb.y) + (pc.x * pa.y - pa.x * pc.y);
    // With all pieces counter-clockwise, a shared edge runs in opposite directions in its two
    // pieces, which is what the merge searches for.
    if (area < 0) std::swap(a, c);
    pieces.push_back({a, b, c});
  }

  bool merged = true;
  while (merged) {
    merged = false;
    for (std::size_t i = 0; i < pieces.size() && !merged; ++i) {
      for (std::size_t j = i + 1; j < pieces.size() && !merged; ++j) {
        const auto& P = pieces[i];
        const auto& Q = pieces[j];
        const std::size_t li = P.size(), lj = Q.size();
        for (std::size_t k = 0; k < li && !merged; ++k) {
          for (std::size_t q = 0; q < lj; ++q) {
            if (Q[q] != P[(k + 1) % li] || Q[(q + 1) % lj] != P[k]) continue;
            std::vector<std::size_t> cand;
            // For a square split into P = {0,1,2} and Q = {0,2,3}, the shared edge is 2-0: P is
            // taken from 0 round to 2, then Q adds 3, giving {0,1,2,3}.
            for (std::size_t s = 0; s < li; ++s) cand.push_back(P[(k + 1 + s) % li]);
            for (std::size_t s = 2; s + 1 <= lj; ++s) {
              if (s == lj) break;
              cand.push_back(Q[(q + s) % lj]);
            }
            if (!strictly_convex(cand, pts)) break;  // on to the next edge k of piece i
            pieces[i] = std::move(cand);
            pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(j));
            // P and Q no longer refer to the merged pair, so every inner loop ends and the scan
            // restarts.
            merged = true;
            break;
          }
        }
      }
    }
  }
  for (const auto& piece : pieces) {
    std::vector<Vec2d> ring;
    for (std::size_t c : piece) ring.push_back(pts[c]);
    out.push_back(std::move(ring));
  }
  return out;
}

}  // namespace brenlow::mesh
