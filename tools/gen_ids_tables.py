#!/usr/bin/env python3
"""Generate the constant tables of IDS checking from the published IFC EXPRESS schemas.

Reads IFC2X3.exp, IFC4.exp and IFC4X3.exp and writes, under core/src/ids/generated/:

  schema_ifc2x3.inc, schema_ifc4.inc, schema_ifc4x3_add2.inc
      per schema: entities, type objects, IfcRoot descendants, supertypes, explicit attributes
      (with their kind and derived flag), PredefinedType / ObjectType / ElementType positions,
      PredefinedType enumeration items, value types with their unit types, and the attributes
      of the predefined property sets;
  ids_datatypes.inc
      the IDS 1.0 dataType names with their XML Schema base.

The .inc files are included by core/src/ids/schema_tables.cpp and core/src/ids/datatypes.cpp.
Output depends only on the schema files: running the script twice gives identical bytes.

Usage: python3 tools/gen_ids_tables.py [--schemas DIR] [--out DIR]
"""
from __future__ import annotations

import argparse
import os
import re
import sys
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_SCHEMAS = os.path.join(os.path.dirname(ROOT), "shared", "schemas")
DEFAULT_OUT = os.path.join(ROOT, "core", "src", "ids", "generated")

# (schema name as IfcVersion spells it, EXPRESS file, C++ namespace / file stem)
SCHEMAS = [
    ("IFC2X3", "IFC2X3.exp", "ifc2x3"),
    ("IFC4", "IFC4.exp", "ifc4"),
    ("IFC4X3_ADD2", "IFC4X3.exp", "ifc4x3_add2"),
]

# Entity counts of the editions the tables are made for (IFC2X3 TC1, IFC4 ADD2 TC1,
# IFC4X3_ADD2). Another edition of a schema would give tables that disagree with IfcTester.
EXPECTED_ENTITY_COUNTS = {"IFC2X3": 653, "IFC4": 776, "IFC4X3_ADD2": 876}

# AttributeKind codes (schema_tables.h).
K_STRING, K_ENUM, K_INTEGER, K_REAL, K_BOOLEAN, K_LOGICAL, K_ENTITY, K_AGGREGATE, K_SELECT, K_BINARY = range(10)
KIND_NAMES = ["String", "Enumeration", "Integer", "Real", "Boolean", "Logical", "Entity",
              "Aggregate", "Select", "Binary"]

# Unit types of value types whose name does not follow IFC<X>MEASURE -> <X>UNIT.
UNIT_EXCEPTIONS = {
    "IFCNONNEGATIVELENGTHMEASURE": "LENGTHUNIT",
    "IFCPOSITIVELENGTHMEASURE": "LENGTHUNIT",
    "IFCPOSITIVEPLANEANGLEMEASURE": "PLANEANGLEUNIT",
    "IFCSECTIONALAREAINTEGRALMEASURE": "SECTIONAREAINTEGRALUNIT",
    "IFCTHERMALCONDUCTIVITYMEASURE": "THERMALCONDUCTANCEUNIT",
}
# Value types that are not measured in any unit.
UNITLESS = {
    "IFCBINARY", "IFCBOOLEAN", "IFCCOMPLEXNUMBER", "IFCCONTEXTDEPENDENTMEASURE", "IFCCOUNTMEASURE",
    "IFCDATE", "IFCDATETIME", "IFCDESCRIPTIVEMEASURE", "IFCDURATION", "IFCIDENTIFIER",
    "IFCINTEGER", "IFCLABEL", "IFCLOGICAL", "IFCMONETARYMEASURE", "IFCNORMALISEDRATIOMEASURE",
    "IFCNUMERICMEASURE", "IFCPARAMETERVALUE", "IFCPOSITIVEINTEGER", "IFCPOSITIVERATIOMEASURE",
    "IFCRATIOMEASURE", "IFCREAL", "IFCTEXT", "IFCTIME", "IFCTIMESTAMP", "IFCURIREFERENCE",
}

# XsBase codes (ir.h) and the code of a dataType without an XML Schema base.
XS_STRING, XS_BOOLEAN, XS_INTEGER, XS_DOUBLE, XS_DATE, XS_DATETIME, XS_TIME, XS_DURATION = range(8)
XS_NONE = 255
XS_NAMES = {XS_STRING: "string", XS_BOOLEAN: "boolean", XS_INTEGER: "integer",
            XS_DOUBLE: "double", XS_DATE: "date", XS_DATETIME: "dateTime", XS_TIME: "time",
            XS_DURATION: "duration", XS_NONE: "none"}
