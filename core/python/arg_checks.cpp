// Argument checks shared by the mesh job entry functions.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "bodies.h"
#include "convert.h"

namespace brenlow::py {

RunResult refused_unit(std::string_view path, const RefusedUnit& unit) {
  return RunResult::msg(refused_unit_error(path, unit));
}

PyResult<MeshFrame> check_frame(std::string_view frame, bool cut_openings) {
  if (frame == "world") return MeshFrame::World;
  if (frame == "local") {
    if (cut_openings) {
      return std::unexpected(PendingError::of(
          PyExc_ValueError,
          "frame=\"local\" is incompatible with cut_openings=True: the cut folds host and opening "
          "meshes in a shared frame, but frame=\"local\" is each element's own representation "
          "frame. Extract the uncut local mesh for the hotswap round-trip."));
    }
    return MeshFrame::Local;
  }
  return std::unexpected(PendingError::of(
      PyExc_ValueError,
      fmt::format("unknown frame {}; choose \"world\" or \"local\"", quote_escaped(frame))));
}

float narrow_to_f32(double v) {
  // Round to nearest; a value at or beyond the rounding boundary above FLT_MAX becomes infinite.
  constexpr double kOverflow = 3.4028235677973366e38;  // FLT_MAX plus half an ulp
  if (v >= kOverflow) return std::numeric_limits<float>::infinity();
  if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

}  // namespace brenlow::py
