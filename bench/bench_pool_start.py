#!/usr/bin/env python3
"""Benchmark of the worker pool's start: the first call in a fresh process, alone and beside
another user of the same threading library, and how soon Ctrl-C ends it.

For each build named with --build (its stage/ folder is put on the path), in fresh processes,
median and worst of the runs:

  first        extract_meshes on the model: the first call of the process (the pool starts in
               it), then the best of three later calls in the same process
  beside       the same first call while the neighbour (build/tools/libtbb_neighbour.so, from
               the build given first) holds every worker the library gives it by default, for
               --hold seconds at most
  long         ... while the neighbour runs a loop of 64 tasks of 3 s each, and three threads of
               the process start and end all the while
  capped       ... while the neighbour has capped the library at two threads and holds both
  ctrl-c       SIGINT at a random moment of the first call (0 to --signal-within seconds after it
               began), in each of the cases above: the time from the signal to KeyboardInterrupt
               (runs whose signal came after the call had ended are left out and counted)

The model is duplex.ifc tiled twice (about 4.7 MB), generated with gen_model.py into bench/out/
unless --model names one.

    python bench/bench_pool_start.py --build build --build /work/main/build
    python bench/bench_pool_start.py --build build --cases first,capped --repeat 40
"""
from __future__ import annotations

import argparse
import os
import statistics
import sys

from benchutil import generated_model, run_json, warm

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DUPLEX = os.path.join(ROOT, "..", "shared", "testdata", "ifc", "duplex.ifc")

CHILD = r"""
import ctypes, json, os, random, signal, sys, threading, time
stage, model, neighbour_lib = sys.argv[1], sys.argv[2], sys.argv[3]
items, hold_ms, cap, churn, signal_within = (int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]),
                                             sys.argv[7] == "1", float(sys.argv[8]))
sys.path.insert(0, stage)
import brenlow._core as core
neighbour = None
if neighbour_lib:
    neighbour = ctypes.CDLL(neighbour_lib)
    n = neighbour.neighbour_start_items(items, hold_ms, cap)
    while neighbour.neighbour_busy() < n:
        time.sleep(0.001)
churning = churn
def churn_threads():
    while churning:
        t = threading.Thread(target=time.sleep, args=(random.uniform(0, 0.002),))
        t.start()
        t.join()
churners = [threading.Thread(target=churn_threads) for _ in range(3 if churn else 0)]
for t in churners:
    t.start()

in_call = False
signalled = None
def on_sigint(signum, frame):
    if in_call:
        raise KeyboardInterrupt
signal.signal(signal.SIGINT, on_sigint)
over = threading.Event()
if signal_within > 0:
    def ctrl_c(delay):
        global signalled
        if not over.wait(delay):
            signalled = time.perf_counter()
            os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=ctrl_c, args=(random.uniform(0, signal_within),), daemon=True).start()
out = {}
t0 = time.perf_counter()
try:
    in_call = True
    core.extract_meshes(model, cut_openings=True)
    in_call = False
except KeyboardInterrupt:
    in_call = False
    if signalled is not None:
        out["interrupt_ms"] = (time.perf_counter() - signalled) * 1000.0
over.set()
out["ms"] = (time.perf_counter() - t0) * 1000.0
churning = False
for t in churners:
    t.join()
if neighbour:
    out["neighbour_freed"] = neighbour.neighbour_done() > 0
    neighbour.neighbour_stop()
later = []
for _ in range(3):
    t0 = time.perf_counter()
    core.extract_meshes(model, cut_openings=True)
    later.append((time.perf_counter() - t0) * 1000.0)
out["later_ms"] = min(later)
print(json.dumps(out))
"""

# case: (neighbour's items (0: one per default thread), milliseconds each holds its thread, cap,
# threads starting and ending)
CASES = {
    "first": None,
    "beside": (0, None, 0, False),
    "long": (64, 3_000, 0, True),
    "capped": (2, None, 2, True),
}


def model_path(args) -> str:
    return args.model or generated_model("duplex_x2.ifc", "--tiles", "2", "--source", DUPLEX)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", required=True, help="a build folder (repeat to compare)")
    ap.add_argument("--model")
    ap.add_argument("--repeat", type=int, default=10)
    ap.add_argument("--hold", type=float, default=120.0, help="seconds the neighbour holds its workers at most")
    ap.add_argument("--signal-within", type=float, default=0.3)
    ap.add_argument("--cases", default="first,beside,long,capped,ctrl-c")
    args = ap.parse_args()
    model = model_path(args)
    warm(model)
    neighbour_lib = os.path.join(os.path.abspath(args.build[0]), "tools", "libtbb_neighbour.so")
    cases = args.cases.split(",")
    print(f"model {model} ({os.path.getsize(model) / 1e6:.1f} MB), {args.repeat} fresh processes each")
    for name, neighbour in CASES.items():
        for interrupt in (False, True):
            if (name not in cases) or (interrupt and "ctrl-c" not in cases):
                continue
            lib, items, hold_ms, cap, churn = "", 0, 0, 0, False
            if neighbour:
                items, hold, cap, churn = neighbour
                lib, hold_ms = neighbour_lib, hold if hold is not None else int(args.hold * 1000)
            runs = {build: [] for build in args.build}
            # The builds take turns, run by run, so that a change in the machine's load meets each alike.
            for _ in range(args.repeat):
                for build in args.build:
                    stage = os.path.join(os.path.abspath(build), "stage")
                    r = run_json([sys.executable, "-c", CHILD, stage, model, lib, str(items), str(hold_ms), str(cap),
                                  "1" if churn else "0", str(args.signal_within if interrupt else 0)],
                                 timeout=args.hold + 60)
                    runs[build].append(r)
            label = name + (" ctrl-c" if interrupt else "")
            for build in args.build:
                got = [r for r in runs[build] if r]
                hung = len(runs[build]) - len(got)
                if not got:
                    print(f"{build:28s} {label:14s} every run failed or hung")
                    continue
                ms = [r["ms"] for r in got]
                line = (f"{build:28s} {label:14s} first call median {statistics.median(ms):8.1f} ms"
                        f"  worst {max(ms):8.1f} ms  later calls best {min(r['later_ms'] for r in got):7.1f} ms")
                if neighbour:
                    line += f"  neighbour freed a thread meanwhile {sum(r['neighbour_freed'] for r in got)}/{len(got)}"
                if interrupt:
                    lat = [r["interrupt_ms"] for r in got if "interrupt_ms" in r]
                    if lat:
                        line += (f"  Ctrl-C to KeyboardInterrupt median {statistics.median(lat):7.1f} ms"
                                 f"  worst {max(lat):7.1f} ms ({len(got) - len(lat)} signalled too late)")
                    else:
                        line += "  every signal came too late"
                if hung:
                    line += f"  failed or hung: {hung}"
                print(line, flush=True)


if __name__ == "__main__":
    main()
