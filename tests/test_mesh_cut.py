"""extract_mesh_one with boolean results, half-spaces and openings: cut_openings and keep_cutters."""
import math

import pytest

import mesh_fixtures as mf

np = pytest.importorskip("numpy")

WALL = 4.0 * 0.2 * 3.0  # x -2..2, y -0.1..0.1, z 0..3
# Above a 30-degree slope through (0, 0, 2.5), left of x = 0: heights 0.5 and 0.5 + 2 tan 30 at
# the two ends of a 2 m run, times the wall's 0.2 m.
GABLE = 0.2 * 2 * (0.5 + 0.5 + 2 * math.tan(math.pi / 6)) / 2


def unpack(r):
    v = np.frombuffer(r["vertices"], "<f8").reshape(-1, 3)
    t = np.frombuffer(r["indices"], "<u4").reshape(-1, 3).astype(np.int64)
    return v, t


def volume(r):
    v, t = unpack(r)
    a, b, c = v[t[:, 0]], v[t[:, 1]], v[t[:, 2]]
    return float(np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6.0)


def is_closed(r):
    _, t = unpack(r)
    edges = np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]]).tolist()
    directed = set(map(tuple, edges))
    return len(directed) == len(edges) and all((b, a) in directed for a, b in directed)


class Cut(mf.Model):
    def wall(self):
        return self.extrusion(self.add("IFCRECTANGLEPROFILEDEF(.AREA.,$,$,4.,0.2)"), 3.0)

    def plane(self, z, normal=None):
        d = normal or self.up
        return self.add(f"IFCPLANE(#{self.add(f'IFCAXIS2PLACEMENT3D(#{self.point(0.0, 0.0, z)},#{d},$)')})")

    def halfspace(self, z, flag=".F."):
        return self.add(f"IFCHALFSPACESOLID(#{self.plane(z)},{flag})")

    def polyline(self, pts):
        ids = [self.point(*p) for p in pts] + []
        ids.append(ids[0])
        return self.add("IFCPOLYLINE(({}))".format(",".join(f"#{i}" for i in ids)))

    def bounded(self, z, pts, flag=".F.", normal=None):
        pos = self.add(f"IFCAXIS2PLACEMENT3D(#{self.point(0.0, 0.0, 0.0)},$,$)")
        plane = self.plane(z, normal)
        return self.add(f"IFCPOLYGONALBOUNDEDHALFSPACE(#{plane},{flag},#{pos},#{self.polyline(pts)})")

    def boolean(self, op, a, b, kind="IFCBOOLEANRESULT"):
        return self.add(f"{kind}(.{op}.,#{a},#{b})")

    def box(self, w, d, h, x=0.0, y=0.0, z=0.0):
        ax = self.add(f"IFCAXIS2PLACEMENT3D(#{self.point(x, y, z)},$,$)")
        rect = self.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,$,{w!r},{d!r})")
        return self.add(f"IFCEXTRUDEDAREASOLID(#{rect},#{ax},#{self.up},{h!r})")

    def voids(self, host, opening):
        self.add(f"IFCRELVOIDSELEMENT('{mf.guid('0Rel' + str(self.next))}',$,$,$,#{host},#{opening})")


