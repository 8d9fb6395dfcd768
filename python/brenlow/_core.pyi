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

class BrenlowError(Exception): ...

class IdsInvalidError(BrenlowError):
    path: str
    line: int | None

class IdsUnsupportedError(BrenlowError):
    feature: str
    spec_index: int | None

class IdsUnitError(BrenlowError):
    unit_type: str

@final
class PointCloudIter(Iterator[dict[str, Any]]):
    def __iter__(self) -> PointCloudIter: ...
    def __next__(self) -> dict[str, Any]: ...

def index_ifc(path: str) -> dict[str, Any]: ...
def product_types() -> list[str]: ...
def canonical_entity_name(token: str) -> str: ...
def extract_psets(path: str) -> dict[str, Any]: ...
def extract_quantities(path: str) -> dict[str, Any]: ...
def extract_materials(path: str) -> dict[str, Any]: ...
def extract_classifications(path: str) -> dict[str, Any]: ...
def extract_all(path: str) -> dict[str, Any]: ...
def analyse_drift(path: str) -> dict[str, Any]:
    """Per meshed product: how far the centre of its geometry's box lies from its placement's
    translation (absolute world metres), relative to its largest extent, graded "ok", "warn" or
    "error" ("info" when the model's world coordinates are baked into its geometry), with the
    mesh segments of every product in the "seg_" lists."""
    ...
def mesh_qto(path: str, cut_openings: bool = False) -> dict[str, Any]:
    """Per meshed product: volume (with its method, shell class and reliability), surface area by
    orientation and box volume in m2 and m3; per product and distinct planar surface (one per
    normal quantised to tenths): its area and normal, largest first. With cut_openings, openings
    are cut from their hosts, which come after every other product; openings give no row."""
    ...
def sample_point_cloud(path: str, per_m2: float, seed: int) -> dict[str, Any]: ...
def iter_point_cloud(
    path: str, per_m2: float, seed: int, chunk_points: int = 1000000
) -> PointCloudIter: ...
def extract_meshes(
    path: str, cut_openings: bool = False, keep_cutters: bool = False, frame: str = "world"
) -> dict[str, Any]: ...
def extract_mesh_one(
    path: str,
    guid: str,
    cut_openings: bool = False,
    keep_cutters: bool = False,
    frame: str = "world",
) -> dict[str, Any] | None: ...
def write_gltf(
    path: str, out_path: str, cut_openings: bool = False, per_product_materials: bool = True
) -> dict[str, Any]:
    """Writes the whole model as one binary glTF 2.0 file (GLB) at `out_path`.

    Positions are quantised to 16 bits (KHR_mesh_quantization) in metres less `global_shift`,
    under a root node that turns the model's Z up into glTF's Y up. Products made of one shared
    representation item are drawn once with EXT_mesh_gpu_instancing, unless `cut_openings`.
    Materials are one per product primitive, or one per colour without `per_product_materials`.
    The file is written to a temporary sibling and renamed over `out_path`: a failure leaves no
    partial file. Raises OSError ("create ...", "write ...", "flush ...") when the output cannot
    be written, and BrenlowError for a truncated model or a GLB of 4 GiB or more. Returns the
    mesh statistics, timings, sizes, the opening-cut counters, `instancing` and `global_shift`.
    """
def bundle(ifc_path: str, out_dir: str | None = None) -> dict[str, Any]: ...
def clash(
    bundle_dir: str,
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
    With write_parquet, the clashes are also written to <bundle_dir>/clashes.parquet."""
    ...
def subset_ifc(
    path: str, seed_guids: Sequence[str], out_path: str | None = None
) -> dict[str, Any]: ...
def hotswap_ifc(
    path: str,
    guid: str,
    vertices: Sequence[Sequence[float]],
    triangles: Sequence[Sequence[int]],
    out_path: str | None = None,
) -> dict[str, Any]: ...
def mutate_ifc(
    path: str, ops: Sequence[dict[str, Any]], out_path: str | None = None, seed: int | None = None
) -> dict[str, Any]: ...
def validate_ids(
    ifc: str | os.PathLike[str] | bytes,
    ids_list: Sequence[_ByteBuffer],
    on_unsupported: str = "raise",
    filter_ifc_version: bool = False,
    ifctester_json: bool = False,
    json_date: str = ...,
    json_filepath: str | None = None,
) -> dict[str, Any]: ...
def _ids_canonical_json(ids: _ByteBuffer) -> str: ...
