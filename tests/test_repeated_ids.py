"""A record id written more than once: every table and every editor reads the copy the warning names;
a GlobalId that more than one product carries is warned of, and no editor picks one of them."""
import re

import pytest

from edit_fixtures import MODEL, WALL_A

DUPLICATE = "[brenlow] WARNING: duplicate STEP ids in the DATA section"

# The base model with a building and a site in its tree, a type object and a product-shaped
# record of no product type, so that every table of the index has rows.
BASE = MODEL.replace(
    "#72=IFCRELAGGREGATES('0Aggregates00000000000',$,$,$,#1,(#70));\n",
    "#72=IFCRELAGGREGATES('0Aggregates00000000000',$,$,$,#81,(#70));\n"
    "#80=IFCSITE('0Site00000000000000000',$,'S',$,$,$,$,$,.ELEMENT.,$,$,$,$,$);\n"
    "#81=IFCBUILDING('0Building0000000000000',$,'B',$,$,$,$,$,.ELEMENT.,$,$,$);\n"
    "#82=IFCRELAGGREGATES('0AggSite00000000000000',$,$,$,#80,(#81));\n"
    "#83=IFCRELAGGREGATES('0AggProject00000000000',$,$,$,#1,(#80));\n"
    "#84=IFCWALLTYPE('0WallType0000000000000',$,'WT',$,$,$,$,$,$,.STANDARD.);\n"
    "#85=IFCRELDEFINESBYTYPE('0DefinesType0000000000',$,$,$,(#20,#21),#84);\n"
    "#86=IFCNOPRODUCTKIND('0Odd000000000000000000',$,'O',$,$,#12,$);\n"
    "#87=IFCOPENINGELEMENT('0Opening00000000000000',$,'Op',$,$,#12,$,$,.OPENING.);\n"
    "#88=IFCRELVOIDSELEMENT('0Voids0000000000000000',$,$,$,#20,#87);\n"
    "#89=IFCDOOR('0Door00000000000000000',$,'D',$,$,#12,$,$,$,$,$,$,$);\n"
    "#90=IFCRELFILLSELEMENT('0Fills0000000000000000',$,$,$,#87,#89);\n"
    "#91=IFCGROUP('0Group0000000000000000',$,'G',$,$);\n"
    "#92=IFCRELASSIGNSTOGROUP('0AssignGroup0000000000',$,$,$,(#20,#21),$,#91);\n"
    "#93=IFCRELNESTS('0Nests0000000000000000',$,$,$,#20,(#89));\n")
WALL_BB = "0WallBB000000000000000"
PROPERTY = "IFCPROPERTYSINGLEVALUE('X',$,IFCLABEL('x'),$)"


def data_lines(text):
    lines = text.splitlines(keepends=True)
    start = lines.index("DATA;\n") + 1
    return lines, start, lines.index("ENDSEC;\n", start)


def repeat(text, rid, later, at_end=True):
    """The model with record #rid written again as `later` (a record body after '=')."""
    lines, start, end = data_lines(text)
    copy = f"#{rid}={later};\n"
    lines.insert(end if at_end else start, copy)
    return "".join(lines)


def written_twice(text):
    lines, start, end = data_lines(text)
    return "".join(lines[:end] + lines[start:end] + lines[end:])


def last_copies_only(text):
    """The model as the warning says it reads: of the records of a repeated id, only the last."""
    lines, start, end = data_lines(text)
    last = {}
    for i in range(start, end):
        m = re.match(r"#(\d+)\s*=", lines[i])
        if m:
            last[m.group(1)] = i
    kept = [line for i, line in enumerate(lines)
            if not (start <= i < end and (m := re.match(r"#(\d+)\s*=", line)) and last[m.group(1)] != i)]
    return "".join(kept)


