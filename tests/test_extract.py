"""extract_psets, extract_quantities, extract_materials, extract_classifications, extract_all."""
import math
import os
import sys
import zipfile

import pytest

from conftest import TESTDATA

PSET = ["guid", "pset_name", "prop_name", "value", "value_type", "source"]
QTO = ["guid", "qto_name", "quantity_name", "value", "quantity_type", "unit_step_id", "source"]
MAT_SINGLE = ["guid", "role", "layer_index", "material_name", "fraction", "layer_thickness_mm",
              "category", "source"]
MAT_ALL = ["guid", "role", "layer_index", "material_name", "layer_thickness_mm", "category",
           "fraction", "source"]
CLS = ["guid", "system_name", "edition", "identification", "name", "location", "source",
       "assignment_source"]

# function name -> (its columns, its timing key)
SINGLE = {
    "extract_psets": (PSET, "pset_extract_ms"),
    "extract_quantities": (QTO, "qto_extract_ms"),
    "extract_materials": (MAT_SINGLE, "materials_extract_ms"),
    "extract_classifications": (CLS, "classifications_extract_ms"),
}
ALL_KEYS = ["psets", "quantities", "materials", "classifications", "open_ms", "entity_table_ms",
            "warnings", "guid_index_ms", "psets_extract_ms", "quantities_extract_ms",
            "materials_extract_ms", "classifications_extract_ms", "marshal_ms", "total_ms",
            "size_bytes"]

# Column -> the types its cells may have.
CELL_TYPES = {
    "layer_index": (int,), "unit_step_id": (int, type(None)),
    "fraction": (float, type(None)), "layer_thickness_mm": (float, type(None)),
    "value": (str, type(None)), "value_type": (str, type(None)),
    "material_name": (str, type(None)), "category": (str, type(None)),
}
OPTIONAL_TEXT = {"system_name", "edition", "identification", "name", "location"}

MODELS = sorted(p.name for p in (TESTDATA / "ifc").glob("*")) if (TESTDATA / "ifc").is_dir() else []


def header(schema="IFC4"):
    return ("ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\n"
            f"FILE_NAME('m.ifc','',(''),(''),'','','');\nFILE_SCHEMA(('{schema}'));\nENDSEC;\n")


def write_model(tmp_path, records, name="m.ifc", schema="IFC4"):
    path = tmp_path / name
    path.write_text(header(schema) + "DATA;\n" + records.strip() + "\nENDSEC;\nEND-ISO-10303-21;\n",
                    encoding="latin-1")
    return str(path)


def check_columns(table, keys):
    optional = OPTIONAL_TEXT | ({"source"} if keys is CLS else set())
    assert list(table) == keys
    lengths = {len(table[k]) for k in keys}
    assert len(lengths) == 1, {k: len(table[k]) for k in keys}
    for k in keys:
        allowed = CELL_TYPES.get(k, (str, type(None)) if k in optional else (str,))
        assert all(type(v) in allowed for v in table[k]), k


def model_size(path):
    if path.suffix == ".ifczip":
        with zipfile.ZipFile(path) as z:
            return max(i.file_size for i in z.infolist())
    return path.stat().st_size


@pytest.mark.parametrize("name", MODELS)
def test_every_shared_model(core, testdata, name):
    path = testdata / "ifc" / name
    singles = {}
    for fn, (cols, timing) in SINGLE.items():
        r = getattr(core, fn)(str(path))
        assert list(r) == cols + ["open_ms", "entity_table_ms", "warnings", "guid_index_ms", timing,
                                  "marshal_ms", "size_bytes"]
        check_columns({k: r[k] for k in cols}, cols)
        for k in ("open_ms", "entity_table_ms", "guid_index_ms", timing, "marshal_ms"):
            assert isinstance(r[k], float) and r[k] >= 0.0
        assert r["size_bytes"] == model_size(path)
        assert isinstance(r["warnings"], list)
        singles[fn] = r

    a = core.extract_all(str(path))
    assert list(a) == ALL_KEYS
    for key, fn, cols in (("psets", "extract_psets", PSET), ("quantities", "extract_quantities", QTO),
                          ("materials", "extract_materials", MAT_ALL),
                          ("classifications", "extract_classifications", CLS)):
        check_columns(a[key], cols)
        assert a[key] == {k: singles[fn][k] for k in cols}
    assert a["total_ms"] >= a["marshal_ms"]
    assert a["size_bytes"] == singles["extract_psets"]["size_bytes"]
    assert a["warnings"] == singles["extract_psets"]["warnings"]


