"""A call that makes a large result lets the interpreter lock go now and then while it makes it,
so other threads run meanwhile: they must never find one of its lists before it is whole (a list
with empty slots, reached through gc.get_objects(), crashes the process that copies it)."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GEN_STEEL = os.path.join(ROOT, "bench", "gen_steel.py")

# The main thread calls each function a few times on the generated model while another thread
# copies every list of the collector's youngest generation, again and again.
CHILD = r"""
import gc, os, sys, threading
import brenlow._core as core
model, folder = sys.argv[1], sys.argv[2]
stop = threading.Event()
looks = [0]

def look():
    while not stop.is_set():
        # The youngest generation, where a list being made is: each look is short, and many
        # come while the other thread lets the lock go.
        for o in gc.get_objects(generation=0):
            if type(o) is list:
                o[:]
        looks[0] += 1

calls = [
    lambda: core.index_ifc(model),
    lambda: core.extract_all(model),
    lambda: core.extract_psets(model),
    lambda: core.mesh_qto(model),
    lambda: core.extract_meshes(model),
    lambda: core.write_gltf(model, os.path.join(folder, "m.glb")),
]
looker = threading.Thread(target=look)
looker.start()
try:
    for call in calls:
        for _ in range(3):
            call()
finally:
    stop.set()
    looker.join()
assert looks[0] > 0
print("ok")
"""



@pytest.fixture(scope="module")
def steel_model(tmp_path_factory):
    """20,000 steel members: lists of tens of thousands of items, made over many turns."""
    model = tmp_path_factory.mktemp("turns") / "steel.ifc"
    subprocess.run([sys.executable, GEN_STEEL, "--products", "20000", "-o", str(model)], check=True, capture_output=True)
    return model


def test_other_threads_never_reach_a_list_before_it_is_whole(steel_model, tmp_path):
    r = subprocess.run([sys.executable, "-c", CHILD, str(steel_model), str(tmp_path)], capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0 and r.stdout.strip() == "ok", (r.returncode, r.stdout[-2000:], r.stderr[-2000:])


# The turns read the interpreter's switch interval: through its own sys.getswitchinterval, never
# through whatever Python code has been put in its place since (it would run inside the call).
REPLACED_READER = r"""
import sys, threading, time
import brenlow._core as core
model = sys.argv[1]
read = []
sys.getswitchinterval = lambda: read.append(1) or 0.005
stop = threading.Event()
waiter = threading.Thread(target=lambda: [time.sleep(0.001) for _ in iter(stop.is_set, True)])
waiter.start()
for call in (core.index_ifc, core.mesh_qto, core.extract_meshes):
    call(model)
stop.set()
waiter.join()
assert not read, len(read)
print("ok")
"""


def test_turns_run_no_python_code_put_in_sys(steel_model):
    r = subprocess.run([sys.executable, "-c", REPLACED_READER, str(steel_model)], capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0 and r.stdout.strip() == "ok", (r.returncode, r.stdout[-2000:], r.stderr[-2000:])
