"""The first call of a process beside another user of the same threading library: one whose loop
of long tasks keeps the library's workers busy, and one that has capped the library at two threads
and holds them. Other threads of the process start and end all the while the call runs. Each
first call ends while the neighbour's work still runs (it never waits for that work), and Ctrl-C
during it raises KeyboardInterrupt while the neighbour's work still runs. And the first call of a
process that may start no thread at all. Every scenario runs in fresh interpreters, with a
deadline around each, so that a hang fails the test."""
import errno
import os
import pathlib
import pickle
import resource
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import pytest

import pass_fixtures as pf

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import ctypes, os, random, signal, sys, threading, time
import brenlow._core as core
lib_path, model, items, hold_ms, cap, interrupt = sys.argv[1:7]
neighbour = ctypes.CDLL(lib_path)
at_once = neighbour.neighbour_start_items(int(items), int(hold_ms), int(cap))
deadline = time.monotonic() + 60
while neighbour.neighbour_busy() < at_once and time.monotonic() < deadline:
    time.sleep(0.005)
assert neighbour.neighbour_busy() == at_once, "the neighbour did not get its threads"

# Threads of the process start and end all the while.
churning = True
def churn():
    while churning:
        t = threading.Thread(target=time.sleep, args=(random.uniform(0, 0.002),))
        t.start()
        t.join()
churners = [threading.Thread(target=churn) for _ in range(3)]
for t in churners:
    t.start()

# Ctrl-C counts only while the call runs: one that comes after it has ended is let pass.
in_call = False
def on_sigint(signum, frame):
    if in_call:
        raise KeyboardInterrupt
signal.signal(signal.SIGINT, on_sigint)
call_over = threading.Event()
if interrupt != "-":
    def ctrl_c():
        if not call_over.wait(float(interrupt)):
            os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=ctrl_c, daemon=True).start()
outcome = "ended"
try:
    in_call = True
    core.extract_meshes(model, cut_openings=True)
except KeyboardInterrupt:
    outcome = "interrupted"
in_call = False
call_over.set()
still_running = neighbour.neighbour_running() == 1 and neighbour.neighbour_done() == 0
churning = False
for t in churners:
    t.join()
