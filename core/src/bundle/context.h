#pragma once
// What a bundle knows of each product besides its mesh: its attributes, storey, parent and type
// (from the model index), and the property, material, quantity and classification rows of the
// extractors, all grouped by GlobalId. Built once per bundle before the mesh pass and only read
// afterwards, while the pass hands out the products one by one.
//
// Texts that repeat (set, property and quantity names, value types, classes, predefined and object
// types, the GlobalIds and names of storeys, parents and types, material names and categories,
// classification texts) are stored once in the context and referred to by views; the records'
// GlobalIds and the property and quantity values lie in the context's blocks, and other values
// are owned by the records that hold them.
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "entity_table.h"
#include "extractors/columns.h"
#include "extractors/materials.h"
#include "indexer.h"
#include "lexer.h"
#include "units.h"
#include "util/hashing.h"

namespace brenlow::bundle {

// A text the context stores once, referred to by one pointer: none when null.
class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(const std::string* text) : text_(text) {}
  bool has_value() const { return text_ != nullptr; }
  // The stored copy itself, or null.
  const std::string* get() const { return text_; }
  std::string_view operator*() const { return *text_; }
  operator std::optional<std::string_view>() const {
    if (!text_) return std::nullopt;
    return std::string_view(*text_);
  }

 private:
  const std::string* text_ = nullptr;
};

// A text of the context's own block of product texts, referred to by one pointer to its length
// and bytes: none when null.
class PackedText {
 public:
  PackedText() = default;
  explicit PackedText(const char* at) : at_(at) {}
  bool has_value() const { return at_ != nullptr; }
  std::string_view operator*() const {
    std::uint32_t size;
    std::memcpy(&size, at_, sizeof size);
    return std::string_view(at_ + sizeof size, size);
  }
  operator std::optional<std::string_view>() const {
    if (!at_) return std::nullopt;
    return **this;
  }

 private:
  const char* at_ = nullptr;
};

// A product's class texts: its entity in schema spelling and derive_class of it.
struct ClassTexts {
  std::string_view source_class;
  std::string_view cls;
};

// Texts that many products share as one: a storey's or a type object's GlobalId and name.
struct TextPair {
  SharedText guid;
  SharedText name;
};

// What many products share of their own attributes: their class texts, predefined type and object
// type.
struct ProductKind {
  const ClassTexts* class_texts = nullptr;
  SharedText predefined_type;
  SharedText object_type;
};

// A model holds hundreds of thousands of products: the texts that many of them share (classes,
// types, storeys, parents and their names) are the context's interned texts, each group of them
// referred to by one pointer, and a product's own name and tag lie in the context's block of
// product texts.
struct ProductAttributes {
  StepId ifc_id = 0;
  const ProductKind* kind = nullptr;  // null only in a record no product row has
  PackedText name;
  PackedText tag;
  const TextPair* storey = nullptr;
  SharedText aggregates_parent_guid;
  const TextPair* type = nullptr;

  // derive_class of the entity, and the entity in schema spelling.
  std::string_view cls() const { return class_texts() ? class_texts()->cls : std::string_view(); }
  std::string_view source_class() const {
    return class_texts() ? class_texts()->source_class : std::string_view();
  }
  SharedText predefined_type() const { return kind ? kind->predefined_type : SharedText(); }
  SharedText object_type() const { return kind ? kind->object_type : SharedText(); }
  SharedText storey_guid() const { return storey ? storey->guid : SharedText(); }
  SharedText storey_name() const { return storey ? storey->name : SharedText(); }
  SharedText type_guid() const { return type ? type->guid : SharedText(); }
  SharedText type_name() const { return type ? type->name : SharedText(); }

 private:
  const ClassTexts* class_texts() const { return kind ? kind->class_texts : nullptr; }
};

// A property row. A model holds hundreds of thousands of them, so each is kept small: its names
// and value type are the context's interned texts, its value lies in the context's value store.
struct PsetEntry {
  const std::string* set_name_text = nullptr;
  const std::string* name_text = nullptr;
  const std::string* value_type_text = nullptr;  // null: no value type
  const char* value_data = nullptr;              // null: no value
  std::uint32_t value_size = 0;
  RowSource source_kind = RowSource::Instance;

  std::string_view set_name() const { return *set_name_text; }
  std::string_view name() const { return *name_text; }
  std::optional<std::string_view> value() const {
    if (!value_data) return std::nullopt;
    return std::string_view(value_data, value_size);
  }
  std::optional<std::string_view> value_type() const {
    if (!value_type_text) return std::nullopt;
    return std::string_view(*value_type_text);
  }
  std::string_view source() const { return row_source_text(source_kind); }
};

