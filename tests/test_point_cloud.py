"""sample_point_cloud and iter_point_cloud: columns, chunking, equality of the two, huge
densities, and the iterator's worker on every way the iterator ends (the deadlock regression
among them)."""
import os
import threading
import time

import pytest

import mesh_fixtures as mf
import pass_fixtures as pf

COLUMNS = ["guid", "entity", "x", "y", "z", "nx", "ny", "nz"]
SAMPLE_KEYS = COLUMNS + ["unit_scale", "global_shift", "per_m2", "seed", "points_emitted", "products_meshed",
                         "products_seen", "products_deferred", "by_source", "halfspace_clip_unapplied",
                         "halfspace_clip_manifold", "boolean_fallback", "indexer_ms", "mesh_ms", "marshal_ms",
                         "total_ms", "size_bytes"]
CHUNK_KEYS = COLUMNS + ["global_shift", "per_m2", "seed", "points_in_chunk"]


@pytest.fixture(scope="module")
def box(tmp_path_factory):
    """One 0.5 x 0.5 x 0.25 box: exactly 1 m² of surface, in a far-away spot."""
    return pf.boxes(1, x0=30000.0).write(tmp_path_factory.mktemp("pc") / "box.ifc")


@pytest.fixture(scope="module")
def many(tmp_path_factory):
    """More products than the mesh stream's window holds at any thread count."""
    return pf.boxes(1500, dx=0.7).write(tmp_path_factory.mktemp("pc") / "many.ifc")


def concat(chunks):
    out = {k: [] for k in COLUMNS}
    for c in chunks:
        for k in COLUMNS:
            out[k] += c[k]
    return out


def threads():
    return len(os.listdir("/proc/self/task"))


def wait_for_threads(n, timeout=60):
    end = time.time() + timeout
    while threads() > n and time.time() < end:
        time.sleep(0.05)
    return threads()


def test_chunks_concatenate_to_the_sampled_columns(core, box):
    r = core.sample_point_cloud(box, 2500.0, 9)
    assert list(r) == SAMPLE_KEYS
    assert r["points_emitted"] == len(r["x"]) == 2500
    assert r["global_shift"] == [30000.0, 0.0, 0.0]
    assert set(r["guid"]) == {mf.guid("B0000")} and set(r["entity"]) == {"IfcBuildingElementProxy"}
    assert min(r["x"]) == pytest.approx(-0.25) and max(r["x"]) == pytest.approx(0.25)
    assert (r["per_m2"], r["seed"], r["unit_scale"]) == (2500.0, 9, 1.0)
    for size, want in [(1000, [1000, 1000, 500]), (2500, [2500]), (10**6, [2500]), (1, [1] * 2500)]:
        chunks = list(core.iter_point_cloud(box, 2500.0, 9, size))
        assert [c["points_in_chunk"] for c in chunks] == want
        assert all(list(c) == CHUNK_KEYS and c["global_shift"] == [30000.0, 0.0, 0.0] for c in chunks)
        assert concat(chunks) == {k: r[k] for k in COLUMNS}
    assert core.iter_point_cloud(box, 0.1, 9).__next__()["per_m2"] == 0.10000000149011612


def test_shared_models_stream_what_they_sample(core, testdata):
    for name in ("duplex.ifc", "IfcOpenHouse_IFC4.ifc", "WallInstance_IFC4Add2.ifczip"):
        path = str(testdata / "ifc" / name)
        r = core.sample_point_cloud(path, 2.0, 5)
        assert r["products_seen"] == r["products_meshed"] + r["products_deferred"]
        assert len(r["x"]) > 0
        assert concat(core.iter_point_cloud(path, 2.0, 5, 777)) == {k: r[k] for k in COLUMNS}


def test_nothing_to_sample(core, box, tmp_path):
    r = core.sample_point_cloud(box, 0.0, 1)
    assert r["points_emitted"] == 0 and r["x"] == [] and r["products_meshed"] == 1
    assert list(core.iter_point_cloud(box, -1.0, 1)) == []
    empty = mf.Model().write(tmp_path / "empty.ifc")
    r = core.sample_point_cloud(empty, 10.0, 1)
    assert list(r) == SAMPLE_KEYS and r["global_shift"] == [0.0, 0.0, 0.0]
    it = core.iter_point_cloud(empty, 10.0, 1)
    assert iter(it) is it
    assert list(it) == [] and list(it) == []


