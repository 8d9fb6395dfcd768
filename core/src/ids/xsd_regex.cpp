/*
 * Translates XML Schema regular expressions into ICU syntax, compiles them and matches values
 * against them. translate_xsd_pattern runs a recursive-descent Parser that checks the XSD grammar
 * and writes the ICU text in the same pass, then anchors and compiles that text. The result sits
 * in a shared Impl, which match reads, making a fresh matcher for each call. A bad pattern comes
 * back as an error and an undecided match as an aborted result, while lack of memory is thrown as
 * std::bad_alloc.
 */
#include "ids/xsd_regex.h"

#include <fmt/format.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <climits>
#include <new>
#include <optional>
#include <vector>

#include "ids/icu_memory.h"

namespace brenlow::ids {

// Filled in by translate_xsd_pattern before the pattern is handed out; match then only reads it.
// The source is kept for messages, which quote what the document wrote.
struct XsdPattern::Impl {
  std::string source;
  std::string translation;
  std::unique_ptr<icu::RegexPattern> compiled;
};

const std::string& XsdPattern::source() const { return impl_->source; }
const std::string& XsdPattern::translation() const { return impl_->translation; }

// Three outcomes are kept apart: a yes or no, an aborted result with its reason, and an exception
// for lack of memory.
MatchResult XsdPattern::match(std::string_view text) const {
  auto abort = [&](std::string_view reason) {
    return MatchResult::aborted(
        fmt::format("xs:pattern '{}' could not be matched: {}", impl_->source, reason));
  };
  // ICU counts lengths in int32_t, so a longer value cannot be handed over; the casts below rely
  // on this test.
  if (text.size() > size_t(INT32_MAX)) return abort("the value is too long");
  // What the engine answers for want of memory is no answer: the call fails (std::bad_alloc).
  IcuWork work(icu_match_reserve(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  bool matched = false;
  {
    // The matcher refers to this string without copying it, so the string is declared first and
    // destroyed last. Both are gone before work.check() runs.
    const icu::UnicodeString input =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    // A matcher per call: RegexPattern is safe to share between threads, a RegexMatcher is not.
    std::unique_ptr<icu::RegexMatcher> matcher(impl_->compiled->matcher(input, status));
    if (!U_FAILURE(status) && matcher) {
      // Bounds the time spent on patterns that backtrack heavily, such as (a+)+b on a long run of
      // a's.
      matcher->setTimeLimit(kPatternMatchTimeLimit, status);
      // matches() requires the match to cover the whole input, so "$" before a final line feed
      // cannot make a prefix count as a match.
      matched = matcher->matches(status);
    } else if (U_SUCCESS(status)) {
      // A null matcher with a success status means the allocation failed; without this line it
      // would pass as "no match".
      status = U_MEMORY_ALLOCATION_ERROR;
    }
  }
  // Comes before the status is read, because a verdict reached while short of memory must not be
  // returned as an answer.
  work.check();
  if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
  // Reaching a limit says nothing about whether the value fits the pattern, so it is reported as
  // aborted and not as a mismatch.
  if (status == U_REGEX_TIME_OUT) return abort("the regex engine hit its match time limit");
  if (status == U_REGEX_STACK_OVERFLOW) return abort("the regex engine hit its backtracking memory limit");
  if (U_FAILURE(status)) return abort(u_errorName(status));
  return MatchResult::of(matched);
}

namespace {

// XML 1.0 (fifth edition) NameStartChar and the further characters of NameChar, in the
// engine's class syntax. ":" is escaped because ICU reads "[:" as the start of a POSIX-style
// property.
constexpr std::string_view kNameStart =
    "\\:A-Z_a-z\\x{C0}-\\x{D6}\\x{D8}-\\x{F6}\\x{F8}-\\x{2FF}\\x{370}-\\x{37D}\\x{37F}-\\x{1FFF}"
    "\\x{200C}-\\x{200D}\\x{2070}-\\x{218F}\\x{2C00}-\\x{2FEF}\\x{3001}-\\x{D7FF}"
    "\\x{F900}-\\x{FDCF}\\x{FDF0}-\\x{FFFD}\\x{10000}-\\x{EFFFF}";
// Meant to follow kNameStart inside the same brackets. The hyphen is escaped so that it cannot
// form a range with the characters beside it.
constexpr std::string_view kNameExtra = "\\-.0-9\\x{B7}\\x{300}-\\x{36F}\\x{203F}-\\x{2040}";

// The blocks that \p{Is...} accepts, with their first and last code points.
struct Block {
  std::string_view name;
  char32_t first, last;
};
// Names are compared exactly, case included and without the "Is" prefix: \p{IsGreek} looks up
// "Greek" and becomes the range 370 to 3FF. A name not listed is reported as unsupported, not as
// invalid.
constexpr Block kBlocks[] = {
    {"BasicLatin", 0x0, 0x7F},
    {"Latin-1Supplement", 0x80, 0xFF},
    {"LatinExtended-A", 0x100, 0x17F},
    {"LatinExtended-B", 0x180, 0x24F},
    {"IPAExtensions", 0x250, 0x2AF},
    {"SpacingModifierLetters", 0x2B0, 0x2FF},
    {"CombiningDiacriticalMarks", 0x300, 0x36F},
    {"Greek", 0x370, 0x3FF},
    {"Cyrillic", 0x400, 0x4FF},
    {"LatinExtendedAdditional", 0x1E00, 0x1EFF},
    {"GreekExtended", 0x1F00, 0x1FFF},
    {"GeneralPunctuation", 0x2000, 0x206F},
    {"SuperscriptsandSubscripts", 0x2070, 0x209F},
    {"CurrencySymbols", 0x20A0, 0x20CF},
    {"LetterlikeSymbols", 0x2100, 0x214F},
    {"NumberForms", 0x2150, 0x218F},
    {"Arrows", 0x2190, 0x21FF},
    {"MathematicalOperators", 0x2200, 0x22FF},
    {"BoxDrawing", 0x2500, 0x257F},
    {"GeometricShapes", 0x25A0, 0x25FF},
};

// The general categories XSD names (Cs is not among them).
constexpr std::string_view kCategories[] = {
    "L",  "Lu", "Ll", "Lt", "Lm", "Lo", "M",  "Mn", "Mc", "Me", "N",  "Nd",
    "Nl", "No", "P",  "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Z",  "Zs",
    "Zl", "Zp", "S",  "Sm", "Sc", "Sk", "So", "C",  "Cc", "Cf", "Co", "Cn"};

// U8_APPEND advances n by the bytes it writes, at most four, so n is the encoded length
// afterwards.
void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, UChar32(c), error);
  if (error) {
    out += "\xEF\xBF\xBD";  // cannot happen for decoded scalar values
    return;
  }
  out.append(buf, size_t(n));
}

std::string char_text(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

// A literal character in the engine's escaped form.
void push_char(std::string& out, char32_t c) {
  // Holds the characters special outside brackets together with those special inside them (& - ~
  // :), so one escaped form serves in both places.
  constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$#&-~:";
  // The ASCII test must come first, as the cast to char would cut a larger code point down: U+012A
  // would turn into '*' and gain a wrong backslash.
  if (c < 0x80 && kSpecial.find(char(c)) != std::string_view::npos) out += '\\';
  append_utf8(out, c);
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What one escape stands for: one character, or a set of characters in class syntax.
struct Escape {
  // Tells which of the two other fields counts. Only a single character can bound a range, so
  // parse_char_class asks for this before it builds one.
  bool is_char;
  char32_t ch;           // when is_char
  // Written so that it can stand between brackets next to other members: \s is a plain list, \S a
  // nested [^...] set.
  std::string fragment;  // otherwise
};

// Each parse function starts at pos_, moves it forward past what it accepts and returns the
// translated text, or the first error, which ends the whole parse. Alternation, branch and atom
// call each other for groups; a character class calls itself for subtraction.
class Parser {
 public:
  // Decoding everything up front makes pos_, and so the position in error messages, count
  // characters and not bytes.
  explicit Parser(std::string_view pattern) : source_(pattern) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(pattern.data());
    const int64_t len = int64_t(pattern.size());
    int64_t i = 0;
    chars_.reserve(pattern.size());
    while (i < len) {
      UChar32 c = 0;
      // U8_NEXT takes an int32_t length; walk in windows so any size is safe.
      int32_t j = 0;
      // Four bytes is the longest UTF-8 sequence, so the window always holds a whole character
      // where the text has one.
      const int32_t window = int32_t(std::min<int64_t>(len - i, 4));
      U8_NEXT(bytes + i, j, window, c);
      i += j;
      // U8_NEXT yields a negative value for ill-formed bytes; they become U+FFFD and the parse
      // goes on.
      chars_.push_back(c < 0 ? char32_t(0xFFFD) : char32_t(c));
    }
  }

  Result<std::string, IdsError> run() {
    auto body = parse_alternation();
    if (!body) return body;
    // parse_alternation consumes each '|' and parse_branch stops elsewhere only at ')', so
    // anything left over is a ')' without its '('.
    if (!at_end()) return refuse("unmatched ')'");
    return std::move(*body);
  }

 private:
  using Text = Result<std::string, IdsError>;

  bool at_end() const { return pos_ >= chars_.size(); }
  // Unchecked: callers first test at_end(), or has() for a look ahead.
  char32_t peek(size_t ahead = 0) const { return chars_[pos_ + ahead]; }
  bool has(size_t ahead) const { return pos_ + ahead < chars_.size(); }

  std::unexpected<IdsError> refuse(std::string_view reason) const { return refuse_at(reason, pos_); }
  // Positions count from 0. Path and line stay empty, as the parser knows only the pattern and not
  // the document around it.
  std::unexpected<IdsError> refuse_at(std::string_view reason, size_t at) const {
    return std::unexpected(IdsError{IdsInvalid{
        "",
        fmt::format("xs:pattern '{}' is not a valid XSD regular expression: {} (at char {})",
                    source_, reason, at),
        std::nullopt}});
  }

  // Limits the recursion, so a deeply nested pattern is refused before it can exhaust the call
  // stack. Callers lower depth_ again only on success, since an error ends the parse anyway.
  std::optional<std::unexpected<IdsError>> enter() {
    if (++depth_ > kMaxPatternNesting)
      return refuse(fmt::format("groups and character classes are nested more than {} deep",
                                kMaxPatternNesting));
    return std::nullopt;
  }

  // An empty branch is valid, so "a||b" and "a|" pass through unchanged.
  Text parse_alternation() {
    auto first = parse_branch();
    if (!first) return first;
    std::string out = std::move(*first);
    while (!at_end() && peek() == '|') {
      ++pos_;
      out += '|';
      auto next = parse_branch();
      if (!next) return next;
      out += *next;
    }
    return out;
  }

  // Stops in front of '|' or ')' without consuming it; the caller decides whether that character
  // fits.
  Text parse_branch() {
    std::string out;
    while (!at_end() && peek() != '|' && peek() != ')') {
      auto atom = parse_atom();
      if (!atom) return atom;
      out += *atom;
      // parse_quantifier looks at the current character without a check of its own, so it must not
      // be called at the end.
      if (at_end()) break;
      auto quant = parse_quantifier();
      if (!quant) return quant;
      out += *quant;
    }
    return out;
  }

  Text parse_atom() {
    const char32_t c = peek();
    switch (c) {
      case '(': {
        // Called before pos_ moves, so a nesting error points at the bracket itself.
        if (auto e = enter()) return *e;
        ++pos_;
        // Without this test the '?' would be refused further down as a quantifier without an atom,
        // which would hide the real reason.
        if (!at_end() && peek() == '?')
          return refuse("'(?' groups (non-capturing, lookaround, flags) are not XSD regex");
        auto inner = parse_alternation();
        if (!inner) return inner;
        if (at_end() || peek() != ')') return refuse("unclosed '('");
        ++pos_;
        --depth_;
        // The group does not capture, as only the verdict on the whole value is used: "(a|b)c"
        // becomes "(?:a|b)c".
        return "(?:" + *inner + ")";
      }
      case '*':
      case '+':
      case '?':
      case '{':
        return refuse("quantifier without a preceding atom");
      case '.':
        ++pos_;
        // The XSD dot leaves out only line feed and carriage return, while ICU's own dot also
        // leaves out other line ends such as U+0085 and U+2028.
        return std::string("[^\\n\\r]");
      case '[': {
        if (auto e = enter()) return *e;
        ++pos_;
        auto cls = parse_char_class();
        if (cls) --depth_;
        return cls;
      }
      case '\\': {
        ++pos_;
        auto esc = parse_escape();
        if (!esc) return std::unexpected(esc.error());
        std::string out;
        // Outside a class a set needs brackets of its own, so \s becomes [\x20\t\n\r]; a single
        // character is escaped where necessary.
        if (esc->is_char)
          push_char(out, esc->ch);
        else
          out = "[" + esc->fragment + "]";
        return out;
      }
      case ']':
      case '}':
        return refuse(fmt::format("unescaped '{}'", char(c)));
      default: {
        ++pos_;
        std::string out;
        // '^' and '$' are ordinary characters in XSD, so they arrive here and leave escaped: "a^b"
        // becomes "a\^b".
        push_char(out, c);
        return out;
      }
    }
  }

  // At most one quantifier after an atom (nothing when none follows).
  Text parse_quantifier() {
    std::string out;
    const char32_t c = peek();
    if (c == '*' || c == '+' || c == '?') {
      ++pos_;
      out += char(c);
    } else if (c == '{') {
      ++pos_;
      const size_t n_start = pos_;
      while (!at_end() && is_ascii_digit(peek())) ++pos_;
      if (pos_ == n_start) return refuse("'{' must start a {n}, {n,} or {n,m} quantifier");
      // The digits are passed on as written. For {n} and {n,} no size is checked here; a number
      // too big for the engine comes back as a compile error.
      const std::string n = slice(n_start, pos_);
      out += "{" + n;
      if (!at_end() && peek() == ',') {
        ++pos_;
        const size_t m_start = pos_;
        while (!at_end() && is_ascii_digit(peek())) ++pos_;
        const std::string m = slice(m_start, pos_);
        out += "," + m;
        // An empty m, as in {2,}, means no upper limit, so there is nothing to compare; {3,2} is
        // refused below.
        if (!m.empty()) {
          uint64_t nv = 0, mv = 0;
          if (!parse_u64(n, nv) || !parse_u64(m, mv)) return refuse("quantifier bound too large");
          if (mv < nv) return refuse("quantifier {n,m} requires n <= m");
        }
      }
      if (at_end() || peek() != '}') return refuse("unterminated quantifier");
      ++pos_;
      out += '}';
    } else {
      return out;
    }
    // The next parse_atom would refuse this character as well, but as a quantifier without an
    // atom; testing here gives the true reason for "a+?" or "a*+".
    if (!at_end()) {
      const char32_t d = peek();
      if (d == '*' || d == '+' || d == '?' || d == '{')
        return refuse(
            "a quantifier cannot follow a quantifier (lazy/possessive quantifiers are not XSD "
            "regex)");
    }
    return out;
  }

  // After the '['; consumes through the closing ']'.
  Text parse_char_class() {
    bool negated = false;
    if (!at_end() && peek() == '^') {
      negated = true;
      ++pos_;
    }
    std::string body;
    std::optional<std::string> subtracted;
    // True until a member has been read, also after '^'. It decides whether ']' means an empty
    // class, whether '-' is literal and whether a subtraction has a base.
    bool first = true;
    for (;;) {
      if (at_end()) return refuse("unterminated character class");
      const char32_t c = peek();
      // ICU would read an inner '[' as a nested set, so it is refused here and not passed on.
      if (c == '[') return refuse("unescaped '[' inside a character class");
      if (c == ']') {
        if (first) return refuse("empty character class");
        ++pos_;
        break;
      }
      if (c == '-') {
        // "-[" starts a subtraction. pos_ moves to the '[' before enter(), so that a nesting error
        // points there, and then past it for the recursive call.
        if (has(1) && peek(1) == '[') {
          if (first) return refuse("class subtraction needs a non-empty base group");
          pos_ += 1;
          if (auto e = enter()) return *e;
          pos_ += 1;
          auto sub = parse_char_class();
          if (!sub) return sub;
          --depth_;
          // The recursive call has consumed the inner ']', so the next character must be the one
          // that closes this class.
          if (at_end() || peek() != ']')
            return refuse("class subtraction must be the last part of a character class");
          ++pos_;
          subtracted = std::move(*sub);
          break;
        }
        // A hyphen that comes first or right before ']' is literal, as in [-a], [^-a] and [a-].
        if (first || (has(1) && peek(1) == ']')) {
          ++pos_;
          body += "\\-";
          first = false;
          continue;
        }
        return refuse("'-' must be escaped unless it is first or last in a character class");
      }
      auto atom = parse_class_atom();
      if (!atom) return std::unexpected(atom.error());
      first = false;
      if (!atom->is_char) {
        // A set cannot start a range: in [\d-x] the hyphen is met by the next round of the loop
        // and refused there.
        body += atom->fragment;
        continue;
      }
      const char32_t start = atom->ch;
      // The hyphen joins a range only if a real end follows. In "a-]" it is left to the loop as a
      // literal, in "a-[" as the start of a subtraction.
      if (!at_end() && peek() == '-' && has(1) && peek(1) != '[' && peek(1) != ']') {
        ++pos_;
        auto end = parse_class_atom();
        if (!end) return std::unexpected(end.error());
        if (!end->is_char) return refuse("a character range cannot end in a multi-character escape");
        // Ends are compared by code point, and equal ends are allowed: [a-a] passes, [z-a] is
        // refused.
        if (end->ch < start)
          return refuse(fmt::format("character range '{}-{}' is reversed", char_text(start),
                                    char_text(end->ch)));
        push_char(body, start);
        body += '-';
        push_char(body, end->ch);
      } else {
        push_char(body, start);
      }
    }
    std::string cls = (negated ? "[^" : "[") + body + "]";
    // ICU writes set difference as "--", so [a-z-[aeiou]] becomes [[a-z]--[aeiou]]. A '^' covers
    // the base alone: [^a-[b]] becomes [[^a]--[b]].
    if (subtracted) return "[" + cls + "--" + *subtracted + "]";
    return cls;
  }

  // Reads one member or one range end. The caller must have made sure that a character is left.
  Result<Escape, IdsError> parse_class_atom() {
    const char32_t c = peek();
    ++pos_;
    if (c == '\\') return parse_escape();
    return Escape{true, c, {}};
  }

  // After the '\'.
  Result<Escape, IdsError> parse_escape() {
    if (at_end()) return refuse("pattern ends with a lone backslash");
    const char32_t c = peek();
    ++pos_;
    auto ch = [](char32_t v) { return Escape{true, v, {}}; };
    auto frag = [](std::string f) { return Escape{false, 0, std::move(f)}; };
    switch (c) {
      case 'n': return ch('\n');
      case 'r': return ch('\r');
      case 't': return ch('\t');
      case 'd': return frag("\\d");
      case 'D': return frag("\\D");
      case 'w': return frag("\\w");
      case 'W': return frag("\\W");
      // Spelled out because ICU's own \s covers more than the four characters XSD means.
      case 's': return frag("\\x20\\t\\n\\r");
      case 'S': return frag("[^\\x20\\t\\n\\r]");
      case 'i': return frag(std::string(kNameStart));
      case 'c': return frag(std::string(kNameStart) + std::string(kNameExtra));
      case 'I': return frag("[^" + std::string(kNameStart) + "]");
      case 'C': return frag("[^" + std::string(kNameStart) + std::string(kNameExtra) + "]");
      case 'p':
      case 'P': return parse_property(c == 'P');
      default: break;
    }
    // Escaped ASCII punctuation or a space stands for itself. Other letters and digits are
    // refused, so that \b or \1 cannot reach the engine with a meaning XSD does not give them.
    if (c == ' ' || (c > 0x20 && c < 0x7F && !is_ascii_alnum(c))) return ch(c);
    return refuse(fmt::format(
        "'\\{}' is not an XSD escape (backreferences, \\b, \\A, \\x, \\u \xE2\x80\xA6 are not XSD "
        "regex)",
        char_text(c)));
  }

  // After "\p" or "\P".
  Result<Escape, IdsError> parse_property(bool negated) {
    if (at_end() || peek() != '{') return refuse("\\p / \\P must be followed by {name}");
    ++pos_;
    const size_t name_start = pos_;
    while (!at_end() && peek() != '}') ++pos_;
    if (at_end()) return refuse("unterminated \\p{...}");
    const std::string name = slice(name_start, pos_);
    ++pos_;
    std::string fragment;
    if (name.starts_with("Is")) {
      const std::string_view block = std::string_view(name).substr(2);
      const Block* hit = nullptr;
      for (const Block& b : kBlocks)
        if (b.name == block) hit = &b;
      // Absence from the table does not prove the pattern wrong, so the error kind is unsupported
      // and names the block.
      if (!hit) return std::unexpected(IdsError{IdsUnsupported{"xsd-regex:block:" + name, std::nullopt}});
      // Doubled braces print as literal ones, which gives \x{370}-\x{3FF} for Greek.
      fragment = fmt::format("\\x{{{:X}}}-\\x{{{:X}}}", uint32_t(hit->first), uint32_t(hit->last));
    } else {
      bool known = false;
      for (std::string_view cat : kCategories) known = known || cat == name;
      if (!known) return refuse(fmt::format("'{}' is not an XSD character category or Is-block", name));
      // Only listed category names get this far, so the engine's further properties, such as
      // \p{Alphabetic}, stay out of reach.
      fragment = "\\p{" + name + "}";
    }
    // The nested set keeps the negation to this escape alone: [a\P{Lu}] becomes [a[^\p{Lu}]].
    if (negated) fragment = "[^" + fragment + "]";
    return Escape{false, 0, std::move(fragment)};
  }

  // Encodes the characters from `from` up to but not including `to`; equal positions give an empty
  // string, which is how {2,} shows its missing bound.
  std::string slice(size_t from, size_t to) const {
    std::string s;
    for (size_t i = from; i < to; ++i) append_utf8(s, chars_[i]);
    return s;
  }

  static bool parse_u64(const std::string& digits, uint64_t& out) {
    // from_chars reports a value beyond 64 bits through ec, and the pointer test makes sure that
    // the whole string was used.
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
  }

  // A view used for error messages, so the pattern must outlive the parser.
  std::string_view source_;
  std::vector<char32_t> chars_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

Result<XsdPattern, IdsError> translate_xsd_pattern(std::string_view pattern) {
  Parser parser(pattern);
  auto body = parser.run();
  if (!body) return std::unexpected(std::move(body.error()));
  auto impl = std::make_shared<XsdPattern::Impl>();
  impl->source = std::string(pattern);
  // The group makes both anchors apply to every branch: "a|b" becomes "^(?:a|b)$", whereas "^a|b$"
  // would tie each anchor to one branch only.
  impl->translation = "^(?:" + *body + ")$";
  // The translation can be much longer than the source, as \c alone expands to a long list, so its
  // own length is tested before the cast to int32_t.
  if (impl->translation.size() > size_t(INT32_MAX))
    return std::unexpected(IdsError{IdsInvalid{
        "",
        fmt::format("xs:pattern '{}' translated to '{}' but the regex engine rejected it: {}",
                    impl->source, impl->translation, "pattern too long"),
        std::nullopt}});
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  {
    // A pattern the engine could not compile for want of memory is no fault of the document.
    IcuWork work(icu_compile_reserve(impl->translation.size()));
    impl->compiled.reset(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(
            icu::StringPiece(impl->translation.data(), int32_t(impl->translation.size()))),
        0, where, status));
    // Tested before the general failure below, which would otherwise blame the pattern for a lack
    // of memory.
    if (work.ran_out() || status == U_MEMORY_ALLOCATION_ERROR) {
      impl->compiled.reset();
      throw std::bad_alloc();
    }
  }
  // A pattern can satisfy the parser and still be refused by ICU, for example over a huge repeat
  // count.
  if (U_FAILURE(status) || !impl->compiled) {
    std::string why = u_errorName(status);
    // The offset counts in the translated text, not in the source, which is why the message shows
    // both.
    if (where.offset >= 0) why += fmt::format(" at offset {}", where.offset);
    return std::unexpected(IdsError{IdsInvalid{
        "",
        fmt::format("xs:pattern '{}' translated to '{}' but the regex engine rejected it: {}",
                    impl->source, impl->translation, why),
        std::nullopt}});
  }
  return XsdPattern(std::move(impl));
}

}  // namespace brenlow::ids
