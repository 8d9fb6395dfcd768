#!/usr/bin/env python3
"""Generate brenlow's schema name tables from the IFC EXPRESS schemas.

Reads IFC2X3.exp, IFC4.exp and IFC4X3.exp and writes, into core/src/generated/:

  entity_names.inc   (KEY, Spelling) for every entity of the three schemas, sorted by key
  type_names.inc     (KEY, Spelling) for every defined type and enumeration, sorted by key
  product_types.inc  the product keywords the model index scan treats as products
  tag_index.inc      (KEY, position) for the products that have a Tag attribute
  predefined_type_index.inc  (KEY, {IFC2X3, IFC4, IFC4X3}) the 0-based position of the
                     PredefinedType attribute of every entity that has one in some schema, -1
                     where that schema's entity has none
  material_subtypes.inc  (KEY, PARENT) for every subtype of a material record the material
                     graph reads, with the nearest of those records it inherits from
  rooted_entities.inc  the entities that have a GlobalId: IfcRoot and its subtypes. An entity is
                     rooted in every schema that declares it or in none (the script refuses the
                     schemas otherwise), so the table holds for a model of any of them

The product list is a design decision, not something the schemas say, so it is kept here and
only checked against the schemas. Everything else is derived. The output depends on nothing but
the schema files: running the script twice gives byte-identical files.

Usage: gen_schema_tables.py [SCHEMA_DIR] [--out DIR]
  SCHEMA_DIR defaults to ../shared/schemas next to the repository, DIR to core/src/generated.
"""

from __future__ import annotations

import argparse
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
DEFAULT_SCHEMAS = REPO.parent / "shared" / "schemas"
DEFAULT_OUT = REPO / "core" / "src" / "generated"

SCHEMA_FILES = ("IFC2X3.exp", "IFC4.exp", "IFC4X3.exp")
GENERATOR = "tools/gen_schema_tables.py"

