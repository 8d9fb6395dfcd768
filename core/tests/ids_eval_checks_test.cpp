// Requirement checks on small model + IDS pairs: entity (with the IFC2X3 type rules and
// USERDEFINED), attribute, classification, material, partOf and property facets. Each case
// states the verdict of one requirement on one element: "pass" or "CODE actual|source".
#include <gtest/gtest.h>

#include "ids_eval_fixture.h"

using namespace brenlow;
using namespace brenlow::idstest;

namespace {

// One row of a table: the facet XML to test, the element to look at and the verdict text it must
// produce.
struct Case {
  const char* what;
  std::string requirement;
  // The STEP number after # in the model text, not the GlobalId, although the GlobalIds below end
  // in the same digits.
  int64_t element;
  std::string expected;
};

// Runs every case as the one requirement of a specification over `applicability`.
void check_cases(const Model& m, const std::string& applicability, const std::vector<Case>& cases,
                 std::string_view cardinality = "required") {
  // Each case gets its own document and report, so one requirement's failures cannot mix with
  // another's.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cardinality passed here belongs to the specification. That of the facet is already
    // inside c.requirement, and the two vary independently: prohibited facets are tested under
    // required and optional specifications alike.
    const ids::IdsReport r = report_of(m, {spec(applicability, c.requirement, cardinality)});
    // Only the named element is checked. Other applicable elements of the same model may fail the
    // requirement without affecting the case.
    EXPECT_EQ(verdict(r, c.element), c.expected);
  }
}

}  // namespace

// The expected order of resolution is the type object's predefined type first, then the
// occurrence's own. A user-defined value is represented by its free text, ObjectType on an
// occurrence and ElementType on a type.
TEST(IdsEvalEntity, ClassesAndPredefinedTypes) {
  // In these IFC4 walls the fifth attribute is ObjectType and the ninth PredefinedType, so #3 has
  // only an ObjectType and #4 has neither. #9 and #12 connect the beams #7 and #11 to their types.
  auto m = ifc4(R"(
#1=IFCWALL('0000000000000000000001',$,'a',$,$,$,$,$,.SOLIDWALL.);
#2=IFCWALL('0000000000000000000002',$,'b',$,$,$,$,$,.USERDEFINED.);
#3=IFCWALL('0000000000000000000003',$,'c',$,'custom',$,$,$,$);
#4=IFCWALL('0000000000000000000004',$,'d',$,$,$,$,$,$);
#5=IFCWALLSTANDARDCASE('0000000000000000000005',$,'e',$,$,$,$,$,$);
#6=ifcwall('0000000000000000000006',$,'f',$,$,$,$,$,.NOTDEFINED.);
#7=IFCBEAM('0000000000000000000007',$,'g',$,$,$,$,$,.NOTDEFINED.);
#8=IFCBEAMTYPE('0000000000000000000008',$,'gt',$,$,$,$,$,$,.BEAM.);
#9=IFCRELDEFINESBYTYPE('0000000000000000000009',$,$,$,(#7),#8);
#10=IFCBEAMTYPE('0000000000000000000010',$,'st',$,$,$,$,$,'Special',.USERDEFINED.);
#11=IFCBEAM('0000000000000000000011',$,'h',$,$,$,$,$,$);
#12=IFCRELDEFINESBYTYPE('0000000000000000000012',$,$,$,(#11),#10);
)");
  const std::string walls = entity("IFCWALL");
  // USERDEFINED in a requirement asks whether the element is user-defined instead of being one
  // literal among others. That is why SOLIDWALL is refused even by an enumeration that lists both
  // values. With nothing to resolve, as for #4, neither a value nor a source is reported.
  check_cases(*m, walls, {
      {"predefined type matches", entity("IFCWALL", "SOLIDWALL"), 1, "pass"},
      {"predefined type differs", entity("IFCWALL", "PARTITIONING"), 1,
       "PREDEFINED_MISMATCH SOLIDWALL|instance"},
      {"USERDEFINED accepts a user-defined wall", entity("IFCWALL", "USERDEFINED"), 2, "pass"},
      {"USERDEFINED accepts an ObjectType", entity("IFCWALL", "USERDEFINED"), 3, "pass"},
      {"USERDEFINED refuses SOLIDWALL", entity("IFCWALL", "USERDEFINED"), 1,
       "PREDEFINED_MISMATCH SOLIDWALL|instance"},
      {"USERDEFINED in an enumeration still refuses SOLIDWALL",
       entity("IFCWALL", "<xs:restriction base=\"xs:string\"><xs:enumeration value=\"USERDEFINED\"/>"
                         "<xs:enumeration value=\"SOLIDWALL\"/></xs:restriction>"),
       1, "PREDEFINED_MISMATCH SOLIDWALL|instance"},
      {"nothing to resolve", entity("IFCWALL", "SOLIDWALL"), 4, "PREDEFINED_MISMATCH <none>|<none>"},
      {"lower-case keyword is the class", entity("IFCWALL", "NOTDEFINED"), 6, "pass"},
  });
  // A subtype is not the class.
  EXPECT_EQ(verdict(report_of(*m, {spec(walls)}), 5), "not applicable");
  const std::string beams = entity("IFCBEAM");
  // Beam #7 says NOTDEFINED itself, but its type #8 says BEAM, so a requirement for NOTDEFINED
  // fails with BEAM and source "type". Beam #11 has no value, and its type #10 is USERDEFINED, so
  // the text "Special" is what gets compared.
  check_cases(*m, beams, {
      {"the type's predefined type wins", entity("IFCBEAM", "NOTDEFINED"), 7,
       "PREDEFINED_MISMATCH BEAM|type"},
      {"a USERDEFINED type gives its ElementType", entity("IFCBEAM", "BEAM"), 11,
       "PREDEFINED_MISMATCH Special|type"},
  });
  // The text again comes from ElementType, but the source is "instance" because the type object is
  // the element under test.
  check_cases(*m, entity("IFCBEAMTYPE"), {
      {"a type object is its own type", entity("IFCBEAMTYPE", "BEAM"), 10,
       "PREDEFINED_MISMATCH Special|instance"},
  });
}

