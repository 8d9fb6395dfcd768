"""index_ifc: the result dict of every test model, the refusals, and agreement with IfcOpenShell."""
import os
import pathlib
import pickle
import re
import subprocess
import sys
import zipfile
from collections import Counter

import pytest

import brenlow._core as core
from conftest import ROOT, TESTDATA

KEYS = [
    "schema", "project_name", "authoring_app", "unit_scale", "warnings", "parse_error", "size_bytes",
    "open_ms", "index_ms", "type_counts", "skipped_product_types", "products", "storeys",
    "contained_in", "aggregates", "storey_building", "voids", "fills", "nests", "groups",
    "defines_by_type", "type_objects", "sites", "buildings", "projects", "spaces", "marshal_ms",
]
GROUPS = {
    "products": ["step_id", "guid", "entity", "name", "predefined_type", "object_type", "tag",
                 "has_body", "body_rep_type"],
    "storeys": ["step_id", "guid", "name", "elevation", "building_step_id"],
    "contained_in": ["child", "structure"],
    "aggregates": ["child", "parent"],
    "storey_building": ["storey", "building"],
    "voids": ["opening", "host"],
    "fills": ["opening", "element"],
    "nests": ["parent", "child", "position", "parent_guid", "child_guid"],
    "groups": ["group", "member", "group_guid", "group_entity", "member_guid"],
    "defines_by_type": ["product", "type"],
    "type_objects": ["step_id", "entity", "guid", "name"],
    "sites": ["step_id", "guid"],
    "buildings": ["step_id", "guid"],
    "projects": ["step_id", "guid"],
    "spaces": ["step_id", "guid"],
}
# Column -> the types its cells may have (everything else: int ids, or str).
CELL_TYPES = {
    "guid": (str,), "entity": (str,), "parent_guid": (str,), "child_guid": (str,),
    "group_guid": (str,), "group_entity": (str,), "member_guid": (str,),
    "name": (str, type(None)), "predefined_type": (str, type(None)), "object_type": (str, type(None)),
    "tag": (str, type(None)), "body_rep_type": (str, type(None)), "has_body": (bool,),
    "elevation": (float, type(None)), "building_step_id": (int, type(None)),
}

MODELS = sorted(p for p in (TESTDATA / "ifc").glob("*") if p.suffix in (".ifc", ".ifczip")) \
    if (TESTDATA / "ifc").is_dir() else []

HEAD = "ISO-10303-21;\nHEADER;\nFILE_NAME('m.ifc','',(''),(''),'','Header App','');\n" \
       "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n"
TAIL = "ENDSEC;\nEND-ISO-10303-21;\n"
UNITS = "#900=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n#901=IFCUNITASSIGNMENT((#900));\n"


def write(tmp_path, name, text):
    p = tmp_path / name
    p.write_bytes(text.encode("latin-1") if isinstance(text, str) else text)
    return str(p)


def check_shape(r):
    assert list(r) == KEYS
    assert r["parse_error"] is None
    for group, columns in GROUPS.items():
        assert list(r[group]) == columns, group
        lengths = {len(r[group][c]) for c in columns}
        assert len(lengths) == 1, group
        for c in columns:
            types = CELL_TYPES.get(c, (int,))
            assert all(isinstance(v, types) for v in r[group][c]), (group, c)
    assert sum(r["type_counts"].values()) == len(r["products"]["step_id"])
    for key in ("open_ms", "index_ms", "marshal_ms"):
        assert isinstance(r[key], float) and r[key] >= 0.0


@pytest.mark.parametrize("model", MODELS, ids=lambda p: p.name)
def test_every_test_model(model):
    r = core.index_ifc(str(model))
    check_shape(r)
    assert r["schema"] in ("IFC2X3", "IFC4", "IFC4X3_ADD2")
    if model.suffix == ".ifczip":
        with zipfile.ZipFile(model) as z:
            member = max(z.infolist(), key=lambda i: i.file_size)
            assert r["size_bytes"] == member.file_size  # the inflated model, not the archive
    else:
        assert r["size_bytes"] == model.stat().st_size
    for group in ("sites", "buildings", "projects", "spaces"):
        ids = r[group]["step_id"]
        assert len(set(ids)) == len(ids)


