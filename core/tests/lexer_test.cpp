// STEP lexer: tokens, strings, record headers, argument splitting and the section scanners.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "lexer.h"

using namespace brenlow;
using Kind = StepValue::Kind;

namespace {

struct ValueCase {
  std::string token;
  Kind kind;
  std::string slice;  // Enum / List / Raw payload, or the decoded Text
};

TEST(ParseValue, KindsAndPayloads) {
  const ValueCase cases[] = {
      {"$", Kind::Null, ""},
      {"   ", Kind::Null, ""},
      {"", Kind::Null, ""},
      {"*", Kind::Derived, ""},
      {"$$", Kind::Raw, "$$"},
      {"**", Kind::Raw, "**"},
      {"#", Kind::Raw, "#"},
      {"#-1", Kind::Raw, "#-1"},
      {"#5x", Kind::Raw, "#5x"},
      {"#18446744073709551616", Kind::Raw, "#18446744073709551616"},
      {".T.", Kind::Enum, "T"},
      {" .NOTDEFINED. ", Kind::Enum, "NOTDEFINED"},
      {".T", Kind::Raw, ".T"},
      {"..", Kind::Raw, ".."},
      {"...", Kind::Enum, "."},
      {"(#1,#2)", Kind::List, "#1,#2"},
      {"()", Kind::List, ""},
      {"(#1", Kind::Raw, "(#1"},
      {"IFCLABEL('x')", Kind::Raw, "IFCLABEL('x')"},
      {"1.5E", Kind::Raw, "1.5E"},
      {"1.5.2", Kind::Raw, "1.5.2"},
      {"-", Kind::Raw, "-"},
      {"1,5", Kind::Raw, "1,5"},
      {"inf", Kind::Raw, "inf"},
      {"'abc", Kind::Raw, "'abc"},
      {"''", Kind::Text, ""},
      {"'it''s'", Kind::Text, "it's"},
      // Comments are blanks around a value.
      {" /* a */ $ /*/*/", Kind::Null, ""},
      {"/*c*/'v'", Kind::Text, "v"},
      {"(#1 /* c */)/* ) */", Kind::List, "#1 /* c */"},
      {"IFCLABEL /*c*/('v') /*t*/", Kind::Raw, "IFCLABEL /*c*/('v')"},
      {"/* open", Kind::Raw, "/* open"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.token);
    StepValue v = parse_value(c.token);
    ASSERT_EQ(v.kind(), c.kind);
    if (c.kind == Kind::Text) {
      EXPECT_EQ(v.text(), c.slice);
    } else if (c.kind == Kind::Enum || c.kind == Kind::List || c.kind == Kind::Raw) {
      EXPECT_EQ(v.slice(), c.slice);
    }
  }
}

TEST(SplitTypedParam, KeywordAndValueWithoutBlanksAndComments) {
  struct Case {
    std::string token;
    bool typed;
    std::string keyword, value;
  };
  const Case cases[] = {
      {"IFCLABEL('v')", true, "IFCLABEL", "'v'"},
      {" IFCLABEL /*(*/ ( /* c */ 'v' /*)*/ ) /*t*/", true, "IFCLABEL", "'v'"},
      {"IFCLINEINDEX((1,2))", true, "IFCLINEINDEX", "(1,2)"},
      {"IFCTEXT(')')", true, "IFCTEXT", "')'"},
      {"(1.5)", true, "", "1.5"},
      {"IFCLABEL('v') x", false, "", ""},
      {"IFCLABEL", false, "", ""},
      {"IFCLABEL /* ( */ 'v')", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const std::optional<TypedParam> t = split_typed_param(c.token);
    ASSERT_EQ(t.has_value(), c.typed);
    if (!t) continue;
    EXPECT_EQ(t->keyword, c.keyword);
    EXPECT_EQ(t->value, c.value);
  }
}

TEST(ParseValue, ReferencesAndNumbers) {
  EXPECT_EQ(parse_value("#12").as_ref(), 12u);
  EXPECT_EQ(parse_value("/*a*/ #12 /* b /* c */").as_ref(), 12u);
  EXPECT_EQ(parse_value("#+5").as_ref(), 5u);
  EXPECT_EQ(parse_value(" #18446744073709551615 ").as_ref(), 18446744073709551615ull);

  const std::pair<const char*, double> numbers[] = {
      {"0", 0.0},      {"-3", -3.0},   {"1.", 1.0},        {"+.5", 0.5},
      {"1.5E-3", 1.5e-3}, {"2e+10", 2e10}, {"1E400", INFINITY}, {"-1E-400", -0.0},
  };
  for (auto [text, want] : numbers) {
    SCOPED_TRACE(text);
    StepValue v = parse_value(text);
    ASSERT_TRUE(v.is_real());
    EXPECT_EQ(v.real(), want);
  }
  EXPECT_EQ(parse_value("-inf").real(), -INFINITY);
  EXPECT_EQ(parse_value("+Infinity").real(), INFINITY);
  EXPECT_TRUE(std::isnan(parse_value("+NaN").real()));
}

struct StringCase {
  std::string token;  // with its quotes
  std::string decoded;
};

TEST(DecodeStepString, Escapes) {
  const StringCase cases[] = {
      {"''", ""},
      {"'it''s'", "it's"},
      {"'a\\\\b'", "a\\b"},
      {"'\\S\\D'", "\xC3\x84"},                            // U+00C4
      {"'\\X\\E9'", "\xC3\xA9"},                           // U+00E9
      {"'\\X\\e9x'", "\xC3\xA9x"},                         // lower-case hex digits
      {"'\\X2\\00C400D6\\X0\\'", "\xC3\x84\xC3\x96"},      // U+00C4 U+00D6
      {"'\\X2\\D83DDE00\\X0\\'", "\xF0\x9F\x98\x80"},      // surrogate pair: U+1F600
      {"'\\X2\\D800\\X0\\'", "\xEF\xBF\xBD"},              // unpaired surrogate: U+FFFD
      {"'\\X2\\DE00D83D\\X0\\'", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"'\\X4\\0001F600\\X0\\'", "\xF0\x9F\x98\x80"},
      {"'\\X4\\00110000\\X0\\'", "\xEF\xBF\xBD"},          // beyond U+10FFFF
      {"'\\X2\\00C4zzzz00D6\\X0\\'", "\xC3\x84\xC3\x96"},  // a group that is not hex is skipped
      {"'\\X2\\00410042XYZ'", "AB"},                       // no \X0\: the last three bytes drop
      {"'\\Q\\'", "\\Q\\"},                                // unknown escape stays literal
      {"'\\S\\\x01'", "\\S\\\x01"},                        // \S\ with a control byte: literal
      {"'\xE9'", "\xC3\xA9"},                              // lone Latin-1 byte
      {"'\xC3\xA9'", "\xC3\xA9"},                          // valid UTF-8 kept
      {"'\xE9\xC3\xA9'", "\xC3\xA9\xC3\xA9"},              // invalid lead byte, then valid pair
      {"'a'b'", "a'b"},                                    // lone quote inside is literal
      // \N\ and \F\ add nothing; \P?\ selects the ISO 8859 part of the \S\ escapes after it.
      {"'a\\N\\b\\F\\c'", "abc"},
      {"'\\PE\\\\S\\D'", "\xD0\xA4"},                       // part 5 (Cyrillic): U+0424
      {"'\\PG\\\\S\\a\\PH\\\\S\\`\\PI\\\\S\\P'", "\xCE\xB1\xD7\x90\xC4\x9E"},  // Greek, Hebrew, Turkish
      {"'\\PE\\\\S\\D\\PA\\\\S\\D'", "\xD0\xA4\xC3\x84"},        // back to part 1
      {"'\\PE\\\\X\\C4'", "\xC3\x84"},                      // \X\ is always part 1
      {"'\\PC\\\\S\\%'", "\xEF\xBF\xBD"},                   // a byte part 3 leaves undefined
      {"'\\PJ\\\\S\\D'", "\\PJ\\S\\D"},                     // no part J: a literal backslash
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.token);
    auto d = decode_step_string(c.token);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, c.decoded);
  }
  EXPECT_FALSE(decode_step_string("'").has_value());
  EXPECT_FALSE(decode_step_string("abc").has_value());
  EXPECT_FALSE(decode_step_string("'abc").has_value());
}

