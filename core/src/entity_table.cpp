#include "entity_table.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "data_pieces.h"
#include "lexer_scan.h"
#include "repeated_ids.h"
#include "util/pool.h"
#include "util/result.h"

namespace brenlow {

namespace {

void* map_block(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void unmap_block(void* p, std::size_t bytes) noexcept {
  if (p) ::munmap(p, bytes == 0 ? 1 : bytes);
}

// Blocks from this size on are mapped: the C library might keep such a block for reuse once
// freed, or write zeros over one it reuses.
constexpr std::size_t kMappedTableBlock = std::size_t{1} << 20;

}  // namespace

void* allocate_table_block(std::size_t bytes) {
  if (bytes >= kMappedTableBlock) return map_block(bytes);
  void* p = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void free_table_block(void* p, std::size_t bytes) noexcept {
  if (bytes >= kMappedTableBlock)
    unmap_block(p, bytes);
  else
    std::free(p);
}

namespace {

constexpr std::size_t kBytesPerRecordEstimate = 110;
constexpr std::size_t kBytesPerShortRecord = 64;
constexpr std::size_t kMinReserve = 1024;
constexpr std::size_t kMaxInitialSlots = std::size_t{1} << 26;
constexpr std::size_t kGlobalIdBytes = 22;

}  // namespace

void throw_record_span_too_long(std::uint64_t type_offset) {
  throw InternalFault{
      fmt::format("the record whose keyword is at byte offset {} runs 4 GiB or more past its keyword", type_offset)};
}

EntityTable::EntityTable() : derived_(std::make_unique<std::array<DerivedValue, kDerivedValues>>()) {}
EntityTable::EntityTable(EntityTable&&) noexcept = default;
EntityTable& EntityTable::operator=(EntityTable&&) noexcept = default;
EntityTable::~EntityTable() = default;

namespace {

// Numbers the distinct keywords of a scan. Most records repeat a few hundred keywords, so a
// small direct-mapped memo answers nearly every record with one multiply and one compare of the
// keyword's first and last eight bytes; the rest go to a map of every keyword seen.
class KeywordNumbering {
 public:
  explicit KeywordNumbering(std::vector<std::string_view>& keywords) : keywords_(keywords) {}

  std::uint32_t number(std::string_view kw) {
    const std::size_t n = kw.size();
    std::uint64_t head = 0, tail = 0;
    std::memcpy(&head, kw.data(), n < 8 ? n : 8);
    std::memcpy(&tail, kw.data() + (n > 8 ? n - 8 : 0), n < 8 ? n : 8);
    const std::uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ ((tail + n) * 0xC2B2AE3D27D4EB4Full);
    Slot& s = slots_[h >> (64 - kBits)];
    if (s.len == n && s.head == head && s.tail == tail &&
        (n <= 16 || std::memcmp(s.key + 8, kw.data() + 8, n - 16) == 0))
      return s.number;
    auto [it, added] = all_.try_emplace(kw, static_cast<std::uint32_t>(keywords_.size()));
    if (added) keywords_.push_back(kw);
    s.key = kw.data();
    s.len = n;
    s.head = head;
    s.tail = tail;
    s.number = it->second;
    return s.number;
  }

 private:
  static constexpr unsigned kBits = 9;
  struct Slot {
    const char* key = nullptr;
    std::size_t len = ~std::size_t{0};
    std::uint64_t head = 0, tail = 0;
    std::uint32_t number = 0;
  };
  std::vector<std::string_view>& keywords_;
  HashMap<std::string_view, std::uint32_t> all_;
  Slot slots_[1u << kBits];
};

}  // namespace

EntityTable build_entity_table(std::string_view bytes) { return build_entity_table(bytes, locate_data_section(bytes)); }

EntityTable build_entity_table(std::string_view bytes, const DataSection& section) {
  WholeTableWalk whole(bytes, section);
  const DataWalkEnd end = walk_data_records(
      bytes, section.offset,
      Overloaded{[&](const RawRecord& rec) { whole.record(rec); }, [&](const ComplexInstance&) { whole.complex_instance(); }});
  return whole.finish(end, nullptr);
}

class WholeTableWalk::Numbering : public KeywordNumbering {
 public:
  using KeywordNumbering::KeywordNumbering;
};

WholeTableWalk::WholeTableWalk(std::string_view bytes, const DataSection& section)
    : section_(section), numbering_(std::make_unique<Numbering>(t_.keywords_)), base_(bytes.data()) {
  EntityTable& t = t_;
  t.bytes = bytes;
  const std::size_t section_bytes = bytes.size() >= section.offset ? bytes.size() - section.offset : 0;
  const std::size_t cap = std::max(section_bytes / kBytesPerRecordEstimate, kMinReserve);
  // Room for the records of a typical model (geometry makes them short), so that the tables
  // rarely move while they fill; pages not written are never touched.
  const std::size_t room = std::max(cap, section_bytes / kBytesPerShortRecord);
  t.spans_.reserve(room);
  t.ids.reserve(room);
  t.keyword_of_.reserve(room);
  t.slots_.resize(std::min(2 * cap, kMaxInitialSlots));
}

WholeTableWalk::~WholeTableWalk() = default;

void WholeTableWalk::to_sparse() {
  EntityTable& t = t_;
  t.dense_ = false;
  t.sparse_.reserve(t.spans_.size() * 2 + kMinReserve);
  for (std::size_t k = 0; k < t.spans_.size(); ++k) t.sparse_.emplace(t.ids[k], k);
  decltype(t.slots_)().swap(t.slots_);
}

// One pass: a span per distinct id, in the order of first occurrence; for a repeated id the
// later record's span replaces the earlier one's in place. Ids are looked up through the
// direct table while they stay dense, and through the hash map from the first id that would
// make the direct table too sparse.
void WholeTableWalk::record(const RawRecord& rec) {
  EntityTable& t = t_;
  auto& spans = t.spans_;
  const std::size_t w = spans.size();
  std::size_t at = w;
  bool seen = false;
  if (t.dense_) {
    if (rec.id >= t.slots_.size()) {
      if (rec.id <= 8 * static_cast<std::uint64_t>(w) + 65536 && w < 0xFFFFFFFEu) {
        t.slots_.resize(std::max<std::size_t>(static_cast<std::size_t>(rec.id) + 1, 2 * t.slots_.size()));
      } else {
        to_sparse();
      }
    }
  }
  if (t.dense_) {
    std::uint32_t& slot = t.slots_[rec.id];
    seen = slot != 0;
    if (seen)
      at = slot - 1;
    else
      slot = static_cast<std::uint32_t>(w + 1);
  } else {
    auto [it, inserted] = t.sparse_.try_emplace(rec.id, w);
    seen = !inserted;
    at = it->second;
  }
  const RecordSpan span = make_record_span(rec, base_);
  const std::uint32_t keyword = numbering_->number(rec.type_name);
  if (!seen) {
    spans.push_back(span);
    t.ids.push_back(rec.id);
    t.keyword_of_.push_back(keyword);
    return;
  }
  spans[at] = span;
  t.keyword_of_[at] = keyword;
  repeat_met_ = true;
  if (listed_.size() < kListedRepeats) listed_.push_back(rec.id);
}

EntityTable WholeTableWalk::finish(const DataWalkEnd& end, const RepeatedIds* settled) {
  numbering_.reset();
  EntityTable t = std::move(t_);
  t.truncation = data_section_problem(t.bytes, section_, end);

  // A repeated id, or a complex instance that may repeat one: which copy is read is settled by
  // the rule every reader follows. The table holds the last record of each id already; an id
  // whose last copy is a complex instance has no record.
  if (!needs_settling()) return t;
  // Without a complex instance every copy is a record: the walk has listed the repeats itself.
  if (!settled && !complex_met_) {
    t.warnings.push_back(duplicate_ids_warning(listed_));
    return t;
  }
  std::optional<RepeatedIds> own;
  if (!settled) settled = &own.emplace(settle_repeated_ids(t.bytes, section_.offset));
  const RepeatedIds& repeated = *settled;
  if (std::optional<std::string> w = repeated.warning()) t.warnings.push_back(std::move(*w));
  std::size_t kept = 0;
  for (std::size_t k = 0; k < t.spans_.size(); ++k) {
    const RepeatedIds::Copies* c = repeated.find(t.ids[k]);
    if (c && c->last_is_complex) continue;
    t.spans_[kept] = t.spans_[k];
    t.ids[kept] = t.ids[k];
    t.keyword_of_[kept] = t.keyword_of_[k];
    ++kept;
  }
  if (kept == t.spans_.size()) return t;
  t.spans_.resize(kept);
  t.ids.resize(kept);
  t.keyword_of_.resize(kept);
  if (t.dense_) {
    std::fill(t.slots_.begin(), t.slots_.end(), 0u);
    for (std::size_t k = 0; k < kept; ++k) t.slots_[t.ids[k]] = static_cast<std::uint32_t>(k + 1);
  } else {
    t.sparse_.clear();
    for (std::size_t k = 0; k < kept; ++k) t.sparse_.emplace(t.ids[k], k);
  }
  return t;
}

// ---- The scan in pieces ----------------------------------------------------------------------

namespace {

// Whether records of this keyword may have a GlobalId: an upper-case IFC keyword.
bool guid_keyword(std::string_view keyword) { return keyword.size() >= 3 && keyword.substr(0, 3) == "IFC"; }

// Where the quote opening a record's first argument lies, when the record may have a GlobalId:
// an upper-case IFC keyword and a first argument that starts, after blanks, with a quote.
std::optional<std::size_t> guid_quote(std::string_view keyword, std::string_view args) {
  if (!guid_keyword(keyword)) return std::nullopt;
  const std::size_t q = skip_blanks_and_comments(args, 0, args.size());
  if (q >= args.size() || args[q] != '\'') return std::nullopt;
  return q;
}

// Whether a pass that looks GlobalIds up keeps a record of a guid_keyword: one whose first
// argument may be a GlobalId, a string with a stray byte after it included, so that a lookup tells
// why it finds none. (A quote after a '#' opens no string: the scan refuses such a record.)
bool args_may_hold_guid(std::string_view args) {
  const std::size_t q = skip_blanks_and_comments(args, 0, args.size());
  if (q >= args.size()) return false;
  return args[q] == '\'';
}

// The slot mark of an id whose record a filtered scan left out: a repeat of it is still seen.
constexpr std::uint32_t kLeftOut = UINT32_MAX;

// A number for each id of a set, the set given as bits (bit id % 64 of word id / 64): the id
// itself where most ids are in the set, else its rank among them.
class IdNumbers {
 public:
  explicit IdNumbers(std::vector<std::uint64_t> bits) : bits_(std::move(bits)), below_(bits_.size()) {
    std::size_t count = 0;
    for (std::size_t w = 0; w < bits_.size(); ++w) {
      below_[w] = count;
      count += static_cast<std::size_t>(__builtin_popcountll(bits_[w]));
    }
    by_id_ = count >= bits_.size() * 32;
    size_ = by_id_ ? bits_.size() * 64 : count;
  }
  bool contains(StepId id) const { return id / 64 < bits_.size() && ((bits_[id / 64] >> (id % 64)) & 1); }
  // The numbers are below this.
  std::size_t size() const { return size_; }
  std::size_t operator()(StepId id) const {
    if (by_id_) return static_cast<std::size_t>(id);
    const std::uint64_t below = bits_[id / 64] & ((std::uint64_t{1} << (id % 64)) - 1);
    return below_[id / 64] + static_cast<std::size_t>(__builtin_popcountll(below));
  }

 private:
  std::vector<std::uint64_t> bits_;
  std::vector<std::size_t> below_;
  bool by_id_ = false;
  std::size_t size_ = 0;
};

// The room of a piece's window: a record per this many bytes of the piece, several times what
// models hold (their records, however short geometry makes them, average 60 bytes or more); the
// records past it go to spill arrays. Pages of the window never written cost nothing.
constexpr std::size_t kBytesPerRecordFloor = 16;
constexpr std::size_t kPageBytes = 4096;
// A record's bytes in a piece's window: its span, id and keyword number.
constexpr std::size_t kRecordBytes = sizeof(RecordSpan) + sizeof(StepId) + sizeof(std::uint32_t);

std::size_t round_up_to_page(std::size_t n) { return (n + kPageBytes - 1) / kPageBytes * kPageBytes; }

std::size_t window_bytes(std::size_t room) { return round_up_to_page(room * kRecordBytes); }

}  // namespace

// What the walk of one piece found: its records in a window of the pieces' shared block, and in
// spill arrays beyond the window's room.
struct TablePieces::Piece {
  std::size_t start = 0;
  std::size_t window = 0;  // offset of its window in the block
  std::size_t room = 0;    // records the window holds
  std::size_t count = 0;   // records in the window
  RecordSpan* spans = nullptr;
  StepId* ids = nullptr;
  std::uint32_t* keyword = nullptr;  // numbers into `keywords`
  std::vector<RecordSpan> spill_spans;
  std::vector<StepId> spill_ids;
  std::vector<std::uint32_t> spill_keyword;
  std::vector<std::string_view> keywords;  // this piece's distinct keywords, first met first
  std::unique_ptr<KeywordNumbering> numbering;  // while the walk lasts
  std::vector<KeepRecords> keep;           // by keyword number, once the filter has been asked
  std::vector<StepId> left_out;            // ids of the records a filter did not keep
  StepId max_id = 0;
  bool complex_met = false;  // a complex instance, whose id may repeat a record's

  void add(StepId id, const RecordSpan& span, std::uint32_t number) {
    if (count < room) {
      spans[count] = span;
      ids[count] = id;
      keyword[count] = number;
      ++count;
      return;
    }
    spill_spans.push_back(span);
    spill_ids.push_back(id);
    spill_keyword.push_back(number);
  }
  std::size_t size() const { return count + spill_spans.size(); }
};

// One block of address space holding every piece's window, in piece order: mapped once (rather
// than a block per array per piece, each of whose releases would interrupt every thread of the
// process to flush the processors' address caches), a window's pages given back as soon as the
// piece is copied out, and the block unmapped once at the end.
class TablePieces::Block {
 public:
  Block(std::vector<Piece>& pieces, const std::vector<std::size_t>& starts, std::size_t end) {
    std::size_t size = 0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      const std::size_t stop = std::min(piece_stop(starts, k), end);
      Piece& piece = pieces[k];
      piece.window = size;
      piece.room = (stop - starts[k]) / kBytesPerRecordFloor + 64;
      size += window_bytes(piece.room);
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      // No room for the windows: every record goes to the spill arrays.
      for (Piece& piece : pieces) piece.room = 0;
      return;
    }
    base_ = static_cast<char*>(p);
    size_ = size;
    for (Piece& piece : pieces) {
      char* w = base_ + piece.window;
      piece.spans = reinterpret_cast<RecordSpan*>(w);
      piece.ids = reinterpret_cast<StepId*>(w + piece.room * sizeof(RecordSpan));
      piece.keyword = reinterpret_cast<std::uint32_t*>(w + piece.room * (sizeof(RecordSpan) + sizeof(StepId)));
    }
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() {
    if (base_) ::munmap(base_, size_);
  }

  // Gives back the pages of a piece's window.
  void release_window(const Piece& piece) noexcept {
    if (base_) ::madvise(base_ + piece.window, window_bytes(piece.room), MADV_DONTNEED);
  }

 private:
  char* base_ = nullptr;
  std::size_t size_ = 0;
};

TablePieces::TablePieces(std::string_view bytes, const std::vector<std::size_t>& starts, const KeywordFilter& filter)
    : bytes_(bytes), starts_(starts), filter_(filter ? &filter : nullptr), pieces_(starts.size()) {
  for (std::size_t k = 0; k < starts.size(); ++k) {
    pieces_[k].start = starts[k];
    pieces_[k].numbering = std::make_unique<KeywordNumbering>(pieces_[k].keywords);
  }
  block_ = std::make_unique<Block>(pieces_, starts_, bytes.size());
}

TablePieces::~TablePieces() = default;

TablePieces::Walk TablePieces::walk(std::size_t k) { return Walk(pieces_[k], filter_, bytes_.data()); }

void TablePieces::Walk::record(const RawRecord& rec) {
  Piece& piece = piece_;
  if (rec.id > piece.max_id) piece.max_id = rec.id;
  const std::uint32_t number = piece.numbering->number(rec.type_name);
  if (filter_) {
    // Keywords are numbered in the order they are met: a new one is always the next number. The
    // records of a keyword that no GlobalId can have are all left out.
    if (number == piece.keep.size()) {
      const std::string_view keyword = piece.keywords[number];
      const KeepRecords what = (*filter_)(keyword);
      piece.keep.push_back(what == KeepRecords::WithGlobalId && !guid_keyword(keyword) ? KeepRecords::None : what);
    }
    const KeepRecords what = piece.keep[number];
    const bool kept = what == KeepRecords::All || (what == KeepRecords::WithGlobalId && args_may_hold_guid(rec.args));
    if (!kept) {
      piece.left_out.push_back(rec.id);
      return;
    }
  }
  piece.add(rec.id, make_record_span(rec, base_), number);
}

void TablePieces::Walk::complex_instance() { piece_.complex_met = true; }

std::optional<EntityTable> TablePieces::join(const DataSection& section, std::size_t used, const DataWalkEnd& end,
                                             const ParallelFor& parallel_for) {
  std::vector<Piece>& pieces = pieces_;
  // The pieces are given back before the whole table is read.
  auto again = [&]() -> std::optional<EntityTable> {
    block_.reset();
    std::vector<Piece>().swap(pieces);
    return std::nullopt;
  };
  for (std::size_t k = 0; k < used; ++k) {
    if (pieces[k].complex_met) return again();
  }
  std::vector<std::size_t> first(used + 1, 0);  // position of each piece's first record
  StepId max_id = 0;
  std::size_t records = 0;  // kept or not
  for (std::size_t k = 0; k < used; ++k) {
    pieces[k].numbering.reset();
    first[k + 1] = first[k] + pieces[k].size();
    max_id = std::max(max_id, pieces[k].max_id);
    records += pieces[k].size() + pieces[k].left_out.size();
  }
  const std::size_t total = first[used];
  if (records >= 0xFFFFFFFEu || max_id > 8 * static_cast<std::uint64_t>(records) + 65536) return again();

  // Run as a loop's body beside the rest of an index, the join gives way to a fork between its
  // steps (see pool_fork_point; elsewhere these points do nothing).
  pool_fork_point();
  EntityTable t;
  t.bytes = bytes_;
  t.truncation = data_section_problem(bytes_, section, end);

  // Keywords in the order the scan meets them: piece by piece, each piece's in its own order.
  std::vector<std::vector<std::uint32_t>> renumber(used);
  {
    HashMap<std::string_view, std::uint32_t> seen;
    for (std::size_t k = 0; k < used; ++k) {
      for (std::string_view kw : pieces[k].keywords) {
        auto [it, added] = seen.try_emplace(kw, static_cast<std::uint32_t>(t.keywords_.size()));
        if (added) t.keywords_.push_back(kw);
        renumber[k].push_back(it->second);
      }
    }
  }

  pool_fork_point();
  // Every record in place, a piece per worker, each piece's memory given back as soon as it is
  // copied; one more worker meanwhile makes the ids' room (the only array that must be written
  // before it is filled). A repeated id is met when its slot is already taken: the copy is kept
  // in place and noted, and the copies are settled once every piece is in.
  t.slots_.resize(static_cast<std::size_t>(max_id) + 1);
  t.spans_.resize(total);
  t.keyword_of_.resize(total);
  std::vector<std::vector<Clash>> clashes(used);
  auto claim = [&](StepId id, std::uint32_t mark) {
    std::uint32_t expected = 0;
    return std::atomic_ref<std::uint32_t>(t.slots_[id]).compare_exchange_strong(expected, mark,
                                                                                std::memory_order_relaxed);
  };
  Block& block = *block_;
  parallel_for(used + 1, [&](std::size_t task) {
    if (task == 0) {
      t.ids.resize(total);
      return;
    }
    const std::size_t k = task - 1;
    Piece& piece = pieces[k];
    std::vector<Clash>& clashed = clashes[k];
    const std::vector<std::uint32_t>& numbers = renumber[k];
    auto copy = [&](const RecordSpan* spans, const std::uint32_t* keyword, const StepId* ids, std::size_t n,
                    std::size_t at) {
      for (std::size_t i = 0; i < n; ++i, ++at) {
        const std::uint32_t mark = static_cast<std::uint32_t>(at + 1);
        if (!claim(ids[i], mark)) [[unlikely]]
          clashed.push_back(Clash{ids[i], mark});
        t.spans_[at] = spans[i];
        t.keyword_of_[at] = numbers[keyword[i]];
      }
    };
    for (const StepId id : piece.left_out) {
      if (!claim(id, kLeftOut)) [[unlikely]]
        clashed.push_back(Clash{id, kLeftOut});
    }
    copy(piece.spans, piece.keyword, piece.ids, piece.count, first[k]);
    copy(piece.spill_spans.data(), piece.spill_keyword.data(), piece.spill_ids.data(), piece.spill_spans.size(),
         first[k] + piece.count);
    block.release_window(piece);
    decltype(piece.spill_spans)().swap(piece.spill_spans);
    decltype(piece.spill_ids)().swap(piece.spill_ids);
    decltype(piece.spill_keyword)().swap(piece.spill_keyword);
  });
  block_.reset();
  pool_fork_point();

  // The ids, from the slots: the slot of id i holds the position of i's record, plus one.
  constexpr std::size_t kIdRun = std::size_t{1} << 18;
  const std::size_t runs = (t.slots_.size() + kIdRun - 1) / kIdRun;
  parallel_for(runs, [&](std::size_t r) {
    const std::size_t from = r * kIdRun;
    const std::size_t to = std::min(t.slots_.size(), from + kIdRun);
    for (std::size_t id = from; id < to; ++id) {
      const std::uint32_t at = t.slots_[id] - 1u;
      if (at < total) t.ids[at] = id;
    }
  });
  bool repeated = false;
  for (const std::vector<Clash>& c : clashes) repeated = repeated || !c.empty();
  if (repeated && !settle_clashes(t, first, clashes, parallel_for)) return again();
  return t;
}

// The copies of the ids whose slots were taken more than once, settled as one walk of the whole
// section settles them: each id keeps the place of its first record and reads its last; the
// later places are dropped. Without a filter's marks this is the whole table's rule; with them,
// an id all of whose records the filter left out stays out, and false tells that a repeated id
// has records both kept and left out (the whole table is read then).
bool TablePieces::settle_clashes(EntityTable& t, const std::vector<std::size_t>& first,
                                 std::vector<std::vector<Clash>>& clashes, const ParallelFor& parallel_for) {
  constexpr std::size_t kListed = kRepeatedIdsListed;
  const std::size_t used = clashes.size();
  std::vector<Piece>& pieces = pieces_;
  // The repeated ids, marked; each copy not won is written into its place's id.
  const std::size_t words = t.slots_.size() / 64 + 1;
  std::vector<std::uint64_t> marked(words, 0);
  std::atomic<bool> mixed{false};
  parallel_for(used, [&](std::size_t k) {
    for (const Clash& c : clashes[k]) {
      if ((c.mark == kLeftOut) != (t.slots_[c.id] == kLeftOut)) mixed.store(true, std::memory_order_relaxed);
      std::atomic_ref<std::uint64_t>(marked[c.id / 64]).fetch_or(std::uint64_t{1} << (c.id % 64),
                                                                 std::memory_order_relaxed);
      if (c.mark != kLeftOut) t.ids[c.mark - 1] = c.id;
    }
  });
  if (mixed.load()) return false;
  const IdNumbers numbers(std::move(marked));
  // Each repeated id's first and last place among the kept records, and the first piece that
  // holds a copy of it (kept or left out).
  std::vector<std::uint32_t> first_at(numbers.size(), UINT32_MAX), last_at(numbers.size(), 0);
  std::vector<std::uint32_t> first_piece(numbers.size(), UINT32_MAX);
  std::vector<std::size_t> copies(used, 0);  // the copies of repeated ids in each piece
  auto lower = [](std::uint32_t& x, std::uint32_t v) {
    std::atomic_ref<std::uint32_t> a(x);
    for (std::uint32_t was = a.load(std::memory_order_relaxed);
         v < was && !a.compare_exchange_weak(was, v, std::memory_order_relaxed);) {
    }
  };
  auto raise = [](std::uint32_t& x, std::uint32_t v) {
    std::atomic_ref<std::uint32_t> a(x);
    for (std::uint32_t was = a.load(std::memory_order_relaxed);
         v > was && !a.compare_exchange_weak(was, v, std::memory_order_relaxed);) {
    }
  };
  parallel_for(used, [&](std::size_t k) {
    const std::uint32_t piece = static_cast<std::uint32_t>(k);
    std::size_t n = 0;
    for (std::size_t at = first[k]; at < first[k + 1]; ++at) {
      const StepId id = t.ids[at];
      if (!numbers.contains(id)) continue;
      const std::size_t r = numbers(id);
      lower(first_at[r], static_cast<std::uint32_t>(at));
      raise(last_at[r], static_cast<std::uint32_t>(at));
      lower(first_piece[r], piece);
      ++n;
    }
    for (const StepId id : pieces[k].left_out) {
      if (!numbers.contains(id)) continue;
      lower(first_piece[numbers(id)], piece);
      ++n;
    }
    copies[k] = n;
  });
  // In each piece, the places dropped; each id's first place takes its last record.
  std::vector<std::vector<std::uint32_t>> dropped(used);
  parallel_for(used, [&](std::size_t k) {
    for (std::size_t at = first[k]; at < first[k + 1]; ++at) {
      const StepId id = t.ids[at];
      if (!numbers.contains(id)) continue;
      const std::size_t r = numbers(id);
      if (at == first_at[r]) continue;
      dropped[k].push_back(static_cast<std::uint32_t>(at));
      if (at == last_at[r]) {
        t.spans_[first_at[r]] = t.spans_[at];
        t.keyword_of_[first_at[r]] = t.keyword_of_[at];
      }
    }
  });
  // The warning lists the first copies in file order that are not the first of their id: found
  // by walking, in order, the pieces that hold such a copy (a copy in a piece after its id's first
  // piece, or one more than the first piece's first), until enough are listed.
  std::vector<std::size_t> firsts(used, 0);  // the repeated ids whose first piece each piece is
  for (std::size_t r = 0; r < first_piece.size(); ++r) {
    if (first_piece[r] != UINT32_MAX) ++firsts[first_piece[r]];
  }
  std::vector<StepId> listed;
  for (std::size_t k = 0; k < used && listed.size() < kListed; ++k) {
    if (copies[k] == firsts[k]) continue;
    HashSet<StepId> met;
    walk_data_records_until(bytes_, starts_[k], piece_stop(starts_, k), [&](const RawRecord& rec) {
      if (listed.size() >= kListed || !numbers.contains(rec.id)) return;
      if (first_piece[numbers(rec.id)] < k || !met.insert(rec.id).second) listed.push_back(rec.id);
    });
  }
  t.warnings.push_back(duplicate_ids_warning(listed));
  // The dropped places taken out, the records after them moved up, and the slots of the moved
  // and the repeated ids set again.
  std::size_t begin = 0;
  while (begin < used && dropped[begin].empty()) ++begin;
  if (begin < used) {
    std::size_t w = dropped[begin].front();
    for (std::size_t k = begin; k < used; ++k) {
      const std::vector<std::uint32_t>& drop = dropped[k];
      std::size_t next = 0;
      for (std::size_t at = k == begin ? w : first[k]; at < first[k + 1]; ++at) {
        if (next < drop.size() && drop[next] == at) {
          ++next;
          continue;
        }
        t.spans_[w] = t.spans_[at];
        t.keyword_of_[w] = t.keyword_of_[at];
        t.ids[w] = t.ids[at];
        t.slots_[t.ids[w]] = static_cast<std::uint32_t>(w + 1);
        ++w;
      }
    }
    t.spans_.resize(w);
    t.keyword_of_.resize(w);
    t.ids.resize(w);
  }
  parallel_for(used, [&](std::size_t k) {
    const std::size_t to = std::min(first[k + 1], t.ids.size());
    for (std::size_t at = first[k]; at < to; ++at) {
      if (numbers.contains(t.ids[at])) t.slots_[t.ids[at]] = static_cast<std::uint32_t>(at + 1);
    }
  });
  return true;
}

EntityTable build_entity_table(std::string_view bytes, const ParallelFor& parallel_for) {
  return build_entity_table(bytes, locate_data_section(bytes), parallel_for, KeywordFilter());
}

EntityTable build_entity_table(std::string_view bytes, const ParallelFor& parallel_for,
                               const KeywordFilter& keep_filter) {
  return build_entity_table(bytes, locate_data_section(bytes), parallel_for, keep_filter);
}

EntityTable build_entity_table(std::string_view bytes, const DataSection& section, const ParallelFor& parallel_for,
                               const KeywordFilter& keep_filter) {
  if (!parallel_for) return build_entity_table(bytes, section);
  const std::vector<std::size_t> starts = plan_data_pieces(bytes, section.offset);
  if (starts.size() < 2) return build_entity_table(bytes, section);
  std::optional<EntityTable> table;
  {
    TablePieces pieces(bytes, starts, keep_filter);
    std::vector<DataWalkStop> ends(starts.size());
    parallel_for(starts.size(), [&](std::size_t k) {
      TablePieces::Walk walk = pieces.walk(k);
      ends[k] = walk_data_records_until(bytes, starts[k], piece_stop(starts, k),
                                        Overloaded{[&](const RawRecord& rec) { walk.record(rec); },
                                                   [&](const ComplexInstance&) { walk.complex_instance(); }});
    });
    // The pieces join when each walk stopped exactly where the next piece starts; the first walk
    // that ended on its own ends the section, and the pieces after it are not part of it.
    if (const std::optional<std::size_t> used = joined_pieces(starts, ends))
      table = pieces.join(section, *used, ends[*used - 1].end, parallel_for);
  }
  // A walk over the whole section again, the pieces given back first.
  if (!table) return build_entity_table(bytes, section);
  return std::move(*table);
}

std::optional<RecordText> get_record(const EntityTable& table, StepId id) {
  const RecordSpan* found = table.find(id);
  if (!found) return std::nullopt;
  const RecordSpan& s = *found;
  const std::uint64_t n = table.bytes.size();
  const std::uint64_t type_len = table.keyword_length(table.position_of(found));
  if (s.type_offset > n || type_len > n - s.type_offset || s.args_from_type > n - s.type_offset ||
      s.args_len > n - s.type_offset - s.args_from_type)
    throw InternalFault{fmt::format("record #{} lies outside the model bytes", id)};
  return RecordText{table.bytes.substr(s.type_offset, type_len), table.bytes.substr(s.args_offset(), s.args_len)};
}

std::optional<RawRecord> get_raw_record(const EntityTable& table, StepId id) {
  auto r = get_record(table, id);
  if (!r) return std::nullopt;
  return RawRecord{r->keyword, id, r->args};
}

// ---- GlobalId index --------------------------------------------------------------------------

namespace {

// Bytes that a quoted string holds as themselves: printable ASCII but the quote and backslash.
bool plain_string_byte(unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '\'' && c != '\\'; }

enum class GuidShape : std::uint8_t {
  None,   // no GlobalId
  Plain,  // the 22 bytes after the opening quote at `at` are the GlobalId as written
  Coded,  // a quoted first argument that needs decoding to tell
};

// What a record's first argument says about its GlobalId: exactly as the general rule
// (first argument decoded, 22 bytes) for every record, decoding only when a string needs it.
GuidShape guid_shape(std::string_view keyword, std::string_view args, std::size_t& at) {
  const std::optional<std::size_t> quote = guid_quote(keyword, args);
  if (!quote) return GuidShape::None;
  const std::size_t q = *quote;
  at = q;
  const std::size_t n = args.size();
  // A plain 22-byte string closed by its quote and followed by the end or a comma.
  if (n - q >= kGlobalIdBytes + 2 && args[q + kGlobalIdBytes + 1] == '\'') {
    bool plain = true;
    for (std::size_t k = q + 1; k <= q + kGlobalIdBytes; ++k) {
      if (!plain_string_byte(static_cast<unsigned char>(args[k]))) {
        plain = false;
        break;
      }
    }
    if (plain) {
      const std::size_t e = skip_blanks_and_comments(args, q + kGlobalIdBytes + 2, n);
      if (e == n || args[e] == ',') return GuidShape::Plain;
    }
  }
  // A plain string of any other length, closed and followed the same way, decodes to itself:
  // not a GlobalId. Anything else is decoded.
  std::size_t k = q + 1;
  while (k < n && plain_string_byte(static_cast<unsigned char>(args[k]))) ++k;
  if (k < n && args[k] == '\'' && (k + 1 >= n || args[k + 1] != '\'')) {
    const std::size_t e = skip_blanks_and_comments(args, k + 1, n);
    if (e == n || args[e] == ',') return GuidShape::None;
  }
  return GuidShape::Coded;
}

// A record whose first argument is meant as a GlobalId but holds a stray byte beside its string,
// or is a typed value around one.
bool stray_guid_record(std::string_view keyword, std::string_view args) {
  if (keyword.size() < 3 || keyword.substr(0, 3) != "IFC") return false;
  return is_stray_guid(first_arg(args));
}

// The decoded first argument when it is a 22-byte string.
std::optional<std::string> decoded_guid(std::string_view args) {
  std::string_view first = first_arg(args);
  if (first.empty() || first.front() != '\'') return std::nullopt;
  StepValue v = parse_value(first);
  if (v.is_text() && v.text().size() == kGlobalIdBytes) return std::move(v.text());
  return std::nullopt;
}

}  // namespace

// GlobalIds that needed decoding, kept once decoded (the lookups of several threads share
// them), and the number of GlobalIds once counted.
struct GuidIndex::Memo {
  std::mutex mutex;
  HashMap<StepId, std::unique_ptr<const std::string>> decoded;
  HashSet<StepId> stray;
  OnceFlag count_once;
  std::size_t count = 0;
};

GuidIndex::GuidIndex() : memo_(std::make_unique<Memo>()) {}
GuidIndex::GuidIndex(const EntityTable& table) : table_(&table), memo_(std::make_unique<Memo>()) {}
GuidIndex::GuidIndex(GuidIndex&&) noexcept = default;
GuidIndex& GuidIndex::operator=(GuidIndex&&) noexcept = default;
GuidIndex::~GuidIndex() = default;

std::optional<std::string_view> GuidIndex::find(StepId id) const {
  if (!table_) return std::nullopt;
  const std::optional<RecordText> r = get_record(*table_, id);
  if (!r) return std::nullopt;
  std::size_t at = 0;
  switch (guid_shape(r->keyword, r->args, at)) {
    case GuidShape::None:
      return std::nullopt;
    case GuidShape::Plain:
      return r->args.substr(at + 1, kGlobalIdBytes);
    case GuidShape::Coded:
      break;
  }
  std::lock_guard lock(memo_->mutex);
  auto it = memo_->decoded.find(id);
  if (it == memo_->decoded.end()) {
    std::optional<std::string> g = decoded_guid(r->args);
    if (!g) return std::nullopt;
    it = memo_->decoded.emplace(id, std::make_unique<const std::string>(std::move(*g))).first;
  }
  return std::string_view(*it->second);
}

std::string_view GuidIndex::at(StepId id) const {
  std::optional<std::string_view> g = find(id);
  if (!g) throw std::out_of_range("record has no GlobalId");
  return *g;
}

std::size_t GuidIndex::size() const {
  memo_->count_once.run([this] {
    if (!table_) return;
    for (StepId id : table_->ids) {
      if (find(id)) ++memo_->count;
    }
  });
  return memo_->count;
}

GuidIndex build_guid_index(const EntityTable& table) { return GuidIndex(table); }

void GuidIndex::left_out(StepId id) const {
  if (!table_) return;
  const std::optional<RecordText> r = get_record(*table_, id);
  if (!r || !stray_guid_record(r->keyword, r->args)) return;
  std::lock_guard lock(memo_->mutex);
  memo_->stray.insert(id);
}

std::vector<StepId> GuidIndex::stray_guids() const {
  std::lock_guard lock(memo_->mutex);
  std::vector<StepId> out(memo_->stray.begin(), memo_->stray.end());
  std::sort(out.begin(), out.end());
  return out;
}

bool is_stray_guid(std::string_view arg) {
  const std::string_view t = trim_blanks_and_comments(arg);
  return t.find('\'') != std::string_view::npos && parse_value(t).is_raw();
}

bool is_typed_guid(std::string_view arg) {
  const std::string_view t = trim_blanks_and_comments(arg);
  // A keyword begins with a letter.
  if (t.empty() || ascii_upper(static_cast<unsigned char>(t[0])) < 'A' || ascii_upper(static_cast<unsigned char>(t[0])) > 'Z')
    return false;
  std::size_t i = 0;
  while (i < t.size() && is_ident_char(static_cast<unsigned char>(t[i]))) ++i;
  i = skip_blanks_and_comments(t, i, t.size());
  if (i >= t.size() || t[i] != '(' || t.back() != ')') return false;
  return t.find('\'', i) != std::string_view::npos;
}

std::vector<std::string> stray_guid_warnings(const std::vector<StrayGuidRecord>& records, std::string_view left_out_of) {
  constexpr std::size_t kListed = 16;
  std::vector<std::string> out;
  for (const bool typed : {false, true}) {
    std::size_t n = 0;
    std::string list;
    for (const StrayGuidRecord& r : records) {
      if (r.typed != typed) continue;
      if (n < kListed)
        fmt::format_to(std::back_inserter(list), "{}#{}={} (GlobalId at byte offset {})", n ? ", " : "", r.id,
                       r.keyword, r.offset);
      ++n;
    }
    if (n == 0) continue;
    out.push_back(fmt::format(
        "{} record(s) have a GlobalId argument {}, which makes it no string and no GlobalId (first {}: {}); "
        "those records are left out of {}.",
        n, typed ? "written as a typed value (a type name around its string)" : "with a stray byte beside its string",
        std::min(n, kListed), list, left_out_of));
  }
  return out;
}

std::vector<std::string> stray_guid_warnings(const EntityTable& table, const GuidIndex& guids,
                                             std::string_view left_out_of) {
  std::vector<StrayGuidRecord> records;
  for (StepId id : guids.stray_guids()) {
    const std::optional<RecordText> r = get_record(table, id);
    if (!r) continue;
    const std::string_view first = first_arg(r->args);
    records.push_back(StrayGuidRecord{id, r->keyword, static_cast<std::size_t>(first.data() - table.bytes.data()),
                                      is_typed_guid(first)});
  }
  return stray_guid_warnings(records, left_out_of);
}

}  // namespace brenlow