def test_ifczip_size_is_the_inflated_model(core, testdata):
    path = testdata / "ifc" / "WallInstance_IFC4Add2.ifczip"
    if not path.exists():
        pytest.skip("no ifczip model")
    r = core.extract_classifications(str(path))
    assert r["size_bytes"] == model_size(path) != path.stat().st_size


SMALL = """
#1=IFCPROJECT('0000000000000000000001',$,'P',$,$,$,$,$,#2);
#2=IFCUNITASSIGNMENT((#3));
#3=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);
#10=IFCWALL('0000000000000000000W10',$,$,$,$,$,$,$,$);
#11=IFCWALLTYPE('000000000000000000T011',$,$,$,$,(#30),$,$,$,.NOTDEFINED.);
#12=IFCRELDEFINESBYTYPE('0000000000000000000R12',$,$,$,(#10),#11);
#13=IFCRELDEFINESBYPROPERTIES('0000000000000000000R13',$,$,$,(#10),#20);
#14=IFCRELDEFINESBYPROPERTIES('0000000000000000000R14',$,$,$,(#10),#40);
#20=IFCPROPERTYSET('0000000000000000000S20',$,'Pset_WallCommon',$,(#21,#22));
#21=IFCPROPERTYSINGLEVALUE('IsExternal',$,IFCBOOLEAN(.T.),$);
#22=IFCPROPERTYSINGLEVALUE('Reference',$,IFCIDENTIFIER('W-1'),$);
#30=IFCPROPERTYSET('0000000000000000000S30',$,'Pset_WallCommon',$,(#31,#32));
#31=IFCPROPERTYSINGLEVALUE('IsExternal',$,IFCBOOLEAN(.F.),$);
#32=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('F90'),$);
#40=IFCELEMENTQUANTITY('0000000000000000000Q40',$,'Qto_WallBaseQuantities',$,$,(#41));
#41=IFCQUANTITYLENGTH('Length',$,$,4500.,$);
#50=IFCRELASSOCIATESMATERIAL('0000000000000000000R50',$,$,$,(#10),#51);
#51=IFCMATERIALLAYERSETUSAGE(#52,.AXIS2.,.POSITIVE.,0.,$);
#52=IFCMATERIALLAYERSET((#53),'Wall',$);
#53=IFCMATERIALLAYER(#54,200.,$,$,$,$,$);
#54=IFCMATERIAL('Concrete',$,'Structural');
#55=IFCMATERIALCONSTITUENTSET('C',$,(#56));
#56=IFCMATERIALCONSTITUENT('Mix',$,#54,0.5,$);
#57=IFCRELASSOCIATESMATERIAL('0000000000000000000R57',$,$,$,(#11),#55);
#60=IFCCLASSIFICATION('CSI','2004',$,'MasterFormat',$,$,$);
#61=IFCCLASSIFICATIONREFERENCE('http://x','04 20 00','Unit Masonry',#60,$,$);
#62=IFCRELASSOCIATESCLASSIFICATION('0000000000000000000R62',$,$,$,(#11),#61);
"""

W, T = "0000000000000000000W10", "000000000000000000T011"


def test_rows_end_to_end(core, tmp_path):
    path = write_model(tmp_path, SMALL)
    a = core.extract_all(path)
    p = a["psets"]
    assert list(zip(p["guid"], p["pset_name"], p["prop_name"], p["value"], p["value_type"],
                    p["source"])) == [
        (W, "Pset_WallCommon", "IsExternal", "True", "IfcBoolean", "instance"),
        (W, "Pset_WallCommon", "Reference", "W-1", "IfcIdentifier", "instance"),
        (W, "Pset_WallCommon", "FireRating", "F90", "IfcLabel", "type"),
        (T, "Pset_WallCommon", "IsExternal", "False", "IfcBoolean", "instance"),
        (T, "Pset_WallCommon", "FireRating", "F90", "IfcLabel", "instance"),
    ]
    q = a["quantities"]
    assert [q[k] for k in QTO] == [[W], ["Qto_WallBaseQuantities"], ["Length"], ["4500"],
                                   ["Length"], [3], ["instance"]]
    m = core.extract_materials(path)
    assert [m[k] for k in MAT_SINGLE] == [
        [W, T], ["layer", "constituent"], [0, 0], ["Concrete", "Mix"], [None, 0.5],
        [pytest.approx(200.0), None], ["Structural", "Structural"], ["instance", "instance"]]
    assert {k: a["materials"][k] for k in MAT_SINGLE} == {k: m[k] for k in MAT_SINGLE}
    assert list(a["materials"]) == MAT_ALL and list(m)[:8] == MAT_SINGLE
    c = a["classifications"]
    assert [c[k] for k in CLS] == [
        [T, W], ["MasterFormat"] * 2, ["2004"] * 2, ["04 20 00"] * 2, ["Unit Masonry"] * 2,
        ["http://x"] * 2, ["CSI"] * 2, ["instance", "type"]]


