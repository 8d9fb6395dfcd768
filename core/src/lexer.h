#pragma once
// Byte-level scanners and tokenisers over ISO 10303-21 clear text (STEP physical files).
//
// Everything here works on byte slices (std::string_view) borrowed from the model's bytes and
// returns views into them; only decoded strings (StepValue::Text) and id lists own memory. No
// operation fails: malformed input gives an absent result, a Raw value or an empty list.
//
// Every scanner steps over quoted strings ('...': '' and the quote of a \S\' escape stay inside)
// and /* ... */ comments, so that no ';', '#', quote, parenthesis or keyword inside them is taken
// for syntax; comments may stand wherever blanks may.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brenlow {

// The n of #n: the number of a DATA record.
using StepId = std::uint64_t;

// Blanks are exactly 0x09..0x0D and 0x20.
inline constexpr bool is_blank(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Identifier characters: ASCII letters, digits and '_'.
inline constexpr bool is_ident_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

inline constexpr unsigned char ascii_upper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

// Whole-length comparison ignoring ASCII case (texts of different lengths never match).
bool ascii_iequals(std::string_view a, std::string_view b);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Unicode white space (White_Space property).
bool is_unicode_whitespace(char32_t c);

// `s` (valid UTF-8) without Unicode white space at either end.
std::string_view trim_unicode_whitespace(std::string_view s);

// `s` without leading and trailing blanks.
std::string_view trim_blanks(std::string_view s);

// `s` without the blanks and comments before and after it ("/*a*/ (1,2) " gives "(1,2)"). `s`
// must start outside strings and comments; a comment left open stays.
std::string_view trim_blanks_and_comments(std::string_view s);

// One parsed STEP parameter.
class StepValue {
 public:
  enum class Kind : std::uint8_t { Null, Derived, Text, Ref, Real, Enum, List, Raw };

  StepValue() = default;  // Null
  static StepValue null() { return StepValue(); }
  static StepValue derived() { return StepValue(Kind::Derived); }
  static StepValue text(std::string s) {
    StepValue v(Kind::Text);
    v.text_ = std::move(s);
    return v;
  }
  static StepValue ref(StepId id) {
    StepValue v(Kind::Ref);
    v.ref_ = id;
    return v;
  }
  static StepValue real(double x) {
    StepValue v(Kind::Real);
    v.real_ = x;
    return v;
  }
  // The text between the two dots of an enumeration.
  static StepValue enumeration(std::string_view s) { return StepValue(Kind::Enum, s); }
  // The text inside the outer parentheses of a list.
  static StepValue list(std::string_view s) { return StepValue(Kind::List, s); }
  // The whole trimmed token.
  static StepValue raw(std::string_view s) { return StepValue(Kind::Raw, s); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_derived() const { return kind_ == Kind::Derived; }
  // "$" or "*": no value given.
  bool is_unset() const { return kind_ == Kind::Null || kind_ == Kind::Derived; }
  bool is_text() const { return kind_ == Kind::Text; }
  bool is_ref() const { return kind_ == Kind::Ref; }
  bool is_real() const { return kind_ == Kind::Real; }
  bool is_enum() const { return kind_ == Kind::Enum; }
  bool is_list() const { return kind_ == Kind::List; }
  bool is_raw() const { return kind_ == Kind::Raw; }

  // Payload accessors; each is meaningful only for its own kind.
  const std::string& text() const { return text_; }
  std::string& text() { return text_; }
  StepId ref() const { return ref_; }
  double real() const { return real_; }
  std::string_view slice() const { return slice_; }  // Enum, List, Raw

  std::optional<StepId> as_ref() const {
    return kind_ == Kind::Ref ? std::optional<StepId>(ref_) : std::nullopt;
  }
  std::optional<double> as_real() const {
    return kind_ == Kind::Real ? std::optional<double>(real_) : std::nullopt;
  }
  const std::string* as_text() const { return kind_ == Kind::Text ? &text_ : nullptr; }
  std::optional<std::string_view> as_enum() const {
    return kind_ == Kind::Enum ? std::optional<std::string_view>(slice_) : std::nullopt;
  }
  std::optional<std::string_view> as_list() const {
    return kind_ == Kind::List ? std::optional<std::string_view>(slice_) : std::nullopt;
  }

 private:
  explicit StepValue(Kind k) : kind_(k) {}
  StepValue(Kind k, std::string_view s) : kind_(k), slice_(s) {}

  Kind kind_ = Kind::Null;
  union {
    StepId ref_ = 0;
    double real_;
  };
  std::string text_;
  std::string_view slice_;
};

// One DATA record, borrowed: the keyword as written, the id, and the text between the '(' after
// the keyword and the record's last ')'.
struct RawRecord {
  std::string_view type_name;
  StepId id = 0;
  std::string_view args;
};

// The top-level arguments of an argument text, each trimmed of blanks. Reuse one list across
// records with split_args_into.
using ArgList = std::vector<std::string_view>;

// A new empty list with room for `capacity` arguments.
ArgList new_arg_list(std::size_t capacity = 12);

// ---- Values -------------------------------------------------------------------------------

// Parses one parameter token (blanks and comments around it are trimmed).
StepValue parse_value(std::string_view token);

// A typed parameter KEYWORD(value) (a Raw value such as IFCLABEL('x')): the text before its first
// '(' outside comments and the text between that '(' and the final ')', both without the blanks
// and comments around them. Absent when the token, so trimmed, does not end with ')' or holds no
// such '('. The keyword is not checked: callers test it as they need.
struct TypedParam {
  std::string_view keyword;
  std::string_view value;
};
std::optional<TypedParam> split_typed_param(std::string_view token);

// Decodes a quoted STEP string: '' and the escapes \\, \S\c, \X\hh, \X2\..\X0\ and \X4\..\X0\,
// the \N\ and \F\ directives (which add nothing), the \PA\ .. \PI\ directives (which select the
// ISO 8859 part, 1 at the start, that the \S\ escapes after them use), and raw 8-bit bytes.
// Absent unless the token starts and ends with a quote. Always valid UTF-8.
std::optional<std::string> decode_step_string(std::string_view token);
// The text of a quoted STEP string that needs no decoding (ASCII, without quotes or backslashes
// inside): what decode_step_string gives, read in place. Absent for any other token.
std::optional<std::string_view> plain_step_string(std::string_view token);

// ---- Records and arguments -----------------------------------------------------------------

// Parses "#id = KEYWORD ( args )" (the text from '#' up to, not including, the ';'); blanks and
// comments between the parts and after the last ')' are accepted. Absent for anything else, among
// them a complex instance #5=(A()B()).
std::optional<RawRecord> parse_record_header(std::string_view text);
// The same, filling `out`; false when the text is not such a record.
bool parse_record_header_into(std::string_view text, RawRecord& out);

// Splits an argument text at the commas outside strings and parentheses.
ArgList split_args(std::string_view text);
void split_args_into(std::string_view text, ArgList& out);

// The ids of the elements of a list's inner text that are references, in order.
std::vector<StepId> parse_ref_list(std::string_view text);

// The references held by argument `index`: one id when a single reference is expected and the
// argument is one, the references of a list when a list is expected; otherwise none.
std::vector<StepId> arg_refs(const ArgList& args, std::size_t index, bool expect_list);

// Start and end offsets, within the record text, of argument `index` (trimmed, not empty).
std::optional<std::pair<std::size_t, std::size_t>> arg_span(std::string_view record,
                                                            std::size_t index);

// Every #digits reference outside strings and comments, in text order, repeats kept.
std::vector<StepId> collect_refs(std::string_view text);

// ---- Section scanning ----------------------------------------------------------------------

// Offset just after the ';' of the first DATA section marker (DATA in any case, not preceded by
// an identifier character, followed by blanks or comments and ';'). The marker may name its
// section: DATA('name',('IFC4')); with blanks and comments between any two tokens. A marker that
// an END-ISO-10303-21 (outside strings and comments, with or without its ';') precedes follows the
// end of the file and counts as none.
std::optional<std::size_t> find_data_marker(std::string_view src);

// Where the exchange structure ends: just after the first END-ISO-10303-21 (any case, a whole
// word outside strings and comments) at or after `from`, and after its ';' when one follows
// (past blanks and comments), then after the line break that follows, if any; the size of `src`
// when there is none, or when only blanks follow. Nothing after it belongs to the model. A marker
// written without its ';' ends the model as one with it does.
std::size_t exchange_end(std::string_view src, std::size_t from);

// The line break that ends the line of the end marker when other text follows the marker on that
// line (`end` as exchange_end gives it, which then stops before that text): "\r\n" or "\n" as the
// source writes it there, so that what is written around the marker is what a clean file has.
// Empty when the marker's line break follows it directly, when no line break follows, or at the
// end of the bytes.
std::string_view end_line_break(std::string_view src, std::size_t end);

// The first DATA section marker, as find_data_marker finds it: where its keyword starts, and the
// offset just after its ';'.
struct DataMarker {
  std::size_t keyword = 0;
  std::size_t end = 0;
};
std::optional<DataMarker> first_data_marker(std::string_view src);

// The HEADER section that a DATA marker stands in: the HEADER keyword before the marker (any
// case, outside strings and comments, followed by ';'), and the first ENDSEC (any case, a whole
// word outside strings and comments) after that keyword, which stands after the marker.
struct EnclosingHeader {
  std::size_t header = 0;  // the HEADER keyword
  std::size_t endsec = 0;  // the ENDSEC that closes it
};
// Absent when no HEADER keyword stands before the DATA keyword at `keyword`, when an ENDSEC
// closes the HEADER before it, or when no ENDSEC follows at all.
std::optional<EnclosingHeader> header_around(std::string_view src, std::size_t keyword);
// The text with which every reader and editor refuses a model whose DATA marker (its keyword at
// `keyword`) stands inside the HEADER section.
std::string misplaced_data_marker_message(std::size_t keyword, const EnclosingHeader& header);

// Offset just after the ';' of a DATA section marker that starts at `pos` (plain or naming its
// section, as find_data_marker reads it), or absent when none starts there.
std::optional<std::size_t> data_marker_end(std::string_view src, std::size_t pos);

// Where a further DATA section starts after the section closed by the ENDSEC (any case) at
// `endsec`: the offset of its DATA keyword when "ENDSEC ;" is followed, past blanks and comments,
// by the keyword DATA. Absent otherwise.
std::optional<std::size_t> next_data_section(std::string_view src, std::size_t endsec);

// The text with which every reader refuses a model that has a DATA section after the first.
std::string second_data_section_message(std::size_t offset);

// The text with which every reader and editor refuses a model whose records do not all stand in
// its DATA section: how many stand outside it, and where the first of them starts.
std::string records_outside_section_message(std::size_t count, std::size_t first);

// A DATA keyword that does not open the DATA section: the keyword (any case, outside strings and
// comments, neither preceded nor followed by an identifier character, not an enumeration value)
// starts at `keyword`, and
// what follows it is not a marker that find_data_marker reads.
struct MalformedDataMarker {
  enum class Fault : std::uint8_t {
    ListNotClosed,  // the list that opens at `at` meets a bare ';' or the end of the bytes at `stop`
    NoSemicolon,    // the byte at `at` (or the end of the bytes) stands where the marker's ';' must
  };
  std::size_t keyword = 0;
  Fault fault = Fault::NoSemicolon;
  std::size_t at = 0;
  std::size_t stop = 0;
};
// The first malformed DATA marker of a source in which find_data_marker finds none; absent when
// the source holds no DATA keyword at all, or none before the end of the file.
std::optional<MalformedDataMarker> find_malformed_data_marker(std::string_view src);
// The text with which every reader and editor refuses such a model: the marker's offset and
// what is wrong with it.
std::string malformed_data_marker_message(std::string_view src, const MalformedDataMarker& marker);

// How a call that refuses a model for its DATA section names the model, from the reason it gives
// (a text of data_section_problem): "a truncated IFC", "a malformed IFC" for a malformed or
// misplaced marker or records outside the DATA section, "an IFC in several DATA sections".
std::string_view refused_ifc_words(std::string_view reason);
// "brenlow: refusing {words} ({path}): {reason}", the words as refused_ifc_words gives them.
std::string refusing_ifc_message(std::string_view path, std::string_view reason);

// Offset of the first exact "ENDSEC" at or after `start` outside strings and comments, or the
// source length.
std::size_t find_endsec(std::string_view src, std::size_t start);

// Offset of the ';' that ends the record starting at `start`, searching before `limit`.
std::optional<std::size_t> find_record_end(std::string_view src, std::size_t start,
                                           std::size_t limit);

// The first offset at or after `pos` (at most `limit`) that is not a blank, or `limit`. The blanks
// between records (a line break, an indent) are read 16 bytes at a time where they fit.
inline std::size_t skip_blanks(const char* s, std::size_t pos, std::size_t limit) {
#if defined(__SSE2__)
  if (pos + 16 <= limit) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos));
    const __m128i t = _mm_sub_epi8(v, _mm_set1_epi8(0x09));  // 0x09..0x0D become 0..4
    const __m128i blank =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(4)), t), _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
    const unsigned other = static_cast<unsigned>(_mm_movemask_epi8(blank)) ^ 0xFFFFu;
    if (other) return pos + static_cast<std::size_t>(__builtin_ctz(other));
    pos += 16;
  }
