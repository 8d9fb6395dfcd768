// The extension module _core: its definition, its execution step, and the table of functions.
#include <climits>
#include <mutex>
#include <string>

#include "bodies.h"
#include "clash/substrate.h"
#ifdef BRENLOW_FAULT_INJECTION
#include "geometry/clip/subtraction.h"
#include "ids/eval.h"
#include "meshpass/point_cloud.h"
#include "util/once.h"
#endif
#include "util/pool.h"
#include "util/stop.h"
#include "util/thread_start.h"

namespace brenlow::py {
namespace {

// ---- parameter lists ----
const Params kIndexIfc{"index_ifc()", {"path"}, 1};
const Params kCanonicalEntityName{"canonical_entity_name()", {"token"}, 1};
const Params kExtractPsets{"extract_psets()", {"path"}, 1};
const Params kExtractQuantities{"extract_quantities()", {"path"}, 1};
const Params kExtractMaterials{"extract_materials()", {"path"}, 1};
const Params kExtractClassifications{"extract_classifications()", {"path"}, 1};
const Params kExtractAll{"extract_all()", {"path"}, 1};
const Params kAnalyseDrift{"analyse_drift()", {"path"}, 1};
const Params kMeshQto{"mesh_qto()", {"path", "cut_openings"}, 1};
const Params kSamplePointCloud{"sample_point_cloud()", {"path", "per_m2", "seed"}, 3};
const Params kIterPointCloud{"iter_point_cloud()", {"path", "per_m2", "seed", "chunk_points"}, 3};
const Params kExtractMeshes{"extract_meshes()", {"path", "cut_openings", "keep_cutters", "frame"}, 1};
const Params kExtractMeshOne{
    "extract_mesh_one()", {"path", "guid", "cut_openings", "keep_cutters", "frame"}, 2};
const Params kWriteGltf{
    "write_gltf()", {"path", "out_path", "cut_openings", "per_product_materials"}, 2};
const Params kBundle{"bundle()", {"ifc_path", "out_dir"}, 1};
const Params kClash{"clash()",
                    {"bundle_dir", "tolerance_m", "write_parquet", "include_classes",
                     "exclude_self_class", "reference_only"},
                    1};
const Params kSubsetIfc{"subset_ifc()", {"path", "seed_guids", "out_path"}, 2};
const Params kHotswapIfc{"hotswap_ifc()", {"path", "guid", "vertices", "triangles", "out_path"}, 4};
const Params kMutateIfc{"mutate_ifc()", {"path", "ops", "out_path", "seed"}, 2};
const Params kValidateIds{"validate_ids()",
                          {"ifc", "ids_list", "on_unsupported", "filter_ifc_version",
                           "ifctester_json", "json_date", "json_filepath"},
                          2};
const Params kIdsCanonicalJson{"_ids_canonical_json()", {"ids"}, 1};

// ---- entry points ----
#define BRENLOW_ENTRY(fn, params)                                                              \
  PyObject* fn##_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
    return ffi_trampoline(params, fn##_body, args, nargs, kwnames);                            \
  }

BRENLOW_ENTRY(index_ifc, kIndexIfc)
BRENLOW_ENTRY(canonical_entity_name, kCanonicalEntityName)
BRENLOW_ENTRY(extract_psets, kExtractPsets)
BRENLOW_ENTRY(extract_quantities, kExtractQuantities)
BRENLOW_ENTRY(extract_materials, kExtractMaterials)
BRENLOW_ENTRY(extract_classifications, kExtractClassifications)
BRENLOW_ENTRY(extract_all, kExtractAll)
BRENLOW_ENTRY(analyse_drift, kAnalyseDrift)
BRENLOW_ENTRY(mesh_qto, kMeshQto)
BRENLOW_ENTRY(sample_point_cloud, kSamplePointCloud)
BRENLOW_ENTRY(iter_point_cloud, kIterPointCloud)
BRENLOW_ENTRY(extract_meshes, kExtractMeshes)
BRENLOW_ENTRY(extract_mesh_one, kExtractMeshOne)
BRENLOW_ENTRY(write_gltf, kWriteGltf)
BRENLOW_ENTRY(bundle, kBundle)
BRENLOW_ENTRY(clash, kClash)
BRENLOW_ENTRY(subset_ifc, kSubsetIfc)
BRENLOW_ENTRY(hotswap_ifc, kHotswapIfc)
BRENLOW_ENTRY(mutate_ifc, kMutateIfc)
BRENLOW_ENTRY(validate_ids, kValidateIds)
BRENLOW_ENTRY(ids_canonical_json, kIdsCanonicalJson)
#undef BRENLOW_ENTRY

// product_types takes no arguments; the interpreter refuses any.
PyObject* product_types_call() {
  try {
    if (!reserve_thread_storage_between_forks()) return call_out_of_memory("product_types()");
    CallName name("product_types()");
    return finish_call(product_types_body());
  } catch (const std::bad_alloc&) {
    return call_out_of_memory("product_types()");
  } catch (...) {
    return fault_outside_guard();
  }
}
PyObject* product_types_entry(PyObject*, PyObject*) { return note_call_end(product_types_call()); }

// An exception that leaves work run by the C library's pthread_once (std::call_once, which the
// libraries we call use) unwinds through the C library, which opens its link to the unwinder the
// first time it is needed; when that fails for want of memory, the process ends ("libgcc_s.so.1
// must be installed for unwinding to work"). One such exception as the module loads makes the
// link while memory is at hand, and the C library keeps it for the life of the process.
void link_the_c_library_unwinder() {
  std::once_flag flag;
  try {
    std::call_once(flag, [] { throw 0; });
  } catch (int) {
  }
}

#ifdef BRENLOW_FAULT_INJECTION
// Test builds only: makes the next call of a module function fail with an internal fault.
// mode 1: a fault with text inside the work; 2: a fault without text; 3: a fault outside the guard.
PyObject* inject_fault_entry(PyObject*, PyObject* arg) {
  long mode = PyLong_AsLong(arg);
  if (mode == -1 && PyErr_Occurred()) return nullptr;
  set_injected_fault(static_cast<int>(mode));
  Py_RETURN_NONE;
}
PyMethodDef kInjectFaultDef = {"_inject_fault", inject_fault_entry, METH_O, nullptr};

// Test builds only: the number of library operations the subtractions of this process have run.
PyObject* library_operations_entry(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(mesh::library_operations_run());
}
PyMethodDef kLibraryOperationsDef = {"_library_operations", library_operations_entry, METH_NOARGS, nullptr};

// Test builds only: Ctrl-C (SIGINT to this process) once that number reaches the one given (0: never).
PyObject* interrupt_at_library_operation_entry(PyObject*, PyObject* arg) {
  const unsigned long long at = PyLong_AsUnsignedLongLong(arg);
  if (at == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  mesh::interrupt_at_library_operation(at);
  Py_RETURN_NONE;
}
PyMethodDef kInterruptAtDef = {"_interrupt_at_library_operation", interrupt_at_library_operation_entry, METH_O,
                               nullptr};

// Test builds only: Ctrl-C as the n-th library operation from now begins (0: never).
PyObject* interrupt_as_library_operation_begins_entry(PyObject*, PyObject* arg) {
  const unsigned long long n = PyLong_AsUnsignedLongLong(arg);
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  mesh::interrupt_as_library_operation_begins(n);
  Py_RETURN_NONE;
}
PyMethodDef kInterruptAsBeginsDef = {"_interrupt_as_library_operation_begins",
                                     interrupt_as_library_operation_begins_entry, METH_O, nullptr};

// Test builds only: the checks of closed cutters run to their end in this process, and a Ctrl-C
// as the n-th from now begins (0: never), the check waiting at its stop points for the stop.
PyObject* cutter_checks_entry(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(mesh::cutter_checks_run());
}
PyMethodDef kCutterChecksDef = {"_cutter_checks", cutter_checks_entry, METH_NOARGS, nullptr};
PyObject* interrupt_as_cutter_check_begins_entry(PyObject*, PyObject* arg) {
  const unsigned long long n = PyLong_AsUnsignedLongLong(arg);
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  mesh::interrupt_as_cutter_check_begins(n);
  Py_RETURN_NONE;
}
PyMethodDef kInterruptAsCheckBeginsDef = {"_interrupt_as_cutter_check_begins", interrupt_as_cutter_check_begins_entry,
                                          METH_O, nullptr};

// Test builds only: the corners this process has given the library's simplification of cutters.
PyObject* corners_simplified_entry(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(mesh::corners_given_to_simplify());
}
PyMethodDef kCornersSimplifiedDef = {"_library_simplified_corners", corners_simplified_entry, METH_NOARGS, nullptr};

// Test builds only: the stop points that calls' own threads have passed in this process.
PyObject* own_stop_points_entry(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(own_stop_points_passed());
}
PyMethodDef kOwnStopPointsDef = {"_own_stop_points", own_stop_points_entry, METH_NOARGS, nullptr};

// Test builds only: Ctrl-C at the n-th stop point a call's own thread passes from now (0: never).
PyObject* interrupt_at_own_stop_point_entry(PyObject*, PyObject* arg) {
  const unsigned long long n = PyLong_AsUnsignedLongLong(arg);
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  interrupt_at_own_stop_point(n);
  Py_RETURN_NONE;
}
PyMethodDef kInterruptAtStopPointDef = {"_interrupt_at_own_stop_point", interrupt_at_own_stop_point_entry, METH_O,
                                        nullptr};

// Test builds only: whether the last call of a module function on this thread returned (True) or
// raised (False); None when none ended since the last look. A signal taken as the call returns
// raises in the script although the call returned and published its outputs: this tells which.
PyObject* last_call_returned_entry(PyObject*, PyObject*) {
  const std::optional<bool> returned = take_last_call_end();
  if (!returned) Py_RETURN_NONE;
  return PyBool_FromLong(*returned);
}
PyMethodDef kLastCallReturnedDef = {"_last_call_returned", last_call_returned_entry, METH_NOARGS, nullptr};

// Test builds only: the point-cloud workers of this process that its exit would wait for.
PyObject* point_workers_live_entry(PyObject*, PyObject*) { return PyLong_FromSize_t(mesh::point_workers_live()); }
PyMethodDef kPointWorkersLiveDef = {"_point_workers_live", point_workers_live_entry, METH_NOARGS, nullptr};

// Test builds only: the most IDS specifications whose evaluation state was held at once since
// the last look (which starts the count again).
PyObject* ids_plans_held_at_once_entry(PyObject*, PyObject*) {
  return PyLong_FromSize_t(ids::take_plans_held_peak());
}
PyMethodDef kIdsPlansHeldDef = {"_ids_plans_held_at_once", ids_plans_held_at_once_entry, METH_NOARGS, nullptr};

// Test builds only: the next object of the library's made on first use pauses this long as it is
// made; and whether one pauses now.
PyObject* pause_next_made_once_entry(PyObject*, PyObject* arg) {
  const double seconds = PyFloat_AsDouble(arg);
  if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
  pause_next_made_once(seconds);
  Py_RETURN_NONE;
}
PyMethodDef kPauseMadeOnceDef = {"_pause_next_made_once", pause_next_made_once_entry, METH_O, nullptr};
PyObject* made_once_pausing_entry(PyObject*, PyObject*) { return PyBool_FromLong(made_once_pausing()); }
PyMethodDef kMadeOncePausingDef = {"_made_once_pausing", made_once_pausing_entry, METH_NOARGS, nullptr};

// Test builds only: the calling thread, as it ends, holds a lock for this long among the functions
// of the libraries loaded before ours for a thread's end (util/thread_start.h); whether a thread
// holds it now; and a wait for that lock (the interpreter lock held: for a forked child).
PyObject* hold_thread_end_entry(PyObject*, PyObject* arg) {
  const double seconds = PyFloat_AsDouble(arg);
  if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
  return PyBool_FromLong(hold_thread_end(seconds));
}
PyMethodDef kHoldThreadEndDef = {"_hold_thread_end", hold_thread_end_entry, METH_O, nullptr};
PyObject* thread_end_holding_entry(PyObject*, PyObject*) { return PyBool_FromLong(thread_end_holding()); }
PyMethodDef kThreadEndHoldingDef = {"_thread_end_holding", thread_end_holding_entry, METH_NOARGS, nullptr};
PyObject* take_thread_end_lock_entry(PyObject*, PyObject*) {
  take_thread_end_lock();
  Py_RETURN_NONE;
}
PyMethodDef kTakeThreadEndLockDef = {"_take_thread_end_lock", take_thread_end_lock_entry, METH_NOARGS, nullptr};
#endif

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;
#define BRENLOW_FAST(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn##_entry))

PyMethodDef kMethods[] = {
    {"index_ifc", BRENLOW_FAST(index_ifc), kFast,
     "index_ifc(path)\n--\n\n"
     "Indexes the model in one scan of its DATA section. Returns a dict: schema, project_name,\n"
     "authoring_app, unit_scale (metres per length unit), warnings, parse_error (None), size_bytes,\n"
     "type_counts and skipped_product_types (counts by entity), the column groups products,\n"
     "storeys, contained_in, aggregates, storey_building, voids, fills, nests, groups,\n"
     "defines_by_type, type_objects, sites, buildings, projects and spaces (dicts of parallel\n"
     "lists of record ids, GlobalIds and names), and the timings open_ms, index_ms and marshal_ms.\n"
     "Raises OSError (FileNotFoundError, IsADirectoryError, PermissionError, ...) when the file\n"
     "cannot be read, and BrenlowError for a truncated model."},
    {"product_types", product_types_entry, METH_NOARGS | METH_STATIC,
     "product_types()\n--\n\n"
     "Returns the product entity whitelist in schema spelling (IfcWall, ...) as a new list, in\n"
     "the order of the upper-case keywords; IfcSpace is not in it."},
    {"canonical_entity_name", BRENLOW_FAST(canonical_entity_name), kFast,
     "canonical_entity_name(token)\n--\n\n"
     "Returns the schema spelling of an upper-case STEP entity keyword of IFC2X3, IFC4 or IFC4X3\n"
     "(IFCWALL -> IfcWall). Any other token is returned unchanged."},
    {"extract_psets", BRENLOW_FAST(extract_psets), kFast,
     "extract_psets(path)\n--\n\n"
     "Property sets of every object. Returns a dict of parallel columns, one row per property:\n"
     "guid, pset_name, prop_name, value, value_type and source (where the set was found); then\n"
     "open_ms, entity_table_ms, warnings, guid_index_ms, pset_extract_ms, marshal_ms and\n"
     "size_bytes. Raises OSError when the file cannot be read, BrenlowError for a truncated\n"
     "model."},
    {"extract_quantities", BRENLOW_FAST(extract_quantities), kFast,
     "extract_quantities(path)\n--\n\n"
     "Quantity sets of every object. Returns a dict of parallel columns, one row per quantity:\n"
     "guid, qto_name, quantity_name, value, quantity_type, unit_step_id and source; then open_ms,\n"
     "entity_table_ms, warnings, guid_index_ms, qto_extract_ms, marshal_ms and size_bytes.\n"
     "Raises OSError when the file cannot be read, BrenlowError for a truncated model."},
    {"extract_materials", BRENLOW_FAST(extract_materials), kFast,
     "extract_materials(path)\n--\n\n"
     "Materials of every object, layer by layer. Returns a dict of parallel columns, one row per\n"
     "material use: guid, role, layer_index, material_name, fraction, layer_thickness_mm,\n"
     "category and source; then open_ms, entity_table_ms, warnings, guid_index_ms,\n"
     "materials_extract_ms, marshal_ms and size_bytes. Raises OSError when the file cannot be\n"
     "read, BrenlowError for a truncated model."},
    {"extract_classifications", BRENLOW_FAST(extract_classifications), kFast,
     "extract_classifications(path)\n--\n\n"
     "Classification references of every object. Returns a dict of parallel columns, one row per\n"
     "reference: guid, system_name, edition, identification, name, location, source and\n"
     "assignment_source; then open_ms, entity_table_ms, warnings, guid_index_ms,\n"
     "classifications_extract_ms, marshal_ms and size_bytes. Raises OSError when the file cannot\n"
     "be read, BrenlowError for a truncated model."},
    {"extract_all", BRENLOW_FAST(extract_all), kFast,
     "extract_all(path)\n--\n\n"
     "Property sets, quantities, materials and classifications in one call: the four\n"
     "extractors share one scan of the model (one entity table, GlobalId index and unit scale),\n"
     "which makes it two to three times faster than four separate calls on large files.\n"
     "Returns a dict with the four column dicts under psets, quantities, materials and\n"
     "classifications (as the single functions give them), then the shared timings, warnings,\n"
     "each extractor's timing, total_ms and size_bytes."},
    {"analyse_drift", BRENLOW_FAST(analyse_drift), kFast,
     "analyse_drift(path)\n--\n\n"
     "Per meshed product: how far the centre of its geometry's box lies from its placement's\n"
     "translation (absolute world metres), relative to its largest extent, graded \"ok\", \"warn\" or\n"
     "\"error\" (\"info\" when the model's world coordinates are baked into its geometry). Returns a\n"
     "dict of parallel columns, one row per product, with the grade counts, the unit scale,\n"
     "world_coordinate_baked, the mesh segments of every product in the \"seg_\" lists, and\n"
     "timings."},
    {"mesh_qto", BRENLOW_FAST(mesh_qto), kFast,
     "mesh_qto(path, cut_openings=False)\n--\n\n"
     "Quantity take-off from the meshes. Returns a dict of columns: per meshed product its volume\n"
     "(with its method, shell class and reliability), surface area by orientation and box volume\n"
     "in m2 and m3; per product and distinct planar surface (one per normal quantised to tenths)\n"
     "its area and normal, largest first; then the mesh statistics and timings. With\n"
     "cut_openings, openings are cut from their hosts, which come after every other product;\n"
     "openings give no row."},
    {"sample_point_cloud", BRENLOW_FAST(sample_point_cloud), kFast,
     "sample_point_cloud(path, per_m2, seed)\n--\n\n"
     "Samples about per_m2 points per square metre on the surface of every meshed product; the\n"
     "same seed gives the same points. Returns a dict of parallel columns, one row per point:\n"
     "guid, entity, x, y, z (metres less global_shift) and nx, ny, nz (unit normals); then\n"
     "unit_scale, global_shift, per_m2, seed, points_emitted, the mesh statistics and timings."},
    {"iter_point_cloud", BRENLOW_FAST(iter_point_cloud), kFast,
     "iter_point_cloud(path, per_m2, seed, chunk_points=1000000)\n--\n\n"
     "Streams the point cloud of sample_point_cloud. Returns a PointCloudIter: a worker thread\n"
     "pushes chunks of at most chunk_points rows through a bounded channel; each chunk is a dict\n"
     "shaped like sample_point_cloud's columns plus global_shift. A fault on the worker surfaces\n"
     "as BrenlowError on the next __next__. The worker thread has a 2 MiB stack; the environment\n"
     "variable BRENLOW_MIN_STACK (a byte count, read at the first worker start of the process;\n"
     "at least 256 KiB) sets another size."},
    {"extract_meshes", BRENLOW_FAST(extract_meshes), kFast,
     "extract_meshes(path, cut_openings=False, keep_cutters=False, frame=\"world\")\n--\n\n"
     "Meshes every product. Returns a dict of parallel columns, one row per product (guid,\n"
     "entity, vertex_count, triangle_count, vertices, indices, placement, frame) and the mesh\n"
     "statistics and timings: vertices are little-endian float32 triples in metres, shifted by\n"
     "global_shift; indices are little-endian uint32 triples. frame=\"world\" places\n"
     "each mesh in the model; frame=\"local\" gives each element's own representation frame."},
    {"extract_mesh_one", BRENLOW_FAST(extract_mesh_one), kFast,
     "extract_mesh_one(path, guid, cut_openings=False, keep_cutters=False, frame=\"world\")\n--\n\n"
     "Meshes one product, by GlobalId. Returns a dict of guid, entity, vertices (little-endian\n"
     "float64 triples: absolute world metres for frame=\"world\", the representation's own\n"
     "coordinates in file units for frame=\"local\"), indices (uint32), placement and frame; or\n"
     "None when the product has no mesh."},
    {"write_gltf", BRENLOW_FAST(write_gltf), kFast,
     "write_gltf(path, out_path, cut_openings=False, per_product_materials=True)\n--\n\n"
     "Writes the whole model as one binary glTF 2.0 file (GLB) at out_path.\n"
     "\n"
     "Positions are quantised to 16 bits (KHR_mesh_quantization) in metres less global_shift,\n"
     "under a root node that turns the model's Z up into glTF's Y up. Products made of one shared\n"
     "representation item are drawn once with EXT_mesh_gpu_instancing, unless cut_openings.\n"
     "Materials are one per product primitive, or one per colour without per_product_materials.\n"
     "The file is written to a temporary sibling and renamed over out_path: a failure leaves no\n"
     "partial file. Raises OSError (\"create ...\", \"write ...\", \"flush ...\") when the output cannot\n"
     "be written, and BrenlowError for a truncated model or a GLB of 4 GiB or more. Returns a\n"
     "dict of the mesh statistics, timings, sizes, the opening-cut counters, instancing and\n"
     "global_shift."},
    {"bundle", BRENLOW_FAST(bundle), kFast,
     "bundle(ifc_path, out_dir=None)\n--\n\n"
     "Writes the Parquet substrate bundle of the model into out_dir (by default <stem>.bundle\n"
     "beside the model): instances.parquet, representations.parquet and view.sql. Returns a dict of the\n"
     "bundle's paths, its row counts, the mesh statistics, the file sizes and timings."},
    {"clash", BRENLOW_FAST(clash), kFast,
     "clash(bundle_dir, tolerance_m=0.0, write_parquet=True, include_classes=..., exclude_self_class=..., reference_only=...)\n--\n\n"
     "Clashing product pairs of a bundle that bundle() wrote: pairs whose stored boxes, grown by\n"
     "tolerance_m, overlap are tested on their meshes; \"hard\" where they intersect, touch or one\n"
     "holds the other, \"clearance\" where they are apart by at most tolerance_m (metres), each with\n"
     "a category (\"clash\", \"insulation\", \"connection\", \"non_physical\"). include_classes keeps pairs\n"
     "with a listed class, exclude_self_class drops pairs of one listed class, reference_only drops\n"
     "pairs whose source models are both listed. Pairs whose mesh cannot be built are residuals.\n"
     "With write_parquet, the clashes are also written to <bundle_dir>/clashes.parquet. Returns a\n"
     "dict of parallel columns, one row per pair (ids, GlobalIds, classes, source models, kind,\n"
     "category, min_distance_m), the residual counts and details, pair_count, tolerance_m,\n"
     "clash_ms and, when written, clashes_parquet."},
    {"subset_ifc", BRENLOW_FAST(subset_ifc), kFast,
     "subset_ifc(path, seed_guids, out_path=None)\n--\n\n"
     "Writes a self-contained subset of the model seeded by GlobalIds (everything the seeds\n"
     "reference, transitively). GlobalIds absent from the model raise ValueError. Returns a dict\n"
     "of the record counters and bytes_out, with path when out_path is given, else the STEP bytes\n"
     "under bytes."},
    {"hotswap_ifc", BRENLOW_FAST(hotswap_ifc), kFast,
     "hotswap_ifc(path, guid, vertices, triangles, out_path=None)\n--\n\n"
     "Replaces one product's body geometry by a triangle mesh given in the element's local\n"
     "frame and file units. The body representation is repointed to the new geometry, records\n"
     "nothing references any more are collected, and the geometry entities follow the model's\n"
     "schema. Returns a dict of the counters and bytes_out, with path when out_path is given,\n"
     "else the STEP bytes under bytes."},
    {"mutate_ifc", BRENLOW_FAST(mutate_ifc), kFast,
     "mutate_ifc(path, ops, out_path=None, seed=None)\n--\n\n"
     "Applies attribute mutations in list order to one copy of the model; records no edit\n"
     "touches are written byte-identical. Atomic: one ValueError lists every failing op and\n"
     "nothing is written. Shared property sets are copied before they change. seed makes new\n"
     "GlobalIds reproducible. Returns a dict of the counters and bytes_out, with path when\n"
     "out_path is given, else the STEP bytes under bytes."},
    {"validate_ids", BRENLOW_FAST(validate_ids), kFast,
     "validate_ids(ifc, ids_list, on_unsupported=\"raise\", filter_ifc_version=False, ifctester_json=False, json_date=..., json_filepath=None)\n--\n\n"
     "Checks a model against IDS documents. ifc is a path (str / os.PathLike) or the file's\n"
     "bytes (STEP or ifczip); ids_list holds each IDS document's bytes; one entity table is\n"
     "built and shared across the list. Returns a dict of specs, elements, failures, schema,\n"
     "ifctester_json (when asked: one IfcTester-shaped JSON text per document, dated json_date\n"
     "and naming json_filepath), warnings, entity_table_ms and validate_ms. Raises\n"
     "IdsInvalidError, IdsUnsupportedError (with on_unsupported=\"raise\"), IdsUnitError, and\n"
     "BrenlowError for a truncated IFC or a FILE_SCHEMA it does not support."},
    {"_ids_canonical_json", BRENLOW_FAST(ids_canonical_json), kFast,
     "_ids_canonical_json(ids)\n--\n\n"
     "Returns the parse-differential projection of one IDS document as canonical JSON text\n"
     "(schema tag \"brenlow.ids.canonical/1\"). Raises IdsInvalidError / IdsUnsupportedError like\n"
     "validate_ids."},
};
#undef BRENLOW_FAST

PyMethodDef* method(const char* name) {
  for (auto& m : kMethods) {
    if (std::string(m.ml_name) == name) return &m;
  }
  throw InternalFault{std::string("no method definition for ") + name};
}

// ---- pickling of the exception classes ----
// The classes name their module "_core", which cannot be imported by that name, so pickling
// by class reference would fail (and with it every exception sent back from a process pool).
// Instead an instance reduces to _rebuild_error(<class name>, args), a function of this module
// that pickle finds by the module's import name, plus its attribute dict (path, line, notes...).
// Subclasses defined elsewhere keep the usual reduction by their own class.

struct ErrorClass {
  const char* name;
  PyObject* (*get)();
};
constexpr ErrorClass kErrorClasses[] = {
    {"BrenlowError", brenlow_error},
    {"IdsInvalidError", ids_invalid_error},
    {"IdsUnsupportedError", ids_unsupported_error},
    {"IdsUnitError", ids_unit_error},
    {"FaultException", fault_exception},
};

// _rebuild_error of the newest module object (owned); pickle checks that it is the module's.
PyObject* g_rebuild_error = nullptr;

PyObject* rebuild_error_entry(PyObject*, PyObject* args) {
  PyObject* name = nullptr;
  PyObject* cargs = nullptr;
  if (!PyArg_ParseTuple(args, "UO!:_rebuild_error", &name, &PyTuple_Type, &cargs)) return nullptr;
  try {
    for (const ErrorClass& c : kErrorClasses) {
      if (PyUnicode_CompareWithASCIIString(name, c.name) == 0) {
        return PyObject_Call(c.get(), cargs, nullptr);
      }
    }
    // A file error: (errno or None, message, filename or None).
    if (PyUnicode_CompareWithASCIIString(name, "_file_error") == 0) {
      PyObject *err = nullptr, *message = nullptr, *filename = nullptr;
      if (!PyArg_ParseTuple(cargs, "OOO:_rebuild_error", &err, &message, &filename)) return nullptr;
      long code = 0;
      if (err != Py_None) {
        code = PyLong_AsLong(err);
        if (code == -1 && PyErr_Occurred()) return nullptr;
      }
      return new_file_error(code > 0 && code <= INT_MAX ? static_cast<int>(code) : 0, message, filename);
    }
  } catch (...) {
    return fault_outside_guard();
  }
  PyErr_Format(PyExc_ValueError, "no brenlow exception class named %R", name);
  return nullptr;
}
PyMethodDef kRebuildErrorDef = {"_rebuild_error", rebuild_error_entry, METH_VARARGS,
                                "_rebuild_error(name, args)\n--\n\n"
                                "Rebuilds a pickled brenlow exception."};

PyObject* error_reduce(PyObject* self, PyObject*) {
  const char* name = nullptr;
  try {
    for (const ErrorClass& c : kErrorClasses) {
      if (reinterpret_cast<PyObject*>(Py_TYPE(self)) == c.get()) name = c.name;
    }
  } catch (...) {
    return fault_outside_guard();
  }
  Ref args(PyObject_GetAttrString(self, "args"));
  if (!args) return nullptr;
  Ref state(PyObject_GetAttrString(self, "__dict__"));
  if (!state) return nullptr;
  Ref fn, fn_args;
  if (name && g_rebuild_error) {
    fn = Ref::borrow(g_rebuild_error);
    fn_args = Ref(Py_BuildValue("(sO)", name, args.get()));
    if (!fn_args) return nullptr;
  } else {
    fn = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    fn_args = args;
  }
  const bool has_state = PyDict_Check(state.get()) && PyDict_Size(state.get()) > 0;
  return has_state ? PyTuple_Pack(3, fn.get(), fn_args.get(), state.get())
                   : PyTuple_Pack(2, fn.get(), fn_args.get());
}
PyMethodDef kErrorReduceDef = {"__reduce__", error_reduce, METH_NOARGS, nullptr};

// Gives BrenlowError (and with it the IDS classes) and FaultException their reduction, once per
// process (the classes are), and points it at this module's _rebuild_error.
int enable_error_pickling(PyObject* module) {
  Ref modname(PyModule_GetNameObject(module));
  if (!modname) return -1;
  Ref fn(PyCMethod_New(&kRebuildErrorDef, module, modname.get(), nullptr));
  if (!fn || PyObject_SetAttrString(module, "_rebuild_error", fn.get()) < 0) return -1;
  Py_XDECREF(g_rebuild_error);
  g_rebuild_error = fn.release();
  static bool attached = false;
  if (attached) return 0;
  for (PyObject* cls : {brenlow_error(), fault_exception()}) {
    Ref descr(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls), &kErrorReduceDef));
    if (!descr || PyObject_SetAttrString(cls, "__reduce__", descr.get()) < 0) return -1;
  }
  attached = true;
  return 0;
}

// Adds one name to the module and to its __all__. Returns -1 with the exception set on failure.
int add_name(PyObject* module, const char* name, PyObject* value /* new reference */) {
  Ref v(value);
  if (!v) return -1;
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  } else if (!PyList_Check(all.get())) {
    not_instance_error(all.get(), "list").restore();
    return -1;
  }
  Ref n(PyUnicode_FromString(name));
  if (!n) return -1;
  if (PyList_Append(all.get(), n.get()) < 0) {
    PyErr_Clear();
    PendingError::of(fault_exception(), "could not append __name__ to __all__").restore();
    return -1;
  }
  return PyObject_SetAttrString(module, name, v.get());
}

