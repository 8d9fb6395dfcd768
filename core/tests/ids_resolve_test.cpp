// Facet resolution against the schema tables, and the location of resolution errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ids/audit.h"

using namespace brenlow::ids;

namespace {

// A plain literal as a facet value. Resolution yields a single outcome for it, an exact entity or
// an error, where the restriction built by pattern() yields a list of matches.
IdsValue simple(std::string s) { return IdsValue::make_simple(std::move(s)); }

// A restriction whose only facet is a one-item pattern list; the base type stays at its default.
IdsValue pattern(std::string p) {
  Restriction r;
  r.pattern = std::vector<std::string>{std::move(p)};
  return IdsValue::make_restriction(std::move(r));
}

IdsValue enumeration(std::vector<std::string> items) {
  Restriction r;
  r.enumeration = std::move(items);
  return IdsValue::make_restriction(std::move(r));
}

const SchemaTables& ifc2x3() { return schema_tables(IfcVersion::Ifc2x3); }
const SchemaTables& ifc4() { return schema_tables(IfcVersion::Ifc4); }

// Drops the path and line that IdsInvalid also carries, so tests can compare the bare message.
// Another alternative falls back to its full formatted text, which makes a wrong error kind show
// up readably in the failed comparison.
std::string message_of(const IdsError& e) {
  if (const auto* i = std::get_if<IdsInvalid>(&e)) return i->message;
  return fmt_ids_error(e);
}

}  // namespace

TEST(IdsResolve, EntityNames) {
  // The version goes in twice, as the enum and as its tables, and both must name the same schema.
  // The error of this resolver compares directly with text, so message_of is not needed here.
  auto resolve = [](std::string name, IfcVersion v) {
    return resolve_entity_facet(EntityFacet{simple(std::move(name)), std::nullopt}, v,
                                schema_tables(v));
  };
  // IFC2X3 has IfcChillerType but no IfcChiller entity, so the name is not refused: it resolves to
  // the written name paired with the type entity. Further down, the same name in IFC4 is an
  // ordinary entity and resolves to ExactEntity.
  auto chiller = resolve("IFCCHILLER", IfcVersion::Ifc2x3);
  ASSERT_TRUE(chiller) << chiller.error();
  const auto* companion = std::get_if<EntityWithTypeCompanion>(&chiller->names);
  ASSERT_TRUE(companion);
  EXPECT_EQ(companion->as_written, "IFCCHILLER");
  EXPECT_EQ(companion->type_name, "IFCCHILLERTYPE");

  // A type entity that the schema itself defines resolves exactly, with no companion. std::get
  // throws if the variant holds something else, which also fails the test.
  auto wall_type = resolve("IFCWALLTYPE", IfcVersion::Ifc2x3);
  ASSERT_TRUE(wall_type);
  EXPECT_EQ(std::get<ExactEntity>(wall_type->names).name, "IFCWALLTYPE");
  auto chiller4 = resolve("IFCCHILLER", IfcVersion::Ifc4);
  ASSERT_TRUE(chiller4);
  EXPECT_EQ(std::get<ExactEntity>(chiller4->names).name, "IFCCHILLER");

  EXPECT_EQ(resolve("IFCFOO", IfcVersion::Ifc2x3).error(), "entity 'IFCFOO' does not exist in IFC2X3");
  // The lookup ignores case, but the name must already be the schema's spelling.
  EXPECT_EQ(resolve("IfcWall", IfcVersion::Ifc4).error(), "entity 'IfcWall' does not exist in IFC4");

  // The pattern selects from the schema's entity names, type entities included. Vector equality
  // also fixes the order of the result, not just its members.
  auto walls = resolve_entity_facet(EntityFacet{pattern("IFCWALL.*"), std::nullopt},
                                    IfcVersion::Ifc4, ifc4());
  ASSERT_TRUE(walls);
  EXPECT_EQ(std::get<AnyOfEntities>(walls->names).names,
            (std::vector<std::string_view>{"IFCWALL", "IFCWALLELEMENTEDCASE",
                                           "IFCWALLSTANDARDCASE", "IFCWALLTYPE"}));
  // A pattern without matches is no error but an empty list, whereas an unknown literal name such
  // as IFCFOO is refused.
  auto none = resolve_entity_facet(EntityFacet{pattern("NOPE"), std::nullopt}, IfcVersion::Ifc4,
                                   ifc4());
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::get<AnyOfEntities>(none->names).names.empty());
}