#endif
  while (pos < limit && is_blank(static_cast<unsigned char>(s[pos]))) ++pos;
  return pos;
}

// Internal: skip_blanks_and_comments past its first byte.
std::size_t skip_blanks_and_comments_from(std::string_view src, std::size_t pos, std::size_t limit);

// The first offset at or after `pos` that is neither a blank nor inside a comment, or `limit`
// (at most the source's length). Most readers ask where a token already starts: that is told
// here without a call (every blank lies at or below ' ').
inline std::size_t skip_blanks_and_comments(std::string_view src, std::size_t pos, std::size_t limit) {
  if (pos < limit && pos < src.size()) {
    const unsigned char c = static_cast<unsigned char>(src[pos]);
    if (c > ' ' && c != '/') return pos;
  }
  return skip_blanks_and_comments_from(src, pos, limit);
}

// ---- Walking the DATA section --------------------------------------------------------------

// Where the DATA section stands, located once for a reading and handed to every part of it that
// reads the section (the HEADER entries, the records, what is wrong with the section).
struct DataSection {
  enum class Marker : std::uint8_t {
    Found,      // a marker, not inside the HEADER section
    InHeader,   // a marker inside the HEADER section: misplaced, unless the walk from it ends well
    Malformed,  // no marker, but a DATA keyword that is none
    Missing,    // no DATA keyword at all
  };
  Marker marker = Marker::Missing;
  std::size_t offset = 0;          // where the records begin: just after the marker's ';', else 0
  std::size_t keyword = 0;         // Found, InHeader: where the marker's keyword starts
  EnclosingHeader header;          // InHeader: the HEADER section the marker stands in
  MalformedDataMarker malformed;   // Malformed: the DATA keyword that is no marker