def test_small_model_tables(tmp_path):
    g = lambda tag: tag.ljust(22, "_")
    data = (
        f"#1=IFCPROJECT('{g('pr')}',$,'Demo',$,$,$,$,$,$);\n"
        f"#2=IFCBUILDING('{g('bu')}',$,'B',$,$,$,$,$,.ELEMENT.,$,$,$);\n"
        f"#3=IFCBUILDINGSTOREY('{g('st')}',$,'Level 0',$,$,$,$,$,.ELEMENT.,-250.);\n"
        f"#4=IFCRELAGGREGATES('{g('ag')}',$,$,$,#2,(#3));\n"
        f"#5=IFCWALL('{g('wa')}',$,'W\\X2\\00E9\\X0\\',$,$,$,#6,'T1',.SOLIDWALL.);\n"
        "#6=IFCPRODUCTDEFINITIONSHAPE($,$,(#7));\n"
        "#7=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',());\n"
        f"#8=IFCRELCONTAINEDINSPATIALSTRUCTURE('{g('co')}',$,$,$,(#5),#3);\n"
        "#9=IFCAPPLICATION($,'1','Modeller X',$);\n"
        + UNITS
    )
    r = core.index_ifc(write(tmp_path, "small.ifc", HEAD + data + TAIL))
    check_shape(r)
    assert (r["project_name"], r["authoring_app"], r["unit_scale"]) == ("Demo", "Modeller X", 0.001)
    assert r["products"]["name"] == ["W\u00e9"]
    assert r["products"]["entity"] == ["IfcWall"]
    assert r["products"]["predefined_type"] == ["SOLIDWALL"]
    assert r["products"]["tag"] == ["T1"]
    assert r["products"]["has_body"] == [True] and r["products"]["body_rep_type"] == ["SweptSolid"]
    assert r["storeys"]["elevation"] == [-250.0] and r["storeys"]["building_step_id"] == [2]
    assert r["storey_building"] == {"storey": [3], "building": [2]}
    assert r["contained_in"] == {"child": [5], "structure": [3]}
    assert r["type_counts"] == {"IfcWall": 1}
    assert r["projects"] == {"step_id": [1], "guid": [g("pr")]}
    assert r["warnings"] == []


def test_names_and_tags_that_come_again_share_one_str(tmp_path):
    # Products whose names and tags come again (the same few on every storey, one with an escaped
    # letter, some unset), then thousands of distinct ones, then the few again: every cell keeps
    # its own text, and in each stretch of the few a text is one str object wherever it stands.
    g = lambda i: f"{i:022d}"
    few_names = ["Beam", "Col\\X2\\00E9\\X0\\", None, "Plate"]
    few_tags = ["T1", None, "T2"]
    rows = [(few_names[i % 4], few_tags[i % 3]) for i in range(600)]
    rows += [(f"Member-{i}", f"M{i}" if i % 5 else None) for i in range(4000)]
    rows += rows[:600]
    text = lambda v: "$" if v is None else f"'{v}'"
    data = "".join(f"#{i + 1000}=IFCBEAM('{g(i)}',$,{text(n)},$,$,$,$,{text(t)},$);\n" for i, (n, t) in enumerate(rows))
    r = core.index_ifc(write(tmp_path, "again.ifc", HEAD + data + UNITS + TAIL))
    decoded = lambda v: v.replace("\\X2\\00E9\\X0\\", "\u00e9") if v else v
    for column, values in (("name", [decoded(n) for n, _ in rows]), ("tag", [t for _, t in rows])):
        cells = r["products"][column]
        assert cells == values, column
        for few in (cells[:600], cells[4600:]):
            few = [c for c in few if c is not None]
            assert len({id(c) for c in few}) == len(set(few)), column


