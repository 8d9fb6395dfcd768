#pragma once
// The walk that property-set rows and quantity rows share: the members of a set visited depth
// first through complex nodes, and the three passes over the sets of a model (the occurrences'
// own sets, the sets of each typed element's type with what the occurrence already has left
// out, and the type objects' own sets). Internal to the extractors; everything here is a
// template so that each extractor's callbacks inline into its loops.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entity_table.h"
#include "extractors/arena.h"
#include "extractors/columns.h"
#include "extractors/property_graph.h"
#include "util/hashing.h"

namespace brenlow::set_walk {

// The set with id `id` when the graph has one of kind `kind`, else null.
inline const PropertySetNode* set_of_kind(const PropertyGraph& g, StepId id, SetKind kind) {
  auto it = g.sets.find(id);
  if (it == g.sets.end() || it->second.kind != kind) return nullptr;
  return &it->second;
}

// Visits the leaves under `id` in order, depth first through the nodes of kind `complex` (at
// most eight complex levels are entered), leaving out the nodes whose kind skip(kind) holds,
// and calling leaf(node) for each leaf. ctx.path holds the names of the enclosing complex
// nodes during leaf(); each visited node uses up one of ctx.budget.
template <class Ctx, class Skip, class Leaf>
void visit_tree(Ctx& ctx, StepId id, unsigned depth, NodeKind complex, const Skip& skip, Leaf& leaf) {
  if (ctx.budget == 0) return;
  --ctx.budget;
  const PropertyNode* found = ctx.graph.nodes.find(id);
  if (!found) return;
  const PropertyNode& n = *found;
  if (skip(n.kind)) return;
  if (n.kind == complex) {
    if (depth > 7) return;
    ctx.path.push_back(n.name);
    for (StepId child : n.children) visit_tree(ctx, child, depth + 1, complex, skip, leaf);
    ctx.path.pop_back();
    return;
  }
  leaf(n);
}

// Emits the rows of every set of kind `kind` through ctx, in three passes:
//   1. the occurrences' own sets, in relationship order;
//   2. the sets of each typed element's type, by ascending element id, leaving out the leaves
//      whose key the element's own rows of pass 1 already gave;
//   3. the type objects' own sets, by ascending type id, leaving out the sets pass 1 already
//      walked for the type.
// Ctx has the members graph, guid, set and budget. The callbacks:
//   visit(member, leaf)     calls leaf(node) for each leaf under a member of ctx.set;
//   make_key(key, node)     writes the key of a leaf of ctx.set into `key`;
//   emit(node, source)      appends the row of a leaf of ctx.set for ctx.guid.
template <class Ctx, class Visit, class MakeKey, class Emit>
void walk_sets(Ctx& ctx, const GuidIndex& guids, SetKind kind, const Visit& visit,
               const MakeKey& make_key, const Emit& emit) {
  const PropertyGraph& graph = ctx.graph;
  auto set_of = [&](StepId id) { return set_of_kind(graph, id, kind); };
  std::string key;

  // Only GlobalIds of typed elements whose type lists sets are ever looked up in pass 2, so only
  // theirs are recorded in pass 1.
  const bool type_pass = !graph.type_sets.empty() && !graph.element_type.empty();
  GuidLookups guid_of(guids);
  HashSet<std::string_view> keyed_guids;
  if (type_pass) {
    for (const auto& [element, type] : graph.element_type) {
      if (!graph.type_sets.contains(type)) continue;
      if (auto g = guid_of(element)) keyed_guids.insert(*g);
    }
  }
  // The keys an element's own rows noted; their texts are kept in one arena per run.
  using KeySet = HashSet<std::string_view>;
  HashMap<std::string_view, KeySet> instance_keys;
  Arena<char> key_texts;
  instance_keys.reserve(keyed_guids.size());

  // Calls leaf(node) for each leaf of `set`, as ctx.set, with a fresh visit budget.
  auto each_leaf = [&](const PropertySetNode& set, auto&& leaf) {
    ctx.set = &set;
    ctx.budget = kMaxSetWalkVisits;
    graph.nodes.prefetch(set.members);
    for (StepId member : set.members) visit(member, leaf);
  };

  // Pass 1: the occurrences' own sets.
  {
    KeySet* noted = nullptr;  // the current element's keys, made on its first noted key
    for (const auto& [element, definition] : graph.element_definitions) {
      const PropertySetNode* set = set_of(definition);
      if (!set) continue;
      const std::optional<std::string_view> g = guid_of(element);
      if (!g) continue;
      ctx.guid = *g;
      const bool note = keyed_guids.contains(ctx.guid);
      noted = nullptr;
      each_leaf(*set, [&](const PropertyNode& n) {
        emit(n, RowSource::Instance);
        if (note) {
          make_key(key, n);
          if (!noted) noted = &instance_keys[ctx.guid];
          if (!noted->contains(key)) noted->insert(store_text(key_texts, key));
        }
      });
    }
  }

  // Pass 2: the sets of each typed element's type.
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
        const PropertySetNode* set = set_of(set_id);
        if (!set) continue;
        each_leaf(*set, [&](const PropertyNode& n) {
          if (!keys.empty()) {
            make_key(key, n);
            if (keys.contains(key)) return;
          }
          emit(n, RowSource::Type);
        });
      }
    }
  }

  // Pass 3: the type objects' own sets.
  if (graph.type_sets.empty()) return;
  const auto types = keep_indexed_id(graph, guids);
  if (types.empty()) return;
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
      const PropertySetNode* set = set_of(set_id);
      if (!set) continue;
      each_leaf(*set, [&](const PropertyNode& n) { emit(n, RowSource::Instance); });
    }
  }
}

}  // namespace brenlow::set_walk
