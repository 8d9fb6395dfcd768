"""The IDS document of the validate_ids benchmarks: twenty specifications over the classes of the
AC20 model (and of models tiled from it), mixing every facet kind in applicability and in
requirements, every cardinality, simple values and restrictions.

    python bench/ids_bench_specs.py -o /tmp/bench.ids
"""
from __future__ import annotations

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from ids_fixtures import (R, attribute, classification, entity, ids_doc, material,  # noqa: E402
                          part_of, prop, spec)

WALLS = R(pattern="IFCWALL.*")


def bench_specs() -> list[str]:
    s = []
    s.append(spec("walls named and external", [entity(WALLS)],
                  [attribute("Name"), prop("Pset_WallCommon", "IsExternal", dtype="IFCBOOLEAN")]))
    s.append(spec("load bearing walls", [entity("IFCWALLSTANDARDCASE"),
                                         prop("Pset_WallCommon", "LoadBearing", "true")],
                  [prop("Pset_WallCommon", "ThermalTransmittance", R("double", min_inclusive="0",
                                                                      max_inclusive="5"),
                        card="optional")], card="optional"))
    s.append(spec("slab materials", [entity("IFCSLAB")],
                  [material(R(pattern=".*[Bb]eton.*|.*Concrete.*"), card="optional"),
                   classification(card="optional")]))
    s.append(spec("doors in walls", [entity("IFCDOOR")],
                  [part_of(WALLS, relation="IFCRELVOIDSELEMENT IFCRELFILLSELEMENT"),
                   attribute("OverallHeight", R("double", min_inclusive="1", max_inclusive="3000"))],
                  card="optional"))
    s.append(spec("windows tagged", [entity("IFCWINDOW")],
                  [attribute("Tag", R(pattern="[0-9A-F]+")),
                   part_of("IFCBUILDINGSTOREY", relation="IFCRELCONTAINEDINSPATIALSTRUCTURE")],
                  card="optional"))
    s.append(spec("spaces", [entity("IFCSPACE")],
                  [attribute("LongName"),
                   prop("Pset_SpaceCommon", "Reference", dtype="IFCIDENTIFIER", card="optional"),
                   material(card="prohibited")], card="optional"))
    s.append(spec("storeys", [entity("IFCBUILDINGSTOREY")],
                  [attribute("Elevation", R("double", min_inclusive="-100000")),
                   part_of("IFCBUILDING", relation="IFCRELAGGREGATES")]))
    s.append(spec("members", [entity("IFCMEMBER")],
                  [material(), part_of(R(pattern="IFCRAILING|IFCSTAIR.*"), relation="IFCRELAGGREGATES")],
                  card="optional"))
    s.append(spec("beam lengths", [entity("IFCBEAM")],
                  [prop("BaseQuantities", "Length", R("double", min_exclusive="0"), card="optional")],
                  card="optional"))
    s.append(spec("wall widths", [entity("IFCWALLSTANDARDCASE")],
                  [prop(R(pattern="Qto_.*|BaseQuantities"), "Width", R("double", min_inclusive="0.05",
                                                                       max_inclusive="1"),
                        card="optional")], card="optional"))
    s.append(spec("classified things are named", [classification()], [attribute("Name")],
                  card="optional"))
    s.append(spec("concrete things", [material(R(pattern=".*[Bb]eton.*|.*Concrete.*"))],
                  [attribute("Description", card="optional")], card="optional"))
    s.append(spec("contained elements", [part_of("IFCBUILDINGSTOREY",
                                                 relation="IFCRELCONTAINEDINSPATIALSTRUCTURE")],
                  [attribute("Name"), classification(card="optional")], card="optional"))
    s.append(spec("external walls have material", [prop("Pset_WallCommon", "IsExternal", "true")],
                  [material()], card="optional"))
    s.append(spec("windows by name", [attribute("Name", R(pattern="Fenster.*|Window.*"))],
                  [entity("IFCWINDOW")], card="optional"))
    s.append(spec("openings", [entity("IFCOPENINGELEMENT")],
                  [part_of(R(pattern="IFCWALL.*|IFCSLAB"),
                           relation="IFCRELVOIDSELEMENT IFCRELFILLSELEMENT")], card="optional"))
    s.append(spec("no proxies", [entity("IFCBUILDINGELEMENTPROXY")], card="prohibited"))
    s.append(spec("railings", [entity("IFCRAILING", R(enumeration=["HANDRAIL", "GUARDRAIL",
                                                                    "NOTDEFINED"]))],
                  [attribute("Name")], card="optional"))
    s.append(spec("floor and roof slabs", [entity("IFCSLAB", R(enumeration=["FLOOR", "ROOF"]))],
                  [prop("Pset_SlabCommon", "IsExternal", dtype="IFCBOOLEAN", card="optional")],
                  card="optional"))
    s.append(spec("tagged elements are named", [attribute("Tag")], [attribute("Name")],
                  card="optional"))
    return s


def bench_ids(title: str = "benchmark: twenty mixed specifications") -> bytes:
    return ids_doc(bench_specs(), title)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-o", "--out", required=True)
    args = ap.parse_args()
    with open(args.out, "wb") as f:
        f.write(bench_ids())


if __name__ == "__main__":
    main()
