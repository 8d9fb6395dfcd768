"""Units the geometry cannot measure with besides a broken length scale: a plane-angle unit that
does not resolve, and a length unit that the readers report as ignored. Every geometry call
refuses the model naming the unit record and why, as it refuses a broken length unit; the reading
calls warn; a sound unit beside a broken one still measures."""
import math

import pytest

import ids_fixtures
import mesh_fixtures as mf
from test_length_unit_refusal import geometry_calls

NOT_POSITIVE = "which is not a finite positive number"
DEGREE = "IfcConversionBasedUnit (PLANEANGLEUNIT, name=DEGREE, #{a})"
PROXIES_IDS = ids_fixtures.ids_doc([ids_fixtures.spec("proxies", [ids_fixtures.entity("IFCBUILDINGELEMENTPROXY")])])


def revolved_model(angle_unit=None, length_unit="IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.)", sound_angle=False):
    """A proxy revolved by 90 about the y axis (a 0.4 x 0.2 rectangle 2 from the axis) and an
    extruded box. `angle_unit`: the factor text of a DEGREE unit (None: its factor is missing; an
    IFC record: that record as the plane-angle unit); `length_unit`: the length unit record (#1);
    `sound_angle`: a degree of the right factor follows in the assignment. Returns the model and
    the angle unit's id."""
    m = mf.Model()
    m.lines[0] = f"#1={length_unit};"
    rad = m.add("IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.)")
    dims = m.add("IFCDIMENSIONALEXPONENTS(0,0,0,0,0,0,0)")
    if angle_unit is None:
        angle = m.add(f"IFCCONVERSIONBASEDUNIT(#{dims},.PLANEANGLEUNIT.,'DEGREE',$)")
    elif angle_unit.startswith("IFC"):
        angle = m.add(angle_unit)
    else:
        measure = m.add(f"IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE({angle_unit}),#{rad})")
        angle = m.add(f"IFCCONVERSIONBASEDUNIT(#{dims},.PLANEANGLEUNIT.,'DEGREE',#{measure})")
    units = [1, angle]
    if sound_angle:
        measure = m.add(f"IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(0.0174532925199433),#{rad})")
        units.append(m.add(f"IFCCONVERSIONBASEDUNIT(#{dims},.PLANEANGLEUNIT.,'DEGREE',#{measure})"))
    ua = next(i for i, line in enumerate(m.lines) if "IFCUNITASSIGNMENT" in line)
    m.lines[ua] = m.lines[ua].split("=")[0] + "=IFCUNITASSIGNMENT(({}));".format(",".join(f"#{u}" for u in units))
    pos = m.add(f"IFCAXIS2PLACEMENT2D(#{m.add('IFCCARTESIANPOINT((2.,0.1))')},$)")
    rect = m.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,#{pos},0.4,0.2)")
    axis = m.add(f"IFCAXIS1PLACEMENT(#{m.point(0.0, 0.0, 0.0)},#{m.add('IFCDIRECTION((0.,1.,0.))')})")
    solid = m.add(f"IFCREVOLVEDAREASOLID(#{rect},$,#{axis},90.)")
    m.proxy("A", m.placement(), m.body(solid))
    m.extruded_proxy("B", m.add("IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.)"), x=10.0)
    return m, angle


def quarter_volume(steps=8):
    # The rectangle's area times its centroid radius, over `steps` planar steps of a quarter turn.
    return 0.08 * 2.0 * steps * math.sin(math.pi / 2 / steps)