neighbour.neighbour_stop()
assert still_running, "the first call waited for a task of the neighbour to end"
# The process goes on: a later call gives its result.
assert core.extract_meshes(model, cut_openings=True)["guid"]
print(outcome)
"""

# (items, milliseconds each item holds its thread, cap on the library's threads): a loop of more
# long tasks than workers, which takes each worker the library lets go, and a loop that holds the
# two threads the library is capped at. No item ends before the call would have ended many times
# over alone: the call must end before any does.
NEIGHBOURS = {"long_tasks": (1000, 60_000, 0), "capped_at_two": (2, 600_000, 2)}


def neighbour_lib():
    build = os.environ.get("BRENLOW_BUILD_DIR", os.path.join(HERE, "..", "build"))
    return os.path.join(build, "tools", "libtbb_neighbour.so")


def run_child(model, neighbour, interrupt):
    items, hold_ms, cap = NEIGHBOURS[neighbour]
    try:
        r = subprocess.run([sys.executable, "-c", CHILD, neighbour_lib(), model, str(items), str(hold_ms), str(cap),
                            interrupt], capture_output=True, timeout=120)
    except subprocess.TimeoutExpired:
        return "hung", ""
    if r.returncode != 0:
        return "failed", r.stderr.decode(errors="replace")[-3000:]
    return r.stdout.decode().strip(), ""


@pytest.mark.parametrize("neighbour", sorted(NEIGHBOURS))
def test_first_calls_beside_a_busy_neighbour_end_while_it_still_runs(testdata, neighbour):
    model = str(testdata / "ifc" / "duplex.ifc")
    with ThreadPoolExecutor(4) as ex:
        runs = list(ex.map(lambda _: run_child(model, neighbour, "-"), range(12)))
    bad = [r for r in runs if r[0] != "ended"]
    assert not bad, bad


@pytest.mark.parametrize("neighbour", sorted(NEIGHBOURS))
def test_ctrl_c_stops_a_first_call_beside_a_busy_neighbour(testdata, neighbour):
    """Ctrl-C at moments spread over the first call (the pool's start among them). A signal that
    came after the call had ended taught nothing: such a run is made again with an earlier one."""
    model = str(testdata / "ifc" / "duplex.ifc")
    moments = [0.0, 0.01, 0.03, 0.06, 0.1, 0.15]
    interrupted = 0
    for _ in range(6):
        with ThreadPoolExecutor(3) as ex:
            runs = list(ex.map(lambda t: run_child(model, neighbour, repr(t)), moments))
        bad = [r for r in runs if r[0] not in ("ended", "interrupted")]
        assert not bad, bad
        interrupted += sum(r[0] == "interrupted" for r in runs)
        if interrupted >= 3:
            break
        moments = [t / 2 for t in moments]
    assert interrupted >= 3, "no signal came while a first call ran"


# For child scripts: limits the threads of the process's user (one by default; RLIMIT_NPROC, as `ulimit -u`
# sets it), first becoming nobody where the process is the superuser's, whom the limit does not bind.
THREAD_LIMIT = r"""
import os, resource


def limit_threads(threads=1):
    if os.getuid() == 0:
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
    resource.setrlimit(resource.RLIMIT_NPROC, (threads, resource.getrlimit(resource.RLIMIT_NPROC)[1]))
"""

THREAD_LIMIT_CHILD = pf.BUNDLE_DIGEST + THREAD_LIMIT + r"""
import os, pickle, resource, sys, warnings
import brenlow._core as core
model, out, limited = sys.argv[1], sys.argv[2], sys.argv[3] == "1"


def published():
    result = {k: v for k, v in core.bundle(model, out).items() if not k.endswith("_ms")}
    return result, {name: digest(os.path.join(out, name)) for name in sorted(os.listdir(out))}


if limited:
    limit_threads()
runs = []
for _ in range(2):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        runs.append((published(), [(w.category.__name__, str(w.message)) for w in caught]))
sys.stdout.buffer.write(pickle.dumps(runs))
"""


def test_bundle_where_the_system_refuses_every_thread(testdata):
    """Under a limit on the threads of the process's user (RLIMIT_NPROC, as `ulimit -u` sets it)
    the pool starts none of its threads and the bundle's own threads are refused too: the first
    bundle says, once, what the system refused, and every bundle publishes the bundle that a process
    with its threads publishes."""
    model = str(testdata / "ifc" / "duplex.ifc")
    root = tempfile.mkdtemp(prefix="thread-limit-")
    try:
        os.chmod(root, 0o777)  # the limited child may run as another user

        def run(limited):
            out = os.path.join(root, "limited" if limited else "free")
            r = subprocess.run([sys.executable, "-c", THREAD_LIMIT_CHILD, model, out, "1" if limited else "0"],
                               capture_output=True, timeout=300)
            assert r.returncode == 0, r.stderr.decode(errors="replace")[-3000:]
            return pickle.loads(r.stdout)

        free, limited = run(False), run(True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    refused = (f"brenlow could not start its worker threads: the system refused to start a thread: "
               f"{os.strerror(errno.EAGAIN)} (os error {errno.EAGAIN}); this process runs every call on one "
               f"thread from now on")
    assert [warned for _, warned in limited] == [[("RuntimeWarning", refused)], []]

    def same(run):
        (result, files), _ = run
        return {k: v.replace("limited", "free") if isinstance(v, str) else v for k, v in result.items()}, files

    reference = same(free[0])
    assert [same(r) for r in limited + free] == [reference] * 4


POINT_CLOUD_LIMIT_CHILD = THREAD_LIMIT + r"""
import os, pickle, resource, sys, warnings
import brenlow._core as core
model = sys.argv[1]
limit_threads()
runs = []
for call in (lambda: list(core.iter_point_cloud(model, 5.0, 7)), lambda: core.sample_point_cloud(model, 5.0, 7)):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            call()
            outcome = "returned"
        except Exception as e:
            outcome = (type(e).__mro__[1].__name__, getattr(e, "errno", None), str(e))
    runs.append((outcome, [str(w.message) for w in caught]))
sys.stdout.buffer.write(pickle.dumps(runs))
"""


def test_iter_point_cloud_names_the_thread_the_system_refused(testdata):
    """Under a limit on the threads of the process's user, neither the pool (which the call starts
    first, for the spare thread its worker runs on) nor the iterator's worker thread can start: the
    call says so of the pool, as any call does, and raises the OSError of the system's refusal,
    naming it as that notice does, not MemoryError; the process runs on."""
    model = str(testdata / "ifc" / "duplex.ifc")
    r = subprocess.run([sys.executable, "-c", POINT_CLOUD_LIMIT_CHILD, model], capture_output=True, timeout=300)
    assert r.returncode == 0, r.stderr.decode(errors="replace")[-3000:]
    refused = f"the system refused to start a thread: {os.strerror(errno.EAGAIN)} (os error {errno.EAGAIN})"
    notice = f"brenlow could not start its worker threads: {refused}; this process runs every call on one thread from now on"
    assert pickle.loads(r.stdout) == [
        (("BlockingIOError", errno.EAGAIN, f"iter_point_cloud could not start its worker thread: {refused}"), [notice]),
        ("returned", [])]


PART_STARTED_CHILD = THREAD_LIMIT + r"""
import pickle, sys, warnings
import brenlow._core as core
model, limited = sys.argv[1], sys.argv[2] == "1"
if limited:
    # Room for the threads the process has and two more: the pool starts two and is refused the next.
    with open("/proc/self/status") as f:
        threads = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
    limit_threads(threads + 2)
