"""Cuts leave no zero-thickness sheet where a cutter's face and the host's lie in one plane only up
to rounding: walls turned in plan with openings flush with both faces, proud of them, made of two
touching extrusions, flush with the wall's end, or side by side touching each other, in
millimetres and metres, near the origin and 1 km out; a gable wall cut by a faceted B-rep one of whose vertices lies off the wall's side plane.
Every cut has the exact cut's area and volume, is closed, lies within the uncut wall's box, and
holds no two coplanar triangles of opposite orientation that cover each other."""
import itertools
import math

import pytest

import mesh_fixtures as mf

np = pytest.importorskip("numpy")

SCALE = {"mm": 1000.0, "m": 1.0}


def _overlap(p, q):
    """Area shared by two triangles given as 3 x 2 arrays."""
    def ccw(t):
        t = [tuple(x) for x in t]
        turn = (t[1][0] - t[0][0]) * (t[2][1] - t[0][1]) - (t[1][1] - t[0][1]) * (t[2][0] - t[0][0])
        return t if turn > 0 else [t[0], t[2], t[1]]

    clip, poly = ccw(p), ccw(q)
    for e in range(3):
        a, b = clip[e], clip[(e + 1) % 3]

        def side(r):
            return (b[0] - a[0]) * (r[1] - a[1]) - (b[1] - a[1]) * (r[0] - a[0])

        kept = []
        for i, r in enumerate(poly):
            s = poly[(i + 1) % len(poly)]
            if side(r) >= 0:
                kept.append(r)
            if (side(r) >= 0) != (side(s) >= 0):
                k = side(r) / (side(r) - side(s))
                kept.append((r[0] + k * (s[0] - r[0]), r[1] + k * (s[1] - r[1])))
        poly = kept
        if len(poly) < 3:
            return 0.0
    return abs(sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1) in zip(poly, poly[1:] + poly[:1]))) / 2


def covered_opposite_area(v, t):
    """The area by which triangles of opposite orientation that lie in one plane (every corner
    within 1e-5 of the mesh's extent of the other's plane) cover each other."""
    v = np.asarray(v, np.float64)
    t = np.asarray(t, np.int64)
    extent = float((v.max(0) - v.min(0)).max())
    dist = 1e-5 * extent
    n = np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]])
    length = np.linalg.norm(n, axis=1)
    keep = np.nonzero(length > 1e-12 * extent * extent)[0]
    n = n[keep] / length[keep, None]
    total = 0.0
    for i, j in np.argwhere(n @ n.T < -0.9999995):
        if i >= j:
            continue
        pi, pj = v[t[keep[i]]], v[t[keep[j]]]
        if np.abs((pj - pi[0]) @ n[i]).max() > dist or np.abs((pi - pj[0]) @ n[j]).max() > dist:
            continue
        u = np.cross(n[i], [1.0, 0.0, 0.0] if abs(n[i][0]) < 0.5 else [0.0, 1.0, 0.0])
        u /= np.linalg.norm(u)
        w = np.cross(n[i], u)
        total += _overlap(np.stack([(pi - pi[0]) @ u, (pi - pi[0]) @ w], 1),
                          np.stack([(pj - pi[0]) @ u, (pj - pi[0]) @ w], 1))
    return total


def check_cut(core, path, expected, sheets=True):
    """expected: {GlobalId: (area m2, volume m3)}; checked through mesh_qto and extract_meshes.
    sheets=False leaves out the test for opposite faces that cover each other (a real skin thinner
    than 1e-5 of the mesh's extent would count as one)."""
    q = core.mesh_qto(path, cut_openings=True)
    cut = core.extract_meshes(path, cut_openings=True)
    plain = core.extract_meshes(path)
    boxes = {g: np.frombuffer(v, "<f4").reshape(-1, 3) for g, v in zip(plain["guid"], plain["vertices"])}
    bad = []
    for g, (area, vol) in expected.items():
        i = q["guid"].index(g)
        k = cut["guid"].index(g)
        v = np.frombuffer(cut["vertices"][k], "<f4").reshape(-1, 3)
        t = np.frombuffer(cut["indices"][k], "<u4").reshape(-1, 3)
        uncut = boxes[g]
        got = {"area": q["surface_area_m2"][i], "volume": q["volume_m3"][i], "quality": q["mesh_quality"][i],
               "sheet": covered_opposite_area(v, t) if sheets else 0.0,
               "box_grows": float(max((v.max(0) - uncut.max(0)).max(), (uncut.min(0) - v.min(0)).max()))}
        if (got["area"] != pytest.approx(area, rel=1e-5) or got["volume"] != pytest.approx(vol, rel=1e-5)
                or got["quality"] != "closed" or got["sheet"] > 0 or got["box_grows"] > 1e-4):
            bad.append(f"{g}: {got}")
    assert not bad, "\n".join(bad)


