/*
 * Checks which material rows an element gets, by writing IFC records, extracting through rows_of
 * and comparing complete rows in order. Each test covers one part of the path: from an association
 * to its material, layer, constituent or profile, from an occurrence to its type, and from file
 * units to millimetres. A row carries its role, its position and whether it came from the element
 * itself or its type, so the comparison also fixes the order of the rows.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "extract_fixture.h"
#include "extractors/materials.h"

namespace brenlow {
namespace {

using testing::model;

using Opt = std::optional<std::string>;
using OptD = std::optional<double>;

// One row as (guid tag, role, index, name, thickness, category, fraction, source).
using Row = std::tuple<std::string, std::string, int, Opt, OptD, Opt, OptD, std::string>;

// Runs the extraction and copies each row into owned strings. The copies are needed because the
// model ends with this function. unit_scale is the length of one file unit in metres, 1.0 unless a
// test sets it.
std::vector<Row> rows_of(std::string_view records, double unit_scale = 1.0) {
  auto m = model(records);
  const MaterialRows r = materials::extract(m->table, m->guids, unit_scale);
  std::vector<Row> out;
  // Keeps an absent text apart from an empty one, so a missing name cannot pass for a name of no
  // characters.
  auto opt = [](std::optional<std::string_view> v) { return v ? Opt(std::string(*v)) : Opt(); };
  for (std::size_t i = 0; i < r.size(); ++i) {
    std::string tag(r.guid[i]);
    // Removes the underscores that pad the tag to a full GlobalId, which leaves 'w' for '@w'.
    tag.erase(tag.find_last_not_of('_') + 1);
    out.emplace_back(tag, std::string(material_role_text(r.role[i])), r.layer_index[i],
                     opt(r.material_name[i]), r.layer_thickness_mm[i], opt(r.category[i]),
                     r.fraction[i], std::string(row_source_text(r.source[i])));
  }
  return out;
}

// A usage leads to a set, and the set to three layers. The first layer has its own name and
// category, while the others leave both to their material. The marks in braces take the
// thicknesses.
constexpr std::string_view kLayers = R"(
#1=IFCWALL('@w',$,$,$,$,$,$,$,$);
#2=IFCRELASSOCIATESMATERIAL('@r',$,$,$,(#1),#3);
#3=IFCMATERIALLAYERSETUSAGE(#4,.AXIS2.,.POSITIVE.,0.,$);
#4=IFCMATERIALLAYERSET((#5,#6,#7),'Set',$);
#5=IFCMATERIALLAYER(#10,{a},$,'Core',$,'LoadBearing',$);
#6=IFCMATERIALLAYER(#11,{b},$,$,$,$,$);
#7=IFCMATERIALLAYER(#10,{c},$,$,$,$,$);
#10=IFCMATERIAL('Concrete',$,'Structural');
#11=IFCMATERIAL('Insulation',$,$);
)";

// Puts the texts in as they are, so a test can pass a number, $ or a quoted string. If a mark were
// missing, replace would throw std::out_of_range.
std::string layers(const char* a, const char* b, const char* c) {
  std::string s(kLayers);
  s.replace(s.find("{a}"), 3, a);
  s.replace(s.find("{b}"), 3, b);
  s.replace(s.find("{c}"), 3, c);
  return s;
}

TEST(MaterialRowsTest, LayerThicknessesInMillimetres) {
  // Layer 0 keeps its own Core and LoadBearing over the material's Concrete and Structural. Layer
  // 2 uses the same material with neither set and takes both from it. Layer 1 has no category in
  // either place.
  auto expected = [](OptD a, OptD b, OptD c) {
    return std::vector<Row>{
        {"w", "layer", 0, "Core", a, "LoadBearing", std::nullopt, "instance"},
        {"w", "layer", 1, "Insulation", b, std::nullopt, std::nullopt, "instance"},
        {"w", "layer", 2, "Concrete", c, "Structural", std::nullopt, "instance"},
    };
  };
  const float mm = 0.001f;  // the scale a millimetre model reports (a 32-bit float)
  const std::vector<Row> by_mm = rows_of(layers("200.", "50.", "100."), mm);
  ASSERT_EQ(by_mm.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // 0.001 as a 32-bit float is slightly too large, about 0.00100000005, so 200 comes out near
    // 200.00001. An exact comparison would fail here, unlike in the metre cases below.
    EXPECT_NEAR(*std::get<4>(by_mm[i]), (std::vector<double>{200, 50, 100})[i], 1e-4);
  }
  EXPECT_EQ(rows_of(layers("0.2", "0.05", "0.1"), 1.0), expected(200.0, 50.0, 100.0));
  // A thickness that is $ or no number leaves the field empty. The layer still gets its row and
  // its index.
  EXPECT_EQ(rows_of(layers("0.2", "$", "'x'"), 1.0), expected(200.0, std::nullopt, std::nullopt));
}

// One association for each kind of material choice, plus some that lead nowhere. #20 names its
// element without a list, and #27 has a string for a material and gives no row at all.
TEST(MaterialRowsTest, SelectKinds) {
  const auto rows = rows_of(R"(
#1=IFCWALL('@direct',$,$,$,$,$,$,$,$);
#2=IFCWALL('@list',$,$,$,$,$,$,$,$);
#3=IFCWALL('@constituents',$,$,$,$,$,$,$,$);
#4=IFCWALL('@profiles',$,$,$,$,$,$,$,$);
#5=IFCWALL('@unknown',$,$,$,$,$,$,$,$);
#6=IFCWALL('@emptyset',$,$,$,$,$,$,$,$);
#20=IFCRELASSOCIATESMATERIAL('@r1',$,$,$,#1,#10);
#21=IFCRELASSOCIATESMATERIAL('@r2',$,$,$,(#2),#30);
#22=IFCRELASSOCIATESMATERIAL('@r3',$,$,$,(#3),#40);
#23=IFCRELASSOCIATESMATERIAL('@r4',$,$,$,(#4),#50);
#24=IFCRELASSOCIATESMATERIAL('@r5',$,$,$,(#5),#999);
#25=IFCRELASSOCIATESMATERIAL('@r6',$,$,$,(#5),#41);
#26=IFCRELASSOCIATESMATERIAL('@r7',$,$,$,(#6),#60);
#27=IFCRELASSOCIATESMATERIAL('@r8',$,$,$,(#1),'x');
#10=IFCMATERIAL('Steel',$,'Metal');
#11=IFCMATERIAL('Glass');
#30=IFCMATERIALLIST((#10,#41,#11));
#40=IFCMATERIALCONSTITUENTSET('CS',$,(#41,#42,#99));
#41=IFCMATERIALCONSTITUENT($,$,#11,0.25,$);
#42=IFCMATERIALCONSTITUENT('Frame',$,#10,$,'Own');
#50=IFCMATERIALPROFILESETUSAGE(#51,$,$);
#51=IFCMATERIALPROFILESET('PS',$,(#52),$);
#52=IFCMATERIALPROFILE($,$,#10,$,$,$);
#60=IFCMATERIALLAYERSET((),'Empty',$);
)");
  const OptD none;
  // Rows follow the order of the associations. Index -1 marks a material that is not part of a
  // list. In the list, #41 is no material and gets no row, but its place still counts, so Glass
  // has index 2. #5 gets two unknown rows, one for the absent #999 and one for a constituent
  // outside its set. The missing #99 and the empty set #60 give nothing.
  const std::vector<Row> expected = {
      {"direct", "direct", -1, "Steel", none, "Metal", none, "instance"},
      {"list", "list", 0, "Steel", none, "Metal", none, "instance"},
      {"list", "list", 2, "Glass", none, std::nullopt, none, "instance"},
      {"constituents", "constituent", 0, "Glass", none, std::nullopt, 0.25, "instance"},
      {"constituents", "constituent", 1, "Frame", none, "Own", none, "instance"},
      {"profiles", "profile", 0, "Steel", none, "Metal", none, "instance"},
      {"unknown", "unknown", -1, std::nullopt, none, std::nullopt, none, "instance"},
      {"unknown", "unknown", -1, std::nullopt, none, std::nullopt, none, "instance"},
  };
  EXPECT_EQ(rows, expected);
}

// An occurrence takes its type's materials only if it has no association of its own, even one that
// yields no rows. Types are assigned twice here so that the choice of the later one shows.
TEST(MaterialRowsTest, TypesPassTheirMaterialsOn) {
  const auto rows = rows_of(R"(
#1=IFCWALL('@own',$,$,$,$,$,$,$,$);
#2=IFCWALL('@inherits',$,$,$,$,$,$,$,$);
#3=IFCWALL('@emptyown',$,$,$,$,$,$,$,$);
#4=IFCDOOR('@door',$,$,$,$,$,$,$,$,$,$);
#5=IFCWALL('@process',$,$,$,$,$,$,$,$);
#10=IFCWALLTYPE('@walltype',$,$,$,$,$,$,$,$,.NOTDEFINED.);
#11=IFCDOORSTYLE('@doorstyle',$,$,$,$,$,$,$,.SINGLE_SWING_LEFT.,.WOOD.,.F.,.F.);
#12=IFCTYPEPROCESS('@typeprocess',$,$,$,$,$,$,$,$);
#13=IFCWALLTYPE('@othertype',$,$,$,$,$,$,$,$,.NOTDEFINED.);
#20=IFCRELDEFINESBYTYPE('@t1',$,$,$,(#1,#2,#3),#13);
#21=IFCRELDEFINESBYTYPE('@t2',$,$,$,(#1,#2,#3),#10);
#22=IFCRELDEFINESBYTYPE('@t3',$,$,$,(#4),#11);
#23=IFCRELDEFINESBYTYPE('@t4',$,$,$,(#5),#12);
#30=IFCRELASSOCIATESMATERIAL('@a1',$,$,$,(#10,#11,#12,#13),#40);
#31=IFCRELASSOCIATESMATERIAL('@a2',$,$,$,(#10),#41);
#32=IFCRELASSOCIATESMATERIAL('@a3',$,$,$,(#1),#42);
#33=IFCRELASSOCIATESMATERIAL('@a4',$,$,$,(#3),#43);
#40=IFCMATERIAL('A',$,$);
#41=IFCMATERIAL('B',$,$);
#42=IFCMATERIAL('Own',$,$);
#43=IFCMATERIALLAYERSET((),$,$);
)");
  auto row = [](const char* g, const char* name, const char* src) {
    return Row{g, "direct", -1, name, std::nullopt, std::nullopt, std::nullopt, src};
  };
  // Direct associations come first, in record order, and types and processes count as elements
  // there with source instance. Inherited rows follow after all of those.
  const std::vector<Row> expected = {
      row("walltype", "A", "instance"),
      row("doorstyle", "A", "instance"),
      row("typeprocess", "A", "instance"),
      row("othertype", "A", "instance"),
      row("walltype", "B", "instance"),
      row("own", "Own", "instance"),
      // #2 takes its (later) type's two associations; #3's own empty set blocks inheritance;
      // IFCTYPEPROCESS is no type object, so #5 inherits nothing.
      row("inherits", "A", "type"),
      row("inherits", "B", "type"),
      row("door", "A", "type"),
  };
  EXPECT_EQ(rows, expected);
}

TEST(MaterialRowsTest, Ifc2x3LayersTakeTheirMaterialsName) {
  // Layers in this older form have three attributes and none for a name or category. The second
  // layer has no material either, and still gives a row with its thickness.
  const auto rows = rows_of(R"(
#1=IFCWALL('@w',$,$,$,$,$,$,$);
#2=IFCRELASSOCIATESMATERIAL('@r',$,$,$,(#1),#3);
#3=IFCMATERIALLAYERSET((#4,#5),'Set');
#4=IFCMATERIALLAYER(#6,0.3,$);
#5=IFCMATERIALLAYER($,0.1,$);
#6=IFCMATERIAL('Brick');
)");
  const std::vector<Row> expected = {
      {"w", "layer", 0, "Brick", 300.0, std::nullopt, std::nullopt, "instance"},
      {"w", "layer", 1, std::nullopt, 100.0, std::nullopt, std::nullopt, "instance"},
  };
  EXPECT_EQ(rows, expected);
}

// The subtypes with offsets or tapering start with their parent's attributes and are read as it,
// also when they reach an occurrence through its type.
TEST(MaterialRowsTest, SubtypesAreReadAsTheirParents) {
  // The wall goes through a usage and the wall type straight to the layer set, so both entries to
  // the same layers are covered. The mixed-case keyword of #23 must be recognised too.
  const auto rows = rows_of(R"(
#1=IFCWALL('@wall',$,$,$,$,$,$,$,$);
#2=IFCBEAM('@beam',$,$,$,$,$,$,$,$);
#3=IFCWALL('@typed',$,$,$,$,$,$,$,$);
#4=IFCWALLTYPE('@walltype',$,$,$,$,$,$,$,$,.NOTDEFINED.);
#10=IFCRELASSOCIATESMATERIAL('@r1',$,$,$,(#1),#20);
#11=IFCRELASSOCIATESMATERIAL('@r2',$,$,$,(#2),#30);
#12=IFCRELASSOCIATESMATERIAL('@r3',$,$,$,(#4),#21);
#13=IFCRELDEFINESBYTYPE('@t',$,$,$,(#3),#4);
#20=IFCMATERIALLAYERSETUSAGE(#21,.AXIS2.,.POSITIVE.,0.,$);
#21=IFCMATERIALLAYERSET((#22,#23),'Set',$);
#22=IFCMATERIALLAYERWITHOFFSETS(#40,0.2,$,'Core',$,$,$,.AXIS1.,(0.,0.05));
#23=ifcMaterialLayer(#40,0.05,$,$,$,$,$);
#30=IFCMATERIALPROFILESETUSAGETAPERING(#31,$,$,#31,$);
#31=IFCMATERIALPROFILESET('PS',$,(#32),$);
#32=IFCMATERIALPROFILEWITHOFFSETS('Flange',$,#40,$,$,$,(0.1));
#40=IFCMATERIAL('Steel',$,$);
)");
  auto row = [](const char* g, const char* role, int i, const char* name, OptD mm, const char* src) {
    return Row{g, role, i, name, mm, std::nullopt, std::nullopt, src};
  };
  // The attributes that the subtypes add at the end must not disturb the earlier ones: Core keeps
  // 0.2, that is 200 mm, and Flange keeps its own name. #3 has no association and repeats its
  // type's two rows with source type.
  const std::vector<Row> expected = {
      row("wall", "layer", 0, "Core", 200.0, "instance"),
      row("wall", "layer", 1, "Steel", 50.0, "instance"),
      row("beam", "profile", 0, "Flange", std::nullopt, "instance"),
      row("walltype", "layer", 0, "Core", 200.0, "instance"),
      row("walltype", "layer", 1, "Steel", 50.0, "instance"),
      row("typed", "layer", 0, "Core", 200.0, "type"),
      row("typed", "layer", 1, "Steel", 50.0, "type"),
  };
  EXPECT_EQ(rows, expected);
}

}  // namespace
}  // namespace brenlow