def cut_model():
    m = Cut()
    wall = m.proxy("0Wall", m.placement(), m.body(m.wall()), entity="IFCWALL")
    # Two windows 1 x 1 through the wall, each an opening element of its own.
    for k, x in enumerate((-1.0, 1.0)):
        op = m.proxy(f"0Open{k}", m.placement(x, 0.0, 1.0), m.body(m.box(0.8, 0.6, 1.0)), entity="IFCOPENINGELEMENT")
        m.voids(wall, op)
    # Clipped at z = 2 by a plane half-space (agreement .F.: the side the plane's z axis points to).
    m.proxy("0Clipped", m.placement(), m.body(m.boolean("DIFFERENCE", m.wall(), m.halfspace(2.0), "IFCBOOLEANCLIPPINGRESULT")))
    m.proxy("0Agree", m.placement(), m.body(m.boolean("DIFFERENCE", m.wall(), m.halfspace(2.0, ".T."))))
    # A bounded half-space above z = 2 over x > 0 (convex), over an L (not convex).
    square = [(0.0, -1.0), (3.0, -1.0), (3.0, 1.0), (0.0, 1.0)]
    ell = [(-1.0, -1.0), (3.0, -1.0), (3.0, 0.0), (0.0, 0.0), (0.0, 1.0), (-1.0, 1.0)]
    m.proxy("0Bounded", m.placement(), m.body(m.boolean("DIFFERENCE", m.wall(), m.bounded(2.0, square))))
    m.proxy("0Ell", m.placement(), m.body(m.boolean("DIFFERENCE", m.wall(), m.bounded(2.0, ell))))
    # A gable: a roof plane sloped 30 degrees (rising towards +x) over the left half, drawn in plan.
    slope = m.add("IFCDIRECTION((-0.5,0.,0.866025403784))")
    half = [(-2.01, -1.0), (0.0, -1.0), (0.0, 1.0), (-2.01, 1.0)]
    m.proxy("0Gable", m.placement(), m.body(m.boolean("DIFFERENCE", m.wall(), m.bounded(2.5, half, normal=slope))))
    # A solid cutter, and a half-space cutter nested in a union: both travel as cutter segments.
    m.proxy("0Solid", m.placement(), m.body(m.boolean("DIFFERENCE", m.wall(), m.box(1.0, 1.0, 1.0, z=1.0))))
    nested = m.boolean("UNION", m.halfspace(2.0), m.box(1.0, 1.0, 1.0, z=0.5))
    m.proxy("0Nested", m.placement(), m.body(m.boolean("DIFFERENCE", m.wall(), nested)))
    m.proxy("0Gone", m.placement(), m.body(m.boolean("DIFFERENCE", m.wall(), m.boolean("UNION", m.halfspace(-1.0), m.box(1.0, 1.0, 1.0)))))
    # A CSG solid whose tree is a difference of two blocks.
    b1 = m.add(f"IFCBLOCK(#{m.add(f'IFCAXIS2PLACEMENT3D(#{m.point(0.0, 0.0, 0.0)},$,$)')},2.,2.,2.)")
    b2 = m.add(f"IFCBLOCK(#{m.add(f'IFCAXIS2PLACEMENT3D(#{m.point(1.0, 1.0, 1.0)},$,$)')},2.,2.,2.)")
    m.proxy("0Csg", m.placement(), m.body(m.add(f"IFCCSGSOLID(#{m.boolean('DIFFERENCE', b1, b2)})"), rep_type="CSG"))
    return m


@pytest.fixture(scope="module")
def cut_path(tmp_path_factory):
    return cut_model().write(tmp_path_factory.mktemp("cut") / "cut.ifc")


@pytest.mark.parametrize("tag, plain, cut", [
    ("0Wall", WALL, WALL - 2 * 0.8 * 0.2),
    ("0Clipped", 1.6, 1.6),
    ("0Agree", 0.8, 0.8),
    ("0Bounded", 2.0, 2.0),
    ("0Ell", 2.0, 2.0),
    # The piece above the slope and left of x = 0, cut vertically at x = 0 (the boundary stands
    # along its own z axis, not square to the slope).
    ("0Gable", WALL - GABLE, WALL - GABLE),
    # A difference with a solid is its result whether openings are cut or not.
    ("0Solid", WALL - 0.2, WALL - 0.2),
    ("0Csg", 7.0, 7.0),
])
def test_volumes(core, cut_path, tag, plain, cut):
    r = core.extract_mesh_one(cut_path, mf.guid(tag))
    c = core.extract_mesh_one(cut_path, mf.guid(tag), cut_openings=True)
    assert volume(r) == pytest.approx(plain, rel=1e-4)
    assert volume(c) == pytest.approx(cut, rel=1e-4)
    assert is_closed(c)


def test_openings(core, cut_path):
    """Openings are cut out of the host they void, and never returned in cut mode."""
    lo = unpack(core.extract_mesh_one(cut_path, mf.guid("0Open0")))[0].min(0)
    assert lo.tolist() == pytest.approx([-1.4, -0.3, 1.0])
    assert core.extract_mesh_one(cut_path, mf.guid("0Open0"), cut_openings=True) is None
    r = core.extract_mesh_one(cut_path, mf.guid("0Wall"), cut_openings=True)
    assert r["entity"] == "IfcWall" and r["frame"] == "world"


