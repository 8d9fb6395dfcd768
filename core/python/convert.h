#pragma once
// Shorthands for bodies: unwrap a conversion or return its error as the call's result.
#include "frame.h"

#define BRENLOW_TRY_ARG(var, expr)                                   \
  auto var##_r = (expr);                                             \
  if (!var##_r) return ::brenlow::py::RunResult::raise(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

namespace brenlow::py {

enum class MeshFrame { World = 1, Local = 2 };

// Validates the frame argument of the mesh functions.
PyResult<MeshFrame> check_frame(std::string_view frame, bool cut_openings);

// The result of a geometry call over a model whose length unit is refused (its scale is not a
// finite positive number): BrenlowError naming the path and the unit record.
RunResult refused_length_unit(std::string_view path, std::string_view why);

// Narrows a double to the nearest float; values beyond float's range become infinite.
float narrow_to_f32(double v);

}  // namespace brenlow::py
