"""Cuts of generated hosts by generated convex cutters keep every volume exact: the hosts of
cut_generator (extruded profiles and face sets, in metres and millimetres, turned, up to 5 km from
their item's origin; cubes of 0.3-10 mm, plates of 1 um-3 mm, and plates up to 50,000 km out whose
opening collapses in single precision) voided by openings and cut by boolean differences, checked
against volumes worked out without the library. Every cut is within 1e-5 of the host's volume of
the exact one (far out, within the rounding of its coordinates, yet never more than a twentieth of
what the cutters remove) or kept whole and marked, every mesh is closed, a boolean host is the same in plain and cut mode, a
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
