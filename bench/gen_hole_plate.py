#!/usr/bin/env python3
"""A plate 10 mm thick with N holes written as one chain of boolean differences,
DIFFERENCE(...DIFFERENCE(plate, hole 1)..., hole N), one product (GlobalId 0Plate...).

  grid   square holes 5 mm wide, 20 mm apart in a square grid: no two meet
  row    square holes 5 mm wide in one row, 1 mm apart (each overlaps its neighbours), or
         --pitch apart
  round  like row, the holes round (circle profiles), 3 mm apart unless --pitch
  slot   bars 0.8 m x 0.5 mm across a plate 1 m wide, 1 mm apart along it unless --pitch

    python bench/gen_hole_plate.py 10000 row -o bench/out/plate_row_10000.ifc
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


def plate(n: int, kind: str, pitch: float | None = None) -> str:
    m = mf.Model("m")
    if kind == "grid":
        pitch = pitch or 0.02
        cols = int(n ** 0.5) + 1
        side = cols * pitch
        cur = box(m, side, side, THICK, side / 2, side / 2, 0.0)
        for k in range(n):
            i, j = divmod(k, cols)
            hole = box(m, HOLE, HOLE, 2 * THICK, pitch * (i + 0.5), pitch * (j + 0.5), -THICK / 2)
            cur = m.add(f"IFCBOOLEANRESULT(.DIFFERENCE.,#{cur},#{hole})")
    elif kind == "slot":
        pitch = pitch or 0.001
        length = n * pitch + 0.02
        cur = box(m, 1.0, length, THICK, 0.5, length / 2, 0.0)
        for k in range(n):
            hole = box(m, 0.8, 0.0005, 2 * THICK, 0.5, 0.01 + k * pitch, -THICK / 2)
            cur = m.add(f"IFCBOOLEANRESULT(.DIFFERENCE.,#{cur},#{hole})")
    else:
        pitch = pitch or (0.001 if kind == "row" else 0.003)
        length = n * pitch + 0.02
        cur = box(m, length, 0.02, THICK, length / 2, 0.01, 0.0)
        for k in range(n):
            x = 0.01 + k * pitch
            hole = (box(m, HOLE, HOLE, 2 * THICK, x, 0.01, -THICK / 2) if kind == "row"
                    else cylinder(m, HOLE / 2, x, 0.01, -THICK / 2, 2 * THICK))
            cur = m.add(f"IFCBOOLEANRESULT(.DIFFERENCE.,#{cur},#{hole})")
    m.proxy("0Plate", m.placement(), m.body(cur, rep_type="CSG"))
    return m.text()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("holes", type=int)
    ap.add_argument("kind", choices=["grid", "row", "round", "slot"])
    ap.add_argument("--pitch", type=float, help="distance between the holes' centres (m)")
    ap.add_argument("-o", "--output", required=True)
    a = ap.parse_args()
    with open(a.output, "w") as f:
        f.write(plate(a.holes, a.kind, a.pitch))


if __name__ == "__main__":
    main()
