#pragma once
// Clash detection over a bundle: load it, choose the detection origin, pair the instances whose
// stored boxes (grown by the tolerance) overlap, filter the pairs by class and source model, and
// test the survivors exactly.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clash/narrow_phase.h"
#include "clash/substrate.h"
#include "util/hashing.h"

namespace brenlow::clash {

struct ClashOptions {
  std::vector<std::string> include_classes;
  std::vector<std::string> exclude_self_class;
  std::vector<std::string> reference_only;
  float tolerance_m = 0.0f;
  // Run by the call's own thread between the steps of its work (the bundle's two files read, the
  // phases, and rounds of the meshes built and the pairs tested), with no work of the pool's in
  // hand; empty: nothing.
  BetweenRounds between_steps;
};

// What single precision resolves. Clash works with 32-bit coordinates as the bundle stores them
// (the model's own frame and unit), as it reads them (in metres) and as it places them in its
// clash frame. Each rounding moves a vertex by up to half the spacing of 32-bit floats at its
// coordinate, so each shape of a pair may be off by up to one spacing of the coarsest, in metres,
// and the gap between the two shapes by twice that: the smallest tolerance a call resolves. The
// result stands as it is; the caller is told when that smallest tolerance exceeds the tolerance
// asked (kTouchResolutionM for 0).
struct PrecisionShortfall {
  double coordinate_m = 0.0;    // the largest absolute coordinate worked with
  bool in_clash_frame = false;  // where it lies: the clash frame, or as stored
  double spacing_m = 0.0;       // the spacing of 32-bit floats there
  double resolvable_m = 0.0;    // the smallest tolerance resolved: twice the spacing
  float tolerance_m = 0.0f;     // the tolerance asked

  std::string message() const;
};

// What tolerance 0 asks of the coordinates: contacts resolved to 20 micrometres, which holds
// while every coordinate lies within 128 m of its origin.
inline constexpr double kTouchResolutionM = 2e-5;

// The spacing of 32-bit floats at |x|: the gap between the float nearest |x| and the next one up
// (2^-23 at 1, about 6.1e-5 at 1 km); infinite beyond the 32-bit range.
double f32_spacing(double x);

// The shortfall of a call over `substrate` with the clash frame at `origin` and tolerance `t`, or
// nothing when the coordinates resolve it. The coordinates are, of every instance with geometry
// inside the outlier fence of detection_origin, its box (as stored and in the clash frame) and
// its stored translation, and the stored vertices of the representations those instances use;
// the stored ones both in the model's own unit (their stored extents) and in metres.
std::optional<PrecisionShortfall> precision_shortfall(const ClashSubstrate& substrate,
                                                      const std::array<double, 3>& origin, float t);

// Clashes and residuals name their instances by index into `instances`, the bundle's instances
// in file order, kept with the report (without the meshes) until it is written.
struct ClashReport {
  std::vector<ClashInstance> instances;
  std::vector<ClashRow> clashes;
  std::vector<NarrowPhaseResidual> residuals;
  // Why an instance that a residual names has no mesh.
  HashMap<std::uint32_t, std::string> mesh_failures;
  std::uint64_t geometryless_skipped = 0;
  std::uint64_t narrow_phase_residuals = 0;
  // Set when single precision cannot resolve the tolerance asked.
  std::optional<PrecisionShortfall> precision;
  // The instances with geometry that have no finite position in 32-bit metres (their box or their
  // transform overflowed, or is not a number): no clash with them can be found.
  std::vector<std::uint32_t> unplaced;

  // What the caller is to be warned of, in this order: the precision shortfall, the unplaced
  // instances.
  std::vector<std::string> warnings() const;

  // "a: {}", "b: {}" or "a: {}; b: {}" with the failure texts of the meshes.
  std::string reason(const NarrowPhaseResidual& r) const;
};

struct ClashError {
  enum class Kind : std::uint8_t { Substrate, NarrowPhase, InvalidOptions };
  ClashError() = default;
  ClashError(Kind k, std::string text, std::string file = {}, int code = 0)
      : kind(k), detail(std::move(text)), path(std::move(file)), os_code(code) {}

  Kind kind = Kind::Substrate;
  std::string detail;  // the carried error's message, or the options text
  // Substrate: the file concerned and the system's error number when the read failed there (the
  // number 0 when it was not the system's), so that callers can raise it as a file error.
  std::string path;
  int os_code = 0;
  std::string message() const;
};

// Whether a tolerance is usable: finite and not below zero (a negative zero passes).
bool tolerance_ok(float t);

// The clash frame's origin: per axis the smallest finite box minimum of the instances that have
// geometry, 0 where there is none. A box whose minimum lies outside the outlier fence of the
// boxes' minima (util/outlier_fence.h) does not count: an origin taken from a product placed
// absurdly far would collapse every other product's single-precision coordinates.
std::array<double, 3> detection_origin(const std::vector<ClashInstance>& instances);

// How far the broad phase grows an instance's box besides the tolerance (metres): a stored box
// holds the mesh as the bundle placed it, while clash places the vertices again by the instance's
// single-precision transform, which can put one a rounding error (a few parts in 10^7 of the
// coordinates) outside the box; and meshes within the touching distance touch. Grown by both,
// every pair that touches reaches the narrow phase at every tolerance, 0 included.
float box_slack(const ClashInstance& instance);

// Candidate pairs (a < b, ordered by a then b) of the instances with geometry whose boxes, in the
// clash frame and grown by `tolerance` and their box_slack on every side, overlap or touch.
std::vector<std::pair<std::uint32_t, std::uint32_t>> broad_phase(
    const std::vector<ClashInstance>& instances, const std::array<double, 3>& origin, float tolerance);

// Keeps the pairs that pass the class and source-model filters, in order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> filter_pairs(
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs,
    const std::vector<ClashInstance>& instances, const ClashOptions& options);

// Detection from a loaded bundle (its instances copied into the report); `detect_clashes` loads
// it first.
Result<ClashReport, ClashError> detect_in_substrate(const ClashSubstrate& substrate,
                                                    const ClashOptions& options);
Result<ClashReport, ClashError> detect_clashes(std::string_view bundle_dir, const ClashOptions& options);

}  // namespace brenlow::clash
