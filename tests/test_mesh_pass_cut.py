"""extract_meshes with cut_openings and keep_cutters: the cut over a whole model, its counters, its
row order, and agreement with the single-product cut."""
import struct

import pytest

import mesh_fixtures as mf
import pass_fixtures as pf
import test_mesh_cut as tc
import test_mesh_pass as tp

np = pytest.importorskip("numpy")


def counts(r):
    return {k[len("cut_openings_"):]: r[k] for k in tp.CUT_KEYS if r[k]}


def mesh_of(r, i):
    v = np.frombuffer(r["vertices"][i], "<f4").reshape(-1, 3).astype(np.float64)
    t = np.frombuffer(r["indices"][i], "<u4").reshape(-1, 3).astype(np.int64)
    return v + np.array(r["global_shift"]), t


def volume(v, t):
    a, b, c = v[t[:, 0]], v[t[:, 1]], v[t[:, 2]]
    return float(np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6.0)


def check_cut_shape(r):
    """The columns and statistics of a cut-mode result."""
    assert list(r) == tp.KEYS
    n = len(r["guid"])
    for k in tp.KEYS[:7]:
        assert len(r[k]) == n, k
    for i in range(n):
        assert len(r["vertices"][i]) == 12 * r["vertex_count"][i] > 0
        assert len(r["indices"][i]) == 12 * r["triangle_count"][i] > 0
        assert max(struct.unpack(f"<{3 * r['triangle_count'][i]}I", r["indices"][i])) < r["vertex_count"][i]
    assert r["products_seen"] == r["products_meshed"] + r["products_deferred"]
    assert sum(c for k, c in r["by_source"].items() if k in tp.SKIP_REASONS) == r["products_deferred"]
    assert r["cut_openings"] is True and r["cutters_stripped"] == 0
    # Every emitted row was counted once; a counted product may leave nothing (no row).
    assert n <= sum(r[k] for k in tp.CUT_KEYS) <= r["products_meshed"]


@pytest.fixture(scope="module")
def cut_path(tmp_path_factory):
    return tc.cut_model().write(tmp_path_factory.mktemp("pass-cut") / "cut.ifc")


def test_fixture_with_and_without_the_cut(core, cut_path):
    plain = core.extract_meshes(cut_path)
    kept = core.extract_meshes(cut_path, keep_cutters=True)
    cut = core.extract_meshes(cut_path, cut_openings=True)
    cut_kept = core.extract_meshes(cut_path, cut_openings=True, keep_cutters=True)
    tp.check_shape(plain)
    tp.check_shape(kept)
    check_cut_shape(cut)
    names = ["0Wall", "0Open0", "0Open1", "0Clipped", "0Agree", "0Bounded", "0Ell", "0Gable", "0Solid", "0Nested",
             "0Gone", "0Csg"]
    # Without the cut, every boolean is evaluated as it is meshed: the differences with a solid
    # (0Solid, 0Csg), the half-spaces clipping their host, and the unions with a half-space that
    # 0Nested and 0Gone subtract (0Gone is left nothing). Only kept cutters show the nested
    # difference's slab reaching 20 km out.
    assert kept["guid"] == [mf.guid(n) for n in names]
    assert plain["guid"] == [mf.guid(n) for n in names if n != "0Gone"]
    assert plain["cutters_stripped"] == 0 and kept["cutters_stripped"] == 0
    assert plain["boolean_fallback"] == 0 and kept["boolean_fallback"] == 0
    plain_at = {g: i for i, g in enumerate(plain["guid"])}
    assert volume(*mesh_of(plain, plain_at[mf.guid("0Solid")])) == pytest.approx(tc.WALL - 0.2, rel=1e-4)
    nested = names.index("0Nested")
    assert mesh_of(plain, plain_at[mf.guid("0Nested")])[0][:, 0].max() == pytest.approx(2.0)
    assert mesh_of(kept, nested)[0][:, 0].max() == pytest.approx(20000.0)
    # Kept cutters only add triangles, except where a boolean's result replaces its operands.
    evaluated = {"0Solid", "0Csg", "0Nested"}
    assert all(kept["triangle_count"][i] >= plain["triangle_count"][plain_at[mf.guid(n)]]
               for i, n in enumerate(names) if n not in evaluated and n != "0Gone")

    # With the cut: the openings vanish, the host they void comes after every other product, the
    # product the cut removes entirely has no row, and keep_cutters changes nothing.
    rest = [n for n in names if n not in ("0Wall", "0Open0", "0Open1", "0Gone")]
    assert cut["guid"] == [mf.guid(n) for n in rest + ["0Wall"]]
    assert cut["entity"][-1] == "IfcWall"
    # Cut: the wall by its openings; the booleans evaluated while meshing pass through.
    assert counts(cut) == {"cut": 1, "passthrough": 8}
    assert pf.without_timings(cut_kept) == {**pf.without_timings(cut), "keep_cutters": True}
    vols = {g: volume(*mesh_of(cut, i)) for i, g in enumerate(cut["guid"])}
    assert vols[mf.guid("0Wall")] == pytest.approx(tc.WALL - 2 * 0.8 * 0.2, rel=1e-4)
    assert vols[mf.guid("0Solid")] == pytest.approx(tc.WALL - 0.2, rel=1e-4)
    assert vols[mf.guid("0Nested")] == pytest.approx(4 * 0.2 * 2.0 - 0.2, rel=1e-4)


