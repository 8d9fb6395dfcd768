"""extract_meshes over whole models: result columns, statistics, order, frames and the global
shift, identical results at one and at many pool threads, and bad input."""
import math
import os
import re
import struct
import subprocess
import sys

import pyarrow.parquet as pq
import pytest

import gltf_fixtures as gf
import mesh_fixtures as mf
import pass_fixtures as pf
import test_mesh_peer as peer

CUT_KEYS = ["cut_openings_cut", "cut_openings_passthrough", "cut_openings_fallback"] + [
    "cut_openings_unsupported_" + k for k in (
        "non_manifold_input", "self_intersecting_cutter", "coplanar_face_degeneracy",
        "kernel_internal_error", "curved_surface_approximated", "intersection_not_implemented",
        "union_with_overlap", "non_planar_base_surface", "unhandled_cutter_entity", "malformed_host",
        "bsp_depth_exceeded", "tight_polygonal_boundary_ignored", "degenerate_cutter", "host_consumed")]
KEYS = ["guid", "entity", "vertex_count", "triangle_count", "vertices", "indices", "placement", "frame",
        "global_shift", "products_meshed", "products_seen", "products_deferred", "by_source",
        "halfspace_clip_unapplied", "halfspace_clip_manifold", "boolean_fallback", "mesh_ms", "marshal_ms",
        "total_ms", "size_bytes", "cut_openings", "keep_cutters", "cutters_stripped"] + CUT_KEYS
SKIP_REASONS = {"no_representation", "no_body_items", "item_unhandled", "non_finite_geometry"}


def models(testdata):
    return sorted((testdata / "ifc").glob("*.ifc")) + sorted((testdata / "ifc").glob("*.ifczip"))