// IFC2X3 occurrences can have a general class such as IFCFLOWTERMINAL, with the specific kind
// given only by the type object. The entity check therefore has to take the class from the type as
// well.
TEST(IdsEvalEntity, Ifc2x3TypeRules) {
  // #1 and #4 have the same class and differ only in their type objects, while #7 has no type. The
  // wall pair #8 and #9 tests the same rule on a standard case.
  auto records = R"(
#1=IFCFLOWTERMINAL('0000000000000000000001',$,'a',$,$,$,$,$);
#2=IFCAIRTERMINALTYPE('0000000000000000000002',$,'at',$,$,$,$,$,$,.GRILLE.);
#3=IFCRELDEFINESBYTYPE('0000000000000000000003',$,$,$,(#1),#2);
#4=IFCFLOWTERMINAL('0000000000000000000004',$,'b',$,$,$,$,$);
#5=IFCDUCTSILENCERTYPE('0000000000000000000005',$,'ds',$,$,$,$,$,$,.FLATOVAL.);
#6=IFCRELDEFINESBYTYPE('0000000000000000000006',$,$,$,(#4),#5);
#7=IFCFLOWTERMINAL('0000000000000000000007',$,'c',$,$,$,$,$);
#8=IFCWALLSTANDARDCASE('0000000000000000000008',$,'w',$,$,$,$,$);
#9=IFCWALLTYPE('0000000000000000000009',$,'wt',$,$,$,$,$,$,.STANDARD.);
#10=IFCRELDEFINESBYTYPE('0000000000000000000010',$,$,$,(#8),#9);
)";
  auto m = ifc2x3(records);
  // Any named object is applicable; the requirement is the class.
  const std::string named = attribute("Name");
  // The class taken from a type is its name without the TYPE ending: IFCAIRTERMINALTYPE makes #1
  // an IFCAIRTERMINAL, and IFCDUCTSILENCERTYPE makes #4 an IFCDUCTSILENCER, reported with source
  // "type". Without a type, #7 falls back to its own class. The type object #9 also satisfies
  // IFCWALL.
  check_cases(*m, named, {
      {"typed by the companion type", entity("IFCAIRTERMINAL"), 1, "pass"},
      {"typed by another type", entity("IFCAIRTERMINAL"), 4, "ENTITY_MISMATCH IFCDUCTSILENCER|type"},
      {"untyped", entity("IFCAIRTERMINAL"), 7, "ENTITY_MISMATCH IFCFLOWTERMINAL|instance"},
      {"a standard case typed by a wall type", entity("IFCWALL"), 8, "pass"},
      {"the wall type itself", entity("IFCWALL"), 9, "pass"},
  });
  // As applicability, the companion name applies to the occurrences its types type.
  const ids::IdsReport r = report_of(*m, {spec(entity("IFCAIRTERMINAL"))});
  // #4 is typed as a duct silencer and #7 is untyped, so neither applies. The type object #2 is
  // not listed either, although a type object can satisfy such a name as a requirement, as #9 does
  // above.
  EXPECT_EQ(r.elements.step_id, (std::vector<int64_t>{1}));

  // The same wall and wall type as before, under the IFC4 schema. The wall has one more attribute
  // here because IFC4 gives it a PredefinedType.
  auto m4 = ifc4(R"(
#8=IFCWALLSTANDARDCASE('0000000000000000000008',$,'w',$,$,$,$,$,$);
#9=IFCWALLTYPE('0000000000000000000009',$,'wt',$,$,$,$,$,$,.STANDARD.);
#10=IFCRELDEFINESBYTYPE('0000000000000000000010',$,$,$,(#8),#9);
)");
  // Both elements passed under IFC2X3. Here each is compared by its own class alone, and the
  // source is "instance" even for the occurrence that has a type.
  check_cases(*m4, named, {
      {"IFC4 has no type rule", entity("IFCWALL"), 8,
       "ENTITY_MISMATCH IFCWALLSTANDARDCASE|instance"},
      {"IFC4 type object", entity("IFCWALL"), 9, "ENTITY_MISMATCH IFCWALLTYPE|instance"},
  });
}

