"""clash over substrate bundles: kinds, categories, filters, tolerance checks, damaged bundles and
the clashes.parquet report."""
import math
import os
import random
import stat

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from clash_fixtures import (BOX_TRIANGLES, F3, IDENTITY, Scene, box_vertices, inst, rep,
                            translation, write_bundle)
import pass_fixtures as pf

import brenlow._core as core

CLASH_COLUMNS = ["ifc_id_a", "ifc_id_b", "guid_a", "guid_b", "class_a", "class_b",
                 "source_model_a", "source_model_b", "kind", "category", "min_distance_m"]
RESULT_KEYS = CLASH_COLUMNS + ["geometryless_skipped", "narrow_phase_residuals",
                               "narrow_phase_residual_details", "pair_count", "tolerance_m",
                               "clash_ms"]
RESIDUAL_KEYS = ["ifc_id_a", "ifc_id_b", "guid_a", "guid_b", "class_a", "class_b",
                 "source_model_a", "source_model_b", "side", "reason"]


def pairs(r):
    return [(a, b, k, c) for a, b, k, c in zip(r["ifc_id_a"], r["ifc_id_b"], r["kind"], r["category"])]


@pytest.fixture
def scene_dir(tmp_path):
    """Boxes of every kind of meeting, in metres."""
    s = Scene()
    s.box("Wall", (0, 0, 0), (1, 1, 1))                  # 100
    s.box("Slab", (0.5, 0.5, 0.5), (2, 2, 2))             # 101: overlaps 100
    s.box("Beam", (1.004, 0.6, 0.6), (1.5, 0.9, 0.9))      # 102: 4 mm from 100, inside 101
    s.box("Column", (0.4, 0.4, 0.1), (0.45, 0.45, 0.2))    # 103: wholly inside 100, no face meets
    s.box("Space", (5, 5, 5), (6, 6, 6))                   # 104
    s.box("Wall", (5.5, 5.5, 5.5), (7, 7, 7))              # 105: overlaps the space
    s.box("PipeFitting", (10, 0, 0), (11, 1, 1))           # 106
    s.box("PipeSegment", (11, 0, 0), (12, 1, 1))           # 107: shares a face with 106
    s.box("Covering", (20, 0, 0), (21, 1, 1))              # 108
    s.box("Wall", (20.5, 0, 0), (22, 1, 1))                # 109
    s.box("Duct", (30, 0, 0), (31, 1, 1))                  # 110: 9 mm from 111
    s.box("Duct", (31.009, 0, 0), (32, 1, 1))              # 111
    return s.write(tmp_path / "b.bundle")


def test_hard_clashes_containment_touching_and_categories(scene_dir):
    r = core.clash(scene_dir, write_parquet=False)
    assert list(r) == RESULT_KEYS
    assert pairs(r) == [
        (100, 101, "hard", "clash"),
        (100, 103, "hard", "clash"),  # contained: no triangle meets, still a clash
        (101, 102, "hard", "clash"),
        (104, 105, "hard", "non_physical"),
        (106, 107, "hard", "connection"),
        (108, 109, "hard", "insulation"),
    ]
    assert r["min_distance_m"] == [0.0] * 6
    assert r["pair_count"] == 6 and r["tolerance_m"] == 0.0
    assert r["guid_a"][0] == "guid000000000000000100" and r["source_model_b"][0] == "arch"
    assert r["geometryless_skipped"] == 0 and r["narrow_phase_residual_details"] == []


def test_clearance_within_tolerance_and_search_margin(scene_dir):
    r = core.clash(scene_dir, tolerance_m=0.005, write_parquet=False)
    got = dict(((a, b), (k, d)) for a, b, k, d in
               zip(r["ifc_id_a"], r["ifc_id_b"], r["kind"], r["min_distance_m"]))
    assert got[(100, 101)] == ("hard", 0.0)
    kind, d = got[(100, 102)]
    assert kind == "clearance" and d == pytest.approx(0.004, abs=2e-6)
    # 9 mm apart: inside the 10 mm search margin but beyond the tolerance.
    assert (110, 111) not in got
    assert r["tolerance_m"] == 0.004999999888241291

    # Tolerance 3 mm: the 4 mm gap is found by the search but is no clash.
    r = core.clash(scene_dir, tolerance_m=0.003, write_parquet=False)
    assert (100, 102) not in list(zip(r["ifc_id_a"], r["ifc_id_b"]))
    r = core.clash(scene_dir, tolerance_m=0.01, write_parquet=False)
    assert ("clearance" in r["kind"]) and (110, 111) in list(zip(r["ifc_id_a"], r["ifc_id_b"]))


