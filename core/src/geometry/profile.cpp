#include "geometry/profile.h"

#include <absl/hash/hash.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>

#include "geometry/circle.h"
#include "geometry/curves.h"
#include "geometry/item_mesh.h"
#include "geometry/step_read.h"
#include "geometry/triangulate.h"
#include "util/thread_start.h"
#include "util/thread_local.h"

namespace brenlow::mesh {
namespace {

// A dimension at position p: a plain number, narrowed to a float.
std::optional<float> dim(const ArgList& a, std::size_t p) {
  auto v = arg_real(a, p);
  if (!v) return std::nullopt;
  return to_f32(*v);
}

Profile ring(std::initializer_list<Vec2f> pts) {
  Profile p;
  p.outer.assign(pts);
  return p;
}

// The parameterised sections are placed with the centre of their bounding box at the origin of
// their Position, as the schema defines them: the corner tables are written from a corner or a
// face and shifted by half the box.
void shift(Profile& p, float dx, float dy) {
  for (Vec2f& q : p.outer) {
    q.x = q.x - dx;
    q.y = q.y - dy;
  }
}

// A polygonal ellipse of `s` points with semi-axes (a, b) already scaled by the area factor.
std::vector<Vec2f> round_ring(float a, float b, std::uint32_t s) {
  std::vector<Vec2f> out;
  out.reserve(s);
  const float step = kTwoPiF / static_cast<float>(s);
  for (std::uint32_t i = 0; i < s; ++i) {
    const float th = static_cast<float>(i) * step;
    out.push_back({a * std::cos(th), b * std::sin(th)});
  }
  return out;
}

std::optional<Profile> circle_outline(const ArgList& a, float scale) {
  auto r = dim(a, 3);
  if (!r) return std::nullopt;
  const std::uint32_t s = circle_segment_count(std::fabs(*r), scale);
  const float k = area_factor_full(s);
  Profile p;
  p.outer = round_ring(k * *r, k * *r, s);
  return p;
}

std::optional<Profile> ellipse_outline(const ArgList& a, float scale) {
  auto r1 = dim(a, 3);
  auto r2 = dim(a, 4);
  if (!r1 || !r2) return std::nullopt;
  float rmax = std::fmax(std::fabs(*r1), std::fabs(*r2));
  if (std::isnan(rmax)) rmax = std::fabs(*r1);
  const std::uint32_t s = circle_segment_count(rmax, scale);
  const float k = area_factor_full(s);
  Profile p;
  p.outer = round_ring(k * *r1, k * *r2, s);
  return p;
}

std::optional<Profile> hollow_circle_outline(const ArgList& a, float scale) {
  auto r = dim(a, 3);
  auto wall = dim(a, 4);
  if (!r || !wall) return std::nullopt;
  const std::uint32_t s = circle_segment_count(std::fabs(*r), scale);
  const float k = area_factor_full(s);
  float ri = *r - *wall;
  if (!(ri > 0.0f)) ri = 0.0f;  // negative or NaN
  Profile p;
  p.outer = round_ring(k * *r, k * *r, s);
  std::vector<Vec2f> hole = round_ring(k * ri, k * ri, s);
  std::reverse(hole.begin(), hole.end());
  p.holes.push_back(std::move(hole));
  return p;
}

std::optional<Profile> arbitrary_closed(const EntityTable& t, const ArgList& a) {
  if (a.size() < 3) return std::nullopt;
  auto c = arg_ref(a, 2);
  if (!c) return std::nullopt;
  auto line = curve_to_polyline_2d(t, *c);
  if (!line) return std::nullopt;
  Profile p;
  p.outer = std::move(*line);
  return p;
}

std::optional<Profile> arbitrary_with_voids(const EntityTable& t, const ArgList& a) {
  auto p = arbitrary_closed(t, a);
  if (!p || a.size() < 4) return std::nullopt;
  if (auto inner = arg_list(a, 3)) {
    for (std::string_view it : split_args(*inner)) {
      auto id = parse_value(it).as_ref();
      if (!id) continue;
      if (auto line = curve_to_polyline_2d(t, *id)) p->holes.push_back(std::move(*line));
    }
  }
  return p;
}

void orient(std::vector<Vec2f>& r, bool ccw) {
  const double a = ring_area2(r);
  if (ccw ? a < 0.0 : a > 0.0) std::reverse(r.begin(), r.end());
}

// The profile-definition classes of the IFC schemas that are not built here (the README lists
// them): a solid sweeping one of them is reported under the profile's name.
bool is_unbuilt_profile_class(std::string_view k) {
  static constexpr std::string_view kUnbuilt[] = {
      "IFCARBITRARYOPENPROFILEDEF",   "IFCASYMMETRICISHAPEPROFILEDEF", "IFCCENTERLINEPROFILEDEF",
      "IFCCOMPOSITEPROFILEDEF",       "IFCCRANERAILASHAPEPROFILEDEF",  "IFCCRANERAILFSHAPEPROFILEDEF",
      "IFCCSHAPEPROFILEDEF",          "IFCDERIVEDPROFILEDEF",          "IFCMIRROREDPROFILEDEF",
      "IFCOPENCROSSPROFILEDEF",       "IFCPARAMETERIZEDPROFILEDEF",    "IFCPROFILEDEF",
      "IFCRECTANGLEHOLLOWPROFILEDEF", "IFCTRAPEZIUMPROFILEDEF",
  };
  return std::any_of(std::begin(kUnbuilt), std::end(kUnbuilt), [&](std::string_view u) { return ascii_iequals(k, u); });
}

}  // namespace

double ring_area2(const std::vector<Vec2f>& ring) {
  const std::size_t n = ring.size();
  if (n < 2) return 0.0;
  double a = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Vec2f p = ring[i], q = ring[(i + 1) % n];
    a += static_cast<double>(p.x) * static_cast<double>(q.y) - static_cast<double>(q.x) * static_cast<double>(p.y);
  }
  return a;
}

