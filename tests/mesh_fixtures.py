"""Small IFC4 models for the mesh tests, written as STEP text.

`Model` numbers records itself; `extruded_proxy` adds one building element proxy whose body is a
single extrusion. `profile_model` holds one proxy per profile kind the kernel meshes, each with
the bounding box and area the profile should have.
"""
import math

HEADER = """ISO-10303-21;
HEADER;
FILE_DESCRIPTION(('ViewDefinition [DesignTransferView]'),'2;1');
FILE_NAME('fixture.ifc','2024-01-01T00:00:00',(''),(''),'brenlow tests','brenlow tests','');
FILE_SCHEMA(('IFC4'));
ENDSEC;
DATA;
"""
FOOTER = "ENDSEC;\nEND-ISO-10303-21;\n"

UNITS = {
    "m": "IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.)",
    "mm": "IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.)",
    "km": "IFCSIUNIT(*,.LENGTHUNIT.,.KILO.,.METRE.)",
}


def guid(tag):
    """A readable 22-character GlobalId."""
    return (tag + "0" * 22)[:22]


class Model:
    def __init__(self, length="m", angle=None):
        """`length`: a key of UNITS, or "ft" (the international foot, 0.3048 m); `angle`: None (no
        plane-angle unit), "deg" or "rad"."""
        self.lines = []
        self.next = 1
        if length == "ft":
            dims = self.add("IFCDIMENSIONALEXPONENTS(1,0,0,0,0,0,0)")
            foot = self.add(f"IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#{self.add(UNITS['m'])})")
            units = [self.add(f"IFCCONVERSIONBASEDUNIT(#{dims},.LENGTHUNIT.,'FOOT',#{foot})")]
        else:
            units = [self.add(UNITS[length])]
        if angle == "rad":
            units.append(self.add("IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.)"))
        elif angle == "deg":
            rad = self.add("IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.)")
            dims = self.add("IFCDIMENSIONALEXPONENTS(0,0,0,0,0,0,0)")
            measure = self.add(f"IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(0.0174532925199433),#{rad})")
            units.append(self.add(f"IFCCONVERSIONBASEDUNIT(#{dims},.PLANEANGLEUNIT.,'DEGREE',#{measure})"))
        ua = self.add("IFCUNITASSIGNMENT(({}))".format(",".join(f"#{u}" for u in units)))
        self.origin = self.add("IFCCARTESIANPOINT((0.,0.,0.))")
        self.world = self.add(f"IFCAXIS2PLACEMENT3D(#{self.origin},$,$)")
        self.context = self.add(f"IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#{self.world},$)")
        self.add(f"IFCPROJECT('{guid('0Project')}',$,'P',$,$,$,$,(#{self.context}),#{ua})")
        self.up = self.add("IFCDIRECTION((0.,0.,1.))")

    def add(self, record):
        n = self.next
        self.next += 1
        self.lines.append(f"#{n}={record};")
        return n

    def point(self, *c):
        return self.add("IFCCARTESIANPOINT(({}))".format(",".join(repr(float(x)) for x in c)))

    def placement(self, x=0.0, y=0.0, z=0.0, relative_to=None):
        ax = self.add(f"IFCAXIS2PLACEMENT3D(#{self.point(x, y, z)},$,$)")
        rel = f"#{relative_to}" if relative_to else "$"
        return self.add(f"IFCLOCALPLACEMENT({rel},#{ax})")

    def body(self, *items, rep_type="SweptSolid"):
        refs = ",".join(f"#{i}" for i in items)
        rep = self.add(f"IFCSHAPEREPRESENTATION(#{self.context},'Body','{rep_type}',({refs}))")
        return self.add(f"IFCPRODUCTDEFINITIONSHAPE($,$,(#{rep}))")

    def extrusion(self, profile, depth=1.0, direction=None):
        d = direction or self.up
        return self.add(f"IFCEXTRUDEDAREASOLID(#{profile},$,#{d},{float(depth)!r})")

    def proxy(self, tag, placement, shape, entity="IFCBUILDINGELEMENTPROXY"):
        shape_ref = f"#{shape}" if shape else "$"
        place_ref = f"#{placement}" if placement else "$"
        return self.add(f"{entity}('{guid(tag)}',$,'{tag}',$,$,{place_ref},{shape_ref},$,$)")

    def extruded_proxy(self, tag, profile, x=0.0, depth=1.0):
        return self.proxy(tag, self.placement(x), self.body(self.extrusion(profile, depth)))

    def text(self):
        return HEADER + "\n".join(self.lines) + "\n" + FOOTER

    def write(self, path):
        path.write_text(self.text())
        return str(path)


