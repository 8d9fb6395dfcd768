#!/usr/bin/env python3
"""Benchmark of model reading: index_ifc against the floor and the peer.

For each size (default 100 MB, 500 MB and 1 GB) it generates a tiled model with gen_model.py
(kept in bench/out/), warms the page cache, and measures, each in its own subprocess so that peak
memory is per measurement (best of --repeat runs):

  index_ifc           brenlow._core.index_ifc on every processor (or the C++ probe when the
                      module is not importable)
  index_ifc, 1 core   the same, the process bound to one processor (taskset)
  ';' pass            one pass over the same mapped bytes that only counts ';' (C++ probe)
  ';' pass, pool      the same count in pieces on every pool thread: the floor of a scan in pieces
  table               the EntityTable scan (C++ probe), for reference
  ifcopenshell.open, when importable and the model is at most --peer-max-mb

and prints time, MB/s, the ratios to the ';' passes, and peak resident memory beyond the
process's start and beyond the mapped file; then how the time grows with the size, and (with
--scaling) index_ifc of the largest model on 1, 2, 4 and 8 processors. The load average before
and after is printed too: on a shared machine, read the best-of figures with it.

    python bench/bench_index.py --build build
    python bench/bench_index.py --sizes 100,1000 --repeat 7 --scaling
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

CHILD_INDEX = r"""
import json, os, resource, sys, time
sys.path.insert(0, sys.argv[2]) if sys.argv[2] else None
import brenlow._core as core
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
cpu0 = time.process_time()
t0 = time.perf_counter()
r = core.index_ifc(sys.argv[1])
wall = (time.perf_counter() - t0) * 1000.0
cpu = (time.process_time() - cpu0) * 1000.0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"ms": wall, "cpu_ms": cpu, "scan_ms": r["open_ms"] + r["index_ms"], "marshal_ms": r["marshal_ms"],
                  "products": len(r["products"]["step_id"]), "size": r["size_bytes"],
                  "rss_before_kb": before, "peak_rss_kb": peak}))
