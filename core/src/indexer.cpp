#include "indexer.h"

#include <atomic>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <tuple>

#include "body_representation.h"
#include "data_pieces.h"
#include "header.h"
#include "repeated_ids.h"
#include "schema_names.h"
#include "source.h"
#include "units.h"
#include "util/clock.h"
#include "util/pool.h"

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
  struct Slot;

 public:
  KeywordClass get(std::string_view kw) { return slot(kw).cls; }

  // The keyword's slot: its class, and `row_kind`, free for the caller (reset when the slot is
  // taken over by another keyword).
  Slot& slot(std::string_view kw) {
    const std::size_t n = kw.size();
    std::uint64_t head = 0, tail = 0;
    std::memcpy(&head, kw.data(), n < 8 ? n : 8);
    std::memcpy(&tail, kw.data() + (n > 8 ? n - 8 : 0), n < 8 ? n : 8);
    const std::uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ ((tail + n) * 0xC2B2AE3D27D4EB4Full);
    Slot& s = slots_[h >> (64 - kBits)];
    if (s.len == n && s.head == head && s.tail == tail && (n <= 16 || same_middle(s.key, kw.data(), n)))
      return s;
    s.key = kw.data();
    s.len = static_cast<std::uint32_t>(n);
    s.head = head;
    s.tail = tail;
    s.cls = classify_keyword(kw);
    s.row_kind = kNoRowKind;
    return s;
  }

  static constexpr std::uint16_t kNoRowKind = 0xFFFF;

 private:
  static constexpr unsigned kBits = 9;
  struct Slot {  // 32 bytes: the whole memo stays in L1
    const char* key = nullptr;
    std::uint32_t len = 0xFFFFFFFFu;
    KeywordClass cls = KeywordClass::Ignore;
    std::uint16_t row_kind = kNoRowKind;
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

// Appends the products row of a record, when its attribute 0 is a string; true when it did.
bool push_product_columns(ProductColumns& p, StepId id, std::string_view kw, const ArgList& args,
                          SchemaVersion schema, const std::string& entity) {
  if (args.empty()) return false;
  StepValue guid = parse_value(args[0]);
  if (!guid.is_text()) return false;
  p.step_id.push_back(id);
  p.guid.push_back(guid.text());
  p.entity.push_back(entity);
  p.name.push_back(text_at(args, 2));
  p.object_type.push_back(args.size() >= 5 ? text_at(args, 4) : std::nullopt);
  std::optional<std::string> tag;
  if (std::optional<std::uint64_t> pos = tag_index(kw); pos && *pos < args.size()) tag = text_at(args, *pos);
  p.tag.push_back(tag);
  p.predefined_type.push_back(predefined_type(kw, args, schema));
  p.representation.push_back(args.size() >= 7 ? ref_at(args, 6) : std::nullopt);
  return true;
}

// A products row as a piece's walk finds it: the GlobalId read, the other texts still the
// argument text they are read from (a null view: no such argument), so that a piece keeps a small
// row and the texts are decoded once, straight into the joined columns.
struct ProductRow {
  StepId id = 0;
  const std::string* entity = nullptr;  // the keyword's spelling, kept by the piece
  std::string guid;
  std::string_view name, object_type, tag, predefined_type;
  std::optional<StepId> representation;
};

std::string_view arg_or_none(const ArgList& args, std::size_t i) {
  return i < args.size() ? args[i] : std::string_view();
}

// The row of a record, when its attribute 0 is a string; the same row push_product_columns adds.
std::optional<ProductRow> product_row(StepId id, std::string_view kw, const ArgList& args, SchemaVersion schema) {
  if (args.empty()) return std::nullopt;
  StepValue guid = parse_value(args[0]);
  if (!guid.is_text()) return std::nullopt;
  ProductRow r;
  r.id = id;
  r.guid = std::move(guid.text());
  r.name = arg_or_none(args, 2);
  r.object_type = arg_or_none(args, 4);
  if (std::optional<std::uint64_t> pos = tag_index(kw)) r.tag = arg_or_none(args, *pos);
  if (std::optional<std::uint64_t> pos = predefined_type_index(schema, kw)) r.predefined_type = arg_or_none(args, *pos);
  r.representation = args.size() >= 7 ? ref_at(args, 6) : std::nullopt;
  return r;
}

std::optional<std::string> text_of(std::string_view arg) {
  if (arg.data() == nullptr) return std::nullopt;
  StepValue v = parse_value(arg);
  if (!v.is_text()) return std::nullopt;
  return std::move(v.text());
}

// The text of a string argument, as text_of reads it, added to `column`: a plain string is copied
// as it stands, without decoding.
void push_text(OptTextColumn& column, std::string_view arg) {
  // Its blanks trimmed, a token between quotes is a string to parse_value too.
  if (arg.data() != nullptr) {
    if (const std::optional<std::string_view> plain = plain_step_string(trim_blanks(arg))) {
      column.push_back(plain);
      return;
    }
  }
  column.push_back(text_of(arg));
}

std::optional<std::string> enum_of(std::string_view arg) {
  if (arg.data() == nullptr) return std::nullopt;
  StepValue v = parse_value(arg);
  if (!v.is_enum()) return std::nullopt;
  return enum_text(v);
}

// Arguments that begin with a quoted 22-character GlobalId and a comma (blanks and comments may
// stand before the GlobalId and between it and the comma). The first argument must be that one
// string: a quote 23 bytes on that closes a later string does not count.
bool leads_with_guid(std::string_view args) {
  if (args.size() < 25) return false;
  const std::size_t q = skip_blanks_and_comments(args, 0, args.size());
  if (args.size() - q < 25 || args[q] != '\'' || args[q + 23] != '\'') return false;
  if (args.substr(q + 1, 22).find('\'') != std::string_view::npos) return false;
  const std::size_t comma = skip_blanks_and_comments(args, q + 24, args.size());
  return comma < args.size() && args[comma] == ',';
}

// A record with a leading GlobalId that is not a relationship.
bool is_rooted(std::string_view kw, std::string_view args) { return leads_with_guid(args) && !is_rel_keyword(kw); }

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

// Counts by keyword, borrowed from the model's bytes.
using KeywordCounts = HashMap<std::string_view, std::uint32_t>;

// The representation records of the whole section, sorted by id, one record per id (the last
// of a repeated id, as one walk would keep it).
using RepresentationRows = std::vector<std::pair<StepId, RecordText>>;

// The representation records as runs of rows sorted by id, each run's ids above those of the
// run before: the pieces' own rows when they come so, or one run made by sorting.
struct RepresentationRuns {
  RepresentationRuns() = default;
  RepresentationRuns(const RepresentationRuns&) = delete;  // runs may point into `sorted`
  RepresentationRuns& operator=(const RepresentationRuns&) = delete;
  std::vector<const RepresentationRows*> runs;  // none empty
  std::vector<StepId> first;                    // the first id of each run
  RepresentationRows sorted;                    // the one run, when it had to be made
};

// Looks ids up in the runs by a search that starts where the previous lookup ended: the products
// are classified in file order, and the records their bodies refer to mostly sit just before
// them, so nearly every lookup is a few steps over rows that are already in cache.
struct SortedStoreFetch {
  const RepresentationRuns& store;
  mutable std::size_t run = 0, at = 0;

  std::optional<RecordText> operator()(StepId id) const {
    const std::vector<StepId>& first = store.first;
    if (first.empty() || id < first[0]) return std::nullopt;
    if (id < first[run] || (run + 1 < first.size() && id >= first[run + 1])) {
      run = static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), id) - first.begin()) - 1;
      at = 0;
    }
    const RepresentationRows& rows = *store.runs[run];
    const std::size_t n = rows.size();
    if (at >= n) at = n - 1;
    // Widen [lo, hi) around the last position until it holds id's place, then bisect it.
    std::size_t lo = at, hi = at + 1;
    if (rows[at].first < id) {
      std::size_t step = 1;
      while (hi < n && rows[hi - 1].first < id) {
        lo = hi;
        hi = std::min(n, hi + step);
        step *= 2;
      }
    } else {
      std::size_t step = 1;
      while (lo > 0 && rows[lo].first > id) {
        hi = lo + 1;
        lo = lo > step ? lo - step : 0;
        step *= 2;
      }
    }
    auto it = std::lower_bound(rows.begin() + static_cast<std::ptrdiff_t>(lo),
                               rows.begin() + static_cast<std::ptrdiff_t>(hi), id,
                               [](const std::pair<StepId, RecordText>& r, StepId v) { return r.first < v; });
    at = static_cast<std::size_t>(it - rows.begin());
    if (it == rows.end() || it->first != id) return std::nullopt;
    return it->second;
  }
};