def test_skipped_product_types_need_a_global_id_and_its_comma(tmp_path):
    # A representation context, with comments of every length around its strings: whatever byte
    # the 24th after the first quote is, the record has no GlobalId and counts nowhere. A record
    # that is product-shaped does count, comments or not.
    g = "0Proxy0000000000000000"
    for k in range(4, 40):
        c = "/*" + "x" * (k - 4) + "*/"
        data = (f"#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCAXIS2PLACEMENT3D(#1,$,$);\n"
                f"#3=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#2,$);\n"
                f"#4=IFCGEOMETRICREPRESENTATIONSUBCONTEXT({c}'Body'{c},{c}'Model'{c},*,*,*,*,#3,$,.MODEL_VIEW.,$);\n"
                f"#5=IFCLOCALPLACEMENT($,#2);\n#6=IFCNOTAPRODUCT({c}'{g}'{c},$,$,$,$,#5,$);\n" + UNITS)
        r = core.index_ifc(write(tmp_path, "m.ifc", HEAD + data + TAIL))
        assert r["skipped_product_types"] == {"IFCNOTAPRODUCT": 1}, k


@pytest.mark.parametrize("order", ["rising", "falling"])
def test_id_columns_whatever_the_order_of_product_ids(tmp_path, order):
    # The relationship columns list products, other records and missing ids, in runs and jumps;
    # the products' ids rise through the file, or fall.
    g = lambda tag: tag.ljust(22, "_")
    ids = [10, 11, 12, 13, 14, 15]
    if order == "falling":
        ids = ids[::-1]
    data = "".join(f"#{i}=IFCMEMBER('{g('m%d' % i)}',$,$,$,$,$,$,$,$);\n" for i in ids) + (
        f"#3=IFCBUILDINGSTOREY('{g('s3')}',$,$,$,$,$,$,$,.ELEMENT.,0.);\n"
        f"#4=IFCBUILDINGSTOREY('{g('s4')}',$,$,$,$,$,$,$,.ELEMENT.,3.);\n"
        f"#20=IFCRELCONTAINEDINSPATIALSTRUCTURE('{g('c1')}',$,$,$,(#15,#10,#77,#14,#11),#3);\n"
        f"#21=IFCRELCONTAINEDINSPATIALSTRUCTURE('{g('c2')}',$,$,$,(#13,#12),#4);\n"
        f"#22=IFCRELAGGREGATES('{g('a1')}',$,$,$,#13,(#12,#11,#10));\n"
        f"#23=IFCRELAGGREGATES('{g('a2')}',$,$,$,#88,(#15));\n"
        f"#24=IFCRELDEFINESBYTYPE('{g('t1')}',$,$,$,(#14,#10,#15),#30);\n"
        f"#25=IFCRELVOIDSELEMENT('{g('v1')}',$,$,$,#11,#31);\n"
        + UNITS
    )
    r = core.index_ifc(write(tmp_path, "ids.ifc", HEAD + data + TAIL))
    assert r["products"]["step_id"] == ids
    assert r["contained_in"] == {"child": [15, 10, 77, 14, 11, 13, 12], "structure": [3, 3, 3, 3, 3, 4, 4]}
    assert r["aggregates"] == {"child": [12, 11, 10, 15], "parent": [13, 13, 13, 88]}
    assert r["defines_by_type"] == {"product": [14, 10, 15], "type": [30, 30, 30]}
    assert r["voids"] == {"opening": [31], "host": [11]}
    for group in ("contained_in", "aggregates", "defines_by_type", "voids"):
        assert all(type(v) is int for column in r[group].values() for v in column)


def test_no_products_and_unit_warnings_last(tmp_path):
    r = core.index_ifc(write(tmp_path, "empty.ifc", HEAD + TAIL))
    check_shape(r)
    assert r["products"] == {c: [] for c in GROUPS["products"]}
    assert r["type_counts"] == {}
    assert r["unit_scale"] is None
    assert r["warnings"][-1].startswith("no IfcUnitAssignment (or an empty one) was found")


@pytest.mark.parametrize("later, rows", [
    # The last record of #1 is the one every reader reads: its row alone, in its place.
    ("#1=IFCWALL('0WallB0000000000000000',$,'A2',$,$,$,$,$,$);\n", [(2, "IfcSlab", "S"), (1, "IfcWall", "A2")]),
    # No product at all: no row for #1.
    ("#1=IFCCARTESIANPOINT((0.,0.,0.));\n", [(2, "IfcSlab", "S")]),
])
def test_a_repeated_id_gives_the_row_of_its_last_record(tmp_path, later, rows):
    text = (HEAD + UNITS + "#1=IFCWALL('0WallA0000000000000000',$,'A1',$,$,$,$,$,$);\n"
            "#2=IFCSLAB('0Slab00000000000000000',$,'S',$,$,$,$,$,$);\n" + later + TAIL)
    r = core.index_ifc(write(tmp_path, "repeated.ifc", text))
    p = r["products"]
    assert list(zip(p["step_id"], p["entity"], p["name"])) == rows
    assert r["type_counts"] == dict(Counter(entity for _, entity, _ in rows))
    assert any(w.startswith("[brenlow] WARNING: duplicate STEP ids in the DATA section (first 1: [1])")
               for w in r["warnings"])