  bool has_marker() const { return marker == Marker::Found || marker == Marker::InHeader; }
  // Where the HEADER section's entries may stand up to: the ENDSEC of the HEADER a marker stands
  // in (its entries may follow the marker), else the end of the marker; absent without one.
  std::optional<std::size_t> header_entries_end() const {
    if (marker == Marker::InHeader) return header.endsec;
    if (marker == Marker::Found) return offset;
    return std::nullopt;
  }
};
// The DATA section of `src`: its first marker, and whether it stands inside the HEADER section;
// without one, the first DATA keyword that is malformed, if any. Without a marker the walk starts
// at byte 0 and the model is reported as truncated (data_section_problem).
DataSection locate_data_section(std::string_view src);

// How a record walk ended.
struct DataWalkEnd {
  enum class Kind : std::uint8_t {
    Complete,         // ENDSEC (any case) where a record would start
    Unterminated,     // a record without its ';' before the section end
    StreamStopped,    // a byte other than '#' where a record or ENDSEC must start
    RecordTooLong,    // a record whose keyword or argument text does not fit 32-bit lengths
    MissingEndsec,    // the bytes end (outside strings and comments) before any ENDSEC
    SecondSection,    // the section's ENDSEC is followed by another DATA section
    Malformed,        // text from a '#' to its ';' that is neither a record nor a complex instance
  };
  Kind kind = Kind::Complete;
  std::size_t offset = 0;       // the record's '#', the unexpected byte, the end of the bytes, or
                                // the DATA keyword of the second section; Complete: the ENDSEC
  unsigned char byte = 0;       // StreamStopped: the unexpected byte
  std::size_t length = 0;       // RecordTooLong: the record's length; Malformed: where the fault
                                // lies (an '=' inside the arguments, the text after the ')' that
                                // closes the record's list, the ';' met inside a list, a quote
                                // where no parameter begins, the text after a string), or 0
  std::size_t list = 0;         // Malformed (ListOpen): where the innermost list still open at
                                // that ';' opens; (TextAfterString) the first ';' inside the string
  unsigned char found = 0;      // Malformed: the first byte of that text (TextAfterList,
                                // TextAfterString), the byte before the quote (StrayQuote)
  std::size_t token = 0;        // Malformed: where that byte before the quote stands (StrayQuote),
                                // where the string opens (TextAfterString)
};