// Every record id of a piece, in file order: appended once per record, so the append is a store
// and two compares, its growth out of line. An id at or below the highest before it is noted as
// out of order: the others rise, and rising ids cannot repeat.
class IdLog {
 public:
  void push_back(StepId id) {
    if (size_ == capacity_) [[unlikely]] grow();
    data_[size_++] = id;
    if (id > max_) [[likely]]
      max_ = id;
    else
      out_of_order();
  }
  // Room for the records of a piece of `bytes` bytes, a record per 16 bytes (models average 60
  // or more): pages never written cost nothing, and the log is never copied as it grows.
  void reserve_for(std::size_t bytes) { reserve(bytes / 16); }
  StepId max() const { return max_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  StepId operator[](std::size_t i) const { return data_[i]; }
  const StepId* begin() const { return data_.get(); }
  const StepId* end() const { return data_.get() + size_; }
  // The places (ascending) of the ids appended at or below the highest id before them.
  const std::vector<std::uint32_t>& out_of_order_places() const { return out_of_order_; }
  void clear() {
    data_.reset();
    size_ = capacity_ = 0;
    max_ = 0;
    out_of_order_ = {};
  }

 private:
  __attribute__((noinline)) void grow() { reserve(std::max<std::size_t>(1024, 2 * capacity_)); }
  __attribute__((noinline)) void out_of_order() { out_of_order_.push_back(static_cast<std::uint32_t>(size_ - 1)); }
  void reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    std::unique_ptr<StepId[]> data(new StepId[capacity]);  // not zeroed: written before read
    if (size_) std::memcpy(data.get(), data_.get(), size_ * sizeof(StepId));
    data_ = std::move(data);
    capacity_ = capacity;
  }
  std::unique_ptr<StepId[]> data_;
  std::size_t size_ = 0, capacity_ = 0;
  StepId max_ = 0;
  std::vector<std::uint32_t> out_of_order_;
};

// A record left out of the products for its GlobalId argument: its keyword as written and that
// argument's text, both in the model's bytes.
struct StrayGuid {
  StepId id;
  std::string_view keyword, arg;
};

// What one piece of the DATA section contributes to the index, everything in file order.
struct PieceIndex {
  std::vector<ProductRow> products;
  std::vector<std::unique_ptr<std::string>> spellings;  // what the rows' entity points at
  StoreyColumns storeys;
  ContainedInColumns contained_in;
  AggregatesColumns aggregates;
  VoidsColumns voids;
  FillsColumns fills;
  DefinesByTypeColumns defines_by_type;
  TypeObjectColumns type_objects;
  KeywordCounts type_counts, skipped_product_types;
  std::optional<std::string> project_name;  // of the piece's last IFCPROJECT with a string Name
  std::optional<std::string> application;   // of the piece's last IFCAPPLICATION with a string name
  std::vector<std::pair<StepId, std::string>> sites, buildings, projects, spaces;
  UnitTable units;
  RepresentationRows representations;  // in file order
  std::vector<RootedRecord> rooted;
  std::vector<PendingNest> nests;
  std::vector<PendingGroup> groups;
  IdLog ids;  // every record's id, in file order: repeats are told after the join
  bool complex_met = false;  // a complex instance, whose id may repeat a record's
  // Product records left out for a GlobalId that holds a stray byte beside its string, or that is
  // a typed value around one.
  std::vector<StrayGuid> stray_guids;
};

// Indexes the records of one piece, one record at a time, into its PieceIndex.
class RecordIndexer {
 public:
  RecordIndexer(PieceIndex& out, SchemaVersion schema) : out_(out), schema_(schema) {
    args_.reserve(16);
  }

  // The product rows counted by keyword into the piece's type_counts; called once the walk ends.
  void finish() {
    for (const RowKind& k : row_kinds_) {
      if (k.rows > 0) out_.type_counts[k.keyword] += k.rows;
    }
  }

  // Out of line: the walk around it stays small enough to keep its state in registers.
  __attribute__((noinline)) void on_record(const RawRecord& rec) {
    const std::string_view kw = rec.type_name;
    if (is_rooted(kw, rec.args)) out_.rooted.push_back(RootedRecord{kw, rec.id, rec.args});
    auto& slot = memo_.slot(kw);
    switch (slot.cls) {
      case KeywordClass::Product:
        split(rec.args);
        product(rec.id, kw, slot.row_kind);
        return;
      case KeywordClass::Storey: {
        split(rec.args);
        std::optional<std::string> guid = text_at(args_, 0);
        if (!guid) return;
        StoreyColumns& s = out_.storeys;
        s.step_id.push_back(rec.id);
        s.guid.push_back(std::move(*guid));
        s.name.push_back(text_at(args_, 2));
        s.elevation.push_back(storey_elevation(args_));
        s.building_step_id.push_back(std::nullopt);
        return;
      }
      case KeywordClass::Site:
        split(rec.args);
        if (auto g = text_at(args_, 0)) out_.sites.emplace_back(rec.id, std::move(*g));
        return;
      case KeywordClass::Building:
        split(rec.args);
        if (auto g = text_at(args_, 0)) out_.buildings.emplace_back(rec.id, std::move(*g));
        return;
      case KeywordClass::Project:
        split(rec.args);
        if (auto name = text_at(args_, 2)) out_.project_name = std::move(*name);
        if (auto g = text_at(args_, 0)) out_.projects.emplace_back(rec.id, std::move(*g));
        return;
      case KeywordClass::Space:
        split(rec.args);
        if (auto g = text_at(args_, 0)) out_.spaces.emplace_back(rec.id, std::move(*g));
        product(rec.id, kw, slot.row_kind);
        return;
      case KeywordClass::Application:
        split(rec.args);
        if (auto app = text_at(args_, 2)) out_.application = std::move(*app);
        return;
      case KeywordClass::SpatialContainment: {
        split(rec.args);
        if (args_.size() < 6) return;
        auto list = list_at(args_, 4);
        auto structure = ref_at(args_, 5);
        if (!list || !structure) return;
        for (StepId child : parse_ref_list(*list)) {
          out_.contained_in.child.push_back(child);
          out_.contained_in.structure.push_back(*structure);
        }
        return;
      }
      case KeywordClass::Unit:
        split(rec.args);
        visit_unit_record(out_.units, rec.id, kw, args_);
        return;
      case KeywordClass::Aggregation: {
        split(rec.args);
        if (args_.size() < 6) return;
        auto parent = ref_at(args_, 4);
        auto list = list_at(args_, 5);
        if (!parent || !list) return;
        for (StepId child : parse_ref_list(*list)) {
          out_.aggregates.child.push_back(child);
          out_.aggregates.parent.push_back(*parent);
        }
        return;
      }
      case KeywordClass::Voids: {
        split(rec.args);
        if (args_.size() < 6) return;
        auto host = ref_at(args_, 4);
        auto opening = ref_at(args_, 5);
        if (!host || !opening) return;
        out_.voids.opening.push_back(*opening);
        out_.voids.host.push_back(*host);
        return;
      }
      case KeywordClass::DefinesByType: {
        split(rec.args);
        if (args_.size() < 6) return;
        auto list = list_at(args_, 4);
        auto type = ref_at(args_, 5);
        if (!list || !type) return;
        for (StepId product : parse_ref_list(*list)) {
          out_.defines_by_type.product.push_back(product);
          out_.defines_by_type.type.push_back(*type);
        }
        return;
      }
      case KeywordClass::Nests: {
        split(rec.args);
        std::vector<StepId> parent = arg_refs(args_, 4, false);
        if (parent.empty()) return;
        std::vector<StepId> children = arg_refs(args_, 5, true);
        for (std::size_t i = 0; i < children.size(); ++i)
          out_.nests.push_back(PendingNest{parent[0], children[i], static_cast<std::uint32_t>(i)});
        return;
      }
      case KeywordClass::GroupAssignment: {
        const RelDescriptor* d = rel_descriptor(kw);
        if (!d) return;
        split(rec.args);
        std::vector<StepId> group = arg_refs(args_, d->anchor_index, d->anchor_is_set);
        if (group.empty()) return;
        for (StepId member : arg_refs(args_, d->participants_index, d->participants_is_set))
          out_.groups.push_back(PendingGroup{group[0], member});
        return;
      }
      case KeywordClass::Fills: {
        split(rec.args);
        std::vector<StepId> opening = arg_refs(args_, 4, false);
        std::vector<StepId> element = arg_refs(args_, 5, false);
        if (opening.empty() || element.empty()) return;
        out_.fills.opening.push_back(opening[0]);
        out_.fills.element.push_back(element[0]);
        return;
      }
      case KeywordClass::Representation:
        out_.representations.emplace_back(rec.id, RecordText{kw, rec.args});
        return;
      case KeywordClass::TypeObject: {
        split(rec.args);
        std::optional<std::string> guid = text_at(args_, 0);
        if (!guid) return;
        TypeObjectColumns& t = out_.type_objects;
        t.step_id.push_back(rec.id);
        t.entity.push_back(spelling_.get(kw));
        t.guid.push_back(std::move(*guid));
        t.name.push_back(text_at(args_, 2));
        return;
      }
      case KeywordClass::SkipCandidate:
        if (is_product_shaped(rec.args)) ++out_.skipped_product_types[kw];
        return;
      case KeywordClass::Ignore:
        return;
    }
  }

 private:
  void split(std::string_view args) { split_args_into(args, args_); }

  // `row_kind` is the keyword's memo entry: the row kind of the keyword, set here when the memo
  // slot has none yet.
  void product(StepId id, std::string_view kw, std::uint16_t& row_kind) {
    std::optional<ProductRow> row = product_row(id, kw, args_, schema_);
    if (!row) {
      if (!args_.empty() && is_stray_guid(args_[0])) out_.stray_guids.push_back(StrayGuid{id, kw, args_[0]});
      return;
    }
    if (row_kind == KeywordMemo::kNoRowKind) {
      auto [it, added] = kind_of_.try_emplace(kw, row_kinds_.size());
      if (added) {
        out_.spellings.push_back(std::make_unique<std::string>(canonical_spelling(kw)));
        row_kinds_.push_back(RowKind{kw, 0, out_.spellings.back().get()});
      }
      if (it->second >= KeywordMemo::kNoRowKind) {  // more product keywords than a slot can name
        RowKind& k = row_kinds_[it->second];
        ++k.rows;
        row->entity = k.spelling;
        out_.products.push_back(std::move(*row));
        return;
      }
      row_kind = static_cast<std::uint16_t>(it->second);
    }
    RowKind& k = row_kinds_[row_kind];
    ++k.rows;
    row->entity = k.spelling;
    out_.products.push_back(std::move(*row));
  }

