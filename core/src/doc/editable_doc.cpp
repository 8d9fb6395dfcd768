#include "doc/editable_doc.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define BRENLOW_DOC_X86 1
#endif

#include "data_pieces.h"
#include "schema_names.h"
#include "util/pool_loop.h"
#include "util/stop.h"

namespace brenlow::doc {

std::size_t IdIndex::build(const std::vector<StepId>& ids, StepId max_id, std::vector<bool>& keep) {
  // Dense when the table costs at most a few entries per record.
  dense_mode_ = max_id < 4 * static_cast<StepId>(ids.size()) + 4096;
  if (dense_mode_ && ids.size() >= (std::size_t{1} << 16)) {
    // Large models, side by side: each slot takes the lowest position naming its id; when no id
    // repeats, every slot holds the position that the walk below would give it.
    dense_.assign(static_cast<std::size_t>(max_id) + 1, kNone);
    parallel_range_for(ids.size(), [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        std::atomic_ref<std::uint32_t> slot(dense_[ids[i]]);
        std::uint32_t v = slot.load(std::memory_order_relaxed);
        while (i < v && !slot.compare_exchange_weak(v, static_cast<std::uint32_t>(i), std::memory_order_relaxed)) {
        }
      }
    });
    std::atomic<bool> repeated{false};
    parallel_range_for(ids.size(), [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        if (dense_[ids[i]] != i) {
          repeated.store(true, std::memory_order_relaxed);
          return;
        }
      }
    });
    if (!repeated.load()) {
      keep.assign(ids.size(), true);
      return ids.size();
    }
  }
  keep.assign(ids.size(), false);
  if (dense_mode_) {
    dense_.assign(static_cast<std::size_t>(max_id) + 1, kNone);
  } else {
    sparse_.reserve(ids.size());
  }
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (dense_mode_) {
      std::uint32_t& slot = dense_[ids[i]];
      if (slot != kNone) continue;
      slot = next;
    } else if (!sparse_.try_emplace(ids[i], next).second) {
      continue;
    }
    keep[i] = true;
    ++next;
  }
  return next;
}

