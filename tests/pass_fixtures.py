"""Models and helpers shared by the whole-model mesh pass tests."""
import os
import pickle
import subprocess
import sys

import mesh_fixtures as mf

RECT = "IFCRECTANGLEPROFILEDEF(.AREA.,$,$,{},{})"

TRUNCATED = ("ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n"
             "#1=IFCWALL('0000000000000000000W01',$,$,$,$,$,$,$,$);\n#2=IFCWALL('000"
             "\nEND-ISO-10303-21;\n")


# The cap on a child's address space, counted from what the child already holds.
CAP_HELPERS = r"""
import resource


def address_space():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024


def set_cap(cap_mb):
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + int(cap_mb) * 2**20, hard))
    return soft, hard
"""

# For child scripts: a file's digest; of a Parquet file, of its column data before the footer,
# which holds the token of the bundle call (new on every call).
BUNDLE_DIGEST = r"""
import hashlib


def digest(path):
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".parquet"):
        data = data[:len(data) - 8 - int.from_bytes(data[-8:-4], "little")]
    return hashlib.sha256(data).hexdigest()
"""

# For child scripts, put before the script (never through str.format): Ctrl-C from a forked
# process, as a terminal sends it (a thread of the child would wait for the interpreter lock that
# a call holds in some of its stretches), which says when it sent it.
SIGINT_SENDER = r"""
import os, signal, time


def send_sigint(after):
    parent = os.getpid()
    sent_r, sent_w = os.pipe()
    killer = os.fork()
    if killer == 0:
        time.sleep(after)
        os.write(sent_w, repr(time.monotonic()).encode())
        os.kill(parent, signal.SIGINT)
        os._exit(0)
    os.close(sent_w)
    return killer, sent_r


def sent_at(sender):
    # When the signal was sent (time.monotonic()), once the sender has ended.
    killer, sent_r = sender
    os.waitpid(killer, 0)
    sent = float(os.read(sent_r, 64))
    os.close(sent_r)
    return sent
"""

# Every module function, once, as a script's table of calls by name: the script defines MODEL (a
# small model whose walls are cut by the mesh library), WALL (a wall's GlobalId), IDS (an IDS
# document's bytes), BUNDLE (a bundle of MODEL) and output(name) (a path of its own for an output).
EVERY_FUNCTION_CALLS = r"""
CALLS = {
    "index_ifc": lambda: core.index_ifc(MODEL),
    "product_types": lambda: core.product_types(),
    "canonical_entity_name": lambda: core.canonical_entity_name("IFCWALL"),
    "extract_psets": lambda: core.extract_psets(MODEL),
    "extract_quantities": lambda: core.extract_quantities(MODEL),
    "extract_materials": lambda: core.extract_materials(MODEL),
    "extract_classifications": lambda: core.extract_classifications(MODEL),
    "extract_all": lambda: core.extract_all(MODEL),
    "analyse_drift": lambda: core.analyse_drift(MODEL),
    "mesh_qto": lambda: core.mesh_qto(MODEL, cut_openings=True),
    "sample_point_cloud": lambda: core.sample_point_cloud(MODEL, 5.0, 7),
    "iter_point_cloud": lambda: list(core.iter_point_cloud(MODEL, 5.0, 7, chunk_points=500)),
    "extract_meshes": lambda: core.extract_meshes(MODEL, cut_openings=True),
    "extract_mesh_one": lambda: core.extract_mesh_one(MODEL, WALL, cut_openings=True),
    "write_gltf": lambda: core.write_gltf(MODEL, output("house.glb"), cut_openings=True),
    "bundle": lambda: core.bundle(MODEL, output("bundle")),
    "clash": lambda: core.clash(BUNDLE, 0.01, write_parquet=False),
    "subset_ifc": lambda: core.subset_ifc(MODEL, [WALL], output("subset.ifc")),
    "mutate_ifc": lambda: core.mutate_ifc(MODEL, [{"op": "rename", "guid": WALL, "name": "x"}]),
    "hotswap_ifc": lambda: core.hotswap_ifc(MODEL, WALL, [[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]]),
    "validate_ids": lambda: core.validate_ids(MODEL, [IDS]),
    "_ids_canonical_json": lambda: core._ids_canonical_json(IDS),
}
"""

# For child scripts: `reap` waits up to `seconds` for the child `pid`, and kills it when it has not ended
# by then, after printing its native stacks (through gdb, where installed) to stderr; its exit
# code, or "hung".
REAP = r"""
import os, shutil, signal, subprocess, sys, time


def reap(pid, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.002)
    if shutil.which("gdb"):
        stacks = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 30"],
                                capture_output=True, text=True, timeout=120).stdout
        print(f"child {pid} hung {seconds} s:\n{stacks[-6000:]}", file=sys.stderr, flush=True)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"


def in_child(work):
    # Forks a child that runs `work` and exits, with 0 where it returned; the child's pid.
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            work()
            code = 0
        finally:
            os._exit(code)
    return pid
"""


def boxes(n, length="m", dx=1.0, x0=0.0, size=(0.5, 0.5), depth=0.25):
    """n proxies, each a box extruded from one shared profile, placed along x."""
    m = mf.Model(length)
    prof = m.add(RECT.format(*size))
    for k in range(n):
        m.extruded_proxy(f"B{k:04d}", prof, x=x0 + k * dx, depth=depth)
    return m


def run_isolated(code, cpus=None, env=None, timeout=600):
    """Runs `code` in a fresh interpreter (pinned to `cpus` when given) and returns what it
    pickles to stdout as `result`."""
    pre = f"import os; os.sched_setaffinity(0, {set(cpus)!r})\n" if cpus else ""
    script = pre + "import pickle, sys\nimport brenlow._core as core\n" + code + \
        "\nsys.stdout.buffer.write(pickle.dumps(result))\n"
    full_env = dict(os.environ)
    full_env.update(env or {})
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=timeout, env=full_env)
    assert r.returncode == 0, r.stderr.decode()[-3000:]
    return pickle.loads(r.stdout)


# A script for run_isolated: `call` defines call(), which returns the call's output as bytes; the
# call is run whole, its steps counted by core.<counter>(), then again with Ctrl-C armed by
# core.<arm>(<at>) (a text, which may use `begun` and `full`). Its result: the steps of a whole
# call, those run by the interrupted one, whether KeyboardInterrupt was raised, and whether the
# call after the stop gives the bytes it gave before.
CTRL_C_AT_A_STEP = r"""
import hashlib, signal
{call}
first = hashlib.sha256(call()).hexdigest()
begun = core.{counter}()
call()
full = core.{counter}() - begun
armed = [False]

def interrupted(signum, frame):  # raises only while the call runs
    if armed[0]:
        armed[0] = False
        raise KeyboardInterrupt

signal.signal(signal.SIGINT, interrupted)
begun = core.{counter}()
core.{arm}({at})
raised = False
armed[0] = True
try:
    call()
except KeyboardInterrupt:
    raised = True
armed[0] = False
done = core.{counter}() - begun
core.{arm}(0)
result = (full, done, raised, first == hashlib.sha256(call()).hexdigest())
"""


def ctrl_c_at_a_step(call, counter, arm, at):
    return CTRL_C_AT_A_STEP.format(call=call, counter=counter, arm=arm, at=at)


def without_timings(d):
    return {k: v for k, v in d.items() if not k.endswith("_ms")}