# The entities the index scan reports as products (upper-case keywords, sorted by byte value).
# Spatial structure (project, site, building, storey, space) is deliberately absent: the scan
# gives those their own record classes.
PRODUCT_TYPES = """
    IFCACTUATOR IFCAIRTERMINAL IFCAIRTERMINALBOX IFCAIRTOAIRHEATRECOVERY IFCALARM IFCALIGNMENT
    IFCALIGNMENTCANT IFCALIGNMENTHORIZONTAL IFCALIGNMENTSEGMENT IFCALIGNMENTVERTICAL
    IFCANNOTATION IFCAUDIOVISUALAPPLIANCE IFCBEAM IFCBEAMSTANDARDCASE IFCBEARING IFCBOILER
    IFCBOREHOLE IFCBRIDGE IFCBRIDGEPART IFCBUILDINGELEMENTPART IFCBUILDINGELEMENTPROXY
    IFCBUILTELEMENT IFCBURNER IFCCABLECARRIERFITTING IFCCABLECARRIERSEGMENT IFCCABLEFITTING
    IFCCABLESEGMENT IFCCAISSONFOUNDATION IFCCHAMFEREDGEFEATURE IFCCHILLER IFCCHIMNEY
    IFCCIVILELEMENT IFCCOIL IFCCOLUMN IFCCOLUMNSTANDARDCASE IFCCOMMUNICATIONSAPPLIANCE
    IFCCOMPRESSOR IFCCONDENSER IFCCONTROLLER IFCCONVEYORSEGMENT IFCCOOLEDBEAM IFCCOOLINGTOWER
    IFCCOURSE IFCCOVERING IFCCURTAINWALL IFCDAMPER IFCDEEPFOUNDATION IFCDISCRETEACCESSORY
    IFCDISTRIBUTIONBOARD IFCDISTRIBUTIONCHAMBERELEMENT IFCDISTRIBUTIONCONTROLELEMENT
    IFCDISTRIBUTIONELEMENT IFCDISTRIBUTIONFLOWELEMENT IFCDISTRIBUTIONPORT IFCDOOR
    IFCDOORSTANDARDCASE IFCDUCTFITTING IFCDUCTSEGMENT IFCDUCTSILENCER IFCEARTHWORKSCUT
    IFCEARTHWORKSELEMENT IFCEARTHWORKSFILL IFCELECTRICALELEMENT IFCELECTRICAPPLIANCE
    IFCELECTRICDISTRIBUTIONBOARD IFCELECTRICDISTRIBUTIONPOINT IFCELECTRICFLOWSTORAGEDEVICE
    IFCELECTRICFLOWTREATMENTDEVICE IFCELECTRICGENERATOR IFCELECTRICMOTOR IFCELECTRICTIMECONTROL
    IFCELEMENTASSEMBLY IFCENERGYCONVERSIONDEVICE IFCENGINE IFCEQUIPMENTELEMENT
    IFCEVAPORATIVECOOLER IFCEVAPORATOR IFCEXTERNALSPATIALELEMENT IFCFACILITY
    IFCFACILITYPARTCOMMON IFCFAN IFCFASTENER IFCFILTER IFCFIRESUPPRESSIONTERMINAL
    IFCFLOWCONTROLLER IFCFLOWFITTING IFCFLOWINSTRUMENT IFCFLOWMETER IFCFLOWMOVINGDEVICE
    IFCFLOWSEGMENT IFCFLOWSTORAGEDEVICE IFCFLOWTERMINAL IFCFLOWTREATMENTDEVICE IFCFOOTING
    IFCFURNISHINGELEMENT IFCFURNITURE IFCGEOGRAPHICELEMENT IFCGEOMODEL IFCGEOSLICE
    IFCGEOTECHNICALSTRATUM IFCGRID IFCHEATEXCHANGER IFCHUMIDIFIER IFCIMPACTPROTECTIONDEVICE
    IFCINTERCEPTOR IFCJUNCTIONBOX IFCKERB IFCLAMP IFCLIGHTFIXTURE IFCLINEARELEMENT
    IFCLINEARPOSITIONINGELEMENT IFCLIQUIDTERMINAL IFCMARINEFACILITY IFCMARINEPART
    IFCMECHANICALFASTENER IFCMEDICALDEVICE IFCMEMBER IFCMEMBERSTANDARDCASE
    IFCMOBILETELECOMMUNICATIONSAPPLIANCE IFCMOORINGDEVICE IFCMOTORCONNECTION
    IFCNAVIGATIONELEMENT IFCOPENINGELEMENT IFCOPENINGSTANDARDCASE IFCOUTLET IFCPAVEMENT IFCPILE
    IFCPIPEFITTING IFCPIPESEGMENT IFCPLATE IFCPLATESTANDARDCASE IFCPROJECTIONELEMENT
    IFCPROTECTIVEDEVICE IFCPROTECTIVEDEVICETRIPPINGUNIT IFCPROXY IFCPUMP IFCRAIL IFCRAILING
    IFCRAILWAY IFCRAILWAYPART IFCRAMP IFCRAMPFLIGHT IFCREFERENT IFCREINFORCEDSOIL
    IFCREINFORCINGBAR IFCREINFORCINGMESH IFCROAD IFCROADPART IFCROOF IFCROUNDEDEDGEFEATURE
    IFCSANITARYTERMINAL IFCSENSOR IFCSHADINGDEVICE IFCSIGN IFCSIGNAL IFCSLAB
    IFCSLABELEMENTEDCASE IFCSLABSTANDARDCASE IFCSOLARDEVICE IFCSPACEHEATER IFCSPATIALZONE
    IFCSTACKTERMINAL IFCSTAIR IFCSTAIRFLIGHT IFCSTRUCTURALCURVEACTION
    IFCSTRUCTURALCURVECONNECTION IFCSTRUCTURALCURVEMEMBER IFCSTRUCTURALCURVEMEMBERVARYING
    IFCSTRUCTURALCURVEREACTION IFCSTRUCTURALLINEARACTION IFCSTRUCTURALLINEARACTIONVARYING
    IFCSTRUCTURALPLANARACTION IFCSTRUCTURALPLANARACTIONVARYING IFCSTRUCTURALPOINTACTION
    IFCSTRUCTURALPOINTCONNECTION IFCSTRUCTURALPOINTREACTION IFCSTRUCTURALSURFACEACTION
    IFCSTRUCTURALSURFACECONNECTION IFCSTRUCTURALSURFACEMEMBER IFCSTRUCTURALSURFACEMEMBERVARYING
    IFCSTRUCTURALSURFACEREACTION IFCSURFACEFEATURE IFCSWITCHINGDEVICE IFCSYSTEMFURNITUREELEMENT
    IFCTANK IFCTENDON IFCTENDONANCHOR IFCTENDONCONDUIT IFCTRACKELEMENT IFCTRANSFORMER
    IFCTRANSPORTELEMENT IFCTUBEBUNDLE IFCUNITARYCONTROLELEMENT IFCUNITARYEQUIPMENT IFCVALVE
    IFCVEHICLE IFCVIBRATIONDAMPER IFCVIBRATIONISOLATOR IFCVIRTUALELEMENT IFCVOIDINGFEATURE
    IFCWALL IFCWALLELEMENTEDCASE IFCWALLSTANDARDCASE IFCWASTETERMINAL IFCWINDOW
    IFCWINDOWSTANDARDCASE
""".split()


