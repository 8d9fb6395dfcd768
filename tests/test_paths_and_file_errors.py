"""Paths and file errors of every module function, as a user of the standard library expects
them: path arguments take os.PathLike as well as str, and a file that cannot be read or written
raises the OSError subclass for its error number (FileNotFoundError, IsADirectoryError,
PermissionError, ...) with errno, strerror and filename set, its message text unchanged."""
import ast
import concurrent.futures
import errno
import inspect
import json
import multiprocessing
import os
import pathlib
import pickle
import pydoc
import shutil
import subprocess
import sys

import pytest

import brenlow._core as core
from ids_fixtures import entity, ids_doc, spec
from test_package import stub_tree

HOUSE = pathlib.Path(__file__).parent.parent / "examples" / "sample_house.ifc"
WALL = "3vB2YO$MX4xv5uCqZZG05x"
IDS = ids_doc([spec("walls", [entity("IFCWALL")])])

# The message each function has always raised for a model it cannot open, given the reason.
def opened(p):
    return lambda why: f"open {p}: {why}"


def editable(p):
    return lambda why: f"open_editable {p}: {why}"


# Every function that reads a model, called with the model path `p` (any path form); `d` is a
# scratch folder for outputs.
READERS = [
    ("index_ifc", lambda p, d: core.index_ifc(p), opened),
    ("extract_psets", lambda p, d: core.extract_psets(p), opened),
    ("extract_quantities", lambda p, d: core.extract_quantities(p), opened),
    ("extract_materials", lambda p, d: core.extract_materials(p), opened),
    ("extract_classifications", lambda p, d: core.extract_classifications(p), opened),
    ("extract_all", lambda p, d: core.extract_all(p), opened),
    ("analyse_drift", lambda p, d: core.analyse_drift(p), opened),
    ("mesh_qto", lambda p, d: core.mesh_qto(p), opened),
    ("sample_point_cloud", lambda p, d: core.sample_point_cloud(p, 1.0, 1), opened),
    ("iter_point_cloud", lambda p, d: core.iter_point_cloud(p, 1.0, 1), opened),
    ("extract_meshes", lambda p, d: core.extract_meshes(p), opened),
    ("extract_mesh_one", lambda p, d: core.extract_mesh_one(p, WALL), opened),
    ("write_gltf", lambda p, d: core.write_gltf(p, d / "out.glb"), opened),
    ("bundle", lambda p, d: core.bundle(p, d / "b"), opened),
    ("subset_ifc", lambda p, d: core.subset_ifc(p, []), editable),
    ("hotswap_ifc", lambda p, d: core.hotswap_ifc(p, WALL, [[0, 0, 0]], [[0, 0, 0]]), editable),
    ("mutate_ifc", lambda p, d: core.mutate_ifc(p, []), editable),
    ("validate_ids", lambda p, d: core.validate_ids(p, [IDS]), opened),
]
READER_IDS = [r[0] for r in READERS]


