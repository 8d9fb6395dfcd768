#!/usr/bin/env python3
"""Boolean evaluation on gen_steel.py's boolean models, against other builds, side by side.

Two models are made with gen_steel.py (into bench/out/): the default boolean model, where members
repeat so many booleans share their operands, and the same with --distinct-members, where no two
booleans do. On each, for every build given (--build, then each --against), these calls run each
in its own process, best of --repeat, the builds taking turns so that a drift of the machine's
speed touches them alike:

  extract_meshes                  plain: every boolean evaluated as it is meshed
  extract_meshes keep_cutters     the raw operands, no boolean evaluated (half-space clips only)
  extract_meshes cut_openings     the cut mode
  mesh_qto, write_gltf, bundle    plain

The tables give milliseconds (wall, then processor time of all threads, each the least of the
runs), each build's time over the first build's, and the plain extract_meshes over keep_cutters
of the same build. On a shared machine the processor time is the steadier figure.

    python bench/bench_booleans.py --build build --against ../wt-afab0db/build --products 10000
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys

from benchutil import child_script, load, run_json, stage, warm

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

CHILD = r"""
import json, os, resource, shutil, sys, tempfile, time
sys.path.insert(0, sys.argv[1])
from brenlow import _core as core
path, call = sys.argv[2], sys.argv[3]
out = tempfile.mkdtemp()
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
c = cpu()
t = time.perf_counter()
if call == "extract_meshes":
    core.extract_meshes(path)
elif call == "extract_meshes keep_cutters":
    core.extract_meshes(path, keep_cutters=True)
elif call == "extract_meshes cut_openings":
    core.extract_meshes(path, cut_openings=True)
elif call == "mesh_qto":
    core.mesh_qto(path)
elif call == "write_gltf":
    core.write_gltf(path, os.path.join(out, "m.glb"))
elif call == "bundle":
    core.bundle(path, os.path.join(out, "b"))
ms = (time.perf_counter() - t) * 1000.0
cpu_ms = (cpu() - c) * 1000.0
shutil.rmtree(out, ignore_errors=True)
print(json.dumps({"ms": ms, "cpu_ms": cpu_ms}))
"""

CALLS = ["extract_meshes", "extract_meshes keep_cutters", "extract_meshes cut_openings", "mesh_qto", "write_gltf",
         "bundle"]


def model(products: int, distinct: bool) -> str:
    name = f"steel_booleans_{products}{'_distinct' if distinct else ''}.ifc"
    path = os.path.join(HERE, "out", name)
    if not os.path.exists(path):
        cmd = [sys.executable, os.path.join(HERE, "gen_steel.py"), "--products", str(products), "--booleans", "-o", path]
        subprocess.run(cmd + (["--distinct-members"] if distinct else []), check=True, capture_output=True)
    return path


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--against", action="append", default=[], help="another build directory (repeatable)")
    ap.add_argument("--products", type=int, default=10000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--calls", nargs="*", default=CALLS)
    args = ap.parse_args()
    builds = [args.build] + args.against
    print(f"load {load()}; builds: " + ", ".join(os.path.abspath(b) for b in builds))
    with child_script(CHILD) as child:
        for distinct in (True, False):
            path = model(args.products, distinct)
            warm(path)
            runs = {(b, c): [] for b in builds for c in args.calls}
            for _ in range(args.repeat):
                for c in args.calls:
                    for b in builds:
                        runs[b, c].append(run_json([sys.executable, child, stage(b), path, c], timeout=3600))
            title = "every member different" if distinct else "members repeat (default)"
            print(f"\n{os.path.basename(path)}: {title}")
            for key in ("ms", "cpu_ms"):
                ms = {k: min((r[key] for r in v if r), default=float("nan")) for k, v in runs.items()}
                print(f"{key:32s}" + "".join(f"{'build ' + str(i):>12s}{'/ first':>9s}" for i in range(len(builds))))
                for c in args.calls:
                    row = f"{c:32s}"
                    for b in builds:
                        row += f"{ms[b, c]:12.0f}{ms[b, c] / ms[builds[0], c]:9.2f}"
                    print(row)
                if "extract_meshes" in args.calls and "extract_meshes keep_cutters" in args.calls:
                    print("plain / keep_cutters: " + ", ".join(
                        f"build {i} {ms[b, 'extract_meshes'] / ms[b, 'extract_meshes keep_cutters']:.2f}x"
                        for i, b in enumerate(builds)))
    print(f"\nload {load()}")


if __name__ == "__main__":
    main()
