"""The package as users meet it: exceptions that survive pickling, and the shipped type stub."""
import ast
import concurrent.futures
import copy
import glob
import inspect
import multiprocessing
import os
import pathlib
import pickle
import tomllib

import pyarrow
import pytest
from packaging.requirements import Requirement

import brenlow._core as core

LATIN1_IDS = b'<?xml version="1.0" encoding="ISO-8859-1"?><ids>\xe9</ids>'


class UserError(core.BrenlowError):
    """A subclass defined outside the module pickles by its own class, as usual."""


def raised(fn, *args):
    try:
        fn(*args)
    except BaseException as e:  # noqa: BLE001 - the exception is the value under test
        return e
    raise AssertionError("no exception")


def made(cls, *args, **attrs):
    e = cls(*args)
    for k, v in attrs.items():
        setattr(e, k, v)
    return e


def cases():
    return [
        made(core.BrenlowError, "brenlow: refusing a truncated IFC (a.ifc): cut"),
        made(core.BrenlowError, "two", "args"),
        raised(core._ids_canonical_json, b"<ids/>"),
        raised(core._ids_canonical_json, LATIN1_IDS),
        made(core.IdsUnsupportedError, "unsupported", feature="facet:x", spec_index=3),
        made(core.IdsUnitError, "needs unit", unit_type="LENGTHUNIT"),
        made(UserError, "mine", extra=[1, 2]),
    ]


def assert_same(a, b):
    assert type(b) is type(a)
    assert b.args == a.args and str(b) == str(a)
    assert b.__dict__ == a.__dict__


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_exceptions_survive_pickling(protocol):
    for e in cases():
        e.add_note("while checking")
        assert_same(e, pickle.loads(pickle.dumps(e, protocol)))
    inv = pickle.loads(pickle.dumps(cases()[2], protocol))
    assert (inv.path, inv.line) == ("/ids", 1)
    assert core.BrenlowError.__module__ == "_core"  # the classes keep their module name


def test_copy_and_refused_rebuild():
    e = cases()[4]
    assert_same(e, copy.deepcopy(e))
    with pytest.raises(ValueError):
        core._rebuild_error("OSError", ("x",))


def canonical_json_in_worker(doc):
    return core._ids_canonical_json(doc)


def test_exception_from_a_process_pool_arrives_whole():
    ctx = multiprocessing.get_context("spawn")  # no fork once the worker pool may be running
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=ctx) as pool:
        with pytest.raises(core.IdsInvalidError) as e:
            pool.submit(canonical_json_in_worker, b"<ids/>").result()
        assert (e.value.path, e.value.line) == ("/ids", 1)
        assert str(e.value).startswith("invalid IDS at /ids (line 1): ")
        with pytest.raises(core.IdsUnsupportedError) as e:
            pool.submit(canonical_json_in_worker, LATIN1_IDS).result()
        assert (e.value.feature, e.value.spec_index) == ("xml-encoding:ISO-8859-1", None)


# ---- the type stub ------------------------------------------------------------------------------

def stub_tree():
    folder = pathlib.Path(core.__file__).parent
    assert (folder / "py.typed").is_file()
    return ast.parse((folder / "_core.pyi").read_text())


def test_stub_matches_the_module():
    tree = stub_tree()
    names, funcs, classes, stub_all = set(), {}, {}, None
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            funcs[node.name] = node
        elif isinstance(node, ast.ClassDef):
            classes[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign) and node.targets[0].id == "__all__":
            stub_all = ast.literal_eval(node.value)
    assert stub_all == core.__all__
    public = names | funcs.keys() | classes.keys()
    assert public == set(core.__all__) | {"FaultException"}  # reachable by name, outside __all__

    for name, node in funcs.items():
        sig = inspect.signature(getattr(core, name))
        assert [a.arg for a in node.args.args] == list(sig.parameters), name
        optional = [p.default is not inspect.Parameter.empty for p in sig.parameters.values()]
        with_default = [False] * (len(node.args.args) - len(node.args.defaults))
        with_default += [True] * len(node.args.defaults)
        assert with_default == optional, name

    for name, node in classes.items():
        bases = [b.id if isinstance(b, ast.Name) else ast.unparse(b) for b in node.bases]
        runtime = getattr(core, name)
        if name == "PointCloudIter":
            assert hasattr(runtime, "__next__") and hasattr(runtime, "__iter__")
            continue
        assert bases == [b.__name__ for b in runtime.__bases__], name

    # The attributes the stub declares are the ones raised instances carry.
    declared = {n: {s.target.id for s in c.body if isinstance(s, ast.AnnAssign)}
                for n, c in classes.items()}
    for e in cases()[2:6]:
        assert declared[type(e).__name__] == set(e.__dict__), type(e).__name__


# ---- the pyarrow dependency -------------------------------------------------------------------

def test_pyarrow_pin_is_the_series_of_the_linked_library():
    # The build links libarrow.so.<major * 100 + minor> from pyarrow's folder: the package must
    # accept every release with that library name and no other.
    project = tomllib.loads((pathlib.Path(__file__).parent.parent / "pyproject.toml").read_text())
    req = next(Requirement(d) for d in project["project"]["dependencies"] if d.startswith("pyarrow"))
    lib = glob.glob(os.path.join(pyarrow.get_library_dirs()[0], "libarrow.so.*"))[0]
    major, minor = divmod(int(lib.rsplit(".", 1)[1]), 100)
    series = f"{major}.{minor}"
    assert all(req.specifier.contains(f"{series}.{p}") for p in (0, 1, 7, 42))
    assert not any(req.specifier.contains(v) for v in
                   (f"{major}.{minor + 1}.0", f"{major + 1}.0.0", f"{major - 1}.0.0"))
    assert req.specifier.contains(pyarrow.__version__)