CASES = {
    # A file written out twice: nothing doubles.
    "written twice": (written_twice(BASE), None),
    # The storey renamed by its later copy: one row, the later name.
    "storey": (repeat(BASE, 70, "IFCBUILDINGSTOREY('0Storey000000000000000',$,'L2',$,$,$,$,$,.ELEMENT.,3.)"), [70]),
    # The length unit whose last copy is a property: no length unit is declared.
    "unit": (repeat(BASE, 5, PROPERTY), [5]),
    # The project's last copy names it otherwise.
    "project": (repeat(BASE, 1, "IFCPROJECT('0Project00000000000000',$,'P2',$,$,$,$,(#3),#7)"), [1]),
    # A product with another GlobalId in its last copy, and one whose first copy comes first of all.
    "product": (repeat(BASE, 20, f"IFCWALL('{WALL_BB}',$,'Wall BB',$,$,#12,$,$,$)"), [20]),
    "product before": (repeat(BASE, 21, f"IFCWALL('{WALL_BB}',$,'Wall BB',$,$,#12,$,$,$)", at_end=False), [21]),
    # Relationships, a type, a building and a site whose last copies are other records.
    "relationship": (repeat(BASE, 71, "IFCRELCONTAINEDINSPATIALSTRUCTURE('0Contained000000000000',$,$,$,(#40),#70)"),
                     [71]),
    "voids": (repeat(BASE, 88, "IFCDIRECTION((1.,0.,0.))"), [88]),
    "group and nests": (repeat(repeat(BASE, 92, PROPERTY), 93, PROPERTY), [92, 93]),
    "type": (repeat(BASE, 84, PROPERTY), [84]),
    "building": (repeat(BASE, 81, PROPERTY), [81]),
    "site and space": (repeat(BASE, 80, "IFCSPACE('0Space0000000000000000',$,'R',$,$,$,$,$,.ELEMENT.,.INTERNAL.,$)"),
                       [80]),
    "skipped type": (repeat(BASE, 86, PROPERTY), [86]),
    # A complex instance as the last copy: the id reads as no record at all.
    "complex last": (repeat(BASE, 20, "(IFCA()IFCB('x'))"), [20]),
    "complex first": (repeat(BASE, 21, "(IFCA()IFCB('x'))", at_end=False), [21]),
}


def without_timing(r):
    return {k: v for k, v in r.items() if not k.endswith("_ms") and k not in ("size_bytes", "warnings")}


@pytest.mark.parametrize("case", list(CASES))
def test_every_table_reads_the_last_copy_of_a_repeated_id(core, tmp_path, case):
    text, listed = CASES[case]
    p, q = tmp_path / "repeated.ifc", tmp_path / "last.ifc"
    p.write_text(text)
    q.write_text(last_copies_only(text))
    got, want = core.index_ifc(str(p)), core.index_ifc(str(q))
    assert without_timing(got) == without_timing(want)
    warned = [w for w in got["warnings"] if w.startswith(DUPLICATE)]
    assert [w for w in got["warnings"] if not w.startswith(DUPLICATE)] == want["warnings"]
    if listed is None:
        listed = [int(m) for m in re.findall(r"^#(\d+)=", BASE, re.M)][:16]
    assert warned == [f"{DUPLICATE} (first {len(listed)}: {listed}). The LAST record wins for each id; the earlier "
                      "one(s) are not readable. Duplicate ids are illegal per ISO-10303-21."]
    # The readers over the entity table read the same records (in the order of first occurrence).
    a, b = core.extract_all(str(p)), core.extract_all(str(q))
    for group in ("psets", "quantities", "materials", "classifications"):
        rows = lambda r: sorted(zip(*r[group].values()), key=repr)
        assert rows(a) == rows(b), group
    assert [w for w in a["warnings"] if not w.startswith(DUPLICATE)] == b["warnings"]
    assert [w for w in a["warnings"] if w.startswith(DUPLICATE)] == warned
    # And so does the mesh pass (its units, products and bodies).
    assert without_timing(core.extract_meshes(str(p))) == without_timing(core.extract_meshes(str(q)))
    # And the bundle, whose rows take the index and the entity table from one walk (its rows come
    # in the order of the ids' first records).
    pq = pytest.importorskip("pyarrow.parquet")

    def instances(path):
        core.bundle(str(path), str(tmp_path / path.stem))
        rows = pq.read_table(tmp_path / path.stem / "instances.parquet").drop(["source_model"]).to_pylist()
        return sorted(map(repr, rows))

    assert instances(p) == instances(q)


