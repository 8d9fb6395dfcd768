"""Seeded cut cases with exact volumes: hosts and convex cutters written as small IFC models, and
the checks every cut must pass, measured through the module as users call it.

A case is a host (an extruded profile: rectangle, I, T, L, circle, a notched concave outline, an
outline with a hole; or a triangulated face set) and a few convex cutters (boxes, n-gon prisms,
tilted boxes), drawn from a seed. Cutters pass through the host, make pockets in it, graze one of
its faces from inside or outside by 1e-7 to 1e-3 m, or touch it from outside; one may be given
twice, and each form lists them in an order of its own. The geometry is built in the host's own
frame, where the host is its profile between z = 0 and z = depth, and carried into the file by one
rigid motion: a turn in plan (a host may also lie along x) and an offset of up to 5 km, written
into the extrusion's Position (or into the face set's points) while every product stays at the
world origin.

Each case gives two hosts with the same cutters: one voided by opening elements, one a chain of
boolean differences; a case with a cutter that only touches the host from outside gives both once
more without it, and their bytes must not change.

The expected volumes never use the library. A host's volume is its profile's area (shoelace) times
its depth; a circle's is pi r^2 times its depth (the kernel scales its polygon to the circle's
area). What the cutters remove is the volume of the host's intersection with their union: by
inclusion-exclusion over intersections of convex polyhedra clipped by half-spaces, with the host
split into signed convex prisms (an I is three boxes, a profile with a hole its outline less the
hole). On a circle host a cutter either stays inside the polygon of every meshing of that circle
or covers its whole section over a height, so the polygon the kernel chooses does not matter.

An extrusion's vertices are single precision about its item's origin. Far from that origin each
extruded coordinate therefore lies on a grid that single precision holds exactly there (2^-10 m,
or 1 mm), turns of extruded hosts are quarter turns, and a cutter tilted or turned off that grid
is written as a faceted B-rep, whose vertices (like a face set's) are kept about a point of their
own. Near the origin nothing is snapped.
"""
import hashlib
import itertools
import math
import os
import random
import subprocess
import sys
from dataclasses import dataclass, field
from types import SimpleNamespace

import mesh_fixtures as mf
import test_mesh_cut as tc

TOLERANCE = 1e-5  # of the host's volume
# File units per metre, and the grid far out: two steps of the floats 5 km out.
UNITS = {"m": (1.0, 2.0 ** -10), "mm": (1000.0, 1.0), "ft": (1 / 0.3048, 2.0 ** -8)}
DISTANCES = {"origin": (0.0, 0.0), "1 km": (10.0, 1000.0), "5 km": (1000.0, 5000.0)}  # metres
HOSTS = ["rect", "I", "T", "L", "circle", "concave", "voided", "faceset"]
NGONS = [3, 4, 5, 6, 8, 12, 16, 24, 32, 48, 62, 64]


# ---- vectors ------------------------------------------------------------------------------------

def add(a, b):
    return (a[0] + b[0], a[1] + b[1], a[2] + b[2])


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def mul(a, k):
    return (a[0] * k, a[1] * k, a[2] * k)


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def unit(a):
    return mul(a, 1.0 / math.sqrt(dot(a, a)))


def turned(a, axis, angle):
    """a turned about the unit axis by angle (radians), right-handed."""
    c, s = math.cos(angle), math.sin(angle)
    return add(add(mul(a, c), mul(cross(axis, a), s)), mul(axis, dot(axis, a) * (1 - c)))


def area(outline):
    """Signed area of a 2D outline (counter-clockwise positive)."""
    return sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1) in zip(outline, outline[1:] + outline[:1])) / 2


def hull(points):
    """The convex hull of 2D points, counter-clockwise, without collinear points."""
    pts = sorted(set(points))

    def half(seq):
        out = []
        for p in seq:
            while len(out) >= 2 and ((out[-1][0] - out[-2][0]) * (p[1] - out[-2][1])
                                     - (out[-1][1] - out[-2][1]) * (p[0] - out[-2][0])) <= 0:
                out.pop()
            out.append(p)
        return out[:-1]

    return half(pts) + half(pts[::-1])


# ---- convex polyhedra: faces (outward, counter-clockwise from outside) ----------------------------

def prism(outline, frame, depth):
    """A prism over a convex counter-clockwise outline (u, v) of frame (origin, u, v, w axes), from
    w = 0 to w = depth."""
    o, eu, ev, ew = frame
    low = [add(o, add(mul(eu, u), mul(ev, v))) for u, v in outline]
    high = [add(p, mul(ew, depth)) for p in low]
    n = len(low)
    return [low[::-1], high] + [[low[i], low[(i + 1) % n], high[(i + 1) % n], high[i]] for i in range(n)]


def planes(faces):
    """The (normal, offset) of each face: the solid is where normal . x <= offset for all. Faces of
    no area (the sides of a flat prism) bound nothing."""
    out = []
    for f in faces:
        n = (0.0, 0.0, 0.0)
        for p, q in zip(f, f[1:] + f[:1]):
            n = add(n, cross(p, q))
        if dot(n, n) == 0:
            continue
        n = unit(n)
        out.append((n, sum(dot(n, p) for p in f) / len(f)))
    return out


def box_of(faces):
    pts = [p for f in faces for p in f]
    return [min(p[k] for p in pts) for k in range(3)], [max(p[k] for p in pts) for k in range(3)]


def clip(faces, n, c):
    """The piece of a convex polyhedron where n . x <= c. A point within rounding of the plane lies
    on it: a face that an earlier clip made on the same plane (two cutters sharing one) stays the
    one face there, not a second one over it."""
    tol = 1e-12 * max(1.0, abs(c))
    side = [[0.0 if abs(d) <= tol else d for d in (dot(n, p) - c for p in f)] for f in faces]
    if all(d <= 0 for s in side for d in s):
        return faces
    if all(d >= 0 for s in side for d in s):
        return []
    out, rim = [], []
    for f, s in zip(faces, side):
        kept = []
        for i, p in enumerate(f):
            j = (i + 1) % len(f)
            if s[i] <= 0:
                kept.append(p)
            if s[i] == 0:
                rim.append(p)
            if s[i] * s[j] < 0:
                x = add(p, mul(sub(f[j], p), s[i] / (s[i] - s[j])))
                kept.append(x)
                rim.append(x)
        if len(kept) >= 3:
            out.append(kept)
    if len(rim) >= 3:
        # The new face on the plane: its points in angular order about their centre.
        mid = mul(rim[0], 0.0)
        for p in rim:
            mid = add(mid, mul(p, 1.0 / len(rim)))
        u = unit(cross(n, (1.0, 0.0, 0.0) if abs(n[0]) < 0.6 else (0.0, 1.0, 0.0)))
        v = cross(n, u)
        out.append(sorted(rim, key=lambda p: math.atan2(dot(sub(p, mid), v), dot(sub(p, mid), u))))
    return out


def volume(faces):
    if not faces:
        return 0.0
    r = faces[0][0]
    total = 0.0
    for f in faces:
        a = sub(f[0], r)
        for p, q in zip(f[1:-1], f[2:]):
            total += dot(a, cross(sub(p, r), sub(q, r)))
    return total / 6.0


