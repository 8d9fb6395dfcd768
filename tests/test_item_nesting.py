"""Mapped items, CSG solids and boolean results nested in one another: the limit of 64 levels of
mapped items and the one of CSG solids each count only their own kind, so the booleans between
them add nothing; a cycle through any of them is refused with its warning, and a hostile depth is
refused cleanly, in both the single-product and the whole-model call."""
from collections import Counter

import pytest

import mesh_fixtures as mf
import pass_fixtures as pf
import test_mesh_cut as tc
import test_mesh_pass_cut as tpc

NOTCH = 0.02 * 0.02 * 1.0  # what one notch takes out of the slab


class Nest(tc.Cut):
    def block(self, x, y, z, dx, dy, dz):
        ax = self.add(f"IFCAXIS2PLACEMENT3D(#{self.point(x, y, z)},$,$)")
        return self.add(f"IFCBLOCK(#{ax},{float(dx)!r},{float(dy)!r},{float(dz)!r})")

    def slab(self):
        return self.block(0.0, 0.0, 0.0, 2.0, 2.0, 1.0)

    def notch(self, k):
        """A 0.02 x 0.02 post through the slab, the k-th of a grid at 0.1 m pitch."""
        i, j = divmod(k, 19)
        return self.block(0.1 * (i + 1) - 0.01, 0.1 * (j + 1) - 0.01, -0.5, 0.02, 0.02, 2.0)

    def mapped_record(self, item):
        """The text of a mapped item whose representation holds `item`, mapped in place."""
        origin = self.add(f"IFCAXIS2PLACEMENT3D(#{self.point(0.0, 0.0, 0.0)},$,$)")
        rep = self.add(f"IFCSHAPEREPRESENTATION(#{self.context},'Body','MappedRepresentation',(#{item}))")
        return f"IFCMAPPEDITEM(#{self.add(f'IFCREPRESENTATIONMAP(#{origin},#{rep})')},$)"

    def mapped(self, item):
        return self.add(self.mapped_record(item))

    def csg(self, root):
        return self.add(f"IFCCSGSOLID(#{root})")

    def nest(self, kinds, item=None):
        """`item` (the slab) wrapped in the levels `kinds` names, outermost first: "m" a mapped
        item, "b" a difference with a notch, "c" a CSG solid of such a difference. The item and
        how many notches it takes out."""
        item = self.slab() if item is None else item
        notches = 0
        for kind in reversed(kinds):
            if kind == "m":
                item = self.mapped(item)
                continue
            item = self.boolean("DIFFERENCE", item, self.notch(notches))
            notches += 1
            if kind == "c":
                item = self.csg(item)
        return item, notches


def extract_volumes(core, path, tags):
    """The volume of each product the whole-model call meshes, by tag."""
    out = core.extract_meshes(path)
    return {tag: tpc.volume(*tpc.mesh_of(out, out["guid"].index(mf.guid(tag))))
            for tag in tags if mf.guid(tag) in out["guid"]}, out["by_source"]


# The deepest nesting the limits allow, level by level (outermost first).
DEEPEST = [
    ("mapped around a difference", "m" * 64 + "b"),
    ("CSG solids through their differences", "c" * 64),
    ("both kinds alternated", "cm" * 64),
    ("both kinds, a chain of differences between", "mbbc" * 64),
]


@pytest.mark.parametrize("kinds", [k for _, k in DEEPEST], ids=[n for n, _ in DEEPEST])
def test_nesting_up_to_each_kinds_limit_meshes(core, tmp_path, kinds):
    m = Nest()
    item, notches = m.nest(kinds)
    m.proxy("0Nested", m.placement(), m.body(item, rep_type="CSG"))
    # The same levels around the cutter of a difference (their notches miss it): nesting through
    # a second operand.
    cutter, _ = m.nest(kinds, m.notch(300))
    m.proxy("0Cutter", m.placement(), m.body(m.boolean("DIFFERENCE", m.slab(), cutter), rep_type="CSG"))
    path = m.write(tmp_path / "nested.ifc")
    want = {"0Nested": 4.0 - notches * NOTCH, "0Cutter": 4.0 - NOTCH}
    for tag, vol in want.items():
        for cut in (False, True):
            r = core.extract_mesh_one(path, mf.guid(tag), cut_openings=cut)
            assert tc.volume(r) == pytest.approx(vol, rel=1e-6) and tc.is_closed(r), (tag, cut)
    volumes, by_source = extract_volumes(core, path, want)
    assert volumes == pytest.approx(want, rel=1e-6)
    assert not [k for k in by_source if k.endswith("_exceeded")]
    raw = core.extract_meshes(path, keep_cutters=True)
    assert sorted(raw["guid"]) == sorted(mf.guid(t) for t in want)


# One level past a limit, and hostile depths: the warning each gives, and the product skipped.
PAST = [
    ("65 mapped items", "m" * 65 + "b", "mapped_item_depth_exceeded"),
    ("65 CSG solids", "c" * 65, "boolean_depth_exceeded"),
    ("65 mapped items first", "mc" * 65, "mapped_item_depth_exceeded"),
    ("65 CSG solids first", "cm" * 65, "boolean_depth_exceeded"),
    ("20000 mapped items", "m" * 20000, "mapped_item_depth_exceeded"),
    ("20000 CSG solids", "c" * 20000, "boolean_depth_exceeded"),
    ("10000 of each", "mbc" * 10000, "mapped_item_depth_exceeded"),
]


