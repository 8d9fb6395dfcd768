"""clash against the peer ifcclash: on the shared models that have clashes and on a fixture of
known clashes, clearances and touching connections, the clashing product pairs agree by kind.

The two disagree by design in three ways, each checked here rather than waved through:
- ifcclash tests IfcElement less IfcFeatureElement; clash also pairs spaces, openings and the
  other non-physical classes (reported with the category "non_physical"). Those are left out.
- ifcclash cuts openings out of their hosts; a bundle keeps every host whole. A door or window in
  its wall (or a part of one, through its aggregate) clashes in the bundle only.
- Faces that only touch: clash counts touching as a hard clash; ifcclash's collision test with
  allow_touching misses some coplanar contacts that its own clearance test finds at distance 0.
Every pair found by ifcclash alone, and every pair of ours outside these three, fails the test.
"""
import json
import os
import subprocess
import sys

import pytest

from mesh_fixtures import Model

import brenlow._core as core

pytest.importorskip("ifcclash")

# The peer, run in a child: ifcclash's clash sets over one model, and for the comparison the
# fills relations (element -> hosts of the openings it fills, parts through their aggregate).
PEER = r"""
import json, logging, sys
import ifcopenshell
from ifcclash.ifcclash import Clasher, ClashSettings


def run(path, mode, value):
    s = ClashSettings()
    s.logger = logging.getLogger("peer")
    s.output = "/dev/null"
    c = Clasher(s)
    cs = {"name": "x", "a": [{"file": path, "mode": "a"}], "mode": mode}
    if mode == "collision":
        cs["allow_touching"] = True
    else:
        cs["clearance"] = value
        cs["check_all"] = True
    c.clash_sets = [cs]
    c.clash()
    return [[r["a_global_id"], r["b_global_id"], r["distance"]] for r in cs["clashes"].values()]


def hosts(path):
    f = ifcopenshell.open(path)
    out = {}
    for rel in f.by_type("IfcRelFillsElement"):
        filler = rel.RelatedBuildingElement
        for voids in rel.RelatingOpeningElement.VoidsElements or ():
            host = voids.RelatingBuildingElement.GlobalId
            out.setdefault(filler.GlobalId, set()).add(host)
            for agg in filler.IsDecomposedBy or ():
                for part in agg.RelatedObjects:
                    out.setdefault(part.GlobalId, set()).add(host)
    openings = {}
    for rel in f.by_type("IfcRelVoidsElement"):
        openings.setdefault(rel.RelatingBuildingElement.GlobalId, []).append(
            rel.RelatedOpeningElement.GlobalId)
    linear = [p.GlobalId for p in f.by_type("IfcProduct")
              if p.ObjectPlacement and p.ObjectPlacement.is_a("IfcLinearPlacement")]
    return {k: sorted(v) for k, v in out.items()}, openings, linear


def main():
    path, tol = sys.argv[1], float(sys.argv[2])
    fills, openings, linear = hosts(path)
    out = {"collision": run(path, "collision", 0.0), "touching": run(path, "clearance", 1e-4),
           "hosts": fills, "openings": openings, "linear": linear}
    if tol > 0:
        out["clearance"] = run(path, "clearance", tol)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
"""


