#!/usr/bin/env python3
"""What single precision does to clash on a real model, and what clash says about it.

The model is bundled and clashed as it is, with its site placement moved 1 km and 100 km, and
with a 1 m cube (a survey marker) 100 km and 1,000 km from it, and 1E10 m from it (beyond the
outlier fence, so it neither moves the clash frame nor counts for the precision warning). For each placement and tolerance
it prints the pairs found (the marker's own pairs left out), the warnings issued with the spacing
and smallest resolved tolerance they name, and, against the model at its origin at tolerance 0,
the pairs lost and gained and how many of the origin's pairs are still found within 1 mm.

    python bench/bench_clash_precision.py [model.ifc]
"""
from __future__ import annotations

import os
import re
import sys
import tempfile
import warnings

import brenlow._core as core

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SOURCE = os.path.join(HERE, "..", "..", "shared", "testdata", "ifc", "duplex.ifc")
MARKER = "0Marker000000000000000"
TOLERANCES = (0.0, 1e-4, 1e-3)


def variant(src: str, shift=None, far=None) -> str:
    """The model with its site placement moved by `shift` (x, y in the model's length unit), or
    with a unit cube placed at `far`, as new records before the end of the data section."""
    top = max(int(n) for n in re.findall(r"^#(\d+)\s*=", src, re.M))
    records = []

    def add(r):
        records.append(f"#{top + len(records) + 1}={r};")
        return top + len(records)

    def placement(x, y):
        point = add(f"IFCCARTESIANPOINT(({x:.1f},{y:.1f},0.))")
        return add(f"IFCLOCALPLACEMENT($,#{add(f'IFCAXIS2PLACEMENT3D(#{point},$,$)')})")

    if shift:
        site = re.search(r"IFCSITE\('[^']*',[^,]*,[^,]*,[^,]*,[^,]*,#(\d+)", src).group(1)
        moved = placement(*shift)
        src = re.sub(rf"(#{site}\s*=\s*IFCLOCALPLACEMENT\()\$", rf"\g<1>#{moved}", src)
    if far:
        ctx = re.search(r"#(\d+)\s*=\s*IFCGEOMETRICREPRESENTATIONCONTEXT\(\$,'Model'", src).group(1)
        place = placement(*far)
        centre = add(f"IFCAXIS2PLACEMENT2D(#{add('IFCCARTESIANPOINT((0.,0.))')},$)")
        profile = add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,#{centre},1.,1.)")
        solid = add(f"IFCEXTRUDEDAREASOLID(#{profile},$,#{add('IFCDIRECTION((0.,0.,1.))')},1.)")
        body = add(f"IFCSHAPEREPRESENTATION(#{ctx},'Body','SweptSolid',(#{solid}))")
        shape = add(f"IFCPRODUCTDEFINITIONSHAPE($,$,(#{body}))")
        add(f"IFCBUILDINGELEMENTPROXY('{MARKER}',$,'Marker',$,$,#{place},#{shape},$,$)")
    end = src.rindex("ENDSEC;")
    return src[:end] + "\n".join(records) + "\n" + src[end:]


def clash_pairs(text: str, label: str) -> dict[float, set]:
    work = tempfile.mkdtemp()
    path = os.path.join(work, "m.ifc")
    with open(path, "w") as f:
        f.write(text)
    core.bundle(path, os.path.join(work, "b"))
    out = {}
    for t in TOLERANCES:
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            r = core.clash(os.path.join(work, "b"), tolerance_m=t, write_parquet=False)
        out[t] = {frozenset(p) for p in zip(r["guid_a"], r["guid_b"]) if MARKER not in p}
        said = ""
        for w in seen:
            m = re.search(r"are (\S+) m apart .* resolve is (\S+) m", str(w.message))
            said += f"  warning: spacing {m.group(1)} m, resolves {m.group(2)} m" if m else f"  {w.message}"
        print(f"{label:>15}  tolerance {t:<7g} pairs {len(out[t]):6d}  warnings {len(seen)}{said}")
    return out


def main() -> None:
    source = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_SOURCE
    with open(source, errors="replace") as f:
        src = f.read()
    base = clash_pairs(variant(src), "at its origin")
    for label, kw in [("moved 1 km", {"shift": (1000, 0)}), ("moved 100 km", {"shift": (100000, 0)}),
                      ("marker 100 km", {"far": (-100000, 0)}), ("marker 1,000 km", {"far": (-1000000, 0)}),
                      ("marker 1E10 m", {"far": (-1e10, 0)})]:
        got = clash_pairs(variant(src, **kw), label)
        print(f"{'':>15}  against the origin at tolerance 0: {len(base[0.0] - got[0.0])} lost, "
              f"{len(got[0.0] - base[0.0])} gained, {len(base[0.0] & got[1e-3])} of {len(base[0.0])} "
              f"found within 1 mm")


if __name__ == "__main__":
    main()
