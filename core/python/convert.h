#pragma once
// Shorthands for bodies: unwrap a conversion or return its error as the call's result.
#include "frame.h"
#include "units.h"

#define BRENLOW_TRY_ARG(var, expr)                                   \
  auto var##_r = (expr);                                             \
  if (!var##_r) return ::brenlow::py::RunResult::raise(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

namespace brenlow::py {

enum class MeshFrame { World = 1, Local = 2 };

// Validates the frame argument of the mesh functions.
PyResult<MeshFrame> check_frame(std::string_view frame, bool cut_openings);

// The result of a geometry call over a model whose length or plane-angle unit is refused:
// BrenlowError naming the path, the unit record and why.
RunResult refused_unit(std::string_view path, const RefusedUnit& unit);

// Narrows a double to the nearest float; values beyond float's range become infinite.
float narrow_to_f32(double v);

}  // namespace brenlow::py
