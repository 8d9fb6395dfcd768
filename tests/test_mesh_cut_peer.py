"""extract_mesh_one(cut_openings=True) against IfcOpenShell with opening subtraction on.

Every product of the shared models whose body holds a boolean result or a CSG solid, or that is
voided by openings, and whose items (and its openings' items) are all of kinds that both mesh the
same way, is meshed by both with its boolean cutters and openings applied. The meshes are compared
by their world bounding boxes (within 1 mm + 0.1 % of the box's size), their surface areas (within
0.5 %: a sheet left in a hole shows here, not in the volume) and, when ours is closed, their
volumes (within 0.5 %). Every result that our cut reports as "cut" must be closed and
consistently oriented (the outcomes come from build/tools/cut_probe, which runs the same cut).
IfcOpenShell runs in a subprocess (this file run as a script dumps what it meshes as JSON).
"""
import json
import os
import pathlib
import subprocess
import sys

import pytest

import test_mesh_peer as plain

HERE = pathlib.Path(__file__).resolve()
BUILD = pathlib.Path(os.environ.get("BRENLOW_BUILD_DIR", HERE.parents[1] / "build"))
PROBE = BUILD / "tools" / "cut_probe"
MODELS = ["AC20-FZK-Haus.ifc", "duplex.ifc", "IfcOpenHouse_IFC4.ifc", "slab-openings.ifc",
          "IfcCsgPrimitive.ifc", "bath-csg-solid.ifc", "wall_door_column_ifc4x3.ifc"]
HALF_SPACES = ("IfcHalfSpaceSolid", "IfcBoxedHalfSpace", "IfcPolygonalBoundedHalfSpace")

# Where the two differ on purpose: (model, GlobalId) -> (reason, the volume our mesh must have).
DEVIATIONS = {
    ("bath-csg-solid.ifc", "3$$o7C03j0KQeLnoj018fc"): (
        "the void's rounded rectangle profile is meshed without its corner fillets (a plain "
        "1.8 x 0.6 rectangle), so 0.024 m3 more is removed", 0.8 * 0.8 * 2.0 - 1.8 * 0.6 * 0.7),
    ("IfcCsgPrimitive.ifc", "1qAWhlc9bBc9v_UZeT6Xd3"): (
        "union and intersection operands are not evaluated as solid operations: each operand's "
        "solid is kept whole (an intersection's operands both stay), only differences are cut", 764.3854),
}


# ---- the peer side (runs in the subprocess) ---------------------------------------------------

def _operand_ok(it, depth):
    if depth > 64:
        return False
    if it.is_a("IfcBooleanResult"):
        second = it.SecondOperand
        return _operand_ok(it.FirstOperand, depth + 1) and (
            second.is_a() in HALF_SPACES or _operand_ok(second, depth + 1))
    if it.is_a("IfcCsgSolid"):
        return _operand_ok(it.TreeRootExpression, depth + 1)
    return plain._item_ok(it)


def _tree(items, depth=0):
    """(every item is meshed alike by both, some item is a boolean result or CSG solid)"""
    ok, tree = bool(items), False
    for it in items:
        if depth > 64:
            return False, False
        if it.is_a("IfcMappedItem"):
            o, t = _tree(it.MappingSource.MappedRepresentation.Items, depth + 1)
            ok, tree = ok and o, tree or t
        elif it.is_a("IfcBooleanResult") or it.is_a("IfcCsgSolid"):
            ok, tree = ok and _operand_ok(it, depth), True
        else:
            ok = ok and plain._item_ok(it)
    return ok, tree