def grid_box(m, size, n, place=None):
    """A closed IfcTriangulatedFaceSet box from the origin to `size`, each face an n x n grid;
    `place` (a function of a point) moves the points where they are written."""
    index, points, faces = {}, [], []

    def vertex(c):
        if c not in index:
            index[c] = len(points) + 1
            p = tuple(size[a] * c[a] / n for a in range(3))
            points.append("({!r},{!r},{!r})".format(*(place(p) if place else p)))
        return index[c]

    for axis in range(3):
        for side in (0, n):
            u, v = ((axis + 2) % 3, (axis + 1) % 3) if side == 0 else ((axis + 1) % 3, (axis + 2) % 3)
            for a in range(n):
                for b in range(n):
                    def at(da, db):
                        c = [0, 0, 0]
                        c[axis], c[u], c[v] = side, a + da, b + db
                        return vertex(tuple(c))
                    p, q, r, s = at(0, 0), at(1, 0), at(1, 1), at(0, 1)
                    faces += [f"({p},{q},{r})", f"({p},{r},{s})"]
    pts = m.add("IFCCARTESIANPOINTLIST3D(({}))".format(",".join(points)))
    return m.add(f"IFCTRIANGULATEDFACESET(#{pts},$,.T.,({','.join(faces)}),$)")


# A box about (x, y) from z to z + depth: its corners (bottom, then top, counter-clockwise from
# above) and its triangles facing out.
BOX_TRIANGLES = [(1, 3, 2), (1, 4, 3), (5, 6, 7), (5, 7, 8), (1, 2, 6), (1, 6, 5), (2, 3, 7), (2, 7, 6), (3, 4, 8),
                 (3, 8, 7), (4, 1, 5), (4, 5, 8)]


def box_corners(x, y, side, z, depth):
    s = side / 2
    ring = [(x - s, y - s), (x + s, y - s), (x + s, y + s), (x - s, y + s)]
    return [(*c, z) for c in ring] + [(*c, z + depth) for c in ring]


def face_set(m, pts, faces):
    plist = m.add("IFCCARTESIANPOINTLIST3D(({}))".format(",".join("({!r},{!r},{!r})".format(*p) for p in pts)))
    return m.add(f"IFCTRIANGULATEDFACESET(#{plist},$,.T.,({','.join(map(str, faces))}),$)")


def box_set(m, x, y, side, z, depth, inward=False):
    """A closed face set box, its triangles facing out (or all facing in)."""
    faces = [(a, c, b) if inward else (a, b, c) for a, b, c in BOX_TRIANGLES]
    return face_set(m, box_corners(x, y, side, z, depth), faces)


def overlapping_boxes(m, x, y, side, z, depth):
    """One face set of two closed boxes that overlap (the second moved by half a side): a surface
    that crosses itself."""
    pts = box_corners(x, y, side, z, depth) + box_corners(x + side / 2, y + side / 4, side, z, depth)
    return face_set(m, pts, BOX_TRIANGLES + [(a + 8, b + 8, c + 8) for a, b, c in BOX_TRIANGLES])


def grid_box_set(m, x, y, side, z, depth, n):
    """A closed face set box about (x, y), facing out, each face an n x n grid (12 n^2 triangles)."""
    s = side / 2
    return grid_box(m, (side, side, depth), n, place=lambda p: (p[0] + x - s, p[1] + y - s, p[2] + z))


def repeated_corner_prism(m, x, y, side, z, depth, repeats):
    """An extrusion about (x, y) of a square profile whose polyline repeats one corner `repeats` times."""
    s = side / 2
    ring = [(x - s, y - s)] * max(repeats, 1) + [(x + s, y - s), (x + s, y + s), (x - s, y + s)]
    line = m.add("IFCPOLYLINE(({}))".format(",".join(f"#{m.point(*p)}" for p in ring + ring[:1])))
    profile = m.add(f"IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#{line})")
    at = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(0.0, 0.0, z)},$,$)")
    return m.add(f"IFCEXTRUDEDAREASOLID(#{profile},#{at},#{m.up},{depth!r})")


