"""Small builders for IDS documents and STEP models used by the validate_ids tests and the
benchmark, and one larger IDS document that mixes every facet type over the common classes of
IFC2X3, IFC4 and IFC4X3 (`mixed_ids`)."""
from __future__ import annotations

from xml.sax.saxutils import escape, quoteattr

ALL_VERSIONS = "IFC2X3 IFC4 IFC4X3_ADD2"


# ---- IDS ----------------------------------------------------------------------------------------

class R:
    """An xs:restriction: R(enumeration=[...]), R(pattern="..."), R(min_inclusive="2")."""

    def __init__(self, base="string", **facets):
        self.base = base
        self.facets = facets

    def xml(self):
        parts = []
        for key in ("enumeration", "pattern"):
            v = self.facets.get(key)
            for item in [] if v is None else (v if isinstance(v, list) else [v]):
                parts.append(f"<xs:{key} value={quoteattr(item)}/>")
        for key, tag in (("min_inclusive", "minInclusive"), ("min_exclusive", "minExclusive"),
                         ("max_inclusive", "maxInclusive"), ("max_exclusive", "maxExclusive"),
                         ("length", "length"), ("min_length", "minLength"),
                         ("max_length", "maxLength")):
            if key in self.facets:
                parts.append(f"<xs:{tag} value={quoteattr(str(self.facets[key]))}/>")
        return f'<xs:restriction base="xs:{self.base}">{"".join(parts)}</xs:restriction>'


def _value(tag, v):
    if v is None:
        return ""
    if isinstance(v, R):
        return f"<ids:{tag}>{v.xml()}</ids:{tag}>"
    return f"<ids:{tag}><ids:simpleValue>{escape(v)}</ids:simpleValue></ids:{tag}>"


def _attrs(**kv):
    return "".join(f" {k}={quoteattr(v)}" for k, v in kv.items() if v is not None)


def entity(name, predefined=None):
    return f"<ids:entity>{_value('name', name)}{_value('predefinedType', predefined)}</ids:entity>"


def attribute(name, value=None, card=None):
    return (f"<ids:attribute{_attrs(cardinality=card)}>{_value('name', name)}"
            f"{_value('value', value)}</ids:attribute>")


def prop(pset, base, value=None, dtype=None, card=None):
    return (f"<ids:property{_attrs(dataType=dtype, cardinality=card)}>"
            f"{_value('propertySet', pset)}{_value('baseName', base)}{_value('value', value)}"
            f"</ids:property>")


def classification(system=None, value=None, card=None):
    """IDS requires a system: a pattern accepting any text stands in when none is given."""
    system = R(pattern=".*") if system is None else system
    return (f"<ids:classification{_attrs(cardinality=card)}>{_value('value', value)}"
            f"{_value('system', system)}</ids:classification>")


def material(value=None, card=None):
    return f"<ids:material{_attrs(cardinality=card)}>{_value('value', value)}</ids:material>"


def part_of(name, predefined=None, relation=None, card=None):
    return (f"<ids:partOf{_attrs(relation=relation, cardinality=card)}>"
            f"{entity(name, predefined)}</ids:partOf>")


_ORDER = ("<ids:entity", "<ids:partOf", "<ids:classification", "<ids:attribute",
          "<ids:property", "<ids:material")


def spec(name, applicability, requirements=(), versions=ALL_VERSIONS, card="required"):
    """A specification; the applicability facets are put in the order IDS requires."""
    app = sorted(applicability, key=lambda f: next(i for i, p in enumerate(_ORDER)
                                                   if f.startswith(p)))
    occurs = {"required": ('1', 'unbounded'), "optional": ('0', 'unbounded'),
              "prohibited": ('0', '0')}[card]
    req = f"<ids:requirements>{''.join(requirements)}</ids:requirements>" if requirements else ""
    return (f"<ids:specification name={quoteattr(name)} ifcVersion={quoteattr(versions)}>"
            f"<ids:applicability minOccurs=\"{occurs[0]}\" maxOccurs=\"{occurs[1]}\">"
            f"{''.join(app)}</ids:applicability>{req}</ids:specification>")


def ids_doc(specs, title="test"):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<ids:ids xmlns:ids="http://standards.buildingsmart.org/IDS" '
        'xmlns:xs="http://www.w3.org/2001/XMLSchema">'
        f"<ids:info><ids:title>{escape(title)}</ids:title></ids:info>"
        f"<ids:specifications>{''.join(specs)}</ids:specifications></ids:ids>"
    ).encode()


# ---- STEP ---------------------------------------------------------------------------------------

