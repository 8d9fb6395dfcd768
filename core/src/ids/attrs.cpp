/*
 * Turns STEP record text into values that IDS checks can compare or print. A record is looked up
 * by id and split into arguments; the one at the wanted position goes through a recursive decoder
 * that yields an AttrValue or a message, which the callers here wrap with the record id. Reads by
 * name first find the position and kind in the schema's attribute list, and the predefined-type
 * logic builds on those reads. Property values take a separate path that unwraps the type keyword
 * and returns either a candidate or a fixed text. No state is kept between calls; a split record
 * views text owned elsewhere, so that text must outlive it.
 */
#include "ids/attrs.h"

#include <fmt/format.h>

#include <limits>

#include "ids/datatypes.h"
#include "ids/labels.h"
#include "ids/report.h"
#include "schema_names.h"

namespace brenlow::ids {

namespace {

// The code point at s[i] when a well-formed UTF-8 sequence starts there (its length in `len`);
// nothing otherwise, with `len` the length of the maximal ill-formed prefix (at least 1).
std::optional<char32_t> code_point_at(std::string_view s, size_t i, size_t& len) {
  // The caller must pass i < s.size(), since the lead byte is read without a check.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char b0 = p[i];
  len = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t cp;
  // Only the first continuation byte can have a narrower range than 80..BF. E0 and F0 raise the
  // lower bound to exclude overlong forms, ED lowers the upper bound to exclude surrogates, and F4
  // lowers it to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= n) return std::nullopt;
    const unsigned char b = p[i + k];
    if (b < lo || b > hi) return std::nullopt;
    // The narrowed range applied to the first continuation byte only; later ones take the full
    // range.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    // Grows only after a byte is accepted, so on failure it counts the good prefix: E2 82 41 fails
    // at 41 with len 2, and a caller that skips len bytes resumes at 41.
    len = k + 1;
  }
  return cp;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len;
    auto cp = code_point_at(s, b, len);
    if (!cp || !is_unicode_whitespace(*cp)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Steps back over continuation bytes to a possible lead byte, looking at no more than four
    // bytes, the longest UTF-8 sequence, and never before b.
    size_t k = e - 1;
    while (k > b && e - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t len;
    auto cp = code_point_at(s, k, len);
    // The code point must end exactly at e. With C2 A0 80 at the end, k lands on C2 and decodes a
    // no-break space of length 2, but the stray 80 remains after it, so trimming stops and the
    // bytes are kept.
    if (!cp || k + len != e || !is_unicode_whitespace(*cp)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

namespace {

// An optionally signed run of decimal digits that fits a signed 64-bit integer.
bool parse_i64(std::string_view t, int64_t& out) {
  // A lone sign or empty text fails, as does any character after the digits. `out` is written only
  // on success.
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    negative = t[i] == '-';
    ++i;
  }
  if (i == t.size()) return false;
  // The negative range reaches one further than the positive one, so the magnitude is collected
  // unsigned against a limit that depends on the sign.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t mag = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c < '0' || c > '9') return false;
    const uint64_t d = uint64_t(c - '0');
    // Tests mag * 10 + d <= limit without computing a product that could wrap. For
    // 9223372036854775808 the last step has mag 922337203685477580 and d 8: the positive limit
    // allows only 922337203685477579, so it fails, while with a minus sign the bound is
    // 922337203685477580 and it passes.
    if (mag > (limit - d) / 10) return false;
    mag = mag * 10 + d;
  }
  // The magnitude 2^63 has no positive int64_t counterpart to negate, so the minimum is returned
  // directly.
  out = negative ? (mag == limit ? std::numeric_limits<int64_t>::min() : -int64_t(mag))
                 : int64_t(mag);
  return true;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Changes only a to z, independent of locale; bytes of multi-byte characters pass through, so
// valid UTF-8 stays valid.
std::string ascii_upper_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

Result<AttrValue, std::string> decode_at(std::string_view token, std::optional<AttributeKind> kind,
                                         int depth) {
  using K = AttrValue::Kind;
  // Bounds the recursion through lists and typed values, so hostile or broken nesting ends in an
  // error instead of exhausting the stack. The outermost token is depth 0, so depth 64 is still
  // accepted.
  if (depth > kMaxAttrNesting)
    return fail(fmt::format("STEP value nested deeper than {} levels", kMaxAttrNesting));
  StepValue v = parse_value(token);
  switch (v.kind()) {
    case StepValue::Kind::Null:
      return AttrValue::of(K::Null);
    case StepValue::Kind::Derived:
      return AttrValue::of(K::Derived);
    case StepValue::Kind::Text: {
      AttrValue out = AttrValue::of(K::String);
      out.text = std::move(v.text());
      return out;
    }
    case StepValue::Kind::Ref: {
      AttrValue out = AttrValue::of(K::Ref);
      out.ref = v.ref();
      return out;
    }
    case StepValue::Kind::Real: {
      // Integers are read from the token's own text, not from the parsed double, which cannot hold
      // every 64-bit integer exactly.
      const std::string_view t = trim_blanks_and_comments(token);
      AttrValue out;
      if (kind == AttributeKind::Integer) {
        // A declared INTEGER is strict: 5 is accepted, while 5.0 or a number beyond 64 bits is an
        // error.
        if (!parse_i64(t, out.integer)) return fail(fmt::format("'{}' is not an INTEGER", t));
        out.kind = K::Integer;
        return out;
      }
      // Without a REAL declaration, the spelling decides: 5 becomes an Integer, 5. and 5E0 become
      // Real. Digits too large for 64 bits also fall through to Real, and a declared REAL written
      // as 5 reads as 5.0.
      if (kind != AttributeKind::Real && t.find_first_of(".eE") == std::string_view::npos &&
          parse_i64(t, out.integer)) {
        out.kind = K::Integer;
        return out;
      }
      out.kind = K::Real;
      out.real = v.real();
      return out;
    }
    case StepValue::Kind::Enum: {
      const std::string_view s = v.slice();
      if (!is_valid_utf8(s)) return fail("enumeration literal is not UTF-8");
      // T, F and U are truth values only where the schema says so or says nothing; under a
      // declared Enumeration, .T. stays the text T.
      const bool logical_kind = !kind || *kind == AttributeKind::Boolean ||
                                *kind == AttributeKind::Logical;
      if (logical_kind && s.size() == 1) {
        if (s == "T" || s == "F") {
          AttrValue out = AttrValue::of(K::Boolean);
          out.boolean = s == "T";
          return out;
        }
        if (s == "U") return AttrValue::of(K::Unknown);
      }
      AttrValue out = AttrValue::of(K::Enum);
      out.text = std::string(s);
      return out;
    }
    case StepValue::Kind::List: {
      AttrValue out = AttrValue::of(K::List);
      // A list holding only blanks or comments counts as empty and returns before splitting.
      const std::string_view inner = trim_blanks_and_comments(v.slice());
      if (inner.empty()) return out;
      ArgList items;
      split_args_into(inner, items);
      out.items.reserve(items.size());
      for (std::string_view item : items) {
        // Members carry no schema kind, so each is read by its spelling alone. The first member
        // that fails makes the whole list fail.
        auto decoded = decode_at(item, std::nullopt, depth + 1);
        if (!decoded) return decoded;
        out.items.push_back(std::move(*decoded));
      }
      return out;
    }
    case StepValue::Kind::Raw:
      break;
  }
  const std::string_view s = v.slice();
  // A binary literal keeps its digits as text with the quotes removed; they are not converted to
  // bytes.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    const std::string_view hex = s.substr(1, s.size() - 2);
    if (!is_valid_utf8(hex)) return fail("binary is not ASCII");
    AttrValue out = AttrValue::of(K::String);
    out.text = std::string(hex);
    return out;
  }
  // IFCLABEL('x') becomes a Typed value with text IFCLABEL and one String item x. The inner value
  // is decoded without the outer kind and counts as one more nesting level.
  const std::optional<TypedParam> typed = is_ascii_letter(s[0]) ? split_typed_param(s) : std::nullopt;
  if (typed) {
    const std::string_view name = typed->keyword;
    if (!is_valid_utf8(name)) return fail("typed value name is not ASCII");
    auto inner = decode_at(typed->value, std::nullopt, depth + 1);
    if (!inner) return inner;
    AttrValue out = AttrValue::of(K::Typed);
    out.text = ascii_upper_copy(trim_unicode(name));
    out.items.push_back(std::move(*inner));
    return out;
  }
  // The excerpt is cut at 80 bytes, which may split a character; utf8_lossy keeps the message
  // valid UTF-8.
  return fail(fmt::format("cannot decode STEP value '{}'", utf8_lossy(s.substr(0, 80))));
}

IdsError ifc_error(std::string message) { return IdsIfcInvalid{std::move(message)}; }

Result<AttrValue, IdsError> read_argument(StepId id, std::string_view type_name,
                                          const ArgList& args, uint16_t position,
                                          std::optional<AttributeKind> kind) {
  // Positions count from zero, so a record with 5 arguments accepts 0 to 4.
  if (position >= args.size())
    return std::unexpected(ifc_error(fmt::format(
        "record #{} ({}) has {} arguments; the schema puts an attribute at position {}", id,
        utf8_lossy(type_name), args.size(), position)));
  auto decoded = decode_attr_value(args[position], kind);
  if (!decoded)
    return std::unexpected(ifc_error(fmt::format("record #{} ({}), argument {}: {}", id,
                                                 utf8_lossy(type_name), position,
                                                 decoded.error())));
  return std::move(*decoded);
}

// Typed values are not unwrapped: an attribute written as IFCLABEL('x') gives no text here.
std::optional<std::string> text_of(const AttrValue& v) {
  if (v.kind == AttrValue::Kind::String || v.kind == AttrValue::Kind::Enum) return v.text;
  return std::nullopt;
}

// Declared ahead because the two functions call each other for nested values.
void append_repr(std::string& out, const AttrValue& v);

// Text inside a list or typed value is quoted and escaped, while append_repr writes it bare at the
// top level, as Python's str does for a string and for a tuple containing one.
void append_item_repr(std::string& out, const AttrValue& v) {
  if (v.kind == AttrValue::Kind::String || v.kind == AttrValue::Kind::Enum)
    append_python_str_repr(out, v.text);
  else
    append_repr(out, v);
}

void append_repr(std::string& out, const AttrValue& v) {
  using K = AttrValue::Kind;
  switch (v.kind) {
    case K::Null:
    case K::Derived:
      out += "None";
      return;
    case K::Unknown:
      out += "UNKNOWN";
      return;
    case K::String:
    case K::Enum:
      out += v.text;
      return;
    case K::Integer:
      out += fmt::format("{}", v.integer);
      return;
    case K::Real:
      append_python_float_repr(out, v.real);
      return;
    case K::Boolean:
      out += v.boolean ? "True" : "False";
      return;
    case K::List:
      out += '(';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ", ";
        append_item_repr(out, v.items[i]);
      }
      // Python writes a one-element tuple with a trailing comma: one item a gives ('a',), two give
      // ('a', 'b'), none gives ().
      if (v.items.size() == 1) out += ',';
      out += ')';
      return;
    case K::Ref:
      out += fmt::format("#{}", v.ref);
      return;
    case K::Typed:
      out += v.text;
      out += '(';
      if (!v.items.empty()) append_item_repr(out, v.items.front());
      out += ')';
      return;
  }
}

}  // namespace

// Valid input is copied as it is. Otherwise each maximal ill-formed prefix becomes one U+FFFD, so
// E2 82 41 gives one replacement followed by A. code_point_at reports a length of at least 1 even
// on failure, which guarantees the loop advances.
std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) {
    size_t len;
    if (code_point_at(bytes, i, len))
      out.append(bytes.substr(i, len));
    else
      out += "\xEF\xBF\xBD";
    i += len;
  }
  return out;
}

