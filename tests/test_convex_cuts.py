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


# ---- clean triangles: no corner twice, no sliver, where cutters touch or hosts are grids ----

def grid_host(m, tag, n, size, turn, at, openings):
    """A box host (a triangulated face set) whose six faces are n x n grids of coplanar triangles,
    turned in plan by `turn` radians and moved to `at` within its coordinates, voided by box
    openings (x, z, width, height) through its depth (apart, or touching face to face). Returns the
    volume left."""
    sx, sy, sz = size
    c, s = math.cos(turn), math.sin(turn)
    ids, points, tris = {}, [], []

    def point(x, y, z):
        key = (round(x * 1e9), round(y * 1e9), round(z * 1e9))
        if key not in ids:
            ids[key] = len(points) + 1
            points.append((at[0] + x * c - y * s, at[1] + x * s + y * c, z))
        return ids[key]

    faces = [((0, 0, 0), (0, sy, 0), (sx, 0, 0)), ((0, 0, sz), (sx, 0, 0), (0, sy, 0)),
             ((0, 0, 0), (sx, 0, 0), (0, 0, sz)), ((0, sy, 0), (0, 0, sz), (sx, 0, 0)),
             ((0, 0, 0), (0, 0, sz), (0, sy, 0)), ((sx, 0, 0), (0, sy, 0), (0, 0, sz))]
    for o, u, v in faces:
        g = [[point(*(o[k] + u[k] * i / n + v[k] * j / n for k in range(3))) for j in range(n + 1)] for i in range(n + 1)]
        for i in range(n):
            for j in range(n):
                tris += [(g[i][j], g[i + 1][j], g[i + 1][j + 1]), (g[i][j], g[i + 1][j + 1], g[i][j + 1])]
    pl = m.add("IFCCARTESIANPOINTLIST3D(({}))".format(",".join(f"({x!r},{y!r},{z!r})" for x, y, z in points)))
    fs = m.add("IFCTRIANGULATEDFACESET(#{},$,.T.,({}),$)".format(pl, ",".join(f"({a},{b},{d})" for a, b, d in tris)))
    host = m.proxy(tag, m.placement(), m.body(fs, rep_type="Tessellation"), entity="IFCWALL")
    turned = m.add(f"IFCDIRECTION(({c!r},{s!r},0.))")
    for k, (x, z, w, h) in enumerate(openings):
        cx, cy = x + w / 2, sy / 2
        ax = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(at[0] + cx * c - cy * s, at[1] + cx * s + cy * c, z)},#{m.up},#{turned})")
        rect = m.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,$,{w!r},{sy + 0.4!r})")
        op = m.proxy(f"{tag}o{k}", m.placement(), m.body(m.add(f"IFCEXTRUDEDAREASOLID(#{rect},#{ax},#{m.up},{h!r})")),
                     entity="IFCOPENINGELEMENT")
        m.voids(host, op)
    return sx * sy * sz - sum((min(x + w, sx) - max(x, 0)) * (min(z + h, sz) - max(z, 0)) * sy for x, z, w, h in openings)