@pytest.mark.parametrize("tolerance, shown", [
    (-1.0, "-1"), (-0.25, "-0.25"), (float("nan"), "NaN"), (float("inf"), "inf"), (1e39, "inf"),
    (-1e-45, "-0.000000000000000000000000000000000000000000001"),
])
def test_bad_tolerance_is_refused_before_anything_is_read(tolerance, shown):
    with pytest.raises(ValueError) as e:
        core.clash("/no/such/bundle", tolerance_m=tolerance)
    assert str(e.value) == f"clash: tolerance_m must be finite and >= 0, got {shown}"


def test_tolerance_is_narrowed_to_32_bits(scene_dir):
    assert core.clash(scene_dir, tolerance_m=1e-50, write_parquet=False)["tolerance_m"] == 0.0
    assert core.clash(scene_dir, tolerance_m=-0.0, write_parquet=False)["tolerance_m"] == 0.0
    assert core.clash(scene_dir, tolerance_m=0.1, write_parquet=False)["tolerance_m"] == 0.10000000149011612


@pytest.mark.parametrize("kw, expected", [
    ({"include_classes": ["Wall"]}, [(100, 101), (100, 102), (100, 103), (104, 105), (108, 109)]),
    ({"include_classes": ("PipeSegment", "Nothing")}, [(106, 107)]),
    ({"include_classes": ["IfcWall"]}, []),
    ({"exclude_self_class": ["Duct"]}, [(100, 101), (100, 102), (101, 102), (100, 103),
                                        (104, 105), (106, 107), (108, 109)]),
])
def test_class_filters(scene_dir, kw, expected):
    r = core.clash(scene_dir, tolerance_m=0.01, write_parquet=False, **kw)
    assert sorted(zip(r["ifc_id_a"], r["ifc_id_b"])) == sorted(expected)


def test_reference_only_drops_pairs_of_two_reference_models(tmp_path):
    s = Scene()
    s.box("Wall", (0, 0, 0), (1, 1, 1), model="ref")
    s.box("Wall", (0.5, 0, 0), (1.5, 1, 1), model="ref")
    s.box("Duct", (0.2, 0, 0), (0.8, 1, 1), model="mep")
    d = s.write(tmp_path / "b")
    assert list(zip(core.clash(d, write_parquet=False)["ifc_id_a"],
                    core.clash(d, write_parquet=False)["ifc_id_b"])) == [(100, 101), (100, 102), (101, 102)]
    r = core.clash(d, write_parquet=False, reference_only=["ref"])
    assert list(zip(r["ifc_id_a"], r["ifc_id_b"])) == [(100, 102), (101, 102)]
    assert r["source_model_a"] == ["ref", "ref"] and r["source_model_b"] == ["mep", "mep"]
    r = core.clash(d, write_parquet=False, exclude_self_class=["Wall"], include_classes=["Duct"])
    assert list(zip(r["ifc_id_a"], r["ifc_id_b"])) == [(100, 102), (101, 102)]


def test_instances_are_placed_by_their_transform_unless_composite(tmp_path):
    unit = box_vertices((0, 0, 0), (1, 1, 1))
    reps = [rep(1, unit, BOX_TRIANGLES, kind="shared_or_direct"),
            rep(2, unit, BOX_TRIANGLES, kind="composite")]
    instances = [
        inst(1, "Column", 1, (0, 0, 0), (1, 1, 1), transform=IDENTITY),
        inst(2, "Column", 1, (0.5, 0, 0), (1.5, 1, 1), transform=translation(0.5, 0, 0)),
        inst(3, "Column", 1, (3, 0, 0), (4, 1, 1), transform=translation(3, 0, 0)),
        # Composite: its vertices are world coordinates already; the transform is not applied.
        inst(4, "Beam", 2, (0, 0, 0), (4, 1, 1), transform=translation(3, 0, 0)),
    ]
    write_bundle(tmp_path, instances, reps)
    r = core.clash(str(tmp_path), write_parquet=False)
    assert list(zip(r["ifc_id_a"], r["ifc_id_b"])) == [(1, 2), (1, 4), (2, 4)]


