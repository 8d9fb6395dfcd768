"""mesh_qto against IfcOpenShell's shape utilities, product by product, on the shared models.

The peer meshes every product (world coordinates, openings not subtracted: mesh_qto's uncut mode)
and measures its mesh with ifcopenshell.util.shape.get_volume and get_area. Volumes agree within
0.5 % on our closed meshes, total areas within 1 %, except where the two kernels mesh a product
differently on purpose or the peer cannot mesh it: those are listed below by reason. IfcOpenShell
runs in a subprocess (this file run as a script dumps its figures as JSON).
"""
import json
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parent))


def dump(path, out_path):
    import ifcopenshell
    import ifcopenshell.geom
    import ifcopenshell.util.shape as shape

    f = ifcopenshell.open(path)
    s = ifcopenshell.geom.settings()
    s.set("use-world-coords", True)
    s.set("disable-opening-subtractions", True)
    out = {}
    it = ifcopenshell.geom.iterator(s, f, 1)
    if it.initialize():
        while True:
            sh = it.get()
            g = sh.geometry
            out[sh.guid] = {"entity": f.by_id(sh.id).is_a(), "volume": shape.get_volume(g),
                            "area": shape.get_area(g), "triangles": len(g.faces) // 3}
            if not it.next():
                break
    with open(out_path, "w") as fh:
        json.dump(out, fh)


def peer(path, tmp_path):
    out = tmp_path / (path.name + ".peer.json")
    r = subprocess.run([sys.executable, str(HERE), "dump", str(path), str(out)], capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0, r.stderr[-2000:]
    return json.loads(out.read_text())


# Products that differ on purpose or through a fault noted elsewhere: (model, GlobalId) -> reason.
DEVIATIONS = {
    ("IfcCsgPrimitive.ifc", "1qAWhlc9bBc9v_UZeT6Xd3"): (
        "the peer leaves this file's cylinders and cones out of its booleans (the roof's half-pipe "
        "and the stacked cones are missing from its shape), and the spherical cap, 0.5 m of a 5 m "
        "sphere, is 13 % smaller cut from our tessellated sphere"),
    ("bath-csg-solid.ifc", "3$$o7C03j0KQeLnoj018fc"): (
        "the void's rounded rectangle profile is meshed without its corner fillets (a plain "
        "1.8 x 0.6 rectangle), so 0.024 m3 more is removed"),
    ("beam-revolved-solid.ifc", "3v1174zor6w9secwnbuYk1"): (
        "an IPE600 revolved over 1.522 rad: section fillets are not modelled (3.2 % of the area) and "
        "the 8 steps of the revolution are chords"),
    ("slab-openings.ifc", "15RSTHd8nFVQWMRE7og7sd"): (
        "a 0.05 m circle: the peer's polygon has about 1 % less area; ours keeps the circle's area"),
}
# Whole classes that one side does not mesh: (model or None for every model, class) -> reason.
OURS_ONLY = {
    (None, "IfcAnnotation"): "the peer's iterator leaves annotations out",
}
PEER_ONLY = {
    (None, "IfcSite"): "not in the product set of the mesh jobs",
    (None, "IfcAlignmentSegment"): "not in the product set of the mesh jobs",
    (None, "IfcAlignment"): "not in the product set of the mesh jobs",
    ("basin-advanced-brep.ifc", "IfcSanitaryTerminal"): "an advanced B-rep with curved faces: deferred",
    ("reinforcing-stirrup.ifc", "IfcReinforcingBar"): "a swept disk solid: deferred",
}
# Referents placed along an alignment: the kernel resolves an IfcLinearPlacement as the identity;
# the peer evaluates it, and its meshes of identical referents differ in volume by up to 8 %.
ALONG_ALIGNMENT = ("linear-placement-of-signal.ifc", "IfcReferent")


def _listed(table, model, entity):
    return table.get((model, entity)) or table.get((None, entity))


def test_quantities_against_ifcopenshell(core, testdata, tmp_path):
    pytest.importorskip("ifcopenshell")
    compared = volumes = 0
    failures, notes = [], []
    paths = sorted((testdata / "ifc").glob("*.ifc")) + sorted((testdata / "ifc").glob("*.ifczip"))
    for path in paths:
        theirs = peer(path, tmp_path)
        r = core.mesh_qto(str(path))
        for i, g in enumerate(r["guid"]):
            entity = r["entity"][i]
            q = theirs.pop(g, None)
            if q is None:
                if _listed(OURS_ONLY, path.name, entity):
                    continue
                failures.append(f"{path.name} {g} {entity}: the peer gives no mesh")
                continue
            compared += 1
            closed = r["mesh_quality"][i] == "closed"
            volume_ok = not closed or abs(r["volume_m3"][i] - q["volume"]) <= 5e-3 * abs(q["volume"])
            area_ok = abs(r["surface_area_m2"][i] - q["area"]) <= 1e-2 * abs(q["area"])
            volumes += closed
            if volume_ok and area_ok:
                continue
            why = DEVIATIONS.get((path.name, g))
            if why is None and (path.name, entity) == ALONG_ALIGNMENT and area_ok:
                why = "placed along an alignment"
            if why is None:
                failures.append(f"{path.name} {g} {entity}: ours {r['volume_m3'][i]} m3 "
                                f"{r['surface_area_m2'][i]} m2 ({r['mesh_quality'][i]}), peer {q}")
            else:
                notes.append(f"{path.name} {g}: {why}")
        for g, q in theirs.items():
            if not _listed(PEER_ONLY, path.name, q["entity"]):
                failures.append(f"{path.name} {g} {q['entity']}: only the peer meshes it")
    print(f"\ncompared {compared} products ({volumes} closed volumes) with IfcOpenShell's shape utilities")
    for n in notes:
        print("  deviation:", n)
    assert not failures, "\n".join(failures)
    assert compared > 450


if __name__ == "__main__" and len(sys.argv) == 4 and sys.argv[1] == "dump":
    dump(sys.argv[2], sys.argv[3])
