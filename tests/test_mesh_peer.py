"""extract_mesh_one against IfcOpenShell, product by product.

For every product of the shared models (and of the profile fixtures) whose body items are all of
kinds that both mesh the same way (extrusions and revolutions of the supported profiles, face
sets, B-reps and surface models of polygon loops, CSG primitives; mapped or not), both
meshes are compared by their world bounding boxes (within 1 mm + 0.1 % of the box's size) and,
for closed meshes, their volumes (within 0.5 %: the two tessellate circles differently).
IfcOpenShell runs in a subprocess (this file run as a script dumps what it meshes as JSON).
"""
import json
import math
import pathlib
import subprocess
import sys

import pytest

import mesh_fixtures as mf

HERE = pathlib.Path(__file__).resolve()

PROFILES = {
    "IfcRectangleProfileDef", "IfcRoundedRectangleProfileDef", "IfcCircleProfileDef",
    "IfcEllipseProfileDef", "IfcCircleHollowProfileDef", "IfcIShapeProfileDef",
    "IfcLShapeProfileDef", "IfcTShapeProfileDef", "IfcUShapeProfileDef", "IfcZShapeProfileDef",
    "IfcArbitraryClosedProfileDef", "IfcArbitraryProfileDefWithVoids",
}
CSG_PRIMITIVES = {"IfcBlock", "IfcRectangularPyramid", "IfcRightCircularCylinder",
                  "IfcRightCircularCone", "IfcSphere"}
CURVES = {"IfcPolyline", "IfcCircle", "IfcTrimmedCurve", "IfcCompositeCurve", "IfcIndexedPolyCurve"}

# Where the two meshes differ on purpose: (model, GlobalId) -> (reason, what our mesh must be
# instead: its bounding-box size and volume).
DEVIATIONS = {
    ("slab-openings.ifc", "15RSTHd8nFVQWMRE7og7sd"): (
        "a 0.05 m circle: the peer's polygon lies inside the circle (1 % less area); ours keeps "
        "the circle's area", {"volume": math.pi * 0.05 ** 2 * 0.2}),
    ("profiles_deg.ifc", mf.guid("0Circle")): (
        "a 0.1 m circle: the peer's polygon has 0.7 % less area; ours keeps the circle's area",
        {"volume": math.pi * 0.01}),
    ("profiles_rad.ifc", mf.guid("0Circle")): (
        "as above", {"volume": math.pi * 0.01}),
    ("beam-revolved-solid.ifc", "3v1174zor6w9secwnbuYk1"): (
        "an IPE600 revolved over 1.522 rad: section fillets are not modelled (3.2 % of its area) "
        "and the 8 steps of the revolution are chords (0.6 %)",
        {"volume": 0.015104 * 1.52202550844946 * 7.25 * math.sin(1.52202550844946 / 8)
         / (1.52202550844946 / 8)}),
    ("profiles_deg.ifc", mf.guid("0ZShape")): (
        "Z section: the kernel reaches each flange FlangeWidth beyond the web's face; the peer "
        "measures FlangeWidth from the web's centre line", {"size": [0.21, 0.3, 1.0], "volume": 0.006}),
    ("profiles_rad.ifc", mf.guid("0ZShape")): (
        "as above", {"size": [0.21, 0.3, 1.0], "volume": 0.006}),
}


# ---- the peer side (runs in the subprocess) ---------------------------------------------------

def _curve_ok(c, depth=0):
    if depth > 64 or c.is_a() not in CURVES:
        return False
    if c.is_a("IfcTrimmedCurve"):
        return c.BasisCurve.is_a() in ("IfcLine", "IfcCircle", "IfcEllipse")
    if c.is_a("IfcCompositeCurve"):
        return all(_curve_ok(s.ParentCurve, depth + 1) for s in c.Segments)
    return True