std::optional<Profile> rectangle_outline(const ArgList& a) {
  auto x = arg_real(a, 3);
  auto y = arg_real(a, 4);
  if (!x || !y) return std::nullopt;
  const float hx = to_f32(*x * 0.5), hy = to_f32(*y * 0.5);
  return ring({{-hx, -hy}, {hx, -hy}, {hx, hy}, {-hx, hy}});
}

std::optional<Profile> i_shape_outline(const ArgList& a) {
  auto width = dim(a, 3), depth = dim(a, 4), web = dim(a, 5), flange = dim(a, 6);
  if (!width || !depth || !web || !flange) return std::nullopt;
  const float hw = *width * 0.5f, hd = *depth * 0.5f, e = hd - *flange, w = *web * 0.5f;
  return ring({{-hw, -hd}, {hw, -hd}, {hw, -e}, {w, -e}, {w, e}, {hw, e},
               {hw, hd}, {-hw, hd}, {-hw, e}, {-w, e}, {-w, -e}, {-hw, -e}});
}

std::optional<Profile> l_shape_outline(const ArgList& a) {
  auto depth = dim(a, 3), thick = dim(a, 5);
  if (!depth || !thick) return std::nullopt;
  const float d = *depth, t = *thick, w = dim(a, 4).value_or(d);
  Profile p = ring({{0, 0}, {w, 0}, {w, t}, {t, t}, {t, d}, {0, d}});
  shift(p, w * 0.5f, d * 0.5f);
  return p;
}

std::optional<Profile> t_shape_outline(const ArgList& a) {
  auto depth = dim(a, 3), flange_w = dim(a, 4), web = dim(a, 5), flange = dim(a, 6);
  if (!depth || !flange_w || !web || !flange) return std::nullopt;
  const float d = *depth, b = *flange_w * 0.5f, w = *web * 0.5f, e = d - *flange;
  Profile p = ring({{-w, 0}, {w, 0}, {w, e}, {b, e}, {b, d}, {-b, d}, {-b, e}, {-w, e}});
  shift(p, 0.0f, d * 0.5f);
  return p;
}

std::optional<Profile> u_shape_outline(const ArgList& a) {
  auto depth = dim(a, 3), flange_w = dim(a, 4), web = dim(a, 5), flange = dim(a, 6);
  if (!depth || !flange_w || !web || !flange) return std::nullopt;
  const float d = *depth, b = *flange_w, tw = *web, tf = *flange;
  Profile p = ring({{0, 0}, {b, 0}, {b, tf}, {tw, tf}, {tw, d - tf}, {b, d - tf}, {b, d}, {0, d}});
  shift(p, b * 0.5f, d * 0.5f);
  return p;
}

