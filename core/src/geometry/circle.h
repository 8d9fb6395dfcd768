#pragma once
// The two rules every round shape follows: how many segments a circle gets (the chord rule), and
// how far out its polygon's vertices lie so that the polygon keeps the circle's area.
#include <cstdint>

namespace brenlow::mesh {

// Largest chord sagitta, in metres.
inline constexpr float kChordTolerance = 5e-4f;
inline constexpr float kTwoPiF = 6.2831855f;

// Segments of a full circle of radius `radius` (native units) in a model of `unit_scale` metres
// per unit: the fewest chords whose sagitta stays within kChordTolerance, bounded to [8, 32].
std::uint32_t circle_segment_count(float radius, float unit_scale);

// Radius factor of a full circle of `segments` segments.
float area_factor_full(std::uint32_t segments);
// Radius factor of an arc of `segments` segments spanning |sweep| radians.
float area_factor_arc(std::uint32_t segments, float sweep);

}  // namespace brenlow::mesh
