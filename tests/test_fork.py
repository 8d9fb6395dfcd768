"""Every function works in a forked child of a process whose worker pool has run, in the parent
after the fork, and in a fork of a fork; also when the fork happens while another thread of the
parent keeps the pool busy. Each scenario runs in a fresh interpreter in its own session, with
deadlines inside and around it, so that a hang fails the test instead of blocking the run."""
import os
import pathlib
import signal
import subprocess
import sys

import pytest

import brenlow._core as core

import ids_fixtures as fx
import pass_fixtures as pf

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODEL = ROOT / "examples" / "sample_house.ifc"

# Shared by the scenarios: one call of each function that uses the pool, and a summary of its
# result that leaves out timings and paths, so that a child's result can be compared with the
# parent's.
CALLS = pf.REAP + r"""
import multiprocessing, os, signal, sys, threading, time
import brenlow._core as core

MODEL, TMP, IDS = sys.argv[1], sys.argv[2], sys.argv[3]
WALL = "3vB2YO$MX4xv5uCqZZG05x"
BUNDLE = os.path.join(TMP, "house.bundle")

def out(name):
    return os.path.join(TMP, f"{name}.{os.getpid()}")

IDS = IDS.encode()
output = out
""" + pf.EVERY_FUNCTION_CALLS + r"""

def summary(v):
    if isinstance(v, dict):
        return {k: summary(x) for k, x in v.items() if not k.endswith("_ms")}
    if isinstance(v, (list, tuple, bytes, bytearray)):
        return len(v)
    if isinstance(v, str):
        return "<path>" if v.startswith(TMP) else v
    if isinstance(v, int):
        return v
    return type(v).__name__

def call(name):
    return name, summary(CALLS[name]())

def check(got, want, where):
    for name, s in got:
        assert s == want[name], f"{where}: {name} differs"

core.bundle(MODEL, BUNDLE)
WANT = dict(call(n) for n in CALLS)
"""

FORK_POOL = CALLS + r"""
ctx = multiprocessing.get_context("fork")
with ctx.Pool(2) as pool:
    r = pool.map_async(call, list(CALLS))
    try:
        got = r.get(timeout=120)
    except multiprocessing.TimeoutError:
        pool.terminate()
        sys.exit("a forked pool worker hung")
check(got, WANT, "forked child")

# A fork of a fork, after the child has used its pool.
def grandchild():
    pid = os.fork()
    if pid == 0:
        try:
            check([call("extract_meshes"), call("validate_ids")], WANT, "fork of a fork")
        except BaseException:
            os._exit(1)
        os._exit(0)
    return reap(pid, 120)

with ctx.Pool(1) as pool:
    r = pool.apply_async(grandchild)
    try:
        code = r.get(timeout=150)
    except multiprocessing.TimeoutError:
        pool.terminate()
        sys.exit("a forked pool worker hung")
assert code == 0, f"fork of a fork: {code}"
check([call(n) for n in CALLS], WANT, "parent after the forks")
print("ok")
"""

FORK_WHILE_BUSY = CALLS + r"""
stop = threading.Event()
errors = []

def keep_busy():
    try:
        while not stop.is_set():
            core.extract_meshes(MODEL, cut_openings=True)
            core.extract_all(MODEL)
            for chunk in core.iter_point_cloud(MODEL, 5.0, 7, chunk_points=200):
                pass
    except BaseException as e:
        errors.append(e)

busy = threading.Thread(target=keep_busy)
busy.start()
try:
    for round in range(8):
        time.sleep(0.01 * round)
        pid = os.fork()
        if pid == 0:
            try:
                check([call("extract_meshes"), call("sample_point_cloud"), call("extract_all")], WANT, "child")
                inner = os.fork()
                if inner == 0:
                    try:
                        check([call("mesh_qto")], WANT, "fork of a fork")
                    except BaseException:
                        os._exit(1)
                    os._exit(0)
                code = reap(inner, 60)
            except BaseException:
                os._exit(1)
            os._exit(0 if code == 0 else 2)
        code = reap(pid, 120)
        assert code == 0, f"child of round {round}: {code}"
finally:
    stop.set()
    busy.join(120)
assert not busy.is_alive(), "the busy thread hung"
assert not errors, errors
check([call(n) for n in CALLS], WANT, "parent after the forks")
print("ok")
"""