def test_keep_cutters(core, cut_path):
    """A half-space nested in the subtracted operand (a union with a half-space) is subtracted as
    the union's other operand is, whether openings are cut or not: the wall clipped at z = 2 less
    the box. keep_cutters keeps the raw operands (the half-space as a 40 km slab) unless openings
    are cut, where it has no effect."""
    g = mf.guid("0Nested")
    kept = core.extract_mesh_one(cut_path, g, keep_cutters=True)
    v, _ = unpack(kept)
    assert v.max(0)[0] == pytest.approx(20000.0)
    for cut, keep in ((False, False), (True, False), (True, True)):
        c = core.extract_mesh_one(cut_path, g, cut_openings=cut, keep_cutters=keep)
        v, _ = unpack(c)
        assert volume(c) == pytest.approx(4 * 0.2 * 2.0 - 0.2, rel=1e-4)
        assert is_closed(c) and v.max(0).tolist() == pytest.approx([2.0, 0.1, 2.0])


def test_host_removed_entirely(core, cut_path):
    """A host that its boolean removes entirely is no mesh at all, whether openings are cut or not
    (no empty segment reaches anyone)."""
    assert core.extract_mesh_one(cut_path, mf.guid("0Gone")) is None
    assert core.extract_mesh_one(cut_path, mf.guid("0Gone"), cut_openings=True) is None


def solid_cutter_model():
    """Walls with solids subtracted, each cutter reaching out of the wall: an extrusion 10 m long
    in y, a faceted B-rep in a clipping result rising 1 m above the wall, and an extrusion nested in
    the second operand of a difference (a union with a half-space)."""
    from test_mesh_faces import faceted_box
    m = Cut()
    m.proxy("0ExtCut", m.placement(), m.body(m.boolean("DIFFERENCE", m.wall(), m.box(1.0, 10.0, 1.0, y=5.0, z=1.0))))
    brep = faceted_box(m, 3.0, (-1.5, 0.0, 1.0))
    m.proxy("0BrepCut", m.placement(), m.body(m.boolean("DIFFERENCE", m.wall(), brep, "IFCBOOLEANCLIPPINGRESULT")))
    nested = m.boolean("UNION", m.halfspace(2.5), m.box(1.0, 10.0, 1.0, y=-5.0, z=0.5))
    m.proxy("0NestCut", m.placement(), m.body(m.boolean("DIFFERENCE", m.wall(), nested)))
    return m


WALL_BOX = ([-2.0, -0.1, 0.0], [2.0, 0.1, 3.0])


def test_solid_cutters_are_never_material(core, tmp_path):
    """Every job leaves a subtracted solid out of the product, as it does a half-space cutter: each
    wall keeps exactly its own box, and the cut volume where the difference can be evaluated (the
    union with a half-space clips the wall at z = 2.5 and subtracts the box); keep_cutters keeps
    the cutters."""
    import gltf_fixtures as gf
    import pyarrow.parquet as pq
    path = solid_cutter_model().write(tmp_path / "cutters.ifc")
    guids = [mf.guid(t) for t in ("0ExtCut", "0BrepCut", "0NestCut")]
    boxes = {}

    def box_of(job, g, pts):
        boxes[job, g] = (pts.min(0).tolist(), pts.max(0).tolist())

    volumes = [WALL - 0.1, WALL - 3.0 * 0.1 * 2.0, 4 * 0.2 * 2.5 - 0.1]
    tops = [3.0, 3.0, 2.5]
    for g, want in zip(guids, volumes):
        box_of("extract_mesh_one", g, unpack(core.extract_mesh_one(path, g))[0])
        assert volume(core.extract_mesh_one(path, g)) == pytest.approx(want, rel=1e-4)
    r = core.extract_meshes(path)
    assert r["guid"] == guids and r["cutters_stripped"] == 0 and r["boolean_fallback"] == 0
    for i, g in enumerate(guids):
        box_of("extract_meshes", g, np.frombuffer(r["vertices"][i], "<f4").reshape(-1, 3))
    core.write_gltf(path, str(tmp_path / "c.glb"))
    doc, binary = gf.read_glb(tmp_path / "c.glb")
    for g, (pts, _) in gf.product_positions(doc, binary).items():
        box_of("write_gltf", g, pts)
    core.bundle(path, str(tmp_path / "b"))
    for row in pq.read_table(tmp_path / "b" / "instances.parquet").to_pylist():
        boxes["bundle", row["guid"]] = (row["bbox_min_xyz"], row["bbox_max_xyz"])
    assert {k for k in boxes} == {(j, g) for j in ("extract_mesh_one", "extract_meshes", "write_gltf", "bundle")
                                  for g in guids}
    for k, (lo, hi) in boxes.items():
        top = tops[guids.index(k[1])]
        assert lo == pytest.approx(WALL_BOX[0], abs=1e-4) and hi == pytest.approx(WALL_BOX[1][:2] + [top], abs=1e-4), k

    q = core.mesh_qto(path)
    assert q["volume_m3"] == pytest.approx(volumes, rel=1e-4)
    d = core.analyse_drift(path)
    assert d["max_extent_m"] == pytest.approx([4.0] * 3) and d["drift_distance_m"] == pytest.approx([1.5, 1.5, 1.25])
    pc = core.sample_point_cloud(path, 50.0, 3)
    chunks = list(core.iter_point_cloud(path, 50.0, 3, 1000))
    for cols in [pc] + chunks:
        pts = np.array([cols["x"], cols["y"], cols["z"]]).T
        assert len(pts) and (pts.min(0) >= np.array(WALL_BOX[0]) - 1e-4).all()
        assert (pts.max(0) <= np.array(WALL_BOX[1]) + 1e-4).all()

    kept = core.extract_meshes(path, keep_cutters=True)
    hi = [np.frombuffer(v, "<f4").reshape(-1, 3).max(0).tolist() for v in kept["vertices"]]
    assert hi[0][1] == pytest.approx(10.0) and hi[1][2] == pytest.approx(4.0)
    # The cut is unchanged: each cutter removes its part of the wall.
    cut = {g: volume(core.extract_mesh_one(path, g, cut_openings=True)) for g in guids}
    assert cut == pytest.approx({guids[0]: WALL - 0.1, guids[1]: WALL - 3.0 * 0.1 * 2.0,
                                 guids[2]: 4 * 0.2 * 2.5 - 0.1}, rel=1e-4)


