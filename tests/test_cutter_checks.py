"""Cutters written in many more triangles than they need, and the look at each closed cutter
before a cut: a profile that repeats a corner, a box whose faces are fine grids, cut exactly as
openings and in chains; a cutter the mesh library is not given leaves out only itself in a chain
at the cost of a few batches; Ctrl-C while cutters are checked stops the check at a stop point of
its own."""
import math

import pytest

import mesh_fixtures as mf
import pass_fixtures as pf
import test_mesh_cut as tc
from test_boolean_fallbacks import CUTTER_VOLUME, HOLES, PLATE_VOLUME, cut_plate, holed_plate, plate_with


def fine_star(m, x, y, side, z, depth):
    """An extrusion of a star of 4,500 corners about (x, y), every second one a fifth further in:
    past the cutters' vertex budget with no corner to spare."""
    r = side / 2
    ring = [(x + r * (1 - 0.2 * (k % 2)) * math.cos(2 * math.pi * k / 4500),
             y + r * (1 - 0.2 * (k % 2)) * math.sin(2 * math.pi * k / 4500)) for k in range(4500)]
    line = m.add("IFCPOLYLINE(({}))".format(",".join(f"#{m.point(*p)}" for p in ring + ring[:1])))
    profile = m.add(f"IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#{line})")
    at = m.add(f"IFCAXIS2PLACEMENT3D(#{m.point(0.0, 0.0, z)},$,$)")
    return m.add(f"IFCEXTRUDEDAREASOLID(#{profile},#{at},#{m.up},{depth!r})")


