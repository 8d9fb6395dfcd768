#include "ids/graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>

#include "schema_names.h"
#include "util/result.h"

namespace brenlow::ids {

namespace {

// Caches keyed by model text stop growing here; a crafted file cannot make them unbounded.
constexpr size_t kMaxCacheEntries = 1u << 16;

// Appends `def` to `owner`'s list unless it is there already. Lists are searched linearly while
// short; a long one (only a crafted file has those) gets a set beside it.
class DefinitionLists {
 public:
  static constexpr size_t kLinearLimit = 32;

  explicit DefinitionLists(HashMap<StepId, std::vector<StepId>>& lists) : lists_(lists) {}

  void add(StepId owner, StepId def) {
    std::vector<StepId>& list = lists_[owner];
    if (list.size() < kLinearLimit) {
      if (std::find(list.begin(), list.end(), def) == list.end()) list.push_back(def);
      return;
    }
    auto [it, fresh] = large_.try_emplace(owner);
    if (fresh) it->second.insert(list.begin(), list.end());
    if (it->second.insert(def).second) list.push_back(def);
  }

 private:
  HashMap<StepId, std::vector<StepId>>& lists_;
  HashMap<StepId, HashSet<StepId>> large_;
};

enum class RelKind : uint8_t { Aggregates, Nests, Contained, Group, Fills, Voids };

struct RelKeyword {
  std::string_view name;
  RelKind kind;
};

constexpr std::array<RelKeyword, 7> kRelKeywords = {{
    {"IFCRELAGGREGATES", RelKind::Aggregates},
    {"IFCRELNESTS", RelKind::Nests},
    {"IFCRELCONTAINEDINSPATIALSTRUCTURE", RelKind::Contained},
    {"IFCRELASSIGNSTOGROUP", RelKind::Group},
    {"IFCRELASSIGNSTOGROUPBYFACTOR", RelKind::Group},
    {"IFCRELFILLSELEMENT", RelKind::Fills},
    {"IFCRELVOIDSELEMENT", RelKind::Voids},
}};

const RelKeyword* relation_keyword(std::string_view kw) {
  if (kw.size() < 11 || !istarts_with(kw, "IFCREL")) return nullptr;
  for (const RelKeyword& r : kRelKeywords)
    if (keyword_is(kw, r.name)) return &r;  // compares the length first
  return nullptr;
}

// The table is cut into pieces of this many records for gathering the class lists side by side.
constexpr size_t kRecordsPerPiece = size_t{1} << 16;
constexpr size_t kMaxPieces = 64;

// For every entity of the schema, the positions of its records in file order (see
// EvalContext::records_by_class). Side by side, each piece first counts its records per class
// and then writes their positions where the counts of the pieces before it end, so the lists
// are those of one pass.
std::vector<PositionList> gather_records_by_class(const EntityTable& table,
                                               const SchemaTables& schema,
                                               const ParallelFor* parallel_for) {
  const size_t n_classes = schema.entities().size();
  std::vector<PositionList> lists(n_classes);
  // The class of each distinct keyword spelling, looked up once; -1 for no entity of the schema.
  std::vector<int32_t> class_of;
  class_of.reserve(table.keywords().size());
  for (std::string_view kw : table.keywords()) {
    const auto i = schema.entity_index(kw);
    class_of.push_back(i ? int32_t(*i) : -1);
  }
  // Positions past 32 bits are in no list.
  const size_t n = std::min<size_t>(table.size(), size_t{UINT32_MAX} + 1);
  const size_t pieces =
      parallel_for && n >= 2 * kRecordsPerPiece ? std::min(kMaxPieces, n / kRecordsPerPiece) : 1;
  if (pieces == 1) {
    for (size_t pos = 0; pos < n; ++pos) {
      const int32_t c = class_of[table.keyword_index(pos)];
      if (c >= 0) lists[size_t(c)].push_back(uint32_t(pos));
    }
    return lists;
  }
  auto begin_of = [&](size_t p) { return n * p / pieces; };
  std::vector<std::vector<uint32_t>> next(pieces, std::vector<uint32_t>(n_classes, 0));
  (*parallel_for)(pieces, [&](size_t p) {
    std::vector<uint32_t>& counts = next[p];
    for (size_t pos = begin_of(p), end = begin_of(p + 1); pos < end; ++pos) {
      const int32_t c = class_of[table.keyword_index(pos)];
      if (c >= 0) ++counts[size_t(c)];
    }
  });
  // Turn the counts into each piece's first slot per class.
  for (size_t c = 0; c < n_classes; ++c) {
    uint32_t total = 0;
    for (size_t p = 0; p < pieces; ++p) {
      const uint32_t count = next[p][c];
      next[p][c] = total;
      total += count;
    }
    if (total) lists[c].resize(total);
  }
  (*parallel_for)(pieces, [&](size_t p) {
    std::vector<uint32_t>& slot = next[p];
    for (size_t pos = begin_of(p), end = begin_of(p + 1); pos < end; ++pos) {
      const int32_t c = class_of[table.keyword_index(pos)];
      if (c >= 0) lists[size_t(c)][slot[size_t(c)]++] = uint32_t(pos);
    }
  });
  return lists;
}

}  // namespace

std::string missing_layer_message(std::string_view layer) {
  return fmt::format("internal: the {} data layer was not built for a plan that uses it", layer);
}

std::optional<std::string_view> EvalContext::schema_entity(std::string_view keyword) const {
  const absl::string_view key(keyword.data(), keyword.size());
  if (auto it = entity_names_.find(key); it != entity_names_.end()) return it->second;
  std::optional<std::string_view> name = schema_canonical_name(schema.entities(), keyword);
  if (!shared_ && entity_names_.size() < kMaxCacheEntries) entity_names_.emplace(key, name);
  return name;
}

EvalContext::ProjectUnit EvalContext::lookup_project_unit(std::string_view unit_type) const {
  if (auto it = project_units_.find(std::string(unit_type)); it != project_units_.end()) return it->second;
  ProjectUnit found;
  if (ascii_iequals(unit_type, "LENGTHUNIT")) {
    // Lengths are converted with the length unit the geometry and index_ifc read, or refused for
    // the unit they refuse: one reading of the model's length unit for every call.
    if (const std::optional<double> f = table_length_factor(table)) {
      found.unit = ResolvedUnit{*f, 0.0};
    } else {
      found.refused = table_length_unit_refusal(table);
    }
  } else if (const std::optional<double> f = ascii_iequals(unit_type, "PLANEANGLEUNIT")
                                                 ? table_plane_angle_factor(table)
                                                 : std::nullopt) {
    // Angles alike: the plane-angle unit the geometry turns by, or the one it refuses.
    found.unit = ResolvedUnit{*f, 0.0};
  } else if (std::optional<std::string> why = ascii_iequals(unit_type, "PLANEANGLEUNIT")
                                                  ? table_plane_angle_refusal(table)
                                                  : std::nullopt) {
    found.refused = std::move(why);
  } else if (property) {
    const UnitTable& units = property->units;
    for (StepId u : units.assignment_units) {
      auto declared = unit_name(units, u);
      if (!declared || !ascii_iequals(*declared, unit_type)) continue;
      auto r = resolve_usable_unit(units, u);
      if (r) {
        found = {*r, std::nullopt};
        break;
      }
      if (!found.refused) found.refused = std::move(r.error());
    }
  }
  if (!shared_ && project_units_.size() < kMaxCacheEntries) project_units_.emplace(std::string(unit_type), found);
  return found;
}

std::optional<ResolvedUnit> EvalContext::project_unit(std::string_view unit_type) const {
  return lookup_project_unit(unit_type).unit;
}

const EvalContext::ClassInfo& EvalContext::class_info(std::string_view entity) const {
  if (auto it = class_info_.find(absl::string_view(entity.data(), entity.size()));
      it != class_info_.end())
    return it->second;
  // Remembered under the schema table's own (static) spelling; a name the schema does not
  // know has no attributes and is neither a type object nor rooted.
  static const ClassInfo kUnknown{};
  const std::optional<std::string_view> canonical = schema_canonical_name(schema.entities(), entity);
  if (!canonical) return kUnknown;
  const absl::string_view key(canonical->data(), canonical->size());
  if (auto it = class_info_.find(key); it != class_info_.end()) return it->second;
  // share() remembered every class of the schema, so a shared context never gets here.
  if (shared_) throw InternalFault{"the class lookups of a shared evaluation context are incomplete"};
  ClassInfo info{schema_lookup_list(schema, *canonical), schema.type_objects().contains(*canonical),
                 schema.rooted_entities().contains(*canonical)};
  return class_info_.emplace(key, info).first->second;
}

const std::vector<PositionList>& EvalContext::records_by_class() const {
  if (!by_class_) by_class_ = gather_records_by_class(table, schema, nullptr);
  return *by_class_;
}

std::optional<std::string> EvalContext::project_unit_refusal(std::string_view unit_type) const {
  return lookup_project_unit(unit_type).refused;
}

void EvalContext::prepare_lookups(const ParallelFor* parallel_for) {
  if (shared_ || lookups_prepared_) return;
  if (!by_class_) by_class_ = gather_records_by_class(table, schema, parallel_for);
  for (std::string_view kw : table.keywords()) schema_entity(kw);
  for (std::string_view entity : schema.entities()) class_info(entity);
  lookups_prepared_ = true;
}

void EvalContext::share(const ParallelFor* parallel_for) {
  if (shared_) return;
  prepare_lookups(parallel_for);
  for (const MeasureUnit& m : schema.measure_units())
    if (m.unit_type) project_unit(*m.unit_type);
  shared_ = true;
}

void EvalContext::release(const ParallelFor* parallel_for) {
  // Each job takes one part out of the context and lets it go.
  std::vector<std::function<void()>> jobs;
  auto drop = [&](auto& part) {
    jobs.emplace_back([&part] { [[maybe_unused]] auto gone = std::move(part); });
  };
  if (property) {
    // The graph holds most of what the layers hold: its parts are let go side by side too.
    jobs.emplace_back([this, parallel_for] {
      release_graph(property->graph, parallel_for ? *parallel_for : ParallelFor());
    });
    drop(property->definitions);
    drop(property->units);
  }
  if (classification) drop(*classification);
  if (material) drop(*material);
  if (relation) drop(*relation);
  drop(element_type);
  drop(type_elements);
  drop(by_class_);
  if (parallel_for && jobs.size() > 1) {
    (*parallel_for)(jobs.size(), [&](size_t i) { jobs[i](); });
  } else {
    for (auto& job : jobs) job();
  }
  property.reset();
  classification.reset();
  material.reset();
  relation.reset();
}

PropertyLayer build_property_layer(const EntityTable& table, const ParallelFor* parallel_for) {
  GraphScope scope;
  scope.properties = true;
  scope.quantities = true;
  scope.material_properties = true;
  PropertyLayer layer;
  // The unit table reads only the unit records: it is read beside the graph.
  const std::function<void()> parts[] = {
      [&] {
        layer.graph = parallel_for ? PropertyGraph::build(table, scope, *parallel_for)
                                   : PropertyGraph::build(table, scope);
      },
      [&] { layer.units = build_unit_table(table); },
  };
  if (parallel_for) {
    (*parallel_for)(2, [&](size_t i) { parts[i](); });
  } else {
    for (const auto& part : parts) part();
  }
  const PropertyGraph& g = layer.graph;
  layer.definitions.reserve(g.element_definitions.size() / 2 + g.type_sets.size() + 16);
  DefinitionLists lists(layer.definitions);
  for (const auto& [owner, def] : g.element_definitions) lists.add(owner, def);
  // Each type object is its own owner, so the order in which they are visited does not matter.
  for (const auto& [type, sets] : g.type_sets)
    for (StepId def : sets) lists.add(type, def);
  for (const auto& [owner, def] : g.owned_definitions) lists.add(owner, def);
  return layer;
}

ClassificationLayer build_classification_layer(const EntityTable& table) {
  ClassificationLayer layer{classifications::build_graph(table), {}, {}};
  for (const auto& [object, ref] : layer.graph.associations)
    layer.object_classifications[object].push_back(ref);
  for (const auto& [resource, ref] : layer.graph.external_references)
    layer.resource_classifications[resource].push_back(ref);
  return layer;
}

MaterialLayer build_material_layer(const EntityTable& table, const ParallelFor* parallel_for) {
  MaterialLayer layer{
      parallel_for ? materials::build_graph(table, *parallel_for) : materials::build_graph(table), {}};
  layer.material_of.reserve(layer.graph.associations.size());
  for (const auto& [object, def] : layer.graph.associations) layer.material_of.try_emplace(object, def);
  return layer;
}

namespace {

// One child-parent link of a relationship record, in file order.
struct RelationLink {
  StepId child;
  StepId parent;
  RelKind kind;
};

// Reads the relationship record at `rec` into its links (none when it has no parent).
template <class Add>
void relation_links(const RecordText& rec, const RelKeyword* rel, ArgList& args, const Add& add) {
  const RelDescriptor* d = rel_descriptor(rel->name);
  if (!d) return;
  split_args_into(rec.args, args);
  std::vector<StepId> participants = arg_refs(args, d->participants_index, d->participants_is_set);
  std::vector<StepId> anchors = arg_refs(args, d->anchor_index, d->anchor_is_set);
  const bool voids = rel->kind == RelKind::Voids;
  const std::vector<StepId>& children = voids ? anchors : participants;
  const std::vector<StepId>& parents = voids ? participants : anchors;
  if (parents.empty()) return;
  for (StepId child : children) add(RelationLink{child, parents.front(), rel->kind});
}

// The table is cut into pieces of this many records for reading the relationships side by side.
constexpr size_t kRelationRecordsPerPiece = size_t{1} << 16;

}  // namespace

RelationLayer build_relation_layer(const EntityTable& table, IfcVersion version,
                                   const ParallelFor* parallel_for) {
  RelationLayer layer;
  // IFC2X3 has one decomposition relationship in spirit: a child keeps the first parent that
  // either aggregation or nesting gave it. The flag remembers which one it was.
  const bool shared_decomposition = version == IfcVersion::Ifc2x3;
  auto map_of = [&](RelKind kind) -> ParentMap& {
    switch (kind) {
      case RelKind::Aggregates: return layer.aggregated_by;
      case RelKind::Nests: return layer.nested_by;
      case RelKind::Contained: return layer.contained_by;
      case RelKind::Group: return layer.grouped_by;
      case RelKind::Fills: return layer.fills_opening;
      case RelKind::Voids: break;
    }
    return layer.voids_element;
  };
  auto decomposition = [&](RelKind kind) {
    return shared_decomposition && (kind == RelKind::Aggregates || kind == RelKind::Nests);
  };
  // Fills the maps from the links for_each_link gives in file order: all links, or those of the
  // children of one shard.
  auto fill = [&](auto&& for_each_link) {
    HashMap<StepId, std::pair<StepId, bool>> decomposed;
    for_each_link([&](const RelationLink& link) {
      if (decomposition(link.kind)) {
        decomposed.try_emplace(link.child, link.parent, link.kind == RelKind::Nests);
      } else {
        map_of(link.kind).try_emplace(link.child, link.parent);
      }
    });
    for (const auto& [child, entry] : decomposed)
      (entry.second ? layer.nested_by : layer.aggregated_by).try_emplace(child, entry.first);
  };
  const size_t n = table.size();
  const size_t pieces = parallel_for && n >= 2 * kRelationRecordsPerPiece
                            ? std::min(kMaxPieces, n / kRelationRecordsPerPiece)
                            : 1;
  if (pieces == 1) {
    // Every link in file order, straight into the maps.
    fill([&](const auto& add) {
      ArgList args = new_arg_list(12);
      visit_records_by_keyword(
          table, [](std::string_view kw) { return relation_keyword(kw); },
          [&](size_t, StepId, const RecordText& rec, const RelKeyword* rel) {
            relation_links(rec, rel, args, add);
          });
    });
    return layer;
  }
  // The records are read in pieces side by side into links in file order, kept by the shard of
  // their child; then each shard of every map takes its links, piece after piece, on a task of
  // its own, so every map is filled in the order of one pass.
  std::vector<const RelKeyword*> rel_of;
  rel_of.reserve(table.keywords().size());
  for (std::string_view kw : table.keywords()) rel_of.push_back(relation_keyword(kw));
  std::vector<std::array<std::vector<RelationLink>, ParentMap::kShards>> links(pieces);
  (*parallel_for)(pieces, [&](size_t p) {
    ArgList args = new_arg_list(12);
    for (size_t i = n * p / pieces, end = n * (p + 1) / pieces; i < end; ++i) {
      const RelKeyword* rel = rel_of[table.keyword_index(i)];
      if (!rel) continue;
      relation_links(table.record_at(i), rel, args, [&](const RelationLink& link) {
        links[p][ParentMap::shard_of(link.child)].push_back(link);
      });
    }
  });
  (*parallel_for)(ParentMap::kShards, [&](size_t s) {
    std::array<size_t, 6> count{};
    for (const auto& piece : links)
      for (const RelationLink& link : piece[s]) ++count[size_t(link.kind)];
    for (size_t k = 0; k < count.size(); ++k)
      if (!decomposition(RelKind(k))) map_of(RelKind(k)).shards[s].reserve(count[k]);
    fill([&](const auto& add) {
      for (const auto& piece : links)
        for (const RelationLink& link : piece[s]) add(link);
    });
  });
  return layer;
}

TypeMaps build_type_maps(const EntityTable& table) {
  TypeMaps maps;
  ArgList args = new_arg_list(12);
  visit_records_by_keyword(
      table, [](std::string_view kw) { return keyword_is(kw, "IFCRELDEFINESBYTYPE"); },
      [&](size_t, StepId, const RecordText& rec, bool) {
        split_args_into(rec.args, args);
        const std::vector<StepId> type = arg_refs(args, 5, false);
        if (type.empty()) return;
        const StepId t = type.front();
        std::vector<StepId>& typed = maps.type_elements[t];
        for (StepId o : arg_refs(args, 4, true)) {
          maps.element_type.try_emplace(o, t);
          typed.push_back(o);
        }
      });
  return maps;
}

void build_layers(EvalContext& ctx, const LayerNeeds& needs, const ParallelFor* parallel_for) {
  // Each layer reads only the table and fills only its own part of the context.
  std::vector<std::function<void()>> jobs;
  if (needs.property)
    jobs.emplace_back([&] { ctx.property.emplace(build_property_layer(ctx.table, parallel_for)); });
  if (needs.classification)
    jobs.emplace_back([&] { ctx.classification.emplace(build_classification_layer(ctx.table)); });
  if (needs.material)
    jobs.emplace_back([&] { ctx.material.emplace(build_material_layer(ctx.table, parallel_for)); });
  if (needs.relation)
    jobs.emplace_back([&] { ctx.relation.emplace(build_relation_layer(ctx.table, ctx.ifc_version, parallel_for)); });
  // The lookups a shared context needs read only the table and the schema.
  jobs.emplace_back([&] { ctx.prepare_lookups(parallel_for); });
  if (needs.type_maps) {
    jobs.emplace_back([&] {
      TypeMaps maps = build_type_maps(ctx.table);
      ctx.element_type = std::move(maps.element_type);
      ctx.type_elements = std::move(maps.type_elements);
    });
  }
  if (parallel_for && jobs.size() > 1) {
    (*parallel_for)(jobs.size(), [&](size_t i) { jobs[i](); });
  } else {
    for (auto& job : jobs) job();
  }
}

}  // namespace brenlow::ids