def wall_model(unit):
    """Walls 4 x 0.2 x 3 m (x -2..2, y -0.1..0.1), each turned in plan and voided by openings as deep
    as the wall, or 1 mm proud of both faces. Returns the model and {GlobalId: (area, volume)} of
    the exact cuts."""
    s = SCALE[unit]
    m = mf.Model(unit)
    # kind: openings as (x, z, width, height, depth, items), and the exact cut's (area, volume).
    # The hole's sides replace the faces' area it takes; at the wall's end a hole takes part of
    # the end face and has three sides; two openings side by side make one hole.
    kinds = {
        "flush": ([(0.5, 1.0, 0.8, 1.0, 0.2, 1)], 26.8 - 1.6 + 0.72),
        "proud": ([(0.5, 1.0, 0.8, 1.0, 0.202, 1)], 26.8 - 1.6 + 0.72),
        "halves": ([(0.5, 1.0, 0.8, 1.0, 0.2, 2)], 26.8 - 1.6 + 0.72),  # two extrusions touching inside
        "end": ([(1.6, 1.0, 0.8, 1.0, 0.2, 1)], 26.8 - 1.6 - 0.2 + 0.52),
        "side by side": ([(0.5, 1.0, 0.8, 1.0, 0.2, 1), (1.2, 0.5, 0.6, 2.0, 0.2, 1)], 26.8 - 4.0 + 0.2 * 6.8),
    }
    expected = {}
    for far in (0.0, 1000.0):
        for angle in range(0, 181, 10):
            for kind, (openings, area) in kinds.items():
                tag = f"0{kind[:2]}{angle}{'F' if far else 'O'}"
                a = math.radians(angle)
                d = m.add(f"IFCDIRECTION(({math.cos(a)!r},{math.sin(a)!r},0.))")
                ax = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(far * s, 0.6 * far * s, 0.0)},#{m.up},#{d})")
                place = m.add(f"IFCLOCALPLACEMENT($,#{ax})")
                prof = m.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,$,{4.0 * s!r},{0.2 * s!r})")
                wall = m.proxy(tag, place, m.body(m.extrusion(prof, 3.0 * s)), entity="IFCWALL")
                removed = 0.0
                for k, (x, z, w, h, depth, items) in enumerate(openings):
                    parts = []
                    for y in ([0.0] if items == 1 else [-depth / 4, depth / 4]):
                        pos = m.add(f"IFCAXIS2PLACEMENT2D(#{m.point(0.0, y * s)},$)")
                        rect = m.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,#{pos},{w * s!r},{depth / items * s!r})")
                        parts.append(m.extrusion(rect, h * s))
                    op = m.proxy(f"{tag}o{k}", m.placement(x * s, 0.0, z * s, relative_to=place), m.body(*parts),
                                 entity="IFCOPENINGELEMENT")
                    m.add(f"IFCRELVOIDSELEMENT('{mf.guid(f'{tag}r{k}')}',$,$,$,#{wall},#{op})")
                    removed += w * h * 0.2
                expected[mf.guid(tag)] = (area, 2.4 - removed)
    return m, expected


@pytest.mark.parametrize("unit", ["mm", "m"])
def test_turned_walls_with_flush_openings(core, tmp_path, unit):
    m, expected = wall_model(unit)
    check_cut(core, m.write(tmp_path / f"walls_{unit}.ifc"), expected)


def faceted_prism(m, xz, y0, y1, moved=None):
    """A faceted B-rep over the polygon xz (counter-clockwise in x, z) from y = y0 to y = y1;
    moved: (vertex index, dy) shifts one vertex along y."""
    n = len(xz)
    pts = [[x, y0, z] for x, z in xz] + [[x, y1, z] for x, z in xz]
    if moved:
        pts[moved[0]][1] += moved[1]
    ids = [m.point(*p) for p in pts]
    loops = [list(range(n)), [n + i for i in range(n)][::-1]]
    loops += [[(i + 1) % n, i, n + i, n + (i + 1) % n] for i in range(n)]
    faces = []
    for loop in loops:
        poly = m.add("IFCPOLYLOOP(({}))".format(",".join(f"#{ids[i]}" for i in loop)))
        faces.append(m.add(f"IFCFACE((#{m.add(f'IFCFACEOUTERBOUND(#{poly},.T.)')}))"))
    shell = m.add("IFCCLOSEDSHELL(({}))".format(",".join(f"#{f}" for f in faces)))
    return m.add(f"IFCFACETEDBREP(#{shell})")


