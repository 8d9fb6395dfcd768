"""validate_ids against IfcTester, specification by specification.

Every IDS document of the shared test data, and the mixed document of ids_fixtures.py (every
facet type, every cardinality), is validated against its own model and against the other shared
models, by validate_ids (with the IfcTester-shaped JSON) and by IfcTester. Per specification the
status and the sets of applicable and failing elements must agree; so must the JSON reports'
keys and their order, the facet labels, values, metadata and descriptions, and the failure
sentences.

IfcTester runs in a subprocess (this file run as a script prints what it reports as JSON), so the
two libraries never share a process.

Where brenlow departs from IfcTester on purpose, the case is excused here by name:
- a specification brenlow reports "unsupported" (a measure whose unit the model does not
  declare) is not compared, nor is one on which IfcTester itself raises;
- a document that brenlow refuses outright for a model (an entity or attribute name the model's
  schema does not have) is not compared;
- a spatial container is an element's own IfcRelContainedInSpatialStructure or, for a part of
  an aggregate, that of its nearest whole that has one: IfcTester also lends an opening the
  container of the element it voids; and with a partOf facet first in the applicability
  IfcTester leaves aggregate wholes out of its candidates. Those elements are left out of
  containment specifications;
- a failure sentence that shows a reference (brenlow: #n) or a set of material texts (brenlow:
  sorted) is not compared.
"""
import json
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve()


# ---- the peer side (runs in the subprocess) ---------------------------------------------------

def peer_report(ids_path, model_path):
    import ifcopenshell
    from ifctester import ids as ids_mod

    document = ids_mod.open(str(ids_path))
    model = ifcopenshell.open(str(model_path))
    specs = []
    for spec in document.specifications:
        # Specification by specification, so that one that IfcTester cannot evaluate on this
        # model (it raises) does not hide the others.
        try:
            spec.validate(model)
        except Exception as e:  # noqa: BLE001 - the peer's own failure, reported as such
            specs.append({"name": spec.name, "peer_error": f"{type(e).__name__}: {e}"})
            continue
        failed = set()
        for req in spec.requirements:
            for f in req.failures:
                failed.add(f["element"].id())
        applicable = sorted({e.id() for e in spec.applicable_entities})
        specs.append({
            "name": spec.name,
            "status": spec.status,
            "cardinality": "prohibited" if spec.maxOccurs == 0 else
                           ("optional" if spec.minOccurs == 0 else "required"),
            "applicable": applicable,
            "failed": sorted(failed),
        })
    import ifcopenshell.util.element as element
    indirect, wholes = [], []
    for e in model.by_type("IfcProduct"):
        if (element.get_container(e, should_get_direct=True) is None and element.get_container(e)
                and element.get_aggregate(e) is None):
            indirect.append(e.id())
        if getattr(e, "IsDecomposedBy", None):
            wholes.append(e.id())
    try:
        from ifctester import reporter
        rep = reporter.Json(document)
        rep.report()
        report = json.loads(rep.to_string())
    except Exception:  # noqa: BLE001 - no JSON from the peer: only the verdicts are compared
        report = None
    json.dump({"specs": specs, "indirect_container": indirect, "wholes": wholes, "json": report},
              sys.stdout)


# ---- the comparison --------------------------------------------------------------------------

def _testdata():
    from conftest import TESTDATA
    return TESTDATA


def _pairs():
    data = _testdata()
    if not data.is_dir():
        return []
    ids_files = [p.name for p in sorted((data / "ids").glob("*.ids"))] + ["mixed"]
    models = [data / "ids" / "IDS_wooden-windows_IFC.ifc"] + sorted((data / "ifc").glob("*.ifc"))
    return [(i, m) for i in ids_files for m in models]


def _ids_file(name, tmp_path):
    """The IDS document's path: a shared file, or the mixed document written out."""
    if name != "mixed":
        return _testdata() / "ids" / name
    from ids_fixtures import mixed_ids
    path = tmp_path / "mixed.ids"
    path.write_bytes(mixed_ids())
    return path


@pytest.fixture(scope="module")
def peer_available():
    try:
        import ifcopenshell  # noqa: F401
        import ifctester  # noqa: F401
    except ImportError:
        pytest.skip("ifctester is not installed")


def _peer(ids_path, model_path):
    r = subprocess.run([sys.executable, str(HERE), "peer", str(ids_path), str(model_path)],
                       capture_output=True, text=True, timeout=900)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout)


def _ours(core, ids_path, model_path):
    r = core.validate_ids(str(model_path), [ids_path.read_bytes()], on_unsupported="mark",
                          ifctester_json=True)
    specs, el = r["specs"], r["elements"]
    out = []
    for k in range(len(specs["name"])):
        rows = [i for i, s in enumerate(el["spec_index"]) if s == specs["spec_index"][k]]
        out.append({
            "name": specs["name"][k],
            "status": specs["status"][k],
            "applicable": sorted(el["step_id"][i] for i in rows),
            "failed": sorted(el["step_id"][i] for i in rows if el["status"][i] == "fail"),
        })
    return out, json.loads(r["ifctester_json"][0])


@pytest.mark.parametrize("ids_name,model_path", _pairs(),
                         ids=lambda p: p.name if isinstance(p, pathlib.Path) else str(p))
