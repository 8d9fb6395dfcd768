#pragma once
// The per-file index of what a model says about properties and quantities: which property
// definitions are related to which elements, which element has which type object, the sets a
// type object lists itself, every property set, element quantity set and material or profile
// property set with its members, and every property and quantity record with its name, values
// and units.
//
// Built in one pass over the EntityTable in file order, then read-only. Keywords, value texts and
// names that need no decoding borrow the model's source bytes, so a graph must not outlive them;
// decoded names and the nodes' lists are kept in the graph's own pools. Movable, not copyable.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entity_table.h"
#include "extractors/arena.h"
#include "lexer.h"
#include "units.h"
#include "util/hashing.h"

namespace brenlow {

// Which record families a graph admits. Relationships and type objects are read whatever the
// scope.
struct GraphScope {
  bool properties = false;           // property sets and the property records
  bool quantities = false;           // element quantity sets, quantity records, unit records
  bool material_properties = false;  // material and profile property sets, property records
};

enum class NodeKind : std::uint8_t {
  SingleValue = 0,
  EnumeratedValue = 1,
  ListValue = 2,
  BoundedValue = 3,
  TableValue = 4,
  ReferenceValue = 5,
  ComplexProperty = 6,
  OtherPropertyValue = 7,
  QuantityLength = 8,
  QuantityArea = 9,
  QuantityVolume = 10,
  QuantityCount = 11,
  QuantityWeight = 12,
  QuantityTime = 13,
  PhysicalComplexQuantity = 14,
  OtherQuantity = 15,
};

inline bool is_property_kind(NodeKind k) { return static_cast<std::uint8_t>(k) <= 7; }
inline bool is_quantity_kind(NodeKind k) { return static_cast<std::uint8_t>(k) >= 8; }

// One value as written: the argument's text (empty for a missing argument) and the keyword of a
// typed value (or, for a quantity, the fixed measure keyword of its kind).
struct ValueText {
  std::string_view raw;
  std::optional<std::string_view> type_keyword;
};

// One property or quantity record. Its name and lists live in its graph (or, for a name that
// decodes to itself, in the source bytes), so a node is only valid with its graph.
struct PropertyNode {
  std::optional<StepId> unit;
  std::optional<StepId> defining_unit;
  std::optional<StepId> enumeration_reference;
  std::string_view name;  // decoded
  std::span<const ValueText> values;
  std::span<const ValueText> defining_values;
  std::span<const StepId> children;  // members of a complex property or physical complex quantity
  std::string_view keyword;          // as written, case kept
  StepId id = 0;
  std::uint64_t ordinal = 0;  // 0, 1, 2 ... in file order over the admitted nodes
  NodeKind kind = NodeKind::SingleValue;
};

enum class SetKind : std::uint8_t {
  PropertySet = 0,
  ElementQuantity = 1,
  MaterialProperties = 2,
  ProfileProperties = 3,
};

// One set record.
struct PropertySetNode {
  std::optional<StepId> owner;  // the material or profile owning a material/profile property set
  std::string name;
  std::vector<StepId> members;
  StepId id = 0;
  SetKind kind = SetKind::PropertySet;
};

// The admitted property and quantity records of a graph, in file order: a node's ordinal is
// its position. Nodes are kept in fixed-size chunks that never move, so the table grows without
// copying what it holds. Once all nodes are in, finish() builds the index from id to ordinal.
// Ids usually come in runs (a property set's members are numbered one after another), so the
// index is a table of pages of consecutive ids, each page a direct array: neighbouring ids are
// found in neighbouring slots, and a page is found through a direct array of pages. Ids too
// scattered or too large for pages to pay off get a plain hash map.
class NodeTable {
 public:
  static constexpr std::size_t kChunk = 1024;
  static constexpr unsigned kPageBits = 12;

  const PropertyNode* find(StepId id) const {
    const std::uint32_t ordinal = ordinal_of(id);
    return ordinal == kAbsent ? nullptr : &(*this)[ordinal];
  }
  bool contains(StepId id) const { return ordinal_of(id) != kAbsent; }
  // Asks the memory system for the nodes of `ids` ahead of their use. Walking a set's members
  // looks up nodes spread over the table; fetching them together overlaps the waits.
  void prefetch(std::span<const StepId> ids) const {
    for (StepId id : ids) {
      const std::uint32_t ordinal = ordinal_of(id);
      if (ordinal != kAbsent) __builtin_prefetch(&(*this)[ordinal]);
    }
  }
  // The node with this id; std::out_of_range when there is none.
  const PropertyNode& at(StepId id) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const PropertyNode& operator[](std::size_t ordinal) const {
    return chunks_[ordinal / kChunk][ordinal % kChunk];
  }

