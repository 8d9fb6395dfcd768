"""A length unit whose scale is not a finite positive number: every geometry call refuses the
model naming the unit record, the reading calls report it among their warnings, and a sound
factor changes nothing."""
import struct

import pyarrow.parquet as pq
import pytest

import ids_fixtures
import mesh_fixtures as mf
import pass_fixtures as pf

PROXIES_IDS = ids_fixtures.ids_doc([ids_fixtures.spec("proxies", [ids_fixtures.entity("IFCBUILDINGELEMENTPROXY")])])

# Factors that give no finite positive metres per unit, in double or in single precision.
BROKEN = ["1.E999", "1.E39", "0.", "-1.", "-0.3048", "1.E-50"]


def foot_model(factor):
    """Two proxies and a wall with a layered material, in a conversion-based length unit of the
    given factor (STEP real text, metres per unit). Returns the model and the unit's id."""
    m = mf.Model()
    metre = m.add("IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.)")
    measure = m.add(f"IFCMEASUREWITHUNIT(IFCLENGTHMEASURE({factor}),#{metre})")
    dims = m.add("IFCDIMENSIONALEXPONENTS(1,0,0,0,0,0,0)")
    m.lines[0] = f"#1=IFCCONVERSIONBASEDUNIT(#{dims},.LENGTHUNIT.,'FOOT',#{measure});"
    prof = m.add(pf.RECT.format(1, 1))
    m.extruded_proxy("A", prof, x=0)
    m.extruded_proxy("B", prof, x=5)
    wall = m.proxy("Wall", m.placement(10.0), m.body(m.extrusion(prof)), entity="IFCWALL")
    mat = m.add("IFCMATERIAL('Brick',$,$)")
    layer = m.add(f"IFCMATERIALLAYER(#{mat},0.5,$,$,$,$,$)")
    layers = m.add(f"IFCMATERIALLAYERSET((#{layer}),'Set',$)")
    m.add(f"IFCRELASSOCIATESMATERIAL('{mf.guid('Rel')}',$,$,$,(#{wall}),#{layers})")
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
    m, unit = foot_model(factor)
    path = m.write(tmp_path / "foot.ifc")
    for name, call in geometry_calls(core, path, tmp_path).items():
        with pytest.raises(core.BrenlowError, match=f"name=FOOT, #{unit}\\) resolves to .* not a finite positive"):
            call()
        assert not (tmp_path / "out.glb").exists(), name
    assert not (tmp_path / "bundle" / "instances.parquet").exists()


@pytest.mark.parametrize("factor", BROKEN)
def test_reading_calls_report_a_broken_length_unit(core, tmp_path, factor):
    m, unit = foot_model(factor)
    path = m.write(tmp_path / "foot.ifc")
    index = core.index_ifc(path)
    assert index["unit_scale"] is None
    mats = core.extract_materials(path)
    everything = core.extract_all(path)
    ids = core.validate_ids(path, [PROXIES_IDS])
    for warnings in (index["warnings"], mats["warnings"], everything["warnings"], ids["warnings"]):
        assert sum(f"name=FOOT, #{unit}) resolves to" in w and "REFUSED" in w for w in warnings) == 1
    # The thickness is read as it stands, as for a model without a length unit, never as inf or NaN.
    assert mats["layer_thickness_mm"] == [500.0]


def test_a_sound_factor_gives_its_scale_and_no_warning(core, tmp_path):
    m, _ = foot_model("0.3048")
    path = m.write(tmp_path / "foot.ifc")
    index = core.index_ifc(path)
    assert index["unit_scale"] == 0.3048
    warnings = index["warnings"] + core.extract_materials(path)["warnings"]
    assert not any("REFUSED" in w for w in warnings + core.validate_ids(path, [PROXIES_IDS])["warnings"])
    r = core.extract_meshes(path)
    b = r["guid"].index(mf.guid("B"))
    xs = struct.unpack(f"<{3 * r['vertex_count'][b]}f", r["vertices"][b])[0::3]
    assert (min(xs), max(xs)) == pytest.approx((4.5 * 0.3048, 5.5 * 0.3048))
    for call in geometry_calls(core, path, tmp_path).values():
        call()


@pytest.mark.parametrize("value", ["inf", "NaN", "0", "-1", "1e39"])
def test_clash_refuses_a_bundle_whose_length_scale_is_broken(core, tmp_path, value):
    m, _ = foot_model("0.3048")
    d = tmp_path / "bundle"
    core.bundle(m.write(tmp_path / "foot.ifc"), str(d))
    table = pq.read_table(d / "instances.parquet")
    meta = dict(table.schema.metadata)
    meta[b"brenlow.unit_scale"] = value.encode()
    pq.write_table(table.replace_schema_metadata(meta), d / "instances.parquet")
    with pytest.raises(RuntimeError, match="brenlow.unit_scale .* not a finite positive number"):
        core.clash(str(d), write_parquet=False)
