#include "bundle/context.h"

#include <cstring>
#include <utility>

#include "entity_table.h"
#include "extractors/classifications.h"
#include "extractors/materials.h"
#include "extractors/property_graph.h"
#include "extractors/psets.h"
#include "extractors/quantities.h"
#include "extractors/scan_filter.h"
#include "indexer.h"
#include "util/pool.h"

namespace brenlow::bundle {
namespace {

std::optional<std::string_view> guid_of(const GuidIndex& guids, StepId id) { return guids.find(id); }

HashMap<StepId, StepId> pair_map(const std::vector<StepId>& from, const std::vector<StepId>& to) {
  HashMap<StepId, StepId> m;
  const std::size_t n = std::min(from.size(), to.size());
  m.reserve(n);
  for (std::size_t i = 0; i < n; ++i) m.insert_or_assign(from[i], to[i]);  // a later pair wins
  return m;
}

struct TypeObject {
  std::string guid;
  std::optional<std::string> name;
};

// Attribute records of the product rows, moved out of the index (later rows of a GlobalId win).
void add_products(BundleContext& c, ModelIndex& index, const GuidIndex& guids) {
  HashSet<StepId> storey_ids;
  HashMap<StepId, std::string> storey_names;
  storey_ids.reserve(index.storeys.step_id.size());
  for (std::size_t i = 0; i < index.storeys.step_id.size(); ++i) {
    storey_ids.insert(index.storeys.step_id[i]);
    if (i < index.storeys.name.size() && index.storeys.name[i]) {
      storey_names.insert_or_assign(index.storeys.step_id[i], *index.storeys.name[i]);
    }
  }
  const auto container_of = pair_map(index.contained_in.child, index.contained_in.structure);
  const auto parent_of = pair_map(index.aggregates.child, index.aggregates.parent);
  const auto type_of = pair_map(index.defines_by_type.product, index.defines_by_type.type);
  HashMap<StepId, TypeObject> type_objects;
  const TypeObjectColumns& to = index.type_objects;
  type_objects.reserve(to.step_id.size());
  for (std::size_t i = 0; i < to.step_id.size() && i < to.guid.size(); ++i) {
    type_objects.insert_or_assign(to.step_id[i],
                                  TypeObject{to.guid[i], i < to.name.size() ? to.name[i] : std::nullopt});
  }

  ProductColumns& p = index.products;
  c.by_guid.reserve(p.step_id.size());
  for (std::size_t i = 0; i < p.step_id.size(); ++i) {
    // One body does every product: a fork waits for a stretch of them only.
    if (i % 64 == 0) pool_fork_point();
    const StepId id = p.step_id[i];
    ProductAttributes a;
    a.ifc_id = id;
    a.source_class = c.texts.intern(p.entity[i]);
    a.cls = c.texts.intern(derive_class(p.entity[i]));
    a.name = std::move(p.name[i]);
    a.predefined_type = c.texts.intern_opt(p.predefined_type[i]);
    a.object_type = c.texts.intern_opt(p.object_type[i]);
    a.tag = std::move(p.tag[i]);
    if (auto storey = find_storey(id, container_of, parent_of, storey_ids)) {
      a.storey_guid = c.texts.intern_opt(guid_of(guids, *storey));
      if (auto n = storey_names.find(*storey); n != storey_names.end()) a.storey_name = c.texts.intern(n->second);
    }
    if (auto parent = parent_of.find(id); parent != parent_of.end()) {
      a.aggregates_parent_guid = c.texts.intern_opt(guid_of(guids, parent->second));
    }
    if (auto t = type_of.find(id); t != type_of.end()) {
      if (auto obj = type_objects.find(t->second); obj != type_objects.end()) {
        a.type_guid = c.texts.intern(obj->second.guid);
        if (obj->second.name) a.type_name = c.texts.intern(*obj->second.name);
      }
    }
    c.by_guid[std::move(p.guid[i])].attributes = std::move(a);
  }
}

// Makes the record of every GlobalId of `guids` (a row table's guid column) and gives the list
// `list` of each exactly the room for its rows, so that filling the lists never grows one by
// doubling and copying.
template <class Entry>
void reserve_lists(BundleContext& c, const TextColumn& guids, std::vector<Entry> GuidRecord::*list) {
  HashMap<std::string_view, std::size_t> rows_of;
  for (std::size_t i = 0; i < guids.size(); ++i) ++rows_of[guids[i]];
  std::size_t fresh = 0;
  for (const auto& entry : rows_of) fresh += c.find(entry.first) ? 0 : 1;
  c.by_guid.reserve(c.by_guid.size() + fresh);
  for (const auto& [guid, n] : rows_of) {
    auto it = c.by_guid.find(absl::string_view(guid.data(), guid.size()));
    if (it == c.by_guid.end()) it = c.by_guid.emplace(std::string(guid), GuidRecord{}).first;
    (it->second.*list).reserve((it->second.*list).size() + n);
  }
}

GuidRecord& record_of(BundleContext& c, std::string_view guid) {
  auto it = c.by_guid.find(absl::string_view(guid.data(), guid.size()));
  if (it == c.by_guid.end()) it = c.by_guid.emplace(std::string(guid), GuidRecord{}).first;
  return it->second;
}

std::optional<std::string> owned(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

void add_psets(BundleContext& c, const PsetRows& r) {
  reserve_lists(c, r.guid, &GuidRecord::psets);
  char* values = nullptr;
  if (const std::size_t bytes = r.value.text_bytes()) {
    c.values.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    values = c.values.back().get();
  }
  for (std::size_t i = 0; i < r.size(); ++i) {
    PsetEntry e;
    e.set_name_text = c.texts.intern_text(r.pset_name[i]);
    e.name_text = c.texts.intern_text(r.prop_name[i]);
    if (auto t = r.value_type[i]) e.value_type_text = c.texts.intern_text(*t);
    if (auto v = r.value[i]) {
      // A present value points into the store even when empty, so that it stays present.
      e.value_data = values ? values : "";
      e.value_size = static_cast<std::uint32_t>(v->size());
      if (!v->empty()) {
        std::memcpy(values, v->data(), v->size());
        values += v->size();
      }
    }
    e.source_kind = r.source[i];
    record_of(c, r.guid[i]).psets.push_back(e);
  }
  c.pset_rows = r.size();
}

void add_materials(BundleContext& c, const MaterialRows& r) {
  reserve_lists(c, r.guid, &GuidRecord::materials);
  for (std::size_t i = 0; i < r.size(); ++i) {
    record_of(c, r.guid[i])
        .materials.push_back(MaterialEntry{material_role_text(r.role[i]), r.layer_index[i],
                                           c.texts.intern_opt(r.material_name[i]), r.layer_thickness_mm[i],
                                           c.texts.intern_opt(r.category[i]), r.fraction[i], row_source_text(r.source[i])});
  }
  c.material_rows = r.size();
}

void add_quantities(BundleContext& c, const QuantityRows& r) {
  reserve_lists(c, r.guid, &GuidRecord::quantities);
  for (std::size_t i = 0; i < r.size(); ++i) {
    record_of(c, r.guid[i])
        .quantities.push_back(QuantityEntry{c.texts.intern(r.qto_name[i]), c.texts.intern(r.quantity_name[i]),
                                            owned(r.value[i]), c.texts.intern(r.quantity_type[i]), r.unit_step_id[i],
                                            row_source_text(r.source[i])});
  }
  c.quantity_rows = r.size();
}

void add_classifications(BundleContext& c, const ClassificationRows& r) {
  reserve_lists(c, r.guid, &GuidRecord::classifications);
  for (std::size_t i = 0; i < r.size(); ++i) {
    record_of(c, r.guid[i])
        .classifications.push_back(ClassificationEntry{
            c.texts.intern_opt(r.system_name[i]), c.texts.intern_opt(r.edition[i]), c.texts.intern_opt(r.identification[i]),
            c.texts.intern_opt(r.name[i]), c.texts.intern_opt(r.location[i]), c.texts.intern_opt(r.source[i]),
            row_source_text(r.assignment_source[i])});
  }
  c.classification_rows = r.size();
}

}  // namespace

std::string derive_class(std::string_view entity) {
  std::string_view s = entity;
  if (s.starts_with("Ifc") || s.starts_with("IFC")) s.remove_prefix(3);
  if (s.ends_with("StandardCase")) {
    s.remove_suffix(12);
  } else if (s.ends_with("ElementedCase")) {
    s.remove_suffix(13);
  }
  return std::string(s);
}

std::optional<StepId> find_storey(StepId product, const HashMap<StepId, StepId>& container_of,
                                  const HashMap<StepId, StepId>& parent_of, const HashSet<StepId>& storey_ids) {
  HashSet<StepId> visited;
  StepId current = product;
  while (visited.insert(current).second) {
    if (auto c = container_of.find(current); c != container_of.end()) {
      current = c->second;
    } else if (auto p = parent_of.find(current); p != parent_of.end()) {
      current = p->second;
    } else {
      return std::nullopt;
    }
    if (storey_ids.contains(current)) return current;
  }
  return std::nullopt;
}

BundleContext build_bundle_context(std::string_view bytes) {
  return build_bundle_context(bytes, locate_data_section(bytes));
}

BundleContext build_bundle_context(std::string_view bytes, const DataSection& section) {
  // The table keeps only what the extractors and the GlobalId index read, as extract_all's does,
  // so the rows here are the rows that extract_all gives for the same file. The model index and
  // the table come from one walk of the records.
  auto [table, index] = build_table_and_index(bytes, section, pool_for, extraction_keeps);
  return build_bundle_context(table, std::move(index));
}

BundleContext build_bundle_context(const EntityTable& table, ModelIndex&& index) {
  BundleContext c;
  // The four extractors only read the table: they run side by side on the pool, and each result
  // is the one a run alone would give.
  auto side_by_side = [](auto&&... runs) { pool_invoke(runs...); };
  if (index.parse_error) {
    c.truncation = *index.parse_error;
  } else if (table.truncation) {
    c.truncation = *table.truncation;
  }
  c.unit_scale = index.unit_scale;
  c.unit_refused = index.unit_refused;
  GuidIndex guids = build_guid_index(table);

  PsetRows psets;
  MaterialRows materials;
  QuantityRows quantities;
  ClassificationRows classifications;
  side_by_side(
      [&] {
        GraphScope scope;
        scope.properties = true;
        const PropertyGraph graph = PropertyGraph::build(table, scope, pool_for);
        psets = psets::build_from_graph(graph, guids, pool_for);
      },
      [&] { materials = materials::extract(table, guids, c.unit_scale.value_or(1.0)); },
      [&] { quantities = quantities::extract(table, guids, pool_for); },
      [&] { classifications = classifications::extract(table, guids); },
      [&] { add_products(c, index, guids); });
  c.products_indexed = c.by_guid.size();
  // What only the scans and the extractors needed goes before the rows are grouped, and each row
  // table as soon as it is grouped: the context is all that stays.
  release_index(std::move(index), pool_for);
  {
    [[maybe_unused]] const GuidIndex dropped_guids = std::move(guids);
  }
  add_psets(c, std::exchange(psets, {}));
  add_materials(c, std::exchange(materials, {}));
  add_quantities(c, std::exchange(quantities, {}));
  add_classifications(c, std::exchange(classifications, {}));
  return c;
}

}  // namespace brenlow::bundle