def test_unit_scale_of_each_file_applies_to_its_own_lengths(tmp_path):
    # Millimetres: 3 mm apart is a clearance of 0.003 m.
    mm = Scene()
    mm.box("Wall", (0, 0, 0), (1000, 1000, 1000))
    mm.box("Wall", (1003, 0, 0), (2000, 1000, 1000))
    d = mm.write(tmp_path / "mm", instance_scale="0.001", rep_scale="0.001")
    r = core.clash(d, tolerance_m=0.005, write_parquet=False)
    assert r["kind"] == ["clearance"] and r["min_distance_m"][0] == pytest.approx(0.003, abs=1e-6)
    # Boxes in millimetres but vertices read as metres: the boxes pair, the meshes are far apart.
    d = mm.write(tmp_path / "mixed", instance_scale="0.001", rep_scale=None)
    assert core.clash(d, tolerance_m=0.005, write_parquet=False)["pair_count"] == 0
    # A scale that is not a number reads as 1.
    d = mm.write(tmp_path / "abc", instance_scale="abc", rep_scale="abc")
    r = core.clash(d, tolerance_m=0.005, write_parquet=False)
    assert r["pair_count"] == 0


def test_instances_without_geometry_and_broken_meshes(tmp_path):
    unit = box_vertices((0, 0, 0), (1, 1, 1))
    reps = [rep(1, unit, BOX_TRIANGLES), rep(2, unit, []), rep(3, unit, [(0, 1, 8)]),
            rep(1, unit, BOX_TRIANGLES)]  # a later row with the same rep_id replaces the first
    box = ((0, 0, 0), (1, 1, 1))
    instances = [inst(1, "Wall", 1, *box), inst(2, "Slab", None, *box), inst(3, "Slab", 2, *box),
                 inst(4, "Beam", 3, *box), inst(5, "Door", 99, *box)]
    write_bundle(tmp_path, instances, reps)
    r = core.clash(str(tmp_path), write_parquet=False)
    assert r["geometryless_skipped"] == 1
    assert r["pair_count"] == 0 and r["narrow_phase_residuals"] == 6
    details = r["narrow_phase_residual_details"]
    assert all(list(d) == RESIDUAL_KEYS for d in details)
    by_pair = {(d["ifc_id_a"], d["ifc_id_b"]): (d["side"], d["reason"]) for d in details}
    no_tris = "mesh build (rep #2, 8 verts, 0 tris): index buffer empty or not a multiple of 3"
    out_of_range = "mesh build (rep #3, 8 verts, 1 tris): triangle index references out-of-range vertex"
    missing = "rep #99 missing from representations.parquet"
    assert by_pair == {
        (1, 3): ("b", f"b: {no_tris}"),
        (1, 4): ("b", f"b: {out_of_range}"),
        (1, 5): ("b", f"b: {missing}"),
        (3, 4): ("both", f"a: {no_tris}; b: {out_of_range}"),
        (3, 5): ("both", f"a: {no_tris}; b: {missing}"),
        (4, 5): ("both", f"a: {out_of_range}; b: {missing}"),
    }
    # Filters that drop every pair build no mesh, so nothing is residual.
    r = core.clash(str(tmp_path), write_parquet=False, include_classes=["Window"])
    assert r["narrow_phase_residuals"] == 0


def test_empty_bundles(tmp_path):
    write_bundle(tmp_path / "empty", [], [])
    r = core.clash(str(tmp_path / "empty"))
    assert r["pair_count"] == 0 and r["geometryless_skipped"] == 0
    t = pq.read_table(r["clashes_parquet"])
    assert t.num_rows == 0 and t.column_names == CLASH_COLUMNS
    box = ((0, 0, 0), (1, 1, 1))
    write_bundle(tmp_path / "nogeo", [inst(1, "Wall", None, *box), inst(2, "Wall", None, *box)], [])
    assert core.clash(str(tmp_path / "nogeo"), write_parquet=False)["geometryless_skipped"] == 2


