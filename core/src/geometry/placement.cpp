/*
 * Reads axis placement and direction records into 4x4 matrices, and follows chains of object
 * placements to world matrices. One set of templates serves both precisions, and the exported
 * functions just pick float or double. PlacementResolver::resolve works in two passes: it climbs
 * from a placement towards its root, stacking relative matrices, then unwinds the stack,
 * multiplying and caching on the way down. The cache stays in the resolver, so a later call stops
 * climbing at the first ancestor already solved.
 */
#include "geometry/placement.h"

#include <type_traits>
#include <vector>

#include "geometry/step_read.h"

namespace brenlow::mesh {
namespace {

// The first three numbers of a ratio or coordinate list (missing ones are 0).
template <class T>
Vec3<T> first_three(std::string_view inner) {
  std::vector<double> v = list_reals(inner);
  auto get = [&](std::size_t i) -> T {
    // A 2D point such as (3., 4.) has no third number and becomes (3, 4, 0), so 2D and 3D records
    // share this reader.
    if (i >= v.size()) return T(0);
    if constexpr (std::is_same_v<T, float>) return to_f32(v[i]);
    return v[i];
  };
  return {get(0), get(1), get(2)};
}

template <class T>
std::optional<Vec3<T>> read_direction(const EntityTable& t, StepId id) {
  auto r = fetch_as(t, id, "IFCDIRECTION");
  if (!r) return std::nullopt;
  ArgList a = split_args(r->args);
  auto inner = arg_list(a, 0);
  if (!inner) return std::nullopt;
  return first_three<T>(*inner);
}

template <class T>
Vec3<T> read_location(const EntityTable& t, const ArgList& a) {
  auto id = arg_ref(a, 0);
  if (!id) return {};
  auto r = fetch_as(t, *id, "IFCCARTESIANPOINT");
  if (!r) return {};
  ArgList pa = split_args(r->args);
  auto inner = arg_list(pa, 0);
  if (!inner) return {};
  return first_three<T>(*inner);
}

template <class T>
std::array<T, 16> axis2_placement(const EntityTable& t, StepId id) {
  using V = Vec3<T>;
  std::array<T, 16> m{};
  auto r = get_record(t, id);
  const bool is3d = r && ascii_iequals(r->keyword, "IFCAXIS2PLACEMENT3D");
  const bool is2d = r && ascii_iequals(r->keyword, "IFCAXIS2PLACEMENT2D");
  if (!is3d && !is2d) {
    // The array starts zeroed, so the identity needs just indices 0, 5, 10 and 15.
    for (int i = 0; i < 4; ++i) m[5 * i] = T(1);
    return m;
  }
  ArgList a = split_args(r->args);
  const V loc = read_location<T>(t, a);

  std::optional<V> axis, ref_dir;
  if (is3d) {
    if (auto ax = arg_ref(a, 1)) axis = read_direction<T>(t, *ax);
    if (auto rd = arg_ref(a, 2)) ref_dir = read_direction<T>(t, *rd);
  } else if (auto rd = arg_ref(a, 1)) {
    ref_dir = read_direction<T>(t, *rd);
    if (ref_dir) ref_dir->z = T(0);
  }

  constexpr T kTiny = T(1e-12);
  V z = axis ? normalised(*axis) : V{0, 0, 1};
  // A squared length under 1e-12 means the axis gives no usable direction, so +Z stands in.
  if (dot(z, z) < kTiny) z = V{0, 0, 1};

  V x{1, 0, 0};
  const V candidates[3] = {ref_dir.value_or(V{}), V{1, 0, 0}, V{0, 1, 0}};
  // Each candidate loses its part along z, and the first with length left becomes x. With z = (1,
  // 0, 0) and no reference direction, (1, 0, 0) projects to nothing, so (0, 1, 0) is taken and y
  // becomes (0, 0, 1).
  for (int i = ref_dir ? 0 : 1; i < 3; ++i) {
    const V c = candidates[i];
    const V p = normalised(c - z * dot(z, c));
    if (dot(p, p) >= kTiny) {
      x = p;
      break;
    }
  }
  const V y = cross(z, x);

  // Column-major: the axes fill indices 0-2, 4-6 and 8-10, and the location 12-14.
  m = {x.x, x.y, x.z, 0, y.x, y.y, y.z, 0, z.x, z.y, z.z, 0, loc.x, loc.y, loc.z, 1};
  return m;
}

}  // namespace

std::optional<Vec3d> read_direction_f64(const EntityTable& t, StepId id) {
  return read_direction<double>(t, id);
}
std::optional<Vec3f> read_direction_f32(const EntityTable& t, StepId id) {
  return read_direction<float>(t, id);
}

Mat4d axis2_placement_f64(const EntityTable& t, StepId id) { return axis2_placement<double>(t, id); }
Mat4f axis2_placement_f32(const EntityTable& t, StepId id) { return axis2_placement<float>(t, id); }

std::optional<Mat4f> optional_axis2_placement(const EntityTable& t, std::string_view attribute) {
  auto id = parse_value(attribute).as_ref();
  if (!id) return std::nullopt;
  return axis2_placement_f32(t, *id);
}

// The table is held by pointer and must outlive the resolver.
PlacementResolver::PlacementResolver(const EntityTable& t) : table_(&t) { cache_.reserve(3584); }

namespace {
// Stops at the maximum instead of wrapping to 0.
void bump(std::uint32_t& counter) {
  if (counter != UINT32_MAX) ++counter;
}
}  // namespace

// PlacementRelTo chains are followed with an explicit stack instead of recursion, so a long
// chain in a malformed model cannot exhaust the thread's stack; every record enters the stack at
// most once (the in-progress set breaks cycles), so the walk is bounded by the model's size.
Mat4d PlacementResolver::resolve(StepId id) {
  struct Pending {
    StepId id;
    Mat4d relative;
  };
  std::vector<Pending> stack;
  Mat4d result = kIdentityD;
  StepId cur = id;
  auto finish = [&](StepId done, const Mat4d& m) {
    in_progress_.erase(done);
    cache_[done] = m;
  };
  while (true) {
    if (auto it = cache_.find(cur); it != cache_.end()) {
      result = it->second;
      break;
    }
    // If 1 has parent 2 and 2 has parent 1, the second visit to 1 ends the climb with the
    // identity. Nothing is cached here, because 1 is still on the stack and gets its matrix during
    // the unwinding.
    if (in_progress_.contains(cur)) {
      bump(cycles_broken_);
      result = kIdentityD;
      break;
    }
    in_progress_.insert(cur);
    auto rec = get_record(*table_, cur);
    if (rec && ascii_iequals(rec->keyword, "IFCGRIDPLACEMENT")) {
      // The record is cached right after, so many children sharing it raise the count once.
      bump(grid_placements_);
      result = kIdentityD;
      finish(cur, result);
      break;
    }
    if (rec && ascii_iequals(rec->keyword, "IFCLINEARPLACEMENT")) {
      bump(linear_placements_);
      result = kIdentityD;
      finish(cur, result);
      break;
    }
    if (rec && ascii_iequals(rec->keyword, "IFCLOCALPLACEMENT")) {
      ArgList a = split_args(rec->args);
      if (a.size() >= 2) {
        Mat4d relative = kIdentityD;
        if (auto rel = arg_ref(a, 1)) relative = axis2_placement_f64(*table_, *rel);
        if (auto parent = arg_ref(a, 0)) {
          stack.push_back({cur, relative});
          cur = *parent;
          continue;
        }
        result = mat4_mul_f64(kIdentityD, relative);
        finish(cur, result);
        break;
      }
    }
    // Missing records, other types and local placements with fewer than two arguments end here,
    // uncounted.
    result = kIdentityD;
    finish(cur, result);
    break;
  }
  while (!stack.empty()) {
    Pending p = stack.back();
    stack.pop_back();
    // The parent goes on the left. A parent at (10, 0, 0) turned 90 degrees about Z puts a child
    // offset of (5, 0, 0) at (10, 5, 0).
    result = mat4_mul_f64(result, p.relative);
    finish(p.id, result);
  }
  return result;
}

}  // namespace brenlow::mesh
