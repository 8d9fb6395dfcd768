#pragma once
// Which of a product's shape representations is its body: every representation gets a body
// priority (1 best, 3 worst, or unranked) from its RepresentationIdentifier and
// RepresentationType, mapped representations are followed into the representations they map,
// and the best one is kept.
//
// The walker is written once, as templates over a record store's fetch operation
// (StepId -> optional RecordText: keyword as written and argument text), and instantiated per
// store: the model index scan's RepresentationStore and the EntityTable here; other stores add
// their own thin instances the same way.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entity_table.h"
#include "lexer.h"
#include "util/hashing.h"

namespace brenlow {

// The deepest nesting level (the representation asked about is level 0) at which a
// "MappedRepresentation" is still followed into the representations it maps.
inline constexpr unsigned MAPPED_REPRESENTATION_DEPTH = 3;

// A ranked representation: its body priority and its RepresentationType text (none when that
// attribute is absent, not a string or empty).
struct BodyRank {
  std::uint8_t priority = 0;
  std::optional<std::string> rep_type;
};

// The selected body representation of a product.
struct BodySelection {
  StepId id = 0;
  std::uint8_t priority = 0;
  std::optional<std::string> rep_type;
};

// The representation records that the model index scan keeps (IFCPRODUCTDEFINITIONSHAPE,
// IFCPRODUCTREPRESENTATION, IFCSHAPEREPRESENTATION, IFCMAPPEDITEM, IFCREPRESENTATIONMAP); every other id is absent.
using RepresentationStore = HashMap<StepId, RecordText>;

namespace body_rep {

// (id, depth) pairs already found unranked during one top-level classification, so that
// crafted fan-out at every level costs linear work instead of a power of the fan-out.
using Unranked = HashSet<std::pair<StepId, unsigned>>;

inline std::optional<std::string> nonempty_text(std::string_view arg) {
  StepValue v = parse_value(arg);
  if (v.is_text() && !v.text().empty()) return std::move(v.text());
  return std::nullopt;
}

inline bool is_solid_type(std::string_view t) {
  static constexpr std::string_view kTypes[] = {
      "CSG",          "Brep",         "Clipping",     "SweptSolid",     "SolidModel",
      "AdvancedBrep", "Tessellation", "SurfaceModel", "SectionedSpine", "AdvancedSweptSolid",
  };
  for (std::string_view k : kTypes) {
    if (ascii_iequals(t, k)) return true;
  }
  return false;
}

template <class Fetch>
std::vector<StepId> shape_representations(const Fetch& fetch, StepId id) {
  std::optional<RecordText> r = fetch(id);
  if (!r) return {};
  // IFC2X3 also lets a product refer to the (there not abstract) supertype IFCPRODUCTREPRESENTATION,
  // whose Representations attribute sits at the same place.
  if (!ascii_iequals(r->keyword, "IFCPRODUCTDEFINITIONSHAPE") && !ascii_iequals(r->keyword, "IFCPRODUCTREPRESENTATION")) {
    return {id};
  }
  ArgList args = split_args(r->args);
  if (args.size() < 3) return {};
  StepValue reps = parse_value(args[2]);
  if (!reps.is_list()) return {};
  return parse_ref_list(reps.slice());
}

template <class Fetch>
std::optional<StepId> mapped_representation(const Fetch& fetch, StepId item) {
  std::optional<RecordText> r = fetch(item);
  if (!r || !ascii_iequals(r->keyword, "IFCMAPPEDITEM")) return std::nullopt;
  ArgList args = split_args(r->args);
  if (args.empty()) return std::nullopt;
  std::optional<StepId> source = parse_value(args[0]).as_ref();
  if (!source) return std::nullopt;
  std::optional<RecordText> map = fetch(*source);
  if (!map || !ascii_iequals(map->keyword, "IFCREPRESENTATIONMAP")) return std::nullopt;
  ArgList margs = split_args(map->args);
  if (margs.size() < 2) return std::nullopt;
  return parse_value(margs[1]).as_ref();
}

template <class Fetch>
std::optional<BodyRank> classify_impl(const Fetch& fetch, StepId id, unsigned depth, Unranked& unranked) {
  std::optional<RecordText> r = fetch(id);
  if (!r || !ascii_iequals(r->keyword, "IFCSHAPEREPRESENTATION")) return std::nullopt;
  ArgList args = split_args(r->args);
  if (args.size() < 2) return std::nullopt;
  std::optional<std::string> ident = nonempty_text(args[1]);
  std::optional<std::string> type = args.size() >= 3 ? nonempty_text(args[2]) : std::nullopt;
  if (ident) {
    if (ascii_iequals(*ident, "Body") || ascii_iequals(*ident, "Facetation")) return BodyRank{1, std::move(type)};
    if (ascii_iequals(*ident, "Body-FallBack")) return BodyRank{2, std::move(type)};
    return std::nullopt;
  }
  if (!type) return std::nullopt;
  if (is_solid_type(*type)) return BodyRank{3, std::move(type)};
  if (!ascii_iequals(*type, "MappedRepresentation")) return std::nullopt;
  if (depth > MAPPED_REPRESENTATION_DEPTH || args.size() < 4) return std::nullopt;
  StepValue items = parse_value(args[3]);
  if (!items.is_list()) return std::nullopt;
  if (unranked.contains({id, depth})) return std::nullopt;
  ArgList list = split_args(items.slice());
  for (std::string_view item : list) {
    std::optional<StepId> ref = parse_value(item).as_ref();
    if (!ref) continue;
    std::optional<StepId> mapped = mapped_representation(fetch, *ref);
    if (!mapped) continue;
    if (classify_impl(fetch, *mapped, depth + 1, unranked)) return BodyRank{3, std::move(type)};
  }
  unranked.insert({id, depth});
  return std::nullopt;
}

template <class Fetch>
std::optional<BodyRank> classify(const Fetch& fetch, StepId id, unsigned depth) {
  Unranked unranked;
  return classify_impl(fetch, id, depth, unranked);
}

template <class Fetch>
std::optional<BodySelection> select(const Fetch& fetch, StepId id) {
  std::optional<BodySelection> best;
  for (StepId rep : shape_representations(fetch, id)) {
    std::optional<BodyRank> rank = classify(fetch, rep, 0);
    if (!rank) continue;
    if (!best || rank->priority < best->priority) best = BodySelection{rep, rank->priority, std::move(rank->rep_type)};
    if (best->priority == 1) break;
  }
  return best;
}

}  // namespace body_rep

// ---- Over the model index scan's RepresentationStore ----------------------------------------
// Inline, so that the model reading library (the index scan) needs nothing of the geometry
// library at link time.

struct ScanStoreFetch {
  const RepresentationStore& store;
  std::optional<RecordText> operator()(StepId id) const {
    auto it = store.find(id);
    if (it == store.end()) return std::nullopt;
    return it->second;
  }
};

inline std::vector<StepId> shape_representations_scan(const RepresentationStore& store, StepId id) {
  return body_rep::shape_representations(ScanStoreFetch{store}, id);
}
inline std::optional<StepId> mapped_representation_scan(const RepresentationStore& store, StepId item) {
  return body_rep::mapped_representation(ScanStoreFetch{store}, item);
}
inline std::optional<BodyRank> classify_body_representation_scan(const RepresentationStore& store, StepId id,
                                                                 unsigned depth) {
  return body_rep::classify(ScanStoreFetch{store}, id, depth);
}
inline std::optional<BodySelection> select_body_representation_scan(const RepresentationStore& store,
                                                                    StepId id) {
  return body_rep::select(ScanStoreFetch{store}, id);
}

// ---- Over the EntityTable -------------------------------------------------------------------

std::vector<StepId> shape_representations(const EntityTable& table, StepId id);
std::optional<StepId> mapped_representation(const EntityTable& table, StepId item);
std::optional<BodyRank> classify_body_representation(const EntityTable& table, StepId id, unsigned depth);
std::optional<BodySelection> select_body_representation(const EntityTable& table, StepId id);

}  // namespace brenlow
