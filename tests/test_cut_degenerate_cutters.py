"""Cutters that enclose no volume, cutters given twice, and openings flattened by rounding far
from their origin: a flat or sliver opening removes nothing and is left out (counted under
cut_openings_unsupported_degenerate_cutter) while the others cut exactly, in both forms; the same
void given twice is one void; a far opening that rounding may have flattened is left out and
counted while the others cut, and the host never reads as reliably cut where it may have held
more than rounding allows, in feet as in metres."""
import math
import random

import pytest

import cut_generator as cg
import mesh_fixtures as mf

DEGENERATE = "cut_openings_unsupported_degenerate_cutter"
# Openings through a 4 x 0.3 x 3 m wall along x (x0, x1, z0, z1).
REAL = [(0.5, 1.5, 0.0, 2.1), (2.0, 2.8, 0.9, 2.1), (3.1, 3.7, 1.0, 2.0)]
# (x0, x1, y0, y1, z0, z1) of an opening that encloses (next to) no volume.
EXTRA = {
    "flat on the face": (1.6, 2.1, 0.15, 0.15, 0.5, 1.0),
    "1e-8 m on the face": (1.6, 2.1, 0.15, 0.15 + 1e-8, 0.5, 1.0),
    "flat across": (1.6, 2.1, -0.2, 0.2, 0.5, 0.5),
    "flat on the top": (1.6, 2.1, -0.1, 0.1, 3.0, 3.0),
    "1e-8 m sliver inside": (1.6, 1.9, 0.0, 1e-8, 0.6, 0.9),
}


def box(m, x0, x1, y0, y1, z0, z1):
    pos = m.add(f"IFCAXIS2PLACEMENT2D(#{m.point((x0 + x1) / 2, (y0 + y1) / 2)},$)")
    rect = m.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,#{pos},{x1 - x0!r},{y1 - y0!r})")
    place = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(0.0, 0.0, z0)},$,$)")
    return m.add(f"IFCEXTRUDEDAREASOLID(#{rect},#{place},#{m.up},{z1 - z0!r})")


def voided(m, tag, host, cutters, entity="IFCWALL"):
    """The host voided by one opening element per cutter (tag + "o"), and the chain of differences
    of the same solids (tag + "b")."""
    wall = m.proxy(tag + "o", m.placement(), m.body(host()), entity=entity)
    for k, c in enumerate(cutters):
        op = m.proxy(f"{tag}v{k}", m.placement(), m.body(c()), entity="IFCOPENINGELEMENT")
        m.add(f"IFCRELVOIDSELEMENT('{mf.guid(f'{tag}r{k}')}',$,$,$,#{wall},#{op})")
    item = host()
    for c in cutters:
        item = m.add(f"IFCBOOLEANRESULT(.DIFFERENCE.,#{item},#{c()})")
    m.proxy(tag + "b", m.placement(), m.body(item, rep_type="CSG"), entity=entity)


def measured(core, path):
    q = {cut: core.mesh_qto(path, cut_openings=cut) for cut in (False, True)}
    return q, {cut: {g: i for i, g in enumerate(q[cut]["guid"])} for cut in (False, True)}


@pytest.mark.parametrize("extra", EXTRA)
def test_walls_cut_every_real_opening_beside_an_empty_one(core, tmp_path, extra):
    m = mf.Model("m")
    exact = {}
    for n in (1, 2, 3):
        cutters = [(x0, x1, -0.3, 0.3, z0, z1) for x0, x1, z0, z1 in REAL[:n]]
        cutters.append(EXTRA[extra])
        voided(m, f"0w{n}", lambda: box(m, 0.0, 4.0, -0.15, 0.15, 0.0, 3.0),
               [lambda c=c: box(m, *c) for c in cutters])
        exact[n] = 3.6 - sum((x1 - x0) * 0.3 * (z1 - z0) for x0, x1, z0, z1 in REAL[:n])
    q, row = measured(core, m.write(tmp_path / "walls.ifc"))
    got = {}
    for n, want in exact.items():
        for form, cut in (("o", True), ("b", False), ("b", True)):
            i = row[cut][mf.guid(f"0w{n}{form}")]
            got[n, form, cut] = (round(q[cut]["volume_m3"][i], 6), q[cut]["volume_reliable"][i])
    assert got == {(n, f, c): (round(exact[n], 6), True) for n, f, c in got}
    assert q[True]["cut_openings_cut"] == 3 and q[True]["cut_openings_fallback"] == 0
    assert q[True][DEGENERATE] == 3
    assert q[False]["boolean_fallback"] == q[True]["boolean_fallback"] == 0