# Text types whose content IDS reads as an XML Schema temporal literal.
TEMPORAL_TYPES = {"IFCDATE": XS_DATE, "IFCDATETIME": XS_DATETIME, "IFCTIME": XS_TIME,
                  "IFCDURATION": XS_DURATION}
# Enumerations of geometric and unit resources for which IDS 1.0 defines no dataType.
NOT_IDS_DATATYPES = {
    "IFCAHEADORBEHIND", "IFCBOOLEANOPERATOR", "IFCBSPLINECURVEFORM", "IFCBSPLINESURFACEFORM",
    "IFCDIMENSIONEXTENTUSAGE", "IFCKNOTTYPE", "IFCPREFERREDSURFACECURVEREPRESENTATION",
    "IFCSIPREFIX", "IFCSIUNITNAME", "IFCSURFACESIDE", "IFCTEXTPATH", "IFCTRANSITIONCODE",
    "IFCTRIMMINGPREFERENCE",
}
IDS_DATATYPE_COUNT = 391


class SchemaError(Exception):
    pass


@dataclass
class Attr:
    name: str
    type_decl: str
    derived: bool = False


@dataclass
class Entity:
    name: str
    supertype: str | None
    own: list[Attr] = field(default_factory=list)
    redeclared: dict[str, str] = field(default_factory=dict)  # explicit SELF\X.a : T
    derived: set[str] = field(default_factory=set)  # DERIVE SELF\X.a : T := ...


@dataclass
class Schema:
    name: str
    types: dict[str, str]  # defined type name -> underlying type text
    entities: dict[str, Entity]


# ---------------------------------------------------------------------------------------------
# EXPRESS reading (the subset the IFC schemas use)

def _squash(text: str) -> str:
    return " ".join(text.split())


def read_schema(path: str, name: str) -> Schema:
    with open(path, encoding="utf-8", errors="strict") as f:
        text = f.read()
    text = re.sub(r"\(\*.*?\*\)", " ", text, flags=re.S)
    m = re.search(r"\bSCHEMA\s+(\w+)\s*;", text)
    if not m or m.group(1) != name:
        raise SchemaError(f"{path}: expected SCHEMA {name}, found {m.group(1) if m else 'none'}")
    types: dict[str, str] = {}
    for m in re.finditer(r"\bTYPE\s+(\w+)\s*=\s*(.*?);", text, re.S):
        types[m.group(1)] = _squash(m.group(2))
    entities: dict[str, Entity] = {}
    for m in re.finditer(r"\bENTITY\s+(\w+)\b(.*?)\bEND_ENTITY\s*;", text, re.S):
        entities[m.group(1)] = _read_entity(m.group(1), m.group(2))
    return Schema(name, types, entities)


def _read_entity(name: str, body: str) -> Entity:
    header, _, rest = body.partition(";")
    sup = re.search(r"\bSUBTYPE\s+OF\s*\(\s*(\w+)\s*\)", header)
    ent = Entity(name, sup.group(1) if sup else None)
    section = "EXPLICIT"
    for stmt in rest.split(";"):
        stmt = _squash(stmt)
        m = re.match(r"(DERIVE|INVERSE|UNIQUE|WHERE)\b\s*(.*)$", stmt)
        if m:
            section, stmt = m.group(1), m.group(2)
        if not stmt:
            continue
        if section == "EXPLICIT":
            m = re.match(r"SELF\\\w+\.(\w+)\s*:\s*(?:OPTIONAL\s+)?(.*)$", stmt)
            if m:
                ent.redeclared[m.group(1)] = m.group(2)
                continue
            m = re.match(r"(\w+(?:\s*,\s*\w+)*)\s*:\s*(?:OPTIONAL\s+)?(.*)$", stmt)
            if not m:
                raise SchemaError(f"{name}: cannot read attribute '{stmt}'")
            for attr_name in re.split(r"\s*,\s*", m.group(1)):
                ent.own.append(Attr(attr_name, m.group(2)))
        elif section == "DERIVE":
            m = re.match(r"SELF\\\w+\.(\w+)\s*:", stmt)
            if m:
                ent.derived.add(m.group(1))
    return ent


def _type_head(decl: str) -> str:
    m = re.match(r"(\w+)", decl)
    if not m:
        raise SchemaError(f"cannot read type '{decl}'")
    return m.group(1)


