"""Helpers shared by the benchmarks: each measurement runs in a child process that prints one
JSON line, and the best of several runs is kept."""
from __future__ import annotations

import contextlib
import json
import os
import subprocess
import sys
import tempfile


def run_json(cmd: list[str], timeout: float | None = None) -> dict | None:
    """Runs a child and returns the JSON object on its last output line, or None on failure."""
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if r.returncode != 0:
        sys.stderr.write(r.stderr[-2000:])
        return None
    return json.loads(r.stdout.strip().splitlines()[-1])


@contextlib.contextmanager
def child_script(code: str):
    """The path of a temporary file holding a child's code, removed afterwards."""
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
        f.write(code)
    try:
        yield f.name
    finally:
        os.unlink(f.name)


def stage(build: str) -> str:
    """The staged package of a build directory."""
    return os.path.join(os.path.abspath(build), "stage")


def best(runs: list[dict | None]) -> dict | None:
    """The fastest successful run (by its "ms"), or None when none succeeded."""
    runs = [r for r in runs if r]
    return min(runs, key=lambda r: r["ms"]) if runs else None


def warm(path: str) -> None:
    """Reads the file once so every measurement starts with a warm page cache."""
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def pinned(cmd: list[str], cores: int | None) -> list[str]:
    """The command run on the first `cores` processors (taskset), or as it is for None."""
    if not cores:
        return cmd
    return ["taskset", "-c", f"0-{cores - 1}" if cores > 1 else "0"] + cmd


def load() -> str:
    """The machine's load averages, as uptime reports them: the machine may be shared."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def parse_cores(text: str) -> list[int]:
    return [int(c) for c in text.split(",") if c.strip()]


# A child that times ifcopenshell.geom.create_shape on each GlobalId listed in a file (argv: model,
# GlobalId file, "openings" or "no-openings"), the model opened untimed; prints one JSON line.
PEER_CREATE_SHAPE = r"""
import json, sys, time
import ifcopenshell, ifcopenshell.geom
f = ifcopenshell.open(sys.argv[1])
s = ifcopenshell.geom.settings()
s.set("use-world-coords", True)
if sys.argv[3] == "no-openings":
    s.set("disable-opening-subtractions", True)
guids = [g for g in open(sys.argv[2]).read().split() if g]
total = 0.0
tris = 0
failed = 0
for g in guids:
    p = f.by_guid(g)
    t0 = time.perf_counter()
    try:
        shape = ifcopenshell.geom.create_shape(s, p)
    except Exception:
        failed += 1
        continue
    total += time.perf_counter() - t0
    tris += len(shape.geometry.faces) // 3
n = len(guids) - failed
print(json.dumps({"ms": total * 1000.0, "products": n, "failed": failed, "triangles": tris,
                  "us_per_product": 1e6 * total / max(n, 1)}))
"""


def generated_model(name: str, *gen_args: str) -> str:
    """bench/out/<name>, made once by gen_model.py with gen_args."""
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "out", name)
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run([sys.executable, os.path.join(here, "gen_model.py"), *gen_args, "-o", path],
                       check=True, capture_output=True)
    return path