TEST(IdsEvalAttribute, ValuesAndCardinalities) {
  // #1 and #7 have a null Name and #2 an empty one, which the checks tell apart. #6 is not a
  // rooted object and has no GlobalId, so it shows that attribute checks do not depend on one.
  auto m = ifc4(R"(
#1=IFCWALL('0000000000000000000001',$,$,'d',$,$,$,$,$);
#2=IFCWALL('0000000000000000000002',$,'',$,$,$,$,$,$);
#3=IFCWALL('0000000000000000000003',$,'Wall',$,$,$,$,$,$);
#4=IFCSPACE('0000000000000000000004',$,'S',$,$,$,$,'Long',$,$,$);
#5=IFCSTAIRFLIGHT('0000000000000000000005',$,'f',$,$,$,$,$,3,$,$,$,$);
#6=IFCMATERIALLAYER($,0.2,.U.,'L',$,$,$);
#7=IFCWALL('0000000000000000000007',$,$,$,$,$,$,$,$);
)");
  const std::string walls = entity("IFCWALL");
  // Null and empty text both count as missing but are shown differently. When a name pattern
  // selects several attributes, one usable value is enough: #1 passes on Description 'd' although
  // Name is null. When all of them fail, as for #7, their values are shown together as a tuple.
  check_cases(*m, walls, {
      {"null name", attribute("Name"), 1, "ATTR_MISSING None|instance"},
      {"empty name", attribute("Name"), 2, "ATTR_MISSING |instance"},
      {"value matches", attribute("Name", "Wall"), 3, "pass"},
      {"value differs", attribute("Name", "Other"), 3, "ATTR_VALUE_MISMATCH Wall|instance"},
      {"pattern over two attributes, one null",
       attribute("<xs:restriction base=\"xs:string\"><xs:pattern value=\"Name|Description\"/>"
                 "</xs:restriction>", "d"), 1, "pass"},
      {"pattern over two attributes, both null",
       attribute("<xs:restriction base=\"xs:string\"><xs:pattern value=\"Name|Description\"/>"
                 "</xs:restriction>"), 7, "ATTR_MISSING (None, None)|instance"},
  });
  // An optional facet forgives a null only: an empty text or a wrong value still fails. A
  // prohibited facet fails when the value is found and matches, and it then reports that value.
  check_cases(*m, walls, {
      {"optional null passes", attribute("Name", {}, "optional"), 1, "pass"},
      {"optional empty still fails", attribute("Name", {}, "optional"), 2, "ATTR_MISSING |instance"},
      {"optional wrong value fails", attribute("Name", "Other", "optional"), 3,
       "ATTR_VALUE_MISMATCH Wall|instance"},
      {"prohibited value present", attribute("Name", "Wall", "prohibited"), 3,
       "PROHIBITED_PRESENT Wall|instance"},
      {"prohibited value absent", attribute("Name", {}, "prohibited"), 1, "pass"},
  }, "optional");
  // A class without the attribute (the facet's classes include one that has it).
  const std::string wall_or_space = entity(
      "<xs:restriction base=\"xs:string\"><xs:enumeration value=\"IFCWALL\"/>"
      "<xs:enumeration value=\"IFCSPACE\"/></xs:restriction>");
  // A wall has no LongName in the schema, so nothing is reported, unlike a null attribute, which
  // gives "None|instance". For a prohibited facet the lack of the attribute is a pass.
  check_cases(*m, wall_or_space, {
      {"no such attribute", attribute("LongName"), 3, "ATTR_MISSING <none>|<none>"},
      {"no such attribute, prohibited", attribute("LongName", {}, "prohibited"), 3, "pass"},
      {"the other class has it", attribute("LongName", "Long"), 4, "pass"},
  });
  // The facet is prohibited so that a match has to report its value: the STEP integer 3 equals the
  // text "3" and is shown without a decimal point.
  check_cases(*m, entity("IFCSTAIRFLIGHT"), {
      {"integer value shown plainly", attribute("NumberOfRisers", "3", "prohibited"), 5,
       "PROHIBITED_PRESENT 3|instance"},
  });
  // A logical .U. is no value, also for an optional requirement.
  check_cases(*m, entity("IFCMATERIALLAYER"), {
      {"unknown logical", attribute("IsVentilated", {}, "optional"), 6, "ATTR_MISSING UNKNOWN|instance"},
  }, "optional");
}

TEST(IdsEvalAttribute, TypedAndReferenceValuesNeverMatch) {
  // NominalValue holds a typed value and Unit a reference to #2, the two kinds of attribute value
  // that plain text must not match.
  auto m = ifc4(R"(
#1=IFCPROPERTYSINGLEVALUE('p',$,IFCLABEL('x'),#2);
#2=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);
)");
  // Restriction names leave the facet unscoped, so select attributes can be asked for.
  check_cases(*m, attribute(pattern("NominalValue")), {
      {"typed value", attribute(pattern("NominalValue"), "x"), 1,
       "ATTR_VALUE_MISMATCH IFCLABEL('x')|instance"},
  });
  // The reference is shown as "#2" and is not followed to the unit's own attributes.
  check_cases(*m, attribute(pattern("Unit")), {
      {"reference", attribute(pattern("Unit"), "x"), 1, "ATTR_VALUE_MISMATCH #2|instance"},
  });
}

