"""write_gltf: the GLB container, the document, instancing, materials, quantised positions against
extract_meshes, the output file's safety, and the shared models read back by pygltflib."""
import json
import math
import os
import struct

import numpy as np
import pytest

import mesh_fixtures as mf
import pass_fixtures as pf
from gltf_fixtures import product_positions, read_glb

SHARED_MODELS = "AC20-FZK-Haus.ifc duplex.ifc IfcOpenHouse_IFC4.ifc wall_door_column_ifc4x3.ifc " \
    "IfcCsgPrimitive.ifc WallInstance_IFC4Add2.ifczip slab-openings.ifc " \
    "mapped-shape-with-transformation.ifc linear-placement-of-signal.ifc".split()


def shared_item_model():
    """One box item shared by four products: two placed and rotated, one mirrored through a
    mapped item, one that carries the box and a second item; a fifth product has its own box."""
    m = mf.Model()
    box = m.extrusion(m.add("IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,2.)"), 3.0)
    other = m.extrusion(m.add("IFCRECTANGLEPROFILEDEF(.AREA.,$,$,0.5,0.5)"), 1.0)
    x = m.add("IFCDIRECTION((0.,1.,0.))")
    tilt = m.add("IFCDIRECTION((0.,-0.6,0.8))")
    turned = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(7.0, 1.0, 2.0)},#{tilt},#{x})")
    rep = m.add(f"IFCSHAPEREPRESENTATION(#{m.context},'Body','SweptSolid',(#{box}))")
    rmap = m.add(f"IFCREPRESENTATIONMAP(#{m.add(f'IFCAXIS2PLACEMENT3D(#{m.origin},$,$)')},#{rep})")
    mirror = m.add(f"IFCCARTESIANTRANSFORMATIONOPERATOR3DNONUNIFORM($,$,#{m.point(0.0, 20.0, 0.0)},-1.,$,1.5,2.)")
    m.proxy("0A", m.placement(1.0, 2.0, 3.0), m.body(box))
    m.proxy("0B", m.add(f"IFCLOCALPLACEMENT($,#{turned})"), m.body(box))
    m.proxy("0Mirror", m.placement(), m.body(m.add(f"IFCMAPPEDITEM(#{rmap},#{mirror})"),
                                             rep_type="MappedRepresentation"))
    m.proxy("0Two", m.placement(0.0, -10.0, 0.0), m.body(box, other))
    m.proxy("0Own", m.placement(0.0, 10.0, 0.0), m.body(other), entity="IFCWALL")
    return m


def write(core, tmp_path, model, name="out.glb", **kw):
    src = model if isinstance(model, str) else model.write(tmp_path / "m.ifc")
    out = tmp_path / name
    stats = core.write_gltf(src, str(out), **kw)
    doc, binary = read_glb(out)
    return stats, doc, binary, out


def assert_positions_match(core, path, doc, binary, cut):
    """Every product of extract_meshes is in the GLB, each vertex within one quantisation step."""
    ref = core.extract_meshes(path, cut_openings=cut)
    got = product_positions(doc, binary)
    assert sorted(got) == sorted(ref["guid"])
    for guid, verts in zip(ref["guid"], ref["vertices"]):
        want = np.frombuffer(verts, dtype="<f4").reshape(-1, 3).astype(np.float64)
        p, step = got[guid]
        assert p.shape == want.shape, guid
        tol = step.max() + 1e-5 * (1.0 + np.abs(want).max())
        assert np.abs(p - want).max() <= tol, guid


def test_result_keys_and_container(core, tmp_path):
    stats, doc, binary, out = write(core, tmp_path, pf.boxes(3))
    assert list(stats)[:2] == ["products_emitted", "products_meshed"]
    assert list(stats)[-3:] == ["cut_openings_unsupported_host_consumed", "instancing", "global_shift"]
    assert stats["products_emitted"] == 3 and stats["instancing"] is True and stats["cut_openings"] is False
    assert stats["out_size_bytes"] == os.path.getsize(out)
    assert stats["global_shift"] == [0.0, 0.0, 0.0]
    assert doc["asset"] == {"version": "2.0", "generator": "brenlow-mesh",
                            "extras": {"brenlow": {"global_shift": [0, 0, 0]}}}
    assert doc["buffers"] == [{"byteLength": len(binary)}]
    # Vertex attributes start on 4-byte boundaries: positions are padded to an 8-byte stride.
    for a in doc["accessors"]:
        v = doc["bufferViews"][a["bufferView"]]
        assert (v["byteOffset"] + a.get("byteOffset", 0)) % 4 == 0 or a["type"] == "SCALAR"
    for v in doc["bufferViews"]:
        assert v["byteOffset"] % 4 == 0
        if v.get("target") == 34962:
            assert v["byteStride"] == 8
    root = doc["nodes"][-1]
    assert root["name"] == "brenlow_root" and root["rotation"] == [-0.70710677, 0, 0, 0.70710677]
    assert doc["scenes"] == [{"nodes": [len(doc["nodes"]) - 1]}] and doc["scene"] == 0


