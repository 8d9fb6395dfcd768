// The generated schema and dataType tables: sizes that identify the schema editions, the
// lookups, and the ordering the binary searches rely on.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ids/datatypes.h"
#include "ids/schema_tables.h"
#include "schema_names.h"

using namespace brenlow::ids;

namespace {

// The tests that probe one edition go through these shorthands, while checks that must hold for
// every edition loop over IfcVersion instead.
const SchemaTables& ifc2x3() { return schema_tables(IfcVersion::Ifc2x3); }
const SchemaTables& ifc4() { return schema_tables(IfcVersion::Ifc4); }
const SchemaTables& ifc4x3() { return schema_tables(IfcVersion::Ifc4x3Add2); }

// Works for any const lookup that maps an entity name to an optional uint16_t position. The
// supertype, property set and value list lookups return other types, so the size test counts those
// by hand.
size_t count_keyed(const SchemaTables& t, std::optional<uint16_t> (SchemaTables::*lookup)(std::string_view) const) {
  size_t n = 0;
  // The parentheses around t.*lookup are required because a call binds tighter than the member
  // pointer operator. has_value() adds 0 or 1, so a position of 0 still counts as present.
  for (std::string_view e : t.entities()) n += (t.*lookup)(e).has_value();
  return n;
}

TEST(SchemaTables, ListSizesIdentifyTheEditions) {
  // The rows below fill these fields by position, so reordering them shifts the numbers without a
  // compile error. The supertypes field counts entities that have a supertype: in IFC4, 776
  // entities less 717 leaves 59 at the top of their chains.
  struct Sizes {
    size_t entities, type_objects, rooted, supertypes, predefined, object_type, element_type,
        measures, psets;
  };
  const std::pair<IfcVersion, Sizes> cases[] = {
      {IfcVersion::Ifc2x3, {653, 97, 301, 552, 90, 135, 93, 97, 0}},
      {IfcVersion::Ifc4, {776, 138, 419, 717, 269, 214, 122, 108, 7}},
      {IfcVersion::Ifc4x3Add2, {876, 158, 484, 815, 320, 256, 144, 109, 7}},
  };
  for (const auto& [version, want] : cases) {
    // The expectations below carry no message of their own, so this trace is what tells which
    // edition failed.
    SCOPED_TRACE(std::string(name_of(version)));
    const SchemaTables& t = schema_tables(version);
    EXPECT_EQ(t.version(), version);
    EXPECT_EQ(t.entities().size(), want.entities);
    EXPECT_EQ(t.type_objects().size(), want.type_objects);
    EXPECT_EQ(t.rooted_entities().size(), want.rooted);
    size_t supertypes = 0, psets = 0, values = 0;
    for (std::string_view e : t.entities()) {
      supertypes += t.supertype(e).has_value();
      psets += t.predefined_property_set(e).has_value();
      values += t.predefined_type_values(e).has_value();
    }
    EXPECT_EQ(supertypes, want.supertypes);
    EXPECT_EQ(count_keyed(t, &SchemaTables::predefined_type_position), want.predefined);
    // Compared with the same number as the position count above: an entity with a PredefinedType
    // position but no value list, or the reverse, would push one of the two counts off.
    EXPECT_EQ(values, want.predefined);
    EXPECT_EQ(count_keyed(t, &SchemaTables::object_type_position), want.object_type);
    EXPECT_EQ(count_keyed(t, &SchemaTables::element_type_position), want.element_type);
    EXPECT_EQ(t.measure_units().size(), want.measures);
    EXPECT_EQ(psets, want.psets);
    // ObjectType and ElementType always stand at the same place.
    for (std::string_view e : t.entities()) {
      // The condition tests whether the optional is filled, not the number in it. Entities without
      // the attribute are skipped here; the counts above have already fixed how many there should
      // be.
      if (auto p = t.object_type_position(e)) {
        // Positions count from zero: ObjectType follows GlobalId, OwnerHistory, Name and
        // Description, which take 0 to 3.
        EXPECT_EQ(*p, 4) << e;
      }
      if (auto p = t.element_type_position(e)) {
        EXPECT_EQ(*p, 8) << e;
      }
    }
  }
}

TEST(SchemaTables, ListsAreStrictlySortedForBinarySearch) {
  for (IfcVersion v : {IfcVersion::Ifc2x3, IfcVersion::Ifc4, IfcVersion::Ifc4x3Add2}) {
    const SchemaTables& t = schema_tables(v);
    for (NameList list : {t.entities(), t.type_objects(), t.rooted_entities()}) {
      // Strictly less also rules out duplicates, which would leave it open which entry a binary
      // search lands on. Starting at 1 and looking back keeps an empty or one-element list from
      // reading out of range.
      for (size_t i = 1; i < list.size(); ++i) ASSERT_LT(list[i - 1], list[i]);
      // Every entry is found again through the case-insensitive search.
      for (std::string_view name : list) {
        std::string lower(name);
        // std::tolower is undefined for negative values other than EOF, and plain char may be
        // signed, hence the cast before the call.
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        // The query is lower case but the answer must be the stored spelling, so "ifcwall" has to
        // come back as "IFCWALL". Trying every entry also reaches the first and last ones, where a
        // search with wrong bounds would miss.
        ASSERT_EQ(list.find(lower), name);
      }
    }
    const auto m = t.measure_units();
    for (size_t i = 1; i < m.size(); ++i) ASSERT_LT(m[i - 1].name, m[i].name);
  }
  const auto dt = ids_datatypes();
  // Checked before the loops, because an empty table would pass both of them with nothing to
  // compare.
  ASSERT_EQ(dt.size(), 391u);
  for (size_t i = 1; i < dt.size(); ++i) ASSERT_LT(dt[i - 1].name, dt[i].name);
  // Looks up each row by its own name, which ties the search result to the row's base as well as
  // to the order tested above.
  for (const auto& row : dt) ASSERT_EQ(datatype_base(row.name), row.base);
}

TEST(SchemaTables, CanonicalNameIgnoresAsciiCaseOnly) {
  const NameList entities = ifc4().entities();
  EXPECT_EQ(schema_canonical_name(entities, "IfcWall"), "IFCWALL");
  EXPECT_EQ(schema_canonical_name(entities, "ifcwall"), "IFCWALL");
  // One character more, and on the next line one less, than a stored name: sharing a prefix must
  // not count as a match.
  EXPECT_EQ(schema_canonical_name(entities, "IFCWALL2"), std::nullopt);
  EXPECT_EQ(schema_canonical_name(entities, "IFCWAL"), std::nullopt);
  EXPECT_EQ(schema_canonical_name(entities, ""), std::nullopt);
  // The two extra bytes are the UTF-8 form of é. They must take part in the comparison as they
  // are, neither dropped nor folded.
  EXPECT_EQ(schema_canonical_name(entities, "IFCWALL\xC3\xA9"), std::nullopt);
  EXPECT_EQ(schema_canonical_name(ifc4().type_objects(), "ifcwalltype"), "IFCWALLTYPE");
  // IFCWALL is an entity but not a type object, so the lookup has to stay within the list it is
  // given.
  EXPECT_EQ(schema_canonical_name(ifc4().type_objects(), "IFCWALL"), std::nullopt);
  EXPECT_EQ(schema_canonical_name(ifc4().rooted_entities(), "IfcWall"), "IFCWALL");
  // The point is an entity of IFC4, as the attribute test shows, yet it has no place in the rooted
  // list.
  EXPECT_EQ(schema_canonical_name(ifc4().rooted_entities(), "IfcCartesianPoint"), std::nullopt);
  // IFC2X3 has the chiller type but not the chiller itself.
  EXPECT_TRUE(ifc2x3().entities().contains("IFCCHILLERTYPE"));
  EXPECT_FALSE(ifc2x3().entities().contains("IFCCHILLER"));
  EXPECT_TRUE(ifc4().entities().contains("IFCCHILLER"));
}

TEST(SchemaTables, SubtypesFollowTheSupertypeChain) {
  // The first ancestor is the wall itself: a known entity counts as its own subtype. The mixed
  // spellings show that both the entity and the ancestor argument ignore case.
  for (const char* ancestor : {"IFCWALL", "IfcBuildingElement", "IFCELEMENT", "IFCPRODUCT", "IFCROOT"})
    EXPECT_TRUE(schema_is_subtype(ifc4(), "IfcWall", ancestor)) << ancestor;
  // The relation runs upwards only. The standard case is a subtype of the wall, so asking the
  // other way round must fail.
  EXPECT_FALSE(schema_is_subtype(ifc4(), "IFCWALL", "IFCWALLSTANDARDCASE"));
  EXPECT_FALSE(schema_is_subtype(ifc4(), "IFCWALL", "IFCSLAB"));
  EXPECT_EQ(ifc4().supertype("IFCWALL"), "IFCBUILDINGELEMENT");
  // The wall's direct parent differs between IFC4 and IFC4X3, so a chain has to be followed within
  // one edition's table. The next line checks that the IFC4 parent does not leak into the newer
  // one.
  EXPECT_EQ(ifc4x3().supertype("IFCWALL"), "IFCBUILTELEMENT");
  EXPECT_FALSE(schema_is_subtype(ifc4x3(), "IFCWALL", "IFCBUILDINGELEMENT"));
  // The missing supertype is what ends a walk up the chain.
  EXPECT_EQ(ifc4().supertype("IFCROOT"), std::nullopt);
  // An entity the schema does not have is a subtype of nothing, not even of itself.
  EXPECT_FALSE(schema_is_subtype(ifc4(), "IFCFOO", "IFCFOO"));
  EXPECT_FALSE(schema_is_subtype(ifc2x3(), "IFCCHILLER", "IFCROOT"));
}

TEST(SchemaTables, AttributesInRecordOrderWithKinds) {
  using K = AttributeKind;
  // The index in this list is the expected record position: inherited attributes come first, from
  // the top of the chain down, and the wall's own PredefinedType ends up last at 8.
  const std::vector<std::pair<std::string, K>> wall = {
      {"GlobalId", K::String},        {"OwnerHistory", K::Entity}, {"Name", K::String},
      {"Description", K::String},     {"ObjectType", K::String},   {"ObjectPlacement", K::Entity},
      {"Representation", K::Entity},  {"Tag", K::String},          {"PredefinedType", K::Enumeration}};
  const AttributeList attrs = schema_lookup_list(ifc4(), "ifcwall");
  // Has to stop the test on a mismatch, since the loop indexes attrs up to wall.size().
  ASSERT_EQ(attrs.size(), wall.size());
  for (size_t i = 0; i < wall.size(); ++i) {
    EXPECT_EQ(attrs[i].name, wall[i].first);
    EXPECT_EQ(attrs[i].kind, wall[i].second) << wall[i].first;
    EXPECT_EQ(attrs[i].position, i);
    EXPECT_FALSE(attrs[i].derived);
  }
  // An unknown entity yields an empty list, so callers can loop over the result without checking
  // the name first.
  EXPECT_TRUE(schema_lookup_list(ifc4(), "IFCFOO").empty());

  const AttributeList psv = ifc4().attributes("IFCPROPERTYSINGLEVALUE");
  ASSERT_EQ(psv.size(), 4u);
  EXPECT_EQ(psv[2].name, "NominalValue");
  EXPECT_EQ(psv[2].kind, K::Select);
  EXPECT_EQ(psv[3].kind, K::Select);

  // Takes a list of entity names and one attribute name. Here the entities are passed as
  // std::string and further down as string_view, so both forms have to keep compiling.
  const auto height = attribute_names_matching(ifc4(), std::vector<std::string>{"IFCDOOR"}, "OverallHeight");
  ASSERT_EQ(height.size(), 1u);
  // The door's own attributes start at 8, right after the eight it shares with the wall, from
  // GlobalId at 0 to Tag at 7.
  EXPECT_EQ(height[0].position, 8);
  EXPECT_EQ(height[0].kind, K::Real);

  EXPECT_EQ(ifc4().attributes("IFCBLOBTEXTURE")[ifc4().attributes("IFCBLOBTEXTURE").size() - 1].kind, K::Binary);
  // The last attribute of the same entity is Binary in IFC4 but Boolean here, so a kind found in
  // one edition cannot be reused for another.
  EXPECT_EQ(ifc2x3().attributes("IFCBLOBTEXTURE")[ifc2x3().attributes("IFCBLOBTEXTURE").size() - 1].kind, K::Boolean);
  const auto coords = ifc4().attributes("IFCCARTESIANPOINT");
  ASSERT_EQ(coords.size(), 1u);
  // The coordinates form a single list-valued attribute: the record has one field of kind
  // Aggregate, not one field per number.
  EXPECT_EQ(coords[0].kind, K::Aggregate);

  const auto predefined =
      attribute_names_matching(ifc4(), std::vector<std::string_view>{"IFCWALL", "IFCDOOR"}, "PredefinedType");
  // One result per entity, in the order the entities were passed: the wall's at 8, then the door's
  // at 10, behind OverallHeight at 8 and OverallWidth at 9.
  ASSERT_EQ(predefined.size(), 2u);
  EXPECT_EQ(predefined[0].position, 8);
  EXPECT_EQ(predefined[1].position, 10);
  // Unlike entity names, attribute names are matched with their exact case.
  EXPECT_TRUE(attribute_names_matching(ifc4(), std::vector<std::string>{"IFCWALL"}, "predefinedtype").empty());
}

TEST(SchemaTables, DerivedAttributesAreExactlyTheRedeclaredOnes) {
  // Pairs of entity and attribute that a subtype redeclares as derived. The list is complete for
  // IFC2X3 and is compared as a whole, so an extra derived flag fails just as a missing one does.
  const std::set<std::pair<std::string, std::string>> common = {
      {"IFCGEOMETRICREPRESENTATIONSUBCONTEXT", "CoordinateSpaceDimension"},
      {"IFCGEOMETRICREPRESENTATIONSUBCONTEXT", "Precision"},
      {"IFCGEOMETRICREPRESENTATIONSUBCONTEXT", "WorldCoordinateSystem"},
      {"IFCGEOMETRICREPRESENTATIONSUBCONTEXT", "TrueNorth"},
      {"IFCORIENTEDEDGE", "EdgeStart"},
      {"IFCORIENTEDEDGE", "EdgeEnd"},
      {"IFCSIUNIT", "Dimensions"},
  };
  for (IfcVersion v : {IfcVersion::Ifc2x3, IfcVersion::Ifc4, IfcVersion::Ifc4x3Add2}) {
    const SchemaTables& t = schema_tables(v);
    std::set<std::pair<std::string, std::string>> found;
    for (std::string_view e : t.entities())
      for (SchemaAttribute a : t.attributes(e))
        if (a.derived) found.emplace(std::string(e), std::string(a.name));
    auto want = common;
    // The one pair that the two later editions have on top of the common ones.
    if (v != IfcVersion::Ifc2x3) want.emplace("IFCMIRROREDPROFILEDEF", "Operator");
    EXPECT_EQ(found, want) << name_of(v);
  }
}

TEST(SchemaTables, PredefinedTypeItemsInDeclarationOrder) {
  const auto items = ifc4().predefined_type_values("IfcActuator");
  ASSERT_TRUE(items.has_value());
  // Copied into a vector so that the comparison covers order as well as content. The order is not
  // alphabetical: NOTDEFINED stands last, after USERDEFINED, where a sorted list would place it
  // before PNEUMATICACTUATOR.
  const std::vector<std::string_view> got(items->begin(), items->end());
  const std::vector<std::string_view> want = {"ELECTRICACTUATOR", "HANDOPERATEDACTUATOR",
                                              "HYDRAULICACTUATOR", "PNEUMATICACTUATOR",
                                              "THERMOSTATICACTUATOR", "USERDEFINED", "NOTDEFINED"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(ifc4().predefined_type_position("IFCACTUATOR"), 8);
  // IFCROOT is a known entity without a PredefinedType, and it gives the same empty optional as a
  // class that lacks the attribute in one edition only.
  EXPECT_FALSE(ifc4().predefined_type_values("IFCROOT").has_value());
  EXPECT_FALSE(ifc2x3().predefined_type_values("IFCWALL").has_value());  // no PredefinedType in IFC2X3
}

// The model scan and the IDS checks read PredefinedType through the reading tables; they must
// put it where these tables do, class by class and schema by schema.
TEST(SchemaTables, PredefinedTypePositionsAgreeWithTheReadingTables) {
  for (IfcVersion v : {IfcVersion::Ifc2x3, IfcVersion::Ifc4, IfcVersion::Ifc4x3Add2}) {
    SCOPED_TRACE(name_of(v));
    const SchemaTables& t = schema_tables(v);
    for (std::string_view e : t.entities()) {
      const auto here = t.predefined_type_position(e);
      // The edition crosses over by its numeric value, so IfcVersion and SchemaVersion must number
      // these three editions alike. Renumbering either enum would compare tables of different
      // schemas.
      const auto there = brenlow::predefined_type_index(brenlow::SchemaVersion(uint8_t(v)), e);
      // The position is widened to the 64-bit optional before comparing. Two empty optionals are
      // equal, so this also checks that both sides agree on which entities have no PredefinedType.
      EXPECT_EQ(here ? std::optional<uint64_t>(*here) : std::nullopt, there) << e;
    }
  }
}

TEST(SchemaTables, MeasureUnits) {
  const auto area = ifc4().measure_unit("ifcareameasure");
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(area->name, "IFCAREAMEASURE");
  EXPECT_EQ(area->unit_type, "AREAUNIT");
  // This measure is missing in IFC2X3 and present from IFC4 on, and the URI type below arrives
  // only in IFC4X3, so each edition needs its own rows.
  EXPECT_FALSE(ifc2x3().measure_unit("IFCAREADENSITYMEASURE").has_value());
  EXPECT_TRUE(ifc4().measure_unit("IFCAREADENSITYMEASURE").has_value());
  EXPECT_TRUE(ifc4x3().measure_unit("IFCAREADENSITYMEASURE").has_value());
  EXPECT_FALSE(ifc4().measure_unit("IFCURIREFERENCE").has_value());
  EXPECT_TRUE(ifc4x3().measure_unit("IFCURIREFERENCE").has_value());
  // The unit cannot be worked out from the measure's name: SECTIONALAREA becomes SECTIONAREA and
  // CONDUCTIVITY becomes CONDUCTANCE, while the positive and non-negative lengths share
  // LENGTHUNIT.
  const std::pair<const char*, const char*> units[] = {
      {"IFCPOSITIVELENGTHMEASURE", "LENGTHUNIT"},
      {"IFCNONNEGATIVELENGTHMEASURE", "LENGTHUNIT"},
      {"IFCPOSITIVEPLANEANGLEMEASURE", "PLANEANGLEUNIT"},
      {"IFCSECTIONALAREAINTEGRALMEASURE", "SECTIONAREAINTEGRALUNIT"},
      {"IFCTHERMALCONDUCTIVITYMEASURE", "THERMALCONDUCTANCEUNIT"},
      {"IFCCOMPOUNDPLANEANGLEMEASURE", "COMPOUNDPLANEANGLEUNIT"},
  };
  for (auto [type, unit] : units) EXPECT_EQ(ifc4x3().measure_unit(type)->unit_type, unit) << type;
  // These types have a row whose unit is empty, which differs from having no row at all, as for
  // the enumeration type checked after the loop.
  for (const char* unitless : {"IFCLABEL", "IFCRATIOMEASURE", "IFCCOUNTMEASURE", "IFCBOOLEAN"}) {
    const auto m = ifc4().measure_unit(unitless);
    ASSERT_TRUE(m.has_value()) << unitless;
    EXPECT_FALSE(m->unit_type.has_value()) << unitless;
  }
  EXPECT_FALSE(ifc4().measure_unit("IFCWALLTYPEENUM").has_value());
}

TEST(SchemaTables, PredefinedPropertySets) {
  const auto panel = ifc4().predefined_property_set("IfcDoorPanelProperties");
  ASSERT_TRUE(panel.has_value());
  std::vector<std::pair<std::string_view, std::string_view>> got;
  // Enumerations and entity references are reported by type name just like measures, so data_type
  // is not limited to names that measure_unit knows.
  for (const PsetAttribute& a : *panel) got.emplace_back(a.name, a.data_type);
  const std::vector<std::pair<std::string_view, std::string_view>> want = {
      {"PanelDepth", "IFCPOSITIVELENGTHMEASURE"},
      {"PanelOperation", "IFCDOORPANELOPERATIONENUM"},
      {"PanelWidth", "IFCNORMALISEDRATIOMEASURE"},
      {"PanelPosition", "IFCDOORPANELPOSITIONENUM"},
      {"ShapeAspectStyle", "IFCSHAPEASPECT"}};
  EXPECT_EQ(got, want);
  const auto reinforcement = ifc4x3().predefined_property_set("IFCREINFORCEMENTDEFINITIONPROPERTIES");
  ASSERT_TRUE(reinforcement.has_value());
  ASSERT_EQ(reinforcement->size(), 1u);  // the list-valued attribute is left out
  EXPECT_EQ((*reinforcement)[0].data_type, "IFCLABEL");
  // The base class is known but has no attributes of its own: the optional is filled and the list
  // in it is empty. A class that is not a predefined property set gives an empty optional instead.
  const auto base = ifc4().predefined_property_set("IFCPREDEFINEDPROPERTYSET");
  ASSERT_TRUE(base.has_value());
  EXPECT_TRUE(base->empty());
  EXPECT_FALSE(ifc2x3().predefined_property_set("IFCDOORPANELPROPERTIES").has_value());
  EXPECT_FALSE(ifc4().predefined_property_set("IFCPROPERTYSET").has_value());
}

TEST(IdsDataTypes, BaseByExactName) {
  // Bases are compared as uint8_t because the two kXsBase constants share that range with the
  // XsBase values. kXsBaseNone means a listed type without a base, as for IFCBINARY;
  // kXsBaseUnknown means the name is not in the table. Names must match exactly, so
  // "IfcLengthMeasure" is unknown although its upper-case form is a Double.
  const std::pair<const char*, uint8_t> cases[] = {
      {"IFCBINARY", kXsBaseNone},
      {"IFCLABEL", uint8_t(XsBase::String)},
      {"IFCLOGICAL", uint8_t(XsBase::String)},
      {"IFCTIMESTAMP", uint8_t(XsBase::Integer)},
      {"IFCCOUNTMEASURE", uint8_t(XsBase::Integer)},
      {"IFCWALLTYPEENUM", uint8_t(XsBase::String)},
      {"IFCFASTENERTYPEENUM", uint8_t(XsBase::String)},
      {"IFCLENGTHMEASURE", uint8_t(XsBase::Double)},
      {"IFCBOOLEAN", uint8_t(XsBase::Boolean)},
      {"IFCSTRIPPEDOPTIONAL", uint8_t(XsBase::Boolean)},
      {"IFCDATE", uint8_t(XsBase::Date)},
      {"IFCDATETIME", uint8_t(XsBase::DateTime)},
      {"IFCTIME", uint8_t(XsBase::Time)},
      {"IFCDURATION", uint8_t(XsBase::Duration)},
      {"IfcLengthMeasure", kXsBaseUnknown},
      {"IFCFOO", kXsBaseUnknown},
      {"IFCSIUNITNAME", kXsBaseUnknown},
      {"", kXsBaseUnknown},
  };
  for (auto [name, base] : cases) EXPECT_EQ(datatype_base(name), base) << name;
}

}  // namespace
