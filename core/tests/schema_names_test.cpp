/*
 * Checks the compiled lookups from IFC keywords to index kinds, product membership, Tag positions,
 * spellings, relationship rows and type names. The tests first pin chosen keywords, near misses
 * and table sizes by hand; the last one reads the EXPRESS schemas into maps and asks the lookups
 * for every name found there. The table of products is shared by several tests, both as a source
 * of keywords to look up and as something to be checked itself. Exact sizes are asserted beside
 * the loops, so a lost or extra row shows up even when each remaining row is right.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "extractors/type_names.h"
#include "schema_names.h"

namespace brenlow {
namespace {

using namespace std::string_view_literals;

// Gives the key form of a schema spelling, such as IfcSIUnit to IFCSIUNIT. The cast to unsigned
// char is required: toupper is undefined for a negative char, which a byte above 0x7F is where
// char is signed.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Runs first in the file (and, under ctest, in a process of its own), so the tables really are
// built here: threads released together must all see complete tables and the same static texts.
TEST(SchemaNames, ConcurrentFirstUseSeesOneCompleteTable) {
  constexpr int kThreads = 8;
  // The count covers the workers only. The main thread never arrives, so the barrier opens when
  // the eighth worker reaches it.
  std::barrier start(kThreads);
  // Each worker writes only the element with its own number in these two vectors, and the main
  // thread reads them after the joins, so no lock is needed.
  std::vector<const char*> wall_text(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      auto name = canonical_name("IFCWALL");
      wall_text[t] = name ? name->data() : nullptr;
      // Workers only count mismatches; the assertions wait for the main thread, because a failed
      // ASSERT inside the lambda would leave the lambda and not the test.
      for (std::string_view key : PRODUCT_TYPES) {
        if (!is_product_type(key)) ++failures[t];
        if (index_kind(key) != IndexKind::Product) ++failures[t];
        if (!canonical_name(key)) ++failures[t];
      }
      // One probe each for the spelling, Tag and type name lookups, so that their first use is
      // also contended.
      if (canonical_spelling("IFCCSHAPEPROFILEDEF") != "IfcCShapeProfileDef") ++failures[t];
      if (tag_index("IFCPROXY") != 8u) ++failures[t];
      if (canonical_type_name("ifcphmeasure") != "IfcPHMeasure") ++failures[t];
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
    ASSERT_NE(wall_text[t], nullptr);
    // EXPECT_EQ on two const char* compares addresses, not characters, which is the point here.
    // Thread 0 is checked for null first, so the address the others are compared with is a real
    // one.
    EXPECT_EQ(wall_text[t], wall_text[0]) << "values must borrow one static text";
  }
}

TEST(SchemaNames, IndexKindsCoverProductsAndNamedKeywords) {
  // The 28 keywords that have a kind other than Product. Adding one means changing the total of
  // 234 below as well.
  const std::map<std::string_view, IndexKind> named = {
      {"IFCBUILDINGSTOREY", IndexKind::Storey},
      {"IFCSITE", IndexKind::Site},
      {"IFCBUILDING", IndexKind::Building},
      {"IFCPROJECT", IndexKind::Project},
      {"IFCSPACE", IndexKind::Space},
      {"IFCAPPLICATION", IndexKind::Application},
      {"IFCRELCONTAINEDINSPATIALSTRUCTURE", IndexKind::SpatialContainment},
      {"IFCSIUNIT", IndexKind::Unit},
      {"IFCCONVERSIONBASEDUNIT", IndexKind::Unit},
      {"IFCCONVERSIONBASEDUNITWITHOFFSET", IndexKind::Unit},
      {"IFCDERIVEDUNIT", IndexKind::Unit},
      {"IFCDERIVEDUNITELEMENT", IndexKind::Unit},
      {"IFCMONETARYUNIT", IndexKind::Unit},
      {"IFCCONTEXTDEPENDENTUNIT", IndexKind::Unit},
      {"IFCMEASUREWITHUNIT", IndexKind::Unit},
      {"IFCUNITASSIGNMENT", IndexKind::Unit},
      {"IFCDIMENSIONALEXPONENTS", IndexKind::Unit},
      {"IFCRELAGGREGATES", IndexKind::Aggregation},
      {"IFCRELVOIDSELEMENT", IndexKind::Voids},
      {"IFCRELDEFINESBYTYPE", IndexKind::DefinesByType},
      {"IFCRELNESTS", IndexKind::Nests},
      {"IFCRELASSIGNSTOGROUP", IndexKind::GroupAssignment},
      {"IFCRELASSIGNSTOGROUPBYFACTOR", IndexKind::GroupAssignment},
      {"IFCRELFILLSELEMENT", IndexKind::Fills},
      {"IFCPRODUCTDEFINITIONSHAPE", IndexKind::Representation},
      {"IFCSHAPEREPRESENTATION", IndexKind::Representation},
      {"IFCMAPPEDITEM", IndexKind::Representation},
      {"IFCREPRESENTATIONMAP", IndexKind::Representation},
  };
  for (const auto& [key, kind] : named) EXPECT_EQ(index_kind(key), kind) << key;

  std::set<std::string_view> keys(PRODUCT_TYPES.begin(), PRODUCT_TYPES.end());
  for (std::string_view key : PRODUCT_TYPES) EXPECT_EQ(index_kind(key), IndexKind::Product) << key;
  for (const auto& [key, kind] : named) keys.insert(key);
  EXPECT_EQ(PRODUCT_TYPES.size(), 206u);
  // 206 products and 28 named keywords make 234 only if no keyword occurs twice, since the set
  // would merge a repeated one and come out smaller.
  EXPECT_EQ(keys.size(), 234u) << "a named keyword must not also be a product";

  // Spatial structure is classified, not a product; lookups never fold case or trim.
  for (std::string_view miss : {"IfcWall"sv, "ifcwall"sv, "IFCWALL "sv, " IFCWALL"sv,
                                "IFCWALLTYPE"sv, "IFCRELDEFINESBYPROPERTIES"sv, ""sv,
                                "IFCWALL\0"sv}) {
    // The sv suffix keeps the final NUL in the last entry, making it 8 bytes long. A lookup that
    // stopped at the NUL would wrongly find IFCWALL.
    EXPECT_EQ(index_kind(miss), std::nullopt) << miss;
  }
}

TEST(SchemaNames, ProductTypeSetAddsSpaceOnly) {
  // Order matters to the binary search further down, and it also lets adjacent_find detect every
  // duplicate, as equal keywords then stand side by side.
  EXPECT_TRUE(std::ranges::is_sorted(PRODUCT_TYPES));
  EXPECT_EQ(std::ranges::adjacent_find(PRODUCT_TYPES), PRODUCT_TYPES.end());
  for (std::string_view key : PRODUCT_TYPES) EXPECT_TRUE(is_product_type(key)) << key;

  EXPECT_TRUE(is_product_type("IFCSPACE"));
  EXPECT_EQ(index_kind("IFCSPACE"), IndexKind::Space);
  // IFCSPACE is accepted by is_product_type without being in the table, so looping over
  // PRODUCT_TYPES does not visit it, and index_kind gives it a kind of its own.
  EXPECT_FALSE(std::ranges::binary_search(PRODUCT_TYPES, "IFCSPACE"sv));

  EXPECT_TRUE(is_product_type("IFCFASTENER"));
  for (std::string_view miss : {"IfcWall"sv, "ifcwall"sv, "IFCBUILDINGSTOREY"sv, "IFCSITE"sv,
                                "IFCBUILDING"sv, "IFCPROJECT"sv, "IFCWALLTYPE"sv, ""sv}) {
    EXPECT_FALSE(is_product_type(miss)) << miss;
  }
}

TEST(SchemaNames, RootedEntitiesHaveAGlobalIdInAnyCase) {
  // IfcRoot and its subtypes, in any letter case; resources and unknown keywords are not.
  for (std::string_view key : PRODUCT_TYPES) EXPECT_TRUE(is_rooted_entity(key)) << key;
  for (std::string_view hit : {"IFCROOT"sv, "IFCPROPERTYSET"sv, "IFCRELDEFINESBYPROPERTIES"sv, "IFCWALLTYPE"sv,
                               "IFCPROJECT"sv, "ifcwall"sv, "IfcPropertySet"sv}) {
    EXPECT_TRUE(is_rooted_entity(hit)) << hit;
  }
  // IFCWALLX and IFC extend and cut short real keywords, so a match on a prefix alone would fail
  // here.
  for (std::string_view miss : {"IFCPERSON"sv, "IFCLIBRARYINFORMATION"sv, "IFCCLASSIFICATION"sv,
                                "IFCPROPERTYSINGLEVALUE"sv, "IfcMaterial"sv, "IFCWALLX"sv, "IFC"sv, ""sv}) {
    EXPECT_FALSE(is_rooted_entity(miss)) << miss;
  }
}

TEST(SchemaNames, TagIndexHoldsProductsWithATag) {
  // Positions count from zero. Seven attributes come before Tag on an IfcElement, giving 7;
  // IfcProxy has its ProxyType in between, giving 8.
  EXPECT_EQ(tag_index("IFCWALL"), 7u);
  EXPECT_EQ(tag_index("IFCPROXY"), 8u);
  EXPECT_EQ(tag_index("IFCGRID"), std::nullopt);
  // Type objects carry a Tag too, but only products have an entry.
  EXPECT_EQ(tag_index("IFCWALLTYPE"), std::nullopt);
  EXPECT_EQ(tag_index("IfcWall"), std::nullopt);

  const std::set<std::string_view> without_tag = {
      "IFCALIGNMENT", "IFCALIGNMENTCANT", "IFCALIGNMENTHORIZONTAL", "IFCALIGNMENTSEGMENT",
      "IFCALIGNMENTVERTICAL", "IFCANNOTATION", "IFCBRIDGE", "IFCBRIDGEPART",
      "IFCDISTRIBUTIONPORT", "IFCEXTERNALSPATIALELEMENT", "IFCFACILITY", "IFCFACILITYPARTCOMMON",
      "IFCGRID", "IFCLINEARELEMENT", "IFCLINEARPOSITIONINGELEMENT", "IFCMARINEFACILITY",
      "IFCMARINEPART", "IFCRAILWAY", "IFCRAILWAYPART", "IFCREFERENT", "IFCROAD", "IFCROADPART",
      "IFCSPATIALZONE"};
  std::size_t with = 0;
  for (std::string_view key : PRODUCT_TYPES) {
    auto pos = tag_index(key);
    // The structural products are recognised by their prefix, so they are not listed in
    // without_tag.
    bool expect_none = without_tag.contains(key) || key.starts_with("IFCSTRUCTURAL");
    if (expect_none) {
      EXPECT_EQ(pos, std::nullopt) << key;
      continue;
    }
    // Must be an ASSERT: the next line dereferences the optional.
    ASSERT_TRUE(pos.has_value()) << key;
    EXPECT_EQ(*pos, key == "IFCPROXY" ? 8u : 7u) << key;
    ++with;
  }
  // With 206 products this leaves 40 that must have no Tag. The total catches a name wrongly added
  // to the exceptions together with a lost table entry, which the loop alone would accept.
  EXPECT_EQ(with, 166u);
}

TEST(SchemaNames, CanonicalNameTellingRows) {
  for (std::string_view spelling :
       {"Ifc2DCompositeCurve"sv, "IfcAsymmetricIShapeProfileDef"sv, "IfcAxis2Placement3D"sv,
        "IfcAxis2PlacementLinear"sv, "IfcBSplineSurfaceWithKnots"sv,
        "IfcCartesianTransformationOperator2DnonUniform"sv, "IfcCraneRailFShapeProfileDef"sv,
        "IfcCsgPrimitive3D"sv, "IfcCShapeProfileDef"sv, "IfcGeographicCRS"sv, "IfcPcurve"sv,
        "IfcRelSpaceBoundary1stLevel"sv, "IfcRelSpaceBoundary2ndLevel"sv, "IfcSIUnit"sv,
        "IfcGeomodel"sv, "IfcFacilityPartCommon"sv, "IfcFastener"sv,
        "IfcRelAssociatesClassification"sv, "IfcTubeBundle"sv}) {
    // Capitals inside these names follow no rule that could be worked out from the keyword:
    // IfcPcurve but IfcCShapeProfileDef. An empty optional never equals a spelling, so a missing
    // row fails too.
    EXPECT_EQ(canonical_name(upper(spelling)), spelling);
  }
  // No fallback: unknown or non-upper-case keywords have no schema spelling.
  for (std::string_view miss : {"IfcWall"sv, "ifcwall"sv, "IFCMYVENDORTHING"sv, "IFC"sv, ""sv,
                                "IFCLENGTHMEASURE"sv}) {
    // IFCLENGTHMEASURE is in the schemas, but as a defined type and not an entity;
    // canonical_type_name is the lookup that knows it.
    EXPECT_EQ(canonical_name(miss), std::nullopt) << miss;
  }
}

TEST(SchemaNames, CanonicalSpellingFallback) {
  struct Case {
    std::string_view keyword;
    std::string_view expected;
  };
  // In the Latin-1 rows each byte above 0x7F becomes two: 0xE9 is U+00E9, written C3 A9. So C3 A9
  // as input grows to C3 83 C2 A9. When adding rows, note that a hex escape takes in every hex
  // digit that follows it, and that a text with an embedded NUL needs the sv suffix or it ends
  // there.
  const Case cases[] = {
      {"IFCWALLSTANDARDCASE", "IfcWallStandardCase"},
      {"IFCCSHAPEPROFILEDEF", "IfcCShapeProfileDef"},  // from the table, not the fallback
      {"IFCMYVENDORTHING", "IfcMyvendorthing"},
      {"IFC", "Ifc"},
      {"IFC_X", "Ifc_x"},
      {"IFCfOO", "IfcFoo"},                              // fourth byte raised, the rest lowered
      {"IFCWALLSTANDARDCASE\0"sv, "IfcWallstandardcase\0"sv},  // exact bytes: no table match
      {"IFC\xE9X", "Ifc\xC3\xA9x"},                      // bytes read as Latin-1 ...
      {"IFCA\xC3\xA9", "IfcA\xC3\x83\xC2\xA9"},          // ... even when they were UTF-8
      {"IFC\xFF", "Ifc\xC3\xBF"},
      {"ifcwall", "ifcwall"},                            // lower-case prefix: unchanged
      {"IfcWall", "IfcWall"},
      {"IF", "IF"},
      {"FOO", "FOO"},
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      // Invalid UTF-8 outside the IFC prefix gives an empty text.
      {"\xFF\xFE", ""},
      {"ifc\xFF", ""},
      {"\xC0\xAF", ""},              // overlong
      {"\xE0\x80\xAF", ""},          // overlong
      {"\xED\xA0\x80", ""},          // surrogate
      {"\xF4\x90\x80\x80", ""},      // above U+10FFFF
      {"\xE2\x82", ""},              // truncated
      {"abc\x80", ""},               // stray continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_spelling(c.keyword), c.expected)
        << "keyword bytes: " << testing::PrintToString(std::string(c.keyword));
  }
}

TEST(SchemaNames, RelDescriptors) {
  ASSERT_EQ(REL_DESCRIPTORS.size(), 17u);
  // Comparing with &row demands the table's own row, not an equal copy. It also rules out two rows
  // with one name, as the lookup could return only one of their addresses.
  for (const auto& row : REL_DESCRIPTORS) EXPECT_EQ(rel_descriptor(row.name), &row) << row.name;

  const RelDescriptor* f = rel_descriptor("IFCRELASSIGNSTOGROUPBYFACTOR");
  ASSERT_NE(f, nullptr);
  // The two ends need not be neighbours: the participants are at 4 and the group at 6, with
  // another attribute between them.
  EXPECT_EQ(f->participants_index, 4u);
  EXPECT_TRUE(f->participants_is_set);
  EXPECT_EQ(f->anchor_index, 6u);
  EXPECT_FALSE(f->anchor_is_set);

  const RelDescriptor* v = rel_descriptor("IFCRELVOIDSELEMENT");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->anchor_index, 5u);  // the opening is the anchor
  EXPECT_FALSE(v->participants_is_set || v->anchor_is_set);

  const RelDescriptor* s = rel_descriptor("IFCSTYLEDITEM");
  ASSERT_NE(s, nullptr);
  // A styled item is not derived from IfcRoot, so it lacks the four leading root attributes and
  // its participant comes first, at 0.
  EXPECT_EQ(s->participants_index, 0u);
  EXPECT_TRUE(s->anchor_is_set);

  // Lengths and bytes both matter: near misses around real names are not rows.
  for (std::string_view miss : {"IfcRelNests"sv, "IFCRELNEST"sv, "IFCRELNESTSX"sv,
                                "IFCRELASSIGNSTOGROUPBYFACTO"sv, "IFCRELASSIGNSTOGROUP "sv,
                                "IFCRELDEFINESBYOBJECT"sv, ""sv}) {
    EXPECT_EQ(rel_descriptor(miss), nullptr) << miss;
  }
}

TEST(TypeNames, CanonicalTypeName) {
  struct Case {
    std::string_view keyword;
    std::string_view expected;
  };
  // Matching trims the ends and ignores case, but the fallback works on the trimmed text as
  // written. Hence ifclengthmeasure is found, while ifcwall, which is no type, comes back
  // unchanged. Blanks inside are kept: in IFC LABEL the fourth byte is the space, so nothing is
  // raised and the result is "Ifc label".
  const Case cases[] = {
      {"IFCLENGTHMEASURE", "IfcLengthMeasure"},
      {"ifclengthmeasure", "IfcLengthMeasure"},
      {" IfcLengthMeasure", "IfcLengthMeasure"},
      {"IFCLENGTHMEASURE\t\r\n\v\f ", "IfcLengthMeasure"},
      {"IFCPHMEASURE", "IfcPHMeasure"},
      {"IFCBOOLEAN", "IfcBoolean"},
      {"IFCFASTENERTYPEENUM", "IfcFastenerTypeEnum"},
      {"IFCABSORBEDDOSEMEASURE", "IfcAbsorbedDoseMeasure"},  // first row
      {"ifcyearnumber", "IfcYearNumber"},                    // last row
      // Keys that are prefixes of other keys.
      {"IFCTEXT", "IfcText"},
      {"IFCTEXTALIGNMENT", "IfcTextAlignment"},
      {"IFCTIME", "IfcTime"},
      {"IFCDATE", "IfcDate"},
      {"IFCDATETIME", "IfcDateTime"},
      // Not a type: canonical_spelling of the trimmed keyword, in its original case.
      {"IFCWALL", "IfcWall"},
      {"  IFCWALL ", "IfcWall"},
      {"ifcwall", "ifcwall"},
      {"IFCVENDORMEASURE", "IfcVendormeasure"},
      {"IFC LABEL", "Ifc label"},
      {"IFCLABEL\xC3\xA9", "IfcLabel\xC3\x83\xC2\xA9"},
      {"ifclabel\xFF", ""},
      {"", ""},
      {" \t\r\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_type_name(c.keyword), c.expected)
        << "keyword bytes: " << testing::PrintToString(std::string(c.keyword));
  }

  // Longer than any key: no match and no overrun of the probe.
  std::string longest = "IFC" + std::string(5000, 'A');
  // The fallback keeps the first A raised and lowers the other 4999.
  EXPECT_EQ(canonical_type_name(longest), "IfcA" + std::string(4999, 'a'));
}

// The compiled tables agree with the EXPRESS schemas: every entity and every defined type or
// enumeration of the three schemas, under exactly its schema spelling, and nothing else.
struct SchemaNamesFromFiles {
  // Keyed by the upper-case name, so an entity found in several schemas counts once, with the
  // spelling from the file read last.
  std::map<std::string, std::string> entities;  // KEY -> Spelling
  std::map<std::string, std::string> types;
};

// Takes letters, digits and underscores from pos up to the first other character, such as a space
// or semicolon. pos must not exceed the line's length, or substr throws; callers pass the length
// of a prefix they have just matched.
std::string identifier_at(std::string_view line, std::size_t pos) {
  std::size_t end = pos;
  while (end < line.size() &&
         (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_')) {
    ++end;
  }
  return std::string(line.substr(pos, end - pos));
}

// Stops at the first schema that cannot be opened. The maps may then be partly filled, so they are
// of use only when the result is true.
bool read_schemas(SchemaNamesFromFiles& out) {
  const std::filesystem::path dir = std::filesystem::path(BRENLOW_SHARED_DIR) / "schemas";
  for (const char* file : {"IFC2X3.exp", "IFC4.exp", "IFC4X3.exp"}) {
    std::ifstream in(dir / file);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
      std::string_view l = line;
      // Only a declaration at the very start of a line counts, so END_ENTITY lines do not match.
      // The 7 passed below is the length of "ENTITY ", as 5 is that of "TYPE ".
      if (l.starts_with("ENTITY ")) {
        std::string name = identifier_at(l, 7);
        out.entities[upper(name)] = name;
      } else if (l.starts_with("TYPE ")) {
        std::string name = identifier_at(l, 5);
        std::size_t eq = l.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view rest = l.substr(eq + 1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        // SELECT types are left out, and with them their names from the expected count. For "TYPE
        // IfcLabel = STRING;" the rest begins with STRING, so the name is kept.
        if (!rest.starts_with("SELECT")) out.types[upper(name)] = name;
      }
    }
  }
  return true;
}

TEST(SchemaNames, TablesMatchTheSchemaFiles) {
  SchemaNamesFromFiles schemas;
  if (!read_schemas(schemas)) GTEST_SKIP() << "schemas not found under " << BRENLOW_SHARED_DIR;

  // Without the count, a reader that found no entities would let the loop below pass with nothing
  // checked.
  EXPECT_EQ(schemas.entities.size(), 1006u);
  for (const auto& [key, spelling] : schemas.entities) {
    EXPECT_EQ(canonical_name(key), std::string_view(spelling)) << key;
    EXPECT_EQ(canonical_spelling(key), spelling);
  }

  EXPECT_EQ(schemas.types.size(), 409u);
  std::size_t enums = 0, measures = 0;
  for (const auto& [key, spelling] : schemas.types) {
    // Lower case is what makes a missing row visible. Given IFCLABEL, the fallback would also
    // produce IfcLabel; given ifclabel, it returns the text unchanged, which differs from the
    // spelling.
    EXPECT_EQ(canonical_type_name(lower(key)), spelling) << key;
    enums += spelling.ends_with("Enum");
    measures += spelling.ends_with("Measure");
  }
  EXPECT_EQ(enums, 258u);
  EXPECT_EQ(measures, 92u);

  // Every product keyword is an entity of some schema.
  for (std::string_view key : PRODUCT_TYPES) {
    // The copy to std::string is needed because the map's default comparator cannot look up a
    // string_view.
    EXPECT_TRUE(schemas.entities.contains(std::string(key))) << key;
  }
}

}  // namespace
}  // namespace brenlow