def kind_of(schema: Schema, decl: str, depth: int = 0) -> int:
    if depth > 32:
        raise SchemaError(f"type chain too long at '{decl}'")
    head = _type_head(decl)
    simple = {"STRING": K_STRING, "BINARY": K_BINARY, "REAL": K_REAL, "NUMBER": K_REAL,
              "INTEGER": K_INTEGER, "BOOLEAN": K_BOOLEAN, "LOGICAL": K_LOGICAL,
              "ENUMERATION": K_ENUM, "SELECT": K_SELECT, "LIST": K_AGGREGATE,
              "SET": K_AGGREGATE, "ARRAY": K_AGGREGATE, "BAG": K_AGGREGATE}
    if head in simple:
        return simple[head]
    if head in schema.types:
        return kind_of(schema, schema.types[head], depth + 1)
    if head in schema.entities:
        return K_ENTITY
    raise SchemaError(f"{schema.name}: unknown type '{head}'")


def enum_items(schema: Schema, decl: str, depth: int = 0) -> list[str]:
    if depth > 32:
        raise SchemaError(f"type chain too long at '{decl}'")
    head = _type_head(decl)
    if head == "ENUMERATION":
        m = re.match(r"ENUMERATION\s+OF\s*\((.*)\)\s*$", decl)
        if not m:
            raise SchemaError(f"cannot read enumeration '{decl}'")
        return [i.strip() for i in m.group(1).split(",")]
    if head in schema.types:
        return enum_items(schema, schema.types[head], depth + 1)
    raise SchemaError(f"{schema.name}: '{decl}' is not an enumeration")


# ---------------------------------------------------------------------------------------------
# Derived tables

@dataclass
class FullAttr:
    name: str
    type_decl: str
    kind: int
    derived: bool


def full_attributes(schema: Schema, name: str, cache: dict[str, list[FullAttr]], depth: int = 0) -> list[FullAttr]:
    if name in cache:
        return cache[name]
    if depth > 64:
        raise SchemaError(f"{schema.name}: inheritance too deep at {name}")
    ent = schema.entities[name]
    attrs = [FullAttr(a.name, a.type_decl, a.kind, a.derived) for a in
             (full_attributes(schema, ent.supertype, cache, depth + 1) if ent.supertype else [])]
    for attr_name, decl in ent.redeclared.items():
        hits = [a for a in attrs if a.name == attr_name]
        if len(hits) != 1:
            raise SchemaError(f"{schema.name}: {name} redeclares unknown attribute {attr_name}")
        hits[0].type_decl = decl
        hits[0].kind = kind_of(schema, decl)
    for attr_name in ent.derived:
        hits = [a for a in attrs if a.name == attr_name]
        if len(hits) != 1:
            raise SchemaError(f"{schema.name}: {name} derives unknown attribute {attr_name}")
        hits[0].derived = True
    for a in ent.own:
        if any(b.name == a.name for b in attrs):
            raise SchemaError(f"{schema.name}: {name} repeats attribute {a.name}")
        attrs.append(FullAttr(a.name, a.type_decl, kind_of(schema, a.type_decl), False))
    cache[name] = attrs
    return attrs


def descendants_of(schema: Schema, root: str) -> set[str]:
    out = set()
    for name in schema.entities:
        cur: str | None = name
        steps = 0
        while cur is not None and steps < 64:
            if cur == root:
                out.add(name)
                break
            cur = schema.entities[cur].supertype
            steps += 1
    return out


def value_types(schema: Schema) -> list[str]:
    """Every defined type that an IfcValue can carry (through its nested selects)."""
    seen: set[str] = set()
    out: set[str] = set()

    def walk(name: str) -> None:
        if name in seen:
            return
        seen.add(name)
        decl = schema.types.get(name)
        if decl is None:
            raise SchemaError(f"{schema.name}: IfcValue member {name} is not a type")
        if _type_head(decl) == "SELECT":
            m = re.match(r"SELECT\s*\((.*)\)\s*$", decl)
            for member in m.group(1).split(","):
                walk(member.strip())
        else:
            out.add(name.upper())

    walk("IfcValue")
    return sorted(out)


def unit_type(value_type: str) -> str | None:
    if value_type in UNITLESS:
        return None
    if value_type in UNIT_EXCEPTIONS:
        return UNIT_EXCEPTIONS[value_type]
    if value_type.startswith("IFC") and value_type.endswith("MEASURE"):
        return value_type[3:-len("MEASURE")] + "UNIT"
    raise SchemaError(f"value type {value_type} has no unit rule")


