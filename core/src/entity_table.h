#pragma once
// Random-access view of a model's DATA section: for every record id, where its keyword and its
// argument text lie in the source bytes. Built by one forward scan (for a large model, by pieces
// scanned side by side and joined); copies nothing from the source, which must outlive the table. Read-only after the scan and shared by every thread of a
// call, except for the values other code derives from the whole table and keeps with it
// (derived_value), which are computed once on first use and safe to ask for concurrently.
//
// The scan also numbers the distinct keywords, so that a pass interested in a few record
// families can decide once per keyword, not once per record, and then visit only the records it
// wants (visit_records_by_keyword).
#include <any>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lexer.h"
#include "util/hashing.h"
#include "util/once.h"

namespace brenlow {

// How many repeated occurrences the repeated-id warning lists.
inline constexpr std::size_t kRepeatedIdsListed = 16;

// Where one record lies in the source. Trivial, so that a table of millions of them can be
// made without first writing zeros over it: always initialise every field.
// The record's id is not kept here: EntityTable::ids holds it, at the same position. Nor is its
// keyword's length: the table's keyword number of the record gives it (the keyword as written).
// The argument text starts inside the record, which the walk keeps under 4 GiB, so its distance
// from the keyword fits 32 bits (make_record_span refuses one that would not).
struct RecordSpan {
  std::uint64_t type_offset;  // keyword, from the start of the source
  std::uint32_t args_from_type;  // argument text, from the keyword's start
  std::uint32_t args_len;

  std::uint64_t args_offset() const { return type_offset + args_from_type; }
};
static_assert(sizeof(RecordSpan) == 16);

[[noreturn]] void throw_record_span_too_long(std::uint64_t type_offset);

// The span of a record read from the source that starts at `base`. An InternalFault for a record
// whose argument text starts or runs 4 GiB or more past its keyword, which no walk hands over.
inline RecordSpan make_record_span(const RawRecord& rec, const char* base) {
  const std::size_t from = static_cast<std::size_t>(rec.args.data() - rec.type_name.data());
  if (from > UINT32_MAX || rec.args.size() > UINT32_MAX) [[unlikely]]
    throw_record_span_too_long(static_cast<std::uint64_t>(rec.type_name.data() - base));
  return RecordSpan{static_cast<std::uint64_t>(rec.type_name.data() - base), static_cast<std::uint32_t>(from),
                    static_cast<std::uint32_t>(rec.args.size())};
}

// An allocator under which a vector's value-initialised elements of a trivial type are left as
// they are: resizing such a vector writes nothing, for elements that are written right after.
template <class T>
struct UninitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Memory for the table's large arrays: zero when it comes (a large block is mapped from the
// system and given back the moment it is freed; a small one comes from calloc), so that nothing
// is written before the table is filled, and the threads that fill a table are the first to
// touch its pages.
void* allocate_table_block(std::size_t bytes);
void free_table_block(void* p, std::size_t bytes) noexcept;

// An allocator over those blocks under which value-initialised elements of a trivial type are left
// as they are (zero in a new block): a vector of them is resized without writing, and a table of
// zeros costs nothing until its pages are used. A vector that shrinks and grows again would keep
// its old values in the regrown tail: only for vectors that never shrink.
template <class T>
struct TableAllocator {
  using value_type = T;
  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_table_block(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_table_block(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const TableAllocator<U>&) const noexcept {
    return true;
  }
};

// Runs body(0) ... body(n - 1), possibly on several threads at once, and returns when all have
// run; an exception thrown by a body reaches the caller.
using ParallelFor = std::function<void(std::size_t n, const std::function<void(std::size_t)>& body)>;

// What a filtered scan keeps of the records of one keyword.
enum class KeepRecords : std::uint8_t {
  None,          // none of them
  All,           // every one
  WithGlobalId,  // those whose first argument may be a GlobalId: an upper-case IFC keyword and
                 // a first argument that starts, after blanks, with a quote
};
// Asked once per distinct keyword (as written) of a scan, possibly from several threads at once.
using KeywordFilter = std::function<KeepRecords(std::string_view keyword)>;

// A record's keyword as written and its argument text, borrowed from the source.
struct RecordText {
  std::string_view keyword;
  std::string_view args;
};

struct EntityTable {
  // Every distinct record id, in the order of its first occurrence in the file.
  std::vector<StepId> ids;
  // Empty, or the single duplicate-id warning.
  std::vector<std::string> warnings;
  // Why the DATA section was not read to its end (or had no marker); absent when complete.
  std::optional<std::string> truncation;
  // The source bytes (borrowed).
  std::string_view bytes;

