#!/usr/bin/env python3
"""Quantity take-off and drift analysis on large generated models, each run in its own process.

For each size (--sizes, MB) and source model (--sources, tiled by gen_model.py into bench/out/):

  mesh_qto   mesh_qto(path) pinned to each processor count of --threads (best of --repeat runs)
  ios        the peer's take-off: ifcopenshell.geom.iterator (use-world-coords,
             disable-opening-subtractions) with ifcopenshell.util.shape get_volume and get_area on
             every mesh, at the same processor counts; on models larger than --peer-max-mb it is not
             run, and its time is extrapolated per product from the largest model it ran on
  drift      analyse_drift(path) beside extract_meshes(path) on the same file, at the largest
             processor count: the ratio of the two

The machine may be shared: the load averages are printed with the figures.

    python bench/bench_qto.py --sizes 50 200 --threads 1,8
"""
from __future__ import annotations

import argparse
import os
import sys

from benchutil import best, load, parse_cores, pinned, run_json, warm

HERE = os.path.dirname(os.path.abspath(__file__))
TESTDATA = os.path.join(HERE, "..", "..", "shared", "testdata", "ifc")
DEFAULT_SOURCES = [os.path.join(TESTDATA, n) for n in ("AC20-FZK-Haus.ifc", "duplex.ifc")]
sys.path.insert(0, HERE)
from bench_meshes import generate  # noqa: E402

CHILD_OURS = r"""
import json, sys, time
import brenlow._core as core
path, job = sys.argv[1], sys.argv[2]
t0 = time.perf_counter()
if job == "qto":
    r = core.mesh_qto(path)
    res = {"products": len(r["guid"]), "surfaces": len(r["surface_guid"])}
elif job == "drift":
    r = core.analyse_drift(path)
    res = {"products": len(r["guid"])}
else:
    r = core.extract_meshes(path)
    res = {"products": len(r["guid"])}
res["ms"] = (time.perf_counter() - t0) * 1000
print(json.dumps(res))
"""

CHILD_IOS = r"""
import json, sys, time
import ifcopenshell, ifcopenshell.geom, ifcopenshell.util.shape as shape
path, threads = sys.argv[1], int(sys.argv[2])
s = ifcopenshell.geom.settings()
s.set("use-world-coords", True)
s.set("disable-opening-subtractions", True)
t0 = time.perf_counter()
f = ifcopenshell.open(path)
it = ifcopenshell.geom.iterator(s, f, threads)
n = 0
if it.initialize():
    while True:
        g = it.get().geometry
        shape.get_volume(g)
        shape.get_area(g)
        n += 1
        if not it.next():
            break
print(json.dumps({"products": n, "ms": (time.perf_counter() - t0) * 1000}))
"""


def ours(py: str, path: str, job: str, cores: int, repeat: int) -> dict | None:
    return best([run_json(pinned([py, "-c", CHILD_OURS, path, job], cores)) for _ in range(repeat)])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--sizes", type=float, nargs="+", default=[50.0])
    ap.add_argument("--sources", nargs="+", default=DEFAULT_SOURCES)
    ap.add_argument("--threads", type=parse_cores, default=[1, 8])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--peer-max-mb", type=float, default=60.0)
    ap.add_argument("--peer-timeout", type=float, default=1800.0)
    args = ap.parse_args()
    os.environ["PYTHONPATH"] = os.path.join(os.path.abspath(args.build), "stage")
    py = sys.executable
    print(f"load averages at start: {load()}")
    for source in args.sources:
        per_product: dict[int, float] = {}  # the peer's ms per product, by thread count
        for size in args.sizes:
            path = generate(source, size)
            warm(path)
            print(f"\n{os.path.basename(path)} ({os.path.getsize(path) / 1e6:.0f} MB)")
            for t in args.threads:
                q = ours(py, path, "qto", t, args.repeat)
                if size <= args.peer_max_mb:
                    p = run_json(pinned([py, "-c", CHILD_IOS, path, str(t)], t), timeout=args.peer_timeout)
                    if p and p["products"]:
                        per_product[t] = p["ms"] / p["products"]
                    note = ""
                else:
                    p = None
                    if t in per_product and q:
                        p = {"ms": per_product[t] * q["products"], "products": q["products"]}
                    note = " (extrapolated)"
                qs = f"{q['ms']:.0f} ms, {q['products']} products, {q['surfaces']} surfaces" if q else "failed"
                ps = f"{p['ms']:.0f} ms{note}" if p else "not run"
                ratio = f"{p['ms'] / q['ms']:.1f}x" if p and q else "-"
                print(f"  {t} threads: mesh_qto {qs}; peer {ps}; speed-up {ratio}")
            t = max(args.threads)
            d = ours(py, path, "drift", t, args.repeat)
            e = ours(py, path, "extract", t, args.repeat)
            if d and e:
                print(f"  {t} threads: analyse_drift {d['ms']:.0f} ms, extract_meshes {e['ms']:.0f} ms: "
                      f"{d['ms'] / e['ms']:.2f}x")
    print(f"\nload averages at end: {load()}")


if __name__ == "__main__":
    main()
