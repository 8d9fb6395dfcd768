"""validate_ids end to end: the argument contract, model sources, schemas, the result layout,
IDS errors in both on_unsupported modes, and the IfcTester-shaped JSON texts."""
import json
import os
import pathlib

import pytest

import brenlow._core as core
from ids_fixtures import (R, attribute, entity, ids_doc, material, part_of, prop, spec, step_model)

WALLS = [
    "#1=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);",
    "#2=IFCUNITASSIGNMENT((#1));",
    "#10=IFCWALL('0000000000000000000010',$,'a',$,$,$,$,$,.SOLIDWALL.);",
    "#11=IFCWALL('0000000000000000000011',$,'b',$,$,$,$,$,$);",
    "#12=IFCELEMENTQUANTITY('0000000000000000000012',$,'Q',$,$,(#13));",
    "#13=IFCQUANTITYLENGTH('Length',$,$,2500.,$);",
    "#14=IFCRELDEFINESBYPROPERTIES('0000000000000000000014',$,$,$,(#10,#11),#12);",
]
MODEL = step_model(WALLS)
NAMED = ids_doc([spec("named", [entity("IFCWALL")], [attribute("Name", "a")])])


# ---- arguments --------------------------------------------------------------------------------

class PathLike:
    def __init__(self, p):
        self.p = p

    def __fspath__(self):
        return self.p


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"on_unsupported": "Mark"}, ValueError, "on_unsupported must be 'raise' or 'mark', got \"Mark\""),
    ({"on_unsupported": ""}, ValueError, "on_unsupported must be 'raise' or 'mark', got \"\""),
    ({"on_unsupported": "skip", "ids_list": []}, ValueError, 'got "skip"'),
    ({"ids_list": []}, ValueError, "validate_ids: no IDS documents given"),
    ({"ids_list": NAMED}, TypeError, None),
    ({"ids_list": "x"}, TypeError, None),
    ({"ids_list": ["x"]}, TypeError, None),
    ({"on_unsupported": None}, TypeError, None),
    ({"json_date": None}, TypeError, None),
    ({"filter_ifc_version": 1}, TypeError, None),
    ({"ifc": bytearray(MODEL)}, TypeError,
     "validate_ids: ifc must be a path (str / os.PathLike) or bytes"),
    ({"ifc": PathLike(b"/tmp/x.ifc")}, TypeError, "validate_ids: ifc must be a path"),
    ({"ifc": 42}, TypeError, "validate_ids: ifc must be a path"),
])
def test_argument_errors(kwargs, exc, text):
    args = {"ifc": MODEL, "ids_list": [NAMED], **kwargs}
    with pytest.raises(exc) as e:
        core.validate_ids(**args)
    if text:
        assert text in str(e.value)
    if exc is TypeError and "ifc" not in kwargs:
        name = next(iter(kwargs))
        assert any(name in n for n in getattr(e.value, "__notes__", [])), e.value


def test_accepted_argument_forms(tmp_path):
    path = tmp_path / "m.ifc"
    path.write_bytes(MODEL)
    for ifc in (str(path), path, PathLike(str(path)), MODEL):
        for doc in (NAMED, bytearray(NAMED), list(NAMED)):
            r = core.validate_ids(ifc, [doc], json_filepath=None)
            assert r["specs"]["status"] == ["fail"]
    r = core.validate_ids(ifc=MODEL, ids_list=(NAMED,), on_unsupported="raise",
                          filter_ifc_version=False, ifctester_json=False, json_date="d",
                          json_filepath="x")
    assert "ifctester_json" not in r


# ---- model sources and schemas ----------------------------------------------------------------

def test_model_source_failures(tmp_path):
    with pytest.raises(core.BrenlowError) as e:
        core.validate_ids(b"", [NAMED])
    assert str(e.value) == ("IFC cannot be validated: the IFC declares no FILE_SCHEMA; the IDS "
                            "engine needs the schema to resolve entity and attribute names")
    for content, shown in ((b"abc", 3), (b"x" * 10000, 256)):
        with pytest.raises(OSError) as e:
            core.validate_ids(content, [NAMED])
        assert str(e.value) == ("IFC bytes: IFC file is truncated or unterminated (no "
                                f"END-ISO-10303-21 trailer in the last {shown} bytes)")
    missing = tmp_path / "none.ifc"
    with pytest.raises(OSError) as e:
        core.validate_ids(str(missing), [NAMED])
    assert str(e.value).startswith(f"open {missing}: ")
    # A bytes path is model content, not a path.
    with pytest.raises(OSError, match="^IFC bytes: "):
        core.validate_ids(str(missing).encode(), [NAMED])
    truncated = MODEL.replace(b"ENDSEC;\nEND-ISO", b"END-ISO").replace(b");\n#11", b"\n#11")
    with pytest.raises(core.BrenlowError, match="^IFC cannot be validated: refusing a truncated IFC: "):
        core.validate_ids(truncated, [NAMED])


