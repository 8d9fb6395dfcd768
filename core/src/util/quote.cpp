/*
 * Escapes text byte by byte in one pass, so bytes from 0x80 up, as in UTF-8 sequences, pass
 * through unchanged.
 */
#include "util/quote.h"

#include <fmt/format.h>

namespace brenlow {

std::string quote_escaped(std::string_view s) {
  std::string out = "\"";
  // Unsigned, since a negative char would pass the c < 0x20 test below.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace brenlow
