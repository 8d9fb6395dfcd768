#include "extractors/property_graph.h"

#include <algorithm>
#include <array>
#include <stdexcept>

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
  if (t.size() > 4 && istarts_with(t, "IFC") && t.back() == ')') {
    const std::size_t open = t.find('(');
    if (open != std::string_view::npos) {
      std::string_view kw = t.substr(0, open);
      if (is_valid_utf8(kw)) v.type_keyword = trim_unicode_whitespace(kw);
    }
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

std::vector<StepId> ref_items(std::string_view inner) { return parse_ref_list(inner); }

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

const PropertyNode& NodeTable::at(StepId id) const {
  const PropertyNode* n = find(id);
  if (!n) throw std::out_of_range("no property node with this id");
  return *n;
}

PropertyNode& NodeTable::emplace() {
  if (size_ >= kAbsent) throw InternalFault{"too many property nodes"};
  if (size_ % kChunk == 0) chunks_.push_back(std::make_unique<PropertyNode[]>(kChunk));
  PropertyNode& node = chunks_.back()[size_ % kChunk];
  node.ordinal = size_++;
  return node;
}

void NodeTable::finish() {
  page_of_.clear();
  slots_.clear();
  index_.clear();
  paged_ = false;
  if (size_ == 0) return;
  for (const PropertyNode& n : *this) page_of_.try_emplace(n.id >> kPageBits, page_of_.size());
  // Pages cost 4 bytes per id they cover: take them while that stays within 64 bytes per node,
  // a fraction of what the nodes themselves take.
  if (page_of_.size() * kPageSize <= 16 * size_ + 65536) {
    paged_ = true;
    slots_.assign(page_of_.size() * kPageSize, kAbsent);
    for (const PropertyNode& n : *this) {
      slots_[page_of_.at(n.id >> kPageBits) * kPageSize + (n.id & (kPageSize - 1))] =
          static_cast<std::uint32_t>(n.ordinal);
    }
    return;
  }
  page_of_.clear();
  index_.reserve(size_);
  for (const PropertyNode& n : *this) index_.insert_or_assign(n.id, static_cast<std::uint32_t>(n.ordinal));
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
  return parse_value(args[i]).as_ref();
}

std::string name_arg(const ArgList& args, std::size_t i) {
  if (i >= args.size()) return {};
  StepValue v = parse_value(args[i]);
  if (!v.is_text()) return {};
  return std::move(v.text());
}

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
// the graph's text pool.
std::string_view node_name(PropertyGraph& g, const ArgList& args) {
  if (args.empty()) return {};
  const std::string_view t = args[0];
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
    const std::string_view inner = t.substr(1, t.size() - 2);
    if (plain_string(inner)) return inner;
  }
  StepValue v = parse_value(t);
  if (!v.is_text()) return {};
  return store_text(g.text_pool, v.text());
}

// The references of a list argument; none when it is not a list.
std::vector<StepId> ref_list_arg(const ArgList& args, std::size_t i) {
  if (i >= args.size()) return {};
  StepValue v = parse_value(args[i]);
  if (!v.is_list()) return {};
  return ref_items(v.slice());
}

// The items of a list argument, each with its typed-value keyword, kept in the graph.
std::span<const ValueText> items_arg(PropertyGraph& g, const ArgList& args, std::size_t i,
                                     ArgList& scratch) {
  if (i >= args.size() || !parse_value(args[i]).is_list()) return {};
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
  StepValue v = parse_value(args[i]);
  if (v.is_ref()) return {v.ref()};
  if (v.is_list()) return ref_items(v.slice());
  return {};
}

// RelatingPropertyDefinition: a reference, a list, or IFCPROPERTYSETDEFINITIONSET(...).
std::vector<StepId> relating_definitions(std::string_view text) {
  StepValue v = parse_value(text);
  if (v.is_ref()) return {v.ref()};
  if (v.is_list()) return ref_items(v.slice());
  if (!v.is_raw()) return {};
  static constexpr std::string_view kSet = "IFCPROPERTYSETDEFINITIONSET";
  std::string_view t = trim_blanks(text);
  if (t.size() < kSet.size() + 1 || !istarts_with(t, kSet)) return {};
  std::string_view rest = trim_blanks(t.substr(kSet.size()));
  if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return {};
  StepValue inner = parse_value(trim_blanks(rest.substr(1, rest.size() - 2)));
  if (inner.is_list()) return ref_items(inner.slice());
  if (inner.is_ref()) return {inner.ref()};
  return {};
}