# Box openings through a 0.2 m wall (x0, x1, z0, z1): touching face to face, whole or in part.
TOUCHING = {
    "share a face": [(1.0, 1.9, 0.8, 1.8), (1.9, 2.5, 0.8, 1.8)],
    "share part of a face": [(1.0, 1.9, 0.8, 1.8), (1.9, 2.5, 1.2, 2.4)],
    "one above the other": [(1.0, 1.9, 0.8, 1.8), (1.2, 1.8, 1.8, 2.5)],
    "three in a row": [(1.0, 1.9, 0.8, 1.8), (1.9, 2.5, 0.8, 1.8), (2.5, 3.0, 1.0, 1.7)],
}
# Grid-faced hosts: (cells per side, size, turn, position, openings (x, z, width, height)). Rows
# of grid points that rounding leaves a hair off one line lie along the rims of these cuts.
GRIDS = {
    "notch from the top": (4, (4.5610044102279428, 0.24798701894590341, 3.2533909135538241), 2.7424692214880988,
                           (0.0, 0.0), [(0.38694992724624711, 0.97822079693441943, 1.1402511025569857, 2.4400431851653681)]),
    "notch through an end": (3, (4.5919906150237448, 0.23147470540706616, 2.875214989744872), 1.1677871273835305,
                             (0.0, 0.0), [(0.75041821561425248, 1.06300219797045, 4.5919906150237448, 2.875214989744872)]),
    "notch, far": (3, (4.0332801032047154, 0.2910046832030187, 2.698112630027282), 1.4133950190735451,
                   (89.381018998413978, 0.0), [(0.81653507668275438, 0.96772058662824123, 1.3444267010682385, 2.698112630027282)]),
    "cells cut whole": (6, (4.0, 0.2, 3.0), 0.3, (0.0, 0.0), [(4.0 / 6, 0.5, 8.0 / 6, 1.0), (2.5, 1.0, 0.9, 1.2)]),
    "touching openings": (5, (5.0, 0.3, 3.0), 1.1, (-40.0, 25.0), [(0.6, 0.6, 1.0, 1.2), (1.6, 0.6, 0.8, 1.2)]),
}


def clean_model():
    """The walls of TOUCHING (near the origin, and turned 30 degrees 1 km out) and the hosts of
    GRIDS, with the volume each keeps."""
    from test_mesh_cut_sheets import opening_wall

    m = tc.Cut()
    expected = {}
    for k, (name, openings) in enumerate(TOUCHING.items()):
        for angle, far in ((0, 0.0), (30, 1000.0)):
            tag = f"0Touch{k}a{angle}"
            opening_wall(m, tag, 4.0, angle, far, [(x0, x1, z0, z1, -0.1, 0.1) for x0, x1, z0, z1 in openings])
            expected[mf.guid(tag)] = (name, 4.0 * 0.2 * 3.0 - sum((x1 - x0) * (z1 - z0) * 0.2 for x0, x1, z0, z1 in openings))
    for k, (name, (n, size, turn, at, openings)) in enumerate(GRIDS.items()):
        tag = f"0Grid{k}"
        expected[mf.guid(tag)] = (name, grid_host(m, tag, n, size, turn, at, openings))
    return m, expected


@pytest.fixture(scope="module")
def clean_path(tmp_path_factory):
    m, expected = clean_model()
    return m.write(tmp_path_factory.mktemp("clean") / "clean.ifc"), expected


def thinnest(v, t):
    """Per triangle: twice its area over its longest side (its least height)."""
    a, b, c = v[t[:, 0]], v[t[:, 1]], v[t[:, 2]]
    area2 = np.linalg.norm(np.cross(b - a, c - a), axis=1)
    longest = np.sqrt(np.max([((b - a) ** 2).sum(1), ((c - b) ** 2).sum(1), ((a - c) ** 2).sum(1)], axis=0))
    return area2 / longest


def test_cuts_where_cutters_touch_or_hosts_are_grids_give_clean_closed_exact_meshes(core, clean_path):
    path, expected = clean_path
    r = core.extract_meshes(path, cut_openings=True)
    q = core.mesh_qto(path, cut_openings=True)
    for g, (name, volume) in expected.items():
        k = r["guid"].index(g)
        v = np.frombuffer(r["vertices"][k], "<f4").reshape(-1, 3).astype(np.float64)
        t = np.frombuffer(r["indices"][k], "<u4").reshape(-1, 3)
        # The flush distance of the frame the cut is made in, about the product.
        flush = 32 * np.finfo(np.float32).eps * np.abs(v - v.min(0)).max()
        assert len(np.unique(v, axis=0)) == len(v), name  # no corner under two indices
        assert thinnest(v, t).min() >= flush, name
        edges = {(int(a), int(b)) for a, b in np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]])}
        assert len(edges) == 3 * len(t) and all((b, a) in edges for a, b in edges), name
        assert q["volume_m3"][q["guid"].index(g)] == pytest.approx(volume, rel=1e-5), name


