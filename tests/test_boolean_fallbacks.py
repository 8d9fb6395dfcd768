"""Booleans that cannot be evaluated (a union with a half-space, an operand that is an open
surface) never add material: the product keeps its first operand alone, in every job and whether
openings are cut or not, counted as a fallback and measured as unreliable. An intersection with a
bounded half-space is a bounded solid and is evaluated. In a chain of differences an unusable
operand leaves out only itself: each boolean that falls back keeps its first operand as evaluated
so far, so the solids that can be subtracted still cut, whichever way round they come."""
import hashlib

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


def bow_tie(m, x, y, side, z, depth):
    """An extrusion of a profile that crosses itself, about (x, y): its two lobes face opposite ways."""
    s = side / 2
    outline = m.polyline([(x - s, y - s), (x + s, y + s), (x + s, y - s), (x - s, y + s)])
    profile = m.add(f"IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#{outline})")
    at = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(0.0, 0.0, z)},$,$)")
    return m.add(f"IFCEXTRUDEDAREASOLID(#{profile},#{at},#{m.up},{depth!r})")


def topless_box(m, x, y, side, z, depth):
    """A box about (x, y) without its top face: an open face set."""
    s = side / 2
    corners = [(x - s, y - s), (x + s, y - s), (x + s, y + s), (x - s, y + s)]
    pts = [(*c, z) for c in corners] + [(*c, z + depth) for c in corners]
    faces = [(1, 3, 2), (1, 4, 3), (1, 2, 6), (1, 6, 5), (2, 3, 7), (2, 7, 6), (3, 4, 8), (3, 8, 7),
             (4, 1, 5), (4, 5, 8)]
    plist = m.add("IFCCARTESIANPOINTLIST3D(({}))".format(",".join("({!r},{!r},{!r})".format(*p) for p in pts)))
    return m.add(f"IFCTRIANGULATEDFACESET(#{plist},$,.F.,({','.join(map(str, faces))}),$)")


HOLES, HOLE, PITCH, THICK = 60, 0.005, 0.003, 0.01


def plate_cut_by(m, plate, cutters, openings):
    """The plate "0Plate" with `cutters` as one opening each, or as one chain of differences."""
    if openings:
        host = m.proxy("0Plate", m.placement(), m.body(plate), entity="IFCPLATE")
        for c in cutters:
            m.voids(host, m.proxy(f"0Op{m.next}", m.placement(), m.body(c), entity="IFCOPENINGELEMENT"))
    else:
        for c in cutters:
            plate = m.boolean("DIFFERENCE", plate, c)
        m.proxy("0Plate", m.placement(), m.body(plate, rep_type="CSG"), entity="IFCPLATE")
    return m


def holed_plate(bad, openings):
    """A plate less a row of HOLES overlapping holes (the mesh library takes them all), one chain
    of differences or one opening each; `bad` maps a place in that sequence to a solid that cannot
    be subtracted, put there before the hole, over the plate."""
    m = tc.Cut()
    length = HOLES * PITCH + 0.02
    plate = m.box(length, 0.02, THICK, x=length / 2, y=0.01)
    cutters = []
    for k in range(HOLES):
        x = 0.01 + k * PITCH
        if k in bad:
            cutters.append(bad[k](m, x, 0.01, HOLE, -THICK / 2, 2 * THICK))
        cutters.append(m.box(HOLE, HOLE, 2 * THICK, x=x, y=0.01, z=-THICK / 2))
    return plate_cut_by(m, plate, cutters, openings)


