#include "bundle/context.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>
#include <utility>

#include "entity_table.h"
#include "extractors/classifications.h"
#include "extractors/materials.h"
#include "extractors/property_graph.h"
#include "extractors/psets.h"
#include "extractors/quantities.h"
#include "extractors/scan_filter.h"
#include "extractors/set_walk.h"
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

// TextStore::intern for a column's cells in order: a cell equal to the one before takes its
// stored copy without a lookup.
class InternRun {
 public:
  explicit InternRun(TextStore& texts) : texts_(texts) {}
  const std::string* text(std::string_view s) {
    if (!last_ || s != *last_) last_ = texts_.intern_text(s);
    return last_;
  }
  // The same as a context text: none for a missing cell.
  SharedText shared(std::optional<std::string_view> s) { return s ? SharedText(text(*s)) : SharedText(); }

 private:
  TextStore& texts_;
  const std::string* last_ = nullptr;
};

struct TypeObject {
  std::string guid;
  std::optional<std::string> name;
};

// Attribute records of the product rows, taken from the index (later rows of a GlobalId win).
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
  // The body gives way to a fork between its steps too, not only in its product loop below.
  pool_fork_point();
  HashMap<StepId, StepId> container_of, parent_of, type_of;
  HashMap<StepId, TypeObject> type_objects;
  pool_invoke([&] { container_of = pair_map(index.contained_in.child, index.contained_in.structure); },
              [&] { parent_of = pair_map(index.aggregates.child, index.aggregates.parent); },
              [&] {
                type_of = pair_map(index.defines_by_type.product, index.defines_by_type.type);
                const TypeObjectColumns& to = index.type_objects;
                type_objects.reserve(to.step_id.size());
                for (std::size_t i = 0; i < to.step_id.size() && i < to.guid.size(); ++i) {
                  type_objects.insert_or_assign(
                      to.step_id[i], TypeObject{to.guid[i], i < to.name.size() ? to.name[i] : std::nullopt});
                }
              });

  // Each product's storey, parent and type object, found side by side in stretches (the maps are
  // only read); the texts are then taken in product order below.
  struct Links {
    std::optional<StepId> storey, parent;
    const TypeObject* type = nullptr;
  };
  pool_fork_point();
  ProductColumns& p = index.products;
  std::vector<Links> links(p.step_id.size());
  constexpr std::size_t kStretch = 4096;
  pool_for((links.size() + kStretch - 1) / kStretch, [&](std::size_t k) {
    for (std::size_t i = k * kStretch; i < std::min(links.size(), (k + 1) * kStretch); ++i) {
      const StepId id = p.step_id[i];
      Links& l = links[i];
      l.storey = find_storey(id, container_of, parent_of, storey_ids);
      if (auto parent = parent_of.find(id); parent != parent_of.end()) l.parent = parent->second;
      if (auto t = type_of.find(id); t != type_of.end()) {
        if (auto obj = type_objects.find(t->second); obj != type_objects.end()) l.type = &obj->second;
      }
    }
  });

  // The product loop below reads only the links, the products' texts and the storeys' names:
  // the rest of the index and the maps go before the context's records grow beside it.
  {
    [[maybe_unused]] const auto maps = std::make_tuple(std::move(container_of), std::move(parent_of), std::move(type_of));
    [[maybe_unused]] const auto unread =
        std::make_tuple(std::move(index.storeys), std::move(index.contained_in), std::move(index.aggregates),
                        std::move(index.storey_building), std::move(index.voids), std::move(index.fills),
                        std::move(index.nests), std::move(index.groups), std::move(index.defines_by_type),
                        std::move(index.type_objects), std::move(index.products.representation),
                        std::move(index.products.has_body), std::move(index.products.body_rep_type));
  }
  pool_fork_point();
  // Products share a few entity spellings, storeys and parents: each one's texts are interned
  // once, the last one met answered without a lookup.
  const ClassTexts* last_class = nullptr;
  HashMap<StepId, const TextPair*> storey_texts;
  HashMap<const TypeObject*, const TextPair*> type_texts;
  HashMap<std::tuple<const ClassTexts*, const std::string*, const std::string*>, const ProductKind*> kinds;
  const ProductKind* last_kind = nullptr;
  std::optional<StepId> last_parent;
  SharedText last_parent_guid;

  InternRun predefined_type{c.texts}, object_type{c.texts};

  // The names and tags, each after its length, in one block of the context, and the GlobalIds
  // in another.
  std::size_t packed = 0;
  const std::size_t guid_bytes = p.guid.text_bytes();
  for (std::size_t i = 0; i < p.step_id.size(); ++i) {
    if (p.name.has(i)) packed += sizeof(std::uint32_t);
    if (p.tag.has(i)) packed += sizeof(std::uint32_t);
  }
  packed += p.name.text_bytes() + p.tag.text_bytes();
  char* block = nullptr;
  if (packed != 0) {
    c.values.push_back(std::make_unique_for_overwrite<char[]>(packed));
    block = c.values.back().get();
  }
  char* guid_block = nullptr;
  if (guid_bytes != 0) {
    c.values.push_back(std::make_unique_for_overwrite<char[]>(guid_bytes));
    guid_block = c.values.back().get();
  }
  auto pack = [&block](std::optional<std::string_view> text) {
    if (!text) return PackedText();
    const char* at = block;
    const auto size = static_cast<std::uint32_t>(text->size());
    std::memcpy(block, &size, sizeof size);
    std::memcpy(block + sizeof size, text->data(), text->size());
    block += sizeof size + text->size();
    return PackedText(at);
  };
  auto shared = [&c](std::optional<std::string_view> text) {
    return text ? SharedText(c.texts.intern_text(*text)) : SharedText();
  };
  c.by_guid.reserve(p.step_id.size());
  GuidRecord* next_record = nullptr;
  if (!p.step_id.empty()) {
    c.records.push_back(std::make_unique<GuidRecord[]>(p.step_id.size()));
    next_record = c.records.back().get();
  }
  for (std::size_t i = 0; i < p.step_id.size(); ++i) {
    // One body does every product: a fork waits for a stretch of them only.
    if (i % 64 == 0) pool_fork_point();
    const Links& l = links[i];
    ProductAttributes a;
    a.ifc_id = p.step_id[i];
    if (const std::string_view spelling = p.entity[i]; !last_class || last_class->source_class != spelling) {
      auto it = c.classes.find(spelling);
      if (it == c.classes.end()) {
        const std::string_view entity = c.texts.intern(spelling);
        it = c.classes.emplace(entity, ClassTexts{entity, c.texts.intern(derive_class(spelling))}).first;
      }
      last_class = &it->second;
    }
    const std::optional<std::string_view> predefined_text = p.predefined_type[i], object_text = p.object_type[i];
    const std::string* predefined = predefined_text ? predefined_type.text(*predefined_text) : nullptr;
    const std::string* object = object_text ? object_type.text(*object_text) : nullptr;
    if (!last_kind || last_kind->class_texts != last_class || last_kind->predefined_type.get() != predefined ||
        last_kind->object_type.get() != object) {
      auto [it, added] = kinds.try_emplace(std::make_tuple(last_class, predefined, object));
      if (added) {
        c.kinds.push_back(ProductKind{last_class, SharedText(predefined), SharedText(object)});
        it->second = &c.kinds.back();
      }
      last_kind = it->second;
    }
    a.kind = last_kind;
    a.name = pack(p.name[i]);
    a.tag = pack(p.tag[i]);
    if (l.storey) {
      auto [it, added] = storey_texts.try_emplace(*l.storey);
      if (added) {
        TextPair storey{shared(guid_of(guids, *l.storey)), SharedText()};
        if (auto n = storey_names.find(*l.storey); n != storey_names.end()) storey.name = shared(n->second);
        c.pairs.push_back(storey);
        it->second = &c.pairs.back();
      }
      a.storey = it->second;
    }
    if (l.parent) {
      if (last_parent != l.parent) {
        last_parent = l.parent;
        last_parent_guid = shared(guid_of(guids, *l.parent));
      }
      a.aggregates_parent_guid = last_parent_guid;
    }
    if (l.type) {
      auto [it, added] = type_texts.try_emplace(l.type);
      if (added) {
        c.pairs.push_back(TextPair{shared(l.type->guid), l.type->name ? shared(*l.type->name) : SharedText()});
        it->second = &c.pairs.back();
      }
      a.type = it->second;
    }
    std::string_view guid;
    if (const std::string_view g = p.guid[i]; !g.empty()) {
      std::memcpy(guid_block, g.data(), g.size());
      guid = std::string_view(guid_block, g.size());
      guid_block += g.size();
    }
    auto [it, added] = c.by_guid.try_emplace(guid, nullptr);
    if (added) it->second = next_record++;
    it->second->attributes = std::move(a);
  }
}

