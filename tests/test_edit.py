"""Editing through the module: mutate_ifc, subset_ifc and hotswap_ifc, end to end."""
import os
import re
import socket
import stat
import zipfile

import pytest

from edit_fixtures import (MODEL, SLAB, WALL_A, WALL_B, assert_untouched, guids_of,
                           records, root_guids)


@pytest.fixture
def model(tmp_path):
    p = tmp_path / "model.ifc"
    p.write_bytes(MODEL.encode())
    return p


def listing(d):
    return sorted(os.listdir(d))


# ---- mutate_ifc: arguments ------------------------------------------------------------------

@pytest.mark.parametrize("op, message", [
    ({"guid": "g"}, "missing required key 'op'"),
    ({"op": "rename"}, "missing required key 'guid'"),
    ({"op": "Rename"}, "missing required key 'guid'"),
    ({"op": "Rename", "guid": "g"}, "unknown op 'Rename' (expected rename / set_property / translate / rotate)"),
    ({"op": 3, "guid": "g"}, "'op' must be a string"),
    ({"op": "rename", "guid": "g"}, "rename needs 'name' and/or 'description'"),
    ({"op": "rename", "guid": "g", "name": None}, "rename needs 'name' and/or 'description'"),
    ({"op": "rename", "guid": "g", "description": 5}, "'description' must be a string"),
    ({"op": "set_property", "guid": "g", "name": "n", "value": 1}, "missing required key 'pset'"),
    ({"op": "set_property", "guid": "g", "pset": "p", "value": 1}, "missing required key 'name'"),
    ({"op": "set_property", "guid": "g", "pset": "p", "name": "n"}, "missing required key 'value'"),
    ({"op": "set_property", "guid": "g", "pset": "p", "name": "n", "value": [1]},
     "'value' must be str, int, float, bool or None"),
    ({"op": "set_property", "guid": "g", "pset": "p", "name": "n", "value": 1, "ifc_type": 1},
     "'ifc_type' must be a string"),
    ({"op": "translate", "guid": "g"}, "missing required key 'delta'"),
    ({"op": "translate", "guid": "g", "delta": None}, "'delta' must be [x, y, z]"),
    ({"op": "translate", "guid": "g", "delta": "abc"}, "'delta' must be [x, y, z]"),
    ({"op": "translate", "guid": "g", "delta": [1, 2]}, "'delta' must have 3 components, got 2"),
    ({"op": "translate", "guid": "g", "delta": [1, "a", 2]}, "'delta' must be [x, y, z]"),
    ({"op": "rotate", "guid": "g"}, "missing required key 'degrees'"),
    ({"op": "rotate", "guid": "g", "degrees": "90"}, "'degrees' must be a number"),
    ({"op": "rotate", "guid": "g", "degrees": 90, "axis": [0, 1]}, "'axis' must have 3 components"),
    ({"op": "rotate", "guid": "g", "degrees": 90, "axis": 5}, "'axis' must be [x, y, z]"),
])
def test_malformed_operations_stop_before_the_file_is_opened(core, op, message):
    ops = [{"op": "rename", "guid": "g", "name": "x"}, op, {"bad": "never read"}]
    with pytest.raises(ValueError) as e:
        core.mutate_ifc("/no/such/file.ifc", ops)
    assert str(e.value) == f"mutate: op 1: {message}"


def test_ops_and_seed_types(core, model):
    with pytest.raises(TypeError):
        core.mutate_ifc(str(model), {"op": "rename", "guid": WALL_A, "name": "x"})
    with pytest.raises(TypeError):
        core.mutate_ifc(str(model), "rename")
    with pytest.raises(TypeError):
        core.mutate_ifc(str(model), [["op", "rename"]])
    with pytest.raises(OverflowError):
        core.mutate_ifc(str(model), [], seed=-1)
    r = core.mutate_ifc(str(model), ({"op": "rename", "guid": WALL_A, "name": "x"},), seed=None)
    assert r["renamed"] == 1
    with pytest.raises(OSError) as e:
        core.mutate_ifc(str(model) + ".missing", [])
    assert str(e.value).startswith(f"open_editable {model}.missing: ")


@pytest.mark.parametrize("value, nominal", [
    (True, b"IFCBOOLEAN(.T.)"),
    (3, b"IFCINTEGER(3)"),
    (3.0, b"IFCINTEGER(3)"),          # a whole float in an integer-typed wrapper
    (2 ** 70, b"IFCREAL(1.1805916207174113e21)"),
    ("3", b"IFCLABEL('3')"),
    (None, b"$"),
])
def test_value_forms(core, model, value, nominal):
    ifc_type = {bool: "IFCBOOLEAN", str: "IFCLABEL"}.get(type(value))
    if value == 2 ** 70:
        ifc_type = "IFCREAL"
    op = {"op": "set_property", "guid": SLAB, "pset": "Pset_Slab", "name": "Count", "value": value}
    if ifc_type:
        op["ifc_type"] = ifc_type
    out = core.mutate_ifc(str(model), [op])["bytes"]
    assert records(out)[60] == b"#60=IFCPROPERTYSINGLEVALUE('Count',$," + nominal + b",$);\n"


# ---- mutate_ifc: results ----------------------------------------------------------------------

def test_empty_batch_returns_the_input(core, model):
    r = core.mutate_ifc(str(model), [])
    assert list(r) == ["ops_applied", "renamed", "props_set", "props_added", "props_retyped",
                       "psets_cloned", "rels_cloned", "placements_cloned", "translated", "rotated",
                       "records_minted", "records_gc", "records_out", "bytes_out", "bytes"]
    assert r["bytes"] == model.read_bytes()
    assert r["records_out"] == 29 and r["bytes_out"] == len(r["bytes"])


def test_batch_is_atomic(core, model, tmp_path):
    out = tmp_path / "out.ifc"
    ops = [
        {"op": "rename", "guid": "nope", "name": "x"},
        {"op": "rename", "guid": WALL_A, "name": "fine"},
        {"op": "set_property", "guid": SLAB, "pset": "Pset_Slab", "name": "Count", "value": "x"},
    ]
    with pytest.raises(ValueError) as e:
        core.mutate_ifc(str(model), ops, str(out))
    assert str(e.value) == (
        "mutate: 2 op(s) failed: [op 0] unknown GlobalId: nope; [op 2] set 'Count': value kind Str "
        "does not match authored wrapper IFCINTEGER(Number) — pass ifc_type explicitly to retype;")
    assert listing(tmp_path) == ["model.ifc"]


