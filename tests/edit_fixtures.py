"""Small STEP models and helpers shared by the editing tests."""

import re

# An IFC4 model: two walls share a placement and a property set; the slab has its own property
# set and a body; every GlobalId is a readable 22-character text.
MODEL = """ISO-10303-21;
HEADER;
FILE_DESCRIPTION(('ViewDefinition [CoordinationView]'),'2;1');
FILE_NAME('fixture.ifc','2024-01-01T00:00:00',(''),(''),'brenlow tests','brenlow tests','');
FILE_SCHEMA(('IFC4'));
ENDSEC;
DATA;
#1=IFCPROJECT('0Project00000000000000',$,'P',$,$,$,$,(#3),#7);
#2=IFCCARTESIANPOINT((0.,0.,0.));
#3=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#4,$);
#4=IFCAXIS2PLACEMENT3D(#2,$,$);
#5=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);
#7=IFCUNITASSIGNMENT((#5));
/* the walls */
#10=IFCCARTESIANPOINT((0.,0.,0.));
#11=IFCAXIS2PLACEMENT3D(#10,$,$);
#12=IFCLOCALPLACEMENT($,#11);
#20=IFCWALL('0WallA0000000000000000',$,'Wall A',$,$,#12,$,$,$);
#21=IFCWALL('0WallB0000000000000000',$,'Wall B',$,$,#12,$,$,$);
#50=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('EI60'),$);
#51=IFCPROPERTYSINGLEVALUE('LoadBearing',$,IFCBOOLEAN(.T.),$);
#52=IFCPROPERTYSET('0PsetShared00000000000',$,'Pset_WallCommon',$,(#50,#51));
#53=IFCRELDEFINESBYPROPERTIES('0RelShared000000000000',$,$,$,(#20,#21),#52);
/* the slab */
#30=IFCCARTESIANPOINT((5.,0.,0.));
#31=IFCAXIS2PLACEMENT3D(#30,$,$);
#32=IFCLOCALPLACEMENT($,#31);
#40=IFCSLAB('0Slab00000000000000000',$,'Slab',$,$,#32,#41,$,$);
#41=IFCPRODUCTDEFINITIONSHAPE($,$,(#42));
#42=IFCSHAPEREPRESENTATION(#3,'Body','Tessellation',(#43));
#43=IFCTRIANGULATEDFACESET(#44,$,$,((1,2,3),(1,3,4)),$);
#44=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1000.,0.,0.),(1000.,1000.,0.),(0.,1000.,0.)));
#60=IFCPROPERTYSINGLEVALUE('Count',$,IFCINTEGER(2),$);
#62=IFCPROPERTYSET('0PsetSlab0000000000000',$,'Pset_Slab',$,(#60));
#63=IFCRELDEFINESBYPROPERTIES('0RelSlab00000000000000',$,$,$,(#40),#62);
#70=IFCBUILDINGSTOREY('0Storey000000000000000',$,'L1',$,$,$,$,$,.ELEMENT.,0.);
#71=IFCRELCONTAINEDINSPATIALSTRUCTURE('0Contained000000000000',$,$,$,(#20,#21,#40),#70);
#72=IFCRELAGGREGATES('0Aggregates00000000000',$,$,$,#1,(#70));
ENDSEC;
END-ISO-10303-21;
"""

WALL_A = "0WallA0000000000000000"
WALL_B = "0WallB0000000000000000"
SLAB = "0Slab00000000000000000"
STOREY = "0Storey000000000000000"

_RECORD = re.compile(rb"^#(\d+)\s*=", re.M)


def records(data: bytes) -> dict:
    """Record id -> the record's text up to the next record start (one line per record here)."""
    starts = [(m.start(), int(m.group(1))) for m in _RECORD.finditer(data)]
    end = data.rfind(b"ENDSEC;")
    out = {}
    for i, (pos, rid) in enumerate(starts):
        stop = starts[i + 1][0] if i + 1 < len(starts) else end
        out.setdefault(rid, data[pos:stop])
    return out


def assert_untouched(src: bytes, out: bytes, changed=()):
    """Every record of src that is not in `changed` and that the output keeps is byte-identical."""
    a, b = records(src), records(out)
    for rid, text in a.items():
        if rid in changed or rid not in b:
            continue
        assert b[rid] == text, (rid, text, b[rid])
    # The header and the tail are copied unchanged.
    assert out[: out.find(b"DATA;")] == src[: src.find(b"DATA;")]
    assert out[out.rfind(b"ENDSEC;"):] == src[src.rfind(b"ENDSEC;"):]


def guids_of(data: bytes, keyword: bytes) -> list:
    """(id, GlobalId) of the records with the given keyword, in file order."""
    pat = re.compile(rb"^#(\d+)\s*=\s*" + keyword + rb"\s*\(\s*'([^']*)'", re.M)
    return [(int(m.group(1)), m.group(2).decode()) for m in pat.finditer(data)]


def root_guids(data: bytes) -> list:
    text = rb"(?:'(?:[^']|'')*'|\$)"
    pat = re.compile(rb"^#\d+\s*=\s*IFC\w+\s*\(\s*'([0-9A-Za-z_$]{22})'\s*,\s*(?:#\d+|\$)\s*,\s*"
                     + text + rb"\s*,\s*" + text + rb"\s*[,)]", re.M)
    return [m.group(1).decode() for m in pat.finditer(data)]