def test_cut_without_voids_keeps_product_order(core, tmp_path):
    m = tc.Cut()
    nested = m.boolean("UNION", m.halfspace(2.0), m.box(1.0, 1.0, 1.0, z=0.5))
    m.proxy("0B", m.placement(), m.body(m.boolean("DIFFERENCE", m.wall(), nested)))
    m.proxy("0Plain", m.placement(5.0, 0.0, 0.0), m.body(m.wall()))
    m.proxy("0NoRep", m.placement(), None)
    m.proxy("0A", m.placement(), m.body(m.boolean("DIFFERENCE", m.wall(), m.box(1.0, 1.0, 1.0, z=1.0))))
    r = core.extract_meshes(m.write(tmp_path / "novoids.ifc"), cut_openings=True)
    check_cut_shape(r)
    assert r["guid"] == [mf.guid(n) for n in ("0B", "0Plain", "0A")]
    assert counts(r) == {"passthrough": 3}
    assert volume(*mesh_of(r, 0)) == pytest.approx(4 * 0.2 * 2.0 - 0.2, rel=1e-4)
    assert volume(*mesh_of(r, 2)) == pytest.approx(tc.WALL - 0.2, rel=1e-4)
    assert r["products_deferred"] == 1


def test_opening_of_a_skipped_host_is_dropped(core, tmp_path):
    """A host that cannot be meshed is never held; its opening is held and dropped with the cut."""
    m = tc.Cut()
    host = m.proxy("0Host", m.placement(), None, entity="IFCWALL")
    op = m.proxy("0Op", m.placement(), m.body(m.box(0.5, 0.5, 0.5)), entity="IFCOPENINGELEMENT")
    m.voids(host, op)
    m.proxy("0Other", m.placement(), m.body(m.wall()))
    r = core.extract_meshes(m.write(tmp_path / "skipped.ifc"), cut_openings=True)
    check_cut_shape(r)
    assert r["guid"] == [mf.guid("0Other")]
    assert counts(r) == {"passthrough": 1}


def bbox(v):
    return np.concatenate([v.min(0), v.max(0)])


