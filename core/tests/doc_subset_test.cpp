// Subsets: what a seed keeps through references and relationships, and how relationship
// participant lists are cut down.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "doc/subset.h"
#include "doc_test_util.h"

namespace brenlow::doc {
namespace {

using testing::step_file;

// The spatial chain runs project #1, site #3, building #4, storey #5 through the aggregations #6
// to #8. Three walls hang on the storey through #13 and share the property set #14. #19 differs
// from a relationship only by its lower-case keyword, #20 leaves out wall #10, and #21 has too few
// arguments. The comment after #13 and the CR LF after #16 are there so that the tests can see
// whether surrounding bytes survive.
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

// Indexes the written subset again, so a test sees the records a reader would find. The comparison
// with an expected vector covers the order as well as the set.
std::vector<StepId> ids_in(const std::string& out) {
  EditableDoc d = index_document(out);
  return d.ids;
}

struct Subset {
  SubsetStats stats;
  std::string text;
};

// Runs the whole path from GlobalIds to output text. The text is rendered while the indexed
// document is still in scope, and a GlobalId missing from the model fails the test here rather
// than shrinking the seed list unnoticed.
Subset subset_of(const std::vector<std::string>& guids) {
  EditableDoc d = index_document(step_file(kModel));
  GuidLookup g = guid_map(d, guids);
  EXPECT_TRUE(g.missing.empty());
  SubsetOutput out = build_subset(d, g.found);
  return {out.stats, out.to_string()};
}

// #5 is the participant of #8, which brings #4; that fires #7 for #3, and then #6 for #1. In #13
// the storey is the relating side, not a listed participant, so the relationship does not fire and
// no wall follows. The placement #30 brings #32 and #33.
TEST(Subset, StoreyKeepsItsChainButNotWhatItContains) {
  Subset s = subset_of({"storey"});
  EXPECT_EQ(ids_in(s.text), (std::vector<StepId>{1, 2, 3, 4, 5, 6, 7, 8, 30, 32, 33}));
  EXPECT_EQ(s.stats.rels_kept, 3u);
  EXPECT_EQ(s.stats.rels_pruned, 0u);
  EXPECT_EQ(s.stats.records_out, 11u);
}

// The repeated seed counts twice in seeds_present but gives one record. #13 and #16 fire for wall
// #10 and lose #11 and #12 from their lists, while #20 names only those two and stays out. #18
// fires from the host wall and brings the opening #17. The six kept relationships are #6, #7, #8,
// #13, #16 and #18.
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
  // The byte count must match the rendered text after pruning has shortened two records.
  EXPECT_EQ(s.stats.bytes_out, s.text.size());
}

// With every listed wall seeded there is nothing to cut, so a kept relationship must come out with
// its list exactly as it was read.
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
  // Relationship k gets id 20000 + k, clear of the wall ids, and names wall k as relating and wall
  // k + 1 as participant. Wall 20000 therefore fires the last one, which brings wall 19999, and so
  // on down to wall 1.
  for (int k = 1; k < kN; ++k) data += fmt::format("#{}=IFCRELAGGREGATES('r{}',$,$,$,#{},(#{}));\n", kN + k, k, k, k + 1);
  EditableDoc d = index_document(step_file(data));
  SubsetOutput s = build_subset(d, {StepId{kN}});
  // All 20000 walls and the 19999 relationships between them are kept, 39999 records in all. A
  // walk that stopped after a fixed number of rounds would fall short.
  EXPECT_EQ(s.stats.records_out, 2u * kN - 1);
  EXPECT_EQ(s.stats.rels_kept, kN - 1u);
}

// The header and the section frame are still written byte for byte when no record is kept. The
// counters are unsigned, so a sum of zero means that each of them is zero.
TEST(Subset, NoSeedsGiveAnEmptyDataSection) {
  Subset s = subset_of({});
  EXPECT_EQ(s.text, step_file(""));
  EXPECT_EQ(s.stats.records_out + s.stats.rels_kept + s.stats.seeds_present, 0u);
}

