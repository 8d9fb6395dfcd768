#pragma once
// The editable document: a STEP file's bytes with the byte offset of every DATA record.
// Edits never change these bytes; they decide, record by record, whether the source text is
// written out unchanged, replaced by a new text, or left out, so every record that no edit
// touches is copied byte for byte.
//
// The bytes of a record run from its '#' to the next indexed record's '#' (the last one to the
// ENDSEC that closes the DATA section). Its text is the record with its ';', the line break after
// it and comments; any record that follows it without being indexed (the later copy of a repeated
// id, a complex instance) is carried text, which stays in place whatever an edit does to the
// record before it. The prefix (everything before the first record), the records' bytes in file
// order and the tail (from ENDSEC to the end of END-ISO-10303-21;) cover every byte of the exchange
// structure exactly once; bytes after its end are no part of the model and are not written, nor
// counted among the ids in use. A marker written without its ';' ends the structure all the same.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lexer.h"
#include "lexer_scan.h"
#include "repeated_ids.h"
#include "source.h"
#include "util/hashing.h"
#include "util/result.h"

namespace brenlow::doc {

// Record id -> index into the document's tables: a dense table when the ids are compact (the
// usual case), a hash map otherwise, so that a crafted id cannot force a huge allocation.
class IdIndex {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // Builds the index of `ids`, keeping the first of repeated ids; `keep[i]` tells whether entry i
  // was the first of its id. Returns the number of entries kept.
  std::size_t build(const std::vector<StepId>& ids, StepId max_id, std::vector<bool>& keep);

  std::optional<std::uint32_t> find(StepId id) const {
    if (dense_mode_) {
      if (id >= dense_.size() || dense_[id] == kNone) return std::nullopt;
      return dense_[id];
    }
    auto it = sparse_.find(id);
    if (it == sparse_.end()) return std::nullopt;
    return it->second;
  }

 private:
  bool dense_mode_ = true;
  std::vector<std::uint32_t> dense_;
  HashMap<StepId, std::uint32_t> sparse_;
};

struct EditableDoc {
  SourceBytes source;                         // the whole model, never modified
  std::vector<StepId> ids;                    // indexed records, file order, no repeats
  std::vector<std::uint64_t> offsets;         // offset of each record's '#', increasing
  IdIndex positions;                          // id -> index into ids / offsets
  std::size_t data_start = 0;                 // just after the DATA marker (0 without one)
  DataSection section;                        // the DATA section as located when opened
  std::size_t data_end = 0;                   // the ENDSEC closing the DATA section, or the end
  std::size_t file_end = 0;                   // just after END-ISO-10303-21; and its line break, or the end
  // The line break that ends the end marker's line when text stands after the marker on that line
  // (end_line_break): where it lies in the bytes and its length (0 when there is none).
  std::size_t end_break_at = 0;
  std::size_t end_break_len = 0;
  StepId max_id = 0;                          // the largest indexed id; 0 without records
  // Why the DATA section cannot be read whole, in the words of every reader; absent when it can.
  std::optional<std::string> data_problem;
  // Records that the index leaves out (the later copies of a repeated id, complex instances)
  // stand between two indexed records: for each indexed record followed by such text, its index
  // (ascending) and the offset of that text's first '#'. The text is carried: an edit that
  // removes or rewrites the record before it keeps it in place.
  std::vector<std::uint32_t> carried_index;
  std::vector<std::uint64_t> carried_from;
  // The ids that more than one record of the section has (a complex instance counted), each with
  // the offsets of its first and its last copy: the index holds the first record of each, every
  // reader the last copy (none when that is a complex instance).
  RepeatedIds repeated;
  // When the document was opened to look for a few strings (open_editable's `sought`): the bytes
  // that may follow the opening quote of one of them, and the offsets (ascending) of the indexed
  // records' first arguments that open with a quote followed by one of those bytes, found while
  // the records were walked.
  bool first_args_sought = false;
  std::array<bool, 256> quote_followed_by{};
  std::vector<std::uint64_t> quoted_first_args;

