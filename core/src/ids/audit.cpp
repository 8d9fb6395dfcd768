/*
 * Checks IDS facets in two stages that share is_valid_literal and compile_restriction. The audit
 * functions see the facets alone and return a message, or nothing when a facet passes; they stop
 * at the first problem. The resolve functions also take schema data, refuse names, attributes and
 * dataTypes that do not fit it, and return facets whose values are compiled. The IdsInvalid errors
 * they build start with an empty path, which a caller fills in afterwards. The state kept between
 * calls is the set of compiled temporal patterns, built on first use.
 */
#include "ids/audit.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <algorithm>
#include <memory>
#include <new>

#include "ids/datatypes.h"
#include "ids/icu_memory.h"
#include "ids/restriction.h"
#include "ids/xsd_regex.h"

namespace brenlow::ids {

namespace {

// Spelled out because std::isspace depends on the locale and also takes vertical tab and form
// feed, which XML does not count as whitespace.
bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result is a view into the caller's buffer, so it lives no longer than that buffer. A text of
// whitespace alone gives an empty view.
std::string_view trim_xml(std::string_view s) {
  while (!s.empty() && xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && xml_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Works on the text alone, so an integer of any length passes and nothing can overflow. The caller
// trims first: a space inside or around the digits fails.
bool valid_integer(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" or "-" fails just as an empty text does.
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// Splits at the first "e" or "E" and checks both halves. "-1.5e3" gives mantissa "-1.5" and
// exponent "3" and passes; "1e2.5" fails because the exponent must be an integer. The special
// names are case-sensitive, so "inf" fails.
bool valid_double(std::string_view s) {
  if (s == "INF" || s == "+INF" || s == "-INF" || s == "NaN") return true;
  std::string_view mantissa = s, exponent;
  // Records that an exponent mark was seen. Without it "1e", whose exponent is empty, would look
  // the same as "1" and pass.
  bool cut = false;
  if (auto e = s.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = s.substr(0, e);
    exponent = s.substr(e + 1);
    cut = true;
  }
  if (!mantissa.empty() && (mantissa[0] == '+' || mantissa[0] == '-')) mantissa.remove_prefix(1);
  size_t digits = 0, points = 0;
  for (char c : mantissa) {
    if (is_digit(c)) {
      ++digits;
    } else if (c == '.') {
      if (++points > 1) return false;
    } else {
      return false;
    }
  }
  // The point may stand at either end, so "5." and ".5" pass, but at least one digit is needed:
  // "." and "+" stop here.
  if (digits == 0) return false;
  return !cut || valid_integer(exponent);
}

// The four temporal shape checks, compiled once per process and shared read-only; each call
// matches with its own matcher.
class TemporalPatterns {
 public:
  static const TemporalPatterns& get() {
    // A function-local static is built once even when threads race for it. If the constructor
    // throws, the instance counts as not built and the next call tries again.
    static const TemporalPatterns instance;
    return instance;
  }
  // Precondition: base is one of the four temporal bases. A base before Date would wrap the
  // subtraction below and index far outside the array.
  bool matches(XsBase base, std::string_view text) const {
    // The index is the distance from Date, so the order of the sources in the constructor must
    // follow the enumerators: Date is 0, DateTime 1, Time 2 and Duration 3.
    const icu::RegexPattern* p = patterns_[size_t(base) - size_t(XsBase::Date)].get();
    // ICU takes lengths as int32_t, so the size is capped before the cast to keep it from turning
    // negative.
    const size_t n = std::min<size_t>(text.size(), INT32_MAX);
    IcuWork work(icu_match_reserve(n));
    UErrorCode st = U_ZERO_ERROR;
    // These two outlive the block below, which destroys the ICU string and matcher before the
    // checks after it run.
    bool created = false, ok = false;
    {
      icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(n)));
      std::unique_ptr<icu::RegexMatcher> m(p->matcher(u, st));
      created = U_SUCCESS(st) && m;
      // matches() tests the whole input, so no line terminator can slip in before the end.
      if (created) ok = m->matches(st);
    }
    // What the engine answers for want of memory is no answer: the call fails.
    work.check();
    // Memory failures are tested before the creation failure. In the other order, a matcher
    // missing for want of memory would be reported as an internal fault.
    if (st == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
    if (!created) throw InternalFault{"temporal pattern matcher could not be created"};
    // Any other engine error during the match counts as no match.
    return U_SUCCESS(st) && ok;
  }

 private:
  TemporalPatterns() {
    // Optional time zone shared by the first three patterns: nothing, "Z", or an offset such as
    // "+01:00".
    const std::string tz = "(Z|([+-][0-9]{2}:[0-9]{2}))?";
    // The order is part of the contract with matches(), which indexes by base. Inserting or moving
    // an entry would check one base against the pattern of another.
    const std::array<std::string, 4> sources = {
        "^[0-9]{4}-[0-9]{2}-[0-9]{2}" + tz + "$",
        "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?" + tz + "$",
        "^[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?" + tz + "$",
        "^[-+]?P([0-9]+Y)?([0-9]+M)?([0-9]+D)?(T([0-9]+H)?([0-9]+M)?([0-9]+S)?)?$",
    };
    for (size_t i = 0; i < sources.size(); ++i) {
      UErrorCode st = U_ZERO_ERROR;
      UParseError pe;
      IcuWork work(icu_compile_reserve(sources[i].size()));
      patterns_[i].reset(icu::RegexPattern::compile(
          icu::UnicodeString::fromUTF8(sources[i]), 0, pe, st));
      // Running out of memory is no fault of the patterns: the call fails, and the next one
      // compiles them again.
      if (work.ran_out() || st == U_MEMORY_ALLOCATION_ERROR) {
        patterns_[i].reset();
        throw std::bad_alloc();
      }
      if (U_FAILURE(st) || !patterns_[i]) throw InternalFault{"constant temporal regex compiles"};
    }
  }
  std::array<std::unique_ptr<icu::RegexPattern>, 4> patterns_;
};

// Looks at whole code points, so lowercase letters outside ASCII are found too. Digits,
// underscores and uncased letters pass.
bool has_lowercase(std::string_view s) {
  int32_t i = 0;
  const int32_t n = int32_t(std::min<size_t>(s.size(), INT32_MAX));
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    // U8_NEXT moves i forward and gives a negative c for ill-formed bytes. Those are skipped, as
    // they are not code points that can be looked up.
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_LOWERCASE)) return true;
  }
  return false;
}

// Builds the suggested spelling in the audit message. It is a full case mapping, so the text may
// grow: "ß" becomes "SS".
std::string full_upper(std::string_view s) {
  const size_t n = std::min<size_t>(s.size(), INT32_MAX);
  IcuWork work(icu_match_reserve(n));
  std::string out;
  {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(n)));
    // The root locale keeps the result the same on every machine. Under a Turkish default locale
    // "i" would become a dotted capital I, and "IfcWindow" would not give "IFCWINDOW".
    u.toUpper(icu::Locale::getRoot());
    u.toUTF8String(out);
  }
  work.check();
  return out;
}

