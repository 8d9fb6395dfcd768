"""mesh_qto over whole models: result keys and columns on every shared model, quantities of closed
and open boxes, flat surfaces and far-away products, units, skipped products, the cut mode with
voids, and bad input."""
import math
import struct

import pytest

import brenlow._core as core
import mesh_fixtures as mf
import pass_fixtures as pf
import test_mesh_cut as tc
import test_mesh_pass as tp

PRODUCT_KEYS = ["guid", "entity", "volume_m3", "volume_mesh_m3", "volume_prism_bound_m3", "volume_reliable",
                "volume_method", "mesh_quality", "aabb_volume_m3", "surface_area_m2", "area_top_m2",
                "area_bottom_m2", "area_side_m2", "area_inclined_m2", "largest_surface_m2",
                "smallest_surface_m2", "surface_count"]
SURFACE_KEYS = ["surface_guid", "surface_index", "surface_area_m2_long", "surface_nx", "surface_ny",
                "surface_nz"]
KEYS = PRODUCT_KEYS + SURFACE_KEYS + [
    "unit_scale", "indexer_ms", "mesh_ms", "entity_table_ms", "total_ms", "products_meshed",
    "products_seen", "products_deferred", "by_source", "halfspace_clip_unapplied", "halfspace_clip_manifold",
    "boolean_fallback", "size_bytes", "cut_openings"] + tp.CUT_KEYS


def check_shape(r, cut=False):
    assert list(r) == KEYS
    n = len(r["guid"])
    for k in PRODUCT_KEYS:
        assert len(r[k]) == n, k
    m = sum(r["surface_count"])
    for k in SURFACE_KEYS:
        assert len(r[k]) == m, k
    at = 0
    for i in range(n):
        c = r["surface_count"][i]
        assert r["surface_guid"][at:at + c] == [r["guid"][i]] * c
        assert r["surface_index"][at:at + c] == list(range(c))
        areas = r["surface_area_m2_long"][at:at + c]
        assert areas == sorted(areas, reverse=True)
        at += c
    for i in range(n):
        assert r["volume_mesh_m3"][i] >= 0 and r["volume_m3"][i] >= 0
        assert r["mesh_quality"][i] in ("closed", "open_shell", "degenerate")
        assert r["volume_method"][i] in ("mesh", "mesh_open", "prism_fallback", "mesh_unclipped")
        if r["mesh_quality"][i] == "closed":
            assert math.isnan(r["volume_prism_bound_m3"][i])
        assert r["volume_reliable"][i] == (r["volume_method"][i] in ("mesh", "mesh_open"))
    assert r["products_seen"] == r["products_meshed"] + r["products_deferred"]
    assert n <= r["products_meshed"]
    assert r["cut_openings"] is cut
    if not cut:
        assert all(r[k] == 0 for k in tp.CUT_KEYS)
    for k in ("unit_scale", "indexer_ms", "mesh_ms", "entity_table_ms", "total_ms"):
        assert isinstance(r[k], float)


@pytest.mark.parametrize("cut", [False, True])
def test_every_shared_model(testdata, cut):
    for path in tp.models(testdata):
        r = core.mesh_qto(str(path), cut_openings=cut)
        check_shape(r, cut)
        assert r["size_bytes"] > 0
        if not cut:
            # Uncut, every product with a mesh has its row, in the order extract_meshes gives.
            assert r["guid"] == core.extract_meshes(str(path))["guid"], path.name


def box_model(length="m", scale=1.0):
    """Products whose quantities are known: a closed box, the same box far away, an open box (no
    top) and a flat quad, the last two as triangulated face sets."""
    m = mf.Model(length)
    s = scale
    prof = m.add(pf.RECT.format(2.0 * s, 3.0 * s))
    m.proxy("0Box", m.placement(), m.body(m.extrusion(prof, 4.0 * s)))
    m.proxy("0Far", m.placement(5.0e5 * s, -3.0e5 * s, 120.0 * s), m.body(m.extrusion(prof, 4.0 * s)))

    def faceset(points, triangles):
        coords = ",".join("({})".format(",".join(repr(float(c) * s) for c in p)) for p in points)
        pl = m.add(f"IFCCARTESIANPOINTLIST3D(({coords}),$)")
        tri = ",".join("({},{},{})".format(*(k + 1 for k in t)) for t in triangles)
        return m.body(m.add(f"IFCTRIANGULATEDFACESET(#{pl},$,$,({tri}),$)"), rep_type="Tessellation")

    corners = [(x, y, z) for z in (0, 1) for y in (0, 1) for x in (0, 1)]
    open_box = [(0, 2, 3), (0, 3, 1), (0, 1, 5), (0, 5, 4), (2, 6, 7), (2, 7, 3), (0, 4, 6), (0, 6, 2), (1, 3, 7),
                (1, 7, 5)]
    m.proxy("0Open", m.placement(10.0 * s), faceset(corners, open_box))
    m.proxy("0Flat", m.placement(20.0 * s), faceset([(0, 0, 0), (2, 0, 0), (2, 3, 0), (0, 3, 0)],
                                                     [(0, 1, 2), (0, 2, 3)]))
    return m