// Makes the record of every GlobalId of `guids` (a row table's guid column) and gives the run of
// Entry rows of each exactly the room for its rows in `store`, which is sized once for the whole
// table: filling the runs never grows or moves anything. Each kind of row is added once. Gives
// each row's record. A GlobalId's rows mostly come one after another: each run of them is looked
// up once, the runs side by side through `parts`.
template <class Entry>
std::vector<GuidRecord*> reserve_lists(BundleContext& c, const TextColumn& guids, std::vector<Entry>& store,
                                       const ParallelFor& parts) {
  // Where each run of rows of one GlobalId begins, and the end.
  std::vector<std::size_t> runs;
  for (std::size_t i = 0; i < guids.size(); ++i) {
    if (i == 0 || guids[i] != guids[i - 1]) runs.push_back(i);
  }
  const std::size_t n_runs = runs.size();
  runs.push_back(guids.size());
  // The records there already; null where the GlobalId has none yet.
  std::vector<GuidRecord*> records(guids.size());
  constexpr std::size_t kRunsPerPart = 4096;
  const auto& by_guid = std::as_const(c.by_guid);  // only read side by side
  set_walk::run_parts(parts, (n_runs + kRunsPerPart - 1) / kRunsPerPart, [&](std::size_t p) {
    const std::size_t end = std::min(n_runs, (p + 1) * kRunsPerPart);
    for (std::size_t k = p * kRunsPerPart; k < end; ++k) {
      const auto it = by_guid.find(guids[runs[k]]);
      GuidRecord* record = it == by_guid.end() ? nullptr : it->second;
      std::fill(records.begin() + static_cast<std::ptrdiff_t>(runs[k]),
                records.begin() + static_cast<std::ptrdiff_t>(runs[k + 1]), record);
    }
  });
  // The GlobalIds without a record, each once, in the order first met.
  std::vector<std::string_view> fresh;
  HashMap<std::string_view, std::size_t> fresh_index;
  std::vector<std::size_t> fresh_of_run;  // per run without a record: its GlobalId's place in `fresh`
  std::size_t fresh_bytes = 0;
  for (std::size_t k = 0; k < n_runs; ++k) {
    if (records[runs[k]]) continue;
    const std::string_view guid = guids[runs[k]];
    auto [it, added] = fresh_index.try_emplace(guid, fresh.size());
    if (added) {
      fresh.push_back(guid);
      fresh_bytes += guid.size();
    }
    fresh_of_run.push_back(it->second);
  }
  if (!fresh.empty()) {
    // Their records lie in a block of the table's own, their GlobalIds in one of the values'.
    c.by_guid.reserve(c.by_guid.size() + fresh.size());
    c.records.push_back(std::make_unique<GuidRecord[]>(fresh.size()));
    GuidRecord* made = c.records.back().get();
    char* guid_block = nullptr;
    if (fresh_bytes != 0) {
      c.values.push_back(std::make_unique_for_overwrite<char[]>(fresh_bytes));
      guid_block = c.values.back().get();
    }
    for (std::size_t f = 0; f < fresh.size(); ++f) {
      std::string_view guid;
      if (!fresh[f].empty()) {
        std::memcpy(guid_block, fresh[f].data(), fresh[f].size());
        guid = std::string_view(guid_block, fresh[f].size());
        guid_block += fresh[f].size();
      }
      c.by_guid.emplace(guid, &made[f]);
    }
    std::size_t next = 0;
    for (std::size_t k = 0; k < n_runs; ++k) {
      if (records[runs[k]]) continue;
      std::fill(records.begin() + static_cast<std::ptrdiff_t>(runs[k]),
                records.begin() + static_cast<std::ptrdiff_t>(runs[k + 1]), &made[fresh_of_run[next++]]);
    }
  }
  // Each record's rows counted, then its run placed, in the order its GlobalId is first met.
  std::vector<GuidRecord*> order;
  for (std::size_t k = 0; k < n_runs; ++k) {
    GuidRecord& record = *records[runs[k]];
    if (BundleContext::count_rows<Entry>(record, runs[k + 1] - runs[k]) == 0) order.push_back(&record);
  }
  store.clear();
  store.resize(guids.size());
  Entry* at = store.data();
  for (GuidRecord* record : order) {
    const std::size_t n = BundleContext::counted_rows<Entry>(*record);
    BundleContext::place_run(*record, at);
    at += n;
  }
  return records;
}

