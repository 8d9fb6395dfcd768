/*
 * Works out a display colour for the geometry items and products of a STEP model from its surface
 * styles, styled items and materials. build_style_index sorts the record ids it needs into lists
 * in one scan, then runs its passes over them. Surface style colours come first, because the
 * styled items look their colours up there. Styled items then fill the item colours, materials the
 * product colours, and booleans without a colour inherit one from an operand. The boolean pass has
 * to stay last, since it reads the finished item colours.
 */
#include "mesh/styles.h"

#include <cmath>
#include <vector>

#include "mesh/step_read.h"

namespace brenlow::mesh {
namespace {

// A NaN comes out as 0, since fmax returns its other argument when one is NaN.
float clamp01(float v) { return std::fmin(std::fmax(v, 0.0f), 1.0f); }

// A rendering or shading: its SurfaceColour with alpha from its Transparency.
std::optional<Rgba> shading_colour(const EntityTable& t, const ArgList& a) {
  if (a.empty()) return std::nullopt;
  auto cid = arg_ref(a, 0);
  if (!cid) return std::nullopt;
  auto rgb = colour_rgb(t, *cid);
  if (!rgb) return std::nullopt;
  float transparency = 0.0f;
  // With no readable number in argument 1 the colour stays opaque. A transparency of 0.25 gives
  // alpha 0.75.
  if (auto v = arg_real(a, 1)) transparency = clamp01(to_f32(*v));
  return Rgba{rgb->x, rgb->y, rgb->z, clamp01(1.0f - transparency)};
}

// Assignments already entered during one top-level lookup: entering one again (a cycle, or the
// same assignment listed twice) can add no colour that the first visit did not find.
struct AssignmentWalk {
  HashSet<StepId> entered;
  // Number of nested assignments currently open. Unlike `entered`, it goes back down when one is
  // left.
  int depth = 0;
};

// Searches depth first in list order and returns the first colour found. An entry that is neither
// a coloured surface style nor an assignment is passed over.
std::optional<Rgba> assignment_colour(const EntityTable& t, std::string_view styles,
                                      const HashMap<StepId, Rgba>& surface_colours, AssignmentWalk& walk) {
  for (StepId e : parse_ref_list(styles)) {
    if (auto it = surface_colours.find(e); it != surface_colours.end()) return it->second;
    auto r = fetch_as(t, e, "IFCPRESENTATIONSTYLEASSIGNMENT");
    if (!r) continue;
    ArgList a = split_args(r->args);
    auto inner = arg_list(a, 0);
    if (!inner) continue;
    // The depth is tested before the insert, so an assignment refused for depth is not marked as
    // entered and can still be reached by a shorter path.
    if (walk.depth >= kMaxReferenceDepth || !walk.entered.insert(e).second) continue;
    ++walk.depth;
    auto c = assignment_colour(t, *inner, surface_colours, walk);
    --walk.depth;
    if (c) return c;
  }
  return std::nullopt;
}

// Gives a styled item's colour to the item or, through mapped items and representations, to the
// items they hold; an item keeps the first colour it gets.
void propagate(const EntityTable& t, StepId id, const Rgba& colour, HashMap<StepId, Rgba>& item_colours,
               HashSet<StepId>& visited, int depth) {
  // Stops cycles and repeated work within one styled item's walk.
  if (!visited.insert(id).second) return;
  auto r = get_record(t, id);
  if (!r) return;
  if (ascii_iequals(r->keyword, "IFCMAPPEDITEM")) {
    if (depth >= kMaxReferenceDepth) return;
    ArgList a = split_args(r->args);
    auto src = arg_ref(a, 0);
    if (!src) return;
    auto map = fetch_as(t, *src, "IFCREPRESENTATIONMAP");
    if (!map) return;
    ArgList ma = split_args(map->args);
    if (ma.size() < 2) return;
    // Argument 1 of the map is the representation it reuses. The step to it and the step from it
    // to its items each add a level, so one mapped item uses two levels of the depth limit.
    if (auto rep = arg_ref(ma, 1)) propagate(t, *rep, colour, item_colours, visited, depth + 1);
    return;
  }
  if (ascii_iequals(r->keyword, "IFCREPRESENTATION") || ascii_iequals(r->keyword, "IFCSHAPEREPRESENTATION")) {
    if (depth >= kMaxReferenceDepth) return;
    ArgList a = split_args(r->args);
    if (a.size() < 4) return;
    auto inner = arg_list(a, 3);
    if (!inner) return;
    for (StepId item : parse_ref_list(*inner)) propagate(t, item, colour, item_colours, visited, depth + 1);
    return;
  }
  // Any other record is treated as an item and takes the colour under its own id. try_emplace
  // keeps an earlier colour, so the styled item that comes first in the file wins.
  item_colours.try_emplace(id, colour);
}

// The material colour given by one IFCMATERIALDEFINITIONREPRESENTATION, if any.
std::optional<Rgba> material_definition_colour(const EntityTable& t, std::string_view representations) {
  for (StepId rep : parse_ref_list(representations)) {
    auto sr = fetch_as(t, rep, "IFCSTYLEDREPRESENTATION");
    if (!sr) continue;
    ArgList ra = split_args(sr->args);
    if (ra.size() < 4) continue;
    auto items = arg_list(ra, 3);
    if (!items) continue;
    for (StepId item : parse_ref_list(*items)) {
      auto si = fetch_as(t, item, "IFCSTYLEDITEM");
      if (!si) continue;
      ArgList sa = split_args(si->args);
      if (sa.size() < 2) continue;
      auto styles = arg_list(sa, 1);
      if (!styles) continue;
      // style_assignment_colour finds colours through a map, so one is built here for this styled
      // item, from the surface styles it lists directly or inside a listed assignment.
      HashMap<StepId, Rgba> local;
      for (StepId e : parse_ref_list(*styles)) {
        if (auto c = surface_style_colour(t, e)) {
          local.insert_or_assign(e, *c);
          continue;
        }
        auto pa = fetch_as(t, e, "IFCPRESENTATIONSTYLEASSIGNMENT");
        if (!pa) continue;
        ArgList paa = split_args(pa->args);
        auto inner = arg_list(paa, 0);
        if (!inner) continue;
        for (StepId s : parse_ref_list(*inner)) {
          if (auto c = surface_style_colour(t, s)) local.insert_or_assign(s, *c);
        }
      }
      if (auto c = style_assignment_colour(t, *styles, local)) return c;
    }
  }
  return std::nullopt;
}

}  // namespace

// Reads the channels from arguments 1 to 3 and gives no colour unless all three are numbers.
std::optional<Vec3f> colour_rgb(const EntityTable& t, StepId id) {
  auto r = fetch_as(t, id, "IFCCOLOURRGB");
  if (!r) return std::nullopt;
  ArgList a = split_args(r->args);
  if (a.size() < 4) return std::nullopt;
  auto rd = arg_real(a, 1), gd = arg_real(a, 2), bd = arg_real(a, 3);
  if (!rd || !gd || !bd) return std::nullopt;
  float c[3] = {to_f32(*rd), to_f32(*gd), to_f32(*bd)};
  constexpr double kByteScale = 1.5000000596046448;
  // One channel above the limit marks the whole colour as 0 to 255, so all three are divided:
  // (255, 51, 0) becomes (1, 0.2, 0). A slight overshoot such as 1.2 is not divided and is clamped
  // to 1 below.
  if (*rd > kByteScale || *gd > kByteScale || *bd > kByteScale) {
    for (float& v : c) v = v / 255.0f;
  }
  return Vec3f{clamp01(c[0]), clamp01(c[1]), clamp01(c[2])};
}

// A rendering with a usable colour wins wherever it stands in the list. The first shading that
// yields a colour is the fallback, so a list of a shading followed by a rendering gives the
// rendering's colour.
std::optional<Rgba> surface_style_colour(const EntityTable& t, StepId id) {
  auto r = fetch_as(t, id, "IFCSURFACESTYLE");
  if (!r) return std::nullopt;
  ArgList a = split_args(r->args);
  if (a.size() < 3) return std::nullopt;
  auto styles = arg_list(a, 2);
  if (!styles) return std::nullopt;
  std::optional<Rgba> shading;
  for (StepId e : parse_ref_list(*styles)) {
    auto s = get_record(t, e);
    if (!s) continue;
    if (ascii_iequals(s->keyword, "IFCSURFACESTYLERENDERING")) {
      if (auto c = shading_colour(t, split_args(s->args))) return c;
    } else if (ascii_iequals(s->keyword, "IFCSURFACESTYLESHADING") && !shading) {
      shading = shading_colour(t, split_args(s->args));
    }
  }
  return shading;
}

// Each call starts a fresh walk, so an assignment shared by several styled items is entered again
// for each of them.
std::optional<Rgba> style_assignment_colour(const EntityTable& t, std::string_view styles,
                                            const HashMap<StepId, Rgba>& surface_colours) {
  AssignmentWalk walk;
  return assignment_colour(t, styles, surface_colours, walk);
}

StyleIndex build_style_index(const EntityTable& t) {
  StyleIndex index;
  // One scan sorts the records the passes below read, each list in file order.
  // Each keyword is classified once, not each record.
  std::vector<StepId> lists[5];
  // The names bind in array order and must match the numbers returned below: 1 is surface_styles,
  // 5 is booleans.
  auto& [surface_styles, styled_items, material_defs, material_rels, booleans] = lists;
  visit_records_by_keyword(
      t,
      [](std::string_view k) -> int {
        if (ascii_iequals(k, "IFCSURFACESTYLE")) return 1;
        if (ascii_iequals(k, "IFCSTYLEDITEM")) return 2;
        if (ascii_iequals(k, "IFCMATERIALDEFINITIONREPRESENTATION")) return 3;
        if (ascii_iequals(k, "IFCRELASSOCIATESMATERIAL")) return 4;
        if (ascii_iequals(k, "IFCBOOLEANRESULT") || ascii_iequals(k, "IFCBOOLEANCLIPPINGRESULT")) return 5;
        // Zero stands for a keyword no pass needs. It must not reach the second callback, where
        // list - 1 would index before the array.
        return 0;
      },
      [&](std::size_t, StepId id, const RecordText&, int list) { lists[list - 1].push_back(id); });

  HashMap<StepId, Rgba> surface_colours;
  for (StepId id : surface_styles) {
    if (auto c = surface_style_colour(t, id)) surface_colours.insert_or_assign(id, *c);
  }
  // Materials take their colours from surface styles too, and booleans from coloured items, so
  // without a surface colour no later pass could find anything.
  if (surface_colours.empty()) return index;

  for (StepId id : styled_items) {
    auto r = get_record(t, id);
    ArgList a = split_args(r->args);
    auto item = arg_ref(a, 0);
    auto styles = arg_list(a, 1);
    if (!item || !styles) continue;
    if (auto c = style_assignment_colour(t, *styles, surface_colours)) {
      HashSet<StepId> visited;
      propagate(t, *item, *c, index.item_colours, visited, 0);
    }
  }

  HashMap<StepId, Rgba> material_colours;
  for (StepId id : material_defs) {
    auto r = get_record(t, id);
    ArgList a = split_args(r->args);
    if (a.size() < 4) continue;
    auto reps = arg_list(a, 2);
    auto material = arg_ref(a, 3);
    if (!reps || !material) continue;
    // A later definition for the same material replaces an earlier one.
    if (auto c = material_definition_colour(t, *reps)) material_colours.insert_or_assign(*material, *c);
  }

  if (!material_colours.empty()) {
    for (StepId id : material_rels) {
      auto r = get_record(t, id);
      ArgList a = split_args(r->args);
      if (a.size() < 6) continue;
      auto related = arg_list(a, 4);
      auto material = arg_ref(a, 5);
      if (!related || !material) continue;
      // The reference is looked up as it stands, and whatever it points to is not followed
      // further.
      auto it = material_colours.find(*material);
      if (it == material_colours.end()) continue;
      // The last relation in file order wins for an object, whereas items keep their first colour.
      for (StepId obj : parse_ref_list(*related)) index.product_colours.insert_or_assign(obj, it->second);
    }
  }

  // Inherited colours are held back until the loop ends, so one boolean's inherited colour cannot
  // shorten another's search and the result does not depend on file order.
  std::vector<std::pair<StepId, Rgba>> inherited;
  for (StepId id : booleans) {
    if (index.item_colours.contains(id)) continue;
    StepId cur = id;
    // Follows argument 1, the first operand, from boolean to boolean until a coloured operand
    // turns up. If #30 has #20 as first operand and #20 has the coloured #10, both inherit from
    // #10. The limit also ends a chain that loops back on itself.
    for (int looked = 0; looked < kColourOperandChainLimit; ++looked) {
      auto r = get_record(t, cur);
      if (!r || !(ascii_iequals(r->keyword, "IFCBOOLEANRESULT") ||
                  ascii_iequals(r->keyword, "IFCBOOLEANCLIPPINGRESULT"))) {
        break;
      }
      ArgList a = split_args(r->args);
      if (a.size() < 2) break;
      auto op = arg_ref(a, 1);
      if (!op) break;
      if (auto it = index.item_colours.find(*op); it != index.item_colours.end()) {
        inherited.emplace_back(id, it->second);
        break;
      }
      cur = *op;
    }
  }
  for (const auto& [id, c] : inherited) index.item_colours.insert_or_assign(id, c);
  return index;
}

}  // namespace brenlow::mesh