// References are gathered from the element and its type, then the value and the system are checked
// separately over the whole collection.
TEST(IdsEvalClassification, ReferencesSystemsAndTypes) {
  // Wall #11 has A2 of its own, and its type #12 adds A1 from the same system and B1 from another.
  // Wall #14 has only the type's references. #15 points at R2, whose source is R1 and then SysA.
  // #16 is tied straight to a system, and #17 has B1 plus a SysA reference without an
  // identification.
  auto m = ifc4(R"(
#1=IFCCLASSIFICATION($,$,$,'SysA',$,$,$);
#2=IFCCLASSIFICATION($,$,$,'SysB',$,$,$);
#3=IFCCLASSIFICATIONREFERENCE($,'A1','a1',#1,$,$);
#4=IFCCLASSIFICATIONREFERENCE($,'B1','b1',#2,$,$);
#5=IFCCLASSIFICATIONREFERENCE($,'A2','a2',#1,$,$);
#6=IFCCLASSIFICATIONREFERENCE($,'R2','r2',#7,$,$);
#7=IFCCLASSIFICATIONREFERENCE($,'R1','r1',#1,$,$);
#8=IFCCLASSIFICATIONREFERENCE($,$,'n',#1,$,$);
#10=IFCWALL('0000000000000000000010',$,'w',$,$,$,$,$,$);
#11=IFCWALL('0000000000000000000011',$,'w',$,$,$,$,$,$);
#12=IFCWALLTYPE('0000000000000000000012',$,'t',$,$,$,$,$,$,.STANDARD.);
#13=IFCRELDEFINESBYTYPE('0000000000000000000013',$,$,$,(#11,#14),#12);
#14=IFCWALL('0000000000000000000014',$,'w',$,$,$,$,$,$);
#15=IFCWALL('0000000000000000000015',$,'w',$,$,$,$,$,$);
#16=IFCWALL('0000000000000000000016',$,'w',$,$,$,$,$,$);
#17=IFCWALL('0000000000000000000017',$,'w',$,$,$,$,$,$);
#18=IFCWALL('0000000000000000000018',$,'w',$,$,$,$,$,$);
#20=IFCRELASSOCIATESCLASSIFICATION('0000000000000000000020',$,$,$,(#10),#3);
#21=IFCRELASSOCIATESCLASSIFICATION('0000000000000000000021',$,$,$,(#11),#5);
#22=IFCRELASSOCIATESCLASSIFICATION('0000000000000000000022',$,$,$,(#12),#3);
#23=IFCRELASSOCIATESCLASSIFICATION('0000000000000000000023',$,$,$,(#12),#4);
#24=IFCRELASSOCIATESCLASSIFICATION('0000000000000000000024',$,$,$,(#15),#6);
#25=IFCRELASSOCIATESCLASSIFICATION('0000000000000000000025',$,$,$,(#16),#1);
#26=IFCRELASSOCIATESCLASSIFICATION('0000000000000000000026',$,$,$,(#17),#4);
#27=IFCRELASSOCIATESCLASSIFICATION('0000000000000000000027',$,$,$,(#17),#8);
)");
  const std::string walls = entity("IFCWALL");
  // For #11 the type's A1 is dropped because the wall already has a SysA reference, while B1 stays
  // and is listed before A2. A chain gives one entry for each reference, so #15 lists SysA twice
  // and the identifications R2 and R1. A bare system has no identification and is shown as None.
  // #17 passes because B1 supplies the value while the other reference supplies SysA.
  check_cases(*m, walls, {
      {"value and system", classification("SysA", "A1"), 10, "pass"},
      {"value differs", classification("SysA", "X"), 10, "CLASS_VALUE_MISMATCH ['A1']|instance"},
      {"system differs", classification("SysX"), 10, "CLASS_SYSTEM_MISMATCH ['SysA']|instance"},
      {"none at all", classification({}), 18, "CLASS_MISSING <none>|<none>"},
      {"type's reference in another system counts", classification("SysB"), 11, "pass"},
      {"type's reference in the same system is ignored", classification({}, "A1"), 11,
       "CLASS_VALUE_MISMATCH ['B1', 'A2']|instance"},
      {"only the type is classified", classification("SysX"), 14,
       "CLASS_SYSTEM_MISMATCH ['SysA', 'SysB']|type"},
      {"a chain of references", classification("SysX"), 15,
       "CLASS_SYSTEM_MISMATCH ['SysA', 'SysA']|instance"},
      {"a chain's identifications", classification({}, "X"), 15,
       "CLASS_VALUE_MISMATCH ['R2', 'R1']|instance"},
      {"a system without reference", classification({}, "X"), 16,
       "CLASS_VALUE_MISMATCH [None]|instance"},
      {"value and system from different references", classification("SysA", "B1"), 17, "pass"},
  });
  // A prohibited hit reports no value, only the source, unlike the attribute facet, which shows
  // the text it found.
  check_cases(*m, walls, {
      {"optional and none", classification({}, {}, "optional"), 18, "pass"},
      {"prohibited and none", classification({}, {}, "prohibited"), 18, "pass"},
      {"prohibited and present", classification("SysA", {}, "prohibited"), 10,
       "PROHIBITED_PRESENT <none>|instance"},
  }, "optional");
}

