#!/usr/bin/env python3
"""Benchmark of one product with a large profile: extract_mesh_one against a byte scan.

For each profile kind of tests/mesh_fixtures.large_profile_model ("circle": a polyline circle;
"arcs": a composite curve of trimmed arcs; "ring": a polyline circle with a hole of half its
points) and each point count (default 25,000, 50,000, 100,000 and 200,000), it writes the model
to bench/out/, and measures in a child process (best of --repeat runs):

  mesh   brenlow._core.extract_mesh_one of the one product (open, scan, profile, triangulation)
  scan   reading the file's bytes once, the floor of any call on it

and prints the times, the ratio to the scan, and the growth of the mesh time per doubling of the
point count (2.0 for linear work; the quadratic ear clipper gave 4 and more).

    python bench/bench_profile.py --build build
    python bench/bench_profile.py --kinds arcs --points 100000 --repeat 5
"""
from __future__ import annotations

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

from benchutil import best, run_json, warm  # noqa: E402
import mesh_fixtures as mf  # noqa: E402

CHILD_MESH = r"""
import json, sys, time
sys.path.insert(0, sys.argv[2])
import brenlow._core as core
t0 = time.perf_counter()
r = core.extract_mesh_one(sys.argv[1], sys.argv[3])
ms = (time.perf_counter() - t0) * 1000.0
print(json.dumps({"ms": ms, "triangles": len(r["indices"]) // 12 if r else 0}))
"""

CHILD_SCAN = r"""
import json, sys, time
t0 = time.perf_counter()
with open(sys.argv[1], "rb") as f:
    n = f.read().count(b";")
print(json.dumps({"ms": (time.perf_counter() - t0) * 1000.0, "records": n}))
"""


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--kinds", nargs="+", default=["circle", "arcs", "ring"])
    ap.add_argument("--points", nargs="+", type=int, default=[25_000, 50_000, 100_000, 200_000])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=300.0)
    args = ap.parse_args()
    stage = os.path.join(args.build, "stage")
    out = os.path.join(HERE, "out")
    os.makedirs(out, exist_ok=True)

    print(f"{'kind':8} {'points':>8} {'triangles':>10} {'mesh ms':>9} {'scan ms':>8} {'x scan':>7} {'x per 2x':>8}")
    for kind in args.kinds:
        last = None
        for n in sorted(args.points):
            path = os.path.join(out, f"profile_{kind}_{n}.ifc")
            if not os.path.exists(path):
                mf.large_profile_model(kind, n)[0].write(__import__("pathlib").Path(path))
            warm(path)
            mesh = best([run_json([sys.executable, "-c", CHILD_MESH, path, stage, mf.guid("0Large")],
                                  timeout=args.timeout) for _ in range(args.repeat)])
            scan = best([run_json([sys.executable, "-c", CHILD_SCAN, path]) for _ in range(args.repeat)])
            if not mesh or not scan:
                print(f"{kind:8} {n:>8} failed or timed out")
                last = None
                continue
            growth = ""
            if last and last[0] * 2 == n:
                growth = f"{mesh['ms'] / last[1]:.2f}"
            print(f"{kind:8} {n:>8} {mesh['triangles']:>10} {mesh['ms']:>9.1f} {scan['ms']:>8.1f} "
                  f"{mesh['ms'] / scan['ms']:>7.1f} {growth:>8}")
            last = (n, mesh["ms"])


if __name__ == "__main__":
    main()