# A FILE_SCHEMA that names no schema declares none, and so does one only inside a comment; a quote
# left open before the keyword hides it; one left open inside its list breaks it.
@pytest.mark.parametrize("written, rewritten, why", [
    ("FILE_SCHEMA(('IFC4'));", "FILE_SCHEMA(());", "the IFC declares no FILE_SCHEMA"),
    ("FILE_SCHEMA(('IFC4'));", "FILE_SCHEMA((''));", "the IFC declares no FILE_SCHEMA"),
    ("FILE_SCHEMA(('IFC4'));", "/* FILE_SCHEMA(('IFC4')); */", "the IFC declares no FILE_SCHEMA"),
    ("FILE_NAME('t.ifc'", "FILE_NAME('t'.ifc'", "the IFC's FILE_SCHEMA cannot be read: a quote left open before it"),
    ("FILE_SCHEMA(('IFC4'));", "/* FILE_SCHEMA */ FILE_DESCRIPTION(('FILE_SCHEMA''s quote'));",
     "the IFC declares no FILE_SCHEMA"),
    # A whole entry quoted in a closed string is text, not an entry an open quote hid.
    ("FILE_SCHEMA(('IFC4'));", "FILE_DESCRIPTION(('FILE_SCHEMA((''IFC2X3''));'),'2;1');",
     "the IFC declares no FILE_SCHEMA"),
    ("FILE_SCHEMA(('IFC4'));", "FILE_SCHEMA(('IFC4));",
     "the IFC's FILE_SCHEMA cannot be read: its list does not close (a quote or a comment left open inside it "
     "is the usual cause); the IDS engine needs the schema to resolve entity and attribute names"),
    ("FILE_SCHEMA(('IFC4'));", "FILE_SCHEMA(('IFC4'/*));",
     "the IFC's FILE_SCHEMA cannot be read: its list does not close"),
])
def test_a_schema_list_naming_no_schema_is_told_from_a_hidden_one(written, rewritten, why):
    model = step_model(["#10=IFCWALL('0000000000000000000010',$,'a',$,$,$,$,$,$);"])
    with pytest.raises(core.BrenlowError) as e:
        core.validate_ids(model.replace(written.encode(), rewritten.encode()), [NAMED])
    assert str(e.value).startswith(f"IFC cannot be validated: {why}")


def test_pattern_the_regex_engine_gives_up_on_is_refused_as_input():
    model = step_model([f"#10=IFCWALL('0000000000000000000010',$,'{'a' * 40}',$,$,$,$,$,$);"])
    hostile = ids_doc([spec("hostile", [entity("IFCWALL")], [attribute("Name", R(pattern="(a+)+b"))])])
    with pytest.raises(core.BrenlowError) as e:
        core.validate_ids(model, [hostile])
    assert type(e.value) is core.BrenlowError
    assert str(e.value) == ("xs:pattern '(a+)+b' could not be matched: "
                            "the regex engine hit its match time limit")


@pytest.mark.parametrize("declared,schema", [
    ("ifc4", "IFC4"), ("IFC2X3", "IFC2X3"), (" IFC4X3 ", "IFC4X3_ADD2"),
    ("IFC4X3_ADD1", "IFC4X3_ADD2"), ("IFC2X3_TC1", None), ("IFC4_ADD2", None), ("IFC5", None),
])
def test_file_schemas(declared, schema):
    model = step_model(["#1=IFCBUILDINGELEMENTPROXY('0000000000000000000001',$,'p',$,$,$,$,$,$);"],
                       schema=declared)
    doc = ids_doc([spec("any", [entity("IFCBUILDINGELEMENTPROXY")])])
    if schema:
        assert core.validate_ids(model, [doc])["schema"] == schema
    else:
        with pytest.raises(core.BrenlowError) as e:
            core.validate_ids(model, [doc])
        assert str(e.value) == (f"IFC cannot be validated: FILE_SCHEMA '{declared.upper()}' is not "
                                "supported by the IDS engine (IFC2X3, IFC4, IFC4X3 only)")


def test_ifczip_bytes_and_path(testdata):
    path = testdata / "ifc" / "WallInstance_IFC4Add2.ifczip"
    doc = ids_doc([spec("walls", [entity("IFCWALL")], [attribute("Name")])])
    by_path = core.validate_ids(path, [doc])
    by_bytes = core.validate_ids(path.read_bytes(), [doc])
    assert by_path["specs"] == by_bytes["specs"]
    assert by_path["specs"]["applicable"][0] > 0


# ---- the result -------------------------------------------------------------------------------

SPEC_COLUMNS = ["ids_index", "spec_index", "name", "identifier", "description", "instructions",
                "ifc_versions", "cardinality", "status", "reason_code", "unsupported_feature",
                "applicable", "passed", "failed", "applicability_label", "requirement_labels"]
ELEMENT_COLUMNS = ["spec_index", "step_id", "guid", "entity", "predefined_type", "name",
                   "description", "tag", "type_step_id", "status", "n_failed"]
FAILURE_COLUMNS = ["spec_index", "step_id", "guid", "requirement_index", "facet_type",
                   "facet_cardinality", "reason_code", "expected", "actual", "value_source"]


