#!/usr/bin/env python3
"""Benchmark of the worker pool's start: the first call in a fresh process, and the first call
beside another user of the same threading library that holds its workers.

For each build named with --build (its stage/ folder is put on the path), in fresh processes,
median and best of --repeat runs:

  first        extract_meshes on the model: the first call of the process (the pool starts in
               it), then the best of three later calls in the same process
  beside       the same first call while build/tools/libtbb_neighbour.so (from the build given
               first) holds every worker the library gives it by default; the neighbour holds
               them for --hold seconds at most, so a call that waits for it takes that long

The model is duplex.ifc tiled twice (about 4.7 MB), generated with gen_model.py into bench/out/
unless --model names one.

    python bench/bench_pool_start.py --build build --build /tmp/old/build
    python bench/bench_pool_start.py --build build --cases first --repeat 40
"""
from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys

from benchutil import run_json, warm

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DUPLEX = os.path.join(ROOT, "..", "shared", "testdata", "ifc", "duplex.ifc")

CHILD = r"""
import ctypes, json, sys, time
stage, model, neighbour_lib, hold = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
sys.path.insert(0, stage)
import brenlow._core as core
neighbour = None
if neighbour_lib:
    neighbour = ctypes.CDLL(neighbour_lib)
    n = neighbour.neighbour_start(int(hold * 1000))
    while neighbour.neighbour_busy() < n:
        time.sleep(0.001)
t0 = time.perf_counter()
core.extract_meshes(model, cut_openings=True)
first = (time.perf_counter() - t0) * 1000.0
out = {"ms": first}
if neighbour:
    out["neighbour_still_busy"] = neighbour.neighbour_running() == 1
    neighbour.neighbour_stop()
later = []
for _ in range(3):
    t0 = time.perf_counter()
    core.extract_meshes(model, cut_openings=True)
    later.append((time.perf_counter() - t0) * 1000.0)
out["later_ms"] = min(later)
print(json.dumps(out))
"""


def model_path(args) -> str:
    if args.model:
        return args.model
    path = os.path.join(HERE, "out", "duplex_x2.ifc")
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run([sys.executable, os.path.join(HERE, "gen_model.py"), "--tiles", "2", "--source", DUPLEX,
                        "-o", path], check=True, capture_output=True)
    return path


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", required=True, help="a build folder (repeat to compare)")
    ap.add_argument("--model")
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("--hold", type=float, default=20.0, help="seconds the neighbour holds its workers")
    ap.add_argument("--cases", default="first,beside", help="which of first, beside to run")
    args = ap.parse_args()
    model = model_path(args)
    warm(model)
    neighbour_lib = os.path.join(os.path.abspath(args.build[0]), "tools", "libtbb_neighbour.so")
    print(f"model {model} ({os.path.getsize(model) / 1e6:.1f} MB), {args.repeat} fresh processes each")
    # The builds take turns, run by run, so that a change in the machine's load meets each alike.
    for case, lib in (("first", ""), ("beside", neighbour_lib)):
        if case not in args.cases.split(","):
            continue
        runs = {build: [] for build in args.build}
        for _ in range(args.repeat if case == "first" else max(1, args.repeat // 5)):
            for build in args.build:
                stage = os.path.join(os.path.abspath(build), "stage")
                r = run_json([sys.executable, "-c", CHILD, stage, model, lib, str(args.hold)], timeout=600)
                if r:
                    runs[build].append(r)
        for build in args.build:
            got = runs[build]
            if not got:
                print(f"{build:40s} {case:7s} failed")
                continue
            ms = [r["ms"] for r in got]
            later = [r["later_ms"] for r in got]
            extra = ""
            if case == "beside":
                extra = f"  neighbour still busy after the call: {sum(r['neighbour_still_busy'] for r in got)}/{len(got)}"
            print(f"{build:40s} {case:7s} first call median {statistics.median(ms):8.1f} ms  best {min(ms):8.1f} ms"
                  f"  later calls best {min(later):7.1f} ms{extra}")

if __name__ == "__main__":
    main()
