"""Running out of memory: under a cap on the address space (RLIMIT_AS, as `ulimit -v` sets it),
every heavy function either gives its right result or raises MemoryError naming itself, and the
process lives on: the same call, the cap lifted, then gives the right result. Each function runs
under a few caps in fresh interpreters, side by side; a cap is counted from the address space the
interpreter already holds when the call begins, so that the caps fall inside the call on any
machine."""
import concurrent.futures
import os
import pickle
import random
import subprocess
import sys
import tempfile

import pytest

import pass_fixtures as pf

CHILD = pf.CAP_HELPERS + pf.BUNDLE_DIGEST + r"""
import os, pickle, resource, sys
import brenlow._core as core

fn, model, out, ids_path, bundle_dir, cap_mb = sys.argv[1:7]
with open(ids_path, "rb") as f:
    ids = f.read()


def set_cap(cap_mb):
    # Caps may have a fraction of a MiB.
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + int(float(cap_mb) * 2**20), hard))
    return soft, hard


def plain(v):
    # The result without its timings, and paths of this run's folder as "<out>".
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items() if not k.endswith("_ms")}
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, str):
        return v.replace(out, "<out>")
    return v


calls = {
    "index_ifc": lambda: core.index_ifc(model),
    "extract_all": lambda: core.extract_all(model),
    "extract_meshes": lambda: core.extract_meshes(model, cut_openings=True),
    "write_gltf": lambda: (core.write_gltf(model, os.path.join(out, "m.glb"), cut_openings=True),
                           digest(os.path.join(out, "m.glb"))),
    "mesh_qto": lambda: core.mesh_qto(model, cut_openings=True),
    "bundle": lambda: (core.bundle(model, out), digest(os.path.join(out, "instances.parquet")),
                       digest(os.path.join(out, "representations.parquet"))),
    "clash": lambda: (core.clash(bundle_dir, tolerance_m=0.01, write_parquet=False)),
    "iter_point_cloud": lambda: list(core.iter_point_cloud(model, 20.0, 7, chunk_points=50000)),
    "sample_point_cloud": lambda: core.sample_point_cloud(model, 20.0, 7),
    "validate_ids": lambda: core.validate_ids(model, [ids], on_unsupported="mark"),
    "mutate_ifc": lambda: core.mutate_ifc(model, []),
}


capped = None
if cap_mb != "none":
    soft, hard = set_cap(cap_mb)
    try:
        capped = ("ok", plain(calls[fn]()))
    except MemoryError as e:
        capped = ("MemoryError", str(e))
    except BaseException as e:
        capped = ("other", f"{type(e).__name__}: {e}")
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
after = plain(calls[fn]())
sys.stdout.buffer.write(pickle.dumps((capped, after)))
"""

FUNCTIONS = ["index_ifc", "extract_all", "extract_meshes", "write_gltf", "mesh_qto", "bundle", "clash",
             "iter_point_cloud", "sample_point_cloud", "validate_ids", "mutate_ifc"]
# Megabytes of address space a call may add: the larger ones let the pool's threads start and
# run out in the middle of the work.
CAPS_MB = [2, 24, 96, 384]


@pytest.fixture(scope="module")
def inputs(testdata, tmp_path_factory):
    import brenlow._core as core

    model = str(testdata / "ifc" / "duplex.ifc")
    bundle_dir = str(tmp_path_factory.mktemp("caps") / "bundle")
    core.bundle(model, bundle_dir)
    return model, str(testdata / "ids" / "IDS_SimpleBIM_examples.ids"), bundle_dir


def run_child(fn, cap, inputs, root, cpus=None):
    model, ids_path, bundle_dir = inputs
    out = tempfile.mkdtemp(prefix=f"{fn}-{cap}-", dir=root)
    pre = f"import os; os.sched_setaffinity(0, {set(cpus)!r})\n" if cpus else ""
    r = subprocess.run([sys.executable, "-c", pre + CHILD, fn, model, out, ids_path, bundle_dir, str(cap)],
                       capture_output=True, timeout=300)
    return r.returncode, r.stdout, r.stderr.decode(errors="replace")[-2000:]


