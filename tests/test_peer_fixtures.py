"""Small models where brenlow once lost or misread data, checked against the peers.

- Material layers, profiles and set usages with offsets or tapering are read as their parents:
  extract_materials against IfcOpenShell, and the IDS material facet against IfcTester.
- PredefinedType is read at its schema position per class (other enumerations are not it;
  attributes after it do not hide it): index_ifc and the IDS entity facet against the peers.
- Real values meet IDS bounds within the equality tolerance. IfcTester compares bounds exactly,
  so the cases inside the tolerance band are checked against the rule and not against it.

The peers run in a subprocess (this file run as a script dumps their answers as JSON).
"""
import json
import math
import pathlib
import subprocess
import sys
import tempfile

import pytest

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parent))

from ids_fixtures import R, entity, ids_doc, material, prop, spec, step_model  # noqa: E402

W = "0000000000000000000W0{}"
RECORDS = [
    "#1=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);",
    "#2=IFCUNITASSIGNMENT((#1));",
    "#3=IFCPROJECT('0000000000000000000P01',$,'p',$,$,$,$,$,#2);",
    # materials through subtypes of the records the graph reads
    f"#10=IFCWALL('{W.format(1)}',$,'own layers',$,$,$,$,$,.SOLIDWALL.);",
    f"#11=IFCWALL('{W.format(2)}',$,'typed',$,$,$,$,$,$);",
    "#12=IFCWALLTYPE('0000000000000000000T01',$,'wt',$,$,$,$,$,$,.SOLIDWALL.);",
    "#13=IFCRELDEFINESBYTYPE('0000000000000000000R01',$,$,$,(#11),#12);",
    "#14=IFCBEAM('0000000000000000000B01',$,'tapered',$,$,$,$,$,.BEAM.);",
    "#20=IFCRELASSOCIATESMATERIAL('0000000000000000000R02',$,$,$,(#10),#30);",
    "#21=IFCRELASSOCIATESMATERIAL('0000000000000000000R03',$,$,$,(#12),#31);",
    "#22=IFCRELASSOCIATESMATERIAL('0000000000000000000R04',$,$,$,(#14),#40);",
    "#30=IFCMATERIALLAYERSETUSAGE(#31,.AXIS2.,.POSITIVE.,0.,$);",
    "#31=IFCMATERIALLAYERSET((#32,#33),'Set',$);",
    "#32=IFCMATERIALLAYERWITHOFFSETS(#50,200.,$,'Core',$,$,$,.AXIS1.,(0.,50.));",
    "#33=IFCMATERIALLAYER(#51,50.,$,$,$,$,$);",
    "#40=IFCMATERIALPROFILESETUSAGETAPERING(#41,$,$,#41,$);",
    "#41=IFCMATERIALPROFILESET('PS',$,(#42),$);",
    "#42=IFCMATERIALPROFILEWITHOFFSETS('Flange',$,#50,$,$,$,(100.));",
    "#50=IFCMATERIAL('Steel',$,$);",
    "#51=IFCMATERIAL('Insulation',$,$);",
    # predefined types next to other enumerations and later attributes
    "#60=IFCPROXY('0000000000000000000X01',$,$,$,'proxy',$,$,.PRODUCT.,$);",
    "#61=IFCDIRECTION((0.,0.,1.));",
    "#62=IFCSTRUCTURALCURVEMEMBER('0000000000000000000X02',$,$,$,$,$,$,.RIGID_JOINED_MEMBER.,#61);",
    "#63=IFCSTRUCTURALCURVEREACTION('0000000000000000000X03',$,$,$,$,$,$,$,.GLOBAL_COORDS.,$);",
    "#64=IFCSPACE('0000000000000000000X04',$,$,$,$,$,$,$,.ELEMENT.,$,$);",
    "#65=IFCSPACE('0000000000000000000X05',$,$,$,$,$,$,$,.ELEMENT.,.INTERNAL.,0.);",
]