def test_result_layout():
    docs = [NAMED, ids_doc([spec("lengths", [entity("IFCWALL")],
                                 [prop("Q", "Length", "2.5")]),
                            spec("old", [entity("IFCWALL")], versions="IFC2X3")])]
    r = core.validate_ids(MODEL, docs, filter_ifc_version=True, ifctester_json=True,
                          json_date="2024-01-02", json_filepath="/x/y.ifc")
    assert list(r) == ["specs", "elements", "failures", "schema", "ifctester_json", "warnings",
                       "entity_table_ms", "validate_ms"]
    for key, columns in (("specs", SPEC_COLUMNS), ("elements", ELEMENT_COLUMNS),
                         ("failures", FAILURE_COLUMNS)):
        assert list(r[key]) == columns
        assert len({len(v) for v in r[key].values()}) == 1
    s = r["specs"]
    assert s["spec_index"] == [0, 1, 2] and s["ids_index"] == [0, 1, 1]
    assert s["status"] == ["fail", "pass", "skipped_ifc_version"]
    assert s["requirement_labels"] == [["The Name shall be a"], ["Length data shall be 2.5 and in "
                                                                 "the dataset Q"], []]
    assert s["applicability_label"][0] == "All IFCWALL data"
    f = r["failures"]
    assert f["step_id"] == [11] and f["guid"] == ["0000000000000000000011"]
    assert f["actual"] == ["b"] and f["value_source"] == ["instance"]
    assert r["elements"]["predefined_type"] == ["SOLIDWALL", None, "SOLIDWALL", None]
    assert isinstance(r["entity_table_ms"], float) and isinstance(r["validate_ms"], float)
    assert r["warnings"] == []
    assert len(r["ifctester_json"]) == 2
    first = json.loads(r["ifctester_json"][0])
    assert first["date"] == "2024-01-02" and first["filename"] == "y.ifc"
    assert first["brenlow_ids_index"] == 0 and first["brenlow_schema"] == "IFC4"
    second = json.loads(r["ifctester_json"][1])
    assert [x["brenlow_spec_index"] for x in second["specifications"]] == [1, 2]
    assert second["specifications"][1]["brenlow_status"] == "skipped_ifc_version"


def test_record_ids_of_2_to_the_63_and_more_come_back_as_written(tmp_path):
    wall, kind = 2 ** 63, 2 ** 64 - 1
    model = step_model(WALLS[:2] + [
        f"#{wall}=IFCWALL('0000000000000000000010',$,'b',$,$,$,$,$,$);",
        f"#{kind}=IFCWALLTYPE('0000000000000000000020',$,'T',$,$,$,$,$,$,.SOLIDWALL.);",
        f"#30=IFCRELDEFINESBYTYPE('0000000000000000000030',$,$,$,(#{wall}),#{kind});",
    ])
    r = core.validate_ids(model, [NAMED], ifctester_json=True)
    assert r["elements"]["step_id"] == [wall] and r["elements"]["type_step_id"] == [kind]
    assert r["failures"]["step_id"] == [wall]
    report = json.loads(r["ifctester_json"][0])
    assert report["specifications"][0]["requirements"][0]["failed_entities"][0]["id"] == wall
    path = tmp_path / "m.ifc"
    path.write_bytes(model)
    assert core.index_ifc(str(path))["products"]["step_id"] == [wall]


def test_duplicate_ids_are_warned():
    model = step_model(WALLS + ["#10=IFCWALL('0000000000000000000099',$,'c',$,$,$,$,$,$);"])
    r = core.validate_ids(model, [NAMED])
    assert len(r["warnings"]) == 1 and r["warnings"][0].startswith("[brenlow] WARNING: ")


# ---- IDS errors -------------------------------------------------------------------------------

def test_invalid_second_document_returns_nothing():
    with pytest.raises(core.IdsInvalidError) as e:
        core.validate_ids(MODEL, [NAMED, b"<ids/>"])
    assert e.value.path == "/ids" and e.value.line == 1


def test_missing_unit_in_both_modes():
    model = step_model(WALLS[2:])  # no unit assignment
    doc = ids_doc([spec("lengths", [entity("IFCWALL")], [prop("Q", "Length", "2.5")]), spec(
        "names", [entity("IFCWALL")], [attribute("Name")])])
    with pytest.raises(core.IdsUnitError) as e:
        core.validate_ids(model, [doc])
    assert e.value.unit_type == "LENGTHUNIT"
    assert "needs unit type LENGTHUNIT" in str(e.value)
    r = core.validate_ids(model, [doc], on_unsupported="mark")
    assert r["specs"]["status"] == ["unsupported", "pass"]
    assert r["specs"]["unsupported_feature"] == ["unit:LENGTHUNIT", None]
    assert set(r["elements"]["spec_index"]) == {1}


def unit_model(unit, factor, value, own_unit=False):
    """A wall with one property V of the measure `value`, and the conversion-based `unit`
    ("DEGREE", "SQUARE FOOT" or "FOOT") as #5 with the factor text (None: the factor is missing;
    an SI prefix: #5 is that prefix of metres). #5 is the project's unit of its type, or with
    `own_unit` the property's own unit."""
    unit_type, measure, si = {"FOOT": ("LENGTHUNIT", "IFCLENGTHMEASURE", "#1"),
                              "SQUARE FOOT": ("AREAUNIT", "IFCAREAMEASURE", "#2"),
                              "DEGREE": ("PLANEANGLEUNIT", "IFCPLANEANGLEMEASURE", "#3")}[unit]
    if factor is None:
        defined = [f"#5=IFCCONVERSIONBASEDUNIT(#4,.{unit_type}.,'{unit}',$);"]
    elif factor.isalpha():
        defined = [f"#5=IFCSIUNIT(*,.{unit_type}.,.{factor}.,.METRE.);"]
    else:
        defined = [f"#5=IFCCONVERSIONBASEDUNIT(#4,.{unit_type}.,'{unit}',#6);",
                   f"#6=IFCMEASUREWITHUNIT({measure}({factor}),{si});"]
    project = ["#1", "#2", "#3"]
    if not own_unit:
        project[["#1", "#2", "#3"].index(si)] = "#5"
    return step_model([
        "#1=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);", "#2=IFCSIUNIT(*,.AREAUNIT.,$,.SQUARE_METRE.);",
        "#3=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);", "#4=IFCDIMENSIONALEXPONENTS(0,0,0,0,0,0,0);",
        *defined, f"#7=IFCUNITASSIGNMENT(({','.join(project)}));",
        "#10=IFCWALL('0000000000000000000010',$,'a',$,$,$,$,$,.SOLIDWALL.);",
        "#11=IFCPROPERTYSET('0000000000000000000011',$,'P',$,(#12));",
        f"#12=IFCPROPERTYSINGLEVALUE('V',$,{measure}({value}),{'#5' if own_unit else '$'});",
        "#13=IFCRELDEFINESBYPROPERTIES('0000000000000000000013',$,$,$,(#10),#11);",
    ]), unit_type


