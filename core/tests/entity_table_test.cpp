// EntityTable scan (records, ids in file order, duplicates, truncation) and the GlobalId index.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "entity_table.h"
#include "parallel_fixture.h"
#include "util/result.h"

using namespace brenlow;

namespace {

// Ends right after the line break of the DATA marker, so kHead.size() is the offset of the first
// record. Offsets expected in messages are counted from there.
const std::string kHead = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n";

std::string model(const std::string& data) { return kHead + data + "ENDSEC;\nEND-ISO-10303-21;\n"; }

std::string keyword_of(const EntityTable& t, StepId id) {
  auto r = get_record(t, id);
  return r ? std::string(r->keyword) : "<none>";
}

const std::string kMissingMarker =
    "no `DATA;` section marker found — scanning from byte 0. If this is an IFC file it is malformed or "
    "truncated in its header; entity coverage is not trustworthy.";

// Builds the expected message for a walk that met something other than a record or ENDSEC. The
// offset counts from the start of the source, not of the section, and `shown` is the byte in
// quotes followed by its hex value.
std::string stream_stopped(std::size_t offset, const std::string& shown) {
  return "DATA section record stream stopped at byte offset " + std::to_string(offset) + ": found " + shown +
         " where a record (`#`) or `ENDSEC` was expected. Every entity after this offset was NOT parsed — "
         "the model is truncated (a doubled `;;` or a stray byte written mid-stream is the usual cause).";
}

TEST(EntityTable, RecordsAndLookups) {
  // The source is a named local because the table hands out views into it, so it has to outlive
  // every lookup below.
  const std::string src = model("#1=IFCWALL('a',$);\n#20 = IFCDOOR ( 'b' ) /* c */;\n#3=(A()B());\n#4=ifcwall();\n");
  EntityTable t = build_entity_table(src);
  EXPECT_EQ(t.ids, (std::vector<StepId>{1, 20, 4}));  // the complex instance is not there
  EXPECT_FALSE(t.truncation.has_value());
  EXPECT_TRUE(t.warnings.empty());
  EXPECT_EQ(t.size(), 3u);

  auto r = get_record(t, 20);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->keyword, "IFCDOOR");
  // The argument text is what stands between the outer parentheses, with its blanks kept. The
  // comment before the semicolon belongs to neither the keyword nor the arguments.
  EXPECT_EQ(r->args, " 'b' ");
  auto raw = get_raw_record(t, 1);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->id, 1u);
  EXPECT_EQ(raw->args, "'a',$");
  EXPECT_FALSE(get_record(t, 3).has_value());
  EXPECT_FALSE(get_record(t, 2).has_value());
  // An id far above any in the file must read as absent rather than index past the end of a lookup
  // table.
  EXPECT_FALSE(get_record(t, StepId{1} << 40).has_value());
}

// The ids include 2^64 - 1 and 2^62, far too large for a table indexed directly by id, so another
// form of lookup has to answer. The ids still come back in file order, not sorted.
TEST(EntityTable, SparseIdsAreLookedUpToo) {
  const std::string src1 = model("#18446744073709551615=A(1);\n#7=B(2);\n#4611686018427387904=C(3);\n");
  EntityTable t = build_entity_table(src1);
  EXPECT_EQ(t.ids, (std::vector<StepId>{18446744073709551615ull, 7, 4611686018427387904ull}));
  EXPECT_EQ(keyword_of(t, 18446744073709551615ull), "A");
  EXPECT_EQ(keyword_of(t, 7), "B");
  EXPECT_EQ(keyword_of(t, 4611686018427387904ull), "C");
  EXPECT_EQ(keyword_of(t, 8), "<none>");
}