TEST(IdsResolve, PredefinedType) {
  auto resolve = [](std::optional<IdsValue> pt) {
    return resolve_entity_facet(EntityFacet{simple("IFCWALL"), std::move(pt)}, IfcVersion::Ifc4,
                                ifc4());
  };
  // The literal USERDEFINED sets accepts_userdefined on top of the stored predefined type. The
  // enumeration below does not contain that word, so its flag stays false although its predefined
  // type is kept.
  auto user = resolve(simple("USERDEFINED"));
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->predefined_type);
  EXPECT_TRUE(user->accepts_userdefined);
  auto listed = resolve(enumeration({"NOTDEFINED", "SOLIDWALL"}));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->predefined_type);
  EXPECT_FALSE(listed->accepts_userdefined);
  auto empty = resolve(simple(""));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->predefined_type);
}

TEST(IdsResolve, AttributeFacets) {
  // These vectors own the storage that the spans in the case table point into, so they must
  // outlive the table.
  const std::vector<std::string_view> wall{"IFCWALL"};
  const std::vector<std::string_view> door{"IFCDOOR"};
  const std::vector<std::string_view> sub{"IFCGEOMETRICREPRESENTATIONSUBCONTEXT"};
  struct Case {
    const char* what;
    IdsValue name;
    std::optional<IdsValue> value;
    // A non-owning view of the class names to search. nullopt means there is no class list, and
    // the error text then speaks of any entity in the schema instead of naming a class.
    std::optional<std::span<const std::string_view>> classes;
    std::string error;  // empty: passes
  };
  // Serves as the value, not the name, in two rows: it is accepted on the string attribute Name
  // and refused on the numeric OverallHeight.
  Restriction name_pattern;
  name_pattern.pattern = std::vector<std::string>{"x.*"};
  // The attribute name is looked up first, and the value is judged only against what was found.
  // That is why a literal name without a match fails, while the last row, a name pattern without a
  // class list, passes even with the value 'x'. Names are case-sensitive, a derived attribute has
  // its own message apart from an unknown or inverse one, and ' 2.1 ' shows that blanks around a
  // number are accepted.
  const std::vector<Case> cases = {
      {"Name", simple("Name"), std::nullopt, wall, ""},
      {"Name with a string pattern", simple("Name"), IdsValue::make_restriction(name_pattern),
       wall, ""},
      {"inverse", simple("ContainedInStructure"), std::nullopt, wall,
       "'ContainedInStructure' is not an explicit attribute of IFCWALL; inverse and derived "
       "attributes cannot be checked by an attribute facet"},
      {"no class list", simple("Nope"), std::nullopt, std::nullopt,
       "'Nope' is not an explicit attribute of any entity in the schema; inverse and derived "
       "attributes cannot be checked by an attribute facet"},
      {"case-sensitive", simple("name"), std::nullopt, std::span<const std::string_view>(door.data(), 1),
       "'name' is not an explicit attribute of IFCDOOR; inverse and derived attributes cannot be "
       "checked by an attribute facet"},
      {"derived", simple("WorldCoordinateSystem"), std::nullopt, sub,
       "'WorldCoordinateSystem' is a derived attribute of IFCGEOMETRICREPRESENTATIONSUBCONTEXT; "
       "derived attributes cannot be checked"},
      {"real value", simple("OverallHeight"), simple("tall"), door,
       "value 'tall' is not a valid xs:double literal, which attribute 'OverallHeight' requires"},
      {"real value ok", simple("OverallHeight"), simple(" 2.1 "), door, ""},
      {"object", simple("OwnerHistory"), simple("x"), wall,
       "attribute 'OwnerHistory' holds an object, list or select value; a value check on it "
       "always fails (IDS compares simple values only)"},
      {"pattern on a number", simple("OverallHeight"), IdsValue::make_restriction(name_pattern),
       door, "xs:pattern only matches strings; attribute 'OverallHeight' is numeric or boolean"},
      {"restriction name over two classes", pattern("Overall(Height|Width)"), simple("x"),
       std::nullopt, ""},  // no class list: no matches, so the value is not checked
  };
  // The trace names the row in any failure. ASSERT_FALSE leaves the whole test, so an unexpected
  // success also stops the rows after it, while a wrong message lets them run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = resolve_attribute_facet(c.name, c.value, c.classes, ifc4());
    if (c.error.empty()) {
      // Reading error() of a successful result would be invalid; it is fine here because gtest
      // evaluates the streamed operands only when the expectation fails.
      EXPECT_TRUE(r) << message_of(r.error());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(message_of(r.error()), c.error);
    }
  }
  // Names of several matches are joined, repeats next to each other dropped.
  const std::vector<std::string_view> two{"IFCWALL", "IFCSLAB"};
  // Wall and slab both contribute OwnerHistory, yet the message shows the name once rather than as
  // 'OwnerHistory/OwnerHistory'.
  auto r = resolve_attribute_facet(simple("OwnerHistory"), simple("x"), two, ifc4());
  ASSERT_FALSE(r);
  EXPECT_EQ(message_of(r.error()),
            "attribute 'OwnerHistory' holds an object, list or select value; a value check on it "
            "always fails (IDS compares simple values only)");
  // One class with two matching attributes: the names differ, so both stay and are joined with a
  // slash.
  auto both = resolve_attribute_facet(pattern("Overall(Height|Width)"), simple("tall"), door, ifc4());
  ASSERT_FALSE(both);
  EXPECT_EQ(message_of(both.error()),
            "value 'tall' is not a valid xs:double literal, which attribute "
            "'OverallHeight/OverallWidth' requires");
}