def comparable(v):
    """A result as two runs agree on it: some results list rows in an order that is not fixed
    (index_ifc's maps), and NaN equals nothing."""
    if isinstance(v, dict):
        return {k: comparable(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return sorted((comparable(x) for x in v), key=repr)
    if isinstance(v, float) and v != v:
        return "nan"
    return v


def test_every_capped_call_gives_its_result_or_memory_error(inputs, tmp_path):
    assert_result_or_memory_error(FUNCTIONS, CAPS_MB, inputs, str(tmp_path))


def assert_result_or_memory_error(functions, caps, inputs, root, cpus=None):
    """Runs each function uncapped and under each cap (a cap may come more than once), in fresh
    interpreters side by side, pinned to `cpus` when given: none dies, and each capped call gives
    the uncapped result or MemoryError naming itself."""
    cases = [(fn, cap) for fn in functions for cap in ["none"] + caps]
    with concurrent.futures.ThreadPoolExecutor(4) as ex:
        runs = list(ex.map(lambda c: run_child(*c, inputs, root, cpus), cases))
    died = [(c, rc, err) for c, (rc, _, err) in zip(cases, runs) if rc != 0]
    assert not died, died
    outcomes = [(c, pickle.loads(out)) for c, (_, out, _) in zip(cases, runs)]
    reference = {fn: comparable(after) for (fn, cap), (_, after) in outcomes if cap == "none"}
    for (fn, cap), ((kind, value), after) in ((c, o) for c, o in outcomes if c[1] != "none"):
        # The process lives on: the call, uncapped, gives the right result.
        assert comparable(after) == reference[fn], (fn, cap)
        if kind == "ok":
            assert comparable(value) == reference[fn], (fn, cap)
        else:
            assert (kind, value) == ("MemoryError", f"out of memory in {fn}()"), (fn, cap)


# Caps around where bundle of the model runs out in its own threads and in Arrow's writer: on one
# CPU a band of 16 KiB steps about 29 MiB, where a thread that writes a batch behind the pass has
# its stack but cannot reserve its storage (a window narrower than 64 KiB); on two about 364 MiB,
# where the writer's dictionary encoders of the last batch cannot allocate their tables. The
# likeliest caps come several times.
BUNDLE_CAPS_MB = {1: [28.75 + k / 64 for k in range(33)] + [29.0] * 3,
                  2: [360, 362, 364, 364, 364, 364, 366, 368]}


@pytest.mark.parametrize("cpus", sorted(BUNDLE_CAPS_MB))
def test_bundle_out_of_memory_in_its_threads_and_writers(inputs, tmp_path, cpus):
    """Running out where a thread of the bundle starts or where the Parquet writer sets up its
    encoders: the call gives its result or MemoryError, never a signal or an abort."""
    assert_result_or_memory_error(["bundle"], BUNDLE_CAPS_MB[cpus], inputs, str(tmp_path),
                                  cpus=sorted(os.sched_getaffinity(0))[:cpus])


def injected_oom_child(env, call, setup=""):
    """A child for each_injected_allocation_fails_alone: `call` (an expression of the arguments
    `args`, after `setup`) made once as the reference, then with the test build's injection `env`
    failing its allocations start, start + step, ... in turn until it gives its result; prints the
    failures (number, text), where it ended, and whether the result was the reference's."""
    return INJECTED_OOM_CHILD.replace("SETUP", setup).replace("ENV", env).replace("CALL", call)


INJECTED_OOM_CHILD = r"""
import os, pickle, sys
import brenlow._core as core

args, start, step = sys.argv[1:-2], int(sys.argv[-2]), int(sys.argv[-1])
SETUP


def plain(v):
    return {k: x for k, x in v.items() if not k.endswith("_ms")}


reference = plain(CALL)
failed, result = [], None
for n in range(start, 100000, step):
    os.environ["ENV"] = str(n)
    try:
        result = plain(CALL)
        break
    except MemoryError as e:
        failed.append((n, str(e)))
    except Exception as e:
        failed.append((n, f"{type(e).__name__}: {e}"))
sys.stdout.buffer.write(pickle.dumps((failed, n, result == reference)))
"""


def test_parquet_writer_out_of_memory_at_each_allocation(tmp_path):
    """Arrow's Parquet writer does not check every allocation it makes (a dictionary encoder whose
    table could not be allocated writes through a null one). Each allocation of the bundle's
    writers fails in turn (test builds inject it, as the allocator fails): every such call raises
    MemoryError and the process lives on; past the last allocation the call gives its result."""
    model = tmp_path / "boxes.ifc"
    pf.boxes(40).write(model)
    child = injected_oom_child("BRENLOW_INJECT_WRITER_OOM", "core.bundle(*args)")
    each_injected_allocation_fails_alone(child, lambda start: [model, tmp_path / f"out{start}"], "out of memory in bundle()")


def each_injected_allocation_fails_alone(child, args_of, text, step=4):
    """Runs `child` (argv: args_of(start), start, step) for start 1 ... step side by side, each
    failing the allocations start, start + step, ... in turn until its call gives its result.
    Every failed call raised MemoryError with `text`, and the result given is the right one."""
    def run(start):
        r = subprocess.run([sys.executable, "-c", child, *map(str, args_of(start)), str(start), str(step)],
                           capture_output=True, timeout=600)
        assert r.returncode == 0, r.stderr.decode(errors="replace")[-2000:]
        return pickle.loads(r.stdout)

    with concurrent.futures.ThreadPoolExecutor(step) as ex:
        runs = dict(zip(range(1, step + 1), ex.map(run, range(1, step + 1))))
    for start, (failed, last, same) in runs.items():
        assert same
        assert [n for n, _ in failed] == list(range(start, last, step)) and last > start
        assert {t for _, t in failed} == {text}


def test_clash_reader_out_of_memory_at_each_allocation(inputs, tmp_path):
    """clash reads the bundle's files through the Parquet reader, whose reading paths end the
    process when a failed allocation's status is copied, or report a footer whose decoding ran out
    of memory as a damaged file. Each allocation of the readers fails in turn (test builds inject
    it, as the allocator fails): every such call raises MemoryError naming clash and the process
    lives on; past the last allocation the call gives its result."""
    child = injected_oom_child("BRENLOW_INJECT_WRITER_OOM", "core.clash(args[0], 0.01, write_parquet=False)")
    each_injected_allocation_fails_alone(child, lambda start: [inputs[2]], "out of memory in clash()")


def test_regex_engine_out_of_memory_at_each_allocation(testdata):
    """The regex engine crashes in its own clean-up after a failed allocation while it compiles a
    pattern, and answers others with an error code that reads as a pattern it rejects or a value it
    could not match. Each of its allocations in a call fails in turn, with every one after it (test
    builds refuse them, as a full address space does): every such call raises MemoryError naming
    validate_ids, never calls the valid document invalid, and the process lives on; past the last
    allocation the call gives its result."""
    ids = testdata / "ids"
    child = injected_oom_child("BRENLOW_INJECT_ICU_OOM", "core.validate_ids(args[0], [document])",
                               'with open(args[1], "rb") as f:\n    document = f.read()')
    each_injected_allocation_fails_alone(child, lambda start: [ids / "IDS_wooden-windows_IFC.ifc", ids / "IDS_wooden-windows.ids"],
                                         "out of memory in validate_ids()")


POOL_START_CHILD = pf.CAP_HELPERS + r"""
import pickle, sys, warnings
import brenlow._core as core
model, cap_mb = sys.argv[1], int(sys.argv[2])

with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always", RuntimeWarning)
    soft, hard = set_cap(cap_mb)
    try:
        core.extract_meshes(model, cut_openings=True)
    except MemoryError:
        pass
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    first = [str(w.message) for w in caught if w.category is RuntimeWarning]
    later = core.extract_meshes(model, cut_openings=True)
    second = [str(w.message) for w in caught if w.category is RuntimeWarning][len(first):]
sys.stdout.buffer.write(pickle.dumps((first, second, len(later["guid"]))))
"""


def test_a_pool_that_cannot_start_its_workers_says_so_once(inputs):
    """A first call under caps around the memory the pool's threads take: where the pool could not
    start, that call warns, once, that the process runs serially from now on; the later calls
    give their results without a word."""
    model = inputs[0]

    def run(cap):
        r = subprocess.run([sys.executable, "-c", POOL_START_CHILD, model, str(cap)],
                           capture_output=True, timeout=300)
        assert r.returncode == 0, r.stderr.decode(errors="replace")[-2000:]
        return pickle.loads(r.stdout)

    with concurrent.futures.ThreadPoolExecutor(4) as ex:
        runs = list(ex.map(run, range(8, 72, 4)))
    rows = {n for _, _, n in runs}
    assert len(rows) == 1 and rows.pop() > 0
    assert all(second == [] for _, second, _ in runs)
    warned = [first for first, _, _ in runs if first]
    assert warned, "no cap stopped the pool's start"
    assert all(len(first) == 1 and "runs every call on one thread" in first[0] for first in warned)


def slotted_plates(plates, holes):
    """A model of plates, each cut by a row of overlapping bolt holes (a slot): cutters that
    overlap one another are subtracted by the mesh library, so that much of the memory a mesh job
    adds is the library's. Every plate has a length of its own, so no two share a cut."""
    lines = []

    def a(text):
        lines.append("#%d=%s;" % (len(lines) + 1, text))
        return len(lines)

    def point(x, y, z):
        return a("IFCCARTESIANPOINT((%r,%r,%r))" % (float(x), float(y), float(z)))

    z_dir, x_dir, y_dir = (a("IFCDIRECTION((%s))" % d) for d in ("0.,0.,1.", "1.,0.,0.", "0.,1.,0."))
    world = a("IFCAXIS2PLACEMENT3D(#%d,$,$)" % point(0, 0, 0))
    context = a("IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#%d,$)" % world)
    units = a("IFCUNITASSIGNMENT((#%d))" % a("IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.)"))
    a("IFCPROJECT('0Proj000000000000000000',$,'p',$,$,$,$,(#%d),#%d)" % (context, units))
    hole = a("IFCCIRCLEPROFILEDEF(.AREA.,$,$,11.)")
    for n in range(plates):
        length = 600.0 + n * 0.1
        profile = a("IFCRECTANGLEPROFILEDEF(.AREA.,$,$,%r,20.)" % length)
        body = a("IFCEXTRUDEDAREASOLID(#%d,#%d,#%d,300.)" % (profile, world, z_dir))
        for k in range(holes):
            axis = a("IFCAXIS2PLACEMENT3D(#%d,#%d,#%d)" % (point(-length / 2 + 40 + 15 * k, -20, 150), y_dir, x_dir))
            body = a("IFCBOOLEANRESULT(.DIFFERENCE.,#%d,#%d)" % (
                body, a("IFCEXTRUDEDAREASOLID(#%d,#%d,#%d,40.)" % (hole, axis, z_dir))))
        shape = a("IFCPRODUCTDEFINITIONSHAPE($,$,(#%d))" % a(
            "IFCSHAPEREPRESENTATION(#%d,'Body','CSG',(#%d))" % (context, body)))
        placement = a("IFCLOCALPLACEMENT($,#%d)" % a("IFCAXIS2PLACEMENT3D(#%d,$,$)" % point(0, 0, 400 * n)))
        a("IFCPLATE('1Plate%016d',$,'Plate %d',$,$,#%d,#%d,$,.SHEET.)" % (n, n, placement, shape))
    return ("ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
            "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n" + "\n".join(lines) + "\nENDSEC;\nEND-ISO-10303-21;\n")


MESH_FUNCTIONS = ["extract_meshes", "mesh_qto", "write_gltf", "sample_point_cloud"]
# Over these caps, in about half the runs of each mesh job the first allocation to fail is one of
# the mesh library's (in its booleans, its vectors, its parallel loops); in the others one of our
# own, or none.
SLOT_CAPS_MB = [8, 20, 32, 44, 56, 72, 96, 128, 160]


def test_memory_running_out_inside_the_mesh_library_is_memory_error(tmp_path):
    """The library's allocations fail in the middle of its parallel work: the call raises
    MemoryError naming itself, and the process goes on to give the right result."""
    model = tmp_path / "slotted.ifc"
    model.write_text(slotted_plates(40, 20))
    # The CHILD's extra inputs (an IDS file, a bundle) serve other functions: the model stands in.
    assert_result_or_memory_error(MESH_FUNCTIONS, SLOT_CAPS_MB, (str(model), str(model), ""), str(tmp_path))


FOOTER_CHILD = pf.CAP_HELPERS + r"""
import sys
import brenlow._core as core
bundle_dir, cap_mb = sys.argv[1], sys.argv[2]
if cap_mb != "none":
    set_cap(int(cap_mb))
try:
    core.clash(bundle_dir, 0.01, write_parquet=False)
    print("returned")
except Exception as e:
    print(type(e).__name__, e)
"""


def test_clash_out_of_memory_while_decoding_a_footer_is_memory_error(tmp_path):
    """The footer of one of the bundle's files says its schema text is 90 MB long, which its
    decoder allocates before it finds the file too short. Under a cap below that the allocation
    fails: MemoryError, not the damaged file that the same bundle is without the cap."""
    import struct

    import brenlow._core as core

    bundle_dir = tmp_path / "bundle"
    core.bundle(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "sample_house.ifc"),
                str(bundle_dir))
    path = bundle_dir / "instances.parquet"
    data = path.read_bytes()
    length = struct.unpack("<I", data[-8:-4])[0]
    footer = data[len(data) - 8 - length:-8]
    # The schema text's length follows its key and the value's field header.
    at = footer.index(b"ARROW:schema") + len(b"ARROW:schema") + 1
    end = at
    while footer[end] & 0x80:
        end += 1
    huge, n = bytearray(), 90_000_000
    while n >= 0x80:
        huge.append(n & 0x7F | 0x80)
        n >>= 7
    huge.append(n)
    footer = footer[:at] + bytes(huge) + footer[end + 1:]
    path.write_bytes(data[:len(data) - 8 - length] + footer + struct.pack("<I", len(footer)) + b"PAR1")

    def run(cap):
        r = subprocess.run([sys.executable, "-c", FOOTER_CHILD, str(bundle_dir), cap], capture_output=True, timeout=120)
        assert r.returncode == 0, r.stderr.decode(errors="replace")[-2000:]
        return r.stdout.decode().strip()

    assert run("none") == "RuntimeError clash: substrate read: parquet: Couldn't deserialize thrift: No more data to read."
    assert run("40") == "MemoryError out of memory in clash()"


THREADS_CHILD = pf.CAP_HELPERS + r"""
import os, pickle, random, resource, sys, threading, warnings
import brenlow._core as core

model, ids_path, bundle_dir, out, cap_kib, threads, seed = sys.argv[1:8]
# The functions the threads call (all by default): a comma-separated list as the 9th argument.
names = sys.argv[8].split(",") if len(sys.argv) > 8 else None
WALL = "3vB2YO$MX4xv5uCqZZG05x"
with open(ids_path, "rb") as f:
    IDS = f.read()


def path(name):
    return os.path.join(out, f"{name}.{threading.get_ident()}")


MODEL, BUNDLE, output = model, bundle_dir, path
""" + pf.EVERY_FUNCTION_CALLS + r"""


def summary(v):
    # Sizes and plain values, without timings and the paths of this run.
    if isinstance(v, dict):
        return {k: summary(x) for k, x in v.items() if not k.endswith("_ms")}
    if isinstance(v, (list, tuple, bytes, bytearray)):
        return len(v)
    if isinstance(v, str):
        return "<path>" if v.startswith(out) else v
    return v if isinstance(v, (int, type(None))) else type(v).__name__


warnings.simplefilter("ignore", RuntimeWarning)
if cap_kib == "none":
    sys.stdout.buffer.write(pickle.dumps({name: summary(call()) for name, call in CALLS.items()
                                          if names is None or name in names}))
    sys.exit(0)

go = threading.Event()
got = []


def work(order):
    go.wait()
    for name in order:
        try:
            got.append((name, "ok", CALLS[name]()))
        except MemoryError as e:
            got.append((name, "MemoryError", str(e)))
        except BaseException as e:
            got.append((name, type(e).__name__, str(e)))


rng = random.Random(int(seed))
# Started before the cap: the interpreter's own start of a thread is not what is swept.
workers = [threading.Thread(target=work, args=(rng.sample(sorted(CALLS), 4) if names is None else
                                                [rng.choice(names) for _ in range(4)],))
           for _ in range(int(threads))]
for t in workers:
    t.start()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + int(cap_kib) * 1024, hard))
go.set()
for t in workers:
    t.join()
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
sys.stdout.buffer.write(pickle.dumps([(name, kind, summary(v) if kind == "ok" else v) for name, kind, v in got]))
"""


def test_every_function_on_several_threads_under_memory_caps_raises_or_gives_its_result(inputs, tmp_path):
    """Processes whose address space is capped a little above what the interpreter holds, from
    nothing to 60 MiB, each with one to eight Python threads calling functions at once (first calls
    of those threads among them): no process dies or hangs, and every call gives the result it
    gives without a cap or raises MemoryError (naming the call where the library raises it)."""
    _, ids, bundle_dir = inputs
    model = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "sample_house.ifc")
    rng = random.Random(20261215)
    runs = [(rng.randrange(0, 60 * 1024), rng.randint(1, 8), k) for k in range(24)]
    assert_threads_live_and_answer_rightly(runs, model, ids, bundle_dir, str(tmp_path))


