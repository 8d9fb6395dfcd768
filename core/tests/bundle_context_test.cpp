// The bundle's naming rules and the storey walk.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bundle/bundle_job.h"
#include "bundle/context.h"

namespace brenlow::bundle {
namespace {

TEST(BundleNames, DeriveClass) {
  const std::pair<const char*, const char*> cases[] = {
      {"IfcWallStandardCase", "Wall"}, {"IfcSlabElementedCase", "Slab"}, {"IfcFlowSegment", "FlowSegment"},
      {"IFCBEAM", "BEAM"},             {"IfcStandardCase", ""},          {"iFcWall", "iFcWall"},
      {"Ifc", ""},                     {"Wall", "Wall"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(derive_class(in), out) << in;
}

TEST(BundleNames, StemAndDirectory) {
  struct Case {
    const char* path;
    const char* stem;
    const char* dir;
  };
  const Case cases[] = {
      {"models/tower.ifc", "tower", "models/tower.bundle"},
      {"tower.ifc", "tower", "tower.bundle"},
      {"a.b.ifc", "a.b", "a.b.bundle"},
      {"model", "model", "model.bundle"},
      {".ifc", ".ifc", ".ifc.bundle"},
      {"/", "", "/.bundle"},
      {"x/..", "", "x/../.bundle"},
      {"d/m.ifc/", "m", "d/m.bundle"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_stem(c.path), c.stem) << c.path;
    EXPECT_EQ(bundle_dir_for(c.path, std::nullopt), c.dir) << c.path;
  }
  EXPECT_EQ(bundle_dir_for("models/tower.ifc", std::string("out/x")), "out/x");
  EXPECT_EQ(join_path("", "view.sql"), "view.sql");
  EXPECT_EQ(join_path("d/", "view.sql"), "d/view.sql");
  EXPECT_EQ(kViewSql.size(), 4190u);
}

TEST(BundleContext, FindStorey) {
  // 10 storey; 20 space aggregated by the storey; 1 in the space; 2 in an assembly (3) contained
  // in the storey; 4 contained in a building (30); 5 and 6 aggregate each other; 7 contained in
  // the space but also aggregated elsewhere (containment wins).
  const HashSet<StepId> storeys{10};
  const HashMap<StepId, StepId> container_of{{1, 20}, {3, 10}, {4, 30}, {7, 20}};
  const HashMap<StepId, StepId> parent_of{{20, 10}, {2, 3}, {5, 6}, {6, 5}, {7, 5}};
  EXPECT_EQ(find_storey(1, container_of, parent_of, storeys), StepId{10});
  EXPECT_EQ(find_storey(2, container_of, parent_of, storeys), StepId{10});
  EXPECT_EQ(find_storey(7, container_of, parent_of, storeys), StepId{10});
  EXPECT_EQ(find_storey(4, container_of, parent_of, storeys), std::nullopt);
  EXPECT_EQ(find_storey(5, container_of, parent_of, storeys), std::nullopt);
  EXPECT_EQ(find_storey(10, container_of, parent_of, storeys), std::nullopt);  // never itself

  // Walks longer than the few elements kept at hand: 100 -> 101 -> ... -> 139 reaches storey 10;
  // 200 -> ... -> 239 comes back to 220 and ends there.
  HashMap<StepId, StepId> long_parents;
  for (StepId i = 100; i < 139; ++i) long_parents.emplace(i, i + 1);
  long_parents.emplace(139, 10);
  for (StepId i = 200; i < 239; ++i) long_parents.emplace(i, i + 1);
  long_parents.emplace(239, 220);
  EXPECT_EQ(find_storey(100, {}, long_parents, storeys), StepId{10});
  EXPECT_EQ(find_storey(200, {}, long_parents, storeys), std::nullopt);
}

TEST(BundleContext, EqualTextsShareOneCopy) {
  TextStore s;
  const std::string a = "Pset_WallCommon", b = "Pset_WallCommon";
  EXPECT_EQ(s.intern(a).data(), s.intern(b).data());
  EXPECT_EQ(s.size(), 1u);
}

}  // namespace
}  // namespace brenlow::bundle