def peer(path, tol=0.0):
    r = subprocess.run([sys.executable, "-c", PEER, str(path), str(tol)], capture_output=True,
                       text=True, timeout=900, cwd=os.path.dirname(str(path)))
    assert r.returncode == 0, r.stderr[-2000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


def ours(path, tmp_path, tol=0.0):
    bundle_dir = str(tmp_path / "m.bundle")
    if not os.path.isdir(bundle_dir):
        core.bundle(str(path), bundle_dir)
    r = core.clash(bundle_dir, tolerance_m=tol, write_parquet=False)
    return {frozenset((a, b)): (k, c, d) for a, b, k, c, d in
            zip(r["guid_a"], r["guid_b"], r["kind"], r["category"], r["min_distance_m"])}


def unexplained(mine, near, p):
    """Pairs found by one side only that none of the known differences accounts for. `mine` are
    our clashes at tolerance 0, `near` our pairs within 10 micrometres, `p` the peer's output."""
    theirs, touching = pair_set(p["collision"]), pair_set(p["touching"])
    fills, openings, linear = p["hosts"], p["openings"], set(p["linear"])
    only_ours, only_peer = [], []
    for pair, (kind, category, _) in mine.items():
        if category == "non_physical" or pair in theirs or pair & linear:
            continue
        a, b = sorted(pair)
        if b in fills.get(a, ()) or a in fills.get(b, ()):
            continue  # an opening filler against its (uncut) host
        if any(frozenset((o, other)) in mine
               for host, other in ((a, b), (b, a)) for o in openings.get(host, ())):
            continue  # reaches into an opening of the other, which the peer cuts away
        if kind == "hard" and pair in touching:
            continue  # touching faces
        only_ours.append((a, b, kind))
    # The peer's hard clashes: its collisions, and what its clearance test finds at distance 0.
    # One we do not report must at least be within rounding of touching for us.
    for pair in peer_hard(p):
        if pair not in mine and pair not in near and not pair & linear:
            only_peer.append(tuple(sorted(pair)))
    return only_ours, only_peer


def peer_hard(p, key="touching"):
    return pair_set(p["collision"]) | {frozenset((a, b)) for a, b, d in p[key] if d <= 1e-9}


def pair_set(rows):
    return {frozenset((a, b)) for a, b, _ in rows}


SHARED = ["IfcOpenHouse_IFC4.ifc", "AC20-FZK-Haus.ifc", "duplex.ifc", "wall_door_column_ifc4x3.ifc",
          "slab-openings.ifc", "linear-placement-of-signal.ifc"]


@pytest.mark.parametrize("name", SHARED)
def test_hard_clashes_agree_with_ifcclash_on_shared_models(testdata, tmp_path, name):
    path = testdata / "ifc" / name
    if not path.exists():
        pytest.skip(f"{name} not present")
    p = peer(path)
    mine = ours(path, tmp_path)
    near = set(ours(path, tmp_path, 1e-5))
    only_ours, only_peer = unexplained(mine, near, p)
    assert only_peer == []
    assert only_ours == []


def fixture_model(tmp_path):
    m = Model()

    def box(entity, tag, lo, hi):
        (x0, y0, z0), (x1, y1, z1) = lo, hi
        c = m.add(f"IFCAXIS2PLACEMENT2D(#{m.add('IFCCARTESIANPOINT((0.,0.))')},$)")
        prof = m.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,#{c},{float(x1 - x0)!r},{float(y1 - y0)!r})")
        place = m.placement((x0 + x1) / 2, (y0 + y1) / 2, z0)
        return m.proxy(tag, place, m.body(m.extrusion(prof, z1 - z0)), entity=entity)

    box("IFCWALL", "Wall", (0, 0, 0), (4, 0.2, 3))
    box("IFCBEAM", "BeamThroughWall", (1, -0.5, 2), (1.2, 0.7, 2.3))        # hard
    box("IFCCOLUMN", "Column5mm", (2, 0.205, 0), (2.3, 0.5, 3))             # 5 mm: clearance
    box("IFCCOLUMN", "Column50mm", (3, 0.25, 0), (3.3, 0.55, 3))            # 50 mm: nothing
    box("IFCPIPESEGMENT", "Segment", (6, 0, 0.5), (7, 0.1, 0.6))
    box("IFCPIPEFITTING", "Fitting", (6.95, 0, 0.5), (7.2, 0.1, 0.6))       # overlaps: connection
    box("IFCCOVERING", "Lining", (0, -0.05, 0), (0.9, -0.003, 3))           # 3 mm: clearance
    return m.write(tmp_path / "clashes.ifc")


def test_fixture_kinds_and_categories_agree_with_ifcclash(tmp_path):
    path = fixture_model(tmp_path)
    mine = ours(path, tmp_path, tol=0.01)
    by_tag = {frozenset(t[:8].rstrip("0") for t in pair): v for pair, v in mine.items()}
    assert {k: v[:2] for k, v in by_tag.items()} == {
        frozenset(("Wall", "BeamThro")): ("hard", "clash"),
        frozenset(("Wall", "Column5m")): ("clearance", "clash"),
        frozenset(("Segment", "Fitting")): ("hard", "connection"),
        frozenset(("Wall", "Lining")): ("clearance", "insulation"),
    }
    assert by_tag[frozenset(("Wall", "Column5m"))][2] == pytest.approx(0.005, abs=1e-5)
    assert by_tag[frozenset(("Wall", "Lining"))][2] == pytest.approx(0.003, abs=1e-5)

    # The peer's clearance test leaves out the pairs that intersect; its collision test has them,
    # except overlaps whose faces are all coplanar (the fitting on its segment), which its
    # clearance test finds at distance 0.
    p = peer(path, 0.01)
    hard = {k for k, v in mine.items() if v[0] == "hard"}
    assert peer_hard(p, "clearance") == hard
    assert pair_set(p["clearance"]) - hard == set(mine) - hard