def test_gable_cut_by_a_brep_off_the_side_plane(core, tmp_path):
    """A wall 8 x 0.3 x 7 m (millimetres) whose gable is cut off by a faceted B-rep as thick as the
    wall and standing 4.26 m above it; one of the B-rep's vertices lies off the wall's side plane
    (y = 0) by 1e-12 to 1e-6 of the wall's extent, either way, in walls turned by 0 and 16.7
    degrees. The B-rep reaches past the wall's end, or both its gables end flush with the wall's
    ends (the roof lines must keep their slope)."""
    m = mf.Model("mm")
    # The cutters' sections: above a roof line from (-4100, 3500) to the ridge (0, 7000); above two
    # roof lines from the wall's ends at z = 3500 to the ridge.
    sections = {"past": [(-4100.0, 3500.0), (0.0, 7000.0), (0.0, 11260.0), (-4100.0, 11260.0)],
                "flush": [(-4000.0, 3500.0), (0.0, 7000.0), (4000.0, 3500.0), (4000.0, 11260.0),
                          (-4000.0, 11260.0)]}
    cases = [(None, 0.0)] + [(vertex, sign * f * 8000.0) for vertex in (1, 2) for f in (1e-12, 1e-9, 1e-6)
                             for sign in (1, -1)] + [(1, 2.3e-11)]
    # What is left in plan x-z: the 8 x 7 m rectangle less the triangle-topped strip left of the
    # ridge, above the roof line (which meets x = -4 m at z = 3.5 + 0.1 * 3.5 / 4.1 m); or the
    # rectangle with both gables' triangles off.
    low = 3.5 + 0.1 * 3.5 / 4.1
    left = {"past": (8.0 * 7.0 - 4.0 * (7.0 - low) / 2, 8.0 + 7.0 + 4.0 + math.hypot(4.0, 7.0 - low) + low),
            "flush": (8.0 * 7.0 - 4.0 * 3.5, 8.0 + 2 * 3.5 + 2 * math.hypot(4.0, 3.5))}
    expected = {}
    for (name, xz), angle in itertools.product(sections.items(), (0.0, 16.7)):
        for k, (vertex, dy) in enumerate(cases):
            a = math.radians(angle)
            d = m.add(f"IFCDIRECTION(({math.cos(a)!r},{math.sin(a)!r},0.))")
            place = m.add(f"IFCLOCALPLACEMENT($,#{m.add(f'IFCAXIS2PLACEMENT3D(#{m.point(0.0, 0.0, 0.0)},#{m.up},#{d})')})")
            pos = m.add(f"IFCAXIS2PLACEMENT2D(#{m.point(0.0, 150.0)},$)")
            wall = m.extrusion(m.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,#{pos},8000.,300.)"), 7000.0)
            cutter = faceted_prism(m, xz, 0.0, 300.0, (vertex, dy) if vertex is not None else None)
            body = m.add(f"IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#{wall},#{cutter})")
            tag = f"0g{name[0]}{int(angle)}c{k}e"
            m.proxy(tag, place, m.body(body, rep_type="Clipping"), entity="IFCWALL")
            section, perimeter = left[name]
            expected[mf.guid(tag)] = (2 * section + 0.3 * perimeter, 0.3 * section)
    check_cut(core, m.write(tmp_path / "gables.ifc"), expected)


def opening_wall(m, tag, length, angle, far, openings):
    """A wall `length` x 0.2 x 3 m (x 0..length, y -0.1..0.1) turned in plan by `angle` degrees about
    its origin, placed at (far, 0.6 far), voided by box openings (x0, x1, z0, z1, y0, y1)."""
    a = math.radians(angle)
    d = m.add(f"IFCDIRECTION(({math.cos(a)!r},{math.sin(a)!r},0.))")
    place = m.add(f"IFCLOCALPLACEMENT($,#{m.add(f'IFCAXIS2PLACEMENT3D(#{m.point(far, 0.6 * far, 0.0)},#{m.up},#{d})')})")
    pos = m.add(f"IFCAXIS2PLACEMENT2D(#{m.point(length / 2, 0.0)},$)")
    prof = m.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,#{pos},{float(length)!r},0.2)")
    wall = m.proxy(tag, place, m.body(m.extrusion(prof, 3.0)), entity="IFCWALL")
    for k, (x0, x1, z0, z1, y0, y1) in enumerate(openings):
        pos = m.add(f"IFCAXIS2PLACEMENT2D(#{m.point((x0 + x1) / 2, (y0 + y1) / 2)},$)")
        rect = m.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,#{pos},{x1 - x0!r},{y1 - y0!r})")
        op = m.proxy(f"{tag}o{k}", m.placement(0.0, 0.0, z0, relative_to=place), m.body(m.extrusion(rect, z1 - z0)),
                     entity="IFCOPENINGELEMENT")
        m.add(f"IFCRELVOIDSELEMENT('{mf.guid(f'{tag}r{k}')}',$,$,$,#{wall},#{op})")


def chain(x0, count, width=0.9, overlap=0.01):
    """`count` openings through the wall, 1 m high, alternately low (z 0.5..1.5) and high (z 1.49
    ..2.49), each touching the one before by its side over `overlap`: a staggered row. Returns the
    openings and the exact cut's change of area (m2) and volume (m3) on the wall."""
    openings = [(x0 + i * width, x0 + (i + 1) * width, 0.5 + (1.0 - overlap) * (i % 2), 1.5 + (1.0 - overlap) * (i % 2),
                 -0.1, 0.1) for i in range(count)]
    # The faces lose the openings; the hole's sides are the openings' sides less the touching parts.
    area = -2 * count * width + 0.2 * (count * 2 * (width + 1.0) - 2 * (count - 1) * overlap)
    return openings, area, -count * width * 0.2


def wall_figures(length):
    return 2 * (3.0 * length + 0.2 * length + 0.6), 0.6 * length


def test_touching_openings_remove_their_union(core, tmp_path):
    """Openings that touch over 10 mm of a side remove exactly their union: two in walls of 4, 40
    and 100 m, axis-aligned and turned, near the origin and 1 km out; a 47 m wall with 52 in a
    staggered row. A cutter face moved clear of its neighbour over the whole face would cut a strip
    that no opening covers."""
    m = mf.Model("m")
    expected = {}
    cases = [(length, angle, far, 2) for length in (4.0, 40.0, 100.0) for angle in (0, 30) for far in (0.0, 1000.0)]
    cases += [(47.0, angle, 0.0, 52) for angle in (0, 30)]
    for k, (length, angle, far, count) in enumerate(cases):
        tag = f"0tc{k}e"
        openings, darea, dvol = chain(0.1 if count > 2 else length / 2 - 0.9, count)
        opening_wall(m, tag, length, angle, far, openings)
        area, volume = wall_figures(length)
        expected[mf.guid(tag)] = (area + darea, volume + dvol)
    check_cut(core, m.write(tmp_path / "touching.ifc"), expected)


def test_thin_skin_left_by_a_cutter_stays(core, tmp_path):
    """A 60 m wall, axis-aligned and turned, whose opening runs from its front face to 0.3 mm short
    of its back face: the skin is material, not a sheet, and stays."""
    m = mf.Model("m")
    expected = {}
    for angle in (0, 30):
        tag = f"0sk{angle}e"
        opening_wall(m, tag, 60.0, angle, 0.0, [(30.0, 30.8, 1.0, 2.0, -0.0997, 0.1)])
        area, volume = wall_figures(60.0)
        # The front face loses the opening and the pocket's floor takes its place.
        expected[mf.guid(tag)] = (area + 2 * 1.8 * 0.1997, volume - 0.8 * 1.0 * 0.1997)
    check_cut(core, m.write(tmp_path / "skin.ifc"), expected, sheets=False)


@pytest.mark.parametrize("unit", ["m", "mm"])
def test_skins_thinner_than_a_hair_stay_in_both_jobs(core, tmp_path, unit):
    """A 6 x 0.2 x 3 m wall, axis-aligned and turned by 35 degrees, near the origin and 1 km out,
    whose 1 x 2 m opening stops 20 um short of both faces: the opening as an IfcOpeningElement cut
    in cut mode, and the same two solids as an IfcBooleanResult in plain and in cut mode, all give
    the wall with a closed cavity."""
    s = SCALE[unit]
    gap = 20e-6
    m = mf.Model(unit)

    def solid(length, depth, height, z=0.0):
        pos = m.add(f"IFCAXIS2PLACEMENT2D(#{m.point(3.0 * s, 0.0)},$)")
        rect = m.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,#{pos},{length * s!r},{depth * s!r})")
        at = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(0.0, 0.0, z * s)},$,$)")
        return m.add(f"IFCEXTRUDEDAREASOLID(#{rect},#{at},#{m.up},{height * s!r})")

    tags = []
    for angle, far in itertools.product((0, 35), (0.0, 1000.0)):
        a = math.radians(angle)
        d = m.add(f"IFCDIRECTION(({math.cos(a)!r},{math.sin(a)!r},0.))")
        for kind in ("opening", "boolean"):
            tag = f"0s{kind[0]}{angle}{'F' if far else 'O'}e"
            place = m.add(f"IFCLOCALPLACEMENT($,#{m.add(f'IFCAXIS2PLACEMENT3D(#{m.point(far * s, 0.6 * far * s, 0.0)},#{m.up},#{d})')})")
            if kind == "opening":
                wall = m.proxy(tag, place, m.body(solid(6.0, 0.2, 3.0)), entity="IFCWALL")
                op = m.proxy(f"{tag}o", m.placement(0.0, 0.0, 0.5 * s, relative_to=place),
                             m.body(solid(1.0, 0.2 - 2 * gap, 2.0)), entity="IFCOPENINGELEMENT")
                m.add(f"IFCRELVOIDSELEMENT('{mf.guid(f'{tag}r')}',$,$,$,#{wall},#{op})")
            else:
                body = m.add(f"IFCBOOLEANRESULT(.DIFFERENCE.,#{solid(6.0, 0.2, 3.0)},#{solid(1.0, 0.2 - 2 * gap, 2.0, 0.5)})")
                m.proxy(tag, place, m.body(body, rep_type="CSG"), entity="IFCWALL")
            tags.append((tag, kind))
    path = m.write(tmp_path / f"skins_{unit}.ifc")
    depth = 0.2 - 2 * gap
    # The wall's faces, and the cavity's: its two walls of 1 x 2 m and its sides around them.
    area = 2 * (6.0 * 3.0 + 6.0 * 0.2 + 0.2 * 3.0) + 2 * 2.0 + 2 * (1.0 + 2.0) * depth
    volume = 6.0 * 0.2 * 3.0 - 2.0 * depth
    got = {}
    for cut in (False, True):
        q = core.mesh_qto(path, cut_openings=cut)
        for tag, kind in tags:
            if kind == "boolean" or cut:
                i = q["guid"].index(mf.guid(tag))
                got[tag, cut] = (q["surface_area_m2"][i], q["volume_m3"][i], q["mesh_quality"][i])
    bad = {k: v for k, v in got.items()
           if v[0] != pytest.approx(area, rel=1e-5) or v[1] != pytest.approx(volume, rel=1e-5) or v[2] != "closed"}
    assert not bad, f"expected {area}, {volume}: {bad}"


