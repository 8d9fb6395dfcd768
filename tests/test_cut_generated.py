"""Cuts of generated hosts by generated convex cutters keep every volume exact: the hosts of
cut_generator (extruded profiles and face sets, in metres and millimetres, turned, up to 5 km from
their item's origin; cubes of 0.3-10 mm, plates of 1 um-3 mm, and plates 3,000-50,000 km out,
turned, whose opening collapses or is distorted in single precision; empty cutters beside real
ones) voided by openings and cut by boolean differences, checked against volumes worked out without
the library. Every cut is within 1e-5 of the host's volume of the exact one (far out, within the
rounding of its coordinates, yet never more than a twentieth of what the cutters remove) or marked
unreliable, having lost no share but those of cutters that rounding decides (a cutter's thickness,
a graze or a wall within what the coordinates as given and the cut's flush distance resolve), and
counted where kept whole; every mesh is closed, a boolean host is the same in plain and cut mode, a
block that only touches a host from outside changes none of its bytes, and a second process gives
the same bytes."""
import pytest

import cut_generator as cg

COUNT = 80  # cases per model


@pytest.mark.parametrize("seed, unit", [(1, "m"), (2, "mm"), (3, "m"), (4, "mm")])
def test_generated_cuts_are_exact(core, tmp_path, seed, unit):
    cases = cg.generate(seed, COUNT, unit)
    findings = cg.check_model(core, cg.write_model(cases, tmp_path / "cuts.ifc"), cases).findings
    if findings:
        pytest.fail(f"{len(findings)} findings:\n" + "\n".join(map(str, findings)), pytrace=False)


def test_generated_cuts_are_the_same_bytes_in_two_processes(core, tmp_path):
    path = cg.write_model(cg.generate(5, COUNT, "mm"), tmp_path / "cuts.ifc")
    assert cg.digest(core, path) == cg.digest_in_child(path)


def _case(host_kind, distance_m, cutter):
    """A 0.2 m x 0.2 m x 1 m host (an extruded rectangle or a face set), in metres, its item's
    origin distance_m away along x, with one cutter."""
    out = cg.rect(-0.1, -0.1, 0.1, 0.1)
    host = cg.Host(host_kind, 1.0, out, pieces=[(1, out)], params=(0.2, 0.2))
    return cg.Case(0, "m", "far", (float(distance_m), 0.0, 0.0), 0.0, False, host, [cutter], [0], [0])


def _slab(depth, brep=False):
    """A slab across the host's middle, depth thick along z."""
    return cg.Cutter("box", "flat", cg.rect(-0.05, -0.3, 0.05, 0.3), ((0.0, 0.0, 0.5), *cg.AXES["z"]), depth,
                     brep=brep)


def _graze(gap):
    """A box along z whose side lies gap inside the host's side y = 0.1."""
    return cg.Cutter("box", "graze side", cg.rect(-0.05, 0.0, 0.05, 0.1), ((0.0, 0.1 - gap, -0.1), *cg.AXES["z"]), 1.2)


@pytest.mark.parametrize("host, distance, cutter, decides", [
    # A flat extrusion 4 km out: its floats are 0.5 mm apart, a face set resolves far finer, so it
    # may be an opening that rounding flattened; an extrusion host there resolves no finer.
    ("faceset", 4000, _slab(0.0), True),
    ("rect", 4000, _slab(0.0), False),
    ("faceset", 4000, _slab(0.0, brep=True), False),  # a B-rep's floats are its own: it is nothing
    ("faceset", 0, _slab(1e-7), False),               # a sliver at the origin removes nothing
    ("rect", 4000, _graze(2.0 ** -11), True),        # one step of the floats there
    ("rect", 4000, _graze(2.0 ** -11 * 8), False),
    ("rect", 0, _graze(1e-4), False),
])
def test_rounding_decides_only_features_within_the_resolution(host, distance, cutter, decides):
    assert cg.rounding_decides(_case(host, distance, cutter)) is decides


@pytest.mark.parametrize("host, distance, gap", [
    ("rect", 4000, 2.0 ** -11),     # one step of the floats there: taken as touching
    ("rect", 4000, 2.0 ** -12),
    ("faceset", 4000, 2.0 ** -11),
    ("rect", 0, 1e-4),              # resolved: cut exactly
])
def test_a_graze_the_cut_takes_as_touching_never_reads_reliable(core, tmp_path, host, distance, gap):
    """A box reaching a step or two of the coordinates' floats into the side of a host far out is
    within the cut's distance there, which may take it as touching and remove nothing: the host is
    then cut exactly, or reads unreliable, never off by the graze's share and read as cut."""
    cases = [_case(host, distance, _graze(gap))]
    findings = cg.check_model(core, cg.write_model(cases, tmp_path / "graze.ifc"), cases).findings
    assert not findings, "\n".join(map(str, findings))