// A text quoted with double quotes and backslash escapes, as a debug listing shows it.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted(items[i]);
  }
  out += ']';
  return out;
}

// Text for messages only. A simple name gives 'IFCWALL'; an enumeration gives restriction
// (enumeration ["IFCWALL", "IFCSLAB"]). Bounds and lengths are left out, so a restriction with
// neither enumeration nor pattern shows empty parentheses.
std::string describe_name(const IdsValue& v) {
  if (const std::string* s = v.simple()) return fmt::format("'{}'", *s);
  // A value is either simple or a restriction, so once simple() has returned null the restriction
  // pointer is dereferenced without a test.
  const Restriction& r = *v.restriction();
  std::vector<std::string> parts;
  if (r.enumeration) parts.push_back("enumeration " + quoted_list(*r.enumeration));
  if (r.pattern) parts.push_back("pattern " + quoted_list(*r.pattern));
  return fmt::format("restriction ({})", fmt::join(parts, ", "));
}

}  // namespace

bool is_valid_literal(XsBase base, std::string_view text) {
  // The trimmed text is what gets tested, so " 42 " is a valid integer. Callers that quote the
  // value in a message still show it as written.
  std::string_view t = trim_xml(text);
  switch (base) {
    case XsBase::String:
      return true;
    case XsBase::Boolean:
      return t == "true" || t == "false" || t == "1" || t == "0";
    case XsBase::Integer:
      return valid_integer(t);
    case XsBase::Double:
      return valid_double(t);
    case XsBase::Date:
    case XsBase::DateTime:
    case XsBase::Time:
    case XsBase::Duration:
      return TemporalPatterns::get().matches(base, t);
  }
  // Reached only when base holds a number that is none of the enumerators, for instance after a
  // cast.
  return false;
}

