#include "geometry/clip/boolean.h"

#include <cmath>

#include "geometry/clip/clip_buffers.h"
#include "geometry/clip/halfspace.h"
#include "geometry/placement.h"
#include "geometry/step_read.h"
#include "units.h"

namespace brenlow::mesh {
namespace {

constexpr std::string_view kUnionOperand = "boolean_union_operand";
constexpr std::string_view kIntersectionOperand = "boolean_intersection_operand";
constexpr std::string_view kCsgBranch = "csg_branch";

void push_flag(std::vector<ItemMesh>& items, std::string_view flag) {
  for (ItemMesh& e : items) {
    if (auto* m = std::get_if<ItemMeshData>(&e)) m->flags.push_back(flag);
  }
}

double max_abs(Vec3d v) { return std::max({std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)}); }

// Entering one level of a boolean or CSG tree. A tree nested past the reference depth cap (deep,
// or cyclic through its operands) stops the whole product's walk: the product is skipped with a
// warning rather than meshed from the truncated branches.
struct TreeLevel {
  ItemWalk& walk;
  bool entered = false;
  explicit TreeLevel(ItemWalk& w) : walk(w) {
    if (walk.depth >= kMaxReferenceDepth) {
      walk.tree_depth_exceeded = true;
      walk.over_budget = true;
      return;
    }
    ++walk.depth;
    entered = true;
  }
  ~TreeLevel() {
    if (entered) --walk.depth;
  }
};

}  // namespace

namespace {

HalfSpaceOperand read_bounded_operand(const EntityTable& t, StepId id, float s) {
  auto h = parse_polygonal_bounded_halfspace(t, id);
  if (!h) return UnusableOperand{};
  auto b = parse_polygonal_boundary(t, h->boundary);
  if (!b) return UnusableOperand{};
  const Mat4d plane = h->plane_position ? axis2_placement_f64(t, *h->plane_position) : kIdentityD;
  const Mat4d position = h->position ? axis2_placement_f64(t, *h->position) : kIdentityD;
  bool far = false;
  if (h->plane_position && max_abs(column(plane, 3)) * s > kFarCoordinateM) far = true;
  if (h->position && max_abs(column(position, 3)) * s > kFarCoordinateM) far = true;
  const std::vector<Vec2d>& raw =
      std::holds_alternative<PolylineBoundary>(*b) ? std::get<PolylineBoundary>(*b).points
                                                    : std::get<IndexedPolyCurveBoundary>(*b).points;
  for (Vec2d p : raw) {
    if (std::max(std::fabs(p.x), std::fabs(p.y)) * s > kFarCoordinateM) far = true;
  }
  BoundedOperand op;
  if (far) {
    const Vec2d o = raw.empty() ? Vec2d{0, 0} : raw.front();
    auto pts = boundary_to_local_2d(*b, o, s);
    if (!pts || pts->size() < 3) return UnusableOperand{};
    op.boundary = std::move(*pts);
    Vec3d n = normalised(column(plane, 2));
    if (h->agreement) n = n * -1.0;
    op.normal = n;
    op.point = column(plane, 3);
    Mat4d tr = kIdentityD;
    tr[12] = o.x;
    tr[13] = o.y;
    op.transform = mat4_mul_f64(position, tr);
    op.far_from_origin = true;
    return op;
  }
  auto pts = boundary_to_local_2d(*b, {0, 0}, s);
  if (!pts || pts->size() < 3) return UnusableOperand{};
  op.boundary = std::move(*pts);
  Mat4f P = h->plane_position ? axis2_placement_f32(t, *h->plane_position) : kIdentityF;
  if (h->agreement) P = mat4_mul_f32(P, kHalfTurnY);
  const Vec3f n = normalised(column(P, 2));
  const Vec3f p = column(P, 3);
  op.normal = {n.x, n.y, n.z};
  op.point = {p.x, p.y, p.z};
  op.transform = widen(h->position ? axis2_placement_f32(t, *h->position) : kIdentityF);
  op.far_from_origin = false;
  return op;
}

}  // namespace