def test_caller_text_cannot_change_the_file_structure(core, model):
    name = "x');#999=IFCWALL('evil',$,$,$,$,$,$,$,$);/* \\ 'q' \u00e9\U0001F600"
    r = core.mutate_ifc(str(model), [{"op": "rename", "guid": WALL_A, "name": name, "description": "d"}])
    out = r["bytes"]
    recs = records(out)
    assert sorted(recs) == sorted(records(model.read_bytes()))
    assert recs[20] == (b"#20=IFCWALL('0WallA0000000000000000',$,'x'');#999=IFCWALL(''evil'',$,$,$,$,$,$,$,$);"
                        b"/* \\\\ ''q'' \\X2\\00E9\\X0\\\\X4\\0001F600\\X0\\','d',$,#12,$,$,$);\n")
    assert_untouched(model.read_bytes(), out, changed={20})
    with pytest.raises(ValueError) as e:
        core.mutate_ifc(str(model), [{"op": "rename", "guid": WALL_A, "name": "a\nb"}])
    assert str(e.value) == ("mutate: 1 op(s) failed: [op 0] rename name: control character U+000A is "
                            "not representable in a STEP string;")


def test_new_ids_go_above_every_id_the_file_uses(core, tmp_path):
    # #90 is not indexed (a complex instance) and #95 is only referenced.
    src = MODEL.replace("ENDSEC;\nEND-ISO", "#90=(IFCX()IFCY());\n#80=IFCPROPERTYSET('0Dangling000000000000',$,'D',$,(#95));\nENDSEC;\nEND-ISO")
    p = tmp_path / "m.ifc"
    p.write_text(src)
    r = core.mutate_ifc(str(p), [{"op": "translate", "guid": SLAB, "delta": [1, 2, 3]}])
    out = r["bytes"]
    assert b"#96=IFCCARTESIANPOINT((6.0,2.0,3.0));\n#97=IFCAXIS2PLACEMENT3D(#96,$,$);\nENDSEC;" in out
    assert r["records_gc"] == 2


@pytest.mark.parametrize("after_end, kept", [
    ("", b""),
    ("\n\n  \n", b"\n\n  \n"),
    ("/* note */\nDATA;\n#999=IFCWALL('0Ghost0000000000000000',$,$,$,$,$,$,$);\nENDSEC;\n", b""),
])
def test_an_edit_carries_nothing_after_the_end_of_the_file(core, tmp_path, after_end, kept):
    # Readers stop at END-ISO-10303-21; an edit that copied what follows it would write records
    # that no reader of the source read (and a reader of the output might).
    p = tmp_path / "m.ifc"
    p.write_text(MODEL + after_end)
    triangle = ([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]])
    for out in (core.subset_ifc(str(p), [WALL_A])["bytes"],
                core.mutate_ifc(str(p), [{"op": "rename", "guid": WALL_A, "name": "x"}])["bytes"],
                core.hotswap_ifc(str(p), SLAB, *triangle)["bytes"]):
        assert out.endswith(b"END-ISO-10303-21;\n" + kept)
        assert b"Ghost" not in out


GHOSTS = ("#501=IFCWALL('0Ghost0000000000000000',$,$,$,$,$,$,$,$);\n"
          "#502=IFCWALL('0Ghost1000000000000000',$,$,$,$,$,$,$,$);\n")


@pytest.mark.parametrize("end, written", [
    # The end marker without its ';' ends the file as the marker with it does.
    ("END-ISO-10303-21\n" + GHOSTS, b"END-ISO-10303-21\n"),
    ("END-ISO-10303-21 /* c */ \n" + GHOSTS, b"END-ISO-10303-21\n"),
    # Text on the marker's own line is left out, its line break is not.
    ("END-ISO-10303-21 junk\r\n" + GHOSTS, b"END-ISO-10303-21\r\n"),
    ("END-ISO-10303-21; junk\n" + GHOSTS, b"END-ISO-10303-21;\n"),
    ("END-ISO-10303-21;\n" + GHOSTS, b"END-ISO-10303-21;\n"),
])
def test_nothing_after_the_end_marker_reaches_an_edit_or_its_new_ids(core, tmp_path, end, written):
    p = tmp_path / "m.ifc"
    p.write_bytes(MODEL.replace("END-ISO-10303-21;\n", end).encode())
    triangle = ([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]])
    swapped = core.hotswap_ifc(str(p), SLAB, *triangle)
    # New records take the ids after the largest the model uses, #72, as in the clean model.
    assert (swapped["new_geometry"], swapped["new_records"]) == (74, 2)
    translated = core.mutate_ifc(str(p), [{"op": "translate", "guid": SLAB, "delta": [1, 2, 3]}])["bytes"]
    assert b"#73=IFCCARTESIANPOINT((6.0,2.0,3.0));\n#74=IFCAXIS2PLACEMENT3D(#73,$,$);\nENDSEC;" in translated
    for out in (swapped["bytes"], translated, core.subset_ifc(str(p), [WALL_A])["bytes"],
                core.mutate_ifc(str(p), [{"op": "rename", "guid": WALL_A, "name": "x"}])["bytes"]):
        assert out.endswith(b"ENDSEC;\n" + written)


def test_seeded_guids_are_reproducible(core, model):
    op = [{"op": "set_property", "guid": WALL_A, "pset": "Pset_WallCommon", "name": "FireRating", "value": "EI90"}]
    a = core.mutate_ifc(str(model), op, seed=0)
    b = core.mutate_ifc(str(model), op, seed=0)
    c = core.mutate_ifc(str(model), op)
    assert a["bytes"] == b["bytes"] != c["bytes"]
    assert b"'3Y8AWvUnrDhwvudcgXkMNq'" in a["bytes"] and b"'06n5qOW0b5JxYBkAXoJ87i'" in a["bytes"]
    assert (a["psets_cloned"], a["rels_cloned"], a["records_minted"]) == (1, 1, 3)
    assert core.mutate_ifc(str(model), op, seed=2 ** 64 - 1)["psets_cloned"] == 1


# ---- output files -----------------------------------------------------------------------------

def test_out_path_may_be_the_input(core, model):
    before = model.read_bytes()
    r = core.mutate_ifc(str(model), [{"op": "rename", "guid": WALL_B, "name": "B2"}], str(model))
    assert r["path"] == str(model) and "bytes" not in r
    after = model.read_bytes()
    assert b"'B2'" in after and len(after) == r["bytes_out"]
    assert_untouched(before, after, changed={21})
    assert listing(model.parent) == ["model.ifc"]


def test_write_failures_leave_nothing(core, model, tmp_path):
    target = tmp_path / "no" / "dir" / "out.ifc"
    with pytest.raises(OSError) as e:
        core.subset_ifc(str(model), [WALL_A], str(target))
    assert str(e.value).startswith(f"write {target}: No such file or directory")
    (tmp_path / "taken.ifc").mkdir()
    with pytest.raises(OSError):
        core.mutate_ifc(str(model), [], str(tmp_path / "taken.ifc"))
    assert listing(tmp_path) == ["model.ifc", "taken.ifc"]