# ---- crafted input ------------------------------------------------------------------------------

def test_deep_trees_are_meshed_and_cyclic_ones_skipped(core, tmp_path):
    """Chains of 200 unions through their first operands and through their second operands are
    meshed (nesting has no depth bound); trees that reach themselves are skipped."""
    m = Cut()
    item = m.box(1.0, 1.0, 1.0)
    chain = item
    for _ in range(200):
        chain = m.boolean("UNION", chain, m.box(1.0, 1.0, 1.0))
    m.proxy("0Chain", m.placement(), m.body(chain))
    deep = item
    for _ in range(200):
        deep = m.boolean("UNION", m.box(1.0, 1.0, 1.0), deep)
    m.proxy("0Deep", m.placement(), m.body(deep))
    cyclic = m.next
    m.add(f"IFCBOOLEANRESULT(.DIFFERENCE.,#{cyclic},#{item})")
    m.proxy("0Cycle", m.placement(), m.body(cyclic))
    both = m.next
    m.add(f"IFCBOOLEANRESULT(.UNION.,#{both},#{both})")  # doubling at every level
    m.proxy("0Both", m.placement(), m.body(both))
    csg = m.next
    m.add(f"IFCCSGSOLID(#{csg})")
    m.proxy("0Csg", m.placement(), m.body(csg))
    path = m.write(tmp_path / "deep.ifc")
    for tag in ("0Chain", "0Deep"):
        for cut in (False, True):
            r = core.extract_mesh_one(path, mf.guid(tag), cut_openings=cut)
            assert volume(r) == pytest.approx(1.0, rel=1e-6) and is_closed(r)
    for tag in ("0Cycle", "0Both", "0Csg"):
        for cut in (False, True):
            assert core.extract_mesh_one(path, mf.guid(tag), cut_openings=cut) is None, tag


def test_huge_boundaries_are_bounded(core, tmp_path):
    """Bounded half-spaces with thousands of boundary points: a star around the wall's end (not
    convex) is cut by the subtraction instead of the exact clips, a square drawn with thousands of
    collinear points is cleaned to its four corners, and a boundary past the point limit leaves
    the wall unclipped. None of them may stall the call."""
    m = Cut()
    n = 4000
    star = [(2.0 + (1.0 if i % 2 else 0.95) * math.cos(2 * math.pi * i / n),
             (1.0 if i % 2 else 0.95) * math.sin(2 * math.pi * i / n)) for i in range(n)]
    k = 3000
    square = ([(1.0 + 2.0 * i / k, -1.0) for i in range(k)] + [(3.0, -1.0 + 2.0 * i / k) for i in range(k)]
              + [(3.0 - 2.0 * i / k, 1.0) for i in range(k)] + [(1.0, 1.0 - 2.0 * i / k) for i in range(k)])
    circle = [(2.0 + math.cos(2 * math.pi * i / 20000), math.sin(2 * math.pi * i / 20000)) for i in range(20000)]
    m.proxy("0Star", m.placement(), m.body(m.boolean("DIFFERENCE", m.wall(), m.bounded(2.0, star))))
    m.proxy("0Square", m.placement(), m.body(m.boolean("DIFFERENCE", m.wall(), m.bounded(2.0, square))))
    m.proxy("0Circle", m.placement(), m.body(m.boolean("DIFFERENCE", m.wall(), m.bounded(2.0, circle))))
    path = m.write(tmp_path / "huge.ifc")
    for cut in (False, True):
        r = core.extract_mesh_one(path, mf.guid("0Star"), cut_openings=cut)
        assert is_closed(r)
        # About 0.975 m of the wall's top metre is removed beyond x = 1.025.
        assert volume(r) == pytest.approx(WALL - 0.2 * 0.975, rel=2e-3)
        r = core.extract_mesh_one(path, mf.guid("0Square"), cut_openings=cut)
        assert volume(r) == pytest.approx(WALL - 0.2, rel=1e-4) and is_closed(r)
        r = core.extract_mesh_one(path, mf.guid("0Circle"), cut_openings=cut)
        assert volume(r) == pytest.approx(WALL, rel=1e-6)