# The material records the material graph reads by their own keyword. A subtype of one of them
# (IfcMaterialLayerWithOffsets, ...) keeps its parent's leading attributes and is read as that
# parent; the subtypes are derived from the schemas.
MATERIAL_RECORDS = """
    IfcMaterial IfcMaterialList IfcMaterialLayer IfcMaterialLayerSet IfcMaterialProfile
    IfcMaterialProfileSet IfcMaterialConstituent IfcMaterialConstituentSet
    IfcMaterialLayerSetUsage IfcMaterialProfileSetUsage
""".split()


class SchemaError(Exception):
    pass


@dataclass
class Entity:
    name: str
    supertype: str | None
    attributes: list[str] = field(default_factory=list)  # explicit attributes declared here


@dataclass
class Schema:
    file: str
    entities: dict[str, Entity]
    types: dict[str, str]  # name -> "enumeration" | "select" | "defined"


_BLOCK_COMMENT = re.compile(r"\(\*.*?\*\)", re.S)
_LINE_COMMENT = re.compile(r"--[^\n]*")
_ENTITY = re.compile(r"^ENTITY\s+(\w+)(.*?)^END_ENTITY\s*;", re.M | re.S)
_SUBTYPE = re.compile(r"\bSUBTYPE\s+OF\s*\(\s*(\w+)\s*\)")
_SECTION = re.compile(r"^\s*(?:DERIVE|INVERSE|UNIQUE|WHERE)\b", re.M)
_TYPE = re.compile(r"^TYPE\s+(\w+)\s*=\s*(.*?);", re.M | re.S)
_NAME = re.compile(r"^\w+$")


def read_schema(path: Path) -> Schema:
    text = path.read_bytes().decode("ascii").replace("\r\n", "\n")
    text = _BLOCK_COMMENT.sub(" ", text)
    text = _LINE_COMMENT.sub("", text)

    entities: dict[str, Entity] = {}
    for m in _ENTITY.finditer(text):
        name, body = m.group(1), m.group(2)
        # The header (ABSTRACT / SUPERTYPE OF / SUBTYPE OF) ends at the first ';'. The explicit
        # attributes follow, up to the first DERIVE, INVERSE, UNIQUE or WHERE section.
        header, _, rest = body.partition(";")
        sub = _SUBTYPE.search(header)
        section = _SECTION.search(rest)
        explicit = rest[: section.start()] if section else rest
        attributes: list[str] = []
        for statement in explicit.split(";"):
            statement = statement.strip()
            if not statement:
                continue
            names = statement.split(":", 1)[0].strip()
            if names.startswith("SELF\\"):
                continue  # a redeclaration of an inherited attribute takes no new position
            for attr in names.split(","):
                attr = attr.strip()
                if not _NAME.match(attr):
                    raise SchemaError(f"{path.name}: unreadable attribute {attr!r} in {name}")
                attributes.append(attr)
        if name in entities:
            raise SchemaError(f"{path.name}: entity {name} declared twice")
        entities[name] = Entity(name, sub.group(1) if sub else None, attributes)

    types: dict[str, str] = {}
    for m in _TYPE.finditer(text):
        underlying = m.group(2).lstrip()
        if underlying.startswith("ENUMERATION"):
            kind = "enumeration"
        elif underlying.startswith("SELECT"):
            kind = "select"
        else:
            kind = "defined"
        types[m.group(1)] = kind

    if not entities:
        raise SchemaError(f"{path.name}: no entities found")
    return Schema(path.name, entities, types)


