#!/usr/bin/env python3
"""Generated cuts against their exact volumes, by the thousand: how far each cut lies from the
volume worked out without the library, and what fails, by kind.

The cases are those of tests/cut_generator.py (extruded and tessellated hosts in metres and
millimetres, turned, up to 5 km from their item's origin, with a quarter as many again of thin and
far ones: cubes of 0.3-10 mm, plates of 1 um-3 mm, plates up to 50,000 km out; convex cutters as
openings and as boolean differences), written into models of --batch cases each, in metres, millimetres and feet in turn,
and checked as the test suite checks them (mesh_qto and extract_meshes, plain and cut). With
--twice every model is also meshed by a second process, which must give the same bytes. Prints
the worst volume errors (as shares of the host's volume), the worst error by distance and unit,
and the failing cases by check, host, unit, distance, cutter and form.

    PYTHONPATH=build/stage python bench/bench_cut_exact.py --count 4000 --seed 1
"""
from __future__ import annotations

import argparse
import collections
import os
import sys
import tempfile
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import brenlow._core as core  # noqa: E402
import cut_generator as cg  # noqa: E402


FAMILIES = ["volume", "mesh", "touching"]
GROUPS = ["host", "unit", "distance", "cutter"]


def family(check):
    """volume: a volume off the exact one, or a host kept uncut unmarked; mesh: a mesh missing, open,
    or other in plain mode than in cut mode; touching: bytes changed by a block touching from
    outside."""
    if "volume" in check or "uncut" in check or "share lost" in check:
        return "volume"
    return "touching" if "touching" in check else "mesh"


CLASSES = ["kept uncut with an exact cut", "marked, a share lost that rounding does not decide", "volume off",
           "unmarked", "other"]


def klass(check):
    """The class of a finding: a host kept uncut (and marked) where an exact cut exists, a host
    marked that lost a share rounding does not decide, a volume off the exact one, a host kept
    uncut and not marked, or another check (mesh, touching, bytes)."""
    if "an exact cut exists" in check:
        return CLASSES[0]
    if "share lost" in check:
        return CLASSES[1]
    if "not marked" in check:
        return CLASSES[3]
    return CLASSES[2] if "volume" in check else CLASSES[4]


def kinds(case):
    """The (group, value) pairs a case counts in."""
    yield "host", case.host.kind
    yield "unit", case.unit
    yield "distance", case.distance
    for c in {f"{c.kind} {c.mode}{' brep' if c.brep else ''}" for c in case.cutters}:
        yield "cutter", c
    if len(case.opening_order) > len(case.cutters):
        yield "cutter", "given twice"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--count", type=int, default=2000, help="cases in all")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--batch", type=int, default=200, help="cases per model")
    ap.add_argument("--twice", action="store_true", help="compare every model's bytes with a second process")
    ap.add_argument("--worst", type=int, default=15, help="volume errors to list")
    ap.add_argument("--list", action="store_true", help="print every finding")
    ap.add_argument("--keep", help="write the models into this folder and keep them (a case's hosts have the "
                    "GlobalIds 0c<case, 5 digits>A, B, a, b padded with 0)")
    args = ap.parse_args()

    findings, volumes, cases, decided = [], [], [], []
    t0 = time.perf_counter()
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(args.keep or tmp)
        folder.mkdir(parents=True, exist_ok=True)
        for k, start in enumerate(range(0, args.count, args.batch)):
            unit = ("m", "mm", "ft")[k % 3]
            batch = cg.generate(args.seed, min(args.batch, args.count - start), unit, start)
            path = cg.write_model(batch, folder / f"cuts{k}.ifc")
            report = cg.check_model(core, path, batch)
            findings += report.findings
            volumes += report.volumes
            decided += report.decided
            cases += batch
            if args.twice and cg.digest(core, path) != cg.digest_in_child(path):
                findings.append(cg.Finding(None, "all", f"model {k} ({unit}): other bytes in a second process"))
    seconds = time.perf_counter() - t0

    failing = collections.defaultdict(set)  # family of checks -> ids of the cases failing one
    for f in findings:
        if f.case:
            failing[family(f.check)].add(id(f.case))
    print(f"{len(cases)} cases (seed {args.seed}), {len(volumes)} volumes measured in {seconds:.0f} s: "
          f"{len(findings)} findings in {len(set().union(*failing.values()))} cases")
    for f in findings:
        if f.case is None or args.list:
            print(" ", f)

    errors = sorted(((abs(got - want) / case.host_volume(), case, form, mode, got, want)
                     for case, form, mode, got, want in volumes), key=lambda e: -e[0])
    print(f"\nworst volume errors (share of the host's volume; {cg.TOLERANCE:g} allowed):")
    for e, case, form, mode, got, want in errors[:args.worst]:
        print(f"  {e:.2e}  {mode} [{form}] {got:.9g} m3, expected {want:.9g}: {case.describe()}")
    worst = collections.defaultdict(float)
    for e, case, _, mode, _, _ in errors:
        worst[mode, case.distance, case.unit] = max(worst[mode, case.distance, case.unit], e)
    print("\nworst error by mode, distance and unit:")
    for key in sorted(worst):
        print(f"  {' / '.join(key):24s} {worst[key]:.2e}")

    print("\nby class (hosts, in cases):")
    print(f"  {len(decided):6d} hosts in {len({id(c) for c, _, _ in decided}):5d} cases  rounding decides "
          "(read unreliable: no finding)")
    for k in CLASSES:
        hit = [f for f in findings if f.case and klass(f.check) == k]
        print(f"  {len(hit):6d} hosts in {len({id(f.case) for f in hit}):5d} cases  {k}")
    print("\nfindings by check:")
    for check, n in collections.Counter(f.check for f in findings).most_common():
        print(f"  {n:6d}  {check}")
    print("\nfailing cases by kind (cases failing a check of the family / all cases):")
    print(f"  {'':34s} {'all':>6s}" + "".join(f"{f:>10s}" for f in FAMILIES))
    totals = collections.Counter(kv for case in cases for kv in kinds(case))
    for key in sorted(totals, key=lambda kv: (GROUPS.index(kv[0]), kv[1])):
        bad = [sum(1 for case in cases if id(case) in failing[f] and key in kinds(case)) for f in FAMILIES]
        print(f"  {key[0]:9s} {key[1]:24s} {totals[key]:6d}" + "".join(f"{n:10d}" for n in bad))
    by_form = collections.Counter(f.form for f in findings)
    print("\nfindings by form: " + ", ".join(f"{form} {n}" for form, n in by_form.most_common()))


if __name__ == "__main__":
    main()
