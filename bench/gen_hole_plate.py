#!/usr/bin/env python3
"""A plate 10 mm thick with N holes written as one chain of boolean differences,
DIFFERENCE(...DIFFERENCE(plate, hole 1)..., hole N), one product (GlobalId 0Plate...).

  grid   square holes 5 mm wide, 20 mm apart in a square grid: no two meet
  row    square holes 5 mm wide in one row, 1 mm apart (each overlaps its neighbours), or
         --pitch apart
  round  like row, the holes round (circle profiles), 3 mm apart unless --pitch
  slot   bars 0.8 m x 0.5 mm across a plate 1 m wide, 1 mm apart along it unless --pitch

With --openings the holes are opening elements that void the plate (an IfcPlate) instead of a
chain. With --broken KIND --bad K (grid only), K cutters of a kind that is no plain solid stand
among the holes, in cells of the grid of their own (spread evenly over it; with --over, each over a
hole, moved by a quarter of its side), each 5 mm across:

  inside_out          a closed IfcTriangulatedFaceSet box whose triangles all face inwards
  self_intersecting   one face set of two boxes that overlap (the second moved by half a side)
  bow_tie             an extrusion of a profile that crosses itself
  open                a face set box without its top face
  outward             (no broken kind: the control) the inside-out box with its triangles facing out

and, with --detail D, cutters that are plain solids written in many triangles:

  repeated            an extrusion of a square profile whose polyline repeats one corner D times
  grid                a closed IfcTriangulatedFaceSet box whose faces are D x D grids (12 D^2 triangles)
  comb                a closed face set comb of D teeth whose spine is capped by fans of thin triangles
  tube                a closed face set square tube whose ends are fans of D thin triangles a side, bumped
                      out of their planes by up to a quarter of the side
  cylinder            a closed face set faceted cylinder of D sides, its caps fans about their centres
  collinear           an extrusion of a square profile of D collinear points a side
  boxes               one closed face set of D small boxes apart

    python bench/gen_hole_plate.py 10000 row -o bench/out/plate_row_10000.ifc
    python bench/gen_hole_plate.py 5000 grid --thick 0.2 --openings --broken inside_out --bad 1 -o p.ifc
    python bench/gen_hole_plate.py 1000 grid --thick 0.2 --broken grid --detail 65 -o p.ifc
"""
from __future__ import annotations

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import mesh_fixtures as mf  # noqa: E402

HOLE, THICK = 0.005, 0.01
GUID = mf.guid("0Plate")


def box(m: mf.Model, w, d, h, x, y, z) -> int:
    ax = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(x, y, z)},$,$)")
    rect = m.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,$,{w!r},{d!r})")
    return m.add(f"IFCEXTRUDEDAREASOLID(#{rect},#{ax},#{m.up},{h!r})")


def cylinder(m: mf.Model, r, x, y, z, h) -> int:
    ax = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(x, y, z)},$,$)")
    circle = m.add(f"IFCCIRCLEPROFILEDEF(.AREA.,$,$,{r!r})")
    return m.add(f"IFCEXTRUDEDAREASOLID(#{circle},#{ax},#{m.up},{h!r})")


# The cutters written in many triangles, each made of (x, y, side, z, depth, detail).
DETAILED_CUTTERS = {
    "repeated": mf.repeated_corner_prism,
    "grid": mf.grid_box_set,
    "comb": mf.fanned_comb,
    "tube": lambda m, x, y, side, z, depth, d: mf.bumped_tube(m, x, y, side, z, depth, d, side / 4),
    "cylinder": mf.fanned_cylinder,
    "collinear": mf.collinear_prism,
    "boxes": mf.boxes_set,
}


def broken_cutter(m: mf.Model, kind: str, x, y, z, side, depth, detail: int = 0) -> int:
    """A cutter about (x, y) that is no plain solid, or one in many triangles (see the module's text)."""
    if kind in DETAILED_CUTTERS:
        return DETAILED_CUTTERS[kind](m, x, y, side, z, depth, detail)
    if kind in ("inside_out", "outward"):
        return mf.box_set(m, x, y, side, z, depth, inward=kind == "inside_out")
    if kind == "self_intersecting":
        return mf.overlapping_boxes(m, x, y, side, z, depth)
    if kind == "open":
        pts = mf.box_corners(x, y, side, z, depth)
        return mf.face_set(m, pts, [f for f in mf.BOX_TRIANGLES if min(f) < 5])
    if kind == "bow_tie":
        s = side / 2
        ring = [(x - s, y - s), (x + s, y + s), (x + s, y - s), (x - s, y + s)]
        line = m.add("IFCPOLYLINE(({}))".format(",".join(f"#{m.point(*p)}" for p in ring + ring[:1])))
        profile = m.add(f"IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#{line})")
        at = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(0.0, 0.0, z)},$,$)")
        return m.add(f"IFCEXTRUDEDAREASOLID(#{profile},#{at},#{m.up},{depth!r})")
    raise ValueError(kind)


