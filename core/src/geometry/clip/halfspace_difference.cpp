/*
 * Cuts one item mesh by a half-space, working in the item's own coordinates. item_frame inverts
 * the item's placement, and the operand's plane and boundary are carried over with it.
 * difference_item then tries a plane clip, next the bounded clips, and falls back on subtracting a
 * prism. intersection_item builds on it: it cuts with the reversed plane first and intersects the
 * rest with the prism. An item that survives keeps its placement and only gets new buffers and
 * added flags, so each cut has to produce vertices in those same coordinates.
 */
#include "geometry/clip/halfspace_difference.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry/clip/bounded_clip.h"
#include "geometry/clip/clip_buffers.h"
#include "geometry/clip/convex_decomposition.h"
#include "geometry/clip/plane_clip.h"
#include "geometry/clip/prism_cutter.h"
#include "geometry/step_read.h"
#include "geometry/clip/subtraction.h"

namespace brenlow::mesh {
namespace {

Vec3f narrow(Vec3d v) { return {to_f32(v.x), to_f32(v.y), to_f32(v.z)}; }
Vec3d widen3(Vec3f v) { return {v.x, v.y, v.z}; }

std::vector<Vec3d> widen_vertices(const std::vector<float>& v) {
  std::vector<Vec3d> out;
  out.reserve(v.size() / 3);
  for (std::size_t i = 0; i + 2 < v.size(); i += 3) out.push_back({v[i], v[i + 1], v[i + 2]});
  return out;
}

// Starts from minus infinity, so an empty mesh gives a value that passes no "> eps" test. std::max
// keeps m when the other value is NaN, so a NaN vertex never decides the result.
double max_distance(const std::vector<Vec3d>& v, Vec3d p, Vec3d n) {
  double m = -std::numeric_limits<double>::infinity();
  for (const Vec3d& x : v) m = std::max(m, dot(x - p, n));
  return m;
}

std::optional<ItemMeshData> keep(ItemMeshData item) {
  item.flags.push_back(kFlagFirstOperand);
  return item;
}
std::optional<ItemMeshData> unclipped(ItemMeshData item) {
  item.flags.push_back(kFlagUnclipped);
  item.flags.push_back(kFlagFirstOperand);
  return item;
}
// A cut that leaves no triangle removes the item altogether. Otherwise origin and transform stay
// as they are, so r must already be in the item's own coordinates.
std::optional<ItemMeshData> replace(ItemMeshData item, MeshBuffers r) {
  if (r.indices.empty()) return std::nullopt;
  item.mesh.vertices = std::move(r.vertices);
  item.mesh.indices = std::move(r.indices);
  item.flags.push_back(kFlagFirstOperand);
  return item;
}

double cross2(Vec2d a, Vec2d b) { return a.x * b.y - a.y * b.x; }
Vec2d sub2(Vec2d a, Vec2d b) { return {a.x - b.x, a.y - b.y}; }

// Boundary points within eps of their neighbour, and points on a straight run, are dropped. None
// when fewer than 3 points remain.
std::optional<std::vector<Vec2d>> clean_boundary(const std::vector<Vec2f>& outer, double eps) {
  std::vector<Vec2d> q;
  for (Vec2f p : outer) {
    const Vec2d d{p.x, p.y};
    // Each point is measured against the last one kept, not against its predecessor in the input,
    // so a run of tiny steps still adds up: with eps 0.1, x = 0, 0.06, 0.12 keeps 0 and 0.12.
    if (q.empty() || std::hypot(d.x - q.back().x, d.y - q.back().y) > eps) q.push_back(d);
  }
  if (q.size() < 2) return std::nullopt;
  while (q.size() >= 2 && !(std::hypot(q.back().x - q.front().x, q.back().y - q.front().y) > eps)) q.pop_back();
  if (q.size() < 3) return std::nullopt;
  for (std::size_t i = 0; i < q.size();) {
    const std::size_t n = q.size();
    const Vec2d d1 = sub2(q[i], q[(i + n - 1) % n]), d2 = sub2(q[(i + 1) % n], q[i]);
    const double l = std::hypot(d1.x, d1.y) * std::hypot(d2.x, d2.y);
    // A straight continuation: within a rounding error of the straight line in angle, or within
    // eps of the chord between its neighbours. Exporters write such points along an edge, and the
    // 32-bit transforms move them off the line by a rounding error, which would make the boundary
    // look non-convex (or give two almost coincident clip planes).
    const double chord = std::hypot(d1.x + d2.x, d1.y + d2.y);
    // The cross product is twice the area of the triangle the three points form, so divided by the
    // chord it is the point's distance from that chord. For (0,0), (5,0.001), (10,0) it is -0.01,
    // the chord is 10 and the distance 0.001. The multiplied form needs no division by a chord of
    // zero length.
    const bool straight = std::fabs(cross2(d1, d2)) / l < 1e-9 || std::fabs(cross2(d1, d2)) <= eps * chord;
    // The dot product must be positive, so only points where the run goes on are removed; at a
    // spike that turns straight back it is negative and the point stays. l <= 0 covers coincident
    // points, for which the division above gives NaN.
    const bool redundant = l <= 0 || (straight && (d1.x * d2.x + d1.y * d2.y) > 0);
    if (!redundant) {
      ++i;
      continue;
    }
    if (n - 1 < 3) return std::nullopt;
    q.erase(q.begin() + static_cast<std::ptrdiff_t>(i));
    // Only the removed point's neighbours can have changed: the scan resumes at its predecessor
    // (at the first point when the last was removed), which removes what a scan restarted from the
    // first point would, without going over the same points again.
    i = (i == n - 1 || i == 0) ? 0 : i - 1;
  }
  return q;
}

// Demands a strict left turn at each corner, so the ring must run counter-clockwise and have no
// straight runs; project_boundary_to_plane sees to the winding and clean_boundary to the runs. A
// clockwise ring, a zero turn or a NaN gives false.
bool is_convex(const std::vector<Vec2d>& q) {
  const std::size_t n = q.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!(cross2(sub2(q[(i + 1) % n], q[i]), sub2(q[(i + 2) % n], q[(i + 1) % n])) > 0)) return false;
  }
  return true;
}

