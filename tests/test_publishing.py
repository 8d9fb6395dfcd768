"""Publishing outputs: the temporaries that writers leave and sweep, a call that fails while it
builds its result, and Ctrl-C in the middle of a long call."""
import os
import subprocess
import sys
import time

import pytest

import pass_fixtures as pf

HOUR = 3600


def absent_pid():
    """A process id that names no process here (as one in another container or on another host)."""
    with open("/proc/sys/kernel/pid_max") as f:
        return int(f.read()) + 1


def plant(out, pid, age_s):
    p = out.parent / f"{out.name}.tmp.{pid}.{os.urandom(8).hex()}"
    p.write_bytes(b"\0" * 4096)
    then = time.time() - age_s
    os.utime(p, (then, then))
    return p


class Holder:
    """Another process holding the writer's lock (flock) on each of `paths`, as a live writer in
    another container or on another host does."""

    def __init__(self, paths):
        code = ("import fcntl, sys\n"
                "held = [open(p, 'r+b') for p in sys.argv[1:]]\n"
                "for f in held: fcntl.flock(f, fcntl.LOCK_EX)\n"
                "print('locked', flush=True)\n"
                "sys.stdin.read()\n")
        self.proc = subprocess.Popen([sys.executable, "-c", code, *map(str, paths)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline() == "locked\n"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def test_a_write_removes_only_the_temporaries_whose_writer_is_gone(core, tmp_path):
    path = pf.boxes(3).write(tmp_path / "m.ifc")
    d = tmp_path / "b"
    d.mkdir()
    outputs = [d / "instances.parquet", d / "representations.parquet", d / "view.sql",
               d / "clashes.parquet", tmp_path / "m.glb", tmp_path / "e.ifc"]
    pid = absent_pid()
    gone = [plant(o, pid, 2 * HOUR) for o in outputs]
    # A writer elsewhere that holds its lock, however long ago it last wrote; one whose file system
    # shares no locks with this host, writing now; and another output's, whose name only starts alike.
    held = [plant(o, pid, 2 * HOUR) for o in outputs]
    young = [plant(o, pid, 0) for o in outputs]
    other = [plant(o.with_name(o.name + ".old"), pid, 2 * HOUR) for o in outputs]
    holder = Holder(held)
    try:
        core.bundle(path, str(d))
        core.clash(str(d))
        core.write_gltf(path, str(tmp_path / "m.glb"))
        core.mutate_ifc(path, [], str(tmp_path / "e.ifc"))
    finally:
        holder.close()
    assert [p.name for p in gone if p.exists()] == []
    assert [p.name for p in held + young + other if not p.exists()] == []


def test_a_folder_is_read_for_temporaries_once_whatever_is_written_into_it(core, tmp_path):
    # Writing many outputs into one large folder must not read the folder once per output. The
    # folder's access time tells when it is read (only a listing updates it).
    path = pf.boxes(3).write(tmp_path / "m.ifc")
    d = tmp_path / "out"
    d.mkdir()

    def unread():
        os.utime(d, ns=(0, os.stat(d).st_mtime_ns))

    unread()
    os.listdir(d)
    if os.stat(d).st_atime_ns == 0:
        pytest.skip("this file system does not record when a folder is read")

    stale = {name: plant(d / name, absent_pid(), 2 * HOUR) for name in ("a.ifc", "b.ifc", "c.glb")}
    core.mutate_ifc(path, [], str(d / "a.ifc"))
    assert not stale["a.ifc"].exists()
    unread()
    core.mutate_ifc(path, [], str(d / "b.ifc"))
    core.write_gltf(path, str(d / "c.glb"))
    # Their own temporaries, found by the first reading, are gone all the same.
    assert not stale["b.ifc"].exists() and not stale["c.glb"].exists()
    assert os.stat(d).st_atime_ns == 0


# ---- a publish killed at any step ----------------------------------------------------------------

KILLED_CALL = r"""
import sys
import brenlow._core as core
call, model, bundle_dir = sys.argv[1:]
core.bundle(model, bundle_dir) if call == "bundle" else core.clash(bundle_dir)
"""


@pytest.mark.parametrize("links", ["exchange", "links", "no links"])
@pytest.mark.parametrize("call", ["bundle", "clash"])
def test_a_publish_killed_at_any_step_leaves_every_name_its_old_or_its_new_file(core, tmp_path, call, links):
    # The process is killed (SIGKILL) just before the n-th step of its publish, for every n until
    # the call runs to its end; "links" is a file system that exchanges no names, "no links" one
    # that refuses hard links too.
    if not hasattr(core, "_inject_fault"):
        pytest.skip("needs a build with fault injection")
    pq = pytest.importorskip("pyarrow.parquet")
    d, fresh = tmp_path / "b", tmp_path / "fresh"
    core.bundle(pf.boxes(3, dx=0.3).write(tmp_path / "old.ifc"), str(d))
    core.clash(str(d))
    new_model = pf.boxes(5, dx=0.3).write(tmp_path / "new.ifc")
    if call == "clash":
        core.bundle(new_model, str(d))
    old = {p.name: p.read_bytes() for p in d.iterdir()}
    # The new files, as the call writes them when it is not killed.
    core.bundle(new_model, str(fresh))
    core.clash(str(fresh))
    rows = {p.name: pq.read_metadata(p).num_rows for p in fresh.iterdir() if p.suffix == ".parquet"}
    outputs = ["clashes.parquet"] if call == "clash" else ["representations.parquet", "instances.parquet",
                                                            "view.sql"]
    env = dict(os.environ, BRENLOW_INJECT_NO_EXCHANGE="0" if links == "exchange" else "1",
               BRENLOW_INJECT_NO_LINKS="1" if links == "no links" else "0")
    seen = []
    for n in range(1, 30):
        for p in d.iterdir():
            p.unlink()
        for name, data in old.items():
            (d / name).write_bytes(data)
        run = subprocess.run([sys.executable, "-c", KILLED_CALL, call, new_model, str(d)],
                             env=dict(env, BRENLOW_INJECT_PUBLISH_KILL=str(n)), capture_output=True)
        assert run.returncode in (0, -9), run.stderr.decode()[-2000:]
        state = []
        for name in outputs:
            data = (d / name).read_bytes()
            if data == old[name] and name != "view.sql":
                state.append("old")
            else:
                # Whole: the same text, or a table that reads with all the rows of the new call.
                assert data == (fresh / name).read_bytes() if name == "view.sql" else \
                    pq.read_table(d / name).num_rows == rows[name], (n, name)
                state.append("new")
        if call == "bundle":
            # Tables of one call read; the pair left between the two renames is refused as such.
            try:
                core.clash(str(d), write_parquet=False)
                state.append("read")
            except RuntimeError as e:
                assert "come from two different bundle calls" in str(e)
                state.append("refused")
        seen.append(tuple(state))
        if run.returncode == 0:
            break
    assert run.returncode == 0
    # Run to its end, the publish leaves no second name (and no lock file) behind.
    assert sorted(p.name for p in d.iterdir()) == sorted(old)
    if call == "clash":
        assert seen == [("old",), ("new",)]
    else:
        assert set(seen) == {("old", "old", "new", "read"), ("new", "old", "new", "refused"),
                             ("new", "new", "new", "read")}, seen
        assert seen[-1] == ("new", "new", "new", "read")


# ---- a call that raises publishes nothing -----------------------------------------------------

FAILED_ALLOCATIONS = r"""
import os, _testcapi
work = {work!r}
model, bundle_dir = os.path.join(work, "m.ifc"), os.path.join(work, "b")
calls = {{
    "bundle": (lambda: core.bundle(model, bundle_dir),
               [os.path.join(bundle_dir, n) for n in ("instances.parquet", "representations.parquet", "view.sql")]),
    "clash": (lambda: core.clash(bundle_dir), [os.path.join(bundle_dir, "clashes.parquet")]),
    "write_gltf": (lambda: core.write_gltf(model, os.path.join(work, "m.glb")), [os.path.join(work, "m.glb")]),
    "mutate_ifc": (lambda: core.mutate_ifc(model, [], os.path.join(work, "e.ifc")), [os.path.join(work, "e.ifc")]),
}}
call, outputs = calls[{name!r}]
call()
result = []
k = 0
while len(result) < 5 or result[-5:] != ["returned"] * 5:
    for p in outputs:
        with open(p, "wb") as f:
            f.write(b"old")
    # The k-th allocation of the interpreter from here on fails, and that one only.
    _testcapi.set_nomemory(k, k + 1)
    try:
        call()
        outcome = "returned"
    except MemoryError:
        outcome = "raised"
    finally:
        _testcapi.remove_mem_hooks()
    old = [open(p, "rb").read() == b"old" for p in outputs]
    if outcome == "raised" and not all(old) or outcome == "returned" and any(old):
        outcome += " and published " + str([p for p, o in zip(outputs, old) if not o])
    result.append(outcome)
    k += 1
result = (result, sorted(n for d in (work, bundle_dir) for n in os.listdir(d) if ".tmp." in n))
"""


@pytest.mark.parametrize("name", ["bundle", "clash", "write_gltf", "mutate_ifc"])
def test_a_call_that_runs_out_of_memory_building_its_result_publishes_nothing(core, tmp_path, name):
    pytest.importorskip("_testcapi")
    path = pf.boxes(20).write(tmp_path / "m.ifc")
    core.bundle(path, str(tmp_path / "b"))
    outcomes, left = pf.run_isolated(FAILED_ALLOCATIONS.format(work=str(tmp_path), name=name))
    assert set(outcomes) == {"raised", "returned"}, outcomes
    assert left == []


# ---- Ctrl-C and timeouts -----------------------------------------------------------------------

def tiled_model(core, testdata, work, size_mb):
    """A model of some `size_mb` MB tiled from a real one, and its bundle."""
    source = testdata / "ifc" / "AC20-FZK-Haus.ifc"
    if not source.exists():
        pytest.skip("needs the shared AC20 model")
    model = work / "model.ifc"
    gen = os.path.join(os.path.dirname(__file__), "..", "bench", "gen_model.py")
    subprocess.run([sys.executable, gen, "--size-mb", str(size_mb), "--source", str(source), "-o", str(model)],
                   check=True, capture_output=True)
    core.bundle(str(model), str(work / "b"))
    return model, work / "b"


@pytest.fixture(scope="module")
def large_model(core, testdata, tmp_path_factory):
    return tiled_model(core, testdata, tmp_path_factory.mktemp("large"), 240)


# The long calls by name, each with the files it publishes: `call` and `outputs` for `name`.
LONG_CALLS = r"""
import os, time
model, bundle_dir, work = {model!r}, {bundle_dir!r}, {work!r}
products = core.index_ifc(model)["products"]
guids = [g for g, body in zip(products["guid"], products["has_body"]) if body]
ids = open({ids!r}, "rb").read()
out = lambda name: os.path.join(work, name)
calls = {{
    "bundle": (lambda: core.bundle(model, out("b")),
               [os.path.join(out("b"), n) for n in ("instances.parquet", "representations.parquet", "view.sql")]),
    "clash": (lambda: core.clash(bundle_dir), [os.path.join(bundle_dir, "clashes.parquet")]),
    "write_gltf": (lambda: core.write_gltf(model, out("m.glb")), [out("m.glb")]),
    "write_gltf_cut": (lambda: core.write_gltf(model, out("m.glb"), cut_openings=True), [out("m.glb")]),
    "extract_meshes": (lambda: core.extract_meshes(model), []),
    "extract_meshes_cut": (lambda: core.extract_meshes(model, cut_openings=True), []),
    "mesh_qto": (lambda: core.mesh_qto(model), []),
    "mesh_qto_cut": (lambda: core.mesh_qto(model, cut_openings=True), []),
    "sample_point_cloud": (lambda: core.sample_point_cloud(model, 10.0, 1), []),
    "iter_point_cloud": (lambda: list(core.iter_point_cloud(model, 10.0, 1, 100000)), []),
    "validate_ids": (lambda: core.validate_ids(model, [ids]), []),
    "mutate_ifc": (lambda: core.mutate_ifc(model, [], out("e.ifc")), [out("e.ifc")]),
    "subset_ifc": (lambda: core.subset_ifc(model, guids, out("s.ifc")), [out("s.ifc")]),
    "hotswap_ifc": (lambda: core.hotswap_ifc(model, guids[0], [[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]],
                                             out("h.ifc")), [out("h.ifc")]),
}}
call, outputs = calls[{name!r}]
left_behind = lambda: sorted(n for d in {{work, bundle_dir, out("b")}} if os.path.isdir(d) for n in os.listdir(d)
                             if ".tmp." in n)


# Each output holds "old" before an interrupted call; what it holds after tells what was published.
def mark_outputs():
    for p in outputs:
        with open(p, "wb") as f:
            f.write(b"old")
    return [os.stat(p).st_ino for p in outputs]


def outputs_unchanged(marked):
    return [open(p, "rb").read() == b"old" and os.stat(p).st_ino == i for p, i in zip(outputs, marked)]


# A SIGINT handler that raises only while `armed` (the call runs), never in the script's bookkeeping.
armed = [False]


def interrupted(signum, frame):
    if armed[0]:
        armed[0] = False
        raise KeyboardInterrupt


# Runs the call with the handler armed; whether it raised, by its own account: a Ctrl-C that came
# after its last look for one is raised by the interpreter as the call returns, once its outputs
# are published.
def call_under_ctrl_c():
    core._last_call_returned()  # forgets the calls before this one
    armed[0] = True
    try:
        call()
    except KeyboardInterrupt:
        pass
    armed[0] = False
    return core._last_call_returned() is False


# Three timed calls, shortest first: now and then a call takes several times its usual length on a
# shared machine (the system flushing the output of the last one, say).
def lengths_of_three():
    lengths = []
    for _ in range(3):
        start = time.monotonic()
        call()
        lengths.append(time.monotonic() - start)
    return sorted(lengths)
"""


def long_call_script(script, model, work, testdata, name, **more):
    return (LONG_CALLS + script).format(model=str(model[0]), bundle_dir=str(model[1]), work=str(work), name=name,
                                        ids=str(testdata / "ids" / "IDS_wooden-windows.ids"), **more)


AT_A_STOP_POINT = r"""
import signal
call()
begun = core._own_stop_points()
call()
full = core._own_stop_points() - begun
signal.signal(signal.SIGINT, interrupted)


# Ctrl-C at the stop point at `share` of the call's, counted on its own thread. How many stop
# points a call passes depends on the machine (its waits look for a stop now and then, and the
# parallel loops' indices that the calling thread takes itself are counted too): a call that ended
# before it came to that stop point is made again with the share of the stop points it passed,
# a bounded number of times. Counted are the stop points passed while the call was not yet
# stopping: one that stops at the Ctrl-C has passed exactly that many.
def interrupted_at(share):
    at = max(1, int(full * share))
    for _ in range(5):
        before = mark_outputs()
        begun = core._own_stop_points()
        core._interrupt_at_own_stop_point(at)
        raised = call_under_ctrl_c()
        core._interrupt_at_own_stop_point(0)
        passed = core._own_stop_points() - begun
        if passed >= at:
            break
        at = max(1, int(passed * share))
    return (share, at, passed, raised, outputs_unchanged(before), left_behind())


result = (full, [interrupted_at(share) for share in (0.1, 0.5, 0.9)])
"""


@pytest.mark.parametrize("name", ["bundle", "clash", "write_gltf", "extract_meshes", "mutate_ifc", "subset_ifc",
                                  "hotswap_ifc"])
def test_ctrl_c_stops_a_long_call_at_the_stop_point_it_comes_to_and_publishes_nothing(core, large_model, testdata,
                                                                                       tmp_path, name):
    """Ctrl-C early in a long call, half way through its stop points and near their end raises
    KeyboardInterrupt from the stop point it came to, and leaves the outputs as they were, with no
    temporary behind. Judged by the stop points the call's own thread passed, not by the clock, so
    that a loaded machine judges alike: a call that went on after the Ctrl-C (a stop not taken)
    returns, or publishes, or passes the stop points after it."""
    if not hasattr(core, "_own_stop_points"):
        pytest.skip("needs a build with fault injection")
    full, tries = pf.run_isolated(long_call_script(AT_A_STOP_POINT, large_model, tmp_path, testdata, name))
    # Stop points all through the call: the early Ctrl-C comes with much of its work still to do.
    assert full >= 10, full
    for share, at, passed, raised, unchanged, left in tries:
        assert passed == at and raised, (share, at, passed, raised, full)
        assert all(unchanged), (share, full)
        assert left == [], (share, full)


@pytest.fixture(scope="module")
def sweep_model(core, testdata, tmp_path_factory):
    """Large enough that each long call takes a good part of a second, with its boolean cuts and
    parallel loops spread over the call."""
    return tiled_model(core, testdata, tmp_path_factory.mktemp("sweep"), 120)


# Runs per call: by turns Ctrl-C and a timeout (a SIGALRM handler raising TimeoutError, as test
# timeouts and alarm helpers do), each at a random moment of the call or shortly after its end.
SWEEP_RUNS = int(os.environ.get("BRENLOW_SIGNAL_SWEEP_RUNS", "8"))

SIGNALLED = r"""
import random, signal, sys, threading, time

def timed_out(signum, frame):
    raise TimeoutError

signal.signal(signal.SIGALRM, timed_out)
# A process started as a background job ignores SIGINT from its start, which the interpreter then
# leaves ignored: Ctrl-C raises KeyboardInterrupt here wherever the suite runs.
signal.signal(signal.SIGINT, signal.default_int_handler)
call()
# Moments drawn over a slow call's length would mostly fall after the calls of the sweep.
full = lengths_of_three()[0]

def signalled(k, delay):
    expected = TimeoutError if k % 2 else KeyboardInterrupt
    print(f"run {{k}}: {{expected.__name__}} at {{delay / full:.3f}} of {{full:.3f}} s", file=sys.stderr, flush=True)
    for p in outputs:
        with open(p, "wb") as f:
            f.write(b"old")
    sender = None
    # The result is kept until the signal is taken: freeing a large one takes a while in which a
    # signal would be taken, after the call had returned.
    value = None
    core._last_call_returned()  # forgets the calls before this one
    try:
        if expected is TimeoutError:
            signal.setitimer(signal.ITIMER_REAL, delay)
        else:
            sender = threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT))
            sender.start()
        value = call()
        # The signal still to come is taken here, once it is sent: a busy machine may run the
        # sender long after the moment it was given.
        while (sender.is_alive() if sender else signal.getitimer(signal.ITIMER_REAL)[0] > 0):
            time.sleep(0.01)
        for _ in range(1000):
            time.sleep(0.01)
        outcome = "never signalled"
    except expected:
        # A signal that comes after the call's last look for one is taken by the interpreter as
        # the call returns, before the script's next line: the script then sees a raise from a
        # call that returned, its outputs published. What the call did decides.
        ended = core._last_call_returned()
        published = [open(p, "rb").read() != b"old" for p in outputs]
        if ended is None:
            outcome = "signalled before the call"
        elif ended:
            outcome = "returned" if all(published) else "returned without publishing"
        else:
            outcome = "raised and published" if any(published) else "raised"
    except BaseException as e:
        outcome = f"{{type(e).__name__}}: {{e}}"
    return outcome

outcomes = [signalled(k, random.uniform(0.0, 1.2 * full)) for k in range({runs})]
# A sweep whose signals all came after their calls had returned learned nothing of a stop: more
# runs, at moments of the first half of the call, until one stops the call (a bounded number).
while "raised" not in outcomes and len(outcomes) < 3 * {runs}:
    outcomes.append(signalled(len(outcomes), random.uniform(0.0, 0.5 * full)))
result = (outcomes, left_behind())
"""


@pytest.mark.parametrize("name", ["extract_meshes", "extract_meshes_cut", "write_gltf", "write_gltf_cut", "mesh_qto",
                                  "mesh_qto_cut", "sample_point_cloud", "iter_point_cloud", "bundle", "clash",
                                  "validate_ids", "mutate_ifc", "subset_ifc", "hotswap_ifc"])
def test_a_signal_at_any_moment_of_a_call_raises_its_exception_or_lets_the_call_return(core, sweep_model, testdata,
                                                                                       tmp_path, name):
    if not hasattr(core, "_last_call_returned"):
        pytest.skip("needs a build with fault injection")
    # Where the process dies (a signal death, an exception thrown from a destructor), the child's
    # error output names the run and its moment.
    outcomes, left = pf.run_isolated(long_call_script(SIGNALLED, sweep_model, tmp_path, testdata, name,
                                                      runs=SWEEP_RUNS))
    assert set(outcomes) <= {"raised", "returned", "signalled before the call"}, outcomes
    assert "raised" in outcomes, outcomes
    assert left == []


def test_a_script_that_never_loads_threading_is_interrupted_too(core, sweep_model):
    if not hasattr(core, "_own_stop_points"):
        pytest.skip("needs a build with fault injection")
    # The main thread is then known without the threading module, which is not loaded for it: a
    # call that did not know it would look for no signal, and go on past the stop point that the
    # Ctrl-C came to (judged by the stop points its own thread passed, not by the clock).
    outcome = pf.run_isolated(r"""
import signal
assert "threading" not in sys.modules
# A process started as a background job ignores SIGINT from its start: Ctrl-C raises here wherever
# the suite runs.
signal.signal(signal.SIGINT, signal.default_int_handler)
model = {model!r}
passed = core._own_stop_points()
core.extract_meshes(model, cut_openings=True)
passed = core._own_stop_points() - passed
# A call that ended before it came to the stop point (a call passes more or fewer of them as the
# machine goes) is made again with a fifth of the ones it passed, a bounded number of times.
for _ in range(5):
    at = max(1, passed // 5)
    core._last_call_returned()  # forgets the calls before this one
    begun = core._own_stop_points()
    core._interrupt_at_own_stop_point(at)
    try:
        core.extract_meshes(model, cut_openings=True)
        raised = False
    except KeyboardInterrupt:
        raised = core._last_call_returned() is False
    core._interrupt_at_own_stop_point(0)
    passed = core._own_stop_points() - begun
    if passed >= at:
        break
result = (raised, passed, at, "threading" in sys.modules)
""".format(model=str(sweep_model[0])))
    raised, passed, at, threading_loaded = outcome
    assert raised and passed == at and not threading_loaded, outcome
