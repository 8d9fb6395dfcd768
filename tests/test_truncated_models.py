"""A DATA section that reaches the end of the model's bytes without ENDSEC (outside strings and
comments), that another DATA section follows, whose marker is missing, malformed or inside the
HEADER, or whose records a stray byte interrupts, is refused by every function that reads or edits
a model, rather than read as a model with fewer records; the refusal says which, in the same words
everywhere. A DATA marker that names its section is read as the plain one."""
import zipfile

import pytest

import brenlow._core as core

HEAD = ("ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\n"
        "FILE_NAME('m.ifc','',(''),(''),'','','');\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n")
WALL = "#1=IFCWALL('0000000000000000000W01',$,'a',$,$,$,$,$,$);\n"
WALL2 = "#2=IFCWALL('0000000000000000000W02',$,'b',$,$,$,$,$,$);\n"
TRAILER = "END-ISO-10303-21;\n"

# Each ends with the trailer that plain files must carry, so that only the DATA scan can tell.
CUT = {
    "cut mid-record, trailer appended": HEAD + WALL + "#2=IFCWALL('0000000000000000000W02',$,\n" + TRAILER,
    "cut inside a comment": HEAD + WALL + "/* written by\n" + TRAILER,
    "a stray comment opener": HEAD + WALL + "/*\n" + WALL2 + "ENDSEC;\n" + TRAILER,
}
IDS = (b'<?xml version="1.0" encoding="UTF-8"?><ids:ids xmlns:ids="http://standards.buildingsmart.org/IDS"'
       b' xmlns:xs="http://www.w3.org/2001/XMLSchema"><ids:info><ids:title>t</ids:title></ids:info>'
       b'<ids:specifications><ids:specification name="w" ifcVersion="IFC4"><ids:applicability>'
       b'<ids:entity><ids:name><ids:simpleValue>IFCWALL</ids:simpleValue></ids:name></ids:entity>'
       b'</ids:applicability></ids:specification></ids:specifications></ids:ids>')

# Every function that reads a model from a path, called as simply as it can be.
CALLS = {
    "index_ifc": lambda p: core.index_ifc(p),
    "extract_all": lambda p: core.extract_all(p),
    "extract_materials": lambda p: core.extract_materials(p),
    "extract_mesh_one": lambda p: core.extract_mesh_one(p, "0000000000000000000W01"),
    "extract_meshes": lambda p: core.extract_meshes(p),
    "sample_point_cloud": lambda p: core.sample_point_cloud(p, 1.0, 1),
    "iter_point_cloud": lambda p: list(core.iter_point_cloud(p, 1.0, 1)),
    "validate_ids": lambda p: core.validate_ids(p, [IDS]),
    "mutate_ifc": lambda p: core.mutate_ifc(p, []),
    "subset_ifc": lambda p: core.subset_ifc(p, ["0000000000000000000W01"]),
    "hotswap_ifc": lambda p: core.hotswap_ifc(p, "0000000000000000000W01", [[0, 0, 0], [1, 0, 0], [0, 1, 0]],
                                              [[0, 1, 2]]),
}


def _ifczip(path, member_text):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("m.ifc", member_text)
    return str(path)


@pytest.fixture(params=list(CUT) + ["ifczip member cut at a record boundary"])
def cut_model(request, tmp_path):
    if request.param in CUT:
        path = tmp_path / "cut.ifc"
        path.write_text(CUT[request.param])
        return str(path), len(CUT[request.param].encode())
    text = HEAD + WALL + WALL2
    return _ifczip(tmp_path / "cut.ifczip", text), len(text)


@pytest.mark.parametrize("fn", CALLS)
def test_every_reader_and_editor_refuses_a_section_without_endsec(cut_model, fn):
    path, size = cut_model
    reason = (f"DATA section reaches the end of the model's bytes (offset {size}) without `ENDSEC` — "
              "the model is truncated and records may be missing")
    with pytest.raises(core.BrenlowError) as e:
        CALLS[fn](path)
    if fn == "validate_ids":
        assert str(e.value).startswith(f"IFC cannot be validated: refusing a truncated IFC: {reason}")
    else:
        assert str(e.value).startswith(f"brenlow: refusing a truncated IFC ({path}): {reason}")


