#!/usr/bin/env python3
"""Benchmark of IDS validation: validate_ids against index_ifc and against IfcTester.

The IDS document is the benchmark one of ids_bench_specs.py: twenty specifications over the
classes of the AC20 model, mixing entity, attribute, property, classification, material and
partOf facets in applicability and requirements (counts printed below).

On the large model (generated with gen_model.py into bench/out/ unless --model names one) it
measures, each in its own subprocess and best of --repeat runs:

  scaling             validate_ids pinned to the first 1, 2, 4, 8 processors (--cores; taskset),
                      with the ratio to one processor; the machine's load is printed with it
  validate_ids        one document: wall time, entity_table_ms, validate_ms, elements, checks
  validate_ids x2     the same document twice in ids_list: the data layers are built once per
                      call, so the second copy costs only its evaluation
  entity/attribute    a document of entity and attribute facets only: no data layer is built
  index_ifc           on the same file, for the ratio validate_ids / index_ifc

On a smaller model (--peer-model, default the shared AC20-FZK-Haus.ifc) it compares, per
applicable element, IfcTester (ifcopenshell.open + Ids.validate) with validate_ids (which opens
and scans the file itself) with and without the IfcTester-shaped JSON.

    python bench/bench_ids.py --build build
    python bench/bench_ids.py --model bench/out/model_100mb.ifc --repeat 1
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

from benchutil import best, load, parse_cores, pinned, run_json, warm  # noqa: E402
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SHARED_AC20 = os.path.join(ROOT, "..", "shared", "testdata", "ifc", "AC20-FZK-Haus.ifc")
sys.path.insert(0, os.path.join(ROOT, "tests"))

from ids_bench_specs import bench_specs  # noqa: E402
from ids_fixtures import ids_doc  # noqa: E402

CHILD_OURS = r"""
import json, sys, time
if sys.argv[3]:
    sys.path.insert(0, sys.argv[3])
import brenlow._core as core
docs = [open(p, "rb").read() for p in sys.argv[2].split(",")]
t0 = time.perf_counter()
r = core.validate_ids(sys.argv[1], docs, on_unsupported="mark", ifctester_json=sys.argv[4] == "1")
wall = (time.perf_counter() - t0) * 1000.0
s = r["specs"]
checks = sum(a * len(l) for a, l in zip(s["applicable"], s["requirement_labels"]))
print(json.dumps({"ms": wall, "entity_table_ms": r["entity_table_ms"],
                  "validate_ms": r["validate_ms"], "elements": len(r["elements"]["step_id"]),
                  "failures": len(r["failures"]["step_id"]), "checks": checks,
                  "unsupported": s["status"].count("unsupported"),
                  "json_bytes": sum(len(t) for t in r.get("ifctester_json", []))}))
"""

CHILD_INDEX = r"""
import json, sys, time
if sys.argv[2]:
    sys.path.insert(0, sys.argv[2])
