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
  if (t.size() > 4 && istarts_with(t, "IFC")) {
    if (const std::optional<TypedParam> typed = split_typed_param(t)) {
      RenderedText r{value_text(typed->value), canonical_type_name(typed->keyword)};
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
// each distinct text of a single value is rendered once. A large table is rendered in runs of
// consecutive ordinals side by side, each run with texts of its own.
class Cache {
 public:
  static constexpr std::size_t kNodesPerRun = 8192;
  static constexpr std::size_t kMaxRuns = 64;

  Cache(const NodeTable& nodes, const ParallelFor& parallel_for) {
    cells_.resize(nodes.size());
    const std::size_t runs =
        parallel_for ? std::clamp<std::size_t>(nodes.size() / kNodesPerRun, 1, kMaxRuns) : 1;
    runs_.resize(runs);
    set_walk::run_parts(parallel_for, runs, [&](std::size_t r) {
      render(nodes, static_cast<std::uint16_t>(r), nodes.size() * r / runs, nodes.size() * (r + 1) / runs);
    });
  }

  // The value and value type of a node; both absent for a node that renders to nothing.
  std::optional<std::string_view> value(std::uint64_t ordinal) const {
    const Cell& c = cells_[ordinal];
    if (!c.has_value) return std::nullopt;
    return std::string_view(runs_[c.run].values).substr(c.value_offset, c.value_length);
  }
  std::optional<std::string_view> value_type(std::uint64_t ordinal) const {
    const Cell& c = cells_[ordinal];
    if (c.type == 0) return std::nullopt;
    return std::string_view(runs_[c.run].types[c.type]);
  }

 private:
  struct Cell {
    std::uint64_t value_offset = 0;
    std::uint64_t value_length = 0;
    std::uint32_t type = 0;
    std::uint16_t run = 0;
    bool has_value = false;
  };
  struct Run {
    std::string values;
    std::vector<std::string> types{std::string()};  // index 0: no type
    HashMap<std::string, std::uint32_t> type_index;
  };

  void render(const NodeTable& nodes, std::uint16_t run, std::size_t begin, std::size_t end) {
    Run& out = runs_[run];
    HashMap<std::string_view, Cell> single;
    for (std::size_t ordinal = begin; ordinal < end; ++ordinal) {
      const PropertyNode& node = nodes[ordinal];
      if (node.kind == NodeKind::SingleValue && !node.values.empty()) {
        auto [it, added] = single.try_emplace(node.values[0].raw);
        if (added) it->second = cell_of(out, run, render_property_value(node.values[0].raw));
        cells_[ordinal] = it->second;
        continue;
      }
      std::optional<RenderedText> r = render_node(node);
      if (r) cells_[ordinal] = cell_of(out, run, *r);
    }
  }

  static Cell cell_of(Run& out, std::uint16_t run, const RenderedText& r) {
    Cell c;
    c.run = run;
    if (r.value) {
      c.has_value = true;
      c.value_offset = out.values.size();
      c.value_length = r.value->size();
      out.values.append(*r.value);
    }
    if (r.value_type) {
      auto [it, added] = out.type_index.try_emplace(*r.value_type, out.types.size());
      if (added) out.types.push_back(*r.value_type);
      c.type = it->second;
    }
    return c;
  }

  std::vector<Cell> cells_;
  std::vector<Run> runs_;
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
  return build_from_graph(graph, guids, ParallelFor());
}

PsetRows build_from_graph(const PropertyGraph& graph, const GuidIndex& guids,
                          const ParallelFor& parallel_for) {
  if (!graph.scope.properties) {
    throw InternalFault{"psets::build_from_graph needs a PropertyGraph built with properties in scope"};
  }

  // Every node rendered once; every row of a shared property reuses its cell.
  const Cache cache(graph.nodes, parallel_for);

  auto new_ctx = [&](PsetRows& rows, std::size_t pairs) {
    if (pairs) {
      // Room for the texts of typical rows too: what is not written is never touched.
      const std::size_t room = 8 * pairs;
      rows.guid.reserve(room, 22 * room);  // GlobalIds are 22 bytes
      rows.pset_name.reserve(room, 32 * room);
      rows.prop_name.reserve(room, 32 * room);
      rows.value.reserve(room, 16 * room);
      rows.value_type.reserve(room, 16 * room);
      rows.source.reserve(room);
    }
    return WalkContext{graph, cache, rows, {}, nullptr, {}, 0};
  };
  PsetRows rows;
  set_walk::walk_sets(
      rows, graph, guids, SetKind::PropertySet, parallel_for, new_ctx,
      [](WalkContext& ctx, StepId member, auto&& leaf) {
        set_walk::visit_tree(
            ctx, member, 0, NodeKind::ComplexProperty, [](NodeKind k) { return is_quantity_kind(k); }, leaf);
      },
      [](WalkContext& ctx, std::string& key, const PropertyNode& n) {
        make_key(key, ctx.set->name, ctx.path, n.name);
      },
      [](WalkContext& ctx, const PropertyNode& n, RowSource source) { push_row(ctx, n, source); },
      [&](PsetRows& out, std::vector<PsetRows>& parts) {
        set_walk::join_parts(out, parts, parallel_for, &PsetRows::guid, &PsetRows::pset_name,
                             &PsetRows::prop_name, &PsetRows::value, &PsetRows::value_type,
                             &PsetRows::source);
      });
  return rows;
}

}  // namespace psets
}  // namespace brenlow
