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
  ctx.name = join_quantity_path(ctx.path, n.name);
  leaf(n);
}

void push_quantity_row(Context& ctx, const PropertyNode& n, RowSource source) {
  QuantityRows& r = ctx.rows;
  const auto k = static_cast<std::size_t>(n.kind) - static_cast<std::size_t>(NodeKind::QuantityLength);
  const bool simple = n.kind != NodeKind::OtherQuantity;

  std::optional<std::string> value;
  if (simple && !n.values.empty()) {
    StepValue v = parse_value(n.values[0].raw);
    if (v.is_real()) value = fmt_double(v.real());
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

using KeySet = HashSet<std::string>;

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
  GraphScope scope;
  scope.quantities = true;
  const PropertyGraph graph = PropertyGraph::build(table, scope);
  return build_from_graph(graph, guids);
}

QuantityRows build_from_graph(const PropertyGraph& graph, const GuidIndex& guids) {
  if (!graph.scope.quantities) {
    throw InternalFault{
        "quantities::build_from_graph needs a PropertyGraph built with quantities in scope"};
  }
  QuantityRows rows;
  Context ctx{graph, rows, {}, nullptr, {}, 0, {}, {}};
  for (std::size_t k = 0; k < 6; ++k) {
    if (kUnitTypes[k].empty()) continue;
    auto u = graph.unit_ids.find(std::string(kUnitTypes[k]));
    if (u != graph.unit_ids.end()) ctx.project_units[k] = u->second;
  }
  std::string key;

  // Only GlobalIds of typed elements whose type lists sets are ever looked up in pass 2, so
  // only theirs are recorded in pass 1.
  const bool type_pass = !graph.type_sets.empty() && !graph.element_type.empty() && !guids.empty();
  HashSet<std::string_view> keyed_guids;
  if (type_pass) {
    for (const auto& [element, type] : graph.element_type) {
      if (!graph.type_sets.contains(type)) continue;
      if (auto g = guids.find(element); g != guids.end()) keyed_guids.insert(g->second);
    }
  }
  HashMap<std::string_view, KeySet> instance_keys;
  instance_keys.reserve(std::min<std::size_t>(guids.size(), keyed_guids.size()));

  // Pass 1: the occurrences' own sets.
  if (!guids.empty()) {
    std::vector<std::string> noted;
    for (const auto& [element, definition] : graph.element_definitions) {
      const PropertySetNode* set = quantity_set(graph, definition);
      if (!set) continue;
      auto g = guids.find(element);
      if (g == guids.end()) continue;
      ctx.guid = g->second;
      ctx.set = set;
      ctx.budget = kMaxSetWalkVisits;
      const bool note = keyed_guids.contains(ctx.guid);
      noted.clear();
      graph.nodes.prefetch(set->members);
      for (StepId member : set->members) {
        walk(ctx, member, 0, [&](const PropertyNode& n) {
          push_quantity_row(ctx, n, RowSource::Instance);
          if (note) {
            make_key(key, set->name, ctx.name);
            noted.push_back(key);
          }
        });
      }
      if (!noted.empty()) {
        KeySet& keys = instance_keys[ctx.guid];
        for (std::string& k : noted) keys.insert(std::move(k));
      }
    }
  }

  // Pass 2: the sets of each typed element's type, by ascending element id.
  if (type_pass) {
    std::vector<std::pair<StepId, StepId>> typed(graph.element_type.begin(), graph.element_type.end());
    std::sort(typed.begin(), typed.end());
    const KeySet empty_keys;
    for (const auto& [element, type] : typed) {
      auto g = guids.find(element);
      if (g == guids.end()) continue;
      auto ts = graph.type_sets.find(type);
      if (ts == graph.type_sets.end()) continue;
      auto k = instance_keys.find(std::string_view(g->second));
      const KeySet& keys = k == instance_keys.end() ? empty_keys : k->second;
      ctx.guid = g->second;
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
    ctx.guid = guids.find(type)->second;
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
