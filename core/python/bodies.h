#pragma once
// The bodies of the module functions, one per function; each converts its arguments and runs its
// work inside the fault guard.
#include "frame.h"

namespace brenlow::py {

RunResult index_ifc_body(Call& c);
RunResult product_types_body();
RunResult canonical_entity_name_body(Call& c);
RunResult extract_psets_body(Call& c);
RunResult extract_quantities_body(Call& c);
RunResult extract_materials_body(Call& c);
RunResult extract_classifications_body(Call& c);
RunResult extract_all_body(Call& c);
RunResult analyse_drift_body(Call& c);
RunResult mesh_qto_body(Call& c);
RunResult sample_point_cloud_body(Call& c);
RunResult iter_point_cloud_body(Call& c);
RunResult extract_meshes_body(Call& c);
RunResult extract_mesh_one_body(Call& c);
RunResult write_gltf_body(Call& c);
RunResult bundle_body(Call& c);
RunResult clash_body(Call& c);
RunResult subset_ifc_body(Call& c);
RunResult hotswap_ifc_body(Call& c);
RunResult mutate_ifc_body(Call& c);
RunResult validate_ids_body(Call& c);
RunResult ids_canonical_json_body(Call& c);

// The PointCloudIter type object, created once per process on first use.
PyObject* point_cloud_iter_type();
// Stops the point-cloud workers still running and waits a while for them to end (at exit).
void stop_point_cloud_workers();

#ifdef BRENLOW_FAULT_INJECTION
void set_injected_fault(int mode);
#endif

}  // namespace brenlow::py