std::optional<Profile> z_shape_outline(const ArgList& a) {
  auto depth = dim(a, 3), flange_w = dim(a, 4), web = dim(a, 5), flange = dim(a, 6);
  if (!depth || !flange_w || !web || !flange) return std::nullopt;
  const float d = *depth, b = *flange_w, w = *web * 0.5f, tf = *flange;
  Profile p = ring({{-w - b, 0}, {w, 0}, {w, d - tf}, {w + b, d - tf}, {w + b, d}, {-w, d}, {-w, tf},
                    {-w - b, tf}});
  shift(p, 0.0f, d * 0.5f);
  return p;
}

std::optional<Profile> profile_from_def(const EntityTable& t, StepId id, std::string_view* unbuilt_class) {
  auto r = get_record(t, id);
  if (!r) return std::nullopt;
  ArgList a = new_arg_list(12);
  split_args_into(r->args, a);
  const std::string_view k = r->keyword;
  std::optional<Profile> p;
  bool positioned = true;
  if (ascii_iequals(k, "IFCRECTANGLEPROFILEDEF") || ascii_iequals(k, "IFCROUNDEDRECTANGLEPROFILEDEF")) {
    p = rectangle_outline(a);
  } else if (ascii_iequals(k, "IFCCIRCLEPROFILEDEF")) {
    p = circle_outline(a, unit_scale_or_one(t));
  } else if (ascii_iequals(k, "IFCELLIPSEPROFILEDEF")) {
    p = ellipse_outline(a, unit_scale_or_one(t));
  } else if (ascii_iequals(k, "IFCCIRCLEHOLLOWPROFILEDEF")) {
    p = hollow_circle_outline(a, unit_scale_or_one(t));
  } else if (ascii_iequals(k, "IFCISHAPEPROFILEDEF")) {
    p = i_shape_outline(a);
  } else if (ascii_iequals(k, "IFCLSHAPEPROFILEDEF")) {
    p = l_shape_outline(a);
  } else if (ascii_iequals(k, "IFCTSHAPEPROFILEDEF")) {
    p = t_shape_outline(a);
  } else if (ascii_iequals(k, "IFCUSHAPEPROFILEDEF")) {
    p = u_shape_outline(a);
  } else if (ascii_iequals(k, "IFCZSHAPEPROFILEDEF")) {
    p = z_shape_outline(a);
  } else if (ascii_iequals(k, "IFCARBITRARYCLOSEDPROFILEDEF")) {
    p = arbitrary_closed(t, a);
    positioned = false;
  } else if (ascii_iequals(k, "IFCARBITRARYPROFILEDEFWITHVOIDS")) {
    p = arbitrary_with_voids(t, a);
    positioned = false;
  } else if (unbuilt_class && is_unbuilt_profile_class(k)) {
    *unbuilt_class = k;
  }
  if (!p) return std::nullopt;
  if (positioned && a.size() >= 3) {
    const Placement2f pl = read_axis2_placement_2d(t, a[2]);
    for (Vec2f& q : p->outer) q = pl.apply(q);
    for (auto& h : p->holes) {
      for (Vec2f& q : h) q = pl.apply(q);
    }
  }
  orient(p->outer, true);
  for (auto& h : p->holes) orient(h, false);
  return p;
}

std::optional<Profile> swept_profile(const EntityTable& t, StepId id, Unhandled* why) {
  std::string_view unbuilt;
  std::optional<Profile> p = profile_from_def(t, id, why ? &unbuilt : nullptr);
  if (!p && !unbuilt.empty()) *why = Unhandled{uppercase_type_name(unbuilt)};
  return p;
}

std::size_t point_count(const Profile& p) {
  std::size_t n = p.outer.size();
  for (const auto& h : p.holes) n += h.size();
  return n;
}