NOT_POSITIVE = "which is not a finite positive number"
OUTSIDE_FLOAT = "which is finite and positive but outside the single-precision range"
UNRESOLVED = "its ConversionFactor → IfcMeasureWithUnit → IfcSIUnit chain is missing or malformed"
SQFT = "IfcConversionBasedUnit (AREAUNIT, name=SQUARE FOOT, #5)"
FT = "IfcConversionBasedUnit (LENGTHUNIT, name=FOOT, #5)"
OWN = "; it is the own unit of IFCPROPERTYSINGLEVALUE #12"


# A unit whose factor is broken, and a requirement its values would meet if they were converted
# with it: the unit is refused as the project's length unit is, whatever its type, whether it is
# the project's unit or the property's own (which is named with the property's record).
@pytest.mark.parametrize("unit, factor, own, requirement, why", [
    ("SQUARE FOOT", "0.", False, "0", f"{SQFT} resolves to 0 SI units per unit, {NOT_POSITIVE}"),
    ("SQUARE FOOT", "-0.09290304", False, R("double", max_exclusive="0"),
     f"{SQFT} resolves to -0.09290304 SI units per unit, {NOT_POSITIVE}"),
    ("SQUARE FOOT", "1.E39", False, R("double", min_inclusive="0"),
     f"{SQFT} resolves to 1E39 SI units per unit, {OUTSIDE_FLOAT}"),
    ("SQUARE FOOT", None, False, R("double", min_inclusive="0"),
     f"{SQFT} could not be resolved to a scale in SI units; {UNRESOLVED}"),
    ("DEGREE", "0.", False, "0",
     f"IfcConversionBasedUnit (PLANEANGLEUNIT, name=DEGREE, #5) resolves to 0 SI units per unit, {NOT_POSITIVE}"),
    ("FOOT", "0.", True, "0", f"{FT} resolves to 0 m per unit, {NOT_POSITIVE}{OWN}"),
    ("FOOT", None, True, R("double", min_inclusive="0"),
     f"{FT} could not be resolved to a metres-per-unit scale; {UNRESOLVED}{OWN}"),
    ("SQUARE FOOT", "0.", True, "0", f"{SQFT} resolves to 0 SI units per unit, {NOT_POSITIVE}{OWN}"),
    ("FOOT", "EXA", False, R("double", min_inclusive="0"),
     f"IfcSIUnit (LENGTHUNIT, prefix=EXA, name=METRE, #5) resolves to 1000000000000000000 m per unit, {OUTSIDE_FLOAT}"),
])
def test_a_broken_unit_of_any_type_is_refused_in_both_modes(unit, factor, own, requirement, why):
    model, unit_type = unit_model(unit, factor, "2.", own)
    doc = ids_doc([spec("values", [entity("IFCWALL")], [prop("P", "V", requirement)])])
    with pytest.raises(core.IdsUnitError) as e:
        core.validate_ids(model, [doc])
    assert e.value.unit_type == unit_type
    assert str(e.value).startswith(f"IDS requirement needs unit type {unit_type}, which the model declares in a "
                                   f"unit that is refused: {why}")
    assert str(e.value).endswith(" (SI is never assumed)")
    r = core.validate_ids(model, [doc], on_unsupported="mark")
    assert r["specs"]["status"] == ["unsupported"]
    [feature] = r["specs"]["unsupported_feature"]
    assert feature.startswith(f"unit:{unit_type}: {why}")
    # A sound factor converts: 2 units of it are the value the requirement asks for.
    sound = {"FOOT": "0.3048", "SQUARE FOOT": "0.09290304", "DEGREE": "0.0174532925199433"}[unit]
    model, _ = unit_model(unit, sound, "2.", own)
    doc = ids_doc([spec("values", [entity("IFCWALL")], [prop("P", "V", str(2 * float(sound)))])])
    assert core.validate_ids(model, [doc])["specs"]["status"] == ["pass"]