# ---- damaged bundles ---------------------------------------------------------------------------

def _unit_bundle(path, **kw):
    unit = box_vertices((0, 0, 0), (1, 1, 1))
    write_bundle(path, [inst(1, "Wall", 1, (0, 0, 0), (1, 1, 1)), inst(2, "Wall", 1, (0, 0, 0), (1, 1, 1))],
                 [rep(1, unit, BOX_TRIANGLES)], **kw)
    return str(path)


def _short_vertices(path):
    unit = box_vertices((0, 0, 0), (1, 1, 1))
    bad = rep(1, unit, BOX_TRIANGLES)
    bad["vertices_le"] = bad["vertices_le"][:-1]
    write_bundle(path, [inst(1, "Wall", 1, (0, 0, 0), (1, 1, 1))], [bad])


def _vertices_one_float_short(path):
    unit = box_vertices((0, 0, 0), (1, 1, 1))
    bad = rep(1, unit, BOX_TRIANGLES)
    bad["vertices_le"] = bad["vertices_le"][:-4]
    write_bundle(path, [inst(1, "Wall", 1, (0, 0, 0), (1, 1, 1))], [bad])


def _indices_long(path):
    unit = box_vertices((0, 0, 0), (1, 1, 1))
    bad = rep(1, unit, BOX_TRIANGLES)
    bad["triangle_count"] = 2**32 - 1  # 12 * count does not wrap in the check
    write_bundle(path, [inst(1, "Wall", 1, (0, 0, 0), (1, 1, 1))], [bad])


def _transform_of(path, t):
    rows = [inst(1, "Wall", 1, (0, 0, 0), (1, 1, 1))]
    rows[0]["transform"] = IDENTITY[: t.list_size] if isinstance(t, pa.FixedSizeListType) else IDENTITY
    write_bundle(path, rows, [], instance_types={"transform": t})


DAMAGED = [
    ("no rep_id column", lambda p: _unit_bundle(p, drop_instance=("rep_id",)),
     "missing required column `rep_id`"),
    ("Int64 rep_id", lambda p: _unit_bundle(p, instance_types={"rep_id": pa.int64()}),
     "column `rep_id` has unexpected type"),
    ("large string guid", lambda p: _unit_bundle(p, instance_types={"guid": pa.large_string()}),
     "column `guid` has unexpected type"),
    ("transform of 9", lambda p: _transform_of(p, pa.list_(pa.float32(), 9)),
     "column `transform` has unexpected type"),
    ("transform of float64", lambda p: _transform_of(p, pa.list_(pa.float64(), 16)),
     "column `transform` has unexpected type"),
    ("no vertices column", lambda p: _unit_bundle(p, drop_rep=("vertices_le",)),
     "missing required column `vertices_le`"),
    ("vertices one byte short", _short_vertices,
     "column `vertices_le` has malformed binary buffer (length not aligned)"),
    ("vertices one float short", _vertices_one_float_short,
     "column `vertices_le` has malformed binary buffer (length not aligned)"),
    ("indices count too large", _indices_long,
     "column `indices_le` has malformed binary buffer (length not aligned)"),
]


@pytest.mark.parametrize("name, make, message", DAMAGED, ids=[d[0] for d in DAMAGED])
def test_bundles_with_wrong_schemas_are_refused(tmp_path, name, make, message):
    make(tmp_path / "b")
    with pytest.raises(RuntimeError) as e:
        core.clash(str(tmp_path / "b"))
    assert str(e.value) == f"clash: substrate read: {message}"


def test_optional_source_model_column(tmp_path):
    d = _unit_bundle(tmp_path / "b", drop_instance=("source_model",))
    r = core.clash(d, write_parquet=False)
    assert r["pair_count"] == 1 and r["source_model_a"] == [""]