TEST(IdsResolve, PropertyDataTypes) {
  // Only the data type varies between the checks; the other fields are fixed filler.
  auto property = [](std::string data_type) {
    return Facet{PropertyFacet{std::move(data_type), std::nullopt, simple("P"), simple("B"),
                               std::nullopt}};
  };
  auto check = [&](std::string dt, const SchemaTables& t) {
    return resolve_property_facet(property(std::move(dt)), t.measure_units());
  };
  // Two refusals are kept apart: a data type that IDS knows but this schema lacks, as here, and
  // one that IDS does not list at all, as with IFCFOO below. The same name passes with the IFC4
  // units.
  EXPECT_EQ(message_of(check("IFCAREADENSITYMEASURE", ifc2x3()).error()),
            "dataType 'IFCAREADENSITYMEASURE' does not exist in the file's schema");
  EXPECT_TRUE(check("IFCAREADENSITYMEASURE", ifc4()));
  for (IfcVersion v : {IfcVersion::Ifc2x3, IfcVersion::Ifc4, IfcVersion::Ifc4x3Add2})
    EXPECT_TRUE(check("IFCWALLTYPEENUM", schema_tables(v)));
  // Data types are folded to upper case in the plan, unlike entity names, where 'IfcWall' is
  // refused for its spelling.
  auto lower = check("ifclengthmeasure", ifc4());
  ASSERT_TRUE(lower);
  EXPECT_EQ(std::get<PlanPropertyFacet>(lower->body).data_type, "IFCLENGTHMEASURE");
  EXPECT_EQ(message_of(check("IFCFOO", ifc4()).error()),
            "dataType 'IFCFOO' is not an IDS 1.0 dataType (DataTypes.md)");
  auto empty = check("", ifc4());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(std::get<PlanPropertyFacet>(empty->body).data_type);

  // An entity facet has its own resolver, so this one answers with IdsUnsupported naming the facet
  // kind, not with IdsInvalid.
  auto entity = resolve_property_facet(Facet{EntityFacet{simple("IFCWALL"), std::nullopt}},
                                       ifc4().measure_units());
  ASSERT_FALSE(entity);
  EXPECT_EQ(std::get<IdsUnsupported>(entity.error()).feature, "facet:entity");

  // Empty simple values count as absent.
  auto cls = resolve_property_facet(
      Facet{ClassificationFacet{std::nullopt, simple(""), simple("")}}, ifc4().measure_units());
  ASSERT_TRUE(cls);
  EXPECT_FALSE(std::get<PlanClassificationFacet>(cls->body).system);
  EXPECT_FALSE(std::get<PlanClassificationFacet>(cls->body).value);
}

TEST(IdsResolve, ErrorLocations) {
  // Indexes are zero-based in the call and one-based in the XPath: specification 0 becomes [1] and
  // facet 2 becomes [3]. No line is known at this point, so it stays unset.
  auto e = facet_error_path(0, "requirements", 2, "m");
  EXPECT_EQ(std::get<IdsInvalid>(e).path, "/ids/specifications/specification[1]/requirements/*[3]");
  EXPECT_EQ(std::get<IdsInvalid>(e).line, std::nullopt);
  // The empty path is filled in from the indexes, 1 to [2] and 0 to [1], while the line already
  // recorded, 4, is kept.
  auto placed = with_applicability_location(IdsInvalid{"", "m", 4}, 1, 0);
  EXPECT_EQ(std::get<IdsInvalid>(placed).path,
            "/ids/specifications/specification[2]/applicability/*[1]");
  EXPECT_EQ(std::get<IdsInvalid>(placed).line, 4u);
  // An unsupported feature must not turn into an invalid-file error when a location is added.
  auto unsupported = with_applicability_location(IdsUnsupported{"f", std::nullopt}, 1, 0);
  EXPECT_TRUE(std::holds_alternative<IdsUnsupported>(unsupported));
}
