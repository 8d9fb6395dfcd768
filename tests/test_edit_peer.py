"""Edited outputs read back by IfcOpenShell.

Every output below is opened with ifcopenshell.open in a subprocess (this file run as a script
reports what the peer sees as JSON), so the two libraries never share a process. The tests check
that the edit is visible to the peer (names, property values, placements, the replaced body's
triangle count) and that the records the edit did not touch are byte-identical to the input.
"""
import json
import math
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from edit_fixtures import MODEL, SLAB, STOREY, WALL_A, WALL_B, assert_untouched, guids_of, records  # noqa: E402

HERE = pathlib.Path(__file__).resolve()

TETRA = ([[0, 0, 0], [1000, 0, 0], [0, 1000, 0], [0, 0, 1000]],
         [[0, 2, 1], [0, 1, 3], [1, 2, 3], [0, 3, 2]])


# ---- the peer side (runs in the subprocess) ---------------------------------------------------

def inspect(requests):
    import ifcopenshell
    import ifcopenshell.geom
    import ifcopenshell.util.element as element
    import ifcopenshell.util.placement as placement

    settings = ifcopenshell.geom.settings()
    out = []
    for req in requests:
        f = ifcopenshell.open(req["path"])
        facts = {"schema": f.schema, "records": len(list(f)), "elements": {}}
        for guid in req["guids"]:
            try:
                e = f.by_guid(guid)
            except RuntimeError:
                facts["elements"][guid] = None
                continue
            d = {"type": e.is_a(), "name": e.Name, "description": getattr(e, "Description", None),
                 "psets": element.get_psets(e)}
            if getattr(e, "ObjectPlacement", None) is not None:
                d["placement"] = placement.get_local_placement(e.ObjectPlacement).tolist()
            if req.get("mesh") and getattr(e, "Representation", None) is not None:
                shape = ifcopenshell.geom.create_shape(settings, e)
                d["triangles"] = len(shape.geometry.faces) // 3
            facts["elements"][guid] = d
        out.append(facts)
    print(json.dumps(out, default=str))


# ---- the test side ----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def peer_available():
    try:
        import ifcopenshell  # noqa: F401
    except ImportError:
        pytest.skip("ifcopenshell is not installed")


