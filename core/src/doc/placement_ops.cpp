// translate and rotate: moving one element by editing its own local placement.
#include <fmt/format.h>

#include <array>
#include <cmath>

#include "doc/mutate.h"
#include "doc/step_fmt.h"

namespace brenlow::doc {

namespace {

using Vec3 = std::array<double, 3>;

// The defaults stand in for optional directions: read_axis_placement overwrites axis or
// ref_direction only when the record references one, so a record without either gives Z (0,0,1)
// and X (1,0,0).
struct AxisPlacement {
  Vec3 location{};
  Vec3 axis{0.0, 0.0, 1.0};
  Vec3 ref_direction{1.0, 0.0, 0.0};
};

// placement may be edited in place, since own_placement clones it when it has two or more users.
// axis_placement gets no such check and other placements may still use it, so callers change a
// clone of it.
struct OwnedPlacement {
  StepId placement = 0;
  StepId axis_placement = 0;
};

bool finite3(const Vec3& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

std::string vec_text(const Vec3& v) { return vec3_text(v[0], v[1], v[2]); }

// The element's local placement, copied first when other elements share it, and its
// IfcAxis2Placement3D.
Result<OwnedPlacement> own_placement(EditState& st, std::string_view guid) {
  auto element = st.id_of_guid(guid);
  if (!element) return std::unexpected(element.error());
  std::optional<StepId> placement = st.field_ref(*element, 5);
  if (!placement) return fail(fmt::format("element {} has no ObjectPlacement", guid));
  auto kw = st.entity_keyword(*placement);
  if (!kw) return fail(fmt::format("element {} placement #{} absent", guid, *placement));
  if (*kw != "IFCLOCALPLACEMENT") {
    return fail(fmt::format("element {} placement is {} — only IfcLocalPlacement is supported", guid, *kw));
  }
  // Child placements that name this one as their parent move with it; only other users of the
  // placement itself make it shared.
  const std::uint32_t refs = st.ref_count(*placement);
  const std::uint32_t as_parent = st.rel_to_count(*placement);
  // With 5 references of which 4 come from children, one user is left and the placement is edited
  // in place; with 3 references and 1 child, two are left and it is cloned. The comparison keeps
  // the unsigned subtraction from wrapping to a huge count.
  const std::uint32_t users = refs > as_parent ? refs - as_parent : 0;
  if (users >= 2) {
    auto copy = st.clone_record(*placement, {});
    if (!copy) return std::unexpected(copy.error());
    // The element has to name the clone, and placement is switched to it below, so that the
    // caller's later change of field 1 reaches this element and not the other users of the
    // original.
    if (auto r = st.set_field(*element, 5, fmt::format("#{}", *copy)); !r) return std::unexpected(r.error());
    ++st.stats.placements_cloned;
    placement = *copy;
  }
  std::optional<StepId> rel = st.field_ref(*placement, 1);
  if (!rel) return fail(fmt::format("placement #{} has no RelativePlacement", *placement));
  auto rkw = st.entity_keyword(*rel);
  if (!rkw) return fail(fmt::format("RelativePlacement #{} absent", *rel));
  if (*rkw != "IFCAXIS2PLACEMENT3D") {
    return fail(fmt::format(
        "element {} RelativePlacement is {} — only IfcAxis2Placement3D is supported", guid, *rkw));
  }
  return OwnedPlacement{*placement, *rel};
}

Result<Vec3> read_coordinates(const EditState& st, StepId id, std::string_view kind) {
  auto f = st.field_text(id, 0);
  if (!f) return fail(fmt::format("{} #{} has no coordinate list", kind, id));
  StepValue list = parse_value(*f);
  if (!list.is_list()) return fail(fmt::format("{} #{} field 0 is not a list", kind, id));
  const ArgList items = split_args(list.slice());
  if (items.empty() || items.size() > 3) {
    return fail(fmt::format("{} #{} has {} coordinates", kind, id, items.size()));
  }
  // Coordinates the record leaves out stay zero, so a two-dimensional (5.,2.) becomes {5, 2, 0}.
  Vec3 out{0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::optional<double> x = parse_value(items[i]).as_real();
    // A non-finite coordinate cannot be moved into a valid STEP real.
    if (!x || !std::isfinite(*x)) return fail(fmt::format("{} #{} coordinate {} is not a number", kind, id, i));
    out[i] = *x;
  }
  return out;
}

// Location is required, while a field 1 or 2 without a reference keeps its default. A direction
// that is referenced but cannot be read fails the whole call, because falling back to the default
// would silently change the orientation.
Result<AxisPlacement> read_axis_placement(const EditState& st, StepId id) {
  AxisPlacement a;
  std::optional<StepId> loc = st.field_ref(id, 0);
  if (!loc) return fail(fmt::format("#{} has no Location", id));
  auto l = read_coordinates(st, *loc, "IfcCartesianPoint");
  if (!l) return std::unexpected(l.error());
  a.location = *l;
  if (auto axis = st.field_ref(id, 1)) {
    auto v = read_coordinates(st, *axis, "IfcDirection");
    if (!v) return std::unexpected(v.error());
    a.axis = *v;
  }
  if (auto ref = st.field_ref(id, 2)) {
    auto v = read_coordinates(st, *ref, "IfcDirection");
    if (!v) return std::unexpected(v.error());
    a.ref_direction = *v;
  }
  return a;
}

// Rodrigues' rotation of v about the unit axis u, in the stated operation order.
Vec3 rotate_about(const Vec3& u, const Vec3& v, double s, double c) {
  const double d = (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2];
  const Vec3 cross{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  Vec3 r;
  // The last term restores the part of v along u: for v equal to u, cross is zero and c*u +
  // u*(1-c) gives u back. Floating-point sums depend on grouping, so moving the parentheses can
  // change the last digits written.
  for (int i = 0; i < 3; ++i) r[i] = (c * v[i] + s * cross[i]) + (u[i] * d) * (1.0 - c);
  return r;
}

// step_point3 brings its own parentheses, so the list becomes the single argument of the record,
// as in #12=IFCDIRECTION((0.0,0.0,1.0)). Values must be finite, which both callers check first,
// because NaN or infinity would be written as a word.
Result<StepId> put_new_record(EditState& st, std::string_view keyword, const Vec3& v) {
  auto id = st.take_id();
  if (!id) return id;
  st.put_record_text(*id, fmt::format("#{}={}({});\n", *id, keyword, step_point3(v[0], v[1], v[2])));
  ++st.stats.records_minted;
  return id;
}

}  // namespace

// Mints a point, clones the axis placement around it and only then repoints the element's
// placement, so an axis placement used elsewhere keeps its content. The delta is added in the
// frame of the parent placement, not along the element's own rotated axes.
Status translate(EditState& st, const TranslateOp& op) {
  const Vec3& d = op.delta;
  if (!finite3(d)) return fail(fmt::format("translate: non-finite delta {}", vec_text(d)));
  auto owned = own_placement(st, op.guid);
  if (!owned) return std::unexpected(owned.error());
  auto axes = read_axis_placement(st, owned->axis_placement);
  if (!axes) return std::unexpected(axes.error());
  const Vec3& l = axes->location;
  const Vec3 moved{l[0] + d[0], l[1] + d[1], l[2] + d[2]};
  // Two finite numbers can still overflow when added: 1e308 + 1e308 is infinite.
  if (!finite3(moved)) return fail(fmt::format("translate: moved location {} is not finite", vec_text(moved)));
  auto point = put_new_record(st, "IFCCARTESIANPOINT", moved);
  if (!point) return std::unexpected(point.error());
  auto copy = st.clone_record(owned->axis_placement, {{0, fmt::format("#{}", *point)}});
  if (!copy) return std::unexpected(copy.error());
  if (auto r = st.set_field(owned->placement, 1, fmt::format("#{}", *copy)); !r) return r;
  st.gc_candidates.push_back(owned->axis_placement);
  ++st.stats.translated;
  return {};
}

// Turns the two directions and leaves Location alone, so the element spins about its own placement
// origin, with the axis given in the parent's frame. The angle and axis are checked before
// own_placement, which may already change the document by cloning.
Status rotate(EditState& st, const RotateOp& op) {
  if (!std::isfinite(op.degrees)) return fail("rotate: non-finite angle");
  const Vec3& ax = op.axis;
  const double len = std::sqrt((ax[0] * ax[0] + ax[1] * ax[1]) + ax[2] * ax[2]);
  // The isfinite test also catches NaN, which would pass the comparison with 1e-12, and components
  // such as 1e200, whose squares overflow.
  if (!std::isfinite(len) || len < 1e-12) return fail(fmt::format("rotate: degenerate axis {}", vec_text(ax)));
  auto owned = own_placement(st, op.guid);
  if (!owned) return std::unexpected(owned.error());
  auto axes = read_axis_placement(st, owned->axis_placement);
  if (!axes) return std::unexpected(axes.error());
  // The copy carries the new directions in arguments 1 and 2; a record without them would
  // silently keep its old orientation.
  if (!st.field_text(owned->axis_placement, 2)) {
    return fail(fmt::format("#{} has no field @2", owned->axis_placement));
  }

  const Vec3 u{ax[0] / len, ax[1] / len, ax[2] / len};
  const double rad = op.degrees * 0.017453292519943295;
  const double s = std::sin(rad);
  const double c = std::cos(rad);
  // Both directions turn with the same u, s and c, which keeps the angle between them. They are
  // written out even when the source record omitted them and the defaults were used.
  const Vec3 axis = rotate_about(u, axes->axis, s, c);
  const Vec3 ref = rotate_about(u, axes->ref_direction, s, c);
  if (!finite3(axis) || !finite3(ref)) {
    return fail(fmt::format("rotate: rotated directions {} and {} are not finite", vec_text(axis), vec_text(ref)));
  }
  auto axis_id = put_new_record(st, "IFCDIRECTION", axis);
  if (!axis_id) return std::unexpected(axis_id.error());
  auto ref_id = put_new_record(st, "IFCDIRECTION", ref);
  if (!ref_id) return std::unexpected(ref_id.error());
  auto copy = st.clone_record(owned->axis_placement,
                              {{1, fmt::format("#{}", *axis_id)}, {2, fmt::format("#{}", *ref_id)}});
  if (!copy) return std::unexpected(copy.error());
  if (auto r = st.set_field(owned->placement, 1, fmt::format("#{}", *copy)); !r) return r;
  // Only a candidate for removal, since another placement may still reference the old record.
  st.gc_candidates.push_back(owned->axis_placement);
  ++st.stats.rotated;
  return {};
}

}  // namespace brenlow::doc
