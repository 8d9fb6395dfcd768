#pragma once
// Caller or model text shown inside a message.
#include <string>
#include <string_view>

namespace brenlow {

// The text in double quotes with '"' and '\' escaped, tab, line feed and carriage return as \t,
// \n and \r, and other control characters as \u{hex}.
std::string quote_escaped(std::string_view s);

}  // namespace brenlow