def own_unit_model(measure, value, unit, project=False):
    """A wall whose property V is measure(value) in its own unit #5 (`unit`: the record's text,
    with #1 an SI metre, #2 an SI second and #4 dimensional exponents to refer to, #24 those of
    a length and #25 those of a power, the derived unit elements #16 kW, #17 m, #18 s-1, #19 m2,
    #20 mm, #21 mm3, #22 kW2, and #23 a measure of 1 kW); the project declares metres and square
    metres, and with `project` #5 too, as the unit of V's measure in place of V's own."""
    return step_model([
        "#1=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);", "#2=IFCSIUNIT(*,.TIMEUNIT.,$,.SECOND.);",
        "#3=IFCSIUNIT(*,.AREAUNIT.,$,.SQUARE_METRE.);", "#4=IFCDIMENSIONALEXPONENTS(0,0,0,0,0,0,0);",
        f"#5={unit};", "#6=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#1);",
        "#8=IFCMEASUREWITHUNIT(IFCTIMEMEASURE(60.),#2);", "#9=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.),#1);",
        "#14=IFCSIUNIT(*,.POWERUNIT.,.KILO.,.WATT.);", "#15=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);",
        "#16=IFCDERIVEDUNITELEMENT(#14,1);", "#17=IFCDERIVEDUNITELEMENT(#1,1);",
        "#18=IFCDERIVEDUNITELEMENT(#2,-1);", "#19=IFCDERIVEDUNITELEMENT(#1,2);",
        "#20=IFCDERIVEDUNITELEMENT(#15,1);", "#21=IFCDERIVEDUNITELEMENT(#15,3);",
        "#22=IFCDERIVEDUNITELEMENT(#14,2);", "#23=IFCMEASUREWITHUNIT(IFCPOWERMEASURE(1.),#14);",
        "#24=IFCDIMENSIONALEXPONENTS(1,0,0,0,0,0,0);", "#25=IFCDIMENSIONALEXPONENTS(2,1,-3,0,0,0,0);",
        f"#7=IFCUNITASSIGNMENT((#1,#3{',#5' if project else ''}));",
        "#10=IFCWALL('0000000000000000000010',$,'a',$,$,$,$,$,.SOLIDWALL.);",
        "#11=IFCPROPERTYSET('0000000000000000000011',$,'P',$,(#12));",
        f"#12=IFCPROPERTYSINGLEVALUE('V',$,{measure}({value}),{'$' if project else '#5'});",
        "#13=IFCRELDEFINESBYPROPERTIES('0000000000000000000013',$,$,$,(#10),#11);",
    ])


MINUTE = "IFCCONVERSIONBASEDUNIT(#4,.TIMEUNIT.,'MINUTE',#8)"
FOOT = "IFCCONVERSIONBASEDUNIT(#4,.LENGTHUNIT.,'FOOT',#6)"


def user_defined(*elements):
    return f"IFCDERIVEDUNIT(({','.join(elements)}),.USERDEFINED.,$)"


USER_DEFINED = "IfcDerivedUnit (USERDEFINED, #5)"
# Derived units whose elements measure another kind than their declared type, with a requirement
# their values would meet if converted by the elements.
OTHER_ELEMENTS = [
    ("IFCMASSDENSITYMEASURE", "IFCDERIVEDUNIT((#21),.MASSDENSITYUNIT.,$)", "2e-09",
     "IfcDerivedUnit (MASSDENSITYUNIT, #5) measures m3, not MASSDENSITYUNIT"),
    ("IFCTHERMALTRANSMITTANCEMEASURE", "IFCDERIVEDUNIT((#22),.THERMALTRANSMITTANCEUNIT.,$)", "2000000",
     "IfcDerivedUnit (THERMALTRANSMITTANCEUNIT, #5) measures m4·kg2·s-6, not THERMALTRANSMITTANCEUNIT"),
]


def measured_unit_type(measure):
    return measure.replace("IFC", "", 1).replace("MEASURE", "UNIT")


# A value's own unit of another type than its measure converts nothing, whatever its factor: the
# value would otherwise meet the requirement.
@pytest.mark.parametrize("measure, unit, requirement, why", [
    ("IFCLENGTHMEASURE", MINUTE, "120", "IfcConversionBasedUnit (TIMEUNIT, name=MINUTE, #5) measures TIMEUNIT, "
     "not LENGTHUNIT"),
    ("IFCAREAMEASURE", FOOT, "0.6096", "IfcConversionBasedUnit (LENGTHUNIT, name=FOOT, #5) measures LENGTHUNIT, "
     "not AREAUNIT"),
    # Broken as well: the type is what is wrong with it for this value.
    ("IFCAREAMEASURE", "IFCCONVERSIONBASEDUNIT(#4,.LENGTHUNIT.,'FOOT',#9)", "0", "IfcConversionBasedUnit "
     "(LENGTHUNIT, name=FOOT, #5) measures LENGTHUNIT, not AREAUNIT"),
    ("IFCAREAMEASURE", "IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.)", "0.002",
     "IfcSIUnit (LENGTHUNIT, prefix=MILLI, name=METRE, #5) measures LENGTHUNIT, not AREAUNIT"),
    # A unit of a user-defined type is of the kind its parts measure.
    ("IFCLENGTHMEASURE", user_defined("#16"), "2000", f"{USER_DEFINED} measures m2·kg·s-3, not LENGTHUNIT"),
    ("IFCLENGTHMEASURE", user_defined("#17", "#18"), "2", f"{USER_DEFINED} measures m·s-1, not LENGTHUNIT"),
    ("IFCLENGTHMEASURE", user_defined("#19"), "2", f"{USER_DEFINED} measures m2, not LENGTHUNIT"),
    ("IFCLENGTHMEASURE", "IFCCONVERSIONBASEDUNIT(#25,.USERDEFINED.,'KW',#23)", "2000",
     "IfcConversionBasedUnit (USERDEFINED, name=KW, #5) measures m2·kg·s-3, not LENGTHUNIT"),
    # Its Dimensions say its kind too: a factor of another kind makes it no unit at all.
    ("IFCTIMEMEASURE", "IFCCONVERSIONBASEDUNIT(#24,.USERDEFINED.,'MIN',#8)", "120",
     "IfcConversionBasedUnit (USERDEFINED, name=MIN, #5) could not be resolved to a scale in SI units: #5 "
     "(USERDEFINED): ConversionFactor unit #2 measures s, not m as its Dimensions say"),
    # A declared type is of the kind its elements measure too.
    *OTHER_ELEMENTS,
])
def test_an_own_unit_of_another_type_is_refused_in_both_modes(measure, unit, requirement, why):
    doc = ids_doc([spec("values", [entity("IFCWALL")], [prop("P", "V", requirement)])])
    model = own_unit_model(measure, "2.", unit)
    unit_type = measured_unit_type(measure)
    why += OWN
    with pytest.raises(core.IdsUnitError) as e:
        core.validate_ids(model, [doc])
    assert e.value.unit_type == unit_type
    assert str(e.value) == (f"IDS requirement needs unit type {unit_type}, which the model declares in a unit that "
                            f"is refused: {why} (SI is never assumed)")
    r = core.validate_ids(model, [doc], on_unsupported="mark")
    assert r["specs"]["status"] == ["unsupported"]
    assert r["specs"]["unsupported_feature"] == [f"unit:{unit_type}: {why}"]