def test_grid_meshed_walls_with_flush_openings(core, tmp_path):
    """Walls 4 x 0.2 x 3 m meshed as boxes whose faces are 6 x 6 grids, turned in plan, near the
    origin and 1 km out, each voided by an opening as deep as the wall and one proud of both faces:
    the faces flush with the opening are found among the grid's coplanar triangles, and the cut
    leaves no sheet."""
    m = mf.Model("m")
    expected = {}
    for angle, far in itertools.product((0, 30, 77), (0.0, 1000.0)):
        tag = f"0gr{angle}{'F' if far else 'O'}e"
        a = math.radians(angle)
        d = m.add(f"IFCDIRECTION(({math.cos(a)!r},{math.sin(a)!r},0.))")
        place = m.add(f"IFCLOCALPLACEMENT($,#{m.add(f'IFCAXIS2PLACEMENT3D(#{m.point(far, 0.6 * far, 0.0)},#{m.up},#{d})')})")
        wall = m.proxy(tag, place, m.body(mf.grid_box(m, (4.0, 0.2, 3.0), 6), rep_type="Tessellation"), entity="IFCWALL")
        for k, (x, y0, y1) in enumerate([(0.55, 0.0, 0.2), (2.35, -0.1, 0.3)]):
            pos = m.add(f"IFCAXIS2PLACEMENT2D(#{m.point(x + 0.4, (y0 + y1) / 2)},$)")
            rect = m.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,#{pos},0.8,{y1 - y0!r})")
            op = m.proxy(f"{tag}o{k}", m.placement(0.0, 0.0, 1.05, relative_to=place), m.body(m.extrusion(rect, 1.0)),
                         entity="IFCOPENINGELEMENT")
            m.add(f"IFCRELVOIDSELEMENT('{mf.guid(f'{tag}r{k}')}',$,$,$,#{wall},#{op})")
        expected[mf.guid(tag)] = (2 * (12.0 + 0.8 + 0.6) - 4 * 0.8 + 2 * 0.2 * 3.6, 2.4 - 2 * 0.16)
    check_cut(core, m.write(tmp_path / "grid_walls.ifc"), expected)