  std::string_view bytes() const { return source.bytes(); }
  std::size_t size() const { return ids.size(); }
  bool contains(StepId id) const { return positions.find(id).has_value(); }
  std::optional<std::size_t> index_of(StepId id) const {
    auto i = positions.find(id);
    if (!i) return std::nullopt;
    return *i;
  }
  // Where the bytes that belong to record i end: the next indexed record, or the section's end.
  std::size_t full_end(std::size_t i) const { return i + 1 < offsets.size() ? offsets[i + 1] : data_end; }
  // Where record i's own text ends: before the carried text after it, if any.
  std::size_t own_end(std::size_t i) const {
    if (!carried_index.empty()) [[unlikely]]
      return own_end_before_carried(i);
    return full_end(i);
  }
  // The record text of the record at index i (without the carried text after it).
  std::string_view text_at(std::size_t i) const {
    const std::size_t b = offsets[i];
    return bytes().substr(b, own_end(i) - b);
  }
  // The carried text after record i (empty when there is none).
  std::string_view carried_at(std::size_t i) const {
    const std::size_t b = own_end(i);
    return bytes().substr(b, full_end(i) - b);
  }
  // own_end of a document that carries text somewhere, out of line: the lookup stays out of the
  // callers that read every record.
  std::size_t own_end_before_carried(std::size_t i) const;
  // The first repeated id among `ids`, if any.
  template <class Ids>
  std::optional<StepId> first_repeated(const Ids& ids) const {
    if (repeated.empty()) return std::nullopt;
    for (StepId id : ids) {
      if (repeated.contains(id)) return id;
    }
    return std::nullopt;
  }
  // The parsed header of the record at index i (its keyword and argument text).
  RawRecord record_at(std::size_t i) const;
  // The text of the record that every reader reads for the id at index i: text_at(i), or for a
  // repeated id its last copy, up to its ';' (none when that copy is a complex instance). The
  // editors find their way (relationships, property sets, keywords, names) through this text; an
  // edit of a record reaches text_at(i), and a repeated id is refused before any edit.
  std::optional<std::string_view> read_text_at(std::size_t i) const {
    if (!repeated.empty()) [[unlikely]]
      return read_text_of_repeated(i);
    return text_at(i);
  }
  std::optional<std::string_view> read_text_of_repeated(std::size_t i) const;
  // The record that every reader reads for the id at index i: record_at(i), or for a repeated id
  // its last copy (none when that copy is a complex instance).
  std::optional<RawRecord> read_record_at(std::size_t i) const;
  // The keyword of the record at index i, as written, and the bytes after its '(' (up to the end
  // of the record text): enough to classify a record without finding its end.
  struct Head {
    std::string_view keyword;
    std::string_view after_paren;
  };
  Head head_at(std::size_t i) const;
  // Everything before the first record (up to data_end when there is none).
  std::string_view prefix() const { return bytes().substr(0, offsets.empty() ? data_end : offsets[0]); }
  // From the ENDSEC that closes the DATA section to the end of the exchange structure (its
  // END-ISO-10303-21; and line break): what follows that end is no part of the model, and an edit
  // carries none of it.
  std::string_view tail() const { return bytes().substr(data_end, file_end - data_end); }
  // What follows the tail in an edit's output: the line break of the end marker's line when the
  // text after the marker on that line was left out; empty otherwise.
  std::string_view end_break() const { return bytes().substr(end_break_at, end_break_len); }
};

// What a refused call would do with a record whose id repeats: edit it, or copy it (a subset).
enum class RepeatedUse : std::uint8_t { Edit, Copy };
// The refusal of a call that would change or copy a record whose id repeats (`id` in
// doc.repeated): it reaches the first copy only, while every reader reads the last. Names the
// byte offsets of both.
std::string repeated_id_message(const EditableDoc& doc, StepId id, RepeatedUse use = RepeatedUse::Edit);

// Indexes a model; the document keeps the source alive for as long as it exists. The records are
// walked as every reader walks them, and a DATA section that a reader would refuse (no marker or a
// malformed or misplaced one, a stray byte where a record must start, a record or section cut
// short, a second DATA section) sets `data_problem` to the reader's text: an edit of such a model
// would carry the bytes that no reader reads, inside the text of the record before them.
// Given `sought` (a few GlobalIds to be looked up), the walk also notes the first arguments that
// may be one of them (first_args_sought), so that the lookup reads no byte again.
EditableDoc index_document(SourceBytes source, const std::vector<std::string>& sought = {});
inline EditableDoc index_document(std::string bytes) { return index_document(SourceBytes::owned(std::move(bytes))); }

// Reads the model at `path` (a plain STEP file or an ifczip archive, with the checks and limits
// of every other call) and indexes it. A plain file stays mapped read-only while the document
// lives; an output written to the same path replaces the file by a rename and leaves the mapped
// bytes untouched.
Result<EditableDoc, IoError> open_editable(std::string_view path, const std::vector<std::string>& sought = {});

// The record text of an indexed id, borrowed from the document.
std::optional<std::string_view> record_text(const EditableDoc& doc, StepId id);

// The text of the record that every reader reads for an indexed id (EditableDoc::read_text_at).
std::optional<std::string_view> read_record_text(const EditableDoc& doc, StepId id);

// The record text cut at the ';' that ends the record (the whole text when there is none).
std::string_view record_body(std::string_view record_text);

// The parsed header of a record text (cut at its ';').
std::optional<RawRecord> parse_record(std::string_view record_text);

// A record carries a GlobalId when its entity is IfcRoot or one of its subtypes (is_rooted_entity)
// and its arguments have the IfcRoot shape (looks_like_root). A text in the first argument of any
// other record, however it looks, is no GlobalId.

// Whether top-level arguments have the shape every IfcRoot subtype starts with: a quoted
// GlobalId, an OwnerHistory reference or $, and a Name and a Description that are strings or $.
// The marker * reads as $ (no value given), as every reader of the model takes it.
bool looks_like_root(const ArgList& args);

// What keeps arguments from the IfcRoot shape, in words; absent when they have it.
std::optional<std::string> root_shape_problem(const ArgList& args);

// The text that reports a GlobalId carried by the record at `index` (its first argument) when
// that record, of a rooted entity, lacks the IfcRoot shape: the record, its keyword and what is
// wrong.
std::string unreadable_root_message(const EditableDoc& doc, std::size_t index, std::string_view guid);

// A quick test that can only fail for records without the IfcRoot shape: the first argument
// starts with a quote.
bool may_be_root(const EditableDoc::Head& head);

// Whether a quoted GlobalId, written without escapes or 8-bit bytes (so that its text is its
// decoded value), is not among the wanted ones. False when the text must be decoded to tell.
bool written_guid_is_unwanted(std::string_view quoted, const HashSet<std::string>& wanted);

// The first argument of a record when it is a quoted string without escapes, doubled quotes or
// 8-bit bytes, followed by blanks or comments and the ',' or ')' that ends it: the text is then
// that argument as split_args gives it, and its inside is its decoded value. Read from the bytes
// after the '(', without finding the record's end. Absent otherwise.
std::optional<std::string_view> plain_leading_string(std::string_view after_paren);

// The record every reader reads for the id at index i (for a repeated id its last copy, none when
// that is a complex instance), when it may carry a GlobalId: its first argument starts with a quote.
std::optional<RawRecord> read_root_candidate(const EditableDoc& doc, std::size_t i);

// The refusal of a call that would change or copy the records of a GlobalId that more than one
// record carries (`first` and `second`, the first two in file order). It says that the readers
// list each of them where both are products (index_ifc gives each a products row and warns of the
// GlobalId): a property set, a relationship or any other record that carries it is listed by none.
std::string shared_guid_message(const EditableDoc& doc, std::string_view guid, StepId first, StepId second,
                                RepeatedUse use = RepeatedUse::Edit);

struct GuidLookup {
  std::vector<StepId> found;         // seed order; a seed given twice is listed twice
  std::vector<std::string> missing;  // seed order
  // The seeds that more than one record carries, in seed order: the first two such records.
  struct Shared {
    std::string guid;
    StepId first = 0, second = 0;
  };
  std::vector<Shared> shared;
  // For the missing seeds that a record of a rooted entity without the IfcRoot shape carries: what
  // keeps the first such record from being edited (unreadable_root_message), in seed order.
  std::vector<std::string> unreadable;
};

// Resolves GlobalIds to record ids. Only records that carry a GlobalId (a rooted entity with the
// IfcRoot shape) are looked at; the first one in file order is found, and a second one is noted
// in `shared`. Comparison is exact and case-sensitive.
GuidLookup guid_map(const EditableDoc& doc, const std::vector<std::string>& seeds);

// For GlobalIds that no record carries: the index of the first record of a rooted entity without
// the IfcRoot shape whose first argument is the GlobalId, for those that one holds. One pass,
// meant for reporting why a GlobalId cannot be edited.
HashMap<std::string, std::size_t> unshaped_carriers(const EditableDoc& doc, const std::vector<std::string>& missing);

// Offset of the first '#', quote or '/' in [from, n); n when there is none.
inline std::size_t next_ref_or_quote(const char* s, std::size_t from, std::size_t n) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i hash = _mm_set1_epi8('#'), quote = _mm_set1_epi8('\''), slash = _mm_set1_epi8('/');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, hash), _mm_cmpeq_epi8(v, quote)),
                                   _mm_cmpeq_epi8(v, slash));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (mask) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  for (; i < n; ++i) {
    if (s[i] == '#' || s[i] == '\'' || s[i] == '/') return i;
  }
  return n;
}