def test_missing_files_and_names_that_are_not_files(tmp_path):
    with pytest.raises(FileNotFoundError, match=r"^clash: substrate read: io: No such file or directory"):
        core.clash(str(tmp_path / "absent"))
    d = _unit_bundle(tmp_path / "b")
    os.remove(os.path.join(d, "representations.parquet"))
    with pytest.raises(FileNotFoundError, match=r"^clash: substrate read: io: No such file"):
        core.clash(d)
    os.mkdir(os.path.join(d, "representations.parquet"))
    with pytest.raises(IsADirectoryError, match=r"^clash: substrate read: io: Is a directory"):
        core.clash(d)
    os.rmdir(os.path.join(d, "representations.parquet"))
    os.mkfifo(os.path.join(d, "representations.parquet"))  # no writer: opening must not wait
    with pytest.raises(RuntimeError, match=r"^clash: substrate read: io: .* is a FIFO"):
        core.clash(d)


def test_truncated_and_garbled_files_are_errors_not_crashes(tmp_path):
    good = _unit_bundle(tmp_path / "good")
    data = {n: open(os.path.join(good, n), "rb").read()
            for n in ("instances.parquet", "representations.parquet")}
    rng = random.Random(16)
    d = tmp_path / "bad"
    d.mkdir()
    outcomes = set()
    for trial in range(400):
        victim = ("instances.parquet", "representations.parquet")[trial % 2]
        for n, b in data.items():
            b = bytearray(b)
            if n == victim:
                if trial % 5 == 0:
                    b = b[: rng.randrange(len(b))]
                else:
                    for _ in range(rng.randint(1, 8)):
                        b[rng.randrange(len(b))] = rng.randrange(256)
            (d / n).write_bytes(bytes(b))
        try:
            core.clash(str(d), write_parquet=False)
            outcomes.add("loaded")
        except RuntimeError as e:
            assert str(e).startswith("clash: substrate read: "), str(e)
            outcomes.add(str(e).split(": ")[2])
    assert {"parquet", "loaded"} <= outcomes


def _strip_token(path):
    t = pq.read_table(path)
    pq.write_table(t.replace_schema_metadata({k: v for k, v in t.schema.metadata.items()
                                              if k != b"brenlow.bundle_token"}), path)


# What is put at the names of bundle a (3 overlapping boxes) before clash reads it, and whether it reads the pair.
MIXES = [
    ("one call", {}, True),
    ("representations of another call", {"representations.parquet": "b"}, False),
    ("instances of another call", {"instances.parquet": "b"}, False),
    ("instances written before tokens, representations after", {"instances.parquet": "a stripped"}, False),
    ("both written before tokens", {"instances.parquet": "a stripped", "representations.parquet": "a stripped"},
     True),
]


@pytest.mark.parametrize("name, put, reads", MIXES, ids=[m[0] for m in MIXES])
def test_tables_of_two_bundle_calls_are_refused_as_a_pair(tmp_path, name, put, reads):
    core.bundle(pf.boxes(3, dx=0.3).write(tmp_path / "a.ifc"), str(tmp_path / "a"))
    core.bundle(pf.boxes(4).write(tmp_path / "b.ifc"), str(tmp_path / "b"))
    want = core.clash(str(tmp_path / "a"), write_parquet=False)
    assert want["pair_count"] == 2
    d = tmp_path / "a"
    for file, source in put.items():
        if source == "b":
            (d / file).write_bytes((tmp_path / "b" / file).read_bytes())
        else:
            _strip_token(d / file)
    if reads:
        got = core.clash(str(d))
        assert pairs(got) == pairs(want)
        return
    tokens = {f: pq.read_schema(d / f).metadata.get(b"brenlow.bundle_token", b"none").decode()
              for f in ("instances.parquet", "representations.parquet")}
    with pytest.raises(RuntimeError) as e:
        core.clash(str(d))
    assert str(e.value) == (
        f"clash: substrate read: {d / 'instances.parquet'} and {d / 'representations.parquet'} come from two "
        f"different bundle calls (bundle tokens {tokens['instances.parquet']} and "
        f"{tokens['representations.parquet']}), as a bundle publishing into this folder leaves them between its "
        "renames: read them again once it is done; a bundle killed there leaves them too: then bundle the model "
        "again")
    assert not (d / "clashes.parquet").exists()


# ---- the report file ---------------------------------------------------------------------------

