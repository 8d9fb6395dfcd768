"""extract_mesh_one on revolved solids, CSG primitives and curve sets.

`solids_model` holds one proxy per kind, each with the world bounding box and volume its mesh
should have; the comparison with IfcOpenShell can take the same model.
"""
import math

import pytest

import mesh_fixtures as mf

np = pytest.importorskip("numpy")

# A revolution of N steps of angle d encloses area * centroid radius * N * sin(d): the exact
# solid's volume times sin(d) / d (planar trapezoids between neighbouring rings).
def revolved_volume(area, radius, sweep, steps):
    return area * radius * steps * math.sin(sweep / steps)


K32 = math.sqrt((2 * math.pi / 32) / math.sin(2 * math.pi / 32))  # ring radius factor, 32 segments


def solids_model():
    """(model, [(tag, lo, hi, volume or None, closed or None)]): one proxy per kind, 10 m apart in x."""
    m = mf.Model(angle="deg")
    cases = []

    def add(tag, item, x, lo, hi, volume, closed=True, rep_type="CSG"):
        m.proxy(tag, m.placement(x), m.body(item, rep_type=rep_type))
        cases.append((tag, [a + b for a, b in zip(lo, (x, 0, 0))], [a + b for a, b in zip(hi, (x, 0, 0))],
                      volume, closed))

    # A 0.4 x 0.2 rectangle centred on (2, 0.1) of its plane, turned about the y axis.
    pos = m.add(f"IFCAXIS2PLACEMENT2D(#{m.point(2.0, 0.1)},$)")
    rect = m.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,#{pos},0.4,0.2)")
    axis = m.add(f"IFCAXIS1PLACEMENT(#{m.point(0.0, 0.0, 0.0)},#{m.add('IFCDIRECTION((0.,1.,0.))')})")
    quarter = m.add(f"IFCREVOLVEDAREASOLID(#{rect},$,#{axis},90.)")
    add("0Quarter", quarter, 0.0, [0.0, 0.0, -2.2], [2.2, 0.2, 0.0],
        revolved_volume(0.08, 2.0, math.pi / 2, 8), rep_type="SweptSolid")
    ring = m.add(f"IFCREVOLVEDAREASOLID(#{rect},$,#{axis},360.)")
    add("0Ring", ring, 10.0, [-2.2, 0.0, -2.2], [2.2, 0.2, 2.2], revolved_volume(0.08, 2.0, 2 * math.pi, 32),
        rep_type="SweptSolid")

    block = m.add(f"IFCBLOCK(#{m.world},1.,2.,3.)")
    add("0Block", block, 20.0, [0, 0, 0], [1, 2, 3], 6.0)
    pyramid = m.add(f"IFCRECTANGULARPYRAMID(#{m.world},2.,1.,3.)")
    add("0Pyramid", pyramid, 30.0, [0, 0, 0], [2, 1, 3], 2.0)
    cyl = m.add(f"IFCRIGHTCIRCULARCYLINDER(#{m.world},2.,0.5)")
    k = 0.5 * K32
    add("0Cylinder", cyl, 40.0, [-k, -k, 0], [k, k, 2], math.pi * 0.25 * 2)
    cone = m.add(f"IFCRIGHTCIRCULARCONE(#{m.world},3.,0.5)")
    add("0Cone", cone, 50.0, [-k, -k, 0], [k, k, 3], math.pi * 0.25)
    sphere = m.add(f"IFCSPHERE(#{m.world},0.5)")
    add("0Sphere", sphere, 60.0, [-0.5, -0.5, -0.5], [0.5, 0.5, 0.5], None)

    pts = m.add("IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(1.,1.,0.),(0.,1.,1.)))")
    poly = m.add(f"IFCINDEXEDPOLYCURVE(#{pts},(IFCLINEINDEX((1,2,3,4,1))),.F.)")
    line = m.add(f"IFCPOLYLINE((#{m.point(0.0, 0.0, 2.0)},#{m.point(0.0, 3.0, 2.0)}))")
    curves = m.add(f"IFCGEOMETRICCURVESET((#{poly},#{line}))")
    add("0Curves", curves, 70.0, [0, 0, 0], [1, 3, 2], None, closed=None,
        rep_type="GeometricCurveSet")
    return m, cases


def unpack(r):
    v = np.frombuffer(r["vertices"], "<f8").reshape(-1, 3)
    t = np.frombuffer(r["indices"], "<u4").reshape(-1, 3).astype(np.int64)
    return v, t


def volume(v, t):
    return float(np.einsum("ij,ij->i", v[t[:, 0]], np.cross(v[t[:, 1]], v[t[:, 2]])).sum() / 6.0)


def is_closed(t):
    edges = np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]]).tolist()
    directed = set(map(tuple, edges))
    return len(directed) == len(edges) and all((b, a) in directed for a, b in directed)


@pytest.fixture(scope="module")
def solids(tmp_path_factory):
    m, cases = solids_model()
    return m.write(tmp_path_factory.mktemp("solids") / "solids.ifc"), cases


def test_each_kind_in_world_metres(core, solids):
    path, cases = solids
    for tag, lo, hi, vol, closed in cases:
        r = core.extract_mesh_one(path, mf.guid(tag))
        assert r is not None, tag
        v, t = unpack(r)
        assert v.min(0).tolist() == pytest.approx(lo, abs=1e-5), tag
        assert v.max(0).tolist() == pytest.approx(hi, abs=1e-5), tag
        if closed is not None:
            assert is_closed(t) == closed, tag
        if vol is not None:
            assert volume(v, t) == pytest.approx(vol, rel=1e-5), tag


def test_sphere_and_line_work(core, solids):
    path, _ = solids
    v, t = unpack(core.extract_mesh_one(path, mf.guid("0Sphere")))
    assert (len(v), len(t)) == (354, 704)
    # Vertices on the sphere: the polyhedron lies inside it, 2.3 % short of its volume.
    assert np.linalg.norm(v - [60.0, 0.0, 0.0], axis=1) == pytest.approx(0.5, abs=1e-6)
    assert volume(v, t) == pytest.approx(math.pi / 6 * 0.977, rel=3e-3)

    v, t = unpack(core.extract_mesh_one(path, mf.guid("0Curves")))
    # The closed outline keeps its closing edge; every segment is a degenerate triangle.
    assert len(v) == 5 + 2 and len(t) == 4 + 1
    assert (t[:, 1] == t[:, 2]).all()
    assert v[4].tolist() == v[0].tolist() == [70.0, 0.0, 0.0]


def test_local_frame_of_a_revolved_solid(core, solids):
    path, _ = solids
    world = core.extract_mesh_one(path, mf.guid("0Ring"))
    local = core.extract_mesh_one(path, mf.guid("0Ring"), frame="local")
    assert local["indices"] == world["indices"]
    lv, _ = unpack(local)
    wv, _ = unpack(world)
    assert (lv + [10.0, 0.0, 0.0]) == pytest.approx(wv, abs=1e-6)
