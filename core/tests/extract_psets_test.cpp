/*
 * Checks the text of property values and the rows that psets::build_from_graph walks out of a
 * graph. rows_of takes records through model, graph and walk, and most tests compare its result
 * with complete rows. They fix how values are rendered, which rows an occurrence takes from its
 * type, and how nested properties are named. Two tests hold the walk to its limits on depth and on
 * total visits, and the last ones cover empty results, the wrong scope and path joining.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "extract_fixture.h"
#include "extractors/psets.h"
#include "util/result.h"

namespace brenlow {
namespace {

using testing::guid;
using testing::model;

using Opt = std::optional<std::string>;

// One row as (guid tag, set, dotted name, value, value_type, source).
using Row = std::tuple<std::string, std::string, std::string, Opt, Opt, std::string>;

// Texts are copied out of the rows because graph and model both end with this function.
std::vector<Row> rows_of(std::string_view records) {
  auto m = model(records);
  // Properties must be in scope here, as the row builder refuses a graph without them.
  const PropertyGraph g = PropertyGraph::build(m->table, GraphScope{true, false, false});
  const PsetRows r = psets::build_from_graph(g, m->guids);
  std::vector<Row> out;
  for (std::size_t i = 0; i < r.size(); ++i) {
    std::string tag(r.guid[i]);
    // Cuts the padding from the GlobalId, so '@w1' comes back as w1.
    tag.erase(tag.find_last_not_of('_') + 1);
    auto opt = [](std::optional<std::string_view> v) { return v ? Opt(std::string(*v)) : Opt(); };
    out.emplace_back(tag, std::string(r.pset_name[i]), std::string(r.prop_name[i]), opt(r.value[i]),
                     opt(r.value_type[i]), std::string(row_source_text(r.source[i])));
  }
  return out;
}

TEST(PsetValues, RenderedTexts) {
  struct Case {
    std::optional<std::string_view> text;
    Opt value, type;
  };
  // Numbers lose their exponent and needless point: 2. gives 2 and 1.5E-7 gives 0.00000015, while
  // minus zero gives 0. Known type names get their usual capitals, and an unknown one just its
  // first letter after Ifc. A $ inside a wrapper empties the value but keeps the type, whereas
  // text without a wrapper never has a type.
  const Case cases[] = {
      {"IFCBOOLEAN(.T.)", "True", "IfcBoolean"},
      {"IFCBOOLEAN(.F.)", "False", "IfcBoolean"},
      {"IFCLOGICAL(.U.)", "UNKNOWN", "IfcLogical"},
      {"IFCLOGICAL(.T.)", "True", "IfcLogical"},
      {"IFCLABEL('T')", "T", "IfcLabel"},  // only booleans and logicals are spelled out
      {"IFCLABEL('Wall')", "Wall", "IfcLabel"},
      {"IFCLENGTHMEASURE(2.)", "2", "IfcLengthMeasure"},
      {"IFCREAL(0.25)", "0.25", "IfcReal"},
      {"IFCREAL(-0.)", "0", "IfcReal"},
      {"IFCREAL(1.E20)", "100000000000000000000", "IfcReal"},
      {"IFCREAL(1.5E-7)", "0.00000015", "IfcReal"},
      {" ifclabel( 'x' ) ", "x", "IfcLabel"},
      {"IFCVENDORMEASURE(3)", "3", "IfcVendormeasure"},
      {"IFCLABEL($)", std::nullopt, "IfcLabel"},
      {"'abc'", "abc", std::nullopt},
      {"'\\X2\\00E4\\X0\\'", "\xC3\xA4", std::nullopt},
      {"#12", "#12", std::nullopt},
      {".ENUM.", "ENUM", std::nullopt},
      {"(1,2)", "(1,2)", std::nullopt},
      {"$", std::nullopt, std::nullopt},
      {"*", std::nullopt, std::nullopt},
      {" ", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const RenderedText r = render_property_value(c.text);
    EXPECT_EQ(r.value, c.value) << c.text.value_or("<none>");
    EXPECT_EQ(r.value_type, c.type) << c.text.value_or("<none>");
  }
}

// Shows how a property with several values is folded into one text and one type, which takes a
// separate rule for each family.
TEST(PsetValues, CompoundKinds) {
  const auto rows = rows_of(R"(
#1=IFCWALL('@w',$,$,$,$,$,$,$,$);
#2=IFCRELDEFINESBYPROPERTIES('@r',$,$,$,(#1),#3);
#3=IFCPROPERTYSET('@ps',$,'S',$,(#10,#11,#12,#13,#14,#15,#16,#17,#18,#19));
#10=IFCPROPERTYBOUNDEDVALUE('b1',$,IFCREAL(5.),IFCREAL(1.),$,$);
#11=IFCPROPERTYBOUNDEDVALUE('b2',$,$,$,$,IFCLENGTHMEASURE(3.));
#12=IFCPROPERTYBOUNDEDVALUE('b3',$,IFCLENGTHMEASURE(5.),$,$,IFCREAL(3.));
#13=IFCPROPERTYTABLEVALUE('t',$,(1.,2.,3.),(IFCREAL(10.),$),$,$,$);
#14=IFCPROPERTYENUMERATEDVALUE('e1',$,(IFCLABEL('A'),IFCLABEL('B')),$);
#15=IFCPROPERTYENUMERATEDVALUE('e2',$,(.A.,.B.),$);
#16=IFCPROPERTYENUMERATEDVALUE('e3',$,(),$);
#17=IFCPROPERTYREFERENCEVALUE('r',$,$,#1);
#18=IFCPROPERTYSINGLEVALUE('s',$,$,$);
#19=IFCPROPERTYLISTVALUE('l',$,($,IFCINTEGER(4),IFCREAL(5.5)),$);
)");
  // Bounds read lower..upper with the set point after @, and an absent part is left out. The set
  // point never supplies the type, so b2 has none. The table stops at its shorter column, drops
  // the third key and shows a missing value as ?. Lists skip $ items and take the type of the
  // first typed one, here IfcInteger before IfcReal. An unsupported family keeps its row and names
  // its keyword in the type.
  const std::vector<Row> expected = {
      {"w", "S", "b1", "1..5", "IfcReal", "instance"},
      {"w", "S", "b2", "@3", std::nullopt, "instance"},
      {"w", "S", "b3", "..5@3", "IfcLengthMeasure", "instance"},
      {"w", "S", "t", "1=>10, 2=>?", "IfcReal", "instance"},
      {"w", "S", "e1", "A, B", "IfcLabel", "instance"},
      {"w", "S", "e2", "A, B", std::nullopt, "instance"},
      {"w", "S", "e3", std::nullopt, std::nullopt, "instance"},
      {"w", "S", "r", std::nullopt, "unhandled:IFCPROPERTYREFERENCEVALUE", "instance"},
      {"w", "S", "s", std::nullopt, std::nullopt, "instance"},
      {"w", "S", "l", "4, 5.5", "IfcInteger", "instance"},
  };
  EXPECT_EQ(rows, expected);
}

// A row from a type is dropped when the occurrence has the same set name and property name itself.
// Both must match, so own S/P does not block T/P. The check looks at the occurrence's own rows and
// not at those already taken from the type.
TEST(PsetRowsTest, OccurrenceTypeAndTypeObjectPhases) {
  const auto rows = rows_of(R"(
#1=IFCWALL('@w1',$,$,$,$,$,$,$,$);
#2=IFCWALL('@w2',$,$,$,$,$,$,$,$);
#3=IFCWALL($,$,$,$,$,$,$,$,$);
#4=IFCWALLTYPE('@t',$,$,$,$,(#30,#31,#30,#32),$,$,$,.NOTDEFINED.);
#5=IFCRELDEFINESBYTYPE('@rt',$,$,$,(#2,#1,#3),#4);
#6=IFCRELDEFINESBYPROPERTIES('@r1',$,$,$,(#1),#20);
#7=IFCRELDEFINESBYPROPERTIES('@r2',$,$,$,(#4),#32);
#20=IFCPROPERTYSET('@s1',$,'S',$,(#40));
#30=IFCPROPERTYSET('@s2',$,'S',$,(#41,#42));
#31=IFCPROPERTYSET('@s3',$,'T',$,(#43));
#32=IFCPROPERTYSET('@s4',$,'U',$,(#44));
#40=IFCPROPERTYSINGLEVALUE('P',$,IFCLABEL('own'),$);
#41=IFCPROPERTYSINGLEVALUE('P',$,IFCLABEL('typeP'),$);
#42=IFCPROPERTYSINGLEVALUE('Q',$,IFCLABEL('typeQ'),$);
#43=IFCPROPERTYSINGLEVALUE('P',$,IFCLABEL('otherset'),$);
#44=IFCPROPERTYSINGLEVALUE('X',$,IFCLABEL('related'),$);
)");
  const Opt label = "IfcLabel";
  const std::vector<Row> expected = {
      // Instance phase, in relationship order; the type's set related to the type itself
      // is walked here, under the type's GlobalId.
      {"w1", "S", "P", "own", label, "instance"},
      {"t", "U", "X", "related", label, "instance"},
      // Type phase by ascending element id: #1 already has S/P, so only S/Q and T/P come from
      // the type (twice for the repeated set #30); #2 takes them all. #3 has no GlobalId.
      {"w1", "S", "Q", "typeQ", label, "type"},
      {"w1", "T", "P", "otherset", label, "type"},
      {"w1", "S", "Q", "typeQ", label, "type"},
      {"w1", "U", "X", "related", label, "type"},
      {"w2", "S", "P", "typeP", label, "type"},
      {"w2", "S", "Q", "typeQ", label, "type"},
      {"w2", "T", "P", "otherset", label, "type"},
      {"w2", "S", "P", "typeP", label, "type"},
      {"w2", "S", "Q", "typeQ", label, "type"},
      {"w2", "U", "X", "related", label, "type"},
      // The type object's own sets: repeats removed, #32 already walked in the instance phase.
      {"t", "S", "P", "typeP", label, "instance"},
      {"t", "S", "Q", "typeQ", label, "instance"},
      {"t", "T", "P", "otherset", label, "instance"},
  };
  EXPECT_EQ(rows, expected);
}

TEST(PsetRowsTest, ComplexPropertiesNestAtMostEightLevels) {
  // C1 > C2 > ... > C10, each holding a leaf Lk and the next level.
  std::string records = R"(
#1=IFCWALL('@w',$,$,$,$,$,$,$,$);
#2=IFCRELDEFINESBYPROPERTIES('@r',$,$,$,(#1),#3);
#3=IFCPROPERTYSET('@s',$,'S',$,(#101,#200));
#200=IFCCOMPLEXPROPERTY('Self',$,$,(#200,#201));
#201=IFCPROPERTYSINGLEVALUE('x',$,$,$);
)";
  // Level k is #100+k with its leaf at #110+k: #101 holds #111 and #102, and so on to #110, which
  // holds its leaf alone. That is two levels deeper than the walk goes.
  for (int k = 1; k <= 10; ++k) {
    const std::string next = k < 10 ? fmt::format(",#{}", 101 + k) : "";
    records += fmt::format("#{}=IFCCOMPLEXPROPERTY('C{}',$,$,(#{}{}));\n", 100 + k, k, 110 + k, next);
    records += fmt::format("#{}=IFCPROPERTYSINGLEVALUE('L{}',$,$,$);\n", 110 + k, k);
  }
  std::vector<std::string> names;
  for (const Row& r : rows_of(records)) names.push_back(std::get<2>(r));
  std::vector<std::string> expected;
  std::string prefix;
  // L8 under C1 to C8 is the deepest leaf that still appears, and L9 and L10 are cut off without a
  // row or a fault.
  for (int k = 1; k <= 8; ++k) {
    prefix += fmt::format("C{}.", k);
    expected.push_back(fmt::format("{}L{}", prefix, k));
  }
  // The self-listing complex property: its leaf at eight growing depths.
  prefix.clear();
  // #200 lists itself, so without the depth limit the walk would not end. With it, x appears once
  // per level, from Self.x to eight times Self.
  for (int k = 1; k <= 8; ++k) {
    prefix += "Self.";
    expected.push_back(prefix + "x");
  }
  // Both sides are sorted, so this test fixes which names appear and leaves their order open.
  std::sort(expected.begin(), expected.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected);
}

TEST(PsetRowsTest, FanOutOfSharedComplexPropertiesIsBounded) {
  // Each level lists the next one 40 times: unbounded, the walk would visit 40^8 nodes.
  std::string records = R"(
#1=IFCWALL('@w',$,$,$,$,$,$,$,$);
#2=IFCRELDEFINESBYPROPERTIES('@r',$,$,$,(#1),#3);
#3=IFCPROPERTYSET('@s',$,'S',$,(#101));
#200=IFCPROPERTYSINGLEVALUE('x',$,$,$);
)";
  // The eighth level lists the plain property #200, so leaves lie just within the depth limit.
  // That limit alone cannot stop this walk, and a limit on visits has to.
  for (int k = 1; k <= 8; ++k) {
    std::string members;
    for (int i = 0; i < 40; ++i) members += fmt::format("{}#{}", i ? "," : "", k < 8 ? 101 + k : 200);
    records += fmt::format("#{}=IFCCOMPLEXPROPERTY('C',$,$,({}));\n", 100 + k, members);
  }
  const auto start = std::chrono::steady_clock::now();
  const auto rows = rows_of(records);
  // A generous bound meant to tell a limited walk from an endless one, not to measure speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Reaching the limit must cut the walk short and keep the rows found so far, rather than drop
  // the whole set.
  EXPECT_GT(rows.size(), 0u);
  // A visited node gives at most one row, so the limit on visits also limits the rows.
  EXPECT_LE(rows.size(), kMaxSetWalkVisits);
}

// Each path fails for its own reason: #1 has no GlobalId, #9 and #5 have no record, and #4 is a
// quantity set outside the scope. The property's $ value is not the cause, since such a property
// still gets a row elsewhere.
TEST(PsetRowsTest, NothingWithoutGlobalIdsOrMatchingSets) {
  EXPECT_TRUE(rows_of(R"(
#1=IFCWALL($,$,$,$,$,$,$,$,$);
#2=IFCRELDEFINESBYPROPERTIES('@r',$,$,$,(#1,#9),(#3,#4,#5));
#3=IFCPROPERTYSET('@s',$,'S',$,(#10));
#4=IFCELEMENTQUANTITY('@q',$,'Q',$,$,(#10));
#10=IFCPROPERTYSINGLEVALUE('P',$,$,$);
)").empty());
}

// A wrong scope is an error in the calling code, so it must throw. An empty result would look like
// a model without properties.
TEST(PsetRowsTest, GraphWithoutPropertiesIsAFault) {
  auto m = model("#1=IFCWALL('@w',$,$,$,$,$,$,$,$);");
  const PropertyGraph g = PropertyGraph::build(m->table, GraphScope{false, true, false});
  try {
    psets::build_from_graph(g, m->guids);
    // Reached only if nothing was thrown. Without it, a build that silently returned rows would
    // pass.
    FAIL() << "expected a fault";
  } catch (const InternalFault& f) {
    EXPECT_EQ(f.message, "psets::build_from_graph needs a PropertyGraph built with properties in scope");
  }
}

// Puts a dot after each path element, an empty one included, so {"", "A"} with B gives .A.B. With
// no path the name stands alone.
TEST(PsetRowsTest, JoinPropertyPath) {
  EXPECT_EQ(join_property_path({}, "B"), "B");
  EXPECT_EQ(join_property_path({"", "A"}, "B"), ".A.B");
}

}  // namespace
}  // namespace brenlow
