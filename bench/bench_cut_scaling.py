#!/usr/bin/env python3
"""How the time of a cut grows with the host's triangles, against other builds, side by side.

Every model holds one product, generated into bench/out/:

  grid wall N     a wall 12 x 0.3 x 3 m meshed as one closed IfcTriangulatedFaceSet box whose six
                  faces are N x N grids (12 N^2 triangles: 6,912 to 442,368), voided by 10 box
                  openings proud of both faces, their sides on grid lines (IfcOpeningElement
                  through IfcRelVoidsElement)
  n-gon slab N    a slab 0.3 m thick extruded from an N-sided polygon of radius 10 m (1,000 to
                  16,000 sides), voided by 5 box openings proud of both faces
  ... chain       the same host and cutters as a chain of IfcBooleanResult differences, meshed in
                  plain mode and in cut mode
  row / holegrid / slot / overlap N
                  a plate less N holes, one chain of differences (bench/gen_hole_plate.py, 1,000 to
                  20,000 holes): separate 5 mm holes 10 mm apart in one row, a square grid of them
                  20 mm apart, bars 0.8 m x 0.5 mm 1 mm apart, and a row of 5 mm holes 1 mm apart
                  (each overlapping its neighbours)

For each model and each build given (--build, then each --against), extract_meshes runs in its
own process (cut_openings=True for the openings, plain and cut mode for the chains), best of
--repeat, the builds taking turns. The table gives seconds, each build's time over the first
build's, and, per series, the time over that of the model before it (4x the triangles or 2x the
sides per step for the grid walls, 2x the sides for the slabs); for the plates of holes also the
CPU seconds, and "no result" for a call that passed --timeout.

    python bench/bench_cut_scaling.py --build build --against /work/base-b9/build
    python bench/bench_cut_scaling.py --series grid --sizes 24 48 96
    python bench/bench_cut_scaling.py --series row holegrid slot overlap --repeat 1 --timeout 600 --against ../base/build

With --broken, the cutters that are no plain solid instead (bench/gen_hole_plate.py --broken): a
plate 0.2 m thick less a grid of 5 mm holes 20 mm apart, with 1, 10 and 100 inside-out boxes,
self-intersecting face sets, bow-tie extrusions or open face sets among 100 holes, and one among
1,000 and 5,000, in cells of their own (with --over, each over a hole); as opening elements (cut_openings=True) and as one chain
of differences (--kinds outward: the inside-out boxes facing out, the cost of plain cutters); on one
CPU and on eight (taskset); each build's time over the same build's cut of
the holes alone in the same mode on as many CPUs ("clean"), with the host's outcome. --stage
takes a staged package folder (a folder holding brenlow/) in place of a build.

    python bench/bench_cut_scaling.py --broken --stage /work/baseline-stage --repeat 2
"""
from __future__ import annotations

import argparse
import math
import os
import sys

from benchutil import child_script, load, pinned, run_json, stage, warm

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(HERE, "out")
sys.path.insert(0, os.path.join(ROOT, "tests"))

import mesh_fixtures as mf  # noqa: E402
from gen_hole_plate import BROKEN, KINDS, plate  # noqa: E402

CHILD = r"""
import json, resource, sys, time
sys.path.insert(0, sys.argv[1])
from brenlow import _core as core
path, cut = sys.argv[2], sys.argv[3] == "cut"
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
c = cpu()
t = time.perf_counter()
r = core.extract_meshes(path, cut_openings=cut)
s = time.perf_counter() - t
tris = sum(len(i) // 12 for i in r["indices"])
print(json.dumps({"s": s, "cpu_s": cpu() - c, "triangles": tris}))
"""


def box(m: mf.Model, x0, y0, z0, x1, y1, z1) -> int:
    """An extruded rectangle from (x0, y0, z0) to (x1, y1, z1)."""
    pos = m.add(f"IFCAXIS2PLACEMENT2D(#{m.point((x0 + x1) / 2, (y0 + y1) / 2)},$)")
    rect = m.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,#{pos},{x1 - x0!r},{y1 - y0!r})")
    at = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(0, 0, z0)},$,$)")
    return m.add(f"IFCEXTRUDEDAREASOLID(#{rect},#{at},#{m.up},{z1 - z0!r})")


def ngon_slab(m: mf.Model, sides: int, radius: float, thickness: float) -> int:
    pts = [m.point(radius * math.cos(2 * math.pi * i / sides), radius * math.sin(2 * math.pi * i / sides))
           for i in range(sides)]
    line = m.add("IFCPOLYLINE(({}))".format(",".join(f"#{p}" for p in pts + pts[:1])))
    prof = m.add(f"IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#{line})")
    return m.add(f"IFCEXTRUDEDAREASOLID(#{prof},$,#{m.up},{thickness!r})")


WALL = (12.0, 0.3, 3.0)


def wall_cutters(m: mf.Model) -> list[int]:
    """10 openings 0.5 x 1 m, 0.1 m proud of both faces of the wall, in two staggered rows; their
    sides lie on lines of every grid, so the cut is never in general position."""
    return [box(m, 1.0 + k, -0.1, 0.5 + 1.25 * (k % 2), 1.5 + k, WALL[1] + 0.1, 1.5 + 1.25 * (k % 2))
            for k in range(10)]


