#!/usr/bin/env python3
"""Products meshed per model: brenlow's extract_mesh_one against IfcOpenShell's create_shape
(world coordinates, openings not subtracted), over every product of each model given (default:
the shared test models). A product counts as meshed when it gets at least one triangle.

    PYTHONPATH=build/stage python bench/mesh_coverage.py [model.ifc ...]
"""
from __future__ import annotations

import os
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SHARED = ROOT.parent / "shared" / "testdata" / "ifc"
RECORD = re.compile(rb"#\d+\s*=\s*(IFC\w+)\s*\(\s*'([^']{22})'", re.I)


def ours(core, path: pathlib.Path) -> tuple[int, int]:
    data = path.read_bytes()
    if data[:2] == b"PK":
        import zipfile

        with zipfile.ZipFile(path) as z:
            data = z.read(max(z.infolist(), key=lambda i: i.file_size))
    kinds = {t.upper() for t in core.product_types()} | {"IFCSPACE"}
    guids = {m.group(2).decode("latin-1") for m in RECORD.finditer(data) if m.group(1).upper().decode() in kinds}
    meshed = sum(1 for g in guids if core.extract_mesh_one(str(path), g) is not None)
    return meshed, len(guids)


def peer(path: pathlib.Path) -> int | None:
    try:
        import ifcopenshell
        import ifcopenshell.geom
    except ImportError:
        return None
    f = ifcopenshell.open(str(path))
    s = ifcopenshell.geom.settings()
    s.set("use-world-coords", True)
    s.set("disable-opening-subtractions", True)
    n = 0
    for p in f.by_type("IfcProduct"):
        if not p.Representation:
            continue
        try:
            shape = ifcopenshell.geom.create_shape(s, p)
        except Exception:
            continue
        n += len(shape.geometry.faces) > 0
    return n


def main() -> None:
    from brenlow import _core as core

    paths = [pathlib.Path(a) for a in sys.argv[1:]] or sorted(SHARED.glob("*.ifc*"))
    print(f"{'model':44} {'products':>8} {'brenlow':>8} {'peer':>6}")
    # The peer's geometry library prints to standard output: keep it off our table.
    saved = os.dup(1)
    for path in paths:
        n_ours, total = ours(core, path)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        try:
            n_peer = peer(path)
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(devnull)
        print(f"{path.name:44} {total:8} {n_ours:8} {'-' if n_peer is None else n_peer:>6}", flush=True)


if __name__ == "__main__":
    main()
