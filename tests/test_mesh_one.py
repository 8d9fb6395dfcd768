"""extract_mesh_one: one product's mesh, placed, in world metres or its local frame."""
import math
import re

import pytest

import mesh_fixtures as mf

np = pytest.importorskip("numpy")


def unpack(r):
    v = np.frombuffer(r["vertices"], "<f8").reshape(-1, 3)
    t = np.frombuffer(r["indices"], "<u4").reshape(-1, 3).astype(np.int64)
    return v, t


def volume(v, t):
    a, b, c = v[t[:, 0]], v[t[:, 1]], v[t[:, 2]]
    return float(np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6.0)


def is_closed(t):
    edges = np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]]).tolist()
    directed = set(map(tuple, edges))
    return len(directed) == len(edges) and all((b, a) in directed for a, b in directed)


def bbox(r):
    v, _ = unpack(r)
    return v.min(0), v.max(0)


# ---- the result ------------------------------------------------------------------------------

def test_result_dict(core, tmp_path):
    m = mf.Model()
    m.extruded_proxy("0Wall", m.add("IFCRECTANGLEPROFILEDEF(.AREA.,$,$,0.4,0.2)"), x=3.0, depth=2.0)
    path = m.write(tmp_path / "wall.ifc")
    r = core.extract_mesh_one(path, mf.guid("0Wall"))
    assert list(r) == ["guid", "entity", "vertices", "indices", "placement", "frame"]
    assert r["guid"] == mf.guid("0Wall") and r["entity"] == "IfcBuildingElementProxy"
    assert r["frame"] == "world"
    assert len(r["vertices"]) == 8 * 24 and len(r["indices"]) == 12 * 12
    assert r["placement"] == [1.0, 0.0, 0.0, 3.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0]
    v, t = unpack(r)
    assert is_closed(t)
    assert volume(v, t) == pytest.approx(0.16, rel=1e-6)
    lo, hi = bbox(r)
    assert lo.tolist() == pytest.approx([2.8, -0.1, 0.0]) and hi.tolist() == pytest.approx([3.2, 0.1, 2.0])


@pytest.mark.parametrize("angle", ["deg", "rad"])
def test_every_profile_kind(core, tmp_path, angle):
    m, expected = mf.profile_model(angle)
    path = m.write(tmp_path / "profiles.ifc")
    for tag, (w, h), area in expected:
        r = core.extract_mesh_one(path, mf.guid(tag))
        assert r is not None, tag
        v, t = unpack(r)
        lo, hi = v.min(0), v.max(0)
        # Round shapes keep their area, so their polygons reach slightly past the true outline.
        assert hi[0] - lo[0] == pytest.approx(w, rel=4e-3), tag
        assert hi[1] - lo[1] == pytest.approx(h, rel=4e-3), tag
        assert (lo[2], hi[2]) == (0.0, 1.0), tag
        assert is_closed(t), tag
        assert volume(v, t) == pytest.approx(area, rel=2e-4), tag


def test_sections_are_centred_on_their_bounding_box(core, tmp_path):
    m, expected = mf.profile_model()
    path = m.write(tmp_path / "profiles.ifc")
    for k, tag in enumerate(["0LShape", "0TShape", "0UShape", "0ZShape"], start=6):
        lo, hi = bbox(core.extract_mesh_one(path, mf.guid(tag)))
        assert (lo[0] + hi[0]) / 2 == pytest.approx(k, abs=1e-9), tag
        assert (lo[1] + hi[1]) / 2 == pytest.approx(0.0, abs=1e-9), tag


# ---- frames, units and placements ---------------------------------------------------------------

def millimetre_model():
    m = mf.Model(length="mm")
    parent = m.placement(500.0, 0.0, 0.0)
    rect = m.add("IFCRECTANGLEPROFILEDEF(.AREA.,$,$,400.,200.)")
    m.proxy("0Mm", m.placement(1000.0, 2000.0, 3000.0, relative_to=parent), m.body(m.extrusion(rect, 1000.0)))
    return m


