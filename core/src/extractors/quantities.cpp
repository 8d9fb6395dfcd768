#include "extractors/quantities.h"

#include <algorithm>

#include "util/numfmt.h"
#include "util/result.h"

namespace brenlow {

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

constexpr std::string_view kTypeNames[] = {"Length", "Area", "Volume", "Count", "Weight", "Time"};
constexpr std::string_view kUnitTypes[] = {"LENGTHUNIT", "AREAUNIT", "VOLUMEUNIT",
                                           "",           "MASSUNIT", "TIMEUNIT"};

// Visits the quantity leaves under `id`, depth first through physical complex quantities (at
// most eight complex levels are entered); ctx.name holds the leaf's dotted name during leaf().
template <class Leaf>
void walk(Context& ctx, StepId id, unsigned depth, Leaf&& leaf) {
  if (ctx.budget == 0) return;
  --ctx.budget;
  const PropertyNode* found = ctx.graph.nodes.find(id);
  if (!found) return;
  const PropertyNode& n = *found;
  if (is_property_kind(n.kind)) return;
  if (n.kind == NodeKind::PhysicalComplexQuantity) {
    if (depth > 7) return;
    ctx.path.push_back(n.name);
    for (StepId child : n.children) walk(ctx, child, depth + 1, leaf);
    ctx.path.pop_back();
    return;
  }
  // join_quantity_path, into the buffer kept across leaves.
  ctx.name.clear();
  auto add = [&](std::string_view part) {
    if (!ctx.name.empty()) ctx.name.push_back('.');
    ctx.name.append(part);
  };
  for (std::string_view p : ctx.path) add(p);
  add(n.name);
  leaf(n);
}

void push_quantity_row(Context& ctx, const PropertyNode& n, RowSource source) {
  QuantityRows& r = ctx.rows;
  const auto k = static_cast<std::size_t>(n.kind) - static_cast<std::size_t>(NodeKind::QuantityLength);
  const bool simple = n.kind != NodeKind::OtherQuantity;

  std::optional<std::string_view> value;
  if (simple && !n.values.empty()) {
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

// The keys an element's own rows noted; their texts are kept in one arena per run.
using KeySet = HashSet<std::string_view>;

void make_key(std::string& key, std::string_view set_name, std::string_view name) {
  key.assign(set_name);
  key.push_back('\t');
  key.append(name);
}

const PropertySetNode* quantity_set(const PropertyGraph& g, StepId id) {
  auto it = g.sets.find(id);
  if (it == g.sets.end() || it->second.kind != SetKind::ElementQuantity) return nullptr;
  return &it->second;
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
  return build_from_graph(graph, guids);
}

QuantityRows build_from_graph(const PropertyGraph& graph, const GuidIndex& guids) {
  if (!graph.scope.quantities) {
    throw InternalFault{
        "quantities::build_from_graph needs a PropertyGraph built with quantities in scope"};
  }
  QuantityRows rows;
  // Nearly every quantity record gives one row: room for that many, and for the texts of
  // typical rows (what is not written is never touched).
  const std::size_t room = graph.nodes.size() + graph.nodes.size() / 8 + 64;
  rows.guid.reserve(room, 22 * room);  // GlobalIds are 22 bytes
  rows.qto_name.reserve(room, 32 * room);
  rows.quantity_name.reserve(room, 24 * room);
  rows.value.reserve(room, 16 * room);
  rows.quantity_type.reserve(room, 8 * room);
  rows.unit_step_id.reserve(room);
  rows.source.reserve(room);
  Context ctx{graph, rows, {}, nullptr, {}, 0, {}, {}, {}, {}};
  for (std::size_t k = 0; k < 6; ++k) {
    if (kUnitTypes[k].empty()) continue;
    auto u = graph.unit_ids.find(std::string(kUnitTypes[k]));
    if (u != graph.unit_ids.end()) ctx.project_units[k] = u->second;
  }
  std::string key;

  // Only GlobalIds of typed elements whose type lists sets are ever looked up in pass 2, so
  // only theirs are recorded in pass 1.
  const bool type_pass = !graph.type_sets.empty() && !graph.element_type.empty();
  GuidLookups guid_of(guids);
  HashSet<std::string_view> keyed_guids;
  if (type_pass) {
    for (const auto& [element, type] : graph.element_type) {
      if (!graph.type_sets.contains(type)) continue;
      if (auto g = guid_of(element)) keyed_guids.insert(*g);
    }
  }
  HashMap<std::string_view, KeySet> instance_keys;
  Arena<char> key_texts;
  instance_keys.reserve(keyed_guids.size());

  // Pass 1: the occurrences' own sets.
  {
    KeySet* noted = nullptr;  // the current element's keys, made on its first noted key
    for (const auto& [element, definition] : graph.element_definitions) {
      const PropertySetNode* set = quantity_set(graph, definition);
      if (!set) continue;
      const std::optional<std::string_view> g = guid_of(element);
      if (!g) continue;
      ctx.guid = *g;
      ctx.set = set;
      ctx.budget = kMaxSetWalkVisits;
      const bool note = keyed_guids.contains(ctx.guid);
      noted = nullptr;
      graph.nodes.prefetch(set->members);
      for (StepId member : set->members) {
        walk(ctx, member, 0, [&](const PropertyNode& n) {
          push_quantity_row(ctx, n, RowSource::Instance);
          if (note) {
            make_key(key, set->name, ctx.name);
            if (!noted) noted = &instance_keys[ctx.guid];
            if (!noted->contains(key)) noted->insert(store_text(key_texts, key));
          }
        });
      }
    }
  }

  // Pass 2: the sets of each typed element's type, by ascending element id.
  if (type_pass) {
    std::vector<std::pair<StepId, StepId>> typed(graph.element_type.begin(), graph.element_type.end());
    std::sort(typed.begin(), typed.end());
    const KeySet empty_keys;
    for (const auto& [element, type] : typed) {
      const std::optional<std::string_view> g = guid_of(element);
      if (!g) continue;
      auto ts = graph.type_sets.find(type);
      if (ts == graph.type_sets.end()) continue;
      auto k = instance_keys.find(*g);
      const KeySet& keys = k == instance_keys.end() ? empty_keys : k->second;
      ctx.guid = *g;
      for (StepId set_id : ts->second) {
        const PropertySetNode* set = quantity_set(graph, set_id);
        if (!set) continue;
        ctx.set = set;
        ctx.budget = kMaxSetWalkVisits;
        graph.nodes.prefetch(set->members);
        for (StepId member : set->members) {
          walk(ctx, member, 0, [&](const PropertyNode& n) {
            if (!keys.empty()) {
              make_key(key, set->name, ctx.name);
              if (keys.contains(key)) return;
            }
            push_quantity_row(ctx, n, RowSource::Type);
          });
        }
      }
    }
  }

  // Pass 3: the type objects' own sets, by ascending type id, leaving out the sets pass 1
  // already walked for the type.
  if (graph.type_sets.empty()) return rows;
  const auto types = keep_indexed_id(graph, guids);
  if (types.empty()) return rows;
  HashSet<std::pair<StepId, StepId>> related;
  for (const auto& pair : graph.element_definitions) {
    if (graph.type_sets.contains(pair.first)) related.insert(pair);
  }
  std::vector<StepId> handled;
  for (const auto& [type, list] : types) {
    ctx.guid = *guid_of(type);
    handled.clear();
    handled.reserve(list->size());
    for (StepId set_id : *list) {
      if (std::find(handled.begin(), handled.end(), set_id) != handled.end()) continue;
      if (related.contains(std::make_pair(type, set_id))) continue;
      handled.push_back(set_id);
      const PropertySetNode* set = quantity_set(graph, set_id);
      if (!set) continue;
      ctx.set = set;
      ctx.budget = kMaxSetWalkVisits;
      graph.nodes.prefetch(set->members);
      for (StepId member : set->members) {
        walk(ctx, member, 0,
             [&](const PropertyNode& n) { push_quantity_row(ctx, n, RowSource::Instance); });
      }
    }
  }
  return rows;
}

}  // namespace quantities
}  // namespace brenlow
