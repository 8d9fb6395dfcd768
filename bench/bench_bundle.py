#!/usr/bin/env python3
"""The Parquet substrate bundle against the two calls whose work it joins.

For each size (--sizes, MB) and source model (--sources, tiled by gen_model.py into bench/out/),
each measurement in its own process, best of --repeat runs:

  bundle        bundle(path, out_dir): wall time, its stage timings (open; the context build and the
                mesh pass with the Parquet writing, which run side by side, so the two overlap),
                rows, file sizes and peak memory (the process's RSS high-water mark, the mapped
                model's pages included)
  extract_all   extract_all(path) on the same file
  meshes        extract_meshes(path) on the same file
  mesh_qto      mesh_qto(path) on the same file: the bundle measures every product's mesh as
                mesh_qto does
  ratio         bundle / (extract_all + extract_meshes + mesh_qto); the target is at most 1.2 (the
                ratio to extract_all + extract_meshes alone is printed beside it)

With --profile, one more bundle run under `perf record` (when perf is installed) prints the
heaviest symbols; without perf the stage timings are the profile.

    python bench/bench_bundle.py --build build --sizes 100
    python bench/bench_bundle.py --sizes 20 --sources ../shared/testdata/ifc/duplex.ifc --profile
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

from benchutil import best, load, run_json, warm

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TESTDATA = os.path.join(ROOT, "..", "shared", "testdata", "ifc")
DEFAULT_SOURCES = [os.path.join(TESTDATA, n) for n in ("AC20-FZK-Haus.ifc", "duplex.ifc")]

CHILD = r"""
import json, os, resource, sys, time
if sys.argv[4]:
    sys.path.insert(0, sys.argv[4])
import brenlow._core as core
path, job, out = sys.argv[1], sys.argv[2], sys.argv[3]
t0 = time.perf_counter()
if job == "bundle":
    r = core.bundle(path, out)
    ms = (time.perf_counter() - t0) * 1000
    res = {k: v for k, v in r.items() if k.endswith("_ms") or k.endswith("_rows") or k.endswith("_bytes")
           or k in ("instances_written", "unique_reps_written", "products_seen", "triangles")}
elif job == "extract_all":
    r = core.extract_all(path)
    ms = (time.perf_counter() - t0) * 1000
    res = {"rows": sum(len(r[k]["guid"]) for k in ("psets", "quantities", "materials", "classifications"))}
elif job == "qto":
    r = core.mesh_qto(path)
    ms = (time.perf_counter() - t0) * 1000
    res = {}
else:
    r = core.extract_meshes(path)
    ms = (time.perf_counter() - t0) * 1000
    res = {"meshes": len(r["guid"]), "triangles": sum(r["triangle_count"])}
res["ms"] = ms
res["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
print(json.dumps(res))
"""


def generated(source: str, size_mb: float) -> str:
    stem = os.path.splitext(os.path.basename(source))[0]
    path = os.path.join(HERE, "out", f"{stem}_{int(size_mb)}mb.ifc")
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run([sys.executable, os.path.join(HERE, "gen_model.py"), "--source", source, "--size-mb",
                        str(size_mb), "-o", path], check=True)
    return path


def measure(path: str, job: str, stage: str, repeat: int, out: str) -> dict | None:
    runs = []
    for _ in range(repeat):
        runs.append(run_json([sys.executable, "-c", CHILD, path, job, out, stage]))
        shutil.rmtree(out, ignore_errors=True)
    return best(runs)


def profile(path: str, stage: str, out: str) -> None:
    if not shutil.which("perf"):
        print("  profile: perf is not installed; the stage timings above are the profile")
        return
    data = os.path.join(out + ".perf.data")
    env = dict(os.environ)
    subprocess.run(["perf", "record", "-g", "-o", data, "--", sys.executable, "-c", CHILD, path, "bundle", out,
                    stage], capture_output=True, env=env)
    rep = subprocess.run(["perf", "report", "-i", data, "--no-children", "--stdio", "--percent-limit", "2"],
                         capture_output=True, text=True)
    lines = [ln for ln in rep.stdout.splitlines() if ln.strip() and not ln.startswith("#") and "%" in ln]
    print("  profile (perf, self time >= 2%):")
    for ln in lines[:25]:
        print("   ", ln.strip()[:140])
    shutil.rmtree(out, ignore_errors=True)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder (its stage/ is imported)")
    ap.add_argument("--sizes", type=float, nargs="+", default=[100.0])
    ap.add_argument("--sources", nargs="+", default=DEFAULT_SOURCES)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--profile", action="store_true")
    args = ap.parse_args()
    stage = os.path.join(os.path.abspath(args.build), "stage")
    results = []
    with tempfile.TemporaryDirectory(prefix="bench_bundle_") as tmp:
        out = os.path.join(tmp, "b")
        for size in args.sizes:
            for source in args.sources:
                path = generated(source, size)
                warm(path)
                print(f"{os.path.basename(path)} ({os.path.getsize(path) / 1e6:.0f} MB), load {load()}")
                b = measure(path, "bundle", stage, args.repeat, out)
                x = measure(path, "extract_all", stage, args.repeat, out)
                m = measure(path, "meshes", stage, args.repeat, out)
                q = measure(path, "qto", stage, args.repeat, out)
                if not (b and x and m):
                    print("  a run failed")
                    continue
                ratio = b["ms"] / (x["ms"] + m["ms"])
                print(f"  bundle       {b['ms']:9.0f} ms  peak {b['peak_rss_mb']:7.0f} MB  "
                      f"(open {b['open_ms']:.0f}; context {b['bundle_ms']:.0f} beside pass {b['stream_ms']:.0f}"
                      f" of which table {b['entity_table_build_ms']:.0f})")
                print(f"               {b['instances_written']} instances, {b['unique_reps_written']} reps, "
                      f"{b['pset_rows']} pset rows; instances {b['instances_parquet_bytes'] / 1e6:.1f} MB, "
                      f"representations {b['representations_parquet_bytes'] / 1e6:.1f} MB")
                print(f"  extract_all  {x['ms']:9.0f} ms  peak {x['peak_rss_mb']:7.0f} MB")
                print(f"  meshes       {m['ms']:9.0f} ms  peak {m['peak_rss_mb']:7.0f} MB")
                print(f"  ratio bundle / (extract_all + extract_meshes) = {ratio:.2f}")
                entry = {"model": os.path.basename(path), "bundle": b, "extract_all": x, "meshes": m, "ratio": ratio}
                if q:
                    with_qto = b["ms"] / (x["ms"] + m["ms"] + q["ms"])
                    print(f"  mesh_qto     {q['ms']:9.0f} ms  peak {q['peak_rss_mb']:7.0f} MB; "
                          f"bundle / (extract_all + extract_meshes + mesh_qto) = {with_qto:.2f} (target <= 1.2)")
                    entry.update(mesh_qto=q, ratio_with_qto=with_qto)
                results.append(entry)
                if args.profile:
                    profile(path, stage, out)
    print(json.dumps({"results": results, "load": load()}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