  // A record outside the index kinds that looks like a product: a GlobalId first, at least seven
  // attributes, ObjectType unset or a string, ObjectPlacement and Representation each unset or a
  // reference, and at least one of them a reference. (Keywords are identifier characters, hence
  // ASCII: always valid text.)
  bool is_product_shaped(std::string_view args) {
    if (!leads_with_guid(args)) return false;
    split(args);
    if (args_.size() < 7) return false;
    StepValue object_type = parse_value(args_[4]);
    if (!object_type.is_unset() && !object_type.is_text()) return false;
    StepValue placement = parse_value(args_[5]);
    StepValue representation = parse_value(args_[6]);
    if (!(placement.is_unset() || placement.is_ref()) || !(representation.is_unset() || representation.is_ref()))
      return false;
    return placement.is_ref() || representation.is_ref();
  }

  PieceIndex& out_;
  SchemaVersion schema_;
  ArgList args_;
  // A product keyword as the memo first met it, and its rows so far.
  struct RowKind {
    std::string_view keyword;
    std::uint32_t rows;
    const std::string* spelling;
  };

  KeywordMemo memo_;
  SpellingMemo spelling_;
  std::vector<RowKind> row_kinds_;
  HashMap<std::string_view, std::size_t> kind_of_;  // keyword -> its place in row_kinds_
};

// Runs body(0) .. body(n - 1) through the pool when there is one and more than one body, here
// otherwise.
void for_each_index(const ParallelFor& parallel_for, std::size_t n, const std::function<void(std::size_t)>& body) {
  if (parallel_for && n > 1) {
    parallel_for(n, body);
  } else {
    for (std::size_t i = 0; i < n; ++i) body(i);
  }
}

// Moves column `column` of group `group` of every piece, in piece order, to the end of `to`.
template <class Group, class T>
void gather(std::vector<T>& to, std::vector<PieceIndex>& pieces, Group PieceIndex::*group,
            std::vector<T> Group::*column) {
  if (to.empty() && pieces.size() == 1) {
    to = std::move(pieces[0].*group.*column);
    return;
  }
  std::size_t n = to.size();
  for (PieceIndex& p : pieces) n += (p.*group.*column).size();
  to.reserve(n);
  for (PieceIndex& p : pieces) {
    std::vector<T>& from = p.*group.*column;
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    std::vector<T>().swap(from);
  }
}

// The pieces' product rows as the index's product columns, in piece order. The rows are decoded in
// runs of rows, side by side, each run into texts of its own, hashing each row's GlobalId into
// `guid_hash` as it goes (while the text is at hand); each round of runs is then copied into its
// place in the columns, beside the decoding of the next round. The columns' blocks are sized once
// for the texts as written, which their decoding mostly fits (only a byte that is no UTF-8 decodes
// to two): a round that needs more grows them. The runs go in rounds, with a fork point after each
// (a loop inside a body cannot give way to a fork: the rounds keep the stretch a fork may wait for
// short).
void join_product_rows(ProductColumns& p, std::vector<PieceIndex>& pieces, const ParallelFor& parallel_for,
                       std::vector<std::size_t>& guid_hash) {
  std::vector<std::size_t> offset(pieces.size() + 1, 0);
  for (std::size_t k = 0; k < pieces.size(); ++k) offset[k + 1] = offset[k] + pieces[k].products.size();
  const std::size_t n = offset.back();
  // The text columns: the GlobalIds and the entities, then the name, predefined type, object type
  // and tag.
  constexpr std::size_t kColumns = 6;
  TextColumn* const texts[2] = {&p.guid, &p.entity};
  OptTextColumn* const opt_texts[4] = {&p.name, &p.predefined_type, &p.object_type, &p.tag};
  // `f` on text column `c` of the index, or of a run's texts: both kinds of column size and join
  // alike.
  auto on_column = [](TextColumn* const* plain, OptTextColumn* const* optional, std::size_t c, auto&& f) {
    return c < 2 ? f(*plain[c]) : f(*optional[c - 2]);
  };
  auto on_index = [&](std::size_t c, auto&& f) { return on_column(texts, opt_texts, c, f); };
  // The bytes of each text column as written, piece by piece.
  using Room = std::array<std::size_t, kColumns>;
  std::vector<Room> room(pieces.size(), Room{});
  for_each_index(parallel_for, pieces.size(), [&](std::size_t k) {
    Room& r = room[k];
    for (const ProductRow& row : pieces[k].products) {
      const Room sizes = {row.guid.size(), row.entity->size(), row.name.size(),
                          row.predefined_type.size(), row.object_type.size(), row.tag.size()};
      for (std::size_t c = 0; c < kColumns; ++c) r[c] += sizes[c];
    }
  });
  std::size_t room_made[kColumns] = {};
  for (const Room& r : room) {
    for (std::size_t c = 0; c < kColumns; ++c) room_made[c] += r[c];
  }
  // Every column made at its full length, a task each; the text columns with room for their texts
  // as written.
  const std::function<void()> make[] = {
      [&] { p.step_id.resize(n); },
      [&] { p.representation.resize(n); },
      [&] { p.body_rep_type = OptTextColumn::absent(n); },
      [&] { guid_hash.resize(n); },
  };
  for_each_index(parallel_for, kColumns + std::size(make), [&](std::size_t i) {
    if (i >= kColumns) {
      make[i - kColumns]();
    } else {
      on_index(i, [&](auto& column) {
        column.reserve(n, room_made[i]);
        column.extend(n, 0);
      });
    }
  });
  pool_fork_point();
  // A run is a stretch of one piece's rows, with the texts it decoded for each text column.
  struct Run {
    std::size_t piece, begin, end;
    TextColumn texts[2];
    OptTextColumn opt_texts[4];
  };
  auto on_run = [&](Run& run, std::size_t c, auto&& f) {
    TextColumn* const plain[2] = {&run.texts[0], &run.texts[1]};
    OptTextColumn* const optional[4] = {&run.opt_texts[0], &run.opt_texts[1], &run.opt_texts[2], &run.opt_texts[3]};
    return on_column(plain, optional, c, f);
  };
  auto bytes = [](const auto& column) { return column.text_bytes(); };
  constexpr std::size_t kRunRows = 2048;
  constexpr std::size_t kRoundRuns = 32;
  std::vector<Run> runs;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    for (std::size_t b = 0; b < pieces[k].products.size(); b += kRunRows)
      runs.push_back(Run{k, b, std::min(pieces[k].products.size(), b + kRunRows), {}, {}});
  }
  auto decode = [&](Run& run) {
    std::vector<ProductRow>& rows = pieces[run.piece].products;
    const absl::Hash<std::string_view> hash;
    for (TextColumn& c : run.texts) c.reserve(run.end - run.begin);
    for (OptTextColumn& c : run.opt_texts) c.reserve(run.end - run.begin);
    for (std::size_t i = run.begin, at = offset[run.piece] + run.begin; i < run.end; ++i, ++at) {
      ProductRow& row = rows[i];
      p.step_id[at] = row.id;
      guid_hash[at] = hash(row.guid);
      run.texts[0].push_back(row.guid);
      std::string().swap(row.guid);
      run.texts[1].push_back(*row.entity);
      push_text(run.opt_texts[0], row.name);
      run.opt_texts[1].push_back(enum_of(row.predefined_type));
      push_text(run.opt_texts[2], row.object_type);
      push_text(run.opt_texts[3], row.tag);
      p.representation[at] = row.representation;
    }
  };
  // Where each run of a decoded round goes: its first row, and each column's first byte. The
  // columns, made at their full length of rows above, are extended by the round's bytes.
  struct Place {
    std::size_t row;
    std::size_t at[kColumns];
  };
  std::vector<Place> places;
  auto place_round = [&](std::size_t first, std::size_t round) {
    places.assign(round, Place{});
    std::size_t at[kColumns];
    for (std::size_t c = 0; c < kColumns; ++c) at[c] = on_index(c, bytes);
    for (std::size_t r = 0; r < round; ++r) {
      Run& run = runs[first + r];
      places[r].row = offset[run.piece] + run.begin;
      std::copy(at, at + kColumns, places[r].at);
      for (std::size_t c = 0; c < kColumns; ++c) at[c] += on_run(run, c, bytes);
    }
    for (std::size_t c = 0; c < kColumns; ++c) {
      // Past the room made: twice as much, so that growing costs no more than the texts.
      if (at[c] > room_made[c]) room_made[c] = std::max(at[c], 2 * room_made[c]);
      on_index(c, [&](auto& column) {
        column.reserve(0, room_made[c]);
        column.extend(0, at[c] - column.text_bytes());
      });
    }
  };
  auto write = [&](std::size_t first, std::size_t r, std::size_t c) {
    Run& run = runs[first + r];
    if (c < 2) {
      texts[c]->write_at(places[r].row, places[r].at[c], run.texts[c]);
      std::exchange(run.texts[c], {});
    } else {
      opt_texts[c - 2]->write_at(places[r].row, places[r].at[c], run.opt_texts[c - 2]);
      std::exchange(run.opt_texts[c - 2], {});
    }
  };
  // Each round's runs are decoded side by side with the copying of the round before them, every
  // column of every run of it a task.
  std::size_t decoded_first = 0, decoded = 0;
  for (std::size_t first = 0; first < runs.size() || decoded != 0; first += kRoundRuns) {
    const std::size_t round = first < runs.size() ? std::min(kRoundRuns, runs.size() - first) : 0;
    place_round(decoded_first, decoded);
    for_each_index(parallel_for, round + decoded * kColumns, [&](std::size_t task) {
      if (task < round) {
        decode(runs[first + task]);
      } else {
        write(decoded_first, (task - round) / kColumns, (task - round) % kColumns);
      }
    });
    pool_fork_point();
    decoded_first = first;
    decoded = round;
  }
  // What is left to free is each piece's one block of rows.
  for (PieceIndex& piece : pieces) std::vector<ProductRow>().swap(piece.products);
}