def all_attributes(schema: Schema, name: str) -> list[str]:
    """Explicit attributes of an entity in STEP order: the supertypes' first."""
    chain: list[Entity] = []
    current: str | None = name
    while current is not None:
        entity = schema.entities.get(current)
        if entity is None:
            raise SchemaError(f"{schema.file}: unknown supertype {current}")
        if entity in chain or len(chain) > 64:
            raise SchemaError(f"{schema.file}: supertype cycle at {name}")
        chain.append(entity)
        current = entity.supertype
    attributes: list[str] = []
    for entity in reversed(chain):
        attributes.extend(entity.attributes)
    return attributes


def spelling_table(names: list[tuple[str, str]], what: str) -> dict[str, str]:
    """Maps KEY -> Spelling, refusing two spellings of one key."""
    table: dict[str, str] = {}
    for origin, name in names:
        key = name.upper()
        seen = table.setdefault(key, name)
        if seen != name:
            raise SchemaError(f"{what} {key} is spelled both {seen} and {name} ({origin})")
    return table


def entity_names(schemas: list[Schema]) -> dict[str, str]:
    return spelling_table(
        [(s.file, name) for s in schemas for name in s.entities], "entity")


def type_names(schemas: list[Schema]) -> dict[str, str]:
    # Defined types and enumerations: the types a STEP value can be written as (SELECT types
    # never appear as a value's keyword).
    return spelling_table(
        [(s.file, name) for s in schemas for name, kind in s.types.items() if kind != "select"],
        "type")


def tag_positions(schemas: list[Schema], products: list[str]) -> dict[str, int]:
    tags: dict[str, int] = {}
    for key in products:
        positions: set[int] = set()
        for schema in schemas:
            by_key = {name.upper(): name for name in schema.entities}
            if key in by_key:
                attributes = all_attributes(schema, by_key[key])
                if "Tag" in attributes:
                    positions.add(attributes.index("Tag"))
        if len(positions) > 1:
            raise SchemaError(f"{key}: Tag is at different positions {sorted(positions)}")
        if positions:
            tags[key] = positions.pop()
    return tags


def material_subtypes(schemas: list[Schema]) -> dict[str, str]:
    """KEY -> PARENT KEY for every entity below a material record, in any of the schemas."""
    roots = set(MATERIAL_RECORDS)
    parents: dict[str, str] = {}
    unknown = [name for name in MATERIAL_RECORDS if all(name not in s.entities for s in schemas)]
    if unknown:
        raise SchemaError(f"MATERIAL_RECORDS names no entity of the schemas: {', '.join(unknown)}")
    for schema in schemas:
        for name in schema.entities:
            if name in roots:
                continue
            current = schema.entities[name].supertype
            steps = 0
            while current is not None and current not in roots:
                current = schema.entities[current].supertype
                steps += 1
                if steps > 64:
                    raise SchemaError(f"{schema.file}: supertype cycle at {name}")
            if current is None:
                continue
            key = name.upper()
            seen = parents.setdefault(key, current.upper())
            if seen != current.upper():
                raise SchemaError(f"{key} is read as both {seen} and {current.upper()}")
    return parents


def predefined_type_positions(schemas: list[Schema]) -> dict[str, list[int]]:
    """KEY -> position of PredefinedType per schema (-1: the schema's entity has none)."""
    table: dict[str, list[int]] = {}
    for k, schema in enumerate(schemas):
        for name in schema.entities:
            attributes = all_attributes(schema, name)
            if "PredefinedType" not in attributes:
                continue
            row = table.setdefault(name.upper(), [-1] * len(schemas))
            row[k] = attributes.index("PredefinedType")
    return table