TEST(EntityTable, DuplicateIdsLastWinsAndAreListed) {
  const std::string src2 = model("#5=IFCWALL('w');\n#6=X();\n#5=IFCDOOR('d');\n");
  EntityTable t = build_entity_table(src2);
  EXPECT_EQ(keyword_of(t, 5), "IFCDOOR");
  // The id keeps the place of its first copy while the record read for it is the last one, so #5
  // stays ahead of #6 with the door's keyword.
  EXPECT_EQ(t.ids, (std::vector<StepId>{5, 6}));
  ASSERT_EQ(t.warnings.size(), 1u);
  EXPECT_EQ(t.warnings[0],
            "[brenlow] WARNING: duplicate STEP ids in the DATA section (first 1: [5]). The LAST record wins "
            "for each id; the earlier one(s) are not readable. Duplicate ids are illegal per ISO-10303-21.");

  // Twenty repeats: sixteen listed, in the order they occur; an id seen three times is listed twice.
  std::string data = "#9=A();#9=A();#9=A();";
  for (const char* kw : {"A", "B"}) {
    // Two repeats of #9 are followed by eighteen more when the second keyword goes over ids 101 to
    // 118 again. The sixteen places in the message therefore hold 9 twice and then 101 to 114.
    for (int i = 1; i <= 18; ++i) data += std::string("#").append(std::to_string(100 + i)).append("=").append(kw).append("();");
  }
  const std::string src3 = model(data);
  t = build_entity_table(src3);
  ASSERT_EQ(t.warnings.size(), 1u);
  EXPECT_NE(t.warnings[0].find("(first 16: [9, 9, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, "
                               "113, 114])"),
            std::string::npos)
      << t.warnings[0];
  EXPECT_EQ(keyword_of(t, 118), "B");  // still resolved after the list is full

  // A complex instance is a copy too: as the last copy of an id, the id reads as no record.
  struct ComplexCase {
    std::string data;
    std::string keyword_of_5;
    std::vector<StepId> ids;
    std::string listed;  // empty: no warning
  };
  // A complex instance takes no place in ids. With the wall first and the complex copy last, #5
  // vanishes and only #6 is left; in the reverse order #5 appears where the wall stands, after #6.
  // In the third case #7 exists only as complex copies, so it is listed as a repeat but never as a
  // record. A single complex instance is no duplicate and gives no warning.
  const ComplexCase complex_cases[] = {
      {"#5=IFCWALL('w');\n#6=X();\n#5=(A()B());\n", "<none>", {6}, "(first 1: [5])"},
      {"#5=(A()B());\n#6=X();\n#5=IFCWALL('w');\n", "IFCWALL", {6, 5}, "(first 1: [5])"},
      {"#5=IFCWALL('w');\n#5=(A()B());\n#5=IFCDOOR('d');\n#7=(A());\n#7=(B());\n", "IFCDOOR", {5},
       "(first 3: [5, 5, 7])"},
      {"#5=(A()B());\n#6=X();\n", "<none>", {6}, ""},
  };
  for (const ComplexCase& c : complex_cases) {
    SCOPED_TRACE(c.data);
    const std::string src = model(c.data);
    t = build_entity_table(src);
    EXPECT_EQ(keyword_of(t, 5), c.keyword_of_5);
    EXPECT_EQ(t.ids, c.ids);
    EXPECT_EQ(t.size(), c.ids.size());
    // Reading by position and reading by id must still agree after a record has been taken out and
    // later ones have moved up.
    for (std::size_t i = 0; i < t.ids.size(); ++i) EXPECT_EQ(t.record_at(i).keyword, keyword_of(t, t.ids[i]));
    if (c.listed.empty()) {
      EXPECT_TRUE(t.warnings.empty());
    } else {
      ASSERT_EQ(t.warnings.size(), 1u);
      EXPECT_NE(t.warnings[0].find(c.listed), std::string::npos) << t.warnings[0];
    }
  }
}

