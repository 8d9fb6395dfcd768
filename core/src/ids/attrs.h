#pragma once
// Reading single attributes of single records for IDS evaluation: one STEP parameter decoded
// into an AttrValue, a record opened for attribute reads (SplitRecord), attributes read by
// position or by schema name, an element's type object and predefined type, property values
// prepared for comparison (TypedCandidate), and the Python-style text of a value.
//
// Every failure to read a record is an IdsIfcInvalid whose message names the record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "entity_table.h"
#include "extractors/property_graph.h"
#include "ids/graph.h"
#include "ids/ids_error.h"
#include "ids/restriction.h"
#include "ids/schema_tables.h"
#include "lexer.h"
#include "util/result.h"

namespace brenlow::ids {

// One decoded STEP attribute.
struct AttrValue {
  enum class Kind : uint8_t {
    Null,     // "$" or an empty token
    Derived,  // "*"
    Unknown,  // the logical .U.
    String,   // a quoted string (decoded), or the hexadecimal digits of a binary literal
    Enum,     // the text between the dots
    Integer,
    Real,
    Boolean,
    List,
    Ref,
    Typed,    // IFCLABEL('x'): `text` is the upper-case type name, `items` the one inner value
  };
  Kind kind = Kind::Null;
  std::string text;  // String, Enum, Typed
  int64_t integer = 0;
  double real = 0.0;
  bool boolean = false;
  StepId ref = 0;
  std::vector<AttrValue> items;  // List; Typed (exactly one)

  static AttrValue of(Kind k) {
    AttrValue v;
    v.kind = k;
    return v;
  }
};

// The value a restriction or simple value is matched against: strings and enumerations as text,
// integers, reals and booleans as themselves; absent for every other kind.
std::optional<CandidateValue> attribute_candidate(const AttrValue& v);

// Lists and typed values nested deeper than this are refused when decoding.
inline constexpr int kMaxAttrNesting = 64;

// Decodes one parameter token. `kind` (absent for list members and typed contents) only changes
// how integers, reals, booleans and logicals read. The error is a plain message.
Result<AttrValue, std::string> decode_attr_value(std::string_view token,
                                                 std::optional<AttributeKind> kind);

// One DATA record opened for attribute reads; borrows the model text.
struct SplitRecord {
  StepId id = 0;
  std::string_view type_name;  // as the caller knows it (a schema table's upper-case name)
  ArgList args;
};

Result<AttrValue, IdsError> entity_attribute(const EntityTable& table, StepId id,
                                             uint16_t position, std::optional<AttributeKind> kind);
Result<SplitRecord, IdsError> referenced_record(const EntityTable& table, StepId id,
                                                std::string_view type_name);
Result<AttrValue, IdsError> record_attribute(const SplitRecord& record, uint16_t position,
                                             std::optional<AttributeKind> kind);
// The text of a String or Enum attribute named exactly `name`; nothing for any other value or
// when the record's class has no such attribute.
Result<std::optional<std::string>, IdsError> named_attribute(const SchemaTables& tables,
                                                             const SplitRecord& record,
                                                             std::string_view name);

// The same through the context's per-class cache.
Result<std::optional<std::string>, IdsError> named_attribute(const EvalContext& ctx,
                                                             const SplitRecord& record,
                                                             std::string_view name);

// The text of a record's PredefinedType attribute, read at the position the model's schema gives
// its class (schema_names' table, shared with the index scan); nothing when the class has none.
Result<std::optional<std::string>, IdsError> predefined_type_attribute(const EvalContext& ctx,
                                                                       const SplitRecord& record);

// The schema's upper-case entity name of a record; nothing for an absent record or a keyword
// the model's schema does not know.
std::optional<std::string_view> entity_type_name(const EvalContext& ctx, StepId id);
// The schema name, else the keyword as written in ASCII upper case; empty for no record.
std::string entity_type_upper(const EvalContext& ctx, StepId id);

Result<std::optional<SplitRecord>, IdsError> type_object_of(const EvalContext& ctx,
                                                            const SplitRecord& record);
Result<std::optional<std::string>, IdsError> type_object_predefined_type(const EvalContext& ctx,
                                                                         const SplitRecord& type);

struct PredefinedType {
  std::optional<std::string> value;
  std::optional<std::string_view> source;  // "instance" or "type"
};
Result<PredefinedType, IdsError> resolve_predefined_type(const EvalContext& ctx,
                                                         const SplitRecord& record);

// A property value ready to be compared with an IDS value.
struct TypedCandidate {
  std::optional<StepId> unit;             // the property's own unit, carried through
  std::optional<std::string> value_type;  // the value's type keyword, ASCII upper case
  std::optional<CandidateValue> value;    // absent for references, lists and other tokens
};

// A candidate, or the text of a value that is not there ("None", "" or "UNKNOWN").
using ParsedPropertyValue = std::variant<TypedCandidate, std::string>;

ParsedPropertyValue parse_typed_value(const ValueText& raw, std::optional<StepId> unit);

// The Python-style text of a value: None, UNKNOWN, texts unquoted, tuples for lists, #n for
// references, IFCLABEL('x') for typed values.
std::string attr_value_repr(const AttrValue& value);

// Text decoded from UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `s` without Unicode white space at either end; ill-formed bytes are kept.
std::string_view trim_unicode(std::string_view s);

}  // namespace brenlow::ids