def _polyline(m, pts, close=True):
    ids = [m.point(*p) for p in pts]
    if close:
        ids.append(ids[0])
    return m.add("IFCPOLYLINE(({}))".format(",".join(f"#{i}" for i in ids)))


def _d_shape(m, lo, hi):
    """A half disc of radius 0.2 (flat side on the y axis) from a line and a circle trimmed at
    the parameters lo .. hi (in the model's plane-angle unit)."""
    line = _polyline(m, [(0, 0.2), (0, -0.2)], close=False)
    circle = m.add(f"IFCCIRCLE(#{m.add(f'IFCAXIS2PLACEMENT2D(#{m.point(0, 0)},$)')},0.2)")
    trim = m.add(f"IFCTRIMMEDCURVE(#{circle},(IFCPARAMETERVALUE({lo!r})),(IFCPARAMETERVALUE({hi!r})),.T.,.PARAMETER.)")
    seg1 = m.add(f"IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#{line})")
    seg2 = m.add(f"IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#{trim})")
    return m.add(f"IFCCOMPOSITECURVE((#{seg1},#{seg2}),.F.)")


def _curved_mullion(m, turn):
    """An annular sector between radii 0.9 and 1.0 from 0 to 30 degrees: the outer arc, a radial
    line in, the inner arc run backwards (a reversed segment), a radial line out. `turn` is 30
    degrees in the model's plane-angle unit."""
    place = m.add(f"IFCAXIS2PLACEMENT2D(#{m.point(0, 0)},$)")
    a = math.radians(30)

    def arc(r):
        c = m.add(f"IFCCIRCLE(#{place},{r!r})")
        return m.add(f"IFCTRIMMEDCURVE(#{c},(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE({turn!r})),.T.,.PARAMETER.)")

    def line(p, q):
        return _polyline(m, [p, q], close=False)

    parts = [(".T.", arc(1.0)), (".T.", line((math.cos(a), math.sin(a)), (0.9 * math.cos(a), 0.9 * math.sin(a)))),
             (".F.", arc(0.9)), (".T.", line((0.9, 0.0), (1.0, 0.0)))]
    segs = [m.add(f"IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,{sense},#{c})") for sense, c in parts]
    return m.add("IFCCOMPOSITECURVE(({}),.F.)".format(",".join(f"#{s}" for s in segs)))


MULLION_BOX = (1.0 - 0.9 * math.cos(math.radians(30)), 0.5)
MULLION_AREA = (1.0 - 0.81) / 2 * math.radians(30)