STRAY = "a GlobalId argument with a stray byte beside its string"
TYPED = "a GlobalId argument written as a typed value (a type name around its string)"


@pytest.mark.parametrize("keyword, guid, what", [
    ("IFCWALL", "'0WallA0000000000000000'&", STRAY),
    ("IFCWALL", "'0WallA0000000000000000'#", STRAY),
    ("IFCWALL", " '0WallA0000000000000000' /* c */ x", STRAY),
    ("IFCWALL", "IFCLABEL('0WallA0000000000000000')", TYPED),
    ("IFCSPACE", "'0WallA0000000000000000'&", STRAY),
    ("IFCSPACE", "IFCGLOBALLYUNIQUEID ( '0WallA0000000000000000' )", TYPED),
])
def test_a_product_whose_global_id_is_no_string_is_left_out_with_a_warning(tmp_path, keyword, guid, what):
    record = f"#1={keyword}({guid},$,'A',$,$,$,$,$,$,$,$);\n"
    text = (HEAD + UNITS + record +
            "#2=IFCSLAB('0Slab00000000000000000',$,'S',$,$,$,$,$,$);\n"
            "#5=IFCPROPERTYSINGLEVALUE('P',$,IFCLABEL('x'),$);\n"
            "#6=IFCPROPERTYSET('0Pset00000000000000000',$,'Ps',$,(#5));\n"
            "#7=IFCRELDEFINESBYPROPERTIES('0Rel000000000000000000',$,$,$,(#1,#2),#6);\n" + TAIL)
    path = write(tmp_path, "stray.ifc", text)
    offset = text.index(guid.strip()[:2], text.index(record) + len(f"#1={keyword}("))
    said = (f"1 record(s) have {what}, which makes it no string and no GlobalId "
            f"(first 1: #1={keyword} (GlobalId at byte offset {offset})); those records are left out of ")
    r = core.index_ifc(path)
    assert r["products"]["step_id"] == [2] and r["type_counts"] == {"IfcSlab": 1}
    assert r["spaces"] == {"step_id": [], "guid": []}
    assert said + "`products`." in r["warnings"]
    # The property set still reaches the slab, not the product left out.
    a = core.extract_all(path)
    assert a["psets"]["guid"] == ["0Slab00000000000000000"]
    assert said + "the result." in a["warnings"]


def test_ifczip_reports_the_inflated_size(tmp_path):
    text = HEAD + UNITS + TAIL
    path = tmp_path / "m.ifczip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("readme.txt", "x")
        z.writestr("Model.IFC", text)
    r = core.index_ifc(str(path))
    assert r["size_bytes"] == len(text) and r["unit_scale"] == 0.001


@pytest.mark.parametrize("name, text, message", [
    ("missing.ifc", None, "open {path}: No such file or directory (os error 2)"),
    ("cut.ifc", "#1=IFCWALL($);\n",
     "open {path}: IFC file is truncated or unterminated (no END-ISO-10303-21 trailer in the last 15 bytes)"),
    ("bomb.ifczip", "PK\x03\x04", None),
])
def test_open_errors(tmp_path, name, text, message):
    path = str(tmp_path / name) if text is None else write(tmp_path, name, text)
    with pytest.raises(OSError) as e:
        core.index_ifc(path)
    if message:
        assert str(e.value) == message.format(path=path)
    else:
        assert str(e.value).startswith(f"open {path}: .ifczip: ")