# ---- thin hosts, and hosts far from their item's origin, keep their share ---------------------

# (tag, thickness, distance of the body from its item's origin (m), turn (degrees), body): a plate
# 6 m x thickness x 3 m with a 1.5 x 1.2 m opening through it leaves 0.9 of itself.
PLATES = [
    ("10um", 10e-6, 0.0, 0, "extrusion"), ("12um", 12e-6, 0.0, 0, "extrusion"),
    ("10umT", 10e-6, 0.0, 35, "extrusion"), ("10umF", 10e-6, 0.0, 0, "faceset"), ("10umFT", 10e-6, 0.0, 35, "faceset"),
    ("500um300", 0.5e-3, 300.0, 0, "extrusion"), ("500um500", 0.5e-3, 500.0, 0, "extrusion"),
    ("500um1k", 0.5e-3, 1000.0, 0, "extrusion"), ("500um1kT", 0.5e-3, 1000.0, 35, "extrusion"),
    ("1mm1k", 1e-3, 1000.0, 0, "extrusion"), ("1mm3k", 1e-3, 3000.0, 0, "extrusion"),
    ("5mm3k", 5e-3, 3000.0, 0, "extrusion"), ("5mm3kT", 5e-3, 3000.0, 35, "extrusion"),
]
# (tag, distance (along x), turn): a wall 5 x 0.2 x 3 m with a 1 x 1.2 m opening leaves 0.92 of
# itself.
FAR_WALLS = [("200k", 200e3, 0), ("200kT", 200e3, 35), ("5000k", 5000e3, 0), ("5000kT", 5000e3, 35)]