TEST(DecodeStepString, LongInvalidRunIsLinear) {
  // 4 MiB of bytes that never form UTF-8: each is taken as Latin-1 without rescanning the run.
  std::string token = "'" + std::string(4u << 20, '\xFF') + "'";
  auto d = decode_step_string(token);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->size(), 8u << 20);
  EXPECT_TRUE(is_valid_utf8(*d));
}

struct HeaderCase {
  std::string text;
  bool parses;
  StepId id;
  std::string keyword;
  std::string args;
};

TEST(ParseRecordHeader, Cases) {
  const HeaderCase cases[] = {
      {"#10=IFCWALL('a',$)", true, 10, "IFCWALL", "'a',$"},
      {"#10 = IFCWALL ('a',$) ", true, 10, "IFCWALL", "'a',$"},
      {"#7=X() /* c */", true, 7, "X", ""},
      {"#7=X(1)/* a *//* b */  ", true, 7, "X", "1"},
      // A comment ends at the first "*/" after its "/*": it may hold "/*" and ")", and "/*/" alone
      // is not closed.
      {"#7=X(1) /*/*/", true, 7, "X", "1"},
      {"#7=X(1) /* a /* b */ ", true, 7, "X", "1"},
      {"#7=X('*/')/* ) */", true, 7, "X", "'*/'"},
      {"#7=X(1) /*/", false, 0, "", ""},
      {"#7=X(1 /* ) */", false, 0, "", ""},
      {"#1=3D(1)", true, 1, "3D", "1"},
      {"#4 /* a */=/*b*/X/* ( */ (1)", true, 4, "X", "1"},  // comments stand where blanks may
      {"#4 /* open = X(1)", false, 0, "", ""},
      {"#18446744073709551617=A(1)", true, 1, "A", "1"},  // modulo 2^64
      {"#5=(A()B())", false, 0, "", ""},
      {"#=X()", false, 0, "", ""},
      {"#1X()", false, 0, "", ""},
      {"#1=X(1) x", false, 0, "", ""},
      {"#1=X(", false, 0, "", ""},
      {"#1=X", false, 0, "", ""},
      {"1=X()", false, 0, "", ""},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_record_header(c.text);
    ASSERT_EQ(r.has_value(), c.parses);
    if (!r) continue;
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->type_name, c.keyword);
    EXPECT_EQ(r->args, c.args);
  }
}

TEST(ParseRecordHeader, IdsOfEveryLength) {
  StepId want = 0;
  for (int digits = 1; digits <= 20; ++digits) {
    want = want * 10 + static_cast<StepId>(digits % 10);
    std::string text = "#";
    for (int k = 1; k <= digits; ++k) text += static_cast<char>('0' + k % 10);
    SCOPED_TRACE(text);
    for (const std::string& rest : {std::string("=A(1)"), std::string(" = A(1)")}) {
      auto r = parse_record_header(text + rest + "                ");
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->id, want);
    }
  }
}

TEST(SplitArgs, Cases) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a, (b, c) ,'x,y'", {"a", "(b, c)", "'x,y'"}},
      {"", {""}},
      {"a,", {"a", ""}},
      {"a),b,c", {"a),b,c"}},
      {"a,'unclosed, b", {"a", "'unclosed, b"}},
      {"'it''s, here',2", {"'it''s, here'", "2"}},
      {" $ , * ", {"$", "*"}},
      // Comments between elements never split a list nor stay on an element; a commented-out
      // element is gone.
      {"(1,2),/*(3,4),(5,6),*/(7,8)", {"(1,2)", "(7,8)"}},
      {"/* a, b */ 1 /* c */, 2", {"1", "2"}},
      {"'/*x*/', 3", {"'/*x*/'", "3"}},
      {"1, 'a*/' /*t*/", {"1", "'a*/'"}},
      {"1, /* unclosed, 2", {"1", "/* unclosed, 2"}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    ArgList got = split_args(text);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]);
  }
  // A reused list is cleared and refilled.
  ArgList list = split_args("1,2,3");
  split_args_into("x", list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], "x");
}

