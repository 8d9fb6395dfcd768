"""analyse_drift: result keys on every shared model, drift grades by distance and ratio, units,
the baked-coordinates verdict, the segment table, and bad input."""
import pytest

import brenlow._core as core
import mesh_fixtures as mf
import pass_fixtures as pf
import test_mesh_cut as tc
import test_mesh_pass as tp

ROW_KEYS = ["guid", "entity", "source", "triangle_count", "surface_area_m2", "volume_abs_m3", "placement_x_m",
            "placement_y_m", "placement_z_m", "centroid_x_m", "centroid_y_m", "centroid_z_m", "drift_distance_m",
            "max_extent_m", "drift_ratio", "drift_severity", "aabb_volume_m3", "mesh_quality"]
SEG_KEYS = ["seg_guid", "seg_product_index", "seg_index", "seg_source", "seg_triangle_count", "seg_index_start"]
KEYS = ROW_KEYS + ["unit_scale", "drift_ok", "drift_warn", "drift_error", "drift_info",
                   "world_coordinate_baked"] + SEG_KEYS + ["mesh_emission_ms", "entity_table_ms", "total_ms",
                                                           "size_bytes"]


def check_shape(r):
    assert list(r) == KEYS
    n = len(r["guid"])
    for k in ROW_KEYS:
        assert len(r[k]) == n, k
    for k in SEG_KEYS:
        assert len(r[k]) == len(r["seg_guid"]), k
    for j, p in enumerate(r["seg_product_index"]):
        assert r["seg_guid"][j] == r["guid"][p]
    grades = [r["drift_severity"].count(g) for g in ("ok", "warn", "error", "info")]
    assert grades == [r["drift_ok"], r["drift_warn"], r["drift_error"], r["drift_info"]]
    assert sum(grades) == n


def test_every_shared_model(testdata):
    for path in tp.models(testdata):
        r = core.analyse_drift(str(path))
        check_shape(r)
        # Every meshed product has a row, in product order: those extract_meshes gives, and
        # more (a row may have no triangles left).
        meshes = core.extract_meshes(str(path))["guid"]
        assert [g for g in r["guid"] if g in set(meshes)] == meshes, path.name


class Drift(tc.Cut):
    def cube(self, tag, offset, size=1.0, at=(0.0, 0.0, 0.0)):
        """A cube of edge `size` whose centre lies `offset` along x from its placement at `at`."""
        body = self.body(self.box(size, size, size, x=offset, z=-size / 2))
        return self.proxy(tag, self.placement(*at), body)


@pytest.mark.parametrize("length, unit, cases", [
    ("m", 1.0, [("0Centre", 0.0, 1.0, "ok", 0.0), ("0Warn", 3.0, 1.0, "warn", 3.0), ("0Error", 15.0, 1.0, "error", 15.0),
                ("0Edge", 2.0, 1.0, "ok", 2.0), ("0Tiny", 0.009, 0.001, "ok", 9.0)]),
    ("mm", 0.001, [("0Warn", 3000.0, 1000.0, "warn", 3.0), ("0Error", 10001.0, 1000.0, "error", 10.001)]),
])
def test_grades(tmp_path, length, unit, cases):
    m = Drift(length)
    for tag, offset, size, _, _ in cases:
        m.cube(tag, offset, size, at=(7.0 / unit, -2.0 / unit, 1.0 / unit))
    r = core.analyse_drift(m.write(tmp_path / "drift.ifc"))
    check_shape(r)
    assert r["unit_scale"] == unit and r["world_coordinate_baked"] is False
    for i, (tag, offset, size, grade, ratio) in enumerate(cases):
        assert r["guid"][i] == mf.guid(tag)
        assert r["drift_severity"][i] == grade, tag
        assert r["drift_ratio"][i] == pytest.approx(ratio, rel=1e-5, abs=1e-6), tag
        assert r["drift_distance_m"][i] == pytest.approx(offset * unit, rel=1e-5, abs=1e-9), tag
        assert r["max_extent_m"][i] == pytest.approx(size * unit, rel=1e-6)
        # Absolute world metres, no shift.
        assert (r["placement_x_m"][i], r["placement_y_m"][i], r["placement_z_m"][i]) == pytest.approx((7, -2, 1))
        assert r["centroid_x_m"][i] == pytest.approx(7 + offset * unit)
        assert r["volume_abs_m3"][i] == pytest.approx((size * unit) ** 3, rel=1e-5)
        assert r["aabb_volume_m3"][i] == pytest.approx((size * unit) ** 3, rel=1e-5)
        assert r["surface_area_m2"][i] == pytest.approx(6 * (size * unit) ** 2, rel=1e-5)
        assert (r["mesh_quality"][i], r["triangle_count"][i], r["source"][i]) == ("closed", 12, "extrusion")


@pytest.mark.parametrize("n, errors, baked", [(20, 5, True), (20, 4, False), (19, 19, False)])
def test_baked_coordinates(tmp_path, n, errors, baked):
    m = Drift()
    for k in range(n):
        m.cube(f"0C{k:03d}", 50.0 if k < errors else 0.0 if k % 2 else 3.0)
    r = core.analyse_drift(m.write(tmp_path / "baked.ifc"))
    check_shape(r)
    assert r["world_coordinate_baked"] is baked
    warns = sum(1 for k in range(errors, n) if k % 2 == 0)
    if baked:
        assert (r["drift_warn"], r["drift_error"], r["drift_info"]) == (0, 0, errors + warns)
    else:
        assert (r["drift_warn"], r["drift_error"], r["drift_info"]) == (warns, errors, 0)


def test_segments(tmp_path):
    m = Drift()
    three = m.body(m.box(1, 1, 1), m.box(1, 1, 1, x=2.0), m.box(1, 1, 1, x=4.0))
    m.proxy("0Three", m.placement(), three)
    m.cube("0One", 0.0)
    r = core.analyse_drift(m.write(tmp_path / "segments.ifc"))
    check_shape(r)
    at = r["guid"].index(mf.guid("0Three"))
    segs = [j for j, p in enumerate(r["seg_product_index"]) if p == at]
    assert [r["seg_index"][j] for j in segs] == [0, 1, 2]
    assert [r["seg_index_start"][j] for j in segs] == [0, 36, 72]
    assert [r["seg_triangle_count"][j] for j in segs] == [12, 12, 12]
    assert r["triangle_count"][at] == 36


def test_empty_model_and_bad_input(tmp_path):
    r = core.analyse_drift(mf.Model().write(tmp_path / "empty.ifc"))
    check_shape(r)
    assert r["guid"] == [] and r["seg_guid"] == [] and r["world_coordinate_baked"] is False
    trunc = tmp_path / "trunc.ifc"
    trunc.write_text(pf.TRUNCATED)
    with pytest.raises(core.BrenlowError, match=r"^brenlow: refusing a truncated IFC \(.*trunc\.ifc\): "):
        core.analyse_drift(str(trunc))
    with pytest.raises(OSError, match=r"^open .*missing\.ifc: "):
        core.analyse_drift(str(tmp_path / "missing.ifc"))