runs = []
for _ in range(2):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        index = core.index_ifc(model)
        qto = core.mesh_qto(model)
    result = (index["type_counts"], index["products"], repr([qto[k] for k in ("guid", "volume_m3", "surface_area_m2")]))
    runs.append((result, [str(w.message) for w in caught]))
sys.stdout.buffer.write(pickle.dumps(runs))
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 3, reason="the pool starts no third thread")
def test_a_start_refused_after_some_threads_started_runs_on_one_thread(testdata):
    """The system refuses the pool's third thread, after two have started and while they wait to
    reserve their storage: the first call says once what was refused and, like every later call,
    gives what a process with all its threads gives."""
    model = str(testdata / "ifc" / "duplex.ifc")

    def run(limited):
        r = subprocess.run([sys.executable, "-c", PART_STARTED_CHILD, model, "1" if limited else "0"],
                           capture_output=True, timeout=300)
        assert r.returncode == 0, r.stderr.decode(errors="replace")[-3000:]
        return pickle.loads(r.stdout)

    free, limited = run(False), run(True)
    refused = (f"brenlow could not start its worker threads: the system refused to start a thread: "
               f"{os.strerror(errno.EAGAIN)} (os error {errno.EAGAIN}); this process runs every call on one "
               f"thread from now on")
    assert [warned for _, warned in free + limited] == [[], [], [refused], []]
    assert [result for result, _ in limited] == [free[0][0]] * 2