  EntityTable();
  EntityTable(EntityTable&&) noexcept;
  EntityTable& operator=(EntityTable&&) noexcept;
  ~EntityTable();

  // Number of distinct records.
  std::size_t size() const { return spans_.size(); }
  // Where record #id lies (for a repeated id, the last record of the file), or nullptr.
  const RecordSpan* find(StepId id) const {
    if (dense_) {
      if (id >= slots_.size()) return nullptr;
      // A slot holds position + 1: 0 (no record) and the mark of a record a filtered scan left
      // out both wrap to positions past the end.
      const std::uint32_t at = slots_[id] - 1u;
      return at < spans_.size() ? &spans_[at] : nullptr;
    }
    auto it = sparse_.find(id);
    return it == sparse_.end() ? nullptr : &spans_[it->second];
  }
  bool contains(StepId id) const { return find(id) != nullptr; }

  // The position of a span that find() gave.
  std::size_t position_of(const RecordSpan* span) const { return static_cast<std::size_t>(span - spans_.data()); }
  // The length of the keyword of the record whose id is ids[position].
  std::size_t keyword_length(std::size_t position) const { return keywords_[keyword_of_[position]].size(); }

  // The record whose id is ids[position] (for a repeated id, the last record of the file).
  RecordText record_at(std::size_t position) const {
    const RecordSpan& s = spans_[position];
    return RecordText{bytes.substr(s.type_offset, keyword_length(position)), bytes.substr(s.args_offset(), s.args_len)};
  }

  // The distinct keywords of the scanned records, as written (case kept), in the order in which
  // the scan first met them.
  const std::vector<std::string_view>& keywords() const { return keywords_; }
  // The position in keywords() of the keyword of the record at ids[position].
  std::uint32_t keyword_index(std::size_t position) const { return keyword_of_[position]; }

  // A value that other code derives from the whole table and keeps with it (the unit code's
  // length-unit scale and unit-assignment record, units.h), one per slot: its owner computes it
  // under `once` on the first request and only reads it after. The table just carries the slots.
  struct DerivedValue {
    OnceFlag once;
    std::any value;
  };
  static constexpr std::size_t kDerivedValues = 2;
  DerivedValue& derived_value(std::size_t slot) const { return (*derived_)[slot]; }

 private:
  friend EntityTable build_entity_table(std::string_view bytes);
  friend EntityTable build_entity_table(std::string_view bytes, const ParallelFor& parallel_for);
  friend EntityTable build_entity_table(std::string_view bytes, const ParallelFor& parallel_for,
                                        const KeywordFilter& filter);
  friend EntityTable build_entity_table(std::string_view bytes, const DataSection& section);
  friend EntityTable build_entity_table(std::string_view bytes, const DataSection& section,
                                        const ParallelFor& parallel_for, const KeywordFilter& filter);
  friend class TablePieces;
  friend class WholeTableWalk;

  // One span per distinct id, in the order of `ids`. Record ids are looked up through a direct
  // table when they are dense (as writers number them), else through a hash map with a
  // per-process seed.
  std::vector<RecordSpan, TableAllocator<RecordSpan>> spans_;
  bool dense_ = true;
  std::vector<std::uint32_t, TableAllocator<std::uint32_t>> slots_;  // id -> position + 1; 0: absent
  HashMap<StepId, std::uint64_t> sparse_;       // id -> position in spans_
  std::vector<std::string_view> keywords_;
  std::vector<std::uint32_t, TableAllocator<std::uint32_t>> keyword_of_;  // position in spans_ -> in keywords_