TEST(References, RefListArgRefsCollectRefs) {
  EXPECT_EQ(parse_ref_list("#1, $, (#2), #3, IFCLABEL('#4')"), (std::vector<StepId>{1, 3}));
  ArgList args = split_args("#7,(#8,#9),$");
  EXPECT_EQ(arg_refs(args, 0, false), std::vector<StepId>{7});
  EXPECT_TRUE(arg_refs(args, 0, true).empty());
  EXPECT_EQ(arg_refs(args, 1, true), (std::vector<StepId>{8, 9}));
  EXPECT_TRUE(arg_refs(args, 1, false).empty());
  EXPECT_TRUE(arg_refs(args, 2, true).empty());
  EXPECT_TRUE(arg_refs(args, 3, true).empty());

  EXPECT_EQ(collect_refs("#1=A(#2,'#3',/* #4 */#5,#,#6)"), (std::vector<StepId>{1, 2, 5, 6}));
  EXPECT_EQ(collect_refs("#1,#1,'open #2"), (std::vector<StepId>{1, 1}));
  EXPECT_EQ(collect_refs("#1 /* open #2"), std::vector<StepId>{1});
}

// The character after \S\ belongs to the escape, a quote included: every scanner ends the string
// where the decoder does.
TEST(PageEscape, QuoteAfterItDoesNotEndTheString) {
  struct Case {
    std::string str;  // a string token as written
    std::string decoded;
  };
  const Case cases[] = {
      {R"('Art. 5 \S\' 2')", "Art. 5 \xC2\xA7 2"},
      {R"('Gar\S\C\S\'on')", "Gar\xC3\x83\xC2\xA7on"},
      {R"('\S\'''')", "\xC2\xA7'"},                   // the escape, then a doubled quote
      {R"('a\S\'#7;/*')", "a\xC2\xA7#7;/*"},
      {R"('\\S\')", R"(\S\)"},                         // an escaped backslash, then S\ and the end
      {R"('\S\\S\')", "\xC3\x9CS\\"},                  // \S\\ is one escape; the quote ends
      {R"('\X2\00E7\X0\\S\'')", "\xC3\xA7\xC2\xA7"},  // after \X0\ escapes are read again
      {R"('\X2\00E7\S\')", "\xC3\xA7"},               // none inside the hexadecimal run
      {R"('a\N\\S\'b')", "a\xC2\xA7" "b"},                 // \N\ is one directive, then \S\'
      {R"('\F\\S\'')", "\xC2\xA7"},
      {R"('\PE\\S\'')", "\xD0\x87"},                    // part 5: U+0407
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.str);
    const std::string rec = "#1=X(" + c.str + ",#2);";
    EXPECT_EQ(find_record_end(rec, 0, rec.size()), rec.size() - 1);
    EXPECT_EQ(collect_refs(rec), (std::vector<StepId>{1, 2}));
    auto head = parse_record_header(std::string_view(rec).substr(0, rec.size() - 1));
    ASSERT_TRUE(head.has_value());
    const ArgList args = split_args(head->args);
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], c.str);
    EXPECT_EQ(parse_value(args[0]).text(), c.decoded);
    const std::string src = "DATA;\n" + rec + "\nENDSEC;\n";
    EXPECT_EQ(find_endsec(src, 0), src.size() - 8);
  }
  // A quote right after \S\ is no end: the string stays open.
  const std::string open = R"(#1=X('a\S\');)";
  EXPECT_FALSE(find_record_end(open, 0, open.size()).has_value());
}

TEST(ArgSpan, LocatesArguments) {
  const std::string rec = "#3=IFCWALL('g', $ ,(#1,#2));\n";
  auto span = arg_span(rec, 2);
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(rec.substr(span->first, span->second - span->first), "(#1,#2)");
  EXPECT_EQ(rec.substr(arg_span(rec, 1)->first, 1), "$");
  EXPECT_FALSE(arg_span(rec, 3).has_value());
  EXPECT_FALSE(arg_span("#3=IFCWALL('g',,1);", 1).has_value());  // empty argument
  EXPECT_FALSE(arg_span("#3=(A()B());", 0).has_value());
}

TEST(SectionScanners, DataMarker) {
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {"HEADER;ENDSEC;\nDATA;\n#1=A();", 20},
      {"DATA  \n ;x", 9},
      {"data/* c */;x", 12},
      {"XDATA;DATA;", 11},
      {"DATABASE;", std::nullopt},
      {"'DATA;'", std::nullopt},
      {"/* DATA; */", std::nullopt},
      {"'unclosed DATA;", std::nullopt},
      {"/* unclosed DATA;", std::nullopt},
      {"DATA", std::nullopt},
      // A marker that names its section, with blanks and comments between its tokens.
      {"DATA('a',('IFC4'));#1=A();", 19},
      {"data /*(*/ ( ' );(' , ( 'IFC4' ) ) /*;*/ ;x", 42},
      {"DATA('a',('IFC4'))x;DATA;", 25},  // a stray byte before the ';'
      {"DATA('a',('IFC4');DATA;", 23},    // a list never holds a bare ';'
      {"DATA('a;", std::nullopt},
      {"DATA((((", std::nullopt},
  };
  for (const auto& [src, want] : cases) {
    SCOPED_TRACE(src);
    EXPECT_EQ(find_data_marker(src), want);
  }
}

TEST(SectionScanners, MalformedDataMarker) {
  using Fault = MalformedDataMarker::Fault;
  struct Case {
    std::string src;
    std::optional<std::tuple<std::size_t, Fault, std::size_t, std::size_t>> want;  // keyword, fault, at, stop
  };
  const Case cases[] = {
      {"ENDSEC;DATA('a',('IFC4'))\n#1=A();", {{7, Fault::NoSemicolon, 26, 26}}},
      {"ENDSEC;data /* ; */", {{7, Fault::NoSemicolon, 19, 19}}},  // the bytes end
      {"ENDSEC;DATA('a',('IFC4');#1=A();", {{7, Fault::ListNotClosed, 11, 24}}},
      {"DATA('a", {{0, Fault::ListNotClosed, 4, 7}}},
      // Not a DATA keyword: inside an identifier, a string or a comment.
      {"XDATA DATABASE DATA_1 'DATA' /* DATA */ .DATA.", std::nullopt},
      {"ISO-10303-21;HEADER;ENDSEC;", std::nullopt},
  };
  for (const auto& [src, want] : cases) {
    SCOPED_TRACE(src);
    const std::optional<MalformedDataMarker> m = find_malformed_data_marker(src);
    ASSERT_EQ(m.has_value(), want.has_value());
    if (!m) continue;
    EXPECT_EQ(std::tuple(m->keyword, m->fault, m->at, m->stop), *want);
  }
  const std::string src = "ENDSEC;DATA\x01";
  EXPECT_EQ(malformed_data_marker_message(src, *find_malformed_data_marker(src)),
            "the DATA section marker at byte offset 7 is malformed: found '\\u{1}' (0x01) at byte offset 11 where "
            "the `;` that ends it was expected. Without a well-formed marker (`DATA;` or `DATA(...);`) the DATA "
            "section cannot be located, and its records are not read.");
  // The refusal names what is wrong: a section cut short, a malformed marker, several sections.
  EXPECT_EQ(refused_ifc_words(missing_endsec_message(10)), "a truncated IFC");
  EXPECT_EQ(refused_ifc_words(malformed_data_marker_message(src, *find_malformed_data_marker(src))),
            "a malformed IFC");
  EXPECT_EQ(refused_ifc_words(second_data_section_message(40)), "an IFC in several DATA sections");
}