def far_host_model():
    """Each plate and wall twice: voided by an IfcOpeningElement (tag + "o") and as an
    IfcBooleanResult DIFFERENCE of the same two solids (tag + "b"). Every product stands at the
    world origin; the bodies carry the distance in their own coordinates (the extrusion's Position,
    the face set's points), turned in plan, as files that write site coordinates into the geometry
    do: (d, 0.6 d) for a plate d out, (d, 0) for a wall. Returns the model and {tag: (share left,
    exact volume of the host, what rounding may change of that share)}."""
    m = mf.Model("m")
    expected = {}

    def add(tag, size, hole, at, turn, body):
        (sx, sy, sz), (x0, x1, z0, z1), (far, fy) = size, hole, at
        a = math.radians(turn)
        c, s = math.cos(a), math.sin(a)
        d = m.add(f"IFCDIRECTION(({c!r},{s!r},0.))")

        def solid(x, y, w, depth, z, h):
            pos = m.add(f"IFCAXIS2PLACEMENT2D(#{m.point(x, y)},$)")
            rect = m.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,#{pos},{w!r},{depth!r})")
            at = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(far, fy, z)},#{m.up},#{d})")
            return m.add(f"IFCEXTRUDEDAREASOLID(#{rect},#{at},#{m.up},{h!r})")

        def host():
            if body == "extrusion":
                return solid(sx / 2, 0.0, sx, sy, 0.0, sz)
            return mf.grid_box(m, size, 1, place=lambda p: (far + p[0] * c - (p[1] - sy / 2) * s,
                                                            fy + p[0] * s + (p[1] - sy / 2) * c, p[2]))

        def cutter():
            return solid((x0 + x1) / 2, 0.0, x1 - x0, sy + 0.2, z0, z1 - z0)

        wall = m.proxy(tag + "o", m.placement(), m.body(host(), rep_type="SweptSolid"), entity="IFCWALL")
        op = m.proxy(tag + "v", m.placement(), m.body(cutter()), entity="IFCOPENINGELEMENT")
        m.add(f"IFCRELVOIDSELEMENT('{mf.guid(tag + 'r')}',$,$,$,#{wall},#{op})")
        m.proxy(tag + "b", m.placement(), m.body(m.add(f"IFCBOOLEANRESULT(.DIFFERENCE.,#{host()},#{cutter()})"),
                                                 rep_type="CSG"), entity="IFCWALL")
        # Turned, the faces' corners are rounded off their planes by up to the spacing of floats
        # at the farthest coordinate, and the hole's share of the volume with them: by less than
        # three times that spacing over the hole's area.
        spacing = float(np.spacing(np.float32(max(far, fy) + sx + sz))) if turn else 0.0
        expected[tag] = (1 - (x1 - x0) * (z1 - z0) / (sx * sz), sx * sy * sz, 3 * (x1 - x0) * (z1 - z0) * spacing)

    for tag, t, far, turn, body in PLATES:
        add("0p" + tag, (6.0, t, 3.0), (2.25, 3.75, 0.9, 2.1), (far, 0.6 * far), turn, body)
    for tag, far, turn in FAR_WALLS:
        add("0w" + tag, (5.0, 0.2, 3.0), (1.5, 2.5, 0.9, 2.1), (far, 0.0), turn, "extrusion")
    return m, expected


def measured_both_modes(core, path):
    """mesh_qto and extract_meshes of the model in plain and cut mode, and each mode's rows by guid."""
    q = {cut: core.mesh_qto(path, cut_openings=cut) for cut in (False, True)}
    e = {cut: core.extract_meshes(path, cut_openings=cut) for cut in (False, True)}
    row = {cut: {g: i for i, g in enumerate(q[cut]["guid"])} for cut in (False, True)}
    return q, e, row


