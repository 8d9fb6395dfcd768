#!/usr/bin/env python3
"""Run every function on several Python threads at once under caps on the address space and count
how the processes end.

Each run is a fresh interpreter that starts 1-8 Python threads (before the cap: the interpreter's
own start of a thread is not what is swept), caps its address space (RLIMIT_AS) at a random number
of KiB above what it holds (--lo..--hi MiB), and lets each thread call four functions at random.
A run ends with every call right (its uncapped result or MemoryError), with a call wrong (another
error, or a different result), dead (a signal, an exit code) or hung. Several builds can be swept
side by side on the same runs (label=path of an importable stage folder):

    python bench/threads_cap_sweep.py --runs 2000 --lo 0 --hi 60 \\
        --build new=build/stage --build old=/path/to/other/build/stage

Only clash, on the bundle of a larger model:

    python bench/threads_cap_sweep.py --function clash --bundle-model ../shared/testdata/ifc/duplex.ifc \\
        --runs 400 --lo 10 --hi 50 --build new=build/stage --build old=/path/to/other/build/stage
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

from test_memory_caps import THREADS_CHILD  # noqa: E402

ROOT = os.path.dirname(HERE)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", default=os.path.join(ROOT, "examples", "sample_house.ifc"),
                    help="a model with the wall 3vB2YO$MX4xv5uCqZZG05x (the example's)")
    ap.add_argument("--ids", default=os.path.join(ROOT, "..", "shared", "testdata", "ids",
                                                  "IDS_SimpleBIM_examples.ids"))
    ap.add_argument("--build", action="append", required=True, help="label=stage folder")
    ap.add_argument("--runs", type=int, default=1000, help="runs per build")
    ap.add_argument("--lo", type=float, default=0, help="smallest cap, MiB above the interpreter")
    ap.add_argument("--hi", type=float, default=60, help="largest cap, MiB above the interpreter")
    ap.add_argument("--function", action="append", help="call only these functions (default: all)")
    ap.add_argument("--bundle-model", help="the model whose bundle clash reads (default: --model)")
    ap.add_argument("--threads", type=int, help="Python threads in every run (default: 1-8 at random)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=4)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    runs = [(rng.randrange(int(args.lo * 1024), int(args.hi * 1024) + 1), args.threads or rng.randint(1, 8), k)
            for k in range(args.runs)]
    root = tempfile.mkdtemp(prefix="threads-cap-sweep-")
    only = [",".join(args.function)] if args.function else []
    for label, stage in (b.split("=", 1) for b in args.build):
        env = dict(os.environ, PYTHONPATH=os.path.abspath(stage))
        bundle = os.path.join(root, label, "bundle")
        subprocess.run([sys.executable, "-c", "import sys, brenlow._core as c; c.bundle(sys.argv[1], sys.argv[2])",
                        args.bundle_model or args.model, bundle], env=env, check=True)

        def run(cap_kib, threads, seed):
            out = tempfile.mkdtemp(dir=os.path.join(root, label))
            try:
                r = subprocess.run([sys.executable, "-c", THREADS_CHILD, args.model, args.ids, bundle, out,
                                    str(cap_kib), str(threads), str(seed)] + only, env=env, capture_output=True,
                                   timeout=300)
            except subprocess.TimeoutExpired:
                return "hung", ""
            if r.returncode != 0:
                last = r.stderr.decode(errors="replace").strip().splitlines()[-1:] or [""]
                return f"died ({r.returncode})", last[0][:120]
            return "lived", pickle.loads(r.stdout)

        reference = run("none", 0, 0)[1]
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as ex:
            ended = list(ex.map(lambda c: run(*c), runs))
        counts = collections.Counter()
        details = collections.Counter()
        for how, got in ended:
            if how != "lived":
                counts[how] += 1
                details[f"{how}: {got}"] += 1
                continue
            wrong = [(name, kind, str(v)[:100]) for name, kind, v in got
                     if not (kind == "ok" and v == reference[name]) and
                     not (kind == "MemoryError" and v in ("", f"out of memory in {name}()"))]
            counts["a call wrong" if wrong else "every call right"] += 1
            for w in wrong:
                details[f"wrong: {w}"] += 1
        threads = args.threads or "1-8"
        print(f"{label}: {args.runs} runs, caps {args.lo}-{args.hi} MiB, {threads} threads: "
              + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
        for text, n in details.most_common(12):
            print(f"  {n:5d}  {text}")


if __name__ == "__main__":
    main()
