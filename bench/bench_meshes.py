#!/usr/bin/env python3
"""Whole-model mesh extraction and point clouds on large generated models, against IfcOpenShell's
geometry iterator and web-ifc's StreamAllMeshes, each run in its own process.

For each size (--sizes, MB) and source model (--sources, tiled by gen_model.py into bench/out/):

  ours      extract_meshes(path) (world coordinates, no openings), pinned to each processor count
            of --threads (1, 2, 4, 8 by default; best of --repeat runs, each in its own process);
            meshes/s, triangles/s, the scaling over one processor, the time of each stage of the
            pass, and peak memory beyond the model bytes, the returned buffers and the
            interpreter as it stood before the call
  ios       ifcopenshell.geom.iterator with the same settings (use-world-coords,
            disable-opening-subtractions) at 1 and at the largest thread count; on models larger
            than --peer-max-mb it is not run, and its time is extrapolated per product from the
            largest model of the same source it ran on (marked "extrapolated")
  webifc    web-ifc StreamAllMeshes in node, one thread (scripts/setup_webifc.sh installs it);
            it meshes fewer kinds and skips openings, so meshes/s and triangles/s are compared
            on the products both mesh (matched by GlobalId)
  cut       extract_meshes(path, cut_openings=True) once at the largest thread count: its time
            beside the uncut run, and the cut outcomes counted
  points    sample_point_cloud and iter_point_cloud (chunk_points 1e5) at the largest thread
            count: points/s and peak memory

    python bench/bench_meshes.py --build build --sizes 100 400
    python bench/bench_meshes.py --sizes 20 --sources ../shared/testdata/ifc/duplex.ifc --threads 1 8
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

from benchutil import best, run_json, warm

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TESTDATA = os.path.join(ROOT, "..", "shared", "testdata", "ifc")
DEFAULT_SOURCES = [os.path.join(TESTDATA, n) for n in ("AC20-FZK-Haus.ifc", "duplex.ifc")]
WEBIFC = os.path.join(HERE, ".webifc", "node_modules", "web-ifc", "web-ifc-api-node.js")

CHILD_OURS = r"""
import json, os, resource, sys, tempfile, time
cpus = int(sys.argv[3])
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:cpus]))
# extract_meshes writes its stage times to stderr as one line when this is set.
os.environ["BRENLOW_PASS_TIMINGS"] = "1"
stages_file = tempfile.TemporaryFile(mode="w+")
saved_err = os.dup(2)
os.dup2(stages_file.fileno(), 2)
import brenlow._core as core
path, job = sys.argv[1], sys.argv[2]
size = os.path.getsize(path)

def rss():
    with open("/proc/self/status") as f:
        for l in f:
            if l.startswith("VmRSS:"):
                return int(l.split()[1]) * 1024
    return 0

base = rss()  # the interpreter and the module, before the call
t0 = time.perf_counter()
if job in ("extract", "cut"):
    r = core.extract_meshes(path, cut_openings=job == "cut")
    ms = (time.perf_counter() - t0) * 1000
    out = sum(len(v) + len(i) for v, i in zip(r["vertices"], r["indices"]))
    per = {}
    for g, t in zip(r["guid"], r["triangle_count"]):
        per[g] = per.get(g, 0) + t
    res = {"meshes": len(r["guid"]), "triangles": sum(r["triangle_count"]), "products": r["products_seen"],
           "mesh_ms": r["mesh_ms"], "per": per,
           "cut": {k[13:]: v for k, v in r.items() if k.startswith("cut_openings_") and v}}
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
os.dup2(saved_err, 2)
stages_file.seek(0)
for l in stages_file.read().splitlines():
    if l.startswith("brenlow-pass-timings "):
        res["stages"] = json.loads(l.split(" ", 1)[1])
    elif l.strip():
        sys.stderr.write(l + "\n")
# Beyond the mapped model, the returned buffers and the interpreter as it was before the call.
res.update(ms=ms, peak_mb=peak / 1e6, beyond_mb=(peak - base - size - out) / 1e6)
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
  const seen = [];
  api.StreamAllMeshes(id, (mesh) => {
    meshes++;
    let t = 0;
    const g = mesh.geometries;
    for (let i = 0; i < g.size(); i++) {
      const geom = api.GetGeometry(id, g.get(i).geometryExpressID);
      t += geom.GetIndexDataSize() / 3;
      if (geom.delete) geom.delete();
    }
    tris += t;
    seen.push([mesh.expressID, t]);
  });
  const ms = performance.now() - t0;
  // GlobalIds are looked up after the clock stops.
  const per = {};
  for (const [e, t] of seen) {
    const line = api.GetLine(id, e);
    const g = line && line.GlobalId ? line.GlobalId.value : "#" + e;
    per[g] = (per[g] || 0) + t;
  }
  api.CloseModel(id);
  console.log(JSON.stringify({ ms, meshes, triangles: tris, per }));
})();
"""


# A CPU-bound reference: the same fixed work in `n` processes pinned to the first n processors.
# Its 1 -> n speed-up is what a shared machine offers at the moment: read the scaling of the pass
# against it.
CHILD_SPIN = r"""
import json, multiprocessing as mp, os, sys, time
def work(_):
    s = 0
    for i in range(2_000_000):
        s += i * i
    return s
if __name__ == "__main__":
    n = int(sys.argv[1])
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:n]))
    t = time.perf_counter()
    with mp.Pool(n) as p:
        p.map(work, range(16))
    print(json.dumps({"ms": (time.perf_counter() - t) * 1000}))
