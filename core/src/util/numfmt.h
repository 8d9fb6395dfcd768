#pragma once
// Number texts shared by messages and writers.
#include <string>
#include <string_view>

namespace brenlow {

// Shortest round-trip decimal of a double, positional (never an exponent), without ".0" on
// whole numbers; "-0" becomes "0". Non-finite values give "inf", "-inf" and "NaN".
std::string fmt_double(double v);

// fmt_double(v), or the exponent form (1E39, 2.5E-50) when that text would pass 24 characters:
// for messages about numbers that may lie anywhere in the range of a double.
std::string fmt_double_short(double v);

// Appends the text of fmt_double(v) to out.
void append_double(std::string& out, double v);

// fmt_double and fmt_double_short for a 32-bit float: the shortest decimal that reads back as the
// same float (0.1f gives "0.1", 1e-45f "1E-45" in short form).
std::string fmt_float(float v);
std::string fmt_float_short(float v);

// Strict STEP/decimal number reader: optional sign ('+' or '-'), digits, optional fraction,
// optional exponent. Overflow gives +-inf and underflow +-0 instead of failing. Returns false
// when the text is not a number of that grammar.
bool parse_double(std::string_view text, double& out);

}  // namespace brenlow
