#include "header.h"

#include <algorithm>

#include "lexer.h"
#include "lexer_scan.h"

namespace brenlow {

namespace {

// Both HEADER keywords are searched up to the DATA marker (up to the HEADER's ENDSEC when the
// marker stands inside the HEADER), or this far without one.
constexpr std::size_t kHeaderWindowWithoutMarker = 1048576;

// Offset of the first `c` at or after `from` outside strings and comments; absent when there is
// none or a string or comment stays open before it.
std::optional<std::size_t> find_outside(std::string_view bytes, std::size_t from, char c) {
  std::size_t i = from;
  while (i < bytes.size()) {
    const char b = bytes[i];
    if (b == c) return i;
    if (b == '\'' || (b == '/' && i + 1 < bytes.size() && bytes[i + 1] == '*')) {
      const std::optional<std::size_t> e = b == '\'' ? step_string_end(bytes, i) : step_comment_end(bytes, i);
      if (!e) return std::nullopt;
      i = *e;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

// The schema name: the text as UTF-8, each comment read as a blank, without quotes, parentheses
// and commas, trimmed, up to its first white space.
std::string clean_schema(std::string_view raw) {
  if (!is_valid_utf8(raw)) return {};
  std::string kept;
  kept.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '/' && i + 1 < raw.size() && raw[i + 1] == '*') {
      i = step_comment_end(raw, i).value_or(raw.size());
      kept.push_back(' ');
      continue;
    }
    // A string is cleaned as the text around it, a "/*" in it included.
    const std::size_t e = c == '\'' ? step_string_end(raw, i).value_or(raw.size()) : i + 1;
    for (char k : raw.substr(i, e - i)) {
      if (k != '\'' && k != '(' && k != ')' && k != ',') kept.push_back(k);
    }
    i = e;
  }
  std::string_view t = trim_unicode_whitespace(kept);
  // The first run of characters up to the first white space.
  std::size_t n = 0;
  while (n < t.size()) {
    const unsigned char c = static_cast<unsigned char>(t[n]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (trim_unicode_whitespace(t.substr(n, len)).empty()) break;
    n += len;
  }
  return std::string(t.substr(0, n));
}

// Whether the list that opens at text[open] closes within `text`, the text of a string as written
// (a quote in it doubled): parentheses inside the strings quoted there do not count.
bool list_closes_in_string_text(std::string_view text, std::size_t open) {
  std::size_t depth = 0;
  bool quoted = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      quoted = !quoted;
      ++i;  // the quote is doubled
    } else if (!quoted && c == '(') {
      ++depth;
    } else if (!quoted && c == ')' && --depth == 0) {
      return true;
    }
  }
  return false;
}

// Whether `keyword` stands inside a quoted string of bytes[0, window_end) as an entry would,
// followed by blanks and a '(': an entry that a quote left open before it made part of a string.
// A mention in a closed string's text, the list after it closed there too, or in a comment, is
// no entry: the quote that closes a string a quote left open before the entry is one of the
// entry's own, so its list does not close inside that string.
bool keyword_entry_in_string(std::string_view bytes, std::string_view keyword, std::size_t window_end) {
  const std::string_view window = bytes.substr(0, std::min(window_end, bytes.size()));
  std::size_t i = 0;
  while (i < window.size()) {
    const char c = window[i];
    if (c == '/' && i + 1 < window.size() && window[i + 1] == '*') {
      i = step_comment_end(window, i).value_or(window.size());
    } else if (c == '\'') {
      // An unterminated string runs to the window end.
      const std::optional<std::size_t> closed = step_string_end(window, i);
      const std::size_t e = closed.value_or(window.size());
      const std::string_view text = window.substr(i + 1, e - i - 1);
      for (std::size_t k = text.find(keyword); k != std::string_view::npos; k = text.find(keyword, k + 1)) {
        std::size_t after = k + keyword.size();
        while (after < text.size() && (text[after] == ' ' || text[after] == '\t' || text[after] == '\r' ||
                                       text[after] == '\n'))
          ++after;
        if ((k == 0 || !is_ident_char(static_cast<unsigned char>(text[k - 1]))) && after < text.size() &&
            text[after] == '(' && !(closed && list_closes_in_string_text(text, after)))
          return true;
      }
      i = e;
    } else {
      ++i;
    }
  }
  return false;
}

}  // namespace

std::optional<std::size_t> find_keyword(std::string_view bytes, std::string_view keyword,
                                        std::size_t window_end) {
  const std::size_t end = std::min(window_end, bytes.size());
  const char* s = bytes.data();
  unsigned char prev = 0;
  std::size_t i = 0;
  while (i < end) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\'') {
      // An unterminated string runs to the window end.
      const std::optional<std::size_t> e = step_string_end(bytes.substr(0, end), i);
      if (!e) return std::nullopt;
      i = *e;
      prev = '\'';
      continue;
    }
    if (c == '/' && i + 1 < end && s[i + 1] == '*') {
      const std::optional<std::size_t> e = step_comment_end(bytes.substr(0, end), i);
      if (!e) return std::nullopt;
      i = *e;
      prev = ' ';
      continue;
    }
    if (!is_ident_char(prev) && keyword.size() <= end - i && bytes.substr(i, keyword.size()) == keyword)
      return i + keyword.size();
    prev = c;
    ++i;
  }
  return std::nullopt;
}