std::optional<std::string> audit_entity_name(const EntityFacet& entity) {
  if (const std::string* name = entity.name.simple()) {
    // A name such as "IfcWall" is refused with the suggestion "IFCWALL". Whether the entity exists
    // is not asked here; that needs a schema and happens in resolve_entity_facet.
    if (has_lowercase(*name))
      return fmt::format("entity name '{}' must be an uppercase IFC class name (e.g. '{}')",
                         *name, full_upper(*name));
    return std::nullopt;
  }
  const Restriction& r = *entity.name.restriction();
  // Reports the first item that breaks the rule; later ones show up once it is corrected.
  if (r.enumeration)
    for (const std::string& item : *r.enumeration)
      if (has_lowercase(item))
        return fmt::format("entity name enumeration value '{}' must be an uppercase IFC class name",
                           item);
  return std::nullopt;
}

std::optional<std::string> audit_property_value(const Facet& facet) {
  if (const auto* e = facet.as<EntityFacet>()) return audit_entity_name(*e);
  if (const auto* p = facet.as<PartOfFacet>()) return audit_entity_name(p->entity);
  const auto* prop = facet.as<PropertyFacet>();
  // Without both a dataType and a value there is nothing to compare, so the facet passes. Facets
  // of other kinds leave here too.
  if (!prop || !prop->data_type || !prop->value) return std::nullopt;
  const uint8_t code = datatype_base(*prop->data_type);
  // The cast below is valid only for codes up to Duration, so this test must come first. It relies
  // on Duration being the last enumerator of XsBase.
  if (code > uint8_t(XsBase::Duration)) return std::nullopt;  // unknown, or no XSD base
  const XsBase base = XsBase(code);
  if (const std::string* v = prop->value->simple()) {
    if (!is_valid_literal(base, *v))
      return fmt::format("property value '{}' is not a valid {} literal (dataType {} requires xs:{})",
                         *v, *prop->data_type, *prop->data_type, name_of(base));
    return std::nullopt;
  }
  const Restriction& r = *prop->value->restriction();
  // The bases must be identical; no widening is done. An xs:integer restriction on a dataType that
  // requires xs:double is reported although each integer is also a double.
  if (r.base != base)
    return fmt::format("restriction base xs:{} does not match dataType {}, which requires xs:{}",
                       name_of(r.base), *prop->data_type, name_of(base));
  return std::nullopt;
}

std::optional<RequirementAuditFailure> audit_requirement_entity(
    const std::vector<Facet>& applicability, const std::vector<Requirement>& requirements) {
  // Points into the applicability vector, which outlives the loop below, so the name is not
  // copied.
  const std::string* a = nullptr;
  for (const Facet& f : applicability) {
    // Entity facets whose name is a restriction are passed over. If no simple name is found, the
    // requirements are not checked at all.
    if (const auto* e = f.as<EntityFacet>(); e && e->name.is_simple()) {
      a = e->name.simple();
      break;
    }
  }
  if (!a) return std::nullopt;
  for (size_t k = 0; k < requirements.size(); ++k) {
    const auto* e = requirements[k].facet.as<EntityFacet>();
    if (!e) continue;
    auto compiled = compile_restriction(e->name);
    // A name that does not compile is reported as a failure at its position, in the same form as a
    // mismatch, so the caller has one case to handle.
    if (!compiled) return RequirementAuditFailure{uint32_t(k), fmt_ids_error(compiled.error())};
    // With applicability "IFCWALL", a requirement "IFCDOOR" fails, while an enumeration of
    // "IFCDOOR" and "IFCWALL" passes because one item matches.
    if (!restriction_matches(*compiled, CandidateValue::string(*a)).matched())
      return RequirementAuditFailure{
          uint32_t(k),
          fmt::format("requirement entity {} can never match the applicability entity '{}' (a "
                      "requirement entity must equal the applicability entity or be a "
                      "pattern/enumeration that includes it)",
                      describe_name(e->name), *a)};
  }
  return std::nullopt;
}

Result<bool, IdsError> xsd_pattern_matches_whole(std::string_view pattern,
                                                 std::string_view text) {
  auto compiled = translate_xsd_pattern(pattern);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  // The error side is reserved for patterns that cannot be translated; a match that does not
  // succeed is a plain false.
  return compiled->match(text).matched();
}

// ---------------------------------------------------------------------------------------------
// Facet resolution