Result<AttrValue, std::string> decode_attr_value(std::string_view token,
                                                 std::optional<AttributeKind> kind) {
  return decode_at(token, kind, 0);
}

// Looks up and splits the whole record on each call; to read several attributes of one record,
// open it once with referenced_record and use record_attribute.
Result<AttrValue, IdsError> entity_attribute(const EntityTable& table, StepId id,
                                             uint16_t position, std::optional<AttributeKind> kind) {
  auto rec = get_record(table, id);
  if (!rec)
    return std::unexpected(
        ifc_error(fmt::format("record #{} is not present in the DATA section", id)));
  ArgList args = new_arg_list(12);
  split_args_into(rec->args, args);
  return read_argument(id, rec->keyword, args, position, kind);
}

Result<SplitRecord, IdsError> referenced_record(const EntityTable& table, StepId id,
                                                std::string_view type_name) {
  auto rec = get_record(table, id);
  if (!rec)
    return std::unexpected(ifc_error(
        fmt::format("record #{} is referenced but not present in the DATA section", id)));
  // Keeps the caller's type_name instead of the record's own keyword. Later schema lookups and
  // error messages use that name, and it is a view, so its storage must outlive the result.
  SplitRecord out{id, type_name, new_arg_list(12)};
  split_args_into(rec->args, out.args);
  return out;
}