def test_out_path_that_is_not_a_regular_file_is_refused_and_left_alone(core, model, tmp_path):
    victim = tmp_path / "victim.ifc"
    victim.write_bytes(b"keep me")
    (tmp_path / "link.ifc").symlink_to(victim)
    os.mkfifo(tmp_path / "fifo.ifc")
    os.mkfifo(tmp_path / "fifo.ifczip")  # the archive is written by the same helper
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(tmp_path / "sock.ifc"))
    (tmp_path / "dir.ifc").mkdir()
    kinds = {"link.ifc": "a symbolic link", "fifo.ifc": "a FIFO, not a regular file",
             "fifo.ifczip": "a FIFO, not a regular file",
             "sock.ifc": "a socket, not a regular file", "dir.ifc": "Is a directory"}
    try:
        for name, kind in kinds.items():
            for call in (lambda out: core.mutate_ifc(str(model), [], out),
                         lambda out: core.subset_ifc(str(model), [WALL_A], out)):
                with pytest.raises(OSError) as e:
                    call(str(tmp_path / name))
                assert str(e.value).startswith(f"write {tmp_path / name}: ") and kind in str(e.value)
    finally:
        sock.close()
    assert victim.read_bytes() == b"keep me" and (tmp_path / "link.ifc").is_symlink()
    assert all(stat.S_ISFIFO(os.lstat(tmp_path / f).st_mode) for f in ("fifo.ifc", "fifo.ifczip"))
    assert stat.S_ISSOCK(os.lstat(tmp_path / "sock.ifc").st_mode)
    assert listing(tmp_path) == sorted(["model.ifc", "victim.ifc", *kinds])


def test_ifczip_output_is_deterministic_and_readable(core, model, tmp_path):
    a, b = tmp_path / "a" / "Out.IFCZIP", tmp_path / "b" / "Out.IFCZIP"
    a.parent.mkdir()
    b.parent.mkdir()
    op = [{"op": "rename", "guid": WALL_A, "name": "zipped"}]
    ra = core.mutate_ifc(str(model), op, str(a), seed=1)
    core.mutate_ifc(str(model), op, str(b), seed=1)
    assert a.read_bytes() == b.read_bytes()
    with zipfile.ZipFile(a) as z:
        (info,) = z.infolist()
        assert info.filename == "Out.ifc"
        assert info.compress_type == zipfile.ZIP_DEFLATED
        assert info.date_time == (1980, 1, 1, 0, 0, 0)
        assert info.external_attr == 0x81A40000
        data = z.read(info)
    assert len(data) == ra["bytes_out"] and b"'zipped'" in data
    # The archive is an input like any other.
    assert core.mutate_ifc(str(a), [])["bytes"] == data
    plain = tmp_path / "x.ifczip.bak"
    core.mutate_ifc(str(model), [], str(plain))
    assert plain.read_bytes() == model.read_bytes()


# ---- subset_ifc -------------------------------------------------------------------------------

def test_subset_arguments_and_unknown_seeds(core, model, tmp_path):
    with pytest.raises(TypeError):
        core.subset_ifc(str(model), WALL_A)
    with pytest.raises(ValueError) as e:
        core.subset_ifc(str(model), [WALL_A] + [f"u{i}" for i in range(8)], str(tmp_path / "o.ifc"))
    assert str(e.value) == ('subset: 8 unknown GlobalId(s), first few: ["u0", "u1", "u2", "u3", "u4"]')
    assert listing(tmp_path) == ["model.ifc"]
    r = core.subset_ifc(str(model), [])
    assert list(r) == ["seeds_present", "records_out", "rels_kept", "rels_pruned", "bytes_out", "bytes"]
    assert r["records_out"] == 0 and b"DATA;\nENDSEC;" in r["bytes"]


def test_subset_of_one_wall(core, model):
    r = core.subset_ifc(str(model), [WALL_A, WALL_A])
    out = r["bytes"]
    assert sorted(records(out)) == [1, 2, 3, 4, 5, 7, 10, 11, 12, 20, 50, 51, 52, 53, 70, 71, 72]
    assert (r["seeds_present"], r["rels_kept"], r["rels_pruned"]) == (2, 3, 2)
    recs = records(out)
    assert recs[53].startswith(b"#53=IFCRELDEFINESBYPROPERTIES('0RelShared000000000000',$,$,$,(#20),#52);\n")
    assert recs[71].startswith(b"#71=IFCRELCONTAINEDINSPATIALSTRUCTURE('0Contained000000000000',$,$,$,(#20),#70);\n")
    assert_untouched(MODEL.encode(), out, changed={53, 71})


def test_subset_of_every_root_keeps_every_reachable_record(core, testdata):
    for name in ["IfcOpenHouse_IFC4.ifc", "duplex.ifc", "AC20-FZK-Haus.ifc", "wall_door_column_ifc4x3.ifc"]:
        src = (testdata / "ifc" / name).read_bytes()
        r = core.subset_ifc(str(testdata / "ifc" / name), root_guids(src))
        out = r["bytes"]
        kept, before = records(out), records(src)
        # Only relationships whose participants were left out change (the participant list).
        pruned = {rid for rid, t in kept.items() if t != before[rid]}
        assert len(pruned) == r["rels_pruned"]
        assert all(re.match(rb"#\d+=IFC(REL|PRESENTATIONLAYER|STYLEDITEM)", kept[rid]) for rid in pruned)
        assert_untouched(src, out, pruned)
        if name == "IfcOpenHouse_IFC4.ifc":
            assert out == src  # every record of this model hangs on a root
        # What is left out is only what no kept record references.
        referenced = {int(x) for t in kept.values() for x in re.findall(rb"#(\d+)", t.split(b"=", 1)[1])}
        assert not (set(records(src)) - set(kept)) & referenced


REL_PARTICIPANTS = {  # keyword -> participant argument (the rest pull records in)
    b"IFCRELAGGREGATES": 5, b"IFCRELCONTAINEDINSPATIALSTRUCTURE": 4, b"IFCRELDEFINESBYPROPERTIES": 4,
    b"IFCRELDEFINESBYTYPE": 4, b"IFCRELASSOCIATESMATERIAL": 4, b"IFCRELASSOCIATESCLASSIFICATION": 4,
    b"IFCRELNESTS": 5, b"IFCRELASSIGNSTOGROUP": 4, b"IFCRELASSIGNSTOGROUPBYFACTOR": 4, b"IFCRELDECLARES": 5,
    b"IFCRELVOIDSELEMENT": 4, b"IFCRELFILLSELEMENT": 5, b"IFCRELCOVERSBLDGELEMENTS": 4,
    b"IFCRELSERVICESBUILDINGS": 4, b"IFCSTYLEDITEM": 0, b"IFCPRESENTATIONLAYERASSIGNMENT": 2,
    b"IFCPRESENTATIONLAYERWITHSTYLE": 2,
}