def test_millimetre_model_in_both_frames(core, tmp_path):
    path = millimetre_model().write(tmp_path / "mm.ifc")
    world = core.extract_mesh_one(path, mf.guid("0Mm"))
    local = core.extract_mesh_one(path, mf.guid("0Mm"), frame="local")
    placement = [1.0, 0.0, 0.0, 1500.0, 0.0, 1.0, 0.0, 2000.0, 0.0, 0.0, 1.0, 3000.0, 0.0, 0.0, 0.0, 1.0]
    assert world["placement"] == placement == local["placement"]
    assert local["frame"] == "local" and local["indices"] == world["indices"]
    lo, hi = bbox(world)
    assert lo.tolist() == pytest.approx([1.3, 1.9, 3.0]) and hi.tolist() == pytest.approx([1.7, 2.1, 4.0])
    lo, hi = bbox(local)
    assert lo.tolist() == [-200.0, -100.0, 0.0] and hi.tolist() == [200.0, 100.0, 1000.0]


def test_far_from_the_origin_keeps_full_precision(core, tmp_path):
    m = mf.Model()
    ref = m.add("IFCDIRECTION((0.,1.,0.))")
    ax = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(1000000.123, 2000000.0, 5.0)},#{m.up},#{ref})")
    rect = m.add("IFCRECTANGLEPROFILEDEF(.AREA.,$,$,0.4,0.2)")
    m.proxy("0Far", m.add(f"IFCLOCALPLACEMENT($,#{ax})"), m.body(m.extrusion(rect, 1.0)))
    r = core.extract_mesh_one(m.write(tmp_path / "far.ifc"), mf.guid("0Far"))
    lo, hi = bbox(r)
    # Turned a quarter: x spans the profile's 0.2, y its 0.4. A float32 world coordinate near
    # 10^6 m would be off by up to 3 cm.
    assert lo[0] == pytest.approx(1000000.023, abs=1e-6) and hi[0] == pytest.approx(1000000.223, abs=1e-6)
    assert lo[1] == pytest.approx(1999999.8, abs=1e-6) and hi[1] == pytest.approx(2000000.2, abs=1e-6)
    assert r["placement"][3] == 1000000.123


def mapped_model():
    """One representation map (a 1 x 1 x 1 box, origin shifted by (0, 0, 1)) shared by three
    products: mapped plainly, mapped with a scale-2 operator moved by (10, 0, 0), and a box that
    is also used directly."""
    m = mf.Model()
    box = m.extrusion(m.add("IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.)"), 1.0)
    rep = m.add(f"IFCSHAPEREPRESENTATION(#{m.context},'Body','SweptSolid',(#{box}))")
    origin = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(0.0, 0.0, 1.0)},$,$)")
    rmap = m.add(f"IFCREPRESENTATIONMAP(#{origin},#{rep})")
    op = m.add(f"IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#{m.point(10.0, 0.0, 0.0)},2.,$)")
    plain = m.add(f"IFCMAPPEDITEM(#{rmap},$)")
    scaled = m.add(f"IFCMAPPEDITEM(#{rmap},#{op})")
    m.proxy("0Plain", m.placement(), m.body(plain, rep_type="MappedRepresentation"))
    m.proxy("0Scaled", m.placement(), m.body(scaled, rep_type="MappedRepresentation"))
    m.proxy("0Both", m.placement(0.0, 5.0, 0.0), m.body(box, plain, rep_type="SweptSolid"))
    return m


@pytest.mark.parametrize("tag, lo, hi, vol", [
    ("0Plain", [-0.5, -0.5, 1.0], [0.5, 0.5, 2.0], 1.0),
    ("0Scaled", [9.0, -1.0, 2.0], [11.0, 1.0, 4.0], 8.0),
    ("0Both", [-0.5, 4.5, 0.0], [0.5, 5.5, 2.0], 2.0),
])
def test_mapped_items(core, tmp_path, tag, lo, hi, vol):
    path = mapped_model().write(tmp_path / "mapped.ifc")
    r = core.extract_mesh_one(path, mf.guid(tag))
    v, t = unpack(r)
    assert v.min(0).tolist() == pytest.approx(lo) and v.max(0).tolist() == pytest.approx(hi)
    assert volume(v, t) == pytest.approx(vol, rel=1e-6)


