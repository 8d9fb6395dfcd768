"""A length unit whose scale is not a finite positive number, is one outside the range in which a
volume of one cubic unit stays a normal single-precision number, or whose factor is missing: every
geometry call refuses the model naming the unit record and why, the reading calls report it among
their warnings, IDS converts no length with it, and a sound factor changes nothing."""
import re
import struct

import pyarrow.parquet as pq
import pytest

import ids_fixtures
import mesh_fixtures as mf
import pass_fixtures as pf

PROXIES_IDS = ids_fixtures.ids_doc([ids_fixtures.spec("proxies", [ids_fixtures.entity("IFCBUILDINGELEMENTPROXY")])])

# Factors (or SI prefixes of metres) that give no sound metres per unit, with the unit record and
# the reason every call gives for it.
NOT_POSITIVE = "which is not a finite positive number"
OUTSIDE_FLOAT = "which is finite and positive but outside the single-precision range"
FOOT = "IfcConversionBasedUnit (LENGTHUNIT, name=FOOT, #1)"
SI = "IfcSIUnit (LENGTHUNIT, prefix={}, name=METRE, #1)"
BROKEN = {
    "1.E999": f"{FOOT} resolves to inf m per unit, {NOT_POSITIVE}",
    "0.": f"{FOOT} resolves to 0 m per unit, {NOT_POSITIVE}",
    "-0.3048": f"{FOOT} resolves to -0.3048 m per unit, {NOT_POSITIVE}",
    "1.E39": f"{FOOT} resolves to 1E39 m per unit, {OUTSIDE_FLOAT}",
    "1.E308": f"{FOOT} resolves to 1E308 m per unit, {OUTSIDE_FLOAT}",
    "1.E-50": f"{FOOT} resolves to 1E-50 m per unit, {OUTSIDE_FLOAT}",
    # A cubic unit's volume would overflow or underflow single precision.
    "7.E12": f"{FOOT} resolves to 7000000000000 m per unit, {OUTSIDE_FLOAT}",
    "2.E-13": f"{FOOT} resolves to 0.0000000000002 m per unit, {OUTSIDE_FLOAT}",
    "PETA": f"{SI.format('PETA')} resolves to 1000000000000000 m per unit, {OUTSIDE_FLOAT}",
    "EXA": f"{SI.format('EXA')} resolves to 1000000000000000000 m per unit, {OUTSIDE_FLOAT}",
    "FEMTO": f"{SI.format('FEMTO')} resolves to 0.000000000000001 m per unit, {OUTSIDE_FLOAT}",
    None: f"{FOOT} could not be resolved to a metres-per-unit scale; its ConversionFactor",
}
LENGTH_IDS = ids_fixtures.ids_doc([ids_fixtures.spec("length", [ids_fixtures.entity("IFCWALL")],
                                                     [ids_fixtures.prop("Q", "Length", "0.6096")])])


