// Subsets: what a seed keeps through references and relationships, and how relationship
// participant lists are cut down.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "doc/subset.h"
#include "doc_test_util.h"

namespace brenlow::doc {
namespace {

using testing::step_file;

const char* kModel =
    "#1=IFCPROJECT('proj',#2,'P',$,$,$,$,$,$);\n"
    "#2=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n"
    "#3=IFCSITE('site',#2,'S',$,$,$,$,$,.ELEMENT.,$,$,$,$,$);\n"
    "#4=IFCBUILDING('bldg',#2,'B',$,$,$,$,$,.ELEMENT.,$,$,$);\n"
    "#5=IFCBUILDINGSTOREY('storey',#2,'L1',$,$,#30,$,$,.ELEMENT.,0.);\n"
    "#6=IFCRELAGGREGATES('agg1',#2,$,$,#1,(#3));\n"
    "#7=IFCRELAGGREGATES('agg2',#2,$,$,#3,(#4));\n"
    "#8=IFCRELAGGREGATES('agg3',#2,$,$,#4,(#5));\n"
    "#10=IFCWALL('w1',#2,'W1',$,$,#31,$,$,$);\n"
    "#11=IFCWALL('w2',#2,'W2',$,$,#31,$,$,$);\n"
    "#12=IFCWALL('w3',#2,'W3',$,$,#31,$,$,$);\n"
    "#13=IFCRELCONTAINEDINSPATIALSTRUCTURE('cont',#2,$,$,(#10,#11,#12),#5); /* kept */\n"
    "#14=IFCPROPERTYSET('ps',#2,'Pset',$,(#15));\n"
    "#15=IFCPROPERTYSINGLEVALUE('A',$,IFCLABEL('a'),$);\n"
    "#16=IFCRELDEFINESBYPROPERTIES('rdp',#2,$,$,(#10,#11,#12),#14);\r\n"
    "#17=IFCOPENINGELEMENT('op',#2,$,$,$,#31,$,$);\n"
    "#18=IFCRELVOIDSELEMENT('void',#2,$,$,#10,#17);\n"
    "#19=ifcrelaggregates('lower',#2,$,$,#10,(#12));\n"
    "#20=IFCRELDEFINESBYPROPERTIES('rdp2',#2,$,$,(#11,#12),#14);\n"
    "#21=IFCWALL('short',$,$);\n"
    "#30=IFCLOCALPLACEMENT($,#32);\n"
    "#31=IFCLOCALPLACEMENT(#30,#32);\n"
    "#32=IFCAXIS2PLACEMENT3D(#33,$,$);\n"
    "#33=IFCCARTESIANPOINT((0.,0.,0.));\n";

std::vector<StepId> ids_in(const std::string& out) {
  EditableDoc d = index_document(out);
  return d.ids;
}

struct Subset {
  SubsetStats stats;
  std::string text;
};

Subset subset_of(const std::vector<std::string>& guids) {
  EditableDoc d = index_document(step_file(kModel));
  GuidLookup g = guid_map(d, guids);
  EXPECT_TRUE(g.missing.empty());
  SubsetOutput out = build_subset(d, g.found);
  return {out.stats, out.to_string()};
}

TEST(Subset, StoreyKeepsItsChainButNotWhatItContains) {
  Subset s = subset_of({"storey"});
  EXPECT_EQ(ids_in(s.text), (std::vector<StepId>{1, 2, 3, 4, 5, 6, 7, 8, 30, 32, 33}));
  EXPECT_EQ(s.stats.rels_kept, 3u);
  EXPECT_EQ(s.stats.rels_pruned, 0u);
  EXPECT_EQ(s.stats.records_out, 11u);
}

TEST(Subset, WallPullsItsRelationshipsWithPrunedParticipants) {
  Subset s = subset_of({"w1", "w1"});
  EXPECT_EQ(s.stats.seeds_present, 2u);
  EXPECT_EQ(ids_in(s.text), (std::vector<StepId>{1, 2, 3, 4, 5, 6, 7, 8, 10, 13, 14, 15, 16, 17, 18, 30, 31, 32, 33}));
  EXPECT_EQ(s.stats.rels_kept, 6u);
  EXPECT_EQ(s.stats.rels_pruned, 2u);
  // Only the participant list changes; comments and line breaks after it stay.
  EXPECT_NE(s.text.find("#13=IFCRELCONTAINEDINSPATIALSTRUCTURE('cont',#2,$,$,(#10),#5); /* kept */\n"),
            std::string::npos);
  EXPECT_NE(s.text.find("#16=IFCRELDEFINESBYPROPERTIES('rdp',#2,$,$,(#10),#14);\r\n"), std::string::npos);
  EXPECT_EQ(s.stats.bytes_out, s.text.size());
}

TEST(Subset, FullyKeptRelationshipsAreUntouched) {
  Subset s = subset_of({"w1", "w2", "w3"});
  EXPECT_EQ(s.stats.rels_pruned, 0u);
  EXPECT_NE(s.text.find("#13=IFCRELCONTAINEDINSPATIALSTRUCTURE('cont',#2,$,$,(#10,#11,#12),#5);"),
            std::string::npos);
  // The lower-case keyword is no relationship: nothing references it, so it is not kept.
  EXPECT_EQ(s.text.find("'lower'"), std::string::npos);
}

TEST(Subset, LongRelationshipChainsAreFollowedToTheirEnd) {
  // Each aggregation's participant is the next element; seeding the last one walks the chain
  // back one relationship at a time.
  constexpr int kN = 20000;
  std::string data;
  for (int k = 1; k <= kN; ++k) data += fmt::format("#{}=IFCWALL('g{}',$,$,$);\n", k, k);
  for (int k = 1; k < kN; ++k) data += fmt::format("#{}=IFCRELAGGREGATES('r{}',$,$,$,#{},(#{}));\n", kN + k, k, k, k + 1);
  EditableDoc d = index_document(step_file(data));
  SubsetOutput s = build_subset(d, {StepId{kN}});
  EXPECT_EQ(s.stats.records_out, 2u * kN - 1);
  EXPECT_EQ(s.stats.rels_kept, kN - 1u);
}

TEST(Subset, NoSeedsGiveAnEmptyDataSection) {
  Subset s = subset_of({});
  EXPECT_EQ(s.text, step_file(""));
  EXPECT_EQ(s.stats.records_out + s.stats.rels_kept + s.stats.seeds_present, 0u);
}

TEST(Subset, UnknownSeedsMessage) {
  EditableDoc d = index_document(step_file(kModel));
  GuidLookup g = guid_map(d, {"short", "a\"b", "c\\d", "x", "y", "z", "w1", "u", "v"});
  EXPECT_EQ(g.missing.size(), 8u);  // "short" is carried by a record without the IfcRoot shape
  EXPECT_EQ(unknown_guids_message(g.missing),
            "subset: 8 unknown GlobalId(s), first few: [\"short\", \"a\\\"b\", \"c\\\\d\", \"x\", \"y\"]");
}

}  // namespace
}  // namespace brenlow::doc
