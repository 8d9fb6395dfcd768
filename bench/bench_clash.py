#!/usr/bin/env python3
"""clash on the bundle of a large generated model, against ifcclash on the same model, each run in
its own process with its peak memory.

For each size (--sizes, MB) of the source model tiled by gen_model.py into bench/out/:

  bundle    bundle(path) once, untimed for the comparison (its time is printed)
  ours      clash(bundle_dir) at tolerance 0 and at --tolerance, best of --repeat runs; the
            time inside the call (clash_ms), the whole child's wall time, peak resident memory
  ifcclash  its collision test (allow_touching) and, at --tolerance, its clearance test, one
            run each: the time of Clasher.clash(), which opens the model, meshes it with
            IfcOpenShell and tests; models above --peer-max-mb are not run
The ratio compares like with like as a user sees it: the peer starts from the IFC file, clash from
a bundle that a data pipeline writes once; both are printed, and the ratio with the bundle's own
time added as well.

    python bench/bench_clash.py --sizes 20 50
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

from benchutil import best, load, run_json, warm

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_SOURCE = os.path.join(ROOT, "..", "shared", "testdata", "ifc", "duplex.ifc")

CHILD_BUNDLE = r"""
import json, resource, sys, time
import brenlow._core as core
t0 = time.perf_counter()
r = core.bundle(sys.argv[1], sys.argv[2])
print(json.dumps({"ms": (time.perf_counter() - t0) * 1000, "products": r.get("instances_written"),
                  "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""

CHILD_OURS = r"""
import json, resource, sys, time
import brenlow._core as core
t0 = time.perf_counter()
r = core.clash(sys.argv[1], tolerance_m=float(sys.argv[2]), write_parquet=True)
wall = (time.perf_counter() - t0) * 1000
print(json.dumps({"ms": wall, "clash_ms": r["clash_ms"], "pairs": r["pair_count"],
                  "residuals": r["narrow_phase_residuals"],
                  "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""

CHILD_PEER = r"""
import json, logging, resource, sys, time
from ifcclash.ifcclash import Clasher, ClashSettings


def main():
    path, tol = sys.argv[1], float(sys.argv[2])
    s = ClashSettings()
    s.logger = logging.getLogger("peer")
    s.output = "/dev/null"
    c = Clasher(s)
    cs = {"name": "x", "a": [{"file": path, "mode": "a"}]}
    if tol > 0:
        cs.update(mode="clearance", clearance=tol, check_all=True)
    else:
        cs.update(mode="collision", allow_touching=True)
    c.clash_sets = [cs]
    t0 = time.perf_counter()
    c.clash()
    print(json.dumps({"ms": (time.perf_counter() - t0) * 1000, "pairs": len(cs["clashes"]),
                      "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))


if __name__ == "__main__":
    main()
"""


def generate(source: str, size_mb: float) -> str:
    name = os.path.splitext(os.path.basename(source))[0]
    out = os.path.join(HERE, "out", f"{name}_{int(size_mb)}mb.ifc")
    if not os.path.exists(out):
        os.makedirs(os.path.dirname(out), exist_ok=True)
        subprocess.run([sys.executable, os.path.join(HERE, "gen_model.py"), "--source", source,
                        "--size-mb", str(size_mb), "-o", out], check=True)
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--source", default=DEFAULT_SOURCE)
    ap.add_argument("--sizes", type=float, nargs="+", default=[20.0])
    ap.add_argument("--tolerance", type=float, default=0.01)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--peer-max-mb", type=float, default=60.0)
    args = ap.parse_args()
    os.environ["PYTHONPATH"] = os.path.join(args.build, "stage")
    py = sys.executable
    print(f"load average: {load()}")
    for size in args.sizes:
        path = generate(args.source, size)
        warm(path)
        mb = os.path.getsize(path) / 1e6
        with tempfile.TemporaryDirectory() as tmp:
            bundle_dir = os.path.join(tmp, "m.bundle")
            b = run_json([py, "-c", CHILD_BUNDLE, path, bundle_dir])
            if not b:
                print(f"{os.path.basename(path)}: bundle failed")
                continue
            print(f"{os.path.basename(path)} ({mb:.1f} MB, {b['products']} products): "
                  f"bundle {b['ms']:.0f} ms, peak {b['peak_mb']:.0f} MB")
            for tol in (0.0, args.tolerance):
                o = best([run_json([py, "-c", CHILD_OURS, bundle_dir, str(tol)]) for _ in range(args.repeat)])
                p = None
                if mb <= args.peer_max_mb:
                    p = run_json([py, "-c", CHILD_PEER, path, str(tol)], timeout=3600)
                label = "hard" if tol == 0 else f"tolerance {tol:g}"
                if o:
                    print(f"  clash {label:<16} {o['ms']:9.0f} ms (in call {o['clash_ms']:.0f} ms), "
                          f"{o['pairs']} pairs, {o['residuals']} residuals, peak {o['peak_mb']:.0f} MB")
                if p:
                    print(f"  ifcclash {label:<13} {p['ms']:9.0f} ms, {p['pairs']} pairs, "
                          f"peak {p['peak_mb']:.0f} MB")
                if o and p:
                    print(f"    ratio {p['ms'] / o['ms']:.1f}x; with the bundle's time added "
                          f"{p['ms'] / (o['ms'] + b['ms']):.1f}x")
            print(json.dumps({"size_mb": mb, "bundle_ms": b["ms"]}))


if __name__ == "__main__":
    main()