// A products row whose GlobalId an earlier row carries, and that earlier row.
struct RepeatedGuid {
  std::uint32_t row, first;
};

// The GlobalIds are looked at in groups by their hash, a task each, when the pool is there.
constexpr std::size_t kGuidGroups = 16;
std::size_t guid_group_of(std::size_t hash) { return (hash >> 48) % kGuidGroups; }

// The rows whose GlobalId an earlier row carries, in row order, among the rows whose GlobalId is
// in group `group` (every row when `group` is absent). `guid_hash` holds each row's GlobalId hash
// (join_product_rows).
std::vector<RepeatedGuid> repeated_guids(const ProductColumns& p, const std::vector<std::size_t>& guid_hash,
                                         std::optional<std::size_t> group) {
  HashedTextMap<std::uint32_t> first;  // a products row's GlobalId -> its first row
  first.reserve(group ? p.size() / kGuidGroups + p.size() / (4 * kGuidGroups) : p.size());
  std::vector<RepeatedGuid> again;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (group && guid_group_of(guid_hash[i]) != *group) continue;
    auto [it, added] = first.try_emplace(HashedText{guid_hash[i], p.guid[i]}, static_cast<std::uint32_t>(i));
    if (!added) again.push_back(RepeatedGuid{static_cast<std::uint32_t>(i), it->second});
  }
  return again;
}

// The warning that names the GlobalIds more than one products row carries (the first 16, in the
// order of their first rows), each with the ids of its rows; none when every row's is its own.
// `again` holds the rows whose GlobalId an earlier row carries, each GlobalId's in row order.
std::optional<std::string> shared_guid_warning(const ProductColumns& p, const std::vector<RepeatedGuid>& again) {
  if (again.empty()) return std::nullopt;
  HashMap<std::string_view, std::vector<StepId>> ids;
  std::vector<std::uint32_t> first_rows;
  for (auto [row, first_row] : again) {
    const std::string_view g = p.guid[row];
    std::vector<StepId>& v = ids[g];
    if (v.empty()) {
      first_rows.push_back(first_row);
      v.push_back(p.step_id[first_row]);
    }
    v.push_back(p.step_id[row]);
  }
  std::sort(first_rows.begin(), first_rows.end());
  constexpr std::size_t kListed = 16;
  std::string list;
  for (std::size_t k = 0; k < first_rows.size() && k < kListed; ++k) {
    const std::string_view g = p.guid[first_rows[k]];
    if (k) list += "; ";
    fmt::format_to(std::back_inserter(list), "'{}' by #{}", g, fmt::join(ids.at(g), ", #"));
  }
  return fmt::format(
      "{} GlobalId(s) are each carried by more than one product (first {}: {}); every such product keeps its "
      "row, and the editing calls refuse those GlobalIds.",
      first_rows.size(), std::min(first_rows.size(), kListed), list);
}

// Joins the pieces' columns and maps into the index, in piece order: the rows, the map entries
// and every "last one wins" value are those of one walk over the section. Each column is
// gathered by a task of its own; others look for GlobalIds that several products rows carry, each
// among one group of the GlobalIds (by hash), so that no one task looks at every row.
void join_pieces(ModelIndex& ix, std::vector<PieceIndex>& pieces, const ParallelFor& parallel_for) {
  std::vector<std::size_t> guid_hash;
  join_product_rows(ix.products, pieces, parallel_for, guid_hash);
  pool_fork_point();
  std::vector<std::function<void()>> tasks;
  const std::size_t guid_groups = parallel_for ? kGuidGroups : 1;
  std::vector<std::vector<RepeatedGuid>> repeated(guid_groups);
  for (std::size_t g = 0; g < guid_groups; ++g) {
    tasks.emplace_back([&, g] {
      repeated[g] = repeated_guids(ix.products, guid_hash, guid_groups > 1 ? std::optional(g) : std::nullopt);
    });
  }
  auto columns = [&](auto group, auto& to, auto... column) {
    (tasks.emplace_back([&pieces, &to, group, column] { gather(to.*column, pieces, group, column); }), ...);
  };
  columns(&PieceIndex::storeys, ix.storeys, &StoreyColumns::step_id, &StoreyColumns::guid, &StoreyColumns::name,
          &StoreyColumns::elevation, &StoreyColumns::building_step_id);
  columns(&PieceIndex::contained_in, ix.contained_in, &ContainedInColumns::child, &ContainedInColumns::structure);
  columns(&PieceIndex::aggregates, ix.aggregates, &AggregatesColumns::child, &AggregatesColumns::parent);
  columns(&PieceIndex::voids, ix.voids, &VoidsColumns::opening, &VoidsColumns::host);
  columns(&PieceIndex::fills, ix.fills, &FillsColumns::opening, &FillsColumns::element);
  columns(&PieceIndex::defines_by_type, ix.defines_by_type, &DefinesByTypeColumns::product,
          &DefinesByTypeColumns::type);
  columns(&PieceIndex::type_objects, ix.type_objects, &TypeObjectColumns::step_id, &TypeObjectColumns::entity,
          &TypeObjectColumns::guid, &TypeObjectColumns::name);
  tasks.emplace_back([&] {
    SpellingMemo spelling;
    for (PieceIndex& p : pieces) {
      // Product keywords are spelt one to one: counting by keyword is counting by spelling.
      for (const auto& [kw, n] : p.type_counts) ix.type_counts[spelling.get(kw)] += n;
      for (const auto& [kw, n] : p.skipped_product_types) ix.skipped_product_types[std::string(kw)] += n;
      if (p.project_name) ix.project_name = std::move(p.project_name);
      if (p.application) ix.authoring_app = std::move(p.application);
    }
  });
  for (auto [map, rows] : {std::pair{&ix.sites, &PieceIndex::sites}, std::pair{&ix.buildings, &PieceIndex::buildings},
                           std::pair{&ix.projects, &PieceIndex::projects}, std::pair{&ix.spaces, &PieceIndex::spaces}}) {
    tasks.emplace_back([&pieces, map, rows] {
      for (PieceIndex& p : pieces) {
        for (auto& [id, guid] : p.*rows) (*map)[id] = std::move(guid);
      }
    });
  }
  for_each_index(parallel_for, tasks.size(), [&](std::size_t i) { tasks[i](); });
  // A GlobalId's rows are all in one group: joined group after group, each GlobalId's rows stay
  // in row order.
  std::vector<RepeatedGuid> again = std::move(repeated[0]);
  for (std::size_t g = 1; g < guid_groups; ++g) again.insert(again.end(), repeated[g].begin(), repeated[g].end());
  if (std::optional<std::string> w = shared_guid_warning(ix.products, again)) ix.warnings.push_back(std::move(*w));
}

// The post passes over the joined index, with the pieces' working state.
class PostPasses {
 public:
  PostPasses(ModelIndex& ix, std::vector<PieceIndex>& pieces, const ParallelFor& parallel_for)
      : ix_(ix), pieces_(pieces), parallel_for_(parallel_for) {}

  void run() {
    storey_buildings();
    pool_fork_point();
    nest_and_group_guids();
    pool_fork_point();
    body_detection();
    pool_fork_point();
    length_unit();
  }

 private:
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

  struct Named {
    StepId id;
    std::string guid;
    std::string_view keyword;
  };

  void nest_and_group_guids() {
    std::size_t pending = 0;
    for (const PieceIndex& p : pieces_) pending += p.nests.size() + p.groups.size();
    if (pending == 0) return;
    HashSet<StepId> wanted;
    wanted.reserve(2 * pending);
    for (const PieceIndex& p : pieces_) {
      for (const PendingNest& n : p.nests) {
        wanted.insert(n.parent);
        wanted.insert(n.child);
      }
      for (const PendingGroup& g : p.groups) {
        wanted.insert(g.group);
        wanted.insert(g.member);
      }
    }
    // The GlobalIds of the wanted records, each piece's in file order, found side by side.
    std::vector<std::vector<Named>> found(pieces_.size());
    for_each_index(parallel_for_, pieces_.size(), [&](std::size_t k) {
      ArgList args;
      for (const RootedRecord& r : pieces_[k].rooted) {
        if (!wanted.contains(r.id)) continue;
        split_args_into(r.args, args);
        if (auto g = text_at(args, 0)) found[k].push_back(Named{r.id, std::move(*g), r.keyword});
      }
    });
    HashMap<StepId, Named> named;
    named.reserve(wanted.size());
    for (std::vector<Named>& f : found) {
      for (Named& n : f) named[n.id] = std::move(n);
    }
    std::uint64_t dangling = 0;
    SpellingMemo spelling;
    for (const PieceIndex& p : pieces_) {
      for (const PendingNest& n : p.nests) {
        auto pa = named.find(n.parent);
        auto c = named.find(n.child);
        if (pa == named.end() || c == named.end()) {
          ++dangling;
          continue;
        }
        NestsColumns& out = ix_.nests;
        out.parent.push_back(n.parent);
        out.child.push_back(n.child);
        out.position.push_back(n.position);
        out.parent_guid.push_back(pa->second.guid);
        out.child_guid.push_back(c->second.guid);
      }
    }
    for (const PieceIndex& p : pieces_) {
      for (const PendingGroup& g : p.groups) {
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
        out.group_entity.push_back(spelling.get(gr->second.keyword));
        out.member_guid.push_back(m->second.guid);
      }
    }
    if (dangling > 0) {
      std::string w = dangling_warning(dangling);
      std::string line = "brenlow: " + w + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      ix_.warnings.push_back(std::move(w));
    }
  }