# Each distinct text of a column is one str that all its cells share, and the str is held once for
# each of them: neither freed while a cell still holds it nor kept after the last.
def test_cells_of_one_text_share_one_str(core, tmp_path):
    a = core.extract_all(write_model(tmp_path, SMALL))
    for table, key in [("psets", "prop_name"), ("psets", "guid"), ("psets", "value_type"),
                       ("classifications", "guid"), ("materials", "guid")]:
        col = a[table][key]
        shared = {id(x): x for x in col}
        assert len(shared) == len(set(col)), (table, key)
        for x in shared.values():
            # The cells, the dict above, the loop's name and the call's argument.
            assert sys.getrefcount(x) == sum(y is x for y in col) + 3, (table, key, x)


def test_model_without_any_rows_still_has_every_key(core, tmp_path):
    path = write_model(tmp_path, "#1=IFCWALL('0000000000000000000W01',$,$,$,$,$,$,$,$);")
    for fn, (cols, timing) in SINGLE.items():
        r = getattr(core, fn)(path)
        assert all(r[k] == [] for k in cols)
        assert r["warnings"] == [] and r["size_bytes"] == os.path.getsize(path)
    a = core.extract_all(path)
    assert list(a) == ALL_KEYS
    assert all(v == [] for k in ("psets", "quantities", "materials", "classifications")
               for v in a[k].values())


def test_layer_thickness_follows_the_length_unit(core, tmp_path):
    layered = """
#10=IFCWALL('0000000000000000000W10',$,$,$,$,$,$,$,$);
#50=IFCRELASSOCIATESMATERIAL('0000000000000000000R50',$,$,$,(#10),#52);
#52=IFCMATERIALLAYERSET((#53),'Wall',$);
#53=IFCMATERIALLAYER($,{t},$,$,$,$,$);
"""
    cases = [
        ("", "0.2", 200.0),  # no unit declared: metres
        ("#2=IFCUNITASSIGNMENT((#3));\n#3=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);", "0.2", 200.0),
        ("#2=IFCUNITASSIGNMENT((#3));\n#3=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);", "200.", 200.0),
        ("#2=IFCUNITASSIGNMENT((#3));\n#3=IFCCONVERSIONBASEDUNIT(#4,.LENGTHUNIT.,'FOOT',#5);\n"
         "#4=IFCDIMENSIONALEXPONENTS(1,0,0,0,0,0,0);\n"
         "#5=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#6);\n"
         "#6=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);", "1.", 304.8),
    ]
    for i, (units, thickness, mm) in enumerate(cases):
        path = write_model(tmp_path, units + layered.replace("{t}", thickness), name=f"u{i}.ifc")
        assert core.extract_materials(path)["layer_thickness_mm"] == [pytest.approx(mm)], units


# A column whose cells all hold one value comes back with that value in every cell, and values
# that differ only in their sign are not taken for one.
@pytest.mark.parametrize("thicknesses, expected", [
    (["0.2", "0.2", "0.2"], [200.0, 200.0, 200.0]),
    (["0.", "-0.", "0."], [0.0, -0.0, 0.0]),
    (["-0.", "-0.", "-0."], [-0.0, -0.0, -0.0]),
    (["$", "$", "$"], [None, None, None]),
])
def test_a_column_of_one_value_throughout(core, tmp_path, thicknesses, expected):
    layers = [f"#{53 + i}=IFCMATERIALLAYER(#60,{t},$,$,$,$,$);" for i, t in enumerate(thicknesses)]
    path = write_model(tmp_path, "\n".join([
        "#10=IFCWALL('0000000000000000000W10',$,$,$,$,$,$,$,$);",
        "#50=IFCRELASSOCIATESMATERIAL('0000000000000000000R50',$,$,$,(#10),#52);",
        f"#52=IFCMATERIALLAYERSET(({','.join(f'#{53 + i}' for i in range(len(layers)))}),'Wall',$);",
        *layers,
        "#60=IFCMATERIAL('Concrete',$,'Structural');",
    ]))
    sign = lambda column: [None if v is None else math.copysign(1.0, v) for v in column]
    for r in (core.extract_materials(path), core.extract_all(path)["materials"]):
        assert r["layer_thickness_mm"] == expected and sign(r["layer_thickness_mm"]) == sign(expected)
        assert r["layer_index"] == [0, 1, 2] and r["material_name"] == ["Concrete"] * 3
        assert r["role"] == ["layer"] * 3 and r["fraction"] == [None] * 3