# Real values against bounds: (bound facet, bound, value, whether it passes under the tolerance
# rule, whether the value lies in the bound's tolerance band, where IfcTester's exact comparison
# gives the other verdict).
RANGES = [
    ("min_exclusive", "0", 9e-7, False, True),
    ("min_exclusive", "0", 1.1e-6, True, False),
    ("min_exclusive", "0", -1e-3, False, False),
    ("min_inclusive", "0", -1e-6, True, True),
    ("min_inclusive", "0", -1.1e-6, False, False),
    ("max_exclusive", "0", -9e-7, False, True),
    ("max_inclusive", "0", 1e-6, True, True),
    ("max_inclusive", "0", 1.1e-6, False, False),
    ("min_exclusive", "1000000", 1000000.5, False, True),
    ("min_exclusive", "1000000", 1000001.1, True, False),
    ("min_inclusive", "1000000", 999999.5, True, True),
    ("min_inclusive", "1000000", 999998.9, False, False),
    ("max_exclusive", "1000000", 999999.5, False, True),
    ("max_exclusive", "1000000", 999998.9, True, False),
    ("max_inclusive", "1000000", 1000000.5, True, True),
    ("max_inclusive", "1000000", 1000001.1, False, False),
]


def range_records():
    """A slab per range case carrying the value as the IfcReal property P of set S<case>."""
    out = []
    for i, (_, _, value, _, _) in enumerate(RANGES):
        n = 100 + 4 * i
        out += [f"#{n}=IFCSLAB('{i:0>20}RG',$,'r{i}',$,$,$,$,$,$);",
                f"#{n + 1}=IFCPROPERTYSINGLEVALUE('P',$,IFCREAL({value!r}),$);",
                f"#{n + 2}=IFCPROPERTYSET('{i:0>20}PS',$,'S{i}',$,(#{n + 1}));",
                f"#{n + 3}=IFCRELDEFINESBYPROPERTIES('{i:0>20}RD',$,$,$,(#{n}),#{n + 2});"]
    return out


def model_text():
    return step_model(RECORDS + range_records()).decode()


def ids_text():
    specs = [
        spec("layer materials", [entity("IFCWALL")], [material("Steel")]),
        spec("layer names", [entity("IFCWALL")], [material("Core")]),
        spec("profile materials", [entity("IFCBEAM")], [material("Flange")]),
        spec("member type", [entity("IFCSTRUCTURALCURVEMEMBER")],
             [entity("IFCSTRUCTURALCURVEMEMBER", "RIGID_JOINED_MEMBER")]),
        spec("reaction type", [entity("IFCSTRUCTURALCURVEREACTION")],
             [entity("IFCSTRUCTURALCURVEREACTION", "GLOBAL_COORDS")]),
        spec("space type", [entity("IFCSPACE")], [entity("IFCSPACE", "INTERNAL")]),
    ]
    for i, (facet, bound, _, _, _) in enumerate(RANGES):
        specs.append(spec(f"range {i}", [entity("IFCSLAB"), prop(f"S{i}", "P")],
                          [prop(f"S{i}", "P", R("double", **{facet: bound}))]))
    return ids_doc(specs).decode()


# ---- the peer side (runs in the subprocess) ---------------------------------------------------

def dump(model_path, ids_path):
    import ifcopenshell
    import ifcopenshell.util.element as element
    from ifctester import ids as ids_mod
    from test_extract_peer import _layer_rows
    import ifcopenshell.util.unit as unit

    model = ifcopenshell.open(model_path)
    scale = unit.calculate_unit_scale(model)
    materials = {}
    for el in model.by_type("IfcObjectDefinition"):
        mat = element.get_material(el, should_skip_usage=False)
        # Through a usage (a tapering one included) to its set.
        if mat is not None and mat.is_a("IfcMaterialLayerSetUsage"):
            mat = mat.ForLayerSet
        if mat is not None and mat.is_a("IfcMaterialProfileSetUsage"):
            mat = mat.ForProfileSet
        if mat is not None:
            materials[el.GlobalId] = _layer_rows(model, mat, scale, lambda m: None if m is None else m.Name)
    predefined = {str(e.id()): getattr(e, "PredefinedType", None) for e in model.by_type("IfcProduct")}
    document = ids_mod.open(ids_path)
    document.validate(model)
    verdicts = []
    for s in document.specifications:
        failed = {f["element"].id() for r in s.requirements for f in r.failures}
        verdicts.append({"applicable": sorted(e.id() for e in s.applicable_entities),
                         "failed": sorted(failed)})
    json.dump({"materials": materials, "predefined": predefined, "ids": verdicts}, sys.stdout)