  // The pieces' representation records as sorted runs: the pieces' own rows when every piece's
  // ids rise and each piece's start above the one before (the usual file), else the rows joined
  // in file order and sorted by id, keeping the last record of each id.
  // Fills `out` in place: its runs may point into it.
  void representation_runs(RepresentationRuns& out) {
    std::vector<std::uint8_t> rising(pieces_.size(), 1);
    for_each_index(parallel_for_, pieces_.size(), [&](std::size_t k) {
      const RepresentationRows& rows = pieces_[k].representations;
      for (std::size_t i = 1; i < rows.size(); ++i) {
        if (rows[i - 1].first >= rows[i].first) {
          rising[k] = 0;
          return;
        }
      }
    });
    bool sorted = true;
    for (std::size_t k = 0; k < pieces_.size() && sorted; ++k) {
      const RepresentationRows& rows = pieces_[k].representations;
      if (rows.empty()) continue;
      sorted = rising[k] && (out.first.empty() || out.runs.back()->back().first < rows.front().first);
      out.runs.push_back(&rows);
      out.first.push_back(rows.front().first);
    }
    if (sorted) return;
    out.runs.clear();
    out.first.clear();
    RepresentationRows& rows = out.sorted;
    for (PieceIndex& p : pieces_) rows.insert(rows.end(), p.representations.begin(), p.representations.end());
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Of each run of one id, the last (in file order) stays.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i + 1 < rows.size() && rows[i + 1].first == rows[i].first) continue;
      rows[kept++] = rows[i];
    }
    rows.resize(kept);
    if (!rows.empty()) {
      out.runs.push_back(&rows);
      out.first.push_back(rows.front().first);
    }
  }

  void body_detection() {
    RepresentationRuns store;
    representation_runs(store);
    ProductColumns& p = ix_.products;
    const std::size_t n = p.size();
    std::vector<std::uint8_t> has_body(n, 0);
    // Each stretch of rows finds its types into a column of its own; the stretches are then
    // joined in order.
    constexpr std::size_t kChunk = 1024;
    std::vector<OptTextColumn> types((n + kChunk - 1) / kChunk);
    for_each_index(parallel_for_, types.size(), [&](std::size_t c) {
      const SortedStoreFetch fetch{store};
      OptTextColumn& out = types[c];
      out.reserve(std::min(n, (c + 1) * kChunk) - c * kChunk);
      for (std::size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) {
        std::optional<BodySelection> sel;
        if (p.representation[i]) sel = body_rep::select(fetch, *p.representation[i]);
        if (!sel) {
          out.push_absent();
          continue;
        }
        has_body[i] = 1;
        out.push_back(sel->rep_type);
      }
    });
    // Into the column made with the others, all absent until now: its rows are there already.
    if (p.body_rep_type.size() != n || p.body_rep_type.text_bytes() != 0) p.body_rep_type = OptTextColumn::absent(n);
    std::vector<std::size_t> at(types.size() + 1, 0);
    for (std::size_t c = 0; c < types.size(); ++c) at[c + 1] = at[c] + types[c].text_bytes();
    p.body_rep_type.reserve(0, at.back());
    p.body_rep_type.extend(0, at.back());
    for_each_index(parallel_for_, types.size(), [&](std::size_t c) {
      p.body_rep_type.write_at(c * kChunk, at[c], types[c]);
      std::exchange(types[c], {});
    });
    p.has_body.assign(has_body.begin(), has_body.end());
  }

  // The pieces' unit tables joined as one walk would have filled one table: the first unit
  // assignment with units, and the last record of each id.
  void length_unit() {
    UnitTable units = std::move(pieces_[0].units);
    for (std::size_t k = 1; k < pieces_.size(); ++k) {
      UnitTable& p = pieces_[k].units;
      if (units.assignment_units.empty()) units.assignment_units = std::move(p.assignment_units);
      for (auto& [id, record] : p.records) units.records.insert_or_assign(id, std::move(record));
    }
    std::vector<std::string> unit_warnings;
    ix_.unit_scale = resolve_geometry_units(units, unit_warnings, &ix_.unit_refused);
    for (std::string& w : unit_warnings) ix_.warnings.push_back(std::move(w));
  }

  ModelIndex& ix_;
  std::vector<PieceIndex>& pieces_;
  const ParallelFor& parallel_for_;
};

// Room for the product rows a piece of `bytes` bytes holds in a product-dense model, so that the
// rows are not copied over and over as they grow. Room never written to costs no memory; the
// estimate is capped so that a large single piece does not reserve an address range of its own size.
void reserve_product_rows(std::vector<ProductRow>& rows, std::size_t bytes) {
  constexpr std::size_t kBytesPerRow = 384;
  constexpr std::size_t kMaxBytes = std::size_t{8} << 20;
  rows.reserve(std::min(bytes, kMaxBytes) / kBytesPerRow);
}

// The records of a walk that only the index reads.
struct NoTable {
  void record(const RawRecord&) {}
  void complex_instance() {}
};

// Which records of a piece's walk are indexed: every one, or those `reads(id, at, place)` names
// (`at` the offset of the record's '#', `place` its place among the piece's records).
struct ReadEvery {};

// Indexes the records of the piece of the section from starts[k] (up to the next piece's start)
// into `out`, those `reads` names. Every record and complex instance of the walk is handed to
// `table` too (an entity table's walk of the piece).
template <class Table, class Reads>
DataWalkStop index_piece(std::string_view bytes, const std::vector<std::size_t>& starts, std::size_t k,
                         SchemaVersion schema, Reads&& reads, PieceIndex& out, Table& table) {
  reserve_product_rows(out.products, std::min(piece_stop(starts, k), bytes.size()) - starts[k]);
  // The log is the walk's own while it lasts: its fields are then read and written in place.
  IdLog ids;
  ids.reserve_for(std::min(piece_stop(starts, k), bytes.size()) - starts[k]);
  auto indexer = std::make_unique<RecordIndexer>(out, schema);
  bool& complex_met = out.complex_met;
  auto walk = [&](auto&& on_record) {
    return walk_data_records_until(bytes, starts[k], piece_stop(starts, k),
                                   Overloaded{on_record, [&complex_met, &table](const ComplexInstance&) {
                                                complex_met = true;
                                                table.complex_instance();
                                              }});
  };
  DataWalkStop end;
  if constexpr (std::is_same_v<std::decay_t<Reads>, ReadEvery>) {
    end = walk([&](const RawRecord& rec) {
      table.record(rec);
      ids.push_back(rec.id);
      indexer->on_record(rec);
    });
  } else {
    std::size_t place = 0;
    end = walk([&](const RawRecord& rec, std::size_t at) {
      table.record(rec);
      if (!reads(rec.id, at, place++)) return;
      ids.push_back(rec.id);
      indexer->on_record(rec);
    });
  }
  indexer->finish();
  out.ids = std::move(ids);
  return end;
}

// Walks the DATA section in the pieces that begin at `starts`, side by side through `parallel_for`
// when it is given, and joins what the pieces found; absent when the pieces do not join. The walk
// ends as `end` says; `starts` keeps the starts of the pieces joined. Piece k's walk hands its
// records to tables.walk(k) besides the index.
template <class Tables>
std::optional<std::vector<PieceIndex>> index_pieces(std::string_view bytes, SchemaVersion schema,
                                                    const ParallelFor& parallel_for, DataWalkEnd& end,
                                                    std::vector<std::size_t>& starts, Tables& tables) {
  std::vector<PieceIndex> pieces(starts.size());
  std::vector<DataWalkStop> ends(starts.size());
  for_each_index(parallel_for, starts.size(), [&](std::size_t k) {
    auto table = tables.walk(k);
    ends[k] = index_piece(bytes, starts, k, schema, ReadEvery(), pieces[k], table);
  });
  const std::optional<std::size_t> used = joined_pieces(starts, ends);
  if (!used) return std::nullopt;
  pieces.resize(*used);
  starts.resize(*used);
  end = ends[*used - 1].end;
  return pieces;
}

// The walks of a reading that only the index takes.
struct NoTables {
  NoTable walk(std::size_t) const { return {}; }
};

// The one walk of the whole section, handed to the whole entity table too.
struct WholeTableWalks {
  WholeTableWalk& table;
  struct Walk {
    WholeTableWalk& table;
    void record(const RawRecord& rec) { table.record(rec); }
    void complex_instance() { table.complex_instance(); }
  };
  Walk walk(std::size_t) const { return Walk{table}; }
};

// The repeated ids of a walk in pieces as the pieces' id logs tell them: the ids the warning lists,
// and in each piece the places (in its log, ascending) of the records that are not read.
struct LoggedRepeats {
  std::vector<StepId> listed;
  std::vector<std::vector<std::uint32_t>> dropped;
};

