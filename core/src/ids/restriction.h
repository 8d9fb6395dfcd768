#pragma once
// Matching model values against IDS values (a simple value or an xs:restriction), and the
// number texts the IDS code shares: XSD number literals in, Python float reprs out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ids/ids_error.h"
#include "ids/ir.h"
#include "ids/xsd_regex.h"
#include "util/result.h"

namespace brenlow::ids {

// One value of a model attribute or property, as compared with an IDS value. The alternatives
// are in tag order: String, Real, Integer, Boolean, List (lists may nest).
struct CandidateValue {
  using List = std::vector<CandidateValue>;
  using Value = std::variant<std::string, double, int64_t, bool, List>;
  Value v;

  static CandidateValue string(std::string s) { return {Value(std::in_place_index<0>, std::move(s))}; }
  static CandidateValue real(double d) { return {Value(std::in_place_index<1>, d)}; }
  static CandidateValue integer(int64_t i) { return {Value(std::in_place_index<2>, i)}; }
  static CandidateValue boolean(bool b) { return {Value(std::in_place_index<3>, b)}; }
  static CandidateValue list(List items) { return {Value(std::in_place_index<4>, std::move(items))}; }
};

// Lists nested deeper than this inside a candidate are not looked into (they never match).
inline constexpr int kMaxCandidateNesting = 64;

// The matcher built once from an IdsValue: a simple value's text, or a restriction with its
// bounds parsed and its patterns compiled. Immutable after compilation; may be matched from
// several threads at once.
struct CompiledRestriction {
  struct Facets {
    std::optional<double> min_inclusive;  // never NaN
    std::optional<double> min_exclusive;
    std::optional<double> max_inclusive;
    std::optional<double> max_exclusive;
    std::optional<std::vector<std::string>> enumeration;  // as written, document order
    std::optional<std::vector<XsdPattern>> patterns;      // document order
    std::optional<uint32_t> length;
    std::optional<uint32_t> min_length;
    std::optional<uint32_t> max_length;
  };
  std::variant<std::string, Facets> form;

  bool is_simple() const { return form.index() == 0; }
  const std::string* simple() const { return std::get_if<std::string>(&form); }
  const Facets* restriction() const { return std::get_if<Facets>(&form); }
};

// Compiles an IdsValue. Errors (empty path, no line; the caller adds the location):
// - a pattern's error from translate_xsd_pattern, the first one in document order;
// - IdsUnsupported "xsd-restriction:<facet>-on-temporal-base" for a bound on date, dateTime,
//   time or duration;
// - IdsInvalid "xs:<facet> value '<text>' is not a number" for a bound that is no number or NaN.
Result<CompiledRestriction, IdsError> compile_restriction(const IdsValue& value);

// Whether the candidate satisfies the matcher. A list matches when one of its elements does.
// Enumeration, patterns, bounds and lengths must all hold; several patterns are alternatives.
// A match that the regex engine abandoned at its limits comes back as an aborted result naming
// the pattern (see MatchResult); it is reported only when no other way to match succeeded.
MatchResult restriction_matches(const CompiledRestriction& matcher, const CandidateValue& candidate);

// Whether one enumeration item (or simple value) equals the candidate: texts byte for byte,
// reals within a relative and absolute tolerance of 1e-6, integers exactly, booleans as
// "true"/"1" and "false"/"0", lists when one element matches.
bool enum_item_matches(std::string_view item, const CandidateValue& candidate);

// An XSD number literal, correctly rounded: surrounding Unicode white space is ignored; then an
// optional sign and either decimal digits with at most one point and an optional exponent, or
// INF / INFINITY / NAN in any letter case. Out-of-range values become infinities or zero.
std::optional<double> parse_xsd_number(std::string_view text);

// The text Python's repr() gives for a float: "0.1", "1e+16", "1e-05", "100.0", "-0.0", "inf",
// "nan", "1.7976931348623157e+308", "5e-324".
std::string python_float_repr(double x);
void append_python_float_repr(std::string& out, double x);

// n times the character '0'.
std::string zeros(size_t n);

}  // namespace brenlow::ids