// Copies a present value into the row store at `store` and points the row at it; an empty value
// still points into the store, so that it stays present.
template <class Entry, class Value>
void keep_value(Entry& e, char*& store, const Value& v) {
  e.value_data = store ? store : "";
  e.value_size = static_cast<std::uint32_t>(v.size());
  if (!v.empty()) {
    std::memcpy(store, v.data(), v.size());
    store += v.size();
  }
}

void add_psets(BundleContext& c, const PsetRows& r, const ParallelFor& parts) {
  const std::vector<GuidRecord*> records = reserve_lists(c, r.guid, c.pset_store, parts);
  char* values = nullptr;
  if (const std::size_t bytes = r.value.text_bytes()) {
    c.values.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    values = c.values.back().get();
  }
  InternRun set_name{c.texts}, prop_name{c.texts}, value_type{c.texts};
  for (std::size_t i = 0; i < r.size(); ++i) {
    PsetEntry e;
    e.set_name_text = set_name.text(r.pset_name[i]);
    e.name_text = prop_name.text(r.prop_name[i]);
    if (auto t = r.value_type[i]) e.value_type_text = value_type.text(*t);
    if (auto v = r.value[i]) keep_value(e, values, *v);
    e.source_kind = r.source[i];
    BundleContext::append_to_run(*records[i], std::move(e));
  }
  c.pset_rows = r.size();
}