HalfSpaceOperand read_halfspace_operand(const EntityTable& t, StepId id, HalfSpaceClass kind, float s) {
  if (kind == HalfSpaceClass::Bounded) return read_bounded_operand(t, id, s);
  auto rec = get_record(t, id);
  if (!rec) return UnusableOperand{};
  const ArgList a = split_args(rec->args);
  {
    auto base = arg_ref(a, 0);
    if (a.empty() || !base) return UnusableOperand{};
    const bool agreement = agreement_flag(a);
    auto plane = fetch_as(t, *base, "IFCPLANE");
    if (!plane) return UnusableOperand{};
    const ArgList pa = split_args(plane->args);
    Vec3d point{0, 0, 0}, normal{0, 0, 1};
    if (auto pos = arg_ref(pa, 0)) {
      const Mat4d f = axis2_placement_f64(t, *pos);
      if (max_abs(column(f, 3)) * s > kFarCoordinateM) {
        normal = normalised(column(f, 2));
        point = column(f, 3);
      } else {
        const Mat4f f32 = axis2_placement_f32(t, *pos);
        const Vec3f n = normalised(column(f32, 2));
        const Vec3f p = column(f32, 3);
        normal = {n.x, n.y, n.z};
        point = {p.x, p.y, p.z};
      }
    }
    if (dot(normal, normal) < 0.5) return UnusableOperand{};
    if (agreement) normal = normal * -1.0;
    return PlaneOperand{point, normal};
  }
}

std::vector<ItemMesh> mesh_boolean_result(const EntityTable& t, StepId id, ItemMeshCache& cache, ItemWalk& walk) {
  auto r = get_record(t, id);
  if (!r) return {};
  const ArgList a = split_args(r->args);
  if (a.empty() || (a.size() == 1 && a[0].empty())) return {};
  TreeLevel level(walk);
  if (!level.entered) return {};

  std::string_view flag = kFlagSecondOperand;
  const StepValue op = arg_value(a, 0);
  if (op.is_enum() && op.slice() == "INTERSECTION") flag = kIntersectionOperand;
  if (op.is_enum() && op.slice() == "UNION") flag = kUnionOperand;
  const std::optional<StepId> first = arg_ref(a, 1);
  const std::optional<StepId> second = a.size() >= 3 ? arg_ref(a, 2) : std::nullopt;

  const StepId second_id = second.value_or(0);
  std::optional<RecordText> second_rec = second ? get_record(t, second_id) : std::nullopt;
  std::optional<HalfSpaceClass> hs;
  if (flag == kFlagSecondOperand && second && second_rec) {
    if (ascii_iequals(second_rec->keyword, "IFCHALFSPACESOLID") ||
        ascii_iequals(second_rec->keyword, "IFCBOXEDHALFSPACE")) {
      hs = HalfSpaceClass::Plane;
    } else if (ascii_iequals(second_rec->keyword, "IFCPOLYGONALBOUNDEDHALFSPACE")) {
      hs = HalfSpaceClass::Bounded;
    }
  }

  std::vector<ItemMesh> out;
  if (!hs) {
    if (first) {
      out = mesh_item(t, *first, cache, walk);
      push_flag(out, kFlagFirstOperand);
    }
    if (second && !walk.over_budget) {
      std::vector<ItemMesh> more = mesh_item(t, *second, cache, walk);
      push_flag(more, flag);
      for (ItemMesh& e : more) out.push_back(std::move(e));
    }
    return out;
  }

  const float s = table_unit_scale(t).value_or(1.0f);
  const HalfSpaceOperand operand = read_halfspace_operand(t, second_id, *hs, s);
  const float tol = cut_tolerance(s);
  const double eps = cut_epsilon(tol);
  if (!first) return {};
  for (ItemMesh& e : mesh_item(t, *first, cache, walk)) {
    if (auto* m = std::get_if<ItemMeshData>(&e)) {
      if (auto kept = difference_item(std::move(*m), operand, tol, eps, s)) out.emplace_back(std::move(*kept));
    } else {
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<ItemMesh> mesh_csg_solid(const EntityTable& t, StepId id, ItemMeshCache& cache, ItemWalk& walk) {
  auto r = get_record(t, id);
  if (!r) return {};
  const ArgList a = split_args(r->args);
  auto root = arg_ref(a, 0);
  if (!root) return {};
  TreeLevel level(walk);
  if (!level.entered) return {};
  std::vector<ItemMesh> out = mesh_item(t, *root, cache, walk);
  push_flag(out, kCsgBranch);
  return out;
}

}  // namespace brenlow::mesh
