#!/usr/bin/env python3
"""Openings that touch, cut from walls: how far the cut is from the union of the openings.

Walls 0.2 m thick and 3 m high, axis-aligned or turned by 30 degrees in plan, near the origin or
1 km out: two openings 0.9 x 1 m that touch over 10 mm of a side, in walls of 4, 40 and 100 m; a
47 m wall whose 52 openings stand in a staggered row, each touching the next over 10 mm; and a
60 m wall whose opening stops 0.3 mm short of the back face (the skin must stay). For each: the
volume removed beyond the openings (m3 and % of the openings' volume), the area's error, and how
many vertices lie off every plane of the exact cut by more than 0.1 mm (and the largest offset).

    PYTHONPATH=build/stage python bench/bench_touching_cut.py
"""
from __future__ import annotations

import math
import os
import sys
import tempfile
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import numpy as np  # noqa: E402

import brenlow._core as core  # noqa: E402
import mesh_fixtures as mf  # noqa: E402
from test_mesh_cut_sheets import chain, opening_wall, wall_figures  # noqa: E402


def offsets(v, length, angle, far, openings):
    """Per vertex (world coordinates), its distance in the wall's frame to the nearest plane of
    the exact cut on the axis where that distance is largest."""
    a = math.radians(angle)
    local = v - np.array([far, 0.6 * far, 0.0])
    x = local[:, 0] * math.cos(a) + local[:, 1] * math.sin(a)
    y = -local[:, 0] * math.sin(a) + local[:, 1] * math.cos(a)
    z = local[:, 2]
    planes = [{0.0, length}, {-0.1, 0.1}, {0.0, 3.0}]
    for x0, x1, z0, z1, y0, y1 in openings:
        planes[0] |= {x0, x1}
        planes[1] |= {y0, y1}
        planes[2] |= {z0, z1}
    off = np.zeros(len(v))
    for coord, values in zip((x, y, z), planes):
        values = np.array(sorted(values))
        off = np.maximum(off, np.abs(coord[:, None] - values[None, :]).min(1))
    return off


def main() -> None:
    m = mf.Model("m")
    cases = {}
    for length in (4.0, 40.0, 100.0):
        for angle in (0, 30):
            for far in (0.0, 1000.0):
                cases[f"{length:g} m, 2 openings, {angle} deg, {'1 km out' if far else 'near'}"] = (
                    length, angle, far, chain(length / 2 - 0.9, 2))
    for angle in (0, 30):
        cases[f"47 m, 52 openings staggered, {angle} deg"] = (47.0, angle, 0.0, chain(0.1, 52))
    for angle in (0, 30):
        skin = [(30.0, 30.8, 1.0, 2.0, -0.0997, 0.1)]
        cases[f"60 m, 0.3 mm skin, {angle} deg"] = (60.0, angle, 0.0, (skin, 2 * 1.8 * 0.1997, -0.8 * 0.1997))
    tags = {}
    for k, (name, (length, angle, far, (openings, _, _))) in enumerate(cases.items()):
        tags[name] = f"0b{k}e"
        opening_wall(m, tags[name], length, angle, far, openings)
    with tempfile.TemporaryDirectory() as tmp:
        path = m.write(Path(tmp) / "touching.ifc")
        t0 = time.perf_counter()
        q = core.mesh_qto(path, cut_openings=True)
        ms = (time.perf_counter() - t0) * 1000.0
        cut = core.extract_meshes(path, cut_openings=True)
    print(f"{'case':44s} {'extra volume m3':>16s} {'% of openings':>14s} {'area error m2':>14s} {'off >0.1mm':>11s} {'max off mm':>10s}")
    for name, (length, angle, far, (openings, darea, dvol)) in cases.items():
        g = mf.guid(tags[name])
        i, k = q["guid"].index(g), cut["guid"].index(g)
        area, volume = wall_figures(length)
        removed = volume - q["volume_m3"][i]
        extra = removed + dvol
        v = np.frombuffer(cut["vertices"][k], "<f4").reshape(-1, 3).astype(np.float64)
        off = offsets(v, length, angle, far, openings)
        print(f"{name:44s} {extra:16.6f} {100 * extra / -dvol:14.4f} {q['surface_area_m2'][i] - (area + darea):14.5f} "
              f"{int((off > 1e-4).sum()):5d}/{len(v):<5d} {1000 * off.max():10.3f}")
    print(f"mesh_qto over the {len(cases)} walls: {ms:.0f} ms")


if __name__ == "__main__":
    main()
