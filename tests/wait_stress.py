"""A seeded stress of every wait of the library at once, in one process (with pyarrow imported):
threads calling the long functions (bundles into one shared folder among them, clash on a bundle of
its own) and forking now and then, threads started and ended all along, the main thread forking
(os.fork, a fork Pool, subprocess with a preexec_fn, a SIGALRM handler that forks inside a call),
calling, and taking Ctrl-C and SIGALRM at random moments, and other processes bundling into the
same folder. Forked children call the long functions themselves; each is watched, and one that
hangs is shown with its native stack. A Ctrl-C that raised nothing, in the call or after it, is an
error. Each run is watched too: should it hang, the watchdog prints every thread's stack (Python's,
and the native ones through gdb where it is installed) and the run fails.

    python tests/wait_stress.py --seeds 1 2 3 --seconds 60      (the long run: bench/)
    run(seed, seconds, model, folder) -> summary dict               (the short run: the tests)
"""
import argparse
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pass_fixtures as pf

ROOT = pathlib.Path(__file__).resolve().parent.parent
SMALL = ROOT / "examples" / "sample_house.ifc"
DUPLEX = ROOT.parent / "shared" / "testdata" / "ifc" / "duplex.ifc"

# The process under stress: argv = model, folder, seed, seconds.
STRESSED = r"""
import faulthandler, json, multiprocessing, os, random, shutil, signal, subprocess, sys, threading, time
import pyarrow  # noqa: F401 - Arrow's own state is forked too
import brenlow._core as core

model, folder, seed, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
shared = os.path.join(folder, "shared.bundle")
faulthandler.register(signal.SIGUSR1, all_threads=True)
rng = random.Random(seed)
deadline = time.monotonic() + seconds
counts = {}
errors = []

def count(name):
    counts[name] = counts.get(name, 0) + 1

def timed_out(signum, frame):
    raise TimeoutError

signal.signal(signal.SIGALRM, timed_out)
# Ctrl-C raises KeyboardInterrupt here, also where the run was started with SIGINT ignored (a
# background job): a Ctrl-C that raises nothing is then a lost one.
signal.signal(signal.SIGINT, signal.default_int_handler)

def own(name):
    return os.path.join(folder, f"{name}.{threading.get_ident()}")

# clash reads a bundle of its own, which nothing else in the run writes.
clash_bundle = os.path.join(folder, "clash.bundle")
core.bundle(model, clash_bundle)

CALLS = {
    "clash": lambda: core.clash(clash_bundle, write_parquet=False),
    "extract_meshes": lambda: core.extract_meshes(model, cut_openings=True),
    "index_ifc": lambda: core.index_ifc(model),
    "bundle": lambda: core.bundle(model, shared),
    "sample_point_cloud": lambda: core.sample_point_cloud(model, 5.0, 7),
    "iter_point_cloud": lambda: sum(1 for _ in core.iter_point_cloud(model, 5.0, 7, chunk_points=300)),
    "extract_all": lambda: core.extract_all(model),
    "write_gltf": lambda: core.write_gltf(model, own("m.glb"), cut_openings=True),
    "mesh_qto": lambda: core.mesh_qto(model, cut_openings=True),
}
NAMES = sorted(CALLS)

def native_stacks(pid):
    if not shutil.which("gdb"):
        return "(gdb is not installed: no native stacks)"
    p = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 25"], capture_output=True,
                       text=True, timeout=120)
    return p.stdout[-20000:]

def watch(pid, what, seconds=90):
    # Waits for a forked child; one that has not ended by then is shown with its stacks and killed.
    end = time.monotonic() + seconds
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            code = os.waitstatus_to_exitcode(status)
            if code != 0:
                errors.append(f"{what}: ended with {code}")
            return
        if time.monotonic() > end:
            errors.append(f"{what}: hung {seconds} s; native stacks:\n{native_stacks(pid)}")
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return
        time.sleep(0.005)

def child_calls(r):
    # In a forked child: half the children call one of the long functions at once.
    code = 1
    try:
        if r.random() < 0.5:
            CALLS[r.choice(NAMES)]()
        code = 0
    finally:
        os._exit(code)

def fork_from(r, who):
    pid = os.fork()
    if pid == 0:
        child_calls(r)
    watch(pid, f"a child forked by {who}")

def worker(k):
    r = random.Random(seed * 100 + k)
    while time.monotonic() < deadline:
        if r.random() < 0.1:
            fork_from(r, "a thread in calls")
            count("fork from a thread")
            continue
        name = r.choice(NAMES)
        try:
            CALLS[name]()
            count("thread " + name)
        except BaseException as e:  # noqa: BLE001 - every failure is reported
            errors.append(f"thread {name}: {type(e).__name__}: {e}")
            return

def starter():
    # Starts threads all along, each making one call (the first of its thread) and ending, so that
    # the forks meet threads as they start and end.
    r = random.Random(seed * 100 + 99)
    while time.monotonic() < deadline:
        name = r.choice(["index_ifc", "iter_point_cloud", "sample_point_cloud"])
        t = threading.Thread(target=CALLS[name])
        t.start()
        t.join()
        count("thread started for " + name)

def small_call(_):
    return len(core.index_ifc(model)["products"]["guid"])

def fork():
    fork_from(rng, "the main thread")

def fork_in_a_handler():
    # A SIGALRM handler forks during a call and returns in the child too, where the call goes on
    # without its threads: there it ends with an error at its next stop point.
    name = rng.choice(NAMES)
    parent = os.getpid()
    armed = [True]
    children = []

    def forks(signum, frame):
        if not armed[0] or os.getpid() != parent:
            return
        pid = os.fork()
        if pid == 0:
            signal.setitimer(signal.ITIMER_REAL, 0)
            return
        children.append(pid)

    signal.signal(signal.SIGALRM, forks)
    try:
        signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.0, 0.3))
        try:
            CALLS[name]()
        except BaseException as e:  # noqa: BLE001 - FaultException is not an Exception
            armed[0] = False
            if os.getpid() != parent:
                os._exit(0 if type(e).__name__ == "FaultException" else 1)
            raise
        armed[0] = False
        if os.getpid() != parent:
            os._exit(0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, timed_out)
    for pid in children:
        watch(pid, f"a child forked by a handler in {name}")


def fork_pool():
    with multiprocessing.get_context("fork").Pool(2) as pool:
        try:
            pool.map_async(small_call, range(3)).get(timeout=120)
        except multiprocessing.TimeoutError:
            errors.append("a fork Pool's worker hung")
            pool.terminate()

def preexec():
    p = subprocess.run([sys.executable, "-c", "pass"], preexec_fn=lambda: None, timeout=120)
    if p.returncode != 0:
        errors.append(f"subprocess with a preexec_fn: {p.returncode}")

def interrupted(how):
    name = rng.choice(NAMES)
    delay = rng.uniform(0.0, 0.4)
    sender = None
    phase = "in the call"
    try:
        if how == "alarm":
            signal.setitimer(signal.ITIMER_REAL, delay)
        else:
            sender = threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT))
            sender.start()
        CALLS[name]()
        # The signal still to come is taken here.
        phase = "after the call"
        if sender:
            sender.join()
        while signal.getitimer(signal.ITIMER_REAL)[0] > 0:
            time.sleep(0.005)
        time.sleep(0.05)
        errors.append(f"{how} during {name} raised nothing (lost)")
    except (KeyboardInterrupt, TimeoutError):
        count(f"{how} {phase}")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        if sender:
            sender.cancel()
            sender.join()

ACTIONS = {
    "fork": fork,
    "fork in a handler": fork_in_a_handler,
    "fork Pool": fork_pool,
    "preexec_fn": preexec,
    "Ctrl-C": lambda: interrupted("sigint"),
    "SIGALRM": lambda: interrupted("alarm"),
    "call": lambda: CALLS[rng.choice(NAMES)](),
}

bundlers = [subprocess.Popen([sys.executable, "-c", (
    "import sys, time, brenlow._core as core\n"
    "end = time.monotonic() + float(sys.argv[3])\n"
    "while time.monotonic() < end:\n"
    "    core.bundle(sys.argv[1], sys.argv[2])\n"), model, shared, str(seconds)]) for _ in range(2)]
threads = [threading.Thread(target=worker, args=(k,)) for k in range(3)] + [threading.Thread(target=starter)]
for t in threads:
    t.start()
while time.monotonic() < deadline and not errors:
    action = rng.choice(sorted(ACTIONS))
    try:
        ACTIONS[action]()
        count(action)
    except (KeyboardInterrupt, TimeoutError):
        count(action + " (a late signal)")
    except BaseException as e:  # noqa: BLE001
        errors.append(f"main {action}: {type(e).__name__}: {e}")
for t in threads:
    t.join()
for b in bundlers:
    if b.wait() != 0:
        errors.append(f"a bundling process ended with {b.returncode}")
left = sorted(n for n in (os.listdir(shared) if os.path.isdir(shared) else []) if n not in ("instances.parquet", "representations.parquet", "view.sql"))
if left:
    errors.append(f"left in the shared folder: {left}")
print(json.dumps({"counts": counts, "errors": errors}))
"""