// Records that describe another record while nothing references them, in the argument layout
// of the schema that has them: {d} is the described record, {x} a record only the attachment
// references.
const char* const kAttachments[] = {
    "IFCGEOMETRICREPRESENTATIONSUBCONTEXT('Axis','Model',*,*,*,*,{d},$,.MODEL_VIEW.,$)",
    "IFCMATERIALDEFINITIONREPRESENTATION($,$,({x}),{d})",
    "IFCSHAPEASPECT(({x}),'Hardware',$,.U.,{d})",
    "IFCMATERIALPROPERTIES('Pset_MaterialCommon',$,({x}),{d})",
    "IFCPROFILEPROPERTIES('Pset_ProfileMechanical',$,({x}),{d})",
    "IFCEXTENDEDMATERIALPROPERTIES({d},({x}),$,'Custom')",
    "IFCFUELPROPERTIES({d},$,$,$,$)",
    "IFCGENERALMATERIALPROPERTIES({d},$,$,0.5)",
    "IFCHYGROSCOPICMATERIALPROPERTIES({d},$,$,$,$,$)",
    "IFCMECHANICALMATERIALPROPERTIES({d},$,$,$,$,$)",
    "IFCMECHANICALCONCRETEMATERIALPROPERTIES({d},$,$,$,$,$,$,$,$,$,$,'dry')",
    "IFCMECHANICALSTEELMATERIALPROPERTIES({d},$,$,$,$,$,$,$,$,$,$,$,({x}))",
    "IFCOPTICALMATERIALPROPERTIES({d},$,$,$,$,$,$,$,$,$)",
    "IFCPRODUCTSOFCOMBUSTIONPROPERTIES({d},$,$,$,$)",
    "IFCTHERMALMATERIALPROPERTIES({d},$,$,$,$)",
    "IFCWATERPROPERTIES({d},$,$,$,$,$,$,$)",
    "IFCMAPCONVERSION({d},{x},458657.3,5438232.25,113.7,0.27,0.96,$)",
    "IFCMAPCONVERSIONSCALED({d},{x},0.,0.,0.,1.,0.,1.,1.,1.,1.)",
    "IFCRIGIDOPERATION({d},{x},IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(0.),0.)",
    "IFCWELLKNOWNTEXT('PROJCS[\"ETRS89 / UTM 32N\"]',{d})",
    "IFCINDEXEDCOLOURMAP({d},$,{x},(1,1,2))",
    "IFCINDEXEDTRIANGLETEXTUREMAP(({x}),{d},{x},((1,2,3)))",
    "IFCINDEXEDPOLYGONALTEXTUREMAP(({x}),{d},{x},({x}))",
    "IFCTEXTUREMAP(({x}),({x}),{d})",
    "IFCTEXTURECOORDINATEGENERATOR(({d}),'COORD',$)",
};

// Puts real ids in place of the markers: with d = 2 and x = 4, "({x}),{d}" becomes "(#4),#2". The
// search starts from the beginning after each replacement and still ends, because the inserted
// text contains neither marker.
std::string fill(std::string text, StepId d, StepId x) {
  for (auto [key, id] : {std::pair{std::string_view("{d}"), d}, std::pair{std::string_view("{x}"), x}}) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), fmt::format("#{}", id));
  }
  return text;
}

// Each layout is written twice in one model, as #3 on the reached record #2 and as #5 on the
// unreached #6. This shows that an attachment is kept because of what it describes, and not by its
// keyword alone. The second copy must also not bring #6 or #7.
TEST(Subset, AnAttachmentIsKeptWithTheRecordItDescribesAndBringsWhatItReferences) {
  for (const char* attachment : kAttachments) {
    SCOPED_TRACE(attachment);
    // #2 is reached from the seed and described by #3; #6 is described by #5 and not reached.
    const std::string data = "#1=IFCWALL('seed',$,$,$,$,$,#2,$);\n"
                             "#2=IFCPRODUCTDEFINITIONSHAPE($,$,());\n" +
                             fill(std::string("#3=") + attachment + ";\n", 2, 4) +
                             "#4=IFCCARTESIANPOINT((0.,0.,0.));\n" +
                             fill(std::string("#5=") + attachment + ";\n", 6, 7) +
                             "#6=IFCPRODUCTDEFINITIONSHAPE($,$,());\n"
                             "#7=IFCCARTESIANPOINT((1.,0.,0.));\n";
    EditableDoc d = index_document(step_file(data));
    SubsetOutput s = build_subset(d, {StepId{1}});
    const std::string text = s.to_string();
    std::vector<StepId> expected{1, 2, 3};
    // Some layouts have no {x}, and then nothing references the point #4. The expected list is
    // derived from the filled text instead of being stored with each layout.
    if (fill(attachment, 2, 4).find("#4") != std::string::npos) expected.push_back(4);
    EXPECT_EQ(ids_in(text), expected);
    EXPECT_NE(text.find("#3=" + fill(attachment, 2, 4) + ";\n"), std::string::npos);  // byte for byte
    // Attachments count among the records written but not as relationships, so both relationship
    // counters stay at zero.
    EXPECT_EQ(s.stats.rels_kept + s.stats.rels_pruned, 0u);
    EXPECT_EQ(s.stats.records_out, expected.size());
  }
}

