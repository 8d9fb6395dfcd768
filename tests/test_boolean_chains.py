"""Boolean results nested to any depth, through either operand: a plate with thousands of holes
written as one chain of differences, holes in unions nested to the right, cutters nested through
second operands, chains that share records without a cycle, and chains that reach themselves (a
cycle, which is warned and skipped, in bounded time); Ctrl-C part way through a long chain."""
import math

import pytest

import mesh_fixtures as mf
import pass_fixtures as pf
import test_mesh_cut as tc

HOLE, PITCH, THICK = 0.005, 0.02, 0.01


class Chains(tc.Cut):
    def reserve(self):
        """An id whose record is written later (for a reference back up a chain)."""
        return self.add("IFCCARTESIANPOINT((0.,0.,0.))")

    def fill(self, at, record):
        self.lines[at - 1] = f"#{at}={record};"

    def hole(self, k, cols):
        i, j = divmod(k, cols)
        return self.box(HOLE, HOLE, 2 * THICK, x=PITCH * (i + 0.5), y=PITCH * (j + 0.5), z=-THICK / 2)

    def plate(self, n, union=False):
        """DIFFERENCE(DIFFERENCE(...(plate, hole 1)...), hole n), or with `union`
        DIFFERENCE(plate, UNION(UNION(...(hole 1, hole 2)...), hole n)): the records of the
        chain, innermost first, and the plate's volume with its holes."""
        cols = int(n ** 0.5) + 1
        cur = self.box(cols * PITCH, cols * PITCH, THICK, x=cols * PITCH / 2, y=cols * PITCH / 2)
        nodes = [cur]
        holes = self.hole(0, cols)
        for k in range(n):
            if union:
                holes = self.boolean("UNION", holes, self.hole(k, cols)) if k else holes
            else:
                cur = self.boolean("DIFFERENCE", cur, self.hole(k, cols))
                nodes.append(cur)
        if union:
            nodes.append(self.boolean("DIFFERENCE", cur, holes))
        return nodes, ((cols * PITCH) ** 2 - n * HOLE * HOLE) * THICK


    def right_unions(self, holes):
        """UNION(h1, UNION(h2, ... UNION(hn-1, hn))): nested through second operands."""
        cur = holes[-1]
        for h in reversed(holes[:-1]):
            cur = self.boolean("UNION", h, cur)
        return cur

    def funnel(self, n, x, y, w, z0, h):
        """INTERSECTION(b1, INTERSECTION(b2, ... INTERSECTION(bn-1, bn))) of boxes about one axis,
        b1 the narrowest (w x w) and tallest: the result is b1's square over bn's height, h."""
        cur = None
        for k in reversed(range(n)):
            grow = 1e-5 * k
            b = self.box(w + grow, w + grow, h + 2e-5 * (n - 1 - k), x=x, y=y, z=z0 - 1e-5 * (n - 1 - k))
            cur = b if cur is None else self.boolean("INTERSECTION", b, cur)
        return cur


@pytest.mark.parametrize("n, nested", [(65, "unions"), (1000, "unions"), (65, "intersections"),
                                       (1000, "intersections")])
def test_nesting_through_second_operands_has_no_depth_bound(core, tmp_path, n, nested):
    """DIFFERENCE(plate, UNION(h1, UNION(h2, ...))) with n holes, and a plate less one hole that is
    an intersection of n boxes nested through second operands: exact, closed, in every mode."""
    m = Chains()
    cols = int(n ** 0.5) + 1
    plate = m.box(cols * PITCH, cols * PITCH, THICK, x=cols * PITCH / 2, y=cols * PITCH / 2)
    if nested == "unions":
        cutter = m.right_unions([m.hole(k, cols) for k in range(n)])
        want = ((cols * PITCH) ** 2 - n * HOLE * HOLE) * THICK
    else:
        cutter = m.funnel(n, PITCH / 2, PITCH / 2, HOLE, -THICK / 2, 2 * THICK)
        want = ((cols * PITCH) ** 2 - HOLE * HOLE) * THICK
    m.proxy("0Plate", m.placement(), m.body(m.boolean("DIFFERENCE", plate, cutter)))
    m.proxy("0Cutter", m.placement(), m.body(cutter))
    path = m.write(tmp_path / "nested.ifc")
    r = core.extract_mesh_one(path, mf.guid("0Plate"))
    assert tc.volume(r) == pytest.approx(want, rel=1e-5) and tc.is_closed(r)
    alone = core.extract_mesh_one(path, mf.guid("0Cutter"))
    assert tc.volume(alone) == pytest.approx(n * HOLE * HOLE * 2 * THICK if nested == "unions"
                                             else HOLE * HOLE * 2 * THICK, rel=1e-5)
    for keep in (False, True):
        out = core.extract_meshes(path, keep_cutters=keep)
        assert "boolean_depth_exceeded" not in out["by_source"] and len(out["guid"]) == 2