def step_model(records, schema="IFC4"):
    """A STEP file around DATA records given as "#1=IFCWALL(...);" lines."""
    return (
        "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\n"
        "FILE_NAME('t.ifc','2024-01-01T00:00:00',(''),(''),'','','');\n"
        f"FILE_SCHEMA(('{schema}'));\nENDSEC;\nDATA;\n" + "\n".join(records) +
        "\nENDSEC;\nEND-ISO-10303-21;\n"
    ).encode()


# ---- the mixed document -------------------------------------------------------------------------

def mixed_specs():
    """About sixty specifications over classes every IFC schema has, mixing every facet type,
    every cardinality, simple values and restrictions."""
    s = []
    # entity
    s.append(spec("walls exist", [entity("IFCWALL")]))
    s.append(spec("wall family", [entity(R(pattern="IFCWALL.*"))], [attribute("Name")]))
    s.append(spec("slabs or roofs", [entity(R(enumeration=["IFCSLAB", "IFCROOF"]))],
                  [attribute("GlobalId", R(pattern="[0-9A-Za-z_$]{22}"))]))
    s.append(spec("floor slabs", [entity("IFCSLAB", "FLOOR")], [attribute("Name")], card="optional"))
    s.append(spec("roof slabs", [entity("IFCSLAB", R(enumeration=["ROOF", "BASESLAB"]))],
                  card="optional"))
    s.append(spec("userdefined coverings", [entity("IFCCOVERING", "USERDEFINED")], card="optional"))
    s.append(spec("wall requirement type", [entity("IFCWALL")],
                  [entity("IFCWALL", R(enumeration=["SOLIDWALL", "STANDARD", "NOTDEFINED"]))],
                  card="optional"))
    s.append(spec("doors are doors", [entity("IFCDOOR")], [entity("IFCDOOR", "DOOR")],
                  card="optional"))
    s.append(spec("no proxies", [entity("IFCBUILDINGELEMENTPROXY")], card="prohibited"))
    s.append(spec("air terminals", [entity("IFCAIRTERMINAL")], [attribute("Name")], card="optional"))
    s.append(spec("sanitary terminals", [entity("IFCSANITARYTERMINAL")], card="optional"))
    s.append(spec("furniture", [entity("IFCFURNISHINGELEMENT")], [attribute("Description")],
                  card="optional"))
    # attribute
    s.append(spec("named elements", [attribute("Name")], card="optional"))
    s.append(spec("spaces long name", [entity("IFCSPACE")], [attribute("LongName")], card="optional"))
    s.append(spec("spaces long name optional", [entity("IFCSPACE")],
                  [attribute("LongName", card="optional")], card="optional"))
    s.append(spec("windows tagged", [entity("IFCWINDOW")], [attribute("Tag", R(pattern="[0-9]+"))],
                  card="optional"))
    s.append(spec("door height", [entity("IFCDOOR")],
                  [attribute("OverallHeight", R("double", min_inclusive="1", max_inclusive="3000"))],
                  card="optional"))
    s.append(spec("no description on walls", [entity("IFCWALL")],
                  [attribute("Description", card="prohibited")], card="optional"))
    s.append(spec("object type pattern", [entity("IFCBEAM")],
                  [attribute(R(pattern="Object.*"), R(pattern=".+"))], card="optional"))
    s.append(spec("storey names", [entity("IFCBUILDINGSTOREY")],
                  [attribute("Name", R(min_length=1, max_length=40))], card="optional"))
    s.append(spec("elevation", [entity("IFCBUILDINGSTOREY")],
                  [attribute("Elevation", R("double", min_inclusive="-100000"))], card="optional"))
    # property
    s.append(spec("external walls", [entity("IFCWALL")],
                  [prop("Pset_WallCommon", "IsExternal", dtype="IFCBOOLEAN")], card="optional"))
    s.append(spec("load bearing walls", [entity("IFCWALL"), prop("Pset_WallCommon", "LoadBearing", "true")],
                  [prop("Pset_WallCommon", "IsExternal")], card="optional"))
    s.append(spec("thermal transmittance", [entity("IFCWALL")],
                  [prop("Pset_WallCommon", "ThermalTransmittance",
                        R("double", min_inclusive="0", max_inclusive="5"),
                        dtype="IFCTHERMALTRANSMITTANCEMEASURE")], card="optional"))
    s.append(spec("common psets", [entity("IFCBEAM")],
                  [prop(R(pattern="Pset_.*Common"), "IsExternal")], card="optional"))
    s.append(spec("beam slope", [entity("IFCBEAM")],
                  [prop("Pset_BeamCommon", "Slope", R("double", min_inclusive="0", max_inclusive="1"),
                        card="optional")], card="optional"))
    s.append(spec("base quantity height", [entity("IFCWALL")],
                  [prop("BaseQuantities", "Height", R("double", min_inclusive="2", max_inclusive="3"),
                        card="optional")], card="optional"))
    s.append(spec("wall length", [entity("IFCWALL")],
                  [prop("Qto_WallBaseQuantities", "Length", R("double", min_exclusive="0"),
                        card="optional")], card="optional"))
    s.append(spec("archicad protected", [entity("IFCSLAB")],
                  [prop("ArchiCADProperties", R(pattern="Gesch.*tzt"), "false", dtype="IFCBOOLEAN",
                        card="optional")], card="optional"))
    s.append(spec("revit area", [entity("IFCSLAB")],
                  [prop("PSet_Revit_Dimensions", "Area", R("double", min_inclusive="1"),
                        card="optional")], card="optional"))
    s.append(spec("revit manufacturer", [entity("IFCDOOR")],
                  [prop("PSet_Revit_Type_Identity Data", "Manufacturer")], card="optional"))
    s.append(spec("revit type other", [entity("IFCWINDOW")],
                  [prop("PSet_Revit_Type_Other", R(pattern="Warranty.*"), card="prohibited")],
                  card="optional"))
    s.append(spec("space reference", [entity("IFCSPACE")],
                  [prop("Pset_SpaceCommon", "Reference", dtype="IFCIDENTIFIER")], card="optional"))
    s.append(spec("property applicability", [prop("Pset_WallCommon", "IsExternal", "true")],
                  [attribute("Name")], card="optional"))
    s.append(spec("wrong datatype", [entity("IFCWALL")],
                  [prop("Pset_WallCommon", "IsExternal", dtype="IFCLABEL", card="optional")],
                  card="optional"))
    s.append(spec("label enumeration", [entity("IFCDOOR")],
                  [prop("PSet_Revit_Other", "TagNumber", R(enumeration=["1", "2", "3"]))],
                  card="optional"))
    s.append(spec("level names", [entity("IFCWALL")],
                  [prop("PSet_Revit_Constraints", "Level", R(pattern="Level .*"), card="optional")],
                  card="optional"))
    s.append(spec("storey above ground", [entity("IFCBUILDINGSTOREY")],
                  [prop("Pset_BuildingStoreyCommon", "AboveGround", card="optional")], card="optional"))
    # classification
    s.append(spec("classified walls", [entity("IFCWALL")], [classification()], card="optional"))
    s.append(spec("classified anything", [classification()], [attribute("Name")], card="optional"))
    s.append(spec("classification value", [entity("IFCSLAB")],
                  [classification(value=R(pattern="0.*"), card="optional")], card="optional"))
    s.append(spec("classification system", [entity("IFCWALL")],
                  [classification(system=R(pattern=".*"), card="optional")], card="optional"))
    s.append(spec("unclassified slabs", [entity("IFCSLAB")], [classification(card="prohibited")],
                  card="optional"))
    s.append(spec("omniclass", [entity("IFCDOOR")],
                  [classification(system="OmniClass", value=R(pattern="23.*"))], card="optional"))
    # material
    s.append(spec("walls have material", [entity("IFCWALL")], [material()], card="optional"))
    s.append(spec("wood", [entity("IFCDOOR")], [material(R(pattern=".*(Holz|Wood).*"))],
                  card="optional"))
    s.append(spec("concrete slabs", [entity("IFCSLAB")], [material(R(pattern=".*[Bb]eton.*|.*Concrete.*"),
                                                                  card="optional")], card="optional"))
    s.append(spec("spaces without material", [entity("IFCSPACE")], [material(card="prohibited")],
                  card="optional"))
    s.append(spec("material applicability", [material()], [attribute("Name")], card="optional"))
    s.append(spec("plasterboard", [entity("IFCWALL")], [material("Plasterboard", card="optional")],
                  card="optional"))
    # partOf
    s.append(spec("walls in storeys", [entity("IFCWALL")],
                  [part_of("IFCBUILDINGSTOREY", relation="IFCRELCONTAINEDINSPATIALSTRUCTURE")],
                  card="optional"))
    s.append(spec("walls in buildings", [entity("IFCWALL")],
                  [part_of("IFCBUILDING", relation="IFCRELCONTAINEDINSPATIALSTRUCTURE")],
                  card="optional"))
    s.append(spec("storeys in buildings", [entity("IFCBUILDINGSTOREY")],
                  [part_of("IFCBUILDING", relation="IFCRELAGGREGATES")], card="optional"))
    s.append(spec("storeys in project", [entity("IFCBUILDINGSTOREY")],
                  [part_of("IFCPROJECT", relation="IFCRELAGGREGATES")], card="optional"))
    s.append(spec("doors in walls", [entity("IFCDOOR")],
                  [part_of("IFCWALL", relation="IFCRELVOIDSELEMENT IFCRELFILLSELEMENT")],
                  card="optional"))
    s.append(spec("openings in walls", [entity("IFCOPENINGELEMENT")],
                  [part_of(R(pattern="IFCWALL.*|IFCSLAB"),
                           relation="IFCRELVOIDSELEMENT IFCRELFILLSELEMENT")], card="optional"))
    s.append(spec("anything in a building", [entity("IFCWINDOW")], [part_of("IFCBUILDING")],
                  card="optional"))
    s.append(spec("assemblies", [entity("IFCMEMBER")],
                  [part_of("IFCELEMENTASSEMBLY", relation="IFCRELAGGREGATES")],
                  card="optional"))
    s.append(spec("groups", [entity("IFCSPACE")],
                  [part_of("IFCZONE", relation="IFCRELASSIGNSTOGROUP")],
                  card="optional"))
    s.append(spec("not in a site", [entity("IFCSLAB")],
                  [part_of("IFCSITE", relation="IFCRELCONTAINEDINSPATIALSTRUCTURE",
                           card="prohibited")], card="optional"))
    s.append(spec("partof applicability",
                  [part_of("IFCBUILDINGSTOREY", relation="IFCRELCONTAINEDINSPATIALSTRUCTURE")],
                  [attribute("Name")], card="optional"))
    return s


