// Project units: unit records, resolution against SI, and the project's length unit with its
// warnings.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "entity_table.h"
#include "units.h"

using namespace brenlow;

namespace {

// "#n" (built without operator+ on a literal, which gcc 12 misreports under -Wrestrict).
std::string hash_ref(StepId n) { return std::string("#").append(std::to_string(n)); }

// Wraps DATA records in the least STEP file the tests need. `data` must end its last record
// itself, since ENDSEC follows directly.
std::string model(const std::string& data) {
  return "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n" + data + "ENDSEC;\nEND-ISO-10303-21;\n";
}

struct LengthResult {
  std::optional<double> scale;
  std::vector<std::string> warnings;
};

// Runs the whole path from text to scale: entity table, unit table, length unit. An empty scale
// means that no length unit was resolved, and the warnings then say why.
LengthResult length_unit(const std::string& data) {
  const std::string src = model(data);
  EntityTable t = build_entity_table(src);
  UnitTable u = build_unit_table(t);
  LengthResult r;
  r.scale = resolve_length_unit(u, r.warnings);
  return r;
}

// The tests compare warnings as whole strings, so a change of wording in the resolver must be
// repeated here. The same text is expected for no assignment and for one whose list is empty.
const std::string kUndeclared =
    "no IfcUnitAssignment (or an empty one) was found in this file: the project's length unit is "
    "UNDECLARED. unit_scale is left unset; consumers that default to metres will be wrong by 1000× on a "
    "millimetre-authored file.";

// `n` counts the references listed, not the units found: the list (#1,#2,#99) is reported as 3
// although no record #99 exists.
std::string none_resolved(int n) {
  return "the IfcUnitAssignment lists " + std::to_string(n) +
         " unit(s) but none of them resolved to a LENGTHUNIT metres-per-unit scale. unit_scale is left unset; "
         "consumers that default to metres may be wrong.";
}

// The refusal of a conversion-based length unit, #7 named FOOT unless `name` says otherwise, for `why`.
std::string refused_foot(const std::string& why, const std::string& name = "FOOT") {
  // `why` follows the closing bracket directly, so callers start it with a space. The number #7 is
  // fixed, which is why every refused unit in the cases is record #7.
  return "IfcConversionBasedUnit (LENGTHUNIT, name=" + name + ", #7)" + why +
         "; the unit is REFUSED. unit_scale is left unset, and the geometry calls refuse the model.";
}

// A foot defined through a measure with unit whose unit is #9.
std::string foot(const std::string& unit9, const std::string& keyword = "IFCCONVERSIONBASEDUNIT",
                 const std::string& tail = "") {
  // `tail` lands inside the brackets after #8, so it brings its own comma: ",5.0" gives
  // (#6,.LENGTHUNIT.,'FOOT',#8,5.0). Record #6, the dimensions, is left undefined, and the foot is
  // still expected to resolve.
  return "#7=" + keyword + "(#6,.LENGTHUNIT.,'FOOT',#8" + tail + ");\n" +
         "#8=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#9);\n#9=" + unit9 + ";\n#20=IFCUNITASSIGNMENT((#7));\n";
}

// Each case gives the DATA records, the expected metres per unit and the full list of warnings in
// order. A unit's own warning comes before the closing one that none resolved, and that closing
// one is absent when a later unit gives a scale, as in the case with prefix FOO.
TEST(LengthUnit, Cases) {
  struct Case {
    std::string what;
    std::string data;
    std::optional<double> scale;
    std::vector<std::string> warnings;
  };
  // A conversion multiplies its factor by the scale of the factor's unit, so a foot of 0.3048 over
  // millimetres gives 0.3048 * 0.001 = 0.0003048. An offset of 0 leaves a pure scale and is
  // accepted, while 5 is not, since no single factor could express it.
  const Case cases[] = {
      {"millimetre", "#1=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n#2=IFCUNITASSIGNMENT((#1));\n", 0.001, {}},
      {"METER spelling", "#1=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METER.);\n#2=IFCUNITASSIGNMENT((#1));\n", 0.001, {}},
      {"no prefix", "#1=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n#2=IFCUNITASSIGNMENT((#1));\n", 1.0, {}},
      {"unit type in lower case", "#1=IFCSIUNIT(*,.lengthunit.,$,.METRE.);\n#2=IFCUNITASSIGNMENT((#1));\n", 1.0, {}},
      {"no assignment", "#1=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n", std::nullopt, {kUndeclared}},
      {"empty assignment", "#2=IFCUNITASSIGNMENT(());\n", std::nullopt, {kUndeclared}},
      {"first non-empty assignment counts",
       "#2=IFCUNITASSIGNMENT(());\n#1=IFCSIUNIT(*,.LENGTHUNIT.,.CENTI.,.METRE.);\n#3=IFCUNITASSIGNMENT((#1));\n",
       0.01, {}},
      {"foot over metre", foot("IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.)"), 0.3048, {}},
      {"foot over millimetre", foot("IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.)"), 0.3048 * 0.001, {}},
      {"foot over an area unit", foot("IFCSIUNIT(*,.AREAUNIT.,$,.SQUARE_METRE.)"), std::nullopt,
       {refused_foot(" measures m2, not LENGTHUNIT"), none_resolved(1)}},
      {"foot over a time unit", foot("IFCSIUNIT(*,.TIMEUNIT.,$,.SECOND.)"), std::nullopt,
       {refused_foot(" measures s, not LENGTHUNIT"), none_resolved(1)}},
      {"foot over an SI unit named by a prefix", foot("IFCSIUNIT(*,.LENGTHUNIT.,$,.MILLI.)"), std::nullopt,
       {refused_foot(" could not be resolved to a metres-per-unit scale: #9: unknown IfcSIUnitName MILLI"),
        none_resolved(1)}},
      {"unknown prefix skipped, a later unit wins",
       "#1=IFCSIUNIT(*,.LENGTHUNIT.,.FOO.,.METRE.);\n#2=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n"
       "#3=IFCUNITASSIGNMENT((#1,#2));\n",
       0.001,
       {"IfcSIUnit #1 declares LENGTHUNIT with an unrecognised IfcSIPrefix FOO (name METRE); it cannot be "
        "converted to metres and is IGNORED rather than treated as the un-prefixed base unit (which would be "
        "wrong by a power of ten)."}},
      {"length type with a time name", "#1=IFCSIUNIT(*,.LENGTHUNIT.,$,.SECOND.);\n#2=IFCUNITASSIGNMENT((#1));\n",
       std::nullopt,
       {"IfcSIUnit #1 declares UnitType LENGTHUNIT but an IfcSIUnitName of SECOND, which is not a length unit; "
        "the declaration is inconsistent and is IGNORED.",
        none_resolved(1)}},
      {"unit name in lower case", "#1=IFCSIUNIT(*,.LENGTHUNIT.,$,.metre.);\n#2=IFCUNITASSIGNMENT((#1));\n",
       std::nullopt,
       {"IfcSIUnit #1 declares UnitType LENGTHUNIT but an IfcSIUnitName of metre, which is not a length unit; "
        "the declaration is inconsistent and is IGNORED.",
        none_resolved(1)}},
      {"other unit types pass silently",
       "#1=IFCSIUNIT(*,.AREAUNIT.,$,.SQUARE_METRE.);\n#2=IFCMONETARYUNIT('EUR');\n#3=IFCUNITASSIGNMENT((#1,#2,#99));\n",
       std::nullopt, {none_resolved(3)}},
      {"offset 0", foot("IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.)", "IFCCONVERSIONBASEDUNITWITHOFFSET", ",0.0"), 0.3048, {}},
      {"offset 5", foot("IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.)", "IFCCONVERSIONBASEDUNITWITHOFFSET", ",5.0"),
       std::nullopt,
       {"IfcConversionBasedUnit (LENGTHUNIT, name=FOOT, #7) resolves to 0.3048 m per unit with an offset of 5 m; "
        "a length unit with an offset has no metres-per-unit scale and is IGNORED.",
        none_resolved(1)}},
      {"offset missing", foot("IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.)", "IFCCONVERSIONBASEDUNITWITHOFFSET"),
       std::nullopt,
       {refused_foot(" could not be resolved to a metres-per-unit scale: #7: IfcConversionBasedUnit FOOT: "
                     "ConversionOffset is not a number"),
        none_resolved(1)}},
      {"factor refers back to the unit", "#7=IFCCONVERSIONBASEDUNIT(#6,.LENGTHUNIT.,'LOOP',#8);\n"
       "#8=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(2.),#7);\n#20=IFCUNITASSIGNMENT((#7));\n",
       std::nullopt,
       {refused_foot(" could not be resolved to a metres-per-unit scale: #7: unit definitions nested too deeply", "LOOP"),
        none_resolved(1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LengthResult r = length_unit(c.data);
    // A mismatch ends the whole test here, before the dereference below could read an empty
    // optional.
    ASSERT_EQ(r.scale.has_value(), c.scale.has_value());
    if (c.scale) {
      EXPECT_DOUBLE_EQ(*r.scale, *c.scale);
    }
    // Compares number, order and text, so an extra warning on a unit that resolves fails as well.
    EXPECT_EQ(r.warnings, c.warnings);
  }
}

// All units share one model, each asked for by its id, so a broken record must not disturb the
// resolution of the others. No assignment is needed, because resolve_unit starts from a record and
// not from the project.
TEST(ResolveUnit, ErrorsAndDerivedUnits) {
  const std::string src = model(
      "#1=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
      "#2=IFCSIUNIT(*,.TIMEUNIT.,$,.SECOND.);\n"
      "#3=IFCDERIVEDUNITELEMENT(#1,2);\n"
      "#4=IFCDERIVEDUNITELEMENT(#2,-1);\n"
      "#5=IFCDERIVEDUNIT((#3,#4),.USERDEFINED.,$);\n"
      "#6=IFCDERIVEDUNITELEMENT(#1,2.5);\n"
      "#7=IFCDERIVEDUNIT((#6),.AREAUNIT.,$);\n"
      "#8=IFCSIUNIT(*,.MASSUNIT.,.KILO.,.GRAM.);\n"
      "#9=IFCSIUNIT(*,.THERMODYNAMICTEMPERATUREUNIT.,$,.DEGREE_CELSIUS.);\n"
      "#10=IFCSIUNIT(*,.AREAUNIT.,.MILLI.,.SQUARE_METRE.);\n"
      "#11=IFCSIUNIT(*,.LENGTHUNIT.,$,.FURLONG.);\n"
      "#12=IFCSIUNIT(*,.AREAUNIT.,$,.METRE.);\n"
      "#13=IFCMONETARYUNIT('EUR');\n"
      "#14=IFCCONTEXTDEPENDENTUNIT(*,.LENGTHUNIT.,'BRICK');\n"
      "#15=IFCDERIVEDUNITELEMENT(#9,1);\n"
      "#16=IFCDERIVEDUNIT((#15),.USERDEFINED.,$);\n"
      "#17=IFCDERIVEDUNIT($,.USERDEFINED.,$);\n"
      "#18=IFCCONVERSIONBASEDUNIT(*,.LENGTHUNIT.,'INCH',$);\n"
      // Feet whose factor is in kilowatts, declared a thermal transmittance or a power; and one of
      // a user-defined type, which measures what its factor in metres measures.
      "#19=IFCSIUNIT(*,.POWERUNIT.,.KILO.,.WATT.);\n"
      "#20=IFCDERIVEDUNITELEMENT(#19,1);\n"
      "#21=IFCDERIVEDUNIT((#20),.THERMALTRANSMITTANCEUNIT.,$);\n"
      "#22=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#21);\n"
      "#23=IFCCONVERSIONBASEDUNIT(*,.LENGTHUNIT.,'FOOT',#22);\n"
      "#24=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#19);\n"
      "#25=IFCCONVERSIONBASEDUNIT(*,.LENGTHUNIT.,'FOOT',#24);\n"
      "#26=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#1);\n"
      "#27=IFCCONVERSIONBASEDUNIT(*,.USERDEFINED.,'FOOT',#26);\n");
  EntityTable t = build_entity_table(src);
  UnitTable u = build_unit_table(t);

  EXPECT_DOUBLE_EQ(resolve_unit(u, 5)->scale, 1.0);  // m^2 / s with unit scales
  // The gram counts as 0.001 of the SI base unit, so KILO brings it to 1000 * 0.001 = 1.
  EXPECT_DOUBLE_EQ(resolve_unit(u, 8)->scale, 1.0);  // kilogram
  // The prefix belongs to the metre and is squared with it: MILLI on SQUARE_METRE is (1e-3)^2 =
  // 1e-6, not 1e-3.
  EXPECT_DOUBLE_EQ(resolve_unit(u, 10)->scale, 1e-6);
  EXPECT_DOUBLE_EQ(resolve_unit(u, 27)->scale, 0.3048);
  auto celsius = resolve_unit(u, 9);
  EXPECT_DOUBLE_EQ(celsius->scale, 1.0);
  // The offset is added after scaling: 20 degrees Celsius are 20 * 1 + 273.15 = 293.15 kelvin.
  EXPECT_DOUBLE_EQ(celsius->offset, 273.15);

  using K = UnitError::Kind;
  // `id` is the unit asked for and `at` the record the error blames. They differ when the trouble
  // lies deeper: asking for #7 blames its element #6, and asking for #16 blames the Celsius unit
  // #9.
  struct ErrorCase {
    StepId id;
    K kind;
    StepId at;
    std::string message;
  };
  // The two feet over kilowatts fail by different routes. #23 goes through a derived unit, whose
  // dimensions are worked out from its elements whatever type it declares, and a watt is
  // m2·kg·s-3. #25 refers to the SI unit itself and is reported by its declared type. #3 exists
  // but is only an element, so it gets the same kind as the absent #99.
  const ErrorCase errors[] = {
      {7, K::BrokenDefinition, 6, "IfcDerivedUnitElement without Unit or Exponent"},
      {11, K::UnknownSiName, 11, ""},
      {12, K::TypeMismatch, 12, "IfcSIUnitName METRE measures LENGTHUNIT"},
      {13, K::Unsupported, 13, ""},
      {14, K::Unsupported, 14, ""},
      {16, K::OffsetInDerived, 9, ""},
      {17, K::BrokenDefinition, 17, "IfcDerivedUnit without elements"},
      {18, K::BrokenFactor, 18, "IfcConversionBasedUnit INCH: no ConversionFactor"},
      {23, K::TypeMismatch, 23, "ConversionFactor unit #21 measures m2·kg·s-3"},
      {25, K::TypeMismatch, 25, "ConversionFactor unit #19 is a POWERUNIT"},
      {3, K::NotAUnit, 3, ""},
      {99, K::NotAUnit, 99, ""},
  };
  for (const ErrorCase& e : errors) {
    SCOPED_TRACE(e.id);
    auto r = resolve_unit(u, e.id);
    // error() may be read only when there is no value, so an unexpected success must stop the test
    // here.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, e.kind);
    EXPECT_EQ(r.error().id, e.at);
    EXPECT_EQ(r.error().message, e.message);
  }
  // For unsupported units the entity name is carried in `text`, while `message` stays empty, as
  // the table above expects.
  EXPECT_EQ(resolve_unit(u, 13).error().text, "IfcMonetaryUnit");
  EXPECT_EQ(resolve_unit(u, 14).error().text, "IfcContextDependentUnit");
  // The declared type is read without resolving the unit, so it is known even for #14, which
  // resolve_unit refuses. An element such as #3 declares none.
  EXPECT_EQ(declared_unit_type(u, 14), "LENGTHUNIT");
  EXPECT_FALSE(declared_unit_type(u, 3).has_value());
}

TEST(ResolveUnit, CyclesEndTooDeepAndFanOutStaysCheap) {
  // A conversion-based unit whose factor refers back to itself.
  const std::string loop = model(
      "#7=IFCCONVERSIONBASEDUNIT(#6,.LENGTHUNIT.,'LOOP',#8);\n#8=IFCMEASUREWITHUNIT(2.,#7);\n");
  EntityTable t = build_entity_table(loop);
  UnitTable u = build_unit_table(t);
  auto r = resolve_unit(u, 7);
  ASSERT_FALSE(r.has_value());
  // A cycle has no error kind of its own: it is followed until the nesting limit stops it.
  EXPECT_EQ(r.error().kind, UnitError::Kind::TooDeep);

  // Derived units that each list many elements pointing at the next level: eight levels of
  // fan-out 40 would be 40^8 steps if walked naively.
  std::string data;
  StepId next = 1000;
  // Builds units #100 to #108. Unit 100 + level lists its single element 200 + level forty times,
  // and that element points to the unit of the next level. The text stays small while the number
  // of paths grows by a factor of 40 per level.
  for (int level = 0; level < 9; ++level) {
    const StepId unit = 100 + level, element = 200 + level;
    data += hash_ref(element) + "=IFCDERIVEDUNITELEMENT(#" + std::to_string(unit + 1) + ",1);\n";
    std::string list;
    for (int k = 0; k < 40; ++k) list += (k ? ",#" : "#") + std::to_string(element);
    data += hash_ref(unit) + "=IFCDERIVEDUNIT((" + list + "),.USERDEFINED.,$);\n";
    // After the last pass this is 109, the id given to the metre below.
    next = unit + 1;
  }
  // The chain ends in a valid unit and has no cycle, so depth is the only thing left to refuse.
  data += hash_ref(next) + "=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n";
  const std::string src1 = model(data);
  EntityTable deep = build_entity_table(src1);
  UnitTable du = build_unit_table(deep);
  // This must return quickly as well as fail: a walk that visited every path would in practice
  // never finish.
  auto dr = resolve_unit(du, 100);
  ASSERT_FALSE(dr.has_value());
  EXPECT_EQ(dr.error().kind, UnitError::Kind::TooDeep) << dr.error().describe();
}

TEST(UnitHelpers, NumbersPrefixesAndKeywords) {
  // A number may stand bare or inside one typed wrapper, with blanks around it. Strings, an empty
  // wrapper and $ give no value, while -INF is taken as a number.
  const std::pair<const char*, std::optional<double>> tokens[] = {
      {"0.3048", 0.3048},       {"IFCLENGTHMEASURE(0.3048)", 0.3048},
      {"IFCREAL( 2 )", 2.0},    {"IFCLABEL('x')", std::nullopt},
      {"IFCREAL()", std::nullopt}, {"X(-INF)", -INFINITY},
      {"$", std::nullopt},      {"IFCREAL(1e3)", 1000.0},
  };
  for (auto [text, want] : tokens) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_number_token(text), want);
  }
  // An empty prefix means none was given and has factor 1. An unknown one gives no value, so a
  // caller can tell the two apart.
  EXPECT_EQ(si_prefix_factor(""), 1.0);
  EXPECT_EQ(si_prefix_factor("MILLI"), 1e-3);
  EXPECT_EQ(si_prefix_factor("EXA"), 1e18);
  // Prefixes must be in upper case, whereas the entity names below match in any case, but only as
  // a whole.
  EXPECT_FALSE(si_prefix_factor("milli").has_value());
  EXPECT_TRUE(is_unit_entity("IfcSiUnit"));
  EXPECT_TRUE(is_unit_entity("IFCCONVERSIONBASEDUNITWITHOFFSET"));
  EXPECT_FALSE(is_unit_entity("IFCSIUNITX"));
}

TEST(EntityTableUnits, FirstUseValuesAreComputedOnceAcrossThreads) {
  const std::string src = model(
      "#1=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n"
      "#2=IfcUnitAssignment((#1));\n");
  EntityTable t = build_entity_table(src);
  // Sized before the threads start, so each writes to its own element and the vector never
  // reallocates under them.
  std::vector<std::optional<float>> seen(8);
  std::vector<std::thread> threads;
  // `i` is captured by value because the loop goes on changing it while the threads run.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = table_unit_scale(t); });
  // All threads must be joined before `seen` is read, and before `t`, which they use by reference,
  // goes away.
  for (auto& th : threads) th.join();
  for (const auto& s : seen) EXPECT_EQ(s, std::optional<float>(0.001f));
  EXPECT_EQ(table_unit_assignment(t), std::optional<StepId>(2));

  const std::string src5 = model("#1=IFCWALL('x');\n");
  // Without unit records both requests answer with no value rather than a default of 1.
  EntityTable none = build_entity_table(src5);
  EXPECT_FALSE(table_unit_scale(none).has_value());
  EXPECT_FALSE(table_unit_assignment(none).has_value());
}

TEST(EntityTableUnits, ScaleAndAssignmentOnFirstUse) {
  const std::string src = model(
      "#1=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n#2=IfcUnitAssignment(());\n#3=IFCUNITASSIGNMENT((#1));\n");
  EntityTable mm = build_entity_table(src);
  // The two requests choose differently: the scale passes over the empty #2 and comes from #3,
  // while the assignment is simply the first record of that type.
  EXPECT_EQ(table_unit_scale(mm), std::optional<float>(0.001f));
  EXPECT_EQ(table_unit_assignment(mm), std::optional<StepId>(2));  // the first in any case, even empty
  // The project scale is a double, and table_unit_scale gives the same value as a float.
  EXPECT_EQ(project_unit_scale(mm), std::optional<double>(0.001));
}

TEST(EntityTableUnits, UnitRecordsFoundSideBySideAsInFileOrder) {
  // Unit records among enough other records for several pieces of the search, with an empty
  // assignment first and two that differ after it: the first of those two (file order) decides.
  std::string data;
  // Runs on through all the fills and ends at 210001, well below the #900001 range, so no id is
  // used twice.
  StepId id = 1;
  auto fill = [&](int n) {
    for (int i = 0; i < n; ++i, ++id) data += hash_ref(id) + "=IFCCARTESIANPOINT((0.,0.,0.));\n";
  };
  fill(70000);
  data += "#900001=IFCUNITASSIGNMENT(());\n";
  // Placed a whole fill before the assignment that lists it, so that a search in pieces can meet
  // the two in different pieces.
  data += "#900002=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n";
  fill(70000);
  data += "#900003=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n";
  data += "#900004=IFCUNITASSIGNMENT((#900002));\n";
  fill(70000);
  // This later assignment is in metres: if it won, the scale would be 1 instead of 0.001.
  data += "#900005=IFCUNITASSIGNMENT((#900003));\n";
  const std::string src = model(data);
  const EntityTable t = build_entity_table(src);
  const UnitTable want = build_unit_table(t);
  // Pins the reference itself first, since the comparisons below would also pass if both searches
  // made the same mistake.
  ASSERT_EQ(want.assignment_units, std::vector<StepId>{900002});
  const ParallelFor in_order = [](std::size_t n, const std::function<void(std::size_t)>& body) {
    for (std::size_t i = 0; i < n; ++i) body(i);
  };
  // Runs the last piece first, so a search that kept whichever assignment was found first in time
  // would pick #900005. The test `i-- > 0` ends the loop at zero without wrapping the unsigned
  // index, and makes no call when n is 0.
  const ParallelFor reversed = [](std::size_t n, const std::function<void(std::size_t)>& body) {
    for (std::size_t i = n; i-- > 0;) body(i);
  };
  for (const ParallelFor& parallel : {in_order, reversed}) {
    const UnitTable got = build_unit_table(t, parallel);
    EXPECT_EQ(got.assignment_units, want.assignment_units);
    EXPECT_EQ(got.records.size(), want.records.size());
    std::vector<std::string> w1, w2;
    // Both resolutions get their own warning list, so the comparison below covers the messages as
    // well as the scale.
    EXPECT_EQ(resolve_length_unit(got, w1), resolve_length_unit(want, w2));
    EXPECT_EQ(w1, w2);
  }

  // Units given to a table answer its requests; given again, the first ones stay.
  const EntityTable given = build_entity_table(src);
  // Must come before the first request on `given`, as that would make the table work out its units
  // itself.
  settle_table_units(given, build_unit_table(given, reversed));
  EXPECT_EQ(table_unit_scale(given), std::optional<float>(0.001f));
  const std::string metres = model("#1=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n#2=IFCUNITASSIGNMENT((#1));\n");
  const EntityTable other = build_entity_table(metres);
  // These units would give a scale of 1, so the unchanged 0.001 below shows that they were not
  // taken.
  settle_table_units(given, build_unit_table(other));
  EXPECT_EQ(table_unit_scale(given), std::optional<float>(0.001f));  // settled once: kept
}

}  // namespace
