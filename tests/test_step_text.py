"""Strings and comments are read by one rule wherever a model is read or edited: the character
after a \\S\\ escape belongs to the escape, a quote included; \\N\\, \\F\\ and \\PA\\ .. \\PI\\ are
directives; and a comment (from "/*" to the first "*/") is a blank wherever blanks may stand."""
import pathlib
import re
import subprocess
import sys

import pytest

import brenlow._core as core
from ids_fixtures import attribute, entity, ids_doc, prop, spec
from test_truncated_models import CALLS, HEAD, TRAILER

W1, W2, W3 = "0000000000000000000W01", "0000000000000000000W02", "0000000000000000000W03"


def model(tmp_path, records):
    path = tmp_path / "m.ifc"
    path.write_bytes((HEAD + "\n".join(records) + "\nENDSEC;\n" + TRAILER).encode("latin-1"))
    return str(path)


# 'Art. 5 \S\' 2' is "Art. 5 § 2"; exporters write the UTF-8 bytes of "ç" as \S\C\S\', read as
# the two characters U+00C3 U+00A7. Each string is followed by more text with quotes, so that a
# quote taken for the string's end would pair every later quote wrongly.
ESCAPED = [
    r"#1=IFCWALL('0000000000000000000W01',$,'Art. 5 \S\' 2',$,$,$,$,$,$);",
    r"#2=IFCWALL('0000000000000000000W02',$,'Gar\S\C\S\'on',$,$,$,$,$,$);",
    r"#3=IFCWALL('0000000000000000000W03',$,'\S\'''',$,$,$,$,$,$);",
    r"#4=IFCPROPERTYSINGLEVALUE('Ref',$,IFCLABEL('\S\'; #99'),$);",
    "#5=IFCPROPERTYSET('0000000000000000000P05',$,'Pset_X',$,(#4));",
    "#6=IFCRELDEFINESBYPROPERTIES('0000000000000000000R06',$,$,$,(#1,#2,#3),#5);",
]
NAMES = {W1: "Art. 5 \u00a7 2", W2: "Gar\u00c3\u00a7on", W3: "\u00a7'"}


@pytest.mark.parametrize("fn", CALLS)
def test_a_quote_after_the_page_escape_does_not_end_the_string(tmp_path, fn):
    path = model(tmp_path, [ESCAPED[0], "#7=IFCWALL('0000000000000000000W07',$,'b',$,$,$,$,$,$);"])
    if fn == "hotswap_ifc":  # the wall has no geometry to replace: an edit error, not a reading one
        with pytest.raises(ValueError, match="no Representation"):
            CALLS[fn](path)
    else:
        CALLS[fn](path)


def test_page_escapes_decode_in_every_reader(tmp_path):
    path = model(tmp_path, ESCAPED)
    p = core.index_ifc(path)["products"]
    assert dict(zip(p["guid"], p["name"])) == NAMES

    rows = core.extract_psets(path)
    assert sorted(zip(rows["guid"], rows["value"])) == [(g, "\u00a7; #99") for g in (W1, W2, W3)]

    ok = spec("named", [entity("IFCWALL")], [attribute("Name", NAMES[W1])])
    r = core.validate_ids(path, [ids_doc([ok])])
    assert dict(zip(r["elements"]["step_id"], r["elements"]["status"])) == {1: "pass", 2: "fail", 3: "fail"}

    # An edit copies the untouched records byte for byte and its output reads back the same.
    out = core.mutate_ifc(path, [{"op": "rename", "guid": W3, "name": "x"}])["bytes"]
    for line in ESCAPED[:2] + ESCAPED[3:]:
        assert line.encode() in out
    (tmp_path / "o.ifc").write_bytes(out)
    p = core.index_ifc(str(tmp_path / "o.ifc"))["products"]
    assert dict(zip(p["guid"], p["name"])) == {**NAMES, W3: "x"}
    assert core.subset_ifc(path, [W2])["seeds_present"] == 1


