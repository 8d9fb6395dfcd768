"""The module itself: names, exception classes, argument binding and the fault guard."""
import inspect
import pathlib
import threading

import pytest

import brenlow
import brenlow._core as core

ALL = [
    "BrenlowError", "index_ifc", "product_types", "canonical_entity_name", "extract_psets",
    "extract_quantities", "extract_materials", "extract_classifications", "extract_all",
    "analyse_drift", "mesh_qto", "sample_point_cloud", "iter_point_cloud", "PointCloudIter",
    "extract_meshes", "extract_mesh_one", "write_gltf", "bundle", "clash", "subset_ifc",
    "hotswap_ifc", "mutate_ifc", "IdsInvalidError", "IdsUnsupportedError", "IdsUnitError",
    "validate_ids", "_ids_canonical_json", "__version__",
]


def test_names_version_and_classes():
    assert core.__all__ == ALL
    assert core.__version__ == "0.6.3" == brenlow.__version__
    assert core.BrenlowError.__module__ == "_core"
    assert issubclass(core.BrenlowError, Exception)
    for cls in (core.IdsInvalidError, core.IdsUnsupportedError, core.IdsUnitError):
        assert cls.__bases__ == (core.BrenlowError,)
        assert cls.__doc__ is None
    assert core.PointCloudIter.__module__ == "builtins"
    with pytest.raises(TypeError):
        core.PointCloudIter()
    with pytest.raises(TypeError):
        type("Sub", (core.PointCloudIter,), {})


def test_signatures_come_from_the_doc_strings():
    assert list(inspect.signature(core.index_ifc).parameters) == ["path"]
    v = inspect.signature(core.validate_ids).parameters
    assert v["json_date"].default is Ellipsis and v["on_unsupported"].default == "raise"
    c = inspect.signature(core.clash).parameters
    assert [c[n].default for n in ("include_classes", "exclude_self_class", "reference_only")] == [...] * 3
    assert str(inspect.signature(core.extract_meshes)) == \
        "(path, cut_openings=False, keep_cutters=False, frame='world')"
    assert str(inspect.signature(core.product_types)) == "()"
    for name in ALL:
        obj = getattr(core, name)
        if callable(obj) and not isinstance(obj, type):
            assert obj.__module__ == "brenlow._core"
            assert obj.__text_signature__.startswith("(")


