// STEP literals written into new records: strings, reals, points, and the integer-typed wrappers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "doc/step_fmt.h"

namespace brenlow::doc {
namespace {

// Expected literals include the enclosing apostrophes, so even empty input gives two characters.
// An apostrophe or a backslash inside is written twice, which is why the text holding "');#1="
// stays one string.
TEST(StepString, EncodesEveryCharacterClass) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", "''"},
      {"it's", "'it''s'"},
      {"\\", "'\\\\'"},
      {"plain text 123", "'plain text 123'"},
      {"\xC3\xA9", "'\\X2\\00E9\\X0\\'"},                            // é
      {"a\xC3\xA9" "b", "'a\\X2\\00E9\\X0\\b'"},                      // aéb
      {"\xC3\xA9\xC3\xBC", "'\\X2\\00E900FC\\X0\\'"},                  // éü in one run
      {"\xF0\x9F\x98\x80", "'\\X4\\0001F600\\X0\\'"},                  // U+1F600
      {"\xC3\xA9\xF0\x9F\x98\x80", "'\\X2\\00E9\\X0\\\\X4\\0001F600\\X0\\'"},
      {"\xC2\x85", "'\\X2\\0085\\X0\\'"},                              // U+0085 is not refused
      {"');#1=IFCWALL(", "''');#1=IFCWALL('"},                         // cannot close the string
  };
  for (const Case& c : cases) {
    auto r = step_string(c.in);
    // The assertion ends the test on a refusal, so the next line never dereferences a result that
    // holds an error.
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(StepString, RefusesControlsAndBrokenUtf8) {
  EXPECT_EQ(step_string("a\tb").error(), "control character U+0009 is not representable in a STEP string");
  EXPECT_EQ(step_string("a\nb").error(), "control character U+000A is not representable in a STEP string");
  EXPECT_EQ(step_string("\r").error(), "control character U+000D is not representable in a STEP string");
  EXPECT_EQ(step_string("\x7F").error(), "control character U+007F is not representable in a STEP string");
  // The length is given explicitly because a view built from "\0" alone would be empty, and an
  // empty string is accepted.
  EXPECT_EQ(step_string(std::string_view("\0", 1)).error(),
            "control character U+0000 is not representable in a STEP string");
  EXPECT_FALSE(step_string("\xC3").has_value());          // truncated sequence
  EXPECT_FALSE(step_string("\xED\xA0\x80").has_value());  // a surrogate
}

TEST(StepReal, ShortestRoundTripInBothNotations) {
  struct Case {
    double v;
    const char* out;
  };
  // The cases sit on both sides of each switch of notation: 0.0001 stays plain and 0.00001 takes
  // an exponent, 1e15 stays plain and 1e16 does not. Neighbouring doubles just below 1e16 are 2
  // apart, hence 9999999999999998.0.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00001, "1.0e-5"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1.0e16"},
      {-2.5e20, "-2.5e20"},
      {5e-324, "5.0e-324"},
      {std::nextafter(1e16, 0.0), "9999999999999998.0"},
      {-1234.5, "-1234.5"},
      {6.123233995736766e-17, "6.123233995736766e-17"},
  };
  for (const Case& c : cases) EXPECT_EQ(step_real(c.v), c.out) << c.out;
  EXPECT_EQ(step_point3(1, 0.5, -2), "(1.0,0.5,-2.0)");
}

// Unlike step_real, which gives "1.0e16", this form leaves a bare mantissa before an exponent, and
// it also has spellings for NaN and infinity.
TEST(RealText, MessageFormHasNoInsertedDecimal) {
  EXPECT_EQ(real_text(1e16), "1e16");
  EXPECT_EQ(real_text(1.0), "1.0");
  EXPECT_EQ(real_text(std::nan("")), "NaN");
  EXPECT_EQ(real_text(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(vec3_text(0, 0, 1e-13), "[0.0, 0.0, 1e-13]");
}

TEST(IntegerTypes, CoverTheIntegerBasedTypesOfEverySchema) {
  for (const char* t : {"IFCINTEGER", "IFCTIMESTAMP", "IFCCOUNTMEASURE", "IFCDAYINWEEKNUMBER",
                        "IFCDAYINMONTHNUMBER", "IFCMONTHINYEARNUMBER", "IFCINTEGERCOUNTRATEMEASURE",
                        "IFCPOSITIVEINTEGER", "IFCYEARNUMBER", "IFCCARDINALPOINTREFERENCE"}) {
    EXPECT_TRUE(is_integer_type(t)) << t;
  }
  // The match is exact on upper case, so "IfcInteger" fails although "IFCINTEGER" passes.
  for (const char* t : {"IFCREAL", "IFCLENGTHMEASURE", "IFCNUMERICMEASURE", "IFCLABEL", "IfcInteger"}) {
    EXPECT_FALSE(is_integer_type(t)) << t;
  }
}

}  // namespace
}  // namespace brenlow::doc