def run_watched(args, seconds, **popen):
    """Runs a fresh interpreter with `args` in a session of its own and asserts that it printed
    "ok" and exited 0; one still running after `seconds` is killed with its children."""
    p = subprocess.Popen([sys.executable, "-c", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         start_new_session=True, **popen)
    for fd in popen.get("pass_fds", ()):
        os.close(fd)
    try:
        out, err = p.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        pytest.fail(f"hung for {seconds} s:\n{err.decode(errors='replace')[-6000:]}")
    assert p.returncode == 0 and out.decode().strip() == "ok", err.decode(errors="replace")[-6000:]


def run_scenario(script, tmp_path, seconds):
    ids = fx.ids_doc(fx.mixed_specs()[:5])
    run_watched([script, str(MODEL), str(tmp_path), ids], seconds,
                env={**os.environ, "PYTHONWARNINGS": "ignore::DeprecationWarning"})


def test_every_function_works_in_forked_pool_workers_and_their_forks(tmp_path):
    run_scenario(FORK_POOL, tmp_path, 400)


def test_fork_while_another_thread_keeps_the_pool_busy(tmp_path):
    run_scenario(FORK_WHILE_BUSY, tmp_path, 400)


ITER_ACROSS_FORK = r"""
import os, sys
import brenlow._core as core
MODEL = sys.argv[1]
whole = sum(c["points_in_chunk"] for c in core.iter_point_cloud(MODEL, 5.0, 7, chunk_points=1))
# Chunks of one point, far more than the channel's window holds: the parent's worker waits for
# room in it until the parent reads on, live all through the child's life.
it = core.iter_point_cloud(MODEL, 5.0, 7, chunk_points=1)
first = next(it)["points_in_chunk"]
assert core._point_workers_live() == 1
pid = os.fork()
if pid == 0:
    # No worker feeds the inherited iterator here: it refuses at once, and the child's exit (which
    # stops the process's point workers) has none of the parent's to wait for.
    try:
        next(it)
        os._exit(3)
    except BaseException as e:  # FaultException is not an Exception
        if type(e).__name__ != "FaultException" or "process other than the one that created it" not in str(e):
            os._exit(4)
    if core._point_workers_live() != 0:
        os._exit(5)
    sys.exit(0)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
assert first + sum(c["points_in_chunk"] for c in it) == whole
print("ok")
"""


@pytest.mark.skipif(not hasattr(core, "_point_workers_live"), reason="needs a test build")
def test_an_iterator_inherited_by_a_forked_child_refuses_and_the_parent_reads_on(tmp_path):
    run_scenario(ITER_ACROSS_FORK, tmp_path, 120)


# The child's exit code, or "hung" (the child killed) when it has not ended in 30 s.
EXIT_CODE_OR_HUNG = r"""
import os, time

def exit_code_or_hung(pid):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, 9)
    return "hung"
"""

CHILD_EXITS = EXIT_CODE_OR_HUNG + r"""
import os, random, sys, threading, time
import brenlow._core as core
MODEL, how = sys.argv[1], sys.argv[2]
inside = threading.Event()

def keep_busy():
    while True:
        inside.set()
        core.extract_meshes(MODEL, cut_openings=True)

threading.Thread(target=keep_busy, daemon=True).start()
inside.wait()
time.sleep(random.uniform(0, 0.05))
pid = os.fork()
if pid == 0:
    # The parent's busy thread is inside a call; the child has only this thread, and its exit
    # waits for its own calls alone.
    if how.endswith("+call"):
        core.extract_all(MODEL)
    how = how.removesuffix("+call")
    if how == "exit":
        sys.exit(3)
    if how == "raise":
        raise KeyError("uncaught in the child")
    # "end": the script ends
else:
    print(exit_code_or_hung(pid))
"""


@pytest.mark.parametrize("how,code", [("end", 0), ("exit", 3), ("raise", 1),
                                      ("end+call", 0), ("exit+call", 3), ("raise+call", 1)])
def test_a_child_forked_beside_a_busy_thread_exits_normally(how, code):
    for _ in range(3):  # forks at different moments of the parent's call
        p = subprocess.run([sys.executable, "-c", CHILD_EXITS, str(MODEL), how], capture_output=True,
                           timeout=120, env={**os.environ, "PYTHONWARNINGS": "ignore::DeprecationWarning"})
        assert p.returncode == 0, p.stderr.decode()[-3000:]
        assert p.stdout.decode().split() == [str(code)], p.stderr.decode()[-3000:]


FORK_WHILE_MADE_ON_FIRST_USE = EXIT_CODE_OR_HUNG + r"""
import os, sys, threading, time
import brenlow._core as core
model, call, tmp = sys.argv[1], sys.argv[2], sys.argv[3]
CALLS = {
    "bundle": lambda d: core.bundle(model, d),
    "iter_point_cloud": lambda d: sum(c["points_in_chunk"] for c in core.iter_point_cloud(model, 5.0, 7, chunk_points=200)),
}
core._pause_next_made_once(1.0)
t = threading.Thread(target=CALLS[call], args=(os.path.join(tmp, "parent"),))
t.start()
deadline = time.monotonic() + 30
while not core._made_once_pausing():
    assert time.monotonic() < deadline and t.is_alive(), "the call made nothing on first use"
    time.sleep(0.001)
pid = os.fork()
if pid == 0:
    CALLS[call](os.path.join(tmp, "child"))
    os._exit(0)
print(exit_code_or_hung(pid))
t.join()
"""


@pytest.mark.skipif(not hasattr(core, "_pause_next_made_once"), reason="needs a test build")
@pytest.mark.parametrize("call", ["bundle", "iter_point_cloud"])
def test_a_child_forked_while_another_thread_makes_what_the_library_makes_on_first_use(call, tmp_path):
    # The parent's thread is half-way through making the object when the fork is made: the child
    # must make its own, not wait for the parent's thread, which it does not have.
    p = subprocess.run([sys.executable, "-c", FORK_WHILE_MADE_ON_FIRST_USE, str(MODEL), call, str(tmp_path)],
                       capture_output=True, timeout=120,
                       env={**os.environ, "PYTHONWARNINGS": "ignore::DeprecationWarning"})
    assert p.returncode == 0, p.stderr.decode()[-3000:]
    assert p.stdout.decode().split() == ["0"], p.stderr.decode()[-3000:]


FORKS_BESIDE_CALLS = r"""
import faulthandler, os, random, signal, subprocess, sys, tempfile, threading, time
import brenlow._core as core
model, call, how, threads, seed = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
faulthandler.dump_traceback_later(200, exit=True)  # every thread's stack, should a fork hang
rng = random.Random(seed)
tmp = tempfile.mkdtemp()
CALLS = {
    "extract_meshes": lambda k: core.extract_meshes(model, cut_openings=True),
    "index_ifc": lambda k: core.index_ifc(model),
    "bundle": lambda k: core.bundle(model, os.path.join(tmp, str(k))),
    "sample_point_cloud": lambda k: core.sample_point_cloud(model, 5.0, 7),
}
stop = threading.Event()
inside = threading.Barrier(threads + 1)

def busy(k):
    inside.wait()
    while not stop.is_set():
        CALLS[call](k)

workers = [threading.Thread(target=busy, args=(k,)) for k in range(threads)]
for t in workers:
    t.start()
inside.wait()  # the forks begin with the threads' first calls
for _ in range(12):
    time.sleep(rng.uniform(0, 0.05))
    if how == "fork":
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    else:
        assert subprocess.run([sys.executable, "-c", "pass"], preexec_fn=lambda: None).returncode == 0
stop.set()
for t in workers:
    t.join()
print("ok")
"""


@pytest.mark.parametrize("how", ["fork", "preexec_fn"])
@pytest.mark.parametrize("call", ["extract_meshes", "index_ifc", "bundle", "sample_point_cloud"])
def test_forks_beside_threads_inside_calls_never_hang(call, how):
    # Fresh processes whose main thread forks at random moments of one or two other threads' calls,
    # their first calls among them.
    duplex = ROOT.parent / "shared" / "testdata" / "ifc" / "duplex.ifc"
    model = duplex if duplex.exists() else MODEL
    for threads, seed in ((1, 1), (2, 2)):
        run_watched([FORKS_BESIDE_CALLS, str(model), call, how, str(threads), str(seed)], 260)


# A child inherits every lock in the state the fork found it, also those that live outside the
# library (the loader's, the threading library's allocator, Arrow's): the fork must find no other
# thread of ours inside one. Threads start iterators (each a thread of its own that reserves its
# storage) and bundle (Arrow writers on threads of their own), the main thread forks every few
# milliseconds, and every child calls the library at once; a child that has not ended in time is
# shown with its native stack.
FORKS_BESIDE_THREAD_STARTS = pf.REAP + r"""
import os, random, shutil, sys, tempfile, threading, time
import pyarrow  # noqa: F401 - Arrow's own state in the children too
import brenlow._core as core
model, forks = sys.argv[1], int(sys.argv[2])
tmp = tempfile.mkdtemp()
stop = threading.Event()
THREADS = {
    "iter_point_cloud": lambda k: sum(1 for _ in core.iter_point_cloud(model, 5.0, 7, chunk_points=300)),
    "bundle": lambda k: core.bundle(model, os.path.join(tmp, f"parent.{k}")),
}

def busy(k, name):
    while not stop.is_set():
        THREADS[name](k)

workers = [threading.Thread(target=busy, args=(k, name), daemon=True)
           for k, name in enumerate(["iter_point_cloud"] * 3 + ["bundle"])]
for t in workers:
    t.start()
rng = random.Random(5)
for n in range(forks):
    time.sleep(rng.uniform(0, 0.003))
    if n % 8 == 0:
        pid = in_child(lambda: core.bundle(model, os.path.join(tmp, f"child.{n}")))
    else:
        pid = in_child(lambda: core.index_ifc(model))
    if (code := reap(pid, 60)) != 0:
        print(f"child {n} ended with {code}", file=sys.stderr)
        os._exit(1)
stop.set()
shutil.rmtree(tmp, ignore_errors=True)
print("ok")
os._exit(0)
"""


def test_children_forked_while_threads_start_and_write_parquet_never_hang():
    run_watched([FORKS_BESIDE_THREAD_STARTS, str(MODEL), "400"], 400)


# A thread that called ends while the main thread forks: as it ends, the threading library gives back
# what it keeps for the thread (its arena, its per-thread data) under that library's own locks, in
# the C library's functions for a thread's end, and a child that inherits one held spins for ever
# as its first call starts its pool. Threads that each make one call and end are started all along,
# the main thread forks every few milliseconds, and every child makes one call (the long sweep is
# bench/bench_fork_thread_ends.py).
FORKS_BESIDE_THREAD_ENDS = pf.REAP + r"""
import os, random, sys, threading, time
import brenlow._core as core
model, forks = sys.argv[1], int(sys.argv[2])
stop = threading.Event()

def starter():
    alive = []
    while not stop.is_set():
        alive = [t for t in alive if t.is_alive()]
        while len(alive) < 3:
            alive.append(threading.Thread(target=core.index_ifc, args=(model,), daemon=True))
            alive[-1].start()
        time.sleep(0.0005)

core.index_ifc(model)
threading.Thread(target=starter, daemon=True).start()
rng = random.Random(9)
for n in range(forks):
    time.sleep(rng.uniform(0, 0.003))
    pid = in_child(lambda: core.index_ifc(model))
    if (code := reap(pid, 60)) != 0:
        print(f"child {n} ended with {code}", file=sys.stderr)
        os._exit(1)
stop.set()
print("ok")
os._exit(0)
"""

# The same, made certain where the test build can hold a thread's end open: the thread holds a lock
# in a function for its end that the C library calls among those of the libraries loaded before
# ours (where the threading library gives back the thread's data), and the fork comes meanwhile.
# The child takes that lock, as its pool's start takes the threading library's.
FORK_WHILE_A_THREAD_ENDS = pf.REAP + r"""
import os, sys, threading, time
import brenlow._core as core
model = sys.argv[1]

def one_call():
    core.index_ifc(model)
    assert core._hold_thread_end(0.5)

t = threading.Thread(target=one_call)
t.start()
deadline = time.monotonic() + 30
while not core._thread_end_holding():
    assert time.monotonic() < deadline, "the thread's end held nothing"
    time.sleep(0.0005)

def child():
    core._take_thread_end_lock()
    core.index_ifc(model)

if (code := reap(in_child(child), 30)) != 0:
    print(f"the child ended with {code}", file=sys.stderr)
    os._exit(1)
t.join()
print("ok")
os._exit(0)
"""


def test_children_forked_while_threads_end_never_hang():
    run_watched([FORKS_BESIDE_THREAD_ENDS, str(MODEL), "1500"], 400)


@pytest.mark.skipif(not hasattr(core, "_hold_thread_end"), reason="needs a test build")
def test_a_fork_waits_for_a_thread_that_ends_to_give_back_the_threading_librarys_data():
    run_watched([FORK_WHILE_A_THREAD_ENDS, str(MODEL)], 120)


# A signal handler that forks and returns in the child carries the call under way into the child,
# without the threads it works with: the call there ends at its next stop point with an error
# naming it, removes nothing of the parent's, and the parent's call ends as usual.
CARRIED_BY_A_HANDLER = pf.REAP + r"""
import os, random, signal, sys, tempfile, time
import brenlow._core as core
model, call, told = sys.argv[1], sys.argv[2], int(sys.argv[3])
tmp = tempfile.mkdtemp()
CALLS = {
    "extract_meshes": lambda: len(core.extract_meshes(model, cut_openings=True)["guid"]),
    "mesh_qto": lambda: len(core.mesh_qto(model, cut_openings=True)["guid"]),
    "bundle": lambda: sorted(os.listdir(core.bundle(model, os.path.join(tmp, "out"))["bundle_dir"])),
}
parent = os.getpid()
children = []

def fork_here(signum, frame):
    pid = os.fork()
    if pid == 0:
        signal.setitimer(signal.ITIMER_REAL, 0)
        return  # in the child, the call under way goes on
    children.append(pid)

signal.signal(signal.SIGALRM, fork_here)
expected = CALLS[call]()
took = []
for _ in range(3):
    began = time.monotonic()
    CALLS[call]()
    took.append(time.monotonic() - began)
took = min(took)
rng = random.Random(3)
# A child whose call was carried ends with 3, one forked after the call had returned with 0. The
# moments are drawn over the call's length, and the forks go on (a bounded number) until some
# came inside a call: on a busy machine one call may outlast another many times.
carried = tries = 0
while tries < 30 or (carried < 3 and tries < 300):
    tries += 1
    signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.05, 0.9) * took)
    try:
        outcome = "returned" if CALLS[call]() == expected else "returned a different result"
    except BaseException as e:  # noqa: BLE001 - told to the parent (FaultException is not an Exception)
        outcome = f"{type(e).__name__}: {e}"
    # The timer goes before the look at the pid: a fork after that look would go on as the parent.
    signal.setitimer(signal.ITIMER_REAL, 0)
    if os.getpid() != parent:
        os.write(told, (outcome + "\n").encode())
        os._exit(0 if outcome == "returned" else 3)
    assert outcome == "returned", outcome
    for pid in children:
        code = reap(pid, 60)
        assert code in (0, 3), f"a child did not end: {pid} ({code})"
        carried += code == 3
    children.clear()
print("ok")
"""


@pytest.fixture(scope="module")
def tiled_model(tmp_path_factory):
    """A model tiled from the sample house to 20 MB, on which each call takes long enough (a good
    part of a tenth of a second) for its stop points to come while it runs."""
    model = tmp_path_factory.mktemp("tiled") / "model.ifc"
    subprocess.run([sys.executable, str(ROOT / "bench" / "gen_model.py"), "--size-mb", "20", "--source", str(MODEL),
                    "-o", str(model)], check=True, capture_output=True)
    return model


@pytest.mark.parametrize("call", ["extract_meshes", "mesh_qto", "bundle"])
def test_a_call_carried_into_a_child_by_a_signal_handlers_fork_raises_there(call, tiled_model):
    told_r, told_w = os.pipe()
    with os.fdopen(told_r) as f:
        run_watched([CARRIED_BY_A_HANDLER, str(tiled_model), call, str(told_w)], 600, pass_fds=(told_w,))
        told = f.read().splitlines()
    carried = [t for t in told if t != "returned"]
    assert carried, told  # some forks came inside a call
    assert set(carried) == {f"FaultException: {call}() was under way when a signal handler forked the process: it goes "
                            "on in the parent only, and ends in the child"}, told


# Where the folder cannot be locked (here a FIFO at the lock file's name), the threads of a process
# take turns to publish: a child forked while a thread of the parent had its turn starts with the
# turn free, and its own bundle into that folder publishes.
TURN_HELD_AT_THE_FORK = pf.REAP + r"""
import os, random, sys, threading, warnings
import brenlow._core as core
model, tmp = sys.argv[1], sys.argv[2]
out = os.path.join(tmp, "out.bundle")
os.mkdir(out)
os.mkfifo(os.path.join(out, ".brenlow-publishing"))
warnings.simplefilter("ignore", RuntimeWarning)  # published without the lock, each time
stop = threading.Event()
rounds = []

def publish():
    while not stop.is_set():
        core.bundle(model, out)
        rounds.append(1)

t = threading.Thread(target=publish, daemon=True)
t.start()
rng = random.Random(7)
for n in range(240):
    while len(rounds) < n // 4:  # the forks come all along the thread's bundles
        threading.Event().wait(0.001)
    threading.Event().wait(rng.uniform(0, 0.02))
    pid = in_child(lambda: core.bundle(model, out))
    if (code := reap(pid, 30)) != 0:
        print(f"child {n} did not publish: {code}", file=sys.stderr)
        os._exit(1)
stop.set()
t.join()
print("ok")
"""


def test_a_child_forked_while_a_thread_publishes_without_the_folders_lock_publishes(tmp_path):
    run_scenario(TURN_HELD_AT_THE_FORK, tmp_path, 400)