BROKEN = ["inside_out", "self_intersecting", "bow_tie", "open"]
KINDS = BROKEN + ["outward"]
DETAILED = list(DETAILED_CUTTERS)


def plate(n: int, kind: str, pitch: float | None = None, thick: float = THICK, openings: bool = False,
          broken: str | None = None, bad: int = 0, over: bool = False, detail: int = 0) -> str:
    m = mf.Model("m")
    cutters = []
    if kind == "grid":
        pitch = pitch or 0.02
        total = n + (bad if broken and not over else 0)
        cols = int(total ** 0.5) + 1
        side = cols * pitch
        cur = box(m, side, side, thick, side / 2, side / 2, 0.0)
        odd = {int((k + 0.5) * total / bad) for k in range(bad)} if broken and bad else set()
        for k in range(total):
            i, j = divmod(k, cols)
            x, y = pitch * (i + 0.5), pitch * (j + 0.5)
            if k in odd and over:
                cutters.append(box(m, HOLE, HOLE, 2 * thick, x, y, -thick / 2))
                x, y = x + HOLE / 4, y + HOLE / 4
            cutters.append(broken_cutter(m, broken, x, y, -thick / 2, HOLE, 2 * thick, detail) if k in odd
                           else box(m, HOLE, HOLE, 2 * thick, x, y, -thick / 2))
    elif kind == "slot":
        pitch = pitch or 0.001
        length = n * pitch + 0.02
        cur = box(m, 1.0, length, THICK, 0.5, length / 2, 0.0)
        for k in range(n):
            cutters.append(box(m, 0.8, 0.0005, 2 * THICK, 0.5, 0.01 + k * pitch, -THICK / 2))
    else:
        pitch = pitch or (0.001 if kind == "row" else 0.003)
        length = n * pitch + 0.02
        cur = box(m, length, 0.02, THICK, length / 2, 0.01, 0.0)
        for k in range(n):
            x = 0.01 + k * pitch
            cutters.append(box(m, HOLE, HOLE, 2 * THICK, x, 0.01, -THICK / 2) if kind == "row"
                           else cylinder(m, HOLE / 2, x, 0.01, -THICK / 2, 2 * THICK))
    if openings:
        here = m.placement()
        host = m.proxy("0Plate", here, m.body(cur), entity="IFCPLATE")
        for k, c in enumerate(cutters):
            o = m.proxy(f"0Op{k}", here, m.body(c), entity="IFCOPENINGELEMENT")
            m.add(f"IFCRELVOIDSELEMENT('{mf.guid(f'0Void{k}')}',$,$,$,#{host},#{o})")
        return m.text()
    for c in cutters:
        cur = m.add(f"IFCBOOLEANRESULT(.DIFFERENCE.,#{cur},#{c})")
    m.proxy("0Plate", m.placement(), m.body(cur, rep_type="CSG"))
    return m.text()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("holes", type=int)
    ap.add_argument("kind", choices=["grid", "row", "round", "slot"])
    ap.add_argument("--pitch", type=float, help="distance between the holes' centres (m)")
    ap.add_argument("--thick", type=float, default=THICK, help="the plate's thickness (m)")
    ap.add_argument("--openings", action="store_true", help="holes as opening elements, not a chain")
    ap.add_argument("--broken", choices=KINDS + DETAILED, help="a kind of cutter that is no plain solid, or one in "
                    "many triangles (grid only)")
    ap.add_argument("--detail", type=int, default=0, help="the repeats of a corner, or the grid of each face")
    ap.add_argument("--bad", type=int, default=1, help="how many cutters of that kind")
    ap.add_argument("--over", action="store_true", help="each such cutter over a hole, not in a cell of its own")
    ap.add_argument("-o", "--output", required=True)
    a = ap.parse_args()
    if a.broken and a.kind != "grid":
        ap.error("--broken goes with the grid")
    with open(a.output, "w") as f:
        f.write(plate(a.holes, a.kind, a.pitch, a.thick, a.openings, a.broken, a.bad, a.over, a.detail))


if __name__ == "__main__":
    main()