// The repeated ids of a walk in pieces: none, settled by a walk of the section (`walked`), or
// told from the pieces' id logs (`logged`).
struct PieceRepeats {
  std::optional<RepeatedIds> walked;
  std::optional<LoggedRepeats> logged;
};

// Indexes again, reading only the copy of each repeated id that is read, the pieces that hold a
// copy that is not: the other pieces read as they are. A piece none of whose records is read is
// the index of no records, without a walk.
void reindex_pieces(std::string_view bytes, const std::vector<std::size_t>& starts, SchemaVersion schema,
                    const ParallelFor& parallel_for, const PieceRepeats& repeats, std::vector<PieceIndex>& pieces) {
  std::vector<std::size_t> again;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (repeats.logged) {
      if (!repeats.logged->dropped[k].empty()) again.push_back(k);
      continue;
    }
    const std::vector<std::uint64_t>& dropped = repeats.walked->dropped;
    auto it = std::lower_bound(dropped.begin(), dropped.end(), starts[k]);
    if (it != dropped.end() && *it < piece_stop(starts, k)) again.push_back(k);
  }
  for_each_index(parallel_for, again.size(), [&](std::size_t i) {
    const std::size_t k = again[i];
    PieceIndex& piece = pieces[k];
    NoTable table;
    if (!repeats.logged) {
      piece = PieceIndex();
      const RepeatedIds& repeated = *repeats.walked;
      index_piece(bytes, starts, k, schema,
                  [&](StepId id, std::size_t at, std::size_t) { return repeated.reads(id, at); }, piece, table);
      return;
    }
    const std::vector<std::uint32_t>& dropped = repeats.logged->dropped[k];
    const bool none_read = dropped.size() == piece.ids.size();
    piece = PieceIndex();
    if (none_read) {
      RecordIndexer(piece, schema).finish();
      return;
    }
    std::size_t next = 0;
    index_piece(
        bytes, starts, k, schema,
        [&](StepId, std::size_t, std::size_t place) {
          if (next < dropped.size() && dropped[next] == place) {
            ++next;
            return false;
          }
          return true;
        },
        piece, table);
  });
}

}  // namespace

namespace {

// The product records left out for a GlobalId with a stray byte or written as a typed value, told
// in a warning for each of the two.
void tell_stray_guids(ModelIndex& ix, std::string_view bytes, const std::vector<PieceIndex>& pieces) {
  std::vector<StrayGuidRecord> records;
  for (const PieceIndex& p : pieces) {
    for (const StrayGuid& g : p.stray_guids)
      records.push_back(StrayGuidRecord{g.id, g.keyword, static_cast<std::size_t>(g.arg.data() - bytes.data()),
                                        is_typed_guid(g.arg)});
  }
  for (std::string& w : stray_guid_warnings(records, "`products`")) ix.warnings.push_back(std::move(w));
}

// A record of a piece: its id and its place in the piece's log.
struct LoggedCopy {
  StepId id;
  std::size_t piece;
  std::uint32_t place;
};

// The copies of the ids that repeat, told from how the ids rise: a piece's ids that rose above
// every id before them (its rising ids) are all different, and so are those of two pieces whose
// rising ids span ranges apart. What is left are the few ids that came out of order, each looked
// up among the others and among the rising ids of the piece whose range holds it: an id repeats
// when it is met twice that way, and its copies are those. Empty when no id repeats; absent when
// the rise does not tell (ranges that overlap, many ids out of order).
std::optional<std::vector<LoggedCopy>> rising_repeats(const std::vector<PieceIndex>& pieces, std::size_t n) {
  struct Rising {
    StepId low, high;
    std::size_t piece;
  };
  std::vector<Rising> ranges;
  std::vector<LoggedCopy> others;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const IdLog& ids = pieces[k].ids;
    const std::vector<std::uint32_t>& places = ids.out_of_order_places();
    if (others.size() + places.size() > n / 64 + 16) return std::nullopt;
    for (std::uint32_t at : places) others.push_back(LoggedCopy{ids[at], k, at});
    // The first rising id: the first place not out of order.
    std::size_t first = 0;
    while (first < places.size() && places[first] == first) ++first;
    if (first < ids.size()) ranges.push_back(Rising{ids[first], ids.max(), k});
  }
  std::sort(ranges.begin(), ranges.end(), [](const Rising& a, const Rising& b) { return a.low < b.low; });
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].low <= ranges[i - 1].high) return std::nullopt;
  }
  // By id, each id's copies in file order.
  std::sort(others.begin(), others.end(), [](const LoggedCopy& a, const LoggedCopy& b) {
    return std::tie(a.id, a.piece, a.place) < std::tie(b.id, b.piece, b.place);
  });
  // The rising ids of a piece, in order: the j-th of them stands at place j plus the number of
  // out-of-order places with at most j rising ids before them.
  std::vector<std::vector<std::uint32_t>> rising_before(pieces.size());
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const std::vector<std::uint32_t>& places = pieces[k].ids.out_of_order_places();
    rising_before[k].resize(places.size());
    for (std::size_t t = 0; t < places.size(); ++t) rising_before[k][t] = places[t] - static_cast<std::uint32_t>(t);
  }
  // The copy of `id` among the rising ids, if any.
  auto rising_copy = [&](StepId id) -> std::optional<LoggedCopy> {
    auto r = std::upper_bound(ranges.begin(), ranges.end(), id, [](StepId v, const Rising& x) { return v < x.low; });
    if (r == ranges.begin() || id > (--r)->high) return std::nullopt;
    const IdLog& ids = pieces[r->piece].ids;
    const std::vector<std::uint32_t>& places = ids.out_of_order_places();
    const std::vector<std::uint32_t>& before = rising_before[r->piece];
    auto place_of = [&](std::size_t j) {
      return j + static_cast<std::size_t>(std::upper_bound(before.begin(), before.end(), j) - before.begin());
    };
    std::size_t lo = 0, hi = ids.size() - places.size();  // the first rising id not below `id`
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (ids[place_of(mid)] < id) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo < ids.size() - places.size() && ids[place_of(lo)] == id)
      return LoggedCopy{id, r->piece, static_cast<std::uint32_t>(place_of(lo))};
    return std::nullopt;
  };
  std::vector<LoggedCopy> copies;
  for (std::size_t i = 0; i < others.size();) {
    std::size_t e = i + 1;
    while (e < others.size() && others[e].id == others[i].id) ++e;
    const std::optional<LoggedCopy> rising = rising_copy(others[i].id);
    if (rising || e - i > 1) {
      if (rising) copies.push_back(*rising);
      copies.insert(copies.end(), others.begin() + static_cast<std::ptrdiff_t>(i),
                    others.begin() + static_cast<std::ptrdiff_t>(e));
    }
    i = e;
  }
  return copies;
}

// The repeated ids from every copy of each (`copies`, in any order): a copy not the first of its
// id is listed, one not the last is not read.
LoggedRepeats repeats_of_copies(std::vector<LoggedCopy> copies, std::size_t pieces) {
  constexpr std::size_t kListed = kRepeatedIdsListed;
  LoggedRepeats out;
  out.dropped.resize(pieces);
  std::sort(copies.begin(), copies.end(), [](const LoggedCopy& a, const LoggedCopy& b) {
    return std::tie(a.piece, a.place) < std::tie(b.piece, b.place);
  });
  HashMap<StepId, std::pair<std::size_t, std::size_t>> ends;  // id -> its first and last copy
  for (std::size_t i = 0; i < copies.size(); ++i) {
    auto [it, added] = ends.try_emplace(copies[i].id, i, i);
    it->second.second = i;
  }
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const auto& [first, last] = ends.find(copies[i].id)->second;
    if (i != first && out.listed.size() < kListed) out.listed.push_back(copies[i].id);
    if (i != last) out.dropped[copies[i].piece].push_back(copies[i].place);
  }
  return out;
}