@pytest.mark.parametrize("length, scale", [("m", 1.0), ("mm", 1000.0)])
def test_box_quantities(tmp_path, length, scale):
    r = core.mesh_qto(box_model(length, scale).write(tmp_path / "boxes.ifc"))
    check_shape(r)
    assert r["unit_scale"] == (1.0 if length == "m" else 0.001)
    rows = {g: {k: r[k][i] for k in PRODUCT_KEYS} for i, g in enumerate(r["guid"])}
    assert list(rows) == [mf.guid(t) for t in ("0Box", "0Far", "0Open", "0Flat")]
    box, far, open_box, flat = rows.values()
    approx = lambda x: pytest.approx(x, rel=1e-5)  # noqa: E731
    assert (box["mesh_quality"], box["volume_method"], box["volume_reliable"]) == ("closed", "mesh", True)
    assert box["volume_m3"] == approx(24.0) and box["aabb_volume_m3"] == approx(24.0)
    assert box["surface_area_m2"] == approx(2 * (6 + 8 + 12))
    assert (box["area_top_m2"], box["area_bottom_m2"], box["area_side_m2"]) == (approx(6), approx(6), approx(40))
    assert box["area_inclined_m2"] == 0.0
    assert box["surface_count"] == 6 and box["largest_surface_m2"] == approx(12)
    assert box["smallest_surface_m2"] == approx(6)
    # Far away, the same product measures the same: vertices are measured near their origin.
    for k in PRODUCT_KEYS[2:]:
        if isinstance(box[k], float) and math.isnan(box[k]):
            assert math.isnan(far[k]), k
        elif isinstance(box[k], (str, bool)):
            assert far[k] == box[k], k
        else:
            assert far[k] == pytest.approx(box[k], rel=1e-6), k
    assert (open_box["mesh_quality"], open_box["volume_method"]) == ("open_shell", "mesh_open")
    assert open_box["volume_m3"] == approx(2 / 3) and open_box["volume_prism_bound_m3"] == approx(1.0)
    assert open_box["surface_area_m2"] == approx(5.0) and open_box["area_top_m2"] == 0.0
    assert (flat["mesh_quality"], flat["volume_method"], flat["volume_m3"]) == ("degenerate", "prism_fallback", 0.0)
    assert flat["volume_prism_bound_m3"] == 0.0 and not flat["volume_reliable"]
    assert flat["surface_area_m2"] == approx(6.0) and flat["surface_count"] == 1
    # The surfaces of the box: one per face orientation, largest first.
    at = r["guid"].index(mf.guid("0Box"))
    start = sum(r["surface_count"][:at])
    got = [(r["surface_area_m2_long"][start + k], r["surface_nx"][start + k], r["surface_ny"][start + k],
            r["surface_nz"][start + k]) for k in range(6)]
    assert [g[0] for g in got] == [approx(12), approx(12), approx(8), approx(8), approx(6), approx(6)]
    assert [g[1:] for g in got] == [(-1.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, -1.0, 0.0), (0.0, 1.0, 0.0),
                                    (0.0, 0.0, -1.0), (0.0, 0.0, 1.0)]


AREA_KEYS = ["surface_area_m2", "area_top_m2", "area_bottom_m2", "area_side_m2", "area_inclined_m2",
             "largest_surface_m2", "smallest_surface_m2"]


def unmeasured_area_model():
    """A sheet 1E20 m wide and 1 mm thick, whose faces overflow single precision (its edges and its
    volume do not); a closed box 0.5 um on a side, each of whose triangles is too small to measure;
    and a plain box."""
    m = mf.Model()

    def box(tag, x, w, d, h):
        m.proxy(tag, m.placement(x), m.body(m.extrusion(m.add(pf.RECT.format(w, d)), h)))

    box("0Sheet", 0.0, 1e20, 1e20, 0.001)
    box("0Speck", 10.0, 5e-7, 5e-7, 5e-7)
    box("0Box", 20.0, 1.0, 2.0, 3.0)
    return m