def test_bad_input(core, tmp_path):
    cut = tmp_path / "cut.ifc"
    cut.write_text(pf.TRUNCATED)
    with pytest.raises(core.BrenlowError, match=r"^brenlow: refusing a truncated IFC \("):
        core.sample_point_cloud(str(cut), 1.0, 1)
    it = core.iter_point_cloud(str(cut), 1.0, 1)
    with pytest.raises(core.BrenlowError) as e:
        next(it)
    assert str(e.value).startswith(f"brenlow: refusing a truncated IFC ({cut}): ")
    assert list(it) == []
    with pytest.raises(OSError, match=r"^open /no/such\.ifc: "):
        core.iter_point_cloud("/no/such.ifc", 1.0, 1)
    with pytest.raises(TypeError):
        core.PointCloudIter()


def test_huge_density_is_refused_or_streamed_in_bounded_chunks(core, box):
    with pytest.raises(core.BrenlowError, match="fit in memory"):
        core.sample_point_cloud(box, 1e12, 1)
    it = core.iter_point_cloud(box, 1e12, 1, 1000)
    sizes = [next(it)["points_in_chunk"] for _ in range(3)]
    assert sizes == [1000, 1000, 1000]
    del it


def test_pool_stays_usable_while_an_iterator_waits(many, box):
    # The iterator's worker is blocked on its full channel: another call that needs the worker
    # pool, on the same thread, must still finish (run in a child so a hang fails the test).
    code = (f"it = core.iter_point_cloud({many!r}, 50.0, 1, chunk_points=1)\n"
            "first = next(it)\n"
            "import time; time.sleep(0.5)\n"
            f"m = core.extract_meshes({box!r})\n"
            f"s = core.sample_point_cloud({many!r}, 0.5, 2)\n"
            "result = (first['points_in_chunk'], len(m['guid']), s['products_meshed'], next(it)['points_in_chunk'])")
    assert pf.run_isolated(code, timeout=120) == (1, 1, 1500, 1)


def test_worker_ends_on_every_drop_path(core, many, box):
    core.extract_meshes(many)  # the pool's threads and its spare thread exist from here on
    spare_free = threads()
    # An iterator on the spare thread, so that the workers below run on threads of their own,
    # whose end shows.
    held = core.iter_point_cloud(many, 50.0, 1, 1)
    next(held)
    base = threads()
    assert base == spare_free

    it = core.iter_point_cloud(many, 50.0, 1, 1)  # dropped unread
    del it
    assert wait_for_threads(base) == base

    it = core.iter_point_cloud(many, 50.0, 1, 1)  # dropped after one chunk, channel full
    next(it)
    time.sleep(0.2)
    assert threads() > base
    del it
    assert wait_for_threads(base) == base

    it = core.iter_point_cloud(many, 50.0, 1, 1)
    next(it)
    errors, caught = [], []

    def other():
        try:
            next(it)
        except BaseException as e:  # FaultException is not an Exception
            errors.append(e)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert len(errors) == 1 and not isinstance(errors[0], Exception)

    hook = __import__("sys").unraisablehook
    __import__("sys").unraisablehook = lambda u: caught.append(u.exc_value)
    try:
        holder = [it]
        del it
        t = threading.Thread(target=holder.clear)  # released on another thread
        t.start()
        t.join()
    finally:
        __import__("sys").unraisablehook = hook
    assert len(caught) == 1 and isinstance(caught[0], RuntimeError)
    assert wait_for_threads(base) == base

    # The spare's worker ends too: the spare takes the next iterator's.
    del held
    end = time.time() + 60
    while True:
        it = core.iter_point_cloud(many, 50.0, 1, 1)
        next(it)
        on_spare = threads() == spare_free
        del it
        if on_spare or time.time() > end:
            break
        wait_for_threads(spare_free)
    assert on_spare
    assert wait_for_threads(spare_free) == spare_free


def test_iterator_alive_at_exit_and_stack_setting(core, many):
    assert "BRENLOW_MIN_STACK" in core.iter_point_cloud.__doc__
    for env in ({}, {"BRENLOW_MIN_STACK": "+4194304"}, {"BRENLOW_MIN_STACK": "lots"}):
        code = (f"it = core.iter_point_cloud({many!r}, 50.0, 1, chunk_points=1)\n"
                "result = next(it)['points_in_chunk']\n")
        start = time.time()
        assert pf.run_isolated(code, env=env, timeout=60) == 1
        assert time.time() - start < 30


