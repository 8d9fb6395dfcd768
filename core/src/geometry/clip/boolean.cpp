#include "geometry/clip/boolean.h"

#include <algorithm>
#include <cmath>

#include "geometry/clip/clip_buffers.h"
#include "geometry/clip/halfspace.h"
#include "geometry/clip/solid_boolean.h"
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

// An element that stands for a bounded solid: not a half-space's stand-in (a slab or a prism of
// an unbounded region) and not the raw operands of a boolean that was not evaluated.
bool solid_operand(const ItemMeshData& m) {
  if (m.bounded_halfspace || m.source.starts_with("halfspace_")) return false;
  return std::find(m.flags.begin(), m.flags.end(), kFlagBooleanFallback) == m.flags.end() &&
         std::find(m.flags.begin(), m.flags.end(), kFlagSecondOperand) == m.flags.end();
}

// The result of a boolean of two solid operands as the elements it meshes to: none when nothing
// is left, else one element, the first operand's item with the result's mesh, flagged as a first
// operand as a half-space difference flags it. None when the operands cannot be evaluated (the
// caller keeps them as they are).
std::optional<std::vector<ItemMesh>> evaluate_operands(BooleanOperator op, std::vector<ItemMesh>& first,
                                                       std::vector<ItemMesh>& second, SolidBooleanMemo& memo) {
  if (first.size() != 1 || second.size() != 1) return std::nullopt;
  auto* a = std::get_if<ItemMeshData>(&first[0]);
  const auto* b = std::get_if<ItemMeshData>(&second[0]);
  if (!a || !b || !solid_operand(*a) || !solid_operand(*b) || a->transform != b->transform) return std::nullopt;
  std::optional<OffsetMesh> mesh = evaluate_solid_boolean(op, a->mesh, b->mesh, &memo);
  if (!mesh) return std::nullopt;
  std::vector<ItemMesh> out;
  if (mesh->indices.empty()) return out;
  a->mesh = std::move(*mesh);
  // What the second operand's own half-space clips report stays reported.
  for (std::string_view f : b->flags) {
    const bool reported = f == kFlagUnclipped || f == kFlagClipManifold;
    if (reported && std::find(a->flags.begin(), a->flags.end(), f) == a->flags.end()) a->flags.push_back(f);
  }
  a->flags.push_back(kFlagFirstOperand);
  out.push_back(std::move(first[0]));
  return out;
}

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

  BooleanOperator op = BooleanOperator::Difference;
  std::string_view flag = kFlagSecondOperand;
  const StepValue operator_value = arg_value(a, 0);
  if (operator_value.is_enum() && operator_value.slice() == "INTERSECTION") {
    op = BooleanOperator::Intersection;
    flag = kIntersectionOperand;
  }
  if (operator_value.is_enum() && operator_value.slice() == "UNION") {
    op = BooleanOperator::Union;
    flag = kUnionOperand;
  }
  const std::optional<StepId> first = arg_ref(a, 1);
  const std::optional<StepId> second = a.size() >= 3 ? arg_ref(a, 2) : std::nullopt;
  const bool evaluate = cache.booleans() == BooleanMode::Evaluate;

  const StepId second_id = second.value_or(0);
  std::optional<RecordText> second_rec = second ? get_record(t, second_id) : std::nullopt;
  std::optional<HalfSpaceClass> hs;
  if (second && second_rec) {
    if (ascii_iequals(second_rec->keyword, "IFCHALFSPACESOLID") ||
        ascii_iequals(second_rec->keyword, "IFCBOXEDHALFSPACE")) {
      hs = HalfSpaceClass::Plane;
    } else if (ascii_iequals(second_rec->keyword, "IFCPOLYGONALBOUNDEDHALFSPACE")) {
      hs = HalfSpaceClass::Bounded;
    }
  }
  // What a plane half-space keeps of an intersection is what the opposite half-space leaves of a
  // difference.
  const bool kept_side = evaluate && op == BooleanOperator::Intersection && hs == HalfSpaceClass::Plane;
  if (!hs || (op != BooleanOperator::Difference && !kept_side)) {
    std::vector<ItemMesh> out = first ? mesh_item(t, *first, cache, walk) : std::vector<ItemMesh>{};
    std::vector<ItemMesh> more =
        second && !walk.over_budget ? mesh_item(t, *second, cache, walk) : std::vector<ItemMesh>{};
    if (evaluate && !walk.over_budget) {
      // An operand that gives no item is empty: nothing is left of an intersection or of a
      // difference from it, and the other operand of a union or a difference is kept as it is.
      if (out.empty() || more.empty()) {
        if (op == BooleanOperator::Intersection || (op == BooleanOperator::Difference && out.empty())) return {};
      } else if (auto result = evaluate_operands(op, out, more, cache.solid_booleans())) {
        return std::move(*result);
      } else {
        push_flag(out, kFlagBooleanFallback);
        push_flag(more, kFlagBooleanFallback);
      }
    }
    push_flag(out, kFlagFirstOperand);
    push_flag(more, flag);
    for (ItemMesh& e : more) out.push_back(std::move(e));
    return out;
  }

  const float s = table_unit_scale(t).value_or(1.0f);
  HalfSpaceOperand operand = read_halfspace_operand(t, second_id, *hs, s);
  if (auto* plane = std::get_if<PlaneOperand>(&operand); plane && kept_side) plane->normal = plane->normal * -1.0;
  const float tol = cut_tolerance(s);
  const double eps = cut_epsilon(tol);
  if (!first) return {};
  std::vector<ItemMesh> out;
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
