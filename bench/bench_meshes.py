#!/usr/bin/env python3
"""Whole-model mesh extraction and point clouds on large generated models, against IfcOpenShell's
geometry iterator and web-ifc's StreamAllMeshes, each run in its own process.

For each size (--sizes, MB) and source model (--sources, tiled by gen_model.py into bench/out/):

  ours      extract_meshes(path) (world coordinates, no openings), pinned to 1 and to N processors
            (--threads); meshes/s, triangles/s, and peak memory beyond the model bytes and the
            returned buffers
  ios       ifcopenshell.geom.iterator with the same settings (use-world-coords,
            disable-opening-subtractions) at 1 and at N threads (skipped past --peer-timeout)
  webifc    web-ifc StreamAllMeshes in node, one thread (scripts/setup_webifc.sh installs it);
            it meshes fewer kinds and skips openings, so compare meshes/s and triangles/s
  points    sample_point_cloud and iter_point_cloud (chunk_points 1e5) at N processors: points/s
            and peak memory

    python bench/bench_meshes.py --build build --sizes 100 400
    python bench/bench_meshes.py --sizes 20 --sources ../shared/testdata/ifc/duplex.ifc --peer-timeout 120
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

from benchutil import run_json, warm

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TESTDATA = os.path.join(ROOT, "..", "shared", "testdata", "ifc")
DEFAULT_SOURCES = [os.path.join(TESTDATA, n) for n in ("AC20-FZK-Haus.ifc", "duplex.ifc")]
WEBIFC = os.path.join(HERE, ".webifc", "node_modules", "web-ifc", "web-ifc-api-node.js")

CHILD_OURS = r"""
import json, os, resource, sys, time
cpus = int(sys.argv[3])
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:cpus]))
import brenlow._core as core
path, job = sys.argv[1], sys.argv[2]
size = os.path.getsize(path)
t0 = time.perf_counter()
if job == "extract":
    r = core.extract_meshes(path)
    ms = (time.perf_counter() - t0) * 1000
    out = sum(len(v) + len(i) for v, i in zip(r["vertices"], r["indices"]))
    res = {"meshes": len(r["guid"]), "triangles": sum(r["triangle_count"]), "products": r["products_seen"],
           "mesh_ms": r["mesh_ms"]}
elif job == "sample":
    r = core.sample_point_cloud(path, 1.0, 1)
    ms = (time.perf_counter() - t0) * 1000
    out = 0
    res = {"points": r["points_emitted"]}
else:
    n = 0
    for c in core.iter_point_cloud(path, 1.0, 1, 100000):
        n += c["points_in_chunk"]
    ms = (time.perf_counter() - t0) * 1000
    out = 0
    res = {"points": n}
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
res.update(ms=ms, peak_mb=peak / 1e6, beyond_mb=(peak - size - out) / 1e6)
print(json.dumps(res))
"""

CHILD_IOS = r"""
import json, multiprocessing, sys, time
import ifcopenshell, ifcopenshell.geom
path, threads = sys.argv[1], int(sys.argv[2])
s = ifcopenshell.geom.settings()
s.set("use-world-coords", True)
s.set("disable-opening-subtractions", True)
t0 = time.perf_counter()
f = ifcopenshell.open(path)
it = ifcopenshell.geom.iterator(s, f, threads)
meshes = tris = 0
if it.initialize():
    while True:
        meshes += 1
        tris += len(it.get().geometry.faces) // 3
        if not it.next():
            break
