/*
 * Turns floating-point numbers into text and back without using the locale. Both widths are
 * written by append_number, whose positional text short_form swaps for an exponent form when it
 * grows too long. Reading goes the other way in two passes: the text is first checked against the
 * accepted grammar, then from_chars computes the value.
 */
#include "util/numfmt.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace brenlow {

namespace {

// A template because the shortest text depends on the width: 0.1f widened to double would print as
// 0.10000000149011612.
template <class T>
void append_number(std::string& out, T v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Negative zero compares equal to 0 and is caught here too; to_chars would write it as "-0".
  if (v == 0) {
    out += '0';
    return;
  }
  // Positional shortest round-trip text is at most ~330 characters (smallest subnormal).
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// `text`, the positional text of v, or v's exponent form when the text would pass 24 characters.
template <class T>
std::string short_form(T v, std::string text) {
  // NaN and the infinities are short and leave here, so what follows sees only finite numbers.
  if (text.size() <= 24) return text;
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  if (e == std::string_view::npos) return text;
  std::string out(sci.substr(0, e));
  out += 'E';
  // to_chars writes a sign and at least two exponent digits; the plus and leading zeros are
  // dropped, so 1e+39 becomes 1E39 and e-07 becomes E-7.
  std::string_view exp = sci.substr(e + 1);
  if (exp.starts_with('-')) {
    out += '-';
    exp.remove_prefix(1);
  } else if (exp.starts_with('+')) {
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out += exp;
  return out;
}

}  // namespace

void append_double(std::string& out, double v) { append_number(out, v); }

std::string fmt_double(double v) {
  std::string s;
  append_double(s, v);
  return s;
}

std::string fmt_double_short(double v) { return short_form(v, fmt_double(v)); }

std::string fmt_float(float v) {
  std::string s;
  append_number(s, v);
  return s;
}

std::string fmt_float_short(float v) { return short_form(v, fmt_float(v)); }

bool parse_double(std::string_view text, double& out) {
  const char* p = text.data();
  const char* end = p + text.size();
  bool neg = false;
  // from_chars rejects a leading '+', so the sign is taken off here and put back at the end. A
  // second sign, as in "+-5", fails the digit check.
  if (p != end && (*p == '+' || *p == '-')) {
    neg = *p == '-';
    ++p;
  }
  // Validate the grammar ourselves: from_chars also takes "inf", "nan" and hex forms.
  const char* q = p;
  bool digits = false;
  while (q != end && *q >= '0' && *q <= '9') ++q, digits = true;
  if (q != end && *q == '.') {
    ++q;
    while (q != end && *q >= '0' && *q <= '9') ++q, digits = true;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and an empty text do
  // not.
  if (!digits) return false;
  if (q != end && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q != end && (*q == '+' || *q == '-')) ++q;
    const char* e = q;
    while (q != end && *q >= '0' && *q <= '9') ++q;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (q == e) return false;
  }
  if (q != end) return false;
  double v = 0.0;
  auto r = std::from_chars(p, end, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Decide overflow versus underflow from the exponent's sign and the mantissa.
    bool big = true;
    for (const char* c = p; c != end; ++c) {
      if (*c == 'e' || *c == 'E') {
        big = !(c + 1 != end && c[1] == '-');
        break;
      }
    }
    v = big ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != end) {
    return false;
  }
  // The only write to out, so a refused text leaves the caller's value as it was. Negating here
  // keeps the sign of "-0".
  out = neg ? -v : v;
  return true;
}

}  // namespace brenlow