def test_truncated_models_are_refused(tmp_path):
    no_marker = "ISO-10303-21;\nHEADER;\nENDSEC;\n#1=IFCWALL($);\n" + TAIL
    path = write(tmp_path, "nomarker.ifc", no_marker)
    with pytest.raises(core.BrenlowError) as e:
        core.index_ifc(path)
    assert str(e.value) == (
        f"brenlow: refusing a truncated IFC ({path}): no `DATA;` section marker found — scanning from byte 0. "
        "If this is an IFC file it is malformed or truncated in its header; entity coverage is not trustworthy.")

    doubled = HEAD + "#1=IFCWALL($);;\n" + TAIL
    path = write(tmp_path, "doubled.ifc", doubled)
    with pytest.raises(core.BrenlowError, match=re.escape(
            f"({path}): DATA section record stream stopped at byte offset {doubled.index(';;') + 1}: "
            "found ';' (0x3B)")):
        core.index_ifc(path)


def test_index_ifc_releases_the_interpreter_lock(testdata):
    import threading
    path = str(testdata / "ifc" / "duplex.ifc")
    results = []
    threads = [threading.Thread(target=lambda: results.append(core.index_ifc(path))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 4
    assert all(r["products"]["guid"] == results[0]["products"]["guid"] for r in results)


# ---- one core and every core ------------------------------------------------------------------

# index_ifc of every path in a process bound to one processor, so that its worker pool has one
# thread and the model is read in one walk.
ONE_CORE = r"""
import os, pickle, sys
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
import brenlow._core as core
sys.stdout.buffer.write(pickle.dumps([core.index_ifc(p) for p in sys.argv[1:]]))
"""


def comparable(r):
    """The result without its timings, and the id-to-GlobalId maps (which iterate in no fixed
    order) as sorted pairs."""
    r = {k: v for k, v in r.items() if not k.endswith("_ms")}
    for group in ("sites", "buildings", "projects", "spaces"):
        r[group] = sorted(zip(r[group]["step_id"], r[group]["guid"]))
    return r


def test_one_core_and_every_core_give_the_same_result(tmp_path):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("one processor: the pool has one thread either way")
    # Every test model, and tiles of the two largest (with the header of a model whose schema
    # switches the IFC2X3 rules on), large enough to be read in pieces on the pool.
    paths = [str(m) for m in MODELS]
    for name in ("AC20-FZK-Haus.ifc", "duplex.ifc"):
        source = TESTDATA / "ifc" / name
        if source.is_file():
            out = tmp_path / f"tiled-{name}"
            subprocess.run([sys.executable, str(ROOT / "bench" / "gen_model.py"), "--tiles", "4",
                            "--source", str(source), "-o", str(out)], check=True, capture_output=True)
            assert out.stat().st_size > 8 << 20
            paths.append(str(out))
    if not paths:
        pytest.skip("shared test data not present")
    child = subprocess.run([sys.executable, "-c", ONE_CORE, *paths], capture_output=True, env=os.environ,
                           timeout=300)
    assert child.returncode == 0, child.stderr.decode()[-2000:]
    for path, one in zip(paths, pickle.loads(child.stdout), strict=True):
        assert comparable(core.index_ifc(path)) == comparable(one), path


# ---- agreement with IfcOpenShell, where it is installed ---------------------------------------

@pytest.mark.parametrize("model", [m for m in MODELS if m.suffix == ".ifc"], ids=lambda p: p.name)
def test_agrees_with_ifcopenshell(model):
    ifcopenshell = pytest.importorskip("ifcopenshell")
    r = core.index_ifc(str(model))
    f = ifcopenshell.open(str(model))
    p = r["products"]
    types = set(p["entity"])
    assert Counter(p["entity"]) == Counter(e.is_a() for e in f if e.is_a() in types)
    for i, step_id in enumerate(p["step_id"]):
        e = f.by_id(step_id)
        assert (p["guid"][i], p["name"][i], p["object_type"][i]) == (e.GlobalId, e.Name, e.ObjectType)
        assert p["tag"][i] == getattr(e, "Tag", None)
        assert p["predefined_type"][i] == getattr(e, "PredefinedType", None), e
    assert sorted(r["storeys"]["step_id"]) == sorted(e.id() for e in f.by_type("IfcBuildingStorey"))
    for step_id, elevation in zip(r["storeys"]["step_id"], r["storeys"]["elevation"]):
        assert elevation == f.by_id(step_id).Elevation
    projects = f.by_type("IfcProject")
    assert r["project_name"] == (projects[-1].Name if projects else None)
