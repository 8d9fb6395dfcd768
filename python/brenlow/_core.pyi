# Type information for the compiled module brenlow._core. Results are dicts of columns (lists,
# little-endian bytes buffers, numbers); their keys are described in each function's doc string.
import os
from collections.abc import Iterator, Sequence
from typing import Any, final

__all__ = [
    "BrenlowError",
    "index_ifc",
    "product_types",
    "canonical_entity_name",
    "extract_psets",
    "extract_quantities",
    "extract_materials",
    "extract_classifications",
    "extract_all",
    "analyse_drift",
    "mesh_qto",
    "sample_point_cloud",
    "iter_point_cloud",
    "PointCloudIter",
    "extract_meshes",
    "extract_mesh_one",
    "write_gltf",
    "bundle",
    "clash",
    "subset_ifc",
    "hotswap_ifc",
    "mutate_ifc",
    "IdsInvalidError",
    "IdsUnsupportedError",
    "IdsUnitError",
    "validate_ids",
    "_ids_canonical_json",
    "__version__",
]

__version__: str

_ByteBuffer = bytes | bytearray | Sequence[int]
# A file path: a str or any os.PathLike giving one (pathlib.Path, ...); bytes paths are refused.
_Path = str | os.PathLike[str]

class BrenlowError(Exception): ...

class IdsInvalidError(BrenlowError):
    path: str
    line: int | None

class IdsUnsupportedError(BrenlowError):
    feature: str
    spec_index: int | None

class IdsUnitError(BrenlowError):
    unit_type: str

# An internal fault outside a function's own work; not an Exception, so `except Exception`
# does not catch it.
class FaultException(BaseException): ...

@final
class PointCloudIter(Iterator[dict[str, Any]]):
    def __iter__(self) -> PointCloudIter: ...
    def __next__(self) -> dict[str, Any]: ...

def index_ifc(path: _Path) -> dict[str, Any]:
    """Indexes the model in one scan of its DATA section. Returns a dict: schema, project_name,
    authoring_app, unit_scale (metres per length unit), warnings, parse_error (None), size_bytes,
    type_counts and skipped_product_types (counts by entity), the column groups products,
    storeys, contained_in, aggregates, storey_building, voids, fills, nests, groups,
    defines_by_type, type_objects, sites, buildings, projects and spaces (dicts of parallel
    lists of record ids, GlobalIds and names), and the timings open_ms, index_ms and marshal_ms.
    Raises OSError (FileNotFoundError, IsADirectoryError, PermissionError, ...) when the file
    cannot be read, and BrenlowError for a truncated model."""
def product_types() -> list[str]:
    """Returns the product entity whitelist in schema spelling (IfcWall, ...) as a new list, in
    the order of the upper-case keywords; IfcSpace is not in it."""
def canonical_entity_name(token: str) -> str:
    """Returns the schema spelling of an upper-case STEP entity keyword of IFC2X3, IFC4 or IFC4X3
    (IFCWALL -> IfcWall). Any other token is returned unchanged."""
def extract_psets(path: _Path) -> dict[str, Any]:
    """Property sets of every object. Returns a dict of parallel columns, one row per property:
    guid, pset_name, prop_name, value, value_type and source (where the set was found); then
    open_ms, entity_table_ms, warnings, guid_index_ms, pset_extract_ms, marshal_ms and
    size_bytes. Raises OSError when the file cannot be read, BrenlowError for a truncated
    model."""
def extract_quantities(path: _Path) -> dict[str, Any]:
    """Quantity sets of every object. Returns a dict of parallel columns, one row per quantity:
    guid, qto_name, quantity_name, value, quantity_type, unit_step_id and source; then open_ms,
    entity_table_ms, warnings, guid_index_ms, qto_extract_ms, marshal_ms and size_bytes.
    Raises OSError when the file cannot be read, BrenlowError for a truncated model."""
def extract_materials(path: _Path) -> dict[str, Any]:
    """Materials of every object, layer by layer. Returns a dict of parallel columns, one row per
    material use: guid, role, layer_index, material_name, fraction, layer_thickness_mm,
    category and source; then open_ms, entity_table_ms, warnings, guid_index_ms,
    materials_extract_ms, marshal_ms and size_bytes. Raises OSError when the file cannot be
    read, BrenlowError for a truncated model."""
