/*
 * Turns the quantity sets of a property graph into a column table. extract builds a graph with
 * only quantities in scope and hands it to build_from_graph, which gives set_walk::walk_sets the
 * callbacks that visit, key and emit leaves. Each walk has its own Context, so parts running side
 * by side share neither name buffer nor value cache. Within a walk the leaf's dotted name is
 * written to ctx.name first; the key and the row then both read it there.
 */
#include "extractors/quantities.h"

#include "extractors/set_walk.h"
#include "util/numfmt.h"
#include "util/result.h"

namespace brenlow {

// A part goes without a dot only while `out` is still empty, so an empty name further in leaves
// its dot: {"", "A", ""} with "B" gives "A..B".
std::string join_quantity_path(const std::vector<std::string_view>& path, std::string_view name) {
  std::string out;
  auto add = [&](std::string_view part) {
    if (!out.empty()) out.push_back('.');
    out.append(part);
  };
  for (std::string_view p : path) add(p);
  add(name);
  return out;
}

namespace {

// new_ctx fills this by position, so a field added or moved here must be matched there.
struct Context {
  const PropertyGraph& graph;
  QuantityRows& rows;
  std::string_view guid;
  const PropertySetNode* set = nullptr;
  std::vector<std::string_view> path;
  std::size_t budget = 0;
  std::string name;  // the current leaf's dotted name
  // The graph's unit_ids by quantity kind (none for Count).
  std::optional<StepId> project_units[6];
  // A simple quantity's value text is a function of its text alone, and models repeat the same
  // sizes many times: each distinct text is rendered once, into `value_texts`.
  HashMap<std::string_view, std::optional<std::string_view>> values;
  Arena<char> value_texts;
};

// Both tables are indexed by a kind's distance from NodeKind::QuantityLength, so their order must
// follow that enumeration. Count, at index 3, has an empty unit type and is passed over when
// project units are looked up.
constexpr std::string_view kTypeNames[] = {"Length", "Area", "Volume", "Count", "Weight", "Time"};
constexpr std::string_view kUnitTypes[] = {"LENGTHUNIT", "AREAUNIT", "VOLUMEUNIT",
                                           "",           "MASSUNIT", "TIMEUNIT"};

// Writes the dotted name of leaf `n` (join_quantity_path of ctx.path and its name) into ctx.name,
// the buffer kept across leaves.
void set_leaf_name(Context& ctx, const PropertyNode& n) {
  ctx.name.clear();
  auto add = [&](std::string_view part) {
    if (!ctx.name.empty()) ctx.name.push_back('.');
    ctx.name.append(part);
  };
  for (std::string_view p : ctx.path) add(p);
  add(n.name);
}

void push_quantity_row(Context& ctx, const PropertyNode& n, RowSource source) {
  QuantityRows& r = ctx.rows;
  // For OtherQuantity this is no valid index; every use of k below is guarded by `simple`.
  const auto k = static_cast<std::size_t>(n.kind) - static_cast<std::size_t>(NodeKind::QuantityLength);
  const bool simple = n.kind != NodeKind::OtherQuantity;

  std::optional<std::string_view> value;
  if (simple && !n.values.empty()) {
    // A text that does not parse as a real keeps its empty entry, so it is not parsed again and
    // its rows carry no value.
    auto [it, added] = ctx.values.try_emplace(n.values[0].raw);
    if (added) {
      StepValue v = parse_value(n.values[0].raw);
      if (v.is_real()) it->second = store_text(ctx.value_texts, fmt_double(v.real()));
    }
    value = it->second;
  }

  std::optional<StepId> unit;
  if (simple) {
    unit = n.unit;
    // The quantity's own unit wins over the project's; a count keeps its own unit if it has one
    // but never falls back.
    if (!unit && n.kind != NodeKind::QuantityCount) {
      unit = ctx.project_units[k];
    }
  }

  r.guid.push_back(ctx.guid);
  r.qto_name.push_back(ctx.set->name);
  r.quantity_name.push_back(ctx.name);
  r.value.push_back(value);
  if (simple) {
    r.quantity_type.push_back(kTypeNames[k]);
  } else {
    // The parts build up one cell until end_row closes it: keyword ifcfoo gives unhandled:IFCFOO.
    // A keyword that is not valid UTF-8 is replaced whole.
    r.quantity_type.append_part("unhandled:");
    if (is_valid_utf8(n.keyword)) {
      for (char c : n.keyword) {
        r.quantity_type.append_part(static_cast<char>(ascii_upper(static_cast<unsigned char>(c))));
      }
    } else {
      r.quantity_type.append_part("IFCQUANTITY?");
    }
    r.quantity_type.end_row();
  }
  r.unit_step_id.push_back(unit);
  r.source.push_back(source);
}

// Pass 2 of the walk drops a type's leaf when the element's own rows gave the same key, so set
// name and dotted name must both match.
void make_key(std::string& key, std::string_view set_name, std::string_view name) {
  key.assign(set_name);
  key.push_back('\t');
  key.append(name);
}

}  // namespace

namespace quantities {

QuantityRows extract(const EntityTable& table, const GuidIndex& guids) {
  return extract(table, guids, ParallelFor());
}

QuantityRows extract(const EntityTable& table, const GuidIndex& guids, const ParallelFor& parallel_for) {
  GraphScope scope;
  scope.quantities = true;
  const PropertyGraph graph = PropertyGraph::build(table, scope, parallel_for);
  return build_from_graph(graph, guids, parallel_for);
}

QuantityRows build_from_graph(const PropertyGraph& graph, const GuidIndex& guids) {
  return build_from_graph(graph, guids, ParallelFor());
}

QuantityRows build_from_graph(const PropertyGraph& graph, const GuidIndex& guids,
                              const ParallelFor& parallel_for) {
  if (!graph.scope.quantities) {
    throw InternalFault{
        "quantities::build_from_graph needs a PropertyGraph built with quantities in scope"};
  }
  std::optional<StepId> project_units[6];
  for (std::size_t k = 0; k < 6; ++k) {
    if (kUnitTypes[k].empty()) continue;
    auto u = graph.unit_ids.find(std::string(kUnitTypes[k]));
    if (u != graph.unit_ids.end()) project_units[k] = u->second;
  }
  auto new_ctx = [&](QuantityRows& rows, std::size_t pairs) {
    // Only pass 1 asks for room; the later passes give 0 pairs and reserve nothing. With 512 pairs
    // and 1000 nodes, room is min(4096, 1000 + 125 + 64) = 1189 rows.
    if (pairs) {
      // Room for the rows of typical sets and for their texts (what is not written is never
      // touched), never more than one row per quantity record.
      const std::size_t room = std::min(8 * pairs, graph.nodes.size() + graph.nodes.size() / 8 + 64);
      rows.guid.reserve(room, 22 * room);  // GlobalIds are 22 bytes
      rows.qto_name.reserve(room, 32 * room);
      rows.quantity_name.reserve(room, 24 * room);
      rows.value.reserve(room, 16 * room);
      rows.quantity_type.reserve(room, 8 * room);
      rows.unit_step_id.reserve(room);
      rows.source.reserve(room);
    }
    Context ctx{graph, rows, {}, nullptr, {}, 0, {}, {}, {}, {}};
    std::copy(std::begin(project_units), std::end(project_units), std::begin(ctx.project_units));
    return ctx;
  };

  // ctx.name holds the leaf's dotted name while its key and row are made.
  QuantityRows rows;
  set_walk::walk_sets(
      rows, graph, guids, SetKind::ElementQuantity, parallel_for, new_ctx,
      [](Context& ctx, StepId member, auto&& leaf) {
        auto named_leaf = [&](const PropertyNode& n) {
          set_leaf_name(ctx, n);
          leaf(n);
        };
        set_walk::visit_tree(
            ctx, member, 0, NodeKind::PhysicalComplexQuantity,
            [](NodeKind k) { return is_property_kind(k); }, named_leaf);
      },
      [](Context& ctx, std::string& key, const PropertyNode&) { make_key(key, ctx.set->name, ctx.name); },
      [](Context& ctx, const PropertyNode& n, RowSource source) { push_quantity_row(ctx, n, source); },
      [&](QuantityRows& out, std::vector<QuantityRows>& parts) {
        // Every column of QuantityRows has to be listed; one left out would miss the parts' rows
        // and end up shorter than the others.
        set_walk::join_parts(out, parts, parallel_for, &QuantityRows::guid, &QuantityRows::qto_name,
                             &QuantityRows::quantity_name, &QuantityRows::value,
                             &QuantityRows::quantity_type, &QuantityRows::unit_step_id,
                             &QuantityRows::source);
      });
  return rows;
}

}  // namespace quantities
}  // namespace brenlow