# A column 0.6 x 0.6 x 6.4 m and a box void tilted a few degrees off its axis: (axis, centre,
# width, height, depth).
TILTED = [
    ((0.08528532901261583, 0.08774441211632909, 0.9924854310253475),
     (-0.062247274778795214, -0.05808271797683512, 3.09880728277248), 0.4102412058795981, 0.18644229525186634,
     0.6987184451877304),
    ((-0.0023657028211707116, 0.04585259745706415, 0.9989454153038604),
     (-0.008383019941939324, -0.08359095314121001, 2.615157660897388), 0.1586025450007926, 0.4016005982283056,
     0.8907101603254786),
    ((0.038220269452273636, 0.04386287398145118, 0.9983061951571185),
     (0.09214137022684027, -0.13126929814582933, 4.121486512906099), 0.332338120092318, 0.6324449833418793,
     0.43663362445036225),
]


def test_a_void_given_twice_cuts_as_once(core, tmp_path):
    m = mf.Model("m")

    def column():
        pos = m.add(f"IFCAXIS2PLACEMENT2D(#{m.point(0.0, 0.0)},$)")
        return m.add(f"IFCEXTRUDEDAREASOLID(#{m.add(f'IFCRECTANGLEPROFILEDEF(.AREA.,$,#{pos},0.6,0.6)')},$,#{m.up},6.4)")

    def void(d, c, w, h, depth):
        x = (d[2] / math.hypot(d[0], d[2]), 0.0, -d[0] / math.hypot(d[0], d[2]))  # across the axis, y = 0
        pos = m.add(f"IFCAXIS2PLACEMENT2D(#{m.point(0.0, 0.0)},$)")
        rect = m.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,#{pos},{w!r},{h!r})")
        at = m.add("IFCAXIS2PLACEMENT3D(#{},#{},#{})".format(
            m.point(*c), m.add("IFCDIRECTION(({!r},{!r},{!r}))".format(*d)),
            m.add("IFCDIRECTION(({!r},{!r},{!r}))".format(*x))))
        return m.add(f"IFCEXTRUDEDAREASOLID(#{rect},#{at},#{m.up},{depth!r})")

    for k, t in enumerate(TILTED):
        voided(m, f"0c{k}once", column, [lambda t=t: void(*t)], entity="IFCCOLUMN")
        voided(m, f"0c{k}twice", column, [lambda t=t: void(*t)] * 2, entity="IFCCOLUMN")
    q, row = measured(core, m.write(tmp_path / "columns.ifc"))
    for k in range(len(TILTED)):
        for form, cut in (("o", True), ("b", False), ("b", True)):
            once = row[cut][mf.guid(f"0c{k}once{form}")]
            twice = row[cut][mf.guid(f"0c{k}twice{form}")]
            v1, v2 = q[cut]["volume_m3"][once], q[cut]["volume_m3"][twice]
            assert q[cut]["volume_reliable"][once] and q[cut]["volume_reliable"][twice], (k, form, cut)
            assert v1 < 2.3 and v2 == pytest.approx(v1, rel=1e-9), (k, form, cut)
    assert q[True]["cut_openings_fallback"] == 0 and q[True][DEGENERATE] == 0


FOOT = 0.3048


def add_opened_and_differenced(m, tag, plate, opening):
    """A plate voided by an opening (tag + "o") and the same plate less the same solid as a
    boolean difference (tag + "b"), each of its own copies of both."""
    wall = m.proxy(tag + "o", m.placement(), m.body(plate(), rep_type="Tessellation"), entity="IFCPLATE")
    op = m.proxy(tag + "v", m.placement(), m.body(opening()), entity="IFCOPENINGELEMENT")
    m.add(f"IFCRELVOIDSELEMENT('{mf.guid(tag + 'r')}',$,$,$,#{wall},#{op})")
    m.proxy(tag + "b", m.placement(),
            m.body(m.add(f"IFCBOOLEANRESULT(.DIFFERENCE.,#{plate()},#{opening()})"), rep_type="CSG"),
            entity="IFCPLATE")


