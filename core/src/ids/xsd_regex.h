#pragma once
// XML Schema regular expressions (the dialect of xs:pattern), checked, translated into the
// syntax of the regular-expression engine (ICU), anchored to whole texts and compiled.
//
// Everything XSD does not allow (Perl-style groups, lazy quantifiers, backreferences, anchors,
// ...) is refused with a reason and the character position where it was found, so a bad IDS
// document fails when it is read, not silently when it is evaluated. The engine's own headers
// stay inside xsd_regex.cpp.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ids/ids_error.h"
#include "util/result.h"

namespace brenlow::ids {

// The outcome of matching one value. A match that the engine abandoned at its time or memory
// limit (a pattern that backtracks catastrophically on this value) is neither a match nor a
// miss: the caller must report it, and abort_message() names the pattern.
class [[nodiscard]] MatchResult {
 public:
  static MatchResult no() { return MatchResult(State::No, {}); }
  static MatchResult yes() { return MatchResult(State::Yes, {}); }
  static MatchResult of(bool matched) { return matched ? yes() : no(); }
  static MatchResult aborted(std::string message) {
    return MatchResult(State::Aborted, std::move(message));
  }

  bool is_aborted() const { return state_ == State::Aborted; }
  // Whether the value matched. An aborted match throws InputRefused carrying abort_message(),
  // so a caller that does not handle aborts itself still reports one (as BrenlowError with that
  // text, through the call frame's guard) instead of passing it off as a miss.
  bool matched() const {
    if (state_ == State::Aborted) throw InputRefused{message_};
    return state_ == State::Yes;
  }
  // "xs:pattern '<pattern>' could not be matched: <reason>"; empty unless aborted.
  const std::string& abort_message() const { return message_; }

 private:
  enum class State : uint8_t { No, Yes, Aborted };
  MatchResult(State s, std::string m) : state_(s), message_(std::move(m)) {}
  State state_;
  std::string message_;
};

// Work limit of one match, in the engine's time units (each some ten thousand backtracking
// steps, about a millisecond or less). A linear match of any realistic value stays far below it.
inline constexpr int32_t kPatternMatchTimeLimit = 1000;

// Groups and character classes nested deeper than this are refused. It bounds the translator's
// recursion on hostile input and keeps the translation within ICU's own nesting limit (about
// 98 levels, which a subtraction inside a class reaches twice as fast).
inline constexpr int kMaxPatternNesting = 32;

// A translated and compiled XSD pattern. Immutable; copies share the compiled form, and one
// pattern may be matched from several threads at once.
class XsdPattern {
 public:
  // The pattern as written.
  const std::string& source() const;
  // The anchored engine text, "^(?:" + translation + ")$".
  const std::string& translation() const;
  // Whether the whole UTF-8 text matches (never a match of a part, and a final line feed is not
  // skipped). Malformed UTF-8 is read with U+FFFD in place of each bad byte.
  MatchResult match(std::string_view text) const;

  struct Impl;

 private:
  explicit XsdPattern(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
  friend Result<XsdPattern, IdsError> translate_xsd_pattern(std::string_view pattern);
};

// Checks, translates, anchors and compiles an XSD pattern. The engine text spells code points
// as \x{X} and escapes ':' as well as the usual metacharacters (ICU reads "[:" as the start of a
// POSIX-style property). Every XSD group becomes non-capturing; '.' excludes line feed and
// carriage return. Errors:
// - IdsInvalid "xs:pattern '<p>' is not a valid XSD regular expression: <reason> (at char <n>)",
//   n counting characters (Unicode scalar values) from 0;
// - IdsInvalid "xs:pattern '<p>' translated to '<t>' but the regex engine rejected it: <why>";
// - IdsUnsupported "xsd-regex:block:<name>" for a \p{Is...} block outside the supported list.
// Every IdsInvalid has an empty path and no line: the caller adds the location.
Result<XsdPattern, IdsError> translate_xsd_pattern(std::string_view pattern);

}  // namespace brenlow::ids