def assert_threads_live_and_answer_rightly(runs, model, ids, bundle_dir, root, names=None):
    """Runs THREADS_CHILD once uncapped and then for each (cap in KiB, threads, seed) of `runs`, four
    at a time, the threads calling `names` (all functions by default): no process dies or hangs,
    and every call gives its uncapped result or raises MemoryError."""
    extra = [",".join(names)] if names else []

    def run(cap_kib, threads, seed):
        out = tempfile.mkdtemp(dir=root)
        try:
            r = subprocess.run([sys.executable, "-c", THREADS_CHILD, model, ids, bundle_dir, out, str(cap_kib),
                                str(threads), str(seed), *extra], capture_output=True, timeout=120)
        except subprocess.TimeoutExpired:
            return "hung", None
        if r.returncode != 0:
            return f"died ({r.returncode})", r.stderr.decode(errors="replace")[-1500:]
        return "lived", pickle.loads(r.stdout)

    reference = run("none", 0, 0)[1]
    with concurrent.futures.ThreadPoolExecutor(4) as ex:
        ended = list(ex.map(lambda c: run(*c), runs))
    died = [(c, how, detail) for c, (how, detail) in zip(runs, ended) if how != "lived"]
    assert not died, died
    wrong = [(c, name, kind, v) for c, (_, got) in zip(runs, ended) for name, kind, v in got
             if not (kind == "ok" and v == reference[name]) and
             not (kind == "MemoryError" and v in ("", f"out of memory in {name}()"))]
    assert not wrong, wrong