def test_report_file_schema_and_rows(scene_dir):
    r = core.clash(scene_dir, tolerance_m=0.005)
    path = r["clashes_parquet"]
    assert path == os.path.join(scene_dir, "clashes.parquet")
    f = pq.ParquetFile(path)
    schema = f.schema_arrow
    assert schema.names == CLASH_COLUMNS
    assert [str(t) for t in schema.types] == ["uint64", "uint64"] + ["string"] * 8 + ["float"]
    assert not any(fld.nullable for fld in schema) and not schema.metadata
    assert f.metadata.num_row_groups == 1
    assert f.metadata.row_group(0).column(0).compression == "ZSTD"
    assert f.read().to_pydict() == {k: r[k] for k in CLASH_COLUMNS}
    # The directory holds the bundle and the report, no temporary.
    assert sorted(os.listdir(scene_dir)) == ["clashes.parquet", "instances.parquet",
                                             "representations.parquet"]


def test_rerunning_replaces_the_report_and_write_parquet_false_keeps_it(scene_dir):
    first = core.clash(scene_dir)
    path = first["clashes_parquet"]
    assert pq.read_table(path).num_rows == 6
    second = core.clash(scene_dir, tolerance_m=0.01)  # the report in the directory is ignored
    assert pq.read_table(path).num_rows == second["pair_count"] > 6
    r = core.clash(scene_dir, include_classes=["Nothing"], write_parquet=False)
    assert "clashes_parquet" not in r and list(r) == RESULT_KEYS
    assert pq.read_table(path).num_rows == second["pair_count"]


def test_a_failed_publish_keeps_no_temporary(scene_dir):
    target = os.path.join(scene_dir, "clashes.parquet")
    os.mkdir(target)
    with pytest.raises(OSError) as e:
        core.clash(scene_dir)
    assert str(e.value).startswith(f"write {target}: Parquet error: publish {target}: ")
    assert sorted(os.listdir(scene_dir)) == ["clashes.parquet", "instances.parquet",
                                             "representations.parquet"]
    assert os.listdir(target) == []


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into read-only directories")
def test_an_unwritable_directory_reports_the_temporary(scene_dir):
    os.chmod(scene_dir, stat.S_IRUSR | stat.S_IXUSR)
    try:
        with pytest.raises(OSError) as e:
            core.clash(scene_dir)
    finally:
        os.chmod(scene_dir, stat.S_IRWXU)
    target = os.path.join(scene_dir, "clashes.parquet")
    assert str(e.value).startswith(f"write {target}: Parquet error: create {target}.tmp.{os.getpid()}.")


def test_special_files_at_the_report_name_are_refused_and_left_alone(scene_dir, tmp_path):
    target = os.path.join(scene_dir, "clashes.parquet")
    victim = tmp_path / "victim"
    victim.write_text("precious")
    for make, is_kind, why in ((os.mkfifo, stat.S_ISFIFO, "a FIFO, not a regular file"),
                               (lambda p: os.symlink(victim, p), stat.S_ISLNK, "a symbolic link")):
        make(target)
        with pytest.raises(OSError) as e:
            core.clash(scene_dir)
        assert str(e.value).startswith(f"write {target}: Parquet error: publish {target}: ")
        assert why in str(e.value)
        assert is_kind(os.lstat(target).st_mode)
        assert sorted(os.listdir(scene_dir)) == ["clashes.parquet", "instances.parquet",
                                                 "representations.parquet"]
        os.unlink(target)
    assert victim.read_text() == "precious"