# (plane-angle factor or unit record, length unit record) -> the refused unit's kind and why
# ({a}: the plane-angle unit's id).
REFUSED = {
    "degree of factor 0": ("0.", None, "plane-angle", f"{DEGREE} resolves to 0 SI units per unit, {NOT_POSITIVE}"),
    "negative degree": ("-0.0174532925199433", None, "plane-angle",
                        f"{DEGREE} resolves to -0.0174532925199433 SI units per unit, {NOT_POSITIVE}"),
    "degree without a factor": (None, None, "plane-angle",
                                f"{DEGREE} could not be resolved to a scale in SI units; its ConversionFactor "
                                "→ IfcMeasureWithUnit → IfcSIUnit chain is missing or malformed"),
    # A factor of another kind than angles, whatever it is declared as.
    "degree of a factor in metres": ("IFCCONVERSIONBASEDUNIT(#9,.PLANEANGLEUNIT.,'DEGREE',#95)", None, "plane-angle",
                                     f"{DEGREE} measures m, not PLANEANGLEUNIT"),
    "degree as an SI name": ("IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.DEGREE.)", None, "plane-angle",
                             "IfcSIUnit (PLANEANGLEUNIT, name=DEGREE, #{a}) could not be resolved to a scale in SI "
                             "units: #{a}: unknown IfcSIUnitName DEGREE"),
    "angle with an offset": ("IFCCONVERSIONBASEDUNITWITHOFFSET(#9,.PLANEANGLEUNIT.,'GON',#97,5.)", None,
                             "plane-angle", "IfcConversionBasedUnit (PLANEANGLEUNIT, name=GON, #{a}) resolves to "
                             "0.015707963267949 SI units per unit with an offset of 5 SI units, which has no scale "
                             "to turn by"),
    "length prefix FOO": ("0.0174532925199433", "IFCSIUNIT(*,.LENGTHUNIT.,.FOO.,.METRE.)", "length",
                          "IfcSIUnit (LENGTHUNIT, prefix=FOO, name=METRE, #1) has an unrecognised IfcSIPrefix FOO, "
                          "which cannot be converted to metres"),
    "length name $": ("0.0174532925199433", "IFCSIUNIT(*,.LENGTHUNIT.,$,$)", "length",
                      "IfcSIUnit (LENGTHUNIT, name=, #1) has no IfcSIUnitName, so it is not a length unit"),
    # A prefix written where the name stands names no SI unit at all.
    "length named MILLI": ("0.0174532925199433", "IFCSIUNIT(*,.LENGTHUNIT.,$,.MILLI.)", "length",
                           "IfcSIUnit (LENGTHUNIT, name=MILLI, #1) could not be resolved to a metres-per-unit scale: "
                           "#1: unknown IfcSIUnitName MILLI"),
    "length named SECOND": ("0.0174532925199433", "IFCSIUNIT(*,.LENGTHUNIT.,$,.SECOND.)", "length",
                            "IfcSIUnit (LENGTHUNIT, name=SECOND, #1) has an IfcSIUnitName of SECOND, which is not a "
                            "length unit"),
    "length without a factor": ("0.0174532925199433", "IFCCONVERSIONBASEDUNIT(#3,.LENGTHUNIT.,'FOOT',$)", "length",
                                "IfcConversionBasedUnit (LENGTHUNIT, name=FOOT, #1) could not be resolved to a "
                                "metres-per-unit scale; its ConversionFactor → IfcMeasureWithUnit → IfcSIUnit chain "
                                "is missing or malformed"),
    "length with an offset": ("0.0174532925199433", "IFCCONVERSIONBASEDUNITWITHOFFSET(#3,.LENGTHUNIT.,'FOOT',#99,5.)",
                              "length", "IfcConversionBasedUnit (LENGTHUNIT, name=FOOT, #1) resolves to 0.3048 m per "
                              "unit with an offset of 5 m, which has no metres-per-unit scale"),
    "context-dependent length": ("0.0174532925199433", "IFCCONTEXTDEPENDENTUNIT(#3,.LENGTHUNIT.,'BRICK')", "length",
                                 "IfcContextDependentUnit (LENGTHUNIT, #1) could not be resolved to a metres-per-unit "
                                 "scale: #1: IfcContextDependentUnit is not supported"),
    "derived length of seconds": ("0.0174532925199433", "IFCDERIVEDUNIT((#91),.LENGTHUNIT.,$)", "length",
                                  "IfcDerivedUnit (LENGTHUNIT, #1) measures s, not LENGTHUNIT"),
}
# Properties of 2 in the project's length unit and 90 in its plane-angle unit on both proxies, and
# requirements that they are 2 mm and a quarter turn.
LENGTH_IDS = ids_fixtures.ids_doc([ids_fixtures.spec("length", [ids_fixtures.entity("IFCBUILDINGELEMENTPROXY")],
                                                     [ids_fixtures.prop("P", "L", "0.002")])])
ANGLE_IDS = ids_fixtures.ids_doc([ids_fixtures.spec("angle", [ids_fixtures.entity("IFCBUILDINGELEMENTPROXY")],
                                                    [ids_fixtures.prop("P", "A", repr(math.pi / 2))])])


def add_length_property(m):
    proxies = ",".join(line.split("=")[0] for line in m.lines if "IFCBUILDINGELEMENTPROXY(" in line)
    m.lines.append("#80=IFCPROPERTYSINGLEVALUE('L',$,IFCLENGTHMEASURE(2.),$);")
    m.lines.append("#83=IFCPROPERTYSINGLEVALUE('A',$,IFCPLANEANGLEMEASURE(90.),$);")
    m.lines.append(f"#81=IFCPROPERTYSET('{mf.guid('P')}',$,'P',$,(#80,#83));")
    m.lines.append(f"#82=IFCRELDEFINESBYPROPERTIES('{mf.guid('RelP')}',$,$,$,({proxies}),#81);")
    # The parts of the derived length units: millimetres, and seconds.
    m.lines.append("#90=IFCDERIVEDUNITELEMENT(#92,1);")
    m.lines.append("#91=IFCDERIVEDUNITELEMENT(#89,1);")
    m.lines.append("#92=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);")
    m.lines.append("#89=IFCSIUNIT(*,.TIMEUNIT.,$,.SECOND.);")