@pytest.mark.parametrize("n, union", [(65, False), (1000, False), (10000, False), (1000, True)])
def test_a_plate_with_many_holes_is_exact(core, tmp_path, n, union):
    m = Chains()
    nodes, want = m.plate(n, union)
    m.proxy("0Plate", m.placement(), m.body(nodes[-1]))
    path = m.write(tmp_path / "plate.ifc")
    r = core.extract_mesh_one(path, mf.guid("0Plate"))
    assert tc.volume(r) == pytest.approx(want, rel=1e-5) and tc.is_closed(r)
    if union:
        return
    # Kept raw, the chain gives the plate and each of its cutters, each flagged once for every
    # boolean above it: a long chain's tags grow with the square of its length, and past the
    # product's budget it is skipped with a warning rather than stalling the call.
    raw = core.extract_meshes(path, keep_cutters=True)
    if n > 2000:
        assert raw["guid"] == [] and raw["by_source"] == {"item_budget_exceeded": 1, "item_unhandled": 1}
        return
    assert raw["vertex_count"] == [8 * (n + 1)]
    tags = raw["by_source"]
    assert sum(tags.values()) == n + 1 and tags["boolean_first_operand|" * n + "extrusion"] == 1
    assert sum(c for t, c in tags.items() if t.endswith("boolean_second_operand|extrusion")) == n


def test_cycles_are_warned_and_shared_records_are_not(core, tmp_path):
    """Chains of 200 holes whose records reach a boolean being evaluated (through a cutter, the
    first operands, a mapped item, a union of cutters) are skipped with boolean_depth_exceeded, at once; a cutter
    made from a record further down the same chain is no cycle, and is subtracted."""
    m = Chains()
    cycles = ("0Self", "0Up", "0Loop", "0Mapped", "0Unions", "0UnionLoop", "0DeepUnion", "0DeepSecond")
    for tag in cycles:
        nodes, _ = m.plate(200)
        top = m.reserve()
        if tag == "0Self":
            cutter = top
        elif tag == "0Up":
            # A cutter at the top whose own chain starts from the top.
            cutter = m.boolean("DIFFERENCE", m.boolean("DIFFERENCE", top, m.hole(0, 15)), m.hole(1, 15))
        elif tag == "0Loop":
            # The plate itself is replaced by the top: the first operands run round for ever.
            first = int(m.lines[nodes[1] - 1].split(",")[1].lstrip("#"))
            m.fill(nodes[1], f"IFCBOOLEANRESULT(.DIFFERENCE.,#{top},#{m.hole(0, 15)})")
            assert first == nodes[0]
            cutter = m.hole(2, 15)
        elif tag == "0Unions":
            # A union of holes whose first operands lead back to the top.
            cutter = m.boolean("UNION", m.boolean("UNION", top, m.hole(0, 15)), m.hole(1, 15))
        elif tag == "0DeepUnion":
            # Holes in unions nested to the right, 300 deep, the deepest reaching the top.
            cutter = m.right_unions([m.hole(k, 15) for k in range(300)] + [top])
        elif tag == "0DeepSecond":
            # Differences nested 300 deep through their second operands, the deepest the top.
            cutter = top
            for k in range(300):
                cutter = m.boolean("DIFFERENCE", m.hole(k, 15), cutter)
        elif tag == "0UnionLoop":
            # A union of holes whose first operands run round for ever.
            loop = m.reserve()
            cutter = m.boolean("UNION", m.boolean("UNION", loop, m.hole(0, 15)), m.hole(1, 15))
            m.fill(loop, f"IFCBOOLEANRESULT(.UNION.,#{cutter},#{m.hole(2, 15)})")
        else:
            origin = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(0.0, 0.0, 0.0)},$,$)")
            rep = m.add(f"IFCSHAPEREPRESENTATION(#{m.context},'Body','CSG',(#{top}))")
            source = m.add(f"IFCREPRESENTATIONMAP(#{origin},#{rep})")
            op = m.add(f"IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#{m.point(0.0, 0.0, 0.0)},1.,$)")
            cutter = m.add(f"IFCMAPPEDITEM(#{source},#{op})")
        m.fill(top, f"IFCBOOLEANRESULT(.DIFFERENCE.,#{nodes[100]},#{cutter})")
        m.proxy(tag, m.placement(), m.body(top))
    # The holes' last row ends at y = 0.1; a strip beyond it, 6 mm deep from the top face, is cut
    # by the intersection of the plate as it stood halfway down the chain with a box.
    nodes, want = m.plate(200)
    strip = m.boolean("INTERSECTION", nodes[100], m.box(0.016, 0.18, 0.01, x=0.29, y=0.2, z=0.004))
    m.proxy("0Down", m.placement(), m.body(m.boolean("DIFFERENCE", nodes[-1], strip)))
    path = m.write(tmp_path / "cycles.ifc")

    r = core.extract_mesh_one(path, mf.guid("0Down"))
    assert tc.volume(r) == pytest.approx(want - 0.016 * 0.18 * 0.006, rel=1e-6) and tc.is_closed(r)
    for keep in (False, True):
        out = core.extract_meshes(path, keep_cutters=keep)
        assert out["guid"] == [mf.guid("0Down")]
        assert out["by_source"]["boolean_depth_exceeded"] == len(cycles)
    for tag in cycles:
        assert core.extract_mesh_one(path, mf.guid(tag), cut_openings=True) is None