TEST(IdsEvalMaterial, DefinitionsUsagesAndTypes) {
  // Wall #10 reaches its texts in steps: usage #6, layer set #5, layers #3 and #4, then materials
  // #1 and #2. #7 is a material whose texts are all null. Wall #12 has a material only through its
  // type #13, and the second type #16 has none.
  auto m = ifc4(R"(
#1=IFCMATERIAL('Concrete',$,'Structure');
#2=IFCMATERIAL('Steel',$,$);
#3=IFCMATERIALLAYER(#1,0.2,$,'Core',$,'Load',$);
#4=IFCMATERIALLAYER(#2,0.01,$,$,$,$,$);
#5=IFCMATERIALLAYERSET((#3,#4),'Wall set',$);
#6=IFCMATERIALLAYERSETUSAGE(#5,.AXIS2.,.POSITIVE.,0.,$);
#7=IFCMATERIAL($,$,$);
#10=IFCWALL('0000000000000000000010',$,'w',$,$,$,$,$,$);
#11=IFCWALL('0000000000000000000011',$,'w',$,$,$,$,$,$);
#12=IFCWALL('0000000000000000000012',$,'w',$,$,$,$,$,$);
#13=IFCWALLTYPE('0000000000000000000013',$,'t',$,$,$,$,$,$,.STANDARD.);
#14=IFCRELDEFINESBYTYPE('0000000000000000000014',$,$,$,(#12),#13);
#15=IFCWALL('0000000000000000000015',$,'w',$,$,$,$,$,$);
#16=IFCWALLTYPE('0000000000000000000016',$,'t2',$,$,$,$,$,$,.STANDARD.);
#20=IFCRELASSOCIATESMATERIAL('0000000000000000000020',$,$,$,(#10),#6);
#21=IFCRELASSOCIATESMATERIAL('0000000000000000000021',$,$,$,(#11),#7);
#22=IFCRELASSOCIATESMATERIAL('0000000000000000000022',$,$,$,(#13),#2);
)");
  // A class name matches exactly, so the pattern is needed to make the wall type #16 applicable
  // beside the walls.
  const std::string walls = entity(pattern("IFCWALL.*"));
  // Names and categories from every level of #10 go into one set, shown sorted, and any one of
  // them may match. A material without texts is still a material: #11 passes the bare presence
  // test but gives a value mismatch with an empty set, not MATERIAL_MISSING. The type's material
  // is used when the wall has none, with source "type".
  check_cases(*m, walls, {
      {"any material", material(), 10, "pass"},
      {"a layer's material", material("Steel"), 10, "pass"},
      {"a layer's category", material("Load"), 10, "pass"},
      {"the set's name", material("Wall set"), 10, "pass"},
      {"no text matches", material("Wood"), 10,
       "MATERIAL_VALUE_MISMATCH {'Concrete', 'Core', 'Load', 'Steel', 'Structure', 'Wall set'}|instance"},
      {"texts all absent", material("Wood"), 11, "MATERIAL_VALUE_MISMATCH set()|instance"},
      {"the type's material", material("Steel"), 12, "pass"},
      {"the type's material, wrong value", material("Wood"), 12,
       "MATERIAL_VALUE_MISMATCH {'Steel'}|type"},
      {"no material", material(), 15, "MATERIAL_MISSING <none>|<none>"},
      {"a type object does not look at other types", material(), 16,
       "MATERIAL_MISSING <none>|<none>"},
  });
  check_cases(*m, walls, {
      {"optional and none", material({}, "optional"), 15, "pass"},
      {"prohibited and present", material({}, "prohibited"), 10, "PROHIBITED_PRESENT <none>|instance"},
      {"prohibited and none", material({}, "prohibited"), 15, "pass"},
  }, "optional");
  // Absent texts are shown in the sentence.
  const ids::IdsReport r = report_of(*m, {spec(walls, material("Wood"))});
  // Without this flag the loop would pass silently if element #11 had no failure row.
  bool found = false;
  for (size_t i = 0; i < r.failures.size(); ++i)
    if (r.failures.step_id[i] == 11) {
      found = true;
      // The sentence keeps the null as {None}, whereas the actual column for the same element
      // reads set().
      EXPECT_EQ(r.failures.reason[i],
                "The material names and categories of \"{None}\" does not match the requirement");
    }
  EXPECT_TRUE(found);
}

