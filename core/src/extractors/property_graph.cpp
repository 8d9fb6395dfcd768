#include "extractors/property_graph.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "units.h"
#include "util/result.h"

namespace brenlow {

// ---------------------------------------------------------------------------------------------
// Small text helpers

namespace {

bool is_value_blank(unsigned char c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0;
}

}  // namespace

std::string_view trim_value_blanks(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_value_blank(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_value_blank(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// ---------------------------------------------------------------------------------------------
// Helpers of the build

ValueText strip_typed_wrapper(std::string_view text) {
  ValueText v{text, std::nullopt};
  std::string_view t = trim_value_blanks(text);
  if (t.size() > 4 && istarts_with(t, "IFC")) {
    const std::optional<TypedParam> typed = split_typed_param(t);
    if (typed && is_valid_utf8(typed->keyword)) v.type_keyword = trim_unicode_whitespace(typed->keyword);
  }
  return v;
}

std::vector<std::string_view> split_list_items(std::optional<std::string_view> text) {
  std::vector<std::string_view> items;
  if (!text) return items;
  std::string_view t = trim_value_blanks(*text);
  if (t.size() < 2 || t == "$" || t == "*" || t.front() != '(' || t.back() != ')') return items;
  ArgList args;
  split_args_into(t.substr(1, t.size() - 2), args);
  items.assign(args.begin(), args.end());
  return items;
}

namespace {

// parse_value(text).as_ref(), without making the value.
std::optional<StepId> ref_value(std::string_view text) {
  const std::string_view t = trim_blanks(text);
  if (t.size() < 2 || t[0] != '#') return std::nullopt;
  std::size_t i = 1;
  if (t[i] == '+') ++i;
  if (i == t.size()) return std::nullopt;
  StepId v = 0;
  for (; i < t.size(); ++i) {
    const unsigned char d = static_cast<unsigned char>(t[i]);
    if (d < '0' || d > '9') return std::nullopt;
    StepId next;
    if (__builtin_mul_overflow(v, StepId{10}, &next) || __builtin_add_overflow(next, StepId(d - '0'), &v))
      return std::nullopt;
  }
  return v;
}

}  // namespace

std::vector<StepId> ref_items(std::string_view inner) {
  // A list without strings, parentheses or comments splits at every comma: the usual list of
  // references is read without the general splitter.
  if (inner.find_first_of("'()/") != std::string_view::npos) return parse_ref_list(inner);
  std::vector<StepId> ids;
  ids.reserve(8);
  std::size_t begin = 0;
  while (true) {
    const std::size_t comma = inner.find(',', begin);
    const std::string_view item =
        inner.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
    if (auto id = ref_value(item)) ids.push_back(*id);
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  return ids;
}

std::optional<NodeKind> quantity_kind(std::string_view kw) {
  static constexpr std::array<std::pair<std::string_view, NodeKind>, 6> kKinds = {{
      {"IFCQUANTITYLENGTH", NodeKind::QuantityLength},
      {"IFCQUANTITYAREA", NodeKind::QuantityArea},
      {"IFCQUANTITYVOLUME", NodeKind::QuantityVolume},
      {"IFCQUANTITYCOUNT", NodeKind::QuantityCount},
      {"IFCQUANTITYWEIGHT", NodeKind::QuantityWeight},
      {"IFCQUANTITYTIME", NodeKind::QuantityTime},
  }};
  for (const auto& [name, kind] : kKinds) {
    if (keyword_is(kw, name)) return kind;
  }
  return std::nullopt;
}

void note_definition(PropertyGraph& graph, StepId set, std::optional<StepId> owner) {
  if (!owner) return;
  if (auto it = graph.sets.find(set); it != graph.sets.end()) it->second.owner = *owner;
  graph.owned_definitions.emplace_back(*owner, set);
}

std::vector<std::pair<StepId, const std::vector<StepId>*>> keep_indexed_id(
    const PropertyGraph& graph, const GuidIndex& guids) {
  std::vector<std::pair<StepId, const std::vector<StepId>*>> out;
  for (const auto& [type, list] : graph.type_sets) {
    if (guids.contains(type)) out.emplace_back(type, &list);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

UnitTable unit_records(const EntityTable& table) { return build_unit_table(table); }

std::optional<double> project_length_scale(const EntityTable& table, std::optional<std::string>* refused) {
  std::vector<std::string> discarded;
  return resolve_length_unit(unit_records(table), discarded, refused);
}

const PropertyNode& NodeTable::at(StepId id) const {
  const PropertyNode* n = find(id);
  if (!n) throw std::out_of_range("no property node with this id");
  return *n;
}

// Chunks are released without running destructors: there are none to run.
static_assert(std::is_trivially_destructible_v<PropertyNode>);

void NodeTable::ChunkDeleter::operator()(PropertyNode* chunk) const {
  std::allocator<PropertyNode>().deallocate(chunk, kChunk);
}

PropertyNode& NodeTable::emplace(StepId id) {
  if (size_ >= kAbsent) throw InternalFault{"too many property nodes"};
  // A chunk's slots are made one by one as nodes are added, so a new chunk is not first written
  // over as a whole.
  if (size_ % kChunk == 0) chunks_.emplace_back(std::allocator<PropertyNode>().allocate(kChunk));
  PropertyNode* node = ::new (static_cast<void*>(chunks_.back().get() + size_ % kChunk)) PropertyNode;
  node->id = id;
  node->ordinal = size_++;
  ids_.push_back(id);
  return *node;
}

void NodeTable::allocate(std::size_t n) {
  if (n >= kAbsent) throw InternalFault{"too many property nodes"};
  chunks_.clear();
  for (std::size_t made = 0; made < n; made += kChunk)
    chunks_.emplace_back(std::allocator<PropertyNode>().allocate(kChunk));
  ids_.assign(n, 0);
  size_ = n;
}

PropertyNode& NodeTable::slot(std::size_t ordinal, StepId id) {
  PropertyNode* node = ::new (static_cast<void*>(chunks_[ordinal / kChunk].get() + ordinal % kChunk)) PropertyNode;
  node->id = id;
  node->ordinal = ordinal;
  ids_[ordinal] = id;
  return *node;
}

void NodeTable::finish() { finish(ParallelFor()); }

void NodeTable::finish(const ParallelFor& parallel_for) {
  page_of_.clear();
  slots_.reset();
  index_.clear();
  paged_ = false;
  if (size_ == 0) return;
  const std::vector<StepId>& ids = ids_;
  // Runs body(begin, end) over the ordinals (or any other range of n), in parts side by side
  // on a large table.
  auto in_parts = [&](std::size_t n, const auto& body) {
    const std::size_t parts =
        parallel_for && n >= 2 * kFinishPart ? std::min(kMaxFinishParts, n / kFinishPart) : 1;
    if (parts == 1) {
      body(0, n);
      return;
    }
    parallel_for(parts, [&](std::size_t p) { body(n * p / parts, n * (p + 1) / parts); });
  };
  std::atomic<StepId> max_id{0};
  in_parts(size_, [&](std::size_t begin, std::size_t end) {
    StepId m = 0;
    for (std::size_t i = begin; i < end; ++i) m = std::max(m, ids[i]);
    StepId seen = max_id.load(std::memory_order_relaxed);
    while (seen < m && !max_id.compare_exchange_weak(seen, m, std::memory_order_relaxed)) {
    }
  });
  const StepId largest = max_id.load();
  // Pages cost 4 bytes per id they cover, and the page directory 4 bytes per page up to the
  // largest id: take them while each stays within 64 bytes per node, a fraction of what the
  // nodes themselves take.
  const std::size_t budget = 16 * size_ + 65536;
  if ((largest >> kPageBits) < budget) {
    // The pages in use, then numbered in ascending order.
    constexpr std::uint32_t kUsed = 0;
    page_of_.assign(static_cast<std::size_t>(largest >> kPageBits) + 1, kAbsent);
    in_parts(size_, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
        std::atomic_ref<std::uint32_t>(page_of_[ids[i] >> kPageBits]).store(kUsed, std::memory_order_relaxed);
    });
    std::size_t pages = 0;
    for (std::uint32_t& at : page_of_) {
      if (at == kUsed) at = static_cast<std::uint32_t>(pages++);
    }
    if (pages * kPageSize <= budget) {
      paged_ = true;
      slots_.reset(new std::uint32_t[pages * kPageSize]);
      in_parts(pages, [&](std::size_t begin, std::size_t end) {
        std::fill(slots_.get() + begin * kPageSize, slots_.get() + end * kPageSize, kAbsent);
      });
      in_parts(size_, [&](std::size_t begin, std::size_t end) {
        for (std::size_t ordinal = begin; ordinal < end; ++ordinal) {
          const StepId id = ids[ordinal];
          slots_[std::size_t{page_of_[id >> kPageBits]} * kPageSize + (id & (kPageSize - 1))] =
              static_cast<std::uint32_t>(ordinal);
        }
      });
      return;
    }
    page_of_.clear();
  }
  index_.reserve(size_);
  for (std::size_t ordinal = 0; ordinal < ids.size(); ++ordinal)
    index_.insert_or_assign(ids[ordinal], static_cast<std::uint32_t>(ordinal));
}

namespace {
// release_graph lets go of the sets in parts of at least this many, at most kMaxReleaseParts.
constexpr std::size_t kReleasePart = 8192;
constexpr std::size_t kMaxReleaseParts = 64;
}  // namespace

void release_graph(PropertyGraph& g, const ParallelFor& parallel_for) {
  auto run = [&](std::size_t n, const std::function<void(std::size_t)>& body) {
    if (parallel_for && n > 1) {
      parallel_for(n, body);
    } else {
      for (std::size_t i = 0; i < n; ++i) body(i);
    }
  };
  // The sets' own name and member lists first, in parts side by side.
  std::vector<PropertySetNode*> sets;
  sets.reserve(g.sets.size());
  for (auto& entry : g.sets) sets.push_back(&entry.second);
  const std::size_t parts = std::clamp<std::size_t>(sets.size() / kReleasePart, 1, kMaxReleaseParts);
  run(parts, [&](std::size_t p) {
    for (std::size_t i = sets.size() * p / parts, end = sets.size() * (p + 1) / parts; i < end; ++i) {
      std::string().swap(sets[i]->name);
      std::vector<StepId>().swap(sets[i]->members);
    }
  });
  sets = {};
  auto drop = [](auto& part) { [[maybe_unused]] auto gone = std::move(part); };
  const std::function<void()> jobs[] = {
      [&] { drop(g.element_definitions); }, [&] { drop(g.owned_definitions); },
      [&] { drop(g.nodes); },               [&] { drop(g.sets); },
      [&] { drop(g.element_type); },        [&] { drop(g.type_sets); },
      [&] { drop(g.unit_ids); },            [&] { drop(g.text_pool); },
      [&] { drop(g.value_pool); },          [&] { drop(g.id_pool); },
  };
  run(std::size(jobs), [&](std::size_t i) { jobs[i](); });
  g = PropertyGraph();
}

bool is_type_object_keyword(std::string_view kw) {
  // Every candidate ends in E (TYPE, STYLE) or T (OBJECT, PRODUCT): most keywords stop here.
  if (kw.size() < 8) return false;
  const unsigned char last = ascii_upper(static_cast<unsigned char>(kw.back()));
  if (last != 'E' && last != 'T') return false;
  if (istarts_with(kw, "IFC") && iends_with(kw, "TYPE")) return true;
  return keyword_is(kw, "IFCDOORSTYLE") || keyword_is(kw, "IFCWINDOWSTYLE") ||
         keyword_is(kw, "IFCTYPEOBJECT") || keyword_is(kw, "IFCTYPEPRODUCT");
}

// ---------------------------------------------------------------------------------------------
// The build

namespace {

enum class Rec : std::uint8_t {
  None,
  DefinesByProperties,
  DefinesByType,
  PropertySet,
  ElementQuantity,
  MaterialProperties,
  ExtendedMaterialProperties,
  ProfileProperties,
  PropertyNode,
  QuantityNode,
};

struct Classified {
  Rec rec = Rec::None;
  NodeKind kind = NodeKind::SingleValue;
};

// The record families of this graph, by keyword (the keyword has at least 8 bytes and begins
// with IFC). Nothing is allocated.
Classified classify(std::string_view kw) {
  const std::size_t n = kw.size();
  // Every keyword of interest has its fourth byte in {R, P, E, M, C, Q}.
  switch (ascii_upper(static_cast<unsigned char>(kw[3]))) {
    case 'R':
      if (keyword_is(kw, "IFCRELDEFINESBYPROPERTIES")) return {Rec::DefinesByProperties};
      if (keyword_is(kw, "IFCRELDEFINESBYTYPE")) return {Rec::DefinesByType};
      return {};
    case 'E':
      if (keyword_is(kw, "IFCELEMENTQUANTITY")) return {Rec::ElementQuantity};
      if (keyword_is(kw, "IFCEXTENDEDMATERIALPROPERTIES")) return {Rec::ExtendedMaterialProperties};
      return {};
    case 'M':
      if (keyword_is(kw, "IFCMATERIALPROPERTIES")) return {Rec::MaterialProperties};
      return {};
    case 'C':
      if (keyword_is(kw, "IFCCOMPLEXPROPERTY")) return {Rec::PropertyNode, NodeKind::ComplexProperty};
      return {};
    case 'Q':
      if (n > 11 && istarts_with(kw, "IFCQUANTITY")) {
        if (auto k = quantity_kind(kw)) return {Rec::QuantityNode, *k};
        return {Rec::QuantityNode, NodeKind::OtherQuantity};
      }
      return {};
    case 'P':
      if (keyword_is(kw, "IFCPROPERTYSET")) return {Rec::PropertySet};
      if (keyword_is(kw, "IFCPROFILEPROPERTIES")) return {Rec::ProfileProperties};
      if (keyword_is(kw, "IFCPHYSICALCOMPLEXQUANTITY"))
        return {Rec::QuantityNode, NodeKind::PhysicalComplexQuantity};
      if (istarts_with(kw, "IFCPROPERTY")) {
        static constexpr std::array<std::pair<std::string_view, NodeKind>, 6> kProps = {{
            {"IFCPROPERTYSINGLEVALUE", NodeKind::SingleValue},
            {"IFCPROPERTYENUMERATEDVALUE", NodeKind::EnumeratedValue},
            {"IFCPROPERTYLISTVALUE", NodeKind::ListValue},
            {"IFCPROPERTYBOUNDEDVALUE", NodeKind::BoundedValue},
            {"IFCPROPERTYTABLEVALUE", NodeKind::TableValue},
            {"IFCPROPERTYREFERENCEVALUE", NodeKind::ReferenceValue},
        }};
        for (const auto& [name, kind] : kProps) {
          if (keyword_is(kw, name)) return {Rec::PropertyNode, kind};
        }
        if (n >= 17 && iends_with(kw, "VALUE")) return {Rec::PropertyNode, NodeKind::OtherPropertyValue};
      }
      return {};
    default:
      return {};
  }
}

// Argument i, or an empty text past the end.
std::string_view arg(const ArgList& args, std::size_t i) {
  return i < args.size() ? args[i] : std::string_view();
}

std::optional<StepId> ref_arg(const ArgList& args, std::size_t i) {
  if (i >= args.size()) return std::nullopt;
  return ref_value(args[i]);
}

// The text inside the parentheses of a list argument (as parse_value gives a List's slice), or
// absent for anything else.
std::optional<std::string_view> list_inner(std::string_view text) {
  const std::string_view t = trim_blanks(text);
  if (t.size() < 2 || t.front() != '(' || t.back() != ')') return std::nullopt;
  return t.substr(1, t.size() - 2);
}

std::string name_arg(const ArgList& args, std::size_t i) {
  if (i >= args.size()) return {};
  StepValue v = parse_value(args[i]);
  if (!v.is_text()) return {};
  return std::move(v.text());
}

// Where the nodes of one stretch of the build keep their decoded names, value lists and child
// lists; handed over to the graph's pools when the stretch is done.
struct Pools {
  Arena<char> text_pool;
  Arena<ValueText> value_pool;
  Arena<StepId> id_pool;
};

// True when a quoted string's inner bytes decode to themselves: printable ASCII without
// escapes or quotes.
bool plain_string(std::string_view inner) {
  for (char ch : inner) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || c == '\\' || c == '\'') return false;
  }
  return true;
}

// A node's name: borrowed from the source when the string needs no decoding, else decoded into
// the graph's text pool, once per distinct text (models repeat their property names).
std::string_view node_name(Pools& g, const ArgList& args,
                           HashMap<std::string_view, std::string_view>& decoded) {
  if (args.empty()) return {};
  const std::string_view t = args[0];
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
    const std::string_view inner = t.substr(1, t.size() - 2);
    if (plain_string(inner)) return inner;
  }
  auto [it, added] = decoded.try_emplace(t);
  if (added) {
    StepValue v = parse_value(t);
    if (v.is_text()) it->second = store_text(g.text_pool, v.text());
  }
  return it->second;
}

// The references of a list argument; none when it is not a list.
std::vector<StepId> ref_list_arg(const ArgList& args, std::size_t i) {
  if (i >= args.size()) return {};
  const std::optional<std::string_view> inner = list_inner(args[i]);
  if (!inner) return {};
  return ref_items(*inner);
}

// The items of a list argument, each with its typed-value keyword, kept in the graph.
std::span<const ValueText> items_arg(Pools& g, const ArgList& args, std::size_t i,
                                     ArgList& scratch) {
  if (i >= args.size() || !list_inner(args[i])) return {};
  const std::string_view t = trim_value_blanks(args[i]);
  if (t.size() < 2 || t.front() != '(' || t.back() != ')') return {};
  split_args_into(t.substr(1, t.size() - 2), scratch);
  std::span<ValueText> out = g.value_pool.alloc(scratch.size());
  for (std::size_t k = 0; k < scratch.size(); ++k) out[k] = strip_typed_wrapper(scratch[k]);
  return out;
}

// A reference, or the references of a list; nothing for anything else.
std::vector<StepId> ref_or_list_arg(const ArgList& args, std::size_t i) {
  if (i >= args.size()) return {};
  if (auto id = ref_value(args[i])) return {*id};
  if (auto inner = list_inner(args[i])) return ref_items(*inner);
  return {};
}

// RelatingPropertyDefinition: a reference, a list, or IFCPROPERTYSETDEFINITIONSET(...).
std::vector<StepId> relating_definitions(std::string_view text) {
  StepValue v = parse_value(text);
  if (v.is_ref()) return {v.ref()};
  if (v.is_list()) return ref_items(v.slice());
  if (!v.is_raw()) return {};
  const std::optional<TypedParam> set = split_typed_param(text);
  if (!set || !ascii_iequals(set->keyword, "IFCPROPERTYSETDEFINITIONSET")) return {};
  StepValue inner = parse_value(set->value);
  if (inner.is_list()) return ref_items(inner.slice());
  if (inner.is_ref()) return {inner.ref()};
  return {};
}

constexpr std::string_view kMeasureKeywords[] = {
    "IFCLENGTHMEASURE", "IFCAREAMEASURE", "IFCVOLUMEMEASURE",
    "IFCCOUNTMEASURE",  "IFCMASSMEASURE", "IFCTIMEMEASURE",
};

// Fills `node`, a fresh slot of the node table.
void build_node(PropertyNode& node, Pools& g, NodeKind kind, StepId id,
                std::string_view keyword, const ArgList& args, ArgList& scratch,
                HashMap<std::string_view, std::string_view>& names) {
  node.kind = kind;
  node.id = id;
  node.keyword = keyword;
  node.name = node_name(g, args, names);
  auto values = [&](std::initializer_list<ValueText> list) { return g.value_pool.copy(list); };
  switch (kind) {
    case NodeKind::SingleValue:
      node.values = values({strip_typed_wrapper(arg(args, 2))});
      node.unit = ref_arg(args, 3);
      break;
    case NodeKind::EnumeratedValue:
      node.values = items_arg(g, args, 2, scratch);
      node.enumeration_reference = ref_arg(args, 3);
      break;
    case NodeKind::ListValue:
      node.values = items_arg(g, args, 2, scratch);
      node.unit = ref_arg(args, 3);
      break;
    case NodeKind::BoundedValue:
      node.values = values({strip_typed_wrapper(arg(args, 3)),    // lower bound
                            strip_typed_wrapper(arg(args, 2)),    // upper bound
                            strip_typed_wrapper(arg(args, 5))});  // set point
      node.unit = ref_arg(args, 4);
      break;
    case NodeKind::TableValue:
      node.values = items_arg(g, args, 3, scratch);
      node.defining_values = items_arg(g, args, 2, scratch);
      node.defining_unit = ref_arg(args, 5);
      if (args.size() > 6) node.unit = ref_arg(args, 6);
      break;
    case NodeKind::ReferenceValue:
      node.values = values({ValueText{arg(args, 3), std::nullopt}});
      break;
    case NodeKind::ComplexProperty:
      node.children = g.id_pool.copy(ref_list_arg(args, 3));
      break;
    case NodeKind::OtherPropertyValue:
      break;
    case NodeKind::QuantityLength:
    case NodeKind::QuantityArea:
    case NodeKind::QuantityVolume:
    case NodeKind::QuantityCount:
    case NodeKind::QuantityWeight:
    case NodeKind::QuantityTime:
      node.values = values({ValueText{
          arg(args, 3), kMeasureKeywords[static_cast<std::size_t>(kind) -
                                         static_cast<std::size_t>(NodeKind::QuantityLength)]}});
      node.unit = ref_arg(args, 2);
      break;
    case NodeKind::PhysicalComplexQuantity:
      node.children = g.id_pool.copy(ref_list_arg(args, 2));
      break;
    case NodeKind::OtherQuantity:
      if (keyword_is(keyword, "IFCQUANTITYNUMBER")) {
        node.values = values({ValueText{arg(args, 3), std::string_view("IFCNUMERICMEASURE")}});
        node.unit = ref_arg(args, 2);
      }
      break;
  }
}

struct SetLayout {
  SetKind kind;
  std::size_t name, members;
  std::optional<std::size_t> owner;
};

SetLayout set_layout(Rec rec) {
  switch (rec) {
    case Rec::PropertySet:
      return {SetKind::PropertySet, 2, 4, std::nullopt};
    case Rec::ElementQuantity:
      return {SetKind::ElementQuantity, 2, 5, std::nullopt};
    case Rec::MaterialProperties:
      return {SetKind::MaterialProperties, 0, 2, 3};
    case Rec::ExtendedMaterialProperties:
      return {SetKind::MaterialProperties, 3, 1, 0};
    default:  // Rec::ProfileProperties
      return {SetKind::ProfileProperties, 0, 2, 3};
  }
}

// The unit each quantity unit type takes: the first assigned unit of that type that resolves,
// else the first of that type.
void fill_unit_ids(PropertyGraph& graph, const UnitTable& units) {
  static constexpr std::string_view kTypes[] = {"LENGTHUNIT", "AREAUNIT", "VOLUMEUNIT",
                                                "MASSUNIT", "TIMEUNIT"};
  for (std::string_view type : kTypes) {
    std::optional<StepId> first, resolved;
    for (StepId u : units.assignment_units) {
      auto declared = declared_unit_type(units, u);
      if (!declared || !ascii_iequals(*declared, type)) continue;
      if (!first) first = u;
      if (resolve_unit(units, u, 0)) {
        resolved = u;
        break;
      }
    }
    if (auto taken = resolved ? resolved : first) graph.unit_ids.emplace(std::string(type), *taken);
  }
}

}  // namespace

namespace {

// What the build does with the records of one keyword; decided once per distinct keyword.
struct KeywordRole {
  enum class Action : std::uint8_t { Skip, Unit, TypeObject, Record };
  Action action = Action::Skip;
  Classified c;
  explicit operator bool() const { return action != Action::Skip; }
};

KeywordRole keyword_role(std::string_view kw, const GraphScope& scope) {
  using Action = KeywordRole::Action;
  if (scope.quantities && is_unit_entity(kw)) return {Action::Unit, {}};
  if (kw.size() < 8 || !istarts_with(kw, "IFC")) return {};
  const Classified c = classify(kw);
  switch (c.rec) {
    case Rec::None:
      return is_type_object_keyword(kw) ? KeywordRole{Action::TypeObject, c} : KeywordRole{};
    case Rec::DefinesByProperties:
    case Rec::DefinesByType:
      return {Action::Record, c};
    case Rec::PropertySet:
    case Rec::ElementQuantity:
    case Rec::MaterialProperties:
    case Rec::ExtendedMaterialProperties:
    case Rec::ProfileProperties: {
      const SetKind kind = set_layout(c.rec).kind;
      const bool admitted = kind == SetKind::PropertySet       ? scope.properties
                            : kind == SetKind::ElementQuantity ? scope.quantities
                                                               : scope.material_properties;
      return admitted ? KeywordRole{Action::Record, c} : KeywordRole{};
    }
    case Rec::PropertyNode:
      return scope.properties || scope.material_properties ? KeywordRole{Action::Record, c} : KeywordRole{};
    case Rec::QuantityNode:
      return scope.quantities ? KeywordRole{Action::Record, c} : KeywordRole{};
  }
  return {};
}

}  // namespace

bool PropertyGraph::reads_keyword(std::string_view keyword) {
  return static_cast<bool>(keyword_role(keyword, GraphScope{true, true, true}));
}

namespace {

// The build cuts large tables into stretches of records that are read side by side.
constexpr std::size_t kRecordsPerStretch = std::size_t{1} << 14;
constexpr std::size_t kMaxStretches = 64;

// What one stretch of records gives, in file order, to be joined stretch after stretch.
struct Stretch {
  std::size_t begin = 0, end = 0;  // positions in the table
  std::size_t first_node = 0;      // ordinal of the stretch's first node
  std::size_t nodes = 0;
  std::vector<std::pair<StepId, StepId>> element_definitions;
  // Each set with the owner its record names (for the three material and profile kinds).
  struct Set {
    PropertySetNode node;
    std::optional<StepId> owner;
    bool has_owner_attribute = false;
  };
  std::vector<Set> sets;
  std::vector<std::pair<StepId, StepId>> element_type;  // (object, type)
  std::vector<std::pair<StepId, std::vector<StepId>>> type_sets;
  std::vector<std::size_t> unit_positions;
  Pools pools;
};

bool is_node_role(const KeywordRole& role) {
  return role.action == KeywordRole::Action::Record &&
         (role.c.rec == Rec::PropertyNode || role.c.rec == Rec::QuantityNode);
}

// Reads the records of one stretch. Nodes go straight into the graph's node table: at the
// stretch's own ordinals when the table was made for all nodes up front, else appended.
void read_stretch(const EntityTable& table, const std::vector<KeywordRole>& roles, Stretch& out,
                  NodeTable& nodes, bool preallocated) {
  ArgList args = new_arg_list(12);
  ArgList scratch = new_arg_list(12);
  HashMap<std::string_view, std::string_view> names;  // quoted name as written -> decoded
  std::size_t next_node = out.first_node;
  for (std::size_t i = out.begin; i < out.end; ++i) {
    const KeywordRole& role = roles[table.keyword_index(i)];
    if (!role) continue;
    if (role.action == KeywordRole::Action::Unit) {
      out.unit_positions.push_back(i);
      continue;
    }
    const StepId id = table.ids[i];
    const RecordText rec = table.record_at(i);
    split_args_into(rec.args, args);
    if (role.action == KeywordRole::Action::TypeObject) {
      if (args.size() < 6) continue;
      std::vector<StepId> sets = ref_list_arg(args, 5);
      if (!sets.empty()) out.type_sets.emplace_back(id, std::move(sets));
      continue;
    }
    const Classified& c = role.c;
    switch (c.rec) {
      case Rec::None:
        break;
      case Rec::DefinesByProperties: {
        if (args.size() < 6) break;
        const std::vector<StepId> defs = relating_definitions(args[5]);
        const std::vector<StepId> objects = ref_or_list_arg(args, 4);
        for (StepId o : objects) {
          for (StepId d : defs) out.element_definitions.emplace_back(o, d);
        }
        break;
      }
      case Rec::DefinesByType: {
        if (args.size() < 6) break;
        const std::optional<StepId> type = ref_value(args[5]);
        if (!type) break;
        for (StepId o : ref_or_list_arg(args, 4)) out.element_type.emplace_back(o, *type);
        break;
      }
      case Rec::PropertySet:
      case Rec::ElementQuantity:
      case Rec::MaterialProperties:
      case Rec::ExtendedMaterialProperties:
      case Rec::ProfileProperties: {
        const SetLayout layout = set_layout(c.rec);
        Stretch::Set& set = out.sets.emplace_back();
        set.node.name = name_arg(args, layout.name);
        set.node.members = ref_list_arg(args, layout.members);
        set.node.id = id;
        set.node.kind = layout.kind;
        if (layout.owner) {
          set.has_owner_attribute = true;
          set.owner = ref_arg(args, *layout.owner);
        }
        break;
      }
      case Rec::PropertyNode:
      case Rec::QuantityNode: {
        PropertyNode& node = preallocated ? nodes.slot(next_node++, id) : nodes.emplace(id);
        build_node(node, out.pools, c.kind, id, rec.keyword, args, scratch, names);
        break;
      }
    }
  }
}

}  // namespace

PropertyGraph PropertyGraph::build(const EntityTable& table, GraphScope scope) {
  return build(table, scope, ParallelFor());
}

PropertyGraph PropertyGraph::build(const EntityTable& table, GraphScope scope, const ParallelFor& parallel_for) {
  PropertyGraph g;
  g.scope = scope;
  g.element_definitions.reserve(16384);
  g.sets.reserve(3584);
  g.element_type.reserve(28672);
  g.type_sets.reserve(448);

  // Only the records of recognised keywords are looked at: the rest (geometry, mostly) cost
  // nothing per record.
  std::vector<KeywordRole> roles;
  roles.reserve(table.keywords().size());
  for (std::string_view kw : table.keywords()) roles.push_back(keyword_role(kw, scope));

  const std::size_t n = table.size();
  const std::size_t count =
      parallel_for && n >= 2 * kRecordsPerStretch ? std::min(kMaxStretches, n / kRecordsPerStretch) : 1;
  std::vector<Stretch> stretches(count);
  for (std::size_t k = 0; k < count; ++k) {
    stretches[k].begin = n / count * k;
    stretches[k].end = k + 1 == count ? n : n / count * (k + 1);
  }
  if (count == 1) {
    read_stretch(table, roles, stretches[0], g.nodes, false);
  } else {
    // Side by side: first how many nodes each stretch holds, so that each writes its nodes at
    // their final ordinals (file order), then the stretches themselves.
    parallel_for(count, [&](std::size_t k) {
      Stretch& st = stretches[k];
      for (std::size_t i = st.begin; i < st.end; ++i) st.nodes += is_node_role(roles[table.keyword_index(i)]);
    });
    std::size_t total = 0;
    for (Stretch& st : stretches) {
      st.first_node = total;
      total += st.nodes;
    }
    g.nodes.allocate(total);
    parallel_for(count, [&](std::size_t k) { read_stretch(table, roles, stretches[k], g.nodes, true); });
  }

  // Joined in file order, exactly as one pass over the records would have filled the graph,
  // with room made first for what all the stretches hold.
  std::size_t n_pairs = 0, n_sets = 0, n_typed = 0, n_type_sets = 0;
  for (const Stretch& st : stretches) {
    n_pairs += st.element_definitions.size();
    n_sets += st.sets.size();
    n_typed += st.element_type.size();
    n_type_sets += st.type_sets.size();
  }
  g.element_definitions.reserve(n_pairs);
  g.sets.reserve(n_sets);
  g.element_type.reserve(n_typed);
  g.type_sets.reserve(n_type_sets);
  // Each job fills fields of its own, walking the stretches in order; on a large table they run
  // side by side.
  UnitTable units;
  const std::function<void()> jobs[] = {
      [&] {
        for (Stretch& st : stretches) {
          g.element_definitions.insert(g.element_definitions.end(), st.element_definitions.begin(),
                                       st.element_definitions.end());
          for (Stretch::Set& set : st.sets) {
            const StepId id = set.node.id;
            g.sets.insert_or_assign(id, std::move(set.node));
            if (set.has_owner_attribute) note_definition(g, id, set.owner);
          }
        }
      },
      [&] {
        for (const Stretch& st : stretches)
          for (const auto& [object, type] : st.element_type) g.element_type[object] = type;
      },
      [&] {
        for (Stretch& st : stretches)
          for (auto& [type, sets] : st.type_sets) g.type_sets.emplace(type, std::move(sets));
      },
      [&] {
        ArgList args = new_arg_list(12);
        for (const Stretch& st : stretches) {
          for (std::size_t i : st.unit_positions) {
            const RecordText rec = table.record_at(i);
            split_args_into(rec.args, args);
            visit_unit_record(units, table.ids[i], rec.keyword, args);
          }
        }
      },
      [&] {
        for (Stretch& st : stretches) {
          g.text_pool.absorb(std::move(st.pools.text_pool));
          g.value_pool.absorb(std::move(st.pools.value_pool));
          g.id_pool.absorb(std::move(st.pools.id_pool));
        }
      },
      [&] { g.nodes.finish(parallel_for); },
  };
  constexpr std::size_t n_jobs = sizeof(jobs) / sizeof(jobs[0]);
  if (count > 1) {
    parallel_for(n_jobs, [&](std::size_t i) { jobs[i](); });
  } else {
    for (const auto& job : jobs) job();
  }
  if (scope.quantities) fill_unit_ids(g, units);
  return g;
}

}  // namespace brenlow
