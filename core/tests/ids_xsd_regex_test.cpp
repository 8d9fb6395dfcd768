// XSD pattern translation: the engine text each construct becomes, whole-text matching,
// every refusal with its character position, and the match time limit.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ids/xsd_regex.h"

using namespace brenlow;
using namespace brenlow::ids;

namespace {

// Compiles a pattern that the test expects to be accepted. A refusal is recorded as a failure that
// does not stop the test, since the fatal gtest macros cannot be used in a function that returns a
// value.
XsdPattern compiled(std::string_view pattern) {
  auto p = translate_xsd_pattern(pattern);
  if (!p) {
    ADD_FAILURE() << "pattern " << pattern << " refused: " << fmt_ids_error(p.error());
    // Stands in for the refused pattern so that the caller can carry on. It relies on the empty
    // pattern always being accepted, and it matches nothing but the empty text.
    return *translate_xsd_pattern("");
  }
  return *p;
}

TEST(XsdRegex, TranslatesToAnchoredEngineText) {
  // The outer group makes the anchors cover every branch: in "a|" a bare ^ would bind to the first
  // branch only. In XSD ^ and $ are plain characters outside a class, so they come out escaped.
  // Class subtraction "-[" turns into the engine's "--[", and a negated escape such as \S becomes
  // a bracketed set, so the same text also works inside another class.
  const struct {
    const char* pattern;
    const char* translation;
  } cases[] = {
      {"[A-Z]{2}\\d+", "^(?:[A-Z]{2}[\\d]+)$"},
      {"(ab|cd)*", "^(?:(?:ab|cd)*)$"},
      {"a.c", "^(?:a[^\\n\\r]c)$"},
      {"[a-z-[aeiou]]", "^(?:[[a-z]--[aeiou]])$"},
      {"[a-z-[b-y-[c]]]", "^(?:[[a-z]--[[b-y]--[c]]])$"},
      {"[^a-z-[q]]", "^(?:[[^a-z]--[q]])$"},
      {"[-a]", "^(?:[\\-a])$"},
      {"[a-]", "^(?:[a\\-])$"},
      {"^a$", "^(?:\\^a\\$)$"},
      {"\\$\\#\\-\\.", "^(?:\\$\\#\\-\\.)$"},
      {"#&~:", "^(?:\\#\\&\\~\\:)$"},
      {"\\p{IsBasicLatin}", "^(?:[\\x{0}-\\x{7F}])$"},
      {"\\p{IsGreekExtended}", "^(?:[\\x{1F00}-\\x{1FFF}])$"},
      {"\\p{Lu}\\P{Nd}", "^(?:[\\p{Lu}][[^\\p{Nd}]])$"},
      {"\\s\\S", "^(?:[\\x20\\t\\n\\r][[^\\x20\\t\\n\\r]])$"},
      {"[\\s\\d]", "^(?:[\\x20\\t\\n\\r\\d])$"},
      {"[^\\S]", "^(?:[^[^\\x20\\t\\n\\r]])$"},
      {"\\n\\t\\r", "^(?:\n\t\r)$"},
      {"a{2}b{2,}c{2,5}d?", "^(?:a{2}b{2,}c{2,5}d?)$"},
      {"a|", "^(?:a|)$"},
      {"|", "^(?:|)$"},
      {"", "^(?:)$"},
      {"()", "^(?:(?:))$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(compiled(c.pattern).translation(), c.translation);
  }
}

TEST(XsdRegex, MatchesWholeTextsOnly) {
  // Several rows feed the same pattern a text with one character too many or too few, since XSD
  // patterns have to cover the whole value. The rows with raw bytes check that a multi-byte UTF-8
  // sequence counts as one character, both for "." and as the end of a range.
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"[A-Z]{2}\\d+", "AB12", true},
      {"[A-Z]{2}\\d+", "AB12x", false},
      {"[A-Z]{2}\\d+", "xAB12", false},
      {"[A-Z]{2}\\d+", "AB12\n", false},  // the engine's "$" would accept a final line feed
      {"a.c", "abc", true},
      {"a.c", "a\nc", false},
      {"a.c", "a\rc", false},
      {"(ab|cd)*", "abcdab", true},
      {"(ab|cd)*", "", true},
      {"(ab|cd)*", "abc", false},
      {"[a-z-[aeiou]]", "b", true},
      {"[a-z-[aeiou]]", "e", false},
      {"[-a]+", "-a-", true},
      {"\\p{Lu}+", "ABC", true},
      {"\\p{Lu}+", "AbC", false},
      {"\\P{Nd}", "a", true},
      {"\\P{Nd}", "5", false},
      {"\\p{IsBasicLatin}", "a", true},
      {"\\p{IsBasicLatin}", "\xC3\xA9", false},  // é
      {"\\i\\c*", "_a1", true},
      {"\\i\\c*", "1a", false},
      {"\\I", ":", false},
      {"\\s", "\t", true},
      {"\\s", "\xC2\xA0", false},  // no-break space
      {"\\d", "\xD9\xA3", true},   // ARABIC-INDIC DIGIT THREE: \d is Unicode-aware
      {"^a$", "^a$", true},
      {"^a$", "a", false},
      {"\\$\\#", "$#", true},
      // "[:" starts a POSIX-style property in ICU; in XSD it is just the characters.
      {"[:alpha:]", ":", true},
      {"[:alpha:]", "b", false},
      {"", "", true},
      {"", "a", false},
      {".", "\xF0\x9F\x98\x80", true},  // one character outside the BMP
      {"[\xF0\x9F\x98\x80-\xF0\x9F\x98\x8A]", "\xF0\x9F\x98\x81", true},
      {"[^@]+@[^\\.]+\\..+", "someone@example.com", true},
      {"[^@]+@[^\\.]+\\..+", "someone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    // The compiled pattern is a temporary that is gone after this statement, so the result must
    // not refer back to it.
    MatchResult m = compiled(c.pattern).match(c.text);
    // Has to come before matched(), which throws when the match was aborted.
    ASSERT_FALSE(m.is_aborted()) << m.abort_message();
    EXPECT_EQ(m.matched(), c.matches);
  }
}

TEST(XsdRegex, RefusesWithReasonAndCharacterPosition) {
  // Positions count characters from zero, not bytes: in "é(?x)" the question mark is at 2 although
  // it is the fourth byte. When the pattern ends too early the position is one past its last
  // character, so "(ab" reports 3. A reversed range is reported after its end, which puts "[z-a]"
  // at 4.
  const struct {
    const char* pattern;
    const char* reason;
    size_t at;
  } cases[] = {
      {"(?:ab)", "'(?' groups (non-capturing, lookaround, flags) are not XSD regex", 1},
      {"\xC3\xA9(?x)", "'(?' groups (non-capturing, lookaround, flags) are not XSD regex", 2},
      {"(ab", "unclosed '('", 3},
      {"ab)", "unmatched ')'", 2},
      {"*a", "quantifier without a preceding atom", 0},
      {"a|+", "quantifier without a preceding atom", 2},
      {"a**", "a quantifier cannot follow a quantifier (lazy/possessive quantifiers are not XSD regex)", 2},
      {"a+?", "a quantifier cannot follow a quantifier (lazy/possessive quantifiers are not XSD regex)", 2},
      {"a{2}{3}", "a quantifier cannot follow a quantifier (lazy/possessive quantifiers are not XSD regex)", 4},
      {"a{,3}", "'{' must start a {n}, {n,} or {n,m} quantifier", 2},
      {"a{3,2}", "quantifier {n,m} requires n <= m", 5},
      {"a{1,99999999999999999999}", "quantifier bound too large", 24},
      {"a{2", "unterminated quantifier", 3},
      {"a{2,5", "unterminated quantifier", 5},
      {"]", "unescaped ']'", 0},
      {"a}", "unescaped '}'", 1},
      {"[a-c-e]", "'-' must be escaped unless it is first or last in a character class", 4},
      {"[a-", "'-' must be escaped unless it is first or last in a character class", 2},
      {"[z-a]", "character range 'z-a' is reversed", 4},
      {"[\xC3\xA9-a]", "character range '\xC3\xA9-a' is reversed", 4},
      {"[a-\\d]", "a character range cannot end in a multi-character escape", 5},
      {"[]", "empty character class", 1},
      {"[^]", "empty character class", 2},
      {"[a", "unterminated character class", 2},
      {"[-", "unterminated character class", 2},
      {"[a[b]]", "unescaped '[' inside a character class", 2},
      {"[-[a]]", "class subtraction needs a non-empty base group", 1},
      {"[a-[b]c]", "class subtraction must be the last part of a character class", 6},
      {"a\\", "pattern ends with a lone backslash", 2},
      {"\\b", "'\\b' is not an XSD escape (backreferences, \\b, \\A, \\x, \\u \xE2\x80\xA6 are not XSD regex)", 2},
      {"(a)\\1", "'\\1' is not an XSD escape (backreferences, \\b, \\A, \\x, \\u \xE2\x80\xA6 are not XSD regex)", 5},
      {"\\u{41}", "'\\u' is not an XSD escape (backreferences, \\b, \\A, \\x, \\u \xE2\x80\xA6 are not XSD regex)", 2},
      {"\\pL", "\\p / \\P must be followed by {name}", 2},
      {"\\p{Lu", "unterminated \\p{...}", 5},
      {"\\p{Foo}", "'Foo' is not an XSD character category or Is-block", 7},
      {"\\P{Cs}", "'Cs' is not an XSD character category or Is-block", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto p = translate_xsd_pattern(c.pattern);
    ASSERT_FALSE(p.has_value());
    // The error is a variant, and get_if gives null when it holds another alternative. This keeps
    // a pattern that is wrong apart from one that is merely unsupported.
    const auto* e = std::get_if<IdsInvalid>(&p.error());
    ASSERT_NE(e, nullptr) << fmt_ids_error(p.error());
    EXPECT_EQ(e->message, std::string("xs:pattern '") + c.pattern +
                              "' is not a valid XSD regular expression: " + c.reason +
                              " (at char " + std::to_string(c.at) + ")");
    // The translator is given nothing but the pattern text, so its error carries no document path
    // and no line.
    EXPECT_TRUE(e->path.empty());
    EXPECT_FALSE(e->line.has_value());
  }
}

TEST(XsdRegex, UnknownBlockIsUnsupportedNotInvalid) {
  // IsThai is a real block name that the translator does not cover, whereas a made-up name such as
  // Foo is reported as invalid. The feature string carries the block name, so the user can see
  // what is lacking.
  auto p = translate_xsd_pattern("\\p{IsThai}");
  ASSERT_FALSE(p.has_value());
  const auto* u = std::get_if<IdsUnsupported>(&p.error());
  ASSERT_NE(u, nullptr) << fmt_ids_error(p.error());
  EXPECT_EQ(u->feature, "xsd-regex:block:IsThai");
  EXPECT_FALSE(u->spec_index.has_value());
}

TEST(XsdRegex, EngineRefusalNamesPatternAndTranslation) {
  // Eleven digits get past the translator's own bound check, which the 20-digit bound in the
  // refusal table does not, so here it is the engine that says no.
  auto p = translate_xsd_pattern("a{99999999999}");
  ASSERT_FALSE(p.has_value());
  const auto* e = std::get_if<IdsInvalid>(&p.error());
  ASSERT_NE(e, nullptr);
  // Only the start is compared, because what follows the colon is the engine's own wording.
  EXPECT_TRUE(e->message.starts_with(
      "xs:pattern 'a{99999999999}' translated to '^(?:a{99999999999})$' but the regex engine "
      "rejected it: "))
      << e->message;
}

TEST(XsdRegex, DeepNestingIsRefusedNotRecursedInto) {
  // A parser that recursed once per level without a limit would run out of stack at this depth and
  // take the whole test program down.
  const std::string groups = std::string(100000, '(') + std::string(100000, ')');
  auto p = translate_xsd_pattern(groups);
  ASSERT_FALSE(p.has_value());
  // The parentheses at 0 to 31 are the 32 allowed levels, so the one at 32 is the first that is
  // too deep.
  EXPECT_NE(fmt_ids_error(p.error()).find("nested more than 32 deep (at char 32)"), std::string::npos);

  // The brackets are never closed. The depth therefore has to be checked on the way in, or the
  // refusal would be about an unterminated class instead.
  std::string classes = "[a";
  for (int i = 0; i < 100000; ++i) classes += "-[a";
  auto q = translate_xsd_pattern(classes);
  ASSERT_FALSE(q.has_value());
  EXPECT_NE(fmt_ids_error(q.error()).find("nested more than 32 deep"), std::string::npos);

  // At the limit, nesting still translates and compiles, classes included.
  EXPECT_TRUE(translate_xsd_pattern(std::string(32, '(') + "a" + std::string(32, ')')).has_value());
  // Builds 32 open classes, one here and 31 in the loop. A subtraction must be the last part of
  // its class, so all 32 closing brackets come together at the end.
  std::string deepest = "[b";
  for (int i = 1; i < 32; ++i) deepest += "-[b";
  deepest += std::string(32, ']');
  auto d = translate_xsd_pattern(deepest);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a successful result.
  EXPECT_TRUE(d.has_value()) << fmt_ids_error(d.error());
}

TEST(XsdRegex, CatastrophicBacktrackingHitsTheTimeLimit) {
  const XsdPattern p = compiled("(a+)+b");
  // With no b in the text the match must fail, but a run of 40 letters can be split between the
  // inner and outer plus in 2^39 ways, far too many for a backtracking engine to try.
  const MatchResult m = p.match(std::string(40, 'a'));
  ASSERT_TRUE(m.is_aborted());
  EXPECT_EQ(m.abort_message(),
            "xs:pattern '(a+)+b' could not be matched: the regex engine hit its match time limit");
  // A caller that does not look at the abort still cannot mistake it for a miss.
  EXPECT_THROW((void)m.matched(), InputRefused);

  // The limit is on work, not on input length: a long linear match is fine.
  const MatchResult linear = compiled("a*b").match(std::string(200'000, 'a') + "b");
  // The text is 5,000 times as long as the one above, yet each letter is consumed once and the b
  // follows directly, so there is next to nothing to retry.
  ASSERT_FALSE(linear.is_aborted()) << linear.abort_message();
  EXPECT_TRUE(linear.matched());
}

TEST(XsdRegex, OneCompiledPatternServesManyThreads) {
  const XsdPattern p = compiled("[A-Z]{2}\\d+");
  // The threads only count mismatches, and the single expectation runs on the main thread after
  // they have finished.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // The thread number is captured by value because the loop changes t while the threads run. The
  // pattern and the counter are shared by reference, which holds because both outlive the joins
  // below.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // At the same i, neighbouring threads expect opposite answers, so match state leaking
        // between threads would show up as a wrong result. For t = 1, i = 7 gives "AB7", which
        // matches, and i = 8 gives "A8", which lacks the second letter.
        const bool want = (i + t) % 2 == 0;
        std::string text(want ? "AB" : "A");
        text += std::to_string(i);
        const MatchResult m = p.match(text);
        // The abort is tested first because matched() would throw on it, and an exception leaving
        // a thread function ends the program.
        if (m.is_aborted() || m.matched() != want) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
