"""bundle: the Parquet substrate, read back by pyarrow and DuckDB as users read it."""
import contextlib
import errno
import fcntl
import math
import os
import re
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import time
import warnings

import pytest

import mesh_fixtures as mf
import pass_fixtures as pf
import test_mesh_qto

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

VIEW_SQL = """\
-- brenlow substrate convenience view. Needs DuckDB 1.1 or later (SET VARIABLE below);
-- DuckDB 1.0 stops at it with a parser error.
-- Open both tables and join them so downstream queries that don't care
-- about instancing see one row per product with geometry attached.
--
--   duckdb -c ".read view.sql; SELECT class, COUNT(*) FROM products GROUP BY class;"
--
-- For hierarchical queries (the whole point of the split), read the
-- representations + instances tables directly:
--
--   SELECT i.class,
--          COUNT(*)                AS instance_count,
--          COUNT(DISTINCT i.rep_id) AS unique_shapes,
--          SUM(r.triangle_count)    AS total_triangle_bytes_if_expanded
--     FROM instances i
--     LEFT JOIN representations r USING (rep_id)
--    GROUP BY i.class
--    ORDER BY instance_count DESC;

-- instances and representations: the reader's own tables or views of those names where
-- DuckDB finds them (registered Arrow data, the database in use or on the search path);
-- otherwise views over the Parquet files of those names, made here. DuckDB looks such a
-- file up in the current directory each time the view is queried: query from the bundle
-- directory, also when this script was run into a database file, or SET file_search_path
-- to the bundle directory. The views name the files alone, so a database holds the views of
-- one bundle per search path: with the directories of two bundles on file_search_path, the
-- same views read the rows of both, mixed.
-- Such a view is made even beside a temporary table of that name (registered Arrow data
-- is one), which hides it while that lasts. While the view is made, its variable names
-- the reader's own table, not a view made here, so the file need not be there then; the
-- view as stored reads the file once that table is gone, on DuckDB 1.5 or later. Before
-- 1.5 it does so only where the table had the column types DuckDB reads from the file,
-- and otherwise fails with "Contents of view were altered": Arrow data that pyarrow read
-- from the file has FLOAT[16] and FLOAT[3] columns where DuckDB reads FLOAT[].
-- Views kept in a database or schema other than the one in use, queried by its name
-- (ATTACH 'kept.duckdb' AS kept; SELECT * FROM kept.products), need DuckDB 1.2 or later:
-- 1.1 looks their tables up in the database in use and fails with "Table with name
-- instances does not exist!". On 1.1, USE that database or schema first.
SET VARIABLE brenlow_instances = (
  SELECT 'instances' WHERE EXISTS (
    SELECT 1 FROM duckdb_tables()
     WHERE lower(table_name) = 'instances' AND in_search_path(database_name, schema_name)
    UNION ALL
    SELECT 1 FROM duckdb_views()
     WHERE lower(view_name) = 'instances' AND in_search_path(database_name, schema_name)
       AND sql NOT LIKE '%brenlow_instances%'));
CREATE VIEW IF NOT EXISTS instances AS
  SELECT * FROM query_table(coalesce(getvariable('brenlow_instances'), 'instances.parquet'));
RESET VARIABLE brenlow_instances;
SET VARIABLE brenlow_representations = (
  SELECT 'representations' WHERE EXISTS (
    SELECT 1 FROM duckdb_tables()
     WHERE lower(table_name) = 'representations' AND in_search_path(database_name, schema_name)
    UNION ALL
    SELECT 1 FROM duckdb_views()
     WHERE lower(view_name) = 'representations' AND in_search_path(database_name, schema_name)
       AND sql NOT LIKE '%brenlow_representations%'));
CREATE VIEW IF NOT EXISTS representations AS
  SELECT * FROM query_table(coalesce(getvariable('brenlow_representations'),
                                     'representations.parquet'));
RESET VARIABLE brenlow_representations;

CREATE OR REPLACE VIEW products AS
  SELECT
      i.*,
      r.source_kind        AS rep_source_kind,
      r.mesh_source        AS rep_mesh_source,
      r.vertex_count       AS rep_vertex_count,
      r.triangle_count     AS rep_triangle_count,
      r.vertices_le        AS rep_vertices_le,
      r.indices_le         AS rep_indices_le,
      r.segments           AS rep_segments,
      r.local_bbox_min_xyz AS rep_local_bbox_min_xyz,
      r.local_bbox_max_xyz AS rep_local_bbox_max_xyz
    FROM instances i
    LEFT JOIN representations r USING (rep_id);
"""

RESULT_KEYS = [
    "bundle_dir", "instances_parquet", "representations_parquet", "view_sql", "products_indexed",
    "pset_rows", "material_rows", "quantity_rows", "classification_rows", "products_seen",
    "products_meshed", "products_deferred", "by_source", "halfspace_clip_unapplied",
    "halfspace_clip_manifold", "boolean_fallback", "triangles", "instances_written", "unique_reps_written",
    "instances_parquet_bytes", "representations_parquet_bytes", "open_ms", "bundle_ms",
    "entity_table_build_ms", "stream_ms",
]


def _struct_list(*fields):
    return pa.list_(pa.field("item", pa.struct(list(fields))))


def _xyz(n=3):
    return pa.list_(pa.field("item", pa.float32()), n)


def _f(name, t, nullable=False):
    return pa.field(name, t, nullable)


REPRESENTATIONS = pa.schema([
    _f("rep_id", pa.uint64()), _f("source_kind", pa.string()), _f("mesh_source", pa.string()),
    _f("vertex_count", pa.uint32()), _f("triangle_count", pa.uint32()),
    _f("vertices_le", pa.binary()), _f("indices_le", pa.binary()),
    _f("segments", _struct_list(_f("source", pa.string()), _f("index_start", pa.uint32()),
                                _f("triangle_count", pa.uint32()))),
    _f("local_bbox_min_xyz", _xyz()), _f("local_bbox_max_xyz", _xyz()),
])

_S = pa.string()
INSTANCES = pa.schema(
    [_f("ifc_id", pa.uint64()), _f("guid", _S), _f("class", _S), _f("source_class", _S)]
    + [_f(n, _S, True) for n in ("name", "predefined_type", "object_type", "tag", "storey_guid",
                                 "storey_name", "aggregates_parent_guid", "type_guid", "type_name")]
    + [_f("rep_id", pa.uint64(), True), _f("transform", _xyz(16))]
    + [_f(n, _xyz()) for n in ("bbox_min_xyz", "bbox_max_xyz", "centroid_xyz")]
    + [_f("vertex_count", pa.uint32()), _f("triangle_count", pa.uint32()), _f("placement_xyz", _xyz())]
    + [_f("materials", _struct_list(_f("role", _S), _f("layer_index", pa.int32()), _f("name", _S, True),
                                    _f("thickness_mm", pa.float64(), True), _f("category", _S, True),
                                    _f("fraction", pa.float64(), True), _f("source", _S))),
       _f("psets", _struct_list(_f("set_name", _S), _f("name", _S), _f("value", _S, True),
                                _f("value_type", _S, True), _f("source", _S))),
       _f("quantities", _struct_list(_f("set_name", _S), _f("name", _S), _f("value", _S, True),
                                     _f("quantity_type", _S), _f("unit_step_id", pa.uint64(), True),
                                     _f("source", _S))),
       _f("classifications", _struct_list(*[_f(n, _S, True) for n in (
           "system_name", "edition", "identification", "name", "location", "source")],
           _f("assignment_source", _S)))]
    + [_f(n, pa.float32()) for n in ("volume_m3", "aabb_volume_m3", "surface_area_m2", "area_top_m2",
                                     "area_bottom_m2", "area_side_m2", "area_inclined_m2",
                                     "largest_surface_m2", "smallest_surface_m2")]
    + [_f("surface_count", pa.uint32()), _f("mesh_quality", _S), _f("volume_mesh_m3", pa.float32()),
       _f("volume_prism_bound_m3", pa.float32()), _f("volume_reliable", pa.bool_()),
       _f("volume_method", _S),
       _f("surfaces", _struct_list(*[_f(n, pa.float32()) for n in ("area_m2", "nx", "ny", "nz")])),
       _f("source_model", _S)]
)


def models(testdata):
    return sorted(p for p in (testdata / "ifc").iterdir() if p.suffix in (".ifc", ".ifczip"))


def leftovers(d):
    return sorted(p.name for p in d.iterdir() if ".tmp." in p.name)


def read(d):
    return pq.read_table(d / "instances.parquet"), pq.read_table(d / "representations.parquet")


def check_files(d, scale="1"):
    """Both tables as the reader sees them: schema, metadata, compression, view.sql."""
    tokens = set()
    for name, schema in (("instances", INSTANCES), ("representations", REPRESENTATIONS)):
        f = pq.ParquetFile(d / f"{name}.parquet")
        arrow_schema = f.schema_arrow
        assert arrow_schema.remove_metadata() == schema, name
        meta = dict(arrow_schema.metadata)
        tokens.add(meta.pop(b"brenlow.bundle_token"))
        assert meta == {b"brenlow.unit_scale": scale.encode(), b"brenlow.version": b"0.6.3"}
        # The library also copies the schema metadata into the footer beside "ARROW:schema".
        assert b"ARROW:schema" in f.metadata.metadata
        md = f.metadata
        assert md.num_row_groups <= 1
        for g in range(md.num_row_groups):
            assert {md.row_group(g).column(c).compression for c in range(md.num_columns)} == {"ZSTD"}
    # One token of 128 random bits for both tables of the call.
    assert len(tokens) == 1 and re.fullmatch(rb"[0-9a-f]{32}", tokens.pop())
    assert (d / "view.sql").read_bytes() == VIEW_SQL.encode()
    assert leftovers(d) == []


def header_queries(text):
    """The two queries of view.sql's header comment, as a reader copies them."""
    first = text.split(".read view.sql; ", 1)[1].split('"', 1)[0]
    second = "\n".join(ln[5:] for ln in text.splitlines() if ln.startswith("--   ") and "duckdb" not in ln)
    return first, second


def products_view(d):
    """DuckDB with both files registered as tables and view.sql run, as its header says."""
    duckdb = pytest.importorskip("duckdb")
    con = duckdb.connect()
    for name in ("instances", "representations"):
        con.execute(f"CREATE VIEW {name} AS SELECT * FROM read_parquet('{d / (name + '.parquet')}')")
    con.execute((d / "view.sql").read_text())
    return con