@pytest.mark.parametrize("fn", ["validate_ids", "bundle", "clash"])
def test_eight_threads_of_one_function_under_memory_caps(inputs, testdata, tmp_path, fn):
    """Eight Python threads calling one function four times each, in processes capped 20 to 60 MiB
    above what the interpreter holds: memory runs out in the middle of the work of several threads
    at once, inside the libraries too (the regex engine compiling and matching an IDS document's
    patterns, the XML parser, the Parquet writer and reader, the collision library). No process
    dies, and no call answers other than it does uncapped: a valid IDS document is never called
    invalid for want of memory, nor is a lack of memory a fault of the library."""
    model, _, bundle_dir = inputs
    ids = str(testdata / "ids" / "IDS_wooden-windows.ids")
    rng = random.Random(f"eight threads {fn}")
    runs = [(rng.randrange(20 * 1024, 60 * 1024), 8, k) for k in range(96)]
    assert_threads_live_and_answer_rightly(runs, model, ids, bundle_dir, str(tmp_path), names=[fn])


STEAL_CHILD = pf.CAP_HELPERS + r"""
import os, pickle, sys, threading, warnings
import brenlow._core as core

model, stage, where = sys.argv[1:4]
STEAL = "BRENLOW_INJECT_RESERVE_STEAL"
got = []


def call(fn):
    try:
        got.append(("ok", len(fn(model)["guid"])))
    except MemoryError as e:
        got.append(("MemoryError", str(e)))


set_cap(256)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always", RuntimeWarning)
    if where == "caller":
        # A Python thread's first call; the same thread's next call finds the memory.
        def first_calls():
            os.environ[STEAL] = stage
            call(core.extract_psets)
            del os.environ[STEAL]
            call(core.extract_psets)

        t = threading.Thread(target=first_calls)
        t.start()
        t.join()
    else:
        # The pool's threads (and its spare thread) reserve as the first call that needs them
        # starts them: without them the call runs on its caller's thread.
        core.canonical_entity_name("IFCWALL")
        os.environ[STEAL] = stage
        call(lambda m: core.extract_meshes(m, cut_openings=True))
        del os.environ[STEAL]
        call(lambda m: core.extract_meshes(m, cut_openings=True))
warned = [str(w.message) for w in caught if w.category is RuntimeWarning]
sys.stdout.buffer.write(pickle.dumps((got, warned)))
"""