// Why the text from a '#' to its ';' is not a record: no "#id = KEYWORD (" or "#id = (" head
// (a stray '#' or '#id'), an '=' outside strings and comments inside the arguments (the head of
// a record whose ';' before it was lost), or text that does not close as a record or a complex
// instance does.
// An '=' inside an enumeration (.A=B.) or a binary ("0A=") is told as such: the record is broken
// there, not run into the next one.
// A record ends at the ')' that closes the list opened after its head: text other than blanks and
// comments after that ')' (TextAfterList), or a ';' met while a list is still open (ListOpen),
// leaves no record, whatever follows. A string begins only where a parameter begins, after a '('
// or a ',' (blanks and comments between): a quote anywhere else (StrayQuote: after a list's ')', a
// number, a reference, '$', an enumeration or a keyword, or inside a binary or an enumeration)
// leaves no record either: read as the start of a string, it would run to a quote in a later
// comment and take every record between as text of this one. Nor does a string that runs on over a
// ';' (one a doubled quote or a \S\ escape left open) to a quote that text other than a ',' or a
// ')' follows (TextAfterString).
enum class MalformedRecord : unsigned char {
  NoHead = 1,
  HeadInArgs = 2,
  BadTail = 3,
  EqualsInEnum = 4,
  EqualsInBinary = 5,
  TextAfterList = 6,
  ListOpen = 7,
  StrayQuote = 8,
  TextAfterString = 9,
};