def test_the_tables_follow_the_last_copy(core, tmp_path):
    # What the cases above compare, spelt out for a few of them.
    def index(case):
        p = tmp_path / f"{case}.ifc"
        p.write_text(CASES[case][0])
        return core.index_ifc(str(p))

    r = index("written twice")
    assert r["storeys"]["step_id"] == [70] and r["type_objects"]["step_id"] == [84]
    assert r["contained_in"] == {"child": [20, 21, 40], "structure": [70, 70, 70]}
    assert r["storey_building"] == {"storey": [70], "building": [81]}
    assert r["skipped_product_types"] == {"IFCNOPRODUCTKIND": 1}
    r = index("storey")
    assert r["storeys"]["name"] == ["L2"] and r["storeys"]["elevation"] == [3.0]
    r = index("unit")
    assert r["unit_scale"] != 0.001
    assert index("project")["project_name"] == "P2"
    r = index("product")
    assert WALL_A not in r["products"]["guid"] and WALL_BB in r["products"]["guid"]
    assert index("site and space")["sites"] == {"step_id": [], "guid": []}
    assert 20 not in index("complex last")["products"]["step_id"]


@pytest.mark.parametrize("case, guid, refused", [
    # The last copy carries BB: BB is the record the readers list, and the edit is refused; AA,
    # which no reader lists, is unknown.
    ("product", WALL_BB, True),
    ("product", WALL_A, False),
    ("product before", WALL_BB, False),
    ("product before", "0WallB0000000000000000", True),
    # A complex instance as the last copy: the id names no record the readers read.
    ("complex last", WALL_A, False),
])
def test_every_editor_finds_the_copy_the_readers_list(core, tmp_path, case, guid, refused):
    text = CASES[case][0]
    p = tmp_path / "m.ifc"
    p.write_text(text)
    listed = guid in core.index_ifc(str(p))["products"]["guid"]
    calls = {
        "mutate": lambda: core.mutate_ifc(str(p), [{"op": "rename", "guid": guid, "name": "X"}]),
        "subset": lambda: core.subset_ifc(str(p), [guid]),
        "hotswap": lambda: core.hotswap_ifc(str(p), guid, [[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]]),
    }
    rid = int(re.search(rf"^#(\d+)=\w+\('{guid}'", text, re.M).group(1))
    for name, call in calls.items():
        with pytest.raises(ValueError) as e:
            call()
        said = str(e.value)
        if refused:
            assert listed
            assert f"record #{rid} is repeated in the DATA section (its first copy at byte offset " \
                   f"{text.index(f'#{rid}=')}, its last at byte offset {text.rindex(f'#{rid}=')})" in said, name
        else:
            assert not listed
            assert "unknown GlobalId" in said and guid in said, name


