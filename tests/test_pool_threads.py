"""validate_ids and extract_all give the same results with one pool thread as with many: on the
shared models and on a generated model large enough to be scanned, extracted and evaluated in
pieces. The pool takes one thread per processor the process may run on, so each side runs in a
fresh interpreter pinned to its processors."""
import os
import pickle
import subprocess
import sys

import pytest

import ids_fixtures as fx

HERE = os.path.dirname(os.path.abspath(__file__))
GEN_MODEL = os.path.join(HERE, "..", "bench", "gen_model.py")

# Runs in the child: every model through validate_ids (with the IfcTester-shaped JSON) and
# extract_all, timings left out.
CHILD = r"""
import os, pickle, sys
cpus = pickle.loads(bytes.fromhex(sys.argv[1]))
if cpus:
    os.sched_setaffinity(0, cpus)
import brenlow._core as core
models, ids_docs = pickle.loads(sys.stdin.buffer.read())

def untimed(d):
    return {k: v for k, v in d.items() if not k.endswith("_ms")}

out = {}
for path in models:
    try:
        v = untimed(core.validate_ids(path, ids_docs, on_unsupported="mark", ifctester_json=True,
                                      json_date="2026-01-01T00:00:00"))
    except Exception as e:
        v = (type(e).__name__, str(e))
    try:
        a = core.extract_all(path)
        a = {k: v for k, v in untimed(a).items()}
    except Exception as e:
        a = (type(e).__name__, str(e))
    out[path] = (v, a)
sys.stdout.buffer.write(pickle.dumps(out))
"""


def run_pinned(cpus, models, ids_docs):
    r = subprocess.run([sys.executable, "-c", CHILD, pickle.dumps(cpus).hex()],
                       input=pickle.dumps((models, ids_docs)), capture_output=True, timeout=900)
    assert r.returncode == 0, r.stderr.decode()[-3000:]
    return pickle.loads(r.stdout)


@pytest.fixture(scope="module")
def large_model(testdata, tmp_path_factory):
    """AC20 tiled past the sizes at which the scan, the extractors and the evaluation split."""
    path = tmp_path_factory.mktemp("tiled") / "ac20_x12.ifc"
    subprocess.run([sys.executable, GEN_MODEL, "--tiles", "12",
                    "--source", str(testdata / "ifc" / "AC20-FZK-Haus.ifc"), "-o", str(path)],
                   check=True, capture_output=True)
    return str(path)


def test_one_and_many_pool_threads_give_identical_results(testdata, large_model):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("needs at least two processors")
    models = sorted(str(p) for p in (testdata / "ifc").iterdir() if p.suffix in (".ifc", ".ifczip"))
    models.append(large_model)
    docs = [fx.mixed_ids(), fx.ids_doc(fx.mixed_specs()[:5], "second")]
    one = run_pinned({cpus[0]}, models, docs)
    many = run_pinned(set(cpus), models, docs)
    assert one.keys() == many.keys()
    for path in models:
        v1, a1 = one[path]
        vn, an = many[path]
        assert v1 == vn, path
        assert a1 == an, path
    # The large model gives rows to compare in every table, and the call did split its work.
    v, a = many[large_model]
    assert len(v["elements"]["step_id"]) > 100000
    assert v["failures"]["step_id"]
    assert all(a[t]["guid"] for t in ("psets", "quantities", "materials", "classifications"))


# Runs in the child: the cut jobs over every model, their outputs hashed, timings left out.
MESH_CHILD = r"""
import hashlib, os, pickle, sys, tempfile
cpus = pickle.loads(bytes.fromhex(sys.argv[1]))
if cpus:
    os.sched_setaffinity(0, cpus)
import brenlow._core as core
models = pickle.loads(sys.stdin.buffer.read())

def digest(v):
    h = hashlib.sha256()
    def feed(x):
        if isinstance(x, dict):
            for k in sorted(x):
                if not str(k).endswith("_ms"):
                    h.update(repr(k).encode()); feed(x[k])
        elif isinstance(x, (list, tuple)):
            h.update(b"[%d" % len(x))
            for y in x:
                feed(y)
        elif isinstance(x, (bytes, bytearray, memoryview)):
            h.update(bytes(x))
        else:
            h.update(repr(x).encode())
    feed(v)
    return h.hexdigest()

out = {}
with tempfile.TemporaryDirectory() as d:
    for path in models:
        r = {}
        for name, call in [
            ("meshes", lambda: core.extract_meshes(path, cut_openings=True)),
            ("qto", lambda: core.mesh_qto(path, cut_openings=True)),
            ("gltf", lambda: (core.write_gltf(path, os.path.join(d, "m.glb"), cut_openings=True),
                              open(os.path.join(d, "m.glb"), "rb").read())),
        ]:
            try:
                r[name] = digest(call())
            except Exception as e:
                r[name] = (type(e).__name__, str(e))
        out[path] = r
sys.stdout.buffer.write(pickle.dumps(out))
"""


def test_cut_jobs_give_identical_results_on_one_and_many_threads(testdata, large_model):
    """The cut jobs cut each product on the worker that meshed it (one thread: in the pass's own
    loop), and hosts after the pass: outputs and counts are the same either way."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("needs at least two processors")
    models = sorted(str(p) for p in (testdata / "ifc").iterdir() if p.suffix in (".ifc", ".ifczip"))
    models.append(large_model)
    runs = []
    for pinned in ({cpus[0]}, set(cpus)):
        r = subprocess.run([sys.executable, "-c", MESH_CHILD, pickle.dumps(pinned).hex()],
                           input=pickle.dumps(models), capture_output=True, timeout=900)
        assert r.returncode == 0, r.stderr.decode()[-3000:]
        runs.append(pickle.loads(r.stdout))
    assert runs[0] == runs[1]
    assert all(isinstance(v, str) for v in runs[1][large_model].values()), runs[1][large_model]


# Runs in the child: another user of the same threading library holds all the workers it gets by
# default while the process makes its first call; the call must not wait for that user's work.
NEIGHBOUR_CHILD = r"""
import ctypes, sys, time
import brenlow._core as core
lib_path, model = sys.argv[1], sys.argv[2]
neighbour = ctypes.CDLL(lib_path)
n = neighbour.neighbour_start(90_000)
deadline = time.monotonic() + 60
while neighbour.neighbour_busy() < n and time.monotonic() < deadline:
    time.sleep(0.01)
assert neighbour.neighbour_busy() == n, "the neighbour did not get its threads"
beside = core.extract_meshes(model, cut_openings=True)
still_busy = neighbour.neighbour_running() == 1
neighbour.neighbour_stop()
alone = core.extract_meshes(model, cut_openings=True)
assert still_busy, "the first call waited for the neighbour's work to end"
assert {k: v for k, v in beside.items() if not k.endswith("_ms")} == \
       {k: v for k, v in alone.items() if not k.endswith("_ms")}
print("ok")
"""


def test_first_call_beside_another_user_of_the_threading_library(testdata):
    lib = os.path.join(os.environ.get("BRENLOW_BUILD_DIR", os.path.join(HERE, "..", "build")),
                       "tools", "libtbb_neighbour.so")
    r = subprocess.run([sys.executable, "-c", NEIGHBOUR_CHILD, lib, str(testdata / "ifc" / "duplex.ifc")],
                       capture_output=True, timeout=300)
    assert r.returncode == 0 and r.stdout.decode().strip() == "ok", r.stderr.decode()[-3000:]