// The repeated ids of dense ids (at most max_id) as the pieces' logs tell them, where the logs
// rise in few runs (a file written out twice: two). The ids are cut into ranges, each settled on
// its own, side by side: a run's ids of a range are found by a search, and the range's copies are
// read in file order, each id's last copy marked in one array by id (no two ranges share an
// element); a copy not the first of its id is listed. Then each piece keeps its places whose copy
// is not the marked one. False, settling nothing, when the runs are too many for the searches to
// pay; else `out` is the repeats, none when no id repeats.
bool settle_by_runs(const std::vector<PieceIndex>& pieces, StepId max_id, std::size_t n,
                    const ParallelFor& parallel_for, std::optional<LoggedRepeats>& out) {
  constexpr std::size_t kListed = kRepeatedIdsListed;
  constexpr std::size_t kRanges = 64;
  // A copy is known by its place in the whole walk, plus one: 0 stands for none.
  if (n >= std::numeric_limits<std::uint32_t>::max()) return false;
  const std::size_t count = pieces.size();
  std::vector<std::uint32_t> before(count + 1, 0);  // the records of the pieces before piece k
  for (std::size_t k = 0; k < count; ++k) before[k + 1] = before[k] + static_cast<std::uint32_t>(pieces[k].ids.size());
  // Each piece's runs of rising ids: where each starts, and the piece's end. An id not above the
  // one before it is not above the highest before it either: a run starts only at a place the
  // log has out of order.
  std::vector<std::vector<std::uint32_t>> runs(count);
  std::size_t run_count = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const IdLog& ids = pieces[k].ids;
    std::vector<std::uint32_t>& mine = runs[k];
    mine.push_back(0);
    for (const std::uint32_t j : ids.out_of_order_places()) {
      if (j > 0 && ids[j] <= ids[j - 1]) mine.push_back(j);
    }
    mine.push_back(static_cast<std::uint32_t>(ids.size()));
    run_count += mine.size() - 1;
    if (run_count > n / 1024 + 1024) return false;
  }
  unsigned shift = 0;
  while ((max_id >> shift) >= kRanges) ++shift;
  const std::size_t ranges = static_cast<std::size_t>(max_id >> shift) + 1;
  const std::size_t ids_end = static_cast<std::size_t>(max_id) + 1;
  std::unique_ptr<std::uint32_t[]> last(new std::uint32_t[ids_end]);  // each range clears its own
  std::vector<std::vector<std::pair<std::uint32_t, StepId>>> listed(ranges);  // (place, id), file order
  // dropped[g * count + k]: how many copies of piece k range g found not read. A copy is not
  // read when a later copy of its id replaces its mark, which happens once to each.
  std::vector<std::size_t> dropped(ranges * count, 0);
  for_each_index(parallel_for, ranges, [&](std::size_t g) {
    const StepId low = static_cast<StepId>(g) << shift;
    const StepId high = std::min<StepId>(low + (StepId{1} << shift), static_cast<StepId>(ids_end));
    std::uint32_t* mark = last.get();
    std::fill(mark + low, mark + high, 0u);
    std::vector<std::pair<std::uint32_t, StepId>>& mine = listed[g];
    std::size_t* drops = &dropped[g * count];
    std::size_t held = 0;  // the piece of the copy replaced last: most often that of the next one
    for (std::size_t k = 0; k < count; ++k) {
      const StepId* ids = pieces[k].ids.begin();
      const std::vector<std::uint32_t>& r = runs[k];
      for (std::size_t t = 0; t + 1 < r.size(); ++t) {
        const StepId* from = std::lower_bound(ids + r[t], ids + r[t + 1], low);
        const StepId* to = std::lower_bound(from, ids + r[t + 1], high);
        std::uint32_t place = before[k] + static_cast<std::uint32_t>(from - ids) + 1;
        for (const StepId* p = from; p != to; ++p, ++place) {
          std::uint32_t& m = mark[*p];
          if (m != 0) [[unlikely]] {
            if (mine.size() < kListed) mine.emplace_back(place, *p);
            if (m <= before[held] || m > before[held + 1])
              held = static_cast<std::size_t>(std::lower_bound(before.begin() + 1, before.end(), m) - before.begin()) - 1;
            ++drops[held];
          }
          m = place;
        }
      }
    }
  });
  std::vector<std::size_t> piece_drops(count, 0);
  for (std::size_t g = 0; g < ranges; ++g) {
    for (std::size_t k = 0; k < count; ++k) piece_drops[k] += dropped[g * count + k];
  }
  if (std::all_of(piece_drops.begin(), piece_drops.end(), [](std::size_t d) { return d == 0; })) {
    out.reset();
    return true;
  }
  // Each piece's places not read, ascending: none, all, or those whose mark is another copy's.
  LoggedRepeats& told = out.emplace();
  told.dropped.resize(count);
  for_each_index(parallel_for, count, [&](std::size_t k) {
    const StepId* ids = pieces[k].ids.begin();
    const std::size_t size = pieces[k].ids.size();
    std::vector<std::uint32_t>& mine = told.dropped[k];
    if (piece_drops[k] == 0) return;
    if (piece_drops[k] == size) {
      mine.resize(size);
      for (std::size_t j = 0; j < size; ++j) mine[j] = static_cast<std::uint32_t>(j);
      return;
    }
    mine.reserve(piece_drops[k]);
    const std::uint32_t* mark = last.get();
    const std::uint32_t first = before[k] + 1;
    for (std::size_t j = 0; j < size; ++j) {
      if (mark[ids[j]] != first + j) mine.push_back(static_cast<std::uint32_t>(j));
    }
  });
  std::vector<std::pair<std::uint32_t, StepId>> all;
  for (const auto& r : listed) all.insert(all.end(), r.begin(), r.end());
  std::sort(all.begin(), all.end());
  for (std::size_t i = 0; i < all.size() && i < kListed; ++i) told.listed.push_back(all[i].second);
  return true;
}

// The repeated ids of dense ids (at most max_id) as the pieces' logs tell them; none when no id
// repeats. The ids are sorted into ranges, each piece's copies of a range's ids listed in file
// order; each range is then settled on its own, side by side, its pieces' lists read in file
// order: a copy not the first of its id is listed, one not the last is not read. No two workers
// touch one id, so nothing waits on another's writes.
std::optional<LoggedRepeats> logged_repeats(const std::vector<PieceIndex>& pieces, StepId max_id,
                                            const ParallelFor& parallel_for) {
  constexpr std::size_t kListed = kRepeatedIdsListed;
  constexpr std::size_t kRanges = 64;
  unsigned shift = 0;
  while ((max_id >> shift) >= kRanges) ++shift;
  const std::size_t ranges = static_cast<std::size_t>(max_id >> shift) + 1;
  const std::size_t span = std::size_t{1} << shift;  // the ids of a range
  const std::size_t n = pieces.size();
  // copies[k * ranges + g]: piece k's copies of the ids of range g, each its id less the range's
  // first id (above) and its place in the log (below), in file order.
  std::vector<std::vector<std::uint64_t>> copies(n * ranges);
  for_each_index(parallel_for, n, [&](std::size_t k) {
    const IdLog& ids = pieces[k].ids;
    std::vector<std::uint64_t>* mine = &copies[k * ranges];
    const StepId low = (StepId{1} << shift) - 1;
    for (std::size_t j = 0; j < ids.size(); ++j) mine[ids[j] >> shift].push_back(((ids[j] & low) << 32) | j);
  });
  // Per range: its copies not read, (piece, place) in file order, and its first listed copies.
  struct Settled {
    std::vector<std::vector<std::uint32_t>> dropped;       // by piece, ascending
    std::vector<std::pair<std::uint64_t, StepId>> listed;  // (piece << 32 | place, id)
  };
  std::vector<Settled> settled(ranges);
  std::atomic<bool> any{false};
  for_each_index(parallel_for, ranges, [&](std::size_t g) {
    const StepId base = static_cast<StepId>(g) << shift;
    std::vector<std::uint64_t> last(span, 0);  // piece << 32 | place, plus one
    std::size_t met = 0;
    for (std::size_t k = 0; k < n; ++k) {
      for (const std::uint64_t c : copies[k * ranges + g])
        last[c >> 32] = ((std::uint64_t{k} << 32) | (c & 0xFFFFFFFFu)) + 1;
      met += copies[k * ranges + g].size();
    }
    std::size_t distinct = 0;
    for (const std::uint64_t l : last) distinct += l != 0;
    if (distinct == met) return;
    any.store(true, std::memory_order_relaxed);
    std::vector<bool> seen(span, false);
    Settled& out = settled[g];
    out.dropped.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      for (const std::uint64_t c : copies[k * ranges + g]) {
        const std::size_t i = static_cast<std::size_t>(c >> 32);
        const std::uint32_t j = static_cast<std::uint32_t>(c & 0xFFFFFFFFu);
        const std::uint64_t at = (std::uint64_t{k} << 32) | j;
        if (seen[i]) {
          if (out.listed.size() < kListed) out.listed.emplace_back(at, base + i);
        } else {
          seen[i] = true;
        }
        if (last[i] != at + 1) out.dropped[k].push_back(j);
      }
    }
  });
  std::vector<std::vector<std::uint64_t>>().swap(copies);
  if (!any.load()) return std::nullopt;
  // Each piece's places not read, in order: marked from every range, then read off the marks.
  LoggedRepeats out;
  out.dropped.resize(n);
  for_each_index(parallel_for, n, [&](std::size_t k) {
    std::vector<std::uint64_t> marks(pieces[k].ids.size() / 64 + 1, 0);
    std::size_t count = 0;
    for (const Settled& r : settled) {
      if (r.dropped.empty()) continue;
      for (const std::uint32_t j : r.dropped[k]) marks[j / 64] |= std::uint64_t{1} << (j % 64);
      count += r.dropped[k].size();
    }
    std::vector<std::uint32_t>& mine = out.dropped[k];
    mine.reserve(count);
    for (std::size_t w = 0; w < marks.size(); ++w) {
      for (std::uint64_t b = marks[w]; b; b &= b - 1)
        mine.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(b))));
    }
  });
  std::vector<std::pair<std::uint64_t, StepId>> listed;
  for (const Settled& r : settled) listed.insert(listed.end(), r.listed.begin(), r.listed.end());
  std::sort(listed.begin(), listed.end());
  for (std::size_t i = 0; i < listed.size() && i < kListed; ++i) out.listed.push_back(listed[i].second);
  return out;
}

}  // namespace

void push_product_row(ModelIndex& index, StepId id, std::string_view keyword, const ArgList& args,
                      SchemaVersion schema) {
  const std::string entity = canonical_spelling(keyword);
  if (push_product_columns(index.products, id, keyword, args, schema, entity)) ++index.type_counts[entity];
}

ModelIndex build_index(std::string_view bytes) { return build_index(bytes, ParallelFor()); }

ModelIndex build_index(std::string_view bytes, const ParallelFor& parallel_for) {
  return build_index(bytes, locate_data_section(bytes), parallel_for);
}