def test_cut_hosts_in_a_glb_have_a_normal_on_every_triangle(core, clean_path, tmp_path):
    from gltf_fixtures import _accessor, read_glb

    path, expected = clean_path
    core.write_gltf(path, str(tmp_path / "clean.glb"), cut_openings=True)
    doc, binary = read_glb(tmp_path / "clean.glb")
    seen = set()
    for node in doc["nodes"]:
        if node.get("name") not in expected:
            continue
        prim = doc["meshes"][node["mesh"]]["primitives"][0]
        q = _accessor(doc, binary, prim["attributes"]["POSITION"]).astype(np.float64) * np.array(node["scale"])
        t = _accessor(doc, binary, prim["indices"]).reshape(-1, 3)
        assert (thinnest(q, t) > 0).all(), expected[node["name"]][0]
        seen.add(node["name"])
    assert seen == set(expected)


# ---- a member keeps its item whichever way its cutters were subtracted ----

def shared_member_model():
    """Three members on one extrusion (an I-section, mm), each its own chain of differences with
    the same two bolt holes: one with the holes alone; one whose chain also holds a block flush
    against the member's end, given twice, which removes nothing; one with a block flush against
    its start and one far away. Returns the model and the extrusion's id."""
    m = tc.Cut(length="mm")
    ishape = m.add(f"IFCISHAPEPROFILEDEF(.AREA.,$,$,{B!r},{D!r},{TW!r},{TF!r},$,$,$)")
    circle = m.add(f"IFCCIRCLEPROFILEDEF(.AREA.,$,$,{R!r})")
    x_axis = m.add("IFCDIRECTION((1.,0.,0.))")
    length = 2500.0
    member = m.extrusion(ishape, length)

    def hole(y, z):
        at = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(-B, y, z)},#{x_axis},#{m.up})")
        return m.add(f"IFCEXTRUDEDAREASOLID(#{circle},#{at},#{m.up},{2 * B!r})")

    def end_block(z):
        return m.box(B + 40.0, D + 40.0, 50.0, z=z)

    chains = [
        [hole(D / 4, 120.0), hole(-D / 4, length - 120.0)],
        [end_block(length), hole(D / 4, 120.0), end_block(length), hole(-D / 4, length - 120.0)],
        [hole(D / 4, 120.0), end_block(-50.0), hole(-D / 4, length - 120.0), m.box(50.0, 50.0, 50.0, x=5000.0)],
    ]
    for k, chain in enumerate(chains):
        body = member
        for cutter in chain:
            body = m.boolean("DIFFERENCE", body, cutter)
        m.proxy(f"0Shared{k}", m.placement(x=1000.0 * k), m.body(body, rep_type="CSG"), entity="IFCBEAM")
    return m, member


