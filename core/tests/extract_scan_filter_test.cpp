// The table of only the records the extractors read: which records it keeps, when it falls back
// to the whole table, and that every extractor gives the same rows from it as from the whole.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "entity_table.h"
#include "extractors/classifications.h"
#include "extractors/materials.h"
#include "extractors/psets.h"
#include "extractors/quantities.h"
#include "extractors/scan_filter.h"
#include "parallel_fixture.h"

namespace brenlow {
namespace {

namespace fs = std::filesystem;

using testing::threads_for;

// A model of `blocks` blocks, past the size from which the scan runs in pieces. `extra` goes
// after the blocks.
std::string model_text(std::size_t blocks, const std::string& extra = "") {
  std::string out = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n";
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t o = 100 + 10 * b;
    out += fmt::format("#{}=IFCWALL('{:0>22}',$,'W',$,$,$,$,$,$);\n", o, o);
    out += fmt::format("#{}=IFCSLAB( '{:0>22}',$,'S',$,$,$,$,$,$);\n", o + 1, o + 1);  // blank first
    out += fmt::format("#{}=IFCBEAM($,$,'no GlobalId',$,$,$,$,$,$);\n", o + 2);
    out += fmt::format("#{}=ifccolumn('{:0>22}',$,'lower case',$,$,$,$,$,$);\n", o + 3, o + 3);
    out += fmt::format("#{}=IFCPROPERTYSINGLEVALUE('P',$,IFCLABEL('v'),$);\n", o + 4);
    out += fmt::format("#{}=ifcpropertyset('{:0>22}',$,'Pset',$,(#{}));\n", o + 5, o + 5, o + 4);
    out += fmt::format("#{}=IFCCARTESIANPOINT(({}.,0.,0.));\n", o + 6, b);
    out += fmt::format("#{}=IFCPOLYLINE((#{},#{}));\n", o + 7, o + 6, o + 6);
    out += fmt::format("#{}=IFCDIRECTION((1.,0.,0.));\n", o + 8);
  }
  out += extra;
  out += "ENDSEC;\nEND-ISO-10303-21;\n";
  return out;
}

std::vector<StepId> ids_of(const EntityTable& t) { return t.ids; }

TEST(ExtractionScan, KeepsWhatTheExtractorsReadAndEveryGlobalId) {
  const std::string text = model_text(40000);
  ASSERT_GT(text.size(), std::size_t{4} << 20);
  const EntityTable whole = build_entity_table(text);
  const EntityTable kept = build_entity_table(text, threads_for, extraction_keeps);
  EXPECT_TRUE(kept.warnings.empty());
  EXPECT_FALSE(kept.truncation);

  // Per block: the two GlobalId records and the property set and its property; not the record
  // without a GlobalId, the lower-case keyword's, or geometry.
  ASSERT_EQ(kept.size(), 4u * 40000);
  const StepId expected_first[] = {100, 101, 104, 105, 110, 111, 114, 115};
  EXPECT_EQ(std::vector<StepId>(kept.ids.begin(), kept.ids.begin() + 8),
            std::vector<StepId>(std::begin(expected_first), std::end(expected_first)));
  for (StepId id : {StepId{102}, StepId{103}, StepId{106}, StepId{107}, StepId{108}, StepId{999999}}) {
    EXPECT_FALSE(kept.contains(id)) << id;
  }
  for (StepId id : {StepId{100}, StepId{101}, StepId{104}, StepId{105}}) {
    ASSERT_TRUE(kept.contains(id)) << id;
    EXPECT_EQ(get_record(kept, id)->args, get_record(whole, id)->args);
  }

  // The GlobalIds found through it are exactly those of the whole table.
  const GuidIndex kept_guids = build_guid_index(kept);
  const GuidIndex whole_guids = build_guid_index(whole);
  for (StepId id : whole.ids) ASSERT_EQ(kept_guids.find(id), whole_guids.find(id)) << id;
  EXPECT_EQ(kept_guids.size(), 2u * 40000);
}

TEST(ExtractionScan, FallsBackToTheWholeTable) {
  struct Case {
    const char* name;
    std::string text;
    bool warned;
  };
  const Case cases[] = {
      // A left-out record and a kept one share an id: the repeat is still seen and reported.
      {"repeat across kept and left out", model_text(40000, "#106=IFCWALL('0000000000000000000999',$,$,$,$,$,$,$,$);\n"),
       true},
      {"sparse ids", model_text(40000, "#900000000000=IFCCARTESIANPOINT((0.,0.,0.));\n"), false},
      {"small section", model_text(100), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EntityTable whole = build_entity_table(c.text);
    const EntityTable kept = build_entity_table(c.text, threads_for, extraction_keeps);
    EXPECT_EQ(ids_of(kept), ids_of(whole));
    EXPECT_EQ(kept.warnings, whole.warnings);
    EXPECT_EQ(!kept.warnings.empty(), c.warned);
  }
}

// ---- the same rows from either table --------------------------------------------------------

template <class Column>
void expect_same_column(const Column& a, const Column& b, const char* name) {
  ASSERT_EQ(a.size(), b.size()) << name;
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << name << " row " << i;
}

void expect_same_rows(const EntityTable& a, const EntityTable& b) {
  const GuidIndex ga = build_guid_index(a), gb = build_guid_index(b);
  {
    const PsetRows x = psets::build_from_graph(PropertyGraph::build(a, GraphScope{true, false, false}), ga);
    const PsetRows y = psets::build_from_graph(PropertyGraph::build(b, GraphScope{true, false, false}), gb);
    expect_same_column(x.guid, y.guid, "pset guid");
    expect_same_column(x.pset_name, y.pset_name, "pset_name");
    expect_same_column(x.prop_name, y.prop_name, "prop_name");
    expect_same_column(x.value, y.value, "pset value");
    expect_same_column(x.value_type, y.value_type, "value_type");
    EXPECT_EQ(x.source, y.source);
  }
  {
    const QuantityRows x = quantities::extract(a, ga);
    const QuantityRows y = quantities::extract(b, gb);
    expect_same_column(x.guid, y.guid, "quantity guid");
    expect_same_column(x.qto_name, y.qto_name, "qto_name");
    expect_same_column(x.quantity_name, y.quantity_name, "quantity_name");
    expect_same_column(x.value, y.value, "quantity value");
    expect_same_column(x.quantity_type, y.quantity_type, "quantity_type");
    EXPECT_EQ(x.unit_step_id, y.unit_step_id);
    EXPECT_EQ(x.source, y.source);
  }
  EXPECT_EQ(project_length_scale(a), project_length_scale(b));
  {
    const double scale = project_length_scale(a).value_or(1.0);
    const MaterialRows x = materials::extract(a, ga, scale);
    const MaterialRows y = materials::extract(b, gb, scale);
    expect_same_column(x.guid, y.guid, "material guid");
    EXPECT_EQ(x.role, y.role);
    EXPECT_EQ(x.layer_index, y.layer_index);
    expect_same_column(x.material_name, y.material_name, "material_name");
    EXPECT_EQ(x.layer_thickness_mm, y.layer_thickness_mm);
    expect_same_column(x.category, y.category, "category");
    EXPECT_EQ(x.fraction, y.fraction);
    EXPECT_EQ(x.source, y.source);
  }
  {
    const ClassificationRows x = classifications::extract(a, ga);
    const ClassificationRows y = classifications::extract(b, gb);
    expect_same_column(x.guid, y.guid, "classification guid");
    expect_same_column(x.system_name, y.system_name, "system_name");
    expect_same_column(x.edition, y.edition, "edition");
    expect_same_column(x.identification, y.identification, "identification");
    expect_same_column(x.name, y.name, "name");
    expect_same_column(x.location, y.location, "location");
    expect_same_column(x.source, y.source, "classification source");
    EXPECT_EQ(x.assignment_source, y.assignment_source);
  }
}

// A repeated id whose records are all kept or all left out: the table stays the filtered one,
// the id read at its first record's place from its last record, and the warning is the whole
// table's.
TEST(ExtractionScan, SettlesRepeatsAmongKeptOrAmongLeftOut) {
  const std::string plain = model_text(40000);
  const EntityTable unrepeated = build_entity_table(plain, threads_for, extraction_keeps);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"among left out", model_text(40000, "#107=IFCCARTESIANPOINT((0.,0.,0.));\n")},
      {"among kept", model_text(40000, "#101=IFCSLAB('0000000000000000000999',$,'S2',$,$,$,$,$,$);\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EntityTable whole = build_entity_table(c.text);
    const EntityTable kept = build_entity_table(c.text, threads_for, extraction_keeps);
    ASSERT_EQ(kept.warnings.size(), 1u);
    EXPECT_EQ(kept.warnings, whole.warnings);
    EXPECT_EQ(ids_of(kept), ids_of(unrepeated));
    EXPECT_EQ(get_record(kept, 101)->args, get_record(whole, 101)->args);
    expect_same_rows(kept, whole);
  }
}

// Every test model large enough to be scanned in pieces: the pieces cut through its
// relationships and sets.
TEST(ExtractionScan, EveryExtractorReadsTheSameFromEitherTable) {
  const fs::path dir = fs::path(BRENLOW_SHARED_DIR) / "testdata" / "ifc";
  if (!fs::exists(dir)) GTEST_SKIP() << "no test data";
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".ifc" || fs::file_size(entry.path()) < (std::size_t{2} << 20)) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    const EntityTable whole = build_entity_table(text);
    const EntityTable kept = build_entity_table(text, threads_for, extraction_keeps);
    ASSERT_TRUE(kept.warnings.empty());
    EXPECT_LT(kept.size(), whole.size() / 2);
    expect_same_rows(kept, whole);
    ++seen;
  }
  EXPECT_GE(seen, 2);
}

}  // namespace
}  // namespace brenlow
