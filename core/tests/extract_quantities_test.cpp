/*
 * Runs small in-memory IFC models through quantity extraction and compares the complete row list,
 * so a row that is missing, extra or out of order fails a test. rows_of turns the column-wise
 * result into one tuple per row, and the first three tests build on it. Between them they cover
 * how values and units are read, which rows come from an occurrence and which from its type, and
 * how nested quantities are named. The last test calls the path join and the graph entry point
 * directly, without rows_of.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "extract_fixture.h"
#include "extractors/quantities.h"
#include "util/result.h"

namespace brenlow {
namespace {

using testing::model;

using Opt = std::optional<std::string>;
using OptId = std::optional<StepId>;

// One row as (guid tag, set, name, value, type, unit, source).
using Row = std::tuple<std::string, std::string, std::string, Opt, std::string, OptId, std::string>;

// Copies each text cell into its own string, so the rows stay valid after the local model is gone.
std::vector<Row> rows_of(std::string_view records) {
  auto m = model(records);
  const QuantityRows r = quantities::extract(m->table, m->guids);
  std::vector<Row> out;
  for (std::size_t i = 0; i < r.size(); ++i) {
    std::string tag(r.guid[i]);
    // Drops trailing underscores, so a guid such as "w___" compares as "w". For a guid of
    // underscores only, find_last_not_of gives npos, npos + 1 wraps to 0 and the tag becomes
    // empty.
    tag.erase(tag.find_last_not_of('_') + 1);
    auto v = r.value[i];
    out.emplace_back(tag, std::string(r.qto_name[i]), std::string(r.quantity_name[i]),
                     v ? Opt(std::string(*v)) : Opt(), std::string(r.quantity_type[i]),
                     r.unit_step_id[i], std::string(row_source_text(r.source[i])));
  }
  return out;
}

// Sixteen members go in and fifteen rows come out: the property #25 is not a quantity and gives
// none. A member whose value can't be read, such as the string '7' in #24, still gives a row, with
// no value.
TEST(QuantityRowsTest, ValuesKindsAndUnits) {
  const auto rows = rows_of(R"(
#1=IFCWALL('@w',$,$,$,$,$,$,$,$);
#2=IFCRELDEFINESBYPROPERTIES('@r',$,$,$,#1,#3);
#3=IFCELEMENTQUANTITY('@q',$,'Q',$,$,(#10,#11,#12,#13,#14,#15,#16,#17,#18,#19,#20,#21,#22,#23,#24,#25));
#10=IFCQUANTITYLENGTH('a',$,$,2.,$);
#11=IFCQUANTITYLENGTH('b',$,$,-0.,$);
#12=IFCQUANTITYLENGTH('c',$,$,0.1,$);
#13=IFCQUANTITYAREA('d',$,$,2.5,$);
#14=IFCQUANTITYVOLUME('e',$,$,1.E20,$);
#15=IFCQUANTITYLENGTH('f',$,$,IFCLENGTHMEASURE(2.),$);
#16=IFCQUANTITYLENGTH('g',$,$);
#17=IFCQUANTITYLENGTH('h',$,#91,3.,$);
#18=IFCQUANTITYCOUNT('i',$,$,4.,$);
#19=IFCQUANTITYCOUNT('j',$,#92,4.,$);
#20=IFCQUANTITYWEIGHT('k',$,$,5.,$);
#21=IFCQUANTITYTIME('l',$,$,6.,$);
#22=IFCQUANTITYNUMBER('m',$,#93,7.,$);
#23=ifcquantitynumber('n',$,$,7.,$);
#24=IFCQUANTITYVOLUME('o',$,$,'7',$);
#25=IFCPROPERTYSINGLEVALUE('p',$,IFCREAL(1.),$);
#50=IFCUNITASSIGNMENT((#51,#52,#53));
#51=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);
#52=IFCSIUNIT(*,.MASSUNIT.,.KILO.,.GRAM.);
#53=IFCSIUNIT(*,.TIMEUNIT.,$,.SECOND.);
)");
  auto row = [](const char* n, Opt v, const char* type, OptId unit) {
    return Row{"w", "Q", n, v, type, unit, "instance"};
  };
  // The unit column holds the step id of the unit record. #91 and #92 are not defined in this
  // model yet are still reported, so a quantity's own unit id passes through unresolved. An
  // unhandled kind gets neither value nor unit, even though #22 names #93, and its keyword is
  // shown in upper case.
  const std::vector<Row> expected = {
      row("a", "2", "Length", 51),
      row("b", "0", "Length", 51),
      row("c", "0.1", "Length", 51),
      row("d", "2.5", "Area", std::nullopt),  // no area unit assigned
      row("e", "100000000000000000000", "Volume", std::nullopt),
      row("f", std::nullopt, "Length", 51),  // a typed value is not a plain number
      row("g", std::nullopt, "Length", 51),
      row("h", "3", "Length", 91),            // its own unit wins
      row("i", "4", "Count", std::nullopt),  // counts never take a project unit
      row("j", "4", "Count", 92),
      row("k", "5", "Weight", 52),
      row("l", "6", "Time", 53),
      row("m", std::nullopt, "unhandled:IFCQUANTITYNUMBER", std::nullopt),
      row("n", std::nullopt, "unhandled:IFCQUANTITYNUMBER", std::nullopt),
      row("o", std::nullopt, "Volume", std::nullopt),
  };
  EXPECT_EQ(rows, expected);
}

TEST(QuantityRowsTest, OccurrenceTypeAndTypeObjectPasses) {
  const auto rows = rows_of(R"(
#1=IFCWALL('@w',$,$,$,$,$,$,$,$);
#4=IFCWALLTYPE('@t',$,$,$,$,(#30,#31,#30,#32),$,$,$,.NOTDEFINED.);
#5=IFCRELDEFINESBYTYPE('@rt',$,$,$,(#1),#4);
#6=IFCRELDEFINESBYPROPERTIES('@r1',$,$,$,(#1),#20);
#7=IFCRELDEFINESBYPROPERTIES('@r2',$,$,$,(#4),#32);
#20=IFCELEMENTQUANTITY('@s1',$,'S',$,$,(#40));
#30=IFCELEMENTQUANTITY('@s2',$,'S',$,$,(#41,#42));
#31=IFCELEMENTQUANTITY('@s3',$,'T',$,$,(#43));
#32=IFCELEMENTQUANTITY('@s4',$,'U',$,$,(#44));
#40=IFCQUANTITYLENGTH('L',$,$,1.,$);
#41=IFCQUANTITYLENGTH('L',$,$,2.,$);
#42=IFCQUANTITYAREA('W',$,$,3.,$);
#43=IFCQUANTITYLENGTH('L',$,$,4.,$);
#44=IFCQUANTITYCOUNT('X',$,$,5.,$);
)");
  auto row = [](const char* g, const char* set, const char* n, const char* v, const char* type,
                const char* src) { return Row{g, set, n, v, type, std::nullopt, src}; };
  // Rows come in three passes: sets attached by relationship, then sets each occurrence takes from
  // its type, then the type's own sets. In the second pass S.L = 2 is dropped because the wall has
  // its own S.L = 1, but #30 is listed twice and so gives S.W twice. In the third pass the
  // repeated #30 and the #32 already attached by @r2 add nothing.
  const std::vector<Row> expected = {
      row("w", "S", "L", "1", "Length", "instance"),
      row("t", "U", "X", "5", "Count", "instance"),
      row("w", "S", "W", "3", "Area", "type"),
      row("w", "T", "L", "4", "Length", "type"),
      row("w", "S", "W", "3", "Area", "type"),
      row("w", "U", "X", "5", "Count", "type"),
      row("t", "S", "L", "2", "Length", "instance"),
      row("t", "S", "W", "3", "Area", "instance"),
      row("t", "T", "L", "4", "Length", "instance"),
  };
  EXPECT_EQ(rows, expected);
}

TEST(QuantityRowsTest, ComplexQuantityPaths) {
  // Nine nested complex quantities, each with a leaf; and nameless levels.
  std::string records = R"(
#1=IFCWALL('@w',$,$,$,$,$,$,$,$);
#2=IFCRELDEFINESBYPROPERTIES('@r',$,$,$,(#1),#3);
#3=IFCELEMENTQUANTITY('@s',$,'S',$,$,(#101,#300,#302));
#300=IFCPHYSICALCOMPLEXQUANTITY($,$,(#310),$,$,$);
#302=IFCPHYSICALCOMPLEXQUANTITY('A',$,(#303),$,$,$);
#303=IFCPHYSICALCOMPLEXQUANTITY('',$,(#310),$,$,$);
#310=IFCQUANTITYLENGTH('H',$,$,1.,$);
)";
  for (int k = 1; k <= 9; ++k) {
    // Level k is record 100 + k and its leaf 110 + k, so the next level is 101 + k: for k = 1,
    // #101 holds (#111,#102). The leaf is listed before the deeper level, which fixes the row
    // order.
    const std::string next = k < 9 ? fmt::format(",#{}", 101 + k) : "";
    records += fmt::format("#{}=IFCPHYSICALCOMPLEXQUANTITY('C{}',$,(#{}{}),$,$,$);\n", 100 + k, k,
                           110 + k, next);
    records += fmt::format("#{}=IFCQUANTITYCOUNT('L{}',$,$,1.,$);\n", 110 + k, k);
  }
  std::vector<std::string> names;
  for (const Row& r : rows_of(records)) names.push_back(std::get<2>(r));
  std::vector<std::string> expected;
  std::string prefix;
  // Stops at 8 because L9, under nine levels, gives no row. For k = 2 the expected name is
  // "C1.C2.L2".
  for (int k = 1; k <= 8; ++k) {
    prefix += fmt::format("{}C{}", k > 1 ? "." : "", k);
    expected.push_back(fmt::format("{}.L{}", prefix, k));
  }
  expected.push_back("H");
  expected.push_back("A..H");
  EXPECT_EQ(names, expected);
}

TEST(QuantityRowsTest, JoinAndScope) {
  // Empty names at the start leave no dot, while an empty name after "A" keeps its place, hence
  // the two dots.
  EXPECT_EQ(join_quantity_path({"", "A", ""}, "H"), "A..H");
  EXPECT_EQ(join_quantity_path({}, "H"), "H");
  auto m = model("#1=IFCWALL('@w',$,$,$,$,$,$,$,$);");
  const PropertyGraph g = PropertyGraph::build(m->table, GraphScope{true, false, false});
  // Caught by hand so that the message can be compared too; FAIL covers the case where nothing is
  // thrown.
  try {
    quantities::build_from_graph(g, m->guids);
    FAIL() << "expected a fault";
  } catch (const InternalFault& f) {
    EXPECT_EQ(f.message,
              "quantities::build_from_graph needs a PropertyGraph built with quantities in scope");
  }
}

}  // namespace
}  // namespace brenlow
