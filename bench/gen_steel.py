#!/usr/bin/env python3
"""Generate a product-dense steel-frame model (plain IFC4 STEP), deterministic.

The model is what steel detailing exporters write: project, site, building and storeys with
units, then many IfcBeam / IfcColumn / IfcMember / IfcPlate, each with its own local placement
and a body of one extruded I- or rectangle-profile solid. The profiles are shared by many
members; every seventh member draws its body through a mapped item of a shared representation
map. Every fourth product gets a property set of two properties (--pset-every, --properties; a
set is shared by four products), the products are contained in their storey in relations of a
few hundred, and every 25 members form an IfcElementAssembly. The defaults give about 2,300 products per MB; --pset-every 1 --properties 24
about 1,150, closer to what detailing exporters write. With --booleans the bodies carry the cuts
detailing exporters write as boolean results, each member its own: every second member two bolt
holes (cylinders subtracted through its web or plate), every third a cope at its top end (a block
subtracted from the flange and web), every fourth a skewed end cut (a half-space clip), nested
in that order. The members repeat a few lengths, so many share their boolean operands; with
--distinct-members every member's length is its own (a tenth of a millimetre apart), so no two
booleans have the same operands. Tile it with gen_model.py for large models:

    python bench/gen_steel.py --products 4000 -o bench/out/steel.ifc
    python bench/gen_steel.py --products 4000 --booleans -o bench/out/steel_booleans.ifc
    python bench/gen_steel.py --products 10000 --booleans --distinct-members -o bench/out/steel_distinct.ifc
    python bench/gen_model.py --source bench/out/steel.ifc --size-mb 100 -o bench/out/steel_100mb.ifc
    python bench/bench_index.py --source bench/out/steel.ifc --sizes 100
"""
from __future__ import annotations

import argparse
import os

IFC_B64 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_$"

KINDS = [
    # keyword, name prefix, predefined type
    ("IFCBEAM", "Beam", ".BEAM."),
    ("IFCCOLUMN", "Column", ".COLUMN."),
    ("IFCMEMBER", "Member", ".BRACE."),
    ("IFCPLATE", "Plate", ".SHEET."),
]

# (name, overall width, overall depth, web thickness, flange thickness) in mm
I_PROFILES = [
    ("HEA200", 200.0, 190.0, 6.5, 10.0),
    ("HEA300", 300.0, 290.0, 8.5, 14.0),
    ("IPE300", 150.0, 300.0, 7.1, 10.7),
    ("IPE400", 180.0, 400.0, 8.6, 13.5),
    ("HEB240", 240.0, 240.0, 10.0, 17.0),
]
RECT_PROFILES = [("PL10x200", 200.0, 10.0), ("PL15x300", 300.0, 15.0), ("FL20x100", 100.0, 20.0)]


def guid(n: int) -> str:
    """A deterministic 22-character GlobalId for the number n."""
    x = (0x57EE1 << 100) ^ (n * 0x9E3779B97F4A7C15 & ((1 << 100) - 1))
    chars = [IFC_B64[(x >> 126) & 0x3]]
    for i in range(20, -1, -1):
        chars.append(IFC_B64[(x >> (6 * i)) & 0x3F])
    return "".join(chars)


class Writer:
    def __init__(self) -> None:
        self.lines: list[str] = []
        self.next_id = 1
        self.guids = 0

    def add(self, text: str) -> int:
        i = self.next_id
        self.next_id += 1
        self.lines.append("#%d=%s;" % (i, text))
        return i

    def guid(self) -> str:
        self.guids += 1
        return "'%s'" % guid(self.guids)


def f(v: float) -> str:
    s = repr(float(v))
    return s[:-1] if s.endswith(".0") else s