// Each case pairs a source with the exact truncation text, or none, and with the ids that must
// still be readable. The ids show that records ahead of the damage are kept and records behind it
// are not.
TEST(EntityTable, TruncationTexts) {
  struct Case {
    std::string what;
    std::string src;
    std::optional<std::string> truncation;
    std::vector<StepId> ids;
  };
  const std::string cut = kHead + "#1=A();\n#2=B(1,";
  // The first semicolon ends #1, so the walk stops at the second one. That is why the expected
  // offset is the position of ";;" plus one.
  const std::string doubled = model("#1=A();;\n#2=B();\n");
  // The first DATA marker stands before the header's ENDSEC, so the real section further down is
  // not read and no ids are expected.
  const std::string in_header = "ISO-10303-21;\nHEADER;\nDATA;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n#1=A();\nENDSEC;\n";
  // "#1=A();" and its line break take 8 bytes, so a second record or a stray byte stands at
  // kHead.size() + 8 and anything after two such lines at + 16. "EndSec;" with its line break is
  // also 8 bytes long, which puts the record after the section at + 16 too.
  const Case cases[] = {
      {"empty section", model(""), std::nullopt, {}},
      {"empty source", "", kMissingMarker, {}},
      {"no marker, records only", "#1=A();\n#2=B();\nENDSEC;", kMissingMarker, {1, 2}},
      {"no marker, usual first line", "ISO-10303-21;\nHEADER;\n", kMissingMarker, {}},
      {"marker inside the HEADER", in_header,
       misplaced_data_marker_message(in_header.find("DATA"), {in_header.find("HEADER"), in_header.find("ENDSEC")}),
       {}},
      {"HEADER left open before a whole section", "HEADER;\nFILE_SCHEMA(('IFC4'));\nDATA;\n#1=A();\nENDSEC;\n",
       std::nullopt, {1}},
      {"doubled semicolon", doubled, stream_stopped(doubled.find(";;") + 1, "';' (0x3B)"), {1}},
      {"record cut short", cut,
       "DATA section record starting at byte offset " + std::to_string(cut.find("#2")) +
           " has no terminating `;` before the end of the section — the model is truncated at that record.",
       {1}},
      {"mixed-case EndSec ends the section", kHead + "#1=A();\nEndSec;\n", std::nullopt, {1}},
      {"a record after the section", kHead + "#1=A();\nEndSec;\n#2=B();\n",
       records_outside_section_message(1, kHead.size() + 16), {1}},
      {"ENDSEC in strings and comments", model("#1=A('ENDSEC');/* ENDSEC */#2=B();\n"), std::nullopt, {1, 2}},
      {"stray byte", model("#1=A();\nx#2=B();\n"), stream_stopped(kHead.size() + 8, "'x' (0x78)"), {1}},
      {"cut at a record boundary", kHead + "#1=A();\n#2=B();\n",
       missing_endsec_message(kHead.size() + 16), {1, 2}},
      {"an open comment", model("#1=A();\n/*#2=B();\n"),
       missing_endsec_message(model("#1=A();\n/*#2=B();\n").size()), {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EntityTable t = build_entity_table(c.src);
    EXPECT_EQ(t.truncation, c.truncation);
    EXPECT_EQ(t.ids, c.ids);
  }
}

// A span keeps the argument text's distance from the keyword and its length in 32 bits each: a
// record whose arguments start or run 4 GiB or more past its keyword is refused, never wrapped.
// The walk stops at such a record before handing it over; only addresses are formed here.
TEST(EntityTable, SpansPastFourGiBAreRefusedNotWrapped) {
  constexpr std::uint64_t k4G = std::uint64_t{1} << 32;
  // Makes pointers that are never read through, so distances of more than 4 GiB can be tried
  // without that much memory.
  auto at = [](std::uint64_t offset) { return reinterpret_cast<const char*>(std::uintptr_t{0x10000} + offset); };
  auto span = [&](std::uint64_t args_at, std::uint64_t args_len) {
    // The keyword lies at offset 100, and args_at counts from the same base. The stored distance
    // is therefore args_at - 100, not args_at itself.
    return make_record_span(RawRecord{std::string_view(at(100), 4), 1, std::string_view(at(args_at), args_len)}, at(0));
  };
  // The largest span that fits: both the distance from the keyword and the length are 2^32 - 1 =
  // 4294967295.
  const RecordSpan far = span(100 + k4G - 1, k4G - 1);
  EXPECT_EQ(far.type_offset, 100u);
  EXPECT_EQ(far.args_offset(), 100 + k4G - 1);
  EXPECT_EQ(far.args_len, k4G - 1);
  // One byte further makes the distance exactly 2^32, which would wrap to 0 in 32 bits. The length
  // is 0 here, so only the distance can cause the refusal.
  EXPECT_THROW(span(100 + k4G, 0), InternalFault);
  // Here the distance is just 5 and the length alone reaches 2^32.
  EXPECT_THROW(span(105, k4G), InternalFault);
}

// The length is counted in decoded UTF-8 bytes, not in characters or source bytes. #7 has 20 plain
// characters and one é of two bytes, which makes 22, so it is indexed. Together with #1, #6 and #8
// that gives four entries.
TEST(GuidIndex, TwentyTwoDecodedBytesUnderAnUpperCaseIfcKeyword) {
  const std::string g22 = "0abcdefghijklmnopqrstu";
  const std::string data =
      "#1=IFCWALL('" + g22 + "',$);\n"                  // indexed
      "#2=IFCWALL('0abcdefghijklmnopqrst',$);\n"        // 21 characters
      "#3=IFCWALL('0abcdefghijklmnopqrstuv',$);\n"      // 23 characters
      "#4=IFCWALL($,'" + g22 + "');\n"                  // first argument unset
      "#5=IfcWall('" + g22 + "',$);\n"                  // keyword not upper case
      "#6=IFCRELAGGREGATES('" + g22 + "',$,$,$,#1,(#2));\n"  // relationships count alike
      "#7=IFCWALL('0abcdefghijklmnopqrs\\X2\\00E9\\X0\\',$);\n"  // 20 + one 2-byte character
      "#8=IFCWALL(  '" + g22 + "'  );\n"
      "#9=XYZ('" + g22 + "');\n";
  const std::string src4 = model(data);
  EntityTable t = build_entity_table(src4);
  GuidIndex g = build_guid_index(t);
  EXPECT_EQ(g.size(), 4u);
  EXPECT_EQ(g.at(1), g22);
  EXPECT_EQ(g.at(6), g22);
  EXPECT_EQ(g.at(7), "0abcdefghijklmnopqrs\xC3\xA9");
  EXPECT_EQ(g.at(8), g22);
}

// ---- the scan in pieces -------------------------------------------------------------------------

namespace pieces {

using brenlow::testing::reversed_for;
using brenlow::testing::threads_for;

// A DATA section of `count` records, #first on, over about 60 bytes each: points, walls with a
// GlobalId, and properties, with `extra(i)` written after record i.
std::string records(std::size_t first, std::size_t count,
                    const std::function<std::string(std::size_t)>& extra = {}) {
  std::string out;
  for (std::size_t i = first; i < first + count; ++i) {
    switch (i % 3) {
      case 0:
        out += fmt::format("#{}=IFCCARTESIANPOINT(({}.,2.5,-3.));\n", i, i);
        break;
      case 1:
        out += fmt::format("#{}=IFCWALL('{:0>22}',#5,'Wall {}',$,$,#{},$,$,$);\n", i, i, i, i - 1);
        break;
      default:
        out += fmt::format("#{} = IfcPropertySingleValue('P',$,IFCLABEL('a;b'),$);\r\n", i);
        break;
    }
    if (extra) out += extra(i);
  }
  return out;
}

// `count` records of 9 to 13 bytes, #first on.
std::string short_records(std::size_t first, std::size_t count) {
  std::string out;
  for (std::size_t i = first; i < first + count; ++i) out += fmt::format("#{}=P{}();\n", i, i % 5);
  return out;
}

// Compares where keywords and arguments lie in the source, not just how they read, so both tables
// must be built from the same string. Equal text at another place, such as an earlier copy of a
// repeated record, would fail.
void expect_same_table(const EntityTable& pieces, const EntityTable& one) {
  EXPECT_EQ(pieces.ids, one.ids);
  EXPECT_EQ(pieces.truncation, one.truncation);
  EXPECT_EQ(pieces.warnings, one.warnings);
  EXPECT_EQ(pieces.keywords(), one.keywords());
  ASSERT_EQ(pieces.size(), one.size());
  for (std::size_t i = 0; i < one.size(); ++i) {
    const RecordText a = pieces.record_at(i), b = one.record_at(i);
    ASSERT_EQ(a.keyword.data(), b.keyword.data()) << i;
    ASSERT_EQ(a.args.data(), b.args.data()) << i;
    ASSERT_EQ(a.args.size(), b.args.size()) << i;
    // Keyword numbers must match as well, so the pieces have to number keywords as one scan does,
    // by the same order in the shared list.
    ASSERT_EQ(pieces.keyword_index(i), one.keyword_index(i)) << i;
    const auto r = get_record(pieces, one.ids[i]);
    ASSERT_TRUE(r.has_value()) << one.ids[i];
    ASSERT_EQ(r->args.data(), get_record(one, one.ids[i])->args.data()) << one.ids[i];
  }
  // An id here may or may not exist in a given source: #2 is a record in the plain model. What is
  // checked is that both tables give the same answer.
  for (StepId absent : {StepId{0}, StepId{2}, StepId{1} << 40}) {
    EXPECT_EQ(pieces.contains(absent), one.contains(absent)) << absent;
  }
}

TEST(EntityTablePieces, SameTableAsOneScan) {
  const std::size_t n = 80000;  // about 4.8 MB: cut into pieces
  // The halves hold ids 1 to 40000 and 40001 to 80000. Whatever a case puts between them lands
  // near the middle of the section, well away from either end.
  const std::string mid = records(1, n / 2);
  const std::string rest = records(n / 2 + 1, n / 2);
  // Lines that look like record starts, over more than two pieces' worth of bytes, to be put
  // inside a string or a comment: some pieces are sure to be guessed to start among them.
  std::string fake = "x;\n";
  for (std::size_t id = 200000; fake.size() < 700000; ++id) fake += fmt::format("#{}=IFCWALL($);\n", id);
  struct Case {
    std::string what;
    std::string src;
    bool joined;  // the pieces surely join, rather than the section being read again
  };
  // Cases marked false hold something that a piece cannot settle alone: a start guessed inside a
  // string or comment, an id repeated in another piece, or an id too large for the direct table.
  // The result must still equal one scan, but how it is reached is left open.
  const Case cases[] = {
      {"plain", model(mid + rest), true},
      {"record starts inside a string", model(mid + "#100000=IFCTEXT('" + fake + "');\n" + rest), false},
      {"record starts inside a comment", model(mid + "/*" + fake + "*/\n" + rest), false},
      {"strings and comments that hold ';' and '#'",
       model(records(1, n, [](std::size_t i) {
         return i % 7 ? std::string() : fmt::format("#{}=IFCTEXT('a;\n#1=');/* ;\n#2= */\n", 900000 + i);
       })),
       false},
      {"an id repeated far away", model(mid + rest + "#7=IFCDOOR('d');\n"), false},
      {"an id repeated far away by a complex instance", model(mid + rest + "#7=(IFCA()IFCB('d'));\n"), false},
      {"ids too sparse for the direct table", model(records(1, n) + "#4611686018427387904=C(3);\n"), false},
      {"a record cut short", model(mid + rest + "#999999=IFCWALL('open,\n"), true},
      {"a stray byte in the middle", model(mid + "x\n" + rest), true},
      {"ENDSEC in the middle", model(mid + "ENDSEC;\nDATA;\n" + rest), true},
      {"EndSec in the middle", model(mid + "EndSec;\n" + rest), true},
      {"no DATA marker", records(1, n) + "ENDSEC;\n", true},
      {"cut at a record boundary", kHead + mid + rest, true},
      {"an open comment in the middle", model(mid + "/*\n" + rest), true},
      // Records far shorter than any model's: the pieces run out of their room and go on
      // beyond it.
      {"short records", model(short_records(1, 400000)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const EntityTable one = build_entity_table(c.src);
    std::size_t calls = 0;
    const ParallelFor counted = [&](std::size_t count, const std::function<void(std::size_t)>& body) {
      // Only the first call is the walk over the section. Later calls place records and list ids,
      // and their counts are not checked here.
      if (++calls == 1) {
        EXPECT_GE(count, 2u);  // the walk runs in pieces
      }
      threads_for(count, body);
    };
    // This check is tied to the wording of the case names. Renaming a case that begins with "cut"
    // or "an open" would drop it without any failure.
    if (c.what.starts_with("cut") || c.what.starts_with("an open")) {
      EXPECT_EQ(one.truncation, missing_endsec_message(c.src.size()));
    }
    expect_same_table(build_entity_table(c.src, counted), one);
    if (c.joined) {
      // The exact count shows that the joined path was taken. A fallback to reading the section
      // again could give the same table and would otherwise go unnoticed.
      EXPECT_EQ(calls, 3u);  // the pieces were walked, then placed, then the ids listed
    } else {
      EXPECT_GE(calls, 1u);
    }
    // The same source goes through the fixture's other loop, so the table must not depend on how
    // the pieces are run.
    expect_same_table(build_entity_table(c.src, reversed_for), one);
  }
}

// A filtered table in pieces holds exactly the records of the whole table that the filter keeps,
// with the same spans and keywords, and no other id.
TEST(EntityTablePieces, FilteredTableIsTheWholeOneNarrowed) {
  // IfcWallType asks for records with a GlobalId, yet its mixed-case keyword can never have one,
  // so none of its records may survive. P3 keeps one in five of the short records whole, whatever
  // their arguments.
  const KeywordFilter filter = [](std::string_view kw) {
    if (kw == "IFCWALL" || kw == "IFCTEXT" || kw == "IFCDOOR" || kw == "IfcWallType") return KeepRecords::WithGlobalId;
    if (kw == "IfcPropertySingleValue" || kw == "P3") return KeepRecords::All;
    return KeepRecords::None;
  };
  // States the expected rule separately from the scan. It looks only for an opening quote and not
  // for a valid GlobalId, so a string with a stray byte after it is still kept.
  auto kept = [&](const RecordText& r) {
    switch (filter(r.keyword)) {
      case KeepRecords::None:
        return false;
      case KeepRecords::All:
        return true;
      case KeepRecords::WithGlobalId: {
        // An upper-case IFC keyword, and a quote first after blanks and comments.
        if (!r.keyword.starts_with("IFC")) return false;
        // If the arguments hold only blanks and comments, the offset equals their length and the
        // rest is an empty view, which does not start with a quote.
        const std::string_view first = r.args.substr(skip_blanks_and_comments(r.args, 0, r.args.size()));
        return first.starts_with('\'');
      }
    }
    return false;
  };
  // In the first case every eleventh record is followed by an IFCTEXT whose first argument is $,
  // so the filter asks for its keyword but the argument rules it out.
  const std::pair<const char*, std::string> cases[] = {
      {"mixed records", model(records(1, 60000) + records(60001, 60000, [](std::size_t i) {
                               return i % 11 ? std::string() : fmt::format("#{}=IFCTEXT($);\n", 900000 + i);
                             }))},
      {"short records", model(short_records(1, 500000))},
      // First arguments of every form beside records of a keyword no GlobalId can have.
      {"first arguments", model(records(1, 60000, [](std::size_t i) {
         const std::size_t id = 900000 + i;
         // Forms 1 and 2 are kept, since a quote comes first, in form 2 after a comment. Form 0
         // fails on its keyword, form 3 begins with a reference, and form 4 has the string only as
         // its second argument.
         switch (i % 5) {
           case 0:
             return fmt::format("#{}=IfcWallType('{:0>22}',$);\n", id, i);
           case 1:
             return fmt::format("#{}=IFCDOOR('{:0>22}'&,$);\n", id, i);
           case 2:
             return fmt::format("#{}=IFCDOOR( /* c */ '{:0>22}',$);\n", id, i);
           case 3:
             return fmt::format("#{}=IFCDOOR(#5,$);\n", id);
           default:
             return fmt::format("#{}=IFCDOOR(  $,'{:0>22}');\n", id, i);
         }
       }))},
  };
  for (const auto& [what, src] : cases) {
    SCOPED_TRACE(what);
    const EntityTable whole = build_entity_table(src);
    for (const ParallelFor& loop : {ParallelFor(threads_for), ParallelFor(reversed_for)}) {
      const EntityTable t = build_entity_table(src, loop, filter);
      // Leaving records out must not change what is reported about the section as a whole.
      EXPECT_EQ(t.truncation, whole.truncation);
      EXPECT_TRUE(t.warnings.empty());
      std::vector<StepId> expected;
      for (std::size_t i = 0; i < whole.size(); ++i) {
        const RecordText r = whole.record_at(i);
        if (!kept(r)) {
          // A record that was filtered out must also be absent by id, not just from the list of
          // positions.
          ASSERT_FALSE(t.contains(whole.ids[i])) << whole.ids[i];
          continue;
        }
        // The next place in the filtered table is the number of records kept so far. With one
        // record dropped, whole position 5 becomes filtered position 4.
        const std::size_t at = expected.size();
        expected.push_back(whole.ids[i]);
        ASSERT_LT(at, t.size());
        const RecordText p = t.record_at(at);
        ASSERT_EQ(p.keyword.data(), r.keyword.data()) << whole.ids[i];
        ASSERT_EQ(p.args.data(), r.args.data()) << whole.ids[i];
        ASSERT_EQ(p.args.size(), r.args.size()) << whole.ids[i];
        // The two tables may number their keywords differently because the filtered one can hold
        // fewer, so the texts are compared and not the indices.
        ASSERT_EQ(t.keywords()[t.keyword_index(at)], whole.keywords()[whole.keyword_index(i)]);
        ASSERT_EQ(get_record(t, whole.ids[i])->args.data(), r.args.data()) << whole.ids[i];
      }
      // Together these two checks make sure the filter kept something and dropped something,
      // without which the comparison above would prove little.
      EXPECT_GT(expected.size(), 0u);
      EXPECT_LT(expected.size(), whole.size());
      EXPECT_EQ(t.ids, expected);
    }
  }
}

// At about 1.8 MB the section is below the size at which it is cut, so the given loop is never
// called. An empty ParallelFor is accepted as well and gives the same table.
TEST(EntityTablePieces, SmallSectionsAreScannedInOnePiece) {
  const std::string src = model(records(1, 30000));  // about 1.8 MB
  std::size_t calls = 0;
  const ParallelFor counted = [&](std::size_t count, const std::function<void(std::size_t)>& body) {
    ++calls;
    reversed_for(count, body);
  };
  expect_same_table(build_entity_table(src, counted), build_entity_table(src));
  EXPECT_EQ(calls, 0u);
  expect_same_table(build_entity_table(src, ParallelFor()), build_entity_table(src));
}

// A record's keyword and argument text read back exactly, with blanks and comments between the
// keyword and its '(', when a repeat of its id under a keyword of another length replaced it, and
// when a repeat settled after a complex instance moved it: in one walk and in pieces.
TEST(EntityTablePieces, KeywordAndArgumentsReadBackAfterGapsAndRepeats) {
  // The parenthesis inside the comment must not be taken for the start of the arguments, which
  // begin only at the one on the next line. The keyword is longer than IFCWALL, so a length or
  // distance left over from the replaced record would show.
  const std::string proxy = "#7 = IFCBUILDINGELEMENTPROXY /* ( */\n ( 'p' ) ;\n";
  const std::string big = records(1, 80000);
  struct Case {
    std::string what;
    std::string src;
    StepId id;
  };
  // In the third case #2 drops out because its last copy is complex, so #7 moves from the third
  // place to the second and must take its spans and keyword along. In the fourth, #3 is a point in
  // the long section before a complex copy replaces it.
  const Case cases[] = {
      {"repeat in one walk", model("#7=IFCWALL('w');\n#8=X();\n" + proxy), 7},
      {"repeat far away, in pieces", model(big + proxy), 7},
      {"moved up past an id whose last copy is complex",
       model("#1=IFCWALL('w');\n#2=IFCDOOR('d');\n#2=(A()B());\n" + proxy), 7},
      {"moved up, pieces given up for the complex instance", model(big + "#3=(A()B());\n" + proxy), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const ParallelFor& pf : {ParallelFor(), ParallelFor(threads_for), ParallelFor(reversed_for)}) {
      const EntityTable t = build_entity_table(c.src, pf);
      const auto r = get_record(t, c.id);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->keyword, "IFCBUILDINGELEMENTPROXY");
      EXPECT_EQ(r->args, " 'p' ");
      // Reaches the record by id, then by slot, then by position, and must arrive at the same text
      // as get_record.
      const RecordText at = t.record_at(t.position_of(t.find(c.id)));
      EXPECT_EQ(at.keyword, r->keyword);
      EXPECT_EQ(at.args, r->args);
      for (std::size_t i = 0; i < t.size(); ++i) {
        const RecordText x = t.record_at(i);
        ASSERT_EQ(x.keyword, t.keywords()[t.keyword_index(i)]) << t.ids[i];
        // Reads the byte just past the view, which still lies inside the source. It is the closing
        // parenthesis only when both the start and the length of the arguments are right.
        ASSERT_EQ(x.args.data()[x.args.size()], ')') << t.ids[i];
      }
    }
  }
}

}  // namespace pieces

// ---- GlobalId lookups ------------------------------------------------------------------------

TEST(GuidIndex, EveryFirstArgumentFormAgreesWithTheGeneralRule) {
  const std::string g22 = "0abcdefghijklmnopqrstu";
  struct Case {
    std::string args;
    std::optional<std::string> guid;
  };
  // Several strings reach 22 only after decoding. \S\D stands for one character of two UTF-8
  // bytes, so 17 + 2 + 3 = 22. In the \S\' case the apostrophe is part of the escape and does not
  // end the string. A doubled apostrophe counts as one byte, which makes "stu''" one too long at
  // 23.
  const Case cases[] = {
      {"'" + g22 + "',$", g22},
      {" \t'" + g22 + "' \r\n,$", g22},
      {"'" + g22 + "'", g22},
      {"'" + g22 + "' x,$", std::nullopt},                       // not a string token
      {"'" + g22 + "'(1),$", std::nullopt},
      {"'0abcdefghijklmnopqrs''t',$", "0abcdefghijklmnopqrs't"},  // '' is one quote
      {"'" + g22 + "''',$", std::nullopt},                       // 23 bytes decoded
      {"'0abcdefghijklmnop\\\\rstu',$", "0abcdefghijklmnop\\rstu"},
      {"'0abcdefghijklmnop\\S\\Dstu',$", "0abcdefghijklmnop\xC3\x84stu"},
      {"'0abcdefghijklmnopqrst',$", std::nullopt},
      {"'0abcdefghijklmnopqrstuv',$", std::nullopt},
      {"'\xC3\xA9" "0abcdefghijklmnopqrs',$", "\xC3\xA9" "0abcdefghijklmnopqrs"},
      {"'\xE9" "0abcdefghijklmnopqrs',$", "\xC3\xA9" "0abcdefghijklmnopqrs"},  // a lone byte as its character
      {"/* id */ '" + g22 + "' /* , */,$", g22},                 // comments beside it
      {"'" + g22 + "'/*c*/", g22},
      {R"('0abcdefghijklmno\S\'rstu',$)", "0abcdefghijklmno\xC2\xA7rstu"},
      {"('" + g22 + "'),$", std::nullopt},
      {"$,'" + g22 + "'", std::nullopt},
      {"#5,'" + g22 + "'", std::nullopt},
      {"", std::nullopt},
  };
  std::string data;
  // Case i becomes record #i+1, so the number of cases has to stay below 100, where the extra
  // records begin.
  for (std::size_t i = 0; i < std::size(cases); ++i) data += fmt::format("#{}=IFCWALL({});\n", i + 1, cases[i].args);
  data += "#100=IfcWall('" + g22 + "',$);\n#101=XYZ('" + g22 + "');\n#102=IFC('" + g22 + "');\n";
  const std::string src = model(data);
  const EntityTable t = build_entity_table(src);
  const GuidIndex g = build_guid_index(t);
  std::size_t expected_size = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.args);
    const StepId id = i + 1;
    // The rule as stated: split the arguments, parse the first, take a 22-byte text.
    std::optional<std::string> rule;
    // The first element is taken even for empty arguments, so this relies on split_args returning
    // at least one part for an empty text.
    StepValue first = parse_value(split_args(get_record(t, id)->args)[0]);
    if (first.is_text() && first.text().size() == 22) rule = first.text();
    EXPECT_EQ(rule, c.guid);
    const std::optional<std::string_view> found = g.find(id);
    // The found view is copied into a string so that absent and present results compare directly
    // with the expected value.
    EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, c.guid);
    EXPECT_EQ(g.contains(id), c.guid.has_value());
    if (c.guid) ++expected_size;
  }
  EXPECT_FALSE(g.contains(100));  // keyword not in upper case
  EXPECT_FALSE(g.contains(101));  // not an IFC keyword
  EXPECT_EQ(g.at(102), g22);      // any upper-case IFC keyword
  EXPECT_FALSE(g.contains(999));
  EXPECT_THROW((void)g.at(999), std::out_of_range);
  // The one entry beyond the cases is #102, whose keyword is just "IFC". #100 and #101 hold the
  // same string but add nothing.
  EXPECT_EQ(g.size(), expected_size + 1);
  EXPECT_FALSE(GuidIndex().contains(1));
  EXPECT_TRUE(GuidIndex().empty());
}