# The plate meshed by `name`, its output as bytes; with its openings cut where `cut`.
MESH_CALL = r"""
path, guid, name = {path!r}, {guid!r}, {name!r}
if name == "extract_mesh_one":
    def call():
        r = core.extract_mesh_one(path, guid{cut})
        return r["vertices"] + r["indices"]
else:
    def call():
        r = core.extract_meshes(path{cut})
        return b"".join(r["vertices"] + r["indices"])
"""


def mesh_call(path, name, cut=False):
    return MESH_CALL.format(path=path, guid=mf.guid("0Plate"), name=name, cut=", cut_openings=True" if cut else "")


@pytest.fixture(scope="module")
def row_plate(tmp_path_factory):
    """A plate less a row of 3,000 holes 1 mm apart, each overlapping its neighbours (so the mesh
    library subtracts them all), one chain of differences, beside a plain box; and the plate's
    exact volume."""
    m = Chains()
    n, step = 3000, 0.001
    length = n * step + 0.02
    cur = m.box(length, 0.02, THICK, x=length / 2, y=0.01)
    for k in range(n):
        cur = m.boolean("DIFFERENCE", cur, m.box(HOLE, HOLE, 2 * THICK, x=0.01 + k * step, y=0.01, z=-THICK / 2))
    m.proxy("0Plate", m.placement(), m.body(cur))
    m.proxy("0Box", m.placement(0.0, 1.0, 0.0), m.body(m.box(0.1, 0.1, 0.1)))
    slot = ((n - 1) * step + HOLE) * HOLE
    return m.write(tmp_path_factory.mktemp("row") / "row.ifc"), (length * 0.02 - slot) * THICK


@pytest.fixture(scope="module")
def grid_plate(tmp_path_factory):
    """A plate less a grid of 10,000 square holes 20 mm apart, none meeting another, one chain of
    differences (the holes line up, so most are left to the mesh library, which subtracts them
    from the plate's two big faces); and the plate's exact volume."""
    m = Chains()
    n, pitch = 10000, 0.02
    cols = int(n ** 0.5) + 1
    side = cols * pitch
    cur = m.box(side, side, THICK, x=side / 2, y=side / 2)
    for k in range(n):
        i, j = divmod(k, cols)
        hole = m.box(HOLE, HOLE, 2 * THICK, x=pitch * (i + 0.5), y=pitch * (j + 0.5), z=-THICK / 2)
        cur = m.boolean("DIFFERENCE", cur, hole)
    m.proxy("0Plate", m.placement(), m.body(cur))
    return m.write(tmp_path_factory.mktemp("grid") / "grid.ifc"), (side * side - n * HOLE * HOLE) * THICK


