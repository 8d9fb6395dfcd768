"""Boolean results are the shapes their operations define in every job, whether openings are cut
or not: a difference with a solid, a union of overlapping solids (measured without its overlap)
and an intersection, meshed by extract_mesh_one, extract_meshes, write_gltf, mesh_qto,
analyse_drift, both point clouds and the bundle that clash reads."""
import numpy as np
import pyarrow.parquet as pq
import pytest

import gltf_fixtures as gf
import mesh_fixtures as mf
import test_mesh_cut as tc

# 0Diff: the 4 x 0.2 x 3 wall (x -2..2) less a solid over x 1..3: x -2..1 is left. 0Union and
# 0Inter: two 2 x 2 x 2 boxes, the second moved 1 along x (they share x 0..1), placed 10 and 20
# along x. 0Probe: a column in the part of the wall the difference removes.
TAGS = ["0Diff", "0Union", "0Inter"]
VOLUMES = [3.0 * 0.2 * 3.0, 8.0 + 8.0 - 4.0, 4.0]
BOXES = [([-2.0, -0.1, 0.0], [1.0, 0.1, 3.0]), ([9.0, -1.0, 0.0], [12.0, 1.0, 2.0]),
         ([20.0, -1.0, 0.0], [21.0, 1.0, 2.0])]
UNION_AREA = 2 * (3 * 2 + 3 * 2 + 2 * 2)


def boolean_model():
    m = tc.Cut()
    m.proxy("0Diff", m.placement(), m.body(m.boolean("DIFFERENCE", m.wall(), m.box(2.0, 2.0, 5.0, x=2.0, z=-1.0))))
    for tag, op, x in (("0Union", "UNION", 10.0), ("0Inter", "INTERSECTION", 20.0)):
        m.proxy(tag, m.placement(x), m.body(m.boolean(op, m.box(2.0, 2.0, 2.0), m.box(2.0, 2.0, 2.0, x=1.0))))
    m.proxy("0Probe", m.placement(1.5, 0.0, 1.0), m.body(m.box(0.5, 0.5, 1.0)), entity="IFCCOLUMN")
    return m


@pytest.fixture(scope="module")
def path(tmp_path_factory):
    return boolean_model().write(tmp_path_factory.mktemp("booleans") / "booleans.ifc")


def guids():
    return [mf.guid(t) for t in TAGS]


def box_of(points):
    return points.min(0).tolist(), points.max(0).tolist()


def check_boxes(found):
    """found: {GlobalId: (lo, hi)} for the three boolean products."""
    for g, (lo, hi) in zip(guids(), BOXES):
        assert found[g][0] == pytest.approx(lo, abs=1e-4) and found[g][1] == pytest.approx(hi, abs=1e-4), g


def test_single_products(core, path):
    for g, want, (lo, hi) in zip(guids(), VOLUMES, BOXES):
        r = core.extract_mesh_one(path, g)
        assert tc.volume(r) == pytest.approx(want, rel=1e-5) and tc.is_closed(r), g
        assert box_of(tc.unpack(r)[0]) == (pytest.approx(lo, abs=1e-5), pytest.approx(hi, abs=1e-5))
        # Cutting openings changes nothing here: the model has none.
        assert tc.volume(core.extract_mesh_one(path, g, cut_openings=True)) == pytest.approx(want, rel=1e-5)