def test_a_host_read_unreliable_passes_only_where_rounding_decides_each_share_it_lost():
    """A far face-set host with a real opening and a flat one: kept whole it loses the real
    opening's share, which rounding does not decide; cut by the real one alone it loses only the
    flat one's, which it does."""
    real = cg.Cutter("box", "through", cg.rect(-0.05, -0.3, 0.05, 0.3), ((0.0, 0.0, 0.3), *cg.AXES["z"]), 0.2)
    case = _case("faceset", 4000, _slab(0.0))
    case.cutters.insert(0, real)
    case.opening_order = case.boolean_order = [0, 1]
    whole, tol = case.host_volume(), 1e-9
    assert cg.decided_cutters(case) == {1}
    assert cg.lost_shares(case, case.cut_volume(), tol)
    assert not cg.lost_shares(case, whole, tol)


def _plate(unit, turn, lie, w, t, depth, cutters):
    """A face-set plate w wide, t thick and depth long about its item's origin (file units),
    turned, with cutters given as B-reps."""
    out = cg.rect(-w / 2, -t / 2, w / 2, t / 2)
    host = cg.Host("faceset", depth, out, pieces=[(1, out)])
    order = list(range(len(cutters)))
    return cg.Case(cg.THIN_OFFSET, unit, "origin", (0.0, 0.0, 0.0), turn, lie, host, cutters, order, order)


def _box(mode, outline, origin, axis, depth):
    return cg.Cutter("box", mode, outline, (origin, *cg.AXES[axis]), depth, brep=True)


@pytest.mark.parametrize("case", [
    # A slab 2.5e-6 ft thick inside a plate 8.2e-6 ft thick leaves a wall thinner than the cut's
    # flush distance, with a box beside the plate: the wall went with the slab (11 % of the host).
    _plate("ft", 203.317, True, 2.17, 8.2e-6, 1.4635,
           [_box("through", cg.rect(-0.8555, -1.23e-6, 0.8555, 1.23e-6), (-0.5985, -1.41e-6, -0.438), "z", 2.34),
            _box("graze out", cg.rect(-0.4586, -0.814, 0.4586, 0.814), (-0.3314, 1.06e-5, 0.2439), "y", 0.0328)]),
    # A pocket into a plate 0.016 mm thick, ending 0.0009 mm short of its far face (1.4 %).
    _plate("mm", 89.716, False, 695.3, 0.01595, 2675.6,
           [_box("pocket", cg.rect(-1060.03, -116.28, 1060.03, 116.28), (173.834, -0.0070756, 1813.475), "y",
                 0.0086122)]),
    # A slot through a plate 10.6 um thick, 0.48 um short of one face: the wall went with it (2 %),
    # which the slot's two faces, each allowed a rounding step out, hid.
    _plate("m", 273.37, False, 0.92806, 1.0566e-5, 2.6073,
           [_box("through", cg.rect(-3.5761e-6, -0.72217, 3.5761e-6, 0.72217), (-0.59179, 1.228e-6, 0.53481), "x",
                 1.1836)]),
    # A slot 0.74 um short of a face of a plate 4.4 um thick and a pocket beside it, with a tilted
    # box that barely meets the plate: the wall went with the slot (3.5 %); read unreliable without
    # the tilted box, and read as cut with it, whose faces widened what rounding was allowed.
    _plate("m", 112.98874944910098, True, 0.39003479690624004, 4.362677542962084e-06, 1.5571029457974455,
           [cg.Cutter("tilted", "tilted", cg.rect(-0.11078549607988636, -1.5876081966532917e-06, 0.11078549607988636,
                                                  1.5876081966532917e-06),
                      ((-0.17943797293754518, 0.045796053406247025, 0.2981582231418489),
                       (0.8933870584397324, -0.42485108100005314, -0.14615444839445818),
                       (0.42956959358271124, 0.9030333998500805, 0.0008018880152971808),
                       (0.13164166544672073, -0.06349990337229716, 0.9892614589632625)), 1.4423669679895215,
                      brep=True),
            _box("through", cg.rect(-0.03747612104313106, -8.075419983715354e-07, 0.03747612104313106,
                                    8.075419983715354e-07),
                 (0.04786642789272591, -6.299579148740727e-07, -0.23663250469789188), "z", 2.0303679551932294),
            _box("pocket", cg.rect(-1.4948901846439522e-06, -0.25215210471620625, 1.4948901846439522e-06,
                                   0.25215210471620625),
                 (-0.24346508311717718, 9.221143458822647e-07, 1.351684207394577), "x", 0.23371441497206974)]),
    # Two overlapping slots through a plate 14.8 um thick, one 0.85 um short of a face: the wall went
    # with it (3 %); read unreliable alone, and read as cut beside the other, whose sides 1.1 um
    # from its own were taken as the same faces and what the two share went unmeasured.
    _plate("m", 84.28724503639552, True, 1.193507465117541, 1.484174099871311e-05, 1.1176182454094663,
           [_box("through", cg.rect(-0.42043441397794623, -3.729399264716036e-06, 0.42043441397794623,
                                    3.729399264716036e-06),
                 (0.283445036430022, 1.8125445174848142e-06, -0.212358765819283), "z", 1.5423357770480322),
            _box("through", cg.rect(-0.4539937834783452, -5.515732089085973e-06, 0.4539937834783452,
                                    5.515732089085973e-06),
                 (0.07760756737197877, -1.0527567094265021e-06, -0.19076300204715277), "z", 1.4991442495037717)]),
], ids=["slab-leaving-a-thin-wall", "pocket-short-of-the-far-face", "slot-leaving-a-thin-wall",
        "slot-beside-a-tilted-box", "overlapping-slots"])