@pytest.mark.parametrize("ratios, depth, lo, hi, vol", [
    ("(1.,0.,1.)", 1.0, [-0.5, -0.5, 0.0], [0.5 + math.sqrt(0.5), 0.5, math.sqrt(0.5)], math.sqrt(0.5)),
    ("(0.,0.,-1.)", 1.0, [-0.5, -0.5, -1.0], [0.5, 0.5, 0.0], 1.0),
    ("(0.,0.,1.)", -1.0, [-0.5, -0.5, -1.0], [0.5, 0.5, 0.0], 1.0),
    ("(0.,0.,0.)", 1.0, [-0.5, -0.5, 0.0], [0.5, 0.5, 1.0], 1.0),
])
def test_extrusion_directions(core, tmp_path, ratios, depth, lo, hi, vol):
    m = mf.Model()
    d = m.add(f"IFCDIRECTION({ratios})")
    rect = m.add("IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.)")
    m.proxy("0Dir", m.placement(), m.body(m.extrusion(rect, depth, direction=d)))
    v, t = unpack(core.extract_mesh_one(m.write(tmp_path / "dir.ifc"), mf.guid("0Dir")))
    assert v.min(0).tolist() == pytest.approx(lo) and v.max(0).tolist() == pytest.approx(hi)
    assert volume(v, t) == pytest.approx(vol, rel=1e-6)
    assert is_closed(t)


# ---- None, errors --------------------------------------------------------------------------------

def test_none_and_duplicates(core, tmp_path):
    m = mf.Model()
    rect = m.add("IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.)")
    m.proxy("0Bare", m.placement(), None)
    m.proxy("0Odd", m.placement(), m.body(m.add("IFCFOOBAR()")))
    m.proxy("0Twice", m.placement(), m.body(m.extrusion(rect, 1.0)))
    m.proxy("0Twice", m.placement(), m.body(m.extrusion(rect, 7.0)))
    m.proxy("0Space", m.placement(), m.body(m.extrusion(rect, 3.0)), entity="IFCSPACE")
    path = m.write(tmp_path / "none.ifc")
    for tag in ("0Missing", "0Bare", "0Odd"):
        assert core.extract_mesh_one(path, mf.guid(tag)) is None, tag
    assert core.extract_mesh_one(path, mf.guid("0Twice")[:-1] + "x") is None
    assert bbox(core.extract_mesh_one(path, mf.guid("0Twice")))[1][2] == 1.0  # the first row
    assert core.extract_mesh_one(path, mf.guid("0Space"))["entity"] == "IfcSpace"


def test_ifc2x3_product_representation(core, tmp_path):
    """IFC2X3 lets a product's Representation be an IfcProductRepresentation (the supertype of
    IfcProductDefinitionShape): its body is selected and meshed like any other."""
    m = mf.Model()
    rect = m.add("IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,2.)")
    shape = m.body(m.extrusion(rect, 3.0))
    m.lines[-1] = m.lines[-1].replace("IFCPRODUCTDEFINITIONSHAPE", "IFCPRODUCTREPRESENTATION")
    m.proxy("0Supertype", m.placement(), shape)
    path = m.write(tmp_path / "supertype.ifc")
    lo, hi = bbox(core.extract_mesh_one(path, mf.guid("0Supertype")))
    assert lo == pytest.approx([-0.5, -1.0, 0.0]) and hi == pytest.approx([0.5, 1.0, 3.0])
    products = core.index_ifc(path)["products"]
    row = products["guid"].index(mf.guid("0Supertype"))
    assert products["has_body"][row] is True and products["body_rep_type"][row] == "SweptSolid"


def test_failures(core, tmp_path):
    with pytest.raises(OSError, match=r"^open .*absent\.ifc: "):
        core.extract_mesh_one(str(tmp_path / "absent.ifc"), "x", cut_openings=True)
    with pytest.raises(OSError, match=r"^open .*absent\.ifc: "):
        core.extract_mesh_one(str(tmp_path / "absent.ifc"), "x")
    # A record that never ends before ENDSEC: the DATA section stops early.
    text = millimetre_model().text().replace(mf.FOOTER, "#999=IFCWALL('x'\n" + mf.FOOTER)
    path = tmp_path / "cut.ifc"
    path.write_text(text)
    with pytest.raises(core.BrenlowError, match=re.escape(f"brenlow: refusing a truncated IFC ({path}): ")):
        core.extract_mesh_one(str(path), mf.guid("0Mm"))


