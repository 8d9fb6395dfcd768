#!/usr/bin/env python3
"""How the whole-model calls scale from 1 to N CPUs on the two ~100 MB tiles, beside two yardsticks
measured in the same run on the same machine, and how much memory the bundle takes over the file.

For each tile (a steel model, bench/gen_steel.py tiled by bench/gen_model.py, and an office-like
tiling of a real model by bench/gen_model.py; both written once into --out) and each call
(bundle, extract_all, extract_meshes, mesh_qto), the call runs in a process of its own pinned
with taskset to CPU 0 and then to CPUs 0..N-1, best of --repeat runs each; the ratio is the time
on 1 CPU over the time on N. Beside them, the same ratio of

  spin    a C program whose N threads each spin through 1/N of a fixed amount of integer work:
          what the machine gives a perfectly parallel program right now (N when it is idle)
  memchr  the same program scanning the tile in memory with memchr, 1/N of it per thread, over
          and over (about 8 GB read in all): the ceiling for work that reads the model's bytes

so a call's ratio can be judged against what the machine offers at that moment. Two more figures
say where a call's own loss lies:

  copies  N copies of the call at once, each in a process of its own pinned to one CPU: N times
          the time of one alone over the slowest copy's. The same work, shared out with no thread
          of one process waiting for another: what memory, caches and the host leave of N CPUs for
          this call. A call far below it loses in its own threads, not in the machine.
  caller  the CPU time of the calling thread over the call's time, on N CPUs. Near 100 %, the
          call lasts as long as that thread's work (its objects, its results taken in order, its
          share of the loops): only less of that work makes it faster. On a machine that
others use, the yardsticks fall below N as well: read the calls' ratios against them, and quote the
load printed with them.

The bundle's peak is ru_maxrss of its process (the mapped model's pages included) over the file's
size: once in a fresh process, and for a process that bundles the same model a second time (the
peak then covers both calls).

    python bench/bench_cpu_scaling.py --build build
    python bench/bench_cpu_scaling.py --calls bundle --repeat 1
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

from benchutil import best, load, run_json, warm

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TESTDATA = os.path.join(ROOT, "..", "shared", "testdata", "ifc")
CALLS = ("index_ifc", "validate_ids", "extract_all", "extract_meshes", "extract_meshes_cut", "write_gltf",
         "mesh_qto", "bundle")

CHILD = r"""
import json, os, resource, shutil, sys, time
sys.path.insert(0, sys.argv[1])
import brenlow._core as core
path, call, out, times = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
if call == "validate_ids":
    sys.path.insert(0, sys.argv[6])
    from ids_bench_specs import bench_ids
    ids = bench_ids()
ms = []
for _ in range(times):
    shutil.rmtree(out, ignore_errors=True)
    c0 = time.thread_time()
    t0 = time.perf_counter()
    if call == "bundle":
        result = core.bundle(path, out)
    elif call == "index_ifc":
        result = core.index_ifc(path)
    elif call == "validate_ids":
        result = core.validate_ids(path, [ids])
    elif call == "extract_all":
        result = core.extract_all(path)
    elif call == "extract_meshes":
        result = core.extract_meshes(path)
    elif call == "extract_meshes_cut":
        result = core.extract_meshes(path, cut_openings=True)
    elif call == "write_gltf":
        result = core.write_gltf(path, out + ".glb")
    else:
        result = core.mesh_qto(path)
    ms.append((time.perf_counter() - t0) * 1000)
    if len(ms) == 1:
        caller_ms = (time.thread_time() - c0) * 1000
    # The result is let go after the call is timed, as a caller that keeps it would.
    del result
shutil.rmtree(out, ignore_errors=True)
if os.path.exists(out + ".glb"):
    os.remove(out + ".glb")
print(json.dumps({"ms": ms[0], "caller_ms": caller_ms,
                  "peak_bytes": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}))
"""

YARDSTICK_C = r"""
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char* data;
static size_t size;
static int threads;
static long spin_total = 1000000000L;
static long scans = 1;

static void* spin(void* arg) {
  (void)arg;
  volatile uint64_t x = 1;
  uint64_t v = x;
  for (long i = spin_total / threads; i > 0; --i) v = v * 6364136223846793005ULL + 1442695040888963407ULL;
  x = v;
  return NULL;
}