namespace {

// The index's values that come from the HEADER section; the schema the records are read by.
SchemaVersion begin_index(ModelIndex& ix, std::string_view bytes, const DataSection& section) {
  StepHeader header = parse_header(bytes, section);
  ix.schema = std::move(header.schema);
  if (ix.schema.empty()) {
    ix.warnings.push_back(
        "no FILE_SCHEMA found in the HEADER section — the schema version is UNKNOWN and IFC4 "
        "attribute semantics are assumed. On an IFC2X3 file that mis-reads trailing attributes "
        "(predefined_type and friends).");
  }
  ix.authoring_app = std::move(header.authoring_app);
  return schema_version_of(ix.schema);
}

// The pieces of the section from its start: side by side when the pool is given and the section
// is large enough, else one.
std::vector<std::size_t> plan_pieces(std::string_view bytes, const DataSection& section,
                                     const ParallelFor& parallel_for) {
  return parallel_for ? plan_data_pieces(bytes, section.offset) : std::vector<std::size_t>{section.offset};
}

// Which copy of a repeated id is read, for the walk of `pieces`. Where the ids rise apart, none
// repeats. Dense ids are told from the pieces' logs; a walk of the section settles them where a
// complex instance came (its id may repeat a record's but is not logged) or the ids are sparse.
PieceRepeats settle_pieces(std::string_view bytes, const DataSection& section, const std::vector<PieceIndex>& pieces,
                           const ParallelFor& parallel_for) {
  PieceRepeats out;
  StepId max_id = 0;
  std::size_t n = 0;
  bool complex_met = false;
  for (const PieceIndex& p : pieces) {
    complex_met = complex_met || p.complex_met;
    n += p.ids.size();
    max_id = std::max(max_id, p.ids.max());
  }
  if (!complex_met) {
    if (std::optional<std::vector<LoggedCopy>> copies = rising_repeats(pieces, n)) {
      if (!copies->empty()) out.logged = repeats_of_copies(std::move(*copies), pieces.size());
      return out;
    }
    if (max_id <= 8 * static_cast<StepId>(n) + 65536 && max_id >> 38 == 0) {
      if (!settle_by_runs(pieces, max_id, n, parallel_for, out.logged))
        out.logged = logged_repeats(pieces, max_id, parallel_for);
      return out;
    }
  }
  out.walked = settle_repeated_ids(bytes, section.offset, parallel_for);
  return out;
}

// The index from the pieces of a walk that ended as `end` says, its repeated ids as `repeats`
// settled them.
void finish_index(ModelIndex& ix, std::string_view bytes, const DataSection& section, SchemaVersion schema,
                  const DataWalkEnd& end, const std::vector<std::size_t>& starts, std::vector<PieceIndex>& pieces,
                  const ParallelFor& parallel_for, const PieceRepeats& repeats) {
  ix.parse_error = data_section_problem(bytes, section, end);
  // A repeated id is told as every reader tells it, and read as every reader reads it: the
  // pieces that hold a copy not read are indexed again, reading only the copy that is read, so
  // that every table (rows, relationship pairs, maps, units, the project's name) comes from that
  // copy alone.
  if (repeats.logged) {
    ix.warnings.push_back(duplicate_ids_warning(repeats.logged->listed));
    reindex_pieces(bytes, starts, schema, parallel_for, repeats, pieces);
  } else if (repeats.walked) {
    if (std::optional<std::string> w = repeats.walked->warning()) ix.warnings.push_back(std::move(*w));
    if (!repeats.walked->empty()) reindex_pieces(bytes, starts, schema, parallel_for, repeats, pieces);
  }
  for (PieceIndex& p : pieces) p.ids.clear();
  // Run as a loop's body beside the table's join, the finish gives way to a fork between its
  // steps (see pool_fork_point; elsewhere these points do nothing), and its loops over the
  // products between their indices.
  const PoolLoopsGiveWay loops_give_way;
  pool_fork_point();
  tell_stray_guids(ix, bytes, pieces);
  pool_fork_point();
  join_pieces(ix, pieces, parallel_for);
  pool_fork_point();
  PostPasses(ix, pieces, parallel_for).run();
}

}  // namespace

ModelIndex build_index(std::string_view bytes, const DataSection& section, const ParallelFor& parallel_for) {
  ModelIndex ix;
  const SchemaVersion schema = begin_index(ix, bytes, section);
  DataWalkEnd end;
  // In pieces even without the pool, walked one after another then: a repeated id's copy not read
  // has only its own piece indexed again.
  std::vector<std::size_t> starts = plan_data_pieces(bytes, section.offset);
  NoTables none;
  std::optional<std::vector<PieceIndex>> pieces = index_pieces(bytes, schema, parallel_for, end, starts, none);
  // Pieces that do not join: the section again, in one walk.
  if (!pieces) {
    starts = {section.offset};
    pieces = index_pieces(bytes, schema, ParallelFor(), end, starts, none);
  }
  const PieceRepeats repeats = settle_pieces(bytes, section, *pieces, parallel_for);
  finish_index(ix, bytes, section, schema, end, starts, *pieces, parallel_for, repeats);
  return ix;
}

TableAndIndex build_table_and_index(std::string_view bytes, const DataSection& section,
                                    const ParallelFor& parallel_for, const KeywordFilter& filter) {
  TableAndIndex out;
  ModelIndex& ix = out.index;
  const SchemaVersion schema = begin_index(ix, bytes, section);
  DataWalkEnd end;
  std::vector<std::size_t> starts = plan_pieces(bytes, section, parallel_for);
  if (starts.size() >= 2) {
    auto table = std::make_unique<TablePieces>(bytes, starts, filter);
    std::optional<std::vector<PieceIndex>> pieces = index_pieces(bytes, schema, parallel_for, end, starts, *table);
    if (pieces) {
      // One settling for both; then the table joins its pieces (or, where it cannot, reads the
      // whole section as build_entity_table does) beside the rest of the index.
      const PieceRepeats repeats = settle_pieces(bytes, section, *pieces, parallel_for);
      const RepeatedIds* settled = repeats.walked ? &*repeats.walked : nullptr;
      const bool table_from_pieces = !settled || settled->empty();
      parallel_for(2, [&](std::size_t task) {
        if (task == 1) {
          finish_index(ix, bytes, section, schema, end, starts, *pieces, parallel_for, repeats);
          return;
        }
        std::optional<EntityTable> joined;
        if (table_from_pieces) joined = table->join(section, starts.size(), end, parallel_for);
        table.reset();
        if (joined) {
          out.table = std::move(*joined);
          return;
        }
        WholeTableWalk whole(bytes, section);
        const DataWalkEnd whole_end = walk_data_records(
            bytes, section.offset,
            Overloaded{[&](const RawRecord& rec) { whole.record(rec); },
                       [&](const ComplexInstance&) { whole.complex_instance(); }});
        out.table = whole.finish(whole_end, settled);
      });
      return out;
    }
  }
  // The section in one walk, for the whole table and the index.
  starts = {section.offset};
  WholeTableWalk whole(bytes, section);
  WholeTableWalks walks{whole};
  std::optional<std::vector<PieceIndex>> pieces = index_pieces(bytes, schema, ParallelFor(), end, starts, walks);
  // The table's walk knows whether an id repeated or a complex instance came (which may repeat
  // one): only then is there anything to settle, for the table or the index.
  PieceRepeats repeats;
  if (whole.needs_settling()) repeats.walked = settle_repeated_ids(bytes, section.offset, parallel_for);
  out.table = whole.finish(end, repeats.walked ? &*repeats.walked : nullptr);
  finish_index(ix, bytes, section, schema, end, starts, *pieces, parallel_for, repeats);
  return out;
}

void release_index(ModelIndex&& index, const ParallelFor& parallel_for) {
  ModelIndex ix = std::move(index);
  std::vector<std::function<void()>> tasks;
  auto drop = [&](auto&... columns) { (tasks.emplace_back([&columns] { std::exchange(columns, {}); }), ...); };
  ProductColumns& p = ix.products;
  drop(p.guid, p.entity, p.name, p.predefined_type, p.object_type, p.tag, p.body_rep_type);
  drop(ix.storeys.guid, ix.storeys.name, ix.nests.parent_guid, ix.nests.child_guid, ix.groups.group_guid,
       ix.groups.group_entity, ix.groups.member_guid, ix.type_objects.entity, ix.type_objects.guid,
       ix.type_objects.name, ix.sites, ix.buildings, ix.projects, ix.spaces);
  for_each_index(parallel_for, tasks.size(), [&](std::size_t i) { tasks[i](); });
}

Result<IndexIfcResult, IndexIfcError> index_ifc(std::string_view path, const RunUnlocked& run_unlocked,
                                                const ParallelFor& parallel_for) {
  auto opened = open_source(path);
  if (!opened) {
    return std::unexpected(
        IndexIfcError{IndexIfcError::Kind::Open, std::move(opened.error().message), opened.error().os_code});
  }
  IndexIfcResult out;
  out.open_ms = opened->open_ms;
  out.size_bytes = opened->source.size();
  const MonoTime t0 = mono_now();
  out.source = std::move(opened->source);
  auto work = [&] { out.index = build_index(out.source.bytes(), parallel_for); };
  if (run_unlocked)
    run_unlocked(work);
  else
    work();
  out.index_ms = ms_since(t0);
  if (out.index.parse_error) {
    return std::unexpected(IndexIfcError{
        IndexIfcError::Kind::Truncated,
        refusing_ifc_message(path, *out.index.parse_error)});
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