def slab_cutters(m: mf.Model) -> list[int]:
    """5 openings 1 x 1 m, 0.1 m proud of both faces of the slab."""
    return [box(m, -6.0 + 2.5 * k, -0.5 + 0.7 * (k % 2), -0.1, -5.0 + 2.5 * k, 0.5 + 0.7 * (k % 2), 0.4)
            for k in range(5)]


def model(series: str, size: int, chain: bool) -> str:
    name = f"cut_scaling_{series}_{size}{'_chain' if chain else ''}.ifc"
    path = os.path.join(OUT, name)
    if os.path.exists(path):
        return path
    os.makedirs(OUT, exist_ok=True)
    if series in HOLES:
        kind, pitch = HOLES[series]
        text = plate(size, kind, pitch)
    else:
        text = wall_or_slab(series, size, chain)
    # Written whole or not at all: a model on disk is taken as it is by later runs.
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)
    return path


def wall_or_slab(series: str, size: int, chain: bool) -> str:
    m = mf.Model("m")
    here = m.placement()
    if series == "grid":
        host, cutters, entity = mf.grid_box(m, WALL, size), wall_cutters(m), "IFCWALL"
    else:
        host, cutters, entity = ngon_slab(m, size, 10.0, 0.3), slab_cutters(m), "IFCSLAB"
    if chain:
        for c in cutters:
            host = m.add(f"IFCBOOLEANRESULT(.DIFFERENCE.,#{host},#{c})")
        m.proxy("host", here, m.body(host, rep_type="CSG"), entity=entity)
    else:
        h = m.proxy("host", here, m.body(host, rep_type="Tessellation" if series == "grid" else "SweptSolid"),
                    entity=entity)
        for k, c in enumerate(cutters):
            o = m.proxy(f"opening{k}", here, m.body(c), entity="IFCOPENINGELEMENT")
            m.add(f"IFCRELVOIDSELEMENT('{mf.guid(f'void{k}')}',$,$,$,#{h},#{o})")
    return m.text()


# The plates of holes: the generator's layout and the holes' pitch (None: the generator's own).
HOLES = {"row": ("row", 0.01), "holegrid": ("grid", None), "slot": ("slot", None), "overlap": ("row", None)}
SERIES = {"grid": [24, 48, 96, 192], "ngon": [1000, 2000, 4000, 8000, 16000]}
SERIES.update({k: [1000, 2500, 5000, 10000, 20000] for k in HOLES})


BROKEN_CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
from brenlow import _core as core
path = sys.argv[2]
t = time.perf_counter()
r = core.extract_meshes(path, cut_openings=True)
s = time.perf_counter() - t
q = core.mesh_qto(path, cut_openings=True)
marks = sorted(k[len("cut_openings_"):] for k, v in q.items() if k.startswith("cut_openings_") and v)
if q.get("boolean_fallback"):
    marks.append("boolean_fallback")