// A convex ring is tested by the signed distance to each edge line, which allows eps of slack but
// relies on counter-clockwise winding. For the edge (0,0) to (10,0) and p = (5,-0.001) the cross
// product is -0.01 and the distance -0.001, still inside with eps 0.01. Other rings use a crossing
// count, which has no slack.
bool inside_boundary(Vec2d p, const std::vector<Vec2d>& q, bool convex, double eps) {
  const std::size_t n = q.size();
  if (convex) {
    for (std::size_t j = 0; j < n; ++j) {
      const Vec2d e = sub2(q[(j + 1) % n], q[j]);
      const double len = std::hypot(e.x, e.y);
      if (len == 0) continue;
      const double d = cross2(e, sub2(p, q[j])) / len;
      if (!(d >= -eps)) return false;
    }
    return true;
  }
  bool in = false;
  for (std::size_t j = 0, k = n - 1; j < n; k = j++) {
    // The two ends must lie on different sides of p.y, so horizontal edges are skipped and the
    // divisor is never zero.
    if ((q[j].y > p.y) != (q[k].y > p.y) && p.x < (p.y - q[j].y) * (q[k].x - q[j].x) / (q[k].y - q[j].y) + q[j].x) {
      in = !in;
    }
  }
  return in;
}

// Keep leaves the mesh as it is, Replace takes the mesh in Outcome, and Fallback sends the item's
// own mesh to the prism subtraction.
enum class Step { Keep, Replace, Fallback };
struct Outcome {
  Step step;
  MeshBuffers mesh;
};

}  // namespace

// Expands over pairs of rows: the s values are the 2 x 2 minors of rows 0 and 1, the c values
// those of rows 2 and 3, each multiplied with the one on the complementary columns. Storage is
// column-major, so row r, column c is m[4 * c + r].
double mat4_determinant(const Mat4d& m) {
  auto a = [&](int r, int c) { return m[4 * c + r]; };
  const double s0 = a(0, 0) * a(1, 1) - a(1, 0) * a(0, 1), s1 = a(0, 0) * a(1, 2) - a(1, 0) * a(0, 2);
  const double s2 = a(0, 0) * a(1, 3) - a(1, 0) * a(0, 3), s3 = a(0, 1) * a(1, 2) - a(1, 1) * a(0, 2);
  const double s4 = a(0, 1) * a(1, 3) - a(1, 1) * a(0, 3), s5 = a(0, 2) * a(1, 3) - a(1, 2) * a(0, 3);
  const double c5 = a(2, 2) * a(3, 3) - a(3, 2) * a(2, 3), c4 = a(2, 1) * a(3, 3) - a(3, 1) * a(2, 3);
  const double c3 = a(2, 1) * a(3, 2) - a(3, 1) * a(2, 2), c2 = a(2, 0) * a(3, 3) - a(3, 0) * a(2, 3);
  const double c1 = a(2, 0) * a(3, 2) - a(3, 0) * a(2, 2), c0 = a(2, 0) * a(3, 1) - a(3, 0) * a(2, 1);
  return s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
}