void add_materials(BundleContext& c, const MaterialRows& r, const ParallelFor& parts) {
  const std::vector<GuidRecord*> records = reserve_lists(c, r.guid, c.material_store, parts);
  InternRun material_name{c.texts}, category{c.texts};
  for (std::size_t i = 0; i < r.size(); ++i) {
    MaterialEntry e;
    e.name = material_name.shared(r.material_name[i]);
    e.category = category.shared(r.category[i]);
    if (const std::optional<double> t = r.layer_thickness_mm[i]) {
      e.thickness_mm_value = *t;
      e.has_thickness = true;
    }
    if (const std::optional<double> f = r.fraction[i]) {
      e.fraction_value = *f;
      e.has_fraction = true;
    }
    e.layer_index = r.layer_index[i];
    e.role_kind = r.role[i];
    e.source_kind = r.source[i];
    BundleContext::append_to_run(*records[i], std::move(e));
  }
  c.material_rows = r.size();
}

void add_quantities(BundleContext& c, const QuantityRows& r, const ParallelFor& parts) {
  const std::vector<GuidRecord*> records = reserve_lists(c, r.guid, c.quantity_store, parts);
  char* values = nullptr;
  if (const std::size_t bytes = r.value.text_bytes()) {
    c.values.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    values = c.values.back().get();
  }
  InternRun set_name{c.texts}, name{c.texts}, quantity_type{c.texts};
  for (std::size_t i = 0; i < r.size(); ++i) {
    QuantityEntry e;
    e.set_name_text = set_name.text(r.qto_name[i]);
    e.name_text = name.text(r.quantity_name[i]);
    e.quantity_type_text = quantity_type.text(r.quantity_type[i]);
    if (auto v = r.value[i]) keep_value(e, values, *v);
    if (const std::optional<StepId> unit = r.unit_step_id[i]) {
      e.unit_id = *unit;
      e.has_unit = true;
    }
    e.source_kind = r.source[i];
    BundleContext::append_to_run(*records[i], std::move(e));
  }
  c.quantity_rows = r.size();
}