// Calls f(id, overflowed) for every "#digits" outside strings and comments, in text order: the
// references that collect_refs lists (the id wraps modulo 2^64 as there; `overflowed` tells that
// it did), without building a list. Stops where a string or comment stays open to the end.
template <class F>
void for_each_ref(std::string_view text, F&& f) {
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (true) {
    i = next_ref_or_quote(s, i, n);
    if (i >= n) return;
    const char c = s[i];
    if (c == '#') {
      std::size_t j = i + 1;
      StepId v = 0;
      bool overflow = false;
      while (j < n && s[j] >= '0' && s[j] <= '9') {
        overflow |= __builtin_mul_overflow(v, StepId{10}, &v);
        overflow |= __builtin_add_overflow(v, StepId(s[j] - '0'), &v);
        ++j;
      }
      if (j > i + 1) {
        f(v, overflow);
        i = j;
      } else {
        ++i;
      }
    } else if (c == '\'' || (c == '/' && i + 1 < n && s[i + 1] == '*')) {
      const std::optional<std::size_t> e = c == '\'' ? step_string_end(text, i) : step_comment_end(text, i);
      if (!e) return;
      i = *e;
    } else {
      ++i;
    }
  }
}

// The largest id written as a #n reference anywhere in the text outside strings and comments,
// an id too large for 64 bits counting as the largest possible one; 0 when there is none.
StepId highest_id_in(std::string_view text);

// The largest id written as a #n reference anywhere in the exchange structure (up to its end
// marker) outside strings and comments: every record's own id (indexed or not) and every
// reference, dangling ones included. New records take ids above it, so an edit never mints an id
// that the output already uses; what follows the end marker is never written and takes none. An
// id too large for 64 bits counts as the largest possible id.
StepId highest_id_in_use(const EditableDoc& doc);

}  // namespace brenlow::doc