def test_the_same_model_gives_the_same_bytes(core, tmp_path, testdata):
    path = str(testdata / "ifc" / "IfcOpenHouse_IFC4.ifc")
    a, b = tmp_path / "a.glb", tmp_path / "b.glb"
    core.write_gltf(path, str(a))
    core.write_gltf(path, str(b))
    assert a.read_bytes() == b.read_bytes()


def test_a_model_without_meshes_is_still_a_valid_document(core, tmp_path):
    m = mf.Model()
    m.proxy("0NoShape", m.placement(), None)
    stats, doc, binary, _ = write(core, tmp_path, m)
    assert stats["products_emitted"] == 0 and stats["global_shift"] == [0.0, 0.0, 0.0]
    assert binary is None
    # No empty arrays where the schema asks for one element at least.
    for key in ("buffers", "bufferViews", "accessors", "materials", "meshes", "extensionsUsed"):
        assert key not in doc
    assert doc["nodes"] == [{"name": "brenlow_root", "rotation": [-0.70710677, 0, 0, 0.70710677]}]
    assert doc["scenes"] == [{"nodes": [0]}]


def test_instancing_on_shared_items_and_none_when_cut(core, tmp_path):
    model = shared_item_model()
    path = model.write(tmp_path / "m.ifc")
    stats, doc, binary, _ = write(core, tmp_path, path)
    inst = [n for n in doc["nodes"] if "extensions" in n]
    assert len(inst) == 1
    members = [e["guid"] for e in inst[0]["extras"]["instances"]]
    assert members == [mf.guid("0A"), mf.guid("0B"), mf.guid("0Mirror")]
    assert inst[0]["name"] == f"brenlow_instances_{inst[0]['extras']['rep_step_id']}"
    assert doc["extensionsRequired"] == ["KHR_mesh_quantization", "EXT_mesh_gpu_instancing"]
    baked = [n["name"] for n in doc["nodes"] if "translation" in n]
    assert baked == [mf.guid("0Two"), mf.guid("0Own")]
    # The mirrored member gets a negative x scale; instanced and baked land where extract_meshes
    # puts them.
    scales = product_positions(doc, binary)
    assert_positions_match(core, path, doc, binary, cut=False)
    acc = doc["accessors"][doc["nodes"][len(baked)]["extensions"]["EXT_mesh_gpu_instancing"]["attributes"]["SCALE"]]
    sx = struct.unpack_from("<f", binary, doc["bufferViews"][acc["bufferView"]]["byteOffset"] + 2 * 12)[0]
    assert sx < 0 and len(scales) == 5

    cut_stats, cut_doc, cut_bin, _ = write(core, tmp_path, path, "cut.glb", cut_openings=True)
    assert cut_stats["instancing"] is False
    assert not any("extensions" in n for n in cut_doc["nodes"])
    assert cut_doc["extensionsUsed"] == ["KHR_mesh_quantization"]
    assert_positions_match(core, path, cut_doc, cut_bin, cut=True)


def test_products_whose_colours_differ_are_not_drawn_with_one_material(core, tmp_path):
    m = mf.Model()
    box = m.extrusion(m.add("IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.)"), 1.0)
    m.proxy("0Wall", m.placement(), m.body(box), entity="IFCWALL")
    m.proxy("0Slab", m.placement(2.0), m.body(box), entity="IFCSLAB")
    _, doc, _, _ = write(core, tmp_path, m)
    assert not any("extensions" in n for n in doc["nodes"])
    assert [mat["name"] for mat in doc["materials"]] == [mf.guid("0Wall"), mf.guid("0Slab")]