def foot_model(factor, factor_unit=("IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.)",)):
    """Two proxies and a wall with a layered material and a length quantity of 2 units, in a
    conversion-based length unit of the given factor (STEP real text, metres per unit; None: the
    unit's factor is missing; an SI prefix: that prefix of metres). `factor_unit`: the records
    that make the unit the factor is given in, the last being that unit ("#{k}" in a record: the
    k-th record's id). Returns the model and the unit's id."""
    m = mf.Model()
    made = []
    for record in factor_unit:
        made.append(m.add(record.format(*made)))
    measure = m.add(f"IFCMEASUREWITHUNIT(IFCLENGTHMEASURE({factor}),#{made[-1]})")
    dims = m.add("IFCDIMENSIONALEXPONENTS(1,0,0,0,0,0,0)")
    factor_ref = f"#{measure}" if factor is not None else "$"
    m.lines[0] = f"#1=IFCCONVERSIONBASEDUNIT(#{dims},.LENGTHUNIT.,'FOOT',{factor_ref});"
    if factor is not None and factor.isalpha():
        m.lines[0] = f"#1=IFCSIUNIT(*,.LENGTHUNIT.,.{factor}.,.METRE.);"
    prof = m.add(pf.RECT.format(1, 1))
    m.extruded_proxy("A", prof, x=0)
    m.extruded_proxy("B", prof, x=5)
    wall = m.proxy("Wall", m.placement(10.0), m.body(m.extrusion(prof)), entity="IFCWALL")
    mat = m.add("IFCMATERIAL('Brick',$,$)")
    layer = m.add(f"IFCMATERIALLAYER(#{mat},0.5,$,$,$,$,$)")
    layers = m.add(f"IFCMATERIALLAYERSET((#{layer}),'Set',$)")
    m.add(f"IFCRELASSOCIATESMATERIAL('{mf.guid('Rel')}',$,$,$,(#{wall}),#{layers})")
    length = m.add("IFCQUANTITYLENGTH('Length',$,$,2.,$)")
    quantities = m.add(f"IFCELEMENTQUANTITY('{mf.guid('Q')}',$,'Q',$,$,(#{length}))")
    m.add(f"IFCRELDEFINESBYPROPERTIES('{mf.guid('RelQ')}',$,$,$,(#{wall}),#{quantities})")
    return m, 1


def geometry_calls(core, path, tmp_path):
    """Each geometry call over the model, as a thunk."""
    return {
        "extract_meshes": lambda: core.extract_meshes(path),
        "extract_meshes local": lambda: core.extract_meshes(path, frame="local"),
        "extract_mesh_one": lambda: core.extract_mesh_one(path, mf.guid("A")),
        "mesh_qto": lambda: core.mesh_qto(path),
        "analyse_drift": lambda: core.analyse_drift(path),
        "write_gltf": lambda: core.write_gltf(path, str(tmp_path / "out.glb")),
        "sample_point_cloud": lambda: core.sample_point_cloud(path, 10.0, 1),
        "iter_point_cloud": lambda: list(core.iter_point_cloud(path, 10.0, 1, 100)),
        "bundle": lambda: core.bundle(path, str(tmp_path / "bundle")),
    }


@pytest.mark.parametrize("factor", BROKEN)
def test_every_geometry_call_refuses_a_broken_length_unit(core, tmp_path, factor):
    m, _ = foot_model(factor)
    path = m.write(tmp_path / "foot.ifc")
    why = BROKEN[factor]
    for name, call in geometry_calls(core, path, tmp_path).items():
        with pytest.raises(core.BrenlowError) as e:
            call()
        assert f"refusing a model whose length unit is broken ({path}): {why}" in str(e.value)
        assert not (tmp_path / "out.glb").exists(), name
    assert not (tmp_path / "bundle" / "instances.parquet").exists()
    with pytest.raises(core.IdsUnitError) as e:
        core.validate_ids(path, [LENGTH_IDS])
    assert str(e.value).startswith("IDS requirement needs unit type LENGTHUNIT, which the model declares in a unit "
                                   f"that is refused: {why}")


@pytest.mark.parametrize("factor", BROKEN)
def test_reading_calls_report_a_broken_length_unit(core, tmp_path, factor):
    m, _ = foot_model(factor)
    path = m.write(tmp_path / "foot.ifc")
    index = core.index_ifc(path)
    assert index["unit_scale"] is None
    mats = core.extract_materials(path)
    everything = core.extract_all(path)
    ids = core.validate_ids(path, [PROXIES_IDS])
    want = (BROKEN[factor],
            "; the unit is REFUSED. unit_scale is left unset, and the geometry calls refuse the model.")
    for warnings in (index["warnings"], mats["warnings"], everything["warnings"], ids["warnings"]):
        assert sum(w.startswith(want[0]) and w.endswith(want[1]) for w in warnings) == 1
        # A number is written short, whatever its size.
        assert max(len(w) for w in warnings) < 400
    # The thickness is read as it stands, as for a model without a length unit, never as inf or NaN.
    assert mats["layer_thickness_mm"] == [500.0]