TEST(SectionScanners, DataMarkerInsideHeader) {
  // The HEADER keyword, and the ENDSEC that closes it after the DATA keyword ("at" in the text).
  const std::pair<std::string, std::optional<std::pair<std::size_t, std::size_t>>> cases[] = {
      {"ISO-10303-21;HEADER;DATA;FILE_SCHEMA(('IFC4'));ENDSEC;DATA;", {{13, 47}}},
      {"header /* c */ ; DATA; 'ENDSEC' /* ENDSEC */ XENDSEC endsec;", {{0, 53}}},
      {"HEADER;ENDSEC;DATA;", std::nullopt},
      {"HEADER;EndSec;DATA;ENDSEC;", std::nullopt},  // closed in any case
      {"HEADER;DATA;#1=A();", std::nullopt},          // never closed
      {"DATA;ENDSEC;", std::nullopt},                 // no HEADER
      {"HEADER DATA;ENDSEC;", std::nullopt},          // no ';' after the keyword
      {"'HEADER;' DATA;ENDSEC;", std::nullopt},
      {"XHEADER;DATA;ENDSEC;", std::nullopt},
  };
  for (const auto& [src, want] : cases) {
    SCOPED_TRACE(src);
    const std::optional<DataMarker> m = first_data_marker(src);
    ASSERT_TRUE(m.has_value());
    const std::optional<EnclosingHeader> h = header_around(src, m->keyword);
    ASSERT_EQ(h.has_value(), want.has_value());
    if (h) {
      EXPECT_EQ(std::pair(h->header, h->endsec), *want);
    }
  }
  EXPECT_EQ(refused_ifc_words(misplaced_data_marker_message(20, {13, 47})), "a malformed IFC");
}

TEST(SectionScanners, LocatedDataSection) {
  using M = DataSection::Marker;
  struct Case {
    std::string src;
    M marker;
    std::size_t offset, keyword;
    std::optional<std::size_t> entries_end;  // where the HEADER entries may stand up to
  };
  const Case cases[] = {
      {"ISO-10303-21;HEADER;ENDSEC;DATA;#1=A();ENDSEC;", M::Found, 32, 27, 32},
      {"HEADER;FILE_NAME();DATA;FILE_SCHEMA(('IFC4'));ENDSEC;#1=A();", M::InHeader, 24, 19, 46},
      {"HEADER;DATA;#1=A();", M::Found, 12, 7, 12},  // a HEADER never closed: the marker closes it
      {"HEADER;ENDSEC;DATA('a'\n#1=A();", M::Malformed, 0, 0, std::nullopt},
      {"HEADER;ENDSEC;'DATA;' /* DATA; */", M::Missing, 0, 0, std::nullopt},
  };
  for (const auto& [src, marker, offset, keyword, entries_end] : cases) {
    SCOPED_TRACE(src);
    const DataSection s = locate_data_section(src);
    EXPECT_EQ(s.marker, marker);
    EXPECT_EQ(s.offset, offset);
    EXPECT_EQ(s.header_entries_end(), entries_end);
    if (s.has_marker()) {
      EXPECT_EQ(s.keyword, keyword);
    }
  }
  // The section's fault comes from where it stands, whatever the walk from there met; a marker
  // inside the HEADER is at fault only when the walk from it does not end well.
  const std::string in_header = "HEADER;DATA;FILE_SCHEMA(('IFC4'));ENDSEC;";
  const DataSection s = locate_data_section(in_header);
  EXPECT_EQ(data_section_problem(in_header, s, DataWalkEnd{}), std::nullopt);
  EXPECT_EQ(data_section_problem(in_header, s, {DataWalkEnd::Kind::StreamStopped, 12, 'F', 0}),
            misplaced_data_marker_message(7, {0, 34}));
  const std::string malformed = "HEADER;ENDSEC;DATA x";
  EXPECT_EQ(data_section_problem(malformed, locate_data_section(malformed), DataWalkEnd{}),
            malformed_data_marker_message(malformed, *find_malformed_data_marker(malformed)));
  EXPECT_EQ(data_section_problem("#1=A();", locate_data_section("#1=A();"), DataWalkEnd{}),
            missing_data_marker_message());
}

TEST(SectionScanners, SecondDataSection) {
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {"ENDSEC;DATA;", 7},
      {"endsec /* c */ ; \n data('b',('IFC4'));", 19},
      {"ENDSEC;\nEND-ISO-10303-21;", std::nullopt},
      {"ENDSEC;DATABASE;", std::nullopt},
      {"ENDSEC DATA;", std::nullopt},  // no ';' after ENDSEC
      {"ENDSEC;'DATA;'", std::nullopt},
      {"ENDSEC;/* DATA; */", std::nullopt},
      {"ENDSEC;DATA", 7},
      {"ENDSE", std::nullopt},
  };
  for (const auto& [src, want] : cases) {
    SCOPED_TRACE(src);
    EXPECT_EQ(next_data_section(src, 0), want);
  }
}