def test_materials_per_product_and_per_colour(core, tmp_path):
    m = mf.Model()
    prof = m.add("IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.)")
    for k in range(2):
        m.proxy(f"0Wall{k}", m.placement(2.0 * k), m.body(m.extrusion(prof, 1.0)), entity="IFCWALL")
    m.proxy("0Space", m.placement(5.0), m.body(m.extrusion(prof, 1.0)), entity="IFCSPACE")
    m.proxy("0Parts", m.placement(8.0), m.body(m.extrusion(prof, 1.0), m.extrusion(prof, 2.0)),
            entity="IFCWALL")
    path = m.write(tmp_path / "m.ifc")

    _, doc, _, _ = write(core, tmp_path, path, "a.glb")
    names = [mat["name"] for mat in doc["materials"]]
    w0, w1, sp, parts = (mf.guid(t) for t in ("0Wall0", "0Wall1", "0Space", "0Parts"))
    assert names == [w0, w1, sp, parts, parts + "#1"]
    assert [len(mesh["primitives"]) for mesh in doc["meshes"]] == [1, 1, 1, 2]
    second = doc["accessors"][doc["meshes"][3]["primitives"][1]["indices"]]
    assert second["byteOffset"] > 0
    space = doc["materials"][2]
    assert space["alphaMode"] == "BLEND"
    assert space["pbrMetallicRoughness"] == {"baseColorFactor": [0.62, 0.8, 0.78, 0.18],
                                             "metallicFactor": 0, "roughnessFactor": 0.85}
    assert "alphaMode" not in doc["materials"][0] and doc["materials"][0]["doubleSided"] is True

    _, doc, _, _ = write(core, tmp_path, path, "b.glb", per_product_materials=False)
    assert [mat["name"] for mat in doc["materials"]] == ["#e0d9c7", "#9eccc72e"]
    assert {p["material"] for mesh in doc["meshes"] for p in mesh["primitives"]} == {0, 1}


def styled_cut_model():
    """Products coloured on their items: a wall voided by an opening, a difference with a solid
    cutter, a wall with both, and a plain box."""
    import test_mesh_cut as tc
    m = tc.Cut()

    def styled(item, rgb):
        colour = m.add("IFCCOLOURRGB($,{},{},{})".format(*(repr(float(c)) for c in rgb)))
        rendering = m.add(f"IFCSURFACESTYLERENDERING(#{colour},0.25,$,$,$,$,$,$,.NOTDEFINED.)")
        m.add(f"IFCSTYLEDITEM(#{item},(#{m.add(f'IFCSURFACESTYLE($,.BOTH.,(#{rendering}))')}),$)")
        return item

    hosts = [m.proxy("0Host", m.placement(), m.body(styled(m.wall(), (1, 0, 0))), entity="IFCWALL")]
    m.proxy("0Diff", m.placement(0.0, 5.0, 0.0),
            m.body(m.boolean("DIFFERENCE", styled(m.wall(), (0, 0, 1)), m.box(1.0, 1.0, 1.0, z=1.0))))
    hosts.append(m.proxy("0Both", m.placement(0.0, 10.0, 0.0),
                         m.body(m.boolean("DIFFERENCE", styled(m.wall(), (0, 1, 0)), m.box(1.0, 1.0, 1.0, z=1.0))),
                         entity="IFCWALL"))
    m.proxy("0Plain", m.placement(0.0, 15.0, 0.0), m.body(styled(m.box(1.0, 1.0, 1.0), (1, 1, 0))))
    for k, host in enumerate(hosts):
        op = m.proxy(f"0Open{k}", m.placement(1.0, 10.0 * k, 0.5), m.body(m.box(0.5, 1.0, 1.0)),
                     entity="IFCOPENINGELEMENT")
        m.voids(host, op)
    return m


def product_colours(doc):
    """{node name: [base colour of each primitive]}."""
    out = {}
    for node in doc["nodes"]:
        if "mesh" in node:
            out[node["name"]] = [doc["materials"][p["material"]]["pbrMetallicRoughness"]["baseColorFactor"]
                                 for p in doc["meshes"][node["mesh"]]["primitives"]]
    return out