ONLY_TYPED = """
#10=IFCWALL('0000000000000000000W10',$,$,$,$,$,$,$,$);
#11=IFCWALLTYPE('000000000000000000T011',$,$,$,$,(#30),$,$,$,.NOTDEFINED.);
#12=IFCRELDEFINESBYTYPE('0000000000000000000R12',$,$,$,(#10),#11);
#30=IFCPROPERTYSET('0000000000000000000S30',$,'Pset_WallCommon',$,(#31));
#31=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('F90'),$);
"""
EVERY = ["extract_psets", "extract_quantities", "extract_materials", "extract_classifications"]


# A record whose GlobalId is no string is named by each extractor that left rows of it out, and by
# no other: the wall of SMALL loses rows in all four, its type in all but the quantities; a wall
# whose type has only a property set loses only property rows.
@pytest.mark.parametrize("records, damaged, named_by", [
    (SMALL, W, EVERY),
    (SMALL, T, ["extract_psets", "extract_materials", "extract_classifications"]),
    (ONLY_TYPED, W, ["extract_psets"]),
    (ONLY_TYPED, T, ["extract_psets"]),
])
@pytest.mark.parametrize("written, what", [
    ("'{}'&", "with a stray byte beside its string"),
    ("IFCLABEL('{}')", "written as a typed value (a type name around its string)"),
])
def test_a_global_id_that_is_no_string_is_named_where_rows_were_left_out(core, tmp_path, records, damaged,
                                                                          named_by, written, what):
    text = records.replace(f"'{damaged}'", written.format(damaged))
    path = write_model(tmp_path, text)
    with open(path, encoding="latin-1") as f:
        whole = f.read()
    at = whole.index(written.format(damaged))
    record = text[text.rindex("#", 0, text.index(written.format(damaged))):].split("(")[0]
    said = (f"1 record(s) have a GlobalId argument {what}, which makes it no string and no GlobalId (first 1: "
            f"{record} (GlobalId at byte offset {at})); those records are left out of the result.")
    undamaged = {fn: getattr(core, fn)(write_model(tmp_path, records, name="whole.ifc")) for fn in EVERY}
    for fn in EVERY:
        r = getattr(core, fn)(path)
        assert r["warnings"] == ([said] if fn in named_by else []), fn
        guid = r[SINGLE[fn][0][0]]
        assert damaged not in guid
        assert (len(guid) < len(undamaged[fn]["guid"])) == (fn in named_by), fn
    assert core.extract_all(path)["warnings"] == [said]


def test_duplicate_ids_are_a_warning(core, tmp_path):
    path = write_model(tmp_path, """
#5=IFCWALL('0000000000000000000W05',$,$,$,$,$,$,$,$);
#5=IFCDOOR('0000000000000000000D05',$,$,$,$,$,$,$,$,$,$);
#6=IFCRELASSOCIATESMATERIAL('0000000000000000000R06',$,$,$,(#5),#7);
#7=IFCMATERIAL('Oak',$,$);
""")
    r = core.extract_all(path)
    assert len(r["warnings"]) == 1
    assert r["warnings"][0].startswith("[brenlow] WARNING: duplicate STEP ids in the DATA section "
                                       "(first 1: [5])")
    assert r["materials"]["guid"] == ["0000000000000000000D05"]