@pytest.mark.parametrize("plate", ["row_plate", "grid_plate"])
@pytest.mark.parametrize("name", ["extract_mesh_one", "extract_meshes"])
def test_ctrl_c_stops_a_long_chain_part_way(core, request, plate, name):
    """Ctrl-C once half of the mesh library's operations on a plate's chain have run (most of the
    call is the library's subtraction: of a row of overlapping holes, or of a grid of separate
    ones) raises KeyboardInterrupt before the call has run the rest of them; the plate is exact,
    and the calls after a stop give the same bytes as before it."""
    if not hasattr(core, "_library_operations"):
        pytest.skip("needs a build with fault injection")
    path, want = request.getfixturevalue(plate)
    r = core.extract_mesh_one(path, mf.guid("0Plate"))
    # Exact up to the rounding of the holes' corners to floats, which is 1e-6 of the grid's plate.
    assert tc.volume(r) == pytest.approx(want, rel=1e-5) and tc.is_closed(r)
    full, stopped, raised, same = pf.run_isolated(pf.ctrl_c_at_a_step(
        mesh_call(path, name), "_library_operations", "_interrupt_at_library_operation", "begun + full // 2"))
    assert full >= 8, full
    assert raised
    # A call that noticed Ctrl-C only once the chain was done has run every operation.
    assert full // 2 <= stopped < full, (stopped, full)
    assert same


HEAP_THREADS = r"""
import os
path = {path!r}
def tasks():
    return len(os.listdir("/proc/self/task"))
core.extract_mesh_one(path, {small!r}, cut_openings=True)  # the pool is up from here
before = tasks()
core.extract_mesh_one(path, {heap!r}, cut_openings=True)
result = (before, tasks())
"""


def test_a_heap_subtracted_on_a_thread_of_its_own_starts_no_worker_of_the_threading_library(core, tmp_path):
    """The long subtraction of a heap runs on a thread of its own, in an arena of the pool's like
    every call into the mesh library: no worker of the threading library is started for it (a
    refused start there would end the process), so the process has no more threads after it."""
    m = Chains()
    for guid, n in (("0Small", 2), ("0Plate", 300)):
        cur = m.box(0.04, 0.04, THICK, x=0.02, y=0.02)
        for k in range(n):
            r, a = 0.0005 * (k + 1) / n, 2.399963 * k
            cur = m.boolean("DIFFERENCE", cur, m.box(HOLE, HOLE, 2 * THICK, x=0.02 + r * math.cos(a),
                                                     y=0.02 + r * math.sin(a), z=-THICK / 2))
        m.proxy(guid, m.placement(), m.body(cur), entity="IFCPLATE")
    path = m.write(tmp_path / "heaps.ifc")
    before, after = pf.run_isolated(HEAP_THREADS.format(path=str(path), small=mf.guid("0Small"),
                                                        heap=mf.guid("0Plate")))
    assert after == before


@pytest.mark.parametrize("n", [300, 1100])
@pytest.mark.parametrize("openings", [False, True], ids=["chain", "openings"])
@pytest.mark.parametrize("name", ["extract_mesh_one", "extract_meshes"])
def test_ctrl_c_cuts_short_the_subtraction_of_a_heap(core, tmp_path, n, openings, name):
    """A heap of n nearly coincident holes (no plane parts them: the mesh library subtracts them in
    one operation of seconds), a chain of differences or openings: Ctrl-C as that operation begins
    cuts it short, whichever thread runs it, and the call raises KeyboardInterrupt; the calls after
    the stop give the same bytes as before it."""
    if not hasattr(core, "_interrupt_as_library_operation_begins"):
        pytest.skip("needs a build with fault injection")
    m = Chains()
    cur = m.box(0.04, 0.04, THICK, x=0.02, y=0.02)
    host = m.proxy("0Plate", m.placement(), m.body(cur), entity="IFCPLATE") if openings else None
    for k in range(n):
        # Along a spiral of radius at most 0.5 mm: every hole meets every other.
        r, a = 0.0005 * (k + 1) / n, 2.399963 * k
        hole = m.box(HOLE, HOLE, 2 * THICK, x=0.02 + r * math.cos(a), y=0.02 + r * math.sin(a), z=-THICK / 2)
        if openings:
            m.voids(host, m.proxy(f"0Op{k}", m.placement(), m.body(hole), entity="IFCOPENINGELEMENT"))
        else:
            cur = m.boolean("DIFFERENCE", cur, hole)
    if not openings:
        m.proxy("0Plate", m.placement(), m.body(cur), entity="IFCPLATE")
    path = m.write(tmp_path / "heap.ifc")
    full, ended, raised, same = pf.run_isolated(pf.ctrl_c_at_a_step(
        mesh_call(path, name, cut=True), "_library_operations", "_interrupt_as_library_operation_begins", "1"))
    assert full == 1 and raised and same
    # Run to its end, the operation would count.
    assert ended == 0