# A unit whose parts measure what the measure measures converts, whether its type is
# user-defined or the measure's own.
@pytest.mark.parametrize("measure, unit, converted", [
    ("IFCLENGTHMEASURE", user_defined("#17"), 2.0),
    ("IFCLENGTHMEASURE", user_defined("#20"), 0.002),
    ("IFCAREAMEASURE", user_defined("#19"), 2.0),
    ("IFCAREAMEASURE", user_defined("#17", "#20"), 0.002),
    ("IFCLENGTHMEASURE", "IFCCONVERSIONBASEDUNIT(#24,.USERDEFINED.,'FOOT',#6)", 0.6096),
    ("IFCTIMEMEASURE", "IFCCONVERSIONBASEDUNIT($,.USERDEFINED.,'MIN',#8)", 120.0),
    ("IFCLINEARVELOCITYMEASURE", "IFCDERIVEDUNIT((#17,#18),.LINEARVELOCITYUNIT.,$)", 2.0),
])
def test_an_own_unit_made_of_the_measures_kind_converts(measure, unit, converted):
    doc = ids_doc([spec("v", [entity("IFCWALL")], [prop("P", "V", repr(converted))])])
    assert core.validate_ids(own_unit_model(measure, "2.", unit), [doc])["specs"]["status"] == ["pass"]


@pytest.mark.parametrize("measure, unit, requirement, why", OTHER_ELEMENTS)
def test_a_project_unit_whose_elements_measure_another_kind_is_refused(measure, unit, requirement, why):
    doc = ids_doc([spec("values", [entity("IFCWALL")], [prop("P", "V", requirement)])])
    model = own_unit_model(measure, "2.", unit, project=True)
    with pytest.raises(core.IdsUnitError) as e:
        core.validate_ids(model, [doc])
    unit_type = measured_unit_type(measure)
    assert str(e.value) == (f"IDS requirement needs unit type {unit_type}, which the model declares in a unit that "
                            f"is refused: {why} (SI is never assumed)")


# Far prefixes of metres as a value's own unit convert: the value is never meshed, so the
# geometry's range of length scales does not apply to it.
@pytest.mark.parametrize("prefix, factor", [("PETA", 1e15), ("EXA", 1e18), ("FEMTO", 1e-15), ("ATTO", 1e-18)])
def test_an_own_unit_of_any_sound_prefix_converts(prefix, factor):
    model = own_unit_model("IFCLENGTHMEASURE", "2.", f"IFCSIUNIT(*,.LENGTHUNIT.,.{prefix}.,.METRE.)")
    near = R("double", min_inclusive=repr(1.999 * factor), max_inclusive=repr(2.001 * factor))
    doc = ids_doc([spec("near", [entity("IFCWALL")], [prop("P", "V", near)]),
                   spec("unconverted", [entity("IFCWALL")], [prop("P", "V", "2")])])
    r = core.validate_ids(model, [doc])
    assert r["specs"]["status"] == ["pass", "fail"]
    assert not any("REFUSED" in w for w in r["warnings"])


def test_unsupported_encoding_ends_the_call_in_both_modes():
    doc = NAMED.replace(b'encoding="UTF-8"', b'encoding="ISO-8859-1"').replace(b">test<", b">t\xe9st<")
    for mode in ("raise", "mark"):
        with pytest.raises(core.IdsUnsupportedError) as e:
            core.validate_ids(MODEL, [doc], on_unsupported=mode)
        assert e.value.feature.startswith("xml-encoding:")


# ---- real documents ---------------------------------------------------------------------------

def test_wooden_windows(testdata):
    ids_path = testdata / "ids" / "IDS_wooden-windows.ids"
    model = testdata / "ids" / "IDS_wooden-windows_IFC.ifc"
    r = core.validate_ids(model, [ids_path.read_bytes()], ifctester_json=True,
                          json_filepath=str(model))
    s = r["specs"]
    # IfcTester's verdicts on the pair.
    assert s["status"] == ["fail", "fail", "pass", "fail", "pass", "pass"]
    assert s["applicable"] == [6, 6, 1, 2, 1, 1]
    doc = json.loads(r["ifctester_json"][0])
    assert doc["title"] == "Wooden Windows" and doc["filename"] == model.name
    assert doc["total_specifications_pass"] == 3
    assert doc["specifications"][3]["percent_checks_pass"] == 60


