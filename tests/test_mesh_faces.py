"""extract_mesh_one on bodies described by their faces: tessellated face sets, B-reps and surface
models."""
import pytest

import mesh_fixtures as mf
from test_mesh_one import is_closed, unpack, volume

np = pytest.importorskip("numpy")

CUBE = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]
# Faces of CUBE, 1-based, wound outwards.
QUADS = [(1, 4, 3, 2), (5, 6, 7, 8), (1, 2, 6, 5), (2, 3, 7, 6), (3, 4, 8, 7), (4, 1, 5, 8)]


def point_list(m, pts, scale=1.0, shift=(0.0, 0.0, 0.0)):
    coords = ",".join("({})".format(",".join(repr(float(c * scale + s)) for c, s in zip(p, shift))) for p in pts)
    return m.add(f"IFCCARTESIANPOINTLIST3D(({coords}))")


def faceted_box(m, scale, shift, kind="IFCFACETEDBREP", repeat_face=False):
    pts = [m.point(*(c * scale + s for c, s in zip(p, shift))) for p in CUBE]
    faces = []
    for q in QUADS:
        loop = m.add("IFCPOLYLOOP(({}))".format(",".join(f"#{pts[i - 1]}" for i in q)))
        faces.append(m.add(f"IFCFACE((#{m.add(f'IFCFACEOUTERBOUND(#{loop},.T.)')}))"))
    if repeat_face:
        faces.append(faces[0])
    shell_kind = "IFCCLOSEDSHELL" if kind != "IFCSHELLBASEDSURFACEMODEL" else "IFCOPENSHELL"
    shell = m.add("{}(({}))".format(shell_kind, ",".join(f"#{f}" for f in faces)))
    if kind in ("IFCSHELLBASEDSURFACEMODEL", "IFCFACEBASEDSURFACEMODEL"):
        return m.add(f"{kind}((#{shell}))")
    return m.add(f"{kind}(#{shell})")


def faces_model():
    m = mf.Model()
    tri = ",".join(f"({a},{b},{c}),({a},{c},{d})" for a, b, c, d in QUADS)
    m.proxy("0Tri", m.placement(10.0, 0.0, 0.0),
            m.body(m.add(f"IFCTRIANGULATEDFACESET(#{point_list(m, CUBE, 2.0)},$,.T.,({tri}),$)"),
                   rep_type="Tessellation"))
    polys = ",".join(f"#{m.add('IFCINDEXEDPOLYGONALFACE(({}))'.format(','.join(map(str, q))))}" for q in QUADS)
    m.proxy("0Poly", m.placement(), m.body(m.add(f"IFCPOLYGONALFACESET(#{point_list(m, CUBE, 3.0)},$,({polys}),$)"),
                                           rep_type="Tessellation"))
    m.proxy("0Brep", m.placement(0.0, 5.0, 0.0), m.body(faceted_box(m, 1.0, (1.0, 0.0, 0.0), repeat_face=True),
                                                        rep_type="Brep"))
    m.proxy("0Sbsm", m.placement(), m.body(faceted_box(m, 1.0, (0.0, 0.0, 7.0), "IFCSHELLBASEDSURFACEMODEL"),
                                           rep_type="SurfaceModel"))
    # Far from the origin in its own coordinates: the face set keeps its points precise.
    m.proxy("0Far", m.placement(), m.body(m.add(
        f"IFCTRIANGULATEDFACESET(#{point_list(m, CUBE, 0.5, (3000000.0, 6000000.0, 0.0))},$,$,({tri}),$)")))
    # Comments inside the lists: a commented-out triangle is not part of the body, and the
    # triangle after the comment is.
    first, rest = tri.split("),", 1)
    m.proxy("0Cmt", m.placement(20.0, 0.0, 0.0), m.body(m.add(
        f"IFCTRIANGULATEDFACESET(#{point_list(m, CUBE)},$,.T.,({first}),/*(1,2,9),(2,3,4),*/{rest} /*end*/),$)")))
    # Nothing but broken faces: out-of-range, zero and short index lists.
    m.proxy("0Broken", m.placement(), m.body(m.add(
        f"IFCTRIANGULATEDFACESET(#{point_list(m, CUBE)},$,$,((9,10,11),(1,2),(-1,100,3)),$)")))
    return m


@pytest.mark.parametrize("tag, lo, hi, vol", [
    ("0Tri", [10, 0, 0], [12, 2, 2], 8.0),
    ("0Poly", [0, 0, 0], [3, 3, 3], 27.0),
    ("0Brep", [1, 5, 0], [2, 6, 1], 1.0),
    ("0Sbsm", [0, 0, 7], [1, 1, 8], 1.0),
    ("0Cmt", [20, 0, 0], [21, 1, 1], 1.0),
    ("0Far", [3000000, 6000000, 0], [3000000.5, 6000000.5, 0.5], 0.125),
])
def test_closed_bodies(core, tmp_path, tag, lo, hi, vol):
    r = core.extract_mesh_one(faces_model().write(tmp_path / "faces.ifc"), mf.guid(tag))
    v, t = unpack(r)
    assert len(v) == 8 and len(t) == 12  # corners shared, the repeated face counted once
    assert v.min(0).tolist() == pytest.approx(lo, abs=1e-9) and v.max(0).tolist() == pytest.approx(hi, abs=1e-9)
    assert is_closed(t)
    assert volume(v - v.min(0), t) == pytest.approx(vol, rel=1e-6)


def test_broken_face_set_gives_no_mesh(core, tmp_path):
    assert core.extract_mesh_one(faces_model().write(tmp_path / "faces.ifc"), mf.guid("0Broken")) is None


def test_local_frame_of_a_face_set(core, tmp_path):
    path = faces_model().write(tmp_path / "faces.ifc")
    local = core.extract_mesh_one(path, mf.guid("0Tri"), frame="local")
    v, _ = unpack(local)
    assert v.min(0).tolist() == [0, 0, 0] and v.max(0).tolist() == [2, 2, 2]
