#!/usr/bin/env python3
"""How long a call takes to raise KeyboardInterrupt after Ctrl-C, with the signal at a random
moment of the call, sent by another process. Each build runs in its own process; the delay is
counted from the moment the signal is due to the exception in the caller, so it includes freeing
what the call had made.

    python bench/bench_stop_delay.py MODEL --call sample_point_cloud --per-m2 100 --runs 20 \
        --stage build/stage --stage /path/to/other/build/stage
    python bench/bench_stop_delay.py plate.ifc --call extract_mesh_one --guid GUID --stage build/stage

bench/gen_hole_plate.py writes plates whose holes are one long chain of boolean differences.

Prints, per build, the uninterrupted call's time and the median and largest delay over the runs
in which the signal came before the call returned.
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = r"""
import json, os, random, signal, sys, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # os.fork beside the pool's threads
import brenlow._core as core
model, name, per_m2, runs, guid = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
calls = {
    "extract_mesh_one": lambda: core.extract_mesh_one(model, guid),
    "sample_point_cloud": lambda: core.sample_point_cloud(model, per_m2, 1),
    "extract_meshes": lambda: core.extract_meshes(model),
    "mesh_qto": lambda: core.mesh_qto(model),
    "write_gltf": lambda: core.write_gltf(model, model + ".bench.glb"),
}
call = calls[name]
call()
start = time.monotonic()
value = call()
full = time.monotonic() - start
del value
random.seed(1)
delays = []
for _ in range(runs):
    # The signal comes from another process: a thread of this one could not run its os.kill
    # while the call holds the interpreter lock.
    at = time.monotonic() + random.uniform(0.0, full)
    killer = os.fork()
    if killer == 0:
        time.sleep(max(0.0, at - time.monotonic()))
        os.kill(os.getppid(), signal.SIGINT)
        os._exit(0)
    value, returned = None, None
    try:
        value = call()
        returned = time.monotonic()
        while True:  # the signal still to come is taken here
            time.sleep(0.001)
    except KeyboardInterrupt:
        # A signal that came while the call ran; the exception may be raised just after it returns.
        if returned is None or at < returned:
            delays.append(time.monotonic() - at)
    os.waitpid(killer, 0)
    del value
print(json.dumps({"full_s": full, "delays_s": delays}))
"""


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model")
    ap.add_argument("--call", default="sample_point_cloud")
    ap.add_argument("--per-m2", type=float, default=100.0)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--guid", default="", help="the product of extract_mesh_one")
    ap.add_argument("--stage", action="append", required=True, help="a build's importable package folder")
    a = ap.parse_args()
    for stage in a.stage:
        env = dict(os.environ, PYTHONPATH=stage)
        r = subprocess.run([sys.executable, "-c", CHILD, a.model, a.call, str(a.per_m2), str(a.runs), a.guid],
                           capture_output=True, text=True, env=env)
        if r.returncode != 0:
            sys.stderr.write(r.stderr[-2000:])
            continue
        out = json.loads(r.stdout.strip().splitlines()[-1])
        d = out["delays_s"]
        if not d:
            print(f"{stage}: call {out['full_s']:.2f} s, no run was interrupted")
            continue
        print(f"{stage}: call {out['full_s']:.2f} s; delay after SIGINT over {len(d)} interrupted runs: "
              f"median {statistics.median(d):.3f} s, max {max(d):.3f} s")


if __name__ == "__main__":
    main()