# Thousands of associations, read in stretches side by side: the rows keep the order of one walk
# (every association in file order, then the type's rows by ascending element id), an element
# associated in any stretch takes none of its type's, an element typed twice takes the type of the
# later relationship, and the objects left out for a stray byte in their GlobalId are all named,
# whichever stretch met them.
def test_many_material_associations_keep_the_order_of_one_walk(core, tmp_path):
    n = 20000
    walls = ",".join(f"#{10000 + i}" for i in range(n))
    records = [
        "#1=IFCMATERIAL('Steel',$,'Metal');", "#2=IFCMATERIAL('Oak',$,'Wood');",
        "#3=IFCMATERIALLAYERSET((#4,#5),'Wall',$);",
        "#4=IFCMATERIALLAYER(#1,0.2,$,$,$,$,$);", "#5=IFCMATERIALLAYER(#2,0.05,$,'Skin',$,'Finish',$);",
        "#6=IFCWALLTYPE('T000000000000000000006',$,$,$,$,$,$,$,$,.NOTDEFINED.);",
        "#7=IFCWALLTYPE('T000000000000000000007',$,$,$,$,$,$,$,$,.NOTDEFINED.);",
        # Every wall is first of type #7, then (the later relationship, which holds) of type #6.
        f"#8=IFCRELDEFINESBYTYPE('R000000000000000000008',$,$,$,({walls}),#7);",
        "#9=IFCRELASSOCIATESMATERIAL('R000000000000000000009',$,$,$,(#7),#1);",
    ]
    expected = [("T000000000000000000007", "direct", -1, "Steel", None, "Metal", "instance")]
    stray, typed = [], []
    for i in range(n):
        wall, guid = 10000 + i, f"W{i:021d}"
        damaged = i % 1000 == 999
        written = f"'{guid}'&" if damaged else f"'{guid}'"
        records.append(f"#{wall}=IFCWALL({written},$,$,$,$,$,$,$,$);")
        if i % 5 == 4:  # no association of its own: its type's rows, after every association's
            (stray if damaged else typed).append(wall if damaged else guid)
            continue
        select = 1 if i % 2 else 3
        records.append(f"#{40000 + i}=IFCRELASSOCIATESMATERIAL('R{i:021d}',$,$,$,(#{wall}),#{select});")
        if damaged:
            stray.append(wall)
        elif select == 1:
            expected.append((guid, "direct", -1, "Steel", None, "Metal", "instance"))
        else:
            expected += [(guid, "layer", 0, "Steel", 200.0, "Metal", "instance"),
                         (guid, "layer", 1, "Skin", 50.0, "Finish", "instance")]
    records.append(f"#70000=IFCRELDEFINESBYTYPE('R000000000000000070000',$,$,$,({walls}),#6);")
    records.append("#70001=IFCRELASSOCIATESMATERIAL('R000000000000000070001',$,$,$,(#6),#2);")
    expected.append(("T000000000000000000006", "direct", -1, "Oak", None, "Wood", "instance"))
    expected += [(g, "direct", -1, "Oak", None, "Wood", "type") for g in typed]
    path = write_model(tmp_path, "\n".join(records))
    cols = ["guid", "role", "layer_index", "material_name", "layer_thickness_mm", "category", "source"]
    for r in (core.extract_materials(path), core.extract_all(path)["materials"]):
        assert list(zip(*(r[c] for c in cols))) == expected
    warnings = core.extract_materials(path)["warnings"]
    assert len(warnings) == 1 and warnings[0].startswith(f"{len(stray)} record(s) have a GlobalId argument")
    assert [int(w.split("=")[0]) for w in warnings[0].split("#")[1:]] == sorted(stray)[:16]


def test_truncated_model_is_refused(core, tmp_path):
    full = header() + "DATA;\n#1=IFCWALL('0000000000000000000W01',$,$,$,$,$,$,$,$);\n#2=IFCWALL('000"
    path = tmp_path / "cut.ifc"
    # A cut DATA section whose file still ends with the trailer, so that only the scan notices.
    path.write_text(full + "\nEND-ISO-10303-21;\n")
    for fn in list(SINGLE) + ["extract_all"]:
        with pytest.raises(core.BrenlowError) as e:
            getattr(core, fn)(str(path))
        assert str(e.value).startswith(f"brenlow: refusing a truncated IFC ({path}): ")


def test_bad_paths(core, tmp_path):
    for fn in list(SINGLE) + ["extract_all"]:
        f = getattr(core, fn)
        for bad in (b"m.ifc", None):
            with pytest.raises(TypeError) as e:
                f(bad)
            assert e.value.__notes__ == ["while processing 'path'"]
        with pytest.raises(OSError) as e:
            f(path=str(tmp_path / "missing.ifc"))
        assert str(e.value).startswith("open ")