print(json.dumps({"ms": (time.perf_counter() - t0) * 1000, "meshes": meshes, "triangles": tris}))
"""

CHILD_WEBIFC = r"""
const fs = require("fs");
const WebIFC = require(process.argv[1]);
(async () => {
  const api = new WebIFC.IfcAPI();
  await api.Init();
  const t0 = performance.now();
  const id = api.OpenModel(fs.readFileSync(process.argv[2]), { COORDINATE_TO_ORIGIN: false });
  let meshes = 0, tris = 0;
  api.StreamAllMeshes(id, (mesh) => {
    meshes++;
    const g = mesh.geometries;
    for (let i = 0; i < g.size(); i++) {
      const geom = api.GetGeometry(id, g.get(i).geometryExpressID);
      tris += geom.GetIndexDataSize() / 3;
      if (geom.delete) geom.delete();
    }
  });
  const ms = performance.now() - t0;
  api.CloseModel(id);
  console.log(JSON.stringify({ ms, meshes, triangles: tris }));
})();
"""


def generate(source: str, size_mb: float) -> str:
    name = os.path.splitext(os.path.basename(source))[0]
    out = os.path.join(HERE, "out", f"{name}_{int(size_mb)}mb.ifc")
    if not os.path.exists(out):
        os.makedirs(os.path.dirname(out), exist_ok=True)
        subprocess.run([sys.executable, os.path.join(HERE, "gen_model.py"), "--source", source, "--size-mb",
                        str(size_mb), "-o", out], check=True)
    return out


def rate(r: dict | None, key: str) -> str:
    if not r:
        return "n/a"
    return f"{r[key] / (r['ms'] / 1000):,.0f}/s"


def line(label: str, r: dict | None, base: dict | None = None) -> None:
    if not r:
        print(f"  {label:<26} failed or timed out")
        return
    extra = ""
    if "beyond_mb" in r:
        extra = f"  peak {r['peak_mb']:.0f} MB, {r['beyond_mb']:.0f} MB beyond model + buffers"
    ratio = f"  x{base['ms'] / r['ms']:.1f} vs that" if base else ""
    key = "points" if "points" in r else "meshes"
    tri = f", {rate(r, 'triangles')} triangles" if "triangles" in r else ""
    print(f"  {label:<26} {r['ms'] / 1000:8.2f} s  {r[key]:>9,} {key}  {rate(r, key)}{tri}{extra}{ratio}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--sources", nargs="+", default=DEFAULT_SOURCES)
    ap.add_argument("--sizes", nargs="+", type=float, default=[100.0, 400.0])
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--peer-timeout", type=float, default=1800.0)
    ap.add_argument("--no-points", action="store_true")
    args = ap.parse_args()
    env_path = os.path.join(args.build, "stage")
    os.environ["PYTHONPATH"] = env_path + os.pathsep + os.environ.get("PYTHONPATH", "")
    have_webifc = os.path.exists(WEBIFC) or subprocess.run(
        ["bash", os.path.join(ROOT, "scripts", "setup_webifc.sh")]).returncode == 0
    py = sys.executable
    for size in args.sizes:
        for source in args.sources:
            path = generate(source, size)
            warm(path)
            print(f"{os.path.basename(path)}: {os.path.getsize(path) / 1e6:.0f} MB")
            ours = {t: run_json([py, "-c", CHILD_OURS, path, "extract", str(t)]) for t in (1, args.threads)}
            ios = {t: run_json([py, "-c", CHILD_IOS, path, str(t)], timeout=args.peer_timeout)
                   for t in (1, args.threads)}
            for t in (1, args.threads):
                line(f"ifcopenshell {t} thread(s)", ios[t])
                line(f"extract_meshes {t} thread(s)", ours[t], ios[t])
            if ours[1] and ours[args.threads]:
                print(f"  scaling 1 -> {args.threads} threads: x{ours[1]['ms'] / ours[args.threads]['ms']:.1f}")
            if have_webifc:
                w = run_json(["node", "-e", CHILD_WEBIFC, WEBIFC, path], timeout=args.peer_timeout)
                line("web-ifc 1 thread", w)
                line("extract_meshes 1 thread", ours[1], w)
            if not args.no_points:
                line(f"sample_point_cloud {args.threads}", run_json([py, "-c", CHILD_OURS, path, "sample",
                                                                     str(args.threads)]))
                line(f"iter_point_cloud {args.threads}", run_json([py, "-c", CHILD_OURS, path, "iter",
                                                                   str(args.threads)]))


if __name__ == "__main__":
    main()