def meet(faces, solid):
    """faces clipped by every face plane of solid (a Cutter), or [] when they do not overlap."""
    lo, hi = box_of(faces)
    if any(lo[k] > solid.box[1][k] or hi[k] < solid.box[0][k] for k in range(3)):
        return []
    for n, c in solid.planes:
        faces = clip(faces, n, c)
        if not faces:
            return []
    return faces


# ---- hosts and cutters ---------------------------------------------------------------------------

@dataclass
class Cutter:
    kind: str      # box, ngon, tilted
    mode: str      # through, pocket, graze in, graze out, touch, graze side, touch side, tilted, cover;
                   # flat, flat 1e-8, sliver (see EMPTY)
    outline: list  # convex, counter-clockwise, in the frame's (u, v)
    frame: tuple   # origin, u, v, w in the host's frame
    depth: float
    cover: tuple = None  # on a circle host: the z range over which it covers the whole section
    brep: bool = False   # written as a faceted B-rep instead of an extrusion
    faces: list = field(init=False)
    planes: list = field(init=False)
    box: tuple = field(init=False)

    def __post_init__(self):
        self.faces = prism(self.outline, self.frame, self.depth)
        self.planes = planes(self.faces)
        self.box = box_of(self.faces)


@dataclass
class Host:
    kind: str
    depth: float
    outline: list          # counter-clockwise
    hole: list = None      # counter-clockwise; the file gets it clockwise
    pieces: list = None    # (sign, convex outline): the section as signed convex parts
    params: tuple = ()     # the parametric profile's attributes
    radius: float = 0.0
    fan: int = 0           # a point of the outline that sees all others: a face set's caps fan from it

    def section(self):
        if self.kind == "circle":
            return math.pi * self.radius ** 2
        return area(self.outline) - (area(self.hole) if self.hole else 0.0)

    def volume(self):
        return self.section() * self.depth

    def removed(self, cutters):
        """The volume of the host's intersection with the union of the cutters."""
        total = 0.0
        floor = 1e-14 * self.volume()
        if self.kind == "circle":
            r = 1.2 * self.radius
            parts = [(1, prism([(-r, -r), (r, -r), (r, r), (-r, r)], FRAME, self.depth))]
        else:
            parts = [(sign, prism(p, FRAME, self.depth)) for sign, p in self.pieces]

        def measure(faces, zone, inside):
            # Over a circle, an intersection without a cutter that stays inside the section is the
            # section over the height every covering cutter shares.
            if self.kind == "circle" and not inside:
                return math.pi * self.radius ** 2 * max(0.0, zone[1] - zone[0])
            return volume(faces)

        def walk(sign, faces, zone, inside, start):
            nonlocal total
            for i in range(start, len(cutters)):
                c = cutters[i]
                f = meet(faces, c)
                z = (max(zone[0], c.cover[0]), min(zone[1], c.cover[1])) if c.cover else zone
                v = measure(f, z, inside or not c.cover) if f else 0.0
                if v > floor:  # every intersection with more cutters lies inside this one
                    total += sign * v
                    walk(-sign, f, z, inside or not c.cover, i + 1)

        for sign, faces in parts:
            walk(sign, faces, (0.0, self.depth), False, 0)
        return total


FRAME = ((0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0))


def rect(x0, y0, x1, y1):
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