# A comment wherever blanks may stand in a record's head, and beside a GlobalId.
COMMENTED = [
    "#1 /* wall */ = IFCWALL('0000000000000000000W01',$,'a',$,$,$,$,$,$);",
    "#2=/*x*/IFCWALL/*y*/('0000000000000000000W02',$,'b',$,$,$,$,$,$);",
    "#3=IFCWALL(/* id; */ '0000000000000000000W03',$,'c' /* , */,$,$,$,$,$,$);",
    "#4=IFCPROPERTYSINGLEVALUE('Ref',$,IFCLABEL('v'),$);",
    "#5=IFCPROPERTYSET(/*p*/'0000000000000000000P05',$,'Pset_X',$,(#4));",
    "#6=IFCRELDEFINESBYPROPERTIES('0000000000000000000R06',$,$,$,(#1,#2,#3),#5);",
    "#7=IFCRELNESTS('0000000000000000000R07',$,$,$,#1,(#3));",
]


def test_comments_beside_ids_and_global_ids_hide_nothing(tmp_path):
    path = model(tmp_path, COMMENTED)
    walls = [W1, W2, W3]
    r = core.index_ifc(path)
    assert sorted(r["products"]["guid"]) == walls
    assert (r["nests"]["parent_guid"], r["nests"]["child_guid"]) == ([W1], [W3])
    for rows in (core.extract_psets(path), core.extract_all(path)["psets"]):
        assert sorted(zip(rows["guid"], rows["pset_name"], rows["value"])) == [
            (g, "Pset_X", "v") for g in walls]

    has_ref = spec("ref", [entity("IFCWALL")], [prop("Pset_X", "Ref", "v")])
    r = core.validate_ids(path, [ids_doc([has_ref])])
    assert sorted(zip(r["elements"]["step_id"], r["elements"]["status"])) == [
        (1, "pass"), (2, "pass"), (3, "pass")]

    assert core.subset_ifc(path, walls)["seeds_present"] == 3
    out = core.mutate_ifc(path, [{"op": "rename", "guid": g, "name": "n"} for g in walls])["bytes"]
    (tmp_path / "o.ifc").write_bytes(out)
    assert core.index_ifc(str(tmp_path / "o.ifc"))["products"]["name"] == ["n", "n", "n"]


# ---- Comments are blanks wherever blanks may stand ---------------------------------------------