import brenlow._core as core
t0 = time.perf_counter()
core.index_ifc(sys.argv[1])
print(json.dumps({"ms": (time.perf_counter() - t0) * 1000.0}))
"""

CHILD_PEER = r"""
import json, sys, time
import ifcopenshell
from ifctester import ids
t0 = time.perf_counter()
f = ifcopenshell.open(sys.argv[1])
open_ms = (time.perf_counter() - t0) * 1000.0
doc = ids.open(sys.argv[2])
t0 = time.perf_counter()
doc.validate(f)
wall = (time.perf_counter() - t0) * 1000.0
elements = sum(len(s.applicable_entities) for s in doc.specifications)
print(json.dumps({"ms": wall, "open_ms": open_ms, "elements": elements}))
"""








def facet_counts(specs: list[str]) -> dict[str, int]:
    out = {}
    for kind in ("entity", "attribute", "property", "classification", "material", "partOf"):
        out[kind] = sum(s.count(f"<ids:{kind}") for s in specs)
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build", help="build directory whose stage/ holds brenlow")
    ap.add_argument("--size-mb", type=float, default=500.0, help="size of the generated model")
    ap.add_argument("--model", help="use this model instead of generating one")
    ap.add_argument("--peer-model", default=SHARED_AC20, help="model for the IfcTester comparison")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--cores", default="1,2,4,8", help="processor counts of the scaling runs ('' for none)")
    args = ap.parse_args()

    stage = os.path.join(ROOT, args.build, "stage")
    if not os.path.isdir(stage):
        stage = ""  # an installed brenlow

    model = args.model
    if not model:
        model = os.path.join(HERE, "out", f"model_{int(args.size_mb)}mb.ifc")
        if not os.path.exists(model):
            os.makedirs(os.path.dirname(model), exist_ok=True)
            subprocess.run([sys.executable, os.path.join(HERE, "gen_model.py"),
                            "--size-mb", str(args.size_mb), "-o", model], check=True)
    size_mb = os.path.getsize(model) / 1e6

    specs = bench_specs()
    simple = [s for s in specs if not any(f"<ids:{k}" in s for k in
                                          ("property", "classification", "material", "partOf"))]
    tmp = tempfile.mkdtemp(prefix="bench_ids_")
    mixed_path = os.path.join(tmp, "mixed.ids")
    simple_path = os.path.join(tmp, "simple.ids")
    with open(mixed_path, "wb") as f:
        f.write(ids_doc(specs, "benchmark: twenty mixed specifications"))
    with open(simple_path, "wb") as f:
        f.write(ids_doc(simple, "entity and attribute facets"))
    counts = facet_counts(specs)
    print(f"IDS: {len(specs)} specifications; facets: "
          + ", ".join(f"{k} {v}" for k, v in counts.items()))

    def ours(path: str, docs: list[str], with_json: bool = False, cores: int | None = None) -> dict | None:
        return best([run_json(pinned([sys.executable, "-c", CHILD_OURS, path, ",".join(docs), stage,
                                      "1" if with_json else "0"], cores)) for _ in range(args.repeat)])

    warm(model)
    print(f"model: {model} ({size_mb:.1f} MB)")
    cores = parse_cores(args.cores)
    if cores:
        print(f"scaling, best of {args.repeat} (load before: {load()}):")
        base = None
        for n in cores:
            r = ours(model, [mixed_path], cores=n)
            if not r:
                print(f"  {n} cores: failed")
                continue
            base = base or r["ms"]
            # The rest: reading the file, building the result dicts with the lock held, and
            # letting go of the model and the report.
            rest = r["ms"] - r["entity_table_ms"] - r["validate_ms"]
            print(f"  {n} cores  {r['ms']:9.1f} ms  (entity table {r['entity_table_ms']:.1f}, "
                  f"validation {r['validate_ms']:.1f}, rest {rest:.1f})  {base / r['ms']:.2f}x one core")
        print(f"  (load after: {load()})")
    one = ours(model, [mixed_path])
    if not one:
        sys.exit("validate_ids failed")
    per_el = one["ms"] * 1000.0 / max(one["elements"], 1)
    print(f"validate_ids        {one['ms']:9.1f} ms  (entity table {one['entity_table_ms']:.1f}, "
          f"validation {one['validate_ms']:.1f})  {size_mb / (one['ms'] / 1000):6.1f} MB/s  "
          f"{one['elements']} applicable elements, {one['checks']} checks, "
          f"{one['failures']} failures, {one['unsupported']} unsupported  {per_el:.2f} us/element")
    two = ours(model, [mixed_path, mixed_path])
    if two:
        print(f"validate_ids x2     {two['ms']:9.1f} ms  (validation {two['validate_ms']:.1f}): the "
              f"second copy adds {two['validate_ms'] - one['validate_ms']:.1f} ms of "
              f"{one['validate_ms']:.1f} ({(two['validate_ms'] / one['validate_ms']):.2f}x)")
    plain = ours(model, [simple_path])
    if plain:
        print(f"entity/attribute    {plain['ms']:9.1f} ms  (validation {plain['validate_ms']:.1f}; "
              f"{len(simple)} specifications, no data layer)")
    idx = best([run_json([sys.executable, "-c", CHILD_INDEX, model, stage])
                for _ in range(args.repeat)])
    if idx:
        print(f"index_ifc           {idx['ms']:9.1f} ms   validate_ids / index_ifc = "
              f"{one['ms'] / idx['ms']:.2f}x")

    peer_model = os.path.abspath(args.peer_model)
    if not os.path.exists(peer_model):
        print(f"peer model {peer_model} not found; no peer comparison")
        return
    if subprocess.run([sys.executable, "-c", "import ifctester"], capture_output=True).returncode:
        print("ifctester is not installed; no peer comparison")
        return
    warm(peer_model)
    p = best([run_json([sys.executable, "-c", CHILD_PEER, peer_model, mixed_path])
              for _ in range(args.repeat)])
    s = ours(peer_model, [mixed_path])
    sj = ours(peer_model, [mixed_path], with_json=True)
    if not (p and s and sj):
        print("peer comparison failed")
        return
    n = max(s["elements"], 1)
    peer_us = p["ms"] * 1000.0 / n
    peer_open_us = (p["ms"] + p["open_ms"]) * 1000.0 / n
    print(f"per applicable element on {os.path.basename(peer_model)} ({s['elements']} ours, "
          f"{p['elements']} IfcTester); our calls include opening and scanning the file:")
    print(f"  IfcTester validate         {peer_us:9.2f} us  ({p['ms']:.1f} ms)")
    print(f"  IfcTester open + validate  {peer_open_us:9.2f} us  (open {p['open_ms']:.1f} ms)")
    for label, run in (("validate_ids", s), ("validate_ids + JSON", sj)):
        us = run["ms"] * 1000.0 / n
        print(f"  {label:<26} {us:9.2f} us  ({run['ms']:.1f} ms)  {peer_us / us:.1f}x validate, "
              f"{peer_open_us / us:.1f}x open + validate")
    print(f"  validate_ids on the large model {per_el:9.2f} us per element: "
          f"{peer_us / per_el:.1f}x IfcTester's validate")


if __name__ == "__main__":
    main()