namespace {

// An optional value that is a simple value with an empty text counts as absent.
const IdsValue* present(const std::optional<IdsValue>& v) {
  // The returned pointer refers into v, so v must outlive its use. A restriction counts as present
  // even when it has no constraints.
  if (!v) return nullptr;
  if (const std::string* s = v->simple(); s && s->empty()) return nullptr;
  return &*v;
}

// Three outcomes: an error when the value does not compile, an empty optional when it is absent or
// empty, and otherwise the compiled value. Callers must test the Result before looking at the
// optional inside.
Result<std::optional<CompiledRestriction>, IdsError> compile_optional(
    const std::optional<IdsValue>& v) {
  const IdsValue* p = present(v);
  if (!p) return std::optional<CompiledRestriction>();
  auto c = compile_restriction(*p);
  if (!c) return std::unexpected(std::move(c.error()));
  return std::optional<CompiledRestriction>(std::move(*c));
}

bool accepts_text(const CompiledRestriction& r, std::string_view text) {
  return restriction_matches(r, CandidateValue::string(std::string(text))).matched();
}

// Relies on the order of AttributeKind: the simple kinds come first and Logical is the last of
// them. A new simple kind must be placed before Logical.
bool is_simple_kind(AttributeKind k) { return uint8_t(k) <= uint8_t(AttributeKind::Logical); }
bool is_numeric_or_boolean(AttributeKind k) {
  return k == AttributeKind::Integer || k == AttributeKind::Real ||
         k == AttributeKind::Boolean || k == AttributeKind::Logical;
}

// Changes a to z and nothing else, so the length stays the same and multi-byte UTF-8 passes
// through untouched, unlike full_upper.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// Binary search, so rows must be sorted by the same order that compare_folded defines. Rows in
// another order would make listed names appear missing.
bool measure_listed(std::span<const MeasureUnit> rows, std::string_view name) {
  auto it = std::lower_bound(rows.begin(), rows.end(), name,
                             [](const MeasureUnit& row, std::string_view q) {
                               return compare_folded(q, row.name) > 0;
                             });
  // lower_bound stops at the first row not before the name, which may be a different, later name.
  // The comparison tells the two apart.
  return it != rows.end() && compare_folded(name, it->name) == 0;
}

std::string spec_path(uint32_t spec_index) {
  // Turns the 0-based index into XPath's 1-based one. Widening before the addition keeps the
  // largest uint32_t from wrapping to 0.
  return fmt::format("/ids/specifications/specification[{}]", uint64_t(spec_index) + 1);
}

}  // namespace

Result<ResolvedEntityFacet, std::string> resolve_entity_facet(const EntityFacet& facet,
                                                              IfcVersion version,
                                                              const SchemaTables& tables) {
  ResolvedEntityFacet out;
  const NameList entities = tables.entities();
  if (const std::string* n = facet.name.simple()) {
    // The hit must also equal the written name exactly, so a table entry that differs in case is
    // not accepted. The result keeps the table's view, not one into the facet.
    if (auto hit = entities.find(*n); hit && *hit == *n) {
      out.names = ExactEntity{*hit};
    } else {
      std::optional<std::string_view> companion;
      // In IFC2X3 "IFCDUCTSEGMENT" is no entity, but "IFCDUCTSEGMENTTYPE" is a type object, so the
      // pair is kept. A name already ending in TYPE is not extended again.
      if (version == IfcVersion::Ifc2x3 && !n->ends_with("TYPE")) {
        const std::string with_type = *n + "TYPE";
        if (auto t = entities.find(with_type);
            t && *t == with_type && tables.type_objects().contains(*t))
          companion = *t;
      }
      if (!companion)
        return std::unexpected(
            fmt::format("entity '{}' does not exist in {}", *n, name_of(version)));
      out.names = EntityWithTypeCompanion{*n, *companion};
    }
  } else {
    auto compiled = compile_restriction(facet.name);
    if (!compiled) return std::unexpected(fmt_ids_error(compiled.error()));
    // A restriction that accepts no entity is not an error, whereas an unknown simple name is.
    // Callers must cope with an empty list.
    AnyOfEntities any;
    for (std::string_view e : entities)
      if (accepts_text(*compiled, e)) any.names.push_back(e);
    out.names = std::move(any);
  }
  if (const IdsValue* pt = present(facet.predefined_type)) {
    auto compiled = compile_restriction(*pt);
    if (!compiled) return std::unexpected(fmt_ids_error(compiled.error()));
    // Must stay before the next line, which moves the compiled restriction away.
    out.accepts_userdefined = accepts_text(*compiled, "USERDEFINED");
    out.predefined_type = std::move(*compiled);
  }
  return out;
}