def test_endsec_in_any_case_where_a_record_starts_still_closes_the_section(tmp_path):
    # Lower-case endsec ends the scan; the editors keep what follows with the last record.
    path = tmp_path / "m.ifc"
    text = HEAD + WALL + "endsec;\n" + TRAILER
    path.write_text(text)
    assert core.index_ifc(str(path))["products"]["step_id"] == [1]
    assert core.mutate_ifc(str(path), [])["bytes"] == text.encode()


def test_every_reader_and_editor_refuses_a_second_data_section(tmp_path):
    for second in ["DATA;", "/* more */ data ( 'more' , ( 'IFC4' ) ) ;"]:
        text = HEAD + WALL + "ENDSEC;\n" + second + "\n" + WALL2 + "ENDSEC;\n" + TRAILER
        path = tmp_path / "two.ifc"
        path.write_text(text)
        offset = text.lower().index("data", len(HEAD + WALL + "ENDSEC;"))
        reason = f"a second DATA section starts at byte offset {offset}: a model written in several DATA sections"
        for fn, call in CALLS.items():
            with pytest.raises(core.BrenlowError) as e:
                call(str(path))
            prefix = ("IFC cannot be validated: refusing an IFC in several DATA sections: " if fn == "validate_ids"
                      else f"brenlow: refusing an IFC in several DATA sections ({path}): ")
            assert str(e.value).startswith(prefix + reason), (fn, second)


# A DATA marker that does not open the section: what follows the keyword, and what is wrong.
MALFORMED = {
    "no ; after the named marker": ("DATA('x',('IFC4'))\n", "found '#' (0x23) at byte offset {next} where the `;` "
                                    "that ends it was expected"),
    "no ; after the keyword": ("data /* x */\n", "found '#' (0x23) at byte offset {next} where the `;`"),
    "a list left open": ("DATA('x',('IFC4');\n", "the list that opens at byte offset {list} is not closed before "
                         "the `;` at byte offset {semi}"),
}


@pytest.mark.parametrize("case", MALFORMED)
def test_every_reader_and_editor_names_a_malformed_data_marker(tmp_path, case):
    marker, what = MALFORMED[case]
    head = HEAD.replace("DATA;\n", "")
    text = head + marker + WALL + WALL2 + "ENDSEC;\n" + TRAILER
    path = tmp_path / "m.ifc"
    path.write_text(text)
    at = {"next": len(head + marker), "list": len(head) + marker.find("("), "semi": len(head) + marker.find(";")}
    reason = (f"the DATA section marker at byte offset {len(head)} is malformed: {what.format(**at)}")
    for fn, call in CALLS.items():
        with pytest.raises(core.BrenlowError) as e:
            call(str(path))
        prefix = ("IFC cannot be validated: refusing a malformed IFC: " if fn == "validate_ids"
                  else f"brenlow: refusing a malformed IFC ({path}): ")
        assert str(e.value).startswith(prefix + reason), fn


def _stopped(text, at):
    b = text[at]
    return (f"DATA section record stream stopped at byte offset {at}: found '{b}' (0x{ord(b):02X}) where a record "
            "(`#`) or `ENDSEC` was expected. Every entity after this offset was NOT parsed — the model is truncated "
            "(a doubled `;;` or a stray byte written mid-stream is the usual cause).")


def _misplaced(text):
    return (f"the DATA section marker at byte offset {text.index('DATA')} is misplaced: it stands inside the HEADER "
            f"section, which opens at byte offset {text.index('HEADER')} and is closed by the `ENDSEC` at byte offset "
            f"{text.index('ENDSEC')}. The DATA section opens after the HEADER section closes; with its marker inside "
            "the HEADER it cannot be located, and its records are not read.")


