"""What every whole-model mesh job reports about products it cannot mesh or place: placements
taken as the identity, non-finite geometry, revolved profiles that cross their axis and profile
kinds the kernel does not build. Each job is run over one small model holding every case."""
import pytest

import gltf_fixtures as gf
import mesh_fixtures as mf

pq = pytest.importorskip("pyarrow.parquet")

RECT = "IFCRECTANGLEPROFILEDEF(.AREA.,$,{},{},{})"


def outcome_model():
    m = mf.Model()
    box = m.add(RECT.format("$", 0.5, 0.5))
    m.extruded_proxy("Plain", box, x=3.0)

    # Placed along an alignment: taken as the identity, so the box sits at the origin.
    linear = m.add("IFCLINEARPLACEMENT($,$,$)")
    m.proxy("Linear", linear, m.body(m.extrusion(box)))

    # A dimension that overflows single precision: the placed vertices are not finite.
    huge = m.add(RECT.format("$", "1.E300", 0.5))
    m.extruded_proxy("Huge", huge, x=6.0)

    # Revolved about the profile plane's y axis: a square centred on the axis crosses it, one
    # whose edge lies on the axis (a cylinder) and one beside it are valid.
    axis = m.add(f"IFCAXIS1PLACEMENT(#{m.origin},#{m.add('IFCDIRECTION((0.,1.,0.))')})")

    def revolved(tag, centre_x, x):
        pos = m.add(f"IFCAXIS2PLACEMENT2D(#{m.add(f'IFCCARTESIANPOINT(({centre_x!r},0.5))')},$)")
        prof = m.add(RECT.format(f"#{pos}", 1.0, 1.0))
        solid = m.add(f"IFCREVOLVEDAREASOLID(#{prof},$,#{axis},6.283185307179586)")
        m.proxy(tag, m.placement(x), m.body(solid))

    revolved("Crossing", 0.0, 10.0)
    revolved("Touching", 0.5, 13.0)
    revolved("Beside", 2.0, 16.0)

    # A profile kind the kernel does not build.
    hollow = m.add("IFCRECTANGLEHOLLOWPROFILEDEF(.AREA.,$,$,0.4,0.2,0.01,$,$)")
    m.extruded_proxy("Hollow", hollow, x=20.0)
    return m


MESHED = {mf.guid(t) for t in ("Plain", "Linear", "Touching", "Beside")}
MISSING = {mf.guid(t) for t in ("Huge", "Crossing", "Hollow")}
BY_SOURCE = {
    "extrusion": 2,
    "revolved": 2,
    "item_unhandled": 2,
    "non_finite_geometry": 1,
    "invalid:IFCREVOLVEDAREASOLID": 1,
    "unhandled:IFCLINEARPLACEMENT": 1,
    "unhandled:IFCRECTANGLEHOLLOWPROFILEDEF": 1,
}


def run_extract(core, path, tmp_path, **kw):
    r = core.extract_meshes(path, **kw)
    return r, set(r["guid"])


def run_gltf(core, path, tmp_path):
    out = tmp_path / "model.glb"
    r = core.write_gltf(path, str(out))
    doc, binary = gf.read_glb(out)
    return r, set(gf.product_positions(doc, binary))


def run_qto(core, path, tmp_path):
    r = core.mesh_qto(path)
    return r, set(r["guid"])


def run_drift(core, path, tmp_path):
    r = core.analyse_drift(path)
    return None, set(r["guid"])


def run_sample(core, path, tmp_path):
    r = core.sample_point_cloud(path, 50.0, 3)
    return r, set(r["guid"])


def run_stream(core, path, tmp_path):
    return None, {g for chunk in core.iter_point_cloud(path, 50.0, 3) for g in chunk["guid"]}


def run_bundle(core, path, tmp_path):
    d = tmp_path / "bundle"
    r = core.bundle(path, str(d))
    inst = pq.read_table(d / "instances.parquet").to_pylist()
    return r, {row["guid"] for row in inst if row["rep_id"] is not None}


JOBS = {
    "extract_meshes": run_extract,
    "extract_meshes local": lambda core, p, t: run_extract(core, p, t, frame="local"),
    "extract_meshes cut": lambda core, p, t: run_extract(core, p, t, cut_openings=True),
    "extract_meshes keep_cutters": lambda core, p, t: run_extract(core, p, t, keep_cutters=True),
    "write_gltf": run_gltf,
    "mesh_qto": run_qto,
    "analyse_drift": run_drift,
    "sample_point_cloud": run_sample,
    "iter_point_cloud": run_stream,
    "bundle": run_bundle,
}


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    return outcome_model().write(tmp_path_factory.mktemp("outcomes") / "outcomes.ifc")


@pytest.mark.parametrize("job", JOBS)
def test_every_job_counts_what_it_could_not_mesh_or_place(core, model, tmp_path, job):
    stats, meshed = JOBS[job](core, model, tmp_path)
    assert meshed == MESHED
    if stats is not None:
        assert stats["by_source"] == BY_SOURCE
        assert stats["products_seen"] == 7 and stats["products_deferred"] == 3


def test_extract_mesh_one_gives_none_where_the_pass_gives_no_mesh(core, model):
    for guid in sorted(MESHED | MISSING):
        for frame in ("world", "local"):
            r = core.extract_mesh_one(model, guid, frame=frame)
            assert (r is not None) == (guid in MESHED), (guid, frame)

