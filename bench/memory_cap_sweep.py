#!/usr/bin/env python3
"""Run the mesh jobs (or bundle) under caps on the address space and count how each run ends.

Each run is a fresh interpreter that caps its address space (RLIMIT_AS, as `ulimit -v` sets it)
at a number of MiB above what it already holds (random in --lo..--hi, or each of --caps in turn),
makes one call, lifts the cap and makes the same call again. A run ends in one of: the right result, MemoryError, another exception, a wrong
result (capped or after the cap was lifted), or death by a signal. Several builds can be swept
side by side on the same caps (label=path of an importable stage folder):

    python bench/gen_steel.py --products 4000 --booleans --distinct-members -o bench/out/steel_b.ifc
    python bench/memory_cap_sweep.py --model bench/out/steel_b.ifc --runs 400 --lo 94 --hi 460 \\
        --build new=build/stage --build old=/path/to/other/build/stage

clash of a bundle folder (given as --model) under caps:

    python bench/memory_cap_sweep.py --model /path/to/bundle --function clash --lo 0 --hi 60 \\
        --runs 400 --build new=build/stage --build old=/path/to/other/build/stage

Bundle under caps around the memory its threads take, on one CPU, counted per cap:

    python bench/memory_cap_sweep.py --model /path/to/duplex.ifc --function bundle --cpus 1 \
        --caps 28,28.5,29,29.5,30 --runs 80 --build new=build/stage
"""
from __future__ import annotations

import argparse
import collections
import concurrent.futures
import os
import pickle
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

from pass_fixtures import CAP_HELPERS  # noqa: E402

CHILD = CAP_HELPERS + r"""
import hashlib, os, pickle, resource, sys
import brenlow._core as core

fn, model, out, cap_mb = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]


def set_cap(cap_mb):
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + int(float(cap_mb) * 2**20), hard))
    return soft, hard


def plain(v):
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items() if not k.endswith("_ms")}
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, str):
        # A bundle's result names its folder, new for every run.
        return v.replace(out, "<out>")
    return v


def file_digest(path):
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".parquet"):
        # The column data, before the footer: the footer holds the token of the bundle call.
        data = data[:len(data) - 8 - int.from_bytes(data[-8:-4], "little")]
    return hashlib.sha256(data).hexdigest()


def digest(v):
    # Taken with the cap lifted: the copies made here are no part of the call.
    if fn == "write_gltf":
        return file_digest(os.path.join(out, "m.glb"))
    if fn == "bundle":
        v = (v, [file_digest(os.path.join(out, name)) for name in ("instances.parquet", "representations.parquet")])
    return hashlib.sha256(pickle.dumps(plain(v))).hexdigest()


calls = {
    "extract_meshes": lambda: core.extract_meshes(model, cut_openings=True),
    "mesh_qto": lambda: core.mesh_qto(model, cut_openings=True),
    "write_gltf": lambda: core.write_gltf(model, os.path.join(out, "m.glb"), cut_openings=True),
    "sample_point_cloud": lambda: core.sample_point_cloud(model, 20.0, 7),
    "bundle": lambda: core.bundle(model, out),
    # --model is then a bundle folder.
    "clash": lambda: core.clash(model, 0.01, write_parquet=False),
}
capped = None
if cap_mb != "none":
    soft, hard = set_cap(cap_mb)
    try:
        capped = ("ok", calls[fn]())
    except MemoryError as e:
        capped = ("MemoryError", str(e))
    except BaseException as e:
        capped = ("other", f"{type(e).__name__}: {e}")
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    if capped[0] == "ok":
        capped = ("ok", digest(capped[1]))
after = digest(calls[fn]())
sys.stdout.buffer.write(pickle.dumps((capped, after)))
"""

FUNCTIONS = ["extract_meshes", "mesh_qto", "write_gltf", "sample_point_cloud"]