def measured(q, row, cut, g):
    """(volume, reliable, quality) of product g in the mode's mesh_qto, or None where it has no row."""
    i = row[cut].get(g)
    return None if i is None else (q[cut]["volume_m3"][i], q[cut]["volume_reliable"][i], q[cut]["mesh_quality"][i])


def fallbacks(q):
    """Hosts kept uncut and counted, per form: openings in cut mode (as a fallback, or an opening
    that rounding may have flattened as left out), booleans in both modes."""
    return {"o": q[True]["cut_openings_fallback"] + q[True]["cut_openings_unsupported_degenerate_cutter"],
            "b": q[False]["boolean_fallback"] + q[True]["boolean_fallback"]}


def test_thin_and_far_hosts_keep_their_share(core, tmp_path):
    """A cut never flattens or drops a host for its thinness or for where its geometry lies: each
    plate and wall of far_host_model, voided (cut mode) and as a boolean result (both modes),
    through extract_meshes and mesh_qto, is closed and keeps its share of the plain mesh's volume
    (the uncut host's, as the opening form meshes it), within 1e-6 of the host's volume, and for a
    turned host also within the plain mesh's own rounding; or it is kept uncut, its volume marked
    unreliable and the host counted."""
    m, expected = far_host_model()
    path = m.write(tmp_path / "far.ifc")
    q, e, row = measured_both_modes(core, path)
    bad, kept = [], {"o": 0, "b": 0}
    for tag, (share, exact, rounding) in expected.items():
        whole = q[False]["volume_m3"][row[False][mf.guid(tag + "o")]]
        slack = 1e-6 * exact + rounding
        for form, cut in (("o", True), ("b", False), ("b", True)):
            g = mf.guid(tag + form)
            got = measured(q, row, cut, g)
            meshed = g in e[cut]["guid"]
            if got and meshed and abs(got[0] - share * whole) <= slack and got[1:] == (True, "closed"):
                continue
            if got and meshed and abs(got[0] - whole) <= slack and not got[1]:
                kept[form] += 1
                continue
            bad.append(f"{tag}{form} cut={cut}: {got} meshed={meshed}, whole {whole}, share {share}")
    assert not bad, "\n".join(bad)
    counted = fallbacks(q)
    assert all(kept[f] <= counted[f] for f in kept), (kept, counted)
    # The plates are cut, near the origin and far from it alike; only the wall 5,000 km out, where
    # floats are half a metre apart, may be kept uncut.
    assert kept["o"] <= 2 and kept["b"] <= 4, kept


def untrusted_cut_model():
    """Hosts whose cut its tolerances cannot make exactly, each voided by an opening (tag + "o") and
    as a boolean DIFFERENCE (tag + "b"), every product at the world origin with the distance in its
    body's coordinates: a 0.84 mm cube with a 0.27 mm hole 1 km out (its cut was dropped whole as a
    sheet); a 1 mm face-set plate 10,000 km out whose extruded opening, thinner across the plate
    than the floats there are apart, collapses; a beam 4.5 km out less a block that shaves 2^-10 m
    (two float steps there) off its underside (taken as flush and ignored). Returns the model and
    {tag: share of the host the cut removes}."""
    m = mf.Model("m")
    shares = {}

    def box(x0, x1, y0, y1, z0, z1, at):
        pos = m.add(f"IFCAXIS2PLACEMENT2D(#{m.point((x0 + x1) / 2, (y0 + y1) / 2)},$)")
        rect = m.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,#{pos},{x1 - x0!r},{y1 - y0!r})")
        place = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(at[0], at[1], z0)},$,$)")
        return m.add(f"IFCEXTRUDEDAREASOLID(#{rect},#{place},#{m.up},{z1 - z0!r})")

    def add(tag, host, cutter, share):
        wall = m.proxy(tag + "o", m.placement(), m.body(host(), rep_type="SweptSolid"), entity="IFCWALL")
        op = m.proxy(tag + "v", m.placement(), m.body(cutter()), entity="IFCOPENINGELEMENT")
        m.add(f"IFCRELVOIDSELEMENT('{mf.guid(tag + 'r')}',$,$,$,#{wall},#{op})")
        m.proxy(tag + "b", m.placement(), m.body(m.add(f"IFCBOOLEANRESULT(.DIFFERENCE.,#{host()},#{cutter()})"),
                                                 rep_type="CSG"), entity="IFCWALL")
        shares[tag] = share

    s, h, at = 0.00084, 0.00027, (1000.0, 600.0)
    add("0ucube", lambda: box(0.0, s, 0.0, s, 0.0, s, at),
        lambda: box((s - h) / 2, (s + h) / 2, -0.001, s + 0.001, (s - h) / 2, (s + h) / 2, at), h * h / (s * s))
    far = (1e7, 6e6)
    add("0uplate", lambda: mf.grid_box(m, (6.0, 0.001, 3.0), 1, place=lambda p: (far[0] + p[0], far[1] + p[1], p[2])),
        lambda: box(2.0, 4.0, -0.001, 0.002, 1.0, 2.0, far), 2.0 / 18.0)
    w, t, length, cut = 0.25, 0.125, 5.5, 2.0 ** -10
    add("0ushave", lambda: box(-w / 2, w / 2, -t / 2, t / 2, 0.0, length, (4500.0, 0.0)),
        lambda: box(-0.09375, 0.09375, -t / 2 - 0.0625, -t / 2 + cut, -0.5, 6.0, (4500.0, 0.0)), 0.1875 * cut / (w * t))
    return m, shares