Result<PlanFacet, IdsError> resolve_attribute_facet(
    const IdsValue& name, const std::optional<IdsValue>& value,
    std::optional<std::span<const std::string_view>> classes, const SchemaTables& tables) {
  auto invalid = [](std::string message) -> IdsError {
    return IdsInvalid{std::string(), std::move(message), std::nullopt};
  };
  // Holds each attribute the name can stand for. The value checks further down judge this whole
  // set, since the facet may apply to several entities with attributes of different kinds.
  std::vector<SchemaAttribute> matches;
  if (const std::string* n = name.simple()) {
    if (classes)
      matches = attribute_names_matching(tables, *classes, *n);
    else
      matches = attribute_names_matching(tables, tables.entities(), *n);
    const std::string scope = !classes               ? std::string("of any entity in the schema")
                              : classes->size() == 1 ? fmt::format("of {}", (*classes)[0])
                                                     : std::string("of any applicable entity");
    // Two separate tests give two messages: the name is unknown as an explicit attribute, or it is
    // known but derived wherever it was found.
    if (matches.empty())
      return std::unexpected(invalid(
          fmt::format("'{}' is not an explicit attribute {}; inverse and derived attributes "
                      "cannot be checked by an attribute facet",
                      *n, scope)));
    // Drops just the derived entries. An attribute that is derived in one entity and explicit in
    // another stays checkable.
    std::erase_if(matches, [](const SchemaAttribute& a) { return a.derived; });
    if (matches.empty())
      return std::unexpected(invalid(fmt::format(
          "'{}' is a derived attribute {}; derived attributes cannot be checked", *n, scope)));
  } else {
    auto compiled = compile_restriction(name);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    // Without classes a restriction is not expanded over the schema, so matches stays empty and
    // the value checks are skipped. Unlike a simple name, a restriction that finds no attribute is
    // no error.
    if (classes)
      for (std::string_view c : *classes)
        for (SchemaAttribute a : tables.attributes(c))
          if (!a.derived && accepts_text(*compiled, a.name)) matches.push_back(a);
  }

  const IdsValue* v = present(value);
  // The test for an empty list matters: all() below is true for an empty list, which would wrongly
  // pick xs:integer as the base.
  if (v && !matches.empty()) {
    std::string names;
    std::string_view last;
    for (size_t i = 0; i < matches.size(); ++i) {
      // Skips a name equal to the one before it, so Name, Name, Tag is shown as "Name/Tag".
      if (i > 0 && matches[i].name == last) continue;
      if (!names.empty()) names += '/';
      names += matches[i].name;
      last = matches[i].name;
    }
    auto all = [&](auto pred) {
      return std::all_of(matches.begin(), matches.end(),
                         [&](const SchemaAttribute& a) { return pred(a.kind); });
    };
    // One attribute with a simple value is enough to go on. The facet is refused only when no
    // match could ever be compared.
    if (!std::any_of(matches.begin(), matches.end(),
                     [](const SchemaAttribute& a) { return is_simple_kind(a.kind); }))
      return std::unexpected(invalid(
          fmt::format("attribute '{}' holds an object, list or select value; a value check on "
                      "it always fails (IDS compares simple values only)",
                      names)));
    if (const std::string* sv = v->simple()) {
      // Picks the base that suits every match. All integer attributes give xs:integer, so "2.5" is
      // refused; a mix of integer and real gives xs:double, so "2.5" passes. A mix with other
      // kinds, such as text, leaves the base empty and the value unchecked.
      std::optional<XsBase> base;
      if (all([](AttributeKind k) { return k == AttributeKind::Integer; }))
        base = XsBase::Integer;
      else if (all([](AttributeKind k) {
                 return k == AttributeKind::Integer || k == AttributeKind::Real;
               }))
        base = XsBase::Double;
      else if (all([](AttributeKind k) {
                 return k == AttributeKind::Boolean || k == AttributeKind::Logical;
               }))
        base = XsBase::Boolean;
      if (base && !is_valid_literal(*base, *sv))
        return std::unexpected(
            invalid(fmt::format("value '{}' is not a valid xs:{} literal, which attribute '{}' "
                                "requires",
                                *sv, name_of(*base), names)));
    } else if (all(is_numeric_or_boolean) && v->restriction()->pattern) {
      return std::unexpected(invalid(fmt::format(
          "xs:pattern only matches strings; attribute '{}' is numeric or boolean", names)));
    }
  }

  // Compiles the name for both forms. The compiled copy in the restriction branch above served the
  // search for attributes and is gone by now.
  auto compiled_name = compile_restriction(name);
  if (!compiled_name) return std::unexpected(std::move(compiled_name.error()));
  auto compiled_value = compile_optional(value);
  if (!compiled_value) return std::unexpected(std::move(compiled_value.error()));
  return PlanFacet{PlanAttributeFacet{std::move(*compiled_name), std::move(*compiled_value)}};
}