// Each relation has its own way up: containment is a single step, aggregation is followed to the
// top, and an opening connects a door to its wall. Without a relation, the walk may mix them.
TEST(IdsEvalPartOf, RelationsAndWalks) {
  // The spatial chain is wall #10 in storey #4, building #3, site #2. No record connects the
  // project #1 to it. Door #21 fills opening #20, which voids wall #10, while opening #24 voids
  // nothing. Beam #32 sits in assembly #30, which sits in #31. Beams #50 and #51 aggregate each
  // other.
  auto m = ifc4(R"(
#1=IFCPROJECT('0000000000000000000001',$,'p',$,$,$,$,$,$);
#2=IFCSITE('0000000000000000000002',$,'s',$,$,$,$,$,$,$,$,$,$,$);
#3=IFCBUILDING('0000000000000000000003',$,'b',$,$,$,$,$,$,$,$,$);
#4=IFCBUILDINGSTOREY('0000000000000000000004',$,'st',$,$,$,$,$,$,$);
#5=IFCRELAGGREGATES('0000000000000000000005',$,$,$,#3,(#4));
#6=IFCRELAGGREGATES('0000000000000000000006',$,$,$,#2,(#3));
#10=IFCWALL('0000000000000000000010',$,'w',$,$,$,$,$,$);
#11=IFCSPACE('0000000000000000000011',$,'sp',$,$,$,$,$,$,$,$);
#12=IFCRELCONTAINEDINSPATIALSTRUCTURE('0000000000000000000012',$,$,$,(#10,#11),#4);
#20=IFCOPENINGELEMENT('0000000000000000000020',$,'o',$,$,$,$,$,$);
#21=IFCDOOR('0000000000000000000021',$,'d',$,$,$,$,$,$,$,$,$,$);
#22=IFCRELVOIDSELEMENT('0000000000000000000022',$,$,$,#10,#20);
#23=IFCRELFILLSELEMENT('0000000000000000000023',$,$,$,#20,#21);
#24=IFCOPENINGELEMENT('0000000000000000000024',$,'o2',$,$,$,$,$,$);
#25=IFCDOOR('0000000000000000000025',$,'d2',$,$,$,$,$,$,$,$,$,$);
#26=IFCRELFILLSELEMENT('0000000000000000000026',$,$,$,#24,#25);
#30=IFCELEMENTASSEMBLY('0000000000000000000030',$,'a',$,$,$,$,$,$,.RIGID_FRAME.);
#31=IFCELEMENTASSEMBLY('0000000000000000000031',$,'a2',$,$,$,$,$,$,.GIRDER.);
#32=IFCBEAM('0000000000000000000032',$,'m',$,$,$,$,$,$);
#33=IFCRELAGGREGATES('0000000000000000000033',$,$,$,#30,(#32));
#34=IFCRELAGGREGATES('0000000000000000000034',$,$,$,#31,(#30));
#40=IFCDISTRIBUTIONSYSTEM('0000000000000000000040',$,'g',$,$,$,.ELECTRICAL.);
#41=IFCRELASSIGNSTOGROUP('0000000000000000000041',$,$,$,(#10),$,#40);
#50=IFCBEAM('0000000000000000000050',$,'x',$,$,$,$,$,$);
#51=IFCBEAM('0000000000000000000051',$,'y',$,$,$,$,$,$);
#52=IFCRELAGGREGATES('0000000000000000000052',$,$,$,#51,(#50));
#53=IFCRELAGGREGATES('0000000000000000000053',$,$,$,#50,(#51));
)");
  const char* contained = "IFCRELCONTAINEDINSPATIALSTRUCTURE";
  const char* aggregates = "IFCRELAGGREGATES";
  // One relation value made of two names: a door needs both steps, from the door to the opening
  // and from the opening to the wall, while an opening needs only the second.
  const char* voids = "IFCRELVOIDSELEMENT IFCRELFILLSELEMENT";
  const char* group = "IFCRELASSIGNSTOGROUP";
  // Storeys, walls, doors and beams all have a Name, so one applicability serves every row.
  const std::string any = attribute("Name");
  // Aggregation failures list the classes passed, nearest first, so #4 gives building then site.
  // The first ancestor of the wanted class settles the predefined type: #32 meets RIGID_FRAME on
  // #30 and does not go on to the GIRDER above it. For groups, a wrong predefined type is reported
  // ahead of a wrong class. From #50 the walk sees #51 once and ends on returning to its start.
  check_cases(*m, any, {
      {"direct container", part_of("IFCBUILDINGSTOREY", contained), 10, "pass"},
      {"only the direct container counts", part_of("IFCBUILDING", contained), 10,
       "PARTOF_ENTITY_MISMATCH IFCBUILDINGSTOREY|instance"},
      {"no relation walks up", part_of("IFCBUILDING"), 10, "pass"},
      {"a space has no container", part_of("IFCBUILDINGSTOREY", contained), 11,
       "PARTOF_MISSING <none>|<none>"},
      {"aggregation walk", part_of("IFCPROJECT", aggregates), 4,
       "PARTOF_ENTITY_MISMATCH ['IFCBUILDING', 'IFCSITE']|instance"},
      {"not aggregated", part_of("IFCPROJECT", aggregates), 2, "PARTOF_MISSING <none>|<none>"},
      {"first assembly's predefined type decides",
       part_of("IFCELEMENTASSEMBLY", aggregates, "GIRDER"), 32,
       "PARTOF_ENTITY_MISMATCH ['IFCELEMENTASSEMBLY.RIGID_FRAME']|instance"},
      {"door through its opening", part_of("IFCWALL", voids), 21, "pass"},
      {"the opening itself", part_of("IFCWALL", voids), 20, "pass"},
      {"opening that voids nothing", part_of("IFCWALL", voids), 25, "PARTOF_MISSING <none>|<none>"},
      {"group: class and type differ", part_of("IFCZONE", group, "WATER"), 10,
       "PARTOF_ENTITY_MISMATCH ELECTRICAL|instance"},
      {"group: class differs", part_of("IFCZONE", group, "ELECTRICAL"), 10,
       "PARTOF_ENTITY_MISMATCH IFCDISTRIBUTIONSYSTEM|instance"},
      {"a cycle ends the walk", part_of("IFCWALL", aggregates), 50,
       "PARTOF_ENTITY_MISMATCH ['IFCBEAM']|instance"},
      {"prohibited and matched", part_of("IFCBUILDINGSTOREY", contained, {}, "prohibited"), 10,
       "PROHIBITED_PRESENT IFCBUILDINGSTOREY|instance"},
      {"prohibited without parent", part_of("IFCBUILDINGSTOREY", contained, {}, "prohibited"), 11,
       "pass"},
  });
  // A group's reason sentence names the predefined type.
  const ids::IdsReport r = report_of(*m, {spec(entity("IFCWALL"), part_of("IFCZONE", group, "WATER"))});
  // Wall #10 is the only IFCWALL in the model, so there is exactly one row. Asserting the size
  // first keeps the index below in range.
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures.reason[0],
            "The entity has a relationship with incorrect predefined type: \"ELECTRICAL\"");
}

// A referent is not a building element, yet in IFC4X3 it can be contained in a spatial structure.
// The space in the previous test, listed in the same kind of relation, has no container.
TEST(IdsEvalPartOf, PositioningElementsHaveContainersIn4x3) {
  auto m = ifc4x3(R"(
#1=IFCBUILDINGSTOREY('0000000000000000000001',$,'st',$,$,$,$,$,$,$);
#2=IFCREFERENT('0000000000000000000002',$,'r',$,$,$,$,$);
#3=IFCRELCONTAINEDINSPATIALSTRUCTURE('0000000000000000000003',$,$,$,(#2),#1);
)");
  check_cases(*m, entity("IFCREFERENT"), {
      {"positioning element", part_of("IFCBUILDINGSTOREY", "IFCRELCONTAINEDINSPATIALSTRUCTURE"), 2,
       "pass"},
  });
}

