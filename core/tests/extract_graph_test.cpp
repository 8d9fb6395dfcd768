#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract_fixture.h"
#include "extractors/property_graph.h"

namespace brenlow {
namespace {

using testing::model;

// A graph with the model it borrows its texts from.
struct Built {
  std::unique_ptr<testing::Fixture> model;
  PropertyGraph graph;
};

Built graph_of(std::string_view records, GraphScope scope) {
  auto m = model(records);
  PropertyGraph g = PropertyGraph::build(m->table, scope);
  return Built{std::move(m), std::move(g)};
}

constexpr GraphScope kProps{true, false, false};

std::vector<StepId> ids(std::span<const StepId> s) { return {s.begin(), s.end()}; }
constexpr GraphScope kQtos{false, true, false};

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
  EXPECT_EQ(g.element_definitions, (std::vector<std::pair<StepId, StepId>>{{2, 10}, {3, 10}}));
  ASSERT_TRUE(g.sets.contains(10));
  EXPECT_EQ(g.sets.at(10).name, "Pset_Wall");
  EXPECT_EQ(g.sets.at(10).members, (std::vector<StepId>{11, 12, 99}));
  ASSERT_TRUE(g.nodes.contains(11) && g.nodes.contains(12));
  EXPECT_EQ(g.nodes.at(11).ordinal, 0u);
  EXPECT_EQ(g.nodes.at(12).ordinal, 1u);
  EXPECT_EQ(g.nodes.at(11).values[0].type_keyword, "IFCLABEL");
  // A lower-case keyword is recognised; a $ name is empty; the unit reference is kept.
  EXPECT_EQ(g.nodes.at(12).name, "");
  EXPECT_EQ(g.nodes.at(12).unit, 40u);
  EXPECT_EQ(g.nodes.at(12).keyword, "ifcpropertysinglevalue");
  EXPECT_EQ(g.nodes.at(13).name, "It's \xC3\xA4");  // names are decoded
}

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
    const std::string rec = std::string("#1=IFCRELDEFINESBYPROPERTIES('@r',$,$,$,(#2),") + c.relating + ");";
    const Built built_g = graph_of(rec, kProps);
    const PropertyGraph& g = built_g.graph;
    std::vector<StepId> defs;
    for (const auto& [e, d] : g.element_definitions) {
      EXPECT_EQ(e, 2u);
      defs.push_back(d);
    }
    EXPECT_EQ(defs, c.defs) << c.relating;
  }
  // Too few attributes, a single related object, and a related object that is no reference.
  EXPECT_TRUE(graph_of("#1=IFCRELDEFINESBYPROPERTIES('@r',$,$,$,(#2));", kProps).graph.element_definitions.empty());
  EXPECT_EQ(graph_of("#1=IFCRELDEFINESBYPROPERTIES('@r',$,$,$,#2,#10);", kProps).graph.element_definitions.size(), 1u);
  EXPECT_TRUE(graph_of("#1=IFCRELDEFINESBYPROPERTIES('@r',$,$,$,'x',#10);", kProps).graph.element_definitions.empty());
}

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
  EXPECT_FALSE(g.element_type.contains(7));
  EXPECT_EQ(g.type_sets.at(20), (std::vector<StepId>{30, 31}));
  EXPECT_EQ(g.type_sets.at(21), (std::vector<StepId>{32}));
  EXPECT_EQ(g.type_sets.at(22), (std::vector<StepId>{33, 34}));
  for (StepId none : {23, 24, 25, 26}) EXPECT_FALSE(g.type_sets.contains(none)) << none;
}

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
  ASSERT_EQ(b.values.size(), 3u);
  EXPECT_EQ(b.values[0].raw, "IFCREAL(1.)");
  EXPECT_EQ(b.values[1].raw, "IFCREAL(5.)");
  EXPECT_EQ(b.values[2].raw, "");
  EXPECT_EQ(b.unit, 50u);
  EXPECT_EQ(g.nodes.at(2).values[2].raw, "IFCREAL(3.)");
  EXPECT_EQ(g.nodes.at(3).defining_values.size(), 2u);
  EXPECT_EQ(g.nodes.at(3).values.size(), 1u);
  EXPECT_EQ(g.nodes.at(3).defining_unit, 51u);
  EXPECT_FALSE(g.nodes.at(3).unit);
  EXPECT_EQ(g.nodes.at(4).unit, 52u);
  EXPECT_EQ(g.nodes.at(5).values.size(), 2u);
  EXPECT_FALSE(g.nodes.at(5).values[0].type_keyword);
  EXPECT_EQ(g.nodes.at(5).enumeration_reference, 53u);
  EXPECT_EQ(g.nodes.at(6).values[0].raw, "#54");
  EXPECT_EQ(g.nodes.at(7).kind, NodeKind::ComplexProperty);
  EXPECT_EQ(ids(g.nodes.at(7).children), (std::vector<StepId>{1, 2}));
  EXPECT_EQ(g.nodes.at(8).kind, NodeKind::OtherPropertyValue);
  EXPECT_FALSE(g.nodes.contains(9));  // shorter than 17 bytes
  EXPECT_TRUE(g.sets.at(10).name.empty());
  EXPECT_TRUE(g.sets.at(10).members.empty());
}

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
  EXPECT_EQ(q.unit_ids.at("AREAUNIT"), 8u);
  EXPECT_FALSE(q.unit_ids.contains("VOLUMEUNIT"));

  const Built built_p = graph_of(kUnits, kProps);
  const PropertyGraph& p = built_p.graph;
  EXPECT_TRUE(p.sets.contains(1) && p.nodes.contains(3));
  EXPECT_FALSE(p.sets.contains(2) || p.nodes.contains(4));
  EXPECT_TRUE(p.unit_ids.empty());
}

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
  EXPECT_EQ(g.owned_definitions, (std::vector<std::pair<StepId, StepId>>{{20, 1}, {21, 2}}));
  EXPECT_TRUE(g.nodes.contains(5));  // property records come with material properties too
}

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
  for (const List& l : lists) EXPECT_EQ(split_list_items(l.text), l.items) << l.text.value_or("<none>");

  EXPECT_EQ(ref_items("#1, 'x', #2, $, (#3)"), (std::vector<StepId>{1, 2}));
  EXPECT_EQ(quantity_kind("ifcquantityweight"), NodeKind::QuantityWeight);
  EXPECT_FALSE(quantity_kind("IFCQUANTITYNUMBER"));
}

}  // namespace
}  // namespace brenlow