# Records that describe another record while nothing references them: keyword -> (argument
# position of the described record, its attribute, whether it is a list, the schemas where it is
# that attribute). A subset keeps such a record, with everything it references, when the record it
# describes is kept.
ATTACHMENTS = {
    b"IFCGEOMETRICREPRESENTATIONSUBCONTEXT": (6, "ParentContext", False, "IFC2X3 IFC4 IFC4X3"),
    b"IFCMATERIALDEFINITIONREPRESENTATION": (3, "RepresentedMaterial", False, "IFC2X3 IFC4 IFC4X3"),
    b"IFCSHAPEASPECT": (4, "PartOfProductDefinitionShape", False, "IFC2X3 IFC4 IFC4X3"),
    b"IFCMATERIALPROPERTIES": (3, "Material", False, "IFC4 IFC4X3"),
    b"IFCPROFILEPROPERTIES": (3, "ProfileDefinition", False, "IFC4 IFC4X3"),
    **{b"IFC" + k.upper().encode(): (0, "Material", False, "IFC2X3") for k in [
        "ExtendedMaterialProperties", "FuelProperties", "GeneralMaterialProperties",
        "HygroscopicMaterialProperties", "MechanicalMaterialProperties",
        "MechanicalConcreteMaterialProperties", "MechanicalSteelMaterialProperties",
        "OpticalMaterialProperties", "ProductsOfCombustionProperties", "ThermalMaterialProperties",
        "WaterProperties"]},
    b"IFCMAPCONVERSION": (0, "SourceCRS", False, "IFC4 IFC4X3"),
    b"IFCMAPCONVERSIONSCALED": (0, "SourceCRS", False, "IFC4X3"),
    b"IFCRIGIDOPERATION": (0, "SourceCRS", False, "IFC4X3"),
    b"IFCWELLKNOWNTEXT": (1, "CoordinateReferenceSystem", False, "IFC4X3"),
    b"IFCINDEXEDCOLOURMAP": (0, "MappedTo", False, "IFC4 IFC4X3"),
    b"IFCINDEXEDTRIANGLETEXTUREMAP": (1, "MappedTo", False, "IFC4 IFC4X3"),
    b"IFCINDEXEDPOLYGONALTEXTUREMAP": (1, "MappedTo", False, "IFC4X3"),
    b"IFCTEXTUREMAP": (2, "MappedTo", False, "IFC4 IFC4X3"),
    b"IFCTEXTURECOORDINATEGENERATOR": (0, "Maps", True, "IFC4 IFC4X3"),
}
# Where a keyword of the table exists in another schema with another layout, the position holds
# no reference there (a label) or does not exist.
ATTACHMENT_POSITION_ELSEWHERE = {(b"IFCTEXTURECOORDINATEGENERATOR", "IFC2X3"): "Mode"}


def test_attachment_positions_match_the_schemas():
    import importlib.util
    import sys
    from conftest import ROOT, SHARED
    schemas = SHARED / "schemas"
    if not (schemas / "IFC4.exp").is_file():
        pytest.skip("IFC schemas not present")
    spec = importlib.util.spec_from_file_location("gen_schema_tables", ROOT / "tools" / "gen_schema_tables.py")
    gen = sys.modules.setdefault(spec.name, importlib.util.module_from_spec(spec))
    spec.loader.exec_module(gen)
    for schema in ["IFC2X3", "IFC4", "IFC4X3"]:
        parsed = gen.read_schema(schemas / f"{schema}.exp")
        names = {name.upper().encode(): name for name in parsed.entities}
        for keyword, (pos, attribute, _, where) in ATTACHMENTS.items():
            if keyword not in names:
                assert schema not in where.split(), (keyword, schema)
                continue
            attributes = gen.all_attributes(parsed, names[keyword])
            at = attributes[pos] if pos < len(attributes) else None
            if schema in where.split():
                assert at == attribute, (keyword, schema, attributes)
            else:
                assert at is None or ATTACHMENT_POSITION_ELSEWHERE.get((keyword, schema)) == at, (keyword, schema)


def expected_subset(src: bytes, seeds: set) -> set:
    """The records a subset keeps, computed independently: references, then relationships with a
    kept participant pulling in what their other arguments reference, and attachments describing
    a kept record pulling in themselves, until nothing changes; and those relationships."""
    plain = {rid: re.sub(rb"'(?:[^']|'')*'|/\*.*?\*/", b"''", t, flags=re.S) for rid, t in records(src).items()}
    refs = {rid: [int(x) for x in re.findall(rb"#(\d+)", t)[1:]] for rid, t in plain.items()}
    rels, attachments = [], []
    for rid, t in plain.items():
        m = re.match(rb"#\d+\s*=\s*(\w+)\s*\((.*)\)\s*;", t, re.S)
        if not m or (m.group(1) not in REL_PARTICIPANTS and m.group(1) not in ATTACHMENTS):
            continue
        args, depth, start, body = [], 0, 0, m.group(2)
        for i, ch in enumerate(body):
            depth += (ch == 0x28) - (ch == 0x29)
            if ch == 0x2C and depth == 0:
                args.append(body[start:i])
                start = i + 1
        args.append(body[start:])
        if m.group(1) in ATTACHMENTS:
            pos, _, is_list, _ = ATTACHMENTS[m.group(1)]
            arg = args[pos].strip() if pos < len(args) else b""
            if re.fullmatch(rb"\(.*\)" if is_list else rb"#\d+", arg, re.S):
                attachments.append((rid, [int(x) for x in re.findall(rb"#(\d+)", arg)]))
            continue
        pos = REL_PARTICIPANTS[m.group(1)]
        parts = [int(x) for x in re.findall(rb"#(\d+)", args[pos])] if pos < len(args) else []
        others = [int(x) for i, a in enumerate(args) if i != pos for x in re.findall(rb"#(\d+)", a)]
        rels.append((rid, parts, others))
    keep, todo = set(), [s for s in seeds if s in refs]
    while True:
        while todo:
            x = todo.pop()
            if x in keep or x not in refs:
                continue
            keep.add(x)
            todo.extend(refs[x])
        todo = [o for _, parts, others in rels if any(p in keep for p in parts) for o in others if o not in keep]
        todo += [a for a, described in attachments if a not in keep and any(d in keep for d in described)]
        if not todo:
            return keep | {rid for rid, parts, _ in rels if any(p in keep for p in parts)}