TEST(IdsEvalProperty, SetsValuesAndSources) {
  // Wall #10 has its own Pset_WallCommon with FireRating F90, and its type has a set of the same
  // name with F60 and an AcousticRating. Lengths are stored in millimetres because of #1. Custom_A
  // and Custom_B come from one relation in that order, and only the second has Code.
  auto m = ifc4(R"(
#1=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);
#2=IFCUNITASSIGNMENT((#1));
#10=IFCWALL('0000000000000000000010',$,'w',$,$,$,$,$,$);
#11=IFCWALLTYPE('0000000000000000000011',$,'t',$,$,(#12),$,$,$,.STANDARD.);
#12=IFCPROPERTYSET('0000000000000000000012',$,'Pset_WallCommon',$,(#13,#14));
#13=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('F60'),$);
#14=IFCPROPERTYSINGLEVALUE('AcousticRating',$,IFCLABEL('A'),$);
#15=IFCRELDEFINESBYTYPE('0000000000000000000015',$,$,$,(#10),#11);
#16=IFCPROPERTYSET('0000000000000000000016',$,'Pset_WallCommon',$,(#17,#18,#19,#20));
#17=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('F90'),$);
#18=IFCPROPERTYSINGLEVALUE('Empty',$,$,$);
#19=IFCPROPERTYSINGLEVALUE('Ident',$,IFCIDENTIFIER('x'),$);
#20=IFCPROPERTYSINGLEVALUE('Bare',$,'x',$);
#21=IFCRELDEFINESBYPROPERTIES('0000000000000000000021',$,$,$,(#10),#16);
#22=IFCELEMENTQUANTITY('0000000000000000000022',$,'Qto_WallBaseQuantities',$,$,(#23));
#23=IFCQUANTITYLENGTH('Length',$,$,2500.,$);
#24=IFCRELDEFINESBYPROPERTIES('0000000000000000000024',$,$,$,(#10),#22);
#25=IFCPROPERTYSET('0000000000000000000025',$,'Custom_A',$,(#27));
#26=IFCPROPERTYSET('0000000000000000000026',$,'Custom_B',$,(#28,#29,#30,#31,#32,#33));
#27=IFCPROPERTYSINGLEVALUE('Other',$,IFCLABEL('o'),$);
#28=IFCPROPERTYSINGLEVALUE('Code',$,IFCLABEL('c'),$);
#29=IFCPROPERTYENUMERATEDVALUE('Choice',$,(IFCLABEL('A'),IFCLABEL('B')),$);
#30=IFCPROPERTYLISTVALUE('Items',$,(IFCLABEL('a'),IFCLABEL('b')),$);
#31=IFCPROPERTYLISTVALUE('One',$,(IFCLABEL('a')),$);
#32=IFCPROPERTYBOUNDEDVALUE('Range',$,IFCINTEGER(5),IFCINTEGER(1),$,$);
#33=IFCCOMPLEXPROPERTY('Complex',$,'u',(#27));
#34=IFCRELDEFINESBYPROPERTIES('0000000000000000000034',$,$,$,(#10),(#25,#26));
#40=IFCDOOR('0000000000000000000040',$,'d',$,$,$,$,$,$,$,$,$,$);
#41=IFCDOORLININGPROPERTIES('0000000000000000000041',$,'Lining',$,50.,$,$,$,$,$,$,$,$,$,$,$,$);
#42=IFCRELDEFINESBYPROPERTIES('0000000000000000000042',$,$,$,(#40),#41);
)");
  const std::string walls = entity("IFCWALL");
  // Matches both custom sets, which makes their order matter: Custom_A is met first and lacks
  // Code.
  const std::string custom = pattern("Custom_.*");
  // Sets of the same name are merged property by property, the wall's value winning, so
  // AcousticRating is still found and has source "type". 2500 mm is compared as 2.5, which lies
  // within 2 to 3 but not 3 to 4. One matching enumerated value suffices. Range holds 5 and 1,
  // neither of which lies within 2 to 3. A missing set, a missing property and a null value each
  // have their own code.
  check_cases(*m, walls, {
      {"the instance's value wins", property("Pset_WallCommon", "FireRating", "F90"), 10, "pass"},
      {"the instance's value is the one compared", property("Pset_WallCommon", "FireRating", "F60"),
       10, "PROP_VALUE_MISMATCH F90|instance"},
      {"a type-only property", property("Pset_WallCommon", "AcousticRating", "B"), 10,
       "PROP_VALUE_MISMATCH A|type"},
      {"no such set", property("Pset_Other", "X"), 10, "PSET_MISSING <none>|<none>"},
      {"no such property", property("Pset_WallCommon", "X"), 10, "PROP_MISSING <none>|<none>"},
      {"a null value", property("Pset_WallCommon", "Empty"), 10, "PROP_NULL None|instance"},
      {"data type differs", property("Pset_WallCommon", "Ident", {}, {}, "IFCLABEL"), 10,
       "PROP_DATATYPE_MISMATCH IfcIdentifier|instance"},
      {"no type keyword", property("Pset_WallCommon", "Bare", {}, {}, "IFCLABEL"), 10,
       "PROP_DATATYPE_MISMATCH None|instance"},
      {"millimetres become metres", property("Qto_WallBaseQuantities", "Length", bounds("2", "3")),
       10, "pass"},
      {"a converted mismatch", property("Qto_WallBaseQuantities", "Length", bounds("3", "4")), 10,
       "PROP_VALUE_MISMATCH 2.5|instance"},
      {"first matching set lacks it", property(custom, "Code", "c"), 10,
       "PROP_MISSING <none>|<none>"},
      {"one enumerated value is enough", property("Custom_B", "Choice", "B"), 10, "pass"},
      {"list values", property("Custom_B", "Items", "z"), 10,
       "PROP_VALUE_MISMATCH ['a', 'b']|instance"},
      {"bounded values, upper first", property("Custom_B", "Range", bounds("2", "3")), 10,
       "PROP_VALUE_MISMATCH [5, 1]|instance"},
      {"a complex property", property("Custom_B", "Complex"), 10,
       "PROP_UNSUPPORTED IFCCOMPLEXPROPERTY|instance"},
  });
  // Under a required facet the first matching set without Code is already a failure. An optional
  // one passes over Custom_A and finds 'c' in Custom_B. Optional also forgives a null value but
  // not a wrong one.
  check_cases(*m, walls, {
      {"optional goes on to the next set", property(custom, "Code", "c", "optional"), 10, "pass"},
      {"optional null", property("Pset_WallCommon", "Empty", {}, "optional"), 10, "pass"},
      {"optional wrong value", property("Pset_WallCommon", "FireRating", "F60", "optional"), 10,
       "PROP_VALUE_MISMATCH F90|instance"},
      {"prohibited and present", property("Pset_WallCommon", "FireRating", "F90", "prohibited"), 10,
       "PROHIBITED_PRESENT <none>|instance"},
      {"prohibited and absent", property("Pset_Other", "X", {}, "prohibited"), 10, "pass"},
  }, "optional");
  // The attributes of a predefined set act as its properties. LiningDepth is a bare 50. in the
  // record, so its data type has to come from the schema, and the millimetre unit turns it into
  // 0.05, inside the bounds.
  check_cases(*m, entity("IFCDOOR"), {
      {"predefined property set", property("Lining", "LiningDepth", bounds("0.04", "0.06"), {},
                                           "IFCPOSITIVELENGTHMEASURE"), 40, "pass"},
  });

  // The sentences of list failures: several values, or one value shown alone.
  const ids::IdsReport r = report_of(
      *m, {spec(walls, property("Custom_B", "Items", "z") + property("Custom_B", "One", "z"))});
  // Both requirements fail on the same wall, and the rows follow the order in which they were
  // written: Items first, then One.
  ASSERT_EQ(r.failures.size(), 2u);
  EXPECT_EQ(r.failures.reason[0], "The property values \"['a', 'b']\" do not match the requirements");
  // The actual column keeps the list form even for a single value, while the sentence below drops
  // the brackets and uses the singular.
  EXPECT_EQ(r.failures.actual[1], "['a']");
  EXPECT_EQ(r.failures.reason[1], "The property value \"a\" does not match the requirements");
}

