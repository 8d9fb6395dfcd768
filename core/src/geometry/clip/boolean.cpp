#include "geometry/clip/boolean.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "geometry/clip/clip_buffers.h"
#include "geometry/clip/halfspace.h"
#include "geometry/clip/solid_boolean.h"
#include "geometry/placement.h"
#include "geometry/step_read.h"
#include "units.h"
#include "util/stop.h"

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

// Entering a boolean tree (evaluated whole, nested through either operand, without recursion)
// or a CSG solid: a level of nesting, below which items count as nested visits. Only CSG solids
// are capped, and count only themselves (`own`): CSG solids nested in one another past the
// reference depth cap stop the whole product's walk, and the product is skipped with a warning
// rather than meshed from the truncated branches.
struct TreeLevel {
  ItemWalk& walk;
  int* own;
  bool entered = false;
  TreeLevel(ItemWalk& w, int* own_depth) : walk(w), own(own_depth) {
    if (own && *own >= kMaxReferenceDepth) {
      walk.tree_depth_exceeded = true;
      walk.over_budget = true;
      return;
    }
    ++walk.depth;
    if (own) ++*own;
    entered = true;
  }
  ~TreeLevel() {
    if (!entered) return;
    --walk.depth;
    if (own) --*own;
  }
};

// A half-space's stand-in: a slab or a prism of an unbounded region, which carries a cutter to
// the opening cut and is never material.
bool stand_in(const ItemMeshData& m) { return m.bounded_halfspace || m.source.starts_with("halfspace_"); }

// An element that stands for a bounded solid: not a stand-in and not a cutter kept raw. The
// first operand that a boolean which could not be evaluated kept is one.
bool solid_operand(const ItemMeshData& m) {
  return !stand_in(m) && std::find(m.flags.begin(), m.flags.end(), kFlagSecondOperand) == m.flags.end();
}

void drop_stand_ins(std::vector<ItemMesh>& items) {
  std::erase_if(items, [](const ItemMesh& e) {
    const auto* m = std::get_if<ItemMeshData>(&e);
    return m && stand_in(*m);
  });
}