# (tag, record builder, bounding box (w, h) in the profile plane, area)
def _profiles(m):
    yield "0Rect", "IFCRECTANGLEPROFILEDEF(.AREA.,$,$,0.4,0.2)", (0.4, 0.2), 0.08
    yield ("0Rounded", "IFCROUNDEDRECTANGLEPROFILEDEF(.AREA.,$,$,0.4,0.2,0.01)", (0.4, 0.2), 0.08)
    yield "0Circle", "IFCCIRCLEPROFILEDEF(.AREA.,$,$,0.1)", (0.2, 0.2), math.pi * 0.01
    yield "0Ellipse", "IFCELLIPSEPROFILEDEF(.AREA.,$,$,0.2,0.1)", (0.4, 0.2), math.pi * 0.02
    yield ("0Hollow", "IFCCIRCLEHOLLOWPROFILEDEF(.AREA.,$,$,0.1,0.02)", (0.2, 0.2),
           math.pi * (0.01 - 0.0064))
    yield ("0IShape", "IFCISHAPEPROFILEDEF(.AREA.,$,$,0.2,0.3,0.01,0.015,$,$,$)", (0.2, 0.3),
           2 * 0.2 * 0.015 + 0.27 * 0.01)
    yield ("0LShape", "IFCLSHAPEPROFILEDEF(.AREA.,$,$,0.2,0.15,0.02,$,$,$)", (0.15, 0.2),
           0.15 * 0.02 + 0.18 * 0.02)
    yield ("0TShape", "IFCTSHAPEPROFILEDEF(.AREA.,$,$,0.3,0.2,0.02,0.03,$,$,$,$,$)", (0.2, 0.3),
           0.2 * 0.03 + 0.27 * 0.02)
    yield ("0UShape", "IFCUSHAPEPROFILEDEF(.AREA.,$,$,0.3,0.1,0.01,0.015,$,$,$)", (0.1, 0.3),
           2 * 0.1 * 0.015 + 0.27 * 0.01)
    yield ("0ZShape", "IFCZSHAPEPROFILEDEF(.AREA.,$,$,0.3,0.1,0.01,0.015,$,$)", (0.21, 0.3),
           2 * 0.11 * 0.015 + 0.27 * 0.01)
    outer = _polyline(m, [(0, 0), (0.4, 0), (0.4, 0.3), (0, 0.3)])
    yield "0Closed", f"IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#{outer})", (0.4, 0.3), 0.12
    hole = m.add(f"IFCCIRCLE(#{m.add(f'IFCAXIS2PLACEMENT2D(#{m.point(0.2, 0.15)},$)')},0.1)")
    yield ("0Voids", f"IFCARBITRARYPROFILEDEFWITHVOIDS(.AREA.,$,#{outer},(#{hole}))", (0.4, 0.3),
           0.12 - math.pi * 0.01)
    pts = m.add("IFCCARTESIANPOINTLIST2D(((0.,0.),(0.4,0.),(0.4,0.2),(0.2,0.4),(0.,0.2)))")
    poly = m.add(f"IFCINDEXEDPOLYCURVE(#{pts},(IFCLINEINDEX((1,2,3)),IFCARCINDEX((3,4,5)),IFCLINEINDEX((5,1))),.F.)")
    # a rectangle 0.4 x 0.2 under a half disc of radius 0.2 centred at (0.2, 0.2)
    yield ("0Indexed", f"IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#{poly})", (0.4, 0.4),
           0.08 + math.pi * 0.04 / 2)
    ring = [(r * math.cos(math.radians(d)), r * math.sin(math.radians(d))) for r, d in
            ((1.0, 0), (1.0, 15), (1.0, 30), (0.9, 30), (0.9, 15), (0.9, 0))]
    pts = m.add("IFCCARTESIANPOINTLIST2D(({}))".format(",".join(f"({x!r},{y!r})" for x, y in ring)))
    poly = m.add(f"IFCINDEXEDPOLYCURVE(#{pts},(IFCARCINDEX((1,2,3)),IFCLINEINDEX((3,4)),"
                 "IFCARCINDEX((4,5,6)),IFCLINEINDEX((6,1))),.F.)")
    yield "0IdxMullion", f"IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#{poly})", MULLION_BOX, MULLION_AREA


def profile_model(angle="deg"):
    """One proxy per profile kind, 1 m apart along x, extruded 1 m up. Returns the model and the
    expected (tag, (w, h), area) list."""
    m = Model(angle=angle)
    expected = []
    for k, (tag, record, box, area) in enumerate(_profiles(m)):
        m.extruded_proxy(tag, m.add(record), x=float(k))
        expected.append((tag, box, area))
    # A half disc from a composite curve whose arc is trimmed at -90 .. 90 in the model's unit.
    lo, hi = (-90.0, 90.0) if angle in ("deg", None) else (-math.pi / 2, math.pi / 2)
    comp = _d_shape(m, lo, hi)
    m.extruded_proxy("0DShape", m.add(f"IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#{comp})"), x=20.0)
    expected.append(("0DShape", (0.2, 0.4), math.pi * 0.04 / 2))
    comp = _curved_mullion(m, 30.0 if angle in ("deg", None) else math.radians(30))
    m.extruded_proxy("0Mullion", m.add(f"IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#{comp})"), x=22.0)
    expected.append(("0Mullion", MULLION_BOX, MULLION_AREA))
    return m, expected