def test_cuts_that_cannot_be_made_exactly_leave_the_host_whole_and_marked(core, tmp_path):
    """Each host of untrusted_cut_model, voided (cut mode) and as a boolean result (both modes),
    has a closed mesh that is either the exact cut (its share of the plain mesh removed, read
    reliable) or the whole host, marked unreliable and counted: never a host dropped, nor one left
    uncut and read as cut."""
    m, shares = untrusted_cut_model()
    path = m.write(tmp_path / "untrusted.ifc")
    q, e, row = measured_both_modes(core, path)
    bad, kept = [], {"o": 0, "b": 0}
    for tag, share in shares.items():
        whole = q[False]["volume_m3"][row[False][mf.guid(tag + "o")]]
        for form, cut in (("o", True), ("b", False), ("b", True)):
            g = mf.guid(tag + form)
            got = measured(q, row, cut, g)
            if got and g in e[cut]["guid"] and got[2] == "closed":
                if got[1] and abs(got[0] - (1 - share) * whole) <= 1e-3 * share * whole:
                    continue
                if not got[1] and abs(got[0] - whole) <= 1e-6 * whole:
                    kept[form] += 1
                    continue
            bad.append(f"{tag}{form} cut={cut}: {got}, whole {whole}, share {share}")
    assert not bad, "\n".join(bad)
    counted = fallbacks(q)
    assert all(kept[f] <= counted[f] for f in kept), (kept, counted)


@pytest.mark.parametrize("far", [100.0, 4e6])
def test_an_opening_rounding_distorts_reads_unreliable(core, tmp_path, far):
    """A 6 x 0.2 x 3 m face-set wall turned 35 degrees whose points lie `far` from its item's origin
    (kept about their lowest corner, exact), voided by a 0.6 x 1.2 m extruded opening written at the
    same place (its corners single floats there: 0.25 m apart 4,000 km out). Near, the cut is exact
    and reliable; far, the opening is cut as rounding shaped it and the wall reads unreliable,
    counted, never a wrong volume read as right."""
    m = mf.Model("m")
    c, s = math.cos(math.radians(35)), math.sin(math.radians(35))
    fy = 0.6 * far
    body = mf.grid_box(m, (6.0, 0.2, 3.0), 1, place=lambda p: (far + p[0] * c - (p[1] - 0.1) * s,
                                                               fy + p[0] * s + (p[1] - 0.1) * c, p[2]))
    wall = m.proxy("0dw", m.placement(), m.body(body, rep_type="Tessellation"), entity="IFCWALL")
    d = m.add(f"IFCDIRECTION(({c!r},{s!r},0.))")
    pos = m.add(f"IFCAXIS2PLACEMENT2D(#{m.point(3.0, 0.0)},$)")
    rect = m.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,#{pos},0.6,0.4)")
    at = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(far, fy, 0.9)},#{m.up},#{d})")
    opening = m.add(f"IFCEXTRUDEDAREASOLID(#{rect},#{at},#{m.up},1.2)")
    op = m.proxy("0dv", m.placement(), m.body(opening), entity="IFCOPENINGELEMENT")
    m.add(f"IFCRELVOIDSELEMENT('{mf.guid('0dr')}',$,$,$,#{wall},#{op})")
    path = m.write(tmp_path / "distorted.ifc")
    q = core.mesh_qto(path, cut_openings=True)
    i = q["guid"].index(mf.guid("0dw"))
    if far < 1e3:
        assert q["volume_reliable"][i] and q["volume_m3"][i] == pytest.approx(3.6 - 0.6 * 0.2 * 1.2, rel=1e-5)
    else:
        assert not q["volume_reliable"][i]
        assert q["cut_openings_fallback"] == 1