# Seeding every root of a model keeps every record except those that nothing connects to: the
# records that no record references, listed here by keyword, and what only they reference. Models
# not listed come out byte for byte.
UNCONNECTED = {
    "ifc/AC20-FZK-Haus.ifc": {b"IFCPRESENTATIONSTYLEASSIGNMENT": 65},  # text styles nothing uses
    # placements and solids that nothing uses, and the styles of such solids
    "ifc/duplex.ifc": {b"IFCAXIS2PLACEMENT3D": 262, b"IFCEXTRUDEDAREASOLID": 126, b"IFCSTYLEDITEM": 13},
    "ifc/WallInstance_IFC4Add2.ifczip": {b"IFCAXIS2PLACEMENT3D": 15, b"IFCCLASSIFICATION": 1,
                                         b"IFCDIRECTION": 3, b"IFCSIUNIT": 1, b"IFCSTYLEDITEM": 1},
    "ifc/basin-advanced-brep.ifc": {b"IFCAXIS2PLACEMENT3D": 1},
    "ifc/bath-csg-solid.ifc": {b"IFCAXIS2PLACEMENT3D": 1},
    "ifc/encoding.ifc": {b"IFCPERSON": 1},  # the model has no root at all
    "ifc/mapped-shape-with-transformation.ifc": {b"IFCDIRECTION": 5},
    "ifc/polygonal-face-tessellation.ifc": {b"IFCAXIS2PLACEMENT2D": 1, b"IFCAXIS2PLACEMENT3D": 2,
                                            b"IFCCARTESIANPOINT": 1, b"IFCDIRECTION": 3, b"IFCSIUNIT": 1},
    "ifc/reinforcing-stirrup.ifc": {b"IFCAXIS2PLACEMENT3D": 1},
    "ifc/slab-openings.ifc": {b"IFCAXIS2PLACEMENT3D": 2},
    "ifc/tessellation-with-individual-colors.ifc": {b"IFCAXIS2PLACEMENT3D": 1},
    "ifc/wall-extruded-solid.ifc": {b"IFCAXIS2PLACEMENT3D": 1},
    "ifc/wall_door_column_ifc4x3.ifc": {b"IFCAXIS2PLACEMENT3D": 1},
    "ids/IDS_wooden-windows_IFC.ifc": {b"IFCAXIS2PLACEMENT3D": 20, b"IFCCARTESIANPOINT": 1,
                                       b"IFCDIRECTION": 6, b"IFCSIUNIT": 1},
}


def test_subset_of_every_root_reproduces_the_model(core, testdata):
    models = sorted(p.relative_to(testdata).as_posix() for p in (testdata / "ifc").iterdir())
    models.append("ids/IDS_wooden-windows_IFC.ifc")
    assert set(UNCONNECTED) <= set(models)
    for name in models:
        path = testdata / name
        if name.endswith(".ifczip"):
            with zipfile.ZipFile(path) as z:
                src = z.read(z.namelist()[0])
        else:
            src = path.read_bytes()
        r = core.subset_ifc(str(path), root_guids(src))
        out = r["bytes"]
        before, after = records(src), records(out)
        assert set(after) <= set(before) and r["rels_pruned"] == 0, name
        assert_untouched(src, out)
        if name not in UNCONNECTED:
            assert out == src, name
            continue
        plain = {rid: re.sub(rb"'(?:[^']|'')*'|/\*.*?\*/", b"''", t, flags=re.S) for rid, t in before.items()}
        refs = {rid: [int(x) for x in re.findall(rb"#(\d+)", t)[1:]] for rid, t in plain.items()}
        left_out = set(before) - set(after)
        # Nothing kept references a record left out ...
        assert not left_out & {x for rid in after for x in refs[rid]}, name
        # ... and every record left out hangs on one that no record references.
        sources = left_out - {x for rid in before for x in refs[rid]}
        reached, todo = set(), list(sources)
        while todo:
            x = todo.pop()
            if x in left_out and x not in reached:
                reached.add(x)
                todo.extend(refs[x])
        assert reached == left_out, name
        keywords = [re.match(rb"#\d+\s*=\s*(\w+)", before[rid]).group(1) for rid in sources]
        assert {k: keywords.count(k) for k in keywords} == UNCONNECTED[name], name


def test_subset_of_one_wall_of_the_shared_models(core, testdata):
    for name, keyword in [("ifc/duplex.ifc", b"IFCWALLSTANDARDCASE"), ("ifc/AC20-FZK-Haus.ifc", b"IFCWALLSTANDARDCASE"),
                          ("ifc/wall_door_column_ifc4x3.ifc", b"IFCWALL"),
                          ("ids/IDS_wooden-windows_IFC.ifc", b"IFCWINDOW"),
                          ("ifc/tessellation-with-individual-colors.ifc", b"IFCBUILDINGELEMENTPROXY"),
                          ("ifc/geographic-referencing-utm.ifc", b"IFCBUILDINGELEMENTPROXY")]:
        src = (testdata / name).read_bytes()
        wall_id, wall = guids_of(src, keyword)[0]
        out = core.subset_ifc(str(testdata / name), [wall])["bytes"]
        before, after = records(src), records(out)
        rel_ids = {rid for rid, t in before.items() if re.match(rb"#\d+\s*=\s*(\w+)", t).group(1) in REL_PARTICIPANTS}
        assert set(after) == expected_subset(src, {wall_id})
        pruned = {rid for rid, t in after.items() if t != before[rid]}
        assert pruned <= rel_ids
        assert_untouched(src, out, pruned)


# ---- hotswap_ifc ------------------------------------------------------------------------------

TRI = ([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]])


@pytest.mark.parametrize("vertices, triangles, message", [
    ("abc", [[0, 1, 2]], "hotswap: vertices must be a sequence of [x, y, z] rows"),
    ([[0, 0, "a"]], [[0, 1, 2]], "hotswap: vertices must be a sequence of [x, y, z] rows"),
    ([[0, 0, 0]], [[0, 1, 2.0]], "hotswap: triangles must be a sequence of [i, j, k] index rows"),
    ([[0, 0, 0, 0]], [[0, 1]], "hotswap: vertex 0 has 4 coords, expected 3"),
    ([[0, 0, 0]], [[0, 1]], "hotswap: triangle 0 has 2 indices, expected 3"),
    ([[0, 0, 0]], [[0, 1, -1]], "hotswap: triangle 0 index -1 out of range (0..2^32)"),
    ([[0, 0, 0]], [[0, 1, 2], [2 ** 32, 0, 0]], "hotswap: triangle 1 index 4294967296 out of range (0..2^32)"),
    ([], [[0, 1, 2]], "hotswap: bad mesh: no vertices"),
    ([[0, 0, 0]], [[0, 1, 2]], "hotswap: bad mesh: triangle 0 indexes vertex 1 of 1"),
    ([[0, 0, float("nan")]], [], "hotswap: bad mesh: no triangles"),
    ([[0, 0, float("inf")]], [[0, 0, 0]], "hotswap: bad mesh: vertex 0 has a non-finite coordinate (0.0,0.0,inf)"),
])
def test_hotswap_mesh_checks(core, model, vertices, triangles, message):
    with pytest.raises(ValueError) as e:
        core.hotswap_ifc(str(model), SLAB, vertices, triangles)
    assert str(e.value) == message