def large_profile_model(kind, n):
    """One proxy ("0Large") extruded 1 m from a profile of about `n` points: "circle", a
    polyline of n points on a circle of radius 10; "arcs", a composite curve of n / 2 trimmed
    arcs of one circle (each of 2 segments); "ring", a polyline circle of n points with a hole
    of n / 2 points. Returns the model and the profile's exact polygon area."""
    m = Model(angle="deg")

    def circle_points(count, r, cx=0.0, clockwise=False):
        s = -1 if clockwise else 1
        return [(cx + r * math.cos(s * 2 * math.pi * i / count), r * math.sin(s * 2 * math.pi * i / count))
                for i in range(count)]

    def polygon_area(pts):
        return abs(sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1) in zip(pts, pts[1:] + pts[:1]))) / 2

    if kind == "arcs":
        k = n // 2
        c = m.add(f"IFCCIRCLE(#{m.add(f'IFCAXIS2PLACEMENT2D(#{m.point(0, 0)},$)')},10.)")
        segs = []
        for i in range(k):
            t = m.add(f"IFCTRIMMEDCURVE(#{c},(IFCPARAMETERVALUE({360 * i / k!r})),"
                      f"(IFCPARAMETERVALUE({360 * (i + 1) / k!r})),.T.,.PARAMETER.)")
            segs.append(m.add(f"IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#{t})"))
        curve = m.add("IFCCOMPOSITECURVE(({}),.F.)".format(",".join(f"#{s}" for s in segs)))
        profile = m.add(f"IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#{curve})")
        area = math.pi * 100
    else:
        outer = circle_points(n, 10.0)
        profile_curve = _polyline(m, outer)
        area = polygon_area(outer)
        if kind == "circle":
            profile = m.add(f"IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#{profile_curve})")
        else:
            hole = circle_points(n // 2, 3.0, cx=4.0, clockwise=True)
            area -= polygon_area(hole)
            profile = m.add(f"IFCARBITRARYPROFILEDEFWITHVOIDS(.AREA.,$,#{profile_curve},(#{_polyline(m, hole)}))")
    m.extruded_proxy("0Large", profile)
    return m, area


def _prism_faces(ring, lo, hi):
    """The side walls of a prism over the closed counter-clockwise `ring` (0-based corner lists
    of its bottom `lo` and top `hi`), facing out, 1-based."""
    n = len(ring)
    out = []
    for i in range(n):
        j = (i + 1) % n
        out += [(lo[i] + 1, lo[j] + 1, hi[j] + 1), (lo[i] + 1, hi[j] + 1, hi[i] + 1)]
    return out


def fanned_comb(m, x, y, side, z, depth, teeth, lean=0):
    """A closed face set of a comb about (x, y): a spine `side` wide and side / 2 deep with `teeth`
    teeth on it reaching side / 2 further, `depth` high (8 teeth + 8 corners). Each cap's spine is
    one fan of long thin triangles from its first corner to every tooth's foot; each tooth is two
    triangles. `lean` moves the tip of the middle tooth across that many teeth (through its
    neighbours: a surface that crosses itself)."""
    s = side / 2
    pitch = side / teeth
    ring = [(x - s, y - s), (x + s, y - s), (x + s, y)]
    tips = []
    for k in reversed(range(teeth)):
        a, b = x - s + pitch * (k + 0.25), x - s + pitch * (k + 0.75)
        d = lean * pitch if k == teeth // 2 else 0.0
        tips.append(len(ring) + 1)
        ring += [(b, y), (b + d, y + s), (a + d, y + s), (a, y)]
    ring.append((x - s, y))
    n = len(ring)
    pts = [(*p, z) for p in ring] + [(*p, z + depth) for p in ring]
    faces = _prism_faces(ring, list(range(n)), list(range(n, 2 * n)))
    spine = [0, 1, 2] + [i for i in range(3, n) if ring[i][1] == y]
    for i in range(1, len(spine) - 1):
        faces += [(1, spine[i + 1] + 1, spine[i] + 1), (n + 1, n + spine[i] + 1, n + spine[i + 1] + 1)]
    for t in tips:  # the tooth's corners t-1 (foot), t, t+1, t+2 (foot), counter-clockwise
        q = [t - 1, t, t + 1, t + 2]
        faces += [(q[0] + 1, q[2] + 1, q[1] + 1), (q[0] + 1, q[3] + 1, q[2] + 1)]
        faces += [(n + q[0] + 1, n + q[1] + 1, n + q[2] + 1), (n + q[0] + 1, n + q[2] + 1, n + q[3] + 1)]
    return face_set(m, pts, faces)


def bumped_tube(m, x, y, side, z, depth, per_side, bump, crossing=False):
    """A closed face set of a square tube about (x, y) along z: `side` wide outside, half that
    inside, `depth` long. Each end is four fans of thin triangles, one from each inner corner to
    the `per_side` + 1 outer points of its side, those points bumped out of the end's plane by up
    to `bump` (half a sine along each side), so that no two triangles of a fan lie in one plane.
    `crossing` adds a box through one wall to the same face set."""
    s, r = side / 2, side / 4
    outer = []
    for k in range(4):
        (ax, ay), (bx, by) = [(-s, -s), (s, -s), (s, s), (-s, s)][k], [(s, -s), (s, s), (-s, s), (-s, -s)][k]
        outer += [(ax + (bx - ax) * i / per_side, ay + (by - ay) * i / per_side, math.sin(math.pi * i / per_side))
                  for i in range(per_side)]
    inner = [(-r, -r), (r, -r), (r, r), (-r, r)]
    no, ni = len(outer), 4
    pts = []
    for end, h, sense in ((0, z, -1.0), (1, z + depth, 1.0)):
        pts += [(x + px, y + py, h + sense * bump * w) for px, py, w in outer]
        pts += [(x + px, y + py, h) for px, py in inner]
    base = [0, no + ni]  # the first outer point of each end
    faces = _prism_faces(outer, list(range(no)), list(range(base[1], base[1] + no)))
    faces += [(c, b, a) for a, b, c in _prism_faces(inner, list(range(no, no + ni)),
                                                     list(range(base[1] + no, base[1] + no + ni)))]
    for end in (0, 1):
        o, i0 = base[end], base[end] + no
        for k in range(4):
            corner = i0 + k
            for i in range(per_side):
                a, b = o + k * per_side + i, o + (k * per_side + i + 1) % no
                faces.append((corner + 1, b + 1, a + 1) if end == 0 else (corner + 1, a + 1, b + 1))
            nxt, foot = i0 + (k + 1) % 4, o + ((k + 1) * per_side) % no
            faces.append((corner + 1, nxt + 1, foot + 1) if end == 0 else (corner + 1, foot + 1, nxt + 1))
    if crossing:
        at = len(pts)
        pts += box_corners(x + s, y, side / 8, z + depth / 4, depth / 2)
        faces += [(a + at, b + at, c + at) for a, b, c in BOX_TRIANGLES]
    return face_set(m, pts, faces)


def fanned_cylinder(m, x, y, side, z, depth, segments):
    """A closed face set of a faceted cylinder about (x, y), `side` across, of `segments` sides;
    each cap a fan from its centre (2 segments + 2 vertices)."""
    ring = [(x + side / 2 * math.cos(2 * math.pi * k / segments), y + side / 2 * math.sin(2 * math.pi * k / segments))
            for k in range(segments)]
    n = segments
    pts = [(*p, z) for p in ring] + [(*p, z + depth) for p in ring] + [(x, y, z), (x, y, z + depth)]
    faces = _prism_faces(ring, list(range(n)), list(range(n, 2 * n)))
    for i in range(n):
        j = (i + 1) % n
        faces += [(2 * n + 1, j + 1, i + 1), (2 * n + 2, n + i + 1, n + j + 1)]
    return face_set(m, pts, faces)


def collinear_prism(m, x, y, side, z, depth, per_side):
    """An extrusion about (x, y) of a square profile of `per_side` collinear points on each side."""
    s = side / 2
    ring = []
    for (ax, ay), (bx, by) in (((-s, -s), (s, -s)), ((s, -s), (s, s)), ((s, s), (-s, s)), ((-s, s), (-s, -s))):
        ring += [(x + ax + (bx - ax) * i / per_side, y + ay + (by - ay) * i / per_side) for i in range(per_side)]
    line = m.add("IFCPOLYLINE(({}))".format(",".join(f"#{m.point(*p)}" for p in ring + ring[:1])))
    profile = m.add(f"IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#{line})")
    at = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(0.0, 0.0, z)},$,$)")
    return m.add(f"IFCEXTRUDEDAREASOLID(#{profile},#{at},#{m.up},{depth!r})")


def boxes_set(m, x, y, side, z, depth, count):
    """One closed face set of `count` small boxes apart from each other in a square about (x, y)."""
    per = int(math.ceil(count ** 0.5))
    cell = side / per
    pts, faces = [], []
    for k in range(count):
        i, j = divmod(k, per)
        at = len(pts)
        pts += box_corners(x - side / 2 + cell * (i + 0.5), y - side / 2 + cell * (j + 0.5), cell / 2, z, depth)
        faces += [(a + at, b + at, c + at) for a, b, c in BOX_TRIANGLES]
    return face_set(m, pts, faces)