std::optional<Mat4d> mat4_inverse(const Mat4d& m) {
  // Gauss-Jordan with partial pivoting on [m | I], rows and columns as written (row r, column c).
  double a[4][8];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      a[r][c] = m[4 * c + r];
      a[r][4 + c] = r == c ? 1.0 : 0.0;
    }
  }
  for (int c = 0; c < 4; ++c) {
    int piv = c;
    for (int r = c + 1; r < 4; ++r) {
      if (std::fabs(a[r][c]) > std::fabs(a[piv][c])) piv = r;
    }
    // Only an exact zero, an infinity or a NaN is refused as pivot, so a nearly singular matrix
    // still passes here; item_frame filters those by determinant beforehand.
    if (a[piv][c] == 0 || !std::isfinite(a[piv][c])) return std::nullopt;
    if (piv != c) {
      for (int k = 0; k < 8; ++k) std::swap(a[c][k], a[piv][k]);
    }
    const double inv = 1.0 / a[c][c];
    for (int k = 0; k < 8; ++k) a[c][k] *= inv;
    for (int r = 0; r < 4; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      if (f == 0) continue;
      for (int k = 0; k < 8; ++k) a[r][k] -= f * a[c][k];
    }
  }
  Mat4d out{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out[4 * c + r] = a[r][4 + c];
  }
  return out;
}

// N must be the transpose of the linear part that maps the target coordinates to the source ones,
// while P is the inverse of that mapping: normals and points go back by different matrices.
// Scaling changes a normal's length, hence the normalising: with x doubled, (1,0,0) becomes
// (2,0,0) and then (1,0,0) again.
ClipPlaneF transform_clip_plane(Vec3d point, Vec3d normal, const std::array<double, 9>& N, const Mat4d& P,
                                std::optional<Vec3d> c) {
  Vec3d n{N[0] * normal.x + N[3] * normal.y + N[6] * normal.z, N[1] * normal.x + N[4] * normal.y + N[7] * normal.z,
          N[2] * normal.x + N[5] * normal.y + N[8] * normal.z};
  n = normalised(n);
  Vec3d p = transform_point(P, point);
  // Sliding the point within the plane towards the anchor keeps its coordinates small before they
  // are narrowed, as a float near 10000 resolves only about 0.001. With n = (0,0,1), p =
  // (10000,0,5) and c = (1,2,0) the result is (1,2,5).
  if (c && dot(n, n) > 0.5) p = *c + n * dot(p - *c, n);
  return {narrow(p), narrow(n)};
}