def test_hotswap_replaces_the_body(core, model, tmp_path):
    np = pytest.importorskip("numpy")
    v = np.array(TRI[0], dtype=float) * 2.5
    t = np.array(TRI[1], dtype=np.uint32)
    out = tmp_path / "swapped.ifc"
    r = core.hotswap_ifc(str(model), SLAB, v, t, str(out))
    assert list(r) == ["product", "shape_rep", "new_geometry", "new_records", "old_items", "records_gc",
                       "records_out", "pds_shared_with", "body_reps", "bytes_out", "path"]
    assert (r["product"], r["shape_rep"], r["new_geometry"], r["new_records"]) == (40, 42, 74, 2)
    assert (r["old_items"], r["records_gc"], r["body_reps"], r["pds_shared_with"]) == (1, 2, 1, 0)
    data = out.read_bytes()
    recs = records(data)
    assert recs[42] == b"#42=IFCSHAPEREPRESENTATION(#3,'Body','Tessellation',(#74));\n"
    assert recs[73] == b"#73=IFCCARTESIANPOINTLIST3D(((0.0,0.0,0.0),(2.5,0.0,0.0),(0.0,2.5,0.0)));\n"
    assert recs[74] == b"#74=IFCTRIANGULATEDFACESET(#73,$,$,((1,2,3)),$);\n"
    assert 43 not in recs and 44 not in recs
    assert_untouched(model.read_bytes(), data, changed={42})
    for guid, message in [("nope", "hotswap: unknown GlobalId: nope"),
                          (WALL_A, "hotswap: product has no Representation")]:
        with pytest.raises(ValueError) as e:
            core.hotswap_ifc(str(model), guid, *TRI)
        assert str(e.value) == message


# ---- GlobalIds of records with unset or unreadable IfcRoot attributes --------------------------

def with_records(tmp_path, replaced):
    """MODEL with the records of `replaced` (id -> new text) written in place of its own."""
    text = MODEL
    for rid, line in replaced.items():
        text = re.sub(rf"^#{rid}=.*$", lambda _: line, text, count=1, flags=re.M)
    path = tmp_path / "m.ifc"
    path.write_bytes(text.encode())
    return str(path), text.encode()


def test_records_that_write_star_for_unset_root_attributes_are_edited(core, tmp_path):
    # Some exporters write * where IfcRoot leaves an attribute unset; every call reads it as $.
    path, src = with_records(tmp_path, {
        20: "#20=IFCWALL('0WallA0000000000000000',$,*,*,$,#12,$,$,$);",
        21: "#21=IFCWALL('0WallB0000000000000000',*,'Wall B',*,$,#12,$,$,$);",
        40: "#40=IFCSLAB('0Slab00000000000000000',$,*,$,$,#32,#41,$,$);",
    })
    assert {WALL_A, WALL_B, SLAB} <= set(core.index_ifc(path)["products"]["guid"])

    ops = [{"op": "rename", "guid": WALL_A, "name": "A2"},
           {"op": "set_property", "guid": WALL_B, "pset": "Pset_WallCommon", "name": "FireRating", "value": "EI90"},
           {"op": "translate", "guid": SLAB, "delta": [1, 0, 0]}]
    out = core.mutate_ifc(path, ops, seed=3)["bytes"]
    assert records(out)[20] == b"#20=IFCWALL('0WallA0000000000000000',$,'A2',*,$,#12,$,$,$);\n"
    assert_untouched(src, out, changed={20, 21, 30, 31, 32, 52, 53})
    edited = tmp_path / "o.ifc"
    edited.write_bytes(out)
    rows = core.extract_psets(str(edited))
    assert (WALL_B, "EI90") in zip(rows["guid"], rows["value"])

    sub = core.subset_ifc(path, [WALL_A, SLAB])
    assert sub["seeds_present"] == 2 and {20, 40} <= set(records(sub["bytes"]))
    assert core.hotswap_ifc(path, SLAB, *TRI)["product"] == 40


@pytest.mark.parametrize("record, reason", [
    ("#20=IFCWALL('0WallA0000000000000000',$,12.,$,$,#12,$,$,$);", "its Name is a number, where a string or $ stands"),
    ("#20=IFCWALL('0WallA0000000000000000',.U.,'A',$,$,#12,$,$,$);",
     "its OwnerHistory is an enumeration, where a reference or $ stands"),
    ("#20=IFCWALL('0WallA0000000000000000',$,'A',IFCLABEL('d'),$,#12,$,$,$);",
     "its Description is a typed value or text that is no value, where a string or $ stands"),
    ("#20=IFCWALL('0WallA0000000000000000',$,'A');",
     "it has 3 argument(s), and an IfcRoot entity starts with four (GlobalId, OwnerHistory, Name, Description)"),
])
def test_a_record_that_cannot_be_edited_is_named_with_the_reason(core, tmp_path, record, reason):
    path, src = with_records(tmp_path, {20: record})
    why = f"GlobalId {WALL_A} is carried by record #20 (IFCWALL), which cannot be edited: {reason}"
    for call, message in [
        (lambda: core.mutate_ifc(path, [{"op": "rename", "guid": WALL_A, "name": "n"}]),
         f"mutate: 1 op(s) failed: [op 0] {why};"),
        (lambda: core.subset_ifc(path, [WALL_B, WALL_A]), f"subset: {why}"),
        (lambda: core.hotswap_ifc(path, WALL_A, *TRI), f"hotswap: {why}"),
    ]:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message
    # The other GlobalIds are edited as before.
    assert core.mutate_ifc(path, [{"op": "rename", "guid": WALL_B, "name": "n"}])["renamed"] == 1


# ---- which records carry a GlobalId -----------------------------------------------------------

END_OF_DATA = "ENDSEC;\nEND-ISO-10303-21;"
# Records of entities that have no GlobalId, whose first argument is the slab's: an IfcPerson's
# Identification, an IfcLibraryInformation's Name, an IfcClassification's Source.
NOT_ROOTED = {
    "person": f"#200=IFCPERSON('{SLAB}',$,$,$,$,$,$,$);",
    "library": f"#200=IFCLIBRARYINFORMATION('{SLAB}',$,$,$,$,$);",
    "classification": f"#200=IFCCLASSIFICATION('{SLAB}',$,$,'Uniclass',$,$,$);",
}


@pytest.mark.parametrize("record", list(NOT_ROOTED))
def test_a_text_in_a_record_of_an_entity_without_a_global_id_carries_none(core, tmp_path, record):
    p = tmp_path / "m.ifc"
    p.write_text(MODEL.replace(END_OF_DATA, NOT_ROOTED[record] + "\n" + END_OF_DATA))
    assert core.index_ifc(str(p))["products"]["guid"].count(SLAB) == 1
    r = core.mutate_ifc(str(p), [{"op": "rename", "guid": SLAB, "name": "S2"},
                                 {"op": "set_property", "guid": SLAB, "pset": "Pset_Slab", "name": "Count", "value": 3},
                                 {"op": "translate", "guid": SLAB, "delta": [1, 0, 0]}], seed=1)
    assert (r["renamed"], r["props_set"], r["translated"]) == (1, 1, 1)
    assert b"'S2'" in records(r["bytes"])[40]
    assert core.subset_ifc(str(p), [SLAB])["seeds_present"] == 1
    assert core.hotswap_ifc(str(p), SLAB, *TRI)["product"] == 40