def assert_cut_by_a_ninth_or_kept_whole(core, path, tags):
    """Each plate of `tags`, in both forms, either reads reliable cut by its opening (a ninth of it)
    or unreliable whole; each kept whole is counted: as a fallback, or its opening as left out."""
    q, row = measured(core, path)
    bad, kept = [], {"o": 0, "b": 0}
    for tag in tags:
        whole = q[False]["volume_m3"][row[False][mf.guid(tag + "o")]]
        for form, cut in (("o", True), ("b", False), ("b", True)):
            i = row[cut][mf.guid(tag + form)]
            v, reliable = q[cut]["volume_m3"][i], q[cut]["volume_reliable"][i]
            if reliable and v == pytest.approx(whole * 8 / 9, rel=1e-3):
                continue
            if not reliable and v == pytest.approx(whole, rel=1e-6):
                kept[form] += 1
                continue
            bad.append((tag, form, cut, whole, v, reliable))
    assert not bad
    assert kept["o"] <= q[True]["cut_openings_fallback"] + q[True][DEGENERATE]
    assert kept["b"] <= q[False]["boolean_fallback"] + q[True]["boolean_fallback"]



def test_far_plates_in_feet_whose_opening_rounding_flattens_are_never_read_as_cut(core, tmp_path):
    """Face-set plates in a foot model 1 to 3 mm thick, 10,000 and 50,000 km from their item's origin (on the
    float grid there, in the file's unit), each with an extruded opening 3 thicknesses deep across
    it, which rounding flattens, widens to a step of the floats there or moves clear of the plate,
    as an opening and as a boolean difference: each is cut exactly (a ninth of it removed) or kept
    whole, marked unreliable and counted."""
    scale = 1 / FOOT
    m = mf.Model("ft")
    rng = random.Random("plates")
    tags = []
    for dist, turn in ((1e7, 90), (1e7, 35), (5e7, 0)):
        a = math.radians(turn)
        c, s = math.cos(a), math.sin(a)
        d = m.add(f"IFCDIRECTION(({c!r},{s!r},0.))")
        grid = 2.0 ** (math.floor(math.log2(dist * scale)) - 23)
        for k in range(16):
            t = math.exp(rng.uniform(math.log(1e-3), math.log(3e-3))) * scale
            far = tuple(round(dist * scale * f * rng.uniform(0.9, 1.1) / grid) * grid for f in (1.0, 0.6))

            def plate(t=t, far=far, c=c, s=s):
                return mf.grid_box(m, (6.0 * scale, t, 3.0 * scale), 1,
                                   place=lambda p: (far[0] + p[0] * c - (p[1] - t / 2) * s,
                                                    far[1] + p[0] * s + (p[1] - t / 2) * c, p[2]))

            def opening(t=t, far=far, d=d):
                pos = m.add(f"IFCAXIS2PLACEMENT2D(#{m.point(3.0 * scale, 0.0)},$)")
                rect = m.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,#{pos},{2.0 * scale!r},{3 * t!r})")
                at = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(far[0], far[1], scale)},#{m.up},#{d})")
                return m.add(f"IFCEXTRUDEDAREASOLID(#{rect},#{at},#{m.up},{scale!r})")

            tag = f"0p{turn}x{int(dist / 1e7)}x{k}"
            tags.append(tag)
            add_opened_and_differenced(m, tag, plate, opening)
    assert_cut_by_a_ninth_or_kept_whole(core, m.write(tmp_path / "plates.ifc"), tags)



