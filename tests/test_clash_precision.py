"""clash says, with one RuntimeWarning, when 32-bit coordinates cannot resolve the tolerance asked:
a model moved away from its origin, or a far product that stretches the clash frame. The result
is the same with the warning as without it. Products that 32-bit metres cannot hold are named in
a warning of their own."""
import os
import re
import warnings

import numpy as np
import pytest

from mesh_fixtures import Model, guid

import brenlow._core as core


# Model units per metre.
PER_METRE = {"m": 1.0, "mm": 1000.0, "ft": 1 / 0.3048}


def site_model(tmp_path, shift=(0.0, 0.0, 0.0), far=None, length="m"):
    """A wall, a beam through it and a column 5 mm from it, placed on a site at `shift`; `far`
    adds a 1 m cube at that point, placed on its own. `shift` and `far` are in the model's length
    unit, the boxes sized in metres. Bundled; returns the bundle directory."""
    m = Model(length)
    site = m.placement(*shift)
    m.add(f"IFCSITE('{guid('Site')}',$,'Site',$,$,#{site},$,$,.ELEMENT.,$,$,$,$,$)")

    def box(entity, tag, lo, hi, relative_to=site):
        k = PER_METRE[length]
        (x0, y0, z0), (x1, y1, z1) = ([c * k for c in lo], [c * k for c in hi])
        c = m.add(f"IFCAXIS2PLACEMENT2D(#{m.add('IFCCARTESIANPOINT((0.,0.))')},$)")
        prof = m.add(f"IFCRECTANGLEPROFILEDEF(.AREA.,$,#{c},{float(x1 - x0)!r},{float(y1 - y0)!r})")
        place = m.placement((x0 + x1) / 2, (y0 + y1) / 2, z0, relative_to=relative_to)
        m.proxy(tag, place, m.body(m.extrusion(prof, z1 - z0)), entity=entity)

    box("IFCWALL", "Wall", (0, 0, 0), (4, 0.2, 3))
    box("IFCBEAM", "Beam", (1, -0.5, 2), (1.2, 0.7, 2.3))
    box("IFCCOLUMN", "Column", (2, 0.205, 0), (2.3, 0.5, 3))
    if far is not None:
        x, y, z = (c / PER_METRE[length] for c in far)
        box("IFCBUILDINGELEMENTPROXY", "Marker", (x, y, z), (x + 1, y + 1, z + 1), relative_to=None)
    path = m.write(tmp_path / "site.ifc")
    out = str(tmp_path / "site.bundle")
    core.bundle(path, out)
    return out


def clash_recording(bundle_dir, **kw):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        r = core.clash(bundle_dir, **kw)
    return r, [str(w.message) for w in seen if issubclass(w.category, RuntimeWarning)]


def text(x):
    """The shortest decimal of x as a 32-bit float, positional, as the warning gives a spacing."""
    return np.format_float_positional(np.float32(x))


WALL_BEAM = {"Wall", "Beam"}
FRAME, STORED = "the origin of the clash frame", "the model's origin (as stored)"