def test_a_global_id_two_products_carry_is_warned_of_and_refused_by_every_editor(core, tmp_path):
    text = BASE.replace("'0WallB0000000000000000'", f"'{WALL_A}'")
    p = tmp_path / "shared.ifc"
    p.write_text(text)
    r = core.index_ifc(str(p))
    assert r["products"]["guid"].count(WALL_A) == 2
    assert (f"1 GlobalId(s) are each carried by more than one product (first 1: '{WALL_A}' by #20, #21); every "
            "such product keeps its row, and the editing calls refuse those GlobalIds.") in r["warnings"]
    refusal = (f"GlobalId {WALL_A} is carried by more than one record (#20 and #21), each of which the readers "
               "list; refusing to {} it (give each record its own GlobalId first)")
    for call, words in [
        (lambda: core.mutate_ifc(str(p), [{"op": "rename", "guid": WALL_A, "name": "X"}]), "edit"),
        (lambda: core.mutate_ifc(str(p), [{"op": "translate", "guid": WALL_A, "delta": [1, 0, 0]}]), "edit"),
        (lambda: core.subset_ifc(str(p), [WALL_A]), "copy"),
        (lambda: core.hotswap_ifc(str(p), WALL_A, [[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]]), "edit"),
    ]:
        with pytest.raises(ValueError) as e:
            call()
        assert refusal.format(words) in str(e.value)
    # A GlobalId of its own is edited as before, and a model without shared GlobalIds has no such warning.
    assert core.mutate_ifc(str(p), [{"op": "rename", "guid": "0Slab00000000000000000", "name": "X"}])["renamed"] == 1
    q = tmp_path / "base.ifc"
    q.write_text(BASE)
    assert not any("carried by more than one product" in w for w in core.index_ifc(str(q))["warnings"])



@pytest.mark.parametrize("padding", [0, 40000])  # one piece, and a model cut into pieces
def test_many_shared_global_ids_are_listed_by_their_first_rows(core, tmp_path, padding):
    # 24 GlobalIds, most carried by two to four walls in a scrambled order, the walls spread over
    # the DATA section: the warning counts every shared one and lists the first 16 by first row.
    guids = [f"0Shared{k:02d}" + "0" * 13 for k in range(24)]
    walls = [(2000 + i, guids[(i * 7) % 24 if i % 5 else (i * 11) % 19]) for i in range(70)]
    lines = [f"#{100000 + j}=IFCCARTESIANPOINT(({j}.,0.,0.));\n" for j in range(padding)]
    step = len(lines) // len(walls) + 1
    for n, (rid, guid) in enumerate(walls):
        lines.insert(n * step + n, f"#{rid}=IFCWALL('{guid}',$,'W',$,$,#12,$,$,$);\n")
    p = tmp_path / "shared.ifc"
    p.write_text(BASE.replace("#93=", "".join(lines) + "#93="))
    rows = core.index_ifc(str(p))["products"]
    assert rows["step_id"][-len(walls):] == [rid for rid, _ in walls]
    ids = {}
    for rid, guid in zip(rows["step_id"], rows["guid"]):
        ids.setdefault(guid, []).append(rid)
    shared = [(g, v) for g, v in ids.items() if len(v) > 1]  # in the order of their first rows
    assert len(shared) > 16
    listed = "; ".join(f"'{g}' by #" + ", #".join(map(str, v)) for g, v in shared[:16])
    assert (f"{len(shared)} GlobalId(s) are each carried by more than one product (first 16: {listed}); every "
            "such product keeps its row, and the editing calls refuse those GlobalIds.") in \
        core.index_ifc(str(p))["warnings"]

# The base model with a material and a classification on wall A too.
ASSOCIATED = BASE.replace(
    "#93=",
    "#94=IFCMATERIAL('Brick',$,$);\n"
    "#95=IFCRELASSOCIATESMATERIAL('0AssocMaterial00000000',$,$,$,(#20),#94);\n"
    "#96=IFCCLASSIFICATIONREFERENCE($,'W1','Wall',$,$,$);\n"
    "#97=IFCRELASSOCIATESCLASSIFICATION('0AssocClass00000000000',$,$,$,(#20),#96);\n"
    "#93=")