@pytest.mark.parametrize("per_product", [True, False])
def test_cutting_openings_keeps_item_colours(core, tmp_path, per_product):
    path = styled_cut_model().write(tmp_path / "m.ifc")
    _, plain, _, _ = write(core, tmp_path, path, "plain.glb", per_product_materials=per_product)
    stats, cut, _, _ = write(core, tmp_path, path, "cut.glb", cut_openings=True, per_product_materials=per_product)
    # The two voided hosts are cut; the difference with a solid was evaluated as it was meshed.
    assert stats["cut_openings_cut"] == 2
    want = {mf.guid(t): [[r, g, b, 0.75]] for t, (r, g, b) in
            (("0Host", (1, 0, 0)), ("0Diff", (0, 0, 1)), ("0Both", (0, 1, 0)), ("0Plain", (1, 1, 0)))}
    assert product_colours(cut) == want
    assert {g: c for g, c in product_colours(plain).items() if g in want} == want


def test_far_away_model_reports_its_shift(core, tmp_path):
    stats, doc, binary, out = write(core, tmp_path, pf.boxes(2, x0=250000.0))
    assert stats["global_shift"] == [250000.0, 0.0, 0.0]
    assert doc["asset"]["extras"]["brenlow"]["global_shift"] == [250000, 0, 0]
    assert_positions_match(core, str(tmp_path / "m.ifc"), doc, binary, cut=False)


def test_output_path_failures_leave_no_file(core, tmp_path):
    path = pf.boxes(1).write(tmp_path / "m.ifc")
    with pytest.raises(OSError, match=r"^create .*missing/out\.glb: No such file or directory"):
        core.write_gltf(path, str(tmp_path / "missing" / "out.glb"))
    (tmp_path / "dir.glb").mkdir()
    with pytest.raises(OSError, match=r"^create .*dir\.glb: Is a directory"):
        core.write_gltf(path, str(tmp_path / "dir.glb"))
    os.symlink(tmp_path / "target.glb", tmp_path / "link.glb")
    with pytest.raises(OSError, match="symbolic link"):
        core.write_gltf(path, str(tmp_path / "link.glb"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dir.glb", "link.glb", "m.ifc"]
    with pytest.raises(ValueError, match="embedded null byte"):
        core.write_gltf(path, str(tmp_path / "o\0.glb"))
    # A good write replaces an older file whole.
    old = tmp_path / "old.glb"
    old.write_bytes(b"old")
    core.write_gltf(path, str(old))
    assert old.read_bytes()[:4] == b"glTF"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dir.glb", "link.glb", "m.ifc", "old.glb"]


def test_a_write_that_fails_part_way_leaves_no_file(tmp_path):
    # A file-size limit makes the write fail after the temporary file was created.
    path = pf.boxes(50).write(tmp_path / "m.ifc")
    out = tmp_path / "o.glb"
    code = f"""
import resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
try:
    core.write_gltf({path!r}, {str(out)!r})
    result = "written"
except OSError as e:
    result = str(e)
"""
    message = pf.run_isolated(code)
    assert message.startswith(f"write {out}: File too large")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.ifc"]


def test_bad_input_model(core, tmp_path):
    with pytest.raises(OSError, match=r"^open "):
        core.write_gltf(str(tmp_path / "none.ifc"), str(tmp_path / "o.glb"))
    bad = tmp_path / "t.ifc"
    bad.write_text(pf.TRUNCATED)
    with pytest.raises(core.BrenlowError, match="refusing a truncated IFC"):
        core.write_gltf(str(bad), str(tmp_path / "o.glb"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["t.ifc"]


@pytest.mark.parametrize("cut", [False, True])
@pytest.mark.parametrize("name", SHARED_MODELS)
def test_shared_models_read_back_by_pygltflib(core, tmp_path, testdata, name, cut):
    pygltflib = pytest.importorskip("pygltflib")
    path = str(testdata / "ifc" / name)
    out = tmp_path / "o.glb"
    stats = core.write_gltf(path, str(out), cut_openings=cut)
    g = pygltflib.GLTF2().load(str(out))
    doc = json.loads(g.to_json())
    binary = g.binary_blob()
    assert len(g.nodes) == len(doc["nodes"]) and stats["products_emitted"] >= len(g.meshes or [])
    assert_positions_match(core, path, doc, binary or b"", cut)
