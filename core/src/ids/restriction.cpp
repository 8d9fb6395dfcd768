/*
 * Compiles an IDS value into a matcher and tests candidate values against it, with the number
 * parsing and printing both steps need. Compilation translates the patterns and parses the bounds
 * once, so errors in them surface there and matching only answers yes, no or aborted. Matching
 * first unpacks lists, where one matching element is enough, then compares a scalar with the
 * simple text or checks it against the facets. Reals are compared within a tolerance band, which
 * equality and bounds share so that the two agree.
 */
#include "ids/restriction.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace brenlow::ids {

// ---------------------------------------------------------------------------------------------
// Number texts

namespace {

// Length in bytes of a Unicode White_Space character at the start of s, or 0.
size_t white_space_at(std::string_view s) {
  // Works on the UTF-8 bytes directly; each size check comes before the bytes it guards are read.
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s[0]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  // The two-byte forms are U+0085 and U+00A0.
  if (b == 0xC2 && s.size() >= 2) {
    const auto c = static_cast<unsigned char>(s[1]);
    return (c == 0x85 || c == 0xA0) ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  const auto c1 = static_cast<unsigned char>(s[1]);
  const auto c2 = static_cast<unsigned char>(s[2]);
  if (b == 0xE1) return (c1 == 0x9A && c2 == 0x80) ? 3 : 0;  // U+1680
  if (b == 0xE2 && c1 == 0x80)                                // U+2000..200A, 2028, 2029, 202F
    return ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) ? 3 : 0;
  if (b == 0xE2 && c1 == 0x81) return c2 == 0x9F ? 3 : 0;    // U+205F
  if (b == 0xE3) return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

// Length in bytes of a White_Space character that ends s, or 0.
size_t white_space_before_end(std::string_view s) {
  // The tail must be one whole space character, hence the comparison with n: a tail of a blank and
  // a letter reports 1 at n = 2 and is not trimmed.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (white_space_at(s.substr(s.size() - n)) == n) return n;
  return 0;
}

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim_unicode_space(std::string_view s) {
  while (size_t n = white_space_at(s)) s.remove_prefix(n);
  while (size_t n = white_space_before_end(s)) s.remove_suffix(n);
  return s;
}

// Only `a` is folded, so `upper` must already be in capitals.
bool iequals_ascii(std::string_view a, std::string_view upper) {
  if (a.size() != upper.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Continuation bytes (10xxxxxx) do not start a character.
size_t count_scalar_values(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::optional<double> parse_xsd_number(std::string_view text) {
  std::string_view s = trim_unicode_space(text);
  if (s.empty() || s.find('_') != std::string_view::npos) return std::nullopt;
  bool negative = false;
  // The sign is taken off here because from_chars does not accept a leading plus. A second sign,
  // as in "+-5", then fails the digit check below.
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (iequals_ascii(s, "INF") || iequals_ascii(s, "INFINITY"))
    return sign * std::numeric_limits<double>::infinity();
  if (iequals_ascii(s, "NAN")) return std::numeric_limits<double>::quiet_NaN();

  // Check the grammar here: from_chars would also take hexadecimal and other forms.
  size_t i = 0;
  // Digits are counted on both sides of the point, so "5." and ".5" pass while "." alone does not.
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  const size_t int_end = i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  const size_t mantissa_end = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t exp_digits = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
    if (i == exp_digits) return std::nullopt;
  }
  // Anything left over refuses the whole text; "0x1F" stops at the x.
  if (i != s.size()) return std::nullopt;

  double value = 0.0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // from_chars leaves `value` unchanged in this case and does not tell overflow from underflow, so
  // the result is worked out from the text.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: decide by the decimal exponent of the first significant digit.
    int64_t exp10 = 0;
    // The grammar check has passed, so anything after the mantissa is an exponent with at least
    // one digit, and s[k] exists.
    if (mantissa_end < s.size()) {
      size_t k = mantissa_end + 1;
      bool exp_negative = false;
      if (s[k] == '+' || s[k] == '-') exp_negative = s[k++] == '-';
      // The cap keeps a very long exponent from overflowing the integer while leaving it huge.
      for (; k < s.size(); ++k) exp10 = std::min<int64_t>(exp10 * 10 + (s[k] - '0'), 1'000'000'000);
      if (exp_negative) exp10 = -exp10;
    }
    int64_t lead = 0;  // position of the first non-zero digit relative to the point
    size_t k = 0;
    while (k < int_end && s[k] == '0') ++k;
    // For "123e400" the first digit stands 2 places above the units, giving 402 and infinity. For
    // "0.0001e-400" three zeros follow the point, giving -4 - 400 = -404 and zero.
    if (k < int_end) {
      lead = int64_t(int_end - k) - 1;
    } else {
      size_t z = 0;
      for (size_t j = int_end + 1; j < mantissa_end && s[j] == '0'; ++j) ++z;
      lead = -int64_t(z) - 1;
    }
    value = exp10 + lead > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  // Multiplying by the sign keeps negative zero, so "-0" gives -0.0.
  return sign * value;
}

std::string zeros(size_t n) { return std::string(n, '0'); }

// Takes the shortest digits that read back as the same double and lays them out as Python does:
// plain notation for decimal exponents from -4 to 15, scientific outside that range.
void append_python_float_repr(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "nan";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  // Zero compares equal with either sign, so signbit is needed to tell "-0.0" from "0.0".
  if (x == 0.0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  if (x < 0) out += '-';
  // Shortest round-trip digits in scientific form: d[.ddd]e(+|-)XX.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  const std::string_view sci(buf, size_t(r.ptr - buf));
  const size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars for integers rejects a leading plus, which to_chars writes for exponents of zero
  // and above.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int n = int(digits.size());

  // The exponent gets at least two digits: 1e16 prints as "1e+16" and 0.00001 as "1e-05".
  if (exp10 < -4 || exp10 >= 16) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp10 < 0 ? "e-" : "e+";
    const int a = exp10 < 0 ? -exp10 : exp10;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp10 < 0) {
    // 0.00012 has digits "12" and exponent -4, so three zeros go between the point and the digits.
    out += "0.";
    out += zeros(size_t(-exp10 - 1));
    out += digits;
  } else if (exp10 < n - 1) {
    // The point falls inside the digits: 1234.5 has digits "12345" and exponent 3, so four of them
    // precede it.
    out.append(digits, 0, size_t(exp10 + 1));
    out += '.';
    out.append(digits, size_t(exp10 + 1));
  } else {
    // All digits lie before the point: 100000 has the digit "1" and exponent 5, so five zeros and
    // ".0" follow.
    out += digits;
    out += zeros(size_t(exp10 - n + 1));
    out += ".0";
  }
}

std::string python_float_repr(double x) {
  std::string s;
  append_python_float_repr(s, x);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Compilation

Result<CompiledRestriction, IdsError> compile_restriction(const IdsValue& value) {
  // A value without simple text must hold a restriction, as the next line dereferences it
  // unchecked.
  if (const std::string* text = value.simple()) return CompiledRestriction{*text};
  const Restriction& r = *value.restriction();
  CompiledRestriction::Facets f;
  if (r.pattern) {
    std::vector<XsdPattern> compiled;
    compiled.reserve(r.pattern->size());
    for (const std::string& p : *r.pattern) {
      auto c = translate_xsd_pattern(p);
      // The first pattern that cannot be translated ends compilation with its own error.
      if (!c) return std::unexpected(std::move(c.error()));
      compiled.push_back(std::move(*c));
    }
    f.patterns = std::move(compiled);
  }
  f.enumeration = r.enumeration;
  // Pairs each bound's source text with the slot for its parsed number, so the four share one set
  // of checks and error texts.
  const std::pair<std::string_view, std::pair<const std::optional<std::string>*, std::optional<double>*>>
      bounds[] = {
          {"minInclusive", {&r.min_inclusive, &f.min_inclusive}},
          {"minExclusive", {&r.min_exclusive, &f.min_exclusive}},
          {"maxInclusive", {&r.max_inclusive, &f.max_inclusive}},
          {"maxExclusive", {&r.max_exclusive, &f.max_exclusive}},
      };
  for (const auto& [name, slots] : bounds) {
    const auto& [text, out] = slots;
    if (!*text) continue;
    // Checked only for a bound that is present, so a temporal base without bounds still compiles.
    if (is_temporal(r.base))
      return std::unexpected(IdsError{
          IdsUnsupported{fmt::format("xsd-restriction:{}-on-temporal-base", name), std::nullopt}});
    const std::optional<double> v = parse_xsd_number(**text);
    // NaN is refused because it has no order; infinite bounds are accepted.
    if (!v || std::isnan(*v))
      return std::unexpected(IdsError{IdsInvalid{
          "", fmt::format("xs:{} value '{}' is not a number", name, **text), std::nullopt}});
    *out = *v;
  }
  f.length = r.length;
  f.min_length = r.min_length;
  f.max_length = r.max_length;
  return CompiledRestriction{std::move(f)};
}

// ---------------------------------------------------------------------------------------------
// Matching

namespace {

// The reals that count as equal to `v`: within t = |v| x 1e-6 + 1e-6 on either side, widened by
// one step so that rounding in v +/- t never narrows it. A value that is not finite is equal
// to itself only.
struct ToleranceBand {
  double low, high;
};
// For 100 the tolerance is 0.0001 + 0.000001, so the band runs from about 99.999899 to 100.000101.
ToleranceBand tolerance_band(double v) {
  if (!std::isfinite(v)) return {v, v};
  const double t = std::fabs(v) * 1e-6 + 1e-6;
  const double inf = std::numeric_limits<double>::infinity();
  return {std::nextafter(v - t, -inf), std::nextafter(v + t, inf)};
}

// Compares by the candidate's type, so the item "1" matches the text 1, the integer 1, a real near
// 1 and true. A list matches if any element does, down to the nesting limit.
bool item_matches_at(std::string_view item, const CandidateValue& candidate, int depth) {
  switch (candidate.v.index()) {
    case 0:
      return item == std::get<0>(candidate.v);
    case 1: {
      const double r = std::get<1>(candidate.v);
      const std::optional<double> v = parse_xsd_number(item);
      if (!v) return false;
      // A non-finite real skips the band: infinity equals only an infinity of the same sign, and
      // NaN equals nothing.
      if (!std::isfinite(r)) return r == *v;
      const ToleranceBand band = tolerance_band(*v);
      return r >= band.low && r <= band.high;
    }
    case 2: {
      const std::optional<double> v = parse_xsd_number(item);
      return v && double(std::get<2>(candidate.v)) == *v;
    }
    case 3: {
      const bool b = std::get<3>(candidate.v);
      // The item's spelling is case-sensitive here: "True" matches no boolean.
      if (item == "true" || item == "1") return b;
      if (item == "false" || item == "0") return !b;
      return false;
    }
    default:
      if (depth >= kMaxCandidateNesting) return false;
      for (const CandidateValue& e : std::get<4>(candidate.v))
        if (item_matches_at(item, e, depth + 1)) return true;
      return false;
  }
}

}  // namespace

bool enum_item_matches(std::string_view item, const CandidateValue& candidate) {
  return item_matches_at(item, candidate, 0);
}

namespace {

// Gives the number that bounds are compared with: texts are parsed, booleans count as 1 and 0, and
// a list has none.
std::optional<double> numeric_value(const CandidateValue& c) {
  switch (c.v.index()) {
    case 0: return parse_xsd_number(std::get<0>(c.v));
    case 1: return std::get<1>(c.v);
    case 2: return double(std::get<2>(c.v));
    case 3: return std::get<3>(c.v) ? 1.0 : 0.0;
    default: return std::nullopt;
  }
}

// Lengths are those of the displayed text, counted in characters for strings: "é" is two bytes but
// has length 1, and the integer -12 has length 3.
size_t text_length(const CandidateValue& c) {
  switch (c.v.index()) {
    case 0: return count_scalar_values(std::get<0>(c.v));
    case 1: return python_float_repr(std::get<1>(c.v)).size();  // ASCII
    case 2: return std::to_string(std::get<2>(c.v)).size();
    case 3: return std::get<3>(c.v) ? 4 : 5;  // "True", "False"
    default: return 0;
  }
}

// Every facet group present must accept the value, and a restriction with no facets accepts it.
// Lists have been unpacked by the caller, so `c` is a scalar here.
MatchResult facets_match(const CompiledRestriction::Facets& f, const CandidateValue& c) {
  if (f.enumeration) {
    bool any = false;
    for (const std::string& item : *f.enumeration)
      if (enum_item_matches(item, c)) {
        any = true;
        break;
      }
    if (!any) return MatchResult::no();
  }
  if (f.patterns) {
    const std::string* text = std::get_if<0>(&c.v);
    // Patterns apply to texts only; a number or boolean fails rather than being converted.
    if (!text) return MatchResult::no();
    // The patterns are alternatives: a definite match of one settles it even when another one
    // was abandoned by the engine.
    std::optional<MatchResult> aborted;
    bool any = false;
    for (const XsdPattern& p : *f.patterns) {
      MatchResult m = p.match(*text);
      if (m.is_aborted()) {
        if (!aborted) aborted = std::move(m);
        continue;
      }
      if (m.matched()) {
        any = true;
        break;
      }
    }
    // Without a match, the first aborted result is returned as it is, so the caller can tell an
    // undecided pattern from a mismatch. Bounds and lengths are then not looked at.
    if (!any) return aborted ? std::move(*aborted) : MatchResult::no();
  }
  if (f.min_inclusive || f.min_exclusive || f.max_inclusive || f.max_exclusive) {
    const std::optional<double> v = numeric_value(c);
    // A value with no numeric reading fails any bound. NaN needs its own test, since the
    // comparisons below are all false for it and would let it through.
    if (!v || std::isnan(*v)) return MatchResult::no();
    // A real is compared with the same tolerance as in equality: a value equal to an exclusive
    // bound within the tolerance is not beyond it, and one equal to an inclusive bound is within
    // it. Integers, booleans and texts compare exactly.
    const bool real = c.v.index() == 1;
    auto low = [real](double b) { return real ? tolerance_band(b).low : b; };
    auto high = [real](double b) { return real ? tolerance_band(b).high : b; };
    // With a bound of 100, a real passes minInclusive from about 99.999899 upwards, but passes
    // minExclusive only above about 100.000101.
    if (f.min_inclusive && *v < low(*f.min_inclusive)) return MatchResult::no();
    if (f.min_exclusive && *v <= high(*f.min_exclusive)) return MatchResult::no();
    if (f.max_inclusive && *v > high(*f.max_inclusive)) return MatchResult::no();
    if (f.max_exclusive && *v >= low(*f.max_exclusive)) return MatchResult::no();
  }
  if (f.length || f.min_length || f.max_length) {
    const size_t n = text_length(c);
    if (f.length && n != *f.length) return MatchResult::no();
    if (f.min_length && n < *f.min_length) return MatchResult::no();
    if (f.max_length && n > *f.max_length) return MatchResult::no();
  }
  return MatchResult::yes();
}

}  // namespace

namespace {

// Tries the list elements in order and stops at the first match. An aborted element is remembered
// but does not end the search, because a later one may still match; an empty list gives no match.
MatchResult matches_at(const CompiledRestriction& matcher, const CandidateValue& candidate,
                       int depth) {
  if (const auto* list = std::get_if<4>(&candidate.v)) {
    // A list nested this deep counts as not matching, which bounds the recursion.
    if (depth >= kMaxCandidateNesting) return MatchResult::no();
    std::optional<MatchResult> aborted;
    for (const CandidateValue& e : *list) {
      MatchResult m = matches_at(matcher, e, depth + 1);
      if (m.is_aborted()) {
        if (!aborted) aborted = std::move(m);
        continue;
      }
      if (m.matched()) return m;
    }
    return aborted ? std::move(*aborted) : MatchResult::no();
  }
  if (const std::string* simple = matcher.simple())
    return MatchResult::of(enum_item_matches(*simple, candidate));
  return facets_match(*matcher.restriction(), candidate);
}

}  // namespace

MatchResult restriction_matches(const CompiledRestriction& matcher, const CandidateValue& candidate) {
  return matches_at(matcher, candidate, 0);
}

}  // namespace brenlow::ids