def run(stage, fn, model, cap, root, cpus=None):
    out = tempfile.mkdtemp(dir=root)
    env = dict(os.environ, PYTHONPATH=stage)
    pre = f"import os; os.sched_setaffinity(0, {set(cpus)!r})\n" if cpus else ""
    r = subprocess.run([sys.executable, "-c", pre + CHILD, fn, model, out, str(cap)],
                       env=env, capture_output=True, timeout=600)
    if r.returncode != 0:
        return ("died" if r.returncode < 0 else "exit", r.returncode, r.stderr.decode(errors="replace")[-400:])
    return ("done", pickle.loads(r.stdout), None)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", required=True)
    ap.add_argument("--build", action="append", required=True, help="label=stage folder")
    ap.add_argument("--runs", type=int, default=400, help="runs per build, spread over the calls")
    ap.add_argument("--function", action="append", choices=FUNCTIONS + ["bundle", "clash"],
                    help="the calls to sweep (default: the four mesh jobs)")
    ap.add_argument("--caps", help="comma-separated caps in MiB, swept in turn (counts per cap) "
                    "in place of random caps in --lo..--hi")
    ap.add_argument("--cpus", type=int, help="pin each run to this many CPUs")
    ap.add_argument("--lo", type=int, default=94, help="smallest cap, MiB above the interpreter")
    ap.add_argument("--hi", type=int, default=460, help="largest cap, MiB above the interpreter")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=3)
    args = ap.parse_args()
    builds = dict(b.split("=", 1) for b in args.build)
    rng = random.Random(args.seed)
    functions = args.function or FUNCTIONS
    if args.caps:
        caps = args.caps.split(",")
        plan = [(functions[i % len(functions)], caps[i // len(functions) % len(caps)]) for i in range(args.runs)]
    else:
        plan = [(functions[i % len(functions)], rng.randint(args.lo, args.hi)) for i in range(args.runs)]
    allowed = sorted(os.sched_getaffinity(0))

    def cpus_for(i):
        if not args.cpus:
            return None
        return [allowed[(i * args.cpus + k) % len(allowed)] for k in range(args.cpus)]

    with tempfile.TemporaryDirectory() as root, concurrent.futures.ThreadPoolExecutor(args.jobs) as ex:
        for label, stage in builds.items():
            stage = os.path.abspath(stage)
            reference = {fn: run(stage, fn, os.path.abspath(args.model), "none", root) for fn in functions}
            for fn, ref in reference.items():
                if ref[0] != "done":
                    sys.exit(f"{label}: {fn} uncapped: {ref}")
            reference = {fn: ref[1][1] for fn, ref in reference.items()}
            jobs = [ex.submit(run, stage, fn, os.path.abspath(args.model), cap, root, cpus_for(i))
                    for i, (fn, cap) in enumerate(plan)]
            counts = collections.defaultdict(collections.Counter)
            per_cap = collections.defaultdict(collections.Counter)
            notes = []
            for (fn, cap), job in zip(plan, jobs):
                kind, value, err = job.result()
                per_cap[cap][f"{kind} {value}" if kind != "done" else "ok" if value[0] is None or value[0][0] == "ok" else value[0][0]] += 1
                if kind != "done":
                    counts[fn][f"{kind} {value}"] += 1
                    notes.append(f"  {fn} cap {cap} MiB: {kind} {value}: {err.strip().splitlines()[-1:] if err else ''}")
                    continue
                (ck, cv), after = value
                if after != reference[fn]:
                    counts[fn]["wrong after"] += 1
                    notes.append(f"  {fn} cap {cap} MiB: wrong result after the cap was lifted")
                elif ck == "ok":
                    counts[fn]["ok" if cv == reference[fn] else "wrong"] += 1
                    if cv != reference[fn]:
                        notes.append(f"  {fn} cap {cap} MiB: wrong result under the cap")
                elif ck == "MemoryError" and cv == f"out of memory in {fn}()":
                    counts[fn]["MemoryError"] += 1
                else:
                    counts[fn][ck] += 1
                    notes.append(f"  {fn} cap {cap} MiB: {ck}: {cv}")
            total = sum(counts.values(), collections.Counter())
            deaths = sum(n for k, n in total.items() if k.startswith("died"))
            span = f"caps {args.caps}" if args.caps else f"caps {args.lo}..{args.hi}"
            print(f"{label}: {args.runs} runs, {span} MiB, {deaths} deaths")
            for fn in functions:
                print(f"  {fn:20s} " + ", ".join(f"{k}: {n}" for k, n in sorted(counts[fn].items())))
            if args.caps:
                for cap in caps:
                    print(f"  cap {cap:>8s} MiB: " + ", ".join(f"{k}: {n}" for k, n in sorted(per_cap[cap].items())))
            for line in notes:
                print(line)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