def _profile_ok(p):
    if p.is_a() not in PROFILES:
        return False
    if p.is_a("IfcArbitraryClosedProfileDef"):
        if not _curve_ok(p.OuterCurve):
            return False
        if p.is_a("IfcArbitraryProfileDefWithVoids"):
            return all(_curve_ok(c) for c in p.InnerCurves)
    return True


# Items made of faces whose every bound is a polygon loop: flat polygons, meshed exactly by both.
def _faces_ok(faces):
    return all(b.Bound.is_a("IfcPolyLoop") for f in faces for b in f.Bounds)


def _shells(it):
    if it.is_a("IfcManifoldSolidBrep"):
        return [it.Outer]
    if it.is_a("IfcFaceBasedSurfaceModel"):
        return list(it.FbsmFaces)
    if it.is_a("IfcShellBasedSurfaceModel"):
        return list(it.SbsmBoundary)
    return None


def _item_ok(it):
    if it.is_a("IfcExtrudedAreaSolid") or it.is_a("IfcRevolvedAreaSolid"):
        return _profile_ok(it.SweptArea)
    if it.is_a("IfcTriangulatedFaceSet") or it.is_a("IfcPolygonalFaceSet"):
        return True
    if it.is_a("IfcAdvancedBrep"):  # its curved faces are approximated by their loops only
        return False
    shells = _shells(it)
    if shells is not None:
        return bool(shells) and all(_faces_ok(sh.CfsFaces) for sh in shells)
    return it.is_a() in CSG_PRIMITIVES


def _items_ok(items, depth=0):
    if not items or depth > 64:
        return False
    for it in items:
        if it.is_a("IfcMappedItem"):
            if not _items_ok(it.MappingSource.MappedRepresentation.Items, depth + 1):
                return False
        elif not _item_ok(it):
            return False
    return True


def _body(product):
    reps = product.Representation.Representations
    for r in reps:
        if (r.RepresentationIdentifier or "").lower() in ("body", "facetation"):
            return r
    return None


def _placed_along_alignment(placement, depth=0):
    """True when a placement chain holds an IfcLinearPlacement, which our placement resolution
    takes as the identity (placements along alignment curves are not evaluated)."""
    while placement is not None and depth < 64:
        if placement.is_a("IfcLinearPlacement"):
            return True
        placement = getattr(placement, "PlacementRelTo", None)
        depth += 1
    return False


def dump(path, out_path):
    import ifcopenshell
    import ifcopenshell.geom
    import numpy as np

    f = ifcopenshell.open(path)
    s = ifcopenshell.geom.settings()
    s.set("use-world-coords", True)
    s.set("disable-opening-subtractions", True)
    out = {}
    for p in f.by_type("IfcProduct"):
        b = _body(p) if p.Representation else None
        if b is None or not _items_ok(b.Items):
            continue
        if _placed_along_alignment(p.ObjectPlacement):
            out[p.GlobalId] = {"skip": "placed along an alignment (IfcLinearPlacement), which is "
                                       "resolved as the identity"}
            continue
        try:
            shape = ifcopenshell.geom.create_shape(s, p)
        except Exception:  # the peer cannot mesh it: compared as missing
            out[p.GlobalId] = None
            continue
        v = np.array(shape.geometry.verts, dtype=float).reshape(-1, 3)
        t = np.array(shape.geometry.faces, dtype=np.int64).reshape(-1, 3)
        if not len(t):
            out[p.GlobalId] = None
            continue
        vol = float(np.einsum("ij,ij->i", v[t[:, 0]], np.cross(v[t[:, 1]], v[t[:, 2]])).sum() / 6.0)
        out[p.GlobalId] = {"bbox": v.min(0).tolist() + v.max(0).tolist(), "volume": vol,
                           "entity": p.is_a()}
    # The peer's geometry library prints to standard output: the result goes to a file.
    with open(out_path, "w") as fh:
        json.dump(out, fh)


# ---- the comparison --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def peer_available():
    try:
        import ifcopenshell  # noqa: F401
    except ImportError:
        pytest.skip("ifcopenshell is not installed")