  std::unique_ptr<std::array<DerivedValue, kDerivedValues>> derived_;
};

// Scans the DATA section. Never fails: a damaged section is reported in `truncation`.
EntityTable build_entity_table(std::string_view bytes);
// The same table, the DATA section cut into pieces that are scanned side by side through
// `parallel_for` and joined in file order; the copies of a repeated id are settled in the join.
// A piece boundary that turns out not to be a record boundary, and the rare models with a complex
// instance or ids too sparse for the direct table, are scanned again in one piece.
EntityTable build_entity_table(std::string_view bytes, const ParallelFor& parallel_for);
// A table of the records `filter` keeps, for a pass that reads no others: ids, find(),
// record_at and the keyword visits see only those, and a GuidIndex over it finds the GlobalIds
// of every record that has one when WithGlobalId (or All) covers every IFC keyword the filter
// does not otherwise keep. Every record still counts for repeated and sparse ids, and the
// truncation is that of the whole section; an id all of whose records the filter leaves out is
// left out however often it repeats. Where the scan would not run in pieces (a small section, a
// complex instance, ids too sparse, an id repeated with records both kept and left out), the
// table is the whole one: a pass reading only the records the filter keeps reads a whole table
// the same way.
EntityTable build_entity_table(std::string_view bytes, const ParallelFor& parallel_for,
                               const KeywordFilter& filter);
// The same tables, with the DATA section of `bytes` as locate_data_section (lexer.h) located it,
// for a reading that has located it already. An empty filter keeps every record.
EntityTable build_entity_table(std::string_view bytes, const DataSection& section);
EntityTable build_entity_table(std::string_view bytes, const DataSection& section, const ParallelFor& parallel_for,
                               const KeywordFilter& filter);
// The table borrows the bytes: a temporary string would leave it dangling.
EntityTable build_entity_table(std::string&& bytes) = delete;
EntityTable build_entity_table(std::string&& bytes, const DataSection& section) = delete;
EntityTable build_entity_table(std::string&& bytes, const DataSection& section, const ParallelFor& parallel_for,
                               const KeywordFilter& filter) = delete;
EntityTable build_entity_table(std::string&& bytes, const ParallelFor& parallel_for) = delete;
EntityTable build_entity_table(std::string&& bytes, const ParallelFor& parallel_for,
                               const KeywordFilter& filter) = delete;

struct RepeatedIds;

// The entity table's share of a walk of the records that other readers take part in (the model
// index), so that each record is lexed once for all of them. Both are what build_entity_table
// makes of the same walk: the pieces of a section walked side by side (TablePieces), or the
// whole section walked in one (WholeTableWalk).

// The table made from the pieces of a DATA section, each walked on its own: the walk of piece k
// hands its records and complex instances to walk(k), and join makes the table once the pieces
// have joined. `filter` as build_entity_table takes it (empty: every record).
class TablePieces {
 public:
  struct Piece;
  TablePieces(std::string_view bytes, const std::vector<std::size_t>& starts, const KeywordFilter& filter);
  TablePieces(const TablePieces&) = delete;
  TablePieces& operator=(const TablePieces&) = delete;
  ~TablePieces();

  // What the walk of one piece hands over.
  class Walk {
   public:
    void record(const RawRecord& rec);
    void complex_instance();

   private:
    friend class TablePieces;
    Walk(Piece& piece, const KeywordFilter* filter, const char* base) : piece_(piece), filter_(filter), base_(base) {}
    Piece& piece_;
    const KeywordFilter* filter_;
    const char* base_;
  };
  Walk walk(std::size_t k);

  // The table of the first `used` pieces, whose last walk ended as `end` says; absent where the
  // pieces cannot make it and the whole table is read instead (build_entity_table's rule): a
  // complex instance met, ids too sparse or too many, a repeated id with records both kept and
  // left out by the filter. The pieces' memory is given back either way.
  std::optional<EntityTable> join(const DataSection& section, std::size_t used, const DataWalkEnd& end,
                                  const ParallelFor& parallel_for);

 private:
  class Block;
  // A record whose id's slot was taken already: its slot mark (position + 1, or the mark of a
  // record the filter left out).
  struct Clash {
    StepId id;
    std::uint32_t mark;
  };
  bool settle_clashes(EntityTable& t, const std::vector<std::size_t>& first, std::vector<std::vector<Clash>>& clashes,
                      const ParallelFor& parallel_for);
  std::string_view bytes_;
  std::vector<std::size_t> starts_;
  const KeywordFilter* filter_ = nullptr;
  std::vector<Piece> pieces_;
  std::unique_ptr<Block> block_;
};

// The whole table, every record kept, from one walk of the whole section: the walk hands its
// records and complex instances over, then finish makes the table.
class WholeTableWalk {
 public:
  WholeTableWalk(std::string_view bytes, const DataSection& section);
  WholeTableWalk(const WholeTableWalk&) = delete;
  WholeTableWalk& operator=(const WholeTableWalk&) = delete;
  ~WholeTableWalk();

  void record(const RawRecord& rec);
  void complex_instance() { complex_met_ = true; }
  // Whether the walk met a repeated id or a complex instance (which may repeat one): which copy
  // is read must then be settled.
  bool needs_settling() const { return repeat_met_ || complex_met_; }
  // The table of the walk that ended as `end` says. Where it needs settling, by `settled` (the
  // repeated ids of the same section), or else by a settling of its own.
  EntityTable finish(const DataWalkEnd& end, const RepeatedIds* settled);