def _outside(text, first, count):
    return (f"a record stands outside the DATA section at byte offset {first} ({count} record"
            f"{'s' if count > 1 else ''} outside it in all): the records of a model are read only between its DATA "
            "section's marker and the `ENDSEC` that closes the section, and a model read without them would leave them "
            "out of every result and every edit.")


def _no_close(text, what, record="#1="):
    return (f"DATA section record starting at byte offset {text.index(record)} does not close as a record: {what}. "
            "Every entity from this offset on was NOT parsed — the model is malformed.")


def _text_after(text, tail):
    at = text.index(tail) + 2  # the byte after "$)"
    shown = "'\\''" if text[at] == "'" else f"'{text[at]}'"
    return _no_close(text, f"found {shown} (0x{ord(text[at]):02X}) at byte offset {at} after the `)` that closes its "
                           "list, where only blanks and comments may stand before its `;`")


def _list_open(text, opening):
    return _no_close(text, f"the list that opens at byte offset {text.index(opening)} is not closed before the `;` at "
                           f"byte offset {text.index(';', text.index('#1='))}, and a `;` inside a list ends no record")


def _stray_quote(text, before, record="#1="):
    return _no_close(text, f"a quote at byte offset {text.index(before) + len(before)} follows the `)` that closes a "
                           "list, where only a `,` or a `)` may follow", record)


def _no_parameter(text, before, quote):
    q = text.index(before + quote) + len(before)
    b = text[q - 1]
    return _no_close(text, f"a quote at byte offset {q} follows '{b}' (0x{ord(b):02X}) at byte offset {q - 1}, where "
                           "no parameter begins: a string begins only after a `(` or a `,`")


def _after_string(text, opening, after):
    o = text.index(opening)
    at = text.index(after, o + len(opening))
    return _no_close(text, f"the string that opens at byte offset {o} runs on over the `;` at byte offset "
                           f"{text.index(';', o)} and is followed by '{text[at]}' (0x{ord(text[at]):02X}) at byte offset "
                           f"{at}, where only a `,` or a `)` may follow it (a doubled quote or a `\\S\\` escape may have "
                           "left it open)")


def _unterminated(text, record):
    return (f"DATA section record starting at byte offset {text.index(record)} has no terminating `;` before the end of "
            "the section — the model is truncated at that record.")


def _first_wall(last, later=None):
    """The model with the first wall's last attribute written as `last`, the later records after it."""
    return HEAD + WALL.replace("$);", last + ");") + (LATER if later is None else later) + "ENDSEC;\n" + TRAILER


# A quote where no parameter begins, in the first wall's last attribute (what stands before it, then
# the quote): read as a string, it would take the later records as text of the wall.
NO_PARAMETER = {
    "after $": ("$", "'"), "after a number": ("1.", "'"), "after a reference": ("#4", "'"), "after a #": ("#", "'0'"),
    "after an enumeration": (".T.", "'"), "after a keyword": ("IFCLABEL", "'x'"),
    "inside a binary": ('"0F', "'0\""), "inside an enumeration": (".BO", "'TH."),
    "inside a list": ("(1.,2.", "')"),
}

# A quote after a record's ')' that a quote in a later comment closes: read as a string, it would take
# the records between (the second wall, its property set) as text of the first.
PSET = ("#3=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('EI60'),$);\n"
        "#4=IFCPROPERTYSET('0000000000000000000P04',$,'Pset_WallCommon',$,(#3));\n"
        "#5=IFCRELDEFINESBYPROPERTIES('0000000000000000000R05',$,$,$,(#1,#2),#4);\n")