namespace {

// An item's own coordinates against the boolean's: the inverse of its placement (transform and
// origin), the transpose that carries normals, and whether far mode holds (with the point planes
// are anchored at).
struct ItemFrame {
  Mat4d inverse;
  std::array<double, 9> normals;
  bool far_mode = false;
  std::optional<Vec3d> anchor;
};

// None when the item's placement cannot be inverted.
std::optional<ItemFrame> item_frame(const ItemMeshData& item, const HalfSpaceOperand& op, float s) {
  const Mat4d T64 = widen(item.transform);
  Mat4d tr = kIdentityD;
  tr[12] = item.mesh.origin[0];
  tr[13] = item.mesh.origin[1];
  tr[14] = item.mesh.origin[2];
  // The origin is added first and the transform applied after it, so M takes raw vertex values to
  // the boolean's coordinates.
  const Mat4d M = mat4_mul_f64(T64, tr);
  // The negated comparison also refuses a NaN determinant. A uniform scale of 1e-6 has determinant
  // 1e-18, so a placement that shrinks further than that counts as not invertible.
  if (!(std::fabs(mat4_determinant(M)) >= 1e-18)) return std::nullopt;
  const std::optional<Mat4d> Minv = mat4_inverse(M);
  if (!Minv) return std::nullopt;
  ItemFrame f;
  f.inverse = *Minv;
  // Normals go by the transpose of M's linear part (column-major 3 x 3).
  f.normals = {M[0], M[4], M[8], M[1], M[5], M[9], M[2], M[6], M[10]};

  const double far = kFarCoordinateM;
  // Multiplying by s gives metres, the unit of the limit: with s = 0.001 a translation of 20000000
  // is 20000 m and turns far mode on. Either the item's placement or the operand is enough to do
  // so.
  f.far_mode = std::max({std::fabs(M[12]), std::fabs(M[13]), std::fabs(M[14])}) * s > far;
  if (const auto* p = std::get_if<PlaneOperand>(&op)) {
    f.far_mode = f.far_mode || std::max({std::fabs(p->point.x), std::fabs(p->point.y), std::fabs(p->point.z)}) * s > far;
  } else if (const auto* b = std::get_if<BoundedOperand>(&op)) {
    f.far_mode = f.far_mode || b->far_from_origin;
  }
  // The anchor is the centre of the mesh's bounding box, taken in raw vertex values; NaN
  // coordinates are left out of the box.
  if (f.far_mode) {
    Vec3d lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
             std::numeric_limits<double>::infinity()};
    Vec3d hi = lo * -1.0;
    const auto& v = item.mesh.vertices;
    for (std::size_t i = 0; i + 2 < v.size(); i += 3) {
      double* los[3] = {&lo.x, &lo.y, &lo.z};
      double* his[3] = {&hi.x, &hi.y, &hi.z};
      for (int k = 0; k < 3; ++k) {
        const double x = v[i + k];
        if (std::isnan(x)) continue;
        *los[k] = std::min(*los[k], x);
        *his[k] = std::max(*his[k], x);
      }
    }
    f.anchor = (lo + hi) * 0.5;
  }
  return f;
}

// The placement of a bounded operand's boundary in the item's own coordinates.
Mat4f boundary_frame(const ItemFrame& f, const BoundedOperand& bop) {
  Mat4f B;
  // In far mode the two matrices can hold large translations that nearly cancel, so they are
  // multiplied in 64 bits and narrowed last. Narrowing first would leave their rounding errors in
  // the small difference.
  if (f.far_mode) {
    const Mat4d b64 = mat4_mul_f64(f.inverse, bop.transform);
    for (int i = 0; i < 16; ++i) B[i] = to_f32(b64[i]);
  } else {
    Mat4f a32, b32;
    for (int i = 0; i < 16; ++i) {
      a32[i] = to_f32(f.inverse[i]);
      b32[i] = to_f32(bop.transform[i]);
    }
    B = mat4_mul_f32(a32, b32);
  }
  return B;
}

}  // namespace