@dataclass
class Case:
    index: int
    unit: str
    distance: str
    offset: tuple        # file units
    turn: float          # degrees in plan
    lie: bool            # the host's z along the world's x
    host: Host
    cutters: list        # distinct cutters
    opening_order: list  # indices into cutters (a duplicate appears twice)
    boolean_order: list

    @property
    def scale(self):
        return UNITS[self.unit][0]

    def host_volume(self):
        return self.host.volume() / self.scale ** 3

    def cut_volume(self):
        return (self.host.volume() - self.host.removed(self.cutters)) / self.scale ** 3

    def touching(self):
        return [i for i, c in enumerate(self.cutters) if c.mode in ("touch", "touch side")]

    def rotation(self):
        """The rotation of the case's motion as its three image axes."""
        if self.turn % 90 == 0:
            c, s = [(1, 0), (0, 1), (-1, 0), (0, -1)][int(self.turn // 90) % 4]
        else:
            c, s = math.cos(math.radians(self.turn)), math.sin(math.radians(self.turn))
        ax = [(c, s, 0.0), (-s, c, 0.0), (0.0, 0.0, 1.0)]
        return [ax[2], ax[0], ax[1]] if self.lie else ax

    def place(self, p):
        """A point of the host's frame in the file's coordinates."""
        ax = self.rotation()
        return add(self.offset, add(add(mul(ax[0], p[0]), mul(ax[1], p[1])), mul(ax[2], p[2])))

    def turn_vector(self, v):
        ax = self.rotation()
        return add(add(mul(ax[0], v[0]), mul(ax[1], v[1])), mul(ax[2], v[2]))

    def describe(self):
        cut = ", ".join(f"{c.kind}{len(c.outline) if c.kind == 'ngon' else ''} {c.mode}{' brep' if c.brep else ''}"
                        for c in self.cutters)
        order = "" if len(self.opening_order) == len(self.cutters) else " (one given twice)"
        return (f"case {self.index}: {self.host.kind} host, {self.unit}, {self.distance} "
                f"({math.dist(self.offset, (0, 0, 0)) / self.scale:.1f} m), turned {self.turn:g}"
                f"{', lying' if self.lie else ''}; cutters: {cut}{order}")


# ---- drawing cases ---------------------------------------------------------------------------------

class Draw:
    """The draws of one case, in file units; far from the origin every length and coordinate lies
    on the grid (lengths on two steps of it, so that their halves do too)."""

    def __init__(self, rng, unit, far):
        self.rng = rng
        self.scale, grid = UNITS[unit]
        self.grid = grid if far else 0.0
        self.far = far
        self.reach = 0.0  # the host's farthest point from its item's origin, once it is drawn

    def snap(self, v, steps=1):
        g = self.grid * steps
        return round(v / g) * g if g else v

    def size(self, lo, hi):
        """A length of lo to hi metres."""
        return max(self.snap(self.rng.uniform(lo, hi) * self.scale, 2), 2 * self.grid)

    def at(self, lo, hi):
        return self.snap(self.rng.uniform(lo, hi))

    def gap(self):
        """How far a grazing cutter's face lies from the host's: 1e-7 to 1e-3 m, yet no less than 8
        single-precision steps at the host's farthest point from its item's origin (finer gaps its
        vertices cannot tell from none); 1 to 3 grid steps far out."""
        if self.grid:
            return self.grid * self.rng.randint(1, 3)
        fine = max(1e-7 * self.scale, 2.0 ** (math.floor(math.log2(self.reach)) - 20))
        return 10 ** self.rng.uniform(math.log10(fine), math.log10(1e-3 * self.scale))

    def outline(self, pts):
        return hull([(self.snap(u), self.snap(v)) for u, v in pts]) if self.grid else pts


def draw_host(d, kind):
    rng = d.rng
    depth = d.size(0.6, 7.0)
    if kind == "faceset":
        h = draw_host(d, rng.choice(["rect", "L", "concave"]))
        return Host("faceset", depth, h.outline, pieces=h.pieces, fan=h.fan)
    if kind == "rect":
        w = d.size(0.1, 1.2)
        h = d.size(0.003, 0.02) if rng.random() < 0.2 else d.size(0.1, 0.5)
        out = rect(-w / 2, -h / 2, w / 2, h / 2)
        return Host(kind, depth, out, pieces=[(1, out)], params=(w, h))
    if kind == "I":
        b, h, tw, tf = d.size(0.1, 0.4), d.size(0.15, 0.7), d.size(0.005, 0.02), d.size(0.008, 0.035)
        e = h / 2 - tf
        out = [(-b / 2, -h / 2), (b / 2, -h / 2), (b / 2, -e), (tw / 2, -e), (tw / 2, e), (b / 2, e), (b / 2, h / 2),
               (-b / 2, h / 2), (-b / 2, e), (-tw / 2, e), (-tw / 2, -e), (-b / 2, -e)]
        pieces = [rect(-b / 2, -h / 2, b / 2, -e), rect(-tw / 2, -e, tw / 2, e), rect(-b / 2, e, b / 2, h / 2)]
        return Host(kind, depth, out, pieces=[(1, p) for p in pieces], params=(b, h, tw, tf))
    if kind == "T":  # the flange at the top, the box's centre at the origin
        h, b, tw, tf = d.size(0.1, 0.5), d.size(0.1, 0.4), d.size(0.006, 0.03), d.size(0.008, 0.04)
        e = h / 2 - tf
        out = [(-tw / 2, -h / 2), (tw / 2, -h / 2), (tw / 2, e), (b / 2, e), (b / 2, h / 2), (-b / 2, h / 2),
               (-b / 2, e), (-tw / 2, e)]
        pieces = [rect(-tw / 2, -h / 2, tw / 2, e), rect(-b / 2, e, b / 2, h / 2)]
        return Host(kind, depth, out, pieces=[(1, p) for p in pieces], params=(h, b, tw, tf))
    if kind == "L":  # legs along +x and +y from the corner at the box's low corner
        h, w, t = d.size(0.05, 0.25), d.size(0.05, 0.25), d.size(0.005, 0.025)
        x0, y0 = -w / 2, -h / 2
        out = [(x0, y0), (-x0, y0), (-x0, y0 + t), (x0 + t, y0 + t), (x0 + t, -y0), (x0, -y0)]
        pieces = [rect(x0, y0, -x0, y0 + t), rect(x0, y0 + t, x0 + t, -y0)]
        return Host(kind, depth, out, pieces=[(1, p) for p in pieces], params=(h, w, t), fan=3)
    if kind == "circle":
        r = d.size(0.05, 0.4)
        return Host(kind, depth, [], params=(r,), radius=r)
    w, h = d.size(0.2, 1.2), d.size(0.2, 0.8)
    box = rect(-w / 2, -h / 2, w / 2, h / 2)
    if kind == "concave":  # a rectangle with a triangular notch from its top edge
        n0 = d.snap(rng.uniform(-0.45, 0.0) * w)
        n1 = n0 + d.snap(rng.uniform(0.1, 0.45) * w)
        apex = (d.at(n0 + 0.1 * (n1 - n0), n1 - 0.1 * (n1 - n0)), h / 2 - d.snap(rng.uniform(0.2, 0.7) * h))
        out = [(-w / 2, -h / 2), (w / 2, -h / 2), (w / 2, h / 2), (n1, h / 2), apex, (n0, h / 2), (-w / 2, h / 2)]
        return Host(kind, depth, out, pieces=[(1, box), (-1, [(n0, h / 2), apex, (n1, h / 2)])], fan=4)
    # voided: a rectangle less a rectangle or a hexagon inside it
    cx, cy = d.snap(rng.uniform(-0.1, 0.1) * w), d.snap(rng.uniform(-0.1, 0.1) * h)
    hw, hh = d.snap(rng.uniform(0.1, 0.3) * w), d.snap(rng.uniform(0.1, 0.3) * h)
    if rng.random() < 0.5:
        hole = rect(cx - hw, cy - hh, cx + hw, cy + hh)
    else:
        hole = d.outline([(cx + hw * math.cos(k * math.pi / 3), cy + hh * math.sin(k * math.pi / 3)) for k in range(6)])
    return Host(kind, depth, box, hole=hole, pieces=[(1, box), (-1, hole)])


# Frames whose w axis is each host axis, (u, v, w) right-handed.
AXES = {"z": ((1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0)),
        "x": ((0.0, 1.0, 0.0), (0.0, 0.0, 1.0), (1.0, 0.0, 0.0)),
        "y": ((0.0, 0.0, 1.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0))}


def extent(host):
    """The host's box in its own frame."""
    if host.kind == "circle":
        r = host.radius
        return (-r, -r, 0.0), (r, r, host.depth)
    xs, ys = [p[0] for p in host.outline], [p[1] for p in host.outline]
    return (min(xs), min(ys), 0.0), (max(xs), max(ys), host.depth)


def along(d, mode, a0, a1):
    """A cutter's range along its axis, for a host from a0 to a1 on that axis."""
    rng = d.rng
    length = a1 - a0
    margin = d.snap(rng.uniform(0.05, 0.3) * length + 0.01 * d.scale)
    low = rng.random() < 0.5  # at the host's low end rather than its high one
    if mode == "through":
        return a0 - margin, a1 + margin
    if mode == "pocket":
        p = d.snap(rng.uniform(0.05, 0.6) * length)
        if rng.random() < 0.2:  # a void inside the host
            q = d.snap(rng.uniform(0.05, 0.3) * length)
            return a0 + q, a0 + q + p
        return (a0 - margin, a0 + p) if low else (a1 - p, a1 + margin)
    g = {"graze in": -d.gap(), "graze out": d.gap(), "touch": 0.0}[mode]
    return (a0 - margin, a0 - g) if low else (a1 + g, a1 + margin)


def footprint(d, kind, hu, hv):
    """A box's rectangle (turned in its plane now and then) or a regular n-gon, about (0, 0)."""
    rng = d.rng
    if kind == "box":
        corners = rect(-hu, -hv, hu, hv)
        if rng.random() < 0.3:
            a = rng.uniform(0, math.pi)
            corners = [(u * math.cos(a) - v * math.sin(a), u * math.sin(a) + v * math.cos(a)) for u, v in corners]
        return corners
    n = rng.choice(NGONS)
    r = min(hu, hv) * rng.uniform(0.6, 1.0)
    a = rng.uniform(0, 2 * math.pi)
    return [(r * math.cos(a + 2 * math.pi * i / n), r * math.sin(a + 2 * math.pi * i / n)) for i in range(n)]


def prism_cutter(d, kind, mode, outline, axis, centre, a0, a1, cover=None):
    """A prism cutter along a host axis over (a0, a1), its outline about centre (u, v); None when
    the grid leaves nothing of it."""
    eu, ev, ew = AXES[axis]
    k = "xyz".index(axis)
    o = [0.0, 0.0, 0.0]
    o[(k + 1) % 3], o[(k + 2) % 3], o[k] = centre[0], centre[1], a0
    outline = d.outline(outline)
    if len(outline) < 3 or a1 <= a0:  # snapped to nothing
        return None
    return Cutter(kind, mode, outline, (tuple(o), eu, ev, ew), a1 - a0, cover=cover)


def tilted_cutter(d, centre, hu, hv, depth):
    """A box turned off every host axis by 3 to 40 degrees about a random axis, centred at centre."""
    rng = d.rng
    tilt = unit((rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(-1, 1)))
    angle = math.radians(rng.uniform(3, 40))
    eu, ev, ew = (turned(a, tilt, angle) for a in AXES["z"])
    return Cutter("tilted", "tilted", rect(-hu, -hv, hu, hv), (sub(centre, mul(ew, depth / 2)), eu, ev, ew), depth,
                  brep=d.far)


def circle_cutter(d, host, kind, mode):
    """A cutter of a circle host: inside every polygon of the circle (within 0.9 r of its axis), or
    a box over its whole section (cover, touch)."""
    rng = d.rng
    r = host.radius
    if mode in ("cover", "touch"):
        half = rng.uniform(1.15, 1.5) * r
        centre = (rng.uniform(-0.04, 0.04) * r, rng.uniform(-0.04, 0.04) * r)
        a0, a1 = along(d, rng.choice(["pocket", "graze in", "graze out"]) if mode == "cover" else "touch", 0.0,
                       host.depth)
        return prism_cutter(d, "box", mode, rect(-half, -half, half, half), "z", centre, a0, a1, cover=(a0, a1))
    reach = 0.9 * r
    a = rng.uniform(0, 2 * math.pi)
    centre = (rng.uniform(0.0, 0.5) * reach * math.cos(a), rng.uniform(0.0, 0.5) * reach * math.sin(a))
    room = 0.7 * (reach - math.hypot(*centre))
    if kind == "tilted":
        for _ in range(50):
            c = tilted_cutter(d, centre + (rng.uniform(0.2, 0.8) * host.depth,), room * rng.uniform(0.3, 1.0),
                              room * rng.uniform(0.3, 1.0), rng.uniform(0.2, 0.8) * host.depth)
            if all(math.hypot(p[0], p[1]) < reach for f in c.faces for p in f):
                return c
            room *= 0.8
    a0, a1 = along(d, mode, 0.0, host.depth)
    return prism_cutter(d, kind if kind != "tilted" else "box", mode,
                        footprint(d, kind, room, room * rng.uniform(0.3, 1.0)), "z", centre, a0, a1)


def draw_cutter(d, host, kind, mode):
    """A cutter of a kind (box, ngon, tilted) whose relation to the host is mode: through, pocket,
    graze in / graze out (a face gap() inside or outside a host face), graze side (a box whose side
    lies gap() inside a side of the host's box), half in (a small one centred on a face), touch,
    touch side (from outside, flush)."""
    if host.kind == "circle":
        return circle_cutter(d, host, kind, mode)
    rng = d.rng
    lo, hi = extent(host)
    axis = "z" if kind == "tilted" or rng.random() < 0.6 else rng.choice("xy")
    k = "xyz".index(axis)
    iu, iv = (k + 1) % 3, (k + 2) % 3
    span_u, span_v = hi[iu] - lo[iu], hi[iv] - lo[iv]
    cu = d.at(lo[iu] + 0.1 * span_u, hi[iu] - 0.1 * span_u)
    cv = d.at(lo[iv] + 0.1 * span_v, hi[iv] - 0.1 * span_v)
    hu, hv = rng.uniform(0.05, 0.4) * span_u, rng.uniform(0.05, 0.4) * span_v
    if kind == "tilted":
        return tilted_cutter(d, (cu, cv, d.at(0.2 * host.depth, 0.8 * host.depth)), hu, hv,
                             d.snap(rng.uniform(0.2, 1.2) * host.depth))
    if mode in ("graze side", "touch side"):  # the box's side along a side of the host's box
        gap = d.gap() if mode == "graze side" else 0.0
        top = rng.random() < 0.5
        edge = hi[iv] - gap if top else lo[iv] + gap
        outline = rect(-hu, 0.0, hu, 2 * hv) if top else rect(-hu, -2 * hv, hu, 0.0)
        a0, a1 = along(d, "through", lo[k], hi[k])
        return prism_cutter(d, "box", mode, outline, axis, (cu, edge), a0, a1)
    if mode == "half in":  # 1 to 30 mm across, centred on an end of the host or a side of its box
        half = max(d.snap(10 ** rng.uniform(-3, -1.5) * d.scale / 2), d.grid)
        if rng.random() < 0.5:
            end = hi[k] if rng.random() < 0.5 else lo[k]
            a0, a1 = end - half, end + half
        else:
            cv = hi[iv] if rng.random() < 0.5 else lo[iv]
            a0 = d.at(lo[k], hi[k] - 2 * half)
            a1 = a0 + 2 * half
        return prism_cutter(d, kind, mode, footprint(d, kind, half, half), axis, (cu, cv), a0, a1)
    a0, a1 = along(d, mode, lo[k], hi[k])
    return prism_cutter(d, kind, mode, footprint(d, kind, hu, hv), axis, (cu, cv), a0, a1)


def draw_case(rng, index, unit):
    distance = rng.choice(list(DISTANCES))
    far = distance != "origin"
    kind = rng.choice(HOSTS if not far else [h for h in HOSTS if h != "circle"])  # a circle is off any grid
    d = Draw(rng, unit, far)
    if far:
        r, a = rng.uniform(*DISTANCES[distance]) * d.scale, rng.uniform(0, 2 * math.pi)
        offset = (d.snap(r * math.cos(a)), d.snap(r * math.sin(a)), d.snap(rng.uniform(0, 50) * d.scale))
    else:
        offset = (0.0, 0.0, 0.0)
    # Far out only a face set's points may be turned off the grid; its cutters are B-reps then.
    free = (not far or kind == "faceset") and rng.random() < 0.7
    turn = rng.uniform(0, 360) if free else 90.0 * rng.randrange(4)
    lie = rng.random() < 0.3
    host = draw_host(d, kind)
    d.reach = math.dist(*extent(host)) / 2 + host.depth
    for _ in range(50):
        cutters = []
        for _ in range(rng.choice([1, 1, 2, 2, 3, 4])):
            if kind == "circle":
                mode = rng.choice(["through", "pocket", "graze in", "graze out", "cover", "cover"])
            else:
                mode = rng.choice(["through", "through", "pocket", "pocket", "graze in", "graze out", "graze side",
                                   "half in"])
            cutters.append(draw_cutter(d, host, rng.choice(["box", "box", "ngon", "tilted"]), mode))
        if rng.random() < 0.25:  # a block that only touches the host from outside
            mode = "touch" if kind == "circle" else rng.choice(["touch", "touch side"])
            cutters.append(draw_cutter(d, host, "box", mode))
        if None in cutters:
            continue
        for c in cutters:
            c.brep = c.brep or (far and turn % 90 != 0) or (not far and rng.random() < 0.1)
        order = list(range(len(cutters)))
        if rng.random() < 0.15:
            order.append(rng.randrange(len(cutters)))  # one cutter given twice
        case = Case(index, unit, distance, offset, turn, lie, host, cutters, rng.sample(order, len(order)),
                    rng.sample(order, len(order)))
        if case.cut_volume() > 0.05 * case.host_volume():
            return case
    raise RuntimeError(f"case {index}: no draw of cutters gave a cut")


# Thin and far hosts, drawn apart from the cases above (so that those stay as they were): a cube
# of 0.3 to 10 mm with a hole through it, on the float grid of its distance (up to 5 km); a plate
# of 1 um to 3 mm as a face set, cut by B-rep cutters, near and far; and a plate 3,000 to 50,000
# km from its item's origin, turned square or at any angle, whose extruded opening, thinner across
# the plate than the spacing of floats there, collapses or is distorted when its vertices are
# rounded (no such cut can be trusted). The face-set plates get empty cutters as the cases above.
THIN_DISTANCES = {"origin": (0.0, 0.0), "1 km": (10.0, 1000.0), "5 km": (1000.0, 5000.0)}  # metres
VERY_FAR = (3e6, 5e7)  # metres
THIN_OFFSET = 50000  # thin and far cases are numbered from here


def float32_spacing(x):
    """The distance between neighbouring single-precision numbers at x."""
    return 2.0 ** (math.floor(math.log2(x)) - 23)


def draw_thin_case(rng, index, unit):
    kind = rng.choice(["cube", "plate", "plate", "far plate"])
    scale = UNITS[unit][0]
    distance = "3,000-50,000 km" if kind == "far plate" else rng.choice(list(THIN_DISTANCES))
    r = (math.exp(rng.uniform(*map(math.log, VERY_FAR))) if kind == "far plate"
         else rng.uniform(*THIN_DISTANCES[distance])) * scale
    far = r > 0
    d = Draw(rng, unit, False)
    # Far out an extrusion's vertices lie on the floats there: its coordinates are drawn on twice
    # their spacing at the body's farthest point.
    d.grid = 2 * float32_spacing(r + 100 * scale) if far and kind == "cube" else 0.0
    a = rng.uniform(0, 2 * math.pi)
    grid = d.grid or (float32_spacing(r) if kind == "far plate" else 0.0)
    snap = (lambda v: round(v / grid) * grid) if grid else (lambda v: v)
    offset = (snap(r * math.cos(a)), snap(r * math.sin(a)), snap(rng.uniform(0, 50) * scale)) if far else (0.0, 0.0, 0.0)
    turn = 90.0 * rng.randrange(4) if kind != "plate" else rng.uniform(0, 360)
    if kind == "far plate":
        # Half of them at any angle, drawn apart so that the other cases stay as they were.
        own = random.Random(f"far plate/{index}/{unit}")
        if own.random() < 0.5:
            turn = own.uniform(0, 360)
    lie = rng.random() < 0.3
    if kind == "cube":
        size = max(d.snap(math.exp(rng.uniform(math.log(3e-4), math.log(1e-2))) * scale, 2), 6 * d.grid)
        out = rect(-size / 2, -size / 2, size / 2, size / 2)
        host = Host("rect", size, out, pieces=[(1, out)], params=(size, size))
        half = min(max(d.snap(0.17 * size), d.grid), size / 2 - d.grid) if d.grid else 0.17 * size
        margin = max(d.snap(0.3 * size), d.grid)
        axis = rng.choice("xyz")
        centre = {"x": (0.0, size / 2), "y": (size / 2, 0.0), "z": (0.0, 0.0)}[axis]
        a0, a1 = ((-size / 2, size / 2) if axis != "z" else (0.0, size))
        cutters = [prism_cutter(d, "box", "through", rect(-half, -half, half, half), axis, centre, a0 - margin,
                                a1 + margin)]
    elif kind == "plate":
        w, depth = rng.uniform(0.3, 2.0) * scale, rng.uniform(0.3, 3.0) * scale
        # No thinner than 32 steps of the floats its mesh is given in (about its item's origin),
        # which must hold its volume to a few per cent: 1 um near the origin, 8 mm 5 km out.
        least = max(1e-6 * scale, 32 * float32_spacing(r + w + depth))
        t = math.exp(rng.uniform(math.log(least), math.log(max(3e-3 * scale, 2 * least))))
        out = rect(-w / 2, -t / 2, w / 2, t / 2)
        host = Host("faceset", depth, out, pieces=[(1, out)])
        d.reach = math.hypot(w, t) / 2 + depth
        for _ in range(50):
            cutters = [draw_cutter(d, host, rng.choice(["box", "box", "ngon", "tilted"]),
                                   rng.choice(["through", "through", "pocket", "graze in", "graze out", "half in"]))
                       for _ in range(rng.choice([1, 1, 2, 3]))]
            for c in cutters:
                c.brep = True
            if None not in cutters and host.removed(cutters) > 0.05 * host.volume():
                break
        else:
            raise RuntimeError(f"case {index}: no draw of cutters gave a cut")
    else:
        t = math.exp(rng.uniform(math.log(1e-6), math.log(3e-3))) * scale
        w, depth = grid * rng.randint(8, 16), grid * rng.randint(8, 16)
        out = rect(-w / 2, -t / 2, w / 2, t / 2)
        host = Host("faceset", depth, out, pieces=[(1, out)])
        hu, hv = grid * rng.randint(1, 2), grid * rng.randint(1, 2)
        cu, cv = grid * rng.randint(-2, 2), depth / 2 + grid * rng.randint(-2, 2)
        # Across the plate (along y) the opening reaches a plate's thickness out of each face,
        # far less than the spacing of floats there.
        cutters = [Cutter("box", "through", rect(-hv, -hu, hv, hu), ((cu, -1.5 * t, cv), *AXES["y"]), 3 * t)]
    order = list(range(len(cutters)))
    return Case(index, unit, distance, offset, turn, lie, host, cutters, rng.sample(order, len(order)),
                rng.sample(order, len(order)))


# Cutters that enclose (next to) no volume, (mode, thickness in metres): flat, 1e-8 m and 0.1 um
# across, and their share of each kind of draw.
EMPTY = [("flat", 0.0), ("flat 1e-8", 1e-8), ("sliver", 1e-7)]
EMPTY_SHARE = 0.3


def add_empty_cutter(rng, case):
    """Now and then, beside the case's cutters, a box or n-gon prism across the host (its axis one of
    the host's) that is flat or a sliver, given as an extrusion and placed in either order among
    the others; or one of the case's cutters given a second time."""
    if rng.random() >= EMPTY_SHARE:
        return
    if rng.random() < 0.25:
        again = rng.randrange(len(case.cutters))
        case.opening_order.insert(rng.randrange(len(case.opening_order) + 1), again)
        case.boolean_order.insert(rng.randrange(len(case.boolean_order) + 1), again)
        return
    mode, thickness = rng.choice(EMPTY)
    d = Draw(rng, case.unit, case.distance != "origin")
    d.reach = math.dist(*extent(case.host)) / 2 + case.host.depth
    c = draw_cutter(d, case.host, rng.choice(["box", "ngon"]), "through")
    if c is None:
        return
    o, eu, ev, ew = c.frame
    middle = add(o, mul(ew, d.snap(c.depth / 2)))
    case.cutters.append(Cutter(c.kind, mode, c.outline, (middle, eu, ev, ew), thickness * d.scale))
    k = len(case.cutters) - 1
    case.opening_order.insert(rng.randrange(len(case.opening_order) + 1), k)
    case.boolean_order.insert(rng.randrange(len(case.boolean_order) + 1), k)


def generate(seed, count, unit, start=0):
    """count cases in one unit, numbered from start, and a quarter as many thin and far ones
    (numbered from THIN_OFFSET + start); the same for the same arguments. Some cases get an empty
    cutter or a cutter given twice beside their own (drawn apart, so that the cases stay as they
    were otherwise)."""
    rng = random.Random(f"{seed}/{unit}/{start}")
    cases = [draw_case(rng, start + i, unit) for i in range(count)]
    empty = random.Random(f"{seed}/{unit}/{start}/empty")
    for case in cases:
        add_empty_cutter(empty, case)
    thin = random.Random(f"{seed}/{unit}/{start}/thin")
    thin_cases = [draw_thin_case(thin, THIN_OFFSET + start + i, unit) for i in range(count // 4)]
    # Face-set plates, far out too, get the same empty cutters and repeats beside their own.
    junk = random.Random(f"{seed}/{unit}/{start}/thin/empty")
    for case in thin_cases:
        if case.host.kind == "faceset":
            add_empty_cutter(junk, case)
    return cases + thin_cases


# ---- writing models --------------------------------------------------------------------------------

PROFILES = {
    "rect": "IFCRECTANGLEPROFILEDEF(.AREA.,$,$,{!r},{!r})",
    "I": "IFCISHAPEPROFILEDEF(.AREA.,$,$,{!r},{!r},{!r},{!r},$,$,$)",
    "T": "IFCTSHAPEPROFILEDEF(.AREA.,$,$,{!r},{!r},{!r},{!r},$,$,$,$,$)",
    "L": "IFCLSHAPEPROFILEDEF(.AREA.,$,$,{!r},{!r},{!r},$,$,$)",
    "circle": "IFCCIRCLEPROFILEDEF(.AREA.,$,$,{!r})",
}
ENTITIES = {"rect": "IFCWALL", "I": "IFCBEAM", "T": "IFCBEAM", "L": "IFCMEMBER", "circle": "IFCCOLUMN",
            "concave": "IFCWALL", "voided": "IFCSLAB", "faceset": "IFCMEMBER"}


def forms(case):
    """(tag letter, boolean form, cutter order) of each host the case writes: voided by openings
    (A), a chain of differences (B), and both without the blocks that touch it from outside (a, b)."""
    out = [("A", False, case.opening_order), ("B", True, case.boolean_order)]
    touching = case.touching()
    if touching:
        out += [("a", False, [i for i in case.opening_order if i not in touching]),
                ("b", True, [i for i in case.boolean_order if i not in touching])]
    return out


def tag(case, letter):
    return f"0c{case.index:05d}{letter}"


class Writer(mf.Model):
    def __init__(self, unit):
        super().__init__(unit)
        self.here = self.placement()

    def direction(self, v):
        return self.add("IFCDIRECTION(({!r},{!r},{!r}))".format(*(float(c) for c in v)))

    def position(self, case, origin, w, u):
        d = case.turn_vector
        return self.add(f"IFCAXIS2PLACEMENT3D(#{self.point(*case.place(origin))},#{self.direction(d(w))},"
                        f"#{self.direction(d(u))})")

    def extruded(self, profile, position, depth):
        return self.add(f"IFCEXTRUDEDAREASOLID(#{profile},#{position},#{self.up},{float(depth)!r})")

    def outline_profile(self, outline, hole=None):
        outer = mf._polyline(self, outline)
        if hole is None:
            return self.add(f"IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#{outer})")
        inner = mf._polyline(self, hole[::-1])
        return self.add(f"IFCARBITRARYPROFILEDEFWITHVOIDS(.AREA.,$,#{outer},(#{inner}))")

    def host(self, case):
        """The host's item and its representation type."""
        h = case.host
        if h.kind == "faceset":
            return self.faceset(case), "Tessellation"
        if h.kind in PROFILES:
            profile = self.add(PROFILES[h.kind].format(*(float(p) for p in h.params)))
        else:
            profile = self.outline_profile(h.outline, h.hole)
        return self.extruded(profile, self.position(case, (0.0, 0.0, 0.0), AXES["z"][2], AXES["z"][0]), h.depth), \
            "SweptSolid"

    def faceset(self, case):
        h = case.host
        n = len(h.outline)
        points = [case.place((x, y, z)) for z in (0.0, h.depth) for x, y in h.outline]
        fan = [(h.fan + i) % n for i in range(n)]
        tris = [(fan[0], fan[i + 1], fan[i]) for i in range(1, n - 1)]  # the bottom, facing down
        tris += [(n + fan[0], n + fan[i], n + fan[i + 1]) for i in range(1, n - 1)]
        for i in range(n):
            j = (i + 1) % n
            tris += [(i, j, n + j), (i, n + j, n + i)]
        pts = self.add("IFCCARTESIANPOINTLIST3D(({}))".format(",".join("({!r},{!r},{!r})".format(*p) for p in points)))
        return self.add("IFCTRIANGULATEDFACESET(#{},$,.T.,({}),$)".format(
            pts, ",".join(f"({a + 1},{b + 1},{c + 1})" for a, b, c in tris)))

    def cutter(self, case, c):
        """The cutter's item and its representation type."""
        if c.brep:
            ids = {}
            faces = []
            for f in c.faces:
                for p in f:
                    if p not in ids:
                        ids[p] = self.point(*case.place(p))
                poly = self.add("IFCPOLYLOOP(({}))".format(",".join(f"#{ids[p]}" for p in f)))
                faces.append(self.add(f"IFCFACE((#{self.add(f'IFCFACEOUTERBOUND(#{poly},.T.)')}))"))
            shell = self.add("IFCCLOSEDSHELL(({}))".format(",".join(f"#{f}" for f in faces)))
            return self.add(f"IFCFACETEDBREP(#{shell})"), "Brep"
        o, eu, _, ew = c.frame
        (u0, v0), (u1, _), (_, v1) = c.outline[0], c.outline[1], c.outline[2]
        if len(c.outline) == 4 and c.outline == rect(u0, v0, u1, v1) and u0 == -u1 and v0 == -v1:
            profile = self.add(PROFILES["rect"].format(float(2 * u1), float(2 * v1)))
        else:
            profile = self.outline_profile(c.outline)
        return self.extruded(profile, self.position(case, o, ew, eu), c.depth), "SweptSolid"

    def case(self, case):
        entity = ENTITIES[case.host.kind]
        for letter, boolean, order in forms(case):
            t = tag(case, letter)
            item, kind = self.host(case)
            if boolean:
                for i in order:
                    item = self.add(f"IFCBOOLEANRESULT(.DIFFERENCE.,#{item},#{self.cutter(case, case.cutters[i])[0]})")
                self.proxy(t, self.here, self.body(item, rep_type="CSG"), entity=entity)
                continue
            host = self.proxy(t, self.here, self.body(item, rep_type=kind), entity=entity)
            for k, i in enumerate(order):
                body, kind = self.cutter(case, case.cutters[i])
                op = self.proxy(f"{t}o{k}", self.here, self.body(body, rep_type=kind), entity="IFCOPENINGELEMENT")
                self.add(f"IFCRELVOIDSELEMENT('{mf.guid(f'{t}r{k}')}',$,$,$,#{host},#{op})")


def write_model(cases, path):
    """One model holding every case (all of one unit)."""
    m = Writer(cases[0].unit)
    for case in cases:
        m.case(case)
    return m.write(path)



# ---- checks --------------------------------------------------------------------------------------

FORMS = {"A": "openings", "B": "booleans", "a": "openings without the touching block",
         "b": "booleans without the touching block"}


@dataclass
class Finding:
    case: Case       # None for the model as a whole
    form: str
    check: str
    observed: float = math.nan
    expected: float = math.nan

    @property
    def error(self):
        """The volume's error as a share of the host's volume."""
        return (self.observed - self.expected) / self.case.host_volume()

    def __str__(self):
        where = self.case.describe() if self.case else "the model"
        figures = "" if math.isnan(self.observed) else (
            f": {self.observed!r} m3, expected {self.expected!r} ({self.error:+.2e} of the host)")
        return f"{where} [{self.form}] {self.check}{figures}"


@dataclass
class Report:
    findings: list
    volumes: list  # (case, form, mode, observed m3, expected m3) of every host measured
    kept: list = field(default_factory=list)  # (case, form, mode) of every host kept uncut and marked
    decided: list = field(default_factory=list)  # those of them where rounding decides the cut


EPS32 = 2.0 ** -23  # the single-precision epsilon


def given(case, points, own):
    """Points of the host's frame as the file gives them to the engine: about the item's origin (an
    extrusion, whose vertices are single precision there), or about the lowest corner of their own
    box (own: a face set's or a B-rep's vertices, kept about a point of their own)."""
    pts = [case.place(p) for p in points]
    if not own:
        return pts
    lo = [min(p[k] for p in pts) for k in range(3)]
    return [sub(p, lo) for p in pts]


def step(points):
    """The spacing of single-precision floats at the largest coordinate of points."""
    far = max(abs(x) for p in points for x in p)
    return float32_spacing(far) if far > 0 else 0.0


def host_points(host):
    """The vertices of the host's mesh (a circle by its box)."""
    lo, hi = extent(host)
    if host.kind == "circle":
        ring = [(lo[0], lo[1]), (hi[0], lo[1]), (hi[0], hi[1]), (lo[0], hi[1])]
    else:
        ring = host.outline + (host.hole or [])
    return [(u, v, z) for z in (0.0, host.depth) for u, v in ring]


def flush_distance(case):
    """The cut's flush distance for the case's host, as the engine works it out from the host's
    vertices as given: 16 epsilons of the host's size (its farthest vertex from their mean), and at
    least 2 epsilons of its farthest vertex from the origin of its coordinates (file units)."""
    pts = given(case, host_points(case.host), case.host.kind == "faceset")
    mean = mul(pts[0], 0.0)
    for p in pts:
        mean = add(mean, mul(p, 1.0 / len(pts)))
    size = max(math.dist(p, mean) for p in pts)
    return max(16 * EPS32 * size, 2 * EPS32 * max(math.dist(p, (0, 0, 0)) for p in pts))


def width(faces, n, c):
    """How far the points of faces reach behind the plane n . x = c."""
    return max(c - dot(n, p) for f in faces for p in f)


def smallest_feature(case):
    """The case's feature that rounding comes nearest to deciding, against what rounding resolves
    there: (feature, resolution, what) in file units, or None when it has none. A feature is
    - the distance between a face of a cutter and a parallel face of the host (a graze, or a wall
      left beside the cut) or of another cutter (a wall between two cuts), where both meet the
      host; its resolution is the cut's flush distance (faces closer are one to the cut) grown by
      one step of the floats of the coarser item's coordinates as given (about its item's origin,
      in the model's unit), the most that rounding moves two faces apart or together. Faces that
      coincide are no feature: they are one plane however they are rounded.
    - a cutter's thickness, where the floats of its own coordinates are coarser than the flush
      distance of the host: its resolution is one step of those floats. Within it the cutter
      may be an opening that rounding flattened, which the host would resolve (the same floats
      as a real slot), or one that never was; a cutter thinner than the host resolves is neither.
    Within its resolution a feature is seen, or not, by rounding alone; anything thicker is cut
    exactly."""
    best = None
    for feature, resolution, what, _ in features(case):
        if best is None or feature / resolution < best[0] / best[1]:
            best = (max(feature, 0.0), resolution, what)
    return best


def features(case):
    """Every feature of smallest_feature() as (feature, resolution, what, the cutters it is of)."""
    host = case.host
    flush = flush_distance(case)
    host_step = step(given(case, host_points(host), host.kind == "faceset"))
    if host.kind == "circle":  # its caps: its side is no plane
        host_planes = [((0.0, 0.0, -1.0), 0.0), ((0.0, 0.0, 1.0), host.depth)]
    else:
        host_planes = [pl for _, p in host.pieces for pl in planes(prism(p, FRAME, host.depth))]
    host_box = extent(host)
    same = 1e-9 * max(hi - lo for lo, hi in zip(*host_box))  # the error of the planes' offsets
    steps = [step(given(case, [p for f in c.faces for p in f], c.brep)) for c in case.cutters]

    def near(box, other, reach):
        return all(box[0][k] - reach <= other[1][k] and other[0][k] - reach <= box[1][k] for k in range(3))

    def gaps(a, b):
        for n, c in a:
            for m, e in b:
                d = dot(n, m)
                if abs(abs(d) - 1) < 1e-9:
                    gap = abs(c - math.copysign(1, d) * e)
                    if gap > same:
                        yield gap

    meeting = []
    for k, c in enumerate(case.cutters):
        res = flush + max(host_step, steps[k])
        if not near(c.box, host_box, res):
            continue
        meeting.append(k)
        if steps[k] > flush:
            yield (min(width(c.faces, n, e) for n, e in c.planes) if c.planes else 0.0, steps[k],
                   f"cutter {k} thickness", (k,))
        for g in gaps(c.planes, host_planes):
            yield g, res, f"cutter {k} to the host", (k,)
    for i in meeting:
        for j in meeting:
            if i < j:
                res = flush + max(host_step, steps[i], steps[j])
                for g in gaps(case.cutters[i].planes, case.cutters[j].planes):
                    yield g, res, f"cutter {i} to cutter {j}", (i, j)


def decided_cutters(case):
    """The cutters that rounding decides: those of a feature within its resolution (features())."""
    return {k for feature, resolution, _, of in features(case) if feature <= resolution for k in of}


def through_skins(case, k):
    """Cutter k grown through the skins it leaves within resolution: each face of it inside the
    host and parallel to a host face of the same side, nearer to it than the resolution of
    features(), moved out onto that face (the flush rule may cut such a skin through, as rounding
    would have made the two faces one). None when it leaves no such skin."""
    host = case.host
    c = case.cutters[k]
    if host.kind == "circle" or not c.planes:
        return None
    res = flush_distance(case) + max(step(given(case, host_points(host), host.kind == "faceset")),
                                     step(given(case, [p for f in c.faces for p in f], c.brep)))
    host_planes = [pl for _, p in host.pieces for pl in planes(prism(p, FRAME, host.depth))]
    grown, moved = [], False
    for n, off in c.planes:
        to = off
        for m, e in host_planes:
            if dot(n, m) > 1 - 1e-9 and 0 < e - off <= res:
                to = max(to, e)
        moved = moved or to != off
        grown.append((n, to))
    if not moved:
        return None
    lo, hi = c.box
    return SimpleNamespace(planes=grown, cover=c.cover,
                           box=([x - res for x in lo], [x + res for x in hi]))


def lost_shares(case, got_m3, tolerance):
    """Whether a host read unreliable lost, of the exact cut, only what cutters that rounding
    decides remove: its volume is the host less what some of the cutters remove, within tolerance
    (m3), where each cutter left out that removes anything is one that rounding decides (a host
    kept uncut leaves out all of them), and each that rounding decides may also have cut through
    the skins it leaves within resolution (through_skins())."""
    decided = decided_cutters(case)
    n = len(case.cutters)
    whole = case.host.volume()
    choices = []
    for k, c in enumerate(case.cutters):
        through = through_skins(case, k) if k in decided else None
        choices.append([None, c] + ([through] if through else []))
    for pick in itertools.product(*choices):
        kept = [c for c in pick if c is not None]
        left = [k for k in range(n) if pick[k] is None]
        if abs((whole - case.host.removed(kept)) / case.scale ** 3 - got_m3) > tolerance:
            continue
        if all(k in decided or case.host.removed([case.cutters[k]]) <= 1e-12 * whole for k in left):
            return True
    return False


def rounding_decides(case):
    """Whether rounding decides the case's cut: some feature that decides it is within what the
    coordinates as given and the cut's flush distance resolve (smallest_feature()), so that keeping
    the host uncut and marked unreliable is as right as cutting it (an opening far out that
    rounding flattens is the same floats as one that was never there)."""
    f = smallest_feature(case)
    return f is not None and f[0] <= f[1]


def check_model(core, path, cases):
    """Every host of every case through mesh_qto and extract_meshes, plain and cut: its volume
    within TOLERANCE of the host's volume of the exact one (far from the origin, within the
    rounding of its single-precision coordinates) (the whole host uncut by openings; the
    uncut host as meshed less what the cutters remove otherwise), or, only where rounding decides
    the cut, marked unreliable, with no share lost but those of cutters that rounding decides
    (decided_cutters(); kept whole: all of them), and counted where kept whole; every mesh closed; a boolean host the same bytes in both modes; the hosts without
    the blocks that touch them from outside the same bytes as the hosts with them."""
    runs = {cut: (core.mesh_qto(path, cut_openings=cut), core.extract_meshes(path, cut_openings=cut))
            for cut in (False, True)}
    rows = {cut: [{g: i for i, g in enumerate(r["guid"])} for r in run] for cut, run in runs.items()}

    def mesh(cut, letter, case):
        e, k = runs[cut][1], rows[cut][1].get(mf.guid(tag(case, letter)))
        return None if k is None else (e["vertices"][k], e["indices"][k])

    findings, volumes, kept_hosts, decided = [], [], [], []
    kept = {(cut, boolean): 0 for cut in (False, True) for boolean in (False, True)}
    for case in cases:
        whole = case.host_volume()
        tolerance = TOLERANCE * whole
        far_or_thin = case.distance != "origin" or case.index >= THIN_OFFSET
        if far_or_thin or case.turn % 90:
            # Far out, a volume is as exact as the single-precision coordinates of the host as
            # stored and of the mesh as given: each rounding moves a face by up to sqrt(3)/2 of the
            # spacing at the farthest point, in the file's unit and in metres. So is a host turned
            # off the axes near the origin: its corners are rounded after the turn (a thin one
            # then by more than TOLERANCE of its volume), and so are the corners its cuts add.
            i = rows[True][0].get(mf.guid(tag(case, "A")))
            if i is not None:
                far = math.dist(case.offset, (0, 0, 0)) + math.dist(*extent(case.host)) + case.host.depth
                spacing = max(float32_spacing(far) / case.scale, float32_spacing(far / case.scale))
                tolerance = max(tolerance, 2 * runs[True][0]["surface_area_m2"][i] * spacing)
            # ... yet never so far that a cutter's share could be lost within it: a cut off by
            # more than a twentieth of what it removes must come back kept uncut and marked
            # (single-precision volumes aside).
        share = whole - case.cut_volume()
        cut_tolerance = min(tolerance, max(0.05 * share, 2e-7 * whole))
        if not far_or_thin:  # turned near the origin, the corners a cut adds are rounded as far out
            cut_tolerance = max(TOLERANCE * whole, cut_tolerance)
        # A cut is measured from the uncut host as meshed, whose own rounding then cancels; that
        # one is measured from the exact host.
        i = rows[False][0].get(mf.guid(tag(case, "A")))
        meshed = runs[False][0]["volume_m3"][i] if i is not None else whole
        host = meshed if abs(meshed - whole) <= tolerance else whole
        left = host - (whole - case.cut_volume())
        for letter, boolean, _ in forms(case):
            form = FORMS[letter]
            for cut in (False, True):
                mode = "cut" if cut else "plain"
                q, i, m = runs[cut][0], rows[cut][0].get(mf.guid(tag(case, letter))), mesh(cut, letter, case)
                if i is None or m is None:
                    findings.append(Finding(case, form, f"no {mode} mesh"))
                    continue
                if not (tc.is_closed({"vertices": b"", "indices": m[1]}) and q["mesh_quality"][i] == "closed"):
                    findings.append(Finding(case, form, f"{mode} mesh not closed"))
                want = left if cut or boolean else whole
                got = q["volume_m3"][i]
                volumes.append((case, form, mode, got, want))
                if abs(got - want) <= (cut_tolerance if cut or boolean else tolerance):
                    continue
                if not q["volume_reliable"][i]:
                    # Read unreliable: right only where what it lost of the exact cut is the share
                    # of cutters that rounding decides, each of them (a host kept uncut: all).
                    uncut = abs(got - host) <= tolerance
                    if uncut:
                        kept[cut, boolean] += 1
                        kept_hosts.append((case, form, mode))
                    if lost_shares(case, got - (host - whole), tolerance):
                        decided.append((case, form, mode))
                    else:
                        findings.append(Finding(case, form, f"{mode}: kept uncut, an exact cut exists" if uncut
                                                else f"{mode}: marked, a share lost that rounding does not decide",
                                                got, want))
                    continue
                check = f"{mode} volume" if abs(got - host) > tolerance else f"{mode}: kept uncut, not marked"
                findings.append(Finding(case, form, check, got, want))
            if boolean and mesh(False, letter, case) != mesh(True, letter, case):
                findings.append(Finding(case, form, "plain and cut meshes differ"))
        if case.touching():
            for letter, twin, cut in (("A", "a", True), ("B", "b", False), ("B", "b", True)):
                if mesh(cut, letter, case) != mesh(cut, twin, case):
                    findings.append(Finding(case, FORMS[letter], "a block touching from outside changes the "
                                            f"{'cut' if cut else 'plain'} mesh"))
    for (cut, boolean), n in kept.items():
        q = runs[cut][0]
        keys = ["boolean_fallback"] if boolean else \
            ["cut_openings_fallback"] + [k for k in q if k.startswith("cut_openings_unsupported_")]
        counted = sum(q[k] for k in keys)
        if n > counted:
            findings.append(Finding(None, "booleans" if boolean else "openings",
                                    f"{n} hosts kept uncut ({'cut' if cut else 'plain'}), {counted} counted"))
    return Report(findings, volumes, kept_hosts, decided)


def digest(core, path):
    """A hash of every mesh extract_meshes gives, plain and cut."""
    h = hashlib.sha256()
    for cut in (False, True):
        r = core.extract_meshes(path, cut_openings=cut)
        for g, v, i in zip(r["guid"], r["vertices"], r["indices"]):
            h.update(g.encode() + v + i)
    return h.hexdigest()


def digest_in_child(path):
    """digest() computed by a process of its own."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (here, os.environ.get("PYTHONPATH")) if p))
    code = "import sys, brenlow._core as core, cut_generator as cg; print(cg.digest(core, sys.argv[1]))"
    r = subprocess.run([sys.executable, "-c", code, str(path)], env=env, capture_output=True, text=True, check=True)
    return r.stdout.strip()