TEST(GuidIndex, OnlyAGlobalIdMeantButNoStringIsNotedAsLeftOut) {
  // A stray byte beside the string, or a type name around it, is kept and told apart; a record
  // with a GlobalId, one whose first argument is no string at all, and one that is no IFC record
  // are not kept.
  const struct {
    std::string args;
    bool kept, typed;
  } cases[] = {
      {"'0abcdefghijklmnopqrstu'&,$", true, false},
      {"IFCLABEL('0abcdefghijklmnopqrstu'),$", true, true},
      {" ifcGloballyUniqueId /* c */ ( '0abcdefghijklmnopqrstu' ) ,$", true, true},
      {"IFCLABEL('0abcdefghijklmnopqrstu')&,$", true, false},
      {"'0abcdefghijklmnopqrstu',$", false, false},
      {"$,$", false, false},
      {"IFCINTEGER(3),$", false, false},
      {"'short'x,$", true, false},
  };
  std::string data;
  for (std::size_t i = 0; i < std::size(cases); ++i) data += fmt::format("#{}=IFCWALL({});\n", i + 1, cases[i].args);
  data += "#100=XYZ(IFCLABEL('0abcdefghijklmnopqrstu'));\n";
  const std::string src = model(data);
  const EntityTable t = build_entity_table(src);
  const GuidIndex g = build_guid_index(t);
  std::vector<StepId> kept;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const StepId id = i + 1;
    SCOPED_TRACE(cases[i].args);
    // A record cannot both have a GlobalId and be noted as left out.
    EXPECT_FALSE(g.contains(id) && cases[i].kept);
    // The index is const, yet this call may add the record to its notes. It is made for every
    // case, including those with a valid GlobalId, and the index itself decides which to keep.
    g.left_out(id);
    if (cases[i].kept) kept.push_back(id);
    // The stray byte after IFCLABEL(...) in case 4 makes it count as stray and not as typed, so
    // the two groups stay apart: #1, #4 and #8 on one side, #2 and #3 on the other.
    EXPECT_EQ(is_typed_guid(split_args(get_record(t, id)->args)[0]), cases[i].typed);
  }
  g.left_out(100);
  g.left_out(999);
  // Ids 100 and 999 were offered as well and must not appear: one is no IFC record and the other
  // does not exist.
  EXPECT_EQ(g.stray_guids(), kept);
  const std::vector<std::string> told = stray_guid_warnings(t, g, "x");
  ASSERT_EQ(told.size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the message.
  EXPECT_EQ(told[0].rfind("3 record(s) have a GlobalId argument with a stray byte beside its string", 0), 0u);
  EXPECT_EQ(told[1].rfind("2 record(s) have a GlobalId argument written as a typed value", 0), 0u);
  // The offset points at the type name and not at the quote inside it. The first IFCLABEL in the
  // source belongs to #2, which makes a plain search enough to find it.
  EXPECT_NE(told[1].find("(first 2: #2=IFCWALL (GlobalId at byte offset " + std::to_string(src.find("IFCLABEL")) +
                         "), #3=IFCWALL"),
            std::string::npos)
      << told[1];
}

