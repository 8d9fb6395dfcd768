"""Extraction against IfcOpenShell on the shared models, element by element.

IfcOpenShell runs in a subprocess (this file run as a script dumps what it reports as JSON), so
the two libraries never share a process. Where the two render a value differently on purpose
(value texts, nested names, numbers), the peer's value is normalised here to our rendering.
"""
import decimal
import json
import math
import pathlib
import subprocess
import sys
from collections import defaultdict

import pytest

HERE = pathlib.Path(__file__).resolve()

# Models with properties, quantities, materials or classifications to compare.
MODELS = [
    "AC20-FZK-Haus.ifc",
    "duplex.ifc",
    "wall_door_column_ifc4x3.ifc",
    "WallInstance_IFC4Add2.ifczip",
    "linear-placement-of-signal.ifc",
    "IfcOpenHouse_IFC4.ifc",
    "wall-extruded-solid.ifc",
]


# ---- the peer side (runs in the subprocess) ---------------------------------------------------

def _peer_text(v):
    """A peer value as our value text."""
    if v is None:
        return None
    if isinstance(v, bool):
        return "True" if v else "False"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if math.isnan(v):
            return "NaN"
        if math.isinf(v):
            return "inf" if v > 0 else "-inf"
        if v.is_integer():
            return str(int(v))
        return format(decimal.Decimal(repr(v)), "f")
    if isinstance(v, (list, tuple)):
        parts = [_peer_text(x) for x in v]
        parts = [p for p in parts if p is not None]
        return ", ".join(parts) if parts else None
    if isinstance(v, str):
        return v
    return "<entity>"


def _flatten(props, prefix, out, quantities):
    for name, value in props.items():
        if name == "id":
            continue
        if isinstance(value, dict) and "properties" in value:
            # A complex property or physical complex quantity: its members under dotted names.
            if quantities:
                sub = f"{prefix}.{name}" if prefix and name else (prefix or name)
            else:
                sub = f"{prefix}{name}."
            _flatten(value["properties"], sub, out, quantities)
            continue
        if quantities:
            key = f"{prefix}.{name}" if prefix else name
        else:
            key = f"{prefix}{name}"
        out[key] = _peer_text(value)


def _layer_rows(ifc, usage_or_set, scale, material_name):
    kind = usage_or_set.is_a()
    if kind in ("IfcMaterialLayerSetUsage", "IfcMaterialProfileSetUsage"):
        usage_or_set = usage_or_set.ForLayerSet if kind == "IfcMaterialLayerSetUsage" \
            else usage_or_set.ForProfileSet
        kind = usage_or_set.is_a()
    rows = []
    if kind == "IfcMaterial":
        rows.append(["direct", usage_or_set.Name, None])
    elif kind == "IfcMaterialList":
        rows += [["list", m.Name, None] for m in usage_or_set.Materials]
    elif kind == "IfcMaterialLayerSet":
        for layer in usage_or_set.MaterialLayers:
            name = getattr(layer, "Name", None)
            if name is None:
                name = material_name(layer.Material)
            t = layer.LayerThickness
            rows.append(["layer", name, None if t is None else t * scale * 1000.0])
    elif kind == "IfcMaterialProfileSet":
        for p in usage_or_set.MaterialProfiles:
            name = p.Name if p.Name is not None else material_name(p.Material)
            rows.append(["profile", name, None])
    elif kind == "IfcMaterialConstituentSet":
        for c in usage_or_set.MaterialConstituents or ():
            name = c.Name if c.Name is not None else material_name(c.Material)
            rows.append(["constituent", name, None])
    return rows