TEST(SectionScanners, EndsecAndRecordEnd) {
  EXPECT_EQ(find_endsec("a endsec ENDSEC;", 0), 9u);
  EXPECT_EQ(find_endsec("'ENDSEC' /* ENDSEC */ XENDSECY", 0), 23u);
  EXPECT_EQ(find_endsec("'ENDSEC", 0), 7u);  // unclosed string: the source length
  EXPECT_EQ(find_endsec("abc", 0), 3u);

  const std::string rec = "#1=A('x;y',/* ; */1);#2";
  EXPECT_EQ(find_record_end(rec, 0, rec.size()), 20u);
  EXPECT_EQ(find_record_end(rec, 0, 20), std::nullopt);
  EXPECT_EQ(find_record_end("#1=A('x;", 0, 100), std::nullopt);
  EXPECT_EQ(find_record_end("#1=A(/* ;", 0, 100), std::nullopt);
  EXPECT_EQ(find_record_end("#1=A(1/2);", 0, 100), 9u);

  EXPECT_EQ(skip_blanks_and_comments("  /* a */ /**/\t#", 0, 16), 15u);
  EXPECT_EQ(skip_blanks_and_comments("  /* open", 0, 9), 9u);
  EXPECT_EQ(skip_blanks_and_comments("  #", 0, 1), 1u);
}

