"""Readers of GLB files for the glTF tests: the container, the JSON document, and every product's
positions decoded back to model metres (Z up, less the global shift) from the quantised buffer."""
import json
import math
import struct

import numpy as np


def read_glb(path):
    """(header fields, JSON document, binary chunk or None); asserts the container layout."""
    data = open(path, "rb").read()
    magic, version, total = struct.unpack_from("<4sII", data, 0)
    assert (magic, version, total) == (b"glTF", 2, len(data))
    jlen, jtype = struct.unpack_from("<I4s", data, 12)
    assert jtype == b"JSON" and jlen % 4 == 0
    text = data[20:20 + jlen]
    doc = json.loads(text)
    assert text == text.rstrip(b" ") + b" " * (len(text) - len(text.rstrip(b" ")))
    rest = data[20 + jlen:]
    if not rest:
        return doc, None
    blen, btype = struct.unpack_from("<I4s", rest, 0)
    assert btype == b"BIN\0" and blen % 4 == 0 and len(rest) == 8 + blen
    return doc, rest[8:]


def _accessor(doc, binary, index):
    a = doc["accessors"][index]
    v = doc["bufferViews"][a["bufferView"]]
    comps = {"SCALAR": 1, "VEC3": 3, "VEC4": 4}[a["type"]]
    dtype = {5123: np.uint16, 5125: np.uint32, 5126: np.float32}[a["componentType"]]
    item = comps * np.dtype(dtype).itemsize
    stride = v.get("byteStride", item)
    start = v["byteOffset"] + a.get("byteOffset", 0)
    raw = np.frombuffer(binary, dtype=np.uint8, count=stride * (a["count"] - 1) + item, offset=start) \
        if a["count"] else np.zeros(0, np.uint8)
    rows = [raw[i * stride:i * stride + item].view(dtype) for i in range(a["count"])]
    return np.array(rows, dtype=dtype).reshape(a["count"], comps)


def _quat_rotate(q, v):
    x, y, z, w = (float(c) for c in q)
    u = np.array([x, y, z])
    return v * (w * w - u @ u) + 2 * (v @ u)[:, None] * u + 2 * w * np.cross(u, v)


def product_positions(doc, binary):
    """{GlobalId: (positions as float64 N x 3 in model metres, one step length per axis)}."""
    out = {}
    root = doc["nodes"][-1]
    for i in root.get("children", []):
        node = doc["nodes"][i]
        prim = doc["meshes"][node["mesh"]]["primitives"][0]
        q = _accessor(doc, binary, prim["attributes"]["POSITION"]).astype(np.float64)
        inst = node.get("extensions", {}).get("EXT_mesh_gpu_instancing")
        if inst is None:
            t, s = np.array(node["translation"]), np.array(node["scale"])
            out[node["name"]] = (t + q * s, np.abs(s))
            continue
        att = inst["attributes"]
        ts = _accessor(doc, binary, att["TRANSLATION"])
        rs = _accessor(doc, binary, att["ROTATION"])
        ss = _accessor(doc, binary, att["SCALE"])
        for k, member in enumerate(node["extras"]["instances"]):
            p = ts[k].astype(np.float64) + _quat_rotate(rs[k], q * ss[k].astype(np.float64))
            out[member["guid"]] = (p, np.abs(ss[k]).astype(np.float64))
    return out


TOOLS = __import__("pathlib").Path(__file__).resolve().parent.parent / "tools" / ".gltf"
SCRIPTS = __import__("pathlib").Path(__file__).resolve().parent / "gltf_tools"


def require_tool(ok, what):
    """Skips when a consumer is missing on a developer's machine; fails in CI, where
    scripts/setup_gltf_tools.sh must have installed it."""
    import os
    import pytest
    if ok:
        return
    msg = f"{what} is not installed (run scripts/setup_gltf_tools.sh)"
    if os.environ.get("CI"):
        pytest.fail(msg)
    pytest.skip(msg)


def validate(paths):
    """The Khronos validator's report of each GLB: a list of dicts with errors and messages."""
    import shutil
    import subprocess
    require_tool(shutil.which("node") and (TOOLS / "node_modules" / "gltf-validator").is_dir(), "gltf-validator")
    r = subprocess.run(["node", str(SCRIPTS / "validate.js"), str(TOOLS), *map(str, paths)],
                       capture_output=True, timeout=600)
    assert r.returncode == 0, r.stderr.decode()[-2000:]
    return json.loads(r.stdout)


def read_png(path):
    """An 8-bit RGB or RGBA PNG (as Chromium writes screenshots) as an H x W x C uint8 array."""
    import zlib
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width = 8, b"", None
    while pos < len(data):
        n, kind = struct.unpack_from(">I4s", data, pos)
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack_from(">IIBB", body)
            assert depth == 8 and colour in (2, 6)
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = width * channels
    out = np.zeros((height, stride), np.int32)
    prev = np.zeros(stride, np.int32)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = np.frombuffer(raw, np.uint8, stride, y * (stride + 1) + 1).astype(np.int32)
        if f == 0:
            cur = line
        elif f == 2:
            cur = (line + prev) & 255
        else:
            cur = np.zeros(stride, np.int32)
            for i in range(stride):
                a = cur[i - channels] if i >= channels else 0
                b = prev[i]
                c = prev[i - channels] if i >= channels else 0
                if f == 1:
                    pred = a
                elif f == 3:
                    pred = (a + b) // 2
                else:
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                cur[i] = (line[i] + pred) & 255
        out[y] = cur
        prev = cur
    return out.reshape(height, width, channels).astype(np.uint8)