def test_a_chain_leaves_out_a_cutter_past_the_budget_in_few_operations(core, tmp_path):
    """A cutter the library is not given (past the vertex budget) among 60 holes of a chain leaves
    out only itself: the plate has the volume it has without it, reads unreliable, counted as a
    fallback, and the holes cost a few batches of the library, not one operation each."""
    g = mf.guid("0Plate")
    got = []
    for name, bad in (("without", {}), ("with", {HOLES // 2: fine_star})):
        path = holed_plate(bad, False).write(tmp_path / f"{name}.ifc")
        begun = core._library_operations() if hasattr(core, "_library_operations") else None
        r = core.extract_mesh_one(path, g, cut_openings=True)
        ops = core._library_operations() - begun if begun is not None else None
        got.append((tc.volume(r), ops, core.mesh_qto(path, cut_openings=True), r))
    (v0, ops0, q0, _), (v1, ops1, q1, r1) = got
    assert tc.is_closed(r1) and v1 == pytest.approx(v0, rel=1e-6)
    assert q0["volume_reliable"] == [True] and q1["volume_reliable"] == [False] and q1["boolean_fallback"] == 1
    if ops1 is not None:
        assert ops1 <= ops0 + 2 * math.ceil(math.log2(HOLES + 1)), (ops0, ops1)


@pytest.mark.parametrize("shape", [
    lambda m, *a: mf.repeated_corner_prism(m, *a, repeats=20000),
    lambda m, *a: mf.grid_box_set(m, *a, n=40),
    lambda m, *a: mf.grid_box_set(m, *a, n=110),
], ids=["repeated_corner", "grid_box", "grid_box_of_72602_corners"])
def test_a_cutter_in_many_triangles_is_cut_exactly(core, tmp_path, shape):
    """A solid written in many more triangles than it needs (a profile that repeats a corner
    20,000 times, a box whose faces are 40 x 40 or 110 x 110 grids: past the cutters' vertex budget
    as given, the larger many times past it) cuts as the plain box it is, as an opening and in a
    chain alike: the exact volume, reliable, counted as a cut."""
    for openings in (True, False):
        want = cut_plate(core, tmp_path, "plain", mf.box_set, openings)
        got = cut_plate(core, tmp_path, "many", shape, openings)
        assert got[1] == pytest.approx(PLATE_VOLUME - CUTTER_VOLUME, rel=1e-6), openings
        assert got[2:] == want[2:] and got[2] is True, openings


# The plate meshed with its openings cut, its output as bytes.
CUT_CALL = r"""
def call():
    r = core.extract_meshes({path!r}, cut_openings=True)
    return b"".join(r["vertices"] + r["indices"])
"""


@pytest.mark.parametrize("openings", [False, True], ids=["chain", "openings"])
@pytest.mark.parametrize("shape", ["repeated", "comb"])
def test_ctrl_c_during_the_check_of_a_cutter_is_taken(core, tmp_path, openings, shape):
    """Ctrl-C while the cutters of a plate (one a profile that repeats a corner 20,000 times, or
    the comb of 1,000 fanned teeth whose edges the check walks) are checked, on whichever thread
    that runs, stops the check at a stop point of its own: the call raises KeyboardInterrupt
    before any check ends, and the calls after it give the same bytes."""
    if not hasattr(core, "_interrupt_as_cutter_check_begins"):
        pytest.skip("needs a build with fault injection")
    cutter = comb if shape == "comb" else lambda m, *a: mf.repeated_corner_prism(m, *a, repeats=20000)  # noqa: E731
    path = plate_with(cutter, openings).write(tmp_path / f"{shape}.ifc")
    full, ended, raised, same = pf.run_isolated(pf.ctrl_c_at_a_step(
        CUT_CALL.format(path=str(path)), "_cutter_checks", "_interrupt_as_cutter_check_begins", "1"))
    assert full >= 1 and raised and same
    assert ended == 0


# Valid cutters the check of closed cutters once took for ones that cross themselves (a walk of
# their edges through a tree of boxes looked at every long thin triangle of a fan for each edge),
# and a crossing variant of each, which must still be left out.
comb = lambda m, *a: mf.fanned_comb(m, *a, teeth=1000)  # noqa: E731
leaning_comb = lambda m, *a: mf.fanned_comb(m, *a, teeth=1000, lean=3)  # noqa: E731
tube = lambda m, *a: mf.bumped_tube(m, *a, per_side=1000, bump=0.01)  # noqa: E731
tube_and_box = lambda m, *a: mf.bumped_tube(m, *a, per_side=1000, bump=0.01, crossing=True)  # noqa: E731
# Each takes three quarters of its 0.04 m x 0.04 m square through the plate (the comb's teeth are
# half of their half, the tube's hole a quarter).
SHAPE_CUT = PLATE_VOLUME - 0.75 * CUTTER_VOLUME


@pytest.mark.parametrize("shape, valid", [(comb, True), (leaning_comb, False), (tube, True), (tube_and_box, False)],
                         ids=["comb", "leaning_comb", "tube", "tube_and_box"])
def test_fans_of_thin_triangles_are_told_from_cutters_that_cross_themselves(core, tmp_path, shape, valid):
    """A comb of 1,000 teeth whose spine is capped by a fan of long thin triangles, and a square
    tube whose ends are fans of 1,000 thin triangles a side, each bumped out of its plane (under the
    vertex budget, no point seeing the whole surface once), are valid: cut to the exact volume,
    reliable, as openings and in a chain. The same comb with one tooth leaning through its
    neighbours, and the tube with a box through its wall in the same face set, are left out: the
    plate has the bytes it has without them, reads unreliable and counts a fallback."""
    for openings in (True, False):
        got = cut_plate(core, tmp_path, "shape", shape, openings)
        if valid:
            assert got[1] == pytest.approx(SHAPE_CUT, rel=1e-6) and got[2] is True, openings
        else:
            without = cut_plate(core, tmp_path, "without", None, openings)
            assert got[0] == without[0] and got[2] is False and got[3] & {"boolean_fallback", "cut_openings_fallback"}, openings


@pytest.mark.parametrize("segments", [4100, 20000], ids=["just_over", "far_over"])
def test_a_round_cutter_past_the_budget_is_left_out_before_the_library_works(core, tmp_path, segments):
    """A faceted cylinder 0.1 m across with fanned caps, of 8,202 or 40,002 vertices (nothing in it
    to simplify), is left out and marked as openings and in a chain: the plate has the bytes it has
    without it, unreliable, a fallback; and no library operation is spent on it (the other holes
    cost what they cost without it)."""
    cylinder = lambda m, x, y, side, z, depth: mf.fanned_cylinder(m, x, y, 0.1, z, depth, segments)  # noqa: E731
    for openings in (True, False):
        without = cut_plate(core, tmp_path, "without", None, openings)
        ops = core._library_operations() if hasattr(core, "_library_operations") else None
        got = cut_plate(core, tmp_path, "cylinder", cylinder, openings)
        if ops is not None:
            ops = core._library_operations() - ops
        assert got[0] == without[0] and got[2] is False and got[3] & {"boolean_fallback", "cut_openings_fallback"}, openings
        if ops is not None:
            before = core._library_operations()
            cut_plate(core, tmp_path, "without", None, openings)
            assert ops == core._library_operations() - before, openings


@pytest.mark.parametrize("per_side", [1000, 4000], ids=["within_budget", "past_budget"])
def test_a_profile_of_collinear_runs_cuts_exactly_as_its_corners(core, tmp_path, per_side):
    """A square profile of 1,000 or 4,000 collinear points a side (8,000 vertices, within the
    budget; 32,000, past it) cuts as the plain box it is, as an opening and in a chain: the exact
    volume, reliable, and the very faces the plain box leaves. Its straight runs are merged before
    the library's simplification, which is given no more than the box's corners (the library's one
    operation that Ctrl-C cannot stop)."""
    runs = lambda m, *a: mf.collinear_prism(m, *a, per_side=per_side)  # noqa: E731
    for openings in (True, False):
        want = cut_plate(core, tmp_path, "plain", mf.box_set, openings)
        simplified = core._library_simplified_corners() if hasattr(core, "_library_simplified_corners") else None
        got = cut_plate(core, tmp_path, "runs", runs, openings)
        if simplified is not None:
            assert core._library_simplified_corners() - simplified <= 2 * 8, openings
        assert got[1] == pytest.approx(PLATE_VOLUME - CUTTER_VOLUME, rel=1e-6) and got[2:] == want[2:], openings
        path = plate_with(runs, openings).write(tmp_path / f"runs_{openings}.ifc")
        r = core.extract_mesh_one(path, mf.guid("0Plate"), cut_openings=True)
        plain = core.extract_mesh_one(plate_with(mf.box_set, openings).write(tmp_path / f"p_{openings}.ifc"),
                                      mf.guid("0Plate"), cut_openings=True)
        assert len(r["vertices"]) <= len(plain["vertices"]), openings


@pytest.mark.parametrize("openings", [False, True], ids=["chain", "openings"])
def test_ctrl_c_at_any_stop_point_while_straight_runs_are_merged(core, tmp_path, openings):
    """Ctrl-C at each stop point of a cut whose cutter is a profile of 4,000 collinear points a
    side (most of them in the merging of its straight runs) stops the call there: it raises
    KeyboardInterrupt having passed no further stop point (or ends whole, not having reached it),
    and the call after it gives the same bytes."""
    if not hasattr(core, "_own_stop_points"):
        pytest.skip("needs a build with fault injection")
    runs = lambda m, *a: mf.collinear_prism(m, *a, per_side=4000)  # noqa: E731
    path = plate_with(runs, openings).write(tmp_path / "runs.ifc")
    code = CUT_CALL.format(path=str(path)) + r"""
import hashlib, signal
signal.signal(signal.SIGINT, signal.default_int_handler)
first = hashlib.sha256(call()).hexdigest()
begun = core._own_stop_points()
call()
full = core._own_stop_points() - begun
outcomes = []
for at in range(1, full + 1):
    begun = core._own_stop_points()
    core._interrupt_at_own_stop_point(at)
    try:
        call()
        raised = False
    except KeyboardInterrupt:
        raised = True
    core._interrupt_at_own_stop_point(0)
    outcomes.append((at, core._own_stop_points() - begun, raised))
result = (full, outcomes, first == hashlib.sha256(call()).hexdigest())
"""
    full, outcomes, same = pf.run_isolated(code)
    assert full >= 50 and same
    # (The threads that share the work pass the last few stop points or not, run to run: a call
    # that ends before the stop point it was armed at is one that did not reach it.)
    assert [(at, passed, raised) for at, passed, raised in outcomes
            if (passed != at if raised else passed >= at) or (at <= full // 2 and not raised)] == []
