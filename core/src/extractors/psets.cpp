#include "extractors/psets.h"

#include <algorithm>

#include "extractors/set_walk.h"
#include "extractors/type_names.h"
#include "util/numfmt.h"
#include "util/result.h"

namespace brenlow {

// ---------------------------------------------------------------------------------------------
// Value texts

std::optional<std::string> value_text(std::string_view text) {
  std::string_view t = trim_value_blanks(text);
  if (t.empty() || t == "$" || t == "*") return std::nullopt;
  StepValue v = parse_value(t);
  switch (v.kind()) {
    case StepValue::Kind::Text:
      return std::move(v.text());
    case StepValue::Kind::Ref:
      return "#" + std::to_string(v.ref());
    case StepValue::Kind::Real:
      // Whole numbers come out without a fraction, everything else as the shortest round-trip
      // decimal; both are what fmt_double writes.
      return fmt_double(v.real());
    case StepValue::Kind::Enum:
    case StepValue::Kind::List:
    case StepValue::Kind::Raw: {
      // An enumeration without its dots; a list or a raw token as written.
      const std::string_view s = v.kind() == StepValue::Kind::Enum ? v.slice() : t;
      if (!is_valid_utf8(s)) return std::nullopt;
      return std::string(s);
    }
    case StepValue::Kind::Null:
    case StepValue::Kind::Derived:
      return std::nullopt;
  }
  return std::nullopt;
}

RenderedText render_property_value(std::optional<std::string_view> text) {
  if (!text) return {};
  std::string_view t = trim_value_blanks(*text);
  if (t.empty() || t == "$" || t == "*") return {};
  if (t.size() > 4 && istarts_with(t, "IFC") && t.back() == ')') {
    const std::size_t open = t.find('(');
    if (open != std::string_view::npos) {
      std::string_view keyword = t.substr(0, open);
      std::string_view inner = trim_value_blanks(t.substr(open + 1, t.size() - 1 - (open + 1)));
      RenderedText r{value_text(inner), canonical_type_name(keyword)};
      if (r.value && r.value->size() == 1) {
        const char c = (*r.value)[0];
        if (*r.value_type == "IfcBoolean") {
          if (c == 'T') *r.value = "True";
          if (c == 'F') *r.value = "False";
        } else if (*r.value_type == "IfcLogical") {
          if (c == 'T') *r.value = "True";
          if (c == 'F') *r.value = "False";
          if (c == 'U') *r.value = "UNKNOWN";
        }
      }
      return r;
    }
  }
  return RenderedText{value_text(t), std::nullopt};
}

std::string join_property_path(const std::vector<std::string_view>& path, std::string_view name) {
  std::string out;
  for (std::string_view p : path) {
    out.append(p);
    out.push_back('.');
  }
  out.append(name);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The extractor

namespace {

std::string unhandled_type(std::string_view keyword) {
  std::string out = "unhandled:";
  if (!is_valid_utf8(keyword)) return out + "IFCPROPERTY?";
  for (char c : keyword) out.push_back(static_cast<char>(ascii_upper(static_cast<unsigned char>(c))));
  return out;
}

// The value of several rendered values: the present ones joined by ", ", and the first type.
RenderedText join_rendered(std::span<const ValueText> values) {
  RenderedText out;
  for (const ValueText& v : values) {
    RenderedText r = render_property_value(v.raw);
    if (r.value) {
      if (out.value) {
        out.value->append(", ");
        out.value->append(*r.value);
      } else {
        out.value = std::move(r.value);
      }
    }
    if (!out.value_type && r.value_type) out.value_type = std::move(r.value_type);
  }
  return out;
}

std::optional<RenderedText> render_node(const PropertyNode& n) {
  switch (n.kind) {
    case NodeKind::SingleValue:
      if (n.values.empty()) return RenderedText{};
      return render_property_value(n.values[0].raw);
    case NodeKind::EnumeratedValue:
    case NodeKind::ListValue:
      return join_rendered(n.values);
    case NodeKind::BoundedValue: {
      auto at = [&](std::size_t i) {
        return i < n.values.size() ? render_property_value(n.values[i].raw) : RenderedText{};
      };
      RenderedText lower = at(0), upper = at(1), set_point = at(2);
      RenderedText out;
      if (lower.value || upper.value) {
        std::string v = lower.value.value_or("");
        v += "..";
        v += upper.value.value_or("");
        if (set_point.value) {
          v += '@';
          v += *set_point.value;
        }
        out.value = std::move(v);
      } else if (set_point.value) {
        out.value = "@" + *set_point.value;
      }
      out.value_type = std::move(upper.value_type);
      return out;
    }
    case NodeKind::TableValue: {
      std::vector<RenderedText> defining, defined;
      for (const ValueText& v : n.defining_values) defining.push_back(render_property_value(v.raw));
      for (const ValueText& v : n.values) defined.push_back(render_property_value(v.raw));
      RenderedText out;
      const std::size_t count = std::min(defining.size(), defined.size());
      for (std::size_t i = 0; i < count; ++i) {
        std::string pair = defining[i].value.value_or("?");
        pair += "=>";
        pair += defined[i].value.value_or("?");
        if (out.value) {
          out.value->append(", ");
          out.value->append(pair);
        } else {
          out.value = std::move(pair);
        }
      }
      for (RenderedText& d : defined) {
        if (d.value_type) {
          out.value_type = std::move(d.value_type);
          break;
        }
      }
      return out;
    }
    case NodeKind::ReferenceValue:
    case NodeKind::OtherPropertyValue:
      return RenderedText{std::nullopt, unhandled_type(n.keyword)};
    default:
      return std::nullopt;  // complex properties and quantities are never rows
  }
}

// The rendering of every node, indexed by its ordinal, kept compact: the value texts in one
// buffer, each of the few distinct value types once. A single value is a pure function of its
// text, and models repeat the same texts (flags, standard labels, common sizes) over and over:
// each distinct text of a single value is rendered once.
class Cache {
 public:
  explicit Cache(const NodeTable& nodes) {
    cells_.resize(nodes.size());
    types_.emplace_back();  // index 0: no type
    HashMap<std::string_view, Cell> single;
    for (const PropertyNode& node : nodes) {
      if (node.kind == NodeKind::SingleValue && !node.values.empty()) {
        auto [it, added] = single.try_emplace(node.values[0].raw);
        if (added) it->second = cell_of(render_property_value(node.values[0].raw));
        cells_[node.ordinal] = it->second;
        continue;
      }
      std::optional<RenderedText> r = render_node(node);
      if (r) cells_[node.ordinal] = cell_of(*r);
    }
  }

  // The value and value type of a node; both absent for a node that renders to nothing.
  std::optional<std::string_view> value(std::uint64_t ordinal) const {
    const Cell& c = cells_[ordinal];
    if (!c.has_value) return std::nullopt;
    return std::string_view(values_).substr(c.value_offset, c.value_length);
  }
  std::optional<std::string_view> value_type(std::uint64_t ordinal) const {
    const Cell& c = cells_[ordinal];
    if (c.type == 0) return std::nullopt;
    return std::string_view(types_[c.type]);
  }

 private:
  struct Cell {
    std::uint64_t value_offset = 0;
    std::uint64_t value_length = 0;
    std::uint32_t type = 0;
    bool has_value = false;
  };

  Cell cell_of(const RenderedText& r) {
    Cell c;
    if (r.value) {
      c.has_value = true;
      c.value_offset = values_.size();
      c.value_length = r.value->size();
      values_.append(*r.value);
    }
    if (r.value_type) {
      auto [it, added] = type_index_.try_emplace(*r.value_type, types_.size());
      if (added) types_.push_back(*r.value_type);
      c.type = it->second;
    }
    return c;
  }

  std::vector<Cell> cells_;
  std::string values_;
  std::vector<std::string> types_;
  HashMap<std::string, std::uint32_t> type_index_;
};

// Per-walk state: the rows, the cache, the row owner and the set being walked.
struct WalkContext {
  const PropertyGraph& graph;
  const Cache& cache;
  PsetRows& rows;
  std::string_view guid;
  const PropertySetNode* set = nullptr;
  std::vector<std::string_view> path;
  std::size_t budget = 0;
};

void push_row(WalkContext& ctx, const PropertyNode& n, RowSource source) {
  PsetRows& r = ctx.rows;
  r.guid.push_back(ctx.guid);
  r.pset_name.push_back(ctx.set->name);
  for (std::string_view p : ctx.path) {
    r.prop_name.append_part(p);
    r.prop_name.append_part('.');
  }
  r.prop_name.append_part(n.name);
  r.prop_name.end_row();
  r.value.push_back(ctx.cache.value(n.ordinal));
  r.value_type.push_back(ctx.cache.value_type(n.ordinal));
  r.source.push_back(source);
}

// The key of a property: set name, tab, dotted name.
void make_key(std::string& key, std::string_view set_name, const std::vector<std::string_view>& path,
              std::string_view name) {
  key.assign(set_name);
  key.push_back('\t');
  for (std::string_view p : path) {
    key.append(p);
    key.push_back('.');
  }
  key.append(name);
}

}  // namespace

namespace psets {

PsetRows build_from_graph(const PropertyGraph& graph, const GuidIndex& guids) {
  if (!graph.scope.properties) {
    throw InternalFault{"psets::build_from_graph needs a PropertyGraph built with properties in scope"};
  }

  // Every node rendered once; every row of a shared property reuses its cell.
  const Cache cache(graph.nodes);

  PsetRows rows;
  const std::size_t room = 8 * graph.element_definitions.size() + 4 * graph.element_type.size();
  // Room for the texts of typical rows too: what is not written is never touched.
  rows.guid.reserve(room, 22 * room);  // GlobalIds are 22 bytes
  rows.pset_name.reserve(room, 32 * room);
  rows.prop_name.reserve(room, 32 * room);
  rows.value.reserve(room, 16 * room);
  rows.value_type.reserve(room, 16 * room);
  rows.source.reserve(room);

  WalkContext ctx{graph, cache, rows, {}, nullptr, {}, 0};
  set_walk::walk_sets(
      ctx, guids, SetKind::PropertySet,
      [&](StepId member, auto&& leaf) {
        set_walk::visit_tree(
            ctx, member, 0, NodeKind::ComplexProperty, [](NodeKind k) { return is_quantity_kind(k); }, leaf);
      },
      [&](std::string& key, const PropertyNode& n) { make_key(key, ctx.set->name, ctx.path, n.name); },
      [&](const PropertyNode& n, RowSource source) { push_row(ctx, n, source); });
  return rows;
}

}  // namespace psets
}  // namespace brenlow
