#pragma once
// Writers of the literals that edits put into new record texts. Every string and every real
// number of a composed record goes through these functions, so caller text can never change the
// structure of the output file and numbers always read back as the same 64-bit float.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace brenlow::doc {

// The quoted STEP string literal of a UTF-8 text: '' for a quote, \\ for a backslash, printable
// ASCII as is, every other character in \X2\..\X0\ (up to U+FFFF) or \X4\..\X0\ runs. Control
// characters (U+0000..U+001F, U+007F) are refused, and so is text that is not valid UTF-8.
Result<std::string> step_string(std::string_view utf8);

// The shortest round-trip digits of a finite value: scientific ("1.5e-7", "1e16") when the
// magnitude is at least 1e16 or below 1e-4, positional with at least one fraction digit ("1.0",
// "0.0001") otherwise. Non-finite values give "NaN", "inf" and "-inf". This is the form numbers
// take in messages.
std::string real_text(double v);

// The STEP real literal of a finite value: real_text with ".0" put in front of an exponent that
// follows a single digit, so every literal holds a decimal point ("1.0e16", "5.0e-324").
std::string step_real(double v);
void append_step_real(std::string& out, double v);

// "(x,y,z)" with each coordinate written by step_real.
std::string step_point3(double x, double y, double z);
void append_step_point3(std::string& out, double x, double y, double z);

// "[x, y, z]" with each component written by real_text (for messages).
std::string vec3_text(double x, double y, double z);

// Whether a value of the named defined type (upper-case keyword) is written as a STEP integer.
bool is_integer_type(std::string_view upper_keyword);

}  // namespace brenlow::doc
