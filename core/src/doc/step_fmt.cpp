/*
 * Turns doubles and UTF-8 text into STEP literals, and doubles into message text. All number
 * output runs through append_real, which lays out the digits and exponent from shortest_digits;
 * its style argument is the only difference between message and STEP form. Strings are decoded one
 * character at a time and re-encoded in ASCII, with escape runs opened and closed as the character
 * range changes. Text that cannot be encoded returns an error, whereas non-finite numbers come out
 * as words, so callers composing records must rule them out beforehand.
 */
#include "doc/step_fmt.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace brenlow::doc {

namespace {

// The included entries must be in ascending order, because is_integer_type searches them with
// binary_search.
constexpr std::string_view kIntegerTypes[] = {
#include "doc/generated/integer_types.inc"
};

// Decodes one UTF-8 scalar value at s[i]; 0 bytes consumed when the sequence is not valid.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  // i must be below s.size(), since the first byte is read without a check. Bytes are read as
  // unsigned because plain char may be negative above 0x7F.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t avail = s.size() - i;
  const unsigned char c = p[0];
  // The length test comes first, so a sequence cut off by the end of the text is rejected without
  // reading past it.
  auto cont = [&](std::size_t k) { return k < avail && (p[k] & 0xC0) == 0x80; };
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // Lead bytes C0 and C1 are left out because they could only encode values below 0x80 in overlong
  // form. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    cp = (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    cp = (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
         (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// The shortest round-trip decimal digits of a finite, non-zero |v| and the decimal exponent of
// the first digit: v = d0.d1d2... x 10^exp.
void shortest_digits(double v, std::string& digits, int& exp) {
  char buf[64];
  // Without a precision argument to_chars picks the shortest digits that read back as the same
  // double; these fit the buffer easily. 1.5e-07 yields digits "15" and exponent -7.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi needs a terminated string, hence the copy; it accepts the sign and leading zero of "+16"
  // or "-07".
  exp = std::atoi(std::string(s.substr(e + 1)).c_str());
}

enum class ExpStyle { Plain, Step };

void append_real(std::string& out, double v, ExpStyle style) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // signbit also sees the sign of negative zero, which v < 0 would miss, so -0.0 is written as
  // "-0.0".
  if (std::signbit(v)) out += '-';
  const double a = std::fabs(v);
  if (a == 0.0) {
    out += "0.0";
    return;
  }
  std::string d;
  int exp = 0;
  shortest_digits(a, d, exp);
  if (a >= 1e16 || a < 1e-4) {
    out += d[0];
    if (d.size() > 1) {
      out += '.';
      out.append(d, 1);
    } else if (style == ExpStyle::Step) {
      out += ".0";
    }
    out += 'e';
    out += std::to_string(exp);
    return;
  }
  if (exp >= 0) {
    // 1200 has digits "12" and exponent 3, so int_len is 4 and two zeros are added: "1200.0". 12.5
    // has "125" and exponent 1, so the point goes after two digits.
    const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
    if (d.size() <= int_len) {
      out += d;
      out.append(int_len - d.size(), '0');
      out += ".0";
    } else {
      out.append(d, 0, int_len);
      out += '.';
      out.append(d, int_len);
    }
  } else {
    out += "0.";
    // 0.05 has digit "5" and exponent -2, which gives one zero after the point; 0.5 has exponent
    // -1 and gets none.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += d;
  }
}

}  // namespace

Result<std::string> step_string(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out += '\'';
  enum class Run { None, X2, X4 } run = Run::None;
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(utf8, i, cp);
    // Must return before i advances: with a length of 0 the loop would never end.
    if (len == 0) return fail(fmt::format("text is not valid UTF-8 at byte {}", i));
    i += len;
    if (cp < 0x20 || cp == 0x7F) {
      return fail(fmt::format("control character U+{:04X} is not representable in a STEP string",
                              static_cast<std::uint32_t>(cp)));
    }
    const Run want = cp < 0x80 ? Run::None : (cp <= 0xFFFF ? Run::X2 : Run::X4);
    // Neighbours of the same kind share one run, so U+00E9 U+00FC becomes \X2\00E900FC\X0\. A
    // switch between X2 and X4 closes the old run before opening the new one.
    if (want != run) {
      if (run != Run::None) out += "\\X0\\";
      if (want == Run::X2) out += "\\X2\\";
      if (want == Run::X4) out += "\\X4\\";
      run = want;
    }
    switch (run) {
      case Run::None:
        if (cp == '\'') {
          out += "''";
        } else if (cp == '\\') {
          out += "\\\\";
        } else {
          out += static_cast<char>(cp);
        }
        break;
      case Run::X2:
        out += fmt::format("{:04X}", static_cast<std::uint32_t>(cp));
        break;
      case Run::X4:
        out += fmt::format("{:08X}", static_cast<std::uint32_t>(cp));
        break;
    }
  }
  // Text ending in a non-ASCII character leaves its run open; it has to be closed before the final
  // quote.
  if (run != Run::None) out += "\\X0\\";
  out += '\'';
  return out;
}

std::string real_text(double v) {
  std::string s;
  append_real(s, v, ExpStyle::Plain);
  return s;
}

void append_step_real(std::string& out, double v) { append_real(out, v, ExpStyle::Step); }

std::string step_real(double v) {
  std::string s;
  append_step_real(s, v);
  return s;
}

void append_step_point3(std::string& out, double x, double y, double z) {
  out += '(';
  append_step_real(out, x);
  out += ',';
  append_step_real(out, y);
  out += ',';
  append_step_real(out, z);
  out += ')';
}

std::string step_point3(double x, double y, double z) {
  std::string s;
  append_step_point3(s, x, y, z);
  return s;
}

// Accepts non-finite components, which lets error messages show the very vector that was refused.
std::string vec3_text(double x, double y, double z) {
  return fmt::format("[{}, {}, {}]", real_text(x), real_text(y), real_text(z));
}

bool is_integer_type(std::string_view upper_keyword) {
  return std::binary_search(std::begin(kIntegerTypes), std::end(kIntegerTypes), upper_keyword);
}

}  // namespace brenlow::doc