def test_members_of_one_item_stay_one_representation_in_the_bundle_and_the_glb(core, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    from gltf_fixtures import read_glb

    m, member = shared_member_model()
    path = m.write(tmp_path / "shared.ifc")
    core.bundle(path, str(tmp_path / "bundle"))
    reps = {r["rep_id"]: r for r in pq.read_table(tmp_path / "bundle" / "representations.parquet").to_pylist()}
    rows = pq.read_table(tmp_path / "bundle" / "instances.parquet").to_pylist()
    assert [(reps[r["rep_id"]]["source_kind"], r["rep_id"]) for r in rows] == [("shared_or_direct", member)] * 3
    assert reps[member]["triangle_count"] > 36  # the holes are in it
    core.write_gltf(path, str(tmp_path / "shared.glb"))
    doc, _ = read_glb(tmp_path / "shared.glb")
    groups = [n["extras"] for n in doc["nodes"] if "extensions" in n]
    assert [(g["rep_step_id"], [i["guid"] for i in g["instances"]]) for g in groups] == [
        (member, [mf.guid(f"0Shared{k}") for k in range(3)])]


# ---- exact volumes, and cutters that remove nothing change nothing ------------------------------

L = 6800.0  # member length, mm
# T section: depth, flange width, web, flange (the flange's top face at y = 150); I section as the
# members above, less deep.
T_SECTION = (300.0, 200.0, 10.0, 15.0)
T_AREA = T_SECTION[1] * T_SECTION[3] + (T_SECTION[0] - T_SECTION[3]) * T_SECTION[2]
I_SECTION = (300.0, 300.0, 11.0, 19.0)
I_AREA = 2 * I_SECTION[0] * I_SECTION[3] + (I_SECTION[1] - 2 * I_SECTION[3]) * I_SECTION[2]
NGON, NGON_R = 62, 40.0
NGON_AREA = NGON / 2 * NGON_R ** 2 * math.sin(2 * math.pi / NGON)


def exact_member_model():
    """A 6.8 m T member less a 1 mm cube half inside its flange's top face, and a 6.8 m I member
    less a 62-gon prism through its web, each as a chain of boolean differences ("b") and voided by
    opening elements ("o"), turned 35 degrees in plan, 26 m from the origin. Each again with blocks
    that only touch it from outside (against its end, against a flange's edge), given first, and
    the cutters in the other order ("t"); and once more with only those blocks ("n"). Returns the
    model and {tag: exact volume in m3}."""
    m = tc.Cut(length="mm")
    tshape = m.add("IFCTSHAPEPROFILEDEF(.AREA.,$,$,{!r},{!r},{!r},{!r},$,$,$,$,$)".format(*T_SECTION))
    ishape = m.add("IFCISHAPEPROFILEDEF(.AREA.,$,$,{!r},{!r},{!r},{!r},$,$,$)".format(*I_SECTION))
    outline = [(NGON_R * math.cos(2 * math.pi * i / NGON), NGON_R * math.sin(2 * math.pi * i / NGON)) for i in range(NGON)]
    ngon = m.add(f"IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#{mf._polyline(m, outline)})")
    x_axis = m.add("IFCDIRECTION((1.,0.,0.))")
    turned = m.add(f"IFCDIRECTION(({math.cos(math.radians(35))!r},{math.sin(math.radians(35))!r},0.))")

    def cube():
        return m.box(1.0, 1.0, 1.0, x=30.0, y=T_SECTION[0] / 2, z=2000.0)

    def hole():
        at = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(-100.0, 20.0, 3000.0)},#{x_axis},#{m.up})")
        return m.add(f"IFCEXTRUDEDAREASOLID(#{ngon},#{at},#{m.up},200.0)")

    def end_block():
        return m.box(400.0, 400.0, 50.0, z=L)

    def edge_block():
        return m.box(100.0, 60.0, 800.0, x=I_SECTION[0] / 2 + 50.0, y=120.0, z=1000.0)

    members = {"T": (tshape, T_AREA, [cube], 0.5), "I": (ishape, I_AREA, [hole], NGON_AREA * I_SECTION[2])}
    expected = {}
    for k, (name, (profile, area, cutters, removed)) in enumerate(members.items()):
        for variant, chain in (("", cutters), ("t", [end_block, edge_block] + cutters[::-1]), ("n", [end_block, edge_block])):
            for form in "bo":
                tag = f"0x{name}{form}{variant}"
                place = m.add(f"IFCLOCALPLACEMENT($,#{m.add(f'IFCAXIS2PLACEMENT3D(#{m.point(26000.0, 1200.0 * k, 0.0)},#{m.up},#{turned})')})")
                if form == "b":
                    body = m.extrusion(profile, L)
                    for c in chain:
                        body = m.boolean("DIFFERENCE", body, c())
                    m.proxy(tag, place, m.body(body, rep_type="CSG"), entity="IFCMEMBER")
                else:
                    host = m.proxy(tag, place, m.body(m.extrusion(profile, L)), entity="IFCMEMBER")
                    for j, c in enumerate(chain):
                        m.voids(host, m.proxy(f"{tag}v{j}", m.placement(relative_to=place), m.body(c()),
                                              entity="IFCOPENINGELEMENT"))
                expected[tag] = (area * L - (0.0 if variant == "n" else removed)) * 1e-9
    return m, expected


