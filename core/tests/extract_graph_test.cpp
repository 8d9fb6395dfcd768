/*
 * Checks how a PropertyGraph is built from IFC records written as text, and that reading them in
 * parallel stretches changes nothing. The small tests build a graph under a chosen scope and look
 * up its sets, nodes, type links and units by step id. The helper tests hold the text functions
 * against fixed answers or against a more general routine. The last part generates a large model,
 * builds its graph in one pass and again through parallel loops, then compares the graphs and the
 * rows walked from them. The graph borrows text from the table, so the model has to outlive it
 * throughout.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "extract_fixture.h"
#include "parallel_fixture.h"
#include "extractors/property_graph.h"
#include "extractors/psets.h"
#include "extractors/quantities.h"

namespace brenlow {
namespace {

using testing::model;

// A graph with the model it borrows its texts from.
struct Built {
  // Declared before graph and therefore destroyed after it. The pointer also keeps the fixture at
  // one address when a Built is moved, so the borrowed texts stay valid.
  std::unique_ptr<testing::Fixture> model;
  PropertyGraph graph;
};

// Keep the returned Built in a named variable while its texts are being read. Taking .graph from
// the temporary is fine within one expression, as the emptiness and size checks below do.
Built graph_of(std::string_view records, GraphScope scope) {
  auto m = model(records);
  // The graph is built before m is moved away. Moving the unique_ptr afterwards hands over
  // ownership without moving the table itself.
  PropertyGraph g = PropertyGraph::build(m->table, scope);
  return Built{std::move(m), std::move(g)};
}

// The flags stand in the order properties, quantities, material properties.
constexpr GraphScope kProps{true, false, false};

// std::span has no operator==, so the ids are copied into a vector that EXPECT_EQ can compare and
// print.
std::vector<StepId> ids(std::span<const StepId> s) { return {s.begin(), s.end()}; }
constexpr GraphScope kQtos{false, true, false};

// The relationship comes first in the text and names records that follow it, so the build must not
// depend on a definition preceding its use.
TEST(PropertyGraph, RelationshipBeforeItsSetAndProperties) {
  auto m = model(R"(
#1=IFCRELDEFINESBYPROPERTIES('@rel',$,$,$,(#2,#3),#10);
#2=IFCWALL('@wall',$,$,$,$,$,$,$,$);
#10=IFCPROPERTYSET('@pset',$,'Pset_Wall',$,(#11,#12,#99));
#11=IFCPROPERTYSINGLEVALUE('A',$,IFCLABEL('x'),$);
#12=ifcpropertysinglevalue($,$,IFCREAL(1.5),#40);
#13=IFCPROPERTYSINGLEVALUE('It''s \X2\00E4\X0\',$,$,$);
)");
  const PropertyGraph g = PropertyGraph::build(m->table, kProps);
  // One pair per related object, in list order. #3 has no record of its own and its pair is still
  // kept, so readers of the graph must expect ids that lead nowhere.
  EXPECT_EQ(g.element_definitions, (std::vector<std::pair<StepId, StepId>>{{2, 10}, {3, 10}}));
  ASSERT_TRUE(g.sets.contains(10));
  EXPECT_EQ(g.sets.at(10).name, "Pset_Wall");
  // Members are stored as listed, without a check that they exist: #99 stays although no record
  // defines it.
  EXPECT_EQ(g.sets.at(10).members, (std::vector<StepId>{11, 12, 99}));
  ASSERT_TRUE(g.nodes.contains(11) && g.nodes.contains(12));
  // Ordinals number the property nodes alone, in record order: #11 is the fourth record but the
  // first property, so it gets 0.
  EXPECT_EQ(g.nodes.at(11).ordinal, 0u);
  EXPECT_EQ(g.nodes.at(12).ordinal, 1u);
  EXPECT_EQ(g.nodes.at(11).values[0].type_keyword, "IFCLABEL");
  // A lower-case keyword is recognised; a $ name is empty; the unit reference is kept.
  EXPECT_EQ(g.nodes.at(12).name, "");
  EXPECT_EQ(g.nodes.at(12).unit, 40u);
  // Keywords are matched without regard to case but kept as the file spells them.
  EXPECT_EQ(g.nodes.at(12).keyword, "ifcpropertysinglevalue");
  // The doubled apostrophe becomes one, and the code point 00E4 becomes the two UTF-8 bytes C3 A4.
  EXPECT_EQ(g.nodes.at(13).name, "It's \xC3\xA4");  // names are decoded
}

// The relating definition may be one reference, a plain list, or a list wrapped in the typed
// keyword, in either case and with blanks between the parts. A quoted '#10' is a string and gives
// no definition.
TEST(PropertyGraph, RelatingDefinitionForms) {
  struct Case {
    const char* relating;
    std::vector<StepId> defs;
  };
  const Case cases[] = {
      {"IFCPROPERTYSETDEFINITIONSET((#10,#11))", {10, 11}},
      {" ifcpropertysetdefinitionset ( (#10 , #11) ) ", {10, 11}},
      {"IFCPROPERTYSETDEFINITIONSET(#10)", {10}},
      {"(#10,#11)", {10, 11}},
      {"#10", {10}},
      {"'#10'", {}},
      {"$", {}},
      {"IFCPROPERTYSETDEFINITIONSET", {}},
      {"IFCPROPERTYSETDEFINITIONSET('x')", {}},
  };
  for (const Case& c : cases) {
    // The case text becomes the sixth attribute, and #2 is the sole related object, so each pair
    // found must start with 2.
    const std::string rec = std::string("#1=IFCRELDEFINESBYPROPERTIES('@r',$,$,$,(#2),") + c.relating + ");";
    const Built built_g = graph_of(rec, kProps);
    const PropertyGraph& g = built_g.graph;
    std::vector<StepId> defs;
    for (const auto& [e, d] : g.element_definitions) {
      EXPECT_EQ(e, 2u);
      defs.push_back(d);
    }
    // Compares order as well as content: (#10,#11) must give 10 before 11.
    EXPECT_EQ(defs, c.defs) << c.relating;
  }
  // Too few attributes, a single related object, and a related object that is no reference.
  EXPECT_TRUE(graph_of("#1=IFCRELDEFINESBYPROPERTIES('@r',$,$,$,(#2));", kProps).graph.element_definitions.empty());
  // A bare #2 where a list is usual counts as a list of one and gives the single pair 2, 10.
  EXPECT_EQ(graph_of("#1=IFCRELDEFINESBYPROPERTIES('@r',$,$,$,#2,#10);", kProps).graph.element_definitions.size(), 1u);
  EXPECT_TRUE(graph_of("#1=IFCRELDEFINESBYPROPERTIES('@r',$,$,$,'x',#10);", kProps).graph.element_definitions.empty());
}

// Type links come from the relationships, while type_sets comes from the sixth attribute of the
// type objects. The two are filled independently: #22 gets its sets although no relationship names
// it.
TEST(PropertyGraph, TypesAndTheirSets) {
  const Built built_g = graph_of(R"(
#1=IFCRELDEFINESBYTYPE('@r1',$,$,$,(#5),#20);
#2=IFCRELDEFINESBYTYPE('@r2',$,$,$,(#5,#6),#21);
#3=IFCRELDEFINESBYTYPE('@r3',$,$,$,(#7),'notaref');
#20=IFCWALLTYPE('@t1',$,$,$,$,(#30,#31),$,$,$,.NOTDEFINED.);
#21=IfcWallType('@t2',$,$,$,$,(#32),$,$,$,.NOTDEFINED.);
#22=IFCDOORSTYLE('@t3',$,$,$,$,(#33,'x',#34),$,$,.SINGLE_SWING_LEFT.,.WOOD.,.F.,.F.);
#23=IFCWALLTYPE('@t4',$,$,$,$,$,$,$,$,.NOTDEFINED.);
#24=IFCWALLTYPE('@t5',$,$,$,$,(),$,$,$,.NOTDEFINED.);
#25=IFCTYPEPROCESS('@t6',$,$,$,$,(#35),$,$,$);
#26=IFCWALLTYPE('@t7',$,$,$,(#36));
)", kProps);
  const PropertyGraph& g = built_g.graph;
  EXPECT_EQ(g.element_type.at(5), 21u);  // the later relationship wins
  EXPECT_EQ(g.element_type.at(6), 21u);
  // 'notaref' is no reference, so #7 gets no entry at all rather than an entry with id 0.
  EXPECT_FALSE(g.element_type.contains(7));
  EXPECT_EQ(g.type_sets.at(20), (std::vector<StepId>{30, 31}));
  EXPECT_EQ(g.type_sets.at(21), (std::vector<StepId>{32}));
  // The string between the two references is skipped and the order of the rest is kept.
  EXPECT_EQ(g.type_sets.at(22), (std::vector<StepId>{33, 34}));
  // No entry is made where there is nothing to list: #23 has $, #24 an empty list, and #26 ends
  // after five attributes with its list one place too early. #25 does list a set, but
  // IFCTYPEPROCESS is not read as a type object.
  for (StepId none : {23, 24, 25, 26}) EXPECT_FALSE(g.type_sets.contains(none)) << none;
}

// Each property family places its values and units at different attributes. Several pairs here
// differ just in attribute count, because shorter records must be read without shifting the later
// fields.
TEST(PropertyGraph, NodeKindsAndTheirValues) {
  const Built built_g = graph_of(R"(
#1=IFCPROPERTYBOUNDEDVALUE('B2X3',$,IFCREAL(5.),IFCREAL(1.),#50);
#2=IFCPROPERTYBOUNDEDVALUE('B4',$,IFCREAL(5.),IFCREAL(1.),$,IFCREAL(3.));
#3=IFCPROPERTYTABLEVALUE('T6',$,(IFCREAL(1.),IFCREAL(2.)),(IFCREAL(10.)),$,#51);
#4=IFCPROPERTYTABLEVALUE('T7',$,(1.),(2.),$,#51,#52);
#5=IFCPROPERTYENUMERATEDVALUE('E',$,(.A.,IFCLABEL('B')),#53);
#6=IFCPROPERTYREFERENCEVALUE('R',$,'usage',#54);
#7=IFCCOMPLEXPROPERTY('C',$,'usage',(#1,'x',#2));
#8=IFCPROPERTYVENDORVALUE('V',$,1.);
#9=IFCPROPERTYVALUE('tooshort');
#10=IFCPROPERTYSET('@ps',$,$,$,$);
)", kProps);
  const PropertyGraph& g = built_g.graph;
  const PropertyNode& b = g.nodes.at(1);
  // A bounded value always fills three places, lower bound, upper bound and set point, even when
  // the record has no set point. The assert protects the indexing below.
  ASSERT_EQ(b.values.size(), 3u);
  // The record gives the upper bound first, 5 and then 1, and the node stores them swapped, so
  // values[0] is 1 and values[1] is 5.
  EXPECT_EQ(b.values[0].raw, "IFCREAL(1.)");
  EXPECT_EQ(b.values[1].raw, "IFCREAL(5.)");
  // The missing sixth attribute leaves an empty text in the set point's place.
  EXPECT_EQ(b.values[2].raw, "");
  EXPECT_EQ(b.unit, 50u);
  EXPECT_EQ(g.nodes.at(2).values[2].raw, "IFCREAL(3.)");
  // The two columns of a table are kept at their own lengths, here two defining values against one
  // defined value. Pairing them is left to whoever renders the node.
  EXPECT_EQ(g.nodes.at(3).defining_values.size(), 2u);
  EXPECT_EQ(g.nodes.at(3).values.size(), 1u);
  // With six attributes, #51 in sixth place is the defining unit and there is no unit for the
  // defined values. #4 has a seventh attribute, and that one fills unit.
  EXPECT_EQ(g.nodes.at(3).defining_unit, 51u);
  EXPECT_FALSE(g.nodes.at(3).unit);
  EXPECT_EQ(g.nodes.at(4).unit, 52u);
  EXPECT_EQ(g.nodes.at(5).values.size(), 2u);
  // The item .A. has no keyword around it, so its type is absent, whereas IFCLABEL('B') beside it
  // has one.
  EXPECT_FALSE(g.nodes.at(5).values[0].type_keyword);
  EXPECT_EQ(g.nodes.at(5).enumeration_reference, 53u);
  // The reference is kept as text in values, not as a child, so a walk over children does not
  // follow it.
  EXPECT_EQ(g.nodes.at(6).values[0].raw, "#54");
  EXPECT_EQ(g.nodes.at(7).kind, NodeKind::ComplexProperty);
  EXPECT_EQ(ids(g.nodes.at(7).children), (std::vector<StepId>{1, 2}));
  // A keyword of the property value family that has no kind of its own still becomes a node, so
  // its property is not lost.
  EXPECT_EQ(g.nodes.at(8).kind, NodeKind::OtherPropertyValue);
  // IFCPROPERTYVALUE has 16 characters, one below that limit.
  EXPECT_FALSE(g.nodes.contains(9));  // shorter than 17 bytes
  // A set whose name and member list are both $ is still entered, with both left empty.
  EXPECT_TRUE(g.sets.at(10).name.empty());
  EXPECT_TRUE(g.sets.at(10).members.empty());
}

// Holds one property set and one quantity set with a member each, so that a scope can admit either
// without the other. .FOO., .BAR. and .BAZ. are no SI prefixes, which leaves #7 as the one unit
// here that resolves.
constexpr std::string_view kUnits = R"(
#1=IFCPROPERTYSET('@ps',$,'P',$,(#3));
#2=IFCELEMENTQUANTITY('@eq',$,'Q',$,$,(#4));
#3=IFCPROPERTYSINGLEVALUE('p',$,IFCLABEL('x'),$);
#4=IFCQUANTITYLENGTH('l',$,$,2.,$);
#5=IFCUNITASSIGNMENT((#6,#7,#8,#9));
#6=IFCSIUNIT(*,.LENGTHUNIT.,.FOO.,.METRE.);
#7=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);
#8=IFCSIUNIT(*,.AREAUNIT.,.BAR.,.SQUARE_METRE.);
#9=IFCSIUNIT(*,.AREAUNIT.,.BAZ.,.SQUARE_METRE.);
)";

TEST(PropertyGraph, ScopeDecidesWhatIsAdmitted) {
  const Built built_q = graph_of(kUnits, kQtos);
  const PropertyGraph& q = built_q.graph;
  EXPECT_FALSE(q.sets.contains(1));
  EXPECT_FALSE(q.nodes.contains(3));
  EXPECT_TRUE(q.sets.contains(2) && q.nodes.contains(4));
  // The first length unit that resolves; with none resolving, the first of its type.
  EXPECT_EQ(q.unit_ids.at("LENGTHUNIT"), 7u);
  // Neither #8 nor #9 resolves, so the earlier one in the assignment stands.
  EXPECT_EQ(q.unit_ids.at("AREAUNIT"), 8u);
  EXPECT_FALSE(q.unit_ids.contains("VOLUMEUNIT"));

  const Built built_p = graph_of(kUnits, kProps);
  const PropertyGraph& p = built_p.graph;
  EXPECT_TRUE(p.sets.contains(1) && p.nodes.contains(3));
  EXPECT_FALSE(p.sets.contains(2) || p.nodes.contains(4));
  // The same records contain a unit assignment, yet with properties alone in scope no unit ids are
  // collected.
  EXPECT_TRUE(p.unit_ids.empty());
}

// The kinds of material property record put name and owner in different places: #1 has its name
// first and its owner fourth, #2 the other way round. Reading one by the other's layout would lose
// both.
TEST(PropertyGraph, MaterialPropertySetsAndOwners) {
  const Built built_g = graph_of(R"(
#1=IFCMATERIALPROPERTIES('MP',$,(#5),#20);
#2=IFCEXTENDEDMATERIALPROPERTIES(#21,(#5),$,'EMP');
#3=IFCPROFILEPROPERTIES('PP',$,(#5),$);
#5=IFCPROPERTYSINGLEVALUE('p',$,IFCREAL(1.),$);
)", GraphScope{false, false, true});
  const PropertyGraph& g = built_g.graph;
  EXPECT_EQ(g.sets.at(1).owner, 20u);
  EXPECT_EQ(g.sets.at(2).owner, 21u);
  EXPECT_EQ(g.sets.at(2).name, "EMP");
  EXPECT_FALSE(g.sets.at(3).owner);
  // Pairs run from owner to set. #3 has $ for an owner, so the set exists but no pair is made for
  // it.
  EXPECT_EQ(g.owned_definitions, (std::vector<std::pair<StepId, StepId>>{{20, 1}, {21, 2}}));
  EXPECT_TRUE(g.nodes.contains(5));  // property records come with material properties too
}

// Covers the text helpers on their own, without a model, mostly with input at the edge of what
// they accept.
TEST(PropertyGraphHelpers, WrappersAndLists) {
  struct Wrap {
    const char* text;
    std::optional<std::string_view> keyword;
  };
  const Wrap wraps[] = {
      {"IFCLABEL('x')", "IFCLABEL"},
      {" \xA0ifcreal(1.)\x85 ", "ifcreal"},
      {"IFCLABEL ('x')", "IFCLABEL"},
      {"IFC)", std::nullopt},  // not longer than 4 bytes
      {"'IFCLABEL(x)'", std::nullopt},
      {"IFCLABEL('x'", std::nullopt},
      {"IFC\xFF('x')", std::nullopt},  // keyword not UTF-8
  };
  for (const Wrap& w : wraps) {
    const ValueText v = strip_typed_wrapper(w.text);
    // raw is the input unchanged, outer blanks included. Only type_keyword is trimmed, and the
    // single bytes A0 and 85 count as blanks around it.
    EXPECT_EQ(v.raw, w.text);
    EXPECT_EQ(v.type_keyword, w.keyword) << w.text;
  }

  struct List {
    std::optional<std::string_view> text;
    std::vector<std::string_view> items;
  };
  const List lists[] = {
      {std::nullopt, {}},
      {"$", {}},
      {"*", {}},
      {"(", {}},
      {"#1", {}},
      {"()", {""}},
      {" (1., 'a,b' , (2,3)) ", {"1.", "'a,b'", "(2,3)"}},
  };
  // Commas inside quotes or inner brackets do not split, so ' (1., 'a,b' , (2,3)) ' has three
  // items. An empty pair of brackets gives one empty item, while $, * and a lone opening bracket
  // give none.
  for (const List& l : lists) EXPECT_EQ(split_list_items(l.text), l.items) << l.text.value_or("<none>");

  // Takes the inside of a list without its outer brackets. Items that are no plain reference are
  // skipped, the nested (#3) among them.
  EXPECT_EQ(ref_items("#1, 'x', #2, $, (#3)"), (std::vector<StepId>{1, 2}));
  EXPECT_EQ(quantity_kind("ifcquantityweight"), NodeKind::QuantityWeight);
  // This quantity keyword has no kind here, so the result is empty instead of a fallback kind,
  // unlike the unlisted property values above.
  EXPECT_FALSE(quantity_kind("IFCQUANTITYNUMBER"));
}

// Any shortcut added to ref_items needs its awkward inputs listed here. The list holds signs,
// empty items, leading zeros, and references inside quotes or nested brackets, where splitting at
// each comma would go wrong.
TEST(PropertyGraphHelpers, ReferenceListsAgreeWithTheGeneralParse) {
  // ref_items reads plain lists itself; every list must give what parse_ref_list gives.
  const char* lists[] = {
      "",
      "#1",
      "#1,#2,#3",
      " #1 , #+2 ,\t#3\r\n",
      "#1,$,*,#4",
      "#1,,#2",
      "#",
      "#+",
      "#x,#1",
      "#1 #2,#3",
      "#-1,#2",
      "#18446744073709551615,#1",
      "#18446744073709551616,#1",
      "#00012,#0",
      "#1,(#2,#3),#4",
      "#1,'#2',#3",
      "#1,'a,b',#2",
      "#1,'x,#5,y',#2",
      "#1,(a,#5,b),#2",
      "#1,((#5)),#2",
      "12,#3,.X.,1.5",
  };
  // The expected answer is computed, not written down, so the check is for agreement alone.
  // 18446744073709551615 is the largest 64-bit unsigned number and the next one overflows, which
  // both readers must treat alike.
  for (const char* l : lists) EXPECT_EQ(ref_items(l), parse_ref_list(l)) << "'" << l << "'";
}

// The models place units before and after the assignment that names them, vary the case of
// keywords, go through a conversion unit, and give two assignments or no length unit at all.
TEST(PropertyGraphHelpers, LengthScaleFromTheUnitRecordsAlone) {
  // Read through the keyword numbering, the unit records must give the scale a pass over every
  // record gives.
  const char* models[] = {
      "",
      "#1=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n#2=IFCUNITASSIGNMENT((#1));\n",
      "#2=IfcUnitAssignment((#1));\n#1=ifcsiunit(*,.LENGTHUNIT.,.CENTI.,.METRE.);\n",
      "#7=IFCCONVERSIONBASEDUNIT(#6,.LENGTHUNIT.,'FOOT',#8);\n#6=IFCDIMENSIONALEXPONENTS(1,0,0,0,0,0,0);\n"
      "#8=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#9);\n#9=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
      "#20=IFCUNITASSIGNMENT((#7));\n",
      "#1=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n#2=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
      "#3=IFCUNITASSIGNMENT((#2));\n#4=IFCUNITASSIGNMENT((#1));\n",
      "#1=IFCSIUNIT(*,.AREAUNIT.,$,.SQUARE_METRE.);\n#2=IFCUNITASSIGNMENT((#1));\n",
  };
  for (const char* records : models) {
    auto m = model(records);
    EXPECT_EQ(project_length_scale(m->table), project_unit_scale(m->table)) << records;
  }
  // A fixed number as well, since the loop above would also pass if both functions were wrong in
  // the same way. Millimetres give 0.001.
  EXPECT_EQ(project_length_scale(model(models[1])->table), std::optional<double>(0.001));
}

// ---- the build in stretches ------------------------------------------------------------------

using testing::reversed_for;
using testing::threads_for;

// A model of `blocks` blocks of 70 records (relationships, sets, properties of every
// family, quantities, a type object, material properties, and geometry between them), large
// enough for the build to read it in stretches. Each block retypes the previous block's slab, so
// that the later relationship wins across stretch boundaries.
std::string large_model(std::size_t blocks) {
  std::string out = R"(
#900=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);
#901=IFCSIUNIT(*,.AREAUNIT.,$,.SQUARE_METRE.);
#902=IFCUNITASSIGNMENT((#900,#901));
)";
  for (std::size_t b = 0; b < blocks; ++b) {
    // Block b owns the ids from o + 1 to o + 99: block 0 starts at 1000, block 3 at 1300, so
    // blocks cannot collide.
    const std::size_t o = 1000 + 100 * b;
    // Pads the id with zeros to the 22 characters of a GlobalId: 1001 becomes eighteen zeros and
    // then 1001.
    auto g = [&](int k) { return fmt::format("'{:0>22}'", o + k); };
    out += fmt::format("#{}=IFCWALL({},$,'W',$,$,$,$,$,$);\n", o + 1, g(1));
    out += fmt::format("#{}=IFCRELDEFINESBYPROPERTIES({},$,$,$,(#{},#{}),#{});\n", o + 2, g(2), o + 1, o + 3, o + 10);
    out += fmt::format("#{}=IFCSLAB({},$,'S',$,$,$,$,$,$);\n", o + 3, g(3));
    // Set names repeat every five blocks and property values below repeat at other periods, so
    // equal texts come from records far apart.
    out += fmt::format("#{}=IFCPROPERTYSET({},$,'Pset_{}',$,(#{},#{},#{},#{}));\n", o + 10, g(10), b % 5, o + 11, o + 12,
                       o + 13, o + 16);
    out += fmt::format("#{}=IFCPROPERTYSINGLEVALUE('A',$,IFCLABEL('x{}'),$);\n", o + 11, b % 3);
    // The encoded letter in the name makes this property need decoding, in addition to the plain
    // names around it.
    out += fmt::format("#{}=IFCPROPERTYSINGLEVALUE('N\\X2\\00E4\\X0\\{}',$,IFCREAL({}.5),#900);\n", o + 12, b % 2, b % 7);
    out += fmt::format("#{}=IFCCOMPLEXPROPERTY('C',$,'u',(#{},#{}));\n", o + 13, o + 14, o + 15);
    out += fmt::format("#{}=IFCPROPERTYENUMERATEDVALUE('E',$,(.A.,IFCLABEL('B')),#{});\n", o + 14, o + 17);
    out += fmt::format("#{}=IFCPROPERTYBOUNDEDVALUE('B',$,IFCREAL(5.),IFCREAL(1.),$,$);\n", o + 15);
    out += fmt::format("#{}=IFCPROPERTYTABLEVALUE('T',$,(1.,2.),(3.,4.),$,#900,#901);\n", o + 16);
    out += fmt::format("#{}=IFCELEMENTQUANTITY({},$,'Qto_{}',$,$,(#{},#{},#{}));\n", o + 20, g(20), b % 4, o + 21,
                       o + 22, o + 23);
    out += fmt::format("#{}=IFCQUANTITYLENGTH('L',$,$,{}.25,$);\n", o + 21, b % 9);
    out += fmt::format("#{}=IFCQUANTITYAREA('A',$,#901,3.,$);\n", o + 22);
    // Lists o + 21, which is also a direct member of the set, so one quantity is reached by two
    // paths, once nested and once not.
    out += fmt::format("#{}=IFCPHYSICALCOMPLEXQUANTITY('P',$,(#{},#{}),'x',$,$);\n", o + 23, o + 21, o + 24);
    out += fmt::format("#{}=IFCQUANTITYNUMBER('Q',$,$,7.,$);\n", o + 24);
    out += fmt::format("#{}=IFCRELDEFINESBYPROPERTIES({},$,$,$,(#{}),#{});\n", o + 25, g(25), o + 1, o + 20);
    // The type lists the very sets that the block's occurrences already have, so the rule on what
    // a type may add is put to work in each block.
    out += fmt::format("#{}=IFCWALLTYPE({},$,'T',$,$,(#{},#{}),$,$,$,.NOTDEFINED.);\n", o + 30, g(30), o + 10, o + 20);
    // o - 97 is the slab of the block before: for b = 1 it is 1003. For b = 0 it is 903, which no
    // record has, so the first block also tests a related object that does not exist.
    out += fmt::format("#{}=IFCRELDEFINESBYTYPE({},$,$,$,(#{},#{}),#{});\n", o + 31, g(31), o + 3, o - 97, o + 30);
    out += fmt::format("#{}=IFCMATERIALPROPERTIES('M',$,(#{}),#{});\n", o + 40, o + 11, o + 41);
    out += fmt::format("#{}=IFCPROFILEPROPERTIES('PP',$,(#{}),$);\n", o + 42, o + 11);
    // Fifty points per block that belong to no graph. They bring a block to 70 records and spread
    // the useful ones out.
    for (std::size_t k = 50; k < 100; ++k) out += fmt::format("#{}=IFCCARTESIANPOINT(({}.,{}.,0.));\n", o + k, b, k);
  }
  // A second assignment at the far end, with an id above all blocks, so units are gathered from
  // both ends of the file.
  out += "#99000000=IFCUNITASSIGNMENT((#901));\n";
  // The records below name #1110 and #1120, which exist only from the second block on.
  if (blocks > 1) {
    // The first slab gets block 1's sets at the far end of the file, and a type listing just
    // those: what the type may add depends on the slab's rows from both ends.
    out += "#99000001=IFCRELDEFINESBYPROPERTIES('99000001______________',$,$,$,(#1003),#1110);\n";
    out += "#99000002=IFCRELDEFINESBYPROPERTIES('99000002______________',$,$,$,(#1003),#1120);\n";
    out += "#99000003=IFCSLABTYPE('99000003______________',$,'T',$,$,(#1110,#1120,#1010),$,$,$,.NOTDEFINED.);\n";
    // Replaces the types that blocks 0 and 1 gave #1003, since it comes last. The type's third
    // set, #1010, is one the slab has from its own block.
    out += "#99000004=IFCRELDEFINESBYTYPE('99000004______________',$,$,$,(#1003),#99000003);\n";
  }
  return out;
}

void expect_same_values(std::span<const ValueText> a, std::span<const ValueText> b) {
  // A failed ASSERT leaves this function at once, which keeps the loop from indexing past the
  // shorter span.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].raw, b[i].raw);
    EXPECT_EQ(a[i].type_keyword, b[i].type_keyword);
  }
}

// Both graphs must come from the same table, because keywords are compared by address further
// down.
void expect_same_graph(const PropertyGraph& a, const PropertyGraph& b) {
  EXPECT_EQ(a.element_definitions, b.element_definitions);
  EXPECT_EQ(a.owned_definitions, b.owned_definitions);
  EXPECT_EQ(a.element_type, b.element_type);
  EXPECT_EQ(a.type_sets, b.type_sets);
  EXPECT_EQ(a.unit_ids, b.unit_ids);
  ASSERT_EQ(a.sets.size(), b.sets.size());
  // Equal sizes together with each id of b being found in a prove that the two hold the same ids,
  // so no second loop over a is needed.
  for (const auto& [id, set] : b.sets) {
    ASSERT_TRUE(a.sets.contains(id)) << id;
    const PropertySetNode& s = a.sets.at(id);
    EXPECT_EQ(s.owner, set.owner);
    EXPECT_EQ(s.name, set.name);
    EXPECT_EQ(s.members, set.members);
    EXPECT_EQ(s.id, set.id);
    EXPECT_EQ(s.kind, set.kind);
  }
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  for (std::size_t i = 0; i < b.nodes.size(); ++i) {
    const PropertyNode& x = a.nodes[i];
    const PropertyNode& y = b.nodes[i];
    ASSERT_EQ(x.id, y.id) << i;
    // Ordinals have to run on across stretches, so each must equal the node's position in the
    // joined table and not its position within a stretch.
    EXPECT_EQ(x.ordinal, i);
    EXPECT_EQ(x.kind, y.kind);
    EXPECT_EQ(x.name, y.name);
    // Compares the addresses: both keywords must point at the same bytes of the table, where an
    // equal copy would not do.
    EXPECT_EQ(x.keyword.data(), y.keyword.data());
    EXPECT_EQ(x.unit, y.unit);
    EXPECT_EQ(x.defining_unit, y.defining_unit);
    EXPECT_EQ(x.enumeration_reference, y.enumeration_reference);
    EXPECT_EQ(ids(x.children), ids(y.children));
    expect_same_values(x.values, y.values);
    expect_same_values(x.defining_values, y.defining_values);
    // The lookup must return the very node at this position, which ties the id index to the array
    // after joining.
    ASSERT_EQ(a.nodes.find(y.id), &x);
  }
}

template <class Rows>
void expect_same_text(const Rows& a, const Rows& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << i;
}

// The node index of a large table, built in parts side by side, finds every node and nothing
// else: ids in runs over many pages, ids alone on a far page, and ids too scattered for pages.
TEST(NodeTable, IndexBuiltInPartsFindsWhatOnePassFinds) {
  const std::vector<std::vector<StepId>> layouts = [] {
    std::vector<StepId> runs, scattered;
    // Gives 2, 4, 7, 10, 13, 17 and so on, rising throughout. No id is a multiple of 3, which
    // makes 3 a sure miss below.
    for (StepId i = 0; i < 100000; ++i) runs.push_back(1 + 3 * i + (i % 5 == 0 ? 1 : 0));
    runs.push_back(StepId{1} << 28);  // a page of its own, far beyond the others
    // The ids lie 429284171 apart, starting above 2 to the power 28.
    for (StepId i = 0; i < 70000; ++i) scattered.push_back((i + 1) * 104729 * 4099);
    return std::vector<std::vector<StepId>>{runs, scattered};
  }();
  for (const std::vector<StepId>& ids : layouts) {
    // The last entry is an empty ParallelFor, which means no parallel loop: the slots are then
    // made in turn.
    for (const ParallelFor& loop : {ParallelFor(threads_for), ParallelFor(reversed_for), ParallelFor()}) {
      NodeTable t;
      // The number of slots is given before any thread starts. After that each index is filled
      // once, by one caller.
      t.allocate(ids.size());
      // Slots made from several threads too, as the stretches of a build make them.
      const std::size_t whole = ids.size() / 1000;
      // Part p covers the indices from p * 1000 up to the next thousand, cut off at the end, so
      // parts never overlap.
      auto make = [&](std::size_t p) {
        for (std::size_t i = p * 1000; i < std::min(ids.size(), (p + 1) * 1000); ++i) t.slot(i, ids[i]);
      };
      if (loop) {
        loop(whole, make);
      } else {
        for (std::size_t p = 0; p < whole; ++p) make(p);
      }
      // Makes what the whole parts leave over: for 100001 ids that is index 100000 alone, and for
      // 70000 ids nothing, since the range is empty.
      make(whole);
      // Has to follow the last slot and precede the first find, because the lookup index is built
      // from the finished slots.
      t.finish(loop);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const PropertyNode* n = t.find(ids[i]);
        ASSERT_NE(n, nullptr) << ids[i];
        ASSERT_EQ(n->ordinal, i);
      }
      // The absent ids include direct neighbours of present ones, one past the last id and one
      // before 2 to the power 28, where a page exists or may be next to one.
      for (StepId absent : {StepId{0}, StepId{3}, ids.back() + 1, (StepId{1} << 28) - 1, StepId{1} << 40})
        EXPECT_FALSE(t.contains(absent)) << absent;
    }
  }
}

// The one-pass graph is the reference. Two parallel loops are held against it, since a result that
// depended on the order of the stretches could pass with one of them by chance.
TEST(PropertyGraph, StretchesGiveTheSameGraphAsOnePass) {
  auto m = model(large_model(4000));
  // 4000 blocks of 70 records and 8 others make 280008. If the model shrank, the build might stay
  // in one pass and the comparison would prove nothing.
  ASSERT_GT(m->table.size(), 270000u);
  const GraphScope scopes[] = {kProps, kQtos, GraphScope{true, true, true}};
  for (const GraphScope& scope : scopes) {
    SCOPED_TRACE(::testing::Message() << scope.properties << scope.quantities << scope.material_properties);
    const PropertyGraph one = PropertyGraph::build(m->table, scope);
    std::atomic<std::size_t> calls{0};  // the loop is also called from inside its own bodies
    const ParallelFor counted = [&](std::size_t n, const std::function<void(std::size_t)>& body) {
      ++calls;
      // The loop is to be used just where there are at least two parts to share out.
      EXPECT_GE(n, 2u);
      threads_for(n, body);
    };
    const PropertyGraph stretched = PropertyGraph::build(m->table, scope, counted);
    EXPECT_GE(calls, 3u);  // node counts, the stretches, their join (and a large node index)
    expect_same_graph(stretched, one);
    expect_same_graph(PropertyGraph::build(m->table, scope, reversed_for), one);

    // The rows of a large graph are walked in parts side by side, whatever order they run in.
    calls = 0;
    // Building property rows from a graph without properties in scope throws, so the rows are
    // built only where the scope allows it.
    if (scope.properties) {
      // x has both a stretched graph and a parallel walk, y has neither, and r below walks the
      // one-pass graph in parallel. A mismatch in x but not in r therefore points to the graph.
      const PsetRows x = psets::build_from_graph(stretched, m->guids, counted);
      const PsetRows y = psets::build_from_graph(one, m->guids);
      // Rules out a comparison of empty or tiny results, for which the walk might not be split at
      // all.
      EXPECT_GT(y.size(), 20000u);
      EXPECT_GE(calls, 2u);  // rendering, walking, joining
      const PsetRows r = psets::build_from_graph(one, m->guids, reversed_for);
      expect_same_text(r.guid, y.guid);
      expect_same_text(r.prop_name, y.prop_name);
      expect_same_text(r.value, y.value);
      expect_same_text(x.guid, y.guid);
      expect_same_text(x.pset_name, y.pset_name);
      expect_same_text(x.prop_name, y.prop_name);
      expect_same_text(x.value, y.value);
      expect_same_text(x.value_type, y.value_type);
      EXPECT_EQ(x.source, y.source);
    }
    if (scope.quantities) {
      // The same three-way comparison as for properties, with unit ids in addition. calls is not
      // checked here.
      const QuantityRows x = quantities::build_from_graph(stretched, m->guids, counted);
      const QuantityRows y = quantities::build_from_graph(one, m->guids);
      EXPECT_GT(y.size(), 20000u);
      const QuantityRows r = quantities::build_from_graph(one, m->guids, reversed_for);
      expect_same_text(r.guid, y.guid);
      expect_same_text(r.quantity_name, y.quantity_name);
      EXPECT_EQ(r.source, y.source);
      expect_same_text(x.guid, y.guid);
      expect_same_text(x.qto_name, y.qto_name);
      expect_same_text(x.quantity_name, y.quantity_name);
      expect_same_text(x.value, y.value);
      expect_same_text(x.quantity_type, y.quantity_type);
      EXPECT_EQ(x.unit_step_id, y.unit_step_id);
      EXPECT_EQ(x.source, y.source);
    }
  }
  // A small table is read in one pass, whatever the caller offers.
  auto small = model(large_model(3));
  std::atomic<std::size_t> calls{0};
  const ParallelFor counted = [&](std::size_t n, const std::function<void(std::size_t)>& body) {
    ++calls;
    threads_for(n, body);
  };
  // Three blocks make 218 records. The offered loop must stay unused, and the result must match a
  // build without one.
  expect_same_graph(PropertyGraph::build(small->table, kProps, counted), PropertyGraph::build(small->table, kProps));
  EXPECT_EQ(calls, 0u);
}

}  // namespace
}  // namespace brenlow
