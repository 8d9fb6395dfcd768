#include "clash/detect.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "clash/collision_shape.h"
#include "util/numfmt.h"
#include "util/outlier_fence.h"  // kTouchM

namespace brenlow::clash {

std::string ClashError::message() const {
  switch (kind) {
    case Kind::Substrate: return fmt::format("substrate read: {}", detail);
    case Kind::NarrowPhase: return fmt::format("narrow phase: {}", detail);
    case Kind::InvalidOptions: return fmt::format("invalid options: {}", detail);
  }
  return detail;
}

bool tolerance_ok(float t) { return std::isfinite(t) && !(t < 0.0f); }

double f32_spacing(double x) {
  x = std::abs(x);
  if (std::isnan(x)) return x;
  if (x > static_cast<double>(std::numeric_limits<float>::max())) {
    return std::numeric_limits<double>::infinity();
  }
  // The float nearest x, whose binary exponent sets the spacing; below the normal range the
  // spacing is that of the smallest normal exponent.
  const float f = static_cast<float>(x);
  const int e = f < std::numeric_limits<float>::min() ? -126 : std::ilogb(f);
  return std::ldexp(1.0, e - 23);
}

namespace {

// A spacing of 32-bit floats (or twice one) is given to the digits a 32-bit float carries: the
// shortest text that reads back as the same float.
std::string spacing_text(double spacing_m) { return fmt_float_short(static_cast<float>(spacing_m)); }

}  // namespace

std::string PrecisionShortfall::message() const {
  // Whole metres read best for the coordinate; below a metre it is given as it stands.
  const double where = coordinate_m >= 1.0 ? std::round(coordinate_m) : coordinate_m;
  const std::string asked = tolerance_m > 0.0f
                                ? fmt_float_short(tolerance_m)
                                : fmt::format("0 (contacts to {} m)", fmt_double(kTouchResolutionM));
  return fmt::format(
      "clash: 32-bit coordinates are {} m apart at {} m from {}, too coarse for tolerance_m {}: the "
      "smallest tolerance they resolve is {} m (twice the spacing, as both shapes of a pair are "
      "rounded), so pairs whose gap lies within that of zero or of the tolerance may be missed or "
      "added",
      spacing_text(spacing_m), fmt_double_short(where),
      in_clash_frame ? "the origin of the clash frame" : "the model's origin (as stored)", asked,
      spacing_text(resolvable_m));
}

namespace {

bool finite_min(const ClashInstance& in) {
  return in.rep_id && std::isfinite(in.bbox_min[0]) && std::isfinite(in.bbox_min[1]) && std::isfinite(in.bbox_min[2]);
}

// The outlier fence of the finite box minima of the instances with geometry.
OutlierFence minima_fence(const std::vector<ClashInstance>& instances) {
  std::array<std::vector<double>, 3> axes;
  for (const ClashInstance& in : instances) {
    if (!finite_min(in)) continue;
    for (int k = 0; k < 3; ++k) axes[k].push_back(in.bbox_min[k]);
  }
  return outlier_fence(axes);
}

// An instance with geometry whose box minimum lies outside the fence, absurdly far from the rest:
// it sets no origin, and what single precision resolves is not measured on it.
bool beyond_fence(const OutlierFence& fence, const ClashInstance& in) {
  return finite_min(in) && outside_fence(fence, {in.bbox_min[0], in.bbox_min[1], in.bbox_min[2]});
}

// A coordinate (metres) and the spacing of 32-bit floats there (metres); of two, the coarser
// counts, and of two equally coarse the farther.
struct Coarseness {
  double coordinate_m = 0.0;
  double spacing_m = 0.0;

