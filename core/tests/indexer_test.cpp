// Model index scan and index_ifc: product rows, spatial and relationship tables, schema rules,
// warnings and the truncation refusals; every real model of the test data.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>

#include "data_pieces.h"
#include "indexer.h"
#include "parallel_fixture.h"
#include "source.h"

using namespace brenlow;
namespace fs = std::filesystem;

namespace {

// The application name in the sixth field, 'Header App', is what the index reports as
// authoring_app when the DATA section has no IFCAPPLICATION record. ProductRows relies on that;
// StoreysAndSpatialStructure shows such a record taking its place, even when the name there is
// empty.
const std::string kFileName = "FILE_NAME('m.ifc','2024-01-01',('a'),('o'),'pp','Header App','');\n";

// Wraps DATA records into a whole STEP text with one schema name. The closing ENDSEC is appended
// directly, so data must bring its own line end after the last record. The layout is fixed, which
// lets tests search the result for a marker and turn its position into the byte offset expected in
// an error message.
std::string model(const std::string& data, const std::string& schema = "IFC4") {
  return "ISO-10303-21;\nHEADER;\n" + kFileName + "FILE_SCHEMA(('" + schema + "'));\nENDSEC;\nDATA;\n" + data +
         "ENDSEC;\nEND-ISO-10303-21;\n";
}

// A GlobalId from a short tag, padded to 22 characters.
std::string gid(const std::string& tag) { return tag + std::string(22 - tag.size(), '_'); }

// Tests that expect an empty or exact list of warnings add these records, because a model without
// a unit assignment gets a unit warning. The milli prefix on the metre makes unit_scale 0.001. Ids
// 900 and 901 are taken in any data that includes them.
const std::string kUnits =
    "#900=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n#901=IFCUNITASSIGNMENT((#900));\n";

// A column's cells as owned texts, to compare with a list of them.
std::vector<std::optional<std::string>> cells(const OptTextColumn& column) {
  std::vector<std::optional<std::string>> out;
  // An absent cell stays nullopt and is not turned into an empty text, so a comparison can tell a
  // missing value from an empty one.
  for (std::optional<std::string_view> v : column) out.push_back(v ? std::optional<std::string>(*v) : std::nullopt);
  return out;
}

// Linear search for the row whose step_id equals the id; in ProductRows, id 6 is found at row 3
// because rows 0 to 2 hold 1, 3 and 4. Callers dereference the result without a check, so they may
// ask for an id only after the list of step ids has been asserted.
std::optional<std::size_t> row_of(const ModelIndex& ix, StepId id) {
  for (std::size_t i = 0; i < ix.products.size(); ++i) {
    if (ix.products.step_id[i] == id) return i;
  }
  return std::nullopt;
}

TEST(BuildIndex, ProductRows) {
  const std::string data =
      "#1=IFCWALL('" + gid("w") + "',#5,'Wall A','desc','ObjType',#20,#30,'T-1',.STANDARD.);\n"
      "#2=IFCWALL($,#5,'No guid',$,$,$,$,$,$);\n"
      "#3=IFCWALL('" + gid("x") + "',#5,$,$,$,$,$,$,.NOTDEFINED.,$);\n"          // enum then "$"
      "#4=IFCWALL('" + gid("y") + "',#5,$,$,$,$,$,$,'ELEMENT',$);\n"            // a string there
      "#6=IFCDOOR('" + gid("d") + "',#5,$,$,$,$,$,$,1.,2.,.DOOR.,.SINGLE_SWING_LEFT.,'u');\n"  // 13 attributes
      "#7=IFCDOOR('" + gid("e") + "',#5,$,$,$,$,$,$,1.,.DOOR.);\n"               // 10 attributes
      "#8=IFCSPACE('" + gid("s") + "',#5,'Room',$,$,$,$,'R1',.ELEMENT.,.INTERNAL.,$);\n"
      "#9=IFCPROXY('" + gid("p") + "',#5,$,$,$,$,$,.PRODUCT.,'proxy tag');\n"
      "#10=ifcwall('" + gid("l") + "',#5,$,$,$,$,$,$,$);\n"                      // lower case: nothing
      "#11=(IFCWALL('" + gid("c") + "')IFCX());\n" +
      kUnits;
  const std::string src = model(data);
  ModelIndex ix = build_index(src);
  ASSERT_FALSE(ix.parse_error.has_value());
  // Three records give no row: #2 has no GlobalId, #10 has its keyword in lower case, and #11 is a
  // complex instance. The other rows stand in file order. The assertion must stop the test, since
  // the lookups below dereference row_of.
  EXPECT_EQ(ix.products.step_id, (std::vector<StepId>{1, 3, 4, 6, 7, 8, 9}));

  auto r = *row_of(ix, 1);
  EXPECT_EQ(ix.products.guid[r], gid("w"));
  EXPECT_EQ(ix.products.entity[r], "IfcWall");
  EXPECT_EQ(ix.products.name[r], "Wall A");
  EXPECT_EQ(ix.products.object_type[r], "ObjType");
  EXPECT_EQ(ix.products.tag[r], "T-1");
  EXPECT_EQ(ix.products.predefined_type[r], "STANDARD");
  EXPECT_EQ(ix.products.representation[r], std::optional<StepId>(30));

  EXPECT_EQ(ix.products.predefined_type[*row_of(ix, 3)], "NOTDEFINED");
  EXPECT_EQ(ix.products.predefined_type[*row_of(ix, 4)], std::nullopt);
  // The door's value is read at index 10, counted from 0. In #6 that is .DOOR., and the
  // enumeration after it is not taken instead. In #7 the same .DOOR. stands at index 9 and the
  // record ends there, so the next expectation is no value at all.
  EXPECT_EQ(ix.products.predefined_type[*row_of(ix, 6)], "DOOR");
  EXPECT_EQ(ix.products.predefined_type[*row_of(ix, 7)], std::nullopt);
  EXPECT_EQ(ix.products.tag[*row_of(ix, 9)], "proxy tag");  // IfcProxy keeps its Tag at 8
  EXPECT_EQ(ix.products.entity[*row_of(ix, 8)], "IfcSpace");
  EXPECT_EQ(ix.spaces.at(8), gid("s"));

  // Records #1, #3 and #4 count; the wall without a GlobalId does not.
  EXPECT_EQ(ix.type_counts.at("IfcWall"), 3u);
  EXPECT_EQ(ix.type_counts.at("IfcSpace"), 1u);
  // The counts per class must add up to the number of rows, here 7, so no product is counted
  // without a row or given a row without being counted.
  std::uint64_t total = 0;
  for (const auto& [k, v] : ix.type_counts) total += v;
  EXPECT_EQ(total, ix.products.size());
  EXPECT_EQ(ix.unit_scale, std::optional<double>(0.001));
  EXPECT_TRUE(ix.warnings.empty());
  EXPECT_EQ(ix.schema, "IFC4");
  EXPECT_EQ(ix.authoring_app, "Header App");
}

// PredefinedType is read where the schema puts it for the class: other enumerations (ProxyType,
// GlobalOrLocal, CompositionType) are not it, attributes after it (Axis) do not hide it, and a
// class without it has none.
TEST(BuildIndex, PredefinedTypeByPosition) {
  const std::string data =
      "#1=IFCPROXY('" + gid("p") + "',#5,$,$,$,$,$,.PRODUCT.,$);\n"
      "#2=IFCSTRUCTURALCURVEMEMBER('" + gid("m") + "',#5,$,$,$,$,$,.RIGID_JOINED_MEMBER.,#20);\n"
      "#3=IFCSTRUCTURALCURVEREACTION('" + gid("r") + "',#5,$,$,$,$,$,#21,.GLOBAL_COORDS.,$);\n"
      "#4=IFCSPACE('" + gid("s") + "',#5,$,$,$,$,$,$,.ELEMENT.,$,$);\n"
      "#6=IFCSPACE('" + gid("t") + "',#5,$,$,$,$,$,$,.ELEMENT.,.INTERNAL.,0.);\n";
  for (const std::string schema : {"IFC4", "IFC4X3_ADD2"}) {
    SCOPED_TRACE(schema);
    // The model text is a temporary that is gone when this statement ends, while the columns are
    // read afterwards. The test therefore also needs the index to hold its own copies of the texts
    // and not views into the source.
    const ModelIndex ix = build_index(model(data + kUnits, schema));
    // The two spaces show the position rule. Both have .ELEMENT. at index 8, and the value comes
    // from index 9: `$` in #4 gives none, .INTERNAL. in #6 gives INTERNAL.
    EXPECT_EQ(cells(ix.products.predefined_type),
              (std::vector<std::optional<std::string>>{std::nullopt, "RIGID_JOINED_MEMBER", std::nullopt,
                                                       std::nullopt, "INTERNAL"}));
  }
}

TEST(BuildIndex, Ifc2x3Rules) {
  const std::string data =
      "#1=IFCROOF('" + gid("r") + "',#5,$,$,$,$,$,$,.FLAT_ROOF.);\n"
      "#2=IFCDOOR('" + gid("d") + "',#5,$,$,$,$,$,$,1.,2.);\n"
      "#3=IFCWALL('" + gid("w") + "',#5,$,$,$,$,$,$,.X.);\n"
      "#4=IFCBEAM('" + gid("b") + "',#5,$,$,$,$,$,$,.X.);\n"
      "#6=IFCFLOWTERMINAL('" + gid("f") + "',#5,$,$,$,$,$,$,.X.);\n";
  struct Case {
    std::string schema;
    std::optional<std::string> in_ifc4;  // roof, wall and beam; none of them has one in IFC2X3
  };
  // The schema name is compared without regard to case but as a whole: "ifc2x3" follows the IFC2X3
  // rules, while "IFC2X3_TC1" is not that name and is read by the IFC4 rules.
  const Case cases[] = {
      {"IFC2X3", std::nullopt}, {"ifc2x3", std::nullopt}, {"IFC2X3_TC1", "X"}, {"IFC4", "X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    const std::string src = model(data + kUnits, c.schema);
    ModelIndex ix = build_index(src);
    // The roof carries a different enumeration from the wall and beam, so here in_ifc4 tells only
    // whether a value is expected: FLAT_ROOF when it is set, none otherwise.
    EXPECT_EQ(ix.products.predefined_type[0], c.in_ifc4 ? "FLAT_ROOF" : c.in_ifc4);
    // This door has ten attributes, so index 10, where the IFC4 rules look, does not exist; it has
    // no value under any of the four names.
    EXPECT_EQ(ix.products.predefined_type[1], std::nullopt);
    EXPECT_EQ(ix.products.predefined_type[2], c.in_ifc4);
    EXPECT_EQ(ix.products.predefined_type[3], c.in_ifc4);
    EXPECT_EQ(ix.products.predefined_type[4], std::nullopt);  // no such attribute in either
  }
  // The header is written by hand because model() takes a single schema name. A list that names
  // IFC4 after IFC2X3 is not treated as IFC2X3, so the roof keeps its value.
  const std::string two = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC2X3','IFC4'));\nENDSEC;\nDATA;\n" + data +
                          kUnits + "ENDSEC;\nEND-ISO-10303-21;\n";
  EXPECT_EQ(build_index(two).products.predefined_type[0], "FLAT_ROOF");
}

TEST(BuildIndex, StoreysAndSpatialStructure) {
  const std::string data =
      "#1=IFCPROJECT('" + gid("pr") + "',#2,'First',$,$,$,$,(#3),#4);\n"
      "#5=IFCPROJECT('" + gid("pq") + "',#2,'Second',$,$,$,$,(#3),#4);\n"
      "#6=IFCPROJECT($,#2,$,$,$,$,$,(#3),#4);\n"
      "#10=IFCSITE('" + gid("si") + "',#2,'Site',$,$,$,$,$,.ELEMENT.,$,$,$,$,$);\n"
      "#11=IFCBUILDING('" + gid("bu") + "',#2,'B',$,$,$,$,$,.ELEMENT.,$,$,$);\n"
      "#12=IFCBUILDINGSTOREY('" + gid("s1") + "',#2,'Level 1',$,$,$,$,$,.ELEMENT.,3000.);\n"
      "#13=IFCBUILDINGSTOREY('" + gid("s2") + "',#2,'Level 2',$,$,$,$,'x',.ELEMENT.,$);\n"
      "#14=IFCBUILDINGSTOREY('" + gid("s3") + "',#2,$,$,$,$,$,$,12.5,.ELEMENT.,$);\n"
      "#15=IFCSPACE('" + gid("sp") + "',#2,$,$,$,$,$,$,.ELEMENT.,.INTERNAL.,$);\n"
      "#20=IFCRELAGGREGATES('" + gid("a1") + "',#2,$,$,#1,(#10));\n"
      "#21=IFCRELAGGREGATES('" + gid("a2") + "',#2,$,$,#10,(#11));\n"
      "#22=IFCRELAGGREGATES('" + gid("a3") + "',#2,$,$,#11,(#12,#13,#15));\n"
      "#23=IFCRELAGGREGATES('" + gid("a4") + "',#2,$,$,(#11),(#14));\n"  // parent not a reference
      "#30=IFCRELCONTAINEDINSPATIALSTRUCTURE('" + gid("c1") + "',#2,$,$,(#40,#41),#12);\n"
      "#31=IFCRELCONTAINEDINSPATIALSTRUCTURE('" + gid("c2") + "',#2,$,$,(#42));\n"  // five attributes
      "#32=IFCRELVOIDSELEMENT('" + gid("v1") + "',#2,$,$,#40,#43);\n"
      "#33=IFCRELFILLSELEMENT('" + gid("f1") + "',#2,$,$,#43,#44);\n"
      "#34=IFCRELDEFINESBYTYPE('" + gid("t1") + "',#2,$,$,(#40,#41),#50);\n"
      "#50=IFCWALLTYPE('" + gid("wt") + "',#2,'WT',$,$,$,$,$,$,.STANDARD.);\n"
      "#51=IFCDOORSTYLE('" + gid("ds") + "',#2,$,$,$,$,$,$,$,$,.F.,.F.);\n"
      "#52=IFCTYPE($,#2,'no guid');\n"
      "#53=IFCAPPLICATION(#2,'1.0','Modeller',$);\n"
      "#54=IFCAPPLICATION(#2,'2.0','',$);\n" +
      kUnits;
  const std::string src = model(data);
  ModelIndex ix = build_index(src);
  // The last project with a GlobalId gives the name. Record #6, which has neither a GlobalId nor a
  // name, comes later still but is not kept in projects and does not clear "Second".
  EXPECT_EQ(ix.project_name, "Second");
  EXPECT_EQ(ix.projects.size(), 2u);
  EXPECT_EQ(ix.authoring_app, "");  // the last IFCAPPLICATION, even with an empty name
  EXPECT_EQ(ix.sites.at(10), gid("si"));
  EXPECT_EQ(ix.buildings.at(11), gid("bu"));

  EXPECT_EQ(ix.storeys.step_id, (std::vector<StepId>{12, 13, 14}));
  // The elevation is not tied to one index. In #12 the number stands at index 9 after .ELEMENT.,
  // in #14 it stands at index 8 before it, and both are found. #13 has no number there, and its
  // text 'x' is not taken for one.
  EXPECT_EQ(ix.storeys.elevation, (std::vector<std::optional<double>>{3000.0, std::nullopt, 12.5}));
  EXPECT_EQ(ix.storeys.name[0], "Level 1");
  // Storeys 12 and 13 get their building from the aggregation #22. The relationship #23 names its
  // parent as a list, (#11), and so gives no row; storey 14 is left without a building.
  EXPECT_EQ(ix.storeys.building_step_id,
            (std::vector<std::optional<StepId>>{StepId{11}, StepId{11}, std::nullopt}));

  // One row per child, in file order, with the parent repeated: #22 alone gives the last three
  // rows. The two columns are parallel, so an entry of one means nothing without the same position
  // of the other.
  EXPECT_EQ(ix.aggregates.child, (std::vector<StepId>{10, 11, 12, 13, 15}));
  EXPECT_EQ(ix.aggregates.parent, (std::vector<StepId>{1, 10, 11, 11, 11}));
  // Every part aggregated straight into a building, the space included.
  EXPECT_EQ(ix.storey_building.storey, (std::vector<StepId>{12, 13, 15}));
  // The record #31 ends after its list of children and has no structure to point to, so #42 gets
  // no row. None of #40 to #44 is a record of this model, yet their rows stand: this table and the
  // three below keep ids as written, unlike nests and groups, which leave out a member whose
  // record is missing.
  EXPECT_EQ(ix.contained_in.child, (std::vector<StepId>{40, 41}));
  EXPECT_EQ(ix.contained_in.structure, (std::vector<StepId>{12, 12}));
  EXPECT_EQ(ix.voids.opening, std::vector<StepId>{43});
  EXPECT_EQ(ix.voids.host, std::vector<StepId>{40});
  EXPECT_EQ(ix.fills.opening, std::vector<StepId>{43});
  EXPECT_EQ(ix.fills.element, std::vector<StepId>{44});
  EXPECT_EQ(ix.defines_by_type.product, (std::vector<StepId>{40, 41}));
  EXPECT_EQ(ix.defines_by_type.type, (std::vector<StepId>{50, 50}));
  // IFCTYPE #52 has no GlobalId and gives no row. The style #51 does count as a type object
  // although its keyword does not end in TYPE.
  EXPECT_EQ(ix.type_objects.step_id, (std::vector<StepId>{50, 51}));
  EXPECT_EQ(ix.type_objects.entity, (std::vector<std::string>{"IfcWallType", "IfcDoorStyle"}));
  EXPECT_EQ(ix.type_objects.name[0], "WT");
}

TEST(BuildIndex, NestsAndGroupsWithGlobalIds) {
  const std::string data =
      "#1=IFCDISTRIBUTIONPORT('" + gid("p1") + "',#2,$,$,$,$,$,$);\n"
      "#3=IFCPUMP('" + gid("pu") + "',#2,$,$,$,$,$,$,$);\n"
      "#4=IFCRELNESTS('" + gid("n1") + "',#2,$,$,#3,(#1,#99,$,#5));\n"
      "#5=IFCDISTRIBUTIONPORT( '" + gid("p2") + "',#2,$,$,$,$,$,$);\n"
      "#6=IFCGROUP('" + gid("g1") + "',#2,'G',$,$);\n"
      "#7=IFCRELASSIGNSTOGROUP('" + gid("ag") + "',#2,$,$,(#3,#1),$,#6);\n"
      "#8=IFCRELASSIGNSTOGROUPBYFACTOR('" + gid("af") + "',#2,$,$,(#5),$,#6,1.);\n" +
      kUnits;
  const std::string src = model(data);
  ::testing::internal::CaptureStderr();
  // Stderr has to be captured before this call, because the warning is printed during the build as
  // well as stored in the index. Both copies are checked below; the printed one has a "brenlow: "
  // prefix and a line end.
  ModelIndex ix = build_index(src);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(ix.nests.parent, (std::vector<StepId>{3, 3}));
  // Port #5 is written after the relationship that names it and has a blank before its GlobalId;
  // it is found all the same, so GlobalIds cannot be resolved while the relationship itself is
  // being read.
  EXPECT_EQ(ix.nests.child, (std::vector<StepId>{1, 5}));
  // The position counts references in the list as written: #1 is 0, the missing #99 is 1, `$`
  // takes no place, and #5 is 2. Renumbering the rows that remain would give 1 for #5 and lose the
  // order in the file.
  EXPECT_EQ(ix.nests.position, (std::vector<std::uint32_t>{0, 2}));  // #99 keeps its place
  EXPECT_EQ(ix.nests.parent_guid[0], gid("pu"));
  EXPECT_EQ(ix.nests.child_guid[1], gid("p2"));
  // Both kinds of group assignment feed one table in file order: #7 gives members 3 and 1, and the
  // by-factor record #8 adds 5.
  EXPECT_EQ(ix.groups.member, (std::vector<StepId>{3, 1, 5}));
  EXPECT_EQ(ix.groups.group_entity, (std::vector<std::string>(3, "IfcGroup")));
  EXPECT_EQ(ix.groups.group_guid[2], gid("g1"));
  EXPECT_EQ(ix.groups.member_guid[0], gid("pu"));

  const std::string warning =
      "1 IfcRelNests / IfcRelAssignsToGroup member row(s) name a record that is missing or has no GlobalId "
      "(dangling reference); those rows are left out of `nests` / `groups`.";
  ASSERT_EQ(ix.warnings.size(), 1u);
  EXPECT_EQ(ix.warnings[0], warning);
  EXPECT_EQ(err, "brenlow: " + warning + "\n");
}

TEST(BuildIndex, BodyDetection) {
  const std::string data =
      "#1=IFCWALL('" + gid("a") + "',#2,$,$,$,#3,#10,$,$);\n"     // PDS: axis + body
      "#4=IFCWALL('" + gid("b") + "',#2,$,$,$,#3,#12,$,$);\n"     // straight to a shape representation
      "#5=IFCWALL('" + gid("c") + "',#2,$,$,$,#3,$,$,$);\n"       // no representation
      "#6=IFCWALL('" + gid("d") + "',#2,$,$,$,#3,#13,$,$);\n"     // body without a type
      "#10=IFCPRODUCTDEFINITIONSHAPE($,$,(#11,#12));\n"
      "#11=IFCSHAPEREPRESENTATION(#20,'Axis','Curve2D',());\n"
      "#12=IFCSHAPEREPRESENTATION(#20,'Body','SweptSolid',());\n"
      "#13=IFCSHAPEREPRESENTATION(#20,'Body',$,());\n" +
      kUnits;
  const std::string src = model(data);
  ModelIndex ix = build_index(src);
  // The first wall reaches its body past an axis that stands first in the list, and the second
  // names the shape representation directly. The last has a body whose type is `$`: has_body is
  // true while its type is absent, so one column cannot be worked out from the other.
  EXPECT_EQ(ix.products.has_body, (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(cells(ix.products.body_rep_type),
            (std::vector<std::optional<std::string>>{"SweptSolid", "SweptSolid", std::nullopt, std::nullopt}));
}

TEST(BuildIndex, BodyDetectionWhateverTheOrderOfRepresentationIds) {
  // Many products, each with its own definition shape and shape representation, whose ids rise,
  // fall, or jump between two far ranges through the file; some bodies reach a representation map
  // written at the top, and some definition shapes name a representation that is not there.
  struct Layout {
    const char* what;
    // Steps of 3 leave room for two ids per product. In the falling layout, products 0 and 1 use
    // 9000000 and 9000001, then 8999997 and 8999998, so no two products share an id. All the
    // layouts stay clear of the products' own ids, which run from 100000 to 123999.
    StepId (*rep_id)(std::size_t k);  // the definition shape's id; its representation is the next
  };
  const Layout layouts[] = {
      {"rising", [](std::size_t k) { return StepId{1000000} + 3 * k; }},
      {"falling", [](std::size_t k) { return StepId{9000000} - 3 * k; }},
      {"two ranges", [](std::size_t k) { return (k % 2 ? StepId{5000000} : StepId{2000000}) + 3 * k; }},
  };
  constexpr std::size_t kProducts = 24000;  // a section of some MB: read in pieces on the pool
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    std::string data =
        "#50=IFCMAPPEDITEM(#51,$);\n#51=IFCREPRESENTATIONMAP($,#52);\n"
        "#52=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',());\n" + kUnits;
    std::vector<bool> has_body;
    std::vector<std::optional<std::string>> rep_type;
    for (std::size_t k = 0; k < kProducts; ++k) {
      const StepId pds = layout.rep_id(k), sr = pds + 1;
      data += fmt::format("#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));\n", pds, sr);
      // The remainder picks one of four outcomes: a body of its own, an axis only, a missing
      // representation, and a body reached through the mapped item. The expected columns are
      // filled from the same remainder below, so a change to a case has to be made in both places.
      switch (k % 4) {
        case 0:
          data += fmt::format("#{}=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',());\n", sr);
          break;
        case 1:
          data += fmt::format("#{}=IFCSHAPEREPRESENTATION($,'Axis','Curve3D',());\n", sr);
          break;
        case 2:
          break;  // named, not written
        case 3:
          // The identifier is `$`, so nothing in this record says that it is a body; that comes
          // from following #50 to the map #51 and on to #52. The type reported is still the one
          // written here, MappedRepresentation, and not the SweptSolid at the end of the chain.
          data += fmt::format("#{}=IFCSHAPEREPRESENTATION($,$,'MappedRepresentation',(#50));\n", sr);
          break;
      }
      data += fmt::format("#{}=IFCMEMBER('{}',$,$,$,$,$,#{},$,$);\n", 100000 + k, gid(fmt::format("m{}", k)), pds);
      has_body.push_back(k % 4 == 0 || k % 4 == 3);
      rep_type.push_back(k % 4 == 0   ? std::optional<std::string>("SweptSolid")
                         : k % 4 == 3 ? std::optional<std::string>("MappedRepresentation")
                                      : std::nullopt);
    }
    const std::string src = model(data);
    // Guards the purpose of the test: with less than 3 MiB of text the section might not be cut
    // up, and the run in pieces would then prove nothing.
    ASSERT_GT(src.size(), std::size_t{3} << 20);
    for (const bool pieces : {false, true}) {
      SCOPED_TRACE(pieces ? "in pieces" : "one walk");
      const ModelIndex ix = pieces ? build_index(src, brenlow::testing::threads_for) : build_index(src);
      ASSERT_EQ(ix.products.size(), kProducts);
      EXPECT_EQ(ix.products.has_body, has_body);
      EXPECT_EQ(cells(ix.products.body_rep_type), rep_type);
    }
  }
}

TEST(BuildIndex, SkippedProductTypes) {
  const std::string g = "'" + gid("k") + "'";
  // A class the index does not know is counted as a skipped product when its attributes look like
  // a product's: a GlobalId, a string or `$` at index 4, and a reference or `$` at indexes 5 and 6
  // with at least one reference. Each record tries one way to meet or miss this.
  const std::string data =
      "#1=IFCMYTHING(" + g + ",#2,$,$,$,#3,$);\n"       // placement only
      "#2=IFCMYTHING(" + g + ",#2,$,$,'ot',$,#4);\n"    // representation only, ObjectType string
      "#3=IFCMYTHING(" + g + ",#2,$,$,$,$,$);\n"        // neither
      "#4=IFCMYTHING(" + g + ",#2,$,$,1.,#3,#4);\n"     // ObjectType a number
      "#5=IFCMYTHING( /*c*/" + g + " ,#2,$,$,$,#3,#4);\n"  // blanks and comments stand where blanks may
      "#6=IFCRELTHING(" + g + ",#2,$,$,$,#3,#4);\n"     // relationships never count
      "#7=IFCOTHER(" + g + ",#2,$,$,$,#3,#4,$);\n"
      "#8=IFCOTHER(" + g + ",#2,$,$,$,(#3),#4);\n" +    // placement a list
      kUnits;
  const std::string src = model(data);
  ModelIndex ix = build_index(src);
  EXPECT_EQ(ix.skipped_product_types.size(), 2u);
  // Records #1, #2 and #5 count. #3 has neither placement nor representation, and #4 has a number
  // where the object type belongs.
  EXPECT_EQ(ix.skipped_product_types.at("IFCMYTHING"), 3u);
  EXPECT_EQ(ix.skipped_product_types.at("IFCOTHER"), 1u);
}

TEST(BuildIndex, ARepeatedIdGivesTheRowOfItsLastRecordOnly) {
  // As every reader reads a repeated id: its last record, which for #5 is no product at all.
  const std::string data = "#1=IFCSITE('" + gid("s1") + "',#2,$,$,$,$,$,$,$,$,$,$,$,$);\n"
                           "#1=IFCSITE('" + gid("s2") + "',#2,$,$,$,$,$,$,$,$,$,$,$,$);\n"
                           "#3=IFCWALL('" + gid("w1") + "',#2,'first',$,$,$,$,$,$);\n"
                           "#4=IFCSLAB('" + gid("sl") + "',#2,$,$,$,$,$,$,$);\n"
                           "#5=IFCWALL('" + gid("w5") + "',#2,$,$,$,$,$,$,$);\n"
                           "#3=IFCWALL('" + gid("w2") + "',#2,'last',$,$,$,$,$,$);\n"
                           "#5=IFCCARTESIANPOINT((0.,0.,0.));\n" +
                           kUnits;
  const std::string src = model(data);
  ModelIndex ix = build_index(src);
  EXPECT_EQ(ix.sites.at(1), gid("s2"));
  // The row stands where the last record stands, not where the id first appeared: #3 was first
  // written before #4, yet its row comes after it.
  EXPECT_EQ(ix.products.step_id, (std::vector<StepId>{4, 3}));
  EXPECT_EQ(ix.products.guid[1], gid("w2"));
  EXPECT_EQ(ix.products.name[1], "last");
  EXPECT_EQ(ix.type_counts.size(), 2u);
  // The first record of #3 and the wall that #5 used to be are both taken out of the count, so one
  // wall is left of the three written. A class whose records all drop out must not leave an entry
  // of zero, which the size check above would show.
  EXPECT_EQ(ix.type_counts.at("IfcWall"), 1u);
  EXPECT_EQ(ix.type_counts.at("IfcSlab"), 1u);
  // With a start position of 0, rfind can match only at the beginning, so this checks the prefix
  // and leaves the rest of the message open.
  EXPECT_EQ(ix.warnings[0].rfind("[brenlow] WARNING: duplicate STEP ids in the DATA section (first 3: [1, 3, 5]).", 0),
            0u);
}

TEST(BuildIndex, WarningsAndStops) {
  const std::string wall = "#1=IFCWALL('" + gid("w") + "',#2,$,$,$,$,$,$,$);\n";
  // Written by hand because model() puts a FILE_SCHEMA in the header. It has no units either,
  // which makes it give exactly two warnings and shows their order.
  const std::string no_schema = "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\n" + wall + "ENDSEC;\nEND-ISO-10303-21;\n";
  ModelIndex ix = build_index(no_schema);
  ASSERT_EQ(ix.warnings.size(), 2u);
  EXPECT_EQ(ix.warnings[0],
            "no FILE_SCHEMA found in the HEADER section — the schema version is UNKNOWN and IFC4 attribute "
            "semantics are assumed. On an IFC2X3 file that mis-reads trailing attributes (predefined_type and "
            "friends).");
  EXPECT_EQ(ix.warnings[1].substr(0, 30), "no IfcUnitAssignment (or an em");  // unit warnings come last

  struct Case {
    std::string what;
    std::string src;
    std::string error_head;  // empty: no parse error
    std::size_t products;
  };
  // The extra semicolon stands on a line of its own after the wall. The search for ");\n;" finds
  // the closing parenthesis, and 3 more bytes lead to that second semicolon, the byte the error
  // has to name. The wall before it is kept, and the units after it are not reached.
  const std::string doubled = model(wall + ";" + kUnits);
  // Searching for the ENDSEC followed by END passes over the one that closes the header. Taking 3
  // bytes off removes `);` and the line end, so the text stops inside the wall's argument list and
  // the record has no terminator.
  const std::string cut = model(wall).substr(0, model(wall).find("ENDSEC;\nEND") - 3);
  const std::string late = "#9=IFCWALL('" + gid("z") + "',#2,$,$,$,$,$,$,$);\n";
  auto outside = [&](const std::string& src) {
    // The offset is taken from the model text itself, and the late record is the only #9 in it.
    // Stopping the expected text after "(1 record" also pins the count.
    return "a record stands outside the DATA section at byte offset " + std::to_string(src.find("#9=")) + " (1 record";
  };
  const Case cases[] = {
      {"no DATA marker", wall + kUnits, "no `DATA;` section marker found", 1},
      {"doubled semicolon", doubled,
       "DATA section record stream stopped at byte offset " + std::to_string(doubled.find(");\n;") + 3) +
           ": found ';' (0x3B)",
       1},
      {"record cut short", cut,
       "DATA section record starting at byte offset " + std::to_string(cut.find("#1=")) + " has no terminating", 0},
      // A record after the section that every reader reads is read by none of them: refused.
      {"lower-case endsec", model(wall + "endsec;\n" + late), outside(model(wall + "endsec;\n" + late)), 1},
      {"after the first ENDSEC", model(wall + "ENDSEC;\n" + late), outside(model(wall + "ENDSEC;\n" + late)), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelIndex r = build_index(c.src);
    if (c.error_head.empty()) {
      EXPECT_FALSE(r.parse_error.has_value()) << *r.parse_error;
    } else {
      ASSERT_TRUE(r.parse_error.has_value());
      // Only the head of the message is compared, so the wording after it can change without
      // breaking these cases.
      EXPECT_EQ(r.parse_error->substr(0, c.error_head.size()), c.error_head);
    }
    // A parse error does not empty the index: the records read before the stop are still there.
    // Refusing such a model is left to index_ifc, as ErrorsAndRunUnlocked shows.
    EXPECT_EQ(r.products.size(), c.products);
  }
}

// ---- index_ifc -----------------------------------------------------------------------------

fs::path tmp_dir() {
  // The directory is kept from one run to the next and is not emptied here, so no test may ever
  // write a missing.ifc into it; the open error below depends on that file being absent.
  fs::path d = fs::path(BRENLOW_TEST_TMP) / "indexer_test";
  fs::create_directories(d);
  return d;
}

TEST(IndexIfc, ErrorsAndRunUnlocked) {
  const std::string missing = (tmp_dir() / "missing.ifc").string();
  auto r = index_ifc(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IndexIfcError::Kind::Open);
  EXPECT_EQ(r.error().message, "open " + missing + ": No such file or directory (os error 2)");

  const fs::path trunc = tmp_dir() / "doubled.ifc";
  const std::string text = model("#1=IFCWALL('" + gid("w") + "',#2,$,$,$,$,$,$,$);;\n");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // index_ifc opens the file. Binary mode keeps the line ends as they are; otherwise the byte
  // offsets and the size checked below could differ from those of the text in memory.
  std::ofstream(trunc, std::ios::binary) << text;
  auto t = index_ifc(trunc.string());
  ASSERT_FALSE(t.has_value());
  // The same kind of stop that build_index reports next to a partial index is an error here, and
  // the caller gets no index at all. The message wraps the parse error and adds the path.
  EXPECT_EQ(t.error().kind, IndexIfcError::Kind::Truncated);
  const std::string head = "brenlow: refusing a truncated IFC (" + trunc.string() +
                           "): DATA section record stream stopped at byte offset " +
                           std::to_string(text.find(";;") + 1) + ": found ';' (0x3B)";
  EXPECT_EQ(t.error().message.substr(0, head.size()), head);

  const fs::path good = tmp_dir() / "good.ifc";
  const std::string good_text = model("#1=IFCWALL('" + gid("w") + "',#2,$,$,$,$,$,$,$);\n" + kUnits);
  std::ofstream(good, std::ios::binary) << good_text;
  int unlocked = 0;
  // The second argument receives the work as a function and has to call it, or nothing is done.
  // The counter shows that the work is handed over once, so a caller can release a lock around it.
  auto ok = index_ifc(good.string(), [&](const std::function<void()>& work) {
    ++unlocked;
    work();
  });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(unlocked, 1);
  EXPECT_EQ(ok->size_bytes, good_text.size());
  EXPECT_EQ(ok->index.products.size(), 1u);
  EXPECT_GE(ok->index_ms, 0.0);
}

TEST(IndexIfc, EveryTestModel) {
  const fs::path dir = fs::path(BRENLOW_SHARED_DIR) / "testdata" / "ifc";
  if (!fs::exists(dir)) GTEST_SKIP() << "no test data";
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".ifc" && ext != ".ifczip") continue;
    SCOPED_TRACE(entry.path().filename().string());
    auto r = index_ifc(entry.path().string());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const ModelIndex& ix = r->index;
    EXPECT_FALSE(ix.schema.empty());
    std::uint64_t total = 0;
    for (const auto& [k, v] : ix.type_counts) total += v;
    // These invariants hold for any model, whatever its content: the counts per class add up to
    // the rows, and has_body has one entry for each row.
    EXPECT_EQ(total, ix.products.size());
    EXPECT_EQ(ix.products.has_body.size(), ix.products.size());
    if (ext == ".ifczip") {
      EXPECT_GT(r->size_bytes, fs::file_size(entry.path()));  // the inflated model's size
    } else {
      EXPECT_EQ(r->size_bytes, fs::file_size(entry.path()));
    }
    ++seen;
  }
  // Without a lower bound the test would also pass on an empty directory, with no model looked at.
  EXPECT_GE(seen, 10);

  // Spot checks on two well-known models.
  auto duplex = index_ifc((dir / "duplex.ifc").string());
  ASSERT_TRUE(duplex.has_value());
  EXPECT_EQ(duplex->index.schema, "IFC2X3");
  auto haus = index_ifc((dir / "AC20-FZK-Haus.ifc").string());
  ASSERT_TRUE(haus.has_value());
  EXPECT_EQ(haus->index.schema, "IFC4");
  EXPECT_EQ(haus->index.storeys.size(), 2u);
  EXPECT_EQ(haus->index.unit_scale, std::optional<double>(1.0));
}


// ---- The scan in pieces ----------------------------------------------------------------------

namespace pieces {

using brenlow::testing::reversed_for;
using brenlow::testing::threads_for;

// A map's entries in key order (maps iterate in no fixed order).
template <class Map>
std::vector<std::pair<typename Map::key_type, typename Map::mapped_type>> sorted(const Map& m) {
  // The entries are copied into pairs and sorted, so two maps with equal contents compare equal
  // whatever their iteration order. Both the key and the value type need an ordering for this.
  std::vector<std::pair<typename Map::key_type, typename Map::mapped_type>> out(m.begin(), m.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Compares column by column with EXPECT, so one run shows all the parts that differ and not just
// the first. The list is kept by hand: a column added to the index has to be added here too, or a
// difference in it goes unseen. The vectors are compared in order, warnings included, while the
// maps are compared as sets of entries.
void expect_same_index(const ModelIndex& a, const ModelIndex& b) {
  EXPECT_EQ(a.schema, b.schema);
  EXPECT_EQ(a.project_name, b.project_name);
  EXPECT_EQ(a.authoring_app, b.authoring_app);
  EXPECT_EQ(a.unit_scale, b.unit_scale);
  EXPECT_EQ(a.warnings, b.warnings);
  EXPECT_EQ(a.parse_error, b.parse_error);
  EXPECT_EQ(sorted(a.type_counts), sorted(b.type_counts));
  EXPECT_EQ(sorted(a.skipped_product_types), sorted(b.skipped_product_types));
  const ProductColumns &p = a.products, &q = b.products;
  EXPECT_EQ(p.step_id, q.step_id);
  EXPECT_EQ(p.guid, q.guid);
  EXPECT_EQ(p.entity, q.entity);
  EXPECT_EQ(p.name, q.name);
  EXPECT_EQ(p.predefined_type, q.predefined_type);
  EXPECT_EQ(p.object_type, q.object_type);
  EXPECT_EQ(p.tag, q.tag);
  EXPECT_EQ(p.representation, q.representation);
  EXPECT_EQ(p.has_body, q.has_body);
  EXPECT_EQ(p.body_rep_type, q.body_rep_type);
  EXPECT_EQ(a.storeys.step_id, b.storeys.step_id);
  EXPECT_EQ(a.storeys.guid, b.storeys.guid);
  EXPECT_EQ(a.storeys.name, b.storeys.name);
  EXPECT_EQ(a.storeys.elevation, b.storeys.elevation);
  EXPECT_EQ(a.storeys.building_step_id, b.storeys.building_step_id);
  EXPECT_EQ(a.contained_in.child, b.contained_in.child);
  EXPECT_EQ(a.contained_in.structure, b.contained_in.structure);
  EXPECT_EQ(a.aggregates.child, b.aggregates.child);
  EXPECT_EQ(a.aggregates.parent, b.aggregates.parent);
  EXPECT_EQ(a.storey_building.storey, b.storey_building.storey);
  EXPECT_EQ(a.storey_building.building, b.storey_building.building);
  EXPECT_EQ(a.voids.opening, b.voids.opening);
  EXPECT_EQ(a.voids.host, b.voids.host);
  EXPECT_EQ(a.fills.opening, b.fills.opening);
  EXPECT_EQ(a.fills.element, b.fills.element);
  EXPECT_EQ(a.nests.parent, b.nests.parent);
  EXPECT_EQ(a.nests.child, b.nests.child);
  EXPECT_EQ(a.nests.position, b.nests.position);
  EXPECT_EQ(a.nests.parent_guid, b.nests.parent_guid);
  EXPECT_EQ(a.nests.child_guid, b.nests.child_guid);
  EXPECT_EQ(a.groups.group, b.groups.group);
  EXPECT_EQ(a.groups.member, b.groups.member);
  EXPECT_EQ(a.groups.group_guid, b.groups.group_guid);
  EXPECT_EQ(a.groups.group_entity, b.groups.group_entity);
  EXPECT_EQ(a.groups.member_guid, b.groups.member_guid);
  EXPECT_EQ(a.defines_by_type.product, b.defines_by_type.product);
  EXPECT_EQ(a.defines_by_type.type, b.defines_by_type.type);
  EXPECT_EQ(a.type_objects.step_id, b.type_objects.step_id);
  EXPECT_EQ(a.type_objects.entity, b.type_objects.entity);
  EXPECT_EQ(a.type_objects.guid, b.type_objects.guid);
  EXPECT_EQ(a.type_objects.name, b.type_objects.name);
  EXPECT_EQ(sorted(a.sites), sorted(b.sites));
  EXPECT_EQ(sorted(a.buildings), sorted(b.buildings));
  EXPECT_EQ(sorted(a.projects), sorted(b.projects));
  EXPECT_EQ(sorted(a.spaces), sorted(b.spaces));
}

// Block b of a model: every record family the index reads, with ids b * 100 + k, relationships
// within the block, and filler geometry.
std::string block(std::size_t b) {
  const std::size_t B = b * 100;
  // Gives a quoted GlobalId made of the record's id with leading zeros up to 22 digits, so it is
  // unique across blocks; in block 3, g(2) ends in 302.
  auto g = [&](int k) { return fmt::format("'{:0>22}'", B + k); };
  static const char* kProducts[] = {"IFCWALL", "IFCBEAM", "IFCCOLUMN", "IFCWALLSTANDARDCASE"};
  static const char* kSkipped[] = {"IFCMYTHING", "IFCOTHERTHING"};
  // In block 1 the element is #101 and reaches its body by way of #110, which lists the axis #111
  // and then the body #112, all written after it. The space #102 names #112 directly. The nesting
  // also names #199, for which no block writes a record, so each block adds one dangling reference
  // to the warning.
  std::string out = fmt::format(
      "#{0}={1}({2},#2,'Element {3}',$,'ot',#3,#{4},'tag {3}',.STANDARD.);\n"
      "#{5}=IFCSPACE({6},#2,'Room',$,$,$,#{7},'R',.ELEMENT.,.INTERNAL.,$);\n"
      "#{8}=IFCBUILDINGSTOREY({9},#2,'Level',$,$,$,$,$,.ELEMENT.,{3}.5);\n"
      "#{10}=IFCBUILDING({11},#2,'B',$,$,$,$,$,.ELEMENT.,$,$,$);\n"
      "#{12}=IFCRELAGGREGATES({13},#2,$,$,#{10},(#{8},#{5}));\n"
      "#{14}=IFCRELCONTAINEDINSPATIALSTRUCTURE({15},#2,$,$,(#{0},#{16}),#{8});\n"
      "#{17}=IFCRELNESTS({18},#2,$,$,#{0},(#{5},#{19}));\n"
      "#{20}=IFCRELASSIGNSTOGROUP({21},#2,$,$,(#{0},#{5}),$,#{22});\n"
      "#{22}=IFCGROUP({23},#2,'G',$,$);\n"
      "#{4}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{24},#{7}));\n"
      "#{24}=IFCSHAPEREPRESENTATION(#20,'Axis','Curve2D',());\n"
      "#{7}=IFCSHAPEREPRESENTATION(#20,'Body','SweptSolid',());\n",
      B + 1, kProducts[b % 4], g(1), b, B + 10, B + 2, g(2), B + 12, B + 3, g(3), B + 4, g(4), B + 5, g(5),
      B + 6, g(6), B + 16, B + 7, g(7), B + 99, B + 8, g(8), B + 9, g(9), B + 11);
  // This half adds an opening and a door, which with the element and the space above make four
  // product rows per block. Storeys, buildings and sites go to tables of their own, and the class
  // from kSkipped is only counted.
  out += fmt::format(
      "#{0}=IFCWALLTYPE({1},#2,'WT {2}',$,$,$,$,$,$,.STANDARD.);\n"
      "#{3}=IFCRELDEFINESBYTYPE({4},#2,$,$,(#{5}),#{0});\n"
      "#{6}=IFCRELVOIDSELEMENT({7},#2,$,$,#{5},#{8});\n"
      "#{8}=IFCOPENINGELEMENT({9},#2,$,$,$,#3,$,$,$);\n"
      "#{10}=IFCRELFILLSELEMENT({11},#2,$,$,#{8},#{12});\n"
      "#{12}=IFCDOOR({13},#2,$,$,$,#3,$,$,1.,2.,.DOOR.,.SINGLE_SWING_LEFT.,'u');\n"
      "#{14}={15}({16},#2,$,$,$,#3,$);\n"
      "#{17}=IFCSITE({18},#2,'Site {2}',$,$,$,$,$,$,$,$,$,$,$);\n",
      B + 13, g(13), b, B + 14, g(14), B + 1, B + 15, g(15), B + 16, g(16), B + 17, g(17), B + 18, g(18), B + 19,
      kSkipped[b % 2], g(19), B + 23, g(23));
  // With blocks 1 to 1999 the projects fall in blocks 500, 1000 and 1500 and the applications in
  // 700 and 1400. The last of each must win, so the tests expect "Project 1500" and "App 1400".
  if (b % 500 == 0) out += fmt::format("#{}=IFCPROJECT({},#2,'Project {}',$,$,$,$,$,$);\n", B + 21, g(21), b);
  if (b % 700 == 0) out += fmt::format("#{}=IFCAPPLICATION(#2,'1','App {}','x');\n", B + 22, b);
  for (int k = 30; k < 60; ++k)
    out += fmt::format("#{}=IFCCARTESIANPOINT(({}.,{}.5,-3.));\n", B + k, B + k, k);
  return out;
}

// About 5 MB of blocks: cut into pieces. The unit assignment comes first and its unit, given
// twice, at both ends, with a second assignment (which does not count) at the end; the last
// block repeats the first product, its body representation, a site and a storey.
std::string blocks(std::size_t from, std::size_t to) {
  std::string out;
  // The range is half open, so two calls that meet at the same number neither repeat nor leave out
  // a block. Callers start at 1: block 0 would write real records for #2 and #3, ids that the
  // other blocks use as mere fillers.
  for (std::size_t b = from; b < to; ++b) out += block(b);
  return out;
}
constexpr std::size_t kBlocks = 2000;
const std::string kFirst = "#250901=IFCUNITASSIGNMENT((#250900));\n#250900=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n" +
                           blocks(1, kBlocks / 2);
// Kept apart from kFirst so that a case can put something in the middle. The last record of an id
// counts: #250900 is first a plain metre and then a millimetre, giving 0.001 and not 1. The
// centimetre belongs to the second assignment; a scale of 0.01 would mean that the wrong
// assignment was used.
const std::string kRest = blocks(kBlocks / 2, kBlocks) +
                          "#101=IFCBEAM('" + gid("again") + "',#2,'Again',$,$,#3,#110,$,$);\n"
                          "#112=IFCSHAPEREPRESENTATION(#20,'Body','Brep',());\n"
                          "#123=IFCSITE('" + gid("site again") + "',#2,$,$,$,$,$,$,$,$,$,$,$,$);\n"
                          "#103=IFCBUILDINGSTOREY('" + gid("storey again") + "',#2,$,$,$,$,$,$,$,2.);\n"
                          "#250900=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n"
                          "#250903=IFCUNITASSIGNMENT((#250904));\n"
                          "#250904=IFCSIUNIT(*,.LENGTHUNIT.,.CENTI.,.METRE.);\n";

// Builds the index and drops what it prints. GoogleTest allows one stderr capture at a time, so a
// caller must have ended its own before calling this. An empty ParallelFor asks for a single walk,
// which the tests take as the reference.
ModelIndex quiet_index(const std::string& src, const ParallelFor& parallel_for) {
  ::testing::internal::CaptureStderr();  // the dangling-reference line
  ModelIndex ix = build_index(src, parallel_for);
  ::testing::internal::GetCapturedStderr();
  return ix;
}

TEST(BuildIndexPieces, SameIndexAsOneWalk) {
  // Lines that look like record starts, over more than two pieces' worth of bytes.
  std::string fake = "x;\n";
  for (std::size_t id = 900000; fake.size() < 300000; ++id) fake += fmt::format("#{}=IFCWALL($);\n", id);
  struct Case {
    std::string what;
    std::string src;
    bool joined;  // the pieces surely join, rather than the section being read again
  };
  // The fake records have to defeat the split: a piece that starts inside the long string or
  // comment sees record starts that are not there, so its result cannot be joined with that of the
  // piece before. In the cases that stop early, the pieces after the stop must leave no trace in
  // the index.
  const Case cases[] = {
      {"plain", model(kFirst + kRest), true},
      {"record starts inside a string", model(kFirst + "#99=IFCTEXT('" + fake + "');\n" + kRest), false},
      {"record starts inside a comment", model(kFirst + "/*" + fake + "*/\n" + kRest), false},
      {"a stray byte in the middle", model(kFirst + "x\n" + kRest), true},
      {"ENDSEC in the middle", model(kFirst + "ENDSEC;\nDATA;\n" + kRest), true},
      {"a record cut short", model(kFirst + kRest + "#999999=IFCWALL('open,\n"), true},
      {"no DATA marker", kFirst + kRest + "ENDSEC;\n", true},
      {"IFC2X3", model(kFirst + kRest, "IFC2X3"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ModelIndex one = quiet_index(c.src, ParallelFor());
    if (c.what == "plain") {
      ASSERT_FALSE(one.parse_error.has_value());
      // Element, space, opening, door; the repeated #101 once, as its last record, pieces away.
      EXPECT_EQ(one.products.size(), 4 * (kBlocks - 1));
      EXPECT_EQ(one.products.step_id.back(), 101u);
      EXPECT_EQ(one.products.name[one.products.size() - 1], "Again");
      EXPECT_EQ(one.products.body_rep_type[one.products.size() - 1], "Brep");  // the later representation
      // Beams are the blocks whose number leaves 1 when divided by 4, from 1 to 1997, which makes
      // 500. Block 1's beam is replaced by another beam, so the count stays the same.
      EXPECT_EQ(one.type_counts.at("IfcBeam"), (kBlocks - 1) / 4 + 1);
      EXPECT_EQ(one.unit_scale, std::optional<double>(0.001));
      EXPECT_EQ(one.project_name, "Project 1500");
      EXPECT_EQ(one.authoring_app, "App 1400");
      EXPECT_EQ(one.sites.at(123), gid("site again"));
    }
    std::vector<std::size_t> calls;
    // The count is noted outside the loop body, on the thread that starts the loop, so the vector
    // needs no lock as long as the build starts its loops one after another.
    const ParallelFor counted = [&](std::size_t count, const std::function<void(std::size_t)>& body) {
      calls.push_back(count);
      threads_for(count, body);
    };
    expect_same_index(quiet_index(c.src, counted), one);
    ASSERT_FALSE(calls.empty());
    EXPECT_GE(calls[0], 8u);  // the walk, in pieces
    if (c.joined) {
      // Walked, the ranges of the logged ids settled from the runs in which the ids rise (they do
      // not rise apart), (where the section read holds repeats) each piece's places not read found
      // from the marks and the one piece that holds copies not read (the first) indexed again alone,
      // the product texts' room summed, product columns made, their texts decoded and copied into
      // place, joined, GlobalIds found piece by piece, store, bodies found and their types joined:
      // the pieces joined (a section read again in one walk finds its GlobalIds in one piece,
      // without the pool), and no walk of the section to settle the repeats.
      const bool repeats = std::any_of(one.warnings.begin(), one.warnings.end(), [](const std::string& w) {
        return w.starts_with("[brenlow] WARNING: duplicate STEP ids");
      });
      // The number is exact on purpose: a join that fell back to a single walk would give the
      // right index but a different count. A change that adds or removes a parallel loop in the
      // build has to update it. A case that stops in the middle never reaches the repeated ids in
      // kRest and so expects 11.
      EXPECT_EQ(calls.size(), repeats ? 12u : 11u);
    }
    // A second way of running the loop must give the same index, since the result may not depend
    // on the order in which the pieces are worked.
    expect_same_index(quiet_index(c.src, reversed_for), one);
  }
}

TEST(BuildIndexPieces, ProductRowsKeepTheirOrderWhereAPieceHoldsManyRuns) {
  // Short product records, thousands to a piece: one piece under the pieced size, many above it,
  // and more rows than one round of runs holds. A name may be written with bytes that are no
  // UTF-8 (read as Latin-1), which decode to more bytes than the name takes as written.
  auto walls = [](std::size_t count, std::string_view mark) {
    std::string out;
    for (std::size_t r = 0; r < count; ++r)
      out += fmt::format("#{0}=IFCWALL('{0:0>22}',$,'W{1}{0}',$,$,#2,$,$,$);\n", 10 + r, mark);
    return out;
  };
  struct Case {
    std::size_t count;
    std::string_view written, read;
  };
  // The four bytes written in the last case become eight once decoded to UTF-8, so room for the
  // names cannot be taken from their length in the file. A wrong sum would shift or overwrite the
  // names of the rows after it.
  const Case cases[] = {{7000, "", ""}, {70000, "", ""}, {70000, "\xE9\xE9\xE9\xE9", "\u00e9\u00e9\u00e9\u00e9"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    const std::string src = model(walls(c.count, c.written));
    for (const ParallelFor& loop : std::initializer_list<ParallelFor>{ParallelFor(), threads_for, reversed_for}) {
      const ModelIndex ix = quiet_index(src, loop);
      ASSERT_EQ(ix.products.size(), c.count);
      // ASSERT stops at the first wrong row; one shifted row would otherwise report a failure for
      // each of up to 70000 rows after it.
      for (std::size_t r = 0; r < c.count; ++r) {
        ASSERT_EQ(ix.products.step_id[r], 10 + r);
        ASSERT_EQ(ix.products.guid[r], fmt::format("{:0>22}", 10 + r));
        ASSERT_EQ(ix.products.entity[r], "IfcWall");
        ASSERT_EQ(ix.products.name[r], fmt::format("W{}{}", c.read, 10 + r));
        ASSERT_EQ(ix.products.tag[r], std::nullopt);
      }
    }
  }
}

TEST(BuildIndexPieces, IdsThatRiseAgainFromAPieceStartAreRepeats) {
  // Records of one length, their ids rising; the ids rise again, over those already used, from
  // the start of a piece: every piece's ids rise, and only where the pieces' ranges meet tells the
  // repeats.
  auto records = [](std::size_t count, std::size_t again_at) {
    std::string out;
    for (std::size_t r = 0; r < count; ++r)
      out += fmt::format("#{}=IFCCARTESIANPOINT((0.,0.,0.));\n", 100000 + (r < again_at ? r : r - again_at + 7));
    return out;
  };
  constexpr std::size_t kRecords = 80000;
  // With the restart set at the record count it never happens. This text serves only to find out
  // where the pieces start.
  const std::string rising = model(records(kRecords, kRecords));
  const std::size_t first = rising.find("#100000=");
  // The distance between two record starts is the length of one record, line end included.
  const std::size_t length = rising.find('#', first + 1) - first;
  const std::vector<std::size_t> starts = plan_data_pieces(rising, first);
  ASSERT_GE(starts.size(), 4u);
  const std::size_t cut = starts[starts.size() / 2];
  // The chosen piece start has to fall exactly on a record start; dividing by the length then
  // gives the number of records before it, which is where the ids must begin again.
  ASSERT_EQ((cut - first) % length, 0u);
  const std::string src = model(records(kRecords, (cut - first) / length));
  // Equal size shows that changing the ids moved no byte, so the piece boundary found in the
  // rising text is at a record start in this text too.
  ASSERT_EQ(src.size(), rising.size());
  const ModelIndex one = quiet_index(src, ParallelFor());
  ASSERT_FALSE(one.warnings.empty());
  // The list in the message stops at 16 ids although far more repeat here. The text has no units,
  // so a unit warning follows; the one about repeats comes first.
  EXPECT_EQ(one.warnings[0].rfind("[brenlow] WARNING: duplicate STEP ids in the DATA section (first 16: [100007, "
                                  "100008, ",
                                  0),
            0u);
  expect_same_index(quiet_index(src, threads_for), one);
  expect_same_index(quiet_index(src, reversed_for), one);
}

// Both tables must come from the same source text, because the keywords and arguments are compared
// by address: equal pointers show that both picked the same record, where equal texts could come
// from two records written alike. A failed ASSERT leaves this helper but not the test that called
// it.
void expect_same_table(const EntityTable& a, const EntityTable& b) {
  EXPECT_EQ(a.truncation, b.truncation);
  EXPECT_EQ(a.warnings, b.warnings);
  EXPECT_EQ(a.keywords(), b.keywords());
  ASSERT_EQ(a.ids, b.ids);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    const RecordText r = a.record_at(i), s = b.record_at(i);
    ASSERT_EQ(r.keyword.data(), s.keyword.data()) << a.ids[i];
    ASSERT_EQ(r.args.data(), s.args.data()) << a.ids[i];
    ASSERT_EQ(r.args.size(), s.args.size()) << a.ids[i];
    ASSERT_EQ(a.keyword_index(i), b.keyword_index(i)) << a.ids[i];
    // Looking up by id must lead to the same record as going by position, which checks the lookup
    // structure as well as the columns.
    ASSERT_EQ(get_record(a, a.ids[i])->args.data(), s.args.data()) << a.ids[i];
  }
}

TEST(TableAndIndex, OneWalkGivesWhatTheTwoScansGive) {
  std::string fake = "x;\n";
  for (std::size_t id = 900000; fake.size() < 300000; ++id) fake += fmt::format("#{}=IFCWALL($);\n", id);
  const std::string rest = blocks(kBlocks / 2, kBlocks);
  // Each case aims at a different way of finding records: with and without repeats, a repeat that
  // turns a product into a complex instance, one id of 2 to the power of 62 that stretches the id
  // range, pieces that have to be read again, a stop at the end, and texts of two or three blocks.
  const std::pair<const char*, std::string> cases[] = {
      {"no id repeats", model(kFirst + rest)},
      {"ids repeated pieces apart", model(kFirst + kRest)},
      {"an id repeated by a complex instance", model(kFirst + rest + "#101=(IFCA()IFCB('d'));\n")},
      {"a complex instance of its own id", model(kFirst + rest + "#999990=(IFCA()IFCB('d'));\n")},
      {"ids too sparse for the direct table",
       model(kFirst + rest + "#4611686018427387904=IFCCARTESIANPOINT((0.,0.,0.));\n")},
      {"pieces that do not join", model(kFirst + "#99=IFCTEXT('" + fake + "');\n" + kRest)},
      {"a record cut short", model(kFirst + kRest + "#999999=IFCWALL('open,\n")},
      {"a small model", model(block(1) + block(2))},
      {"a small model whose ids repeat", model(block(1) + block(2) + block(1))},
  };
  // Covers all three answers a filter can give. Relationships, storeys and shape representations
  // fall under None, although the index needs them.
  const KeywordFilter filter = [](std::string_view kw) {
    if (kw == "IFCWALL" || kw == "IFCBEAM" || kw == "IFCSPACE") return KeepRecords::WithGlobalId;
    if (kw == "IFCCARTESIANPOINT" || kw == "IFCSIUNIT") return KeepRecords::All;
    return KeepRecords::None;
  };
  for (const auto& [what, src] : cases) {
    SCOPED_TRACE(what);
    const DataSection section = locate_data_section(src);
    const std::pair<ParallelFor, KeywordFilter> runs[] = {
        {ParallelFor(), filter}, {threads_for, filter}, {reversed_for, filter}, {threads_for, KeywordFilter()}};
    for (const auto& [loop, keep] : runs) {
      ::testing::internal::CaptureStderr();
      // Captured by hand because quiet_index wraps build_index only. The capture has to end before
      // the comparison, which calls quiet_index and starts another.
      const TableAndIndex both = build_table_and_index(src, section, loop, keep);
      ::testing::internal::GetCapturedStderr();
      expect_same_table(both.table, build_entity_table(src, section, loop, keep));
      // The reference index is built without any filter, so this also checks that the filter
      // narrows the table alone: records it turns away must still reach the index.
      expect_same_index(both.index, quiet_index(src, loop));
    }
  }
}

TEST(BuildIndexPieces, EveryTestModel) {
  const fs::path dir = fs::path(BRENLOW_SHARED_DIR) / "testdata" / "ifc";
  if (!fs::exists(dir)) GTEST_SKIP() << "no test data";
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".ifc" && ext != ".ifczip") continue;
    SCOPED_TRACE(entry.path().filename().string());
    auto source = read_source(entry.path().string());
    ASSERT_TRUE(source.has_value());
    // One owned copy of the bytes serves both builds, so a difference can come only from the way
    // they are read.
    const std::string bytes(source->bytes());
    ModelIndex in_pieces = quiet_index(bytes, threads_for);
    expect_same_index(in_pieces, quiet_index(bytes, ParallelFor()));
    // Hands the index over to be released with the same kind of loop as it was built with. It is
    // moved from, so nothing may read in_pieces after this call and the comparison has to come
    // first.
    release_index(std::move(in_pieces), threads_for);
  }
}

}  // namespace pieces

}  // namespace
