#pragma once
// The lexer's own stepping over strings, comments and record heads, for the readers that walk
// STEP text themselves (header keywords, reference walks of the editor, GlobalId shortcuts), so
// that every reader ends a string and skips a comment by the same rule as the record scan.
#include <cstddef>
#include <optional>
#include <string_view>

#include "lexer.h"

namespace brenlow {

// Offset just after the quote that closes the string whose opening quote is at `open`, or absent
// when the text ends first. A doubled quote stays inside, and so does the character of a "\S\"
// escape, a quote included ('a\S\'b' is one string).
std::optional<std::size_t> step_string_end(std::string_view text, std::size_t open);

// Offset just after the "*/" that closes the comment whose "/*" is at `open`, or absent when the
// text ends first.
std::optional<std::size_t> step_comment_end(std::string_view text, std::size_t open);

// The first top-level argument of an argument text, exactly as split_args gives it, without
// splitting the rest.
std::string_view first_arg(std::string_view text);

// Parses the head "#id = KEYWORD (" at the start of `text`, with blanks and comments allowed
// between its parts as parse_record_header allows them; fills the id and the keyword of `out` and
// gives the offset of the '(' (0 when the head does not parse). Reads no further than the '('.
std::size_t parse_record_head(std::string_view text, RawRecord& out);

}  // namespace brenlow