# A model that every reader has something to read in: spatial structure, relationships with
# GlobalIds (nests, groups, voids, fills, types), properties and quantities with typed values, a
# unit whose factor is a typed value, a material, a classification and a wall with a body.
PLACED = r"""ISO-10303-21;
HEADER;
FILE_DESCRIPTION(('ViewDefinition [DesignTransferView]'),'2;1');
FILE_NAME('m.ifc','2024-01-01T00:00:00',('a'),('b'),'pre','Authoring App','auth');
FILE_SCHEMA(('IFC4'));
ENDSEC;
DATA;
#1=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);
#2=IFCDIMENSIONALEXPONENTS(1,0,0,0,0,0,0);
#3=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#1);
#4=IFCCONVERSIONBASEDUNIT(#2,.LENGTHUNIT.,'FOOT',#3);
#5=IFCUNITASSIGNMENT((#4));
#6=IFCCARTESIANPOINT((0.,0.,0.));
#7=IFCAXIS2PLACEMENT3D(#6,$,$);
#8=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#7,$);
#9=IFCPROJECT('0Project00000000000000',$,'Proj',$,$,$,$,(#8),#5);
#10=IFCSITE('0Site000000000000000000',$,'Site',$,$,$,$,$,.ELEMENT.,$,$,$,$,$);
#11=IFCBUILDING('0Building0000000000000',$,'B',$,$,$,$,$,.ELEMENT.,$,$,$);
#12=IFCBUILDINGSTOREY('0Storey000000000000000',$,'L1',$,$,$,$,$,.ELEMENT.,-3.5E1);
#13=IFCRELAGGREGATES('0Aggregates00000000001',$,$,$,#9,(#10));
#14=IFCRELAGGREGATES('0Aggregates00000000002',$,$,$,#10,(#11));
#15=IFCRELAGGREGATES('0Aggregates00000000003',$,$,$,#11,(#12));
#16=IFCAPPLICATION($,'1','App Full Name','id');
#20=IFCLOCALPLACEMENT($,#7);
#21=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,10.,2.);
#22=IFCDIRECTION((0.,0.,1.));
#23=IFCEXTRUDEDAREASOLID(#21,$,#22,3.);
#24=IFCSHAPEREPRESENTATION(#8,'Body','SweptSolid',(#23));
#25=IFCPRODUCTDEFINITIONSHAPE($,$,(#24));
#26=IFCWALL('0Wall00000000000000001',$,'Caf\X2\00E9\X0\','d','ot',#20,#25,'TAG-1',.SOLIDWALL.);
#27=IFCWALL('0Wall00000000000000002',$,'Wall B',$,$,#20,$,$,$);
#28=IFCOPENINGELEMENT('0Opening0000000000001',$,$,$,$,#20,$,$,.OPENING.);
#29=IFCDOOR('0Door00000000000000001',$,'Door',$,$,#20,$,$,2.,1.,.DOOR.,.SINGLE_SWING_LEFT.,$);
#30=IFCRELCONTAINEDINSPATIALSTRUCTURE('0Contained00000000001',$,$,$,(#26,#27,#29),#12);
#31=IFCRELVOIDSELEMENT('0Voids0000000000000001',$,$,$,#26,#28);
#32=IFCRELFILLSELEMENT('0Fills0000000000000001',$,$,$,#28,#29);
#33=IFCRELNESTS('0Nests0000000000000001',$,$,$,#26,(#27,#29));
#34=IFCGROUP('0Group0000000000000001',$,'G',$,$);
#35=IFCRELASSIGNSTOGROUP('0Assigns000000000000001',$,$,$,(#26,#27),$,#34);
#40=IFCPROPERTYSINGLEVALUE('IsExternal',$,IFCBOOLEAN(.T.),$);
#41=IFCPROPERTYSINGLEVALUE('Label',$,IFCLABEL('v'),$);
#42=IFCPROPERTYSINGLEVALUE('Width',$,IFCLENGTHMEASURE(2.),$);
#43=IFCPROPERTYENUMERATEDVALUE('Kind',$,(IFCLABEL('a'),IFCLABEL('b')),$);
#44=IFCPROPERTYSET('0Pset00000000000000001',$,'Pset_WallCommon',$,(#40,#41,#42,#43));
#45=IFCRELDEFINESBYPROPERTIES('0Defines00000000000001',$,$,$,(#26,#27),#44);
#46=IFCQUANTITYLENGTH('Length',$,$,10.,$);
#47=IFCELEMENTQUANTITY('0Qto000000000000000001',$,'Qto_WallBaseQuantities',$,$,(#46));
#48=IFCRELDEFINESBYPROPERTIES('0Defines00000000000002',$,$,$,(#26),#47);
#50=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('EI60'),$);
#51=IFCPROPERTYSET('0Pset00000000000000002',$,'Pset_Type',$,(#50));
#52=IFCWALLTYPE('0WallType000000000001',$,'WT',$,$,(#51),$,$,$,.STANDARD.);
#53=IFCRELDEFINESBYTYPE('0DefinesType000000001',$,$,$,(#26,#27),#52);
#54=IFCMATERIAL('Concrete',$,$);
#55=IFCRELASSOCIATESMATERIAL('0Material000000000001',$,$,$,(#26),#54);
#56=IFCCLASSIFICATION('CSI',$,$,'Uniclass',$,$,$);
#57=IFCCLASSIFICATIONREFERENCE($,'Ss_20','Walls',#56,$,$);
#58=IFCRELASSOCIATESCLASSIFICATION('0Classified000000001',$,$,$,(#26),#57);
ENDSEC;
END-ISO-10303-21;
"""
WALL_A, WALL_B = "0Wall00000000000000001", "0Wall00000000000000002"

# The tokens of the text: strings, enumerations, references, numbers, keywords, punctuation.
TOKEN = re.compile(r"'(?:[^']|'')*'|\.[A-Z_]+\.|#\d+|[+-]?\d+\.?\d*(?:E[+-]?\d+)?|[A-Za-z][\w-]*|[()=,;$*]")

# Blanks and comments, each put between every two tokens of the model.
FILLERS = {
    "blank": " ",
    "newline": "\n",
    "comment": "/* c */",
    "comment holding /*": "/* a /* b */",
    "comment /*/*/": "/*/*/",
    "comment holding syntax": "/* ;',)(#7='x' */",
    "mixed": "\t/**/\r\n /*\n*/ ",
}