@pytest.mark.parametrize("call, message", [
    (lambda: core.index_ifc(), "index_ifc() missing 1 required positional argument: 'path'"),
    (lambda: core.index_ifc("a", "b"), "index_ifc() takes 1 positional arguments but 2 were given"),
    (lambda: core.mesh_qto("a", False, 1),
     "mesh_qto() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: core.write_gltf("a", "b", False, True, 5),
     "write_gltf() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda: core.index_ifc("a", path="b"), "index_ifc() got multiple values for argument 'path'"),
    (lambda: core.index_ifc(paht="a"), "index_ifc() got an unexpected keyword argument 'paht'"),
    (lambda: core.extract_mesh_one(),
     "extract_mesh_one() missing 2 required positional arguments: 'path' and 'guid'"),
    (lambda: core.hotswap_ifc(),
     "hotswap_ifc() missing 4 required positional arguments: 'path', 'guid', 'vertices', and 'triangles'"),
    (lambda: core.write_gltf("a"), "write_gltf() missing 1 required positional argument: 'out_path'"),
    (lambda: core.canonical_entity_name(token="a", x=1),
     "canonical_entity_name() got an unexpected keyword argument 'x'"),
])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


@pytest.mark.parametrize("call, exc, message, param", [
    (lambda: core.index_ifc(123), TypeError, "'int' object is not an instance of 'str'", "path"),
    (lambda: core.index_ifc(None), TypeError, "'None' is not an instance of 'str'", "path"),
    (lambda: core.index_ifc(b"x.ifc"), TypeError, "'bytes' object is not an instance of 'str'", "path"),
    (lambda: core.mesh_qto("x", 1), TypeError, "'int' object is not an instance of 'bool'", "cut_openings"),
    (lambda: core.sample_point_cloud("x", 1.0, -1), OverflowError, None, "seed"),
    (lambda: core.sample_point_cloud("x", 1.0, 2**64), OverflowError, None, "seed"),
    (lambda: core.sample_point_cloud("x", 1.0, 7.0), TypeError, None, "seed"),
    (lambda: core.sample_point_cloud("x", "a", 1), TypeError, None, "per_m2"),
    (lambda: core.clash("b", include_classes="IfcWall"), TypeError, None, "include_classes"),
    (lambda: core.clash("b", reference_only=5), TypeError,
     "'int' object is not an instance of 'Sequence'", "reference_only"),
    (lambda: core.clash("b", exclude_self_class=["a", 3]), TypeError,
     "'int' object is not an instance of 'str'", "exclude_self_class"),
    (lambda: core.bundle("x", 5), TypeError, "'int' object is not an instance of 'str'", "out_dir"),
    (lambda: core.canonical_entity_name("\ud800"), UnicodeEncodeError, None, "token"),
    (lambda: core._ids_canonical_json("<ids/>"), TypeError, None, "ids"),
    (lambda: core._ids_canonical_json([1, 256]), OverflowError, None, "ids"),
    (lambda: core.validate_ids("m.ifc", "x"), TypeError, None, "ids_list"),
])
def test_conversion_errors_carry_the_parameter_note(call, exc, message, param):
    with pytest.raises(exc) as e:
        call()
    assert type(e.value) is exc
    if message is not None:
        assert str(e.value) == message
    assert e.value.__notes__ == [f"while processing '{param}'"]


# Every path parameter of every function, with the path under test cut by a NUL byte (`bad`).
NUL_PATH_CALLS = [
    ("path", lambda i, o, bad: core.index_ifc(bad(i))),
    ("path", lambda i, o, bad: core.extract_psets(bad(i))),
    ("path", lambda i, o, bad: core.extract_quantities(bad(i))),
    ("path", lambda i, o, bad: core.extract_materials(bad(i))),
    ("path", lambda i, o, bad: core.extract_classifications(bad(i))),
    ("path", lambda i, o, bad: core.extract_all(bad(i))),
    ("path", lambda i, o, bad: core.analyse_drift(bad(i))),
    ("path", lambda i, o, bad: core.mesh_qto(bad(i))),
    ("path", lambda i, o, bad: core.sample_point_cloud(bad(i), 1.0, 1)),
    ("path", lambda i, o, bad: core.iter_point_cloud(bad(i), 1.0, 1)),
    ("path", lambda i, o, bad: core.extract_meshes(bad(i))),
    ("path", lambda i, o, bad: core.extract_mesh_one(bad(i), "g")),
    ("path", lambda i, o, bad: core.write_gltf(bad(i), o)),
    ("out_path", lambda i, o, bad: core.write_gltf(i, bad(o))),
    ("ifc_path", lambda i, o, bad: core.bundle(bad(i))),
    ("out_dir", lambda i, o, bad: core.bundle(i, bad(o))),
    ("bundle_dir", lambda i, o, bad: core.clash(bad(o))),
    ("path", lambda i, o, bad: core.subset_ifc(bad(i), [])),
    ("out_path", lambda i, o, bad: core.subset_ifc(i, [], bad(o))),
    ("path", lambda i, o, bad: core.hotswap_ifc(bad(i), "g", [], [])),
    ("out_path", lambda i, o, bad: core.hotswap_ifc(i, "g", [], [], bad(o))),
    ("path", lambda i, o, bad: core.mutate_ifc(bad(i), [])),
    ("out_path", lambda i, o, bad: core.mutate_ifc(i, [], bad(o))),
    ("ifc", lambda i, o, bad: core.validate_ids(bad(i), [b"<ids/>"])),
    ("ifc", lambda i, o, bad: core.validate_ids(pathlib.Path(bad(i)), [b"<ids/>"])),
]


@pytest.mark.parametrize("param, call", NUL_PATH_CALLS)
def test_paths_with_a_nul_byte_are_refused_before_the_file_system_sees_them(param, call, tmp_path):
    model = tmp_path / "m.ifc"
    model.write_bytes(b"ISO-10303-21;HEADER;ENDSEC;DATA;ENDSEC;END-ISO-10303-21;")
    with pytest.raises(ValueError) as e:
        call(str(model), str(tmp_path / "out.ifc"), lambda p: p + "\0.bak")
    assert str(e.value) == "embedded null byte"
    assert e.value.__notes__ == [f"while processing '{param}'"]
    assert [p.name for p in tmp_path.iterdir()] == ["m.ifc"]


def test_accepted_argument_forms_reach_the_body():
    np = pytest.importorskip("numpy")
    # An integer per_m2 converts; the call gets as far as opening the file.
    with pytest.raises(OSError, match=r"^open x: "):
        core.sample_point_cloud("x", 2, 7)
    with pytest.raises(OSError, match=r"^open x: "):
        core.mesh_qto("x", np.bool_(True))


@pytest.mark.parametrize("frame, cut, message", [
    ("World", False, 'unknown frame "World"; choose "world" or "local"'),
    (" world", False, 'unknown frame " world"; choose "world" or "local"'),
    ('a"b\\\t\x01', False, 'unknown frame "a\\"b\\\\\\t\\u{1}"; choose "world" or "local"'),
    ("", False, 'unknown frame ""; choose "world" or "local"'),
])
def test_frame_is_checked_before_the_file_is_opened(frame, cut, message):
    with pytest.raises(ValueError) as e:
        core.extract_meshes("/no/such/file.ifc", cut, False, frame)
    assert str(e.value) == message


def test_local_frame_refuses_cut_openings():
    with pytest.raises(ValueError) as e:
        core.extract_mesh_one("/no/such.ifc", "g", cut_openings=True, frame="local")
    assert len(str(e.value).encode()) == 229


def test_validate_ids_argument_checks():
    with pytest.raises(ValueError, match=r"^on_unsupported must be 'raise' or 'mark', got \"Raise\"$"):
        core.validate_ids(b"", [b"<ids/>"], on_unsupported="Raise")
    with pytest.raises(ValueError, match="^validate_ids: no IDS documents given$"):
        core.validate_ids(b"", [])
    with pytest.raises(TypeError, match=r"^validate_ids: ifc must be a path \(str / os.PathLike\) or bytes$"):
        core.validate_ids(5, [b"<ids/>"])
    with pytest.raises(core.BrenlowError, match="^chunk_points must be > 0$"):
        core.iter_point_cloud("/no/such.ifc", 1.0, 1, 0)


def test_name_lookups():
    cases = {
        "IFCCSHAPEPROFILEDEF": "IfcCShapeProfileDef",
        "IFCWALL": "IfcWall",
        "IFCALIGNMENTCANT": "IfcAlignmentCant",
        "IfcWall": "IfcWall",
        "ifcwall": "ifcwall",
        "IFCMYVENDORTHING": "IFCMYVENDORTHING",
        "": "",
    }
    for token, expected in cases.items():
        assert core.canonical_entity_name(token) == expected
    with pytest.raises(TypeError):
        core.canonical_entity_name(b"IFCWALL")
    types = core.product_types()
    assert len(types) == 206 and types[0] == "IfcActuator" and types[-1] == "IfcWindowStandardCase"
    assert "IfcSpace" not in types
    assert types.index("IfcElectricalElement") < types.index("IfcElectricAppliance")
    again = core.product_types()
    assert again == types and again is not types
    with pytest.raises(TypeError):
        core.product_types(1)


needs_injection = pytest.mark.skipif(not hasattr(core, "_inject_fault"),
                                     reason="built without fault injection")


@needs_injection
@pytest.mark.parametrize("mode, tail", [(1, "injected fault for testing"), (2, "<non-string panic payload>")])
def test_internal_fault_becomes_brenlow_error(mode, tail):
    for call in (core.product_types, lambda: core.canonical_entity_name("IFCWALL"),
                 lambda: core.index_ifc("/no/such.ifc")):
        core._inject_fault(mode)
        with pytest.raises(core.BrenlowError) as e:
            call()
        assert str(e.value).startswith("brenlow ") and str(e.value).endswith(": " + tail)
    assert core.canonical_entity_name("IFCWALL") == "IfcWall"  # one fault, then back to normal


@needs_injection
def test_exhausted_memory_is_memory_error_naming_the_call(tmp_path):
    model = tmp_path / "m.ifc"
    model.write_bytes(b"ISO-10303-21;HEADER;ENDSEC;DATA;ENDSEC;END-ISO-10303-21;")
    for name, call in [("product_types()", core.product_types),
                       ("index_ifc()", lambda: core.index_ifc(str(model))),
                       ("extract_all()", lambda: core.extract_all(str(model))),
                       ("clash()", lambda: core.clash(str(tmp_path)))]:
        core._inject_fault(4)
        with pytest.raises(MemoryError) as e:
            call()
        assert str(e.value) == f"out of memory in {name}"
    assert core.index_ifc(str(model))["schema"] == ""  # back to normal


@needs_injection
def test_fault_outside_the_guard_is_not_an_exception():
    core._inject_fault(3)
    with pytest.raises(core.FaultException) as e:  # reachable by name, to be caught
        core.canonical_entity_name("IFCWALL")
    assert not isinstance(e.value, Exception)
    assert type(e.value).__name__ == "FaultException"


def test_concurrent_first_use_of_name_tables():
    results = []
    threads = [threading.Thread(target=lambda: results.append(core.canonical_entity_name("IFCWALL")))
               for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == ["IfcWall"] * 8
