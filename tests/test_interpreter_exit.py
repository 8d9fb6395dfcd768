"""Python exiting while daemon threads are inside calls: the interpreter ends each thread as it
takes the lock back, or the thread is still working as the process goes down. Either way the
process exits normally, with nothing written to stderr. Each function runs in several fresh
interpreters that exit at different moments of its calls."""
import concurrent.futures
import os
import subprocess
import sys

import pytest

GEN_MODEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "gen_model.py")

CHILD = r"""
import fcntl, os, sys, tempfile, threading, time
import brenlow._core as core
fn, model, delay, bundle_dir = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
out = tempfile.mkdtemp()
calls = {
    "index_ifc": lambda: core.index_ifc(model),
    "extract_all": lambda: core.extract_all(model),
    "extract_meshes": lambda: core.extract_meshes(model, cut_openings=True),
    "bundle": lambda: core.bundle(model, out),
    "clash": lambda: core.clash(bundle_dir, 0.05, write_parquet=False),
    "write_gltf": lambda: core.write_gltf(model, os.path.join(out, "m.glb")),
    "sample_point_cloud": lambda: core.sample_point_cloud(model, 10.0, 1),
    "iter_point_cloud": lambda: list(core.iter_point_cloud(model, 10.0, 1, 1000)),
}

def loop():
    while True:
        calls[fn]()

if fn == "bundle_publish":
    # The exit comes as the bundles publish: this thread holds the folder's publish lock until each
    # of them has written its tables and waits for the lock, then lets go of it and exits.
    lock = os.open(os.path.join(out, ".brenlow-publishing"), os.O_RDWR | os.O_CREAT, 0o644)
    fcntl.flock(lock, fcntl.LOCK_EX)
    for _ in range(3):
        threading.Thread(target=calls["bundle"], daemon=True).start()
    deadline = time.monotonic() + 60
    while sum(n.startswith("view.sql.tmp") for n in os.listdir(out)) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    os.close(lock)
    time.sleep(delay)
    sys.exit()
for _ in range(3):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(delay)
"""

FUNCTIONS = ["index_ifc", "extract_all", "extract_meshes", "bundle", "clash", "write_gltf",
             "sample_point_cloud", "iter_point_cloud"]
DELAYS = [0.05, 0.3, 0.6, 1.0]  # exits land in different phases of the calls
PUBLISH_DELAYS = [0.0, 0.01, 0.03]  # exits while the bundles take the publish lock in turn


@pytest.fixture(scope="module")
def model(testdata, tmp_path_factory):
    """duplex twice over: large enough for the results to be made side by side on the pool."""
    path = tmp_path_factory.mktemp("exit") / "duplex_x2.ifc"
    subprocess.run([sys.executable, GEN_MODEL, "--tiles", "2", "--source", str(testdata / "ifc" / "duplex.ifc"),
                    "-o", str(path)], check=True, capture_output=True)
    import brenlow._core as core

    core.bundle(str(path), str(path.parent / "bundle"))
    return str(path)


def test_exit_with_daemon_threads_inside_calls(model):
    bundle_dir = os.path.join(os.path.dirname(model), "bundle")

    def run(case):
        fn, delay = case
        r = subprocess.run([sys.executable, "-c", CHILD, fn, model, str(delay), bundle_dir],
                           capture_output=True, timeout=120)
        return fn, delay, r.returncode, r.stderr.decode(errors="replace")[-2000:]

    cases = [(fn, d) for fn in FUNCTIONS for d in DELAYS] + [("bundle_publish", d) for d in PUBLISH_DELAYS]
    with concurrent.futures.ThreadPoolExecutor(4) as ex:
        results = list(ex.map(run, cases))
    failed = [(fn, d, rc, err) for fn, d, rc, err in results if rc != 0 or err]
    assert not failed, failed
