#pragma once
// The two HEADER entries the system needs from a STEP physical file: the schema name from
// FILE_SCHEMA and the authoring application from FILE_NAME, found with a small keyword scanner
// without tokenising the whole HEADER section.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brenlow {

struct DataSection;

struct StepHeader {
  // The schema name from FILE_SCHEMA; empty when there is none or it yields no text.
  std::string schema;
  // No FILE_SCHEMA entry was found, yet the HEADER holds the keyword: a quote left open before
  // it (an odd quote in FILE_NAME, say) makes it part of a string.
  bool schema_hidden = false;
  // The FILE_SCHEMA entry was found, but its list does not close outside strings and comments
  // (a quote or comment left open inside it): a broken declaration, not a missing one.
  bool schema_unclosed = false;
  // The sixth argument of FILE_NAME (the originating system) when a string of at least one
  // character.
  std::optional<std::string> authoring_app;
};

// Finds `keyword` (case-sensitive) in bytes[0, min(window_end, size)) outside quoted strings
// and comments and not preceded by an identifier character; gives the offset just past it.
std::optional<std::size_t> find_keyword(std::string_view bytes, std::string_view keyword,
                                        std::size_t window_end);

// Reads the HEADER. Never fails: a problem gives an empty schema or no authoring_app.
StepHeader parse_header(std::string_view bytes);
// The same, with the DATA section of `bytes` as locate_data_section (lexer.h) located it.
StepHeader parse_header(std::string_view bytes, const DataSection& section);

}  // namespace brenlow