def native_stacks(pid):
    """Every thread's native stack of `pid`, through gdb when it is installed."""
    if not shutil.which("gdb"):
        return "(gdb is not installed: no native stacks)"
    try:
        p = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 30"], capture_output=True,
                           text=True, timeout=120)
        return p.stdout[-60000:]
    except subprocess.TimeoutExpired:
        return "(gdb did not answer)"


def run(seed, seconds, model, folder, slack=240):
    """One watched run; a dict of counts and errors (a hang is an error, with every stack)."""
    # Blocks of 64 KiB count as a Parquet writer's large ones (test builds), so that the small
    # model's bundles meet the wait for another writer's large block too.
    env = dict(os.environ, PYTHONWARNINGS="ignore", BRENLOW_INJECT_LARGE_BLOCK=str(1 << 16))
    p = subprocess.Popen([sys.executable, "-c", STRESSED, str(model), str(folder), str(seed), str(seconds)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True, env=env)
    try:
        out, err = p.communicate(timeout=seconds + slack)
    except subprocess.TimeoutExpired:
        p.send_signal(signal.SIGUSR1)  # Python's stacks, to stderr
        time.sleep(1)
        stacks = native_stacks(p.pid)
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        return {"counts": {}, "errors": [f"seed {seed}: hung {seconds + slack} s",
                                         f"Python stacks:\n{err[-30000:]}", f"native stacks:\n{stacks}"]}
    if p.returncode != 0 or not out.strip():
        return {"counts": {}, "errors": [f"seed {seed}: exit {p.returncode}: {err[-5000:]}"]}
    result = json.loads(out.strip().splitlines()[-1])
    result["errors"] = [f"seed {seed}: {e}" for e in result["errors"]]
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, nargs="+", default=list(range(1, 11)))
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--model", default=str(DUPLEX if DUPLEX.exists() else SMALL))
    args = ap.parse_args()
    failed = 0
    for seed in args.seeds:
        with tempfile.TemporaryDirectory() as folder:
            t0 = time.monotonic()
            r = run(seed, args.seconds, args.model, folder)
            print(f"seed {seed}: {time.monotonic() - t0:.0f} s, {sum(r['counts'].values())} actions "
                  f"{json.dumps(r['counts'], sort_keys=True)}", flush=True)
            for e in r["errors"]:
                print(e, flush=True)
            failed += bool(r["errors"])
    print(f"{failed} of {len(args.seeds)} runs failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