def test_parts_of_aggregates_are_contained_where_their_whole_is(tmp_path):
    from ids_fixtures import aggregate_parts_records, beams_in_storey_ids
    path = tmp_path / "parts.ifc"
    path.write_bytes(step_model(aggregate_parts_records()))
    r = core.validate_ids(path, [beams_in_storey_ids()])
    e = r["elements"]
    # Parts one and two levels below a contained assembly pass; a beam in a space that is only
    # aggregated has no container, nor has a beam whose wholes aggregate each other.
    assert dict(zip(e["step_id"], e["status"])) == {11: "pass", 13: "pass", 20: "pass", 31: "fail",
                                                     42: "fail"}


def test_a_long_report_keeps_every_cell_and_the_first_error_in_order():
    """Enough walls for the specifications to be evaluated in pieces side by side and for the
    report's text columns to be coded in stretches: each cell is its own wall's text, equal texts
    are one str, and the error raised is that of the first specification in order, though a later
    one fails at the first wall and the earlier one only near the end."""
    n = 40000
    walls = [f"#{10 + i}=IFCWALL('{i:022d}',$,{'$' if i % 7 == 0 else repr(f'w{i % 997}')},$,$,$,$,"
             f"{'$' if i % 5 == 0 else repr(f't{i}')},$);" for i in range(n)]
    late = ",".join(f"#{10 + i}" for i in range(n - 100, n))
    every = ",".join(f"#{10 + i}" for i in range(n))
    model = step_model(walls + [
        "#1=IFCELEMENTQUANTITY('0000000000000000000001',$,'Q',$,$,(#2));",
        "#2=IFCQUANTITYLENGTH('Length',$,$,2.5,$);",
        f"#3=IFCRELDEFINESBYPROPERTIES('0000000000000000000003',$,$,$,({late}),#1);",
        "#4=IFCELEMENTQUANTITY('0000000000000000000004',$,'A',$,$,(#5));",
        "#5=IFCQUANTITYAREA('Area',$,$,3.,$);",
        f"#6=IFCRELDEFINESBYPROPERTIES('0000000000000000000006',$,$,$,({every}),#4);",
    ])
    doc = ids_doc([
        spec("lengths", [entity("IFCWALL")], [prop("Q", "Length", "2.5", card="optional")]),
        spec("areas", [entity("IFCWALL")], [prop("A", "Area", "3")]),
        spec("names", [entity("IFCWALL")], [attribute("Name")]),
        spec("tags", [entity("IFCWALL")], [attribute("Tag")]),
    ])
    with pytest.raises(core.IdsUnitError) as e:
        core.validate_ids(model, [doc])
    assert e.value.unit_type == "LENGTHUNIT"

    r = core.validate_ids(model, [doc], on_unsupported="mark")
    assert r["specs"]["status"] == ["unsupported", "unsupported", "fail", "fail"]
    el = r["elements"]
    names = [None if i % 7 == 0 else f"w{i % 997}" for i in range(n)]
    tags = [None if i % 5 == 0 else f"t{i}" for i in range(n)]
    assert el["spec_index"] == [2] * n + [3] * n
    assert el["guid"] == [f"{i:022d}" for i in range(n)] * 2
    assert el["name"] == names * 2 and el["tag"] == tags * 2
    assert el["status"] == [("fail" if x is None else "pass") for x in names + tags]
    for column in (el["name"], el["guid"], el["status"]):
        assert len({id(x) for x in column}) == len(set(column))


def test_a_long_universe_is_in_the_order_of_the_ids_whatever_the_file_order():
    """Enough walls and slabs for an applicable set to be sorted in pieces side by side: the
    records are written in a scrambled order of their ids, the two classes interleaved, and the
    rows come in the order of the ids, each entity once, for an entity facet naming one class and
    for an attribute facet that takes in both."""
    n = 90000
    order = [(i * 7919) % n for i in range(n)]  # every id once, scrambled
    records = [f"#{10 + k}=IFCWALL('{k:022d}',$,'w',$,$,$,$,$,$);" if k % 3 else
               f"#{10 + k}=IFCSLAB('{k:022d}',$,'s',$,$,$,$,$,$);" for k in order]
    doc = ids_doc([
        spec("walls", [entity("IFCWALL")], card="optional"),
        spec("named", [attribute("Name")], card="optional"),
    ])
    r = core.validate_ids(step_model(records), [doc])
    el = r["elements"]
    walls = [10 + k for k in range(n) if k % 3]
    assert el["step_id"] == walls + [10 + k for k in range(n)]
    assert el["spec_index"] == [0] * len(walls) + [1] * n