def test_areas_that_overflow_or_collapse_read_nan(tmp_path):
    r = core.mesh_qto(unmeasured_area_model().write(tmp_path / "areas.ifc"))
    rows = {g: {k: r[k][i] for k in PRODUCT_KEYS} for i, g in enumerate(r["guid"])}
    sheet, speck, box = (rows[mf.guid(t)] for t in ("0Sheet", "0Speck", "0Box"))
    # The sheet's faces are no measurement; its edges are, and so is its volume.
    assert all(math.isnan(sheet[k]) for k in ("surface_area_m2", "area_top_m2", "area_bottom_m2",
                                              "largest_surface_m2"))
    assert (sheet["area_side_m2"], sheet["smallest_surface_m2"]) == (pytest.approx(4e17), pytest.approx(1e17))
    assert (sheet["volume_m3"], sheet["volume_reliable"]) == (pytest.approx(1e37), True)
    long = r["surface_area_m2_long"][:sheet["surface_count"]]
    assert sum(map(math.isnan, long)) == 2 and sorted(x for x in long if not math.isnan(x)) == [pytest.approx(1e17)] * 4
    # The speck encloses room, yet none of its area was measured: not 0 but NaN.
    assert speck["mesh_quality"] == "closed" and not speck["volume_reliable"]
    assert all(math.isnan(speck[k]) for k in AREA_KEYS)
    assert box["surface_area_m2"] == pytest.approx(22.0) and box["volume_reliable"]


def test_columns_share_one_float_for_a_value_that_comes_again(tmp_path):
    # 300 equal boxes: each column's value is one object for every row (normals one per sign and
    # axis; the class one str), and the values are those of one box alone.
    one = core.mesh_qto(pf.boxes(1).write(tmp_path / "one.ifc"))
    r = core.mesh_qto(pf.boxes(300, dx=0.7).write(tmp_path / "many.ifc"))
    assert r["entity"] == one["entity"] * 300 and len({id(e) for e in r["entity"]}) == 1
    for key in ("volume_m3", "surface_area_m2", "area_side_m2", "largest_surface_m2"):
        assert r[key] == one[key] * 300 and len({id(v) for v in r[key]}) == 1, key
    normals = list(zip(r["surface_nx"], r["surface_ny"], r["surface_nz"]))
    assert normals == list(zip(one["surface_nx"], one["surface_ny"], one["surface_nz"])) * 300
    assert len({id(v) for v in r["surface_nx"]}) == len({struct.pack("d", v) for v in r["surface_nx"]})


def test_empty_model_and_skipped_products(tmp_path):
    m = mf.Model()
    m.proxy("0NoRep", m.placement(), None)
    r = core.mesh_qto(m.write(tmp_path / "none.ifc"))
    check_shape(r)
    assert r["guid"] == [] and r["surface_guid"] == []
    assert r["products_seen"] == r["products_deferred"] == 1 and r["by_source"] == {"no_representation": 1}
    assert all(r[k] == 0 for k in tp.CUT_KEYS)


def test_cut_mode_with_voids(tmp_path):
    path = tc.cut_model().write(tmp_path / "cut.ifc")
    plain = core.mesh_qto(path)
    cut = core.mesh_qto(path, cut_openings=True)
    check_shape(cut, cut=True)
    wall, openings = mf.guid("0Wall"), {mf.guid("0Open0"), mf.guid("0Open1")}
    # Openings give no row; their host comes after every other product.
    assert openings <= set(plain["guid"]) and not openings & set(cut["guid"])
    assert cut["guid"][-1] == wall
    # 0Gone's cutters take all of it when cut: no row then.
    gone = mf.guid("0Gone")
    assert cut["guid"][:-1] == [g for g in plain["guid"] if g not in {wall, gone} | openings]
    assert cut["cut_openings_cut"] >= 1
    at = cut["guid"].index(wall)
    assert cut["volume_m3"][at] == pytest.approx(tc.WALL - 2 * 0.8 * 0.2, rel=1e-4)
    assert cut["mesh_quality"][at] == "closed"
    assert plain["volume_m3"][plain["guid"].index(wall)] == pytest.approx(tc.WALL, rel=1e-5)
    # The clipped wall is measured as clipped, uncut and cut.
    for r in (plain, cut):
        assert r["volume_m3"][r["guid"].index(mf.guid("0Clipped"))] == pytest.approx(1.6, rel=1e-4)


def test_cut_mode_without_voids_keeps_product_order(tmp_path):
    path = box_model().write(tmp_path / "boxes.ifc")
    assert core.mesh_qto(path, cut_openings=True)["guid"] == core.mesh_qto(path)["guid"]


def test_bad_input(tmp_path):
    trunc = tmp_path / "trunc.ifc"
    trunc.write_text(pf.TRUNCATED)
    for cut in (False, True):
        with pytest.raises(core.BrenlowError, match=r"^brenlow: refusing a truncated IFC \(.*trunc\.ifc\): "):
            core.mesh_qto(str(trunc), cut_openings=cut)
    with pytest.raises(OSError, match=r"^open .*missing\.ifc: "):
        core.mesh_qto(str(tmp_path / "missing.ifc"))
    short = tmp_path / "short.ifc"
    short.write_text(pf.TRUNCATED.replace("END-ISO-10303-21;\n", ""))
    with pytest.raises(OSError, match=r"^open "):
        core.mesh_qto(str(short))