TOKENS = [(m.group(), PLACED.count("\n", 0, m.start())) for m in TOKEN.finditer(PLACED)]
assert TOKEN.sub("", PLACED).isspace(), "a byte of the model outside every token"


def filled(filler, gap=None):
    """The model with `filler` between every two tokens, or only in gap number `gap` (the line
    breaks kept)."""
    out = [TOKENS[0][0]]
    for k, ((_, line), (tok, next_line)) in enumerate(zip(TOKENS, TOKENS[1:])):
        out.append((filler if gap in (None, k) else "") + ("\n" if next_line != line else "") + tok)
    return "".join(out) + "\n"


PLACED_IDS = ids_doc([
    spec("walls", [entity("IFCWALL")], [attribute("Name"), prop("Pset_WallCommon", "Label", "v"),
                                        prop("Pset_WallCommon", "IsExternal", "true"),
                                        prop("Pset_Type", "FireRating", "EI60")]),
    spec("doors", [entity("IFCDOOR")], [attribute("OverallHeight", "2")]),
])
EDITS = [{"op": "rename", "guid": WALL_A, "name": "renamed"},
         {"op": "set_property", "guid": WALL_A, "pset": "Pset_WallCommon", "name": "Label", "value": "w"},
         {"op": "set_property", "guid": WALL_B, "pset": "Pset_WallCommon", "name": "Width", "value": 3.0}]
TIMINGS = ("open_ms", "index_ms", "marshal_ms", "size_bytes", "total_ms", "entity_table_ms",
           "validate_ms", "bytes_out")


def without_timings(d):
    if isinstance(d, dict):
        return {k: without_timings(v) for k, v in d.items() if k not in TIMINGS and not k.endswith("_ms")}
    return d


def readings(path):
    """What every reader makes of the model at `path`, timings and sizes left out."""
    edited = core.mutate_ifc(path, EDITS, seed=7)
    out = pathlib.Path(path).with_suffix(".edited.ifc")
    out.write_bytes(edited.pop("bytes"))
    return without_timings({
        "index": core.index_ifc(path),
        "extract_all": core.extract_all(path),
        "ids": core.validate_ids(path, [PLACED_IDS]),
        "meshes": core.extract_meshes(path),
        "edit counters": edited,
        "edited index": core.index_ifc(str(out)),
        "edited psets": core.extract_psets(str(out)),
        "subset": {k: v for k, v in core.subset_ifc(path, [WALL_B]).items() if k != "bytes"},
    })


@pytest.fixture(scope="module")
def plain_readings(tmp_path_factory):
    path = tmp_path_factory.mktemp("plain") / "m.ifc"
    path.write_text(PLACED)
    r = readings(str(path))
    # The model gives every reader something: a wrong reading cannot hide in empty results.
    index = r["index"]
    assert index["unit_scale"] == pytest.approx(0.3048) and index["products"]["name"][0] == "Caf\u00e9"
    assert len(index["nests"]["child"]) == len(index["groups"]["member"]) == 2 and index["fills"]["element"]
    psets = r["extract_all"]["psets"]
    assert sorted(set(zip(psets["prop_name"], psets["value"], psets["value_type"]))) == [
        ("FireRating", "EI60", "IfcLabel"), ("IsExternal", "True", "IfcBoolean"), ("Kind", "a, b", "IfcLabel"),
        ("Label", "v", "IfcLabel"), ("Width", "2", "IfcLengthMeasure")]
    assert r["extract_all"]["materials"]["material_name"] == ["Concrete"]
    assert r["extract_all"]["classifications"]["identification"] == ["Ss_20"]
    assert r["ids"]["elements"]["status"] == ["pass"] * 3
    assert r["meshes"]["triangle_count"] == [12]
    assert r["edit counters"]["props_set"] == 2 and r["edited index"]["products"]["name"][0] == "renamed"
    return r


@pytest.mark.parametrize("filler", FILLERS)
def test_blanks_and_comments_between_any_two_tokens_change_no_reading(tmp_path, plain_readings, filler):
    path = tmp_path / "m.ifc"
    path.write_text(filled(FILLERS[filler]))
    got = readings(str(path))
    for reader, want in plain_readings.items():
        assert got[reader] == want, reader