@pytest.mark.parametrize("openings", [False, True], ids=["chain", "openings"])
@pytest.mark.parametrize("bad", [
    {0: bow_tie},
    {HOLES // 2: topless_box},
    {HOLES - 1: bow_tie},
    {k: (bow_tie, topless_box)[k % 2] for k in range(5, HOLES, 10)},
], ids=["bow_tie_first", "open_middle", "bow_tie_last", "every_tenth"])
def test_solids_that_cannot_be_subtracted_leave_the_rest_as_without_them(core, tmp_path, openings, bad):
    """Wherever they stand among many cutters, solids that cannot be subtracted are left out alone:
    the plate has the very bytes, and costs the mesh library the same operations, as the plate
    cut without them; it is counted and marked as a fallback."""
    g = mf.guid("0Plate")
    results = []
    for name, with_bad in (("without", {}), ("with", bad)):
        path = holed_plate(with_bad, openings).write(tmp_path / f"{name}.ifc")
        begun = core._library_operations() if hasattr(core, "_library_operations") else None
        r = core.extract_mesh_one(path, g, cut_openings=True)
        ops = core._library_operations() - begun if begun is not None else None
        q = core.mesh_qto(path, cut_openings=True)
        results.append((r, hashlib.sha256(r["vertices"] + r["indices"]).hexdigest(), ops, q))
    (r0, bytes0, ops0, q0), (_, bytes1, ops1, q1) = results
    assert tc.is_closed(r0)
    assert bytes1 == bytes0
    assert ops1 == ops0
    assert q0["volume_reliable"] == [True] and q1["volume_reliable"] == [False]
    if openings:
        assert q1["cut_openings_unsupported_non_manifold_input"] == 1
    else:
        assert q1["boolean_fallback"] == 1


def brep_box(m, x, y, side, z, depth, inward=False):
    """A faceted B-rep box, its faces facing out (or all facing in)."""
    pts = [m.point(*p) for p in mf.box_corners(x, y, side, z, depth)]
    faces = []
    for q in [(1, 4, 3, 2), (5, 6, 7, 8), (1, 2, 6, 5), (2, 3, 7, 6), (3, 4, 8, 7), (4, 1, 5, 8)]:
        loop = m.add("IFCPOLYLOOP(({}))".format(",".join(f"#{pts[i - 1]}" for i in (q[::-1] if inward else q))))
        faces.append(m.add(f"IFCFACE((#{m.add(f'IFCFACEOUTERBOUND(#{loop},.T.)')}))"))
    return m.add("IFCFACETEDBREP(#{})".format(m.add("IFCCLOSEDSHELL(({}))".format(",".join(f"#{f}" for f in faces)))))


# A plate 0.2 x 0.2 x 0.02 m less three holes 0.02 m square, and the cutter under test, 0.04 m
# square, through the plate at (0.1, 0.14) (or 10 m away).
PLATE_VOLUME = 0.2 * 0.2 * 0.02 - 3 * 0.02 * 0.02 * 0.02
CUTTER_VOLUME = 0.04 * 0.04 * 0.02


def plate_with(cutter, openings, far=0.0):
    m = tc.Cut()
    plate = m.box(0.2, 0.2, 0.02, x=0.1, y=0.1)
    cutters = [m.box(0.02, 0.02, 0.04, x=x, y=0.05, z=-0.01) for x in (0.05, 0.1, 0.15)]
    if cutter:
        cutters.append(cutter(m, 0.1 + far, 0.14, 0.04, -0.01, 0.04))
    return plate_cut_by(m, plate, cutters, openings)


def cut_plate(core, tmp_path, name, cutter, openings, far=0.0):
    """The plate's mesh bytes, volume, reliability and marks (the outcome counters that are not
    zero, and boolean_fallback), cut as openings or as a chain."""
    path = plate_with(cutter, openings, far).write(tmp_path / f"{name}_{'openings' if openings else 'chain'}.ifc")
    r, volume, reliable, marks = plate_outcome(core, path)
    return hashlib.sha256(r["vertices"] + r["indices"]).hexdigest(), volume, reliable, marks


def plate_outcome(core, path):
    """The plate's mesh, its volume and reliability from the quantities, and the marks (the outcome
    counters that are not zero, and boolean_fallback)."""
    g = mf.guid("0Plate")
    one = core.extract_mesh_one(path, g, cut_openings=True)
    q = core.mesh_qto(path, cut_openings=True)
    marks = {k for k, v in q.items() if k.startswith("cut_openings_") and v}
    if q["boolean_fallback"]:
        marks.add("boolean_fallback")
    i = q["guid"].index(g)
    return one, q["volume_m3"][i], q["volume_reliable"][i], marks


@pytest.mark.parametrize("shape", ["face_set", "brep"])
def test_an_inside_out_cutter_cuts_as_the_same_cutter_facing_out(core, tmp_path, shape):
    """A closed shell whose faces all face inwards bounds the solid it bounds facing out: as an
    opening and in a chain alike, the plate is cut as by the cutter facing out (the very bytes,
    for a face set whose triangles are the same turned), to the exact volume, reads reliable and
    is counted as a cut."""
    make = mf.box_set if shape == "face_set" else brep_box
    inward = lambda m, *a: make(m, *a, inward=True)  # noqa: E731
    for openings in (True, False):
        want = cut_plate(core, tmp_path, "out", make, openings)
        got = cut_plate(core, tmp_path, "in", inward, openings)
        if shape == "face_set":
            assert got[0] == want[0], openings
        assert got[1] == pytest.approx(want[1], rel=1e-6) and got[2:] == want[2:], openings
        assert got[1] == pytest.approx(PLATE_VOLUME - CUTTER_VOLUME, rel=1e-5) and got[2] is True
        assert got[3] == ({"cut_openings_cut"} if openings else {"cut_openings_passthrough"})


def test_a_cutter_that_crosses_itself_is_left_out_and_marked(core, tmp_path):
    """Two overlapping boxes written as one face set bound no one solid: as an opening and in a
    chain alike, the cutter is left out (the plate has the bytes it has without it) and the plate
    reads unreliable, counted as a fallback."""
    for openings in (True, False):
        without = cut_plate(core, tmp_path, "without", None, openings)
        got = cut_plate(core, tmp_path, "crossing", mf.overlapping_boxes, openings)
        assert got[0] == without[0] and got[1] == pytest.approx(PLATE_VOLUME, rel=1e-5), openings
        assert got[2] is False
        assert got[3] == ({"cut_openings_fallback"} if openings else {"cut_openings_passthrough", "boolean_fallback"})


@pytest.mark.parametrize("shape", [bow_tie, topless_box, mf.overlapping_boxes], ids=["bow_tie", "open", "crossing"])
def test_a_cutter_clear_of_its_host_changes_nothing(core, tmp_path, shape):
    """A cutter that cannot be subtracted, 10 m from the plate, meets nothing of it: as an opening
    and in a chain alike, the plate has the bytes, the volume and the reliable mark it has without
    it, counted as a cut."""
    for openings in (True, False):
        without = cut_plate(core, tmp_path, "without", None, openings)
        assert cut_plate(core, tmp_path, "far", shape, openings, far=10.0) == without, openings
        assert without[2] is True


def mirrored_pair(m, size):
    """Two mapped copies of one box `size` square about its own origin, through the plate at
    (0.06, 0.14) and at (0.14, 0.14), the second mirrored through its point (scale -1: its faces
    turned inside out)."""
    source = mf.box_set(m, 0.0, 0.0, size, -0.01, 0.04)
    rep = m.add(f"IFCSHAPEREPRESENTATION(#{m.context},'Body','Tessellation',(#{source}))")
    rmap = m.add(f"IFCREPRESENTATIONMAP(#{m.add(f'IFCAXIS2PLACEMENT3D(#{m.point(0.0, 0.0, 0.0)},$,$)')},#{rep})")
    items = []
    for x, z, scale in ((0.06, 0.0, 1.0), (0.14, 0.02, -1.0)):
        op = m.add(f"IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#{m.point(x, 0.14, z)},{scale!r},$)")
        items.append(m.add(f"IFCMAPPEDITEM(#{rmap},#{op})"))
    return items


def shells(m, *boxes):
    """One face set of closed boxes (x, y, side, z, depth, inward)."""
    pts, faces = [], []
    for x, y, side, z, depth, inward in boxes:
        base = len(pts)
        pts += mf.box_corners(x, y, side, z, depth)
        faces += [(base + a, base + c, base + b) if inward else (base + a, base + b, base + c)
                  for a, b, c in mf.BOX_TRIANGLES]
    return mf.face_set(m, pts, faces)


def slab(side):
    """The plate's share of a box `side` square through it."""
    return side * side * 0.02


# A box through the plate at (0.1, 0.14), 0.04 square (from z = -0.01, 0.04 deep), and one 0.02
# square inside it (from z = -0.005, 0.03 deep): only the plate's share of a box counts.
OUTER = (0.1, 0.14, 0.04, -0.01, 0.04)
INNER = (0.1, 0.14, 0.02, -0.005, 0.03)
# name: the items of one opening (or, where it builds one item, the last cutter of a chain too),
# as built on the model, and the volume they take from the plate (None: they bound no solid that
# can be told, and are left out).
SHELL_CASES = {
    "mirrored_mapped_copy": (lambda m: mirrored_pair(m, 0.03), 2 * slab(0.03)),
    "inside_out_big_beside_small": (lambda m: [mf.box_set(m, 0.07, 0.14, 0.04, -0.01, 0.04, inward=True),
                                               mf.box_set(m, 0.15, 0.14, 0.02, -0.01, 0.04)], slab(0.04) + slab(0.02)),
    "small_beside_inside_out_big": (lambda m: [mf.box_set(m, 0.15, 0.14, 0.02, -0.01, 0.04),
                                               mf.box_set(m, 0.07, 0.14, 0.04, -0.01, 0.04, inward=True)],
                                    slab(0.04) + slab(0.02)),
    "inside_out_big_beside_extrusion": (lambda m: [mf.box_set(m, 0.07, 0.14, 0.04, -0.01, 0.04, inward=True),
                                                   m.box(0.02, 0.02, 0.04, x=0.15, y=0.14, z=-0.01)],
                                        slab(0.04) + slab(0.02)),
    "equal_one_inside_out": (lambda m: [mf.box_set(m, 0.06, 0.14, 0.03, -0.01, 0.04, inward=True),
                                        mf.box_set(m, 0.14, 0.14, 0.03, -0.01, 0.04)], 2 * slab(0.03)),
    "inside_out_box_around_small_box": (lambda m: [mf.box_set(m, *OUTER, inward=True), mf.box_set(m, *INNER)],
                                        slab(0.04)),
    "face_set_apart_one_inside_out": (lambda m: [shells(m, (0.07, 0.14, 0.04, -0.01, 0.04, True),
                                                        (0.15, 0.14, 0.02, -0.01, 0.04, False))],
                                      slab(0.04) + slab(0.02)),
    "face_set_apart_equal": (lambda m: [shells(m, (0.06, 0.14, 0.03, -0.01, 0.04, False),
                                               (0.14, 0.14, 0.03, -0.01, 0.04, True))], 2 * slab(0.03)),
    "face_set_box_in_box": (lambda m: [shells(m, (*OUTER, False), (*INNER, False))], slab(0.04)),
    "face_set_box_in_box_inside_out": (lambda m: [shells(m, (*OUTER, True), (*INNER, True))], slab(0.04)),
    "face_set_hollow_box": (lambda m: [shells(m, (*OUTER, False), (*INNER, True))], slab(0.04) - slab(0.02)),
    "face_set_hollow_box_inside_out": (lambda m: [shells(m, (*OUTER, True), (*INNER, False))],
                                       slab(0.04) - slab(0.02)),
    "face_set_one_box_both_ways": (lambda m: [shells(m, (*OUTER, False), (*OUTER, True))], None),
    "inside_out_host": (lambda m: [mf.box_set(m, *OUTER)], slab(0.04)),
}


def plate_cut_by_items(items, openings, host_inward=False):
    """The plate of plate_with (its faces all facing in where `host_inward`), with the items that
    `items` builds as one opening, or (one item) as the last cutter of the chain."""
    m = tc.Cut()
    plate = mf.box_set(m, 0.1, 0.1, 0.2, 0.0, 0.02, inward=True) if host_inward else m.box(0.2, 0.2, 0.02, x=0.1, y=0.1)
    cutters = [m.box(0.02, 0.02, 0.04, x=x, y=0.05, z=-0.01) for x in (0.05, 0.1, 0.15)]
    built = items(m)
    if not openings:
        assert len(built) == 1
        return plate_cut_by(m, plate, cutters + built, openings)
    plate_cut_by(m, plate, cutters, openings)
    host = next(n for n, line in enumerate(m.lines, 1) if "IFCPLATE(" in line)
    m.voids(host, m.proxy("0Shells", m.placement(), m.body(*built, rep_type="Tessellation"),
                          entity="IFCOPENINGELEMENT"))
    return m


@pytest.mark.parametrize("name, openings", [
    (name, openings) for name in SHELL_CASES for openings in (True, False)
    if openings or len(SHELL_CASES[name][0](tc.Cut())) == 1
], ids=lambda v: v if isinstance(v, str) else ("openings" if v else "chain"))
def test_each_closed_shell_is_faced_on_its_own(core, tmp_path, name, openings):
    """Each closed shell of a cutter faces the way its own volume tells, after its item's placement:
    a mirrored mapped copy beside a plain one, an inside-out box beside one facing out (in one
    opening or one face set), shells nested in one face set (a box in a box bounds the outer one;
    a cavity facing the other way is kept), and a host whose faces all point inward. The plate
    loses exactly what the cutters hold of it, reads reliable and is counted as cut; shells that
    bound no solid that can be told are left out and the plate marked."""
    items, removed = SHELL_CASES[name]
    path = plate_cut_by_items(items, openings, host_inward=name == "inside_out_host").write(tmp_path / f"{name}.ifc")
    one, volume, reliable, marks = plate_outcome(core, path)
    want = PLATE_VOLUME - (removed or 0.0)
    assert tc.volume(one) == pytest.approx(want, rel=1e-5) and tc.is_closed(one)
    assert volume == pytest.approx(want, rel=1e-5)
    assert reliable is (removed is not None)
    if removed is None:
        assert marks == ({"cut_openings_fallback"} if openings else {"cut_openings_passthrough", "boolean_fallback"})
    else:
        assert marks == ({"cut_openings_cut"} if openings else {"cut_openings_passthrough"})


def one_face_set(m, boxes):
    """One face set of closed boxes, each (its eight corners, as box_corners orders them, and
    whether it faces in); corners at one point are one index, so that boxes that touch share it."""
    pts, faces, index = [], [], {}
    for corners, inward in boxes:
        at = []
        for p in corners:
            if p not in index:
                index[p] = len(pts) + 1
                pts.append(p)
            at.append(index[p])
        faces += [(at[a - 1], at[c - 1], at[b - 1]) if inward else (at[a - 1], at[b - 1], at[c - 1])
                  for a, b, c in mf.BOX_TRIANGLES]
    return mf.face_set(m, pts, faces)


def ring(x, y, w, d, z):
    return [(x, y, z), (x + w, y, z), (x + w, y + d, z), (x, y + d, z)]


# A box 0.04 square through the plate, and beside it a box `w` wide leaning away from it, so that
# the two meet only at the first box's upper corner (0.1, 0.14, 0.03) or along its upper edge at
# y = 0.14, above the plate; the leaning box faces in. Each takes its full section of the plate.
BOX_A = ring(0.06, 0.10, 0.04, 0.04, -0.01) + ring(0.06, 0.10, 0.04, 0.04, 0.03)


def touching(at, w):
    if at == "corner":
        lean = ring(0.11, 0.15, w, w, -0.01) + ring(0.10, 0.14, w, w, 0.03)
    else:
        lean = ring(0.06, 0.15, 0.04, w, -0.01) + ring(0.06, 0.14, 0.04, w, 0.03)
    removed = slab(0.04) + (w * w if at == "corner" else 0.04 * w) * 0.02
    return (lambda m: one_face_set(m, [(BOX_A, False), (lean, True)])), removed


def nest(n, alternate):
    """n boxes one inside the next about (0.1, 0.14), each through the plate, as one face set: all
    facing out (the outermost is the solid), or every other one facing in (cavity, island, ...)."""
    boxes, removed = [], 0.0
    for k in range(n):
        side, z = 0.04 - k * 0.0003, -0.01 + k * 0.00009
        boxes.append((mf.box_corners(0.1, 0.14, side, z, 0.04 - 2 * k * 0.00009), alternate and k % 2 == 1))
        if alternate or k == 0:
            removed += (-1) ** k * slab(float(np.float32(side / 2) * 2))
    return (lambda m: one_face_set(m, boxes)), removed


TOUCHING_AND_NESTED = {
    **{f"{at}_shared_{'half_' if w < 0.04 else ''}inside_out": touching(at, w)
       for at in ("corner", "edge") for w in (0.04, 0.02)},
    **{f"nest_{n}_{'alternating' if alt else 'outward'}": nest(n, alt) for n in (17, 18, 19, 100) for alt in (False, True)},
}


@pytest.mark.parametrize("openings", [True, False], ids=["openings", "chain"])
@pytest.mark.parametrize("name", TOUCHING_AND_NESTED)
def test_shells_are_told_apart_by_geometry_and_nest_to_any_depth(core, tmp_path, name, openings):
    """Two closed boxes of one face set that share a corner or an edge by index (the edge then has
    four triangles), one of them inside out, are two shells, each faced on its own; a nest of any
    depth bounds its outermost shell (all facing out) or its layers (facing in and out by turns).
    As an opening and as the last cutter of a chain alike, the plate loses exactly the cutter's
    share, closed, reads reliable and is counted as cut."""
    build, removed = TOUCHING_AND_NESTED[name]
    m = plate_cut_by_items(lambda m: [build(m)], openings)
    path = m.write(tmp_path / f"{name}.ifc")
    one, volume, reliable, marks = plate_outcome(core, path)
    assert tc.is_closed(one) and tc.volume(one) == pytest.approx(PLATE_VOLUME - removed, rel=1e-5)
    assert volume == pytest.approx(PLATE_VOLUME - removed, rel=1e-5) and reliable is True
    assert marks == ({"cut_openings_cut"} if openings else {"cut_openings_passthrough"})


# Two slabs 0.1 x 0.2 x 0.02 side by side, the second raised by its thickness: they share the
# edge x = 0.1, z = 0.02 by index. Each has a hole 0.02 square through it.
SLAB_A = ring(0.0, 0.0, 0.1, 0.2, 0.0) + ring(0.0, 0.0, 0.1, 0.2, 0.02)
SLAB_B = ring(0.1, 0.0, 0.1, 0.2, 0.02) + ring(0.1, 0.0, 0.1, 0.2, 0.04)


@pytest.mark.parametrize("openings", [True, False], ids=["openings", "chain"])
@pytest.mark.parametrize("inward", [(True, True), (False, True)], ids=["both_inside_out", "one_inside_out"])
def test_a_host_of_shells_sharing_an_edge_is_cut_each_faced_on_its_own(core, tmp_path, inward, openings):
    """A host face set of two slabs that share an edge by index, inside out (both, or one): each
    slab is faced on its own and cut, as openings and as a chain alike, closed, to the exact volume,
    reliable."""
    m = tc.Cut()
    host = one_face_set(m, [(SLAB_A, inward[0]), (SLAB_B, inward[1])])
    cutters = [m.box(0.02, 0.02, 0.06, x=x, y=0.1, z=-0.01) for x in (0.05, 0.15)]
    path = plate_cut_by(m, host, cutters, openings).write(tmp_path / "slabs.ifc")
    one = core.extract_mesh_one(path, mf.guid("0Plate"), cut_openings=True)
    q = core.mesh_qto(path, cut_openings=True)
    want = 2 * 0.1 * 0.2 * 0.02 - 2 * 0.02 * 0.02 * 0.02
    assert tc.is_closed(one) and tc.volume(one) == pytest.approx(want, rel=1e-5)
    assert q["volume_m3"][0] == pytest.approx(want, rel=1e-5) and q["volume_reliable"][0] is True
    assert q["boolean_fallback"] == 0