def unreadable(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads any file")
    p = tmp_path / "locked.ifc"
    shutil.copyfile(HOUSE, p)
    p.chmod(0)
    return p


# What the model path names, and the class and error number it must raise.
BAD_MODELS = [
    ("missing", lambda t: t / "missing.ifc", FileNotFoundError, errno.ENOENT),
    ("directory", lambda t: t, IsADirectoryError, errno.EISDIR),
    ("unreadable", unreadable, PermissionError, errno.EACCES),
]


def assert_file_error(e, cls, code, path, text):
    assert isinstance(e, cls) and isinstance(e, OSError)
    assert (e.errno, e.strerror, e.filename) == (code, os.strerror(code), str(path))
    assert str(e) == text(f"{os.strerror(code)} (os error {code})")


@pytest.mark.parametrize("name, call, text", READERS, ids=READER_IDS)
@pytest.mark.parametrize("case, make, cls, code", BAD_MODELS, ids=[b[0] for b in BAD_MODELS])
@pytest.mark.parametrize("form", [str, pathlib.Path])
def test_a_model_that_cannot_be_read(name, call, text, case, make, cls, code, form, tmp_path):
    model = make(tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(cls) as e:
        call(form(model), out)
    assert_file_error(e.value, cls, code, model, text(model))
    assert [f for f in out.rglob("*") if not f.is_dir()] == []  # nothing written


# Every function that writes a file, called with the output path `o` (any path form).
WRITERS = [
    ("write_gltf", lambda o: core.write_gltf(HOUSE, o), "create"),
    ("subset_ifc", lambda o: core.subset_ifc(HOUSE, [], o), "write"),
    ("hotswap_ifc", lambda o: core.hotswap_ifc(HOUSE, WALL, [[0, 0, 0], [1, 0, 0], [0, 1, 0]],
                                               [[0, 1, 2]], o), "write"),
    ("mutate_ifc", lambda o: core.mutate_ifc(HOUSE, [], o), "write"),
]


@pytest.mark.parametrize("name, call, verb", WRITERS, ids=[w[0] for w in WRITERS])
def test_an_output_that_cannot_be_written(name, call, verb, tmp_path):
    missing = tmp_path / "no" / "out.ifc"
    with pytest.raises(FileNotFoundError) as e:
        call(missing)
    assert_file_error(e.value, FileNotFoundError, errno.ENOENT, missing, lambda why: f"{verb} {missing}: {why}")
    folder = tmp_path / "taken"
    folder.mkdir()
    with pytest.raises(IsADirectoryError) as e:
        call(str(folder))
    assert_file_error(e.value, IsADirectoryError, errno.EISDIR, folder, lambda why: f"{verb} {folder}: {why}")
    call(tmp_path / "good.out")
    assert (tmp_path / "good.out").is_file()


def test_bundle_and_clash_paths(tmp_path):
    # The bundle folder below a regular file cannot be made.
    blocked = tmp_path / "file" / "b"
    (tmp_path / "file").write_text("x")
    with pytest.raises(NotADirectoryError) as e:
        core.bundle(HOUSE, blocked)
    assert_file_error(e.value, NotADirectoryError, errno.ENOTDIR, blocked, lambda why: f"mkdir {blocked}: {why}")

    # A missing bundle folder is a missing file, whose name is the table clash looked for.
    absent = tmp_path / "absent"
    with pytest.raises(FileNotFoundError) as e:
        core.clash(absent)
    assert_file_error(e.value, FileNotFoundError, errno.ENOENT, absent / "instances.parquet",
                      lambda why: f"clash: substrate read: io: {why}")

    # Paths work end to end, and the results name their files as text.
    r = core.bundle(HOUSE, tmp_path / "b")
    assert r["bundle_dir"] == str(tmp_path / "b") and os.path.isfile(r["instances_parquet"])
    c = core.clash(tmp_path / "b")
    assert c["clashes_parquet"] == str(tmp_path / "b" / "clashes.parquet")
    report = core.validate_ids(HOUSE, [IDS], ifctester_json=True, json_filepath=tmp_path / "m.ifc")
    assert str(tmp_path / "m.ifc") in report["ifctester_json"][0]


# Every writer of an output, into the folder `d`, and the file in `d` that a system error on its
# output concerns. The bundle writes its representations table first.
OUTPUTS = [
    ("write_gltf", lambda d: core.write_gltf(HOUSE, d / "out.glb"), "out.glb"),
    ("mutate_ifc", lambda d: core.mutate_ifc(HOUSE, [], d / "out.ifc"), "out.ifc"),
    ("bundle", lambda d: core.bundle(HOUSE, d / "b"), "b/representations.parquet"),
    ("clash", lambda d: core.clash(d / "b"), "b/clashes.parquet"),
]


def files_in(d):
    return {str(p.relative_to(d)): p.read_bytes() for p in d.rglob("*") if p.is_file()}


@pytest.mark.parametrize("code", [errno.EROFS, errno.EPERM, errno.ENOSPC], ids=errno.errorcode.get)
@pytest.mark.parametrize("name, call, concerned", OUTPUTS, ids=[o[0] for o in OUTPUTS])
def test_a_folder_the_system_refuses_to_write_in(name, call, concerned, code, tmp_path, monkeypatch):
    # A read-only, locked or full folder: every writer raises the OSError subclass of the error
    # number, naming its file, and leaves the earlier output as it was.
    if not hasattr(core, "_inject_fault"):
        pytest.skip("needs a build with fault injection")
    core.bundle(HOUSE, tmp_path / "b")
    call(tmp_path)
    before = files_in(tmp_path)
    monkeypatch.setenv("BRENLOW_INJECT_CREATE_ERROR", str(code))
    with pytest.raises(OSError) as e:
        call(tmp_path)
    assert type(e.value).__mro__[1] is type(OSError(code, ""))
    assert (e.value.errno, e.value.strerror, e.value.filename) == (code, os.strerror(code), str(tmp_path / concerned))
    assert str(e.value).endswith(f": {os.strerror(code)} (os error {code})")
    assert files_in(tmp_path) == before


FILE_SIZE_CAPPED = """
import json, pathlib, resource, signal, sys
import brenlow._core as core
house, d = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
core.bundle(house, d / "b")
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))
seen = {}
for name, call in [("write_gltf", lambda: core.write_gltf(house, d / "out.glb")),
                   ("bundle", lambda: core.bundle(house, d / "b")),
                   ("clash", lambda: core.clash(d / "b"))]:
    try:
        call()
        seen[name] = None
    except OSError as e:
        seen[name] = [type(e).__mro__[1].__name__, e.errno, e.filename]
print(json.dumps(seen))
"""


def test_a_write_the_system_cuts_short_names_its_file(tmp_path):
    # Past the process's file size limit a write fails with EFBIG inside the file, after it was
    # created: the Parquet writers bring the number back as the GLB writer does.
    r = subprocess.run([sys.executable, "-c", FILE_SIZE_CAPPED, str(HOUSE), str(tmp_path)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    b = tmp_path / "b"
    assert json.loads(r.stdout) == {
        "write_gltf": ["OSError", errno.EFBIG, str(tmp_path / "out.glb")],
        "bundle": ["OSError", errno.EFBIG, str(b / "representations.parquet")],
        "clash": ["OSError", errno.EFBIG, str(b / "clashes.parquet")],
    }
    assert sorted(p.name for p in b.iterdir()) == ["instances.parquet", "representations.parquet", "view.sql"]


def test_a_bundle_file_the_disk_fails_to_read_is_the_os_error_naming_it(tmp_path, monkeypatch):
    # An I/O error (EIO) at each read of clash's loading in turn, over both tables of the bundle,
    # until the n-th read is past the last: each is the OSError of EIO naming the table it was
    # reading, whatever the Parquet layer was decoding then, and no report is written.
    if not hasattr(core, "_inject_fault"):
        pytest.skip("needs a build with fault injection")
    b = tmp_path / "b"
    core.bundle(HOUSE, b)
    failed = []
    for n in range(1, 10_000):
        monkeypatch.setenv("BRENLOW_INJECT_SUBSTRATE_READ_FAULT", str(n))
        try:
            core.clash(b)
            break
        except OSError as e:
            assert (type(e).__mro__[1], e.errno, e.strerror) == (OSError, errno.EIO, os.strerror(errno.EIO)), (n, e)
            assert str(e) == f"clash: substrate read: io: {os.strerror(errno.EIO)} (os error {errno.EIO})", (n, e)
            assert not (b / "clashes.parquet").exists(), n
            failed.append(e.filename)
    # Every read of instances.parquet comes before the first of representations.parquet.
    tables = [str(b / "instances.parquet"), str(b / "representations.parquet")]
    assert failed == sorted(failed) and set(failed) == set(tables), failed


class BytesPath:
    def __fspath__(self):
        return b"/no/such.ifc"


class BrokenPath:
    def __fspath__(self):
        raise KeyError("no path")


@pytest.mark.parametrize("arg, exc, text", [
    (b"x.ifc", TypeError, "'bytes' object is not an instance of 'str'"),
    (BytesPath(), TypeError, "'bytes' object is not an instance of 'str'"),
    (BrokenPath(), KeyError, "'no path'"),
    (pathlib.PurePosixPath("a\0b"), ValueError, "embedded null byte"),
])
def test_path_forms_that_are_refused(arg, exc, text):
    with pytest.raises(exc) as e:
        core.index_ifc(arg)
    assert type(e.value) is exc and str(e.value) == text
    assert e.value.__notes__ == ["while processing 'path'"]


def raise_missing(path):
    core.extract_psets(path)


def test_file_errors_survive_pickling_and_process_pools(tmp_path):
    missing = tmp_path / "missing.ifc"
    with pytest.raises(FileNotFoundError) as e:
        core.index_ifc(missing)
    e.value.add_note("while checking")
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(e.value, protocol))
        assert type(back) is type(e.value) and str(back) == str(e.value)
        assert (back.errno, back.strerror, back.filename) == (e.value.errno, e.value.strerror, e.value.filename)
        assert back.__notes__ == ["while checking"]

    ctx = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=ctx) as pool:
        with pytest.raises(FileNotFoundError) as e:
            pool.submit(raise_missing, str(missing)).result()
    assert str(e.value) == f"open {missing}: No such file or directory (os error 2)"
    assert (e.value.errno, e.value.filename) == (errno.ENOENT, str(missing))


def test_every_function_documents_what_it_returns():
    stub = {n.name: ast.get_docstring(n) for n in stub_tree().body if isinstance(n, ast.FunctionDef)}
    for name in [n for n in core.__all__ if inspect.isbuiltin(getattr(core, n))]:
        fn = getattr(core, name)
        doc = inspect.getdoc(fn)
        assert doc and "Returns" in doc, name
        shown = pydoc.render_doc(fn, renderer=pydoc.plaintext)
        assert all(line in shown for line in doc.splitlines()), name
        assert stub[name] == doc, name