@pytest.mark.parametrize("unit", ["m", "mm"])
def test_far_face_set_walls_cut_their_real_opening_beside_a_junk_one(core, tmp_path, unit):
    """A 4 x 0.3 x 3 m face-set wall whose coordinates lie D from its item's origin (as exporters
    write world coordinates), a real 0.6 x 1.2 m opening through it and a 0.5 x 0.5 m slab 0 or
    1e-6 m thick across it, both placed D out, where floats are coarser than the wall's own: the
    slab, which rounding may have flattened, is left out and counted, and the real opening still
    cuts, exactly and reliably, as an opening and in a chain of differences."""
    s = 1000.0 if unit == "mm" else 1.0
    m = mf.Model(unit)
    tags = []
    for dist in (30.0, 100.0, 1000.0):
        for thick in (0.0, 1e-6):
            x = dist * s

            def cutter(x0, x1, y0, y1, z0, z1, x=x):
                return box(m, x + x0 * s, x + x1 * s, y0 * s, y1 * s, z0 * s, z1 * s)

            tag = f"0j{int(dist)}x{int(thick * 1e6)}"
            tags.append(tag)
            voided(m, tag, lambda x=x: mf.grid_box(m, (4 * s, 0.3 * s, 3 * s), 1,
                                                   place=lambda p: (x + p[0], p[1] - 0.15 * s, p[2])),
                   [lambda c=cutter: c(1.0, 1.6, -0.3, 0.3, 0.9, 2.1),
                    lambda c=cutter, t=thick: c(2.5, 3.0, -0.25, 0.25, 1.5, 1.5 + t)])
    q, row = measured(core, m.write(tmp_path / "far_walls.ifc"))
    got = {}
    for tag in tags:
        for form, cut in (("o", True), ("b", False), ("b", True)):
            i = row[cut][mf.guid(tag + form)]
            got[tag, form, cut] = (round(q[cut]["volume_m3"][i], 4), q[cut]["volume_reliable"][i])
    assert got == {k: (3.384, True) for k in got}
    assert q[True]["cut_openings_cut"] == len(tags) and q[True]["cut_openings_fallback"] == 0
    assert q[True][DEGENERATE] == len(tags)
    assert q[False]["boolean_fallback"] == q[True]["boolean_fallback"] == 0


def _column_with_a_void_twice(index, shift, tilt, axis, centre, brep):
    """A 0.72 x 0.72 x 5.6 m column at its item's origin and a 0.144 x 0.087 x 2.79 m void tilted
    `tilt` degrees about `axis`, centred at `centre`, given twice: the second copy `shift` away."""
    out = cg.rect(-0.36, -0.36, 0.36, 0.36)
    host = cg.Host("rect", 5.6, out, pieces=[(1, out)], params=(0.72, 0.72))
    eu, ev, ew = (cg.turned(v, cg.unit(axis), math.radians(tilt)) for v in cg.AXES["z"])
    at = cg.sub(centre, cg.mul(ew, 2.79 / 2))
    voids = [cg.Cutter("tilted", "tilted", cg.rect(-0.072, -0.0435, 0.072, 0.0435), (o, eu, ev, ew), 2.79, brep=brep)
             for o in (at, cg.add(at, shift))]
    return cg.Case(index, "m", "origin", (0.0, 0.0, 0.0), 0.0, False, host, voids, [0, 1], [0, 1])


def test_a_void_given_twice_a_hair_apart_cuts_once_and_reads_reliable(core, tmp_path):
    """Two copies of one tilted void 1e-8 to 1e-4 m apart (as openings placed through different
    placement chains come out), extruded or as B-reps: the column is cut exactly by their union,
    reads reliable, and no fallback is counted, as an opening and in a chain of differences."""
    rng = random.Random("twice")
    cases = [_column_with_a_void_twice(0, (1e-8, 0.0, 0.0), 0.5, (1.0, 0.0, 0.0), (0.0, 0.0, 2.8), False)]
    for k in range(1, 48):
        direction = cg.unit(tuple(rng.uniform(-1, 1) for _ in range(3)))
        cases.append(_column_with_a_void_twice(
            k, cg.mul(direction, 10 ** rng.uniform(-8, -4)), 10 ** rng.uniform(-1, 1),
            tuple(rng.uniform(-1, 1) for _ in range(3)),
            (rng.uniform(-0.2, 0.2), rng.uniform(-0.2, 0.2), rng.uniform(1.5, 4.1)), rng.random() < 0.5))
    path = cg.write_model(cases, tmp_path / "twice.ifc")
    report = cg.check_model(core, path, cases)
    assert not report.findings, "\n".join(map(str, report.findings))
    for cut in (False, True):
        q = core.mesh_qto(path, cut_openings=cut)
        assert [g for g, ok in zip(q["guid"], q["volume_reliable"]) if not ok] == [], cut
        assert q["boolean_fallback"] == 0 and q.get("cut_openings_fallback", 0) == 0, cut