Result<AttrValue, IdsError> record_attribute(const SplitRecord& record, uint16_t position,
                                             std::optional<AttributeKind> kind) {
  return read_argument(record.id, record.type_name, record.args, position, kind);
}

namespace {
// An attribute missing from the class is an empty success, but a listed attribute whose argument
// is absent or undecodable is an error. The first entry with a matching name decides.
Result<std::optional<std::string>, IdsError> read_named(const AttributeList& attributes,
                                                        const SplitRecord& record,
                                                        std::string_view name) {
  for (SchemaAttribute a : attributes) {
    if (a.name != name) continue;
    auto v = record_attribute(record, a.position, a.kind);
    if (!v) return std::unexpected(std::move(v.error()));
    return text_of(*v);
  }
  return std::optional<std::string>();
}
}  // namespace

Result<std::optional<std::string>, IdsError> named_attribute(const SchemaTables& tables,
                                                             const SplitRecord& record,
                                                             std::string_view name) {
  return read_named(schema_lookup_list(tables, record.type_name), record, name);
}

Result<std::optional<std::string>, IdsError> named_attribute(const EvalContext& ctx,
                                                             const SplitRecord& record,
                                                             std::string_view name) {
  return read_named(ctx.class_info(record.type_name).attributes, record, name);
}