static void* scan(void* arg) {
  const size_t k = (size_t)(intptr_t)arg, part = size / threads;
  const size_t begin = k * part, end = k + 1 == (size_t)threads ? size : begin + part;
  size_t found = 0;
  for (long r = 0; r < scans; ++r) {
    const char* base = *(const char* volatile*)&data; /* read again: memchr is pure, and would be hoisted */
    found += memchr(base + begin, 1, end - begin) != NULL;
  }
  return (void*)(intptr_t)found;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  threads = atoi(argv[2]);
  const int is_scan = strcmp(argv[1], "memchr") == 0;
  if (is_scan) {
    FILE* f = fopen(argv[3], "rb");
    if (!f) return 1;
    fseek(f, 0, SEEK_END);
    size = (size_t)ftell(f);
    fseek(f, 0, SEEK_SET);
    char* buf = malloc(size + 1);
    if (!buf || fread(buf, 1, size, f) != size) return 1;
    fclose(f);
    for (size_t i = 0; i < size; ++i) buf[i] |= buf[i] == 1 ? 2 : 0; /* no byte 1: every scan reads it all */
    data = buf;
    scans = size ? (long)(8e9 / (double)size) + 1 : 1; /* about 8 GB read in all */
  }
  pthread_t t[256];
  if (threads < 1 || threads > 256) return 2;
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (int k = 0; k < threads; ++k) pthread_create(&t[k], NULL, is_scan ? scan : spin, (void*)(intptr_t)k);
  for (int k = 0; k < threads; ++k) pthread_join(t[k], NULL);
  clock_gettime(CLOCK_MONOTONIC, &b);
  printf("{\"ms\": %.3f}\n", (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6);
  return 0;
}
"""


def tiles(out_dir: str, size_mb: float) -> list[str]:
    """The steel tile and the office tile, generated once into out_dir."""
    os.makedirs(out_dir, exist_ok=True)
    steel_source = os.path.join(out_dir, "steel_source.ifc")
    steel = os.path.join(out_dir, f"steel_{int(size_mb)}mb.ifc")
    office = os.path.join(out_dir, f"office_{int(size_mb)}mb.ifc")
    py = sys.executable
    if not os.path.exists(steel):
        if not os.path.exists(steel_source):
            subprocess.run([py, os.path.join(HERE, "gen_steel.py"), "--products", "4000", "-o", steel_source],
                           check=True)
        subprocess.run([py, os.path.join(HERE, "gen_model.py"), "--source", steel_source, "--size-mb",
                        str(size_mb), "-o", steel], check=True)
    if not os.path.exists(office):
        subprocess.run([py, os.path.join(HERE, "gen_model.py"), "--source",
                        os.path.join(TESTDATA, "AC20-FZK-Haus.ifc"), "--size-mb", str(size_mb), "-o", office],
                       check=True)
    return [steel, office]


def pin(cpus: int, cmd: list[str]) -> list[str]:
    return ["taskset", "-c", "0" if cpus == 1 else f"0-{cpus - 1}"] + cmd


def timed(cmd: list[str], cpus: int, repeat: int) -> dict | None:
    return best([run_json(pin(cpus, cmd)) for _ in range(repeat)])


def copies(cmd: list[str], out: str, cpus: int, repeat: int) -> dict | None:
    """`cpus` copies of the call at once, copy k pinned to CPU k and writing beside `out`: the
    slowest copy's time, the best of `repeat` rounds."""
    rounds = []
    for _ in range(repeat):
        procs = []
        for k in range(cpus):
            own = [a if a != out else f"{out}_{k}" for a in cmd]
            procs.append(subprocess.Popen(["taskset", "-c", str(k)] + own, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True))
        times = []
        for p in procs:
            stdout, stderr = p.communicate()
            if p.returncode != 0:
                sys.stderr.write(stderr[-2000:])
                continue
            times.append(json.loads(stdout.strip().splitlines()[-1])["ms"])
        if len(times) == cpus:
            rounds.append({"ms": max(times)})
        # What the copies wrote goes to the disk now, not under the next measurement.
        os.sync()
    return best(rounds)


def ratio(one: dict | None, many: dict | None) -> str:
    return f"{one['ms'] / many['ms']:5.2f}" if one and many else "  n/a"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder (its stage/ is imported)")
    ap.add_argument("--tiles", nargs="*", help="models to measure (default: the steel and office tiles)")
    ap.add_argument("--size-mb", type=float, default=100.0, help="size of the generated tiles")
    ap.add_argument("--out", default=os.path.join(HERE, "out"), help="where the generated tiles are kept")
    ap.add_argument("--calls", nargs="+", default=list(CALLS), choices=CALLS)
    ap.add_argument("--cpus", type=int, default=8, help="the many-CPU side of the ratio")
    ap.add_argument("--repeat", type=int, default=3, help="runs of each measurement; the best is kept")
    args = ap.parse_args()
    if not shutil.which("taskset"):
        print("taskset is not installed: the calls cannot be pinned")
        return 1
    available = len(os.sched_getaffinity(0))
    if available < args.cpus:
        print(f"only {available} CPUs are available to this process; measuring 1 -> {available}")
        args.cpus = available
    stage = os.path.join(os.path.abspath(args.build), "stage")
    models = args.tiles or tiles(args.out, args.size_mb)
    report = {"cpus": args.cpus, "models": []}
    with tempfile.TemporaryDirectory(prefix="bench_cpu_scaling_") as tmp:
        yardstick = os.path.join(tmp, "yardstick")
        src = yardstick + ".c"
        with open(src, "w") as f:
            f.write(YARDSTICK_C)
        subprocess.run(["cc", "-O2", "-pthread", "-o", yardstick, src], check=True)
        out = os.path.join(tmp, "bundle")
        print(f"1 -> {args.cpus} CPUs, best of {args.repeat}; load at start {load()}")
        for path in models:
            warm(path)
            size = os.path.getsize(path)
            print(f"{os.path.basename(path)} ({size / 1e6:.0f} MB)")
            entry = {"model": os.path.basename(path), "bytes": size, "calls": {}}
            spin = [timed([yardstick, "spin", str(args.cpus)], c, args.repeat) for c in (1, args.cpus)]
            scan = [timed([yardstick, "memchr", str(args.cpus), path], c, args.repeat) for c in (1, args.cpus)]
            print(f"  yardsticks   spin {ratio(*spin)}   memchr {ratio(*scan)}   (load {load()})")
            entry["spin"], entry["memchr"] = spin, scan
            for call in args.calls:
                cmd = [sys.executable, "-c", CHILD, stage, path, call, out, "1", HERE]
                one, many = timed(cmd, 1, args.repeat), timed(cmd, args.cpus, args.repeat)
                side = copies(cmd, out, args.cpus, args.repeat) if one else None
                ceiling = args.cpus * one["ms"] / side["ms"] if one and side else None
                line = f"  {call:<18} {ratio(one, many)}"
                line += f"   copies {ceiling:5.2f}" if ceiling else "   copies  n/a"
                if many:
                    line += f"   caller {100 * many['caller_ms'] / many['ms']:3.0f} %"
                if one and many:
                    line += f"   ({one['ms']:8.0f} ms on 1, {many['ms']:7.0f} ms on {args.cpus})"
                if call == "bundle":
                    twice = run_json(pin(args.cpus, [sys.executable, "-c", CHILD, stage, path, call, out, "2", HERE]))
                    fresh = many["peak_bytes"] / size if many else None
                    again = twice["peak_bytes"] / size if twice else None
                    line += (f"   peak/file {fresh:.2f} fresh, {again:.2f} bundled twice" if fresh and again
                             else "   peak/file n/a")
                    entry["bundle_peak_over_file"] = {"fresh": fresh, "twice": again}
                print(line + f"   (load {load()})")
                entry["calls"][call] = {"one": one, "many": many, "copies": side, "copies_ratio": ceiling}
            parts = [entry["calls"].get(c, {}).get("many") for c in ("extract_all", "extract_meshes", "mesh_qto")]
            whole = entry["calls"].get("bundle", {}).get("many")
            if whole and all(parts):
                together = sum(p["ms"] for p in parts)
                print(f"  bundle on {args.cpus} CPUs over extract_all + extract_meshes + mesh_qto: "
                      f"{whole['ms']:.0f} / {together:.0f} ms = {whole['ms'] / together:.2f}")
            report["models"].append(entry)
    report["load"] = load()
    print(json.dumps(report))
    return 0


if __name__ == "__main__":
    sys.exit(main())
