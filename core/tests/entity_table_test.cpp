// EntityTable scan (records, ids in file order, duplicates, truncation) and the GlobalId index.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "entity_table.h"

using namespace brenlow;

namespace {

const std::string kHead = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n";

std::string model(const std::string& data) { return kHead + data + "ENDSEC;\nEND-ISO-10303-21;\n"; }

std::string keyword_of(const EntityTable& t, StepId id) {
  auto r = get_record(t, id);
  return r ? std::string(r->keyword) : "<none>";
}

const std::string kMissingMarker =
    "no `DATA;` section marker found — scanning from byte 0. If this is an IFC file it is malformed or "
    "truncated in its header; entity coverage is not trustworthy.";

std::string stream_stopped(std::size_t offset, const std::string& shown) {
  return "DATA section record stream stopped at byte offset " + std::to_string(offset) + ": found " + shown +
         " where a record (`#`) or `ENDSEC` was expected. Every entity after this offset was NOT parsed — "
         "the model is truncated (a doubled `;;` or a stray byte written mid-stream is the usual cause).";
}

TEST(EntityTable, RecordsAndLookups) {
  const std::string src = model("#1=IFCWALL('a',$);\n#20 = IFCDOOR ( 'b' ) /* c */;\n#3=(A()B());\n#4=ifcwall();\n");
  EntityTable t = build_entity_table(src);
  EXPECT_EQ(t.ids, (std::vector<StepId>{1, 20, 4}));  // the complex instance is not there
  EXPECT_FALSE(t.truncation.has_value());
  EXPECT_TRUE(t.warnings.empty());
  EXPECT_EQ(t.size(), 3u);

  auto r = get_record(t, 20);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->keyword, "IFCDOOR");
  EXPECT_EQ(r->args, " 'b' ");
  auto raw = get_raw_record(t, 1);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->id, 1u);
  EXPECT_EQ(raw->args, "'a',$");
  EXPECT_FALSE(get_record(t, 3).has_value());
  EXPECT_FALSE(get_record(t, 2).has_value());
  EXPECT_FALSE(get_record(t, StepId{1} << 40).has_value());
}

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
  EXPECT_EQ(t.ids, (std::vector<StepId>{5, 6}));
  ASSERT_EQ(t.warnings.size(), 1u);
  EXPECT_EQ(t.warnings[0],
            "[brenlow] WARNING: duplicate STEP ids in the DATA section (first 1: [5]). The LAST record wins "
            "for each id; the earlier one(s) are not readable. Duplicate ids are illegal per ISO-10303-21.");

  // Twenty repeats: sixteen listed, in the order they occur; an id seen three times is listed twice.
  std::string data = "#9=A();#9=A();#9=A();";
  for (const char* kw : {"A", "B"}) {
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
}

TEST(EntityTable, TruncationTexts) {
  struct Case {
    std::string what;
    std::string src;
    std::optional<std::string> truncation;
    std::vector<StepId> ids;
  };
  const std::string cut = kHead + "#1=A();\n#2=B(1,";
  const std::string doubled = model("#1=A();;\n#2=B();\n");
  const Case cases[] = {
      {"empty section", model(""), std::nullopt, {}},
      {"empty source", "", kMissingMarker, {}},
      {"no marker, records only", "#1=A();\n#2=B();\nENDSEC;", kMissingMarker, {1, 2}},
      {"no marker, usual first line", "ISO-10303-21;\nHEADER;\n", stream_stopped(0, "'I' (0x49)"), {}},
      {"doubled semicolon", doubled, stream_stopped(doubled.find(";;") + 1, "';' (0x3B)"), {1}},
      {"record cut short", cut,
       "DATA section record starting at byte offset " + std::to_string(cut.find("#2")) +
           " has no terminating `;` before the end of the section — the model is truncated at that record.",
       {1}},
      {"mixed-case EndSec ends the section", kHead + "#1=A();\nEndSec;\n#2=B();\n", std::nullopt, {1}},
      {"ENDSEC in strings and comments", model("#1=A('ENDSEC');/* ENDSEC */#2=B();\n"), std::nullopt, {1, 2}},
      {"stray byte", model("#1=A();\nx#2=B();\n"), stream_stopped(kHead.size() + 8, "'x' (0x78)"), {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EntityTable t = build_entity_table(c.src);
    EXPECT_EQ(t.truncation, c.truncation);
    EXPECT_EQ(t.ids, c.ids);
  }
}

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

TEST(EntityTable, FirstUseUnitValuesAreComputedOnceAcrossThreads) {
  const std::string src = model(
      "#1=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n"
      "#2=IfcUnitAssignment((#1));\n");
  EntityTable t = build_entity_table(src);
  std::vector<std::optional<float>> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = t.unit_scale(); });
  for (auto& th : threads) th.join();
  for (const auto& s : seen) EXPECT_EQ(s, std::optional<float>(0.001f));
  EXPECT_EQ(t.unit_assignment(), std::optional<StepId>(2));

  const std::string src5 = model("#1=IFCWALL('x');\n");
  EntityTable none = build_entity_table(src5);
  EXPECT_FALSE(none.unit_scale().has_value());
  EXPECT_FALSE(none.unit_assignment().has_value());
}

}  // namespace