def dump(path, out_path):
    import ifcopenshell
    import ifcopenshell.geom
    import numpy as np

    f = ifcopenshell.open(path)
    s = ifcopenshell.geom.settings()
    s.set("use-world-coords", True)
    out = {}
    for p in f.by_type("IfcProduct"):
        if p.is_a("IfcOpeningElement") or not p.Representation:
            continue
        b = plain._body(p)
        if b is None:
            continue
        ok, tree = _tree(b.Items)
        openings = [r.RelatedOpeningElement for r in getattr(p, "HasOpenings", ())]
        if not ok or not (tree or openings):
            continue
        if any(o.Representation is None or plain._body(o) is None or not _tree(plain._body(o).Items)[0]
               for o in openings):
            continue
        if plain._placed_along_alignment(p.ObjectPlacement):
            continue
        try:
            shape = ifcopenshell.geom.create_shape(s, p)
            v = np.array(shape.geometry.verts, dtype=float).reshape(-1, 3)
            t = np.array(shape.geometry.faces, dtype=np.int64).reshape(-1, 3)
        except Exception:
            out[p.GlobalId] = None
            continue
        if not len(t):
            out[p.GlobalId] = None
            continue
        vol = float(np.einsum("ij,ij->i", v[t[:, 0]], np.cross(v[t[:, 1]], v[t[:, 2]])).sum() / 6.0)
        out[p.GlobalId] = {"bbox": v.min(0).tolist() + v.max(0).tolist(), "volume": vol, "area": plain._area(np, v, t)}
    with open(out_path, "w") as fh:
        json.dump(out, fh)


# ---- the comparison --------------------------------------------------------------------------

def _outcomes(path, guids, tmp_path):
    listing = tmp_path / (path.name + ".guids")
    listing.write_text("\n".join(guids) + "\n")
    r = subprocess.run([str(PROBE), str(path), "--guids", str(listing)], capture_output=True, text=True,
                       timeout=600, check=True)
    return {p["guid"]: p for p in json.loads(r.stdout)["products"]}


def test_cut_against_ifcopenshell(core, testdata, tmp_path):
    pytest.importorskip("ifcopenshell")
    np = pytest.importorskip("numpy")
    if not PROBE.exists():
        pytest.skip(f"{PROBE} not built")
    compared = agreed = 0
    peer_failed, failures, deviations = [], [], []
    for name in MODELS:
        path = testdata / "ifc" / name
        if not path.exists():
            continue
        out = tmp_path / (name + ".peer.json")
        r = subprocess.run([sys.executable, str(HERE), "dump", str(path), str(out)], capture_output=True,
                           text=True, timeout=900)
        assert r.returncode == 0, r.stderr[-2000:]
        peer_all = json.loads(out.read_text())
        outcomes = _outcomes(path, list(peer_all), tmp_path)
        for guid, peer in peer_all.items():
            ours = plain._ours(core, np, path, guid, cut_openings=True)
            outcome = outcomes.get(guid, {}).get("outcome")
            if outcome == "cut_openings_cut":
                assert ours is not None and ours["closed"], (name, guid)
            if peer is None:
                peer_failed.append(f"{name} {guid}: the peer gives no shape; ours: {outcome}")
                continue
            compared += 1
            if ours is None:
                failures.append(f"{name} {guid}: no mesh of ours")
                continue
            a, b = np.array(ours["bbox"]), np.array(peer["bbox"])
            size = float((b[3:] - b[:3]).max())
            box_ok = np.abs(a - b).max() <= 1e-3 + 1e-3 * size
            vol_ok = not ours["closed"] or abs(ours["volume"] - peer["volume"]) <= 5e-3 * abs(peer["volume"])
            area_ok = abs(ours["area"] - peer["area"]) <= 5e-3 * peer["area"]
            if box_ok and vol_ok and area_ok:
                agreed += 1
                continue
            known = DEVIATIONS.get((name, guid))
            if known:
                reason, want = known
                assert ours["volume"] == pytest.approx(want, rel=1e-4), (name, guid, reason)
                deviations.append(f"{name} {guid}: {reason}")
                continue
            failures.append(f"{name} {guid} ({outcome}): ours {ours} peer {peer}")
    print(f"\ncompared {compared} cut products with IfcOpenShell: {agreed} agree, "
          f"{len(deviations)} documented deviations, {len(peer_failed)} the peer cannot mesh")
    for d in deviations + peer_failed:
        print("  ", d)
    assert not failures, "\n".join(failures)
    assert compared > 0


if __name__ == "__main__" and len(sys.argv) == 4 and sys.argv[1] == "dump":
    dump(sys.argv[2], sys.argv[3])
