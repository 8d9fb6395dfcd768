// extract_mesh_one: one product's mesh, chosen by GlobalId, with 64-bit vertices (absolute world
// metres, or the body items' own coordinates in native units).
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bodies.h"
#include "convert.h"
#include "entity_table.h"
#include "geometry/product.h"
#include "geometry/step_read.h"
#include "indexer.h"
#include "meshpass/mesh_one.h"
#include "meshpass/mesh_pass.h"
#include "source.h"

namespace brenlow::py {

// Finds one product by GlobalId in a model index built for this call, meshes the ids that
// mesh_one_ids lists for it, and reduces them to a single mesh returned as a dict. An unknown guid
// or an empty mesh gives None, while an unreadable file, a parse error or a refused unit raises.
// Reading and meshing run with the interpreter lock released.
RunResult extract_mesh_one_body(Call& c) {
  BRENLOW_TRY_ARG(path, to_path(c.slot(0), "path"));
  BRENLOW_TRY_ARG(guid, to_text(c.slot(1), "guid"));
  bool cut = false, keep = false;
  std::string frame = "world";
  if (c.given(2)) {
    BRENLOW_TRY_ARG(f, to_flag(c.slot(2), "cut_openings"));
    cut = f;
  }
  if (c.given(3)) {
    BRENLOW_TRY_ARG(f, to_flag(c.slot(3), "keep_cutters"));
    keep = f;
  }
  if (c.given(4)) {
    BRENLOW_TRY_ARG(t, to_text(c.slot(4), "frame"));
    frame = std::move(t);
  }
  return fault_guard([&]() -> RunResult {
    // Checked before the file is opened, so a frame refused for this cut setting costs no read.
    auto fr = check_frame(frame, cut);
    if (!fr) return RunResult::raise(std::move(fr.error()));

    auto opened = release_gil([&] { return open_source(path); });
    if (!opened) return RunResult::raise(file_error(opened.error()));
    // A view into opened->source, which has to stay alive while the index and the entity table are
    // built from it.
    const std::string_view bytes = opened->source.bytes();

    const DataSection section = release_gil([&] { return locate_data_section(bytes); });
    ModelIndex index = release_gil([&] { return build_index(bytes, section, ParallelFor()); });
    if (index.parse_error) {
      return RunResult::msg(refusing_ifc_message(path, *index.parse_error));
    }
    if (index.unit_refused) return refused_unit(path, *index.unit_refused);
    std::optional<StepId> target = mesh::find_product(index, guid);
    if (!target) return RunResult::ok(Ref::borrow(Py_None));
    const std::vector<StepId> ids = mesh::mesh_one_ids(index.voids, *target, cut);
    if (ids.empty()) return RunResult::ok(Ref::borrow(Py_None));  // the target is itself an opening
    const bool world = *fr == MeshFrame::World;
    // A model without a unit scale counts as 1.0 here and in the double scale below; keep the two
    // fallbacks equal.
    const float cut_scale = index.unit_scale ? mesh::to_f32(*index.unit_scale) : 1.0f;

    std::optional<mesh::ProductMesh> selected = release_gil([&] {
      std::vector<mesh::ProductMesh> kept;
      {
        // The inner scope frees the table once the meshes are made, before the selection runs.
        EntityTable table = build_entity_table(bytes, section);
        kept = mesh::mesh_listed_products(table, ids, world ? mesh::kFrameWorld : mesh::kFrameLocal,
                                          mesh::boolean_mode(cut, keep));
      }
      mesh::CutOpeningsStats stats;  // the call reports no statistics
      return mesh::select_mesh_one(std::move(kept), *target, cut, keep, index.voids, cut_scale, stats);
    });
    const mesh::ProductMesh* result = selected ? &*selected : nullptr;
    if (!result || result->vertices.size() < 3 || result->indices.empty()) {
      return RunResult::ok(Ref::borrow(Py_None));
    }

    const double scale = index.unit_scale.value_or(1.0);
    const mesh::MeshBuffers64 buf = mesh::mesh_buffers_f64(*result, world, scale);
    Ref d(checked(PyDict_New()));
    auto put = [&](const char* key, PyObject* value) { return dict_set(d.get(), key, value); };
    PyResult<void> r = put("guid", new_str(result->global_id));
    // Each put runs only while r holds success, so the first error is the one raised.
    if (r) r = put("entity", new_str(result->entity));
    if (r) r = put("vertices", new_bytes(buf.vertices));
    if (r) r = put("indices", new_bytes(buf.indices));
    if (r) {
      // PyList_New leaves the 16 entries null and PyList_SetItem steals each float, so the loop
      // has to fill them all before the list is handed on.
      Ref placement(checked(PyList_New(16)));
      for (Py_ssize_t i = 0; i < 16; ++i) PyList_SetItem(placement.get(), i, new_float(buf.placement[i]));
      r = put("placement", placement.release());
    }
    if (r) r = put("frame", new_str(frame));
    if (!r) return RunResult::raise(std::move(r.error()));
    return RunResult::ok(std::move(d));
  });
}

}  // namespace brenlow::py