def test_a_text_that_only_a_record_without_a_global_id_holds_is_an_unknown_global_id(core, tmp_path):
    # The person's FamilyName stands where an IfcRoot entity has its OwnerHistory: it is no
    # IfcRoot entity that cannot be edited, it is no IfcRoot entity at all.
    nobody = "0Nobody000000000000000"
    p = tmp_path / "m.ifc"
    p.write_text(MODEL.replace(END_OF_DATA, f"#200=IFCPERSON('{nobody}','Smith','Jo',$,$,$,$,$);\n" + END_OF_DATA))
    for call, message in [
        (lambda: core.mutate_ifc(str(p), [{"op": "rename", "guid": nobody, "name": "n"}]),
         f"mutate: 1 op(s) failed: [op 0] unknown GlobalId: {nobody};"),
        (lambda: core.subset_ifc(str(p), [nobody]), f'subset: 1 unknown GlobalId(s), first few: ["{nobody}"]'),
        (lambda: core.hotswap_ifc(str(p), nobody, *TRI), f"hotswap: unknown GlobalId: {nobody}"),
    ]:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message


# Wall A's GlobalId given to a property set or a relationship as well: two records carry it, and
# the readers list only the wall (index_ifc gives it a products row and warns of nothing).
@pytest.mark.parametrize("written, rid", [("'0PsetShared00000000000'", 52), ("'0RelShared000000000000'", 53)])
def test_a_global_id_that_a_product_shares_with_a_property_set_or_a_relationship_is_refused(core, tmp_path,
                                                                                          written, rid):
    p = tmp_path / "m.ifc"
    p.write_text(MODEL.replace(written, f"'{WALL_A}'"))
    ix = core.index_ifc(str(p))
    assert ix["products"]["guid"].count(WALL_A) == 1
    assert not any("carried by more than one product" in w for w in ix["warnings"])
    refusal = (f"GlobalId {WALL_A} is carried by more than one record (#20 and #{rid}); refusing to {{}} it "
               "(give each record its own GlobalId first)")
    for call, words in [
        (lambda: core.mutate_ifc(str(p), [{"op": "rename", "guid": WALL_A, "name": "X"}]), "edit"),
        (lambda: core.mutate_ifc(str(p), [{"op": "set_property", "guid": WALL_A, "pset": "Pset_WallCommon",
                                           "name": "FireRating", "value": "EI90"}]), "edit"),
        (lambda: core.subset_ifc(str(p), [WALL_A]), "copy"),
        (lambda: core.hotswap_ifc(str(p), WALL_A, *TRI), "edit"),
    ]:
        with pytest.raises(ValueError) as e:
            call()
        assert refusal.format(words) in str(e.value)


def test_edits_of_the_shared_models(core, testdata):
    src_path = testdata / "ifc" / "duplex.ifc"
    src = src_path.read_bytes()
    (wall_id, wall), (other_id, other) = guids_of(src, b"IFCWALLSTANDARDCASE")[:2]
    r = core.mutate_ifc(str(src_path), [
        {"op": "rename", "guid": wall, "name": "Renamed"},
        {"op": "translate", "guid": other, "delta": [100, 0, 0]},
        {"op": "rotate", "guid": other, "degrees": 45},
    ], seed=3)
    assert (r["renamed"], r["translated"], r["rotated"]) == (1, 1, 1)
    out = r["bytes"]
    before, after = records(src), records(out)
    assert b"'Renamed'" in after[wall_id]
    changed = {rid for rid, t in after.items() if rid in before and t != before[rid]}
    # The renamed wall and the moved wall's placement (or the wall, when its placement is shared).
    assert wall_id in changed and len(changed) == 2
    assert_untouched(src, out, changed)

    h = core.hotswap_ifc(str(src_path), wall, *TRI)
    assert h["new_records"] == 8 and h["records_gc"] > 0
    assert_untouched(src, h["bytes"], {h["shape_rep"]})


# ---- records the readers skip, repeated ids, faults between records ----------------------------

# The project and its units are kept only by the text a fault puts after a collected record.
LONE = MODEL.replace("#72=IFCRELAGGREGATES('0Aggregates00000000000',$,$,$,#1,(#70));\n", "")
SKIPPED = {
    "complex instance": "#900=(IFCA()IFCB(#1));\n",
    "second copy of #1": "#1=IFCPROJECT('0Project00000000000000',$,'P',$,$,$,$,(#3),#7);\n",
}
TRANSLATE_SLAB = [{"op": "translate", "guid": SLAB, "delta": [1, 2, 3]}]
TRIANGLE = ([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]])


@pytest.mark.parametrize("skipped", list(SKIPPED))
@pytest.mark.parametrize("edit, after", [("translate", "#31="), ("hotswap", "#44=")])
def test_an_edit_keeps_the_records_the_readers_skip_after_a_collected_record(core, tmp_path, skipped, edit, after):
    # The collected record (the slab's old axis placement, its old geometry) is followed by a
    # record the readers skip: it stays, and its reference keeps the project and its units.
    lines = LONE.splitlines(keepends=True)
    at = next(i for i, line in enumerate(lines) if line.startswith(after))
    src = "".join(lines[:at + 1] + [SKIPPED[skipped]] + lines[at + 1:])
    p = tmp_path / "m.ifc"
    p.write_text(src)
    if edit == "translate":
        r = core.mutate_ifc(str(p), TRANSLATE_SLAB)
    else:
        r = core.hotswap_ifc(str(p), SLAB, *TRIANGLE)
    out = r["bytes"].decode()
    assert r["records_gc"] == 2
    assert SKIPPED[skipped] in out
    for kept in ("#1=IFCPROJECT(", "#7=IFCUNITASSIGNMENT(", "#5=IFCSIUNIT("):
        assert kept in out
    q = tmp_path / "out.ifc"
    q.write_text(out)
    assert core.index_ifc(str(q))["project_name"] == "P"