def _peer(path, tmp_path):
    out = tmp_path / (path.name + ".peer.json")
    r = subprocess.run([sys.executable, str(HERE), "dump", str(path), str(out)], capture_output=True,
                       text=True, timeout=900)
    assert r.returncode == 0, r.stderr[-2000:]
    return json.loads(out.read_text())


def _ours(core, np, path, guid, cut_openings=False):
    r = core.extract_mesh_one(str(path), guid, cut_openings=cut_openings)
    if r is None:
        return None
    v = np.frombuffer(r["vertices"], "<f8").reshape(-1, 3)
    t = np.frombuffer(r["indices"], "<u4").reshape(-1, 3).astype(np.int64)
    edges = np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]]).tolist()
    directed = set(map(tuple, edges))
    closed = len(directed) == len(edges) and all((b, a) in directed for a, b in directed)
    vol = float(np.einsum("ij,ij->i", v[t[:, 0]], np.cross(v[t[:, 1]], v[t[:, 2]])).sum() / 6.0)
    return {"bbox": v.min(0).tolist() + v.max(0).tolist(), "volume": vol, "closed": closed, "area": _area(np, v, t)}


def _area(np, v, t):
    return float(np.linalg.norm(np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]]), axis=1).sum() / 2.0)


def _agrees(np, ours, peer):
    a, b = np.array(ours["bbox"]), np.array(peer["bbox"])
    size = float((b[3:] - b[:3]).max())
    if np.abs(a - b).max() > 1e-3 + 1e-3 * size:
        return False
    return not ours["closed"] or abs(ours["volume"] - peer["volume"]) <= 5e-3 * abs(peer["volume"])


def _models(testdata, tmp_path):
    paths = sorted((testdata / "ifc").glob("*.ifc")) + sorted((testdata / "ifc").glob("*.ifczip"))
    for angle in ("deg", "rad"):
        m, _ = mf.profile_model(angle)
        paths.append(pathlib.Path(m.write(tmp_path / f"profiles_{angle}.ifc")))
    return paths


def test_against_ifcopenshell(core, testdata, tmp_path, peer_available):
    np = pytest.importorskip("numpy")
    compared = agreed = 0
    failures, deviations = [], []
    kinds = {t.upper() for t in core.product_types()} | {"IFCSPACE"}
    for path in _models(testdata, tmp_path):
        for guid, peer in _peer(path, tmp_path).items():
            if peer and "skip" in peer:
                deviations.append(f"{path.name} {guid}: not compared, {peer['skip']}")
                continue
            if peer and peer["entity"].upper() not in kinds:
                continue  # not a product here (an IfcSite, say): extract_mesh_one does not mesh it
            compared += 1
            ours = _ours(core, np, path, guid)
            if ours is None or peer is None:
                failures.append(f"{path.name} {guid}: ours {ours is not None}, peer {peer is not None}")
                continue
            if _agrees(np, ours, peer):
                agreed += 1
                continue
            known = DEVIATIONS.get((path.name, guid))
            if known is None:
                failures.append(f"{path.name} {guid}: ours {ours} peer {peer}")
                continue
            reason, want = known
            size = [hi - lo for lo, hi in zip(ours["bbox"][:3], ours["bbox"][3:])]
            if "size" in want:
                assert size == pytest.approx(want["size"], abs=1e-6), (path.name, guid, reason)
            assert ours["volume"] == pytest.approx(want["volume"], rel=2e-4), (path.name, guid, reason)
            deviations.append(f"{path.name} {guid}: {reason}")
    print(f"\ncompared {compared} products with IfcOpenShell: {agreed} agree, "
          f"{len(deviations)} documented deviations")
    for d in deviations:
        print("  deviation:", d)
    assert not failures, "\n".join(failures)
    assert compared > 250


if __name__ == "__main__" and len(sys.argv) == 4 and sys.argv[1] == "dump":
    dump(sys.argv[2], sys.argv[3])