def extract_classifications(path: _Path) -> dict[str, Any]:
    """Classification references of every object. Returns a dict of parallel columns, one row per
    reference: guid, system_name, edition, identification, name, location, source and
    assignment_source; then open_ms, entity_table_ms, warnings, guid_index_ms,
    classifications_extract_ms, marshal_ms and size_bytes. Raises OSError when the file cannot
    be read, BrenlowError for a truncated model."""
def extract_all(path: _Path) -> dict[str, Any]:
    """Property sets, quantities, materials and classifications in one call: the four
    extractors share one scan of the model (one entity table, GlobalId index and unit scale),
    which makes it two to three times faster than four separate calls on large files.
    Returns a dict with the four column dicts under psets, quantities, materials and
    classifications (as the single functions give them), then the shared timings, warnings,
    each extractor's timing, total_ms and size_bytes."""
def analyse_drift(path: _Path) -> dict[str, Any]:
    """Per meshed product: how far the centre of its geometry's box lies from its placement's
    translation (absolute world metres), relative to its largest extent, graded "ok", "warn" or
    "error" ("info" when the model's world coordinates are baked into its geometry). Returns a
    dict of parallel columns, one row per product, with the grade counts, the unit scale,
    world_coordinate_baked, the mesh segments of every product in the "seg_" lists, and
    timings."""
def mesh_qto(path: _Path, cut_openings: bool = False) -> dict[str, Any]:
    """Quantity take-off from the meshes. Returns a dict of columns: per meshed product its volume
    (with its method, shell class and reliability), surface area by orientation and box volume
    in m2 and m3; per product and distinct planar surface (one per normal quantised to tenths)
    its area and normal, largest first; then the mesh statistics and timings. With
    cut_openings, openings are cut from their hosts, which come after every other product;
    openings give no row."""
def sample_point_cloud(path: _Path, per_m2: float, seed: int) -> dict[str, Any]:
    """Samples about per_m2 points per square metre on the surface of every meshed product; the
    same seed gives the same points. Returns a dict of parallel columns, one row per point:
    guid, entity, x, y, z (metres less global_shift) and nx, ny, nz (unit normals); then
    unit_scale, global_shift, per_m2, seed, points_emitted, the mesh statistics and timings."""
def iter_point_cloud(
    path: _Path, per_m2: float, seed: int, chunk_points: int = 1000000
) -> PointCloudIter:
    """Streams the point cloud of sample_point_cloud. Returns a PointCloudIter: a worker thread
    pushes chunks of at most chunk_points rows through a bounded channel; each chunk is a dict
    shaped like sample_point_cloud's columns plus global_shift. A fault on the worker surfaces
    as BrenlowError on the next __next__. The worker thread has a 2 MiB stack; the environment
    variable BRENLOW_MIN_STACK (a byte count, read at the first worker start of the process;
    at least 256 KiB) sets another size."""
def extract_meshes(
    path: _Path, cut_openings: bool = False, keep_cutters: bool = False, frame: str = "world"
) -> dict[str, Any]:
    """Meshes every product. Returns a dict of parallel columns, one row per product (guid,
    entity, vertex_count, triangle_count, vertices, indices, placement, frame) and the mesh
    statistics and timings: vertices are little-endian float32 triples in metres, shifted by
    global_shift; indices are little-endian uint32 triples. frame="world" places
    each mesh in the model; frame="local" gives each element's own representation frame."""
def extract_mesh_one(
    path: _Path,
    guid: str,
    cut_openings: bool = False,
    keep_cutters: bool = False,
    frame: str = "world",
) -> dict[str, Any] | None:
    """Meshes one product, by GlobalId. Returns a dict of guid, entity, vertices (little-endian
    float64 triples: absolute world metres for frame="world", the representation's own
    coordinates in file units for frame="local"), indices (uint32), placement and frame; or
    None when the product has no mesh."""
def write_gltf(
    path: _Path, out_path: _Path, cut_openings: bool = False, per_product_materials: bool = True
) -> dict[str, Any]:
    """Writes the whole model as one binary glTF 2.0 file (GLB) at out_path.
    
    Positions are quantised to 16 bits (KHR_mesh_quantization) in metres less global_shift,
    under a root node that turns the model's Z up into glTF's Y up. Products made of one shared
    representation item are drawn once with EXT_mesh_gpu_instancing, unless cut_openings.
    Materials are one per product primitive, or one per colour without per_product_materials.
    The file is written to a temporary sibling and renamed over out_path: a failure leaves no
    partial file. Raises OSError ("create ...", "write ...", "flush ...") when the output cannot
    be written, and BrenlowError for a truncated model or a GLB of 4 GiB or more. Returns a
    dict of the mesh statistics, timings, sizes, the opening-cut counters, instancing and
    global_shift."""