def test_far_plates_whose_opening_rounding_collapses_to_a_line_are_never_read_as_cut(core, tmp_path):
    """Face-set plates about 1 cm thick 5e7 m from their item's origin, in metres, where floats are
    4 m apart, each with a 2 m wide opening 3 thicknesses deep written there: rounding collapses
    the opening to a line, which holds no face to tell what it held. Each plate is cut exactly (a
    ninth of it removed) or kept whole, marked unreliable and counted, as an opening and as a
    boolean difference."""
    m = mf.Model("m")
    plates = [((52417868.0, 31771160.0), 0.010491606779558807), ((52398984.0, 32533948.0), 0.011769801135108202),
              ((49656228.0, 32660140.0), 0.008116020913134459), ((5e7, 3e7), 0.01)]
    tags = []
    for k, (far, t) in enumerate(plates):
        def plate(t=t, far=far):
            return mf.grid_box(m, (6.0, t, 3.0), 1, place=lambda p: (far[0] + p[0], far[1] + p[1] - t / 2, p[2]))

        def opening(t=t, far=far):
            pos = m.add(f"IFCAXIS2PLACEMENT2D(#{m.point(3.0, 0.0)},$)")
            rect = m.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,#{pos},2.0,{3 * t!r})")
            at = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(far[0], far[1], 1.0)},$,$)")
            return m.add(f"IFCEXTRUDEDAREASOLID(#{rect},#{at},#{m.up},1.0)")

        tag = f"0l{k}"
        tags.append(tag)
        add_opened_and_differenced(m, tag, plate, opening)
    assert_cut_by_a_ninth_or_kept_whole(core, m.write(tmp_path / "collapsed.ifc"), tags)


def test_far_plates_with_rows_of_coarse_holes_read_alike_whatever_their_length(core, tmp_path):
    """Face-set plates 1 mm thick 900 m from their item's origin, in millimetres, each with a row of
    7.8 mm holes and two slots along it, written there, where floats are 0.0625 mm apart: each hole
    cuts as rounding shaped it, which may change a twentieth of what it holds. A plate 1 m long
    and one 70 m long (whose own flush distance passes that spacing) are cut alike and both read
    unreliable, counted as fallbacks."""
    m = mf.Model("mm")
    x0 = 9e5
    rows = {"short": (100, 10.0), "long": (700, 100.0)}  # holes and their pitch
    exact = {}
    for k, (tag, (n, pitch)) in enumerate(rows.items()):
        length, width, y0 = n * pitch + 20.0, 30.0, 100.0 * k
        plate = mf.grid_box(m, (length, width, 1.0), 1, place=lambda p, y0=y0: (x0 + p[0], y0 + p[1], p[2]))
        host = m.proxy("0r" + tag, m.placement(), m.body(plate, rep_type="Tessellation"), entity="IFCPLATE")

        def prism(profile, x, y):
            at = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(x0 + x, y0 + y, -1.0)},$,$)")
            return m.add(f"IFCEXTRUDEDAREASOLID(#{profile},#{at},#{m.up},3.0)")

        centre = m.add(f"IFCAXIS2PLACEMENT2D(#{m.point(0.0, 0.0)},$)")
        hole = m.add(f"IFCCIRCLEPROFILEDEF(.AREA.,$,#{centre},3.9)")
        slot = m.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,#{centre},{length - 10.0!r},2.0)")
        cutters = [prism(hole, 10.0 + pitch * (i + 0.5), width / 2) for i in range(n)]
        cutters += [prism(slot, length / 2, 3.0), prism(slot, length / 2, width - 3.0)]
        for i, c in enumerate(cutters):
            op = m.proxy(f"0r{tag}v{i}", m.placement(), m.body(c), entity="IFCOPENINGELEMENT")
            m.add(f"IFCRELVOIDSELEMENT('{mf.guid(f'0r{tag}r{i}')}',$,$,$,#{host},#{op})")
        exact[tag] = (length * width - n * math.pi * 3.9 ** 2 - 2 * (length - 10.0) * 2.0) * 1e-9
    q = core.mesh_qto(m.write(tmp_path / "rows.ifc"), cut_openings=True)
    for tag, want in exact.items():
        i = q["guid"].index(mf.guid("0r" + tag))
        assert q["volume_m3"][i] == pytest.approx(want, rel=5e-3), tag
        assert not q["volume_reliable"][i], tag
    assert q["cut_openings_fallback"] == len(rows)