def test_cuts_keep_volumes_exact_and_blocks_that_only_touch_change_no_byte(core, tmp_path):
    """Every member of exact_member_model has the volume its shapes define (within 1e-6: the 1 mm
    cube's half cubic millimetre is below that, what a clean-up that tilts a face loses is far
    above it), in both forms and modes, and is closed; the blocks that only touch a member from
    outside, and the order of its cutters, change none of its bytes, and a member with only such
    blocks is the member as it is."""
    m, expected = exact_member_model()
    path = m.write(tmp_path / "exact.ifc")
    meshes = {}
    for cut in (False, True):
        q = core.mesh_qto(path, cut_openings=cut)
        e = core.extract_meshes(path, cut_openings=cut)
        rows = {g: i for i, g in enumerate(q["guid"])}
        for tag, volume in expected.items():
            if tag[3] == "o" and not cut:
                continue
            i = rows[mf.guid(tag)]
            assert q["volume_m3"][i] == pytest.approx(volume, rel=1e-6), (tag, cut)
            assert (q["mesh_quality"][i], q["volume_reliable"][i]) == ("closed", True), (tag, cut)
            k = e["guid"].index(mf.guid(tag))
            meshes[tag, cut] = (e["vertices"][k], e["indices"][k])
    plain = core.extract_meshes(path)
    whole = {name: plain["guid"].index(mf.guid(f"0x{name}o")) for name in "TI"}
    for (tag, cut), mesh in meshes.items():
        name, form, variant = tag[2], tag[3], tag[4:]
        if variant == "t":
            assert mesh == meshes[tag[:-1], cut], (tag, cut)
        if variant == "n":
            assert mesh == (plain["vertices"][whole[name]], plain["indices"][whole[name]]), (tag, cut)
        if form == "b":
            assert mesh == meshes[tag, not cut], tag


def concrete_beam_model():
    """A concrete beam as a real model writes it, in millimetres, 26 m from the origin:
    DIFFERENCE(DIFFERENCE(DIFFERENCE(DIFFERENCE(a 300 x 450 rectangle extruded 5,970, a 60 x 60
    rounded-rectangle (radius 2) prism 508 deep through it), a second such prism), a half-space at
    its end), a half-space at its start). A second beam on the same extrusion has the same sleeves
    in the other order and a block against its side around the first (meeting that sleeve's box)
    that removes nothing. Returns the model and the extrusion's id."""
    m = tc.Cut(length="mm")
    beam = m.extrusion(m.add("IFCRECTANGLEPROFILEDEF(.AREA.,$,$,300.,450.)"), 5970.0)
    rounded = m.add("IFCROUNDEDRECTANGLEPROFILEDEF(.AREA.,$,$,60.,60.,2.)")
    x_axis, down = m.add("IFCDIRECTION((1.,0.,0.))"), m.add("IFCDIRECTION((0.,0.,-1.))")

    def sleeve(z):
        at = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(-254.0, 0.0, z)},#{x_axis},#{m.up})")
        return m.add(f"IFCEXTRUDEDAREASOLID(#{rounded},#{at},#{m.up},508.)")

    def clipped(body):
        body = m.boolean("DIFFERENCE", body, m.add(f"IFCHALFSPACESOLID(#{m.plane(5970.0)},.F.)"), "IFCBOOLEANCLIPPINGRESULT")
        return m.boolean("DIFFERENCE", body, m.add(f"IFCHALFSPACESOLID(#{m.plane(0.0, down)},.F.)"),
                         "IFCBOOLEANCLIPPINGRESULT")

    first = clipped(m.boolean("DIFFERENCE", m.boolean("DIFFERENCE", beam, sleeve(1500.0)), sleeve(4400.0)))
    against = m.box(100.0, 200.0, 400.0, x=200.0, z=1330.0)
    second = m.boolean("DIFFERENCE", m.boolean("DIFFERENCE", beam, sleeve(4400.0)), against)
    second = clipped(m.boolean("DIFFERENCE", second, sleeve(1500.0)))
    for k, body in enumerate((first, second)):
        place = m.add(f"IFCLOCALPLACEMENT($,#{m.add(f'IFCAXIS2PLACEMENT3D(#{m.point(26000.0, 1200.0 + 2000.0 * k, 3150.0)},$,$)')})")
        m.proxy(f"0Concrete{k}", place, m.body(body, rep_type="Clipping"), entity="IFCBEAM")
    return m, beam


