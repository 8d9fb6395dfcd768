"""Strings and comments are read by one rule wherever a model is read or edited: the character
after a \\S\\ escape belongs to the escape, a quote included, and a comment may stand wherever
blanks may (between a record's id, "=" and keyword, and beside a GlobalId)."""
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
