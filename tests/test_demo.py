"""The demo that `make demo` runs on the bundled sample model keeps working end to end."""
import os
import subprocess
import sys

from conftest import ROOT


def test_demo_runs_every_job_on_the_sample():
    env = dict(os.environ)
    r = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py")], capture_output=True, text=True,
                       env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert any(line.split()[:2] == ["products", "4"] for line in lines)
    assert sum(line.lstrip().startswith("quantities") for line in lines) == 2
    assert any("instances.parquet" in line and "view.sql" in line for line in lines)
    assert any(line.strip() == "clash           Wall / Slab: hard, clash" for line in lines)