// Internal: the fault of the text `text` (from '#' up to, not including, its ';') that
// parse_record_header did not read; none for a well-formed complex instance #5=(A()B(#1)),
// which every reader steps over. An '=' inside an enumeration or a binary gives its offset in
// `text` to `equals_at`, when given.
std::optional<MalformedRecord> unparsed_record_fault(std::string_view text, std::size_t* equals_at = nullptr);
// Internal: how a walk ends at malformed text from the '#' at `at`: Malformed, unless no ENDSEC
// follows at all (a model cut off inside a record), which is told as such.
DataWalkEnd malformed_record_end(std::string_view src, std::size_t at, MalformedRecord fault, std::size_t where);
// Internal: the offset, within `args`, of an '=' outside strings and comments: argument texts
// never hold one, so it is the head of a record run into this one.
std::optional<std::size_t> equals_in_args_slow(std::string_view args);
inline std::optional<std::size_t> equals_in_args(std::string_view args) {
  if (args.empty() || !std::memchr(args.data(), '=', args.size())) return std::nullopt;
  return equals_in_args_slow(args);
}
// Internal: what the '=' at `at` within `args` (found by equals_in_args) breaks: HeadInArgs, or
// EqualsInEnum / EqualsInBinary when it stands inside an enumeration or a binary.
MalformedRecord equals_fault(std::string_view args, std::size_t at);

