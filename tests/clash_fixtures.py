"""Small substrate bundles written with pyarrow, to the schema that `bundle` writes, for clash."""
import os
import struct

import pyarrow as pa
import pyarrow.parquet as pq

F3 = pa.list_(pa.float32(), 3)
F16 = pa.list_(pa.float32(), 16)
IDENTITY = [1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0]

BOX_TRIANGLES = [(0, 2, 1), (0, 3, 2), (4, 5, 6), (4, 6, 7), (0, 1, 5), (0, 5, 4),
                 (1, 2, 6), (1, 6, 5), (2, 3, 7), (2, 7, 6), (3, 0, 4), (3, 4, 7)]


def box_vertices(lo, hi):
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    return [(x0, y0, z0), (x1, y0, z0), (x1, y1, z0), (x0, y1, z0),
            (x0, y0, z1), (x1, y0, z1), (x1, y1, z1), (x0, y1, z1)]


def translation(x, y, z):
    m = list(IDENTITY)
    m[12:15] = [x, y, z]
    return m


def rep(rep_id, vertices, triangles, kind="composite"):
    return {
        "rep_id": rep_id, "source_kind": kind, "vertex_count": len(vertices),
        "triangle_count": len(triangles),
        "vertices_le": b"".join(struct.pack("<3f", *v) for v in vertices),
        "indices_le": b"".join(struct.pack("<3I", *t) for t in triangles),
    }


def inst(ifc_id, cls, rep_id, lo, hi, transform=IDENTITY, model="arch", guid=None):
    return {
        "ifc_id": ifc_id, "guid": guid or f"guid{ifc_id:018d}", "class": cls, "rep_id": rep_id,
        "transform": transform, "bbox_min_xyz": list(lo), "bbox_max_xyz": list(hi),
        "source_model": model,
    }


class Scene:
    """Instances and representations; `box` adds a world-coordinate box product."""

    def __init__(self):
        self.instances = []
        self.reps = []

    def box(self, cls, lo, hi, model="arch"):
        rid = len(self.reps) + 1
        self.reps.append(rep(rid, box_vertices(lo, hi), BOX_TRIANGLES))
        ifc_id = 100 + len(self.instances)
        self.instances.append(inst(ifc_id, cls, rid, lo, hi, model=model))
        return ifc_id

    def write(self, directory, **kw):
        write_bundle(directory, self.instances, self.reps, **kw)
        return str(directory)


INSTANCE_FIELDS = [
    ("ifc_id", pa.uint64(), False), ("guid", pa.string(), False), ("class", pa.string(), False),
    ("rep_id", pa.uint64(), True), ("transform", F16, False), ("bbox_min_xyz", F3, False),
    ("bbox_max_xyz", F3, False), ("source_model", pa.string(), False),
]
REP_FIELDS = [
    ("rep_id", pa.uint64(), False), ("source_kind", pa.string(), False),
    ("vertex_count", pa.uint32(), False), ("triangle_count", pa.uint32(), False),
    ("vertices_le", pa.binary(), False), ("indices_le", pa.binary(), False),
]


def _table(rows, fields, types, drop, scale):
    fields = [(n, types.get(n, t), null) for n, t, null in fields if n not in drop]
    meta = None if scale is None else {"brenlow.unit_scale": scale, "brenlow.version": "0.6.3"}
    schema = pa.schema([pa.field(n, t, null) for n, t, null in fields], metadata=meta)
    cols = {n: [r[n] for r in rows] for n, _, _ in fields}
    return pa.table(cols, schema=schema)


def write_bundle(directory, instances, reps, *, instance_types=None, rep_types=None,
                 drop_instance=(), drop_rep=(), instance_scale="1", rep_scale="1"):
    os.makedirs(directory, exist_ok=True)
    pq.write_table(_table(instances, INSTANCE_FIELDS, instance_types or {}, drop_instance,
                          instance_scale), os.path.join(directory, "instances.parquet"))
    pq.write_table(_table(reps, REP_FIELDS, rep_types or {}, drop_rep, rep_scale),
                   os.path.join(directory, "representations.parquet"))