Result<std::optional<std::string>, IdsError> predefined_type_attribute(const EvalContext& ctx,
                                                                       const SplitRecord& record) {
  // The cast below converts one version enum to the other by its number, so the build must stop if
  // their values ever drift apart.
  static_assert(uint8_t(IfcVersion::Ifc2x3) == uint8_t(SchemaVersion::Ifc2x3) &&
                uint8_t(IfcVersion::Ifc4) == uint8_t(SchemaVersion::Ifc4) &&
                uint8_t(IfcVersion::Ifc4x3Add2) == uint8_t(SchemaVersion::Ifc4x3));
  const auto pos = predefined_type_index(SchemaVersion(uint8_t(ctx.ifc_version)), record.type_name);
  if (!pos) return std::optional<std::string>();
  auto v = record_attribute(record, static_cast<uint16_t>(*pos), AttributeKind::Enumeration);
  if (!v) return std::unexpected(std::move(v.error()));
  return text_of(*v);
}

std::optional<std::string_view> entity_type_name(const EvalContext& ctx, StepId id) {
  const RecordSpan* span = ctx.table.find(id);
  if (!span) return std::nullopt;
  return ctx.schema_entity(ctx.table.record_at(ctx.table.position_of(span)).keyword);
}

// Unlike entity_type_name, a keyword unknown to the schema still gives a name, with ill-formed
// bytes replaced.
std::string entity_type_upper(const EvalContext& ctx, StepId id) {
  const RecordSpan* span = ctx.table.find(id);
  if (!span) return std::string();
  const std::string_view kw = ctx.table.record_at(ctx.table.position_of(span)).keyword;
  if (auto name = ctx.schema_entity(kw)) return std::string(*name);
  return ascii_upper_copy(utf8_lossy(kw));
}

