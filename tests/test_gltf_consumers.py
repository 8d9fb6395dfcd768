"""The GLB in real consumers: the Khronos glTF validator on every shared model, and three.js in a
headless Chromium drawing a model with the model's bounding box."""
import functools
import http.server
import json
import re
import shutil
import subprocess
import threading

import numpy as np
import pytest

import pass_fixtures as pf
from gltf_fixtures import TOOLS, read_png, require_tool, validate

ROOT = TOOLS.parent.parent


def test_every_shared_model_passes_the_validator(core, tmp_path, testdata):
    files = []
    for model in sorted((testdata / "ifc").iterdir()):
        for cut in (False, True):
            for per_product in (False, True):
                out = tmp_path / f"{model.name}.{int(cut)}{int(per_product)}.glb"
                core.write_gltf(str(model), str(out), cut_openings=cut, per_product_materials=per_product)
                files.append(out)
    empty = tmp_path / "empty.glb"
    m = pf.boxes(0)
    core.write_gltf(m.write(tmp_path / "empty.ifc"), str(empty))
    files.append(empty)
    reports = validate(files)
    bad = [(r["file"], r["messages"]) for r in reports if r["errors"]]
    assert bad == []
    assert len(reports) == len(files)


def test_the_validator_catches_an_unaligned_position_stride(core, tmp_path):
    # Guards the guard: the same file with the 6-byte stride of unpadded positions must fail.
    out = tmp_path / "o.glb"
    core.write_gltf(pf.boxes(2).write(tmp_path / "m.ifc"), str(out))
    data = out.read_bytes()
    assert b'"byteStride":8' in data
    bad = tmp_path / "bad.glb"
    bad.write_bytes(data.replace(b'"byteStride":8', b'"byteStride":6'))
    good, broken = validate([out, bad])
    assert good["errors"] == 0 and broken["errors"] > 0


class _Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a):
        pass


@pytest.fixture
def served(tmp_path):
    """A loopback HTTP server over a folder holding the example page, three.js and the GLB."""
    require_tool((TOOLS / "node_modules" / "three").is_dir(), "three.js")
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    require_tool(chromium, "chromium")
    site = tmp_path / "site"
    site.mkdir()
    shutil.copy(ROOT / "examples" / "gltf_viewer.html", site / "index.html")
    shutil.copytree(TOOLS / "node_modules" / "three" / "build", site / "three" / "build")
    shutil.copytree(TOOLS / "node_modules" / "three" / "examples" / "jsm", site / "three" / "examples" / "jsm")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(_Quiet, directory=str(site)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield site, f"http://127.0.0.1:{server.server_address[1]}/index.html", chromium
    server.shutdown()


def _chromium(chromium, *args):
    cmd = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--use-gl=angle", "--use-angle=swiftshader",
           "--enable-unsafe-swiftshader", "--no-first-run", "--hide-scrollbars", "--window-size=640,480",
           "--virtual-time-budget=15000", *args]
    return subprocess.run(cmd, capture_output=True, timeout=180)


def test_three_js_draws_the_model_in_chromium(core, served, testdata, tmp_path):
    site, url, chromium = served
    model = str(testdata / "ifc" / "IfcOpenHouse_IFC4.ifc")
    core.write_gltf(model, str(site / "model.glb"))

    dom = _chromium(chromium, "--dump-dom", url + "?model=model.glb").stdout.decode()
    m = re.search(r'<pre id="bbox">([^<]*)</pre>', dom)
    assert m, dom[-2000:]
    box = json.loads(m.group(1))
    assert "error" not in box, box
    # The scene's box (glTF Y up) is the model's box (Z up) less the shift, after the root's turn:
    # (x, y, z) -> (x, z, -y).
    ref = core.extract_meshes(model)
    v = np.concatenate([np.frombuffer(b, "<f4").reshape(-1, 3) for b in ref["vertices"]]).astype(np.float64)
    lo, hi = v.min(axis=0), v.max(axis=0)
    want_min = [lo[0], lo[2], -hi[1]]
    want_max = [hi[0], hi[2], -lo[1]]
    step = (hi - lo).max() / 65535 * 2 + 1e-4
    assert np.allclose(box["min"], want_min, atol=step) and np.allclose(box["max"], want_max, atol=step)
    assert box["meshes"] > 0

    shot = tmp_path / "shot.png"
    _chromium(chromium, f"--screenshot={shot}", url + "?model=model.glb")
    img = read_png(shot)
    h, w, _ = img.shape
    drawn = np.any(img[:, :, :3] < 245, axis=2)
    # The camera centres the model: the middle of the view is drawn, its corners are background.
    assert drawn[h // 3:2 * h // 3, w // 3:2 * w // 3].mean() > 0.5
    assert not drawn[:8, :8].any() and not drawn[:8, -8:].any()