def test_an_edit_that_would_change_a_repeated_id_is_refused_naming_it(core, tmp_path):
    # The readers read the last #20 ("Wall A2"); the editors index the first.
    src = MODEL.replace("#71=", "#20=IFCWALL('0WallA0000000000000000',$,'Wall A2',$,$,#12,$,$,$);\n#71=")
    p = tmp_path / "m.ifc"
    p.write_text(src)
    # The refusal names both copies by their byte offsets, in the words of the call.
    refusal = (f"record #20 is repeated in the DATA section (its first copy at byte offset {src.index('#20=')}, "
               f"its last at byte offset {src.rindex('#20=')}): every reader reads its last copy and ")
    edit = "an edit reaches only the first; refusing to edit it (give each record its own id first)"
    copy = "a subset would copy only the first; refusing to copy it (give each record its own id first)"
    for call, words in [(lambda: core.mutate_ifc(str(p), [{"op": "rename", "guid": WALL_A, "name": "X"}]), edit),
                        (lambda: core.subset_ifc(str(p), [WALL_A]), copy)]:
        with pytest.raises(ValueError) as e:
            call()
        assert refusal + words in str(e.value)
    # An edit elsewhere goes through and leaves both copies as they were.
    r = core.mutate_ifc(str(p), [{"op": "rename", "guid": WALL_B, "name": "B2"}])
    q = tmp_path / "out.ifc"
    q.write_bytes(r["bytes"])
    assert "Wall A2" in r["bytes"].decode() and "'Wall A'" in r["bytes"].decode()
    ix = core.index_ifc(str(q))
    assert any(w.startswith("[brenlow] WARNING: duplicate STEP ids in the DATA section (first 1: [20])")
               for w in ix["warnings"])


# The slab's body as an extruded profile, styled and on a layer: a swap collects the solid, its
# profile and direction, the styled item and the layer.
STYLED = MODEL.replace(
    "#43=IFCTRIANGULATEDFACESET(#44,$,$,((1,2,3),(1,3,4)),$);\n"
    "#44=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1000.,0.,0.),(1000.,1000.,0.),(0.,1000.,0.)));\n",
    "#43=IFCEXTRUDEDAREASOLID(#45,$,#46,300.);\n"
    "#45=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1000.,1000.);\n"
    "#46=IFCDIRECTION((0.,0.,1.));\n"
    "#47=IFCSTYLEDITEM(#43,(#48),$);\n"
    "#48=IFCSURFACESTYLE('S',.BOTH.,(#49));\n"
    "#49=IFCSURFACESTYLESHADING(#80,$);\n"
    "#80=IFCCOLOURRGB($,0.5,0.5,0.5);\n"
    "#81=IFCPRESENTATIONLAYERASSIGNMENT('L',$,(#43),$);\n")


@pytest.mark.parametrize("where", ["side by side", "at the end"])
@pytest.mark.parametrize("rid", [47, 81, 43, 45])  # the styled item, the layer, the body item, its profile
def test_hotswap_collects_a_record_written_twice_with_every_copy(core, tmp_path, rid, where):
    # The readers read one record for the id; the swap collects it, every copy with it, as it
    # collects the record written once.
    once = tmp_path / "once.ifc"
    once.write_text(STYLED)
    swapped = core.hotswap_ifc(str(once), SLAB, *TRI)
    assert swapped["records_gc"] == 5
    line = re.search(rf"^#{rid}=.*\n", STYLED, re.M).group(0)
    twice = tmp_path / "twice.ifc"
    twice.write_text(STYLED.replace(line, line + line) if where == "side by side"
                     else STYLED.replace(END_OF_DATA, line + END_OF_DATA))
    r = core.hotswap_ifc(str(twice), SLAB, *TRI)
    assert r["records_gc"] == 5
    assert r["bytes"] == swapped["bytes"]


def _faulty_models(seed, count):
    """Small models with one fault each: a stray '#' or '#id' before a product, a lost ';', a
    repeated record, or a skipped record after a record that translating the slab collects."""
    import random
    rnd = random.Random(seed)
    for n in range(count):
        lines = LONE.splitlines(keepends=True)
        data = lines.index("DATA;\n") + 1
        end = lines.index("ENDSEC;\n", data)
        extra = []
        for k in range(rnd.randrange(4)):
            b = 100 + 10 * k
            extra += [f"#{b}=IFCCARTESIANPOINT(({k}.,1.,0.));\n", f"#{b + 1}=IFCAXIS2PLACEMENT3D(#{b},$,$);\n",
                      f"#{b + 2}=IFCLOCALPLACEMENT($,#{b + 1});\n",
                      f"#{b + 3}=IFCWALL('0Gen{n:05d}{k:02d}00000000000',$,'G{k}',$,$,#{b + 2},$,$,$);\n"]
        lines[end:end] = extra
        end += len(extra)
        records = [i for i in range(data, end) if lines[i].startswith("#")]
        products = [i for i in records if re.match(r"#\d+=IFC(WALL|SLAB)\(", lines[i])]
        kind = rnd.choice(["stray #", "stray #id", "lost ;", "repeated", "skipped after collected"])
        if kind in ("stray #", "stray #id"):
            at = rnd.choice(products)
            lines.insert(at, "#\n" if kind == "stray #" else f"#{rnd.randrange(1, 1000)}\n")
        elif kind == "lost ;":
            at = rnd.choice(products) - 1
            while not lines[at].startswith("#"):
                at -= 1
            lines[at] = lines[at].replace(");\n", ")\n")
        elif kind == "repeated":
            copy = rnd.choice(records)
            lines.insert(rnd.randrange(copy + 1, end + 1), lines[copy])
        else:
            head = rnd.choice(["#30=", "#31="])
            at = next(i for i in records if lines[i].startswith(head))
            lines.insert(at + 1, rnd.choice(list(SKIPPED.values())))
        yield kind, "".join(lines)


def test_every_reader_and_editor_tells_a_fault_between_records_or_loses_nothing(core, tmp_path):
    for n, (kind, text) in enumerate(_faulty_models(45, 60)):
        p = tmp_path / f"m{n}.ifc"
        p.write_text(text)
        # A repeated id is read as its last record.
        last = dict(re.findall(r"^#(\d+)=(\w+)\(", text, re.M))
        products = sum(1 for keyword in last.values() if keyword in ("IFCWALL", "IFCSLAB"))
        try:
            ix = core.index_ifc(str(p))
        except core.BrenlowError as e:
            assert kind in ("stray #", "stray #id", "lost ;"), (kind, text)
            assert "byte offset" in str(e)
            for call in (lambda: core.extract_all(str(p)), lambda: core.mutate_ifc(str(p), TRANSLATE_SLAB),
                         lambda: core.subset_ifc(str(p), [SLAB])):
                with pytest.raises(core.BrenlowError, match="byte offset"):
                    call()
            continue
        assert kind in ("repeated", "skipped after collected"), (kind, text)
        assert sum(ix["type_counts"].values()) == products
        repeated = any(w.startswith("[brenlow] WARNING: duplicate STEP ids") for w in ix["warnings"])
        assert repeated == (kind == "repeated" or text.count("#1=IFCPROJECT") > 1)
        for edit in (lambda: core.mutate_ifc(str(p), TRANSLATE_SLAB), lambda: core.hotswap_ifc(str(p), SLAB, *TRIANGLE)):
            try:
                out = edit()["bytes"].decode()
            except ValueError as e:
                assert repeated and "is repeated in the DATA section" in str(e)
                continue
            for kept in ("#1=IFCPROJECT(", "#7=IFCUNITASSIGNMENT(", "#5=IFCSIUNIT("):
                assert kept in out, (kind, text)