def check_one_bundle(core, d, source_model):
    """The folder holds one call's whole bundle, as clash and DuckDB's view read it."""
    check_files(d)
    inst, reps = read(d)
    assert set(inst.column("source_model").to_pylist()) == {source_model}
    assert {x for x in inst.column("rep_id").to_pylist() if x is not None} == set(reps.column("rep_id").to_pylist())
    core.clash(str(d), write_parquet=False)
    dangling = "SELECT count(*) FROM products WHERE rep_id IS NOT NULL AND rep_triangle_count IS NULL"
    assert products_view(d).execute(dangling).fetchone() == (0,)


# ---- real models ----------------------------------------------------------------------------


def test_every_shared_model_bundles_and_reads_back(core, testdata, tmp_path):
    for model in models(testdata):
        d = tmp_path / model.stem
        r = core.bundle(str(model), str(d))
        assert list(r) == RESULT_KEYS
        scale = core.index_ifc(str(model))["unit_scale"]
        check_files(d, "1" if scale is None else repr(scale).removesuffix(".0"))
        inst, reps = read(d)
        assert inst.num_rows == r["instances_written"] == r["products_seen"]
        assert r["products_seen"] == r["products_meshed"] + r["products_deferred"]
        assert reps.num_rows == r["unique_reps_written"]
        rep_ids = [x for x in inst.column("rep_id").to_pylist() if x is not None]
        assert len(set(rep_ids)) == reps.num_rows
        assert set(rep_ids) == set(reps.column("rep_id").to_pylist())
        assert r["instances_parquet_bytes"] == (d / "instances.parquet").stat().st_size
        assert set(inst.column("source_model").to_pylist()) <= {model.stem}
        for row in reps.to_pylist():
            assert len(row["vertices_le"]) == 12 * row["vertex_count"]
            assert len(row["indices_le"]) == 12 * row["triangle_count"]
            idx = struct.unpack(f"<{3 * row['triangle_count']}I", row["indices_le"])
            assert all(i < row["vertex_count"] for i in idx)
            assert sum(s["triangle_count"] for s in row["segments"]) == row["triangle_count"]

        con = products_view(d)
        assert con.execute("SELECT COUNT(*), COUNT(DISTINCT ifc_id) FROM products").fetchone() == \
            (inst.num_rows, len(set(inst.column("ifc_id").to_pylist())))
        by_class = dict(con.execute("SELECT class, COUNT(*) FROM products GROUP BY class").fetchall())
        assert sum(by_class.values()) == inst.num_rows
        # The hierarchical query of the header comment, as written there.
        rows = con.execute(header_queries(VIEW_SQL)[1]).fetchall()
        assert sum(n for _, n, _, _ in rows) == inst.num_rows
        assert sum(u for _, _, u, _ in rows) >= reps.num_rows


def _rows(table, keys):
    return [tuple(table[k][i] for k in keys) for i in range(len(table["guid"]))]


def test_property_rows_equal_the_extraction_functions(core, testdata, tmp_path):
    tables = [
        ("psets", "psets", ["pset_name", "prop_name", "value", "value_type", "source"],
         ["set_name", "name", "value", "value_type", "source"], "pset_rows"),
        ("quantities", "quantities", ["qto_name", "quantity_name", "value", "quantity_type", "unit_step_id", "source"],
         ["set_name", "name", "value", "quantity_type", "unit_step_id", "source"], "quantity_rows"),
        ("materials", "materials", ["role", "layer_index", "material_name", "layer_thickness_mm", "category",
                                    "fraction", "source"],
         ["role", "layer_index", "name", "thickness_mm", "category", "fraction", "source"], "material_rows"),
        ("classifications", "classifications",
         ["system_name", "edition", "identification", "name", "location", "source", "assignment_source"],
         ["system_name", "edition", "identification", "name", "location", "source", "assignment_source"],
         "classification_rows"),
    ]
    for model in models(testdata):
        d = tmp_path / model.stem
        r = core.bundle(str(model), str(d))
        inst = pq.read_table(d / "instances.parquet").to_pylist()
        every = core.extract_all(str(model))
        for key, column, x_keys, b_keys, count in tables:
            expected = {}
            for guid, *row in _rows(every[key], ["guid"] + x_keys):
                expected.setdefault(guid, []).append(tuple(row))
            assert r[count] == len(every[key]["guid"]), (model.name, key)
            for row in inst:
                got = [tuple(e[k] for k in b_keys) for e in row[column]]
                assert got == expected.get(row["guid"], []), (model.name, key, row["guid"])


def test_shared_items_share_one_representation(core, testdata, tmp_path):
    d = tmp_path / "duplex"
    r = core.bundle(str(testdata / "ifc" / "duplex.ifc"), str(d))
    inst, reps = read(d)
    assert r["unique_reps_written"] < r["products_meshed"]
    kinds = dict(zip(reps.column("rep_id").to_pylist(), reps.column("source_kind").to_pylist()))
    counts = {}
    for rep in inst.column("rep_id").to_pylist():
        if rep is not None:
            counts[rep] = counts.get(rep, 0) + 1
    shared = [rep for rep, n in counts.items() if n > 1]
    assert shared and all(kinds[rep] == "shared_or_direct" for rep in shared)


# ---- fixtures -------------------------------------------------------------------------------


def instanced_model(length="m"):
    """Two proxies with one body (one shared extrusion), one proxy with two items, one without
    a representation, and one box whose bottom lies at z = 2."""
    m = mf.Model(length)
    prof = m.add(pf.RECT.format(1.0, 2.0))
    shared = m.body(m.extrusion(prof, 3.0))
    m.proxy("Shared1", m.placement(10.0, 0.0, 0.0), shared)
    m.proxy("Shared2", m.placement(20.0, 5.0, 0.0), shared)
    m.proxy("Two", m.placement(0.0, 0.0, 0.0), m.body(m.extrusion(prof, 1.0), m.extrusion(prof, 2.0)))
    m.proxy("Bare", m.placement(7.0, 8.0, 9.0), None)
    m.proxy("Raised", m.placement(0.0, 0.0, 2.0), m.body(m.extrusion(prof, 1.0)))
    return m


def by_name(table):
    return {row["guid"]: row for row in table.to_pylist()}


def test_instances_place_shared_meshes_and_composites_stay_whole(core, tmp_path):
    path = instanced_model().write(tmp_path / "inst.ifc")
    r = core.bundle(path)
    d = tmp_path / "inst.bundle"
    assert r["bundle_dir"] == str(d)
    check_files(d)
    inst, reps = read(d)
    rows = by_name(inst)
    s1, s2 = rows[mf.guid("Shared1")], rows[mf.guid("Shared2")]
    assert s1["rep_id"] == s2["rep_id"] is not None
    assert (r["instances_written"], r["unique_reps_written"]) == (5, 3)
    rep = {x["rep_id"]: x for x in reps.to_pylist()}
    assert rep[s1["rep_id"]]["source_kind"] == "shared_or_direct"
    local = struct.unpack(f"<{3 * rep[s1['rep_id']]['vertex_count']}f", rep[s1["rep_id"]]["vertices_le"])
    for row in (s1, s2):
        t = row["transform"]
        world = [[t[0] * x + t[4] * y + t[8] * z + t[12], t[1] * x + t[5] * y + t[9] * z + t[13],
                  t[2] * x + t[6] * y + t[10] * z + t[14]]
                 for x, y, z in zip(local[0::3], local[1::3], local[2::3])]
        for k in range(3):
            assert min(p[k] for p in world) == pytest.approx(row["bbox_min_xyz"][k], abs=1e-5)
            assert max(p[k] for p in world) == pytest.approx(row["bbox_max_xyz"][k], abs=1e-5)
    assert s2["bbox_min_xyz"] == pytest.approx([19.5, 4.0, 0.0])
    assert s2["volume_m3"] == pytest.approx(6.0) and s2["mesh_quality"] == "closed"

    two = rows[mf.guid("Two")]
    assert two["rep_id"] == two["ifc_id"] and rep[two["rep_id"]]["source_kind"] == "composite"
    assert two["transform"] == [1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0]
    assert len(rep[two["rep_id"]]["segments"]) == 2

    bare = rows[mf.guid("Bare")]
    assert bare["rep_id"] is None and bare["vertex_count"] == bare["triangle_count"] == 0
    assert bare["bbox_min_xyz"] == bare["bbox_max_xyz"] == [0.0, 0.0, 0.0]
    assert bare["centroid_xyz"] == bare["placement_xyz"] == [7.0, 8.0, 9.0]
    assert bare["psets"] == [] and bare["surfaces"] == [] and bare["volume_reliable"] is False
    assert bare["class"] == "BuildingElementProxy" and bare["source_class"] == "IfcBuildingElementProxy"

    con = products_view(d)
    assert con.execute("SELECT COUNT(*) FROM products").fetchone() == (5,)
    assert con.execute("SELECT COUNT(*) FROM products WHERE rep_vertices_le IS NULL").fetchone() == (1,)


def placed_boxes(d, scale=1.0):
    """{guid: (min, max)} of each instance's representation placed by its transform, in metres."""
    _, reps = read(d)
    rep = {x["rep_id"]: x for x in reps.to_pylist()}
    out = {}
    for row in pq.read_table(d / "instances.parquet").to_pylist():
        if row["rep_id"] is None:
            continue
        r = rep[row["rep_id"]]
        v = struct.unpack(f"<{3 * r['vertex_count']}f", r["vertices_le"])
        t = row["transform"]
        pts = [[t[k] * x + t[4 + k] * y + t[8 + k] * z + t[12 + k] for k in range(3)]
               for x, y, z in zip(v[0::3], v[1::3], v[2::3])]
        out.setdefault(row["guid"], []).append(([min(p[k] for p in pts) * scale for k in range(3)],
                                                [max(p[k] for p in pts) * scale for k in range(3)]))
    return out


def check_instances_place_their_product(core, path, d):
    """Every instance's placed representation has the box that extract_meshes gives its product."""
    scale = core.index_ifc(str(path))["unit_scale"] or 1.0
    placed = placed_boxes(d, scale)
    r = core.extract_meshes(str(path))
    assert {g for g in r["guid"]} == set(placed), path
    for g, v, shift in ((g, v, r["global_shift"]) for g, v in zip(r["guid"], r["vertices"])):
        if r["guid"].count(g) > 1:
            continue
        xyz = struct.unpack(f"<{len(v) // 4}f", v)
        lo = [min(xyz[k::3]) + shift[k] for k in range(3)]
        hi = [max(xyz[k::3]) + shift[k] for k in range(3)]
        tol = 1e-5 * max(1.0, *map(abs, lo + hi))
        [(plo, phi)] = placed[g]
        assert plo == pytest.approx(lo, abs=tol) and phi == pytest.approx(hi, abs=tol), (path.name, g)