TEST(Subset, AttachmentsAreNeverCutDownAndNeedTheirKeywordInUpperCase) {
  // The generator maps two textures, one of them reached: the record is kept whole and the other
  // texture comes along as something it references.
  const std::string data =
      "#1=IFCSURFACESTYLEWITHTEXTURES((#2));\n"
      "#2=IFCIMAGETEXTURE(.T.,.T.,$,$,$,'a.png');\n"
      "#3=IFCIMAGETEXTURE(.T.,.T.,$,$,$,'b.png');\n"
      "#4=IFCTEXTURECOORDINATEGENERATOR((#3,#2),'COORD',$);\n"
      "#5=IfcIndexedColourMap(#1,$,#6,(1));\n"
      "#6=IFCCOLOURRGBLIST(((1.,0.,0.)));\n"
      "#7=IFCPRESENTATIONSTYLE('unused');\n";
  EditableDoc d = index_document(step_file(data));
  SubsetOutput s = build_subset(d, {StepId{1}});
  // #5 names the kept record #1, but its mixed-case keyword is not recognised as an attachment, so
  // neither it nor its colour list #6 comes along. #3 is present only because #4 references it.
  EXPECT_EQ(ids_in(s.to_string()), (std::vector<StepId>{1, 2, 3, 4}));
  EXPECT_NE(s.to_string().find("#4=IFCTEXTURECOORDINATEGENERATOR((#3,#2),'COORD',$);\n"), std::string::npos);
}

