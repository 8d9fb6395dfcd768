"""How long a fork waits beside threads at work: eight Python threads call one function in a loop,
the main thread forks every 30 ms (the child leaves at once) and times each os.fork(). Prints the
median, p90, p99 and largest wait of each mix, in milliseconds, twice: until os.fork() returns in
the parent, and until the child runs (its first instant, which it sends back through a pipe).

A fork waits for the work each thread is in to reach a point where it holds no lock (see the
README's table of every wait), then for the C library's locks and the copy of the address space.
The parent's figure holds one more wait: Python holds the interpreter lock across fork(), and the
threads that wanted it meanwhile take it before os.fork() returns, each for as long as it holds it
(a call building its result, extract_meshes' above all). The child's figure leaves that wait out,
and holds the child's own start instead.

    PYTHONPATH=build/stage .venv/bin/python bench/bench_fork_wait.py [--model M] [--forks 300] [--mix bundle]

A model of 20 MB or more (a tiled one) shows the long waits; the duplex model, the default, only
the short ones.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

CHILD = r"""
import json, os, shutil, struct, sys, threading, time
import pyarrow  # noqa: F401 - Arrow's own state is forked too
import brenlow._core as core
model, folder, mix, forks, threads = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
stop = threading.Event()
calls = {
    "bundle": lambda k: core.bundle(model, os.path.join(folder, f"b.{k}")),
    "extract_meshes": lambda k: core.extract_meshes(model),
    "extract_meshes_cut": lambda k: core.extract_meshes(model, cut_openings=True),
    "index_ifc": lambda k: core.index_ifc(model),
    "extract_all": lambda k: core.extract_all(model),
    "mesh_qto": lambda k: core.mesh_qto(model),
    "write_gltf": lambda k: core.write_gltf(model, os.path.join(folder, f"m.{k}.glb")),
}

def busy(k):
    while not stop.is_set():
        calls[mix](k)

workers = [threading.Thread(target=busy, args=(k,), daemon=True) for k in range(threads)]
for t in workers:
    t.start()
time.sleep(1.0)  # every thread at work
waits, made = [], []
first_instant, told = os.pipe()
for _ in range(forks):
    time.sleep(0.03)
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os.write(told, struct.pack("d", time.perf_counter()))
        os._exit(0)
    waits.append((time.perf_counter() - start) * 1000.0)
    made.append((struct.unpack("d", os.read(first_instant, 8))[0] - start) * 1000.0)
    os.waitpid(pid, 0)
stop.set()
for t in workers:
    t.join()
print(json.dumps([waits, made]))
"""


def quantile(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", default=os.path.join(ROOT, "..", "shared", "testdata", "ifc", "duplex.ifc"))
    ap.add_argument("--mix", action="append", help="bundle, extract_meshes, extract_meshes_cut, index_ifc, extract_all, "
                    "mesh_qto, write_gltf (default: the first three)")
    ap.add_argument("--forks", type=int, default=300)
    ap.add_argument("--threads", type=int, default=8)
    args = ap.parse_args()
    for mix in args.mix or ["bundle", "extract_meshes", "extract_meshes_cut"]:
        with tempfile.TemporaryDirectory() as folder:
            r = subprocess.run([sys.executable, "-c", CHILD, args.model, folder, mix, str(args.forks),
                                str(args.threads)], capture_output=True, text=True, timeout=3600)
        if r.returncode != 0:
            print(f"{mix}: failed\n{r.stderr[-2000:]}")
            continue
        waits, made = json.loads(r.stdout.strip().splitlines()[-1])

        def figures(xs):
            return (f"median {quantile(xs, 0.5):.1f} ms, p90 {quantile(xs, 0.9):.1f}, p99 {quantile(xs, 0.99):.1f}, "
                    f"max {max(xs):.1f}")

        print(f"{mix:20s} beside {args.threads} threads, {len(waits)} forks: {figures(waits)}; "
              f"until the child runs: {figures(made)}", flush=True)


if __name__ == "__main__":
    main()
