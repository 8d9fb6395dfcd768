#!/usr/bin/env python3
"""Benchmark of the first call of a fresh process against the calls after it, and against other
builds in the same run.

The first call of a process pays for what is done once: the worker pool's threads started, the
threading library's own start (its probes of the system and of optional libraries), each
thread's storage and allocator arenas, memory touched for the first time. For each build named
with --build (its stage/ folder is put on the path), the builds taking turns process by process
(A B A B ...), each fresh process imports the module, then times

  first        the first call (index_ifc by default), wall and CPU, and its minor page faults
  later        the best of --later further calls of the same, in the same process

on the model (a ~100 MB office model tiled from AC20-FZK-Haus.ifc with gen_model.py into bench/out/
unless --model names one) and on a tiny model (--tiny), whose first call is almost nothing but
the once-only work, on every processor and with the process bound to one (--cpus). It prints
the medians per build, and, for each build after the first, the median of the ratios of its
runs to the first build's runs next to them (pair by pair, so that a drift of the machine's
load meets both alike), with the load average before and after.

    python bench/bench_first_call.py --build build --build ../main/build
    python bench/bench_first_call.py --build build --build /tmp/base/build --repeat 41 --call extract_meshes
"""
from __future__ import annotations

import argparse
import os
import statistics
import sys

from benchutil import generated_model, load, run_json, warm

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TINY = os.path.join(ROOT, "..", "shared", "testdata", "ifc", "wall-extruded-solid.ifc")

CHILD = r"""
import json, os, resource, sys, time
stage, model, call, later, cpus = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
if cpus:
    os.sched_setaffinity(0, {int(c) for c in cpus.split(",")})
t0 = time.perf_counter()
sys.path.insert(0, stage)
import brenlow._core as core
fn = getattr(core, call)
import_ms = (time.perf_counter() - t0) * 1000.0
def timed():
    f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    c0 = time.process_time()
    t0 = time.perf_counter()
    fn(model)
    ms = (time.perf_counter() - t0) * 1000.0
    return ms, (time.process_time() - c0) * 1000.0, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0
ms, cpu_ms, faults = timed()
rest = [timed() for _ in range(later)]
print(json.dumps({"import_ms": import_ms, "ms": ms, "cpu_ms": cpu_ms, "faults": faults,
                  "later_ms": min(r[0] for r in rest) if rest else None,
                  "later_cpu_ms": min(r[1] for r in rest) if rest else None}))
"""

FIGURES = (("ms", "first call wall ms"), ("cpu_ms", "first call CPU ms"), ("faults", "first call page faults"),
           ("later_ms", "later calls wall ms"), ("import_ms", "import ms"))


def model_path(args) -> str:
    return args.model or generated_model("office_100mb.ifc", "--size-mb", "100")


def measure(args, model: str, cpus: str) -> dict[str, list[dict | None]]:
    runs: dict[str, list[dict | None]] = {build: [] for build in args.build}
    for _ in range(args.repeat):
        for build in args.build:
            stage = os.path.join(os.path.abspath(build), "stage")
            runs[build].append(run_json([sys.executable, "-c", CHILD, stage, model, args.call, str(args.later), cpus],
                                        timeout=600))
    return runs


def report(args, label: str, runs: dict[str, list[dict | None]]) -> None:
    base = args.build[0]
    print(f"-- {label}")
    for build in args.build:
        got = [r for r in runs[build] if r]
        failed = len(runs[build]) - len(got)
        if not got:
            print(f"  {build}: every run failed")
            continue
        cells = []
        for key, name in FIGURES:
            values = [r[key] for r in got if r.get(key) is not None]
            if values:
                cells.append(f"{name} {statistics.median(values):.1f}")
        print(f"  {build}: median of {len(got)}: " + ", ".join(cells) + (f" ({failed} failed)" if failed else ""))
        if build == base:
            continue
        for key, name in FIGURES[:3]:
            ratios = [a[key] / b[key] for a, b in zip(runs[build], runs[base]) if a and b and b[key]]
            if ratios:
                print(f"    {name} / {base}'s, pair by pair: median {statistics.median(ratios):.3f}"
                      f"  (min {min(ratios):.3f}, max {max(ratios):.3f})")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", required=True, help="a build folder (repeat to compare; the first is "
                                                                     "the baseline of the ratios)")
    ap.add_argument("--model", help="the model (default: a ~100 MB tiled office model)")
    ap.add_argument("--tiny", default=TINY, help="a tiny model, for the first call's once-only work ('' to skip)")
    ap.add_argument("--call", default="index_ifc", help="the module's function to call with the model's path")
    ap.add_argument("--repeat", type=int, default=21, help="fresh processes per build and case")
    ap.add_argument("--later", type=int, default=3, help="calls after the first, in the same process")
    ap.add_argument("--cpus", default="all,0", help="where to run, comma-separated: 'all' for every processor, or "
                                                    "one processor's number")
    args = ap.parse_args()
    model = model_path(args)
    warm(model)
    models = [("model", model)] + ([("tiny", args.tiny)] if args.tiny else [])
    print(f"model {model} ({os.path.getsize(model) / 1e6:.1f} MB); {args.call}; {args.repeat} fresh processes "
          f"per build and case; load average {load()}")
    for cpus in args.cpus.split(","):
        on = "" if cpus == "all" else cpus
        for name, path in models:
            runs = measure(args, path, on)
            report(args, f"{name}, {'every processor' if not on else 'processor ' + on}", runs)
    print(f"load average after: {load()}")


if __name__ == "__main__":
    main()