// A material row. A model holds a row per member and layer, so each is kept small: its texts are
// the context's interned texts, its role and source their kinds, its numbers with a mark each.
struct MaterialEntry {
  SharedText name;
  SharedText category;
  double thickness_mm_value = 0.0;  // when has_thickness
  double fraction_value = 0.0;      // when has_fraction
  std::int32_t layer_index = -1;
  MaterialRole role_kind = MaterialRole::Unknown;
  RowSource source_kind = RowSource::Instance;
  bool has_thickness = false;
  bool has_fraction = false;

  std::string_view role() const { return material_role_text(role_kind); }
  std::optional<double> thickness_mm() const {
    if (!has_thickness) return std::nullopt;
    return thickness_mm_value;
  }
  std::optional<double> fraction() const {
    if (!has_fraction) return std::nullopt;
    return fraction_value;
  }
  std::string_view source() const { return row_source_text(source_kind); }
};

// A quantity row, kept small as a property row is: its names and type are the context's interned
// texts, its value lies in the context's value store.
struct QuantityEntry {
  const std::string* set_name_text = nullptr;
  const std::string* name_text = nullptr;
  const std::string* quantity_type_text = nullptr;
  const char* value_data = nullptr;  // null: no value
  std::uint64_t unit_id = 0;         // when has_unit
  std::uint32_t value_size = 0;
  RowSource source_kind = RowSource::Instance;
  bool has_unit = false;

  std::string_view set_name() const { return *set_name_text; }
  std::string_view name() const { return *name_text; }
  std::optional<std::string_view> value() const {
    if (!value_data) return std::nullopt;
    return std::string_view(value_data, value_size);
  }
  std::string_view quantity_type() const { return *quantity_type_text; }
  std::optional<std::uint64_t> unit_step_id() const {
    if (!has_unit) return std::nullopt;
    return unit_id;
  }
  std::string_view source() const { return row_source_text(source_kind); }
};

struct ClassificationEntry {
  std::optional<std::string_view> system_name;
  std::optional<std::string_view> edition;
  std::optional<std::string_view> identification;
  std::optional<std::string_view> name;
  std::optional<std::string_view> location;
  std::optional<std::string_view> source;
  std::string_view assignment_source;
};

// The rows of one kind that one GlobalId has: a run of the context's store of those rows, in the
// order of the row table.
template <class Entry>
class EntryRun {
 public:
  EntryRun() = default;
  EntryRun(const Entry* first, std::uint32_t size) : first_(first), size_(size) {}
  const Entry* begin() const { return first_; }
  const Entry* end() const { return first_ + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Entry& operator[](std::size_t i) const { return first_[i]; }

 private:
  const Entry* first_ = nullptr;
  std::uint32_t size_ = 0;
};

// Everything the context holds for one GlobalId. A model has a record for each of its hundreds of
// thousands of products: the runs' sizes lie together, after their starts.
struct GuidRecord {
  ProductAttributes attributes;  // set when a product row has this GlobalId

  // The attributes, when a product row has this GlobalId.
  const ProductAttributes* product() const { return attributes.kind ? &attributes : nullptr; }
  EntryRun<MaterialEntry> materials() const { return {materials_, sizes_[0]}; }
  EntryRun<PsetEntry> psets() const { return {psets_, sizes_[1]}; }
  EntryRun<QuantityEntry> quantities() const { return {quantities_, sizes_[2]}; }
  EntryRun<ClassificationEntry> classifications() const { return {classifications_, sizes_[3]}; }

 private:
  friend struct BundleContext;
  MaterialEntry* materials_ = nullptr;
  PsetEntry* psets_ = nullptr;
  QuantityEntry* quantities_ = nullptr;
  ClassificationEntry* classifications_ = nullptr;
  std::uint32_t sizes_[4] = {};

  template <class Entry>
  Entry*& first_of() {
    if constexpr (std::is_same_v<Entry, MaterialEntry>) return materials_;
    else if constexpr (std::is_same_v<Entry, PsetEntry>) return psets_;
    else if constexpr (std::is_same_v<Entry, QuantityEntry>) return quantities_;
    else {
      static_assert(std::is_same_v<Entry, ClassificationEntry>);
      return classifications_;
    }
  }
  template <class Entry>
  std::uint32_t& size_of() {
    if constexpr (std::is_same_v<Entry, MaterialEntry>) return sizes_[0];
    else if constexpr (std::is_same_v<Entry, PsetEntry>) return sizes_[1];
    else if constexpr (std::is_same_v<Entry, QuantityEntry>) return sizes_[2];
    else {
      static_assert(std::is_same_v<Entry, ClassificationEntry>);
      return sizes_[3];
    }
  }
};

// Equal texts interned into one store share one stored copy; the views stay valid while the
// store lives (moving the store keeps them).
class TextStore {
 public:
  std::string_view intern(std::string_view text) { return *intern_text(text); }
  // The stored copy itself, which stays where it is while the store lives.
  const std::string* intern_text(std::string_view text) {
    auto it = texts_.find(absl::string_view(text.data(), text.size()));
    if (it == texts_.end()) it = texts_.insert(std::string(text)).first;
    return &*it;
  }
  std::optional<std::string_view> intern_opt(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return intern(*text);
  }
  std::size_t size() const { return texts_.size(); }