def test_a_concrete_beam_is_bundled_by_its_item(core, tmp_path):
    """The concrete beam meshes exactly (a box with two square holes: 24 vertices, 52 triangles)
    and, with the second beam on its extrusion, is stored once, by that item, in item-local
    coordinates: in world coordinates single precision would move its faces by up to 1e-6 m, 26 m
    out, and open gaps at its contacts."""
    pq = pytest.importorskip("pyarrow.parquet")
    m, beam = concrete_beam_model()
    path = m.write(tmp_path / "concrete.ifc")
    for k in range(2):
        r = core.extract_mesh_one(path, mf.guid(f"0Concrete{k}"))
        v, t = tc.unpack(r)
        assert (len(v), len(t)) == (24, 52)
        assert tc.volume(r) == pytest.approx((300 * 450 * 5970 - 2 * 60 * 60 * 300) * 1e-9, rel=1e-9)
    core.bundle(path, str(tmp_path / "bundle"))
    reps = {r["rep_id"]: r for r in pq.read_table(tmp_path / "bundle" / "representations.parquet").to_pylist()}
    rows = pq.read_table(tmp_path / "bundle" / "instances.parquet").to_pylist()
    assert [(reps[r["rep_id"]]["source_kind"], r["rep_id"]) for r in rows] == [("shared_or_direct", beam)] * 2


def test_the_order_of_half_spaces_in_a_chain_changes_no_byte(core, tmp_path):
    """A member cut by a chain of differences that holds half-spaces (an end cut by a slanted
    plane, a cope by a bounded half-space, a plane clip along its flange) and boxes gives the same
    bytes and volume whatever the order of the chain, in both modes."""
    m = tc.Cut(length="mm")
    ishape = m.add("IFCISHAPEPROFILEDEF(.AREA.,$,$,{!r},{!r},{!r},{!r},$,$,$)".format(*I_SECTION))
    turned = m.add(f"IFCDIRECTION(({math.cos(math.radians(35))!r},{math.sin(math.radians(35))!r},0.))")

    def slanted(z, nx, ny):
        d = m.add(f"IFCDIRECTION(({nx!r},{ny!r},1.))")
        plane = m.add(f"IFCPLANE(#{m.add(f'IFCAXIS2PLACEMENT3D(#{m.point(0.0, 0.0, z)},#{d},$)')})")
        return m.add(f"IFCHALFSPACESOLID(#{plane},.F.)")

    cutters = [
        lambda: slanted(L - 40.0, 0.13, 0.07),
        lambda: m.bounded(100.0, [(-200.0, 120.0), (200.0, 120.0), (200.0, 400.0), (-200.0, 400.0)], ".T."),
        lambda: slanted(5.0, -0.11, 0.05),
        lambda: m.box(30.0, 40.0, 70.0, x=0.0, y=0.0, z=2500.0),
        lambda: m.box(25.0, 30.0, 90.0, x=40.0, y=-100.0, z=4100.0),
    ]
    orders = [[0, 1, 2, 3, 4], [4, 3, 2, 1, 0], [2, 0, 4, 1, 3], [1, 4, 0, 3, 2]]
    for k, order in enumerate(orders):
        place = m.add(f"IFCLOCALPLACEMENT($,#{m.add(f'IFCAXIS2PLACEMENT3D(#{m.point(26000.0, 0.0, 0.0)},#{m.up},#{turned})')})")
        body = m.extrusion(ishape, L)
        for i in order:
            body = m.boolean("DIFFERENCE", body, cutters[i]())
        m.proxy(f"0hs{k}", place, m.body(body, rep_type="CSG"), entity="IFCMEMBER")
    path = m.write(tmp_path / "order.ifc")
    for cut in (False, True):
        e = core.extract_meshes(path, cut_openings=cut)
        q = core.mesh_qto(path, cut_openings=cut)
        meshes = {g: (v, i) for g, v, i in zip(e["guid"], e["vertices"], e["indices"])}
        first = meshes[mf.guid("0hs0")]
        assert all(meshes[mf.guid(f"0hs{k}")] == first for k in range(len(orders))), cut
        assert len(set(q["volume_m3"])) == 1, (cut, q["volume_m3"])



