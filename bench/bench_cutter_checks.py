#!/usr/bin/env python3
"""What cutters written in many triangles cost, against other builds, side by side.

Every model is a plate 0.2 m thick less a grid of 5 mm holes 20 mm apart (bench/gen_hole_plate.py),
some of the holes replaced by the cutters under test, generated into bench/out/:

  repeated N     one chain of differences (100 holes) where one cutter is an extrusion of a square
                 profile whose polyline repeats one corner N times (1,000, 16,000, 100,000): timed
                 through extract_meshes(cut_openings=True) and analyse_drift
  grid D K / H   K closed face-set boxes whose faces are D x D grids (12 D^2 triangles) among H
                 holes, as opening elements and as one chain: 20 of 15,552 triangles among 100,
                 one of 50,700 and one of 101,568 among 1,000; timed through
                 extract_meshes(cut_openings=True), beside the clean plates of 100 and 1,000 holes
  shapes         among 1,000 holes, as openings and as one chain: a comb of 1,000 teeth whose spine
                 is capped by fans of thin triangles, a square tube whose ends are fans of 1,000
                 thin triangles a side bumped out of their planes, a fanned faceted cylinder of
                 4,100 and of 20,000 sides (8,202 and 40,002 vertices), ten square profiles of
                 1,000 collinear points a side, ten face sets of 1,000 small boxes; beside the
                 clean plate

Each call runs in its own process, best of --repeat, the builds taking turns, on one CPU and on
eight (taskset). The table gives wall and CPU seconds, each build's wall time over the first
build's, and the plate's volume, whether it reads reliable, and its marks (first build, first
CPU count). A call that passes --timeout reads "> T s".

    python bench/bench_cutter_checks.py --build build --against /work/before/build
    python bench/bench_cutter_checks.py --cases grid --cpus 8 --repeat 1
"""
from __future__ import annotations

import argparse
import os
import sys

from benchutil import child_script, load, pinned, run_json, stage, warm

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(HERE, "out")

from gen_hole_plate import GUID, plate  # noqa: E402

CHILD = r"""
import json, resource, sys, time
sys.path.insert(0, sys.argv[1])
from brenlow import _core as core
path, call = sys.argv[2], sys.argv[3]
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
c, t = cpu(), time.perf_counter()
if call == "drift":
    core.analyse_drift(path)
else:
    core.extract_meshes(path, cut_openings=True)
s, c = time.perf_counter() - t, cpu() - c
q = core.mesh_qto(path, cut_openings=True)
marks = sorted(k[len("cut_openings_"):] for k, v in q.items() if k.startswith("cut_openings_") and v)
if q.get("boolean_fallback"):
    marks.append("boolean_fallback")
i = q["guid"].index(sys.argv[4])
print(json.dumps({"s": s, "cpu_s": c, "volume": q["volume_m3"][i], "reliable": q["volume_reliable"][i],
                  "marks": marks}))
"""

# name: (holes, openings, kind, cutters of that kind, detail, calls)
CASES = {
    "repeated": [(100, False, "repeated", 1, n, ("extract", "drift")) for n in (1000, 16000, 100000)],
    "grid": [(100, True, None, 0, 0, ("extract",)), (100, False, None, 0, 0, ("extract",)),
             (1000, True, None, 0, 0, ("extract",)), (1000, False, None, 0, 0, ("extract",)),
             (100, True, "grid", 20, 36, ("extract",)), (100, False, "grid", 20, 36, ("extract",)),
             (1000, True, "grid", 1, 65, ("extract",)), (1000, False, "grid", 1, 65, ("extract",)),
             (1000, True, "grid", 1, 92, ("extract",)), (1000, False, "grid", 1, 92, ("extract",))],
    "shapes": [(1000, o, k, bad, d, ("extract",)) for k, bad, d in (
        (None, 0, 0), ("comb", 1, 1000), ("tube", 1, 1000), ("cylinder", 1, 4100), ("cylinder", 1, 20000),
        ("collinear", 10, 1000), ("boxes", 10, 1000)) for o in (True, False)],
}


def model(holes: int, openings: bool, kind: str, bad: int, detail: int) -> str:
    name = f"checks_{'openings' if openings else 'chain'}_{holes}_{kind}_{bad}_{detail}.ifc"
    path = os.path.join(OUT, name)
    if not os.path.exists(path):
        os.makedirs(OUT, exist_ok=True)
        with open(path + ".tmp", "w") as f:
            f.write(plate(holes, "grid", None, 0.2, openings, kind, bad, False, detail))
        os.replace(path + ".tmp", path)
    return path


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--against", action="append", default=[], help="another build directory (repeatable)")
    ap.add_argument("--cases", nargs="*", default=list(CASES), choices=list(CASES))
    ap.add_argument("--cpus", default="1,8")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=150.0, help="seconds per call before it counts as failed")
    args = ap.parse_args()
    builds = [args.build] + args.against
    cpus = [int(c) for c in args.cpus.split(",")]
    print(f"load {load()}; builds: " + ", ".join(os.path.abspath(b) for b in builds))
    head = f"{'model':34s}{'call':>8s}{'cpus':>5s}" + "".join(
        f"{'build ' + str(i) + ' s':>13s}{'cpu s':>9s}{'/ first':>8s}" for i in range(len(builds)))
    with child_script(CHILD) as child:
        for case in args.cases:
            print(f"\n{case}\n{head}   volume, reliable, marks (build 0)", flush=True)
            for holes, openings, kind, bad, detail, calls in CASES[case]:
                path = model(holes, openings, kind, bad, detail)
                warm(path)
                label = (f"{kind} {detail} x{bad} / {holes}" if kind else f"clean {holes}") + \
                    f" {'openings' if openings else 'chain'}"
                for call in calls:
                    for n in cpus:
                        runs: dict[str, list] = {b: [] for b in builds}
                        for _ in range(args.repeat):
                            for b in builds:
                                cmd = pinned([sys.executable, child, stage(b), path, call, GUID], n)
                                runs[b].append(run_json(cmd, timeout=args.timeout))
                        row = f"{label:34s}{call:>8s}{n:5d}"
                        first = None
                        for b in builds:
                            ok = [r for r in runs[b] if r]
                            if not ok:
                                row += f"{'> ' + str(int(args.timeout)) + ' s':>13s}{'':17s}"
                                continue
                            r = min(ok, key=lambda r: r["s"])
                            first = first or (b, r)
                            ratio = r["s"] / first[1]["s"] if first[0] == builds[0] else float("nan")
                            row += f"{r['s']:13.3f}{r['cpu_s']:9.2f}{ratio:8.2f}"
                        r0 = min((r for r in runs[builds[0]] if r), key=lambda r: r["s"], default=None)
                        if r0:
                            row += f"   {r0['volume']:.9g} {r0['reliable']} {r0['marks']}"
                        print(row, flush=True)
    print(f"\nload {load()}")


if __name__ == "__main__":
    main()