# Each relationship that reaches wall A (or its storey), by the text that names it and the same
# relationship without it.
REACHING_WALL_A = {
    "property set": (53, "(#20,#21),#52", "(#21),#52"),
    "container": (71, "(#20,#21,#40),#70", "(#21,#40),#70"),
    "storey's building": (72, "#81,(#70)", "#81,(#40)"),
    "type": (85, "(#20,#21),#84", "(#21),#84"),
    "opening": (88, "#20,#87", "#21,#87"),
    "group": (92, "(#20,#21),$,#91", "(#21),$,#91"),
    "material": (95, "(#20),#94", "(#21),#94"),
    "classification": (97, "(#20),#96", "(#21),#96"),
}


@pytest.mark.parametrize("kind", list(REACHING_WALL_A))
@pytest.mark.parametrize("naming", ["last", "first"])
def test_a_subset_reaches_a_seed_through_the_copy_the_readers_read(core, tmp_path, kind, naming):
    rid, named, unnamed = REACHING_WALL_A[kind]
    line = re.search(rf"^#{rid}=.*\n", ASSOCIATED, re.M).group(0)
    other = line.replace(named, unnamed)
    assert other != line
    first, last = (other, line) if naming == "last" else (line, other)
    text = repeat(ASSOCIATED.replace(line, first), rid, last[len(f"#{rid}="):-2])
    p, q = tmp_path / "repeated.ifc", tmp_path / "last.ifc"
    p.write_text(text)
    q.write_text(last_copies_only(text))
    # The subset that the readers' view of the model gives.
    want = core.subset_ifc(str(q), [WALL_A])["bytes"]
    assert (f"#{rid}=".encode() in want) == (naming == "last")
    if naming == "last":
        # The relationship comes in, and with it a record whose first copy alone would be copied.
        with pytest.raises(ValueError, match=rf"^subset: record #{rid} is repeated in the DATA section"):
            core.subset_ifc(str(p), [WALL_A])
    else:
        # The first copy, which no reader reads, brings nothing in.
        assert core.subset_ifc(str(p), [WALL_A])["bytes"] == want


@pytest.mark.parametrize("rid, first, refused", [
    # The slab's property-set relationship, whose first copy relates wall B to the walls' set.
    (63, "IFCRELDEFINESBYPROPERTIES('0RelSlab00000000000000',$,$,$,(#21),#52)", False),
    # The slab's property set, whose first copy is named otherwise: found, and the edit, which
    # would have to change that set, is refused.
    (62, "IFCPROPERTYSET('0PsetSlab0000000000000',$,'Other',$,(#51))", True),
])
def test_set_property_finds_the_set_through_the_copy_the_readers_read(core, tmp_path, rid, first, refused):
    text = repeat(BASE, rid, first, at_end=False)
    p, q = tmp_path / "repeated.ifc", tmp_path / "last.ifc"
    p.write_text(text)
    q.write_text(last_copies_only(text))
    op = [{"op": "set_property", "guid": "0Slab00000000000000000", "pset": "Pset_Slab", "name": "Count", "value": 5}]
    if refused:
        with pytest.raises(ValueError, match=rf"record #{rid} is repeated in the DATA section"):
            core.mutate_ifc(str(p), op)
        return
    out = core.mutate_ifc(str(p), op)["bytes"].decode()
    # Both copies stay; the edit is the one made to the readers' view of the model.
    assert out.count(f"#{rid}=") == 2
    assert last_copies_only(out) == core.mutate_ifc(str(q), op)["bytes"].decode()