"""


def machine_ceiling(py: str, top: int) -> None:
    one = run_json([py, "-c", CHILD_SPIN, "1"])
    many = run_json([py, "-c", CHILD_SPIN, str(top)])
    if one and many:
        print(f"  reference CPU-bound work, 1 -> {top} processes: x{one['ms'] / many['ms']:.1f} "
              f"(what the machine offers now)")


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


STAGES = ["scan_ms", "entity_table_ms", "voids_ms", "styles_ms", "products_ms", "placements_ms", "jobs_ms", "stream_ms",
          "wait_ms", "consume_ms", "cut_finish_ms", "marshal_ms"]


def stage_table(runs: dict) -> None:
    """Where the best run at each thread count spent its time (ms). scan_ms is the model scan
    (entity_table_ms of it the table, the rest the unit scale); stream_ms is the meshing;
    wait_ms and consume_ms are the calling thread's share of it (waiting for the outcome due
    next, and inside the job's consumer); the rest of the call is opening the file and Python."""
    shown = [(t, r) for t, r in runs.items() if r and "stages" in r]
    if not shown:
        return
    print(f"  {'stage (ms)':<26}" + "".join(f"{f'{t} thr':>10}" for t, _ in shown))
    for key in STAGES:
        vals = [r["stages"].get(key, 0.0) for _, r in shown]
        if any(vals):
            print(f"  {key[:-3]:<26}" + "".join(f"{v:>10.1f}" for v in vals))
    print(f"  {'whole call':<26}" + "".join(f"{r['ms']:>10.1f}" for _, r in shown))
    print(f"  {'peak beyond (MB)':<26}" + "".join(f"{r['beyond_mb']:>10.0f}" for _, r in shown))


def common(a: dict, b: dict) -> tuple[dict, dict]:
    """a and b restricted to the products both mesh: meshes, triangles and the same time."""
    keys = a["per"].keys() & b["per"].keys()
    return ({"ms": a["ms"], "meshes": len(keys), "triangles": sum(a["per"][k] for k in keys)},
            {"ms": b["ms"], "meshes": len(keys), "triangles": sum(b["per"][k] for k in keys)})


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--sources", nargs="+", default=DEFAULT_SOURCES)
    ap.add_argument("--sizes", nargs="+", type=float, default=[100.0, 400.0])
    ap.add_argument("--threads", nargs="+", type=int, default=[1, 2, 4, 8])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--peer-max-mb", type=float, default=100.0)
    ap.add_argument("--peer-timeout", type=float, default=1800.0)
    ap.add_argument("--no-points", action="store_true")
    ap.add_argument("--no-cut", action="store_true")
    args = ap.parse_args()
    env_path = os.path.join(args.build, "stage")
    os.environ["PYTHONPATH"] = env_path + os.pathsep + os.environ.get("PYTHONPATH", "")
    have_webifc = os.path.exists(WEBIFC) or subprocess.run(
        ["bash", os.path.join(ROOT, "scripts", "setup_webifc.sh")]).returncode == 0
    py = sys.executable
    top = max(args.threads)
    with open("/proc/loadavg") as f:
        print(f"load average at start: {' '.join(f.read().split()[:3])} on {os.cpu_count()} processors")
    ios_per_product: dict[tuple[str, int], float] = {}  # (source, threads) -> ms per product
    for size in sorted(args.sizes):
        for source in args.sources:
            path = generate(source, size)
            warm(path)
            print(f"{os.path.basename(path)}: {os.path.getsize(path) / 1e6:.0f} MB")
            machine_ceiling(py, top)
            ours = {t: best([run_json([py, "-c", CHILD_OURS, path, "extract", str(t)]) for _ in range(args.repeat)])
                    for t in args.threads}
            machine_ceiling(py, top)
            products = next((r["products"] for r in ours.values() if r), 0)
            for t in sorted({1, top}):
                if size <= args.peer_max_mb:
                    ios = run_json([py, "-c", CHILD_IOS, path, str(t)], timeout=args.peer_timeout)
                    if ios and products:
                        ios_per_product[(source, t)] = ios["ms"] / products
                    label = f"ifcopenshell {t} thread(s)"
                elif (source, t) in ios_per_product and products:
                    ios = {"ms": ios_per_product[(source, t)] * products, "meshes": products}
                    label = f"ifcopenshell {t} (extrapolated)"
                else:
                    ios, label = None, f"ifcopenshell {t} thread(s)"
                line(label, ios)
                line(f"extract_meshes {t} thread(s)", ours.get(t), ios)
            for t in args.threads:
                line(f"extract_meshes {t} thread(s)", ours[t])
                if ours[t] and ours.get(1) and t != 1:
                    print(f"  {'':<26} scaling 1 -> {t}: x{ours[1]['ms'] / ours[t]['ms']:.1f}")
            stage_table(ours)
            if have_webifc and ours.get(1):
                w = run_json(["node", "-e", CHILD_WEBIFC, WEBIFC, path], timeout=args.peer_timeout)
                line("web-ifc 1 thread (all)", w)
                if w:
                    mine, theirs = common(ours[1], w)
                    line("web-ifc 1 thread, common", theirs)
                    line("extract_meshes 1, common", mine, theirs)
            if not args.no_cut:
                cut = run_json([py, "-c", CHILD_OURS, path, "cut", str(top)], timeout=args.peer_timeout)
                line(f"cut_openings=True {top}", cut)
                if cut:
                    stage_table({top: cut})
                if cut and ours.get(top):
                    print(f"  {'':<26} cut-mode cost x{cut['ms'] / ours[top]['ms']:.2f} of the uncut run; "
                          f"outcomes {cut['cut']}")
            if not args.no_points:
                line(f"sample_point_cloud {top}", run_json([py, "-c", CHILD_OURS, path, "sample", str(top)]))
                line(f"iter_point_cloud {top}", run_json([py, "-c", CHILD_OURS, path, "iter", str(top)]))


if __name__ == "__main__":
    main()