TEST(IdsEvalProperty, MissingUnit) {
  // There is no unit assignment, so the length 2500. of wall #11 cannot be converted. Wall #10 has
  // no quantity set at all.
  auto m = ifc4(R"(
#10=IFCWALL('0000000000000000000010',$,'w',$,$,$,$,$,$);
#11=IFCWALL('0000000000000000000011',$,'w',$,$,$,$,$,$);
#22=IFCELEMENTQUANTITY('0000000000000000000022',$,'Q',$,$,(#23));
#23=IFCQUANTITYLENGTH('Length',$,$,2500.,$);
#24=IFCRELDEFINESBYPROPERTIES('0000000000000000000024',$,$,$,(#11),#22);
)");
  // Only the middle specification needs a unit. Its neighbours show whether the problem stays
  // confined to it: both walls are named 'w', so the first fails twice and the last passes.
  const std::vector<std::string> specs = {
      spec(entity("IFCWALL"), attribute("Name", "x")),
      spec(entity("IFCWALL"), attribute("Name", "x") + property("Q", "Length", bounds("2", "3"))),
      spec(entity("IFCWALL"), attribute("Name", "w")),
  };
  // With "raise" the call fails naming the unit type.
  auto raised = run(*m, {ids_doc(specs)});
  // Stops the test before the error is read, which is valid only when the call has failed.
  ASSERT_FALSE(raised);
  // std::get throws if the variant holds another error type, so the alternative is asserted first.
  ASSERT_TRUE(std::holds_alternative<ids::IdsMissingUnit>(raised.error()));
  EXPECT_EQ(std::get<ids::IdsMissingUnit>(raised.error()).unit_type, "LENGTHUNIT");
  // With "mark" that specification is unsupported and its rows are gone (wall #10 had already
  // failed its Name requirement); the others are evaluated as usual.
  const ids::IdsReport r = report_of(*m, specs, true);
  // The statuses keep one entry for each specification in document order, so an unsupported one
  // does not shift the indexes of those after it.
  EXPECT_EQ(r.specs.status, (std::vector<std::string_view>{"fail", "unsupported", "pass"}));
  EXPECT_EQ(r.specs.unsupported_feature[1], "unit:LENGTHUNIT");
  // The count is reset too, although both walls matched the applicability.
  EXPECT_EQ(r.specs.applicable[1], 0);
  // Two walls for each of the specifications 0 and 2. Index 1 is absent, and the later index is
  // not renumbered.
  EXPECT_EQ(r.elements.spec_index, (std::vector<int32_t>{0, 0, 2, 2}));
  // Both rows are the Name mismatches of the first specification, one for each wall.
  EXPECT_EQ(r.failures.spec_index, (std::vector<int32_t>{0, 0}));
}
