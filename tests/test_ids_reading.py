"""_ids_canonical_json end to end: real documents, encodings, and the IDS exception classes."""
import json

import pytest

import brenlow._core as core

IDS_NS = "http://standards.buildingsmart.org/IDS"


def ids_doc(spec_body, version="IFC4"):
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<ids xmlns="{IDS_NS}" xmlns:xs="http://www.w3.org/2001/XMLSchema">\n'
            f'<info><title>t</title></info>\n<specifications>\n'
            f'<specification name="s" ifcVersion="{version}">\n{spec_body}\n</specification>\n'
            f'</specifications>\n</ids>\n').encode()


WALLS = ('<applicability><entity><name><simpleValue>IFCWALL</simpleValue></name></entity>'
         '</applicability><requirements><attribute><name><simpleValue>Name</simpleValue></name>'
         '</attribute></requirements>')


def test_shared_documents_are_deterministic_across_encodings(testdata):
    docs = sorted((testdata / "ids").glob("*.ids"))
    assert docs
    for path in docs:
        raw = path.read_bytes()
        text = core._ids_canonical_json(raw)
        value = json.loads(text)
        assert value["schema"] == "brenlow.ids.canonical/1"
        assert set(value) >= {"info", "specifications"}
        assert core._ids_canonical_json(bytearray(raw)) == text
        decoded = raw.decode("utf-8")
        for enc in ("utf-16", "utf-16-le", "utf-16-be"):
            data = decoded.encode(enc)
            if enc != "utf-16":
                data = ("\ufeff".encode(enc)) + data
            assert core._ids_canonical_json(data) == text, (path.name, enc)


def test_canonical_json_is_compact_and_sorted():
    text = core._ids_canonical_json(ids_doc(WALLS))
    value = json.loads(text)
    assert json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False) == text
    assert core._ids_canonical_json(list(ids_doc(WALLS))) == text  # a sequence of ints


def test_invalid_document_raises_with_path_and_line():
    with pytest.raises(core.IdsInvalidError) as e:
        core._ids_canonical_json(b"<ids/>")
    assert isinstance(e.value, core.BrenlowError)
    assert e.value.path == "/ids" and e.value.line == 1
    assert str(e.value).startswith("invalid IDS at /ids (line 1): ")


def test_entity_expansion_is_refused_before_expanding():
    bomb = '<?xml version="1.0"?>\n<!DOCTYPE ids [\n<!ENTITY l0 "ha">\n'
    for i in range(1, 10):
        bomb += f'<!ENTITY l{i} "' + f"&l{i - 1};" * 10 + '">\n'
    bomb += f']>\n<ids xmlns="{IDS_NS}">&l9;</ids>\n'
    with pytest.raises(core.IdsInvalidError) as e:
        core._ids_canonical_json(bomb.encode())
    assert "DTD" in str(e.value) and e.value.line == 2


def test_unsupported_feature_carries_its_name():
    doc = b'<?xml version="1.0" encoding="ISO-8859-1"?><ids>\xe9</ids>'
    with pytest.raises(core.IdsUnsupportedError) as e:
        core._ids_canonical_json(doc)
    assert e.value.feature == "xml-encoding:ISO-8859-1"
    assert e.value.spec_index is None
    assert str(e.value) == ("unsupported IDS feature 'xml-encoding:ISO-8859-1'; brenlow does not "
                            "implement it \u2014 use IfcTester (the reference implementation) for this IDS")
