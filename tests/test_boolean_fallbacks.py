"""Booleans that cannot be evaluated (a union with a half-space, an operand that is an open
surface) never add material: the product keeps its first operand alone, in every job and whether
openings are cut or not, counted as a fallback and measured as unreliable. An intersection with a
bounded half-space is a bounded solid and is evaluated. In a chain of differences an unusable
operand leaves out only itself: each boolean that falls back keeps its first operand as evaluated
so far, so the solids that can be subtracted still cut, whichever way round they come."""
import numpy as np
import pyarrow.parquet as pq
import pytest

import gltf_fixtures as gf
import mesh_fixtures as mf
import test_mesh_cut as tc

WALL_BOX = ([-2.0, -0.1, 0.0], [2.0, 0.1, 3.0])  # tc.Cut.wall
# An open surface (two triangles of the plane z = 1 and two of the plane y = -1) reaching 0.9 m
# out of both faces of the wall.
OPEN_BOX = ([0.0, -1.0, 1.0], [1.0, 1.0, 2.0])
# Above z = 2 over x 0..3, y -1..1.
SQUARE = [(0.0, -1.0), (3.0, -1.0), (3.0, 1.0), (0.0, 1.0)]


def open_surface(m):
    pts = m.add("IFCCARTESIANPOINTLIST3D(((0.,-1.,1.),(1.,-1.,1.),(1.,1.,1.),(0.,1.,1.),(0.,-1.,2.),(1.,-1.,2.)))")
    return m.add(f"IFCTRIANGULATEDFACESET(#{pts},$,.F.,((1,2,3),(1,3,4),(1,2,6),(1,6,5)),$)")


def window(m):
    return m.box(1.0, 1.0, 1.0, x=-1.0, z=1.0)  # 1 x 0.2 x 1 of the wall


# name: the body built on a Cut model, the box the mesh must lie in, the volume IFC gives (None
# where the result is not a bounded solid), and whether the boolean falls back.
CASES = {
    "union_plane": (lambda m: m.boolean("UNION", m.wall(), m.halfspace(2.0)), WALL_BOX, None, True),
    "union_bounded": (lambda m: m.boolean("UNION", m.wall(), m.bounded(2.0, SQUARE)), WALL_BOX, None, True),
    "intersection_plane": (lambda m: m.boolean("INTERSECTION", m.wall(), m.halfspace(2.0)),
                           ([-2.0, -0.1, 2.0], [2.0, 0.1, 3.0]), 4 * 0.2 * 1.0, False),
    "intersection_bounded": (lambda m: m.boolean("INTERSECTION", m.wall(), m.bounded(2.0, SQUARE)),
                             ([0.0, -0.1, 2.0], [2.0, 0.1, 3.0]), 2 * 0.2 * 1.0, False),
    "open_cutter": (lambda m: m.boolean("DIFFERENCE", m.wall(), open_surface(m)), WALL_BOX, 2.4, True),
    "open_first_operand": (lambda m: m.boolean("DIFFERENCE", open_surface(m), m.wall()), OPEN_BOX, None, True),
    "open_cutter_then_solid": (lambda m: m.boolean("DIFFERENCE", m.boolean("DIFFERENCE", m.wall(), open_surface(m)),
                                                   window(m)), WALL_BOX, 2.4 - 0.2, True),
    "solid_then_open_cutter": (lambda m: m.boolean("DIFFERENCE", m.boolean("DIFFERENCE", m.wall(), window(m)),
                                                   open_surface(m)), WALL_BOX, 2.4 - 0.2, True),
}


def within(lo, hi, box):
    return (np.array(lo) >= np.array(box[0]) - 1e-4).all() and (np.array(hi) <= np.array(box[1]) + 1e-4).all()


@pytest.mark.parametrize("name", CASES)
def test_fallbacks_keep_the_first_operand(core, tmp_path, name):
    body, box, want, fallback = CASES[name]
    m = tc.Cut()
    m.proxy("0Bool", m.placement(), m.body(body(m)), entity="IFCWALL")
    # A column 1 km away: nothing of the wall may reach it.
    m.proxy("0Far", m.placement(1000.0, 0.0, 0.0), m.body(m.box(0.5, 0.5, 3.0)), entity="IFCCOLUMN")
    path = m.write(tmp_path / f"{name}.ifc")
    g = mf.guid("0Bool")

    volumes = []
    for cut in (False, True):
        r = core.extract_meshes(path, cut_openings=cut)
        assert r["boolean_fallback"] == int(fallback) and r["cutters_stripped"] == 0
        i = r["guid"].index(g)
        v = np.frombuffer(r["vertices"][i], "<f4").reshape(-1, 3)
        assert within(v.min(0), v.max(0), box), (cut, v.min(0), v.max(0))
        one = core.extract_mesh_one(path, g, cut_openings=cut)
        volumes.append(tc.volume(one))
        if want is not None:
            assert volumes[-1] == pytest.approx(want, rel=1e-4) and tc.is_closed(one)
    # Plain and cut agree.
    assert volumes[0] == pytest.approx(volumes[1], rel=1e-6, abs=1e-9)

    q = core.mesh_qto(path)
    i = q["guid"].index(g)
    if want is not None:
        assert q["volume_m3"][i] == pytest.approx(want, rel=1e-4)
    assert q["volume_reliable"][i] is (not fallback)
    if fallback:
        assert q["volume_method"][i] in ("mesh_unclipped", "prism_fallback")

    out = tmp_path / "m.glb"
    core.write_gltf(path, str(out))
    doc, binary = gf.read_glb(out)
    pts, _ = gf.product_positions(doc, binary)[g]
    assert within(pts.min(0), pts.max(0), box)

    core.bundle(path, str(tmp_path / "b"))
    row = {r["guid"]: r for r in pq.read_table(tmp_path / "b" / "instances.parquet").to_pylist()}[g]
    assert within(row["bbox_min_xyz"], row["bbox_max_xyz"], box)
    assert row["volume_reliable"] is (not fallback)
    c = core.clash(str(tmp_path / "b"), write_parquet=False)
    assert mf.guid("0Far") not in c["guid_a"] + c["guid_b"]
