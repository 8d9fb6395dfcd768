#!/usr/bin/env python3
"""Benchmark of STEP document editing against index_ifc on the same model.

For each size (default 500 MB) it uses the tiled model of gen_model.py (generated into bench/out/
when missing), warms the page cache, and measures in separate subprocesses, so that peak memory
is per measurement (best of --repeat runs):

  index_ifc      brenlow._core.index_ifc: the baseline
  subset_ifc     seeded by one wall's GlobalId
  mutate_ifc     a batch of --ops operations (renames, set_property, translations and rotations
                 of elements spread over the model), returning the bytes
  mutate_ifc     the same batch written to a file (--write)
  file copy      the model's bytes written to a new file and flushed to disk, as an edit's output
                 file is (--write): the share of the file figure that is the disk's

and prints time and peak resident memory of the process (the model's mapped pages included), each
also as a ratio to index_ifc.

    python bench/bench_edit.py --stage build/stage
    python bench/bench_edit.py --sizes 100 --ops 1000 --repeat 1
"""
from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys

from benchutil import warm  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

CHILD = r"""
import json, resource, sys, time, os
stage, kind, path, extra = sys.argv[1:5]
sys.path.insert(0, stage)
import brenlow._core as core
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
if kind == "index":
    r = core.index_ifc(path)
    info = {"products": len(r["products"]["step_id"])}
elif kind == "copy":
    import mmap
    with open(path, "rb") as f:
        m = memoryview(mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ))
    fd = os.open(extra, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    for i in range(0, len(m), 1 << 20):
        os.write(fd, m[i:i + (1 << 20)])
    os.fsync(fd)
    os.close(fd)
    os.unlink(extra)
    info = {"bytes_out": len(m)}
elif kind == "subset":
    r = core.subset_ifc(path, json.loads(extra))
    info = {"records_out": r["records_out"], "bytes_out": r["bytes_out"]}
else:
    batch = json.loads(extra)
    r = core.mutate_ifc(path, batch["ops"], batch.get("out"), seed=1)
    info = {k: r[k] for k in ("ops_applied", "records_minted", "records_gc", "bytes_out")}
    if batch.get("out"):
        os.unlink(batch["out"])
ms = (time.perf_counter() - t0) * 1000.0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"ms": ms, "rss_before_kb": before, "peak_rss_kb": peak, **info}))
"""

ELEMENT = re.compile(rb"^#(\d+)=\s*(IFCWALLSTANDARDCASE|IFCWALL|IFCSLAB|IFCCOLUMN|IFCBEAM|IFCDOOR|IFCWINDOW)"
                     rb"\s*\(\s*'([0-9A-Za-z_$]{22})'", re.M)
PSET = re.compile(rb"^#(\d+)=\s*IFCPROPERTYSET\s*\(\s*'[^']*'\s*,[^,]*,\s*'([^']*)'", re.M)
RDP = re.compile(rb"^#\d+=\s*IFCRELDEFINESBYPROPERTIES\s*\([^;]*?\(([#\d,\s]*)\)\s*,\s*#(\d+)\s*\)\s*;", re.M)
SINGLE = re.compile(rb"^#(\d+)=\s*IFCPROPERTYSINGLEVALUE\s*\(\s*'([^']*)'\s*,\s*[^,]*,\s*IFCLABEL\(", re.M)