def test_a_thin_wall_the_cut_drops_on_a_turned_plate_never_reads_reliable(core, tmp_path, case):
    """On a turned plate a few dozen steps of its floats thick, a wall that a cut leaves thinner
    than its flush distance may go with the cutter: the host is then cut exactly, or reads
    unreliable, never off by the wall's volume and read as cut."""
    findings = cg.check_model(core, cg.write_model([case], tmp_path / "plate.ifc"), [case]).findings
    assert not findings, "\n".join(map(str, findings))


def _flat_wall():
    """A wall 3.9 mm thick 5 km out, lying, with two overlapping boxes in its side, one leaving a
    wall of 1 mm, thinner than the cut's flush distance there: the cut took that wall too (13 % of
    the host), which the sum of what each box overlaps hid."""
    out = cg.rect(-0.271484375, -0.001953125, 0.271484375, 0.001953125)
    host = cg.Host("rect", 5.7890625, out, pieces=[(1, out)], params=(0.54296875, 0.00390625))
    boxes = [cg.Cutter("box", "graze side", cg.rect(-0.158203125, -0.001953125, 0.158203125, 0.0),
                       ((-0.0732421875, 0.0, -0.91015625), *cg.AXES["z"]), 7.609375),
             cg.Cutter("box", "graze side", cg.rect(-0.140625, -0.0029296875, 0.140625, 0.0),
                       ((-0.0703125, 0.0009765625, -1.5751953125), *cg.AXES["z"]), 8.939453125)]
    return cg.Case(0, "m", "5 km", (3777.65234375, -3241.955078125, 32.1455078125), 180.0, True, host, boxes,
                   [0, 1], [0, 1])


def _angle_with_a_pocket():
    """An L section 5 km out with a pocket whose side lies 1 mm from a face of the host and a
    tilted B-rep box across the pocket: the cut removed 1.5 % of the host too little, which what
    the two boxes share outside the host hid."""
    outline = [(-0.0517578125, -0.0546875), (0.0517578125, -0.0546875), (0.0517578125, -0.046875),
               (-0.0439453125, -0.046875), (-0.0439453125, 0.0546875), (-0.0517578125, 0.0546875)]
    pieces = [(1, [(-0.0517578125, -0.0546875), (0.0517578125, -0.0546875), (0.0517578125, -0.046875),
                   (-0.0517578125, -0.046875)]),
              (1, [(-0.0517578125, -0.046875), (-0.0439453125, -0.046875), (-0.0439453125, 0.0546875),
                   (-0.0517578125, 0.0546875)])]
    host = cg.Host("L", 3.396484375, outline, pieces=pieces, params=(0.109375, 0.103515625, 0.0078125))
    cutters = [cg.Cutter("box", "pocket", cg.rect(-0.0244140625, -0.037109375, 0.0244140625, 0.037109375),
                         ((-0.0205078125, -0.005859375, 2.1201171875), *cg.AXES["z"]), 2.0205078125),
               cg.Cutter("tilted", "tilted", cg.rect(-0.03128522314416015, -0.013779717305595816,
                                                     0.03128522314416015, 0.013779717305595816),
                         ((0.13285329439805305, -0.20147698138519518, 0.9408511217096451),
                          (0.9919270486764062, -0.08218089303685293, 0.09657655473136127),
                          (0.09250281075664425, 0.9898628566452159, -0.10777177291059643),
                          (-0.08674076380938055, 0.11583533939967562, 0.9894737055828857)), 2.7705078125, brep=True)]
    return cg.Case(0, "m", "5 km", (3211.423828125, 3533.154296875, 25.03515625), 180.0, False, host, cutters,
                   [0, 1], [0, 1])


@pytest.mark.parametrize("case", [_flat_wall(), _angle_with_a_pocket()], ids=["flat-wall", "angle-with-a-pocket"])
def test_overlapping_cutters_that_take_a_thin_wall_never_read_reliable(core, tmp_path, case):
    """Overlapping cutters where a wall they leave is thinner than the cut's flush distance: the
    host is cut exactly or reads unreliable, never off by the wall and read as cut."""
    path = cg.write_model([case], tmp_path / "wall.ifc")
    plain, cut = core.mesh_qto(path, cut_openings=False), core.mesh_qto(path, cut_openings=True)
    meshed = dict(zip(plain["guid"], plain["volume_m3"]))[cg.mf.guid(cg.tag(case, "A"))]
    want = meshed - (case.host_volume() - case.cut_volume())
    for letter in "AB":
        i = cut["guid"].index(cg.mf.guid(cg.tag(case, letter)))
        got = cut["volume_m3"][i]
        assert not cut["volume_reliable"][i] or abs(got - want) <= 1e-5 * case.host_volume(), (letter, got, want)