  bool operator<(const Coarseness& o) const {
    return spacing_m < o.spacing_m || (spacing_m == o.spacing_m && coordinate_m < o.coordinate_m);
  }
};

// A coordinate in metres, rounded to 32 bits as the call holds it.
Coarseness in_metres(double largest) { return {largest, f32_spacing(largest)}; }

// A stored extent in the model's own unit: its spacing there, converted to metres with the
// coordinate.
Coarseness as_stored(float extent, double scale) {
  return {static_cast<double>(extent) * scale, f32_spacing(extent) * scale};
}

// Keeps in `largest` a stored extent that is finite in metres as the call reads it (a product of
// two floats, as the bundle reader takes it): coordinates beyond the range of 32-bit metres pair
// with nothing, and the call works with none of them.
void take_read(float& largest, float extent, double scale) {
  if (std::isfinite(extent * static_cast<float>(scale))) largest = std::max(largest, extent);
}

}  // namespace

std::optional<PrecisionShortfall> precision_shortfall(const ClashSubstrate& substrate,
                                                      const std::array<double, 3>& origin, float t) {
  double stored = 0.0, framed = 0.0;
  float instance_extent = 0.0f, representation_extent = 0.0f;
  auto take = [](double& largest, double v) {
    if (std::isfinite(v)) largest = std::max(largest, std::abs(v));
  };
  // The products inside the outlier fence, and the representations they use.
  const OutlierFence fence = minima_fence(substrate.instances);
  HashSet<std::uint64_t> used;
  for (const ClashInstance& in : substrate.instances) {
    if (!in.rep_id || beyond_fence(fence, in)) continue;
    used.insert(*in.rep_id);
    take_read(instance_extent, in.stored_extent, substrate.instance_scale);
    for (int k = 0; k < 3; ++k) {
      for (float v : {in.bbox_min[k], in.bbox_max[k]}) {
        take(stored, v);
        if (std::isfinite(v)) take(framed, static_cast<double>(v) - origin[k]);
      }
      take(stored, in.transform[12 + k]);
    }
  }
  for (const auto& [id, rep] : substrate.representations) {
    if (!used.contains(id)) continue;
    take_read(representation_extent, rep.stored_extent, substrate.representation_scale);
    for (float v : rep.vertices) take(stored, v);
  }
  // The coordinates are rounded to 32 bits as the bundle stores them (in the model's own unit),
  // as the call reads them (in metres), and in the clash frame.
  const Coarseness as_kept = std::max({in_metres(stored), as_stored(instance_extent, substrate.instance_scale),
                                       as_stored(representation_extent, substrate.representation_scale)});
  const Coarseness in_frame = in_metres(framed);
  PrecisionShortfall s;
  s.in_clash_frame = as_kept < in_frame;
  const Coarseness& coarsest = s.in_clash_frame ? in_frame : as_kept;
  s.coordinate_m = coarsest.coordinate_m;
  s.spacing_m = coarsest.spacing_m;
  s.resolvable_m = 2.0 * s.spacing_m;
  s.tolerance_m = t;
  const double asked = t > 0.0f ? static_cast<double>(t) : kTouchResolutionM;
  if (!(s.resolvable_m > asked)) return std::nullopt;
  return s;
}

namespace {

struct Box {
  std::uint32_t index;
  std::array<float, 3> lo, hi;
};

bool listed(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

std::array<double, 3> detection_origin(const std::vector<ClashInstance>& instances) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const OutlierFence fence = minima_fence(instances);
  std::array<double, 3> o{kInf, kInf, kInf};
  for (const ClashInstance& in : instances) {
    if (!in.rep_id || beyond_fence(fence, in)) continue;
    for (int k = 0; k < 3; ++k) {
      const double v = in.bbox_min[k];
      if (std::isfinite(v) && v < o[k]) o[k] = v;
    }
  }
  for (double& v : o) {
    if (v == kInf) v = 0.0;
  }
  return o;
}

float box_slack(const ClashInstance& in) {
  // Several times the largest rounding error seen on real models, relative to the coordinates.
  constexpr double kRoundingFraction = 1.0 / (1 << 20);
  double magnitude = 0.0;
  for (int k = 0; k < 3; ++k) {
    for (float v : {in.bbox_min[k], in.bbox_max[k]}) {
      if (std::isfinite(v)) magnitude = std::max(magnitude, std::abs(static_cast<double>(v)));
    }
  }
  return static_cast<float>(kTouchM + magnitude * kRoundingFraction);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> broad_phase(
    const std::vector<ClashInstance>& instances, const std::array<double, 3>& origin, float t) {
  std::vector<Box> boxes;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    const ClashInstance& in = instances[i];
    if (!in.rep_id) continue;
    Box b{static_cast<std::uint32_t>(i), {}, {}};
    const float slack = box_slack(in);
    for (int k = 0; k < 3; ++k) {
      b.lo[k] = static_cast<float>(static_cast<double>(in.bbox_min[k]) - origin[k]) - t - slack;
      b.hi[k] = static_cast<float>(static_cast<double>(in.bbox_max[k]) - origin[k]) + t + slack;
    }
    boxes.push_back(b);
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  if (boxes.size() < 2) return pairs;
  // Sweep along x: boxes sorted by their low x, each compared only with those whose low x is not
  // past its high x. The overlap test is symmetric and every overlapping pair is met once, so
  // sorting the pairs gives exactly the pairs, and the order, of comparing every box with every
  // later one. A box with a NaN coordinate fails one comparison with any box: it pairs with none.
  std::erase_if(boxes, [](const Box& b) {
    for (int k = 0; k < 3; ++k) {
      if (std::isnan(b.lo[k]) || std::isnan(b.hi[k])) return true;
    }
    return false;
  });
  std::sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) {
    return a.lo[0] < b.lo[0] || (a.lo[0] == b.lo[0] && a.index < b.index);
  });
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const Box& a = boxes[i];
    for (std::size_t j = i + 1; j < boxes.size() && boxes[j].lo[0] <= a.hi[0]; ++j) {
      const Box& b = boxes[j];
      if (b.hi[0] >= a.lo[0] && b.hi[1] >= a.lo[1] && a.hi[1] >= b.lo[1] && b.hi[2] >= a.lo[2] &&
          a.hi[2] >= b.lo[2]) {
        pairs.emplace_back(std::min(a.index, b.index), std::max(a.index, b.index));
      }
    }
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> filter_pairs(
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs,
    const std::vector<ClashInstance>& instances, const ClashOptions& o) {
  std::erase_if(pairs, [&](const std::pair<std::uint32_t, std::uint32_t>& p) {
    const ClashInstance& a = instances[p.first];
    const ClashInstance& b = instances[p.second];
    if (!o.include_classes.empty() && !listed(o.include_classes, a.class_name) &&
        !listed(o.include_classes, b.class_name)) {
      return true;
    }
    if (a.class_name == b.class_name && listed(o.exclude_self_class, a.class_name)) return true;
    if (!o.reference_only.empty() && listed(o.reference_only, a.source_model) &&
        listed(o.reference_only, b.source_model)) {
      return true;
    }
    return false;
  });
  return pairs;
}

namespace {

// Whether an instance's box and transform, as the call reads them in metres, are all finite.
bool placed_in_metres(const ClashInstance& in) {
  const auto finite = [](float v) { return std::isfinite(v); };
  return std::all_of(in.bbox_min.begin(), in.bbox_min.end(), finite) &&
         std::all_of(in.bbox_max.begin(), in.bbox_max.end(), finite) &&
         std::all_of(in.transform.begin(), in.transform.end(), finite);
}

}  // namespace

std::vector<std::string> ClashReport::warnings() const {
  std::vector<std::string> out;
  if (precision) out.push_back(precision->message());
  if (!unplaced.empty()) {
    constexpr std::size_t kNamed = 5;
    const std::size_t n = unplaced.size();
    std::string named;
    for (std::size_t k = 0; k < std::min(n, kNamed); ++k) {
      const ClashInstance& in = instances[unplaced[k]];
      named += fmt::format("{}{} ({})", k ? ", " : "", in.guid, in.class_name);
    }
    if (n > kNamed) named += fmt::format(" and {} more", n - kNamed);
    out.push_back(fmt::format(
        "clash: {} {} no finite position in 32-bit metres (a coordinate beyond {} m, or not a number), so no "
        "clash with {} can be found: {}",
        n, n == 1 ? "product has" : "products have", fmt_float_short(std::numeric_limits<float>::max()),
        n == 1 ? "it" : "them", named));
  }
  return out;
}

std::string ClashReport::reason(const NarrowPhaseResidual& r) const {
  auto failure = [&](std::uint32_t i) -> std::string_view {
    auto f = mesh_failures.find(i);
    return f == mesh_failures.end() ? std::string_view() : std::string_view(f->second);
  };
  switch (r.side) {
    case ResidualSide::A: return fmt::format("a: {}", failure(r.a));
    case ResidualSide::B: return fmt::format("b: {}", failure(r.b));
    case ResidualSide::Both: return fmt::format("a: {}; b: {}", failure(r.a), failure(r.b));
  }
  return {};
}

namespace {

// Everything of the report but its instances.
Result<void, ClashError> detect(const ClashSubstrate& substrate, const ClashOptions& options, ClashReport& report) {
  const float t = options.tolerance_m;
  if (!tolerance_ok(t)) {
    return std::unexpected(ClashError{ClashError::Kind::InvalidOptions,
                                      fmt::format("tolerance_m must be finite and >= 0, got {}", fmt_float(t))});
  }
  const std::vector<ClashInstance>& instances = substrate.instances;
  for (const ClashInstance& in : instances) report.geometryless_skipped += !in.rep_id;
  if (instances.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ClashError{ClashError::Kind::InvalidOptions,
                                      "the bundle has more instances than pairs can name"});
  }
  const std::array<double, 3> origin = detection_origin(instances);
  report.precision = precision_shortfall(substrate, origin, t);
  for (std::size_t i = 0; i < instances.size(); ++i) {
    if (instances[i].rep_id && !placed_in_metres(instances[i])) {
      report.unplaced.push_back(static_cast<std::uint32_t>(i));
    }
  }
  auto pairs = filter_pairs(broad_phase(instances, origin, t), instances, options);
  const BetweenRounds& between = options.between_steps;
  if (between) between();

