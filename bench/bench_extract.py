#!/usr/bin/env python3
"""Benchmark of property extraction: extract_all against index_ifc and the peer.

On the large model (generated with gen_model.py into bench/out/ unless --model names one) it
measures, each in its own subprocess and best of --repeat runs:

  extract_all   brenlow._core.extract_all: wall time, its stage timings, rows and rows per second
  scaling       extract_all pinned to the first 1, 2, 4, 8 processors (--cores; taskset), with
                the ratio to one processor and the stage timings; the machine's load with it
  index_ifc     brenlow._core.index_ifc on the same file, for the ratio extract_all / index_ifc

It then compares, per element, a Python loop of ifcopenshell.util.element.get_psets over every
IfcObjectDefinition with extract_psets and extract_all over the same file and the same elements:
on the shared AC20-FZK-Haus.ifc (--peer-model), on a model of --mid-size-mb MB generated from it
(0 leaves it out) and on the large model itself (--peer-large-repeat 0 leaves it out; the peer
needs about 5 GB of memory per GB of model there). Two peer figures are given: the loop alone
(ifcopenshell.open not counted) and open + loop, the whole job as a user runs it. Our times always
include opening and scanning the file: those of the first call in a fresh process, and the best of
a few later calls in the same process (as a job over many files sees them).

    python bench/bench_extract.py --build build
    python bench/bench_extract.py --model /tmp/big.ifc --repeat 5 --mid-size-mb 0
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

from benchutil import best, load, parse_cores, pinned, run_json, warm  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SHARED_AC20 = os.path.join(ROOT, "..", "shared", "testdata", "ifc", "AC20-FZK-Haus.ifc")

CHILD_EXTRACT = r"""
import json, sys, time
if sys.argv[3]:
    sys.path.insert(0, sys.argv[3])
import brenlow._core as core
fn = getattr(core, sys.argv[2])
t0 = time.perf_counter()
r = fn(sys.argv[1])
wall = (time.perf_counter() - t0) * 1000.0
out = {"ms": wall, "timings": {k: v for k, v in r.items() if k.endswith("_ms")}}
# Later calls in the same process, as a job over many files sees them: best of a few.
warm = []
for _ in range(int(sys.argv[4])):
    del r
    t0 = time.perf_counter()
    r = fn(sys.argv[1])
    warm.append((time.perf_counter() - t0) * 1000.0)
out["warm_ms"] = min(warm) if warm else None
if sys.argv[2] == "extract_all":
    tables = {k: r[k] for k in ("psets", "quantities", "materials", "classifications")}
    out["rows"] = {k: len(t["guid"]) for k, t in tables.items()}
    out["elements"] = len({g for t in tables.values() for g in t["guid"]})
elif sys.argv[2] == "extract_psets":
    out["rows"] = {"psets": len(r["guid"])}
print(json.dumps(out))
"""

# Calls after the first, in the same process, for the "later calls" figures.
WARM_CALLS = 4

CHILD_PEER = r"""
import json, sys, time
import ifcopenshell
import ifcopenshell.util.element as element
t0 = time.perf_counter()
f = ifcopenshell.open(sys.argv[1])
open_ms = (time.perf_counter() - t0) * 1000.0
elements = f.by_type("IfcObjectDefinition")
t0 = time.perf_counter()
n_props = 0
for el in elements:
    for props in element.get_psets(el).values():
        n_props += len(props) - 1