Result<std::optional<SplitRecord>, IdsError> type_object_of(const EvalContext& ctx,
                                                            const SplitRecord& record) {
  // A type object serves as its own type, so the result then has the same id as the input;
  // resolve_predefined_type relies on this to tell the two cases apart.
  if (ctx.is_type_object(record.type_name)) return std::optional(record);
  if (ctx.element_type.empty()) return std::optional<SplitRecord>();
  auto it = ctx.element_type.find(record.id);
  if (it == ctx.element_type.end()) return std::optional<SplitRecord>();
  // A type whose keyword the schema does not know is treated as no type at all, not as an error.
  auto name = entity_type_name(ctx, it->second);
  if (!name) return std::optional<SplitRecord>();
  auto type = referenced_record(ctx.table, it->second, *name);
  if (!type) return std::unexpected(std::move(type.error()));
  return std::optional(std::move(*type));
}

// Gives the free-text name behind a user-defined type. If the class has ElementType, its result is
// final even when empty; ProcessType is tried only for classes without that attribute.
Result<std::optional<std::string>, IdsError> type_object_predefined_type(const EvalContext& ctx,
                                                                         const SplitRecord& type) {
  for (SchemaAttribute a : ctx.class_info(type.type_name).attributes) {
    if (a.name != "ElementType") continue;
    auto v = record_attribute(type, a.position, a.kind);
    if (!v) return std::unexpected(std::move(v.error()));
    return text_of(*v);
  }
  return named_attribute(ctx, type, "ProcessType");
}

// The type object takes precedence over the record itself. For example, a type with NOTDEFINED and
// an element with SOLIDWALL resolve to SOLIDWALL from the instance, whereas a type with its own
// specific value would hide the element's.
Result<PredefinedType, IdsError> resolve_predefined_type(const EvalContext& ctx,
                                                         const SplitRecord& record) {
  auto type = type_object_of(ctx, record);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type) {
    const SplitRecord& t = **type;
    // When the record is itself a type object, the value was read from the record asked about, so
    // its source is the instance.
    const std::string_view from = t.id == record.id ? source::kInstance : source::kType;
    auto p = predefined_type_attribute(ctx, t);
    if (!p) return std::unexpected(std::move(p.error()));
    const std::optional<std::string>& pt = *p;
    // A specific value ends the search and NOTDEFINED falls through to the record's own value.
    // Only a missing, empty or USERDEFINED value leads to the type's free-text name.
    if (pt && !pt->empty() && *pt != "USERDEFINED") {
      if (*pt != "NOTDEFINED") return PredefinedType{*pt, from};
    } else {
      auto u = type_object_predefined_type(ctx, t);
      if (!u) return std::unexpected(std::move(u.error()));
      if (*u && !(*u)->empty() && **u != "NOTDEFINED") return PredefinedType{std::move(*u), from};
    }
  }
  auto e = predefined_type_attribute(ctx, record);
  if (!e) return std::unexpected(std::move(e.error()));
  // At this last stage NOTDEFINED is returned as it stands. ObjectType replaces a missing, empty
  // or USERDEFINED value, even if its own text is empty; without it, both value and source stay
  // unset.
  if (!*e || (*e)->empty() || **e == "USERDEFINED") {
    auto object_type = named_attribute(ctx, record, "ObjectType");
    if (!object_type) return std::unexpected(std::move(object_type.error()));
    if (*object_type) return PredefinedType{std::move(*object_type), source::kInstance};
    return PredefinedType{};
  }
  return PredefinedType{std::move(*e), source::kInstance};
}