def test_shared_models_agree_with_the_single_product_cut(core, testdata, cut_path):
    """Every product cut over the whole model has the bounding box and volume of the same product
    cut on its own."""
    compared = 0
    for path in tp.models(testdata) + [cut_path]:
        path = str(path)
        plain = core.extract_meshes(path)
        cut = core.extract_meshes(path, cut_openings=True)
        check_cut_shape(cut)
        assert (cut["products_seen"], cut["products_deferred"], cut["by_source"]) == (
            plain["products_seen"], plain["products_deferred"], plain["by_source"])
        assert set(cut["guid"]) <= set(plain["guid"])
        for i, g in enumerate(cut["guid"]):
            if not g or cut["guid"].count(g) > 1:
                continue
            one = core.extract_mesh_one(path, g, cut_openings=True)
            assert one is not None, (path, g)
            v1, t1 = tc.unpack(one)
            v, t = mesh_of(cut, i)
            assert len(t) == len(t1), (path, g)
            size = float((bbox(v1)[3:] - bbox(v1)[:3]).max())
            assert np.abs(bbox(v) - bbox(v1)).max() <= 1e-3 + 1e-4 * size, (path, g)
            assert volume(v, t) == pytest.approx(volume(v1, t1), rel=1e-3, abs=1e-6), (path, g)
            compared += 1
    assert compared > 400


def test_point_samplers_never_sample_cutters(core, cut_path):
    """The cutter slab of a nested half-space is 40 km wide: sampling it would swamp the cloud."""
    whole = core.sample_point_cloud(cut_path, 10.0, 1)
    streamed = [c for c in core.iter_point_cloud(cut_path, 10.0, 1, chunk_points=1000)]
    for xs in (whole["x"], [x for c in streamed for x in c["x"]]):
        assert 1000 < len(xs) < 10000
        assert max(map(abs, xs)) <= 3.0 + 1e-6


def test_an_opening_through_two_hosts_cuts_both(core, tmp_path):
    """Hosts are cut apart from each other after the pass: an opening that voids two walls (and one
    wall voided twice by it) must reach both whole."""
    m = tc.Cut()
    a = m.proxy("0WallA", m.placement(), m.body(m.wall()), entity="IFCWALL")
    b = m.proxy("0WallB", m.placement(0.0, 0.5, 0.0), m.body(m.wall()), entity="IFCWALL")
    op = m.proxy("0Op", m.placement(0.0, 0.25, 1.0), m.body(m.box(0.8, 1.2, 1.0)), entity="IFCOPENINGELEMENT")
    for host in (b, a, b):
        m.voids(host, op)
    path = m.write(tmp_path / "shared.ifc")
    r = core.extract_meshes(path, cut_openings=True)
    check_cut_shape(r)
    assert r["guid"] == [mf.guid("0WallA"), mf.guid("0WallB")]
    assert counts(r) == {"cut": 2}
    for i in range(2):
        assert volume(*mesh_of(r, i)) == pytest.approx(tc.WALL - 0.8 * 0.2 * 1.0, rel=1e-4)


def test_voids_survive_a_model_with_a_repeated_id(core, tmp_path):
    """The voids relation comes from the pass's own scan, which keeps one record per id; a model
    whose ids repeat is read in full instead, as before, so a relation written again later still
    cuts its host, once."""
    m = tc.Cut()
    a = m.proxy("0WallA", m.placement(), m.body(m.wall()), entity="IFCWALL")
    op = m.proxy("0Op", m.placement(0.0, 0.25, 1.0), m.body(m.box(0.8, 1.2, 1.0)), entity="IFCOPENINGELEMENT")
    m.voids(a, op)
    plain = core.extract_meshes(m.write(tmp_path / "plain.ifc"), cut_openings=True)
    rel = next(line for line in m.lines if line.startswith(f"#{m.next - 1}="))
    m.lines.append(rel)  # the relation written again
    repeated = core.extract_meshes(m.write(tmp_path / "repeated.ifc"), cut_openings=True)
    assert plain["guid"] == [mf.guid("0WallA")] and counts(plain) == {"cut": 1}
    assert pf.without_timings(repeated) == {**pf.without_timings(plain), "size_bytes": repeated["size_bytes"]}