def test_a_comment_in_any_one_gap_changes_no_reading(tmp_path, plain_readings):
    path = tmp_path / "m.ifc"
    wrong = []
    for gap in range(len(TOKENS) - 1):
        path.write_text(filled(FILLERS["comment holding /*"], gap))
        try:
            same = all(without_timings(read(str(path))) == plain_readings[reader] for reader, read in (
                ("index", core.index_ifc), ("extract_all", core.extract_all),
                ("ids", lambda p: core.validate_ids(p, [PLACED_IDS]))))
        except core.BrenlowError:
            same = False
        if not same:
            wrong.append(" ".join(t for t, _ in TOKENS[max(0, gap - 3):gap + 1]) + " <here> " + TOKENS[gap + 1][0])
    assert not wrong


# ---- String directives -------------------------------------------------------------------------

# Strings as written and their texts: \N\ and \F\ add nothing, \PA\ .. \PI\ select the ISO 8859
# part of the \S\ escapes that follow (part 1 again in every new string).
DIRECTIVES = [
    (r"'a\N\b'", "ab"),
    (r"'a\F\b'", "ab"),
    (r"'a\N\\S\'b'", "a\u00a7b"),  # \N\ ends before \S\: the quote is the escape's
    (r"'\F\\S\''", "\u00a7"),
    (r"'\PE\\S\D'", "\u0424"),  # Cyrillic
    (r"'\PE\\S\D\PA\\S\D'", "\u0424\u00c4"),
    (r"'\PG\\S\a\PH\\S\`'", "\u03b1\u05d0"),  # Greek, Hebrew
    (r"'\PE\\S\''", "\u0407"),
    (r"'\PE\\X\C4'", "\u00c4"),  # \X\ is part 1 whatever the page
    (r"'\S\D'", "\u00c4"),
]


def test_string_directives_decode_in_every_reader(tmp_path):
    guids = [f"00000000000000000000{k:02d}" for k in range(len(DIRECTIVES))]
    records = []
    for k, (written, _) in enumerate(DIRECTIVES):
        # A quote after each string: a string ended early would pair every later quote wrongly.
        records.append(f"#{k + 1}=IFCWALL('{guids[k]}',$,{written},'x',$,$,$,$,$);")
        records.append(f"#{k + 101}=IFCPROPERTYSINGLEVALUE('P{k}',$,IFCLABEL({written}),$);")
    props = ",".join(f"#{k + 101}" for k in range(len(DIRECTIVES)))
    walls = ",".join(f"#{k + 1}" for k in range(len(DIRECTIVES)))
    records += [f"#200=IFCPROPERTYSET('0000000000000000000P00',$,'Pset_X',$,({props}));",
                f"#201=IFCRELDEFINESBYPROPERTIES('0000000000000000000R00',$,$,$,({walls}),#200);"]
    path = model(tmp_path, records)
    want = {g: text for g, (_, text) in zip(guids, DIRECTIVES)}

    p = core.index_ifc(path)["products"]
    assert dict(zip(p["guid"], p["name"])) == want
    rows = core.extract_psets(path)
    assert {n: v for g, n, v in zip(rows["guid"], rows["prop_name"], rows["value"]) if g == guids[0]} == {
        f"P{k}": text for k, (_, text) in enumerate(DIRECTIVES)}

    named = spec("named", [entity("IFCWALL")], [attribute("Name", want[guids[4]])])
    r = core.validate_ids(path, [ids_doc([named])])
    assert [s for s, status in zip(r["elements"]["step_id"], r["elements"]["status"]) if status == "pass"] == [5]

    out = core.mutate_ifc(path, [{"op": "rename", "guid": guids[0], "name": "x"}])["bytes"]
    (tmp_path / "o.ifc").write_bytes(out)
    p = core.index_ifc(str(tmp_path / "o.ifc"))["products"]
    assert dict(zip(p["guid"], p["name"])) == {**want, guids[0]: "x"}


def test_committed_iso8859_tables_are_regenerated_byte_for_byte(tmp_path):
    repo = pathlib.Path(__file__).resolve().parent.parent
    out = tmp_path / "parts.inc"
    subprocess.run([sys.executable, str(repo / "tools" / "gen_iso8859_parts.py"), "--out", str(out)], check=True)
    assert out.read_bytes() == (repo / "core" / "src" / "iso8859_parts.inc").read_bytes()