TEST(GuidIndex, LookupsFromSeveralThreadsSeeOneText) {
  // A GlobalId that needs decoding is kept once; plain ones are viewed in the source.
  const std::string src = model("#1=IFCWALL('0abcdefghijklmnopqrs''t',$);\n#2=IFCWALL('0abcdefghijklmnopqrstu',$);\n");
  const EntityTable t = build_entity_table(src);
  const GuidIndex g = build_guid_index(t);
  // Both vectors get their full size before any thread starts, and thread i writes only element i,
  // so the threads share nothing but the index.
  std::vector<std::optional<std::string_view>> coded(8), plain(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // The first lookup of #1 has to decode the doubled apostrophe, and eight threads may ask for
      // it at once through a const index.
      coded[i] = g.find(1);
      plain[i] = g.find(2);
    });
  // All threads must have finished before their results are read below.
  for (auto& th : threads) th.join();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(coded[i] && plain[i]);
    // Equal addresses show that every thread got the same stored text. A copy per lookup would
    // have equal content but another address.
    EXPECT_EQ(coded[i]->data(), coded[0]->data());
    EXPECT_EQ(*coded[i], "0abcdefghijklmnopqrs't");
    // This GlobalId needs no decoding, so the view points straight into the source and is valid
    // only as long as that string is. The search cannot stop at #1, whose text differs after the
    // "s".
    EXPECT_EQ(plain[i]->data(), src.data() + src.find("0abcdefghijklmnopqrstu"));
  }
}

}  // namespace