Result<PlanFacet, IdsError> resolve_property_facet(const Facet& facet,
                                                   std::span<const MeasureUnit> measure_units) {
  if (const auto* p = facet.as<PropertyFacet>()) {
    PlanPropertyFacet out;
    if (p->data_type && !p->data_type->empty()) {
      std::string upper = ascii_upper(*p->data_type);
      // Refuses unknown dataTypes only. One that is known but has no XSD base goes on, as it does
      // in audit_property_value.
      if (datatype_base(upper) == kXsBaseUnknown)
        return std::unexpected(IdsInvalid{
            std::string(),
            fmt::format("dataType '{}' is not an IDS 1.0 dataType (DataTypes.md)", *p->data_type),
            std::nullopt});
      // Tells a dataType absent from this schema from one that no measure table lists. The first
      // is an error; the second passes, since its absence here proves nothing about the schema.
      bool in_some_schema = false;
      for (IfcVersion v : {IfcVersion::Ifc2x3, IfcVersion::Ifc4, IfcVersion::Ifc4x3Add2})
        in_some_schema = in_some_schema || measure_listed(schema_tables(v).measure_units(), upper);
      if (in_some_schema && !measure_listed(measure_units, upper))
        return std::unexpected(IdsInvalid{
            std::string(),
            fmt::format("dataType '{}' does not exist in the file's schema", *p->data_type),
            std::nullopt});
      out.data_type = std::move(upper);
    }
    auto pset = compile_restriction(p->property_set);
    if (!pset) return std::unexpected(std::move(pset.error()));
    auto base = compile_restriction(p->base_name);
    if (!base) return std::unexpected(std::move(base.error()));
    auto value = compile_optional(p->value);
    if (!value) return std::unexpected(std::move(value.error()));
    // The parts are moved in only after each has compiled, so a failure returns before any of them
    // is handed over.
    out.property_set = std::move(*pset);
    out.base_name = std::move(*base);
    out.value = std::move(*value);
    return PlanFacet{std::move(out)};
  }
  if (const auto* c = facet.as<ClassificationFacet>()) {
    // The system is a plain value that converts to an optional for this call. An empty simple
    // system therefore becomes absent instead of a comparison with empty text.
    auto system = compile_optional(c->system);
    if (!system) return std::unexpected(std::move(system.error()));
    auto value = compile_optional(c->value);
    if (!value) return std::unexpected(std::move(value.error()));
    return PlanFacet{PlanClassificationFacet{std::move(*system), std::move(*value)}};
  }
  if (const auto* m = facet.as<MaterialFacet>()) {
    auto value = compile_optional(m->value);
    if (!value) return std::unexpected(std::move(value.error()));
    return PlanFacet{PlanMaterialFacet{std::move(*value)}};
  }
  // Entity, attribute and partOf facets end here, because they are not resolved by this function.
  // The text after "facet:" names the kind.
  const FacetKind k = facet.kind();
  const std::string_view kind = k == FacetKind::Entity      ? "entity"
                                : k == FacetKind::Attribute ? "attribute"
                                                            : "part_of";
  return std::unexpected(IdsUnsupported{fmt::format("facet:{}", kind), std::nullopt});
}

IdsError facet_error_path(uint32_t spec_index, std::string_view section, uint32_t position,
                          std::string message) {
  return IdsInvalid{
      fmt::format("{}/{}/*[{}]", spec_path(spec_index), section, uint64_t(position) + 1),
      std::move(message), std::nullopt};
}

// Takes the error by value and moves it on, so the caller's message is kept and gains a place.
// Position 0 becomes "*[1]".
IdsError with_applicability_location(IdsError error, uint32_t spec_index, uint32_t position) {
  return with_error_location(
      std::move(error),
      fmt::format("{}/applicability/*[{}]", spec_path(spec_index), uint64_t(position) + 1),
      std::nullopt);
}

}  // namespace brenlow::ids