print(json.dumps({"s": s, "volume": q["volume_m3"][0], "reliable": q["volume_reliable"][0], "marks": marks}))
"""

# (broken cutters, holes) of each row of the broken-cutter table.
BROKEN_COUNTS = [(1, 100), (10, 100), (100, 100), (1, 1000), (1, 5000)]


def broken_model(holes: int, openings: bool, kind: str | None, bad: int, over: bool = False) -> str:
    name = (f"broken_{'openings' if openings else 'chain'}_{holes}_{kind or 'clean'}_{bad if kind else 0}"
            f"{'_over' if over and kind else ''}.ifc")
    path = os.path.join(OUT, name)
    if not os.path.exists(path):
        os.makedirs(OUT, exist_ok=True)
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write(plate(holes, "grid", None, 0.2, openings, kind, bad, over))
        os.replace(tmp, path)
    return path


def broken_table(stages: list[str], cpus: list[int], repeat: int, timeout: float, kinds: list[str],
                 over: bool = False) -> None:
    """The broken-cutter table (see the module's text)."""
    with child_script(BROKEN_CHILD) as child:
        def timed(st: str, path: str, n: int) -> dict | None:
            runs = [run_json(pinned([sys.executable, child, st, path], n), timeout=timeout) for _ in range(repeat)]
            runs = [r for r in runs if r]
            return min(runs, key=lambda r: r["s"]) if runs else None

        head = f"{'mode':9s}{'cutters':26s}" + "".join(f"{f'build {i} {n} cpu s':>16s}{'/ clean':>8s}"
                                                      for i in range(len(stages)) for n in cpus)
        for openings in (True, False):
            mode = "openings" if openings else "chain"
            clean: dict = {}
            print(f"\n{mode} (load {load()})\n{head}   outcome (build 0, first CPU count)", flush=True)
            for holes in sorted({h for _, h in BROKEN_COUNTS}):
                path = broken_model(holes, openings, None, 0)
                warm(path)
                row = f"{mode:9s}{'clean ' + str(holes):26s}"
                for st in stages:
                    for n in cpus:
                        clean[st, n, holes] = timed(st, path, n)
                        c = clean[st, n, holes]
                        row += f"{c['s']:16.3f}{'':8s}" if c else f"{'no result':>16s}{'':8s}"
                c = clean[stages[0], cpus[0], holes]
                print(row + (f"   {c['marks']} reliable {c['reliable']}" if c else ""), flush=True)
            for kind in kinds:
                for bad, holes in BROKEN_COUNTS:
                    path = broken_model(holes, openings, kind, bad, over)
                    warm(path)
                    row = f"{mode:9s}{f'{bad} {kind} / {holes}':26s}"
                    first = None
                    for st in stages:
                        for n in cpus:
                            r = timed(st, path, n)
                            first = first or r
                            c = clean[st, n, holes]
                            if not r:
                                row += f"{'> ' + str(int(timeout)) + ' s':>16s}{'':8s}"
                                continue
                            row += f"{r['s']:16.3f}" + (f"{r['s'] / c['s']:8.1f}" if c else f"{'':8s}")
                    print(row + (f"   {first['marks']} reliable {first['reliable']}" if first else ""), flush=True)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--against", action="append", default=[], help="another build directory (repeatable)")
    ap.add_argument("--series", nargs="*", default=list(SERIES), choices=list(SERIES))
    ap.add_argument("--sizes", nargs="*", type=int,
                    help="grid sizes N, polygon sides or holes (default: the series')")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=900.0, help="seconds per call before it counts as failed")
    ap.add_argument("--broken", action="store_true", help="the broken-cutter table instead of the series")
    ap.add_argument("--stage", action="append", default=[], help="a staged package folder, beside the builds")
    ap.add_argument("--cpus", default="1,8", help="CPU counts of the broken-cutter table")
    ap.add_argument("--kinds", nargs="*", default=BROKEN, choices=KINDS,
                    help="the kinds of cutter (outward: the inside-out boxes facing out, a control)")
    ap.add_argument("--stages-only", action="store_true", help="with --broken: only the --stage packages")
    ap.add_argument("--over", action="store_true", help="with --broken: each such cutter over a hole (moved by a "
                    "quarter of its side), not in a cell of its own")
    args = ap.parse_args()
    if args.broken:
        builds = [] if args.stages_only else [args.build] + args.against
        stages = [stage(b) for b in builds] + [os.path.abspath(s) for s in args.stage]
        print(f"load {load()}; packages: " + ", ".join(stages))
        broken_table(stages, [int(c) for c in args.cpus.split(",")], args.repeat, min(args.timeout, 900.0),
                     args.kinds, args.over)
        print(f"\nload {load()}")
        return
    builds = [args.build] + args.against
    print(f"load {load()}; builds: " + ", ".join(os.path.abspath(b) for b in builds))
    with child_script(CHILD) as child:
        for series in args.series:
            holes = series in HOLES
            head = f"{'model':28s}{'holes' if holes else 'triangles':>10s}" + "".join(
                f"{'build ' + str(i) + ' s':>12s}" + (f"{'cpu s':>10s}" if holes else "") + f"{'/ first':>9s}{'/ prev':>8s}"
                for i in range(len(builds)))
            # A chain's booleans are evaluated alike in both modes: the plates are meshed once.
            for chain, mode in ((True, "plain"),) if holes else ((False, "cut"), (True, "plain"), (True, "cut")):
                label = f"{series} {'chain ' + mode if chain else 'openings'}"
                print(f"\n{label}\n{head}")
                prev: dict[str, float] = {}
                for size in args.sizes or SERIES[series]:
                    path = model(series, size, chain)
                    warm(path)
                    runs: dict[str, list] = {b: [] for b in builds}
                    for _ in range(args.repeat):
                        for b in builds:
                            cmd = [sys.executable, child, stage(b), path, mode]
                            runs[b].append(run_json(cmd, timeout=args.timeout))
                    best = {b: min((r["s"] for r in v if r), default=float("nan")) for b, v in runs.items()}
                    cpu = {b: min((r["cpu_s"] for r in v if r), default=float("nan")) for b, v in runs.items()}
                    tris = next((r["triangles"] for r in runs[builds[0]] if r), 0)
                    triangles = size if holes else 12 * size * size if series == "grid" else 4 * size
                    row = f"{series + ' ' + str(size):28s}{triangles:10d}"
                    for b in builds:
                        if math.isnan(best[b]):
                            row += f"{'no result':>12s}" + (f"{'':10s}" if holes else "") + f"{'':17s}"
                            continue
                        row += f"{best[b]:12.3f}" + (f"{cpu[b]:10.2f}" if holes else "")
                        row += f"{best[b] / best[builds[0]]:9.2f}"
                        row += f"{best[b] / prev[b]:8.2f}" if b in prev else f"{'':8s}"
                    print(row + f"   ({tris} out)", flush=True)
                    prev = best
    print(f"\nload {load()}")


if __name__ == "__main__":
    main()