def test_the_range_the_refusal_states_measures_every_quantity(core, tmp_path):
    m, _ = foot_model("1.E39")
    with pytest.raises(core.BrenlowError) as e:
        core.mesh_qto(m.write(tmp_path / "foot.ifc"))
    lo, hi = re.search(r"\(about (\S+) to ([^\s,)]+)", str(e.value)).groups()
    # The two ends, and TERA and PICO metres: volumes, areas and coordinates in metres are finite,
    # non-zero and exact to single precision.
    for factor in (lo, hi, "1.E12", "1.E-12"):
        m, _ = foot_model(factor)
        path = m.write(tmp_path / "foot.ifc")
        s = float(factor)
        q = core.mesh_qto(path)
        a = q["guid"].index(mf.guid("A"))
        assert q["volume_m3"][a] == pytest.approx(s ** 3, rel=1e-5, abs=0), factor
        assert q["volume_reliable"][a]
        assert q["surface_area_m2"][a] == pytest.approx(6 * s ** 2, rel=1e-5, abs=0)
        r = core.extract_meshes(path)
        b = r["guid"].index(mf.guid("B"))
        xs = struct.unpack(f"<{3 * r['vertex_count'][b]}f", r["vertices"][b])[0::3]
        # Its width, whatever shift a far model's coordinates get.
        assert max(xs) - min(xs) == pytest.approx(s, rel=1e-5, abs=0)


def test_a_sound_factor_gives_its_scale_and_no_warning(core, tmp_path):
    m, _ = foot_model("0.3048")
    path = m.write(tmp_path / "foot.ifc")
    index = core.index_ifc(path)
    assert index["unit_scale"] == 0.3048
    warnings = index["warnings"] + core.extract_materials(path)["warnings"]
    assert not any("REFUSED" in w for w in warnings + core.validate_ids(path, [PROXIES_IDS])["warnings"])
    assert core.validate_ids(path, [LENGTH_IDS])["specs"]["status"] == ["pass"]
    r = core.extract_meshes(path)
    b = r["guid"].index(mf.guid("B"))
    xs = struct.unpack(f"<{3 * r['vertex_count'][b]}f", r["vertices"][b])[0::3]
    assert (min(xs), max(xs)) == pytest.approx((4.5 * 0.3048, 5.5 * 0.3048))
    for call in geometry_calls(core, path, tmp_path).values():
        call()


KW = "IFCSIUNIT(*,.POWERUNIT.,.KILO.,.WATT.)"
METRE = "IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.)"
MM = "IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.)"
KILOWATTS = f"{FOOT} measures m2·kg·s-3, not LENGTHUNIT"
# The unit a foot's factor of 0.3048 is given in (the records that make it, as foot_model takes
# them), and the foot's metres per unit; or, where the factor measures another kind than length
# (whatever it is declared as) or does not resolve, why the foot is refused ({unit}: the factor
# unit's id).
FACTOR_UNITS = {
    "an SI power unit": ([KW], KILOWATTS),
    "kilowatts of a user-defined type": ([KW, "IFCDERIVEDUNITELEMENT(#{0},1)", "IFCDERIVEDUNIT((#{1}),.USERDEFINED.,$)"],
                                         KILOWATTS),
    "kilowatts declared a thermal transmittance":
        ([KW, "IFCDERIVEDUNITELEMENT(#{0},1)", "IFCDERIVEDUNIT((#{1}),.THERMALTRANSMITTANCEUNIT.,$)"], KILOWATTS),
    "a user-defined unit of kilowatts": ([KW, "IFCMEASUREWITHUNIT(IFCPOWERMEASURE(1.),#{0})",
                                          "IFCCONVERSIONBASEDUNIT(*,.USERDEFINED.,'KW',#{1})"], KILOWATTS),
    "an SI time unit": (["IFCSIUNIT(*,.TIMEUNIT.,$,.SECOND.)"], f"{FOOT} measures s, not LENGTHUNIT"),
    "an SI unit named by a prefix": (["IFCSIUNIT(*,.LENGTHUNIT.,$,.MILLI.)"],
                                     f"{FOOT} could not be resolved to a metres-per-unit scale: #{{unit}}: unknown "
                                     "IfcSIUnitName MILLI"),
    "metres of a user-defined type": ([METRE, "IFCDERIVEDUNITELEMENT(#{0},1)",
                                       "IFCDERIVEDUNIT((#{1}),.USERDEFINED.,$)"], 0.3048),
    "square millimetres per metre": ([MM, METRE, "IFCDERIVEDUNITELEMENT(#{0},2)", "IFCDERIVEDUNITELEMENT(#{1},-1)",
                                      "IFCDERIVEDUNIT((#{2},#{3}),.USERDEFINED.,$)"], 0.3048e-6),
    "a user-defined unit of metres": ([METRE, "IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(1.),#{0})",
                                       "IFCCONVERSIONBASEDUNIT(*,.USERDEFINED.,'M',#{1})"], 0.3048),
}