# ---- the comparison --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def peer():
    pytest.importorskip("ifcopenshell")
    pytest.importorskip("ifctester")
    with tempfile.TemporaryDirectory() as d:
        model, ids = pathlib.Path(d, "m.ifc"), pathlib.Path(d, "t.ids")
        model.write_text(model_text())
        ids.write_text(ids_text())
        r = subprocess.run([sys.executable, str(HERE), "dump", str(model), str(ids)],
                           capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stderr[-2000:]
        return json.loads(r.stdout)


@pytest.fixture(scope="module")
def ours(core, tmp_path_factory):
    path = tmp_path_factory.mktemp("peer_fixtures") / "m.ifc"
    path.write_text(model_text())
    return {"path": str(path), "index": core.index_ifc(str(path)),
            "materials": core.extract_materials(str(path)),
            "ids": core.validate_ids(str(path), [ids_text().encode()])}


def test_materials_of_subtypes_agree_with_ifcopenshell(ours, peer):
    m = ours["materials"]
    rows = {}
    for g, role, name, mm in zip(m["guid"], m["role"], m["material_name"], m["layer_thickness_mm"]):
        rows.setdefault(g, []).append([role, name, mm])
    assert set(rows) == set(peer["materials"])
    for g, theirs in peer["materials"].items():
        assert [r[:2] for r in rows[g]] == [r[:2] for r in theirs], g
        for a, b in zip(rows[g], theirs):
            assert (a[2] is None) == (b[2] is None) and (a[2] is None or math.isclose(a[2], b[2])), g
    # The occurrence takes its type's layer set with offsets.
    assert rows[W.format(2)] == [["layer", "Core", 200.0], ["layer", "Insulation", 50.0]]


def test_predefined_types_agree_with_ifcopenshell(ours, peer):
    p = ours["index"]["products"]
    mine = {str(i): t for i, t in zip(p["step_id"], p["predefined_type"])}
    assert mine == {k: v for k, v in peer["predefined"].items() if k in mine}
    assert mine["60"] is None and mine["62"] == "RIGID_JOINED_MEMBER" and mine["64"] is None


def _verdicts(ours):
    r = ours["ids"]
    out = []
    for k in range(len(r["specs"]["spec_index"])):
        applicable = sorted(s for i, s in zip(r["elements"]["spec_index"], r["elements"]["step_id"]) if i == k)
        failed = sorted({s for i, s in zip(r["failures"]["spec_index"], r["failures"]["step_id"]) if i == k})
        out.append({"applicable": applicable, "failed": failed})
    return out


def test_material_and_entity_facets_agree_with_ifctester(ours, peer):
    n = len(peer["ids"]) - len(RANGES)
    assert _verdicts(ours)[:n] == peer["ids"][:n]
    # Both walls have Steel through a layer with offsets (the second through its type).
    assert _verdicts(ours)[0] == {"applicable": [10, 11], "failed": []}


def test_real_bounds_use_the_tolerance(ours, peer):
    mine = _verdicts(ours)[-len(RANGES):]
    theirs = peer["ids"][-len(RANGES):]
    for i, ((facet, bound, value, passes, in_band), a, b) in enumerate(zip(RANGES, mine, theirs)):
        wall = 100 + 4 * i
        assert a["applicable"] == b["applicable"] == [wall], i
        assert (a["failed"] == []) == passes, (facet, bound, value)
        if not in_band:
            assert a == b, (facet, bound, value)


if __name__ == "__main__" and len(sys.argv) == 4 and sys.argv[1] == "dump":
    dump(sys.argv[2], sys.argv[3])
