"""Boolean results nested through their first operands to any depth: a plate with thousands of
holes written as one chain of differences, chains that share records without a cycle, and chains
that reach themselves (a cycle, which is warned and skipped, in bounded time)."""
import pytest

import mesh_fixtures as mf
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
    cycles = ("0Self", "0Up", "0Loop", "0Mapped", "0Unions", "0UnionLoop")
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