@dataclass
class Tables:
    version: str
    entities: list[str]
    type_objects: list[str]
    rooted: list[str]
    supertypes: dict[str, str]
    attributes: dict[str, list[FullAttr]]
    predefined: dict[str, tuple[int, list[str]]]  # entity -> (position, items)
    object_type: dict[str, int]
    element_type: dict[str, int]
    measures: list[tuple[str, str | None]]
    psets: list[tuple[str, list[tuple[str, str]]]]


def build_tables(schema: Schema) -> Tables:
    names = sorted(schema.entities, key=lambda n: n.upper().encode())
    upper = {n: n.upper() for n in names}
    if len(set(upper.values())) != len(names):
        raise SchemaError(f"{schema.name}: entity names differ only in case")
    expected = EXPECTED_ENTITY_COUNTS[schema.name]
    if len(names) != expected:
        raise SchemaError(f"{schema.name}: {len(names)} entities, expected {expected}")
    for n in names:
        sup = schema.entities[n].supertype
        if sup is not None and sup not in schema.entities:
            raise SchemaError(f"{schema.name}: {n} has unknown supertype {sup}")
    cache: dict[str, list[FullAttr]] = {}
    attributes = {upper[n]: full_attributes(schema, n, cache) for n in names}

    def positions(attr_name: str) -> dict[str, int]:
        out = {}
        for n in names:
            for i, a in enumerate(attributes[upper[n]]):
                if a.name == attr_name:
                    out[upper[n]] = i
        return out

    predefined = {}
    for ent, pos in positions("PredefinedType").items():
        predefined[ent] = (pos, enum_items(schema, attributes[ent][pos].type_decl))

    psets = []
    if "IfcPreDefinedPropertySet" in schema.entities:
        for n in sorted(descendants_of(schema, "IfcPreDefinedPropertySet"), key=lambda x: x.upper().encode()):
            pairs = [(a.name, _type_head(a.type_decl).upper()) for a in schema.entities[n].own
                     if kind_of(schema, a.type_decl) != K_AGGREGATE]
            psets.append((upper[n], pairs))

    return Tables(
        version=schema.name,
        entities=[upper[n] for n in names],
        type_objects=sorted(upper[n] for n in descendants_of(schema, "IfcTypeObject")),
        rooted=sorted(upper[n] for n in descendants_of(schema, "IfcRoot")),
        supertypes={upper[n]: schema.entities[n].supertype.upper() for n in names
                    if schema.entities[n].supertype is not None},
        attributes=attributes,
        predefined=predefined,
        object_type=positions("ObjectType"),
        element_type=positions("ElementType"),
        measures=[(v, unit_type(v)) for v in value_types(schema)],
        psets=psets,
    )


def ids_datatypes(schemas: list[Schema]) -> list[tuple[str, int]]:
    """The IDS 1.0 dataTypes: the defined types and enumerations of the three schemas that are
    neither selects nor aggregates, with the XML Schema base of the newest schema's definition."""
    newest_first: dict[str, tuple[Schema, str]] = {}
    for schema in reversed(schemas):
        for name, decl in schema.types.items():
            head = _type_head(decl)
            if head in ("SELECT", "LIST", "SET", "ARRAY", "BAG"):
                continue
            newest_first.setdefault(name.upper(), (schema, decl))
    rows = []
    for upper_name, (schema, decl) in newest_first.items():
        if upper_name in NOT_IDS_DATATYPES:
            continue
        if upper_name in TEMPORAL_TYPES:
            base = TEMPORAL_TYPES[upper_name]
        else:
            kind = kind_of(schema, decl)
            base = {K_STRING: XS_STRING, K_ENUM: XS_STRING, K_LOGICAL: XS_STRING,
                    K_BOOLEAN: XS_BOOLEAN, K_INTEGER: XS_INTEGER, K_REAL: XS_DOUBLE,
                    K_BINARY: XS_NONE}.get(kind)
            if base is None:
                raise SchemaError(f"{upper_name}: no XML Schema base for kind {KIND_NAMES[kind]}")
        rows.append((upper_name, base))
    rows.sort(key=lambda r: r[0].encode())
    if len(rows) != IDS_DATATYPE_COUNT:
        raise SchemaError(f"{len(rows)} IDS dataTypes, expected {IDS_DATATYPE_COUNT}")
    return rows