def test_an_item_clipped_in_one_product_and_plain_in_another(core, tmp_path):
    """One extrusion used plainly and inside a half-space difference: products share its row
    only where their meshes are equal, and every instance places its own product's geometry."""
    m = mf.Model()
    wall = m.extrusion(m.add(pf.RECT.format(4.0, 0.2)), 3.0)
    plane = m.add(f"IFCPLANE(#{m.add(f'IFCAXIS2PLACEMENT3D(#{m.point(0.0, 0.0, 2.0)},$,$)')})")
    half = m.add(f"IFCHALFSPACESOLID(#{plane},.F.)")
    clipped = [m.add(f"IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#{wall},#{half})") for _ in range(2)]
    m.proxy("Clipped", m.placement(), m.body(clipped[0]))
    m.proxy("Plain", m.placement(10.0, 0.0, 0.0), m.body(wall))
    m.proxy("Clipped2", m.placement(20.0, 0.0, 0.0), m.body(clipped[1]))
    m.proxy("Plain2", m.placement(30.0, 0.0, 0.0), m.body(wall))
    path = tmp_path / "clip.ifc"
    m.write(path)
    d = tmp_path / "b"
    r = core.bundle(str(path), str(d))
    check_instances_place_their_product(core, path, d)
    inst, reps = read(d)
    rows = by_name(inst)
    kinds = dict(zip(reps.column("rep_id").to_pylist(), reps.column("source_kind").to_pylist()))
    ids = [rows[mf.guid(t)]["rep_id"] for t in ("Clipped", "Clipped2", "Plain", "Plain2")]
    assert ids[0] == ids[1] == wall and kinds[wall] == "shared_or_direct"
    assert ids[2:] == [rows[mf.guid("Plain")]["ifc_id"], rows[mf.guid("Plain2")]["ifc_id"]]
    assert kinds[ids[2]] == kinds[ids[3]] == "composite"
    assert rows[mf.guid("Plain")]["bbox_max_xyz"] == pytest.approx([12.0, 0.1, 3.0])
    assert (r["instances_written"], r["unique_reps_written"]) == (4, 3)


def test_an_item_cut_by_a_solid_in_one_product_and_plain_in_another(core, tmp_path):
    """A difference with a solid is evaluated, and its result keeps its first operand's item: the
    products whose results are equal share that item's row. A result cut otherwise is stored by
    its boolean result, item-local, and a later product cut alike through records of its own
    shares that row (steel beams whose chains start from one extrusion); the item plain is a
    composite of its own."""
    import test_mesh_cut as tc
    m = tc.Cut()
    wall = m.wall()
    cut = m.boolean("DIFFERENCE", wall, m.box(1.0, 1.0, 1.0, z=1.0))
    m.proxy("Cut", m.placement(), m.body(cut))
    m.proxy("Plain", m.placement(10.0, 0.0, 0.0), m.body(wall))
    m.proxy("Cut2", m.placement(20.0, 0.0, 0.0), m.body(cut))
    other = m.boolean("DIFFERENCE", wall, m.box(1.0, 1.0, 1.0, z=0.5))
    m.proxy("Other", m.placement(30.0, 0.0, 0.0), m.body(other))
    m.proxy("Other2", m.placement(40.0, 0.0, 0.0), m.body(m.boolean("DIFFERENCE", wall, m.box(1.0, 1.0, 1.0, z=0.5))))
    path = m.write(tmp_path / "cut.ifc")
    d = tmp_path / "b"
    r = core.bundle(path, str(d))
    check_instances_place_their_product(core, path, d)
    inst, reps = read(d)
    rows = by_name(inst)
    kinds = dict(zip(reps.column("rep_id").to_pylist(), reps.column("source_kind").to_pylist()))
    ids = [rows[mf.guid(t)]["rep_id"] for t in ("Cut", "Cut2", "Other", "Other2", "Plain")]
    assert ids[:4] == [wall, wall, other, other]
    assert kinds[wall] == kinds[other] == "shared_or_direct"
    assert ids[4] == rows[mf.guid("Plain")]["ifc_id"] and kinds[ids[4]] == "composite"
    assert [rows[mf.guid(t)]["volume_m3"] for t in ("Cut", "Plain", "Other", "Other2")] == pytest.approx(
        [tc.WALL - 0.2, tc.WALL, tc.WALL - 0.2, tc.WALL - 0.2], rel=1e-5)
    assert (r["instances_written"], r["unique_reps_written"]) == (5, 3)


def test_shared_model_instances_place_their_product(core, testdata, tmp_path):
    for model in models(testdata):
        d = tmp_path / model.stem
        core.bundle(str(model), str(d))
        check_instances_place_their_product(core, model, d)


def test_millimetre_models_keep_native_geometry_and_record_the_scale(core, tmp_path):
    path = instanced_model("mm").write(tmp_path / "mm.ifc")
    core.bundle(path, str(tmp_path / "b"))
    check_files(tmp_path / "b", scale="0.001")
    row = by_name(pq.read_table(tmp_path / "b" / "instances.parquet"))[mf.guid("Shared2")]
    assert row["bbox_max_xyz"] == pytest.approx([20.5, 6.0, 3.0])  # native units
    assert row["volume_m3"] == pytest.approx(6e-9)  # metres



# ---- quantity columns -----------------------------------------------------------------------

QTO_COLUMNS = ["volume_m3", "volume_mesh_m3", "volume_prism_bound_m3", "volume_reliable", "volume_method",
               "mesh_quality", "aabb_volume_m3", "surface_area_m2", "area_top_m2", "area_bottom_m2",
               "area_side_m2", "area_inclined_m2", "largest_surface_m2", "smallest_surface_m2", "surface_count"]


def _same(v):
    """A value that compares equal to itself when it is NaN."""
    return "nan" if isinstance(v, float) and math.isnan(v) else v


def bundle_quantity_rows(d):
    """(guid, columns, surfaces) of every instance row with triangles, in file order."""
    out = []
    for row in pq.read_table(d / "instances.parquet").to_pylist():
        if row["triangle_count"]:
            surfaces = [(_same(s["area_m2"]), s["nx"], s["ny"], s["nz"]) for s in row["surfaces"]]
            out.append((row["guid"], [_same(row[k]) for k in QTO_COLUMNS], surfaces))
    return out


def mesh_qto_rows(core, path):
    """The same rows as mesh_qto gives them."""
    r = core.mesh_qto(str(path))
    out, at = [], 0
    for i, guid in enumerate(r["guid"]):
        n = r["surface_count"][i]
        surfaces = list(zip(map(_same, r["surface_area_m2_long"][at:at + n]),
                            *(r[k][at:at + n] for k in ("surface_nx", "surface_ny", "surface_nz"))))
        at += n
        out.append((guid, [_same(r[k][i]) for k in QTO_COLUMNS], surfaces))
    return out


def far_model(length, km):
    """A 4 x 0.2 x 3 m wall (2.4 m3) and a proxy of two stacked boxes (one placed inside the item),
    `km` kilometres out along x and 0.6 x that along y, a little off whole metres."""
    s = 1000.0 if length == "mm" else 1.0
    m = mf.Model(length)
    x, y = (km * 1000.0 + 0.123) * s, (km * 600.0 + 0.456) * s
    wall = m.body(m.extrusion(m.add(pf.RECT.format(4.0 * s, 0.2 * s)), 3.0 * s))
    m.proxy("Wall", m.placement(x, y, 0.0), wall, entity="IFCWALL")
    prof = m.add(pf.RECT.format(1.0 * s, 1.0 * s))
    lifted = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(0.25 * s, 0.0, 1.0 * s)},$,$)")
    upper = m.add(f"IFCEXTRUDEDAREASOLID(#{prof},#{lifted},#{m.up},{0.5 * s!r})")
    m.proxy("Stack", m.placement(x + 10.0 * s, y, 0.0), m.body(m.extrusion(prof, 1.0 * s), upper))
    return m, (x, y)


@pytest.mark.parametrize("length", ["m", "mm"])
@pytest.mark.parametrize("km", [0, 100, 1000, 5000])
def test_quantities_of_far_placed_products_are_those_of_mesh_qto(core, tmp_path, length, km):
    """A quantity does not depend on where the model lies: measured on single-precision world
    coordinates the wall read 2.44 m3 at 100 km, 3.0 at 1,000 km and 0 ("degenerate") at 5,000 km.
    Every row is mesh_qto's row, and the geometry columns stay native world coordinates."""
    m, (x, y) = far_model(length, km)
    path = m.write(tmp_path / "far.ifc")
    d = tmp_path / "b"
    core.bundle(path, str(d))
    rows = bundle_quantity_rows(d)
    assert rows == mesh_qto_rows(core, path)
    wall = by_name(pq.read_table(d / "instances.parquet"))[mf.guid("Wall")]
    assert (wall["volume_m3"], wall["mesh_quality"], wall["volume_method"], wall["volume_reliable"]) == \
        (pytest.approx(2.4, rel=1e-5), "closed", "mesh", True)
    assert wall["surface_area_m2"] == pytest.approx(2 * (4 * 0.2 + 4 * 3 + 0.2 * 3), rel=1e-5)
    assert rows[1][1][0] == pytest.approx(1.5, rel=1e-5)  # the stack
    s = 1000.0 if length == "mm" else 1.0
    assert wall["bbox_min_xyz"] == pytest.approx([x - 2.0 * s, y - 0.1 * s, 0.0], rel=1e-6)


def test_areas_that_are_no_measurement_read_nan_as_in_mesh_qto(core, tmp_path):
    """A face that overflows single precision, and a closed box whose every triangle is too small to
    measure, have NaN areas (not inf, not 0), row for row as mesh_qto gives them."""
    path = test_mesh_qto.unmeasured_area_model().write(tmp_path / "areas.ifc")
    d = tmp_path / "b"
    core.bundle(path, str(d))
    rows = bundle_quantity_rows(d)
    assert rows == mesh_qto_rows(core, path)
    areas = {g: cols[QTO_COLUMNS.index("surface_area_m2")] for g, cols, _ in rows}
    assert areas == {mf.guid("0Sheet"): "nan", mf.guid("0Speck"): "nan", mf.guid("0Box"): pytest.approx(22.0)}


def test_shared_models_measure_every_row_as_mesh_qto_does(core, testdata, tmp_path):
    for model in models(testdata):
        d = tmp_path / model.stem
        core.bundle(str(model), str(d))
        assert bundle_quantity_rows(d) == mesh_qto_rows(core, model), model.name