@pytest.mark.parametrize("shift, far, length, tolerance, spacing, where", [
    ((0, 0, 0), None, "m", 0.0, None, None),                  # within 128 m: resolved
    ((1000, 0, 0), None, "m", 0.0, 2**-14, STORED),
    ((1000, 0, 0), None, "m", 0.001, None, None),             # 1 mm resolves at 1 km
    ((100000, 0, 0), None, "m", 0.0, 2**-7, STORED),
    ((100000, 0, 0), None, "m", 0.01, 2**-7, STORED),         # 1 cm does not at 100 km
    ((0, 0, 0), (100000, 0, 0), "m", 0.0, 2**-7, STORED),     # the marker's own coordinates
    ((0, 0, 0), (-100000, 0, 0), "m", 0.0, 2**-7, FRAME),     # the marker moves the origin
    ((0, 0, 0), (-1e10, 0, 0), "m", 0.0, None, None),         # beyond the outlier fence: left out
    # 1.5 km, stored as 1.5E6 mm (2^-3 mm apart) and 4,921 ft (2^-11 ft apart): coarser than
    # 32-bit metres there (2^-13 m), and too coarse for tolerances that 2^-12 m resolves.
    ((1.5e6, 0, 0), None, "mm", 0.000245, 2**-3 * 0.001, STORED),
    ((1500 / 0.3048, 0, 0), None, "ft", 0.00028, 2**-11 * 0.3048, STORED),
])
def test_one_warning_names_the_spacing_and_the_tolerance_resolved(
        tmp_path, shift, far, length, tolerance, spacing, where):
    bundle_dir = site_model(tmp_path, shift, far, length)
    r, seen = clash_recording(bundle_dir, tolerance_m=tolerance, write_parquet=False)
    assert WALL_BEAM in [{a[:4], b[:4]} for a, b in zip(r["guid_a"], r["guid_b"])]
    if spacing is None:
        assert seen == []
        return
    assert len(seen) == 1
    msg = seen[0]
    assert msg.startswith(f"clash: 32-bit coordinates are {text(spacing)} m apart at ")
    # A 32-bit spacing in its shortest 32-bit text, never its long exact decimal.
    assert not any(len(n) > 14 for n in re.findall(r"[\d.]+(?= m )", msg)), msg
    assert where in msg
    assert f"smallest tolerance they resolve is {text(2 * spacing)} m" in msg
    assert f"too coarse for tolerance_m {tolerance:g}" in msg


def test_warning_adds_to_the_result_and_as_an_error_writes_nothing(tmp_path):
    bundle_dir = site_model(tmp_path, (100000, 0, 0))
    r, seen = clash_recording(bundle_dir, tolerance_m=0.01)
    assert len(seen) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        quiet = core.clash(bundle_dir, tolerance_m=0.01)
    r.pop("clash_ms"), quiet.pop("clash_ms")
    assert r == quiet and r["pair_count"] >= 1

    # Warnings made errors: the call raises before writing, and the earlier report stays whole.
    report = os.path.join(bundle_dir, "clashes.parquet")
    before = open(report, "rb").read()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="32-bit coordinates"):
            core.clash(bundle_dir, tolerance_m=0.0)
    assert open(report, "rb").read() == before
    assert sorted(os.listdir(bundle_dir)) == ["clashes.parquet", "instances.parquet",
                                              "representations.parquet", "view.sql"]


def test_products_beyond_32_bit_metres_are_named_in_a_warning(tmp_path):
    """Two boxes 1E39 m out in a model in terametres (their stored coordinates are finite, in metres
    they are not) and two boxes at the origin that clash: the pair is found, and the far ones are
    named in a warning instead of pairing with nothing unnoticed."""
    m = Model()
    m.lines[0] = "#1=IFCSIUNIT(*,.LENGTHUNIT.,.TERA.,.METRE.);"
    prof = m.add("IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.E-12,1.E-12)")
    for tag, x in (("Near", 0.0), ("Touch", 5e-13), ("Far", 1e27), ("Farther", 1e27 + 1e21)):
        m.proxy(tag, m.placement(x), m.body(m.extrusion(prof, 1e-12)))
    out = str(tmp_path / "tera.bundle")
    core.bundle(m.write(tmp_path / "tera.ifc"), out)
    r, seen = clash_recording(out, write_parquet=False)
    assert [{a[:5], b[:5]} for a, b in zip(r["guid_a"], r["guid_b"])] == [{"Near0", "Touch"}]
    far = [w for w in seen if "no finite position" in w]
    assert far == ["clash: 2 products have no finite position in 32-bit metres (a coordinate beyond "
                   f"3.4028235E38 m, or not a number), so no clash with them can be found: {guid('Far')} "
                   f"(BuildingElementProxy), {guid('Farther')} (BuildingElementProxy)"]
    # Near the origin of a model in metres nothing of the kind is said.
    assert not any("no finite position" in w for w in clash_recording(site_model(tmp_path))[1])