  class const_iterator {
   public:
    using value_type = PropertyNode;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const NodeTable* t, std::size_t i) : t_(t), i_(i) {}
    const PropertyNode& operator*() const { return (*t_)[i_]; }
    const PropertyNode* operator->() const { return &(*t_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const NodeTable* t_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  // The slot of a new node with this id and the next ordinal, to be filled in. Ids must not
  // repeat (the EntityTable lists each once).
  PropertyNode& emplace(StepId id);
  // The other way to fill a table: slots for n nodes, size() n from now on; each slot is then
  // made by slot(), from any thread, each once and all before the nodes are read.
  void allocate(std::size_t n);
  PropertyNode& slot(std::size_t ordinal, StepId id);
  // Builds the index; find() sees the nodes only after it. A large table's index is built in
  // parts side by side through `parallel_for`.
  void finish();
  void finish(const ParallelFor& parallel_for);

 private:
  static constexpr std::uint32_t kAbsent = UINT32_MAX;
  static constexpr std::size_t kPageSize = std::size_t{1} << kPageBits;
  // finish() works in parts of at least this many nodes (or pages), at most kMaxFinishParts.
  static constexpr std::size_t kFinishPart = 16384;
  static constexpr std::size_t kMaxFinishParts = 64;

  std::uint32_t ordinal_of(StepId id) const {
    if (paged_) {
      const StepId page = id >> kPageBits;
      if (page >= page_of_.size()) return kAbsent;
      const std::uint32_t at = page_of_[page];
      if (at == kAbsent) return kAbsent;
      return slots_[std::size_t{at} * kPageSize + (id & (kPageSize - 1))];
    }
    auto it = index_.find(id);
    return it == index_.end() ? kAbsent : it->second;
  }

  // Chunks of kChunk slots, of which the first size_ (over all chunks) hold nodes.
  struct ChunkDeleter {
    void operator()(PropertyNode* chunk) const;
  };
  std::vector<std::unique_ptr<PropertyNode[], ChunkDeleter>> chunks_;
  std::size_t size_ = 0;
  std::vector<StepId> ids_;  // by ordinal
  bool paged_ = false;
  std::vector<std::uint32_t> page_of_;  // id >> kPageBits to the page's position in slots_
  std::unique_ptr<std::uint32_t[]> slots_;
  HashMap<StepId, std::uint32_t> index_;
};

struct PropertyGraph {
  // (element, definition), one per related object and relating definition of every
  // IFCRELDEFINESBYPROPERTIES, in file order; duplicates kept.
  std::vector<std::pair<StepId, StepId>> element_definitions;
  // (owner, set) for every material or profile property set whose owner is a reference.
  std::vector<std::pair<StepId, StepId>> owned_definitions;
  NodeTable nodes;
  HashMap<StepId, PropertySetNode> sets;
  // Element to its type object, from IFCRELDEFINESBYTYPE; the later relationship wins.
  HashMap<StepId, StepId> element_type;
  // A type object's HasPropertySets references, in order; only non-empty lists.
  HashMap<StepId, std::vector<StepId>> type_sets;
  // Unit type text ("LENGTHUNIT", "AREAUNIT", "VOLUMEUNIT", "MASSUNIT", "TIMEUNIT") to the unit
  // record the quantities use for it. Empty unless quantities are in scope.
  HashMap<std::string, StepId> unit_ids;
  GraphScope scope;

  // Where the nodes' decoded names, value lists and child lists are kept.
  Arena<char> text_pool;
  Arena<ValueText> value_pool;
  Arena<StepId> id_pool;

  // One pass over the table; never fails.
  static PropertyGraph build(const EntityTable& table, GraphScope scope);
  // The same graph, a large table read in stretches side by side through `parallel_for` and
  // joined in file order.
  static PropertyGraph build(const EntityTable& table, GraphScope scope, const ParallelFor& parallel_for);
  // Whether a build of some scope reads the records of this keyword.
  static bool reads_keyword(std::string_view keyword);
};

// Lets go of everything the graph holds, its parts side by side through `parallel_for` (none:
// on this thread): a large model's graph is hundreds of thousands of small allocations. The
// graph is empty afterwards.
void release_graph(PropertyGraph& graph, const ParallelFor& parallel_for);

// ---- helpers of the build, shared with the other extractors --------------------------------

// The text as given, with the keyword of a typed value such as IFCLABEL('x') when there is one.
ValueText strip_typed_wrapper(std::string_view text);

// The top-level items of a list text "(a,b,...)"; none for an absent text, "$", "*" or anything
// that is not parenthesised. "()" gives one empty item.
std::vector<std::string_view> split_list_items(std::optional<std::string_view> text);

// The ids of the items of a list's inner text that are references, in order.
std::vector<StepId> ref_items(std::string_view inner);

// The quantity kind of one of the six simple quantity keywords (any case), or nothing.
std::optional<NodeKind> quantity_kind(std::string_view keyword);

// Records `owner` as the owner of `set` (when the graph holds the set) and in
// owned_definitions; does nothing without an owner.
void note_definition(PropertyGraph& graph, StepId set, std::optional<StepId> owner);

// The unit records of the table in file order, as build_unit_table gives them, visiting only
// the records of unit keywords.
UnitTable unit_records(const EntityTable& table);

// The project's length-unit scale exactly as project_unit_scale gives it, reading only the unit
// records.
// `refused`, when given, takes why a length unit was refused (resolve_length_unit).
std::optional<double> project_length_scale(const EntityTable& table, std::optional<std::string>* refused = nullptr);

// The types of graph.type_sets that `guids` holds, with their set lists, in ascending type id.
std::vector<std::pair<StepId, const std::vector<StepId>*>> keep_indexed_id(
    const PropertyGraph& graph, const GuidIndex& guids);

// The GlobalId lookups of one extractor run. An element is looked up once per definition it
// carries, and each lookup through the GuidIndex reads the record from the model: here each id
// goes to the index once and is answered from a small map afterwards.
class GuidLookups {
 public:
  explicit GuidLookups(const GuidIndex& index) : index_(index) {}
  std::optional<std::string_view> operator()(StepId id) {
    auto [it, added] = seen_.try_emplace(id);
    if (added) it->second = index_.find(id);
    return it->second;
  }

 private:
  const GuidIndex& index_;
  HashMap<StepId, std::optional<std::string_view>> seen_;
};

// A type-object keyword: IFC...TYPE of at least 8 bytes, or one of IFCDOORSTYLE,
// IFCWINDOWSTYLE, IFCTYPEOBJECT, IFCTYPEPRODUCT (ASCII case-insensitive).
bool is_type_object_keyword(std::string_view keyword);

// True when `kw` equals `upper` (an upper-case ASCII text) ignoring ASCII case. Inline, with
// the length test first, because the record passes ask it of every keyword of a model.
inline bool keyword_is(std::string_view kw, std::string_view upper) {
  if (kw.size() != upper.size()) return false;
  for (std::size_t i = 0; i < kw.size(); ++i) {
    if (ascii_upper(static_cast<unsigned char>(kw[i])) != static_cast<unsigned char>(upper[i])) {
      return false;
    }
  }
  return true;
}

// ASCII case-insensitive prefix and suffix tests against upper-case texts.
inline bool istarts_with(std::string_view s, std::string_view upper_prefix) {
  return s.size() >= upper_prefix.size() && keyword_is(s.substr(0, upper_prefix.size()), upper_prefix);
}
inline bool iends_with(std::string_view s, std::string_view upper_suffix) {
  return s.size() >= upper_suffix.size() &&
         keyword_is(s.substr(s.size() - upper_suffix.size()), upper_suffix);
}

// Trims the bytes 0x09..0x0D, 0x20, 0x85 and 0xA0 at both ends.
std::string_view trim_value_blanks(std::string_view s);

// The most nodes one walk of a set's members may visit. Complex properties and physical complex
// quantities may share or repeat members, so a walk bounded only by its nesting depth could
// branch exponentially on a crafted file; real sets stay far below this.
inline constexpr std::size_t kMaxSetWalkVisits = 1u << 16;

}  // namespace brenlow