def peer(*requests):
    r = subprocess.run([sys.executable, str(HERE), "inspect", json.dumps(list(requests))],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr[-2000:]
    return json.loads(r.stdout)


def changed_records(src: bytes, out: bytes) -> set:
    a, b = records(src), records(out)
    return {rid for rid, t in b.items() if rid in a and a[rid] != t}


def close(m, n):
    return all(math.isclose(x, y, abs_tol=1e-9) for rx, ry in zip(m, n) for x, y in zip(rx, ry))


@pytest.fixture
def model(tmp_path):
    p = tmp_path / "model.ifc"
    p.write_bytes(MODEL.encode())
    return p


def test_fixture_edits(core, peer_available, model, tmp_path):
    name = "It's a \\ \"wall\" \u00e9\u4e2d\U0001F600 ');#999=IFCWALL($);"
    ops = [
        {"op": "rename", "guid": WALL_A, "name": name, "description": "line one"},
        {"op": "set_property", "guid": WALL_A, "pset": "Pset_WallCommon", "name": "FireRating", "value": "EI90"},
        {"op": "set_property", "guid": SLAB, "pset": "Pset_Slab", "name": "Count", "value": 7},
        {"op": "set_property", "guid": SLAB, "pset": "Pset_Slab", "name": "Area", "value": 12.5,
         "ifc_type": "IFCAREAMEASURE"},
        {"op": "translate", "guid": WALL_B, "delta": [1, 2, 3]},
        {"op": "rotate", "guid": SLAB, "degrees": 90},
    ]
    plain, zipped = tmp_path / "out.ifc", tmp_path / "out.ifczip"
    core.mutate_ifc(str(model), ops, str(plain), seed=5)
    core.mutate_ifc(str(model), ops, str(zipped), seed=5)
    sub = tmp_path / "subset.ifc"
    core.subset_ifc(str(model), [WALL_A], str(sub))
    swapped = tmp_path / "swapped.ifc"
    core.hotswap_ifc(str(model), SLAB, *TETRA, str(swapped))

    guids = [WALL_A, WALL_B, SLAB, STOREY]
    before, edited, archived, subset, body = peer(
        {"path": str(model), "guids": guids}, {"path": str(plain), "guids": guids},
        {"path": str(zipped), "guids": guids}, {"path": str(sub), "guids": guids},
        {"path": str(swapped), "guids": [SLAB], "mesh": True})

    assert archived == edited
    a, b, s = (edited["elements"][g] for g in (WALL_A, WALL_B, SLAB))
    assert a["name"] == name and a["description"] == "line one"
    assert a["psets"]["Pset_WallCommon"]["FireRating"] == "EI90"
    assert b["psets"]["Pset_WallCommon"]["FireRating"] == "EI60"
    assert s["psets"]["Pset_Slab"]["Count"] == 7 and s["psets"]["Pset_Slab"]["Area"] == 12.5
    moved = before["elements"][WALL_B]["placement"]
    moved = [row[:3] + [row[3] + d] for row, d in zip(moved[:3], (1, 2, 3))] + [moved[3]]
    assert close(b["placement"], moved)
    assert close(a["placement"], before["elements"][WALL_A]["placement"])
    turned = s["placement"]
    assert close([r[:3] for r in turned[:3]], [[0, -1, 0], [1, 0, 0], [0, 0, 1]])
    assert [r[3] for r in turned[:3]] == [5, 0, 0]

    assert subset["elements"][WALL_A] is not None and subset["elements"][WALL_B] is None
    assert subset["elements"][STOREY] is not None
    assert body["elements"][SLAB]["triangles"] == 4

    src = model.read_bytes()
    for out in (plain.read_bytes(), sub.read_bytes(), swapped.read_bytes()):
        assert_untouched(src, out, changed_records(src, out))
    assert changed_records(src, plain.read_bytes()) == {20, 21, 32, 53, 60, 62}
    assert changed_records(src, swapped.read_bytes()) == {42}


def test_shared_model_edits(core, peer_available, testdata, tmp_path):
    duplex = testdata / "ifc" / "duplex.ifc"
    src = duplex.read_bytes()
    walls = [g for _, g in guids_of(src, b"IFCWALLSTANDARDCASE")]
    a, b, c = walls[:3]
    (info,) = peer({"path": str(duplex), "guids": [a, b]})
    pset, props = next((k, v) for k, v in sorted(info["elements"][a]["psets"].items())
                       if any(isinstance(x, str) and n != "id" for n, x in v.items()))
    prop = next(n for n, x in sorted(props.items()) if isinstance(x, str) and n != "id")

    out = tmp_path / "duplex.ifc"
    r = core.mutate_ifc(str(duplex), [
        {"op": "rename", "guid": a, "name": "Wall \u00e9dit\u00e9e"},
        {"op": "set_property", "guid": a, "pset": pset, "name": prop, "value": "changed"},
        {"op": "translate", "guid": b, "delta": [0, 0, 500]},
    ], str(out), seed=1)
    swapped = tmp_path / "duplex_swapped.ifc"
    h = core.hotswap_ifc(str(duplex), c, *TETRA, str(swapped))

    fzk = testdata / "ifc" / "AC20-FZK-Haus.ifc"
    fzk_wall = guids_of(fzk.read_bytes(), b"IFCWALLSTANDARDCASE")[0][1]
    fzk_out = tmp_path / "fzk.ifczip"
    core.hotswap_ifc(str(fzk), fzk_wall, *TETRA, str(fzk_out))

    x3 = testdata / "ifc" / "wall_door_column_ifc4x3.ifc"
    column = guids_of(x3.read_bytes(), b"IFCCOLUMN")[0][1]
    x3_out = tmp_path / "column.ifc"
    core.hotswap_ifc(str(x3), column, *TETRA, str(x3_out))

    edited, body, fzk_body, x3_body = peer(
        {"path": str(out), "guids": [a, b]}, {"path": str(swapped), "guids": [c], "mesh": True},
        {"path": str(fzk_out), "guids": [fzk_wall], "mesh": True},
        {"path": str(x3_out), "guids": [column], "mesh": True})
    ea, eb = edited["elements"][a], edited["elements"][b]
    assert ea["name"] == "Wall \u00e9dit\u00e9e"
    assert ea["psets"][pset][prop] == "changed"
    assert eb["placement"][2][3] == pytest.approx(info["elements"][b]["placement"][2][3] + 500)
    assert body["elements"][c]["triangles"] == 4
    assert fzk_body["elements"][fzk_wall]["triangles"] == 4
    assert x3_body["elements"][column]["triangles"] == 4
    assert edited["records"] == info["records"] + r["records_minted"] - r["records_gc"]

    data = out.read_bytes()
    assert_untouched(src, data, changed_records(src, data))
    assert len(changed_records(src, data)) <= 4
    assert changed_records(src, swapped.read_bytes()) == {h["shape_rep"]}
    assert_untouched(src, swapped.read_bytes(), {h["shape_rep"]})


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "inspect":
    inspect(json.loads(sys.argv[2]))