def test_non_manifold_cutters_leave_the_host_whole(core, tmp_path):
    """An opening whose body is an open surface cannot be subtracted: the host comes back uncut.
    Beside a real opening, it alone is left out: the host is cut by the real one, marked
    unreliable and counted as a fallback. A difference with an open surface keeps its first
    operand alone, which the opening cut then cuts as any other host."""
    m = Cut()
    pts = m.add("IFCCARTESIANPOINTLIST3D(((0.,-1.,1.),(1.,-1.,1.),(1.,1.,1.),(0.,1.,1.),(0.,-1.,2.),(1.,-1.,2.)))")
    open_faces = m.add(f"IFCTRIANGULATEDFACESET(#{pts},$,.F.,((1,2,3),(1,3,4),(1,2,6),(1,6,5)),$)")
    wall = m.proxy("0Host", m.placement(), m.body(m.wall()), entity="IFCWALL")
    op = m.proxy("0Open", m.placement(), m.body(open_faces), entity="IFCOPENINGELEMENT")
    m.voids(wall, op)
    cutter = m.boolean("DIFFERENCE", m.wall(), open_faces)
    wall2 = m.proxy("0Host2", m.placement(), m.body(cutter), entity="IFCWALL")
    op2 = m.proxy("0Open2", m.placement(), m.body(m.box(1.0, 1.0, 1.0, z=1.0)), entity="IFCOPENINGELEMENT")
    m.voids(wall2, op2)
    wall3 = m.proxy("0Host3", m.placement(), m.body(m.wall()), entity="IFCWALL")
    m.voids(wall3, m.proxy("0Open3", m.placement(), m.body(open_faces), entity="IFCOPENINGELEMENT"))
    m.voids(wall3, m.proxy("0Open4", m.placement(), m.body(m.box(1.0, 1.0, 1.0, z=1.0)), entity="IFCOPENINGELEMENT"))
    path = m.write(tmp_path / "open.ifc")
    r = core.extract_mesh_one(path, mf.guid("0Host3"), cut_openings=True)
    assert volume(r) == pytest.approx(WALL - 0.2, rel=1e-6) and is_closed(r)
    q = core.mesh_qto(path, cut_openings=True)
    i = q["guid"].index(mf.guid("0Host3"))
    assert q["volume_m3"][i] == pytest.approx(WALL - 0.2, rel=1e-6) and not q["volume_reliable"][i]
    assert q["cut_openings_unsupported_non_manifold_input"] == 2  # 0Host and 0Host3
    r = core.extract_mesh_one(path, mf.guid("0Host"), cut_openings=True)
    assert volume(r) == pytest.approx(WALL, rel=1e-6) and is_closed(r)
    # The open cutter of its own difference is never material (the wall is kept whole in its
    # place), so the opening box is subtracted from the wall alone.
    r = core.extract_mesh_one(path, mf.guid("0Host2"), cut_openings=True)
    v, _ = unpack(r)
    assert volume(r) == pytest.approx(WALL - 0.2, rel=1e-6) and is_closed(r)
    assert v.min(0).tolist() == pytest.approx([-2.0, -0.1, 0.0])


def test_local_frame_with_cut_is_refused(core, tmp_path):
    with pytest.raises(ValueError):
        core.extract_mesh_one(str(tmp_path / "absent.ifc"), "x", cut_openings=True, frame="local")