def positions(r, i):
    v = r["vertices"][i]
    return [struct.unpack_from("<3f", v, 12 * k) for k in range(len(v) // 12)]


def check_shape(r):
    assert list(r) == KEYS
    n = len(r["guid"])
    for k in KEYS[:7]:
        assert len(r[k]) == n, k
    for i in range(n):
        assert len(r["vertices"][i]) == 12 * r["vertex_count"][i]
        assert len(r["indices"][i]) == 12 * r["triangle_count"][i]
        assert max(struct.unpack(f"<{3 * r['triangle_count'][i]}I", r["indices"][i])) < r["vertex_count"][i]
        assert len(r["placement"][i]) == 16
    assert r["products_seen"] == r["products_meshed"] + r["products_deferred"]
    assert sum(c for k, c in r["by_source"].items() if k in SKIP_REASONS) == r["products_deferred"]
    assert list(r["by_source"]) == sorted(r["by_source"], key=lambda k: k.encode())
    assert all(r[k] == 0 for k in CUT_KEYS)


def test_every_shared_model_in_both_frames(core, testdata):
    for path in models(testdata):
        world = core.extract_meshes(str(path))
        local = core.extract_meshes(str(path), frame="local")
        kept = core.extract_meshes(str(path), keep_cutters=True)
        for r in (world, local, kept):
            check_shape(r)
        assert world["frame"] == "world" and local["frame"] == "local"
        assert local["global_shift"] == [0.0, 0.0, 0.0]
        assert world["guid"] == local["guid"] == kept["guid"]
        assert world["triangle_count"] == local["triangle_count"]
        assert world["size_bytes"] == len(path.read_bytes()) or path.suffix == ".ifczip"
        assert (kept["keep_cutters"], kept["cutters_stripped"]) == (True, 0)
        assert world["products_meshed"] >= len(world["guid"]), path.name


def test_rows_follow_product_order_and_skips_are_counted(core, tmp_path):
    m = mf.Model()
    prof = m.add(pf.RECT.format(1, 1))
    m.extruded_proxy("P1", prof, x=0)
    m.proxy("NoRep", m.placement(), None)  # six-argument-like: no representation
    m.add(f"IFCWALL($,$,'noguid',$,$,$,#{m.body(m.extrusion(prof))},$,$)")  # `$` GlobalId
    m.extruded_proxy("P0", prof, x=5)
    r = core.extract_meshes(m.write(tmp_path / "order.ifc"))
    check_shape(r)
    assert r["guid"] == [mf.guid("P1"), "", mf.guid("P0")]
    assert r["entity"] == ["IfcBuildingElementProxy", "IfcWall", "IfcBuildingElementProxy"]
    assert (r["products_seen"], r["products_meshed"], r["products_deferred"]) == (4, 3, 1)
    assert r["by_source"] == {"extrusion": 3, "no_representation": 1}
    # World positions in metres; the placement carries the translation in its last column.
    xs = [p[0] for p in positions(r, 2)]
    assert (min(xs), max(xs)) == (4.5, 5.5)
    assert r["placement"][2] == [1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]


def test_empty_model_gives_empty_columns_with_every_key(core, tmp_path):
    r = core.extract_meshes(mf.Model().write(tmp_path / "empty.ifc"))
    check_shape(r)
    assert r["guid"] == [] and r["global_shift"] == [0.0, 0.0, 0.0]
    assert (r["products_seen"], r["products_meshed"], r["by_source"]) == (0, 0, {})


@pytest.mark.parametrize("length, scale", [("m", 1.0), ("mm", 0.001)])
def test_far_away_model_gets_the_global_shift(core, tmp_path, length, scale):
    unit = 1 / scale
    near = pf.boxes(2, length, dx=1000 * unit, size=(unit, unit), depth=unit)
    far = pf.boxes(2, length, dx=1000 * unit, x0=20000.4 * unit, size=(unit, unit), depth=unit)
    rn = core.extract_meshes(near.write(tmp_path / "near.ifc"))
    rf = core.extract_meshes(far.write(tmp_path / "far.ifc"))
    assert rn["global_shift"] == [0.0, 0.0, 0.0]
    # A whole number of native units, reported in metres.
    shift = round(20000.4 * unit) * scale
    assert rf["global_shift"] == [shift, 0.0, 0.0]
    for i in range(2):
        pn, pf_ = positions(rn, i), positions(rf, i)
        assert [p[0] + 20000.4 - shift for p in pn] == pytest.approx([p[0] for p in pf_], abs=1e-4)
        assert [p[1:] for p in pn] == [p[1:] for p in pf_]
    assert max(p[0] for p in positions(rn, 1)) == pytest.approx(1000.5)
    local = core.extract_meshes(far.write(tmp_path / "far.ifc"), frame="local")
    assert local["global_shift"] == [0.0, 0.0, 0.0]
    assert max(p[0] for p in positions(local, 1)) == pytest.approx(0.5 * unit)


def test_geometry_far_from_a_near_placement_settles_the_shift(core, tmp_path):
    m = mf.Model()
    # The face set's own coordinates lie 50 km away; the product's placement is at the origin.
    pts = m.add("IFCCARTESIANPOINTLIST3D(((50000.3,-7.6,0.),(50002.3,-7.6,0.),(50000.3,-5.6,0.)))")
    faces = m.add(f"IFCTRIANGULATEDFACESET(#{pts},$,$,((1,2,3)),$)")
    m.proxy("Far", m.placement(), m.body(faces, rep_type="Tessellation"))
    r = core.extract_meshes(m.write(tmp_path / "baked.ifc"))
    assert r["global_shift"] == [50000.0, -8.0, 0.0]
    xs = sorted({round(p[0], 3) for p in positions(r, 0)})
    ys = sorted({round(p[1], 3) for p in positions(r, 0)})
    assert (xs, ys) == ([0.3, 2.3], [0.4, 2.4])


def far_placed_model(bad, length, kind, x0):
    """A wall and a proxy x0 metres out, and before them (so with the smallest id) a proxy, or an
    opening voiding the wall, placed at x = `bad` (STEP real text, native units). Returns the
    model and the ids of the records that make the badly placed product."""
    m = mf.Model(length)
    scale = {"m": 1.0, "km": 1000.0}[length]
    pt = m.add(f"IFCCARTESIANPOINT(({bad},0.,0.))")
    place = m.add(f"IFCLOCALPLACEMENT($,#{m.add(f'IFCAXIS2PLACEMENT3D(#{pt},$,$)')})")
    prof = m.add(pf.RECT.format(1 / scale, 1 / scale))
    entity = "IFCOPENINGELEMENT" if kind == "opening" else "IFCBUILDINGELEMENTPROXY"
    bad_ids = [m.proxy("Bad", place, m.body(m.extrusion(prof, 1 / scale)), entity=entity)]
    wall = m.proxy("Wall", m.placement(x0 / scale), m.body(m.extrusion(m.add(pf.RECT.format(4 / scale, 0.2 / scale)),
                                                                      3 / scale)), entity="IFCWALL")
    m.extruded_proxy("Proxy", prof, x=(x0 + 5) / scale, depth=1 / scale)
    if kind == "opening":
        bad_ids.append(m.add(f"IFCRELVOIDSELEMENT('{mf.guid('Rel')}',$,$,$,#{wall},#{bad_ids[0]})"))
    return m, bad_ids


def shifted_outputs(core, path, glb):
    """What each job that applies the global shift gives the wall and the proxy, and its shift."""
    sound = {mf.guid("Wall"), mf.guid("Proxy")}
    out = {}
    for cut in (False, True):
        r = core.extract_meshes(path, cut_openings=cut)
        out["extract", cut] = r["global_shift"], {g: (r["vertices"][i], r["indices"][i])
                                                  for i, g in enumerate(r["guid"]) if g in sound}
        stats = core.write_gltf(path, str(glb), cut_openings=cut)
        got = gf.product_positions(*gf.read_glb(glb))
        out["gltf", cut] = stats["global_shift"], {g: got[g][0].tolist() for g in sound & set(got)}
    cols = ["guid", "x", "y", "z", "nx", "ny", "nz"]
    s = core.sample_point_cloud(path, per_m2=50.0, seed=3)
    chunks = list(core.iter_point_cloud(path, per_m2=50.0, seed=3, chunk_points=100))
    streamed = {k: [v for c in chunks for v in c[k]] for k in cols}
    for job, c, shifts in (("sample", s, [s["global_shift"]]), ("iter", streamed, [c["global_shift"] for c in chunks])):
        shifts = {tuple(v) for v in shifts}
        rows = [tuple(c[k][i] for k in cols) for i in range(len(c["guid"])) if c["guid"][i] in sound]
        out[job] = shifts, rows
    return out


def unshifted_outputs(core, path, bundle_dir):
    """What mesh_qto, analyse_drift, extract_mesh_one, bundle and clash give the wall and the proxy
    (as texts, so that NaN compares equal to NaN)."""
    sound = [mf.guid("Wall"), mf.guid("Proxy")]
    path = str(path)

    def rows(r):
        n = len(r["guid"])
        return {k: [repr(v[i]) for i in range(n) if r["guid"][i] in sound]
                for k, v in r.items() if isinstance(v, list) and len(v) == n and k != "seg_product_index"}
    out = {"qto": rows(core.mesh_qto(path)), "drift": rows(core.analyse_drift(path))}
    for g in sound:
        one = core.extract_mesh_one(path, g)
        out["one", g] = one["vertices"], one["indices"]
    core.bundle(path, str(bundle_dir))
    table = pq.read_table(bundle_dir / "instances.parquet").drop(["source_model"]).to_pylist()
    out["bundle"] = [repr(r) for r in table if r["guid"] in sound]
    c = core.clash(str(bundle_dir), write_parquet=False)
    out["clash"] = {k: v for k, v in c.items() if isinstance(v, list)}  # the pairs found
    return out


@pytest.mark.parametrize("x0", [0.0, 50000.3])
@pytest.mark.parametrize("bad, length, kind", [
    ("1.E999", "m", "product"), ("1.E999", "m", "opening"), ("-1.E300", "m", "product"), ("-1.E300", "m", "opening"),
    # Meshed, but no shift of 1E39 m can be subtracted from the others' positions. (As an opening
    # it would be meshed and cut from the wall, which then differs for that reason.)
    ("1.E36", "km", "product"),
    # Finite in single precision, but an outlier: a shift this far collapses the others' positions.
    ("1.E10", "m", "product"), ("-1.E20", "m", "product"), ("3.4E38", "m", "product"), ("1.E17", "km", "product")])
def test_a_product_placed_absurdly_far_never_decides_the_shift(core, tmp_path, bad, length, kind, x0):
    m, bad_ids = far_placed_model(bad, length, kind, x0)
    with_bad = shifted_outputs(core, m.write(tmp_path / "bad.ifc"), tmp_path / "bad.glb")
    for k in bad_ids:  # the same ids for every other record, so the same sampled points
        m.lines[k - 1] = f"#{k}=IFCCARTESIANPOINT((0.,0.,0.));"
    without = shifted_outputs(core, m.write(tmp_path / "sound.ifc"), tmp_path / "sound.glb")
    assert without["extract", False][0] == [0.0 if x0 == 0 else 50000.0, 0.0, 0.0]
    assert all(len(v[1]) == 2 for k, v in without.items() if k[0] in ("extract", "gltf"))
    assert len(without["sample"][1]) > 100
    assert with_bad == without
    # The jobs without a shift give the sound products what they give them without the bad one.
    bad_out = unshifted_outputs(core, tmp_path / "bad.ifc", tmp_path / "bad_bundle")
    assert bad_out == unshifted_outputs(core, tmp_path / "sound.ifc", tmp_path / "sound_bundle")


def moved_far(text, dx, dy):
    """The model with every placement chain that starts at the world moved by (dx, dy) native
    units, through one new root placement."""
    top = max(int(m) for m in re.findall(r"^#(\d+)\s*=", text, re.M))
    text = re.sub(r"IFCLOCALPLACEMENT\(\s*\$\s*,", f"IFCLOCALPLACEMENT(#{top + 3},", text)
    extra = (f"#{top + 1}=IFCCARTESIANPOINT(({dx!r},{dy!r},0.));\n#{top + 2}=IFCAXIS2PLACEMENT3D(#{top + 1},$,$);\n"
             f"#{top + 3}=IFCLOCALPLACEMENT($,#{top + 2});\n")
    at = text.rindex("ENDSEC;")
    return text[:at] + extra + text[at:]


# The shift every shared model moved 5,400 km east and 600 km south gets, as the pass chose it
# before outliers were set aside (metres).
MOVED_SHIFTS = {
    "AC20-FZK-Haus.ifc": [5400131.0, -599998.0, 0.0],
    "IfcCsgPrimitive.ifc": [5400123.4, -600000.7000000001, 0.0],
    "IfcOpenHouse_IFC4.ifc": [5400123.4, -600000.7000000001, 0.0],
    "basin-advanced-brep.ifc": [5400123.4, -600000.7000000001, 0.0],
    "bath-csg-solid.ifc": [5400123.4, -600000.7000000001, 0.0],
    "beam-revolved-solid.ifc": [5400123.0, -600001.0, 0.0],
    "duplex.ifc": [5400123.0, -600001.0, 0.0],
    "encoding.ifc": [0.0, 0.0, 0.0],
    "geographic-referencing-utm.ifc": [5400123.4, -600000.7000000001, 0.0],
    "linear-placement-of-signal.ifc": [5400123.0, -600001.0, 0.0],
    "mapped-shape-with-transformation.ifc": [5400124.4, -600000.7000000001, 0.0],
    "polygonal-face-tessellation.ifc": [5400123.4, -600000.7000000001, 0.0],
    "reinforcing-stirrup.ifc": [5400123.4, -600000.7000000001, 0.0],
    "slab-openings.ifc": [5400123.4, -600000.7000000001, -0.2],
    "tessellation-with-individual-colors.ifc": [5400123.4, -600000.7000000001, 0.0],
    "wall-extruded-solid.ifc": [5400123.4, -600000.7000000001, 0.0],
    "wall_door_column_ifc4x3.ifc": [5400111.7296, -599988.7416000001, 0.0],
}


def test_the_shared_models_keep_their_shift_where_they_lie_and_moved_far(core, testdata, tmp_path):
    """None of them holds an outlier: the rule leaves their shift as it was, in every shifting job."""
    paths = [testdata / "ifc" / name for name in MOVED_SHIFTS if (testdata / "ifc" / name).exists()]
    assert paths
    for path in paths:
        scale = core.index_ifc(str(path))["unit_scale"] or 1.0
        far = tmp_path / path.name
        far.write_text(moved_far(path.read_text(errors="surrogateescape"), 5400123.4 / scale, -600000.7 / scale),
                       errors="surrogateescape")
        for p, want in ((path, [0.0, 0.0, 0.0]), (far, MOVED_SHIFTS[path.name])):
            got = [core.extract_meshes(str(p))["global_shift"], core.sample_point_cloud(str(p), 1.0, 1)["global_shift"],
                   core.write_gltf(str(p), str(tmp_path / "out.glb"))["global_shift"]]
            assert got == [want] * 3, p.name


def test_placement_cycles_and_grids_are_counted_once_in_a_large_model(core, tmp_path):
    # Enough products for the placements to be resolved in several pieces; the cycle and the grid
    # placement are each reached from the first and from the last products.
    m = mf.Model()
    shape = m.body(m.extrusion(m.add(pf.RECT.format(0.5, 0.5))))
    ax = m.add(f"IFCAXIS2PLACEMENT3D(#{m.origin},$,$)")
    a = m.add(f"IFCLOCALPLACEMENT(#{m.next + 1},#{ax})")
    b = m.add(f"IFCLOCALPLACEMENT(#{a},#{ax})")
    grid = m.add("IFCGRIDPLACEMENT($,$,$)")
    plain = m.placement(1.0)
    n = 5000
    for k in range(n):
        place = {0: a, 1: grid, n - 2: grid, n - 1: b}.get(k, plain)
        m.proxy(f"P{k:05d}", place, shape)
    r = core.extract_meshes(m.write(tmp_path / "loops.ifc"))
    assert r["products_meshed"] == n
    assert r["by_source"]["placement_cycle_broken"] == 1
    assert r["by_source"]["unhandled:IFCGRIDPLACEMENT"] == 1


FOOT = ("#1=IFCDIMENSIONALEXPONENTS(1,0,0,0,0,0,0);#2=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);"
        "#3=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#2);"
        "#4=IFCCONVERSIONBASEDUNIT(#1,.LENGTHUNIT.,'FOOT',#3);#5=IFCUNITASSIGNMENT((#4));")
MM = "#2=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);#5=IFCUNITASSIGNMENT((#2));"
UNIT_CASES = {
    "millimetre": MM,
    "foot": FOOT,
    "none declared": "#2=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);",
    # The first assignment in the file counts, even when a record later reuses its id.
    "assignment id reused": FOOT + "#6=IFCUNITASSIGNMENT((#2));#5=IFCWALL('0000000000000000000W01',$,$,$,$,$,$,$);",
    "unit id reused": FOOT + "#4=IFCSIUNIT(*,.LENGTHUNIT.,.CENTI.,.METRE.);",
}


@pytest.mark.parametrize("case", UNIT_CASES)
def test_unit_scale_is_the_model_index_one(core, tmp_path, case):
    path = tmp_path / "units.ifc"
    path.write_text(mf.HEADER + UNIT_CASES[case] + "\n" + mf.FOOTER)
    want = core.index_ifc(str(path))["unit_scale"]
    assert core.sample_point_cloud(str(path), 1.0, 1)["unit_scale"] == (1.0 if want is None else want)


def test_bad_input(core, tmp_path):
    with pytest.raises(OSError, match=r"^open /no/such\.ifc: "):
        core.extract_meshes("/no/such.ifc")
    cut = tmp_path / "cut.ifc"
    cut.write_text(pf.TRUNCATED)
    with pytest.raises(core.BrenlowError, match=rf"^brenlow: refusing a truncated IFC \({cut}\): "):
        core.extract_meshes(str(cut))


def test_placement_rows_do_not_set_off_the_collector_every_few_hundred_rows(core, tmp_path):
    # A list per placement row: made with the collector running, 3000 rows set it off several
    # times. The collector is left as it was found, running or not.
    import gc
    path = pf.boxes(3000, dx=0.7).write(tmp_path / "many.ifc")
    runs = []

    def count(phase, info):
        if phase == "start":
            runs.append(info["generation"])

    gc.collect()
    gc.callbacks.append(count)
    try:
        r = core.extract_meshes(str(path))
        assert gc.isenabled()
        gc.disable()
        core.extract_meshes(str(path))
        assert not gc.isenabled()
    finally:
        gc.enable()
        gc.callbacks.remove(count)
    assert len(r["placement"]) == 3000 and r["placement"][0][:4] == [1.0, 0.0, 0.0, 0.0]
    assert len(runs) <= 1, runs


def test_placement_rows_share_one_float_for_a_coordinate_that_comes_again(core, tmp_path):
    # 3000 boxes on 7 lines: each row holds its own x, and an x that rows share is one object.
    m = mf.Model("m")
    prof = m.add(pf.RECT.format(0.5, 0.5))
    for k in range(3000):
        m.extruded_proxy(f"B{k:04d}", prof, x=0.3 + (k % 7) * 1.1, depth=0.25)
    r = core.extract_meshes(m.write(tmp_path / "lines.ifc"))
    xs = [row[3] for row in r["placement"]]
    assert xs[:7] == pytest.approx([0.3 + k * 1.1 for k in range(7)])
    assert all(xs[k] == xs[k % 7] for k in range(3000))
    assert len({id(x) for x in xs}) == 7


@pytest.mark.parametrize("x0, cut", [(0.0, False), (50000.3, False), (50000.3, True)])
def test_rows_made_while_the_pass_runs_match_the_rows_made_after_it(core, tmp_path, x0, cut):
    """Rows enough for several of the runs whose objects the call makes while its pass goes on:
    every row, whichever run made it (during the pass or after it), is the box in its own frame
    moved to its place less the shift, and the local rows are all the same box."""
    n, dx = 4500, 0.7
    path = str(pf.boxes(n, dx=dx, x0=x0).write(tmp_path / "many.ifc"))
    world = core.extract_meshes(path, cut_openings=cut)
    local = core.extract_meshes(path, frame="local")
    shift = world["global_shift"][0]
    assert world["global_shift"] == [50000.0 if x0 else 0.0, 0.0, 0.0]
    assert len(world["guid"]) == n and world["guid"] == local["guid"] and len(set(world["guid"])) == n
    assert all(e is world["entity"][0] for e in world["entity"])
    for i in range(n):
        assert local["vertices"][i] == local["vertices"][0] and world["indices"][i] == local["indices"][i]
        moved = [c + (x0 + i * dx - shift if k % 3 == 0 else 0.0)
                 for k, c in enumerate(v for p in positions(local, i) for v in p)]
        assert [v for p in positions(world, i) for v in p] == pytest.approx(moved, abs=1e-3)
        assert world["placement"][i][3] == pytest.approx(x0 + i * dx)


def test_one_and_many_pool_threads_give_identical_results(testdata, tmp_path):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("needs two processors")
    # More products than the stream's window at any thread count, so outcomes arrive out of order.
    big = pf.boxes(700, dx=0.7).write(tmp_path / "many.ifc")
    paths = [str(testdata / "ifc" / n) for n in ("duplex.ifc", "AC20-FZK-Haus.ifc")] + [big]
    code = (f"paths = {paths!r}\n"
            "result = [core.extract_meshes(p) for p in paths] + [core.extract_meshes(p, frame='local') "
            "for p in paths] + [core.sample_point_cloud(p, 3.0, 11) for p in paths] + "
            "[core.extract_meshes(p, cut_openings=True) for p in paths]")
    one = pf.run_isolated(code, cpus=cpus[:1])
    many = pf.run_isolated(code, cpus=cpus)
    assert len(one) == len(many) == 12
    for a, b in zip(one, many):
        assert pf.without_timings(a) == pf.without_timings(b)


def test_one_and_many_pool_threads_agree_on_a_model_read_in_pieces(testdata, tmp_path):
    """A model large enough that every step of the pass splits its work: the scan (pieces of the
    DATA section), the styles, the voids, more products than one piece of the product scan, and
    the rows made after the pass."""
    cpus = sorted(os.sched_getaffinity(0))
    source = testdata / "ifc" / "AC20-FZK-Haus.ifc"
    if len(cpus) < 2 or not source.exists():
        pytest.skip("needs two processors and the shared AC20 model")
    tiled = tmp_path / "tiled.ifc"
    gen = os.path.join(os.path.dirname(__file__), "..", "bench", "gen_model.py")
    subprocess.run([sys.executable, gen, "--tiles", "3", "--source", str(source), "-o", str(tiled)], check=True,
                   capture_output=True)
    many = pf.boxes(2300, dx=0.7).write(tmp_path / "many.ifc")
    paths = [str(tiled), many]
    code = (f"paths = {paths!r}\n"
            "result = [core.extract_meshes(p) for p in paths] + [core.extract_meshes(p, frame='local') "
            "for p in paths] + [core.extract_meshes(p, cut_openings=True) for p in paths]")
    one = pf.run_isolated(code, cpus=cpus[:1])
    several = pf.run_isolated(code, cpus=cpus)
    assert one[0]["products_seen"] > 300 and one[4]["cut_openings_cut"] > 0 and one[1]["products_seen"] == 2300
    for a, b in zip(one, several):
        assert pf.without_timings(a) == pf.without_timings(b)


def test_bounding_boxes_agree_with_ifcopenshell(core, testdata, tmp_path, peer_available):
    compared = 0
    failures = []
    for path in models(testdata):
        theirs = peer._peer(path, tmp_path)
        r = core.extract_meshes(str(path))
        shift = r["global_shift"]
        ours = {}
        for i, g in enumerate(r["guid"]):
            ps = positions(r, i)
            lo = [min(p[k] for p in ps) + shift[k] for k in range(3)]
            hi = [max(p[k] for p in ps) + shift[k] for k in range(3)]
            ours[g] = lo + hi
        for guid, p in theirs.items():
            if not p or "skip" in p or (path.name, guid) in peer.DEVIATIONS or guid not in ours:
                continue
            compared += 1
            size = max(b - a for a, b in zip(p["bbox"][:3], p["bbox"][3:]))
            if max(abs(a - b) for a, b in zip(ours[guid], p["bbox"])) > 1e-3 + 1e-3 * size:
                failures.append(f"{path.name} {guid}: ours {ours[guid]} peer {p['bbox']}")
    assert not failures, "\n".join(failures)
    assert compared > 250


@pytest.fixture(scope="module")
def peer_available():
    pytest.importorskip("ifcopenshell")


def test_a_python_thread_runs_while_the_rows_are_made(tmp_path):
    """On one processor the rows' objects are all made after the pass. A Python thread samples the
    interpreter's allocated blocks meanwhile: it sees counts well inside the growth the rows make,
    so it ran while they were made, not only before and after."""
    path = pf.boxes(60000, dx=0.7).write(tmp_path / "many.ifc")
    code = (f"path = {str(path)!r}\n" + r'''
import sys, threading
seen, stop = [], threading.Event()
def sample():
    last = 0
    while not stop.is_set():
        b = sys.getallocatedblocks()
        if abs(b - last) > 2000:
            seen.append(b)
            last = b
core.extract_meshes(path)
t = threading.Thread(target=sample)
before = sys.getallocatedblocks()
t.start()
r = core.extract_meshes(path)
stop.set()
t.join()
after = sys.getallocatedblocks()
result = (before, after, seen, len(r["guid"]))
''')
    before, after, seen, rows = pf.run_isolated(code, cpus=sorted(os.sched_getaffinity(0))[:1])
    assert rows == 60000
    grown = after - before
    assert grown > 60000 * 4
    inside = [b for b in seen if before + grown // 10 < b < after - grown // 10]
    assert len(inside) >= 2, (before, after, seen)
