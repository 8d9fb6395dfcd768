"""The first call of a process beside another user of the same threading library: one whose loop
of long tasks keeps the library's workers busy, and one that has capped the library at two threads
and holds them. Other threads of the process start and end all the while the call runs. Each
first call ends while the neighbour's work still runs (it never waits for that work), and Ctrl-C
during it raises KeyboardInterrupt while the neighbour's work still runs. Every scenario runs in
fresh interpreters, with a deadline around each, so that a hang fails the test."""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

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