# What follows the first wall: records whose quotes pair with a quote left open in it, up to the
# quote in the slab's comment.
LATER = WALL2 + PSET + "#6=IFCSLAB('0000000000000000000S06',$,'s',$,$,$,$,$,$ /* the slab's */);\n"
SWALLOWED = WALL.replace("$);", "$)';") + LATER
# Records written before the DATA marker, or after the section's ENDSEC: no reader reads them.
BEFORE_DATA = HEAD.replace("DATA;\n", "") + WALL + PSET + "DATA;\n" + WALL2 + "ENDSEC;\n" + TRAILER

NO_MARKER = ("no `DATA;` section marker found — scanning from byte 0. If this is an IFC file it is malformed or "
             "truncated in its header; entity coverage is not trustworthy.")
RECORDS = WALL + WALL2 + "ENDSEC;\n" + TRAILER
# Models that no reader reads whole: the words of the refusal, and its reason from the model's text.
UNREADABLE = {
    "no DATA marker": (HEAD.replace("DATA;\n", "") + RECORDS, "a truncated IFC", lambda t: NO_MARKER),
    "no DATA keyword before its ;": (HEAD.replace("DATA;", ";") + RECORDS, "a truncated IFC", lambda t: NO_MARKER),
    "a stray ; after the marker": (HEAD.replace("DATA;", "DATA;;") + RECORDS, "a truncated IFC",
                                   lambda t: _stopped(t, t.index(";;") + 1)),
    "DATA inside the HEADER": (HEAD.replace("HEADER;\n", "HEADER;\nDATA;\n") + RECORDS, "a malformed IFC", _misplaced),
    "DATA inside the HEADER, after its entries": (HEAD.replace("ENDSEC;", "DATA;\nENDSEC;") + RECORDS,
                                                  "a malformed IFC", _misplaced),
    # What follows the end of the file is no part of the model, a DATA section there included.
    "a DATA section only after the end of the file": (
        HEAD.replace("DATA;\n", "") + WALL + "ENDSEC;\n" + TRAILER + "DATA;\n" + WALL2 + "ENDSEC;\n" + TRAILER,
        "a truncated IFC", lambda t: NO_MARKER),
    "a malformed DATA marker only after the end of the file": (
        HEAD.replace("DATA;\n", "") + WALL + "ENDSEC;\n" + TRAILER + "DATA\n" + WALL2 + "ENDSEC;\n" + TRAILER,
        "a truncated IFC", lambda t: NO_MARKER),
    "a stray byte between two records": (HEAD + WALL + "x\n" + RECORDS.replace(WALL, ""), "a truncated IFC",
                                         lambda t: _stopped(t, t.index("x\n#2"))),
    "a record cut before ENDSEC": (HEAD + WALL + "#2=IFCWALL('0000000000000000000W02',$,\nENDSEC;\n" + TRAILER,
                                   "a truncated IFC",
                                   lambda t: f"DATA section record starting at byte offset {t.index('#2')} has no "
                                   "terminating `;` before the end of the section — the model is truncated at that "
                                   "record."),
    "an = inside an enumeration of a complex instance": (
        HEAD + WALL + "#3=(A(.X=Y.)B());\n" + RECORDS.replace(WALL, ""), "a truncated IFC",
        lambda t: f"DATA section record starting at byte offset {t.index('#3')} holds an `=` inside an enumeration "
        f"(`=` at byte offset {t.index('.X=') + 2}), which an enumeration (`.NAME.`) never holds. Every entity from "
        "this offset on was NOT parsed — the model is truncated."),
    "a quote after a record's closing parenthesis": (HEAD + SWALLOWED + "ENDSEC;\n" + TRAILER, "a malformed IFC",
                                                     lambda t: _text_after(t, "$)';")),
    "a quote after a record's closing parenthesis that no later quote closes": (
        HEAD + WALL.replace("$);", "$)';") + RECORDS.replace(WALL, ""), "a malformed IFC",
        lambda t: _text_after(t, "$)';")),
    "a quote after a comma after a record's closing parenthesis": (
        HEAD + SWALLOWED.replace(")';", "),';") + "ENDSEC;\n" + TRAILER, "a malformed IFC",
        lambda t: _text_after(t, "$),';")),
    "a list after a record's closing parenthesis": (HEAD + WALL.replace("$);", "$)(1);") + RECORDS.replace(WALL, ""),
                                                    "a malformed IFC", lambda t: _text_after(t, "$)(1);")),
    # A ';' met while a list is still open ends no record: the relation would lose its objects.
    "a list left open": (
        HEAD + "#1=IFCRELDEFINESBYPROPERTIES(('0000000000000000000R05',$,$,$,(#2,#3),#4);\n" + WALL2 +
        PSET.replace("(#1,#2)", "(#2)") + "ENDSEC;\n" + TRAILER, "a malformed IFC",
        lambda t: _list_open(t, "(('0000000000000000000R05'")),
    # The same, and a quote after the inner list that a quote in a later comment closes: read as a
    # string it would take every record up to that comment as text of this one.
    "a list left open, a quote after it": (
        HEAD + SWALLOWED.replace("IFCWALL('", "IFCWALL(('", 1) + "ENDSEC;\n" + TRAILER, "a malformed IFC",
        lambda t: _stray_quote(t, "$)")),
    # A closed string after a list: the quotes after it are not paired as strings in search of ENDSEC.
    "a closed string after a list": (_first_wall("(1.,2.)'x'", WALL2), "a malformed IFC",
                                     lambda t: _stray_quote(t, "2.)")),
    "a closed string after a typed value": (_first_wall("IFCLABEL('v')'x'", WALL2), "a malformed IFC",
                                            lambda t: _stray_quote(t, "('v')")),
    "a closed string after a list in a complex instance": (
        HEAD + "#7=(IFCA((1.,2.)'x')IFCB());\n" + WALL + WALL2 + "ENDSEC;\n" + TRAILER, "a malformed IFC",
        lambda t: _stray_quote(t, "2.)", "#7=")),
    # Strings left open by a doubled quote or a \S\ escape run on to a later quote; what follows it
    # tells them, the quote in a later comment included.
    "a string left open by a doubled quote": (_first_wall("'a''"), "a malformed IFC",
                                              lambda t: _after_string(t, "'a''", "0000000000000000000W02")),
    "a string left open by an escape": (HEAD + WALL.replace("'a'", r"'\S\'") + LATER + "ENDSEC;\n" + TRAILER,
                                        "a malformed IFC", lambda t: _after_string(t, "'\\S", "0000000000000000000W02")),
    "a string left open up to a quote in a later comment": (
        HEAD + WALL.replace("'a'", "'a''") + "#2=IFCCARTESIANPOINT((0.,0.,0.));\n#3=IFCLOCALPLACEMENT($,#2 /* it's */);\n"
        "ENDSEC;\n" + TRAILER, "a malformed IFC", lambda t: _after_string(t, "'a''", "s */")),
    # The section's ENDSEC right after a record's ')': the last record has no ';'.
    "a last record without its ;": (HEAD + WALL + WALL2.replace(");", ")") + "ENDSEC;\n" + TRAILER, "a truncated IFC",
                                    lambda t: _unterminated(t, "#2=")),
    "a last complex instance without its ;": (HEAD + WALL + "#7=(IFCA()IFCB())\nENDSEC;\n" + TRAILER,
                                              "a truncated IFC", lambda t: _unterminated(t, "#7=")),
    **{f"a quote {case}": (_first_wall(before + quote), "a malformed IFC",
                           lambda t, before=before, quote=quote: _no_parameter(t, before, quote))
       for case, (before, quote) in NO_PARAMETER.items()},
    "records before the DATA marker": (BEFORE_DATA, "a malformed IFC", lambda t: _outside(t, t.index("#1="), 4)),
    "a record after the section's ENDSEC": (HEAD + WALL + "ENDSEC;\n" + WALL2 + TRAILER, "a malformed IFC",
                                            lambda t: _outside(t, t.index("#2="), 1)),
    "a record after a lower-case endsec": (HEAD + WALL + "endsec;\n" + WALL2 + "ENDSEC;\n" + TRAILER,
                                           "a malformed IFC", lambda t: _outside(t, t.index("#2="), 1)),
}