int add_function(PyObject* module, const char* name) {
  PyObject* modname = PyModule_GetNameObject(module);
  if (!modname) return -1;
  Ref mn(modname);
  PyObject* fn = PyCMethod_New(method(name), module, mn.get(), nullptr);
  if (!fn) return -1;
  Ref f(fn);
  Ref fname(PyObject_GetAttrString(fn, "__name__"));
  if (!fname) return -1;
  if (!PyUnicode_Check(fname.get())) {
    not_instance_error(fname.get(), "str").restore();
    return -1;
  }
  return add_name(module, name, f.release());
}

// At interpreter exit, before the process tears down the libraries that the work uses: the
// point-cloud workers are stopped, then the calls that daemon threads still run without the lock
// are waited for (the interpreter ends each thread as it takes the lock back), and then the
// tasks those calls left to the pool.
void at_interpreter_exit() {
  stop_point_cloud_workers();
  wait_for_unlocked_calls();
  pool_wait_idle();
}

int core_module_exec(PyObject* module) {
  try {
    if (!PyModule_Check(module)) {
      not_instance_error(module, "module").restore();
      return -1;
    }
    static const bool exit_hook = Py_AtExit(at_interpreter_exit) == 0;
    (void)exit_hook;
    clash::prepare_substrate_reads();
    pool_prepare_for_forks();
    link_the_c_library_unwinder();
    keep_switch_interval_reader();
    auto cls = [](PyObject* c) {
      Py_INCREF(c);
      return c;
    };
    if (add_name(module, "BrenlowError", cls(brenlow_error())) < 0) return -1;
    for (const char* f : {"index_ifc", "product_types", "canonical_entity_name", "extract_psets",
                          "extract_quantities", "extract_materials", "extract_classifications",
                          "extract_all", "analyse_drift", "mesh_qto", "sample_point_cloud",
                          "iter_point_cloud"}) {
      if (add_function(module, f) < 0) return -1;
    }
    if (add_name(module, "PointCloudIter", cls(point_cloud_iter_type())) < 0) return -1;
    for (const char* f : {"extract_meshes", "extract_mesh_one", "write_gltf", "bundle", "clash",
                          "subset_ifc", "hotswap_ifc", "mutate_ifc"}) {
      if (add_function(module, f) < 0) return -1;
    }
    if (add_name(module, "IdsInvalidError", cls(ids_invalid_error())) < 0) return -1;
    if (add_name(module, "IdsUnsupportedError", cls(ids_unsupported_error())) < 0) return -1;
    if (add_name(module, "IdsUnitError", cls(ids_unit_error())) < 0) return -1;
    for (const char* f : {"validate_ids", "_ids_canonical_json"}) {
      if (add_function(module, f) < 0) return -1;
    }
    if (add_name(module, "__version__", PyUnicode_FromString("0.6.3")) < 0) return -1;
    // Reachable by name for callers that catch it, but not one of the names `__all__` lists (a
    // star import leaves it out, as it leaves out every name outside them).
    if (PyObject_SetAttrString(module, "FaultException", fault_exception()) < 0) return -1;
    if (enable_error_pickling(module) < 0) return -1;
#ifdef BRENLOW_FAULT_INJECTION
    {
      Ref fn(PyCMethod_New(&kInjectFaultDef, module, nullptr, nullptr));
      if (!fn || PyObject_SetAttrString(module, "_inject_fault", fn.get()) < 0) return -1;
    }
    for (PyMethodDef* def : {&kLibraryOperationsDef, &kInterruptAtDef, &kInterruptAsBeginsDef, &kLastCallReturnedDef,
                             &kOwnStopPointsDef, &kInterruptAtStopPointDef, &kIdsPlansHeldDef, &kPauseMadeOnceDef,
                             &kMadeOncePausingDef, &kPointWorkersLiveDef, &kCutterChecksDef, &kInterruptAsCheckBeginsDef,
                             &kCornersSimplifiedDef, &kHoldThreadEndDef, &kThreadEndHoldingDef, &kTakeThreadEndLockDef}) {
      Ref fn(PyCMethod_New(def, module, nullptr, nullptr));
      if (!fn || PyObject_SetAttrString(module, def->ml_name, fn.get()) < 0) return -1;
    }
#endif
    return 0;
  } catch (...) {
    fault_outside_guard();
    return -1;
  }
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(core_module_exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_core", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

PyObject* rebuild_error_function() { return g_rebuild_error; }

}  // namespace brenlow::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core(void) {
  return PyModuleDef_Init(&brenlow::py::kModule);
}