@pytest.mark.parametrize("first, last, refused", [
    # The body the readers find is #42: the swap replaces it.
    ("'Body','Tessellation'", "'Axis','Curve3D'", False),
    # The body the readers find is the repeated #45: the swap is refused.
    ("'Axis','Curve3D'", "'Body','Tessellation'", True),
])
def test_hotswap_replaces_the_body_the_readers_find(core, tmp_path, first, last, refused):
    # The slab's shape lists #45 before its body #42.
    text = BASE.replace("#41=IFCPRODUCTDEFINITIONSHAPE($,$,(#42));", "#41=IFCPRODUCTDEFINITIONSHAPE($,$,(#45,#42));")
    text = text.replace("#44=", f"#45=IFCSHAPEREPRESENTATION(#3,{first},(#43));\n#44=")
    text = repeat(text, 45, f"IFCSHAPEREPRESENTATION(#3,{last},(#43))")
    p = tmp_path / "m.ifc"
    p.write_text(text)
    swap = lambda: core.hotswap_ifc(str(p), "0Slab00000000000000000", [[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]])
    if refused:
        with pytest.raises(ValueError, match=r"record #45 is repeated in the DATA section"):
            swap()
    else:
        assert swap()["shape_rep"] == 42


def filler(ids):
    """Walls (each with a GlobalId of its own) and points, one record per id of `ids`."""
    return "".join(f"#{i}=IFCWALL('{i:022d}',$,'W{i}',$,$,#12,$,$,$);\n" if i % 3 == 0
                   else f"#{i}=IFCCARTESIANPOINT(({i}.,0.,0.));\n" for i in ids)


# A model of some 3 MB, read in pieces side by side: the small model's records in the middle of
# many walls and points.
LARGE = BASE.replace("DATA;\n", "DATA;\n" + filler(range(1000, 27000)), 1).replace(
    "ENDSEC;\nEND-ISO", filler(range(27000, 53000)) + "ENDSEC;\nEND-ISO", 1)


def with_lines(text, edit):
    lines, start, end = data_lines(text)
    return "".join(lines[:start] + edit(lines[start:end]) + lines[end:])


LARGE_CASES = {
    # A later copy of a product at the end, and an identical copy right after a storey.
    "copy at the end": repeat(LARGE, 20, f"IFCWALL('{WALL_BB}',$,'Wall BB',$,$,#12,$,$,$)"),
    "adjacent copy": with_lines(LARGE, lambda d: [x for line in d for x in
                                                  ([line, line] if line.startswith("#70=") else [line])]),
    # The whole DATA section twice: the first copy of every record is read by none.
    "written twice": written_twice(LARGE),
    # A long run of records (walls among them) copied at the end, one of them three times, the
    # middle copy another record.
    "run copied at the end": with_lines(LARGE, lambda d: d[:30000] + [f"#30000={PROPERTY};\n"] + d[30000:]
                                        + d[20000:40000]),
}


def listed_ids(text):
    """The ids of the copies that are not the first of their id, in file order."""
    seen, out = set(), []
    for rid in re.findall(r"^#(\d+)=", text, re.M):
        if rid in seen:
            out.append(int(rid))
        seen.add(rid)
    return out[:16]


@pytest.mark.parametrize("case", list(LARGE_CASES))
def test_a_model_read_in_pieces_reads_the_last_copies(core, tmp_path, case):
    text = LARGE_CASES[case]
    p, q = tmp_path / "repeated.ifc", tmp_path / "last.ifc"
    p.write_text(text)
    q.write_text(last_copies_only(text))
    got, want = core.index_ifc(str(p)), core.index_ifc(str(q))
    assert without_timing(got) == without_timing(want)
    listed = listed_ids(text)
    assert [w for w in got["warnings"] if w.startswith(DUPLICATE)] == [
        f"{DUPLICATE} (first {len(listed)}: {listed}). The LAST record wins for each id; the earlier one(s) are "
        "not readable. Duplicate ids are illegal per ISO-10303-21."]
    a, b = core.extract_all(str(p)), core.extract_all(str(q))
    for group in ("psets", "materials"):
        rows = lambda r: sorted(zip(*r[group].values()), key=repr)
        assert rows(a) == rows(b), group
    assert [w for w in a["warnings"] if w.startswith(DUPLICATE)] == [w for w in got["warnings"]
                                                                     if w.startswith(DUPLICATE)]
    assert without_timing(core.extract_meshes(str(p))) == without_timing(core.extract_meshes(str(q)))
