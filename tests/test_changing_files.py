"""Inputs that are not plain, stable files: a model cut short by another process while a call
reads it, and a FIFO given as a model. Each runs in a child process with a time limit, so a crash
or a hang fails the test instead of taking pytest down with it."""
import json
import os
import signal
import subprocess
import sys

import pytest

from conftest import ROOT, TESTDATA
from ids_fixtures import attribute, entity, ids_doc, spec

NAMED = ids_doc([spec("named", [entity("IFCWALL")], [attribute("Name")])])

CHILD = r"""
import faulthandler, json, os, shutil, sys, threading
import brenlow._core as core

source, work, fn, attempts = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
ids = sys.stdin.buffer.read()
out = work + ".out.ifc"
calls = {
    "index_ifc": lambda: core.index_ifc(work),
    "extract_all": lambda: core.extract_all(work),
    "validate_ids": lambda: core.validate_ids(work, [ids]),
    "mutate_ifc": lambda: core.mutate_ifc(work, [], out),
}
outcomes = []
for attempt in range(attempts):
    if attempt == 1:
        # Python's fault handler, enabled after ours was installed, is put behind ours again.
        faulthandler.enable()
    shutil.copyfile(source, work)
    if os.path.exists(out):
        os.unlink(out)
    size = os.path.getsize(work)
    done = threading.Event()

    def cut():
        # As soon as the call has mapped the model, cut it to a third.
        while not done.is_set():
            with open("/proc/self/maps") as maps:
                if work in maps.read():
                    os.truncate(work, size // 3)
                    return

    cutter = threading.Thread(target=cut)
    cutter.start()
    try:
        calls[fn]()
        outcome = "result"
    except (OSError, core.BrenlowError) as e:
        outcome = f"{type(e).__name__}: {e}"
    done.set()
    cutter.join()
    outcomes.append([outcome, os.path.exists(out)])
print(json.dumps(outcomes))
"""


@pytest.fixture(scope="module")
def large_model(tmp_path_factory):
    if not (TESTDATA / "ifc" / "AC20-FZK-Haus.ifc").is_file():
        pytest.skip("shared test data not present")
    path = tmp_path_factory.mktemp("large") / "tiled.ifc"
    subprocess.run([sys.executable, str(ROOT / "bench" / "gen_model.py"), "--size-mb", "60",
                    "-o", str(path)], check=True, capture_output=True)
    return path


def run_child(script, *args, stdin=b"", timeout=300):
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], input=stdin,
                          capture_output=True, timeout=timeout, env=os.environ)


@pytest.mark.parametrize("fn", ["index_ifc", "extract_all", "validate_ids", "mutate_ifc"])
def test_model_cut_short_while_read_fails_cleanly(fn, large_model, tmp_path):
    work = os.path.realpath(tmp_path / "work.ifc")
    child = run_child(CHILD, large_model, work, fn, 4, stdin=NAMED)
    assert child.returncode == 0, (
        f"child ended with {child.returncode} "
        f"({signal.Signals(-child.returncode).name if child.returncode < 0 else 'exit'}): "
        f"{child.stderr.decode()[-2000:]}")
    outcomes = json.loads(child.stdout)
    cut = f"OSError: read {work}: the file was cut short while it was being read"
    for outcome, wrote in outcomes:
        # A complete result, the refusal of a model cut before it was mapped, or the refusal of
        # one cut while it was read, in which case nothing was written.
        assert outcome == "result" or outcome.startswith((cut, f"OSError: open {work}: ")), outcome
        if outcome.startswith(cut):
            assert not wrote
    assert any(o.startswith(cut) for o, _ in outcomes), outcomes


FIFO_CHILD = r"""
import os, sys
import brenlow._core as core

fifo = sys.argv[1]
ids = sys.stdin.buffer.read()
for call in (core.index_ifc, core.extract_psets, lambda p: core.extract_mesh_one(p, "g"),
             lambda p: core.validate_ids(p, [ids]), lambda p: core.mutate_ifc(p, []),
             lambda p: core.subset_ifc(p, []), lambda p: core.hotswap_ifc(p, "g", [], [])):
    try:
        call(fifo)
        print("opened")
    except OSError as e:
        print(e)
"""


def test_fifo_as_model_is_refused_without_waiting_for_a_writer(tmp_path):
    fifo = tmp_path / "model.ifc"
    os.mkfifo(fifo)
    child = run_child(FIFO_CHILD, fifo, stdin=NAMED, timeout=60)
    assert child.returncode == 0, child.stderr.decode()
    lines = child.stdout.decode().splitlines()
    refusal = "not a regular file (a FIFO); only a regular file can be read as a model"
    assert lines == [f"open {fifo}: {refusal}"] * 4 + [f"open_editable {fifo}: {refusal}"] * 3