@pytest.mark.parametrize("kinds, warning", [c[1:] for c in PAST], ids=[c[0] for c in PAST])
def test_nesting_past_a_limit_is_refused(core, tmp_path, kinds, warning):
    m = Nest()
    item, _ = m.nest(kinds)
    m.proxy("0Deep", m.placement(), m.body(item, rep_type="CSG"))
    m.proxy("0Plain", m.placement(), m.body(m.slab(), rep_type="CSG"))
    path = m.write(tmp_path / "deep.ifc")
    assert core.extract_mesh_one(path, mf.guid("0Deep")) is None
    volumes, by_source = extract_volumes(core, path, ["0Deep", "0Plain"])
    assert volumes == pytest.approx({"0Plain": 4.0})
    assert {k: v for k, v in by_source.items() if not k.startswith("csg_")} == {warning: 1, "item_unhandled": 1}


def test_cycles_through_mapped_items_and_csg_solids_are_refused(core, tmp_path):
    """A record that reaches itself through mapped items, CSG solids and their booleans is refused
    with the warning of what stops it, every product on its own, beside one that meshes."""
    m = Nest()
    cycles = {}

    def closing(tag, warning, make):
        """`make(top)` builds the levels below a top record whose id is taken first."""
        top = m.next
        m.add("IFCCARTESIANPOINT((0.,0.,0.))")  # replaced below
        record = make(top)
        m.lines[top - 1] = f"#{top}={record};"
        m.proxy(tag, m.placement(), m.body(top, rep_type="CSG"))
        cycles[tag] = warning

    # A mapped item whose representation holds it: no boolean is open, its own limit stops it.
    closing("0MapSelf", "mapped_item_depth_exceeded", m.mapped_record)
    # A CSG solid that is its own tree, and one whose difference cuts itself.
    closing("0CsgSelf", "boolean_depth_exceeded", lambda top: f"IFCCSGSOLID(#{top})")
    closing("0CsgLoop", "boolean_depth_exceeded",
            lambda top: f"IFCCSGSOLID(#{m.boolean('DIFFERENCE', m.slab(), top)})")
    # A CSG solid whose difference starts from a mapped item that maps the solid again, 30 deep.
    closing("0Mixed", "boolean_depth_exceeded",
            lambda top: f"IFCCSGSOLID(#{m.boolean('DIFFERENCE', m.nest('m' * 30, top)[0], m.notch(0))})")
    m.proxy("0Plain", m.placement(), m.body(m.nest("cm" * 3)[0], rep_type="CSG"))
    path = m.write(tmp_path / "cycles.ifc")
    for tag in cycles:
        assert core.extract_mesh_one(path, mf.guid(tag)) is None, tag
    volumes, by_source = extract_volumes(core, path, ["0Plain", *cycles])
    assert volumes == pytest.approx({"0Plain": 4.0 - 3 * NOTCH})
    assert {k: v for k, v in by_source.items() if k.endswith("_exceeded")} == Counter(cycles.values())
    assert by_source["item_unhandled"] == len(cycles)


def test_deepest_nesting_fits_a_small_thread_stack(tmp_path):
    """Each level the limits allow costs the caller's stack a few calls: the deepest nesting
    meshes on a thread of 1 MiB."""
    m = Nest()
    item, notches = m.nest("cm" * 64)
    m.proxy("0Nested", m.placement(), m.body(item, rep_type="CSG"))
    path = m.write(tmp_path / "deepest.ifc")
    r = pf.run_isolated(f"""
import threading
threading.stack_size(1 << 20)
found = []
worker = threading.Thread(target=lambda: found.append(core.extract_mesh_one({path!r}, {mf.guid("0Nested")!r})))
worker.start()
worker.join()
result = found[0]
""")
    assert tc.volume(r) == pytest.approx(4.0 - notches * NOTCH, rel=1e-6)



@pytest.mark.parametrize("levels", [64, 65], ids=["at-the-limit", "past-it"])
def test_a_cutter_dropped_past_the_mapped_limit_leaves_its_host_unreliable(core, tmp_path, levels):
    """A cutter behind more mapped items than the limit, as the second operand of a difference
    or as the body of an opening, is dropped: its host keeps the notch the cutter would take, and
    its volume is measured, but not read as the host's."""
    m = Nest()
    cutter, _ = m.nest("m" * levels, m.notch(0))
    m.proxy("0Diff", m.placement(), m.body(m.boolean("DIFFERENCE", m.slab(), cutter), rep_type="CSG"))
    host = m.proxy("0Host", m.placement(), m.body(m.slab(), rep_type="CSG"))
    cutter, _ = m.nest("m" * levels, m.notch(0))
    opening = m.proxy("0Open", m.placement(), m.body(cutter, rep_type="MappedRepresentation"),
                      entity="IFCOPENINGELEMENT")
    m.add(f"IFCRELVOIDSELEMENT('{mf.guid('0Rel')}',$,$,$,#{host},#{opening})")
    path = m.write(tmp_path / "dropped.ifc")
    cut = (4.0, False) if levels > 64 else (4.0 - NOTCH, True)
    want = {("0Diff", False): cut, ("0Diff", True): cut, ("0Host", False): (4.0, True), ("0Host", True): cut}
    got = {}
    for mode in (False, True):
        q = core.mesh_qto(path, cut_openings=mode)
        for tag in ("0Diff", "0Host"):
            i = q["guid"].index(mf.guid(tag))
            got[tag, mode] = (pytest.approx(q["volume_m3"][i], rel=1e-6), q["volume_reliable"][i])
    assert got == want