def cut_body(a, n: int, solid: int, width: float, depth: float, length: float, plate: bool) -> int:
    """The body of member n with its cuts: bolt holes, a cope and a skewed end cut as boolean
    results around the extruded solid (width along x, depth along y, extruded along z)."""
    def point(x, y, z):
        return a("IFCCARTESIANPOINT((%s,%s,%s))" % (f(x), f(y), f(z)))

    def frame(origin, axis, ref):
        return a("IFCAXIS2PLACEMENT3D(#%d,#%d,#%d)" % (origin, a("IFCDIRECTION((%s))" % axis),
                                                       a("IFCDIRECTION((%s))" % ref)))

    def block(x, y, z, dx, dy, dz):
        prof = a("IFCRECTANGLEPROFILEDEF(.AREA.,$,$,%s,%s)" % (f(dx), f(dy)))
        return a("IFCEXTRUDEDAREASOLID(#%d,#%d,#%d,%s)" % (
            prof, frame(point(x, y, z), "0.,0.,1.", "1.,0.,0."), a("IFCDIRECTION((0.,0.,1.))"), f(dz)))

    body = solid
    if n % 2 == 0:
        # Two 22 mm holes near the foot: across the web of a section (along x), through a plate's
        # thickness (along y).
        hole = a("IFCCIRCLEPROFILEDEF(.AREA.,$,$,11.)")
        for k, z in enumerate((120.0, 220.0)):
            if plate:
                place = frame(point(width / 4 * (1 if k else -1), -depth, z), "0.,1.,0.", "1.,0.,0.")
                cut_len = 2 * depth
            else:
                place = frame(point(-width, depth / 4 * (1 if k else -1), z), "1.,0.,0.", "0.,0.,1.")
                cut_len = 2 * width
            cyl = a("IFCEXTRUDEDAREASOLID(#%d,#%d,#%d,%s)" % (hole, place, a("IFCDIRECTION((0.,0.,1.))"), f(cut_len)))
            body = a("IFCBOOLEANRESULT(.DIFFERENCE.,#%d,#%d)" % (body, cyl))
    if n % 3 == 0:
        # A cope: the top end of one flange and a strip of web (a plate's corner) cut away.
        body = a("IFCBOOLEANRESULT(.DIFFERENCE.,#%d,#%d)" % (
            body, block(0.0, depth / 2, length - 150.0, width + 20.0, depth / 2.5, 160.0)))
    if n % 4 == 1:
        plane = a("IFCPLANE(#%d)" % frame(point(0.0, 0.0, 30.0), "0.,0.3,-0.954", "1.,0.,0."))
        half = a("IFCHALFSPACESOLID(#%d,.F.)" % plane)
        body = a("IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#%d,#%d)" % (body, half))
    return body