def test_the_memory_guard_admits_only_what_fits(box):
    # The most points a call accepts is read from its refusal; what a point costs is measured on
    # a sample of 2 million points in a fresh interpreter. Together they must fit in the machine.
    code = f"""
import re, resource
try:
    core.sample_point_cloud({box!r}, 1e15, 1)
except core.BrenlowError as e:
    limit = int(re.search(r"more than ([0-9]+) points", str(e)).group(1))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
r = core.sample_point_cloud({box!r}, 2e6, 1)
cost = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024 / r["points_emitted"]
result = (limit, cost)
"""
    limit, cost = pf.run_isolated(code)
    ram = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    assert limit * cost <= ram, f"{limit} points of {cost:.0f} bytes"


def test_ctrl_c_while_the_columns_are_built_stops_the_call_part_way(box):
    # A signal is pending at every moment of the call (an interval timer); its handler raises
    # only once the call has built half of its Python columns. A call that looks for signals
    # while it builds them raises then; one that does not runs the handler only once every column
    # is complete.
    code = f"""
import signal
path = {box!r}
core.sample_point_cloud(path, 2e6, 1)
before = sys.getallocatedblocks()
r = core.sample_point_cloud(path, 2e6, 1)
whole = sys.getallocatedblocks() - before
del r
seen = []

def handler(signum, frame):
    made = sys.getallocatedblocks() - before
    if made > whole // 2:
        seen.append(made)
        raise KeyboardInterrupt

signal.signal(signal.SIGALRM, handler)
before = sys.getallocatedblocks()
signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
try:
    core.sample_point_cloud(path, 2e6, 1)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "raised"
finally:
    signal.setitimer(signal.ITIMER_REAL, 0)
result = (outcome, seen[0] / whole)
"""
    outcome, built = pf.run_isolated(code)
    assert outcome == "raised"
    assert built < 0.9, f"the handler ran with {built:.0%} of the columns built"


def test_a_signal_during_next_is_raised_at_once_and_the_stream_loses_nothing(core, many):
    # One chunk of every point, made while the pass runs and turned into a dict after it. Ctrl-C at
    # the first, the middle and the last stop point of the dict's columns, counted on the calling
    # thread: __next__ raises from the stop point it came to (a stop not taken passes the ones
    # after it), and the next call still gives the whole chunk. Then a timer at moments over the
    # stream, most of which __next__ spends waiting for the chunk: whether __next__ raised is its
    # own account (a signal taken between its return and the assignment loses that chunk in Python
    # itself), and a stream whose signal __next__ raised loses nothing either.
    if not hasattr(core, "_own_stop_points"):
        pytest.skip("needs a build with fault injection")
    code = f"""
import random, signal, time
path = {many!r}
expected = core.sample_point_cloud(path, 2000.0, 3)
stream = lambda: core.iter_point_cloud(path, 2000.0, 3, 10**9)

def whole(chunks):
    return len(chunks) == 1 and all(chunks[0][k] == expected[k] for k in {COLUMNS!r})

signal.signal(signal.SIGINT, signal.default_int_handler)
it = stream()
begun = core._own_stop_points()
next(it)
full = core._own_stop_points() - begun
at_stop_points = []
for at in sorted({{1, max(1, full // 2), full}}):
    it = stream()
    begun = core._own_stop_points()
    core._interrupt_at_own_stop_point(at)
    try:
        got = [next(it)]
        raised = False
    except KeyboardInterrupt:
        got, raised = [], True
    core._interrupt_at_own_stop_point(0)
    passed = core._own_stop_points() - begun
    got += list(it)
    at_stop_points.append((at, passed, raised, whole(got)))

class Tick(Exception):
    pass

def tick(signum, frame):
    raise Tick

start = time.monotonic()
list(stream())
length = time.monotonic() - start
signal.signal(signal.SIGALRM, tick)
timed = []
while len(timed) < 20 and "raised" not in [t for t, _ in timed]:
    it = stream()
    got = []
    core._last_call_returned()  # forgets the calls before this one
    signal.setitimer(signal.ITIMER_REAL, random.uniform(0.05, 0.5) * length)
    try:
        got.append(next(it))
        outcome = "returned"
    except Tick:
        outcome = "raised" if core._last_call_returned() is False else "taken after the return"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    got += list(it)
    timed.append((outcome, whole(got)))
result = (full, at_stop_points, timed)
"""
    full, at_stop_points, timed = pf.run_isolated(code)
    assert full >= 8, full
    for at, passed, raised, ok in at_stop_points:
        assert raised and passed == at and ok, (at, passed, raised, ok, full)
    # Every stream whose signal __next__ raised, or that had none, lost nothing.
    assert all(ok for outcome, ok in timed if outcome != "taken after the return"), timed
    assert "raised" in [outcome for outcome, _ in timed], timed