def test_agrees_with_ifctester(core, peer_available, ids_name, model_path, tmp_path):
    import brenlow._core as c
    ids_path = _ids_file(ids_name, tmp_path)
    try:
        ours, doc = _ours(core, ids_path, model_path)
    except c.IdsInvalidError as e:
        pytest.skip(f"brenlow refuses this document for this model: {e}")
    peer = _peer(ids_path, model_path)
    theirs = peer["specs"]
    assert [s["name"] for s in ours] == [s["name"] for s in theirs]
    problems = []
    for k, (a, b) in enumerate(zip(ours, theirs)):
        if a["status"] == "unsupported" or "peer_error" in b:
            continue
        js = doc["specifications"][k]
        status = {"pass": True, "fail": False}.get(a["status"])
        # The JSON report says the same as the columns.
        assert js["status"] == status
        assert sorted(e["id"] for e in js["applicable_entities"]) == a["applicable"]

        excused = set()
        if "IFCRELCONTAINEDINSPATIALSTRUCTURE" in json.dumps(js):
            # IfcTester also lends an element that is no aggregate part (an opening) the
            # container of the element it voids.
            excused |= set(peer["indirect_container"])
            if not js["applicability"][0].startswith("All "):
                # With a partOf facet first, IfcTester's candidates leave out aggregate wholes
                # (it finds the same whole applicable when an entity facet comes first).
                excused |= set(peer["wholes"])
        where = f"spec {k} {a['name']!r}"
        ours_app = sorted(set(a["applicable"]) - excused)
        theirs_app = sorted(set(b["applicable"]) - excused)
        if ours_app != theirs_app:
            problems.append(f"{where}: applicable {ours_app[:10]} vs {theirs_app[:10]}")
            continue
        # A prohibited specification fails every applicable entity; IfcTester checks nothing
        # on them and reports no per-requirement failure.
        ours_failed = sorted(set(a["failed"]) - excused)
        theirs_failed = sorted(set(b["failed"]) - excused)
        if b["cardinality"] != "prohibited" and ours_failed != theirs_failed:
            problems.append(f"{where}: failed {ours_failed[:10]} vs {theirs_failed[:10]}")
        raw_same = a["applicable"] == b["applicable"] and (
            b["cardinality"] == "prohibited" or a["failed"] == b["failed"])
        if raw_same and status != b["status"]:
            problems.append(f"{where}: status {a['status']} vs {b['status']}")
    if peer["json"]:
        problems += _json_differences(doc, peer["json"], theirs)
    assert not problems, "\n".join(problems)


def test_parts_of_aggregates_agree_with_ifctester(core, peer_available, tmp_path):
    from ids_fixtures import aggregate_parts_records, beams_in_storey_ids, step_model
    model_path = tmp_path / "parts.ifc"
    model_path.write_bytes(step_model(aggregate_parts_records(cycle=False)))
    ids_path = tmp_path / "parts.ids"
    ids_path.write_bytes(beams_in_storey_ids())
    ours, _ = _ours(core, ids_path, model_path)
    theirs = _peer(ids_path, model_path)["specs"]
    assert [(s["applicable"], s["failed"]) for s in ours] == [(s["applicable"], s["failed"]) for s in theirs]
    assert ours[0]["failed"] == [31]


# Texts where the two reports differ on purpose: a reference is shown as #n (IfcTester prints
# the whole record), and a set of material texts is sorted (IfcTester's follows Python's set
# order).
def _comparable_reason(text):
    return '"#' not in text and '"{' not in text


def _json_differences(ours, theirs, peer_specs):
    """The texts, counters and key order of the two JSON reports, where both evaluated."""
    out = []
    keys = [k for k in theirs]
    if [k for k in ours if not k.startswith("brenlow_")] != keys:
        out.append(f"document keys {list(ours)} vs {keys}")
    for k, (a, b) in enumerate(zip(ours["specifications"], theirs["specifications"])):
        if a["brenlow_status"] == "unsupported" or "peer_error" in peer_specs[k]:
            continue
        if [x for x in a if not x.startswith("brenlow_")] != list(b):
            out.append(f"spec {k} keys {list(a)} vs {list(b)}")
        for key in ("name", "description", "instructions", "cardinality", "applicability"):
            if a[key] != b[key]:
                out.append(f"spec {k} {key}: {a[key]!r} vs {b[key]!r}")
        for r, (ra, rb) in enumerate(zip(a["requirements"], b["requirements"])):
            if list(ra) != list(rb):
                out.append(f"spec {k} requirement {r} keys {list(ra)} vs {list(rb)}")
            for key in ("facet_type", "metadata", "label", "value", "description"):
                if ra[key] != rb[key]:
                    out.append(f"spec {k} requirement {r} {key}: {ra[key]!r} vs {rb[key]!r}")
            reasons = {e["id"]: e["reason"] for e in rb["failed_entities"]}
            for e in ra["failed_entities"]:
                theirs_reason = reasons.get(e["id"])
                if theirs_reason and _comparable_reason(theirs_reason) and e["reason"] != theirs_reason:
                    out.append(f"spec {k} requirement {r} #{e['id']}: {e['reason']!r} vs "
                               f"{theirs_reason!r}")
    return out


if __name__ == "__main__":
    if sys.argv[1] == "peer":
        peer_report(sys.argv[2], sys.argv[3])