# ---- the shared models ---------------------------------------------------------------------------

RECORD = re.compile(rb"#\d+\s*=\s*(IFC\w+)\s*\(\s*'([^']{22})'", re.I)

# Products meshed per model: those with at least one item of a kind the kernel meshes so far
# (extrusions, face sets, B-reps, surface models, revolved solids, CSG primitives and solids,
# boolean results and curve sets, mapped or not).
MESHED = {
    "AC20-FZK-Haus.ifc": 118,  # 106 solids and 12 annotations drawn as curve sets
    "IfcOpenHouse_IFC4.ifc": 38,
    "duplex.ifc": 286,
    "geographic-referencing-utm.ifc": 1,
    "linear-placement-of-signal.ifc": 25,
    "mapped-shape-with-transformation.ifc": 1,
    "polygonal-face-tessellation.ifc": 1,
    "beam-revolved-solid.ifc": 1,
    "slab-openings.ifc": 3,
    "tessellation-with-individual-colors.ifc": 1,
    "wall-extruded-solid.ifc": 1,
    "wall_door_column_ifc4x3.ifc": 4,
    "basin-advanced-brep.ifc": 0,  # faces bounded by edge loops only, which the approximation skips
    "reinforcing-stirrup.ifc": 0,  # a swept disk solid, which the kernel never meshes
    "encoding.ifc": 0,
    "IfcCsgPrimitive.ifc": 1,  # a boolean result of CSG primitives
    "bath-csg-solid.ifc": 1,  # a CSG solid
}
# Models whose every body needs an item kind that a later part of the kernel builds.
LATER = {}


def product_guids(core, data):
    kinds = {t.upper() for t in core.product_types()} | {"IFCSPACE"}
    return [m.group(2).decode("latin-1") for m in RECORD.finditer(data) if m.group(1).upper().decode() in kinds]


@pytest.mark.parametrize("name", sorted(MESHED) + sorted(LATER))
def test_shared_models(core, testdata, name):
    path = testdata / "ifc" / name
    if not path.exists():
        pytest.skip(f"{name} not present")
    meshed = 0
    for g in product_guids(core, path.read_bytes()):
        r = core.extract_mesh_one(str(path), g)
        if r is None:
            continue
        meshed += 1
        v, t = unpack(r)
        assert len(t) and np.isfinite(v).all() and t.max() < len(v), g
        local = core.extract_mesh_one(str(path), g, frame="local")
        assert local["indices"] == r["indices"] and len(local["vertices"]) == len(r["vertices"])
    if name in LATER:
        assert meshed == 0
        pytest.skip(f"{name}: its bodies are {LATER[name]}, meshed by a later part of the kernel")
    assert meshed == MESHED[name]


def test_ifczip(core, testdata):
    path = testdata / "ifc" / "WallInstance_IFC4Add2.ifczip"
    if not path.exists():
        pytest.skip("WallInstance_IFC4Add2.ifczip not present")
    import zipfile

    with zipfile.ZipFile(path) as z:
        data = z.read(max(z.infolist(), key=lambda i: i.file_size))
    results = [core.extract_mesh_one(str(path), g) for g in product_guids(core, data)]
    assert sum(r is not None for r in results) == 5


@pytest.mark.parametrize("kind", ["arcs", "ring"])
def test_large_profiles(core, tmp_path, kind):
    # About 100,000 profile points: the caps keep every point, so the prism stays closed.
    m, area = mf.large_profile_model(kind, 100_000)
    r = core.extract_mesh_one(m.write(tmp_path / "large.ifc"), mf.guid("0Large"))
    assert r is not None
    v, t = unpack(r)
    assert len(v) >= 200_000
    assert len(t) == 2 * len(v) - 4 + (4 if kind == "ring" else 0)
    assert is_closed(t)
    assert volume(v, t) == pytest.approx(area, rel=1e-5)