def refused_model(case, tmp_path):
    """The model's path, the refused unit's kind and why."""
    angle, length, kind, why = REFUSED[case]
    m, a = revolved_model(angle, length or "IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.)")
    # The factors of the units with an offset.
    m.lines.append("#99=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#98);")
    m.lines.append("#98=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);")
    m.lines.append("#97=IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(0.015707963267949),#96);")
    m.lines.append("#96=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);")
    # A degree's factor in a unit of a user-defined type made of metres.
    m.lines.append("#95=IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(0.0174532925199433),#94);")
    m.lines.append("#94=IFCDERIVEDUNIT((#93),.USERDEFINED.,$);")
    m.lines.append("#93=IFCDERIVEDUNITELEMENT(#98,1);")
    add_length_property(m)
    return m.write(tmp_path / "units.ifc"), kind, why.replace("{a}", str(a))


@pytest.mark.parametrize("case", REFUSED)
def test_every_geometry_call_refuses_a_unit_it_cannot_measure_with(core, tmp_path, case):
    path, kind, why = refused_model(case, tmp_path)
    for name, call in geometry_calls(core, path, tmp_path).items():
        with pytest.raises(core.BrenlowError) as e:
            call()
        assert f"refusing a model whose {kind} unit is broken ({path}): {why}" in str(e.value), name
        assert not (tmp_path / "out.glb").exists(), name
    assert not (tmp_path / "bundle" / "instances.parquet").exists()


@pytest.mark.parametrize("case", REFUSED)
def test_reading_calls_warn_of_a_unit_the_geometry_refuses(core, tmp_path, case):
    path, kind, why = refused_model(case, tmp_path)
    index = core.index_ifc(path)
    ids = core.validate_ids(path, [PROXIES_IDS])
    if kind == "plane-angle":
        # The length unit is sound and kept.
        assert index["unit_scale"] == 1.0
        tail = "; the unit is REFUSED, and the geometry calls refuse the model."
        assert [w for w in index["warnings"] if "REFUSED" in w] == [why + tail]
    else:
        # One warning for the refused unit, also when it was ignored: it says that the geometry
        # refuses it and that unit_scale is left unset.
        assert index["unit_scale"] is None
        tail = "; the unit is REFUSED. unit_scale is left unset, and the geometry calls refuse the model."
        assert [w for w in index["warnings"] if "LENGTHUNIT" in w or "unit_scale" in w] == [why + tail]
        for call in (core.extract_materials, core.extract_all):
            assert [w for w in call(path)["warnings"] if "REFUSED" in w] == [why + tail]
    assert [w for w in ids["warnings"] if "REFUSED" in w] == [why + tail]
    # IDS converts nothing with the unit the geometry refuses, and names it alike.
    unit_type, doc = ("PLANEANGLEUNIT", ANGLE_IDS) if kind == "plane-angle" else ("LENGTHUNIT", LENGTH_IDS)
    with pytest.raises(core.IdsUnitError) as e:
        core.validate_ids(path, [doc])
    assert str(e.value) == (f"IDS requirement needs unit type {unit_type}, which the model declares in a unit "
                            f"that is refused: {why} (SI is never assumed)")


def test_a_derived_length_unit_measures_by_its_elements_in_every_call(core, tmp_path):
    # Millimetres, declared a length unit by a derived unit: 2 is 0.002 m to IDS, and the box of
    # side 1 is 1 mm to the geometry and index_ifc.
    m, _ = revolved_model("0.0174532925199433", "IFCDERIVEDUNIT((#90),.LENGTHUNIT.,$)")
    add_length_property(m)
    path = m.write(tmp_path / "units.ifc")
    index = core.index_ifc(path)
    assert index["unit_scale"] == pytest.approx(0.001)
    assert not any("LENGTHUNIT" in w or "unit_scale" in w for w in index["warnings"])
    q = core.mesh_qto(path)
    assert q["volume_m3"][q["guid"].index(mf.guid("B"))] == pytest.approx(1e-9, rel=1e-5)
    assert core.validate_ids(path, [LENGTH_IDS, ANGLE_IDS])["specs"]["status"] == ["pass", "pass"]


@pytest.mark.parametrize("angle, sound_after", [("0.0174532925199433", False), ("0.", True), (None, True)])
def test_a_sound_degree_turns_a_quarter(core, tmp_path, angle, sound_after):
    # A sound degree, alone or after a broken one in the assignment, turns 90 by a quarter turn
    # (a full turn would be four times the volume), and no call refuses or warns.
    m, _ = revolved_model(angle, sound_angle=sound_after)
    path = m.write(tmp_path / "units.ifc")
    q = core.mesh_qto(path)
    a = q["guid"].index(mf.guid("A"))
    assert q["volume_m3"][a] == pytest.approx(quarter_volume(), rel=1e-4)
    assert not any("REFUSED" in w for w in core.index_ifc(path)["warnings"])
    r = core.extract_meshes(path)
    assert r["vertex_count"][r["guid"].index(mf.guid("A"))] == 9 * 4
    core.write_gltf(path, str(tmp_path / "out.glb"))
    assert (tmp_path / "out.glb").stat().st_size > 0