@pytest.mark.parametrize("stage", ["blocks"])
@pytest.mark.parametrize("where", ["caller", "pool"])
def test_memory_taken_while_a_thread_reserves_its_storage(stage, where):
    """Another thread takes every byte left while a thread reserves its storage, after it found
    the memory for all of it (test builds take it on purpose): before the other libraries'
    thread-local blocks are allocated, which the C library ends the process over when it finds no
    memory. The thread's reservation fails instead: a caller's call raises MemoryError and its next
    call gives its result; the pool's threads do not start, and the call runs on its caller's
    thread."""
    model = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "sample_house.ifc")
    r = subprocess.run([sys.executable, "-c", STEAL_CHILD, model, stage, where], capture_output=True, timeout=300)
    assert r.returncode == 0, r.stderr.decode(errors="replace")[-2000:]
    got, warned = pickle.loads(r.stdout)
    rows = got[1][1]
    assert got[1][0] == "ok" and rows > 0
    if where == "caller":
        assert got[0] == ("MemoryError", "out of memory in extract_psets()")
        assert warned == []
    else:
        assert got[0] == ("ok", rows)
        assert len(warned) == 1 and "for want of memory" in warned[0], warned


OWN_BLOCK_CHILD = pf.CAP_HELPERS + r"""
import ctypes, pickle, sys, threading
# Arrow used first: the C++ runtime's thread-local block is then one the loader allocated lazily,
# which the module must not need in the block set aside with each thread.
import pyarrow as pa, pyarrow.compute as pc
pc.sum(pa.array([1, 2]))
import brenlow._core as core

model = sys.argv[1]


class PhdrInfo(ctypes.Structure):
    _fields_ = [("addr", ctypes.c_void_p), ("name", ctypes.c_char_p), ("phdr", ctypes.c_void_p),
                ("phnum", ctypes.c_uint16), ("adds", ctypes.c_ulonglong), ("subs", ctypes.c_ulonglong),
                ("tls_modid", ctypes.c_size_t), ("tls_data", ctypes.c_void_p)]


EACH = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(PhdrInfo), ctypes.c_size_t, ctypes.c_void_p)


def own_block():
    # The extension's block of thread-local variables on the calling thread, as the loader has it.
    found = []

    def each(info, size, data):
        if (info.contents.name or b"").endswith(core.__file__.encode()):
            found.append((info.contents.tls_modid, bool(info.contents.tls_data)))
        return 0

    ctypes.CDLL(None).dl_iterate_phdr(EACH(each), None)
    return found


got = {}


def first_call():
    got["new thread"] = own_block()
    # Its first call with no memory to spare: refused, and the thread lives on.
    limits = set_cap(0)
    try:
        core.extract_psets(model)
        got["capped"] = "ok"
    except MemoryError as e:
        got["capped"] = str(e)
    resource.setrlimit(resource.RLIMIT_AS, limits)
    got["after"] = len(core.extract_psets(model)["guid"])


t = threading.Thread(target=first_call)
t.start()
t.join()
sys.stdout.buffer.write(pickle.dumps(got))
"""


def test_a_threads_own_state_is_made_with_the_thread():
    """The library's thread-local variables are in the block the C library makes with each thread,
    never one the loader allocates at a thread's first use, and none has a destructor that the C library registers at a thread's first
    use: both end the process when memory is short there. A thread's first call with no memory
    left raises MemoryError and the thread's next call gives its result. The module loads where
    Arrow ran first."""
    model = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "sample_house.ifc")
    r = subprocess.run([sys.executable, "-c", OWN_BLOCK_CHILD, model], capture_output=True, timeout=300)
    assert r.returncode == 0, r.stderr.decode(errors="replace")[-2000:]
    got = pickle.loads(r.stdout)
    assert len(got["new thread"]) == 1 and got["new thread"][0][0] > 0 and got["new thread"][0][1], got
    assert got["capped"] in ("ok", "out of memory in extract_psets()")
    assert got["after"] > 0
    import brenlow._core as core
    nm = subprocess.run(["nm", "-D", "--undefined-only", core.__file__], capture_output=True, text=True)
    if nm.returncode != 0:
        pytest.skip("no nm to list the extension's imports")
    assert "__cxa_thread_atexit" not in nm.stdout
