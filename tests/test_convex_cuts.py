"""Steel members with bolt holes and copes (convex cutters, in millimetres): every job gives the
volume the shapes define, whichever way the member lies and however far from the origin, in
plain and cut modes alike, and the meshes are closed."""
import math

import numpy as np
import pytest

import mesh_fixtures as mf
import test_mesh_cut as tc

# HEB240-like section: flange width B, depth D, web TW, flanges TF; holes of radius R across the
# web at y = +-D/4; a cope over y C_LO..C_HI, the last COPE millimetres of the member.
B, D, TW, TF = 240.0, 240.0, 10.0, 17.0
R = 11.0
C_LO, C_HI, COPE = 72.0, 168.0, 150.0
SECTION = 2 * B * TF + TW * (D - 2 * TF)
HOLE = math.pi * R * R * TW  # the tessellated circle keeps the circle's area
COPE_AREA = B * TF + TW * (D / 2 - TF - C_LO)

# (tag, axis, ref direction, origin in mm, length, holes, cope)
MEMBERS = [
    ("0Col", (0.0, 0.0, 1.0), (1.0, 0.0, 0.0), (0.0, 0.0, 0.0), 3000.0, True, True),
    ("0Beam", (1.0, 0.0, 0.0), (0.0, 0.0, 1.0), (5000.0, 2000.0, 3000.0), 5500.9, True, False),
    ("0Brace", (0.6, 0.0, 0.8), (0.8, 0.0, -0.6), (-7000.0, 1500.0, 0.0), 4200.3, False, True),
    ("0Turned", (0.0, 0.0, 1.0), (0.866025403784, 0.5, 0.0), (12345.6, -6789.1, 250.0), 2750.0, True, True),
    ("0Far", (0.707106781187, 0.707106781187, 0.0), (0.0, 0.0, 1.0), (4.1e8, -9.6e7, 1.5e4), 6000.0, True, True),
]


def expected_m3(length, holes, cope):
    v = SECTION * length - (2 * HOLE if holes else 0.0) - (COPE_AREA * COPE if cope else 0.0)
    return v * 1e-9


def steel_model():
    m = tc.Cut(length="mm")
    ishape = m.add(f"IFCISHAPEPROFILEDEF(.AREA.,$,$,{B!r},{D!r},{TW!r},{TF!r},$,$,$)")
    circle = m.add(f"IFCCIRCLEPROFILEDEF(.AREA.,$,$,{R!r})")
    x_axis, z_axis = m.add("IFCDIRECTION((1.,0.,0.))"), m.up
    for tag, axis, ref, origin, length, holes, cope in MEMBERS:
        body = m.extrusion(ishape, length)
        if holes:
            for y, z in ((D / 4, 120.0), (-D / 4, 220.0)):
                at = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(-B, y, z)},#{x_axis},#{z_axis})")
                cyl = m.add(f"IFCEXTRUDEDAREASOLID(#{circle},#{at},#{m.up},{2 * B!r})")
                body = m.boolean("DIFFERENCE", body, cyl)
        if cope:
            block = m.box(B + 20.0, C_HI - C_LO, COPE + 10.0, y=(C_LO + C_HI) / 2, z=length - COPE)
            body = m.boolean("DIFFERENCE", body, block)
        a = m.add("IFCDIRECTION(({}))".format(",".join(repr(c) for c in axis)))
        r = m.add("IFCDIRECTION(({}))".format(",".join(repr(c) for c in ref)))
        place = m.add(f"IFCLOCALPLACEMENT($,#{m.add(f'IFCAXIS2PLACEMENT3D(#{m.point(*origin)},#{a},#{r})')})")
        m.proxy(tag, place, m.body(body, rep_type="CSG"), entity="IFCMEMBER")
    return m


@pytest.fixture(scope="module")
def path(tmp_path_factory):
    return steel_model().write(tmp_path_factory.mktemp("steel") / "steel.ifc")


@pytest.mark.parametrize("cut", [False, True])
def test_volumes_are_those_the_shapes_define(core, path, cut):
    q = core.mesh_qto(path, cut_openings=cut)
    rows = {g: i for i, g in enumerate(q["guid"])}
    for tag, _, _, _, length, holes, cope in MEMBERS:
        i = rows[mf.guid(tag)]
        assert q["volume_m3"][i] == pytest.approx(expected_m3(length, holes, cope), rel=1e-5), tag
        assert q["volume_method"][i] == "mesh" and q["volume_reliable"][i], tag


def test_meshes_are_closed_and_plain_mode_is_cut_mode(core, path):
    plain = core.extract_meshes(path)
    cut = core.extract_meshes(path, cut_openings=True)
    assert plain["boolean_fallback"] == 0
    for k, g in enumerate(plain["guid"]):
        t = np.frombuffer(plain["indices"][k], "<u4").reshape(-1, 3)
        edges = {(int(a), int(b)) for a, b in np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]])}
        assert len(edges) == 3 * len(t) and all((b, a) in edges for a, b in edges), g
        j = cut["guid"].index(g)
        assert plain["vertices"][k] == cut["vertices"][j] and plain["indices"][k] == cut["indices"][j], g
