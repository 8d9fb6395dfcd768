// Restriction compilation and matching, XSD number literals and Python float reprs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ids/restriction.h"

using namespace brenlow;
using namespace brenlow::ids;

namespace {

using C = CandidateValue;
constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN is unequal to itself, so tests must check it through its text, std::isnan or a match result,
// not with EXPECT_EQ on the number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compiles a restriction that the test expects to be valid. ASSERT macros need a void function, so
// a failure is recorded with ADD_FAILURE and a placeholder is returned, letting the caller run on
// without dereferencing an error.
CompiledRestriction compile(const Restriction& r) {
  auto c = compile_restriction(IdsValue::make_restriction(r));
  if (!c) {
    ADD_FAILURE() << fmt_ids_error(c.error());
    return CompiledRestriction{std::string()};
  }
  return std::move(*c);
}

// Dereferences without a check because compiling a simple value does not examine its text;
// CompileRestriction below covers this with '(?'.
CompiledRestriction simple(std::string text) {
  return *compile_restriction(IdsValue::make_simple(std::move(text)));
}

// Reduces the three outcomes to a bool. An abandoned match would otherwise look like a plain
// non-match, so it is flagged as a failure here; tests that expect one call restriction_matches
// directly.
bool matches(const CompiledRestriction& r, const CandidateValue& c) {
  MatchResult m = restriction_matches(r, c);
  EXPECT_FALSE(m.is_aborted()) << m.abort_message();
  return m.matched();
}

TEST(PythonFloatRepr, MatchesPythonRepr) {
  // The text is the shortest one that reads back as the same double. Positional notation runs from
  // 0.0001 to just below 1e16, and outside that range an exponent of at least two digits is used:
  // 1e15 prints as 1000000000000000.0, 1e16 as 1e+16 and 2.5e-5 as 2.5e-05. The literal
  // 9007199254740993.0 is not representable and is already 9007199254740992.0 before the call.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1e16, "1e+16"},
      {1e-05, "1e-05"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-1e-310, "-1e-310"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e22, "1e+22"},
      {123456789.0, "123456789.0"},
      {0.0001, "0.0001"},
      {2.5e-5, "2.5e-05"},
      {1.5e-7, "1.5e-07"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {1234.5, "1234.5"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e300, "1e+300"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {kNaN, "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(python_float_repr(c.value), c.text) << c.text;
}

TEST(ParseXsdNumber, ReadsXsdLiteralsOnly) {
  // nullopt means the text is refused. Out-of-range numbers are not refused: too large gives a
  // signed infinity, too small gives zero. Whitespace is dropped only at the ends, so '1 2' fails
  // while ' 12 ' reads as 12.
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {" 12 ", 12.0},
      {"\t12\n", 12.0},
      {"\xC2\xA0" "12\xE3\x80\x80", 12.0},  // no-break space and ideographic space around it
      {"+.5E1", 5.0},
      {"5.", 5.0},
      {".5", 0.5},
      {"-0", -0.0},
      {"1e-3", 0.001},
      {"-Infinity", -kInf},
      {"INF", kInf},
      {"-INF", -kInf},
      {"inf", kInf},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0.0},
      {"1.7976931348623159e308", kInf},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"0.1", 0.1},
      {"1_000", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e", std::nullopt},
      {"e5", std::nullopt},
      {".", std::nullopt},
      {"1.2.3", std::nullopt},
      {"+-1", std::nullopt},
      {"12abc", std::nullopt},
      {"1 2", std::nullopt},
      {"infinit", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse_xsd_number(c.text);
    // Must be an ASSERT: once both sides are known to agree, a parsed value guarantees that the
    // expected one can be dereferenced too.
    ASSERT_EQ(v.has_value(), c.value.has_value());
    if (v) {
      EXPECT_EQ(*v, *c.value);
      // -0.0 equals 0.0, so only the sign bit shows that '-0' kept its sign.
      EXPECT_EQ(std::signbit(*v), std::signbit(*c.value));
    }
  }
  // Kept out of the table because its equality check could not pass for NaN.
  EXPECT_TRUE(std::isnan(*parse_xsd_number("NaN")));
  EXPECT_TRUE(std::isnan(*parse_xsd_number("nan")));
  // The exponent alone does not decide overflow against underflow: the digits count too.
  EXPECT_EQ(parse_xsd_number("1" + std::string(400, '0') + "e-1"), kInf);
  // The exponent is positive, yet the value is 1e-351, below the smallest double, so the result is
  // zero. The line above is the reverse: a negative exponent with a value of 1e399, which
  // overflows.
  EXPECT_EQ(parse_xsd_number("0." + std::string(400, '0') + "1e50"), 0.0);
  // The exponent itself does not fit a 64-bit integer, and must still count as overflow instead of
  // wrapping or being refused.
  EXPECT_EQ(parse_xsd_number("1e99999999999999999999999"), kInf);
}

TEST(CompileRestriction, RefusesBadBoundsAndPatterns) {
  {
    // An ordering bound on a date is reported as unsupported rather than invalid, and the feature
    // text names the facet concerned. The compiler sees only the value, so the specification index
    // is left unset.
    Restriction r;
    r.base = XsBase::Date;
    r.min_inclusive = "2024-01-01";
    auto c = compile_restriction(IdsValue::make_restriction(r));
    ASSERT_FALSE(c.has_value());
    const auto* u = std::get_if<IdsUnsupported>(&c.error());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->feature, "xsd-restriction:minInclusive-on-temporal-base");
    EXPECT_FALSE(u->spec_index.has_value());
  }
  // parse_xsd_number does read 'NaN', but as a bound it is refused, since no number can be ordered
  // against it. The location fields stay empty because the compiler is not told where the value
  // came from.
  for (const char* bound : {"ten", "NaN", ""}) {
    Restriction r;
    r.base = XsBase::Double;
    r.max_inclusive = bound;
    auto c = compile_restriction(IdsValue::make_restriction(r));
    ASSERT_FALSE(c.has_value()) << bound;
    const auto* e = std::get_if<IdsInvalid>(&c.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->message, std::string("xs:maxInclusive value '") + bound + "' is not a number");
    EXPECT_TRUE(e->path.empty());
    EXPECT_FALSE(e->line.has_value());
  }
  {
    // The first bad pattern is reported, before anything about the bounds.
    Restriction r;
    // The first pattern is valid, and the second and third are both bad, as is the bound. The
    // error must name the second, which fixes the order of checking.
    r.pattern = std::vector<std::string>{"[A-Z]+", "(?i)x", "[z-a]"};
    r.min_inclusive = "ten";
    auto c = compile_restriction(IdsValue::make_restriction(r));
    ASSERT_FALSE(c.has_value());
    EXPECT_NE(fmt_ids_error(c.error()).find("xs:pattern '(?i)x'"), std::string::npos);
  }
  {
    // A simple value is never checked.
    auto c = compile_restriction(IdsValue::make_simple("(?"));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(*c->simple(), "(?");
  }
}

TEST(RestrictionMatches, BoundsCompareNumbers) {
  Restriction r;
  r.base = XsBase::Integer;
  // The accepted range is 1 <= x < 10. Text is read as a number, so '9.99' passes and 'abc' fails;
  // true counts as 1 and false as 0; NaN satisfies no bound.
  r.min_inclusive = "1";
  r.max_exclusive = "10";
  const auto m = compile(r);
  EXPECT_TRUE(matches(m, C::integer(1)));
  EXPECT_FALSE(matches(m, C::integer(10)));
  EXPECT_FALSE(matches(m, C::integer(0)));
  EXPECT_TRUE(matches(m, C::string("9.99")));
  EXPECT_TRUE(matches(m, C::string(" 5 ")));
  EXPECT_FALSE(matches(m, C::string("abc")));
  EXPECT_FALSE(matches(m, C::real(kNaN)));
  EXPECT_TRUE(matches(m, C::boolean(true)));
  EXPECT_FALSE(matches(m, C::boolean(false)));
  // The tolerance at 10 is 10 x 1e-6 + 1e-6 = 0.000011, so the exclusive limit for reals drops to
  // 9.999989, and 9.99998 is still under it.
  EXPECT_TRUE(matches(m, C::real(9.99998)));
}

// Reals meet bounds with the tolerance of equality, t = |bound| x 1e-6 + 1e-6: an exclusive bound
// shrinks by t and an inclusive one widens by t. Integers and texts compare exactly.
TEST(RestrictionMatches, RealsMeetBoundsWithinTheTolerance) {
  // Unscoped, so that the failure message below can print it as a number: 0 for MinIn up to 3 for
  // MaxEx.
  enum Facet { MinIn, MinEx, MaxIn, MaxEx };
  struct Case {
    Facet facet;
    const char* bound;
    CandidateValue value;
    bool expected;
  };
  // At bound 0 the tolerance is 1e-6; at 1e6 it is 1.000001, so an exclusive minimum rejects
  // 1000001.0 and accepts 1000001.1. The last rows show who gets no tolerance: at 1e7 it would be
  // about 10 and would reject the integer 9999999, and the text '0.0000009' passes a bound that
  // the real 9e-7 fails. The largest finite double does not reach an infinite minimum.
  const Case cases[] = {
      {MinEx, "0", C::real(9e-7), false},        {MinEx, "0", C::real(1.1e-6), true},
      {MinEx, "0", C::real(5e-324), false},      {MinIn, "0", C::real(-1e-6), true},
      {MinIn, "0", C::real(-1.1e-6), false},     {MaxEx, "0", C::real(-9e-7), false},
      {MaxEx, "0", C::real(-1.1e-6), true},      {MaxIn, "0", C::real(1e-6), true},
      {MaxIn, "0", C::real(1.1e-6), false},
      {MinEx, "1e6", C::real(1000001.0), false}, {MinEx, "1e6", C::real(1000001.1), true},
      {MinIn, "1e6", C::real(999999.0), true},   {MinIn, "1e6", C::real(999998.9), false},
      {MaxEx, "1e6", C::real(999999.0), false},  {MaxEx, "1e6", C::real(999998.9), true},
      {MaxIn, "1e6", C::real(1000001.0), true},  {MaxIn, "1e6", C::real(1000001.1), false},
      {MinIn, "INF", C::real(1.7976931348623157e308), false},
      {MaxEx, "1e7", C::integer(9999999), true}, {MaxEx, "1e7", C::integer(10000000), false},
      {MinEx, "0", C::string("0.0000009"), true}, {MinIn, "0", C::string("-0.000001"), false},
  };
  for (const Case& c : cases) {
    // Starts fresh for each row; the conditional below picks one of the four bound members as the
    // assignment target, so a single bound is in force.
    Restriction r;
    (c.facet == MinIn ? r.min_inclusive : c.facet == MinEx ? r.min_exclusive
                                        : c.facet == MaxIn ? r.max_inclusive
                                                           : r.max_exclusive) = c.bound;
    // The row number is the distance of c from the start of the array, which works only while the
    // loop variable is a reference.
    EXPECT_EQ(matches(compile(r), c.value), c.expected)
        << "facet " << c.facet << " bound " << c.bound << " case " << (&c - cases);
  }
}

TEST(RestrictionMatches, PatternsAreAlternativesOverStringsOnly) {
  Restriction r;
  // One pattern has to cover the whole text: '12x' is made of pieces that both patterns accept,
  // but neither matches all of it.
  r.pattern = std::vector<std::string>{"[0-9]+", "x+"};
  const auto m = compile(r);
  EXPECT_TRUE(matches(m, C::string("123")));
  EXPECT_TRUE(matches(m, C::string("xx")));
  EXPECT_FALSE(matches(m, C::string("12x")));
  // A number whose printed text would match is still not a string.
  EXPECT_FALSE(matches(m, C::integer(123)));
  EXPECT_FALSE(matches(m, C::real(1.0)));
  EXPECT_FALSE(matches(m, C::boolean(true)));
}

TEST(RestrictionMatches, LengthsCountCharactersOfTheValueText) {
  // Unlike patterns, lengths do apply to numbers and booleans, measured on the text Python would
  // print. So 1e16 counts as the 5 characters of '1e+16', not as its 17 digits, and true counts as
  // 4.
  const struct {
    std::optional<uint32_t> length, min_length, max_length;
    CandidateValue candidate;
    bool matches;
  } cases[] = {
      {4, {}, {}, C::boolean(true), true},     // "True"
      {4, {}, {}, C::boolean(false), false},   // "False"
      {{}, {}, 3, C::real(1.5), true},          // "1.5"
      {{}, {}, 3, C::real(1e16), false},        // "1e+16"
      {5, {}, {}, C::real(1e16), true},
      {5, {}, {}, C::string("h\xC3\xA9llo"), true},  // héllo: 5 characters, 6 bytes
      {{}, 2, {}, C::integer(-5), true},       // "-5"
      {{}, 3, {}, C::integer(-5), false},
      {{}, {}, 0, C::string(""), true},
  };
  // A field left as {} stays unset, so each row exercises a single length facet.
  for (const auto& c : cases) {
    Restriction r;
    r.length = c.length;
    r.min_length = c.min_length;
    r.max_length = c.max_length;
    EXPECT_EQ(matches(compile(r), c.candidate), c.matches) << &c - cases;
  }
}

TEST(RestrictionMatches, AllFacetsMustHoldAndListsNeedOneElement) {
  Restriction r;
  // The enumeration and the bound are combined with AND: 7 satisfies both, while 12 and 5 each
  // fail one of them.
  r.enumeration = std::vector<std::string>{"3", "7", "12"};
  r.max_inclusive = "10";
  const auto m = compile(r);
  EXPECT_TRUE(matches(m, C::integer(7)));
  EXPECT_FALSE(matches(m, C::integer(12)));  // in the enumeration, above the bound
  EXPECT_FALSE(matches(m, C::integer(5)));   // under the bound, not enumerated

  Restriction lo;
  lo.min_inclusive = "5";
  const auto at_least_5 = compile(lo);
  // One matching element is enough, so 7 carries the list despite the 3. Lists inside lists are
  // searched as well, as the third check shows with 9.
  EXPECT_TRUE(matches(at_least_5, C::list({C::integer(3), C::integer(7)})));
  EXPECT_FALSE(matches(at_least_5, C::list({C::integer(3), C::integer(4)})));
  EXPECT_TRUE(matches(at_least_5, C::list({C::list({C::integer(9)})})));

  // A restriction without facets matches every value but never an empty list.
  const auto anything = compile(Restriction{});
  EXPECT_TRUE(matches(anything, C::string("")));
  EXPECT_TRUE(matches(anything, C::real(kNaN)));
  EXPECT_FALSE(matches(anything, C::list({})));
  EXPECT_FALSE(matches(simple(""), C::list({})));

  // Hostile nesting is not walked without bound.
  CandidateValue deep = C::integer(9);
  // The innermost 9 satisfies the bound and matched one level down above, so a false result here
  // can only come from the depth limit. Since matches() also rejects aborts, the limit has to give
  // a plain non-match.
  for (int i = 0; i < 200; ++i) deep = C::list({std::move(deep)});
  EXPECT_FALSE(matches(at_least_5, deep));
}

TEST(EnumItemMatches, ComparesByCandidateType) {
  // The candidate's type decides how the item is read. Strings compare exactly, with case and
  // blanks. Reals use |item| x 1e-6 + 1e-6: for 0.1 that is 1.1e-6, so 0.1000001 passes and 0.1001
  // does not. Integers compare by numeric value, so '5.0' equals 5. Booleans take only the XSD
  // spellings, so 'True' matches neither value.
  const struct {
    const char* item;
    CandidateValue candidate;
    bool matches;
  } cases[] = {
      {"abc", C::string("abc"), true},
      {"abc", C::string("ABC"), false},
      {"abc", C::string("abc "), false},
      {"0.1", C::real(0.1000001), true},
      {"0.1", C::real(0.1001), false},
      {"0", C::real(1e-6), true},  // the absolute part of the tolerance
      {"0", C::real(1.1e-6), false},
      {"1e6", C::real(1e6 + 1.0), true},
      {"1e6", C::real(1e6 + 1.1), false},
      {"5", C::real(5.0000001), true},
      {"INF", C::real(kInf), true},
      {"INF", C::real(std::numeric_limits<double>::max()), false},
      {"-INF", C::real(kInf), false},
      {"NaN", C::real(kNaN), false},
      {"abc", C::real(0.0), false},
      {"5", C::integer(5), true},
      {"5.0", C::integer(5), true},
      {"5.5", C::integer(5), false},
      {"9007199254740993", C::integer(9007199254740992), true},  // both read as the same double
      {"true", C::boolean(true), true},
      {"1", C::boolean(true), true},
      {"0", C::boolean(false), true},
      {"false", C::boolean(true), false},
      {"True", C::boolean(true), false},
      {"True", C::boolean(false), false},
      {"7", C::list({C::integer(3), C::integer(7)}), true},
      {"7", C::list({}), false},
  };
  for (const auto& c : cases) {
    // Each row runs twice, directly and through a compiled simple value, to keep the two paths in
    // agreement.
    EXPECT_EQ(enum_item_matches(c.item, c.candidate), c.matches) << c.item << " #" << (&c - cases);
    // A simple value matches the same way.
    EXPECT_EQ(matches(simple(c.item), c.candidate), c.matches) << c.item;
  }
}

TEST(RestrictionMatches, AbandonedPatternMatchIsReportedUnlessAnotherWaySucceeds) {
  Restriction r;
  // The nested repetition lets a run of 40 a's be split in 2^39 ways, and with no 'b' at the end a
  // backtracking matcher finds each of them failing. The matcher gives up on such input instead of
  // finishing the search.
  r.pattern = std::vector<std::string>{"(a+)+b", "a+"};
  const auto both = compile(r);
  const std::string hostile(40, 'a');
  // The second pattern matches, so the abandoned first one does not matter.
  EXPECT_TRUE(restriction_matches(both, C::string(hostile)).matched());

  Restriction only;
  only.pattern = std::vector<std::string>{"(a+)+b"};
  const auto bad = compile(only);
  // With no alternative left, giving up must not be passed off as a non-match; the result is
  // aborted and its message names the pattern.
  MatchResult m = restriction_matches(bad, C::string(hostile));
  ASSERT_TRUE(m.is_aborted());
  EXPECT_NE(m.abort_message().find("xs:pattern '(a+)+b'"), std::string::npos);
  // The abort carries through a list whose only element could not be decided. In the check after
  // it, 'ab' still settles the list although it comes after the abandoned element, so the walk
  // must go on past an abort.
  EXPECT_TRUE(restriction_matches(bad, C::list({C::string(hostile)})).is_aborted());
  // A list element that matches settles the list.
  EXPECT_TRUE(restriction_matches(bad, C::list({C::string(hostile), C::string("ab")})).matched());
}

}  // namespace