# (unit, turn in degrees): turns at which the plane of the block's face, made of its own rounded
# corners, lies more than the distance rounding allows off the wall's far corners.
TURNED_BLOCKS = [("ft", 15.7), ("ft", 37.6), ("ft", 96.0), ("m", 59.5), ("m", 103.3), ("mm", 15.7), ("mm", 23.0)]


@pytest.mark.parametrize("unit", ["ft", "m", "mm"])
def test_a_block_against_a_long_turned_face_changes_no_byte(core, tmp_path, unit):
    """A face-set wall 40 ft long turned off the axes, with a small block against its long side from
    outside beside a box opening through it whose box meets the block's: the block changes no byte
    of the cut wall, and alone it leaves the wall as it is. Only the wall within the block's reach
    decides whether it only touches."""
    scale = {"ft": 1.0, "m": 0.3048, "mm": 304.8}[unit]
    angles = [a for u, a in TURNED_BLOCKS if u == unit]
    m = tc.Cut(length=unit)
    walls = {}
    for angle in angles:
        c, s = math.cos(math.radians(angle)), math.sin(math.radians(angle))

        def solid(size, at):
            size, at = [scale * x for x in size], [scale * x for x in at]
            return mf.grid_box(m, size, 1, place=lambda p: ((at[0] + p[0]) * c - (at[1] + p[1]) * s,
                                                            (at[0] + p[0]) * s + (at[1] + p[1]) * c, at[2] + p[2]))

        for variant, cutters in (("bc", ["block", "hole"]), ("c", ["hole"]), ("b", ["block"]), ("", [])):
            tag = f"0t{angle:g}{variant}".replace(".", "_")
            place = m.placement()
            host = m.proxy(tag, place, m.body(solid((40.0, 0.8, 10.0), (0.0, 0.0, 0.0)), rep_type="Tessellation"),
                           entity="IFCWALL")
            shapes = {"block": solid((0.3, 1.0, 0.3), (4.0, -1.0, 2.0)), "hole": solid((1.0, 1.8, 1.2), (4.5, -0.5, 2.5))}
            for j, name in enumerate(cutters):
                m.voids(host, m.proxy(f"{tag}v{j}", m.placement(relative_to=place),
                                      m.body(shapes[name], rep_type="Tessellation"), entity="IFCOPENINGELEMENT"))
            walls[angle, variant] = tag
    path = m.write(tmp_path / "turned_block.ifc")
    e = core.extract_meshes(path, cut_openings=True)
    q = core.mesh_qto(path, cut_openings=True)

    def mesh(key):
        k = e["guid"].index(mf.guid(walls[key]))
        return e["vertices"][k], e["indices"][k]

    for angle in angles:
        assert mesh((angle, "bc")) == mesh((angle, "c")), angle
        assert mesh((angle, "b")) == mesh((angle, "")), angle
        i = q["guid"].index(mf.guid(walls[angle, "bc"]))
        assert q["volume_m3"][i] == pytest.approx((40 * 0.8 * 10 - 0.8 * 1.2) * 0.3048 ** 3, rel=1e-5), angle