# ---------------------------------------------------------------------------------------------
# C++ output

def _lit(text: str) -> str:
    if not re.fullmatch(r"[A-Za-z0-9_ ]*", text):
        raise SchemaError(f"unexpected characters in name '{text}'")
    return f'"{text}"'


def _wrap(items: list[str], indent: str = "    ", width: int = 100) -> list[str]:
    lines, cur = [], indent
    for item in items:
        piece = item + ","
        if len(cur) + len(piece) + 1 > width and cur.strip():
            lines.append(cur.rstrip())
            cur = indent
        cur += piece + " "
    if cur.strip():
        lines.append(cur.rstrip())
    return lines


def render_schema(t: Tables, source: str) -> str:
    index = {n: i for i, n in enumerate(t.entities)}
    out = [
        f"// Generated by tools/gen_ids_tables.py from {source} (schema {t.version}); do not edit.",
        "// Included once, by ids/schema_tables.cpp.",
        "",
        f"namespace brenlow::ids::generated::{_ns(t.version)} {{",
        "",
        "using namespace std::string_view_literals;",
        "",
        f"// Every entity, sorted by name bytes ({len(t.entities)}).",
        "constexpr std::string_view kEntities[] = {",
    ]
    out += _wrap([f"{_lit(n)}sv" for n in t.entities])
    out.append("};")

    def idx_list(title: str, var: str, rows: list[str]) -> None:
        out.extend(["", f"// {title} ({len(rows)}), as indexes into kEntities.", f"constexpr uint16_t {var}[] = {{"])
        out.extend(_wrap([str(index[r]) for r in rows]))
        out.append("};")

    idx_list("IFCTYPEOBJECT and its descendants", "kTypeObjects", t.type_objects)
    idx_list("IFCROOT and its descendants", "kRootedEntities", t.rooted)

    out.extend(["", f"// Direct supertype per entity that has one ({len(t.supertypes)}): {{entity, supertype}}.",
                "constexpr detail::IndexPair kSupertypes[] = {"])
    out.extend(_wrap([f"{{{index[e]}, {index[s]}}}" for e, s in sorted(t.supertypes.items(), key=lambda kv: index[kv[0]])]))
    out.append("};")

    # Attribute names pooled once; attribute rows per entity in record order.
    attr_names = sorted({a.name for attrs in t.attributes.values() for a in attrs}, key=str.encode)
    name_idx = {n: i for i, n in enumerate(attr_names)}
    out.extend(["", f"// Attribute names ({len(attr_names)}).", "constexpr std::string_view kAttributeNames[] = {"])
    out.extend(_wrap([f"{_lit(n)}sv" for n in attr_names]))
    out.append("};")
    rows, starts = [], []
    for n in t.entities:
        starts.append(len(rows))
        for a in t.attributes[n]:
            rows.append(f"{{{name_idx[a.name]}, {a.kind}, {1 if a.derived else 0}}}")
    starts.append(len(rows))
    out.extend(["", f"// Explicit attributes of every entity, inherited first ({len(rows)}): "
                "{name, kind, derived}.", "constexpr detail::AttributeRow kAttributes[] = {"])
    out.extend(_wrap(rows))
    out.append("};")
    out.extend(["", "// kAttributes[kAttributeStart[e] .. kAttributeStart[e + 1]) are the rows of entity e.",
                "constexpr uint16_t kAttributeStart[] = {"])
    out.extend(_wrap([str(s) for s in starts]))
    out.append("};")
    if len(rows) > 0xFFFF:
        raise SchemaError("attribute rows do not fit 16-bit offsets")

    def pos_list(title: str, var: str, positions: dict[str, int]) -> None:
        rows = sorted(positions.items(), key=lambda kv: index[kv[0]])
        out.extend(["", f"// {title} ({len(rows)}): {{entity, position}}.", f"constexpr detail::IndexPair {var}[] = {{"])
        out.extend(_wrap([f"{{{index[e]}, {p}}}" for e, p in rows]))
        out.append("};")

    pos_list("Position of the explicit attribute PredefinedType", "kPredefinedTypePositions",
             {e: p for e, (p, _) in t.predefined.items()})
    pos_list("Position of the explicit attribute ObjectType", "kObjectTypePositions", t.object_type)
    pos_list("Position of the explicit attribute ElementType", "kElementTypePositions", t.element_type)

    # Enumeration items, pooled per distinct item list.
    lists: list[tuple[str, ...]] = []
    list_at: dict[tuple[str, ...], int] = {}
    item_rows: list[str] = []
    enum_rows = []
    for e, (_, items) in sorted(t.predefined.items(), key=lambda kv: index[kv[0]]):
        key = tuple(items)
        if key not in list_at:
            list_at[key] = len(item_rows)
            lists.append(key)
            item_rows.extend(items)
        enum_rows.append(f"{{{index[e]}, {list_at[key]}, {len(items)}}}")
    out.extend(["", f"// PredefinedType enumeration items, in declaration order ({len(item_rows)}).",
                "constexpr std::string_view kEnumItems[] = {"])
    out.extend(_wrap([f"{_lit(i)}sv" for i in item_rows]))
    out.append("};")
    out.extend(["", f"// PredefinedType items per entity ({len(enum_rows)}): {{entity, first item, count}}.",
                "constexpr detail::EnumRow kPredefinedTypeValues[] = {"])
    out.extend(_wrap(enum_rows))
    out.append("};")

    out.extend(["", f"// Value types with their unit type (none when unitless) ({len(t.measures)}).",
                "constexpr MeasureUnit kMeasureUnits[] = {"])
    out.extend(f"    {{{_lit(v)}sv, {(_lit(u) + 'sv') if u else 'std::nullopt'}}}," for v, u in t.measures)
    out.append("};")

    pairs, pset_rows = [], []
    for e, ps in t.psets:
        pset_rows.append(f"{{{index[e]}, {len(pairs)}, {len(ps)}}}")
        pairs.extend(f"{{{_lit(a)}sv, {_lit(ty)}sv}}" for a, ty in ps)
    out.append("")
    out.append(f"// Attributes of the predefined property sets ({len(pairs)}): {{name, declared type}}.")
    out.extend(_array("PsetAttribute", "kPsetPairs", pairs))
    out.append("")
    out.append(f"// Predefined property sets ({len(pset_rows)}): {{entity, first pair, count}}.")
    out.extend(_array("detail::EnumRow", "kPredefinedPropertySets", pset_rows))
    out.extend(["", f"}}  // namespace brenlow::ids::generated::{_ns(t.version)}", ""])
    return "\n".join(out)