// What the operands' own clips and booleans report stays reported in the result made from them.
void carry_reports(ItemMeshData& into, const ItemMeshData& from) {
  for (std::string_view f : from.flags) {
    const bool reported = f == kFlagUnclipped || f == kFlagClipManifold || f == kFlagBooleanFallback;
    if (reported && std::find(into.flags.begin(), into.flags.end(), f) == into.flags.end()) into.flags.push_back(f);
  }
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
  bool doubtful = false;
  std::optional<OffsetMesh> mesh = evaluate_solid_boolean(op, a->mesh, b->mesh, &memo, &doubtful);
  if (!mesh) return std::nullopt;
  std::vector<ItemMesh> out;
  if (mesh->indices.empty()) return out;
  a->mesh = std::move(*mesh);
  carry_reports(*a, *b);
  // A result that may be off by more than the cut's distance allows is counted and marked.
  if (doubtful) a->flags.push_back(kFlagBooleanFallback);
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

namespace {

struct BooleanNode {
  BooleanOperator op = BooleanOperator::Difference;
  std::optional<StepId> first, second;
};

// The operator and operand references of a boolean result's record.
std::optional<BooleanNode> read_boolean_node(const ArgList& a) {
  if (a.empty() || (a.size() == 1 && a[0].empty())) return std::nullopt;
  BooleanNode n;
  const StepValue operator_value = arg_value(a, 0);
  if (operator_value.is_enum() && operator_value.slice() == "INTERSECTION") n.op = BooleanOperator::Intersection;
  if (operator_value.is_enum() && operator_value.slice() == "UNION") n.op = BooleanOperator::Union;
  n.first = arg_ref(a, 1);
  n.second = a.size() >= 3 ? arg_ref(a, 2) : std::nullopt;
  return n;
}

// #id as a boolean result; none for any other record.
std::optional<BooleanNode> boolean_node(const EntityTable& t, StepId id) {
  auto r = get_record(t, id);
  if (!r || !(ascii_iequals(r->keyword, "IFCBOOLEANRESULT") || ascii_iequals(r->keyword, "IFCBOOLEANCLIPPINGRESULT"))) {
    return std::nullopt;
  }
  return read_boolean_node(split_args(r->args));
}

std::optional<HalfSpaceClass> halfspace_class(const EntityTable& t, std::optional<StepId> id) {
  if (!id) return std::nullopt;
  auto r = get_record(t, *id);
  if (!r) return std::nullopt;
  if (ascii_iequals(r->keyword, "IFCHALFSPACESOLID") || ascii_iequals(r->keyword, "IFCBOXEDHALFSPACE")) {
    return HalfSpaceClass::Plane;
  }
  if (ascii_iequals(r->keyword, "IFCPOLYGONALBOUNDEDHALFSPACE")) return HalfSpaceClass::Bounded;
  return std::nullopt;
}

// Takes boolean results into the walk's set of those being evaluated, and gives back the ones it
// still holds when it goes.
class OpenBooleans {
 public:
  explicit OpenBooleans(ItemWalk& walk) : walk_(walk) {}
  OpenBooleans(const OpenBooleans&) = delete;
  OpenBooleans& operator=(const OpenBooleans&) = delete;
  ~OpenBooleans() {
    for (StepId id : held_) walk_.open_booleans.erase(id);
  }
  // False, with the product's walk stopped, when #id is being evaluated already: a cycle.
  bool open(StepId id) {
    if (!walk_.open_booleans.insert(id).second) {
      walk_.tree_depth_exceeded = true;
      walk_.over_budget = true;
      return false;
    }
    held_.push_back(id);
    return true;
  }
  // #id is evaluated: reaching it from now on is no cycle.
  void close(StepId id) { walk_.open_booleans.erase(id); }

 private:
  ItemWalk& walk_;
  std::vector<StepId> held_;
};

// What the second operands of a chain of differences subtract: half-spaces, solids (a union in
// that place gives its operands, since less a union is less each of them), and the elements of
// those that give no mesh, passed on for their warnings.
struct Cutters {
  std::vector<HalfSpaceOperand> halfspaces;
  std::vector<ItemMeshData> solids;
  std::vector<ItemMesh> unhandled;
  bool unusable = false;  // an operand that is not one solid: left out
};

bool is_boolean_record(const EntityTable& t, StepId id) {
  auto r = get_record(t, id);
  return r && (ascii_iequals(r->keyword, "IFCBOOLEANRESULT") || ascii_iequals(r->keyword, "IFCBOOLEANCLIPPINGRESULT"));
}

// The operands a cutter stands for, in order: a union of cutters, nested through either operand
// to any depth, gives its operands' operands (c1 ... cn of ((c1 + c2) + ...) + cn, first operands
// first), anything else itself. Walked without recursion; each union is open while its operands
// are read, and reaching one that is open (a cycle) stops the product's walk (false).
bool union_operands(const EntityTable& t, StepId id, OpenBooleans& open, std::vector<StepId>& out) {
  struct Entry {
    StepId id;
    bool close;  // leave the union `id`: its operands are read
  };
  std::vector<Entry> todo{{id, false}};
  while (!todo.empty()) {
    const Entry e = todo.back();
    todo.pop_back();
    if (e.close) {
      open.close(e.id);
      continue;
    }
    stop_point();
    std::optional<BooleanNode> node;
    if (!halfspace_class(t, e.id)) node = boolean_node(t, e.id);
    if (!node || node->op != BooleanOperator::Union) {
      out.push_back(e.id);
      continue;
    }
    if (!open.open(e.id)) return false;
    todo.push_back({e.id, true});
    if (node->second) todo.push_back({*node->second, false});
    if (node->first) todo.push_back({*node->first, false});
  }
  return true;
}

// Takes one operand that a chain of differences subtracts (a half-space, or an item's elements).
void add_cutter(std::vector<ItemMesh> items, Cutters& out) {
  if (items.empty()) return;  // an empty operand subtracts nothing
  auto* m = std::get_if<ItemMeshData>(&items[0]);
  if (items.size() == 1 && m && solid_operand(*m)) {
    out.solids.push_back(std::move(*m));
    return;
  }
  out.unusable = true;
  for (ItemMesh& e : items) {
    if (std::holds_alternative<Unhandled>(e)) out.unhandled.push_back(std::move(e));
  }
}

// A chain of differences, (((a - b1) - b2) - ...) - bn, once a's elements (`out`) are meshed and
// the bi read into `cutters` (`count` of them): the solids among the bi are subtracted from a in
// one batch, and then the half-spaces clip a's items (a plane clip takes any mesh, while a solid
// is subtracted fastest, and most surely, from the extrusion as it was made). A solid bi that
// cannot be subtracted leaves out only itself (the difference that falls back keeps its first
// operand as evaluated so far): the result is flagged as a fallback. No bi is ever material.
std::vector<ItemMesh> finish_difference_chain(const EntityTable& t, std::size_t count, std::vector<ItemMesh> out,
                                              Cutters cutters, ItemMeshCache& cache, ItemWalk& walk) {
  if (out.empty() || walk.over_budget) return {};
  const float s = table_unit_scale(t).value_or(1.0f);
  bool fallback = cutters.unusable;
  if (!cutters.solids.empty()) {
    ItemMeshData* host = nullptr;
    std::size_t meshes = 0;
    for (ItemMesh& e : out) {
      if (auto* m = std::get_if<ItemMeshData>(&e)) {
        host = m;
        ++meshes;
      }
    }
    if (meshes == 0) {
      // Nothing of the first operand is left to subtract from.
    } else if (meshes != 1 || !solid_operand(*host)) {
      fallback = true;
    } else {
      std::vector<const OffsetMesh*> meshes_of;
      std::vector<std::size_t> at;
      for (std::size_t k = 0; k < cutters.solids.size(); ++k) {
        if (cutters.solids[k].transform != host->transform) {
          fallback = true;
          continue;
        }
        meshes_of.push_back(&cutters.solids[k].mesh);
        at.push_back(k);
      }
      std::vector<bool> unusable;
      bool doubtful = false;
      std::optional<OffsetMesh> mesh =
          meshes_of.empty() ? std::nullopt
                            : evaluate_solid_difference(host->mesh, meshes_of, unusable, &cache.solid_booleans(),
                                                        &doubtful);
      // A result that may be off by more than the cut's distance allows is counted and marked.
      fallback = fallback || doubtful;
      if (!mesh) {
        fallback = fallback || !meshes_of.empty();
      } else if (mesh->indices.empty()) {
        std::erase_if(out, [](const ItemMesh& e) { return std::holds_alternative<ItemMeshData>(e); });
      } else {
        host->mesh = std::move(*mesh);
        for (std::size_t k = 0; k < at.size(); ++k) {
          if (unusable[k]) {
            fallback = true;
          } else {
            carry_reports(*host, cutters.solids[at[k]]);
          }
        }
      }
    }
  }
  if (!cutters.halfspaces.empty()) {
    order_halfspaces(cutters.halfspaces);
    const float tol = cut_tolerance(s);
    const double eps = cut_epsilon(tol);
    std::vector<ItemMesh> clipped;
    for (ItemMesh& e : out) {
      auto* m = std::get_if<ItemMeshData>(&e);
      if (!m) {
        clipped.push_back(std::move(e));
        continue;
      }
      std::optional<ItemMeshData> cur = std::move(*m);
      for (const HalfSpaceOperand& h : cutters.halfspaces) {
        cur = difference_item(std::move(*cur), h, tol, eps, s);
        if (!cur) break;
        // The chain flags its result as a first operand once per boolean, below.
        if (cur->flags.back() == kFlagFirstOperand) cur->flags.pop_back();
      }
      if (cur) clipped.emplace_back(std::move(*cur));
    }
    out = std::move(clipped);
  }

  if (fallback) push_flag(out, kFlagBooleanFallback);
  for (std::size_t k = 0; k < count; ++k) push_flag(out, kFlagFirstOperand);
  for (ItemMesh& e : cutters.unhandled) out.push_back(std::move(e));
  return out;
}

// A union or an intersection of which one operand is a half-space, once the other operand's
// elements (`out`) are meshed: an intersection with a bounded half-space is evaluated; a union
// with one is unbounded and keeps the other operand alone, flagged as a fallback. The
// half-space's stand-in never becomes material.
std::vector<ItemMesh> finish_halfspace_combination(const EntityTable& t, BooleanOperator op, StepId halfspace,
                                                   HalfSpaceClass kind, std::vector<ItemMesh> out,
                                                   const ItemWalk& walk) {
  if (walk.over_budget) return {};
  drop_stand_ins(out);
  const float s = table_unit_scale(t).value_or(1.0f);
  HalfSpaceOperand operand = read_halfspace_operand(t, halfspace, kind, s);
  const bool unusable = kind == HalfSpaceClass::Bounded && std::holds_alternative<UnusableOperand>(operand);
  if (op == BooleanOperator::Union || unusable) {
    push_flag(out, kFlagBooleanFallback);
    push_flag(out, kFlagFirstOperand);
    return out;
  }
  const float tol = cut_tolerance(s);
  const double eps = cut_epsilon(tol);
  std::vector<ItemMesh> kept;
  for (ItemMesh& e : out) {
    auto* m = std::get_if<ItemMeshData>(&e);
    if (!m) {
      kept.push_back(std::move(e));
      continue;
    }
    if (kind == HalfSpaceClass::Plane) {
      // What a plane half-space keeps of an intersection is what the opposite half-space leaves
      // of a difference (one that cannot be read leaves the item unclipped).
      HalfSpaceOperand opposite = operand;
      if (auto* plane = std::get_if<PlaneOperand>(&opposite)) plane->normal = plane->normal * -1.0;
      if (auto r = difference_item(std::move(*m), opposite, tol, eps, s)) kept.emplace_back(std::move(*r));
      continue;
    }
    ItemMeshData copy = *m;
    std::optional<std::optional<ItemMeshData>> r =
        intersection_item(std::move(*m), std::get<BoundedOperand>(operand), tol, eps, s);
    if (!r) {
      copy.flags.push_back(kFlagBooleanFallback);
      copy.flags.push_back(kFlagFirstOperand);
      kept.emplace_back(std::move(copy));
    } else if (*r) {
      kept.emplace_back(std::move(**r));
    }
  }
  return kept;
}

// Whether finish_operands takes the second operand's elements (else it clips with a half-space).
bool operands_take_second(const EntityTable& t, const BooleanNode& node) {
  return node.second && (node.op != BooleanOperator::Difference || !halfspace_class(t, node.second));
}

// Any other boolean, once its first operand's elements (`out`) are meshed, and its second
// operand's (`more`) where operands_take_second: a difference from, or an intersection with, a
// half-space clips them; two solids are evaluated through the mesh boolean; anything else keeps
// its operands (in the raw mode always), flagged by role.
std::vector<ItemMesh> finish_operands(const EntityTable& t, const BooleanNode& node, std::vector<ItemMesh> out,
                                      std::vector<ItemMesh> more, ItemMeshCache& cache, ItemWalk& walk) {
  const BooleanOperator op = node.op;
  const std::optional<StepId> second = node.second;
  const std::optional<HalfSpaceClass> hs = halfspace_class(t, second);
  std::string_view flag = kFlagSecondOperand;
  if (op == BooleanOperator::Intersection) flag = kIntersectionOperand;
  if (op == BooleanOperator::Union) flag = kUnionOperand;
  const bool evaluate = cache.booleans() == BooleanMode::Evaluate;
  if (!hs || op != BooleanOperator::Difference) {
    if (!second || walk.over_budget) more.clear();
    if (evaluate && !walk.over_budget) {
      // An operand that gives no item is empty: nothing is left of an intersection or of a
      // difference from it, and the other operand of a union or a difference is kept as it is.
      if (out.empty() || more.empty()) {
        if (op == BooleanOperator::Intersection || (op == BooleanOperator::Difference && out.empty())) return {};
      } else if (auto result = evaluate_operands(op, out, more, cache.solid_booleans())) {
        return std::move(*result);
      } else {
        // Not evaluated: what is kept is part of the result, never more. A union keeps both
        // operands, anything else its first; no stand-in is material.
        if (op != BooleanOperator::Union) more.clear();
        drop_stand_ins(out);
        drop_stand_ins(more);
        push_flag(out, kFlagBooleanFallback);
        push_flag(more, kFlagBooleanFallback);
      }
      if (op == BooleanOperator::Difference) more.clear();  // an empty first operand, or a cutter
    }
    push_flag(out, kFlagFirstOperand);
    push_flag(more, flag);
    for (ItemMesh& e : more) out.push_back(std::move(e));
    return out;
  }

  const float s = table_unit_scale(t).value_or(1.0f);
  HalfSpaceOperand operand = read_halfspace_operand(t, *second, *hs, s);
  const float tol = cut_tolerance(s);
  const double eps = cut_epsilon(tol);
  std::vector<ItemMesh> kept;
  for (ItemMesh& e : out) {
    if (auto* m = std::get_if<ItemMeshData>(&e)) {
      if (auto r = difference_item(std::move(*m), operand, tol, eps, s)) kept.emplace_back(std::move(*r));
    } else {
      kept.push_back(std::move(e));
    }
  }
  return kept;
}

// Whether `id` is a difference of two operands, the next link of a chain of differences.
bool ends_difference_chain(const EntityTable& t, StepId id) {
  const std::optional<BooleanNode> below = boolean_node(t, id);
  return below && below->op == BooleanOperator::Difference && below->first && below->second;
}

// One step of a boolean's chain of first operands: read on the way down, applied on the way up
// to the elements its first operand meshed to.
struct ChainStep {
  enum class Kind : std::uint8_t {
    Empty,            // nothing of it is a solid, whatever its first operand gives
    Differences,      // a run of differences with solids (and half-spaces inside them), in one batch
    HalfSpaceWith,    // a union or an intersection of the first operand with a half-space
    OtherWithFirst,   // a union or an intersection of a half-space with the second operand
    Operands,         // any other boolean of the first operand and the second
  } kind = Kind::Operands;
  BooleanNode node;
  std::vector<StepId> nodes;       // Differences: the run's records, outermost first; else the one
  std::vector<StepId> subtracted;  // Differences: their second operands, in the same order
};

// One boolean result being evaluated: its chain of first operands, read on the way down, and the
// steps of it still to apply on the way up, with the operands of the step under way read so far.
struct BooleanFrame {
  explicit BooleanFrame(StepId root, ItemWalk& walk) : id(root), open(walk) {}
  StepId id;
  OpenBooleans open;  // the chain's booleans, and the unions of cutters being read
  std::vector<ChainStep> steps;
  std::vector<ItemMesh> out;  // what the steps applied so far give
  std::size_t left = 0;       // steps still to apply (the last `left` of `steps`, bottom first)
  // The step under way: whether it has started, and for a run of differences, the operands still
  // to read (`subtracted` from the end), the cutters the current one stands for, and those read.
  bool started = false;
  std::size_t pending = 0;
  std::vector<StepId> operands;
  std::size_t next_operand = 0;
  Cutters cutters;
  // The elements of the boolean result that this step waited for (its second operand, or a
  // cutter), once evaluated.
  std::optional<std::vector<ItemMesh>> given;
};

// Reads the chain of first operands below #id into `f.steps` and meshes the first operand below
// it into `f.out`. False when the product's walk stops (a cycle, a budget).
bool read_chain(const EntityTable& t, BooleanFrame& f, BooleanNode node, ItemMeshCache& cache, ItemWalk& walk) {
  const bool evaluate = cache.booleans() == BooleanMode::Evaluate;
  bool based = false;  // a first operand below the chain, meshed as an item
  StepId base = 0;
  StepId cur = f.id;
  for (;;) {
    stop_point();
    if (!f.open.open(cur)) return false;
    ChainStep step;
    step.node = node;
    step.nodes.push_back(cur);
    const BooleanNode& n = step.node;
    const std::optional<HalfSpaceClass> hs = halfspace_class(t, n.second);
    const std::optional<HalfSpaceClass> first_hs = evaluate ? halfspace_class(t, n.first) : std::nullopt;
    // The first operand, while the chain goes on below this step.
    bool down = n.first.has_value();
    StepId below = n.first.value_or(0);
    if (evaluate && first_hs && hs) {
      step.kind = ChainStep::Kind::Empty;  // no solid among the operands
      down = false;
    } else if (evaluate && n.op == BooleanOperator::Difference && n.second &&
               (!hs || (n.first && !first_hs && ends_difference_chain(t, *n.first)))) {
      // A solid less a half-space that ends a chain of differences joins the chain: its
      // half-spaces and solids are taken together, in an order of their own.
      if (first_hs || !n.first) {
        // A half-space less a solid is unbounded: nothing of it is a solid.
        step.kind = ChainStep::Kind::Empty;
        down = false;
      } else {
        step.kind = ChainStep::Kind::Differences;
        step.subtracted.push_back(*n.second);
        for (;;) {
          const std::optional<BooleanNode> inner = boolean_node(t, below);
          if (!inner || inner->op != BooleanOperator::Difference || !inner->first || !inner->second) break;
          stop_point_every(step.nodes.size());
          if (!f.open.open(below)) return false;
          step.nodes.push_back(below);
          step.subtracted.push_back(*inner->second);
          below = *inner->first;
        }
      }
    } else if (evaluate && n.op != BooleanOperator::Difference && n.first && n.second && (hs || first_hs)) {
      step.kind = hs ? ChainStep::Kind::HalfSpaceWith : ChainStep::Kind::OtherWithFirst;
      if (!hs) down = false;
    } else if (n.op == BooleanOperator::Difference && hs && !n.first) {
      step.kind = ChainStep::Kind::Empty;
    }
    f.steps.push_back(std::move(step));
    if (!down) break;
    std::optional<BooleanNode> next = boolean_node(t, below);
    if (!next) {
      based = true;
      base = below;
      break;
    }
    // What mesh_item does on entering an item, for the boolean below.
    if (walk.over_budget) return false;
    if (++walk.nested_visits > kMaxNestedItemVisits) {
      walk.over_budget = true;
      return false;
    }
    node = std::move(*next);
    cur = below;
  }
  f.out = based ? mesh_item(t, base, cache, walk) : std::vector<ItemMesh>{};
  f.left = f.steps.size();
  return true;
}

// The boolean result an operand needs evaluated first: the operand itself when it is one.
std::optional<StepId> waits_for(const EntityTable& t, StepId operand, const BooleanFrame& f) {
  if (f.given || !is_boolean_record(t, operand)) return std::nullopt;
  return operand;
}

// The elements of an operand: those of the boolean result evaluated for it, else the item's.
std::vector<ItemMesh> operand_items(const EntityTable& t, StepId operand, BooleanFrame& f, ItemMeshCache& cache,
                                    ItemWalk& walk) {
  if (f.given) {
    std::vector<ItemMesh> items = std::move(*f.given);
    f.given.reset();
    return items;
  }
  return mesh_item(t, operand, cache, walk);
}

// Applies the frame's next step as far as it can go. Returns the boolean result the step waits
// for (evaluated first, then handed back in `f.given`), or none once the step is applied (or the
// product's walk stopped).
std::optional<StepId> apply_step(const EntityTable& t, BooleanFrame& f, ItemMeshCache& cache, ItemWalk& walk) {
  const std::size_t k = f.left - 1;
  const ChainStep& step = f.steps[k];
  const BooleanNode& n = step.node;
  switch (step.kind) {
    case ChainStep::Kind::Empty:
      f.out.clear();
      break;
    case ChainStep::Kind::Differences: {
      if (!f.started) {
        f.started = true;
        f.cutters = {};
        f.operands.clear();
        f.next_operand = 0;
        // Nothing to subtract from: no cutter is read.
        f.pending = f.out.empty() ? 0 : step.subtracted.size();
      }
      const float s = table_unit_scale(t).value_or(1.0f);
      // The cutters are read from the innermost boolean out; each boolean of the run is closed
      // once the operands it holds are read.
      for (;;) {
        if (walk.over_budget) return std::nullopt;
        if (f.next_operand < f.operands.size()) {
          stop_point();
          const StepId c = f.operands[f.next_operand];
          if (auto hs = halfspace_class(t, c)) {
            f.cutters.halfspaces.push_back(read_halfspace_operand(t, c, *hs, s));
          } else {
            if (auto wait = waits_for(t, c, f)) return wait;
            add_cutter(operand_items(t, c, f, cache, walk), f.cutters);
          }
          ++f.next_operand;
          continue;
        }
        if (f.pending == 0) break;
        --f.pending;
        if (f.pending + 1 < step.nodes.size()) f.open.close(step.nodes[f.pending + 1]);
        f.operands.clear();
        f.next_operand = 0;
        if (!union_operands(t, step.subtracted[f.pending], f.open, f.operands)) return std::nullopt;
      }
      f.out = finish_difference_chain(t, step.subtracted.size(), std::move(f.out), std::move(f.cutters), cache, walk);
      break;
    }
    case ChainStep::Kind::HalfSpaceWith:
      f.out = finish_halfspace_combination(t, n.op, *n.second, *halfspace_class(t, n.second), std::move(f.out), walk);
      break;
    case ChainStep::Kind::OtherWithFirst: {
      if (auto wait = waits_for(t, *n.second, f)) return wait;
      std::vector<ItemMesh> other = operand_items(t, *n.second, f, cache, walk);
      f.out = finish_halfspace_combination(t, n.op, *n.first, *halfspace_class(t, n.first), std::move(other), walk);
      break;
    }
    case ChainStep::Kind::Operands: {
      std::vector<ItemMesh> more;
      if (operands_take_second(t, n) && !walk.over_budget) {
        if (auto wait = waits_for(t, *n.second, f)) return wait;
        more = operand_items(t, *n.second, f, cache, walk);
      }
      f.out = finish_operands(t, n, std::move(f.out), std::move(more), cache, walk);
      break;
    }
  }
  f.started = false;
  for (StepId done : step.nodes) f.open.close(done);
  walk.flags += f.out.size() * step.nodes.size();
  if (walk.flags > kMaxProductFlags) walk.over_budget = true;
  // Each boolean below the top counts towards the product's size as the item it is.
  if (k > 0) account_item_meshes(walk, f.out);
  --f.left;
  return std::nullopt;
}

}  // namespace

// A boolean result is evaluated from the bottom of its chain of first operands up, without
// recursion along that chain: the walk down reads each boolean's operands and stops at the first
// operand that is not a boolean result (meshed as an item), and the walk up applies each
// boolean to what the one below it gave. A second operand (or a cutter) that is itself a boolean
// result is evaluated the same way first, on a stack of booleans under evaluation kept here, not
// on the C stack: nesting through either operand has no depth bound. A boolean reached again
// while it is being evaluated is a cycle: the product's walk stops with a warning rather than
// meshing a truncated tree. Mapped items and CSG solids inside an operand are meshed as items,
// each kind under its own depth cap, to which the boolean adds nothing.
std::vector<ItemMesh> mesh_boolean_result(const EntityTable& t, StepId id, ItemMeshCache& cache, ItemWalk& walk) {
  std::optional<BooleanNode> root = boolean_node(t, id);
  if (!root) return {};
  TreeLevel level(walk, nullptr);

  std::vector<std::unique_ptr<BooleanFrame>> stack;
  stack.push_back(std::make_unique<BooleanFrame>(id, walk));
  if (!read_chain(t, *stack.back(), std::move(*root), cache, walk)) return {};
  for (;;) {
    if (walk.over_budget) return {};
    BooleanFrame& f = *stack.back();
    if (f.left > 0) {
      const std::optional<StepId> wait = apply_step(t, f, cache, walk);
      if (!wait) continue;
      // What mesh_item does on entering an item, for the boolean waited for.
      if (++walk.nested_visits > kMaxNestedItemVisits) {
        walk.over_budget = true;
        return {};
      }
      std::optional<BooleanNode> node = boolean_node(t, *wait);
      if (!node) {
        f.given.emplace();  // a boolean result without operands gives nothing
        continue;
      }
      stack.push_back(std::make_unique<BooleanFrame>(*wait, walk));
      if (!read_chain(t, *stack.back(), std::move(*node), cache, walk)) return {};
      continue;
    }
    std::vector<ItemMesh> out = std::move(f.out);
    for (ItemMesh& e : out) {
      if (auto* m = std::get_if<ItemMeshData>(&e)) m->result_id = f.id;
    }
    stack.pop_back();
    if (stack.empty()) return out;
    // Counted as mesh_item counts the elements of an item it meshed.
    account_item_meshes(walk, out);
    stack.back()->given = std::move(out);
  }
}

std::vector<ItemMesh> mesh_csg_solid(const EntityTable& t, StepId id, ItemMeshCache& cache, ItemWalk& walk) {
  auto r = get_record(t, id);
  if (!r) return {};
  const ArgList a = split_args(r->args);
  auto root = arg_ref(a, 0);
  if (!root) return {};
  TreeLevel level(walk, &walk.csg_depth);
  if (!level.entered) return {};
  std::vector<ItemMesh> out = mesh_item(t, *root, cache, walk);
  push_flag(out, kCsgBranch);
  return out;
}

}  // namespace brenlow::mesh