def rooted_entities(schemas: list[Schema]) -> list[str]:
    """The keys of the entities that are IfcRoot or one of its subtypes, in every schema that
    declares them; an entity rooted in one schema and not in another is refused."""
    rooted: dict[str, set[bool]] = {}
    for schema in schemas:
        for name in schema.entities:
            current: str | None = name
            steps = 0
            while current is not None and current != "IfcRoot":
                current = schema.entities[current].supertype
                steps += 1
                if steps > 64:
                    raise SchemaError(f"{schema.file}: supertype cycle at {name}")
            rooted.setdefault(name.upper(), set()).add(current is not None)
    mixed = sorted(key for key, seen in rooted.items() if len(seen) > 1)
    if mixed:
        raise SchemaError(f"rooted in one schema and not in another: {', '.join(mixed)}")
    keys = sorted(key for key, seen in rooted.items() if True in seen)
    if "IFCROOT" not in keys:
        raise SchemaError("no schema declares IfcRoot")
    return keys


def check_products(entities: dict[str, str]) -> None:
    if PRODUCT_TYPES != sorted(set(PRODUCT_TYPES)):
        raise SchemaError("PRODUCT_TYPES must be sorted and free of duplicates")
    unknown = [key for key in PRODUCT_TYPES if key not in entities]
    if unknown:
        raise SchemaError(f"PRODUCT_TYPES names no entity of the schemas: {', '.join(unknown)}")


def header(source: str) -> str:
    return f"// Generated by {GENERATOR} from {source}. Do not edit.\n"


SCHEMA_SOURCE = ", ".join(SCHEMA_FILES[:-1]) + " and " + SCHEMA_FILES[-1]


def render(schemas: list[Schema]) -> dict[str, str]:
    entities = entity_names(schemas)
    types = type_names(schemas)
    check_products(entities)
    tags = tag_positions(schemas, PRODUCT_TYPES)
    materials = material_subtypes(schemas)
    predefined = predefined_type_positions(schemas)
    rooted = rooted_entities(schemas)

    def pairs(table: dict[str, str]) -> str:
        return "".join(f'{{"{key}", "{table[key]}"}},\n' for key in sorted(table))

    return {
        "entity_names.inc": header(SCHEMA_SOURCE)
        + f"// {len(entities)} entity keywords and their schema spellings, sorted by keyword.\n"
        + pairs(entities),
        "type_names.inc": header(SCHEMA_SOURCE)
        + f"// {len(types)} defined-type and enumeration keywords and their schema spellings,"
        + " sorted by keyword.\n"
        + pairs(types),
        "product_types.inc": header(f"its product list, checked against {SCHEMA_SOURCE}")
        + f"// {len(PRODUCT_TYPES)} product keywords, sorted.\n"
        + "".join(f'"{key}",\n' for key in PRODUCT_TYPES),
        "tag_index.inc": header(SCHEMA_SOURCE)
        + f"// {len(tags)} product keywords and the 0-based position of their Tag attribute.\n"
        + "".join(f'{{"{key}", {tags[key]}}},\n' for key in sorted(tags)),
        "predefined_type_index.inc": header(SCHEMA_SOURCE)
        + f"// {len(predefined)} entity keywords and the 0-based position of their PredefinedType"
        + " attribute in IFC2X3, IFC4 and IFC4X3 (-1: none in that schema), sorted by keyword.\n"
        + "".join(f'{{"{key}", {{{", ".join(str(p) for p in predefined[key])}}}}},\n'
                  for key in sorted(predefined)),
        "material_subtypes.inc": header(SCHEMA_SOURCE)
        + f"// {len(materials)} subtypes of the material records and the record each is read as,"
        + " sorted by keyword.\n"
        + pairs(materials),
        "rooted_entities.inc": header(SCHEMA_SOURCE)
        + f"// {len(rooted)} keywords of IfcRoot and its subtypes (the entities that have a GlobalId),"
        + " the same in every schema that declares them, sorted.\n"
        + "".join(f'"{key}",\n' for key in rooted),
    }


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("schemas", nargs="?", type=Path, default=DEFAULT_SCHEMAS,
                        help="folder holding " + ", ".join(SCHEMA_FILES))
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT,
                        help="folder to write the .inc files into")
    args = parser.parse_args(argv)

    try:
        schemas = [read_schema(args.schemas / name) for name in SCHEMA_FILES]
        files = render(schemas)
    except (OSError, UnicodeDecodeError, SchemaError) as exc:
        print(f"gen_schema_tables: {exc}", file=sys.stderr)
        return 1

    args.out.mkdir(parents=True, exist_ok=True)
    for name, content in files.items():
        (args.out / name).write_bytes(content.encode("ascii"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
