/*
 * Runs the classification extractor over small hand-written models and compares whole tables of
 * rows, so a missing, extra or reordered row fails as surely as a wrong cell. The row tests go
 * through one helper that builds the model, extracts and flattens the columns into tuples. The
 * last check stops a stage earlier and looks at the graph built from the entity table.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "extract_fixture.h"
#include "extractors/classifications.h"

namespace brenlow {
namespace {

using testing::model;

using Opt = std::optional<std::string>;

// One row as (guid tag, system name, edition, identification, name, location, source,
// assignment source).
using Row = std::tuple<std::string, Opt, Opt, Opt, Opt, Opt, Opt, std::string>;

// Copies each cell into its own string, because the model and the extracted rows both end with
// this call while the result lives on.
std::vector<Row> rows_of(std::string_view records) {
  auto m = model(records);
  const ClassificationRows r = classifications::extract(m->table, m->guids);
  std::vector<Row> out;
  // Keeps an absent cell apart from an empty one, so an extractor that returned "" where `none` is
  // expected would fail the comparison.
  auto opt = [](std::optional<std::string_view> v) { return v ? Opt(std::string(*v)) : Opt(); };
  for (std::size_t i = 0; i < r.size(); ++i) {
    std::string tag(r.guid[i]);
    // Undoes the fixture's padding to 22 bytes, so "ref" followed by 19 underscores becomes "ref"
    // again. A tag that itself ends in '_' would lose that ending too.
    tag.erase(tag.find_last_not_of('_') + 1);
    out.emplace_back(tag, opt(r.system_name[i]), opt(r.edition[i]), opt(r.identification[i]),
                     opt(r.name[i]), opt(r.location[i]), opt(r.source[i]),
                     std::string(row_source_text(r.assignment_source[i])));
  }
  return out;
}

const Opt none;

TEST(ClassificationRowsTest, ReferencesSystemsAndChains) {
  // Two associations must yield no row: #25 points at a wall instead of a classification, and #27
  // ends before its sixth attribute. #21 names its object directly instead of in a list and still
  // counts.
  std::string records = R"(
#1=IFCWALL('@ref',$,$,$,$,$,$,$,$);
#2=IFCWALL('@system',$,$,$,$,$,$,$,$);
#3=IFCWALL('@chain',$,$,$,$,$,$,$,$);
#4=IFCWALL('@cycle',$,$,$,$,$,$,$,$);
#5=IFCWALL('@long',$,$,$,$,$,$,$,$);
#6=IFCWALL('@other',$,$,$,$,$,$,$,$);
#7=IFCWALL('@edge',$,$,$,$,$,$,$,$);
#10=IFCCLASSIFICATION('Src','2011',$,'Uniclass',$,$,$);
#11=IFCCLASSIFICATIONREFERENCE('http://loc','21.22','Walls',#10);
#12=IFCCLASSIFICATIONREFERENCE($,'X',$,#11);
#13=IFCCLASSIFICATIONREFERENCE($,'C1',$,#14);
#14=IFCCLASSIFICATIONREFERENCE($,'C2',$,#13);
#15=IFCCLASSIFICATIONREFERENCE('','',$,#10,$);
#20=IFCRELASSOCIATESCLASSIFICATION('@a1',$,$,$,(#1),#11);
#21=IFCRELASSOCIATESCLASSIFICATION('@a2',$,$,$,#2,#10);
#22=IFCRELASSOCIATESCLASSIFICATION('@a3',$,$,$,(#3),#12);
#23=IFCRELASSOCIATESCLASSIFICATION('@a4',$,$,$,(#4),#13);
#24=IFCRELASSOCIATESCLASSIFICATION('@a5',$,$,$,(#5),#100);
#25=IFCRELASSOCIATESCLASSIFICATION('@a6',$,$,$,(#6),#1);
#26=IFCRELASSOCIATESCLASSIFICATION('@a7',$,$,$,(#7),#15);
#27=IFCRELASSOCIATESCLASSIFICATION('@a8',$,$,$,(#7));
)";
  // #100 -> #101 -> ... -> #132 -> the system: 33 links, one more than a chain may follow.
  for (int i = 100; i <= 132; ++i) {
    records += fmt::format("#{}=IFCCLASSIFICATIONREFERENCE($,'L',$,#{});\n", i, i < 132 ? i + 1 : 10);
  }
  const Opt sys = "Uniclass", ed = "2011", src = "Src";
  // Identification, name and location come from the reference the association names, not from its
  // parents: "chain" starts at #12 and shows X, without the 'Walls' and location of #11. System,
  // edition and source come from the end of the chain, so "cycle" and "long" keep their
  // identification but have none of these.
  const std::vector<Row> expected = {
      {"ref", sys, ed, "21.22", "Walls", "http://loc", src, "instance"},
      {"system", sys, ed, none, none, none, src, "instance"},
      {"chain", sys, ed, "X", none, none, src, "instance"},
      {"cycle", none, none, "C1", none, none, none, "instance"},
      {"long", none, none, "L", none, none, none, "instance"},
      {"edge", sys, ed, none, none, none, src, "instance"},  // empty strings are absent
  };
  EXPECT_EQ(rows_of(records), expected);

  // A chain of exactly 32 links still reaches its system.
  std::string exact = "#1=IFCWALL('@w',$,$,$,$,$,$,$,$);\n#10=IFCCLASSIFICATION($,$,$,'S',$,$,$);\n"
                      "#2=IFCRELASSOCIATESCLASSIFICATION('@a',$,$,$,(#1),#101);\n";
  for (int i = 101; i <= 132; ++i) {
    // Starting at #101 instead of #100 leaves 32 references, the last of which (#132) points at
    // the system #10.
    exact += fmt::format("#{}=IFCCLASSIFICATIONREFERENCE($,'L',$,#{});\n", i, i < 132 ? i + 1 : 10);
  }
  const auto rows = rows_of(exact);
  // Stops the test here on a wrong count, since the next line indexes the first row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<1>(rows[0]), "S");
}

TEST(ClassificationRowsTest, TypesPassTheirClassificationsOn) {
  // #20 lists its walls as #3, #2, #1 so that output in list order would show. #24 points at a
  // relationship, which gives #3 no classification of its own and so must not block inheritance.
  // #25 must not count as an association of #2 either.
  const auto rows = rows_of(R"(
#1=IFCWALL('@own',$,$,$,$,$,$,$,$);
#2=IFCWALL('@inherits',$,$,$,$,$,$,$,$);
#3=IFCWALL('@unresolved',$,$,$,$,$,$,$,$);
#9=IFCWALLTYPE('@type',$,$,$,$,$,$,$,$,.NOTDEFINED.);
#10=IFCCLASSIFICATION($,$,$,'Sys',$,$,$);
#11=IFCCLASSIFICATIONREFERENCE($,'T1',$,#10);
#12=IFCCLASSIFICATIONREFERENCE($,'T2',$,#10);
#13=IFCCLASSIFICATIONREFERENCE($,'Own',$,#10);
#20=IFCRELDEFINESBYTYPE('@t',$,$,$,(#3,#2,#1),#9);
#21=IFCRELASSOCIATESCLASSIFICATION('@a1',$,$,$,(#9),#11);
#22=IFCRELASSOCIATESCLASSIFICATION('@a2',$,$,$,(#9,#1),#12);
#23=IFCRELASSOCIATESCLASSIFICATION('@a3',$,$,$,(#1),#13);
#24=IFCRELASSOCIATESCLASSIFICATION('@a4',$,$,$,(#3),#20);
#25=IFCEXTERNALREFERENCERELATIONSHIP($,$,#11,(#2));
)");
  auto row = [](const char* g, const char* ident, const char* src) {
    return Row{g, "Sys", none, ident, none, none, none, src};
  };
  // Direct rows come first, in the order of the associations: #22 gives T2 to the type and then to
  // "own". That wall has classifications of its own, so it takes nothing from the type and T1
  // never appears for it.
  const std::vector<Row> expected = {
      row("type", "T1", "instance"),
      row("type", "T2", "instance"),
      row("own", "T2", "instance"),
      row("own", "Own", "instance"),
      // By ascending object id: #2 and #3 (whose own association resolves to nothing).
      row("inherits", "T1", "type"),
      row("inherits", "T2", "type"),
      row("unresolved", "T1", "type"),
      row("unresolved", "T2", "type"),
  };
  EXPECT_EQ(rows, expected);

  // Each listed object gives one pair of object and reference, even though none of those ids is
  // defined in this model. #26 has a string where the reference belongs and adds no pair.
  auto m = model("#25=IFCEXTERNALREFERENCERELATIONSHIP($,$,#11,(#2,#3));\n"
                 "#26=IFCEXTERNALREFERENCERELATIONSHIP($,$,'x',(#4));");
  const ClassificationGraph g = classifications::build_graph(m->table);
  EXPECT_EQ(g.external_references, (std::vector<std::pair<StepId, StepId>>{{2, 11}, {3, 11}}));
}

}  // namespace
}  // namespace brenlow