def test_a_next_loop_interrupted_at_random_moments_streams_every_chunk(many):
    # Chunks far smaller than the columns' stop-point stride, so that a signal that comes while
    # __next__ makes a dict is seen by no stop point of its columns: unless __next__ takes it
    # before it returns, the interpreter raises it right after the call. Signals come from another
    # process, as a terminal sends them, at random moments all through the stream; the handler
    # raises only inside the loop's try (armed), never from the loop's own bookkeeping.
    # Two consumers. One takes each chunk into the list in C (list.extend over islice), where
    # nothing looks for a signal between __next__'s return and the append: every chunk must
    # arrive, in every stream, so any chunk the iterator drops or skips shows at once. The other
    # is `got.append(next(it))`: there the interpreter raises a signal that came after
    # __next__'s last look, before the append, and drops the chunk it was given (a window of a few
    # instructions, which a busy machine that preempts the thread inside it widens to about one
    # signal in a thousand); without that last look nearly every interrupt would lose its chunk.
    # How many signals a stream takes depends on the machine (a busy one runs the sender late and
    # merges signals that come while the receiver waits for a CPU): each consumer streams again
    # until its calls were interrupted a set number of times, a bounded number of streams.
    code = f"""
import itertools, os, random, signal, time
args = ({many!r}, 1000.0, 5, 8000)

def digests(chunks):
    return [hash(tuple(tuple(c[k]) for k in {COLUMNS!r})) for c in chunks]

lengths = []
for _ in range(3):  # the shortest of three: a shared machine now and then slows one down
    start = time.monotonic()
    expected = digests(core.iter_point_cloud(*args))
    lengths.append(time.monotonic() - start)
gap = 2 * min(lengths) / 50  # about fifty signals in a stream
armed = [False]

def interrupted(signum, frame):
    if armed[0]:
        armed[0] = False
        raise KeyboardInterrupt

def interrupted_stream(in_c):
    parent = os.getpid()
    killer = os.fork()
    if killer == 0:
        try:
            while True:
                time.sleep(random.uniform(0.0, gap))
                os.kill(parent, signal.SIGINT)
        finally:
            os._exit(0)
    it = core.iter_point_cloud(*args)
    got, raised = [], 0
    try:
        while True:
            try:
                armed[0] = True
                if in_c:
                    before = len(got)
                    got.extend(itertools.islice(it, 1))
                    if len(got) == before:
                        armed[0] = False
                        break
                else:
                    got.append(next(it))
                armed[0] = False
            except KeyboardInterrupt:
                raised += 1
            except StopIteration:
                armed[0] = False
                break
    finally:
        os.kill(killer, signal.SIGKILL)
        os.waitpid(killer, 0)
    return raised, digests(got)

signal.signal(signal.SIGINT, interrupted)
streams = []
for in_c in (True, False):
    raised = 0
    while raised < 80 and sum(s[0] == in_c for s in streams) < 40:
        n, got = interrupted_stream(in_c)
        raised += n
        streams.append((in_c, n, got == expected, len(set(expected) - set(got)), len(got)))
result = (len(expected), streams)
"""
    chunks, streams = pf.run_isolated(code)
    assert chunks > 100
    # (taken in C, interrupts, every chunk in order, chunks lost, chunks streamed)
    in_c = [s for s in streams if s[0]]
    assert all(whole for _, _, whole, _, _ in in_c), f"of {chunks}: {streams}"
    assert sum(s[1] for s in in_c) >= 80, f"of {chunks}: {streams}"
    in_python = [s for s in streams if not s[0]]
    raised = sum(s[1] for s in in_python)
    lost = sum(s[3] for s in in_python)
    assert raised >= 80 and lost * 20 <= raised, f"of {chunks}: {streams}"
    # What arrives arrives once and in order: a lost chunk is only missing.
    assert all(n == chunks - lost_here for _, _, _, lost_here, n in in_python), f"of {chunks}: {streams}"