 private:
  NodeHashSet<std::string> texts_;
};

struct BundleContext {
  std::optional<double> unit_scale;       // metres per native length unit, from the model index
  std::optional<std::string> truncation;  // why the DATA section stops early
  std::optional<RefusedUnit> unit_refused;  // the unit the geometry refuses (ModelIndex::unit_refused)
  // A record is large and many of the table's slots stand empty, so the slots hold only pointers
  // to the records, which lie in blocks of `records`: one for the products, one for the others of
  // each row table, each made at once (a record at a time, the allocator grew its heap page by
  // page). The GlobalIds lie in blocks of `values`.
  HashMap<std::string_view, GuidRecord*> by_guid;
  std::vector<std::unique_ptr<GuidRecord[]>> records;
  TextStore texts;
  // The products' class texts, one per entity spelling met; what products share of their
  // attributes; the storeys' and type objects' GlobalIds and names.
  NodeHashMap<std::string_view, ClassTexts> classes;
  std::deque<ProductKind> kinds;
  std::deque<TextPair> pairs;
  // The property and quantity values, each row table's in one block of its own, the products'
  // names and tags (each text after its 32-bit length) in one block, and the GlobalIds of the
  // records, in a block for the products and one for each row table's others.
  std::vector<std::unique_ptr<char[]>> values;
  // The rows of each kind, grouped by GlobalId: each record's runs point into these, which are
  // sized once, exactly, and never grow.
  std::vector<MaterialEntry> material_store;
  std::vector<PsetEntry> pset_store;
  std::vector<QuantityEntry> quantity_store;
  std::vector<ClassificationEntry> classification_store;

  std::uint64_t products_indexed = 0;  // GlobalIds with attributes
  std::uint64_t pset_rows = 0;
  std::uint64_t material_rows = 0;
  std::uint64_t quantity_rows = 0;
  std::uint64_t classification_rows = 0;

  const GuidRecord* find(std::string_view guid) const {
    auto it = by_guid.find(guid);
    return it == by_guid.end() ? nullptr : it->second;
  }

  // Before a record's run of Entry rows is placed: counts `n` more rows for it, giving the count
  // before; and the count.
  template <class Entry>
  static std::uint32_t count_rows(GuidRecord& record, std::size_t n) {
    std::uint32_t& size = record.size_of<Entry>();
    const std::uint32_t before = size;
    size += static_cast<std::uint32_t>(n);
    return before;
  }
  template <class Entry>
  static std::uint32_t counted_rows(GuidRecord& record) {
    return record.size_of<Entry>();
  }
  // Gives the record's run of Entry rows room at `at` of the store it lies in (nothing is placed
  // yet).
  template <class Entry>
  static void place_run(GuidRecord& record, Entry* at) {
    record.first_of<Entry>() = at;
    record.size_of<Entry>() = 0;
  }
  // Puts `entry` after the rows already in the record's run of its kind (which place_run gave
  // room for it).
  template <class Entry>
  static void append_to_run(GuidRecord& record, Entry&& entry) {
    record.first_of<Entry>()[record.size_of<Entry>()++] = std::move(entry);
  }
};

// Scans the model (entity table and model index), runs the four extractors over the table and
// groups everything by GlobalId. Never fails: a DATA section that stops early gives a complete
// context with `truncation` set.
BundleContext build_bundle_context(std::string_view bytes);
// The same, with the model's DATA section as locate_data_section (lexer.h) located it.
BundleContext build_bundle_context(std::string_view bytes, const DataSection& section);
// The same from a table and model index of one walk (build_table_and_index) that the caller made:
// the table keeps at least what extraction_keeps keeps (a table of every record does), and is only
// read, so other readers may share it meanwhile; the index is consumed.
BundleContext build_bundle_context(const EntityTable& table, ModelIndex&& index);
// The same with the extractors' parallel loops run by `parts` (each loop over parts of the table
// as pool_for runs it), so that the caller may act between parts.
BundleContext build_bundle_context(const EntityTable& table, ModelIndex&& index, const ParallelFor& parts);

// The short class name: "Ifc" (or else "IFC") dropped from the front, then "StandardCase" (or
// else "ElementedCase") from the end.
std::string derive_class(std::string_view entity);

// The storey a product lies in: containment first, then aggregation, at every step of the walk
// up; none when the walk ends or comes back to an element it has seen.
std::optional<StepId> find_storey(StepId product, const HashMap<StepId, StepId>& container_of,
                                  const HashMap<StepId, StepId>& parent_of, const HashSet<StepId>& storey_ids);

}  // namespace brenlow::bundle