@pytest.mark.parametrize("schema", ["IFC4", "IFC2X3"])
def test_the_first_relationship_in_the_file_wins_across_a_long_model(schema):
    """A model long enough for its relationships to be read in pieces side by side: a wall
    contained (or aggregated, or given a material) twice keeps the parent (the material) of the
    relationship met first, whether that one lies before or after the other in the file's pieces."""
    filler = [f"#{100 + i}=IFCCARTESIANPOINT((0.,0.,{i}.));" for i in range(140000)]
    kind = ",$" if schema == "IFC4" else ""
    head = [
        "#1=IFCBUILDINGSTOREY('0000000000000000000001',$,'s',$,$,$,$,$,$,$);",
        "#2=IFCSPACE('0000000000000000000002',$,'r',$,$,$,$,$,$,$,$);",
        f"#3=IFCWALL('0000000000000000000003',$,'a',$,$,$,$,${kind});",
        f"#4=IFCWALL('0000000000000000000004',$,'b',$,$,$,$,${kind});",
        "#10=IFCRELCONTAINEDINSPATIALSTRUCTURE('0000000000000000000010',$,$,$,(#3),#1);",
        "#11=IFCRELAGGREGATES('0000000000000000000011',$,$,$,#2,(#4));",
        f"#20=IFCMATERIAL('A'{',$,$' if schema == 'IFC4' else ''});",
        f"#21=IFCMATERIAL('B'{',$,$' if schema == 'IFC4' else ''});",
        "#22=IFCRELASSOCIATESMATERIAL('0000000000000000000022',$,$,$,(#3),#20);",
    ]
    tail = [
        "#90=IFCRELCONTAINEDINSPATIALSTRUCTURE('0000000000000000000090',$,$,$,(#3),#2);",
        "#91=IFCRELAGGREGATES('0000000000000000000091',$,$,$,#1,(#4));",
        "#92=IFCRELCONTAINEDINSPATIALSTRUCTURE('0000000000000000000092',$,$,$,(#4),#1);",
        "#93=IFCRELCONTAINEDINSPATIALSTRUCTURE('0000000000000000000093',$,$,$,(#4),#2);",
        "#94=IFCRELASSOCIATESMATERIAL('0000000000000000000094',$,$,$,(#3,#4),#21);",
    ]
    doc = ids_doc([
        spec("contained", [entity("IFCWALL")],
             [part_of("IFCBUILDINGSTOREY", relation="IFCRELCONTAINEDINSPATIALSTRUCTURE")],
             card="optional"),
        spec("aggregated", [entity("IFCWALL")], [part_of("IFCSPACE", relation="IFCRELAGGREGATES")],
             card="optional"),
        spec("material", [entity("IFCWALL")], [material("A")], card="optional"),
    ])
    r = core.validate_ids(step_model(head + filler + tail, schema), [doc])
    el = r["elements"]
    assert list(zip(el["spec_index"], el["step_id"], el["status"])) == [
        (0, 3, "pass"), (0, 4, "pass"), (1, 3, "fail"), (1, 4, "pass"), (2, 3, "pass"), (2, 4, "fail")]


def test_a_long_document_holds_the_state_of_a_few_specifications_at_once():
    """A document of many specifications (with wide universes: a facet other than an entity
    first) is evaluated holding the universes and applicable sets of a bounded number of them at
    once, the same for 300 as for 1,200; its rows are those of each specification on its own, in
    order, and the error raised is the first in order, though a later specification meets
    another."""
    if not hasattr(core, "_ids_plans_held_at_once"):
        pytest.skip("needs the fault-injection build")
    model = step_model(WALLS + [
        "#20=IFCELEMENTQUANTITY('0000000000000000000020',$,'A',$,$,(#21,#22));",
        "#21=IFCQUANTITYAREA('Area',$,$,3.,$);",
        "#22=IFCQUANTITYVOLUME('Volume',$,$,4.,$);",
        "#23=IFCRELDEFINESBYPROPERTIES('0000000000000000000023',$,$,$,(#10),#20);",
    ])
    cycle = [
        spec("named", [entity("IFCWALL")], [attribute("Name", "a")]),
        spec("by name", [attribute("Name")], [attribute("Tag")], card="optional"),
        spec("by quantity", [prop("Q", "Length")], [attribute("Name", "b")], card="optional"),
    ]
    area = spec("area", [entity("IFCWALL")], [prop("A", "Area", "3")])
    volume = spec("volume", [entity("IFCWALL")], [prop("A", "Volume", "4")])
    one = {}
    for k, s in enumerate(cycle):
        r = core.validate_ids(model, [ids_doc([s])])
        one[k] = (r["specs"]["status"][0], [(e, st) for e, st in zip(r["elements"]["step_id"], r["elements"]["status"])],
                  [(e, q) for e, q in zip(r["failures"]["step_id"], r["failures"]["requirement_index"])])

    held = []
    for n in (300, 1200):
        specs = [cycle[i % 3] for i in range(n)]
        specs[100], specs[250] = area, volume
        doc = ids_doc(specs)
        core._ids_plans_held_at_once()
        with pytest.raises(core.IdsUnitError) as e:
            core.validate_ids(model, [doc])
        assert e.value.unit_type == "AREAUNIT"
        r = core.validate_ids(model, [doc], on_unsupported="mark")
        held.append(core._ids_plans_held_at_once())
        s, el, fl = r["specs"], r["elements"], r["failures"]
        assert s["spec_index"] == list(range(n))
        assert [s["unsupported_feature"][100], s["unsupported_feature"][250]] == ["unit:AREAUNIT", "unit:VOLUMEUNIT"]
        others = [i for i in range(n) if i not in (100, 250)]
        assert [s["status"][i] for i in others] == [one[i % 3][0] for i in others]
        assert list(zip(el["spec_index"], el["step_id"], el["status"])) == [
            (i, e, st) for i in others for e, st in one[i % 3][1]]
        assert list(zip(fl["spec_index"], fl["step_id"], fl["requirement_index"])) == [
            (i, e, q) for i in others for e, q in one[i % 3][2]]
    assert held[0] == held[1] < 300, held