SPATIAL = """\
#100=IFCBUILDINGSTOREY('{storey}',$,'Level 1',$,$,$,$,$,.ELEMENT.,0.);
#101=IFCWALL('{wall}',$,'W',$,'OT',$,$,'T-1',$);
#102=IFCELEMENTASSEMBLY('{asm}',$,'A',$,$,$,$,$,$,$);
#103=IFCMEMBER('{member}',$,'M',$,$,$,$,$,$);
#104=IFCWALLTYPE('{wtype}',$,'Type W',$,$,$,$,$,$,.STANDARD.);
#105=IFCRELCONTAINEDINSPATIALSTRUCTURE('{rel1}',$,$,$,(#101,#102),#100);
#106=IFCRELAGGREGATES('{rel2}',$,$,$,#102,(#103));
#107=IFCRELDEFINESBYTYPE('{rel3}',$,$,$,(#101),#104);
#108=IFCWALL('{lost}',$,$,$,$,$,$,$,$);
"""


def test_attributes_storeys_parents_and_types(core, tmp_path):
    m = mf.Model()
    names = {k: mf.guid(k) for k in ("storey", "wall", "asm", "member", "wtype", "rel1", "rel2", "rel3", "lost")}
    m.lines.extend(SPATIAL.format(**names).splitlines())
    path = m.write(tmp_path / "spatial.ifc")
    r = core.bundle(path, str(tmp_path / "b"))
    rows = by_name(pq.read_table(tmp_path / "b" / "instances.parquet"))
    assert r["products_indexed"] == r["instances_written"] == 4
    wall, member, lost = rows[names["wall"]], rows[names["member"]], rows[names["lost"]]
    assert (wall["storey_guid"], wall["storey_name"]) == (names["storey"], "Level 1")
    assert (wall["type_guid"], wall["type_name"]) == (names["wtype"], "Type W")
    assert (wall["name"], wall["object_type"], wall["tag"], wall["ifc_id"]) == ("W", "OT", "T-1", 101)
    assert member["storey_guid"] == names["storey"]  # through the assembly
    assert member["aggregates_parent_guid"] == names["asm"]
    assert lost["storey_guid"] is None and lost["type_guid"] is None and lost["name"] is None


def test_model_without_products_writes_empty_tables(core, tmp_path):
    path = mf.Model().write(tmp_path / "empty.ifc")
    r = core.bundle(path, str(tmp_path / "b"))
    assert (r["instances_written"], r["unique_reps_written"], r["products_indexed"]) == (0, 0, 0)
    check_files(tmp_path / "b")
    inst, reps = read(tmp_path / "b")
    assert inst.num_rows == reps.num_rows == 0


# ---- files on disk ----------------------------------------------------------------------------


def test_directory_rules_and_rerun_keep_other_files(core, tmp_path):
    path = instanced_model().write(tmp_path / "a.b.ifc")
    nested = tmp_path / "out" / "x"
    r = core.bundle(path, str(nested))
    assert r["bundle_dir"] == str(nested) and r["view_sql"] == str(nested / "view.sql")
    (nested / "clashes.parquet").write_bytes(b"earlier clash report")
    before = (nested / "instances.parquet").stat().st_ino
    core.bundle(path, str(nested))
    assert (nested / "clashes.parquet").read_bytes() == b"earlier clash report"
    assert (nested / "instances.parquet").stat().st_ino != before
    assert sorted(p.name for p in nested.iterdir()) == [
        "clashes.parquet", "instances.parquet", "representations.parquet", "view.sql"]
    assert set(pq.read_table(nested / "instances.parquet").column("source_model").to_pylist()) == {"a.b"}

    assert core.bundle(path)["bundle_dir"] == str(tmp_path / "a.b.bundle")
    cwd = os.getcwd()
    os.chdir(tmp_path / "out")
    try:
        r = core.bundle(path, "")
        assert r["instances_parquet"] == "instances.parquet"
        assert (tmp_path / "out" / "view.sql").is_file()
    finally:
        os.chdir(cwd)