# Every function, once each, on a small model whose walls are cut by the mesh library; a call's
# outcome is its result without timings or paths, or its error.
EVERY_FUNCTION = pf.REAP + r"""
import os, pickle, resource, sys, warnings
import brenlow._core as core

MODEL, TMP, IDS_PATH, BUNDLE, spare, uid = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6])
WALL = "3vB2YO$MX4xv5uCqZZG05x"
with open(IDS_PATH, "rb") as f:
    IDS = f.read()


def out(name):
    return os.path.join(TMP, f"{name}.{os.getpid()}")


output = out
""" + pf.EVERY_FUNCTION_CALLS + r"""


def plain(v):
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items() if not k.endswith("_ms")}
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, str):
        return v.replace(str(os.getpid()), "<pid>")
    if isinstance(v, float) and v != v:
        return "nan"
    return v


def outcomes():
    got = {}
    for name, call in CALLS.items():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            try:
                got[name] = plain(call())
            except Exception as e:
                got[name] = (type(e).__name__, str(e))
    return got


def user_tasks():
    # The tasks of the process's real user, which RLIMIT_NPROC counts.
    n = 0
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            if int(status["Uid"].split()[0]) == os.getuid():
                n += int(status["Threads"])
        except (OSError, ValueError, KeyError):
            pass
    return n


def limit(spare):
    resource.setrlimit(resource.RLIMIT_NPROC, (user_tasks() + spare, resource.getrlimit(resource.RLIMIT_NPROC)[1]))


if spare == "none":
    sys.stdout.buffer.write(pickle.dumps(outcomes()))
    sys.exit(0)
spare = int(spare)
if os.getuid() == 0:
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)
limit(spare)
parent = outcomes()
# The fork itself needs room, which the soft limit is raised for; the child then has as few
# spare tasks as the parent had.
resource.setrlimit(resource.RLIMIT_NPROC, resource.getrlimit(resource.RLIMIT_NPROC)[1:] * 2)
told = os.path.join(TMP, f"child-of-{os.getpid()}")


def child():
    limit(spare)
    got = outcomes()
    with open(told, "wb") as f:
        f.write(pickle.dumps(got))


code = reap(in_child(child), 200)
if code == 0:
    with open(told, "rb") as f:
        child_outcomes = pickle.load(f)
else:
    child_outcomes = None
sys.stdout.buffer.write(pickle.dumps((parent, code, child_outcomes)))
"""


def test_every_function_under_a_limit_on_threads_in_a_process_and_its_forked_child(testdata):
    """Under a limit on the tasks of the process's user (RLIMIT_NPROC; a control group's pids.max
    refuses threads alike) with a few tasks to spare, from none of the pool's threads up to all of
    them and a few more, every function gives the result it gives without the limit, and so it
    does in a child forked after those calls under the same limit: no refused thread start ends
    the process or hangs it, inside the mesh library's parallel loops too. The only error is the
    point-cloud iterator's documented one, where its own thread is refused."""
    if os.getuid() != 0 and resource.getrlimit(resource.RLIMIT_NPROC)[1] != resource.RLIM_INFINITY:
        pytest.skip("the limit on threads cannot be set and lifted here")
    model = str(pathlib.Path(__file__).resolve().parent.parent / "examples" / "sample_house.ifc")
    ids = str(testdata / "ids" / "IDS_SimpleBIM_examples.ids")
    root = tempfile.mkdtemp(prefix="thread-limit-")
    try:
        runs, reference = every_function_under_limits(model, ids, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    refused = ("BlockingIOError", f"iter_point_cloud could not start its worker thread: the system refused to start "
                                  f"a thread: {os.strerror(errno.EAGAIN)} (os error {errno.EAGAIN})")
    for spare, (parent, code, child) in runs.items():
        assert code == 0, (spare, code)
        for where, got in (("parent", parent), ("child", child)):
            differ = {name for name in reference
                      if got[name] != reference[name] and not (name == "iter_point_cloud" and got[name] == refused)}
            assert not differ, (spare, where, {name: (got[name], reference[name]) for name in differ})


def every_function_under_limits(model, ids, root):
    os.chmod(root, 0o777)  # the limited children run as users of their own
    bundle = os.path.join(root, "house.bundle")
    import brenlow._core as core

    core.bundle(model, bundle)
    for p in [bundle, *(os.path.join(bundle, name) for name in os.listdir(bundle))]:
        os.chmod(p, 0o777)
    cpus = len(os.sched_getaffinity(0))
    spares = sorted({1, 2, 4, cpus, cpus + 1, cpus + 2, cpus + 4})
    # Each limited run counts the tasks of a user of its own, which no other process has.
    base_uid = 3_000_000 + (os.getpid() % 1000) * 100

    def run(spare, uid=0):
        r = subprocess.run([sys.executable, "-c", EVERY_FUNCTION, model, root, ids, bundle, str(spare), str(uid)],
                           capture_output=True, timeout=300)
        assert r.returncode == 0, (spare, r.stderr.decode(errors="replace")[-3000:])
        return pickle.loads(r.stdout)

    reference = run("none")
    with ThreadPoolExecutor(4) as ex:
        return dict(zip(spares, ex.map(lambda s: run(s, base_uid + s), spares))), reference