def mixed_ids(title="mixed facets"):
    return ids_doc(mixed_specs(), title)


# ---- containment of aggregate parts -------------------------------------------------------------

def aggregate_parts_records(cycle=True):
    """A storey holding an assembly whose parts (one level and two levels down) have no container
    of their own, a directly contained beam, and a beam in a space that is only aggregated into
    the storey; with `cycle`, a beam in two assemblies that aggregate each other."""
    def g(n):
        return f"'{n:022d}'"
    recs = [
        f"#1=IFCPROJECT({g(1)},$,'p',$,$,$,$,$,$);",
        f"#2=IFCBUILDINGSTOREY({g(2)},$,'s',$,$,$,$,$,$,$);",
        f"#3=IFCRELAGGREGATES({g(3)},$,$,$,#1,(#2));",
        f"#10=IFCELEMENTASSEMBLY({g(10)},$,'a',$,$,$,$,$,$,$,$);",
        f"#11=IFCBEAM({g(11)},$,'part',$,$,$,$,$,$);",
        f"#12=IFCELEMENTASSEMBLY({g(12)},$,'sub',$,$,$,$,$,$,$,$);",
        f"#13=IFCBEAM({g(13)},$,'subpart',$,$,$,$,$,$);",
        f"#14=IFCRELAGGREGATES({g(14)},$,$,$,#10,(#11,#12));",
        f"#15=IFCRELAGGREGATES({g(15)},$,$,$,#12,(#13));",
        f"#20=IFCBEAM({g(20)},$,'direct',$,$,$,$,$,$);",
        f"#21=IFCRELCONTAINEDINSPATIALSTRUCTURE({g(21)},$,$,$,(#10,#20),#2);",
        f"#30=IFCSPACE({g(30)},$,'room',$,$,$,$,$,$,$,$);",
        f"#31=IFCBEAM({g(31)},$,'in room',$,$,$,$,$,$);",
        f"#32=IFCRELAGGREGATES({g(32)},$,$,$,#2,(#30));",
        f"#33=IFCRELAGGREGATES({g(33)},$,$,$,#30,(#31));",
    ]
    if cycle:
        recs += [
            f"#40=IFCELEMENTASSEMBLY({g(40)},$,'x',$,$,$,$,$,$,$,$);",
            f"#41=IFCELEMENTASSEMBLY({g(41)},$,'y',$,$,$,$,$,$,$,$);",
            f"#42=IFCBEAM({g(42)},$,'looped',$,$,$,$,$,$);",
            f"#43=IFCRELAGGREGATES({g(43)},$,$,$,#40,(#41));",
            f"#44=IFCRELAGGREGATES({g(44)},$,$,$,#41,(#40,#42));",
        ]
    return recs


def beams_in_storey_ids():
    return ids_doc([spec("beams in a storey", [entity("IFCBEAM")],
                         [part_of("IFCBUILDINGSTOREY", relation="IFCRELCONTAINEDINSPATIALSTRUCTURE")])])