def test_a_bundle_that_publishes_nothing_leaves_no_folder_it_made(core, tmp_path):
    # A missing model, a truncated one and one whose unit is refused: the folders the call made
    # go again; one that was there stays.
    with pytest.raises(OSError, match=r"^open .*missing\.ifc: "):
        core.bundle(str(tmp_path / "missing.ifc"))
    assert not (tmp_path / "missing.bundle").exists()
    text = open(pf.boxes(3).write(tmp_path / "m.ifc"), "rb").read()
    (tmp_path / "cut.ifc").write_bytes(text[: len(text) // 2])
    seconds = pf.boxes(3)
    seconds.lines[0] = "#1=IFCSIUNIT(*,.LENGTHUNIT.,$,.SECOND.);"
    seconds.write(tmp_path / "unit.ifc")
    (tmp_path / "there").mkdir()
    for name in ("cut.ifc", "unit.ifc"):
        for out in (tmp_path / "a" / "b" / "c", tmp_path / "there" / "b"):
            with pytest.raises((OSError, core.BrenlowError)):
                core.bundle(str(tmp_path / name), str(out))
            assert not (tmp_path / "a").exists() and (tmp_path / "there").is_dir()
            assert not (tmp_path / "there" / "b").exists()
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError, match=r"^mkdir .*file/b: "):
        core.bundle(str(tmp_path / "missing.ifc"), str(tmp_path / "file" / "b"))


@pytest.mark.parametrize("replace", ["remove", "move"])
def test_a_failed_publish_leaves_a_folder_made_in_place_of_its_own(core, tmp_path, monkeypatch, replace):
    # While the call publishes into the folders it made, the user removes (or moves away) the
    # innermost one and makes a new one of that name: the call fails, its temporaries being gone,
    # and removes neither the user's new folder nor the one around it.
    if not hasattr(core, "_inject_fault"):
        pytest.skip("needs a build with fault injection")
    model = pf.boxes(3).write(tmp_path / "m.ifc")
    top, out = tmp_path / "x", tmp_path / "x" / "b"

    def swap(*_args, **_kwargs):  # runs as the call warns, right before its renames
        if replace == "remove":
            shutil.rmtree(out)
        else:
            out.rename(top / "moved")
        out.mkdir()

    monkeypatch.setenv("BRENLOW_INJECT_LOCK_ERROR", str(errno.EOPNOTSUPP))
    monkeypatch.setattr(warnings, "showwarning", swap)
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        with pytest.raises(OSError, match="^finish substrate write in "):
            core.bundle(model, str(out))
    assert out.is_dir() and list(out.iterdir()) == []
    assert sorted(p.name for p in top.iterdir()) == (["b"] if replace == "remove" else ["b", "moved"])


def test_a_refused_bundle_leaves_a_new_folder_that_another_call_works_in(core, tmp_path):
    # Two calls at once into the same new folder, the refused one started first, so that it mostly
    # makes the folders: the good call publishes its whole bundle there, a folder that the refused
    # call removed under it made again.
    import threading

    good = pf.boxes(3).write(tmp_path / "good.ifc")
    bad = tmp_path / "t.ifc"
    bad.write_text(pf.TRUNCATED)
    for n in range(60):
        out = tmp_path / f"round{n}" / "x" / "y"
        outcomes = {}

        def run(model):
            try:
                core.bundle(str(model), str(out))
                outcomes[model] = "published"
            except Exception as e:  # noqa: BLE001 - compared below
                outcomes[model] = repr(e)

        threads = [threading.Thread(target=run, args=(m,)) for m in (bad, good)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert outcomes[good] == "published", (n, outcomes[good])
        assert "refusing to bundle a truncated IFC" in outcomes[bad]
        assert sorted(p.name for p in out.iterdir()) == ["instances.parquet", "representations.parquet", "view.sql"]
    check_one_bundle(core, out, "good")


CTRL_C_INTO_NEW_FOLDERS = r"""
import os, signal, sys, threading, time
import brenlow._core as core
model, root = sys.argv[1], sys.argv[2]
armed = False

def interrupted(signum, frame):  # raises only while a call runs, never in this script's bookkeeping
    if armed:
        raise KeyboardInterrupt

def interrupted_bundle(top, signal_after=None, stop_point=None):
    global armed
    timer = threading.Timer(signal_after, os.kill, (os.getpid(), signal.SIGINT)) if signal_after else None
    if stop_point:
        core._interrupt_at_own_stop_point(stop_point)
    begun = core._own_stop_points()
    armed = True
    try:
        try:
            if timer:
                timer.start()
            core.bundle(model, os.path.join(top, "a", "b"))
        finally:
            armed = False
    except KeyboardInterrupt:
        pass
    if timer:
        timer.join()
    core._interrupt_at_own_stop_point(0)
    left = sorted(os.path.relpath(os.path.join(d, n), top) for d, dirs, files in os.walk(top) for n in dirs + files)
    return left, core._own_stop_points() - begun


# Ctrl-C at the stop point at `share` of the call's: a call that ended before it came to it (a
# call passes more or fewer of them as the machine goes) is made again with that share of the
# ones it passed, a bounded number of times. What it left, and whether it came to the stop point.
def at_stop_point(k, share):
    at = max(1, int(stop_points * share))
    for attempt in range(5):
        left, passed = interrupted_bundle(os.path.join(root, f"s{k}.{attempt}"), stop_point=at)
        if passed >= at:
            return left, True
        at = max(1, int(passed * share))
    return left, False

signal.signal(signal.SIGINT, interrupted)
start = time.monotonic()
begun = core._own_stop_points()
core.bundle(model, os.path.join(root, "full"))
full = time.monotonic() - start
stop_points = core._own_stop_points() - begun
# Ctrl-C at moments spread over the call, and at stop points spread over it.
at_moments = [interrupted_bundle(os.path.join(root, f"t{k}"), signal_after=full * (k % 10 + 1) / 12)[0]
              for k in range(20)]
at_stop_points = [at_stop_point(k, k / 10) for k in range(1, 10)]
print(repr((at_moments, at_stop_points)))
"""


def test_ctrl_c_at_any_moment_leaves_no_empty_folder_the_call_made(core, tmp_path):
    # Ctrl-C at moments spread over bundles into new nested folders: each call leaves its whole
    # bundle (a signal taken after the publish), or nothing at all. A Ctrl-C at a stop point of the
    # call, judged by the stop points passed and not by the clock, stops it before its publish: it
    # leaves nothing.
    if not hasattr(core, "_own_stop_points"):
        pytest.skip("needs a build with fault injection")
    model = pf.boxes(4000).write(tmp_path / "m.ifc")
    r = subprocess.run([sys.executable, "-c", CTRL_C_INTO_NEW_FOLDERS, model, str(tmp_path)], capture_output=True,
                       text=True, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    at_moments, at_stop_points = eval(r.stdout)
    whole = ["a", "a/b", "a/b/instances.parquet", "a/b/representations.parquet", "a/b/view.sql"]
    assert all(names in ([], whole) for names in at_moments), at_moments
    assert at_stop_points == [([], True)] * 9, at_stop_points


def _old_bundle(core, tmp_path):
    path = instanced_model().write(tmp_path / "m.ifc")
    d = tmp_path / "b"
    core.bundle(path, str(d))
    return path, d, {p.name: p.read_bytes() for p in d.iterdir()}


def test_truncated_model_is_refused_and_the_old_bundle_stays(core, tmp_path):
    _, d, old = _old_bundle(core, tmp_path)
    bad = tmp_path / "t.ifc"
    bad.write_text(pf.TRUNCATED)
    with pytest.raises(core.BrenlowError, match=r"^brenlow: refusing to bundle a truncated IFC \(.*t\.ifc\): "):
        core.bundle(str(bad), str(d))
    assert {p.name: p.read_bytes() for p in d.iterdir()} == old


def test_failed_publish_leaves_the_earlier_bundle_whole(core, tmp_path):
    path, d, old = _old_bundle(core, tmp_path)
    # The second file cannot be published (its name is taken by a directory): the first one,
    # already renamed, must go back to its earlier content.
    (d / "instances.parquet").unlink()
    (d / "instances.parquet").mkdir()
    (d / "instances.parquet" / "keep").write_text("k")
    with pytest.raises(OSError) as e:
        core.bundle(path, str(d))
    assert str(e.value).startswith(
        f"finish substrate write in {d}: Parquet error: publish {d / 'instances.parquet'}: ")
    assert (d / "representations.parquet").read_bytes() == old["representations.parquet"]
    assert leftovers(d) == []


def test_injected_rename_fault_restores_every_output(core, tmp_path, monkeypatch):
    # The n-th rename of the publish fails: the call raises, and every output is as it was, also
    # when the last one, view.sql, is the one that fails after both tables are in place.
    if not hasattr(core, "_inject_fault"):
        pytest.skip("needs a build with fault injection")
    path, d, old = _old_bundle(core, tmp_path)
    (d / "view.sql").write_text("-- an earlier view\n")
    old["view.sql"] = (d / "view.sql").read_bytes()
    other = pf.boxes(3).write(tmp_path / "other.ifc")
    for n, name in enumerate(["representations.parquet", "instances.parquet", "view.sql"], 1):
        monkeypatch.setenv("BRENLOW_INJECT_PUBLISH_FAULT", str(n))
        with pytest.raises(OSError, match=f"publish .*{name}") as e:
            core.bundle(other, str(d))
        assert (e.value.errno, e.value.filename) == (errno.EIO, str(d / name))
        assert {p.name: p.read_bytes() for p in d.iterdir()} == old, name
    monkeypatch.setenv("BRENLOW_INJECT_PUBLISH_FAULT", "1")
    (d / "representations.parquet").unlink()
    (d / "instances.parquet").unlink()
    with pytest.raises(OSError, match="publish .*representations.parquet"):
        core.bundle(path, str(d))
    assert sorted(p.name for p in d.iterdir()) == ["view.sql"]


def test_publishes_where_the_file_system_refuses_links_and_no_replace_renames(core, tmp_path, monkeypatch):
    # Such a file system (some network and FUSE ones) still renames over a name, as write_gltf
    # does there: a bundle and its clashes replace the earlier ones, and a publish that breaks
    # half way still gives every name its earlier file back.
    if not hasattr(core, "_inject_fault"):
        pytest.skip("needs a build with fault injection")
    path, d, old = _old_bundle(core, tmp_path)
    core.clash(str(d))
    monkeypatch.setenv("BRENLOW_INJECT_NO_LINKS", "1")
    monkeypatch.setenv("BRENLOW_INJECT_NO_EXCHANGE", "1")
    other = pf.boxes(3).write(tmp_path / "other.ifc")
    monkeypatch.setenv("BRENLOW_INJECT_PUBLISH_FAULT", "2")
    with pytest.raises(OSError, match="publish .*instances.parquet"):
        core.bundle(other, str(d))
    assert {p.name: p.read_bytes() for p in d.iterdir() if p.name in old} == old
    monkeypatch.delenv("BRENLOW_INJECT_PUBLISH_FAULT")
    r = core.bundle(other, str(d))
    assert pq.read_table(d / "instances.parquet").num_rows == r["instances_written"] == 3
    assert pq.read_table(d / "representations.parquet").num_rows == r["unique_reps_written"]
    c = core.clash(str(d))
    assert pq.read_table(d / "clashes.parquet").num_rows == c["pair_count"]
    assert leftovers(d) == []


NOBODY = 65534
BUNDLE_AS_NOBODY = r"""
import os, sys
import brenlow._core as core
os.chdir(sys.argv[1])
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
try:
    core.bundle("m.ifc", "b")
    print("published")
except OSError as e:
    print(type(e).__name__, e.errno, e.filename, e)
"""


@pytest.mark.parametrize("fs", ["exchange", "no exchange"])
def test_rebundling_over_another_users_unreadable_tables(core, tmp_path, fs):
    # Tables of root's, readable by root alone, in a folder that user nobody may write: the kernel
    # refuses nobody a hard link to them, and nobody cannot read them to copy them. An exchange of
    # names keeps them all the same; where there is none, nothing is replaced and the text says why.
    if os.geteuid() != 0:
        pytest.skip("needs root to leave files that another user cannot read")
    if fs == "no exchange":
        if not hasattr(core, "_inject_fault"):
            pytest.skip("needs a build with fault injection")
        with open("/proc/sys/fs/protected_hardlinks") as f:
            if f.read().strip() != "1":
                pytest.skip("this system lets anyone link another user's file")
    work = tmp_path / "work"
    work.mkdir(mode=0o755)
    instanced_model().write(work / "m.ifc")
    d = work / "b"
    core.bundle(pf.boxes(3).write(tmp_path / "old.ifc"), str(d))
    for p in d.iterdir():
        p.chmod(0o600)
    os.chown(d, NOBODY, NOBODY)
    old = {p.name: p.read_bytes() for p in d.iterdir()}
    env = dict(os.environ, BRENLOW_INJECT_NO_EXCHANGE="1" if fs == "no exchange" else "0")
    run = subprocess.run([sys.executable, "-c", BUNDLE_AS_NOBODY, str(work)], env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    if fs == "exchange":
        assert run.stdout == "published\n"
        check_one_bundle(core, d, "m")
        assert {p.stat().st_uid for p in d.iterdir()} == {NOBODY}
    else:
        assert run.stdout == (
            "PermissionError 13 b/representations.parquet finish substrate write in b: Parquet error: publish "
            "b/representations.parquet: the old file cannot be kept to put it back should the publish fail: no "
            "exchange of names on this file system, no hard link (Operation not permitted (os error 1)), no copy "
            "(Permission denied (os error 13))\n")
        assert {p.name: p.read_bytes() for p in d.iterdir()} == old


# The file whose lock a publish holds, there only while it holds it.
PUBLISH_LOCK = ".brenlow-publishing"


def hold_publish_lock(d):
    """Holds the publish lock of folder `d` as another process's publish would; the descriptor."""
    fd = os.open(d / PUBLISH_LOCK, os.O_RDONLY | os.O_CREAT, 0o644)
    os.fchmod(fd, 0o644)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


def lock_text(d, why):
    """Why the folder `d` could not be locked: an error number about the lock file, or a text."""
    if isinstance(why, int):
        why = f": {os.strerror(why)} (os error {why})"
    return (f"cannot lock {d} to keep other processes from publishing into this folder at the same time: "
            f"{d / PUBLISH_LOCK}{why}")


def unlocked_warning(d, why):
    return (f"bundle: {lock_text(d, why)}; the bundle is published without it: should another process publish "
            "into this folder at the same time, clash refuses the tables of the two calls")


@pytest.mark.parametrize("code", [errno.EOPNOTSUPP, errno.ENOLCK], ids=["EOPNOTSUPP", "ENOLCK"])
def test_a_file_system_without_locks_publishes_with_one_warning(core, tmp_path, monkeypatch, code):
    # As on NFS without its lock service: the bundle is published without the folder's lock, as
    # before there was one, and says so once; with warnings made errors it raises, replacing nothing.
    if not hasattr(core, "_inject_fault"):
        pytest.skip("needs a build with fault injection")
    path, d, old = _old_bundle(core, tmp_path)
    other = pf.boxes(3).write(tmp_path / "other.ifc")
    monkeypatch.setenv("BRENLOW_INJECT_LOCK_ERROR", str(code))
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        core.bundle(other, str(d))
    assert [(w.category, str(w.message)) for w in seen] == [(RuntimeWarning, unlocked_warning(d, code))]
    check_one_bundle(core, d, "other")
    assert sorted(p.name for p in d.iterdir()) == sorted(old)
    published = {p.name: p.read_bytes() for p in d.iterdir()}
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match="^bundle: cannot lock "):
            core.bundle(path, str(d))
    assert {p.name: p.read_bytes() for p in d.iterdir()} == published


def test_a_lock_refused_otherwise_names_the_folder_and_replaces_nothing(core, tmp_path, monkeypatch):
    if not hasattr(core, "_inject_fault"):
        pytest.skip("needs a build with fault injection")
    _, d, old = _old_bundle(core, tmp_path)
    monkeypatch.setenv("BRENLOW_INJECT_LOCK_ERROR", str(errno.EIO))
    with pytest.raises(OSError) as e:
        core.bundle(pf.boxes(3).write(tmp_path / "other.ifc"), str(d))
    assert (e.value.errno, e.value.filename) == (errno.EIO, str(d / PUBLISH_LOCK))
    assert str(e.value) == (f"finish substrate write in {d}: Parquet error: publish {d / 'representations.parquet'}: "
                            f"{lock_text(d, errno.EIO)}")
    assert {p.name: p.read_bytes() for p in d.iterdir()} == old


def bound_socket(path):
    """A Unix socket's file at `path` (bound by its name in its folder: socket paths are short)."""
    import socket

    cwd = os.getcwd()
    os.chdir(path.parent)
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(path.name)
    finally:
        os.chdir(cwd)


@pytest.mark.parametrize("kind, make", [
    ("a FIFO", os.mkfifo),
    ("a socket", bound_socket),
    ("a character device", lambda p: os.mknod(p, stat.S_IFCHR | 0o600, os.makedev(1, 3))),
    ("a directory", os.mkdir),
    ("a symbolic link", lambda p: os.symlink(p.parent.parent / "victim", p)),
], ids=["fifo", "socket", "device", "directory", "symlink"])
def test_something_else_at_the_lock_files_name_publishes_without_the_lock(core, tmp_path, kind, make):
    # Left as it is, unopened: the bundle is published without the folder's lock, and the warning
    # names the lock file and what is there.
    _, d, old = _old_bundle(core, tmp_path)
    (tmp_path / "victim").write_text("precious")
    lock = d / PUBLISH_LOCK
    try:
        make(lock)
    except PermissionError:
        pytest.skip(f"cannot make {kind} here (a device needs root and the right to make one)")
    before = os.lstat(lock)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        core.bundle(pf.boxes(3).write(tmp_path / "other.ifc"), str(d))
    assert [(w.category, str(w.message)) for w in seen] == [
        (RuntimeWarning, unlocked_warning(d, f" is {kind}, not a regular file"))]
    check_one_bundle(core, d, "other")
    after = os.lstat(lock)
    assert (after.st_ino, stat.S_IFMT(after.st_mode)) == (before.st_ino, stat.S_IFMT(before.st_mode))
    assert sorted(p.name for p in d.iterdir()) == sorted([*old, PUBLISH_LOCK])
    assert (tmp_path / "victim").read_text() == "precious"


@pytest.mark.parametrize("left", ["file", "directory"])
def test_a_lock_file_that_an_earlier_build_left_is_ignored(core, tmp_path, left):
    # Earlier builds locked a file of this name and left it behind when killed; a folder lock
    # leaves nothing.
    _, d, old = _old_bundle(core, tmp_path)
    lock = d / ".brenlow-publish.lock"
    lock.write_bytes(b"") if left == "file" else lock.mkdir()
    core.bundle(pf.boxes(3).write(tmp_path / "other.ifc"), str(d))
    check_one_bundle(core, d, "other")
    assert sorted(p.name for p in d.iterdir()) == sorted([*old, lock.name])


def test_another_users_bundle_waits_for_the_folder_and_publishes(core, tmp_path):
    # Root's bundle under umask 077 in a folder that user nobody may write too, with the lock file
    # that a killed call of an earlier build left there (mode 0600): nobody's bundle waits while
    # root holds the folder's lock, and publishes once it is let go.
    if os.geteuid() != 0:
        pytest.skip("needs root to run a bundle as another user")
    if not hasattr(core, "_inject_fault"):
        pytest.skip("needs a build with fault injection")
    work = tmp_path / "work"
    work.mkdir(mode=0o755)
    os.chmod(instanced_model().write(work / "m.ifc"), 0o644)
    d = work / "b"
    d.mkdir(mode=0o777)
    d.chmod(0o777)
    mask = os.umask(0o077)
    try:
        core.bundle(pf.boxes(3).write(tmp_path / "old.ifc"), str(d))
        (d / ".brenlow-publish.lock").write_bytes(b"")
        held = hold_publish_lock(d)
    finally:
        os.umask(mask)
    waiter = None
    try:
        waiter = subprocess.Popen([sys.executable, "-c", BUNDLE_AS_NOBODY, str(work)],
                                  env=dict(os.environ, BRENLOW_INJECT_LOCK_WAIT_PAUSE="1"), stdout=subprocess.PIPE,
                                  text=True)
        # It stops itself where it first finds the folder locked.
        wait_until_stopped(waiter, "nobody's bundle ended without waiting for the folder")
        waiter.send_signal(signal.SIGCONT)
    finally:
        os.close(held)
    out, _ = waiter.communicate()
    assert out == "published\n"
    check_one_bundle(core, d, "m")
    assert {p.name: p.stat().st_uid for p in d.iterdir()} == {
        "instances.parquet": NOBODY, "representations.parquet": NOBODY, "view.sql": NOBODY,
        ".brenlow-publish.lock": 0}  # and the lock file of root's publish, which nobody's removed


def test_a_roll_back_that_fails_too_names_what_each_file_holds(core, tmp_path, monkeypatch):
    # view.sql's rename fails, and so does every step that gives the tables their old files back:
    # the error says which name holds a new file and where its old one is kept.
    if not hasattr(core, "_inject_fault"):
        pytest.skip("needs a build with fault injection")
    path, d, old = _old_bundle(core, tmp_path)
    (d / "instances.parquet").unlink()
    monkeypatch.setenv("BRENLOW_INJECT_PUBLISH_FAULT", "3")
    monkeypatch.setenv("BRENLOW_INJECT_ROLLBACK_FAULT", "1")
    with pytest.raises(OSError) as e:
        core.bundle(pf.boxes(3).write(tmp_path / "other.ifc"), str(d))
    assert (e.value.errno, e.value.filename) == (errno.EIO, str(d / "view.sql"))
    reps, inst, view = (re.escape(str(d / n)) for n in ("representations.parquet", "instances.parquet", "view.sql"))
    eio = re.escape("Input/output error (os error 5)")
    m = re.fullmatch(
        rf"finish substrate write in {re.escape(str(d))}: Parquet error: publish {view}: {eio}; putting the old files "
        rf"back failed too, so the names now hold: {reps}: the new file, its old one kept as ({reps}\.tmp\.\S+) "
        rf"\({eio}\); {inst}: the new file, where there was none before \({eio}\); {view}: unchanged", str(e.value))
    assert m, str(e.value)
    assert open(m.group(1), "rb").read() == old["representations.parquet"]
    assert (d / "view.sql").read_bytes() == old["view.sql"]
    assert pq.read_table(d / "instances.parquet").num_rows == 3


def test_planted_links_at_temporary_names_are_never_followed(core, tmp_path):
    path = instanced_model().write(tmp_path / "m.ifc")
    d = tmp_path / "b"
    d.mkdir()
    victim = tmp_path / "victim"
    victim.write_text("precious")
    for name in ("instances.parquet", "representations.parquet"):
        os.symlink(victim, d / f"{name}.tmp.{os.getpid()}")
    core.bundle(path, str(d))
    assert victim.read_text() == "precious"
    assert pq.read_table(d / "instances.parquet").num_rows == 5


def test_nul_in_out_dir_is_refused_before_anything_is_made(core, tmp_path):
    path = instanced_model().write(tmp_path / "m.ifc")
    with pytest.raises(ValueError, match="embedded null byte"):
        core.bundle(path, str(tmp_path / "x\0y"))
    assert [p.name for p in tmp_path.iterdir()] == ["m.ifc"]


def test_threads_bundling_into_one_directory_leave_a_matching_pair(core, tmp_path):
    import threading

    a = instanced_model().write(tmp_path / "a.ifc")
    b = pf.boxes(40).write(tmp_path / "b.ifc")
    d = tmp_path / "shared"
    errors = []

    def run(path):
        try:
            for _ in range(5):
                core.bundle(path, str(d))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(p,)) for p in (a, b, a, b)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert leftovers(d) == []
    inst, reps = read(d)
    rep_ids = {x for x in inst.column("rep_id").to_pylist() if x is not None}
    assert rep_ids == set(reps.column("rep_id").to_pylist())
    assert set(inst.column("source_model").to_pylist()) in ({"a"}, {"b"})


BUNDLE_CALL = "import sys, brenlow._core as core; core.bundle(*sys.argv[1:])"


def process_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def wait_until_stopped(proc, why):
    """Waits until `proc` stops itself (SIGSTOP) at an injected pause; fails when it ends first, or
    when after five minutes it has neither (waiting where it should not, in a blocking call)."""
    give_up = time.monotonic() + 300
    while process_state(proc.pid) != "T":
        assert proc.poll() is None, why
        assert time.monotonic() < give_up, f"{why}: it neither stopped nor ended"
        time.sleep(0.01)


# The step of a publish right after its first rename: one step a file where the old files are
# kept by an exchange of names, three (the exchange tried, a link or copy, the rename) elsewhere.
@pytest.mark.parametrize("fs, after_first_rename", [({}, 2),
                                                    ({"BRENLOW_INJECT_NO_EXCHANGE": "1",
                                                      "BRENLOW_INJECT_NO_LINKS": "1"}, 4)],
                         ids=["exchange", "no links"])
def test_two_processes_bundling_into_one_directory_leave_one_whole_bundle(core, tmp_path, fs, after_first_rename):
    # The first call stops right after the first rename of its publish; the second, started then,
    # must wait for the first to finish its publish instead of publishing in the middle of it (it
    # stops itself where it first finds the folder locked).
    if not hasattr(core, "_inject_fault"):
        pytest.skip("needs a build with fault injection")
    a = instanced_model().write(tmp_path / "a.ifc")
    b = pf.boxes(40).write(tmp_path / "b.ifc")
    d = tmp_path / "shared"
    core.bundle(pf.boxes(3).write(tmp_path / "old.ifc"), str(d))
    env = dict(os.environ, **fs)
    first = subprocess.Popen([sys.executable, "-c", BUNDLE_CALL, a, str(d)],
                             env=dict(env, BRENLOW_INJECT_PUBLISH_PAUSE=str(after_first_rename)))
    second = None
    try:
        while process_state(first.pid) != "T":
            assert first.poll() is None, "the first call ended without stopping in its publish"
            time.sleep(0.01)
        second = subprocess.Popen([sys.executable, "-c", BUNDLE_CALL, b, str(d)],
                                  env=dict(env, BRENLOW_INJECT_LOCK_WAIT_PAUSE="1"))
        wait_until_stopped(second, "the second call ended without waiting for the first")
        second.send_signal(signal.SIGCONT)
    finally:
        first.send_signal(signal.SIGCONT)
        assert first.wait() == 0
        assert second is None or second.wait() == 0
    check_one_bundle(core, d, "b")
    assert sorted(p.name for p in d.iterdir()) == ["instances.parquet", "representations.parquet", "view.sql"]


WAITING_BUNDLE = r"""
import sys, threading
import brenlow._core as core

def answer():  # another thread of the process, answering while the bundle waits
    for line in sys.stdin:
        print("answered", flush=True)

threading.Thread(target=answer, daemon=True).start()
try:
    core.bundle(*sys.argv[1:])
    print("published", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@contextlib.contextmanager
def waiting_bundle(model, d, pause):
    """WAITING_BUNDLE of `model` into `d` in a child process that stops itself at the injected
    `pause` (an environment variable set to "1"); killed on the way out should it still run."""
    waiter = subprocess.Popen([sys.executable, "-c", WAITING_BUNDLE, model, str(d)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=dict(os.environ, **{pause: "1"}))
    try:
        yield waiter
    finally:
        if waiter.poll() is None:
            waiter.kill()
            waiter.wait()


def read_line(proc, why):
    """The next line `proc` writes; fails when none comes within five minutes (a hang)."""
    ready, _, _ = select.select([proc.stdout], [], [], 300)
    assert ready, why
    return proc.stdout.readline()


def test_a_bundle_waiting_for_the_folder_holds_nothing_and_takes_ctrl_c(core, tmp_path):
    # Another process holds the folder's lock: the waiting bundle lets the other threads of its
    # process run, and Ctrl-C ends its wait with KeyboardInterrupt, publishing nothing.
    if not hasattr(core, "_inject_fault"):
        pytest.skip("needs a build with fault injection")
    _, d, old = _old_bundle(core, tmp_path)
    other = pf.boxes(3).write(tmp_path / "other.ifc")
    held = hold_publish_lock(d)
    try:
        with waiting_bundle(other, d, "BRENLOW_INJECT_LOCK_WAIT_PAUSE") as waiter:
            wait_until_stopped(waiter, "the bundle ended without waiting for the folder")
            waiter.send_signal(signal.SIGCONT)
            waiter.stdin.write("anyone there?\n")
            waiter.stdin.flush()
            assert read_line(waiter, "the waiting bundle holds the interpreter lock") == "answered\n"
            waiter.send_signal(signal.SIGINT)
            assert read_line(waiter, "Ctrl-C did not end the wait") == "interrupted\n"
            waiter.stdin.close()
            assert waiter.wait() == 0
    finally:
        os.close(held)
    os.unlink(d / PUBLISH_LOCK)
    assert {p.name: p.read_bytes() for p in d.iterdir()} == old


@pytest.mark.parametrize("name", ["instances.parquet", "representations.parquet", "view.sql"])
def test_special_files_at_output_names_are_refused_before_anything_is_replaced(core, tmp_path, name):
    path, d, _ = _old_bundle(core, tmp_path)
    other = pf.boxes(3).write(tmp_path / "other.ifc")
    victim = tmp_path / "victim"
    victim.write_text("precious")
    target = d / name
    for make, is_kind, why in ((os.mkfifo, stat.S_ISFIFO, "a FIFO, not a regular file"),
                               (lambda p: os.symlink(victim, p), stat.S_ISLNK, "a symbolic link")):
        target.unlink()
        make(target)
        before = {p.name: os.lstat(p).st_ino for p in d.iterdir()}
        with pytest.raises(OSError) as e:
            core.bundle(other, str(d))
        if name == "view.sql":
            assert str(e.value).startswith(f"write {target}: ")
        else:
            assert str(e.value).startswith(f"finish substrate write in {d}: Parquet error: publish {target}: ")
        assert why in str(e.value)
        assert {p.name: os.lstat(p).st_ino for p in d.iterdir()} == before
        assert is_kind(os.lstat(target).st_mode)
    assert victim.read_text() == "precious"


PRODUCTS = "SELECT ifc_id, rep_id, rep_triangle_count FROM products ORDER BY ifc_id"


def view_sql_bundle(core, tmp_path):
    path = instanced_model().write(tmp_path / "m.ifc")
    d = tmp_path / "b"
    core.bundle(path, str(d))
    (tmp_path / "elsewhere").mkdir()
    return d, (d / "view.sql").read_text()


def products_rows(inst, reps):
    """PRODUCTS as the two tables give it."""
    triangles = dict(zip(reps.column("rep_id").to_pylist(), reps.column("triangle_count").to_pylist()))
    return sorted((i, r, triangles.get(r)) for i, r in zip(inst.column("ifc_id").to_pylist(),
                                                          inst.column("rep_id").to_pylist()))


def test_view_sql_header_commands_run_as_written_in_the_bundle_directory(core, tmp_path, monkeypatch):
    duckdb = pytest.importorskip("duckdb")
    d, text = view_sql_bundle(core, tmp_path)
    inst, reps = read(d)
    first, second = header_queries(text)
    classes = inst.column("class").to_pylist()
    expected = products_view(d).execute(second).fetchall()

    monkeypatch.chdir(d)
    con = duckdb.connect()
    con.execute(text)
    assert sorted(con.execute(first).fetchall()) == sorted((c, classes.count(c)) for c in set(classes))
    assert con.execute(second).fetchall() == expected
    assert con.execute(PRODUCTS).fetchall() == products_rows(inst, reps)
    if shutil.which("duckdb"):
        for query in (first, second):
            cli = subprocess.run(["duckdb", "-csv", "-c", f".read view.sql; {query};"], cwd=d,
                                 capture_output=True, text=True)
            assert cli.returncode == 0, cli.stderr
            assert all(c in cli.stdout for c in set(classes))


def test_view_sql_run_into_a_database_file_works_when_it_is_opened_again(core, tmp_path, monkeypatch):
    duckdb = pytest.importorskip("duckdb")
    d, text = view_sql_bundle(core, tmp_path)
    db = str(tmp_path / "kept.duckdb")
    want = products_rows(*read(d))
    second = header_queries(text)[1]
    expected = products_view(d).execute(second).fetchall()
    monkeypatch.chdir(d)
    for _ in range(2):  # the second run finds the views of the first
        with duckdb.connect(db) as con:
            con.execute(text)

    # Opened again, and attached to another session, in the bundle directory.
    with duckdb.connect(db) as con:
        assert con.execute(PRODUCTS).fetchall() == want
        assert con.execute(second).fetchall() == expected
    with duckdb.connect() as con:
        con.execute(f"ATTACH '{db}' AS kept")
        assert con.execute(PRODUCTS.replace("products", "kept.products")).fetchall() == want

    # Elsewhere the file names are looked up in that directory: an error naming the missing file,
    # or the bundle's rows once its directory is on DuckDB's file search path.
    monkeypatch.chdir(tmp_path / "elsewhere")
    with duckdb.connect(db) as con:
        with pytest.raises(duckdb.IOException, match="instances.parquet"):
            con.execute(PRODUCTS)
        con.execute(f"SET file_search_path = '{d}'")
        assert con.execute(PRODUCTS).fetchall() == want


def test_two_bundles_on_one_search_path_mix_their_rows_as_the_header_warns(core, tmp_path, monkeypatch):
    duckdb = pytest.importorskip("duckdb")
    text = None
    for name, n in (("a", 3), ("b", 4)):
        core.bundle(pf.boxes(n).write(tmp_path / f"{name}.ifc"), str(tmp_path / name))
        text = (tmp_path / name / "view.sql").read_text()
    assert "DuckDB 1.1 or later" in text
    assert "the views of\n-- one bundle per search path" in text
    monkeypatch.chdir(tmp_path)
    con = duckdb.connect(str(tmp_path / "kept.duckdb"))
    for name in ("a", "b"):
        con.execute(f"SET file_search_path = '{tmp_path / name}'")
        con.execute(text)
        assert con.execute("SELECT count(*) FROM instances").fetchone() == ({"a": 3, "b": 4}[name],)
    con.execute(f"SET file_search_path = '{tmp_path / 'a'},{tmp_path / 'b'}'")
    assert con.execute("SELECT count(*) FROM instances").fetchone() == (7,)


def test_view_sql_header_says_what_this_duckdb_does(core, tmp_path, monkeypatch):
    """The versions the header names, checked against the installed DuckDB."""
    duckdb = pytest.importorskip("duckdb")
    version = tuple(int(x) for x in duckdb.__version__.split(".")[:2])
    d, text = view_sql_bundle(core, tmp_path)
    inst, reps = read(d)
    assert "need DuckDB 1.2 or later" in text and "on DuckDB 1.5 or later" in text
    monkeypatch.chdir(d)

    # Views kept in another schema, named from the one in use: 1.2 on; on 1.1, USE it first.
    con = duckdb.connect()
    con.execute("CREATE SCHEMA kept; USE kept")
    con.execute(text)
    con.execute("USE memory.main")
    kept = PRODUCTS.replace("products", "kept.products")
    if version >= (1, 2):
        assert con.execute(kept).fetchall() == products_rows(inst, reps)
    else:
        with pytest.raises(duckdb.CatalogException, match="Table with name instances does not exist!"):
            con.execute(kept)
    con.execute("USE kept")
    assert con.execute(PRODUCTS).fetchall() == products_rows(inst, reps)

    # A view made beside Arrow data that pyarrow read (FLOAT[16] where DuckDB reads FLOAT[]), which
    # is then unregistered: it reads the file from 1.5 on.
    con = duckdb.connect()
    con.register("instances", inst.slice(0, 2))
    con.execute(text)
    assert con.execute(PRODUCTS).fetchall() == products_rows(inst.slice(0, 2), reps)
    con.unregister("instances")
    if version >= (1, 5):
        assert con.execute(PRODUCTS).fetchall() == products_rows(inst, reps)
    else:
        with pytest.raises(duckdb.BinderException, match="Contents of view were altered"):
            con.execute(PRODUCTS)


@pytest.mark.parametrize("how", ["arrow", "arrow and table", "view", "database in use", "kept database"])
def test_view_sql_reads_the_readers_own_tables_wherever_it_runs(core, tmp_path, monkeypatch, how):
    """The reader's instances (two rows of the bundle's) and representations, run elsewhere."""
    duckdb = pytest.importorskip("duckdb")
    d, text = view_sql_bundle(core, tmp_path)
    inst, reps = read(d)
    own = inst.sort_by("ifc_id").slice(0, 2)
    own_reps = f"SELECT * FROM read_parquet('{d / 'representations.parquet'}')"
    monkeypatch.chdir(tmp_path / "elsewhere")

    con = duckdb.connect()
    products = "products"
    if how == "arrow":
        con.register("instances", own)
        con.register("representations", reps)
    elif how == "arrow and table":
        con.register("instances", own)
        con.execute(f"CREATE TABLE representations AS {own_reps}")
    elif how == "view":
        con.execute(f"CREATE VIEW instances AS SELECT * FROM read_parquet('{d / 'instances.parquet'}') "
                    "ORDER BY ifc_id LIMIT 2")
        con.execute(f"CREATE VIEW representations AS {own_reps}")
    else:
        db = str(tmp_path / "own.duckdb")
        with duckdb.connect(db) as owner:
            owner.register("own", own)
            owner.execute(f"CREATE TABLE instances AS SELECT * FROM own; CREATE TABLE representations AS {own_reps}")
            if how == "kept database":
                owner.execute(text)
        con.execute(f"ATTACH '{db}' AS own")
        if how == "database in use":
            con.execute("USE own")
        else:
            products = "own.products"
    if how != "kept database":
        con.execute(text)
    assert con.execute(PRODUCTS.replace("products", products)).fetchall() == products_rows(own, reps)


def test_peak_memory_of_a_large_model_stays_within_three_times_its_size(testdata, tmp_path):
    # The context's scans, graph and row tables are built and freed on the pool while the mesh
    # pass allocates beside them: what was freed must not stay resident. Measured in a fresh
    # process as its resident high-water mark, less the mapped model and what was resident before.
    source = testdata / "ifc" / "AC20-FZK-Haus.ifc"
    if not source.exists():
        pytest.skip("needs the shared AC20 model")
    large = tmp_path / "large.ifc"
    gen = os.path.join(os.path.dirname(__file__), "..", "bench", "gen_model.py")
    subprocess.run([sys.executable, gen, "--size-mb", "100", "--source", str(source), "-o", str(large)], check=True,
                   capture_output=True)
    code = ("import resource\n"
            "peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024\n"
            "before = peak()\n"
            f"r = core.bundle({str(large)!r}, {str(tmp_path / 'out')!r})\n"
            "result = (before, peak(), r['instances_written'])\n")
    before, after, written = pf.run_isolated(code)
    size = large.stat().st_size
    assert written > 4000
    beyond = after - before - size
    assert beyond <= 3 * size, f"{beyond / 1e6:.0f} MB beyond a model of {size / 1e6:.0f} MB"


def test_a_process_that_bundles_a_model_twice_keeps_none_of_its_memory(testdata, tmp_path):
    # A steel model of 20,000 members, each its own extruded item: a bundle's table, context, item
    # meshes and writer buffers are freed when it ends, and what they took must not stay resident
    # for the process's next call. A small bundle first starts the pool's threads and the
    # libraries, which stay either way; then the model is bundled twice, and the resident anonymous
    # memory afterwards is compared with before.
    small = testdata / "ifc" / "wall-extruded-solid.ifc"
    if not small.exists():
        pytest.skip("needs the shared wall model")
    model = tmp_path / "steel.ifc"
    gen = os.path.join(os.path.dirname(__file__), "..", "bench", "gen_steel.py")
    subprocess.run([sys.executable, gen, "--products", "20000", "-o", str(model)], check=True, capture_output=True)
    out = str(tmp_path / "out")
    code = ("import shutil\n"
            "def anon():\n"
            "    with open('/proc/self/status') as f:\n"
            "        return next(int(ln.split()[1]) * 1024 for ln in f if ln.startswith('RssAnon:'))\n"
            f"core.bundle({str(small)!r}, {out!r}); shutil.rmtree({out!r})\n"
            "before = anon()\n"
            "for _ in range(2):\n"
            f"    core.bundle({str(model)!r}, {out!r}); shutil.rmtree({out!r})\n"
            "result = anon() - before\n")
    kept = pf.run_isolated(code)
    size = model.stat().st_size
    assert kept <= 2 * size, f"{kept / 1e6:.0f} MB kept after bundling a model of {size / 1e6:.0f} MB"


MODEL_PAGES_WHILE_BUNDLING = r"""
import threading
def resident():
    # The resident bytes of the model's map (zero when it is not mapped).
    found, total = False, 0
    with open('/proc/self/smaps') as f:
        for ln in f:
            if '-' in ln.split(' ', 1)[0] and ' ' in ln:
                found = ln.rstrip().endswith(MODEL)
            elif found and ln.startswith('Rss:'):
                total += int(ln.split()[1]) * 1024
    return total
samples, done = [], threading.Event()
def sample():
    while not done.is_set():
        samples.append(resident())
        done.wait(0.002)
t = threading.Thread(target=sample)
t.start()
core.bundle(MODEL, OUT)
done.set()
t.join()
result = [s for s in samples if s]
"""


def test_a_bundle_lets_go_of_the_model_pages_it_has_read(tmp_path):
    # The walk reads the whole mapped model, the pass and the context read it again part by part:
    # pages read are let go as the stages go, so for most of the run only a part of the model is
    # resident (about half of it here), not the whole file beside the tables built from it.
    model = tmp_path / "steel.ifc"
    gen = os.path.join(os.path.dirname(__file__), "..", "bench", "gen_steel.py")
    subprocess.run([sys.executable, gen, "--products", "40000", "-o", str(model)], check=True, capture_output=True)
    code = f"MODEL, OUT = {str(model)!r}, {str(tmp_path / 'out')!r}\n" + MODEL_PAGES_WHILE_BUNDLING
    samples = pf.run_isolated(code)
    size = model.stat().st_size
    assert len(samples) >= 20
    median = sorted(samples)[len(samples) // 2]
    assert median <= 3 * size / 4, f"{median / 1e6:.1f} MB of a {size / 1e6:.1f} MB model resident at the median"


def test_a_lock_the_caller_takes_on_the_folder_never_holds_its_bundle(core, tmp_path):
    # The folder locked for the caller's own reasons: by this process (fcntl.flock), and by the
    # shell's way of running one job at a time on a folder (`flock DIR cmd`).
    path, d, _ = _old_bundle(core, tmp_path)
    other = pf.boxes(3).write(tmp_path / "other.ifc")
    held = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        core.bundle(other, str(d))
        check_one_bundle(core, d, "other")
        if shutil.which("flock"):
            fcntl.flock(held, fcntl.LOCK_UN)
            p = subprocess.run(["flock", str(d), sys.executable, "-c", BUNDLE_CALL, path, str(d)], timeout=300)
            assert p.returncode == 0
            check_one_bundle(core, d, "m")
    finally:
        os.close(held)
    assert sorted(p.name for p in d.iterdir()) == ["instances.parquet", "representations.parquet", "view.sql"]


FORKS_WHILE_PUBLISHING = r"""
import os, random, sys, threading, time
import brenlow._core as core
model, folder = sys.argv[1], sys.argv[2]
random.seed(int(sys.argv[3]))
stop = threading.Event()

def publish():
    while not stop.is_set():
        core.bundle(model, folder)

t = threading.Thread(target=publish)
t.start()
children = []
for _ in range(40):
    time.sleep(random.uniform(0, 0.01))
    pid = os.fork()
    if pid == 0:
        time.sleep(600)  # ended by the parent
        os._exit(0)
    children.append(pid)
stop.set()
t.join()
print(" ".join(map(str, children)), flush=True)
"""


def test_a_child_forked_while_a_thread_publishes_holds_no_later_bundle(core, tmp_path):
    # Forty children forked at random moments of a thread's publishes live on; bundles into the
    # folder, from the parent and from a fresh process, publish while they all still live.
    a = instanced_model().write(tmp_path / "a.ifc")
    b = pf.boxes(40).write(tmp_path / "b.ifc")
    d = tmp_path / "shared"
    parent = subprocess.Popen([sys.executable, "-c", FORKS_WHILE_PUBLISHING, a, str(d), "7"], stdout=subprocess.PIPE,
                              text=True, start_new_session=True)
    children = []
    try:
        children = [int(pid) for pid in read_line(parent, "the forking parent hung").split()]
        assert parent.wait(300) == 0
        p = subprocess.run([sys.executable, "-c", BUNDLE_CALL, b, str(d)], timeout=300)
        assert p.returncode == 0
        core.bundle(a, str(d))
        assert all(process_state(pid) != "Z" for pid in children), "a bundle waited for the children to end"
    finally:
        for pid in children:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if parent.poll() is None:
            os.killpg(parent.pid, signal.SIGKILL)
            parent.wait()
    check_one_bundle(core, d, "a")
    assert sorted(p.name for p in d.iterdir()) == ["instances.parquet", "representations.parquet", "view.sql"]


def test_ctrl_c_before_the_first_rename_withdraws_the_publish(core, tmp_path):
    # The call stops itself right before its first rename, with the folder's lock held; Ctrl-C
    # comes then: nothing is replaced, no temporary or lock file is left.
    if not hasattr(core, "_inject_fault"):
        pytest.skip("needs a build with fault injection")
    _, d, old = _old_bundle(core, tmp_path)
    other = pf.boxes(3).write(tmp_path / "other.ifc")
    with waiting_bundle(other, d, "BRENLOW_INJECT_PUBLISH_PAUSE") as waiter:
        wait_until_stopped(waiter, "the bundle ended without stopping before its first rename")
        waiter.send_signal(signal.SIGINT)
        waiter.send_signal(signal.SIGCONT)
        assert read_line(waiter, "the stopped bundle hung") == "interrupted\n"
        waiter.stdin.close()
        assert waiter.wait() == 0
    assert {p.name: p.read_bytes() for p in d.iterdir()} == old


def test_a_repeated_globalid_takes_the_later_products_attributes_and_every_row(core, tmp_path):
    # Two meshed products share a GlobalId; properties hang on both, on the project (no product
    # has its GlobalId) in two separate runs, and on a third product between them.
    m = mf.Model()
    prof = m.add(pf.RECT.format(1.0, 1.0))
    dup = mf.guid("Dup")
    first = m.add(f"IFCBUILDINGELEMENTPROXY('{dup}',$,'First',$,$,#{m.placement(0.0)},"
                  f"#{m.body(m.extrusion(prof))},$,$)")
    other = m.extruded_proxy("Other", prof, x=3.0)
    second = m.add(f"IFCBUILDINGELEMENTPROXY('{dup}',$,'Second',$,$,#{m.placement(6.0)},"
                   f"#{m.body(m.extrusion(prof))},$,$)")
    project = 1 + next(i for i, line in enumerate(m.lines) if "IFCPROJECT(" in line)
    for n, objects in enumerate([[first], [project], [other], [project], [second]]):
        value = m.add(f"IFCPROPERTYSINGLEVALUE('P{n}',$,IFCLABEL('v{n}'),$)")
        pset = m.add(f"IFCPROPERTYSET('{mf.guid(f'0Set{n}')}',$,'Set{n}',$,(#{value}))")
        refs = ",".join(f"#{o}" for o in objects)
        m.add(f"IFCRELDEFINESBYPROPERTIES('{mf.guid(f'0Rel{n}')}',$,$,$,({refs}),#{pset})")
    path = m.write(tmp_path / "dup.ifc")
    r = core.bundle(path, str(tmp_path / "b"))
    every = core.extract_all(path)
    assert r["pset_rows"] == len(every["psets"]["guid"]) == 5
    inst = pq.read_table(tmp_path / "b" / "instances.parquet").to_pylist()
    by_guid = {}
    for guid, name in zip(every["psets"]["guid"], every["psets"]["prop_name"]):
        by_guid.setdefault(guid, []).append(name)
    assert sorted(row["name"] for row in inst if row["guid"] == dup) == ["Second", "Second"]
    for row in inst:
        assert [e["name"] for e in row["psets"]] == by_guid.get(row["guid"], []), row["guid"]
    assert sorted(by_guid[dup]) == ["P0", "P4"] and by_guid[mf.guid("Other")] == ["P2"]