def build_ops(path: str, count: int) -> tuple[list, str]:
    """A batch of `count` operations over elements spread through the first 64 MB of the model."""
    with open(path, "rb") as f:
        head = f.read(64 << 20)
    head = head[: head.rfind(b"\n")]
    elements = {int(i): g.decode() for i, _, g in ELEMENT.findall(head)}
    psets = {int(i): n.decode() for i, n in PSET.findall(head)}
    pset_of = {}
    for objs, pset in RDP.findall(head):
        if int(pset) in psets:
            for o in re.findall(rb"#(\d+)", objs):
                pset_of.setdefault(int(o), psets[int(pset)])
    guids = list(elements.values())
    with_pset = [(elements[e], p) for e, p in pset_of.items() if e in elements]
    if not guids or not with_pset:
        sys.exit("no elements or property sets found in the model's first 64 MB")
    ops = []
    for k in range(count):
        kind = k % 4
        if kind == 0:
            ops.append({"op": "rename", "guid": guids[k % len(guids)], "name": f"bench {k}"})
        elif kind == 1:
            g, p = with_pset[k % len(with_pset)]
            ops.append({"op": "set_property", "guid": g, "pset": p, "name": f"BenchNote{k}",
                        "ifc_type": "IFCLABEL", "value": f"note {k}"})
        elif kind == 2:
            ops.append({"op": "translate", "guid": guids[(k * 7) % len(guids)], "delta": [k % 10, 0, 0]})
        else:
            ops.append({"op": "rotate", "guid": guids[(k * 11) % len(guids)], "degrees": k % 90})
    return ops, guids[0]


def run_json(cmd: list[str]) -> dict:
    out = subprocess.run(cmd, capture_output=True, text=True)
    lines = [l for l in out.stdout.splitlines() if l.startswith("{")]
    if out.returncode != 0 or not lines:
        return {"error": (out.stderr.strip().splitlines() or ["exit %d" % out.returncode])[-1]}
    return json.loads(lines[-1])


def best(runs: list[dict]) -> dict:
    ok = [r for r in runs if "error" not in r]
    return min(ok, key=lambda r: r["ms"]) if ok else runs[-1]




def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--stage", default=os.path.join(ROOT, "build", "stage"), help="the staged package")
    ap.add_argument("--sizes", default="500", help="model sizes in MB, comma separated")
    ap.add_argument("--ops", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--write", action="store_true", help="also time mutate_ifc writing a file")
    args = ap.parse_args()

    for size in [float(s) for s in args.sizes.split(",")]:
        path = os.path.join(HERE, "out", f"model_{int(size)}mb.ifc")
        if not os.path.exists(path):
            subprocess.run([sys.executable, os.path.join(HERE, "gen_model.py"), "--size-mb", str(size),
                            "-o", path], check=True)
        size_b = os.path.getsize(path)
        ops, wall = build_ops(path, args.ops)
        warm(path)

        def measure(kind: str, extra: str = "") -> dict:
            return best([run_json([sys.executable, "-c", CHILD, args.stage, kind, path, extra])
                         for _ in range(args.repeat)])

        base = measure("index")
        rows = [("index_ifc", base), ("subset_ifc (1 wall)", measure("subset", json.dumps([wall]))),
                (f"mutate_ifc ({len(ops)} ops)", measure("mutate", json.dumps({"ops": ops})))]
        if args.write:
            out = os.path.join(HERE, "out", "edited.ifc")
            rows.append((f"mutate_ifc to a file", measure("mutate", json.dumps({"ops": ops, "out": out}))))
            rows.append(("file copy (write+fsync)", measure("copy", out)))

        print(f"\n{os.path.basename(path)}: {size_b / 1e6:.1f} MB")
        for name, r in rows:
            if "error" in r:
                print(f"  {name:<24} {r['error']}")
                continue
            extra_mb = (r["peak_rss_kb"] - r["rss_before_kb"]) / 1024
            peak_mb = r["peak_rss_kb"] / 1024
            ratio = ""
            if "error" not in base:
                ratio = (f"   time {r['ms'] / base['ms']:5.2f}x   peak RSS "
                         f"{r['peak_rss_kb'] / base['peak_rss_kb']:5.2f}x of index_ifc")
            info = {k: v for k, v in r.items() if k not in ("ms", "rss_before_kb", "peak_rss_kb")}
            print(f"  {name:<24} {r['ms']:9.1f} ms   peak RSS {peak_mb:8.1f} MB (+{extra_mb:7.1f} MB over the "
                  f"interpreter){ratio}   {info}")


if __name__ == "__main__":
    main()