StepHeader parse_header(std::string_view bytes) { return parse_header(bytes, locate_data_section(bytes)); }

StepHeader parse_header(std::string_view bytes, const DataSection& section) {
  StepHeader h;
  // A marker inside the HEADER does not end it: its entries may follow the marker.
  const std::size_t window =
      section.header_entries_end().value_or(std::min(bytes.size(), kHeaderWindowWithoutMarker));

  if (auto after = find_keyword(bytes, "FILE_SCHEMA", window)) {
    const std::optional<std::size_t> open = find_outside(bytes, *after, '(');
    const std::optional<std::size_t> close = open ? find_outside(bytes, *open + 1, ')') : std::nullopt;
    if (close) {
      h.schema = clean_schema(bytes.substr(*open + 1, *close - *open - 1));
    } else {
      h.schema_unclosed = true;
    }
  } else if (keyword_entry_in_string(bytes, "FILE_SCHEMA", window)) {
    // The entry stands only inside a string: hidden. An entry that was found but names no schema
    // (an empty list, empty names) declares none, and is not hidden; nor is a keyword only
    // inside a comment.
    h.schema_hidden = true;
  }

  if (auto after = find_keyword(bytes, "FILE_NAME", window)) {
    const std::size_t open = find_outside(bytes, *after, '(').value_or(std::string_view::npos);
    if (open != std::string_view::npos) {
      // The matching ')' by depth, strings and comments skipped.
      std::size_t depth = 0;
      std::optional<std::size_t> close;
      std::size_t i = open;
      const std::size_t n = bytes.size();
      while (i < n) {
        const char c = bytes[i];
        if (c == '\'' || (c == '/' && i + 1 < n && bytes[i + 1] == '*')) {
          const std::optional<std::size_t> e = c == '\'' ? step_string_end(bytes, i) : step_comment_end(bytes, i);
          if (!e) break;
          i = *e;
          continue;
        }
        if (c == '(') {
          ++depth;
        } else if (c == ')') {
          if (--depth == 0) {
            close = i;
            break;
          }
        }
        ++i;
      }
      if (close) {
        ArgList args = new_arg_list(12);
        split_args_into(bytes.substr(open + 1, *close - open - 1), args);
        if (args.size() >= 6) {
          StepValue v = parse_value(args[5]);
          if (v.is_text() && !v.text().empty()) h.authoring_app = std::move(v.text());
        }
      }
    }
  }
  return h;
}

}  // namespace brenlow