@pytest.mark.parametrize("case", UNREADABLE)
def test_readers_and_editors_refuse_an_unreadable_data_section_in_the_same_words(tmp_path, case):
    text, words, reason = UNREADABLE[case]
    path = tmp_path / "m.ifc"
    path.write_text(text)
    for fn, call in CALLS.items():
        with pytest.raises(core.BrenlowError) as e:
            call(str(path))
        want = (f"IFC cannot be validated: refusing {words}: " if fn == "validate_ids"
                else f"brenlow: refusing {words} ({path}): ") + reason(text)
        assert str(e.value) == want, fn


def test_bundle_refuses_records_outside_the_data_section_and_a_record_run_on_by_a_stray_quote(tmp_path):
    for text, words, reason in (UNREADABLE["records before the DATA marker"],
                                UNREADABLE["a quote after a record's closing parenthesis"]):
        path = tmp_path / "m.ifc"
        path.write_text(text)
        with pytest.raises(core.BrenlowError) as e:
            core.bundle(str(path), str(tmp_path / "out"))
        assert str(e.value) == f"brenlow: refusing to bundle {words} ({path}): {reason(text)}"
        assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("marker", [
    "DATA('main',('IFC4'));",
    "data /* c */ ( 'a;)''b' , ( 'IFC4' ) , $ ) /* c */ ;",
])
def test_a_data_marker_that_names_its_section_reads_as_the_plain_one(tmp_path, marker):
    def readings(text):
        path = tmp_path / "m.ifc"
        path.write_text(text)
        p = str(path)
        index = {k: v for k, v in core.index_ifc(p).items() if not k.endswith("_ms") and k != "size_bytes"}
        renamed = core.mutate_ifc(p, [{"op": "rename", "guid": "0000000000000000000W02", "name": "n"}])["bytes"]
        return index, core.extract_all(p)["psets"], renamed, core.subset_ifc(p, ["0000000000000000000W01"])["bytes"]

    plain = HEAD + WALL + WALL2 + "ENDSEC;\n" + TRAILER
    index, psets, renamed, subset = readings(plain.replace("DATA;", marker))
    want = readings(plain)
    assert index["products"]["guid"] == ["0000000000000000000W01", "0000000000000000000W02"]
    assert (index, psets) == want[:2]
    assert renamed == want[2].replace(b"DATA;", marker.encode(), 1)
    assert subset == want[3].replace(b"DATA;", marker.encode(), 1)


@pytest.mark.parametrize("fn", [f for f in CALLS if f != "validate_ids"])
def test_a_data_marker_before_the_header_is_named_as_misplaced(tmp_path, fn):
    text = "ISO-10303-21;\nDATA;\n" + HEAD[len("ISO-10303-21;\n"):-len("DATA;\n")] + WALL + "ENDSEC;\n" + TRAILER
    path = tmp_path / "m.ifc"
    path.write_text(text)
    reason = (f"the DATA section marker at byte offset 14 is misplaced: it stands before the HEADER section, "
              f"which opens at byte offset 20.")
    with pytest.raises(core.BrenlowError) as e:
        CALLS[fn](str(path))
    assert reason in str(e.value) and "found 'H'" not in str(e.value)


def test_validate_ids_says_an_open_quote_hides_the_schema(tmp_path):
    path = tmp_path / "m.ifc"
    path.write_text(HEAD.replace("FILE_NAME('m.ifc'", "FILE_NAME('m'.ifc'") + WALL + "ENDSEC;\n" + TRAILER)
    with pytest.raises(core.BrenlowError, match="FILE_SCHEMA cannot be read: a quote left open before it"):
        core.validate_ids(str(path), [IDS])
