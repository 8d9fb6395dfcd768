"""Children forked while threads end: threads that each make one call and end, started all along,
beside a main thread that forks every 0-3 ms; every child makes one call and exits. Counts the
children that did not exit within a generous deadline (hung: shown with their native stacks
through gdb, the first few, then killed) and those that exited with an error.

    PYTHONPATH=build/stage .venv/bin/python bench/bench_fork_thread_ends.py [--forks 20000] [--cpus 3]

The process is pinned to --cpus processors (the pool runs one thread per processor), so that a
sweep leaves the rest of the machine to others.
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

SWEEP = r"""
import os, random, shutil, signal, subprocess, sys, threading, time
import brenlow._core as core
model, forks, threads, deadline, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
rng = random.Random(seed)
stop = threading.Event()
calls = [0]

def one_call():
    core.index_ifc(model)
    calls[0] += 1

def starter():
    # Keeps `threads` threads alive, each making one call and ending.
    alive = []
    while not stop.is_set():
        alive = [t for t in alive if t.is_alive()]
        while len(alive) < threads:
            t = threading.Thread(target=one_call, daemon=True)
            t.start()
            alive.append(t)
        time.sleep(0.0005)

core.index_ifc(model)  # the pool runs in the parent before the forks
threading.Thread(target=starter, daemon=True).start()
pending = {}  # pid -> (fork number, time of the fork)
hung, failed, shown = [], [], 0

def reap(block):
    global shown
    while pending:
        now = time.monotonic()
        for pid, (n, born) in list(pending.items()):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                del pending[pid]
                if os.waitstatus_to_exitcode(status) != 0:
                    failed.append(n)
            elif now - born > deadline:
                del pending[pid]
                hung.append(n)
                if shown < 3 and shutil.which("gdb"):
                    shown += 1
                    stacks = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 30"],
                                            capture_output=True, text=True, timeout=120).stdout
                    print(f"child {n} hung:\n{stacks[-15000:]}", file=sys.stderr, flush=True)
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
        if not block or len(pending) < block:
            return
        time.sleep(0.001)

start = time.monotonic()
for n in range(forks):
    time.sleep(rng.uniform(0, 0.003))
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            core.index_ifc(model)
            code = 0
        finally:
            os._exit(code)
    pending[pid] = (n, time.monotonic())
    reap(16)  # at most 16 children at once
stop.set()
reap(1)
print(f"{forks} forks in {time.monotonic() - start:.0f} s beside {calls[0]} thread calls: "
      f"{len(hung)} hung, {len(failed)} failed", flush=True)
os._exit(0)
"""


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", default=os.path.join(ROOT, "examples", "sample_house.ifc"))
    ap.add_argument("--forks", type=int, default=20000)
    ap.add_argument("--threads", type=int, default=3, help="threads alive at once, each making one call")
    ap.add_argument("--deadline", type=float, default=30.0, help="seconds after which a child is judged hung")
    ap.add_argument("--cpus", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    cpus = sorted(os.sched_getaffinity(0))[:args.cpus]
    pre = f"import os; os.sched_setaffinity(0, {set(cpus)!r})\n"
    r = subprocess.run([sys.executable, "-c", pre + SWEEP, args.model, str(args.forks), str(args.threads),
                        str(args.deadline), str(args.seed)], text=True, capture_output=True)
    sys.stderr.write(r.stderr[-20000:])
    print(r.stdout.strip() or f"the sweep failed ({r.returncode})")


if __name__ == "__main__":
    main()