ParsedPropertyValue parse_typed_value(const ValueText& raw, std::optional<StepId> unit) {
  std::string_view text = trim_unicode(raw.raw);
  // Removes one type wrapper, so IFCLABEL('x') and a bare 'x' are parsed alike. The type itself is
  // taken from raw.type_keyword, not from this text.
  if (text.size() >= 5 && istarts_with(text, "IFC")) {
    if (const std::optional<TypedParam> typed = split_typed_param(text)) text = trim_unicode(typed->value);
  }
  const bool boolean = raw.type_keyword && keyword_is(*raw.type_keyword, "IFCBOOLEAN");
  const bool logical = raw.type_keyword && keyword_is(*raw.type_keyword, "IFCLOGICAL");

  TypedCandidate out;
  out.unit = unit;
  StepValue v = parse_value(text);
  switch (v.kind()) {
    case StepValue::Kind::Null:
    case StepValue::Kind::Derived:
      return std::string("None");
    case StepValue::Kind::Text:
      // An empty string leaves as the plain-text alternative, so its unit and type are dropped, as
      // they are for None and UNKNOWN.
      if (v.text().empty()) return std::string();
      out.value = CandidateValue::string(std::move(v.text()));
      break;
    case StepValue::Kind::Real: {
      int64_t i;
      // Tries the exact integer first; 5. or an out-of-range number becomes a real.
      if (parse_i64(trim_blanks(text), i))
        out.value = CandidateValue::integer(i);
      else
        out.value = CandidateValue::real(v.real());
      break;
    }
    case StepValue::Kind::Enum: {
      std::string e = utf8_lossy(v.slice());
      // The type keyword decides what a letter means: T is a boolean under IFCBOOLEAN or
      // IFCLOGICAL and text elsewhere, and U means unknown only under IFCLOGICAL.
      if ((boolean || logical) && (e == "T" || e == "F"))
        out.value = CandidateValue::boolean(e == "T");
      else if (logical && e == "U")
        return std::string("UNKNOWN");
      else
        out.value = CandidateValue::string(std::move(e));
      break;
    }
    // These leave `value` unset, but the candidate still carries its unit and type.
    case StepValue::Kind::Ref:
    case StepValue::Kind::List:
    case StepValue::Kind::Raw:
      break;
  }
  if (raw.type_keyword) {
    out.value_type = ascii_upper_copy(*raw.type_keyword);
    // A measure may be written without a decimal point and was then stored as an integer. If its
    // type is based on Double it is converted here, so 5 and 5. give the same candidate.
    if (out.value && out.value->v.index() == 2 &&
        datatype_base(*out.value_type) == uint8_t(XsBase::Double))
      out.value = CandidateValue::real(double(std::get<2>(out.value->v)));
  }
  return out;
}

std::string attr_value_repr(const AttrValue& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

std::optional<CandidateValue> attribute_candidate(const AttrValue& v) {
  switch (v.kind) {
    case AttrValue::Kind::String:
    case AttrValue::Kind::Enum:
      return CandidateValue::string(v.text);
    case AttrValue::Kind::Integer:
      return CandidateValue::integer(v.integer);
    case AttrValue::Kind::Real:
      return CandidateValue::real(v.real);
    case AttrValue::Kind::Boolean:
      return CandidateValue::boolean(v.boolean);
    default:
      return std::nullopt;
  }
}

}  // namespace brenlow::ids