namespace {

std::vector<std::uint32_t> triangulate_points(const Profile& profile) {
  std::vector<double> coords;
  coords.reserve(2 * point_count(profile));
  std::vector<std::uint32_t> hole_starts;
  hole_starts.reserve(profile.holes.size());
  for (const Vec2f& p : profile.outer) coords.insert(coords.end(), {double(p.x), double(p.y)});
  for (const auto& hole : profile.holes) {
    hole_starts.push_back(static_cast<std::uint32_t>(coords.size() / 2));
    for (const Vec2f& p : hole) coords.insert(coords.end(), {double(p.x), double(p.y)});
  }
  return triangulate_polygon(coords, hole_starts).value_or(std::vector<std::uint32_t>{});
}

// The cap triangles of the profiles met last on this thread. A model sweeps the same section (a
// beam's size, a wall's outline) again and again, and ear clipping a profile costs far more than
// comparing its points: a profile whose rings are, bit for bit, those of one met before takes that
// one's triangles, which the triangulator, given the same points, would give again.
class CapMemo {
 public:
  // Profiles of more points than this are triangulated each time: they are seldom swept twice,
  // and a thread keeps what it remembers (at most some 640 KiB).
  static constexpr std::size_t kMostPoints = 256;

  static std::size_t hash_of(const Profile& p) {
    std::size_t h = absl::HashOf(p.outer.size(), p.holes.size(), bytes_of(p.outer));
    for (const std::vector<Vec2f>& hole : p.holes) h = absl::HashOf(h, hole.size(), bytes_of(hole));
    return h;
  }

  // The triangles remembered for `p` (of hash `h`), or null.
  const std::vector<std::uint32_t>* find(const Profile& p, std::size_t h) {
    Entry* set = set_of(h);
    for (std::size_t w = 0; w < kWays; ++w) {
      Entry& e = set[w];
      if (!e.used || e.hash != h || !same_points(e.profile, p)) continue;
      std::rotate(set, set + w, set + w + 1);  // the one met last first
      return &set[0].tris;
    }
    return nullptr;
  }

  // Remembers `tris` for `p`, in place of the entry of its set met longest ago. Nothing is
  // remembered when the memory for it is not there: the triangles were made all the same.
  void keep(const Profile& p, std::size_t h, const std::vector<std::uint32_t>& tris) {
    Entry made;
    try {
      made.profile = p;
      made.tris = tris;
    } catch (const std::bad_alloc&) {
      return;
    }
    made.hash = h;
    made.used = true;
    Entry* set = set_of(h);
    std::rotate(set, set + kWays - 1, set + kWays);
    set[0] = std::move(made);
  }

 private:
  struct Entry {
    bool used = false;
    std::size_t hash = 0;
    Profile profile;
    std::vector<std::uint32_t> tris;
  };
  static constexpr std::size_t kWays = 4;
  static constexpr std::size_t kSets = 32;

  static_assert(std::is_trivially_copyable_v<Vec2f> && sizeof(Vec2f) == 2 * sizeof(float));
  static std::string_view bytes_of(const std::vector<Vec2f>& ring) {
    return {reinterpret_cast<const char*>(ring.data()), ring.size() * sizeof(Vec2f)};
  }
  static bool same_ring(const std::vector<Vec2f>& a, const std::vector<Vec2f>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Vec2f)) == 0);
  }
  static bool same_points(const Profile& a, const Profile& b) {
    if (a.holes.size() != b.holes.size() || !same_ring(a.outer, b.outer)) return false;
    for (std::size_t k = 0; k < a.holes.size(); ++k) {
      if (!same_ring(a.holes[k], b.holes[k])) return false;
    }
    return true;
  }
  Entry* set_of(std::size_t h) { return &entries_[(h >> 32) % kSets * kWays]; }

  std::array<Entry, kWays * kSets> entries_;
};

// Made on a thread's first profile, where the thread's storage is reserved (its end frees it: see
// util/thread_start.h), and kept while the thread lives.
BRENLOW_THREAD_LOCAL CapMemo* t_caps = nullptr;
const AtThreadEnd g_caps_end{[] { delete std::exchange(t_caps, nullptr); }};

// The thread's memo; null when the memory for it is not there, or the thread cannot keep one.
CapMemo* caps() {
  if (!t_caps && thread_storage_reserved()) {
    try {
      t_caps = new CapMemo();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return t_caps;
}

}  // namespace

std::vector<std::uint32_t> triangulate_profile(const Profile& profile) {
  CapMemo* memo = point_count(profile) <= CapMemo::kMostPoints ? caps() : nullptr;
  if (!memo) return triangulate_points(profile);
  const std::size_t h = CapMemo::hash_of(profile);
  if (const std::vector<std::uint32_t>* tris = memo->find(profile, h)) return *tris;
  std::vector<std::uint32_t> tris = triangulate_points(profile);
  memo->keep(profile, h, tris);
  return tris;
}

}  // namespace brenlow::mesh