constexpr std::string_view kMeasureKeywords[] = {
    "IFCLENGTHMEASURE", "IFCAREAMEASURE", "IFCVOLUMEMEASURE",
    "IFCCOUNTMEASURE",  "IFCMASSMEASURE", "IFCTIMEMEASURE",
};

// Fills `node`, a fresh slot of the node table.
void build_node(PropertyNode& node, PropertyGraph& g, NodeKind kind, StepId id,
                std::string_view keyword, const ArgList& args, ArgList& scratch) {
  node.kind = kind;
  node.id = id;
  node.keyword = keyword;
  node.name = node_name(g, args);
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

PropertyGraph PropertyGraph::build(const EntityTable& table, GraphScope scope) {
  PropertyGraph g;
  g.scope = scope;
  g.element_definitions.reserve(16384);
  g.sets.reserve(3584);
  g.element_type.reserve(28672);
  g.type_sets.reserve(448);
  UnitTable units;

  const bool want_properties = scope.properties || scope.material_properties;
  ArgList args = new_arg_list(12);
  ArgList scratch = new_arg_list(12);

  for (StepId id : table.ids) {
    auto rec = get_record(table, id);
    if (!rec) continue;
    const std::string_view kw = rec->keyword;

    if (scope.quantities && is_unit_entity(kw)) {
      split_args_into(rec->args, args);
      visit_unit_record(units, id, kw, args);
      continue;
    }
    if (kw.size() < 8 || !istarts_with(kw, "IFC")) continue;

    const Classified c = classify(kw);
    switch (c.rec) {
      case Rec::None: {
        if (!is_type_object_keyword(kw)) break;
        split_args_into(rec->args, args);
        if (args.size() < 6) break;
        std::vector<StepId> sets = ref_list_arg(args, 5);
        if (!sets.empty()) g.type_sets.emplace(id, std::move(sets));
        break;
      }
      case Rec::DefinesByProperties: {
        split_args_into(rec->args, args);
        if (args.size() < 6) break;
        const std::vector<StepId> defs = relating_definitions(args[5]);
        const std::vector<StepId> objects = ref_or_list_arg(args, 4);
        for (StepId o : objects) {
          for (StepId d : defs) g.element_definitions.emplace_back(o, d);
        }
        break;
      }
      case Rec::DefinesByType: {
        split_args_into(rec->args, args);
        if (args.size() < 6) break;
        const std::optional<StepId> type = parse_value(args[5]).as_ref();
        if (!type) break;
        for (StepId o : ref_or_list_arg(args, 4)) g.element_type[o] = *type;
        break;
      }
      case Rec::PropertySet:
      case Rec::ElementQuantity:
      case Rec::MaterialProperties:
      case Rec::ExtendedMaterialProperties:
      case Rec::ProfileProperties: {
        const SetLayout layout = set_layout(c.rec);
        const bool admitted = layout.kind == SetKind::PropertySet       ? scope.properties
                              : layout.kind == SetKind::ElementQuantity ? scope.quantities
                                                                        : scope.material_properties;
        if (!admitted) break;
        split_args_into(rec->args, args);
        PropertySetNode set;
        set.name = name_arg(args, layout.name);
        set.members = ref_list_arg(args, layout.members);
        set.id = id;
        set.kind = layout.kind;
        g.sets.insert_or_assign(id, std::move(set));
        if (layout.owner) note_definition(g, id, ref_arg(args, *layout.owner));
        break;
      }
      case Rec::PropertyNode:
      case Rec::QuantityNode: {
        const bool admitted = c.rec == Rec::PropertyNode ? want_properties : scope.quantities;
        if (!admitted) break;
        split_args_into(rec->args, args);
        build_node(g.nodes.emplace(), g, c.kind, id, kw, args, scratch);
        break;
      }
    }
  }

  g.nodes.finish();
  if (scope.quantities) fill_unit_ids(g, units);
  return g;
}

}  // namespace brenlow
