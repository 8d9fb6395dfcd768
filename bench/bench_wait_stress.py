"""The long run of the stress of every wait (tests/wait_stress.py): many seeds, a minute each by
default, on the duplex model where it is present. Prints each run's actions and any hang with
every thread's stack.

    PYTHONPATH=build/stage .venv/bin/python bench/bench_wait_stress.py [--seeds 1 2 ...] [--seconds 60]

With --forked-bundles N, the long run of one mix instead: pyarrow imported, threads bundling in
loops, the main thread forking N times at random moments, and each child bundling itself. Every
child is watched: one that dies (shown with the signal, and its core where the shell allows one)
or hangs (shown with its native stack) is counted; the run prints the counts per seed.

    PYTHONPATH=build/stage .venv/bin/python bench/bench_wait_stress.py --forked-bundles 3000 --seeds 1 2
"""
import argparse
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import pass_fixtures  # noqa: E402
import wait_stress  # noqa: E402

FORKED_BUNDLES = pass_fixtures.REAP + r"""
import os, random, shutil, sys, threading, time
import pyarrow  # noqa: F401 - Arrow's own state is forked too
import brenlow._core as core
model, folder, forks, seed, threads = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
stop = threading.Event()

def busy(k):
    while not stop.is_set():
        core.bundle(model, os.path.join(folder, f"parent.{k}"))

for k in range(threads):
    threading.Thread(target=busy, args=(k,), daemon=True).start()
rng = random.Random(seed)
died = hung = 0
for n in range(forks):
    time.sleep(rng.uniform(0, 0.003))
    pid = in_child(lambda: core.bundle(model, os.path.join(folder, f"child.{n}")))
    code = reap(pid, 60)
    if code == "hung":
        hung += 1
    elif code != 0:
        died += 1
        how = f"signal {-code}" if code < 0 else f"exit {code}"
        print(f"child {n} (pid {pid}) ended with {how}", flush=True)
    shutil.rmtree(os.path.join(folder, f"child.{n}"), ignore_errors=True)
stop.set()
print(f"{forks} forks: {died} children died, {hung} hung", flush=True)
os._exit(1 if died or hung else 0)
"""


def forked_bundles(args):
    failed = 0
    for seed in args.seeds:
        with tempfile.TemporaryDirectory() as folder:
            p = subprocess.run([sys.executable, "-c", FORKED_BUNDLES, args.model, folder, str(args.forked_bundles),
                                str(seed), str(args.threads)])
            print(f"seed {seed}: exit {p.returncode}", flush=True)
            failed += p.returncode != 0
    print(f"{failed} of {len(args.seeds)} runs failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    ap = argparse.ArgumentParser(add_help=False)
    ap.add_argument("--forked-bundles", type=int, default=0)
    ap.add_argument("--threads", type=int, default=2)
    own, rest = ap.parse_known_args()
    if own.forked_bundles:
        ap2 = argparse.ArgumentParser(description="forks beside bundling threads, each child bundling")
        ap2.add_argument("--forked-bundles", type=int, required=True)
        ap2.add_argument("--threads", type=int, default=2)
        ap2.add_argument("--seeds", type=int, nargs="+", default=[1])
        ap2.add_argument("--model", default=str(wait_stress.SMALL))
        forked_bundles(ap2.parse_args())
    sys.argv[1:] = rest
    wait_stress.main()
