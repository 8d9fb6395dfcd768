// Evaluation in pieces side by side gives the report, and the error, of one plan after another.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ids/eval.h"
#include "ids_eval_fixture.h"
#include "parallel_fixture.h"

namespace brenlow {
namespace {

using namespace idstest;

// Walls enough to be cut into many pieces, each with a name, some with properties, materials,
// classifications and a storey; three walls carry an area and one a length quantity, and the
// model declares no units. Filler points push the table past the size at which the class lists
// are gathered in pieces.
std::string many_walls() {
  // The shared records and relationships use ids up to 25, the walls 100 to 3099 and the filler
  // points 10000 to 149999, so the ranges cannot collide.
  std::string r =
      "#1=IFCBUILDINGSTOREY('0000000000000000000001',$,'L0',$,$,$,$,$,$,$);\n"
      "#2=IFCMATERIAL('Brick',$,$);\n"
      "#3=IFCCLASSIFICATION($,$,$,'Uniclass',$,$,$);\n"
      "#4=IFCCLASSIFICATIONREFERENCE($,'Ss_20',$,#3,$,$);\n"
      "#5=IFCPROPERTYSINGLEVALUE('P',$,IFCLABEL('yes'),$);\n"
      "#6=IFCPROPERTYSET('0000000000000000000006',$,'Pset_X',$,(#5));\n"
      "#7=IFCQUANTITYAREA('Area',$,$,12.,$);\n"
      "#8=IFCELEMENTQUANTITY('0000000000000000000008',$,'QA',$,$,(#7));\n"
      "#9=IFCQUANTITYLENGTH('Length',$,$,2500.,$);\n"
      "#10=IFCELEMENTQUANTITY('0000000000000000000010',$,'QL',$,$,(#9));\n";
  std::string with_pset, with_material, classified, contained, area;
  for (int i = 0; i < 3000; ++i) {
    const int id = 100 + i;
    // A '1' and 21 zero-padded digits make the 22 characters of a GUID, and one more holds the
    // terminator.
    char guid[23];
    std::snprintf(guid, sizeof guid, "1%021d", id);
    r += fmt::format("#{}=IFCWALL('{}',$,'w{}',{},$,$,$,$,$);\n", id, guid, i % 7,
                     i % 11 == 0 ? "'d'" : "$");
    // Builds a STEP reference list without its brackets, such as "#100,#103,#106": only the first
    // entry goes without a comma.
    auto add = [&](std::string& list) {
      list.append(list.empty() ? "#" : ",#");
      list.append(std::to_string(id));
    };
    // Different divisors give the walls many combinations of data, so neighbouring pieces do not
    // all look alike. The last condition holds for i = 999, 1999 and 2999, which are walls #1099,
    // #2099 and #3099.
    if (i % 3 == 0) add(with_pset);
    if (i % 4 != 1) add(with_material);
    if (i % 5 == 2) add(classified);
    if (i % 2 == 0) add(contained);
    if (i % 1000 == 999) add(area);
  }
  // The relationships can only be written after the loop, when their lists are complete. They
  // refer back to walls and definitions that stand earlier in the text.
  r += "#20=IFCRELDEFINESBYPROPERTIES('0000000000000000000020',$,$,$,(" + with_pset + "),#6);\n";
  r += "#21=IFCRELASSOCIATESMATERIAL('0000000000000000000021',$,$,$,(" + with_material + "),#2);\n";
  r += "#22=IFCRELASSOCIATESCLASSIFICATION('0000000000000000000022',$,$,$,(" + classified + "),#4);\n";
  r += "#23=IFCRELCONTAINEDINSPATIALSTRUCTURE('0000000000000000000023',$,$,$,(" + contained + "),#1);\n";
  r += "#24=IFCRELDEFINESBYPROPERTIES('0000000000000000000024',$,$,$,(" + area + "),#8);\n";
  r += "#25=IFCRELDEFINESBYPROPERTIES('0000000000000000000025',$,$,$,(#1600),#10);\n";
  for (int i = 0; i < 140000; ++i) {
    r.append("#");
    r.append(std::to_string(10000 + i));
    r.append("=IFCCARTESIANPOINT((0.,0.));\n");
  }
  return r;
}

// The order matters: run_with() repeats entries 0 and 6 in a second document, and the tests expect
// the missing units at entries 3 and 5. In entry 3 the length is the first requirement, yet the
// area is the first error, because wall #1099 comes before #1600: the order goes by element before
// requirement.
std::vector<std::string> mixed_specs() {
  return {
      spec(entity("IFCWALL"), attribute("Name", "w1")),
      spec(entity("IFCWALL"), property("Pset_X", "P", "yes"), "optional"),
      spec(attribute("Name"), attribute("Description", {}, "prohibited"), "optional"),
      // An area unit is missing for walls #1099, #2099 and #3099, a length unit for #1600:
      // the first of these in order is the area.
      spec(entity("IFCWALL"),
           property("QL", "Length", bounds("2", "3"), "optional") +
               property("QA", "Area", bounds("2", "30"), "optional")),
      spec(entity("IFCWALL"), material("Brick") + classification("Uniclass", "Ss_20")),
      spec(entity("IFCWALL"), property("QL", "Length", bounds("2", "3"), "optional")),
      spec(entity("IFCWALL") + part_of("IFCBUILDINGSTOREY"), attribute("Name", pattern("w[0-3]"))),
      spec(entity("IFCDOOR"), "", "prohibited"),
  };
}

// A null parallel_for gives the serial run that the others are measured against. With mark set, a
// missing unit marks its specification as unsupported; without it, the missing unit becomes the
// error of the call.
Result<ids::ValidationOutcome, ids::IdsError> run_with(const Model& m, const std::vector<std::string>& specs,
                                                       bool mark, const ParallelFor* parallel_for) {
  // Eight specifications and then two more make ten rows, so numbering across a document boundary
  // is covered too.
  const std::vector<std::string> docs = {ids_doc(specs), ids_doc({specs[0], specs[6]})};
  std::vector<std::string_view> views(docs.begin(), docs.end());
  return ids::validate_documents(views, m.table, m.version, mark, false, parallel_for);
}

// Vector equality also compares the order of rows, so pieces joined in the wrong order fail even
// when their contents are right. Comparing by column makes a failure name the column that differs.
void expect_same(const ids::IdsReport& a, const ids::IdsReport& b) {
  EXPECT_EQ(a.specs.spec_index, b.specs.spec_index);
  EXPECT_EQ(a.specs.ids_index, b.specs.ids_index);
  EXPECT_EQ(a.specs.status, b.specs.status);
  EXPECT_EQ(a.specs.reason_code, b.specs.reason_code);
  EXPECT_EQ(a.specs.unsupported_feature, b.specs.unsupported_feature);
  EXPECT_EQ(a.specs.applicable, b.specs.applicable);
  EXPECT_EQ(a.specs.passed, b.specs.passed);
  EXPECT_EQ(a.specs.failed, b.specs.failed);
  EXPECT_EQ(a.elements.spec_index, b.elements.spec_index);
  EXPECT_EQ(a.elements.step_id, b.elements.step_id);
  EXPECT_EQ(a.elements.guid, b.elements.guid);
  EXPECT_EQ(a.elements.entity, b.elements.entity);
  EXPECT_EQ(a.elements.name, b.elements.name);
  EXPECT_EQ(a.elements.description, b.elements.description);
  EXPECT_EQ(a.elements.status, b.elements.status);
  EXPECT_EQ(a.elements.n_failed, b.elements.n_failed);
  EXPECT_EQ(a.failures.spec_index, b.failures.spec_index);
  EXPECT_EQ(a.failures.step_id, b.failures.step_id);
  EXPECT_EQ(a.failures.requirement_index, b.failures.requirement_index);
  EXPECT_EQ(a.failures.reason_code, b.failures.reason_code);
  EXPECT_EQ(a.failures.expected, b.failures.expected);
  EXPECT_EQ(a.failures.actual, b.failures.actual);
  EXPECT_EQ(a.failures.reason, b.failures.reason);
}

TEST(IdsEvalParallel, PiecesSideBySideGiveTheReportOfOnePass) {
  auto m = ifc4(many_walls());
  const auto specs = mixed_specs();
  auto serial = run_with(*m, specs, true, nullptr);
  ASSERT_TRUE(serial) << ids::fmt_ids_error(serial.error());
  const ids::IdsReport& r = serial->report;
  // The plans really are large and mixed: thousands of rows, failures, and the two
  // specifications that met a missing unit marked.
  ASSERT_EQ(r.specs.size(), 10u);
  // Five plans take in all 3000 walls and two the 1500 walls in the storey, which gives about
  // 18000 rows. The first specification alone fails 2571 walls, since only 429 are named w1.
  EXPECT_GT(r.elements.size(), 15000u);
  EXPECT_GT(r.failures.size(), 2000u);
  EXPECT_EQ(r.specs.unsupported_feature[3], "unit:AREAUNIT");
  EXPECT_EQ(r.specs.unsupported_feature[5], "unit:LENGTHUNIT");
  // The list of function objects lives as long as the loop, so the address of pf stays valid
  // during each call.
  for (const ParallelFor& pf : {ParallelFor(testing::threads_for), ParallelFor(testing::reversed_for)}) {
    auto parallel = run_with(*m, specs, true, &pf);
    ASSERT_TRUE(parallel);
    expect_same(r, parallel->report);
  }
}

TEST(IdsEvalParallel, TheFirstErrorInOrderEndsTheCall) {
  auto m = ifc4(many_walls());
  const auto specs = mixed_specs();
  const ParallelFor threads(testing::threads_for), reversed(testing::reversed_for);
  // The cast gives the three list entries one type, without which the list's type could not be
  // deduced. The first entry is the serial run, so all three are held to the same error.
  for (const ParallelFor* pf : {static_cast<const ParallelFor*>(nullptr), &threads, &reversed}) {
    auto r = run_with(*m, specs, false, pf);
    ASSERT_FALSE(r);
    // Checked first because std::get throws when the error holds another alternative.
    ASSERT_TRUE(std::holds_alternative<ids::IdsMissingUnit>(r.error()));
    EXPECT_EQ(std::get<ids::IdsMissingUnit>(r.error()).unit_type, "AREAUNIT");
  }
}

}  // namespace
}  // namespace brenlow