TEST(SectionScanners, TheEndMarkerEndsTheFileWithOrWithoutItsSemicolon) {
  // What an edit writes after the DATA section: up to the end returned, then the line break.
  const struct {
    std::string after;  // what follows "ENDSEC;\n"
    std::string kept;
    std::string line_break;
  } cases[] = {
      {"END-ISO-10303-21;\n#9=A();\n", "END-ISO-10303-21;\n", ""},
      {"END-ISO-10303-21 /* c */ ;\r\n#9=A();\n", "END-ISO-10303-21 /* c */ ;\r\n", ""},
      {"END-ISO-10303-21\n#9=A();\n", "END-ISO-10303-21\n", ""},
      {"end-iso-10303-21\n#9=A();", "end-iso-10303-21\n", ""},
      {"END-ISO-10303-21 x\r\n#9=A();\n", "END-ISO-10303-21", "\r\n"},
      {"END-ISO-10303-21;x\n", "END-ISO-10303-21;", "\n"},
      {"END-ISO-10303-21;x", "END-ISO-10303-21;", ""},
      {"END-ISO-10303-21;\n\n \n", "END-ISO-10303-21;\n\n \n", ""},
      {"'END-ISO-10303-21' /* END-ISO-10303-21 */ END-ISO-10303-21X\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    const std::string src = "ENDSEC;\n" + c.after;
    const std::size_t end = exchange_end(src, 0);
    EXPECT_EQ(src.substr(8, end - 8), c.kept.empty() ? c.after : c.kept);
    EXPECT_EQ(end_line_break(src, end), c.line_break);
  }
  // A DATA section after the marker opens none, with or without the marker's ';'.
  EXPECT_EQ(find_data_marker("HEADER;ENDSEC;\nEND-ISO-10303-21\nDATA;#1=A();ENDSEC;"), std::nullopt);
}

TEST(SectionScanners, RecordsOutsideTheSectionAreRefused) {
  // A section read to its end: records before its marker, or between its ENDSEC and the end
  // marker, are read by no reader. Strings, comments, references and what follows the end
  // marker hold none.
  const std::string head = "ISO-10303-21;HEADER;FILE_NAME('#1=A();',/* #2=B(); */'');ENDSEC;";
  const struct {
    std::string src;
    std::size_t count;
    std::string first;  // the text at the first record outside
  } cases[] = {
      {head + "DATA;#5=C();ENDSEC;END-ISO-10303-21;#6=D();", 0, ""},
      {head + "#3 /* c */ = A(#4);#4=(B());DATA;#5=C();ENDSEC;END-ISO-10303-21;", 2, "#3 "},
      {head + "DATA;#5=C();ENDSEC;'#6=D();';#7=E(#5);END-ISO-10303-21", 1, "#7="},
      {head + "DATA;#5=C();endsec;#6=D();ENDSEC;\nEND-ISO-10303-21 #7=E();", 1, "#6="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    const DataSection section = locate_data_section(c.src);
    const DataWalkEnd end = walk_data_records(c.src, section.offset, [](const RawRecord&) {});
    ASSERT_EQ(end.kind, DataWalkEnd::Kind::Complete);
    const std::optional<std::string> problem = data_section_problem(c.src, section, end);
    if (c.count == 0) {
      EXPECT_EQ(problem, std::nullopt);
      continue;
    }
    const std::size_t first = c.src.find(c.first, head.size());
    EXPECT_EQ(problem, records_outside_section_message(c.count, first));
    EXPECT_EQ(refused_ifc_words(*problem), "a malformed IFC");
  }
  EXPECT_EQ(records_outside_section_message(2, 40),
            "a record stands outside the DATA section at byte offset 40 (2 records outside it in all): the records "
            "of a model are read only between its DATA section's marker and the `ENDSEC` that closes the section, "
            "and a model read without them would leave them out of every result and every edit.");
}

// The section walk that both DATA scans use, in particular where it ends.
struct WalkCase {
  std::string data;  // the DATA section body, after "DATA;"
  std::vector<StepId> ids;
  DataWalkEnd::Kind end;
  std::size_t offset;  // from the start of `data`, for an early end
};

TEST(WalkDataRecords, EndsAndSkips) {
  using K = DataWalkEnd::Kind;
  const WalkCase cases[] = {
      {"\n#1=A();\n#2=B('x;y');\nENDSEC;\n#3=C();", {1, 2}, K::Complete, 0},
      {"#1=A();EndSec;#2=B();", {1}, K::Complete, 0},
      {"#1=A();/* ENDSEC */#2=B();'", {1, 2}, K::StreamStopped, 26},
      {"#1=A();;#2=B();", {1}, K::StreamStopped, 7},
      {"#1=A();\n#2=B(1,", {1}, K::Unterminated, 8},
      {"#1=A(ENDSEC);", {}, K::Unterminated, 0},
      {"#1=XENDSECY(1);", {}, K::Unterminated, 0},
      {"#1=A('ENDSEC');", {1}, K::MissingEndsec, 15},
      {"#5=(A()B());#6=C();ENDSEC;", {6}, K::Complete, 0},
      {"#1=A(); /* open comment", {1}, K::MissingEndsec, 23},
      {"#1=A();/*\nENDSEC;*/", {1}, K::MissingEndsec, 19},
      {"#1=A();\n#2=B(1,\nEND-ISO-10303-21;\n", {1}, K::MissingEndsec, 34},
      {"#1=A();\n#2=B('open string);", {1}, K::Unterminated, 8},
      {"", {}, K::MissingEndsec, 0},
      // Text from a '#' to its ';' that is no record stops the walk; a complex instance does not.
      {"#1=A();\n#\n#2=B();ENDSEC;", {1}, K::Malformed, 8},
      {"#1=A();\n#999\n#2=B();ENDSEC;", {1}, K::Malformed, 8},
      {"#1=A()\n#2=B();#3=C();ENDSEC;", {}, K::Malformed, 0},
      {"#1=A('=');#2=B(/* = */);#3=C(1)/*x*/ ;ENDSEC;", {1, 2, 3}, K::Complete, 0},
      {"#1=A() x;#2=B();ENDSEC;", {}, K::Malformed, 0},
      {"#5=(A()B(#1))\n#6=C();ENDSEC;", {}, K::Malformed, 0},
      {"#5 = ( A ( '=;' ) /* c */ B ( ) ) ;#6=C();ENDSEC;", {6}, K::Complete, 0},
      {"#5=();#6=C();ENDSEC;", {}, K::Malformed, 0},
      // A last record without its ';' before ENDSEC is named, and so is one with a closed string
      // after a list: the quotes after such a fault are not paired as strings in search of ENDSEC.
      {"#1=A();\n#2=B(1)\nENDSEC;", {1}, K::Unterminated, 8},
      {"#1=A();\n#5=(B()C()) /* c */ endsec;", {1}, K::Unterminated, 8},
      {"#1=A((1.,2.)'x');\n#2=B();ENDSEC;", {}, K::Malformed, 0},
      {"#1=A(1)'x';\n#2=B();ENDSEC;", {}, K::Malformed, 0},
      {"#1=A(L('v')'x');\n#2=B();ENDSEC;", {}, K::Malformed, 0},
      {"#1=A($'x'),'y';\n#2=B();\nendsec;", {}, K::Malformed, 0},
      // Bytes that hold no ENDSEC at all: a model cut short.
      {"#1=A((1.,2.)'x", {}, K::MissingEndsec, 14},
      {"#1=A(1)'x';\n#2=B('y');", {}, K::MissingEndsec, 22},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string src = "DATA;" + c.data;
    std::vector<StepId> ids;
    DataWalkEnd end = walk_data_records(src, 5, [&](const RawRecord& r) { ids.push_back(r.id); });
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(end.kind, c.end);
    if (c.end != K::Complete) {
      EXPECT_EQ(end.offset, c.offset + 5);
    }
  }
}

TEST(WalkDataRecords, ARecordEndsAtTheParenthesisThatClosesItsList) {
  // Only blanks and comments may stand between a record's closing ')' and its ';'. A quote after it
  // opens a string that a quote in a later comment would close, taking every record between as text
  // of this one; text there is refused, at the record's '#', however it continues.
  using K = DataWalkEnd::Kind;
  const std::string later = "\n#2=B('x');\n#3=C(/* ' */);\n#4=D();ENDSEC;";
  const WalkCase cases[] = {
      {"#1=A(1)';" + later, {}, K::Malformed, 0},
      {"#1=A(1),';" + later, {}, K::Malformed, 0},
      {"#1=A(1) x '" + later, {}, K::Malformed, 0},
      {"#0=Z();#1=A((1,2),(3))(4);" + later, {0}, K::Malformed, 7},
      {"#1=A(1)/* ' */(';" + later, {}, K::Malformed, 0},
      // The quote opens no string, also where no later quote would close one.
      {"#1=A(1)';\n#2=B();ENDSEC;", {}, K::Malformed, 0},
      // A ';' inside a list ends no record; nor does a quote right after a list open a string,
      // inside a complex instance too.
      {"#1=A(('a',$,(#10,#11),#21);" + later, {}, K::Malformed, 0},
      {"#1=A((1,2)\n#2=B(3);ENDSEC;", {}, K::Malformed, 0},
      {"#1=A(($,'M',3)';" + later, {}, K::Malformed, 0},
      {"#1=A((1) /* c */ 'x');" + later, {}, K::Malformed, 0},
      {"#5=(A((1)B());" + later, {}, K::Malformed, 0},
      {"#5=(A()B())';" + later, {}, K::Malformed, 0},
      // Lists, strings and comments that hold parentheses, and comments after the ')'.
      {"#1=A((1,2),(3,(4)),')(',/* ) */$) /* ( ' */ ;#2=B(')');ENDSEC;", {1, 2}, K::Complete, 0},
      // Strings after a '(' or a ',', with blanks and comments between.
      {"#1=A( 'a' , /* ) */ 'b',(/**/ /* ) */'c'),X('d'));#5=(P( 'e')Q(/**/'f'));ENDSEC;", {1}, K::Complete, 0},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string src = "DATA;" + c.data;
    std::vector<StepId> ids;
    const DataWalkEnd end = walk_data_records(src, 5, [&](const RawRecord& r) { ids.push_back(r.id); });
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(end.kind, c.end);
    if (c.end != K::Complete) {
      EXPECT_EQ(end.offset, c.offset + 5);
    }
    if (c.end == K::Malformed) {
      EXPECT_EQ(data_walk_end_message(end).rfind(
                    fmt::format("DATA section record starting at byte offset {} does not close as a record", end.offset), 0),
                0u);
    }
  }
  // The list count across the scan's 16- and 32-byte blocks: the closing ')' at every offset in a
  // block, after lists that close and open again within a block and lists deeper than a block.
  for (std::size_t pad = 0; pad < 70; ++pad) {
    SCOPED_TRACE(pad);
    const std::string args = std::string(pad % 7, ' ') + "(" + std::string(pad, '(') + "1." + std::string(pad, ')') +
                             ")," + [&] {
                               std::string list;
                               for (std::size_t k = 0; k < pad; ++k) list += "(#" + std::to_string(k) + ",2.),";
                               return list;
                             }() + "$";
    const std::string good = "DATA;#7=IFCX(" + args + ");\n#8=B();ENDSEC;";
    std::vector<std::string> read;
    EXPECT_EQ(walk_data_records(good, 5, [&](const RawRecord& r) { read.emplace_back(r.args); }).kind, K::Complete);
    EXPECT_EQ(read, (std::vector<std::string>{args, ""}));
    const std::string stray = "DATA;#7=IFCX(" + args + ")(1)';\n#8=B();\n#9=C(/* ' */);ENDSEC;";
    const DataWalkEnd end = walk_data_records(stray, 5, [](const RawRecord&) {});
    EXPECT_EQ(end.kind, K::Malformed);
    EXPECT_EQ(end.offset, 5u);
  }
  // Where a string may begin, at every offset in a block: after a ',' it is read; after '$' the
  // quote is refused where it stands.
  for (std::size_t pad = 0; pad < 70; ++pad) {
    SCOPED_TRACE(pad);
    const std::string head = "DATA;#7=IFCX(" + std::string(pad, '1') + ",";
    const std::string good = head + "'x',$);\n#8=B(/* ' */);ENDSEC;";
    std::vector<StepId> ids;
    EXPECT_EQ(walk_data_records(good, 5, [&](const RawRecord& r) { ids.push_back(r.id); }).kind, K::Complete);
    EXPECT_EQ(ids, (std::vector<StepId>{7, 8}));
    const std::string stray = head + "$'x');\n#8=B();\n#9=C(/* ' */);ENDSEC;";
    const DataWalkEnd end = walk_data_records(stray, 5, [](const RawRecord&) {});
    EXPECT_EQ(end.kind, K::Malformed);
    EXPECT_EQ(static_cast<MalformedRecord>(end.byte), MalformedRecord::StrayQuote);
    EXPECT_EQ(end.length, head.size() + 1);
  }
}

TEST(WalkDataRecords, ARecordThatDoesNotCloseIsRefusedAsMalformedSayingWhy) {
  // Where the record stops being one: the text after its ')', the ';' met inside a list (and the
  // innermost list open there), or the quote right after a list.
  using F = MalformedRecord;
  const std::string later = "\n#2=B('x');\n#3=C($ /* it's */);\nENDSEC;";
  const struct {
    std::string data;
    F fault;
    std::string at;    // the text that starts where the fault lies
    std::string list;  // ListOpen: the text that starts with the innermost open list
    std::string what;
  } cases[] = {
      {"#1=A(1)';" + later, F::TextAfterList, "';", "", "found '\\'' (0x27) at byte offset 12 after the `)`"},
      {"#1=A(1) /* ' */ x ;" + later, F::TextAfterList, "x ;", "", "found 'x' (0x78) at byte offset 21 after"},
      {"#1=A(('a',$,(#10,#11),#21);" + later, F::ListOpen, ";", "(('a'", "the list that opens at byte offset 9 is "
                                                                        "not closed before the `;` at byte offset 31"},
      {"#1=A((1,'(')/* ( */ ,(2;" + later, F::ListOpen, ";", "(2", "the list that opens at byte offset 26"},
      {"#1=A(($,'M',3)';" + later, F::StrayQuote, "';", "", "a quote at byte offset 19 follows the `)` that closes a list"},
      {"#1=A(1,(2) /* , */ 'x');" + later, F::StrayQuote, "'x", "", "a quote at byte offset 24 follows"},
      // A string begins only where a parameter begins: after a '(' or a ',', blanks and comments
      // between. A quote after any other token, or inside a binary or an enumeration, opens none.
      {"#1=A($,$');" + later, F::StrayQuote, "');", "", "a quote at byte offset 13 follows '$' (0x24) at byte offset 12, "
                                                       "where no parameter begins: a string begins only after a `(` or a `,`."},
      {"#1=A(1.'x');" + later, F::StrayQuote, "'x", "", "a quote at byte offset 12 follows '.' (0x2E) at byte offset 11,"},
      {"#1=A((1.,2.'));" + later, F::StrayQuote, "')", "", "a quote at byte offset 16 follows '.' (0x2E) at byte offset 15,"},
      {"#1=A(#46 /* c */ 'x');" + later, F::StrayQuote, "'x", "", "a quote at byte offset 22 follows '6' (0x36) at byte offset 12,"},
      {"#1=A(.T.'x');" + later, F::StrayQuote, "'x", "", "a quote at byte offset 13 follows '.' (0x2E) at byte offset 12,"},
      {"#1=A(IFCLABEL'x');" + later, F::StrayQuote, "'x", "", "a quote at byte offset 18 follows 'L' (0x4C) at byte offset 17,"},
      {"#1=A(\"0F'0\");" + later, F::StrayQuote, "'0", "", "a quote at byte offset 13 follows 'F' (0x46) at byte offset 12,"},
      {"#1=A(.BO'TH.);" + later, F::StrayQuote, "'TH", "", "a quote at byte offset 13 follows 'O' (0x4F) at byte offset 12,"},
      {"#1=(A(1)B($'x'));" + later, F::StrayQuote, "'x", "", "a quote at byte offset 16 follows '$' (0x24) at byte offset 15,"},
      {"#1=A('a' /* c */ 'b');" + later, F::StrayQuote, "'b", "", "a quote at byte offset 22 follows the string that "
                                                                  "opens at byte offset 10, where no parameter begins"},
      // A string that a doubled quote or a \S\ escape leaves open runs on over its record's ';' to a
      // later quote; the text after that quote tells it, where only a ',' or a ')' may stand, after a
      // quote in a later comment too.
      {"#1=A('M'',$);" + later, F::TextAfterString, "x')", "",
       "the string that opens at byte offset 10 runs on over the `;` at byte offset 17 and is followed by 'x' (0x78) at "
       "byte offset 25, where only a `,` or a `)` may follow it"},
      {"#1=A('\\S\\',$);" + later, F::TextAfterString, "x')", "",
       "the string that opens at byte offset 10 runs on over the `;` at byte offset 18 and is followed by 'x'"},
      {"#1=A('M'',$);\n#2=B(1);\n#3=C($ /* it's */);\nENDSEC;", F::TextAfterString, "s */", "",
       "the string that opens at byte offset 10 runs on over the `;` at byte offset 17 and is followed by 's' (0x73) at "
       "byte offset 41,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string src = "DATA;" + c.data;
    const DataWalkEnd end = walk_data_records(src, 5, [](const RawRecord&) {});
    ASSERT_EQ(end.kind, DataWalkEnd::Kind::Malformed);
    EXPECT_EQ(end.offset, 5u);
    EXPECT_EQ(static_cast<F>(end.byte), c.fault);
    EXPECT_EQ(end.length, src.find(c.at, 5));
    if (!c.list.empty()) EXPECT_EQ(end.list, src.find(c.list, 5));
    const std::string message = data_walk_end_message(end);
    EXPECT_EQ(message.rfind("DATA section record starting at byte offset 5 does not close as a record: " + c.what, 0), 0u)
        << message;
    EXPECT_NE(message.find("the model is malformed."), std::string::npos) << message;
    EXPECT_EQ(refused_ifc_words(message), "a malformed IFC");
  }
  // A file cut inside a list, with text appended after the cut, is truncated: no ENDSEC follows.
  const std::string cut = "DATA;#1=A();\n#2=B((1,\nEND-ISO-10303-21;\n";
  EXPECT_EQ(walk_data_records(cut, 5, [](const RawRecord&) {}).kind, DataWalkEnd::Kind::MissingEndsec);
  EXPECT_EQ(refused_ifc_words(data_walk_end_message({DataWalkEnd::Kind::Unterminated, 42, 0, 0})), "a truncated IFC");
}

TEST(WalkDataRecords, AnEqualsInTheArgumentsIsToldByWhereItStands) {
  // An '=' inside an enumeration or a binary breaks that record; anywhere else it is the head of
  // a record run into this one by a lost ';'. The offset is that of the '='.
  using F = MalformedRecord;
  const struct {
    std::string data;
    F fault;
    std::string what;  // the words of the message that tell the fault
  } cases[] = {
      {"#1=A(.X=Y.);ENDSEC;", F::EqualsInEnum, "holds an `=` inside an enumeration"},
      {"#1=A(1, .X=.,'=');ENDSEC;", F::EqualsInEnum, "holds an `=` inside an enumeration"},
      {"#1=A((.X.,.Y=Z.));ENDSEC;", F::EqualsInEnum, "holds an `=` inside an enumeration"},
      {"#1=A(\"0A=\");ENDSEC;", F::EqualsInBinary, "holds an `=` inside a binary"},
      {"#1=A('a',\"0=\",.B.);ENDSEC;", F::EqualsInBinary, "holds an `=` inside a binary"},
      // The parts of a complex instance, and a record whose text does not close, alike.
      {"#1=(A(.X=Y.)B());ENDSEC;", F::EqualsInEnum, "holds an `=` inside an enumeration"},
      {"#1=(A()B(1,(.X=.)));ENDSEC;", F::EqualsInEnum, "holds an `=` inside an enumeration"},
      {"#1=(A(\"0=\")B());ENDSEC;", F::EqualsInBinary, "holds an `=` inside a binary"},
      {"#1=A(.X=Y.)z;ENDSEC;", F::EqualsInEnum, "holds an `=` inside an enumeration"},
      {"#1=A(.X.)\n#2=B();ENDSEC;", F::HeadInArgs, "runs into the next record"},
      {"#1=A(1.5,'.x',\"0A\")#2=B();ENDSEC;", F::HeadInArgs, "runs into the next record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string src = "DATA;" + c.data;
    const DataWalkEnd end = walk_data_records(src, 5, [](const RawRecord&) {});
    ASSERT_EQ(end.kind, DataWalkEnd::Kind::Malformed);
    EXPECT_EQ(end.offset, 5u);
    EXPECT_EQ(static_cast<F>(end.byte), c.fault);
    EXPECT_EQ(end.length, src.find('=', 8));
    const std::string message = data_walk_end_message(end);
    EXPECT_EQ(message.rfind("DATA section record starting at byte offset 5 " + c.what, 0), 0u) << message;
    EXPECT_NE(message.find(fmt::format("(`=` at byte offset {})", end.length)), std::string::npos) << message;
    EXPECT_EQ(message.find("the `;` that ends it is missing") == std::string::npos, c.fault != F::HeadInArgs);
  }
}

TEST(WalkDataRecords, Messages) {
  EXPECT_EQ(data_walk_end_message(DataWalkEnd{}), "");
  EXPECT_EQ(data_walk_end_message({DataWalkEnd::Kind::Unterminated, 42, 0, 0}),
            "DATA section record starting at byte offset 42 has no terminating `;` before the end of "
            "the section — the model is truncated at that record.");
  EXPECT_EQ(data_walk_end_message({DataWalkEnd::Kind::MissingEndsec, 7, 0, 0}),
            "DATA section reaches the end of the model's bytes (offset 7) without `ENDSEC` — the model is "
            "truncated and records may be missing (a file cut short, or an unclosed `/*` comment hiding the "
            "records after it, is the usual cause).");
  const std::pair<unsigned char, std::string> bytes[] = {
      {';', "';' (0x3B)"},   {'\'', "'\\'' (0x27)"}, {'\\', "'\\\\' (0x5C)"}, {0, "'\\0' (0x00)"},
      {0x01, "'\\u{1}' (0x01)"}, {0x7F, "'\\u{7f}' (0x7F)"}, {0x9F, "'\\u{9f}' (0x9F)"},
      {0xE9, "'\xC3\xA9' (0xE9)"},
  };
  for (const auto& [b, shown] : bytes) {
    SCOPED_TRACE(shown);
    EXPECT_EQ(data_walk_end_message({DataWalkEnd::Kind::StreamStopped, 7, b, 0}),
              "DATA section record stream stopped at byte offset 7: found " + shown +
                  " where a record (`#`) or `ENDSEC` was expected. Every entity after this offset was "
                  "NOT parsed — the model is truncated (a doubled `;;` or a stray byte written "
                  "mid-stream is the usual cause).");
  }
}

}  // namespace

namespace {

TEST(TrimUnicodeWhitespace, TrimsAndNeverReadsPastACutSequence) {
  using brenlow::trim_unicode_whitespace;
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0 IFC4\xE3\x80\x80\t"), "IFC4");
  EXPECT_EQ(trim_unicode_whitespace(" \xE2\x80\x83 "), "");
  // Lead bytes whose sequence the text cuts off stay as they are; each input is copied to a heap
  // block of its exact size so the sanitizers see any read past the end.
  const std::pair<std::string, std::string> cases[] = {
      {" a\xE3", "a\xE3"}, {"\xF0\x9F", "\xF0\x9F"}, {"\xC2", "\xC2"}, {"\xE2\x80", "\xE2\x80"}};
  for (const auto& [in, out] : cases) {
    std::unique_ptr<char[]> heap(new char[in.size()]);
    std::memcpy(heap.get(), in.data(), in.size());
    EXPECT_EQ(trim_unicode_whitespace(std::string_view(heap.get(), in.size())), out);
  }
}

}  // namespace