// The warning of a scan that met repeated record ids: `repeats` holds one entry per repeated
// occurrence, in file order, at most 16 of them.
std::string duplicate_ids_warning(const std::vector<StepId>& repeats);

// The texts with which a scan reports a DATA section it could not read to its end.
std::string missing_data_marker_message();
// A DATA section that reaches the end of the model's bytes (`size`) without ENDSEC: the file was
// cut short, or a comment left open hides every record after it.
std::string missing_endsec_message(std::size_t size);
// Empty for Complete.
std::string data_walk_end_message(const DataWalkEnd& end);
// Why a scan's DATA section cannot be trusted, or nothing: a malformed marker first, then a
// missing one (whatever the walk from byte 0 met); else how the walk ended, except that a walk
// from a marker inside the HEADER section that did not end well is reported as the marker's
// fault. A marker inside a HEADER that lacks its own ENDSEC still opens a section that is read to
// its end: the marker then closes the HEADER. A section read to its end is still refused when
// records stand outside it (before its marker, or between its ENDSEC and the end marker
// END-ISO-10303-21): no reader reads them, and a model read without them is not the model.
std::optional<std::string> data_section_problem(std::string_view src, const DataSection& section,
                                                const DataWalkEnd& end);

// Internal: finds the end of the record starting at `start` ('#'), stopping also at an exact
// "ENDSEC" outside strings and comments (which ends the section). Returns the offset of the ';',
// or absent when the section (or the source) ends first.
std::optional<std::size_t> find_record_end_in_section(std::string_view src, std::size_t start);

// Internal: one record of a DATA walk, from its '#' at `start`. Finds its ';' (as
// find_record_end_in_section) and parses it (as parse_record_header over the text from '#' up
// to the ';'), reading the header bytes only once. A record with a head ("#id = KEYWORD (" or a
// complex instance's "#id = (") ends at the ')' that closes the list opened there.
// RunOn: a record whose arguments hold an '=' outside strings and comments (the head of a record
// run into it by a lost ';').
// TextAfterList: text other than blanks and comments after that ')'; `end` is where it starts and
// the record's `args` are the text inside its list.
// ListOpen: a ';' met while a list is still open; `end` is that ';'.
// StrayQuote: a quote where no parameter begins; `end` is that quote.
// TextAfterString: text other than a ',' or a ')' after a string that holds a ';' (blanks and comments
// between); `end` is where it starts.
enum class ScanRecord : std::uint8_t {
  Parsed,
  Unparsed,
  Unterminated,
  RunOn,
  TextAfterList,
  ListOpen,
  StrayQuote,
  TextAfterString,
};
ScanRecord scan_data_record(std::string_view src, std::size_t start, RawRecord& rec, std::size_t& end);
// Internal: how a walk ends at the record from `start` that scan_data_record did not give as
// Parsed (`r`, with its end and its fields as the scan left them); absent for a record that is
// stepped over (a complex instance).
std::optional<DataWalkEnd> unread_record_end(std::string_view src, std::size_t start, std::size_t end, ScanRecord r,
                                             const RawRecord& rec);

// The id of a complex instance whose text starts at `start` ('#'): its digits as the record head
// reads them (modulo 2^64); absent when no digit follows the '#'.
std::optional<StepId> complex_instance_id(std::string_view src, std::size_t start);

// A complex instance met by a walk: its id and the offset of its '#'.
struct ComplexInstance {
  StepId id;
  std::size_t offset;
};

// Several callables as one, for a walk that also takes complex instances.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// How a walk that may stop early ended: `reached` when it stopped at the first record starting
// at or after its stop offset (`next`, that record's offset), else with the end of the walk.
struct DataWalkStop {
  DataWalkEnd end;
  bool reached = false;
  std::size_t next = 0;
};