std::optional<ItemMeshData> difference_item(ItemMeshData item, const HalfSpaceOperand& op, float tol, double eps,
                                            float s) {
  // An item flagged as second operand is passed through uncut and gains the first-operand flag as
  // well.
  for (std::string_view f : item.flags) {
    if (f == kFlagSecondOperand) return keep(std::move(item));
  }
  if (item.mesh.indices.size() < 3) return keep(std::move(item));

  const std::optional<ItemFrame> frame = item_frame(item, op, s);
  if (!frame) return unclipped(std::move(item));
  const Mat4d& Minv = frame->inverse;
  const std::array<double, 9>& LT = frame->normals;
  const std::optional<Vec3d>& anchor = frame->anchor;

  if (std::holds_alternative<UnusableOperand>(op)) return unclipped(std::move(item));

  if (const auto* plane = std::get_if<PlaneOperand>(&op)) {
    const ClipPlaneF pl = transform_clip_plane(plane->point, plane->normal, LT, Minv, anchor);
    // A normalised vector has a squared length near 1; a value under 0.5 marks a normal that could
    // not be normalised.
    if (dot(pl.normal, pl.normal) < 0.5f) return unclipped(std::move(item));
    // clip_by_plane drops vertices that are not more than tol behind the plane, so it would cut
    // again at a mesh that merely touches it. This scan returns such a mesh unchanged unless some
    // vertex lies more than tol beyond.
    const auto& V = item.mesh.vertices;
    bool beyond = false;
    for (std::size_t i = 0; i + 2 < V.size() && !beyond; i += 3) {
      beyond = dot(Vec3f{V[i], V[i + 1], V[i + 2]} - pl.point, pl.normal) > tol;
    }
    if (!beyond) return keep(std::move(item));
    MeshBuffers R = clip_by_plane(V, item.mesh.indices, pl.point, pl.normal, tol);
    if (R.indices.empty()) return std::nullopt;
    // A closed mesh that comes out open has not been capped fully, so the cut is repeated on
    // 64-bit vertices with an empty boundary ring. An input that was open already is not held to
    // this.
    if (is_closed_oriented(item.mesh.indices) && !is_closed_oriented(R.indices)) {
      const Vec3d nw = normalised(widen3(pl.normal));
      if (dot(nw, nw) >= 0.5) {
        const std::vector<Vec3d> w = widen_vertices(V);
        const Vec3d pw = widen3(pl.point);
        // The helper axis must not be nearly parallel to nw, or the cross product would all but
        // vanish. For nw = (1,0,0) the y axis is taken, giving u = (0,0,1) and wv = (0,-1,0), and
        // u x wv points along nw.
        const Vec3d a = std::fabs(nw.x) < 0.9 ? Vec3d{1, 0, 0} : Vec3d{0, 1, 0};
        const Vec3d u = normalised(cross(nw, a));
        const Vec3d wv = normalised(cross(nw, u));
        BoundedClipResult b =
            clip_bounded_halfspace(w, item.mesh.indices, {}, max_distance(w, pw, nw), eps, u, wv, nw, pw);
        if (b.kind == BoundedClipResult::Kind::Unchanged) return keep(std::move(item));
        if (b.kind == BoundedClipResult::Kind::Clipped) R = std::move(b.mesh);
      }
    }
    return replace(std::move(item), std::move(R));
  }

  const auto& bop = std::get<BoundedOperand>(op);
  const ClipPlaneF pl = transform_clip_plane(bop.point, bop.normal, LT, Minv, anchor);
  const Mat4f B = boundary_frame(*frame, bop);
  if (dot(pl.normal, pl.normal) < 0.5f) return unclipped(std::move(item));
  const Profile profile{bop.boundary, bop.inner_boundaries};

  // Reads the item by reference and returns any new mesh separately, so it has to run before item
  // is moved from.
  auto decide = [&]() -> Outcome {
    const auto& V = item.mesh.vertices;
    const auto& I = item.mesh.indices;
    if (V.size() < 9) return {Step::Keep, {}};
    auto pb = project_boundary_to_plane(profile, B, pl.point, pl.normal);
    // bounded_prism_cutter repeats this projection with the same arguments and finds no prism
    // either, so the item ends up kept.
    if (!pb) return {Step::Fallback, {}};
    const Vec3d e1 = widen3(pb->axis_u), e2 = widen3(pb->axis_v), nh = widen3(pb->normal), p = widen3(pl.point);
    const Vec3d ax = normalised(widen3(pb->axis));
    // The cosine between extrusion axis and plane normal. project_boundary_to_plane refuses values
    // of 1e-4 or less, which bounds the division in onto_plane.
    const double axn = dot(ax, nh);
    auto Q = clean_boundary(pb->outer, eps);
    if (!Q) return {Step::Fallback, {}};
    const std::vector<Vec3d> w = widen_vertices(V);
    std::vector<double> d(w.size());
    double dmax = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < w.size(); ++i) {
      d[i] = dot(w[i] - p, nh);
      dmax = std::max(dmax, d[i]);
    }
    if (!(dmax > eps)) return {Step::Keep, {}};
    // Bound the work of the exact clips; past it the subtraction takes over.
    const std::uint64_t points = Q->size();
    // The cost grows with the points squared times the triangles: 1000 points against 10000
    // triangles make 10^10, more than 32 bits hold.
    if (points > kMaxClipBoundaryPoints || points * points * (I.size() / 3) > kMaxBoundedClipWork) {
      return {Step::Fallback, {}};
    }
    const bool convex = is_convex(*Q);
    // A point's place in the boundary's plane: carried onto it along the extrusion axis.
    auto onto_plane = [&](Vec3d x) { return x - ax * (dot(x - p, nh) / axn); };
    // With ax = (0.6,0,0.8), a normal along z and a point 4 beyond the plane, axn is 0.8: the
    // point travels 5 back along the axis and lands 3 to the side. It is then read along e1 and
    // e2, the axes Q is given in.
    auto to2d = [&](Vec3d x) {
      const Vec3d q = onto_plane(x) - p;
      return Vec2d{dot(q, e1), dot(q, e2)};
    };
    // The boundary matters only where the part beyond the plane reaches outside it. That part's
    // corners are the vertices beyond the plane and the points where edges cross it, so these are
    // what is tested.
    bool all_inside = true;
    for (std::size_t t = 0; t + 2 < I.size() && all_inside; t += 3) {
      for (int k = 0; k < 3 && all_inside; ++k) {
        const std::uint32_t a = I[t + k], b = I[t + (k + 1) % 3];
        if (a >= w.size() || b >= w.size()) return {Step::Fallback, {}};
        if (d[a] > -eps && !inside_boundary(to2d(w[a]), *Q, convex, eps)) all_inside = false;
        if (all_inside && (d[a] > 0) != (d[b] > 0)) {
          // The share of the way from a to b at which the edge meets the plane: d[a] = 3 and d[b]
          // = -1 give 0.75. Distances that are not finite can give NaN, which is taken as 0.
          double tt = d[a] / (d[a] - d[b]);
          tt = std::clamp(std::isnan(tt) ? 0.0 : tt, 0.0, 1.0);
          if (!inside_boundary(to2d(w[a] + (w[b] - w[a]) * tt), *Q, convex, eps)) all_inside = false;
        }
      }
    }
    bool decompose = false;
    if (all_inside) {
      std::vector<Vec3d> carried;
      // An edge can cross a notch in the boundary though both its ends are inside, so for a
      // non-convex boundary the corner test is not enough. carried stays empty for a convex one
      // because the || below does not evaluate its right side then.
      if (!convex) {
        carried.reserve(w.size());
        for (const Vec3d& x : w) carried.push_back(onto_plane(x));
      }
      if (convex || boundary_clear_of_footprint(*Q, carried, d, eps, p, e1, e2)) {
        MeshBuffers R = clip_by_plane(V, I, pl.point, pl.normal, tol);
        // An empty result is accepted too, and makes replace drop the item. A closed mesh that
        // came out open falls through to the clips below.
        if (!(is_closed_oriented(I) && !R.indices.empty() && !is_closed_oriented(R.indices))) {
          return {Step::Replace, std::move(R)};
        }
      }
      decompose = !convex;
    } else {
      decompose = !convex;
    }
    if (!decompose) {
      BoundedClipResult r = clip_bounded_with_retry(w, I, *Q, dmax, eps, e1, e2, nh, p, ax);
      if (r.kind == BoundedClipResult::Kind::Unchanged) return {Step::Keep, {}};
      if (r.kind == BoundedClipResult::Kind::Clipped) return {Step::Replace, std::move(r.mesh)};
      return {Step::Fallback, {}};
    }
    auto pieces = convex_decompose_boundary(*Q);
    if (!pieces || pieces->empty()) return {Step::Fallback, {}};
    MeshBuffers cur{V, I};
    bool clipped = false;
    // The pieces are cut away one after another from cur. Its vertices change with each cut, so
    // the distances are measured anew, and the loop ends once nothing reaches beyond the plane.
    for (const auto& piece : *pieces) {
      const std::vector<Vec3d> cw = widen_vertices(cur.vertices);
      const double cm = max_distance(cw, p, nh);
      if (!(cm > eps)) break;
      BoundedClipResult r = clip_bounded_with_retry(cw, cur.indices, piece, cm, eps, e1, e2, nh, p, ax);
      if (r.kind == BoundedClipResult::Kind::Unchanged) continue;
      // The cuts made so far are discarded: the fallback starts again from the item's own mesh and
      // the whole boundary.
      if (r.kind == BoundedClipResult::Kind::Retry) return {Step::Fallback, {}};
      cur = std::move(r.mesh);
      clipped = true;
      if (cur.indices.empty()) break;
    }
    if (clipped) return {Step::Replace, std::move(cur)};
    return {Step::Keep, {}};
  };

  Outcome o = decide();
  if (o.step == Step::Keep) return keep(std::move(item));
  if (o.step == Step::Replace) return replace(std::move(item), std::move(o.mesh));
  auto prism = bounded_prism_cutter(item.mesh.vertices, profile, B, pl.point, pl.normal, tol);
  if (!prism) return keep(std::move(item));
  MeshCutResult r = subtract_meshes({item.mesh.vertices, item.mesh.indices}, {{prism->vertices, prism->indices}});
  if (!r) return unclipped(std::move(item));
  item.flags.push_back(kFlagClipManifold);
  return replace(std::move(item), std::move(*r));
}