void add_classifications(BundleContext& c, const ClassificationRows& r, const ParallelFor& parts) {
  const std::vector<GuidRecord*> records = reserve_lists(c, r.guid, c.classification_store, parts);
  for (std::size_t i = 0; i < r.size(); ++i) {
    BundleContext::append_to_run(
        *records[i],
        ClassificationEntry{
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
  // The elements the walk has met: the first few in a small array (a walk is mostly a step or
  // two), any further ones in a set.
  constexpr std::size_t kNear = 16;
  std::array<StepId, kNear> near;
  std::size_t met = 0;
  HashSet<StepId> far;
  auto first_visit = [&](StepId id) {
    for (std::size_t i = 0; i < std::min(met, kNear); ++i) {
      if (near[i] == id) return false;
    }
    if (met < kNear) {
      near[met++] = id;
      return true;
    }
    return far.insert(id).second;
  };
  StepId current = product;
  while (first_visit(current)) {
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
  return build_bundle_context(table, std::move(index), ParallelFor(pool_for));
}

BundleContext build_bundle_context(const EntityTable& table, ModelIndex&& index, const ParallelFor& parts) {
  BundleContext c;
  // The four extractors only read the table: they run side by side on the pool, and each result
  // is the one a run alone would give. Their loops over the products give way to a fork between
  // their indices, as the bodies do at their fork points.
  auto side_by_side = [](auto&&... runs) {
    pool_invoke([&runs] {
      const PoolLoopsGiveWay loops_give_way;
      runs();
    }...);
  };
  if (index.parse_error) {
    c.truncation = *index.parse_error;
  } else if (table.truncation) {
    c.truncation = *table.truncation;
  }
  c.unit_scale = index.unit_scale;
  c.unit_refused = index.unit_refused;
  GuidIndex guids = build_guid_index(table);

  // The material rows in stretches side by side when the pool has more than one thread.
  const ParallelFor material_pool = pool_threads() > 1 ? parts : ParallelFor();
  PsetRows psets;
  MaterialRows materials;
  QuantityRows quantities;
  ClassificationRows classifications;
  side_by_side(
      // First: where the pool's threads are busy elsewhere (beside the bundle's mesh pass, or on
      // one CPU) the tasks are taken up in this order, and the index, every product's attributes,
      // then goes before the extractors' rows grow rather than beside them.
      [&] {
        add_products(c, index, guids);
        // The products' attributes were the index's last reader: it goes while the extractors
        // still run.
        release_index(std::move(index), pool_for);
      },
      [&] {
        GraphScope scope;
        scope.properties = true;
        const PropertyGraph graph = PropertyGraph::build(table, scope, parts);
        pool_fork_point();
        psets = psets::build_from_graph(graph, guids, parts);
      },
      [&] { materials = materials::extract(table, guids, c.unit_scale.value_or(1.0), material_pool); },
      [&] { quantities = quantities::extract(table, guids, parts); },
      [&] { classifications = classifications::extract(table, guids); });
  c.products_indexed = c.by_guid.size();
  // What only the extractors needed goes before the rows are grouped, and each row table as soon
  // as it is grouped: the context is all that stays.
  {
    [[maybe_unused]] const GuidIndex dropped_guids = std::move(guids);
  }
  add_psets(c, std::exchange(psets, {}), parts);
  add_materials(c, std::exchange(materials, {}), parts);
  add_quantities(c, std::exchange(quantities, {}), parts);
  add_classifications(c, std::exchange(classifications, {}), parts);
  return c;
}

}  // namespace brenlow::bundle