wall = (time.perf_counter() - t0) * 1000.0
print(json.dumps({"ms": wall, "open_ms": open_ms, "elements": len(elements), "props": n_props}))
"""





def ours(stage: str, path: str, fn: str, repeat: int, warm_calls: int = 0,
         cores: int | None = None) -> dict | None:
    runs = [run_json(pinned([sys.executable, "-c", CHILD_EXTRACT, path, fn, stage, str(warm_calls)], cores))
            for _ in range(repeat)]
    got = best(runs)
    if got and warm_calls:
        got["warm_ms"] = min(r["warm_ms"] for r in runs if r)
    return got


def peer_available() -> bool:
    return subprocess.run([sys.executable, "-c", "import ifcopenshell"],
                          capture_output=True).returncode == 0




def generated(size_mb: float) -> str:
    """bench/out/model_<size>mb.ifc, generated from the shared AC20 model when missing."""
    path = os.path.join(HERE, "out", f"model_{int(size_mb)}mb.ifc")
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run([sys.executable, os.path.join(HERE, "gen_model.py"),
                        "--size-mb", str(size_mb), "-o", path], check=True)
    return path


def compare_with_peer(stage: str, peer_model: str, repeat: int, peer_repeat: int | None = None) -> dict | None:
    """Per-element times of the peer's get_psets loop and of our calls on one model."""
    warm(peer_model)
    p = best([run_json([sys.executable, "-c", CHILD_PEER, peer_model])
              for _ in range(peer_repeat or repeat)])
    sp = ours(stage, peer_model, "extract_psets", repeat, WARM_CALLS)
    sa = ours(stage, peer_model, "extract_all", repeat, WARM_CALLS)
    if not (p and sp and sa):
        print(f"peer comparison on {os.path.basename(peer_model)} failed")
        return None
    n = p["elements"]
    per = {k: v["ms"] * 1000.0 / n for k, v in (("peer", p), ("psets", sp), ("all", sa))}
    per["peer_open"] = (p["ms"] + p["open_ms"]) * 1000.0 / n
    size_mb = os.path.getsize(peer_model) / 1e6
    print(f"per element on {os.path.basename(peer_model)} ({size_mb:.1f} MB, {n} IfcObjectDefinition); "
          f"our calls include opening and scanning the file:")
    print(f"  ifcopenshell get_psets loop {per['peer']:9.2f} us  ({p['ms']:.1f} ms, {p['props']} values)")
    print(f"  ifcopenshell open + loop    {per['peer_open']:9.2f} us  (open {p['open_ms']:.1f} ms)")
    for key, label, run in (("psets", "extract_psets", sp), ("all", "extract_all", sa)):
        print(f"  {label:<27} {per[key]:9.2f} us  ({run['ms']:.1f} ms)  "
              f"{per['peer'] / per[key]:.1f}x the loop, {per['peer_open'] / per[key]:.1f}x open + loop")
        w = run["warm_ms"] * 1000.0 / n
        print(f"  {label + ', later calls':<27} {w:9.2f} us  ({run['warm_ms']:.1f} ms)  "
              f"{per['peer'] / w:.1f}x the loop, {per['peer_open'] / w:.1f}x open + loop")
    return per


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build", help="build directory whose stage/ holds brenlow")
    ap.add_argument("--size-mb", type=float, default=500.0, help="size of the generated model")
    ap.add_argument("--model", help="use this model instead of generating one")
    ap.add_argument("--peer-model", default=SHARED_AC20, help="model for the per-element comparison")
    ap.add_argument("--mid-size-mb", type=float, default=25.0,
                    help="size of a generated model for a second per-element comparison (0: none)")
    ap.add_argument("--peer-large-repeat", type=int, default=1,
                    help="runs of the peer on the large model (0: no comparison there)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--cores", default="1,2,4,8", help="processor counts of the scaling runs ('' for none)")
    args = ap.parse_args()

    stage = os.path.join(ROOT, args.build, "stage")
    if not os.path.isdir(stage):
        stage = ""  # an installed brenlow

    model = args.model or generated(args.size_mb)
    size_mb = os.path.getsize(model) / 1e6
    warm(model)

    print(f"model: {model} ({size_mb:.1f} MB)")
    a = ours(stage, model, "extract_all", args.repeat)
    if not a:
        sys.exit("extract_all failed")
    rows = sum(a["rows"].values())
    print(f"extract_all   {a['ms']:9.1f} ms  {size_mb / (a['ms'] / 1000):7.1f} MB/s  "
          f"{rows} rows ({', '.join(f'{k} {v}' for k, v in a['rows'].items())})  "
          f"{rows / (a['ms'] / 1000):,.0f} rows/s  {a['elements']} elements with rows")
    print("  stages: " + ", ".join(f"{k} {v:.1f}" for k, v in a["timings"].items()))
    cores = parse_cores(args.cores)
    if cores:
        print(f"scaling, best of {args.repeat} (load before: {load()}):")
        base = None
        for n in cores:
            r = ours(stage, model, "extract_all", args.repeat, cores=n)
            if not r:
                print(f"  {n} cores: failed")
                continue
            base = base or r["ms"]
            t = r["timings"]
            # The tail: what the call spends after its result is built (letting go of the
            # model and of the row tables), outside every stage timing.
            tail = r["ms"] - t["total_ms"]
            print(f"  {n} cores  {r['ms']:9.1f} ms  {base / r['ms']:.2f}x one core  (table "
                  f"{t['entity_table_ms']:.1f}, psets {t['psets_extract_ms']:.1f}, quantities "
                  f"{t['quantities_extract_ms']:.1f}, marshal {t['marshal_ms']:.1f}, tail {tail:.1f})")
        print(f"  (load after: {load()})")

    idx = best([run_json([sys.executable, "-c",
                          "import json,sys,time\n"
                          "sys.path.insert(0, sys.argv[2]) if sys.argv[2] else None\n"
                          "import brenlow._core as c\n"
                          "t=time.perf_counter(); c.index_ifc(sys.argv[1])\n"
                          "print(json.dumps({'ms': (time.perf_counter()-t)*1000}))",
                          model, stage]) for _ in range(args.repeat)])
    if idx:
        print(f"index_ifc     {idx['ms']:9.1f} ms   extract_all / index_ifc = {a['ms'] / idx['ms']:.2f}x")
    else:
        print("index_ifc     not available in this build")

    peer_model = os.path.abspath(args.peer_model)
    if not os.path.exists(peer_model):
        print(f"peer model {peer_model} not found; no peer comparison")
        return
    if not peer_available():
        print("ifcopenshell is not installed; no peer comparison")
        return
    compare_with_peer(stage, peer_model, args.repeat)
    if args.mid_size_mb > 0:
        compare_with_peer(stage, generated(args.mid_size_mb), args.repeat)
    if args.peer_large_repeat > 0:
        compare_with_peer(stage, model, args.repeat, args.peer_large_repeat)


if __name__ == "__main__":
    main()