def test_extract_meshes_and_the_raw_view(core, path):
    for cut in (False, True):
        r = core.extract_meshes(path, cut_openings=cut)
        rows = {g: i for i, g in enumerate(r["guid"])}
        found = {}
        for g, want in zip(guids(), VOLUMES):
            v = np.frombuffer(r["vertices"][rows[g]], "<f4").reshape(-1, 3).astype(np.float64)
            t = np.frombuffer(r["indices"][rows[g]], "<u4").reshape(-1, 3).astype(np.int64)
            a, b, c = v[t[:, 0]], v[t[:, 1]], v[t[:, 2]]
            assert np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6.0 == pytest.approx(want, rel=1e-5), g
            found[g] = box_of(v)
        check_boxes(found)
        assert r["cutters_stripped"] == 0 and r["boolean_fallback"] == 0
        assert r["by_source"]["boolean_first_operand|extrusion"] == 3
    # keep_cutters keeps each operand whole, as its own item: the wall and its cutter, both boxes.
    kept = core.extract_meshes(path, keep_cutters=True)
    assert kept["triangle_count"][:3] == [24, 24, 24] and kept["boolean_fallback"] == 0
    assert np.frombuffer(kept["vertices"][0], "<f4").reshape(-1, 3).max(0)[0] == pytest.approx(3.0)
    one = core.extract_mesh_one(path, mf.guid("0Diff"), keep_cutters=True)
    assert tc.unpack(one)[0].max(0)[0] == pytest.approx(3.0)


def test_gltf(core, path, tmp_path):
    for cut in (False, True):
        out = tmp_path / f"m{cut}.glb"
        core.write_gltf(path, str(out), cut_openings=cut)
        doc, binary = gf.read_glb(out)
        check_boxes({g: box_of(p) for g, (p, _) in gf.product_positions(doc, binary).items()})


def test_quantities_and_drift(core, path):
    for cut in (False, True):
        q = core.mesh_qto(path, cut_openings=cut)
        rows = {g: i for i, g in enumerate(q["guid"])}
        assert [q["volume_m3"][rows[g]] for g in guids()] == pytest.approx(VOLUMES, rel=1e-5)
        assert [q["mesh_quality"][rows[g]] for g in guids()] == ["closed"] * 3
        # The union's overlap is inside it: neither its volume nor its faces count twice.
        assert q["surface_area_m2"][rows[mf.guid("0Union")]] == pytest.approx(UNION_AREA, rel=1e-5)
    d = core.analyse_drift(path)
    assert d["guid"][:3] == guids()
    assert d["max_extent_m"][:3] == pytest.approx([3.0, 3.0, 2.0])
    assert d["volume_abs_m3"][:3] == pytest.approx(VOLUMES, rel=1e-5)


def test_point_clouds(core, path):
    """Every point lies on the result's surface: none on the removed part of the wall, none
    outside the intersection, none on the faces the union's operands have inside it."""
    chunks = list(core.iter_point_cloud(path, 200.0, 5, 500))
    streamed = {k: sum((c[k] for c in chunks), []) for k in ("guid", "x", "y", "z")}
    for cols in (core.sample_point_cloud(path, 200.0, 5), streamed):
        pts = np.array([cols["x"], cols["y"], cols["z"]]).T
        tags = np.array(cols["guid"])
        for g, (lo, hi) in zip(guids(), BOXES):
            mine = pts[tags == g]
            assert len(mine) > 100
            assert (mine >= np.array(lo) - 1e-4).all() and (mine <= np.array(hi) + 1e-4).all(), g
        u = pts[tags == mf.guid("0Union")]
        inside = (np.abs(u[:, 1]) < 0.99) & (u[:, 2] > 0.01) & (u[:, 2] < 1.99) & (u[:, 0] > 9.01) & (u[:, 0] < 11.99)
        assert not inside.any()


def test_bundle_and_clash(core, path, tmp_path):
    d = tmp_path / "b"
    r = core.bundle(path, str(d))
    # The column stands where the difference removed the wall: no clash.
    c = core.clash(str(d), write_parquet=False)
    assert mf.guid("0Probe") not in c["guid_a"] + c["guid_b"]
    rows = {row["guid"]: row for row in pq.read_table(d / "instances.parquet").to_pylist()}
    check_boxes({g: (rows[g]["bbox_min_xyz"], rows[g]["bbox_max_xyz"]) for g in guids()})
    assert [rows[g]["volume_m3"] for g in guids()] == pytest.approx(VOLUMES, rel=1e-5)
    assert r["boolean_fallback"] == 0