@pytest.mark.parametrize("case", FACTOR_UNITS)
def test_a_foot_measures_what_its_factor_is_made_of(core, tmp_path, case):
    records, scale = FACTOR_UNITS[case]
    m, _ = foot_model("0.3048", records)
    path = m.write(tmp_path / "foot.ifc")
    index = core.index_ifc(path)
    if isinstance(scale, str):
        unit = re.search(r"IFCMEASUREWITHUNIT\(IFCLENGTHMEASURE\(0\.3048\),#(\d+)\)", m.text()).group(1)
        why = scale.format(unit=unit)
        assert index["unit_scale"] is None
        tail = "; the unit is REFUSED. unit_scale is left unset, and the geometry calls refuse the model."
        assert [w for w in index["warnings"] if "FOOT" in w] == [why + tail]
        for name, call in geometry_calls(core, path, tmp_path).items():
            with pytest.raises(core.BrenlowError) as e:
                call()
            assert f"refusing a model whose length unit is broken ({path}): {why}" in str(e.value), name
        with pytest.raises(core.IdsUnitError) as e:
            core.validate_ids(path, [LENGTH_IDS])
        assert f"declares in a unit that is refused: {why} (SI is never assumed)" in str(e.value)
        return
    assert index["unit_scale"] == pytest.approx(scale, rel=1e-7)
    assert not any("FOOT" in w for w in index["warnings"])
    q = core.mesh_qto(path)
    assert q["volume_m3"][q["guid"].index(mf.guid("A"))] == pytest.approx(scale ** 3, rel=1e-5)
    # The wall's length quantity is 2 feet.
    doc = ids_fixtures.ids_doc([ids_fixtures.spec("length", [ids_fixtures.entity("IFCWALL")],
                                                  [ids_fixtures.prop("Q", "Length", repr(2 * scale))])])
    assert core.validate_ids(path, [doc])["specs"]["status"] == ["pass"]


@pytest.mark.parametrize("value, shown, reason", [
    ("inf", "inf", "not a finite positive number"),
    ("NaN", "NaN", "not a finite positive number"),
    ("0", "0", "not a finite positive number"),
    ("-1", "-1", "not a finite positive number"),
    ("1e39", "1E39", "finite and positive but outside the single-precision range"),
    ("1e308", "1E308", "finite and positive but outside the single-precision range"),
])
def test_clash_refuses_a_bundle_whose_length_scale_is_broken(core, tmp_path, value, shown, reason):
    m, _ = foot_model("0.3048")
    d = tmp_path / "bundle"
    core.bundle(m.write(tmp_path / "foot.ifc"), str(d))
    table = pq.read_table(d / "instances.parquet")
    meta = dict(table.schema.metadata)
    meta[b"brenlow.unit_scale"] = value.encode()
    pq.write_table(table.replace_schema_metadata(meta), d / "instances.parquet")
    with pytest.raises(RuntimeError, match=f"brenlow.unit_scale {shown}: the length scale is {reason}"):
        core.clash(str(d), write_parquet=False)