"""

CHILD_PEER = r"""
import json, resource, sys, time
limit = int(sys.argv[2]) * 1024 * 1024
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
import ifcopenshell
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
f = ifcopenshell.open(sys.argv[1])
n = len(f.by_type("IfcProduct"))
wall = (time.perf_counter() - t0) * 1000.0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"ms": wall, "products": n, "rss_before_kb": before, "peak_rss_kb": peak}))
"""


def run_json(cmd: list[str], timeout: float | None = None) -> dict | None:
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": f"timed out after {timeout:.0f} s"}
    lines = [l for l in out.stdout.splitlines() if l.startswith("{")]
    if out.returncode != 0 or not lines:
        return {"error": (out.stderr.strip().splitlines() or ["exit %d" % out.returncode])[-1]}
    return json.loads(lines[-1])


def best(runs: list[dict], key: str) -> dict:
    ok = [r for r in runs if r and "error" not in r]
    return min(ok, key=lambda r: r[key]) if ok else runs[-1]


def module_importable(stage: str) -> bool:
    code = "import sys; sys.path.insert(0, sys.argv[1]) if sys.argv[1] else None; import brenlow._core"
    return subprocess.run([sys.executable, "-c", code, stage], capture_output=True).returncode == 0


def peer_importable() -> bool:
    return subprocess.run([sys.executable, "-c", "import ifcopenshell"], capture_output=True).returncode == 0


def pinned(cmd: list[str], cpus: str | None) -> list[str]:
    """The command bound to the processors `cpus` (taskset's list form), or as it is."""
    return ["taskset", "-c", cpus] + cmd if cpus else cmd


def first_cpus(n: int) -> str:
    cpus = sorted(os.sched_getaffinity(0))[:n]
    return ",".join(map(str, cpus))


def load() -> str:
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def warm(path: str) -> None:
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build directory (tools/, stage/)")
    ap.add_argument("--probe", default=None, help="the index_probe tool (default: <build>/tools/index_probe)")
    ap.add_argument("--stage", default=None, help="the staged package (default: <build>/stage)")
    ap.add_argument("--sizes", default="100,500,1000", help="model sizes in MB, comma separated")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--source", default=None, help="model to tile (gen_model.py's default otherwise); "
                    "bench/gen_steel.py writes a product-dense one")
    ap.add_argument("--peer-max-mb", type=float, default=500, help="largest model given to ifcopenshell")
    ap.add_argument("--peer-timeout", type=float, default=900)
    ap.add_argument("--peer-mem-mb", type=int, default=12288, help="address-space cap of the peer process")
    ap.add_argument("--scaling", action="store_true", help="index_ifc of the largest model on 1, 2, 4, 8 processors")
    args = ap.parse_args()

    probe = args.probe or os.path.join(args.build, "tools", "index_probe")
    if not os.path.exists(probe):
        sys.exit(f"{probe} not found: build the tools first (cmake --build {args.build} --target index_probe)")
    stage = args.stage or os.path.join(args.build, "stage")
    use_module = module_importable(stage if os.path.isdir(stage) else "")
    use_peer = peer_importable()
    print(f"index_ifc through: {'brenlow._core (Python)' if use_module else 'the C++ probe'}; "
          f"ifcopenshell: {'yes' if use_peer else 'not importable'}")

    print(f"{os.cpu_count()} processors, {len(os.sched_getaffinity(0))} usable; {load()}")

    def index_runs(path: str, cpus: str | None) -> dict:
        if use_module:
            return best([run_json(pinned([sys.executable, "-c", CHILD_INDEX, path, stage], cpus))
                         for _ in range(args.repeat)], "ms")
        runs = [run_json(pinned([probe, "index", path], cpus)) for _ in range(args.repeat)]
        for r in runs:
            if r and "error" not in r:
                r["ms"] = r["scan_ms"] = r["open_ms"] + r["index_ms"]
        return best(runs, "ms")

    rows = []
    paths = []
    for size in [float(s) for s in args.sizes.split(",")]:
        stem = os.path.splitext(os.path.basename(args.source))[0] if args.source else "model"
        path = os.path.join(HERE, "out", f"{stem}_{int(size)}mb.ifc")
        if not os.path.exists(path):
            gen = [sys.executable, os.path.join(HERE, "gen_model.py"), "--size-mb", str(size), "-o", path]
            if args.source:
                gen += ["--source", args.source]
            subprocess.run(gen, check=True)
        paths.append(path)
        size_b = os.path.getsize(path)
        warm(path)

        idx = index_runs(path, None)
        one = index_runs(path, first_cpus(1))
        semi = best([run_json([probe, "semicolons", path]) for _ in range(args.repeat)], "ms")
        semi_pool = best([run_json([probe, "semicolons_pool", path]) for _ in range(args.repeat)], "ms")
        table = best([run_json([probe, "table", path]) for _ in range(args.repeat)], "ms")
        peer = None
        if use_peer and size <= args.peer_max_mb:
            peer = run_json([sys.executable, "-c", CHILD_PEER, path, str(args.peer_mem_mb)], timeout=args.peer_timeout)
        rows.append((size_b, idx, one))

        mb = size_b / 1e6

        def line(name: str, r: dict | None) -> str:
            if r is None:
                return f"  {name:<20} skipped"
            if "error" in r:
                return f"  {name:<20} {r['error']}"
            extra_kb = r["peak_rss_kb"] - r["rss_before_kb"]
            beyond_map = extra_kb * 1024 - size_b
            return (f"  {name:<20} {r['ms']:10.1f} ms {mb / (r['ms'] / 1000):9.1f} MB/s   peak RSS +{extra_kb / 1024:8.1f} MB"
                    f"  (beyond the mapped file: {beyond_map / 1e6:+8.1f} MB = {beyond_map / size_b:+.2f}x file)")

        def ok(*rs: dict | None) -> bool:
            return all(r is not None and "error" not in r for r in rs)

        print(f"\n{os.path.basename(path)}: {mb:.1f} MB")
        print(line("index_ifc", idx))
        if "scan_ms" in idx:
            print(f"  {'':<20} scan {idx['scan_ms']:.1f} ms ({mb / (idx['scan_ms'] / 1000):.1f} MB/s), "
                  f"marshal {idx.get('marshal_ms', 0):.1f} ms, {idx['products']} products, "
                  f"{idx['cpu_ms']:.0f} ms of processor time = {idx['cpu_ms'] / idx['ms']:.1f} processors busy")
        print(line("index_ifc, 1 core", one))
        if ok(one) and "cpu_ms" in one:
            print(f"  {'':<20} {one['cpu_ms']:.0f} ms of processor time")
        print(line("';' pass", semi))
        print(line("';' pass, pool", semi_pool))
        print(line("entity table", table))
        print(line("ifcopenshell.open", peer) if use_peer else "  ifcopenshell.open    not importable")
        if ok(idx, semi_pool):
            print(f"  index_ifc / ';' pass on the pool: {idx['ms'] / semi_pool['ms']:.2f}x (target <= 3x)")
        if ok(idx):
            print(f"  index_ifc on every core: {mb / idx['ms']:.2f} GB/s (target >= 2 GB/s at 1 GB)")
        if ok(one):
            print(f"  index_ifc on one core: {mb / one['ms']:.2f} GB/s (target >= 1 GB/s)")
        if ok(idx, one):
            print(f"  every core / one core: {one['ms'] / idx['ms']:.2f}x faster")
        if peer and ok(peer, idx):
            print(f"  ifcopenshell.open / index_ifc: {peer['ms'] / idx['ms']:.1f}x (target >= 15x)")

    for name, k in (("every core", 1), ("one core", 2)):
        good = [(row[0], row[k]) for row in rows if "error" not in row[k]]
        if len(good) >= 2:
            (s0, r0), (s1, r1) = good[0], good[-1]
            t, z = r1["ms"] / r0["ms"], s1 / s0
            print(f"\nlinearity, {name}: time ratio {t:.2f} for a size ratio {z:.2f}: "
                  f"{t / z:.2f}x of linear (target <= 1.1x)")
            if "cpu_ms" in r0 and "cpu_ms" in r1:
                c = r1["cpu_ms"] / r0["cpu_ms"]
                print(f"  in processor time: ratio {c:.2f}, {c / z:.2f}x of linear")

    if args.scaling and paths:
        path = paths[-1]
        mb = os.path.getsize(path) / 1e6
        print(f"\nscaling, {os.path.basename(path)}:")
        base = None
        for n in (1, 2, 4, 8):
            if n > len(os.sched_getaffinity(0)):
                break
            r = index_runs(path, first_cpus(n))
            if "error" in r:
                print(f"  {n} cores: {r['error']}")
                continue
            base = base or r["ms"]
            busy = f", {r['cpu_ms'] / r['ms']:.1f} processors busy" if "cpu_ms" in r else ""
            print(f"  {n} cores: {r['ms']:8.1f} ms {mb / r['ms']:6.2f} GB/s  speed-up {base / r['ms']:.2f}x{busy}")
    print(f"\n{load()}")


if __name__ == "__main__":
    main()