namespace {

// At most this many GlobalIds are looked for from the bytes; more, by looking at every record.
constexpr std::size_t kMostSearched = 8;

// Whether a record can carry `seed` only where its bytes say so: ASCII without quotes or
// backslashes, so that a first argument whose value it is either is the seed written between
// quotes or holds an escape (a quote or an 8-bit byte in the text gives a value that is no seed).
bool findable_by_its_text(std::string_view seed) {
  if (seed.empty()) return false;
  for (char c : seed) {
    if (c == '\'' || c == '\\' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The bytes that may follow the opening quote of a string whose value is a seed: a seed's first
// byte, or a backslash.
struct QuoteFollowers {
  std::array<bool, 256> is{};
  std::vector<char> bytes;
  void add(char c) {
    if (!std::exchange(is[static_cast<unsigned char>(c)], true)) bytes.push_back(c);
  }
};

// The records of one piece of the DATA section, as the document indexes them.
struct PieceRecords {
  std::vector<StepId> ids;
  std::vector<std::uint64_t> offsets;
  StepId max_id = 0;
  // Text that no reader reads as a record (a complex instance) after a record: the record's
  // position in `ids` and the offset of that text.
  std::vector<std::pair<std::size_t, std::uint64_t>> gaps;
  std::size_t after_last = 0;  // just after the last record's closing ')'
  bool complex_met = false;    // a complex instance, whose id may repeat a record's
  // The offsets of the first arguments that open with a quote followed by a sought byte.
  std::vector<std::uint64_t> quoted;
};

// Where text that is not a record starts between the record whose ')' closes at `after` - 1 and
// the record at `next`: past its ';' and the blanks and comments after it; `next` when there is
// none.
std::size_t carried_start(std::string_view src, std::size_t after, std::size_t next) {
  std::size_t p = skip_blanks_and_comments(src, after, next);
  if (p < next && src[p] == ';') p = skip_blanks_and_comments(src, p + 1, next);
  return p;
}

// The shortest text that can be carried: a complex instance "#1=(A());" after the ';' of the
// record before it. Fewer bytes between two records hold none.
constexpr std::size_t kShortestGap = 10;

__attribute__((noinline)) void note_gap_after(std::string_view src, PieceRecords& out, std::size_t next) {
  const std::size_t g = carried_start(src, out.after_last, next);
  // Only records are carried: after the last one, a lower-case endsec that ends every reader's
  // walk, and what follows it up to the exact ENDSEC, stay in its text.
  if (g < next && src[g] == '#') out.gaps.emplace_back(out.ids.size() - 1, g);
}

inline void note_gap(std::string_view src, PieceRecords& out, std::size_t next) {
  if (out.ids.empty() || next < out.after_last + kShortestGap) return;
  note_gap_after(src, out, next);
}

// Walks the records of a piece as every reader walks them (walk_data_records_until). Records past
// the index's reach are not indexed: they travel in the text of the last record that is.
// Given `followers`, the first arguments that open with a quote followed by one of them are noted.
DataWalkStop walk_piece(std::string_view src, std::size_t start, std::size_t stop, PieceRecords& out,
                        const QuoteFollowers* followers) {
  return walk_data_records_until(src, start, stop, Overloaded{[&](const RawRecord& rec, std::size_t at) {
    if (out.ids.size() >= IdIndex::kNone) return;
    note_gap(src, out, at);
    const std::size_t args = static_cast<std::size_t>(rec.args.data() - src.data());
    out.after_last = args + rec.args.size() + 1;
    out.ids.push_back(rec.id);
    out.offsets.push_back(at);
    out.max_id = std::max(out.max_id, rec.id);
    if (followers) {
      const std::size_t p = skip_blanks_and_comments(src, args, args + rec.args.size());
      if (p + 1 < src.size() && src[p] == '\'' && followers->is[static_cast<unsigned char>(src[p + 1])])
        out.quoted.push_back(p);
    }
  }, [&](const ComplexInstance&) { out.complex_met = true; }});
}

// Room for the records of `bytes` bytes of typical records; this only avoids regrowth.
void reserve_records(PieceRecords& r, std::size_t bytes) {
  const std::size_t guess = std::max<std::size_t>(64, bytes / 110);
  r.ids.reserve(guess);
  r.offsets.reserve(guess);
}

// The records of the DATA section from `start`, in pieces walked side by side when the section is
// large (data_pieces.h), else in one walk; `end` takes how the walk of the section ended.
PieceRecords walk_section(std::string_view src, std::size_t start, DataWalkEnd& end, const QuoteFollowers* followers) {
  const std::vector<std::size_t> starts = plan_data_pieces(src, start);
  if (starts.size() > 1) {
    std::vector<PieceRecords> pieces(starts.size());
    std::vector<DataWalkStop> ends(starts.size());
    parallel_index_for(starts.size(), [&](std::size_t k) {
      reserve_records(pieces[k], std::min(piece_stop(starts, k), src.size()) - starts[k]);
      ends[k] = walk_piece(src, starts[k], piece_stop(starts, k), pieces[k], followers);
    });
    const std::optional<std::size_t> used = joined_pieces(starts, ends);
    std::size_t total = 0;
    if (used) {
      for (std::size_t k = 0; k < *used; ++k) total += pieces[k].ids.size();
    }
    if (used && total < IdIndex::kNone) {  // else the one walk indexes up to the index's reach
      PieceRecords all;
      // Joined in order, each piece released once copied, so that the copy never holds much more
      // than the one list.
      all.ids.reserve(total);
      all.offsets.reserve(total);
      for (std::size_t k = 0; k < *used; ++k) {
        if (!pieces[k].ids.empty()) note_gap(src, all, pieces[k].offsets.front());
        for (const auto& [j, g] : pieces[k].gaps) all.gaps.emplace_back(all.ids.size() + j, g);
        if (!pieces[k].ids.empty()) all.after_last = pieces[k].after_last;
        all.ids.insert(all.ids.end(), pieces[k].ids.begin(), pieces[k].ids.end());
        all.offsets.insert(all.offsets.end(), pieces[k].offsets.begin(), pieces[k].offsets.end());
        all.quoted.insert(all.quoted.end(), pieces[k].quoted.begin(), pieces[k].quoted.end());
        all.max_id = std::max(all.max_id, pieces[k].max_id);
        all.complex_met = all.complex_met || pieces[k].complex_met;
        pieces[k] = PieceRecords{};
      }
      end = ends[*used - 1].end;
      return all;
    }
  }
  PieceRecords all;
  reserve_records(all, src.size() - std::min(start, src.size()));
  end = walk_piece(src, start, SIZE_MAX, all, followers).end;
  return all;
}

}  // namespace

EditableDoc index_document(SourceBytes source, const std::vector<std::string>& sought) {
  EditableDoc doc;
  doc.source = std::move(source);
  const std::string_view src = doc.bytes();
  doc.section = locate_data_section(src);
  const DataSection& section = doc.section;
  doc.data_start = section.offset;

  // The bytes that may follow the opening quote of a sought string (see carriers_by_search).
  std::optional<QuoteFollowers> followers;
  if (!sought.empty() && sought.size() <= kMostSearched && std::all_of(sought.begin(), sought.end(), findable_by_its_text)) {
    followers.emplace();
    followers->add('\\');
    for (const std::string& s : sought) followers->add(s.front());
  }
  DataWalkEnd end;
  PieceRecords walked = walk_section(src, section.offset, end, followers ? &*followers : nullptr);
  if (followers) {
    doc.first_args_sought = true;
    doc.quote_followed_by = followers->is;
    doc.quoted_first_args = std::move(walked.quoted);
  }
  doc.data_end = find_endsec(src, walked.offsets.empty() ? section.offset : walked.offsets.back());
  note_gap(src, walked, doc.data_end);
  doc.file_end = std::max(doc.data_end, exchange_end(src, doc.data_end));
  const std::string_view end_break = end_line_break(src, doc.file_end);
  doc.end_break_at = end_break.empty() ? 0 : static_cast<std::size_t>(end_break.data() - src.data());
  doc.end_break_len = end_break.size();
  std::vector<StepId> ids = std::move(walked.ids);
  std::vector<std::uint64_t> offsets = std::move(walked.offsets);
  const StepId max_id = walked.max_id;
  // The record scanner stops at an exact ENDSEC outside strings and comments, so none lies
  // between the last indexed record and where the walk stopped: the first one from that record on
  // closes the section. An ENDSEC in another letter case where a record would start ends the
  // walk, as it does every reader's; the last record text then runs on to the exact one (or to
  // the end of the bytes).
  doc.data_problem = data_section_problem(src, section, end);
  // After an ENDSEC in another letter case, the section runs on to the exact one: a DATA section
  // after that one would travel in the last record text too.
  if (!doc.data_problem && section.has_marker()) {
    if (const std::optional<std::size_t> second = next_data_section(src, doc.data_end))
      doc.data_problem = second_data_section_message(*second);
  }

  // A repeated id is indexed once, at its first record; the later one is carried after the
  // indexed record before it, as a complex instance is.
  std::vector<bool> keep;
  const std::vector<std::pair<std::size_t, std::uint64_t>>& gaps = walked.gaps;
  auto carry = [&doc](std::size_t kept_index, std::uint64_t from) {
    if (!doc.carried_index.empty() && doc.carried_index.back() == kept_index) return;
    doc.carried_index.push_back(static_cast<std::uint32_t>(kept_index));
    doc.carried_from.push_back(from);
  };
  const bool repeats = doc.positions.build(ids, max_id, keep) < ids.size();
  if (repeats || walked.complex_met) {
    const ParallelFor on_pool = [](std::size_t n, const std::function<void(std::size_t)>& body) {
      parallel_index_for(n, body);
    };
    doc.repeated = settle_repeated_ids(src, section.offset, on_pool);
  }
  if (repeats) {
    std::size_t kept = 0;
    std::size_t g = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (keep[i]) {
        ids[kept] = ids[i];
        offsets[kept] = offsets[i];
        ++kept;
      } else {
        carry(kept - 1, offsets[i]);
      }
      for (; g < gaps.size() && gaps[g].first == i; ++g) carry(kept - 1, gaps[g].second);
    }
    ids.resize(kept);
    offsets.resize(kept);
  } else {
    for (const auto& [j, from] : gaps) carry(j, from);
  }
  // A model that every reader refuses is not edited: the text past the last record read stays
  // in that record's text.
  if (doc.data_problem) {
    doc.carried_index.clear();
    doc.carried_from.clear();
  }
  doc.ids = std::move(ids);
  doc.offsets = std::move(offsets);
  doc.max_id = max_id;
  return doc;
}

RawRecord EditableDoc::record_at(std::size_t i) const {
  // Indexed records parsed when the document was opened, so this cannot fail.
  RawRecord rec;
  std::size_t end = 0;
  scan_data_record(bytes().substr(0, data_end), offsets[i], rec, end);
  return rec;
}

std::optional<RawRecord> EditableDoc::read_record_at(std::size_t i) const {
  const RepeatedIds::Copies* c = repeated.empty() ? nullptr : repeated.find(ids[i]);
  if (!c) return record_at(i);
  if (c->last_is_complex) return std::nullopt;
  // The last copy parsed when the document was opened, so this cannot fail.
  RawRecord rec;
  std::size_t end = 0;
  scan_data_record(bytes().substr(0, data_end), c->last, rec, end);
  return rec;
}

std::optional<std::string_view> EditableDoc::read_text_of_repeated(std::size_t i) const {
  const RepeatedIds::Copies* c = repeated.find(ids[i]);
  if (!c) return text_at(i);
  if (c->last_is_complex) return std::nullopt;
  // The last copy parsed when the document was opened, so its ';' is found.
  RawRecord rec;
  std::size_t end = 0;
  scan_data_record(bytes().substr(0, data_end), c->last, rec, end);
  return bytes().substr(c->last, end + 1 - c->last);
}

std::size_t EditableDoc::own_end_before_carried(std::size_t i) const {
  auto it = std::lower_bound(carried_index.begin(), carried_index.end(), static_cast<std::uint32_t>(i));
  if (it != carried_index.end() && *it == i) return carried_from[it - carried_index.begin()];
  return full_end(i);
}

EditableDoc::Head EditableDoc::head_at(std::size_t i) const {
  // The head parsed when the document was opened, so the '(' is found.
  const std::string_view t = text_at(i);
  RawRecord rec;
  const std::size_t open = parse_record_head(t, rec);
  return Head{rec.type_name, t.substr(std::min(open + 1, t.size()))};
}

Result<EditableDoc, IoError> open_editable(std::string_view path, const std::vector<std::string>& sought) {
  auto src = read_source(path);
  if (!src) return std::unexpected(std::move(src.error()));
  return index_document(std::move(*src), sought);
}

std::optional<std::string_view> record_text(const EditableDoc& doc, StepId id) {
  auto i = doc.index_of(id);
  if (!i) return std::nullopt;
  return doc.text_at(*i);
}

std::optional<std::string_view> read_record_text(const EditableDoc& doc, StepId id) {
  auto i = doc.index_of(id);
  if (!i) return std::nullopt;
  return doc.read_text_at(*i);
}

std::string_view record_body(std::string_view text) {
  auto e = find_record_end(text, 0, text.size());
  return e ? text.substr(0, *e) : text;
}

std::optional<RawRecord> parse_record(std::string_view text) {
  return parse_record_header(record_body(text));
}

bool may_be_root(const EditableDoc::Head& head) {
  const std::string_view a = head.after_paren;
  const std::size_t k = skip_blanks_and_comments(a, 0, a.size());
  return k < a.size() && a[k] == '\'';
}

namespace {

// The first argument that keeps a record from the IfcRoot shape (GlobalId a string, OwnerHistory a
// reference or unset, Name and Description strings or unset), with its value; kFewArgs when it
// has fewer than four; none when it has the shape.
constexpr std::size_t kFewArgs = 4;
struct RootBreak {
  std::size_t at;
  StepValue value;
};

std::optional<RootBreak> root_shape_break(const ArgList& args) {
  if (args.size() < 4) return RootBreak{kFewArgs, {}};
  StepValue guid = parse_value(args[0]);
  if (!guid.is_text()) return RootBreak{0, std::move(guid)};
  StepValue owner = parse_value(args[1]);
  if (!owner.is_unset() && !owner.is_ref()) return RootBreak{1, std::move(owner)};
  for (std::size_t i : {std::size_t{2}, std::size_t{3}}) {
    StepValue v = parse_value(args[i]);
    if (!v.is_text() && !v.is_unset()) return RootBreak{i, std::move(v)};
  }
  return std::nullopt;
}

}  // namespace

bool looks_like_root(const ArgList& args) { return !root_shape_break(args); }

namespace {

const char* value_kind_text(const StepValue& v) {
  switch (v.kind()) {
    case StepValue::Kind::Null: return "$";
    case StepValue::Kind::Derived: return "*";
    case StepValue::Kind::Text: return "a string";
    case StepValue::Kind::Ref: return "a reference";
    case StepValue::Kind::Real: return "a number";
    case StepValue::Kind::Enum: return "an enumeration";
    case StepValue::Kind::List: return "a list";
    case StepValue::Kind::Raw: break;
  }
  return "a typed value or text that is no value";
}

}  // namespace

std::optional<std::string> root_shape_problem(const ArgList& args) {
  const std::optional<RootBreak> b = root_shape_break(args);
  if (!b) return std::nullopt;
  switch (b->at) {
    case kFewArgs:
      return fmt::format("it has {} argument(s), and an IfcRoot entity starts with four (GlobalId, OwnerHistory, "
                         "Name, Description)",
                         args.size());
    case 0: return std::string("its GlobalId is not a string");
    case 1: return fmt::format("its OwnerHistory is {}, where a reference or $ stands", value_kind_text(b->value));
    default:
      return fmt::format("its {} is {}, where a string or $ stands", b->at == 2 ? "Name" : "Description",
                         value_kind_text(b->value));
  }
}

std::string unreadable_root_message(const EditableDoc& doc, std::size_t index, std::string_view guid) {
  const RawRecord rec = doc.read_record_at(index).value_or(doc.record_at(index));
  const std::optional<std::string> problem = root_shape_problem(split_args(rec.args));
  std::string keyword(rec.type_name);
  for (char& c : keyword) c = static_cast<char>(ascii_upper(static_cast<unsigned char>(c)));
  return fmt::format("GlobalId {} is carried by record #{} ({}), which cannot be edited: {}", guid, doc.ids[index],
                     keyword, problem.value_or("it does not read as an IfcRoot entity"));
}

namespace {

// Whether a first argument, as split_args gives it, may decode to one of `wanted`: false only
// for a plain quoted text (no escape, inner quote or 8-bit byte, so its inside is its value) that
// is not wanted. Spares decoding the names that most records without the IfcRoot shape begin with.
bool may_be_wanted(std::string_view written, const HashSet<std::string>& wanted) {
  if (written.size() < 2 || written.front() != '\'' || written.back() != '\'') return true;
  const std::string_view inner = written.substr(1, written.size() - 2);
  for (char c : inner) {
    if (c == '\\' || c == '\'' || static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return wanted.contains(absl::string_view(inner.data(), inner.size()));
}

}  // namespace

bool written_guid_is_unwanted(std::string_view quoted, const HashSet<std::string>& wanted) {
  if (quoted.size() < 2 || quoted.front() != '\'' || quoted.back() != '\'') return false;
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  for (char c : inner) {
    if (c == '\\' || c == '\'' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return !wanted.contains(absl::string_view(inner.data(), inner.size()));
}

std::optional<std::string_view> plain_leading_string(std::string_view after_paren) {
  std::size_t k = skip_blanks_and_comments(after_paren, 0, after_paren.size());
  if (k >= after_paren.size() || after_paren[k] != '\'') return std::nullopt;
  const std::size_t open = k++;
  while (k < after_paren.size() && after_paren[k] != '\'') {
    const unsigned char c = static_cast<unsigned char>(after_paren[k]);
    if (c == '\\' || c >= 0x80) return std::nullopt;
    ++k;
  }
  if (k >= after_paren.size()) return std::nullopt;
  const std::size_t close = k++;
  k = skip_blanks_and_comments(after_paren, k, after_paren.size());
  if (k >= after_paren.size() || (after_paren[k] != ',' && after_paren[k] != ')')) return std::nullopt;
  return after_paren.substr(open, close - open + 1);
}

std::optional<RawRecord> read_root_candidate(const EditableDoc& doc, std::size_t i) {
  if (doc.repeated.empty() || !doc.repeated.contains(doc.ids[i])) {
    if (!may_be_root(doc.head_at(i))) return std::nullopt;
    return doc.record_at(i);
  }
  std::optional<RawRecord> rec = doc.read_record_at(i);
  if (!rec) return std::nullopt;
  const std::size_t k = skip_blanks_and_comments(rec->args, 0, rec->args.size());
  if (k >= rec->args.size() || rec->args[k] != '\'') return std::nullopt;
  return rec;
}

HashMap<std::string, std::size_t> unshaped_carriers(const EditableDoc& doc, const std::vector<std::string>& missing) {
  HashSet<std::string> wanted;
  wanted.insert(missing.begin(), missing.end());
  HashMap<std::string, std::size_t> out;
  ArgList scratch = new_arg_list(12);
  for (std::size_t i = 0; i < doc.size() && out.size() < wanted.size(); ++i) {
    stop_point_every(i);
    std::optional<RawRecord> rec = read_root_candidate(doc, i);
    if (!rec) continue;
    if (!is_rooted_entity(rec->type_name)) continue;
    split_args_into(rec->args, scratch);
    if (!may_be_wanted(scratch[0], wanted) || looks_like_root(scratch)) continue;
    std::optional<std::string> g = decode_step_string(scratch[0]);
    if (g && wanted.contains(*g)) out.try_emplace(std::move(*g), i);
  }
  return out;
}

namespace {

// A carrier of a wanted GlobalId: the GlobalId and the record id.
using Carrier = std::pair<std::string, StepId>;

// The GlobalId that the record at index i carries when it is one of `wanted`.
std::optional<std::string> wanted_guid_at(const EditableDoc& doc, std::size_t i, const HashSet<std::string>& wanted,
                                          ArgList& scratch) {
  const std::optional<RawRecord> rec = read_root_candidate(doc, i);
  if (!rec || !is_rooted_entity(rec->type_name)) return std::nullopt;
  split_args_into(rec->args, scratch);
  if (!looks_like_root(scratch)) return std::nullopt;
  std::optional<std::string> g = decode_step_string(scratch[0]);
  if (!g || !wanted.contains(*g)) return std::nullopt;
  return g;
}

// Every record that carries one of `wanted`, in file order: every record looked at, in blocks on
// the worker pool.
std::vector<Carrier> carriers_by_walk(const EditableDoc& doc, const HashSet<std::string>& wanted) {
  constexpr std::size_t kBlockRecords = 16384;
  std::vector<std::vector<Carrier>> blocks((doc.size() + kBlockRecords - 1) / kBlockRecords);
  parallel_index_for(blocks.size(), [&](std::size_t b) {
    ArgList scratch = new_arg_list(12);
    for (std::size_t i = b * kBlockRecords; i < std::min(doc.size(), (b + 1) * kBlockRecords); ++i) {
      if (doc.repeated.empty() || !doc.repeated.contains(doc.ids[i])) {
        // Most records that start with a string carry no wanted GlobalId: tell them without
        // finding the record's end.
        const EditableDoc::Head head = doc.head_at(i);
        if (!may_be_root(head)) continue;
        const std::optional<std::string_view> first = plain_leading_string(head.after_paren);
        if (first && written_guid_is_unwanted(*first, wanted)) continue;
      }
      if (std::optional<std::string> g = wanted_guid_at(doc, i, wanted, scratch))
        blocks[b].emplace_back(std::move(*g), doc.ids[i]);
    }
  });
  std::vector<Carrier> out;
  for (auto& block : blocks) std::move(block.begin(), block.end(), std::back_inserter(out));
  return out;
}

// The first place p in [from, to - 1) with a quote at p followed by one of `f`; `to` when none.
std::size_t next_quote_then_plain(const char* s, std::size_t from, std::size_t to, const QuoteFollowers& f) {
  for (std::size_t i = from; i + 1 < to;) {
    const void* q = std::memchr(s + i, '\'', to - 1 - i);
    if (!q) break;
    i = static_cast<std::size_t>(static_cast<const char*>(q) - s);
    if (f.is[static_cast<unsigned char>(s[i + 1])]) return i;
    ++i;
  }
  return to;
}

#if BRENLOW_DOC_X86
__attribute__((target("avx2"))) inline __m256i load32(const char* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// The places among the 32 from `at` that hold a quote followed by `a` or `b`, as bits.
__attribute__((target("avx2"))) inline std::uint32_t quote_then_either(const char* at, __m256i a, __m256i b) {
  const __m256i after = load32(at + 1);
  const __m256i followed = _mm256_or_si256(_mm256_cmpeq_epi8(after, a), _mm256_cmpeq_epi8(after, b));
  const __m256i quote = _mm256_cmpeq_epi8(load32(at), _mm256_set1_epi8('\''));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(quote, followed)));
}

// The same, 64 places at a time for one or two following bytes (a single seed, or seeds that
// begin alike, and the backslash); else 32 at a time.
__attribute__((target("avx2"))) std::size_t next_quote_then_avx2(const char* s, std::size_t from, std::size_t to,
                                                                const QuoteFollowers& f) {
  __m256i next[16];
  const std::size_t n = f.bytes.size();
  if (n > std::size(next)) return next_quote_then_plain(s, from, to, f);
  for (std::size_t k = 0; k < n; ++k) next[k] = _mm256_set1_epi8(f.bytes[k]);
  std::size_t i = from;
  if (n <= 2) {
    const __m256i a = next[0], b = next[n - 1];
    for (; i + 65 <= to; i += 64) {
      const std::uint64_t mask =
          quote_then_either(s + i, a, b) | (std::uint64_t{quote_then_either(s + i + 32, a, b)} << 32);
      if (mask) return i + static_cast<std::size_t>(__builtin_ctzll(mask));
    }
  }
  const __m256i quote = _mm256_set1_epi8('\'');
  for (; i + 33 <= to; i += 32) {
    const __m256i after = load32(s + i + 1);
    __m256i followed = _mm256_cmpeq_epi8(after, next[0]);
    for (std::size_t k = 1; k < n; ++k) followed = _mm256_or_si256(followed, _mm256_cmpeq_epi8(after, next[k]));
    const unsigned mask =
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(load32(s + i), quote), followed)));
    if (mask) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  return next_quote_then_plain(s, i, to, f);
}
#endif

using NextQuoteThen = std::size_t (*)(const char*, std::size_t, std::size_t, const QuoteFollowers&);

NextQuoteThen pick_next_quote_then() {
#if BRENLOW_DOC_X86
  if (__builtin_cpu_supports("avx2")) return next_quote_then_avx2;
#endif
  return next_quote_then_plain;
}

// Chosen once, for the machine's widest vectors.
const NextQuoteThen next_quote_then = pick_next_quote_then();

// The offset in the document's bytes where the first argument of the record at index i starts.
std::size_t first_argument_at(const EditableDoc& doc, std::size_t i) {
  const std::string_view a = doc.head_at(i).after_paren;
  return static_cast<std::size_t>(a.data() - doc.bytes().data()) + skip_blanks_and_comments(a, 0, a.size());
}

// Every record that carries one of `wanted`, in file order, found from the bytes rather than by
// looking at every record. The value of a string is a seed only when the string is the seed
// between quotes, or when the text before its first backslash begins the seed (decoding keeps that
// text as it is): either way its quote is followed by the seed's first byte or a backslash. Each
// such string that opens a record's first argument is a candidate.
// For a document without repeated ids or carried text and a few seeds that are told by their
// text (findable_by_its_text); absent otherwise.
std::optional<std::vector<Carrier>> carriers_by_search(const EditableDoc& doc, const HashSet<std::string>& wanted) {
  if (!doc.repeated.empty() || !doc.carried_index.empty() || doc.offsets.empty() || wanted.size() > kMostSearched)
    return std::nullopt;
  for (const std::string& s : wanted) {
    if (!findable_by_its_text(s)) return std::nullopt;
  }
  const std::string_view src = doc.bytes();
  const std::size_t from = doc.offsets.front(), to = doc.data_end;
  const std::vector<std::string_view> sought(wanted.begin(), wanted.end());
  QuoteFollowers followers;
  followers.add('\\');
  for (std::string_view s : sought) followers.add(s.front());
  std::vector<std::size_t> candidates;
  std::size_t steps = 0;
  // A quote at p followed by one of the followers.
  auto consider = [&](std::size_t p) {
    stop_point_every(++steps);
    // The seed written between quotes, or its beginning up to a backslash.
    bool whole = false, escaped = false;
    for (std::string_view s : sought) {
      std::size_t j = 0;
      while (j < s.size() && p + 1 + j < to && src[p + 1 + j] == s[j]) ++j;
      if (p + 1 + j >= to) continue;
      whole = whole || (j == s.size() && src[p + 1 + j] == '\'');
      escaped = escaped || src[p + 1 + j] == '\\';
    }
    if (!whole && !escaped) return;
    const std::size_t i = static_cast<std::size_t>(
        std::upper_bound(doc.offsets.begin(), doc.offsets.end(), p) - doc.offsets.begin() - 1);
    if (first_argument_at(doc, i) != p) return;
    if (!whole) {
      const std::optional<std::size_t> e = step_string_end(src.substr(0, doc.full_end(i)), p);
      if (!e) return;
      const std::optional<std::string> value = decode_step_string(src.substr(p, *e - p));
      if (!value || !wanted.contains(*value)) return;
    }
    candidates.push_back(i);
  };
  // The first arguments the walk of the document noted, when it looked for these followers (and
  // maybe more); else every quote of the section followed by one.
  const bool noted = doc.first_args_sought && std::all_of(followers.bytes.begin(), followers.bytes.end(), [&](char c) {
                       return doc.quote_followed_by[static_cast<unsigned char>(c)];
                     });
  if (noted) {
    for (const std::uint64_t p : doc.quoted_first_args) {
      if (p >= from && p + 1 < to && followers.is[static_cast<unsigned char>(src[p + 1])]) consider(p);
    }
  } else {
    for (std::size_t p = next_quote_then(src.data(), from, to, followers); p < to;
         p = next_quote_then(src.data(), p + 1, to, followers))
      consider(p);
  }
  std::vector<Carrier> out;
  ArgList scratch = new_arg_list(12);
  for (std::size_t i : candidates) {
    if (std::optional<std::string> g = wanted_guid_at(doc, i, wanted, scratch)) out.emplace_back(std::move(*g), doc.ids[i]);
  }
  return out;
}

}  // namespace

GuidLookup guid_map(const EditableDoc& doc, const std::vector<std::string>& seeds) {
  // Only the seeds are looked for; the first record in file order carrying each one is found,
  // and every other record carrying it is seen, so that a second one is noted.
  HashMap<std::string, StepId> wanted;
  wanted.reserve(seeds.size());
  for (const std::string& s : seeds) wanted.try_emplace(s, 0);
  const HashSet<std::string> wanted_set(seeds.begin(), seeds.end());
  std::optional<std::vector<Carrier>> carriers = carriers_by_search(doc, wanted_set);
  if (!carriers) carriers = carriers_by_walk(doc, wanted_set);
  HashSet<std::string> resolved;
  HashMap<std::string, StepId> second;
  for (auto& [g, id] : *carriers) {
    if (resolved.contains(g)) {
      second.try_emplace(std::move(g), id);
      continue;
    }
    wanted[g] = id;
    resolved.insert(std::move(g));
  }
  GuidLookup out;
  for (const std::string& s : seeds) {
    if (resolved.contains(s)) {
      out.found.push_back(wanted.at(s));
      if (auto t = second.find(s); t != second.end()) out.shared.push_back(GuidLookup::Shared{s, wanted.at(s), t->second});
    } else {
      out.missing.push_back(s);
    }
  }
  if (out.missing.empty()) return out;
  const HashMap<std::string, std::size_t> carriers_unshaped = unshaped_carriers(doc, out.missing);
  for (const std::string& s : out.missing) {
    if (auto c = carriers_unshaped.find(s); c != carriers_unshaped.end())
      out.unreadable.push_back(unreadable_root_message(doc, c->second, s));
  }
  return out;
}

std::string repeated_id_message(const EditableDoc& doc, StepId id, RepeatedUse use) {
  const RepeatedIds::Copies* copies = doc.repeated.find(id);
  const bool copy = use == RepeatedUse::Copy;
  return fmt::format(
      "record #{} is repeated in the DATA section (its first copy at byte offset {}, its last at byte "
      "offset {}): every reader reads its last copy and {} only the first; refusing to {} it (give each "
      "record its own id first)",
      id, copies ? copies->first : 0, copies ? copies->last : 0,
      copy ? "a subset would copy" : "an edit reaches", copy ? "copy" : "edit");
}

std::string shared_guid_message(const EditableDoc& doc, std::string_view guid, StepId first, StepId second,
                                RepeatedUse use) {
  // The readers list a record with its GlobalId where it is a product: the copy they read has a
  // product keyword, as written.
  auto listed = [&doc](StepId id) {
    const std::optional<std::size_t> i = doc.index_of(id);
    const std::optional<RawRecord> rec = i ? doc.read_record_at(*i) : std::nullopt;
    return rec && is_product_type(rec->type_name);
  };
  const bool copy = use == RepeatedUse::Copy;
  return fmt::format(
      "GlobalId {} is carried by more than one record (#{} and #{}){}; refusing to {} it (give each record its "
      "own GlobalId first)",
      guid, first, second, listed(first) && listed(second) ? ", each of which the readers list" : "",
      copy ? "copy" : "edit");
}

StepId highest_id_in_use(const EditableDoc& doc) { return highest_id_in(doc.bytes().substr(0, doc.file_end)); }

StepId highest_id_in(std::string_view text) {
  StepId best = 0;
  std::size_t seen = 0;
  for_each_ref(text, [&](StepId id, bool overflow) {
    stop_point_every(++seen);
    best = std::max(best, overflow ? std::numeric_limits<StepId>::max() : id);
  });
  return best;
}

}  // namespace brenlow::doc
