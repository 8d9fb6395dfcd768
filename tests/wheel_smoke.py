"""Smoke test of an installed wheel, run by scripts/check_wheel.sh inside a fresh virtual
environment (not collected by pytest). It checks that the package comes from that environment,
that every shared library the extension needs resolves inside it or to a library the manylinux
policy lets a wheel expect from the system, and that the readers, the IDS engine (with the ICU
regular expressions), pickling and the type information work."""
import importlib.metadata
import os
import pathlib
import pickle
import re
import subprocess
import sys
import tempfile

import brenlow
import brenlow._core as core

# What a manylinux wheel may take from the system (the policy's library list).
SYSTEM = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libpthread.so.0",
          "libdl.so.2", "librt.so.1", "libz.so.1", "libexpat.so.1", "ld-linux-x86-64.so.2",
          "linux-vdso.so.1"}

IFC = b"""ISO-10303-21;
HEADER;
FILE_DESCRIPTION((''),'2;1');
FILE_NAME('smoke.ifc','2024-01-01T00:00:00',(''),(''),'','smoke','');
FILE_SCHEMA(('IFC4'));
ENDSEC;
DATA;
#1=IFCPROJECT('0YvctVUKr0kugbFTf53O9L',$,'Smoke project',$,$,$,$,$,#2);
#2=IFCUNITASSIGNMENT((#3));
#3=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);
#10=IFCWALL('2O2Fr$t4X7Zf8NOew3FLOH',$,'W-01',$,$,$,$,$,$);
#11=IFCPROPERTYSINGLEVALUE('IsExternal',$,IFCBOOLEAN(.T.),$);
#12=IFCPROPERTYSET('1kTvXnbbzCWw8lcMd1dR4o',$,'Pset_WallCommon',$,(#11));
#13=IFCRELDEFINESBYPROPERTIES('1kTvXnbbzCWw8lcMd1dR4p',$,$,$,(#10),#12);
ENDSEC;
END-ISO-10303-21;
"""

IDS = b"""<?xml version="1.0" encoding="UTF-8"?>
<ids:ids xmlns:ids="http://standards.buildingsmart.org/IDS" xmlns:xs="http://www.w3.org/2001/XMLSchema">
<ids:info><ids:title>smoke</ids:title></ids:info>
<ids:specifications><ids:specification name="wall names" ifcVersion="IFC4">
<ids:applicability minOccurs="1" maxOccurs="unbounded"><ids:entity><ids:name><ids:simpleValue>IFCWALL</ids:simpleValue></ids:name></ids:entity></ids:applicability>
<ids:requirements><ids:attribute><ids:name><ids:simpleValue>Name</ids:simpleValue></ids:name>
<ids:value><xs:restriction base="xs:string"><xs:pattern value="\\p{Lu}-\\d{2}"/></xs:restriction></ids:value></ids:attribute></ids:requirements>
</ids:specification></ids:specifications></ids:ids>
"""


def check_location():
    prefix = pathlib.Path(sys.prefix).resolve()
    here = pathlib.Path(brenlow.__file__).resolve()
    assert prefix in here.parents, f"brenlow imported from {here}, not from {prefix}"
    folder = here.parent
    assert (folder / "py.typed").is_file() and (folder / "_core.pyi").is_file()
    requires = importlib.metadata.requires("brenlow")
    print("requires:", requires)
    assert any(r.replace(" ", "").startswith("pyarrow") and "<" in r for r in requires)


def check_libraries():
    so = pathlib.Path(core.__file__).resolve()
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    out = subprocess.run(["ldd", str(so)], capture_output=True, text=True, env=env, check=True).stdout
    prefix = pathlib.Path(sys.prefix).resolve()
    for line in out.splitlines():
        m = re.match(r"\s*(\S+)(?:\s+=>\s+(\S+))?", line)
        name, path = os.path.basename(m.group(1)), m.group(2)
        assert path != "not", f"{name} is not found: {line.strip()}"
        inside = path is not None and prefix in pathlib.Path(path).resolve().parents
        assert inside or name in SYSTEM, f"{name} comes from the build machine's system: {line.strip()}"
        print(f"  {name} -> {'wheel/venv' if inside else 'system'}")


def check_calls():
    assert brenlow.__version__ == "0.6.3" and brenlow.__all__ == core.__all__
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "smoke.ifc")
        with open(path, "wb") as f:
            f.write(IFC)
        ix = brenlow.index_ifc(path)
        assert ix["schema"] == "IFC4" and ix["project_name"] == "Smoke project", ix
        psets = brenlow.extract_psets(path)
        assert psets["guid"] == ["2O2Fr$t4X7Zf8NOew3FLOH"], psets
    report = brenlow.validate_ids(IFC, [IDS])
    assert report["specs"]["status"] == ["pass"], report["specs"]
    assert brenlow.canonical_entity_name("IFCWALL") == "IfcWall"
    try:
        brenlow._ids_canonical_json(b"<ids/>")
    except brenlow.IdsInvalidError as e:
        back = pickle.loads(pickle.dumps(e))
        assert type(back) is brenlow.IdsInvalidError and (back.path, back.line) == ("/ids", 1)
    else:
        raise AssertionError("IdsInvalidError expected")


if __name__ == "__main__":
    check_location()
    check_libraries()
    check_calls()
    print("wheel smoke test passed")