 private:
  class Numbering;
  void to_sparse();
  DataSection section_;
  EntityTable t_;
  std::unique_ptr<Numbering> numbering_;
  const char* base_;
  bool repeat_met_ = false;
  bool complex_met_ = false;
  // The ids of the first records met whose id was met before, in file order.
  static constexpr std::size_t kListedRepeats = kRepeatedIdsListed;
  std::vector<StepId> listed_;
};

// Record #id's keyword and argument text, or absent.
std::optional<RecordText> get_record(const EntityTable& table, StepId id);
std::optional<RawRecord> get_raw_record(const EntityTable& table, StepId id);

// Visits, in the order of `ids`, the records whose keyword a pass cares about. classify(keyword)
// is asked once per distinct keyword and gives a class value; a class that converts to false
// means "not wanted". visit(position, id, record, class) is called for every other record.
template <class Classify, class Visit>
void visit_records_by_keyword(const EntityTable& table, Classify&& classify, Visit&& visit) {
  using Class = decltype(classify(std::string_view()));
  const std::vector<std::string_view>& keywords = table.keywords();
  std::vector<Class> classes;
  classes.reserve(keywords.size());
  bool any = false;
  for (std::string_view kw : keywords) {
    classes.push_back(classify(kw));
    if (classes.back()) any = true;
  }
  if (!any) return;
  const std::size_t n = table.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Class& c = classes[table.keyword_index(i)];
    if (!c) continue;
    visit(i, table.ids[i], table.record_at(i), c);
  }
}

// Record id to its 22-byte GlobalId: every record whose keyword starts with upper-case "IFC" and
// whose first argument decodes to a string of exactly 22 bytes.
//
// A lookup reads the record itself, so nothing is decoded for records nobody asks about. A
// GlobalId written as plain text (as writers do) is viewed in the source bytes; one that needs
// decoding is decoded once and kept. Safe to look up from several threads at once. Valid while
// the table it was built from lives.
class GuidIndex {
 public:
  GuidIndex();
  explicit GuidIndex(const EntityTable& table);
  GuidIndex(GuidIndex&&) noexcept;
  GuidIndex& operator=(GuidIndex&&) noexcept;
  ~GuidIndex();

  // The GlobalId of record #id, or absent.
  std::optional<std::string_view> find(StepId id) const;
  bool contains(StepId id) const { return find(id).has_value(); }
  // The GlobalId of record #id; std::out_of_range when it has none.
  std::string_view at(StepId id) const;
  // Notes that the rows of record #id were left out for want of a GlobalId: kept when its first
  // argument holds a stray byte beside its string (is_stray_guid) or is a typed value around
  // one (is_typed_guid), so that the records left out for it can be named.
  void left_out(StepId id) const;
  // The records noted by left_out, in id order.
  std::vector<StepId> stray_guids() const;
  // The number of records with a GlobalId. Reads every record on the first request.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  const EntityTable* table_ = nullptr;
  struct Memo;
  std::unique_ptr<Memo> memo_;
};

GuidIndex build_guid_index(const EntityTable& table);

// A GlobalId argument that holds a string and a byte after it ('...'&, '...'#): no
// string, hence no GlobalId, though one was plainly meant.
bool is_stray_guid(std::string_view arg);
// A GlobalId argument written as a typed value around a string (IFCLABEL('...')): no string
// either. Such an argument is also is_stray_guid; this tells which of the two it is.
bool is_typed_guid(std::string_view arg);

// A record left out for such a GlobalId: its id, keyword as written, the byte offset of its
// GlobalId argument, and whether that argument is a typed value (else a stray byte).
struct StrayGuidRecord {
  StepId id;
  std::string_view keyword;
  std::size_t offset;
  bool typed = false;
};
// The warnings that name those records (the first 16 of each kind) and what they are left out
// of: one for the stray bytes, then one for the typed values; none for a kind without records.
std::vector<std::string> stray_guid_warnings(const std::vector<StrayGuidRecord>& records, std::string_view left_out_of);
// The warnings for the records noted by `guids.left_out`.
std::vector<std::string> stray_guid_warnings(const EntityTable& table, const GuidIndex& guids,
                                             std::string_view left_out_of);
// The index reads the table's records: a temporary table would leave it dangling.
GuidIndex build_guid_index(EntityTable&& table) = delete;

}  // namespace brenlow
