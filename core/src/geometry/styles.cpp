/*
 * Works out which colours the representation items and products of a model get from its style
 * records, and returns them as a StyleIndex. One scan gathers the ids of the relevant records,
 * then surface styles are turned into colours, because styled items look their styles up in that
 * table. Item colours follow, then product colours by way of materials, and last the boolean
 * results, which copy from the finished item colours. The parallel pieces only read shared tables;
 * their results are merged serially in file order, and that order settles conflicts between
 * records.
 */
#include "geometry/styles.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include "geometry/step_read.h"

namespace brenlow::mesh {
namespace {

// std::fmax and std::fmin return the other operand when one is NaN, so a NaN comes out as 0
// instead of spreading into a colour.
float clamp01(float v) { return std::fmin(std::fmax(v, 0.0f), 1.0f); }

// A rendering or shading: its SurfaceColour with alpha from its Transparency.
std::optional<Rgba> shading_colour(const EntityTable& t, const ArgList& a) {
  if (a.empty()) return std::nullopt;
  auto cid = arg_ref(a, 0);
  if (!cid) return std::nullopt;
  auto rgb = colour_rgb(t, *cid);
  if (!rgb) return std::nullopt;
  float transparency = 0.0f;
  // An absent or unreadable Transparency leaves 0, an opaque colour. A value of 0.25 gives alpha
  // 0.75; 1.7 is held to 1 and gives alpha 0.
  if (auto v = arg_real(a, 1)) transparency = clamp01(to_f32(*v));
  return Rgba{rgb->x, rgb->y, rgb->z, clamp01(1.0f - transparency)};
}

// Assignments already entered during one top-level lookup: entering one again (a cycle, or the
// same assignment listed twice) can add no colour that the first visit did not find.
struct AssignmentWalk {
  HashSet<StepId> entered;
  // Counts the assignments open at this moment, so it falls again on the way back, while `entered`
  // keeps growing for the whole lookup.
  int depth = 0;
};

// Searches depth first in list order and stops at the first style with a known colour. For the
// list (#5, #6), where #5 is an assignment holding the coloured style #9 and #6 is coloured
// itself, the colour of #9 is returned. A reference that is neither in `surface_colours` nor an
// assignment is passed over.
std::optional<Rgba> assignment_colour(const EntityTable& t, std::string_view styles,
                                      const HashMap<StepId, Rgba>& surface_colours, AssignmentWalk& walk) {
  for (StepId e : parse_ref_list(styles)) {
    if (auto it = surface_colours.find(e); it != surface_colours.end()) return it->second;
    auto r = fetch_as(t, e, "IFCPRESENTATIONSTYLEASSIGNMENT");
    if (!r) continue;
    ArgList a = split_args(r->args);
    auto inner = arg_list(a, 0);
    if (!inner) continue;
    // The depth is tested before the insertion, so an assignment refused for its depth is not
    // marked as entered and can still be followed from a shallower place later in the same lookup.
    if (walk.depth >= kMaxReferenceDepth || !walk.entered.insert(e).second) continue;
    ++walk.depth;
    auto c = assignment_colour(t, *inner, surface_colours, walk);
    --walk.depth;
    if (c) return c;
  }
  return std::nullopt;
}

// Levels of the walk below: a mapped item and its representation are two, so that colours reach
// the items of as many nested mapped items as are meshed.
constexpr int kMaxPropagationDepth = 2 * kMaxReferenceDepth;

// The items a styled item's colour goes to: the item itself or, through mapped items and
// representations, the items they hold, in the order they are reached (each once).
void propagate(const EntityTable& t, StepId id, std::vector<StepId>& targets, HashSet<StepId>& visited, int depth) {
  // Marking the id before descending ends a cycle at once; otherwise a representation that reaches
  // itself would be walked again at each level down to the depth limit.
  if (!visited.insert(id).second) return;
  auto r = get_record(t, id);
  if (!r) return;
  if (ascii_iequals(r->keyword, "IFCMAPPEDITEM")) {
    // Starting from a styled mapped item, mapped items fall on even depths and representations on
    // odd ones: 64 nested mapped items take depths 0 to 126, and a 65th, at 128, is dropped.
    if (depth >= kMaxPropagationDepth) return;
    ArgList a = split_args(r->args);
    auto src = arg_ref(a, 0);
    if (!src) return;
    auto map = fetch_as(t, *src, "IFCREPRESENTATIONMAP");
    if (!map) return;
    ArgList ma = split_args(map->args);
    if (ma.size() < 2) return;
    if (auto rep = arg_ref(ma, 1)) propagate(t, *rep, targets, visited, depth + 1);
    return;
  }
  if (ascii_iequals(r->keyword, "IFCREPRESENTATION") || ascii_iequals(r->keyword, "IFCSHAPEREPRESENTATION")) {
    if (depth >= kMaxPropagationDepth) return;
    ArgList a = split_args(r->args);
    if (a.size() < 4) return;
    auto inner = arg_list(a, 3);
    if (!inner) return;
    for (StepId item : parse_ref_list(*inner)) propagate(t, item, targets, visited, depth + 1);
    return;
  }
  // Whatever is neither a mapped item nor a representation takes the colour itself. A boolean
  // result is such a target, and its operands are not entered.
  targets.push_back(id);
}

// Records per piece of the parallel reading.
constexpr std::size_t kStylePiece = 256;
constexpr std::size_t kScanPiece = 4096;

// f(i) for i in [0, n), spread over `pf` in pieces; the results in index order.
template <class T, class F>
std::vector<T> map_in_pieces(const ParallelFor& pf, std::size_t n, std::size_t piece, F&& f) {
  // Each slot is written by exactly one piece, so no lock is needed, provided `f` only reads what
  // it shares. With n = 600 and piece = 256 there are 3 pieces, the last covering 512 to 599. `pf`
  // must have finished every piece when it returns.
  std::vector<T> out(n);
  pf((n + piece - 1) / piece, [&](std::size_t k) {
    const std::size_t end = std::min(n, (k + 1) * piece);
    for (std::size_t i = k * piece; i < end; ++i) out[i] = f(i);
  });
  return out;
}

void serial_for(std::size_t n, const std::function<void(std::size_t)>& body) {
  for (std::size_t i = 0; i < n; ++i) body(i);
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
      // Holds only the styles this styled item lists directly or through an assignment it lists
      // directly. The lookup below then chooses among them in list order, not in the order of
      // insertion.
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

// All three components must be numbers, else there is no colour at all.
std::optional<Vec3f> colour_rgb(const EntityTable& t, StepId id) {
  auto r = fetch_as(t, id, "IFCCOLOURRGB");
  if (!r) return std::nullopt;
  ArgList a = split_args(r->args);
  if (a.size() < 4) return std::nullopt;
  auto rd = arg_real(a, 1), gd = arg_real(a, 2), bd = arg_real(a, 3);
  if (!rd || !gd || !bd) return std::nullopt;
  float c[3] = {to_f32(*rd), to_f32(*gd), to_f32(*bd)};
  constexpr double kByteScale = 1.5000000596046448;
  // One component above the threshold marks the whole triple as being on a 0 to 255 scale, so all
  // three are divided: (255, 51, 0) becomes (1, 0.2, 0). A triple such as (1.2, 0.5, 0) is not
  // divided, and its 1.2 is clamped to 1.
  if (*rd > kByteScale || *gd > kByteScale || *bd > kByteScale) {
    for (float& v : c) v = v / 255.0f;
  }
  return Vec3f{clamp01(c[0]), clamp01(c[1]), clamp01(c[2])};
}

// A readable rendering wins wherever it stands in the list, so a shading found earlier is only
// kept as the fallback. An unreadable shading leaves the fallback empty, and a later one may still
// fill it.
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

// Each call starts a fresh walk, so assignments entered for one styled item stay open to the next
// and parallel calls share no state that they write.
std::optional<Rgba> style_assignment_colour(const EntityTable& t, std::string_view styles,
                                            const HashMap<StepId, Rgba>& surface_colours) {
  AssignmentWalk walk;
  return assignment_colour(t, styles, surface_colours, walk);
}

// The serial form gives the same index as the parallel one, since results are merged by index and
// not by the order in which pieces finish.
StyleIndex build_style_index(const EntityTable& t) { return build_style_index(t, serial_for); }

StyleIndex build_style_index(const EntityTable& t, const ParallelFor& pf) {
  StyleIndex index;
  // One scan sorts the records the steps below read, each list in file order. Each keyword is
  // classified once, not each record.
  enum List : std::uint8_t { kNone, kSurfaceStyles, kStyledItems, kMaterialDefs, kMaterialRels, kBooleans, kLists };
  // Parallel to the keyword table: the scan finds a record's list through its keyword index,
  // without comparing strings again.
  std::vector<std::uint8_t> list_of;
  list_of.reserve(t.keywords().size());
  bool any = false;
  for (std::string_view k : t.keywords()) {
    List l = kNone;
    if (ascii_iequals(k, "IFCSURFACESTYLE")) {
      l = kSurfaceStyles;
    } else if (ascii_iequals(k, "IFCSTYLEDITEM")) {
      l = kStyledItems;
    } else if (ascii_iequals(k, "IFCMATERIALDEFINITIONREPRESENTATION")) {
      l = kMaterialDefs;
    } else if (ascii_iequals(k, "IFCRELASSOCIATESMATERIAL")) {
      l = kMaterialRels;
    } else if (ascii_iequals(k, "IFCBOOLEANRESULT") || ascii_iequals(k, "IFCBOOLEANCLIPPINGRESULT")) {
      l = kBooleans;
    }
    list_of.push_back(l);
    any = any || l != kNone;
  }
  if (!any) return index;
  using Lists = std::array<std::vector<StepId>, kLists>;
  const std::size_t n = t.size();
  // Each piece appends to its own set of lists. Joining the sets in piece order below restores
  // file order, which the first-wins and last-wins rules further down depend on.
  std::vector<Lists> found((n + kScanPiece - 1) / kScanPiece);
  pf(found.size(), [&](std::size_t k) {
    const std::size_t end = std::min(n, (k + 1) * kScanPiece);
    for (std::size_t i = k * kScanPiece; i < end; ++i) {
      if (const std::uint8_t l = list_of[t.keyword_index(i)]) found[k][l].push_back(t.ids[i]);
    }
  });
  Lists lists;
  for (Lists& f : found) {
    for (std::size_t l = 1; l < kLists; ++l) lists[l].insert(lists[l].end(), f[l].begin(), f[l].end());
  }
  found.clear();

  const std::vector<StepId>& surface_styles = lists[kSurfaceStyles];
  const std::vector<std::optional<Rgba>> surface =
      map_in_pieces<std::optional<Rgba>>(pf, surface_styles.size(), kStylePiece,
                                         [&](std::size_t i) { return surface_style_colour(t, surface_styles[i]); });
  HashMap<StepId, Rgba> surface_colours;
  for (std::size_t i = 0; i < surface.size(); ++i) {
    if (surface[i]) surface_colours.insert_or_assign(surface_styles[i], *surface[i]);
  }
  // Item, material and boolean colours all derive from surface styles, so without any coloured one
  // the index stays empty.
  if (surface_colours.empty()) return index;

  // Each styled item's colour and the items it reaches are read side by side; an item keeps the
  // colour of the first styled item (file order) that reaches it.
  struct Styled {
    Rgba colour{};
    std::vector<StepId> targets;
  };
  const std::vector<StepId>& styled_items = lists[kStyledItems];
  std::vector<Styled> styled = map_in_pieces<Styled>(pf, styled_items.size(), kStylePiece, [&](std::size_t i) {
    Styled out;
    auto r = get_record(t, styled_items[i]);
    ArgList a = split_args(r->args);
    auto item = arg_ref(a, 0);
    auto styles = arg_list(a, 1);
    if (!item || !styles) return out;
    if (auto c = style_assignment_colour(t, *styles, surface_colours)) {
      out.colour = *c;
      HashSet<StepId> visited;
      propagate(t, *item, out.targets, visited, 0);
    }
    return out;
  });
  for (const Styled& s : styled) {
    // try_emplace leaves an existing entry alone, which makes the first styled item win.
    for (StepId id : s.targets) index.item_colours.try_emplace(id, s.colour);
  }
  styled.clear();

  const std::vector<StepId>& material_defs = lists[kMaterialDefs];
  using MaterialColour = std::optional<std::pair<StepId, Rgba>>;
  const std::vector<MaterialColour> defs =
      map_in_pieces<MaterialColour>(pf, material_defs.size(), kStylePiece, [&](std::size_t i) -> MaterialColour {
        auto r = get_record(t, material_defs[i]);
        ArgList a = split_args(r->args);
        if (a.size() < 4) return std::nullopt;
        auto reps = arg_list(a, 2);
        auto material = arg_ref(a, 3);
        if (!reps || !material) return std::nullopt;
        if (auto c = material_definition_colour(t, *reps)) return std::make_pair(*material, *c);
        return std::nullopt;
      });
  HashMap<StepId, Rgba> material_colours;
  for (const MaterialColour& d : defs) {
    // Here the last definition of a material in file order wins, unlike the item colours above.
    if (d) material_colours.insert_or_assign(d->first, d->second);
  }

  if (!material_colours.empty()) {
    const std::vector<StepId>& material_rels = lists[kMaterialRels];
    using Related = std::optional<std::pair<Rgba, std::vector<StepId>>>;
    const std::vector<Related> rels =
        map_in_pieces<Related>(pf, material_rels.size(), kStylePiece, [&](std::size_t i) -> Related {
          auto r = get_record(t, material_rels[i]);
          ArgList a = split_args(r->args);
          if (a.size() < 6) return std::nullopt;
          auto related = arg_list(a, 4);
          auto material = arg_ref(a, 5);
          if (!related || !material) return std::nullopt;
          // The referenced id must itself be a coloured material; a record that merely groups
          // materials is not opened to look for one.
          auto it = material_colours.find(*material);
          if (it == material_colours.end()) return std::nullopt;
          return std::make_pair(it->second, parse_ref_list(*related));
        });
    for (const Related& rel : rels) {
      if (!rel) continue;
      // An object named by several relations with coloured materials keeps the colour of the last
      // one.
      for (StepId obj : rel->second) index.product_colours.insert_or_assign(obj, rel->first);
    }
  }

  // A boolean result without a colour of its own takes the first colour down its chain of first
  // operands, as the item colours stood before any boolean inherited one.
  const std::vector<StepId>& booleans = lists[kBooleans];
  // The pieces read item_colours concurrently, so nothing may be added to it until they have all
  // finished; the loop after them does the writing.
  const std::vector<std::optional<Rgba>> inherited =
      map_in_pieces<std::optional<Rgba>>(pf, booleans.size(), kStylePiece, [&](std::size_t i) -> std::optional<Rgba> {
        const StepId id = booleans[i];
        if (index.item_colours.contains(id)) return std::nullopt;
        StepId cur = id;
        // The limit also ends a chain of operands that loops back on itself.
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
          // The operand's colour is tried before its keyword is checked, so a coloured operand of
          // any class ends the search. If #1 has first operand #2, and #2 has the coloured #3,
          // both booleans get the colour of #3, each by its own walk.
          if (auto it = index.item_colours.find(*op); it != index.item_colours.end()) return it->second;
          cur = *op;
        }
        return std::nullopt;
      });
  for (std::size_t i = 0; i < booleans.size(); ++i) {
    if (inherited[i]) index.item_colours.insert_or_assign(booleans[i], *inherited[i]);
  }
  return index;
}

}  // namespace brenlow::mesh