def dump(path):
    import ifcopenshell
    import ifcopenshell.util.classification as classification
    import ifcopenshell.util.element as element
    import ifcopenshell.util.unit as unit

    model = ifcopenshell.open(path)
    scale = unit.calculate_unit_scale(model)
    out = {"psets": {}, "qtos": {}, "materials": {}, "classifications": {}}

    def material_name(m):
        return None if m is None else m.Name

    for el in model.by_type("IfcRoot"):
        if not (el.is_a("IfcObjectDefinition")):
            continue
        g = el.GlobalId
        psets = element.get_psets(el, psets_only=True)
        flat = {}
        for pset, props in psets.items():
            # The peer also reports the predefined property sets of doors and windows
            # (IfcDoorLiningProperties ...) as property sets; our rows hold IfcPropertySet only.
            if not model.by_id(props["id"]).is_a("IfcPropertySet"):
                continue
            cells = {}
            _flatten(props, "", cells, False)
            for name, value in cells.items():
                flat[f"{pset}\t{name}"] = value
        if flat:
            out["psets"][g] = flat
        qtos = element.get_psets(el, qtos_only=True)
        flat = {}
        for qto, props in qtos.items():
            cells = {}
            _flatten(props, "", cells, True)
            for name, value in cells.items():
                flat[f"{qto}\t{name}"] = value
        if flat:
            out["qtos"][g] = flat

        # Materials: only where the peer's single answer is the whole story (one association
        # of the element, or none and one of its type).
        own = [r for r in getattr(el, "HasAssociations", ()) or ()
               if r.is_a("IfcRelAssociatesMaterial")]
        typ = element.get_type(el) if not el.is_a("IfcTypeObject") else None
        inherited = [r for r in getattr(typ, "HasAssociations", ()) or ()
                     if r.is_a("IfcRelAssociatesMaterial")] if typ is not None else []
        if len(own) == 1 or (not own and len(inherited) == 1):
            mat = element.get_material(el, should_skip_usage=False)
            if mat is not None:
                out["materials"][g] = _layer_rows(model, mat, scale, material_name)

        refs = []
        for ref in classification.get_references(el):
            ident = ref.Identification if hasattr(ref, "Identification") else ref.ItemReference
            system = classification.get_classification(ref)
            refs.append([ident or None, ref.Name or None,
                         (system.Name or None) if system is not None else None])
        if refs:
            out["classifications"][g] = sorted(refs, key=lambda r: [str(x) for x in r])
    json.dump(out, sys.stdout)


# ---- the comparison --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def peer_available():
    try:
        import ifcopenshell  # noqa: F401
    except ImportError:
        pytest.skip("ifcopenshell is not installed")


def _peer(path):
    r = subprocess.run([sys.executable, str(HERE), "dump", str(path)], capture_output=True,
                       text=True, timeout=600)
    assert r.returncode == 0, r.stderr[-2000:]
    return json.loads(r.stdout)


def _ours_by_key(cols, name_key):
    """guid -> {set name TAB name: value}, instance values winning over type values."""
    out = defaultdict(dict)
    for g, s, n, v, src in zip(cols["guid"], cols[name_key[0]], cols[name_key[1]],
                               cols["value"], cols["source"]):
        key = f"{s}\t{n}"
        if src == "type" and key in out[g]:
            continue
        out[g][key] = v
    return dict(out)


def _close(a, b):
    if a is None or b is None:
        return a == b
    if a == b:
        return True
    try:
        return math.isclose(float(a), float(b), rel_tol=1e-12, abs_tol=0.0)
    except ValueError:
        return False


@pytest.mark.parametrize("name", MODELS)
def test_agrees_with_ifcopenshell(core, testdata, peer_available, name):
    path = testdata / "ifc" / name
    if not path.exists():
        pytest.skip(f"{name} not present")
    peer = _peer(path)
    ours = core.extract_all(str(path))

    psets = _ours_by_key(ours["psets"], ("pset_name", "prop_name"))
    assert set(psets) == set(peer["psets"])
    for g, cells in peer["psets"].items():
        assert psets[g] == cells, g

    qtos = _ours_by_key(ours["quantities"], ("qto_name", "quantity_name"))
    assert set(qtos) == set(peer["qtos"])
    for g, cells in peer["qtos"].items():
        mine = qtos[g]
        assert set(mine) == set(cells), g
        for k, v in cells.items():
            assert _close(mine[k], v), (g, k, mine[k], v)

    mats = defaultdict(list)
    m = ours["materials"]
    for g, role, n, t in zip(m["guid"], m["role"], m["material_name"], m["layer_thickness_mm"]):
        mats[g].append([role, n, t])
    for g, rows in peer["materials"].items():
        mine = mats.get(g, [])
        assert [r[:2] for r in mine] == [r[:2] for r in rows], g
        for a, b in zip(mine, rows):
            assert (a[2] is None) == (b[2] is None) and (a[2] is None or math.isclose(a[2], b[2])), g

    refs = defaultdict(list)
    c = ours["classifications"]
    for g, ident, n, loc, system in zip(c["guid"], c["identification"], c["name"], c["location"],
                                        c["system_name"]):
        if ident is None and n is None and loc is None:
            continue  # a system-only row: the peer lists references only
        refs[g].append([ident, n, system])
    assert set(refs) == set(peer["classifications"])
    for g, rows in peer["classifications"].items():
        assert sorted(refs[g], key=lambda r: [str(x) for x in r]) == rows, g


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "dump":
    dump(sys.argv[2])