def test_coincident_instances_keep_their_pairs_compact(tmp_path):
    # n instances of one box at one place: every pair clashes. The pairs are held as instance
    # indices and the result's lists share one object per instance value, so the peak grows by
    # little more than the lists' own slots (11 pointers a pair).
    n = 1000
    reps = [rep(1, box_vertices((0, 0, 0), (1, 1, 1)), BOX_TRIANGLES, kind="shared_or_direct")]
    write_bundle(tmp_path / "b", [inst(100 + i, "Wall", 1, (0, 0, 0), (1, 1, 1)) for i in range(n)], reps)
    code = f"""
import resource
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
r = core.clash({str(tmp_path / "b")!r})
grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
result = (r["pair_count"], grown, r["guid_b"][-1], r["kind"][0], r["min_distance_m"][0])
"""
    pairs, grown, last_guid, kind, distance = pf.run_isolated(code)
    assert (pairs, last_guid, kind, distance) == (n * (n - 1) // 2, f"guid{100 + n - 1:018d}", "hard", 0.0)
    assert grown / pairs < 300, f"{grown / pairs:.0f} bytes a pair"
    assert pq.read_table(tmp_path / "b" / "clashes.parquet").num_rows == pairs


def _rot_z(deg, x, y, z):
    c, s = math.cos(math.radians(deg)), math.sin(math.radians(deg))
    return [c, s, 0, 0, -s, c, 0, 0, 0, 0, 1.0, 0, x, y, z, 1.0]


# A unit box (the first instance) and a second box placed against it; the second's corners as a
# (lo, hi) box and its placement. What the pair is at tolerance 0, 1e-6 and 0.01.
PLACEMENTS = [
    ("touching faces", ((1, 0, 0), (2, 1, 1)), IDENTITY, ("hard", "hard", "hard")),
    ("touching faces, offset", ((1, 0.3, 0.45), (2, 1.3, 1.45)), IDENTITY, ("hard", "hard", "hard")),
    ("stacked, offset", ((0.2, 0.7, 1), (1.2, 1.7, 2)), IDENTITY, ("hard", "hard", "hard")),
    ("touching edges", ((1, 1, 0), (2, 2, 1)), IDENTITY, ("hard", "hard", "hard")),
    ("touching corners", ((1, 1, 1), (2, 2, 2)), IDENTITY, ("hard", "hard", "hard")),
    ("turned a quarter, touching faces", ((0, 0, 0), (1, 1, 1)), _rot_z(90, 2, 0.25, 0.5),
     ("hard", "hard", "hard")),
    ("turned and far off", ((0, 0, 0), (1, 1, 1)), _rot_z(30, 1234.5, -87.25, 3.5), (None, None, None)),
    ("gap of 1e-4", ((1.0001, 0, 0), (2, 1, 1)), IDENTITY, (None, None, "clearance")),
    ("gap of 5e-7", ((1 + 5e-7, 0, 0), (2, 1, 1)), IDENTITY, (None, "clearance", "clearance")),
    ("overlap of 1e-4", ((0.9999, 0, 0), (2, 1, 1)), IDENTITY, ("hard", "hard", "hard")),
    ("overlap of 5e-7", ((1 - 5e-7, 0.2, 0.2), (2, 0.8, 0.8)), IDENTITY, ("hard", "hard", "hard")),
    ("contained", ((0.25, 0.25, 0.25), (0.75, 0.75, 0.75)), IDENTITY, ("hard", "hard", "hard")),
    ("contained, touching inside", ((0, 0.25, 0.25), (0.5, 0.75, 0.75)), IDENTITY, ("hard", "hard", "hard")),
]


@pytest.mark.parametrize("name, corners, placement, kinds", PLACEMENTS, ids=[p[0] for p in PLACEMENTS])
def test_one_contact_rule_at_every_tolerance(tmp_path, name, corners, placement, kinds):
    """Touching is hard at every tolerance: what tolerance 0 finds, a positive one finds with the
    same kind, and a hard pair at a positive tolerance is found at 0."""
    lo, hi = corners
    world = [box_vertices((0, 0, 0), (1, 1, 1)), box_vertices(lo, hi)]
    if placement is not IDENTITY:
        m = placement
        world[1] = [tuple(m[k] * x + m[4 + k] * y + m[8 + k] * z + m[12 + k] for k in range(3))
                    for x, y, z in world[1]]
    reps = [rep(1, world[0], BOX_TRIANGLES), rep(2, box_vertices(lo, hi), BOX_TRIANGLES, kind="shared_or_direct")]
    box_min = [tuple(min(v[k] for v in w) for k in range(3)) for w in world]
    box_max = [tuple(max(v[k] for v in w) for k in range(3)) for w in world]
    # A third box, apart, moves the detection origin off the pair, as a model's far corner does.
    corner = (-1.225000023841858, -1.725000023841858, -0.20000000298023224)
    write_bundle(tmp_path, [inst(1, "Wall", 1, box_min[0], box_max[0]),
                            inst(2, "Beam", 2, box_min[1], box_max[1], transform=placement),
                            inst(3, "Slab", 3, corner, (-1, -1.5, -0.1))],
                 reps + [rep(3, box_vertices(corner, (-1, -1.5, -0.1)), BOX_TRIANGLES)])
    got = []
    for t in (0.0, 1e-6, 0.01):
        r = core.clash(str(tmp_path), tolerance_m=t, write_parquet=False)
        got.append(r["kind"][0] if r["kind"] else None)
        if got[-1] == "hard":
            assert r["min_distance_m"] == [0.0]
    assert tuple(got) == kinds


def test_touching_segments_of_an_exported_plan_are_hard_at_every_tolerance(tmp_path):
    """As an exported model gives them: plan symbols as degenerate triangles (line segments), one
    lying on the bottom face of a mitred wall turned half round, another meeting its end, with a
    box stored a rounding step short of that end as placed (the stored boxes come from the mesh in
    single precision, the placement is done again in double)."""
    t, h = 0.30000001192092896, 2.700000047683716
    wall = [(t, -t, 0), (11.699999809265137, -t, 0), (12, 0, 0), (0, 0, 0),
            (t, -t, h), (11.699999809265137, -t, h), (12, 0, h), (0, 0, h)]
    wall_triangles = [(4, 5, 7), (0, 3, 1), (5, 6, 7), (1, 3, 2), (0, 1, 5), (0, 5, 4), (1, 2, 6), (1, 6, 5),
                      (2, 3, 7), (2, 7, 6), (3, 0, 4), (3, 4, 7)]
    turned = [-1.0, 0, 0, 0, 0, -1.0, 0, 0, 0, 0, 1.0, 0, 12.0, 0, 0, 1.0]
    end_x = 4.695000171661377  # a single-precision value, 3.75 + 0.945000171661377 exactly
    short_x = 4.694999694824219  # the single-precision value just below it
    corner = (-1.225000023841858, -1.725000023841858, -0.20000000298023224)
    reps = [rep(1, wall, wall_triangles, kind="shared_or_direct"),
            rep(2, [(0, 0, 0), (end_x - 3.75, 0, 0)], [(0, 1, 1)], kind="shared_or_direct"),
            rep(3, [(0, 0, 0), (0, 3.7558157444000244, 0)], [(0, 1, 1)], kind="shared_or_direct")]
    write_bundle(tmp_path, [
        inst(1, "Wall", 1, (0, 0, 0), (12, t, h), transform=turned),
        inst(2, "Annotation", 2, (3.75, 4.010000228881836, 0), (short_x, 4.010000228881836, 0),
             transform=translation(3.75, 4.010000228881836, 0)),
        inst(3, "Annotation", 3, (end_x, 0.2541842758655548, 0), (end_x, 4.010000228881836, 0),
             transform=translation(end_x, 0.2541842758655548, 0)),
        # Apart from the rest; it sets the detection origin, as the model's far corner did.
        inst(4, "Slab", 4, corner, (-1, -1.5, -0.1)),
    ], reps + [rep(4, box_vertices(corner, (-1, -1.5, -0.1)), BOX_TRIANGLES)])
    for tolerance in (0.0, 1e-6, 0.01):
        r = core.clash(str(tmp_path), tolerance_m=tolerance, write_parquet=False)
        assert list(zip(r["ifc_id_a"], r["ifc_id_b"], r["kind"], r["min_distance_m"])) == [
            (1, 3, "hard", 0.0), (2, 3, "hard", 0.0)], tolerance


@pytest.mark.parametrize("model", ["AC20-FZK-Haus.ifc", "duplex.ifc"])
def test_touching_pairs_agree_across_tolerances_on_real_models(testdata, tmp_path, model):
    core.bundle(str(testdata / "ifc" / model), str(tmp_path / "b"))
    found = {}
    for t in (0.0, 1e-6, 0.01):
        r = core.clash(str(tmp_path / "b"), tolerance_m=t, write_parquet=False)
        found[t] = dict(zip(zip(r["ifc_id_a"], r["ifc_id_b"]), r["kind"]))
    at_zero = found[0.0]
    assert at_zero and set(at_zero.values()) == {"hard"}
    for t in (1e-6, 0.01):
        assert {p: found[t].get(p) for p in at_zero} == at_zero, t
        assert {p for p, k in found[t].items() if k == "hard"} == set(at_zero), t