def bundle(ifc_path: _Path, out_dir: _Path | None = None) -> dict[str, Any]:
    """Writes the Parquet substrate bundle of the model into out_dir (by default <stem>.bundle
    beside the model): instances.parquet, representations.parquet and view.sql. Returns a dict of the
    bundle's paths, its row counts, the mesh statistics, the file sizes and timings."""
def clash(
    bundle_dir: _Path,
    tolerance_m: float = 0.0,
    write_parquet: bool = True,
    include_classes: Sequence[str] = ...,
    exclude_self_class: Sequence[str] = ...,
    reference_only: Sequence[str] = ...,
) -> dict[str, Any]:
    """Clashing product pairs of a bundle that bundle() wrote: pairs whose stored boxes, grown by
    tolerance_m, overlap are tested on their meshes; "hard" where they intersect, touch or one
    holds the other, "clearance" where they are apart by at most tolerance_m (metres), each with
    a category ("clash", "insulation", "connection", "non_physical"). include_classes keeps pairs
    with a listed class, exclude_self_class drops pairs of one listed class, reference_only drops
    pairs whose source models are both listed. Pairs whose mesh cannot be built are residuals.
    With write_parquet, the clashes are also written to <bundle_dir>/clashes.parquet. Returns a
    dict of parallel columns, one row per pair (ids, GlobalIds, classes, source models, kind,
    category, min_distance_m), the residual counts and details, pair_count, tolerance_m,
    clash_ms and, when written, clashes_parquet."""
def subset_ifc(
    path: _Path, seed_guids: Sequence[str], out_path: _Path | None = None
) -> dict[str, Any]:
    """Writes a self-contained subset of the model seeded by GlobalIds (everything the seeds
    reference, transitively). GlobalIds absent from the model raise ValueError. Returns a dict
    of the record counters and bytes_out, with path when out_path is given, else the STEP bytes
    under bytes."""
def hotswap_ifc(
    path: _Path,
    guid: str,
    vertices: Sequence[Sequence[float]],
    triangles: Sequence[Sequence[int]],
    out_path: _Path | None = None,
) -> dict[str, Any]:
    """Replaces one product's body geometry by a triangle mesh given in the element's local
    frame and file units. The body representation is repointed to the new geometry, records
    nothing references any more are collected, and the geometry entities follow the model's
    schema. Returns a dict of the counters and bytes_out, with path when out_path is given,
    else the STEP bytes under bytes."""
def mutate_ifc(
    path: _Path, ops: Sequence[dict[str, Any]], out_path: _Path | None = None, seed: int | None = None
) -> dict[str, Any]:
    """Applies attribute mutations in list order to one copy of the model; records no edit
    touches are written byte-identical. Atomic: one ValueError lists every failing op and
    nothing is written. Shared property sets are copied before they change. seed makes new
    GlobalIds reproducible. Returns a dict of the counters and bytes_out, with path when
    out_path is given, else the STEP bytes under bytes."""
def validate_ids(
    ifc: _Path | bytes,
    ids_list: Sequence[_ByteBuffer],
    on_unsupported: str = "raise",
    filter_ifc_version: bool = False,
    ifctester_json: bool = False,
    json_date: str = ...,
    json_filepath: _Path | None = None,
) -> dict[str, Any]:
    """Checks a model against IDS documents. ifc is a path (str / os.PathLike) or the file's
    bytes (STEP or ifczip); ids_list holds each IDS document's bytes; one entity table is
    built and shared across the list. Returns a dict of specs, elements, failures, schema,
    ifctester_json (when asked: one IfcTester-shaped JSON text per document, dated json_date
    and naming json_filepath), warnings, entity_table_ms and validate_ms. Raises
    IdsInvalidError, IdsUnsupportedError (with on_unsupported="raise"), IdsUnitError, and
    BrenlowError for a truncated IFC or a FILE_SCHEMA it does not support."""
def _ids_canonical_json(ids: _ByteBuffer) -> str:
    """Returns the parse-differential projection of one IDS document as canonical JSON text
    (schema tag "brenlow.ids.canonical/1"). Raises IdsInvalidError / IdsUnsupportedError like
    validate_ids."""
