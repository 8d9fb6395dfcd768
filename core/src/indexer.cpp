#include "indexer.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>

#include "header.h"
#include "mesh/body_representation.h"
#include "schema_names.h"
#include "source.h"
#include "units.h"
#include "util/clock.h"

namespace brenlow {

namespace {

// What the scan does with a record, decided once per distinct keyword.
enum class KeywordClass : std::uint8_t {
  // The IndexKind values, one to one.
  Product = 0, Storey, Site, Building, Project, Space, Application, SpatialContainment, Unit,
  Aggregation, Voids, DefinesByType, Nests, GroupAssignment, Fills, Representation,
  TypeObject = 16,
  SkipCandidate = 17,  // may count in skipped_product_types
  Ignore = 18,
};

bool starts_with(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool is_rel_keyword(std::string_view kw) { return kw.size() >= 6 && starts_with(kw, "IFCREL"); }

static_assert(static_cast<int>(KeywordClass::Representation) == static_cast<int>(IndexKind::Representation));

KeywordClass classify_keyword(std::string_view kw) {
  if (std::optional<IndexKind> k = index_kind(kw)) return static_cast<KeywordClass>(*k);
  if ((kw.size() >= 8 && starts_with(kw, "IFC") && ends_with(kw, "TYPE")) || kw == "IFCDOORSTYLE" ||
      kw == "IFCWINDOWSTYLE" || kw == "IFCTYPEOBJECT" || kw == "IFCTYPEPRODUCT")
    return KeywordClass::TypeObject;
  if (starts_with(kw, "IFC") && !is_rel_keyword(kw)) return KeywordClass::SkipCandidate;
  return KeywordClass::Ignore;
}

// A small direct-mapped memo of keyword classes: a model uses a few hundred distinct keywords,
// so nearly every record is answered by one cheap hash and one compare. A collision only costs
// a lookup in the (seeded) schema tables.
class KeywordMemo {
 public:
  KeywordClass get(std::string_view kw) {
    const std::size_t n = kw.size();
    std::uint64_t head = 0, tail = 0;
    std::memcpy(&head, kw.data(), n < 8 ? n : 8);
    std::memcpy(&tail, kw.data() + (n > 8 ? n - 8 : 0), n < 8 ? n : 8);
    const std::uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ ((tail + n) * 0xC2B2AE3D27D4EB4Full);
    Slot& s = slots_[h >> (64 - kBits)];
    if (s.len == n && s.head == head && s.tail == tail && (n <= 16 || same_middle(s.key, kw.data(), n)))
      return s.cls;
    s.key = kw.data();
    s.len = static_cast<std::uint32_t>(n);
    s.head = head;
    s.tail = tail;
    s.cls = classify_keyword(kw);
    return s.cls;
  }

 private:
  static constexpr unsigned kBits = 9;
  struct Slot {  // 32 bytes: the whole memo stays in L1
    const char* key = nullptr;
    std::uint32_t len = 0xFFFFFFFFu;
    KeywordClass cls = KeywordClass::Ignore;
    std::uint64_t head = 0, tail = 0;
  };
  // Bytes 8 .. n-8 of two keywords of the same length n > 16.
  static bool same_middle(const char* a, const char* b, std::size_t n) {
    for (std::size_t i = 8; i + 8 < n; i += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    return true;
  }
  Slot slots_[1u << kBits];
};

// Also a memo of the schema spelling per product keyword.
class SpellingMemo {
 public:
  const std::string& get(std::string_view kw) {
    auto it = map_.find(kw);
    if (it != map_.end()) return it->second;
    return map_.emplace(kw, canonical_spelling(kw)).first->second;
  }

 private:
  HashMap<std::string_view, std::string> map_;
};

std::optional<std::string> text_at(const ArgList& args, std::size_t i) {
  if (i >= args.size()) return std::nullopt;
  StepValue v = parse_value(args[i]);
  if (!v.is_text()) return std::nullopt;
  return std::move(v.text());
}

std::optional<StepId> ref_at(const ArgList& args, std::size_t i) {
  if (i >= args.size()) return std::nullopt;
  return parse_value(args[i]).as_ref();
}

std::optional<std::string_view> list_at(const ArgList& args, std::size_t i) {
  if (i >= args.size()) return std::nullopt;
  return parse_value(args[i]).as_list();
}

std::optional<std::string> enum_text(const StepValue& v) {
  if (!is_valid_utf8(v.slice())) return std::nullopt;
  return std::string(v.slice());
}

// Walk the storey's attributes from the last one back, skipping unset values and enumerations;
// the first other value is the elevation when it is a number.
std::optional<double> storey_elevation(const ArgList& args) {
  for (std::size_t i = args.size(); i-- > 0;) {
    StepValue v = parse_value(args[i]);
    if (v.is_unset() || v.is_enum()) continue;
    return v.as_real();
  }
  return std::nullopt;
}

// The enumeration at the keyword's PredefinedType position in the schema; none when the class has
// no such attribute there, the record is too short, or the value is no enumeration.
std::optional<std::string> predefined_type(std::string_view kw, const ArgList& args, SchemaVersion schema) {
  const std::optional<std::uint64_t> pos = predefined_type_index(schema, kw);
  if (!pos || *pos >= args.size()) return std::nullopt;
  StepValue v = parse_value(args[*pos]);
  if (!v.is_enum()) return std::nullopt;
  return enum_text(v);
}

void push_product_row_impl(ModelIndex& index, StepId id, std::string_view kw, const ArgList& args,
                           SchemaVersion schema, const std::string& entity) {
  if (args.empty()) return;
  StepValue guid = parse_value(args[0]);
  if (!guid.is_text()) return;
  ProductColumns& p = index.products;
  p.step_id.push_back(id);
  p.guid.push_back(std::move(guid.text()));
  p.entity.push_back(entity);
  p.name.push_back(text_at(args, 2));
  p.object_type.push_back(args.size() >= 5 ? text_at(args, 4) : std::nullopt);
  std::optional<std::string> tag;
  if (std::optional<std::uint64_t> pos = tag_index(kw); pos && *pos < args.size()) tag = text_at(args, *pos);
  p.tag.push_back(std::move(tag));
  p.predefined_type.push_back(predefined_type(kw, args, schema));
  p.representation.push_back(args.size() >= 7 ? ref_at(args, 6) : std::nullopt);
  ++index.type_counts[entity];
}

// A record that begins with a quoted 22-character GlobalId and a comma (leading space, tab, CR
// and LF skipped), that is not a relationship.
bool is_rooted(std::string_view kw, std::string_view args) {
  std::size_t q = 0;
  while (q < args.size() && (args[q] == ' ' || args[q] == '\t' || args[q] == '\r' || args[q] == '\n')) ++q;
  if (args.size() - q < 25) return false;
  if (args[q] != '\'' || args[q + 23] != '\'' || args[q + 24] != ',') return false;
  return !is_rel_keyword(kw);
}

struct RootedRecord {
  std::string_view keyword;
  StepId id;
  std::string_view args;
};

struct PendingNest {
  StepId parent, child;
  std::uint32_t position;
};
struct PendingGroup {
  StepId group, member;
};

std::string dangling_warning(std::uint64_t n) {
  return fmt::format(
      "{} IfcRelNests / IfcRelAssignsToGroup member row(s) name a record that is missing or has no "
      "GlobalId (dangling reference); those rows are left out of `nests` / `groups`.",
      n);
}

class Scanner {
 public:
  explicit Scanner(ModelIndex& index) : ix_(index) { args_.reserve(16); }

  void run(std::string_view bytes) {
    StepHeader header = parse_header(bytes);
    ix_.schema = std::move(header.schema);
    if (ix_.schema.empty()) {
      ix_.warnings.push_back(
          "no FILE_SCHEMA found in the HEADER section — the schema version is UNKNOWN and IFC4 "
          "attribute semantics are assumed. On an IFC2X3 file that mis-reads trailing attributes "
          "(predefined_type and friends).");
    }
    ix_.authoring_app = std::move(header.authoring_app);
    schema_ = schema_version_of(ix_.schema);

    const DataStart start = locate_data_section(bytes);
    DataWalkEnd end = walk_data_records(bytes, start.offset, [this](const RawRecord& rec) { on_record(rec); });
    ix_.parse_error = data_section_problem(start, end);

    storey_buildings();
    nest_and_group_guids();
    body_detection();
    std::vector<std::string> unit_warnings;
    ix_.unit_scale = resolve_length_unit(units_, unit_warnings);
    for (std::string& w : unit_warnings) ix_.warnings.push_back(std::move(w));
  }

 private:
  void split(std::string_view args) { split_args_into(args, args_); }

  void on_record(const RawRecord& rec) {
    const std::string_view kw = rec.type_name;
    if (is_rooted(kw, rec.args)) rooted_.push_back(RootedRecord{kw, rec.id, rec.args});
    const KeywordClass cls = memo_.get(kw);
    switch (cls) {
      case KeywordClass::Product:
        split(rec.args);
        push_product_row_impl(ix_, rec.id, kw, args_, schema_, spelling_.get(kw));
        return;
      case KeywordClass::Storey: {
        split(rec.args);
        std::optional<std::string> guid = text_at(args_, 0);
        if (!guid) return;
        StoreyColumns& s = ix_.storeys;
        s.step_id.push_back(rec.id);
        s.guid.push_back(std::move(*guid));
        s.name.push_back(text_at(args_, 2));
        s.elevation.push_back(storey_elevation(args_));
        s.building_step_id.push_back(std::nullopt);
        return;
      }
      case KeywordClass::Site:
        split(rec.args);
        if (auto g = text_at(args_, 0)) ix_.sites[rec.id] = std::move(*g);
        return;
      case KeywordClass::Building:
        split(rec.args);
        if (auto g = text_at(args_, 0)) ix_.buildings[rec.id] = std::move(*g);
        return;
      case KeywordClass::Project:
        split(rec.args);
        if (auto name = text_at(args_, 2)) ix_.project_name = std::move(*name);
        if (auto g = text_at(args_, 0)) ix_.projects[rec.id] = std::move(*g);
        return;
      case KeywordClass::Space:
        split(rec.args);
        if (auto g = text_at(args_, 0)) {
          ix_.spaces[rec.id] = std::move(*g);
          push_product_row_impl(ix_, rec.id, kw, args_, schema_, spelling_.get(kw));
        }
        return;
      case KeywordClass::Application:
        split(rec.args);
        if (auto app = text_at(args_, 2)) ix_.authoring_app = std::move(*app);
        return;
      case KeywordClass::SpatialContainment: {
        split(rec.args);
        if (args_.size() < 6) return;
        auto list = list_at(args_, 4);
        auto structure = ref_at(args_, 5);
        if (!list || !structure) return;
        for (StepId child : parse_ref_list(*list)) {
          ix_.contained_in.child.push_back(child);
          ix_.contained_in.structure.push_back(*structure);
        }
        return;
      }
      case KeywordClass::Unit:
        split(rec.args);
        visit_unit_record(units_, rec.id, kw, args_);
        return;
      case KeywordClass::Aggregation: {
        split(rec.args);
        if (args_.size() < 6) return;
        auto parent = ref_at(args_, 4);
        auto list = list_at(args_, 5);
        if (!parent || !list) return;
        for (StepId child : parse_ref_list(*list)) {
          ix_.aggregates.child.push_back(child);
          ix_.aggregates.parent.push_back(*parent);
        }
        return;
      }
      case KeywordClass::Voids: {
        split(rec.args);
        if (args_.size() < 6) return;
        auto host = ref_at(args_, 4);
        auto opening = ref_at(args_, 5);
        if (!host || !opening) return;
        ix_.voids.opening.push_back(*opening);
        ix_.voids.host.push_back(*host);
        return;
      }
      case KeywordClass::DefinesByType: {
        split(rec.args);
        if (args_.size() < 6) return;
        auto list = list_at(args_, 4);
        auto type = ref_at(args_, 5);
        if (!list || !type) return;
        for (StepId product : parse_ref_list(*list)) {
          ix_.defines_by_type.product.push_back(product);
          ix_.defines_by_type.type.push_back(*type);
        }
        return;
      }
      case KeywordClass::Nests: {
        split(rec.args);
        std::vector<StepId> parent = arg_refs(args_, 4, false);
        if (parent.empty()) return;
        std::vector<StepId> children = arg_refs(args_, 5, true);
        for (std::size_t i = 0; i < children.size(); ++i)
          pending_nests_.push_back(PendingNest{parent[0], children[i], static_cast<std::uint32_t>(i)});
        return;
      }
      case KeywordClass::GroupAssignment: {
        const RelDescriptor* d = rel_descriptor(kw);
        if (!d) return;
        split(rec.args);
        std::vector<StepId> group = arg_refs(args_, d->anchor_index, d->anchor_is_set);
        if (group.empty()) return;
        for (StepId member : arg_refs(args_, d->participants_index, d->participants_is_set))
          pending_groups_.push_back(PendingGroup{group[0], member});
        return;
      }
      case KeywordClass::Fills: {
        split(rec.args);
        std::vector<StepId> opening = arg_refs(args_, 4, false);
        std::vector<StepId> element = arg_refs(args_, 5, false);
        if (opening.empty() || element.empty()) return;
        ix_.fills.opening.push_back(opening[0]);
        ix_.fills.element.push_back(element[0]);
        return;
      }
      case KeywordClass::Representation:
        store_[rec.id] = RecordText{kw, rec.args};
        return;
      case KeywordClass::TypeObject: {
        split(rec.args);
        std::optional<std::string> guid = text_at(args_, 0);
        if (!guid) return;
        TypeObjectColumns& t = ix_.type_objects;
        t.step_id.push_back(rec.id);
        t.entity.push_back(spelling_.get(kw));
        t.guid.push_back(std::move(*guid));
        t.name.push_back(text_at(args_, 2));
        return;
      }
      case KeywordClass::SkipCandidate:
        count_if_product_shaped(kw, rec.args);
        return;
      case KeywordClass::Ignore:
        return;
    }
  }

  // A record outside the index kinds that looks like a product: a GlobalId first, at least seven
  // attributes, ObjectType unset or a string, ObjectPlacement and Representation each unset or a
  // reference, and at least one of them a reference.
  void count_if_product_shaped(std::string_view kw, std::string_view args) {
    if (args.size() < 24 || args[0] != '\'' || args[23] != '\'') return;
    split(args);
    if (args_.size() < 7) return;
    StepValue object_type = parse_value(args_[4]);
    if (!object_type.is_unset() && !object_type.is_text()) return;
    StepValue placement = parse_value(args_[5]);
    StepValue representation = parse_value(args_[6]);
    if (!(placement.is_unset() || placement.is_ref()) || !(representation.is_unset() || representation.is_ref()))
      return;
    if (!placement.is_ref() && !representation.is_ref()) return;
    // Keywords are identifier characters, hence ASCII: always valid text.
    ++ix_.skipped_product_types[std::string(kw)];
  }

  void storey_buildings() {
    const AggregatesColumns& a = ix_.aggregates;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (ix_.buildings.contains(a.parent[i])) {
        ix_.storey_building.storey.push_back(a.child[i]);
        ix_.storey_building.building.push_back(a.parent[i]);
      }
    }
    // Each storey row names the building of the first pair that lists it.
    if (ix_.storeys.size() == 0 || ix_.storey_building.size() == 0) return;
    HashMap<StepId, StepId> building_of;
    building_of.reserve(ix_.storey_building.size());
    for (std::size_t i = 0; i < ix_.storey_building.size(); ++i)
      building_of.try_emplace(ix_.storey_building.storey[i], ix_.storey_building.building[i]);
    for (std::size_t i = 0; i < ix_.storeys.size(); ++i) {
      auto it = building_of.find(ix_.storeys.step_id[i]);
      if (it != building_of.end()) ix_.storeys.building_step_id[i] = it->second;
    }
  }

  void nest_and_group_guids() {
    if (pending_nests_.empty() && pending_groups_.empty()) return;
    HashSet<StepId> wanted;
    wanted.reserve(2 * (pending_nests_.size() + pending_groups_.size()));
    for (const PendingNest& n : pending_nests_) {
      wanted.insert(n.parent);
      wanted.insert(n.child);
    }
    for (const PendingGroup& g : pending_groups_) {
      wanted.insert(g.group);
      wanted.insert(g.member);
    }
    struct Named {
      std::string guid;
      std::string_view keyword;
    };
    HashMap<StepId, Named> named;
    named.reserve(wanted.size());
    for (const RootedRecord& r : rooted_) {
      if (!wanted.contains(r.id)) continue;
      split(r.args);
      if (auto g = text_at(args_, 0)) named[r.id] = Named{std::move(*g), r.keyword};
    }
    std::uint64_t dangling = 0;
    for (const PendingNest& n : pending_nests_) {
      auto p = named.find(n.parent);
      auto c = named.find(n.child);
      if (p == named.end() || c == named.end()) {
        ++dangling;
        continue;
      }
      NestsColumns& out = ix_.nests;
      out.parent.push_back(n.parent);
      out.child.push_back(n.child);
      out.position.push_back(n.position);
      out.parent_guid.push_back(p->second.guid);
      out.child_guid.push_back(c->second.guid);
    }
    for (const PendingGroup& g : pending_groups_) {
      auto gr = named.find(g.group);
      auto m = named.find(g.member);
      if (gr == named.end() || m == named.end()) {
        ++dangling;
        continue;
      }
      GroupsColumns& out = ix_.groups;
      out.group.push_back(g.group);
      out.member.push_back(g.member);
      out.group_guid.push_back(gr->second.guid);
      out.group_entity.push_back(spelling_.get(gr->second.keyword));
      out.member_guid.push_back(m->second.guid);
    }
    if (dangling > 0) {
      std::string w = dangling_warning(dangling);
      std::string line = "brenlow: " + w + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      ix_.warnings.push_back(std::move(w));
    }
  }

  void body_detection() {
    ProductColumns& p = ix_.products;
    p.has_body.assign(p.size(), false);
    p.body_rep_type.assign(p.size(), std::nullopt);
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (!p.representation[i]) continue;
      std::optional<BodySelection> sel = select_body_representation_scan(store_, *p.representation[i]);
      if (!sel) continue;
      p.has_body[i] = true;
      p.body_rep_type[i] = std::move(sel->rep_type);
    }
  }

  ModelIndex& ix_;
  SchemaVersion schema_ = SchemaVersion::Ifc4;
  ArgList args_;
  KeywordMemo memo_;
  SpellingMemo spelling_;
  RepresentationStore store_;
  std::vector<RootedRecord> rooted_;
  std::vector<PendingNest> pending_nests_;
  std::vector<PendingGroup> pending_groups_;
  UnitTable units_;
};

}  // namespace

void push_product_row(ModelIndex& index, StepId id, std::string_view keyword, const ArgList& args,
                      SchemaVersion schema) {
  push_product_row_impl(index, id, keyword, args, schema, canonical_spelling(keyword));
}

ModelIndex build_index(std::string_view bytes) {
  ModelIndex index;
  auto scanner = std::make_unique<Scanner>(index);
  scanner->run(bytes);
  return index;
}

Result<IndexIfcResult, IndexIfcError> index_ifc(std::string_view path, const RunUnlocked& run_unlocked) {
  auto opened = open_source(path);
  if (!opened) return std::unexpected(IndexIfcError{IndexIfcError::Kind::Open, std::move(opened.error())});
  IndexIfcResult out;
  out.open_ms = opened->open_ms;
  out.size_bytes = opened->source.size();
  const MonoTime t0 = mono_now();
  {
    SourceBytes source = std::move(opened->source);
    auto work = [&] { out.index = build_index(source.bytes()); };
    if (run_unlocked)
      run_unlocked(work);
    else
      work();
    out.index_ms = ms_since(t0);
  }
  if (out.index.parse_error) {
    return std::unexpected(IndexIfcError{
        IndexIfcError::Kind::Truncated,
        fmt::format("brenlow: refusing a truncated IFC ({}): {}", path, *out.index.parse_error)});
  }
  return out;
}

IdGuidLists collect_id_guids(const HashMap<StepId, std::string>& map) {
  IdGuidLists out;
  out.step_id.reserve(map.size());
  out.guid.reserve(map.size());
  for (const auto& [id, guid] : map) out.step_id.push_back(id);
  for (StepId id : out.step_id) out.guid.push_back(map.at(id));
  return out;
}

}  // namespace brenlow