std::optional<std::optional<ItemMeshData>> intersection_item(ItemMeshData item, const BoundedOperand& op, float tol,
                                                             double eps, float s) {
  if (item.mesh.indices.size() < 3) return std::nullopt;
  const std::optional<ItemFrame> frame = item_frame(item, op, s);
  if (!frame) return std::nullopt;
  const ClipPlaneF pl = transform_clip_plane(op.point, op.normal, frame->normals, frame->inverse, frame->anchor);
  if (dot(pl.normal, pl.normal) < 0.5f) return std::nullopt;
  const Mat4f B = boundary_frame(*frame, op);
  const Profile profile{op.boundary, op.inner_boundaries};
  // Checked before anything is cut, because bounded_prism_cutter returns nothing both for a
  // boundary that cannot be projected and for a mesh with nothing beyond the plane. With the first
  // ruled out here, the check below need not tell them apart.
  if (!project_boundary_to_plane(profile, B, pl.point, pl.normal)) return std::nullopt;

  // First what lies beyond the plane goes (the plane half-space the boundary stands on keeps the
  // rest), then what lies outside the boundary: the prism over it reaches past all that is left.
  const std::size_t own_flags = item.flags.size();
  // A plane operand removes the side its normal points to, so the normal is reversed: (0,0,1)
  // becomes (0,0,-1) and what lies below the plane goes.
  std::optional<ItemMeshData> kept = difference_item(std::move(item), PlaneOperand{op.point, op.normal * -1.0}, tol, eps, s);
  if (!kept) return std::optional<ItemMeshData>{};
  // own_flags was counted before the item was moved, so only flags added by the plane cut are
  // looked at. An unclipped mark from an earlier cut does not make this one count as failed.
  for (std::size_t k = own_flags; k < kept->flags.size(); ++k) {
    if (kept->flags[k] == kFlagUnclipped) return std::nullopt;
  }
  auto prism = bounded_prism_cutter(kept->mesh.vertices, profile, B, pl.point, pl.normal, tol);
  // Nothing reaches past the margin beyond the plane: what is left is no solid.
  if (!prism) return std::optional<ItemMeshData>{};
  MeshCutResult r = combine_meshes({kept->mesh.vertices, kept->mesh.indices}, {prism->vertices, prism->indices},
                                   SolidCombination::Intersection);
  if (!r) return std::nullopt;
  if (r->indices.empty()) return std::optional<ItemMeshData>{};
  kept->mesh.vertices = std::move(r->vertices);
  kept->mesh.indices = std::move(r->indices);
  return kept;
}

