// Bodies of functions whose work is built by later parts of the system: each binds and converts
// its arguments as the finished function will, then raises NotImplementedError naming itself.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "bodies.h"
#include "convert.h"

namespace brenlow::py {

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

RunResult clash_body(Call& c) {
  BRENLOW_TRY_ARG(bundle_dir, to_path(c.slot(0), "bundle_dir"));
  double tolerance = 0.0;
  if (c.given(1)) {
    BRENLOW_TRY_ARG(t, to_float(c.slot(1), "tolerance_m"));
    tolerance = t;
  }
  if (c.given(2)) {
    BRENLOW_TRY_ARG(f, to_flag(c.slot(2), "write_parquet"));
    (void)f;
  }
  static const char* kLists[] = {"include_classes", "exclude_self_class", "reference_only"};
  for (size_t i = 0; i < 3; ++i) {
    if (c.given(3 + i)) {
      BRENLOW_TRY_ARG(l, to_text_list(c.slot(3 + i), kLists[i]));
      (void)l;
    }
  }
  (void)narrow_to_f32(tolerance);
  return fault_guard([&] { return not_implemented("clash"); });
}


}  // namespace brenlow::py
