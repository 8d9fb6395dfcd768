#pragma once
// The walk that property-set rows and quantity rows share: the members of a set visited depth
// first through complex nodes, and the three passes over the sets of a model (the occurrences'
// own sets, the sets of each typed element's type with what the occurrence already has left
// out, and the type objects' own sets). Internal to the extractors; everything here is a
// template so that each extractor's callbacks inline into its loops.
#include <algorithm>
#include <functional>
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

// Runs body(0) ... body(n - 1) through `parallel_for`, or one after another on this thread
// when there is none.
template <class Body>
void run_parts(const ParallelFor& parallel_for, std::size_t n, const Body& body) {
  if (n == 1 || !parallel_for) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  parallel_for(n, [&](std::size_t i) { body(i); });
}

// Joining the parts' columns: room made for all of them, then each part's column written into
// its place.
inline void extend_column(TextColumn& c, std::size_t rows, std::size_t bytes) { c.extend(rows, bytes); }
inline void extend_column(OptTextColumn& c, std::size_t rows, std::size_t bytes) { c.extend(rows, bytes); }
template <class T>
void extend_column(std::vector<T>& c, std::size_t rows, std::size_t) {
  c.resize(c.size() + rows);
}
inline std::size_t text_bytes_of(const TextColumn& c) { return c.text_bytes(); }
inline std::size_t text_bytes_of(const OptTextColumn& c) { return c.text_bytes(); }
template <class T>
std::size_t text_bytes_of(const std::vector<T>&) {
  return 0;
}
inline void write_column(TextColumn& to, std::size_t row, std::size_t at, const TextColumn& from) {
  to.write_at(row, at, from);
}
inline void write_column(OptTextColumn& to, std::size_t row, std::size_t at, const OptTextColumn& from) {
  to.write_at(row, at, from);
}
template <class T>
void write_column(std::vector<T>& to, std::size_t row, std::size_t, const std::vector<T>& from) {
  std::copy(from.begin(), from.end(), to.begin() + static_cast<std::ptrdiff_t>(row));
}

// Appends column `col` of every part, in order, to that of `out`, releasing each part's; the
// parts are copied side by side through `parallel_for`.
template <class Rows, class Col>
void join_column(Rows& out, std::vector<Rows>& parts, Col Rows::*col, const ParallelFor& parallel_for) {
  std::vector<std::size_t> first_row(parts.size()), first_byte(parts.size());
  std::size_t rows = (out.*col).size(), bytes = text_bytes_of(out.*col);
  const std::size_t rows_before = rows, bytes_before = bytes;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    first_row[p] = rows;
    first_byte[p] = bytes;
    rows += (parts[p].*col).size();
    bytes += text_bytes_of(parts[p].*col);
  }
  extend_column(out.*col, rows - rows_before, bytes - bytes_before);
  run_parts(parallel_for, parts.size(), [&](std::size_t p) {
    write_column(out.*col, first_row[p], first_byte[p], parts[p].*col);
    parts[p].*col = Col();
  });
}

// Appends the rows of every part, in order, to `out`: the listed columns are joined one after
// another (each one's parts side by side), so that besides the parts only one joined column is
// being made at a time and every part's column is freed once it is copied.
template <class Rows, class... Cols>
void join_parts(Rows& out, std::vector<Rows>& parts, const ParallelFor& parallel_for,
                Cols Rows::*... cols) {
  (join_column(out, parts, cols, parallel_for), ...);
}

// Pass 1 is cut into parts of at least this many relationship pairs, walked side by side; pass 2
// into parts of at least this many typed elements, pass 3 of this many type objects (each with
// several sets of its own).
inline constexpr std::size_t kPairsPerPart = 512;
inline constexpr std::size_t kEntriesPerPart = 1024;
inline constexpr std::size_t kTypesPerPart = 64;
inline constexpr std::size_t kMaxParts = 64;

// Runs scan(found, begin, end) over [0, n) in parts of at least `per_part` (side by side through
// `parallel_for`, each part into a `found` of its own, a copy of `empty`), then take(found) for
// every part in order.
template <class Scan, class Take, class Found>
void in_parts_of(const ParallelFor& parallel_for, std::size_t n, std::size_t per_part, const Scan& scan,
                 const Take& take, const Found& empty) {
  const std::size_t parts = parallel_for ? std::clamp<std::size_t>(n / per_part, 1, kMaxParts) : 1;
  std::vector<Found> found(parts, empty);
  run_parts(parallel_for, parts, [&](std::size_t p) { scan(found[p], n * p / parts, n * (p + 1) / parts); });
  for (Found& f : found) take(f);
}