def _array(type_name: str, var: str, rows: list[str]) -> list[str]:
    if not rows:
        return [f"constexpr std::array<{type_name}, 0> {var}{{}};"]
    return [f"constexpr {type_name} {var}[] = {{", *_wrap(rows), "};"]


def _ns(version: str) -> str:
    return version.lower()


def render_datatypes(rows: list[tuple[str, int]], sources: str) -> str:
    out = [
        f"// Generated by tools/gen_ids_tables.py from {sources}; do not edit.",
        "// Included once, by ids/datatypes.cpp.",
        "",
        "namespace brenlow::ids::generated {",
        "",
        "using namespace std::string_view_literals;",
        "",
        f"// IDS 1.0 dataTypes, sorted by name bytes ({len(rows)}): {{name, XML Schema base code}}.",
        "constexpr detail::DataTypeRow kIdsDataTypes[] = {",
    ]
    out.extend(f"    {{{_lit(n)}sv, {b}}},  // {XS_NAMES[b]}" for n, b in rows)
    out.extend(["};", "", "}  // namespace brenlow::ids::generated", ""])
    return "\n".join(out)


def generate(schema_dir: str) -> dict[str, str]:
    """File name -> content of every generated file."""
    schemas = []
    files = {}
    for version, file_name, stem in SCHEMAS:
        path = os.path.join(schema_dir, file_name)
        schema = read_schema(path, version)
        schemas.append(schema)
        files[f"schema_{stem}.inc"] = render_schema(build_tables(schema), file_name)
    sources = ", ".join(f for _, f, _ in SCHEMAS)
    files["ids_datatypes.inc"] = render_datatypes(ids_datatypes(schemas), sources)
    return files


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--schemas", default=DEFAULT_SCHEMAS, help="folder of the EXPRESS files")
    ap.add_argument("--out", default=DEFAULT_OUT, help="folder for the generated sources")
    args = ap.parse_args(argv)
    try:
        files = generate(args.schemas)
    except (OSError, SchemaError) as e:
        print(f"gen_ids_tables: {e}", file=sys.stderr)
        return 1
    os.makedirs(args.out, exist_ok=True)
    for name, content in sorted(files.items()):
        with open(os.path.join(args.out, name), "w", encoding="utf-8", newline="\n") as f:
            f.write(content)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