def build(products: int, storeys: int, pset_every: int, properties: int, booleans: bool = False,
          distinct: bool = False) -> str:
    w = Writer()
    a = w.add
    owner_person = a("IFCPERSON($,'Detailer',$,$,$,$,$,$)")
    org = a("IFCORGANIZATION($,'Steel Works',$,$,$)")
    pando = a("IFCPERSONANDORGANIZATION(#%d,#%d,$)" % (owner_person, org))
    app = a("IFCAPPLICATION(#%d,'1.0','Steel Detailer','SD')" % org)
    owner = a("IFCOWNERHISTORY(#%d,#%d,$,.ADDED.,$,$,$,1700000000)" % (pando, app))
    origin = a("IFCCARTESIANPOINT((0.,0.,0.))")
    zdir = a("IFCDIRECTION((0.,0.,1.))")
    xdir = a("IFCDIRECTION((1.,0.,0.))")
    world = a("IFCAXIS2PLACEMENT3D(#%d,$,$)" % origin)
    context = a("IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#%d,$)" % world)
    body_ctx = a("IFCGEOMETRICREPRESENTATIONSUBCONTEXT('Body','Model',*,*,*,*,#%d,$,.MODEL_VIEW.,$)" % context)
    units = [
        a("IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.)"),
        a("IFCSIUNIT(*,.AREAUNIT.,$,.SQUARE_METRE.)"),
        a("IFCSIUNIT(*,.VOLUMEUNIT.,$,.CUBIC_METRE.)"),
        a("IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.)"),
        a("IFCSIUNIT(*,.MASSUNIT.,.KILO.,.GRAM.)"),
    ]
    unit_assignment = a("IFCUNITASSIGNMENT((%s))" % ",".join("#%d" % u for u in units))
    project = a("IFCPROJECT(%s,#%d,'Steel Hall',$,$,$,$,(#%d),#%d)" % (w.guid(), owner, context, unit_assignment))
    site_place = a("IFCLOCALPLACEMENT($,#%d)" % world)
    site = a("IFCSITE(%s,#%d,'Site',$,$,#%d,$,$,.ELEMENT.,$,$,$,$,$)" % (w.guid(), owner, site_place))
    bldg_place = a("IFCLOCALPLACEMENT(#%d,#%d)" % (site_place, world))
    building = a("IFCBUILDING(%s,#%d,'Hall',$,$,#%d,$,$,.ELEMENT.,$,$,$)" % (w.guid(), owner, bldg_place))
    a("IFCRELAGGREGATES(%s,#%d,$,$,#%d,(#%d))" % (w.guid(), owner, project, site))
    a("IFCRELAGGREGATES(%s,#%d,$,$,#%d,(#%d))" % (w.guid(), owner, site, building))
    storey_ids, storey_places = [], []
    for s in range(storeys):
        pt = a("IFCCARTESIANPOINT((0.,0.,%s))" % f(s * 4000.0))
        ax = a("IFCAXIS2PLACEMENT3D(#%d,$,$)" % pt)
        sp = a("IFCLOCALPLACEMENT(#%d,#%d)" % (bldg_place, ax))
        st = a("IFCBUILDINGSTOREY(%s,#%d,'Level %d',$,$,#%d,$,$,.ELEMENT.,%s)"
               % (w.guid(), owner, s + 1, sp, f(s * 4000.0)))
        storey_ids.append(st)
        storey_places.append(sp)
    a("IFCRELAGGREGATES(%s,#%d,$,$,#%d,(%s))" % (w.guid(), owner, building, ",".join("#%d" % s for s in storey_ids)))

    # Shared profiles and the extrusion frame every solid uses.
    profile_pos = a("IFCAXIS2PLACEMENT2D(#%d,$)" % a("IFCCARTESIANPOINT((0.,0.))"))
    i_profiles = [a("IFCISHAPEPROFILEDEF(.AREA.,'%s',#%d,%s,%s,%s,%s,$,$,$)" % (n, profile_pos, f(b), f(d), f(tw), f(tf)))
                  for n, b, d, tw, tf in I_PROFILES]
    rect_profiles = [a("IFCRECTANGLEPROFILEDEF(.AREA.,'%s',#%d,%s,%s)" % (n, profile_pos, f(x), f(y)))
                     for n, x, y in RECT_PROFILES]
    # Shared bodies drawn through mapped items: a few standard cleats and stiffeners.
    maps = []
    for k, prof in enumerate(rect_profiles):
        solid = a("IFCEXTRUDEDAREASOLID(#%d,#%d,#%d,%s)" % (prof, world, zdir, f(150.0 + 50.0 * k)))
        rep = a("IFCSHAPEREPRESENTATION(#%d,'Body','SweptSolid',(#%d))" % (body_ctx, solid))
        maps.append(a("IFCREPRESENTATIONMAP(#%d,#%d)" % (world, rep)))
    map_target = a("IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#%d,1.,$)" % origin)

    material = a("IFCMATERIAL('S355',$,'Steel')")
    per_storey = (products + storeys - 1) // storeys
    contained: dict[int, list[int]] = {s: [] for s in range(storeys)}
    assembly_parts: list[int] = []
    pset_targets: list[int] = []
    all_products: list[int] = []
    for n in range(products):
        keyword, prefix, ptype = KINDS[(n * 7 + n // 3) % len(KINDS)]
        s = min(n // per_storey, storeys - 1)
        x, y = (n % 40) * 6000.0, ((n // 40) % 25) * 6000.0
        pt = a("IFCCARTESIANPOINT((%s,%s,0.))" % (f(x), f(y)))
        ax = a("IFCAXIS2PLACEMENT3D(#%d,#%d,#%d)" % (pt, zdir, xdir) if n % 2 else "IFCAXIS2PLACEMENT3D(#%d,$,$)" % pt)
        place = a("IFCLOCALPLACEMENT(#%d,#%d)" % (storey_places[s], ax))
        if n % 7 == 3:
            item = a("IFCMAPPEDITEM(#%d,#%d)" % (maps[n % len(maps)], map_target))
            rep = a("IFCSHAPEREPRESENTATION(#%d,'Body','MappedRepresentation',(#%d))" % (body_ctx, item))
        else:
            plate = keyword == "IFCPLATE"
            prof = rect_profiles[n % len(rect_profiles)] if plate else i_profiles[n % len(i_profiles)]
            length = 1000.0 + (n % 13) * 500.0 + (0.1 * n if distinct else 0.0)
            solid = a("IFCEXTRUDEDAREASOLID(#%d,#%d,#%d,%s)" % (prof, world, zdir, f(length)))
            if booleans:
                _, width, depth = (RECT_PROFILES[n % len(RECT_PROFILES)] if plate else I_PROFILES[n % len(I_PROFILES)])[:3]
                body = cut_body(a, n, solid, width, depth, length, plate)
                kind = "SweptSolid" if body == solid else ("Clipping" if n % 4 == 1 and n % 3 else "CSG")
            else:
                body, kind = solid, "SweptSolid"
            rep = a("IFCSHAPEREPRESENTATION(#%d,'Body','%s',(#%d))" % (body_ctx, kind, body))
        shape = a("IFCPRODUCTDEFINITIONSHAPE($,$,(#%d))" % rep)
        tag = "'%s%d'" % (prefix[0], n + 1)
        obj_type = "'%s'" % (I_PROFILES[n % len(I_PROFILES)][0] if keyword != "IFCPLATE" else RECT_PROFILES[n % 3][0])
        pid = a("%s(%s,#%d,'%s-%d',$,%s,#%d,#%d,%s,%s)"
                % (keyword, w.guid(), owner, prefix, n + 1, obj_type, place, shape, tag, ptype))
        contained[s].append(pid)
        all_products.append(pid)
        assembly_parts.append(pid)
        if n % pset_every == 0:
            pset_targets.append(pid)
        if len(pset_targets) == 4:
            props = [a("IFCPROPERTYSINGLEVALUE('Weight',$,IFCMASSMEASURE(%s),$)" % f(50.0 + n % 97)),
                     a("IFCPROPERTYSINGLEVALUE('Phase',$,IFCLABEL('P%d'),$)" % (n % 5))]
            props += [a("IFCPROPERTYSINGLEVALUE('Mark %d',$,IFCLABEL('%s%d-%d'),$)" % (k, prefix[0], n % 211, k))
                      for k in range(max(0, properties - 2))]
            pset = a("IFCPROPERTYSET(%s,#%d,'Pset_SteelMember',$,(%s))"
                     % (w.guid(), owner, ",".join("#%d" % p for p in props)))
            a("IFCRELDEFINESBYPROPERTIES(%s,#%d,$,$,(%s),#%d)"
              % (w.guid(), owner, ",".join("#%d" % t for t in pset_targets), pset))
            pset_targets = []
        if len(assembly_parts) == 25:
            asm_pt = a("IFCAXIS2PLACEMENT3D(#%d,$,$)" % origin)
            asm_place = a("IFCLOCALPLACEMENT(#%d,#%d)" % (storey_places[s], asm_pt))
            asm = a("IFCELEMENTASSEMBLY(%s,#%d,'Frame %d',$,$,#%d,$,$,.FACTORY.,.TRUSS.)"
                    % (w.guid(), owner, n // 25 + 1, asm_place))
            contained[s].append(asm)
            a("IFCRELAGGREGATES(%s,#%d,$,$,#%d,(%s))"
              % (w.guid(), owner, asm, ",".join("#%d" % p for p in assembly_parts)))
            assembly_parts = []
    for s, ids in contained.items():
        for k in range(0, len(ids), 400):
            a("IFCRELCONTAINEDINSPATIALSTRUCTURE(%s,#%d,$,$,(%s),#%d)"
              % (w.guid(), owner, ",".join("#%d" % i for i in ids[k:k + 400]), storey_ids[s]))
    for k in range(0, len(all_products), 500):
        a("IFCRELASSOCIATESMATERIAL(%s,#%d,$,$,(%s),#%d)"
          % (w.guid(), owner, ",".join("#%d" % i for i in all_products[k:k + 500]), material))

    head = (
        "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition [ReferenceView]'),'2;1');\n"
        "FILE_NAME('steel.ifc','2024-01-01T00:00:00',('Detailer'),('Steel Works'),'gen_steel','Steel Detailer','');\n"
        "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n"
    )
    return head + "\n".join(w.lines) + "\nENDSEC;\nEND-ISO-10303-21;\n"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--products", type=int, default=4000)
    ap.add_argument("--storeys", type=int, default=4)
    ap.add_argument("--pset-every", type=int, default=4, help="a property set for every n-th product")
    ap.add_argument("--properties", type=int, default=2, help="properties per property set (at least 2)")
    ap.add_argument("--booleans", action="store_true", help="bolt holes, copes and end cuts as boolean results")
    ap.add_argument("--distinct-members", action="store_true",
                    help="every member a length of its own, so that no two share their boolean operands")
    ap.add_argument("-o", "--output", required=True)
    args = ap.parse_args()
    text = build(args.products, args.storeys, max(1, args.pset_every), args.properties, args.booleans,
                 args.distinct_members)
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    with open(args.output, "w", encoding="ascii", newline="") as out:
        out.write(text)
    mb = len(text) / 1e6
    print("%s: %d products, %.2f MB, %.0f products per MB" % (args.output, args.products, mb, args.products / mb))


if __name__ == "__main__":
    main()