  std::vector<std::pair<std::uint32_t, WorldMesh>> meshes;
  {
    std::vector<std::uint32_t> needed;
    needed.reserve(2 * pairs.size());
    for (const auto& [a, b] : pairs) {
      needed.push_back(a);
      needed.push_back(b);
    }
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    meshes = build_world_meshes(needed, substrate, origin, between);
  }
  std::vector<const WorldMesh*> by_instance(instances.size(), nullptr);
  for (const auto& [index, mesh] : meshes) by_instance[index] = &mesh;

  if (between) between();
  std::vector<PairOutcome> outcomes = narrow_phase_pairs(pairs, by_instance, instances, t, between);
  pairs = {};
  std::size_t clashes = 0, residuals = 0;
  for (const PairOutcome& o : outcomes) {
    if (auto* e = std::get_if<NarrowPhaseError>(&o)) {
      return std::unexpected(ClashError{ClashError::Kind::NarrowPhase, e->message()});
    }
    clashes += std::holds_alternative<ClashRow>(o);
    residuals += std::holds_alternative<NarrowPhaseResidual>(o);
  }
  report.clashes.reserve(clashes);
  report.residuals.reserve(residuals);
  for (const PairOutcome& o : outcomes) {
    if (auto* row = std::get_if<ClashRow>(&o)) report.clashes.push_back(*row);
    if (auto* res = std::get_if<NarrowPhaseResidual>(&o)) report.residuals.push_back(*res);
  }
  outcomes = {};
  if (!report.residuals.empty()) {
    for (const auto& [index, mesh] : meshes) {
      if (!mesh.shape) report.mesh_failures.emplace(index, mesh.failure);
    }
  }
  report.narrow_phase_residuals = report.residuals.size();
  return {};
}

}  // namespace

Result<ClashReport, ClashError> detect_in_substrate(const ClashSubstrate& substrate,
                                                    const ClashOptions& options) {
  ClashReport report;
  if (auto r = detect(substrate, options, report); !r) return std::unexpected(std::move(r.error()));
  report.instances = substrate.instances;
  return report;
}

Result<ClashReport, ClashError> detect_clashes(std::string_view bundle_dir, const ClashOptions& options) {
  auto substrate = load_substrate(bundle_dir, options.between_steps);
  if (!substrate) {
    const SubstrateError& e = substrate.error();
    return std::unexpected(ClashError{ClashError::Kind::Substrate, e.message(), e.path, e.os_code});
  }
  if (options.between_steps) options.between_steps();
  ClashReport report;
  if (auto r = detect(*substrate, options, report); !r) return std::unexpected(std::move(r.error()));
  report.instances = std::move(substrate->instances);
  return report;
}

}  // namespace brenlow::clash