void order_halfspaces(std::vector<HalfSpaceOperand>& operands) {
  auto key = [](const HalfSpaceOperand& op) {
    // The variant index leads the key, so planes sort before bounded operands and unusable ones
    // come last.
    std::vector<double> k{static_cast<double>(op.index())};
    auto vec = [&](Vec3d v) { k.insert(k.end(), {v.x, v.y, v.z}); };
    if (const auto* p = std::get_if<PlaneOperand>(&op)) {
      vec(p->normal);
      vec(p->point);
    } else if (const auto* b = std::get_if<BoundedOperand>(&op)) {
      vec(b->normal);
      vec(b->point);
      k.insert(k.end(), b->transform.begin(), b->transform.end());
      k.push_back(b->far_from_origin ? 1.0 : 0.0);
      // Each ring's size goes in ahead of its points, so the same numbers split differently into
      // rings give different keys.
      k.push_back(static_cast<double>(b->boundary.size()));
      for (const Vec2f& q : b->boundary) k.insert(k.end(), {q.x, q.y});
      for (const auto& ring : b->inner_boundaries) {
        k.push_back(static_cast<double>(ring.size()));
        for (const Vec2f& q : ring) k.insert(k.end(), {q.x, q.y});
      }
    }
    return k;
  };
  std::vector<std::pair<std::vector<double>, std::size_t>> keyed;
  keyed.reserve(operands.size());
  for (std::size_t i = 0; i < operands.size(); ++i) keyed.emplace_back(key(operands[i]), i);
  // Operands with equal keys keep their relative order, which covers unusable ones, whose key is
  // the index alone.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<HalfSpaceOperand> out;
  out.reserve(operands.size());
  for (const auto& [k, i] : keyed) out.push_back(std::move(operands[i]));
  operands = std::move(out);
}

}  // namespace brenlow::mesh