// Emits the rows of every set of kind `kind` into `rows`, in three passes:
//   1. the occurrences' own sets, in relationship order;
//   2. the sets of each typed element's type, by ascending element id, leaving out the leaves
//      whose key the element's own rows of pass 1 already gave;
//   3. the type objects' own sets, by ascending type id, leaving out the sets pass 1 already
//      walked for the type.
// On a large model each pass is cut into runs of consecutive relationship pairs, typed elements
// or type objects, walked side by side through `parallel_for`, each into rows of its own that
// are then joined in order, so the rows are those of one walk.
// new_ctx(rows, pairs) makes a walk context writing into `rows`, with room for the rows of about
// `pairs` relationship pairs; a context has the members graph, guid, set and budget. The
// callbacks, each given the context of its walk:
//   visit(ctx, member, leaf)   calls leaf(node) for each leaf under a member of ctx.set;
//   make_key(ctx, key, node)   writes the key of a leaf of ctx.set into `key`;
//   emit(ctx, node, source)    appends the row of a leaf of ctx.set for ctx.guid.
// join(rows, parts) appends the rows of every part, in order, to `rows`.
template <class Rows, class NewCtx, class Visit, class MakeKey, class Emit, class Join>
void walk_sets(Rows& rows, const PropertyGraph& graph, const GuidIndex& guids, SetKind kind,
               const ParallelFor& parallel_for, const NewCtx& new_ctx, const Visit& visit,
               const MakeKey& make_key, const Emit& emit, const Join& join) {
  auto set_of = [&](StepId id) { return set_of_kind(graph, id, kind); };

  // Only GlobalIds of typed elements whose type lists sets are ever looked up in pass 2, so only
  // theirs are recorded in pass 1. Looked up in parts side by side on a large model.
  const bool type_pass = !graph.type_sets.empty() && !graph.element_type.empty();
  std::vector<std::pair<StepId, StepId>> typed;  // (element, type), by ascending element
  HashSet<std::string_view> keyed_guids;
  if (type_pass) {
    typed.assign(graph.element_type.begin(), graph.element_type.end());
    std::sort(typed.begin(), typed.end());
    in_parts_of(parallel_for, typed.size(), kEntriesPerPart,
                [&](auto& found, std::size_t begin, std::size_t end) {
                  for (std::size_t i = begin; i < end; ++i) {
                    if (!graph.type_sets.contains(typed[i].second)) continue;
                    if (auto g = guids.find(typed[i].first)) found.push_back(*g);
                  }
                },
                [&](auto& found) { keyed_guids.insert(found.begin(), found.end()); },
                std::vector<std::string_view>());
  }
  // The keys an element's own rows noted; their texts are kept in an arena.
  using KeySet = HashSet<std::string_view>;
  struct Noted {
    HashMap<std::string_view, KeySet> keys;
    Arena<char> texts;
  };

  // Calls leaf(node) for each leaf of `set`, as ctx.set, with a fresh visit budget.
  auto each_leaf = [&](auto& ctx, const PropertySetNode& set, auto&& leaf) {
    ctx.set = &set;
    ctx.budget = kMaxSetWalkVisits;
    graph.nodes.prefetch(set.members);
    for (StepId member : set.members) visit(ctx, member, leaf);
  };
  // Whether `set` gives a row (has a leaf) to whoever carries it: an owner without a GlobalId is
  // noted as left out only where it loses rows.
  auto gives_rows = [&](auto& ctx, const PropertySetNode& set) {
    bool any = false;
    each_leaf(ctx, set, [&](const PropertyNode&) { any = true; });
    return any;
  };

  // Pass 1: the occurrences' own sets, the pairs [begin, end) into `out`.
  const auto& pairs = graph.element_definitions;
  auto own_sets = [&](Rows& out, Noted& noted_keys, std::size_t begin, std::size_t end) {
    auto ctx = new_ctx(out, end - begin);
    GuidLookups part_guid_of(guids);
    std::string key;
    KeySet* noted = nullptr;  // the current element's keys, made on its first noted key
    for (std::size_t i = begin; i < end; ++i) {
      const auto& [element, definition] = pairs[i];
      const PropertySetNode* set = set_of(definition);
      if (!set) continue;
      const std::optional<std::string_view> g = part_guid_of(element);
      if (!g) {
        if (gives_rows(ctx, *set)) guids.left_out(element);
        continue;
      }
      ctx.guid = *g;
      const bool note = keyed_guids.contains(ctx.guid);
      noted = nullptr;
      each_leaf(ctx, *set, [&](const PropertyNode& n) {
        emit(ctx, n, RowSource::Instance);
        if (note) {
          make_key(ctx, key, n);
          if (!noted) noted = &noted_keys.keys[ctx.guid];
          if (!noted->contains(key)) noted->insert(store_text(noted_keys.texts, key));
        }
      });
    }
  };
  const std::size_t parts =
      parallel_for ? std::clamp<std::size_t>(pairs.size() / kPairsPerPart, 1, kMaxParts) : 1;
  Noted instance;
  if (parts == 1) {
    own_sets(rows, instance, 0, pairs.size());
  } else {
    std::vector<Rows> part_rows(parts);
    std::vector<Noted> part_noted(parts);
    run_parts(parallel_for, parts, [&](std::size_t p) {
      own_sets(part_rows[p], part_noted[p], pairs.size() * p / parts, pairs.size() * (p + 1) / parts);
    });
    join(rows, part_rows);
    // An element's pairs may lie in several parts: its noted keys are the union of theirs.
    for (Noted& part : part_noted) {
      for (auto& [g, keys] : part.keys) {
        KeySet& into = instance.keys[g];
        if (into.empty()) {
          into = std::move(keys);
        } else {
          into.insert(keys.begin(), keys.end());
        }
      }
      instance.texts.absorb(std::move(part.texts));
    }
  }

  // Walks entries [0, n) with walk(ctx, guid_of, begin, end), in parts side by side on a large
  // model, appending the rows to `rows` in order.
  auto in_parts = [&](std::size_t n, std::size_t per_part, const auto& walk) {
    const std::size_t parts =
        parallel_for ? std::clamp<std::size_t>(n / per_part, 1, kMaxParts) : 1;
    if (parts == 1) {
      auto ctx = new_ctx(rows, 0);
      GuidLookups part_guid_of(guids);
      walk(ctx, part_guid_of, 0, n);
      return;
    }
    std::vector<Rows> part_rows(parts);
    run_parts(parallel_for, parts, [&](std::size_t p) {
      auto ctx = new_ctx(part_rows[p], 0);
      GuidLookups part_guid_of(guids);
      walk(ctx, part_guid_of, n * p / parts, n * (p + 1) / parts);
    });
    join(rows, part_rows);
  };

  // Pass 2: the sets of each typed element's type.
  if (type_pass) {
    const KeySet empty_keys;
    in_parts(typed.size(), kEntriesPerPart, [&](auto& ctx, GuidLookups& part_guid_of, std::size_t begin, std::size_t end) {
      std::string key;
      for (std::size_t i = begin; i < end; ++i) {
        const auto& [element, type] = typed[i];
        auto ts = graph.type_sets.find(type);
        if (ts == graph.type_sets.end()) continue;
        const std::optional<std::string_view> g = part_guid_of(element);
        if (!g) {
          for (StepId set_id : ts->second) {
            const PropertySetNode* set = set_of(set_id);
            if (set && gives_rows(ctx, *set)) {
              guids.left_out(element);
              break;
            }
          }
          continue;
        }
        auto k = instance.keys.find(*g);
        const KeySet& keys = k == instance.keys.end() ? empty_keys : k->second;
        ctx.guid = *g;
        for (StepId set_id : ts->second) {
          const PropertySetNode* set = set_of(set_id);
          if (!set) continue;
          each_leaf(ctx, *set, [&](const PropertyNode& n) {
            if (!keys.empty()) {
              make_key(ctx, key, n);
              if (keys.contains(key)) return;
            }
            emit(ctx, n, RowSource::Type);
          });
        }
      }
    });
  }

  // Pass 3: the type objects' own sets.
  if (graph.type_sets.empty()) return;
  // A type object without a GlobalId loses its sets' rows.
  std::vector<std::pair<StepId, const std::vector<StepId>*>> unnamed;
  for (const auto& [type, list] : graph.type_sets) {
    if (!guids.contains(type)) unnamed.emplace_back(type, &list);
  }
  if (!unnamed.empty()) {
    Rows unused;
    auto ctx = new_ctx(unused, 0);
    for (const auto& [type, list] : unnamed) {
      for (StepId set_id : *list) {
        const PropertySetNode* set = set_of(set_id);
        if (set && gives_rows(ctx, *set)) {
          guids.left_out(type);
          break;
        }
      }
    }
  }
  const auto types = keep_indexed_id(graph, guids);
  if (types.empty()) return;
  HashSet<std::pair<StepId, StepId>> related;
  in_parts_of(parallel_for, pairs.size(), kPairsPerPart * 16,
              [&](auto& found, std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i)
                  if (graph.type_sets.contains(pairs[i].first)) found.push_back(pairs[i]);
              },
              [&](auto& found) { related.insert(found.begin(), found.end()); },
              std::vector<std::pair<StepId, StepId>>());
  in_parts(types.size(), kTypesPerPart, [&](auto& ctx, GuidLookups& part_guid_of, std::size_t begin, std::size_t end) {
    std::vector<StepId> handled;
    for (std::size_t i = begin; i < end; ++i) {
      const auto& [type, list] = types[i];
      ctx.guid = *part_guid_of(type);
      handled.clear();
      handled.reserve(list->size());
      for (StepId set_id : *list) {
        if (std::find(handled.begin(), handled.end(), set_id) != handled.end()) continue;
        if (related.contains(std::make_pair(type, set_id))) continue;
        handled.push_back(set_id);
        const PropertySetNode* set = set_of(set_id);
        if (!set) continue;
        each_leaf(ctx, *set, [&](const PropertyNode& n) { emit(ctx, n, RowSource::Instance); });
      }
    }
  });
}

}  // namespace brenlow::set_walk
