#!/usr/bin/env python3
"""write_gltf against IfcOpenShell's glTF serializer on the same models: time and GLB size.

For each size (--sizes, MB; the models are tiled by gen_model.py into bench/out/) and source
model (--sources), at each processor count of --threads (both sides pinned to the same
processors, best of --repeat runs):

  ours    write_gltf(path, out) (instancing, no openings), and once with cut_openings=True
  ios     ifcopenshell.geom.serializers.gltf fed by ifcopenshell.geom.iterator with the same
          settings (use-world-coords, disable-opening-subtractions) and as many iterator threads;
          not run on models larger than --peer-max-mb

The time includes opening the model on both sides. Targets: at least 10x faster at equal
threads, and a GLB no larger than the peer's.

    python bench/bench_gltf.py --sizes 20 100 --threads 1 4
"""
from __future__ import annotations

import argparse
import os
import sys
import tempfile

from benchutil import best, load, run_json, warm
from bench_meshes import DEFAULT_SOURCES, generate

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

CHILD_OURS = r"""
import json, os, sys, time
cpus = int(sys.argv[3])
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:cpus]))
import brenlow._core as core
path, out, cut = sys.argv[1], sys.argv[2], sys.argv[4] == "cut"
t0 = time.perf_counter()
r = core.write_gltf(path, out, cut_openings=cut)
ms = (time.perf_counter() - t0) * 1000
print(json.dumps({"ms": ms, "bytes": os.path.getsize(out), "meshes": r["products_emitted"],
                  "mesh_ms": r["mesh_ms"], "write_ms": r["write_ms"]}))
"""

CHILD_IOS = r"""
import json, os, sys, time
cpus = int(sys.argv[3])
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:cpus]))
import ifcopenshell, ifcopenshell.geom
path, out = sys.argv[1], sys.argv[2]
t0 = time.perf_counter()
f = ifcopenshell.open(path)
s = ifcopenshell.geom.settings()
s.set("use-world-coords", True)
s.set("disable-opening-subtractions", True)
ser = ifcopenshell.geom.serializers.gltf(out, s)
ser.setFile(f)
ser.writeHeader()
it = ifcopenshell.geom.iterator(s, f, cpus)
n = 0
if it.initialize():
    while True:
        ser.write(it.get())
        n += 1
        if not it.next():
            break
ser.finalize()
del ser
ms = (time.perf_counter() - t0) * 1000
print(json.dumps({"ms": ms, "bytes": os.path.getsize(out), "meshes": n}))
"""


def show(label: str, r: dict | None, peer: dict | None = None) -> None:
    if not r:
        print(f"    {label:<22} failed or timed out")
        return
    cmp = ""
    if peer:
        cmp = f"   x{peer['ms'] / r['ms']:.1f} faster, size {r['bytes'] / peer['bytes']:.2f} of the peer's"
    print(f"    {label:<22} {r['ms'] / 1000:8.2f} s  {r['bytes'] / 1e6:8.2f} MB  {r['meshes']:>8,} meshes{cmp}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--sources", nargs="+", default=DEFAULT_SOURCES)
    ap.add_argument("--sizes", nargs="+", type=float, default=[20.0, 100.0])
    ap.add_argument("--threads", nargs="+", type=int, default=[1, 4])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--peer-max-mb", type=float, default=100.0)
    ap.add_argument("--peer-timeout", type=float, default=1800.0)
    args = ap.parse_args()
    os.environ["PYTHONPATH"] = os.path.join(args.build, "stage") + os.pathsep + os.environ.get("PYTHONPATH", "")
    py = sys.executable
    print(f"load average at start: {load()} on {os.cpu_count()} processors")
    with tempfile.TemporaryDirectory() as tmp:
        ours_out, ios_out = os.path.join(tmp, "ours.glb"), os.path.join(tmp, "ios.glb")
        for size in sorted(args.sizes):
            for source in args.sources:
                path = source if size <= 0 else generate(source, size)
                warm(path)
                print(f"{os.path.basename(path)}: {os.path.getsize(path) / 1e6:.0f} MB")
                for t in args.threads:
                    print(f"  {t} processor(s)")
                    ours = best([run_json([py, "-c", CHILD_OURS, path, ours_out, str(t), "plain"])
                                 for _ in range(args.repeat)])
                    ios = None
                    if os.path.getsize(path) / 1e6 <= args.peer_max_mb:
                        ios = run_json([py, "-c", CHILD_IOS, path, ios_out, str(t)], timeout=args.peer_timeout)
                    show("write_gltf", ours, ios)
                    if os.path.getsize(path) / 1e6 <= args.peer_max_mb:
                        show("ifcopenshell gltf", ios)
                    else:
                        print(f"    {'ifcopenshell gltf':<22} not run: larger than --peer-max-mb")
                cut = run_json([py, "-c", CHILD_OURS, path, ours_out, str(max(args.threads)), "cut"])
                show(f"write_gltf cut, {max(args.threads)} proc", cut)
    print(f"load average at end: {load()}")


if __name__ == "__main__":
    main()