// From wall #20 the references reach #21, #22, #13 and the context #10. Attachments then add #14
// with its CRS #15, #17 on that CRS, and #23 with representation #24. Since #24 is reached only
// through an attachment, attachments and relationships have to be followed in turn until neither
// adds a record.
TEST(Subset, AttachmentsAndRelationshipsFireEachOther) {
  // Georeferencing hangs on the context through a map conversion, whose CRS has a well-known
  // text; a shape aspect brings its representation, which a layer assignment then keeps whole.
  const char* model =
      "#1=IFCPROJECT('proj',$,'P',$,$,$,$,(#10),$);\n"
      "#10=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#11,$);\n"
      "#11=IFCAXIS2PLACEMENT3D(#12,$,$);\n"
      "#12=IFCCARTESIANPOINT((0.,0.,0.));\n"
      "#13=IFCGEOMETRICREPRESENTATIONSUBCONTEXT('Body','Model',*,*,*,*,#10,$,.MODEL_VIEW.,$);\n"
      "#14=IFCMAPCONVERSION(#10,#15,1.,2.,3.,1.,0.,$);\n"
      "#15=IFCPROJECTEDCRS('EPSG:25832',$,$,$,$,$,#16);\n"
      "#16=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
      "#17=IFCWELLKNOWNTEXT('PROJCS[]',#15);\n"
      "#20=IFCWALL('w1',$,'W1',$,$,$,#21,$,$);\n"
      "#21=IFCPRODUCTDEFINITIONSHAPE($,$,(#22));\n"
      "#22=IFCSHAPEREPRESENTATION(#13,'Body','Brep',(#30));\n"
      "#23=IFCSHAPEASPECT((#24),'Frame',$,.U.,#21);\n"
      "#24=IFCSHAPEREPRESENTATION(#13,'Body','Brep',(#31));\n"
      "#25=IFCPRESENTATIONLAYERASSIGNMENT('L',$,(#22,#24,#26),$);\n"
      "#26=IFCSHAPEREPRESENTATION(#13,'Body','Brep',(#32));\n"
      "#30=IFCCARTESIANPOINT((1.,0.,0.));\n"
      "#31=IFCCARTESIANPOINT((2.,0.,0.));\n"
      "#32=IFCCARTESIANPOINT((3.,0.,0.));\n"
      "#40=IFCRELAGGREGATES('agg',$,$,$,#1,(#20));\n"
      "#41=IFCSHAPEASPECT((#26),'Other',$,.U.,#42);\n"
      "#42=IFCPRODUCTDEFINITIONSHAPE($,$,());\n";
  EditableDoc d = index_document(step_file(model));
  SubsetOutput s = build_subset(d, {StepId{20}});
  const std::string text = s.to_string();
  EXPECT_EQ(ids_in(text), (std::vector<StepId>{1, 10, 11, 12, 13, 14, 15, 16, 17, 20, 21, 22, 23, 24, 25, 30, 31, 40}));
  // #24 must be known as kept before this list is cut, or it would be dropped along with #26. The
  // aspect #41 also names #26, but it describes the unreached #42 and so brings nothing.
  EXPECT_NE(text.find("#25=IFCPRESENTATIONLAYERASSIGNMENT('L',$,(#22,#24),$);\n"), std::string::npos);
  // The two are the layer assignment #25 and the aggregation #40; only #25 had its list cut.
  EXPECT_EQ(s.stats.rels_kept, 2u);
  EXPECT_EQ(s.stats.rels_pruned, 1u);

  // Seeding the project alone keeps the context's attachments but no element.
  SubsetOutput p = build_subset(d, {StepId{1}});
  // In #40 the project is the relating side, so the aggregation does not fire and wall #20 stays
  // out. The subcontext #13 is kept because it describes #10, although no kept record references
  // it.
  EXPECT_EQ(ids_in(p.to_string()), (std::vector<StepId>{1, 10, 11, 12, 13, 14, 15, 16, 17}));
}

// #3 points at #1, not the other way round, so following references from #1 reaches only the point
// list #2. A caller of reference_closure gets those two records, while build_subset from the same
// seed adds the colour map and its colours.
TEST(Subset, TheReferenceClosureLeavesAttachmentsToTheSubset) {
  // The closure that the hotswap clean-up shares follows references only: an attachment of a
  // record in it is not part of it.
  const char* model =
      "#1=IFCTRIANGULATEDFACESET(#2,$,$,((1,2,3)),$);\n"
      "#2=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(0.,1.,0.)));\n"
      "#3=IFCINDEXEDCOLOURMAP(#1,$,#4,(1));\n"
      "#4=IFCCOLOURRGBLIST(((1.,0.,0.)));\n";
  EditableDoc d = index_document(step_file(model));
  HashSet<StepId> closure = reference_closure(d, {1});
  EXPECT_EQ(closure.size(), 2u);
  EXPECT_TRUE(closure.contains(1) && closure.contains(2));
  EXPECT_EQ(ids_in(build_subset(d, {StepId{1}}).to_string()), (std::vector<StepId>{1, 2, 3, 4}));
}

TEST(Subset, UnknownSeedsMessage) {
  EditableDoc d = index_document(step_file(kModel));
  // Nine GlobalIds are asked for and only "w1" is found, which leaves eight missing. They keep the
  // order of the request, and this decides which of them the message shows.
  GuidLookup g = guid_map(d, {"short", "a\"b", "c\\d", "x", "y", "z", "w1", "u", "v"});
  EXPECT_EQ(g.missing.size(), 8u);  // "short" is carried by a record without the IfcRoot shape
  // The message gives the full count but names only the first five. A quote or a backslash inside
  // a GlobalId is escaped, so the bracketed list stays readable.
  EXPECT_EQ(unknown_guids_message(g.missing),
            "subset: 8 unknown GlobalId(s), first few: [\"short\", \"a\\\"b\", \"c\\\\d\", \"x\", \"y\"]");
}

}  // namespace
}  // namespace brenlow::doc