// Walks the records of the DATA section from `start` in one forward pass, calling
// on_record(const RawRecord&) for every record that parses (parse_record_header), or
// on_record(const RawRecord&, offset of its '#') when it takes the offset; complex instances
// are stepped over, on_record(const ComplexInstance&) told of each when it takes one. Text from
// a '#' to its ';' that is neither (a stray '#' or '#id', two records
// run together by a lost ';') stops the walk (Malformed), as a stray byte does: the record after
// it would otherwise be lost without a word. The section ends at the first exact
// "ENDSEC" outside strings and comments (found on the way, not by a separate pass), or where a
// case-insensitive ENDSEC stands in place of a record; bytes that end first leave the section
// unclosed (MissingEndsec). A section closed by an ENDSEC that another DATA section follows ends
// the walk as SecondSection. A record of 4 GiB or more stops the walk (RecordTooLong): record
// spans use 32-bit lengths. The walk also stops, before reading it, at the first record (after
// blanks and comments) that starts at or after `stop`: a walk of one piece of the section.
template <class OnRecord>
DataWalkStop walk_data_records_until(std::string_view src, std::size_t start, std::size_t stop,
                                     OnRecord&& on_record) {
  const std::size_t n = src.size();
  const char* s = src.data();
  std::size_t p = start;
  RawRecord rec;
  while (true) {
    p = skip_blanks(s, p, n);
    if (p >= n) return {DataWalkEnd{DataWalkEnd::Kind::MissingEndsec, n, 0, 0}};
    if (s[p] == '/') {
      p = skip_blanks_and_comments(src, p, n);
      if (p >= n) return {DataWalkEnd{DataWalkEnd::Kind::MissingEndsec, n, 0, 0}};
    }
    if (p >= stop) return DataWalkStop{DataWalkEnd{}, true, p};
    const unsigned char c = static_cast<unsigned char>(s[p]);
    if (c == '#') {
      // Records are short and the walk is sequential: ask for the bytes a few records ahead.
      if (n - p > 1024) __builtin_prefetch(s + p + 1024);
      std::size_t e;
      const ScanRecord r = scan_data_record(src, p, rec, e);
      if (r != ScanRecord::Parsed) [[unlikely]] {
        if (const std::optional<DataWalkEnd> end = unread_record_end(src, p, e, r, rec)) return {*end};
        if constexpr (std::is_invocable_v<OnRecord&, const ComplexInstance&>) {
          if (const std::optional<StepId> id = complex_instance_id(src, p)) on_record(ComplexInstance{*id, p});
        }
      } else if (e - p > 0xFFFFFFFFull) [[unlikely]] {
        return {DataWalkEnd{DataWalkEnd::Kind::RecordTooLong, p, 0, e - p}};
      } else {
        if constexpr (std::is_invocable_v<OnRecord&, const RawRecord&, std::size_t>)
          on_record(static_cast<const RawRecord&>(rec), p);
        else
          on_record(static_cast<const RawRecord&>(rec));
      }
      p = e + 1;
      continue;
    }
    if (n - p >= 6 && ascii_iequals(src.substr(p, 6), "ENDSEC")) {
      if (const std::optional<std::size_t> next = next_data_section(src, p))
        return {DataWalkEnd{DataWalkEnd::Kind::SecondSection, *next, 0, 0}};
      return {DataWalkEnd{DataWalkEnd::Kind::Complete, p, 0, 0}};
    }
    return {DataWalkEnd{DataWalkEnd::Kind::StreamStopped, p, c, 0}};
  }
}

// The whole section from `start` (walk_data_records_until without a stop).
template <class OnRecord>
DataWalkEnd walk_data_records(std::string_view src, std::size_t start, OnRecord&& on_record) {
  return walk_data_records_until(src, start, SIZE_MAX, std::forward<OnRecord>(on_record)).end;
}

}  // namespace brenlow
